/*
 * Holds a value of any supported kind as text plus a Type tag: each constructor and assignment
 * converts its argument to a string once, and the to* readers parse that string back. Integers
 * become decimal text, doubles and bools go through String helpers, and a VariantMap becomes its
 * dumped JSON, which toMap() parses back into a map. Equality compares the tag and the text, so
 * the same number held as Int and as UInt is unequal.
 */
#include "Vastrel/Variant.h"

#include "Vastrel/String.h"
#include "Vastrel/VariantMap.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

std::string decimal(long long value)
{
    return String::fromInteger(value, 10, 1, '0');
}

// Unsigned values are written as the signed 64-bit number of the same bits.
std::string decimalBits(unsigned long long value)
{
    return decimal(static_cast<long long>(value));
}

// An empty map has no keys to place, so toJson() returns a null root and the text is "null";
// toMap() of that text gives an empty map again.
std::string mapText(const VariantMap& map)
{
    return map.toJson().dump();
}

} // namespace

Variant::Variant() : m_type(Type::Null) {}
Variant::Variant(const std::string& text) : m_text(text), m_type(Type::String) {}
Variant::Variant(const char* text) : m_text(text ? text : ""), m_type(Type::String) {}
// Stores the text unchecked as the given type; a mismatch shows up only when a reader such as
// toInt() or toMap() parses it.
Variant::Variant(const std::string& text, Type type) : m_text(text), m_type(type) {}
Variant::Variant(char value) : m_text(decimal(value)), m_type(Type::Int) {}
Variant::Variant(short value) : m_text(decimal(value)), m_type(Type::Int) {}
Variant::Variant(unsigned char value) : m_text(decimal(value)), m_type(Type::UInt) {}
Variant::Variant(unsigned short value) : m_text(decimal(value)), m_type(Type::UInt) {}
Variant::Variant(int value) : m_text(decimal(value)), m_type(Type::Int) {}
Variant::Variant(long value) : m_text(decimal(value)), m_type(Type::Int) {}
Variant::Variant(long long value) : m_text(decimal(value)), m_type(Type::Int) {}
Variant::Variant(unsigned int value) : m_text(decimalBits(value)), m_type(Type::UInt) {}
Variant::Variant(unsigned long value) : m_text(decimalBits(value)), m_type(Type::UInt) {}
Variant::Variant(unsigned long long value) : m_text(decimalBits(value)), m_type(Type::UInt) {}
Variant::Variant(double value) : m_text(String::fromDouble(value)), m_type(Type::Double) {}
Variant::Variant(bool value) : m_text(String::fromBool(value)), m_type(Type::Bool) {}
Variant::Variant(const VariantMap& map) : m_text(mapText(map)), m_type(Type::Map) {}

Variant& Variant::operator=(const std::string& text)
{
    m_text = text;
    m_type = Type::String;
    return *this;
}

// A null pointer assigns an empty String rather than being dereferenced.
Variant& Variant::operator=(const char* text)
{
    return *this = std::string(text ? text : "");
}

// Each narrow integer assignment widens to long long and ends in the Int form below.
Variant& Variant::operator=(char value) { return *this = static_cast<long long>(value); }
Variant& Variant::operator=(unsigned char value) { return *this = static_cast<long long>(value); }
Variant& Variant::operator=(short value) { return *this = static_cast<long long>(value); }
Variant& Variant::operator=(unsigned short value) { return *this = static_cast<long long>(value); }
Variant& Variant::operator=(int value) { return *this = static_cast<long long>(value); }
Variant& Variant::operator=(long value) { return *this = static_cast<long long>(value); }

Variant& Variant::operator=(long long value)
{
    m_text = decimal(value);
    m_type = Type::Int;
    return *this;
}

Variant& Variant::operator=(unsigned int value) { return *this = static_cast<unsigned long long>(value); }
Variant& Variant::operator=(unsigned long value) { return *this = static_cast<unsigned long long>(value); }

Variant& Variant::operator=(unsigned long long value)
{
    m_text = decimalBits(value);
    m_type = Type::UInt;
    return *this;
}

Variant& Variant::operator=(double value)
{
    m_text = String::fromDouble(value);
    m_type = Type::Double;
    return *this;
}

Variant& Variant::operator=(bool value)
{
    m_text = String::fromBool(value);
    m_type = Type::Bool;
    return *this;
}

Variant& Variant::operator=(const VariantMap& map)
{
    m_text = mapText(map);
    m_type = Type::Map;
    return *this;
}

int64_t Variant::toInt() const
{
    // A value read from outside may hold any text; a non-number reads as 0.
    try {
        return String::toInteger(m_text, 0);
    } catch (const std::invalid_argument&) {
        return 0;
    }
}

// Reads the signed text and reinterprets its bits, undoing decimalBits(): a UInt stored as "-1"
// comes back as 18446744073709551615, and non-numeric text gives 0.
uint64_t Variant::toUInt() const
{
    return static_cast<uint64_t>(toInt());
}

double Variant::toDouble() const
{
    return String::toDouble(m_text);
}

bool Variant::toBool() const
{
    return String::toBool(m_text);
}

// Only a Map-typed value yields entries; any other type, even a String holding JSON text, gives an
// empty map. json::parse throws on malformed Map text, and that is not caught here.
VariantMap Variant::toMap() const
{
    VariantMap map;
    if (m_type == Type::Map)
        map.fromJson(nlohmann::json::parse(m_text));
    return map;
}

// Int 1 and UInt 1 have the same text but different tags, so they compare unequal.
bool operator==(const Variant& a, const Variant& b)
{
    return a.type() == b.type() && a.toString() == b.toString();
}

bool operator!=(const Variant& a, const Variant& b)
{
    return !(a == b);
}
