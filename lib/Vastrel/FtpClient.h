#pragma once

#include <exception>
#include <functional>
#include <istream>
#include <list>
#include <ostream>
#include <string>
#include <vector>

struct curl_slist;

// An FTP and FTPS client over one libcurl easy handle.
//
// Every transfer blocks the calling thread until it ends and throws
// std::runtime_error with libcurl's text on failure; the client stays usable.
// Settings hold for all later operations. One thread at a time.
//
// TLS checks the server's certificate and host name unless turned off with
// setTLSVerifyPeer(false) or setTLSVerifyHost(false).
class FtpClient
{
public:
    enum class Mode
    {
        Passive = 0,
        Active = 1,
    };

    // State of one transfer, handed to the libcurl callbacks.
    struct Transfer
    {
        FtpClient* client = nullptr;
        std::ostream* out = nullptr;
        std::istream* in = nullptr;
        unsigned long done = 0;
        unsigned long total = 0;
        // What a progress callback threw, passed on once libcurl has returned.
        std::exception_ptr error;
    };

    // Throws "could not get CURL handle." when libcurl gives none.
    FtpClient();
    ~FtpClient();

    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    void setCredentials(const std::string& user, const std::string& password);
    // Active data connections open on the control connection's address.
    void setMode(Mode mode);
    // TLS required on the control and data connections.
    void setTLS(bool on);
    void setTLSVerifyPeer(bool on);
    void setTLSVerifyHost(bool on);
    void setTLSCACert(const std::string& file);
    // Certificate and private key in one PEM file.
    void setTLSClientCert(const std::string& certFile, const std::string& password);
    void setVerboseMode(bool on);
    // The limit of each whole transfer.
    void setTimeout(long seconds);
    // A transfer that moves less than one byte a second for this long fails;
    // 0 waits without limit. 60 s unless set.
    void setStallTimeout(long seconds);

    // FTP commands run after the next transfer, over its control connection.
    void addPostQuote(const std::string& command);
    void cleanPostQuote();

    // Called with (bytes done, bytes in total) as data moves, in order of attachment.
    void attachProgressCallback(std::function<void(unsigned long, unsigned long)> callback);
    void notifyProgress(unsigned long done, unsigned long total);

    // Appends the plain file names of the directory that match the mask.
    // Names that could leave a local directory (with "/" or "\", or starting
    // with ".") are never listed.
    void list(const std::string& url, std::list<std::string>& names, const std::string& mask);
    // Asks for the size first; a failure there throws before any transfer.
    void download(const std::string& url, const std::string& remoteFile, std::ostream& out);
    // Writes to a temporary file beside localPath (the remote file's name in
    // the working directory when empty) and renames it on success; a failure
    // leaves no file behind and an existing one untouched.
    void download(const std::string& url, const std::string& remoteFile,
                  const std::string& localPath);
    // Missing remote directories are created.
    void upload(const std::string& url, std::istream& in, const std::string& remoteName);
    // Sends under a ".tmp" name that the server renames when the file is
    // complete. Post-transfer commands added earlier are dropped either way.
    void upload(const std::string& url, const std::string& localFile, const std::string& remoteName);
    // The paths are as the server sees them from the URL's directory.
    void renameFile(const std::string& url, const std::string& from, const std::string& to);
    void deleteFile(const std::string& url, const std::string& name);
    // 0 when the server gives no size.
    unsigned long getRemoteFilesize(const std::string& url);

    // a, one "/" unless a is empty or ends with one, then b without one leading "/".
    static std::string combinePath(const std::string& a, const std::string& b);
    // The text after the last "/" or "\".
    static std::string getFilenameFromFilepath(const std::string& path);
    // The name up to its last "." followed by ext.
    static std::string changeFilenameExt(const std::string& name, const std::string& ext);
    // Byte-exact wildcard match: "?" one character, "*" any run.
    static bool match(const std::string& name, const std::string& mask);

    static std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t readCallback(char* data, std::size_t size, std::size_t count, void* user);

private:
    void perform(Transfer* t = nullptr);
    void clearTransferOptions();

    // libcurl reuses an open FTP control connection whatever TLS settings it
    // was made under; none made under older settings may serve a transfer.
    void tlsSettingChanged();

    void* m_curl;
    curl_slist* m_postQuote;
    std::vector<std::function<void(unsigned long, unsigned long)>> m_progressCallbacks;
};
