#pragma once
// cvend::Transport: TLV frames over the terminal's TCP connection.

#include "drivers/TLV/MessageTransport.h"
#include "drivers/cVEND/Message.h"

class TCPClient;

namespace cvend {

// A whole request-reply exchange holds the transport's lock; transmit and
// receive on their own (the firmware path) do not.
class Transport : public TLV::MessageTransport<Message>
{
public:
    explicit Transport(TCPClient& client);

    TCPClient& client() { return m_client; }

    std::unique_ptr<ZModem> zmodem() override;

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
