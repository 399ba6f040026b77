#pragma once
// Test helpers for the reader facade and the card manager: a pseudo-terminal
// that passes the reader's serial test, an event recorder for RFID::Manager,
// scripted card readers and simple card and SAM models.

#include "nfc/Reader.h"
#include "rfid/CardReader.h"
#include "rfid/CardReaderFactory.h"
#include "rfid/Manager.h"
#include "sim/SimCard.h"
#include "sim/SimSam.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rfidtest {

// A pseudo-terminal pair; path() names the slave, which opens as a serial line.
class Pty
{
public:
    Pty();
    ~Pty();
    const std::string& path() const { return m_path; }

private:
    int m_master = -1;
    std::string m_path;
};

// A reader that probes only the given driver (as a serial device).
std::shared_ptr<NFC::Reader> readerFor(std::shared_ptr<NFC::Driver> driver);

// One event of the manager, as text ("state 2", "found 04A1...", ...), with
// the thread that emitted it.
struct Event {
    std::string text;
    std::thread::id thread;
};

// Connects to all eleven signals of a manager and keeps what they carry.
class Recorder
{
public:
    void attach(RFID::Manager& manager);

    std::vector<Event> events() const;
    std::vector<std::string> texts() const;
    // Waits up to timeoutMs for an event whose text starts with prefix,
    // looking from event index from on; its index, or -1.
    int waitFor(const std::string& prefix, int timeoutMs, size_t from = 0) const;
    size_t count(const std::string& prefix) const;
    size_t size() const;

    std::shared_ptr<RFID::Card> lastAutoReadCard() const;
    std::shared_ptr<RFID::Error> lastAutoReadError() const;
    RFID::Error lastError() const;

    // A function run inside every state event (to test throwing handlers).
    std::function<void(RFID::Manager::State)> onState;

private:
    void add(const std::string& text);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::shared_ptr<RFID::Card> m_card;
    std::shared_ptr<RFID::Error> m_cardError;
    RFID::Error m_error;
};

// A card reader whose results the test scripts.
class ScriptedReader : public RFID::CardReader
{
public:
    ScriptedReader(const std::string& name, std::shared_ptr<NFC::Tag> tag);

    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;
    void resetCardState() override { ++resets; }

    std::atomic<bool> fail{false};
    std::atomic<bool> throws{false};
    // When set, asked at each read (on the manager's thread) whether it
    // fails; it may change the field meanwhile.
    std::function<bool()> readFails;
    std::atomic<int> reads{0};
    std::atomic<int> resets{0};
    unsigned int lastUsageLogs = 0;
    unsigned int lastTopupLogs = 0;

private:
    std::shared_ptr<RFID::Card> result(const char* operation, const VariantMap* data);
};

// Installs a factory for the test's lifetime: every tag gets a reader of
// template `chosen` (none when empty); a template name among `known` gets
// its reader. Keeps the readers it made.
class FactoryScript
{
public:
    FactoryScript(const std::string& chosen, std::vector<std::string> known);
    ~FactoryScript();

    std::vector<std::shared_ptr<ScriptedReader>> made() const;
    std::shared_ptr<ScriptedReader> last() const;
    // Applied to every reader made from now on.
    std::atomic<bool> failReads{false};
    std::atomic<bool> throwReads{false};
    // Given to every reader made from now on; set before the manager runs.
    std::function<bool()> readFails;

private:
    std::shared_ptr<ScriptedReader> make(const std::string& name, std::shared_ptr<NFC::Tag> tag);

    std::string m_chosen;
    std::vector<std::string> m_known;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<ScriptedReader>> m_made;
};

// A contactless card with a given kind and UID that answers nothing.
class PlainCard : public SimCard
{
public:
    PlainCard(NFC::Tag::Type type, std::vector<uint8_t> uid) : m_type(type), m_uid(std::move(uid)) {}
    NFC::Tag::Type tagType() const override { return m_type; }
    std::vector<uint8_t> uid() const override { return m_uid; }

private:
    NFC::Tag::Type m_type;
    std::vector<uint8_t> m_uid;
};

// A SAM that gives the answer to reset it was made with and echoes PPS.
class AtrSam : public SimSam
{
public:
    explicit AtrSam(std::vector<uint8_t> atr) : m_atr(std::move(atr)) {}
    std::vector<uint8_t> atr() const override { return m_atr; }

private:
    std::vector<uint8_t> m_atr;
};

// Polls a condition every 5 ms for up to timeoutMs.
bool eventually(const std::function<bool()>& condition, int timeoutMs);

// Opens the driver on path, trying again until timeoutMs has passed. The
// driver gives a just-started module (or a simulator on a busy machine)
// only the device's short detection window; the service retries an open
// that misses it, and so do the tests. The last error goes to errorText.
bool openWhenReady(NFC::Driver& driver, const std::string& path, int baudrate, std::string* errorText = nullptr,
                   int timeoutMs = 30000);

} // namespace rfidtest
