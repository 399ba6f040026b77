#pragma once
// Twn4Sim: an Elatec TWN4 module on a pseudo-terminal, for tests and by hand.

#include "sim/SimDriver.h"

#include <atomic>
#include <chrono>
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

// The module speaks the TWN4 simple protocol in one of its four framings on
// the master side of a pseudo-terminal pair; the driver opens the slave, or
// a symbolic link to it (as udev makes /dev/rfid). Behind the protocol sits
// a SimDriver with its card and SAM models: the field with the cards, and
// two contact slots. The module answers on its own thread; every public
// member may be called from any thread.
//
// Garbage on the line (other drivers' probes, frames of another framing)
// gets no answer: a binary frame with an impossible length or a broken CRC
// is dropped, and an ASCII line is read from its trailing run of hex digits.
class Twn4Sim
{
public:
    using Bytes = std::vector<uint8_t>;

    enum class Mode { Binary, BinaryCrc, Ascii, AsciiCrc };

    // One well-formed command as it arrived.
    struct Command {
        uint16_t code = 0;
        Bytes params; // after the code, without CRC
        Bytes wire;   // every byte of the frame as it came over the line
        std::size_t replyBytes = 0; // the answer's bytes on the wire; 0 when none went out
    };

    struct Beep {
        uint8_t volume;
        uint16_t frequency, onTime, offTime;
    };

    // Opens a pty pair and starts answering. linkPath, when given, becomes a
    // symbolic link to the slave (replacing whatever link was there; its
    // directory must exist). Throws std::runtime_error when the pty or the
    // link cannot be made.
    explicit Twn4Sim(Mode mode = Mode::Binary, const std::string& linkPath = "");
    // Stops answering, removes the link (when it still points to this pty)
    // and closes the pair: to the driver the device is gone.
    ~Twn4Sim();

    Twn4Sim(const Twn4Sim&) = delete;
    Twn4Sim& operator=(const Twn4Sim&) = delete;

    // The path to hand to the driver: the link, or the slave itself.
    std::string path() const;
    std::string slavePath() const { return m_slavePath; }

    static bool parseMode(const std::string& text, Mode& mode);
    static std::string modeName(Mode mode);

    void setMode(Mode mode);
    Mode mode() const;
    // A mute module reads and records commands but neither acts nor answers.
    void setMute(bool mute);
    bool mute() const;

    // Identity: the version text ("TWN4/B1.64/NCF4.06/..." style; the third
    // piece's digits give the SDK number), the USB type byte, the UID.
    void setVersion(const std::string& version);
    void setUsbType(uint8_t type);
    void setDeviceUid(const Bytes& uid);
    // How long a search waits for a card before it answers "none".
    void setSearchWaitMs(int ms);

    // The field and the slots.
    SimDriver& backend() { return *m_backend; }
    void putCard(std::shared_ptr<SimCard> card);
    void removeCard(const std::shared_ptr<SimCard>& card);
    void removeAllCards();
    void putSam(int slot, std::shared_ptr<SimSam> sam);
    void removeSam(int slot);
    // Family byte of a card model in the search reply: 129 for type B
    // cards, else 128. A family set here wins.
    void setFamily(const std::shared_ptr<SimCard>& card, int family);

    // Faults, each for the next reply only (queued in order).
    // The next command with this code gets this result byte and data.
    void script(uint16_t code, int result, const Bytes& data);
    // The next reply's two CRC bytes are swapped (CRC modes).
    void swapNextCrc();
    // The next binary reply announces its full length but only keep bytes
    // of it are sent.
    void truncateNextReply(std::size_t keep);
    // The next reply goes out after ms.
    void delayNextReply(int ms);
    // The next reply is replaced by these bytes on the wire.
    void rawNextReply(const std::string& wire);

    // What the module was asked and did.
    std::vector<Command> commands() const;
    std::vector<Command> commands(uint16_t code) const;
    void clearCommands();
    // Replies written to the line so far (a delayed one counts once sent).
    std::size_t replies() const { return m_replies; }
    // Bytes read from the line so far, and partial binary frames dropped
    // after the silence that ends them: what a test waits for before the
    // next bytes, instead of a time of its own.
    std::size_t bytesReceived() const { return m_bytesReceived; }
    std::size_t gapDrops() const { return m_gapDrops; }
    // Waits until pred holds over the commands received (polling); false on
    // time-out.
    bool waitFor(const std::function<bool(const std::vector<Command>&)>& pred, int timeoutMs) const;
    uint8_t leds() const;
    std::vector<Beep> beeps() const;
    bool rfOn() const;
    uint32_t lowFrequencyTypes() const;
    uint32_t highFrequencyTypes() const;
    // Raw settings blocks of 0x1003, in order.
    std::vector<Bytes> commSettings() const;

    // Time spent running commands against the models (what a benchmark
    // subtracts to see the host's share); reset with resetBusy().
    std::chrono::nanoseconds busyTime() const { return std::chrono::nanoseconds(m_busyNs.load()); }
    void resetBusy() { m_busyNs = 0; }

    // CRC-16/MCRF4XX as the module computes it.
    static uint16_t crc(const Bytes& bytes);

private:
    struct Fault {
        enum Kind { Script, SwapCrc, Truncate, Delay, Raw } kind = Script;
        uint16_t code = 0;
        int result = 0;
        Bytes data;
        std::size_t keep = 0;
        int delayMs = 0;
        std::string wire;
    };

    void run();
    void receive(const uint8_t* bytes, std::size_t count);
    void parseBinary();
    void parseAscii();
    void handleFrame(const Bytes& frame, const Bytes& wire);
    // Runs one command against the model: result byte and data.
    int execute(uint16_t code, const Bytes& p, Bytes& d);
    int searchTag(Bytes& d);
    // The bytes written, 0 when nothing went out.
    std::size_t sendReply(int result, const Bytes& data);
    bool writeAll(const std::string& bytes);
    bool takeFault(Fault::Kind kind, Fault& fault, uint16_t code = 0);

    std::shared_ptr<SimDriver> m_backend;
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    std::string m_linkPath;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_replies{0};
    std::atomic<long long> m_busyNs{0};
    std::atomic<std::size_t> m_bytesReceived{0};
    std::atomic<std::size_t> m_gapDrops{0};

    mutable std::mutex m_mutex;
    Mode m_mode;
    bool m_mute = false;
    std::string m_version = "TWN4/B1.64/NCF4.06/PRS1.04";
    uint8_t m_usbType = 0;
    Bytes m_deviceUid = {0x54, 0x57, 0x4E, 0x34, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    int m_searchWaitMs = 20;
    std::map<const SimCard*, int> m_families;
    std::deque<Fault> m_faults;
    std::vector<Command> m_commands;
    // Bumped by clearCommands(), so that a reply never lands on a command
    // recorded after a clear.
    std::size_t m_clears = 0;
    uint8_t m_leds = 0;
    std::vector<Beep> m_beeps;
    bool m_rf = false;
    uint32_t m_lowFrequency = 0;
    uint32_t m_highFrequency = 0;
    std::vector<Bytes> m_commSettings;

    // Receive side, used by the module's thread only.
    Bytes m_input;
    double m_lastByteMs = 0;
};
