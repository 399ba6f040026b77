// TiraDESv1::CardReader: the layout, the enumerations and the read.

#include "cards/TiraDESv1/CardReader.h"

#include "cards/HarloCard/TransferRecord.h"
#include "cards/TiraDESv1/Layout.h"

#include "rfid/CardUtils.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

#include <algorithm>
#include <map>

namespace TiraDESv1 {

using Level = Log::Level;

using namespace Layout;

namespace {

// Upper limit on the records read() asks for from each log, whatever count the caller passes.
constexpr unsigned long MaxLogRecords = 9;
// The counter value file is reported as this base minus the stored value: a stored 5 reads as
// 2099999995.
constexpr uint32_t CounterBase = 2100000000u;

// Looks the value up in the table; any value without an entry, such as an out-of-range byte cast
// to the enum, gives "unknown".
template <class Enum>
std::string toStr(const std::map<Enum, const char*>& table, Enum value)
{
    auto it = table.find(value);
    return it == table.end() ? "unknown" : it->second;
}

// Linear search with an exact, case-sensitive match on the text; unmatched text yields the
// caller's fallback. For languages and profile codes that fallback is the same value that "none"
// maps to, so the two cannot be told apart afterwards.
template <class Enum>
Enum fromStr(const std::map<Enum, const char*>& table, const std::string& text, Enum unknown)
{
    for (const auto& e : table)
        if (text == e.second)
            return e.first;
    return unknown;
}

// Each table is a function-local static, built once on first use; C++ makes that first
// initialization thread-safe.
const std::map<CardReader::MediaType, const char*>& mediaTypes()
{
    static const std::map<CardReader::MediaType, const char*> t = {
        {CardReader::None, "none"},
        {CardReader::SmartCard, "smartCard"},
        {CardReader::MifareClassic, "mifareClassic"},
        {CardReader::MifarePlus, "mifarePlus"},
        {CardReader::MifareULStandard, "mifareULStandard"},
        {CardReader::MifareULC, "mifareULC"},
        {CardReader::MifareULEV148, "mifareULEV148"},
        {CardReader::MifareULEV128, "mifareULEV128"},
        {CardReader::MifareDESFire, "mifareDESFire"},
        {CardReader::NFCMedia, "NFC"},
    };
    return t;
}

const std::map<CardReader::StaffType, const char*>& staffTypes()
{
    static const std::map<CardReader::StaffType, const char*> t = {
        {CardReader::NoStaff, "none"},
        {CardReader::CashOperator, "cashOperator"},
        {CardReader::Inspector, "inspector"},
        {CardReader::BusDriver, "busDriver"},
        {CardReader::CITOperator, "CIToperator"},
        {CardReader::Supervisor, "supervisor"},
        {CardReader::StationStaff, "stationStaff"},
        {CardReader::Administrator, "administrator"},
        {CardReader::MaintenanceMan, "maintenanceMan"},
    };
    return t;
}

const std::map<CardReader::CardState, const char*>& cardStates()
{
    static const std::map<CardReader::CardState, const char*> t = {
        {CardReader::Issued, "issued"},
        {CardReader::Active, "active"},
        {CardReader::Deactivated, "deactivated"},
        {CardReader::Disposed, "disposed"},
    };
    return t;
}

const std::map<CardReader::IssueStatus, const char*>& issueStatuses()
{
    static const std::map<CardReader::IssueStatus, const char*> t = {
        {CardReader::FirstIssued, "firstIssued"},
        {CardReader::ReIssuedNoCharge, "reIssuedNoCharge"},
        {CardReader::ReIssuedCharged, "reIssuedCharged"},
        {CardReader::Terminated, "terminated"},
        {CardReader::AnonymousIssuedFree, "anonymousIssuedFree"},
        {CardReader::AnonymousIssuedCharged, "anonymousIssuedCharged"},
    };
    return t;
}

const std::map<CardReader::ProfileLanguage, const char*>& languages()
{
    static const std::map<CardReader::ProfileLanguage, const char*> t = {
        {CardReader::NoLanguage, "none"}, {CardReader::English, "English"}, {CardReader::France, "France"},
        {CardReader::Korean, "Korean"},   {CardReader::Greek, "Greek"},     {CardReader::Russian, "Russian"},
        {CardReader::Spanish, "Spanish"},
    };
    return t;
}

const std::map<CardReader::ProfileCode, const char*>& profileCodes()
{
    static const std::map<CardReader::ProfileCode, const char*> t = {
        {CardReader::NoProfile, "none"},     {CardReader::Adult, "adult"},       {CardReader::Children, "children"},
        {CardReader::Teenagers, "teenagers"}, {CardReader::Senior, "senior"},    {CardReader::Disabled, "disabled"},
        {CardReader::Student, "student"},    {CardReader::Beneficiary, "beneficiary"},
    };
    return t;
}

// Stores the value as a signed int Variant. The callers pass bytes and shorts, which always fit.
Variant integer(unsigned value)
{
    return Variant(static_cast<int>(value));
}

// Keeps the full 32-bit range as an unsigned Variant. Signed reads cast to it wrap, so a balance
// of -1 is stored as 4294967295.
Variant unsigned32(uint32_t value)
{
    return Variant(static_cast<unsigned int>(value));
}

// Each of these helpers advances the position past the encoded date as a side effect, so call
// order follows the file layout.
std::string dateText(BytePosition& it)
{
    return popReverseDateC(it).toString(DateFormat);
}

std::string dateTimeText(BytePosition& it)
{
    return popReverseDateTimeC2(it).toString(DateTimeFormat);
}

std::string bcdDateText(BytePosition& it)
{
    return popReverseBCDDate(it).toString(DateFormat);
}

// A value file that holds a DateTimeC2 bit pattern.
std::string packedDateTimeText(uint32_t value)
{
    // Writes the value with pushReverseLong and reads it back with popReverseDateTimeC2, so the
    // 32-bit number is decoded as if its bytes had been read from a file.
    std::vector<uint8_t> bytes(4);
    BytePosition out(bytes);
    pushReverseLong(out, value);
    BytePosition in(bytes);
    return dateTimeText(in);
}

VariantMap decodeTopupRecord(std::vector<uint8_t>& r)
{
    BytePosition it(r);
    // The first two bytes of a top-up record are passed over and not decoded.
    it.skip(2);
    VariantMap m;
    m["transType"] = integer(popByte(it));
    m["balance"] = unsigned32(static_cast<uint32_t>(popReverseSignedLong(it)));
    m["transSN"] = unsigned32(popReverseLong(it));
    m["amount"] = unsigned32(static_cast<uint32_t>(popReverseSignedLong(it)));
    m["samId"] = Variant(popHexString(it, 8));
    m["samTransSN"] = unsigned32(popReverseLong(it));
    m["loadingTime"] = Variant(dateTimeText(it));
    // Six single-byte fields in record order; the initializer-list order is the byte order.
    for (const char* key : {"discProfileCode", "discountCode", "regionCode", "prodAgencyId", "prodGroupId", "productCode"})
        m[key] = integer(popByte(it));
    return m;
}

// The entries of section under prefix, each with its own type (a flattened
// map value would turn every number into an unsigned one).
void putSection(VariantMap& data, const std::string& prefix, const VariantMap& section)
{
    // Nested keys keep their slashes, so product 1's "zone/type" becomes "products/1/zone/type".
    for (const std::string& key : section.keys())
        data[prefix + "/" + key] = section[key];
}

} // namespace

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : DESFireCardReader("TiraDESv1", std::move(tag), std::move(sam))
{
}

std::string CardReader::mediaTypeToStr(MediaType value) { return toStr(mediaTypes(), value); }
std::string CardReader::staffTypeToStr(StaffType value) { return toStr(staffTypes(), value); }
std::string CardReader::cardStateToStr(CardState value) { return toStr(cardStates(), value); }
std::string CardReader::issueStatusToStr(IssueStatus value) { return toStr(issueStatuses(), value); }
std::string CardReader::profileLanguageToStr(ProfileLanguage value) { return toStr(languages(), value); }
std::string CardReader::profileCodeToStr(ProfileCode value) { return toStr(profileCodes(), value); }

CardReader::IssueStatus CardReader::issueStatusFromStr(std::string text)
{
    return fromStr(issueStatuses(), text, UnknownIssueStatus);
}

CardReader::ProfileLanguage CardReader::profileLanguageFromStr(std::string text)
{
    return fromStr(languages(), text, NoLanguage);
}

CardReader::ProfileCode CardReader::profileCodeFromStr(std::string text)
{
    return fromStr(profileCodes(), text, NoProfile);
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    // Always fails: this reader never creates cards. The error is recorded and nullptr returned.
    setError("create", "This card is not created by the system");
    return nullptr;
}

bool CardReader::samMetadata(nlohmann::json& out)
{
    // The SAM's own failure must not take the place of the error recorded.
    const RFID::Error kept = m_error;
    // out is left untouched when the SAM query fails.
    uint32_t transSN = 0, countBal = 0, daysBal = 0, minutesBal = 0, valueBal = 0;
    const bool ok = getSAMbalanceData(transSN, countBal, daysBal, minutesBal, valueBal);
    // Restored on success as well, so this call never changes m_error whatever the SAM does.
    m_error = kept;
    if (ok)
        out = {{"samTransSN", transSN},
               {"countBal", countBal},
               {"daysBal", daysBal},
               {"minutesBal", minutesBal},
               {"valueBal", valueBal}};
    return ok;
}

std::shared_ptr<RFID::Card> CardReader::addSamMetadataToError()
{
    nlohmann::json metadata;
    if (samMetadata(metadata))
        addSamMetadata(metadata);
    else
        log(Level::Error, "Failed to get samMetadata after a card reading/writing error!");
    return nullptr;
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int usageLogs, unsigned int topupLogs)
{
    auto card = RFID::Card::make(m_tag, m_name);
    VariantMap& data = card->data();
    const double start = Clock::millis();
    // Selecting the application comes first; the || chain stops at the first failing step, and
    // what was read before the failure stays in the discarded card.
    if (!selectApplication(Aid) || !readCardInfo(data) || !readCardholderProfile(data) || !readCardProducts(data) ||
        !readValueFiles(data) || !readUtil1File(data))
        return addSamMetadataToError();
    // A count of zero skips that log entirely; any larger count is capped at MaxLogRecords (9), so
    // asking for 20 reads at most 9.
    if (topupLogs && !readTopupLogs(data, std::min<unsigned long>(topupLogs, MaxLogRecords)))
        return addSamMetadataToError();
    if (usageLogs && !readUsageLogs(data, std::min<unsigned long>(usageLogs, MaxLogRecords)))
        return addSamMetadataToError();

    nlohmann::json metadata;
    // SAM data that cannot be obtained after a good read is only logged; the read still succeeds
    // without the samMetadata keys.
    if (samMetadata(metadata)) {
        for (const char* key : {"samTransSN", "countBal", "daysBal", "minutesBal", "valueBal"})
            data[std::string("samMetadata/") + key] = unsigned32(metadata[key].get<uint32_t>());
    } else {
        log(Level::Error, "Failed to get samMetadata after successful card reading!");
    }
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // m_activeCard is set only on a successful read; the caller gets card->clone(), not the kept
    // object.
    m_activeCard = card;
    return card->clone();
}

bool CardReader::readLayoutFile(uint8_t file, unsigned long size, const char* operation, const char* name, Bytes& out)
{
    // The layout's length, not the whole file: an issuer may make the file
    // longer than the part this reader knows.
    if (!readDataFile(file, size, out, 0, false))
        return false;
    // A reply shorter than the layout fails with the file's name and both lengths, for example
    // expected 48 for CARD_INFO.
    if (out.size() != size) {
        setError(operation, String::format("Wrong %s file length received (expected: %d - received: %d)", name,
                                           static_cast<int>(size), static_cast<int>(out.size())));
        return false;
    }
    return true;
}

bool CardReader::readCardInfo(VariantMap& data)
{
    Bytes b;
    if (!readLayoutFile(CardInfoFile, 48, "readCardInfo", "CARD_INFO", b))
        return false;
    try {
        BytePosition it(b);
        // The first two bytes of CARD_INFO are passed over.
        it.skip(2);
        data["cardInfo/version"] = integer(popByte(it));
        // The low nibble holds four flags and the high nibble the media type: 0x31 sets prepaid
        // only and gives media type value 3.
        const uint8_t type = popByte(it);
        data["cardInfo/cardType/prepaid"] = Variant(bool(type & 0x01));
        data["cardInfo/cardType/pass"] = Variant(bool(type & 0x02));
        data["cardInfo/cardType/postPayment"] = Variant(bool(type & 0x04));
        data["cardInfo/cardType/autoReload"] = Variant(bool(type & 0x08));
        data["cardInfo/mediaType"] = Variant(mediaTypeToStr(static_cast<MediaType>(type >> 4)));
        // Same split as the type byte: bits 0 to 2 are user-class flags, and the high nibble is
        // the staff type.
        const uint8_t user = popByte(it);
        data["cardInfo/userClass/customer"] = Variant(bool(user & 0x01));
        data["cardInfo/userClass/maintenance"] = Variant(bool(user & 0x02));
        data["cardInfo/userClass/staff"] = Variant(bool(user & 0x04));
        data["cardInfo/staffType"] = Variant(staffTypeToStr(static_cast<StaffType>(user >> 4)));
        const uint8_t algorithm = popByte(it);
        // Only 0x1A and 0x01 are named; any other algorithm byte gives "unknown".
        data["cardInfo/algorithm"] = Variant(algorithm == 0x1A ? "3DES" : algorithm == 0x01 ? "AES" : "unknown");
        data["cardInfo/keyVersion"] = integer(popByte(it));
        data["cardInfo/idCenter"] = integer(popByte(it));
        data["cardInfo/provider"] = integer(popByte(it));
        data["cardInfo/cardId"] = Variant(popHexString(it, 8));
        data["cardInfo/alterCardId"] = Variant(popHexString(it, 5));
        data["cardInfo/issueDate"] = Variant(bcdDateText(it));
        data["cardInfo/expireDate"] = Variant(bcdDateText(it));
        data["cardInfo/userCode"] = integer(popByte(it));
        data["cardInfo/cardState"] = Variant(cardStateToStr(static_cast<CardState>(popByte(it))));
        data["cardInfo/controlFlag"] = Variant(popHexString(it, 2));
        data["cardInfo/regionCode"] = integer(popByte(it));
        data["cardInfo/deposit"] = integer(popByte(it));
        data["cardInfo/maxBalance"] = unsigned32(static_cast<uint32_t>(popReverseSignedLong(it)));
        data["cardInfo/maxTransAmount"] = unsigned32(static_cast<uint32_t>(popReverseSignedLong(it)));
        data["cardInfo/productCode"] = integer(popReverseShort(it));
        data["cardInfo/extraInfo"] = Variant(popByte(it) == 1);
    } catch (const std::exception& e) {
        setError("readCardInfo", e.what());
        return false;
    }
    return true;
}

bool CardReader::readCardholderProfile(VariantMap& data)
{
    Bytes b;
    if (!readLayoutFile(HolderProfileFile, 50, "readCardholderProfile", "HOLDER_PROFILE", b))
        return false;
    try {
        BytePosition it(b);
        it.skip(2);
        const uint8_t status = popByte(it);
        // The raw code is stored next to the text so that a status missing from the table, shown
        // as "unknown", can still be told apart.
        data["profileInfo/issueStatus"] = Variant(issueStatusToStr(static_cast<IssueStatus>(status)));
        data["profileInfo/issueStatusCode"] = integer(status);
        data["profileInfo/startDate"] = Variant(dateText(it));
        data["profileInfo/expireDate"] = Variant(dateText(it));
        data["profileInfo/language"] = Variant(profileLanguageToStr(static_cast<ProfileLanguage>(popByte(it))));
        data["profileInfo/profileCode"] = Variant(profileCodeToStr(static_cast<ProfileCode>(popByte(it))));
        data["profileInfo/TIRAdiscProfile/code"] = integer(popByte(it));
        data["profileInfo/TIRAdiscProfile/expireDate"] = Variant(dateText(it));
        data["profileInfo/DoveladiscProfile/code"] = integer(popByte(it));
        data["profileInfo/DoveladiscProfile/expireDate"] = Variant(dateText(it));
        const uint8_t sale = popByte(it);
        data["profileInfo/saleStatus"] = Variant(sale == 0 ? "no sale" : sale == 1 ? "sale" : "unknown");
        data["profileInfo/saleStatusCode"] = integer(sale);
        data["profileInfo/agencyId"] = integer(popByte(it));
        // These 17 bytes are not decoded.
        it.skip(17);
        data["profileInfo/profileId"] = unsigned32(popReverseLong(it));
        data["profileInfo/birthDate"] = Variant(bcdDateText(it));
    } catch (const std::exception& e) {
        setError("readCardholderProfile", e.what());
        return false;
    }
    return true;
}

bool CardReader::readCardProducts(VariantMap& data)
{
    Bytes b;
    if (!readLayoutFile(PassIssueFile, 64, "readCardProducts", "PASS_ISSUE", b))
        return false;
    // HOLDER_PROFILE aside, PASS_ISSUE holds two 32-byte products; && stops at the first failure,
    // so product 1 is not filled when product 0 fails.
    return fillCardProduct(data, Bytes(b.begin(), b.begin() + 32), 0) &&
           fillCardProduct(data, Bytes(b.begin() + 32, b.end()), 1);
}

bool CardReader::fillCardProduct(VariantMap& data, Bytes product, int number)
{
    VariantMap p;
    try {
        BytePosition it(product);
        p["productNr"] = Variant(number);
        const uint8_t b0 = popByte(it);
        p["mapVersion"] = integer(b0 >> 4);
        p["dovela/allowPassInTIRA"] = Variant(bool(b0 & 0x01));
        // The type byte is stored as a one-character string, not as a number.
        p["productType"] = Variant(std::string(1, static_cast<char>(popByte(it))));
        for (const char* key : {"regionCode", "agencyId", "groupId", "productCode"})
            p[key] = integer(popByte(it));
        p["issueDate"] = Variant(dateTimeText(it));
        // true when the byte is 0; any other value gives false.
        p["useStartDate"] = Variant(popByte(it) == 0);
        p["startDate"] = Variant(dateText(it));
        for (const char* key : {"permtDaysCnt", "permtTripsCnt", "permitMins"})
            p[key] = integer(popReverseShort(it));
        const uint8_t z0 = popByte(it);
        const uint8_t z1 = popByte(it);
        // 0xFF in the first zone byte means a normal zone with the second byte as its count: FF 03
        // gives normal, allowedCount 3, start 0, end 0. Otherwise 02 05 gives limited, start 2,
        // end 5, allowedCount 0.
        const bool normal = z0 == 0xFF;
        p["zone/type"] = Variant(normal ? "normal" : "limited");
        p["zone/allowedCount"] = integer(normal ? z1 : 0);
        p["zone/start"] = integer(normal ? 0 : z0);
        p["zone/end"] = integer(normal ? 0 : z1);
        p["expDaysCnt"] = integer(popReverseShort(it));
        p["deviceId"] = unsigned32(popReverseLong(it));
        p["discountCode"] = integer(popByte(it));
        p["dovela/startStationId"] = integer(popReverseShort(it));
        p["dovela/stopStationId"] = integer(popReverseShort(it));
    } catch (const std::exception& e) {
        setError("fillCardProduct", e.what());
        return false;
    }
    // Runs only after every field decoded, so a failing product adds no partial keys to data.
    putSection(data, "products/" + std::to_string(number), p);
    return true;
}

bool CardReader::readValueFiles(VariantMap& data)
{
    // The second count and start-date files are addressed as the first id plus one.
    static const std::pair<uint8_t, const char*> files[] = {
        {CounterFile, "counter"},          {PurseFile, "balance"},
        {CountFile, "productCount0"},      {CountFile + 1, "productCount1"},
        {StartDateFile, "prodStartDate0"}, {StartDateFile + 1, "prodStartDate1"}};
    for (const auto& f : files) {
        uint32_t value = 0;
        // Stops at the first value file that cannot be read; values already stored stay in data.
        if (!readValueFile(f.first, value, false))
            return false;
        try {
            // Any id not below StartDateFile is decoded as a packed date-time, so PurseFile and
            // CountFile must have lower ids to be read as plain numbers.
            if (f.first == CounterFile)
                data[f.second] = unsigned32(CounterBase - value);
            else if (f.first >= StartDateFile)
                data[f.second] = Variant(packedDateTimeText(value));
            else
                data[f.second] = unsigned32(value);
        } catch (const std::exception& e) {
            setError("readValueFiles", e.what());
            return false;
        }
    }
    return true;
}

bool CardReader::readUtil1File(VariantMap& data)
{
    Bytes b;
    if (!readLayoutFile(Util1File, 32, "readUtil1File", "UTIL1", b))
        return false;
    try {
        BytePosition it(b);
        // UTIL1 has no leading bytes to pass over; decoding starts at byte 0.
        for (const char* key : {"busTramInfo/statusCode", "busTramInfo/transGroupCode", "busTramInfo/transTypeCode"})
            data[key] = integer(popByte(it));
        data["busTramInfo/routeId"] = integer(popReverseShort(it));
        data["busTramInfo/stopId"] = integer(popReverseShort(it));
        data["busTramInfo/vehicleId"] = unsigned32(popReverseLong(it));
        data["busTramInfo/driverConsoleId"] = unsigned32(popReverseLong(it));
        data["busTramInfo/loginTime"] = Variant(dateTimeText(it));
    } catch (const std::exception& e) {
        // A record that cannot be decoded fails the read like any other file.
        setError("readUtil1File", e.what());
        return false;
    }
    return true;
}

bool CardReader::readLogRecord(VariantMap& data, uint8_t file, unsigned long size, const char* key,
                               unsigned long index, const char* operation, bool& found)
{
    Bytes r;
    // Cleared first so that any early return leaves found false.
    found = false;
    if (!readRecord(file, index, size, r, false))
        return false;
    // An empty record is the end of the log: success, with found still false.
    if (r.empty())
        return true;
    try {
        // Top-up records use decodeTopupRecord; every other file goes to
        // HarloCard::decodeTransferRecord with the key name passed as it stands.
        VariantMap m = file == TopupLogFile ? decodeTopupRecord(r)
                                            : HarloCard::decodeTransferRecord(r, "startTrip/stasionId");
        // Entries land under "<key>/<index>/<field>", for example "usageLog/0/...".
        putSection(data, std::string(key) + "/" + std::to_string(index), m);
    } catch (const std::exception& e) {
        setError(operation, e.what());
        return false;
    }
    found = true;
    return true;
}

bool CardReader::readTopupLog(VariantMap& data, unsigned long index, bool& found)
{
    return readLogRecord(data, TopupLogFile, TopupRecordSize, "topupLog", index, "readTopupLog", found);
}

bool CardReader::readUsageLog(VariantMap& data, unsigned long index, bool& found)
{
    return readLogRecord(data, UsageLogFile, UsageRecordSize, "usageLog", index, "readUsageLog", found);
}

bool CardReader::readTopupLogs(VariantMap& data, unsigned long count)
{
    unsigned long n = 0;
    // Reads indices from 0 until a record is empty or count is reached. With count 3 and records 0
    // and 1 present, it reads indices 0, 1 and 2 and ends with n = 2.
    for (bool found = true; found && n < count; n += found ? 1 : 0)
        if (!readTopupLog(data, n, found))
            return false;
    // _size counts the records found, not the indices read; it is not written when a read fails.
    data["topupLog/_size"] = Variant(static_cast<unsigned int>(n));
    return true;
}

bool CardReader::readUsageLogs(VariantMap& data, unsigned long count)
{
    unsigned long n = 0;
    // Same loop as readTopupLogs, over the usage log.
    for (bool found = true; found && n < count; n += found ? 1 : 0)
        if (!readUsageLog(data, n, found))
            return false;
    data["usageLog/_size"] = Variant(static_cast<unsigned int>(n));
    return true;
}

} // namespace TiraDESv1
