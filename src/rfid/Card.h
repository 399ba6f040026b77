#pragma once
// RFID::Card: a card as read, written or created.

#include "Vastrel/VariantMap.h"

#include <memory>
#include <string>

namespace NFC {
class Tag;
}

namespace RFID {

// Tag type, UID as upper-case hex text, the template name that read or made
// it, and its data. Every operation that hands a card out hands a clone.
class Card
{
public:
    // Tag families of the TWN4 search reply.
    enum Type {
        ISO14443A = 128,
        ISO14443B = 129,
    };

    // Type 0, nothing else; logs a warning (only derived cards start here).
    Card();
    // Type and UID from the tag (read, not kept), the given name, no data.
    Card(std::shared_ptr<NFC::Tag> tag, const std::string& name);
    virtual ~Card();

    static std::shared_ptr<Card> make();
    static std::shared_ptr<Card> make(std::shared_ptr<NFC::Tag> tag, const std::string& name);

    // A copy that shares nothing with this card.
    virtual std::shared_ptr<Card> clone() const;

    const std::string& uidstr() const { return m_uid; }
    int type() const { return m_type; }
    const std::string& name() const { return m_name; }
    const VariantMap& data() const { return m_data; }
    VariantMap& data() { return m_data; }
    void setData(const VariantMap& data) { m_data = data; }
    void setUID(const std::string& uid) { m_uid = uid; }

protected:
    Card(const Card& other) = default;

private:
    int m_type = 0;
    std::string m_uid;
    std::string m_name;
    VariantMap m_data;
};

} // namespace RFID
