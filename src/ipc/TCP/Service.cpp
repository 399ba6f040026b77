/*
 * Runs the TCP command service on its own thread: onIdle listens (retrying a failed listen every
 * ListenRetryMs), accepts one host at a time and reads one frame per pass, and handleClient
 * dispatches the opcode through m_commandTable to a handler. Handlers that change a card pass a
 * Change lambda to updateCard; the manager applies it to the card as it reads it, and the written
 * card becomes m_card. OK answers go out through send and errors through handleError, both under
 * m_lock. The manager-thread events set, replace or clear m_card, and Card Found goes out on
 * m_client under the same lock.
 */
#include "ipc/TCP/Service.h"

#include "cards/PexoDESv1/LogEntry.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

#include <unistd.h>

#include <cstdint>
#include <limits>

namespace IPC {
namespace TCP {

namespace {

using Bytes = std::vector<uint8_t>;

// The template Format passes to createCard, and the text layout of every date and date-time in the
// log lines.
const char* const TemplateName = "PexoDESv1";
const char* const DateTimeText = "%F %T";

// Identifiers of Debit and Credit keep their 5 bytes on the wire; the log
// entry and the log lines take them up to the first zero byte.
std::string untilZero(const std::string& text)
{
    // find gives npos when there is no zero byte, and substr(0, npos) then keeps the whole text;
    // for example "T1\0\0\0" becomes "T1" and "ABCDE" stays "ABCDE".
    return text.substr(0, text.find('\0'));
}

Bytes uidBytes(const RFID::Card& card)
{
    // A UID that fromHex rejects becomes an empty vector, so handleError, which calls this while
    // holding m_lock, does not throw out of it.
    try {
        return String::fromHex(card.uidstr());
    } catch (const std::exception&) {
        return Bytes();
    }
}

// Card Found passes withLog false, so its logSize and logCapacity stay 0; Get Info passes true.
// The casts keep only the low 16 bits of each count.
Protocol::CardInfo summary(const PexoDESv1::Card& card, bool withLog)
{
    Protocol::CardInfo info;
    info.uid = uidBytes(card);
    info.userGroup = static_cast<int32_t>(card.userGroup());
    info.passengerName = card.passengerName();
    info.studentSN = card.studentSN();
    info.expiryDate = card.expiryDate();
    info.balance = card.balance();
    info.blocked = card.blocked();
    info.blockDate = card.blockDate();
    if (withLog) {
        info.logSize = static_cast<uint16_t>(card.logSize());
        info.logCapacity = static_cast<uint16_t>(card.logCapacity());
    }
    return info;
}

std::string dateText(const Date& d)
{
    // A Date is turned into a date-time at midnight so that DateTimeText can format it; the time
    // part prints as zeros.
    return DateTime(d, Time(0, 0, 0)).toString(DateTimeText);
}

// The purse after a debit or a credit, with its log entry dated now.
void setPurse(PexoDESv1::Card& card, uint64_t balance, int64_t amount, const std::string& terminal)
{
    // Both callers keep balance within the uint32_t range: a debit subtracts at most the old
    // balance, and a credit is refused above the uint32_t maximum.
    card.setBalance(static_cast<unsigned>(balance));
    PexoDESv1::LogEntry entry;
    entry.setAmount(static_cast<int>(amount));
    entry.setTerminalID(terminal);
    // The entry is dated when the card is changed, not with the timestamp the host sent in Debit
    // or Credit.
    entry.setTimestamp(DateTime().currentDateTime());
    card.setLastLogEntry(entry);
}

} // namespace

// Opcodes missing here, such as 0xE3 or the ACK 0xD0 that receive lets through, reach
// handleClient's CommandNotSupported answer.
const std::map<int, Service::Handler> Service::m_commandTable = {
    {0xE0, &Service::handleResetCmd},       {0xE1, &Service::handleSearchCmd},
    {0xE2, &Service::handleDebitCmd},       {0xE5, &Service::handleCreditCmd},
    {0xE6, &Service::handleGetInfoCmd},     {0xE7, &Service::handleGetLogEntryCmd},
    {0xE8, &Service::handlePersonalizeCmd}, {0xE9, &Service::handleBlockCmd},
    {0xEA, &Service::handleGetVersionCmd},  {0xEC, &Service::handleBuzzerCmd},
    {0xED, &Service::handleFormatCmd},
};

Service::Service(const Config& config, RFID::Manager& manager)
    : MsgService<Service>("TCP"), m_config(config), m_manager(manager)
{
}

Service::~Service()
{
    // The loop ends first, so onIdle and its handlers no longer touch m_reader or m_card while
    // they are torn down below.
    stop();
    waitStop();
    // Waits for a slot that is running now; none runs afterwards.
    if (m_autoReadSlot >= 0)
        m_manager.onCardAutoRead.disconnect(m_autoReadSlot);
    if (m_removedSlot >= 0)
        m_manager.onCardRemoved.disconnect(m_removedSlot);
    if (m_dataSlot >= 0)
        m_manager.onCardData.disconnect(m_dataSlot);
    // Closed and cleared under the lock, like every other change to these members.
    std::lock_guard<std::mutex> lock(m_lock);
    m_client.close();
    m_reader.close();
    m_card.reset();
}

// --- loop ---

void Service::onStart()
{
    // The slot ids are kept for the destructor; they stay -1 when onStart never ran, and the
    // destructor then skips the disconnect.
    m_autoReadSlot = m_manager.onCardAutoRead.connect_member(this, &Service::onRFIDCardAutoRead);
    m_removedSlot = m_manager.onCardRemoved.connect_member(this, &Service::onRFIDCardRemoved);
    m_dataSlot = m_manager.onCardData.connect_member(this, &Service::onRFIDCardData);
    listen();
}

void Service::onStop()
{
    m_server.close();
    // From here on listeningPort reports 0 to any thread.
    m_listeningPort = 0;
}

void Service::listen()
{
    // Stamped before the attempt, so a failure and a success both restart the ListenRetryMs wait
    // that onIdle measures.
    m_lastListen = std::chrono::steady_clock::now();
    const std::string address = m_config.localonly() ? "127.0.0.1" : TCPServer::ANY_ADDRESS;
    const int port = m_config.listenPort();
    try {
        m_server.listen(static_cast<unsigned short>(port), address);
    } catch (const std::exception& e) {
        // Logged once; the retries stay quiet until one succeeds.
        if (!m_listenFailed)
            log(Log::Level::Error, "Cannot listen on %s:%d: %s. Trying again every %d s.", address.c_str(), port,
                e.what(), ListenRetryMs / 1000);
        m_listenFailed = true;
        return;
    }
    // Cleared so that the next failure after a success is logged again.
    m_listenFailed = false;
    m_listeningPort = m_server.port();
    log(Log::Level::Info, "Listening on %s:%d.", m_server.address().c_str(), m_server.port());
    log(Log::Level::Info, "Waiting for clients to connect.");
}

void Service::onIdle()
{
    // While nothing is listening, a new listen is tried only once ListenRetryMs has passed since
    // the last attempt; until then each pass returns without accepting or reading.
    if (!m_server.listening()) {
        m_listeningPort = 0;
        if (std::chrono::steady_clock::now() - m_lastListen >= std::chrono::milliseconds(ListenRetryMs))
            listen();
        if (!m_server.listening())
            return;
    }
    const bool connected = m_reader.connected();
    // While a host is connected the accept timeout is 0, so the pass goes on to read that host's
    // frame; with no host, accept waits up to AcceptWaitMs.
    m_server.setTimeout(connected ? 0 : AcceptWaitMs);
    TCPClient accepted;
    try {
        accepted = m_server.accept();
    } catch (const std::exception& e) {
        log(Log::Level::Error, "Accepting a connection failed: %s", e.what());
        return;
    }
    // A new connection replaces the current one before any frame is read, so the handleClient call
    // below reads from the new host.
    if (accepted.connected())
        takeClient(accepted);
    if (m_reader.connected())
        handleClient(m_reader);
}

void Service::takeClient(TCPClient client)
{
    // Only one host is served: the older connection is logged as gone and both of its handles are
    // closed before the new one is taken.
    if (m_reader.connected()) {
        log(Log::Level::Info, "Client disconnected.");
        dropClient();
    }
    log(Log::Level::Info, "Client connected from %s:%d", client.address().c_str(), client.port());
    // Keep-alive lets the socket notice a peer that vanished without closing; with a single probe,
    // one unanswered probe ends the connection.
    client.setKeepAliveTime(60);
    client.setKeepAliveInterval(30);
    client.setKeepAliveProbes(1);
    client.setKeepAlive(true);
    // Set before the dup; both descriptors refer to one socket, so the keep-alive and write
    // time-out settings hold for both handles.
    client.setWriteTimeout(WriteTimeoutMs);
    const int fd = *static_cast<int*>(client.getNative());
    // Closing one handle leaves the socket open while the other is still open, which is why
    // dropClient and the destructor close both.
    TCPClient reader(::dup(fd));
    // When dup fails, the older connection has already been dropped, so no host is served until
    // the next one connects.
    if (!reader.connected()) {
        log(Log::Level::Error, "Cannot serve the client: %s", "descriptor not duplicated");
        client.close();
        return;
    }
    // Both handles change under the lock, so a Card Found written on the manager thread goes
    // wholly to the old connection or wholly to the new one.
    std::lock_guard<std::mutex> lock(m_lock);
    m_client = client;
    m_reader = reader;
}

void Service::dropClient()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_client.close();
    m_reader.close();
}

void Service::handleClient(TCPClient& client)
{
    Protocol::Packet packet;
    // Passing m_lock makes the ACK or NACK one whole frame that cannot interleave with a Card
    // Found written by the manager thread.
    if (Protocol::receive(client, packet, &m_lock)) {
        auto it = m_commandTable.find(packet.opcode);
        if (it != m_commandTable.end())
            (this->*(it->second))(client, packet);
        else
            handleError(client, Error::CommandNotSupported);
    }
    bool closed;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Closed when the read handle ended, or when a frame written on m_client failed and closed
        // it; either way both handles are closed below.
        closed = !client.connected() || !m_client.connected();
    }
    if (closed) {
        log(Log::Level::Info, "Client disconnected.");
        dropClient();
    }
}

// Handlers wrap a Protocol::send call in a lambda, so the whole frame is written while m_lock is
// held.
template <class F>
void Service::send(F&& write)
{
    std::lock_guard<std::mutex> lock(m_lock);
    write();
}

void Service::handleError(TCPClient& client, Error error)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // m_card is read under the lock because the manager thread may reset it; with no current
        // card the error carries empty data.
        Protocol::sendErrorResp(client, error.code(), m_card ? uidBytes(*m_card) : Bytes());
    }
    Log::error("[Varnel] ERROR: (%04x) %s", error.code() & 0xFF, error.str().c_str());
}

// --- current card ---

std::shared_ptr<PexoDESv1::Card> Service::currentCard()
{
    // A copy of the pointer is returned, so the card stays alive for the handler even if the
    // manager thread resets m_card meanwhile.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_card;
}

void Service::setCurrentCard(const std::shared_ptr<RFID::Card>& card)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // dynamic_pointer_cast gives an empty pointer for a card of another type, so m_card is cleared
    // then.
    m_card = std::dynamic_pointer_cast<PexoDESv1::Card>(card);
}

std::shared_ptr<PexoDESv1::Card> Service::currentCardOrError(TCPClient& client)
{
    auto card = currentCard();
    if (!card)
        handleError(client, Error::CardNotFound);
    return card;
}

bool Service::updateCard(TCPClient& client, const std::string& uid, Change change, Error failure)
{
    // Set on the manager thread; read once the manager has answered.
    auto refusal = std::make_shared<std::atomic<int>>(Error::NoError);
    auto written = m_manager.updateCard("", uid, [change, refusal](RFID::Card& card) {
        auto* v1 = dynamic_cast<PexoDESv1::Card*>(&card);
        if (!v1)
            return RFID::Error(RFID::Error::CardReadWriteError, "Not a PexoDESv1 card");
        const Error e = change(*v1);
        if (e == Error::NoError)
            return RFID::Error();
        // For example, a debit of 300 on a balance of 200: change returns InsufficientBalance,
        // which is stored here, the manager gets InvalidParameter and writes nothing, and the host
        // is answered InsufficientBalance rather than the failure code.
        refusal->store(e.code());
        return RFID::Error(RFID::Error::InvalidParameter, e.str());
    });
    if (!written) {
        // refusal stays NoError when the card was not a PexoDESv1 card or the manager failed on
        // its own, and failure is answered then.
        const int refused = refusal->load();
        handleError(client, refused != Error::NoError ? Error(refused) : failure);
        return false;
    }
    // The written card becomes current, so Get Info reports the new values without reading the
    // card again.
    setCurrentCard(written);
    return true;
}

// --- handlers ---

void Service::handleResetCmd(TCPClient&, const Protocol::Packet&)
{
    log(Log::Level::Info, "Received command 'Reset'.");
    // Reset and Search send no answer beyond the ACK that receive already sent.
    m_manager.disableRF();
}

void Service::handleSearchCmd(TCPClient&, const Protocol::Packet&)
{
    log(Log::Level::Info, "Received command 'Search'.");
    m_manager.enableRF(true, 1, 0);
}

void Service::handleDebitCmd(TCPClient& client, const Protocol::Packet& packet)
{
    log(Log::Level::Info, "Received command 'Debit'.");
    // The current card supplies only the UID; the values come from the card as the manager reads
    // it inside updateCard.
    auto current = currentCardOrError(client);
    if (!current)
        return;
    DateTime timestamp;
    uint8_t tickets = 0;
    uint32_t value = 0, route = 0;
    std::string terminal;
    if (!Protocol::readDebitCmd(packet, timestamp, tickets, value, terminal, route)) {
        handleError(client, Error::CommandWrongSize);
        return;
    }
    // The 5-byte terminal text can carry zero bytes; they are cut before it is logged or stored in
    // the log entry.
    terminal = untilZero(terminal);
    log(Log::Level::Info, "Timestamp         : %s", timestamp.toString(DateTimeText).c_str());
    log(Log::Level::Info, "Number of tickets : %d", tickets);
    log(Log::Level::Info, "Value per ticket  : %d", static_cast<int>(value));
    log(Log::Level::Info, "Terminal ID       : %s", terminal.c_str());
    log(Log::Level::Info, "Route ID          : 0x%04x", route);

    // Computed without wrap-around: a debit never turns into a credit.
    const uint64_t amount = uint64_t(tickets) * value;
    // For example, 3 tickets at 0xFFFFFFFF make 12884901885, kept whole in 64 bits; that is above
    // any balance, so the debit is refused with InsufficientBalance.
    auto debit = [amount, terminal](PexoDESv1::Card& card) -> Error {
        if (amount > card.balance())
            return Error::InsufficientBalance;
        // Here amount is no larger than the balance, so the new balance is at least 0.
        setPurse(card, card.balance() - amount, -static_cast<int64_t>(amount), terminal);
        return Error::NoError;
    };
    // ValueFileWriteFailed is answered only when change accepted the debit but the manager's read
    // or write failed.
    if (updateCard(client, current->uidstr(), debit, Error::ValueFileWriteFailed))
        send([&] { Protocol::sendDebitOKResp(client); });
}

void Service::handleCreditCmd(TCPClient& client, const Protocol::Packet& packet)
{
    log(Log::Level::Info, "Received command 'Credit'.");
    auto current = currentCardOrError(client);
    if (!current)
        return;
    DateTime timestamp;
    Date expiry;
    uint32_t amount = 0;
    std::string terminal;
    if (!Protocol::readCreditCmd(packet, timestamp, expiry, amount, terminal)) {
        handleError(client, Error::CommandWrongSize);
        return;
    }
    terminal = untilZero(terminal);
    log(Log::Level::Info, "Timestamp         : %s", timestamp.toString(DateTimeText).c_str());
    log(Log::Level::Info, "Expiry Date       : %s", dateText(expiry).c_str());
    log(Log::Level::Info, "Amount            : %d", static_cast<int>(amount));
    log(Log::Level::Info, "Terminal ID       : %s", terminal.c_str());

    auto credit = [amount, terminal](PexoDESv1::Card& card) -> Error {
        // For example, a balance of 4294967000 plus 500 gives 4294967500, which is above
        // 4294967295, so UpperCreditLimitExceeded is answered and nothing is written.
        const uint64_t balance = uint64_t(card.balance()) + amount;
        if (balance > std::numeric_limits<uint32_t>::max())
            return Error::UpperCreditLimitExceeded;
        setPurse(card, balance, amount, terminal);
        return Error::NoError;
    };
    if (updateCard(client, current->uidstr(), credit, Error::ValueFileWriteFailed))
        send([&] { Protocol::sendCreditOKResp(client); });
}

void Service::handleGetInfoCmd(TCPClient& client, const Protocol::Packet&)
{
    log(Log::Level::Info, "Received command 'Get Info'.");
    auto card = currentCardOrError(client);
    if (!card)
        return;
    // The time covers only building the summary from the card held in memory; no card read happens
    // here.
    const double start = Clock::millis();
    const Protocol::CardInfo info = summary(*card, true);
    log(Log::Level::Info, "Tag ID            : %s", card->uidstr().c_str());
    log(Log::Level::Info, "Credit            : %d", static_cast<int>(info.balance));
    // A user group of 0 is logged as Adult and any other value as Student; Block Reason logs 1 or
    // 0 from the blocked flag.
    log(Log::Level::Info, "Passenger Type    : %s", info.userGroup == 0 ? "Adult" : "Student");
    log(Log::Level::Info, "Passenger Name    : %s", info.passengerName.c_str());
    log(Log::Level::Info, "Student S/N       : %s", info.studentSN.c_str());
    log(Log::Level::Info, "Expire Date       : %s", dateText(info.expiryDate).c_str());
    log(Log::Level::Info, "Block Reason      : %d", info.blocked ? 1 : 0);
    log(Log::Level::Info, "Block Date        : %s", dateText(info.blockDate).c_str());
    log(Log::Level::Info, "Log size          : %d", info.logSize);
    log(Log::Level::Info, "Log capacity      : %d", info.logCapacity);
    log(Log::Level::Info, "Operation completed in %.2f msec", Clock::elapsedMillis(start));
    send([&] { Protocol::sendCardInfoResp(client, info); });
}

void Service::handleGetLogEntryCmd(TCPClient&, const Protocol::Packet&)
{
}

void Service::handlePersonalizeCmd(TCPClient& client, const Protocol::Packet& packet)
{
    log(Log::Level::Info, "Received command 'Personalize'.");
    auto current = currentCardOrError(client);
    if (!current)
        return;
    int type = 0;
    std::string name, sn;
    Date expiry;
    if (!Protocol::readPersonalizeCmd(packet, type, name, sn, expiry)) {
        handleError(client, Error::CommandWrongSize);
        return;
    }
    log(Log::Level::Info, "Card Type         : %d", type);
    log(Log::Level::Info, "Passenger Name    : %s", name.c_str());
    log(Log::Level::Info, "Student Serial No : %s", sn.c_str());
    log(Log::Level::Info, "Expiry Date       : %s", dateText(expiry).c_str());
    // personalize always returns NoError, so DataFile1WriteFailed is answered only when the
    // manager's read or write fails.
    auto personalize = [type, name, sn, expiry](PexoDESv1::Card& card) {
        card.setUserGroup(static_cast<PexoDESv1::UserGroup>(type));
        card.setPassengerName(name);
        card.setStudentSN(sn);
        card.setExpiryDate(expiry);
        return Error(Error::NoError);
    };
    if (updateCard(client, current->uidstr(), personalize, Error::DataFile1WriteFailed))
        send([&] { Protocol::sendPersonalizeOKResp(client); });
}

void Service::handleBlockCmd(TCPClient& client, const Protocol::Packet& packet)
{
    log(Log::Level::Info, "Received command 'Block Card'.");
    auto current = currentCardOrError(client);
    if (!current)
        return;
    Date date;
    int reason = 0;
    if (!Protocol::readBlockCmd(packet, date, reason)) {
        handleError(client, Error::CommandWrongSize);
        return;
    }
    log(Log::Level::Info, "Block Reason      : %d", reason);
    log(Log::Level::Info, "Block Date        : %s", dateText(date).c_str());
    auto block = [reason, date](PexoDESv1::Card& card) {
        // Any reason other than 0 blocks the card and 0 unblocks it; the date is written in both
        // cases.
        card.setBlocked(reason != 0);
        card.setBlockDate(date);
        return Error(Error::NoError);
    };
    if (updateCard(client, current->uidstr(), block, Error::DataFile3WriteFailed))
        send([&] { Protocol::sendBlockOKResp(client); });
}

void Service::handleGetVersionCmd(TCPClient& client, const Protocol::Packet&)
{
    log(Log::Level::Info, "Received command 'Get Version'.");
    send([&] { Protocol::sendVersionResp(client, VARNEL_VERSION); });
}

void Service::handleBuzzerCmd(TCPClient& client, const Protocol::Packet& packet)
{
    log(Log::Level::Info, "Received command 'Beep Buzzer'.");
    int kind = 0;
    if (!Protocol::readBuzzerCmd(packet, kind)) {
        handleError(client, Error::CommandWrongSize);
        return;
    }
    // Kind 0 gives the OK beep and any other value the error beep; no answer frame follows the
    // ACK.
    if (kind == 0)
        m_manager.beepOK();
    else
        m_manager.beepError();
}

void Service::handleFormatCmd(TCPClient& client, const Protocol::Packet&)
{
    log(Log::Level::Info, "Received command 'Format'.");
    if (!currentCardOrError(client))
        return;
    // createCard receives only the template name; a current card is still required before it runs,
    // and the created card replaces it.
    auto created = m_manager.createCard(TemplateName, false, VariantMap());
    if (!created) {
        handleError(client, Error::CreateApplicationFailed);
        return;
    }
    setCurrentCard(created);
    send([&] { Protocol::sendFormatOKResp(client); });
}

// --- card events (manager thread) ---

void Service::onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error>)
{
    auto v1 = std::dynamic_pointer_cast<PexoDESv1::Card>(card);
    // A card of another type leaves m_card unchanged and sends nothing.
    if (!v1) {
        log(Log::Level::Debug, "Not an PexoDESv1 card.");
        return;
    }
    log(Log::Level::Debug, "Card Read!");
    Protocol::CardInfo info;
    try {
        // Built before m_lock is taken, so the lock is held only while m_card is swapped and the
        // single frame is written.
        info = summary(*v1, false);
    } catch (const std::exception& e) {
        // Never back into the manager's signal.
        log(Log::Level::Error, "Card not reported: %s", e.what());
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_card = v1;
    Protocol::sendCardFoundResp(m_client, info);
}

void Service::onRFIDCardRemoved(std::shared_ptr<NFC::Tag>)
{
    log(Log::Level::Debug, "Card removed!");
    std::lock_guard<std::mutex> lock(m_lock);
    // Until the next automatic read, each card command answers CardNotFound.
    m_card.reset();
}

void Service::onRFIDCardData(std::shared_ptr<RFID::Card> card, bool written)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Only the current card is tracked; data for another UID, or data arriving when no card is
    // current, is ignored.
    if (!m_card || !card || card->uidstr() != m_card->uidstr())
        return;
    // A PexoDESv1 reading replaces the current card; a card of another type drops it only when
    // that card was written, not when it was merely read.
    if (auto v1 = std::dynamic_pointer_cast<PexoDESv1::Card>(card))
        m_card = v1;
    else if (written)
        m_card.reset();
}

} // namespace TCP
} // namespace IPC
