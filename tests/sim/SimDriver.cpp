/*
 * Simulates an NFC reader behind the NFC::Driver interface. It holds a field of simulated cards,
 * numbered SAM slots, device settings whose results tests choose, a scripted payment terminal, and
 * a trace of every frame exchanged. searchTag() waits on m_fieldChanged until a card enters the
 * field or the driver closes, then activates the front card as the current one. picc() sends
 * contactless frames only to that card, and the ISO7816 calls reach a slot's SAM only while the
 * driver is open and the slot powered; before each exchange takeFault() may hand over an injected
 * fault that replaces or damages the answer. All state sits under m_mutex, and dropCurrent,
 * slotReady, takeFault and record take no lock, relying on their caller holding it.
 */
#include "sim/SimDriver.h"

#include <algorithm>
#include <chrono>

// Accepts only a well-formed PPS. FF 10 11 FE has PPS1, so it must be 4 bytes, and FF^10^11^FE is
// 00. It is therefore echoed, and the protocol becomes 0, the low nibble of PPS0. Anything else
// answers false and leaves the protocol as it was.
bool SimSam::transceive(const std::vector<uint8_t>& request, std::vector<uint8_t>& answer)
{
    // ISO/IEC 7816-3 PPS: FF, PPS0, optional PPS1 (PPS0 bit 4), PCK; the XOR
    // of all bytes is zero. An accepted request is echoed.
    if (request.size() < 3 || request[0] != 0xFF)
        return false;
    // Only PPS1 is counted as optional, so a request must be exactly 3 or exactly 4 bytes long.
    size_t expected = (request[1] & 0x10) ? 4 : 3;
    if (request.size() != expected)
        return false;
    uint8_t check = 0;
    for (uint8_t b : request)
        check ^= b;
    if (check != 0)
        return false;
    m_protocol = request[1] & 0x0F;
    answer = request;
    return true;
}

// Info reports as many slots as the driver was built with. The rest of the info is fixed text that
// a test can replace with setInfo().
SimDriver::SimDriver(int slots) : m_slotCount(slots)
{
    m_info.type = Local;
    m_info.model = "SimDriver";
    m_info.manufacturer = "Varnel";
    m_info.firmware = "sim-1.0";
    m_info.numberOfLEDs = 2;
    m_info.numberOfSlots = slots;
    m_info.deviceUID = "n/a";
    m_info.appUpdateResult = "n/a";
    m_info.sysUpdateResult = "n/a";
}

SimDriver::~SimDriver() = default;

// Opens at once, so a driver from make() is usable without an open() call. open()'s result is not
// checked here.
std::shared_ptr<SimDriver> SimDriver::make(int slots)
{
    auto driver = std::make_shared<SimDriver>(slots);
    driver->open("sim", 0);
    return driver;
}

// --- field ---------------------------------------------------------------

void SimDriver::putCard(std::shared_ptr<SimCard> card)
{
    if (!card)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cards queue at the back and searchTag() selects the front one, so the first card put in
        // is the one activated. The notify comes after the lock is released, so a waiting search
        // can take the mutex at once.
        m_field.push_back(std::move(card));
    }
    m_fieldChanged.notify_all();
}

void SimDriver::removeCard(const std::shared_ptr<SimCard>& card)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removing a card that is not in the field does nothing. Otherwise the card loses power, and
    // if it was the current card the reader has none until the next search.
    auto it = std::find(m_field.begin(), m_field.end(), card);
    if (it == m_field.end())
        return;
    (*it)->powerOff();
    m_field.erase(it);
    if (m_current == card)
        m_current.reset();
}

bool SimDriver::inField(const std::shared_ptr<SimCard>& card) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::find(m_field.begin(), m_field.end(), card) != m_field.end();
}

void SimDriver::removeAllCards()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& card : m_field)
        card->powerOff();
    m_field.clear();
    m_current.reset();
}

std::shared_ptr<SimCard> SimDriver::currentCard() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

size_t SimDriver::cardsInField() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_field.size();
}

// Called with m_mutex held. Powers the current card off and removes every occurrence of it from
// the field. With no current card, nothing changes.
void SimDriver::dropCurrent()
{
    if (!m_current)
        return;
    m_current->powerOff();
    m_field.erase(std::remove(m_field.begin(), m_field.end(), m_current), m_field.end());
    m_current.reset();
}

// --- SAM slots -----------------------------------------------------------

void SimDriver::putSam(int slot, std::shared_ptr<SimSam> sam)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Slots outside 0..slotCount-1 are ignored. A new SAM starts unpowered and must be powered
    // with ISO7816_powerOn before any exchange.
    if (slot < 0 || slot >= m_slotCount)
        return;
    m_slots[slot] = Slot{std::move(sam), false};
}

void SimDriver::removeSam(int slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_slots.find(slot);
    if (it == m_slots.end())
        return;
    // powerOff reaches the SAM only if its slot is marked powered.
    if (it->second.sam && it->second.powered)
        it->second.sam->powerOff();
    m_slots.erase(it);
}

std::shared_ptr<SimSam> SimDriver::sam(int slot) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_slots.find(slot);
    return it == m_slots.end() ? nullptr : it->second.sam;
}

// The caller must hold m_mutex. A slot is ready only while the driver is open and the slot holds a
// powered SAM.
bool SimDriver::slotReady(int slot) const
{
    if (!m_open)
        return false;
    auto it = m_slots.find(slot);
    return it != m_slots.end() && it->second.sam && it->second.powered;
}

// --- faults and trace ----------------------------------------------------

void SimDriver::injectFault(const SimFault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(fault);
}

void SimDriver::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
    // Also drops a fault armed for a later frame of a chained command.
    m_armed.clear();
}

// Leaves m_armed alone, so a fault already armed by picc() still fires. Contactless faults are the
// ones queued with slot -1.
void SimDriver::clearFaults(int slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.erase(std::remove_if(m_faults.begin(), m_faults.end(),
                                  [slot](const SimFault& f) { return f.slot == slot; }),
                   m_faults.end());
}

size_t SimDriver::pendingFaults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults.size() + m_armed.size();
}

// Runs fn under the driver's mutex, so a test can read card or SAM state without racing a search
// on another thread. fn must not call any of the driver's locking methods, because std::mutex is
// not recursive.
void SimDriver::inspect(const std::function<void()>& fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    fn();
}

// Takes the first queued fault for this slot whose command is -1 (any) or equal to command. A
// pending skip count is spent one matching exchange at a time and lets that exchange through, so
// skip 2 faults the third match; while it counts down, later faults are not looked at. Faults
// without repeat are removed once taken.
bool SimDriver::takeFault(int slot, int command, SimFault& fault, bool commandExchange)
{
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->slot != slot || (it->command >= 0 && it->command != command))
            continue;
        // Raw bytes (PPS) have no status word to replace.
        if (!commandExchange && it->kind == SimFault::StatusWord)
            continue;
        if (it->skip > 0) {
            --it->skip;
            return false;
        }
        fault = *it;
        if (!it->repeat)
            m_faults.erase(it);
        return true;
    }
    return false;
}

// The caller holds m_mutex. answered is false for frames that got no answer, including the empty
// ones recorded on a failure.
void SimDriver::record(SimFrame::Link link, bool outgoing, int slot, const std::vector<uint8_t>& bytes,
                       bool answered)
{
    SimFrame frame;
    frame.link = link;
    frame.outgoing = outgoing;
    frame.slot = slot;
    frame.bytes = bytes;
    frame.answered = answered;
    m_trace.push_back(std::move(frame));
}

// Returns a copy, so the caller can read it while exchanges go on.
std::vector<SimFrame> SimDriver::trace() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_trace;
}

void SimDriver::clearTrace()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trace.clear();
}

// Gives only the outgoing frames of the given link, in the order sent; answers are left out.
std::vector<std::vector<uint8_t>> SimDriver::sent(SimFrame::Link link) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& frame : m_trace)
        if (frame.link == link && frame.outgoing)
            frames.push_back(frame.bytes);
    return frames;
}

// --- device settings -----------------------------------------------------

void SimDriver::setInfo(const Info& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = info;
}

void SimDriver::setOpenResult(bool ok)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openResult = ok;
}

void SimDriver::setStatusResult(bool ok)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statusResult = ok;
}

void SimDriver::setBeepResult(bool ok)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_beepResult = ok;
}

void SimDriver::setTagTypesResult(bool ok)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tagTypesResult = ok;
}

std::vector<SimDriver::Beep> SimDriver::beeps() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_beeps;
}

uint8_t SimDriver::leds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leds;
}

NFC::Driver::Screen SimDriver::screen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_screen;
}

bool SimDriver::rfEnabled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rf;
}

uint32_t SimDriver::lowFrequencyTypes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lowFrequency;
}

uint32_t SimDriver::highFrequencyTypes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_highFrequency;
}

int SimDriver::searches() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_searches;
}

void SimDriver::setPaymentTerminal(const PaymentTerminal& terminal)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_terminal = terminal;
}

std::vector<std::string> SimDriver::tripData() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tripData;
}

void SimDriver::setFirmwareResult(bool ok, bool rebootRequired)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firmwareOk = ok;
    m_firmwareReboot = rebootRequired;
}

void SimDriver::setFirmwareProgress(std::vector<ProgressStep> steps)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firmwareProgress = std::move(steps);
}

std::vector<std::string> SimDriver::firmwareFiles() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firmwareFiles;
}

// --- NFC::Driver: device -------------------------------------------------

bool SimDriver::open(const std::string&, int, std::string* errorText)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // setOpenResult(false) makes open() fail and leaves the driver closed, so calls that need an
    // open device fail too.
    if (!m_openResult) {
        m_open = false;
        if (errorText)
            *errorText = "Simulated device not found";
        return false;
    }
    m_open = true;
    return true;
}

bool SimDriver::close()
{
    // A unique_lock, so it can be released before the notify. Cards stay in the field and SAMs in
    // their slots, but all lose power, and the current card is forgotten.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_open = false;
    m_rf = false;
    for (auto& card : m_field)
        card->powerOff();
    m_current.reset();
    for (auto& entry : m_slots) {
        if (entry.second.sam && entry.second.powered)
            entry.second.sam->powerOff();
        entry.second.powered = false;
    }
    lock.unlock();
    // A search waiting for a card ends now.
    m_fieldChanged.notify_all();
    return true;
}

bool SimDriver::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

NFC::Driver::Info SimDriver::info() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

bool SimDriver::status()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Fails when the driver is closed or when setStatusResult(false) was called.
    return m_open && m_statusResult;
}

bool SimDriver::reset()
{
    // Only reports whether the device is open; nothing is reset.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

bool SimDriver::setLEDs(uint8_t mask)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return false;
    m_leds = mask;
    return true;
}

bool SimDriver::setScreen(Screen screen)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Like the real devices, there is no screen to draw on.
    m_screen = screen;
    return false;
}

bool SimDriver::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return false;
    // The beep is recorded even when m_beepResult makes the call report failure.
    m_beeps.push_back(Beep{volume, frequency, onTime, offTime});
    return m_beepResult;
}

bool SimDriver::setTagTypes(uint32_t lowFrequency, uint32_t highFrequency)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return false;
    // The types are stored whether or not m_tagTypesResult lets the call succeed.
    m_lowFrequency = lowFrequency;
    m_highFrequency = highFrequency;
    return m_tagTypesResult;
}

bool SimDriver::enableRF()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return false;
    m_rf = true;
    return true;
}

bool SimDriver::disableRF()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return false;
    // Without the field the cards lose power and their sessions.
    m_rf = false;
    for (auto& card : m_field)
        card->powerOff();
    // Cards stay in the field, so a new searchTag() finds them again. picc() fails until that
    // search happens.
    m_current.reset();
    return true;
}

// --- NFC::Driver: contactless --------------------------------------------

bool SimDriver::searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout)
{
    // A negative timeout waits without limit and 0 checks once. The wait also ends when close()
    // clears m_open. Each call counts as a search and turns RF on, even if it finds no card.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_open)
        return false;
    ++m_searches;
    m_rf = true;
    auto ready = [this] { return !m_field.empty() || !m_open; };
    if (timeout < 0)
        m_fieldChanged.wait(lock, ready);
    else
        m_fieldChanged.wait_for(lock, std::chrono::milliseconds(timeout), ready);
    if (!m_open || m_field.empty())
        return false;

    // Wake-up, anticollision and select of the first card in the field.
    m_current = m_field.front();
    m_current->activate();
    type = static_cast<int>(m_current->tagType());
    uid = m_current->uid();
    ats = m_current->ats();
    return true;
}

// True while a current card is set. removeCard, a fault, close or disableRF clears it.
bool SimDriver::ISO14443_checkPresence()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open && m_current != nullptr;
}

// Every request is traced first, and every path records an answer frame, empty on failure.
bool SimDriver::picc(bool iso4, const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SimFrame::Link link = iso4 ? SimFrame::PICC4 : SimFrame::PICC3;
    response.clear();
    record(link, true, -1, request);
    if (!m_open || !m_current) {
        record(link, false, -1, response, false);
        return false;
    }

    SimFault fault;
    bool faulty = false;
    // An armed fault waits for continuation frames (first byte 0xAF) on the ISO 14443-4 link, and
    // m_armedFrames counts them down. With frame 3 it starts at 2: the command frame passes, the
    // first 0xAF frame leaves 1, and the second gets the fault.
    if (!m_armed.empty()) {
        if (iso4 && !request.empty() && request[0] == 0xAF) {
            if (--m_armedFrames == 0) {
                fault = m_armed.front();
                m_armed.clear();
                faulty = true;
            }
        } else {
            // The command ended early: the fault waits for the next one.
            m_faults.insert(m_faults.begin(), m_armed.front());
            m_armed.clear();
        }
    }
    // The first byte is the command code, and an empty request matches only faults with command
    // -1. Passing false keeps StatusWord faults out.
    if (!faulty && m_armed.empty() && takeFault(-1, request.empty() ? -1 : request[0], fault, false)) {
        faulty = true;
        // A torn write or lost answer aimed at frame 2 or later of a chained ISO 14443-4 command
        // is armed instead of taken, and this frame goes through normally.
        if ((fault.kind == SimFault::TornWrite || fault.kind == SimFault::AnswerLost) && iso4 && fault.frame > 1) {
            // Its skip is already spent. It is cleared so that re-queuing the fault, when the
            // command ends early, does not make it wait again.
            fault.skip = 0;
            m_armed.push_back(fault);
            m_armedFrames = fault.frame - 1;
            faulty = false;
        }
    }
    if (faulty) {
        switch (fault.kind) {
        case SimFault::NoAnswer:
            record(link, false, -1, response, false);
            return false;
        case SimFault::DeviceError:
            // A payment terminal, for one, fills in a dummy answer.
            response = fault.answer;
            record(link, false, -1, response, false);
            return false;
        // The card leaves the field, and later frames fail until a new search finds a card.
        case SimFault::CardLeaves:
            dropCurrent();
            record(link, false, -1, response, false);
            return false;
        case SimFault::TornWrite:
            // The card gets the request and the fault's kept byte count to apply a partial write,
            // then leaves the field.
            m_current->tear(request, iso4, fault.keptBytes);
            dropCurrent();
            record(link, false, -1, response, false);
            return false;
        // The card handles the command, so its state changes, but the answer is thrown away and
        // the card leaves the field.
        case SimFault::AnswerLost: {
            std::vector<uint8_t> lost;
            if (iso4)
                m_current->transceive4(request, lost);
            else
                m_current->transceive3(request, lost);
            dropCurrent();
            record(link, false, -1, response, false);
            return false;
        }
        case SimFault::BadCrc: {
            bool ok = iso4 ? m_current->transceive4(request, response) : m_current->transceive3(request, response);
            // A broken CRC on a short answer or a block is caught by the
            // reader itself, which then reports no answer.
            if (!ok || iso4 || response.size() < 3) {
                response.clear();
                record(link, false, -1, response, false);
                return false;
            }
            // Only an ISO 14443-3 answer of 3 bytes or more comes back like this, with its last
            // byte inverted, and the call reports success.
            response.back() ^= 0xFF;
            record(link, false, -1, response);
            return true;
        }
        case SimFault::StatusWord: // not taken for frames
            break;
        }
    }

    // Without a fault the frame goes to the current card. A failed exchange returns an empty
    // answer.
    bool ok = iso4 ? m_current->transceive4(request, response) : m_current->transceive3(request, response);
    if (!ok)
        response.clear();
    record(link, false, -1, response, ok);
    return ok;
}

bool SimDriver::ISO14443_TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    return picc(false, request, response);
}

bool SimDriver::ISO14443_TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    return picc(true, request, response);
}

bool SimDriver::ISO14443_getATS(std::vector<uint8_t>& ats)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open || !m_current)
        return false;
    ats = m_current->ats();
    return true;
}

bool SimDriver::ISO14443_getATQA(uint16_t& atqa)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open || !m_current)
        return false;
    atqa = m_current->atqa();
    return true;
}

bool SimDriver::ISO14443_getSAK(uint8_t& sak)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open || !m_current)
        return false;
    sak = m_current->sak();
    return true;
}

bool SimDriver::ISO14443_getATQB(std::vector<uint8_t>&)
{
    // Only type A cards are simulated.
    return false;
}

// --- NFC::Driver: contact slots ------------------------------------------

int SimDriver::ISO7816_slots() const
{
    return m_slotCount;
}

int SimDriver::ISO7816_slotState(int slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return 0;
    auto it = m_slots.find(slot);
    if (it == m_slots.end() || !it->second.sam)
        return 0;
    // Returns 0 when the driver is closed or the slot has no SAM, 1 for a SAM without power and 2
    // for a powered one.
    return it->second.powered ? 2 : 1;
}

bool SimDriver::ISO7816_powerOn(int slot, std::vector<uint8_t>* atr)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return false;
    auto it = m_slots.find(slot);
    if (it == m_slots.end() || !it->second.sam)
        return false;
    // Powering an already powered SAM calls powerOn again and hands back its ATR again.
    it->second.sam->powerOn();
    it->second.powered = true;
    if (atr)
        *atr = it->second.sam->atr();
    return true;
}

bool SimDriver::ISO7816_powerOff(int slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return false;
    auto it = m_slots.find(slot);
    if (it == m_slots.end() || !it->second.sam)
        return false;
    // powerOff reaches the SAM only if it was powered, and the slot keeps its SAM.
    if (it->second.powered)
        it->second.sam->powerOff();
    it->second.powered = false;
    return true;
}

bool SimDriver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!slotReady(slot))
        return false;
    // slotReady() has proved the slot exists, so operator[] adds no entry.
    m_slots[slot].sam->setCommSettings(settings);
    return true;
}

bool SimDriver::ISO7816_transceive(int slot, std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    record(SimFrame::SlotRaw, true, slot, request);
    std::vector<uint8_t> answer;
    bool ok = false;
    SimFault fault;
    if (slotReady(slot)) {
        // Raw exchanges carry no status word, so StatusWord faults are skipped. The fault's
        // command is matched against the first byte, which is 0xFF for a PPS. CardLeaves removes
        // the SAM from its slot without powerOff; any other fault kind just fails the exchange.
        if (takeFault(slot, request.empty() ? -1 : request[0], fault, false)) {
            if (fault.kind == SimFault::CardLeaves)
                m_slots.erase(slot);
        } else {
            ok = m_slots[slot].sam->transceive(request, answer);
        }
    }
    if (!ok)
        answer.clear();
    // response is overwritten, and left empty on failure.
    response = answer;
    record(SimFrame::SlotRaw, false, slot, answer, ok);
    return ok;
}

bool SimDriver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* data,
                                     std::vector<uint8_t>* response, int& sw)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The trace holds the five header bytes followed by the data, with P3 taken as given.
    std::vector<uint8_t> command = {header.cla, header.ins, header.p1, header.p2, header.p3};
    if (data)
        command.insert(command.end(), data->begin(), data->end());
    record(SimFrame::SlotTPDU, true, slot, command);

    std::vector<uint8_t> answer;
    bool ok = false;
    SimFault fault;
    if (slotReady(slot)) {
        // Faults here match on INS. A StatusWord fault answers with only its status word and
        // counts as success; CardLeaves empties the slot, and other kinds fail the exchange.
        if (takeFault(slot, header.ins, fault)) {
            if (fault.kind == SimFault::CardLeaves)
                m_slots.erase(slot);
            if (fault.kind == SimFault::StatusWord) {
                sw = fault.statusWord;
                ok = true;
            }
        } else {
            ok = m_slots[slot].sam->tpdu(header, data ? *data : std::vector<uint8_t>(), answer, sw);
        }
    }
    if (!ok) {
        answer.clear();
        record(SimFrame::SlotTPDU, false, slot, answer, false);
        return false;
    }
    // The caller's response gets the data only. The traced answer ends with SW1 SW2, for example
    // 90 00 for 0x9000.
    if (response)
        *response = answer;
    answer.push_back(static_cast<uint8_t>((sw >> 8) & 0xFF));
    answer.push_back(static_cast<uint8_t>(sw & 0xFF));
    record(SimFrame::SlotTPDU, false, slot, answer);
    return true;
}

bool SimDriver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* data,
                                     std::vector<uint8_t>* response, int& sw)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Lc and Le are traced as their low byte only, so the trace has the short APDU form even when
    // a length exceeds 255.
    std::vector<uint8_t> command = {header.cla, header.ins, header.p1, header.p2,
                                    static_cast<uint8_t>(header.lc & 0xFF)};
    if (data)
        command.insert(command.end(), data->begin(), data->end());
    if (header.hasLe)
        command.push_back(static_cast<uint8_t>(header.le & 0xFF));
    record(SimFrame::SlotAPDU, true, slot, command);

    std::vector<uint8_t> answer;
    bool ok = false;
    SimFault fault;
    if (slotReady(slot)) {
        // Fault handling is the same as for TPDUs: faults match on INS, and a StatusWord fault
        // succeeds with only that word.
        if (takeFault(slot, header.ins, fault)) {
            if (fault.kind == SimFault::CardLeaves)
                m_slots.erase(slot);
            if (fault.kind == SimFault::StatusWord) {
                sw = fault.statusWord;
                ok = true;
            }
        } else {
            ok = m_slots[slot].sam->apdu(header, data ? *data : std::vector<uint8_t>(), answer, sw);
        }
    }
    if (!ok) {
        answer.clear();
        record(SimFrame::SlotAPDU, false, slot, answer, false);
        return false;
    }
    if (response)
        *response = answer;
    answer.push_back(static_cast<uint8_t>((sw >> 8) & 0xFF));
    answer.push_back(static_cast<uint8_t>(sw & 0xFF));
    record(SimFrame::SlotAPDU, false, slot, answer);
    return true;
}

// --- NFC::Driver: firmware and payment terminal --------------------------

bool SimDriver::updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress)
{
    bool ok;
    std::vector<ProgressStep> steps;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open)
            return false;
        // The file is recorded and the outcome read under the lock, even for an update that fails.
        m_firmwareFiles.push_back(file);
        ok = m_firmwareOk;
        rebootRequired = ok && m_firmwareReboot;
        steps = m_firmwareProgress;
    }
    if (steps.empty()) {
        // With no steps set, progress reports 0% with 2 s left and 50% with 1 s left, and reaches
        // 100% only on success.
        steps = {{0, 0, 2}, {50, 0, 1}};
        if (ok)
            steps.push_back({100, 0, 0});
    }
    // Reported outside the lock: the listener may ask the driver things.
    if (progress)
        for (const ProgressStep& step : steps)
            progress(step.percent, step.minutes, step.seconds);
    return ok;
}

bool SimDriver::EMV_getToken(std::vector<std::string>& tokens, int& result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A disabled terminal reports success and leaves tokens and result untouched.
    if (!m_terminal.enabled)
        return true;
    if (!m_terminal.ok) {
        // result is only written when setsResult is set.
        if (m_terminal.setsResult)
            result = m_terminal.result;
        return false;
    }
    tokens = m_terminal.tokens;
    return true;
}

bool SimDriver::EMV_completeTransaction(std::string& tripData, std::vector<std::string>& output, int& result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_terminal.enabled)
        return true;
    // The trip data is kept for tripData() even when the terminal then fails.
    m_tripData.push_back(tripData);
    if (!m_terminal.ok) {
        if (m_terminal.setsResult)
            result = m_terminal.result;
        return false;
    }
    output = m_terminal.output;
    return true;
}

bool SimDriver::EMV_checkPresence()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A disabled terminal counts as present.
    return !m_terminal.enabled || m_terminal.present;
}
