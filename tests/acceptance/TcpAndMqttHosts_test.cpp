// A TCP host and an MQTT host on one PexoDESv1 card through the built
// varnel, twn4-sim and mosquitto (the PexoDESv1 template's row, with the TCP
// service on). The MQTT host changes the card behind the TCP service's back;
// every TCP command that writes must start from the card as it is then, not
// from the card the service saw when it was found.

#include "ipc/TCP/TcpHost.h"
#include "support/TemplateRun.h"

#include "Vastrel/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using acceptance::json;
using acceptance::TemplateRun;
using tcptest::Bytes;
using tcptest::Host;
using varnel_test::MosquittoBroker;

constexpr int WaitMs = 30000;

class TcpAndMqttHosts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        json row = acceptance::loadRow("PexoDESv1");
        ASSERT_TRUE(row.is_object());
        m_uid = row["card"]["uid"].get<std::string>();
        // Port 0: the service logs the port it was given.
        row["tcp"] = {{"enabled", true}, {"listen_port", 0}};
        m_run = std::make_unique<TemplateRun>(row);
        ASSERT_EQ("", m_run->start());
        const std::string listening = "[TCP] Listening on 127.0.0.1:";
        ASSERT_TRUE(m_run->node().waitForLog(listening, WaitMs));
        const std::string log = m_run->node().log();
        const int port = std::atoi(log.c_str() + log.find(listening) + listening.size());
        ASSERT_GT(port, 0);
        ASSERT_TRUE(m_tcp.connect(static_cast<unsigned short>(port)));

        // Search; Get Version is answered once Search has been handled.
        ASSERT_FALSE(command(0xE1, {}, false).empty());
        ASSERT_EQ(0xC8, command(0xEA).at(1));
        ASSERT_TRUE(m_run->put("card", m_uid));
        const Bytes found = m_tcp.next(WaitMs);
        ASSERT_EQ(73u, found.size());
        ASSERT_EQ(0xC1, found[1]);
    }

    void TearDown() override
    {
        m_tcp.close();
        if (HasFailure() && m_run)
            std::cerr << m_run->node().report();
    }

    // Sends the command; the answer after the ACK (or the ACK alone when
    // the command answers nothing). Empty when the ACK did not come.
    Bytes command(uint8_t opcode, const Bytes& data = {}, bool answered = true)
    {
        m_tcp.send(opcode, data);
        const Bytes ack = m_tcp.next(WaitMs);
        if (ack != IPC::TCP::Protocol::frame(0xD0, {}))
            return {};
        return answered ? m_tcp.next(WaitMs) : ack;
    }

    json readData()
    {
        json r = m_run->call("card/read", {{"usageLogs", 0}, {"topupLogs", 0}});
        EXPECT_EQ(true, r["completed"]) << r;
        return r["data"]["data"];
    }

    // The MQTT host sets the balance (and reads the card back).
    void writeBalanceOverMqtt(unsigned balance)
    {
        const json data = acceptance::changed(readData(), {{"set", {{"balance", balance}}}});
        json r = m_run->call("card/write", {{"data", data}, {"uid", m_uid}});
        ASSERT_EQ(true, r["completed"]) << r;
    }
    void setBalanceOverMqtt(unsigned balance)
    {
        writeBalanceOverMqtt(balance);
        ASSERT_EQ(balance, readData()["balance"]);
    }

    std::unique_ptr<TemplateRun> m_run;
    Host m_tcp;
    std::string m_uid;
};

struct PurseRow {
    const char* name;
    unsigned before; // the balance the MQTT host sets first
    uint8_t opcode;
    Bytes payload;
    Bytes answer;    // the whole answer frame, or empty for an error
    int error;       // the error code when answer is empty
    unsigned after;  // the card's balance then
    int logged;      // the newest log entry's amount when the command wrote
};

TEST_F(TcpAndMqttHosts, CommandsStartFromTheCardAsItIsNow)
{
    using IPC::TCP::Protocol;
    const std::vector<PurseRow> rows = {
        {"debit after a raise", 5000, 0xE2, tcptest::debit(1, 100), Protocol::frame(0xC2, {}), 0, 4900, -100},
        {"debit above the balance", 50, 0xE2, tcptest::debit(1, 100), {}, 14, 50, 0},
        {"credit after a cut", 2000, 0xE5, tcptest::credit(300), Protocol::frame(0xC3, {}), 0, 2300, 300},
        {"personalize keeps the purse", 700, 0xE8, tcptest::personalize(1, "EVA"), Protocol::frame(0xC6, {}), 0,
         700, 0},
        {"block keeps the purse", 800, 0xE9, tcptest::cat(tcptest::date(2025, 1, 2), {1}), Protocol::frame(0xC7, {}),
         0, 800, 0},
    };
    for (const PurseRow& row : rows) {
        SCOPED_TRACE(row.name);
        setBalanceOverMqtt(row.before);
        const json before = readData();
        const json imageBefore = m_run->dump("card");

        const Bytes answer = command(row.opcode, row.payload);
        if (row.answer.empty()) {
            ASSERT_EQ(13u, answer.size()) << "an error answer";
            EXPECT_EQ(0xC0, answer[1]);
            EXPECT_EQ(row.error, answer[3]);
            EXPECT_EQ(imageBefore, m_run->dump("card")) << "a refused command writes nothing";
        } else {
            EXPECT_EQ(row.answer, answer);
        }

        const json now = readData();
        EXPECT_EQ(row.after, now["balance"]) << now.dump(1);
        if (row.logged != 0) {
            // One entry appended after the card's own newest one.
            const json& log = now["lastLog"];
            EXPECT_EQ(row.logged, log["amount"]) << now.dump(1);
            const int capacity = before["logInfo"]["capacity"];
            EXPECT_EQ((before["logInfo"]["next"].get<int>() + 1) % capacity, now["logInfo"]["next"]);
            EXPECT_EQ(std::min(capacity, before["logInfo"]["size"].get<int>() + 1), now["logInfo"]["size"]);
        } else {
            EXPECT_EQ(before["lastLog"], now["lastLog"]) << "no log entry";
            EXPECT_EQ(before["logInfo"], now["logInfo"]);
        }
    }
    const json now = readData();
    EXPECT_EQ("EVA", now["cardInfo"]["passengerName"]);
    EXPECT_EQ(true, now["blockInfo"]["blocked"]);
}

// Get Info fills its answer from the current card: that card follows every
// write of the card in the field, by the MQTT host or by the TCP host's own
// commands, so the balance answered is the card's.
TEST_F(TcpAndMqttHosts, GetInfoAnswersTheCardAsItIsNow)
{
    using IPC::TCP::Protocol;
    // The balance in a Card Info answer: after the 7-byte UID and the
    // card-type byte, 4 bytes big-endian.
    auto balance = [](const Bytes& info) -> long {
        if (info.size() < 15 || info[1] != 0xC4)
            return -1;
        return (long(info[11]) << 24) | (long(info[12]) << 16) | (long(info[13]) << 8) | long(info[14]);
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        unsigned balance; // on the card afterwards
    };
    const std::vector<Step> steps = {
        {"written by the MQTT host", [&] { writeBalanceOverMqtt(7952); }, 7952},
        {"debited by the TCP host",
         [&] { EXPECT_EQ(Protocol::frame(0xC2, {}), command(0xE2, tcptest::debit(2, 100))); }, 7752},
        {"written again by the MQTT host", [&] { writeBalanceOverMqtt(12345); }, 12345},
        {"credited by the TCP host", [&] { EXPECT_EQ(Protocol::frame(0xC3, {}), command(0xE5, tcptest::credit(55))); },
         12400},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(long(step.balance), balance(command(0xE6)));
        EXPECT_EQ(step.balance, readData()["balance"]) << "the card itself";
    }
}

// A host may name any template: one a megabyte long is answered 201 with the
// name cut, and neither the log nor the answer carries it whole. A line of a
// megabyte sent to syslog falls back to the console under the log's lock and
// held every thread of the service for some 20 s: the TCP host, served all
// the while, gets its answer at once.
TEST_F(TcpAndMqttHosts, MegabyteTemplateNameHoldsUpNothing)
{
    const std::string name(1 << 20, 'T');
    const json commands[] = {
        {{"command", "card/read"}, {"payload", {{"template", name}, {"usageLogs", 0}}}},
        {{"command", "card/write"}, {"payload", {{"template", name}, {"data", {{"balance", 1}}}}}},
        {{"command", "card/create"}, {"payload", {{"template", name}}}},
    };
    for (const json& c : commands) {
        const std::string command = c["command"];
        SCOPED_TRACE(command);
        json answer;
        std::thread host([&] { answer = m_run->call(command, c["payload"]); });
        m_tcp.send(0xEA, {});
        const Bytes ack = m_tcp.next(10000);
        const Bytes version = m_tcp.next(10000);
        host.join();
        EXPECT_EQ(IPC::TCP::Protocol::frame(0xD0, {}), ack) << "Get Version acknowledged within 10 s";
        ASSERT_GT(version.size(), 1u) << "Get Version answered within 10 s";
        EXPECT_EQ(0xC8, version[1]);

        ASSERT_TRUE(answer.is_object()) << "the card command answered";
        EXPECT_EQ(false, answer["completed"]);
        EXPECT_EQ(201, answer["error"]["code"]);
        const std::string what = answer["error"]["what"];
        EXPECT_EQ("Unknown card template: " + Log::cut(name), what);
    }
    // Each name was logged cut, never whole.
    const std::string log = m_run->node().log();
    EXPECT_EQ(std::string::npos, log.find(std::string(Log::OutsideTextLimit + 1, 'T')));
    EXPECT_NE(std::string::npos, log.find("Using template name : " + Log::cut(name)));
    std::istringstream lines(log);
    std::string line;
    size_t longest = 0;
    while (std::getline(lines, line))
        longest = std::max(longest, line.size());
    EXPECT_LT(longest, 4096u);
}

} // namespace
