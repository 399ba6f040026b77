#include "drivers/T2151/Transport.h"

#include "Vastrel/SerialPort.h"
#include "Vastrel/ZModem.h"

namespace T2151 {

Transport::Transport(SerialPort& port) : TLV::Transport("T2151", false), m_port(port) {}

std::shared_ptr<Message> Transport::receive(int timeoutMs)
{
    return std::static_pointer_cast<Message>(receiveMessage(timeoutMs));
}

std::shared_ptr<Message> Transport::transceive(const std::shared_ptr<Message>& message, int timeoutMs)
{
    return std::static_pointer_cast<Message>(transceiveMessage(message, timeoutMs));
}

std::unique_ptr<ZModem> Transport::zmodem()
{
    return std::make_unique<ZModem>(m_port);
}

std::shared_ptr<TLV::Message> Transport::makeMessage(const Bytes& payload) const
{
    return Message::make(payload);
}

int Transport::linkRead()
{
    return m_port.read();
}

Transport::Bytes Transport::linkReadBytes(std::size_t n)
{
    return m_port.readBytes(n);
}

std::size_t Transport::linkWrite(const Bytes& bytes)
{
    return m_port.writeBytes(bytes);
}

void Transport::linkDiscardInput()
{
    m_port.flush();
}

void Transport::linkSetReadTimeout(int ms)
{
    m_port.setReadTimeout(ms);
}

} // namespace T2151
