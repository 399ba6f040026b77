/*
 * Builds the T2151 commands on TLV::Reader's exchange with a 1000 ms default timeout.
 * Configuration travels in tags 12 (four bytes) and 13 (one byte). A firmware update sends the
 * file, then waits up to 30 s for a separate verdict message.
 */
#include "drivers/T2151/Reader.h"

namespace T2151 {

namespace {

constexpr int ExchangeMs = 1000;
constexpr int VerdictMs = 30000;

} // namespace

Reader::Reader(Transport& transport) : TLV::Reader(transport, ExchangeMs) {}

int Reader::getInfo(Info& info)
{
    std::shared_ptr<TLV::Message> reply;
    return readInfo(info, reply);
}

int Reader::getConfig(Config& config)
{
    std::shared_ptr<TLV::Message> reply;
    int result = exchange(makeCommand(TLV::GetConfig), m_timeoutMs, true, reply);
    if (result != TLV::Success)
        return result;
    config.baudrate = static_cast<uint32_t>(reply->popInt(12));
    config.second = static_cast<uint32_t>(reply->popInt(13));
    return TLV::Success;
}

int Reader::setConfig(const Config& config)
{
    auto m = makeCommand(TLV::SetConfig);
    m->pushInt(12, 4, static_cast<int>(config.baudrate));
    m->pushInt(13, 1, static_cast<int>(config.second));
    std::shared_ptr<TLV::Message> reply;
    return exchange(m, m_timeoutMs, true, reply);
}

int Reader::updateFirmware(const std::string& file, int seconds, bool& rebootRequired, const Progress& progress)
{
    if (!tranferFile(file, seconds, progress))
        return TLV::TransferFailed;
    std::shared_ptr<TLV::Message> reply = m_transport.receiveMessage(VerdictMs);
    // A null reply passes through to verdict(); only a message that came but is invalid gives
    // Malformed.
    if (reply && !reply->valid())
        return TLV::Malformed;
    int result = verdict(reply);
    // Tag 17 is read only after a successful verdict; any nonzero value sets rebootRequired.
    if (result == TLV::Success)
        rebootRequired = reply->popInt(17) != 0;
    return result;
}

} // namespace T2151
