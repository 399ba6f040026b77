// The TLV frame and message of both variants: checksum, example frames both
// ways, parse and pop rules.

#include "drivers/T2151/Message.h"
#include "drivers/T2151/Transport.h"
#include "drivers/cVEND/Message.h"
#include "drivers/cVEND/Reader.h"
#include "sim/TlvSim.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Drops spaces, then reads digits two at a time: "1A 00" gives {0x1A, 0x00}, an empty text gives
// no bytes, and an odd last digit is ignored.
Bytes hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(TlvCrc, StandardCheckValueAndTable)
{
    const std::string digits = "123456789";
    // 0x29B1 is the well-known check value of CRC-16/CCITT started at 0xFFFF over the ASCII digits
    // 1 to 9, and table entry 1 is the polynomial 0x1021 itself.
    EXPECT_EQ(0x29B1, TLV::Transport::crc16(0xFFFF, Bytes(digits.begin(), digits.end())));
    EXPECT_EQ(0x1021, TLV::crc16_ccitt_table[1]);
    EXPECT_EQ(0x9188, TLV::crc16_ccitt_table[128]);
    EXPECT_EQ(0x1EF0, TLV::crc16_ccitt_table[255]);
    // The register after the start byte every receiver starts from.
    EXPECT_EQ(0x528B, TLV::Transport::crc16(0xFFFF, Bytes{0x1A}));
}

struct ExampleFrame {
    const char* name;
    const char* payload;
    const char* frame;
};

// Each frame is 0x1A, the payload length in two bytes high first (00 0B for eleven bytes), the
// payload, then two checksum bytes; rows 3 and 4 are reused by index below, so keep the order.
const ExampleFrame Examples[] = {
    {"empty", "", "1A 00 00 48 3E"},
    {"information", "01 00 01 01", "1A 00 04 01 00 01 01 E9 59"},
    {"radio on", "01 00 01 11", "1A 00 04 01 00 01 11 FB 68"},
    {"ping", "01 00 01 09 15 00 04 DE AD BE EF", "1A 00 0B 01 00 01 09 15 00 04 DE AD BE EF 05 ED"},
    {"search", "01 00 01 13 10 00 04 00 00 03 E8", "1A 00 0B 01 00 01 13 10 00 04 00 00 03 E8 3D A0"},
    {"firmware start", "01 00 01 07", "1A 00 04 01 00 01 07 89 9F"},
};

TEST(TlvFrame, ExampleFramesBothWays)
{
    for (const auto& e : Examples) {
        SCOPED_TRACE(e.name);
        Bytes payload = hex(e.payload);
        EXPECT_EQ(hex(e.frame), TLV::Transport::frame(payload));
        EXPECT_EQ(hex(e.frame), TlvSim::frame(payload)) << "the simulator frames alike";
        // Parsed and written again, the payload is unchanged.
        T2151::Message m(payload);
        EXPECT_TRUE(m.valid());
        EXPECT_EQ(payload, m.serialize());
    }
    // Built with the push operations.
    auto ping = T2151::Message::make();
    ping->pushInt(1, 1, 9);
    ping->pushVec(21, {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ(hex(Examples[3].frame), TLV::Transport::frame(ping->serialize()));
    auto search = cvend::Message::make();
    search->pushInt(1, 1, 19);
    search->pushInt(16, 4, 1000);
    EXPECT_EQ(hex(Examples[4].frame), TLV::Transport::frame(search->serialize()));
}

TEST(TlvMessage, ParseRules)
{
    // A header or value cut short, or a length past the end (5 with one byte left), makes the
    // message invalid, yet TLVs read before the fault stay in tags(); repeated tags are kept in
    // wire order.
    struct Case {
        const char* payload;
        bool valid;
        std::list<int> tags;
    } cases[] = {
        {"", true, {}},
        {"01 00 01", false, {}},
        {"01 00 01 07 02 00", false, {1}},
        {"01 00 01 07 02 00 00", true, {1, 2}},
        {"23 00 02 41 42 23 00 00", true, {35, 35}},
        {"01 00 05 07", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto m = T2151::Message::make(hex(c.payload));
        EXPECT_EQ(c.valid, m->valid());
        EXPECT_EQ(c.tags, m->tags());
    }
    EXPECT_FALSE(T2151::Message().valid()) << "a built message is not valid";
}

TEST(TlvMessage, PushWidths)
{
    // The width is capped at four (7 gives length 4), the value keeps only its low bytes (0x12345
    // in two bytes is 23 45), width 0 writes no value, and the tag keeps its low byte (0x123 is
    // sent as 23).
    struct Case {
        int tag, width, value;
        const char* wire;
    } cases[] = {
        {16, 4, 1000, "10 00 04 00 00 03 E8"},
        {16, 7, 1000, "10 00 04 00 00 03 E8"},
        {14, 2, 0x12345, "0E 00 02 23 45"},
        {1, 1, 0x107, "01 00 01 07"},
        {9, 0, 5, "09 00 00"},
        {0x123, 1, 1, "23 00 01 01"},
    };
    for (const auto& c : cases) {
        T2151::Message m;
        m.pushInt(c.tag, c.width, c.value);
        EXPECT_EQ(hex(c.wire), m.serialize()) << c.wire;
    }
    T2151::Message s;
    s.pushStr(35, "ok");
    s.pushVec(21, {});
    EXPECT_EQ(hex("23 00 02 6F 6B 15 00 00"), s.serialize());
}

TEST(TlvMessage, PopsTakeOccurrencesInOrder)
{
    // Each pop takes the next unread occurrence of its tag, in any order across tags; once a tag
    // is spent or absent, the T2151 message gives empty or zero, where cvend::Message throws.
    const Bytes payload = hex("23 00 02 41 42 02 00 02 FF FF 23 00 01 43");
    T2151::Message t(payload);
    EXPECT_EQ(65535, t.popInt(2)) << "unsigned, not -1";
    EXPECT_EQ("AB", t.popStr(35));
    EXPECT_EQ("C", t.popStr(35));
    EXPECT_EQ("", t.popStr(35));
    EXPECT_EQ(0, t.popInt(2));
    EXPECT_TRUE(t.popVec(21).empty());

    cvend::Message c(payload);
    EXPECT_TRUE(c.contains(std::list<int>{2, 35}));
    EXPECT_TRUE(c.contains(std::list<int>{}));
    EXPECT_FALSE(c.contains(std::list<int>{2, 21}));
    EXPECT_EQ(std::list<int>({35, 2, 35}), c.tags());
    EXPECT_EQ(2, c.findTVL(2)->tag);
    EXPECT_TRUE(c.findTVL(7) == c.end());
    EXPECT_EQ("AB", c.popStr(35));
    EXPECT_EQ("C", c.popStr(35));
    struct Missing {
        std::function<void()> pop;
        const char* text;
    } missing[] = {
        {[&] { c.popStr(35); }, "missing tag type: string"},
        {[&] { c.popInt(3); }, "missing tag type: int"},
        {[&] { c.popVec(21); }, "missing tag type: vector"},
    };
    for (const auto& m : missing) {
        try {
            m.pop();
            ADD_FAILURE() << m.text << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(m.text, e.what());
        }
    }
    c.clear();
    EXPECT_TRUE(c.tags().empty());
    EXPECT_TRUE(c.valid()) << "clear leaves valid";
}

TEST(TlvMessage, FirmwareAnnouncement)
{
    // 10000 is 00 00 27 10 in four bytes, and the 16 payload bytes make the length 00 10 in the
    // frame.
    auto m = cvend::Message::make();
    m->pushInt(1, 1, 7);
    m->pushInt(16, 4, 10000);
    m->pushInt(17, 2, 1);
    EXPECT_EQ(hex("01 00 01 07 10 00 04 00 00 27 10 11 00 02 00 01"), m->serialize());
    EXPECT_EQ(hex("1A 00 10 01 00 01 07 10 00 04 00 00 27 10 11 00 02 00 01 9F 48"),
              TLV::Transport::frame(m->serialize()));
}

} // namespace
