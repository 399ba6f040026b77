#pragma once
// PexoDESv1::Card: the typed view of a Pexo v1 card's data.

#include "cards/PexoDESv1/LogEntry.h"
#include "cards/PexoDESv1/UserGroup.h"
#include "rfid/Card.h"

#include "Vastrel/Date.h"

#include <memory>
#include <string>

namespace PexoDESv1 {

// An RFID::Card with one getter and one setter per card field, each bound to
// one data key and one text or number form:
//
//   "balance" UInt; "cardInfo/userGroup" Int; "cardInfo/passengerName",
//   "cardInfo/studentSN" String; "cardInfo/expiryDate", "blockInfo/date"
//   String "%Y-%m-%d"; "blockInfo/blocked" Bool; "logInfo/capacity",
//   "logInfo/size", "logInfo/next" Int; "lastLog/amount" Int;
//   "lastLog/terminalID" String; "lastLog/timestamp" String "%Y%m%d%H%M%S".
//
// Getters read without inserting: a missing key throws std::out_of_range
// ("Key not found: <key>"); a date text that does not match its form gives
// what could be read of it. Setters insert or replace and never touch the
// card: changed data reaches it only through the reader's write. The
// created, copied and destroyed cards are logged at warning level.
class Card : public RFID::Card
{
public:
    static const char* const TemplateName;
    static const char* const DateFormat;

    // The card of the tag with every key at its default: Int 0 (balance,
    // group, log size and next, last amount), Int 115 (log capacity), Bool
    // false (blocked), empty texts (name, serial number, dates, terminal id,
    // time stamp).
    explicit Card(std::shared_ptr<NFC::Tag> tag);
    Card(const Card& other);
    ~Card() override;

    static std::shared_ptr<Card> make(std::shared_ptr<NFC::Tag> tag);
    // A PexoDESv1::Card sharing nothing with this one.
    std::shared_ptr<RFID::Card> clone() const override;

    unsigned balance() const;
    UserGroup userGroup() const;
    std::string passengerName() const;
    std::string studentSN() const;
    Date expiryDate() const;
    bool blocked() const;
    Date blockDate() const;
    int logCapacity() const;
    int logSize() const;
    LogEntry lastLogEntry() const;

    void setBalance(unsigned balance);
    void setUserGroup(UserGroup group);
    void setPassengerName(const std::string& name);
    void setStudentSN(const std::string& sn);
    void setExpiryDate(const Date& date);
    void setBlocked(bool blocked);
    void setBlockDate(const Date& date);
    void setLastLogEntry(const LogEntry& entry);
};

} // namespace PexoDESv1
