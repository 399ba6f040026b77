#pragma once

#include <string>
#include <vector>

// A datagram socket connected to one peer.
//
// Nothing throws: a failure returns false and keeps "(errno) text" for
// error(), replaced by the next failure and never cleared. The destructor
// closes the socket. No locks.
class UDPClient
{
public:
    UDPClient();
    ~UDPClient();

    UDPClient(const UDPClient&) = delete;
    UDPClient& operator=(const UDPClient&) = delete;

    // True at once when already connected to this dotted address and port;
    // a socket connected elsewhere is closed first.
    bool connect(const std::string& host, unsigned short port);
    // One datagram to the connected peer.
    bool send(const std::vector<unsigned char>& data);
    // Blocks for one datagram; data holds it, cut to maxLength. On failure
    // data holds maxLength zero bytes.
    bool receive(std::vector<unsigned char>& data, std::string& address, unsigned short& port,
                 unsigned long maxLength);
    // Waits up to ms for a datagram; false at once without a socket.
    bool available(int ms);
    // The close result, or the old descriptor when none was open.
    int close();
    bool connected() const;

    // The connected peer's dotted address and port.
    std::string address() const;
    unsigned short port() const;

    const char* error() const;

private:
    int m_socket;
    std::string m_error;
};
