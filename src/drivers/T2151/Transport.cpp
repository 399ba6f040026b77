/*
 * Maps the TLV message transport's link hooks one-to-one onto the serial port: single and counted
 * reads, writes, input discard and read timeout.
 */
#include "drivers/T2151/Transport.h"

#include "Vastrel/SerialPort.h"
#include "Vastrel/ZModem.h"

namespace T2151 {

Transport::Transport(SerialPort& port) : MessageTransport("T2151", false), m_port(port) {}

std::unique_ptr<ZModem> Transport::zmodem()
{
    // Each call makes a new ZModem bound to the same port.
    return std::make_unique<ZModem>(m_port);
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
