#pragma once
// RFID::CardReaderFactory: the choice of a card format reader for a tag or a template name.

#include "Vastrel/Log.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class SAM;
class Tag;
} // namespace NFC

namespace RFID {

class CardReader;
class Config;

// Static functions, no state of their own: each runs on the caller's thread
// (the manager thread), talks to the card where the choice needs it (the
// application list, GET_VERSION, one page read, a repeated search) and logs
// every step with the prefix "[RFIDCardReaderFactory] ". An empty result
// means the card has no reader; nothing here records an RFID::Error. An
// exception raised while a reader is constructed passes to the caller.
class CardReaderFactory
{
public:
    using SAMList = std::vector<std::shared_ptr<NFC::SAM>>;

    CardReaderFactory() = delete;

    // The reader for a tag just found: Ultralight (64) by a version exchange
    // and the configured Ultralight templates, DESFire (256) by the card's
    // application identifiers and the configured DESFire table, a bank card
    // (512) always "EMV"; any other type has none.
    static std::shared_ptr<CardReader> create(const Config& config, std::shared_ptr<NFC::Tag> tag,
                                              const SAMList& sams);
    // The reader of a template, compared exactly, case included; empty for a
    // name not in the table. aid is the DESFire application of the templates
    // that take one ("PexoDESv2", "PexoDESv3", "PexoDESv4", "KeltoDESv1");
    // 0 selects the template's default.
    static std::shared_ptr<CardReader> createFromTemplateName(const std::string& name,
                                                              std::shared_ptr<NFC::Tag> tag, const SAMList& sams,
                                                              unsigned int aid);
    // The choice for a DESFire tag: the first application identifier of the
    // card, in the card's order, that the table names.
    static std::shared_ptr<CardReader> processDESFireCard(std::map<int, std::string> templates,
                                                          std::shared_ptr<NFC::Tag> tag, SAMList sams);
    // The choice for an Ultralight tag: EV1 or C by GET_VERSION (four
    // attempts when the card does not answer), then the card's own version;
    // the template list allows names and its first entry stands in for
    // "PexoLUC".
    static std::shared_ptr<CardReader> processUltralightCard(std::vector<std::string> templates,
                                                             std::shared_ptr<NFC::Tag> tag, SAMList sams);

    // "[RFIDCardReaderFactory] " + format, at the level.
    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The template names in table order.
    static std::vector<std::string> templateNames();

    // Test seam for the card manager's tests: when set, create and
    // createFromTemplateName (after its log line) hand their arguments to
    // these functions instead of deciding themselves. Empty functions restore
    // the factory's own decisions. Set them while the manager's loop is not
    // using the factory.
    using ChooseFn = std::function<std::shared_ptr<CardReader>(std::shared_ptr<NFC::Tag>, const SAMList&)>;
    using NamedFn = std::function<std::shared_ptr<CardReader>(const std::string&, std::shared_ptr<NFC::Tag>,
                                                              const SAMList&, unsigned int)>;
    static void setChooser(ChooseFn choose, NamedFn named);
};

} // namespace RFID
