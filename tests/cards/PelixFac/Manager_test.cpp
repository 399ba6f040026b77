// The Pelix faculty card through the card manager.

#include "cards/Pelix/PelixManager.h"

#include <gtest/gtest.h>

namespace {

using namespace PelixTest;

TEST(PelixFacManager, ReadWriteAndReadAgain)
{
    PelixManager m(true);
    ASSERT_TRUE(m.present(loadJson("PelixFac", "golden.card.json")));

    auto read = m.manager->readCard("auto", 10, 10);
    ASSERT_TRUE(read) << m.manager->error().what();
    EXPECT_EQ("PelixFac", read->name()) << "chosen by the application F2EEF0";

    VariantMap data = read->data();
    // The unique code is hex text. Lowercase digits are accepted and read back upper-case, padded
    // with zeros to 24 digits, the 12 bytes of the field.
    data["profile1/uniqueCode"] = Variant("0a0b");
    data["profile3/firstNameLatin"] = Variant("Georgios");
    auto written = m.manager->writeCard(data, "auto", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << m.manager->error().what();

    auto again = m.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(again) << m.manager->error().what();
    EXPECT_EQ("0A0B" + std::string(20, '0'), again->data()["profile1/uniqueCode"].toString());
    EXPECT_EQ("Georgios", again->data()["profile3/firstNameLatin"].toString());
    // Profile 2 was not changed, so its raw bytes must be the same after the write.
    EXPECT_EQ(read->data()["profile2/rawdata"], again->data()["profile2/rawdata"]);
}

} // namespace
