/*
 * Implements each reader operation as one request/reply round trip over the shared Transport. A
 * request starts with makeCommand's tag 1 and gets its argument TLVs appended. exchange then sends
 * it with transceiveMessage and reduces the reply to a code through verdict, which pops tag 2.
 * Data tags are read only on a zero code, inside try blocks, so a variant whose pops throw on a
 * missing tag gets Malformed instead of an escaping exception. The strict flag decides whether a
 * reply whose payload did not fully parse still counts.
 */
#include "drivers/TLV/Reader.h"

#include "Vastrel/ZModem.h"

#include <algorithm>
#include <exception>

namespace TLV {

namespace {

// Data tags.
enum Tag : int {
    TagCommand = 1,
    TagResult = 2,
    TagSlots = 3,
    TagLeds = 4,
    TagFirmware = 5,
    TagManufacturer = 6,
    TagModel = 7,
    TagHardware = 8,
    TagFlag = 9,
    TagByte = 10,
    TagFrequency = 14,
    TagDuration = 15,
    TagSettings = 14,
    TagValue = 16,
    TagType = 18,
    TagUid = 19,
    TagAts = 20,
    TagData = 21,
    TagAtr = 22,
    TagSlot = 23,
    TagSw = 24,
    TagCla = 25,
    TagIns = 26,
    TagP1 = 27,
    TagP2 = 28,
    TagP3 = 29,
    TagLc = 30,
    TagLe = 31,
    TagPresent = 32,
};

} // namespace

// Keeps a reference, so the transport has to outlive the reader; exchangeTimeoutMs is the reply
// wait for every operation that takes no time-out of its own.
Reader::Reader(Transport& transport, int exchangeTimeoutMs) : m_transport(transport), m_timeoutMs(exchangeTimeoutMs) {}

std::shared_ptr<Message> Reader::makeCommand(int command) const
{
    // This is the variant's own message kind, so pops on this request and on its replies follow
    // that variant's missing-tag rule; the command goes first as a one-byte TLV.
    auto m = m_transport.makeMessage({});
    m->pushInt(TagCommand, 1, command);
    return m;
}

int Reader::getResult(const std::shared_ptr<Message>& message) const
{
    // popInt removes the entry, so a second call on the same message sees tag 2 as missing.
    return message->popInt(TagResult);
}

int Reader::exchange(const std::shared_ptr<Message>& request, int timeoutMs, bool strict,
                     std::shared_ptr<Message>& reply)
{
    reply = m_transport.transceiveMessage(request, timeoutMs);
    // Non-strict callers go on with whatever TLVs parsed before a fault in the payload.
    if (reply && strict && !reply->valid())
        return Malformed;
    return verdict(reply);
}

int Reader::verdict(const std::shared_ptr<Message>& reply) const
{
    if (!reply)
        return NoReply;
    // A reply without a result (the "rz" start pair among them) says nothing
    // about the request: never success.
    if (!reply->contains(TagResult))
        return Malformed;
    // Taken out here, so later pops on the reply only see the data tags; a device code such as 1
    // is returned unchanged.
    return reply->popInt(TagResult);
}

int Reader::simple(int command, bool strict)
{
    std::shared_ptr<Message> reply;
    return exchange(makeCommand(command), m_timeoutMs, strict, reply);
}

int Reader::readInfo(Info& info, std::shared_ptr<Message>& reply)
{
    int result = exchange(makeCommand(GetInfo), m_timeoutMs, true, reply);
    if (result != Success) {
        // On failure the caller gets no reply, so leftover tags of an error frame are never read
        // as info.
        reply.reset();
        return result;
    }
    try {
        info.slots = static_cast<uint32_t>(reply->popInt(TagSlots));
        info.leds = static_cast<uint32_t>(reply->popInt(TagLeds));
        info.firmware = reply->popStr(TagFirmware);
        info.manufacturer = reply->popStr(TagManufacturer);
        info.model = reply->popStr(TagModel);
    } catch (const std::exception&) {
        return Malformed;
    }
    return Success;
}

int Reader::getStatus(Status& status)
{
    std::shared_ptr<Message> reply;
    int result = exchange(makeCommand(GetStatus), m_timeoutMs, true, reply);
    if (result != Success)
        return result;
    try {
        status.hardware = static_cast<uint32_t>(reply->popInt(TagHardware));
        status.flag = reply->popInt(TagFlag) != 0;
        // Only the low 8 bits of the decoded number are kept: 0x1FF becomes 0xFF.
        status.byte = static_cast<uint8_t>(reply->popInt(TagByte));
    } catch (const std::exception&) {
        return Malformed;
    }
    return Success;
}

int Reader::beep(int frequency, int duration)
{
    auto m = makeCommand(Beep);
    // Each goes out as two bytes, so only the low 16 bits travel: a frequency of 70000 (0x11170)
    // goes out as 0x1170, which is 4464.
    m->pushInt(TagFrequency, 2, frequency);
    m->pushInt(TagDuration, 2, duration);
    std::shared_ptr<Message> reply;
    return exchange(m, m_timeoutMs, true, reply);
}

int Reader::setLEDs(int mask)
{
    auto m = makeCommand(SetLEDs);
    m->pushInt(TagByte, 1, mask);
    std::shared_ptr<Message> reply;
    return exchange(m, m_timeoutMs, true, reply);
}

int Reader::reboot(int value)
{
    auto m = makeCommand(Reboot);
    m->pushInt(TagValue, 4, value);
    std::shared_ptr<Message> reply;
    return exchange(m, m_timeoutMs, true, reply);
}

int Reader::ping(const Bytes& data, int timeoutMs)
{
    auto m = makeCommand(Ping);
    m->pushVec(TagData, data);
    std::shared_ptr<Message> reply;
    // Non-strict and with the caller's time-out, so a reply that only partly parses still yields
    // its result code.
    return exchange(m, timeoutMs, false, reply);
}

int Reader::enableRF()
{
    return simple(EnableRF);
}

int Reader::disableRF()
{
    return simple(DisableRF);
}

int Reader::searchTag(int timeoutMs, int& type, Bytes& uid, Bytes& ats)
{
    auto m = makeCommand(SearchTag);
    m->pushInt(TagValue, 4, timeoutMs);
    std::shared_ptr<Message> reply;
    // The reply wait is twice the search time: 1500 gives 3000, and a negative time-out gives 0.
    int result = exchange(m, std::max(0, timeoutMs) * 2, true, reply);
    if (result != Success)
        return result;
    try {
        type = reply->popInt(TagType);
        uid = reply->popVec(TagUid);
        ats = reply->popVec(TagAts);
    } catch (const std::exception&) {
        return Malformed;
    }
    return Success;
}

int Reader::removeTag(int value)
{
    auto m = makeCommand(RemoveTag);
    m->pushInt(TagValue, 4, value);
    std::shared_ptr<Message> reply;
    return exchange(m, m_timeoutMs, true, reply);
}

int Reader::checkPresence()
{
    return simple(CheckPresence);
}

namespace {

// The data TLV of a successful reply into out; Malformed when a pop throws.
int popData(Message& reply, Message::Bytes& out)
{
    // out is assigned only when the pop returns, so on a throw it keeps its previous contents.
    try {
        out = reply.popVec(TagData);
    } catch (const std::exception&) {
        return Malformed;
    }
    return Success;
}

} // namespace

int Reader::TDX3(const Bytes& in, Bytes& out)
{
    // Qualified because inside Reader the unqualified name finds the member function TDX3, not the
    // command code.
    auto m = makeCommand(Command::TDX3);
    m->pushVec(TagData, in);
    std::shared_ptr<Message> reply;
    int result = exchange(m, m_timeoutMs, false, reply);
    // popData runs only on Success, which verdict never returns for a null reply, so reply is
    // non-null here.
    return result != Success ? result : popData(*reply, out);
}

int Reader::TDX4(const Bytes& in, Bytes& out)
{
    auto m = makeCommand(Command::TDX4);
    m->pushVec(TagData, in);
    std::shared_ptr<Message> reply;
    int result = exchange(m, m_timeoutMs, false, reply);
    return result != Success ? result : popData(*reply, out);
}

int Reader::getSlotStatus(int slot, bool& present)
{
    auto m = makeCommand(SlotStatus);
    m->pushInt(TagSlot, 1, slot);
    std::shared_ptr<Message> reply;
    // Non-strict, unlike powerOff, so a partly parsed reply can still report presence.
    int result = exchange(m, m_timeoutMs, false, reply);
    if (result != Success)
        return result;
    try {
        present = reply->popInt(TagPresent) != 0;
    } catch (const std::exception&) {
        return Malformed;
    }
    return Success;
}

int Reader::powerOn(int slot, Bytes& atr)
{
    auto m = makeCommand(PowerOn);
    m->pushInt(TagSlot, 1, slot);
    std::shared_ptr<Message> reply;
    int result = exchange(m, m_timeoutMs, false, reply);
    if (result != Success)
        return result;
    try {
        atr = reply->popVec(TagAtr);
    } catch (const std::exception&) {
        return Malformed;
    }
    return Success;
}

int Reader::powerOff(int slot)
{
    auto m = makeCommand(PowerOff);
    m->pushInt(TagSlot, 1, slot);
    std::shared_ptr<Message> reply;
    return exchange(m, m_timeoutMs, true, reply);
}

int Reader::setCommSettings(int slot, const CommSettings& settings)
{
    auto m = makeCommand(SetCommSettings);
    m->pushInt(TagSlot, 1, slot);
    // One byte only: a settings value of 0x1FF is sent as 0xFF.
    m->pushInt(TagSettings, 1, static_cast<int>(settings.value));
    std::shared_ptr<Message> reply;
    return exchange(m, m_timeoutMs, false, reply);
}

int Reader::transceive(int slot, const Bytes& in, Bytes& out)
{
    auto m = makeCommand(Transceive);
    m->pushInt(TagSlot, 1, slot);
    m->pushVec(TagData, in);
    std::shared_ptr<Message> reply;
    int result = exchange(m, m_timeoutMs, false, reply);
    return result != Success ? result : popData(*reply, out);
}

namespace {

// sw is written before the data pop, so when only the data tag is missing and pops throw, sw is
// already updated while out is not.
int popSwAndData(Message& reply, int& sw, Message::Bytes& out)
{
    try {
        sw = reply.popInt(TagSw);
        out = reply.popVec(TagData);
    } catch (const std::exception&) {
        return Malformed;
    }
    return Success;
}

} // namespace

int Reader::exchangeTPDU(int slot, const TPDUHeader& header, const Bytes& in, int& sw, Bytes& out)
{
    auto m = makeCommand(ExchangeTPDU);
    m->pushInt(TagSlot, 1, slot);
    m->pushInt(TagCla, 1, header.cla);
    m->pushInt(TagIns, 1, header.ins);
    m->pushInt(TagP1, 1, header.p1);
    m->pushInt(TagP2, 1, header.p2);
    // TLVs serialize in push order, so the slot and header bytes precede the data on the wire.
    m->pushInt(TagP3, 1, header.p3);
    m->pushVec(TagData, in);
    std::shared_ptr<Message> reply;
    int result = exchange(m, m_timeoutMs, false, reply);
    return result != Success ? result : popSwAndData(*reply, sw, out);
}

int Reader::exchangeAPDU(int slot, const APDUHeader& header, const Bytes& in, int& sw, Bytes& out)
{
    auto m = makeCommand(ExchangeAPDU);
    m->pushInt(TagSlot, 1, slot);
    m->pushInt(TagCla, 1, header.cla);
    m->pushInt(TagIns, 1, header.ins);
    m->pushInt(TagP1, 1, header.p1);
    m->pushInt(TagP2, 1, header.p2);
    m->pushInt(TagLc, 2, header.lc);
    if (header.hasLe)
        m->pushInt(TagLe, 2, header.le);
    m->pushVec(TagData, in);
    std::shared_ptr<Message> reply;
    int result = exchange(m, m_timeoutMs, false, reply);
    return result != Success ? result : popSwAndData(*reply, sw, out);
}

int Reader::setTagTypes(uint32_t)
{
    return NotSupported;
}

bool Reader::tranferFile(const std::string& file, int seconds, const Progress& progress)
{
    // Wraps the empty-function check so that each report below can call it unconditionally.
    auto report = [&](int percent, int minutes, int secs) {
        if (progress)
            progress(percent, minutes, secs);
    };
    std::unique_ptr<ZModem> zmodem = m_transport.zmodem();
    report(0, 0, 0);
    zmodem->onProgress.connect([&](const std::string&, long sent, long total, long, int minutes, int secs) {
        // 100 waits for the verdict of the transfer; an empty file has no share.
        int percent = total > 0 ? static_cast<int>(static_cast<int64_t>(sent) * 100 / total) : 0;
        report(std::max(0, std::min(percent, 99)), minutes, secs);
    });
    bool ok = false;
    try {
        // A throwing transfer counts as failed, so the caller only ever sees the boolean.
        ok = zmodem->transmit({file}, seconds);
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok)
        report(100, 0, 0);
    return ok;
}

} // namespace TLV
