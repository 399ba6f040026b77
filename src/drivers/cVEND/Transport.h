#pragma once
// cvend::Transport: TLV frames over the terminal's TCP connection.

#include "drivers/TLV/Transport.h"
#include "drivers/cVEND/Message.h"

class TCPClient;

namespace cvend {

// A whole request-reply exchange holds the transport's lock; transmit and
// receive on their own (the firmware path) do not.
class Transport : public TLV::Transport
{
public:
    explicit Transport(TCPClient& client);

    std::shared_ptr<Message> receive(int timeoutMs);
    std::shared_ptr<Message> transceive(const std::shared_ptr<Message>& message, int timeoutMs);

    TCPClient& client() { return m_client; }

    std::unique_ptr<ZModem> zmodem() override;
    std::shared_ptr<TLV::Message> makeMessage(const Bytes& payload) const override;

protected:
    int linkRead() override;
    Bytes linkReadBytes(std::size_t n) override;
    std::size_t linkWrite(const Bytes& bytes) override;
    void linkDiscardInput() override;
    void linkSetReadTimeout(int ms) override;

private:
    TCPClient& m_client;
};

} // namespace cvend
