// The Ruv ticket through the card manager: a blank Ultralight EV1 in the
// simulated field, the Harlo SAM model (16-byte answers) in slot 0 brought
// up by the SAM manager, the ticket chosen by the configured Ultralight
// templates, the seal checked with a key of the openssl command line.

#include "RuvBench.h"

#include "support/SimManagerBench.h"

#include "Vastrel/Base64.h"

#include <gtest/gtest.h>

namespace {

using namespace rfidtest;
using RFID::Manager;

TEST(RuvLUCManager, CreateWriteSignedRecordAndRead)
{
    if (!CryptoCli::available())
        GTEST_SKIP() << "no openssl program on PATH";
    RuvTest::SealKey key;
    RuvTest::KeyDirectory keys(key.keyText());
    RuvTest::ScopedKeyDirectories scope({keys.path()});

    SimManagerBench bench(RuvTest::ruvSamModel({0x01}), std::vector<std::string>{"RuvLUC"});
    auto& manager = *bench.manager;
    auto& rec = bench.rec;
    auto& sim = bench.sim;
    ASSERT_GE(rec.waitFor("info", 30000), 0) << ::testing::PrintToString(rec.texts());
    ASSERT_TRUE(manager.enableRF(false, 10, 10));

    auto card = std::make_shared<SimUltralightEV1>(SimUltralightEV1::MF0UL21, RuvTest::ticketUid());
    size_t from = rec.size();
    sim->putCard(card);
    ASSERT_GE(rec.waitFor("state 3", 30000, from), 0) << ::testing::PrintToString(rec.texts());

    auto created = manager.createCard("RuvLUC", false, VariantMap());
    ASSERT_TRUE(created) << manager.error().what();
    EXPECT_EQ("RuvLUC", created->name());
    EXPECT_EQ(created->data()["raw"].toString(), Base64::encodeV(RuvTest::Bytes(114, 0x00)));
    EXPECT_EQ(card->page(37), (RuvTest::Bytes{0x00, 0x00, 0x00, 0x04}));

    const RuvTest::Bytes record = RuvTest::sealedRecord(key);
    const VariantMap data = RuvTest::sealedMap(record);
    auto written = manager.writeCard(data, "auto", String::toHex(RuvTest::ticketUid()));
    ASSERT_TRUE(written) << manager.error().what();
    EXPECT_EQ(RuvTest::slice(card->pages(4, 29), 0, 114), record);

    auto read = manager.readCard("auto", 0, 0);
    ASSERT_TRUE(read) << manager.error().what();
    EXPECT_EQ("RuvLUC", read->name()) << "chosen by the configured Ultralight templates";
    EXPECT_EQ(read->data()["raw"].toString(), Base64::encodeV(record));
    EXPECT_EQ(read->data()["ticket/tcn"].toString(), data["ticket/tcn"].toString());
    EXPECT_EQ(read->data()["ticket/seal_dsa_s"].toString(), data["ticket/seal_dsa_s"].toString());
}

} // namespace
