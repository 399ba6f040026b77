// The TWN4 simulator itself: scenarios, the control socket, the link it
// makes, noise on the line, and the twn4-sim program.

#include "sim/Twn4Sim.h"
#include "sim/Twn4SimScenario.h"

#include "drivers/ElatecTWN/Driver.h"
#include "sam/MifareSAM.h"
#include "sim/HarloSamModel.h"
#include "sim/MifareSamModel.h"
#include "support/ControlSocket.h"
#include "support/RfidHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// The POSIX environment block, handed to posix_spawn in Twn4SimProgram::spawn so the spawned
// simulator inherits this process's environment.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using rfidtest::eventually;
using rfidtest::openWhenReady;
using varnel_test::askLine;

// Full path of the built twn4-sim executable; Twn4SimProgram::SetUp checks that it is executable
// before any program test runs.
const std::string SimProgram = std::string(VARNEL_BINARY_DIR) + "/tests/twn4-sim";

// Scratch directory for one test that is removed again when the test ends.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/varnel-twn4sim-XXXXXX";
        // If mkdtemp fails, path stays empty and every name built with operator/ starts at the
        // root.
        if (::mkdtemp(tmpl))
            path = tmpl;
    }
    ~TempDir()
    {
        // Only these five names are unlinked, so rmdir fails and leaves the directory if a test
        // wrote any other file into it.
        for (const char* name : {"rfid", "control", "scenario.json", "out.log", "frames.json"})
            ::unlink((path + "/" + name).c_str());
        ::rmdir(path.c_str());
    }
    // Joins a name onto the directory with a slash, so dir / "control" gives "<path>/control".
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Gives the target a symbolic link points at, or an empty string if the path is no link or cannot
// be read.
std::string readLink(const std::string& path)
{
    char target[512];
    // readlink does not write a terminating NUL, so one byte is kept spare and the string is built
    // from the returned count n.
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// True if anything is at the path, including a link whose target does not exist.
bool exists(const std::string& path)
{
    struct stat st;
    // lstat looks at the link itself and not its target, so a dangling link such as the one to
    // /dev/nonexistent still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// Asks the driver for one tag and reports whether one was found; uid and type are written only on
// success and only when their pointers are given.
bool findsCard(ElatecTWN::Driver& driver, Bytes* uid = nullptr, int* type = nullptr)
{
    int t = 0;
    Bytes u, ats;
    if (!driver.searchTag(t, u, ats, 0))
        return false;
    if (uid)
        *uid = u;
    if (type)
        *type = t;
    return true;
}

TEST(Twn4SimScenario, RefusesWhatIsNoScenario)
{
    // Each text must make the Twn4SimScenario constructor throw: text that is not JSON, JSON that
    // is not an object, an unknown mode, card kind or SAM kind, a UID of odd length, a card
    // missing fields, a SAM without a kind, or cards given as an object rather than an array.
    const char* bad[] = {
        "not json",
        "[]",
        R"({"mode": "morse"})",
        R"({"cards": [{"kind": "floppy"}]})",
        R"({"cards": [{"kind": "ultralight", "uid": "04A"}]})",
        R"({"cards": [{"kind": "iso14443-4", "atqa": "44"}]})",
        R"({"sams": [{"slot": 2}]})",
        R"({"sams": [{"kind": "harlo9"}]})",
        R"({"cards": {"kind": "ultralight"}})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // The scenario is built inside EXPECT_THROW, so every failing text is tried even after one
        // of them does not throw.
        EXPECT_THROW(Twn4SimScenario scenario(text), std::runtime_error);
    }
    // An empty object is a valid scenario.
    EXPECT_NO_THROW(Twn4SimScenario scenario("{}"));
}

TEST(Twn4SimScenario, TimelineMovesCardsAndFillsSlots)
{
    Twn4Sim sim;
    Twn4SimScenario scenario(R"({
        "version": "TWN4/B1.64/NCF4.05/PRS1.04", "usbType": 1, "deviceUID": "0102",
        "cards": [
            {"name": "desfire", "kind": "iso14443-4", "uid": "04112233445566", "enterMs": 2000, "leaveMs": 6000,
             "atqa": "0344", "sak": "20", "answers": {"6A": "00A9C005"}},
            {"name": "later", "kind": "ultralight", "uid": "04AABBCCDDEEFF"}
        ],
        "sams": [{"slot": 1, "kind": "av3"}]
    })");
    // The card's times leave room for a slow machine: absent while the driver
    // opens, present long enough for an exchange.
    scenario.start(sim);

    // The driver is opened on the path the simulator gives; the scenario's usbType and deviceUID
    // values are checked through driver.info() below.
    ElatecTWN::Driver driver(sim.path(), 115200);
    // The constructor opens once; on a busy machine that can miss the
    // detection window like any open.
    ASSERT_TRUE(driver.isOpen() || rfidtest::openWhenReady(driver, sim.path(), 115200));
    EXPECT_EQ(NFC::Driver::Usb, driver.info().type);
    EXPECT_EQ("0102", driver.info().deviceUID);
    // The expected 405 matches the NCF4.05 part of the scenario's version string.
    EXPECT_EQ(405, driver.getSdkVersionInt());
    Bytes atr;
    // Slot 1 holds the av3 SAM from the scenario, so powering it on returns the AV3 model's ATR.
    ASSERT_TRUE(driver.ISO7816_powerOn(1, &atr));
    EXPECT_EQ(Sim::MifareSamModel::atrAV3(), atr);
    // Slot 0 has no SAM in this scenario.
    EXPECT_EQ(0, driver.ISO7816_slotState(0));

    // The card enters only after 2000 ms, so right after opening the field is still empty.
    EXPECT_FALSE(findsCard(driver));
    Bytes uid;
    int type = 0;
    // Polls until the timed card has entered; the first search may come before its enterMs.
    ASSERT_TRUE(eventually([&] { return findsCard(driver, &uid, &type); }, 30000));
    EXPECT_EQ((Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), uid);
    EXPECT_EQ(NFC::Tag::MifareDESFire, type);
    Bytes rx;
    // The scenario maps the command byte 6A to the answer 00A9C005, so this exchange checks that
    // the card's answers table is used.
    ASSERT_TRUE(driver.ISO14443_TDX4({0x6A}, rx));
    EXPECT_EQ((Bytes{0x00, 0xA9, 0xC0, 0x05}), rx);
    // Waits for the card's leaveMs to pass and the field to be empty again.
    ASSERT_TRUE(eventually([&] { return !findsCard(driver); }, 30000));

    // A card without a time waits for the control interface.
    EXPECT_EQ("OK", scenario.command("put later"));
    // Once "put" has placed the untimed card, it is found on the first search without waiting.
    ASSERT_TRUE(findsCard(driver, &uid, &type));
    EXPECT_EQ(NFC::Tag::MifareUltralight, type);
    // The status line lists the current mode, mute, LED, RF state and the names of the cards in
    // the field.
    EXPECT_EQ("OK mode=binary mute=0 leds=00 rf=1 cards=later", scenario.command("status"));
}

TEST(Twn4SimScenario, ControlCommands)
{
    TempDir dir;
    Twn4Sim sim;
    Twn4SimScenario scenario(R"({"cards": [{"name": "t", "kind": "classic1k", "uid": "A1B2C3D4"}]})");
    // The second argument is the socket path that the control commands below are sent to.
    scenario.start(sim, dir / "control");
    ElatecTWN::Driver driver(sim.path(), 115200);
    // The constructor opens once; on a busy machine that can miss the
    // detection window like any open.
    ASSERT_TRUE(driver.isOpen() || rfidtest::openWhenReady(driver, sim.path(), 115200));
    const std::string control = dir / "control";

    struct Step {
        const char* line;
        const char* answer;
    };
    // Each control line together with the exact reply it must get; the lines run in order, so the
    // SAM placed in slot 0 by "sam 0 av2" and the card created by "card ..." stay in place for the
    // checks after the loop.
    const Step steps[] = {
        {"put t", "OK"},
        {"put nobody", "ERR no card named nobody"},
        {"remove nobody", "ERR no card named nobody"},
        {"card floppy 01", "ERR unknown card kind floppy"},
        {"card ultralightEV1 04010203040506", "OK card1"},
        {"sam 0 av2", "OK"},
        {"sam 3 av2", "ERR a SAM slot is 0 or 1"},
        {"sam 1 harlo9", "ERR unknown SAM kind harlo9"},
        {"sw 2 0000", "ERR a SAM slot is 0 or 1"},
        {"sw 0 90", "ERR sw <slot> <SW1SW2 hex> [<INS hex>] | sw <slot> off"},
        {"mute maybe", "ERR mute on|off"},
        {"mode morse", "ERR unknown mode morse"},
        {"dance", "ERR unknown command dance"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        // A card added with "card" and no name is named card1, as the reply to it shows.
        EXPECT_EQ(s.answer, askLine(control, s.line));
    }
    Bytes uid;
    int type = 0;
    ASSERT_TRUE(findsCard(driver, &uid, &type));
    // The card "t" was put in before card1, so the search reports it and not the later card.
    EXPECT_EQ((Bytes{0xA1, 0xB2, 0xC3, 0xD4}), uid); // the first card in the field
    EXPECT_EQ(NFC::Tag::MifareClassic1K, type);
    // After "sam 0 av2", slot 0 reports state 2 where the empty slot gave 0 in the timeline test.
    EXPECT_EQ(2, driver.ISO7816_slotState(0));
    EXPECT_EQ("OK", askLine(control, "sam 1 harlo"));
    Bytes atr;
    ASSERT_TRUE(driver.ISO7816_powerOn(1, &atr));
    EXPECT_EQ(Sim::HarloSamModel::expectedAtr(), atr);
    // A status word alone in place of the SAM's answers (of one INS), then
    // the SAM's own answers again.
    NFC::Driver::TPDUHeader serial;
    serial.ins = 0xCA;
    serial.p1 = 0x01;
    serial.p2 = 0x02;
    serial.p3 = 4;
    Bytes answer;
    int sw = -1;
    // Overrides only INS CA in slot 1: the exchange then returns status word 0000 and no data.
    EXPECT_EQ("OK", askLine(control, "sw 1 0000 CA"));
    ASSERT_TRUE(driver.ISO7816_exchangeTPDU(1, serial, nullptr, &answer, sw));
    EXPECT_EQ(0x0000, sw);
    EXPECT_TRUE(answer.empty());
    // With the override off, the same TPDU gets the SAM's real answer: 9000 and the 4 bytes that
    // p3 asked for.
    EXPECT_EQ("OK", askLine(control, "sw 1 off"));
    ASSERT_TRUE(driver.ISO7816_exchangeTPDU(1, serial, nullptr, &answer, sw));
    EXPECT_EQ(0x9000, sw);
    EXPECT_EQ(4u, answer.size());
    // "none" empties slot 1, so powering it on fails.
    EXPECT_EQ("OK", askLine(control, "sam 1 none"));
    EXPECT_FALSE(driver.ISO7816_powerOn(1, &atr));
    // The same SAM out and back in.
    EXPECT_EQ("ERR no SAM in slot 1", askLine(control, "pull 1"));
    EXPECT_EQ("ERR no SAM pulled from slot 0", askLine(control, "insert 0"));
    EXPECT_EQ("ERR a SAM slot is 0 or 1", askLine(control, "pull 2"));
    // Pulling keeps the SAM aside, so the following "insert 0" brings back the same AV2 SAM with
    // its ATR.
    EXPECT_EQ("OK", askLine(control, "pull 0"));
    EXPECT_FALSE(driver.ISO7816_powerOn(0, &atr));
    EXPECT_EQ("OK", askLine(control, "insert 0"));
    ASSERT_TRUE(driver.ISO7816_powerOn(0, &atr));
    EXPECT_EQ(NFC::MifareSAM::ExpectedATR_AV2, atr);
    // The pulled SAM can be inserted only once.
    EXPECT_EQ("ERR no SAM pulled from slot 0", askLine(control, "insert 0"));

    // Removing "t" leaves card1, the ultralightEV1 card, as the only card in the field.
    EXPECT_EQ("OK", askLine(control, "remove t"));
    ASSERT_TRUE(findsCard(driver, &uid));
    EXPECT_EQ((Bytes{0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), uid);
    // "remove" with no name leaves the field empty.
    EXPECT_EQ("OK", askLine(control, "remove"));
    EXPECT_FALSE(findsCard(driver));

    // While muted, the module does not answer, so the driver's beep fails.
    EXPECT_EQ("OK", askLine(control, "mute on"));
    EXPECT_FALSE(driver.beep(1, 1000, 1, 0));
    EXPECT_EQ("OK", askLine(control, "mute off"));
    EXPECT_TRUE(driver.beep(1, 1000, 1, 0));
    // Another framing: the driver no longer understands the module until it reopens.
    EXPECT_EQ("OK", askLine(control, "mode ascii-crc"));
    EXPECT_FALSE(driver.beep(1, 1000, 1, 0));
    ASSERT_TRUE(openWhenReady(driver, sim.path(), 115200));
    EXPECT_TRUE(driver.beep(1, 1000, 1, 0));

    // The scenario records a "quit" line as a flag and does not stop anything itself.
    EXPECT_FALSE(scenario.quitRequested());
    EXPECT_EQ("OK", askLine(control, "quit"));
    EXPECT_TRUE(scenario.quitRequested());
}

// "frames" lists each command since "stats reset" with the bytes it and its
// answer took on the line; a command the module did not answer took none.
TEST(Twn4SimScenario, FramesGiveTheBytesOfEachCommandAndAnswer)
{
    TempDir dir;
    Twn4Sim sim;
    Twn4SimScenario scenario(R"({"cards": []})");
    scenario.start(sim, dir / "control");
    ElatecTWN::Driver driver(sim.path(), 115200);
    // The constructor opens once; on a busy machine that can miss the
    // detection window like any open.
    ASSERT_TRUE(driver.isOpen() || rfidtest::openWhenReady(driver, sim.path(), 115200));
    const std::string control = dir / "control";

    // Clears the command record so that the frames file holds only the two beeps that follow.
    EXPECT_EQ("OK", askLine(control, "stats reset"));
    EXPECT_TRUE(driver.beep(1, 1000, 1, 0));
    EXPECT_EQ("OK", askLine(control, "mute on"));
    // The muted beep is still recorded as a command, with no answered bytes.
    EXPECT_FALSE(driver.beep(1, 1000, 1, 0));
    EXPECT_EQ("OK", askLine(control, "mute off"));
    // "frames" needs a file name.
    EXPECT_EQ("ERR frames <file>", askLine(control, "frames"));
    ASSERT_EQ("OK", askLine(control, "frames " + (dir / "frames.json")));

    std::ifstream in(dir / "frames.json");
    // Parsing without exceptions gives a discarded value if the file is missing or broken, which
    // is_array() then rejects.
    const nlohmann::json frames = nlohmann::json::parse(in, nullptr, false);
    // The simulator's own list of received commands, which the file must match entry for entry in
    // code and sent byte count.
    const auto commands = sim.commands();
    ASSERT_TRUE(frames.is_array());
    ASSERT_EQ(commands.size(), frames.size()) << frames;
    ASSERT_GE(frames.size(), 2u) << frames;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(commands[i].code, frames[i]["code"]);
        EXPECT_EQ(commands[i].wire.size(), frames[i]["sent"]);
    }
    // Binary framing: two length bytes and the result byte.
    EXPECT_EQ(0x0407, frames[0]["code"]);
    EXPECT_EQ(3, frames[0]["answered"]);
    // Some 0x0407 entry must have 0 answered bytes: the beep sent while muted.
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [](const nlohmann::json& f) { return f["code"] == 0x0407 && f["answered"] == 0; }))
        << frames;
}

TEST(Twn4Sim, LinkIsReplacedAndRemovedOnlyWhenItIsStillOurs)
{
    TempDir dir;
    const std::string link = dir / "rfid";
    // A dangling link is placed first, so the first simulator has to replace an existing entry
    // rather than create a new one.
    ASSERT_EQ(0, ::symlink("/dev/nonexistent", link.c_str()));
    {
        Twn4Sim first(Twn4Sim::Mode::Binary, link);
        // slavePath is the pseudo-terminal device, and path() gives back the link name the
        // simulator was built with.
        EXPECT_EQ(first.slavePath(), readLink(link));
        EXPECT_EQ(link, first.path());
        {
            // A newer module takes the link over; the older one leaves it alone.
            auto second = std::make_unique<Twn4Sim>(Twn4Sim::Mode::Binary, link);
            EXPECT_EQ(second->slavePath(), readLink(link));
            Twn4Sim third(Twn4Sim::Mode::Binary, link);
            // Destroying the second simulator must not remove or repoint the link, because the
            // link now points at the third's device.
            second.reset();
            EXPECT_EQ(third.slavePath(), readLink(link));
        }
        // The third simulator removed the link when it went out of scope, since the link was still
        // its own.
        EXPECT_FALSE(exists(link));
    }
    // The first simulator finds the link gone, or not its own, and leaves nothing behind.
    EXPECT_FALSE(exists(link));
    // A link whose directory does not exist cannot be made, and the constructor throws.
    EXPECT_THROW(Twn4Sim(Twn4Sim::Mode::Binary, dir / "missing/rfid"), std::runtime_error);
}

TEST(Twn4Sim, NoiseOnTheLineGetsNoAnswer)
{
    Twn4Sim sim(Twn4Sim::Mode::Binary);
    // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
    int fd = ::open(sim.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Sends out and waits until the module has read it; then reads what
    // came within waitMs, and waits up to 10 s more for an expected answer
    // of `expect` bytes.
    std::size_t sent = 0;
    auto exchange = [&](const std::string& out, int waitMs, size_t expect = 0) {
        ::write(fd, out.data(), out.size());
        sent += out.size();
        // bytesReceived counts everything since the start, so it is compared with the running
        // total and not with this write alone.
        EXPECT_TRUE(eventually([&] { return sim.bytesReceived() >= sent; }, 30000));
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        std::string in;
        char buf[64];
        // Reads switch to non-blocking for the drain loop, and the old flags are put back before
        // returning.
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0)
                in.append(buf, static_cast<size_t>(n));
            // With expect 0 the loop ends after the first drain, so only bytes already waiting are
            // returned.
            if (in.size() >= expect || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::fcntl(fd, F_SETFL, flags);
        return in;
    };
    // Text, an impossible length, then half a frame that never completes.
    EXPECT_EQ("", exchange("0005\r", 100));
    EXPECT_EQ("", exchange(std::string("\x01\x00\x00", 3), 100));
    // Count of partial frames dropped after a pause, taken before the half frame is sent.
    const std::size_t drops = sim.gapDrops();
    EXPECT_EQ("", exchange(std::string("\x09\x00\x04\x07", 4), 0));
    // The half frame is not answered; instead the simulator drops it once no more bytes follow,
    // and the drop counter rises.
    EXPECT_TRUE(eventually([&] { return sim.gapDrops() > drops; }, 30000)) << "the half frame is dropped";
    // After the pause the module is in step again.
    EXPECT_EQ(std::string("\x02\x00\x00\x00", 4), exchange(std::string("\x02\x00\x00\x05", 4), 0, 4));
    // An unknown function: result 1, no data.
    EXPECT_EQ(std::string("\x01\x00\x01", 3), exchange(std::string("\x02\x00\x7F\x7F", 4), 0, 3));
    ::close(fd);
}

// The program, as a person runs it.
class Twn4SimProgram : public testing::Test
{
protected:
    // Each program test needs the twn4-sim executable to be built; without it, SetUp fails before
    // the test body runs.
    void SetUp() override { ASSERT_EQ(0, ::access(SimProgram.c_str(), X_OK)) << "build the twn4-sim target"; }

    // Starts the simulator program with the given arguments, sends its stdout and stderr into
    // out.log, and returns its pid, or -1 if it could not be started.
    pid_t spawn(std::vector<std::string> args)
    {
        // The program path becomes argv[0].
        args.insert(args.begin(), SimProgram);
        std::vector<char*> argv;
        // args is a local copy, so the char pointers taken from it stay valid until posix_spawn
        // has used them.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string log = dir / "out.log";
        // O_TRUNC empties the log at each spawn, so output() shows only the latest run.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Points stderr at the same log after stdout has been opened.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        if (posix_spawn(&pid, SimProgram.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Waits for the child in 10 ms polls up to 3000 times and returns its exit status, 128 plus
    // the signal number if a signal ended it, or -1 if it had to be killed.
    static int waitExit(pid_t pid)
    {
        int status = 0;
        for (int i = 0; i < 3000; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }

    // The program's whole combined output, appended to failure messages.
    std::string output()
    {
        std::ifstream in(dir / "out.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Each program test gets its own directory for the link, control socket, scenario and log.
    TempDir dir;
};

TEST_F(Twn4SimProgram, RunsAScenarioUntilTerminated)
{
    {
        // The stream is closed at the end of the block, so the file is complete before the program
        // reads it.
        std::ofstream scenario(dir / "scenario.json");
        scenario << R"({"mode": "ascii", "cards": [{"kind": "ultralightC", "uid": "04C0FFEE000001", "enterMs": 0}],
                       "sams": [{"slot": 0, "kind": "av2"}]})";
    }
    const std::string link = dir / "rfid";
    pid_t pid = spawn({"--scenario", dir / "scenario.json", "--control", dir / "control", link});
    ASSERT_GT(pid, 0);
    // The link and the control socket both appearing shows the program has started.
    ASSERT_TRUE(eventually([&] { return exists(link) && exists(dir / "control"); }, 30000)) << output();

    ElatecTWN::Driver driver;
    std::string error;
    // The scenario's ascii mode is opened at 9600 baud, not the 115200 used for the in-process
    // simulator.
    ASSERT_TRUE(openWhenReady(driver, link, 9600, &error)) << error << "\n" << output();
    Bytes atr, uid;
    ASSERT_TRUE(driver.ISO7816_powerOn(0, &atr));
    EXPECT_EQ(Sim::MifareSamModel::atrAV2(), atr);
    ASSERT_TRUE(eventually([&] { return findsCard(driver, &uid); }, 30000));
    EXPECT_EQ((Bytes{0x04, 0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x01}), uid);
    // The scenario card has no name, so it takes the name card1.
    EXPECT_EQ("OK mode=ascii mute=0 leds=00 rf=1 cards=card1", askLine(dir / "control", "status"));

    ::kill(pid, SIGTERM);
    // SIGTERM ends the program normally with status 0, and it removes the link and the socket on
    // the way out.
    EXPECT_EQ(0, waitExit(pid)) << output();
    EXPECT_FALSE(exists(link));
    EXPECT_FALSE(exists(dir / "control"));
    // The log names the mode the scenario chose.
    EXPECT_NE(std::string::npos, output().find("mode ascii")) << output();
    // The device is gone for the driver too.
    EXPECT_FALSE(driver.status());
}

TEST_F(Twn4SimProgram, QuitOnTheControlSocketEndsIt)
{
    const std::string link = dir / "rfid";
    // The mode is given on the command line here, without a scenario file.
    pid_t pid = spawn({"--mode", "binary-crc", "--control", dir / "control", link});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return exists(dir / "control"); }, 30000)) << output();
    // Over the program's socket, "quit" ends the process itself, with status 0.
    EXPECT_EQ("OK", askLine(dir / "control", "quit"));
    EXPECT_EQ(0, waitExit(pid)) << output();
    EXPECT_FALSE(exists(link));
}

TEST_F(Twn4SimProgram, RefusesBadArguments)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    {
        std::ofstream scenario(dir / "scenario.json");
        // A SAM in slot 7 makes the scenario invalid.
        scenario << "{\"sams\": [{\"slot\": 7}]}";
    }
    // Missing or unknown arguments and modes end with status 2; an invalid or missing scenario
    // file, or a link that cannot be made, ends with status 1.
    const Case cases[] = {
        {{}, 2},
        {{"--mode"}, 2},
        {{"--mode", "morse", dir / "rfid"}, 2},
        {{"--bogus", dir / "rfid"}, 2},
        {{"--scenario", dir / "scenario.json", dir / "rfid"}, 1},
        {{"--scenario", dir / "none.json", dir / "rfid"}, 1},
        {{dir / "missing/rfid"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        pid_t pid = spawn(c.args);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(c.status, waitExit(pid)) << output();
        // No case may leave a link behind, whatever its status.
        EXPECT_FALSE(exists(dir / "rfid"));
    }
}

} // namespace
