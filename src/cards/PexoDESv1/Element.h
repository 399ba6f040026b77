#pragma once
// PexoDESv1::Element: a record of the card's log ring, as fields and as bytes.

#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <vector>

namespace PexoDESv1 {

// Owns the record's fields by key. The byte image has a fixed length per
// record; fromVector of a shorter vector throws std::invalid_argument and
// leaves the record as it was. Plain values; no locks.
class Element
{
public:
    virtual ~Element();

    // The record's fields.
    virtual const VariantMap& toMap() const;
    // Replaces the fields with a copy of map.
    virtual Element& fromMap(const VariantMap& map);
    // The record's byte image.
    virtual std::vector<uint8_t> toVector() const = 0;
    virtual Element& fromVector(const std::vector<uint8_t>& bytes) = 0;

protected:
    Element() = default;
    Element(const Element&) = default;
    Element& operator=(const Element&) = default;

    VariantMap m_map;
};

} // namespace PexoDESv1
