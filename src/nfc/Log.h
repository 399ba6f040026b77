#pragma once
// NFC::Log: the protocol trace of the NFC layer.

#include "nfc/Driver.h"

#include <cstdint>
#include <string>
#include <vector>

namespace NFC {

// Front of the system log for the NFC layer: prefixes each message with its
// module's name, filters by a module mask and writes every card and SAM
// frame as one hex line, all at debug level. Secrets never reach the log:
// frames that carry passwords or keys (PWD_AUTH, ChangeKey, SAM key entries,
// key pages) and every frame traced while a Secret guard lives show their
// length and a mask in place of those bytes.
class Log
{
public:
    enum Module : uint32_t {
        Reader = 1,
        Crypto = 2,
        Card = 4,
        SAM = 8,
        ISO7816 = 16,
        ISO14443 = 32,
    };

    // Masks the data of every frame traced on this thread while it lives.
    class Secret
    {
    public:
        Secret();
        ~Secret();
        Secret(const Secret&) = delete;
        Secret& operator=(const Secret&) = delete;
    };

    // Logs the module's prefix and the formatted text when the module is
    // enabled. A module value that is not one of the six gets no prefix.
    static void print(Module module, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same for a ready text; a percent sign prints unchanged.
    static void print(Module module, const std::string& text);

    static void enable(Module module);
    static void disable(Module module);

    // One contactless frame: "> (% 3d) %s" and "< (% 3d) %s".
    static void outgoingPICC(const std::vector<uint8_t>& frame);
    static void incomingPICC(const std::vector<uint8_t>& frame);

    // One contact-slot exchange: the header bytes and data going out, the
    // answer data (data may be null) and status word coming back.
    static void outgoingPDU(const Driver::TPDUHeader& header, const std::vector<uint8_t>* data);
    static void outgoingPDU(const Driver::APDUHeader& header, const std::vector<uint8_t>* data);
    static void incomingPDU(const std::vector<uint8_t>* data, int statusWord);

    // The 12-character prefix of a module; empty for any other value.
    static const std::string& prefix(Module module);

    // Whether the device transport below must mask the bytes it carries for
    // the exchange in flight on this thread, between the outgoing and the
    // incoming trace of one frame: the trace masks the frame going out, or
    // will mask its answer (always so under a Secret guard). The transport
    // then logs lengths and a mask too, never the bytes the trace hides.
    static bool masksOutgoing();
    static bool masksIncoming();
};

} // namespace NFC
