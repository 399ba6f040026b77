// TiraDESv1::CardReader: the write and the reload through the Harlo SAM.

#include "cards/TiraDESv1/CardReader.h"

#include "cards/TiraDESv1/Layout.h"

#include "rfid/CardUtils.h"

#include "Vastrel/Clock.h"
#include "Vastrel/DateTime.h"
#include "Vastrel/String.h"

#include <stdexcept>

namespace TiraDESv1 {

using Level = Log::Level;

using namespace Layout;

namespace {

// Each pair is a card key number and the entry number passed with it: the reload uses key 4 with
// entry 53, the profile write key 2 with entry 51, and the counter and top-up record key 3 with
// entry 52.
constexpr uint8_t ProfileFile = HolderProfileFile;
constexpr uint8_t ReloadKey = 4, ReloadEntry = 53;
constexpr uint8_t ProfileKey = 2, ProfileEntry = 51;
constexpr uint8_t CounterKey = 3, CounterEntry = 52;

using Bytes = std::vector<uint8_t>;

// Never returns, so the planning steps call it inside try blocks, and a bad field ends the plan
// with that step's error before any card command is sent.
[[noreturn]] void invalid(const std::string& key, const std::string& text)
{
    invalidFieldValue(key, text);
}

// A number within min..max (a value field takes signed and unsigned 32-bit
// values alike).
int64_t number(const Variant& value, const std::string& key, int64_t min, int64_t max)
{
    // Range checks work on 64-bit values, so a bad input is rejected rather than wrapped; for
    // example, 256 fails byteOf instead of becoming 0.
    const int64_t n = fieldNumber(value, key, 63, true);
    if (n < min || n > max)
        invalid(key, value.toString());
    return n;
}

int64_t number(const VariantMap& data, const std::string& key, int64_t min, int64_t max)
{
    return number(data[key], key, min, max);
}

uint8_t byteOf(const VariantMap& data, const std::string& key)
{
    return static_cast<uint8_t>(number(data, key, 0, 0xFF));
}

uint16_t shortOf(const VariantMap& data, const std::string& key)
{
    return static_cast<uint16_t>(number(data, key, 0, 0xFFFF));
}

uint32_t longOf(const VariantMap& data, const std::string& key)
{
    return static_cast<uint32_t>(number(data, key, 0, 0xFFFFFFFFLL));
}

// Signed card fields read back as unsigned 32 bits; both forms are taken.
uint32_t signedLongOf(const VariantMap& data, const std::string& key)
{
    // The accepted range spans both forms of the same 32 bits: -1 and 4294967295 both give
    // 0xFFFFFFFF, so a value read back from the card can be sent again unchanged.
    return static_cast<uint32_t>(number(data, key, INT32_MIN, 0xFFFFFFFFLL));
}

Date dateOf(const VariantMap& data, const std::string& key)
{
    const std::string text = data[key].toString();
    // An empty text keeps this default; a text that does not parse with DateFormat throws through
    // invalid.
    Date d(1990, 1, 1);
    if (!text.empty() && !d.tryFromString(text, DateFormat))
        invalid(key, text);
    return d;
}

// An empty text is the zero date-time.
DateTime dateTimeOf(const Variant& value, const std::string& key)
{
    const std::string text = value.toString();
    // An absent or empty field yields this value, which the write sends for "no date-time".
    DateTime dt(Date(2010, 1, 1), Time(0, 0, 0));
    if (!text.empty() && !dt.tryFromString(text, DateTimeFormat))
        invalid(key, text);
    return dt;
}

// The value of a start date file: the DateTimeC2 bit pattern.
uint32_t packedDateTime(const Variant& value, const std::string& key)
{
    // Pushing the DateTimeC2 pattern and popping it with the matching long reader gives the number
    // the start date value file holds, so old and new start dates can be compared and subtracted
    // like counts.
    Bytes b(4);
    BytePosition out(b);
    pushReverseDateTimeC2(out, dateTimeOf(value, key));
    BytePosition in(b);
    return popReverseLong(in);
}

// Serial number and value go to the SAM in the same four-byte order that the card's long fields
// use.
Bytes fourBytes(uint32_t value)
{
    Bytes b(4);
    BytePosition it(b);
    pushReverseLong(it, value);
    return b;
}

// The field of a top-up entry, 0 when the entry lacks it. An object sent
// for it comes as keys below its name: no number, and never written as 0.
Variant field(const VariantMap& entry, const char* name)
{
    const Variant value = entry.get(name);
    if (value.type() == Variant::Type::Map)
        invalid(name, value.toString());
    // A missing field is sent as 0, so every record field is always filled.
    return entry.exists(name) ? value : Variant("0");
}

} // namespace

// What one write sends, worked out before the first card command.
struct CardReader::WritePlan {
    // Also selects the write path: 2 credits or debits the purse; 8 to 11 write a product; -1
    // skips the reload.
    int type = -1; // the reload step: -1 none, 2 purse, 8 to 11 product
    // Reload inputs.
    Bytes cardId;
    uint8_t keyVersion = 0;
    Bytes serialNumber;
    Bytes value;
    // Purse.
    uint32_t oldBalance = 0, newBalance = 0;
    // Product: the changed product's number and bytes (none: number 0).
    bool productChanged = false;
    // 0 or 1; picks offset 0 or 32 in file 16, count file 12 or 13 and start date file 14 or 15.
    int productNr = 0;
    Bytes product;
    // Type 9 sets only the count step, 10 sets both steps, and 8 and 11 set only the start date
    // step.
    bool countStep = false, startDateStep = false;
    uint32_t oldCount = 0, newCount = 0, oldStart = 0, newStart = 0;
    // Holder profile.
    bool profile = false;
    // The head goes to offset 0 with 17 bytes and the tail to offset 34 with 8 bytes; the bytes
    // between them are never written here.
    Bytes profileHead, profileTail;
    // Top-up record.
    bool record = false;
    // 38 bytes, the size of one top-up log record.
    Bytes topupRecord;
};

// Builds the 32-byte product image; bytes after the last field stay zero from assign. The first
// byte packs mapVersion into the high nibble and the pass flag into bit 0, so version 3 with the
// flag set gives 0x31.
bool CardReader::prepareProductData(const VariantMap& p, Bytes& out)
{
    try {
        out.assign(32, 0);
        BytePosition it(out);
        pushByte(it, static_cast<uint8_t>(number(p, "mapVersion", 0, 15) << 4 |
                                          (p["dovela/allowPassInTIRA"].toBool() ? 1 : 0)));
        // At most one character, sent as its byte; empty gives 0.
        const std::string type = p["productType"].toString();
        if (type.size() > 1)
            invalid("productType", type);
        pushByte(it, type.empty() ? 0 : static_cast<uint8_t>(type[0]));
        for (const char* key : {"regionCode", "agencyId", "groupId", "productCode"})
            pushByte(it, byteOf(p, key));
        pushReverseDateTimeC2(it, dateTimeOf(p["issueDate"], "issueDate"));
        // Inverted: useStartDate true is stored as 0.
        pushByte(it, p["useStartDate"].toBool() ? 0 : 1);
        pushReverseDateC(it, dateOf(p, "startDate"));
        for (const char* key : {"permtDaysCnt", "permtTripsCnt", "permitMins"})
            pushReverseShort(it, shortOf(p, key));
        // A "normal" zone stores marker 0xFF followed by the allowed count; any other type stores
        // the start and end zones.
        if (p["zone/type"].toString() == "normal") {
            pushByte(it, 0xFF);
            pushByte(it, byteOf(p, "zone/allowedCount"));
        } else {
            pushByte(it, byteOf(p, "zone/start"));
            pushByte(it, byteOf(p, "zone/end"));
        }
        pushReverseShort(it, shortOf(p, "expDaysCnt"));
        pushReverseLong(it, longOf(p, "deviceId"));
        pushByte(it, byteOf(p, "discountCode"));
        pushReverseShort(it, shortOf(p, "dovela/startStationId"));
        pushReverseShort(it, shortOf(p, "dovela/stopStationId"));
    } catch (const std::exception& e) {
        setError("prepareProductData", e.what());
        log(Level::Error, "prepareProductData failed!");
        return false;
    }
    return true;
}

// The operation name chosen by the caller becomes the error's operation, so a failure here is
// reported as the purse or product step.
bool CardReader::planReloadInputs(const VariantMap& data, const VariantMap& topup, const char* operation,
                                  WritePlan& plan)
{
    try {
        const std::string id = data["cardInfo/cardId"].toString();
        plan.cardId = String::fromHex(id);
        // The hex text must decode to exactly 8 bytes, for example "0102030405060708".
        if (plan.cardId.size() != 8)
            invalid("cardInfo/cardId", id);
        plan.keyVersion = byteOf(data, "cardInfo/keyVersion");
        // The card's serial number before this transaction.
        const uint32_t sn = static_cast<uint32_t>(number(topup, "transSN", 0, 0xFFFFFFFFLL));
        // transSN is the serial after this transaction, and the SAM receives the one before it; 0
        // is refused because 0 - 1 would wrap to 0xFFFFFFFF. For example, transSN 17 sends 16.
        if (sn == 0) {
            setError("write", "Invalid value for 'topupLog/0/transSN': 0");
            return false;
        }
        plan.serialNumber = fourBytes(sn - 1);
        // The purse reload signs the record's balance, and a product reload signs its amount.
        plan.value = fourBytes(signedLongOf(topup, plan.type == 2 ? "balance" : "amount"));
    } catch (const std::exception& e) {
        setError(operation, e.what());
        return false;
    }
    return true;
}

bool CardReader::planProduct(const VariantMap& data, const VariantMap& topup, WritePlan& plan)
{
    // The active card holds the values read before this write; old counts and dates come from it
    // and new ones from data.
    const VariantMap& active = m_activeCard->data();
    if (dataChanged(PassIssueFile, 64, "products", data)) {
        std::vector<int> changed;
        VariantMap product;
        // Products are matched by productNr, not by position: a sent product counts as changed
        // when a held product has the same number but different contents, and an empty sent
        // product is skipped.
        for (int j = 0; j < 2; ++j) {
            const VariantMap given = data.get("products/" + std::to_string(j)).toMap();
            for (int i = 0; i < 2 && !given.empty(); ++i) {
                const VariantMap held = active.get("products/" + std::to_string(i)).toMap();
                if (given.get("productNr") == held.get("productNr") && given != held) {
                    changed.push_back(j);
                    product = given;
                    break;
                }
            }
        }
        if (changed.size() > 1) {
            // One reload carries one product.
            setError("write", "Invalid value for 'products': both products changed");
            return false;
        }
        if (!changed.empty()) {
            try {
                // Only products 0 and 1 exist, so any other number fails here.
                plan.productNr = static_cast<int>(number(product, "productNr", 0, 1));
            } catch (const std::exception& e) {
                setError("writeCardProducts", e.what());
                return false;
            }
            plan.productChanged = true;
            log(Level::Info, "Found changed product %d ===> EF_Update PASS_ISSUE file", plan.productNr);
            if (!prepareProductData(product, plan.product) ||
                !planReloadInputs(data, topup, "writeCardProducts", plan))
                return false;
        }
    }
    if (!plan.productChanged)
        log(Level::Info, "No changed products found! ===> EF_PASS_ISSUE file will not be updated");

    // With no changed product, n stays 0, so a count or start-date step for type 8 to 11 acts on
    // product 0's files.
    const int n = plan.productNr;
    const std::string count = "productCount" + std::to_string(n);
    const std::string start = "prodStartDate" + std::to_string(n);
    plan.countStep = plan.type == 9 || plan.type == 10;
    plan.startDateStep = plan.type != 9;
    // The other product's count and start date are not this write's.
    for (const std::string& key : {"productCount" + std::to_string(1 - n), "prodStartDate" + std::to_string(1 - n)}) {
        if (data.exists(key) && active.exists(key) && data[key].toString() != active[key].toString()) {
            setError("write", "Invalid value for '" + key + "': this write changes product " + std::to_string(n));
            return false;
        }
    }
    try {
        if (plan.countStep) {
            // The values are taken as absolute counts; changeReloadValue turns their difference
            // into a credit or debit.
            plan.oldCount = static_cast<uint32_t>(active[count].toUInt());
            plan.newCount = longOf(data, count);
        }
    } catch (const std::exception& e) {
        setError("creditCountFile", e.what());
        return false;
    }
    try {
        if (plan.startDateStep) {
            plan.oldStart = packedDateTime(active[start], start);
            plan.newStart = packedDateTime(data[start], start);
        }
    } catch (const std::exception& e) {
        setError("creditStartDateFile", e.what());
        return false;
    }
    return true;
}

// An unchanged balance needs no reload inputs, because creditPurseFile then skips the file and
// never calls the SAM.
bool CardReader::planPurse(const VariantMap& data, const VariantMap& topup, WritePlan& plan)
{
    try {
        plan.oldBalance = static_cast<uint32_t>(m_activeCard->data()["balance"].toUInt());
        plan.newBalance = longOf(data, "balance");
    } catch (const std::exception& e) {
        setError("creditPurseFile", e.what());
        return false;
    }
    return plan.oldBalance == plan.newBalance || planReloadInputs(data, topup, "creditPurseFile", plan);
}

bool CardReader::planProfile(const VariantMap& data, WritePlan& plan)
{
    if (!dataChanged(ProfileFile, 50, "profileInfo", data))
        return true;
    try {
        // Head layout: two fixed bytes 0xB2 0x30, then issue status, dates, language, profile
        // code, the two discount profiles, sale status and agency. Unknown texts map to 255 for
        // status, or 0 for language and profile code.
        plan.profileHead.assign(17, 0);
        BytePosition it(plan.profileHead);
        pushByte(it, 0xB2);
        pushByte(it, 0x30);
        pushByte(it, issueStatusFromStr(data["profileInfo/issueStatus"].toString()));
        pushReverseDateC(it, dateOf(data, "profileInfo/startDate"));
        pushReverseDateC(it, dateOf(data, "profileInfo/expireDate"));
        pushByte(it, profileLanguageFromStr(data["profileInfo/language"].toString()));
        pushByte(it, profileCodeFromStr(data["profileInfo/profileCode"].toString()));
        pushByte(it, byteOf(data, "profileInfo/TIRAdiscProfile/code"));
        pushReverseDateC(it, dateOf(data, "profileInfo/TIRAdiscProfile/expireDate"));
        pushByte(it, byteOf(data, "profileInfo/DoveladiscProfile/code"));
        pushReverseDateC(it, dateOf(data, "profileInfo/DoveladiscProfile/expireDate"));
        const std::string sale = data["profileInfo/saleStatus"].toString();
        // "no sale" gives 0, "sale" gives 1, and any other text gives 255.
        pushByte(it, sale == "no sale" ? 0 : sale == "sale" ? 1 : 255);
        pushByte(it, byteOf(data, "profileInfo/agencyId"));

        plan.profileTail.assign(8, 0);
        BytePosition tail(plan.profileTail);
        pushReverseLong(tail, longOf(data, "profileInfo/profileId"));
        pushReverseBCDDate(tail, dateOf(data, "profileInfo/birthDate"));
    } catch (const std::exception& e) {
        setError("updateCardholderProfile", e.what());
        return false;
    }
    plan.profile = true;
    return true;
}

bool CardReader::planTopupLog(const VariantMap& data, WritePlan& plan)
{
    // Without "topupLog/_size", no record is written; a size of 0 also writes none.
    if (!data.exists("topupLog/_size"))
        return true;
    try {
        const int64_t size = number(data, "topupLog/_size", 0, 0xFFFFFFFFLL);
        // One record a write: more would be dropped.
        if (size > 1) {
            setError("write", "Invalid value for 'topupLog/_size': " + Log::cut(data["topupLog/_size"].toString()));
            return false;
        }
        if (size == 0)
            return true;
        const VariantMap e = data.get("topupLog/0").toMap();
        if (e.empty()) {
            log(Level::Info, "Skipping file          : id=%02x", TopupLogFile);
            return true;
        }
        // The record begins with two fixed bytes, 0x08 and 0x24, and then the entry's fields in
        // card order.
        plan.topupRecord.assign(38, 0);
        BytePosition it(plan.topupRecord);
        pushByte(it, 0x08);
        pushByte(it, 0x24);
        pushByte(it, static_cast<uint8_t>(number(field(e, "transType"), "transType", 0, 0xFF)));
        pushReverseLong(it, static_cast<uint32_t>(number(field(e, "balance"), "balance", INT32_MIN, 0xFFFFFFFFLL)));
        pushReverseLong(it, static_cast<uint32_t>(number(field(e, "transSN"), "transSN", 0, 0xFFFFFFFFLL)));
        pushReverseLong(it, static_cast<uint32_t>(number(field(e, "amount"), "amount", INT32_MIN, 0xFFFFFFFFLL)));
        // Up to 8 hex bytes, padded on the right with zeros: "0A0B" becomes 0A 0B 00 00 00 00 00
        // 00.
        Bytes samId = String::fromHex(e.exists("samId") ? e["samId"].toString() : std::string());
        if (samId.size() > 8)
            invalid("samId", e["samId"].toString());
        samId.resize(8, 0);
        pushVector(it, samId);
        pushReverseLong(it, static_cast<uint32_t>(number(field(e, "samTransSN"), "samTransSN", 0, 0xFFFFFFFFLL)));
        // A missing loadingTime is written as the zero date-time.
        pushReverseDateTimeC2(it, dateTimeOf(e.exists("loadingTime") ? e["loadingTime"] : Variant(""), "loadingTime"));
        for (const char* key : {"discProfileCode", "discountCode", "regionCode", "prodAgencyId", "prodGroupId",
                                "productCode"})
            pushByte(it, static_cast<uint8_t>(number(field(e, key), key, 0, 0xFF)));
    } catch (const std::exception& e) {
        setError("writeTopupLog", e.what());
        return false;
    }
    plan.record = true;
    return true;
}

// Runs every check that can fail before write sends anything. No transType, or type 0, means no
// reload; the profile, counter and record steps still run.
bool CardReader::plan(const VariantMap& data, WritePlan& plan)
{
    const VariantMap topup = data.get("topupLog/0").toMap();
    if (!topup.exists("transType")) {
        log(Level::Info, "Transaction type not found! ===> Continue!");
        log(Level::Error, "Not a topup transaction ===> Continue!");
    } else {
        int64_t type = 0;
        try {
            // A type outside 0..255, such as 300, fails here with the type's own error text.
            type = number(topup, "transType", 0, 0xFF);
        } catch (const std::exception&) {
            setError("write", "Invalid value for 'topupLog/0/transType': " + Log::cut(topup["transType"].toString()));
            return false;
        }
        log(Level::Info, "Transaction type received: 0x%02X", static_cast<unsigned>(type));
        switch (type) {
        case 0:
            log(Level::Error, "Not a topup transaction ===> Continue!");
            break;
        case 2:
            plan.type = 2;
            if (!planPurse(data, topup, plan))
                return false;
            break;
        case 8:
        case 9:
        case 10:
        case 11:
            plan.type = static_cast<int>(type);
            if (!planProduct(data, topup, plan))
                return false;
            break;
        // Any other type stops the write before a card command, since no reload step exists for
        // it.
        default:
            log(Level::Error, "Unsupported transaction type received: %d", static_cast<int>(type));
            setError("write", "Unsupported transaction type received!");
            return false;
        }
    }
    // Profile before record: a failure in either leaves the card untouched.
    return planProfile(data, plan) && planTopupLog(data, plan);
}

bool CardReader::reload(const WritePlan& plan, uint8_t transType, const Bytes& command, Bytes& mac)
{
    // Copies are passed, so whatever authForReload does to its arguments leaves the plan as it
    // was.
    Bytes cardId = plan.cardId, serial = plan.serialNumber, value = plan.value, image = command, out;
    if (!authForReload(ReloadKey, ReloadEntry, plan.keyVersion, cardId, transType, serial, value, image, out))
        return false;
    // The SAM's answer ends with the signature (n-13..n-10), the MAC of the
    // command (n-9..n-2) and one byte more.
    if (out.size() < 13) {
        setError("authForReload", "Invalid response size");
        return false;
    }
    // With 20 bytes, the signature is bytes 7..10, the MAC is bytes 11..18, and byte 19 is
    // ignored.
    const size_t n = out.size();
    // Each reload overwrites the signature; write runs at most one reload.
    m_topUpSign.assign(out.begin() + static_cast<long>(n - 13), out.begin() + static_cast<long>(n - 9));
    mac.assign(out.begin() + static_cast<long>(n - 9), out.begin() + static_cast<long>(n - 1));
    return true;
}

bool CardReader::creditPurseFile(const WritePlan& plan)
{
    if (plan.newBalance == plan.oldBalance) {
        log(Level::Info, "Credit value == 0 ===> Skipping file: id=%02x", PurseFile);
        return true;
    }
    // The difference is taken in the direction that stays non-negative: old 500 and new 200 debit
    // 300.
    const bool credit = plan.newBalance > plan.oldBalance;
    const uint32_t amount = credit ? plan.newBalance - plan.oldBalance : plan.oldBalance - plan.newBalance;
    log(Level::Info, credit ? "Credit value: %d" : "Debit value: %d", static_cast<int>(amount));
    // The command image the SAM signs is the command byte (0x0C credit, 0xDC debit), the file, and
    // the amount least significant byte first; 300 gives 2C 01 00 00. The card command then
    // carries the returned MAC.
    Bytes command = {static_cast<uint8_t>(credit ? 0x0C : 0xDC), PurseFile};
    for (int i = 0; i < 4; ++i)
        command.push_back(static_cast<uint8_t>(amount >> (8 * i)));
    Bytes mac;
    if (!reload(plan, 2, command, mac))
        return false;
    return credit ? creditValueFile(PurseFile, amount, false, true, false, mac)
                  : debitValueFile(PurseFile, amount, false, true, false, mac);
}

int CardReader::writeCardProducts(const WritePlan& plan)
{
    // Returning 0 lets write go on with the count and start-date steps for product 0.
    if (!plan.productChanged)
        return 0;
    const uint8_t offset = plan.productNr == 1 ? 0x20 : 0x00;
    // Write-data image: file 16, a three-byte offset (0x00 or 0x20) and a three-byte length 0x20,
    // followed by the 32 product bytes, which the SAM signs for the reload.
    Bytes command = {0x3D, PassIssueFile, offset, 0x00, 0x00, 0x20, 0x00, 0x00};
    command.insert(command.end(), plan.product.begin(), plan.product.end());
    Bytes mac;
    if (!reload(plan, static_cast<uint8_t>(plan.type), command, mac)) {
        log(Level::Error, "authForReload failed!");
        return -1;
    }
    if (!writeDataFile(PassIssueFile, 32, plan.product, 32ul * static_cast<unsigned long>(plan.productNr), false,
                       true, mac)) {
        log(Level::Error, "writeDataFile failed!");
        return -1;
    }
    return plan.productNr;
}

bool CardReader::changeReloadValue(uint8_t file, uint32_t oldValue, uint32_t newValue)
{
    // Value files hold absolute values, so only the difference moves: old 5 and new 3 debit 2;
    // equal values send nothing.
    if (newValue == oldValue) {
        log(Level::Info, "Credit value == 0 ===> Skipping file: id=%02x", file);
        return true;
    }
    if (newValue > oldValue) {
        log(Level::Info, "Credit value: %d", static_cast<int>(newValue - oldValue));
        return creditValueFile(file, newValue - oldValue, false, true, true, Bytes());
    }
    log(Level::Info, "Debit value: %d", static_cast<int>(oldValue - newValue));
    return debitValueFile(file, oldValue - newValue, false, true, true, Bytes());
}

bool CardReader::creditCountFile(const WritePlan& plan, int productNr)
{
    // Keeps the file number within 12..13 and 14..15; writeCardProducts returns -1 on failure, but
    // write stops before reaching here.
    if (productNr != 0 && productNr != 1) {
        setError("creditCountFile", String::format("Unsupported product number received %d", productNr));
        return false;
    }
    return changeReloadValue(static_cast<uint8_t>(CountFile + productNr), plan.oldCount, plan.newCount);
}

bool CardReader::creditStartDateFile(const WritePlan& plan, int productNr)
{
    if (productNr != 0 && productNr != 1) {
        setError("creditStartDateFile", String::format("Unsupported product number received %d", productNr));
        return false;
    }
    return changeReloadValue(static_cast<uint8_t>(StartDateFile + productNr), plan.oldStart, plan.newStart);
}

bool CardReader::updateCardholderProfile(const WritePlan& plan)
{
    if (!plan.profile)
        return true;
    // The profile file needs its own authentication with key 2; the && chain stops at the first
    // failure, so the tail is never written without the head.
    return authenticate(ProfileKey, ProfileEntry, true, 0x11, false, 0) &&
           writeDataFile(ProfileFile, 17, plan.profileHead, 0, false, true, Bytes()) &&
           writeDataFile(ProfileFile, 8, plan.profileTail, 34, false, true, Bytes());
}

bool CardReader::debitCardCounter()
{
    // Each write lowers the counter by exactly one, whether or not anything else changed.
    return debitValueFile(CounterFile, 1, false, true, false, Bytes());
}

bool CardReader::writeTopupLogs(const WritePlan& plan)
{
    // Without a planned record, this step succeeds without a card command.
    return !plan.record || writeRecord(TopupLogFile, 38, plan.topupRecord, false, true);
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // Cleared so a sign from an earlier write is never reported for this one.
    m_topUpSign.clear();
    // A write needs the card's current values to compare against; the read skips both logs.
    if (!m_activeCard && !read(0, 0))
        return addSamMetadataToError();
    VariantMap working = data;
    log(Level::Info, "Writing Card...");
    const double start = Clock::millis();

    // Every value is checked before the first card command.
    WritePlan p;
    if (!plan(working, p))
        return addSamMetadataToError();

    bool ok = true;
    // plan only leaves type at -1, 2 or 8..11, so this branch covers 8 to 11.
    if (p.type == 2) {
        ok = creditPurseFile(p);
    } else if (p.type >= 8) {
        const int n = writeCardProducts(p);
        // The count and start steps use the number writeCardProducts returned, which is 0 when no
        // product changed.
        ok = n >= 0 && (!p.countStep || creditCountFile(p, n)) && (!p.startDateStep || creditStartDateFile(p, n));
    }
    // The counter needs key 3 after the profile's key 2 authentication; the record is written
    // under that same authentication, and nothing is final until the commit.
    ok = ok && updateCardholderProfile(p) && authenticate(CounterKey, CounterEntry, true, 0x11, false, 0) &&
         debitCardCounter() && writeTopupLogs(p);
    if (!ok)
        return addSamMetadataToError();
    if (!commitTransaction()) {
        log(Level::Error, "Last command 'commit' failed ===> Set reason to 'unconfirmed'");
        // After a failed commit the card's state is not known, so the error says "unconfirmed"
        // instead of a plain failure.
        setError("write", "unconfirmed");
        return addSamMetadataToError();
    }

    // What the card holds now, not what the host sent: the counter went
    // down, and values the write does not carry stayed as they were.
    if (!refreshWritten(working))
        log(Level::Warning, "WARN: Could not read back the written card; the card data is the data sent");
    // Only a reload leaves a 4-byte signature; a write without one reports no "topUpSign".
    if (m_topUpSign.size() == 4)
        working["topUpSign"] = Variant(String::toHex(m_topUpSign));
    else
        log(Level::Info, "No topUpSign data found!");
    nlohmann::json metadata;
    // The SAM counters are optional here: the card is already committed, so a failure only logs.
    if (samMetadata(metadata)) {
        for (const char* key : {"samTransSN", "countBal", "daysBal", "minutesBal", "valueBal"})
            working[std::string("samMetadata/") + key] = Variant(metadata[key].get<unsigned int>());
    } else {
        log(Level::Error, "Failed to get samMetadata after successful card writing!");
    }
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // The caller gets a clone, so later changes to the active card do not reach it.
    m_activeCard->setData(working);
    return m_activeCard->clone();
}

bool CardReader::refreshWritten(VariantMap& data)
{
    // The caches answer these after a successful commit; only what they
    // lack goes to the card.
    const RFID::Error kept = m_error;
    VariantMap fresh;
    const bool ok = readCardholderProfile(fresh) && readCardProducts(fresh) && readValueFiles(fresh);
    if (!ok) {
        m_error = kept;
        return false;
    }
    // The sent profile and product entries are dropped so no key the card did not confirm stays
    // behind; the fresh keys then overwrite the others.
    data.erase("profileInfo");
    data.erase("products");
    for (const std::string& key : fresh.keys())
        data[key] = fresh[key];
    return true;
}

} // namespace TiraDESv1
