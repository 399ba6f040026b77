#pragma once
// TlvSim: the device side of the TLV reader protocol (T2151, FEIG cVEND),
// shared by T2151Sim (pseudo-terminal) and CVendSim (TCP).

#include "sim/SimDriver.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Frames: 0x1A, length (2 bytes, big-endian), TLVs, CRC-16/CCITT-FALSE
// (2 bytes, big-endian) over everything before it. Bytes in front of a start
// byte are dropped, so other drivers' probes get no answer; a frame with a
// broken CRC is dropped. Each reply carries tag 2 (the result) first. Behind
// the protocol sits a SimDriver with the card models in the field and SAM
// models in four slots. The framing is written here from the frame layout,
// not taken from the driver, so that one misreading cannot pass its own test.
//
// Firmware: a "rz" where a start byte is awaited (T2151) or the announcement
// frame (command 7, cVEND) hands the line to lrzsz rz, run in a temporary
// directory; what it receives is kept, and the scripted verdict (tag 2,
// tag 17) follows. When rz fails or is killed the sender gets the ZMODEM
// abort sequence and no verdict.
class TlvSim
{
public:
    using Bytes = std::vector<uint8_t>;
    using Tlvs = std::vector<std::pair<int, Bytes>>;

    // One well-formed request as it arrived.
    struct Request {
        int code = 0;
        Tlvs tlvs;
        Bytes wire;
        int lineSpeed = 0; // T2151: the driver's line speed at the time
        int connection = 0; // cVEND: the connection it came on, from 1
    };

    struct Firmware {
        std::string name;
        Bytes content;
    };

    virtual ~TlvSim();

    TlvSim(const TlvSim&) = delete;
    TlvSim& operator=(const TlvSim&) = delete;

    // Identity (getInfo) and answers.
    void setIdentity(const std::string& manufacturer, const std::string& model, const std::string& firmware);
    void setLeds(uint32_t count);
    // cVEND: the tag-35 texts of getInfo (none, one or two).
    void setUpdateResults(const std::vector<std::string>& texts);
    void setPingResult(int result);
    void setHardwareStatus(uint32_t status);
    // How long a search waits for a card at most, whatever the request asks.
    void setSearchCapMs(int ms);

    SimDriver& backend() { return *m_backend; }
    void putCard(std::shared_ptr<SimCard> card);
    void removeCard(const std::shared_ptr<SimCard>& card);
    void removeAllCards();
    void putSam(int slot, std::shared_ptr<SimSam> sam);
    void removeSam(int slot);

    // Faults, for the next reply (queued in order) unless said otherwise.
    void script(int code, int result);  // that command's next reply: this result, no data
    void omitResult();                  // no tag 2
    void malformNext();                 // a truncated TLV after the data
    void breakNextCrc();                // CRC bytes swapped
    void delayNext(int ms);             // sent late
    void rawNext(const Bytes& wire);    // these bytes instead
    void rzNext();                      // the "rz" pair instead
    // A mute device reads and records but neither acts nor answers.
    void setMute(bool mute);
    bool mute() const;
    // Bytes other than 0x1A on the line without end while set.
    void setNoise(bool on);

    // The verdict after a transfer: result, and tag 17 (-1: none).
    void setFirmwareVerdict(int result, int reboot);
    // Kills rz once this many bytes of the transfer went to it (0: never).
    void killRzAfter(std::size_t bytes);
    std::vector<Firmware> firmware() const;
    int transfers() const;

    std::vector<Request> requests() const;
    std::vector<Request> requests(int code) const;
    void clearRequests();
    bool waitFor(const std::function<bool(const std::vector<Request>&)>& pred, int timeoutMs) const;
    // Replies written to the link so far, late ones included.
    int replies() const;
    bool waitForReplies(int count, int timeoutMs) const;
    uint8_t leds() const;
    std::vector<std::pair<int, int>> beeps() const; // frequency, duration
    bool rfOn() const;

    static uint16_t crc(const Bytes& bytes);
    static Bytes frame(const Bytes& payload);
    static Bytes tlv(int tag, const Bytes& value);
    static Bytes be(uint32_t value, int width);

protected:
    enum class Variant { T2151, CVend };
    explicit TlvSim(Variant variant);

    // Runs the device on this thread over the link until stop is set: what
    // is read from linkFd goes to the parser, replies are written to it.
    void serve(int linkFd, const std::atomic<bool>& stop);
    // The line speed the driver set, or 0 where there is none (TCP).
    virtual int lineSpeed() const { return 0; }
    // The connection being served, or 0 where there is none (a serial line).
    virtual int connection() const { return 0; }
    // Whether a frame at that line speed reaches the device.
    virtual bool hears(int) const { return true; }
    // A setConfig with this rate was answered.
    virtual void speedChanged(uint32_t) {}
    // The backend is closed so that a waiting search ends.
    void halt();

private:
    struct Fault {
        enum Kind { Script, Omit, Malform, BadCrc, Delay, Raw, Rz } kind = Script;
        int code = 0;
        int result = 0;
        int ms = 0;
        Bytes wire;
    };

    void feed(int fd, const uint8_t* bytes, std::size_t count, const std::atomic<bool>& stop);
    void handle(int fd, const Bytes& payload, const Bytes& wire, const std::atomic<bool>& stop);
    int execute(int code, Tlvs& tlvs, Bytes& data);
    void reply(int fd, int code, int result, const Bytes& data);
    void receiveFirmware(int fd, Bytes pending, const std::atomic<bool>& stop);
    static void drainUntilQuiet(int fd, const std::atomic<bool>& stop);
    bool takeFault(Fault::Kind kind, Fault& fault, int code = 0);
    static void writeAll(int fd, const Bytes& bytes);

    Variant m_variant;
    std::shared_ptr<SimDriver> m_backend;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_manufacturer = "T21xx";
    std::string m_model = "T2151";
    std::string m_firmware = "1.2.2";
    uint32_t m_ledCount = 2;
    std::vector<std::string> m_updateResults;
    int m_pingResult = 0;
    uint32_t m_hardware = 0;
    int m_searchCapMs = 1000;
    bool m_mute = false;
    bool m_noise = false;
    std::deque<Fault> m_faults;
    int m_verdict = 0;
    int m_reboot = -1;
    std::size_t m_killAfter = 0;
    std::vector<Firmware> m_received;
    int m_transfers = 0;
    std::vector<Request> m_requests;
    int m_replies = 0;
    uint8_t m_leds = 0;
    std::vector<std::pair<int, int>> m_beeps;
    bool m_rf = false;

    // Parser state, the serving thread's only.
    Bytes m_input;
};
