#pragma once
// T2151::Transport: TLV frames over the reader's serial line.

#include "drivers/T2151/Message.h"
#include "drivers/TLV/MessageTransport.h"

class SerialPort;

namespace T2151 {

// No lock of its own: the driver serialises its operations.
class Transport : public TLV::MessageTransport<Message>
{
public:
    explicit Transport(SerialPort& port);

    SerialPort& serial() { return m_port; }

    std::unique_ptr<ZModem> zmodem() override;

protected:
    int linkRead() override;
    Bytes linkReadBytes(std::size_t n) override;
    std::size_t linkWrite(const Bytes& bytes) override;
    void linkDiscardInput() override;
    void linkSetReadTimeout(int ms) override;

private:
    SerialPort& m_port;
};

} // namespace T2151
