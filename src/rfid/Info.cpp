/*
 * Reads and writes each description entry as text through the VariantMap it inherits.
 */
#include "rfid/Info.h"

namespace RFID {

std::string Info::text(const std::string& key) const
{
    return get(key).toString();
}

void Info::setText(const std::string& key, const std::string& value)
{
    set(key, Variant(value));
}

} // namespace RFID
