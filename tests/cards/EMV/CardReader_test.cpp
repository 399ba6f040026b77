// The bank card reader through the card manager: a bank card presented to
// the simulated payment terminal is read automatically (token, expiry date,
// PAN and brand, device errors with their mapped codes), and written with
// the trip data of a write command.

#include "cards/EMV/CardReader.h"

#include "Vastrel/String.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sim/SimDriver.h"
#include "support/CardLogLines.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>

namespace {

using namespace rfidtest;
using RFID::Manager;
using Bytes = std::vector<uint8_t>;
using Terminal = SimDriver::PaymentTerminal;

// Builds an enabled terminal for a read: the tests expect its tokens, by position, as the token,
// expiry date and PAN. After a write, its output texts stand for the new UID, token, brand and
// PAN, and fewer texts replace fewer of these. The caller must set present itself, as present()
// and the write tests do.
Terminal terminal(std::vector<std::string> tokens, std::vector<std::string> output = {})
{
    Terminal t;
    t.enabled = true;
    t.tokens = std::move(tokens);
    t.output = std::move(output);
    return t;
}

// A terminal whose operation fails. setsResult is true only for a nonzero result, so failing(0) is
// a failure without a code, which the tests expect to become the general error 470.
Terminal failing(int result)
{
    Terminal t;
    t.enabled = true;
    t.ok = false;
    t.result = result;
    t.setsResult = result != 0;
    return t;
}

// Builds a write's input from JSON text; nlohmann::json::parse throws on malformed text, which
// would end the test.
VariantMap mapOf(const std::string& json)
{
    VariantMap m;
    m.fromJson(nlohmann::json::parse(json));
    return m;
}

class EmvTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The serial device is a pseudo-terminal, and SAMs are off, so the bank card path runs
        // without any SAM.
        config.setDevice(pty.path());
        config.setSamEnabled(false);
        NFC::Driver::Info info;
        info.type = NFC::Driver::Serial;
        info.model = "Sim";
        info.manufacturer = "Terminal Technologies";
        sim->setInfo(info);
        manager = std::make_unique<Manager>(config, readerFor(sim));
        rec.attach(*manager);
        manager->runAsync();
        // The manager runs on its own thread, so the fixture waits up to 30 s for its info event
        // before enabling RF with automatic reading on.
        ASSERT_GE(rec.waitFor("info", 30000), 0);
        ASSERT_TRUE(manager->enableRF(true, 0, 0));
    }

    void TearDown() override
    {
        // Stopping before the reset halts the manager's work while the object still exists.
        manager->stop();
        manager.reset();
    }

    // Presents a bank card to the terminal and waits for its automatic read.
    std::shared_ptr<RFID::Card> present(Terminal t, const Bytes& uid)
    {
        // present must be true for the terminal to answer; it is set here rather than in
        // terminal() so takeAway can reuse the same struct with false.
        t.present = true;
        sim->setPaymentTerminal(t);
        // Only events after this index count, so an autoread left from an earlier row cannot
        // satisfy the wait.
        size_t from = rec.size();
        card = std::make_shared<PlainCard>(NFC::Tag::EMV, uid);
        sim->putCard(card);
        int at = rec.waitFor("autoread", 30000, from);
        EXPECT_GE(at, 0) << ::testing::PrintToString(rec.texts());
        // A timeout yields nullptr, which the callers' ASSERT_TRUE turns into a failed row.
        return at < 0 ? nullptr : rec.lastAutoReadCard();
    }

    // The terminal reports the transaction over; the engine searches again.
    void takeAway()
    {
        Terminal t;
        t.enabled = true;
        t.present = false;
        size_t from = rec.size();
        // The same card object that present() stored is removed; waiting for "removed" leaves the
        // engine searching before the next row presents its card.
        sim->removeCard(card);
        sim->setPaymentTerminal(t);
        ASSERT_GE(rec.waitFor("removed", 30000, from), 0);
    }

    samtest::ScopedWorkDir work;
    std::shared_ptr<SimDriver> sim = std::make_shared<SimDriver>(2);
    Pty pty;
    RFID::Config config;
    Recorder rec;
    std::unique_ptr<Manager> manager;
    // Kept so takeAway removes exactly the card that was put in.
    std::shared_ptr<PlainCard> card;
};

TEST_F(EmvTest, AutomaticReadsGiveTheTextsByPosition)
{
    struct Row {
        const char* name;
        std::vector<std::string> tokens;
        const char* token;
        const char* expDate;
        const char* pan;
        const char* brand;
    } rows[] = {
        {"the token only", {"TOK-1"}, "TOK-1", "", "", ""},
        {"token and date", {"TOK-2", "2612"}, "TOK-2", "2612", "", ""},
        {"a PAN starting with 4", {"TOK-3", "2612", "4111111111111111"}, "TOK-3", "2612", "4111111111111111", "VISA"},
        {"a PAN starting with 5", {"TOK-4", "2701", "5500000000000004"}, "TOK-4", "2701", "5500000000000004",
         "MASTERCARD"},
        {"a PAN starting with 3", {"TOK-5", "2701", "340000000000009"}, "TOK-5", "2701", "340000000000009", ""},
        {"an empty PAN", {"TOK-6", "2701", ""}, "TOK-6", "2701", "", ""},
        {"nothing", {}, "", "", "", ""},
    };
    // Each row gets its own UID by its last byte, 1 to 7: the first row presents 08112201, so
    // every presentation is a new card.
    uint8_t n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes uid = {0x08, 0x11, 0x22, ++n};
        auto read = present(terminal(r.tokens), uid);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->name(), "EMV");
        EXPECT_EQ(read->type(), 512);
        EXPECT_EQ(read->uidstr(), String::toHex(uid));
        EXPECT_EQ(rec.lastAutoReadError()->code(), 0);
        const VariantMap& d = read->data();
        // The data always holds four keys: with fewer tokens, the missing ones are empty strings,
        // as the "nothing" row shows.
        EXPECT_EQ(d.size(), 4u);
        EXPECT_EQ(d["EMVtoken"].toString(), r.token);
        EXPECT_EQ(d["expDate"].toString(), r.expDate);
        EXPECT_EQ(d["PAN"].toString(), r.pan);
        // The brand follows the PAN's first digit: 4 gives VISA, 5 MASTERCARD, and 3 or an empty
        // PAN an empty string that is still of String type.
        EXPECT_EQ(d["cardBrand"].toString(), r.brand);
        EXPECT_EQ(d["cardBrand"].type(), Variant::Type::String);
        takeAway();
    }
}

TEST_F(EmvTest, DeviceErrorsAreSentWithTheCard)
{
    struct Row {
        int device;
        int code;
        const char* what;
    } rows[] = {
        {209, 100, "readEMVtoken: IO Error"},
        {5, 405, "readEMVtoken: Error in table"},
        {203, 473, "readEMVtoken: Use Only One Card"},
        // A code the terminal's table lacks still gets its mapped code.
        {999, 900, "readEMVtoken: Unknown error (999)"},
        {27, 427, "readEMVtoken: Unknown error (27)"},
        // A failure without a code is the terminal's general error.
        {0, 470, "readEMVtoken: General Error"},
    };
    uint8_t n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.device);
        // Even a failed read returns a card, with its four fields empty.
        auto read = present(failing(r.device), {0x08, 0x33, 0x44, ++n});
        ASSERT_TRUE(read);
        EXPECT_EQ(read->name(), "EMV");
        EXPECT_EQ(read->data().size(), 4u);
        for (const char* key : {"EMVtoken", "expDate", "PAN", "cardBrand"})
            EXPECT_EQ(read->data()[key].toString(), "") << key;
        auto error = rec.lastAutoReadError();
        // The mapped code travels both with the autoread's error and in the manager's own error.
        EXPECT_EQ(error->code(), r.code);
        EXPECT_EQ(error->what(), r.what);
        EXPECT_EQ(manager->error().code(), r.code);
        takeAway();
    }
}

// The rows follow two offsets with two exceptions: 1 to 199 add 400 (27 gives 427), 200 to 300 add
// 270 (203 gives 473), while 209 maps to 100 and 999 to 900.
TEST(EmvCardReader, ErrorMapping)
{
    struct Row {
        int device, code;
    } rows[] = {{209, 100}, {999, 900}, {5, 405}, {1, 401}, {39, 439}, {199, 599},
                {200, 470}, {203, 473}, {208, 478}, {300, 570}};
    for (const Row& r : rows)
        EXPECT_EQ(EMV::CardReader::mapEMVerror(r.device), r.code) << r.device;
}

// ---------------------------------------------------------------- writing

TEST_F(EmvTest, TripDataRules)
{
    const Bytes uid = {0x08, 0x55, 0x66, 0x77};
    struct Row {
        const char* name;
        const char* input;
        std::string sent;
        const char* tickets;
    } rows[] = {
        {"no trip data", R"({"EMVtoken": "x"})", "", "Tickets received: null"},
        {"trip data without tickets", R"({"tripData": {"route": 12}})", "", "Tickets received: null"},
        {"trip data with tickets", R"({"tripData": {"tk": [{"id": 3, "zone": "A"}], "route": 12}})",
         R"({"route":12,"tk":[{"id":3,"zone":"A"}]})",
         R"(Tickets received: [{"id":3,"zone":"A"}])"},
    };
    // One read, then every row writes to the same active card.
    auto read = present(terminal({"TOK", "2612", "4111111111111111"}), uid);
    ASSERT_TRUE(read);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Counting the sends before each write checks that each write sends exactly one trip data
        // string, an empty one when there are no tickets.
        size_t before = sim->tripData().size();
        CardLogLines log;
        auto written = manager->writeCard(mapOf(r.input), "", "");
        std::vector<std::string> lines = log.stop();
        ASSERT_TRUE(written) << manager->error().what();
        ASSERT_EQ(sim->tripData().size(), before + 1);
        // The sent JSON lists keys in sorted order, route before tk, whatever the input order.
        EXPECT_EQ(sim->tripData().back(), r.sent);
        EXPECT_TRUE(linesInOrder(lines, {"[EMV] Sending Trip Data to Ruzav Reader", std::string("[EMV] ") + r.tickets,
                                         "[EMV] Operation completed in"}));
        const VariantMap& d = written->data();
        // tripData is kept in the card's data only when something with tickets was sent.
        EXPECT_EQ(d.exists("tripData"), !r.sent.empty());
        if (!r.sent.empty()) {
            EXPECT_EQ(d["tripData"].toString(), r.sent);
        }
        // The read's expiry date is gone after every write.
        EXPECT_EQ(d["expDate"].toString(), "");
        // The terminal returned nothing: the card keeps its UID.
        EXPECT_EQ(written->uidstr(), String::toHex(uid));
    }
}

TEST_F(EmvTest, TheTerminalsTextsReplaceUidTokenBrandAndPan)
{
    // The output texts replace UID, token, brand and PAN in that order; the expiry date is
    // cleared.
    auto read = present(terminal({"TOK", "2612", "4111111111111111"}, {"04AABBCC", "TOK-NEW", "AMEX", "3400"}),
                        {0x08, 0x01, 0x02, 0x03});
    ASSERT_TRUE(read);
    auto written = manager->writeCard(mapOf(R"({"tripData": {"tk": [1, 2]}})"), "", "");
    ASSERT_TRUE(written) << manager->error().what();
    EXPECT_EQ(written->uidstr(), "04AABBCC");
    EXPECT_EQ(written->data()["EMVtoken"].toString(), "TOK-NEW");
    EXPECT_EQ(written->data()["cardBrand"].toString(), "AMEX");
    EXPECT_EQ(written->data()["PAN"].toString(), "3400");
    EXPECT_EQ(written->data()["expDate"].toString(), "");
    EXPECT_EQ(written->data()["tripData"].toString(), R"({"tk":[1,2]})");

    // Fewer texts change fewer fields.
    Terminal two = terminal({"TOK", "2612", "4111111111111111"}, {"04DDEEFF", "TOK-2"});
    // terminal() leaves present unset, so it is set here before the write.
    two.present = true;
    sim->setPaymentTerminal(two);
    written = manager->writeCard(mapOf(R"({"PAN": "kept"})"), "", "");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->uidstr(), "04DDEEFF");
    EXPECT_EQ(written->data()["EMVtoken"].toString(), "TOK-2");
    EXPECT_EQ(written->data()["PAN"].toString(), "kept");
    EXPECT_FALSE(written->data().exists("cardBrand"));
}

TEST_F(EmvTest, FailedWritesKeepTheCard)
{
    auto read = present(terminal({"TOK", "2612", "5500000000000004"}), {0x08, 0x09, 0x0A, 0x0B});
    ASSERT_TRUE(read);

    // Trip data that is not an object: refused before the terminal sees it.
    for (const char* trip : {R"("text")", "5", "[1, 2]", "true"}) {
        SCOPED_TRACE(trip);
        size_t sent = sim->tripData().size();
        EXPECT_FALSE(manager->writeCard(mapOf(std::string(R"({"tripData": )") + trip + "}"), "", ""));
        EXPECT_EQ(manager->error().code(), 202);
        EXPECT_EQ(manager->error().what(), "writeTripData: \"tripData\" is not an object");
        EXPECT_EQ(sim->tripData().size(), sent);
    }

    // The terminal's error: mapped code, and the card as it was.
    Terminal t = failing(206);
    t.present = true;
    sim->setPaymentTerminal(t);
    EXPECT_FALSE(manager->writeCard(mapOf(R"({"tripData": {"tk": [1]}})"), "", ""));
    EXPECT_EQ(manager->error().code(), 476);
    EXPECT_EQ(manager->error().what(), "writeTripData: Trip Data Too Big - Select Less Tickets");

    // The active card is still the one read: a write for its UID passes.
    t = terminal({}, {});
    t.present = true;
    sim->setPaymentTerminal(t);
    EXPECT_TRUE(manager->writeCard(mapOf(R"({"PAN": "1"})"), "", String::toHex({0x08, 0x09, 0x0A, 0x0B})))
        << manager->error().what();
}

TEST_F(EmvTest, WithoutAReadThereIsNothingToWrite)
{
    // A read that the manager was not asked for: no automatic reading.
    ASSERT_TRUE(manager->enableRF(false, 0, 0));
    Terminal t = terminal({"TOK"});
    t.present = true;
    sim->setPaymentTerminal(t);
    size_t from = rec.size();
    card = std::make_shared<PlainCard>(NFC::Tag::EMV, Bytes{0x08, 0x0C, 0x0D, 0x0E});
    sim->putCard(card);
    ASSERT_GE(rec.waitFor("found", 30000, from), 0);
    CardLogLines log;
    EXPECT_FALSE(manager->writeCard(mapOf(R"({"tripData": {"tk": [1]}})"), "", ""));
    // The write stops before the terminal, logging the null active card, so no trip data is sent.
    EXPECT_TRUE(linesInOrder(log.stop(), {"[EMV] m_activeCard is null ===> Return nullptr"}));
    EXPECT_TRUE(sim->tripData().empty());

    // create is a read.
    auto created = manager->createCard("", false, VariantMap());
    ASSERT_TRUE(created);
    EXPECT_EQ(created->data()["EMVtoken"].toString(), "TOK");
}

} // namespace
