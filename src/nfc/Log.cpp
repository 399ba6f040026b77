#include "nfc/Log.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"

#include <cstdarg>
#include <map>

namespace NFC {

namespace {

// Enabled modules; all of them from the start.
uint32_t Modules = 0xFF;

// Secret guards alive on this thread, and whether the answer to the frame
// just traced must be masked (a SAM command that hands out a key).
thread_local int SecretDepth = 0;
thread_local bool MaskNextAnswer = false;
// The data frame that follows a two-part write to a key page.
thread_local bool MaskNextFrame = false;
// The exchange in flight: whether the trace masked its frame and will mask
// its answer, for the transport that carries it.
thread_local bool InFlightMasked = false;
thread_local bool AnswerMasked = false;

const std::string& emptyString()
{
    static const std::string EmptyString;
    return EmptyString;
}

// Hex text of the bytes, those from `from` on replaced by "**" each: the
// length stays visible, the value does not.
std::string maskedHex(const std::vector<uint8_t>& bytes, size_t from)
{
    if (from >= bytes.size())
        return String::toHex(bytes);
    std::string text = String::toHex(bytes.data(), from);
    text.append(2 * (bytes.size() - from), '*');
    return text;
}

// Ultralight pages that hold a secret: the Ultralight C 3DES key (44-47) and
// the EV1 password (page 18 of the MF0UL11, page 39 of the MF0UL21).
bool isSecretPage(uint8_t page)
{
    return (page >= 0x2C && page <= 0x2F) || page == 0x12 || page == 0x27;
}

// How many leading bytes of an outgoing contactless frame may be shown.
size_t shownPICC(const std::vector<uint8_t>& frame)
{
    if (frame.empty())
        return 0;
    // The data frame of a two-part write has no command byte: all of it is key.
    if (MaskNextFrame)
        return 0;
    if (SecretDepth > 0)
        return 1;
    switch (frame[0]) {
    case 0x1B: // Ultralight EV1 PWD_AUTH: the password (and its CRC_A)
        return 1;
    case 0xA2: // Ultralight WRITE to a key or password page
        if (frame.size() > 2 && isSecretPage(frame[1]))
            return 2;
        break;
    case 0xC4: // DESFire ChangeKey, the key number stays visible
    case 0xC6: // DESFire ChangeKeyEV2
        return 2;
    case 0x90: // the same, wrapped in an ISO/IEC 7816-4 APDU
        if (frame.size() > 5 && (frame[1] == 0xC4 || frame[1] == 0xC6))
            return 6;
        break;
    default:
        break;
    }
    return frame.size();
}

// SAM instructions whose command data is key material: MIFARE SAM
// ChangeKeyEntry and ChangeKeyEntryOffline, Harlo SAM key set loading.
bool secretCommand(uint8_t cla, uint8_t ins)
{
    if ((cla & 0xF0) != 0x80)
        return false;
    return ins == 0xC1 || ins == 0xC8 || ins == 0x74 || ins == 0x76;
}

// MIFARE SAM DumpSessionKey and DumpSecretKey answer with a key.
bool secretAnswer(uint8_t cla, uint8_t ins)
{
    return (cla & 0xF0) == 0x80 && (ins == 0xD5 || ins == 0xD6);
}

// Whether lines of the module reach the log; their text is built only then.
bool traced(uint32_t module)
{
    return (module & Modules) != 0 && ::Log::enabled(::Log::Level::Debug);
}

} // namespace

Log::Secret::Secret()
{
    ++SecretDepth;
}

Log::Secret::~Secret()
{
    --SecretDepth;
}

const std::string& Log::prefix(Module module)
{
    static const std::map<uint32_t, std::string> ModuleNames = {
        {Reader, "[NFCReader] "}, {Crypto, "[NFCCrypto] "}, {Card, "[Card]      "},
        {SAM, "[SAM]       "},     {ISO7816, "[ISO7816]   "}, {ISO14443, "[ISO14443]  "},
    };
    auto it = ModuleNames.find(module);
    return it == ModuleNames.end() ? emptyString() : it->second;
}

void Log::print(Module module, const char* format, ...)
{
    if (!traced(module))
        return;
    // The prefix is joined to the format; none of the prefixes holds a '%'.
    std::string line = prefix(module) + format;
    va_list args;
    va_start(args, format);
    ::Log::vprint(::Log::Level::Debug, line.c_str(), args);
    va_end(args);
}

void Log::print(Module module, const std::string& text)
{
    if (!traced(module))
        return;
    ::Log::print(::Log::Level::Debug, prefix(module) + text);
}

void Log::enable(Module module)
{
    Modules |= module;
}

void Log::disable(Module module)
{
    Modules &= ~static_cast<uint32_t>(module);
}

void Log::outgoingPICC(const std::vector<uint8_t>& frame)
{
    size_t shown = shownPICC(frame);
    // A two-part write to a key page sends the key in its second frame.
    MaskNextFrame = !frame.empty() && frame[0] == 0xA0 && frame.size() > 1 && isSecretPage(frame[1]);
    InFlightMasked = shown < frame.size();
    AnswerMasked = SecretDepth > 0;
    if (!traced(ISO14443))
        return;
    std::string text = maskedHex(frame, shown);
    print(ISO14443, "> (% 3d) %s", static_cast<int>(frame.size()), text.c_str());
}

void Log::incomingPICC(const std::vector<uint8_t>& frame)
{
    InFlightMasked = AnswerMasked = false;
    if (!traced(ISO14443))
        return;
    std::string text = maskedHex(frame, SecretDepth > 0 ? 0 : frame.size());
    print(ISO14443, "< (% 3d) %s", static_cast<int>(frame.size()), text.c_str());
}

void Log::outgoingPDU(const Driver::TPDUHeader& header, const std::vector<uint8_t>* data)
{
    MaskNextAnswer = secretAnswer(header.cla, header.ins);
    bool secret = SecretDepth > 0 || secretCommand(header.cla, header.ins);
    InFlightMasked = secret && data && !data->empty();
    AnswerMasked = SecretDepth > 0 || MaskNextAnswer;
    if (!traced(ISO7816))
        return;
    std::string text = String::format("%02X%02X%02X%02X%02X", header.cla, header.ins, header.p1, header.p2,
                                      header.p3);
    int length = 5;
    if (data) {
        text += maskedHex(*data, secret ? 0 : data->size());
        length += static_cast<int>(data->size());
    }
    print(ISO7816, "> (% 3d) %s", length, text.c_str());
}

void Log::outgoingPDU(const Driver::APDUHeader& header, const std::vector<uint8_t>* data)
{
    MaskNextAnswer = secretAnswer(header.cla, header.ins);
    bool secret = SecretDepth > 0 || secretCommand(header.cla, header.ins);
    InFlightMasked = secret && data && !data->empty();
    AnswerMasked = SecretDepth > 0 || MaskNextAnswer;
    if (!traced(ISO7816))
        return;
    // Only the low byte of Lc and Le is shown, as on a short APDU.
    std::string text = String::format("%02X%02X%02X%02X%02X", header.cla, header.ins, header.p1, header.p2,
                                      header.lc & 0xFF);
    int length = 5;
    if (data) {
        text += maskedHex(*data, secret ? 0 : data->size());
        length += static_cast<int>(data->size());
    }
    if (header.hasLe) {
        text += String::format("%02X", header.le & 0xFF);
        ++length;
    }
    print(ISO7816, "> (% 3d) %s", length, text.c_str());
}

void Log::incomingPDU(const std::vector<uint8_t>* data, int statusWord)
{
    bool secret = SecretDepth > 0 || MaskNextAnswer;
    MaskNextAnswer = false;
    InFlightMasked = AnswerMasked = false;
    if (!traced(ISO7816))
        return;
    std::string text;
    int length = 2;
    if (data) {
        text = maskedHex(*data, secret ? 0 : data->size());
        length += static_cast<int>(data->size());
    }
    print(ISO7816, "< (% 3d) %s%04X", length, text.c_str(), static_cast<unsigned>(statusWord) & 0xFFFF);
}

bool Log::masksOutgoing()
{
    return SecretDepth > 0 || InFlightMasked;
}

bool Log::masksIncoming()
{
    return SecretDepth > 0 || AnswerMasked;
}

} // namespace NFC
