// The Tira card through the card manager, with the Harlo SAM model in slot 0.

#include "cards/TiraDESv1/TiraBench.h"
#include "sim/HarloSamModel.h"
#include "support/CardManagerBench.h"

#include <gtest/gtest.h>

namespace {

using namespace TiraTest;

TEST(TiraDESv1Manager, ReadReloadAndReadAgain)
{
    auto harlo = Sim::HarloSamModel::make();
    // Maps application 0x415431 to the TiraDESv1 reader and gives the card and the manager the
    // same Harlo SAM model, so the "auto" reads below must pick that reader from the card's
    // application.
    CardManagerBench m(harlo, {{0x415431, "TiraDESv1"}});
    ASSERT_TRUE(m.present(loadJson("golden.card.json"), {nullptr, harlo}));

    auto read = m.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(read) << m.manager->error().what();
    EXPECT_EQ("TiraDESv1", read->name()) << "chosen by the application 415431";
    EXPECT_EQ(1500u, read->data()["balance"].toUInt());

    VariantMap data = read->data();
    // The golden card holds 1500, so a top-up of 250 gives 1750; the one top-up record repeats
    // that balance and amount with serial number 8.
    data["balance"] = Variant(1750u);
    data["topupLog/0/transType"] = Variant(2);
    data["topupLog/0/balance"] = Variant(1750u);
    data["topupLog/0/transSN"] = Variant(8u);
    data["topupLog/0/amount"] = Variant(250u);
    data["topupLog/_size"] = Variant(1u);
    auto written = m.manager->writeCard(data, "auto", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << m.manager->error().what();
    EXPECT_EQ(8u, written->data()["topUpSign"].toString().size());

    // Unlike the first read, this one passes 1 as its last argument, and the record written above
    // is expected back in the data.
    auto again = m.manager->readCard("auto", 0, 1);
    ASSERT_TRUE(again) << m.manager->error().what();
    EXPECT_EQ(1750u, again->data()["balance"].toUInt());
    // The counter reads as 2100000000 minus the counter file's value, so the write lowering that
    // file by one shows here as one more.
    EXPECT_EQ(read->data()["counter"].toUInt() + 1, again->data()["counter"].toUInt())
        << "the counter file one unit lower";
    EXPECT_EQ(8u, again->data()["topupLog/0/transSN"].toUInt());
}

} // namespace
