// PexoLUCv2 data both ways against hand-built static and layout images, the
// 4-byte MAC and the password against the OpenSSL oracle, and the values
// that encodeData refuses.

#include "cards/PexoLUCv2/CardReader.h"
#include "nfc/Ultralight.h"
#include "support/CardLogLines.h"
#include "support/PexoLucBench.h"
#include "V2Images.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Vastrel/String.h"

#include <algorithm>

namespace {

using namespace PexoLucTest;
using namespace PexoLucV2Test;
using V2Bench = TicketBench<PexoLUCv2::CardReader>;
using json = nlohmann::json;

// Decoding the two hand-built images must give the expected map, and encoding that map must give
// the same bytes back, so each direction checks the other.
TEST(PexoLUCv2Codec, BothWaysAgainstHandBuiltImages)
{
    V2Bench b;
    PexoLUCv2::CardReader::CardData image;
    image.staticData = fromHex(StaticHex);
    image.layoutData = fromHex(LayoutHex);
    // The static image is 32 bytes and the layout 44, both without their MAC; later byte offsets
    // such as 34 index into this 44-byte layout.
    ASSERT_EQ(image.staticData.size(), 32u);
    ASSERT_EQ(image.layoutData.size(), 44u);

    VariantMap decoded = b.reader->decodeData(image);
    // The expected map holds 41 keys, the same count a freshly created ticket reports.
    EXPECT_EQ(decoded.keys().size(), 41u);
    EXPECT_EQ(typed(decoded), typed(expectedMap()));
    // As read, the layout carries its MAC: the decoding does not look at it.
    PexoLUCv2::CardReader::CardData asRead = image;
    // Four trailing bytes make a 48-byte layout, and the decoded map must still match.
    asRead.layoutData = cat(image.layoutData, Bytes{1, 2, 3, 4});
    EXPECT_EQ(typed(b.reader->decodeData(asRead)), typed(expectedMap()));

    PexoLUCv2::CardReader::CardData encoded = b.reader->encodeData(expectedMap());
    EXPECT_EQ(hex(encoded.staticData), hex(image.staticData));
    EXPECT_EQ(hex(encoded.layoutData), hex(image.layoutData));
}

TEST(PexoLUCv2Codec, MacAndPasswordFromTheSam)
{
    V2Bench b;
    b.sam->setLogicalChannel(0);
    const Bytes layout = fromHex(LayoutHex);
    Bytes signature;
    ASSERT_TRUE(b.reader->generateSignature(signature, layout));
    // The SAM's signature must equal the test oracle's MAC over the UID and the layout, cut to 4
    // bytes.
    EXPECT_EQ(hex(signature), hex(mac(b.uid(), layout, 4)));
    EXPECT_TRUE(b.reader->verifySignature(cat(layout, signature)));
    Bytes forged = cat(layout, signature);
    // Flipping the lowest bit of the last MAC byte must turn the SAM's answer into an
    // authentication error.
    forged.back() ^= 0x01;
    EXPECT_FALSE(b.reader->verifySignature(forged));
    EXPECT_EQ(b.reader->error().what(),
              "verifySignature: " + NFC::MifareSAM::errorToStr(NFC::MifareSAM::AuthenticationError));

    uint32_t pwd = 0;
    uint16_t pk = 0;
    CardLogLines log;
    // Two calls in a row: the expected log line shows one that skips generation, with the password
    // and pack masked by asterisks.
    ASSERT_TRUE(b.reader->generatePassword(b.uid(), pwd, pk));
    ASSERT_TRUE(b.reader->generatePassword(b.uid(), pwd, pk));
    auto lines = log.stop();
    EXPECT_EQ(pwd, password(b.uid()));
    EXPECT_EQ(pk, pack(b.uid()));
    EXPECT_TRUE(linesInOrder(lines, {"Skipping password generation (pwd=0x********, ack=0x****)"}));
    // The password must not appear in the log in either lower- or upper-case hex.
    EXPECT_TRUE(noLineWith(lines, String::format("%08x", pwd)));
    EXPECT_TRUE(noLineWith(lines, String::format("%08X", pwd)));

    // One activation per key, each on its channel; the channel set back.
    std::vector<std::pair<uint8_t, uint8_t>> seen;
    // Every SAM frame, in order, as its (ins, cla) pair; the cla values show which logical channel
    // each frame used.
    for (const auto& f : b.model->frames())
        seen.emplace_back(f.ins, f.cla);
    EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint8_t>>{
                        {0x01, 0x82}, {0x7C, 0x82}, {0x5C, 0x82}, {0x5C, 0x82}, {0x01, 0x81}, {0x0E, 0x81}}));
    // Keys 1 and 2 were activated on the way; key 3 never was.
    EXPECT_TRUE(b.reader->isKeyActive(1, 21, 0));
    EXPECT_TRUE(b.reader->isKeyActive(2, 22, 0));
    EXPECT_FALSE(b.reader->isKeyActive(3, 23, 0));
    EXPECT_EQ(b.sam->logicalChannel(), 0);

    // An injected SAM error: the operation fails, the channel is set back.
    b.model->script(Sim::MifareSamModel::Scripted{false, 0x6985, {}});
    EXPECT_FALSE(b.reader->generateSignature(signature, layout));
    EXPECT_EQ(b.reader->error().what(),
              "generateSignature: " + NFC::MifareSAM::errorToStr(NFC::MifareSAM::ConditionsOfUseNotSatisfied));
    EXPECT_EQ(b.sam->logicalChannel(), 0);
}

TEST(PexoLUCv2Codec, ValuesThatDoNotFitAreRefused)
{
    // Each row changes one key of an otherwise valid map; a null value drops the key instead.
    struct Row {
        const char* key;
        const char* value; // nullptr: left out
        const char* error;
    } rows[] = {
        {"usageLog/initialTimestamp", nullptr, "encodeData: Key not found: usageLog/initialTimestamp"},
        {"usageLog/zone0Id", "17", "encodeData: Invalid value for 'usageLog/zone0Id': 17"},
        {"usageLog/zone1Count", "20", "encodeData: Invalid value for 'usageLog/zone1Count': 20"},
        {"state/statusDeviceType", "16", "encodeData: Invalid value for 'state/statusDeviceType': 16"},
        {"info/version", "16", "encodeData: Invalid value for 'info/version': 16"},
        {"product0/initialValue", "256", "encodeData: Invalid value for 'product0/initialValue': 256"},
        {"usageLog/routeId", "x1", "encodeData: Invalid value for 'usageLog/routeId': x1"},
        {"product1/activationTimestamp", "2021-04-05",
         "encodeData: Invalid value for 'product1/activationTimestamp': 2021-04-05"},
    };
    V2Bench b;
    // Every refusal gives empty static and layout data and error code 202, so nothing partial can
    // be written.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        VariantMap m = expectedMap();
        if (r.value)
            m[r.key] = Variant(std::string(r.value));
        else
            m.erase(r.key);
        PexoLUCv2::CardReader::CardData out = b.reader->encodeData(m);
        EXPECT_TRUE(out.staticData.empty() && out.layoutData.empty());
        EXPECT_EQ(b.reader->error().code(), 202);
        EXPECT_EQ(b.reader->error().what(), r.error);
    }
    VariantMap m = expectedMap();
    m["usageLog/zone0Id"] = Variant(3);
    m["usageLog/zone0Count"] = Variant(2);
    // zone0Id 3 and zone0Count 2 share layout byte 34 as 0x32, the id in the high nibble and the
    // count in the low. So a nibble field refuses 17 and 20, which are over 15.
    EXPECT_EQ(b.reader->encodeData(m).layoutData.at(34), 0x32);
}

// With "usageLog/toStopId" the zones come from the active card, with a warning.
TEST(PexoLUCv2Codec, ToStopIdTakesTheZonesOfTheActiveCard)
{
    V2Bench b;
    VariantMap m = expectedMap();
    // The four zone keys are dropped, leaving toStopId as the only source of zones.
    for (const char* key : {"usageLog/zone0Id", "usageLog/zone0Count", "usageLog/zone1Id", "usageLog/zone1Count"})
        m.erase(key);
    m["usageLog/toStopId"] = Variant(99);
    CardLogLines log;
    PexoLUCv2::CardReader::CardData out = b.reader->encodeData(m);
    auto lines = log.stop();
    // The size check comes first, so that bytes 34 and 35 are only read from a full 44-byte
    // layout.
    ASSERT_EQ(out.layoutData.size(), 44u) << b.reader->error().what();
    EXPECT_EQ(out.layoutData[34], 0x00) << "no active card: 0";
    EXPECT_EQ(out.layoutData[35], 0x00);
    EXPECT_TRUE(linesInOrder(lines, {"WARN: Invalid field 'usageLog.toStopId'. Skipping writing."}));
}

TEST(PexoLUCv2Codec, ReadCardVersion)
{
    struct Row {
        const char* name;
        Bytes otp;
        bool answers;
        uint8_t version;
    } rows[] = {
        {"version 2", {0x02, 0x00, 0x00, 0x00}, true, 2},
        {"version 1", {0x01, 0x00, 0x00, 0x00}, true, 1},
        {"blank", {0x00, 0x00, 0x00, 0x00}, true, 0},
        {"no answer", {0x02, 0x00, 0x00, 0x00}, false, 0},
    };
    // Each row uses a fresh simulated card whose page 3 holds the given OTP bytes; its first byte
    // is the reported version.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto card = std::make_shared<SimUltralightEV1>();
        card->setPage(3, r.otp);
        ultralighttest::Bench bench(card);
        // A lost reply to the 0x30 read must make the result 0, the same as a blank OTP.
        if (!r.answers)
            bench.driver->injectFault(ultralighttest::lostFrame(0x30));
        auto ultralight =
            std::make_shared<NFC::Ultralight>(bench.tag->iso14443(), bench.tag->uid(), bench.tag->ats());
        EXPECT_EQ(PexoLUCv2::CardReader::readCardVersion(ultralight), r.version);
        // Exactly one read of page 3 is sent, even when its reply is lost, so the reader does not
        // retry.
        EXPECT_EQ(bench.commands(), (std::vector<Bytes>{{0x30, 0x03}}));
    }
}

} // namespace
