#pragma once
// Stand-in for the card reader base and factory (RFID::CardReader,
// RFID::CardReaderFactory): the least the card manager needs, until the
// card reader base, the factory and the card formats replace this file.

#include "Vastrel/VariantMap.h"
#include "rfid/Card.h"
#include "rfid/Error.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class SAM;
class Tag;
} // namespace NFC

namespace RFID {

class Config;

// The base of every card format reader: create, read and write return a new
// card, or empty with the reason in error(). Used on the manager thread only.
class CardReader
{
public:
    CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    virtual ~CardReader();

    virtual std::shared_ptr<Card> create(bool prePerso) = 0;
    virtual std::shared_ptr<Card> read(unsigned int usageLogs, unsigned int topupLogs) = 0;
    virtual std::shared_ptr<Card> write(const VariantMap& data) = 0;
    // Forgets what the reader keeps about the card; nothing here.
    virtual void resetCardState();
    // Records code 202 with "operation: text".
    virtual void setError(const std::string& operation, const std::string& text);

    const std::string& name() const { return m_name; }
    const Error& error() const { return m_error; }
    // A copy of the card last read, written or created; empty before.
    std::shared_ptr<Card> activeCard() const;

protected:
    std::shared_ptr<Card> m_activeCard;
    std::shared_ptr<NFC::Tag> m_tag;
    std::shared_ptr<NFC::SAM> m_sam;
    std::string m_name;
    Error m_error;
};

// The choice of a card reader for a tag or a template name. Without card
// formats built in, it has no reader to offer unless a test provides one.
class CardReaderFactory
{
public:
    using SAMList = std::vector<std::shared_ptr<NFC::SAM>>;
    using ChooseFn = std::function<std::shared_ptr<CardReader>(std::shared_ptr<NFC::Tag>, const SAMList&)>;
    using NamedFn = std::function<std::shared_ptr<CardReader>(const std::string&, std::shared_ptr<NFC::Tag>,
                                                              const SAMList&, unsigned int)>;

    // The reader for a tag just found; empty when there is none.
    static std::shared_ptr<CardReader> create(const Config& config, std::shared_ptr<NFC::Tag> tag,
                                              const SAMList& sams);
    // The reader of a named template; empty for an unknown name.
    static std::shared_ptr<CardReader> createFromTemplateName(const std::string& name,
                                                              std::shared_ptr<NFC::Tag> tag,
                                                              const SAMList& sams, unsigned int aid);

    // Test hooks: the functions the two operations delegate to. Set them
    // before the manager's loop runs; empty functions restore "no reader".
    static void setChooser(ChooseFn choose, NamedFn named);
};

} // namespace RFID
