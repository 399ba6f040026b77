/*
 * Translates between the card data map and the byte parts of a Dunmar ticket, and builds the byte
 * strings the MACs cover. Each record is a table of fields read or written in order by one walker,
 * so a field's offset is the sum of the sizes before it. Version 2 extends the information table
 * and renames the layout's first key. split cuts raw pages into CardData, decode and encode
 * convert its status, info and layoutData, and the MAC-input and page builders put the parts back
 * in stored order.
 */
#include "cards/DunmarLUC/Layout.h"

#include "rfid/BytePosition.h"
#include "rfid/CardUtils.h"

#include <stdexcept>

namespace DunmarLUC {
namespace Layout {

namespace {

// Sizes in bytes: U8 1, U16 2, U32 4, Id IdSize, and Zero is one reserved byte with no key.
enum class Kind { U8, U16, U32, Id, Zero };

struct Field {
    Kind kind;
    const char* key;
};

// Seven bytes hold the 14 hex digits of the electronic id in the map.
constexpr size_t IdSize = 7;
// Equals the version 2 information record size, so both versions give the info MAC input the same
// length.
constexpr size_t InfoMacInputSize = 28;

const Field Status[] = {{Kind::U32, "blockStatusShortNumber"}};

// Offsets follow from the sizes: expiration timestamp bytes 0-3, contract id 4-7, category 8,
// electronic id 9-15; the table sums to 26 bytes.
const Field InfoV1[] = {
    {Kind::U32, "info/cardExpirationTimestamp"},
    {Kind::U32, "info/contractId"},
    {Kind::U8, "info/contractCategory"},
    {Kind::Id, "info/cardElectronicId"},
    {Kind::U8, "info/cardType"},
    {Kind::U8, "info/cardVersion"},
    {Kind::U16, "info/issuerId"},
    {Kind::U16, "info/terminalId"},
    {Kind::U8, "info/terminalTypeShortNumber"},
    {Kind::U16, "info/merchantShorthNumber"},
    {Kind::U8, "info/ptoReference"},
};

// Version 2 appends the rider type and a reserved zero byte.
const Field InfoV2Tail[] = {
    {Kind::U8, "info/riderType"},
    {Kind::Zero, nullptr},
};

// The first field's key differs between the versions.
const char* const ContractKey[] = {"contract/contractExpirationDateTime", "contract/contractExpirationOrStoredValue"};

// With the 4-byte first field these sum to LayoutSize: 4+2+1+1+4+4+4+2+2+2+2+1+1+1+1 = 32.
const Field LayoutTail[] = {
    {Kind::U16, "counters/transactionCounterShort"},
    {Kind::U8, "counters/alicShort"},
    {Kind::U8, "counters/contractValue"},
    {Kind::U32, "usageLog/transactionDate"},
    {Kind::U8, "usageLog/fareItemCategoryShortNumber"},
    {Kind::U8, "usageLog/fareItemTypeShortNumber"},
    {Kind::U8, "usageLog/activityTypeShortNumber"},
    {Kind::U8, "usageLog/boardingActivityShortNumber"},
    {Kind::U32, "usageLog/boardingStopMachineId"},
    {Kind::U16, "usageLog/routeMachineId"},
    {Kind::U16, "usageLog/terminalId"},
    {Kind::U16, "usageLog/transactionIdShort"},
    {Kind::U16, "usageLog/merchantShortNumber"},
    {Kind::U8, "usageLog/terminalTypeShortNumber"},
    {Kind::U8, "usageLog/ptoReference"},
    {Kind::Zero, nullptr},
    {Kind::Zero, nullptr},
};

// Copies a table into a vector so a version's extra fields can be appended.
template <size_t N>
std::vector<Field> fields(const Field (&table)[N])
{
    return std::vector<Field>(table, table + N);
}

std::vector<Field> infoFields(Version v)
{
    std::vector<Field> f = fields(InfoV1);
    if (v == Version::V2)
        f.insert(f.end(), std::begin(InfoV2Tail), std::end(InfoV2Tail));
    return f;
}

std::vector<Field> layoutFields(Version v)
{
    // Both keys name a U32, so only the map key differs between versions, never an offset.
    std::vector<Field> f = {{Kind::U32, ContractKey[v == Version::V2 ? 1 : 0]}};
    f.insert(f.end(), std::begin(LayoutTail), std::end(LayoutTail));
    return f;
}

// Each keyed field overwrites any value already under its key; Zero bytes are stepped over without
// a key.
void decodeFields(const std::vector<Field>& fields, Bytes bytes, VariantMap& data)
{
    BytePosition it(bytes);
    for (const Field& f : fields) {
        switch (f.kind) {
        case Kind::U8:
            data[f.key] = popByte(it);
            break;
        case Kind::U16:
            data[f.key] = popShort(it);
            break;
        case Kind::U32:
            data[f.key] = popLong(it);
            break;
        case Kind::Id:
            data[f.key] = popHexString(it, IdSize);
            break;
        case Kind::Zero:
            it.skip(1);
            break;
        }
    }
}

// The buffer starts zeroed at the record's size, so a table must sum to size; the first failed
// lookup or range check throws and no bytes are returned.
Bytes encodeFields(const std::vector<Field>& fields, size_t size, const VariantMap& data)
{
    Bytes bytes(size, 0x00);
    BytePosition it(bytes);
    for (const Field& f : fields) {
        if (f.kind == Kind::Zero) {
            // Only advances past the reserved byte, which is already zero.
            pushByte(it, 0x00);
            continue;
        }
        // The read-only lookup throws for a key the map lacks; a null value
        // is no number and refused like one.
        const Variant& value = data[f.key];
        auto number = [&](unsigned bits) { return fieldNumber(value, f.key, bits, false); };
        switch (f.kind) {
        case Kind::U8:
            pushByte(it, static_cast<uint8_t>(number(8)));
            break;
        case Kind::U16:
            pushShort(it, static_cast<uint16_t>(number(16)));
            break;
        case Kind::U32:
            pushLong(it, static_cast<uint32_t>(number(32)));
            break;
        case Kind::Id:
            // The id goes in as text, 7 bytes from 14 hex digits; a shorter string throws
            // std::out_of_range.
            pushHexString(it, value.toString(), IdSize);
            break;
        case Kind::Zero:
            break;
        }
    }
    return bytes;
}

Bytes slice(const Bytes& bytes, size_t from, size_t size)
{
    // For example, a 40-byte common area passes split's selector slice (36 + 4 = 40) but fails at
    // macA (40 + 4 > 40).
    if (from + size > bytes.size())
        throw std::out_of_range("Ticket data too short");
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + size));
}

void append(Bytes& to, const Bytes& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// Version 1 pads the information record and its MAC with two zero bytes.
const Bytes Padding = {0x00, 0x00};

} // namespace

size_t infoSize(Version v)
{
    return v == Version::V2 ? 28 : 26;
}

VariantMap decode(Version v, const CardData& data)
{
    VariantMap out;
    // The three parts go into one map; their keys carry different prefixes, so no part overwrites
    // another's fields.
    decodeFields(fields(Status), data.status, out);
    decodeFields(infoFields(v), data.info, out);
    decodeFields(layoutFields(v), data.layoutData, out);
    return out;
}

CardData encode(Version v, const VariantMap& data)
{
    CardData out;
    out.status = encodeFields(fields(Status), 4, data);
    out.info = encodeFields(infoFields(v), infoSize(v), data);
    // infoMac, selector and both layout MACs stay empty for the writer to fill.
    out.layoutData = encodeFields(layoutFields(v), LayoutSize, data);
    return out;
}

Bytes infoMacInput(Version, const CardData& data)
{
    // Version 1's 26 bytes get two zero bytes; version 2's 28 stand alone.
    Bytes input = data.info;
    input.resize(InfoMacInputSize, 0x00);
    return input;
}

Bytes infoPages(Version v, const CardData& data)
{
    Bytes pages = data.status;
    append(pages, data.info);
    append(pages, data.infoMac);
    // Both versions then give 36 bytes, nine 4-byte pages: version 1 is 4+26+4+2, version 2 is
    // 4+28+4.
    if (v == Version::V1)
        append(pages, Padding);
    return pages;
}

Bytes layoutMacInput(Version v, const CardData& data)
{
    // Pages 4-12 as stored, then the selector and the layout record.
    Bytes input = infoPages(v, data);
    // 36 + 4 + 32 = 72 bytes; the selector is the one in data, so a writer signs the selector it
    // is about to store.
    append(input, data.selector);
    append(input, data.layoutData);
    return input;
}

Bytes selector(Version v, int layout)
{
    Bytes s(4, 0x00);
    if (layout == 1)
        s[v == Version::V2 ? 0 : 3] = 0x01;
    return s;
}

int activeLayout(Version v, const Bytes& common)
{
    // Byte 36 or 39 is the selector byte that selector() sets, seen from the common area; only bit
    // 0 counts, and at() throws for a shorter area.
    return common.at(v == Version::V2 ? 36 : 39) & 0x01;
}

CardData split(Version v, const Bytes& common, const Bytes& layout)
{
    const size_t info = infoSize(v);
    CardData out;
    out.status = slice(common, 0, 4);
    out.info = slice(common, 4, info);
    // Version 1 puts it at offset 30, with bytes 34-35 as padding; version 2 at offset 32, ending
    // where the selector starts at 36.
    out.infoMac = slice(common, 4 + info, MacSize);
    out.selector = slice(common, 36, 4);
    out.macA = slice(common, 40, MacSize);
    out.macB = slice(common, 44, MacSize);
    out.layoutData = slice(layout, 0, LayoutSize);
    return out;
}

} // namespace Layout
} // namespace DunmarLUC
