#pragma once
// cvend::Reader: the TLV command set as the FEIG cVEND terminal speaks it.

#include "drivers/TLV/Reader.h"
#include "drivers/cVEND/Transport.h"

namespace cvend {

struct Info : TLV::Info {
    std::string appUpdateResult; // first tag 35
    std::string sysUpdateResult; // second tag 35
};
using Status = TLV::Status;
using APDUHeader = TLV::APDUHeader;
using TPDUHeader = TLV::TPDUHeader;
using CommSettings = TLV::CommSettings;
using Command = TLV::Command;
using HardwareStatus = TLV::HardwareStatus;

struct Config {
    std::string text; // tag 33
    uint16_t number = 0; // tag 34
};

// Exchanges wait 2000 ms. A data tag missing from a successful reply makes
// the operation Malformed.
class Reader : public TLV::Reader
{
public:
    explicit Reader(Transport& transport);

    // Tags 3 to 7, then the two tag-35 texts as far as they come (their
    // absence leaves the result and the fields as they were).
    int getInfo(Info& info);
    int getConfig(Config& config);
    int setConfig(const Config& config);
    // The announcement (command 7), a ZMODEM transfer with 10000 s per read,
    // then the verdict within seconds: a tag 17 sets rebootRequired, none
    // leaves it.
    int updateFirmware(const std::string& file, int seconds, bool& rebootRequired, const Progress& progress);
};

} // namespace cvend
