#include "drivers/cVEND/Driver.h"

#include "Vastrel/String.h"
#include "Vastrel/TCPClient.h"

#include <arpa/inet.h>

#include <exception>
#include <vector>

namespace CVendRemote {

namespace {

constexpr int ConnectMs = 3000;
constexpr int PingMs = 200;
constexpr int FirmwareSeconds = 90;
const std::vector<uint8_t> PingData = {0xDE, 0xAD, 0xBE, 0xEF};

bool alive(int result)
{
    return result == TLV::Success || result == TLV::NotSupported;
}

bool isIPv4(const std::string& address)
{
    in_addr a{};
    return ::inet_pton(AF_INET, address.c_str(), &a) == 1;
}

// Up to its first zero byte.
std::string text(const std::string& s)
{
    return s.substr(0, s.find('\0'));
}

} // namespace

Driver::Driver()
    : TLV::Driver("cvend"), m_client(std::make_unique<TCPClient>()), m_transport(*m_client), m_reader(m_transport)
{
}

Driver::Driver(const std::string& host, int port) : Driver()
{
    Lock lock(m_mutex);
    if (initClient(String::replace(host, "localhost", "127.0.0.1"), port, nullptr)) {
        if (m_reader.getInfo(m_info) == TLV::Success)
            m_open = true;
        else
            m_client->close();
    }
}

Driver::~Driver()
{
    close();
    // A connection a failed ping left open goes with the driver.
    m_client->close();
}

bool Driver::ping()
{
    Lock lock(m_mutex);
    return alive(m_reader.ping(PingData, PingMs));
}

bool Driver::initClient(const std::string& host, int port, std::string* errorText)
{
    Lock lock(m_mutex);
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

bool Driver::open(const std::string& path, int baudrate, std::string* errorText)
{
    Lock lock(m_mutex);
    if (m_open)
        close();
    if (!initClient(String::replace(path, "localhost", "127.0.0.1"), baudrate, errorText))
        return false;
    if (m_reader.getInfo(m_info) != TLV::Success) {
        m_client->close();
        return false;
    }
    m_open = true;
    return true;
}

bool Driver::close()
{
    Lock lock(m_mutex);
    if (m_open) {
        m_client->close();
        m_open = false;
    }
    return true;
}

bool Driver::isOpen() const
{
    Lock lock(m_mutex);
    return m_open;
}

NFC::Driver::Info Driver::info() const
{
    Lock lock(m_mutex);
    Info info = describe(m_info);
    info.appUpdateResult = text(m_info.appUpdateResult);
    info.sysUpdateResult = text(m_info.sysUpdateResult);
    return info;
}

bool Driver::updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress)
{
    Lock lock(m_mutex);
    return m_reader.updateFirmware(file, FirmwareSeconds, rebootRequired, progress) == TLV::Success;
}

} // namespace CVendRemote
