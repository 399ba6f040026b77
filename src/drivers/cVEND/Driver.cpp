/*
 * Connects a cVEND reader over TCP. The driver owns a TCP client, runs the TLV transport on it and
 * runs the reader on that transport. openLink treats the path as an IPv4 host and the baud rate as
 * the port, connects with the ConnectMs time-out, and then requires a ping to answer. info adds
 * the two update results, cut at their first zero byte.
 */
#include "drivers/cVEND/Driver.h"

#include "Vastrel/String.h"
#include "Vastrel/TCPClient.h"

#include <arpa/inet.h>

#include <exception>

namespace CVendRemote {

namespace {

constexpr int ConnectMs = 3000;
constexpr int PingMs = 200;
constexpr int FirmwareSeconds = 90;

bool isIPv4(const std::string& address)
{
    in_addr a{};
    return ::inet_pton(AF_INET, address.c_str(), &a) == 1;
}

// Up to its first zero byte.
std::string text(const std::string& s)
{
    // With no zero byte, find gives npos and the whole string is kept.
    return s.substr(0, s.find('\0'));
}

} // namespace

// m_transport is built on *m_client, which relies on m_client being declared before it, since
// members initialise in declaration order.
Driver::Driver()
    : TLV::Driver("cvend"), m_client(std::make_unique<TCPClient>()), m_transport(*m_client), m_reader(m_transport)
{
}

Driver::Driver(const std::string& host, int port) : Driver()
{
    connect(host, port, nullptr);
}

Driver::~Driver()
{
    close();
    // A connection a failed ping left open goes with the driver.
    m_client->close();
}

bool Driver::ping()
{
    return pingDevice(PingMs);
}

bool Driver::initClient(const std::string& host, int port, std::string* errorText)
{
    Lock lock(m_mutex);
    // inet_pton only accepts dotted IPv4 text, so a host name fails here without touching
    // errorText.
    if (!isIPv4(host))
        return false;
    m_client->setConnectTimeout(ConnectMs);
    try {
        m_client->connect(host, static_cast<unsigned short>(port));
    } catch (const std::exception& e) {
        if (errorText)
            *errorText = e.what();
        return false;
    }
    return ping();
}

bool Driver::openLink(const std::string& path, int baudrate, std::string* errorText)
{
    return initClient(String::replace(path, "localhost", "127.0.0.1"), baudrate, errorText);
}

bool Driver::readDescription()
{
    return m_reader.getInfo(m_info) == TLV::Success;
}

void Driver::closeLink()
{
    m_client->close();
}

NFC::Driver::Info Driver::info() const
{
    Lock lock(m_mutex);
    Info info = TLV::Driver::info();
    info.appUpdateResult = text(m_info.appUpdateResult);
    info.sysUpdateResult = text(m_info.sysUpdateResult);
    return info;
}

bool Driver::updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress)
{
    Lock lock(m_mutex);
    // The driver lock stays held for the whole firmware transfer.
    return m_reader.updateFirmware(file, FirmwareSeconds, rebootRequired, progress) == TLV::Success;
}

} // namespace CVendRemote
