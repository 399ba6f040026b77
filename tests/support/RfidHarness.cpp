/*
 * Test helpers around the RFID manager: a pseudo-terminal whose slave path serves as a device
 * path, a reader factory over one given driver, an event recorder, a scripted card reader with a
 * factory hook that makes it, and two polling helpers. The recorder connects to the manager's
 * signals and turns each one into a text line. Each line is appended under m_mutex and m_changed
 * is notified, so waitFor on another thread wakes on every new event. FactoryScript installs the
 * global reader chooser in its constructor and removes it in its destructor, so its lifetime
 * bounds the hook.
 */
#include "support/RfidHarness.h"

#include "Vastrel/String.h"
#include "nfc/Tag.h"

#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace rfidtest {

Pty::Pty()
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // All three calls must succeed before ptsname gives a path that a client such as the manager
    // can open as its device.
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    m_path = ::ptsname(m_master);
}

Pty::~Pty()
{
    if (m_master >= 0)
        ::close(m_master);
}

std::shared_ptr<NFC::Reader> readerFor(std::shared_ptr<NFC::Driver> driver)
{
    NFC::Reader::Candidate c;
    c.name = "sim";
    c.kind = NFC::Reader::Candidate::Serial;
    // The lambda captures the shared driver, so every call of make hands back that same driver
    // rather than a new one.
    c.make = [driver] { return driver; };
    return std::make_shared<NFC::Reader>(std::vector<NFC::Reader::Candidate>{c});
}

void Recorder::attach(RFID::Manager& m)
{
    m.onStateChanged.connect([this](RFID::Manager::State s) {
        // The state is logged as its integer, so benches wait for "state 3" when a card is held;
        // onState then runs on the signalling thread.
        add("state " + std::to_string(int(s)));
        if (onState)
            onState(s);
    });
    m.onInfoChanged.connect([this](RFID::Info info) { add("info " + info.model()); });
    m.onError.connect([this](RFID::Error e) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_error = e;
        }
        add("error " + std::to_string(e.code()) + " " + e.what());
    });
    m.onCardFound.connect([this](std::shared_ptr<NFC::Tag> t) { add("found " + String::toHex(t->uid())); });
    m.onCardRemoved.connect([this](std::shared_ptr<NFC::Tag> t) { add("removed " + String::toHex(t->uid())); });
    m.onCardAutoRead.connect([this](std::shared_ptr<RFID::Card> c, std::shared_ptr<RFID::Error> e) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_card = c;
            m_cardError = e;
        }
        add("autoread " + std::to_string(e->code()) + " " + c->name() + " " + c->uidstr());
    });
    m.onSamFound.connect([this](const RFID::SAM::Info& i) { add("samFound " + std::to_string(i.slot)); });
    m.onSamRemoved.connect([this](const RFID::SAM::Info& i) { add("samRemoved " + std::to_string(i.slot)); });
    m.onSamChanged.connect([this](const RFID::SAM::Info& i) { add("samChanged " + std::to_string(i.slot)); });
    m.onReaderResetRequired.connect([this]() { add("reset"); });
    m.onUpdateProgress.connect([this](int p, int, int) { add("progress " + std::to_string(p)); });
}

void Recorder::add(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The emitting thread's id is kept with each event, so tests can check which thread raised it.
    m_events.push_back({text, std::this_thread::get_id()});
    m_changed.notify_all();
}

std::vector<Event> Recorder::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<std::string> Recorder::texts() const
{
    std::vector<std::string> out;
    for (const auto& e : events())
        out.push_back(e.text);
    return out;
}

size_t Recorder::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
}

int Recorder::waitFor(const std::string& prefix, int timeoutMs, size_t from) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    int found = -1;
    // The predicate is checked before any wait, so a match already recorded at or after from
    // returns at once. For events "info Sim", "state 3" with prefix "state 3" and from 1, the
    // result is 1; on timeout it stays -1.
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (size_t i = from; i < m_events.size(); ++i)
            if (m_events[i].text.compare(0, prefix.size(), prefix) == 0) {
                found = static_cast<int>(i);
                return true;
            }
        return false;
    });
    return found;
}

size_t Recorder::count(const std::string& prefix) const
{
    size_t n = 0;
    // Scanning a copy from texts() takes the lock once, not across the whole loop.
    for (const auto& t : texts())
        if (t.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

std::shared_ptr<RFID::Card> Recorder::lastAutoReadCard() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_card;
}

std::shared_ptr<RFID::Error> Recorder::lastAutoReadError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cardError;
}

RFID::Error Recorder::lastError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

ScriptedReader::ScriptedReader(const std::string& name, std::shared_ptr<NFC::Tag> tag)
    : RFID::CardReader(name, std::move(tag), nullptr)
{
}

std::shared_ptr<RFID::Card> ScriptedReader::result(const char* operation, const VariantMap* data)
{
    // throws is checked before fail, so with both set the call throws.
    if (throws)
        throw std::runtime_error(std::string(operation) + " exploded");
    if (fail) {
        setError(operation, "scripted failure");
        return nullptr;
    }
    auto card = RFID::Card::make(m_tag, m_name);
    if (data)
        card->setData(*data);
    else
        card->data().set("cardInfo/serial", Variant(42));
    // The reader keeps the card as active while the caller gets a clone. Without data, the card
    // carries only cardInfo/serial 42.
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> ScriptedReader::create(bool)
{
    return result("create", nullptr);
}

std::shared_ptr<RFID::Card> ScriptedReader::read(unsigned int usageLogs, unsigned int topupLogs)
{
    // The counters are updated before readFails is asked, so failed reads are still counted with
    // their log numbers.
    ++reads;
    lastUsageLogs = usageLogs;
    lastTopupLogs = topupLogs;
    if (readFails && readFails()) {
        setError("read", "scripted failure");
        return nullptr;
    }
    return result("read", nullptr);
}

std::shared_ptr<RFID::Card> ScriptedReader::write(const VariantMap& data)
{
    return result("write", &data);
}

FactoryScript::FactoryScript(const std::string& chosen, std::vector<std::string> known)
    : m_chosen(chosen), m_known(std::move(known))
{
    RFID::CardReaderFactory::setChooser(
        [this](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::SAMList&) {
            // An empty m_chosen picks no reader for any tag; the by-name maker below builds only
            // names listed in m_known.
            return m_chosen.empty() ? nullptr : make(m_chosen, tag);
        },
        [this](const std::string& name, std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::SAMList&,
               unsigned int) -> std::shared_ptr<RFID::CardReader> {
            for (const auto& k : m_known)
                if (k == name)
                    return make(name, tag);
            return nullptr;
        });
}

FactoryScript::~FactoryScript()
{
    RFID::CardReaderFactory::setChooser(nullptr, nullptr);
}

std::shared_ptr<ScriptedReader> FactoryScript::make(const std::string& name, std::shared_ptr<NFC::Tag> tag)
{
    auto r = std::make_shared<ScriptedReader>(name, tag);
    // The flags are copied from the atomics when the reader is made, so later changes to failReads
    // or throwReads affect only readers made afterwards.
    r->fail = failReads.load();
    r->throws = throwReads.load();
    r->readFails = readFails;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_made.push_back(r);
    return r;
}

std::vector<std::shared_ptr<ScriptedReader>> FactoryScript::made() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_made;
}

std::shared_ptr<ScriptedReader> FactoryScript::last() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_made.empty() ? nullptr : m_made.back();
}

bool eventually(const std::function<bool()>& condition, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline counts a condition that turned true during the final
    // sleep; with timeoutMs 0 it is checked exactly once.
    return condition();
}

bool openWhenReady(NFC::Driver& driver, const std::string& path, int baudrate, std::string* errorText, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Open is tried before the deadline check, so at least one attempt is made, and errorText
        // holds what the last attempt reported.
        if (driver.open(path, baudrate, errorText))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

} // namespace rfidtest
