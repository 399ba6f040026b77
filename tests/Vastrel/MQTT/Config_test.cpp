/*
 * Checks MQTT::Config on its own, with no broker: the defaults a new config starts with, what its
 * setters and getters return, the two log line forms, and its JSON form. A constructed config
 * loads defaults and logs that once. Its keys are flat, with the log switches written as "log/…",
 * while toJson nests those switches under one "log" object. JSON equality stands for setting
 * equality, so each setter is checked by whether it changes the JSON. Loading an empty map shows
 * that keys never set read as empty or zero, not as the defaults.
 */
#include "Vastrel/MQTT/Config.h"

#include "support/MqttTestSupport.h"

#include <gtest/gtest.h>

using varnel_test::LogCapture;

TEST(MQTTConfig, DefaultsAndTheOneConstructionLine)
{
    // Collects log output so the exact lines written below can be checked.
    LogCapture logs;
    MQTT::Config c("pexo/rfid", "MQTT");
    EXPECT_EQ(c.getBase(), "pexo/rfid");
    EXPECT_EQ(c.getUrl(), "127.0.0.1:1883");
    EXPECT_EQ(c.getUsername(), "");
    EXPECT_EQ(c.getPassword(), "");
    EXPECT_EQ(c.getClientId(), "");
    EXPECT_EQ(c.getKeepAlive(), 20u);
    EXPECT_FALSE(c.getLogPayload());
    EXPECT_FALSE(c.getLogSubscriptions());
    EXPECT_FALSE(c.getLogPublished());
    EXPECT_FALSE(c.getLogReceived());
    EXPECT_FALSE(c.getLogfmt());
    EXPECT_FALSE(c.getLogLowLevel());
    // Keys come back sorted, and the log switches appear with a "log/" prefix.
    EXPECT_EQ(c.keys(),
              (std::vector<std::string>{"base", "clientId", "keepAliveSec", "log/logfmt",
                                        "log/payload", "log/published", "log/received",
                                        "log/subscriptions", "password", "url", "username"}));
    EXPECT_EQ(c.get("keepAliveSec").type(), Variant::Type::Int);
    EXPECT_EQ(c.toJson().dump(),
              R"({"base":"pexo/rfid","clientId":"","keepAliveSec":20,"log":{"logfmt":false,)"
              R"("payload":false,"published":false,"received":false,"subscriptions":false},)"
              R"("password":"","url":"127.0.0.1:1883","username":""})");

    auto lines = logs.lines("Loading default configuration.");
    ASSERT_EQ(lines.size(), 1u);
    // The default-loading line is already in key=value form, although getLogfmt is false at this
    // point.
    EXPECT_EQ(lines[0], "lib=vastrel module=mqtt class=Config client=\"MQTT\" "
                        "message=\"Loading default configuration.\"");
}

TEST(MQTTConfig, SettersAndLogForms)
{
    LogCapture logs;
    MQTT::Config c("", "Remote");
    c.setKeepAlive(30);
    EXPECT_EQ(c.getKeepAlive(), 30u);
    EXPECT_EQ(c.get("keepAliveSec").type(), Variant::Type::UInt);
    c.setUrl("tcp://10.0.0.1:1883");
    c.setUsername("u");
    c.setPassword("p");
    c.setClientId("id");
    c.setBase("b");
    c.setLogPayload(true);
    c.setLogSubscriptions(true);
    c.setLogPublished(true);
    c.setLogReceived(true);
    EXPECT_EQ(c.getUrl(), "tcp://10.0.0.1:1883");
    EXPECT_EQ(c.getUsername(), "u");
    EXPECT_EQ(c.getPassword(), "p");
    EXPECT_EQ(c.getClientId(), "id");
    EXPECT_EQ(c.getBase(), "b");
    EXPECT_TRUE(c.getLogPayload() && c.getLogSubscriptions() && c.getLogPublished() &&
                c.getLogReceived());

    // With logfmt off, the line reads "[client::Config] message"; after setLogfmt(true) it becomes
    // key=value fields.
    c.log(Log::Level::Info, "plain %d", 1);
    c.setLogfmt(true);
    c.log(Log::Level::Info, "fields %s", "x");
    EXPECT_EQ(logs.lines("plain 1"), std::vector<std::string>{"[Remote::Config] plain 1"});
    EXPECT_EQ(logs.lines("fields x"),
              std::vector<std::string>{
                  "lib=vastrel module=mqtt class=Config client=\"Remote\" message=\"fields x\""});

    // A percent sign in the name stays a character.
    MQTT::Config odd("", "100%s");
    odd.log(Log::Level::Info, "odd name");
    EXPECT_EQ(logs.lines("odd name"), std::vector<std::string>{"[100%s::Config] odd name"});
}

TEST(MQTTConfig, JsonFormsCompare)
{
    MQTT::Config a("pexo/rfid", "MQTT"), b("pexo/rfid", "MQTT");
    a.setUrl("x:1");
    b.setUrl("x:1");
    EXPECT_EQ(a.toJson(), b.toJson());
    b.setLogLowLevel(true);
    EXPECT_EQ(a.toJson(), b.toJson()) << "the low-level switch is not a setting";

    struct Change {
        const char* name;
        void (*apply)(MQTT::Config&);
    };
    // Each entry changes exactly one setting away from a's values.
    const Change changes[] = {
        {"url", [](MQTT::Config& c) { c.setUrl("y:1"); }},
        {"username", [](MQTT::Config& c) { c.setUsername("u"); }},
        {"password", [](MQTT::Config& c) { c.setPassword("p"); }},
        {"clientId", [](MQTT::Config& c) { c.setClientId("i"); }},
        {"base", [](MQTT::Config& c) { c.setBase("other"); }},
        {"keepAlive", [](MQTT::Config& c) { c.setKeepAlive(21); }},
        {"payload", [](MQTT::Config& c) { c.setLogPayload(true); }},
        {"subscriptions", [](MQTT::Config& c) { c.setLogSubscriptions(true); }},
        {"published", [](MQTT::Config& c) { c.setLogPublished(true); }},
        {"received", [](MQTT::Config& c) { c.setLogReceived(true); }},
        {"logfmt", [](MQTT::Config& c) { c.setLogfmt(true); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        MQTT::Config c = a;
        EXPECT_EQ(c.toJson(), a.toJson());
        change.apply(c);
        EXPECT_NE(c.toJson(), a.toJson());
    }
}

TEST(MQTTConfig, NeverSetKeysReadEmpty)
{
    MQTT::Config c("b", "n");
    // An empty map clears the defaults: url reads "" and keepAlive reads 0, not 20.
    c.load(std::map<std::string, Variant>{});
    EXPECT_EQ(c.getUrl(), "");
    EXPECT_EQ(c.getKeepAlive(), 0u);
    EXPECT_FALSE(c.getLogfmt());
}
