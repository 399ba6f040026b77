/*
 * Runs ZModem file transfers over the descriptor of a serial port or TCP client through a C
 * engine, which reports back through static callbacks that recover the object from the user
 * pointer. Those callbacks forward to the onStarted, onProgress and onCompleted signals and
 * collect successfully finished names in m_completed. A slot's exception is parked in m_pending so
 * it does not unwind through C code. transmit() and receive() reset that state, run the engine,
 * restore the terminal settings they saved and only then rethrow.
 */
#include "Vastrel/ZModem.h"

#include "Vastrel/Log.h"
#include "Vastrel/SerialPort.h"
#include "Vastrel/TCPClient.h"
#include "Vastrel/src/other/zmodem/libzmodem/zmodem.h"

#include <unistd.h>

namespace {

// The engine's C callback types differ from the public bool forms.
int tickAdapter(const char* name, long transferred, long total, long bps, int minLeft, int secLeft,
                void* user)
{
    return ZModem::tick(name, transferred, total, bps, minLeft, secLeft, user) ? 1 : 0;
}

void completeAdapter(const char* name, int result, size_t size, time_t date, void* user)
{
    ZModem::complete(name, result, size, date, user);
}

int approverAdapter(const char* name, size_t size, time_t date, void* user)
{
    return ZModem::approver(name, size, date, user) ? 1 : 0;
}

} // namespace

ZModem::ZModem(SerialPort& port) : m_fd(port.getUnderlying()) {}

// Reads the descriptor through the int pointer that getNative() returns.
ZModem::ZModem(TCPClient& client) : m_fd(*static_cast<int*>(client.getNative())) {}

ZModem::~ZModem() = default;

void ZModem::setStoreDir(const std::string& dir)
{
    m_storeDir = dir;
}

bool ZModem::transmit(const std::vector<std::string>& files, int timeout)
{
    termios saved{};
    // tcgetattr fails on a descriptor that is not a terminal, such as a socket, and then the
    // settings are neither saved nor restored.
    const bool haveTio = ::tcgetattr(m_fd, &saved) == 0;
    m_completed.clear();
    m_pending = nullptr;
    Log::debug("[ZModem] Sending %d file(s) (timeout=%d sec)", (int)files.size(), timeout);

    std::vector<const char*> paths;
    for (const auto& f : files)
        paths.push_back(f.c_str());
    // this is the user pointer that each adapter hands to the static callbacks.
    const int result = zmodem_send(m_fd, (int)paths.size(), paths.data(), tickAdapter,
                                   completeAdapter, this, timeout);

    Log::debug("[ZModem] Finished. Transferred %d file(s).", (int)m_completed.size());
    if (haveTio)
        ::tcsetattr(m_fd, TCSANOW, &saved);
    // Rethrowing happens only after the terminal settings are back, so a slot's exception does not
    // leave the line in the engine's mode.
    rethrowPending();
    return result == 0;
}

bool ZModem::receive(std::vector<std::string>& files, int timeout)
{
    termios saved{};
    const bool haveTio = ::tcgetattr(m_fd, &saved) == 0;
    m_completed.clear();
    m_pending = nullptr;
    Log::debug("[ZModem] Receiving file(s) (path=%s, timeout=%d sec)",
               m_storeDir.empty() ? "." : m_storeDir.c_str(), timeout);

    const int result =
        zmodem_receive(m_fd, m_storeDir.empty() ? nullptr : m_storeDir.c_str(), approverAdapter,
                       tickAdapter, completeAdapter, this, timeout);

    Log::debug("[ZModem] Finished. Received %d file(s).", (int)m_completed.size());
    files = m_completed;
    if (haveTio)
        ::tcsetattr(m_fd, TCSANOW, &saved);
    rethrowPending();
    return result == 0;
}

ZModem::Context ZModem::saveContext()
{
    Context context{};
    ::tcgetattr(m_fd, &context.tio);
    // The duplicates let restoreContext() put the original stdin and stdout back; a failed dup
    // leaves -1, which restoreContext() skips.
    context.stdinDup = ::dup(0);
    context.stdoutDup = ::dup(1);
    ::dup2(m_fd, 0);
    ::dup2(m_fd, 1);
    return context;
}

void ZModem::restoreContext(const Context& context)
{
    if (context.stdinDup >= 0) {
        ::dup2(context.stdinDup, 0);
        ::close(context.stdinDup);
    }
    if (context.stdoutDup >= 0) {
        ::dup2(context.stdoutDup, 1);
        ::close(context.stdoutDup);
    }
    ::tcsetattr(m_fd, TCSANOW, &context.tio);
}

void ZModem::rethrowPending()
{
    if (m_pending) {
        std::exception_ptr e = m_pending;
        m_pending = nullptr;
        std::rethrow_exception(e);
    }
}

bool ZModem::approver(const char* name, unsigned long size, long date, void* user)
{
    auto* self = static_cast<ZModem*>(user);
    Log::debug("[ZModem] Transfer started: name=%s size=%d date=%d", name, (int)size, (int)date);
    // A slot's exception must not cross the C engine: it ends the transfer.
    try {
        self->onStarted.emit(name, (int)size, (int)date);
    } catch (...) {
        self->m_pending = std::current_exception();
        return false;
    }
    return true;
}

bool ZModem::tick(const char* name, long transferred, long total, long bps, int minLeft,
                  int secLeft, void* user)
{
    auto* self = static_cast<ZModem*>(user);
    Log::debug("[ZModem] Transfer progress: name=%s transfer=%d total=%d bps=%d eta=%02d:%02d",
               name, (int)transferred, (int)total, (int)bps, minLeft, secLeft);
    try {
        self->onProgress.emit(name, transferred, total, bps, minLeft, secLeft);
    } catch (...) {
        self->m_pending = std::current_exception();
        return false;
    }
    return true;
}

void ZModem::complete(const char* name, int result, unsigned long size, long date, void* user)
{
    auto* self = static_cast<ZModem*>(user);
    Log::debug("[ZModem] Transfer ended: name=%s result=%d size=%d date=%d", name, result,
               (int)size, (int)date);
    // The name is recorded before the slot runs, so a throwing slot does not drop the file from
    // the result list.
    if (result == 0)
        self->m_completed.emplace_back(name);
    try {
        self->onCompleted.emit(name, result == 0, (int)size, (int)date);
    } catch (...) {
        // Only the first exception is kept, so the earlier cause is the one rethrown.
        if (!self->m_pending)
            self->m_pending = std::current_exception();
    }
}
