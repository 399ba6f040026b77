#pragma once
// A simulated Ultralight card in the field of the simulated reader, the tag
// that a card reader is built over, and the commands the card received.

#include "nfc/Tag.h"
#include "sim/SimCard.h"
#include "sim/SimDriver.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ultralighttest {

using Bytes = std::vector<uint8_t>;

struct Bench {
    std::shared_ptr<SimDriver> driver = SimDriver::make();
    std::shared_ptr<NFC::Tag> tag;

    // Puts the card in the field and selects it.
    explicit Bench(std::shared_ptr<SimCard> card);

    // Selects the card again, as a card that NAKed needs before it answers.
    void select();

    // The frames sent to the card since the last clear(), without CRC_A.
    std::vector<Bytes> commands() const;
    void clear();
};

// A fault that loses the frame of the next command with that first byte,
// after skip such commands went through.
SimFault lostFrame(int command, int skip = 0);

// A fault that tears the next WRITE (A2) after skip went through: the tag
// loses power with kept bytes of the page written.
SimFault tornPageWrite(int skip, int kept);

// The bytes as upper-case hex text.
std::string hex(const Bytes& bytes);

} // namespace ultralighttest
