#pragma once

#include <string>
#include <vector>

// A blocking TCP stream socket with connect, read and write time-outs and
// keep-alive settings.
//
// A thin, copyable handle on a descriptor: copies share it, destruction does
// not close it, the owner calls close(). connect() and available() throw
// std::runtime_error; reads and writes report by their result and close the
// socket on a hard error or when the peer has closed. No locks.
class TCPClient
{
public:
    TCPClient();
    // Wraps an accepted socket; no option is applied to it.
    explicit TCPClient(int socket);
    ~TCPClient();

    bool connected() const;
    // Returns at once when already connected to this dotted address and port.
    // Throws the system error text, "Connect timeout", or the resolver's text.
    void connect(const std::string& host, unsigned short port);
    // The close result, or -1 when no socket was open.
    int close();

    // The peer's dotted IPv4 address and port; empty and 0 when unknown.
    std::string address() const;
    unsigned short port() const;

    // Used by the next connect; 0 is a plain blocking connect.
    void setConnectTimeout(int ms);
    // These apply at once while connected (the result is not reported) and
    // again on every connect. Time-outs of 0 wait without limit.
    void setReadTimeout(int ms);
    void setWriteTimeout(int ms);
    void setKeepAlive(bool on);
    void setKeepAliveTime(int seconds);
    void setKeepAliveInterval(int seconds);
    void setKeepAliveProbes(int count);

    // Waits up to ms for the socket to become readable; false when not
    // connected. A failing wait closes the socket and throws.
    bool available(int ms);

    // One byte (0-255); -1 when not connected, on time-out, peer close or error.
    int read();
    // Receives until length bytes came. The count, short on a read time-out
    // (the socket stays open); -1 when not connected or when the peer closed
    // or an error happened (the socket is then closed).
    int read(unsigned char* data, unsigned long length);
    // As above, appending what came to data.
    int read(std::vector<unsigned char>& data, unsigned long length);

    // 1 when sent, 0 on time-out, -1 when not connected or on error.
    int write(unsigned char byte);
    // Send everything: the count, short on a write time-out; -1 when not
    // connected or on error (the socket is then closed).
    int write(const unsigned char* data, unsigned long length);
    int write(const std::vector<unsigned char>& data);
    int print(const std::string& text);
    // The text followed by CR LF.
    int println(const std::string& text);
    // At most 255 formatted characters; a longer result is cut.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Appends bytes up to a line feed (not appended), dropping every carriage
    // return. False on time-out (what came stays in line), peer close or error.
    bool getline(std::string& line);

    // The address of the descriptor (an int).
    void* getNative();

    void init();
    void cleanup();

private:
    int closeOnError();

    int m_socket;
    int m_connectTimeout;
    int m_readTimeout;
    int m_writeTimeout;
    bool m_keepAlive;
    int m_keepAliveTime;
    int m_keepAliveInterval;
    int m_keepAliveProbes;
};
