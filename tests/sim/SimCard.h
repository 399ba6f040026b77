#pragma once
// SimCard: the interface of a simulated contactless card in SimDriver's field.

#include "nfc/Tag.h"

#include <cstdint>
#include <vector>

// A card model answers the frames that reach it through the reader. It sees
// exactly what a real card sees: raw ISO/IEC 14443-3 frames with their CRC_A
// (Ultralight, Classic) or ISO/IEC 14443-4 information fields (DESFire native
// commands, block framing and chaining being the reader's). Models are used
// under SimDriver's lock, so they need no locking of their own.
class SimCard
{
public:
    virtual ~SimCard() = default;

    // What the reader reports when it finds the card.
    virtual NFC::Tag::Type tagType() const = 0;
    virtual std::vector<uint8_t> uid() const = 0;
    // Answer to select; empty for cards without ISO/IEC 14443-4.
    virtual std::vector<uint8_t> ats() const { return {}; }
    virtual uint16_t atqa() const { return 0x0044; }
    virtual uint8_t sak() const { return 0x00; }

    // The reader selected the card (wake-up, anticollision, select): session
    // state such as an authentication starts afresh.
    virtual void activate() {}
    // The card left the field or the field went off: volatile state is lost.
    virtual void powerOff() {}

    // One raw frame, CRC_A included both ways. False: the card stays silent.
    virtual bool transceive3(const std::vector<uint8_t>& frame, std::vector<uint8_t>& answer)
    {
        (void)frame;
        (void)answer;
        return false;
    }
    // One ISO/IEC 14443-4 information field. False: no answer.
    virtual bool transceive4(const std::vector<uint8_t>& inf, std::vector<uint8_t>& answer)
    {
        (void)inf;
        (void)answer;
        return false;
    }

    // The card loses power while running the command of this frame (iso4:
    // an information field, else a raw frame). A model leaves behind what a
    // torn command leaves: for a write, the first keptBytes of its data in
    // memory, the rest as before; the default leaves everything unchanged.
    virtual void tear(const std::vector<uint8_t>& frame, bool iso4, int keptBytes)
    {
        (void)frame;
        (void)iso4;
        (void)keptBytes;
    }
};
