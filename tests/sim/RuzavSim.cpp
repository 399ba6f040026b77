/*
 * Simulates the far end of two UDP protocols, B and N, and a TCP side channel that carries card,
 * SAM-slot, LED and notification messages, for tests to drive and inspect. A UDP thread checks
 * each incoming datagram's framing, records it as a Request and queues replies from per-(letter,
 * code) scripts or built-in defaults. A side thread accepts one TCP connection at a time, splits
 * its length-prefixed messages and answers them, passing card and SAM commands to the placed
 * SimCard and SimSam objects. Every outgoing message, UDP or side, goes through one pending queue
 * ordered by due time, which either thread flushes under m_mutex, so replies can be delayed and
 * interleaved. Recorded state and settings are guarded by m_mutex, and m_changed is signalled on
 * updates so waitFor can poll predicates; start opens the sockets and threads, stop joins the
 * threads and then closes every descriptor.
 */
#include "sim/RuzavSim.h"

#include "sim/SimCardCrypto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

using Bytes = std::vector<uint8_t>;

// FS separates body fields and GS separates sub-fields inside the '9' block; both the parser and
// the builder use them.
constexpr uint8_t FS = 0x1C;
constexpr uint8_t GS = 0x1D;

// Opens an IPv4 socket bound to address:port, where port 0 lets the system pick one, and for TCP
// also listens with a backlog of 4; on failure it closes the descriptor and throws
// std::runtime_error with the errno text.
int bindSocket(int type, const std::string& address, uint16_t port)
{
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // errno is read before close, which could overwrite it.
        std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " + why);
    }
    if (type == SOCK_STREAM && ::listen(fd, 4) != 0) {
        ::close(fd);
        throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
    }
    return fd;
}

// Two uppercase hex digits of the low eight bits, e.g. 0x87 gives "87" and 300 (0x12C) gives "2C";
// used for the T echo and for the header length.
std::string hexByte(int value)
{
    static const char* digits = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

// Value 0..63 of a standard Base64 alphabet character, -1 for anything else, including '=' and the
// URL-safe '-' and '_'.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// RFC 4648 Base64 with padding; false for anything else.
bool fromBase64(const std::string& text, Bytes& out)
{
    // An empty string passes and yields no bytes.
    if (text.size() % 4 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // '=' is accepted only in the last quartet at position 2 or 3, and once seen every
            // following character must be '=' too, so "QQ=A" fails. Example: "QQ==" gives v = 16,
            // 16, 0, 0, n = 0x410000 and, with pad 2, the single byte 0x41.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad)
                return false;
            v[k] = base64Value(c);
            if (v[k] < 0)
                return false;
        }
        uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2)
            out.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1)
            out.push_back(static_cast<uint8_t>(n));
    }
    return true;
}

// Inflates a gzip member; false when it is not one.
bool gunzip(const Bytes& in, std::string& out)
{
    // 18 bytes is the smallest gzip member (10-byte header plus 8-byte trailer), and 1F 8B is the
    // gzip magic.
    if (in.size() < 18 || in[0] != 0x1F || in[1] != 0x8B)
        return false;
    z_stream zs{};
    // windowBits 15 + 16 makes zlib accept only a gzip wrapper and check its trailer.
    if (inflateInit2(&zs, 15 + 16) != Z_OK)
        return false;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    char buffer[4096];
    int rc = Z_OK;
    out.clear();
    // Inflates in 4 KiB pieces while zlib reports progress; Z_BUF_ERROR with no input left means
    // the member is cut short, which ends the loop with a false result. Bytes after the first
    // member's end are not read.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0)
            break;
    }
    inflateEnd(&zs);
    // Only a complete member counts as success; out may still hold partial text on failure.
    return rc == Z_STREAM_END;
}

// The answer to reset as the terminal reports it: without the check byte
// TCK, which follows when an interface byte TDi names a protocol other
// than T=0 (ISO/IEC 7816-3, 8.2).
Bytes terminalAtr(const Bytes& atr)
{
    // With fewer than two bytes there is no format byte T0 to walk.
    if (atr.size() < 2)
        return atr;
    bool tck = false;
    std::size_t i = 1;
    // T0's high nibble says which of TA1..TD1 follow, and its low nibble is the number of
    // historical bytes.
    uint8_t y = atr[1] >> 4;
    std::size_t historical = atr[1] & 0x0F;
    for (;;) {
        // td is the index TDi would have, past whichever of TA, TB and TC are present. When TDi is
        // absent, i becomes the index of the last interface byte.
        std::size_t td = i + ((y & 1) ? 1 : 0) + ((y & 2) ? 1 : 0) + ((y & 4) ? 1 : 0) + 1;
        if (!(y & 8)) {
            i = td - 1;
            break;
        }
        // A TD bit pointing past the end makes the ATR malformed, and it is returned untouched.
        if (td >= atr.size())
            return atr;
        if ((atr[td] & 0x0F) != 0)
            tck = true;
        y = atr[td] >> 4;
        i = td;
    }
    // The last byte is dropped only when exactly one byte follows the historical bytes. Example:
    // 3B 81 80 01, one historical byte, TCK: TD1 = 80 (T=0, TD2 follows) and TD2 = 01 names T=1,
    // so tck is set, i ends at 3 and 6 == 3 + 1 + 1 + 1, giving the first five bytes.
    if (tck && atr.size() == i + 1 + historical + 1)
        return Bytes(atr.begin(), atr.end() - 1);
    return atr;
}

bool isUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool allDigits(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// First field with this id; "" both when it is absent and when it is empty, which hasField tells
// apart.
std::string RuzavSim::Request::field(char id) const
{
    for (const auto& f : fields)
        if (f.id == id)
            return f.value;
    return "";
}

std::string RuzavSim::Request::subField(char id) const
{
    for (const auto& f : subFields)
        if (f.id == id)
            return f.value;
    return "";
}

bool RuzavSim::Request::hasField(char id) const
{
    return std::any_of(fields.begin(), fields.end(), [id](const Field& f) { return f.id == id; });
}

bool RuzavSim::Request::hasSubField(char id) const
{
    return std::any_of(subFields.begin(), subFields.end(), [id](const Field& f) { return f.id == id; });
}

RuzavSim::RuzavSim() : RuzavSim(Options()) {}

RuzavSim::RuzavSim(const Options& options) : m_options(options) {}

RuzavSim::~RuzavSim()
{
    stop();
}

// Monotonic milliseconds, meaningful only as differences and due times.
double RuzavSim::nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Binds the B and N ports, a UDP socket on otherAddress with a system-chosen port for replies that
// must come from another source, and the side-channel listener; a call while already running does
// nothing.
void RuzavSim::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running)
        return;
    try {
        m_bFd = bindSocket(SOCK_DGRAM, m_options.address, m_options.bPort);
        m_nFd = bindSocket(SOCK_DGRAM, m_options.address, m_options.nPort);
        m_otherFd = bindSocket(SOCK_DGRAM, m_options.otherAddress, 0);
        m_listenFd = bindSocket(SOCK_STREAM, m_options.address, m_options.sidePort);
    } catch (...) {
        // A failed bind closes whatever was opened before it, so start can be called again.
        for (int* fd : {&m_bFd, &m_nFd, &m_otherFd, &m_listenFd})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        throw;
    }
    // The wake pipe is nonblocking so udpLoop can drain it with read until it would block.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe2 failed");
    // m_running is set before the threads start, since both leave at once when serviceDue sees it
    // false.
    m_running = true;
    m_udpThread = std::thread([this] { udpLoop(); });
    m_sideThread = std::thread([this] { sideLoop(); });
}

// The order matters: m_running is cleared under the lock, the UDP thread is woken through the
// pipe, the side thread notices within its poll timeout of at most 50 ms, and only after both
// joins are the descriptors closed, so no thread polls a closed or reused one. Queued unsent
// messages are discarded.
void RuzavSim::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running)
            return;
        m_running = false;
    }
    wake();
    m_udpThread.join();
    m_sideThread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int* fd : {&m_bFd, &m_nFd, &m_otherFd, &m_listenFd, &m_sideFd, &m_wake[0], &m_wake[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    m_pending.clear();
}

// The written byte's value is ignored; a full pipe only means a wake is already pending.
void RuzavSim::wake()
{
    if (m_wake[1] >= 0) {
        char c = 1;
        (void)!::write(m_wake[1], &c, 1);
    }
}

void RuzavSim::insertPending(const Pending& pending)
{
    // Called with m_mutex held; equal due times keep their order.
    auto at = std::upper_bound(m_pending.begin(), m_pending.end(), pending.due,
                               [](double d, const Pending& q) { return d < q.due; });
    // m_pending stays sorted by due time, and flushDue relies on that to stop at the first entry
    // that is not yet due.
    m_pending.insert(at, pending);
}

void RuzavSim::flushDue()
{
    // Called with m_mutex held.
    const double now = nowMs();
    // Sends every entry whose due time has passed, in queue order, and stops at the first future
    // one.
    while (!m_pending.empty() && m_pending.front().due <= now) {
        Pending p = m_pending.front();
        m_pending.pop_front();
        // Side messages go out on the current connection and are dropped silently when none is
        // open.
        if (!p.udp) {
            sendSideNow(p.bytes);
            continue;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(p.toPort);
        ::inet_pton(AF_INET, p.toAddress.c_str(), &sa.sin_addr);
        // The sending socket decides the reply's source: the other-address socket, or the socket
        // of the protocol the request arrived on.
        int fd = p.fromOther ? m_otherFd : (p.letter == 'N' ? m_nFd : m_bFd);
        ::sendto(fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
}

// Returns false once stopping; otherwise sends what is due and lowers timeout to reach the next
// due entry. Example: a timeout of 50 with the next entry due in 12.4 ms gives 12 + 1 = 13, and an
// overdue entry clamps it to 0.
bool RuzavSim::serviceDue(int& timeout)
{
    // Called with m_mutex held.
    if (!m_running)
        return false;
    flushDue();
    if (!m_pending.empty())
        timeout = std::max(0, std::min(timeout, static_cast<int>(m_pending.front().due - nowMs()) + 1));
    return true;
}

// Polls both UDP ports and the wake pipe for at most 50 ms per pass, so delayed replies go out
// even without traffic.
void RuzavSim::udpLoop()
{
    for (;;) {
        int timeout = 50;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!serviceDue(timeout))
                return;
        }
        pollfd fds[3] = {{m_bFd, POLLIN, 0}, {m_nFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        int r = ::poll(fds, 3, timeout);
        if (r <= 0)
            continue;
        // Drains the wake pipe so poll does not return at once on the next pass; the wake only
        // served to recompute the timeout.
        if (fds[2].revents) {
            char buf[64];
            while (::read(m_wake[0], buf, sizeof buf) > 0) {
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            // 65536 bytes covers any UDP payload, so a datagram is never truncated.
            Bytes buf(65536);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                continue;
            buf.resize(static_cast<std::size_t>(n));
            char address[INET_ADDRSTRLEN] = {0};
            ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
            std::lock_guard<std::mutex> lock(m_mutex);
            // The letter comes from the receiving socket, index 0 for the B port and 1 for the N
            // port, so onDatagram can reject a letter sent to the other protocol's port.
            onDatagram(fds[i].fd, i == 0 ? 'B' : 'N', buf, address);
            m_changed.notify_all();
        }
    }
}

// Called with m_mutex held. A datagram failing any check is recorded only in m_headerErrors,
// prefixed with the port letter, and gets no reply.
void RuzavSim::onDatagram(int fd, char portLetter, const Bytes& bytes, const std::string& from)
{
    (void)fd;
    auto error = [&](const std::string& what) {
        m_headerErrors.push_back(std::string(1, portLetter) + ": " + what);
    };
    // 38 bytes is STX, the 36-character header and ETX around an empty body.
    if (bytes.size() < 38)
        return error("datagram of " + std::to_string(bytes.size()) + " bytes");
    if (bytes.front() != 0x02)
        return error("no STX");
    if (bytes.back() != 0x03)
        return error("no ETX");
    // Header layout by offset: letter 0, type 1, version 2-3, terminal id 4-11 (blank or the
    // configured id), stamp 12-23, reserved 24-27, body length 28-31 in uppercase hex, trailer
    // 32-35.
    std::string header(bytes.begin() + 1, bytes.begin() + 37);
    Request r;
    r.raw = bytes;
    r.from = from;
    r.letter = header[0];
    if (r.letter != 'B' && r.letter != 'N')
        return error("letter " + header.substr(0, 1));
    if (r.letter != portLetter)
        return error("letter " + header.substr(0, 1) + " on the other protocol's port");
    if (!std::isdigit(static_cast<unsigned char>(header[1])))
        return error("type " + header.substr(1, 1));
    r.type = header[1] - '0';
    if (header.substr(2, 2) != "01")
        return error("version " + header.substr(2, 2));
    r.terminalId = header.substr(4, 8);
    if (r.terminalId != std::string(8, ' ') && r.terminalId != m_options.terminalId)
        return error("terminal id '" + r.terminalId + "'");
    r.stamp = header.substr(12, 12);
    if (!allDigits(r.stamp))
        return error("time " + r.stamp);
    if (header.substr(24, 4) != "0000")
        return error("reserved " + header.substr(24, 4));
    std::string length = header.substr(28, 4);
    // Checking for uppercase hex first keeps std::stoul from throwing and rejects lowercase
    // digits.
    if (!std::all_of(length.begin(), length.end(), isUpperHex))
        return error("length " + length);
    const std::size_t bodyLength = bytes.size() - 38;
    if (std::stoul(length, nullptr, 16) != bodyLength)
        return error("length " + length + " for a body of " + std::to_string(bodyLength));
    if (header.substr(32, 4) != "A5A5")
        return error("trailer " + header.substr(32, 4));

    // Body: fields, then an optional sub-field block.
    Bytes body(bytes.begin() + 37, bytes.end() - 1);
    // Each field is FS, a one-character id and a value up to the next FS. A '9' field opens the
    // sub-field block of GS, id and value entries, which must end the body: an FS after it is
    // reported as a sub-field error. Example: FS T 8 7 FS 9 GS F ... yields field T = "87" and
    // sub-field F.
    std::size_t p = 0;
    while (p < body.size()) {
        if (body[p] != FS || p + 1 >= body.size())
            return error("body at byte " + std::to_string(p));
        char id = static_cast<char>(body[p + 1]);
        std::size_t q = p + 2;
        if (id == '9') {
            while (q < body.size()) {
                if (body[q] != GS || q + 1 >= body.size())
                    return error("sub-field at byte " + std::to_string(q));
                char sid = static_cast<char>(body[q + 1]);
                std::size_t e = q + 2;
                while (e < body.size() && body[e] != GS && body[e] != FS)
                    ++e;
                r.subFields.push_back({sid, std::string(body.begin() + static_cast<long>(q + 2),
                                                        body.begin() + static_cast<long>(e))});
                q = e;
            }
            p = q;
            break;
        }
        while (q < body.size() && body[q] != FS)
            ++q;
        r.fields.push_back({id, std::string(body.begin() + static_cast<long>(p + 2), body.begin() + static_cast<long>(q))});
        p = q;
    }
    // The command code comes only from a T field of exactly two uppercase hex digits; otherwise
    // the request keeps its default code.
    std::string t = r.field('T');
    if (t.size() == 2 && isUpperHex(t[0]) && isUpperHex(t[1]))
        r.code = std::stoi(t, nullptr, 16);
    // A closing message is counted even when it carries extra content, but it is not stored among
    // the requests and no script, default or notification applies to it.
    if (r.letter == 'N' && r.code == 0x90 && r.type == 0) {
        // The closing message of a download gets no answer.
        if (r.fields.size() != 1 || !r.subFields.empty())
            error("closing message with more than 'T'");
        ++m_closing;
        return;
    }
    m_requests.push_back(r);
    // Each matching request releases one queued side notification, due now, so it goes out
    // together with the replies below.
    auto tied = m_notifyOn.find(std::make_pair(r.letter, r.code));
    if (tied != m_notifyOn.end() && !tied->second.empty()) {
        queueSide(tied->second.front(), nowMs());
        tied->second.pop_front();
    }

    // Trip data must be Base64 of a gzip member; a failure is logged, but the request is still
    // answered.
    if (r.code == 0x87 && r.hasSubField('F')) {
        Bytes packed;
        std::string trip;
        if (fromBase64(r.subField('F'), packed) && gunzip(packed, trip))
            m_tripData.push_back(trip);
        else
            error("trip data that is not Base64 of gzip");
    }
    // Silent mode still records the request and its side effects but answers nothing.
    if (m_silent)
        return;

    // A scripted series for the (letter, code) pair is used once; when none is left the defaults
    // apply.
    std::vector<Reply> series;
    auto key = std::make_pair(r.letter, r.code);
    auto scripted = m_scripts.find(key);
    if (scripted != m_scripts.end() && !scripted->second.empty()) {
        series = scripted->second.front();
        scripted->second.pop_front();
    } else {
        series = defaultReplies(r);
    }
    double due = nowMs();
    // Delays accumulate along the series, and silent replies still add theirs. Example: delays
    // 100, 0 (silent) and 50 give due times now+100 and now+150 for the two replies that are sent.
    for (const Reply& reply : series) {
        due += reply.delayMs;
        if (reply.silent)
            continue;
        Pending pending;
        pending.due = due;
        pending.bytes = buildDatagram(&r, r.letter, reply);
        pending.toAddress = from;
        // Replies go to the sender's address but to the configured port of the request's protocol,
        // not to the datagram's source port.
        pending.toPort = r.letter == 'N' ? m_options.nPort : m_options.bPort;
        pending.fromOther = reply.fromOtherAddress;
        pending.letter = r.letter;
        insertPending(pending);
    }
    // Replies with no delay leave at once; later ones wait for a loop's serviceDue.
    flushDue();
}

// A series set with setDefault wins; otherwise N codes are offset by 0x100 so one code can differ
// per protocol, e.g. N 0x80 is case 0x180 while B 0x80 is case 0x80. Codes not listed get R "E01".
std::vector<RuzavSim::Reply> RuzavSim::defaultReplies(const Request& r)
{
    auto found = m_defaults.find(std::make_pair(r.letter, r.code));
    if (found != m_defaults.end())
        return found->second;
    auto reply = [](std::vector<Field> fields, std::vector<Field> subFields = {}, int type = 1) {
        Reply re;
        re.type = type;
        re.fields = std::move(fields);
        re.subFields = std::move(subFields);
        return std::vector<Reply>{re};
    };
    switch (r.letter == 'N' ? 0x100 | r.code : r.code) {
    case 0x80:
        return reply({{'R', "000"}, {'g', m_appVersion}});
    case 0x180:
        return reply({{'R', "000"}, {'g', m_maintenanceVersion}});
    case 0x191:
        return reply({{'R', "000"}});
    case 0x45:
        return reply({{'R', "000"}});
    // 0x85 turns tap mode on and 0x86 turns it off; each answers "022" when the mode was already
    // in the requested state. A default set for these codes skips the change.
    case 0x85: {
        bool was = m_tapMode;
        m_tapMode = true;
        return reply({{'R', was ? "022" : "000"}});
    }
    case 0x86: {
        bool was = m_tapMode;
        m_tapMode = false;
        return reply({{'R', was ? "000" : "022"}});
    }
    case 0x95:
        return reply({{'R', "030"}});
    case 0x87:
        return reply({{'1', m_bankToken}, {'J', m_bankBrand}, {'P', m_bankPan}, {'R', "000"}}, {{'u', m_bankUid}});
    case 0x88:
        return reply({{'1', m_bankToken}, {'E', m_bankExpiry}, {'P', m_bankPan}, {'R', "000"}});
    // Two replies with no delay: a type 0 progress reply with R "099", then the final type 1 reply
    // with R "000".
    case 0x190: {
        std::vector<Reply> series = reply({{'R', "099"}, {'g', "Downloading parameters"}}, {}, 0);
        series.push_back(reply({{'R', "000"}})[0]);
        return series;
    }
    default:
        return reply({{'R', "E01"}});
    }
}

// Builds STX, the 36-character header, the body and ETX. raw replaces the whole datagram and
// rawBody only the body, so tests can send malformed frames.
Bytes RuzavSim::buildDatagram(const Request* request, char letter, const Reply& reply) const
{
    if (reply.rawGiven)
        return reply.raw;
    Bytes body;
    if (reply.rawBodyGiven) {
        body = reply.rawBody;
    } else {
        // The request's code is echoed as a leading T field unless the reply brings its own T,
        // sets noCommandEcho, answers no request, or the code is negative.
        bool hasT = std::any_of(reply.fields.begin(), reply.fields.end(), [](const Field& f) { return f.id == 'T'; });
        if (!hasT && !reply.noCommandEcho && request && request->code >= 0) {
            std::string t = hexByte(request->code);
            body.push_back(FS);
            body.push_back('T');
            body.insert(body.end(), t.begin(), t.end());
        }
        for (const Field& f : reply.fields) {
            body.push_back(FS);
            body.push_back(static_cast<uint8_t>(f.id));
            body.insert(body.end(), f.value.begin(), f.value.end());
        }
        if (!reply.subFields.empty()) {
            body.push_back(FS);
            body.push_back('9');
            for (const Field& f : reply.subFields) {
                body.push_back(GS);
                body.push_back(static_cast<uint8_t>(f.id));
                body.insert(body.end(), f.value.begin(), f.value.end());
            }
        }
    }
    std::string header;
    // A reply letter overrides the request's protocol letter, so a test can answer with the wrong
    // letter.
    header += reply.letter ? reply.letter : letter;
    header += static_cast<char>('0' + reply.type);
    header += "01";
    std::string id = reply.terminalId.empty() ? m_options.terminalId : reply.terminalId;
    // resize both pads the id with spaces and cuts it to 8 characters.
    id.resize(8, ' ');
    header += id;
    // An answer repeats the request's stamp; an unsolicited datagram carries a fixed one.
    header += request ? request->stamp : std::string("261213080000");
    header += "0000";
    // Body length as four hex digits, e.g. a 7-byte body gives "0007".
    header += hexByte(static_cast<int>(body.size() >> 8)) + hexByte(static_cast<int>(body.size() & 0xFF));
    header += "A5A5";
    Bytes datagram{0x02};
    datagram.insert(datagram.end(), header.begin(), header.end());
    datagram.insert(datagram.end(), body.begin(), body.end());
    datagram.push_back(0x03);
    return datagram;
}

// Sends an unsolicited datagram to the last requester's address, or to loopback before any
// request, on the protocol's configured port; wake lets the UDP thread shorten its poll for a
// delayed one.
void RuzavSim::sendDatagram(char letter, const Reply& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Pending p;
    p.due = nowMs() + reply.delayMs;
    p.bytes = buildDatagram(nullptr, letter, reply);
    p.toAddress = m_requests.empty() ? "127.0.0.1" : m_requests.back().from;
    p.toPort = letter == 'N' ? m_options.nPort : m_options.bPort;
    p.fromOther = reply.fromOtherAddress;
    p.letter = letter;
    insertPending(p);
    flushDue();
    wake();
}

// Each call queues one series for one future request with that letter and code, while setDefault
// replaces a lasting answer.
void RuzavSim::script(char letter, int code, std::vector<Reply> series)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[std::make_pair(letter, code)].push_back(std::move(series));
}

void RuzavSim::setDefault(char letter, int code, std::vector<Reply> series)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaults[std::make_pair(letter, code)] = std::move(series);
}

void RuzavSim::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

std::vector<RuzavSim::Request> RuzavSim::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<RuzavSim::Request> RuzavSim::requests(char letter, int code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Request> out;
    for (const auto& r : m_requests)
        if (r.letter == letter && r.code == code)
            out.push_back(r);
    return out;
}

std::vector<std::string> RuzavSim::headerErrors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_headerErrors;
}

std::vector<std::string> RuzavSim::tripData() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tripData;
}

int RuzavSim::closingMessages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closing;
}

bool RuzavSim::tapMode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tapMode;
}

void RuzavSim::setAppVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_appVersion = version;
}

void RuzavSim::setMaintenanceVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maintenanceVersion = version;
}

void RuzavSim::setBankCard(const std::string& uid, const std::string& token, const std::string& brand,
                           const std::string& maskedPan, const std::string& expiry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bankUid = uid;
    m_bankToken = token;
    m_bankBrand = brand;
    m_bankPan = maskedPan;
    m_bankExpiry = expiry;
}

// ---- side channel ---------------------------------------------------------

void RuzavSim::sideLoop()
{
    // Takes the descriptors under the lock, then polls without it; having no wake pipe, this
    // thread sees stop within its timeout.
    for (;;) {
        int timeout = 50;
        int listenFd;
        int sideFd;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!serviceDue(timeout))
                return;
            listenFd = m_listenFd;
            sideFd = m_sideFd;
        }
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {sideFd, POLLIN, 0}};
        int r = ::poll(fds, sideFd >= 0 ? 2 : 1, timeout);
        if (r <= 0)
            continue;
        // A new connection replaces the current one, whose unread bytes are discarded, and the
        // loop starts over before reading from it.
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_sideFd >= 0)
                    ::close(m_sideFd);
                m_sideFd = fd;
                m_sideBuffer.clear();
                ++m_sideConnections;
                m_changed.notify_all();
            }
            continue;
        }
        if (sideFd >= 0 && fds[1].revents) {
            uint8_t buf[4096];
            ssize_t n = ::recv(sideFd, buf, sizeof buf, 0);
            std::lock_guard<std::mutex> lock(m_mutex);
            // The connection may have been replaced while recv ran unlocked; its bytes are then
            // dropped.
            if (m_sideFd != sideFd)
                continue;
            if (n <= 0) {
                ::close(m_sideFd);
                m_sideFd = -1;
                m_changed.notify_all();
                continue;
            }
            m_sideBuffer.insert(m_sideBuffer.end(), buf, buf + n);
            // A frame is a two-byte big-endian length followed by that many bytes. Example: 00 03
            // 41 AA BB is a 3-byte message with code 0x41. A partial frame waits in m_sideBuffer
            // for more bytes, and zero-length frames are consumed without an answer.
            while (m_sideBuffer.size() >= 2) {
                std::size_t length = m_sideBuffer[0] * 256u + m_sideBuffer[1];
                if (m_sideBuffer.size() < length + 2)
                    break;
                Bytes message(m_sideBuffer.begin() + 2, m_sideBuffer.begin() + 2 + static_cast<long>(length));
                m_sideBuffer.erase(m_sideBuffer.begin(), m_sideBuffer.begin() + 2 + static_cast<long>(length));
                if (!message.empty())
                    onSideMessage(message);
            }
            m_changed.notify_all();
        }
    }
}

// Writes all bytes, retrying partial sends; MSG_NOSIGNAL turns a closed peer into an error instead
// of SIGPIPE. False means no connection or a failed send, possibly after some bytes went out.
bool RuzavSim::sendSideNow(const Bytes& bytes)
{
    // Called with m_mutex held.
    if (m_sideFd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(m_sideFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Called with m_mutex held. Unless raw, prefixes the two-byte length, e.g. a 5-byte message
// becomes 00 05 and then the message.
void RuzavSim::queueSide(const Bytes& message, double due, bool raw)
{
    Pending p;
    p.udp = false;
    p.due = due;
    if (raw) {
        p.bytes = message;
    } else {
        p.bytes = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size() & 0xFF)};
        p.bytes.insert(p.bytes.end(), message.begin(), message.end());
    }
    insertPending(p);
}

// Called with m_mutex held, from the side loop, with a non-empty message: byte 0 is the code and
// the rest is its data.
void RuzavSim::onSideMessage(const Bytes& message)
{
    SideRequest request;
    request.code = message[0];
    request.data.assign(message.begin() + 1, message.end());
    m_sideRequests.push_back(request);

    double due = nowMs();
    auto scripted = m_sideScripts.find(request.code);
    if (scripted != m_sideScripts.end() && !scripted->second.empty()) {
        std::vector<SideReply> series = scripted->second.front();
        scripted->second.pop_front();
        // Within one scripted reply, the before messages, the answer and the after messages share
        // one due time, and insertPending keeps that order. defaultAnswer runs the built-in
        // handler with its side effects, such as powering a SAM on.
        for (const SideReply& reply : series) {
            due += reply.delayMs;
            for (const Bytes& b : reply.before)
                queueSide(b, due);
            if (reply.rawGiven) {
                queueSide(reply.raw, due, true);
            } else if (!reply.silent) {
                Bytes answer;
                if (reply.defaultAnswer) {
                    answer = defaultSideAnswer(request.code, request.data);
                } else {
                    answer = {static_cast<uint8_t>(request.code | 0x80), static_cast<uint8_t>(reply.status)};
                    answer.insert(answer.end(), reply.data.begin(), reply.data.end());
                }
                queueSide(answer, due);
            }
            for (const Bytes& b : reply.after)
                queueSide(b, due);
        }
    } else {
        queueSide(defaultSideAnswer(request.code, request.data), due);
    }
    flushDue();
}

// Each answer is the code with bit 7 set, a status byte and a payload; unknown codes get status 0
// and nothing else.
Bytes RuzavSim::defaultSideAnswer(uint8_t code, const Bytes& data)
{
    const uint8_t answerCode = static_cast<uint8_t>(code | 0x80);
    auto answer = [&](uint8_t status, const Bytes& payload = {}) {
        Bytes a{answerCode, status};
        a.insert(a.end(), payload.begin(), payload.end());
        return a;
    };
    switch (code) {
    case 0x00:
        return answer(0, data);
    case 0x0C:
        if (!data.empty())
            m_leds = data[0];
        return answer(0);
    // Example: 01 02 03 04 01 02 AA BB 01 01 CC walks entries at offsets 4 and 8 and ends at 11 ==
    // size, so count is 2 and the answer holds 2 + m_aidExtra bytes of m_aidResult. Any leftover
    // byte yields status 1.
    case 0x31: {
        // 01 02 03 04, then 01, length, identifier per entry.
        int count = 0;
        std::size_t p = 4;
        if (data.size() < 4 || !std::equal(data.begin(), data.begin() + 4, Bytes{1, 2, 3, 4}.begin()))
            return answer(0x01);
        while (p + 2 <= data.size() && data[p] == 0x01) {
            p += 2 + data[p + 1];
            ++count;
        }
        if (p != data.size())
            return answer(0x01);
        Bytes results(static_cast<std::size_t>(count + m_aidExtra), static_cast<uint8_t>(m_aidResult));
        return answer(0, results);
    }
    case 0x41:
        return cardApdu(data);
    case 0x4F:
        return cardFrame(data);
    case 0x60: {
        // Slots are numbered 1 to 4 in side messages and 0 to 3 in m_sams.
        int slot = data.size() == 1 ? data[0] - 1 : -1;
        if (slot < 0 || slot > 3 || !m_sams[slot])
            return answer(0x01);
        m_sams[slot]->powerOn();
        return answer(0, terminalAtr(m_sams[slot]->atr()));
    }
    case 0x61: {
        int slot = data.size() == 1 ? data[0] - 1 : -1;
        // Power off answers status 0 even for an empty or invalid slot.
        if (slot >= 0 && slot <= 3 && m_sams[slot])
            m_sams[slot]->powerOff();
        return answer(0);
    }
    case 0x62:
        return samApdu(data);
    case 0x63:
        // Accepts only a slot byte from 1 to 4 followed by exactly these seven bytes; nothing is
        // stored, and the slot need not hold a SAM.
        if (data.size() != 8 || data[0] < 1 || data[0] > 4 ||
            !std::equal(data.begin() + 1, data.end(), Bytes{1, 1, 1, 0x1A, 2, 1, 0x96}.begin()))
            return answer(0x01);
        return answer(0);
    default:
        return answer(0);
    }
}

// Bad framing answers C1 01, and a missing card or an empty or failed card answer gives C1 02.
// With data, Lc must be non-zero and match the length: 90 BD 00 00 03 a b c 00 has size 9 == 6 + 3
// and gives the native command BD a b c.
Bytes RuzavSim::cardApdu(const Bytes& apdu)
{
    // 90 code 00 00 [Lc data] 00
    bool ok = apdu.size() >= 5 && apdu[0] == 0x90 && apdu[2] == 0 && apdu[3] == 0 && apdu.back() == 0;
    if (ok && apdu.size() > 5)
        ok = apdu.size() == 6u + apdu[4] && apdu[4] > 0;
    if (!ok)
        return {0xC1, 0x01};
    if (!m_card)
        return {0xC1, 0x02};
    Bytes native{apdu[1]};
    if (apdu.size() > 5)
        native.insert(native.end(), apdu.begin() + 5, apdu.end() - 1);
    // The terminal writes a whole record (0x8B) as a chained write record.
    if (native[0] == 0x8B)
        native[0] = 0x3B;
    Bytes answer;
    std::size_t at = 0;
    bool first = true;
    // Sends the native command in frames of at most 60 bytes: the first 60, then AF plus up to 59
    // each time. Example: 100 bytes go as 60, then AF and the last 40. A card answer other than AF
    // while data remains stops the sending early.
    while (at < native.size()) {
        Bytes part;
        if (first) {
            std::size_t n = std::min<std::size_t>(native.size(), 60);
            part.assign(native.begin(), native.begin() + static_cast<long>(n));
            at = n;
        } else {
            std::size_t n = std::min<std::size_t>(native.size() - at, 59);
            part.push_back(0xAF);
            part.insert(part.end(), native.begin() + static_cast<long>(at), native.begin() + static_cast<long>(at + n));
            at += n;
        }
        first = false;
        if (!m_card->transceive4(part, answer) || answer.empty())
            return {0xC1, 0x02};
        if (at < native.size() && answer[0] != 0xAF)
            break;
    }
    // The reply is C1 00, the last answer's bytes after its status byte, then 91 and that status
    // byte.
    Bytes reply{0xC1, 0x00};
    reply.insert(reply.end(), answer.begin() + 1, answer.end());
    reply.push_back(0x91);
    reply.push_back(answer[0]);
    return reply;
}

Bytes RuzavSim::cardFrame(const Bytes& data)
{
    // card time-out (2), parameter, bit count (2), frame without CRC
    if (data.size() < 6)
        return {0xCF, 0x01};
    // frame is non-empty because data holds at least six bytes.
    Bytes frame(data.begin() + 5, data.end());
    std::size_t bits = data[3] * 256u + data[4];
    uint8_t parameter = frame[0] == 0xA2 ? 5 : 7;
    // The parameter byte must be 5 for a frame starting with A2 and 7 otherwise, and the bit count
    // must cover exactly the frame's bytes, e.g. a 4-byte frame needs 00 20 (32 bits).
    if (bits != frame.size() * 8 || data[2] != parameter)
        return {0xCF, 0x01};
    if (!m_card)
        return {0xCF, 0x02};
    Bytes answer;
    // The CRC_A is added here before the card sees the frame; it is checked and removed from
    // answers longer than one byte, and a bad one answers CF 03.
    if (!m_card->transceive3(SimCardCrypto::withCrcA(frame), answer) || answer.empty())
        return {0xCF, 0x02};
    Bytes reply{0xCF, 0x00, 0x00, 0x00};
    if (answer.size() == 1) {
        reply.push_back(answer[0]); // a 4-bit ACK or NAK
        return reply;
    }
    if (!SimCardCrypto::crcAOk(answer))
        return {0xCF, 0x03};
    reply.insert(reply.end(), answer.begin(), answer.end() - 2);
    return reply;
}

// Data is a slot byte from 1 to 4, then a short APDU: four bytes are a header only, five a header
// and Le, and more an Lc with exactly that many data bytes and an optional Le. Example: 01 80 60
// 00 00 00 goes to slot index 0 with Le 0.
Bytes RuzavSim::samApdu(const Bytes& data)
{
    if (data.size() < 5)
        return {0xE2, 0x01};
    int slot = data[0] - 1;
    if (slot < 0 || slot > 3 || !m_sams[slot])
        return {0xE2, 0x01};
    Bytes apdu(data.begin() + 1, data.end());
    NFC::Driver::APDUHeader header;
    header.cla = apdu[0];
    header.ins = apdu[1];
    header.p1 = apdu[2];
    header.p2 = apdu[3];
    Bytes body;
    if (apdu.size() == 5) {
        header.hasLe = true;
        header.le = apdu[4];
    } else if (apdu.size() > 5) {
        std::size_t lc = apdu[4];
        if (apdu.size() != 5 + lc && apdu.size() != 6 + lc)
            return {0xE2, 0x01};
        header.lc = static_cast<uint16_t>(lc);
        body.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<long>(lc));
        if (apdu.size() == 6 + lc) {
            header.hasLe = true;
            header.le = apdu.back();
        }
    }
    Bytes response;
    int sw = 0;
    // A mute SAM answers E2 02; otherwise the reply is E2 00, the response and the two status word
    // bytes.
    if (!m_sams[slot]->apdu(header, body, response, sw))
        return {0xE2, 0x02};
    Bytes reply{0xE2, 0x00};
    reply.insert(reply.end(), response.begin(), response.end());
    reply.push_back(static_cast<uint8_t>(sw >> 8));
    reply.push_back(static_cast<uint8_t>(sw & 0xFF));
    return reply;
}

void RuzavSim::scriptSide(uint8_t code, std::vector<SideReply> series)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sideScripts[code].push_back(std::move(series));
}

// Sends a framed message at once, ahead of any queued delayed messages; false when no side
// connection is open.
bool RuzavSim::notify(const Bytes& message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Bytes frame{static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size() & 0xFF)};
    frame.insert(frame.end(), message.begin(), message.end());
    return sendSideNow(frame);
}

// The bytes go out exactly as given, without a length prefix, for framing tests.
bool RuzavSim::writeRaw(const Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return sendSideNow(bytes);
}

std::vector<RuzavSim::SideRequest> RuzavSim::sideRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sideRequests;
}

std::vector<RuzavSim::SideRequest> RuzavSim::sideRequests(uint8_t code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SideRequest> out;
    for (const auto& r : m_sideRequests)
        if (r.code == code)
            out.push_back(r);
    return out;
}

bool RuzavSim::sideConnected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sideFd >= 0;
}

int RuzavSim::sideConnections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sideConnections;
}

void RuzavSim::setAidResult(int result, int extraBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_aidResult = result;
    m_aidExtra = extraBytes;
}

uint8_t RuzavSim::leds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leds;
}

// card() takes and releases the lock and notify takes it again, so the record is built unlocked.
// It carries the UID, ATQA and ATS with their lengths, then bytes chosen by tag type.
bool RuzavSim::tapCard()
{
    std::shared_ptr<SimCard> card = this->card();
    if (!card)
        return false;
    Bytes uid = card->uid();
    Bytes ats = card->ats();
    Bytes record{0x38, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(uid.size())};
    record.insert(record.end(), uid.begin(), uid.end());
    record.push_back(0x02); // ATQA, not read by the driver
    record.push_back(static_cast<uint8_t>(card->atqa() >> 8));
    record.push_back(static_cast<uint8_t>(card->atqa() & 0xFF));
    record.push_back(static_cast<uint8_t>(ats.size()));
    record.insert(record.end(), ats.begin(), ats.end());
    switch (card->tagType()) {
    case NFC::Tag::MifareDESFire:
        record.insert(record.end(), {0x01, 0x01});
        break;
    case NFC::Tag::MifareUltralight:
        record.insert(record.end(), {0x01, 0x40});
        break;
    case NFC::Tag::ISO14443B:
        record.insert(record.end(), {0x02, 0x01, 0x0B});
        break;
    default:
        record.push_back(static_cast<uint8_t>(card->tagType()));
        break;
    }
    return notify(record);
}

// An empty token is taken from the configured hex token two digits at a time, so "A1B2C" gives A1
// B2. Two notifications follow, the second only if the first was sent.
bool RuzavSim::tapBank(uint16_t status, const Bytes& token)
{
    Bytes t = token;
    if (t.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::size_t i = 0; i + 1 < m_bankToken.size(); i += 2)
            t.push_back(static_cast<uint8_t>(std::stoul(m_bankToken.substr(i, 2), nullptr, 16)));
    }
    Bytes result{0x53, 0x00, static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status & 0xFF),
                 static_cast<uint8_t>(t.size())};
    result.insert(result.end(), t.begin(), t.end());
    return notify({0x50}) && notify(result);
}

bool RuzavSim::displayState(uint8_t state)
{
    return notify({0x03, state});
}

// The new card is activated under the lock as soon as it is placed; removeCard powers the current
// one off before dropping it.
void RuzavSim::putCard(std::shared_ptr<SimCard> card)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_card = std::move(card);
    if (m_card)
        m_card->activate();
}

void RuzavSim::removeCard()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_card)
        m_card->powerOff();
    m_card.reset();
}

std::shared_ptr<SimCard> RuzavSim::card() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_card;
}

// Slots here run from 0 to 3, while side messages number them 1 to 4; out-of-range slots are
// ignored.
void RuzavSim::putSam(int slot, std::shared_ptr<SimSam> sam)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (slot >= 0 && slot < 4)
        m_sams[slot] = std::move(sam);
}

void RuzavSim::removeSam(int slot)
{
    putSam(slot, nullptr);
}

// pred runs without the lock because it may call the locking accessors, and the wait is cut into
// 20 ms slices so changes that do not signal m_changed are still seen. At the deadline pred
// decides once more.
bool RuzavSim::waitFor(const std::function<bool()>& pred, int timeoutMs) const
{
    // pred may call the accessors above, which lock: poll without holding it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return pred();
        }
    }
    return true;
}

// Scripts, defaults, queued sends, notifyOn messages and the connection count are kept.
void RuzavSim::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    m_headerErrors.clear();
    m_tripData.clear();
    m_sideRequests.clear();
    m_closing = 0;
}

// Each matching request sends one queued message on the side channel, in the order they were
// queued.
void RuzavSim::notifyOn(char letter, int code, std::vector<uint8_t> message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notifyOn[std::make_pair(letter, code)].push_back(std::move(message));
}
