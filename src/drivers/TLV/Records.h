#pragma once
// Records the TLV reader commands fill and send, shared by both variants.

#include <cstdint>
#include <string>

namespace TLV {

// Command codes (tag 1 of a request).
enum Command : int {
    GetInfo = 1,
    GetStatus = 2,
    GetConfig = 3,
    SetConfig = 4,
    Beep = 5,
    SetLEDs = 6,
    Firmware = 7,
    Reboot = 8,
    Ping = 9,
    EnableRF = 17,
    DisableRF = 18,
    SearchTag = 19,
    RemoveTag = 20,
    CheckPresence = 32,
    TDX3 = 33,
    TDX4 = 34,
    SlotStatus = 48,
    PowerOn = 49,
    PowerOff = 50,
    SetCommSettings = 51,
    Transceive = 52,
    ExchangeTPDU = 53,
    ExchangeAPDU = 54,
};

// Result codes of the reader operations; any other value is the device's.
enum Result : int {
    Success = 0,
    Malformed = 2,
    NotSupported = 3,
    NoReply = 5,
    TransferFailed = 6,
};

// Tag 8 of a status reply.
enum HardwareStatus : uint32_t {
    HardwareOK = 0,
    HardwareFault = 1,
    ChipNotFound = 2,
    HardwareBusy = 3,
    HardwareConfigError = 4,
};

struct Info {
    uint32_t slots = 0;
    uint32_t leds = 0;
    std::string firmware;
    std::string manufacturer;
    std::string model;
};

struct Status {
    uint32_t hardware = HardwareOK;
    bool flag = false;
    uint8_t byte = 0;
};

struct APDUHeader {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    uint16_t lc = 0;
    uint16_t le = 0;
    bool hasLe = false;
};

struct TPDUHeader {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0, p3 = 0;
};

struct CommSettings {
    uint32_t value = 0;
};

} // namespace TLV
