// PexoLUC through the card manager: a blank Ultralight EV1 in the simulated
// field, chosen by the factory, and the MIFARE SAM model with the offline
// keys in slot 0, brought up by the SAM manager.

#include "support/PexoLucBench.h"
#include "support/SimManagerBench.h"

#include <gtest/gtest.h>

namespace {

using namespace rfidtest;
using namespace PexoLucTest;
using RFID::Manager;

TEST(PexoLUCManager, CreateReadWriteReadAndAZeroMac)
{
    SimManagerBench m(samModel());
    Manager& manager = *m.manager;
    Recorder& rec = m.rec;
    std::shared_ptr<SimDriver> sim = m.sim;
    // Waits for an "info" event before using the manager. On a timeout the message prints every
    // event recorded.
    ASSERT_GE(rec.waitFor("info", 30000), 0) << ::testing::PrintToString(rec.texts());
    ASSERT_TRUE(manager.enableRF(false, 10, 10));

    auto card = std::make_shared<SimUltralightEV1>();
    // Marks the event count so that waitFor only matches events that arrive after the card is put
    // in the field.
    size_t from = rec.size();
    sim->putCard(card);
    ASSERT_GE(rec.waitFor("state 3", 30000, from), 0) << ::testing::PrintToString(rec.texts());

    // Creates a PexoLUC ticket on the blank card. It reads as version 1.
    auto created = manager.createCard("PexoLUC", false, VariantMap());
    ASSERT_TRUE(created) << manager.error().what();
    EXPECT_EQ("PexoLUC", created->name());
    EXPECT_EQ(1, created->data()["info/version"].toInt());

    auto read = manager.readCard("auto", 10, 10);
    ASSERT_TRUE(read) << manager.error().what();
    EXPECT_EQ("PexoLUC", read->name()) << "chosen for an EV1 whose OTP byte 0 is not 2";
    EXPECT_EQ(created->data(), read->data());

    VariantMap data = read->data();
    data["state/cardType/hasStoredJourneys"] = Variant(true);
    data["storedJourneys/journeys"] = Variant(10);
    data["usageLog/timestamp"] = Variant(std::string("2024-05-09T13:45:06Z"));
    // The write is aimed at this card by its UID in hex.
    auto written = manager.writeCard(data, "auto", hex(card->uid()));
    ASSERT_TRUE(written) << manager.error().what();

    auto again = manager.readCard("auto", 10, 10);
    ASSERT_TRUE(again) << manager.error().what();
    EXPECT_TRUE(again->data()["state/cardType/hasStoredJourneys"].toBool());
    EXPECT_EQ(10, again->data()["storedJourneys/journeys"].toInt());
    EXPECT_EQ("2024-05-09T13:45:06Z", again->data()["usageLog/timestamp"].toString());

    // The same ticket with a MAC of 8 zero bytes, presented anew.
    from = rec.size();
    sim->removeCard(card);
    ASSERT_GE(rec.waitFor("removed", 30000, from), 0) << ::testing::PrintToString(rec.texts());
    // Pages 24 and 25 are zeroed while the card is out of the field, giving the stored MAC 8 zero
    // bytes.
    sim->inspect([&] {
        card->setPage(24, Bytes(4, 0));
        card->setPage(25, Bytes(4, 0));
    });
    from = rec.size();
    sim->putCard(card);
    ASSERT_GE(rec.waitFor("state 3", 30000, from), 0) << ::testing::PrintToString(rec.texts());
    // The reread must fail with code 202 and a message that begins with "verifyMac: ". rfind at
    // position 0 is a prefix test.
    EXPECT_FALSE(manager.readCard("auto", 10, 10));
    EXPECT_EQ(202, manager.error().code());
    EXPECT_EQ(0u, manager.error().what().rfind("verifyMac: ", 0)) << manager.error().what();
}

} // namespace
