// MIFARE Classic block and value commands: frames, answer codes and the
// value operations against the Classic model.
#include "nfc/Classic.h"

#include "nfc/ISO14443.h"
#include "sim/SimCardCrypto.h"
#include "sim/SimClassic.h"
#include "sim/SimDriver.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using Bytes = std::vector<uint8_t>;
using SimCardCrypto::withCrcA;

// A Classic card answering from a script.
class ScriptedClassic : public SimCard
{
public:
    // The scripted card reports a 1K card with UID 01 02 03 04.
    NFC::Tag::Type tagType() const override { return NFC::Tag::MifareClassic1K; }
    std::vector<uint8_t> uid() const override { return {1, 2, 3, 4}; }
    // Every frame is recorded before the queue is checked. An empty queue means no answer, and
    // otherwise the scripted flag is returned, with queued answers used first in, first out.
    bool transceive3(const Bytes& frame, Bytes& answer) override
    {
        frames.push_back(frame);
        if (answers.empty())
            return false;
        auto next = answers.front();
        answers.pop_front();
        answer = next.second;
        return next.first;
    }
    void answer(const Bytes& bytes, bool ok = true) { answers.emplace_back(ok, bytes); }

    std::deque<std::pair<bool, Bytes>> answers;
    std::vector<Bytes> frames;
};

// Puts the card in a fresh SimDriver and runs one search to obtain type, UID and ATS. The Classic
// tag is built over an ISO14443 layer with the type the search reported.
template <typename Card>
struct Field {
    std::shared_ptr<SimDriver> driver = SimDriver::make();
    std::shared_ptr<Card> card;
    std::shared_ptr<NFC::Classic> tag;

    explicit Field(std::shared_ptr<Card> c) : card(std::move(c))
    {
        driver->putCard(card);
        int type = 0;
        Bytes uid, ats;
        EXPECT_TRUE(driver->searchTag(type, uid, ats, 0));
        tag = NFC::Classic::make(std::make_shared<NFC::ISO14443>(driver), uid, ats,
                                 static_cast<NFC::Tag::Type>(type));
    }
};

// Fills 16 bytes counting up from first, so block16(0x20) is 0x20 to 0x2F. Values wrap past 0xFF.
Bytes block16(uint8_t first)
{
    Bytes bytes(16);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

TEST(Classic, CrcAndAckTable)
{
    Field<ScriptedClassic> f(std::make_shared<ScriptedClassic>());
    // The CRC of 30 04 is 0xEE26. It goes on the wire low byte first as 26 EE, which the read
    // frame check below expects.
    EXPECT_EQ(0xEE26, f.tag->CRC({0x30, 0x04}));
    struct Row {
        uint8_t answer;
        int code;
    } rows[] = {{0x0A, 0}, {0xFA, 0}, {0x00, 1}, {0x01, 2}, {0x02, 4}, {0x04, 3}, {0x14, 3},
                {0x05, 4}, {0x06, 5}, {0x07, 4}, {0x09, 5}, {0x03, 255}, {0x0F, 255}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.answer));
        EXPECT_EQ(row.code, f.tag->checkACK(row.answer));
    }
    // An empty answer gives 254, and a lone 00 gives 1 as checkACK(0x00) does. Three bytes with a
    // CRC, where 16 are expected, also give 254.
    EXPECT_EQ(254, f.tag->checkResponse({}, 16));
    EXPECT_EQ(1, f.tag->checkResponse({0x00}, 16));
    EXPECT_EQ(254, f.tag->checkResponse(withCrcA({1, 2, 3}), 16));
    EXPECT_EQ(0, f.tag->checkResponse(withCrcA(block16(0)), 16));
}

TEST(Classic, KeepsTheReportedKindAndLacksLogin)
{
    Field<SimClassic> oneK(std::make_shared<SimClassic>(false));
    EXPECT_EQ(NFC::Tag::MifareClassic1K, oneK.tag->type());
    Field<SimClassic> fourK(std::make_shared<SimClassic>(true));
    EXPECT_EQ(NFC::Tag::MifareClassic4K, fourK.tag->type());
    // A Classic built with no type reports 4K.
    NFC::Classic plain(nullptr, {}, {});
    EXPECT_EQ(NFC::Tag::MifareClassic4K, plain.type());

    int value = 0;
    // Login and the value block read and write all give 255. The check on PICC3 frames shows
    // nothing reached the card.
    EXPECT_EQ(255, oneK.tag->login(Bytes(6, 0xFF), NFC::Classic::KeyA, 4));
    EXPECT_EQ(255, oneK.tag->readValueBlock(4, value));
    EXPECT_EQ(255, oneK.tag->writeValueBlock(4, 1));
    EXPECT_TRUE(oneK.driver->sent(SimFrame::PICC3).empty());
}

TEST(Classic, ReadAnswers)
{
    const Bytes data = block16(0x20);
    Bytes badCrc = withCrcA(data);
    // Index 17 is the second CRC byte after 16 data bytes, so flipping its low bit leaves the data
    // intact but the CRC wrong.
    badCrc[17] ^= 0x01;
    struct Row {
        const char* name;
        Bytes answer;
        bool ok;
        int code;
    } rows[] = {
        {"good", withCrcA(data), true, 0}, {"bad CRC", badCrc, true, 2},      {"NAK 4", {0x04}, true, 3},
        {"lone ACK", {0x0A}, true, 254},   {"ten bytes", Bytes(10), true, 254}, {"no answer", {}, false, 253},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto card = std::make_shared<ScriptedClassic>();
        Field<ScriptedClassic> f(card);
        card->answer(row.answer, row.ok);
        Bytes out = {0x77};
        EXPECT_EQ(row.code, f.tag->readDataBlock(4, out));
        // out keeps its 0x77 unless the read succeeds, so a failed read never hands back part of a
        // block.
        EXPECT_EQ(row.code == 0 ? data : Bytes{0x77}, out);
        EXPECT_EQ((Bytes{0x30, 0x04, 0x26, 0xEE}), card->frames.at(0));
    }
}

TEST(Classic, AcknowledgementAnswers)
{
    struct Row {
        const char* name;
        Bytes answer;
        bool ok;
        int code;
    } rows[] = {
        {"ACK", {0x0A}, true, 0},
        {"NAK 1", {0x01}, true, 2},
        {"three bytes with CRC", withCrcA({0x0A}), true, 0},
        {"three bytes, bad CRC", {0x0A, 0x00, 0x00}, true, 2},
        {"two bytes", {0x0A, 0x0A}, true, 254},
        {"empty", {}, true, 254},
        {"no answer", {}, false, 253},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto card = std::make_shared<ScriptedClassic>();
        Field<ScriptedClassic> f(card);
        card->answer(row.answer, row.ok);
        EXPECT_EQ(row.code, f.tag->transferValueBlock(9));
        // TRANSFER is B0 followed by the block and the CRC. A three-byte answer is accepted only
        // when its CRC covers the lone ACK.
        EXPECT_EQ(withCrcA({0xB0, 0x09}), card->frames.at(0));
    }
}

TEST(Classic, WriteFramesAndSizes)
{
    auto card = std::make_shared<ScriptedClassic>();
    Field<ScriptedClassic> f(card);
    card->answer({0x0A});
    card->answer({0x0A});
    // A write sends A0 and the block, waits for an ACK, then sends the data zero-padded to 16
    // bytes. Each part needs its own ACK, so two answers are queued.
    EXPECT_EQ(0, f.tag->writeDataBlock(5, {1, 2, 3}));
    Bytes padded = {1, 2, 3};
    padded.resize(16, 0);
    EXPECT_EQ(withCrcA({0xA0, 0x05}), card->frames.at(0));
    EXPECT_EQ(withCrcA(padded), card->frames.at(1));

    // More than a block, or a block number no frame holds: nothing is sent.
    EXPECT_EQ(1, f.tag->writeDataBlock(5, Bytes(20, 0x11)));
    EXPECT_EQ(1, f.tag->writeDataBlock(256, Bytes(16, 0x11)));
    Bytes out;
    EXPECT_EQ(1, f.tag->readDataBlock(-1, out));
    // The three refused calls sent nothing, so the count stays at the two frames of the first
    // write.
    EXPECT_EQ(2u, card->frames.size());

    // A refused first part ends the write.
    card->answer({0x00});
    EXPECT_EQ(1, f.tag->writeDataBlock(0, block16(0)));
    // Only the command frame went out, and the data frame was never sent.
    EXPECT_EQ(3u, card->frames.size());
}

TEST(Classic, IncrementFramesAndSilentSuccess)
{
    auto card = std::make_shared<ScriptedClassic>();
    Field<ScriptedClassic> f(card);
    // Only one ACK is queued, so the operand frame gets no answer. That silence counts as success,
    // and 1000 goes out little-endian as E8 03 00 00.
    card->answer({0x0A});
    EXPECT_EQ(0, f.tag->incrementValueBlock(8, 1000));
    ASSERT_EQ(2u, card->frames.size());
    EXPECT_EQ(withCrcA({0xC1, 0x08}), card->frames[0]);
    EXPECT_EQ(withCrcA({0xE8, 0x03, 0x00, 0x00}), card->frames[1]);

    // A NAK after the operand is a failure, not a success.
    card->answer({0x0A});
    card->answer({0x04});
    // Decrement is C0. The NAK 4 after the operand gives 3, the same code as checkACK(0x04).
    EXPECT_EQ(3, f.tag->decrementValueBlock(8, 1));
    EXPECT_EQ(withCrcA({0xC0, 0x08}), card->frames[2]);
    EXPECT_EQ(withCrcA({0x01, 0x00, 0x00, 0x00}), card->frames[3]);

    card->answer({0x0A});
    // RESTORE is C2 with a zero operand. As with increment, no answer after the operand means
    // success.
    EXPECT_EQ(0, f.tag->restoreValueBlock(8));
    EXPECT_EQ(withCrcA({0xC2, 0x08}), card->frames[4]);
    EXPECT_EQ(withCrcA({0x00, 0x00, 0x00, 0x00}), card->frames[5]);
}

TEST(ClassicModel, BlocksReadAndWrite)
{
    auto card = std::make_shared<SimClassic>();
    Field<SimClassic> f(card);
    ASSERT_EQ(0, f.tag->writeDataBlock(4, block16(0x40)));
    Bytes out;
    ASSERT_EQ(0, f.tag->readDataBlock(4, out));
    EXPECT_EQ(block16(0x40), out);
    EXPECT_EQ(block16(0x40), card->block(4));
    // Block 0 is the maker's; a 1K card has 64 blocks.
    EXPECT_EQ(1, f.tag->writeDataBlock(0, block16(0)));
    EXPECT_EQ(1, f.tag->readDataBlock(64, out));
    ASSERT_EQ(0, f.tag->readDataBlock(0, out));
    EXPECT_EQ(card->uid(), Bytes(out.begin(), out.begin() + 4));
}

TEST(ClassicModel, ValueOperations)
{
    auto card = std::make_shared<SimClassic>();
    // Block 8 holds the value 500. After the copy, byte 12 of block 9 holds the 8 passed here.
    card->setValueBlock(8, 500, 8);
    Field<SimClassic> f(card);
    int32_t value = 0;

    EXPECT_EQ(0, f.tag->incrementValueBlock(8, 1000));
    // Only the transfer buffer changed.
    ASSERT_TRUE(card->value(8, value));
    EXPECT_EQ(500, value);
    EXPECT_EQ(0, f.tag->transferValueBlock(8));
    ASSERT_TRUE(card->value(8, value));
    // The transfer stores 500 + 1000 = 1500.
    EXPECT_EQ(1500, value);

    EXPECT_EQ(0, f.tag->decrementValueBlock(8, 2000));
    EXPECT_EQ(0, f.tag->transferValueBlock(8));
    ASSERT_TRUE(card->value(8, value));
    // 1500 − 2000 = −500; the value may go negative.
    EXPECT_EQ(-500, value);

    // The copy restores block 8 into the transfer buffer and transfers it to block 9.
    EXPECT_EQ(0, f.tag->copyValueBlock(8, 9));
    ASSERT_TRUE(card->value(9, value));
    EXPECT_EQ(-500, value);
    EXPECT_EQ(8, card->block(9)[12]);

    // Not a value block: NAK 4 to RESTORE, and no TRANSFER follows.
    f.driver->clearTrace();
    EXPECT_EQ(3, f.tag->copyValueBlock(10, 9));
    // The trace holds only the refused RESTORE command. Neither its operand nor a TRANSFER was
    // sent.
    EXPECT_EQ(1u, f.driver->sent(SimFrame::PICC3).size());

    // An overflow shows as a NAK after the operand.
    card->setValueBlock(12, 0x7FFFFFFF, 12);
    // 0x7FFFFFFF + 1 overflows a signed 32-bit value. The following TRANSFER also gives 3, and
    // block 12 keeps its old value.
    EXPECT_EQ(3, f.tag->incrementValueBlock(12, 1));
    EXPECT_EQ(3, f.tag->transferValueBlock(12));
    ASSERT_TRUE(card->value(12, value));
    EXPECT_EQ(0x7FFFFFFF, value);
}

TEST(ClassicModel, TornWriteLeavesHalfABlock)
{
    auto card = std::make_shared<SimClassic>();
    card->setBlock(4, Bytes(16, 0x11));
    Field<SimClassic> f(card);
    SimFault torn;
    torn.kind = SimFault::TornWrite;
    torn.keptBytes = 8;
    // skip = 1 lets the A0 command through, so only the 16-byte data frame is torn.
    torn.skip = 1; // the data frame, not the command
    f.driver->injectFault(torn);
    EXPECT_EQ(253, f.tag->writeDataBlock(4, Bytes(16, 0x22)));
    Bytes expected(16, 0x11);
    std::fill(expected.begin(), expected.begin() + 8, 0x22);
    // Only the first 8 bytes were written: they hold 0x22, the rest still 0x11. The driver then
    // reports no card in the field.
    EXPECT_EQ(expected, card->block(4));
    EXPECT_EQ(0u, f.driver->cardsInField());
}

} // namespace
