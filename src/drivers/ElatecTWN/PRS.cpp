#include "drivers/ElatecTWN/PRS.h"

#include "nfc/Log.h"

#include "Vastrel/Log.h"
#include "Vastrel/SerialPort.h"
#include "Vastrel/String.h"

#include <exception>

namespace {

constexpr int ReadTimeoutMs = 1000;
constexpr int DetectTimeoutMs = 100;
// The hex text of the longest reply a binary length prefix can announce.
constexpr std::size_t MaxAsciiReply = 2 * 0xFFFF;

// Hex digits of the frame that stay readable when the protocol trace masks
// what it carries: the length prefix and function code of a command, the
// result byte of a reply. The rest would show keys the trace hides.
constexpr std::size_t ShownCommandBinary = 8;
constexpr std::size_t ShownCommandAscii = 4;
constexpr std::size_t ShownReply = 2;

// The text with everything after its first `shown` characters replaced by
// '*': the length stays visible, the value does not.
std::string masked(std::string text, std::size_t shown)
{
    for (std::size_t i = shown; i < text.size(); ++i)
        text[i] = '*';
    return text;
}

} // namespace

PRS::PRS(const std::string& path, Mode mode) : m_port(std::make_unique<SerialPort>())
{
    // A line that cannot be opened is not reported here: every exchange on
    // it fails and the owner learns of it from the first command.
    m_port->open(path, 115200, -1, 8, 1, 0);
    m_port->setReadTimeout(ReadTimeoutMs);
    m_port->setLowLatency(true);
    m_mode = mode == Detect ? detectMode() : mode;
}

PRS::~PRS() = default;

uint16_t PRS::CRC(uint16_t crc, uint8_t byte)
{
    unsigned d = (byte ^ (crc & 0xFF)) & 0xFF;
    d = (d ^ (d << 4)) & 0xFF;
    return static_cast<uint16_t>((((d << 8) | (crc >> 8)) ^ (d >> 4) ^ (d << 3)) & 0xFFFF);
}

uint16_t PRS::CRC(const std::vector<uint8_t>& bytes)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes)
        crc = CRC(crc, b);
    return crc;
}

int PRS::xfer(uint16_t code, const std::vector<uint8_t>* params, std::vector<uint8_t>* data)
{
    std::vector<uint8_t> frame = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
    if (params)
        frame.insert(frame.end(), params->begin(), params->end());
    const bool crcMode = hasCrc(m_mode);
    if (crcMode) {
        uint16_t crc = CRC(frame);
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
    }

    std::vector<uint8_t> reply;
    int rc = isBinary(m_mode) ? xferBinary(frame, reply) : xferAscii(frame, reply);
    if (rc != 0)
        return rc;

    if (crcMode) {
        // The result byte and the two CRC bytes at least; anything shorter
        // cannot be checked and counts as a broken exchange.
        if (reply.size() < 3)
            return -1;
        uint16_t received = static_cast<uint16_t>(reply[reply.size() - 2] | reply[reply.size() - 1] << 8);
        reply.resize(reply.size() - 2);
        if (CRC(reply) != received)
            return -2;
    }
    if (reply.empty())
        return -1;
    if (data)
        data->assign(reply.begin() + 1, reply.end());
    return reply[0];
}

int PRS::xferBinary(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply)
{
    std::vector<uint8_t> out;
    out.reserve(frame.size() + 2);
    out.push_back(static_cast<uint8_t>(frame.size() & 0xFF));
    out.push_back(static_cast<uint8_t>((frame.size() >> 8) & 0xFF));
    out.insert(out.end(), frame.begin(), frame.end());

    // The protocol is strictly one reply per command: whatever waits on the
    // line now is a late answer to an earlier command and would be taken
    // for this one's.
    m_port->flush();
    const bool traced = Log::enabled(Log::Level::Debug);
    if (traced) {
        std::string shown = String::toHex(out);
        if (NFC::Log::masksOutgoing())
            shown = masked(shown, ShownCommandBinary);
        Log::debug("[PRS] > (%02d) %s", static_cast<int>(out.size()), shown.c_str());
    }
    if (m_port->writeBytes(out) != out.size())
        return -1;

    std::vector<uint8_t> prefix = m_port->readBytes(2);
    if (prefix.size() < 2)
        return -1;
    std::size_t length = static_cast<std::size_t>(prefix[0] | prefix[1] << 8);
    std::vector<uint8_t> body = m_port->readBytes(length);
    if (body.empty())
        return -1;
    if (traced) {
        std::string shown = String::toHex(body);
        if (NFC::Log::masksIncoming())
            shown = masked(shown, ShownReply);
        Log::debug("[PRS] < (%02d) %s", static_cast<int>(body.size()), shown.c_str());
    }
    reply = std::move(body);
    return 0;
}

int PRS::xferAscii(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply)
{
    std::string text = String::toHex(frame) + "\r";
    m_port->flush(); // as in xferBinary
    Log::debug("[PRS] > (%02d) %s", static_cast<int>(text.size()),
               NFC::Log::masksOutgoing() ? masked(text, ShownCommandAscii).c_str() : text.c_str());
    if (m_port->writeBytes(text) != text.size())
        return -1;

    // One character more than any reply, so that a line that never ends
    // (a chattering device) is told apart and refused.
    std::string line = m_port->getline(MaxAsciiReply + 1);
    if (line.empty())
        return -1;
    if (line.size() > MaxAsciiReply) {
        Log::error("[PRS] ERROR: xferAscii() Reply longer than %d characters", static_cast<int>(MaxAsciiReply));
        return -1;
    }
    Log::debug("[PRS] < (%02d) %s", static_cast<int>(line.size()),
               NFC::Log::masksIncoming() ? masked(line, ShownReply).c_str() : line.c_str());
    try {
        reply = String::fromHex(line);
    } catch (const std::exception& e) {
        Log::error("[PRS] ERROR: xferAscii() Exception : %s", e.what());
        return -1;
    }
    return 0;
}

PRS::Mode PRS::detectMode()
{
    Log::debug("[PRS] Detecting Elatec communication mode...");
    m_port->setReadTimeout(DetectTimeoutMs);

    // GetUSBType (0x0005) without and with its CRC; only whether an answer
    // comes back matters.
    static const std::vector<uint8_t> plain = {0x00, 0x05};
    static const std::vector<uint8_t> withCrc = {0x00, 0x05, 0x15, 0xA7};
    struct Probe {
        const std::vector<uint8_t>& frame;
        bool binary;
        Mode mode;
        const char* text;
    };
    const Probe probes[] = {
        {plain, true, Binary, "[PRS] Detected : Binary (w/out CRC)"},
        {withCrc, true, BinaryCrc, "[PRS] Detected : Binary (w/ CRC)"},
        {plain, false, Ascii, "[PRS] Detected : ASCII (w/out CRC)"},
        {withCrc, false, AsciiCrc, "[PRS] Detected : ASCII (w/ CRC)"},
    };

    Mode found = Undetected;
    for (const Probe& probe : probes) {
        std::vector<uint8_t> reply;
        int rc = probe.binary ? xferBinary(probe.frame, reply) : xferAscii(probe.frame, reply);
        if (rc == 0) {
            Log::debug("%s", probe.text);
            found = probe.mode;
            break;
        }
    }
    if (found == Undetected)
        Log::debug("[PRS] ERROR: Could not detect Elatec communication mode");

    m_port->setReadTimeout(ReadTimeoutMs);
    return found;
}
