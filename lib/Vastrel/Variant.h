#pragma once

#include <cstdint>
#include <string>

class VariantMap;

// A value kept as text with a type tag. Numbers and booleans are stored as
// their text and parsed again on every read; a map is stored as its compact
// JSON text. Reads never look at the tag (except type(), isNull(), toMap()).
class Variant
{
public:
    enum class Type : int
    {
        Null = 0,
        String = 1,
        Int = 2,
        UInt = 3,
        Double = 4,
        Bool = 5,
        Map = 6,
    };

    Variant();                                    // "" Null
    Variant(const std::string& text);             // String
    Variant(const char* text);                    // String
    Variant(const std::string& text, Type type);  // the tag is not checked
    Variant(char value);                          // Int
    Variant(short value);                         // Int
    Variant(unsigned char value);                 // UInt
    Variant(unsigned short value);                // UInt
    Variant(int value);                           // Int
    Variant(long value);                          // Int
    Variant(long long value);                     // Int
    // UInt; a value of 2^63 or more is written as the negative 64-bit number
    // it reads as, and toUInt() gives the value back.
    Variant(unsigned int value);
    Variant(unsigned long value);
    Variant(unsigned long long value);
    Variant(double value);                        // Double, six significant digits
    Variant(bool value);                          // Bool, "true"/"false"
    // Map: the compact JSON of map.toJson(); throws what toJson() throws.
    Variant(const VariantMap& map);
    Variant(const Variant& other) = default;

    Variant& operator=(const Variant& other) = default;
    Variant& operator=(const std::string& text);  // String
    Variant& operator=(const char* text);         // String
    // All Int, unsigned char and unsigned short included.
    Variant& operator=(char value);
    Variant& operator=(unsigned char value);
    Variant& operator=(short value);
    Variant& operator=(unsigned short value);
    Variant& operator=(int value);
    Variant& operator=(long value);
    Variant& operator=(long long value);
    Variant& operator=(unsigned int value);       // UInt
    Variant& operator=(unsigned long value);      // UInt
    Variant& operator=(unsigned long long value); // UInt
    Variant& operator=(double value);             // Double
    Variant& operator=(bool value);               // Bool
    Variant& operator=(const VariantMap& map);    // Map

    Type type() const { return m_type; }
    // True for the Null tag only; an empty String is not null.
    bool isNull() const { return m_type == Type::Null; }

    // The text held, whatever the tag.
    std::string toString() const { return m_text; }
    const std::string& text() const { return m_text; }
    // Integer text: "0x" starts hexadecimal, any other text is decimal (a
    // leading zero does not make it octal: "08" is 8). Reading stops at the
    // first character that cannot continue the number; a text that does not
    // start with a number reads as 0. toUInt() is the same 64 bits unsigned.
    int64_t toInt() const;
    uint64_t toUInt() const;
    // The longest floating-point prefix; 0.0 when there is none.
    double toDouble() const;
    // True for "on", "true", "high", "1" (any case) or a text starting with
    // "y"/"Y"; false otherwise.
    bool toBool() const;
    // The map a Map value holds (throws the JSON library's parse error when
    // its text is not JSON); an empty map for any other tag.
    VariantMap toMap() const;

    operator std::string() const { return m_text; }
    operator char() const { return static_cast<char>(toInt()); }
    operator unsigned char() const { return static_cast<unsigned char>(toInt()); }
    operator short() const { return static_cast<short>(toInt()); }
    operator unsigned short() const { return static_cast<unsigned short>(toInt()); }
    operator int() const { return static_cast<int>(toInt()); }
    operator unsigned int() const { return static_cast<unsigned int>(toInt()); }
    operator long() const { return static_cast<long>(toInt()); }
    operator unsigned long() const { return static_cast<unsigned long>(toUInt()); }
    operator double() const { return toDouble(); }
    operator bool() const { return toBool(); }

private:
    std::string m_text;
    Type m_type;
};

// Equal when the texts are equal byte for byte and the tags are equal.
bool operator==(const Variant& a, const Variant& b);
bool operator!=(const Variant& a, const Variant& b);
