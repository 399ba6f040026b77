// Arbitrary replies of an Elatec TWN4 module to the driver, in each of the
// module's four framings (binary and ASCII, each with and without CRC). A
// responder on the master side of a pseudo-terminal reads every command the
// driver sends and answers it at once with a reply built from the fuzz
// input: result byte and data, a good or broken CRC, and in ASCII either
// hex digits or arbitrary characters. Replies are always whole frames, so no
// exchange waits for the driver's read time-out.
//
// One driver per framing is opened on its line when the fuzzer starts (the
// mode detection waits for unanswered probes, too slow for every input) and
// is reused; a fresh driver opened on the binary line, with fuzz replies to
// the module's identity, is one of the operations. Every input starts on
// lines with nothing left unread.
//
// Layout (FuzzedDataProvider): the first byte picks the framing; operation
// numbers and their parameters come off the end of the input, reply bytes
// off the front.
#include "drivers/ElatecTWN/Driver.h"
#include "drivers/ElatecTWN/PRS.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t MaxReplyData = 300;
constexpr size_t MaxCommand = 1024;
constexpr int MaxOperations = 16;

// The reply source shared by the fuzz thread and the responders: a
// responder takes bytes only while the driver waits for its reply.
class Replies
{
public:
    void set(FuzzedDataProvider* in)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_in = in;
        ++m_generation;
    }

    // Every input starts on clean lines: what an earlier one left unread
    // (the ASCII mode probes on a binary line, say) is dropped.
    unsigned generation()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_generation;
    }

    // Commands with this code get a healthy module's reply (-1: none do).
    void setHealthy(int code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_healthy = code;
    }

    // Result byte and data for a command; a healthy module's answers while
    // no fuzz input is set (opening the drivers).
    Bytes reply(uint16_t code, bool& goodCrc, bool& garbled)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        goodCrc = true;
        garbled = false;
        if (!m_in || code == m_healthy)
            return healthy(code);
        if (m_in->ConsumeBool())
            return healthy(code);
        goodCrc = !m_in->ConsumeBool();
        garbled = m_in->ConsumeBool();
        Bytes r = {m_in->ConsumeIntegral<uint8_t>()};
        Bytes data = m_in->ConsumeBytes<uint8_t>(m_in->ConsumeIntegralInRange<size_t>(0, MaxReplyData));
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }

    // Bytes for a garbled ASCII line.
    std::string text(size_t max)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_in ? m_in->ConsumeRandomLengthString(max) : std::string();
    }

    // Values for the fuzz thread's operations.
    template <typename F>
    auto take(F f)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(*m_in);
    }

private:
    static Bytes healthy(uint16_t code)
    {
        switch (code) {
        case 0x0004: { // version text after one byte
            const std::string text = "TWN4/B1.64/NCF4.06/PRS1.04";
            Bytes r = {0x00, 0x1A};
            r.insert(r.end(), text.begin(), text.end());
            return r;
        }
        case 0x0005:
            return {0x00, 0x00};
        case 0x0008:
            return {0x00, 0x54, 0x57, 0x4E, 0x34, 0x00, 0x11, 0x22, 0x33};
        default:
            return {0x00, 0x01};
        }
    }

    std::mutex m_mutex;
    FuzzedDataProvider* m_in = nullptr;
    unsigned m_generation = 0;
    int m_healthy = -1;
};

Replies& replies()
{
    static Replies r;
    return r;
}

// The module's side of one pseudo-terminal in one framing.
class Responder
{
public:
    explicit Responder(PRS::Mode mode) : m_mode(mode)
    {
        char name[256];
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            std::abort();
        m_path = name;
        termios tio{};
        ::tcgetattr(m_slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slave, TCSANOW, &tio);
        m_thread = std::thread([this] { run(); });
    }

    ~Responder()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_master);
        ::close(m_slave);
    }

    const std::string& path() const { return m_path; }

private:
    bool binary() const { return m_mode == PRS::Binary || m_mode == PRS::BinaryCrc; }
    bool crc() const { return m_mode == PRS::BinaryCrc || m_mode == PRS::AsciiCrc; }

    void run()
    {
        Bytes input;
        unsigned generation = replies().generation();
        while (!m_stop) {
            pollfd pfd{m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            uint8_t buf[512];
            ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                continue;
            // Bytes of a new input: whatever an earlier one left is dropped.
            if (replies().generation() != generation) {
                generation = replies().generation();
                input.clear();
            }
            input.insert(input.end(), buf, buf + n);
            Bytes frame;
            while (takeFrame(input, frame))
                answer(frame);
        }
    }

    // One command frame off the front of the input, without framing.
    bool takeFrame(Bytes& input, Bytes& frame)
    {
        if (binary()) {
            if (input.size() < 2)
                return false;
            const size_t length = static_cast<size_t>(input[0] | input[1] << 8);
            // No command of the driver comes near this: not a binary frame
            // (an ASCII probe), dropped as the module drops it.
            if (length > MaxCommand) {
                input.clear();
                return false;
            }
            if (input.size() < 2 + length)
                return false;
            frame.assign(input.begin() + 2, input.begin() + 2 + static_cast<long>(length));
            input.erase(input.begin(), input.begin() + 2 + static_cast<long>(length));
            return true;
        }
        for (size_t i = 0; i < input.size(); ++i) {
            if (input[i] != '\r')
                continue;
            const std::string text(input.begin(), input.begin() + static_cast<long>(i));
            input.erase(input.begin(), input.begin() + static_cast<long>(i) + 1);
            try {
                frame = String::fromHex(text);
            } catch (const std::exception&) {
                frame.clear();
            }
            return true;
        }
        return false;
    }

    void answer(const Bytes& frame)
    {
        const uint16_t code = frame.size() >= 2 ? static_cast<uint16_t>(frame[0] << 8 | frame[1]) : 0xFFFF;
        bool goodCrc = true, garbled = false;
        Bytes reply = replies().reply(code, goodCrc, garbled);
        if (crc()) {
            uint16_t value = PRS::CRC(reply);
            if (!goodCrc)
                value = static_cast<uint16_t>(~value);
            reply.push_back(static_cast<uint8_t>(value & 0xFF));
            reply.push_back(static_cast<uint8_t>(value >> 8));
        }
        std::string wire;
        if (binary()) {
            wire.push_back(static_cast<char>(reply.size() & 0xFF));
            wire.push_back(static_cast<char>(reply.size() >> 8 & 0xFF));
            wire.append(reply.begin(), reply.end());
        } else {
            std::string line = garbled ? replies().text(2 * MaxReplyData) : String::toHex(reply);
            // One whole line: a terminator inside would leave a second one
            // behind for the next command.
            for (char& c : line)
                if (c == '\r' || c == '\n')
                    c = ' ';
            wire = line + "\r";
        }
        size_t done = 0;
        while (done < wire.size()) {
            ssize_t n = ::write(m_master, wire.data() + done, wire.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    PRS::Mode m_mode;
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Line {
    std::unique_ptr<Responder> responder;
    std::unique_ptr<ElatecTWN::Driver> driver;
};

std::vector<Line>& lines()
{
    static std::vector<Line> all = [] {
        Log::setLevel(Log::Level::Error);
        std::vector<Line> v;
        for (PRS::Mode mode : {PRS::Binary, PRS::BinaryCrc, PRS::Ascii, PRS::AsciiCrc}) {
            Line line;
            line.responder = std::make_unique<Responder>(mode);
            line.driver = std::make_unique<ElatecTWN::Driver>();
            if (!line.driver->open(line.responder->path(), 115200))
                std::abort();
            v.push_back(std::move(line));
        }
        return v;
    }();
    return all;
}

void operation(ElatecTWN::Driver& d, const std::string& path)
{
    Replies& r = replies();
    Bytes out;
    int sw = 0;
    const int op = r.take([](FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<int>(0, 20); });
    const int slot = r.take([](FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<int>(0, 2); });
    const Bytes data = r.take([](FuzzedDataProvider& in) {
        return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
    });
    switch (op) {
    case 0:
        // status() is left out: after a failed reply it pauses 100 ms per
        // attempt. Its version query is the one the opening makes (17).
        d.setLEDs(0);
        break;
    case 1:
        d.setLEDs(r.take([](FuzzedDataProvider& in) { return in.ConsumeIntegral<uint8_t>(); }));
        break;
    case 2:
        d.beep(10, 2000, 1, 1);
        d.setTagTypes(0, 0x3F);
        d.disableRF();
        break;
    case 3: {
        int type = 0;
        Bytes uid, ats;
        d.searchTag(type, uid, ats, 0);
        break;
    }
    case 4:
        d.ISO14443_checkPresence();
        break;
    case 5:
        d.ISO14443_TDX3(data, out);
        break;
    case 6:
        d.ISO14443_TDX4(data, out);
        break;
    case 7: {
        uint16_t atqa = 0;
        uint8_t sak = 0;
        d.ISO14443_getATS(out);
        d.ISO14443_getATQA(atqa);
        d.ISO14443_getSAK(sak);
        d.ISO14443_getATQB(out);
        break;
    }
    case 8:
        d.ISO7816_slotState(slot);
        break;
    case 9:
        d.ISO7816_powerOn(slot, &out);
        break;
    case 10:
        d.ISO7816_powerOff(slot);
        break;
    case 11: {
        NFC::Driver::CommSettings s;
        s.protocol = r.take([](FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<int>(0, 2); });
        d.ISO7816_setCommSettings(slot, s);
        break;
    }
    case 12: {
        Bytes request = data;
        d.ISO7816_transceive(slot, request, out);
        break;
    }
    case 13: {
        NFC::Driver::TPDUHeader h;
        h.cla = 0x80;
        h.ins = 0xCA;
        h.p3 = static_cast<uint8_t>(data.size());
        d.ISO7816_exchangeTPDU(slot, h, data.empty() ? nullptr : &data, &out, sw);
        break;
    }
    case 14: {
        NFC::Driver::APDUHeader h;
        h.cla = 0x80;
        h.ins = 0x60;
        h.lc = static_cast<uint16_t>(data.size());
        h.hasLe = true;
        d.ISO7816_exchangeAPDU(slot, h, &data, &out, sw);
        break;
    }
    case 15:
        d.getDevType();
        d.getSdkVersionInt();
        d.info();
        break;
    case 16:
        d.reset();
        break;
    case 17: {
        // A module found afresh: its identity from the input. The mode probe
        // (GetUSBType) is answered: after failed probes the driver would wait
        // out its read time-out on every command.
        ElatecTWN::Driver fresh;
        r.setHealthy(0x0005);
        if (fresh.open(path, 115200))
            fresh.info();
        r.setHealthy(-1);
        break;
    }
    default:
        d.ISO7816_exchangeTPDU(slot, NFC::Driver::TPDUHeader(), nullptr, nullptr, sw);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<Line>& all = lines();
    if (size == 0)
        return 0;
    Line& line = all[data[0] % all.size()];
    FuzzedDataProvider in(data + 1, size - 1);
    replies().set(&in);
    for (int n = 0; n < MaxOperations && replies().take([](FuzzedDataProvider& f) { return f.remaining_bytes(); });
         ++n)
        operation(*line.driver, all[0].responder->path());
    replies().set(nullptr);
    return 0;
}
