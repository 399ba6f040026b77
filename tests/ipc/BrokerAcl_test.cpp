// The broker ACL that README.md gives the host application, on a real
// mosquitto beside a validator's user: the host may send the validators'
// commands and requests and read their answers and events, nothing else. A
// host that could publish a validator's answers or events could forge them
// for the other hosts; one that could read commands would read the broker
// password of every "config/set".

#include "support/MosquittoBroker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using varnel_test::MosquittoBroker;

// The indented block of README.md that starts with "user host-app", without
// its indentation; empty when there is none.
std::string hostAcl()
{
    std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/README.md");
    const std::string indent = "      ";
    std::string acl;
    bool inBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (!inBlock && line == indent + "user host-app")
            inBlock = true;
        if (!inBlock)
            continue;
        if (line.compare(0, indent.size(), indent) != 0)
            break;
        acl += line.substr(indent.size()) + "\n";
    }
    return acl;
}

// The payloads the subscriber has seen once "end" came (up to 30 s).
std::set<std::string> payloadsUntilEnd(MosquittoBroker::Subscriber& sub)
{
    std::set<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        seen.clear();
        for (const auto& r : sub.received())
            seen.insert(r.payload);
        if (seen.count("end"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
}

TEST(BrokerAcl, TheHostUserSendsCommandsAndReadsAnswersAndEventsOnly)
{
    if (!MosquittoBroker::available())
        GTEST_SKIP() << "mosquitto is not installed";
    const std::string acl = hostAcl();
    ASSERT_NE("", acl) << "README.md gives the host application's ACL";
    MosquittoBroker::Options options;
    options.withPassword = true;
    options.username = "host-app";
    options.password = "hostpw";
    options.moreUsers = {{"validator-a", "valpw"}};
    options.acl = acl + "user validator-a\ntopic readwrite pexo/a/rfid/#\n";
    MosquittoBroker broker(options);
    ASSERT_TRUE(broker.start()) << broker.log();
    const MosquittoBroker::Login validator{"validator-a", "valpw"};

    struct Row {
        const char* topic; // under the validator's base
        bool command;      // the host may send it; otherwise it may read it
    };
    const Row rows[] = {
        {"beep", true},
        {"beep/valid", true},
        {"beep/invalid", true},
        {"card/read", true},
        {"card/write", true},
        {"card/create", true},
        {"config/get", true},
        {"config/set", true},
        {"enable", true},
        {"disable", true},
        {"info/get", true},
        {"led/set", true},
        {"sam/enable", true},
        {"sam/disable", true},
        {"status/get", true},
        {"enable/request/1", true},
        {"card/read/request/2", true},
        {"sam/command/request/3", true},
        {"status", false},
        {"info", false},
        {"config", false},
        {"error", false},
        {"card/found", false},
        {"card/removed", false},
        {"card/autoread", false},
        {"card/readResp", false},
        {"card/written", false},
        {"card/created", false},
        {"sam/found", false},
        {"sam/removed", false},
        {"sam/changed", false},
        {"update/progress", false},
        {"enable/response/1", false},
        {"card/read/response/2", false},
        {"sam/command/response/3", false},
    };
    const std::string base = "pexo/a/rfid/";
    auto atValidator = broker.subscribe(base + "#", 0, validator);
    auto atHost = broker.subscribe(base + "#", 0);
    ASSERT_TRUE(atValidator && atHost);
    // Each sends on every topic; the payload names the sender and the topic.
    for (const Row& row : rows) {
        ASSERT_TRUE(broker.publish(base + row.topic, std::string("host ") + row.topic));
        ASSERT_TRUE(broker.publish(base + row.topic, std::string("validator ") + row.topic, 0, false, validator));
    }
    ASSERT_TRUE(broker.publish(base + "status", "end", 0, false, validator));
    const std::set<std::string> validatorSaw = payloadsUntilEnd(*atValidator);
    const std::set<std::string> hostSaw = payloadsUntilEnd(*atHost);
    ASSERT_EQ(1u, validatorSaw.count("end"));
    ASSERT_EQ(1u, hostSaw.count("end"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.topic);
        EXPECT_EQ(row.command, validatorSaw.count(std::string("host ") + row.topic) == 1)
            << (row.command ? "a command the host sends" : "an answer or event the host could forge");
        EXPECT_EQ(!row.command, hostSaw.count(std::string("validator ") + row.topic) == 1)
            << (row.command ? "a command of another host" : "an answer or event for the host");
        EXPECT_EQ(0u, hostSaw.count(std::string("host ") + row.topic));
    }
}

} // namespace
