#pragma once

// Helpers shared by UDPClient and UDPServer.

#include <string>
#include <vector>

#include <sys/socket.h>

namespace udp_detail {

// "(%d) %s" from an error number and its text.
std::string errorText(int number, const char* text);
std::string errnoText(int err);

bool receive(int fd, std::vector<unsigned char>& data, std::string& address,
             unsigned short& port, unsigned long maxLength, std::string& error);
bool available(int fd, int ms);
// Dotted IPv4 text and port of a socket address; "" and 0 for others.
std::string addressText(const sockaddr_storage& ss);
unsigned short portOf(const sockaddr_storage& ss);

} // namespace udp_detail
