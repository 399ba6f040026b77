// The simulated driver itself: device state, the field, SAM slots, faults
// and the payment terminal, as the tests of every layer above rely on them.
#include "sim/SimDriver.h"

#include "sim/SimCardCrypto.h"
#include "sim/SimDESFire.h"
#include "sim/SimUltralight.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
using SimCardCrypto::withCrcA;

// A SAM model that answers every APDU with its data followed by the INS byte and status 9000. It
// counts the APDUs and power-ons it receives, so a test can tell which exchanges really reached
// it. For data {0xAA} and INS 0x60 the answer is {0xAA, 0x60}.
class EchoSam : public SimSam
{
public:
    std::vector<uint8_t> atr() const override { return {0x3B, 0x01}; }
    bool apdu(const NFC::Driver::APDUHeader& header, const Bytes& data, Bytes& response, int& sw) override
    {
        response = data;
        response.push_back(header.ins);
        sw = 0x9000;
        ++commands;
        return true;
    }
    void powerOn() override
    {
        // The base is called first so SimSam's protocol reset still happens before the count.
        SimSam::powerOn();
        ++powerOns;
    }
    int commands = 0;
    int powerOns = 0;
};

// A driver that was never opened fails every device call, yet still reports its two configured
// slots. After open, the set*Result switches make the next calls of that kind fail on demand.
TEST(SimDriver, ClosedDriverRefusesDeviceOperations)
{
    SimDriver driver(2);
    EXPECT_FALSE(driver.isOpen());
    int type = -1;
    Bytes uid = {1}, ats = {2};
    EXPECT_FALSE(driver.searchTag(type, uid, ats, 0));
    EXPECT_FALSE(driver.beep(50, 2600, 70, 0));
    EXPECT_FALSE(driver.ISO7816_powerOn(0, nullptr));
    EXPECT_EQ(0, driver.ISO7816_slotState(0));
    EXPECT_EQ(2, driver.ISO7816_slots());
    EXPECT_FALSE(driver.status());

    std::string error;
    driver.setOpenResult(false);
    EXPECT_FALSE(driver.open("sim", 0, &error));
    EXPECT_FALSE(error.empty());
    driver.setOpenResult(true);
    EXPECT_TRUE(driver.open("sim", 0, nullptr));
    EXPECT_TRUE(driver.beep(50, 2600, 70, 0));
    driver.setBeepResult(false);
    EXPECT_FALSE(driver.beep(50, 2600, 70, 0));
    // Both beeps are recorded in call order, the refused one as well.
    ASSERT_EQ(2u, driver.beeps().size());
    EXPECT_EQ(2600, driver.beeps()[0].frequency);
    EXPECT_TRUE(driver.setLEDs(0x03));
    EXPECT_EQ(0x03, driver.leds());
    EXPECT_TRUE(driver.setTagTypes(0, 1));
    EXPECT_EQ(1u, driver.highFrequencyTypes());
    driver.setTagTypesResult(false);
    EXPECT_FALSE(driver.setTagTypes(0, 1));
    EXPECT_EQ("SimDriver", driver.info().model);
}

// Covers both ends of the wait: the full timeout when no card comes, and an early return when
// another thread puts a card in.
TEST(SimDriver, SearchWaitsForACardAndLeavesArgumentsWhenNoneCame)
{
    auto driver = SimDriver::make();
    int type = -1;
    Bytes uid = {1}, ats = {2};
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 50));
    // The bound is 40 ms for a 50 ms timeout, and only this lower bound is checked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    // A failed search leaves type, uid and ats exactly as they were passed in.
    EXPECT_EQ(-1, type);
    EXPECT_EQ(Bytes{1}, uid);
    EXPECT_EQ(Bytes{2}, ats);

    // A card put into the field by another thread ends the wait.
    auto card = std::make_shared<SimUltralightEV1>();
    std::thread putter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        driver->putCard(card);
    });
    // The 10 s timeout is only an upper bound; the search returns once the card put in after 20 ms
    // has arrived.
    EXPECT_TRUE(driver->searchTag(type, uid, ats, 10000));
    putter.join();
    EXPECT_EQ(static_cast<int>(NFC::Tag::MifareUltralight), type);
    EXPECT_EQ(card->uid(), uid);
    // An Ultralight has no ATS, so the successful search empties it.
    EXPECT_TRUE(ats.empty());
    // A successful search leaves the field switched on.
    EXPECT_TRUE(driver->rfEnabled());
}

// With two cards in the field, the search selects the one put in first. Removing the selected card
// ends its session, and the next search finds the other card.
TEST(SimDriver, FieldWithSeveralCards)
{
    auto driver = SimDriver::make();
    auto first = std::make_shared<SimUltralightEV1>(SimUltralightEV1::MF0UL21,
                                                    Bytes{0x04, 1, 1, 1, 1, 1, 1});
    auto second = std::make_shared<SimUltralightEV1>(SimUltralightEV1::MF0UL11,
                                                     Bytes{0x04, 2, 2, 2, 2, 2, 2});
    driver->putCard(first);
    driver->putCard(second);
    int type;
    Bytes uid, ats, answer;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
    EXPECT_EQ(first->uid(), uid);
    EXPECT_EQ(first, driver->currentCard());

    driver->removeCard(first);
    // With the selected card gone, presence checks and exchanges fail until a new search.
    EXPECT_FALSE(driver->ISO14443_checkPresence());
    // 0x60 is GET_VERSION, which an EV1 answers.
    EXPECT_FALSE(driver->ISO14443_TDX3(withCrcA({0x60}), answer));
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
    EXPECT_EQ(second->uid(), uid);
    EXPECT_TRUE(driver->ISO14443_TDX3(withCrcA({0x60}), answer));

    // Switching the field off ends the card's session.
    second->setPassword(0x01020304u, 0x0506);
    // PWD_AUTH with the bytes of the password set just above, 0x01020304.
    ASSERT_TRUE(driver->ISO14443_TDX3(withCrcA({0x1B, 1, 2, 3, 4}), answer));
    EXPECT_TRUE(second->authenticated());
    EXPECT_TRUE(driver->disableRF());
    EXPECT_FALSE(second->authenticated());
    EXPECT_FALSE(driver->ISO14443_checkPresence());
    // Switching the field off leaves the card in the field; only removeAllCards empties it.
    EXPECT_EQ(1u, driver->cardsInField());
    driver->removeAllCards();
    EXPECT_EQ(0u, driver->cardsInField());
}

// Each ISO14443_TDX3 call adds two trace entries, the frame sent and the answer, even when the
// card stays silent.
TEST(SimDriver, TraceHoldsBothHalvesOfEveryExchange)
{
    auto driver = SimDriver::make();
    driver->putCard(std::make_shared<SimUltralightEV1>());
    int type;
    Bytes uid, ats, answer;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
    ASSERT_TRUE(driver->ISO14443_TDX3(withCrcA({0x30, 0x00}), answer));
    EXPECT_FALSE(driver->ISO14443_TDX3(withCrcA({0x77}), answer));
    auto trace = driver->trace();
    // Two exchanges make four entries. The first is a READ answered with 16 data bytes plus CRC_A,
    // 18 bytes in all; the second is the unknown command 0x77, which the tag leaves unanswered.
    ASSERT_EQ(4u, trace.size());
    EXPECT_TRUE(trace[0].outgoing);
    EXPECT_EQ(withCrcA({0x30, 0x00}), trace[0].bytes);
    EXPECT_FALSE(trace[1].outgoing);
    EXPECT_EQ(18u, trace[1].bytes.size());
    EXPECT_TRUE(trace[1].answered);
    EXPECT_FALSE(trace[3].answered);
    driver->clearTrace();
    EXPECT_TRUE(driver->trace().empty());
}

// Slot states as asserted here are 0 for empty, 1 for inserted and 2 for powered. Slots past the
// configured count are ignored.
TEST(SimDriver, SamSlots)
{
    auto driver = SimDriver::make(2);
    auto sam = std::make_shared<EchoSam>();
    EXPECT_EQ(0, driver->ISO7816_slotState(1));
    driver->putSam(1, sam);
    driver->putSam(5, sam); // no such slot
    EXPECT_EQ(nullptr, driver->sam(5));
    EXPECT_EQ(1, driver->ISO7816_slotState(1));

    NFC::Driver::APDUHeader header;
    header.cla = 0x80;
    header.ins = 0x60;
    header.hasLe = true;
    Bytes data = {0xAA};
    Bytes response;
    int sw = 0;
    // An exchange with an unpowered SAM fails without reaching it.
    EXPECT_FALSE(driver->ISO7816_exchangeAPDU(1, header, &data, &response, sw));
    Bytes atr;
    ASSERT_TRUE(driver->ISO7816_powerOn(1, &atr));
    EXPECT_EQ(sam->atr(), atr);
    EXPECT_EQ(2, driver->ISO7816_slotState(1));
    ASSERT_TRUE(driver->ISO7816_exchangeAPDU(1, header, &data, &response, sw));
    EXPECT_EQ((Bytes{0xAA, 0x60}), response);
    EXPECT_EQ(0x9000, sw);
    // The refused exchange before power-on is traced too.
    const Bytes command = {0x80, 0x60, 0x00, 0x00, 0x00, 0xAA, 0x00};
    EXPECT_EQ((std::vector<Bytes>{command, command}), driver->sent(SimFrame::SlotAPDU));

    // The SAM's default answer to PPS is its echo.
    Bytes pps = {0xFF, 0x11, 0x18, 0xF6};
    // F6 makes the XOR of the four PPS bytes zero, and PPS0 0x11 asks for T=1, so the model takes
    // protocol 1.
    ASSERT_TRUE(driver->ISO7816_transceive(1, pps, response));
    EXPECT_EQ(pps, response);
    EXPECT_EQ(1, sam->protocol());
    Bytes badPps = {0xFF, 0x11, 0x18, 0xF7};
    // With F7 the XOR of the four bytes is no longer zero, and the SAM gives no answer.
    EXPECT_FALSE(driver->ISO7816_transceive(1, badPps, response));

    // Faults on a slot: a lost exchange, then the SAM pulled out.
    SimFault fault;
    // The first fault has only the slot set and makes the next exchange on slot 1 fail. CardLeaves
    // then also empties the slot.
    fault.slot = 1;
    driver->injectFault(fault);
    EXPECT_FALSE(driver->ISO7816_exchangeAPDU(1, header, &data, &response, sw));
    fault.kind = SimFault::CardLeaves;
    driver->injectFault(fault);
    EXPECT_FALSE(driver->ISO7816_exchangeAPDU(1, header, &data, &response, sw));
    EXPECT_EQ(0, driver->ISO7816_slotState(1));
    // Only the one successful exchange reached the SAM; the refused and faulted exchanges are not
    // counted.
    EXPECT_EQ(1, sam->commands);

    // The same model object can sit in a second slot. Power-off takes the slot back to state 1,
    // and only removeSam empties it.
    driver->putSam(0, sam);
    EXPECT_TRUE(driver->ISO7816_powerOn(0, nullptr));
    EXPECT_TRUE(driver->ISO7816_powerOff(0));
    EXPECT_EQ(1, driver->ISO7816_slotState(0));
    driver->removeSam(0);
    EXPECT_EQ(0, driver->ISO7816_slotState(0));
}

TEST(SimDriver, PaymentTerminalAndFirmware)
{
    auto driver = SimDriver::make();
    std::vector<std::string> tokens = {"x"};
    int result = 7;
    // With no payment terminal configured, getToken succeeds and leaves both of its arguments
    // untouched, and presence is reported.
    EXPECT_TRUE(driver->EMV_getToken(tokens, result));
    EXPECT_EQ(7, result);
    EXPECT_EQ(std::vector<std::string>{"x"}, tokens);
    EXPECT_TRUE(driver->EMV_checkPresence());

    SimDriver::PaymentTerminal terminal;
    terminal.enabled = true;
    terminal.present = false;
    // An enabled terminal marked absent makes the presence check fail.
    driver->setPaymentTerminal(terminal);
    EXPECT_FALSE(driver->EMV_checkPresence());

    std::vector<int> percents;
    bool reboot = false;
    // With both flags true, the update succeeds, asks for a reboot and ends its progress at 100.
    // The file name is recorded.
    driver->setFirmwareResult(true, true);
    EXPECT_TRUE(driver->updateFirmware("fw.bin", reboot, [&](int percent, int, int) { percents.push_back(percent); }));
    EXPECT_TRUE(reboot);
    EXPECT_EQ(100, percents.back());
    EXPECT_EQ(std::vector<std::string>{"fw.bin"}, driver->firmwareFiles());
    driver->setFirmwareResult(false, false);
    percents.clear();
    EXPECT_FALSE(driver->updateFirmware("fw2.bin", reboot, [&](int percent, int, int) { percents.push_back(percent); }));
    // A failed update stops its progress short of 100.
    EXPECT_NE(100, percents.back());
}

} // namespace

// A torn write aimed at a later frame of a chained DESFire command: the
// frames before it pass, other commands' continuation frames do not count,
// and a command that ends early leaves the fault for the next one.
TEST(SimDriver, TornWriteAtALaterFrameOfTheCommand)
{
    auto driver = SimDriver::make();
    auto card = std::make_shared<SimDESFire>();
    card->addApplication(1, 0x0F, SimDESFire::KeyType::TDES, 1);
    SimDESFire::File file;
    file.data = file.pendingData = Bytes(100, 0x00);
    card->addFile(1, 1, file);
    // Puts the card in and selects both the card and application 1, where the file lives; the
    // later frames need both.
    auto select = [&] {
        driver->putCard(card);
        int type;
        Bytes uid, ats, answer;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
        ASSERT_TRUE(driver->ISO14443_TDX4({0x5A, 0x01, 0x00, 0x00}, answer));
    };
    // WriteData of 80 bytes at offset 0 in two frames of 40 data bytes.
    const Bytes first = [] {
        // 0x3D, file 1, a three-byte offset of 0 and a three-byte length of 80, followed by the
        // first 40 data bytes.
        Bytes f = {0x3D, 0x01, 0x00, 0x00, 0x00, 80, 0x00, 0x00};
        f.insert(f.end(), 40, 0x11);
        return f;
    }();
    // The continuation frame: 0xAF followed by the remaining 40 data bytes.
    Bytes second(41, 0x22);
    second[0] = 0xAF;

    select();
    SimFault fault;
    fault.kind = SimFault::TornWrite;
    fault.command = 0x3D;
    // frame 2 aims the fault at the continuation frame. keptBytes 1000 is more than that frame
    // holds, so none of its data is cut off.
    fault.frame = 2;
    fault.keptBytes = 1000;
    driver->injectFault(fault);
    Bytes answer;
    // Another command's continuation frames pass.
    ASSERT_TRUE(driver->ISO14443_TDX4({0x60}, answer));
    ASSERT_TRUE(driver->ISO14443_TDX4({0xAF}, answer));
    // A write that needs one frame ends before the second: the fault waits.
    ASSERT_TRUE(driver->ISO14443_TDX4({0x3D, 0x01, 0x00, 0x00, 0x00, 1, 0x00, 0x00, 0x99}, answer));
    EXPECT_EQ(Bytes{0x00}, answer);
    // After the unrelated 0x6F the fault is still pending; only a later 0x3D command counts.
    ASSERT_TRUE(driver->ISO14443_TDX4({0x6F}, answer));
    EXPECT_EQ(1u, driver->pendingFaults());

    ASSERT_TRUE(driver->ISO14443_TDX4(first, answer));
    EXPECT_EQ(Bytes{0xAF}, answer);
    // The torn second frame gets no answer, the card loses power and the fault is used up.
    EXPECT_FALSE(driver->ISO14443_TDX4(second, answer));
    EXPECT_EQ(nullptr, driver->currentCard()) << "the card lost power";
    EXPECT_EQ(0u, driver->pendingFaults());
    Bytes expected(40, 0x11);
    expected.insert(expected.end(), 40, 0x22);
    // The last 20 bytes of the 100-byte file lie outside the write and stay zero.
    expected.insert(expected.end(), 20, 0x00);
    EXPECT_EQ(expected, card->file(1, 1).data) << "both frames reached the memory";
}

// Every NAK of an Ultralight tag sends it back to idle, as the data sheets'
// state machine has it: the next frame gets no answer at all, and only a new
// selection (a search) wakes the tag, without the authentication it had.
TEST(SimDriver, AnUltralightThatNakedIsSilentUntilSelectedAgain)
{
    // Seventeen 0xAF bytes form a second AUTHENTICATE part that no first part came before.
    const Bytes wrongKeyToken(17, 0xAF);
    struct Row {
        const char* name;
        std::function<std::shared_ptr<SimUltralight>()> card;
        Bytes refused; // without CRC_A; empty: a READ with a broken CRC_A
        uint8_t nak;
    } rows[] = {
        {"EV1 PWD_AUTH with a wrong password", [] { return std::make_shared<SimUltralightEV1>(); },
         {0x1B, 0x01, 0x02, 0x03, 0x04}, 0x00},
        {"EV1 READ past the memory", [] { return std::make_shared<SimUltralightEV1>(); }, {0x30, 0x80}, 0x00},
        {"EV1 WRITE of a UID page", [] { return std::make_shared<SimUltralightEV1>(); },
         {0xA2, 0x00, 1, 2, 3, 4}, 0x00},
        {"EV1 INCR_CNT past the limit",
         [] {
             auto c = std::make_shared<SimUltralightEV1>();
             c->setCounter(0, 0xFFFFFF);
             return c;
         },
         {0xA5, 0x00, 0x01, 0x00, 0x00, 0x00}, 0x04},
        {"EV1 broken CRC_A", [] { return std::make_shared<SimUltralightEV1>(); }, {}, 0x01},
        {"C AUTHENTICATE second part without the first", [] { return std::make_shared<SimUltralightC>(); },
         wrongKeyToken, 0x00},
        {"C READ of the key pages", [] { return std::make_shared<SimUltralightC>(); }, {0x30, 0x2C}, 0x00},
        {"Ultralight WRITE of page 1", [] { return std::make_shared<SimUltralight>(); },
         {0xA2, 0x01, 1, 2, 3, 4}, 0x00},
    };
    // Each row gets a fresh driver and card, so the idle state of one row cannot carry over into
    // the next.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto driver = SimDriver::make();
        auto card = r.card();
        driver->putCard(card);
        int type = 0;
        Bytes uid, ats, answer;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
        const Bytes read = withCrcA({0x30, 0x04});
        // A READ of page 4 first shows that the tag answers before the refused frame is sent.
        ASSERT_TRUE(driver->ISO14443_TDX3(read, answer));

        Bytes frame = r.refused.empty() ? read : withCrcA(r.refused);
        // Flipping the last CRC_A byte breaks the checksum of an otherwise valid READ.
        if (r.refused.empty())
            frame.back() ^= 0xFF;
        ASSERT_TRUE(driver->ISO14443_TDX3(frame, answer));
        EXPECT_EQ(Bytes{r.nak}, answer);
        EXPECT_TRUE(card->idle());
        // An idle tag stays silent, and a repeated frame does not wake it.
        EXPECT_FALSE(driver->ISO14443_TDX3(read, answer));
        EXPECT_FALSE(driver->ISO14443_TDX3(read, answer)) << "still idle";

        // A new search wakes the tag; READ then answers four pages plus CRC_A, 18 bytes.
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
        EXPECT_FALSE(card->idle());
        ASSERT_TRUE(driver->ISO14443_TDX3(read, answer));
        EXPECT_EQ(18u, answer.size());
    }
}

// What an idle tag does not hear, a torn frame does not change either.
TEST(SimDriver, AnIdleUltralightIgnoresATornWrite)
{
    auto driver = SimDriver::make();
    auto card = std::make_shared<SimUltralightEV1>();
    driver->putCard(card);
    int type = 0;
    Bytes uid, ats, answer;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
    // A READ of page 0x80 is past the memory, so the tag NAKs and goes idle.
    ASSERT_TRUE(driver->ISO14443_TDX3(withCrcA({0x30, 0x80}), answer));
    SimFault torn;
    torn.kind = SimFault::TornWrite;
    torn.keptBytes = 4;
    driver->injectFault(torn);
    // The torn WRITE of page 5 gets no answer, and with the tag idle the page keeps its zeros.
    EXPECT_FALSE(driver->ISO14443_TDX3(withCrcA({0xA2, 0x05, 9, 9, 9, 9}), answer));
    EXPECT_EQ(Bytes(4, 0x00), card->page(5));
}
