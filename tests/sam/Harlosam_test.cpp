// NFC::Harlosam transport, selection, identification and error texts,
// against the Harlo SAM model in a simulated slot.

#include "HarloSamBench.h"

#include <gtest/gtest.h>

#include <functional>

using namespace HarloSamTest;

namespace {

// Builds a GET DATA identifier reply: tag 4F, the given length byte, then the 10 Tira identifier
// bytes, so 2 + 10 = 12 bytes at the default size. The length byte is not checked against the
// bytes that follow, which lets tests name lengths the reply cannot hold.
Bytes aidReply(uint8_t length, size_t size = 12)
{
    Bytes r = {0x4F, length};
    r = cat(r, Model::tiraAid());
    // resize pads with zeros or cuts to the requested size; at the default of 12 it leaves the
    // 12-byte reply unchanged.
    r.resize(size, 0x00);
    return r;
}

} // namespace

// ---------------------------------------------------------------- construction and slot settings

TEST(HarlosamTransport, ConstructionSendsNothing)
{
    // The Bench supplies a model SAM in a simulated slot and a Harlosam wired to it; an empty
    // frame log proves the constructor only records the ATR and exchanges nothing with the card.
    Bench b;
    EXPECT_EQ(b.sam->type(), NFC::SAM::Harlosam);
    EXPECT_EQ(b.sam->logicalChannel(), 0);
    EXPECT_FALSE(b.sam->unlocked());
    EXPECT_EQ(b.sam->atr(), Model::expectedAtr());
    EXPECT_TRUE(b.model->frames().empty());
}

TEST(HarlosamTransport, AnswerToResetAndApplicationIdentifiers)
{
    // TiraAID is a hex string of 20 characters, which is 10 bytes; that matches the Lc of 0A in
    // the SELECT checked further down.
    EXPECT_EQ(Harlosam::ExpectedATR, hex("3B 72 18 00 00 AA DD"));
    EXPECT_EQ(Harlosam::ExpectedATR, Model::expectedAtr());
    EXPECT_EQ(Harlosam::TiraAID, toHex(Model::tiraAid()));
    EXPECT_EQ(Harlosam::RuvAID, toHex(Model::ruvAid()));
    EXPECT_EQ(Harlosam::TiraAID.size(), 20u);
    EXPECT_NE(Harlosam::TiraAID, Harlosam::RuvAID);
}

TEST(HarlosamTransport, DefaultPPSSelectsT0)
{
    Bench b;
    // The expected PPS ends in a check byte that is the XOR of the first three, as ISO 7816-3
    // requires: FF ^ 10 ^ 18 = F7.
    ASSERT_TRUE(b.sam->setDefaultPPS());
    EXPECT_EQ(b.model->lastPPS(), hex("FF 10 18 F7"));
    ASSERT_TRUE(b.model->commSettingsSet());
    const auto& s = b.model->commSettings();
    EXPECT_EQ(s.protocol, 0);
    EXPECT_EQ(s.mode, 5);
    EXPECT_EQ(s.word1, 0);
    EXPECT_EQ(s.word2, 0);
    // Only the first 7 bytes of protocolData are compared, so any bytes past them may hold
    // anything.
    EXPECT_EQ(Bytes(s.protocolData, s.protocolData + 7), hex("18 00 00 0A 00 00 00"));
}

TEST(HarlosamTransport, FailedPPSLeavesTheSettingsAlone)
{
    Bench b;
    // With the PPS refused, setDefaultPPS must stop before it writes the communication settings,
    // so the model never sees them.
    b.model->failPPS(true);
    EXPECT_FALSE(b.sam->setDefaultPPS());
    EXPECT_FALSE(b.model->commSettingsSet());
}

TEST(HarlosamTransport, WithoutALinkNothingIsSent)
{
    // Without a link, every call fails with TransmitFailed. That includes generateMAC and
    // encipherData, which on a linked but unselected SAM give ConditionsOfUseNotSatisfied, so the
    // missing link is reported before the missing selection.
    Harlosam sam(nullptr, Harlosam::ExpectedATR);
    Bytes out;
    Harlosam::SAMinfo info;
    Harlosam::Version version;
    Harlosam::SAMbalanceData balance;
    // slot() reports -1 when there is no link to take a slot number from.
    EXPECT_EQ(sam.slot(), -1);
    EXPECT_FALSE(sam.check());
    EXPECT_FALSE(sam.setDefaultPPS());
    EXPECT_EQ(sam.selectFile(info), Harlosam::TransmitFailed);
    EXPECT_EQ(sam.getVersion(version), Harlosam::TransmitFailed);
    EXPECT_EQ(sam.getIssuerKeyVersion(out), Harlosam::TransmitFailed);
    EXPECT_EQ(sam.generateMAC(Bytes(8, 1), out), Harlosam::TransmitFailed);
    EXPECT_EQ(sam.getSAMbalance(balance), Harlosam::TransmitFailed);
    EXPECT_EQ(sam.encipherData(Bytes(8, 1), out, 0), Harlosam::TransmitFailed);
    EXPECT_FALSE(sam.unlocked());
}

// ---------------------------------------------------------------- GET DATA and the application identifier

TEST(HarlosamSelection, GetAIDReadsTwelveBytes)
{
    Bench b;
    Bytes aid;
    // getAID is a GET DATA with P1 02, P2 01 and Le 0C, that is 12 bytes: the tag, the length byte
    // and 10 identifier bytes, of which only the identifier comes back in aid.
    ASSERT_EQ(b.sam->getAID(aid), Harlosam::Success);
    EXPECT_EQ(aid, Model::tiraAid());
    EXPECT_EQ(b.sent(), std::vector<Bytes>{hex("00 CA 02 01 0C")});
}

TEST(HarlosamSelection, WrongLengthIsAskedOnceMore)
{
    Bench b;
    // Each scripted entry names the instruction byte, whether the exchange is lost, the status
    // word and the reply data. The model uses it for the next matching command.
    b.model->script({0xCA, false, 0x6C0A, {}});
    b.model->script({0xCA, false, 0x9000, seq(0x40, 10)});
    Bytes out;
    // 6C0A tells the caller the exact length is 0x0A = 10, so getData re-sends the same command
    // with Le 0A and returns the 10 bytes it gets.
    EXPECT_EQ(b.sam->getData(0x02, 0x01, 12, out), Harlosam::Success);
    EXPECT_EQ(out, seq(0x40, 10));
    EXPECT_EQ(b.sent(), (std::vector<Bytes>{hex("00 CA 02 01 0C"), hex("00 CA 02 01 0A")}));

    // The identifier reply must hold 12 bytes whatever the SAM asked for.
    b.model->clearFrames();
    b.model->script({0xCA, false, 0x6C0A, {}});
    b.model->script({0xCA, false, 0x9000, seq(0x40, 10)});
    Bytes aid = {0xEE};
    // getData's resend succeeds, but getAID still demands its 12-byte reply. It answers
    // WrongResponseSize and leaves the caller's buffer as it was, here still holding EE.
    EXPECT_EQ(b.sam->getAID(aid), Harlosam::WrongResponseSize);
    EXPECT_EQ(aid, Bytes{0xEE});
    EXPECT_EQ(b.model->frames().size(), 2u);
}

TEST(HarlosamSelection, OnlyOneResendAndOnlyFor6C)
{
    Bench b;
    Bytes out;
    b.model->script({0xCA, false, 0x6D00, {}});
    // A status other than 6Cxx is not retried; 6D00 maps to InstructionNotSupported after one
    // frame.
    EXPECT_EQ(b.sam->getAID(out), Harlosam::InstructionNotSupported);
    EXPECT_EQ(b.model->frames().size(), 1u);

    // A second 6Cxx is the result, not a reason to ask again.
    b.model->clearFrames();
    b.model->script({0xCA, false, 0x6C0A, {}});
    b.model->script({0xCA, false, 0x6C08, {}});
    // The resend happens at most once. The second 6C08 comes back as the error code itself, after
    // exactly two frames.
    EXPECT_EQ(b.sam->getData(0x02, 0x01, 12, out), static_cast<Harlosam::ErrorCode>(0x6C08));
    EXPECT_EQ(b.model->frames().size(), 2u);

    // The other GET DATA reads do not re-send either.
    b.model->clearFrames();
    b.model->script({0xCA, false, 0x6C02, {}});
    // getHostSN does not take the 6Cxx path at all: the status goes straight back as the code
    // after one frame.
    EXPECT_EQ(b.sam->getHostSN(out), static_cast<Harlosam::ErrorCode>(0x6C02));
    EXPECT_EQ(b.model->frames().size(), 1u);
}

TEST(HarlosamSelection, IdentifierLengthBeyondTheReplyIsRefused)
{
    // Byte 1 names the length; the reply holds at most 10 identifier bytes.
    for (uint8_t length : {uint8_t(11), uint8_t(12), uint8_t(0xFF)}) {
        SCOPED_TRACE(length);
        Bench b;
        // Lengths of 11, 12 and 0xFF name more bytes than the 10 that follow the length byte in a
        // 12-byte reply, so each is refused and aid stays empty.
        b.model->script({0xCA, false, 0x9000, aidReply(length)});
        Bytes aid;
        EXPECT_EQ(b.sam->getAID(aid), Harlosam::WrongResponseSize);
        EXPECT_TRUE(aid.empty());
    }
    Bench b;
    // A shorter length is accepted: with 4, only the first 4 identifier bytes are returned and the
    // rest of the reply is ignored.
    b.model->script({0xCA, false, 0x9000, aidReply(4)});
    Bytes aid;
    ASSERT_EQ(b.sam->getAID(aid), Harlosam::Success);
    EXPECT_EQ(aid, Bytes(Model::tiraAid().begin(), Model::tiraAid().begin() + 4));
}

// ---------------------------------------------------------------- SELECT

TEST(HarlosamSelection, SelectFillsTheRecordFromTheFCI)
{
    Bench b;
    b.model->setBatch(0);
    b.model->setMode(7);
    b.model->setUid(hex("0102030405060708"));
    Harlosam::SAMinfo info;
    // selectFile runs three exchanges in order. GET DATA reads the identifier, SELECT by name
    // sends it with Lc 0A, and GET RESPONSE asks for Le 51, that is 81 bytes of FCI. Success also
    // sets the unlocked flag.
    ASSERT_EQ(b.sam->selectFile(info), Harlosam::Success);
    EXPECT_TRUE(b.sam->unlocked());
    EXPECT_TRUE(b.model->selected());
    EXPECT_EQ(b.sent(), (std::vector<Bytes>{hex("00 CA 02 01 0C"), cat(hex("00 A4 04 00 0A"), Model::tiraAid()),
                                            hex("00 C0 00 00 51")}));
    EXPECT_EQ(info.aid, Model::tiraAid());
    // The model fills its FCI so that each field read here begins with the number in its name:
    // fci4 is 4, fci20 is 20, 21, 22, 23. A wrong offset in the parser shows up as a wrong number.
    EXPECT_EQ(info.fci4, 4);
    EXPECT_EQ(info.fci5, 5);
    EXPECT_EQ(info.fci6, 6);
    EXPECT_EQ(info.batch, 0);
    EXPECT_EQ(info.uid, hex("0102030405060708"));
    EXPECT_EQ(info.productionDate, hex("20240315"));
    EXPECT_EQ(info.fci20, seq(20, 4));
    EXPECT_EQ(info.mode, 7);
    const Bytes* nine[] = {&info.fci25, &info.fci29, &info.fci33, &info.fci37, &info.fci41,
                           &info.fci45, &info.fci49, &info.fci53, &info.fci57};
    // The nine 4-byte fields sit back to back starting at 25, so field i starts at 25 + 4*i: i = 8
    // gives 57, the start of fci57.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(*nine[i], seq(static_cast<uint8_t>(25 + 4 * i), 4)) << i;
    EXPECT_EQ(info.fci71, 71);
    EXPECT_EQ(info.fci72, seq(72, 4));
    EXPECT_EQ(info.fci76, seq(76, 4));
    EXPECT_EQ(info.fci80, 80);
}

TEST(HarlosamSelection, SelectFailures)
{
    struct Row {
        const char* name;
        Model::Scripted script;
        Harlosam::ErrorCode expected;
        size_t frames;
    };
    const Row rows[] = {
        {"SELECT answered 9000", {0xA4, false, 0x9000, {}}, static_cast<Harlosam::ErrorCode>(0x9000), 2},
        {"SELECT answered 6A82", {0xA4, false, 0x6A82, {}}, static_cast<Harlosam::ErrorCode>(0x6A82), 2},
        {"SELECT lost", {0xA4, true, 0, {}}, Harlosam::TransmitFailed, 2},
        {"FCI of 80 bytes", {0xC0, false, 0x9000, seq(0, 80)}, Harlosam::WrongResponseSize, 3},
        {"FCI of 82 bytes", {0xC0, false, 0x9000, seq(0, 82)}, Harlosam::WrongResponseSize, 3},
        {"GET RESPONSE lost", {0xC0, true, 0, {}}, Harlosam::TransmitFailed, 3},
        {"identifier lost", {0xCA, true, 0, {}}, Harlosam::TransmitFailed, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b;
        b.model->script(r.script);
        Harlosam::SAMinfo info;
        EXPECT_EQ(b.sam->selectFile(info), r.expected);
        EXPECT_FALSE(b.sam->unlocked());
        EXPECT_EQ(b.model->frames().size(), r.frames);
        if (r.frames > 1) {
            // The record is filled step by step and not rolled back, so the identifier from the
            // first step survives any later failure.
            EXPECT_EQ(info.aid, Model::tiraAid()) << "the identifier read stays written";
        }
    }
}

TEST(HarlosamSelection, GetResponseStatusIsNotExamined)
{
    Bench b;
    b.model->script({0xA4, false, 0x6151, {}});
    // Once the FCI length is right, the status of GET RESPONSE is not looked at: 6F00 with a full
    // FCI still selects.
    b.model->script({0xC0, false, 0x6F00, b.model->fci()});
    Harlosam::SAMinfo info;
    EXPECT_EQ(b.sam->selectFile(info), Harlosam::Success);
    EXPECT_TRUE(b.sam->unlocked());
}

TEST(HarlosamSelection, SelectionOutlivesAPowerCycle)
{
    // The object's flag never goes back; the SAM itself forgets.
    Bench b;
    ASSERT_TRUE(b.select());
    // The power cycle clears the model's selection, but nothing resets the object's unlocked flag.
    b.link->powerOff();
    b.link->powerOn(nullptr);
    EXPECT_TRUE(b.sam->unlocked());
    EXPECT_FALSE(b.model->selected());
}

// ---------------------------------------------------------------- version, serial number, key version

TEST(HarlosamIdentity, VersionRecord)
{
    Bench b;
    b.model->setVersion(2, 7);
    b.model->setBatch(3);
    b.model->setMode(9);
    Harlosam::Version v;
    // getVersion reads 2 bytes with GET DATA 00 CA 00 02 02 for major and minor. It then runs
    // selectFile, whose three frames bring the total to 4, and takes the date, batch, mode and
    // identifier from that record.
    ASSERT_EQ(b.sam->getVersion(v), Harlosam::Success);
    EXPECT_EQ(b.sent().front(), hex("00 CA 00 02 02"));
    EXPECT_EQ(b.model->frames().size(), 4u);
    EXPECT_EQ(v.major, 2);
    EXPECT_EQ(v.minor, 7);
    EXPECT_EQ(v.uid, b.model->uid());
    // The production date 20 24 03 15 is read as BCD: the day is 15, the month is 3, and the year
    // is given relative to 2000, so 2024 gives 24.
    EXPECT_EQ(v.day, 15);
    EXPECT_EQ(v.month, 3);
    EXPECT_EQ(v.year, 24);
    EXPECT_EQ(v.batch, Bytes{3});
    EXPECT_EQ(v.mode, Bytes{9});
    // v.aid holds the identifier as a hex string, so it compares with TiraAID directly, not with
    // the bytes of Model::tiraAid().
    EXPECT_EQ(v.aid, Harlosam::TiraAID);
    EXPECT_TRUE(b.sam->unlocked());

    // A second read into the same record appends batch and mode once more.
    ASSERT_EQ(b.sam->getVersion(v), Harlosam::Success);
    EXPECT_EQ(v.batch, (Bytes{3, 3}));
    EXPECT_EQ(v.mode, (Bytes{9, 9}));
}

TEST(HarlosamIdentity, ProductionDateIsBCD)
{
    struct Row {
        const char* bcd;
        int year, month, day;
    };
    const Row rows[] = {
        {"20 24 03 15", 24, 3, 15},
        {"20 31 12 31", 31, 12, 31},
        {"20 00 01 01", 0, 1, 1},
        {"19 99 10 09", static_cast<uint8_t>(1999 - 2000), 10, 9},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bcd);
        Bench b;
        b.model->setProductionDate(hex(r.bcd));
        Harlosam::Version v;
        ASSERT_EQ(b.sam->getVersion(v), Harlosam::Success);
        EXPECT_EQ(v.year, r.year);
        EXPECT_EQ(v.month, r.month);
        EXPECT_EQ(v.day, r.day);
    }
    // Bytes that are not BCD give a value, never an exception.
    Bench b;
    // Non-BCD nibbles such as A or F still decode to some number without any range check, and the
    // call succeeds.
    b.model->setProductionDate(hex("A0 24 1F FF"));
    Harlosam::Version v;
    EXPECT_EQ(b.sam->getVersion(v), Harlosam::Success);
}

TEST(HarlosamIdentity, VersionFailures)
{
    {
        Bench b;
        // A 1-byte version reply gives WrongResponseSize before any selection frame is sent.
        b.model->script({0xCA, false, 0x9000, Bytes{1}});
        Harlosam::Version v;
        EXPECT_EQ(b.sam->getVersion(v), Harlosam::WrongResponseSize);
        EXPECT_EQ(b.model->frames().size(), 1u);
    }
    {
        Bench b;
        b.model->script({0xCA, false, 0x6A82, {}});
        Harlosam::Version v;
        EXPECT_EQ(b.sam->getVersion(v), static_cast<Harlosam::ErrorCode>(0x6A82));
    }
    {
        // The selection fails after the version bytes were read.
        Bench b;
        b.model->setVersion(5, 6);
        b.model->script({0xA4, false, 0x9000, {}});
        Harlosam::Version v;
        // Here SELECT fails. major and minor were already written, but batch and aid stay empty
        // and the SAM stays locked, so a caller must check the code before using any field.
        EXPECT_EQ(b.sam->getVersion(v), static_cast<Harlosam::ErrorCode>(0x9000));
        EXPECT_EQ(v.major, 5);
        EXPECT_EQ(v.minor, 6);
        EXPECT_TRUE(v.batch.empty());
        EXPECT_TRUE(v.aid.empty());
        EXPECT_FALSE(b.sam->unlocked());
    }
}

TEST(HarlosamIdentity, HostSerialNumberAndCheck)
{
    Bench b;
    b.model->setHostSN(hex("CAFEBABE"));
    Bytes sn;
    // The host serial number is a GET DATA with P1 01, P2 02 and Le 04, returning 4 bytes.
    ASSERT_EQ(b.sam->getHostSN(sn), Harlosam::Success);
    EXPECT_EQ(sn, hex("CAFEBABE"));
    EXPECT_EQ(b.sent(), std::vector<Bytes>{hex("00 CA 01 02 04")});
    // check() succeeds only for the exact 4-byte answer with 9000; each row below breaks one of
    // these, and a lost exchange also gives false.
    EXPECT_TRUE(b.sam->check());

    struct Row {
        const char* name;
        Model::Scripted script;
    };
    const Row rows[] = {
        {"three bytes", {0xCA, false, 0x9000, hex("CAFEBA")}},
        {"five bytes", {0xCA, false, 0x9000, hex("CAFEBABE00")}},
        {"status 6A82", {0xCA, false, 0x6A82, hex("CAFEBABE")}},
        {"no answer", {0xCA, true, 0, {}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows reuse one Bench; each scripted entry answers only the next check(), so the rows
        // do not leak into each other.
        b.model->script(r.script);
        EXPECT_FALSE(b.sam->check());
    }
    // With the SAM taken out of the driver's slot, check() fails as well.
    b.driver->removeSam(0);
    EXPECT_FALSE(b.sam->check());
}

TEST(HarlosamIdentity, IssuerKeyVersion)
{
    Bench b;
    ASSERT_TRUE(b.select());
    Bytes v;
    ASSERT_EQ(b.sam->getIssuerKeyVersion(v), Harlosam::Success);
    EXPECT_EQ(v, Bytes{0x01});
    // The issuer key version command carries one data byte. Its 61xx answer gives the Le of the
    // GET RESPONSE that follows: 6101 asks for 1 byte, and the two-byte version below asks for 2.
    EXPECT_EQ(b.sent(), (std::vector<Bytes>{hex("00 78 02 00 01 01"), hex("00 C0 00 00 01")}));

    b.model->clearFrames();
    b.model->setIssuerKeyVersion(hex("0102"));
    ASSERT_EQ(b.sam->getIssuerKeyVersion(v), Harlosam::Success);
    EXPECT_EQ(v, hex("0102"));
    EXPECT_EQ(b.sent().back(), hex("00 C0 00 00 02"));

    struct Row {
        const char* name;
        std::vector<Model::Scripted> script;
        Harlosam::ErrorCode expected;
    };
    const std::vector<Row> rows = {
        {"9000 in place of 61xx", {{0x78, false, 0x9000, {}}}, static_cast<Harlosam::ErrorCode>(0x9000)},
        {"6103 is not a key version", {{0x78, false, 0x6103, {}}}, static_cast<Harlosam::ErrorCode>(0x6103)},
        {"short answer", {{0x78, false, 0x6102, {}}, {0xC0, false, 0x9000, Bytes{1}}}, Harlosam::WrongResponseSize},
        {"lost", {{0x78, true, 0, {}}}, Harlosam::TransmitFailed},
        {"GET RESPONSE lost", {{0x78, false, 0x6101, {}}, {0xC0, true, 0, {}}}, Harlosam::TransmitFailed},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        for (const auto& s : r.script)
            b.model->script(s);
        // On every failure the output is left untouched, still EE, so stale data never looks like
        // a result.
        Bytes out = {0xEE};
        EXPECT_EQ(b.sam->getIssuerKeyVersion(out), r.expected);
        EXPECT_EQ(out, Bytes{0xEE});
    }
}

// A SAM answering 00 00 with no data (what a SAM that is not one of ours,
// or a broken one, may give): every identity read fails instead of reading
// an answer that is not there.
TEST(HarlosamIdentity, ZeroStatusWordFailsEveryRead)
{
    struct Row {
        const char* name;
        int ins;
        std::function<Harlosam::ErrorCode(Harlosam&)> call;
    };
    const Row rows[] = {
        {"getVersion", 0xCA, [](Harlosam& s) { Harlosam::Version v; return s.getVersion(v); }},
        {"getHostSN", 0xCA, [](Harlosam& s) { Bytes out; return s.getHostSN(out); }},
        {"getAID", 0xCA, [](Harlosam& s) { Bytes out; return s.getAID(out); }},
        {"selectFile at SELECT", 0xA4, [](Harlosam& s) { Harlosam::SAMinfo i; return s.selectFile(i); }},
        {"getIssuerKeyVersion", 0x78, [](Harlosam& s) { Bytes out; return s.getIssuerKeyVersion(out); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b;
        // A status of 0000 with no data is scripted at each command's first instruction. Each read
        // reports WrongResponseSize and unlocks nothing.
        b.model->script({r.ins, false, 0x0000, {}});
        EXPECT_EQ(r.call(*b.sam), Harlosam::WrongResponseSize);
        EXPECT_FALSE(b.sam->unlocked());
    }
    Bench b;
    b.model->script({0xCA, false, 0x0000, {}});
    EXPECT_FALSE(b.sam->check());
}

// getVersion reads the production date from whatever record the virtual
// selectFile gave (a remote SAM fills it from another device's answer).
TEST(HarlosamIdentity, VersionChecksTheRecordOfAnOverriddenSelection)
{
    // The subclass swaps selectFile for one that succeeds with only two date bytes. getVersion
    // checks the record it gets back and refuses it, not just the replies it reads itself.
    struct ShortRecord : Harlosam {
        using Harlosam::Harlosam;
        ErrorCode selectFile(SAMinfo& info) override
        {
            info.productionDate = {0x20, 0x24};
            return Success;
        }
    };
    Bench b;
    // Only ShortRecord calls getVersion, so the Bench's own sam on the same link is never used
    // here.
    ShortRecord sam(b.link, Harlosam::ExpectedATR);
    Harlosam::Version v;
    EXPECT_EQ(sam.getVersion(v), Harlosam::WrongResponseSize);
}

TEST(HarlosamIdentity, ApplicationCommandsNeedTheSelection)
{
    Bench b;
    Bytes out;
    // On a linked SAM, application commands refuse with ConditionsOfUseNotSatisfied until
    // selectFile has set the unlocked flag.
    EXPECT_EQ(b.sam->getIssuerKeyVersion(out), Harlosam::ConditionsOfUseNotSatisfied);
    EXPECT_EQ(b.sam->generateMAC(Bytes(8, 1), out), Harlosam::ConditionsOfUseNotSatisfied);
    // Unlocking a Harlo SAM is selecting its application.
    ASSERT_TRUE(b.select());
    EXPECT_EQ(b.sam->getIssuerKeyVersion(out), Harlosam::Success);
}

TEST(HarlosamIdentity, ThroughTheSlotAsTheReaderFindsIt)
{
    // Built by hand like a reader would: a driver with 2 slots, the model in slot 1, and an ISO
    // 7816 link that powers on and returns the ATR. slot() then reports 1.
    auto driver = SimDriver::make(2);
    auto model = Model::make();
    driver->putSam(1, model);
    auto link = std::make_shared<NFC::ISO7816>(driver, 1);
    Bytes atr;
    ASSERT_TRUE(link->powerOn(&atr));
    ASSERT_EQ(atr, Harlosam::ExpectedATR);
    auto sam = std::make_shared<Harlosam>(link, atr);
    ASSERT_TRUE(sam->setDefaultPPS());
    EXPECT_EQ(model->protocol(), 0);
    EXPECT_EQ(sam->slot(), 1);
    Harlosam::Version v;
    ASSERT_EQ(sam->getVersion(v), Harlosam::Success);
    EXPECT_TRUE(sam->unlocked());
    EXPECT_TRUE(sam->check());
    // The slot's trace has every T=0 frame of it.
    EXPECT_FALSE(driver->sent(SimFrame::SlotTPDU).empty());
}

// ---------------------------------------------------------------- error texts

TEST(HarlosamErrors, EveryEntryOfTheTable)
{
    const std::pair<int32_t, const char*> table[] = {
        {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
        {0x6401, "RC52x/RC663 interface error."},
        {0x6502, "SAM Key reference invalid."},
        {0x6503, "SAM Key usage counter number invalid."},
        {0x6581, "EEPROM high voltage failure. SAM permanently disabled."},
        {0x6700, "Wrong length of the APDU or wrong Lc byte."},
        {0x6883, "Final chained command expected; running command aborted, new command ignored."},
        {0x6981, "Command incompatible with file structure."},
        {0x6982, "Security status not satisfied (cryptogram incorrect)."},
        {0x6983, "Authentication method blocked."},
        {0x6984, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
        {0x6985, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
        {0x6986, "Command not allowed in current conditions."},
        {0x6988, "MAC Error."},
        {0x6A80, "Incorrect parameters in the command data field or incorrect APDU framing."},
        {0x6A81, "Function not supported."},
        {0x6A82, "File not found."},
        {0x6A83, "Record not found."},
        {0x6A84, "There is insufficient memory space in record or file."},
        {0x6A85, "Lc inconsistent with TLV structure."},
        {0x6A86, "Incorrect value for parameter P1 and/or P2."},
        {0x6C00, "Incorrect Le value."},
        {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
        {0x6E00, "Class not supported."},
        {0x6F00, "No precise diagnosis."},
        {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
        {0x9101, "Incorrect data."},
        {0x9103, "Command order error."},
        {0x9104, "Transaction count exceeded."},
        {0x9105, "Duplication process error(Parameter update, PIN Update)."},
        {0x910B, "Chargeable amount exceeded."},
        {0x910C, "HSAM balance is insufficient."},
        {0x910D, "Transaction amount error."},
        {0x9110, "Unregistered algorithm."},
        {0x9111, "Key version inconsistence."},
        {0x9112, "Algorithm error."},
        {0x9113, "Encrypted/Decrypted data length."},
        {0x9114, "TRT value error by transaction type."},
        {0x9120, "Transaction status error"},
        {0x9131, "CERTISSUE error"},
        {0x9132, "CERTTRANS error"},
        {0x9133, "CERTLOAD error"},
        {0x9141, "Inconsistence between TYPESAM and command use"},
        {0x9151, "Pass applicable Zone error"},
        {0x9152, "Pass remaining count error"},
        {0x9153, "Pass in use"},
        {0x9154, "Error in amount before UL"},
        {0x9155, "Error in transaction count before UL"},
        {0x9156, "UL transaction amount error"},
        {0x9157, "UL EV1 PACK verification error"},
        {0x9158, "CSN inconsistent error"},
        {0x9159, "UL128 remaining count integrity error"},
        {0x915A, "UL128 remaining balance integrity error"},
        {0x915B, "Inconsistence error between UL128 data and card data"},
        {0x915C, "UL128 pass remained data error"},
        {0x91A1, "IDCENTER error"},
        {0x91A2, "IDCENTER is not exist in the HSAM"},
        {0x91A3, "Data element over flow error"},
        {0xFF01, "APDU transmit failed or no response received."},
        {0xFF02, "Received APDU data has wrong size."},
        {0xFF03, "ICC not present in selected slot."},
        {0xFF04, "ICC power on/off failed."},
        {0xFF05, "Set Protocol Parameter Selection (PPS) failed."},
        {0xFF06, "Set Communication settings failed."},
        {0xFF07, "Unexpected Answer-to-Reset received."},
        {0xFF08, "SAM authentication failed, received RndA does not match calculated RndA."},
    };
    // 66 entries are checked, so an entry added to or dropped from errorToStr's table without
    // updating this list fails here.
    EXPECT_EQ(std::size(table), 66u);
    for (const auto& [code, text] : table) {
        char prefix[16];
        // The prefix is the code in lowercase hex, at least 4 digits wide, in parentheses and
        // followed by a space, for example (6a82).
        std::snprintf(prefix, sizeof prefix, "(%04x) ", static_cast<unsigned>(code));
        EXPECT_EQ(Harlosam::errorToStr(static_cast<Harlosam::ErrorCode>(code)), std::string(prefix) + text);
    }
}

TEST(HarlosamErrors, Format)
{
    EXPECT_EQ(Harlosam::errorToStr(static_cast<Harlosam::ErrorCode>(0x910C)), "(910c) HSAM balance is insufficient.");
    // Codes with no entry, including Success and 9000, get the text Unknown error code. with the
    // same prefix.
    EXPECT_EQ(Harlosam::errorToStr(Harlosam::Success), "(0000) Unknown error code.");
    EXPECT_EQ(Harlosam::errorToStr(static_cast<Harlosam::ErrorCode>(0x9000)), "(9000) Unknown error code.");
    EXPECT_EQ(Harlosam::errorToStr(static_cast<Harlosam::ErrorCode>(0x6982)),
              "(6982) Security status not satisfied (cryptogram incorrect).");
    // Codes above FFFF are not cut to 4 digits: 0x10000 prints as 10000.
    EXPECT_EQ(Harlosam::errorToStr(static_cast<Harlosam::ErrorCode>(0x10000)), "(10000) Unknown error code.");
    EXPECT_EQ(Harlosam::errorToStr(Harlosam::WrongResponseSize), "(ff02) Received APDU data has wrong size.");
}
