#pragma once
// Pelix::CardReader: the student identity card of issuer Pelix.

#include "cards/Pelix/ProfileReader.h"

#include <memory>
#include <vector>

namespace Pelix {

// Application 0xF0EEF0. Profile 1 (file 0, 16 bytes): unique code text and
// validity dates; profile 2 (file 1, 16 bytes): studentship type,
// institution, department with its city and prefecture, two address-line
// numbers; profile 3 (file 2, 283 bytes): academic number, four name texts,
// entry date and the erasmus flag. 20 keys with the raw copies.
class CardReader : public ProfileReader
{
public:
    static constexpr uint32_t Aid = 0xF0EEF0;

    // The first SAM of the list, none for an empty list.
    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);

    bool readStudentProfile1(VariantMap& data);
    bool readStudentProfile2(VariantMap& data);
    bool readStudentProfile3(VariantMap& data);
    bool writeStudentProfile1(const VariantMap& data);
    bool writeStudentProfile2(const VariantMap& data);
    bool writeStudentProfile3(const VariantMap& data);
};

} // namespace Pelix
