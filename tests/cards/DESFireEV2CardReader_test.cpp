// The DESFire EV2 card reader base against the EV2 card model behind the
// simulated reader, with the MIFARE SAM model, the Harlo SAM model or no SAM:
// AuthenticateEV2First and the legacy authentication sharing one remembered
// pair, the commit rule, the fixed create settings and a card made by the
// reader and read back by it.

#include "cards/DESFireEV2CardReader.h"

#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/Tag.h"
#include "sam/Harlosam.h"
#include "sam/MifareSAM.h"
#include "sim/HarloSamModel.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDESFire.h"
#include "sim/SimDriver.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using Bytes = std::vector<uint8_t>;
// Exercises the DESFire EV2 reader base against a simulated EV2 card and driver, with a MIFARE SAM
// model, a Harlo SAM model or no SAM in slot 0. EV2Bench builds the card image and the SAM and
// hands out TestReader objects. TestReader stubs the three card-level operations and exposes the
// reader's protected selection, remembered authentication pair, SAM presence and data cache. Each
// test drives the reader's public calls, then inspects the simulated card's files and the command
// frames it recorded. Frames are cleared whenever a reader is made, so command counts cover only
// what the test itself sends after that point.
constexpr uint32_t None = 0xFFFFFFFF;
constexpr uint32_t App = 0x0D0E01;    // AES keys: key 1 is SAM entry 50 diversified with the UID
constexpr uint32_t DesApp = 0x0D0E02; // 2K3DES zero keys, for the legacy authentication
constexpr uint32_t NewApp = 0x0D0E03;
// SAM key entry whose AES key the bench loads and from which App's key 1 is diversified; 50 is
// 0x32, the low byte of the remembered pairs checked below.
constexpr uint8_t AesEntry = 50;
const Bytes ZeroKey(16, 0x00);
const Bytes Entry50Key = {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
                          0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F};

// Only exists to reach protected state; create, read and write return nullptr because these tests
// call the base's card primitives directly.
class TestReader : public RFID::DESFireEV2CardReader
{
public:
    using RFID::DESFireEV2CardReader::DESFireEV2CardReader;

    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return nullptr; }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }

    // m_selectedAid and m_authPair read None when nothing is selected or remembered.
    uint32_t selected() const { return m_selectedAid; }
    uint32_t pair() const { return m_authPair; }
    // In the init test only the MIFARE SAM ends up here; the Harlo SAM is never handed to the
    // protocol object.
    bool protocolHasSam() const { return m_desfire->sam() != nullptr; }
    size_t cachedData() const { return m_dataFiles.size(); }
};

// Committed and pending contents both start as 0xA0, 0xA1, ... (size 8 gives A0 to A7), so after a
// partial write the untouched bytes are easy to spot.
SimDESFire::File file(uint8_t type, uint8_t comm, uint16_t access, size_t size)
{
    SimDESFire::File f;
    f.type = type;
    f.comm = comm;
    f.access = access;
    f.data = f.pendingData = Bytes(size, 0x00);
    for (size_t i = 0; i < size; ++i)
        f.data[i] = f.pendingData[i] = static_cast<uint8_t>(0xA0 + i);
    return f;
}

enum class SamKind { None, Mifare, Harlo };

// A blank EV2 card as issued for this base: the card-level key is the AES
// zero key (a factory-fresh card has a DES one, which AuthenticateEV2First
// refuses). App and DesApp as above; App holds file 1, 16 bytes MACed with
// key 1 for every right, and file 2, 16 bytes plain with free access.
struct EV2Bench {
    std::shared_ptr<SimDriver> driver = SimDriver::make(2);
    std::shared_ptr<SimDESFire> card = std::make_shared<SimDESFire>(SimDESFire::Generation::EV2);
    std::shared_ptr<NFC::ISO14443> link = std::make_shared<NFC::ISO14443>(driver);
    std::shared_ptr<Sim::MifareSamModel> mifareModel = Sim::MifareSamModel::av2WithMaster(ZeroKey);
    std::shared_ptr<NFC::Tag> tag;
    std::shared_ptr<NFC::SAM> sam;

    // Entry 50 is loaded into the MIFARE model for every SamKind, because App's key 1 is derived
    // from that model even when no SAM is plugged in.
    explicit EV2Bench(SamKind kind = SamKind::Mifare)
    {
        Sim::MifareSamModel::KeyEntry& e = mifareModel->keyEntry(AesEntry);
        e.keyA = e.keyB = e.keyC = Entry50Key;
        e.setSet(0x2000); // AES
        e.used = true;
        Bytes atr;
        if (kind == SamKind::Mifare) {
            driver->putSam(0, mifareModel);
            sam = std::make_shared<NFC::MifareSAM>(slot(0, atr), atr);
        } else if (kind == SamKind::Harlo) {
            driver->putSam(0, Sim::HarloSamModel::make());
            sam = std::make_shared<NFC::Harlosam>(slot(0, atr), atr);
        }

        SimDESFire& c = *card;
        c.application(0).keyType = SimDESFire::KeyType::AES;
        c.application(0).keys = {{ZeroKey, 0}};
        c.addApplication(App, 0x0F, SimDESFire::KeyType::AES, 2);
        // App's key 1 becomes the model's diversified key for entry 50 and this card's UID, so a
        // SAM-backed EV2 authentication with key 1 and entry 50 matches it.
        c.setKey(App, 1, *mifareModel->piccKey(AesEntry, 0, 0x01, c.uid()));
        c.addFile(App, 1, file(0, 1, 0x1111, 16));
        c.addFile(App, 2, file(0, 0, 0xEEEE, 16));
        c.addApplication(DesApp, 0x0F, SimDESFire::KeyType::TDES, 3);

        driver->putCard(card);
        int type = 0;
        Bytes uid, ats;
        // The tag takes the UID and ATS the driver reports, so the card must be placed before the
        // search.
        driver->searchTag(type, uid, ats, 0);
        tag = NFC::Tag::make(link, NFC::Tag::MifareDESFire, uid, ats);
    }

    // Frames are cleared after construction so commands sent during the reader's init do not show
    // up in later counts.
    std::shared_ptr<TestReader> reader(RFID::DESFireEV2CardReader::KeyMap keys = {})
    {
        auto r = std::make_shared<TestReader>("EV2Test", tag, sam, std::move(keys));
        card->clearFrames();
        return r;
    }

    std::vector<uint8_t> commands() const
    {
        return card->commandCodes();
    }

    size_t count(uint8_t command) const
    {
        size_t n = 0;
        for (uint8_t c : commands())
            n += c == command;
        return n;
    }

private:
    // powerOn fills atr, which the SAM constructors need along with the opened slot.
    std::shared_ptr<NFC::ISO7816> slot(int n, Bytes& atr)
    {
        auto l = std::make_shared<NFC::ISO7816>(driver, n);
        l->powerOn(&atr);
        return l;
    }
};

// fare resolves to card key 1 with SAM entry 50 and legacy to card key 2 with entry 7, giving
// remembered pairs 0x0132 and 0x0207.
RFID::DESFireEV2CardReader::KeyMap keyMap()
{
    RFID::DESFireEV2CardReader::KeyMap keys;
    keys["fare"] = {1, std::make_shared<RFID::Key>(AesEntry, 0)};
    keys["legacy"] = {2, std::make_shared<RFID::Key>(7, 0)};
    return keys;
}

} // namespace

// For every SamKind, init logs the detection line but no SAM line, and starts with no selection
// and no pair.
TEST(DESFireEV2CardReader, InitLogsTheCardAndNoSamLine)
{
    for (SamKind kind : {SamKind::None, SamKind::Mifare, SamKind::Harlo}) {
        SCOPED_TRACE(static_cast<int>(kind));
        EV2Bench bench(kind);
        CardLogLines log;
        TestReader reader("EV2Test", bench.tag, bench.sam);
        const std::vector<std::string> lines = log.stop();
        EXPECT_TRUE(linesInOrder(lines, {"[EV2Test] Detected DESFire card : "}));
        EXPECT_TRUE(noLineWith(lines, "SAM"));
        EXPECT_EQ(kind == SamKind::Mifare, reader.protocolHasSam());
        EXPECT_EQ(None, reader.selected());
        EXPECT_EQ(None, reader.pair());
    }
}

TEST(DESFireEV2CardReader, EV2FirstThroughTheSamOnceForAPairByNumberOrName)
{
    EV2Bench bench;
    auto reader = bench.reader(keyMap());
    ASSERT_TRUE(reader->selectApplication(App));
    CardLogLines log;
    ASSERT_TRUE(reader->authenticateEV2First(1, AesEntry));
    EXPECT_TRUE(linesInOrder(log.stop(), {"[EV2Test] Authenticating EV2 (F) : des=01, sam=32"}));
    EXPECT_EQ(1, bench.card->authenticatedKey());
    // The pair packs the card key in the high byte and the SAM entry in the low byte: key 1 and
    // entry 50 (0x32) give 0x0132.
    EXPECT_EQ(0x0132u, reader->pair());
    // Repeating the same pair, by numbers or through the fare name, sends no further 0x71
    // authentication command.
    EXPECT_TRUE(reader->authenticateEV2First(1, AesEntry));
    EXPECT_TRUE(reader->authenticateEV2First("fare"));
    EXPECT_EQ(1u, bench.count(0x71));

    // The session works: file 1 is MACed under key 1.
    Bytes out;
    // Reading the MACed file succeeds only if the session keys agree with the card's.
    ASSERT_TRUE(reader->readDataFile(1, 16, out, 0));
    EXPECT_EQ(bench.card->file(App, 1).data, out);
}

TEST(DESFireEV2CardReader, EV2FirstWithoutSamUsesCardKeyZeroAndTheZeroKey)
{
    EV2Bench bench(SamKind::None);
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    CardLogLines log;
    // Without a SAM the reader authenticates card key 0 with the zero key whatever is asked, but
    // still remembers the requested pair: 3 and 50 give 0x0332.
    ASSERT_TRUE(reader->authenticateEV2First(3, 50));
    EXPECT_TRUE(linesInOrder(log.stop(), {"[EV2Test] Authenticating EV2 First (default)"}));
    EXPECT_EQ(0, bench.card->authenticatedKey());
    EXPECT_EQ(0x0332u, reader->pair());
    ASSERT_EQ(1u, bench.count(0x71));
    for (const auto& f : bench.card->frames()) {
        if (f.command[0] == 0x71) {
            EXPECT_EQ(0, f.command[1]) << "card key 0";
        }
    }
}

TEST(DESFireEV2CardReader, LegacyAndEV2AuthenticationShareThePair)
{
    EV2Bench bench(SamKind::None);
    auto reader = bench.reader(keyMap());
    ASSERT_TRUE(reader->selectApplication(DesApp));
    CardLogLines log;
    ASSERT_TRUE(reader->authenticate("legacy"));
    EXPECT_TRUE(linesInOrder(log.stop(), {"[EV2Test] Authenticating (default)"}));
    // legacy resolves to key 2 and entry 7, giving 0x0207.
    EXPECT_EQ(0x0207u, reader->pair());
    bench.card->clearFrames();
    // The EV2 request for the same pair sends nothing: both authentication kinds share one
    // remembered pair.
    EXPECT_TRUE(reader->authenticateEV2First(2, 7));
    EXPECT_TRUE(bench.commands().empty());

    ASSERT_TRUE(reader->selectApplication(App));
    // Selecting App replaces the pair; after an EV2 authentication as 1/5, a legacy request for
    // the same pair sends nothing either.
    ASSERT_TRUE(reader->authenticateEV2First(1, 5));
    bench.card->clearFrames();
    EXPECT_TRUE(reader->authenticate(1, 5, 0x00));
    EXPECT_TRUE(bench.commands().empty());
}

TEST(DESFireEV2CardReader, AuthenticationFailuresNameTheirOperation)
{
    struct Row {
        const char* name;
        SamKind sam;
        std::function<bool(TestReader&)> op;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"EV2First by an unknown name", SamKind::Mifare, [](TestReader& r) { return r.authenticateEV2First("x"); },
         "authenticateEV2First: Invalid key requested for authentication"},
        {"legacy by an unknown name", SamKind::Mifare, [](TestReader& r) { return r.authenticate("x"); },
         "authenticate: Invalid key requested for authentication"},
        // A Harlo SAM holds no offline keys: nothing reaches the card.
        {"EV2First with a Harlo SAM", SamKind::Harlo, [](TestReader& r) { return r.authenticateEV2First(1, 50); },
         "authenticateEV2First: Unsupported SAM"},
        {"legacy with a Harlo SAM", SamKind::Harlo, [](TestReader& r) { return r.authenticate(1, 50, 0x11); },
         "authenticate: Unsupported SAM"},
        {"EV2First with a key the card refuses", SamKind::Mifare,
         [](TestReader& r) { return r.authenticateEV2First(0, AesEntry); }, "authenticateEV2First: "},
    };
    // Each row gets a fresh bench and a reader with App selected, and frames are cleared so only
    // the failing call is recorded.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EV2Bench bench(r.sam);
        auto reader = bench.reader(keyMap());
        ASSERT_TRUE(reader->selectApplication(App));
        bench.card->clearFrames();
        EXPECT_FALSE(r.op(*reader));
        // Every failure reports code 202, names its operation first and forgets both the selection
        // and the pair.
        EXPECT_EQ(202, reader->error().code());
        // rfind with position 0 returns 0 only when the message starts with the expected prefix.
        EXPECT_EQ(0u, std::string(reader->error().what()).rfind(r.error, 0)) << std::string(reader->error().what());
        EXPECT_EQ(None, reader->selected());
        EXPECT_EQ(None, reader->pair());
        // Rows whose expected text continues past ": " must not reach the card; the last row ends
        // right after "authenticateEV2First: " (colon at 20, size 22), so the card is allowed to
        // answer and refuse.
        if (r.error.find(':') + 2 != r.error.size()) {
            EXPECT_TRUE(bench.commands().empty());
        }
    }
}

TEST(DESFireEV2CardReader, CommitWithChangesKeepsSelectionNothingToCommitForgetsIt)
{
    EV2Bench bench;
    // Type 1 is a backup data file, whose writes stay pending until commit.
    bench.card->addFile(App, 3, file(1, 0, 0xEEEE, 8));
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticateEV2First(1, AesEntry));
    ASSERT_TRUE(reader->writeDataFile(3, 4, {1, 2, 3, 4}, 0));
    // A commit with pending changes keeps the selection and the pair; the file shows 1, 2, 3, 4
    // over the first four bytes and the helper's A4 to A7 after them.
    ASSERT_TRUE(reader->commitTransaction());
    EXPECT_EQ(App, reader->selected());
    EXPECT_EQ(0x0132u, reader->pair());
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0xA4, 0xA5, 0xA6, 0xA7}), bench.card->file(App, 3).data);
    const size_t cached = reader->cachedData();
    bench.card->clearFrames();
    // Reselecting the same application and repeating the same pair sends nothing and keeps the
    // data cache.
    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticateEV2First(1, AesEntry));
    EXPECT_TRUE(bench.commands().empty());
    EXPECT_EQ(cached, reader->cachedData());

    // Nothing pending: the card answers 0x0C.
    ASSERT_TRUE(reader->commitTransaction());
    // A commit with nothing pending forgets the selection and the pair.
    EXPECT_EQ(None, reader->selected());
    EXPECT_EQ(None, reader->pair());
    bench.card->clearFrames();
    ASSERT_TRUE(reader->selectApplication(App));
    // So the next selection reaches the card as a single 0x5A command.
    EXPECT_EQ(std::vector<uint8_t>{0x5A}, bench.commands());
}

TEST(DESFireEV2CardReader, CreateValueFileIsPlainFreeAndAnsweredFromTheCache)
{
    EV2Bench bench;
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticateEV2First(1, AesEntry));
    CardLogLines log;
    ASSERT_TRUE(reader->createValueFile(4, 100));
    EXPECT_TRUE(linesInOrder(log.stop(), {"[EV2Test] Creating Value file (fileID=4)."}));
    // The value file gets fixed settings: plain, free access, limits 0 to 0xFFFFFF, limited credit
    // and free GetValue enabled.
    const SimDESFire::File& f = bench.card->file(App, 4);
    EXPECT_EQ(2, f.type);
    EXPECT_EQ(0, f.comm);
    EXPECT_EQ(0xEEEE, f.access);
    EXPECT_EQ(0, f.lower);
    EXPECT_EQ(0xFFFFFF, f.upper);
    EXPECT_TRUE(f.limitedCreditEnabled);
    EXPECT_TRUE(f.freeGetValue);
    bench.card->clearFrames();
    uint32_t value = 0;
    // The value comes from the reader's cache, so no command reaches the card.
    ASSERT_TRUE(reader->readValueFile(4, value));
    EXPECT_EQ(100u, value);
    EXPECT_TRUE(bench.commands().empty());

    // The caller's list is filled (replaced).
    std::vector<uint32_t> aids = {1, 2, 3};
    ASSERT_TRUE(reader->selectApplication(0));
    ASSERT_TRUE(reader->getApplicationIds(aids)) << reader->error().what();
    // The result holds one fewer entry than the model's application list, so the caller's {1, 2,
    // 3} do not survive.
    EXPECT_EQ(bench.card->applicationIds().size() - 1, aids.size());
}

TEST(DESFireEV2CardReader, CreatedApplicationHasOneAesKey)
{
    EV2Bench bench;
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(0));
    CardLogLines log;
    ASSERT_TRUE(reader->createApplication(NewApp));
    EXPECT_TRUE(linesInOrder(log.stop(), {"[EV2Test] Creating Application ID #0d0e03.", "freeCreateDelete      = 1.",
                                          "numberOfKeys          = 1."}));
    const auto& frames = bench.card->frames();
    ASSERT_FALSE(frames.empty());
    // The AID goes least significant byte first (0x0D0E03 becomes 03 0E 0D), then settings 0x0F,
    // then 0x81: one key with the AES flag 0x80.
    EXPECT_EQ((Bytes{0xCA, 0x03, 0x0E, 0x0D, 0x0F, 0x81}), frames.back().command);
    const SimDESFire::Application& app = bench.card->application(NewApp);
    EXPECT_EQ(SimDESFire::KeyType::AES, app.keyType);
    EXPECT_EQ(1u, app.keys.size());
    EXPECT_EQ(0x0F, app.settings);
}

// What a format's create does on a blank card, then its read, all without a
// SAM: the zero AES key at the card level and in the new application.
TEST(DESFireEV2CardReader, CreatedApplicationAndFilesReadBackWithoutSam)
{
    EV2Bench bench(SamKind::None);
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(0));
    // With no SAM, the card-level zero AES key the bench installed lets key 0 authenticate.
    ASSERT_TRUE(reader->authenticateEV2First(0, 0));
    ASSERT_TRUE(reader->createApplication(NewApp));
    ASSERT_TRUE(reader->selectApplication(NewApp));
    ASSERT_TRUE(reader->authenticateEV2First(0, 0));
    ASSERT_TRUE(reader->createDataFile(1, 32));
    ASSERT_TRUE(reader->createBackupDataFile(2, 16));
    ASSERT_TRUE(reader->createValueFile(3, 0));
    ASSERT_TRUE(reader->createCyclicRecordFile(4, 8, 4));
    ASSERT_TRUE(reader->createLinearRecordFile(5, 8, 2));
    const Bytes d1(32, 0x11), d2(16, 0x22), rec = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(reader->writeDataFile(1, 32, d1, 0));
    ASSERT_TRUE(reader->writeDataFile(2, 16, d2, 0));
    ASSERT_TRUE(reader->writeValueFile(3, 250));
    ASSERT_TRUE(reader->writeRecord(4, 8, rec));
    ASSERT_TRUE(reader->writeRecord(5, 8, rec));
    // Commit makes the backup data and value writes visible in the card's committed state.
    ASSERT_TRUE(reader->commitTransaction());
    EXPECT_EQ(d2, bench.card->file(NewApp, 2).data);
    EXPECT_EQ(250, bench.card->file(NewApp, 3).value);

    // A new selection empties the caches: every read reaches the card.
    auto check = [&](TestReader& r) {
        // Selecting the card level and then NewApp forces a fresh selection, which empties the
        // caches.
        ASSERT_TRUE(r.selectApplication(0));
        ASSERT_TRUE(r.selectApplication(NewApp));
        ASSERT_TRUE(r.authenticateEV2First(0, 0));
        bench.card->clearFrames();
        Bytes out;
        ASSERT_TRUE(r.readDataFile(1, 32, out, 0));
        EXPECT_EQ(d1, out);
        ASSERT_TRUE(r.readDataFile(2, 16, out, 0));
        EXPECT_EQ(d2, out);
        uint32_t value = 0;
        ASSERT_TRUE(r.readValueFile(3, value));
        EXPECT_EQ(250u, value);
        ASSERT_TRUE(r.readRecord(4, 0, 8, out));
        EXPECT_EQ(rec, out);
        ASSERT_TRUE(r.readRecord(5, 0, 8, out));
        EXPECT_EQ(rec, out);
        // The linear file holds one record, so index 1 yields an empty result rather than a
        // failure.
        ASSERT_TRUE(r.readRecord(5, 1, 8, out));
        EXPECT_TRUE(out.empty());
        // Only the two data-file reads send 0xBD; the value and record reads use other commands.
        EXPECT_EQ(2u, bench.count(0xBD));
    };
    {
        SCOPED_TRACE("same reader");
        check(*reader);
    }
    {
        SCOPED_TRACE("another reader");
        // A second reader has no cache of its own, so matching results show the data is on the
        // card.
        auto other = bench.reader();
        check(*other);
    }
}

TEST(DESFireEV2CardReader, FileFailuresForgetTheSelection)
{
    EV2Bench bench;
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticateEV2First(1, AesEntry));
    Bytes out;
    // File 9 does not exist, so the read fails, its message starts with readDataFile: and the
    // selection is forgotten.
    EXPECT_FALSE(reader->readDataFile(9, 4, out, 0));
    EXPECT_EQ(0u, std::string(reader->error().what()).rfind("readDataFile: ", 0)) << std::string(reader->error().what());
    EXPECT_EQ(None, reader->selected());
    // Four bytes are asked for but only three are given, and the call fails with a writeDataFile:
    // prefix.
    EXPECT_FALSE(reader->writeDataFile(2, 4, {1, 2, 3}, 0));
    EXPECT_EQ(0u, std::string(reader->error().what()).rfind("writeDataFile: ", 0));
}
