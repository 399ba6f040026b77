#pragma once
// RuzavSim: a Ruzav payment terminal on loopback addresses: the B- and
// N-protocol over UDP and the side channel over TCP, with the harness's
// card and SAM models behind the pass-through and the four SAM slots.

#include "sim/SimCard.h"
#include "sim/SimSam.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The terminal as the Ruzav driver sees it. Every request header is checked
// strictly (a bad one is recorded in headerErrors() and gets no answer).
// B- and N-protocol commands get the answers of a terminal in good health
// unless a test scripts others; the side channel answers every command and
// sends notifications when asked. Written from the framing the driver
// speaks, with parsers of its own. All members may be called from any
// thread while the simulator runs.
class RuzavSim
{
public:
    struct Options {
        std::string address = "127.0.0.2";
        // Where datagrams "from another sender" come from.
        std::string otherAddress = "127.0.0.3";
        uint16_t bPort = 33333;
        uint16_t nPort = 33332;
        uint16_t sidePort = 33330;
        std::string terminalId = "RZV00042";
    };

    struct Field {
        char id = 0;
        std::string value;
    };

    // One B- or N-protocol datagram as received.
    struct Request {
        char letter = 0;
        int type = 0;
        std::string terminalId;
        std::string stamp; // yyMMddHHmmss
        int code = -1;     // the 'T' field read as hex; -1 without one
        std::vector<Field> fields;
        std::vector<Field> subFields;
        std::vector<uint8_t> raw;
        std::string from;
        // The field or sub-field value; "" when absent.
        std::string field(char id) const;
        std::string subField(char id) const;
        bool hasField(char id) const;
        bool hasSubField(char id) const;
    };

    // One answer datagram. Unless raw or body is given, the body is 'T'
    // (the request's code, unless fields give one), then fields, then
    // sub-fields.
    struct Reply {
        int type = 1;
        std::vector<Field> fields;
        std::vector<Field> subFields;
        bool noCommandEcho = false; // no automatic 'T'
        int delayMs = 0;            // after the previous datagram of the series
        bool silent = false;        // nothing is sent (a gap in a series)
        bool fromOtherAddress = false;
        bool rawBodyGiven = false;
        std::vector<uint8_t> rawBody;  // the body as it stands (malformed bodies)
        bool rawGiven = false;
        std::vector<uint8_t> raw;      // the whole datagram (37- and 38-byte ones)
        char letter = 0;               // header letter; the request's when 0
        std::string terminalId;        // header id; the simulator's when empty
    };

    // One side-channel answer (or a hook in its place).
    struct SideReply {
        int status = 0;
        std::vector<uint8_t> data;
        bool defaultAnswer = false; // the built-in answer, after `before`
        bool silent = false;        // no answer
        int delayMs = 0;
        std::vector<std::vector<uint8_t>> before; // messages sent before the answer
        std::vector<std::vector<uint8_t>> after;  // messages sent right after it
        bool rawGiven = false;
        std::vector<uint8_t> raw; // bytes written as they are, in place of the answer
    };

    // One side-channel message received (without its length).
    struct SideRequest {
        uint8_t code = 0;
        std::vector<uint8_t> data;
    };

    RuzavSim();
    explicit RuzavSim(const Options& options);
    ~RuzavSim();

    RuzavSim(const RuzavSim&) = delete;
    RuzavSim& operator=(const RuzavSim&) = delete;

    // Binds the sockets and starts serving. Throws std::runtime_error when a
    // port cannot be bound.
    void start();
    void stop();
    const Options& options() const { return m_options; }

    // B/N protocol.
    // The next request of that letter and code gets this series instead of
    // the built-in answer; series queue up in order.
    void script(char letter, int code, std::vector<Reply> series);
    // The built-in answer for requests of that letter and code is replaced
    // for good (an empty series: no answer at all).
    void setDefault(char letter, int code, std::vector<Reply> series);
    void setSilent(bool silent);
    // A datagram sent now to the driver's port of that protocol.
    void sendDatagram(char letter, const Reply& reply);
    // Requests in arrival order; the closing messages of downloads are
    // counted by closingMessages() instead.
    std::vector<Request> requests() const;
    std::vector<Request> requests(char letter, int code) const;
    std::vector<std::string> headerErrors() const;
    // Trip data recovered from the 'F' sub-fields of TapModePoll (gunzipped).
    std::vector<std::string> tripData() const;
    // Closing messages (type 0, 'T' "90" alone) after parameter downloads.
    int closingMessages() const;
    bool tapMode() const;
    void setAppVersion(const std::string& version);
    void setMaintenanceVersion(const std::string& version);
    // The answer fields of TapModePoll and TapModePeek.
    void setBankCard(const std::string& uid, const std::string& token, const std::string& brand,
                     const std::string& maskedPan, const std::string& expiry = "2912");

    // Side channel.
    void scriptSide(uint8_t code, std::vector<SideReply> series);
    // Sends a message (without length) to the connected driver now; false
    // without a connection.
    bool notify(const std::vector<uint8_t>& message);
    // Writes the bytes as they are.
    bool writeRaw(const std::vector<uint8_t>& bytes);
    std::vector<SideRequest> sideRequests() const;
    std::vector<SideRequest> sideRequests(uint8_t code) const;
    bool sideConnected() const;
    int sideConnections() const;
    // Answer of AddAID: one byte per identifier, each `result` (0 default).
    void setAidResult(int result, int extraBytes = 0);
    uint8_t leds() const;

    // Taps, as the terminal reports them on the side channel.
    // The card in the field (putCard) as a NonEMVcardPresent (0x38) record:
    // its UID, its ATS and the kind bytes of its type (DESFire 01 01,
    // Ultralight 01 40, type B 02 01 0B); false without a card or connection.
    bool tapCard();
    // A bank card: EMV card detected (0x50), then a Tap Result (0x53) with
    // the two status bytes and the token (hex token as given to setBankCard
    // when empty). TapModePoll then closes the transaction.
    bool tapBank(uint16_t status = 0, const std::vector<uint8_t>& token = {});
    // A Display State (0x03) notification.
    bool displayState(uint8_t state);

    // A side-channel message (without length) sent as soon as the next B- or
    // N-protocol request of that letter and code arrives, before its answer:
    // it then waits for the driver's next read, whatever the test thread is
    // doing. Each call serves one request; further calls the ones after it.
    void notifyOn(char letter, int code, std::vector<uint8_t> message);

    // Models.
    void putCard(std::shared_ptr<SimCard> card);
    void removeCard();
    std::shared_ptr<SimCard> card() const;
    void putSam(int slot, std::shared_ptr<SimSam> sam); // slot 0-3 (terminal slot 1-4)
    void removeSam(int slot);

    // Waits up to timeoutMs until pred() holds (checked on every event).
    bool waitFor(const std::function<bool()>& pred, int timeoutMs) const;
    // Clears the records.
    void clearRecords();

private:
    struct Pending {
        double due = 0;
        bool udp = true;
        int fd = -1;
        std::vector<uint8_t> bytes;
        std::string toAddress;
        uint16_t toPort = 0;
        bool fromOther = false;
        char letter = 0;
    };

    void udpLoop();
    void sideLoop();
    void onDatagram(int fd, char letterOfPort, const std::vector<uint8_t>& bytes, const std::string& from);
    std::vector<Reply> defaultReplies(const Request& request);
    std::vector<uint8_t> buildDatagram(const Request* request, char letter, const Reply& reply) const;
    void onSideMessage(const std::vector<uint8_t>& message);
    std::vector<uint8_t> defaultSideAnswer(uint8_t code, const std::vector<uint8_t>& data);
    std::vector<uint8_t> cardApdu(const std::vector<uint8_t>& apdu);
    std::vector<uint8_t> cardFrame(const std::vector<uint8_t>& data);
    std::vector<uint8_t> samApdu(const std::vector<uint8_t>& data);
    void queueSide(const std::vector<uint8_t>& message, double due, bool raw = false);
    void flushDue();
    void insertPending(const Pending& pending);
    // Sends what is due; lowers timeout to the next due time. False once stopped.
    bool serviceDue(int& timeout);
    bool sendSideNow(const std::vector<uint8_t>& bytes);
    void wake();
    static double nowMs();

    Options m_options;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::mutex m_writeMutex;

    int m_bFd = -1;
    int m_nFd = -1;
    int m_otherFd = -1;
    int m_listenFd = -1;
    int m_sideFd = -1;
    int m_wake[2] = {-1, -1};
    bool m_running = false;
    std::thread m_udpThread;
    std::thread m_sideThread;

    bool m_silent = false;
    std::map<std::pair<char, int>, std::deque<std::vector<Reply>>> m_scripts;
    std::map<std::pair<char, int>, std::vector<Reply>> m_defaults;
    std::vector<Request> m_requests;
    std::vector<std::string> m_headerErrors;
    std::vector<std::string> m_tripData;
    int m_closing = 0;
    bool m_tapMode = false;
    std::string m_appVersion = "RZV-PAY 3.14.1";
    std::string m_maintenanceVersion = "RZV-MNT 2.0.7";
    std::string m_bankUid = "04AABBCCDD";
    std::string m_bankToken = "T0KEN5EC4E7";
    std::string m_bankBrand = "VISA";
    std::string m_bankPan = "4111XXXXXXXX1111";
    std::string m_bankExpiry = "2912";
    std::deque<Pending> m_pending; // both channels, by due time

    std::map<uint8_t, std::deque<std::vector<SideReply>>> m_sideScripts;
    std::vector<SideRequest> m_sideRequests;
    std::vector<uint8_t> m_sideBuffer;
    int m_sideConnections = 0;
    int m_aidResult = 0;
    int m_aidExtra = 0;
    uint8_t m_leds = 0;

    std::shared_ptr<SimCard> m_card;
    std::shared_ptr<SimSam> m_sams[4];

    std::map<std::pair<char, int>, std::deque<std::vector<uint8_t>>> m_notifyOn;
};
