// NFC::DESFire with its keys in a SAM: the MIFARE SAM model in a slot of the
// simulated reader (legacy DESFire authentication, MACs, encipherment and
// key changes made by the SAM), and a Harlo SAM double behind the Harlo seam
// (authentication, reload, balance, counter).

#include "nfc/DESFire.h"

#include "nfc/ISO7816.h"
#include "sim/HarloSamModel.h"
#include "sim/MifareSamModel.h"
#include "sim/SimCardCrypto.h"
#include "support/DESFireBench.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

using namespace DESFireTest;
using NFC::DESFire;
using NFC::MifareSAM;

namespace {

// Card key 1 of application 1, and the key SAM entry 10 holds. CardKey2 goes into entries 11 and
// 12: entry 11 then fails against card key 1, and entry 12 supplies the new key in the key-change
// test.
const Bytes CardKey1 = hex("00112233445566778899AABBCCDDEEFF");
const Bytes CardKey2 = hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
const Bytes ZeroKey(16, 0x00);

// Fills one MIFARE SAM key entry with the same key in all three key positions, at versions 0, 1
// and 2, and marks it used. Without this the model has nothing loaded at that entry number.
void storeLegacyKey(Sim::MifareSamModel& m, int no, const Bytes& key)
{
    Sim::MifareSamModel::KeyEntry& e = m.keyEntry(no);
    e.keyA = e.keyB = e.keyC = key;
    e.verA = 0;
    e.verB = 1;
    e.verC = 2;
    e.setSet(0x0000); // TDEA DESFire4: the native DESFire authentication
    e.used = true;
}

// Builds a MACed (comm 1) file whose committed and pending contents start equal, so reads see the
// data without a commit. The type is left at the File default, which the tests read with readData.
SimDESFire::File macedDataFile(const Bytes& data, uint16_t access)
{
    SimDESFire::File f;
    f.comm = 1;
    f.access = access;
    f.data = f.pendingData = data;
    return f;
}

// An EV1 card whose application 1 has 2K3DES keys (key 0 changes every key)
// and files protected by key 1: a MACed standard file 5, an enciphered
// standard file 6, a MACed value file 7 and an enciphered value file 8. The
// MIFARE SAM holds card key 1 in entry 10, the zero key in entry 14 and a
// wrong key in entry 11.
struct MifareSamFixture : ::testing::Test {
    // Members initialise in declaration order: bench takes wrapper, card reaches into the wrapped
    // SimDESFire, and df comes from bench. Reordering these lines would use objects before they
    // exist. The wrapper lets a test install a hook that rewrites the card's answers.
    std::shared_ptr<TamperCard> wrapper = std::make_shared<TamperCard>();
    Bench<TamperCard> bench{wrapper};
    SimDESFire& card = *wrapper->inner;
    std::shared_ptr<DESFire> df = bench.tag();
    // An AV2 SAM model with a 16-byte all-zero master key; the constructor plugs it into reader
    // slot 0.
    std::shared_ptr<Sim::MifareSamModel> model = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    std::shared_ptr<MifareSAM> sam;

    MifareSamFixture()
    {
        // Application 1 with key settings 0x0F and three TDES keys. Only key 1 is set here; key 0
        // keeps the model's starting value, which SAM entry 14 must match for the key-change test.
        card.addApplication(1, 0x0F, SimDESFire::KeyType::TDES, 3);
        card.setKey(1, 1, CardKey1);
        // Every file gets access 0x1111 so that key 1 grants each right. Value files (type 2) get
        // no data bytes and the others 40 zero bytes. Value and upper limit are set on all files
        // but count only for value files.
        auto file = [&](uint8_t no, uint8_t type, uint8_t comm) {
            SimDESFire::File f;
            f.type = type;
            f.comm = comm;
            f.access = 0x1111;
            f.data = f.pendingData = Bytes(type == 2 ? 0 : 40, 0x00);
            f.value = f.pendingValue = 1000;
            f.upper = 100000;
            card.addFile(1, no, f);
        };
        // Files 5 and 7 are MACed (comm 1) and 6 and 8 enciphered (comm 3). Type 0 is a standard
        // data file and type 2 a value file.
        file(5, 0, 1);
        file(6, 0, 3);
        file(7, 2, 1);
        file(8, 2, 3);
        storeLegacyKey(*model, 10, CardKey1);
        storeLegacyKey(*model, 11, CardKey2);
        storeLegacyKey(*model, 12, CardKey2);
        storeLegacyKey(*model, 14, ZeroKey);
        // The SAM sits behind an ISO 7816 link on slot 0, which is powered on to get the ATR
        // MifareSAM is built with. The application is selected last, so each test starts
        // unauthenticated inside application 1.
        bench.driver->putSam(0, model);
        auto link = std::make_shared<NFC::ISO7816>(bench.driver, 0);
        Bytes atr;
        EXPECT_TRUE(link->powerOn(&atr));
        sam = std::make_shared<MifareSAM>(link, atr);
        df->assignMifareSAM(sam);
        EXPECT_EQ(0, df->selectApplication(1));
    }

    // The data of the SAM's last command of an instruction.
    Bytes lastSamData(uint8_t ins) const
    {
        // Walks every recorded SAM frame and keeps the last match. If the SAM never saw the
        // instruction the result is empty, so a size check fails instead of reading out of range.
        Bytes d;
        for (const auto& f : model->frames())
            if (f.ins == ins)
                d = f.data;
        return d;
    }
};

} // namespace

TEST_F(MifareSamFixture, AuthenticationThroughTheSam)
{
    // Card key 1 through SAM entry 10, P1 0x00, no diversification. On failure the message shows
    // the SAM's error text.
    ASSERT_EQ(0, df->authenticate(1, 10, 0x00, false, 0)) << df->errorstr(0xFFFC);
    EXPECT_EQ(1, card.authenticatedKey());
    // After a SAM authentication the host holds no session key, so the host-side encoder returns
    // an empty result.
    EXPECT_TRUE(df->encodeDataEV1Full({1}, {0x54}).empty()) << "the session lives in the SAM";

    // Entry 11 holds CardKey2 while the card's key 1 is CardKey1, so the card rejects the SAM's
    // answer. This also ends the session from the first authentication.
    EXPECT_EQ(0xAE, df->authenticate(1, 11, 0x00, false, 0)) << "a SAM key that is not the card's";
    EXPECT_FALSE(card.authenticated());
    EXPECT_EQ(Bytes(8, 0x00), lastSamData(0x0A)) << "the SAM drops its half-made authentication";
}

TEST_F(MifareSamFixture, DiversificationInputWithThe88Prefix)
{
    // The card holds the undiversified key, so the card refuses; the frame
    // to the SAM is what counts here.
    model->clearFrames();
    // P1 0x01 asks the SAM to diversify, and the fourth argument true adds the 0x88 prefix.
    EXPECT_EQ(0xAE, df->authenticate(1, 10, 0x01, true, 0));
    ASSERT_FALSE(model->frames().empty());
    const Bytes& part1 = model->frames().front().data;
    // Part 1 data is 18 bytes. Byte 0 is the SAM key number (10), then eight bytes, then the
    // diversification input from byte 10 on. With the prefix that input is 0x88 followed by the
    // 7-byte UID, eight bytes in all.
    ASSERT_EQ(2u + 8 + 8, part1.size());
    EXPECT_EQ(10, part1[0]);
    EXPECT_EQ(cat({0x88}, card.uid()), Bytes(part1.begin() + 10, part1.end()));
    EXPECT_EQ(0x01, model->frames().front().p1);

    model->clearFrames();
    EXPECT_EQ(0xAE, df->authenticate(1, 10, 0x01, false, 0));
    // Without the prefix the input from byte 10 on is the UID alone, so the frame is one byte
    // shorter.
    EXPECT_EQ(card.uid(), Bytes(model->frames().front().data.begin() + 10, model->frames().front().data.end()));
}

TEST_F(MifareSamFixture, SamFailureKeepsTheSamsCodeForTheText)
{
    // Entry 99 holds no key, so the SAM refuses and authenticate reports the SAM failure code
    // 0xFFFC.
    EXPECT_EQ(0xFFFC, df->authenticate(1, 99, 0x00, false, 0));
    EXPECT_NE("Error occured during SAM operation", df->errorstr(0xFFFC));
    EXPECT_EQ(df->errorstr(0xFFFC), MifareSAM::errorToStr(MifareSAM::KeyVersionNotFound));
}

TEST_F(MifareSamFixture, MACedAndEncipheredDataThroughTheSam)
{
    ASSERT_EQ(0, df->authenticate(1, 10, 0x00, false, 0));
    // 30 bytes, 0x61 to 0x7E. Written at offset 2 of the 40-byte MACed file 5, they land in bytes
    // 2 to 31.
    const Bytes data = seq(0x61, 30);
    model->clearFrames();
    // The streamed lambda lists each SAM frame as instruction, P1, P2, data and status word. gtest
    // builds the message only when the assertion fails.
    ASSERT_EQ(0, df->writeData(5, 2, data, false, true, {})) << df->errorstr(0xFFFC) << [&] {
        std::string t;
        for (const auto& f : model->frames())
            t += String::format("\n%02X %02X %02X %s -> %04X", f.ins, f.p1, f.p2, String::toHex(f.data).c_str(), f.sw);
        return t;
    }();
    EXPECT_EQ(data, Bytes(card.file(1, 5).data.begin() + 2, card.file(1, 5).data.begin() + 32));

    // An enciphered write of the same 30 bytes to file 6 at offset 0. The enciphered read then
    // shows the SAM deciphering the card's answer back to the plain data.
    ASSERT_EQ(0, df->writeData(6, 0, data, true, false, {})) << df->errorstr(0xFFFC);
    EXPECT_EQ(data, Bytes(card.file(1, 6).data.begin(), card.file(1, 6).data.begin() + 30));
    Bytes out;
    ASSERT_EQ(0, df->readData(6, 0, 30, out, true)) << df->errorstr(0xFFFC);
    EXPECT_EQ(data, out);

    // A MAC that does not fit the frame: the card refuses it.
    EXPECT_EQ(0x1E, df->writeData(5, 0, data, false, true, {1, 2, 3, 4}));
}

TEST_F(MifareSamFixture, ValuesWithMACAndEncipherment)
{
    ASSERT_EQ(0, df->authenticate(1, 10, 0x00, false, 0));
    // The MACed credit of 25 to file 7 and the enciphered debit of 40 from file 8 both stay
    // pending until the single commit. That gives 1000 + 25 = 1025 and 1000 - 40 = 960.
    ASSERT_EQ(0, df->credit(7, 25, false, true, false, {})) << df->errorstr(0xFFFC);
    ASSERT_EQ(0, df->debit(8, 40, true, false, false, {})) << df->errorstr(0xFFFC);
    ASSERT_EQ(0, df->commitTransaction());
    uint32_t v = 0;
    ASSERT_EQ(0, df->getValue(8, v, true)) << df->errorstr(0xFFFC);
    EXPECT_EQ(960u, v);
    EXPECT_EQ(1025, card.file(1, 7).value);
}

TEST_F(MifareSamFixture, MACedReadsAreCheckedAndStripped)
{
    // A 100-byte file comes back in two frames; the MAC covers all of it.
    card.addFile(1, 9, macedDataFile(seq(0x10, 100), 0x1111));
    // Record file 10 (type 3, MACed) holds up to four 12-byte records. Two records are placed
    // directly; the 0xB0 one comes last in the list.
    SimDESFire::File records;
    records.type = 3;
    records.comm = 1;
    records.access = 0x1111;
    records.recordSize = 12;
    records.maxRecords = 4;
    records.records = {seq(0xA0, 12), seq(0xB0, 12)};
    card.addFile(1, 10, records);
    // Refills file 5 with 0x61 to 0x88, so a read at offset 4 starts at 0x65.
    card.file(1, 5).data = card.file(1, 5).pendingData = seq(0x61, 40);
    ASSERT_EQ(0, df->authenticate(1, 10, 0x00, false, 0));

    Bytes out;
    // The last argument true asks for a MACed read. The SAM checks the card's MAC, and the caller
    // gets only the 20 data bytes.
    ASSERT_EQ(0, df->readData(5, 4, 20, out, false, true)) << df->errorstr(0xFFFC);
    EXPECT_EQ(seq(0x65, 20), out);
    out.clear();
    // The 100-byte read of file 9 spans two answer frames, and the single MAC at the end covers
    // both.
    ASSERT_EQ(0, df->readData(9, 0, 100, out, false, true)) << df->errorstr(0xFFFC);
    EXPECT_EQ(seq(0x10, 100), out);
    out.clear();
    // Offset 1, one record of 12 bytes. Offset 0 would give the 0xB0 record.
    ASSERT_EQ(0, df->readRecords(10, 1, 1, 12, out, false, true)) << df->errorstr(0xFFFC);
    EXPECT_EQ(seq(0xA0, 12), out) << "record 1 counts back from the newest";
    uint32_t value = 0;
    // A MACed GetValue of file 7: the four value bytes (1000) are returned only after the MAC
    // check.
    ASSERT_EQ(0, df->getValue(7, value, false, true)) << df->errorstr(0xFFFC);
    EXPECT_EQ(1000u, value);

    // Without the flag the caller gets the card's bytes as they came.
    out.clear();
    ASSERT_EQ(0, df->readData(5, 0, 8, out, false));
    // A plain read of a MACed file returns the 8 data bytes followed by the card's 4-byte MAC,
    // unchecked.
    EXPECT_EQ(8u + 4, out.size());
}

TEST_F(MifareSamFixture, MACedReadWithABadMACHandsNothingOut)
{
    ASSERT_EQ(0, df->authenticate(1, 10, 0x00, false, 0));
    // For ReadData (0xBD) and GetValue (0x6C) answers longer than a status byte, flips the lowest
    // bit of the last byte so the MAC no longer matches.
    wrapper->hook = [](const Bytes& command, Bytes& answer) {
        if ((command[0] == 0xBD || command[0] == 0x6C) && answer.size() > 1)
            answer.back() ^= 0x01;
    };
    // out starts with one byte so the test can tell that a refused read leaves it untouched rather
    // than cleared.
    Bytes out{0xEE};
    EXPECT_EQ(0xFFFC, df->readData(5, 0, 16, out, false, true));
    EXPECT_EQ(Bytes{0xEE}, out);
    ASSERT_FALSE(model->frames().empty());
    EXPECT_EQ(0x5C, model->frames().back().ins) << "the SAM's VerifyMAC refused it";
    EXPECT_NE(0x9000, model->frames().back().sw);
    // value is preset to 7 for the same reason: a failed MAC check must not write the output
    // argument.
    uint32_t value = 7;
    EXPECT_EQ(0xFFFC, df->getValue(7, value, false, true));
    EXPECT_EQ(7u, value);

    // An answer too short to hold a MAC.
    wrapper->hook = [](const Bytes& command, Bytes& answer) {
        // Cutting ReadData answers to three bytes leaves a status and two bytes, too few for a
        // MAC, and the read fails with 0xFFFE.
        if (command[0] == 0xBD)
            answer.resize(3);
    };
    EXPECT_EQ(0xFFFE, df->readData(5, 0, 16, out, false, true));
    EXPECT_EQ(Bytes{0xEE}, out);

    // Nobody to check the MAC: the read fails rather than pass it on.
    wrapper->hook = nullptr;
    // With no SAM assigned, a MACed read returns 0xFFFF and out keeps its byte.
    df->assignMifareSAM(nullptr);
    EXPECT_EQ(0xFFFF, df->readData(5, 0, 16, out, false, true));
    EXPECT_EQ(Bytes{0xEE}, out);
}

TEST_F(MifareSamFixture, KeyChangeWithTheSamsCryptogram)
{
    // Key 0 is authenticated with the key in SAM entry 14. Under settings 0x0F key 0 may change
    // every key.
    ASSERT_EQ(0, df->authenticate(0, 14, 0x00, false, 0));
    // Card key 2 (the zero key, SAM entry 14) becomes SAM entry 12's key.
    ASSERT_EQ(0, df->changeKeyPICC(0x00, 2, false, 14, 0, 12, 0)) << df->errorstr(0xFFFC);
    EXPECT_EQ(CardKey2, card.application(1).keys[2].value);
    EXPECT_EQ(0, df->authenticate(2, 12, 0x00, false, 0));

    // Key settings enciphered by the SAM under its session.
    ASSERT_EQ(0, df->authenticate(0, 14, 0x00, false, 0));
    // The four flags give the low nibble 0x0B (the cleared third flag is bit 2), and 0x0E fills
    // the high nibble, so the card stores 0xEB.
    DESFire::KeySettings1 s{true, true, false, true, 0x0E};
    ASSERT_EQ(0, df->changeKeySettings(s)) << df->errorstr(0xFFFC);
    EXPECT_EQ(0xEB, card.application(1).settings);

    // Diversified keys take the UID to the SAM.
    model->clearFrames();
    ASSERT_EQ(0, df->authenticate(0, 14, 0x00, false, 0));
    // Method 0x02 with the same SAM entries. The result is not checked; only the data of the SAM's
    // 0xC4 command matters here.
    df->changeKeyPICC(0x02, 1, false, 10, 0, 12, 0);
    const Bytes c4 = lastSamData(0xC4);
    ASSERT_GE(c4.size(), 4u);
    // After four leading bytes, the 0xC4 data carries the card's UID as diversification input.
    EXPECT_EQ(card.uid(), Bytes(c4.begin() + 4, c4.end()));
    df->changeKeyPICC(0x01, 1, false, 10, 0, 12, 0);
    EXPECT_EQ(4u, lastSamData(0xC4).size()) << "no diversification input for method 1";
}

// --- Harlo SAM ---

namespace {

// A Harlo SAM double: the card authentication is the ISO one with a 2K3DES
// key per SAM key number; everything it was given is recorded.
class HarloDouble : public NFC::DESFireHarloSAM
{
public:
    // Maps a SAM key number to its 2K3DES key. A number missing from the map makes start() return
    // 0x6A82.
    std::map<uint8_t, Bytes> keys;
    // divInput, reloadData, values and debitArgs hold only the last call's arguments. part2,
    // macInputs and verified grow with every call.
    Bytes divInput, reloadData;
    std::vector<uint8_t> values;
    std::vector<Bytes> debitArgs;
    std::vector<Bytes> part2;
    std::vector<Bytes> macInputs, verified;
    // The status verifyMAC returns. Tests set it nonzero to make the MAC check fail.
    ErrorCode verifyResult = 0;

    ErrorCode authenticatePICCPart1(uint8_t samKeyNo, const Bytes& encRndB, const Bytes& div, uint8_t v1, uint8_t v2,
                                    Bytes& out) override
    {
        // Records the diversification input and the two single-byte values in call order, then
        // runs the shared first step.
        divInput = div;
        values = {v1, v2};
        return start(samKeyNo, encRndB, out);
    }
    ErrorCode authenticatePICCPart2(const Bytes& encRndA) override
    {
        part2.push_back(encRndA);
        return check(encRndA);
    }
    ErrorCode initSAMforCardReload(uint8_t samKeyNo, const Bytes& encRndB, const Bytes& data, uint8_t v1,
                                   uint8_t v2, uint8_t mode, Bytes& out) override
    {
        // The same first step as authentication, recording the reload data and three values
        // instead.
        reloadData = data;
        values = {v1, v2, mode};
        return start(samKeyNo, encRndB, out);
    }
    ErrorCode debitSAMforCardReload(uint8_t v1, uint8_t v2, uint8_t v3, const Bytes& data, const Bytes& e1,
                                    const Bytes& e2, const Bytes& encRndA, const Bytes& e3, Bytes& out) override
    {
        // Checks the card's RndA through check(). On success it answers two fixed bytes, which
        // authForReload passes to its caller.
        values = {v1, v2, v3};
        debitArgs = {data, e1, e2, encRndA, e3};
        ErrorCode rc = check(encRndA);
        if (rc == 0)
            out = {0x12, 0x34};
        return rc;
    }
    // Encipherment and decipherment always return 0x6D00. No test using this double asks for
    // either.
    ErrorCode encipherData(const Bytes&, Bytes&, int) override { return 0x6D00; }
    ErrorCode decipherData(const Bytes&, Bytes&, size_t) override { return 0x6D00; }
    ErrorCode generateMAC(const Bytes& data, Bytes& out) override
    {
        // Fixed MACs show which generator ran: 0x11 onwards for ordinary commands, 0x21 onwards
        // for reload commands.
        macInputs.push_back(data);
        out = seq(0x11, 8);
        return 0;
    }
    ErrorCode generateMACforReload(const Bytes& data, Bytes& out) override
    {
        macInputs.push_back(data);
        out = seq(0x21, 8);
        return 0;
    }
    ErrorCode verifyMAC(const Bytes& answer) override
    {
        verified.push_back(answer);
        return verifyResult;
    }
    ErrorCode getSAMbalance(Balance& b) override
    {
        // Fills the balance with 11 to 55 in member order, so a test can see which member DESFire
        // maps to which output.
        b = {11, 22, 33, 44, 55};
        return 0;
    }
    std::string errorToStr(ErrorCode code) const override
    {
        // Four lowercase hex digits in brackets: 0x6A82 becomes "(6a82) Harlo double".
        return "(" + String::fromInteger(code, 16, 4) + ") Harlo double";
    }

private:
    // Deciphers encRndB under a zero IV to get RndB, picks a random 8-byte RndA, and enciphers
    // RndA followed by RndB rotated left, chained on encRndB as IV. The last eight output bytes
    // are kept as the IV for check().
    ErrorCode start(uint8_t samKeyNo, const Bytes& encRndB, Bytes& out)
    {
        if (!keys.count(samKeyNo))
            return 0x6A82;
        m_key = keys[samKeyNo];
        Bytes rndB = SimCardCrypto::tdesCbc(false, m_key, Bytes(8, 0), encRndB);
        m_rndA = SimCardCrypto::randomBytes(8);
        out = SimCardCrypto::tdesCbc(true, m_key, encRndB, cat(m_rndA, SimCardCrypto::rotateLeft(rndB)));
        m_iv = Bytes(out.end() - 8, out.end());
        return 0;
    }
    ErrorCode check(const Bytes& encRndA)
    {
        // Eight zero bytes, or no key kept by start(), pass unchecked. The tests show DESFire
        // sending eight zero bytes after the card refused.
        if (encRndA == Bytes(8, 0) || m_key.empty())
            return 0;
        // Deciphers under the kept key and IV. The card must have returned RndA rotated left by
        // one byte; otherwise the result is 0x6982.
        Bytes rndA = SimCardCrypto::tdesCbc(false, m_key, m_iv, encRndA);
        return rndA == SimCardCrypto::rotateLeft(m_rndA) ? 0 : 0x6982;
    }

    Bytes m_key, m_rndA, m_iv;
};

// Card key 3 and the double's key 7, given as two 8-byte halves.
const Bytes HarloKey = hex("A1A2A3A4A5A6A7A8 B1B2B3B4B5B6B7B8");

struct HarloFixture : ::testing::Test {
    // No SAM model here: the double goes straight behind the Harlo seam, and the card is a plain
    // SimDESFire.
    Bench<SimDESFire> bench{std::make_shared<SimDESFire>()};
    SimDESFire& card = *bench.card;
    std::shared_ptr<DESFire> df = bench.tag();
    std::shared_ptr<HarloDouble> harlo = std::make_shared<HarloDouble>();

    HarloFixture()
    {
        // Four TDES keys, key 3 set to HarloKey. File 2 holds 0xC0 to 0xEF, the key data DESFire
        // reads before authenticating.
        card.addApplication(1, 0x0F, SimDESFire::KeyType::TDES, 4);
        card.setKey(1, 3, HarloKey);
        SimDESFire::File f2;
        f2.data = f2.pendingData = seq(0xC0, 48);
        card.addFile(1, 2, f2);
        harlo->keys[7] = HarloKey;
        df->assignHarlosamSeam(harlo);
        EXPECT_EQ(0, df->selectApplication(1));
    }
};

} // namespace

TEST_F(HarloFixture, AuthenticationWithTheKeyDataOfFileTwo)
{
    ASSERT_EQ(0, df->authenticate(3, 7, 0x00, false, 0));
    EXPECT_EQ(3, card.authenticatedKey());
    // With file 2 holding 0xC0 to 0xEF, bytes 9 to 16 are 0xC9 to 0xD0, and bytes 7 and 6 are 0xC7
    // and 0xC6.
    EXPECT_EQ(seq(0xC9, 8), harlo->divInput) << "file bytes 9 to 16";
    EXPECT_EQ((std::vector<uint8_t>{0xC7, 0xC6}), harlo->values) << "file byte 7, then byte 6";
    // The whole of file 2 is read, 0x30 = 48 bytes from offset 0. That frame comes two frames
    // before the last.
    EXPECT_EQ(hex("BD02000000300000"), card.frames()[card.frames().size() - 3].command);

    // Holding CardKey2, the double answers with the wrong key, the card refuses, and DESFire
    // passes eight zero bytes to part 2.
    harlo->keys[7] = CardKey2;
    EXPECT_EQ(0xAE, df->authenticate(3, 7, 0x00, false, 0));
    EXPECT_EQ(Bytes(8, 0x00), harlo->part2.back());

    // SAM key 9 is not in the map, so start() returns 0x6A82. DESFire reports this as 0xFFFC with
    // the double's own text.
    EXPECT_EQ(0xFFFC, df->authenticate(3, 9, 0x00, false, 0));
    EXPECT_EQ("(6a82) Harlo double", df->errorstr(0xFFFC));
}

TEST_F(HarloFixture, KeyDataFileMustBeReadWhole)
{
    // Without file 2, authenticate returns the card's 0xF0 before authenticatePICCPart1 runs.
    card.application(1).files.erase(2);
    EXPECT_EQ(0xF0, df->authenticate(3, 7, 0x00, false, 0));
    EXPECT_TRUE(harlo->values.empty()) << "the SAM is not asked";

    auto script = std::make_shared<ScriptCard>();
    Bench<ScriptCard> scripted(script);
    auto sdf = scripted.tag();
    sdf->assignHarlosamSeam(harlo);
    // Status 0x00 with only 10 bytes, where 48 are needed, gives 0xFFFE after a single frame.
    script->answers = {cat({0x00}, seq(0, 10))};
    EXPECT_EQ(0xFFFE, sdf->authenticate(3, 7, 0x00, false, 0));
    EXPECT_EQ(1u, script->received.size());
}

TEST_F(HarloFixture, ReloadAuthentication)
{
    Bytes out;
    // Card key 3 and SAM key 7. The values 2 and 5 and the three extra byte strings travel on to
    // the SAM calls.
    ASSERT_EQ(0, df->authForReload(3, 7, 2, hex("D1D2D3"), 5, hex("E1"), hex("E2E2"), hex("E3E3E3"), out));
    EXPECT_EQ(hex("1234"), out);
    EXPECT_EQ(hex("D1D2D3"), harlo->reloadData);
    ASSERT_EQ(5u, harlo->debitArgs.size());
    EXPECT_EQ(hex("D1D2D3"), harlo->debitArgs[0]);
    EXPECT_EQ(hex("E1"), harlo->debitArgs[1]);
    EXPECT_EQ(hex("E2E2"), harlo->debitArgs[2]);
    EXPECT_EQ(8u, harlo->debitArgs[3].size());
    EXPECT_EQ(hex("E3E3E3"), harlo->debitArgs[4]);
    // The last two values, 2 and 5, are the ones given to authForReload.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 5}), harlo->values);
    EXPECT_EQ(3, card.authenticatedKey());
}

TEST_F(HarloFixture, BalanceCountersInTheirOrder)
{
    uint32_t c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0;
    ASSERT_EQ(0, df->getSAMbalance(c1, c2, c3, c4, c5));
    // The double's second balance member comes out last, and the others move up one place.
    EXPECT_EQ((std::vector<uint32_t>{11, 33, 44, 55, 22}), (std::vector<uint32_t>{c1, c2, c3, c4, c5}));
}

// A scripted card with the Harlo SAM double behind the seam.
struct HarloScripted : ::testing::Test {
    // No card model: each command gets the next scripted answer, and the frames sent are kept in
    // script->received.
    std::shared_ptr<ScriptCard> script = std::make_shared<ScriptCard>();
    Bench<ScriptCard> bench{script};
    std::shared_ptr<DESFire> df = bench.tag();
    std::shared_ptr<HarloDouble> harlo = std::make_shared<HarloDouble>();

    HarloScripted() { df->assignHarlosamSeam(harlo); }
};

TEST_F(HarloScripted, ReloadMacAndCounterFrames)
{
    script->answers = {hex("00AABBCCDD")};
    // 250 is 0xFA, sent as four bytes, low byte first, after DC 03, and followed by the reload
    // MAC. The SAM MACs the frame without the MAC and verifies the whole answer, status included.
    ASSERT_EQ(0, df->debit(3, 250, false, true, true, {}));
    EXPECT_EQ(cat(hex("DC03FA000000"), seq(0x21, 8)), script->received.back());
    EXPECT_EQ(hex("DC03FA000000"), harlo->macInputs.back());
    EXPECT_EQ(hex("00AABBCCDD"), harlo->verified.back());

    // A failing verifyMAC turns an answer the card accepted into 0xFFFC. The credit of 1 carries
    // the ordinary MAC.
    harlo->verifyResult = 0x6988;
    script->answers = {hex("00AABBCCDD")};
    EXPECT_EQ(0xFFFC, df->credit(3, 1, false, true, false, {}));
    EXPECT_EQ(cat(hex("0C0301000000"), seq(0x11, 8)), script->received.back());
    harlo->verifyResult = 0;

    // The counter's answer status is examined before its MAC.
    const size_t checks = harlo->verified.size();
    // A lone 0xBE status is returned as it is, and verified does not grow. The frame has Debit's
    // layout with file 0x1A and amount 1.
    script->answers = {{0xBE}};
    EXPECT_EQ(0xBE, df->increaseHarlocardCounter());
    EXPECT_EQ(cat(hex("DC1A00000001"), seq(0x11, 8)), script->received.back());
    EXPECT_EQ(checks, harlo->verified.size());
    // Status 0x00 with eight more bytes goes to verifyMAC exactly once.
    script->answers = {hex("0001020304050607 08")};
    EXPECT_EQ(0, df->increaseHarlocardCounter());
    EXPECT_EQ(checks + 1, harlo->verified.size());
}

TEST_F(HarloScripted, ReadyMadeMacAndMACedReadFrames)
{
    // The ready-made MAC follows the data; the SAM checks the answer.
    script->answers = {hex("00 0102030405060708")};
    // A 2-byte write to file 1 at offset 0, with the caller's 4-byte MAC sent after the data
    // instead of one from the SAM.
    ASSERT_EQ(0, df->writeData(1, 0, hex("CAFE"), false, true, hex("09090909")));
    EXPECT_EQ(hex("3D01000000020000 CAFE 09090909"), script->received.back());
    EXPECT_TRUE(harlo->macInputs.empty());
    EXPECT_EQ(hex("00 0102030405060708"), harlo->verified.back());

    // A MACed read over two frames: the SAM sees the whole answer, status
    // first, and the caller gets the data without the MAC.
    script->answers = {cat({0xAF}, seq(0x40, 10)), cat(cat({0x00}, seq(0x4A, 6)), seq(0xF0, 8))};
    Bytes out;
    ASSERT_EQ(0, df->readData(2, 0, 16, out, false, true));
    EXPECT_EQ(seq(0x40, 16), out);
    // verifyMAC gets the final status 0x00, the 16 data bytes of both frames, then the MAC. The
    // first frame's 0xAF is not included.
    EXPECT_EQ(cat(cat({0x00}, seq(0x40, 16)), seq(0xF0, 8)), harlo->verified.back());
}

// --- the Harlo SAM command set over the Harlo SAM model ---

namespace {

// The card's file 2 gives the SAM's diversification input (bytes 9 to 16),
// issue centre (byte 7) and key set version (byte 6).
struct HarlosamFixture : ::testing::Test {
    Bench<SimDESFire> bench{std::make_shared<SimDESFire>()};
    SimDESFire& card = *bench.card;
    std::shared_ptr<DESFire> df = bench.tag();
    // The Harlo SAM model in reader slot 0. The constructor registers issue centre 0xC7 and key
    // set version 0xC6, the bytes file 2 holds.
    std::shared_ptr<Sim::HarloSamModel> model = Sim::HarloSamModel::make();
    std::shared_ptr<NFC::Harlosam> harlo;

    HarlosamFixture()
    {
        card.addApplication(1, 0x0F, SimDESFire::KeyType::TDES, 4);
        SimDESFire::File f2;
        f2.data = f2.pendingData = seq(0xC0, 48);
        card.addFile(1, 2, f2);
        // Value file 5 is MACed with access 0x3333, so key 3 grants each right. Its value starts
        // at 100.
        SimDESFire::File value;
        value.type = 2;
        value.comm = 1;
        value.access = 0x3333;
        value.value = value.pendingValue = 100;
        value.upper = 100000;
        card.addFile(1, 5, value);
        model->addCentre(0xC7);
        model->addKeySetVersion(0xC6);
        // Card key 3 is the model's key for SAM key 7, diversified with file 2's bytes: centre
        // 0xC7, version 0xC6 and input 0xC9 to 0xD0. Authentication succeeds only if DESFire
        // passes those bytes on correctly.
        card.setKey(1, 3, model->cardKey(7, 0xC7, 0xC6, seq(0xC9, 8)));
        bench.driver->putSam(0, model);
        auto link = std::make_shared<NFC::ISO7816>(bench.driver, 0);
        Bytes atr;
        EXPECT_TRUE(link->powerOn(&atr));
        harlo = std::make_shared<NFC::Harlosam>(link, atr);
        NFC::Harlosam::SAMinfo info;
        // The SAM's file is selected before it is handed to DESFire, and the fixture expects
        // Success.
        EXPECT_EQ(NFC::Harlosam::Success, harlo->selectFile(info));
        df->assignHarlosam(harlo);
        EXPECT_EQ(0, df->selectApplication(1));
    }
};

} // namespace

TEST_F(HarlosamFixture, AuthenticationAndMACedValueThroughTheHarloSam)
{
    ASSERT_EQ(0, df->authenticate(3, 7, 0x00, false, 0)) << df->errorstr(0xFFFC);
    EXPECT_EQ(3, card.authenticatedKey());
    EXPECT_TRUE(model->sessionActive());
    // A MACed credit of 10 through the SAM, committed: 100 + 10 = 110.
    ASSERT_EQ(0, df->credit(5, 10, false, true, false, {})) << df->errorstr(0xFFFC);
    ASSERT_EQ(0, df->commitTransaction());
    EXPECT_EQ(110, card.file(1, 5).value);

    uint32_t c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0;
    ASSERT_EQ(0, df->getSAMbalance(c1, c2, c3, c4, c5));
    const auto& b = model->balances();
    // Compares each output with a named member of the model's balances: c1 samTransSN, c2
    // countBal, c3 daysBal, c4 minutesBal, c5 valueBal.
    EXPECT_EQ((std::vector<uint32_t>{b.samTransSN, b.countBal, b.daysBal, b.minutesBal, b.valueBal}),
              (std::vector<uint32_t>{c1, c2, c3, c4, c5}));
}

TEST_F(HarlosamFixture, MACedReadsThroughTheHarloSam)
{
    // 70 bytes are more than the 59 data bytes of one answer frame, so the MACed read spans two
    // frames.
    card.addFile(1, 6, macedDataFile(seq(0x20, 70), 0x3333));
    ASSERT_EQ(0, df->authenticate(3, 7, 0x00, false, 0)) << df->errorstr(0xFFFC);

    Bytes out;
    ASSERT_EQ(0, df->readData(6, 0, 70, out, false, true)) << df->errorstr(0xFFFC);
    EXPECT_EQ(seq(0x20, 70), out);
    uint32_t value = 0;
    ASSERT_EQ(0, df->getValue(5, value, false, true)) << df->errorstr(0xFFFC);
    EXPECT_EQ(100u, value);
}

TEST_F(HarlosamFixture, UnknownIssueCentreIsASamFailureWithItsText)
{
    // Issue centre 0x55 was never registered with the model, so the SAM refuses the first
    // authentication step.
    card.file(1, 2).data[7] = 0x55;
    EXPECT_EQ(0xFFFC, df->authenticate(3, 7, 0x00, false, 0));
    EXPECT_NE("Error occured during SAM operation", df->errorstr(0xFFFC));
    EXPECT_EQ(0u, df->errorstr(0xFFFC).find("("));
}

TEST_F(HarlosamFixture, ReloadAuthenticationThroughTheHarloSam)
{
    // Reload keys: issue centre 1 and the key version given, diversified
    // with the reload data.
    const Bytes reloadData = seq(0x51, 8);
    // Reload keys use centre 1 and version 0x21, both registered here. Card key 2 is the model's
    // key for SAM key 7, diversified with the reload data.
    model->addCentre(1);
    model->addKeySetVersion(0x21);
    card.setKey(1, 2, model->cardKey(7, 1, 0x21, reloadData));
    Bytes out;
    ASSERT_EQ(0, df->authForReload(2, 7, 0x21, reloadData, 2, hex("00000001"), hex("0000000A"), hex("0C050A000000"),
                                   out))
        << df->errorstr(0xFFFC);
    EXPECT_EQ(2, card.authenticatedKey());
    EXPECT_TRUE(model->sessionFromReload());
    EXPECT_EQ(52u, out.size());

    // With card key 2 zeroed, the SAM's key no longer matches and the card refuses with 0xAE.
    card.setKey(1, 2, Bytes(16, 0x00));
    EXPECT_EQ(0xAE, df->authForReload(2, 7, 0x21, reloadData, 2, hex("00000001"), hex("0000000A"),
                                      hex("0C050A000000"), out));
}
