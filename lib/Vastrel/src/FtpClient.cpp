/*
 * Runs FTP operations over one libcurl easy handle that every operation reuses. Each operation
 * sets the options it needs on the handle, runs curl_easy_perform, then clears the options that
 * point at its own Transfer or list. Commands to run after a request, such as renames and deletes,
 * are gathered in a post-quote list the client owns; the file upload sends data under a temporary
 * name and renames it through that list. Callbacks move data between libcurl and the caller's
 * streams, count bytes and report progress to attached callbacks, parking any exception in the
 * Transfer for perform to throw again. Changing a TLS setting replaces the handle so nothing made
 * under the old settings is reused.
 */
#include "Vastrel/FtpClient.h"
#include "Vastrel/Utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <curl/curl.h>
#include <unistd.h>

namespace {

// The handle is kept as void*; this casts it back for libcurl calls.
CURL* handle(void* p)
{
    return static_cast<CURL*>(p);
}

std::string trimmed(const std::string& s)
{
    // Whitespace and NUL characters count as junk at either end.
    auto junk = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'
               || c == '\0';
    };
    std::size_t b = 0, e = s.size();
    while (b < e && junk(s[b]))
        ++b;
    while (e > b && junk(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}


// Glob match of name from position n against mask from position m: '?' takes one character, '*'
// any run including none, any other character must match exactly, and both must run out together.
// Example: "data.csv" against "*.csv" succeeds when the star's try reaches position 4.
bool matchFrom(const std::string& name, std::size_t n, const std::string& mask, std::size_t m)
{
    for (; m < mask.size(); ++m, ++n) {
        char c = mask[m];
        if (c == '*') {
            // A trailing '*' matches whatever is left of the name, even nothing.
            if (m + 1 == mask.size())
                return true;
            // The empty remainder is tried too, so "key*x" does not match "key".
            for (std::size_t from = n; from <= name.size(); ++from)
                if (matchFrom(name, from, mask, m + 1))
                    return true;
            return false;
        }
        if (n >= name.size())
            return false;
        if (c != '?' && c != name[n])
            return false;
    }
    // The mask is used up, so the name must be too: "ab" does not match "abc".
    return n == name.size();
}

} // namespace

FtpClient::FtpClient() : m_curl(nullptr), m_postQuote(nullptr)
{
    curl_global_init(CURL_GLOBAL_ALL);
    m_curl = curl_easy_init();
    if (!m_curl)
        throw std::runtime_error("could not get CURL handle.");
    CURL* c = handle(m_curl);
    // The server is checked unless a caller turns that off on purpose.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Threads of the service must not get libcurl's time-out signals.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // libcurl waits for ever on a data connection that stays open and
    // silent; a transfer must end even when the server stops sending.
    setStallTimeout(60);
}

FtpClient::~FtpClient()
{
    cleanPostQuote();
    curl_easy_cleanup(handle(m_curl));
}

void FtpClient::setCredentials(const std::string& user, const std::string& password)
{
    // libcurl copies string options, so the local string may go out of scope after this call.
    std::string userpwd = user + ":" + password;
    curl_easy_setopt(handle(m_curl), CURLOPT_USERPWD, userpwd.c_str());
}

void FtpClient::setMode(Mode mode)
{
    // "-" tells libcurl to use active mode with its own choice of address; null goes back to
    // passive mode.
    curl_easy_setopt(handle(m_curl), CURLOPT_FTPPORT, mode == Mode::Active ? "-" : nullptr);
}

void FtpClient::setTLS(bool on)
{
    // The handle is replaced first, so the new option lands on the handle that will be used.
    tlsSettingChanged();
    curl_easy_setopt(handle(m_curl), CURLOPT_USE_SSL,
                     static_cast<long>(on ? CURLUSESSL_ALL : CURLUSESSL_NONE));
}

void FtpClient::setTLSVerifyPeer(bool on)
{
    tlsSettingChanged();
    curl_easy_setopt(handle(m_curl), CURLOPT_SSL_VERIFYPEER, on ? 1L : 0L);
}

void FtpClient::setTLSVerifyHost(bool on)
{
    tlsSettingChanged();
    curl_easy_setopt(handle(m_curl), CURLOPT_SSL_VERIFYHOST, on ? 2L : 0L);
}

void FtpClient::setTLSCACert(const std::string& file)
{
    tlsSettingChanged();
    curl_easy_setopt(handle(m_curl), CURLOPT_CAINFO, file.c_str());
}

void FtpClient::setTLSClientCert(const std::string& certFile, const std::string& password)
{
    tlsSettingChanged();
    CURL* c = handle(m_curl);
    // Certificate and private key are both read from the same PEM file.
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLCERT, certFile.c_str());
    curl_easy_setopt(c, CURLOPT_KEYPASSWD, password.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEY, certFile.c_str());
}

void FtpClient::tlsSettingChanged()
{
    // A copy of the handle keeps every option but no open connection and no
    // TLS session made under the old settings.
    CURL* fresh = curl_easy_duphandle(handle(m_curl));
    if (fresh) {
        curl_easy_cleanup(handle(m_curl));
        m_curl = fresh;
        return;
    }
    // Without a copy, the old handle stays but must open a new connection and not keep it, so the
    // old session is not reused; both options stay set from then on.
    curl_easy_setopt(handle(m_curl), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle(m_curl), CURLOPT_FORBID_REUSE, 1L);
}

void FtpClient::setVerboseMode(bool on)
{
    curl_easy_setopt(handle(m_curl), CURLOPT_VERBOSE, on ? 1L : 0L);
}

void FtpClient::setTimeout(long seconds)
{
    curl_easy_setopt(handle(m_curl), CURLOPT_TIMEOUT, seconds);
}

void FtpClient::setStallTimeout(long seconds)
{
    CURL* c = handle(m_curl);
    // A transfer slower than 1 byte per second for this many seconds is aborted; 0 or less turns
    // the check off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, seconds > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds > 0 ? seconds : 0L);
}

void FtpClient::addPostQuote(const std::string& command)
{
    // Append returns the new head, or null on failure, in which case the old list is kept and
    // still owned here.
    curl_slist* l = curl_slist_append(m_postQuote, command.c_str());
    if (!l)
        throw std::runtime_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    m_postQuote = l;
}

void FtpClient::cleanPostQuote()
{
    curl_slist_free_all(m_postQuote);
    m_postQuote = nullptr;
}

void FtpClient::attachProgressCallback(std::function<void(unsigned long, unsigned long)> callback)
{
    m_progressCallbacks.push_back(std::move(callback));
}

// Callbacks run in the order they were attached; an exception from one skips the rest and goes to
// the calling libcurl callback.
void FtpClient::notifyProgress(unsigned long done, unsigned long total)
{
    for (auto& cb : m_progressCallbacks)
        cb(done, total);
}

void FtpClient::clearTransferOptions()
{
    // Nothing may point at a finished transfer or a list about to be freed,
    // and a later listing must not create directories.
    CURL* c = handle(m_curl);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTQUOTE, nullptr);
    curl_easy_setopt(c, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_NONE));
}

void FtpClient::perform(Transfer* t)
{
    CURLcode rc = curl_easy_perform(handle(m_curl));
    // Cleared even when the request failed, before anything is thrown.
    clearTransferOptions();
    // An exception cannot cross libcurl; the callbacks park it in the transfer.
    if (t && t->error)
        std::rethrow_exception(t->error);
    // A callback's own exception is thrown in preference to the libcurl code, which would only
    // report the aborted write or read.
    if (rc != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(rc));
}

void FtpClient::list(const std::string& url, std::list<std::string>& names, const std::string& mask)
{
    std::string dir = url;
    // A trailing slash makes libcurl list the directory rather than fetch a file.
    if (dir.empty() || dir.back() != '/')
        dir += '/';

    std::ostringstream text;
    Transfer t;
    t.client = this;
    t.out = &text;

    CURL* c = handle(m_curl);
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(c, CURLOPT_URL, dir.c_str());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &FtpClient::readCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FtpClient::writeCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    // Any commands already gathered with addPostQuote run after the listing; the list itself is
    // left in place.
    curl_easy_setopt(c, CURLOPT_POSTQUOTE, m_postQuote);
    perform(&t);

    std::istringstream lines(text.str());
    std::string line;
    while (std::getline(lines, line)) {
        // Lines starting with 'd' are directories and are skipped; the name is taken after the
        // last space of the line.
        if (!line.empty() && line[0] == 'd')
            continue;
        std::size_t space = line.rfind(' ');
        if (space == std::string::npos)
            continue;
        std::string name = trimmed(line.substr(space + 1));
        // Callers store listed files under these names: a link's target or
        // a crafted name must not point outside their directory.
        if (!Utils::isPlainFileName(name))
            continue;
        if (match(name, mask))
            names.push_back(name);
    }
}

void FtpClient::download(const std::string& url, const std::string& remoteFile, std::ostream& out)
{
    // Only the last path part of remoteFile is appended to url; an empty remoteFile means url
    // names the file itself.
    std::string full = remoteFile.empty() ? url : combinePath(url, getFilenameFromFilepath(remoteFile));

    Transfer t;
    t.client = this;
    t.out = &out;
    // A separate size request runs first on the same handle and leaves NOBODY set, which the
    // options below turn off again; an unknown size gives a total of 0.
    t.total = getRemoteFilesize(full);

    CURL* c = handle(m_curl);
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(c, CURLOPT_URL, full.c_str());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &FtpClient::readCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FtpClient::writeCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    perform(&t);
}

void FtpClient::download(const std::string& url, const std::string& remoteFile,
                         const std::string& localPath)
{
    std::string path = localPath;
    if (path.empty()) {
        // With no local path the remote file's last path part is used, and it is refused unless
        // Utils::isPlainFileName accepts it.
        path = getFilenameFromFilepath(remoteFile);
        if (!Utils::isPlainFileName(path))
            throw std::runtime_error("Invalid file name " + path);
    }

    // The file appears under its name only when complete; a failure leaves
    // an earlier file of that name as it was.
    std::string tmp = path + ".XXXXXX";
    // mkstemp replaces the six X's with a unique suffix and creates the file; the descriptor is
    // closed and the file reopened as a stream.
    int fd = ::mkstemp(&tmp[0]);
    if (fd < 0)
        throw std::runtime_error("Could not open file " + path);
    ::close(fd);

    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    if (!file) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("Could not open file " + path);
    }
    try {
        download(url, remoteFile, file);
        file.close();
        if (file.fail())
            throw std::runtime_error("Could not write file " + path);
        // rename replaces any existing file of that name in one step.
        if (::rename(tmp.c_str(), path.c_str()) != 0)
            throw std::runtime_error("Could not write file " + path);
    } catch (const std::exception& e) {
        if (file.is_open())
            file.close();
        ::unlink(tmp.c_str());
        // Thrown again as runtime_error with only the message, so the type of a callback's
        // exception is not kept.
        throw std::runtime_error(e.what());
    }
}

void FtpClient::upload(const std::string& url, std::istream& in, const std::string& remoteName)
{
    std::string full = combinePath(url, remoteName);

    Transfer t;
    t.client = this;
    t.in = &in;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // -1 from tellg means the size is unknown; the error flags are cleared so the stream can still
    // be read.
    if (size < 0) {
        in.clear();
        size = -1; // unknown to libcurl as well
    }
    // Progress then reports a total of 0.
    t.total = size < 0 ? 0 : static_cast<unsigned long>(size);

    CURL* c = handle(m_curl);
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // Missing remote directories are created for uploads only; clearTransferOptions turns this off
    // again.
    curl_easy_setopt(c, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
    curl_easy_setopt(c, CURLOPT_URL, full.c_str());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &FtpClient::readCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    // -1 tells libcurl the upload size is unknown.
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(c, CURLOPT_POSTQUOTE, m_postQuote);
    perform(&t);
}

void FtpClient::upload(const std::string& url, const std::string& localFile,
                       const std::string& remoteName)
{
    std::ifstream file(localFile, std::ios::binary);
    if (!file)
        throw std::runtime_error("Could not open file " + localFile);

    std::string finalName = getFilenameFromFilepath(remoteName);
    if (finalName.empty())
        finalName = getFilenameFromFilepath(localFile);
    // The data goes to the name with its extension swapped for .tmp, and the RNFR/RNTO pair
    // renames it after it is stored, so the final name only appears once complete. Example:
    // report.csv is sent as report.tmp; a name with no dot just gains .tmp.
    std::string tmpName = changeFilenameExt(finalName, ".tmp");

    try {
        addPostQuote("RNFR " + tmpName);
        addPostQuote("RNTO " + finalName);
        upload(url, file, tmpName);
    } catch (const std::exception& e) {
        // The list is emptied on both paths so the rename does not run again with the next
        // request.
        cleanPostQuote();
        throw std::runtime_error(e.what());
    }
    cleanPostQuote();
}

void FtpClient::renameFile(const std::string& url, const std::string& from, const std::string& to)
{
    try {
        addPostQuote("RNFR " + from);
        addPostQuote("RNTO " + to);
    } catch (...) {
        // A half-built pair is dropped so a lone RNFR is never sent with a later request.
        cleanPostQuote();
        throw;
    }
    CURL* c = handle(m_curl);
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &FtpClient::readCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FtpClient::writeCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTQUOTE, m_postQuote);
    // Nothing is written or read; the request only reaches the URL and then runs the rename
    // commands.
    CURLcode rc = curl_easy_perform(c);
    clearTransferOptions();
    cleanPostQuote();
    if (rc != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(rc));
}

void FtpClient::deleteFile(const std::string& url, const std::string& name)
{
    // The DELE command runs as a post-quote after the URL is reached; the list is emptied whether
    // or not the request succeeds.
    addPostQuote("DELE " + name);
    CURL* c = handle(m_curl);
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &FtpClient::readCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FtpClient::writeCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTQUOTE, m_postQuote);
    CURLcode rc = curl_easy_perform(c);
    clearTransferOptions();
    cleanPostQuote();
    if (rc != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(rc));
}

unsigned long FtpClient::getRemoteFilesize(const std::string& url)
{
    CURL* c = handle(m_curl);
    // NOBODY asks for the size only, with no data; every other operation sets it back to 0 before
    // its own request.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &FtpClient::readCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FtpClient::writeCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    perform();
    curl_off_t size = -1;
    // An unknown size or failed lookup gives 0, the same as an empty file.
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK || size < 0)
        return 0;
    return static_cast<unsigned long>(size);
}

std::string FtpClient::combinePath(const std::string& a, const std::string& b)
{
    std::string out = a;
    // Exactly one slash joins the parts: "dir" and "/a.txt" give "dir/a.txt", as do "dir/" and
    // "a.txt".
    if (!a.empty() && a.back() != '/')
        out += '/';
    if (!b.empty() && b[0] == '/')
        out.append(b, 1, std::string::npos);
    else
        out += b;
    return out;
}

std::string FtpClient::getFilenameFromFilepath(const std::string& path)
{
    // Both slash kinds separate parts; a path ending in a separator gives an empty name.
    std::size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string FtpClient::changeFilenameExt(const std::string& name, const std::string& ext)
{
    std::size_t dot = name.rfind('.');
    // The extension is cut at the last dot and ext appended; with no dot ext is simply added:
    // "log" gives "log.tmp".
    return (dot == std::string::npos ? name : name.substr(0, dot)) + ext;
}

bool FtpClient::match(const std::string& name, const std::string& mask)
{
    return matchFrom(name, 0, mask, 0);
}

std::size_t FtpClient::writeCallback(char* data, std::size_t size, std::size_t count, void* user)
{
    std::size_t n = size * count;
    auto* t = static_cast<Transfer*>(user);
    // With no stream to write to, data is accepted and dropped so the request can still succeed;
    // rename, delete and size requests rely on this.
    if (!t || !t->out)
        return n;
    t->out->write(data, static_cast<std::streamsize>(n));
    // A short count makes libcurl stop with a write error instead of
    // reporting success over lost data.
    if (!*t->out)
        return 0;
    t->done += n;
    if (t->client) {
        try {
            // done and total go to the callbacks as counted; total is 0 when the size is unknown.
            t->client->notifyProgress(t->done, t->total);
        } catch (...) {
            t->error = std::current_exception();
            return 0;
        }
    }
    return n;
}

std::size_t FtpClient::readCallback(char* data, std::size_t size, std::size_t count, void* user)
{
    std::size_t n = size * count;
    auto* t = static_cast<Transfer*>(user);
    if (!t || !t->in)
        return 0;
    t->in->read(data, static_cast<std::streamsize>(n));
    std::size_t got = static_cast<std::size_t>(t->in->gcount());
    // A short read at end of file is normal and returns the bytes read; only a stream error aborts
    // the upload.
    if (t->in->bad())
        return CURL_READFUNC_ABORT;
    t->done += got;
    if (t->client) {
        try {
            t->client->notifyProgress(t->done, t->total);
        } catch (...) {
            t->error = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }
    return got;
}
