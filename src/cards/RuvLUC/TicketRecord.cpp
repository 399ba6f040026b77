// The ticket record: its bit fields, its seal and the key that checks it.

#include "cards/RuvLUC/CardReader.h"

#include "cards/PexoFamily/Fields.h"
#include "cards/RuvLUC/KeyFile.h"
#include "rfid/CardUtils.h"
#include "nfc/Crypto.h"
#include "rfid/BitBuffer.h"

#include "Vastrel/Base64.h"
#include "Vastrel/String.h"

#include <algorithm>
#include <stdexcept>

namespace RuvLUC {

namespace {

using Level = Log::Level;
using Bytes = CardReader::Bytes;

// How a Body entry is read from and written to the bit stream.
enum class Kind { Unsigned, Bool, Text };

struct Field {
    const char* key;
    Kind kind;
    // For Kind::Text, size counts characters, not bits, and is passed to pushChar6 and popChar6 as
    // the character count.
    unsigned size; // bits; characters for a text
};

// The body, bits 0-463, in record order.
const Field Body[] = {
    {"ticket/version", Kind::Unsigned, 4},
    {"ticket/issuer_rics", Kind::Unsigned, 14},
    {"ticket/key_id", Kind::Unsigned, 4},
    {"ticket/ticket_type", Kind::Unsigned, 5},
    {"ticket/number_of_adults", Kind::Unsigned, 7},
    {"ticket/number_of_children", Kind::Unsigned, 7},
    {"ticket/specimen", Kind::Bool, 1},
    {"ticket/class_index", Kind::Unsigned, 6},
    {"ticket/tcn", Kind::Text, 14},
    {"ticket/issue_year_last_digit", Kind::Unsigned, 4},
    {"ticket/issue_day", Kind::Unsigned, 9},
    {"ticket/sub_ticket_type", Kind::Unsigned, 2},
    {"ticket/station_alpha_encoding", Kind::Bool, 1},
    {"ticket/station_code_table", Kind::Unsigned, 4},
    {"ticket/from_station", Kind::Unsigned, 28},
    {"ticket/to_station", Kind::Unsigned, 28},
    {"ticket/departure_date", Kind::Unsigned, 9},
    {"ticket/departure_time", Kind::Unsigned, 11},
    {"ticket/train_number", Kind::Text, 5},
    {"ticket/coach_number", Kind::Unsigned, 10},
    {"ticket/seat_number", Kind::Text, 3},
    {"ticket/overbooked", Kind::Bool, 1},
    {"ticket/info_code", Kind::Unsigned, 14},
    {"ticket/open_text", Kind::Text, 27},
    {"ticket/padding", Kind::Unsigned, 1},
};

// The two seal parts follow the body directly in the record, in this order: r, then s.
const char* const SealKeys[] = {"ticket/seal_dsa_r", "ticket/seal_dsa_s"};
// When present in the data, this entry holds the whole record in Base64; encodeData then ignores
// every other field.
const char* const RawKey = "raw";

// Marked [[noreturn]] so that callers need no return after it; it relies on invalidFieldValue not
// returning.
[[noreturn]] void invalid(const std::string& key, const std::string& text)
{
    invalidFieldValue(key, text);
}

// Texts of " " to "_" only, no longer than the field; blanks fill the rest.
void pushText(BitBuffer& bits, const VariantMap& data, const Field& f)
{
    // Checks the length before the characters. The range " " to "_" is the 64 ASCII codes 0x20 to
    // 0x5F, so a lower-case letter such as "a" is rejected.
    const std::string text = data[f.key].toString();
    if (text.size() > f.size)
        invalid(f.key, text);
    for (char c : text)
        if (c < ' ' || c > '_')
            invalid(f.key, text);
    bits.pushChar6(text, static_cast<int>(f.size));
}

// The 28 bytes of a seal part, from 56 hex digits of either case.
Bytes sealPart(const VariantMap& data, const char* key)
{
    const std::string text = data[key].toString();
    // Any text whose decoding is not exactly SealPartSize bytes is rejected, whether it is too
    // short, too long or empty.
    Bytes bytes = String::fromHex(text);
    if (bytes.size() != CardReader::SealPartSize)
        invalid(key, text);
    return bytes;
}

} // namespace

// Walks Body in table order, so each field's position is the sum of the sizes before it. Changing
// any size moves every later field and both seal parts.
VariantMap CardReader::decodeData(const Bytes& record) const
{
    VariantMap data;
    // Storing the record itself lets encodeData reproduce it byte for byte, seal included, without
    // rebuilding it from the fields.
    data[RawKey] = Base64::encodeV(record);
    BitBuffer bits(record);
    for (const Field& f : Body) {
        switch (f.kind) {
        case Kind::Unsigned:
            data[f.key] = Variant(bits.popInt(f.size));
            break;
        case Kind::Bool:
            data[f.key] = Variant(bits.popInt(1) == 1);
            break;
        case Kind::Text: {
            // Texts keep their length: trailing blanks are part of the field.
            std::string text = bits.popChar6(static_cast<int>(f.size));
            // resize pads a shorter result with blanks and cuts a longer one, so every text is
            // exactly its field's length.
            text.resize(f.size, ' ');
            data[f.key] = Variant(text);
            break;
        }
        }
    }
    for (const char* key : SealKeys)
        data[key] = Variant(String::toHex(bits.popBuffer(SealPartSize * 8).data()));
    return data;
}

// Returns an empty vector on failure, after recording the error. Field range errors, bad text, bad
// seal hex and bad Base64 all arrive here as exceptions.
Bytes CardReader::encodeData(const VariantMap& data)
{
    try {
        Bytes record;
        if (data.exists(RawKey)) {
            // The raw path skips every field check, so only the size test below guards it.
            record = Base64::decodeV(data[RawKey].toString());
        } else {
            BitBuffer bits;
            for (const Field& f : Body) {
                switch (f.kind) {
                case Kind::Unsigned:
                    // Pexo::Fields::number reads the value and checks it against the field width
                    // before pushBit or pushInt writes it.
                    bits.pushInt(Pexo::Fields::number(data, f.key, f.size), f.size);
                    break;
                case Kind::Bool:
                    bits.pushBit(data[f.key].toBool());
                    break;
                case Kind::Text:
                    pushText(bits, data, f);
                    break;
                }
            }
            for (const char* key : SealKeys)
                bits.pushBuffer(BitBuffer(sealPart(data, key)));
            record = bits.data();
        }
        // Applies to both paths, so a raw Base64 value of the wrong length fails here as well.
        if (record.size() != RecordSize)
            throw std::invalid_argument(String::format("Invalid record size: %d bytes (expected %d)",
                                                       static_cast<int>(record.size()),
                                                       static_cast<int>(RecordSize)));
        return record;
    } catch (const std::exception& e) {
        setError("encodeData", e.what());
        return {};
    }
}

bool CardReader::verifySignature(const Bytes& record)
{
    const char* const op = "verifySignature";
    if (record.size() != RecordSize) {
        setError(op, String::format("Signature verification failed: record of %d bytes (expected %d)",
                                    static_cast<int>(record.size()), static_cast<int>(RecordSize)));
        return false;
    }
    // A just-created ticket carries nothing to protect.
    if (std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0; })) {
        log(Level::Warning, "WARN: Card was just created. Skipping signature verification.");
        return true;
    }
    // Without its key the seal cannot be checked, so it does not pass.
    const KeyFile::Lookup key = KeyFile::find(KeyFileName, KeyFile::directories());
    if (!key.problem.empty()) {
        setError(op, "Signature verification failed: " + key.problem);
        return false;
    }
    // Only the first BodySize bytes are hashed; the seal bytes that follow are not part of the
    // hash.
    const Bytes hash = NFC::Crypto::sha224(std::string(record.begin(), record.begin() + BodySize));
    if (hash.empty()) {
        setError(op, "Signature verification failed: SHA224 hash is empty");
        return false;
    }
    // r and s are the two SealPartSize slices right after the body, matching the order of
    // SealKeys.
    const auto r = record.begin() + BodySize;
    const auto s = r + SealPartSize;
    if (!NFC::Crypto::ecdsaVerify(key.key, hash, Bytes(r, s), Bytes(s, s + SealPartSize))) {
        setError(op, "Signature verification failed: invalid signature");
        return false;
    }
    log(Level::Info, "Signature verified");
    return true;
}

Bytes CardReader::readKey(const std::string& name)
{
    // Every lookup problem yields an empty vector, and the problem text is dropped.
    return KeyFile::find(name, KeyFile::directories()).key;
}

} // namespace RuvLUC
