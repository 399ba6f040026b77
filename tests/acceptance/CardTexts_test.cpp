// Card texts are data: a Pelix text field holding what looks like JSON is
// written by an MQTT host, read back automatically and on request, and comes
// out as the same string, through the built varnel, twn4-sim and mosquitto.

#include "support/TemplateRun.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using acceptance::json;
using acceptance::TemplateRun;
using varnel_test::MosquittoBroker;

constexpr int WaitMs = 60000;

TEST(CardTexts, TextsThatLookLikeJsonAreWrittenAndReadAsText)
{
    if (!MosquittoBroker::available())
        GTEST_SKIP() << "mosquitto is not installed";
    const json row = acceptance::loadRow("Pelix");
    ASSERT_TRUE(row.is_object());
    const std::string uid = row["card"]["uid"].get<std::string>();
    TemplateRun run(row);
    ASSERT_EQ("", run.start());
    const std::string autoread = run.base() + "/card/autoread";
    const json logs = {{"usageLogs", 0}, {"topupLogs", 0}};
    json enable = logs;
    enable["autoread"] = true;
    ASSERT_EQ(true, run.call("enable", enable)["completed"]);
    ASSERT_TRUE(run.put("card", uid));
    ASSERT_FALSE(run.watch().next(autoread, WaitMs).topic.empty());

    for (const char* text : {"{Maria", R"({"x":1})", "[1]", "null", "true", "12"}) {
        SCOPED_TRACE(text);
        json r = run.call("card/read", logs);
        ASSERT_EQ(true, r["completed"]) << r;
        const json data = acceptance::changed(r["data"]["data"], {{"set", {{"profile3/firstName", text}}}});
        r = run.call("card/write", {{"data", data}, {"uid", uid}});
        ASSERT_EQ(true, r["completed"]) << r;
        EXPECT_EQ(json(text), r["data"]["data"]["profile3"]["firstName"]) << r;

        // Read afresh: the card out of the field and in again.
        ASSERT_TRUE(run.remove("card"));
        run.drain("card/autoread");
        ASSERT_TRUE(run.put("card", uid));
        const auto automatic = run.watch().next(autoread, WaitMs);
        ASSERT_FALSE(automatic.topic.empty()) << "no card/autoread";
        const json a = json::parse(automatic.payload, nullptr, false);
        EXPECT_FALSE(a.contains("error")) << a;
        EXPECT_EQ(json(text), a["data"]["profile3"]["firstName"]) << a;

        r = run.call("card/read", logs);
        ASSERT_EQ(true, r["completed"]) << r;
        EXPECT_EQ(json(text), r["data"]["data"]["profile3"]["firstName"]) << r;
        EXPECT_EQ(acceptance::withoutDerived(row, data), acceptance::withoutDerived(row, r["data"]["data"])) << "nothing else changed";
    }
}

} // namespace
