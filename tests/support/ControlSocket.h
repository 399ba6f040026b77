#pragma once
// The line protocol of the simulators' control sockets (twn4-sim): one
// command line out, one answer line back, over a Unix stream socket.

#include <string>

namespace varnel_test {

// Connects to the socket at path, sends line and a newline, and returns the
// answer line without its newline; "connect: <reason>" when there is no
// listener. Blocks until the answer or the end of the connection.
std::string askLine(const std::string& path, const std::string& line);

} // namespace varnel_test
