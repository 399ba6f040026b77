// The card reader factory: its decisions for the tags the engine finds, with
// the lines it logs, and the readers of the template names.

#include "cards/PexoABT/CardReader.h"
#include "cards/PexoFamily/FamilyReader.h"
#include "rfid/CardReaderFactory.h"

#include "nfc/DESFire.h"
#include "nfc/ISO14443.h"
#include "nfc/SAM.h"
#include "nfc/Ultralight.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sim/SimDESFire.h"
#include "sim/SimDriver.h"
#include "sim/SimUltralight.h"
#include "support/CardLogLines.h"
#include "support/RfidHarness.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;
using RFID::CardReaderFactory;

// Log lines written by the factory carry this prefix, so the expected lines below are built with
// it.
std::string F(const std::string& text)
{
    return "[RFIDCardReaderFactory] " + text;
}

// A DESFire card that lists its applications in the order it was given and
// answers nothing else; status sets the answer's status byte instead.
class ListingCard : public SimCard
{
public:
    // A status of 0 gives a full listing. Any other value is sent back alone as the status byte,
    // as 0xAE is in the refused-listing row.
    explicit ListingCard(std::vector<uint32_t> aids, int status = 0) : m_aids(std::move(aids)), m_status(status) {}

    NFC::Tag::Type tagType() const override { return NFC::Tag::MifareDESFire; }
    std::vector<uint8_t> uid() const override { return {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}; }
    std::vector<uint8_t> ats() const override { return {0x06, 0x75, 0x77, 0x81, 0x02, 0x80}; }

    bool transceive4(const std::vector<uint8_t>& inf, std::vector<uint8_t>& answer) override
    {
        // Only the application listing command 0x6A is answered. Any other frame, or an empty one,
        // gets no answer.
        if (inf.empty() || inf[0] != 0x6A)
            return false;
        answer = {static_cast<uint8_t>(m_status)};
        if (m_status != 0)
            return true;
        // Each identifier goes out as three bytes, least significant first, so 0xA9C003 becomes 03
        // C0 A9.
        for (uint32_t aid : m_aids) {
            answer.push_back(static_cast<uint8_t>(aid));
            answer.push_back(static_cast<uint8_t>(aid >> 8));
            answer.push_back(static_cast<uint8_t>(aid >> 16));
        }
        return true;
    }

private:
    std::vector<uint32_t> m_aids;
    int m_status;
};

// A card of any kind that answers nothing.
class SilentCard : public SimCard
{
public:
    explicit SilentCard(NFC::Tag::Type type) : m_type(type) {}
    NFC::Tag::Type tagType() const override { return m_type; }
    std::vector<uint8_t> uid() const override { return {0x01, 0x02, 0x03, 0x04}; }

private:
    NFC::Tag::Type m_type;
};

// The simulated field with one card and the tag object the reader facade
// would make for it.
struct Field {
    // Each Field owns a fresh simulated driver and an ISO 14443 link over it. No card or injected
    // fault carries over between rows.
    std::shared_ptr<SimDriver> driver = SimDriver::make();
    std::shared_ptr<NFC::ISO14443> link = std::make_shared<NFC::ISO14443>(driver);

    template <typename TagClass>
    std::shared_ptr<NFC::Tag> put(std::shared_ptr<SimCard> card)
    {
        // The card is put in the field and then searched for, so the tag is built from the UID and
        // ATS the driver actually reports.
        driver->putCard(card);
        int type = 0;
        Bytes uid, ats;
        EXPECT_TRUE(driver->searchTag(type, uid, ats, 0));
        return std::make_shared<TagClass>(link, uid, ats);
    }

    std::shared_ptr<NFC::Tag> plain(NFC::Tag::Type type)
    {
        driver->putCard(std::make_shared<SilentCard>(type));
        int found = 0;
        Bytes uid, ats;
        EXPECT_TRUE(driver->searchTag(found, uid, ats, 0));
        // Unlike put, this builds the tag through NFC::Tag::make from the given type rather than
        // from a protocol class. The rows using it for DESFire and Ultralight types expect the
        // factory to log that the card is not of that kind.
        return NFC::Tag::make(link, type, uid, ats);
    }
};

std::shared_ptr<SimUltralightEV1> ev1WithVersion(uint8_t version)
{
    auto card = std::make_shared<SimUltralightEV1>();
    // Page 3 starts with version. In the rows below, 2 selects PexoLUCv2, while 1 and 0 take the
    // first entry of the template list (PexoLUC with the default list for version 1).
    card->setPage(3, {version, 0x00, 0x00, 0x00});
    return card;
}

std::shared_ptr<SimUltralightC> ultralightCWithLock(uint8_t lock0)
{
    auto card = std::make_shared<SimUltralightC>();
    Bytes page = card->page(2);
    // Byte 2 of page 2 is replaced with lock0. In the rows below, 0x05 leads to DunmarLUCv2, while
    // 0x00 and 0xF8 lead to DunmarLUC.
    page[2] = lock0;
    card->setPage(2, page);
    return card;
}

// Describes one factory case. tag builds the tag in a fresh Field, and configure may be empty to
// keep the default Config. reader is the expected template name, and aid is checked only for Pexo
// family readers. lines must appear in this order, and no line may contain any text in absent.
struct Decision {
    const char* name;
    std::function<std::shared_ptr<NFC::Tag>(Field&)> tag;
    std::function<void(RFID::Config&)> configure;
    std::string reader; // the template of the reader made; "" for none
    unsigned int aid;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
};

// These are the three retries logged when GET_VERSION gets no answer. A fourth, Retry cnt 3, is
// listed as absent in a row, so the count stops at three.
const std::vector<std::string> TimeoutRetries = {
    F("Timeout occured during getVersion() ===> Reset card state and retry (Retry cnt: 0)"),
    F("Timeout occured during getVersion() ===> Reset card state and retry (Retry cnt: 1)"),
    F("Timeout occured during getVersion() ===> Reset card state and retry (Retry cnt: 2)"),
};

// a is taken by value, so the caller's vector is left as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void runDecisions(const std::vector<Decision>& rows)
{
    // One generic SAM, made without a transport, is passed to every create call.
    auto sam = NFC::SAM::make(nullptr, {0x3B, 0x00}, NFC::SAM::Generic);
    for (const Decision& row : rows) {
        SCOPED_TRACE(row.name);
        Field field;
        std::shared_ptr<NFC::Tag> tag = row.tag(field);
        RFID::Config config;
        if (row.configure)
            row.configure(config);

        // The capture covers only what create logs, since it starts just before the call and stops
        // right after it.
        CardLogLines log;
        std::shared_ptr<RFID::CardReader> reader = CardReaderFactory::create(config, tag, {sam});
        std::vector<std::string> lines = log.stop();

        if (row.reader.empty()) {
            EXPECT_EQ(reader, nullptr);
        } else {
            ASSERT_NE(reader, nullptr);
            EXPECT_EQ(reader->name(), row.reader);
            // The aid is compared only when the reader is a Pexo family reader. Other readers are
            // checked by name alone.
            if (auto pexo = std::dynamic_pointer_cast<Pexo::FamilyReader>(reader)) {
                EXPECT_EQ(pexo->aid(), row.aid);
            }
        }
        EXPECT_TRUE(linesInOrder(lines, row.lines));
        for (const std::string& text : row.absent)
            EXPECT_TRUE(noLineWith(lines, text));
    }
}

TEST(CardReaderFactory, DESFireCardsAreChosenByTheirFirstKnownApplication)
{
    // Builds a row's tag maker around a ListingCard. aids and status are captured by value, so
    // each row gets its own card.
    auto desfire = [](std::vector<uint32_t> aids, int status = 0) {
        return [aids, status](Field& f) { return f.put<NFC::DESFire>(std::make_shared<ListingCard>(aids, status)); };
    };
    // The first identifier with a known template decides, in the card's own order, and a
    // configured table entry sets both template and aid. An unknown template name ends the search
    // with no reader rather than trying the next identifier. Identifiers print as six lower-case
    // hex digits.
    runDecisions({
        {"unknown application first, known second", desfire({0xA9C005, 0xA9C003}), nullptr, "PexoDESv3", 0xA9C003,
         {F("Detected DESFire card"), F("Application IDs found : 2"), F("   [1] a9c005 : "),
          F("   [2] a9c003 : PexoDESv3"), F("Processing App ID   : a9c003"), F("Using template name : PexoDESv3")},
         {F("Processing App ID   : a9c005")}},
        {"the card's order, not the table's", desfire({0xA9C004, 0xA9C002}), nullptr, "PexoDESv4", 0xA9C004,
         {F("   [1] a9c004 : PexoDESv4"), F("   [2] a9c002 : PexoDESv2"), F("Processing App ID   : a9c004"),
          F("Using template name : PexoDESv4")},
         {F("Processing App ID   : a9c002")}},
        {"a configured identifier keeps its own value", desfire({0x123456}),
         [](RFID::Config& c) { c.setDesfireCardTemplates({{0x123456, "PexoDESv2"}}); }, "PexoDESv2", 0x123456,
         {F("   [1] 123456 : PexoDESv2"), F("Processing App ID   : 123456"), F("Using template name : PexoDESv2")},
         {}},
        {"small identifiers print with six digits", desfire({0x000102}),
         [](RFID::Config& c) { c.setDesfireCardTemplates({{0x000102, "PexoDESv4"}}); }, "PexoDESv4", 0x000102,
         {F("   [1] 000102 : PexoDESv4"), F("Processing App ID   : 000102")}, {}},
        {"an unknown template stops the search", desfire({0x111111, 0xA9C002}),
         [](RFID::Config& c) { c.setDesfireCardTemplates({{0x111111, "Foo"}}); }, "", 0,
         {F("   [1] 111111 : Foo"), F("   [2] a9c002 : PexoDESv2"), F("Processing App ID   : 111111"),
          F("Using template name : Foo")},
         {F("Processing App ID   : a9c002"), F("Using template name : PexoDESv2")}},
        {"empty card", desfire({}), nullptr, "", 0,
         {F("Detected DESFire card"), F("Application IDs found : 0"), F("ERROR: This is an empty card")}, {}},
        {"no application in the table", desfire({0x000001, 0xA9C005}), nullptr, "", 0,
         {F("Application IDs found : 2"), F("   [1] 000001 : "), F("   [2] a9c005 : "),
          F("WARN: No supported applications found.")},
         {F("Processing App ID")}},
        {"the card refuses the listing", desfire({0xA9C002}, 0xAE), nullptr, "", 0,
         {F("ERROR: Could not read application IDs : Current authentication status does not allow the requested "
            "command")},
         {F("Application IDs found")}},
        {"a DESFire type without the DESFire protocol", [](Field& f) { return f.plain(NFC::Tag::MifareDESFire); },
         nullptr, "", 0, {F("Detected DESFire card"), F("Not a DESFire card.")}, {F("Application IDs found")}},
    });
}

TEST(CardReaderFactory, UltralightCardsAreChosenByVersionAndTemplateList)
{
    auto ev1 = [](uint8_t version) {
        return [version](Field& f) { return f.put<NFC::Ultralight>(ev1WithVersion(version)); };
    };
    auto ulc = [](uint8_t lock0) {
        return [lock0](Field& f) { return f.put<NFC::Ultralight>(ultralightCWithLock(lock0)); };
    };
    // Replaces the Ultralight template list, which decides both which names are allowed and which
    // name version 0 and 1 cards get.
    auto list = [](std::vector<std::string> names) {
        return [names](RFID::Config& c) { c.setUltralightCardTemplates(names); };
    };
    // EV1 cards are picked by their version byte, and Ultralight C cards appear after three
    // GET_VERSION timeouts in several rows. A template the list does not allow gives no reader.
    runDecisions({
        {"EV1 version 2, default list", ev1(2), nullptr, "PexoLUCv2", 0,
         {F("Detected Ultralight EV1 card."), F("Template PexoLUCv2 found!"), F("Using template name : PexoLUCv2")},
         {F("Timeout occured")}},
        {"EV1 version 1, default list", ev1(1), nullptr, "PexoLUC", 0,
         {F("Detected Ultralight EV1 card."), F("Template PexoLUC found!"), F("Using template name : PexoLUC")}, {}},
        {"EV1 version 2 not allowed", ev1(2), list({"PexoLUC"}), "", 0,
         {F("Template PexoLUCv2 found!"), F("ERROR: Card template not allowed : PexoLUCv2")},
         {F("Using template name")}},
        {"EV1 version 1, first entry stands in for PexoLUC", ev1(1), list({"RuvLUC", "PexoLUCv2"}), "RuvLUC", 0,
         {F("Detected Ultralight EV1 card."), F("Template RuvLUC found!"), F("Using template name : RuvLUC")}, {}},
        {"EV1 version 0 with TiraLUCv1 first", ev1(0), list({"TiraLUCv1"}), "TiraLUCv1", 0,
         {F("Template TiraLUCv1 found!"), F("Using template name : TiraLUCv1")}, {}},
        {"EV1 with an empty list gets no reader", ev1(1), list({}), "", 0,
         {F("Detected Ultralight EV1 card."), F("ERROR: No supported templates found.")},
         {F("Template"), F("Using template name")}},
        {"EV1 whose first entry is empty", ev1(1), list({"", "PexoLUCv2"}), "", 0,
         {F("Template  found!"), F("ERROR: No supported templates found.")}, {F("Using template name")}},
        {"Ultralight C refused by the default list", ulc(0x00), nullptr, "", 0,
         concat(TimeoutRetries, {F("Detected Ultralight C card."), F("ERROR: Card template not allowed : DunmarLUC")}),
         {F("Timeout occured during getVersion() ===> Reset card state and retry (Retry cnt: 3)"),
          F("Using template name")}},
        {"Ultralight C of generation 5", ulc(0x05), list({"DunmarLUC", "DunmarLUCv2"}), "DunmarLUCv2", 0,
         concat(TimeoutRetries, {F("Detected Ultralight C card."), F("Using template name : DunmarLUCv2")}), {}},
        {"Ultralight C of generation 2", ulc(0xF8), list({"DunmarLUC", "DunmarLUCv2"}), "DunmarLUC", 0,
         {F("Detected Ultralight C card."), F("Using template name : DunmarLUC")}, {}},
        {"GET_VERSION refused: Ultralight C without retries",
         [](Field& f) {
             // A bad CRC on the answer to 0x60 makes the factory treat this EV1 card as Ultralight
             // C at once, with no timeout retries.
             auto tag = f.put<NFC::Ultralight>(ev1WithVersion(2));
             SimFault fault;
             fault.kind = SimFault::BadCrc;
             fault.command = 0x60;
             f.driver->injectFault(fault);
             return tag;
         },
         list({"DunmarLUC"}), "DunmarLUC", 0, {F("Detected Ultralight C card."), F("Using template name : DunmarLUC")},
         {F("Timeout occured"), F("Detected Ultralight EV1 card.")}},
        {"the payment terminal cannot run GET_VERSION",
         [](Field& f) {
             auto tag = f.put<NFC::Ultralight>(ev1WithVersion(2));
             SimFault fault;
             // A device error carrying an eight-byte answer of 0x99 ends detection with the Get
             // Version error. No reader is made and no retry happens.
             fault.kind = SimFault::DeviceError;
             fault.command = 0x60;
             fault.answer = Bytes(8, 0x99);
             f.driver->injectFault(fault);
             return tag;
         },
         nullptr, "", 0, {F("ERROR: Error during LUC Get Version command")},
         {F("Detected Ultralight"), F("Timeout occured")}},
        {"an Ultralight type without the Ultralight protocol",
         [](Field& f) { return f.plain(NFC::Tag::MifareUltralight); }, nullptr, "", 0, {F("Not an Ultralight card")},
         {F("Detected Ultralight")}},
    });
}

TEST(CardReaderFactory, OtherTagTypes)
{
    // A Classic 1K tag is logged with type number 4 and gets no reader. An EMV tag gets the EMV
    // reader even with an empty Ultralight list and a DESFire table that maps an identifier to
    // EMV, and its detection line lacks the factory prefix.
    runDecisions({
        {"MIFARE Classic", [](Field& f) { return f.plain(NFC::Tag::MifareClassic1K); }, nullptr, "", 0,
         {F("ERROR: Card type is not supported : 4")}, {F("Using template name")}},
        {"bank card, whatever the settings", [](Field& f) { return f.plain(NFC::Tag::EMV); },
         [](RFID::Config& c) {
             c.setUltralightCardTemplates({});
             c.setDesfireCardTemplates({{0xA9C002, "EMV"}});
         },
         "EMV", 0, {"Detected EMV card", F("Using template name : EMV")}, {F("Detected EMV card")}},
    });

    CardLogLines log;
    // A null tag is reported as type 0 and yields no reader.
    EXPECT_EQ(CardReaderFactory::create(RFID::Config(), nullptr, {}), nullptr);
    EXPECT_TRUE(linesInOrder(log.stop(), {F("ERROR: Card type is not supported : 0")}));
}

TEST(CardReaderFactory, UltralightCRetriesSearchBetweenAttempts)
{
    Field field;
    auto tag = field.put<NFC::Ultralight>(ultralightCWithLock(0));
    // The count is taken after put, which already searched once, so only the searches made by
    // create are measured.
    int before = field.driver->searches();
    RFID::Config config;
    config.setUltralightCardTemplates({"DunmarLUC"});
    auto reader = CardReaderFactory::create(config, tag, {});
    ASSERT_NE(reader, nullptr);
    // Three searches after the silent attempts, one before the page read.
    EXPECT_EQ(field.driver->searches() - before, 4);
    // Four GET_VERSION frames are expected: the first attempt and one for each of the three
    // retries.
    size_t versions = 0;
    // Only frames the driver records under SimFrame::PICC3 are counted, and of those only the ones
    // whose first byte is 0x60.
    for (const Bytes& frame : field.driver->sent(SimFrame::PICC3))
        if (!frame.empty() && frame[0] == 0x60)
            ++versions;
    EXPECT_EQ(versions, 4u);
}

// The table of template names: spelling, order and application identifier of
// each.
TEST(CardReaderFactory, EveryTemplateNameHasItsReader)
{
    // Row order must match templateNames() exactly. defaultAid is the identifier a Pexo family
    // reader keeps when 0 is passed.
    struct Row {
        const char* name;
        unsigned int defaultAid;
    } rows[] = {
        {"DunmarDES", 0},         {"DunmarLUC", 0},         {"DunmarLUCv2", 0},
        {"PexoDESv1", 0},         {"PexoDESv2", 0xA9C002},  {"PexoDESv3", 0xA9C003},
        {"PexoDESv4", 0xA9C004},  {"PexoABT", 0},           {"KeltoDESv1", 0xF01010},
        {"PexoLUC", 0},           {"PexoLUCv2", 0},         {"EMV", 0},
        {"Pelix", 0},             {"PelixAcc", 0},          {"PelixFac", 0},
        {"TiraDESv1", 0},         {"TiraLUCv1", 0},         {"Vek", 0},
        {"Quamv1", 0},            {"RuvDES", 0},            {"RuvLUC", 0},
    };
    std::vector<std::string> names;
    for (const Row& row : rows)
        names.push_back(row.name);
    EXPECT_EQ(CardReaderFactory::templateNames(), names);

    Field field;
    auto tag = field.plain(NFC::Tag::MifareDESFire);
    auto first = NFC::SAM::make(nullptr, {0x3B, 0x01}, NFC::SAM::Generic);
    auto second = NFC::SAM::make(nullptr, {0x3B, 0x02}, NFC::SAM::Generic);
    const CardReaderFactory::SAMList sams = {first, second};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CardLogLines log;
        // Each name is built three ways: with aid 0, with the explicit aid 0x010203 and with no
        // SAMs at all. All three must give a reader.
        auto reader = CardReaderFactory::createFromTemplateName(row.name, tag, sams, 0);
        auto withAid = CardReaderFactory::createFromTemplateName(row.name, tag, sams, 0x010203);
        auto noSams = CardReaderFactory::createFromTemplateName(row.name, tag, {}, 0);
        std::vector<std::string> lines = log.stop();
        EXPECT_TRUE(linesInOrder(lines, {F(std::string("Using template name : ") + row.name)}));
        ASSERT_TRUE(reader && withAid && noSams);
        EXPECT_EQ(reader->name(), row.name);

        // This is checked before the family branch so that an account-based reader is never held
        // to the explicit aid.
        if (std::dynamic_pointer_cast<PexoABT::CardReader>(reader)) {
            // The account-based card's application is fixed.
            EXPECT_EQ(std::dynamic_pointer_cast<PexoABT::CardReader>(withAid)->aid(), PexoABT::CardReader::Aid);
        } else if (auto pexo = std::dynamic_pointer_cast<Pexo::FamilyReader>(reader)) {
            EXPECT_EQ(pexo->aid(), row.defaultAid);
            // A nonzero aid passed in replaces the default.
            EXPECT_EQ(std::dynamic_pointer_cast<Pexo::FamilyReader>(withAid)->aid(), 0x010203u);
        }
    }
}

TEST(CardReaderFactory, NamesAreComparedExactly)
{
    Field field;
    auto tag = field.plain(NFC::Tag::MifareUltralight);
    // Changed case, a trailing space, the empty name and an unknown name all miss the table.
    for (const char* name : {"pexodesv3", "PEXODESV3", "PexoDESv3 ", "", "Unknown"}) {
        SCOPED_TRACE(name);
        CardLogLines log;
        EXPECT_EQ(CardReaderFactory::createFromTemplateName(name, tag, {}, 0), nullptr);
        std::vector<std::string> lines = log.stop();
        EXPECT_TRUE(linesInOrder(lines, {F(std::string("Using template name : ") + name)}));
        EXPECT_EQ(lines.size(), 1u) << "no further message";
    }
    // The tag's type plays no part: a DESFire template for an Ultralight tag.
    auto reader = CardReaderFactory::createFromTemplateName("PexoDESv1", tag, {}, 0);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->name(), "PexoDESv1");
}

// The engine asks the factory for the reader of each card it finds; the
// automatic read then runs that reader.
TEST(CardReaderFactory, EngineUsesTheReaderChosenForTheCardFound)
{
    // The unknown 0xA9C005 is listed before 0xA9C003, so the engine's reader must be PexoDESv3, as
    // in the first DESFire decision row.
    auto desfire = std::make_shared<SimDESFire>();
    desfire->addApplication(0xA9C005, 0x0F, SimDESFire::KeyType::AES, 1);
    desfire->addApplication(0xA9C003, 0x0F, SimDESFire::KeyType::AES, 1);
    auto ev1 = ev1WithVersion(2);
    auto classic = std::make_shared<SilentCard>(NFC::Tag::MifareClassic1K);

    struct Row {
        const char* name;
        std::shared_ptr<SimCard> card;
        std::string autoRead;
        std::vector<std::string> lines;
        std::string error;
    } rows[] = {
        // No SAM: the reader's key 1 authentication is refused by the card.
        {"DESFire", desfire, "autoread 202 PexoDESv3 ",
         {F("Detected DESFire card"), F("Processing App ID   : a9c003"), F("Using template name : PexoDESv3"),
          "[PexoDESv3] ERROR: Operation 'authenticate' failed: Current authentication status does not allow the "
          "requested command"},
         "authenticate: Current authentication status does not allow the requested command"},
        {"Ultralight EV1", ev1, "autoread 202 PexoLUCv2 ",
         {F("Detected Ultralight EV1 card."), F("Using template name : PexoLUCv2"),
          "[PexoLUCv2] ERROR: Operation 'read' failed: No active SAM"},
         "read: No active SAM"},
        {"MIFARE Classic", classic, "autoread 201 unknown ", {F("ERROR: Card type is not supported : 4")}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto sim = std::make_shared<SimDriver>(2);
        rfidtest::Pty pty;
        RFID::Config config;
        config.setDevice(pty.path());
        // With the SAM off, both readers fail at their first operation, which is what the expected
        // error lines record.
        config.setSamEnabled(false);
        rfidtest::Recorder rec;
        RFID::Manager manager(config, rfidtest::readerFor(sim));
        rec.attach(manager);
        CardLogLines log;
        manager.runAsync();
        // The test waits for the manager's info event before turning the RF field on, so the card
        // appears only once the engine is running.
        ASSERT_GE(rec.waitFor("info", 30000), 0);
        ASSERT_TRUE(manager.enableRF(true, 1, 0));
        sim->putCard(row.card);
        // waitFor gives the index of the matching event, or a negative number when none came. The
        // texts are copied before stop.
        int at = rec.waitFor("autoread", 30000);
        std::vector<std::string> texts = rec.texts();
        manager.stop();
        std::vector<std::string> lines = log.stop();
        ASSERT_GE(at, 0) << ::testing::PrintToString(texts);
        // rfind with position 0 checks only that the event text starts with the expected status,
        // template name and space.
        EXPECT_EQ(texts[size_t(at)].rfind(row.autoRead, 0), 0u) << texts[size_t(at)];
        EXPECT_TRUE(linesInOrder(lines, row.lines));
        // The Classic card gets no reader, so only the other two leave a manager error, whose code
        // 202 matches the status in their autoread event.
        if (row.card != classic) {
            RFID::Error error = manager.error();
            EXPECT_EQ(error.code(), 202);
            EXPECT_EQ(error.what(), row.error);
        }
    }
}

} // namespace
