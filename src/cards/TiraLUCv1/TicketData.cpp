// The ticket's 128-byte record: card data to buffer and back.

#include "cards/TiraLUCv1/CardReader.h"

#include "cards/PexoFamily/Fields.h"
#include "cards/TiraLUCv1/TicketLayout.h"
#include "rfid/CardUtils.h"

#include "Vastrel/DateTime.h"
#include "Vastrel/String.h"

#include <stdexcept>

namespace TiraLUCv1 {

namespace Fields = Pexo::Fields;
using Bytes = CardReader::Bytes;
using namespace Layout;

namespace {

// DateC2 and DateTimeC2 hold the years 2010 to 2073.
constexpr int LastYear = 2073;

// Declared noreturn: every caller below relies on it to leave the section, so a rejected value
// never reaches the buffer.
[[noreturn]] void invalid(const std::string& key, const std::string& text)
{
    invalidFieldValue(key, text);
}

uint32_t number(const VariantMap& data, const std::string& key, unsigned bits)
{
    return Fields::number(data, key, bits);
}

// A value stored in units (the pass area in tens): it must be a whole number
// of units that fits the field.
uint32_t units(const VariantMap& data, const std::string& key, unsigned bits, uint32_t unit)
{
    const uint32_t value = number(data, key, 32);
    // With unit 10 and 4 bits, 30 gives 3 and 35 fails the remainder test. 160 gives 16, and
    // because 16 >> 4 is non-zero it is rejected as too wide.
    if (value % unit != 0 || (value / unit) >> bits)
        invalid(key, data[key].toString());
    return value / unit;
}

uint16_t dateC2(const VariantMap& data, const std::string& key)
{
    const std::string text = data[key].toString();
    Date date;
    // Years past 2073 are refused because DateC2 ends there.
    if (!date.tryFromString(text, Fields::DateFormat) || date.year() > LastYear)
        invalid(key, text);
    Bytes b(2);
    BytePosition it(b);
    pushReverseDateC2(it, date);
    // The two encoded bytes, first one high, so serializeIssueData can place bits 14-8 and 7-0
    // separately.
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

void pushDateTime(Bytes& buffer, size_t at, const VariantMap& data, const std::string& key)
{
    const std::string text = data[key].toString();
    DateTime value;
    if (!value.tryFromString(text, Fields::DateTimeFormat) || value.year() > LastYear)
        invalid(key, text);
    BytePosition it(buffer, at);
    // Writes from offset at, into the four bytes that dateTimeText later reads back with getLong.
    pushReverseDateTimeC2(it, value);
}

// Big-endian, so 0x1234 becomes 0x12, 0x34. Bits above 16 are dropped, so callers mask or shift
// first.
void putShort(Bytes& b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

uint32_t getShort(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at] << 8 | b[at + 1]);
}

uint32_t getLong(const Bytes& b, size_t at)
{
    // Two big-endian shorts: bytes 12 34 56 78 give 0x12345678.
    return getShort(b, at) << 16 | getShort(b, at + 2);
}

std::string dateTimeText(uint32_t value)
{
    // Splits the value back into four big-endian bytes so the C2 decoder reads them as they were
    // stored.
    Bytes b = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
               static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    BytePosition it(b);
    return popReverseDateTimeC2(it).toString(Fields::DateTimeFormat);
}

std::string dateTimeText(const Bytes& b, size_t at)
{
    return dateTimeText(getLong(b, at));
}

uint8_t bcc(const Bytes& b, size_t first, size_t end)
{
    // Starts at zero, so an empty range gives 0.
    uint8_t x = 0;
    for (size_t i = first; i < end; ++i)
        x ^= b[i];
    return x;
}

void requireRecord(const Bytes& buffer)
{
    // Only a short buffer is refused; a longer one passes, and no section reads past byte 127.
    if (buffer.size() < CardReader::DataSize)
        throw std::invalid_argument(String::format("Wrong data length (expected: %d - received: %d)",
                                                   static_cast<int>(CardReader::DataSize),
                                                   static_cast<int>(buffer.size())));
}

} // namespace

uint8_t CardReader::makeBCC(const Bytes& bytes)
{
    return bcc(bytes, 0, bytes.size());
}

bool CardReader::encodeSection(const char* operation, Bytes& buffer, const std::function<void(Bytes&)>& fill)
{
    try {
        // Checked first so every section can index bytes up to 127 without bounds checks.
        requireRecord(buffer);
        // Every value is checked before the buffer changes.
        Bytes section = buffer;
        // A throw part way through fill discards the half-written copy.
        fill(section);
        // The swap commits all of the section's bytes at once; the old content leaves with the
        // copy.
        buffer.swap(section);
        return true;
    } catch (const std::exception& e) {
        setError(operation, e.what());
        return false;
    }
}

// ---------------------------------------------------------------- encoding

CardReader::Bytes CardReader::serializeData(const VariantMap& data)
{
    // Zero-filled: the ranges no section writes and the reserved bytes come from here, not from
    // the data.
    Bytes buffer(DataSize, 0x00);
    // Each encrypt step follows its own serialize because it replaces those plain bytes in the
    // buffer. && stops at the first failure, whose error the failing step has already recorded.
    if (serializeIssueData(buffer, data) && serializePassData(buffer, data) && encryptPassData(buffer, data) &&
        serializeValueData(buffer, data) && encryptValueData(buffer, data) && serializeEncTransData(buffer, data) &&
        encryptEncTransData(buffer, data) && serializeReloadData(buffer, data))
        return buffer;
    // Partly built sections are dropped together with the local buffer.
    return Bytes();
}

bool CardReader::serializeIssueData(Bytes& buffer, const VariantMap& data)
{
    return encodeSection("serializeIssueData", buffer, [&](Bytes& b) {
        const uint32_t centre = number(data, "issueData/issueCenter", 4);
        const uint32_t holder = number(data, "issueData/cardHolder", 5);
        const uint16_t date = dateC2(data, "issueData/issueDate");
        const uint32_t keyVersion = number(data, "issueData/keyVersion", 2);
        const uint32_t mapVersion = number(data, "issueData/mapVersion", 2);
        const uint32_t status = number(data, "issueData/cardStatus", 4);
        // Byte 0 holds the centre in the high nibble and the holder's bits 4-1 in the low one.
        // Centre 1 and holder 19 (10011b) give 0x19, and holder bit 0 goes to byte 1.
        b[0] = static_cast<uint8_t>(centre << 4 | holder >> 1);
        // The date's top bit is always clear: bit 7 of byte 1 is the holder's bit 0.
        b[1] = static_cast<uint8_t>((holder & 1) << 7 | (date >> 8 & 0x7F));
        b[2] = static_cast<uint8_t>(date);
        // Byte 3 holds the key version in bits 7-6, the map version in 5-4 and the status in 3-0.
        // Key version 1, map 2 and status 3 give 0x63.
        b[3] = static_cast<uint8_t>(keyVersion << 6 | mapVersion << 4 | status);
    });
}

bool CardReader::serializePassData(Bytes& buffer, const VariantMap& data)
{
    return encodeSection("serializePassData", buffer, [&](Bytes& b) {
        const uint32_t index = number(data, "passData/passIndex", 4);
        const uint32_t division = number(data, "passData/timeDevision", 2);
        const uint32_t startStatus = number(data, "passData/startStatus", 1);
        const uint32_t passType = number(data, "passData/passType", 1);
        const uint32_t period = number(data, "passData/permittedPeriod", 8);
        const uint32_t count = number(data, "passData/permittedCount", 8);
        const uint32_t transFlag = number(data, "passData/transFlag", 1);
        const uint32_t discount = number(data, "passData/discountCode", 4);
        const uint32_t area = units(data, "passData/passArea", 4, 10);
        const uint32_t agency = number(data, "passData/productAgencyId", 4);
        const uint32_t group = number(data, "passData/productGroupId", 8);
        const uint32_t product = number(data, "passData/productCode", 8);
        // Byte 12 holds the index in bits 7-4, the time division in 3-2, the start status in bit 1
        // and the pass type in bit 0.
        b[PassBlock] = static_cast<uint8_t>(index << 4 | division << 2 | startStatus << 1 | passType);
        b[PassBlock + 1] = static_cast<uint8_t>(period);
        b[PassBlock + 2] = static_cast<uint8_t>(count);
        b[PassBlock + 3] = 0x00;
        b[PassBlock + 4] = static_cast<uint8_t>(transFlag << 4 | discount);
        // passArea arrives in tens: 30 is stored as 3 in the high nibble, beside the agency's four
        // bits.
        b[PassBlock + 5] = static_cast<uint8_t>(area << 4 | agency);
        b[PassBlock + 6] = static_cast<uint8_t>(group);
        b[PassBlock + 7] = static_cast<uint8_t>(product);
        // Bytes 20-23 close the 12 plain bytes that encryptPassData later turns into the 16-byte
        // block.
        pushDateTime(b, PassBlock + 8, data, "passData/purchaseOrStartDate");
    });
}

bool CardReader::serializeEncTransData(Bytes& buffer, const VariantMap& data)
{
    return encodeSection("serializeEncTransData", buffer, [&](Bytes& b) {
        const uint32_t tripStation = number(data, "transOD/tripStartStationId", 16);
        const uint32_t countDay = number(data, "transOD/accumCntDay", 4);
        const uint32_t amountDay = number(data, "transOD/accumAmtDay", 12);
        const uint32_t start = number(data, "transOD/startStationId", 16);
        const uint32_t end = number(data, "transOD/endStationId", 16);
        // Bytes 68-71; the rest of the block is set below.
        pushDateTime(b, TripBlock, data, "transOD/tripStartDate");
        b[TripBlock + 4] = b[TripBlock + 5] = b[TripBlock + 6] = 0x00;
        // Cleared before the XOR so the check byte's earlier value does not enter its own sum.
        b[TripBlockCheck] = 0x00;
        putShort(b, TripBlock + 8, tripStation);
        // The count goes in the high nibble, then the 12-bit day amount is split 4 + 8. Count 5
        // and amount 0xABC give 0x5A, 0xBC.
        b[TripBlock + 10] = static_cast<uint8_t>(countDay << 4 | amountDay >> 8);
        b[TripBlock + 11] = static_cast<uint8_t>(amountDay);
        putShort(b, TripBlock + 12, start);
        putShort(b, TripBlock + 14, end);
        // The check byte makes the XOR of the whole block zero.
        b[TripBlockCheck] = bcc(b, TripBlock, TripBlock + BlockSize);
    });
}

bool CardReader::serializeValueData(Bytes& buffer, const VariantMap& data)
{
    return encodeSection("serializeValueData", buffer, [&](Bytes& b) {
        const uint32_t index = number(data, "value/valueIndex", 4);
        const uint32_t trt = number(data, "value/trt", 4);
        const uint32_t countBackup = number(data, "value/accumCntBackup", 3);
        const uint32_t remainTrips = number(data, "value/passRemainTrips", 10);
        const uint32_t zone = number(data, "value/permittedZone", 8);
        const uint32_t used = number(data, "value/usedAmount", 14);
        const uint32_t balance = number(data, "value/cardBalance", 18);
        const uint32_t counter = number(data, "value/counter", 24);
        const uint32_t topUps = number(data, "value/accTopUpCnt", 6);
        const uint32_t airportIn = number(data, "value/airportIn", 1);
        const uint32_t airportOut = number(data, "value/airportOut", 1);
        b[ValueBlock] = static_cast<uint8_t>(index << 4 | trt);
        // The backup count goes in bits 7-5 and the trips' bits 9-8 in bits 1-0; bits 4-2 stay
        // zero.
        b[ValueBlock + 1] = static_cast<uint8_t>(countBackup << 5 | remainTrips >> 8);
        b[ValueBlock + 2] = static_cast<uint8_t>(remainTrips);
        b[ValueBlock + 3] = static_cast<uint8_t>(zone);
        // The used amount's high 8 bits, then its low 6 bits above the
        // balance's bits 17-16.
        b[ValueBlock + 4] = static_cast<uint8_t>(used >> 6);
        // Used 4660 (0x1234) gives 0x48 and low bits 0x34. Balance 0x2ABCD adds 2, so bytes 88-91
        // become 0x48, 0xD2, 0xAB, 0xCD.
        b[ValueBlock + 5] = static_cast<uint8_t>((used & 0x3F) << 2 | balance >> 16);
        putShort(b, ValueBlock + 6, balance & 0xFFFF);
        // The 24-bit counter goes in bytes 92-94, most significant first.
        b[ValueBlock + 8] = static_cast<uint8_t>(counter >> 16);
        putShort(b, ValueBlock + 9, counter & 0xFFFF);
        // Byte 95 holds the top-up count in bits 7-2 and the airport in and out flags in bits 1
        // and 0. It is the last plain byte before encipherment.
        b[ValueBlock + 11] = static_cast<uint8_t>(topUps << 2 | airportIn << 1 | airportOut);
    });
}

bool CardReader::serializeReloadData(Bytes& buffer, const VariantMap& data)
{
    return encodeSection("serializeReloadData", buffer, [&](Bytes& b) {
        const uint32_t index = number(data, "topupLog/reloadIndex", 4);
        const uint32_t trt = number(data, "topupLog/trt", 4);
        const uint32_t profile = number(data, "topupLog/discountProfileCode", 6);
        const uint32_t amount = number(data, "topupLog/reloadOrPassAmt", 18);
        const uint32_t device = number(data, "topupLog/devIDorProdInfo", 32);
        // Byte 116 holds the index and trt nibbles; byte 117 holds the 6-bit profile above the
        // amount's bits 17-16.
        b[ReloadData] = static_cast<uint8_t>(index << 4 | trt);
        b[ReloadData + 1] = static_cast<uint8_t>(profile << 2 | amount >> 16);
        putShort(b, ReloadData + 2, amount & 0xFFFF);
        // Bytes 120-123, then the 32-bit device value big-endian in bytes 124-127.
        pushDateTime(b, ReloadData + 4, data, "topupLog/reloadDateTime");
        putShort(b, ReloadData + 8, device >> 16);
        putShort(b, ReloadData + 10, device & 0xFFFF);
    });
}

// ---------------------------------------------------------------- decoding

VariantMap CardReader::deserializeData(const Bytes& buffer)
{
    VariantMap data;
    try {
        // Only the length is checked; the blocks are decoded as they stand, deciphered or not.
        requireRecord(buffer);
    } catch (const std::exception& e) {
        setError("deserializeData", e.what());
        // Returns an empty map with the error recorded. No section runs, and backup() keeps its
        // earlier bytes.
        return data;
    }
    deserializeIssueData(buffer, data);
    deserializePassData(buffer, data);
    deserializePlainTransData(buffer, data);
    deserializeEncTransData(buffer, data);
    // The only section step that changes the reader: it replaces m_backup even though it adds no
    // keys.
    deserializeBackupData(buffer, data);
    deserializeValueData(buffer, data);
    deserializeReloadData(buffer, data);
    return data;
}

void CardReader::deserializeBackupData(const Bytes& buffer, VariantMap&)
{
    // Bytes 100-115, kept raw for the repair of a torn block.
    m_backup.assign(buffer.begin() + BackupBlock, buffer.begin() + BackupBlock + BlockSize);
}

void CardReader::deserializeIssueData(const Bytes& b, VariantMap& data) const
{
    data["issueData/issueCenter"] = static_cast<int>(b[0] >> 4);
    // Reverses the packing: the low nibble of byte 0 gives holder bits 4-1, and bit 7 of byte 1
    // gives bit 0.
    data["issueData/cardHolder"] = static_cast<int>((b[0] & 0x0F) << 1 | b[1] >> 7);
    // Bit 7 is masked off because it belongs to the holder, leaving the 15 date bits.
    Bytes date = {static_cast<uint8_t>(b[1] & 0x7F), b[2]};
    BytePosition it(date);
    data["issueData/issueDate"] = popReverseDateC2(it).toString(Fields::DateFormat);
    data["issueData/keyVersion"] = static_cast<int>(b[3] >> 6);
    data["issueData/mapVersion"] = static_cast<int>(b[3] >> 4 & 0x03);
    data["issueData/cardStatus"] = static_cast<int>(b[3] & 0x0F);
    // Bytes 4-5, the issuer certificate, as hex text.
    data["issueData/issueCert"] = String::toHex(&b[4], 2);
    // Bytes 8-11 hold backups that serializeData leaves zero. Bit 0 of byte 9 is the top bit of
    // the 17-bit time below.
    data["issueData/groupCDcodeBackup"] = static_cast<int>(b[8]);
    data["issueData/typeAccumCntBackup"] = static_cast<int>(b[9] >> 1);
    // The low 17 bits of a date-time: a time of day on the null date.
    data["issueData/useDateBackup"] =
        dateTimeText(static_cast<uint32_t>((b[9] & 1) << 16) | getShort(b, 10));
}

void CardReader::deserializePassData(const Bytes& b, VariantMap& data) const
{
    const size_t p = PassBlock;
    // Inverse of serializePassData; the reserved byte 15 is not read.
    data["passData/passIndex"] = static_cast<int>(b[p] >> 4);
    data["passData/timeDevision"] = static_cast<int>(b[p] >> 2 & 0x03);
    data["passData/startStatus"] = static_cast<int>(b[p] >> 1 & 0x01);
    data["passData/passType"] = static_cast<int>(b[p] & 0x01);
    data["passData/permittedPeriod"] = static_cast<int>(b[p + 1]);
    data["passData/permittedCount"] = static_cast<int>(b[p + 2]);
    data["passData/transFlag"] = static_cast<int>(b[p + 4] >> 4 & 0x01);
    data["passData/discountCode"] = static_cast<int>(b[p + 4] & 0x0F);
    // Stored in tens: a nibble of 3 comes back as 30.
    data["passData/passArea"] = static_cast<int>((b[p + 5] >> 4) * 10);
    data["passData/productAgencyId"] = static_cast<int>(b[p + 5] & 0x0F);
    data["passData/productGroupId"] = static_cast<int>(b[p + 6]);
    data["passData/productCode"] = static_cast<int>(b[p + 7]);
    data["passData/purchaseOrStartDate"] = dateTimeText(b, p + 8);
}

void CardReader::deserializePlainTransData(const Bytes& b, VariantMap& data) const
{
    // Bytes 28-67 are the plain last-use record. serializeData leaves them zero, so a freshly
    // encoded buffer decodes from zero bytes here.
    data["usageLog/usingIndex"] = static_cast<int>(b[28] >> 4);
    // transNo spans two bytes: the low nibble of byte 28 gives bits 4-1, and bit 7 of byte 29
    // gives bit 0.
    data["usageLog/transNo"] = static_cast<int>((b[28] & 0x0F) << 1 | b[29] >> 7);
    data["usageLog/boardingType"] = static_cast<int>(b[29] >> 5 & 0x03);
    data["usageLog/accTransCnt"] = static_cast<int>(b[29] & 0x1F);
    data["usageLog/transGroupCd"] = static_cast<int>(b[30] >> 5);
    data["usageLog/transCode"] = static_cast<int>(b[30] & 0x1F);
    data["usageLog/passType"] = static_cast<int>(b[31] >> 4);
    data["usageLog/passengersNr"] = static_cast<int>(b[31] & 0x0F);
    data["usageLog/transVer"] = static_cast<int>(b[32] >> 6);
    data["usageLog/firstTrip"] = static_cast<int>(b[32] >> 2 & 0x03);
    // remainDayMin takes bits 1-0 of byte 32 as its bits 7-6, and bits 7-2 of byte 33 as bits 5-0.
    data["usageLog/remainDayMin"] = static_cast<int>((b[32] & 0x03) << 6 | b[33] >> 2);
    data["usageLog/remainTripCnt"] = static_cast<int>((b[33] & 0x03) << 8 | b[34]);
    data["usageLog/zoneId"] = static_cast<int>(b[35]);
    data["usageLog/routeId"] = static_cast<int>(getShort(b, 36));
    data["usageLog/stationId"] = static_cast<int>(getShort(b, 38));
    data["usageLog/useDateTime"] = dateTimeText(b, 40);
    // penaltyFare is 14 bits: all of byte 44, then the top six bits of byte 45. Its low two bits
    // start accAmtBackup, which is stored in tens.
    data["usageLog/penaltyFare"] = static_cast<int>(b[44] << 6 | b[45] >> 2);
    data["usageLog/accAmtBackup"] = static_cast<int>(((b[45] & 0x03) << 8 | b[46]) * 10);
    // Byte 47 leads the date-time; its other three bytes are 64 to 66.
    data["usageLog/tripStartDtBackup"] =
        dateTimeText(static_cast<uint32_t>(b[47]) << 24 | static_cast<uint32_t>(b[64]) << 16 | getShort(b, 65));
    // Unsigned, so a 32-bit id with its top bit set stays positive.
    data["usageLog/transDeviceId"] = static_cast<unsigned int>(getLong(b, 48));
    data["usageLog/stageId"] = static_cast<int>(getShort(b, 52));
    data["usageLog/vehicleId"] = static_cast<unsigned int>(getLong(b, 56));
    data["usageLog/previousUseDate"] = dateTimeText(b, 60);
    // True when the XOR of bytes 28-66 equals byte 67.
    data["usageLog/bccResult"] = bcc(b, PlainTrans, PlainTransCheck) == b[PlainTransCheck];
}

void CardReader::deserializeEncTransData(const Bytes& b, VariantMap& data) const
{
    const size_t p = TripBlock;
    // Bytes 68-71 as a date-time; bytes 72-75 are not read.
    data["transOD/tripStartDate"] = dateTimeText(b, p);
    // bccODresult is true when the XOR of bytes 68-82 equals byte 83.
    data["transOD/bccODresult"] = bcc(b, p, p + BlockSize - 1) == b[p + BlockSize - 1];
    data["transOD/tripStartStationId"] = static_cast<int>(getShort(b, p + 8));
    data["transOD/accumCntDay"] = static_cast<int>(b[p + 10] >> 4);
    // The 12-bit day amount: the low nibble of byte 78 above byte 79.
    data["transOD/accumAmtDay"] = static_cast<int>((b[p + 10] & 0x0F) << 8 | b[p + 11]);
    data["transOD/startStationId"] = static_cast<int>(getShort(b, p + 12));
    data["transOD/endStationId"] = static_cast<int>(getShort(b, p + 14));
}

void CardReader::deserializeValueData(const Bytes& b, VariantMap& data) const
{
    const size_t p = ValueBlock;
    data["value/valueIndex"] = static_cast<int>(b[p] >> 4);
    data["value/trt"] = static_cast<int>(b[p] & 0x0F);
    data["value/accumCntBackup"] = static_cast<int>(b[p + 1] >> 5);
    // Only bits 1-0 of byte 85 belong to the trip count; bits 4-2 are skipped.
    data["value/passRemainTrips"] = static_cast<int>((b[p + 1] & 0x03) << 8 | b[p + 2]);
    data["value/permittedZone"] = static_cast<int>(b[p + 3]);
    // usedAmount takes bits 13-6 from byte 88, and bits 5-0 from the top six bits of byte 89.
    data["value/usedAmount"] = static_cast<int>(b[p + 4] << 6 | b[p + 5] >> 2);
    // Balance bits 17-16 come from the low bits of byte 89, then bytes 90-91.
    data["value/cardBalance"] = static_cast<unsigned int>((b[p + 5] & 0x03) << 16 | getShort(b, p + 6));
    // The 24-bit counter from bytes 92-94.
    data["value/counter"] = static_cast<unsigned int>(b[p + 8] << 16 | getShort(b, p + 9));
    data["value/accTopUpCnt"] = static_cast<int>(b[p + 11] >> 2);
    data["value/airportIn"] = static_cast<int>(b[p + 11] >> 1 & 0x01);
    data["value/airportOut"] = static_cast<int>(b[p + 11] & 0x01);
}

void CardReader::deserializeReloadData(const Bytes& b, VariantMap& data) const
{
    const size_t p = ReloadData;
    data["topupLog/reloadIndex"] = static_cast<int>(b[p] >> 4);
    data["topupLog/trt"] = static_cast<int>(b[p] & 0x0F);
    data["topupLog/discountProfileCode"] = static_cast<int>(b[p + 1] >> 2);
    // The 18-bit amount: bits 1-0 of byte 117, then bytes 118-119.
    data["topupLog/reloadOrPassAmt"] = static_cast<unsigned int>((b[p + 1] & 0x03) << 16 | getShort(b, p + 2));
    data["topupLog/reloadDateTime"] = dateTimeText(b, p + 4);
    // Bytes 124-127 as one unsigned 32-bit value.
    data["topupLog/devIDorProdInfo"] = static_cast<unsigned int>(getLong(b, p + 8));
}

} // namespace TiraLUCv1
