/*
 * Drives the T2151 reader over a serial port. The constructor chains port, transport and reader,
 * and opening goes through TLV::Driver::connect, which calls initSerial through openLink and then
 * reads the description. The mutex is recursive, so nested calls such as initSerial into ping and
 * autobaud lock it again without deadlock.
 */
#include "drivers/T2151/Driver.h"

#include "Vastrel/Log.h"
#include "Vastrel/SerialPort.h"
#include "Vastrel/Thread.h"

#include <vector>

namespace ZavivEzarez {

namespace {

constexpr int PingMs = 50;
constexpr int SwitchPauseMs = 500;
constexpr int FirmwareSeconds = 30;

} // namespace

// m_port is declared before m_transport and m_reader, so each is built before the next takes a
// reference to it.
Driver::Driver()
    : TLV::Driver("T2151"), m_port(std::make_unique<SerialPort>()), m_transport(*m_port), m_reader(m_transport)
{
}

Driver::Driver(const std::string& path, int baudrate) : Driver()
{
    Lock lock(m_mutex);
    // A failed openLink leaves the port open, so it is closed here.
    if (!connect(path, baudrate, nullptr))
        m_port->close();
}

Driver::~Driver()
{
    close();
}

bool Driver::ping()
{
    return pingDevice(PingMs);
}

bool Driver::autobaud()
{
    Lock lock(m_mutex);
    static const std::vector<int> Rates = {9600, 14400, 19200, 38400, 57600, 115200, 230400, 460800};
    // The first rate that answers a ping wins; when none does, the port is left at 460800.
    for (int rate : Rates) {
        ::Log::debug("[T2151] Trying @ %d baud", rate);
        m_port->setBaudrate(rate);
        if (pingDevice(PingMs)) {
            ::Log::info("[T2151] Detected baud rate    : %d baud", rate);
            return true;
        }
    }
    ::Log::debug("[T2151] Failed to find suitable baud rate.");
    return false;
}

bool Driver::setBaud(int baudrate)
{
    Lock lock(m_mutex);
    T2151::Config config;
    config.baudrate = static_cast<uint32_t>(baudrate);
    config.second = 0;
    // The reader is asked at the current rate first. Only after it agrees does the port switch,
    // then it waits 500 ms before any exchange at the new rate.
    if (m_reader.setConfig(config) != TLV::Success)
        return false;
    ::Log::info("[T2151] Changing baud rate to : %d baud", baudrate);
    m_port->setBaudrate(baudrate);
    Thread::sleep(SwitchPauseMs);
    return true;
}

bool Driver::initSerial(const std::string& path, int baudrate, std::string* errorText)
{
    Lock lock(m_mutex);
    if (!m_port->open(path, baudrate, -1, 8, 1, 0)) {
        if (errorText)
            *errorText = m_port->errorStr();
        return false;
    }
    m_port->setLowLatency(true);
    if (ping())
        return true;
    ::Log::warning("[T2151] No response from device @ %d. Trying autobaud", baudrate);
    if (!autobaud())
        return false;
    // A refusal keeps the detected rate.
    setBaud(baudrate);
    return true;
}

bool Driver::openLink(const std::string& path, int baudrate, std::string* errorText)
{
    return initSerial(path, baudrate, errorText);
}

bool Driver::readDescription()
{
    return m_reader.getInfo(m_info) == TLV::Success;
}

void Driver::closeLink()
{
    m_port->close();
}

bool Driver::updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress)
{
    Lock lock(m_mutex);
    return m_reader.updateFirmware(file, FirmwareSeconds, rebootRequired, progress) == TLV::Success;
}

} // namespace ZavivEzarez
