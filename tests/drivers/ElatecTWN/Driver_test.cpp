/*
 * Tests the TWN4 Driver against a simulated module, Twn4Sim, which records every command it hears.
 * Each test checks both what the driver returns and the command codes and parameter bytes that
 * reached the module. The helpers at the top turn recorded commands into code lists and build
 * scripted ISO 14443-A cards with a chosen SAK, ATQA, ATS and UID. DriverModes runs the
 * open-and-describe check once for each of four framings. DriverTest opens a BinaryCrc simulator
 * in SetUp and then clears its log, so each test counts only its own traffic.
 */
#include "drivers/ElatecTWN/Driver.h"

#include "nfc/ISO14443.h"
#include "nfc/Tag.h"
#include "nfc/Ultralight.h"
#include "sim/SimUltralight.h"
#include "sim/Twn4Sim.h"
#include "sim/Twn4SimScenario.h"
#include "support/RfidHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
using Steady = std::chrono::steady_clock;
using ElatecTWN::Driver;

// Elapsed steady-clock milliseconds, used only as lower bounds on how long retries and search
// timeouts take.
long msSince(Steady::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
}

// Keeps the codes in the order the module heard them, so comparing against an expected vector
// checks both the sequence and the count.
std::vector<uint16_t> codes(const std::vector<Twn4Sim::Command>& commands)
{
    std::vector<uint16_t> out;
    for (const auto& c : commands)
        out.push_back(c.code);
    return out;
}

// Every identity answer of the card is fixed here, and the UID defaults to seven bytes. Returning
// the shared_ptr lets a test add entries to answers, or remove the card, after putCard.
std::shared_ptr<Twn4SimScriptedCard> scripted(uint8_t sak, uint16_t atqa, Bytes ats,
                                              Bytes uid = {0x04, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60})
{
    auto card = std::make_shared<Twn4SimScriptedCard>();
    card->sakValue = sak;
    card->atqaValue = atqa;
    card->atsBytes = std::move(ats);
    card->uidBytes = std::move(uid);
    return card;
}

// ATS handed to the cards that are meant to take the ISO-DEP branches of the type mapping and
// exchanges.
const Bytes DesfireAts = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};

} // namespace

// Names the framing in failure messages.
void PrintTo(Twn4Sim::Mode mode, std::ostream* os)
{
    *os << Twn4Sim::modeName(mode);
}

namespace {

// Parameterised over Twn4Sim::Mode, so the same open sequence is checked in every framing the
// simulator speaks.
class DriverModes : public testing::TestWithParam<Twn4Sim::Mode>
{
};

TEST_P(DriverModes, OpensAndDescribesTheModule)
{
    Twn4Sim sim(GetParam());
    sim.setUsbType(1);
    sim.setDeviceUid({0x01, 0xAB, 0x00, 0xFF});
    auto driver = std::make_shared<Driver>();
    std::string error;
    // openWhenReady is used rather than a single open because one open can miss the module's
    // detection window.
    ASSERT_TRUE(rfidtest::openWhenReady(*driver, sim.path(), 9600, &error)) << error;
    EXPECT_TRUE(driver->isOpen());

    // After detection: LEDs set up and dark, version, UID, USB type.
    auto heard = sim.commands();
    // Only the last five commands are fixed here; anything heard before them is not checked.
    ASSERT_GE(heard.size(), 5u);
    std::vector<Twn4Sim::Command> init(heard.end() - 5, heard.end());
    EXPECT_EQ((std::vector<uint16_t>{0x0410, 0x0412, 0x0004, 0x0008, 0x0005}), codes(init));
    EXPECT_EQ(Bytes{0x07}, init[0].params);
    EXPECT_EQ(Bytes{0x07}, init[1].params);
    EXPECT_EQ(Bytes{0xFF}, init[2].params);

    NFC::Driver::Info info = driver->info();
    EXPECT_EQ(NFC::Driver::Usb, info.type);
    EXPECT_EQ("Elatec", info.model);
    EXPECT_EQ("TWN4", info.manufacturer);
    // The firmware text is the full version string. The manufacturer is its part before the first
    // slash, "TWN4".
    EXPECT_EQ("TWN4/B1.64/NCF4.06/PRS1.04", info.firmware);
    EXPECT_EQ(2, info.numberOfLEDs);
    EXPECT_EQ(2, info.numberOfSlots);
    // The simulator's UID bytes 01 AB 00 FF come back as upper-case hex with no separators.
    EXPECT_EQ("01AB00FF", info.deviceUID);
    EXPECT_EQ("n/a", info.appUpdateResult);
    EXPECT_EQ("n/a", info.sysUpdateResult);
    // With USB type 1 the driver reports type Usb and device type 3. A serial module gives 2, and
    // a closed driver gives 0, as the next test shows.
    EXPECT_EQ(3, driver->getDevType());
    EXPECT_TRUE(driver->status());
    EXPECT_TRUE(driver->beep(50, 2600, 70, 0));
    ASSERT_EQ(1u, sim.beeps().size());
    EXPECT_EQ(50, sim.beeps()[0].volume);
}

// gtest parameter names may hold only letters, digits and underscores, so the hyphenated mode
// names are mapped to CamelCase. Any name not matched above falls through to "AsciiCrc".
INSTANTIATE_TEST_SUITE_P(AllModes, DriverModes,
                         testing::Values(Twn4Sim::Mode::Binary, Twn4Sim::Mode::BinaryCrc, Twn4Sim::Mode::Ascii,
                                         Twn4Sim::Mode::AsciiCrc),
                         [](const testing::TestParamInfo<Twn4Sim::Mode>& info) {
                             std::string n = Twn4Sim::modeName(info.param);
                             return n == "binary" ? std::string("Binary")
                                    : n == "binary-crc" ? std::string("BinaryCrc")
                                    : n == "ascii" ? std::string("Ascii")
                                                   : std::string("AsciiCrc");
                         });

// With no slash in "TWN4 Legic", the whole version text becomes the manufacturer. Contrast "TWN4"
// taken from "TWN4/B1.64/..." in the mode test.
TEST(Driver, SerialModuleAndVersionWithoutSlash)
{
    Twn4Sim sim;
    sim.setVersion("TWN4 Legic");
    Driver driver(sim.path(), 115200);
    // The constructor opens once; on a busy machine that can miss the
    // detection window like any open.
    ASSERT_TRUE(driver.isOpen() || rfidtest::openWhenReady(driver, sim.path(), 115200));
    EXPECT_EQ(NFC::Driver::Serial, driver.info().type);
    EXPECT_EQ("TWN4 Legic", driver.info().manufacturer);
    EXPECT_EQ(2, driver.getDevType());
    driver.close();
    // close resets the device type to 0, while the texts read at open stay.
    EXPECT_EQ(0, driver.getDevType());
    // Texts stay after close.
    EXPECT_EQ("TWN4 Legic", driver.info().firmware);
}

// The three failures are: the OS error text for a missing path, a silent module, and a module
// whose UID command fails.
TEST(Driver, OpenFailures)
{
    Driver driver;
    std::string error;
    EXPECT_FALSE(driver.open("/nonexistent/rfid", 9600, &error));
    EXPECT_EQ("No such file or directory", error);
    EXPECT_FALSE(driver.isOpen());

    Twn4Sim sim;
    sim.setMute(true);
    error.clear();
    EXPECT_FALSE(driver.open(sim.path(), 9600, &error));
    EXPECT_EQ("Could not initialize device", error);
    EXPECT_FALSE(driver.isOpen());

    // A module that answers everything but the UID is no module either.
    sim.setMute(false);
    // script(code, result, reply) makes the module answer the device-UID command 0x0008 with
    // result 1 and no data.
    sim.script(0x0008, 1, {});
    EXPECT_FALSE(driver.open(sim.path(), 9600, &error));
    EXPECT_FALSE(driver.isOpen());
}

// A never-opened driver fails every call that needs the module and returns 0 for slot state. The
// exceptions are ISO7816_slots, which always reports 2, and the EMV calls, which return true and
// leave their outputs as they were.
TEST(Driver, ClosedDriverSendsNothing)
{
    Driver driver;
    int type = 0, sw = 0;
    Bytes uid, ats, rx;
    uint16_t atqa = 0;
    uint8_t sak = 0;
    bool reboot = false;
    std::vector<std::string> tokens;
    std::string trip;
    EXPECT_FALSE(driver.status());
    EXPECT_FALSE(driver.reset());
    EXPECT_FALSE(driver.setLEDs(1));
    EXPECT_FALSE(driver.beep(1, 2, 3, 4));
    EXPECT_FALSE(driver.setTagTypes(0, 1));
    EXPECT_FALSE(driver.enableRF());
    EXPECT_FALSE(driver.disableRF());
    EXPECT_FALSE(driver.searchTag(type, uid, ats, 0));
    EXPECT_FALSE(driver.ISO14443_checkPresence());
    EXPECT_FALSE(driver.ISO14443_TDX3(uid, rx));
    EXPECT_FALSE(driver.ISO14443_getATQA(atqa));
    EXPECT_FALSE(driver.ISO14443_getSAK(sak));
    EXPECT_FALSE(driver.ISO7816_powerOn(0, &ats));
    EXPECT_EQ(0, driver.ISO7816_slotState(0));
    EXPECT_FALSE(driver.ISO7816_exchangeAPDU(0, {}, nullptr, &rx, sw));
    // Open or not.
    EXPECT_EQ(2, driver.ISO7816_slots());
    EXPECT_FALSE(driver.setScreen(NFC::Driver::Searching));
    EXPECT_FALSE(driver.updateFirmware("x.bin", reboot, nullptr));
    // 7 is a marker: the EMV calls below must not write sw.
    sw = 7;
    EXPECT_TRUE(driver.EMV_getToken(tokens, sw));
    EXPECT_TRUE(driver.EMV_completeTransaction(trip, tokens, sw));
    EXPECT_TRUE(driver.EMV_checkPresence());
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(7, sw);
    EXPECT_EQ(NFC::Driver::Unknown, driver.info().type);
    EXPECT_EQ("Elatec", driver.info().model);
}

class DriverTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(rfidtest::openWhenReady(*driver, sim.path(), 9600, &error)) << error;
        // Clearing after open means the traffic of detection and initialisation is never counted
        // by the tests.
        sim.clearCommands();
    }

    // Every DriverTest uses the BinaryCrc framing. The parameterised suite covers the other
    // framings for the open sequence only.
    Twn4Sim sim{Twn4Sim::Mode::BinaryCrc};
    std::shared_ptr<Driver> driver = std::make_shared<Driver>();
};

// One answered status sends 0x0004 once. A silent module gets three tries, taking at least 300 ms
// in all, and the driver stays open afterwards, so the next status succeeds as soon as the module
// answers again.
TEST_F(DriverTest, StatusRetriesThreeTimesThenReportsTheModuleLost)
{
    EXPECT_TRUE(driver->status());
    EXPECT_EQ(1u, sim.commands(0x0004).size());

    sim.setMute(true);
    sim.clearCommands();
    auto start = Steady::now();
    EXPECT_FALSE(driver->status());
    EXPECT_GE(msSince(start), 3 * 100);
    EXPECT_EQ(3u, sim.commands(0x0004).size());
    EXPECT_TRUE(driver->isOpen());

    sim.setMute(false);
    EXPECT_TRUE(driver->status());
    // The stored version is not touched by the check.
    EXPECT_EQ("TWN4/B1.64/NCF4.06/PRS1.04", driver->info().firmware);
}

// setLEDs maps the mask to module bits with mapLEDmask and sends 0x0413 only with the bits that
// differ from the last state it set. Starting dark: 0x01 maps to 0x04, so it toggles 0x04. Then
// 0x08 maps to 0x01, so it toggles 0x04^0x01 = 0x05.
TEST_F(DriverTest, LedsToggleOnlyWhatChanges)
{
    struct Step {
        uint8_t mask;
        std::vector<Bytes> toggles;
        uint8_t module;
    };
    // Each row gives the mask, the toggle parameters expected, and the module LED bits afterwards.
    // For example, 0x04 maps to 0x02, and from 0x01 that toggles 0x03. The masks 0x02 and 0x03 map
    // to the same 0x04 as 0x01, so they send nothing.
    const Step steps[] = {
        {0x01, {{0x04}}, 0x04}, {0x02, {}, 0x04},          {0x03, {}, 0x04},
        {0x08, {{0x05}}, 0x01}, {0x04, {{0x03}}, 0x02},    {0xF0, {{0x02}}, 0x00},
        {0x0F, {{0x07}}, 0x07}, {0x00, {{0x07}}, 0x00},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(int(s.mask));
        sim.clearCommands();
        EXPECT_TRUE(driver->setLEDs(s.mask));
        std::vector<Bytes> toggles;
        for (const auto& c : sim.commands())
            toggles.push_back(c.params);
        EXPECT_EQ(s.toggles, toggles);
        EXPECT_EQ(s.module, sim.leds());
        EXPECT_EQ(s.module, Driver::mapLEDmask(s.mask));
    }

    // A failed toggle keeps the state: the next call tries again.
    sim.script(0x0413, 1, {});
    EXPECT_FALSE(driver->setLEDs(0x01));
    sim.clearCommands();
    // The loop left the module dark, so the retry toggles 0x04 once, exactly as the first attempt
    // would have.
    EXPECT_TRUE(driver->setLEDs(0x01));
    EXPECT_EQ(1u, sim.commands(0x0413).size());
    EXPECT_EQ(0x04, sim.leds());
}

// After a reopen the driver's remembered LED state is dark again, matching the module. So
// setLEDs(0x00) sends nothing, and 0x08 toggles straight to 0x01.
TEST_F(DriverTest, ReopeningStartsFromDarkLeds)
{
    ASSERT_TRUE(driver->setLEDs(0x08));
    EXPECT_EQ(0x01, sim.leds());
    ASSERT_TRUE(rfidtest::openWhenReady(*driver, sim.path(), 9600));
    EXPECT_EQ(0x00, sim.leds()); // the module's initialisation turned them off
    sim.clearCommands();
    EXPECT_TRUE(driver->setLEDs(0x00));
    EXPECT_TRUE(sim.commands(0x0413).empty());
    EXPECT_EQ(0x00, sim.leds());
    EXPECT_TRUE(driver->setLEDs(0x08));
    EXPECT_EQ(0x01, sim.leds());
}

// After the search (0x0500), the driver reads ATS, ATQA and SAK (0x1200, 0x1204, 0x1205) for
// families above 127 and maps them to a tag kind. With SAK 0x20: ATQA 0x0344 gives DESFire, 0x0304
// gives Plus 2K, 0x0302 gives Plus 4K, and 0x0300 gives plain 14443-A. SAK 08 and 18 are Plus with
// an ATS and Classic without one.
TEST_F(DriverTest, TagKindsFromFamilySakAtqaAndAts)
{
    struct Case {
        const char* name;
        uint8_t sak;
        uint16_t atqa;
        Bytes ats;
        int family; // -1: as the card model says
        int type;
    };
    const Case cases[] = {
        {"DESFire", 0x20, 0x0344, DesfireAts, -1, NFC::Tag::MifareDESFire},
        {"SAK 20, ATQA 0304", 0x20, 0x0304, DesfireAts, -1, NFC::Tag::MifarePlus2K},
        {"SAK 20, ATQA 0302", 0x20, 0x0302, DesfireAts, -1, NFC::Tag::MifarePlus4K},
        {"SAK 20, ATQA 0300", 0x20, 0x0300, DesfireAts, -1, NFC::Tag::ISO14443A},
        {"SAK 08 with ATS", 0x08, 0x0004, DesfireAts, -1, NFC::Tag::MifarePlus2K},
        {"SAK 08 without ATS", 0x08, 0x0004, {}, -1, NFC::Tag::MifareClassic1K},
        {"SAK 18 with ATS", 0x18, 0x0002, DesfireAts, -1, NFC::Tag::MifarePlus4K},
        {"SAK 18 without ATS", 0x18, 0x0002, {}, -1, NFC::Tag::MifareClassic4K},
        {"SAK 09", 0x09, 0x0004, {}, -1, NFC::Tag::MifareMini},
        {"SAK 10", 0x10, 0x0004, {}, -1, NFC::Tag::MifarePlus2K},
        {"SAK 11", 0x11, 0x0002, {}, -1, NFC::Tag::MifarePlus4K},
        {"SAK 00", 0x00, 0x0044, {}, -1, NFC::Tag::MifareUltralight},
        {"SAK 28", 0x28, 0x0344, DesfireAts, -1, NFC::Tag::ISO14443A},
        {"type B", 0x00, 0x0000, {}, 129, NFC::Tag::ISO14443B},
        {"family 200", 0x00, 0x0044, {}, 200, NFC::Tag::Unknown},
        {"family 5", 0x20, 0x0344, DesfireAts, 5, NFC::Tag::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = scripted(c.sak, c.atqa, c.ats);
        // Only the rows with an explicit family override what the card model reports.
        if (c.family >= 0)
            sim.setFamily(card, c.family);
        sim.putCard(card);
        sim.clearCommands();
        int type = -1;
        Bytes uid, ats;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 500));
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(card->uidBytes, uid);
        // Families above 127 have ATS, ATQA and SAK read; others nothing more.
        std::vector<uint16_t> expected = {0x0500};
        // A card left at its own family gets the three reads too, so the scripted card's family
        // lies above 127.
        if (c.family < 0 || c.family > 127)
            expected.insert(expected.end(), {0x1200, 0x1204, 0x1205});
        EXPECT_EQ(expected, codes(sim.commands()));
        // The ATS is compared only for the default family, where it was actually read.
        if (c.family < 0) {
            EXPECT_EQ(c.ats, ats);
        }
        sim.removeCard(card);
    }
}

// Family 128 with SAK 0x20 and ATQA 0x0344 gives DESFire whatever the last flag is. 129 gives type
// B whatever SAK and ATQA say, and 127 gives Unknown. ATQA 0x0306 carries both the 0x04 of 0x0304
// and the 0x02 of 0x0302.
TEST(DriverMapping, MifareTypesByTable)
{
    EXPECT_EQ(NFC::Tag::MifareDESFire, Driver::mapTagType(128, 0x20, 0x0344, true));
    EXPECT_EQ(NFC::Tag::MifareDESFire, Driver::mapTagType(128, 0x20, 0x0344, false));
    EXPECT_EQ(NFC::Tag::MifarePlus2K, Driver::mapMifareType(0x20, 0x0306, false)); // bit 4 before bit 2
    EXPECT_EQ(NFC::Tag::ISO14443B, Driver::mapTagType(129, 0x20, 0x0344, true));
    EXPECT_EQ(NFC::Tag::Unknown, Driver::mapTagType(127, 0x00, 0x0044, false));
}

// With timeout 0 exactly one search is sent, and type and uid are left untouched on failure. With
// 300 ms the driver repeats 0x0500 at least twice until the limit and sends nothing else.
TEST_F(DriverTest, SearchWithoutCardHonoursItsTimeout)
{
    sim.setSearchWaitMs(5);
    int type = -1;
    Bytes uid = {1}, ats = {2};
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 0));
    EXPECT_EQ(1u, sim.commands().size());
    EXPECT_EQ(-1, type);
    EXPECT_EQ(Bytes{1}, uid);

    sim.clearCommands();
    auto start = Steady::now();
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 300));
    EXPECT_GE(msSince(start), 300);
    EXPECT_GE(sim.commands(0x0500).size(), 2u);
    EXPECT_EQ(sim.commands().size(), sim.commands(0x0500).size());
}

// The card arrives 150 ms into a search bounded at 10 s. The read afterwards checks that the
// ISO14443 link routes Ultralight commands through the driver's 0x1207 exchange.
TEST_F(DriverTest, CardEnteringDuringTheSearchIsFound)
{
    auto card = std::make_shared<SimUltralight>();
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        sim.putCard(card);
    });
    int type = 0;
    Bytes uid, ats = {0x55};
    // The search ends when the card comes; the limit only bounds a failure.
    bool found = driver->searchTag(type, uid, ats, 10000);
    // Joined before any ASSERT, because an early return with a joinable std::thread would call
    // std::terminate.
    later.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(NFC::Tag::MifareUltralight, type);
    EXPECT_EQ(SimUltralight::DefaultUid, uid);
    EXPECT_EQ(Bytes{0x55}, ats); // an Ultralight has no ATS: left as it was

    // The tag protocol reaches the card through the driver's ISO 14443-3 exchange.
    auto link = std::make_shared<NFC::ISO14443>(driver);
    NFC::Ultralight tag(link, uid, {});
    Bytes page;
    ASSERT_EQ(NFC::Ultralight::None, tag.read(0, page));
    // A READ returns four pages, 16 bytes, and page 0 starts with the first three UID bytes.
    ASSERT_EQ(16u, page.size());
    EXPECT_EQ(Bytes(SimUltralight::DefaultUid.begin(), SimUltralight::DefaultUid.begin() + 3),
              Bytes(page.begin(), page.begin() + 3));
    auto tdx3 = sim.commands(0x1207);
    ASSERT_EQ(1u, tdx3.size());
    // The trailing three bytes match the ISO14443_3_TDX encoding checked in Elatec_test.
    EXPECT_EQ(0x04, tdx3[0].params[0]); // READ 00 and its CRC_A, counted
    EXPECT_EQ((Bytes{0xFF, 0x30, 0x00}), Bytes(tdx3[0].params.end() - 3, tdx3[0].params.end()));

    // Out of the field: the next search finds nothing.
    sim.removeCard(card);
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 0));
}

// An Ultralight that refused an authentication goes idle, through the
// module as in the field: the next command gets no answer until the module
// searches (selects) the tag again.
TEST_F(DriverTest, AnUltralightThatRefusedAnAuthenticationIsSilentUntilSearchedAgain)
{
    // The EV1 has a password and AUTH0 4, and its row tries a different password. The Ultralight C
    // row sends a made-up second authentication part. Both are expected to be refused with
    // InvalidArgument.
    auto ev1 = std::make_shared<SimUltralightEV1>();
    ev1->setPassword(0x11223344u, 0xABCD);
    ev1->setAuth0(4);
    auto ulc = std::make_shared<SimUltralightC>();
    struct Row {
        const char* name;
        std::shared_ptr<SimUltralight> card;
        std::function<int(NFC::Ultralight&)> refused;
    } rows[] = {
        {"EV1 PWD_AUTH",
         ev1,
         [](NFC::Ultralight& tag) {
             uint16_t pack = 0;
             return static_cast<int>(tag.authenticatePass(0x01020304u, pack));
         }},
        {"Ultralight C AUTHENTICATE",
         ulc,
         [](NFC::Ultralight& tag) {
             Bytes ekRndA;
             return static_cast<int>(tag.authenticatePart2(Bytes(16, 0x5A), ekRndA));
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sim.putCard(r.card);
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 500));
        // A fresh ISO14443 link is built per row; only the driver is shared.
        NFC::Ultralight tag(std::make_shared<NFC::ISO14443>(driver), uid, {});
        Bytes page;
        ASSERT_EQ(NFC::Ultralight::None, tag.read(0, page));
        EXPECT_EQ(NFC::Ultralight::InvalidArgument, r.refused(tag));
        EXPECT_EQ(NFC::Ultralight::Timeout, tag.read(0, page));
        EXPECT_TRUE(r.card->idle());

        // A new search reselects the idle card, after which the same tag object reads again.
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 500));
        EXPECT_EQ(NFC::Ultralight::None, tag.read(0, page));
        sim.removeCard(r.card);
    }
}

// card->answers maps command bytes to the card's reply, so 0x6A is answered and the unscripted
// 0x60 is not. ATQA and SAK come back as scripted, and ATQB fails for this type A card.
TEST_F(DriverTest, IsoDepExchangesAndPresence)
{
    auto card = scripted(0x20, 0x0344, DesfireAts);
    card->answers[{0x6A}] = {0x00, 0x05, 0xC0, 0xA9, 0x03, 0xC0, 0xA9};
    sim.putCard(card);
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 500));
    EXPECT_EQ(NFC::Tag::MifareDESFire, type);
    EXPECT_EQ(DesfireAts, ats);

    Bytes rx;
    ASSERT_TRUE(driver->ISO14443_TDX4({0x6A}, rx));
    EXPECT_EQ(card->answers[{0x6A}], rx);
    EXPECT_FALSE(driver->ISO14443_TDX4({0x60}, rx)); // no answer
    EXPECT_TRUE(driver->ISO14443_checkPresence());
    uint16_t atqa = 0;
    uint8_t sak = 0;
    ASSERT_TRUE(driver->ISO14443_getATQA(atqa));
    ASSERT_TRUE(driver->ISO14443_getSAK(sak));
    EXPECT_EQ(0x0344, atqa);
    EXPECT_EQ(0x20, sak);
    Bytes atqb;
    EXPECT_FALSE(driver->ISO14443_getATQB(atqb));

    sim.removeCard(card);
    EXPECT_FALSE(driver->ISO14443_checkPresence());
    // RF off is visible in the simulator. RF on sends 0x0501 once, and setTagTypes(0, 1) reaches
    // the module's high-frequency type set.
    EXPECT_TRUE(driver->disableRF());
    EXPECT_FALSE(sim.rfOn());
    EXPECT_TRUE(driver->enableRF());
    EXPECT_EQ(1u, sim.commands(0x0501).size());
    EXPECT_TRUE(driver->setTagTypes(0, 1));
    EXPECT_EQ(1u, sim.highFrequencyTypes());
}

// The slot states seen here are 0 (no answer), 1 (powered off) and 2 (powered). A state the driver
// does not know yet is learned by sending a power-on (0x1001), and 1 and 2 are then answered from
// memory without traffic.
TEST_F(DriverTest, SlotStatesFollowThePowerOperations)
{
    sim.putSam(0, Twn4SimScenario::makeSam("atr", {0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD}));

    // Unknown slot state: asking powers the SAM on.
    EXPECT_EQ(2, driver->ISO7816_slotState(0));
    EXPECT_EQ(1u, sim.commands(0x1001).size());
    EXPECT_EQ(2, driver->ISO7816_slotState(0));
    EXPECT_EQ(1u, sim.commands(0x1001).size());

    Bytes atr;
    ASSERT_TRUE(driver->ISO7816_powerOn(0, &atr));
    EXPECT_EQ((Bytes{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD}), atr);
    ASSERT_TRUE(driver->ISO7816_powerOff(0));
    sim.clearCommands();
    EXPECT_EQ(1, driver->ISO7816_slotState(0));
    EXPECT_TRUE(sim.commands().empty());

    // An empty slot answers with a non-zero status pair: state stays 0 and
    // every question tries again.
    atr = {9};
    EXPECT_FALSE(driver->ISO7816_powerOn(1, &atr));
    // The ATR output is left untouched when power-on fails.
    EXPECT_EQ(Bytes{9}, atr);
    EXPECT_EQ(0, driver->ISO7816_slotState(1));
    EXPECT_EQ(0, driver->ISO7816_slotState(1));
    // Three power-ons: the explicit one and one for each slotState query, since state 0 is not
    // remembered.
    EXPECT_EQ(3u, sim.commands(0x1001).size());
    EXPECT_FALSE(driver->ISO7816_powerOff(1));

    // Only slots 0 and 1 exist.
    sim.clearCommands();
    // Slots outside 0 and 1 are refused before anything is sent.
    EXPECT_EQ(0, driver->ISO7816_slotState(2));
    EXPECT_FALSE(driver->ISO7816_powerOn(-1, &atr));
    EXPECT_FALSE(driver->ISO7816_powerOff(2));
    EXPECT_TRUE(sim.commands().empty());

    // A new open forgets the states.
    ASSERT_TRUE(rfidtest::openWhenReady(*driver, sim.path(), 9600));
    sim.clearCommands();
    EXPECT_EQ(2, driver->ISO7816_slotState(0));
    EXPECT_EQ(1u, sim.commands(0x1001).size());
}

// The SDK number comes from the NCF field, so "NCF4.05" gives 405, and unparsable versions give 0.
// The block is protocol, mode, word1 and word2 as bytes 12 34 56 78, then the seven protocol
// bytes. SDK 406 appends one more zero, protocol 2 stops after the six header bytes, and for
// protocol 0 the sixth data byte arrives as 0x00 instead of 0xFE.
TEST_F(DriverTest, CommSettingsBlockFollowsTheSdkVersion)
{
    struct Case {
        const char* version;
        int sdk;
        int protocol;
        Bytes block;
    };
    const Case cases[] = {
        {"TWN4/B1.64/NCF4.05/PRS1.04", 405, 0, {0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00}},
        {"TWN4/B1.64/NCF4.06/PRS1.04", 406, 0,
         {0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00}},
        {"TWN4/B1.64/NCF4.05/PRS1.04", 405, 1, {0x01, 0x05, 0x12, 0x34, 0x56, 0x78, 0x18, 0x00, 0x00, 0x0A, 0x00, 0xFE, 0x00}},
        {"TWN4/B1.64", 0, 2, {0x02, 0x05, 0x00, 0x00, 0x00, 0x00}},
        {"TWN4//B1.64//NCFx/y", 0, 2, {0x02, 0x05, 0x00, 0x00, 0x00, 0x00}},
    };
    sim.putSam(0, Twn4SimScenario::makeSam("atr"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        sim.setVersion(c.version);
        ASSERT_TRUE(rfidtest::openWhenReady(*driver, sim.path(), 9600));
        EXPECT_EQ(c.sdk, driver->getSdkVersionInt());
        ASSERT_TRUE(driver->ISO7816_powerOn(0, nullptr));
        NFC::Driver::CommSettings s;
        s.protocol = c.protocol;
        s.mode = 5;
        if (c.protocol == 1) {
            s.word1 = 0x1234;
            s.word2 = 0x5678;
        }
        const uint8_t data[7] = {0x18, 0x00, 0x00, 0x0A, 0x00, 0xFE, 0x00};
        std::copy(data, data + 7, s.protocolData);
        bool ok = driver->ISO7816_setCommSettings(0, s);
        // The block is sent even when it is short; only blocks of 13 bytes or more are accepted.
        EXPECT_EQ(c.block.size() >= 13, ok); // the module takes only whole blocks
        ASSERT_FALSE(sim.commSettings().empty());
        EXPECT_EQ(c.block, sim.commSettings().back());
    }
}

// APDU parameters start with 0x20 plus the slot. Next come a nine-byte header: CLA, INS, P1, P2,
// Lc and Le each as two little-endian bytes, and a flag byte. Then the data length (two bytes),
// the data, and two trailing bytes. Le 0x0100 goes out as 00 01.
TEST_F(DriverTest, ApduAndTpduReachTheSam)
{
    sim.putSam(1, Twn4SimScenario::makeSam("av2"));
    ASSERT_TRUE(driver->ISO7816_powerOn(1, nullptr));

    // MIFARE SAM GetVersion, expecting up to 256 bytes back.
    NFC::Driver::APDUHeader h;
    h.cla = 0x80;
    h.ins = 0x60;
    h.le = 0x0100;
    h.hasLe = true;
    Bytes response;
    int sw = 0;
    ASSERT_TRUE(driver->ISO7816_exchangeAPDU(1, h, nullptr, &response, sw));
    EXPECT_EQ(0x9000, sw);
    ASSERT_EQ(31u, response.size());
    EXPECT_EQ(0x04, response[0]);
    auto apdu = sim.commands(0x1005);
    ASSERT_EQ(1u, apdu.size());
    // The flag byte is 0x01 here for hasLe. In the next exchange it is 0x02 for deviceFlag.
    EXPECT_EQ((Bytes{0x21, 0x80, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0xFF, 0x00}),
              apdu[0].params);

    // Lc and the second flag travel in the header too.
    sim.putSam(0, Twn4SimScenario::makeSam("atr"));
    ASSERT_TRUE(driver->ISO7816_powerOn(0, nullptr));
    h = {};
    h.cla = 0x00;
    h.ins = 0xA4;
    h.lc = 2;
    h.deviceFlag = true;
    Bytes data = {0x3F, 0x00};
    ASSERT_TRUE(driver->ISO7816_exchangeAPDU(0, h, &data, &response, sw));
    // The exchange itself succeeds; the SAM's refusal is only in sw, with no response data.
    EXPECT_EQ(0x6D00, sw);
    EXPECT_TRUE(response.empty());
    EXPECT_EQ((Bytes{0x20, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x3F, 0x00, 0xFF, 0x00}),
              sim.commands(0x1005).back().params);

    NFC::Driver::TPDUHeader t;
    t.cla = 0x80;
    t.ins = 0xCA;
    t.p3 = 0x00;
    ASSERT_TRUE(driver->ISO7816_exchangeTPDU(0, t, nullptr, &response, sw));
    EXPECT_EQ(0x6D00, sw);
    // TPDU parameters: slot byte, the five header bytes, the data length 00 00, and the two
    // trailing bytes.
    EXPECT_EQ((Bytes{0x20, 0x80, 0xCA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}), sim.commands(0x1006).back().params);

    // A PPS goes as raw bytes and comes back as its echo.
    Bytes pps = {0xFF, 0x11, 0x96, 0x78}, echo;
    ASSERT_TRUE(driver->ISO7816_transceive(0, pps, echo));
    EXPECT_EQ(pps, echo);

    // A powered-off SAM does not answer.
    ASSERT_TRUE(driver->ISO7816_powerOff(0));
    EXPECT_FALSE(driver->ISO7816_exchangeAPDU(0, h, &data, &response, sw));
}

// One thread flips the LEDs between 0x08 and 0x00 while the main thread searches for 400 ms. No
// LED call may fail and status must still succeed, which needs each command and its reply to stay
// together on the line.
TEST_F(DriverTest, LedChangesFromAnotherThreadDoNotSplitExchanges)
{
    sim.setSearchWaitMs(2);
    std::atomic<bool> stop{false};
    std::atomic<int> ledFailures{0};
    std::thread leds([&] {
        uint8_t mask = 0;
        while (!stop) {
            mask = mask == 0 ? 0x08 : 0x00;
            if (!driver->setLEDs(mask))
                ++ledFailures;
        }
    });
    int type = 0;
    Bytes uid, ats;
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 400));
    stop = true;
    leds.join();
    EXPECT_EQ(0, ledFailures.load());
    EXPECT_TRUE(driver->status());
}

} // namespace
