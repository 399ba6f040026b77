/*
 * Drives a Linux tty as a raw serial line: open() saves the device's termios settings, configure()
 * builds fresh raw settings, and close() puts the saved ones back. The impl struct holds the
 * descriptor, the last errno and one byte read ahead by getline(), which readRaw() hands out
 * before touching the device, so every read path and available() go through impl. Methods report
 * failure by returning false, 0 or an empty result and leave the errno in error(), which no
 * success resets.
 */
#include "Vastrel/SerialPort.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Upper bound on one readBytes(vector) call.
constexpr std::size_t MaxChunk = 250;

struct BaudEntry
{
    int rate;
    speed_t code;
};

const BaudEntry BaudTable[] = {
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

// Rates missing from the table, 9600 among them, fall back to B9600, so an unsupported rate
// silently runs at 9600.
speed_t speedCode(int rate)
{
    for (const auto& e : BaudTable)
        if (e.rate == rate)
            return e.code;
    return B9600;
}

int speedRate(speed_t code)
{
    for (const auto& e : BaudTable)
        if (e.code == code)
            return e.rate;
    return 9600;
}

void applyReadTimeout(termios& tio, int ms)
{
    // -1 blocks until at least one byte arrives; 0 returns at once with whatever is waiting.
    if (ms == -1) {
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
    } else if (ms == 0) {
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
    } else {
        // VTIME counts tenths of a second from 1 to 255: 250 ms becomes 2 (200 ms), 50 ms is
        // raised to 1 (100 ms), and 30000 ms is cut to 255 (25.5 s).
        int tenths = ms / 100;
        if (tenths < 1)
            tenths = 1;
        if (tenths > 255)
            tenths = 255;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = static_cast<cc_t>(tenths);
    }
}

} // namespace

struct SerialPort::impl
{
    // -1 means closed; isOpen() tests only this.
    int fd = -1;
    // Settings found at open(), put back by close().
    termios saved{};
    termios settings{};
    // Last errno of a failed call, kept until the next failure.
    int error = 0;
    // A byte read ahead by getline() and not taken; every read hands it out first.
    int pending = -1;

    bool fail()
    {
        // Copies errno and returns false, so callers can write return fail(); it must run before
        // any other call that could change errno.
        error = errno;
        return false;
    }

    // One read(2) into buf; the pending byte comes first.
    ssize_t readRaw(unsigned char* buf, std::size_t len)
    {
        if (len == 0)
            return 0;
        if (pending >= 0) {
            buf[0] = static_cast<unsigned char>(pending);
            pending = -1;
            // Only what is already waiting, so the pending byte is not held
            // back by a blocking read.
            int waiting = 0;
            // If this top-up read fails, the error is dropped and the pending byte alone is
            // returned.
            if (len > 1 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
                std::size_t more = std::min<std::size_t>(len - 1, static_cast<std::size_t>(waiting));
                ssize_t n = ::read(fd, buf + 1, more);
                if (n > 0)
                    return 1 + n;
            }
            return 1;
        }
        ssize_t n;
        // Only the plain path retries on EINTR; 0 means the VTIME timeout or VMIN 0 expired with
        // nothing read.
        do {
            n = ::read(fd, buf, len);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    int readByte()
    {
        unsigned char b;
        // Any result other than one byte, timeout or error alike, gives -1.
        return readRaw(&b, 1) == 1 ? b : -1;
    }

    std::size_t waiting()
    {
        int n = 0;
        if (::ioctl(fd, FIONREAD, &n) != 0) {
            error = errno;
            // A failed query still counts the pending byte, which sits in memory rather than in
            // the driver.
            return pending >= 0 ? 1 : 0;
        }
        return static_cast<std::size_t>(n) + (pending >= 0 ? 1 : 0);
    }

    bool apply(const termios& tio)
    {
        if (::tcsetattr(fd, TCSANOW, &tio) != 0)
            return fail();
        settings = tio;
        return true;
    }

    bool current(termios& tio)
    {
        if (::tcgetattr(fd, &tio) != 0)
            return fail();
        return true;
    }
};

SerialPort::SerialPort() : m_impl(std::make_unique<impl>()) {}

SerialPort::~SerialPort()
{
    close();
}

bool SerialPort::open(const std::string& path, int baudrate, int readTimeoutMs, int dataBits,
                      int stopBits, int parity)
{
    // Reopening first closes the current descriptor; a failed close aborts the open.
    if (!close())
        return false;

    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return m_impl->fail();
    m_impl->fd = fd;
    m_impl->pending = -1;

    // fail() returns false, so a failed tcgetattr both records errno and sends control into the
    // cleanup below.
    bool ok = ::tcgetattr(fd, &m_impl->saved) == 0 || m_impl->fail();
    if (!ok || !configure(baudrate, readTimeoutMs, dataBits, stopBits, parity)) {
        ::close(fd);
        // The descriptor is cleared here because close() would otherwise try to restore the unread
        // saved settings.
        m_impl->fd = -1;
        return false;
    }
    return true;
}

bool SerialPort::configure(int baudrate, int readTimeoutMs, int dataBits, int stopBits, int parity)
{
    termios tio;
    // Zeroed flags give raw mode: no canonical lines, echo, signals or output processing, so bytes
    // pass through unchanged.
    std::memset(&tio, 0, sizeof tio);

    // IGNPAR drops bytes that arrive with framing or parity errors instead of passing them on.
    tio.c_iflag = IGNPAR;
    switch (dataBits) {
    case 5:
        tio.c_cflag |= CS5;
        break;
    case 6:
        tio.c_cflag |= CS6;
        break;
    case 7:
        tio.c_cflag |= CS7;
        break;
    default:
        tio.c_cflag |= CS8;
        break;
    }
    if (stopBits == 2)
        tio.c_cflag |= CSTOPB;
    // Parity 1 is even and 2 is odd; any other value means none. Data bits other than 5, 6 or 7
    // mean 8.
    if (parity == 1)
        tio.c_cflag |= PARENB;
    else if (parity == 2)
        tio.c_cflag |= PARENB | PARODD;
    // CLOCAL ignores the modem control lines, so reads and writes work without carrier detect;
    // CREAD enables the receiver.
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cflag &= ~CRTSCTS;

    speed_t code = speedCode(baudrate);
    if (::cfsetispeed(&tio, code) != 0 || ::cfsetospeed(&tio, code) != 0)
        return m_impl->fail();
    applyReadTimeout(tio, readTimeoutMs);

    // Unread input from the old settings is discarded, along with the read-ahead byte, so it is
    // not decoded at the new format.
    if (::tcflush(m_impl->fd, TCIFLUSH) != 0)
        return m_impl->fail();
    m_impl->pending = -1;
    return m_impl->apply(tio);
}

bool SerialPort::close()
{
    if (m_impl->fd < 0)
        return true;
    // The device may be gone (a USB adapter pulled); the descriptor is
    // released whether or not the settings could be put back.
    ::tcsetattr(m_impl->fd, TCSANOW, &m_impl->saved);
    int fd = m_impl->fd;
    m_impl->fd = -1;
    m_impl->pending = -1;
    // Linux frees the descriptor even when close reports an error; closing
    // it again could hit a descriptor another thread has opened since.
    if (::close(fd) != 0)
        return m_impl->fail();
    return true;
}

bool SerialPort::isOpen() const
{
    return m_impl->fd >= 0;
}

bool SerialPort::setBaudrate(int rate)
{
    termios tio;
    if (!m_impl->current(tio))
        return false;
    speed_t code = speedCode(rate);
    if (::cfsetispeed(&tio, code) != 0 || ::cfsetospeed(&tio, code) != 0)
        return m_impl->fail();
    return m_impl->apply(tio);
}

bool SerialPort::getBaudrate(int& rate)
{
    termios tio;
    if (!m_impl->current(tio))
        return false;
    // Only the output speed is reported; a speed not in the table reads back as 9600.
    rate = speedRate(::cfgetospeed(&tio));
    return true;
}

bool SerialPort::setReadTimeout(int ms)
{
    termios tio;
    if (!m_impl->current(tio))
        return false;
    applyReadTimeout(tio, ms);
    return m_impl->apply(tio);
}

bool SerialPort::getReadTimeout(int* ms)
{
    termios tio;
    if (!m_impl->current(tio))
        return false;
    cc_t vmin = tio.c_cc[VMIN];
    cc_t vtime = tio.c_cc[VTIME];
    if (ms == nullptr)
        return true;
    // Reverses applyReadTimeout, rounded to tenths: a timeout set as 250 reads back as 200. Any
    // other VMIN and VTIME pairing leaves *ms as it was.
    if (vmin == 1 && vtime == 0)
        *ms = -1;
    else if (vmin == 0 && vtime == 0)
        *ms = 0;
    else if (vmin == 0)
        *ms = vtime * 100;
    return true;
}

bool SerialPort::setLowLatency(bool on)
{
    // The driver must support TIOCGSERIAL; other ttys make both calls fail with the ioctl's errno.
    serial_struct info;
    if (::ioctl(m_impl->fd, TIOCGSERIAL, &info) != 0)
        return m_impl->fail();
    if (on)
        info.flags |= ASYNC_LOW_LATENCY;
    else
        info.flags &= ~ASYNC_LOW_LATENCY;
    if (::ioctl(m_impl->fd, TIOCSSERIAL, &info) != 0)
        return m_impl->fail();
    return true;
}

bool SerialPort::getLowLatency(bool& on)
{
    serial_struct info;
    if (::ioctl(m_impl->fd, TIOCGSERIAL, &info) != 0)
        return m_impl->fail();
    on = (info.flags & ASYNC_LOW_LATENCY) != 0;
    return true;
}

bool SerialPort::flush()
{
    if (::tcflush(m_impl->fd, TCIOFLUSH) != 0)
        return m_impl->fail();
    // The read-ahead byte is input too, so it is discarded with the driver's buffers.
    m_impl->pending = -1;
    return true;
}

bool SerialPort::drain()
{
    // Blocks until the kernel has sent all queued output.
    if (::tcdrain(m_impl->fd) != 0)
        return m_impl->fail();
    return true;
}

bool SerialPort::SetRTS(bool on)
{
    int lines = 0;
    if (::ioctl(m_impl->fd, TIOCMGET, &lines) != 0)
        return m_impl->fail();
    if (on) {
        lines |= TIOCM_RTS;
        if (::ioctl(m_impl->fd, TIOCMSET, &lines) != 0)
            return m_impl->fail();
        return true;
    }
    // Turning RTS off first asserts it, waits for the transmitter to empty, then clears it.
    lines |= TIOCM_RTS;
    if (::ioctl(m_impl->fd, TIOCMSET, &lines) != 0)
        return m_impl->fail();
    // RTS must fall only after the last stop bit has left the shift register.
    // A UART that never reports empty must not hang the caller.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        int lsr = 0;
        if (::ioctl(m_impl->fd, TIOCSERGETLSR, &lsr) != 0)
            return m_impl->fail();
        if (lsr & TIOCSER_TEMT)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            // On timeout RTS stays asserted and error() reports ETIMEDOUT.
            m_impl->error = ETIMEDOUT;
            return false;
        }
        // Polling every 50 µs keeps the delay after the last bit short.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    lines &= ~TIOCM_RTS;
    if (::ioctl(m_impl->fd, TIOCMSET, &lines) != 0)
        return m_impl->fail();
    return true;
}

int SerialPort::getUnderlying() const
{
    return m_impl->fd;
}

int SerialPort::error() const
{
    return m_impl->error;
}

std::string SerialPort::errorStr() const
{
    return std::strerror(m_impl->error);
}

bool SerialPort::write(unsigned char byte)
{
    ssize_t n = ::write(m_impl->fd, &byte, 1);
    // A write that accepts no byte without an error returns false but leaves error() unchanged.
    if (n != 1) {
        if (n < 0)
            m_impl->error = errno;
        return false;
    }
    return true;
}

std::size_t SerialPort::writeBytes(const std::string& text)
{
    // One write(2) call: the count may be less than the input size, and 0 is also returned on
    // error, which only error() tells apart.
    ssize_t n = ::write(m_impl->fd, text.data(), text.size());
    if (n < 0) {
        m_impl->error = errno;
        return 0;
    }
    return static_cast<std::size_t>(n);
}

std::size_t SerialPort::writeBytes(const std::vector<unsigned char>& bytes)
{
    ssize_t n = ::write(m_impl->fd, bytes.data(), bytes.size());
    if (n < 0) {
        m_impl->error = errno;
        return 0;
    }
    return static_cast<std::size_t>(n);
}

int SerialPort::read()
{
    return m_impl->readByte();
}

std::vector<unsigned char> SerialPort::readBytes(std::size_t count)
{
    // Collects up to count bytes, stopping early when a read times out: count 10 with 4 bytes
    // before the timeout gives a vector of 4. An error discards any bytes already read.
    std::vector<unsigned char> out(count);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = m_impl->readRaw(out.data() + got, count - got);
        if (n < 0) {
            m_impl->error = errno;
            return {};
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

std::size_t SerialPort::readBytes(std::vector<unsigned char>& bytes)
{
    bytes.resize(MaxChunk);
    // One read of at most MaxChunk bytes; in blocking mode it returns as soon as any bytes arrive.
    ssize_t n = m_impl->readRaw(bytes.data(), MaxChunk);
    if (n < 0) {
        m_impl->error = errno;
        bytes.clear();
        return 0;
    }
    bytes.resize(static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
}

std::size_t SerialPort::readBytes(std::string& text)
{
    std::vector<unsigned char> bytes;
    std::size_t n = readBytes(bytes);
    // Bytes are copied unchanged, including zero bytes.
    text.assign(bytes.begin(), bytes.end());
    return n;
}

std::size_t SerialPort::available()
{
    return m_impl->waiting();
}

// Reads until CR or LF, maxLength bytes, or a timeout; the terminator is never included. A
// maxLength of 0 returns empty without reading.
std::string SerialPort::getline(std::size_t maxLength)
{
    std::string line;
    // A device that keeps sending without a terminator must not keep the
    // caller here for ever.
    while (line.size() < maxLength) {
        int c = m_impl->readByte();
        if (c < 0)
            return line;
        if (c != '\r' && c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        // A CR LF or LF CR pair ends one line, but only when the second byte
        // is already here; waiting for it would stall a lone terminator.
        if (m_impl->waiting() > 0) {
            int next = m_impl->readByte();
            int partner = c == '\r' ? '\n' : '\r';
            // For "AB\r\n" the \n is consumed with the \r; for "AB\rX" the X becomes the pending
            // byte that starts the next read. "\r\r" keeps the second \r, so the next call returns
            // an empty line.
            if (next >= 0 && next != partner)
                m_impl->pending = next;
        }
        return line;
    }
    return line;
}

// Appends to text without clearing it; a timeout or error returns false and leaves the partial
// line in text.
bool SerialPort::getline(std::string& text, char delimiter)
{
    for (;;) {
        int c = m_impl->readByte();
        if (c < 0)
            return false;
        // The delimiter is checked before CR and LF are dropped, so either may serve as delimiter;
        // the cast lets delimiters from 0x80 up match the unsigned byte.
        if (c == static_cast<unsigned char>(delimiter))
            return true;
        if (c == '\r' || c == '\n')
            continue;
        text.push_back(static_cast<char>(c));
    }
}
