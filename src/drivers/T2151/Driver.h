#pragma once
// ZavivEzarez::Driver: the T2151 reader on a serial line as an NFC::Driver.

#include "drivers/T2151/Reader.h"
#include "drivers/T2151/Transport.h"
#include "drivers/TLV/Driver.h"

#include <memory>
#include <string>

class SerialPort;

namespace ZavivEzarez {

// Opens the line, finds the speed the reader answers at, switches it to the
// configured one and reads its description. A reader that stops answering
// later leaves the driver open: its operations fail and status() is false.
class Driver : public TLV::Driver
{
public:
    Driver();
    Driver(const std::string& path, int baudrate);
    ~Driver() override;

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // ZMODEM with 30 s per read, then the reader's verdict.
    bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) override;

    // Ping with DE AD BE EF and 50 ms; an answer of 0 or 3.
    bool ping();
    // Tries the eight rates from 9600 up; true when one answered.
    bool autobaud();
    // Asks the reader for the rate and follows it; false when refused.
    bool setBaud(int baudrate);
    // Open, detect and switch, without closing first or reading the description.
    bool initSerial(const std::string& path, int baudrate, std::string* errorText);

    static std::string hardwareStatusStr(uint32_t code) { return TLV::Driver::hardwareStatusStr(code); }

protected:
    TLV::Reader& reader() override { return m_reader; }
    bool openLink(const std::string& path, int baudrate, std::string* errorText) override;
    bool readDescription() override;
    void closeLink() override;
    const TLV::Info& description() const override { return m_info; }

private:
    std::unique_ptr<SerialPort> m_port;
    T2151::Transport m_transport;
    T2151::Reader m_reader;
    T2151::Info m_info;
};

} // namespace ZavivEzarez
