#pragma once

#include <string>
#include <vector>

// A datagram socket bound to a local port that receives from anyone and
// sends to any address.
//
// Nothing throws: a failure returns false and keeps "(errno) text" for
// error(), replaced by the next failure and never cleared. The destructor
// closes the socket. No locks.
class UDPServer
{
public:
    static const std::string ANY_ADDRESS;

    UDPServer();
    ~UDPServer();

    UDPServer(const UDPServer&) = delete;
    UDPServer& operator=(const UDPServer&) = delete;

    // Closes a bound socket first; port 0 picks a free port.
    bool listen(unsigned short port, const std::string& address = ANY_ADDRESS);
    // Blocks for one datagram; data holds it, cut to maxLength. On failure
    // data holds maxLength zero bytes.
    bool receive(std::vector<unsigned char>& data, std::string& address, unsigned short& port,
                 unsigned long maxLength);
    // One datagram to an IPv4 host name or dotted address. A lookup failure
    // keeps the resolver's number and text.
    bool send(const std::vector<unsigned char>& data, const std::string& address,
              unsigned short port);
    // Waits up to ms for a datagram; false at once without a socket.
    bool available(int ms);
    // The close result, or the old descriptor when none was open.
    int close();
    bool listening() const;

    // The bound local address and port.
    std::string address() const;
    unsigned short port() const;

    const char* error() const;

private:
    int m_socket;
    std::string m_error;
};
