// The Tira ticket's 128-byte record against buffers built by hand from the
// ticket layout (bit fields, DateC2 / DateTimeC2, check bytes).

#include "TiraBench.h"

#include <gtest/gtest.h>
#include <functional>
#include <nlohmann/json.hpp>

namespace {

using namespace TiraTest;
using json = nlohmann::json;

// The record with its blocks in plain form, as the reader decodes it.
// 2024-05-09T13:45:07 is the DateTimeC2 39 52 DB 47, 2023-12-31T23:59:58
// is 37 3F 7E FA; 2024-03-15 is the DateC2 1C6F.
Bytes goldenRecord()
{
    // The groups add up to 128 bytes: 12, then 16 three times to byte 60, 8 to byte 68, 16 three
    // times to byte 116, then 12. So the transaction data is bytes 28 to 67, TTRANS_OD 68 to 83,
    // TVALUE 84 to 99, TBACKUP 100 to 115 and the reload data 116 to 127.
    return hex("199C6F61 ABCD5566 7E012345"                   // issue data, certificate, backups
               "5A1E0500 17C34299 3952DB47 00000000"          // TPASS (plain), block padding
               "6AD1AC32 B6DEC507 04560789 3952DB47"          // plain transaction data 28-43
               "6AF1F439 80000001 0321EEEE FFFFFFFE"          // 44-59
               "373F7EFA 52DB4712"                            // 60-67, check byte 12
               "3952DB47 000000A4 12342345 0102A0B0"          // TTRANS_OD, check byte A4
               "39A2AB21 0A96BCDE 123456B6 00000000"          // TVALUE (plain), block padding
               "00010203 04050607 08090A0B 0C0D0E0F"          // TBACKUP
               "4955F00A 3952DB47 DEADBEEF");                 // reload data
}

// What goldenRecord() reads as, with the value types.
json goldenData()
{
    // Each value is paired with its Variant type name as typed() writes it; dt is the date-time
    // that the record holds in several places as 39 52 DB 47.
    const std::string dt = "2024-05-09T13:45:07Z";
    return {
        {"issueData/issueCenter", {"Int", "1"}},
        {"issueData/cardHolder", {"Int", "19"}},
        {"issueData/issueDate", {"String", "2024-03-15"}},
        {"issueData/keyVersion", {"Int", "1"}},
        {"issueData/mapVersion", {"Int", "2"}},
        {"issueData/cardStatus", {"Int", "1"}},
        {"issueData/issueCert", {"String", "ABCD"}},
        {"issueData/groupCDcodeBackup", {"Int", "126"}},
        {"issueData/typeAccumCntBackup", {"Int", "0"}},
        // (1 << 16 | 0x2345): hour 18, minute 13, second 5 on the null date.
        {"issueData/useDateBackup", {"String", "1990-01-01T18:13:05Z"}},
        {"passData/passIndex", {"Int", "5"}},
        {"passData/timeDevision", {"Int", "2"}},
        {"passData/startStatus", {"Int", "1"}},
        {"passData/passType", {"Int", "0"}},
        {"passData/permittedPeriod", {"Int", "30"}},
        {"passData/permittedCount", {"Int", "5"}},
        {"passData/transFlag", {"Int", "1"}},
        {"passData/discountCode", {"Int", "7"}},
        {"passData/passArea", {"Int", "120"}},
        {"passData/productAgencyId", {"Int", "3"}},
        {"passData/productGroupId", {"Int", "66"}},
        {"passData/productCode", {"Int", "153"}},
        {"passData/purchaseOrStartDate", {"String", dt}},
        {"usageLog/usingIndex", {"Int", "6"}},
        {"usageLog/transNo", {"Int", "21"}},
        {"usageLog/boardingType", {"Int", "2"}},
        {"usageLog/accTransCnt", {"Int", "17"}},
        {"usageLog/transGroupCd", {"Int", "5"}},
        {"usageLog/transCode", {"Int", "12"}},
        {"usageLog/passType", {"Int", "3"}},
        {"usageLog/passengersNr", {"Int", "2"}},
        {"usageLog/transVer", {"Int", "2"}},
        {"usageLog/firstTrip", {"Int", "1"}},
        {"usageLog/remainDayMin", {"Int", "183"}},
        {"usageLog/remainTripCnt", {"Int", "709"}},
        {"usageLog/zoneId", {"Int", "7"}},
        {"usageLog/routeId", {"Int", "1110"}},
        {"usageLog/stationId", {"Int", "1929"}},
        {"usageLog/useDateTime", {"String", dt}},
        {"usageLog/penaltyFare", {"Int", "6844"}},
        {"usageLog/accAmtBackup", {"Int", "5000"}},
        {"usageLog/tripStartDtBackup", {"String", dt}},
        {"usageLog/transDeviceId", {"UInt", "2147483649"}},
        {"usageLog/stageId", {"Int", "801"}},
        {"usageLog/vehicleId", {"UInt", "4294967294"}},
        {"usageLog/previousUseDate", {"String", "2023-12-31T23:59:58Z"}},
        {"usageLog/bccResult", {"Bool", "true"}},
        {"transOD/tripStartDate", {"String", dt}},
        {"transOD/bccODresult", {"Bool", "true"}},
        {"transOD/tripStartStationId", {"Int", "4660"}},
        {"transOD/accumCntDay", {"Int", "2"}},
        {"transOD/accumAmtDay", {"Int", "837"}},
        {"transOD/startStationId", {"Int", "258"}},
        {"transOD/endStationId", {"Int", "41136"}},
        {"value/valueIndex", {"Int", "3"}},
        {"value/trt", {"Int", "9"}},
        {"value/accumCntBackup", {"Int", "5"}},
        {"value/passRemainTrips", {"Int", "683"}},
        {"value/permittedZone", {"Int", "33"}},
        {"value/usedAmount", {"Int", "677"}},
        {"value/cardBalance", {"UInt", "179422"}},
        {"value/counter", {"UInt", "1193046"}},
        {"value/accTopUpCnt", {"Int", "45"}},
        {"value/airportIn", {"Int", "1"}},
        {"value/airportOut", {"Int", "0"}},
        {"topupLog/reloadIndex", {"Int", "4"}},
        {"topupLog/trt", {"Int", "9"}},
        {"topupLog/discountProfileCode", {"Int", "21"}},
        {"topupLog/reloadOrPassAmt", {"UInt", "126986"}},
        {"topupLog/reloadDateTime", {"String", dt}},
        {"topupLog/devIDorProdInfo", {"UInt", "3735928559"}},
    };
}

json typed(const VariantMap& data)
{
    // The names are indexed by the integer value of Variant::type(), so their order must follow
    // the order of Variant::Type.
    static const char* const names[] = {"Null", "String", "Int", "UInt", "Double", "Bool", "Map"};
    json out = json::object();
    for (const std::string& key : data.keys()) {
        const Variant& v = data[key];
        out[key] = json::array({names[static_cast<int>(v.type())], v.toString()});
    }
    return out;
}

using Encoder = std::function<bool(TiraLUCv1::CardReader&, Bytes&, const VariantMap&)>;

struct Section {
    const char* name;
    Encoder encode;
    // A half-open range: first is the first byte the encoder writes, end is one past its last.
    size_t first, end; // the bytes it fills
};

// Bytes 4 to 11, 24 to 67 and 96 to 115 belong to none of these encoders, and the test below
// requires each encoder to leave them zero.
const Section Sections[] = {
    {"serializeIssueData", [](TiraLUCv1::CardReader& r, Bytes& b, const VariantMap& d) { return r.serializeIssueData(b, d); }, 0, 4},
    {"serializePassData", [](TiraLUCv1::CardReader& r, Bytes& b, const VariantMap& d) { return r.serializePassData(b, d); }, 12, 24},
    {"serializeEncTransData", [](TiraLUCv1::CardReader& r, Bytes& b, const VariantMap& d) { return r.serializeEncTransData(b, d); }, 68, 84},
    {"serializeValueData", [](TiraLUCv1::CardReader& r, Bytes& b, const VariantMap& d) { return r.serializeValueData(b, d); }, 84, 96},
    {"serializeReloadData", [](TiraLUCv1::CardReader& r, Bytes& b, const VariantMap& d) { return r.serializeReloadData(b, d); }, 116, 128},
};

const Section& sectionOf(const std::string& name)
{
    for (const Section& s : Sections)
        if (name == s.name)
            return s;
    // An unknown encoder name throws, failing the test rather than skipping the row.
    throw std::invalid_argument(name);
}

class TiraTicketData : public ::testing::Test
{
protected:
    // bench is declared first, so it exists before reader binds to its reader.
    Bench bench{false};
    TiraLUCv1::CardReader& reader = *bench.reader;
};

TEST_F(TiraTicketData, EachEncoderFillsExactlyItsSectionAsBuiltByHand)
{
    const Bytes golden = goldenRecord();
    const VariantMap data = sampleData();
    for (const Section& s : Sections) {
        SCOPED_TRACE(s.name);
        // From a zero buffer the result must equal a zero buffer with only the encoder's own range
        // copied from the golden record; any byte outside that range shows up as a difference.
        Bytes buffer(128, 0x00);
        ASSERT_TRUE(s.encode(reader, buffer, data)) << reader.error().what();
        Bytes expected(128, 0x00);
        std::copy(golden.begin() + s.first, golden.begin() + s.end, expected.begin() + s.first);
        EXPECT_EQ(String::toHex(expected), String::toHex(buffer));
    }
}

TEST_F(TiraTicketData, DecodesEveryKeyOfAHandBuiltRecordWithItsType)
{
    // Decodes the plain record; every key with its type must match goldenData.
    const VariantMap data = reader.deserializeData(goldenRecord());
    EXPECT_EQ(goldenData(), typed(data));
}

TEST_F(TiraTicketData, WrittenFieldsReadBackUnchanged)
{
    const VariantMap data = sampleData();
    Bytes buffer(128, 0x00);
    // All five encoders write into one buffer; their ranges do not overlap, so none overwrites
    // another's bytes.
    for (const Section& s : Sections)
        ASSERT_TRUE(s.encode(reader, buffer, data)) << s.name;
    const VariantMap back = reader.deserializeData(buffer);
    // Every key of the sample data must read back with the same text.
    for (const std::string& key : data.keys())
        EXPECT_EQ(data[key].toString(), back[key].toString()) << key;
}

// Single fields, each encoded over the written data and read back.
TEST_F(TiraTicketData, FieldRowsEncodeAndReadBack)
{
    struct Row {
        const char* key;
        Variant value;
        const char* encoder;
        size_t at;
        const char* bytes;
        const char* readBack;
    };
    // Each row gives key, value, encoder, byte offset, expected hex and the text read back. For
    // usedAmount 0x41, 0x41 >> 6 = 1 goes into byte 88, and 0x41 & 0x3F = 1 shifted left by two
    // gives 0x04, which the balance bits 10 turn into 0x06. For cardBalance 0x3FFFF, byte 89 keeps
    // usedAmount 677's low six bits (0x25, giving 0x94) and adds 11, so 0x97. The text "0x0B" is
    // taken as hex 11 in the low nibble of byte 84, beside value index 3.
    const Row rows[] = {
        {"passData/passArea", 120, "serializePassData", 17, "C3", "120"},
        {"passData/passArea", 150, "serializePassData", 17, "F3", "150"},
        {"transOD/accumAmtDay", 0x345, "serializeEncTransData", 78, "2345", "837"},
        {"value/counter", 0x123456u, "serializeValueData", 92, "123456", "1193046"},
        {"value/counter", 0xFFFFFFu, "serializeValueData", 92, "FFFFFF", "16777215"},
        // usedAmount: high 8 bits in byte 88, low 6 in bits 7-2 of byte 89,
        // the balance's bits 17-16 (here 10) staying in bits 1-0.
        {"value/usedAmount", 0x3FFF, "serializeValueData", 88, "FFFE", "16383"},
        {"value/usedAmount", 0x0041, "serializeValueData", 88, "0106", "65"},
        {"value/cardBalance", 0x3FFFFu, "serializeValueData", 89, "97FFFF", "262143"},
        {"topupLog/reloadOrPassAmt", 0x3FFFFu, "serializeReloadData", 117, "57FFFF", "262143"},
        {"issueData/issueDate", "2073-12-31", "serializeIssueData", 1, "FF9F", "2073-12-31"},
        // Before 2010 the field holds zero, which reads as the null date.
        {"transOD/tripStartDate", "2009-06-01T10:00:00Z", "serializeEncTransData", 68, "00000000",
         "1990-01-01T00:00:00Z"},
        {"value/trt", "0x0B", "serializeValueData", 84, "3B", "11"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " = " + r.value.toString());
        VariantMap data = sampleData();
        // Only one key of the valid sample changes, so any difference comes from that field.
        data[r.key] = r.value;
        Bytes buffer(128, 0x00);
        ASSERT_TRUE(sectionOf(r.encoder).encode(reader, buffer, data)) << reader.error().what();
        const Bytes expected = hex(r.bytes);
        // Only the bytes from at onward, as many as expected holds, are compared; the rest of the
        // section is not checked here.
        EXPECT_EQ(r.bytes, String::toHex(slice(buffer, r.at, expected.size())));
        const VariantMap back = reader.deserializeData(buffer);
        EXPECT_EQ(r.readBack, back[r.key].toString());
    }
}

// A value the field cannot hold exactly fails the encoder, names the key and
// leaves the buffer as it was.
TEST_F(TiraTicketData, ValuesTheirFieldCannotHoldAreRefused)
{
    struct Row {
        const char* key;
        Variant value;
        const char* encoder;
    };
    // Each value lies out of its field's range, between values it can hold (passArea 125, while
    // 120 and 150 pass), below zero, is no number, is no date, or comes after 2073-12-31, the last
    // issue date accepted above.
    const Row rows[] = {
        {"passData/passArea", 125, "serializePassData"},
        {"passData/passArea", 160, "serializePassData"},
        {"value/counter", 0x1000000u, "serializeValueData"},
        {"value/usedAmount", 0x4000, "serializeValueData"},
        {"value/cardBalance", 0x40000u, "serializeValueData"},
        {"transOD/accumAmtDay", 0x1000, "serializeEncTransData"},
        {"issueData/cardHolder", 32, "serializeIssueData"},
        {"issueData/keyVersion", 4, "serializeIssueData"},
        {"topupLog/discountProfileCode", 64, "serializeReloadData"},
        {"passData/permittedCount", -1, "serializePassData"},
        {"passData/productCode", "abc", "serializePassData"},
        {"issueData/issueDate", "2024-02-30", "serializeIssueData"},
        {"issueData/issueDate", "2074-01-01", "serializeIssueData"},
        {"topupLog/reloadDateTime", "yesterday", "serializeReloadData"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " = " + r.value.toString());
        VariantMap data = sampleData();
        data[r.key] = r.value;
        // The 0xEE fill shows any byte the failed encoder touched.
        Bytes buffer(128, 0xEE);
        EXPECT_FALSE(sectionOf(r.encoder).encode(reader, buffer, data));
        EXPECT_EQ(Bytes(128, 0xEE), buffer);
        EXPECT_EQ(202, reader.error().code());
        // The message names the encoder, the key and the value's text, and the code is 202.
        EXPECT_EQ(std::string(r.encoder) + ": Invalid value for '" + r.key + "': " + r.value.toString(),
                  reader.error().what());
    }
}

TEST_F(TiraTicketData, AMissingKeyFailsItsEncoder)
{
    VariantMap data = sampleData();
    // A missing key fails the encoder with a different message from a bad value, and the buffer
    // still stays untouched.
    data.erase("passData/productCode");
    Bytes buffer(128, 0x00);
    EXPECT_FALSE(reader.serializePassData(buffer, data));
    EXPECT_EQ("serializePassData: Key not found: passData/productCode", reader.error().what());
    EXPECT_EQ(Bytes(128, 0x00), buffer);

    // The whole record stops there, before any SAM command.
    EXPECT_TRUE(reader.serializeData(data).empty());
    // serializeData stops at the same key, returns no bytes and keeps the encoder's message.
    EXPECT_EQ("serializePassData: Key not found: passData/productCode", reader.error().what());
}

TEST_F(TiraTicketData, TripBlockCheckByteMakesTheBlockXorToZero)
{
    Bytes buffer(128, 0x00);
    ASSERT_TRUE(reader.serializeEncTransData(buffer, sampleData()));
    // makeBCC XORs the bytes, so a block whose check byte is set to match XORs to zero as a whole.
    EXPECT_EQ(0, TiraLUCv1::CardReader::makeBCC(slice(buffer, 68, 16)));
    EXPECT_TRUE(reader.deserializeData(buffer)["transOD/bccODresult"].toBool());
    // Flipping the low bit of any of bytes 68 to 83, the check byte included, makes the XOR
    // nonzero.
    for (size_t i = 68; i < 84; ++i) {
        Bytes flipped = buffer;
        flipped[i] ^= 0x01;
        const VariantMap data = reader.deserializeData(flipped);
        EXPECT_FALSE(data["transOD/bccODresult"].toBool()) << "byte " << i;
        // The rest of the section is decoded all the same.
        EXPECT_EQ(2, data["transOD/accumCntDay"].toInt()) << "byte " << i;
    }
}

TEST_F(TiraTicketData, ZeroTransactionDataReadsAsZerosAndTheNullDate)
{
    Bytes buffer = goldenRecord();
    // 40 zero bytes (28 to 67) XOR to zero, so the check still passes on a blank block.
    std::fill(buffer.begin() + 28, buffer.begin() + 68, 0x00);
    const VariantMap data = reader.deserializeData(buffer);
    EXPECT_TRUE(data["usageLog/bccResult"].toBool());
    for (const std::string& key : data.keys()) {
        if (key.rfind("usageLog/", 0) != 0 || key == "usageLog/bccResult")
            continue;
        const Variant& v = data[key];
        if (v.type() == Variant::Type::String)
            EXPECT_EQ("1990-01-01T00:00:00Z", v.toString()) << key;
        else
            EXPECT_EQ(0, v.toInt()) << key;
    }

    // Flipping bit 4 of byte 50 inside that block makes the XOR nonzero.
    buffer[50] ^= 0x10;
    EXPECT_FALSE(reader.deserializeData(buffer)["usageLog/bccResult"].toBool());
}

TEST_F(TiraTicketData, BackupBlockIsKeptWithoutKeys)
{
    // No backup exists until a record has been decoded.
    EXPECT_TRUE(reader.backup().empty());
    Bytes buffer = goldenRecord();
    const VariantMap data = reader.deserializeData(buffer);
    EXPECT_EQ(hex("000102030405060708090A0B0C0D0E0F"), reader.backup());
    // The backup bytes add no keys: the key count equals goldenData's.
    EXPECT_EQ(goldenData().size(), data.keys().size());

    // Changing bytes 100 to 115 alone changes the backup on the next decode.
    std::fill(buffer.begin() + 100, buffer.begin() + 116, 0xA5);
    reader.deserializeData(buffer);
    EXPECT_EQ(Bytes(16, 0xA5), reader.backup());
}

TEST_F(TiraTicketData, AShortBufferIsRefused)
{
    reader.deserializeData(goldenRecord());
    // 127 bytes is one short of 128: the result is an empty map and an error giving both lengths.
    const VariantMap data = reader.deserializeData(Bytes(127, 0x00));
    EXPECT_TRUE(data.keys().empty());
    EXPECT_EQ("deserializeData: Wrong data length (expected: 128 - received: 127)", reader.error().what());
    // The backup of the last good record stays.
    EXPECT_EQ(16u, reader.backup().size());

    Bytes shortBuffer(100, 0x00);
    // The reload section ends at byte 128, beyond a 100-byte buffer, so the encoder fails and
    // writes nothing.
    EXPECT_FALSE(reader.serializeReloadData(shortBuffer, sampleData()));
    EXPECT_EQ(Bytes(100, 0x00), shortBuffer);
}

TEST_F(TiraTicketData, MakeBCC)
{
    // The XOR of no bytes is 0, 1 ^ 2 ^ 3 is 0, and a single byte is its own XOR.
    EXPECT_EQ(0, TiraLUCv1::CardReader::makeBCC({}));
    EXPECT_EQ(0x00, TiraLUCv1::CardReader::makeBCC({0x01, 0x02, 0x03}));
    EXPECT_EQ(0xA5, TiraLUCv1::CardReader::makeBCC({0xA5}));
}

} // namespace
