// The Dunmar ticket security: CMAC subkeys, the AN10922 card key derived
// through the accreditation SAM model (known answers computed with the
// openssl command line), the paths each list of SAMs takes, the MACs, the
// one-time authentication, and a trace that never shows key material.

#include "DunmarLucBench.h"
#include "support/CardLogLines.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

namespace {

using namespace DunmarLucTest;
using Reader = DunmarLUC::CardReader;

TEST(DunmarLUCSecurity, SubKeysAndShifts)
{
    struct SubKeyRow {
        const char* L;
        const char* K1;
        const char* K2;
    } subKeys[] = {
        {"8000000000000000", "000000000000001B", "0000000000000036"},
        {"0000000000000001", "0000000000000002", "0000000000000004"},
        {"FB09759972301AF4", "F612EB32E46035F3", "EC25D665C8C06BFD"},
    };
    for (const SubKeyRow& r : subKeys) {
        SCOPED_TRACE(r.L);
        Bytes k1, k2;
        Reader::generateSubKeys(fromHex(r.L), k1, k2);
        EXPECT_EQ(hex(k1), r.K1);
        EXPECT_EQ(hex(k2), r.K2);
    }

    struct ShiftRow {
        const char* in;
        const char* out;
    } shifts[] = {{"0180", "0300"}, {"8001", "0002"}, {"FF", "FE"}, {"", ""}};
    for (const ShiftRow& r : shifts)
        EXPECT_EQ(hex(Reader::leftShiftOneBit(fromHex(r.in))), r.out) << r.in;

    const Bytes a = fromHex("0F0F0F"), b = fromHex("F0F00F");
    EXPECT_EQ(hex(Reader::XOR(a.begin(), b.begin(), 3)), "FFFF00");
    EXPECT_EQ(hex(Reader::XOR(a.begin(), b.begin(), 2)), "FFFF");
}

// The derivation against the known answers, through the accreditation SAM
// model; its Debug trace shows lengths and masks only.
TEST(DunmarLUCSecurity, CardKeyOfTheKnownAnswer)
{
    Bench<Reader> b;
    // L is the accreditation SAM's offline encipherment of zeros.
    auto accreditation = std::dynamic_pointer_cast<NFC::MifareSAM>(b.sams[1]);
    ASSERT_EQ(accreditation->activateOfflineKey(0x60, 0, {}), NFC::MifareSAM::Success);
    Bytes zeros;
    ASSERT_EQ(accreditation->encipherOfflineData(Bytes(16, 0), zeros), NFC::MifareSAM::Success);
    EXPECT_EQ(hex(Bytes(zeros.begin(), zeros.begin() + 8)), "FB09759972301AF4");
    b.clear();

    CardLogLines log;
    Bytes key = {0xAB};
    ASSERT_TRUE(b.reader->generateAuthKey(key)) << b.reader->error().what();
    const auto lines = log.stop();
    EXPECT_EQ(hex(key), hex(KatDerivedKey) + "AB") << "put in front of what the key held";
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(key[i] & 0x01, 0) << "byte " << i;

    // Only the accreditation SAM: one activation of entry 0x60, three encipherments.
    EXPECT_TRUE(b.models[0]->frames().empty());
    std::vector<uint8_t> ins;
    for (const auto& f : b.models[1]->frames())
        ins.push_back(f.ins);
    EXPECT_EQ(ins, (std::vector<uint8_t>{0x01, 0x0E, 0x0E, 0x0E}));
    EXPECT_EQ(hex(b.models[1]->frames()[0].data), "6000");

    const std::string stars16(32, '*'), stars8(16, '*');
    EXPECT_TRUE(linesInOrder(lines, {"[DunmarLUC] Generating key for 04782E21801D80",
                                     "[DunmarLUC] Calculating cipher0", "cipher0 = (8) " + stars8,
                                     "Calculating K1 and K2.", "K1 = (8) " + stars8, "K2 = (8) " + stars8,
                                     "Calculate divInput1 and divInput2:",
                                     "DivInput1 = (16) 2104782E21801D80" + stars8,
                                     "DivInput2 = (16) 2204782E21801D80" + stars8, "EncrDivInput1 = (16) " + stars16,
                                     "EncrDivInput2 = (16) " + stars16, "Kd1 = (8) " + stars8, "Kd2 = (8) " + stars8,
                                     "Kd = (16) " + stars16}));
    for (const char* secret : {"FB09759972301AF4", "F612EB32E46035F3", "EC25D665C8C06BFD", "78B858403EE27A58",
                               "85129ABFE1E59A05", "78B85840", "85129ABF"}) {
        EXPECT_TRUE(noLineWith(lines, secret));
        EXPECT_TRUE(noLineWith(lines, String::toLower(secret)));
    }
}

// A ticket created here must authenticate through a TVM SAM: the SAM model's
// diversification with mode 0x11 gives the same key, up to the DES parity bits.
TEST(DunmarLUCSecurity, TheSamModelDiversifiesToTheSameKey)
{
    auto model = samModel();
    auto key = model->piccKey(0x60, 0, 0x11, KatUid);
    ASSERT_TRUE(key.has_value());
    Bytes parityFree = *key;
    for (uint8_t& byte : parityFree)
        byte &= 0xFE;
    Bytes expected = KatDerivedKey;
    for (uint8_t& byte : expected)
        byte &= 0xFE;
    EXPECT_EQ(hex(parityFree), hex(expected));
}

// What each list of MIFARE SAMs (by their slots) lets the reader do, on a
// card keyed with the ticket key of its UID.
TEST(DunmarLUCSecurity, PathsOfEachSamList)
{
    const char* const NoTvm = "No active TVM SAM";
    const char* const Missing = "generateAuthKey: SAM missing: minimum required is 2";
    struct Row {
        std::vector<int> slots;
        bool authenticates; // the card key through the TVM SAM (else the default key, refused)
        bool macs;          // generate and verify through the TVM SAM
        const char* derive; // "" or the error
        const char* warning;
    } rows[] = {
        {{}, false, false, Missing, "No active SAMs"},
        {{0}, true, true, Missing, nullptr},
        {{1}, false, false, Missing, "No active TVM SAM"},
        {{0, 1}, true, true, "", nullptr},
        {{1, 0}, true, true, "", nullptr},
        {{0, 2}, true, true, "generateAuthKey: No active Accrediation SAM", "No active Accrediation SAM"},
        {{1, 2}, false, false, "", "No active TVM SAM"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.slots));
        auto card = std::make_shared<SimUltralightC>(KatUid);
        card->setKey(KatDerivedKey);
        Bench<Reader> b(card, r.slots);
        CardLogLines log;

        EXPECT_EQ(b.reader->authenticate(), r.authenticates) << b.reader->error().what();
        if (!r.authenticates) {
            EXPECT_EQ(b.reader->error().what(), "authenticate: InvalidArgument") << "the default key";
        }

        const Bytes data(28, 0x5A);
        Bytes mac;
        EXPECT_EQ(b.reader->generateSignature(mac, data), r.macs);
        if (r.macs) {
            EXPECT_EQ(hex(mac), hex(DunmarLucTest::mac(data)));
        } else {
            EXPECT_EQ(b.reader->error().what(), std::string("generateSignature: ") + NoTvm);
            EXPECT_TRUE(mac.empty()) << "never a MAC of zeros";
        }
        EXPECT_EQ(b.reader->verifySignature(DunmarLucTest::mac(data), data), r.macs);
        if (!r.macs) {
            EXPECT_EQ(b.reader->error().what(), std::string("verifySignature: ") + NoTvm);
        }

        Bytes key;
        EXPECT_EQ(b.reader->generateAuthKey(key), *r.derive == '\0');
        if (*r.derive) {
            EXPECT_EQ(b.reader->error().what(), r.derive);
        }
        EXPECT_EQ(hex(key), *r.derive ? "" : hex(KatDerivedKey));

        const auto lines = log.stop();
        if (r.warning) {
            EXPECT_TRUE(linesInOrder(lines, {std::string("[DunmarLUC] ") + r.warning}));
        }
    }
}

TEST(DunmarLUCSecurity, MacErrorsOfTheSam)
{
    Bench<Reader> b;
    const Bytes data(72, 0x11);
    // A MAC that does not match.
    Bytes wrong = mac(data);
    wrong[0] ^= 0x01;
    EXPECT_FALSE(b.reader->verifySignature(wrong, data));
    EXPECT_EQ(b.reader->error().what().rfind("verifySignature: (", 0), 0u) << b.reader->error().what();
    EXPECT_TRUE(b.reader->verifySignature(mac(data), data)) << b.reader->error().what();

    // The TVM SAM lacks the MAC key.
    b.models[0]->keyEntry(0x61).used = false;
    Bytes out;
    EXPECT_FALSE(b.reader->generateSignature(out, data));
    EXPECT_EQ(b.reader->error().what().rfind("generateSignature: (", 0), 0u) << b.reader->error().what();
    EXPECT_FALSE(b.reader->verifySignature(mac(data), data));
    EXPECT_EQ(b.reader->error().what().rfind("verifySignature: (", 0), 0u) << b.reader->error().what();

    // The accreditation SAM lacks the card key base.
    b.models[1]->keyEntry(0x60).used = false;
    Bytes key;
    EXPECT_FALSE(b.reader->generateAuthKey(key));
    EXPECT_EQ(b.reader->error().what().rfind("generateAuthKey: (", 0), 0u) << b.reader->error().what();
    EXPECT_TRUE(key.empty());
}

// One authentication per card: later calls send nothing until the card
// state is reset.
TEST(DunmarLUCSecurity, AuthenticatesOncePerCard)
{
    auto card = std::make_shared<SimUltralightC>(KatUid);
    card->setKey(KatDerivedKey);
    Bench<Reader> b(card);
    CardLogLines log;
    ASSERT_TRUE(b.reader->authenticate()) << b.reader->error().what();
    EXPECT_EQ(b.commands().size(), 2u);
    EXPECT_TRUE(b.reader->authenticate());
    EXPECT_TRUE(b.reader->authenticateDefault()) << "already authenticated";
    EXPECT_EQ(b.commands().size(), 2u);
    EXPECT_EQ(card->authentications(), 1);
    // Mode 0x11: entry 0x60 diversified with the UID.
    ASSERT_FALSE(b.models[0]->frames().empty());
    EXPECT_EQ(b.models[0]->frames()[0].p1, 0x11);

    b.reader->resetCardState();
    EXPECT_FALSE(b.reader->authenticated());
    b.reader->resetCardState(); // nothing to forget: no line
    ASSERT_TRUE(b.reader->authenticate());
    EXPECT_EQ(card->authentications(), 2);
    const auto lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {"[DunmarLUC] Authenticating using SAM", "[DunmarLUC] Resetting card state",
                                     "[DunmarLUC] Authenticating using SAM"}));
    int resets = 0;
    for (const auto& line : lines)
        resets += line.find("Resetting card state") != std::string::npos;
    EXPECT_EQ(resets, 1);

    // Only the default key, on a blank card.
    Bench<Reader> blank;
    EXPECT_TRUE(blank.reader->authenticateDefault()) << blank.reader->error().what();
    EXPECT_TRUE(blank.models[0]->frames().empty());
}

} // namespace
