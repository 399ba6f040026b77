// The Tira ticket's SAM operations against the Harlo SAM model's frame
// record and the simulated Ultralight EV1: block encipherment inputs,
// issuer certificate, password and counters.

#include "TiraBench.h"

#include "cards/HarloTicket/Diversification.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace TiraTest;

// Instruction bytes by which the recorded SAM frames and answers are filtered: one per SAM
// operation under test.
constexpr uint8_t InsEncryptTpass = 0xFC;
constexpr uint8_t InsEncryptTvalue = 0xF6;
constexpr uint8_t InsEncryptDecrypt = 0xE4;
constexpr uint8_t InsIssuerCert = 0x7E;
constexpr uint8_t InsCheckCert = 0x10;

// What the encipherments read from the card data.
VariantMap ticketData(int trt)
{
    // Only the fields the encipherments read are set. With amount 1500 (00 00 05 DC), period 30
    // (0x1E) and count 5, each value can be found again in the SAM frames.
    VariantMap d;
    d["issueData/issueCenter"] = 1;
    d["issueData/keyVersion"] = 1;
    d["topupLog/trt"] = trt;
    d["topupLog/reloadOrPassAmt"] = 1500u;
    d["passData/permittedPeriod"] = 30;
    d["passData/permittedCount"] = 5;
    return d;
}

// A record whose plain blocks are recognisable.
Bytes plainRecord()
{
    // Byte i holds i, so any 12- or 16-byte slice shows which offset of the 128-byte record it
    // came from.
    Bytes b(128);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

class TiraTicketSam : public ::testing::Test
{
protected:
    // Declared before reader so it is built first; reader is bound to the reader the bench owns.
    Bench bench;
    TiraLUCv1::CardReader& reader = *bench.reader;
};

TEST_F(TiraTicketSam, PassBlockIsEncipheredForCounter3PlusOne)
{
    // With counter3 set to 41, the frame below must carry 41 + 1 = 42, which is 00 00 00 2A.
    reader.setCounters(7, 41);
    Bytes buffer = plainRecord();
    ASSERT_TRUE(reader.encryptPassData(buffer, ticketData(10))) << reader.error().what();

    const auto frames = bench.samFrames(InsEncryptTpass);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0x21, frames[0].p1);
    // Centre 1, key version 1, trt 10, the UID, counter 00 00 00 2A, TPASS plain bytes 12-23.
    EXPECT_EQ(cat(cat(cat(hex("01010A"), ticketUid()), hex("0000002A")), slice(plainRecord(), 12, 12)),
              frames[0].data);
    // The 16-byte SAM answer replaces bytes 12 to 27 of the buffer in place of the 12 plain bytes
    // sent.
    EXPECT_EQ(bench.samAnswers(InsEncryptTpass).at(0), slice(buffer, 12, 16));
    // Nothing else of the buffer changes.
    const Bytes before = plainRecord();
    Bytes rest = buffer;
    // Copying the original bytes 12 to 27 back over the enciphered block leaves a copy that must
    // equal the plain record if no other byte was written.
    std::copy(before.begin() + 12, before.begin() + 28, rest.begin() + 12);
    EXPECT_EQ(before, rest);

    // The block deciphers with counter 42 only.
    Bytes plain;
    EXPECT_EQ(Harlosam::Success,
              bench.sam->decryptTpassData(0x21, 1, 1, ticketUid(), hex("0000002A"), slice(buffer, 12, 16), plain));
    EXPECT_EQ(slice(plainRecord(), 12, 12), plain);
    // Counter 0x29 (41, the unincremented value) must not decipher the block, so the block is
    // bound to counter3 plus one.
    EXPECT_NE(Harlosam::Success,
              bench.sam->decryptTpassData(0x21, 1, 1, ticketUid(), hex("00000029"), slice(buffer, 12, 16), plain));
}

TEST_F(TiraTicketSam, PassBlockTakesOnlyTheTicketTransactionTypes)
{
    // Values 7 and 12 lie just outside the accepted range 8 to 11, so both edges are checked.
    for (int trt : {7, 8, 9, 10, 11, 12}) {
        SCOPED_TRACE(trt);
        // Clears the recorded frames, so each count below holds only this round's frames.
        bench.clear();
        Bytes buffer = plainRecord();
        const bool ok = reader.encryptPassData(buffer, ticketData(trt));
        if (trt >= 8 && trt <= 11) {
            EXPECT_TRUE(ok) << reader.error().what();
            EXPECT_EQ(1u, bench.samFrames(InsEncryptTpass).size());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ("encryptPassData: Unsupported transaction type received!", reader.error().what());
            EXPECT_EQ(plainRecord(), buffer);
            // A rejected type fails before any SAM frame is sent and leaves the buffer untouched.
            EXPECT_TRUE(bench.model->frames().empty());
        }
    }
}

TEST_F(TiraTicketSam, ValueBlockRemainingValueFollowsTheTransactionType)
{
    struct Row {
        int trt;
        const char* remaining;
        const char* logLine;
    };
    // Type 9 sends permittedCount (5). Types 10 and 8 send permittedPeriod (30 = 0x1E), each as
    // four big-endian bytes.
    const Row rows[] = {
        {9, "00000005", "Remained Value (cnt): 5"},
        {10, "0000001E", "Remained Value (period): 30"},
        {8, "0000001E", "Remained Value (period): 30"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.trt);
        bench.clear();
        Bytes buffer = plainRecord();
        // Captures card log lines only between its creation and stop(), so only this
        // encipherment's lines are checked.
        CardLogLines capture;
        const bool ok = reader.encryptValueData(buffer, ticketData(r.trt));
        const auto lines = capture.stop();
        ASSERT_TRUE(ok) << reader.error().what();
        EXPECT_TRUE(linesInOrder(lines, {std::string("[TiraLUCv1] ") + r.logLine}));

        const auto frames = bench.samFrames(InsEncryptTvalue);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(0x21, frames[0].p1);
        const Bytes head = cat(cat(hex("0101"), Bytes{static_cast<uint8_t>(r.trt)}), ticketUid());
        // The amount 1500 (00 00 05 DC), the remaining value, TVALUE plain bytes 84-95.
        EXPECT_EQ(cat(cat(cat(head, hex("000005DC")), hex(r.remaining)), slice(plainRecord(), 84, 12)),
                  frames[0].data);
        const Bytes reply = bench.samAnswers(InsEncryptTvalue).at(0);
        // The TVALUE answer is 60 bytes. Its first 16 go into the buffer at 84 to 99, and the 4
        // bytes from offset 55 become the reader's top-up sign.
        ASSERT_EQ(60u, reply.size());
        EXPECT_EQ(slice(reply, 0, 16), slice(buffer, 84, 16));
        EXPECT_EQ(slice(reply, 55, 4), reader.topUpSign());
    }
}

TEST_F(TiraTicketSam, TripBlockIsDiversifiedWithThePrefixedUid)
{
    Bytes buffer = plainRecord();
    ASSERT_TRUE(reader.encryptEncTransData(buffer, ticketData(9))) << reader.error().what();
    const auto frames = bench.samFrames(InsEncryptDecrypt);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0x23, frames[0].p1);
    EXPECT_EQ(0x00, frames[0].p2);
    // The diversification input is HarloTicket::UidPrefix followed by the UID. The SAM frame
    // carries it after centre and key version 01 01, and then the 16 plain bytes at 68 to 83.
    const Bytes div = cat(Bytes{HarloTicket::UidPrefix}, ticketUid());
    EXPECT_EQ(cat(cat(hex("0101"), div), slice(plainRecord(), 68, 16)), frames[0].data);
    EXPECT_EQ(bench.samAnswers(InsEncryptDecrypt).at(0), slice(buffer, 68, 16));

    Bytes plain;
    // Calling the same SAM operation with the flag false on the 16 enciphered bytes gives back the
    // plain bytes 68 to 83.
    EXPECT_EQ(Harlosam::Success, bench.sam->encryptDecryptData(0x23, 1, 1, div, false, slice(buffer, 68, 16), plain));
    EXPECT_EQ(slice(plainRecord(), 68, 16), plain);
}

TEST_F(TiraTicketSam, SamRefusalsAreRecordedAndLeaveTheBufferAlone)
{
    struct Row {
        const char* operation;
        uint8_t ins;
        // Each row pairs an operation with its SAM instruction, so the one scripted refusal
        // reaches exactly that operation's frame.
        std::function<bool(TiraLUCv1::CardReader&, Bytes&, const VariantMap&)> encrypt;
    };
    const Row rows[] = {
        {"encryptPassData", InsEncryptTpass, [](TiraLUCv1::CardReader& r, Bytes& b, const VariantMap& d) { return r.encryptPassData(b, d); }},
        {"encryptValueData", InsEncryptTvalue, [](TiraLUCv1::CardReader& r, Bytes& b, const VariantMap& d) { return r.encryptValueData(b, d); }},
        {"encryptEncTransData", InsEncryptDecrypt, [](TiraLUCv1::CardReader& r, Bytes& b, const VariantMap& d) { return r.encryptEncTransData(b, d); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.operation);
        Model::Scripted refusal;
        refusal.ins = r.ins;
        refusal.sw = 0x9111;
        // The scripted status 9111 answers the row's instruction. The error text is the operation
        // name, the status in brackets, and the SAM's message for it.
        bench.model->script(refusal);
        Bytes buffer = plainRecord();
        EXPECT_FALSE(r.encrypt(reader, buffer, ticketData(9)));
        EXPECT_EQ(std::string(r.operation) + ": (9111) Key version inconsistence.", reader.error().what());
        EXPECT_EQ(plainRecord(), buffer);
        // Removes the script so the next row's operation is not refused by an earlier row's entry.
        bench.model->clearScript();
    }
}

TEST_F(TiraTicketSam, IssuerDataOfTheFifteenthOfMarch2024)
{
    Bytes output(8, 0x00);
    // An 8-byte output takes a 4-byte header and then the certificate. The last two bytes stay
    // zero.
    reader.prepareIssuerData(1, hex("ABCD"), output);
    EXPECT_EQ(hex("109C6F61ABCD0000"), output);

    uint8_t centre = 0, keyVersion = 0, mapVersion = 0;
    Bytes date, certificate;
    // extractIssuerData reads back centre 1, key version 1, map version 2, the date bytes 1C 6F
    // and the certificate, from the same bytes that prepareIssuerData wrote.
    reader.extractIssuerData(output, centre, date, keyVersion, certificate, mapVersion);
    EXPECT_EQ(1, centre);
    EXPECT_EQ(hex("1C6F"), date);
    EXPECT_EQ(1, keyVersion);
    EXPECT_EQ(2, mapVersion);
    EXPECT_EQ(hex("ABCD"), certificate);

    // Key set 0; an output too short for the certificate is left alone.
    Bytes test(6, 0x00);
    reader.prepareIssuerData(0, hex("0102"), test);
    // Between key set 1 and key set 0 only the fourth byte changes, from 0x61 to 0x21. Six bytes
    // are just enough for the header and a 2-byte certificate.
    EXPECT_EQ(hex("109C6F210102"), test);
    Bytes small(5, 0xEE);
    // Five bytes cannot hold the header and the certificate, so prepareIssuerData writes nothing
    // and the 0xEE filler stays.
    reader.prepareIssuerData(1, hex("ABCD"), small);
    EXPECT_EQ(Bytes(5, 0xEE), small);
}

TEST_F(TiraTicketSam, IssuerCertificateIsMadeAndCheckedByTheSam)
{
    Bytes certificate;
    ASSERT_TRUE(reader.generateIssuerCert(1, certificate)) << reader.error().what();
    // The SAM's certificate is 2 bytes, so prepareIssuerData places it at record bytes 4 and 5.
    ASSERT_EQ(2u, certificate.size());
    const auto made = bench.samFrames(InsIssuerCert);
    ASSERT_EQ(1u, made.size());
    // Centre 1, key set 1, 02, key 0x20, 11 bytes: 01, key set, UID, today's DateC2.
    EXPECT_EQ(cat(cat(hex("0101 02 20 0B 0101"), ticketUid()), hex("1C6F")), made[0].data);

    Bytes record(128, 0x00);
    reader.prepareIssuerData(1, certificate, record);
    ASSERT_TRUE(reader.verifyIssuerCert(record)) << reader.error().what();
    const auto checked = bench.samFrames(InsCheckCert);
    ASSERT_EQ(1u, checked.size());
    // The check frame carries centre and key set, the UID, the date 1C 6F and the 2-byte
    // certificate.
    EXPECT_EQ(0x20, checked[0].p1);
    EXPECT_EQ(cat(cat(cat(hex("0101"), ticketUid()), hex("1C6F")), certificate), checked[0].data);

    // Flipping one bit of the second certificate byte makes the SAM refuse with status 9131.
    record[5] ^= 0x01;
    EXPECT_FALSE(reader.verifyIssuerCert(record));
    EXPECT_EQ("verifyIssuerCert: (9131) CERTISSUE error", reader.error().what());
    // Another issue date fails as well.
    record[5] ^= 0x01;
    // Byte 2 is one of the header bytes that extractIssuerData reads as the date. Changing it
    // alone also makes the check fail, so the date is bound into the certificate.
    record[2] ^= 0x01;
    EXPECT_FALSE(reader.verifyIssuerCert(record));
}

TEST_F(TiraTicketSam, PasswordIsReplyBytesZeroToThreeAndPackSixToSeven)
{
    Model::Scripted answer;
    answer.ins = InsEncryptDecrypt;
    // Status 61 08 announces 8 answer bytes. These are fetched with instruction 0xC0 (ISO 7816 GET
    // RESPONSE), and the second script entry supplies them.
    answer.sw = 0x6108;
    bench.model->script(answer);
    Model::Scripted data;
    data.ins = 0xC0;
    data.reply = hex("1122334455667788");
    bench.model->script(data);

    uint32_t password = 0;
    uint16_t pack = 0;
    ASSERT_TRUE(reader.generatePassword(ticketUid(), 1, password, pack)) << reader.error().what();
    // The password is answer bytes 0 to 3 read big-endian. Bytes 4 and 5 are unused, and the pack
    // is bytes 6 and 7.
    EXPECT_EQ(0x11223344u, password);
    EXPECT_EQ(0x7788, pack);
    const auto frames = bench.samFrames(InsEncryptDecrypt);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0x23, frames[0].p1);
    const Bytes div = cat(Bytes{HarloTicket::UidPrefix}, ticketUid());
    // Centre 1, the key set, the input as diversification and as data.
    EXPECT_EQ(cat(cat(hex("0101"), div), div), frames[0].data);
}

TEST_F(TiraTicketSam, PasswordAnswerMustBeEightBytes)
{
    // The key profile of the other ticket format answers 16 bytes.
    bench.model->setCipherProfile(Model::CipherProfile::Ruv);
    uint32_t password = 0xAAAAAAAA;
    uint16_t pack = 0xBBBB;
    // A 16-byte answer is refused, and password and pack keep their previous values.
    EXPECT_FALSE(reader.generatePassword(ticketUid(), 1, password, pack));
    EXPECT_EQ("generatePassword: Wrong password/pack length received (received: (16)  - expected (8)",
              reader.error().what());
    EXPECT_EQ(0xAAAAAAAAu, password);
    EXPECT_EQ(0xBBBB, pack);
    // The shared SAM call hands the whole answer on.
    Bytes out;
    const Bytes div = HarloTicket::diversificationInput(ticketUid());
    // With the flag true, the shared SAM call passes on all 16 bytes. The length check is made
    // only by generatePassword.
    EXPECT_EQ(Harlosam::Success, bench.sam->encryptDecryptData(0x23, 1, 1, div, true, div, out));
    EXPECT_EQ(16u, out.size());

    bench.model->setCipherProfile(Model::CipherProfile::Tira);
    EXPECT_TRUE(reader.generatePassword(ticketUid(), 1, password, pack));

    Model::Scripted refusal;
    refusal.ins = InsEncryptDecrypt;
    refusal.sw = 0x6982;
    bench.model->script(refusal);
    // A refusal of the encipherment itself is reported with status 6982 and its message rather
    // than as a length error.
    EXPECT_FALSE(reader.generatePassword(ticketUid(), 1, password, pack));
    EXPECT_EQ("generatePassword: (6982) Security status not satisfied (cryptogram incorrect).",
              reader.error().what());
}

TEST_F(TiraTicketSam, SendPasswordOnlyFromMapVersionTwo)
{
    uint32_t password = 0;
    uint16_t pack = 0;
    ASSERT_TRUE(reader.generatePassword(ticketUid(), 1, password, pack));
    bench.card->setPassword(password, pack);
    bench.card->setAuth0(4);
    // Clears the frames and commands from generatePassword, so the checks below see only
    // sendPassword traffic.
    bench.clear();

    EXPECT_TRUE(reader.sendPassword(1, 1));
    EXPECT_TRUE(reader.sendPassword(1, 0));
    // Map versions 0 and 1 return true without any card command or SAM frame.
    EXPECT_TRUE(bench.cardCommands().empty());
    EXPECT_TRUE(bench.model->frames().empty());

    EXPECT_TRUE(reader.sendPassword(1, 2)) << reader.error().what();
    const auto commands = bench.cardCommands();
    ASSERT_EQ(1u, commands.size());
    // From map version 2 exactly one card command is sent. It starts with 0x1B and leaves the
    // simulated card authenticated.
    EXPECT_EQ(0x1B, commands[0][0]);
    EXPECT_TRUE(bench.card->authenticated());
}

TEST_F(TiraTicketSam, PasswordRefusalsOfTheCard)
{
    uint32_t password = 0;
    uint16_t pack = 0;
    ASSERT_TRUE(reader.generatePassword(ticketUid(), 1, password, pack));

    // A password differing in its lowest bit makes the card refuse the authentication, and the
    // failure is reported by verifyPassword.
    bench.card->setPassword(password ^ 1, pack);
    EXPECT_FALSE(reader.sendPassword(1, 2));
    EXPECT_EQ("verifyPassword: Error authenticating password : 1", reader.error().what());

    // The card is selected again before the next attempt. The test does not use the card after the
    // failed authentication without this.
    bench.select();
    bench.card->setPassword(password, static_cast<uint16_t>(pack ^ 0x0101));
    EXPECT_FALSE(reader.verifyPassword(password, pack));
    // The pack is correct in neither value here, and both values in the message are masked.
    EXPECT_EQ("verifyPassword: Password authenticate mismatch (exp=****, recv=****4x)", reader.error().what());
}

TEST_F(TiraTicketSam, NoPasswordOrPackInTheLog)
{
    uint32_t password = 0;
    uint16_t pack = 0;
    ASSERT_TRUE(reader.generatePassword(ticketUid(), 1, password, pack));
    bench.card->setPassword(password, pack);

    CardLogLines capture;
    EXPECT_TRUE(reader.sendPassword(1, 2));
    bench.card->setPassword(password, static_cast<uint16_t>(pack ^ 0xFFFF));
    EXPECT_FALSE(reader.sendPassword(1, 2));
    const auto lines = capture.stop();
    // The generation and success lines appear in this order. The next lines check that no line
    // holds the password as 8 upper-case hex digits, or the pack as 4 hex digits in either case.
    EXPECT_TRUE(linesInOrder(lines, {"Generating password for " + String::toHex(ticketUid()), "Password verified"}));
    EXPECT_TRUE(noLineWith(lines, String::format("%08X", password)));
    EXPECT_TRUE(noLineWith(lines, String::format("%04X", pack)));
    EXPECT_TRUE(noLineWith(lines, String::format("%04x", pack)));
}

TEST(TiraTicketWithoutSam, CertificateAndPasswordNeedTheSam)
{
    // The bench is built without a SAM, so every SAM-backed call below fails before sending
    // anything.
    Bench bench(false);
    TiraLUCv1::CardReader& reader = *bench.reader;
    EXPECT_FALSE(reader.hasSam());

    Bytes certificate;
    EXPECT_FALSE(reader.generateIssuerCert(1, certificate));
    EXPECT_EQ("generateIssuerCert: No active SAM", reader.error().what());
    EXPECT_TRUE(certificate.empty());

    uint32_t password = 0x12345678;
    uint16_t pack = 0x9ABC;
    EXPECT_FALSE(reader.generatePassword(ticketUid(), 1, password, pack));
    EXPECT_EQ("generatePassword: No active SAM", reader.error().what());
    // On failure the output arguments keep their prior values.
    EXPECT_EQ(0x12345678u, password);
    EXPECT_EQ(0x9ABC, pack);

    // Nothing to send without a SAM.
    EXPECT_TRUE(reader.sendPassword(1, 2));
    EXPECT_TRUE(bench.cardCommands().empty());

    Bytes buffer = plainRecord();
    EXPECT_FALSE(reader.encryptPassData(buffer, ticketData(9)));
    EXPECT_FALSE(reader.verifyIssuerCert(buffer));
    EXPECT_EQ("verifyIssuerCert: No active SAM", reader.error().what());
    // serializeData gives an empty record when the SAM is absent.
    EXPECT_TRUE(reader.serializeData(VariantMap()).empty());
}

TEST_F(TiraTicketSam, CountersAreCardCountersOneAndTwo)
{
    bench.card->setCounter(1, 7);
    bench.card->setCounter(2, 41);
    ASSERT_TRUE(reader.readCounters()) << reader.error().what();
    // Card counters 1 and 2 are read into counter2 and counter3. Counter 0 is not used.
    EXPECT_EQ(7, reader.counter2());
    EXPECT_EQ(41, reader.counter3());

    ASSERT_TRUE(reader.writeCounters());
    // writeCounters increments each card counter by one: 7 to 8 and 41 to 42. Counter 0 stays 0.
    EXPECT_EQ(8, bench.card->counter(1));
    EXPECT_EQ(42, bench.card->counter(2));
    EXPECT_EQ(0, bench.card->counter(0));
    // The reader keeps the values it read.
    EXPECT_EQ(7, reader.counter2());
    EXPECT_EQ(41, reader.counter3());
}

TEST_F(TiraTicketSam, CounterFailures)
{
    struct Row {
        const char* name;
        uint8_t command;
        int skip;
        bool read;
        const char* message;
        // The card counters start at 3 and 9 in every row.
        int counter1, counter2; // the card's afterwards
    };
    const Row rows[] = {
        {"read #2", 0x39, 0, true, "readCounters: Error read counter #2", 3, 9},
        {"read #3", 0x39, 1, true, "readCounters: Error read counter #3", 3, 9},
        {"increase #2", 0xA5, 0, false, "writeCounters: Error writing counter #2", 3, 9},
        // The first counter went up: the write may have reached the card.
        {"increase #3", 0xA5, 1, false, "writeCounters: unconfirmed", 4, 9},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        bench.card->setCounter(1, 3);
        bench.card->setCounter(2, 9);
        // NoAnswer makes the driver drop the reply to the given command after letting skip
        // matching commands through. Skip 1 therefore fails the second read or increment.
        SimFault fault;
        fault.kind = SimFault::NoAnswer;
        fault.command = r.command;
        fault.skip = r.skip;
        bench.driver->injectFault(fault);
        // A failed read never changes the card. A failed second increment leaves counter 1 already
        // at 4.
        EXPECT_FALSE(r.read ? reader.readCounters() : reader.writeCounters());
        EXPECT_EQ(r.message, reader.error().what());
        EXPECT_EQ(r.counter1, bench.card->counter(1));
        EXPECT_EQ(r.counter2, bench.card->counter(2));
        // Clears the fault so the next row starts with a driver that answers normally.
        bench.driver->clearFaults();
    }
}

TEST_F(TiraTicketSam, SerializedRecordHoldsTheEncipheredBlocks)
{
    VariantMap data = ticketData(9);
    data["issueData/cardHolder"] = 0;
    data["issueData/issueDate"] = "2024-03-15";
    data["issueData/mapVersion"] = 2;
    data["issueData/cardStatus"] = 1;
    for (const char* key : {"passData/passIndex", "passData/timeDevision", "passData/startStatus",
                            "passData/passType", "passData/transFlag", "passData/discountCode", "passData/passArea",
                            "passData/productAgencyId", "passData/productGroupId", "passData/productCode",
                            "transOD/tripStartStationId", "transOD/accumCntDay", "transOD/accumAmtDay",
                            "transOD/startStationId", "transOD/endStationId", "value/valueIndex", "value/trt",
                            "value/accumCntBackup", "value/passRemainTrips", "value/permittedZone",
                            "value/usedAmount", "value/cardBalance", "value/counter", "value/accTopUpCnt",
                            "value/airportIn", "value/airportOut", "topupLog/reloadIndex",
                            "topupLog/discountProfileCode", "topupLog/devIDorProdInfo"})
        data[key] = 1;
    for (const char* key : {"passData/purchaseOrStartDate", "transOD/tripStartDate", "topupLog/reloadDateTime"})
        data[key] = "2024-05-09T13:45:07Z";
    data["passData/passArea"] = 10;
    // Counter3 is 5, so the TPASS block is enciphered for counter 6.
    reader.setCounters(0, 5);

    const Bytes record = reader.serializeData(data);
    // The record is 128 bytes. On failure, the reader's error tells why it was shorter.
    ASSERT_EQ(128u, record.size()) << reader.error().what();
    EXPECT_EQ(hex("101C6F61"), slice(record, 0, 4));
    // The certificate, the transaction data and TBACKUP stay zero.
    EXPECT_EQ(Bytes(8, 0x00), slice(record, 4, 8));
    EXPECT_EQ(Bytes(40, 0x00), slice(record, 28, 40));
    EXPECT_EQ(Bytes(16, 0x00), slice(record, 100, 16));
    // Each enciphered block sits at the offsets that the single-block encipherments write: TPASS
    // at 12, trip at 68 and TVALUE at 84. The TVALUE block takes only the first 16 bytes of its
    // 60-byte answer.
    EXPECT_EQ(bench.samAnswers(InsEncryptTpass).at(0), slice(record, 12, 16));
    EXPECT_EQ(bench.samAnswers(InsEncryptDecrypt).at(0), slice(record, 68, 16));
    EXPECT_EQ(slice(bench.samAnswers(InsEncryptTvalue).at(0), 0, 16), slice(record, 84, 16));
    EXPECT_EQ(4u, reader.topUpSign().size());
    // The last 12 bytes are fixed for these inputs and counters.
    EXPECT_EQ(hex("19 0405DC 3952DB47 00000001"), slice(record, 116, 12));
}

} // namespace
