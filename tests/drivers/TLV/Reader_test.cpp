// The command set of both variants against the simulators: each command's
// request bytes and reply decoding, and the result codes of faulty replies.

#include "drivers/T2151/Reader.h"
#include "drivers/cVEND/Reader.h"
#include "nfc/Tag.h"
#include "sim/CVendSim.h"
#include "sim/SimUltralight.h"
#include "sim/T2151Sim.h"
#include "sim/Twn4SimScenario.h"

#include "Vastrel/SerialPort.h"
#include "Vastrel/TCPClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The ping data, sent under tag 21, and the seven-byte UID given to the simulated Ultralight card.
const Bytes Ping = {0xDE, 0xAD, 0xBE, 0xEF};
const Bytes Uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x80};

// One variant: its simulator, link, transport and reader.
struct Bench {
    // Lets each test run unchanged against either variant; unread is used only by the late-reply
    // test, to know the reply has arrived before the next request goes out.
    virtual ~Bench() = default;
    virtual TlvSim& sim() = 0;
    virtual TLV::Reader& reader() = 0;
    virtual bool network() const = 0;
    // Waits until the driver's end of the link has bytes unread.
    virtual bool unread() = 0;
};

struct SerialBench : Bench {
    // Members are built in declaration order, so the simulator exists before the port opens its
    // path, and the port before the transport and reader that take it.
    SerialBench() : transport(port), r(transport) { EXPECT_TRUE(port.open(s.path(), 115200, -1)); }
    TlvSim& sim() override { return s; }
    TLV::Reader& reader() override { return r; }
    bool network() const override { return false; }
    bool unread() override
    {
        // Polls the port every millisecond for up to 20 s; false means nothing arrived in that
        // time.
        for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
            if (port.available() > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    T2151Sim s;
    SerialPort port;
    T2151::Transport transport;
    T2151::Reader r;
};

struct NetworkBench : Bench {
    // Connects in the body, after the simulator member has opened its port; the destructor closes
    // the connection before any member is destroyed.
    NetworkBench() : transport(client), r(transport) { client.connect("127.0.0.1", s.port()); }
    ~NetworkBench() override { client.close(); }
    TlvSim& sim() override { return s; }
    TLV::Reader& reader() override { return r; }
    bool network() const override { return true; }
    bool unread() override { return client.available(20000); }
    CVendSim s;
    TCPClient client;
    cvend::Transport transport;
    cvend::Reader r;
};

// The TLVs after tag 1 of the last request with the code.
TlvSim::Tlvs lastRequest(TlvSim& sim, int code)
{
    // Drops the first TLV, tag 1 with the command code, so rows compare only the arguments: a beep
    // request {1:{5}}, {14:..}, {15:..} yields the last two. No request with the code gives an
    // empty list.
    auto all = sim.requests(code);
    if (all.empty())
        return {};
    TlvSim::Tlvs t = all.back().tlvs;
    t.erase(t.begin());
    return t;
}

class TlvReaderBoth : public testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        // true runs the cVEND reader over TCP, false the T2151 reader over a serial port.
        if (GetParam())
            bench = std::make_unique<NetworkBench>();
        else
            bench = std::make_unique<SerialBench>();
    }
    TlvSim& sim() { return bench->sim(); }
    TLV::Reader& reader() { return bench->reader(); }

    std::unique_ptr<Bench> bench;
};

TEST_P(TlvReaderBoth, RequestsCarryTheirTags)
{
    struct Row {
        const char* name;
        std::function<int(TLV::Reader&)> op;
        int code;
        TlvSim::Tlvs tlvs;
    };
    // Numbers go out big-endian in fixed widths: 2600 Hz as 0A 28 and 70 ms as 00 46 in two bytes,
    // 1000 ms as 00 00 03 E8 in four, the slot in one byte under tag 23; RF on and off carry no
    // argument.
    std::vector<Row> rows = {
        {"beep", [](TLV::Reader& r) { return r.beep(2600, 70); }, 5, {{14, {0x0A, 0x28}}, {15, {0x00, 0x46}}}},
        {"leds", [](TLV::Reader& r) { return r.setLEDs(5); }, 6, {{10, {0x05}}}},
        {"reboot", [](TLV::Reader& r) { return r.reboot(1000); }, 8, {{16, {0x00, 0x00, 0x03, 0xE8}}}},
        {"ping", [](TLV::Reader& r) { return r.ping(Ping, 1000); }, 9, {{21, Ping}}},
        {"rf on", [](TLV::Reader& r) { return r.enableRF(); }, 17, {}},
        {"rf off", [](TLV::Reader& r) { return r.disableRF(); }, 18, {}},
        {"remove", [](TLV::Reader& r) { return r.removeTag(3); }, 20, {{16, {0, 0, 0, 3}}}},
        {"power off", [](TLV::Reader& r) { return r.powerOff(2); }, 50, {{23, {0x02}}}},
        {"comm settings",
         [](TLV::Reader& r) {
             TLV::CommSettings s;
             s.value = 0x13;
             return r.setCommSettings(1, s);
         },
         51,
         {{23, {0x01}}, {14, {0x13}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int result = row.op(reader());
        // Codes 50 and up act on a SAM slot, and with no SAM inserted the simulator answers those
        // with 1; every other command here answers 0.
        EXPECT_EQ(row.code >= 50 ? 1 : 0, result) << "an empty slot: the device says 1";
        EXPECT_EQ(row.tlvs, lastRequest(sim(), row.code));
    }
    ASSERT_EQ(1u, sim().beeps().size());
    EXPECT_EQ(std::make_pair(2600, 70), sim().beeps()[0]);
    EXPECT_EQ(5, sim().leds());

    // No tag-type filter: 3, and nothing on the line.
    std::size_t before = sim().requests().size();
    EXPECT_EQ(3, reader().setTagTypes(0xFFFF));
    EXPECT_EQ(before, sim().requests().size());
}

TEST_P(TlvReaderBoth, InfoStatusAndPing)
{
    sim().setIdentity("T21xx", "T2151", "1.2.2");
    sim().setLeds(3);
    TLV::Info info;
    // Only the cVEND reader reads the two update-result texts; the embedded zero byte and tail
    // must pass through the reader unchanged, and the copy into TLV::Info lets the shared checks
    // below cover both variants.
    if (bench->network()) {
        sim().setUpdateResults({std::string("app ok\0tail", 11), "sys ok"});
        cvend::Info full;
        ASSERT_EQ(0, static_cast<cvend::Reader&>(reader()).getInfo(full));
        EXPECT_EQ(std::string("app ok\0tail", 11), full.appUpdateResult);
        EXPECT_EQ("sys ok", full.sysUpdateResult);
        info = full;
    } else {
        ASSERT_EQ(0, static_cast<T2151::Reader&>(reader()).getInfo(info));
    }
    EXPECT_EQ(4u, info.slots);
    EXPECT_EQ(3u, info.leds);
    EXPECT_EQ("1.2.2", info.firmware);
    EXPECT_EQ("T21xx", info.manufacturer);
    EXPECT_EQ("T2151", info.model);

    sim().setHardwareStatus(2);
    TLV::Status status;
    ASSERT_EQ(0, reader().getStatus(status));
    EXPECT_EQ(2u, status.hardware);

    sim().setPingResult(3);
    EXPECT_EQ(3, reader().ping(Ping, 1000)) << "a sign of life all the same";
}

TEST_P(TlvReaderBoth, CardsAndSams)
{
    // Seeded with marker values so the failed search can be shown to leave type and uid as they
    // were.
    int type = -1;
    Bytes uid = {0x11}, ats = {0x22};
    EXPECT_NE(0, reader().searchTag(100, type, uid, ats)) << "nothing in the field";
    EXPECT_EQ(-1, type);
    EXPECT_EQ(Bytes{0x11}, uid) << "untouched";
    // The search time-out, 100, goes out in four bytes under tag 16.
    EXPECT_EQ((TlvSim::Tlvs{{16, {0, 0, 0, 100}}}), lastRequest(sim(), 19));

    sim().putCard(std::make_shared<SimUltralight>(Uid));
    ASSERT_EQ(0, reader().searchTag(1000, type, uid, ats));
    EXPECT_EQ(NFC::Tag::MifareUltralight, type);
    EXPECT_EQ(Uid, uid);
    EXPECT_TRUE(ats.empty());
    EXPECT_EQ(0, reader().checkPresence());

    // An ISO 14443-4 card with one answer.
    auto scripted = std::make_shared<Twn4SimScriptedCard>();
    scripted->uidBytes = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    scripted->atsBytes = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
    // The scripted card answers only the exact command bytes 6A, so 60 below finds no answer and
    // the exchange fails.
    scripted->answers[{0x6A}] = {0x00, 0xA9, 0xC0, 0x05};
    sim().removeAllCards();
    sim().putCard(scripted);
    ASSERT_EQ(0, reader().searchTag(1000, type, uid, ats));
    EXPECT_EQ(scripted->atsBytes, ats);
    Bytes out;
    ASSERT_EQ(0, reader().TDX4({0x6A}, out));
    EXPECT_EQ((Bytes{0x00, 0xA9, 0xC0, 0x05}), out);
    EXPECT_EQ((TlvSim::Tlvs{{21, {0x6A}}}), lastRequest(sim(), 34));
    EXPECT_NE(0, reader().TDX4({0x60}, out)) << "no answer";
    sim().removeAllCards();
    EXPECT_NE(0, reader().checkPresence());

    // A MIFARE SAM in slot 2, nothing in slot 0.
    sim().putSam(2, Twn4SimScenario::makeSam("av2"));
    bool present = true;
    ASSERT_EQ(0, reader().getSlotStatus(0, present));
    EXPECT_FALSE(present);
    ASSERT_EQ(0, reader().getSlotStatus(2, present));
    EXPECT_TRUE(present);
    EXPECT_EQ((TlvSim::Tlvs{{23, {0x02}}}), lastRequest(sim(), 48));
    Bytes atr;
    ASSERT_EQ(0, reader().powerOn(2, atr));
    EXPECT_FALSE(atr.empty());

    // GetVersion without Le: no tag 31, an empty tag 21 all the same.
    TLV::APDUHeader h;
    h.cla = 0x80;
    h.ins = 0x60;
    int sw = 0;
    // Without Le the request lacks tag 31 yet still ends with an empty tag 21; setting hasLe adds
    // tag 31 in two bytes before it, and the TPDU form carries a one-byte tag 29 in place of tags
    // 30 and 31.
    ASSERT_EQ(0, reader().exchangeAPDU(2, h, {}, sw, out));
    EXPECT_NE(0, sw);
    EXPECT_EQ((TlvSim::Tlvs{{23, {2}}, {25, {0x80}}, {26, {0x60}}, {27, {0}}, {28, {0}}, {30, {0, 0}}, {21, {}}}),
              lastRequest(sim(), 54));
    h.hasLe = true;
    h.le = 0;
    ASSERT_EQ(0, reader().exchangeAPDU(2, h, {}, sw, out));
    EXPECT_EQ((TlvSim::Tlvs{{23, {2}}, {25, {0x80}}, {26, {0x60}}, {27, {0}}, {28, {0}}, {30, {0, 0}}, {31, {0, 0}},
                            {21, {}}}),
              lastRequest(sim(), 54));

    TLV::TPDUHeader t;
    t.cla = 0x80;
    t.ins = 0x60;
    t.p3 = 0;
    ASSERT_EQ(0, reader().exchangeTPDU(2, t, {}, sw, out));
    EXPECT_EQ((TlvSim::Tlvs{{23, {2}}, {25, {0x80}}, {26, {0x60}}, {27, {0}}, {28, {0}}, {29, {0}}, {21, {}}}),
              lastRequest(sim(), 53));
}

// Result codes of faulty replies; the outputs keep their values.
TEST_P(TlvReaderBoth, FaultyReplies)
{
    TLV::Status status;
    // 9 is a marker: failed calls must leave it, and only successful ones overwrite it.
    status.hardware = 9;

    // A missing result tag, the start pair or a malformed reply give 2; a bad checksum or no reply
    // at all give 5; a device code such as 7 is passed through.
    sim().omitResult();
    EXPECT_EQ(2, reader().getStatus(status)) << "no result tag is no success";
    sim().omitResult();
    EXPECT_EQ(2, reader().ping(Ping, 1000));

    sim().rzNext();
    EXPECT_EQ(2, reader().getStatus(status)) << "the start pair in place of a reply";

    sim().malformNext();
    EXPECT_EQ(2, reader().getStatus(status)) << "malformed: 2 before anything is read";
    EXPECT_EQ(9u, status.hardware);

    sim().malformNext();
    bool present = false;
    EXPECT_EQ(0, reader().getSlotStatus(0, present)) << "read as parsed";

    sim().breakNextCrc();
    EXPECT_EQ(5, reader().getStatus(status));

    sim().script(2, 7);
    EXPECT_EQ(7, reader().getStatus(status)) << "the device's own code";
    EXPECT_EQ(9u, status.hardware);

    // A successful reply without its data tags.
    sim().script(2, 0);
    // Here the variants differ: the cVEND reader reports 2, while the T2151 reader succeeds and
    // sets hardware to 0.
    int expected = bench->network() ? 2 : 0;
    EXPECT_EQ(expected, reader().getStatus(status));
    if (!bench->network()) {
        EXPECT_EQ(0u, status.hardware) << "missing tags read as 0";
    }

    sim().setMute(true);
    EXPECT_EQ(5, reader().getStatus(status));
    sim().setMute(false);
    EXPECT_EQ(0, reader().getStatus(status)) << "and back";
}

// A reply that comes after its request gave up is not taken for the next
// request's.
TEST_P(TlvReaderBoth, LateReplyIsNotTheNextAnswer)
{
    sim().setHardwareStatus(3);
    // The reply is held 3000 ms against a 300 ms time-out, so ping gives 5; hardware status 3 then
    // shows which reply getStatus took, since the stale ping reply must be dropped rather than
    // read as the status answer.
    sim().delayNext(3000);
    EXPECT_EQ(5, reader().ping(Ping, 300));
    // The late reply is written and waits at the driver's end.
    ASSERT_TRUE(sim().waitForReplies(1, 20000));
    ASSERT_TRUE(bench->unread());
    TLV::Status status;
    ASSERT_EQ(0, reader().getStatus(status));
    EXPECT_EQ(3u, status.hardware);
}

// Names the instances T2151 and cVEND for false and true.
INSTANTIATE_TEST_SUITE_P(Variants, TlvReaderBoth, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "cVEND" : "T2151"; });

} // namespace
