#pragma once
// SimSam: the interface of a simulated card in one of SimDriver's SAM slots.

#include "nfc/Driver.h"

#include <cstdint>
#include <vector>

// A SAM model gives its answer to reset, echoes protocol and parameter
// selection, and answers command APDUs (T=1 style, through
// ISO7816_exchangeAPDU) and T=0 TPDUs (ISO7816_exchangeTPDU). Models are used
// under SimDriver's lock, so they need no locking of their own.
class SimSam
{
public:
    virtual ~SimSam() = default;

    // Answer to reset, given at each power-on.
    virtual std::vector<uint8_t> atr() const = 0;

    // Cold reset: sessions, logical channels and the protocol start afresh.
    virtual void powerOn() { m_protocol = 0; }
    virtual void powerOff() {}

    // Raw bytes. The default answers a well-formed PPS request (FF, PPS0,
    // [PPS1], PCK) with its echo and takes its protocol; anything else gets
    // no answer (false).
    virtual bool transceive(const std::vector<uint8_t>& request, std::vector<uint8_t>& answer);

    // The slot's settings after a PPS; the default keeps them.
    virtual void setCommSettings(const NFC::Driver::CommSettings& settings) { m_settings = settings; }

    // One ISO/IEC 7816-4 command. data holds Lc bytes (empty without data);
    // the header's hasLe and le tell what the reader expects back. Fill the
    // answer data and sw (SW1 * 256 + SW2); false: the SAM is mute. The
    // default answers 6D00 (instruction not supported).
    virtual bool apdu(const NFC::Driver::APDUHeader& header, const std::vector<uint8_t>& data,
                      std::vector<uint8_t>& response, int& sw)
    {
        (void)header;
        (void)data;
        response.clear();
        sw = 0x6D00;
        return true;
    }

    // One T=0 command: data holds P3 bytes when the command carries data,
    // else it is empty and P3 is the expected answer length. Same results as
    // apdu; the default answers 6D00.
    virtual bool tpdu(const NFC::Driver::TPDUHeader& header, const std::vector<uint8_t>& data,
                      std::vector<uint8_t>& response, int& sw)
    {
        (void)header;
        (void)data;
        response.clear();
        sw = 0x6D00;
        return true;
    }

    // 0 for T=0, 1 for T=1, as the last accepted PPS chose.
    int protocol() const { return m_protocol; }
    const NFC::Driver::CommSettings& commSettings() const { return m_settings; }

protected:
    int m_protocol = 0;
    NFC::Driver::CommSettings m_settings;
};
