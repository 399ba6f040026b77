// RuvDES::CardReader: the write and the Harlo SAM's signed transaction record.

#include "cards/RuvDES/CardReader.h"

#include "cards/PexoFamily/Fields.h"
#include "cards/RuvDES/Layout.h"

#include "rfid/CardUtils.h"
#include "sam/Harlosam.h"

#include "Vastrel/Clock.h"
#include "Vastrel/Date.h"
#include "Vastrel/String.h"

#include <cctype>
#include <stdexcept>

namespace RuvDES {

using Level = Log::Level;

using namespace Layout;

namespace {

// Any input key that starts with this text is copied into the merged data by mergeData, along with
// "amount" and "trt". Every other input key is dropped.
constexpr const char* ProfilePrefix = "profileInfo/";
// Marks an amount that is absent or negative. checkTransaction and appendSind refuse any amount
// below zero, so a write needs a non-negative amount.
constexpr int64_t NoAmount = -1;
// The transaction type used when the input has no "trt". mergeData and transactionTypeOf both fall
// back to it.
constexpr uint8_t DefaultTransactionType = 2;

// Declared noreturn, so each caller treats a call as leaving the function. The catch blocks
// further down turn what it raises into a recorded error.
[[noreturn]] void invalid(const std::string& key, const std::string& text)
{
    invalidFieldValue(key, text);
}

// A decimal or 0x number, or a negative decimal one (which the caller
// refuses as no amount); -1 when absent.
int64_t amountOf(const VariantMap& data)
{
    const Variant value = data.get("amount");
    if (value.isNull())
        return NoAmount;
    const std::string text = value.toString();
    if (!text.empty() && text[0] == '-') {
        // A lone "-" is refused as an invalid value instead of being read as no amount. So is a
        // negative text longer than 12 characters, such as "-1234567890123".
        if (text.size() == 1 || text.size() > 12)
            invalid("amount", text);
        for (size_t i = 1; i < text.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(text[i])))
                invalid("amount", text);
        // A well-formed negative amount such as "-5" becomes NoAmount. The caller then reports
        // "Amount not specified".
        return NoAmount;
    }
    // The SIND carries it in 32 bits, the log as a signed number.
    return Pexo::Fields::number(value, "amount", 31);
}

// An absent "trt" gives 2. Any other value is parsed as a number of at most 8 bits and narrowed to
// a byte.
uint8_t transactionTypeOf(const VariantMap& data)
{
    const Variant value = data.get("trt");
    if (value.isNull())
        return DefaultTransactionType;
    return static_cast<uint8_t>(Pexo::Fields::number(value, "trt", 8));
}

uint8_t byteOf(const VariantMap& data, const std::string& key)
{
    return static_cast<uint8_t>(Pexo::Fields::number(data, key, 8));
}

// The text must parse with DateFormat (year-month-day). Any other text, including an empty one, is
// reported as invalid under the key.
Date dateOf(const VariantMap& data, const std::string& key)
{
    const std::string text = data[key].toString();
    Date date;
    if (!date.tryFromString(text, DateFormat))
        invalid(key, text);
    return date;
}

// Selects the encoder writeProfileInfo uses for a field: one byte, a 32-bit number, a DateC date
// or a BCD date.
enum class FieldKind { Byte, Long, DateC, BCDDate };

// One published profile field: the merged-data key it is read from and its byte offset in the
// profile file buffer. From the offsets in the table, a DateC field takes two bytes, the Long
// takes 34-37 and the BCD date takes 38-41.
struct ProfileField {
    const char* key;
    size_t offset;
    FieldKind kind;
};

// The published fields of the holder profile. Bytes 0-1 are the header the
// writer puts there; 17-33 and 42-49 are not published and stay as the card
// holds them.
const ProfileField ProfileFields[] = {
    {"profileInfo/issueStatus", 2, FieldKind::Byte},
    {"profileInfo/startDate", 3, FieldKind::DateC},
    {"profileInfo/expireDate", 5, FieldKind::DateC},
    {"profileInfo/language", 7, FieldKind::Byte},
    {"profileInfo/profileCode", 8, FieldKind::Byte},
    {"profileInfo/profile1/code", 9, FieldKind::Byte},
    {"profileInfo/profile1/expireDate", 10, FieldKind::DateC},
    {"profileInfo/profile2/code", 12, FieldKind::Byte},
    {"profileInfo/profile2/expireDate", 13, FieldKind::DateC},
    {"profileInfo/saleStatus", 15, FieldKind::Byte},
    {"profileInfo/agencyId", 16, FieldKind::Byte},
    {"profileInfo/profileId", 34, FieldKind::Long},
    {"profileInfo/birthDate", 38, FieldKind::BCDDate},
};

} // namespace

// Builds the data to write from the cached card data. It resets "amount" and "trt" to their
// defaults, lets the input override them, and copies each "profileInfo/" key from the input.
VariantMap CardReader::mergeData(const VariantMap& input) const
{
    VariantMap merged = m_activeCard ? m_activeCard->data() : VariantMap();
    // write stores the merged map, amount included, as the card data. Without this reset, a write
    // with no amount would reuse the previous write's amount.
    merged["amount"] = Variant(static_cast<int>(NoAmount));
    const Variant amount = input.get("amount");
    if (!amount.isNull())
        merged["amount"] = amount;
    merged["trt"] = Variant(static_cast<int>(DefaultTransactionType));
    const Variant trt = input.get("trt");
    if (!trt.isNull())
        merged["trt"] = trt;
    for (const std::string& key : input.keys())
        if (key.rfind(ProfilePrefix, 0) == 0)
            merged[key] = input[key];
    return merged;
}

// Parses amount and trt from the raw input before any card command is sent. Both "amount" absent
// and "-5" give NoAmount and are refused with "Amount not specified".
bool CardReader::checkTransaction(const VariantMap& input)
{
    int64_t amount = NoAmount;
    try {
        amount = amountOf(input);
        (void)transactionTypeOf(input);
    } catch (const std::exception& e) {
        setError("appendSind", e.what());
        return false;
    }
    if (amount < 0) {
        setError("appendSind", "Amount not specified");
        return false;
    }
    return true;
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // A write the SIND step would refuse must not leave a changed profile
    // or counter behind: checked before the first card command.
    if (!checkTransaction(data))
        return nullptr;
    // The card is read again when there is none cached or when a failed write left the cache
    // stale. Either case gives read(0, 0), which asks for no usage or top-up logs.
    if ((!m_activeCard || m_stale) && !read(0, 0))
        return nullptr;
    log(Level::Info, "Writing Card.");
    VariantMap merged;
    try {
        merged = mergeData(data);
    } catch (const std::exception& e) {
        setError("mergeData", e.what());
        return nullptr;
    }
    const double start = Clock::millis();
    // The steps are short-circuited in order: profile, counter debit, counter read, SIND, commit.
    // appendSind takes "counter" from the merged data, so it runs after readCounter. Commit comes
    // last, so every earlier failure leaves the transaction uncommitted.
    if (!writeProfileInfo(merged) || !debitCounter(merged) || !readCounter(merged) || !appendSind(merged) ||
        !commitTransaction()) {
        // The caches may hold a profile and a counter that the card drops
        // with the uncommitted transaction: the next write reads the card
        // again first.
        m_stale = true;
        return nullptr;
    }
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // The merged data now includes the "sind/" fields appendSind added. The returned clone carries
    // them too.
    m_activeCard->setData(merged);
    return m_activeCard->clone();
}

// Returns true without any card command when dataChanged finds the profile unchanged.
bool CardReader::writeProfileInfo(const VariantMap& merged)
{
    if (!dataChanged(ProfileFile, ProfileSize, "profileInfo", merged))
        return true;
    // The bytes the card holds: those the layout does not publish stay.
    Bytes b;
    if (!readDataFile(ProfileFile, ProfileSize, b, 0, false))
        return false;
    try {
        BytePosition head(b);
        pushByte(head, 0xB2);
        // The length byte: 50 - 2 = 48 bytes follow the two header bytes.
        pushByte(head, static_cast<uint8_t>(ProfileSize - 2));
        // Each field whose text equals the cached card data's text is skipped. Only edited fields
        // are re-encoded, so a field with a stored text that would not parse back is never
        // rejected.
        for (const ProfileField& f : ProfileFields) {
            const Variant& value = merged[f.key];
            // A field the write leaves as the card has it keeps its bytes,
            // whatever text its bytes read as (a zero birth date, say).
            if (m_activeCard && m_activeCard->data().exists(f.key) &&
                m_activeCard->data()[f.key].toString() == value.toString())
                continue;
            BytePosition it(b, f.offset);
            switch (f.kind) {
            case FieldKind::Byte:
                pushByte(it, byteOf(merged, f.key));
                break;
            case FieldKind::Long:
                // Parsed as at most 32 bits and written at offset 34, filling bytes 34-37.
                pushReverseLong(it, Pexo::Fields::number(merged, f.key, 32));
                break;
            case FieldKind::DateC:
                pushReverseDateC(it, dateOf(merged, f.key));
                break;
            case FieldKind::BCDDate:
                pushReverseBCDDate(it, dateOf(merged, f.key));
                break;
            }
        }
    } catch (const std::exception& e) {
        setError("writeProfileInfo", e.what());
        return false;
    }
    // The profile key is authenticated only after the buffer is fully built. A parse error
    // therefore fails the write before any authentication or write command.
    if (!authenticateAES(ProfileKey, ProfileEntry, m_divInput))
        return false;
    return writeDataFile(ProfileFile, ProfileSize, b, 0, false, true, Bytes());
}

// Debits the counter value file by one. Layout's CounterBase is the number this file's value is
// subtracted from, so the published counter grows by one per write.
bool CardReader::debitCounter(const VariantMap&)
{
    return authenticateAES(CounterKey, CounterEntry, m_divInput) &&
           debitValueFile(CounterFile, 1, false, true, false, Bytes());
}

bool CardReader::appendSind(VariantMap& merged)
{
    int64_t amount = NoAmount;
    uint8_t trt = DefaultTransactionType;
    uint32_t counter = 0;
    try {
        amount = amountOf(merged);
        trt = transactionTypeOf(merged);
        // Uses whatever "counter" the merged data holds. When the key is missing, toUInt's result
        // is used as it stands.
        counter = static_cast<uint32_t>(merged["counter"].toUInt());
    } catch (const std::exception& e) {
        setError("appendSind", e.what());
        return false;
    }
    log(Level::Info, "Getting SIND (amount=%d, trt=%d, idCenter=%d, vkset=%d, counter=%d)", static_cast<int>(amount),
        trt, m_idCenter, m_keyVersion, static_cast<int>(counter));
    // The SAM checks come before the amount check. With no SAM, the recorded error is "No active
    // SAM" even when the amount is also missing.
    if (!m_sam) {
        setError("appendSind", "No active SAM");
        return false;
    }
    auto harlo = std::dynamic_pointer_cast<NFC::Harlosam>(m_sam);
    if (!harlo) {
        setError("appendSind", "SAM not supported");
        return false;
    }
    if (amount < 0) {
        setError("appendSind", "Amount not specified");
        return false;
    }

    NFC::Harlosam::SindRequest request;
    request.idCenter = m_idCenter;
    request.vkset = m_keyVersion;
    request.trt = trt;
    request.idEp = m_cardId;
    request.ntEp = counter;
    // The amount is non-negative here and parsed to at most 31 bits, so it fits the unsigned
    // 32-bit field unchanged.
    request.mDa = static_cast<uint32_t>(amount);
    request.balEp = 0;
    NFC::Harlosam::SindResponse reply;
    const NFC::Harlosam::ErrorCode rc = harlo->getSind(request, reply);
    // Any nonzero code fails the step with the SAM's own error text. The merged data then has no
    // "sind/" keys.
    if (rc != 0) {
        setError("appendSind", NFC::Harlosam::errorToStr(rc));
        return false;
    }
    // The reply is stored under "sind/" so that write's setData keeps it in the card data. The two
    // identifiers are kept as hex text; the other fields are kept as numbers.
    merged["sind/idCenter"] = Variant(static_cast<int>(reply.idCenter));
    merged["sind/vkset"] = Variant(static_cast<int>(reply.vkset));
    merged["sind/trt"] = Variant(static_cast<int>(reply.trt));
    merged["sind/idEp"] = Variant(String::toHex(reply.idEp));
    merged["sind/ntEp"] = Variant(static_cast<unsigned int>(reply.ntEp));
    merged["sind/mDa"] = Variant(static_cast<unsigned int>(reply.mDa));
    merged["sind/balEp"] = Variant(static_cast<unsigned int>(reply.balEp));
    merged["sind/idSam"] = Variant(String::toHex(reply.idSam));
    merged["sind/ntSam"] = Variant(static_cast<unsigned int>(reply.ntSam));
    merged["sind/balSam"] = Variant(static_cast<unsigned int>(reply.balSam));
    merged["sind/sind"] = Variant(static_cast<unsigned int>(reply.sind));
    merged["sind/alg"] = Variant(static_cast<int>(reply.alg));
    return true;
}

} // namespace RuvDES
