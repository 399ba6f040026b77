#pragma once
// EMV::CardReader: the card reader of bank cards (template "EMV").

#include "nfc/EMV.h"
#include "rfid/CardReader.h"

#include <memory>
#include <string>

namespace EMV {

// The payment terminal behind the reader runs the EMV transaction; this
// reader only moves texts between the card data and the device. A read asks
// for the card's tokens ("EMVtoken", "expDate", "PAN", "cardBrand") and
// returns the card even when the device reports an error, which it records
// for the manager to send with the card; a write hands the input's
// "tripData" to the terminal to complete the transaction and keeps what the
// terminal returns. Speaks to no card and uses no SAM. Device result codes
// become error codes through mapEMVerror. Manager thread only.
class CardReader : public RFID::CardReader
{
public:
    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    ~CardReader() override;

    static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    // read(0, 0).
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // The arguments are not used.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Empty without an active card, on a device error, and when "tripData"
    // is there but not an object.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // 209 -> 100, 999 -> 900, other codes below 200 -> code + 400, from 200
    // on -> code + 270.
    static RFID::Error::Code mapEMVerror(NFC::EMV::Error code);

private:
    // Records the device's code under the context with its text (a generic
    // text naming the code when the terminal's table lacks it).
    void recordDeviceError(const std::string& context, NFC::EMV::Error code);

    std::shared_ptr<NFC::EMV> m_emv;
};

} // namespace EMV
