/*
 * Emulates a reader module on the master end of a pseudo-terminal. A background thread, started by
 * the constructor, polls the master and collects bytes in m_input. It cuts them into frames by the
 * current framing (length-prefixed binary or hex lines, each with or without CRC) and hands each
 * frame to handleFrame. handleFrame records the command, then takes a scripted answer or runs
 * execute against the SimDriver backend, and sendReply frames the result byte and data in the same
 * mode, applying queued one-shot faults. Settings, faults and the record sit under m_mutex because
 * other threads read and change them while the thread answers; the destructor must stop that
 * thread before the descriptors close.
 */
#include "sim/Twn4Sim.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Bytes = Twn4Sim::Bytes;

// A partial binary frame is dropped after this much silence, so that bytes
// of another framing cannot stall the module for ever.
constexpr double FrameGapMs = 200;
// Largest length prefix accepted for a binary frame; a prefix above it, or below 2, makes
// parseBinary discard everything buffered.
constexpr std::size_t MaxFrame = 1024;
// An ASCII line still lacking CR or LF once the buffer passes this many bytes is discarded whole.
constexpr std::size_t MaxLine = 4096;

// Milliseconds from the monotonic clock, used only in differences (the silence check and waitFor
// deadlines), so its zero point does not matter.
double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool isBinary(Twn4Sim::Mode mode)
{
    return mode == Twn4Sim::Mode::Binary || mode == Twn4Sim::Mode::BinaryCrc;
}

bool hasCrc(Twn4Sim::Mode mode)
{
    return mode == Twn4Sim::Mode::BinaryCrc || mode == Twn4Sim::Mode::AsciiCrc;
}

// Value of one hex digit in either case, or -1 for any other byte; parseAscii relies on the -1 to
// find where the trailing hex run starts.
int hexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Two upper-case digits per byte, high nibble first: {0x0A, 0xFF} becomes "0AFF".
std::string toHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

// Little-endian read of p[at] and p[at+1]; the caller must make sure at+1 is in range. {0x34,
// 0x12} gives 0x1234.
uint16_t le16(const Bytes& p, std::size_t at)
{
    return static_cast<uint16_t>(p[at] | p[at + 1] << 8);
}

uint32_t le32(const Bytes& p, std::size_t at)
{
    return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
           static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

// Appends v least significant byte first, the layout le32 reads back: 0x01020304 becomes 04 03 02
// 01.
void put32(Bytes& d, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        d.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Status values the module appends to a failed slot operation: CCID's "no
// card present" and "card mute".
constexpr uint8_t SlotNoCard = 0x42;
constexpr uint8_t SlotMute = 0xFE;

} // namespace

// Bitwise reflected CRC: start at 0xFFFF, fold each byte into the low end, then shift right eight
// times, XORing 0x8408 whenever a 1 falls out; no final XOR. Both parsers compare it with the
// frame's last two bytes read little-endian, and sendReply appends it the same way.
uint16_t Twn4Sim::crc(const Bytes& bytes)
{
    uint16_t c = 0xFFFF;
    for (uint8_t b : bytes) {
        c ^= b;
        for (int i = 0; i < 8; ++i)
            c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
    }
    return c;
}

// Accepts exactly the four names modeName produces; for any other text it returns false and leaves
// mode untouched.
bool Twn4Sim::parseMode(const std::string& text, Mode& mode)
{
    if (text == "binary")
        mode = Mode::Binary;
    else if (text == "binary-crc")
        mode = Mode::BinaryCrc;
    else if (text == "ascii")
        mode = Mode::Ascii;
    else if (text == "ascii-crc")
        mode = Mode::AsciiCrc;
    else
        return false;
    return true;
}

std::string Twn4Sim::modeName(Mode mode)
{
    switch (mode) {
    case Mode::Binary:
        return "binary";
    case Mode::BinaryCrc:
        return "binary-crc";
    case Mode::Ascii:
        return "ascii";
    case Mode::AsciiCrc:
        return "ascii-crc";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

Twn4Sim::Twn4Sim(Mode mode, const std::string& linkPath)
    : m_backend(SimDriver::make(2)), m_linkPath(linkPath), m_mode(mode)
{
    // openpty writes the slave's device name here.
    char name[256];
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    m_slavePath = name;
    // Raw from the start: the line discipline must not echo or translate
    // before the driver configures the line. The module keeps the slave
    // open so that the pair survives the driver closing and reopening it.
    termios tio{};
    ::tcgetattr(m_slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_slave, TCSANOW, &tio);

    // The link is made under a temporary name carrying the pid, then renamed over linkPath, so an
    // existing link is replaced in one step and the path never goes missing; a leftover temporary
    // is removed first so symlink cannot fail on it.
    if (!m_linkPath.empty()) {
        std::string tmp = m_linkPath + ".new" + std::to_string(::getpid());
        ::unlink(tmp.c_str());
        if (::symlink(m_slavePath.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), m_linkPath.c_str()) != 0) {
            // errno is saved before unlink and close can overwrite it. The thread has not started
            // yet, so closing both descriptors here leaves nothing running on them.
            int err = errno;
            ::unlink(tmp.c_str());
            ::close(m_master);
            ::close(m_slave);
            throw std::runtime_error("link " + m_linkPath + ": " + std::strerror(err));
        }
    }
    // Started last, once the descriptors and every member the thread reads are set up.
    m_thread = std::thread([this] { run(); });
}

Twn4Sim::~Twn4Sim()
{
    // The order matters: the flag ends the poll loop within one 20 ms poll, closing the backend
    // releases a search the thread may be blocked in, and only after the join may the descriptors
    // be closed under it.
    m_stop = true;
    m_backend->close(); // ends a search waiting for a card
    if (m_thread.joinable())
        m_thread.join();
    if (!m_linkPath.empty()) {
        // readlink does not terminate the text, so only n bytes are compared; the link is removed
        // only while it still names this slave, sparing a link another instance has since
        // repointed.
        char target[512];
        ssize_t n = ::readlink(m_linkPath.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == m_slavePath)
            ::unlink(m_linkPath.c_str());
    }
    ::close(m_master);
    ::close(m_slave);
}

std::string Twn4Sim::path() const
{
    return m_linkPath.empty() ? m_slavePath : m_linkPath;
}

// --- settings ----------------------------------------------------------------

void Twn4Sim::setMode(Mode mode)
{
    // Setters take m_mutex because the module's thread reads these values while answering; a new
    // mode applies from the next read of bytes, with any half-received input kept in the buffer.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mode = mode;
}

Twn4Sim::Mode Twn4Sim::mode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mode;
}

void Twn4Sim::setMute(bool mute)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Muting covers frames handled from now on; a reply already past sendReply's mute check still
    // goes out.
    m_mute = mute;
}

bool Twn4Sim::mute() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mute;
}

void Twn4Sim::setVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = version;
}

void Twn4Sim::setUsbType(uint8_t type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_usbType = type;
}

void Twn4Sim::setDeviceUid(const Bytes& uid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceUid = uid;
}

void Twn4Sim::setSearchWaitMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_searchWaitMs = ms;
}

void Twn4Sim::putCard(std::shared_ptr<SimCard> card)
{
    // Card and SAM changes go straight to the backend without taking m_mutex.
    m_backend->putCard(std::move(card));
}

void Twn4Sim::removeCard(const std::shared_ptr<SimCard>& card)
{
    m_backend->removeCard(card);
}

void Twn4Sim::removeAllCards()
{
    m_backend->removeAllCards();
}

void Twn4Sim::putSam(int slot, std::shared_ptr<SimSam> sam)
{
    m_backend->putSam(slot, std::move(sam));
}

void Twn4Sim::removeSam(int slot)
{
    m_backend->removeSam(slot);
}

void Twn4Sim::setFamily(const std::shared_ptr<SimCard>& card, int family)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keyed by the raw pointer: the map does not keep the card alive, and the entry stays after
    // the card is removed.
    m_families[card.get()] = family;
}

// --- faults ------------------------------------------------------------------

void Twn4Sim::script(uint16_t code, int result, const Bytes& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // All faults share one queue, but takeFault removes the first entry of a given kind, so faults
    // of different kinds do not wait on one another, while two of one kind apply to successive
    // replies.
    Fault f;
    f.kind = Fault::Script;
    f.code = code;
    f.result = result;
    f.data = data;
    m_faults.push_back(f);
}

void Twn4Sim::swapNextCrc()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Fault f;
    f.kind = Fault::SwapCrc;
    m_faults.push_back(f);
}

void Twn4Sim::truncateNextReply(std::size_t keep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Fault f;
    f.kind = Fault::Truncate;
    f.keep = keep;
    m_faults.push_back(f);
}

void Twn4Sim::delayNextReply(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Fault f;
    f.kind = Fault::Delay;
    f.delayMs = ms;
    m_faults.push_back(f);
}

void Twn4Sim::rawNextReply(const std::string& wire)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Fault f;
    f.kind = Fault::Raw;
    f.wire = wire;
    m_faults.push_back(f);
}

// Removes and returns the first queued fault of this kind; Script must also match code, other
// kinds ignore code. Callers hold m_mutex.
bool Twn4Sim::takeFault(Fault::Kind kind, Fault& fault, uint16_t code)
{
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->kind != kind || (kind == Fault::Script && it->code != code))
            continue;
        fault = *it;
        m_faults.erase(it);
        return true;
    }
    return false;
}

// --- record ------------------------------------------------------------------

std::vector<Twn4Sim::Command> Twn4Sim::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can inspect it while the thread keeps appending.
    return m_commands;
}

std::vector<Twn4Sim::Command> Twn4Sim::commands(uint16_t code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Command> out;
    for (const auto& c : m_commands)
        if (c.code == code)
            out.push_back(c);
    return out;
}

void Twn4Sim::clearCommands()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.clear();
    // Bumping m_clears lets handleFrame notice that the index it saved may now name another
    // command or none.
    ++m_clears;
}

// pred always runs at least once, even with a timeout of zero or less; each round works on a fresh
// copy of the record, so pred never runs under m_mutex, then sleeps 5 ms.
bool Twn4Sim::waitFor(const std::function<bool(const std::vector<Command>&)>& pred, int timeoutMs) const
{
    double end = nowMs() + timeoutMs;
    for (;;) {
        if (pred(commands()))
            return true;
        if (nowMs() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

uint8_t Twn4Sim::leds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leds;
}

std::vector<Twn4Sim::Beep> Twn4Sim::beeps() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_beeps;
}

bool Twn4Sim::rfOn() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rf;
}

uint32_t Twn4Sim::lowFrequencyTypes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lowFrequency;
}

uint32_t Twn4Sim::highFrequencyTypes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_highFrequency;
}

std::vector<Bytes> Twn4Sim::commSettings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commSettings;
}

// --- the line ----------------------------------------------------------------

void Twn4Sim::run()
{
    uint8_t buf[512];
    while (!m_stop) {
        pollfd pfd{m_master, POLLIN, 0};
        // The 20 ms timeout bounds how long the loop takes to notice m_stop and how late the
        // silence check below runs.
        int n = ::poll(&pfd, 1, 20);
        if (n > 0 && (pfd.revents & POLLIN)) {
            ssize_t got = ::read(m_master, buf, sizeof buf);
            if (got > 0) {
                m_lastByteMs = nowMs();
                receive(buf, static_cast<std::size_t>(got));
                // Counted only after receive has parsed these bytes and sent any replies they
                // produced, so a test that sees the count reach its total knows those bytes were
                // handled.
                m_bytesReceived += static_cast<std::size_t>(got);
            }
        } else if (n > 0) {
            // Nothing to read but an event: do not spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // After more than FrameGapMs without bytes, a leftover partial frame is dropped in binary
        // modes only; an ASCII remainder waits for a line end or MaxLine. Example: 05 00
        // announcing five bytes, then silence, raises gapDrops after about 200 ms.
        if (!m_input.empty() && nowMs() - m_lastByteMs > FrameGapMs) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (isBinary(m_mode)) {
                m_input.clear();
                ++m_gapDrops;
            }
        }
    }
}

void Twn4Sim::receive(const uint8_t* bytes, std::size_t count)
{
    // Only the mode needs the lock; m_input is touched by this thread alone.
    Mode mode;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        mode = m_mode;
    }
    m_input.insert(m_input.end(), bytes, bytes + count);
    if (isBinary(mode))
        parseBinary();
    else
        parseAscii();
}

void Twn4Sim::parseBinary()
{
    bool crcMode = hasCrc(mode());
    while (m_input.size() >= 2) {
        // Two-byte little-endian length, then that many bytes, the first two being the code high
        // byte first. Example: 02 00 00 01 is length 2, a 4-byte wire frame, code 0x0001. Several
        // frames in one read are handled in turn; a short tail waits for more.
        std::size_t length = le16(m_input, 0);
        // An impossible length means the stream is out of step, so the whole buffer goes,
        // including any frames behind it from the same read.
        if (length < 2 || length > MaxFrame) {
            m_input.clear();
            return;
        }
        if (m_input.size() < length + 2)
            return;
        Bytes wire(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(length + 2));
        Bytes frame(wire.begin() + 2, wire.end());
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(length + 2));
        // In CRC modes the last two bytes are the CRC, low byte first; a frame too short to hold a
        // code and a CRC, or with a mismatch, is consumed and never recorded or answered.
        if (crcMode) {
            if (frame.size() < 4)
                continue;
            uint16_t received = le16(frame, frame.size() - 2);
            frame.resize(frame.size() - 2);
            if (crc(frame) != received)
                continue;
        }
        // frame holds at least two bytes here: the length is at least 2, and the CRC branch keeps
        // at least two after stripping.
        handleFrame(frame, wire);
    }
}

void Twn4Sim::parseAscii()
{
    bool crcMode = hasCrc(mode());
    for (;;) {
        std::size_t end = 0;
        // Each CR or LF ends a line, and the line is consumed even when it yields no frame; the
        // lone LF of a CR LF pair becomes an empty line that is skipped.
        while (end < m_input.size() && m_input[end] != '\r' && m_input[end] != '\n')
            ++end;
        if (end == m_input.size()) {
            if (m_input.size() > MaxLine)
                m_input.clear();
            return;
        }
        Bytes wire(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(end + 1));
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(end + 1));

        // Only the trailing run of hex digits counts: bytes of other
        // framings before it are noise.
        std::size_t start = end;
        while (start > 0 && hexValue(wire[start - 1]) >= 0)
            --start;
        // An odd run loses its first digit so the pairs align with the line end. Example:
        // "?A0001\r" has end 6 and start 1; five digits move start to 2, giving bytes 00 01 and
        // code 0x0001.
        if ((end - start) % 2)
            ++start;
        // Fewer than four digits cannot hold a two-byte code.
        if (end - start < 4)
            continue;
        Bytes frame;
        for (std::size_t i = start; i < end; i += 2)
            frame.push_back(static_cast<uint8_t>(hexValue(wire[i]) << 4 | hexValue(wire[i + 1])));
        if (crcMode) {
            if (frame.size() < 4)
                continue;
            uint16_t received = le16(frame, frame.size() - 2);
            frame.resize(frame.size() - 2);
            if (crc(frame) != received)
                continue;
        }
        handleFrame(frame, wire);
    }
}

void Twn4Sim::handleFrame(const Bytes& frame, const Bytes& wire)
{
    Command command;
    command.code = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
    command.params.assign(frame.begin() + 2, frame.end());
    command.wire = wire;

    int result;
    Bytes data;
    Fault scripted;
    bool isScripted;
    std::size_t index, clears;
    {
        // Recording comes before the mute check, so a mute module still shows every frame. index
        // and clears are kept so the reply size can be written back later without holding the lock
        // across execute and the write.
        std::lock_guard<std::mutex> lock(m_mutex);
        index = m_commands.size();
        clears = m_clears;
        m_commands.push_back(command);
        // A mute module hears the command (the record shows what reached
        // it) but neither acts nor answers.
        if (m_mute)
            return;
        // A scripted answer for this code bypasses execute entirely: the model sees nothing and
        // busy time does not grow.
        isScripted = takeFault(Fault::Script, scripted, command.code);
    }
    if (isScripted) {
        result = scripted.result;
        data = scripted.data;
    } else {
        const auto start = std::chrono::steady_clock::now();
        result = execute(command.code, command.params, data);
        // Only execute is timed; parsing and writing are not.
        m_busyNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    }
    const std::size_t sent = sendReply(result, data);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The entry is updated only if no clearCommands ran meanwhile; otherwise index could name a
    // newer command or lie past the end.
    if (clears == m_clears && index < m_commands.size())
        m_commands[index].replyBytes = sent;
}

std::size_t Twn4Sim::sendReply(int result, const Bytes& data)
{
    Fault delay, raw, swap, truncate;
    bool delayed, isRaw, swapped, truncated;
    Mode mode;
    {
        // At most one fault of each kind is consumed per reply, all under one lock; SwapCrc and
        // Truncate are consumed even in a mode where they change nothing. Mute is checked again so
        // a mute set during execute still silences this reply.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_mute)
            return 0;
        delayed = takeFault(Fault::Delay, delay);
        isRaw = takeFault(Fault::Raw, raw);
        swapped = takeFault(Fault::SwapCrc, swap);
        truncated = takeFault(Fault::Truncate, truncate);
        mode = m_mode;
    }
    // The delay runs without the lock, so settings and the record stay reachable; m_replies grows
    // only once the write finishes.
    if (delayed)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay.delayMs));
    // Raw bytes replace the framed reply: no CRC, length or truncation applies.
    if (isRaw)
        return writeAll(raw.wire) ? raw.wire.size() : 0;

    // Body is the result byte then the data; the CRC covers both and follows low byte first.
    Bytes reply;
    reply.push_back(static_cast<uint8_t>(result));
    reply.insert(reply.end(), data.begin(), data.end());
    if (hasCrc(mode)) {
        uint16_t c = crc(reply);
        reply.push_back(static_cast<uint8_t>(c & 0xFF));
        reply.push_back(static_cast<uint8_t>(c >> 8));
        if (swapped)
            std::swap(reply[reply.size() - 1], reply[reply.size() - 2]);
    }
    std::string wire;
    if (isBinary(mode)) {
        // The prefix always states the full reply, CRC included; truncation cuts only what
        // follows. Example: result 0, two data bytes and a CRC make 5, so the wire starts 05 00,
        // and keep 2 sends just two of those five.
        wire.push_back(static_cast<char>(reply.size() & 0xFF));
        wire.push_back(static_cast<char>((reply.size() >> 8) & 0xFF));
        std::size_t keep = truncated ? std::min(truncate.keep, reply.size()) : reply.size();
        wire.append(reinterpret_cast<const char*>(reply.data()), keep);
    } else {
        // ASCII replies are upper-case hex ended by a single CR.
        wire = toHex(reply) + "\r";
    }
    return writeAll(wire) ? wire.size() : 0;
}

bool Twn4Sim::writeAll(const std::string& bytes)
{
    // Loops over partial writes and retries after EINTR; any other error or a zero-byte write
    // returns false, and only a complete write counts in m_replies.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    ++m_replies;
    return true;
}

// --- the module's functions --------------------------------------------------

int Twn4Sim::searchTag(Bytes& d)
{
    // The RF flag turns on as soon as a search starts, found or not; the wait is copied so the
    // lock is not held while the backend waits for a card.
    int wait;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wait = m_searchWaitMs;
        m_rf = true;
    }
    int type = 0;
    Bytes uid, ats;
    if (!m_backend->searchTag(type, uid, ats, wait)) {
        // No card is answered with result 0 and the single byte 00, not with an error.
        d = {0x00};
        return 0;
    }
    std::shared_ptr<SimCard> card = m_backend->currentCard();
    // Type B cards default to 129 and others to 128 unless setFamily gave this card another value.
    int family = type == NFC::Tag::ISO14443B ? 129 : 128;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_families.find(card.get());
        if (it != m_families.end())
            family = it->second;
    }
    // Found flag, family, UID length in bits, a zero byte, then the UID; a 7-byte UID gives 56.
    d = {0x01, static_cast<uint8_t>(family), static_cast<uint8_t>(uid.size() * 8), 0x00};
    d.insert(d.end(), uid.begin(), uid.end());
    return 0;
}

int Twn4Sim::execute(uint16_t code, const Bytes& p, Bytes& d)
{
    // The slot byte is offset by 0x20: 0x20 is slot 0, 0x21 slot 1. Empty params give -1, which
    // every slot command rejects with result 1.
    auto slotOf = [&p]() { return p.empty() ? -1 : p[0] - 0x20; };
    switch (code) {
    case 0x0001: { // Reset
        std::lock_guard<std::mutex> lock(m_mutex);
        m_leds = 0;
        m_rf = false;
        return 0;
    }
    case 0x0004: { // GetVersionString
        std::lock_guard<std::mutex> lock(m_mutex);
        d.push_back(static_cast<uint8_t>(m_version.size()));
        d.insert(d.end(), m_version.begin(), m_version.end());
        return 0;
    }
    case 0x0005: {
        std::lock_guard<std::mutex> lock(m_mutex);
        d = {m_usbType};
        return 0;
    }
    case 0x0006:
        d = {0x00};
        return 0;
    case 0x0008: {
        std::lock_guard<std::mutex> lock(m_mutex);
        d = m_deviceUid;
        return 0;
    }
    case 0x000A:
        d = {0, 0, 0, 0};
        return 0;
    case 0x0101:
        d = {0x5A};
        return 0;
    case 0x0407: { // Beep
        // Volume, then frequency, on time and off time as little-endian words. Example: 64 D0 07
        // 64 00 C8 00 records volume 0x64, 2000, 100 and 200.
        if (p.size() != 7)
            return 1;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_beeps.push_back(Beep{p[0], le16(p, 1), le16(p, 3), le16(p, 5)});
        return 0;
    }
    case 0x0410: // LEDInit: the LEDs start dark
    case 0x0411:
    case 0x0412:
    case 0x0413: {
        if (p.size() != 1)
            return 1;
        std::lock_guard<std::mutex> lock(m_mutex);
        // 0x0411 sets the mask's bits, 0x0413 toggles them, 0x0410 and 0x0412 clear them. Example:
        // with leds 0x01 and mask 0x03, set gives 0x03, toggle 0x02, clear 0x00.
        if (code == 0x0411)
            m_leds |= p[0];
        else if (code == 0x0413)
            m_leds ^= p[0];
        else
            m_leds &= static_cast<uint8_t>(~p[0]);
        return 0;
    }
    case 0x0500:
        return searchTag(d);
    case 0x0501: {
        // The backend's field goes off before the flag is cleared.
        m_backend->disableRF();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rf = false;
        return 0;
    }
    case 0x0502: {
        if (p.size() != 8)
            return 1;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Two little-endian 32-bit masks, low frequency first; 0x0503 returns them in the same
        // layout.
        m_lowFrequency = le32(p, 0);
        m_highFrequency = le32(p, 4);
        return 0;
    }
    case 0x0503: {
        std::lock_guard<std::mutex> lock(m_mutex);
        put32(d, m_lowFrequency);
        put32(d, m_highFrequency);
        return 0;
    }
    case 0x0504:
        put32(d, 0);
        put32(d, 0xFFFFFFFF);
        return 0;

    case 0x1000: { // slot status
        int slot = slotOf();
        if (slot != 0 && slot != 1)
            return 1;
        // 01, the backend's slot state, then two zero bytes.
        d = {0x01, static_cast<uint8_t>(m_backend->ISO7816_slotState(slot)), 0x00, 0x00};
        return 0;
    }
    case 0x1001: { // power on: found, ATR length, ATR, two status values
        int slot = slotOf();
        if (p.size() != 3 || (slot != 0 && slot != 1))
            return 1;
        Bytes atr;
        // A failed power-on still answers result 0, with an empty ATR and the no-card and mute
        // status values.
        if (!m_backend->ISO7816_powerOn(slot, &atr)) {
            d = {0x01, 0x00, SlotNoCard, SlotMute};
            return 0;
        }
        d = {0x01, static_cast<uint8_t>(atr.size())};
        d.insert(d.end(), atr.begin(), atr.end());
        d.push_back(0x00);
        d.push_back(0x00);
        return 0;
    }
    case 0x1002: {
        int slot = slotOf();
        if (p.size() != 1 || (slot != 0 && slot != 1))
            return 1;
        if (m_backend->ISO7816_powerOff(slot))
            d = {0x01, 0x00, 0x00, 0x00};
        else
            d = {0x01, SlotNoCard, SlotMute, 0x00};
        return 0;
    }
    case 0x1003: { // comm settings: protocol, mode, two words, protocol bytes
        int slot = slotOf();
        if (slot != 0 && slot != 1)
            return 1;
        // Everything after the slot byte is recorded, even a short block, so commSettings shows
        // exactly what arrived.
        Bytes block(p.begin() + 1, p.end());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_commSettings.push_back(block);
        }
        // A block shorter than the 13 bytes read below gets 00, and the backend is not called.
        if (block.size() < 13) {
            d = {0x00};
            return 0;
        }
        NFC::Driver::CommSettings s;
        s.protocol = block[0];
        s.mode = block[1];
        // Unlike the other multi-byte fields here, these two words are big-endian.
        s.word1 = static_cast<uint16_t>(block[2] << 8 | block[3]);
        s.word2 = static_cast<uint16_t>(block[4] << 8 | block[5]);
        for (int i = 0; i < 7; ++i)
            s.protocolData[i] = block[6 + static_cast<std::size_t>(i)];
        d = {static_cast<uint8_t>(m_backend->ISO7816_setCommSettings(slot, s) ? 1 : 0)};
        return 0;
    }
    case 0x1004: { // raw bytes: slot, count, bytes, FF
        int slot = slotOf();
        if (p.size() < 4 || (slot != 0 && slot != 1))
            return 1;
        // Little-endian count after the slot byte; params must be exactly slot, count, bytes and
        // one trailing byte, so a count of 2 needs six.
        std::size_t count = le16(p, 1);
        if (p.size() != count + 4)
            return 1;
        Bytes tx(p.begin() + 3, p.begin() + 3 + static_cast<std::ptrdiff_t>(count)), rx;
        if (!m_backend->ISO7816_transceive(slot, tx, rx)) {
            d = {0x00};
            return 0;
        }
        // On success: 01, the response length as a little-endian word, then the response.
        d = {0x01, static_cast<uint8_t>(rx.size() & 0xFF), static_cast<uint8_t>(rx.size() >> 8)};
        d.insert(d.end(), rx.begin(), rx.end());
        return 0;
    }
    case 0x1005:   // APDU: slot, 9 header bytes, count, data, FF 00
    case 0x1006: { // TPDU: slot, 5 header bytes, count, data, 80 00
        const std::size_t headerSize = code == 0x1005 ? 9 : 5;
        int slot = slotOf();
        // The minimum covers slot, header, count word and the two trailing bytes. Example: an APDU
        // with 3 data bytes needs 1 + 9 + 2 + 3 + 2 = 17 parameter bytes.
        if (p.size() < 1 + headerSize + 4 || (slot != 0 && slot != 1))
            return 1;
        std::size_t count = le16(p, 1 + headerSize);
        if (p.size() != 1 + headerSize + 2 + count + 2)
            return 1;
        const uint8_t* h = p.data() + 1;
        Bytes data(p.begin() + static_cast<std::ptrdiff_t>(3 + headerSize),
                   p.begin() + static_cast<std::ptrdiff_t>(3 + headerSize + count));
        Bytes response;
        int sw = 0;
        bool ok;
        if (code == 0x1005) {
            NFC::Driver::APDUHeader header;
            header.cla = h[0];
            header.ins = h[1];
            header.p1 = h[2];
            header.p2 = h[3];
            // Lc and Le are little-endian words; bit 0 of the ninth header byte sets hasLe, bit 1
            // deviceFlag.
            header.lc = static_cast<uint16_t>(h[4] | h[5] << 8);
            header.le = static_cast<uint16_t>(h[6] | h[7] << 8);
            header.hasLe = (h[8] & 0x01) != 0;
            header.deviceFlag = (h[8] & 0x02) != 0;
            // Empty data reaches the backend as nullptr.
            ok = m_backend->ISO7816_exchangeAPDU(slot, header, data.empty() ? nullptr : &data, &response, sw);
        } else {
            NFC::Driver::TPDUHeader header;
            header.cla = h[0];
            header.ins = h[1];
            header.p1 = h[2];
            header.p2 = h[3];
            header.p3 = h[4];
            ok = m_backend->ISO7816_exchangeTPDU(slot, header, data.empty() ? nullptr : &data, &response, sw);
        }
        if (!ok) {
            d = {0x00};
            return 0;
        }
        // Found, the answer's length with its status word, the answer,
        // then the status word with SW1 last.
        std::size_t length = response.size() + 2;
        // Example: two response bytes and sw 0x9000 give 01 04 00, the two bytes, then 00 90.
        d = {0x01, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
        d.insert(d.end(), response.begin(), response.end());
        d.push_back(static_cast<uint8_t>(sw & 0xFF));
        d.push_back(static_cast<uint8_t>((sw >> 8) & 0xFF));
        return 0;
    }

    case 0x1200: { // ATS
        Bytes ats;
        // An empty ATS is answered like a failure.
        if (!m_backend->ISO14443_getATS(ats) || ats.empty()) {
            d = {0x00};
            return 0;
        }
        d = {0x01};
        d.insert(d.end(), ats.begin(), ats.end());
        return 0;
    }
    case 0x1201:
        d = {0x00};
        return 0;
    case 0x1202:
        d = {static_cast<uint8_t>(m_backend->ISO14443_checkPresence() ? 1 : 0)};
        return 0;
    case 0x1203:   // ISO 14443-4: count, bytes, FF
    case 0x1207: { // ISO 14443-3: count, bytes, FF, 30, 00
        // The first parameter byte counts the payload; 0x1203 expects one trailing byte after it,
        // 0x1207 three. Five payload bytes need 7 parameters for 0x1203 and 9 for 0x1207.
        if (p.empty() || p.size() != 1u + p[0] + (code == 0x1203 ? 1u : 3u))
            return 1;
        Bytes tx(p.begin() + 1, p.begin() + 1 + p[0]), rx;
        bool ok = code == 0x1203 ? m_backend->ISO14443_TDX4(tx, rx) : m_backend->ISO14443_TDX3(tx, rx);
        if (!ok) {
            d = {0x00};
            return 0;
        }
        // The response length is one byte here, not a word as in the contact commands.
        d = {0x01, static_cast<uint8_t>(rx.size())};
        d.insert(d.end(), rx.begin(), rx.end());
        return 0;
    }
    case 0x1204: {
        uint16_t atqa = 0;
        if (!m_backend->ISO14443_getATQA(atqa)) {
            d = {0x00};
            return 0;
        }
        // ATQA goes out low byte first.
        d = {0x01, static_cast<uint8_t>(atqa & 0xFF), static_cast<uint8_t>(atqa >> 8)};
        return 0;
    }
    case 0x1205: {
        uint8_t sak = 0;
        if (!m_backend->ISO14443_getSAK(sak)) {
            d = {0x00};
            return 0;
        }
        d = {0x01, sak};
        return 0;
    }
    default:
        // A function this module does not offer.
        return 1;
    }
}
