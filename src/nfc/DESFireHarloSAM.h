#pragma once
// NFC::DESFireHarloSAM: what the DESFire protocol needs of a Harlo SAM.

#include <cstdint>
#include <string>
#include <vector>

namespace NFC {

// The Harlo SAM operations that DESFire authentication, reload and data
// protection call, with the Harlo command set's results: 0 for success, else
// the SAM's status word, 0xFF01 for a failed exchange, 0xFF02 for an answer
// of the wrong size. The Harlo command set plugs in here through a small
// adapter; tests plug in a SAM double. Every call blocks for its exchanges
// and runs on the caller's thread.
class DESFireHarloSAM
{
public:
    using Bytes = std::vector<uint8_t>;
    using ErrorCode = int32_t;

    // The five 32-bit counters of the SAM's purse.
    struct Balance {
        uint32_t transactionNumber = 0;
        uint32_t countBalance = 0;
        uint32_t daysBalance = 0;
        uint32_t minutesBalance = 0;
        uint32_t valueBalance = 0;
    };

    virtual ~DESFireHarloSAM() = default;

    // Card authentication, first step: out gets the 16-byte cryptogram for the card.
    virtual ErrorCode authenticatePICCPart1(uint8_t samKeyNo, const Bytes& encRndB, const Bytes& divInput,
                                            uint8_t value1, uint8_t value2, Bytes& out) = 0;
    // Second step with the card's enciphered RndA'; eight zero bytes abort.
    virtual ErrorCode authenticatePICCPart2(const Bytes& encRndA) = 0;
    virtual ErrorCode initSAMforCardReload(uint8_t samKeyNo, const Bytes& encRndB, const Bytes& reloadData,
                                           uint8_t value1, uint8_t value2, uint8_t mode, Bytes& out) = 0;
    virtual ErrorCode debitSAMforCardReload(uint8_t value1, uint8_t value2, uint8_t value3, const Bytes& reloadData,
                                            const Bytes& extra1, const Bytes& extra2, const Bytes& encRndA,
                                            const Bytes& extra3, Bytes& out) = 0;
    virtual ErrorCode encipherData(const Bytes& data, Bytes& out, int offset) = 0;
    virtual ErrorCode decipherData(const Bytes& data, Bytes& out, size_t plainLength) = 0;
    virtual ErrorCode generateMAC(const Bytes& data, Bytes& out) = 0;
    virtual ErrorCode generateMACforReload(const Bytes& data, Bytes& out) = 0;
    // The card's whole answer, status byte included.
    virtual ErrorCode verifyMAC(const Bytes& answer) = 0;
    virtual ErrorCode getSAMbalance(Balance& balance) = 0;
    // "(" + the code in four lower-case hex digits + ") " + the SAM's text.
    virtual std::string errorToStr(ErrorCode code) const = 0;
};

} // namespace NFC
