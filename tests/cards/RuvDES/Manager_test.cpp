// The Ruv card through the card manager over the simulated reader, with the
// Harlo SAM model in slot 0.

#include "cards/RuvDES/RuvBench.h"
#include "sim/HarloSamModel.h"
#include "support/CardManagerBench.h"

#include <gtest/gtest.h>

namespace {

using namespace RuvTest;

TEST(RuvDESManager, ReadWriteAndReadAgain)
{
    auto harlo = Sim::HarloSamModel::make();
    harlo->setAid(Sim::HarloSamModel::ruvAid());
    // The table maps application 0x315552 to the RuvDES template, so the "auto" commands below get
    // their reader from the application the card holds rather than from a name.
    CardManagerBench m(harlo, {{0x315552, "RuvDES"}});
    ASSERT_TRUE(m.present(loadJson("golden.card.json"), {nullptr, harlo}));

    auto read = m.manager->readCard("auto", 3, 0);
    ASSERT_TRUE(read) << m.manager->error().what();
    EXPECT_EQ("RuvDES", read->name()) << "chosen by the application 315552";
    EXPECT_EQ(loadJson("golden.data.json").dump(1), typed(read->data()).dump(1));

    VariantMap data;
    data["amount"] = Variant(150);
    data["profileInfo/language"] = Variant(113);
    auto written = m.manager->writeCard(data, "auto", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << m.manager->error().what();
    // The golden card's counter is 10, so one committed transaction gives 11. sind/mDa echoes the
    // amount of 150, and sind/idEp is the card id.
    EXPECT_EQ(11u, written->data()["counter"].toUInt());
    EXPECT_EQ("1122334455667788", written->data()["sind/idEp"].toString());
    EXPECT_EQ(150u, written->data()["sind/mDa"].toUInt());

    auto again = m.manager->readCard("auto", 3, 0);
    ASSERT_TRUE(again) << m.manager->error().what();
    // This read rebuilds the data from the card itself. The counter is one up, the profile kept
    // language 113, and the write added no usage record, so three remain.
    EXPECT_EQ(read->data()["counter"].toUInt() + 1, again->data()["counter"].toUInt());
    EXPECT_EQ(113, again->data()["profileInfo/language"].toInt());
    EXPECT_EQ(3u, again->data()["usageLog/_size"].toUInt());
}

TEST(RuvDESManager, TheTemplateNamedInTheCommand)
{
    // The built-in table names no Ruv application: the command names it.
    auto harlo = Sim::HarloSamModel::make();
    // With an empty table, "auto" has no application to match, so the template can only come from
    // the name the command gives.
    CardManagerBench m(harlo, {});
    ASSERT_TRUE(m.present(loadJson("golden.card.json"), {nullptr, harlo}));
    auto read = m.manager->readCard("RuvDES", 0, 0);
    ASSERT_TRUE(read) << m.manager->error().what();
    EXPECT_EQ("RuvDES", read->name());
    EXPECT_EQ(10u, read->data()["counter"].toUInt());

    VariantMap data;
    data["trt"] = Variant(7);
    // The write gives no amount, so it is refused with code 202. The message is prefixed with the
    // name of the step that refused it.
    auto refused = m.manager->writeCard(data, "RuvDES", "04A1B2C3D4E580");
    EXPECT_FALSE(refused);
    EXPECT_EQ(202, m.manager->error().code());
    EXPECT_EQ("appendSind: Amount not specified", std::string(m.manager->error().what()));
}

} // namespace
