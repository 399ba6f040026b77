// NFC::DESFire against the DESFire card model: framing, answer checks,
// additional frames, host-key authentication, key changes, the file kinds,
// transactions, a card leaving mid-write, and what happens without a SAM.

#include "nfc/DESFire.h"

#include "support/DESFireBench.h"
#include "support/NfcLogCapture.h"
#include "nfc/Log.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using namespace DESFireTest;
using NFC::DESFire;

namespace {

// A 2K3DES key with different halves, so the session key it yields has different halves too.
const Bytes Key2K = hex("00112233445566778899AABBCCDDEEFF");
const Bytes ZeroKey(16, 0x00);

// An EV1 card with application 1 (change key rights "same key", all flags,
// three 2K3DES keys) holding a standard file 1 (100 bytes), a standard file
// 2 (48 bytes), a backup file 3, a value file 4 and a linear record file 6.
struct DESFireFixture : ::testing::Test {
    // Members initialise in declaration order: card and df come from bench, so bench must stay
    // first.
    Bench<SimDESFire> bench{std::make_shared<SimDESFire>()};
    SimDESFire& card = *bench.card;
    std::shared_ptr<DESFire> df = bench.tag();

    DESFireFixture()
    {
        // Application 1 with key settings 0xEF and three TDES keys.
        card.addApplication(1, 0xEF, SimDESFire::KeyType::TDES, 3);
        SimDESFire::File std1;
        std1.data = seq(0, 100);
        std1.pendingData = std1.data;
        card.addFile(1, 1, std1);
        SimDESFire::File std2;
        std2.data = seq(0x40, 48);
        std2.pendingData = std2.data;
        card.addFile(1, 2, std2);
        SimDESFire::File backup;
        backup.type = 1;
        backup.data = Bytes(16, 0xAA);
        backup.pendingData = backup.data;
        card.addFile(1, 3, backup);
        SimDESFire::File value;
        value.type = 2;
        value.value = value.pendingValue = 100;
        value.lower = 0;
        value.upper = 1000;
        // Value file 4 is bounded to 0..1000, and limited credit is enabled for the LimitedCredit
        // tests.
        value.limitedCreditEnabled = true;
        card.addFile(1, 4, value);
        SimDESFire::File records;
        records.type = 3;
        // A linear record file of at most three 8-byte records.
        records.recordSize = 8;
        records.maxRecords = 3;
        card.addFile(1, 6, records);
        EXPECT_EQ(0, df->selectApplication(1));
        // Clears the setup frames so commands() holds only what the test itself sent.
        card.clearFrames();
    }

    std::vector<Bytes> commands() const
    {
        std::vector<Bytes> c;
        for (const auto& f : card.frames())
            c.push_back(f.command);
        return c;
    }
};

} // namespace

TEST(DESFireAnswer, CheckResponseFollowsItsTable)
{
    // The minimum counts the status byte: the nine-byte 0xAF answer meets 9 and returns its
    // status. Answers shorter than the minimum give 0xFFFE unless they are a lone status byte.
    struct Row {
        Bytes answer;
        size_t minimum;
        DESFire::Error expected;
    } rows[] = {
        {{}, 0, 0xFFFE},
        {{0xAE}, 9, 0xAE},              // a lone status byte passes any minimum
        {{0x00}, 5, 0x00},
        {{0xAF, 0x01}, 9, 0xFFFE},      // two bytes where nine were due
        {hex("AF0102030405060708"), 9, 0xAF},
        {hex("00AABB"), 3, 0x00},
        {hex("9D0000"), 0, 0x9D},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(String::toHex(r.answer) + " min " + std::to_string(r.minimum));
        EXPECT_EQ(r.expected, DESFire::checkResponse(r.answer, r.minimum));
    }
}

TEST(DESFireAnswer, ErrorTextsComeFromOneTable)
{
    Bench<SimDESFire> bench(std::make_shared<SimDESFire>());
    auto df = bench.tag();
    struct Row {
        DESFire::Error code;
        std::string text;
    } rows[] = {
        {0x00, "None"},
        {0x0C, "No changes done to backup files"},
        {0x9D, "Current configuration/status does not allow the requested command"},
        {0xAE, "Current authentication status does not allow the requested command"},
        {0xAF, "Additional data frame is expected to be send"},
        {0xFFFA, "RndA does not match that received from PICC"},
        {0xFFFB, "Mismatching CMAC received from PICC"},
        {0xFFFD, "Timeout waiting for transponder response"},
        {0xFFFE, "Invalid response size"},
        {0xFFFF, "Unknown error"},
        {0x1234, "Unknown error"},
        {0x42, "Unknown error"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(r.text, df->errorstr(r.code));
    }
    // The SAM's own text stands for a SAM failure.
    df->setSamError(NFC::MifareSAM::SecurityStatusNotSatisfied);
    EXPECT_EQ(NFC::MifareSAM::errorToStr(NFC::MifareSAM::SecurityStatusNotSatisfied), df->errorstr(0xFFFC));
}

// --- frames ---

struct FrameRow {
    const char* name;
    std::function<DESFire::Error(DESFire&)> call;
    std::vector<Bytes> frames;
    DESFire::Error result;
};

// gtest prints the row by its name in failure output, not as raw bytes.
void PrintTo(const FrameRow& row, std::ostream* os)
{
    *os << row.name;
}

class DESFireFrames : public DESFireFixture, public ::testing::WithParamInterface<FrameRow> {};

TEST_P(DESFireFrames, AreSentAsTheCommandSetDefinesThem)
{
    const FrameRow& row = GetParam();
    // The card gives at most 32 data bytes per answer, so a 48-byte read takes BD then one AF
    // frame.
    card.setMaxAnswerData(32);
    EXPECT_EQ(row.result, row.call(*df));
    EXPECT_EQ(row.frames, commands());
}

namespace {

DESFire::KeySettings1 allFlags()
{
    // These four flags encode to 0x0F.
    return {true, true, true, true, 0};
}

// Multi-byte fields go low byte first: AID 0xA9C004 as 04 C0 A9, access 0xE1E2 as E2 E1, size
// 0x000120 as 20 01 00. The fixture has no application 0xA9C004, and file 2 already exists when
// CreateValueFile asks for it.
const FrameRow frameRows[] = {
    {"SelectApplication", [](DESFire& d) { return d.selectApplication(0xA9C004); }, {hex("5A04C0A9")}, 0xA0},
    {"CreateApplication",
     [](DESFire& d) {
         d.selectApplication(0);
         // 0x0F from allFlags, then the key count 3.
         return d.createApplication(3, allFlags(), {3});
     },
     {hex("5A000000"), hex("CA0300000F03")}, 0},
    {"CreateApplicationKeepsTheKeyCountOnly",
     [](DESFire& d) {
         d.selectApplication(0);
         // The high bit of 0x83 is dropped, so the frame is the same as for 3.
         return d.createApplication(3, allFlags(), {0x83});
     },
     {hex("5A000000"), hex("CA0300000F03")}, 0},
    {"CreateValueFile", [](DESFire& d) { return d.createValueFile(2, DESFire::Plain, 0x1234, 0, 1000, 0, true, true); },
     {hex("CC0200341200000000E80300000000000003")}, 0xDE},
    {"ReadDataOverTwoFrames",
     [](DESFire& d) {
         Bytes out;
         return d.readData(2, 0, 48, out, false);
     },
     {hex("BD02000000300000"), hex("AF")}, 0},
    {"WriteDataOfHundredBytes", [](DESFire& d) { return d.writeData(1, 0, seq(0x80, 100), false, false, {}); },
     {cat(hex("3D01000000640000"), seq(0x80, 52)), cat(hex("AF"), seq(0x80 + 52, 48))}, 0},
    {"WriteDataWithoutData", [](DESFire& d) { return d.writeData(1, 0, {}, false, false, {}); },
     {hex("3D01000000000000")}, 0x7E},
    {"LimitedCreditWithoutSam", [](DESFire& d) { return d.limitedCredit(4, 10); }, {hex("1C040A000000")}, 0xBE},
    {"GetValue",
     [](DESFire& d) {
         uint32_t v = 0;
         return d.getValue(4, v, false);
     },
     {hex("6C04")}, 0},
    {"Credit", [](DESFire& d) { return d.credit(4, 0x0105, false, false, false, {}); }, {hex("0C0405010000")}, 0},
    {"Debit", [](DESFire& d) { return d.debit(4, 250, false, false, false, {}); }, {hex("DC04FA000000")}, 0xBE},
    {"SetFileSettings", [](DESFire& d) { return d.setFileSettings(1, DESFire::MACed, 0xE1E2); },
     {hex("5F0101E2E1")}, 0},
    {"CreateDataFile", [](DESFire& d) { return d.createDataFile(9, DESFire::Enciphered, 0x0123, 0x000120); },
     {hex("CD09032301200100")}, 0},
    {"CreateBackupFile", [](DESFire& d) { return d.createBackupFile(10, DESFire::Plain, 0xEEEE, 32); },
     {hex("CB0A00EEEE200000")}, 0},
    {"CreateLinearRecordFile", [](DESFire& d) { return d.createLinearRecordFile(11, DESFire::MACed, 0xEEEE, 16, 5); },
     {hex("C10B01EEEE100000050000")}, 0},
    {"CreateCyclicRecordFile", [](DESFire& d) { return d.createCyclicRecordFile(12, DESFire::Plain, 0xEEEE, 16, 5); },
     {hex("C00C00EEEE100000050000")}, 0},
    {"DeleteFile", [](DESFire& d) { return d.deleteFile(2); }, {hex("DF02")}, 0},
    {"ClearRecordFile", [](DESFire& d) { return d.clearRecordFile(6); }, {hex("EB06")}, 0},
    {"CommitWithNothingPending", [](DESFire& d) { return d.commitTransaction(); }, {hex("C7")}, 0x0C},
    {"AbortTransaction", [](DESFire& d) { return d.abortTransaction(); }, {hex("A7")}, 0},
    {"GetFileIDs",
     [](DESFire& d) {
         Bytes ids;
         return d.getFileIDs(ids);
     },
     {hex("6F")}, 0},
    {"GetVersion",
     [](DESFire& d) {
         DESFire::Version v;
         return d.getVersion(v);
     },
     {hex("60"), hex("AF"), hex("AF")}, 0},
    {"FreeMem",
     [](DESFire& d) {
         uint32_t n = 0;
         return d.freeMem(n);
     },
     {hex("6E")}, 0},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Table, DESFireFrames, ::testing::ValuesIn(frameRows),
                         [](const ::testing::TestParamInfo<FrameRow>& info) { return std::string(info.param.name); });

// --- answers the model does not give ---

TEST(DESFireScripted, ShortAndOddAnswers)
{
    auto card = std::make_shared<ScriptCard>();
    Bench<ScriptCard> bench(card);
    auto df = bench.tag();

    card->answers = {{0xAE}};
    // A lone status byte comes back as the result even though a full answer was due.
    EXPECT_EQ(0xAE, df->authenticate(0, ZeroKey)) << "a lone status byte is the result";
    card->answers = {{0xAF, 0x01}};
    // 0xAF with one byte where eight were due gives 0xFFFE.
    EXPECT_EQ(0xFFFE, df->authenticate(0, ZeroKey));

    DESFire::KeySettings1 s1;
    DESFire::KeySettings2 s2;
    // 0x0B decodes into the four flags. Key count byte 0x83 is kept whole, unlike
    // CreateApplication, which drops the high bit.
    card->answers = {hex("000B83")};
    ASSERT_EQ(0, df->getKeySettings(s1, s2));
    EXPECT_TRUE(s1.allowChangeMasterKey);
    EXPECT_TRUE(s1.freeDirectoryList);
    EXPECT_FALSE(s1.freeCreateDelete);
    EXPECT_TRUE(s1.configurationChangeable);
    EXPECT_EQ(0, s1.changeKeyAccessRights);
    EXPECT_EQ(0x83, s2.numberOfKeys);
    EXPECT_EQ(0x0B, s1.encode());

    std::vector<uint32_t> aids;
    // Four AID bytes are not a multiple of three, so the list is refused.
    card->answers = {hex("0001020304")};
    EXPECT_EQ(0xFFFE, df->getApplicationIDs(aids));

    DESFire::FileSettings fs;
    fs.fileSize = 7;
    // Seventeen bytes with type 2 at index 1 announce a value file, but that is too short for its
    // settings.
    Bytes value17(17, 0x00);
    value17[1] = 0x02;
    card->answers = {value17};
    EXPECT_EQ(0xFFFE, df->getFileSettings(4, fs));
    card->answers = {{0x00}};
    EXPECT_EQ(0xFFFE, df->getFileSettings(4, fs));
    EXPECT_EQ(7u, fs.fileSize) << "out arguments stay untouched";

    uint32_t value = 0;
    // Status 0x00, then 64 00 00 00, read low byte first as 100.
    card->answers = {hex("0064000000")};
    EXPECT_EQ(0, df->getValue(1, value, false));
    EXPECT_EQ(100u, value);
    card->answers = {{0x00}};
    EXPECT_EQ(0xFFFE, df->getValue(1, value, false));

    Bytes out{0x01};
    card->answers = {{0xBE}};
    EXPECT_EQ(0xBE, df->readData(2, 0, 48, out, false));
    EXPECT_EQ(Bytes{0x01}, out);

    card->answers = {{0xCA}};
    uint32_t free = 0;
    EXPECT_EQ(0xCA, df->freeMem(free));
    card->answers = {{}};
    // An empty answer counts as no answer, 0xFFFD. checkResponse alone gives 0xFFFE for empty.
    EXPECT_EQ(0xFFFD, df->freeMem(free));
}

TEST(DESFireScripted, WriteEndedEarlyByTheCardIsAFailure)
{
    auto card = std::make_shared<ScriptCard>();
    Bench<ScriptCard> bench(card);
    auto df = bench.tag();
    // The card takes the first frame as the whole command: the rest of the
    // data never reaches it, so the write must not count as done.
    card->answers = {{0x00}};
    // A 100-byte write needs two frames. Status 0x00 after the first is refused as 0xFFFE.
    DESFire::Error st = df->writeData(1, 0, seq(0, 100), false, false, {});
    EXPECT_NE(0, st);
    EXPECT_EQ(0xFFFE, st);
    ASSERT_EQ(1u, card->received.size()) << "the second frame is not sent";

    // A card still asking for data at the end has not written either.
    card->received.clear();
    card->answers = {{0xAF}};
    // A 10-byte write fits one frame, so an 0xAF answer means the card wants more; that status is
    // returned.
    EXPECT_EQ(0xAF, df->writeData(1, 0, seq(0, 10), false, false, {}));
}

TEST(DESFireScripted, CardThatNeverStopsAskingForMoreFramesIsRefused)
{
    auto card = std::make_shared<ScriptCard>();
    Bench<ScriptCard> bench(card);
    auto df = bench.tag();
    struct Row {
        const char* name;
        Bytes answer;
        std::function<DESFire::Error()> call;
    } rows[] = {
        {"ReadData", hex("AF00"),
         [&] {
             Bytes out;
             return df->readData(1, 0, 0, out, false);
         }},
        {"ReadRecords", hex("AF00"),
         [&] {
             Bytes out;
             return df->readRecords(1, 0, 0, 8, out, false);
         }},
        {"GetApplicationIDs", hex("AF010203"),
         [&] {
             std::vector<uint32_t> aids;
             return df->getApplicationIDs(aids);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        card->received.clear();
        // 3000 answers that always ask for more. DESFire stops with 0xFFFE after at most 2000
        // frames.
        card->answers.assign(3000, r.answer);
        EXPECT_EQ(0xFFFE, r.call());
        EXPECT_GE(2000u, card->received.size()) << "the frames are bounded";
    }
}


TEST(DESFireScripted, HostAuthenticationRefusesAWrongRndA)
{
    auto card = std::make_shared<ScriptCard>();
    Bench<ScriptCard> bench(card);
    auto df = bench.tag();
    // The card sends encRndB 01..08, then 09..10 as its encRndA, which cannot decipher to the
    // host's rotated RndA.
    card->answers = {cat({0xAF}, seq(1, 8)), cat({0x00}, seq(9, 8))};
    // The mismatch is reported as 0xAE, and no session key is kept.
    EXPECT_EQ(0xAE, df->authenticate(0, Key2K));
    Bytes cryptogram = df->encodeDataEV1Full({0x0F}, {0x54});
    EXPECT_TRUE(cryptogram.empty()) << "no session key after a failed authentication";
}

// --- host-key authentication ---

TEST_F(DESFireFixture, HostKeyAuthenticationAgreesWithTheCard)
{
    struct Row {
        const char* name;
        Bytes key;
        bool singleDes;
    } rows[] = {
        {"2K3DES", Key2K, false},
        {"single DES in 16 bytes", hex("0011223344556677 0011223344556677"), true},
        {"zero key", ZeroKey, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        card.setKey(1, 2, r.key);
        ASSERT_EQ(0, df->authenticate(2, r.key));
        EXPECT_EQ(2, card.authenticatedKey());
        // The card made its session key on its own: both must agree, and the
        // layout follows the key kind.
        const Bytes& sk = card.sessionKey();
        ASSERT_EQ(16u, sk.size());
        // Single DES keys, the zero key among them, give a session key with equal halves; 2K3DES
        // gives different halves.
        EXPECT_EQ(r.singleDes, Bytes(sk.begin(), sk.begin() + 8) == Bytes(sk.begin() + 8, sk.end()));
        // The host's session key is proven by a key change the card accepts.
        const Bytes next = hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
        // Changing the authenticated key itself uses only the host's session key, so the card
        // accepts it only if both sides derived the same key.
        ASSERT_EQ(0, df->changeKey(2, next, {}));
        EXPECT_EQ(next, card.application(1).keys[2].value);
    }
}

TEST_F(DESFireFixture, WrongHostKeyFails)
{
    card.setKey(1, 0, Key2K);
    // A zero key against Key2K is refused, and no session key is left.
    EXPECT_EQ(0xAE, df->authenticate(0, ZeroKey));
    EXPECT_FALSE(card.authenticated());
    EXPECT_TRUE(df->encodeDataEV1Full({0x01}, {0x54}).empty());
    // Key 7 is beyond the application's three keys, and the card answers 0x40.
    EXPECT_EQ(0x40, df->authenticate(7, Key2K));
}

TEST_F(DESFireFixture, SamFormWithoutSamUsesTheDefaultKeyForTheKeyAsked)
{
    card.setKey(1, 0, Key2K); // key 0 is not the factory key any more
    // Without a SAM, the SAM form authenticates the key number asked with the default key,
    // ignoring SAM entry 0x10.
    EXPECT_EQ(0, df->authenticate(2, 0x10, 0x00, false, 0));
    EXPECT_EQ(2, card.authenticatedKey()) << "the key number asked, not key 0";

    const Bytes configured = hex("1111111111111111 2222222222222222");
    card.setKey(1, 1, configured);
    // setDefaultKey replaces that key for later authentications.
    df->setDefaultKey(configured);
    EXPECT_EQ(0, df->authenticate(1, 0x10, 0x00, false, 0));
    EXPECT_EQ(1, card.authenticatedKey());
}

TEST(DESFireAes, TwoPartAuthenticationWithTheCallersCryptography)
{
    Bench<SimDESFire> bench(std::make_shared<SimDESFire>());
    SimDESFire& card = *bench.card;
    const Bytes key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    card.addApplication(0x00A0A0, 0x0F, SimDESFire::KeyType::AES, 2);
    card.setKey(0x00A0A0, 1, key);
    auto df = bench.tag();
    ASSERT_EQ(0, df->selectApplication(0x00A0A0));

    // spoil flips one bit in the cryptogram. The function returns at the first nonzero status.
    auto run = [&](bool spoil) {
        Bytes encRndB;
        DESFire::Error st = df->authenticateAESPart1(1, encRndB);
        if (st != 0)
            return st;
        EXPECT_EQ(16u, encRndB.size());
        // EV1 AES: one CBC chain through the whole exchange.
        Bytes rndB = opensslAesCbc(false, key, Bytes(16, 0), encRndB);
        Bytes rndA = seq(0xA0, 16);
        // RndB rotated left by one byte: byte 0 moves to the end.
        Bytes rot = cat(Bytes(rndB.begin() + 1, rndB.end()), {rndB[0]});
        Bytes cryptogram = opensslAesCbc(true, key, encRndB, cat(rndA, rot));
        // Byte 20 lies in the second 16-byte block, the rotated RndB. The card's deciphered copy
        // no longer matches, and it refuses with 0xAE.
        if (spoil)
            cryptogram[20] ^= 0x01;
        Bytes encRndA;
        st = df->authenticateAESPart2(cryptogram, encRndA);
        if (st != 0)
            return st;
        // The card's answer is chained on the last cryptogram block as IV. It must decipher to
        // RndA rotated left.
        Bytes rndA2 = opensslAesCbc(false, key, Bytes(cryptogram.end() - 16, cryptogram.end()), encRndA);
        EXPECT_EQ(cat(Bytes(rndA.begin() + 1, rndA.end()), {rndA[0]}), rndA2);
        return st;
    };
    ASSERT_EQ(0, run(false));
    EXPECT_EQ(1, card.authenticatedKey());
    EXPECT_EQ(0xAE, run(true));
    EXPECT_FALSE(card.authenticated());
    Bytes out;
    // Key 5 of an application with two keys gives 0x40 at part 1.
    EXPECT_EQ(0x40, df->authenticateAESPart1(5, out));
}

TEST(DESFireCard, VersionBannerAndCardUID)
{
    Bench<SimDESFire> bench(std::make_shared<SimDESFire>());
    auto df = bench.tag();
    DESFire::Version v;
    ASSERT_EQ(0, df->getVersion(v));
    EXPECT_EQ(SimDESFire::DefaultUid, v.uid);
    const std::string text = v.toString();
    EXPECT_EQ(0u, text.find("--- DESFire EV1 (4K) -------------------------\n"
                            "UID          : 04527A1AC25C80\n"
                            "Vendor ID    : NXP (4)\n"
                            "Hardware     : v1.0 (1/1)\n"
                            "Software     : v1.4 (1/1)\n"
                            "Storage size : 4096 byte(s)\n"
                            "Production   : 2019 (wk 37)\n"
                            "Protocol     : 5\n"
                            "----------------------------------------------"))
        << text;
    // The banner ends with its dash line and no trailing newline.
    EXPECT_EQ('-', text.back());

    Bytes uid;
    // Before any authentication the card refuses to give its UID with 0xAE.
    EXPECT_EQ(0xAE, df->getCardUID(uid)) << "the card gives its UID after an authentication only";
    ASSERT_EQ(0, df->authenticate(0, ZeroKey));
    ASSERT_EQ(0, df->getCardUID(uid));
    EXPECT_EQ(SimDESFire::DefaultUid, uid);
}

TEST(DESFireCard, StorageSizeOfTheBannerFromAnyCardByte)
{
    auto card = std::make_shared<ScriptCard>();
    Bench<ScriptCard> bench(card);
    auto df = bench.tag();
    struct Row {
        uint8_t sizeByte;
        const char* storage;
    } rows[] = {
        {0x16, "2048"}, {0x18, "4096"}, {0x19, "4096"}, {0x1A, "8192"},
        // Whatever a card says: the banner never shifts beyond its number.
        {0x40, "4294967296"}, {0x80, "0"}, {0xFF, "0"},
    };
    // The rows fit a size of 2 to the power of the byte shifted right by one. 0x16 gives 11, so
    // 2048; 0x18 and 0x19 give 12, so 4096; 0x40 gives 32, so 4294967296. From 0x80 the exponent
    // reaches 64 or more, and the size shown is 0.
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.sizeByte));
        Bytes hw = hex("AF 04 01 01 01 00 00 05");
        // Index 6 of the first answer, after status and six bytes, is the hardware storage byte.
        hw[6] = r.sizeByte;
        card->answers = {hw, hex("AF 04 01 01 01 04 18 05"), cat({0x00}, cat(SimDESFire::DefaultUid, seq(1, 7)))};
        DESFire::Version v;
        ASSERT_EQ(0, df->getVersion(v));
        EXPECT_NE(std::string::npos, v.toString().find(std::string("Storage size : ") + r.storage + " byte(s)\n"));
    }
}

// --- key changes ---

TEST_F(DESFireFixture, ChangeKeyOfTheAuthenticatedKeyAndOfAnother)
{
    // Settings 0x0F replace the fixture's 0xEF, so key 0 may change key 2.
    card.application(1).settings = 0x0F; // key 0 changes every key
    ASSERT_EQ(0, df->authenticate(0, ZeroKey));
    // Another key: the new key XOR the old one, with the new key's CRC32.
    ASSERT_EQ(0, df->changeKey(2, Key2K, ZeroKey));
    EXPECT_EQ(Key2K, card.application(1).keys[2].value);
    EXPECT_EQ(0, df->authenticate(2, Key2K));

    // The authenticated key itself: the new key as it is; the card ends the
    // session.
    ASSERT_EQ(0, df->authenticate(0, ZeroKey));
    const Bytes k0 = hex("A0A1A2A3A4A5A6A7 B0B1B2B3B4B5B6B7");
    // Changing the authenticated key needs no old key.
    ASSERT_EQ(0, df->changeKey(0, k0, {}));
    EXPECT_EQ(k0, card.application(1).keys[0].value);
    EXPECT_FALSE(card.authenticated());
    EXPECT_EQ(0xAE, df->authenticate(0, ZeroKey));
    EXPECT_EQ(0, df->authenticate(0, k0));
}

TEST_F(DESFireFixture, ChangeKeyNeverSendsAKeyInClear)
{
    // Without a session key changeKey returns 0xFFFF before sending anything, and key 1 keeps its
    // zero value.
    EXPECT_EQ(0xFFFF, df->changeKey(1, Key2K, {}));
    EXPECT_TRUE(card.frames().empty()) << "nothing is sent without a session key";
    EXPECT_EQ(ZeroKey, card.application(1).keys[1].value);
}

TEST_F(DESFireFixture, ChangeKeySettingsUnderTheSessionKey)
{
    // Without a session or SAM the settings would go plain: refused.
    EXPECT_EQ(0xFFFF, df->changeKeySettings(allFlags()));
    EXPECT_TRUE(card.frames().empty());

    ASSERT_EQ(0, df->authenticate(0, ZeroKey));
    DESFire::KeySettings1 s{true, true, false, true, 0x0E};
    ASSERT_EQ(0, df->changeKeySettings(s));
    EXPECT_EQ(0xEB, card.application(1).settings);
}

TEST_F(DESFireFixture, EncodeDataEV1FullBlockLayout)
{
    ASSERT_EQ(0, df->authenticate(0, ZeroKey));
    // One byte plus a four-byte CRC is 5 bytes, padded to 8. Five data bytes give 9, padded to 16;
    // sixteen give 20, padded to 24. The command bytes change only the CRC, not the length.
    Bytes c = df->encodeDataEV1Full({0x0F}, {0x54});
    EXPECT_EQ(8u, c.size()) << "0x0F, four CRC bytes and three zero bytes";
    EXPECT_EQ(16u, df->encodeDataEV1Full(seq(0, 5), {0x54}).size());
    EXPECT_EQ(24u, df->encodeDataEV1Full(seq(0, 16), {0xC4, 0x01}).size());
}

// --- applications and files ---

TEST(DESFireCard, ApplicationsAreCreatedListedOverTwoFramesAndDeleted)
{
    Bench<SimDESFire> bench(std::make_shared<SimDESFire>());
    auto df = bench.tag();
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < 28; ++i) {
        // 28 distinct AIDs, 0x100000 plus a multiple of 0x010203.
        const uint32_t aid = 0x100000 + i * 0x010203;
        ASSERT_EQ(0, df->createApplication(aid, allFlags(), {2})) << i;
        want.push_back(aid);
    }
    // A duplicate AID gives 0xDE, and a 29th application gives 0xCE.
    EXPECT_EQ(0xDE, df->createApplication(want[3], allFlags(), {2}));
    EXPECT_EQ(0xCE, df->createApplication(0x00ABCD, allFlags(), {2}));

    bench.card->clearFrames();
    std::vector<uint32_t> aids;
    ASSERT_EQ(0, df->getApplicationIDs(aids));
    EXPECT_EQ(want, aids);
    ASSERT_EQ(2u, bench.card->frames().size());
    // The first answer holds 19 three-byte AIDs (58 bytes with status) and the second the
    // remaining 9.
    EXPECT_EQ(1u + 19 * 3, bench.card->frames()[0].answer.size());
    EXPECT_EQ(1u + 9 * 3, bench.card->frames()[1].answer.size());

    EXPECT_EQ(0, df->deleteApplication(want[0]));
    EXPECT_FALSE(bench.card->hasApplication(want[0]));
    // Selecting the deleted application fails with 0xA0, while the next one still selects.
    EXPECT_EQ(0xA0, df->selectApplication(want[0]));
    EXPECT_EQ(0, df->selectApplication(want[1]));

    DESFire::KeySettings1 s1;
    DESFire::KeySettings2 s2;
    ASSERT_EQ(0, df->getKeySettings(s1, s2));
    EXPECT_EQ(0x0F, s1.encode());
    EXPECT_EQ(2, s2.numberOfKeys);
}

TEST_F(DESFireFixture, FileSettingsOfEachKind)
{
    ASSERT_EQ(0, df->createDataFile(10, DESFire::Plain, 0x1234, 0x000120));
    ASSERT_EQ(0, df->createBackupFile(11, DESFire::MACed, 0xE0E0, 64));
    ASSERT_EQ(0, df->createValueFile(12, DESFire::Enciphered, 0x3210, 10, 5000, 70, true, false));
    ASSERT_EQ(0, df->createLinearRecordFile(13, DESFire::Plain, 0xEEEE, 12, 4));
    ASSERT_EQ(0, df->createCyclicRecordFile(14, DESFire::MACed, 0xEEEE, 20, 6));
    ASSERT_EQ(0, df->writeRecord(13, 0, seq(1, 12), false, false));
    ASSERT_EQ(0, df->commitTransaction());

    DESFire::FileSettings s;
    ASSERT_EQ(0, df->getFileSettings(10, s));
    EXPECT_EQ(0, s.fileType);
    EXPECT_EQ(DESFire::Plain, s.commSet);
    EXPECT_EQ(0x1234, s.accessRights);
    // Size 0x000120 reads back as 288.
    EXPECT_EQ(288u, s.fileSize);

    ASSERT_EQ(0, df->getFileSettings(11, s));
    EXPECT_EQ(1, s.fileType);
    EXPECT_EQ(DESFire::MACed, s.commSet);
    EXPECT_EQ(64u, s.fileSize);

    ASSERT_EQ(0, df->getFileSettings(12, s));
    EXPECT_EQ(2, s.fileType);
    EXPECT_EQ(DESFire::Enciphered, s.commSet);
    EXPECT_EQ(0x3210, s.accessRights);
    EXPECT_EQ(10, s.lowerLimit);
    EXPECT_EQ(5000, s.upperLimit);
    EXPECT_EQ(0, s.limitedCreditValue);
    EXPECT_TRUE(s.limitedCreditEnabled);

    ASSERT_EQ(0, df->getFileSettings(13, s));
    EXPECT_EQ(3, s.fileType);
    EXPECT_EQ(12u, s.recordSize);
    EXPECT_EQ(4u, s.maxRecords);
    // One record written and committed to file 13.
    EXPECT_EQ(1u, s.currentRecords);

    ASSERT_EQ(0, df->getFileSettings(14, s));
    EXPECT_EQ(4, s.fileType);
    EXPECT_EQ(20u, s.recordSize);
    EXPECT_EQ(6u, s.maxRecords);
    EXPECT_EQ(0u, s.currentRecords);

    EXPECT_EQ(0xF0, df->getFileSettings(20, s));
    Bytes ids;
    ASSERT_EQ(0, df->getFileIDs(ids));
    // The fixture's files 1, 2, 3, 4 and 6, then the five new files 10 to 14.
    EXPECT_EQ(hex("0102030406 0A0B0C0D0E"), ids);
    EXPECT_EQ(0, df->deleteFile(10));
    EXPECT_EQ(0xF0, df->getFileSettings(10, s));
}

TEST_F(DESFireFixture, StandardDataIsWrittenAndReadOverAdditionalFrames)
{
    const Bytes data = seq(0x20, 90);
    ASSERT_EQ(0, df->writeData(1, 5, data, false, false, {}));
    card.clearFrames();
    Bytes out;
    ASSERT_EQ(0, df->readData(1, 5, 90, out, false));
    EXPECT_EQ(data, out);
    // 90 bytes come back as 59 and 31 data bytes.
    EXPECT_EQ(2u, card.frames().size()) << "59 data bytes per answer frame";
    // Ten bytes at offset 95 would end past the 100-byte file. Both write and read fail with 0xBE,
    // and the read leaves out empty.
    EXPECT_EQ(0xBE, df->writeData(1, 95, seq(0, 10), false, false, {}));
    out.clear();
    EXPECT_EQ(0xBE, df->readData(1, 95, 10, out, false));
    EXPECT_TRUE(out.empty());
}

TEST_F(DESFireFixture, BackupFileChangesWaitForCommitAndAbortDropsThem)
{
    ASSERT_EQ(0, df->writeData(3, 0, seq(1, 16), false, false, {}));
    Bytes out;
    ASSERT_EQ(0, df->readData(3, 0, 16, out, false));
    EXPECT_EQ(Bytes(16, 0xAA), out) << "uncommitted data is not read back";
    ASSERT_EQ(0, df->abortTransaction());
    // After the abort nothing is pending, so commit gives 0x0C.
    ASSERT_EQ(0x0C, df->commitTransaction()) << "nothing left to commit";

    ASSERT_EQ(0, df->writeData(3, 4, seq(7, 4), false, false, {}));
    ASSERT_EQ(0, df->commitTransaction());
    out.clear();
    ASSERT_EQ(0, df->readData(3, 0, 16, out, false));
    // Only bytes 4 to 7 change, to 07..0A; the rest stay 0xAA.
    EXPECT_EQ(cat(cat(Bytes(4, 0xAA), seq(7, 4)), Bytes(8, 0xAA)), out);
}

TEST_F(DESFireFixture, ValuesAreCreditedDebitedAndCommitted)
{
    uint32_t v = 0;
    ASSERT_EQ(0, df->credit(4, 50, false, false, false, {}));
    ASSERT_EQ(0, df->debit(4, 20, false, false, false, {}));
    ASSERT_EQ(0, df->getValue(4, v, false));
    EXPECT_EQ(100u, v) << "pending until commit";
    ASSERT_EQ(0, df->commitTransaction());
    ASSERT_EQ(0, df->getValue(4, v, false));
    EXPECT_EQ(130u, v);

    // 131 is more than 130 above the lower limit 0, and 130 + 871 = 1001 exceeds the upper limit
    // 1000.
    EXPECT_EQ(0xBE, df->debit(4, 131, false, false, false, {}));
    EXPECT_EQ(0xBE, df->credit(4, 871, false, false, false, {}));
    ASSERT_EQ(0, df->debit(4, 30, false, false, false, {}));
    ASSERT_EQ(0, df->abortTransaction());
    ASSERT_EQ(0, df->getValue(4, v, false));
    EXPECT_EQ(130u, v);

    // LimitedCredit gives back at most what the last committed debits took.
    ASSERT_EQ(0, df->debit(4, 30, false, false, false, {}));
    ASSERT_EQ(0, df->commitTransaction());
    // The last committed debit was 30, so 31 is refused and 30 restores 130.
    EXPECT_EQ(0xBE, df->limitedCredit(4, 31));
    ASSERT_EQ(0, df->limitedCredit(4, 30));
    ASSERT_EQ(0, df->commitTransaction());
    ASSERT_EQ(0, df->getValue(4, v, false));
    EXPECT_EQ(130u, v);
}

TEST_F(DESFireFixture, RecordsAreWrittenReadAndCleared)
{
    for (uint8_t i = 0; i < 3; ++i) {
        // Records 00..07, 08..0F and 10..17, each committed before the next write.
        ASSERT_EQ(0, df->writeRecord(6, 0, seq(static_cast<uint8_t>(i * 8), 8), false, false));
        ASSERT_EQ(0, df->commitTransaction());
    }
    EXPECT_EQ(0xBE, df->writeRecord(6, 0, seq(0, 8), false, false)) << "a full linear file";
    Bytes out;
    ASSERT_EQ(0, df->readRecords(6, 0, 1, 8, out, false));
    EXPECT_EQ(seq(16, 8), out) << "offset 0 is the newest record";
    out.clear();
    ASSERT_EQ(0, df->readRecords(6, 0, 0, 8, out, false));
    // Count 0 reads every record, oldest first.
    EXPECT_EQ(seq(0, 24), out);

    ASSERT_EQ(0, df->clearRecordFile(6));
    ASSERT_EQ(0, df->commitTransaction());
    out.clear();
    // After the clear is committed, the file has no record to read.
    EXPECT_EQ(0xBE, df->readRecords(6, 0, 1, 8, out, false));
}

TEST_F(DESFireFixture, CyclicRecordFileDropsItsOldestRecord)
{
    // A cyclic file with room for three 4-byte records.
    ASSERT_EQ(0, df->createCyclicRecordFile(7, DESFire::Plain, 0xEEEE, 4, 3));
    for (uint8_t i = 0; i < 4; ++i) {
        ASSERT_EQ(0, df->writeRecord(7, 0, Bytes(4, i), false, false));
        ASSERT_EQ(0, df->commitTransaction());
    }
    Bytes out;
    ASSERT_EQ(0, df->readRecords(7, 0, 0, 4, out, false));
    // After four writes only the two newest come back, oldest first; records 0 and 1 are gone.
    EXPECT_EQ(cat(Bytes(4, 2), Bytes(4, 3)), out);
}

// --- faults ---

TEST_F(DESFireFixture, CardLeavingMidWriteKeepsCommittedDataOnly)
{
    // The first transaction commits backup bytes 0x11 and a credit of 5, so the value is 105.
    ASSERT_EQ(0, df->writeData(3, 0, Bytes(16, 0x11), false, false, {}));
    ASSERT_EQ(0, df->credit(4, 5, false, false, false, {}));
    ASSERT_EQ(0, df->commitTransaction());

    // A second transaction: the card leaves on the second frame of a long
    // write, after a value change.
    ASSERT_EQ(0, df->credit(4, 7, false, false, false, {}));
    ASSERT_EQ(0, df->writeData(3, 0, Bytes(16, 0x22), false, false, {}));
    SimFault leave;
    leave.kind = SimFault::CardLeaves;
    // The fault hits the card at the first 0xAF frame, the second frame of the 100-byte write.
    leave.command = 0xAF;
    bench.driver->injectFault(leave);
    EXPECT_EQ(0xFFFD, df->writeData(1, 0, seq(0, 100), false, false, {}));
    // The commit fails the same way because the card has left the field.
    EXPECT_EQ(0xFFFD, df->commitTransaction());

    // Back in the field.
    bench.driver->putCard(bench.card);
    ASSERT_TRUE(bench.select());
    ASSERT_EQ(0, df->selectApplication(1));
    uint32_t v = 0;
    ASSERT_EQ(0, df->getValue(4, v, false));
    // The uncommitted credit of 7 and the 0x22 backup data are lost.
    EXPECT_EQ(105u, v);
    Bytes out;
    ASSERT_EQ(0, df->readData(3, 0, 16, out, false));
    EXPECT_EQ(Bytes(16, 0x11), out);
    EXPECT_EQ(0x0C, df->commitTransaction()) << "nothing of the lost transaction survives";
}

TEST_F(DESFireFixture, TornCommitLeavesTheCommittedState)
{
    ASSERT_EQ(0, df->debit(4, 40, false, false, false, {}));
    SimFault torn;
    torn.kind = SimFault::TornWrite;
    torn.command = 0xC7;
    bench.driver->injectFault(torn);
    // A torn commit returns 0xFFFD, and the debit of 40 is not applied.
    EXPECT_EQ(0xFFFD, df->commitTransaction());
    bench.driver->putCard(bench.card);
    ASSERT_TRUE(bench.select());
    ASSERT_EQ(0, df->selectApplication(1));
    uint32_t v = 0;
    ASSERT_EQ(0, df->getValue(4, v, false));
    EXPECT_EQ(100u, v);
}

TEST_F(DESFireFixture, LostFrameInAChainedWriteIsATimeout)
{
    SimFault lost;
    lost.kind = SimFault::NoAnswer;
    lost.command = 0xAF;
    // No answer to the second frame of a 100-byte write gives a timeout, 0xFFFD.
    bench.driver->injectFault(lost);
    EXPECT_EQ(0xFFFD, df->writeData(1, 0, seq(0, 100), false, false, {}));
}

// --- protection that needs a SAM ---

TEST_F(DESFireFixture, WithoutSamProtectedDataIsRefusedNotSentPlain)
{
    struct Row {
        const char* name;
        std::function<DESFire::Error(DESFire&)> call;
        // sends tells whether the card is expected to see a frame. Writes and key changes stop
        // before sending; reads may ask the card but must discard its answer.
        bool sends;
    } rows[] = {
        {"enciphered write", [](DESFire& d) { return d.writeData(1, 0, seq(0, 8), true, false, {}); }, false},
        {"MACed write", [](DESFire& d) { return d.writeData(1, 0, seq(0, 8), false, true, {}); }, false},
        {"MACed record", [](DESFire& d) { return d.writeRecord(6, 0, seq(0, 8), false, true); }, false},
        {"enciphered credit", [](DESFire& d) { return d.credit(4, 1, true, false, false, {}); }, false},
        {"MACed debit", [](DESFire& d) { return d.debit(4, 1, false, true, false, {}); }, false},
        {"reload MAC without Harlo SAM", [](DESFire& d) { return d.debit(4, 1, false, true, true, {}); }, false},
        // A ready-made MAC would get the card to act, with nobody to check its answer.
        {"write with a ready-made MAC",
         [](DESFire& d) { return d.writeData(1, 0, seq(0, 8), false, true, {1, 2, 3, 4}); }, false},
        {"credit with a ready-made MAC", [](DESFire& d) { return d.credit(4, 1, false, true, false, {1, 2, 3, 4}); },
         false},
        {"SAM key change", [](DESFire& d) { return d.changeKeyPICC(0x01, 1, false, 1, 0, 2, 0); }, false},
        {"Harlo counter", [](DESFire& d) { return d.increaseHarlocardCounter(); }, false},
        {"Harlo reload authentication",
         [](DESFire& d) {
             Bytes out;
             return d.authForReload(1, 1, 0, {}, 2, {}, {}, {}, out);
         },
         false},
        {"enciphered read",
         [](DESFire& d) {
             Bytes out;
             DESFire::Error e = d.readData(2, 0, 8, out, true);
             // 0x4242 marks any data handed out; it cannot match the expected 0xFFFF.
             return out.empty() ? e : DESFire::Error(0x4242);
         },
         true},
        {"enciphered value",
         [](DESFire& d) {
             uint32_t v = 7;
             DESFire::Error e = d.getValue(4, v, true);
             return v == 7 ? e : DESFire::Error(0x4242);
         },
         true},
        {"MACed read",
         [](DESFire& d) {
             Bytes out;
             DESFire::Error e = d.readData(2, 0, 8, out, false, true);
             return out.empty() ? e : DESFire::Error(0x4242);
         },
         true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        card.clearFrames();
        EXPECT_EQ(0xFFFF, r.call(*df));
        EXPECT_EQ(r.sends, !card.frames().empty());
    }
    uint32_t a, b, c, d, e;
    // getSAMbalance without a SAM returns 0xFFFF.
    EXPECT_EQ(0xFFFF, df->getSAMbalance(a, b, c, d, e));
}

// --- logging ---

TEST(DESFireLog, SessionKeysAndRandomNumbersNeverReachTheLog)
{
    // The new key given to changeKey. Neither its hex form nor its first four bytes may appear in
    // any log line.
    const Bytes cryptogramPlainKey = hex("5A5A5A5A5A5A5A5A 3C3C3C3C3C3C3C3C");
    NfcLogCapture cap = captureNfcLog([&] {
        NFC::Log::enable(NFC::Log::Card);
        NFC::Log::enable(NFC::Log::ISO14443);
        Bench<SimDESFire> bench(std::make_shared<SimDESFire>());
        auto df = bench.tag();
        if (df->authenticate(0, ZeroKey) != 0)
            return;
        df->changeKey(0, cryptogramPlainKey, {});
    });
    // The test skips when the capture could not set up its own log sink.
    if (!cap.sandboxed)
        GTEST_SKIP() << "no private log sink could be set up";
    bool sawSessionLine = false;
    const std::string key = String::toHex(cryptogramPlainKey);
    for (const auto& line : cap.lines) {
        EXPECT_EQ(std::string::npos, line.find(key)) << line;
        EXPECT_EQ(std::string::npos, line.find(key.substr(0, 8))) << line;
        // Random numbers, cryptograms and keys show their length and a mask.
        const size_t at = line.find("-- ");
        // Lines starting with these labels must show only asterisks after their "(length) " part.
        if (at != std::string::npos && (line.find("-- Rnd") == at || line.find("-- Session") == at ||
                                        line.find("-- Value") == at || line.find("-- Plain") == at)) {
            const size_t colon = line.find(") ", at);
            ASSERT_NE(std::string::npos, colon) << line;
            EXPECT_EQ(std::string::npos, line.find_first_not_of('*', colon + 2)) << line;
        }
        if (line.find("-- Session Key  : (16) ") != std::string::npos)
            sawSessionLine = true;
        if (line.find("-- CRC     : ") != std::string::npos) {
            // A CRC over a key must be masked as 0x********.
            EXPECT_NE(std::string::npos, line.find("0x********")) << "a CRC over a key tells part of it";
        }
    }
    // Proves the session key line was logged, masked, so the checks above had lines to test.
    EXPECT_TRUE(sawSessionLine);
}
