#pragma once
// T2151::Reader: the TLV command set as the T2151 serial reader speaks it.

#include "drivers/T2151/Transport.h"
#include "drivers/TLV/Reader.h"

namespace T2151 {

using Info = TLV::Info;
using Status = TLV::Status;
using APDUHeader = TLV::APDUHeader;
using TPDUHeader = TLV::TPDUHeader;
using CommSettings = TLV::CommSettings;
using Command = TLV::Command;
using HardwareStatus = TLV::HardwareStatus;

struct Config {
    uint32_t baudrate = 0;
    uint32_t second = 0;
};

// Exchanges wait 1000 ms. A data tag missing from a successful reply reads
// as 0 or empty.
class Reader : public TLV::Reader
{
public:
    explicit Reader(Transport& transport);

    int getInfo(Info& info);
    int getConfig(Config& config);
    int setConfig(const Config& config);
    // ZMODEM transfer (seconds per read), then the device's verdict within
    // 30 s: rebootRequired from tag 17. TransferFailed when the file did not
    // go through, NoReply without a verdict.
    int updateFirmware(const std::string& file, int seconds, bool& rebootRequired, const Progress& progress);
};

} // namespace T2151
