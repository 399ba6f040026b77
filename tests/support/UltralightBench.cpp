/*
 * Builds a test bench around a simulated reader. The constructor places the card in the field,
 * searches it within 20 s and wraps it in an NFC tag over ISO14443. The trace is cleared
 * afterwards, so commands() lists only frames sent after selection. The free helpers build
 * SimFault values for lost frames and torn writes.
 */
#include "support/UltralightBench.h"

#include "Vastrel/String.h"
#include "nfc/ISO14443.h"

#include <stdexcept>

namespace ultralighttest {

Bench::Bench(std::shared_ptr<SimCard> card)
{
    driver->putCard(card);
    int type = 0;
    Bytes uid, ats;
    if (!driver->searchTag(type, uid, ats, 20000))
        throw std::runtime_error("the simulated card was not found");
    tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), static_cast<NFC::Tag::Type>(type), uid, ats);
    driver->clearTrace();
}

void Bench::select()
{
    int type = 0;
    Bytes uid, ats;
    if (!driver->searchTag(type, uid, ats, 20000))
        throw std::runtime_error("the simulated card was not found");
}

std::vector<Bytes> Bench::commands() const
{
    std::vector<Bytes> frames;
    for (Bytes frame : driver->sent(SimFrame::PICC3)) {
        // The last two bytes, the CRC_A, are removed from each frame sent to the card. Frames
        // shorter than two bytes are kept whole.
        if (frame.size() >= 2)
            frame.resize(frame.size() - 2);
        frames.push_back(frame);
    }
    return frames;
}

void Bench::clear()
{
    driver->clearTrace();
}

// skip counts the matching commands that pass before the fault applies, so 0 hits the next one.
SimFault lostFrame(int command, int skip)
{
    SimFault fault;
    fault.kind = SimFault::NoAnswer;
    fault.command = command;
    fault.skip = skip;
    return fault;
}

SimFault tornPageWrite(int skip, int kept)
{
    SimFault fault;
    fault.kind = SimFault::TornWrite;
    fault.command = 0xA2;
    fault.skip = skip;
    fault.keptBytes = kept;
    return fault;
}

std::string hex(const Bytes& bytes)
{
    return String::toHex(bytes);
}

} // namespace ultralighttest
