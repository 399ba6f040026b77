/*
 * Implements the cVEND commands on top of the shared TLV reader. Requests are built with
 * makeCommand and sent through exchange, and the tagged values are popped from the reply in the
 * order they arrive. getInfo adds two update-result texts to the base info read, and the
 * configuration pair travels as tags 33 and 34. A firmware update does not use exchange: it sends
 * the announcement, streams the file, then waits for one verdict reply.
 */
#include "drivers/cVEND/Reader.h"

#include <exception>

namespace cvend {

namespace {

constexpr int ExchangeMs = 2000;
constexpr int TransferSeconds = 10000;

} // namespace

// The 2000 ms handed to the base reader is the wait that the calls below pass on as m_timeoutMs.
Reader::Reader(Transport& transport) : TLV::Reader(transport, ExchangeMs) {}

int Reader::getInfo(Info& info)
{
    std::shared_ptr<TLV::Message> reply;
    // readInfo fills the base fields and hands back the reply, so the texts that follow them can
    // be popped from the same message.
    int result = readInfo(info, reply);
    // The texts are read even when a tag in front of them was missing.
    if (!reply)
        return result;
    // The first tag 35 is the application result and the second the system one. If the second is
    // missing, the first is kept, the throw is swallowed and result is unchanged.
    try {
        info.appUpdateResult = reply->popStr(35);
        info.sysUpdateResult = reply->popStr(35);
    } catch (const std::exception&) {
    }
    return result;
}

int Reader::getConfig(Config& config)
{
    std::shared_ptr<TLV::Message> reply;
    int result = exchange(makeCommand(TLV::GetConfig), m_timeoutMs, true, reply);
    if (result != TLV::Success)
        return result;
    // cvend::Message throws on a missing tag, so a missing tag 33 or 34 turns a successful
    // exchange into Malformed. config.text may already hold the new text when tag 34 is the one
    // missing.
    try {
        config.text = reply->popStr(33);
        // Only the low 16 bits are kept: 70000 becomes 4464.
        config.number = static_cast<uint16_t>(reply->popInt(34));
    } catch (const std::exception&) {
        return TLV::Malformed;
    }
    return TLV::Success;
}

int Reader::setConfig(const Config& config)
{
    auto m = makeCommand(TLV::SetConfig);
    m->pushStr(33, config.text);
    m->pushInt(34, 2, config.number);
    std::shared_ptr<TLV::Message> reply;
    return exchange(m, m_timeoutMs, true, reply);
}

int Reader::updateFirmware(const std::string& file, int seconds, bool& rebootRequired, const Progress& progress)
{
    auto announce = makeCommand(TLV::Firmware);
    announce->pushInt(16, 4, 10000);
    announce->pushInt(17, 2, 1);
    // transmit rather than exchange: no reply is awaited before the file goes out, and the steps
    // run without the transport's exchange lock.
    if (!m_transport.transmit(announce))
        return TLV::TransferFailed;
    if (!tranferFile(file, TransferSeconds, progress))
        return TLV::TransferFailed;
    std::shared_ptr<TLV::Message> reply = m_transport.receiveMessage(seconds * 1000);
    // A null reply, where nothing came in time, is left to verdict. Only a reply that arrived but
    // fails validation is Malformed here.
    if (reply && !reply->valid())
        return TLV::Malformed;
    int result = verdict(reply);
    // rebootRequired is written only on success with tag 17 present; otherwise the caller's value
    // stays.
    if (result == TLV::Success && reply->contains(17))
        rebootRequired = reply->popInt(17) != 0;
    return result;
}

} // namespace cvend
