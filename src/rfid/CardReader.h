#pragma once
// RFID::CardReader: the base of every card format reader.

#include "Vastrel/Log.h"
#include "Vastrel/VariantMap.h"
#include "rfid/Card.h"
#include "rfid/Error.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace NFC {
class SAM;
class Tag;
} // namespace NFC

namespace RFID {

// Holds what every reader shares (the active card, the tag, the SAM, the
// template name and the last error) and gives the formats logging with the
// template name as prefix, the skip test for unchanged card files, and the
// recording of a failed card or SAM operation.
//
// create, read and write return a new copy of the resulting card, which the
// caller owns, and keep the card as the active card; on failure they return
// an empty pointer with the reason in error(). The last error is never reset
// after a success, so it is read only after a failure. Used on the manager
// thread only; no locks.
class CardReader
{
public:
    // Keeps the three; no active card, error code 0.
    CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    virtual ~CardReader();

    CardReader(const CardReader&) = delete;
    CardReader& operator=(const CardReader&) = delete;

    // Formats or personalises the card in the field.
    virtual std::shared_ptr<Card> create(bool prePerso) = 0;
    // Reads the card in the field.
    virtual std::shared_ptr<Card> read(unsigned int usageLogs, unsigned int topupLogs) = 0;
    // Writes the data to the card in the field.
    virtual std::shared_ptr<Card> write(const VariantMap& data) = 0;
    // Forgets per-card state; nothing here.
    virtual void resetCardState();
    // Logs "ERROR: Operation '<operation>' failed: <text>" and records error
    // 202 with the message "<operation>: <text>" and no SAM metadata.
    virtual void setError(const std::string& operation, const std::string& text);

    const std::string& name() const { return m_name; }
    const Error& error() const { return m_error; }
    // A new copy (the card's own kind) of the active card; empty without one.
    std::shared_ptr<Card> activeCard() const;

    // Attaches SAM metadata to the last error; call it after setError, which
    // drops the metadata.
    void addSamMetadata(const nlohmann::json& metadata);

    // One log line "[<template name>] " + format.
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    // One log line "[<template name>] " + text, printed as it is.
    void log(Log::Level level, const std::string& text) const;

    // Whether a card file must be written: true without an active card;
    // otherwise false (logged "Skipping file          : id=%02x, size=% 4d")
    // when the new data holds nothing under the key or the same value as the
    // active card (a group key compares the whole group).
    bool dataChanged(unsigned int fileId, unsigned long fileSize, const std::string& key,
                     const VariantMap& data) const;

    // As setError with the caller's code in place of 202.
    void setEMVerror(const std::string& operation, const std::string& text, Error::Code code);

protected:
    // Selects the card in the field again, by a search for its UID. A tag
    // that refused a command (an Ultralight's NAK) answers nothing until it
    // is activated again, and the activation ends any authentication. False
    // (recorded under operation) when the search finds no card or another.
    bool selectAgain(const char* operation);

    std::shared_ptr<Card> m_activeCard;
    std::shared_ptr<NFC::Tag> m_tag;
    std::shared_ptr<NFC::SAM> m_sam;
    std::string m_name;
    Error m_error;

private:
    void recordError(const std::string& operation, const std::string& text, int code);
};

} // namespace RFID
