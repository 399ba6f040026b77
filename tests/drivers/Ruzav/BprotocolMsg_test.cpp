// The B-/N-protocol body codec and the side-channel message codec, byte-exact.

#include "drivers/Ruzav/BprotocolMsg.h"
#include "drivers/Ruzav/SideChannelMsg.h"
#include "drivers/Ruzav/SideChannelReader.h"

#include <gtest/gtest.h>

using namespace RuzavReader;

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a string, for comparing parsed values with text.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace

// Each field is written as a 0x1C separator, its identifier byte and its value, in the order
// pushed.
TEST(RuzavBodyCodec, SerialisesFieldsThenSubFields)
{
    BprotocolMsg msg;
    msg.pushFID(CommandCode, "80");
    msg.pushFID(ResultCode, "000");
    EXPECT_EQ((Bytes{0x1C, 0x54, 0x38, 0x30, 0x1C, 0x52, 0x30, 0x30, 0x30}), msg.serialize());
    msg.pushsFID(UID, "04A1B2");
    Bytes body = msg.serialize();
    // A sub-field goes into a block of its own at the end: the separator, 0x39, then 0x1D, the
    // sub-field identifier and its value.
    Bytes tail{0x1C, 0x39, 0x1D, 0x75, 0x30, 0x34, 0x41, 0x31, 0x42, 0x32};
    ASSERT_GE(body.size(), tail.size());
    // Only the tail is compared; what lies between the fields and the block is not fixed by this
    // test.
    EXPECT_EQ(tail, Bytes(body.end() - static_cast<long>(tail.size()), body.end()));
    // A message with nothing pushed gives an empty body.
    EXPECT_TRUE(BprotocolMsg().serialize().empty());
}

TEST(RuzavBodyCodec, ParsesBodiesAsTheTerminalSendsThem)
{
    struct Case {
        const char* name;
        Bytes body;
        bool valid;
        std::vector<std::pair<int, std::string>> fields;
        std::vector<std::pair<int, std::string>> subFields;
    };
    // Each body, whether it must parse as valid, and the fields and sub-fields it must give in
    // order; a body that fails keeps the fields parsed before the fault.
    const std::vector<Case> cases = {
        {"empty body", {}, true, {}, {}},
        {"empty value then value", {0x1C, 0x54, 0x1C, 0x52, 0x30}, true, {{'T', ""}, {'R', "0"}}, {}},
        {"FS inside the sub-fields starts one", {0x1C, 0x39, 0x1D, 0x75, 0x41, 0x1C, 0x46, 0x42}, true, {},
         {{'u', "A"}, {'F', "B"}}},
        {"separator and identifier alone", {0x1C, 0x54}, false, {}, {}},
        {"sub-field block without sub-fields", {0x1C, 0x39}, false, {}, {}},
        {"sub-field too short", {0x1C, 0x39, 0x41}, false, {}, {}},
        {"any byte counts as separator", {0x00, 0x54, 0x38, 0x30}, true, {{'T', "80"}}, {}},
        {"field after a good one cut short", {0x1C, 0x54, 0x38, 0x30, 0x1C, 0x52}, false, {{'T', "80"}}, {}},
    };
    // An empty value is accepted in the middle of a body but not at its end, where a separator
    // with only an identifier makes the body invalid.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing happens in the constructor, and valid() reports the result.
        BprotocolMsg msg(c.body);
        EXPECT_EQ(c.valid, msg.valid());
        ASSERT_EQ(c.fields.size(), msg.fields().size());
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(c.fields[i].first, msg.fields()[i].id);
            EXPECT_EQ(bytesOf(c.fields[i].second), msg.fields()[i].value);
        }
        ASSERT_EQ(c.subFields.size(), msg.subFields().size());
        for (std::size_t i = 0; i < c.subFields.size(); ++i) {
            EXPECT_EQ(c.subFields[i].first, msg.subFields()[i].id);
            EXPECT_EQ(bytesOf(c.subFields[i].second), msg.subFields()[i].value);
        }
    }
}

// Popping reads the first value with that identifier without removing it, so the same value comes
// back each time; a missing identifier gives an empty string.
TEST(RuzavBodyCodec, PopReturnsTheFirstAndKeepsIt)
{
    BprotocolMsg msg;
    msg.pushFID(InfoText, "one");
    msg.pushFID(InfoText, "two");
    EXPECT_EQ("one", msg.popFID(InfoText));
    EXPECT_EQ("one", msg.popFID(InfoText));
    EXPECT_EQ("", msg.popFID(ResultCode));
    EXPECT_EQ("", msg.popsFID(TripData));
}

TEST(RuzavSideMessageCodec, SerialisesValuesInOrder)
{
    SideChannelMsg msg;
    msg.pushTAG(TAGs::Command, {0x0C});
    msg.pushTAG(TAGs::Data, {0x05});
    // The serialised message is only the values, in push order, with no tags or separators between
    // them.
    EXPECT_EQ((Bytes{0x0C, 0x05}), msg.serialize());
    msg.pushTAG(TAGs::Data, {0x06});
    EXPECT_EQ((Bytes{0x0C, 0x05, 0x06}), msg.serialize());
    // popTAG gives the first Data value, 05, and not the 06 pushed later.
    EXPECT_EQ((Bytes{0x05}), msg.popTAG(TAGs::Data));
    EXPECT_TRUE(msg.popTAG(TAGs::Status).empty());
    // valid() is set only by parsing, so a message built by pushes reports false.
    EXPECT_FALSE(msg.valid()); // built, not parsed
}

TEST(RuzavSideMessageCodec, ParsesResponsesAndNotifications)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
        Bytes command;
        bool hasStatus;
        Bytes status;
        Bytes data;
    };
    // A first byte with its top bit set is a response, and 8C gives command 0C with the next byte
    // as its status; without that bit the message is a notification, and everything after the
    // command byte is data.
    const std::vector<Case> cases = {
        {"response", {0x8C, 0x00}, true, {0x0C}, true, {0x00}, {}},
        {"response with data", {0x8C, 0x00, 0x11, 0x22}, true, {0x0C}, true, {0x00}, {0x11, 0x22}},
        {"notification", {0x03, 0x01}, true, {0x03}, false, {}, {0x01}},
        {"response without status", {0x80}, false, {0x00}, false, {}, {}},
        {"empty", {}, false, {}, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SideChannelMsg msg(c.bytes);
        EXPECT_EQ(c.valid, msg.valid());
        EXPECT_EQ(c.command, msg.popTAG(TAGs::Command));
        EXPECT_EQ(c.hasStatus, msg.hasTAG(TAGs::Status));
        EXPECT_EQ(c.status, msg.popTAG(TAGs::Status));
        EXPECT_EQ(c.data, msg.popTAG(TAGs::Data));
    }
}

TEST(RuzavCrcA, MatchesTheKnownValues)
{
    // ISO/IEC 14443-3 annex B: 00 00 gives A0 1E, 12 34 gives 26 CF (low byte first).
    EXPECT_EQ(0x1EA0, SideChannelReader::CRC({0x00, 0x00}));
    EXPECT_EQ(0xCF26, SideChannelReader::CRC({0x12, 0x34}));
}
