// The DESFire card reader base: construction and SAM choice, application
// selection, the authentications and what they remember, and the failure
// convention, against the DESFire card model behind the simulated reader with
// the MIFARE SAM model, the Harlo SAM model and no SAM. The frames the card
// model received show which steps reached the card.

#include "cards/DESFireCardReader.h"

#include "sam/Secrets.h"
#include "support/CardLogLines.h"
#include "support/DESFireReaderBench.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

using namespace DESFireReaderTest;

namespace {

// Sentinel that selected() and pair() return when the reader holds no selected application or no
// remembered key pair; every test compares against it after a failure or a fresh construction.
constexpr uint32_t None = 0xFFFFFFFF;

// A Harlo SAM of another validator, as the remote adapters make it.
class RemoteHarlo : public NFC::Harlosam
{
public:
    // Built with a null first argument and an empty second one, like RemoteMifare below; only
    // type() differs from the base. The first test expects this kind to log the same "Using Harlo
    // SAM" line as a local Harlo SAM.
    RemoteHarlo() : NFC::Harlosam(nullptr, {}) {}
    Type type() const override { return RemoteHarlosam; }
};

// Counterpart of RemoteHarlo for the MIFARE SAM: its type() reports RemoteMifareSAM, and
// construction must still log "Using NXP MIFARE SAM".
class RemoteMifare : public NFC::MifareSAM
{
public:
    RemoteMifare() : NFC::MifareSAM(nullptr, {}) {}
    Type type() const override { return RemoteMifareSAM; }
};

} // namespace

// Each row builds a fresh bench and reader and checks only the log lines written during
// construction. The card lines must always appear, the row's own lines must follow in order, and
// no line may contain any of the row's absent substrings. Construction must also leave no
// selection and no pair.
TEST(DESFireCardReader, InitLogsTheCardAndTheSamItAttaches)
{
    // name doubles as the SCOPED_TRACE label and picks the bench kind; sam yields the SAM handed
    // to the reader; lines must appear in order; absent lists substrings that no line may contain.
    struct Row {
        const char* name;
        std::function<std::shared_ptr<NFC::SAM>(Bench&)> sam;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    const std::vector<Row> rows = {
        {"no SAM", [](Bench&) { return nullptr; }, {}, {"Using", "Unsupported"}},
        {"MIFARE SAM", [](Bench& b) { return b.sam; }, {"[DESFireTest] Using NXP MIFARE SAM"}, {"Harlo"}},
        {"Harlo SAM", [](Bench& b) { return b.sam; }, {"[DESFireTest] Using Harlo SAM"}, {"MIFARE"}},
        {"remote Harlo SAM", [](Bench&) { return std::make_shared<RemoteHarlo>(); },
         {"[DESFireTest] Using Harlo SAM"}, {"MIFARE"}},
        {"remote MIFARE SAM", [](Bench&) { return std::make_shared<RemoteMifare>(); },
         {"[DESFireTest] Using NXP MIFARE SAM"}, {"Harlo"}},
        {"SAM of another kind", [](Bench&) { return NFC::SAM::make(nullptr, {}, NFC::SAM::Generic); },
         {"[DESFireTest] WARN: Unsupported SAM"}, {"Using"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Only the row named "Harlo SAM" gets a Harlo bench; all others get a MIFARE bench. That
        // choice matters only for rows whose lambda returns b.sam; the other rows build their own
        // SAM or pass none.
        Bench bench(std::string(r.name) == "Harlo SAM" ? SamKind::Harlo : SamKind::Mifare);
        // The capture starts before the reader is built so that the lines its constructor writes
        // are collected.
        CardLogLines log;
        TestReader reader("DESFireTest", bench.tag, r.sam(bench));
        const std::vector<std::string> lines = log.stop();
        EXPECT_TRUE(linesInOrder(lines, {"[DESFireTest] Detected DESFire card : ", "--- DESFire EV1"}));
        EXPECT_TRUE(linesInOrder(lines, r.lines));
        for (const std::string& a : r.absent) {
            EXPECT_TRUE(noLineWith(lines, a));
        }
        EXPECT_EQ(None, reader.selected());
        EXPECT_EQ(None, reader.pair());
    }
}

// The injected fault makes the card model give no answer to the 0x60 command, which the expected
// log ties to GetVersion. Construction must still finish and log the failure, and the reader must
// stay usable for selection.
TEST(DESFireCardReader, CardWithoutVersionAnswerStillGetsAReader)
{
    Bench bench(SamKind::None);
    bench.driver->injectFault(noAnswer(0x60));
    CardLogLines log;
    TestReader reader("DESFireTest", bench.tag, nullptr);
    EXPECT_TRUE(linesInOrder(log.stop(), {"Detected DESFire card : ", "the card did not answer GetVersion"}));
    EXPECT_TRUE(reader.selectApplication(App));
}

// Steps run in order on one reader, so each one depends on what the steps before it left behind.
// Frames are cleared before each step, so commands lists only that step's traffic; 0x5A is the
// selection command that reaches the card.
TEST(DESFireCardReader, SelectionReachesTheCardOnlyWhenItMustAndFailuresForgetIt)
{
    Bench bench;
    auto reader = bench.reader();
    struct Step {
        const char* name;
        std::function<bool()> run;
        std::vector<uint8_t> commands; // what reaches the card
        uint32_t selected;
    };
    const std::vector<Step> steps = {
        {"first selection", [&] { return reader->selectApplication(App); }, {0x5A}, App},
        {"same application again", [&] { return reader->selectApplication(App); }, {}, App},
        {"a format's own failure", [&] {
             // Recording an error with setError sends nothing to the card, yet it drops the
             // selection to None, so the next selection of the same application has to reach the
             // card again.
             reader->setError("readCardInfo", "bad layout");
             return true;
         }, {}, None},
        {"same application after the failure", [&] { return reader->selectApplication(App); }, {0x5A}, App},
        {"card level", [&] { return reader->selectApplication(0); }, {0x5A}, 0},
        {"unknown application", [&] { return !reader->selectApplication(0x0BADAD); }, {0x5A}, None},
        {"card level after that failure", [&] { return reader->selectApplication(0); }, {0x5A}, 0},
    };
    // run() must return true in every step; the unknown-application step negates its call, so
    // there a failed selection counts as passing.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        bench.card->clearFrames();
        EXPECT_TRUE(s.run());
        EXPECT_EQ(s.commands, bench.commands());
        EXPECT_EQ(s.selected, reader->selected());
    }
    // The error recorded by the unknown-application step is still there after the later successful
    // card-level selection, so success does not clear error().
    EXPECT_EQ(202, reader->error().code());
    EXPECT_EQ("selectApplication: Requested Application ID not present on PICC", reader->error().what());
}

// Seeded caches survive a repeated selection that skips the card. A setError leaves the caches as
// they are but forgets the selection, so the next selection reaches the card and empties all three
// caches.
TEST(DESFireCardReader, SelectionKeepsCachesWhenRepeatedAndEmptiesThemWhenItReachesTheCard)
{
    Bench bench;
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    reader->seedCaches({1}, {1}, {3});
    ASSERT_TRUE(reader->selectApplication(App));
    EXPECT_EQ(std::set<uint32_t>{1}, reader->dataFiles());

    reader->setError("read", "anything");
    EXPECT_EQ(std::set<uint32_t>{1}, reader->dataFiles()) << "a failure keeps the caches";
    // This selection reaches the card because the setError above cleared the remembered selection,
    // and reaching the card is what empties the caches.
    ASSERT_TRUE(reader->selectApplication(App));
    EXPECT_TRUE(reader->settingsFiles().empty());
    EXPECT_TRUE(reader->dataFiles().empty());
    EXPECT_TRUE(reader->valueFiles().empty());
}

TEST(DESFireCardReader, SelectingAnotherApplicationForgetsTheAuthentication)
{
    // The card ends its session on SelectApplication: the next authentication
    // must reach it again, or the next secured command would be refused.
    Bench bench;
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticate(1, 18, false, 0x00, false, 0));
    // Selecting OtherApp must drop the pair 0x0112. Otherwise the authentication of key 1 with
    // entry 18 below would be skipped as already done.
    ASSERT_TRUE(reader->selectApplication(OtherApp));
    EXPECT_EQ(None, reader->pair());
    ASSERT_TRUE(reader->selectApplication(App));
    bench.card->clearFrames();
    ASSERT_TRUE(reader->authenticate(1, 18, false, 0x00, false, 0));
    // A full authentication shows up as two frames: the 0x0A opening and the 0xAF continuation.
    EXPECT_EQ((std::vector<uint8_t>{0x0A, 0xAF}), bench.commands());
    Bytes out;
    // The secured read succeeds only if the card has a live session, which shows that the
    // authentication above really happened.
    EXPECT_TRUE(reader->readDataFile(1, 16, out, 0, false)) << reader->error().what();
}

// The steps share one reader in order. "same pair" relies on the pair that "first" remembered, and
// "other pair" must replace it. exchanges counts the frames the card received, and 0 means the
// reader skipped the card and wrote no Authenticating line.
TEST(DESFireCardReader, RepeatedAuthenticationCostsNothingUnlessForced)
{
    Bench bench;
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    struct Step {
        const char* name;
        bool force;
        uint8_t des, sam, mode;
        size_t exchanges;
    };
    const std::vector<Step> steps = {
        {"first", false, 2, 19, 0x11, 2},
        {"same pair", false, 2, 19, 0x11, 0},
        {"same pair forced", true, 2, 19, 0x11, 2},
        {"other pair", false, 1, 18, 0x00, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        bench.card->clearFrames();
        CardLogLines log;
        EXPECT_TRUE(reader->authenticate(s.des, s.sam, s.force, s.mode, false, 0)) << reader->error().what();
        const std::vector<std::string> lines = log.stop();
        EXPECT_EQ(s.exchanges, bench.card->frames().size());
        // The pair packs the card key number above the SAM entry. For example, des 2 and sam 19
        // give 2<<8|19 = 0x0213.
        EXPECT_EQ(static_cast<uint32_t>(s.des << 8 | s.sam), reader->pair());
        EXPECT_EQ(s.des, bench.card->authenticatedKey());
        if (s.exchanges) {
            EXPECT_TRUE(linesInOrder(lines, {String::format("Authenticating         : des=%02x, sam=%02x, authMode=%02x",
                                                            s.des, s.sam, s.mode)}));
        } else {
            EXPECT_TRUE(noLineWith(lines, "Authenticating"));
        }
    }
}

TEST(DESFireCardReader, FailedAuthenticationForgetsSelectionAndPair)
{
    Bench bench;
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticate(1, 18, false, 0x00, false, 0));
    // SAM entry 18 holds the key for card key 1, so the card refuses key 2. The test expects this
    // failure to clear both the selection and the pair.
    EXPECT_FALSE(reader->authenticate(2, 18, false, 0x00, false, 0)) << "entry 18 is not card key 2";
    EXPECT_EQ("authenticate: Current authentication status does not allow the requested command",
              reader->error().what());
    EXPECT_EQ(None, reader->selected());
    EXPECT_EQ(None, reader->pair());
}

// Without a SAM, the default key is used for card key 0 even though des=2 is asked for, through
// the 0x1A and 0xAF frames. The pair still records the requested 0x0213, so repeating the same
// request sends nothing to the card.
TEST(DESFireCardReader, WithoutSamCardKeyZeroIsAuthenticatedWithTheDefaultKey)
{
    Bench bench(SamKind::None);
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    bench.card->clearFrames();
    CardLogLines log;
    ASSERT_TRUE(reader->authenticate(2, 19, false, 0x11, false, 0)) << reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[DESFireTest] Authenticating (default)"}));
    EXPECT_EQ(0, bench.card->authenticatedKey());
    EXPECT_EQ((std::vector<uint8_t>{0x1A, 0xAF}), bench.commands());
    EXPECT_EQ(0x0213u, reader->pair());
    bench.card->clearFrames();
    EXPECT_TRUE(reader->authenticate(2, 19, false, 0x11, false, 0));
    EXPECT_TRUE(bench.card->frames().empty());
}

// The card model's key 0 is set to siteKey, and the same value is installed as the Secrets default
// key.
TEST(DESFireCardReader, DefaultKeyComesFromTheSecrets)
{
    const Bytes siteKey = seq(0x21, 16);
    Bench bench(SamKind::None, [&](SimDESFire& c) { c.setKey(App, 0, siteKey); });
    const RFID::Secrets saved = RFID::Secrets::current();
    RFID::Secrets secrets = saved;
    secrets.setDesfireDefaultKey(siteKey);
    RFID::Secrets::install(secrets);
    auto reader = bench.reader();
    // The saved Secrets are put back right after construction, yet the authentications below still
    // succeed with siteKey. The reader therefore takes the default key when it is built, not when
    // it authenticates.
    RFID::Secrets::install(saved);

    ASSERT_TRUE(reader->selectApplication(App));
    EXPECT_TRUE(reader->authenticate(0, 0, false, 0x00, false, 0)) << reader->error().what();
    // An empty fixed key means the default key. ZeroKey differs from siteKey, so the card refuses
    // it on the next line.
    EXPECT_TRUE(reader->authenticate(0, Bytes())) << "an empty fixed key is the default key";
    EXPECT_FALSE(reader->authenticate(0, ZeroKey));
}

// An unsupported SAM makes authentication fail with code 202 before any frame is sent, and it
// never tries the default key the way the no-SAM path does.
TEST(DESFireCardReader, UnsupportedSamNeverFallsBackToTheDefaultKey)
{
    Bench bench(SamKind::Unsupported);
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    bench.card->clearFrames();
    EXPECT_FALSE(reader->authenticate(0, 14, false, 0x00, false, 0));
    EXPECT_EQ(202, reader->error().code());
    EXPECT_EQ("authenticate: Unsupported SAM", reader->error().what());
    EXPECT_TRUE(bench.card->frames().empty());
    EXPECT_FALSE(bench.card->authenticated());
}

TEST(DESFireCardReader, AuthenticationByName)
{
    Bench bench;
    // Each name maps to a card key number and a Key whose first argument is the SAM entry. For
    // example, PRK2 gives des 2 and entry 19, which is 0x13 in the log.
    RFID::DESFireCardReader::KeyMap keys = {
        {"PRK2", {2, std::make_shared<RFID::Key>(19, 0)}},
        {"CAK", {0, std::make_shared<RFID::Key>(17, 0)}},
    };
    auto reader = bench.reader(std::move(keys));
    ASSERT_TRUE(reader->selectApplication(App));
    CardLogLines log;
    ASSERT_TRUE(reader->authenticate("PRK2")) << reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"Authenticating         : des=02, sam=13, authMode=11"}));
    EXPECT_EQ(2, bench.card->authenticatedKey()) << "entry 19 diversified with the UID";
    EXPECT_EQ(0x0213u, reader->pair());

    // Lookup is case-sensitive: "prk2" fails with code 202, and the failure clears the pair
    // remembered for PRK2.
    EXPECT_FALSE(reader->authenticate("prk2"));
    EXPECT_EQ(202, reader->error().code());
    EXPECT_EQ("authenticate: Invalid key requested for authentication", reader->error().what());
    EXPECT_EQ(None, reader->pair());
}

TEST(DESFireCardReader, FixedKeyAuthenticationNeitherSkipsOnNorChangesThePair)
{
    Bench bench;
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticate(1, 18, false, 0x00, false, 0));
    // Two rounds show that a fixed-key authentication always reaches the card, even right after an
    // identical one. The pair stays the 0x0112 left by the SAM authentication before the loop.
    for (int round = 0; round < 2; ++round) {
        bench.card->clearFrames();
        CardLogLines log;
        EXPECT_TRUE(reader->authenticate(1, Key18)) << reader->error().what();
        EXPECT_TRUE(linesInOrder(log.stop(), {"Authenticating (fixed key) : des=01"}));
        EXPECT_EQ((std::vector<uint8_t>{0x1A, 0xAF}), bench.commands());
        EXPECT_EQ(0x0112u, reader->pair());
    }
    EXPECT_FALSE(reader->authenticate(1, ZeroKey));
    EXPECT_EQ("authenticate: Current authentication status does not allow the requested command",
              reader->error().what());
}

TEST(DESFireCardReader, AesAuthenticationThroughTheHarloSam)
{
    // The diversification input is two bytes 0x01 0x00 followed by eight bytes of data. The
    // model's cardKey for entry 51 with those two bytes and the data gives the AES key stored as
    // key 2 of application A1A2A3.
    const Bytes divData = seq(0xA0, 8);
    const Bytes divInput = cat({0x01, 0x00}, divData);
    std::shared_ptr<Sim::HarloSamModel> model = Sim::HarloSamModel::make();
    const Bytes aesKey = model->cardKey(51, 0x01, 0x00, divData);
    const auto aesApp = [&](SimDESFire& c) {
        c.addApplication(0xA1A2A3, 0x0F, SimDESFire::KeyType::AES, 3);
        c.setKey(0xA1A2A3, 2, aesKey);
    };

    // commands lists the frames the card must receive (0xAA opens the AES exchange, 0xAF continues
    // it). error holds the expected full what() text. abortsSam marks the row whose part 2 must be
    // aborted.
    struct Row {
        const char* name;
        SamKind kind;
        Bytes divInput;
        uint8_t samEntry;
        std::string error; // empty: success
        std::vector<uint8_t> commands;
        bool abortsSam; // the SAM's part 2 got sixteen zero bytes
    };
    // Rows in order: no SAM and the MIFARE SAM fail without card traffic, input too short is
    // refused before the SAM is asked, a first byte of 0x07 makes the SAM refuse after 0xAA, and
    // entry 52 derives the wrong key so the card refuses part 2.
    const std::vector<Row> rows = {
        {"no SAM", SamKind::None, divInput, 51, "authenticateAES: No active SAM", {}, false},
        {"MIFARE SAM", SamKind::Mifare, divInput, 51, "authenticateAES: Unsupported SAM", {}, false},
        {"input of one byte", SamKind::Harlo, {0x01}, 51,
         "authenticateAES: Diversification input shorter than two bytes", {}, false},
        {"SAM refuses the centre", SamKind::Harlo, cat({0x07, 0x00}, divData), 51,
         "authenticateAES: " + NFC::Harlosam::errorToStr(static_cast<NFC::Harlosam::ErrorCode>(0x91A2)), {0xAA},
         false},
        {"card refuses part 2", SamKind::Harlo, divInput, 52,
         "authenticateAES: Current authentication status does not allow the requested command", {0xAA, 0xAF}, true},
        {"success", SamKind::Harlo, divInput, 51, "", {0xAA, 0xAF}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench bench(r.kind, aesApp);
        auto reader = bench.reader();
        ASSERT_TRUE(reader->selectApplication(0xA1A2A3));
        // Seeding the caches before authenticating lets the success row check that an AES
        // authentication keeps them.
        reader->seedCaches({1}, {1}, {1});
        bench.card->clearFrames();
        if (bench.harloModel)
            bench.harloModel->clearFrames();
        CardLogLines log;
        const bool ok = reader->authenticateAES(2, r.samEntry, r.divInput);
        const std::vector<std::string> lines = log.stop();
        // The Authenticating (AES) line is expected for every row, failing ones included. It is
        // therefore written before any check on the SAM or the input.
        EXPECT_TRUE(linesInOrder(lines, {String::format("Authenticating (AES)   : des=02, sam=%02x, divInput=%s",
                                                        r.samEntry, String::toHex(r.divInput).c_str())}));
        EXPECT_EQ(r.commands, bench.commands());
        if (r.error.empty()) {
            EXPECT_TRUE(ok) << reader->error().what();
            EXPECT_EQ(2, bench.card->authenticatedKey());
            EXPECT_EQ(static_cast<uint32_t>(0x0200 | r.samEntry), reader->pair());
            EXPECT_EQ(std::set<uint32_t>{1}, reader->dataFiles()) << "caches kept";
            bench.card->clearFrames();
            // A repeat with the same card key and entry matches the remembered pair and sends no
            // frame.
            EXPECT_TRUE(reader->authenticateAES(2, r.samEntry, r.divInput));
            EXPECT_TRUE(bench.card->frames().empty()) << "the remembered pair";
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(r.error, reader->error().what());
            EXPECT_EQ(None, reader->pair());
        }
        if (r.kind == SamKind::Harlo && r.divInput.size() < 2) {
            EXPECT_TRUE(bench.harloModel->frames().empty()) << "the SAM is not asked";
        }
        if (r.abortsSam) {
            // In the part-2 failure, the last 0x0A frame the Harlo model received must carry
            // sixteen zero bytes.
            auto part2 = bench.lastHarloFrame(0x0A);
            ASSERT_TRUE(part2);
            EXPECT_EQ(Bytes(16, 0x00), part2->data);
        }
    }
}

// With no SAM, both reload and balance return false and log "No active SAM!" once each. They leave
// the earlier error untouched, write no balance line and send nothing to the card.
TEST(DESFireCardReader, ReloadAndBalanceWithoutSamOnlyWarn)
{
    Bench bench(SamKind::None);
    auto reader = bench.reader();
    reader->setError("earlier", "error");
    const RFID::Error before = reader->error();
    Bytes cardId(8, 1), sn(4, 2), value(4, 3), command(6, 4), out;
    uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
    CardLogLines log;
    EXPECT_FALSE(reader->authForReload(4, 53, 1, cardId, 2, sn, value, command, out));
    EXPECT_FALSE(reader->getSAMbalanceData(a, b, c, d, e));
    const std::vector<std::string> lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {"[DESFireTest] No active SAM!", "[DESFireTest] No active SAM!"}));
    EXPECT_TRUE(noLineWith(lines, "Getting SAM balance"));
    EXPECT_EQ(before.what(), reader->error().what());
    EXPECT_TRUE(bench.card->frames().empty());
}

// The model's five balances are set to distinct values so that the check on the outputs catches
// any swap in their order.
TEST(DESFireCardReader, BalanceOfTheHarloSamInTheOrderTheFormatsReadIt)
{
    Bench bench(SamKind::Harlo);
    Sim::HarloSamModel::Balances& bal = bench.harloModel->balances();
    bal.samTransSN = 17;
    bal.countBal = 23;
    bal.daysBal = 29;
    bal.minutesBal = 31;
    bal.valueBal = 37;
    auto reader = bench.reader();
    uint32_t transSN = 0, count = 0, days = 0, minutes = 0, value = 0;
    CardLogLines log;
    ASSERT_TRUE(reader->getSAMbalanceData(transSN, count, days, minutes, value)) << reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"Getting SAM balance..."}));
    EXPECT_EQ((std::vector<uint32_t>{17, 23, 29, 31, 37}), (std::vector<uint32_t>{transSN, count, days, minutes, value}));
}

// With the MIFARE SAM, reloading fails and the error is "Unknown error".
TEST(DESFireCardReader, MifareSamCannotReload)
{
    Bench bench;
    auto reader = bench.reader();
    Bytes cardId(8, 1), sn(4, 2), value(4, 3), command(6, 4), out;
    EXPECT_FALSE(reader->authForReload(4, 53, 1, cardId, 2, sn, value, command, out));
    EXPECT_EQ("authForReload: Unknown error", reader->error().what());
}

TEST(DESFireCardReader, ApplicationList)
{
    Bench bench;
    auto reader = bench.reader();
    // Pre-filling aids with 99 shows that getApplicationIds replaces the vector's contents rather
    // than appending to it.
    std::vector<uint32_t> aids{99};
    CardLogLines log;
    ASSERT_TRUE(reader->getApplicationIds(aids));
    EXPECT_TRUE(linesInOrder(log.stop(), {"Gettting Application IDs"}));
    EXPECT_EQ((std::vector<uint32_t>{App, OtherApp}), aids);
    EXPECT_TRUE(reader->findApplicationId(OtherApp));
    EXPECT_FALSE(reader->findApplicationId(0x0BADAD));
    // The value has a bit set above the 24 bits of App, so it must not match; the comparison uses
    // all 32 bits.
    EXPECT_FALSE(reader->findApplicationId(0x01000000 | App)) << "the whole 32-bit value is compared";

    // After the fault, findApplicationId fails and the error comes from getApplicationIds, so
    // every lookup asks the card again.
    bench.driver->injectFault(noAnswer(0x6A));
    EXPECT_FALSE(reader->findApplicationId(App));
    EXPECT_EQ("getApplicationIds: Timeout waiting for transponder response", reader->error().what());
}

// The key values, the diversified old key and the session key must not appear in the log, either
// as their full hex or as the first 16 hex characters (8 bytes).
TEST(DESFireCardReader, NoKeyValueReachesTheLog)
{
    Bench bench(SamKind::None);
    auto reader = bench.reader();
    const Bytes newKey = seq(0xC1, 16);
    CardLogLines log;
    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticate(1, Key18)) << reader->error().what();
    ASSERT_TRUE(reader->authenticate(0, Bytes())) << reader->error().what();
    // The session key is read after the default-key authentication of key 0, which is the session
    // the key change below runs under.
    const Bytes session = bench.card->sessionKey();
    // changeKeyPICC takes the new value and the current value of key 2, here Key19 diversified
    // with the card UID. The card model must then hold newKey as key 2.
    ASSERT_TRUE(reader->changeKeyPICC(2, newKey, diversified(Key19, bench.card->uid()))) << reader->error().what();
    const std::vector<std::string> lines = log.stop();
    EXPECT_EQ(newKey, bench.card->application(App).keys[2].value);
    ASSERT_FALSE(session.empty());
    for (const Bytes& secret : {Key18, newKey, diversified(Key19, bench.card->uid()), session}) {
        const std::string hex = String::toHex(secret);
        EXPECT_TRUE(noLineWith(lines, hex));
        EXPECT_TRUE(noLineWith(lines, hex.substr(0, 16)));
    }
    EXPECT_TRUE(linesInOrder(lines, {"Changing PICC Key : keyNo=2"}));
}
