/*
 * Describes the opened reader as six text entries kept in the VariantMap it inherits, each under a
 * fixed key; every getter and setter pair goes through text and setText with that same key, so the
 * map and the named accessors always agree.
 */
#pragma once
// RFID::Info: the description of the opened reader.

#include "Vastrel/VariantMap.h"

#include <string>

namespace RFID {

// Six text entries of a VariantMap; an entry never set reads as "".
class Info : public VariantMap
{
public:
    Info() = default;

    std::string path() const { return text("path"); }
    std::string manufacturer() const { return text("manufacturer"); }
    std::string model() const { return text("model"); }
    std::string firmware() const { return text("firmware"); }
    std::string type() const { return text("type"); }
    std::string deviceUID() const { return text("deviceUID"); }

    void setPath(const std::string& v) { setText("path", v); }
    void setManufacturer(const std::string& v) { setText("manufacturer", v); }
    void setModel(const std::string& v) { setText("model", v); }
    void setFirmware(const std::string& v) { setText("firmware", v); }
    void setType(const std::string& v) { setText("type", v); }
    void setDeviceUID(const std::string& v) { setText("deviceUID", v); }

private:
    // Converts whatever the base map holds under key with toString, so a value stored through the
    // map directly also reads back as text.
    std::string text(const std::string& key) const;
    void setText(const std::string& key, const std::string& value);
};

} // namespace RFID
