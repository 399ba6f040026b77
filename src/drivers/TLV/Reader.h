#pragma once
// TLV::Reader: the command set of the TLV readers, shared by both variants.

#include "drivers/TLV/Message.h"
#include "drivers/TLV/Records.h"
#include "drivers/TLV/Transport.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TLV {

// One request and at most one reply per operation. Every operation returns
// a Result (or the device's own code from tag 2); outputs are written only
// on success. A reply without tag 2 is Malformed, never success; a missing
// data tag in a successful reply is the variant's (empty values, or
// Malformed where pops throw).
class Reader
{
public:
    using Bytes = std::vector<uint8_t>;
    using Progress = std::function<void(int percent, int minutesLeft, int secondsLeft)>;

    virtual ~Reader() = default;

    int getStatus(Status& status);
    int beep(int frequency, int duration);
    int setLEDs(int mask);
    int reboot(int value);
    // Any echo; 3 is a sign of life as well.
    int ping(const Bytes& data, int timeoutMs);
    int enableRF();
    int disableRF();
    // Waits twice the time-out for the reply.
    int searchTag(int timeoutMs, int& type, Bytes& uid, Bytes& ats);
    int removeTag(int value);
    int checkPresence();
    int TDX3(const Bytes& in, Bytes& out);
    int TDX4(const Bytes& in, Bytes& out);
    int getSlotStatus(int slot, bool& present);
    int powerOn(int slot, Bytes& atr);
    int powerOff(int slot);
    int setCommSettings(int slot, const CommSettings& settings);
    int transceive(int slot, const Bytes& in, Bytes& out);
    int exchangeTPDU(int slot, const TPDUHeader& header, const Bytes& in, int& sw, Bytes& out);
    int exchangeAPDU(int slot, const APDUHeader& header, const Bytes& in, int& sw, Bytes& out);
    // The device has no tag-type filter: NotSupported, no exchange.
    int setTagTypes(uint32_t mask);

    // ZMODEM of the file over the raw link; true when it went through.
    // Progress: 0 first, then the share sent (below 100 while the transfer
    // runs, whatever the total), and 100 only once it succeeded.
    bool tranferFile(const std::string& file, int seconds, const Progress& progress);

    std::shared_ptr<Message> makeCommand(int command) const;
    int getResult(const std::shared_ptr<Message>& message) const;

protected:
    Reader(Transport& transport, int exchangeTimeoutMs);

    // Sends the request; the result code of the reply (NoReply, Malformed
    // when strict and the TLVs did not parse, Malformed without tag 2).
    int exchange(const std::shared_ptr<Message>& request, int timeoutMs, bool strict, std::shared_ptr<Message>& reply);
    int simple(int command, bool strict = true);
    // The result code of a verdict frame (null: NoReply).
    int verdict(const std::shared_ptr<Message>& reply) const;
    // Tags 3 to 7 into info; Malformed when a pop throws. reply stays set
    // only when the device answered with result 0.
    int readInfo(Info& info, std::shared_ptr<Message>& reply);

    Transport& m_transport;
    int m_timeoutMs;
};

} // namespace TLV
