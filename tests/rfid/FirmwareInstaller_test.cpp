// Firmware installation: which files a reader takes, the version a file name
// announces, and the pass as the card manager runs it against the simulated
// driver (renames, skips, progress events, reboot waits). The reboot waits
// call the test's sleep on the manager thread: also run under ThreadSanitizer.

#include "rfid/FirmwareInstaller.h"

#include "Vastrel/Utils.h"
#include "nfc/Reader.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sim/SimDriver.h"
#include "support/CardLogLines.h"
#include "support/RfidHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <mutex>
#include <set>

using namespace rfidtest;
using RFID::FirmwareInstaller;
using RFID::Manager;

namespace {

// Prefixes a log text with the "[Varnel] " tag the checked log lines carry, so expectations can be
// written as the bare message.
std::string V(const std::string& text)
{
    return "[Varnel] " + text;
}

// A fresh directory, removed with everything in it.
class TempDir
{
public:
    // mkdtemp fills the XXXXXX in place, so the pattern must be a writable array. A null result
    // throws, so a TempDir never holds an empty path.
    TempDir()
    {
        char pattern[] = "/tmp/varnel-fw-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made)
            throw std::runtime_error("no temporary directory");
        m_path = made;
    }
    // Removes the directory with everything the tests put in it, links, fifos and subdirectories
    // included.
    ~TempDir() { Utils::removePath(m_path); }

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Each file gets a short body naming it, so every touched file is a non-empty regular file.
    void touch(const std::string& name) const { std::ofstream(file(name)) << "image " << name; }
    bool exists(const std::string& name) const { return Utils::fileExists(file(name)); }
    // Keeps base names only, so expectations do not depend on the random directory name.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const std::string& p : Utils::listFiles(m_path))
            out.insert(Utils::getFilenameFromFilepath(p));
        return out;
    }

private:
    std::string m_path;
};

// The installer chooses files and checks by maker, model and firmware text. The device UID is
// fixed because no test varies it.
NFC::Driver::Info deviceInfo(const std::string& maker, const std::string& model, const std::string& firmware)
{
    NFC::Driver::Info info;
    info.type = NFC::Driver::Serial;
    info.manufacturer = maker;
    info.model = model;
    info.firmware = firmware;
    info.deviceUID = "CAFE";
    return info;
}

// An opened reader over the simulated driver.
struct OpenReader {
    // Members are built in declaration order, so sim and pty exist before readerFor(sim) runs and
    // before the constructor opens the pty's path. The info is set before open.
    std::shared_ptr<SimDriver> sim = std::make_shared<SimDriver>(2);
    Pty pty;
    std::shared_ptr<NFC::Reader> reader = readerFor(sim);

    explicit OpenReader(const NFC::Driver::Info& info)
    {
        sim->setInfo(info);
        EXPECT_TRUE(reader->open(pty.path(), 115200));
    }
};

// Keeps what follows the last '/'. A path without one gives npos, and npos + 1 wraps to 0, so the
// whole string is kept.
std::set<std::string> namesOf(const std::list<std::string>& paths)
{
    std::set<std::string> out;
    for (const std::string& p : paths)
        out.insert(p.substr(p.rfind('/') + 1));
    return out;
}

// The same directory is listed once for each maker and model. The maker must match exactly, case
// included, and some pairs take no files at all. Each family takes its own suffix: .mfh,
// .bin.P.signed or .tar.gz. Names ending .done or .failed, hidden names and other extensions are
// never listed.
TEST(FirmwareInstaller, ReaderMakerAndModelChooseTheFiles)
{
    TempDir dir;
    for (const char* name : {"a.mfh", "RuzavFW.mfh", "b.bin.P.signed", "c.tar.gz", "dodad2-fw-1.tar.gz",
                             "old.mfh.done", "bad.mfh.failed", ".hidden.mfh", "notes.txt"})
        dir.touch(name);

    struct Row {
        const char* maker;
        const char* model;
        std::set<std::string> files;
    } rows[] = {
        {"Elatec", "TWN4", {}},
        {"Acme", "Ruzav", {}},
        {"Terminal Technologies", "Ruzav", {"RuzavFW.mfh"}},
        {"Terminal Technologies", "IntelliReader", {"b.bin.P.signed"}},
        {"Terminal Technologies", "Other", {"a.mfh", "RuzavFW.mfh"}},
        {"T21xx", "T2151", {"a.mfh", "RuzavFW.mfh"}},
        {"FEIG", "cVEND", {"c.tar.gz", "dodad2-fw-1.tar.gz"}},
        {"feig", "cVEND", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.maker) + " / " + row.model);
        OpenReader r(deviceInfo(row.maker, row.model, "1.0.0"));
        FirmwareInstaller installer(r.reader);
        std::list<std::string> files = installer.listFirmwareFiles(dir.path());
        EXPECT_EQ(namesOf(files), row.files);
        for (const std::string& p : files)
            EXPECT_EQ(p.rfind(dir.path() + "/", 0), 0u) << p; // directory, one "/", name
        // A directory that does not exist gives an empty list rather than an error.
        EXPECT_TRUE(installer.listFirmwareFiles(dir.file("missing")).empty());
    }
}

// Only regular files directly in the directory are listed. A symlink counts only when it resolves
// to a regular file in the same directory (alias.mfh). Links leading outside or to a directory, a
// fifo, a subdirectory and a name containing a backslash are dropped.
TEST(FirmwareInstaller, OnlyRegularFilesInsideTheDirectoryAreTaken)
{
    TempDir outside;
    outside.touch("secret.mfh");
    TempDir dir;
    dir.touch("good.mfh");
    dir.touch("back\\slash.mfh");
    ASSERT_EQ(symlink(outside.file("secret.mfh").c_str(), dir.file("escape.mfh").c_str()), 0);
    ASSERT_EQ(symlink("../", dir.file("up.mfh").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("good.mfh").c_str(), dir.file("alias.mfh").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe.mfh").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("sub.mfh").c_str(), 0700), 0);

    OpenReader r(deviceInfo("T21xx", "T2151", "1.0.0"));
    FirmwareInstaller installer(r.reader);
    CardLogLines log;
    std::list<std::string> files = installer.listFirmwareFiles(dir.path());
    std::vector<std::string> lines = log.stop();
    EXPECT_EQ(namesOf(files), (std::set<std::string>{"good.mfh", "alias.mfh"}));
    EXPECT_TRUE(linesInOrder(lines, {"WARNING: Ignoring firmware file"}));
    // noLineWith is false when some line contains the name, so each of these three drops is logged
    // by name. The subdirectory and the directory link are dropped without this check.
    for (const char* ignored : {"back\\slash.mfh", "escape.mfh", "pipe.mfh"})
        EXPECT_FALSE(noLineWith(lines, ignored)) << ignored << " is ignored with a warning";

    // The default directory "." works the same way.
    std::string cwd = Utils::getCurrPath();
    // The working directory is restored before the result is checked, so a failed expectation does
    // not leave later tests in the temporary directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::set<std::string> here = namesOf(installer.listFirmwareFiles("."));
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(here, (std::set<std::string>{"good.mfh", "alias.mfh"}));
}

TEST(FirmwareInstaller, VersionComesFromTheFileName)
{
    struct Row {
        const char* model;
        const char* path;
        const char* version;
    } rows[] = {
        {"T2151", "./T21xx.app.1.2.3.mfh", "1.2.3"},
        {"T2151", "T21xx.app.1.2.3.P.mfh", "1.2.3"},
        {"T2151", "./fw.mfh", ""},
        {"T2151", "./a.b.c.mfh", ""},
        {"T2151", "/opt/v1.0/firmware/T21xx.app.1.2.3.mfh", "1.2.3"}, // dots in the directory
        {"IntelliReader", "./IR-1-2-3-x.y.bin.P.signed", "1.2.3"},
        {"IntelliReader", "/var/lib/fw-store.d/IR-1-2-3-x.y.bin.P.signed", "1.2.3"},
        {"IntelliReader", "./IR-1-2.bin.P", ""},
        {"IntelliReader", "./IR-4-5-6-7", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.model) + " " + row.path);
        OpenReader r(deviceInfo("Terminal Technologies", row.model, "1.0.0"));
        EXPECT_EQ(FirmwareInstaller(r.reader).getFirmwareVersionFromFile(row.path), row.version);
    }

    // A system image is a base name that starts with "dodad2-fw-" and ends with ".tar.gz",
    // whatever lies between. A prefix before the mark, or the mark only in a directory name, does
    // not count.
    EXPECT_TRUE(FirmwareInstaller::isFeigSystemFirmware("./dodad2-fw-2.1.tar.gz"));
    EXPECT_TRUE(FirmwareInstaller::isFeigSystemFirmware("/x/y/dodad2-fw-.tar.gz"));
    EXPECT_FALSE(FirmwareInstaller::isFeigSystemFirmware("./app-dodad2-fw-2.tar.gz"));
    EXPECT_FALSE(FirmwareInstaller::isFeigSystemFirmware("/dodad2-fw-x/app.tar.gz"));
}

// The pass as the engine runs it: after initialisation, in the Updating state.
class FirmwarePass : public ::testing::Test
{
protected:
    // Replaces the installer's sleep with a hook that records each requested wait and then runs
    // afterSleep. Reboot waits take no time, and a test can change the simulated device between
    // installs. SAM is off and the firmware path points at the temporary directory.
    void SetUp() override
    {
        FirmwareInstaller::setSleep([this](int ms) {
            // The hook runs on the manager thread while sleeps() reads on the test thread, so both
            // take m_mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sleeps.push_back(ms);
            if (afterSleep)
                afterSleep();
        });
        config.setDevice(pty.path());
        config.setSamEnabled(false);
        config.setFirmwarePath(dir.path());
    }

    void TearDown() override
    {
        // The manager is stopped and destroyed before the hook is cleared, since the hook captures
        // this and the manager thread may still be calling it.
        if (manager) {
            manager->stop();
            manager.reset();
        }
        FirmwareInstaller::setSleep(nullptr);
    }

    void start(const std::string& maker, const std::string& model, const std::string& firmware)
    {
        // The info is set before the manager exists, so its initialisation reads this maker, model
        // and firmware. The recorder is attached before runAsync, so no early event is missed.
        sim->setInfo(deviceInfo(maker, model, firmware));
        manager = std::make_unique<Manager>(config, readerFor(sim));
        rec.attach(*manager);
        manager->runAsync();
    }

    // Waits for the events in this order; false (with the events seen) when
    // one does not come within 30 s.
    ::testing::AssertionResult events(const std::vector<std::string>& expected)
    {
        // Each search starts just past the previous match, so the list checks order, not just
        // presence. A text listed twice, such as "progress 50", must occur twice.
        size_t from = 0;
        for (const std::string& e : expected) {
            int at = rec.waitFor(e, 30000, from);
            if (at < 0)
                return ::testing::AssertionFailure()
                       << "no \"" << e << "\" in order in " << ::testing::PrintToString(rec.texts());
            from = size_t(at) + 1;
        }
        return ::testing::AssertionSuccess();
    }

    std::vector<std::string> progress() const
    {
        std::vector<std::string> out;
        // rfind with position 0 is a starts-with test, keeping only the progress events in the
        // order they were recorded.
        for (const std::string& t : rec.texts())
            if (t.rfind("progress ", 0) == 0)
                out.push_back(t);
        return out;
    }

    std::vector<std::string> states() const
    {
        std::vector<std::string> out;
        for (const std::string& t : rec.texts())
            if (t.rfind("state ", 0) == 0)
                out.push_back(t);
        return out;
    }

    std::vector<int> sleeps()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps;
    }

    TempDir dir;
    std::shared_ptr<SimDriver> sim = std::make_shared<SimDriver>(2);
    Pty pty;
    RFID::Config config;
    Recorder rec;
    std::unique_ptr<Manager> manager;
    std::function<void()> afterSleep;

private:
    std::mutex m_mutex;
    std::vector<int> m_sleeps;
};

// The device is at 1.2.2, so both files are sent in turn. With the simulator's default progress
// each install reports 50 then 100. Both files are renamed .done, no reboot wait is requested, the
// state runs Idle (1) to Updating (4) and back, and the radio field is left off.
TEST_F(FirmwarePass, InstallsEveryFileAndReportsProgressInOrder)
{
    dir.touch("T21xx.app.1.2.3.P.mfh");
    dir.touch("T21xx.app.1.2.4.P.mfh");
    CardLogLines log;
    start("T21xx", "T2151", "1.2.2");
    ASSERT_TRUE(events({"state 1", "info T2151", "state 4", "progress 50", "progress 100", "progress 50",
                        "progress 100", "state 1"}));
    std::vector<std::string> lines = log.stop();

    EXPECT_EQ(dir.names(), (std::set<std::string>{"T21xx.app.1.2.3.P.mfh.done", "T21xx.app.1.2.4.P.mfh.done"}));
    std::vector<std::string> sent = sim->firmwareFiles();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(namesOf({sent.begin(), sent.end()}),
              (std::set<std::string>{"T21xx.app.1.2.3.P.mfh", "T21xx.app.1.2.4.P.mfh"}));
    EXPECT_EQ(progress(), (std::vector<std::string>{"progress 50", "progress 100", "progress 50", "progress 100"}));
    EXPECT_EQ(states(), (std::vector<std::string>{"state 1", "state 4", "state 1"}));
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(manager->status().state, Manager::Idle);
    EXPECT_FALSE(sim->rfEnabled());

    EXPECT_TRUE(linesInOrder(lines, {V("Checking for firmware updates in : " + dir.path()), V("Found 2 file(s)"),
                                     V("State changed: 4 (Updating)"), V("Updating firmware : " + sent[0]),
                                     V("Current version   : 1.2.2"), V("New version       : 1.2."),
                                     V("Update Progress :   50% (ETA: 00:01)"),
                                     V("Update Progress :  100% (ETA: 00:00)"),
                                     V("Update Success! Reboot required : no"), V("Updating firmware : " + sent[1]),
                                     V("Update Success! Reboot required : no"), V("State changed: 1 (Idle)")}));
    // Both names carry the .P mark, so no non-production warning is logged.
    EXPECT_TRUE(noLineWith(lines, "not a Production build"));
}

TEST_F(FirmwarePass, ProgressIsReportedInStepsOfFivePoints)
{
    // The first number of each step is the percentage and the last the ETA in seconds, as the log
    // lines show. A step is reported once it rises five points over the last reported one,
    // starting from 0. So 3 is skipped, 5 is reported, 9 (four over 5) is skipped, 10 and 97 are
    // reported, and 100 (three over 97) is skipped, leaving no 100% line.
    sim->setFirmwareProgress({{3, 0, 9}, {5, 0, 7}, {9, 0, 6}, {10, 0, 5}, {97, 0, 1}, {100, 0, 0}});
    dir.touch("T21xx.app.1.2.3.P.mfh");
    CardLogLines log;
    start("T21xx", "T2151", "1.2.2");
    ASSERT_TRUE(events({"state 4", "state 1"}));
    std::vector<std::string> lines = log.stop();
    EXPECT_EQ(progress(), (std::vector<std::string>{"progress 5", "progress 10", "progress 97"}));
    EXPECT_TRUE(linesInOrder(lines, {V("Update Progress :    5% (ETA: 00:07)"), V("Update Progress :   10% (ETA: 00:05)"),
                                     V("Update Progress :   97% (ETA: 00:01)")}));
    EXPECT_TRUE(noLineWith(lines, "Update Progress :  100%"));
    EXPECT_TRUE(dir.exists("T21xx.app.1.2.3.P.mfh.done"));
}

// The percentages come from the device: values far outside 0..100 are
// compared without overflow (only a rise of five points is reported).
TEST_F(FirmwarePass, ProgressFromTheDeviceOutOfRangeIsComparedSafely)
{
    // Trace: 10 rises ten points from 0 and is reported. INT_MIN is a fall and is not. INT_MAX
    // rises far beyond five points and is reported. The last INT_MIN falls again. Taking INT_MIN -
    // 10 or INT_MIN - INT_MAX in int would not fit, yet the outcome must still be exactly these
    // two events.
    sim->setFirmwareProgress({{10, 0, 0}, {INT_MIN, 0, 0}, {INT_MAX, 0, 0}, {INT_MIN, 0, 0}});
    dir.touch("T21xx.app.1.2.3.P.mfh");
    start("T21xx", "T2151", "1.2.2");
    ASSERT_TRUE(events({"state 4", "state 1"}));
    EXPECT_EQ(progress(), (std::vector<std::string>{"progress 10", "progress " + std::to_string(INT_MAX)}));
    EXPECT_TRUE(dir.exists("T21xx.app.1.2.3.P.mfh.done"));
}

TEST_F(FirmwarePass, InstalledVersionIsMarkedDoneAndEndsThePass)
{
    // Both announce the installed version: the first in directory order is
    // marked, the other waits for the next initialisation.
    dir.touch("T21xx.app.1.2.3.P.mfh");
    dir.touch("T21xx.bpp.1.2.3.P.mfh");
    CardLogLines log;
    start("T21xx", "T2151", "1.2.3");
    ASSERT_TRUE(events({"state 1", "state 4", "state 1"}));
    std::vector<std::string> lines = log.stop();

    std::set<std::string> names = dir.names();
    EXPECT_EQ(names.size(), 2u);
    // Directory order decides which file is marked, so the test only checks that exactly one name
    // ends in .done.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.size() > 5 && n.substr(n.size() - 5) == ".done"; }),
              1);
    EXPECT_TRUE(sim->firmwareFiles().empty());
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(linesInOrder(lines, {V("New version       : 1.2.3"),
                                     V("Firmware is already installed. Skipping firmware update.")}));
    EXPECT_TRUE(noLineWith(lines, "Update Success"));
    EXPECT_EQ(manager->status().state, Manager::Idle);
}

// This maker and model take .mfh files. The name has no .P mark, yet the image is still sent and
// marked .done after the warning.
TEST_F(FirmwarePass, NonProductionBuildIsInstalledAfterAWarning)
{
    dir.touch("T21xx.app.1.2.3.mfh");
    CardLogLines log;
    start("Terminal Technologies", "T3", "1.0.0");
    ASSERT_TRUE(events({"state 4", "state 1"}));
    std::vector<std::string> lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {V("New version       : 1.2.3"), V("WARNING: Firmware is not a Production build"),
                                     V("Update Success! Reboot required : no")}));
    EXPECT_TRUE(dir.exists("T21xx.app.1.2.3.mfh.done"));
}

TEST_F(FirmwarePass, RefusedImageIsMarkedFailed)
{
    // The first flag is success and the second reboot-required, as the later tests show: (true,
    // true) logs "Reboot required : yes".
    sim->setFirmwareResult(false, false);
    dir.touch("T21xx.app.1.2.3.P.mfh");
    CardLogLines log;
    start("T21xx", "T2151", "1.2.2");
    ASSERT_TRUE(events({"state 4", "state 1"}));
    std::vector<std::string> lines = log.stop();
    EXPECT_EQ(dir.names(), (std::set<std::string>{"T21xx.app.1.2.3.P.mfh.failed"}));
    EXPECT_TRUE(linesInOrder(lines, {V("Updating firmware : "), V("Update Failed")}));
    // The simulated device still reports 50 before refusing, so a failed install can show
    // progress.
    EXPECT_EQ(progress(), (std::vector<std::string>{"progress 50"}));
    EXPECT_EQ(manager->status().state, Manager::Idle);
}

TEST_F(FirmwarePass, RebootWaitsAMinuteAndInitialisesAgain)
{
    // After an install that asks for a reboot, the manager waits 60000 ms through the hook and
    // goes back to Initializing (state 0). It does not install the second file in the same pass;
    // the pass after initialisation finds it as the only file left.
    sim->setFirmwareResult(true, true);
    // The device asks for one reboot only.
    afterSleep = [this] { sim->setFirmwareResult(true, false); };
    dir.touch("T21xx.app.1.2.3.P.mfh");
    dir.touch("T21xx.app.1.2.4.P.mfh");
    CardLogLines log;
    start("T21xx", "T2151", "1.2.2");
    ASSERT_TRUE(events({"state 1", "state 4", "state 0", "state 1", "state 4", "state 1"}));
    std::vector<std::string> lines = log.stop();

    EXPECT_EQ(sleeps(), (std::vector<int>{60000}));
    EXPECT_EQ(states(), (std::vector<std::string>{"state 1", "state 4", "state 0", "state 1", "state 4", "state 1"}));
    // The second file was left to the next pass, which found it again.
    std::vector<std::string> sent = sim->firmwareFiles();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0], sent[1]);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"T21xx.app.1.2.3.P.mfh.done", "T21xx.app.1.2.4.P.mfh.done"}));
    EXPECT_TRUE(linesInOrder(lines, {V("Found 2 file(s)"), V("Update Success! Reboot required : yes"),
                                     V("WARNING: RFID Device will reboot. Waiting for 1 min."),
                                     V("State changed: 0 (Initializing)"), V("Found 1 file(s)"),
                                     V("Update Success! Reboot required : no")}));
}

// The sleep hook belongs to the fixture, so sleeps() gathers waits from both managers in this
// test. The first run requests none.
TEST_F(FirmwarePass, FeigSystemImages)
{
    // Firmware 1.0.4 cannot take a system image: skipped, name kept.
    dir.touch("dodad2-fw-2.0.tar.gz");
    CardLogLines log;
    start("FEIG", "cVEND", "1.0.4");
    ASSERT_TRUE(events({"state 4", "state 1"}));
    std::vector<std::string> lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {V("WARNING: File 'dodad2-fw-2.0.tar.gz' is a system update."),
                                     V("WARNING: Firmware '1.0.4' does not support system updates.")}));
    EXPECT_TRUE(noLineWith(lines, "New version"));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"dodad2-fw-2.0.tar.gz"}));
    EXPECT_TRUE(sim->firmwareFiles().empty());
    manager->stop();
    manager.reset();

    // A later firmware takes it and reboots for five minutes.
    sim->setFirmwareResult(true, true);
    afterSleep = [this] { sim->setFirmwareResult(true, false); };
    // A fresh recorder sees only the second manager's events, so its "state 0" can only be the
    // reboot after this install.
    Recorder fresh;
    sim->setInfo(deviceInfo("FEIG", "cVEND", "2.0.0"));
    manager = std::make_unique<Manager>(config, readerFor(sim));
    fresh.attach(*manager);
    manager->runAsync();
    ASSERT_GE(fresh.waitFor("state 0", 30000), 0) << ::testing::PrintToString(fresh.texts());
    // A zero timeout returns the index of the "state 0" already seen, so "state 1" is searched for
    // only after the reboot. The requested wait is 300000 ms here, against 60000 for the .mfh
    // reader.
    ASSERT_GE(fresh.waitFor("state 1", 30000, size_t(fresh.waitFor("state 0", 0)) + 1), 0);
    EXPECT_EQ(sleeps(), (std::vector<int>{300000}));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"dodad2-fw-2.0.tar.gz.done"}));
    manager->stop();
    manager.reset(); // before the recorder it reports to
}

TEST_F(FirmwarePass, RuzavRebootsWithoutWaiting)
{
    // This model lists only its own fixed file name, so other.1.2.3.mfh is left untouched. After
    // an install asking for a reboot it goes straight back to Initializing, with no wait recorded.
    sim->setFirmwareResult(true, true);
    dir.touch("RuzavFW.mfh");
    dir.touch("other.1.2.3.mfh");
    CardLogLines log;
    start("Terminal Technologies", "Ruzav", "fw 7");
    ASSERT_TRUE(events({"state 4", "state 0", "state 1"}));
    std::vector<std::string> lines = log.stop();
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(dir.names(), (std::set<std::string>{"RuzavFW.mfh.done", "other.1.2.3.mfh"}));
    EXPECT_TRUE(noLineWith(lines, "New version")); // no version check for this model
    EXPECT_TRUE(noLineWith(lines, "Waiting for"));
}

TEST_F(FirmwarePass, FileWithoutAVersionIsSetAsideOnceAndNeverInstalled)
{
    // The device's firmware text is empty as well: still not taken for
    // installed, and not sent. Any three pieces make a version, digits or not.
    dir.touch("fw.mfh");
    dir.touch("T21xx.app.v2.0.1b.mfh");
    CardLogLines log;
    start("T21xx", "T2151", "");
    ASSERT_TRUE(events({"state 4", "state 1"}));
    std::vector<std::string> lines = log.stop();
    std::vector<std::string> sent = sim->firmwareFiles();
    EXPECT_EQ(namesOf({sent.begin(), sent.end()}), std::set<std::string>{"T21xx.app.v2.0.1b.mfh"});
    EXPECT_EQ(dir.names(), (std::set<std::string>{"fw.mfh.failed", "T21xx.app.v2.0.1b.mfh.done"}));
    EXPECT_TRUE(linesInOrder(lines, {V("Found 2 file(s)"), V("New version       : "),
                                     V("WARNING: No firmware version in the file name. Skipping firmware update.")}));
    EXPECT_TRUE(noLineWith(lines, "already installed"));
    EXPECT_EQ(manager->status().state, Manager::Idle);

    // The next initialisation finds nothing to do: no Updating, no radio
    // field switched off for it.
    manager->stop();
    manager.reset();
    // Events recorded from here on belong to the second manager. The count below starts at this
    // index and skips the first run.
    const size_t from = rec.size();
    // The firmware text now equals the installed file's version, but both names end in .done or
    // .failed, so the listing is empty.
    start("T21xx", "T2151", "2.0.1b");
    ASSERT_GE(rec.waitFor("info T2151", 30000, from), 0) << ::testing::PrintToString(rec.texts());
    ASSERT_TRUE(manager->enableRF(false, 1, 0)); // the loop has moved on
    const std::vector<std::string> all = rec.texts();
    EXPECT_EQ(std::count(all.begin() + static_cast<long>(from), all.end(), "state 4"), 0);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"fw.mfh.failed", "T21xx.app.v2.0.1b.mfh.done"}));
    EXPECT_EQ(sim->firmwareFiles().size(), 1u);
}

// This reader takes no firmware files, so the pass finds 0 even though .mfh and .tar.gz files are
// present, and it never enters Updating or sends anything.
TEST_F(FirmwarePass, ReaderWithoutFirmwareFilesNeverUpdates)
{
    dir.touch("T21xx.app.1.2.3.P.mfh");
    dir.touch("c.tar.gz");
    CardLogLines log;
    start("Elatec", "TWN4", "1.0.0");
    ASSERT_TRUE(events({"state 1", "info TWN4"}));
    ASSERT_TRUE(manager->enableRF(false, 1, 0)); // the loop has moved on
    std::vector<std::string> lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {V("Checking for firmware updates in : " + dir.path()), V("Found 0 file(s)")}));
    std::vector<std::string> seen = states();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "state 4"), 0);
    EXPECT_TRUE(sim->firmwareFiles().empty());
}

} // namespace
