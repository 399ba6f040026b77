/*
 * Simulates a reader that speaks framed TLV requests over a file descriptor and answers from a
 * SimDriver that holds the cards and SAMs. serve polls the descriptor and hands bytes to feed,
 * which finds start-byte frames, checks their length and CRC, and passes the payload to handle.
 * handle records the request, applies any scripted result or calls execute, and reply builds the
 * answer frame while applying queued faults. On T2151 an "rz" pair, and on CVend a request with
 * code 7, hand the line to receiveFirmware, which relays it to an external rz. Settings, faults
 * and records share m_mutex, and m_changed wakes waitFor and waitForReplies.
 */
#include "sim/TlvSim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Bytes = TlvSim::Bytes;
using Clock = std::chrono::steady_clock;

// Start byte of a frame: start, a two-byte big-endian payload length, the payload, then a two-byte
// CRC over everything before it.
constexpr uint8_t Start = 0x1A;
// A partial frame is dropped after this much silence, so that a stray start
// byte in another driver's probe cannot stall the device.
constexpr int FrameGapMs = 200;
// The sender finishes (and flushes its line) before the verdict goes out.
constexpr int VerdictPauseMs = 500;
// Silence that ends an aborted transfer.
constexpr int QuietMs = 500;
// What a ZMODEM receiver sends to abort: eight CAN, eight backspaces.
const Bytes Abort = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};

// Big-endian value of up to four bytes: {0x01, 0x02} gives 0x0102. Leading bytes of a longer value
// are shifted out, and an empty value gives 0.
uint32_t number(const Bytes& v)
{
    uint32_t n = 0;
    for (uint8_t b : v)
        n = n << 8 | b;
    return n;
}

// Returns the first TLV with the tag, or nullptr; a later duplicate of a tag is never seen.
const Bytes* find(const TlvSim::Tlvs& tlvs, int tag)
{
    for (const auto& t : tlvs)
        if (t.first == tag)
            return &t.second;
    return nullptr;
}

// A missing tag reads as the fallback, which is 0 unless given.
uint32_t intOf(const TlvSim::Tlvs& tlvs, int tag, uint32_t fallback = 0)
{
    const Bytes* v = find(tlvs, tag);
    return v ? number(*v) : fallback;
}

Bytes bytesOf(const TlvSim::Tlvs& tlvs, int tag)
{
    const Bytes* v = find(tlvs, tag);
    return v ? *v : Bytes();
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The TLVs of a payload; false when they do not tile it.
bool parse(const Bytes& payload, TlvSim::Tlvs& out)
{
    // Each TLV is a tag byte, a two-byte big-endian length and that many bytes: 01 00 01 05 gives
    // tag 1 with value {05}. One or two bytes left over, or a length that runs past the end, fail
    // the whole payload; an empty payload succeeds with no TLVs.
    std::size_t pos = 0;
    while (pos < payload.size()) {
        if (payload.size() - pos < 3)
            return false;
        std::size_t n = static_cast<std::size_t>(payload[pos + 1] << 8 | payload[pos + 2]);
        if (payload.size() - pos - 3 < n)
            return false;
        out.emplace_back(payload[pos], Bytes(payload.begin() + static_cast<std::ptrdiff_t>(pos + 3),
                                             payload.begin() + static_cast<std::ptrdiff_t>(pos + 3 + n)));
        pos += 3 + n;
    }
    return true;
}

std::string slurp(const std::string& path)
{
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// --- frame -------------------------------------------------------------------

uint16_t TlvSim::crc(const Bytes& bytes)
{
    // CRC-16 with polynomial 0x1021, most significant bit first, starting at 0xFFFF with no final
    // inversion; an empty input gives 0xFFFF.
    uint16_t c = 0xFFFF;
    for (uint8_t b : bytes) {
        c ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    }
    return c;
}

Bytes TlvSim::be(uint32_t value, int width)
{
    // Keeps the low width bytes of value, most significant first: be(0x1234, 2) gives 12 34 and
    // be(4, 4) gives 00 00 00 04. Bytes above width are dropped.
    Bytes out;
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

Bytes TlvSim::tlv(int tag, const Bytes& value)
{
    // The tag takes one byte and the value length two big-endian bytes, as parse reads them.
    Bytes out = {static_cast<uint8_t>(tag)};
    Bytes n = be(static_cast<uint32_t>(value.size()), 2);
    out.insert(out.end(), n.begin(), n.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes TlvSim::frame(const Bytes& payload)
{
    // Example: payload 02 00 01 00 becomes 1A 00 04 02 00 01 00, followed by the CRC of those
    // seven bytes. The CRC covers the start byte and length too, as feed checks.
    Bytes out = {Start};
    Bytes n = be(static_cast<uint32_t>(payload.size()), 2);
    out.insert(out.end(), n.begin(), n.end());
    out.insert(out.end(), payload.begin(), payload.end());
    Bytes c = be(crc(out), 2);
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

// --- set-up ------------------------------------------------------------------

TlvSim::TlvSim(Variant variant) : m_variant(variant), m_backend(SimDriver::make(4))
{
    // Only CVend gets a preset identity; T2151 keeps the members' initial values until
    // setIdentity.
    if (variant == Variant::CVend) {
        m_manufacturer = "FEIG";
        m_model = "cVEND";
        m_firmware = "1.0.4";
    }
}

TlvSim::~TlvSim() = default;

void TlvSim::halt()
{
    // Closes the backend driver; T2151Sim calls this before it joins its serving thread.
    m_backend->close();
}

void TlvSim::setIdentity(const std::string& manufacturer, const std::string& model, const std::string& firmware)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_manufacturer = manufacturer;
    m_model = model;
    m_firmware = firmware;
}

void TlvSim::setLeds(uint32_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ledCount = count;
}

void TlvSim::setUpdateResults(const std::vector<std::string>& texts)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_updateResults = texts;
}

void TlvSim::setPingResult(int result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pingResult = result;
}

void TlvSim::setHardwareStatus(uint32_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hardware = status;
}

// Upper bound applied to the wait that a search request asks for.
void TlvSim::setSearchCapMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_searchCapMs = ms;
}

void TlvSim::putCard(std::shared_ptr<SimCard> card)
{
    m_backend->putCard(std::move(card));
}

void TlvSim::removeCard(const std::shared_ptr<SimCard>& card)
{
    m_backend->removeCard(card);
}

void TlvSim::removeAllCards()
{
    m_backend->removeAllCards();
}

void TlvSim::putSam(int slot, std::shared_ptr<SimSam> sam)
{
    m_backend->putSam(slot, std::move(sam));
}

void TlvSim::removeSam(int slot)
{
    m_backend->removeSam(slot);
}

// --- faults ------------------------------------------------------------------

void TlvSim::script(int code, int result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A scripted result is matched by request code and used once, in the order queued.
    Fault f;
    f.kind = Fault::Script;
    f.code = code;
    f.result = result;
    m_faults.push_back(f);
}

void TlvSim::omitResult()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Fields are kind, code, result, ms and wire. Each queued fault shapes one later reply and is
    // then gone.
    m_faults.push_back(Fault{Fault::Omit, 0, 0, 0, {}});
}

void TlvSim::malformNext()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(Fault{Fault::Malform, 0, 0, 0, {}});
}

void TlvSim::breakNextCrc()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(Fault{Fault::BadCrc, 0, 0, 0, {}});
}

void TlvSim::delayNext(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(Fault{Fault::Delay, 0, 0, ms, {}});
}

void TlvSim::rawNext(const Bytes& wire)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(Fault{Fault::Raw, 0, 0, 0, wire});
}

void TlvSim::rzNext()
{
    // The two bytes r and z go out as the next reply, in place of its frame.
    rawNext({'r', 'z'});
}

void TlvSim::setMute(bool mute)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mute = mute;
}

bool TlvSim::mute() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mute;
}

void TlvSim::setNoise(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_noise = on;
}

void TlvSim::setFirmwareVerdict(int result, int reboot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read when a successful transfer ends; a negative reboot leaves its TLV out of the final
    // frame.
    m_verdict = result;
    m_reboot = reboot;
}

void TlvSim::killRzAfter(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Zero means no limit; otherwise rz is killed once this many bytes have been passed to it.
    m_killAfter = bytes;
}

std::vector<TlvSim::Firmware> TlvSim::firmware() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

int TlvSim::transfers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transfers;
}

bool TlvSim::takeFault(Fault::Kind kind, Fault& fault, int code)
{
    // Takes the oldest queued fault of the kind, and for Script only one whose code matches; the
    // caller must hold m_mutex.
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->kind != kind)
            continue;
        if (kind == Fault::Script && it->code != code)
            continue;
        fault = *it;
        m_faults.erase(it);
        return true;
    }
    return false;
}

// --- records -----------------------------------------------------------------

std::vector<TlvSim::Request> TlvSim::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<TlvSim::Request> TlvSim::requests(int code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Request> out;
    for (const auto& r : m_requests)
        if (r.code == code)
            out.push_back(r);
    return out;
}

void TlvSim::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

bool TlvSim::waitFor(const std::function<bool(const std::vector<Request>&)>& pred, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate runs under m_mutex once at the start and on each notify from handle, reply or
    // a finished transfer; the result is true when it held before the timeout.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_requests); });
}

uint8_t TlvSim::leds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leds;
}

std::vector<std::pair<int, int>> TlvSim::beeps() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_beeps;
}

bool TlvSim::rfOn() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rf;
}

int TlvSim::replies() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replies;
}

bool TlvSim::waitForReplies(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_replies >= count; });
}

// --- serving -----------------------------------------------------------------

void TlvSim::writeAll(int fd, const Bytes& bytes)
{
    // Loops over partial writes. EINTR retries at once and EAGAIN waits up to 100 ms for room; any
    // other error or a zero write gives up and leaves the rest unsent.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        return;
    }
}

void TlvSim::serve(int fd, const std::atomic<bool>& stop)
{
    // Partial input left from an earlier connection is dropped.
    m_input.clear();
    auto last = Clock::now();
    while (!stop) {
        bool noise;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            noise = m_noise;
        }
        pollfd p{fd, POLLIN, 0};
        // With noise on, the poll is short, so 64 bytes of noise go out about every 2 ms.
        int r = ::poll(&p, 1, noise ? 2 : 50);
        if (noise) {
            // Never a start byte, never the "rz" pair: only 0x55.
            Bytes chunk(64, 0x55);
            pollfd w{fd, POLLOUT, 0};
            // Noise is written only when the line has room at once, so it never blocks serving.
            if (::poll(&w, 1, 0) > 0)
                (void)!::write(fd, chunk.data(), chunk.size());
        }
        if (r > 0 && (p.revents & POLLIN)) {
            uint8_t buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                last = Clock::now();
                feed(fd, buf, static_cast<std::size_t>(n), stop);
                // Arriving bytes skip the gap check, which runs only once the line is idle.
                continue;
            }
            // A zero read or any error other than EINTR and EAGAIN ends serve; the caller decides
            // whether to start it again.
            if (n == 0 || (errno != EINTR && errno != EAGAIN))
                return; // the connection is gone
        } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
            return;
        }
        // After 200 ms without a byte, the buffer holds a frame that will not complete. Dropping
        // its first byte makes feed skip ahead to the next start byte, or clear the buffer.
        if (!m_input.empty() && Clock::now() - last > std::chrono::milliseconds(FrameGapMs)) {
            // A stray start byte: drop it and look again.
            m_input.erase(m_input.begin());
            feed(fd, nullptr, 0, stop);
            // Resetting the clock gives any remaining partial frame another full gap.
            last = Clock::now();
        }
    }
}

void TlvSim::feed(int fd, const uint8_t* bytes, std::size_t count, const std::atomic<bool>& stop)
{
    // With bytes null and count 0, nothing is inserted and the buffer is only scanned again.
    m_input.insert(m_input.end(), bytes, bytes + count);
    for (;;) {
        // Skip to a start byte; "rz" on the way starts a T2151 transfer.
        std::size_t i = 0;
        while (i < m_input.size() && m_input[i] != Start) {
            // Only bytes that come before a start byte are scanned for the pair.
            if (m_variant == Variant::T2151 && m_input[i] == 'r') {
                // A trailing r is kept, with everything before it dropped, until the next chunk
                // shows whether z follows.
                if (i + 1 >= m_input.size())
                    break;
                // The pair counts only at a line speed the reader hears. The bytes after it
                // already belong to the transfer and go to rz.
                if (m_input[i + 1] == 'z' && hears(lineSpeed())) {
                    Bytes pending(m_input.begin() + static_cast<std::ptrdiff_t>(i + 2), m_input.end());
                    m_input.clear();
                    receiveFirmware(fd, pending, stop);
                    return;
                }
            }
            ++i;
        }
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(i));
        // With fewer than three bytes the length is unknown, so feed waits for more.
        if (m_input.size() < 3 || m_input[0] != Start)
            return;
        std::size_t n = static_cast<std::size_t>(m_input[1] << 8 | m_input[2]);
        // A frame is n + 5 bytes: the start byte, two length bytes, n payload bytes and two CRC
        // bytes.
        if (m_input.size() < n + 5)
            return;
        Bytes wire(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(n + 5));
        Bytes body(wire.begin(), wire.end() - 2);
        uint16_t got = static_cast<uint16_t>(wire[n + 3] << 8 | wire[n + 4]);
        // The CRC covers the start byte, the length and the payload.
        if (crc(body) != got) {
            // Not a frame after all: resynchronise after this start byte.
            m_input.erase(m_input.begin());
            continue;
        }
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(n + 5));
        // A good frame at a speed the reader does not hear is consumed without a record or a
        // reply.
        if (!hears(lineSpeed()))
            continue; // garbage at another line speed
        // The payload starts after the start byte and the two length bytes.
        handle(fd, Bytes(body.begin() + 3, body.end()), wire, stop);
    }
}

void TlvSim::handle(int fd, const Bytes& payload, const Bytes& wire, const std::atomic<bool>& stop)
{
    Request request;
    // A payload that does not split into whole TLVs is dropped, unrecorded and unanswered.
    if (!parse(payload, request.tlvs))
        return;
    // The request code is tag 1; a request without it reads as code 0, which execute answers with
    // result 1.
    request.code = static_cast<int>(intOf(request.tlvs, 1));
    request.wire = wire;
    request.lineSpeed = lineSpeed();
    request.connection = connection();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The request is recorded and waiters are woken before the mute check, so a muted reader
        // still shows what it was sent.
        m_requests.push_back(request);
        m_changed.notify_all();
        if (m_mute)
            return;
    }
    // On CVend a request with code 7 gets no reply of its own; the line goes straight to the
    // transfer, whose final frame answers it.
    if (request.code == 7 && m_variant == Variant::CVend) {
        receiveFirmware(fd, {}, stop);
        return;
    }
    Bytes data;
    int result;
    {
        Fault scripted;
        bool hit;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hit = takeFault(Fault::Script, scripted, request.code);
        }
        // A scripted result replaces execute entirely, so the request has no effect on the cards,
        // and its reply carries only the result TLV.
        result = hit ? scripted.result : execute(request.code, request.tlvs, data);
        if (hit)
            data.clear();
    }
    reply(fd, request.code, result, data);
    // The new speed from tag 12 takes hold only after the reply is written, so the reply goes out
    // at the old speed.
    if (request.code == 4 && result == 0 && m_variant == Variant::T2151)
        speedChanged(intOf(request.tlvs, 12));
}

void TlvSim::reply(int fd, int, int result, const Bytes& data)
{
    Fault f;
    bool omit, malform, badCrc, delay, raw;
    int delayMs = 0;
    Bytes rawWire;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each kind takes at most one queued fault, so faults of different kinds queued together
        // all shape this one reply.
        omit = takeFault(Fault::Omit, f);
        malform = takeFault(Fault::Malform, f);
        badCrc = takeFault(Fault::BadCrc, f);
        delay = takeFault(Fault::Delay, f);
        if (delay)
            delayMs = f.ms;
        raw = takeFault(Fault::Raw, f);
        if (raw)
            rawWire = f.wire;
    }
    Bytes payload;
    if (!omit)
        payload = tlv(2, be(static_cast<uint32_t>(result), 1));
    payload.insert(payload.end(), data.begin(), data.end());
    if (malform)
        payload.insert(payload.end(), {0x15, 0x00, 0x09, 0x01});
    Bytes out = frame(payload);
    if (badCrc)
        std::swap(out[out.size() - 1], out[out.size() - 2]);
    if (raw)
        out = rawWire;
    if (delay)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    writeAll(fd, out);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted even when a fault changed or replaced the frame.
    ++m_replies;
    m_changed.notify_all();
}

int TlvSim::execute(int code, Tlvs& t, Bytes& d)
{
    // Each add appends one TLV to the reply data, in call order.
    auto add = [&](int tag, const Bytes& v) {
        Bytes x = tlv(tag, v);
        d.insert(d.end(), x.begin(), x.end());
    };
    // The slot for the ISO 7816 cases is tag 23, or 0 when it is absent.
    int slot = static_cast<int>(intOf(t, 23));
    // Each case returns the result byte, 0 on success and 1 on failure unless another value is
    // set.
    switch (code) {
    case 1: {
        std::lock_guard<std::mutex> lock(m_mutex);
        add(3, be(4, 4));
        add(4, be(m_ledCount, 4));
        add(5, text(m_firmware));
        add(6, text(m_manufacturer));
        add(7, text(m_model));
        // Only CVend lists the update result texts, one TLV each.
        if (m_variant == Variant::CVend)
            for (const auto& s : m_updateResults)
                add(35, text(s));
        return 0;
    }
    case 2: {
        std::lock_guard<std::mutex> lock(m_mutex);
        add(8, be(m_hardware, 4));
        add(9, be(0, 1));
        add(10, be(0, 1));
        return 0;
    }
    case 3:
        if (m_variant == Variant::T2151) {
            // T2151 reports the speed it currently reads from the line, not the speed it holds.
            add(12, be(static_cast<uint32_t>(lineSpeed()), 4));
            add(13, be(0, 1));
        } else {
            add(33, text(""));
            add(34, be(0, 2));
        }
        return 0;
    // Accepted without effect here; a successful code 4 on T2151 changes the speed in handle.
    case 4:
    case 8:
    case 20:
        return 0;
    case 5: {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_beeps.emplace_back(static_cast<int>(intOf(t, 14)), static_cast<int>(intOf(t, 15)));
        return 0;
    }
    case 6: {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_leds = static_cast<uint8_t>(intOf(t, 10));
        return 0;
    }
    case 9: {
        // The data comes back under the same tag, with the result chosen by setPingResult.
        add(21, bytesOf(t, 21));
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pingResult;
    }
    case 17:
    case 18: {
        // Code 17 turns the field on and 18 turns it off, both in the backend and in what rfOn
        // reports.
        bool on = code == 17;
        if (on)
            m_backend->enableRF();
        else
            m_backend->disableRF();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rf = on;
        return 0;
    }
    case 19: {
        int wait = static_cast<int>(intOf(t, 16));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The wait is clamped between 0 and the cap: asking for 5000 ms with a cap of 1000
            // waits 1000 ms.
            wait = std::max(0, std::min(wait, m_searchCapMs));
            m_rf = true;
        }
        int type = 0;
        Bytes uid, ats;
        // No card within the wait gives result 1 and no data.
        if (!m_backend->searchTag(type, uid, ats, wait))
            return 1;
        add(18, be(static_cast<uint32_t>(type), 4));
        add(19, uid);
        add(20, ats);
        return 0;
    }
    case 32:
        return m_backend->ISO14443_checkPresence() ? 0 : 1;
    case 33:
    case 34: {
        Bytes out;
        bool ok = code == 33 ? m_backend->ISO14443_TDX3(bytesOf(t, 21), out)
                             : m_backend->ISO14443_TDX4(bytesOf(t, 21), out);
        if (!ok)
            return 1;
        add(21, out);
        return 0;
    }
    case 48:
        add(32, be(static_cast<uint32_t>(m_backend->ISO7816_slotState(slot)), 1));
        return 0;
    case 49: {
        Bytes atr;
        if (!m_backend->ISO7816_powerOn(slot, &atr))
            return 1;
        add(22, atr);
        return 0;
    }
    case 50:
        return m_backend->ISO7816_powerOff(slot) ? 0 : 1;
    case 51: {
        NFC::Driver::CommSettings s;
        s.mode = static_cast<int32_t>(intOf(t, 14));
        return m_backend->ISO7816_setCommSettings(slot, s) ? 0 : 1;
    }
    case 52: {
        Bytes in = bytesOf(t, 21), out;
        if (!m_backend->ISO7816_transceive(slot, in, out))
            return 1;
        add(21, out);
        return 0;
    }
    case 53: {
        NFC::Driver::TPDUHeader h;
        h.cla = static_cast<uint8_t>(intOf(t, 25));
        h.ins = static_cast<uint8_t>(intOf(t, 26));
        h.p1 = static_cast<uint8_t>(intOf(t, 27));
        h.p2 = static_cast<uint8_t>(intOf(t, 28));
        h.p3 = static_cast<uint8_t>(intOf(t, 29));
        Bytes in = bytesOf(t, 21), out;
        int sw = 0;
        if (!m_backend->ISO7816_exchangeTPDU(slot, h, &in, &out, sw))
            return 1;
        add(24, be(static_cast<uint32_t>(sw), 2));
        add(21, out);
        return 0;
    }
    case 54: {
        NFC::Driver::APDUHeader h;
        h.cla = static_cast<uint8_t>(intOf(t, 25));
        h.ins = static_cast<uint8_t>(intOf(t, 26));
        h.p1 = static_cast<uint8_t>(intOf(t, 27));
        h.p2 = static_cast<uint8_t>(intOf(t, 28));
        h.lc = static_cast<uint16_t>(intOf(t, 30));
        // Le is present whenever tag 31 is, even with value 0; Lc comes from tag 30.
        h.hasLe = find(t, 31) != nullptr;
        h.le = static_cast<uint16_t>(intOf(t, 31));
        Bytes in = bytesOf(t, 21), out;
        int sw = 0;
        // An empty data TLV is passed as no data at all.
        if (!m_backend->ISO7816_exchangeAPDU(slot, h, in.empty() ? nullptr : &in, &out, sw))
            return 1;
        add(24, be(static_cast<uint32_t>(sw), 2));
        add(21, out);
        return 0;
    }
    // Unknown codes, code 0 included, give 1.
    default:
        return 1;
    }
}

// --- firmware ----------------------------------------------------------------

void TlvSim::drainUntilQuiet(int fd, const std::atomic<bool>& stop)
{
    // Reads and discards input until 500 ms pass with none, stop is set, or a read fails.
    auto quietSince = Clock::now();
    while (!stop && Clock::now() - quietSince < std::chrono::milliseconds(QuietMs)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            uint8_t buf[4096];
            if (::read(fd, buf, sizeof buf) <= 0)
                return;
            quietSince = Clock::now();
        }
    }
}

void TlvSim::receiveFirmware(int fd, Bytes pending, const std::atomic<bool>& stop)
{
    std::size_t killAfter;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        killAfter = m_killAfter;
        // Counted before anything can fail, so transfers() includes transfers that never started
        // rz.
        ++m_transfers;
    }
    char tmpl[] = "/tmp/tlvsim-fw-XXXXXX";
    // If the directory or the socket pair cannot be made, the transfer ends with nothing written
    // to the line.
    if (!::mkdtemp(tmpl))
        return;
    std::string dir = tmpl;
    int sv[2];
    // SOCK_CLOEXEC keeps both ends out of rz; the dup2 actions give it fresh copies of sv[1] as
    // stdin and stdout, and those stay open across exec.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // rz writes the files it receives into the fresh directory; the chdir action is a non-standard
    // extension.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"rz", "-b", "-y", "-q"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // rz is looked up through PATH; when it cannot be started, the sender gets the abort sequence.
    int rc = ::posix_spawnp(&pid, "rz", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        writeAll(fd, Abort);
        return;
    }

    // Bytes that followed the r z pair in the same read belong to the transfer and go first; they
    // count toward the kill limit.
    writeAll(sv[0], pending);
    std::size_t toRz = pending.size();
    bool killed = false;
    bool exited = false;
    int status = 0;
    auto lastFromLink = Clock::now();
    // One nudge per silence; the flag is cleared whenever new bytes arrive from the line.
    bool nudged = false;
    for (;;) {
        // A sender that restores its line at the end may discard its final
        // "OO" unsent (a pseudo-terminal has nothing that drains it): after
        // a pause on the line rz gets it from here, as garbage otherwise.
        if (!killed && !nudged && Clock::now() - lastFromLink > std::chrono::milliseconds(QuietMs)) {
            writeAll(sv[0], {'O', 'O'});
            nudged = true;
        }
        // The end of rz, not only the end of its output: another process
        // may hold a copy of its end of the socket pair.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            uint8_t rest[4096];
            ssize_t n;
            // Output that rz left in the socket is passed on without waiting, then the loop ends.
            while ((n = ::recv(sv[0], rest, sizeof rest, MSG_DONTWAIT)) > 0)
                writeAll(fd, Bytes(rest, rest + n));
            break;
        }
        if (stop && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // Example: with killRzAfter(1000) and reads of 600 bytes, the second read brings toRz to
        // 1200 and is still passed on; the kill comes on the next pass.
        if (killAfter && toRz >= killAfter && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {sv[0], POLLIN, 0}};
        if (::poll(p, 2, 100) < 0 && errno != EINTR)
            break;
        uint8_t buf[4096];
        if (p[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = ::read(sv[0], buf, sizeof buf);
            if (n > 0)
                writeAll(fd, Bytes(buf, buf + n));
        }
        if (p[0].revents & POLLIN) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // After the kill, bytes from the line are read and thrown away.
            if (n > 0 && !killed) {
                writeAll(sv[0], Bytes(buf, buf + n));
                toRz += static_cast<std::size_t>(n);
                lastFromLink = Clock::now();
                nudged = false;
            }
            // End of file on the line ends the relay.
            if (n == 0)
                break;
        }
    }
    ::close(sv[0]);
    // Reaps rz when it was killed or the relay ended before it exited.
    if (!exited)
        ::waitpid(pid, &status, 0);
    // A killed rz fails the transfer whatever its status, as does any nonzero exit.
    bool ok = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;

    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = dir + "/" + name;
            // Files are kept only from a successful transfer; each file is deleted either way,
            // then the directory.
            if (ok) {
                std::string content = slurp(path);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back({name, Bytes(content.begin(), content.end())});
            }
            ::unlink(path.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());

    if (!ok) {
        // The receiver is gone: the sender must not wait for it, and what
        // it still sends is no request (its data may hold a start byte or
        // the "rz" pair).
        writeAll(fd, Abort);
        drainUntilQuiet(fd, stop);
        return;
    }
    // The verdict is read after the pause, so a test may still change it while the sender
    // finishes.
    std::this_thread::sleep_for(std::chrono::milliseconds(VerdictPauseMs));
    int verdict, reboot;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        verdict = m_verdict;
        reboot = m_reboot;
        m_changed.notify_all();
    }
    Bytes payload = tlv(2, be(static_cast<uint32_t>(verdict), 1));
    // A negative reboot value leaves tag 17 out.
    if (reboot >= 0) {
        Bytes r = tlv(17, be(static_cast<uint32_t>(reboot), 1));
        payload.insert(payload.end(), r.begin(), r.end());
    }
    writeAll(fd, frame(payload));
}
