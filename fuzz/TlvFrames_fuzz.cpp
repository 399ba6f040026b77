// Arbitrary bytes to the TLV readers' frame reader and message parser: the
// input is the line the transport reads from (both variants' message kinds),
// and the whole input is also parsed as a payload. Every parsed message is
// popped dry and written again.
#include "drivers/T2151/Message.h"
#include "drivers/TLV/Transport.h"
#include "drivers/cVEND/Message.h"

#include "Vastrel/Log.h"
#include "Vastrel/ZModem.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A link that delivers the input and then runs dry.
class BufferTransport : public TLV::Transport
{
public:
    BufferTransport(const uint8_t* data, std::size_t size, bool throwing)
        : TLV::Transport("fuzz", throwing), m_data(data), m_size(size), m_throwing(throwing)
    {
    }
    std::unique_ptr<ZModem> zmodem() override { return nullptr; }
    std::shared_ptr<TLV::Message> makeMessage(const Bytes& payload) const override
    {
        if (m_throwing)
            return cvend::Message::make(payload);
        return T2151::Message::make(payload);
    }

protected:
    int linkRead() override { return m_pos < m_size ? m_data[m_pos++] : -1; }
    Bytes linkReadBytes(std::size_t n) override
    {
        Bytes out;
        while (out.size() < n && m_pos < m_size)
            out.push_back(m_data[m_pos++]);
        return out;
    }
    std::size_t linkWrite(const Bytes& bytes) override { return bytes.size(); }
    void linkDiscardInput() override {}
    void linkSetReadTimeout(int) override {}

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    bool m_throwing;
};

void drain(TLV::Message& m)
{
    Bytes again = m.serialize();
    (void)again;
    for (int tag : m.tags()) {
        try {
            switch (tag % 3) {
            case 0:
                (void)m.popInt(tag);
                break;
            case 1:
                (void)m.popVec(tag);
                break;
            default:
                (void)m.popStr(tag);
            }
        } catch (const std::exception&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Log::setLevel(Log::Level::Error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Bytes payload(data, data + size);
    T2151::Message parsed(payload);
    if (parsed.valid() && parsed.serialize() != payload)
        __builtin_trap();
    drain(parsed);
    cvend::Message strict(payload);
    drain(strict);

    for (bool throwing : {false, true}) {
        BufferTransport t(data, size, throwing);
        for (int frames = 0; frames < 64; ++frames) {
            auto m = t.receiveMessage(1000);
            if (!m)
                break;
            drain(*m);
        }
    }
    return 0;
}
