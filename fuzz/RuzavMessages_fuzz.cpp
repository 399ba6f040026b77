// Arbitrary bytes as the body of a B-/N-protocol datagram and as a
// side-channel message: the parsers must never read past their input, and
// whatever they accept must serialise again without fault. A valid body
// re-parses to the same fields.
#include "drivers/Ruzav/BprotocolMsg.h"
#include "drivers/Ruzav/SideChannelMsg.h"

#include "Vastrel/Log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        Log::setLevel(Log::Level::Error);
        return true;
    }();
    (void)quiet;
    std::vector<uint8_t> bytes(data, data + size);

    RuzavReader::BprotocolMsg body(bytes);
    std::vector<uint8_t> again = body.serialize();
    if (body.valid()) {
        // Values never hold a separator, so the fields come back as they were.
        RuzavReader::BprotocolMsg reparsed(again);
        if (!reparsed.valid() || reparsed.fields().size() != body.fields().size() ||
            reparsed.subFields().size() != body.subFields().size() || reparsed.serialize() != again)
            std::abort();
    }
    (void)body.popFID(RuzavReader::EMVcardToken);
    (void)body.popsFID(RuzavReader::TripData);

    RuzavReader::SideChannelMsg message(bytes);
    // A parsed message keeps every byte: code, status, data.
    if (message.valid() && message.serialize().size() != bytes.size())
        std::abort();
    (void)message.popTAG(RuzavReader::TAGs::Data);
    return 0;
}
