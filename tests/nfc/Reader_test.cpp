// The reader facade: probe order, alive test, slot links across re-opening,
// the tag factory and the SAM factory, against simulated drivers.

#include "nfc/Reader.h"

#include "nfc/Classic.h"
#include "nfc/DESFire.h"
#include "nfc/EMV.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/SAM.h"
#include "nfc/Tag.h"
#include "nfc/Ultralight.h"
#include "sam/Harlosam.h"
#include "sam/MifareSAM.h"
#include "sim/SimDriver.h"
#include "support/RfidHarness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

using namespace rfidtest;
using NFC::Reader;

namespace {

// A simulated driver that notes where it was opened and how often it was
// closed, and can be told to keep claiming an open device.
class ProbeDriver : public SimDriver
{
public:
    ProbeDriver(std::string name, std::vector<std::string>* journal, int slots = 2)
        : SimDriver(slots), m_name(std::move(name)), m_journal(journal)
    {
    }

    // Records "name path baudrate" before handing over to the simulated open, so failed attempts
    // are logged too and a test can check the exact order and arguments of every probe.
    bool open(const std::string& path, int baudrate, std::string* errorText = nullptr) override
    {
        m_journal->push_back(m_name + " " + path + " " + std::to_string(baudrate));
        return SimDriver::open(path, baudrate, errorText);
    }
    // Counts and logs each call before the base close runs, so a close shows up whatever the base
    // returns.
    bool close() override
    {
        ++closes;
        m_journal->push_back("close " + m_name);
        return SimDriver::close();
    }
    // A claimsOpen of -1 leaves the answer to the simulated state; 0 forces false and any other
    // value forces true, so a test can make the driver deny an open line that the base still holds
    // open.
    bool isOpen() const override { return claimsOpen >= 0 ? claimsOpen != 0 : SimDriver::isOpen(); }

    // How many times close was called on this driver.
    int closes = 0;
    // Override read by isOpen; -1 means no override.
    int claimsOpen = -1;

private:
    std::string m_name;
    // Not owned: it points at the fixture's journal, which must outlive the driver.
    std::vector<std::string>* m_journal;
};

// Builds a Reader::Candidate from a name, a kind and a factory. The factory is moved in, so
// whatever it captures now lives in the candidate.
Reader::Candidate candidate(const std::string& name, Reader::Candidate::Kind kind,
                            std::function<std::shared_ptr<NFC::Driver>()> make)
{
    Reader::Candidate c;
    c.name = name;
    c.kind = kind;
    c.make = std::move(make);
    return c;
}

class ReaderTest : public ::testing::Test
{
protected:
    // Every driver made here logs to the same fixture journal, and opens sets what its simulated
    // open returns.
    std::shared_ptr<ProbeDriver> driver(const std::string& name, bool opens, int slots = 2)
    {
        auto d = std::make_shared<ProbeDriver>(name, &journal, slots);
        d->setOpenResult(opens);
        return d;
    }

    // A shared log of open and close calls from all drivers in a test; tests clear it before the
    // step they examine.
    std::vector<std::string> journal;
    // A pseudo-terminal gives a real device path, which the probe needs before it will reach the
    // serial drivers.
    Pty pty;
};

// One probe scenario: the device string, the journal line expected from the network candidate, and
// whether the serial candidates should be reached.
struct ProbeCase {
    const char* device; // "PTY" stands for the pseudo-terminal's path
    const char* networkOpen;
    bool serialTried;
};

TEST_F(ReaderTest, ProbeTriesTheTerminalThenTheSerialDriversInOrder)
{
    // Only the pseudo-terminal reaches the serial drivers; host:port, "terminal:" and a missing
    // path all stop after the network try. For "terminal:70000" the expected port is 4464, which
    // is 70000 minus 65536. Where no port is given, 1973 is expected.
    const ProbeCase cases[] = {
        {"PTY", "cvend PTY 1973", true},
        {"10.0.0.5:2000", "cvend 10.0.0.5 2000", false},
        {"terminal:", "cvend terminal 1973", false},
        {"terminal:70000", "cvend terminal 4464", false},
        {"/nonexistent/rfid", "cvend /nonexistent/rfid 1973", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        journal.clear();
        // The pseudo-terminal's path is only known once the fixture exists, so the table cannot
        // hold it directly.
        std::string device = std::string(c.device) == "PTY" ? pty.path() : c.device;
        // The network and twn4 drivers fail to open and t2151 succeeds, so probing should stop at
        // t2151 and ruzav should never be opened.
        auto net = driver("cvend", false);
        auto twn = driver("twn4", false);
        auto t21 = driver("t2151", true);
        auto ruz = driver("ruzav", true);
        // The factories capture these locals by reference, so the reader must not outlive this
        // loop iteration.
        Reader reader({candidate("cvend", Reader::Candidate::Network, [&] { return net; }),
                       candidate("twn4", Reader::Candidate::Serial, [&] { return twn; }),
                       candidate("t2151", Reader::Candidate::Serial, [&] { return t21; }),
                       candidate("ruzav", Reader::Candidate::Serial, [&] { return ruz; })});
        bool opened = reader.open(device, 115200);
        std::string expectedNet = c.networkOpen;
        // The expected network line embeds the device path as well, so the marker is replaced
        // there too.
        if (expectedNet.find("PTY") != std::string::npos)
            expectedNet.replace(expectedNet.find("PTY"), 3, pty.path());
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal[0], expectedNet);
        if (c.serialTried) {
            EXPECT_TRUE(opened);
            // The journal must end at t2151, with no close entries. A candidate whose open fails
            // is not closed, and once one serial driver opens, the rest are skipped.
            EXPECT_EQ(journal, (std::vector<std::string>{expectedNet, "twn4 " + device + " 115200",
                                                         "t2151 " + device + " 115200"}));
            EXPECT_TRUE(reader.isOpen());
        } else {
            // Not a serial line: the probe ends with the system's error text.
            EXPECT_FALSE(opened);
            EXPECT_EQ(journal.size(), 1u);
            // A device that is not a serial line reports operation "makeDevice" with code -1. This
            // differs from the generic not-found text checked in the next test.
            EXPECT_EQ(reader.error().operation(), "makeDevice");
            EXPECT_EQ(reader.error().code(), -1);
            EXPECT_FALSE(reader.error().what().empty());
            EXPECT_FALSE(reader.isOpen());
        }
    }
}

TEST_F(ReaderTest, OpenFailuresLeaveTheReaderClosed)
{
    // With a single candidate whose open fails, the reader reports the generic "NFC device not
    // found".
    auto mute = driver("twn4", false);
    Reader none({candidate("twn4", Reader::Candidate::Serial, [&] { return mute; })});
    EXPECT_FALSE(none.open(pty.path(), 9600));
    EXPECT_EQ(none.error().what(), "NFC device not found");
    EXPECT_FALSE(none.isOpen());
    // A reader that never opened refuses commands and reports empty values, yet close on it still
    // returns true.
    EXPECT_FALSE(none.setLEDs(1));
    EXPECT_FALSE(none.searchTag(0));
    EXPECT_EQ(none.numberOfSlots(), 0);
    EXPECT_EQ(none.model(), "");
    EXPECT_TRUE(none.close());

    auto silent = driver("twn4", true);
    // The driver opens but its beep fails; the test expects this to be reported under "openDevice"
    // as an unresponsive device.
    silent->setBeepResult(false);
    Reader deaf({candidate("twn4", Reader::Candidate::Serial, [&] { return silent; })});
    EXPECT_FALSE(deaf.open(pty.path(), 9600));
    EXPECT_EQ(deaf.error().operation(), "openDevice");
    EXPECT_EQ(deaf.error().what(), "Device not responding");
    EXPECT_FALSE(deaf.isOpen());
    // Calls the base isOpen directly, so no claimsOpen override can hide whether close really ran.
    EXPECT_FALSE(silent->SimDriver::isOpen()); // closed, not just dropped
}

TEST_F(ReaderTest, ReopeningOnAnotherDeviceKeepsNoLinkToTheOldOne)
{
    // Each open takes the next driver from the front, so the first open gets a four-slot driver
    // and the re-open a two-slot one. Popping leaves the reader holding the only strong reference.
    std::deque<std::shared_ptr<ProbeDriver>> devices = {driver("cvend", true, 4), driver("twn4", true, 2)};
    // Held weakly so that the test's own handle does not keep the first driver alive.
    std::weak_ptr<ProbeDriver> first = devices.front();
    Reader reader({candidate("next", Reader::Candidate::Serial, [&] {
        auto d = devices.front();
        devices.pop_front();
        return d;
    })});
    ASSERT_TRUE(reader.open(pty.path(), 9600));
    EXPECT_EQ(reader.numberOfSlots(), 4);
    ASSERT_TRUE(reader.iso7816(3));
    // Inserting the card into the first driver's slot 3 makes that slot read as occupied through
    // the reader.
    first.lock()->putSam(3, std::make_shared<AtrSam>(std::vector<uint8_t>{0x3B, 0x00}));
    EXPECT_FALSE(reader.isSlotEmpty(3));

    // The first device stops claiming an open line; it is closed all the same.
    first.lock()->claimsOpen = 0;
    // Because claimsOpen is 0, the expected close below cannot depend on the driver's isOpen
    // answer.
    journal.clear();
    ASSERT_TRUE(reader.open(pty.path(), 9600));
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal[0], "close cvend"); // before the probe
    EXPECT_EQ(reader.numberOfSlots(), 2);
    // Slot links are rebuilt for the new driver's two slots, 0 and 1, so slots 2 and 3 are now out
    // of range.
    EXPECT_TRUE(reader.iso7816(1));
    EXPECT_FALSE(reader.iso7816(2));
    EXPECT_FALSE(reader.iso7816(3));
    EXPECT_TRUE(reader.isSlotEmpty(3)); // the new device has no slot 3
    // A slot beyond either device reads as empty rather than failing.
    EXPECT_TRUE(reader.isSlotEmpty(9));
    EXPECT_FALSE(reader.turnOnSam(3));
    // Nothing of the reader holds the first driver any more.
    EXPECT_TRUE(first.expired());
}

TEST_F(ReaderTest, CloseClosesTheDriverAndDropsEveryLink)
{
    auto d = driver("twn4", true, 2);
    Reader reader({candidate("twn4", Reader::Candidate::Serial, [&] { return d; })});
    ASSERT_TRUE(reader.open(pty.path(), 9600));
    ASSERT_TRUE(reader.iso14443());
    EXPECT_TRUE(reader.close());
    // Exactly one close reaches the driver.
    EXPECT_EQ(d->closes, 1);
    // After close, every link handed out earlier is gone: the ISO 14443 and slot accessors return
    // null.
    EXPECT_FALSE(reader.iso14443());
    EXPECT_FALSE(reader.iso7816(0));
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(d.use_count(), 1); // only the test holds it now
}

TEST_F(ReaderTest, SearchMakesTheTagObjectOfTheCardsKind)
{
    auto d = driver("twn4", true);
    Reader reader({candidate("twn4", Reader::Candidate::Serial, [&] { return d; })});
    ASSERT_TRUE(reader.open(pty.path(), 9600));
    // With no card in the simulated field, the search returns an empty pointer.
    EXPECT_FALSE(reader.searchTag(10));

    struct Row {
        NFC::Tag::Type type;
        const char* kind;
    };
    // Each card type should yield its matching subclass. A plain ISO 14443A card falls back to the
    // base Tag.
    const Row rows[] = {{NFC::Tag::MifareClassic1K, "Classic"}, {NFC::Tag::MifareClassic4K, "Classic"},
                        {NFC::Tag::MifareUltralight, "Ultralight"}, {NFC::Tag::EMV, "EMV"},
                        {NFC::Tag::MifareDESFire, "DESFire"},          {NFC::Tag::ISO14443A, "Tag"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind + std::to_string(int(row.type)));
        // Clears the previous row's card so that each search sees exactly one card.
        d->removeAllCards();
        d->putCard(std::make_shared<PlainCard>(row.type, std::vector<uint8_t>{1, 2, 3, 4}));
        auto tag = reader.searchTag(100);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->type(), row.type);
        EXPECT_EQ(tag->uid(), (std::vector<uint8_t>{1, 2, 3, 4}));
        // The tag is expected to hand back the same ISO 14443 link as the reader.
        EXPECT_EQ(tag->iso14443(), reader.iso14443());
        // The casts are tried in order and the first match names the kind; a tag that matches none
        // counts as "Tag".
        std::string kind = std::dynamic_pointer_cast<NFC::Classic>(tag)      ? "Classic"
                           : std::dynamic_pointer_cast<NFC::Ultralight>(tag) ? "Ultralight"
                           : std::dynamic_pointer_cast<NFC::EMV>(tag)        ? "EMV"
                           : std::dynamic_pointer_cast<NFC::DESFire>(tag)    ? "DESFire"
                                                                             : "Tag";
        EXPECT_EQ(kind, row.kind);
    }
}

TEST_F(ReaderTest, TurnOnSamPicksTheCommandSetByAnswerToReset)
{
    auto d = driver("twn4", true, 4);
    Reader reader({candidate("twn4", Reader::Candidate::Serial, [&] { return d; })});
    ASSERT_TRUE(reader.open(pty.path(), 9600));
    // Both answer-to-reset constants from MifareSAM should select the MifareSAM class.
    d->putSam(0, std::make_shared<AtrSam>(NFC::MifareSAM::ExpectedATR_AV2));
    d->putSam(1, std::make_shared<AtrSam>(NFC::MifareSAM::ExpectedATR_AV3));
    // This exact answer is expected to yield a Harlosam.
    d->putSam(2, std::make_shared<AtrSam>(std::vector<uint8_t>{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD}));
    // One byte short of the Harlo answer: equality is of the whole answer.
    d->putSam(3, std::make_shared<AtrSam>(std::vector<uint8_t>{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA}));

    auto av2 = reader.turnOnSam(0);
    ASSERT_TRUE(av2);
    EXPECT_TRUE(std::dynamic_pointer_cast<NFC::MifareSAM>(av2));
    EXPECT_EQ(av2->slot(), 0);
    // Powering the same slot a second time is expected to succeed again with the same SAM type.
    ASSERT_TRUE(reader.turnOnSam(1));
    EXPECT_EQ(reader.turnOnSam(1)->type(), NFC::SAM::MifareSAM);
    auto harlo = reader.turnOnSam(2);
    ASSERT_TRUE(harlo);
    EXPECT_TRUE(std::dynamic_pointer_cast<NFC::Harlosam>(harlo));
    // An answer that matches no known set still gives a SAM object, of type Generic.
    auto other = reader.turnOnSam(3);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->type(), NFC::SAM::Generic);
    // Once the SAM is removed, the slot reads as empty and powering it fails.
    d->removeSam(3);
    EXPECT_TRUE(reader.isSlotEmpty(3));
    EXPECT_FALSE(reader.turnOnSam(3)); // nothing to power
    EXPECT_TRUE(reader.turnOffSam(0));
    // Slot 7 is beyond this driver's four slots, so turning it off fails.
    EXPECT_FALSE(reader.turnOffSam(7));
}

TEST_F(ReaderTest, DescriptionAndTagTypes)
{
    auto d = driver("twn4", true);
    Reader reader({candidate("twn4", Reader::Candidate::Serial, [&] { return d; })});
    ASSERT_TRUE(reader.open(pty.path(), 9600));
    // Type codes 0 to 3 map to names; 7 is outside that range and gives the empty string.
    const std::pair<uint32_t, const char*> types[] = {{0, "unknown"}, {1, "local"}, {2, "serial"}, {3, "usb"}, {7, ""}};
    for (const auto& t : types) {
        NFC::Driver::Info info;
        info.type = static_cast<NFC::Driver::Type>(t.first);
        info.model = "M";
        info.numberOfLEDs = 3;
        // The info is replaced before each read, so reader.type() must reflect the driver's
        // current info rather than a value kept from open.
        d->setInfo(info);
        EXPECT_EQ(reader.type(), t.second) << t.first;
    }
    EXPECT_EQ(reader.model(), "M");
    EXPECT_EQ(reader.numberOfLEDs(), 3);

    EXPECT_TRUE(reader.setTagTypes(0, 1));
    // A failing driver call becomes false, with an error naming the operation.
    d->setTagTypesResult(false);
    EXPECT_FALSE(reader.setTagTypes(0, 1));
    EXPECT_EQ(reader.error().operation(), "setTagTypes");
    EXPECT_EQ(reader.error().what(), "Failed to set allowed Tag types");
}

} // namespace
