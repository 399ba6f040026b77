#pragma once
// RuzavReader::BprotocolMsg: the body of a B-protocol or N-protocol datagram.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RuzavReader {

// Field identifiers, equal to their characters.
enum FID : int {
    CommandCode = 'T',
    ResultCode = 'R',
    InfoText = 'g',
    TapModeOption = 'k',
    CallParamsOption = 'V',
    EMVcardToken = '1',
    CardBrand = 'J',
    MaskedPAN = 'P',
    ExpDate = 'E',
    SubFields = '9',
};

// Sub-field identifiers, after the field '9'.
enum sFID : int {
    AntennaOption = 'c',
    TripData = 'F',
    UID = 'u',
};

// The digit at offset 2 of the header.
enum MessageType : int {
    Notification = 0,
    Request = 1,
};

// A body is a list of fields (0x1C, identifier, value) that may end with a
// sub-field block (0x1C '9', then 0x1D, identifier, value per sub-field).
// Values run to the next separator; no escaping. Messages travel as
// shared pointers; an empty pointer is "no message".
class BprotocolMsg
{
public:
    struct FIDandValue {
        int id = 0;
        std::vector<uint8_t> value;
    };

    static constexpr uint8_t FS = 0x1C;
    static constexpr uint8_t GS = 0x1D;

    // Empty, valid, type 0, letter "B".
    BprotocolMsg() = default;
    // Parsed from a body (deserialize).
    explicit BprotocolMsg(const std::vector<uint8_t>& body);

    static std::shared_ptr<BprotocolMsg> make() { return std::make_shared<BprotocolMsg>(); }
    static std::shared_ptr<BprotocolMsg> make(const std::vector<uint8_t>& body)
    {
        return std::make_shared<BprotocolMsg>(body);
    }

    void pushFID(FID fid, const std::string& value);
    // The value of the first field with that identifier; "" when none.
    std::string popFID(FID fid) const;
    void pushsFID(sFID sfid, const std::string& value);
    std::string popsFID(sFID sfid) const;

    std::vector<uint8_t> serialize() const;
    // Replaces both lists; on a parse error logs it and clears valid(),
    // keeping the entries read before it.
    void deserialize(const std::vector<uint8_t>& body);
    bool valid() const { return m_valid; }

    const std::vector<FIDandValue>& fields() const { return m_fields; }
    const std::vector<FIDandValue>& subFields() const { return m_subFields; }

    bool m_isNprotocol = false;
    MessageType m_messageType = Notification;

private:
    std::vector<FIDandValue> m_fields;
    std::vector<FIDandValue> m_subFields;
    bool m_valid = true;
};

} // namespace RuzavReader
