// The contract, event-log and special-event files of KeltoDESv1::CardReader.

#include "cards/KeltoDESv1/CardReader.h"

#include "cards/KeltoDESv1/KeltoUtils.h"

#include "Vastrel/String.h"

#include <stdexcept>
#include <vector>

namespace KeltoDESv1 {

using namespace KeltoUtils;

namespace {

// Chooses how pop reads a field: Number takes exactly the field's width in bits, while Date and
// Time go through BitReader's dateC and time2 readers, which never see the width.
enum class Kind { Number, Date, Time };

// One entry of a bitmap-driven layout. The width is only used for Number fields; for Date and Time
// it just records the layout.
struct Field {
    const char* key; // below the record's prefix
    int width;
    Kind kind;
};

// Builds the key as prefix + "/" + key, so prefix "contract3" with key "tariff" stores
// "contract3/tariff", overwriting any earlier value. Each call reads from the reader's current
// position, so the order of calls must match the bit order of the record. Dates become "%Y-%m-%d"
// text and times "%H:%M:%S" text.
void pop(VariantMap& data, BitReader& in, const std::string& prefix, const Field& f)
{
    const std::string key = prefix + "/" + f.key;
    switch (f.kind) {
    case Kind::Number:
        data[key] = Variant(in.bits(f.width));
        break;
    case Kind::Date:
        data[key] = Variant(in.dateC().toString("%Y-%m-%d"));
        break;
    case Kind::Time:
        data[key] = Variant(in.time2().toString("%H:%M:%S"));
        break;
    }
}

// The fields each bit of a bitmap announces, bit 0 first.
using Group = std::vector<Field>;

// Bit i of the bitmap selects groups[i], tested from bit 0 upward, and each selected group's
// fields are read in the order listed. Bits at or above groups.size() are skipped. Example: bitmap
// 0b0101 over the four leading contract groups reads provider (8 bits), then serialNumber (32
// bits).
void popGroups(VariantMap& data, BitReader& in, const std::string& prefix, uint32_t bitmap,
               const std::vector<Group>& groups)
{
    for (std::size_t bit = 0; bit < groups.size(); ++bit)
        if (bitmap & 1u << bit)
            for (const Field& f : groups[bit])
                pop(data, in, prefix, f);
}

// Contract data bits 0 to 16. The layout names an 18th field
// ("dataSaleSecureDevice") that a 17-bit bitmap never announces.
const std::vector<Group>& contractData()
{
    // Seventeen groups, one per bit of the 17-bit contract data bitmap. A group with several
    // fields reads them back to back whenever its single bit is set, so the sale group costs 14 +
    // 16 + 8 bits.
    static const std::vector<Group> groups = {
        {{"dataValidityZones48_1", 16, Kind::Number},
         {"dataValidityZones48_2", 16, Kind::Number},
         {"dataValidityZones48_3", 16, Kind::Number}},
        {{"dataJourneyOrigin2", 16, Kind::Number}, {"dataJourneyDestination2", 16, Kind::Number}},
        {{"dataValidityZone1", 8, Kind::Number}, {"dataValidityZone2", 8, Kind::Number}},
        {{"dataSaleDate", 14, Kind::Date}, {"dataSaleDevice", 16, Kind::Number}, {"dataSaleAgent", 8, Kind::Number}},
        {{"dataPayMethod", 11, Kind::Number},
         {"dataPriceAmount", 16, Kind::Number},
         {"dataReceiptDelivered", 1, Kind::Number}},
        {{"dataPassengerTotal", 6, Kind::Number}},
        // The end period is a plain number, not a date.
        {{"dataEndPeriod", 14, Kind::Number}, {"dataSoldPeriod2", 8, Kind::Number}},
        {{"dataSoldX", 8, Kind::Number}, {"dataDebitSoldX", 5, Kind::Number}},
        {{"dataVehicleAllowed", 4, Kind::Number}},
        {{"dataLinkedContract", 5, Kind::Number}},
        {{"validityStartTime", 11, Kind::Time}},
        {{"validityEndTime", 11, Kind::Time}},
        {{"dataEndInhibitionDate", 14, Kind::Date}},
        {{"dataValidityLimitDate", 14, Kind::Date}},
        {{"dataJourneyLine1", 14, Kind::Number}},
        {{"dataJourneyLine2", 14, Kind::Number}},
        {{"dataValidityJourneys", 16, Kind::Number}},
    };
    // A reference to a function-local static, built on first use and alive until the program ends.
    return groups;
}

// Event bits 0 to 26; bit 27 announces the event data bitmap.
const std::vector<Group>& eventFields()
{
    // Twenty-seven single-field groups for bits 0 to 26. Bit 27 has no entry, so popGroups ignores
    // it and decodeEvent handles it afterwards.
    static const std::vector<Group> groups = {
        {{"eventDisplayData", 8, Kind::Number}},        {{"eventNetworkId", 24, Kind::Number}},
        {{"eventCode", 8, Kind::Number}},               {{"eventResult", 8, Kind::Number}},
        {{"eventServiceProvider", 8, Kind::Number}},    {{"eventNotokCounter", 8, Kind::Number}},
        {{"eventSerialNumber", 24, Kind::Number}},      {{"eventDestination", 16, Kind::Number}},
        {{"eventLocationId", 16, Kind::Number}},        {{"eventLocationGate", 8, Kind::Number}},
        {{"eventDevice", 16, Kind::Number}},            {{"eventRouteNumber", 16, Kind::Number}},
        {{"eventRouteVariant", 8, Kind::Number}},       {{"eventJourneyRun", 16, Kind::Number}},
        {{"eventVehicleId", 16, Kind::Number}},         {{"eventVehicleClass", 8, Kind::Number}},
        {{"eventLocationType", 5, Kind::Number}},       {{"eventEmployee", 10, Kind::Number}},
        {{"eventLocationReference", 10, Kind::Number}}, {{"eventJourneyInterchanges", 8, Kind::Number}},
        {{"eventPeriodJourneys", 16, Kind::Number}},    {{"eventTotalJourneys", 16, Kind::Number}},
        {{"eventJourneyDistance", 16, Kind::Number}},   {{"eventPriceAmount", 16, Kind::Number}},
        {{"eventPriceUnit", 16, Kind::Number}},         {{"eventContractPointer", 5, Kind::Number}},
        {{"eventAuthenticator", 16, Kind::Number}},
    };
    return groups;
}

const std::vector<Group>& eventData()
{
    // Five groups for the 5-bit event data bitmap. The keys carry their own "eventData/" level, so
    // they are stored as "<prefix>/eventData/...".
    static const std::vector<Group> groups = {
        {{"eventData/dateFirstStamp", 14, Kind::Date}}, {{"eventData/timeFirstStamp", 11, Kind::Time}},
        {{"eventData/simulation", 1, Kind::Number}},    {{"eventData/trip", 2, Kind::Number}},
        {{"eventData/routeDirection", 2, Kind::Number}},
    };
    return groups;
}

const std::vector<Group>& specialEventOfLog()
{
    // Four groups for the 4-bit bitmap that closes an event log record, stored as
    // "<prefix>/specialEvent/...".
    static const std::vector<Group> groups = {
        {{"specialEvent/networkId", 24, Kind::Number}}, {{"specialEvent/provider", 8, Kind::Number}},
        {{"specialEvent/seriousness", 2, Kind::Number}}, {{"specialEvent/pointer", 5, Kind::Number}},
    };
    return groups;
}

} // namespace

// --- contracts ---

bool CardReader::fillContractData(VariantMap& data, Bytes& buf, int index)
{
    // Puts a BitReader over the raw buffer and hands off to the reader overload, which does all
    // the decoding.
    BitReader in(buf);
    return fillContractData(data, in, index);
}

// A contract opens with a 7-bit bitmap. Bits 0 to 3 are the leading fields, bit 4 a nested 2-bit
// date bitmap, bit 5 the status, and bit 6 a nested 17-bit bitmap over contractData. The checks
// below run in that order because the fields follow each other in the stream.
bool CardReader::fillContractData(VariantMap& data, BitReader& in, int index)
{
    try {
        // Index 2 gives "contract2", so the eight contract files never collide in one map.
        const std::string prefix = String::format("contract%d", index);
        const uint32_t bitmap = in.bits(7);
        static const std::vector<Group> first = {
            {{"provider", 8, Kind::Number}},
            {{"tariff", 16, Kind::Number}},
            {{"serialNumber", 32, Kind::Number}},
            {{"passengerClass", 8, Kind::Number}},
        };
        // Only bits 0 to 3 reach the four leading groups. Example: bitmap 0x52 sets bits 1, 4 and
        // 6, so this reads tariff, then the validity bitmap with its dates, then the contract data
        // bitmap, and skips status.
        popGroups(data, in, prefix, bitmap & 0x0F, first);
        if (bitmap & 0x10) {
            static const std::vector<Group> validity = {{{"validityStartDate", 14, Kind::Date}},
                                                        {{"validityEndDate", 14, Kind::Date}}};
            // The nested 2-bit bitmap is read here, before its dates: bit 0 is the start date and
            // bit 1 the end date.
            popGroups(data, in, prefix, in.bits(2), validity);
        }
        if (bitmap & 0x20)
            pop(data, in, prefix, {"status", 8, Kind::Number});
        if (bitmap & 0x40)
            popGroups(data, in, prefix, in.bits(17), contractData());
        // True only once every announced field has been read.
        return true;
    } catch (const std::exception& e) {
        // Any std::exception from the reads is recorded under "fillContractData". Keys stored
        // before the failure stay in data.
        setError("fillContractData", e.what());
        return false;
    }
}

// --- events ---

void CardReader::decodeEvent(VariantMap& data, BitReader& in, const std::string& prefix)
{
    // Every event starts with its date and time, with no bitmap bit, before the 28-bit bitmap.
    pop(data, in, prefix, {"eventDateStamp", 14, Kind::Date});
    pop(data, in, prefix, {"eventTimeStamp", 11, Kind::Time});
    const uint32_t bitmap = in.bits(28);
    popGroups(data, in, prefix, bitmap, eventFields());
    // The event data bitmap and its fields come only after all the fields of bits 0 to 26.
    if (bitmap & 1u << 27)
        popGroups(data, in, prefix, in.bits(5), eventData());
}

bool CardReader::fillEventLog(VariantMap& data, Bytes& buf, int index)
{
    BitReader in(buf);
    return fillEventLog(data, in, index);
}

bool CardReader::fillEventLog(VariantMap& data, BitReader& in, int index)
{
    try {
        // Index 1 gives "eventLog1".
        const std::string prefix = String::format("eventLog%d", index);
        decodeEvent(data, in, prefix);
        // After the common event come a 4-bit special event number and a 4-bit bitmap over the
        // special event fields, in that order.
        pop(data, in, prefix, {"specialEventNumber", 4, Kind::Number});
        popGroups(data, in, prefix, in.bits(4), specialEventOfLog());
        return true;
    } catch (const std::exception& e) {
        setError("fillEventLog", e.what());
        return false;
    }
}

bool CardReader::fillSpecialEvent(VariantMap& data, Bytes& buf, int index)
{
    BitReader in(buf);
    return fillSpecialEvent(data, in, index);
}

bool CardReader::fillSpecialEvent(VariantMap& data, BitReader& in, int index)
{
    try {
        // A special event record is only the common event layout, stored under
        // "specialEvent<index>".
        decodeEvent(data, in, String::format("specialEvent%d", index));
        return true;
    } catch (const std::exception& e) {
        // Keys popped before the exception remain in data.
        setError("fillSpecialEvent", e.what());
        return false;
    }
}

// --- the files ---

#define KELTO_RECORD_FILE(Op, file, decoder, n)                                                                        \
    bool CardReader::Op(VariantMap& data)                                                                              \
    {                                                                                                                  \
        return readRecordFile(file, #Op, [&](Bytes& buf) {                                                             \
            BitReader in(buf);                                                                                         \
            return decoder(data, in, n);                                                                               \
        });                                                                                                            \
    }

// Each expansion defines a member that passes its file number and its own name, as text, to
// readRecordFile. Its callback decodes the buffer with a fresh BitReader into the captured data
// under index n. Example: readContract3File reads file 18 into "contract3/...".
KELTO_RECORD_FILE(readEventLog1File, 3, fillEventLog, 1)
KELTO_RECORD_FILE(readEventLog2File, 4, fillEventLog, 2)
KELTO_RECORD_FILE(readEventLog3File, 5, fillEventLog, 3)
KELTO_RECORD_FILE(readEventLog4File, 6, fillEventLog, 4)
KELTO_RECORD_FILE(readSpecialEvent1File, 9, fillSpecialEvent, 1)
KELTO_RECORD_FILE(readSpecialEvent2File, 10, fillSpecialEvent, 2)
KELTO_RECORD_FILE(readSpecialEvent3File, 11, fillSpecialEvent, 3)
KELTO_RECORD_FILE(readContract1File, 16, fillContractData, 1)
KELTO_RECORD_FILE(readContract2File, 17, fillContractData, 2)
KELTO_RECORD_FILE(readContract3File, 18, fillContractData, 3)
KELTO_RECORD_FILE(readContract4File, 19, fillContractData, 4)
KELTO_RECORD_FILE(readContract5File, 20, fillContractData, 5)
KELTO_RECORD_FILE(readContract6File, 21, fillContractData, 6)
KELTO_RECORD_FILE(readContract7File, 22, fillContractData, 7)
KELTO_RECORD_FILE(readContract8File, 23, fillContractData, 8)

#undef KELTO_RECORD_FILE

} // namespace KeltoDESv1
