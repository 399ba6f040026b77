/*
 * Forwards each public call of the card manager to its engine (Impl) and re-emits the engine's
 * events on the Manager's own signals. The constructor builds the engine and connects one lambda
 * per engine signal that emits the public signal of the same name with the same arguments.
 * Handlers connected to the Manager therefore run on the thread that emits the engine's event,
 * which for the loop's events is the manager thread. The lambdas capture this, so they stay valid
 * only while the Manager lives, and the destructor disposes of the engine first.
 */
#include "rfid/Manager.h"

#include "nfc/Tag.h"
#include "rfid/ManagerImpl.h"

namespace RFID {

Manager::Manager(const Config& config, std::shared_ptr<NFC::Reader> reader)
    : m_impl(std::make_unique<Impl>(config, std::move(reader)))
{
    // Paired by name, in the order of the engine's signals.
    m_impl->onCardAutoRead.connect(
        [this](std::shared_ptr<Card> card, std::shared_ptr<RFID::Error> e) { onCardAutoRead.emit(card, e); });
    m_impl->onCardData.connect([this](std::shared_ptr<Card> card, bool written) { onCardData.emit(card, written); });
    m_impl->onError.connect([this](RFID::Error e) { onError.emit(e); });
    m_impl->onInfoChanged.connect([this](Info info) { onInfoChanged.emit(info); });
    m_impl->onCardFound.connect([this](std::shared_ptr<NFC::Tag> tag) { onCardFound.emit(tag); });
    m_impl->onCardRemoved.connect([this](std::shared_ptr<NFC::Tag> tag) { onCardRemoved.emit(tag); });
    m_impl->onSamChanged.connect([this](const SAM::Info& info) { onSamChanged.emit(info); });
    m_impl->onSamFound.connect([this](const SAM::Info& info) { onSamFound.emit(info); });
    m_impl->onSamRemoved.connect([this](const SAM::Info& info) { onSamRemoved.emit(info); });
    m_impl->onStateChanged.connect([this](State state) { onStateChanged.emit(state); });
    m_impl->onUpdateProgress.connect(
        [this](int percent, int minutes, int seconds) { onUpdateProgress.emit(percent, minutes, seconds); });
    m_impl->onReaderResetRequired.connect([this]() { onReaderResetRequired.emit(); });
}

Manager::~Manager()
{
    // Resetting in the body destroys the engine, and with it the loop and the lambdas that capture
    // this, while every public signal still exists to receive a last event.
    m_impl.reset();
}

void Manager::runSync()
{
    // true makes the engine run its loop on this thread; runAsync passes false so it runs on a new
    // one.
    m_impl->run(true);
}

void Manager::runAsync()
{
    m_impl->run(false);
}

void Manager::stop()
{
    // Only posts a stop message; the loop ends after handling the messages queued before it.
    m_impl->requestStop();
}

Info Manager::info() const { return m_impl->info(); }
Manager::Status Manager::status() const { return m_impl->status(); }
RFID::Error Manager::error() const { return m_impl->error(); }
std::vector<std::shared_ptr<SAM>> Manager::sams() const { return m_impl->sams(); }
// Goes straight to the reader on the calling thread, with no message to the loop.
bool Manager::setLed(unsigned char mask) { return m_impl->setLed(mask); }

bool Manager::enableRF(bool autoRead, unsigned long usageLogs, unsigned long topupLogs)
{
    return m_impl->enableRF(autoRead, usageLogs, topupLogs);
}

bool Manager::disableRF() { return m_impl->disableRF(); }

std::shared_ptr<Card> Manager::createCard(const std::string& templateName, bool prePerso, const VariantMap& data)
{
    return m_impl->createCard(templateName, prePerso, data);
}

std::shared_ptr<Card> Manager::readCard(const std::string& templateName, unsigned long usageLogs,
                                        unsigned long topupLogs)
{
    return m_impl->readCard(templateName, usageLogs, topupLogs);
}

std::shared_ptr<Card> Manager::writeCard(const VariantMap& data, const std::string& templateName,
                                         const std::string& uid)
{
    return m_impl->writeCard(data, templateName, uid);
}

std::shared_ptr<Card> Manager::updateCard(const std::string& templateName, const std::string& uid,
                                          CardChange change)
{
    // change is moved into the engine, which carries it to the manager thread inside the write
    // message.
    return m_impl->updateCard(templateName, uid, std::move(change));
}

bool Manager::unlockSam(int slot, std::shared_ptr<Key> key) { return m_impl->unlockSam(slot, key); }
bool Manager::enableSam(int slot) { return m_impl->enableSam(slot); }
bool Manager::disableSam(int slot) { return m_impl->disableSam(slot); }

bool Manager::samCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                         nlohmann::json& result)
{
    // result is passed through by reference; the engine writes it only when the SAM command
    // succeeded.
    return m_impl->samCommand(slot, channel, command, args, result);
}

bool Manager::beep(int volume, int frequency, int onMs, int offMs)
{
    return m_impl->beep(volume, frequency, onMs, offMs);
}

bool Manager::beepOK() { return m_impl->beepOK(); }
bool Manager::beepError() { return m_impl->beepError(); }

} // namespace RFID
