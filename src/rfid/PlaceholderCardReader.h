#pragma once
// RFID::PlaceholderCardReader: the reader of a card format that is not built yet.

#include "rfid/CardReader.h"

#include <memory>
#include <vector>

namespace RFID {

// Stands in the factory's table for a template whose format reader is still
// to come, so that the factory's decisions already name the right template.
// create, read and write touch no card: each fails with error 202
// "<operation>: not built yet".
class PlaceholderCardReader : public CardReader
{
public:
    PlaceholderCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                          unsigned int aid = 0);

    std::shared_ptr<Card> create(bool prePerso) override;
    std::shared_ptr<Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<Card> write(const VariantMap& data) override;

    // The application identifier the reader was made for; 0 for templates
    // without one.
    unsigned int aid() const { return m_aid; }
    // The SAM list the reader was given (templates that take a list).
    const std::vector<std::shared_ptr<NFC::SAM>>& sams() const { return m_sams; }
    void setSams(std::vector<std::shared_ptr<NFC::SAM>> sams) { m_sams = std::move(sams); }
    const std::shared_ptr<NFC::SAM>& sam() const { return m_sam; }

private:
    std::shared_ptr<Card> notBuilt(const char* operation);

    unsigned int m_aid;
    std::vector<std::shared_ptr<NFC::SAM>> m_sams;
};

} // namespace RFID
