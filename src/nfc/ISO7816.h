#pragma once
// NFC::ISO7816: the contact link to one SAM slot.

#include "nfc/Driver.h"

#include <atomic>
#include <memory>
#include <vector>

namespace NFC {

// Forwards SAM traffic for one slot to the driver. The PDU exchanges are
// traced (NFC::Log, module ISO7816); the rest is not. Reports the driver's
// results unchanged; blocks as long as the driver does.
class ISO7816
{
public:
    ISO7816(std::shared_ptr<Driver> driver, int slot);

    int slot() const { return m_slot; }
    // 0 when the slot holds no card.
    int state();
    // Powers the card; stores the answer to reset when atr is given.
    bool powerOn(std::vector<uint8_t>* atr);
    bool powerOff();
    bool setCommSettings(const Driver::CommSettings& settings);
    // Raw bytes and the raw answer (protocol and parameter selection).
    bool transceive(std::vector<uint8_t>& request, std::vector<uint8_t>& response);
    // One T=0 command: response without the status word, sw = SW1 * 256 + SW2.
    // True when the exchange took place, whatever the status word.
    bool exchangeTPDU(const Driver::TPDUHeader& header, const std::vector<uint8_t>* data,
                      std::vector<uint8_t>* response, int& sw);
    // One ISO/IEC 7816-4 command; results as for exchangeTPDU.
    bool exchangeAPDU(const Driver::APDUHeader& header, const std::vector<uint8_t>* data,
                      std::vector<uint8_t>* response, int& sw);

    std::shared_ptr<Driver> driver() const { return m_driver; }

    // The last exchange (transceive, TPDU or APDU) did not take place: no
    // answer, or no card in the slot. Cleared by the next exchange that does
    // and by a power-up. The SAM manager looks at it to check a slot early.
    bool failed() const { return m_failed; }

private:
    bool noteResult(bool ok);

    std::shared_ptr<Driver> m_driver;
    int m_slot;
    std::atomic<bool> m_failed{false};
};

} // namespace NFC
