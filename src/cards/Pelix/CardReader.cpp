/*
 * Describes the Pelix student card's three profile files as decode/encode pairs over a
 * BytePosition and hands them, with file numbers, sizes, read key names and writer names, to
 * ProfileReader, which performs every card command. Each pair must walk the same fields with the
 * same widths in the same order, so that a written file reads back to the same keys. The public
 * read and write methods only pick a profile by its index in the constructor's table.
 */
#include "cards/Pelix/CardReader.h"

#include "cards/Pelix/ProfileFields.h"
#include "rfid/CardUtils.h"

namespace Pelix {

namespace {

namespace F = Fields;

// A 12-byte unique code text followed by the validity start and end dates.
void decode1(BytePosition& it, VariantMap& d)
{
    d["profile1/uniqueCode"] = Variant(F::popText(it, 12));
    d["profile1/validPeriodFrom"] = Variant(F::popDate(it));
    d["profile1/validPeriodTo"] = Variant(F::popDate(it));
}

// Same order as decode1; a longer code or a malformed date throws before anything is sent.
void encode1(BytePosition& it, const VariantMap& d)
{
    F::pushText(it, d, "profile1/uniqueCode", 12);
    F::pushDate(it, d, "profile1/validPeriodFrom");
    F::pushDate(it, d, "profile1/validPeriodTo");
}

// The five 16-bit fields that follow the two leading bytes, shared so decode2 and encode2 keep one
// order. Together they fill 2 + 5 × 2 = 12 of the 16 bytes, and the last 4 are written as zero
// because this profile keeps no card bytes.
const char* const Profile2Shorts[] = {"profile2/department", "profile2/departmentAddressCity",
                                      "profile2/departmentAddressPrefecture", "profile2/studentAddressLine1",
                                      "profile2/studentAddressLine2"};

void decode2(BytePosition& it, VariantMap& d)
{
    // Single bytes are stored as int values.
    d["profile2/studentshipType"] = Variant(static_cast<int>(popByte(it)));
    d["profile2/institutionId"] = Variant(static_cast<int>(popByte(it)));
    for (const char* key : Profile2Shorts)
        d[key] = Variant(static_cast<int>(popShort(it)));
}

void encode2(BytePosition& it, const VariantMap& d)
{
    F::pushByteField(it, d, "profile2/studentshipType");
    F::pushByteField(it, d, "profile2/institutionId");
    for (const char* key : Profile2Shorts)
        F::pushShortField(it, d, key);
}

// The names take bytes 0 to 279, then the entry date, then one flag byte that reads as true for
// any nonzero value.
void decode3(BytePosition& it, VariantMap& d)
{
    F::popNames(it, d);
    d["profile3/entryDate"] = Variant(F::popDate(it));
    d["profile3/erasmus"] = Variant(popByte(it) != 0);
}

void encode3(BytePosition& it, const VariantMap& d)
{
    F::pushNames(it, d);
    F::pushDate(it, d, "profile3/entryDate");
    // Writes 1 or 0, so any nonzero byte read back still gives true.
    F::pushFlag(it, d, "profile3/erasmus");
}

} // namespace

// The last column is false for each profile, so bytes no field covers are written as zero rather
// than kept from the card.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : ProfileReader("Pelix", std::move(tag), sams, Aid,
                    {{"profile1", 0, 16, "PRK1", "writeStudentProfile1", decode1, encode1, false},
                     {"profile2", 1, 16, "PRK2", "writeStudentProfile2", decode2, encode2, false},
                     {"profile3", 2, 283, "PRK3", "writeStudentProfile3", decode3, encode3, false}})
{
}

// The indices 0 to 2 follow the order of the table given to the base constructor.
bool CardReader::readStudentProfile1(VariantMap& data) { return readProfile(0, data); }
bool CardReader::readStudentProfile2(VariantMap& data) { return readProfile(1, data); }
bool CardReader::readStudentProfile3(VariantMap& data) { return readProfile(2, data); }
bool CardReader::writeStudentProfile1(const VariantMap& data) { return writeProfile(0, data); }
bool CardReader::writeStudentProfile2(const VariantMap& data) { return writeProfile(1, data); }
bool CardReader::writeStudentProfile3(const VariantMap& data) { return writeProfile(2, data); }

} // namespace Pelix
