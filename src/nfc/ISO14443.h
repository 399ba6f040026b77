#pragma once
// NFC::ISO14443: the contactless link of an opened device.

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {

class Driver;

// Forwards card traffic to the driver, tracing every frame (NFC::Log,
// module ISO14443). Reports the driver's results unchanged; blocks as long
// as the driver does.
class ISO14443
{
public:
    explicit ISO14443(std::shared_ptr<Driver> driver);

    // The driver's presence check.
    bool checkPresence();
    // One raw ISO/IEC 14443-3 frame (the caller adds and checks CRC_A). The
    // request is traced before, the answer after the exchange, also when it
    // fails. False when the card gave no answer.
    bool TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response);
    // One ISO/IEC 14443-4 information field; traced as TDX3.
    bool TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response);

    // The driver's activation data, untraced.
    bool getATS(std::vector<uint8_t>& ats);
    bool getATQA(uint16_t& atqa);
    bool getSAK(uint8_t& sak);
    bool getATQB(std::vector<uint8_t>& atqb);

    std::shared_ptr<Driver> driver() const { return m_driver; }

private:
    std::shared_ptr<Driver> m_driver;
};

} // namespace NFC
