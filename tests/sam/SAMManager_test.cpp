// The SAM manager against SAM models in the slots of the simulated reader,
// with its files in a private working directory and, for the key server, a
// real FTP server on the loopback interface.

#include "sam/SAMManager.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sam/MifareSAM.h"
#include "sim/HarloSamModel.h"
#include "sim/MifareSamModel.h"
#include "sim/SimUltralight.h"
#include "support/FtpTestServer.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

using namespace samtest;
using RFID::SAMManager;
using Model = Sim::MifareSamModel;
namespace fs = std::filesystem;

namespace {

// Keys shared by the tests: the master key a model is built with, the unlock key that
// personalisedAV2 and the personalisation stores use, and a key that fits neither.
const Bytes MasterKey = seq16(0x10);
const Bytes UnlockKey = seq16(0x40);
const Bytes WrongKey = seq16(0x70);

// Reads a whole file in binary mode; a file that cannot be opened gives an empty string, so a
// missing status file compares as "" rather than failing.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file and writes the text unchanged, with no newline added; the parent
// directory must already exist, since nothing is created for it.
void put(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Counts occurrences of the needle, overlapping ones included, because each search restarts one
// character past the last hit: "aaa" holds "aa" twice.
size_t countOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The log as standard error receives it, for one test.
struct StderrLog {
    StderrLog()
    {
        Log::open("varnel-test", true, false);
        Log::setLevel(Log::Level::Debug);
        testing::internal::CaptureStderr();
    }
    // gtest capture has to be ended exactly once, so a test that never asked for the text still
    // ends it here.
    ~StderrLog()
    {
        if (!taken)
            testing::internal::GetCapturedStderr();
    }
    // Ends the capture and hands back everything written since construction; later output is no
    // longer captured.
    std::string text()
    {
        taken = true;
        return testing::internal::GetCapturedStderr();
    }
    bool taken = false;
};

// Writes the SAM template string into KUC entries 12..15 of a model, as a
// personalisation leaves it: four characters a limit, the first in the
// least significant byte.
void setTemplate(Model& model, const std::string& name)
{
    std::string padded = name.substr(0, 16);
    padded.resize(16, '\0');
    for (int e = 0; e < 4; ++e) {
        uint32_t limit = 0;
        for (int i = 3; i >= 0; --i)
            limit = limit << 8 | uint8_t(padded[size_t(e * 4 + i)]);
        model.kucEntry(12 + e).limit = limit;
    }
}

// A personalised AV2 SAM in AV2 mode: master key at entry 0, the unlock key
// at entry 1, locked, with a template.
std::shared_ptr<Model> personalisedAV2(const std::string& templateName = "site-a")
{
    // Entry 1 holds the unlock key in all three key slots with versions 0, 1 and 2; it is marked
    // used and carries the unlock key set, and the model is then locked, so only that key should
    // unlock it.
    auto m = Model::av2WithMaster(MasterKey);
    Model::KeyEntry& e = m->keyEntry(1);
    e.keyA = e.keyB = e.keyC = UnlockKey;
    e.verB = 1;
    e.verC = 2;
    e.setSet(AesUnlockSet);
    e.used = true;
    setTemplate(*m, templateName);
    m->setLocked(true);
    return m;
}

// A built-in unlock key with an explicit key entry position, for ScopedUnlockKeys.
RFID::Secrets::UnlockKey builtIn(const std::string& name, int position, const Bytes& value)
{
    RFID::Secrets::UnlockKey k;
    k.name = name;
    k.position = position;
    k.value = value;
    return k;
}

class SAMManagerTest : public ::testing::Test
{
protected:
    // setAfterRestart(true) makes the first manager made by each test act as the first of the
    // process, which is what reads, creates or repairs the status file; the key store directory is
    // relative to the test's working directory.
    SAMManagerTest()
    {
        SAMManager::setAfterRestart(true);
        config.setSamKeyStorePath("./keystore");
        setLocal(false);
    }

    // Local SAMs: an empty "samServer" topic list.
    void setLocal(bool local)
    {
        // A default SAMServer has no topics, which the manager takes as local SAMs whose enable
        // flags are kept; any topic means remote mode, where flags are not kept.
        RFID::Config::SAMServer server;
        if (!local)
            server.topics = {"pexo/rfid", "pexo/+/rfid", "pexo/+/+/rfid"};
        config.setSamServer(server);
    }

    // Config takes the HSM settings through fromJson, so a malformed value is handled as it would
    // be from a real configuration file.
    void setHsm(const nlohmann::json& hsm) { config.fromJson({{"hsm", hsm}}); }

    // The reader is opened once per test and shared by every manager the test makes, so a second
    // manager sees the same simulated slots and SAMs.
    std::shared_ptr<SAMManager> make()
    {
        if (!reader)
            reader = openReader(sim);
        auto m = std::make_shared<SAMManager>(reader, config);
        m->samFound.connect([this](std::shared_ptr<RFID::SAM> s) { record("found", s); });
        m->samRemoved.connect([this](std::shared_ptr<RFID::SAM> s) { record("removed", s); });
        m->samChanged.connect([this](std::shared_ptr<RFID::SAM> s) { record("changed", s); });
        return m;
    }

    // Each event is recorded as its name and the SAM's slot, e.g. "found 1"; the mutex lets
    // signals raised on other threads append while the test takes the list.
    void record(const char* what, const std::shared_ptr<RFID::SAM>& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::string(what) + " " + std::to_string(s->info().slot));
    }

    // Swapping the list out means each check sees only the events since the previous take.
    std::vector<std::string> takeEvents()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }

    // The assertion ends only this helper on failure, so callers go on; the directory is created
    // first because KeyStore::save is given only a file path.
    void writeStore(const std::string& path, RFID::KeyStore store)
    {
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(store.save(path)) << path;
    }

    // Members are built in declaration order: the working directory comes first so every file a
    // manager writes lands in it, and the built-in unlock key list starts empty unless a test sets
    // its own.
    ScopedWorkDir work;
    ScopedUnlockKeys unlockKeys{{}};
    std::shared_ptr<SimDriver> sim = SimDriver::make(4);
    std::shared_ptr<NFC::Reader> reader;
    RFID::Config config;
    std::mutex mutex;
    std::vector<std::string> events;
};

using Events = std::vector<std::string>;

// ---------------------------------------------------------------- probing

TEST_F(SAMManagerTest, SamsAreFoundRemovedAndFoundAgainAcrossSweeps)
{
    // The built-in key is the model's master key, so the first sweep unlocks the SAM with it.
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, MasterKey)});
    auto model = Model::av2WithMaster(MasterKey);
    sim->putSam(1, model);
    auto m = make();

    m->probe();
    EXPECT_EQ(takeEvents(), Events{"found 1"});
    // slots() has one flag per slot of the four-slot simulated reader, true only where a SAM is
    // held.
    EXPECT_EQ(m->slots(), (std::vector<bool>{false, true, false, false}));
    ASSERT_EQ(m->sams().size(), 1u);
    auto first = m->sam(1);
    EXPECT_TRUE(first->info().unlocked);
    EXPECT_EQ(m->findSAM(first->info().uid), first);
    EXPECT_EQ(m->activeSam(), first);

    m->probe(); // nothing changed
    EXPECT_TRUE(takeEvents().empty());

    sim->removeSam(1);
    m->probe();
    EXPECT_EQ(takeEvents(), Events{"removed 1"});
    EXPECT_EQ(m->slots(), (std::vector<bool>(4, false)));
    // The active SAM is looked up by the remembered slot number; with that slot empty there is
    // none.
    EXPECT_FALSE(m->activeSam()); // the slot number stays, the SAM is gone
    m->probe(); // the empty slot is tried again and gives nothing
    EXPECT_TRUE(takeEvents().empty());

    sim->putSam(1, model);
    m->probe();
    EXPECT_EQ(takeEvents(), Events{"found 1"});
    // Put back, the SAM is read and unlocked afresh, so a new record replaces the one that was
    // removed.
    EXPECT_NE(m->sam(1), first);
    EXPECT_TRUE(m->sam(1)->info().unlocked);
}

// A SAM whose command did not reach it is checked at the next pass, not a
// probe period later; its emptied slot is tried again until a SAM is back.
TEST_F(SAMManagerTest, ASamThatStopsAnsweringIsCheckedAtTheNextPass)
{
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, MasterKey)});
    auto model = Model::av2WithMaster(MasterKey);
    sim->putSam(0, model);
    sim->putSam(1, Model::av2WithMaster(MasterKey));
    auto m = make();
    m->probe();
    EXPECT_EQ(takeEvents(), (Events{"found 0", "found 1"}));
    // The cast reaches the SAM's own commands, so a command sent outside the manager can fail and
    // leave the slot for the manager to check.
    auto nfc0 = std::dynamic_pointer_cast<NFC::MifareSAM>(m->sam(0)->nfcSam());
    ASSERT_TRUE(nfc0);
    NFC::MifareSAM::Version version;

    // SAMs that answer wait for the probe period: nothing is sent.
    sim->clearTrace();
    // With no failed command, nothing is sent on the bus: the trace stays empty.
    EXPECT_FALSE(m->checkFailedSlots());
    EXPECT_TRUE(sim->trace().empty());

    // One lost command of a SAM that is still there: checked once, kept.
    SimFault lost;
    lost.kind = SimFault::NoAnswer;
    lost.slot = 0;
    // One command on slot 0 goes unanswered; the SAM model itself stays in place.
    sim->injectFault(lost);
    EXPECT_NE(nfc0->getVersion(version), NFC::MifareSAM::Success);
    sim->clearTrace();
    EXPECT_FALSE(m->checkFailedSlots());
    EXPECT_FALSE(sim->trace().empty()) << "the SAM was checked";
    EXPECT_TRUE(takeEvents().empty());
    sim->clearTrace();
    EXPECT_FALSE(m->checkFailedSlots());
    EXPECT_TRUE(sim->trace().empty()) << "and only once";

    // Pulled: its next command fails, the next pass removes it.
    sim->removeSam(0);
    EXPECT_NE(nfc0->getVersion(version), NFC::MifareSAM::Success);
    // The check fails now, so true is returned and the SAM is removed while slot 1 is untouched.
    EXPECT_TRUE(m->checkFailedSlots());
    EXPECT_EQ(takeEvents(), Events{"removed 0"});
    EXPECT_FALSE(m->sam(0));
    EXPECT_TRUE(m->sam(1)) << "the other slot is left alone";

    // Back in its slot: found and unlocked again within a retry period.
    sim->putSam(0, model);
    // The emptied slot is retried by later passes; polling until one returns true lets the retry
    // period pass.
    EXPECT_TRUE(rfidtest::eventually([&] { return m->checkFailedSlots(); }, 30000));
    EXPECT_EQ(takeEvents(), Events{"found 0"});
    ASSERT_TRUE(m->sam(0));
    EXPECT_TRUE(m->sam(0)->info().unlocked);
    sim->clearTrace();
    EXPECT_FALSE(m->checkFailedSlots());
    EXPECT_TRUE(sim->trace().empty()) << "nothing left to watch";
}

TEST_F(SAMManagerTest, SamFailingItsCheckIsRemovedAndBroughtUpInTheSameSweep)
{
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, MasterKey)});
    sim->putSam(0, Model::av2WithMaster(MasterKey));
    auto m = make();
    m->probe();
    takeEvents();
    auto before = m->sam(0);

    SimFault lost;
    lost.kind = SimFault::NoAnswer;
    lost.slot = 0;
    // The probe's check of slot 0 meets the lost answer, so the SAM is dropped and found again
    // within the same probe, in that order.
    sim->injectFault(lost);
    m->probe();
    EXPECT_EQ(takeEvents(), (Events{"removed 0", "found 0"}));
    ASSERT_TRUE(m->sam(0));
    EXPECT_NE(m->sam(0), before);
    EXPECT_TRUE(m->sam(0)->info().unlocked);

    // Found again, the slot is no longer watched: pulled now, the SAM stays
    // listed until a command or the next probe finds it gone.
    sim->clearTrace();
    EXPECT_FALSE(m->checkFailedSlots());
    EXPECT_TRUE(sim->trace().empty()) << "nothing left to watch";
    // With nothing watched, a pulled SAM is not noticed by checkFailedSlots, so it stays listed
    // and no event is emitted.
    sim->removeSam(0);
    EXPECT_FALSE(m->checkFailedSlots());
    EXPECT_TRUE(m->sam(0));
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(SAMManagerTest, EachKindOfSamIsReportedLockedOrUnlocked)
{
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, MasterKey)});
    sim->putSam(0, Model::av2WithMaster(MasterKey));
    // A master key no built-in key matches: the SAM is found but stays locked.
    sim->putSam(1, Model::av2WithMaster(WrongKey)); // no key fits
    // A SAM known only by its answer to reset, which the manager lists without unlocking.
    sim->putSam(3, std::make_shared<rfidtest::AtrSam>(std::vector<uint8_t>{0x3B, 0x02, 0x14, 0x50}));
    StderrLog log;
    auto m = make();
    m->probe();
    std::string text = log.text();

    EXPECT_EQ(takeEvents(), (Events{"found 0", "found 1", "found 3"}));
    struct Row {
        int slot;
        bool unlocked;
    };
    for (const Row& row : {Row{0, true}, Row{1, false}, Row{3, false}}) {
        SCOPED_TRACE("slot " + std::to_string(row.slot));
        auto s = m->sam(row.slot);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->info().unlocked, row.unlocked);
    }
    // The key cache names entries after slot numbers; only slot 0, the one unlocked, gained an
    // entry.
    EXPECT_TRUE(m->keyCache().find("0"));
    EXPECT_FALSE(m->keyCache().find("1"));
    EXPECT_FALSE(m->keyCache().find("3"));
    // A slot table at construction; a SAM with no key that fits is tried
    // three times per cached key ("builtin-a" and "0").
    EXPECT_NE(text.find("[SAMManager] Number of Slots   : 4"), std::string::npos);
    // The slot table uses the same slot numbers as the events: slot 1 holds a SAM and slot 2 is
    // empty, which is also logged as a SAM that could not be turned on.
    EXPECT_NE(text.find("[SAMManager] SAM Slot #1       : Present"), std::string::npos);
    EXPECT_NE(text.find("[SAMManager] SAM Slot #2       : Not Present"), std::string::npos);
    EXPECT_NE(text.find("[SAMManager] ERROR: Could not turn on SAM in slot #2"), std::string::npos);
    // Three attempts for each of the two cached keys make six.
    EXPECT_EQ(countOf(text, "Unlocking SAM in slot #1 (attempt"), 6u);
    // The key's value in hex must never reach the log.
    EXPECT_EQ(text.find(String::toHex(MasterKey)), std::string::npos);
}

TEST_F(SAMManagerTest, HarloSamTakesTheFirstKeyOfAValidLength)
{
    auto m = make();
    // The Harlo record sits in slot 2 and reports type 4.
    auto harlo = harloRecord(sim, 2);
    ASSERT_EQ(harlo->info().type, 4);
    // An 8-byte key is refused with 307 and nothing is cached for slot 2.
    EXPECT_EQ(m->unlockSAM(harlo, std::make_shared<RFID::Key>(0, 0, Bytes(8, 1)), 3).code(), 307);
    EXPECT_FALSE(m->keyCache().find("2"));
    // A 16-byte key is accepted although it is not the master key, and it is cached under the slot
    // number with the position it was given.
    EXPECT_EQ(m->unlockSAM(harlo, std::make_shared<RFID::Key>(5, 0, WrongKey), 3).code(), 0);
    EXPECT_TRUE(harlo->info().unlocked);
    ASSERT_TRUE(m->keyCache().find("2"));
    EXPECT_EQ(m->keyCache().find("2")->position(), 5);

    m->addSAM(harlo);
    nlohmann::json response;
    // Personalize with a null key store is refused as a bad parameter, 306, before the SAM type
    // matters.
    EXPECT_EQ(m->executeSamCommand(2, 0, "personalize", {{"keys", nlohmann::json::array({nullptr})}}, response)
                  .code(),
              306);
    writeStore("keystore/site-a.dat", personalisationStore(MasterKey, UnlockKey));
    // A valid store from the key store directory gets past the parameters, and the Harlo SAM then
    // answers 305, as it does for getVersion; the response stays null.
    EXPECT_EQ(m->executeSamCommand(2, 0, "personalize", {{"keys", "site-a.dat"}}, response).code(), 305);
    EXPECT_EQ(m->executeSamCommand(2, 0, "getVersion", {}, response).code(), 305);
    EXPECT_TRUE(response.is_null());
}

TEST_F(SAMManagerTest, SlotsAndTheMapFollowSlotNumbers)
{
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, MasterKey)});
    sim->putSam(1, Model::av2WithMaster(MasterKey));
    auto m = make();
    m->probe();
    takeEvents();

    // A SAM numbered beyond the reader's slots (as a remote SAM would be).
    auto other = SimDriver::make(8);
    other->putSam(7, Model::av2WithMaster(MasterKey));
    auto far = std::make_shared<RFID::SAM>(openReader(other)->turnOnSam(7));
    m->addSAM(far);
    // slots() follows the reader, so a SAM with a number beyond the reader's slots changes neither
    // its size nor its flags.
    EXPECT_EQ(m->slots(), (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(m->sams().size(), 2u);
    // sams() comes in slot number order, so the SAM numbered 7 is last.
    EXPECT_EQ(m->sams().back(), far);

    // A SAM stored under a taken number replaces the one there, silently.
    StderrLog log;
    // A second record for slot 7 that is never stored, for the removal check below.
    auto replacement = std::make_shared<RFID::SAM>(openReader(other)->turnOnSam(7));
    auto old = m->sam(1);
    other->putSam(1, Model::av2WithMaster(MasterKey));
    auto sameSlot = std::make_shared<RFID::SAM>(openReader(other)->turnOnSam(1));
    // A SAM stored under a number already taken replaces the one there; only the log tells.
    m->addSAM(sameSlot);
    EXPECT_NE(log.text().find("[SAMManager] SAM already exists. Overwritting."), std::string::npos);
    EXPECT_EQ(m->sam(1), sameSlot);
    // Removing the replaced SAM leaves the new one where it is.
    EXPECT_FALSE(m->removeSAM(old));
    EXPECT_EQ(m->sam(1), sameSlot);
    EXPECT_FALSE(m->removeSAM(replacement));
    EXPECT_TRUE(m->removeSAM(far));
    EXPECT_FALSE(m->sam(7));
    // addSAM and removeSAM emitted no signals here.
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(SAMManagerTest, SettingsOfTheWrongFormAreLoggedAndTheSamsStillComeUp)
{
    // Each setting has a value of the wrong JSON type: topics a number, host a number, template a
    // boolean.
    config.fromJson({{"samServer", {{"topics", 5}}}, {"hsm", {{"host", 7}, {"template", false}}}});
    writeStore("keystore/site-a.dat", personalisationStore(MasterKey, UnlockKey));
    sim->putSam(0, Model::blankAV2());
    sim->putSam(1, personalisedAV2("site-a"));
    StderrLog log;
    auto m = make();
    m->probe();
    std::string text = log.text();
    EXPECT_EQ(takeEvents(), (Events{"found 0", "found 1"}));
    // The blank SAM is personalised from the key store file, taking the file's name as its
    // template, despite the bad settings.
    EXPECT_TRUE(m->sam(0)->info().unlocked);
    EXPECT_EQ(m->sam(0)->info().templateName, "site-a");
    // With the topics setting unreadable there are no topics, and disable succeeding without
    // effect shows the manager is not keeping flags.
    EXPECT_EQ(m->disableSam(0).code(), 0) << "no local SAMs: nothing to do";
    EXPECT_TRUE(m->sam(0)->isEnabled());
    // The type error is logged under the manager's tag.
    EXPECT_NE(text.find("[SAMManager] ERROR: [json.exception.type_error"), std::string::npos) << text;
}

// ---------------------------------------------------------------- the status file

struct StatusFileCase {
    // name names the generated test; local picks the mode; initial is what the status file holds
    // first; after is what it must hold once the manager is made; flags is what statuses() must
    // return; logged is a text that must appear after the "[SAMManager] " tag.
    const char* name;
    bool local;
    const char* initial; // nullptr: no file
    const char* after;   // nullptr: no file
    const char* flags;
    const char* logged;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const StatusFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class StatusFileTest : public SAMManagerTest, public ::testing::WithParamInterface<StatusFileCase>
{
};

// Each case runs against the first manager of the process, since the fixture sets
// setAfterRestart(true).
TEST_P(StatusFileTest, FirstManagerReadsCreatesOrRepairsTheFile)
{
    const StatusFileCase& c = GetParam();
    setLocal(c.local);
    // A null initial means the test starts with no file at all.
    if (c.initial)
        put(SAMManager::StatusFile, c.initial);
    StderrLog log;
    auto m = make();
    std::string text = log.text();
    // A null after means the file must not exist once the manager is made.
    if (c.after) {
        EXPECT_EQ(slurp(SAMManager::StatusFile), c.after);
    } else {
        EXPECT_FALSE(fs::exists(SAMManager::StatusFile));
    }
    EXPECT_EQ(m->statuses(), c.flags);
    EXPECT_NE(text.find(std::string("[SAMManager] ") + c.logged), std::string::npos) << text;
}

// In local mode a missing or unreadable file is written with ten enabled flags, while in remote
// mode it is never written and the flags start enabled. "000000000\n" is ten characters, so it is
// expected back exactly as it is, newline included, while five flags give the ten-flag default.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusFileTest,
    ::testing::Values(
        StatusFileCase{"MissingLocalIsCreated", true, nullptr, "1111111111", "1111111111", "Cached Keys"},
        StatusFileCase{"MissingRemoteStaysMissing", false, nullptr, nullptr, "1111111111",
                       "Status file will be initialized from reader with local SAMs"},
        StatusFileCase{"TenFlags", true, "0100000001", "0100000001", "0100000001",
                       "'SAMstatuses' file successfully read: 0100000001"},
        StatusFileCase{"TenFlagsAndNewline", true, "0000000000\n", "0000000000\n", "0000000000",
                       "'SAMstatuses' file successfully read: 0000000000"},
        StatusFileCase{"NineFlagsAndNewline", true, "000000000\n", "000000000\n", "000000000\n",
                       "'SAMstatuses' file successfully read"},
        StatusFileCase{"FiveFlagsLocalIsRewritten", true, "00000", "1111111111", "1111111111",
                       "INTERNAL ERROR - statuses found in 'SAMstatuses' file was: 5. Should be: 10 ===> Starting "
                       "with deafult status 'enabled'"},
        StatusFileCase{"FiveFlagsRemoteIsKept", false, "00000", "00000", "1111111111",
                       "INTERNAL ERROR - statuses found in 'SAMstatuses' file was: 5. Should be: 10"},
        StatusFileCase{"EmptyLocalIsRewritten", true, "", "1111111111", "1111111111",
                       "INTERNAL ERROR - FAILED TO READ statuses from 'SAMstatuses' FILE! ===> Starting with deafult "
                       "status 'enabled'"}),
    [](const ::testing::TestParamInfo<StatusFileCase>& info) { return std::string(info.param.name); });

TEST_F(SAMManagerTest, LaterManagersReadTheFileButNeitherCreateNorRepairIt)
{
    setLocal(true);
    // The first manager writes the file in local mode; it is removed to see whether later managers
    // recreate it.
    make(); // the first of the process
    ASSERT_TRUE(fs::remove(SAMManager::StatusFile));
    auto second = make();
    EXPECT_FALSE(fs::exists(SAMManager::StatusFile));
    EXPECT_EQ(second->statuses(), "1111111111");

    put(SAMManager::StatusFile, "0011111111");
    // A later manager still takes flags from a file of the right length.
    EXPECT_EQ(make()->statuses(), "0011111111");
    put(SAMManager::StatusFile, "00");
    // A two-flag file gives later managers the default flags but is left as it was.
    EXPECT_EQ(make()->statuses(), "1111111111");
    EXPECT_EQ(slurp(SAMManager::StatusFile), "00");
}

TEST_F(SAMManagerTest, DisabledSlotsMarkTheirSamsAndEnablingRewritesOneFlag)
{
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, MasterKey)});
    setLocal(true);
    // All ten slots start disabled, so both found SAMs come up marked disabled.
    put(SAMManager::StatusFile, "0000000000");
    sim->putSam(0, Model::av2WithMaster(MasterKey));
    sim->putSam(3, Model::av2WithMaster(MasterKey));
    auto m = make();
    m->probe();
    EXPECT_EQ(takeEvents(), (Events{"found 0", "found 3"}));
    EXPECT_FALSE(m->sam(0)->isEnabled());
    EXPECT_FALSE(m->sam(3)->isEnabled());
    EXPECT_FALSE(m->sam(0)->info().toJson()["enabled"]);

    // Enabling slot 3 rewrites only the character at index 3 in the file and the flags, and emits
    // "changed 3".
    EXPECT_EQ(m->enableSam(3).code(), 0);
    EXPECT_EQ(slurp(SAMManager::StatusFile), "0001000000");
    EXPECT_EQ(m->statuses(), "0001000000");
    EXPECT_TRUE(m->sam(3)->isEnabled());
    EXPECT_EQ(takeEvents(), Events{"changed 3"});

    // Already enabled: nothing written, nothing emitted, success.
    put(SAMManager::StatusFile, "0001000000\n");
    EXPECT_EQ(m->enableSam(3).code(), 0);
    EXPECT_EQ(slurp(SAMManager::StatusFile), "0001000000\n");
    EXPECT_TRUE(takeEvents().empty());

    nlohmann::json response;
    // The disable command takes null arguments, clears the same flag and leaves the response null.
    EXPECT_EQ(m->executeSamCommand(3, 0, "disable", nullptr, response).code(), 0);
    EXPECT_TRUE(response.is_null());
    EXPECT_EQ(slurp(SAMManager::StatusFile), "0000000000");
    EXPECT_FALSE(m->sam(3)->isEnabled());
    EXPECT_EQ(takeEvents(), Events{"changed 3"});
}

struct EnableCase {
    // code and what are the expected error code and message; viaCommand sends "disable" through
    // executeSamCommand instead of calling disableSam.
    const char* name;
    bool local;
    bool fileThere;
    int slot;
    bool viaCommand;
    int code;
    const char* what;
};

void PrintTo(const EnableCase& c, std::ostream* os)
{
    *os << c.name;
}

class EnableTest : public SAMManagerTest, public ::testing::WithParamInterface<EnableCase>
{
};

TEST_P(EnableTest, FailuresChangeNothingAndSayWhy)
{
    const EnableCase& c = GetParam();
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, MasterKey)});
    setLocal(c.local);
    sim->putSam(0, Model::av2WithMaster(MasterKey));
    auto m = make();
    m->probe();
    takeEvents();
    // The file is set or removed only after the probe, so the manager already holds its flags; the
    // failure cases must leave those flags alone.
    if (c.fileThere)
        put(SAMManager::StatusFile, "1111111111");
    else
        fs::remove(SAMManager::StatusFile);

    nlohmann::json response;
    // Both paths must fail the same way: 301 for a slot with no SAM, 100 when the file is gone.
    RFID::Error e = c.viaCommand ? m->executeSamCommand(c.slot, 0, "disable", {}, response) : m->disableSam(c.slot);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.what(), c.what);
    EXPECT_TRUE(response.is_null());
    EXPECT_TRUE(m->sam(0)->isEnabled());
    EXPECT_EQ(m->statuses(), "1111111111");
    EXPECT_TRUE(takeEvents().empty());
    if (c.fileThere) {
        EXPECT_EQ(slurp(SAMManager::StatusFile), "1111111111");
    }
}

// Slot 2 is empty in every case; slot 0 holds the SAM whose flag must stay set.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnableTest,
    ::testing::Values(
        EnableCase{"UnknownSlot", true, true, 2, false, 301, "SAM in requested slot, is not initialized"},
        EnableCase{"UnknownSlotCommand", true, true, 2, true, 301, "SAM in requested slot, is not initialized"},
        EnableCase{"FileGone", true, false, 0, false, 100, "Internal Error"},
        EnableCase{"FileGoneCommand", true, false, 0, true, 100, "Internal Error"}),
    [](const ::testing::TestParamInfo<EnableCase>& info) { return std::string(info.param.name); });

// Without local SAMs no flag is kept: enable and disable succeed, change
// nothing, emit nothing and say so in the log.
TEST_F(SAMManagerTest, OutsideLocalSamModeEnableAndDisableSucceedWithoutDoingAnything)
{
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, MasterKey)});
    setLocal(false);
    sim->putSam(0, Model::av2WithMaster(MasterKey));
    auto m = make();
    m->probe();
    takeEvents();
    put(SAMManager::StatusFile, "1111111111");
    for (bool viaCommand : {false, true}) {
        for (bool enable : {false, true}) {
            SCOPED_TRACE(std::string(viaCommand ? "command " : "") + (enable ? "enable" : "disable"));
            StderrLog log;
            nlohmann::json response;
            // Direct enable and disable and the two commands are run in turn; each must succeed,
            // write nothing and warn.
            const RFID::Error e = viaCommand ? m->executeSamCommand(0, 0, enable ? "enable" : "disable", {}, response)
                                  : enable   ? m->enableSam(0)
                                             : m->disableSam(0);
            const std::string text = log.text();
            EXPECT_EQ(e.code(), 0) << e.what();
            EXPECT_TRUE(response.is_null());
            EXPECT_TRUE(m->sam(0)->isEnabled());
            EXPECT_EQ(m->statuses(), "1111111111");
            EXPECT_EQ(slurp(SAMManager::StatusFile), "1111111111");
            EXPECT_TRUE(takeEvents().empty());
            EXPECT_NE(text.find("[SAMManager] WARN: SAM 0 not "), std::string::npos) << text;
            EXPECT_NE(text.find("SAM statuses are kept only with local SAMs"), std::string::npos) << text;
        }
    }
    // The disable-status check reports true and the SAM stays enabled, since no flag applies
    // outside local mode.
    EXPECT_TRUE(m->handleDisableStatus(m->sam(0)));
    EXPECT_TRUE(m->sam(0)->isEnabled());
}

TEST_F(SAMManagerTest, StatusFileUpdatesStartFromTheFile)
{
    setLocal(true);
    auto m = make();
    StderrLog log;
    // Slots run from 0 to 9: 10 and -1 are refused and the file written by the local-mode manager
    // stays as it was.
    EXPECT_FALSE(m->UpdateStatusFile(10, true));
    EXPECT_FALSE(m->UpdateStatusFile(-1, true));
    EXPECT_EQ(slurp(SAMManager::StatusFile), "1111111111");
    EXPECT_NE(log.text().find("[SAMManager] INTERNAL ERROR - Received slot: 10 > MAX slots: 10"),
              std::string::npos);

    // Updates read the file first: "0110" with slot 1 cleared becomes "0010", whatever the manager
    // held.
    put(SAMManager::StatusFile, "0110");
    EXPECT_TRUE(m->UpdateStatusFile(1, false));
    EXPECT_EQ(slurp(SAMManager::StatusFile), "0010");
    // A file cut short behind the manager's back: the slots missing read as enabled.
    EXPECT_TRUE(m->UpdateStatusFile(6, false));
    EXPECT_EQ(slurp(SAMManager::StatusFile), "0010110");
    EXPECT_EQ(m->statuses()[6], '0');
    // An empty file cannot be updated, and it is left empty.
    put(SAMManager::StatusFile, "");
    EXPECT_FALSE(m->UpdateStatusFile(2, false));
    EXPECT_EQ(slurp(SAMManager::StatusFile), "");
}

// ---------------------------------------------------------------- unlocking

TEST_F(SAMManagerTest, UnlockUsesTheSlotsCachedKeyFirst)
{
    RFID::KeyStore cache;
    // The entry named "0" is slot 0's key, here the unlock key at position 1.
    cache.add(aesKey("0", 1, UnlockKey, AesUnlockSet));
    // '!' sorts before '0', so a wrong key ahead of it in the store must not be tried before the
    // slot's own key.
    cache.add(aesKey("!wrong", 0, WrongKey, AesSet)); // sorts before "0"
    ASSERT_TRUE(cache.save(SAMManager::KeyCacheFile));
    sim->putSam(0, personalisedAV2());

    StderrLog log;
    auto m = make();
    m->probe();
    std::string text = log.text();
    EXPECT_TRUE(m->sam(0)->info().unlocked);
    // A single attempt, with the wrong key's name and the unlock key's hex both absent from the
    // log.
    EXPECT_EQ(countOf(text, "Unlocking SAM in slot #0"), 1u) << text;
    EXPECT_NE(text.find("[SAMManager] Using cached key for slot #0 (pos=1, ver=0) : 0"), std::string::npos);
    EXPECT_EQ(text.find("!wrong"), std::string::npos);
    EXPECT_EQ(text.find(String::toHex(UnlockKey)), std::string::npos);
}

TEST_F(SAMManagerTest, FailingSlotKeyFallsBackToEveryCachedKeyAndTheWinnerIsCached)
{
    // The built-in key and both slot-named entries are wrong; only "site-suk" fits.
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, WrongKey)});
    RFID::KeyStore cache;
    cache.add(aesKey("0", 0, WrongKey, AesSet));
    cache.add(aesKey("1", 0, WrongKey, AesSet));
    cache.add(aesKey("site-suk", 1, UnlockKey, AesUnlockSet));
    ASSERT_TRUE(cache.save(SAMManager::KeyCacheFile));
    sim->putSam(0, personalisedAV2());

    {
        StderrLog log;
        auto m = make();
        m->probe();
        std::string text = log.text();
        ASSERT_TRUE(m->sam(0)->info().unlocked);
        // "0" as the slot's key, then "0", "1", "builtin-a" and the winner.
        EXPECT_EQ(countOf(text, "Unlocking SAM in slot #0"), 3u * 4 + 1) << text;
        EXPECT_EQ(countOf(text, "[SAMManager] ERROR: ("), 12u) << text;
        ASSERT_TRUE(m->keyCache().find("0"));
        // The winning key is stored under the slot's name as well as under its own id.
        EXPECT_EQ(m->keyCache().find("0")->data(), UnlockKey);
        EXPECT_EQ(m->keyCache().find("site-suk")->id(), "site-suk");
    }
    RFID::KeyStore saved;
    ASSERT_TRUE(saved.load(SAMManager::KeyCacheFile));
    ASSERT_TRUE(saved.find("0"));
    EXPECT_EQ(saved.find("0")->data(), UnlockKey);
    ASSERT_TRUE(saved.find("builtin-a"));       // the built-in keys are saved too
    ASSERT_TRUE(saved.find("site-suk"));        // and keep their own ids

    // The next start unlocks at the first try.
    sim->removeSam(0);
    sim->putSam(0, personalisedAV2());
    StderrLog log;
    auto next = make();
    next->probe();
    EXPECT_TRUE(next->sam(0)->info().unlocked);
    EXPECT_EQ(countOf(log.text(), "Unlocking SAM in slot #0"), 1u);
}

TEST_F(SAMManagerTest, DamagedKeyCacheKeepsItsGoodLines)
{
    RFID::KeyStore cache;
    cache.add(aesKey("0", 1, UnlockKey, AesUnlockSet));
    // A malformed line is appended to a valid cache, which is then encrypted the way the manager
    // reads the file.
    std::string text = cache.toCSV() + "bad:1:0:XYZ\n";
    // The good line is still loaded and unlocks the SAM.
    put(SAMManager::KeyCacheFile, RFID::KeyStore::encrypt(text));
    sim->putSam(0, personalisedAV2());
    auto m = make();
    m->probe();
    EXPECT_TRUE(m->sam(0)->info().unlocked);
}

// ---------------------------------------------------------------- personalisation

struct PersoRequiredCase {
    const char* name;
    // A factory, so each case builds its own model when it runs.
    std::function<std::shared_ptr<SimSam>()> model;
    const char* target;
    bool required;
    // logged holds the expected log text, or is empty to require that "auto-personalize" is not
    // logged at all.
    const char* logged;
};

void PrintTo(const PersoRequiredCase& c, std::ostream* os)
{
    *os << c.name;
}

class PersoRequiredTest : public SAMManagerTest, public ::testing::WithParamInterface<PersoRequiredCase>
{
};

TEST_P(PersoRequiredTest, FollowsModeAndTemplate)
{
    const PersoRequiredCase& c = GetParam();
    setHsm({{"template", c.target}});
    auto model = c.model();
    auto m = make();
    std::shared_ptr<RFID::SAM> s;
    // Harlo models are wrapped by harloRecord; other models go in the slot and are turned on by
    // the manager.
    if (auto harlo = std::dynamic_pointer_cast<Sim::HarloSamModel>(model)) {
        s = harloRecord(sim, 0, harlo);
    } else {
        sim->putSam(0, model);
        s = m->turnOnSAM(0);
    }
    ASSERT_TRUE(s);
    StderrLog log;
    EXPECT_EQ(m->isPersonalizationRequired(s), c.required);
    std::string text = log.text();
    if (*c.logged) {
        EXPECT_NE(text.find(std::string("[SAMManager] ") + c.logged), std::string::npos) << text;
    } else {
        EXPECT_EQ(text.find("auto-personalize"), std::string::npos) << text;
    }
}

// A blank AV2 model is treated as AV1 mode. Personalisation is needed for AV1, for AV2 without a
// template and for a template differing from the configured one; AV3 and Harlo never need it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PersoRequiredTest,
    ::testing::Values(
        PersoRequiredCase{"AV1", [] { return Model::blankAV2(); }, "", true,
                          "WARN: SAM is in AV1 mode. Attempting auto-personalize."},
        PersoRequiredCase{"AV2Unknown", [] { return Model::av2WithMaster(MasterKey); }, "", true,
                          "WARN: SAM is in AV2 mode with unknown template. Attempting auto-personalize."},
        PersoRequiredCase{"AV2NoTarget", [] { return personalisedAV2("site-a"); }, "", false, ""},
        PersoRequiredCase{"AV2Mismatch", [] { return personalisedAV2("site-a"); }, "site-b", true,
                          "Target  template : site-b"},
        PersoRequiredCase{"AV2Match", [] { return personalisedAV2("site-a"); }, "site-a", false, ""},
        PersoRequiredCase{"AV3", [] { return Model::freshAV3(); }, "", false, ""},
        PersoRequiredCase{"Harlo", [] { return Sim::HarloSamModel::make(); }, "x", false, ""}),
    [](const ::testing::TestParamInfo<PersoRequiredCase>& info) { return std::string(info.param.name); });

TEST_F(SAMManagerTest, BlankSamIsPersonalisedThenUnlockedOnTheNextStartWithoutPersonalisation)
{
    // The store's file name gives the template name the SAM is personalised with.
    writeStore("keystore/site-a.dat", personalisationStore(MasterKey, UnlockKey));
    auto model = Model::blankAV2();
    sim->putSam(0, model);
    {
        StderrLog log;
        auto m = make();
        m->probe();
        std::string text = log.text();
        EXPECT_EQ(takeEvents(), Events{"found 0"});
        auto s = m->sam(0);
        EXPECT_EQ(s->info().mode, "AV2");
        EXPECT_EQ(s->info().templateName, "site-a");
        EXPECT_TRUE(s->info().unlocked);
        // The key store file is removed once it has personalised the SAM, and its unlock key is
        // added to the cache.
        EXPECT_FALSE(fs::exists("keystore/site-a.dat")); // used, so removed
        EXPECT_NE(text.find("[SAMManager] Adding unlock key to cache : SUK"), std::string::npos);
        EXPECT_NE(text.find("[SAMManager] SAM personalization success. Removing key store file : "
                            "./keystore/site-a.dat"),
                  std::string::npos);
        EXPECT_EQ(text.find(String::toHex(MasterKey)), std::string::npos);
        EXPECT_EQ(text.find(String::toHex(UnlockKey)), std::string::npos);
    }
    EXPECT_EQ(model->mode(), Model::ModeAV2);

    RFID::KeyStore saved;
    ASSERT_TRUE(saved.load(SAMManager::KeyCacheFile));
    ASSERT_TRUE(saved.find("SUK"));

    // Next start: same SAM, power cycled, a new manager.
    SAMManager::setAfterRestart(true);
    sim->removeSam(0);
    sim->putSam(0, model);
    StderrLog log;
    auto next = make();
    next->probe();
    std::string text = log.text();
    EXPECT_TRUE(next->sam(0)->info().unlocked);
    EXPECT_EQ(text.find("auto-personalize"), std::string::npos) << text;
    // Personalised now, the SAM unlocks from the cache, and no key store directory search runs.
    EXPECT_EQ(text.find("Checking for key store files"), std::string::npos);
}

TEST_F(SAMManagerTest, KeyStoreFilesAreTriedInTurnAndOneSuccessIsKept)
{
    // Either file personalises the blank SAM; the other then fails on it.
    writeStore("keystore/a.dat", personalisationStore(MasterKey, UnlockKey));
    // A store with other keys: the blank SAM takes it, but it fails on a SAM that a.dat has
    // already personalised.
    writeStore("keystore/b.dat", personalisationStore(seq16(0x90), seq16(0xA0)));
    // A file with this name is counted but not processed.
    writeStore("keystore/ks.dat", personalisationStore(MasterKey, UnlockKey));
    // Not a key store: loading it fails and the file is left in place.
    put("keystore/c.dat", "not a key store");
    sim->putSam(0, Model::blankAV2());

    StderrLog log;
    auto m = make();
    m->probe();
    std::string text = log.text();
    auto s = m->sam(0);
    EXPECT_TRUE(s->info().unlocked) << text;
    EXPECT_EQ(s->info().mode, "AV2");
    // Exactly one of a.dat and b.dat personalised the SAM and was removed; the other failed
    // afterwards and stays.
    EXPECT_NE(fs::exists("keystore/a.dat"), fs::exists("keystore/b.dat"));
    EXPECT_TRUE(fs::exists("keystore/ks.dat"));
    EXPECT_TRUE(fs::exists("keystore/c.dat"));
    EXPECT_NE(text.find("[SAMManager] Found 4 key store file(s)"), std::string::npos);
    EXPECT_NE(text.find("[SAMManager] WARN: Will not process : ./keystore/ks.dat"), std::string::npos);
    EXPECT_NE(text.find("[SAMManager] ERROR: Failed to load key store file"), std::string::npos);
    EXPECT_NE(text.find("[SAMManager] ERROR: Failed to personalize SAM"), std::string::npos);
}

TEST_F(SAMManagerTest, FailedPersonalisationLeavesTheSamLockedAndTheFileInPlace)
{
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, MasterKey)});
    // A store with only an unlock key, so personalising the AV2 SAM without a template fails.
    RFID::KeyStore noMaster;
    noMaster.add(aesKey("SUK", 1, UnlockKey, AesUnlockSet));
    writeStore("keystore/x.dat", noMaster);
    sim->putSam(0, Model::av2WithMaster(MasterKey)); // AV2 without template

    auto m = make();
    m->probe();
    EXPECT_EQ(takeEvents(), Events{"found 0"});
    // After a failed personalisation no unlock is tried, and the file stays.
    EXPECT_FALSE(m->sam(0)->info().unlocked); // no unlock after a failure
    EXPECT_TRUE(fs::exists("keystore/x.dat"));
    EXPECT_EQ(m->handleAutoPersonalize(m->sam(0)).code(), 306);

    // Without any file the outcome is success and the unlock goes ahead.
    fs::remove("keystore/x.dat");
    // With no key store files there is nothing to try, so the outcome is success.
    EXPECT_EQ(m->handleAutoPersonalize(m->sam(0)).code(), 0);
}

// ---------------------------------------------------------------- the key server

class KeyServerTest : public SAMManagerTest
{
protected:
    // Skipped without the FTP server module. The server holds two good stores, a .txt file that
    // the *.dat mask leaves out, a .dat file of 64 identical bytes that is no key store, and a
    // store whose MSK is only 8 bytes long.
    void SetUp() override
    {
        if (!ftptest::pythonHas({"pyftpdlib"}))
            GTEST_SKIP() << "/usr/bin/python3 lacks pyftpdlib";
        fs::create_directories(root.path() + "/keys");
        RFID::KeyStore good = personalisationStore(MasterKey, UnlockKey);
        ASSERT_TRUE(good.save(root / "keys/site-a.dat"));
        ASSERT_TRUE(good.save(root / "keys/site-b.dat"));
        put(root / "keys/readme.txt", "not listed");
        put(root / "keys/garbage.dat", std::string(64, '\x5A'));
        RFID::KeyStore shortKey;
        shortKey.add(aesKey("MSK", 0, Bytes(8, 0x11), AesSet));
        ASSERT_TRUE(shortKey.save(root / "keys/short-a.dat"));
    }

    // A certificate and key make the server speak FTPS; without them it is plain FTP.
    void start(const std::string& cert = "", const std::string& key = "")
    {
        server = std::make_unique<ftptest::FtpTestServer>(root.path(), "keysrv", Password, cert, key);
    }

    nlohmann::json hsm(const std::string& templateName = "")
    {
        // The settings the manager needs to log in to the test server; template narrows the mask
        // to files ending in the template name.
        return {{"host", "127.0.0.1:" + std::to_string(server->port())},
                {"user", "keysrv"},
                {"pass", Password},
                {"path", "/keys"},
                {"template", templateName}};
    }

    std::vector<std::string> localFiles()
    {
        std::vector<std::string> names;
        if (fs::exists("keystore"))
            for (const auto& e : fs::directory_iterator("keystore"))
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    const std::string Password = "s3cr3t-Pa55";
    ftptest::TempDir root;
    std::unique_ptr<ftptest::FtpTestServer> server;
};

TEST_F(KeyServerTest, DownloadsCheckedKeyStoresIntoTheKeyStoreDirectory)
{
    start();
    setHsm(hsm());
    // A local file of the name of a bad download keeps its contents.
    fs::create_directories("keystore");
    // A local file with the name of a download that will be refused.
    put("keystore/short-a.dat", "earlier contents");
    auto m = make();
    StderrLog log;
    // Two of the four listed files are refused, so the call returns false while the good ones are
    // still saved.
    EXPECT_FALSE(m->downloadFromHsm("./keystore")); // two refused
    std::string text = log.text();
    EXPECT_EQ(localFiles(), (std::vector<std::string>{"short-a.dat", "site-a.dat", "site-b.dat"}));
    EXPECT_EQ(slurp("keystore/site-a.dat"), slurp(root / "keys/site-a.dat"));
    // A refused download does not overwrite the local file of that name.
    EXPECT_EQ(slurp("keystore/short-a.dat"), "earlier contents");
    std::string url = "ftp://127.0.0.1:" + std::to_string(server->port()) + "/keys";
    EXPECT_NE(text.find("[SAMManager] Listing files from remote path (mask=*.dat) : " + url), std::string::npos);
    EXPECT_NE(text.find("[SAMManager] Found 4 file(s)"), std::string::npos);
    EXPECT_NE(text.find("[SAMManager] ERROR: Refusing downloaded key store garbage.dat"), std::string::npos);
    EXPECT_NE(text.find("[SAMManager] ERROR: Refusing downloaded key store short-a.dat: key MSK has a key value "
                        "of the wrong length"),
              std::string::npos);
    // The password appears nowhere in the log.
    EXPECT_EQ(text.find(Password), std::string::npos);
}

TEST_F(KeyServerTest, TemplateNarrowsTheListingAndAMissingDirectoryIsMade)
{
    start();
    setHsm(hsm("site-a"));
    auto m = make();
    StderrLog log;
    // The nested target directory does not exist yet and is created.
    EXPECT_TRUE(m->downloadFromHsm("./deep/keystore"));
    EXPECT_NE(log.text().find("(mask=*site-a.dat)"), std::string::npos);
    EXPECT_TRUE(fs::exists("deep/keystore/site-a.dat"));
    EXPECT_FALSE(fs::exists("deep/keystore/site-b.dat"));
}

TEST_F(KeyServerTest, RefusedLoginIsLoggedAndLocalFilesAreStillUsed)
{
    start();
    nlohmann::json settings = hsm();
    // The server refuses the login; the failure is logged without the password.
    settings["pass"] = "wrong-password";
    setHsm(settings);
    writeStore("keystore/local.dat", personalisationStore(MasterKey, UnlockKey));
    sim->putSam(0, Model::blankAV2());
    StderrLog log;
    auto m = make();
    m->probe();
    std::string text = log.text();
    EXPECT_NE(text.find("[SAMManager] ERROR: "), std::string::npos);
    EXPECT_EQ(text.find("wrong-password"), std::string::npos);
    EXPECT_TRUE(m->sam(0)->info().unlocked) << text;
    // The local file still personalises the SAM, naming it "local", and is removed.
    EXPECT_EQ(m->sam(0)->info().templateName, "local");
    EXPECT_FALSE(fs::exists("keystore/local.dat"));
}

TEST_F(KeyServerTest, BlankSamIsPersonalisedFromADownloadedKeyStore)
{
    start();
    setHsm(hsm("site-b"));
    sim->putSam(0, Model::blankAV2());
    auto m = make();
    m->probe();
    EXPECT_TRUE(m->sam(0)->info().unlocked);
    EXPECT_EQ(m->sam(0)->info().templateName, "site-b");
    // The downloaded store is removed from the key store directory once used.
    EXPECT_TRUE(localFiles().empty()); // used and removed
    EXPECT_TRUE(fs::exists(root / "keys/site-b.dat")); // nothing removed on the server
}

TEST_F(KeyServerTest, PasswordStaysOutOfTheTrace)
{
    start();
    nlohmann::json settings = hsm("site-a");
    // Verbose output is requested but refused, since the trace would show the password.
    settings["verbose"] = true;
    setHsm(settings);
    auto m = make();
    StderrLog log;
    EXPECT_TRUE(m->downloadFromHsm("./keystore"));
    std::string text = log.text();
    EXPECT_EQ(text.find(Password), std::string::npos);
    EXPECT_NE(text.find("[SAMManager] WARN: FTP trace not switched on: it would show the password"),
              std::string::npos);
}

TEST_F(KeyServerTest, FtpsChecksTheServerAgainstTheConfiguredCa)
{
    ftptest::TempDir certDir;
    ftptest::TestCertificates certs = ftptest::makeTestCertificates(certDir.path());
    start(certs.serverCert, certs.serverKey);

    struct Row {
        const char* name;
        std::string ca;
        bool verify;
        bool downloaded;
    };
    // Verification against the CA that signed the server succeeds, against another CA fails, and
    // with checks off the other CA is ignored.
    for (const Row& row : {Row{"TrustedCa", certs.caCert, true, true}, Row{"OtherCa", certs.otherCaCert, true, false},
                           Row{"NoCheck", certs.otherCaCert, false, true}}) {
        SCOPED_TRACE(row.name);
        // Each row starts with no key store directory, so the download alone decides the file's
        // presence.
        fs::remove_all("keystore");
        nlohmann::json settings = hsm("site-a");
        settings["useTLS"] = true;
        settings["verifyPeer"] = row.verify;
        settings["verifyHost"] = row.verify;
        settings["cert"] = row.ca;
        setHsm(settings);
        auto m = make();
        StderrLog log;
        EXPECT_EQ(m->downloadFromHsm("./keystore"), row.downloaded);
        std::string text = log.text();
        EXPECT_EQ(fs::exists("keystore/site-a.dat"), row.downloaded) << text;
        if (!row.downloaded) {
            EXPECT_NE(text.find("[SAMManager] ERROR: "), std::string::npos);
        }
        EXPECT_EQ(text.find(Password), std::string::npos);
    }
}

// ---------------------------------------------------------------- SAM commands

TEST_F(SAMManagerTest, UnlockCommand)
{
    sim->putSam(0, personalisedAV2());
    auto m = make();
    m->probe();
    takeEvents();
    ASSERT_FALSE(m->sam(0)->info().unlocked);

    struct Row {
        const char* name;
        nlohmann::json args;
        int code;
    };
    const std::string unlockHex = String::toHex(UnlockKey);
    // Missing, null or malformed arguments give 306, an 8-byte key 307 and a wrong 16-byte key
    // 304; only the last row succeeds, and only it emits "changed 0".
    for (const Row& row : {Row{"NullArgs", nullptr, 306}, Row{"NoKey", {{"other", 1}}, 306},
                           Row{"NotAKey", {{"key", {{"keyA", 5}}}}, 306},
                           Row{"ShortKey", {{"key", {{"position", 1}, {"version", 0}, {"data", "0011223344556677"}}}},
                               307},
                           Row{"WrongKey", {{"key", {{"position", 1}, {"version", 0}, {"data", String::toHex(WrongKey)}}}},
                               304},
                           Row{"RightKey", {{"key", {{"position", 1}, {"version", 0}, {"data", unlockHex}}}}, 0}}) {
        SCOPED_TRACE(row.name);
        nlohmann::json response;
        RFID::Error e = m->executeSamCommand(0, 2, "unlock", row.args, response);
        EXPECT_EQ(e.code(), row.code) << e.what();
        EXPECT_TRUE(response.is_null());
        // The response stays null in every row.
        EXPECT_EQ(takeEvents(), row.code ? Events{} : Events{"changed 0"});
    }
    EXPECT_TRUE(m->sam(0)->info().unlocked);
    EXPECT_EQ(m->activeSam(), m->sam(0));
    RFID::KeyStore saved;
    ASSERT_TRUE(saved.load(SAMManager::KeyCacheFile));
    ASSERT_TRUE(saved.find("0"));
    // The key from the command is cached under the slot's name.
    EXPECT_EQ(saved.find("0")->data(), UnlockKey);
}

TEST_F(SAMManagerTest, PersonalizeCommandOpensOnlyKeyStoresOfTheKeyStoreDirectory)
{
    sim->putSam(0, Model::blankAV2());
    auto m = make();
    m->probe();
    m->addSAM(harloRecord(sim, 1));
    takeEvents();
    // A valid store outside the key store directory, which a path must not reach.
    writeStore("outside/site-x.dat", personalisationStore(MasterKey, UnlockKey));
    writeStore("keystore/site-k.dat", personalisationStore(MasterKey, UnlockKey));

    struct Row {
        const char* name;
        int slot;
        nlohmann::json args;
        int code;
        const char* what;
    };
    const std::string outside = work.path() + "/outside/site-x.dat";
    // A key store given by name must be a plain file name in the key store directory: absolute
    // paths, parent references, backslashes and names starting with a dot are refused before any
    // file is opened.
    for (const Row& row : {
             Row{"NoKeys", 0, {{"other", 1}}, 306, "Invalid or missing command parameter"},
             Row{"NullKeys", 0, {{"keys", nullptr}}, 306, "Invalid or missing command parameter"},
             Row{"AbsolutePath", 0, {{"keys", outside}}, 306,
                 "Key store must be a file name in the key store directory"},
             Row{"Parent", 0, {{"keys", "../outside/site-x.dat"}}, 306,
                 "Key store must be a file name in the key store directory"},
             Row{"Backslash", 0, {{"keys", "..\\site-x.dat"}}, 306,
                 "Key store must be a file name in the key store directory"},
             Row{"Hidden", 0, {{"keys", ".site-k.dat"}}, 306, "Key store must be a file name in the key store directory"},
             Row{"Missing", 0, {{"keys", "missing.dat"}}, 306, "Failed to load key store file"},
             Row{"EmptyArray", 0, {{"keys", nlohmann::json::array()}}, 306, "Empty key store"},
             Row{"BadJson", 0, {{"keys", {{{"keyA", "zz"}}}}}, 306, "Invalid or missing command parameter"},
             Row{"Harlo", 1, {{"keys", "site-k.dat"}}, 305, "SAM Command is not supported"},
         }) {
        SCOPED_TRACE(row.name);
        nlohmann::json response;
        RFID::Error e = m->executeSamCommand(row.slot, 0, "personalize", row.args, response);
        EXPECT_EQ(e.code(), row.code);
        EXPECT_EQ(e.what(), row.what);
        EXPECT_TRUE(response.is_null());
    }
    // The refused commands left the blank SAM as it was.
    EXPECT_EQ(m->sam(0)->info().mode, "AV1"); // untouched so far

    nlohmann::json response;
    EXPECT_EQ(m->executeSamCommand(0, 0, "personalize", {{"keys", "site-k.dat"}}, response).code(), 0);
    EXPECT_EQ(m->sam(0)->info().mode, "AV2");
    EXPECT_EQ(m->sam(0)->info().templateName, "site-k");
    // The command leaves the file, the key cache and the signals alone.
    EXPECT_TRUE(fs::exists("keystore/site-k.dat"));
    EXPECT_FALSE(m->keyCache().find("SUK"));
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(SAMManagerTest, PersonalizeCommandTakesAKeyStoreInJsonForm)
{
    sim->putSam(0, Model::blankAV2());
    auto m = make();
    m->probe();
    // The store passed inline as JSON rather than by file name.
    nlohmann::json keys = personalisationStore(MasterKey, UnlockKey).toJson(true);
    nlohmann::json response;
    EXPECT_EQ(m->executeSamCommand(0, 0, "personalize", {{"keys", keys}}, response).code(), 0);
    EXPECT_EQ(m->sam(0)->info().mode, "AV2");
    // Unnamed store: no template written.
    nlohmann::json unlock = {{"key", {{"position", 1}, {"version", 0}, {"data", String::toHex(UnlockKey)}}}};
    EXPECT_EQ(m->executeSamCommand(0, 0, "unlock", unlock, response).code(), 0);
}

TEST_F(SAMManagerTest, OtherCommandsAndUnknownSlots)
{
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, MasterKey)});
    sim->putSam(0, Model::av2WithMaster(MasterKey));
    auto m = make();
    m->probe();
    m->addSAM(harloRecord(sim, 1));
    for (const char* command : {"unlock", "personalize", "enable", "disable", "getVersion"}) {
        SCOPED_TRACE(command);
        nlohmann::json response = "untouched";
        // Slot 3 holds nothing: every command answers 301 and leaves the response untouched.
        RFID::Error e = m->executeSamCommand(3, 0, command, {}, response);
        EXPECT_EQ(e.code(), 301);
        EXPECT_EQ(e.what(), "SAM in requested slot, is not initialized");
        EXPECT_EQ(response, "untouched");
    }
    for (int slot : {0, 1}) {
        nlohmann::json response;
        // getVersion is not supported on either the AV2 SAM or the Harlo SAM: 305 and a null
        // response.
        EXPECT_EQ(m->executeSamCommand(slot, 0, "getVersion", {}, response).code(), 305);
        EXPECT_TRUE(response.is_null());
    }
}

// ---------------------------------------------------------------- through the card manager

TEST_F(SAMManagerTest, CardManagerAnnouncesFoundSamsAndAnswers301WithoutOne)
{
    ScopedUnlockKeys keys({builtIn("builtin-a", 0, MasterKey)});
    rfidtest::Pty pty;
    // The card manager runs against a pseudo terminal with SAMs switched on and no initialisation
    // retries.
    config.setDevice(pty.path());
    config.setSamEnabled(true);
    config.setInitReTries(0);
    sim->putSam(1, Model::av2WithMaster(MasterKey));
    {
        RFID::Manager manager(config, rfidtest::readerFor(sim));
        rfidtest::Recorder rec;
        rec.attach(manager);
        manager.runAsync();
        ASSERT_GE(rec.waitFor("info", 30000), 0) << ::testing::PrintToString(rec.texts());
        // The SAM found by the manager's probe is announced first.
        EXPECT_EQ(rec.texts()[0], "samFound 1");
        RFID::Manager::Status s = manager.status();
        ASSERT_EQ(s.sams.size(), 1u);
        EXPECT_TRUE(s.sams[0]->info().unlocked);
        EXPECT_EQ(s.slots, (std::vector<bool>{false, true, false, false}));
        nlohmann::json result;
        // Remote mode: disabling by command or directly succeeds and does nothing.
        EXPECT_TRUE(manager.samCommand(1, 0, "disable", {}, result)); // not local SAMs: nothing done
        EXPECT_TRUE(manager.sams()[0]->isEnabled());
        EXPECT_TRUE(manager.disableSam(1));
        EXPECT_TRUE(manager.sams()[0]->isEnabled());
        manager.stop();
    }

    // The second run has no SAM, so nothing is announced.
    sim->removeSam(1);
    rfidtest::FactoryScript factory("PexoLUC", {});
    RFID::Manager manager(config, rfidtest::readerFor(sim));
    rfidtest::Recorder rec;
    rec.attach(manager);
    manager.runAsync();
    ASSERT_GE(rec.waitFor("info", 30000), 0);
    EXPECT_EQ(rec.count("samFound"), 0u);
    ASSERT_TRUE(manager.enableRF(false, 1, 0));
    sim->putCard(std::make_shared<SimUltralight>(std::vector<uint8_t>{4, 1, 2, 3, 4, 5, 6}));
    ASSERT_GE(rec.waitFor("state 3", 10000), 0);
    // Reading the card fails with 301, since there is no active SAM.
    EXPECT_FALSE(manager.readCard("auto", 1, 0));
    EXPECT_EQ(manager.error().code(), 301);
    EXPECT_EQ(manager.error().what(), "No active SAM");
    manager.stop();
}

} // namespace
