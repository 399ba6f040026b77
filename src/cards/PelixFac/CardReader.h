#pragma once
// PelixFac::CardReader: the faculty card of issuer Pelix.

#include "cards/Pelix/ProfileReader.h"

#include <memory>
#include <vector>

namespace PelixFac {

// Application 0xF2EEF0, laid out as the student card with other profiles.
// Profile 1 (file 0): the 12-byte unique code as hex text, studentship type
// and faculty member grade; profile 2 (file 1): institution, department with
// its city and prefecture; profile 3 (file 2): the five name texts. 15 keys
// with the raw copies. Bytes without a field keep what the card holds.
class CardReader : public Pelix::ProfileReader
{
public:
    static constexpr uint32_t Aid = 0xF2EEF0;

    // The first SAM of the list, none for an empty list.
    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);

    bool readProfile1(VariantMap& data);
    bool readProfile2(VariantMap& data);
    bool readProfile3(VariantMap& data);
    bool writeProfile1(const VariantMap& data);
    bool writeProfile2(const VariantMap& data);
    bool writeProfile3(const VariantMap& data);
};

} // namespace PelixFac
