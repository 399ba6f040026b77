#pragma once
// One command line to a twn4-sim control socket.

#include <string>

namespace varnel_test {

// Sends the line to the control socket at socketPath and returns the answer
// line ("OK ..." or "ERR ..."); "ERR connect: <reason>" when the socket does
// not take the connection. Blocks until the answer's line end.
std::string twn4Control(const std::string& socketPath, const std::string& line);

} // namespace varnel_test
