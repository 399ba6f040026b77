/*
 * Gives typed access to the generic card data map. Each getter reads one key and converts it, and
 * each setter writes one key in the text or number form the reader encodes. Dates travel as
 * DateFormat text and the last log time stamp as LogEntry::TimestampFormat text, so getters,
 * setters and the reader must use the same format constants. The constructor seeds every key so
 * that getters on a fresh card find a value. Copies go through the copy constructor, which keeps
 * the dynamic type for clone().
 */
#include "cards/PexoDESv1/Card.h"

#include "Vastrel/Log.h"

namespace PexoDESv1 {

const char* const Card::TemplateName = "PexoDESv1";
const char* const Card::DateFormat = "%Y-%m-%d";

namespace {

// Shared by expiryDate and blockDate so that both parse with DateFormat. The fromString result is
// not checked here.
Date dateOf(const Variant& value)
{
    Date d;
    d.fromString(value.toString(), Card::DateFormat);
    return d;
}

} // namespace

// Keys are seeded in the same forms the setters write: numbers as Int or Bool, and texts, dates
// and time stamps as empty strings.
Card::Card(std::shared_ptr<NFC::Tag> tag) : RFID::Card(std::move(tag), TemplateName)
{
    VariantMap& d = data();
    for (const char* key : {"balance", "cardInfo/userGroup", "logInfo/size", "logInfo/next", "lastLog/amount"})
        d[key] = Variant(0);
    d["logInfo/capacity"] = Variant(115);
    d["blockInfo/blocked"] = Variant(false);
    for (const char* key : {"cardInfo/passengerName", "cardInfo/studentSN", "cardInfo/expiryDate",
                            "lastLog/timestamp", "lastLog/terminalID", "blockInfo/date"})
        d[key] = Variant("");
    Log::warning("[PexoDESv1::Card] created @ %p.", static_cast<void*>(this));
}

// Copies the base, data included. make and clone build through these two constructors, so every
// card they return is a PexoDESv1::Card.
Card::Card(const Card& other) : RFID::Card(other)
{
    Log::warning("[PexoDESv1::Card] Copy C'tor @ %p.", static_cast<void*>(this));
}

Card::~Card()
{
    Log::warning("[PexoDESv1::Card] destroyed @ %p.", static_cast<void*>(this));
}

std::shared_ptr<Card> Card::make(std::shared_ptr<NFC::Tag> tag)
{
    return std::make_shared<Card>(std::move(tag));
}

std::shared_ptr<RFID::Card> Card::clone() const
{
    return std::make_shared<Card>(*this);
}

unsigned Card::balance() const
{
    // The stored number is narrowed to unsigned.
    return static_cast<unsigned>(data()["balance"].toUInt());
}

UserGroup Card::userGroup() const
{
    // The stored integer is cast as it is. setUserGroup stores the enum's integer value.
    return static_cast<UserGroup>(data()["cardInfo/userGroup"].toInt());
}

std::string Card::passengerName() const
{
    return data()["cardInfo/passengerName"].toString();
}

std::string Card::studentSN() const
{
    return data()["cardInfo/studentSN"].toString();
}

Date Card::expiryDate() const
{
    return dateOf(data()["cardInfo/expiryDate"]);
}

bool Card::blocked() const
{
    return data()["blockInfo/blocked"].toBool();
}

Date Card::blockDate() const
{
    return dateOf(data()["blockInfo/date"]);
}

int Card::logCapacity() const
{
    return static_cast<int>(data()["logInfo/capacity"].toInt());
}

int Card::logSize() const
{
    return static_cast<int>(data()["logInfo/size"].toInt());
}

// Rebuilds an entry from the three lastLog keys, the inverse of setLastLogEntry.
LogEntry Card::lastLogEntry() const
{
    const VariantMap& d = data();
    LogEntry entry;
    entry.setAmount(static_cast<int>(d["lastLog/amount"].toInt()));
    entry.setTerminalID(d["lastLog/terminalID"].toString());
    DateTime t;
    // The format matches setLastLogEntry and the reader's readLogEntry, so a round trip keeps the
    // time stamp text.
    t.fromString(d["lastLog/timestamp"].toString(), LogEntry::TimestampFormat);
    entry.setTimestamp(t);
    return entry;
}

void Card::setBalance(unsigned balance)
{
    data()["balance"] = Variant(balance);
}

void Card::setUserGroup(UserGroup group)
{
    data()["cardInfo/userGroup"] = Variant(static_cast<int>(group));
}

void Card::setPassengerName(const std::string& name)
{
    data()["cardInfo/passengerName"] = Variant(name);
}

void Card::setStudentSN(const std::string& sn)
{
    data()["cardInfo/studentSN"] = Variant(sn);
}

void Card::setExpiryDate(const Date& date)
{
    data()["cardInfo/expiryDate"] = Variant(date.toString(DateFormat));
}

void Card::setBlocked(bool blocked)
{
    data()["blockInfo/blocked"] = Variant(blocked);
}

void Card::setBlockDate(const Date& date)
{
    data()["blockInfo/date"] = Variant(date.toString(DateFormat));
}

void Card::setLastLogEntry(const LogEntry& entry)
{
    VariantMap& d = data();
    d["lastLog/amount"] = Variant(entry.amount());
    d["lastLog/terminalID"] = Variant(entry.terminalID());
    // Written in the same format lastLogEntry parses.
    d["lastLog/timestamp"] = Variant(entry.timestamp().toString(LogEntry::TimestampFormat));
}

} // namespace PexoDESv1
