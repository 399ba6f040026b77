#pragma once
// Runs code in a child process whose /dev/log is a sink of our own, and hands
// back the log lines it wrote, so log and trace texts can be checked without
// a syslog daemon and without ever touching the machine's /dev/log.

#include <functional>
#include <string>
#include <vector>

struct NfcLogCapture {
    bool sandboxed = false;         // false: the sink could not be set up (no privileges)
    std::vector<std::string> lines; // message texts, time prefix removed
    std::vector<int> priorities;    // syslog PRI of each line
};

// Opens the log at debug level in a forked child, runs body there, and
// collects every message. body must not leave threads running. Blocks until the
// child has ended.
NfcLogCapture captureNfcLog(const std::function<void()>& body);
