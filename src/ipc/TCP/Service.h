#pragma once
// IPC::TCP::Service: the card manager for one host over the TCP command protocol.

#include "cards/PexoDESv1/Card.h"
#include "ipc/TCP/Config.h"
#include "ipc/TCP/Error.h"
#include "ipc/TCP/Protocol.h"
#include "rfid/Manager.h"

#include "Vastrel/MsgService.h"
#include "Vastrel/TCPClient.h"
#include "Vastrel/TCPServer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace IPC {
namespace TCP {

// Serves one host at a time on the configured port (the loopback address
// unless "localonly" is false); a newer connection replaces the older one.
// The protocol has no login: whoever reaches the port drives the reader.
//
// Works on PexoDESv1 cards only: the last one the manager read automatically
// is the current card; it is reported to the host (Card Found) at once,
// changed by Debit, Credit, Personalize, Block and Format through the
// manager's update and create commands, and dropped when the card leaves.
// Whatever command of any service reads, writes or creates the same card
// replaces it with the card as that command left it (a card written in
// another format drops it), so Get Info answers the card as it is now.
// Debit, Credit, Personalize and Block compute their values from the card as
// the manager reads it within the same command, never from the current card,
// which another host may have made stale; they go to the current card's UID
// only. After a failed command the current card is unchanged.
//
// Threads: the service thread accepts, reads frames and runs the handlers;
// the manager thread runs the two card events. One lock guards the
// connection and the current card; it is held around each whole frame
// written and never while the service waits for the manager. The service
// thread reads on a duplicate of the connection's descriptor, so that the
// two threads never share a socket handle. Frames wait at most
// WriteTimeoutMs for a host that has stopped reading; then the connection is
// closed.
class Service : public MsgService<Service>
{
public:
    using Handler = void (Service::*)(TCPClient& client, const Protocol::Packet& packet);

    static constexpr int WriteTimeoutMs = 2000;
    // Wait for a host while none is connected; the loop stays stoppable.
    static constexpr int AcceptWaitMs = 200;
    // Between two attempts to listen after a failure.
    static constexpr int ListenRetryMs = 5000;

    static const std::map<int, Handler> m_commandTable;

    // Neither listens nor connects; run(false) starts the service thread.
    // Both references must outlive the service.
    Service(const Config& config, RFID::Manager& manager);
    // Stops the thread, leaves the manager's signals, closes the sockets.
    ~Service() override;

    using MsgService<Service>::run;
    using MsgService<Service>::stop;

    // The port listened on; 0 while not listening (any thread).
    unsigned short listeningPort() const { return m_listeningPort.load(); }

    // Receives one frame and runs its handler (service thread).
    void handleClient(TCPClient& client);
    // Sends the error answer (the current card's UID as data, when one is
    // held) and logs "[Varnel] ERROR: (%04x) <message>".
    void handleError(TCPClient& client, Error error);

    void handleResetCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleSearchCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleDebitCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleCreditCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleGetInfoCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleGetLogEntryCmd(TCPClient& client, const Protocol::Packet& packet);
    void handlePersonalizeCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleBlockCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleGetVersionCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleBuzzerCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleFormatCmd(TCPClient& client, const Protocol::Packet& packet);

    // Manager events (manager thread).
    void onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error);
    void onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag);
    void onRFIDCardData(std::shared_ptr<RFID::Card> card, bool written);

protected:
    void onStart() override;
    void onStop() override;
    void onIdle() override;

private:
    void listen();
    // Replaces the connection (service thread).
    void takeClient(TCPClient client);
    // Closes both handles of the connection (service thread).
    void dropClient();
    // Sets the new values on the card as read now; NoError to write it, or
    // the code the host is answered instead (nothing is written then).
    using Change = std::function<Error(PexoDESv1::Card& card)>;

    // The current card, or empty (any thread).
    std::shared_ptr<PexoDESv1::Card> currentCard();
    // The same; without one, error 1 answered.
    std::shared_ptr<PexoDESv1::Card> currentCardOrError(TCPClient& client);
    // Has the manager read the current card's UID, apply change to what it
    // read and write the result, in one command; the written card becomes
    // the current card. Otherwise false with the refusal of change, or
    // failure, answered.
    bool updateCard(TCPClient& client, const std::string& uid, Change change, Error failure);
    void setCurrentCard(const std::shared_ptr<RFID::Card>& card);
    // Sends one frame under the lock.
    template <class F>
    void send(F&& write);

    const Config& m_config;
    RFID::Manager& m_manager;
    TCPServer m_server;
    // The connection as the manager thread writes to it (under m_lock).
    TCPClient m_client;
    // The service thread's own handle on the same connection.
    TCPClient m_reader;
    std::shared_ptr<PexoDESv1::Card> m_card;
    std::mutex m_lock;
    std::atomic<unsigned short> m_listeningPort{0};
    std::chrono::steady_clock::time_point m_lastListen;
    bool m_listenFailed = false;
    int m_autoReadSlot = -1;
    int m_removedSlot = -1;
    int m_dataSlot = -1;
};

} // namespace TCP
} // namespace IPC
