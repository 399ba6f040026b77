#pragma once
// PexoDESv1::UserGroup: the passenger group of a Pexo v1 card.

#include <cstdint>

namespace PexoDESv1 {

// One byte on the card, an Int in the data map; only the number is stored
// and compared, so a group the list does not name passes unchanged.
enum class UserGroup : uint8_t {
    Regular = 0,
    Student = 1,
};

} // namespace PexoDESv1
