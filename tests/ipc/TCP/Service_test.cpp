// The TCP command service against a loopback host, with the card manager on
// the simulated reader holding cards of the PexoDESv1 layout.

#include "ipc/TCP/Service.h"
#include "ipc/TCP/TcpHost.h"
#include "nfc/Tag.h"
#include "support/CardLogLines.h"
#include "support/PexoV1ManagerBench.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using pexov1test::cardImage;
using pexov1test::ManagerBench;
using tcptest::Bytes;
using tcptest::cat;
using tcptest::credit;
using tcptest::date;
using tcptest::debit;
using tcptest::Host;
using tcptest::personalize;

const Bytes Ack = {0x03, 0xD0, 0x04, 0xFF, 0x29};
const std::string Uid = "04A1B2C3D4E580";

std::string hex(const Bytes& b)
{
    return String::toHex(b);
}

// An error answer: code and its seven data bytes.
std::string errorFrame(int code, const std::string& data = "00000000000000")
{
    return hex(IPC::TCP::Protocol::frame(0xC0, String::fromHex(String::format("%02X", code) + data)));
}

std::string answer(uint8_t opcode)
{
    return hex(IPC::TCP::Protocol::frame(opcode, {}));
}

// Manager, service and one host; the service listens on a free loopback port.
struct ServiceBench {
    ManagerBench m;
    IPC::TCP::Config config;
    std::unique_ptr<IPC::TCP::Service> service;
    Host host;

    explicit ServiceBench(bool withSam = true) : m(withSam)
    {
        config.setListenPort(0);
        config.setLocalonly(true);
    }
    ~ServiceBench()
    {
        host.close();
        service.reset();
    }

    ::testing::AssertionResult start()
    {
        auto started = m.start();
        if (!started)
            return started;
        service = std::make_unique<IPC::TCP::Service>(config, *m.manager);
        service->run(false);
        tcptest::listeningPort(*service);
        if (!host.connect(service->listeningPort()))
            return ::testing::AssertionFailure() << "cannot connect to port " << service->listeningPort();
        return ::testing::AssertionSuccess();
    }

    // Sends the command and returns what came back up to and including the
    // answer after the ACK (or only the ACK when withAnswer is false).
    std::string command(uint8_t opcode, const Bytes& data = {}, bool withAnswer = true)
    {
        if (!host.send(opcode, data))
            return "not sent";
        std::string out = hex(host.next());
        if (withAnswer)
            out += " " + hex(host.next());
        return out;
    }

    // A command that answers nothing: the next command's ACK comes right
    // after its own.
    ::testing::AssertionResult onlyAck(uint8_t opcode, const Bytes& data = {})
    {
        host.send(opcode, data);
        host.send(0xEA);
        std::string frames = hex(host.next());
        frames += " " + hex(host.next());
        frames += " " + hex(host.next()).substr(0, 4);
        const std::string want = hex(Ack) + " " + hex(Ack) + " 2CC8";
        if (frames != want)
            return ::testing::AssertionFailure() << frames;
        return ::testing::AssertionSuccess();
    }

    // Search, then the card into the field: its Card Found frame.
    Bytes found(const std::shared_ptr<SimCard>& card)
    {
        if (command(0xE1, {}, false) != hex(Ack))
            return {};
        host.send(0xEA); // Search has been handled once this is answered
        host.next();
        host.next();
        m.sim->putCard(card);
        return host.next();
    }
};

TEST(TcpService, CommandsWithoutACard)
{
    ServiceBench b;
    ASSERT_TRUE(b.start());
    const std::string version = b.command(0xEA);
    EXPECT_EQ(hex(Ack) + " 2CC804", version.substr(0, 17));
    EXPECT_EQ(10u + 1 + 2 * 46, version.size()) << version;

    EXPECT_EQ(hex(Ack) + " " + errorFrame(1), b.command(0xE6));
    for (uint8_t op : {0xE2, 0xE5, 0xE8, 0xE9, 0xED})
        EXPECT_EQ(hex(Ack) + " " + errorFrame(1), b.command(op)) << std::hex << int(op);
    EXPECT_EQ(hex(Ack) + " " + errorFrame(22), b.command(0xD0)) << "a host ACK frame";

    CardLogLines log;
    EXPECT_EQ(hex(Ack) + " " + errorFrame(23), b.command(0xEC));
    EXPECT_EQ(hex(Ack) + " " + errorFrame(22), b.command(0xEF));
    EXPECT_TRUE(linesInOrder(log.stop(), {"[Varnel] ERROR: (0017) Command has wrong size.",
                                          "[Varnel] ERROR: (0016) Command is not supported."}));

    for (uint8_t op : {0xE0, 0xE1, 0xE7})
        EXPECT_TRUE(b.onlyAck(op)) << std::hex << int(op);
    const size_t beeps = b.m.sim->beeps().size();
    EXPECT_TRUE(b.onlyAck(0xEC, {0x00}));
    EXPECT_TRUE(b.onlyAck(0xEC, {0x02}));
    // The success beep, then the error beep (sounded twice).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (b.m.sim->beeps().size() < beeps + 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto sounded = b.m.sim->beeps();
    ASSERT_EQ(beeps + 3, sounded.size());
    EXPECT_EQ(2600, sounded[beeps].frequency);
    EXPECT_EQ(1300, sounded[beeps + 1].frequency);
    EXPECT_EQ(1300, sounded[beeps + 2].frequency);
}

// Commands that reach a manager whose loop does not run yet are refused
// there at once; the service goes on answering.
TEST(TcpService, ManagerNotRunningYet)
{
    ServiceBench b;
    b.service = std::make_unique<IPC::TCP::Service>(b.config, *b.m.manager);
    b.service->run(false);
    tcptest::listeningPort(*b.service);
    ASSERT_TRUE(b.host.connect(b.service->listeningPort()));
    EXPECT_TRUE(b.onlyAck(0xE1));
    EXPECT_TRUE(b.onlyAck(0xE0));
    EXPECT_TRUE(b.onlyAck(0xEC, {0x00}));
}

TEST(TcpService, CardFoundDebitCreditPersonalizeBlockAndRemoval)
{
    ServiceBench b;
    ASSERT_TRUE(b.start());
    auto card = b.m.card(cardImage("golden.card.json"));
    const Bytes found = b.found(card);
    ASSERT_EQ(73u, found.size()) << hex(found);
    EXPECT_EQ("47C104" + Uid + "03" "000003E8" "01" "1F0307E9" "00", hex(Bytes(found.begin(), found.begin() + 21)));

    EXPECT_EQ(hex(Ack) + " " + errorFrame(22, Uid), b.command(0xE3)) << "with the card's UID";

    // 3 tickets of 150 on 1000.
    EXPECT_EQ(hex(Ack) + " " + answer(0xC2), b.command(0xE2, debit(3, 150)));
    EXPECT_EQ(550, b.m.balance(card));
    std::string info = b.command(0xE6);
    EXPECT_EQ("00000226", info.substr(11 + 22, 8)) << info; // balance 550 after the ACK and "6DC404" + UID + 03
    auto read = b.m.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(read) << b.m.manager->error().what();
    EXPECT_EQ(-450, read->data()["lastLog/amount"].toInt());
    EXPECT_EQ("T0001", read->data()["lastLog/terminalID"].toString());
    EXPECT_EQ(3, read->data()["logInfo/next"].toInt());

    EXPECT_EQ(hex(Ack) + " " + answer(0xC3), b.command(0xE5, credit(500)));
    EXPECT_EQ(1050, b.m.balance(card));

    CardLogLines log;
    EXPECT_EQ(hex(Ack) + " " + answer(0xC6), b.command(0xE8, personalize(1, "BOB")));
    info = b.command(0xE6);
    EXPECT_TRUE(linesInOrder(log.stop(), {"Passenger Type    : Student", "Passenger Name    : BOB"}));
    EXPECT_EQ("01" "1E0607EB" "00" "424F42", info.substr(11 + 30, 18)) << info;

    EXPECT_EQ(hex(Ack) + " " + answer(0xC7), b.command(0xE9, cat(date(2024, 6, 1), {7})));
    info = b.command(0xE6);
    EXPECT_EQ("01", info.substr(11 + 40, 2)) << "blocked: " << info;
    read = b.m.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->data()["blockInfo/blocked"].toBool());
    EXPECT_EQ("2024-06-01", read->data()["blockInfo/date"].toString());

    const size_t from = b.m.rec.size();
    b.m.sim->removeCard(card);
    ASSERT_GE(b.m.rec.waitFor("removed", 10000, from), 0) << ::testing::PrintToString(b.m.rec.texts());
    // The recorder hears of the removal before the service does, on the same
    // signal: the service drops its card right after.
    std::string last;
    EXPECT_TRUE(rfidtest::eventually([&] { return (last = b.command(0xE6)) == hex(Ack) + " " + errorFrame(1); }, 30000))
        << last;
}

// The current card follows what the commands of any service did to the
// same card: written by another host, Get Info answers the new balance; a
// card of another format written on it drops it, one only read so leaves it.
TEST(TcpService, CurrentCardFollowsWhatOtherCommandsDidToTheCard)
{
    ServiceBench b;
    ASSERT_TRUE(b.start());
    auto card = b.m.card(cardImage("golden.card.json"));
    ASSERT_EQ(73u, b.found(card).size());

    auto read = b.m.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(read) << b.m.manager->error().what();
    VariantMap data = read->data();
    data["balance"] = 700;
    ASSERT_TRUE(b.m.manager->writeCard(data, "auto", Uid)) << b.m.manager->error().what();
    ASSERT_EQ(700, b.m.balance(card));
    std::string info = b.command(0xE6);
    EXPECT_EQ("000002BC", info.substr(11 + 22, 8)) << info;

    auto other = RFID::Card::make(NFC::Tag::make(nullptr, NFC::Tag::MifareDESFire, String::fromHex(Uid), {}),
                                  "unknown");
    b.service->onRFIDCardData(other, false);
    info = b.command(0xE6);
    EXPECT_EQ("000002BC", info.substr(11 + 22, 8)) << "read as another format: " << info;
    b.service->onRFIDCardData(other, true);
    EXPECT_EQ(hex(Ack) + " " + errorFrame(1), b.command(0xE6)) << "written in another format";
}

TEST(TcpService, NoMoneyFromWrapAround)
{
    ServiceBench b;
    ASSERT_TRUE(b.start());
    auto card = b.m.card(cardImage("golden.card.json"));
    ASSERT_FALSE(b.found(card).empty());
    // 2 x 0x80000000 would wrap to 0; 1001 is above the balance.
    EXPECT_EQ(hex(Ack) + " " + errorFrame(14, Uid), b.command(0xE2, debit(2, 0x80000000u)));
    EXPECT_EQ(hex(Ack) + " " + errorFrame(14, Uid), b.command(0xE2, debit(1, 1001)));
    EXPECT_EQ(hex(Ack) + " " + errorFrame(16, Uid), b.command(0xE5, credit(0xFFFFFFFFu)));
    EXPECT_EQ(1000, b.m.balance(card));
    EXPECT_EQ(hex(Ack) + " " + answer(0xC2), b.command(0xE2, debit(1, 1000))) << "the whole balance";
    EXPECT_EQ(0, b.m.balance(card));
}

TEST(TcpService, FailedWriteKeepsTheCurrentCard)
{
    ServiceBench b;
    ASSERT_TRUE(b.start());
    auto card = b.m.card(cardImage("golden.card.json"));
    ASSERT_FALSE(b.found(card).empty());
    // The debit's commit is lost: the card keeps 1000.
    SimFault lost;
    lost.kind = SimFault::NoAnswer;
    lost.command = 0xC7;
    b.m.sim->injectFault(lost);
    EXPECT_EQ(hex(Ack) + " " + errorFrame(10, Uid), b.command(0xE2, debit(1, 300)));
    EXPECT_EQ(1000, b.m.balance(card));
    const std::string info = b.command(0xE6);
    EXPECT_EQ("000003E8", info.substr(11 + 22, 8)) << "the current card still shows 1000: " << info;
    // The repeated debit starts from what the card holds.
    EXPECT_EQ(hex(Ack) + " " + answer(0xC2), b.command(0xE2, debit(1, 300)));
    EXPECT_EQ(700, b.m.balance(card));
}

TEST(TcpService, FormatWithoutSam)
{
    ServiceBench b(false);
    ASSERT_TRUE(b.start());
    auto card = b.m.card(cardImage("created.card.json"));
    ASSERT_EQ(73u, b.found(card).size());
    EXPECT_EQ(hex(Ack) + " " + answer(0xC9), b.command(0xED));
    const std::string info = b.command(0xE6);
    EXPECT_EQ("00000000", info.substr(11 + 22, 8)) << info;
    EXPECT_EQ("0073" "0000", info.substr(11 + 142, 8)) << "capacity 115, size 0: " << info;
}

TEST(TcpService, NewestHostWins)
{
    ServiceBench b;
    ASSERT_TRUE(b.start());
    auto card = b.m.card(cardImage("golden.card.json"));
    ASSERT_FALSE(b.found(card).empty());

    CardLogLines log;
    Host second;
    ASSERT_TRUE(second.connect(b.service->listeningPort()));
    EXPECT_TRUE(b.host.endOfFile()) << "the first host is closed";
    second.send(0xE6);
    EXPECT_EQ(hex(Ack), hex(second.next()));
    const Bytes info = second.next();
    ASSERT_EQ(111u, info.size()) << "the current card stays: " << hex(info);
    EXPECT_TRUE(linesInOrder(log.stop(), {"[TCP] Client disconnected.", "[TCP] Client connected from 127.0.0.1:"}));
}

TEST(TcpService, ListensWhereTheSettingsSay)
{
    struct Row {
        bool localonly;
        const char* address;
    } rows[] = {{true, "127.0.0.1"}, {false, "0.0.0.0"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        ManagerBench m(false);
        IPC::TCP::Config config;
        config.setListenPort(0);
        config.setLocalonly(r.localonly);
        IPC::TCP::Service service(config, *m.manager);
        CardLogLines log;
        service.run(false);
        tcptest::listeningPort(service);
        ASSERT_NE(0, service.listeningPort());
        FILE* ss = ::popen(("ss -ltnH 'sport = :" + std::to_string(service.listeningPort()) + "'").c_str(), "r");
        ASSERT_TRUE(ss);
        char line[512] = {};
        std::string out;
        while (std::fgets(line, sizeof line, ss))
            out += line;
        ::pclose(ss);
        EXPECT_NE(std::string::npos, out.find(std::string(r.address) + ":" + std::to_string(service.listeningPort())))
            << out;
        service.stop();
    }
}

TEST(TcpService, PortInUseIsLogged)
{
    TCPServer taken;
    taken.listen(0, "127.0.0.1");
    ManagerBench m(false);
    IPC::TCP::Config config;
    config.setListenPort(taken.port());
    CardLogLines log;
    {
        IPC::TCP::Service service(config, *m.manager);
        service.run(false);
        // The service thread listens before its loop; the loop goes on.
        std::this_thread::yield();
        EXPECT_EQ(0, service.listeningPort());
    }
    EXPECT_TRUE(linesInOrder(log.stop(), {"[TCP] Cannot listen on 127.0.0.1:" + std::to_string(taken.port()),
                                          "[TCP] Service terminated"}));
    taken.close();
}

} // namespace
