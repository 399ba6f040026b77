// NFC::Harlosam card-transaction and administration commands: the frames
// each command sends, how it takes its answer, and its size guards. The
// answers here are scripted, so every row shows the framing on its own.

#include "HarloSamBench.h"

#include <gtest/gtest.h>

#include <functional>

using namespace HarloSamTest;

namespace {

using Code = Harlosam::ErrorCode;

// Casts a raw status word to ErrorCode by value. A command returns a status word it did not expect
// as its own result, so a refused call is expected to return, for example, sw(0x6982) rather than
// a named code.
Code sw(int v)
{
    return static_cast<Code>(v);
}

// Fixed inputs of the table.
const Bytes Div = seq(0xD0, 8);
// These tests read seq(a, n) as n bytes counting up from a: the record tests find bytes 17 to 20
// of seq(0, 29) parsed as 0x11121314. Div is the 8-byte diversification that several frames carry
// after their leading bytes, and the guards refuse 7 bytes.
const Bytes Rnd8 = seq(0x10, 8);
// The 16-byte challenge doubles authenticatePICCPart1's answer. P3 rises from 0x12 to 0x1A and the
// expected 61xx rises from 0x6110 to 0x6120.
const Bytes Rnd16 = seq(0x10, 16);
// Seven bytes is the UID length the commands take here; the guards refuse 6 and 8.
const Bytes Uid = seq(0x04, 7);
// Counters, prices and amounts are all given four bytes in these tests, and the guards refuse 3 or
// 5 bytes in those fields.
const Bytes Counter = hex("00000007");
// Twelve plain bytes pass both ticket ciphers, while TPASS refuses 13 and TVALUE refuses 11.
const Bytes Plain = seq(0xA0, 12);
// The 16-byte ciphertext for the decipher commands; decryptTpassData refuses 15 bytes.
const Bytes Enc16 = seq(0xB0, 16);
// The 8-byte SAM id of the administration commands; the guards refuse 7 and 9 bytes.
const Bytes SamId = seq(0x50, 8);
// The 8-byte host random; onlineAuth refuses 7 bytes and reloadSAM refuses an empty one.
const Bytes HostRandom = seq(0x60, 8);
// The 4-byte signature; updateIssuer refuses 3 bytes and reloadSAM refuses 5.
const Bytes Sign2 = hex("51525354");

// The fields go out in declaration order with integers big-endian: 01 02 03, the 8-byte idEp, then
// 01020304, 000000FA and A0B0C0D0. That is 3 + 8 + 12 = 23 bytes, so P3 is 0x17.
Harlosam::SindRequest sindRequest()
{
    Harlosam::SindRequest r;
    r.idCenter = 1;
    r.vkset = 2;
    r.trt = 3;
    r.idEp = seq(0xE0, 8);
    r.ntEp = 0x01020304;
    r.mDa = 0x000000FA;
    r.balEp = 0xA0B0C0D0;
    return r;
}

// The request is serialized as five four-byte big-endian values, then the 7-byte date, sign2 and
// hostRandom. That is 20 + 7 + 4 + 8 = 39 bytes, so P3 is 0x27. valueBal 1000 goes out as
// 000003E8.
Harlosam::SAMreloadReq reloadRequest()
{
    Harlosam::SAMreloadReq r;
    r.valueBal = 1000;
    r.countBal = 2;
    r.daysBal = 3;
    r.minutesBal = 4;
    r.hostTransSN = 0x11223344;
    r.date = hex("20240315123456");
    r.sign2 = Sign2;
    r.hostRandom = HostRandom;
    return r;
}

// The shape of a row's scripted answer. It decides whether a second frame, GET RESPONSE, has to
// follow the command.
enum class Answer {
    Status,      // a status word only, 9000 expected
    GetResponse, // 61xx, then GET RESPONSE
    Direct,      // the data with 9000
};

// One command under test. call runs it against a Harlosam and passes out for commands whose answer
// is a byte vector. frame is the exact first frame the command must send.
struct Row {
    const char* name;
    std::function<Code(Harlosam&, Bytes&)> call;
    std::string frame; // CLA INS P1 P2 P3 and data as hex
    Answer answer;
    // Its low byte becomes the Le of the GET RESPONSE frame.
    int expectedSW;   // the 61xx of GetResponse rows
    // The exact data length the command accepts; the tests also send one byte more and one byte
    // less, and both must be refused.
    size_t replySize; // GetResponse and Direct rows
};

// Frames are written as hex with spaces between fields, which hex() is relied on to skip, and byte
// 1 of each frame is INS. In rows that send data, P3 equals the data length. For example,
// authenticatePICCPart1 sends 01 02, the 8-byte Div and the 8-byte challenge: 18 bytes, P3 0x12,
// with a 16-byte answer.
std::vector<Row> commandTable()
{
    const std::string div = toHex(Div), uid = toHex(Uid), plain = toHex(Plain), enc = toHex(Enc16);
    const std::string samId = toHex(SamId), hostRandom = toHex(HostRandom), sign2 = toHex(Sign2);
    // One 28-byte key block, the size addUpdateKeySet sends in each frame.
    const Bytes key28 = seq(0x30, 28);
    // 66 parameter bytes. The updateParameter row splits them into 2 and 64 bytes, and they must
    // come out joined again in the frame.
    const Bytes param = seq(0x70, 66);
    return {
        // ---- card transactions
        {"authenticatePICCPart1, 8-byte challenge",
         [](Harlosam& s, Bytes& o) { return s.authenticatePICCPart1(0x35, Rnd8, Div, 0x01, 0x02, o); },
         "800A350012 0102" + div + toHex(Rnd8), Answer::GetResponse, 0x6110, 16},
        {"authenticatePICCPart1, 16-byte challenge",
         [](Harlosam& s, Bytes& o) { return s.authenticatePICCPart1(0x35, Rnd16, Div, 0x01, 0x02, o); },
         "800A35001A 0102" + div + toHex(Rnd16), Answer::GetResponse, 0x6120, 32},
        {"authenticatePICCPart2",
         [](Harlosam& s, Bytes&) { return s.authenticatePICCPart2(seq(0x20, 8)); },
         "800A000008" + toHex(seq(0x20, 8)), Answer::Status, 0, 0},
        {"initSAMforCardReload, trt 9",
         [](Harlosam& s, Bytes& o) { return s.initSAMforCardReload(0x35, Rnd8, Div, 0x01, 0x02, 9, o); },
         "8052350112 0102" + div + toHex(Rnd8), Answer::GetResponse, 0x6110, 16},
        {"debitSAMforCardReload, trt 2",
         [](Harlosam& s, Bytes& o) {
             // The reload table codes trt 2 as 00, so P2 is 00 while the raw 02 still travels in
             // the data after 01 02. The data is 3 + 8 + 4 + 4 + 8 + 6 = 33 bytes, so P3 is 0x21,
             // and the answer is 0x34 = 52 bytes.
             return s.debitSAMforCardReload(0x01, 0x02, 2, Div, hex("00000005"), hex("000003E8"), seq(0x20, 8),
                                            hex("0C05E8030000"), o);
         },
         "8054000021 010202" + div + "00000005 000003E8" + toHex(seq(0x20, 8)) + "0C05E8030000", Answer::GetResponse,
         0x6134, 52},
        {"verifyMAC", [](Harlosam& s, Bytes&) { return s.verifyMAC(seq(0x00, 9)); },
         "805C000009" + toHex(seq(0x00, 9)), Answer::Status, 0, 0},
        {"generateMACforReload", [](Harlosam& s, Bytes& o) { return s.generateMACforReload(hex("3D10"), o); },
         "80E2000002 3D10", Answer::GetResponse, 0x6108, 8},
        {"generateMAC", [](Harlosam& s, Bytes& o) { return s.generateMAC(hex("DC1A01000000"), o); },
         "807C000006 DC1A01000000", Answer::GetResponse, 0x6108, 8},
        {"getSind",
         [](Harlosam& s, Bytes&) {
             // The answer lands in a record, so out stays empty and this row checks only the
             // framing. HarlosamRecords.SindResponse parses the 44-byte answer.
             Harlosam::SindResponse r;
             return s.getSind(sindRequest(), r);
         },
         "8018000017 010203" + toHex(seq(0xE0, 8)) + "01020304 000000FA A0B0C0D0", Answer::GetResponse, 0x612C, 44},
        {"checkIssueCertUL48",
         [](Harlosam& s, Bytes&) { return s.checkIssueCertUL48(0x20, 0x01, 0x01, Uid, hex("2A51"), hex("BEEF")); },
         "801020000D 0101" + uid + "2A51 BEEF", Answer::Status, 0, 0},
        {"encryptDecryptData, encrypt",
         [](Harlosam& s, Bytes& o) { return s.encryptDecryptData(0x23, 0x01, 0x00, Div, true, seq(0x90, 8), o); },
         "80E4230012 0100" + div + toHex(seq(0x90, 8)), Answer::GetResponse, 0x6108, 8},
        {"encryptDecryptData, decrypt",
         [](Harlosam& s, Bytes& o) { return s.encryptDecryptData(0x23, 0x01, 0x00, Div, false, Enc16, o); },
         "80E423011A 0100" + div + enc, Answer::GetResponse, 0x6110, 16},
        {"generateIssuerCert",
         [](Harlosam& s, Bytes& o) { return s.generateIssuerCert(0x01, 0x01, 0x20, seq(0x40, 11), o); },
         "807E000010 01010220 0B" + toHex(seq(0x40, 11)), Answer::GetResponse, 0x6102, 2},
        {"encryptTpassData, trt 9",
         [](Harlosam& s, Bytes& o) { return s.encryptTpassData(0x21, 0x01, 0x00, 9, Uid, Counter, Plain, o); },
         "80FC21011A 010009" + uid + toHex(Counter) + plain, Answer::GetResponse, 0x6110, 16},
        {"decryptTpassData",
         [](Harlosam& s, Bytes& o) { return s.decryptTpassData(0x21, 0x01, 0x00, Uid, Counter, Enc16, o); },
         "80FA21001D 0100" + uid + toHex(Counter) + enc, Answer::GetResponse, 0x610C, 12},
        {"encryptTvalueData, trt 11",
         [](Harlosam& s, Bytes& o) {
             // The ticket table codes trt 11 as 03, which lands in P2 after P1 0x21. The data is
             // 01 00 0B, the UID, price, remaining value and 12 plain bytes: 3 + 7 + 4 + 4 + 12 =
             // 30, so P3 is 0x1E.
             return s.encryptTvalueData(0x21, 0x01, 0x00, 11, Uid, hex("000001F4"), hex("0000001E"), Plain, o);
         },
         "80F621031E 01000B" + uid + "000001F4 0000001E" + plain, Answer::GetResponse, 0x613C, 60},
        {"decryptTvalueData",
         [](Harlosam& s, Bytes& o) { return s.decryptTvalueData(0x21, 0x01, 0x00, Uid, Counter, Enc16, o); },
         "80F421001D 0100" + uid + toHex(Counter) + enc, Answer::GetResponse, 0x610C, 12},
        // ---- administration
        {"initializeSAM type 3",
         [](Harlosam& s, Bytes&) {
             // These frames carry no data. The type is P1, and P3 is the answer length that type
             // expects: 29 for type 3, 28 for type 7 and 33 for type 10. The answer comes back
             // directly with 9000.
             Harlosam::SAMinitData d;
             return s.initializeSAM(3, d);
         },
         "802203001D", Answer::Direct, 0, 29},
        {"initializeSAM type 7",
         [](Harlosam& s, Bytes&) {
             Harlosam::SAMinitData d;
             return s.initializeSAM(7, d);
         },
         "802207001C", Answer::Direct, 0, 28},
        {"initializeSAM type 10",
         [](Harlosam& s, Bytes&) {
             Harlosam::SAMinitData d;
             return s.initializeSAM(10, d);
         },
         "80220A0021", Answer::Direct, 0, 33},
        {"addUpdateKeySet, add an issuer key set",
         [key28](Harlosam& s, Bytes& o) {
             // The first flag picks INS 74 over 76. The second flag adds the 07 byte after the SAM
             // id, giving 8 + 1 + 5 + 28 = 42 bytes and P3 0x2A, against 41 bytes without it. The
             // argument 0x10 becomes P2.
             return s.addUpdateKeySet(true, true, 0x07, SamId, 0x01, 0x02, 0x03, 0x10, 1, key28, o);
         },
         "807401102A" + samId + "07 01 02 03 10 01" + toHex(key28), Answer::Status, 0, 0},
        {"addUpdateKeySet, update a common key set",
         [key28](Harlosam& s, Bytes& o) {
             return s.addUpdateKeySet(false, false, 0x07, SamId, 0x01, 0x02, 0x03, 0x11, 1, key28, o);
         },
         "8076011129" + samId + "01 02 03 11 01" + toHex(key28), Answer::Status, 0, 0},
        {"updateParameter",
         [param](Harlosam& s, Bytes& o) {
             // The 91 data bytes are the SAM id, 02, the 66 rejoined parameter bytes, the host
             // random, CAFEBABE and the signature: 8 + 1 + 66 + 8 + 4 + 4 = 91, so P3 is 0x5B.
             return s.updateParameter(SamId, 0x02, Bytes(param.begin(), param.begin() + 2),
                                      Bytes(param.begin() + 2, param.end()), HostRandom, hex("CAFEBABE"), Sign2, o);
         },
         "802600005B" + samId + "02" + toHex(param) + hostRandom + "CAFEBABE" + sign2, Answer::GetResponse, 0x6104,
         4},
        {"initReloadSAM, load",
         [](Harlosam& s, Bytes&) {
             // Load uses INS 34 and unload uses B4. Both put the second argument in P1 and ask
             // with Le 0x73 for the 115-byte record.
             Harlosam::SAMinitReloadData d;
             return s.initReloadSAM(true, 0x03, d);
         },
         "8034030073", Answer::Direct, 0, 115},
        {"initReloadSAM, unload",
         [](Harlosam& s, Bytes&) {
             Harlosam::SAMinitReloadData d;
             return s.initReloadSAM(false, 0x03, d);
         },
         "80B4030073", Answer::Direct, 0, 115},
        {"reloadSAM, load",
         [](Harlosam& s, Bytes&) {
             // Unlike initReloadSAM, the second argument goes into P2 here. Load uses INS 36 and
             // unload uses B6, and both fetch a 67-byte record through GET RESPONSE.
             Harlosam::SAMreloadResp r;
             return s.reloadSAM(true, 0x03, reloadRequest(), r);
         },
         "8036000327 000003E8 00000002 00000003 00000004 11223344 20240315123456" + sign2 + hostRandom,
         Answer::GetResponse, 0x6143, 67},
        {"reloadSAM, unload",
         [](Harlosam& s, Bytes&) {
             Harlosam::SAMreloadResp r;
             return s.reloadSAM(false, 0x03, reloadRequest(), r);
         },
         "80B6000327 000003E8 00000002 00000003 00000004 11223344 20240315123456" + sign2 + hostRandom,
         Answer::GetResponse, 0x6143, 67},
        {"updateIssuer", [](Harlosam& s, Bytes& o) { return s.updateIssuer(SamId, 0x09, Sign2, o); },
         "807200000D" + samId + "09" + sign2, Answer::GetResponse, 0x6104, 4},
        {"onlineAuth", [](Harlosam& s, Bytes& o) { return s.onlineAuth(SamId, HostRandom, Sign2, o); },
         "802C000014" + samId + hostRandom + sign2, Answer::GetResponse, 0x6104, 4},
    };
}

// The INS of the row's first frame, which each scripted answer for that command is given.
uint8_t insOf(const Row& r)
{
    return hex(r.frame)[1];
}

} // namespace

// ---------------------------------------------------------------- the command table

TEST(HarlosamCommandTable, RequestAndAnswer)
{
    // For each row, this scripts the answer shape the row names and runs the command. It then
    // checks the result, the exact first frame and, for GetResponse rows, the GET RESPONSE frame
    // and the data handed over.
    for (const Row& r : commandTable()) {
        SCOPED_TRACE(r.name);
        // A fresh Bench per row keeps scripted answers and recorded frames from leaking into the
        // next command.
        Bench b;
        const int ins = insOf(r);
        // Reply data counting up from 0x80, sized exactly as the command expects.
        const Bytes reply = seq(0x80, r.replySize);
        switch (r.answer) {
        case Answer::Status:
            // A bare 9000 with no data, which a status-only command must accept.
            b.model->script({ins, false, 0x9000, {}});
            break;
        case Answer::GetResponse:
            // First a 61xx with no data, then the data with 9000 for INS C0, GET RESPONSE.
            b.model->script({ins, false, static_cast<uint16_t>(r.expectedSW), {}});
            b.model->script({0xC0, false, 0x9000, reply});
            break;
        case Answer::Direct:
            // The data arrives with 9000 on the first frame, so no GET RESPONSE may follow.
            b.model->script({ins, false, 0x9000, reply});
            break;
        }
        Bytes out;
        EXPECT_EQ(r.call(*b.sam, out), Harlosam::Success);
        const auto sent = b.sent();
        ASSERT_FALSE(sent.empty());
        // Compared as hex strings so that a mismatch prints both frames readably.
        EXPECT_EQ(toHex(sent[0]), toHex(hex(r.frame)));
        if (r.answer == Answer::GetResponse) {
            ASSERT_EQ(sent.size(), 2u);
            // GET RESPONSE is 00 C0 00 00 with Le taken from the low byte of the 61xx. For
            // example, 0x6134 asks for 0x34 = 52 bytes.
            EXPECT_EQ(sent[1], (Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(r.expectedSW & 0xFF)}));
            // Commands with a byte-vector answer hand it over whole.
            if (!out.empty()) {
                EXPECT_EQ(out, reply);
            }
        } else {
            // Status and Direct rows must stop after one frame.
            EXPECT_EQ(sent.size(), 1u);
        }
    }
}

TEST(HarlosamCommandTable, UnexpectedStatusWordIsTheResult)
{
    // Each command gets a status it does not expect: 6982 for Status and Direct rows, and 9000
    // where a 61xx should come.
    for (const Row& r : commandTable()) {
        SCOPED_TRACE(r.name);
        Bench b;
        const int ins = insOf(r);
        // 9000 where a 61xx is expected is an error as well.
        const int status = r.answer == Answer::GetResponse ? 0x9000 : 0x6982;
        b.model->script({ins, false, static_cast<uint16_t>(status), {}});
        // The 0xEE sentinel shows that a refused command writes nothing to out.
        Bytes out = {0xEE};
        // The status word itself comes back as the result, e.g. sw(0x9000) for a GetResponse row.
        EXPECT_EQ(r.call(*b.sam, out), sw(status));
        EXPECT_EQ(b.model->frames().size(), 1u) << "no GET RESPONSE after a refusal";
        EXPECT_EQ(out, Bytes{0xEE});
    }
}

// 00 00 is no status word of the SAM's: it must not read as success, and
// the (empty) answer behind it must not be read.
TEST(HarlosamCommandTable, ZeroStatusWordIsAMalformedAnswer)
{
    // Every row, whatever its answer shape, must report 00 00 as WrongResponseSize and leave out
    // untouched.
    for (const Row& r : commandTable()) {
        SCOPED_TRACE(r.name);
        Bench b;
        b.model->script({insOf(r), false, 0x0000, {}});
        Bytes out = {0xEE};
        EXPECT_EQ(r.call(*b.sam, out), Harlosam::WrongResponseSize);
        EXPECT_EQ(out, Bytes{0xEE});
    }
    // The five reads of the balance, the first one answered 00 00.
    Bench b;
    // The first of getSAMbalance's reads, INS 56, is the one answered 00 00, so the balance read
    // must fail at once.
    b.model->script({0x56, false, 0x0000, {}});
    Harlosam::SAMbalanceData d;
    EXPECT_EQ(b.sam->getSAMbalance(d), Harlosam::WrongResponseSize);
    // The APDU cipher commands, on their first frame.
    for (int ins : {0xED, 0xDD}) {
        SCOPED_TRACE(ins);
        b.model->script({ins, false, 0x0000, {}});
        Bytes out;
        // Offset 0 and length 8 pass the size guards, so only the 00 00 answer can make these
        // calls fail.
        EXPECT_EQ(ins == 0xED ? b.sam->encipherData(Bytes(8, 1), out, 0) : b.sam->decipherData(Bytes(8, 1), out, 8),
                  Harlosam::WrongResponseSize);
    }
}

// Status rows have no answer to size and are skipped. Every other row gets its answer one byte
// short and one byte long.
TEST(HarlosamCommandTable, AnswerOfTheWrongLength)
{
    for (const Row& r : commandTable()) {
        if (r.answer == Answer::Status)
            continue;
        for (int delta : {-1, +1}) {
            SCOPED_TRACE(std::string(r.name) + (delta < 0 ? ", one byte short" : ", one byte long"));
            Bench b;
            const int ins = insOf(r);
            // For GetResponse rows the 61xx stays correct and only the data behind GET RESPONSE is
            // off. For example, 15 or 17 bytes arrive where 16 were announced and expected.
            const Bytes reply = seq(0x80, r.replySize + static_cast<size_t>(delta));
            if (r.answer == Answer::GetResponse) {
                b.model->script({ins, false, static_cast<uint16_t>(r.expectedSW), {}});
                b.model->script({0xC0, false, 0x9000, reply});
            } else {
                b.model->script({ins, false, 0x9000, reply});
            }
            Bytes out = {0xEE};
            EXPECT_EQ(r.call(*b.sam, out), Harlosam::WrongResponseSize);
            EXPECT_EQ(out, Bytes{0xEE});
        }
    }
}

// The exchange itself fails: on the first frame for every row, and also on GET RESPONSE for
// GetResponse rows. Both cases must be reported as TransmitFailed.
TEST(HarlosamCommandTable, ExchangeThatDoesNotTakePlace)
{
    for (const Row& r : commandTable()) {
        SCOPED_TRACE(r.name);
        {
            Bench b;
            // Setting the second field makes this exchange fail instead of answering.
            b.model->script({insOf(r), true, 0, {}});
            Bytes out;
            EXPECT_EQ(r.call(*b.sam, out), Harlosam::TransmitFailed);
        }
        if (r.answer == Answer::GetResponse) {
            Bench b;
            b.model->script({insOf(r), false, static_cast<uint16_t>(r.expectedSW), {}});
            b.model->script({0xC0, true, 0, {}});
            Bytes out;
            EXPECT_EQ(r.call(*b.sam, out), Harlosam::TransmitFailed);
        }
    }
}

// ---------------------------------------------------------------- records parsed from the answers

TEST(HarlosamRecords, SindResponse)
{
    Bench b;
    // The answer echoes the 23-byte request layout, then adds an 8-byte SAM id, three four-byte
    // values and one byte: 23 + 8 + 12 + 1 = 44 bytes, matching the 0x612C.
    Bytes reply = cat(cat(hex("010203"), seq(0xE0, 8)), hex("00000011 00000022 00000033"));
    reply = cat(cat(reply, seq(0x50, 8)), hex("00000044 00000055 DEADBEEF 07"));
    b.model->script({0x18, false, 0x612C, {}});
    b.model->script({0xC0, false, 0x9000, reply});
    Harlosam::SindResponse r;
    ASSERT_EQ(b.sam->getSind(sindRequest(), r), Harlosam::Success);
    EXPECT_EQ(r.idCenter, 1);
    EXPECT_EQ(r.vkset, 2);
    EXPECT_EQ(r.trt, 3);
    EXPECT_EQ(r.idEp, seq(0xE0, 8));
    // Four-byte fields are read big-endian, so 00000011 gives 0x11.
    EXPECT_EQ(r.ntEp, 0x11u);
    EXPECT_EQ(r.mDa, 0x22u);
    EXPECT_EQ(r.balEp, 0x33u);
    EXPECT_EQ(r.idSam, seq(0x50, 8));
    EXPECT_EQ(r.ntSam, 0x44u);
    EXPECT_EQ(r.balSam, 0x55u);
    EXPECT_EQ(r.sind, 0xDEADBEEFu);
    EXPECT_EQ(r.alg, 7);
}

TEST(HarlosamRecords, InitializeSAMByType)
{
    // Three layouts are checked. Types 3 and 6 answer 29 bytes with a key type at offset 3. Types
    // 2 and 7 answer 28 bytes without it. Type 10 answers 33 bytes with the authentication fields.
    struct Row {
        uint8_t type;
        size_t size;
    };
    for (const Row& t : {Row{3, 29}, Row{6, 29}, Row{2, 28}, Row{7, 28}, Row{10, 33}}) {
        SCOPED_TRACE(t.type);
        Bench b;
        // With seq(0, size), each byte's value is its offset, so the expectations below read as
        // offsets.
        b.model->script({0x22, false, 0x9000, seq(0, t.size)});
        Harlosam::SAMinitData d;
        // Sentinels show which fields a layout leaves unwritten.
        d.keyType = 0xEE;
        d.authRequired = 0xEE;
        d.authMaxCnt = 0xEEEE;
        ASSERT_EQ(b.sam->initializeSAM(t.type, d), Harlosam::Success);
        EXPECT_EQ(d.issuerId, 0);
        EXPECT_EQ(d.keyVer, 1);
        EXPECT_EQ(d.algoId, 2);
        // The key type pushes the SAM type to offset 4, so transSeq spans bytes 17 to 20 and reads
        // 0x11121314.
        if (t.size == 29) {
            EXPECT_EQ(d.keyType, 3);
            EXPECT_EQ(d.samType, 4);
            EXPECT_EQ(d.samId, seq(5, 8));
            EXPECT_EQ(d.sign1, seq(13, 4));
            EXPECT_EQ(d.transSeq, 0x11121314u);
            EXPECT_EQ(d.randomNum, seq(21, 8));
        } else {
            EXPECT_EQ(d.keyType, 0xEE) << "types without a key type leave it alone";
            EXPECT_EQ(d.samType, 3);
            EXPECT_EQ(d.samId, seq(4, 8));
        }
        // Without the key type every field moves down one: sign1 at 12, transSeq at 16 to 19 and
        // the random at 20 to 27.
        if (t.size == 28) {
            EXPECT_EQ(d.sign1, seq(12, 4));
            EXPECT_EQ(d.transSeq, 0x10111213u);
            EXPECT_EQ(d.randomNum, seq(20, 8));
            EXPECT_EQ(d.authRequired, 0xEE);
            EXPECT_EQ(d.authMaxCnt, 0xEEEEu);
        }
        // Type 10 puts authRequired at 12 and a four-byte authMaxCnt at 13 to 16 before sign1.
        // That pushes the random to bytes 25 to 32, the last of the 33.
        if (t.type == 10) {
            EXPECT_EQ(d.authRequired, 12);
            EXPECT_EQ(d.authMaxCnt, 0x0D0E0F10u);
            EXPECT_EQ(d.sign1, seq(17, 4));
            EXPECT_EQ(d.transSeq, 0x15161718u);
            EXPECT_EQ(d.randomNum, seq(25, 8));
        }
    }
}

TEST(HarlosamRecords, InitializeSAMTypesWithoutCoding)
{
    Bench b;
    // Types other than the 2, 3, 6, 7 and 10 decoded above are refused with IncorrectP1P2 before
    // any frame goes out, which lets one bench serve the loop.
    for (uint8_t type : {0, 1, 8, 9, 11, 0xFF}) {
        SCOPED_TRACE(type);
        Harlosam::SAMinitData d;
        EXPECT_EQ(b.sam->initializeSAM(type, d), Harlosam::IncorrectP1P2);
    }
    EXPECT_TRUE(b.model->frames().empty());
}

TEST(HarlosamRecords, InitReloadData)
{
    Bench b;
    // The unload INS B4 with P1 05; the frame must ask with Le 0x73 for 115 bytes.
    b.model->script({0xB4, false, 0x9000, seq(0, 115)});
    Harlosam::SAMinitReloadData d;
    ASSERT_EQ(b.sam->initReloadSAM(false, 0x05, d), Harlosam::Success);
    EXPECT_EQ(b.sent(), std::vector<Bytes>{hex("80 B4 05 00 73")});
    // The values are offsets again. The SAM id is at 3 to 10, samTransSN at 11 to 14, and the
    // random closes the record at 0x6B to 0x72, bytes 107 to 114.
    EXPECT_EQ(d.issuerId, 0);
    EXPECT_EQ(d.keyVer, 1);
    EXPECT_EQ(d.algoId, 2);
    EXPECT_EQ(d.samId, seq(3, 8));
    EXPECT_EQ(d.samTransSN, 0x0B0C0D0Eu);
    EXPECT_EQ(d.valueBal, 0x0F101112u);
    EXPECT_EQ(d.minutesMaxBal, 0x2B2C2D2Eu);
    EXPECT_EQ(d.transSubType, 0x2F);
    EXPECT_EQ(d.sign1, seq(0x30, 4));
    EXPECT_EQ(d.lastLoadRec.transType, 0x34);
    EXPECT_EQ(d.lastLoadRec.transSubType, 0x35);
    EXPECT_EQ(d.lastLoadRec.samTransSN, 0x36373839u);
    EXPECT_EQ(d.lastLoadRec.transMinutesBal, 0x5A5B5C5Du);
    EXPECT_EQ(d.lastLoadRec.date, seq(0x5E, 7));
    EXPECT_EQ(d.lastLoadRec.keyVer, 0x65);
    EXPECT_EQ(d.lastLoadRec.algoId, 0x66);
    EXPECT_EQ(d.slLlog, seq(0x67, 4));
    EXPECT_EQ(d.random, seq(0x6B, 8));
}

TEST(HarlosamRecords, ReloadResponse)
{
    Bench b;
    b.model->script({0x36, false, 0x6143, {}});
    b.model->script({0xC0, false, 0x9000, seq(0, 67)});
    Harlosam::SAMreloadResp r;
    ASSERT_EQ(b.sam->reloadSAM(true, 0x02, reloadRequest(), r), Harlosam::Success);
    EXPECT_EQ(b.sent()[0][3], 0x02) << "the load type is P2 here";
    // The offsets run from the two type bytes through samId at 2 to 9 and samTransSN at 10 to 13,
    // up to sign3 at 63 to 66, which ends the 67 bytes.
    EXPECT_EQ(r.transType, 0);
    EXPECT_EQ(r.loadType, 1);
    EXPECT_EQ(r.samId, seq(2, 8));
    EXPECT_EQ(r.samTransSN, 0x0A0B0C0Du);
    EXPECT_EQ(r.hostTransSN, 0x0E0F1011u);
    EXPECT_EQ(r.transMinutesBal, 0x2E2F3031u);
    EXPECT_EQ(r.date, seq(0x32, 7));
    EXPECT_EQ(r.keyVer, 0x39);
    EXPECT_EQ(r.algoId, 0x3A);
    EXPECT_EQ(r.signInd, seq(0x3B, 4));
    EXPECT_EQ(r.sign3, seq(0x3F, 4));
}

TEST(HarlosamRecords, ReloadAnswered9000LeavesTheResponseAlone)
{
    Bench b;
    // A 9000 where 0x6143 is due is returned as the result, and the response record keeps its
    // earlier values.
    b.model->script({0x36, false, 0x9000, {}});
    Harlosam::SAMreloadResp r;
    r.samTransSN = 77;
    EXPECT_EQ(b.sam->reloadSAM(true, 0x02, reloadRequest(), r), sw(0x9000));
    EXPECT_EQ(r.samTransSN, 77u);
    EXPECT_TRUE(r.samId.empty());
}

// ---------------------------------------------------------------- balances

TEST(HarlosamBalance, FiveReadsInOrder)
{
    Bench b;
    ASSERT_TRUE(b.select());
    // The bench selects first; the five reads are then answered from the model's balances set
    // here.
    auto& m = b.model->balances();
    m.samTransSN = 11;
    m.valueBal = 0x01020304;
    m.countBal = 33;
    m.daysBal = 44;
    m.minutesBal = 55;
    Harlosam::SAMbalanceData d;
    ASSERT_EQ(b.sam->getSAMbalance(d), Harlosam::Success);
    EXPECT_EQ(d.samTransSN, 11u);
    EXPECT_EQ(d.valueBal, 0x01020304u);
    EXPECT_EQ(d.countBal, 33u);
    EXPECT_EQ(d.daysBal, 44u);
    EXPECT_EQ(d.minutesBal, 55u);
    // One read per field, in record order: P2 counts from 1 to 5 and each read asks for 4 bytes.
    EXPECT_EQ(b.sent(), (std::vector<Bytes>{hex("80 56 00 01 04"), hex("80 56 00 02 04"), hex("80 56 00 03 04"),
                                            hex("80 56 00 04 04"), hex("80 56 00 05 04")}));
}

TEST(HarlosamBalance, StopsAtTheFirstFailure)
{
    // Each row breaks the third read with a refusing status, a 3-byte answer or a failed exchange.
    struct Row {
        const char* name;
        Model::Scripted third;
        Code expected;
    };
    const Row rows[] = {
        {"status", {0x56, false, 0x6985, {}}, sw(0x6985)},
        {"short", {0x56, false, 0x9000, hex("000000")}, Harlosam::WrongResponseSize},
        {"lost", {0x56, true, 0, {}}, Harlosam::TransmitFailed},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b;
        b.model->script({0x56, false, 0x9000, hex("00000001")});
        b.model->script({0x56, false, 0x9000, hex("00000002")});
        b.model->script(r.third);
        Harlosam::SAMbalanceData d;
        // 99 marks the fields that the reads never reached.
        d.countBal = d.daysBal = d.minutesBal = 99;
        EXPECT_EQ(b.sam->getSAMbalance(d), r.expected);
        EXPECT_EQ(d.samTransSN, 1u);
        EXPECT_EQ(d.valueBal, 2u);
        EXPECT_EQ(d.countBal, 99u);
        EXPECT_EQ(d.minutesBal, 99u);
        // No read follows the failing third one.
        EXPECT_EQ(b.model->frames().size(), 3u);
    }
}

// ---------------------------------------------------------------- transaction types

TEST(HarlosamTransactionTypes, Tables)
{
    Bench b;
    // Indexed by trt, the reload table codes 2 as 00 and 8 to 11 as 02, 01, 02 and 03. Every other
    // entry up to 12 is FF.
    const uint8_t reload[] = {0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x02, 0x03, 0xFF};
    // The ticket table matches the reload table, except that it codes 2 as FF.
    const uint8_t ticket[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x02, 0x03, 0xFF};
    for (uint8_t trt = 0; trt < 13; ++trt) {
        SCOPED_TRACE(trt);
        EXPECT_EQ(b.sam->getP2transType(trt), reload[trt]);
        EXPECT_EQ(b.sam->getP2transTypeUL(trt), ticket[trt]);
    }
    // A trt beyond the table also comes back as FF.
    EXPECT_EQ(b.sam->getP2transType(0xFF), 0xFF);
}

TEST(HarlosamTransactionTypes, UncodedTypes)
{
    Bench b;
    Bytes out;
    // The reload challenge is refused before anything goes out...
    for (uint8_t trt : {0, 1, 3, 5, 7, 12, 0xFF}) {
        SCOPED_TRACE(trt);
        EXPECT_EQ(b.sam->initSAMforCardReload(0x35, Rnd8, Div, 1, 2, trt, out), Harlosam::IncorrectP1P2);
    }
    EXPECT_TRUE(b.model->frames().empty());

    // ...the other commands send FF and leave the judgement to the SAM.
    b.model->script({0x54, false, 0x9114, {}});
    // trt 5 also codes as FF, yet the frame goes out with P2 FF and the SAM's 9114 is returned as
    // the result.
    EXPECT_EQ(b.sam->debitSAMforCardReload(1, 2, 5, Div, hex("00000001"), hex("00000002"), Rnd8, {}, out),
              sw(0x9114));
    EXPECT_EQ(b.sent().back()[3], 0xFF);
    b.model->script({0xFC, false, 0x9114, {}});
    EXPECT_EQ(b.sam->encryptTpassData(0x21, 1, 0, 2, Uid, Counter, Plain, out), sw(0x9114));
    EXPECT_EQ(b.sent().back()[3], 0xFF) << "the ticket table has no coding for 2";
    b.model->script({0xF6, false, 0x9114, {}});
    EXPECT_EQ(b.sam->encryptTvalueData(0x21, 1, 0, 4, Uid, Counter, Counter, Plain, out), sw(0x9114));
    EXPECT_EQ(b.sent().back()[3], 0xFF);

    // The reload commands code 2 as 00.
    b.model->script({0x52, false, 0x6985, {}});
    // Here P2 comes out as 00, and the 6985 answer is returned as the result.
    EXPECT_EQ(b.sam->initSAMforCardReload(0x35, Rnd8, Div, 1, 2, 2, out), sw(0x6985));
    EXPECT_EQ(b.sent().back()[3], 0x00);
}

TEST(HarlosamTransactionTypes, ChallengeLengthDecidesTheAnswer)
{
    Bench b;
    Bytes out;
    // A 16-byte challenge expects 0x6120, so 0x6110 counts as a wrong answer. It is returned as
    // the result and no GET RESPONSE is sent.
    b.model->script({0x0A, false, 0x6110, {}});
    EXPECT_EQ(b.sam->authenticatePICCPart1(0x35, Rnd16, Div, 1, 2, out), sw(0x6110));
    EXPECT_EQ(b.model->frames().size(), 1u);
}

TEST(HarlosamTransactionTypes, EncryptDecryptTakesAny61xx)
{
    struct Row {
        uint16_t status;
        Code expected;
        size_t fetched;
    };
    // encryptDecryptData sizes GET RESPONSE from whatever 61xx arrives, so 0x6120 fetches 32 bytes
    // for an 8-byte input. Statuses outside 61xx come back as the result with nothing fetched.
    for (const Row& r : {Row{0x6108, Harlosam::Success, 8}, Row{0x6120, Harlosam::Success, 32},
                         Row{0x6982, sw(0x6982), 0}, Row{0x9000, sw(0x9000), 0}}) {
        SCOPED_TRACE(r.status);
        Bench b;
        b.model->script({0xE4, false, r.status, {}});
        if (r.fetched)
            b.model->script({0xC0, false, 0x9000, seq(1, r.fetched)});
        Bytes out;
        EXPECT_EQ(b.sam->encryptDecryptData(0x23, 1, 0, Div, true, seq(0, 8), out), r.expected);
        EXPECT_EQ(out.size(), r.fetched);
        if (r.fetched) {
            EXPECT_EQ(b.sent()[1], (Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(r.fetched)}));
        }
    }
}

TEST(HarlosamTransactionTypes, SindWithinItsTwentyThreeBytes)
{
    Bench b;
    Harlosam::SindRequest req = sindRequest();
    Harlosam::SindResponse resp;
    // The rest of the request fits, and each idEp length other than 8 is refused before it is
    // sent.
    for (size_t n : {0u, 6u, 7u, 9u, 16u}) {
        SCOPED_TRACE(n);
        req.idEp = seq(0xE0, n);
        EXPECT_EQ(b.sam->getSind(req, resp), Harlosam::IncorrectP1P2);
    }
    EXPECT_TRUE(b.model->frames().empty());
}

// ---------------------------------------------------------------- key sets

TEST(HarlosamKeySets, OneCommandPerBlock)
{
    Bench b;
    // 56 bytes give two 28-byte blocks for the block count 2.
    const Bytes keys = seq(0x30, 56);
    b.model->script({0x76, false, 0x9000, {}});
    b.model->script({0x76, false, 0x9000, {}});
    Bytes out = {0xEE};
    ASSERT_EQ(b.sam->addUpdateKeySet(false, true, 0x07, SamId, 0x01, 0x02, 0x03, 0x10, 2, keys, out),
              Harlosam::Success);
    const auto sent = b.sent();
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Each frame repeats the same header. P3 0x2A = 42 is the 14 bytes before the key block
        // plus its 28 bytes.
        EXPECT_EQ(Bytes(sent[i].begin(), sent[i].begin() + 5), hex("80 76 01 10 2A"));
        EXPECT_EQ(sent[i].size(), 5u + 42u);
        // Block i starts at key byte 28 × i, so the second frame's block starts at 0x30 + 28 =
        // 0x4C.
        EXPECT_EQ(Bytes(sent[i].begin() + 5 + 14, sent[i].end()), seq(static_cast<uint8_t>(0x30 + 28 * i), 28));
    }
    EXPECT_EQ(out, Bytes{0xEE}) << "the output is not written";
}

TEST(HarlosamKeySets, NoKeysSendNothing)
{
    Bench b;
    Bytes out;
    // A block count of 0 with no key data succeeds without sending anything.
    EXPECT_EQ(b.sam->addUpdateKeySet(true, false, 0, SamId, 1, 2, 3, 4, 0, {}, out), Harlosam::Success);
    EXPECT_TRUE(b.model->frames().empty());
}

TEST(HarlosamKeySets, StopsAtTheFirstRefusedBlock)
{
    Bench b;
    b.model->script({0x74, false, 0x9000, {}});
    b.model->script({0x74, false, 0x9111, {}});
    Bytes out;
    // Three blocks are 84 bytes. The second block is refused with 9111, so the third is never sent
    // and 9111 becomes the result.
    EXPECT_EQ(b.sam->addUpdateKeySet(true, false, 0, SamId, 1, 2, 3, 4, 3, seq(0, 84), out), sw(0x9111));
    EXPECT_EQ(b.model->frames().size(), 2u);
}

// ---------------------------------------------------------------- size guards

TEST(HarlosamGuards, InputsThatDoNotFitAreRefusedUnsent)
{
    struct Row {
        const char* name;
        std::function<Code(Harlosam&, Bytes&)> call;
    };
    // 250 bytes overflow a one-byte P3; for authenticatePICCPart1 the data would be 2 + 250 + 16 =
    // 268 bytes.
    const Bytes big(250, 0x11);
    // The 128-byte challenge still fits P3 at 130 bytes. Its answer, twice the challenge, would be
    // 256 bytes, which no longer fits a one-byte Le.
    const std::vector<Row> rows = {
        {"part 1 without a challenge",
         [](Harlosam& s, Bytes& o) { return s.authenticatePICCPart1(1, {}, Div, 1, 2, o); }},
        {"part 1 answer beyond one byte",
         [](Harlosam& s, Bytes& o) { return s.authenticatePICCPart1(1, Bytes(128, 1), {}, 1, 2, o); }},
        {"part 1 beyond P3", [&](Harlosam& s, Bytes& o) { return s.authenticatePICCPart1(1, Rnd16, big, 1, 2, o); }},
        {"part 2 empty", [](Harlosam& s, Bytes&) { return s.authenticatePICCPart2({}); }},
        {"part 2 beyond P3", [](Harlosam& s, Bytes&) { return s.authenticatePICCPart2(Bytes(256, 1)); }},
        {"reload challenge beyond P3",
         [&](Harlosam& s, Bytes& o) { return s.initSAMforCardReload(1, Rnd16, big, 1, 2, 9, o); }},
        {"debit, 7-byte diversification",
         [](Harlosam& s, Bytes& o) {
             // The debit data needs 8 bytes of diversification, a 4-byte counter and a 4-byte
             // amount, so 7, 3 and 5 bytes are refused.
             return s.debitSAMforCardReload(1, 2, 2, seq(0, 7), Counter, Counter, Rnd8, {}, o);
         }},
        {"debit, 3-byte counter",
         [](Harlosam& s, Bytes& o) { return s.debitSAMforCardReload(1, 2, 2, Div, hex("000001"), Counter, Rnd8, {}, o); }},
        {"debit, 5-byte amount",
         [](Harlosam& s, Bytes& o) {
             return s.debitSAMforCardReload(1, 2, 2, Div, Counter, hex("0000000001"), Rnd8, {}, o);
         }},
        {"debit beyond P3",
         [](Harlosam& s, Bytes& o) {
             // The fixed part of the debit data takes 27 bytes, so 229 more make 256.
             return s.debitSAMforCardReload(1, 2, 2, Div, Counter, Counter, Rnd8, Bytes(229, 1), o);
         }},
        {"verifyMAC empty", [](Harlosam& s, Bytes&) { return s.verifyMAC({}); }},
        {"verifyMAC beyond P3", [](Harlosam& s, Bytes&) { return s.verifyMAC(Bytes(256, 1)); }},
        {"generateMAC beyond P3", [](Harlosam& s, Bytes& o) { return s.generateMAC(Bytes(256, 1), o); }},
        {"generateMACforReload empty", [](Harlosam& s, Bytes& o) { return s.generateMACforReload({}, o); }},
        {"certificate check, 8-byte UID",
         [](Harlosam& s, Bytes&) { return s.checkIssueCertUL48(1, 1, 1, seq(0, 8), hex("0000"), hex("0000")); }},
        {"certificate check, 3-byte date",
         [](Harlosam& s, Bytes&) { return s.checkIssueCertUL48(1, 1, 1, Uid, hex("000000"), hex("0000")); }},
        {"certificate check, 1-byte certificate",
         [](Harlosam& s, Bytes&) { return s.checkIssueCertUL48(1, 1, 1, Uid, hex("0000"), hex("00")); }},
        {"encryptDecryptData, 7-byte IDep",
         [](Harlosam& s, Bytes& o) { return s.encryptDecryptData(1, 1, 1, seq(0, 7), true, seq(0, 8), o); }},
        {"encryptDecryptData beyond P3",
         [](Harlosam& s, Bytes& o) { return s.encryptDecryptData(1, 1, 1, Div, true, Bytes(246, 1), o); }},
        {"generateIssuerCert beyond P3",
         [](Harlosam& s, Bytes& o) { return s.generateIssuerCert(1, 1, 1, Bytes(251, 1), o); }},
        {"TPASS, 8-byte UID",
         [](Harlosam& s, Bytes& o) { return s.encryptTpassData(1, 1, 1, 9, seq(0, 8), Counter, Plain, o); }},
        {"TPASS, 3-byte counter",
         [](Harlosam& s, Bytes& o) { return s.encryptTpassData(1, 1, 1, 9, Uid, hex("000001"), Plain, o); }},
        {"TPASS, 13 plain bytes",
         [](Harlosam& s, Bytes& o) { return s.encryptTpassData(1, 1, 1, 9, Uid, Counter, seq(0, 13), o); }},
        {"TPASS decipher, 15 bytes",
         [](Harlosam& s, Bytes& o) { return s.decryptTpassData(1, 1, 1, Uid, Counter, seq(0, 15), o); }},
        {"TVALUE, 3-byte price",
         [](Harlosam& s, Bytes& o) {
             // A 3-byte price, one short of the four that TVALUE takes.
             return s.encryptTvalueData(1, 1, 1, 9, Uid, hex("000001"), Counter, Plain, o);
         }},
        {"TVALUE, 5-byte remaining value",
         [](Harlosam& s, Bytes& o) {
             // A 5-byte remaining value, one byte over.
             return s.encryptTvalueData(1, 1, 1, 9, Uid, Counter, hex("0000000001"), Plain, o);
         }},
        {"TVALUE, 11 plain bytes",
         [](Harlosam& s, Bytes& o) { return s.encryptTvalueData(1, 1, 1, 9, Uid, Counter, Counter, seq(0, 11), o); }},
        {"TVALUE decipher, 6-byte UID",
         [](Harlosam& s, Bytes& o) { return s.decryptTvalueData(1, 1, 1, seq(0, 6), Counter, Enc16, o); }},
        {"key data short of its blocks",
         [](Harlosam& s, Bytes& o) { return s.addUpdateKeySet(true, false, 0, SamId, 1, 2, 3, 4, 2, seq(0, 55), o); }},
        {"key data beyond its blocks",
         [](Harlosam& s, Bytes& o) { return s.addUpdateKeySet(true, false, 0, SamId, 1, 2, 3, 4, 2, seq(0, 57), o); }},
        {"key set, 7-byte SAM id",
         [](Harlosam& s, Bytes& o) {
             // A 7-byte SAM id with an otherwise valid single block.
             return s.addUpdateKeySet(true, false, 0, seq(0, 7), 1, 2, 3, 4, 1, seq(0, 28), o);
         }},
        {"parameter of 92 bytes",
         [](Harlosam& s, Bytes& o) {
             // 2 + 65 parameter bytes make 92 data bytes, one over the 91 of the table's row.
             return s.updateParameter(SamId, 2, seq(0, 2), seq(0, 65), HostRandom, Counter, Sign2, o);
         }},
        {"parameter, 5-byte host serial number",
         [](Harlosam& s, Bytes& o) {
             // 63 parameter bytes with a 5-byte serial still total 91, and the call is still
             // refused, so the serial's own size is checked.
             return s.updateParameter(SamId, 2, seq(0, 2), seq(0, 63), HostRandom, seq(0, 5), Sign2, o);
         }},
        {"issuer, 9-byte SAM id", [](Harlosam& s, Bytes& o) { return s.updateIssuer(seq(0, 9), 1, Sign2, o); }},
        {"issuer, 3-byte signature", [](Harlosam& s, Bytes& o) { return s.updateIssuer(SamId, 1, seq(0, 3), o); }},
        {"online authentication, 7-byte random",
         [](Harlosam& s, Bytes& o) { return s.onlineAuth(SamId, seq(0, 7), Sign2, o); }},
        {"reload, 6-byte date",
         [](Harlosam& s, Bytes&) {
             Harlosam::SAMreloadReq r = reloadRequest();
             // The date has to be 7 bytes, like 20240315123456 in reloadRequest.
             r.date = seq(0, 6);
             Harlosam::SAMreloadResp resp;
             return s.reloadSAM(true, 1, r, resp);
         }},
        {"reload, 5-byte signature",
         [](Harlosam& s, Bytes&) {
             Harlosam::SAMreloadReq r = reloadRequest();
             r.sign2 = seq(0, 5);
             Harlosam::SAMreloadResp resp;
             return s.reloadSAM(true, 1, r, resp);
         }},
        {"reload without host random",
         [](Harlosam& s, Bytes&) {
             Harlosam::SAMreloadReq r = reloadRequest();
             // The empty host random is refused on the unload path as well.
             r.hostRandom.clear();
             Harlosam::SAMreloadResp resp;
             return s.reloadSAM(false, 1, r, resp);
         }},
        {"decipher length beyond three bytes",
         [](Harlosam& s, Bytes& o) { return s.decipherData(seq(0, 16), o, 0x1000000); }},
    };
    // Every row is refused with IncorrectP1P2, with no frame sent and out untouched. The last
    // row's decipher length 0x1000000 needs four bytes, where the decipher frame carries three.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b;
        Bytes out = {0xEE};
        EXPECT_EQ(r.call(*b.sam, out), Harlosam::IncorrectP1P2);
        EXPECT_TRUE(b.model->frames().empty());
        EXPECT_EQ(out, Bytes{0xEE});
    }
}

// ---------------------------------------------------------------- encipher and decipher APDUs

namespace {

// The P1 and data length of one recorded frame, enough to check how a cipher command splits its
// input.
struct Chunk {
    uint8_t p1;
    size_t lc;
};

std::vector<Chunk> chunks(const Model& m)
{
    std::vector<Chunk> c;
    for (const auto& f : m.frames())
        c.push_back({f.p1, f.data.size()});
    return c;
}

// EXPECT_EQ on vectors of Chunk needs this comparison.
bool operator==(const Chunk& a, const Chunk& b)
{
    return a.p1 == b.p1 && a.lc == b.lc;
}

// Lets gtest print a mismatched Chunk as its P1 in hex and its byte count.
std::ostream& operator<<(std::ostream& os, const Chunk& c)
{
    return os << "{P1 " << std::hex << int(c.p1) << std::dec << ", " << c.lc << " bytes}";
}

} // namespace

TEST(HarlosamCipherApdus, EncipherChunks)
{
    // Encipher sends at most 246 bytes per frame. P1 AF marks frames that more frames follow, and
    // 00 marks the last. So 500 = 246 + 246 + 8 and 247 = 246 + 1.
    struct Row {
        size_t size;
        std::vector<Chunk> expected;
    };
    const Row rows[] = {
        {500, {{0xAF, 246}, {0xAF, 246}, {0x00, 8}}},
        {246, {{0x00, 246}}},
        {247, {{0xAF, 246}, {0x00, 1}}},
        {1, {{0x00, 1}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        Bench b;
        // Logical channel 2 shows up in CLA as 0x82.
        b.sam->setLogicalChannel(2);
        // Every frame but the last is answered 90AF and the last 9000, each with one byte of data.
        for (size_t i = 0; i < r.expected.size(); ++i)
            b.model->script({0xED, false, static_cast<uint16_t>(i + 1 < r.expected.size() ? 0x90AF : 0x9000),
                             Bytes{static_cast<uint8_t>(i)}});
        Bytes out = {0xFF};
        ASSERT_EQ(b.sam->encipherData(seq(0, r.size), out, 0x13), Harlosam::Success);
        EXPECT_EQ(chunks(*b.model), r.expected);
        for (const auto& f : b.model->frames()) {
            EXPECT_TRUE(f.apdu);
            EXPECT_EQ(f.cla, 0x82);
            EXPECT_EQ(f.p2, 0x03) << "the offset's low four bits";
            EXPECT_TRUE(f.hasLe);
            EXPECT_EQ(f.le, 0);
        }
        EXPECT_EQ(out.size(), 1 + r.expected.size()) << "answers are appended";
    }
    Bench b;
    Bytes out;
    // Empty input succeeds without sending a frame.
    EXPECT_EQ(b.sam->encipherData({}, out, 0), Harlosam::Success);
    EXPECT_TRUE(b.model->frames().empty());
}

TEST(HarlosamCipherApdus, DecipherChunks)
{
    Bench b;
    // Decipher is answered with two frames, 90AF then 9000.
    b.model->script({0xDD, false, 0x90AF, hex("AA")});
    b.model->script({0xDD, false, 0x9000, hex("BB")});
    Bytes out;
    ASSERT_EQ(b.sam->decipherData(seq(0, 300), out, 0x012345), Harlosam::Success);
    // Every frame carries P1 00: unlike the encipher chain, nothing marks the
    // frames that more frames follow.
    EXPECT_EQ(chunks(*b.model), (std::vector<Chunk>{{0x00, 251}, {0x00, 52}}));
    // The first frame opens with the length in three bytes, least significant first, so 0x012345
    // becomes 45 23 01. 248 data bytes follow, 251 in all, and the remaining 300 − 248 = 52 go in
    // the second frame.
    const auto& first = b.model->frames()[0];
    EXPECT_EQ(Bytes(first.data.begin(), first.data.begin() + 3), hex("452301"));
    EXPECT_EQ(Bytes(first.data.begin() + 3, first.data.end()), seq(0, 248));
    // No logical channel is set here, so CLA stays 0x80.
    EXPECT_EQ(first.cla, 0x80);
    EXPECT_EQ(first.p2, 0x00);
    EXPECT_TRUE(first.hasLe);
    EXPECT_EQ(out, hex("AABB"));

    b.model->clearFrames();
    b.model->script({0xDD, false, 0x9000, {}});
    // 248 bytes exactly fill one 251-byte frame with the length in front.
    ASSERT_EQ(b.sam->decipherData(seq(0, 248), out, 10), Harlosam::Success);
    EXPECT_EQ(chunks(*b.model), (std::vector<Chunk>{{0x00, 251}}));
    b.model->clearFrames();
    // Empty input sends nothing and succeeds.
    EXPECT_EQ(b.sam->decipherData({}, out, 10), Harlosam::Success);
    EXPECT_TRUE(b.model->frames().empty());
}

TEST(HarlosamCipherApdus, AFailingFrameEndsTheCommand)
{
    Bench b;
    // The first frame succeeds with 90AF, and the second is refused with 6985.
    b.model->script({0xED, false, 0x90AF, hex("0102")});
    b.model->script({0xED, false, 0x6985, hex("0304")});
    Bytes out;
    // The 6985 ends the command: the third frame that 500 bytes would need is never sent.
    EXPECT_EQ(b.sam->encipherData(seq(0, 500), out, 0), sw(0x6985));
    EXPECT_EQ(out, hex("0102")) << "data of earlier frames stays appended";
    EXPECT_EQ(b.model->frames().size(), 2u);

    b.model->clearFrames();
    // A failed exchange on decipher's first frame is reported as TransmitFailed.
    b.model->script({0xDD, true, 0, {}});
    EXPECT_EQ(b.sam->decipherData(seq(0, 16), out, 12), Harlosam::TransmitFailed);
}
