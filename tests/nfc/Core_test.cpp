// Tags, the contactless and contact links, the SAM base and the error record.
#include "nfc/Error.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/SAM.h"
#include "nfc/Tag.h"

#include "sim/SimDriver.h"
#include "sim/SimUltralight.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A SAM that answers the PPS request with a fixed echo, and records commands.
class ScriptedSam : public SimSam
{
public:
    // The link's powerOn must hand this answer to reset back to the caller unchanged, since the
    // slot test compares the two byte for byte.
    std::vector<uint8_t> atr() const override { return {0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD}; }
    // Replaces the raw slot exchange that the parameter selection goes through, so that each row
    // of the selection test can choose the card's reply.
    bool transceive(const Bytes& request, Bytes& answer) override
    {
        // A null echo falls back to the base model, which is the row where the selection is
        // expected to succeed.
        if (!echo)
            return SimSam::transceive(request, answer);
        // The scripted reply is returned even when answered is false, so the "no answer" row shows
        // that a failed exchange fails the selection even if the bytes would have matched.
        answer = *echo;
        return answered;
    }
    // Records what reached the card so the test can check that the link passed the header and data
    // through, and answers with a fixed body and status word that the test expects back.
    bool apdu(const NFC::Driver::APDUHeader& header, const Bytes& data, Bytes& response, int& sw) override
    {
        lastApdu = header;
        lastData = data;
        response = {0xCA, 0xFE};
        sw = 0x90AF;
        return true;
    }
    // Leaves the response empty and records the data, so a call with null data and response
    // pointers can be checked to arrive as an empty payload.
    bool tpdu(const NFC::Driver::TPDUHeader& header, const Bytes& data, Bytes& response, int& sw) override
    {
        lastTpdu = header;
        lastData = data;
        response.clear();
        sw = 0x612C;
        return true;
    }

    // Not owned: it points into the row table of the selection test, which outlives every model
    // made in that loop.
    const Bytes* echo = nullptr;
    bool answered = true;
    NFC::Driver::APDUHeader lastApdu;
    NFC::Driver::TPDUHeader lastTpdu;
    Bytes lastData;
};

TEST(NfcError, EveryNonZeroCodeIsAnError)
{
    // A default error has code 0 and is the only case here that tests false.
    EXPECT_FALSE(NFC::Error());
    EXPECT_EQ(0, NFC::Error().code());
    NFC::Error facade("makeDevice", -1, "NFC device not found");
    // The reader facade records -1 for all its failures: they must test as errors.
    EXPECT_TRUE(facade);
    EXPECT_EQ("makeDevice", facade.operation());
    EXPECT_EQ(-1, facade.code());
    EXPECT_EQ("NFC device not found", facade.what());
    // Positive codes count as errors as well as -1.
    EXPECT_TRUE(NFC::Error("readCard", 200, "x"));
}

TEST(NfcTag, KeepsWhatItWasMadeWith)
{
    auto driver = SimDriver::make();
    auto link = std::make_shared<NFC::ISO14443>(driver);
    auto tag = NFC::Tag::make(link, NFC::Tag::MifarePlus2K, {1, 2, 3, 4}, {0x05, 0x78});
    EXPECT_EQ(NFC::Tag::MifarePlus2K, tag->type());
    EXPECT_EQ((Bytes{1, 2, 3, 4}), tag->uid());
    EXPECT_EQ((Bytes{0x05, 0x78}), tag->ats());
    EXPECT_EQ(link, tag->iso14443());
    EXPECT_EQ(driver, tag->iso14443()->driver());
    // Fixes the numeric values of two type constants.
    EXPECT_EQ(0x8000u, static_cast<uint32_t>(NFC::Tag::Unknown));
    EXPECT_EQ(512u, static_cast<uint32_t>(NFC::Tag::EMV));
}

TEST(NfcISO14443, ForwardsToTheDriver)
{
    auto driver = SimDriver::make();
    NFC::ISO14443 link(driver);
    // Before any card has been selected, presence is false even though the driver exists.
    EXPECT_FALSE(link.checkPresence());
    auto card = std::make_shared<SimUltralightEV1>();
    driver->putCard(card);
    int type = 0;
    Bytes uid, ats;
    // The card must be selected through the driver first; the link then reports on that selected
    // card.
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
    EXPECT_TRUE(link.checkPresence());
    uint16_t atqa = 0;
    uint8_t sak = 0xFF;
    EXPECT_TRUE(link.getATQA(atqa));
    EXPECT_TRUE(link.getSAK(sak));
    // These are the values the Ultralight EV1 model answers with; a type A card has no ATQB, so
    // the next query fails.
    EXPECT_EQ(0x0044, atqa);
    EXPECT_EQ(0x00, sak);
    Bytes atqb;
    EXPECT_FALSE(link.getATQB(atqb));
    Bytes answer;
    // TDX3 sends the frame as given, and the driver logs exactly those three bytes on the PICC3
    // channel, while the model's answer comes back 10 bytes long.
    EXPECT_TRUE(link.TDX3({0x60, 0xF8, 0x32}, answer));
    EXPECT_EQ(10u, answer.size());
    EXPECT_EQ((std::vector<Bytes>{{0x60, 0xF8, 0x32}}), driver->sent(SimFrame::PICC3));
}

// The link state follows the slot: 0 while it is empty, 1 once a SAM is inserted but unpowered,
// and 2 after powerOn; powerOff returns it to 1, after which exchanges fail.
TEST(NfcISO7816, SlotStatePowerAndExchanges)
{
    auto driver = SimDriver::make(4);
    auto sam = std::make_shared<ScriptedSam>();
    NFC::ISO7816 link(driver, 2);
    EXPECT_EQ(2, link.slot());
    EXPECT_EQ(0, link.state());
    Bytes atr;
    // Powering an empty slot fails.
    EXPECT_FALSE(link.powerOn(&atr));

    driver->putSam(2, sam);
    EXPECT_EQ(1, link.state());
    ASSERT_TRUE(link.powerOn(&atr));
    EXPECT_EQ(sam->atr(), atr);
    EXPECT_EQ(2, link.state());

    NFC::Driver::APDUHeader header;
    header.cla = 0x81;
    header.ins = 0x60;
    header.lc = 2;
    Bytes data = {0x01, 0x02};
    Bytes response;
    int sw = 0;
    ASSERT_TRUE(link.exchangeAPDU(header, &data, &response, sw));
    EXPECT_EQ(0x90AF, sw);
    EXPECT_EQ((Bytes{0xCA, 0xFE}), response);
    EXPECT_EQ(0x81, sam->lastApdu.cla);
    EXPECT_EQ(data, sam->lastData);

    NFC::Driver::TPDUHeader tpdu{0x80, 0x18, 0x00, 0x00, 0x17};
    // Both the data and the response pointers may be null; the card then sees empty data.
    ASSERT_TRUE(link.exchangeTPDU(tpdu, nullptr, nullptr, sw));
    EXPECT_EQ(0x612C, sw);
    EXPECT_EQ(0x17, sam->lastTpdu.p3);
    EXPECT_TRUE(sam->lastData.empty());

    NFC::Driver::CommSettings settings;
    settings.protocol = 1;
    settings.mode = 5;
    EXPECT_TRUE(link.setCommSettings(settings));
    // The settings reach the SAM model on that slot.
    EXPECT_EQ(5, sam->commSettings().mode);
    EXPECT_TRUE(link.powerOff());
    EXPECT_EQ(1, link.state());
    EXPECT_FALSE(link.exchangeAPDU(header, &data, &response, sw));
}

// The channel kept is the given value masked to its low two bits, for example 5 gives 1, 0xFF
// gives 3 and 4 gives 0.
TEST(NfcSAM, LogicalChannelKeepsTheLowTwoBits)
{
    // A SAM with no link can still hold a logical channel, which starts at 0.
    NFC::SAM sam(nullptr, {}, NFC::SAM::Generic);
    EXPECT_EQ(0, sam.logicalChannel());
    struct Row {
        uint8_t given, kept;
    } rows[] = {{5, 1}, {3, 3}, {4, 0}, {0xFF, 3}, {2, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.given));
        sam.setLogicalChannel(row.given);
        EXPECT_EQ(row.kept, sam.logicalChannel());
    }
}

TEST(NfcSAM, PlainSamAnswersItsBaseOperations)
{
    auto driver = SimDriver::make();
    auto link = std::make_shared<NFC::ISO7816>(driver, 3);
    Bytes atr = {0x3B, 0x00};
    auto sam = NFC::SAM::make(link, atr, NFC::SAM::Generic);
    EXPECT_EQ(3, sam->slot());
    EXPECT_EQ(NFC::SAM::Generic, sam->type());
    EXPECT_EQ(atr, sam->atr());
    EXPECT_TRUE(sam->check());
    EXPECT_TRUE(sam->setDefaultPPS());
    // No frame reaches the driver: neither check nor setDefaultPPS sends anything for this Generic
    // SAM on an empty slot.
    EXPECT_TRUE(driver->trace().empty());

    // A remote adapter has no link: no slot and no PPS.
    NFC::SAM remote(nullptr, atr, NFC::SAM::RemoteMifareSAM);
    // With no link the slot is reported as -1, and a PPS request fails before anything is sent.
    EXPECT_EQ(-1, remote.slot());
    uint8_t pps1 = 0x18;
    EXPECT_FALSE(remote.setPPS(NFC::SAM::T1, &pps1));
}

TEST(NfcSAM, ParameterSelectionNeedsAnExactEcho)
{
    // The request follows ISO/IEC 7816-3: PPSS 0xFF, then PPS0 0x11, meaning PPS1 follows and T=1,
    // then PPS1 0x18, then the check byte 0xFF^0x11^0x18 = 0xF6.
    const Bytes request = {0xFF, 0x11, 0x18, 0xF6};
    const Bytes wrongCheck = {0xFF, 0x11, 0x18, 0xF7};
    const Bytes partial = {0xFF, 0x11, 0x18};
    struct Row {
        const char* name;
        const Bytes* echo;
        bool answered;
        bool result;
    } rows[] = {
        {"echo", nullptr, true, true},
        {"wrong check byte", &wrongCheck, true, false},
        {"partial echo", &partial, true, false},
        {"no answer", &request, false, false},
    };
    uint8_t pps1 = 0x18;
    // The same single request goes out in every row. Only an exact four-byte echo counts as
    // success; a wrong check byte, a short echo or a failed exchange each give false.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto driver = SimDriver::make();
        auto model = std::make_shared<ScriptedSam>();
        model->echo = row.echo;
        model->answered = row.answered;
        driver->putSam(0, model);
        auto link = std::make_shared<NFC::ISO7816>(driver, 0);
        ASSERT_TRUE(link->powerOn(nullptr));
        NFC::SAM sam(link, model->atr(), NFC::SAM::Generic);
        EXPECT_EQ(row.result, sam.setPPS(NFC::SAM::T1, &pps1));
        EXPECT_EQ((std::vector<Bytes>{request}), driver->sent(SimFrame::SlotRaw));
    }

    auto driver = SimDriver::make();
    auto model = std::make_shared<ScriptedSam>();
    driver->putSam(1, model);
    auto link = std::make_shared<NFC::ISO7816>(driver, 1);
    ASSERT_TRUE(link->powerOn(nullptr));
    NFC::SAM sam(link, model->atr(), NFC::SAM::Generic);
    // For T=0 with no PPS1 the request is FF 00 FF: PPS0 0x00 carries only T=0, and the check byte
    // is 0xFF^0x00 = 0xFF. Afterwards the model reports protocol 0.
    EXPECT_TRUE(sam.setPPS(NFC::SAM::T0, nullptr));
    EXPECT_EQ((std::vector<Bytes>{{0xFF, 0x00, 0xFF}}), driver->sent(SimFrame::SlotRaw));
    EXPECT_EQ(0, model->protocol());
}

} // namespace
