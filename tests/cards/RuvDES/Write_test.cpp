// The Ruv card write on the card model and the Harlo SAM model: the profile
// under card key 2, the counter debit under card key 3, the SIND and the
// commit, and every refusal before the card changes.

#include "cards/RuvDES/RuvBench.h"

#include "sim/SamModelCrypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace RuvTest;

// The SAM instruction byte of the SIND request. It is used to find that frame and to aim injected
// faults at it.
constexpr uint8_t SindIns = 0x18;

// Every key a successful write adds under sind/. A later read does not return sind/sind.
const char* const SindKeys[] = {"sind/idCenter", "sind/vkset", "sind/trt",   "sind/idEp",
                                "sind/ntEp",     "sind/mDa",   "sind/balEp", "sind/idSam",
                                "sind/ntSam",    "sind/balSam", "sind/sind", "sind/alg"};

// The card keys of the AES authentications the card saw.
std::vector<int> aesAuthentications(const RuvBench& b)
{
    // The second byte of an AES authentication (0xAA) is the card key number, so the result lists
    // the keys in the order they were used.
    std::vector<int> keys;
    for (const auto& f : b.bench.card->frames())
        if (f.command.size() >= 2 && f.command[0] == 0xAA)
            keys.push_back(f.command[1]);
    return keys;
}

size_t count(const std::vector<uint8_t>& commands, uint8_t code)
{
    return static_cast<size_t>(std::count(commands.begin(), commands.end(), code));
}

uint32_t be32(const Bytes& b, size_t at)
{
    // Reads big-endian: bytes 00 00 00 0B starting at `at` give 11.
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

Bytes be32Bytes(uint32_t v)
{
    // The inverse of be32: 1 becomes 00 00 00 01.
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// The golden card after one transaction, with the profile bytes given.
json goldenAfter(int transactions, const std::function<void(json&)>& profile = nullptr)
{
    // File 26's value drops by one per committed transaction, starting from 2099999990. Since the
    // counter reads 2100000000 minus this value, one transaction gives 2099999989 and counter 11.
    json image = loadJson("golden.card.json");
    fileOf(image, 26)["value"] = 2099999990 - transactions;
    // The card's limited credit value follows each committed debit of one.
    fileOf(image, 26)["limitedCreditValue"] = transactions ? 1 : 0;
    if (profile)
        profile(image);
    return image;
}

VariantMap input(std::initializer_list<std::pair<const char*, Variant>> entries)
{
    VariantMap m;
    for (const auto& e : entries)
        m[e.first] = e.second;
    return m;
}

TEST(RuvDESWrite, AmountAloneDebitsSignsAndCommits)
{
    RuvBench b;
    // No read before: the write reads the card itself, without records.
    auto card = b.reader->write(input({{"amount", Variant(150)}}));
    ASSERT_TRUE(card) << b.reader->error().what();

    // These are first bytes of card commands: 0x3D writes the profile file, 0xBB reads records,
    // 0xDC debits the value file and 0xC7 commits.
    const std::vector<uint8_t> commands = b.commands();
    EXPECT_EQ(0u, count(commands, 0x3D)) << "the profile is unchanged: file 4 is not written";
    EXPECT_EQ(0u, count(commands, 0xBB)) << "no transfer records";
    EXPECT_EQ(1u, count(commands, 0xDC)) << "one debit";
    EXPECT_EQ(1u, count(commands, 0xC7)) << "one commit";
    // Only key 3 is used because no profile field changed.
    EXPECT_EQ(std::vector<int>{3}, aesAuthentications(b));
    EXPECT_EQ("", b.compare(goldenAfter(1)));

    // The SIND request, byte for byte: centre, key set, trt, card id, the
    // counter after the debit, the amount, purse balance 0.
    auto sind = b.bench.lastHarloFrame(SindIns);
    ASSERT_TRUE(sind);
    // Read field by field, the expected bytes are 01 centre, 01 key set, 02 trt, eight bytes of
    // card id, 00 00 00 0B (counter 11), 00 00 00 96 (amount 150) and four zero bytes of balance.
    EXPECT_EQ(DESFireTest::hex("01 01 02 11 22 33 44 55 66 77 88 00 00 00 0B 00 00 00 96 00 00 00 00"), sind->data);

    const VariantMap& d = card->data();
    EXPECT_EQ(json::array({"Int", "150"}), typed(d)["amount"]);
    EXPECT_EQ(json::array({"Int", "2"}), typed(d)["trt"]);
    EXPECT_EQ(json::array({"UInt", "11"}), typed(d)["counter"]);
    for (const char* key : SindKeys)
        EXPECT_TRUE(d.exists(key)) << key;
    // Most SIND fields echo the request. balSam, sind and alg come from the SAM, so only their
    // types are checked.
    const json t = typed(d);
    EXPECT_EQ(json::array({"Int", "1"}), t["sind/idCenter"]);
    EXPECT_EQ(json::array({"Int", "1"}), t["sind/vkset"]);
    EXPECT_EQ(json::array({"Int", "2"}), t["sind/trt"]);
    EXPECT_EQ(json::array({"String", "1122334455667788"}), t["sind/idEp"]);
    EXPECT_EQ(json::array({"UInt", "11"}), t["sind/ntEp"]);
    EXPECT_EQ(json::array({"UInt", "150"}), t["sind/mDa"]);
    EXPECT_EQ(json::array({"UInt", "0"}), t["sind/balEp"]);
    EXPECT_EQ(json::array({"String", "4853414D00000001"}), t["sind/idSam"]);
    EXPECT_EQ(json::array({"UInt", "1"}), t["sind/ntSam"]);
    EXPECT_EQ(Variant::Type::UInt, d["sind/balSam"].type());
    EXPECT_EQ(Variant::Type::UInt, d["sind/sind"].type());
    EXPECT_EQ(Variant::Type::Int, d["sind/alg"].type());

    // The signature over the request and the SAM's part, as the model signs.
    Bytes signedPart = DESFireTest::cat(sind->data, b.bench.harloModel->uid());
    signedPart = DESFireTest::cat(signedPart, be32Bytes(1));
    signedPart = DESFireTest::cat(signedPart, be32Bytes(static_cast<uint32_t>(d["sind/balSam"].toUInt())));
    EXPECT_EQ(be32(b.bench.harloModel->purseSignature(1, 1, signedPart), 0), d["sind/sind"].toUInt());

    // The active card is the written one; the next transaction counts on.
    EXPECT_EQ(typed(d), typed(b.reader->activeCard()->data()));
    // The second write starts from the active card, so the counter goes from 11 to 12 and the SAM
    // number from 1 to 2. Neither write gives a trt, so both use 2.
    auto next = b.reader->write(input({{"amount", Variant(20)}}));
    ASSERT_TRUE(next) << b.reader->error().what();
    EXPECT_EQ(12u, next->data()["counter"].toUInt());
    EXPECT_EQ(2u, next->data()["sind/ntSam"].toUInt()) << "the SAM's transaction number counts up";
    EXPECT_EQ(json::array({"Int", "2"}), typed(next->data())["trt"]) << "trt falls back to 2";
    EXPECT_EQ("", b.compare(goldenAfter(2)));

    // A read rebuilds the data from the card alone, so the fields the write added are gone.
    auto again = b.reader->read(0, 0);
    ASSERT_TRUE(again) << b.reader->error().what();
    EXPECT_EQ(12u, again->data()["counter"].toUInt());
    EXPECT_FALSE(again->data().exists("sind/sind")) << "a read holds what the card holds";
}

TEST(RuvDESWrite, TransactionTypePassesThrough)
{
    struct Case {
        Variant trt;
        uint8_t sent;
        const char* stored;
    } cases[] = {{Variant(7), 7, "7"}, {Variant(0u), 0, "0"}, {Variant("255"), 255, "255"}};
    // trt may arrive as an Int, a UInt or a numeric string. Byte 2 of the SIND request is what was
    // sent, and both trt and sind/trt keep that value as text.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.trt.toString());
        RuvBench b;
        ASSERT_TRUE(b.reader->read(0, 0));
        auto card = b.reader->write(input({{"amount", Variant(5)}, {"trt", k.trt}}));
        ASSERT_TRUE(card) << b.reader->error().what();
        EXPECT_EQ(k.sent, b.bench.lastHarloFrame(SindIns)->data.at(2));
        EXPECT_EQ(k.stored, card->data()["trt"].toString());
        EXPECT_EQ(k.stored, card->data()["sind/trt"].toString());
    }
}

TEST(RuvDESWrite, ProfileFieldChangesOnlyItsByte)
{
    RuvBench b;
    ASSERT_TRUE(b.reader->read(3, 0));
    b.bench.card->clearFrames();
    auto card = b.reader->write(input({{"amount", Variant(0)}, {"profileInfo/language", Variant(113)}}));
    ASSERT_TRUE(card) << b.reader->error().what();
    // Changing a profile field adds a key 2 authentication and one profile write (0x3D) ahead of
    // the key 3 debit.
    EXPECT_EQ((std::vector<int>{2, 3}), aesAuthentications(b)) << "key 2 for the profile, key 3 for the counter";
    EXPECT_EQ(1u, count(b.commands(), 0x3D));
    // Byte 7 is the language; every other byte, the unpublished ones
    // included, as the card held them.
    EXPECT_EQ("", b.compare(goldenAfter(1, [](json& i) { setByte(i, 4, 7, 0x71); })));
    // 0x71 in byte 7 is the 113 that was written.
    EXPECT_EQ(113, card->data()["profileInfo/language"].toInt());
    EXPECT_EQ(0u, card->data()["sind/mDa"].toUInt()) << "amount 0 is a transaction";

    auto again = b.reader->read(0, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(113, again->data()["profileInfo/language"].toInt());
}

TEST(RuvDESWrite, ProfileFieldsRoundTrip)
{
    // Every written field reads back as written; bytes 17-33 and 42-49 stay.
    RuvBench b;
    ASSERT_TRUE(b.reader->read(0, 0));
    // Values arrive as Int, UInt and numeric strings. Dates are YYYY-MM-DD text, and 4294967295
    // tests the full 32-bit profileId.
    const VariantMap changes = input({
        {"amount", Variant(1)},
        {"profileInfo/issueStatus", Variant(5)},
        {"profileInfo/startDate", Variant("2025-01-31")},
        {"profileInfo/expireDate", Variant("2030-06-30")},
        {"profileInfo/language", Variant("155")},
        {"profileInfo/profileCode", Variant(7)},
        {"profileInfo/profile1/code", Variant(1)},
        {"profileInfo/profile1/expireDate", Variant("2027-02-28")},
        {"profileInfo/profile2/code", Variant(3)},
        {"profileInfo/profile2/expireDate", Variant("1990-01-01")},
        {"profileInfo/saleStatus", Variant(0)},
        {"profileInfo/agencyId", Variant(255)},
        {"profileInfo/profileId", Variant(4294967295u)},
        {"profileInfo/birthDate", Variant("1999-12-31")},
    });
    ASSERT_TRUE(b.reader->write(changes)) << b.reader->error().what();
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card);
    // Every key except amount must read back with the same text, because amount is not stored in
    // the profile.
    for (const std::string& key : changes.keys()) {
        if (key != "amount") {
            EXPECT_EQ(changes[key].toString(), card->data()[key].toString()) << key;
        }
    }
    EXPECT_EQ("beneficiary", card->data()["profileInfo/profileName"].toString());
    EXPECT_EQ("teenagers", card->data()["profileInfo/profile2/name"].toString());
    json dumped = b.dump();
    const Bytes profile = bytesOf(dumped, 4);
    // Bytes 0-1 (B2 30), 17-33 (0xEE) and 42-49 (0xDD) belong to no written field, so the write
    // keeps them as the card held them.
    EXPECT_EQ(DESFireTest::hex("B2 30"), Bytes(profile.begin(), profile.begin() + 2));
    EXPECT_EQ(Bytes(17, 0xEE), Bytes(profile.begin() + 17, profile.begin() + 34));
    EXPECT_EQ(Bytes(8, 0xDD), Bytes(profile.begin() + 42, profile.end()));
}

// Refusals before the first card command: nothing reaches the card, the SAM
// signs nothing, and the card stays as it was.
TEST(RuvDESWrite, RefusedInputChangesNothing)
{
    // A negative amount is treated like a missing one. 2147483648 (2^31) is refused as out of
    // range, and 256 is the first trt beyond a byte. An empty or impossible date is refused by
    // writeProfileInfo.
    struct Case {
        const char* what;
        VariantMap data;
        const char* error;
    } cases[] = {
        {"no amount", input({{"trt", Variant(2)}}), "appendSind: Amount not specified"},
        {"amount -5", input({{"amount", Variant(-5)}}), "appendSind: Amount not specified"},
        {"amount -1 with a profile change", input({{"amount", Variant(-1)}, {"profileInfo/language", Variant(51)}}),
         "appendSind: Amount not specified"},
        {"amount not a number", input({{"amount", Variant("ten")}}), "appendSind: Invalid value for 'amount': ten"},
        {"amount beyond 31 bits", input({{"amount", Variant(2147483648u)}}),
         "appendSind: Invalid value for 'amount': 2147483648"},
        {"trt beyond a byte", input({{"amount", Variant(1)}, {"trt", Variant(256)}}),
         "appendSind: Invalid value for 'trt': 256"},
        {"profile date that does not parse",
         input({{"amount", Variant(1)}, {"profileInfo/startDate", Variant("2024-13-01")}}),
         "writeProfileInfo: Invalid value for 'profileInfo/startDate': 2024-13-01"},
        {"empty profile date", input({{"amount", Variant(1)}, {"profileInfo/birthDate", Variant("")}}),
         "writeProfileInfo: Invalid value for 'profileInfo/birthDate': "},
        {"language beyond a byte", input({{"amount", Variant(1)}, {"profileInfo/language", Variant(300)}}),
         "writeProfileInfo: Invalid value for 'profileInfo/language': 300"},
    };
    // Each case starts from a card that has been read. Both frame logs are then cleared, so any
    // command the write sent would show.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        RuvBench b;
        ASSERT_TRUE(b.reader->read(0, 0));
        const VariantMap before = b.reader->activeCard()->data();
        b.bench.card->clearFrames();
        b.bench.harloModel->clearFrames();
        EXPECT_FALSE(b.reader->write(k.data));
        EXPECT_EQ(202, b.reader->error().code());
        EXPECT_EQ(k.error, std::string(b.reader->error().what()));
        EXPECT_TRUE(b.bench.card->frames().empty()) << "no card command";
        EXPECT_TRUE(b.bench.harloModel->frames().empty()) << "no SAM command";
        EXPECT_EQ("", b.compare(loadJson("golden.card.json")));
        // A refused write must also leave the active card's data untouched.
        EXPECT_EQ(typed(before), typed(b.reader->activeCard()->data()));
    }
}

TEST(RuvDESWrite, SamsTheWriteCannotUse)
{
    struct Case {
        DESFireReaderTest::SamKind sam;
        const char* error;
    } cases[] = {
        {DESFireReaderTest::SamKind::Mifare, "authenticateAES: Unsupported SAM"},
        {DESFireReaderTest::SamKind::Unsupported, "authenticateAES: Unsupported SAM"},
        {DESFireReaderTest::SamKind::None, "authenticateAES: No active SAM"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(DESFireReaderTest::samName(k.sam));
        // Without the Harlo model the image takes the card's AES keys literally.
        json image = loadJson("golden.card.json");
        for (json& key : image["applications"][0]["keys"])
            key = {{"source", "factory"}};
        // The read needs no keys, so it succeeds with any SAM kind. The write then stops at the
        // AES authentication, before the profile write or the debit.
        RuvBench b(image, k.sam);
        ASSERT_TRUE(b.reader->read(0, 0)) << b.reader->error().what();
        b.bench.card->clearFrames();
        EXPECT_FALSE(b.reader->write(input({{"amount", Variant(1)}, {"profileInfo/language", Variant(51)}})));
        EXPECT_EQ(k.error, std::string(b.reader->error().what()));
        EXPECT_EQ(0u, count(b.commands(), 0x3D));
        EXPECT_EQ(0u, count(b.commands(), 0xDC));
        json dumped = b.dump();
        // The value file keeps 2099999990, so the counter stays at 10.
        EXPECT_EQ(2099999990u, fileOf(dumped, 26)["value"].get<uint32_t>());
    }
}

TEST(RuvDESWrite, AFailedSindLeavesTheCounterAndTheNextWriteCountsFromTheCard)
{
    RuvBench b;
    ASSERT_TRUE(b.reader->read(0, 0));
    // The fault makes the SAM in slot 0 answer the SIND instruction with status word 6985 instead
    // of its result.
    SimFault refuse;
    refuse.kind = SimFault::StatusWord;
    refuse.slot = 0;
    refuse.command = SindIns;
    refuse.statusWord = 0x6985;
    b.bench.driver->injectFault(refuse);
    EXPECT_FALSE(b.reader->write(input({{"amount", Variant(150)}, {"profileInfo/language", Variant(113)}})));
    // The status word appears in parentheses after the step name.
    EXPECT_EQ(0u, std::string(b.reader->error().what()).rfind("appendSind: (6985) ", 0)) << b.reader->error().what();
    EXPECT_EQ(0u, count(b.commands(), 0xC7)) << "no commit";
    // The failed write keeps the active card as it was read, with counter 10.
    EXPECT_EQ(10u, b.reader->activeCard()->data()["counter"].toUInt()) << "the active card as it was";

    // The uncommitted debit and profile die with the card's transaction.
    auto card = b.reader->write(input({{"amount", Variant(150)}, {"profileInfo/language", Variant(113)}}));
    ASSERT_TRUE(card) << b.reader->error().what();
    // Nothing was committed, so the retry counts 11 again, not 12. The image then matches one
    // committed transaction plus the language byte.
    EXPECT_EQ(11u, card->data()["counter"].toUInt());
    EXPECT_EQ(11u, card->data()["sind/ntEp"].toUInt());
    EXPECT_EQ("", b.compare(goldenAfter(1, [](json& i) { setByte(i, 4, 7, 0x71); })));
}

TEST(RuvDESWrite, CardAndSamRefusals)
{
    struct Case {
        const char* what;
        SimFault fault;
        const char* error; // the start of the error text
    } cases[] = {
        {"the SAM refuses the authentication", [] {
             // The SAM refuses instruction 0x0A, sent during card authentication, with status word
             // 6982.
             SimFault f;
             f.kind = SimFault::StatusWord;
             f.slot = 0;
             f.command = 0x0A;
             f.statusWord = 0x6982;
             return f;
         }(), "authenticateAES: (6982) "},
        {"the debit is lost", DESFireReaderTest::noAnswer(0xDC), "debitValueFile: "},
        {"the commit is lost", DESFireReaderTest::noAnswer(0xC7), "commitTransaction: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        RuvBench b;
        ASSERT_TRUE(b.reader->read(0, 0));
        // Whichever step fails, the active card keeps counter 10.
        b.bench.driver->injectFault(k.fault);
        EXPECT_FALSE(b.reader->write(input({{"amount", Variant(150)}})));
        EXPECT_EQ(0u, std::string(b.reader->error().what()).rfind(k.error, 0)) << b.reader->error().what();
        EXPECT_EQ(10u, b.reader->activeCard()->data()["counter"].toUInt());
    }
}

TEST(RuvDESWrite, MissingProfileKeyNamesIt)
{
    RuvBench b;
    ASSERT_TRUE(b.reader->read(0, 0));
    // mergeData fills every profile key from the active card. writeProfileInfo needs all of them,
    // and it names the missing one before any card command.
    VariantMap merged = b.reader->mergeData(input({{"amount", Variant(1)}, {"profileInfo/language", Variant(51)}}));
    merged.erase("profileInfo/saleStatus");
    b.bench.card->clearFrames();
    EXPECT_FALSE(b.reader->writeProfileInfo(merged));
    EXPECT_EQ("writeProfileInfo: Key not found: profileInfo/saleStatus", std::string(b.reader->error().what()));
    EXPECT_TRUE(b.bench.card->frames().empty());
}

TEST(RuvDESWrite, MergeData)
{
    RuvBench b;
    ASSERT_TRUE(b.reader->read(0, 0));
    const VariantMap card = b.reader->activeCard()->data();

    // With empty input, the merge is the card's data plus the defaults amount -1 and trt 2.
    VariantMap merged = b.reader->mergeData(VariantMap());
    EXPECT_EQ(json::array({"Int", "-1"}), typed(merged)["amount"]);
    EXPECT_EQ(json::array({"Int", "2"}), typed(merged)["trt"]);
    merged.erase("amount");
    merged.erase("trt");
    EXPECT_EQ(typed(card), typed(merged));

    // Only amount, trt and profileInfo/ keys are taken from the input, so cardInfo/idCenter and
    // counter keep the card's values. amount keeps the type it was given, UInt here.
    merged = b.reader->mergeData(input({{"amount", Variant(7u)},
                                        {"trt", Variant(3)},
                                        {"profileInfo/agencyId", Variant(9)},
                                        {"cardInfo/idCenter", Variant(9)},
                                        {"counter", Variant(99)}}));
    EXPECT_EQ(json::array({"UInt", "7"}), typed(merged)["amount"]);
    EXPECT_EQ(json::array({"Int", "3"}), typed(merged)["trt"]);
    EXPECT_EQ(9, merged["profileInfo/agencyId"].toInt());
    EXPECT_EQ(card["cardInfo/idCenter"].toString(), merged["cardInfo/idCenter"].toString()) << "not a profile key";
    EXPECT_EQ(card["counter"].toString(), merged["counter"].toString());
}

TEST(RuvDESWrite, ZeroDatesOfTheCardWriteBackAsTheyWere)
{
    json image = loadJson("golden.card.json");
    // Zeroing these profile bytes makes startDate read 1990-01-01 and birthDate read 0-01-01.
    for (size_t at : {3, 4, 38, 39, 40, 41})
        setByte(image, 4, at, 0x00);
    RuvBench b(image);
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ("1990-01-01", card->data()["profileInfo/startDate"].toString());
    EXPECT_EQ("0-01-01", card->data()["profileInfo/birthDate"].toString()) << "the codec's text of no date";
    VariantMap data;
    data["amount"] = Variant(1);
    data["profileInfo/language"] = Variant(51);
    // mergeData carries those date texts into the write, and they must encode back to the same
    // zero bytes.
    ASSERT_TRUE(b.reader->write(data)) << b.reader->error().what();
    json after = image;
    // The expected image has the value one lower (2099999989, counter 11), a limited credit value
    // of 1, and only byte 7 of the profile changed, to language 51.
    fileOf(after, 26)["value"] = 2099999989;
    fileOf(after, 26)["limitedCreditValue"] = 1;
    setByte(after, 4, 7, 51);
    EXPECT_EQ("", b.compare(after));
}

} // namespace
