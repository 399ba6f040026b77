#pragma once

#include "Vastrel/TCPClient.h"

#include <string>

// A listening TCP socket that hands out accepted connections as TCPClient
// values. Destruction does not close the socket; failures throw
// std::runtime_error with the system error text. No locks.
class TCPServer
{
public:
    static const std::string ANY_ADDRESS;

    TCPServer();
    ~TCPServer();

    // Binds with SO_REUSEADDR and listens with a backlog of one. A listening
    // socket is closed first. Throws and stays not listening on failure.
    void listen(unsigned short port, const std::string& address = ANY_ADDRESS);
    // The close result, or the old descriptor when none was open.
    int close();
    bool listening() const;

    std::string address() const;
    unsigned short port() const;

    // -1 waits without limit, 0 only polls.
    void setTimeout(int ms);
    // A connected client, or an unconnected one when none came within the
    // time-out. A failing wait or accept closes the listening socket and throws.
    TCPClient accept();

private:
    int m_socket;
    int m_timeout;
};
