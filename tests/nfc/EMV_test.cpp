// The bank-card tag: forwarding to the payment terminal and its result texts.
#include "nfc/EMV.h"

#include "nfc/ISO14443.h"
#include "sim/SimDriver.h"

#include <gtest/gtest.h>

namespace {

// Each test gets a fresh fixture, so a terminal set on the simulated driver in one test never
// reaches another; the tag sits on an ISO14443 link over that driver, with a four-byte UID and an
// empty ATS.
struct EmvFixture : ::testing::Test {
    std::shared_ptr<SimDriver> driver = SimDriver::make();
    std::shared_ptr<NFC::EMV> tag =
        NFC::EMV::make(std::make_shared<NFC::ISO14443>(driver), {0x08, 0x01, 0x02, 0x03}, {});
};

TEST_F(EmvFixture, AlwaysOfKindEMV)
{
    EXPECT_EQ(NFC::Tag::EMV, tag->type());
    // Pins the numeric value of the kind as well, 512, so a renumbered enum fails here.
    EXPECT_EQ(512u, static_cast<uint32_t>(tag->type()));
}

TEST_F(EmvFixture, WithoutPaymentTerminalReadSucceedsTouchingNothing)
{
    std::vector<std::string> tokens = {"kept"};
    // No terminal has been set on this driver, so read returns 0 and leaves the caller's vector as
    // it was instead of clearing it.
    EXPECT_EQ(0, tag->read(tokens));
    EXPECT_EQ(std::vector<std::string>{"kept"}, tokens);
}

TEST_F(EmvFixture, ReadAndWriteGiveTheTerminalsResults)
{
    SimDriver::PaymentTerminal terminal;
    terminal.enabled = true;
    terminal.tokens = {"T1", "T2"};
    terminal.output = {"receipt"};
    driver->setPaymentTerminal(terminal);
    std::vector<std::string> tokens;
    EXPECT_EQ(0, tag->read(tokens));
    EXPECT_EQ((std::vector<std::string>{"T1", "T2"}), tokens);
    std::string trip = "trip-42";
    std::vector<std::string> output;
    EXPECT_EQ(0, tag->write(trip, output));
    EXPECT_EQ(std::vector<std::string>{"receipt"}, output);
    // The trip text handed to write reaches the driver unchanged.
    EXPECT_EQ(std::vector<std::string>{"trip-42"}, driver->tripData());

    // A failing terminal's own code, 33 here, comes back as the result of both read and write; the
    // changed settings are handed to the driver again first.
    terminal.ok = false;
    terminal.result = 33;
    driver->setPaymentTerminal(terminal);
    EXPECT_EQ(33, tag->read(tokens));
    EXPECT_EQ(33, tag->write(trip, output));
}

TEST_F(EmvFixture, DriverFailureWithoutCodeIsAFailure)
{
    SimDriver::PaymentTerminal terminal;
    terminal.enabled = true;
    terminal.ok = false;
    terminal.setsResult = false;
    driver->setPaymentTerminal(terminal);
    std::vector<std::string> tokens;
    // When the driver fails without setting a code, the tag reports GeneralError rather than 0.
    EXPECT_EQ(NFC::EMV::GeneralError, tag->read(tokens));
    std::string trip = "x";
    std::vector<std::string> output;
    EXPECT_EQ(NFC::EMV::GeneralError, tag->write(trip, output));
    EXPECT_EQ("General Error", NFC::EMV::errorstr(NFC::EMV::GeneralError));

    // No link at all: nothing to ask, still a failure.
    NFC::EMV orphan(nullptr, {}, {});
    EXPECT_EQ(NFC::EMV::GeneralError, orphan.read(tokens));
}

TEST(NfcEMV, ErrorTexts)
{
    struct Row {
        int code;
        const char* text;
    } rows[] = {
        {0, "None"},
        {1, "Transaction terminated buy USER"},
        {23, "Signs don't match"},
        {26, "EMV card from MENU"},
        {27, "Unknown error"},
        {28, "Retry transaction"},
        {39, "PSD2 SCA 2nd TAP (on Device CVM)"},
        {40, "Unknown error"},
        {199, "Unknown error"},
        {200, "General Error"},
        {209, "IO Error"},
        {210, "Unknown error"},
        {900, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const auto& row : rows) {
        // Names the code in any failure message, since all rows share one assertion.
        SCOPED_TRACE(row.code);
        EXPECT_EQ(row.text, NFC::EMV::errorstr(row.code));
    }
    // The rows probe the edges of the known ranges (27, 40, 199, 210, -1); this scan over -5 to
    // 999 then fixes the number of codes with a text at 49, so an added or lost entry fails.
    int known = 0;
    for (int code = -5; code < 1000; ++code)
        known += NFC::EMV::errorstr(code) != "Unknown error";
    EXPECT_EQ(49, known);
}

} // namespace
