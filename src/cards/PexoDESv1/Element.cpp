/*
 * Keeps a record's fields as a map that fromMap replaces whole, returning the record.
 */
#include "cards/PexoDESv1/Element.h"

namespace PexoDESv1 {

Element::~Element() = default;

const VariantMap& Element::toMap() const
{
    return m_map;
}

Element& Element::fromMap(const VariantMap& map)
{
    m_map = map;
    return *this;
}

} // namespace PexoDESv1
