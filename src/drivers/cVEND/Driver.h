#pragma once
// CVendRemote::Driver: the FEIG cVEND terminal over TCP as an NFC::Driver.

#include "drivers/TLV/Driver.h"
#include "drivers/cVEND/Reader.h"
#include "drivers/cVEND/Transport.h"

#include <memory>
#include <string>

class TCPClient;

namespace CVendRemote {

// Reached at an IPv4 address and port ("localhost" stands for 127.0.0.1);
// host names are not resolved, so a serial device path is refused at once
// without any traffic.
class Driver : public TLV::Driver
{
public:
    Driver();
    Driver(const std::string& host, int port);
    ~Driver() override;

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // appUpdateResult and sysUpdateResult are the two tag-35 texts.
    Info info() const override;
    // The announcement, ZMODEM, then the verdict within 90 s.
    bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) override;

    // Ping with DE AD BE EF and 200 ms; an answer of 0 or 3.
    bool ping();
    // Connects (IPv4 address only) and pings; no description, not opened.
    bool initClient(const std::string& host, int port, std::string* errorText);

    static std::string hardwareStatusStr(uint32_t code) { return TLV::Driver::hardwareStatusStr(code); }

protected:
    TLV::Reader& reader() override { return m_reader; }
    // path is the host; baudrate the TCP port.
    bool openLink(const std::string& path, int baudrate, std::string* errorText) override;
    bool readDescription() override;
    void closeLink() override;
    const TLV::Info& description() const override { return m_info; }

private:
    std::unique_ptr<TCPClient> m_client;
    cvend::Transport m_transport;
    cvend::Reader m_reader;
    cvend::Info m_info;
};

} // namespace CVendRemote
