#pragma once

#include "Vastrel/Signal.h"

#include <exception>
#include <string>
#include <vector>

#include <termios.h>

class SerialPort;
class TCPClient;

// Files over an open serial port or connected TCP client with ZMODEM (XMODEM
// and YMODEM when the far end only speaks those). The engine reads and writes
// the link descriptor itself; standard input and output are left alone.
// One transfer runs at a time in the process: a second one waits. Transfers
// block the calling thread, and the signals are emitted on it.
class ZModem
{
public:
    // What saveContext() changes and restoreContext() gives back.
    struct Context
    {
        int stdinDup;
        int stdoutDup;
        termios tio;
    };

    // Receive only: (name, size, modification time), before the file is opened.
    Signal<const std::string&, int, int> onStarted;
    // (name, bytes so far, total bytes, bytes per second, minutes left, seconds left).
    // The total may be 0 (an empty file): slots must not divide by it.
    Signal<const std::string&, long, long, long, int, int> onProgress;
    // (name, success, bytes, modification time); sizes are cut to 32 bits.
    Signal<const std::string&, bool, int, int> onCompleted;

    // The link stays open and owned by the caller.
    explicit ZModem(SerialPort& port);
    explicit ZModem(TCPClient& client);
    ~ZModem();

    ZModem(const ZModem&) = delete;
    ZModem& operator=(const ZModem&) = delete;

    // Sends the files in order; time-out in seconds per read, negative for
    // none. True when every file went through. An exception thrown by a slot
    // stops the transfer and is thrown again here once the link is restored.
    bool transmit(const std::vector<std::string>& files, int timeout);
    // Receives what the far end offers into the store directory (the working
    // directory when none is set); files gets the names completed.
    bool receive(std::vector<std::string>& files, int timeout);
    void setStoreDir(const std::string& dir);

    // Saves the link's terminal settings and points standard input and output
    // at the link; restoreContext() undoes it. Not used by the transfers.
    Context saveContext();
    void restoreContext(const Context& context);

    // Engine callbacks, with the ZModem as user pointer.
    static bool approver(const char* name, unsigned long size, long date, void* user);
    static bool tick(const char* name, long transferred, long total, long bps, int minLeft,
                     int secLeft, void* user);
    static void complete(const char* name, int result, unsigned long size, long date, void* user);

private:
    void rethrowPending();

    int m_fd;
    std::string m_storeDir;
    std::vector<std::string> m_completed;
    std::exception_ptr m_pending;
};
