// The Dunmar ticket codec of both versions: the byte position of every
// field, values wider than their field, the electronic id, the MAC inputs,
// and maps the encoder refuses.

#include "DunmarLucBench.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>

namespace {

using namespace DunmarLucTest;
using CardData = DunmarLUC::CardData;

// ticketMap(version) as bytes, field by field.
const char* const StatusHex = "04030201";
// One group per field, with numbers least significant byte first; version 1 info is 26 bytes.
const char* const InfoV1Hex = "14131211 18171615 19 A1B2C3D4E5F607 1A 1B 1D1C 1F1E 20 2221 23";
// Version 2 adds a byte 24 and a zero byte, for 28 bytes in all.
const char* const InfoV2Hex = "14131211 18171615 19 A1B2C3D4E5F607 1A 1B 1D1C 1F1E 20 2221 23 24 00";
// 32 bytes, the last two of them zero.
const char* const LayoutHex = "34333231 3635 37 38 3C3B3A39 3D 3E 3F 40 44434241 4645 4847 4A49 4C4B 4D 4E 0000";

// Any version other than 2 uses the version 1 codec.
CardData encode(int version, const VariantMap& m)
{
    return version == 2 ? DunmarLUCv2::CardReader::encodeCardData(m) : DunmarLUC::CardReader::encodeCardData(m);
}

VariantMap decode(int version, const CardData& d)
{
    return version == 2 ? DunmarLUCv2::CardReader::decodeCardData(d) : DunmarLUC::CardReader::decodeCardData(d);
}

TEST(DunmarLUCCodec, EveryFieldAtItsPlaceAndBack)
{
    for (int version : {1, 2}) {
        SCOPED_TRACE("version " + std::to_string(version));
        // ticketMap gives the fields distinct byte values, so a field in the wrong place shows at
        // once in the hex.
        const VariantMap map = ticketMap(version);
        const CardData d = encode(version, map);
        EXPECT_EQ(hex(d.status), hex(fromHex(StatusHex)));
        EXPECT_EQ(hex(d.info), hex(fromHex(version == 2 ? InfoV2Hex : InfoV1Hex)));
        EXPECT_EQ(hex(d.layoutData), hex(fromHex(LayoutHex)));
        // The encoder fills only the data records; the MACs and the selector stay empty.
        EXPECT_TRUE(d.infoMac.empty() && d.selector.empty() && d.macA.empty() && d.macB.empty());

        const VariantMap back = decode(version, d);
        EXPECT_EQ(texts(back), texts(map));
        // Version 2 has one key more.
        EXPECT_EQ(back.keys().size(), version == 2 ? 29u : 28u);
        // The Variant assignments of each width: 32-bit numbers UInt, 8- and 16-bit Int.
        const std::set<std::string> wide = {"blockStatusShortNumber", "info/cardExpirationTimestamp",
                                            "info/contractId", "contract/contractExpirationDateTime",
                                            "contract/contractExpirationOrStoredValue", "usageLog/transactionDate",
                                            "usageLog/boardingStopMachineId"};
        for (const std::string& key : back.keys()) {
            SCOPED_TRACE(key);
            EXPECT_EQ(back[key].type(), key == "info/cardElectronicId" ? Variant::Type::String
                                        : wide.count(key)              ? Variant::Type::UInt
                                                                       : Variant::Type::Int);
        }
    }
}

TEST(DunmarLUCCodec, ValuesAreStoredAsTheirFieldHoldsThem)
{
    // Each row writes one value, then checks its bytes at the field's offset and its text after
    // decoding. 255 and 65535 fill one and two bytes. 16909060 is 0x01020304, stored as 04030201.
    // A lower-case id comes back in upper case. The text 0x1234 is stored as 3412 and reads back
    // as 4660.
    struct Row {
        const char* key;
        Variant value;
        bool inInfo;    // else the layout record
        size_t offset;  // in the record
        const char* bytes;
        const char* readBack;
    } rows[] = {
        {"counters/alicShort", Variant(255), false, 6, "FF", "255"},
        {"info/issuerId", Variant(65535), true, 18, "FFFF", "65535"},
        {"usageLog/transactionDate", Variant(16909060), false, 8, "04030201", "16909060"},
        {"info/cardElectronicId", Variant("0a1b2c3d4e5f60"), true, 9, "0A1B2C3D4E5F60", "0A1B2C3D4E5F60"},
        {"usageLog/routeMachineId", Variant("0x1234"), false, 20, "3412", "4660"},
    };
    for (int version : {1, 2}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.key) + ", version " + std::to_string(version));
            VariantMap m = ticketMap(version);
            m[r.key] = r.value;
            const CardData d = encode(version, m);
            const Bytes want = fromHex(r.bytes);
            const Bytes& record = r.inInfo ? d.info : d.layoutData;
            EXPECT_EQ(hex(Bytes(record.begin() + static_cast<long>(r.offset),
                                    record.begin() + static_cast<long>(r.offset + want.size()))),
                          hex(want));
            EXPECT_EQ(decode(version, d)[r.key].toString(), r.readBack);
        }
    }
    // A value the field cannot hold is refused, not stored as its low bits.
    const std::pair<const char*, Variant> refused[] = {
        {"counters/alicShort", Variant(300)},
        {"info/issuerId", Variant(70000)},
        {"info/contractCategory", Variant(-1)},
        {"usageLog/transactionDate", Variant(18446744073709551615ULL)},
        {"info/contractCategory", Variant(true)},
        {"info/contractCategory", Variant()},
    };
    // 300 and 70000 exceed one and two bytes, -1 is below zero, 2^64 - 1 is past 32 bits, and true
    // and an empty Variant are not numbers. Each must throw invalid_argument with a message that
    // starts with the key.
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.first) + " " + r.second.toString());
        VariantMap m = ticketMap(1);
        m[r.first] = r.second;
        try {
            encode(1, m);
            ADD_FAILURE() << "encoded";
        } catch (const std::invalid_argument& e) {
            // rfind(text, 0) == 0 is a starts-with test.
            EXPECT_EQ(0u, std::string(e.what()).rfind("Invalid value for '" + std::string(r.first) + "': ", 0))
                << e.what();
        }
    }
}

TEST(DunmarLUCCodec, AnAllZeroTicket)
{
    for (int version : {1, 2}) {
        SCOPED_TRACE("version " + std::to_string(version));
        // Records of the lengths each version reads, all zero: every field decodes to 0, and the
        // 7-byte electronic id decodes to 14 zero digits.
        CardData d;
        d.status.assign(4, 0);
        d.info.assign(version == 2 ? 28 : 26, 0);
        d.layoutData.assign(32, 0);
        const VariantMap m = decode(version, d);
        for (const std::string& key : m.keys())
            EXPECT_EQ(m[key].toString(), key == "info/cardElectronicId" ? "00000000000000" : "0") << key;
    }
}

// The same 48 bytes of common area are another ticket for each version.
TEST(DunmarLUCCodec, TheVersionsReadOneCommonAreaDifferently)
{
    // 48 bytes: status 4, version 1 info 26, then A0A1A2A3, two zero bytes, 00000001 and two more
    // 4-byte groups. Version 1 takes A0A1A2A3 as its info MAC. Version 2 reads 28 info bytes, so
    // A0A1 ends its info and its MAC is A2A30000.
    const Bytes common = cat(cat(fromHex(StatusHex), fromHex(InfoV1Hex)), fromHex("A0A1A2A3 0000 00000001 B0B1B2B3 C0C1C2C3"));
    ASSERT_EQ(common.size(), 48u);
    const Bytes layout = fromHex(LayoutHex);
    const CardData v1 = DunmarLUC::Layout::split(DunmarLUC::Layout::Version::V1, common, layout);
    const CardData v2 = DunmarLUC::Layout::split(DunmarLUC::Layout::Version::V2, common, layout);
    EXPECT_EQ(hex(v1.infoMac), "A0A1A2A3");
    EXPECT_EQ(hex(v2.infoMac), "A2A30000");
    EXPECT_EQ(hex(v2.info), hex(cat(fromHex(InfoV1Hex), fromHex("A0A1"))));
    const VariantMap one = decode(1, v1);
    const VariantMap two = decode(2, v2);
    EXPECT_EQ(texts(one), texts(ticketMap(1)));
    // 0xA0 = 160, the first byte past the version 1 info, is the version 2 rider type.
    EXPECT_EQ(two["info/riderType"].toString(), "160");
    EXPECT_TRUE(two.exists("contract/contractExpirationOrStoredValue"));
    EXPECT_FALSE(two.exists("contract/contractExpirationDateTime"));

    // Layout B: bit 0 of byte 39 for version 1, of byte 36 for version 2.
    using DunmarLUC::Layout::activeLayout;
    // Bytes 36 to 39 are 00000001: bit 0 of byte 39 is set and bit 0 of byte 36 is clear.
    EXPECT_EQ(activeLayout(DunmarLUC::Layout::Version::V1, common), 1);
    EXPECT_EQ(activeLayout(DunmarLUC::Layout::Version::V2, common), 0);
    Bytes other = common;
    other[36] = 0x01;
    // 0xFE leaves bit 0 clear, so only that bit counts.
    other[39] = 0xFE;
    EXPECT_EQ(activeLayout(DunmarLUC::Layout::Version::V1, other), 0);
    EXPECT_EQ(activeLayout(DunmarLUC::Layout::Version::V2, other), 1);
}

TEST(DunmarLUCCodec, MacInputs)
{
    using DunmarLUC::Layout::Version;
    const Bytes infoMac = fromHex("A0A1A2A3");
    const Bytes layout = fromHex(LayoutHex);
    struct Row {
        Version version;
        const char* info;
        const char* selectorB;
        const char* padding; // after the info MAC in the layout MAC input
    } rows[] = {{Version::V1, InfoV1Hex, "00000001", "0000"}, {Version::V2, InfoV2Hex, "01000000", ""}};
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.version));
        CardData d;
        d.status = fromHex(StatusHex);
        d.info = fromHex(r.info);
        d.infoMac = infoMac;
        d.selector = DunmarLUC::Layout::selector(r.version, 1);
        d.layoutData = layout;
        EXPECT_EQ(hex(d.selector), r.selectorB);
        EXPECT_EQ(hex(DunmarLUC::Layout::selector(r.version, 0)), "00000000");

        const Bytes info = DunmarLUC::Layout::infoMacInput(r.version, d);
        EXPECT_EQ(info.size(), 28u);
        EXPECT_EQ(hex(info), hex(cat(fromHex(r.info), fromHex(r.version == Version::V1 ? "0000" : ""))));

        // 72 bytes: status 4, info 26 or 28, info MAC 4, padding 2 or 0, selector 4 and layout 32.
        const Bytes all = DunmarLUC::Layout::layoutMacInput(r.version, d);
        EXPECT_EQ(all.size(), 72u);
        const Bytes byHand = cat(cat(cat(cat(cat(fromHex(StatusHex), fromHex(r.info)), infoMac), fromHex(r.padding)),
                                     fromHex(r.selectorB)),
                                 layout);
        EXPECT_EQ(hex(all), hex(byHand));
    }

    // Version 1: the two bytes after the info MAC play no part.
    Bytes common = cat(cat(fromHex(StatusHex), fromHex(InfoV1Hex)), fromHex("A0A1A2A3 5A5A 00000001 B0B1B2B3 C0C1C2C3"));
    // 5A5A sits at bytes 34 and 35, after the info MAC at bytes 30 to 33.
    const CardData withPadding = DunmarLUC::Layout::split(Version::V1, common, layout);
    // Zeroing those bytes must change neither the MAC input nor the decoded data.
    common[34] = common[35] = 0x00;
    const CardData without = DunmarLUC::Layout::split(Version::V1, common, layout);
    EXPECT_EQ(DunmarLUC::Layout::layoutMacInput(Version::V1, withPadding),
              DunmarLUC::Layout::layoutMacInput(Version::V1, without));
    EXPECT_EQ(texts(decode(1, withPadding)), texts(decode(1, without)));
    // From byte 30 on, the info pages hold the info MAC and then zeros, not the 5A5A that was
    // read.
    EXPECT_EQ(hex(DunmarLUC::Layout::infoPages(Version::V1, withPadding)).substr(60), "A0A1A2A30000");
}

// Missing keys throw out_of_range naming the key; a short electronic id also throws out_of_range.
TEST(DunmarLUCCodec, MapsTheEncoderRefuses)
{
    // Each row must throw out_of_range; a null what leaves the message unchecked.
    struct Row {
        const char* name;
        std::function<void(VariantMap&)> change;
        const char* what;
    } rows[] = {
        {"no status", [](VariantMap& m) { m.erase("blockStatusShortNumber"); }, "Key not found: blockStatusShortNumber"},
        {"no layout field", [](VariantMap& m) { m.erase("usageLog/ptoReference"); }, "Key not found: usageLog/ptoReference"},
        {"short electronic id", [](VariantMap& m) { m["info/cardElectronicId"] = Variant("A1B2C3"); }, nullptr},
    };
    for (int version : {1, 2}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + ", version " + std::to_string(version));
            VariantMap m = ticketMap(version);
            r.change(m);
            try {
                encode(version, m);
                ADD_FAILURE() << "encoded";
            } catch (const std::out_of_range& e) {
                if (r.what) {
                    EXPECT_EQ(std::string(e.what()), r.what);
                }
            }
        }
    }
    // Version 2 needs the rider type and its own first layout key.
    EXPECT_THROW(encode(2, ticketMap(1)), std::out_of_range);
    // Keys of no field are ignored.
    VariantMap extra = ticketMap(1);
    extra["info/unknown"] = Variant(5);
    EXPECT_EQ(hex(encode(1, extra).info), hex(encode(1, ticketMap(1)).info));
}

} // namespace
