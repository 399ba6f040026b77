/*
 * Maps the faculty card's three profile files onto the shared profile reader. Each entry in the
 * constructor's table gives a profile name, a file number, a byte length, two labels and a decode
 * and encode pair, and the reader moves file bytes through that pair into keyed data and back. The
 * readProfileN and writeProfileN methods pass only a table index, so the order of the entries
 * decides which file each method touches.
 */
#include "cards/PelixFac/CardReader.h"

#include "cards/Pelix/ProfileFields.h"
#include "rfid/CardUtils.h"

namespace PelixFac {

namespace {

namespace F = Pelix::Fields;

// Takes 12 bytes as hex text, then two single bytes, which is 14 of the file's 16 bytes. encode1
// must push the same fields in the same order.
void decode1(BytePosition& it, VariantMap& d)
{
    d["profile1/uniqueCode"] = Variant(popHexString(it, 12));
    d["profile1/studentshipType"] = Variant(static_cast<int>(popByte(it)));
    d["profile1/facultyMemberGrade"] = Variant(static_cast<int>(popByte(it)));
}

void encode1(BytePosition& it, const VariantMap& d)
{
    F::pushHex(it, d, "profile1/uniqueCode", 12);
    F::pushByteField(it, d, "profile1/studentshipType");
    F::pushByteField(it, d, "profile1/facultyMemberGrade");
}

// Shared by decode2 and encode2 so that both walk the three 16-bit fields in one order after the
// institution byte: 1 + 3 × 2 = 7 bytes.
const char* const Profile2Shorts[] = {"profile2/department", "profile2/departmentAddressCity",
                                      "profile2/departmentAddressPrefecture"};

void decode2(BytePosition& it, VariantMap& d)
{
    d["profile2/institutionId"] = Variant(static_cast<int>(popByte(it)));
    for (const char* key : Profile2Shorts)
        d[key] = Variant(static_cast<int>(popShort(it)));
}

void encode2(BytePosition& it, const VariantMap& d)
{
    F::pushByteField(it, d, "profile2/institutionId");
    for (const char* key : Profile2Shorts)
        F::pushShortField(it, d, key);
}

} // namespace

// Table index 0, 1 and 2 are the values readProfileN and writeProfileN pass. Profile 3 reuses the
// shared name codecs over 283 bytes.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : ProfileReader("PelixFac", std::move(tag), sams, Aid,
                    {{"profile1", 0, 16, "PRK1", "writeProfile1", decode1, encode1, true},
                     {"profile2", 1, 16, "PRK2", "writeProfile2", decode2, encode2, true},
                     {"profile3", 2, 283, "PRK3", "writeProfile3", F::popNames, F::pushNames, true}})
{
}

bool CardReader::readProfile1(VariantMap& data) { return readProfile(0, data); }
bool CardReader::readProfile2(VariantMap& data) { return readProfile(1, data); }
bool CardReader::readProfile3(VariantMap& data) { return readProfile(2, data); }
bool CardReader::writeProfile1(const VariantMap& data) { return writeProfile(0, data); }
bool CardReader::writeProfile2(const VariantMap& data) { return writeProfile(1, data); }
bool CardReader::writeProfile3(const VariantMap& data) { return writeProfile(2, data); }

} // namespace PelixFac
