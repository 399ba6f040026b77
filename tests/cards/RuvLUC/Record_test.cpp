// The Ruv ticket record: its bit fields, its seal checked against keys and
// signatures of the openssl command line, and where the key file is taken
// from.

#include "RuvBench.h"

#include "support/CardLogLines.h"
#include "support/SamManagerBench.h"

#include "Vastrel/Base64.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <unistd.h>

namespace {

using namespace RuvTest;
namespace fs = std::filesystem;

// A reader without tag or SAM: the record operations need neither.
std::shared_ptr<RuvLUC::CardReader> offline()
{
    // Builds a reader with a null tag and an empty SAM list. Each test takes a fresh one, so the
    // error left by an earlier call cannot carry over.
    return std::make_shared<RuvLUC::CardReader>(nullptr, std::vector<std::shared_ptr<NFC::SAM>>());
}

// TextKeys and TextLengths are parallel arrays, and each length is the field's width in
// characters. For example, the 14 of ticket/tcn matches the 14-character sample "RUV-0042 7_AB?",
// which round-trips unpadded.
const char* const TextKeys[] = {"ticket/tcn", "ticket/train_number", "ticket/seat_number", "ticket/open_text"};
const size_t TextLengths[] = {14, 5, 3, 27};
// These three keys decode as Bool rather than UInt, so the zero-record test checks them apart from
// the numeric loop.
const char* const BoolKeys[] = {"ticket/specimen", "ticket/station_alpha_encoding", "ticket/overbooked"};

// The zero record's map with seal texts.
VariantMap zeroMap()
{
    // An all-zero record decodes to blank texts, false flags, zero numbers and 56 '0' digits in
    // each seal text. That gives a baseline where a single changed field shows up alone.
    VariantMap d = offline()->decodeData(Bytes(114, 0x00));
    // "raw" must go, because encodeData takes "raw" over every field. If it stayed, any edit to
    // the map would be ignored and the all-zero record would come back.
    d.erase("raw");
    return d;
}

// ---------------------------------------------------------------- decodeData / encodeData

TEST(RuvLUCRecord, ZeroRecordDecodesToBlanksAndZeros)
{
    const VariantMap d = offline()->decodeData(Bytes(114, 0x00));
    // 25 is the number of keys sampleBody sets. Together with the two seal texts and "raw", that
    // makes 28.
    EXPECT_EQ(d.size(), 28u) << "25 body fields, two seal texts, raw";
    EXPECT_EQ(d["raw"].toString(), Base64::encodeV(Bytes(114, 0x00)));
    // Each 28-byte seal half comes back as 56 hex digits.
    EXPECT_EQ(d["ticket/seal_dsa_r"].toString(), std::string(56, '0'));
    EXPECT_EQ(d["ticket/seal_dsa_s"].toString(), std::string(56, '0'));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(d[TextKeys[i]].toString(), std::string(TextLengths[i], ' ')) << TextKeys[i];
    for (const char* key : BoolKeys) {
        EXPECT_EQ(d[key].type(), Variant::Type::Bool) << key;
        EXPECT_FALSE(d[key].toBool()) << key;
    }
    // Only the keys whose decoded value is UInt are checked here. Text and Bool keys were covered
    // above, so this loop silently skips them.
    for (const std::string& key : sampleBody().keys()) {
        if (d[key].type() == Variant::Type::UInt) {
            EXPECT_EQ(d[key].toUInt(), 0u) << key;
        }
    }
    // Guards the loop above: if ticket/info_code decoded as another type, the loop would skip it
    // unchecked.
    EXPECT_EQ(d["ticket/info_code"].type(), Variant::Type::UInt);
}

// One field set in an otherwise zero map lands on its bits, and only there.
TEST(RuvLUCRecord, FieldsLandOnTheirBits)
{
    using Bytes_ = std::vector<std::pair<size_t, uint8_t>>; // byte index, value
    struct Row {
        const char* key;
        Variant value;
        Bytes_ bytes;
    };
    // A seal r of 56 'f' digits fills bytes 58 to 85 with 0xFF. The r half starts right after the
    // 58-byte body.
    Bytes_ allR;
    for (size_t i = 58; i < 86; ++i)
        allR.emplace_back(i, 0xFF);
    // Each row sets one field to its largest or simplest value and lists the only bytes that may
    // change. For example, issuer_rics 0x3FFF spreads over the low 4 bits of byte 0, all of byte 1
    // and the top 2 bits of byte 2, which is 14 bits. The "_" row sets 3 bits in byte 37 and 3 in
    // byte 38, so a character takes six bits. The seal_dsa_s row shows that hex digits map to
    // bytes in order, from byte 86 through byte 113.
    const Row rows[] = {
        {"ticket/version", Variant(15u), {{0, 0xF0}}},
        {"ticket/issuer_rics", Variant(0x3FFFu), {{0, 0x0F}, {1, 0xFF}, {2, 0xC0}}},
        {"ticket/key_id", Variant(15u), {{2, 0x3C}}},
        {"ticket/number_of_adults", Variant(127u), {{3, 0x1F}, {4, 0xC0}}},
        {"ticket/specimen", Variant(true), {{5, 0x40}}},
        {"ticket/tcn", Variant("A"), {{6, 0x84}}},
        {"ticket/info_code", Variant(1u), {{37, 0x08}}},
        {"ticket/open_text", Variant("_"), {{37, 0x07}, {38, 0xE0}}},
        {"ticket/padding", Variant(1u), {{57, 0x01}}},
        {"ticket/seal_dsa_r", Variant(std::string(56, 'f')), allR},
        {"ticket/seal_dsa_s", Variant("01" + std::string(52, '0') + "80"), {{86, 0x01}, {113, 0x80}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        VariantMap d = zeroMap();
        d[row.key] = row.value;
        auto reader = offline();
        Bytes expected(114, 0x00);
        for (const auto& [at, value] : row.bytes)
            expected[at] = value;
        // Hex strings make a mismatch readable byte by byte. The reader's error is printed too, in
        // case encoding failed and returned nothing.
        EXPECT_EQ(String::toHex(reader->encodeData(d)), String::toHex(expected)) << reader->error().what();
    }
}

TEST(RuvLUCRecord, FittingValuesRoundTrip)
{
    // The sample body holds every field at a value that fits, several of them at their maximum,
    // such as to_station 268435455 and info_code 16383.
    VariantMap d = sampleBody();
    d["ticket/seal_dsa_r"] = "00a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b";
    // This seal text is upper-case, unlike the r text above. The check below compares through
    // fromHex and toHex, so only the bytes matter, not the letter case.
    d["ticket/seal_dsa_s"] = "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA998877665544";
    auto reader = offline();
    const Bytes record = reader->encodeData(d);
    // The record must be exactly 114 bytes: a 58-byte body, then 28 bytes of r and 28 of s. An
    // empty result means encodeData refused the map.
    ASSERT_EQ(record.size(), 114u) << reader->error().what();
    const VariantMap back = reader->decodeData(record);
    for (const std::string& key : d.keys()) {
        SCOPED_TRACE(key);
        // rfind with position 0 acts as a prefix test for the two seal keys.
        if (key.rfind("ticket/seal_", 0) == 0)
            EXPECT_EQ(back[key].toString(), String::toHex(String::fromHex(d[key].toString())));
        else if (d[key].type() == Variant::Type::Bool)
            EXPECT_EQ(back[key].toBool(), d[key].toBool());
        else if (d[key].type() == Variant::Type::UInt)
            EXPECT_EQ(back[key].toUInt(), d[key].toUInt());
        else
            EXPECT_EQ(back[key].toString().substr(0, d[key].toString().size()), d[key].toString());
    }
    EXPECT_EQ(back["ticket/tcn"].toString(), "RUV-0042 7_AB?");
    EXPECT_EQ(back["ticket/train_number"].toString(), "IC 81");
    EXPECT_EQ(back["ticket/seat_number"].toString(), "42A");
    // The input has 25 characters, so two blanks pad it to the field's 27.
    EXPECT_EQ(back["ticket/open_text"].toString(), "ZURICH HB - GENEVE [@^_]!  ") << "padded with blanks";
    EXPECT_EQ(back["raw"].toString(), Base64::encodeV(record));

    // Shorter texts come back padded; the record encodes again to itself.
    VariantMap shorter = d;
    shorter["ticket/tcn"] = "T1";
    const Bytes shortRecord = reader->encodeData(shorter);
    ASSERT_EQ(shortRecord.size(), 114u);
    // "T1" comes back with 12 blanks, filling 14 characters.
    EXPECT_EQ(reader->decodeData(shortRecord)["ticket/tcn"].toString(), "T1            ");
    VariantMap again = reader->decodeData(shortRecord);
    // Without removing "raw", encoding would return the raw bytes and the check would prove
    // nothing about the fields.
    again.erase("raw");
    // Decoding and re-encoding must be lossless for padded texts. Blank padding has to encode to
    // the same bits as the shorter input.
    EXPECT_EQ(reader->encodeData(again), shortRecord);
}

TEST(RuvLUCRecord, RawAloneIsTheRecord)
{
    Bytes record(114);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i * 7 + 3);
    VariantMap d;
    d["raw"] = Base64::encodeV(record);
    auto reader = offline();
    // With "raw" alone, no body or seal key is required. The key checks that refuse a missing
    // field do not run.
    EXPECT_EQ(reader->encodeData(d), record);

    // "raw" wins over the fields.
    VariantMap both = sampleBody();
    // The fields here would encode to a different record, so getting the raw bytes back shows that
    // "raw" takes precedence.
    both["raw"] = Base64::encodeV(record);
    EXPECT_EQ(reader->encodeData(both), record);
}

// What the record cannot hold is refused, never cut or blanked.
TEST(RuvLUCRecord, ValuesTheRecordCannotHoldAreRefused)
{
    struct Row {
        const char* what;
        std::function<void(VariantMap&)> change;
        std::string error;
    };
    // Each row breaks exactly one thing on top of a map that would otherwise encode. The expected
    // message shows the check that fired: "Odd length!" and "Not a hex digit!" come before the
    // 56-digit size check. 54 and 58 digits are even hex, so only the size check refuses them. 200
    // is past the 7-bit maximum 127 used above, and 268435456 is one past the 28-bit maximum.
    const Row rows[] = {
        {"number wider than its field", [](VariantMap& d) { d["ticket/number_of_adults"] = 200u; },
         "encodeData: Invalid value for 'ticket/number_of_adults': 200"},
        {"28-bit field", [](VariantMap& d) { d["ticket/to_station"] = 268435456u; },
         "encodeData: Invalid value for 'ticket/to_station': 268435456"},
        {"negative number", [](VariantMap& d) { d["ticket/coach_number"] = -1; },
         "encodeData: Invalid value for 'ticket/coach_number': -1"},
        {"not a number", [](VariantMap& d) { d["ticket/issue_day"] = "soon"; },
         "encodeData: Invalid value for 'ticket/issue_day': soon"},
        {"lower-case text", [](VariantMap& d) { d["ticket/tcn"] = "abc"; },
         "encodeData: Invalid value for 'ticket/tcn': abc"},
        {"character past underscore", [](VariantMap& d) { d["ticket/seat_number"] = "1{"; },
         "encodeData: Invalid value for 'ticket/seat_number': 1{"},
        {"text longer than its field", [](VariantMap& d) { d["ticket/train_number"] = "IC 815"; },
         "encodeData: Invalid value for 'ticket/train_number': IC 815"},
        {"missing key", [](VariantMap& d) { d.erase("ticket/info_code"); }, "encodeData: Key not found: ticket/info_code"},
        {"missing seal", [](VariantMap& d) { d.erase("ticket/seal_dsa_s"); },
         "encodeData: Key not found: ticket/seal_dsa_s"},
        {"odd seal text", [](VariantMap& d) { d["ticket/seal_dsa_r"] = std::string(55, '0'); },
         "encodeData: Odd length!"},
        {"seal text not hex", [](VariantMap& d) { d["ticket/seal_dsa_s"] = std::string(54, '0') + "XY"; },
         "encodeData: Not a hex digit!"},
        {"seal text of 54 digits", [](VariantMap& d) { d["ticket/seal_dsa_r"] = std::string(54, '0'); },
         "encodeData: Invalid value for 'ticket/seal_dsa_r': " + std::string(54, '0')},
        {"seal text of 58 digits", [](VariantMap& d) { d["ticket/seal_dsa_s"] = std::string(58, '0'); },
         "encodeData: Invalid value for 'ticket/seal_dsa_s': " + std::string(58, '0')},
        {"raw of 113 bytes", [](VariantMap& d) { d["raw"] = Base64::encodeV(Bytes(113, 1)); },
         "encodeData: Invalid record size: 113 bytes (expected 114)"},
        {"raw of 115 bytes", [](VariantMap& d) { d["raw"] = Base64::encodeV(Bytes(115, 1)); },
         "encodeData: Invalid record size: 115 bytes (expected 114)"},
        {"raw not Base64", [](VariantMap& d) { d["raw"] = "AAAA*AAA"; },
         "encodeData: Data contains characters not legal in a base64 encoded string."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VariantMap d = sampleBody();
        // Valid 56-digit seal texts, so the only failure is the one the row introduces.
        d["ticket/seal_dsa_r"] = std::string(56, '1');
        d["ticket/seal_dsa_s"] = std::string(56, '2');
        row.change(d);
        auto reader = offline();
        // Refusal is reported as an empty record, never as a truncated or blanked one.
        EXPECT_TRUE(reader->encodeData(d).empty());
        EXPECT_EQ(reader->error().what(), row.error);
        // Every refusal in this table uses error code 202.
        EXPECT_EQ(reader->error().code(), 202);
    }
}

// ---------------------------------------------------------------- the seal

// A record of the sample body sealed with the test case's key.
class RuvLUCSeal : public KeyFixture
{
protected:
    void SetUp() override
    {
        KeyFixture::SetUp();
        // SetUp ends early when openssl is missing, and the test then skips. It also ends early
        // when the base fixture already failed, so no record is sealed.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The body is encoded by the reader with zero seal texts. Its first 58 bytes are then
        // signed by openssl, and r and s are appended.
        record = sealedRecord(*key);
    }

    Bytes record;
};

TEST_F(RuvLUCSeal, ARecordSealedByOpensslVerifies)
{
    auto reader = offline();
    CardLogLines capture;
    // The error text is printed only if verification fails.
    EXPECT_TRUE(reader->verifySignature(record)) << reader->error().what();
    EXPECT_TRUE(linesInOrder(capture.stop(), {"[RuvLUC] Signature verified"}));
    // readKey returns the Base64-decoded contents of the key file found in the directories. Here
    // that is the same DER bytes as pub.der.
    EXPECT_EQ(RuvLUC::CardReader::readKey(KeyFileName), key->publicKey());
}

TEST_F(RuvLUCSeal, OneFlippedBitFails)
{
    struct Row {
        const char* where;
        size_t byte;
        uint8_t mask;
    };
    // The flipped bits hit the first and last byte of each part: body 0 to 57, r 58 to 85, s 86 to
    // 113. A change in r or s fails the same way as one in the body.
    const Row rows[] = {
        {"body, first byte", 0, 0x80}, {"body, last byte", 57, 0x01}, {"body, middle", 30, 0x10},
        {"r, first byte", 58, 0x40},   {"r, last byte", 85, 0x01},    {"s, first byte", 86, 0x20},
        {"s, last byte", 113, 0x01},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        Bytes bad = record;
        bad[row.byte] ^= row.mask;
        auto reader = offline();
        EXPECT_FALSE(reader->verifySignature(bad));
        EXPECT_EQ(reader->error().what(),
                  std::string("verifySignature: Signature verification failed: invalid signature"));
    }
}

TEST_F(RuvLUCSeal, TheJustCreatedRecordPassesWithOrWithoutKey)
{
    auto reader = offline();
    CardLogLines capture;
    // An all-zero 114-byte record counts as a just-created card. It passes with a warning instead
    // of being checked against a key.
    EXPECT_TRUE(reader->verifySignature(Bytes(114, 0x00)));
    EXPECT_TRUE(linesInOrder(capture.stop(), {"WARN: Card was just created. Skipping signature verification."}));

    // With no key directories at all, the zero record still passes. So the just-created case is
    // decided before any key lookup.
    ScopedKeyDirectories none({});
    EXPECT_TRUE(offline()->verifySignature(Bytes(114, 0x00)));
}

// Without its key file no sealed record passes.
TEST_F(RuvLUCSeal, WithoutTheKeyFileTheSealFails)
{
    // The only listed directory does not exist, so no key file is found. The error names the
    // missing file.
    ScopedKeyDirectories none({keys->path() + "/absent"});
    auto reader = offline();
    EXPECT_FALSE(reader->verifySignature(record));
    EXPECT_EQ(reader->error().what(),
              std::string("verifySignature: Signature verification failed: public key ssb-ec224-pub.b64 is missing"));
    EXPECT_TRUE(RuvLUC::CardReader::readKey(KeyFileName).empty());
}

TEST_F(RuvLUCSeal, RecordsOfAnotherLengthAreRefused)
{
    // The sizes cover empty, body only, and one byte short or long. resize truncates or zero-pads
    // the sealed record. Even size 0 is refused rather than treated as just created.
    for (size_t size : {size_t(0), size_t(58), size_t(113), size_t(115)}) {
        SCOPED_TRACE(size);
        Bytes other = record;
        other.resize(size, 0x00);
        auto reader = offline();
        EXPECT_FALSE(reader->verifySignature(other));
        EXPECT_EQ(reader->error().what(),
                  "verifySignature: Signature verification failed: record of " + std::to_string(size) +
                      " bytes (expected 114)");
    }
}

TEST_F(RuvLUCSeal, AnUnusableKeyFileFailsTheCheck)
{
    struct Row {
        const char* what;
        std::string text;
        std::string error;
    };
    // Text that decodes from Base64 but is not a usable key gets the same "invalid signature" as a
    // valid key from another pair. Only Base64 and empty-file faults get their own messages.
    const Row rows[] = {
        {"characters outside Base64", "ME4w*EAYH", "public key " + keys->keyFile() + " is not Base64"},
        {"empty file", "", "public key " + keys->keyFile() + " is empty"},
        {"not a key", Base64::encodeV(Bytes(40, 0x30)), "invalid signature"},
        // Another P-224 key's record does not verify with this one.
        {"another key", SealKey().keyText(), "invalid signature"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // put overwrites the key file in place, keeping mode 0644.
        keys->put(row.text);
        auto reader = offline();
        EXPECT_FALSE(reader->verifySignature(record));
        EXPECT_EQ(reader->error().what(), "verifySignature: Signature verification failed: " + row.error);
    }
    // Restoring the right key makes the seal pass again. This shows a new reader reads the key
    // file afresh rather than keeping the bad one from an earlier row.
    keys->put(key->keyText());
    EXPECT_TRUE(offline()->verifySignature(record));
}

// The key text of white space and "=" is Base64 all the same.
TEST_F(RuvLUCSeal, KeyTextMayCarryLineBreaks)
{
    std::string text = key->keyText();
    // Inserts a newline before position 64, then every 65 characters. Each inserted newline shifts
    // the rest by one, so every line holds 64 key characters.
    for (size_t at = 64; at < text.size(); at += 65)
        text.insert(at, "\n");
    keys->put(text + "\n");
    EXPECT_TRUE(offline()->verifySignature(record));
}

// A key and record made with openssl and kept here, whose r starts with a
// zero byte (27 significant bytes, the DER integer 00 89 6A ...):
//   openssl ecparam -name secp224r1 -genkey -noout -out k.pem
//   openssl ec -in k.pem -pubout -outform DER | base64 -w0 > ssb-ec224-pub.b64
//   openssl dgst -sha224 -sign k.pem -out sig.der body58.bin   (repeated until r was short)
// body58.bin is the bytes 10 to 49 hex; r and s left-padded to 28 bytes.
TEST(RuvLUCSealFixture, AShortRVerifies)
{
    const std::string keyText = "ME4wEAYHKoZIzj0CAQYFK4EEACEDOgAEe07a1FY6uHp0AWFTAJwKKjynqG/PP9j6ZUF4nA+E2bCrxtr6+vFHt3o+"
                                "2mn/RCIcmLn1PDVYDig=";
    const Bytes record = String::fromHex(
        "101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F40"
        "41424344454647484900896AA69C3A4BB43627963B08538BFEC7595EF7E41BF08F3B34D0A530E8C830629061288710"
        "3B7E6223EA5CC1784590B01C96441404E495");
    // Guards the hand-made hex: a wrong length or a nonzero r first byte would test something
    // else.
    ASSERT_EQ(record.size(), 114u);
    ASSERT_EQ(record[58], 0x00);
    // Writes the key text into a fresh temporary directory with modes 0755 and 0644. The scope
    // makes it the only directory searched.
    KeyDirectory keys(keyText);
    ScopedKeyDirectories scope({keys.path()});
    auto reader = offline();
    EXPECT_TRUE(reader->verifySignature(record)) << reader->error().what();
    Bytes bad = record;
    // Flips the lowest bit of r's first significant byte, so a padded r is still checked bit for
    // bit.
    bad[59] ^= 0x01;
    EXPECT_FALSE(offline()->verifySignature(bad));
}

// ---------------------------------------------------------------- the key directories

TEST(RuvLUCKeyFile, TheStandardDirectoriesInTheirOrder)
{
    EXPECT_EQ(RuvLUC::KeyFile::standardDirectories(),
              (std::vector<std::string>{"/opt/pexo/keys", "/usr/share/pexo/keys", "/var/lib/pexo/keys",
                                        "/etc/pexo/keys", "~/.config/pexo/keys"}));
    // No ScopedKeyDirectories is alive here, so the search list must equal the standard one.
    EXPECT_EQ(RuvLUC::KeyFile::directories(), RuvLUC::KeyFile::standardDirectories());
    {
        ScopedKeyDirectories scope({"/a", "/b"});
        EXPECT_EQ(RuvLUC::KeyFile::directories(), (std::vector<std::string>{"/a", "/b"}));
    }
    // Leaving the scope restores the standard list, because that scope was the outermost one.
    EXPECT_EQ(RuvLUC::KeyFile::directories(), RuvLUC::KeyFile::standardDirectories());
}

// Three directories, the first two able to hold a key; which key is found.
TEST(RuvLUCKeyFile, TheFirstTrustedDirectoryHoldingTheFileWins)
{
    // Only root can run the rows that change a file's or directory's owner.
    const bool root = geteuid() == 0;
    struct Row {
        const char* what;
        bool first, second;  // which directories hold a key file
        // The spoil function changes the first directory's file or directory before the search.
        std::function<void(const KeyDirectory&)> spoil; // applied to the first
        int found;           // 0 none, 1 the first's key, 2 the second's
        bool warned;
        bool needsRoot;
    };
    // A spoil function that leaves the first directory as made.
    auto nothing = [](const KeyDirectory&) {};
    // A skipped first directory logs a warning, and the search falls through to the second. When
    // the second has no file either, as in the 01777 row, nothing is found but the warning is
    // still logged.
    const Row rows[] = {
        {"first holds it", true, true, nothing, 1, false, false},
        {"only the second", false, true, nothing, 2, false, false},
        {"none", false, false, nothing, 0, false, false},
        {"file writable by group",
         true, true, [](const KeyDirectory& k) { fs::permissions(k.keyFile(), fs::perms(0664)); }, 2, true, false},
        {"file writable by others",
         true, true, [](const KeyDirectory& k) { fs::permissions(k.keyFile(), fs::perms(0646)); }, 2, true, false},
        {"directory writable by group",
         true, true, [](const KeyDirectory& k) { fs::permissions(k.path(), fs::perms(0775)); }, 2, true, false},
        {"directory writable by others",
         true, false, [](const KeyDirectory& k) { fs::permissions(k.path(), fs::perms(01777)); }, 0, true, false},
        {"file of another user",
         true, true, [](const KeyDirectory& k) { ASSERT_EQ(0, chown(k.keyFile().c_str(), 65534, 65534)); }, 2, true,
         true},
        {"directory of another user",
         true, true, [](const KeyDirectory& k) { ASSERT_EQ(0, chown(k.path().c_str(), 65534, 65534)); }, 2, true,
         true},
        {"a directory, not a file",
         true, true,
         [](const KeyDirectory& k) {
             // Replaces the key file with a directory of the same name. The entry then exists but
             // is not a regular file.
             fs::remove(k.keyFile());
             fs::create_directory(k.keyFile());
         },
         2, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needsRoot && !root)
            continue; // only root can give a file away
        // Each key text decodes to three equal bytes, 1, 2 or 3. The key read back therefore shows
        // which directory supplied it. Fresh directories each row keep one row's spoil from
        // reaching the next.
        KeyDirectory first(Base64::encodeV(Bytes{1, 1, 1}));
        KeyDirectory second(Base64::encodeV(Bytes{2, 2, 2}));
        KeyDirectory third(Base64::encodeV(Bytes{3, 3, 3}));
        if (!row.first)
            fs::remove(first.keyFile());
        if (!row.second)
            fs::remove(second.keyFile());
        // The third directory never holds a key, so a search that skips both others finds nothing.
        fs::remove(third.keyFile());
        row.spoil(first);
        ScopedKeyDirectories scope({first.path(), second.path(), third.path()});
        CardLogLines capture;
        const Bytes key = RuvLUC::CardReader::readKey(KeyFileName);
        const auto lines = capture.stop();
        // found 0 expects an empty key. Otherwise it expects three bytes equal to the directory's
        // number, such as {2,2,2} for the second.
        const Bytes expected = row.found == 0 ? Bytes() : Bytes(3, static_cast<uint8_t>(row.found));
        EXPECT_EQ(key, expected);
        if (row.warned)
            EXPECT_TRUE(linesInOrder(lines, {"[RuvLUC] WARN: Key file " + first.keyFile() + " skipped"}));
        else
            EXPECT_TRUE(noLineWith(lines, "skipped"));
        // Puts the first directory back to its 0755 mode before its KeyDirectory is destroyed at
        // the end of the iteration.
        fs::permissions(first.path(), fs::perms(0755));
    }
}

// The literal "~/.config/pexo/keys" names a directory below wherever the
// service was started: never searched.
TEST(RuvLUCKeyFile, RelativeDirectoriesAreNotSearched)
{
    samtest::ScopedWorkDir work;
    const std::string relative = "~/.config/pexo/keys";
    // Creates the literal "~" path below the current working directory, so the key file really
    // exists there.
    fs::create_directories(relative);
    CryptoCli::writeFile(fs::path(relative) / KeyFileName, Bytes{'A', 'Q', 'I', 'D'});
    ASSERT_TRUE(fs::exists(fs::path(relative) / KeyFileName));
    // Both listed directories are relative. The reader must ignore them even though one holds a
    // readable key file.
    ScopedKeyDirectories scope({relative, "keys"});
    EXPECT_TRUE(RuvLUC::CardReader::readKey(KeyFileName).empty());
    // A name containing "/" is taken as a path, and a relative one is refused like a relative
    // directory.
    EXPECT_TRUE(RuvLUC::CardReader::readKey(relative + "/" + KeyFileName).empty()) << "nor as a relative path";
}

// A name with "/" is a path, under the same rule.
TEST(RuvLUCKeyFile, APathIsReadUnderTheSameRule)
{
    KeyDirectory keys(Base64::encodeV(Bytes{9, 8, 7}));
    // The directory list is empty, so the key can only be reached through the absolute path given
    // to readKey.
    ScopedKeyDirectories scope({});
    EXPECT_EQ(RuvLUC::CardReader::readKey(keys.keyFile()), (Bytes{9, 8, 7}));
    // Mode 0666 makes the file writable by group and others. The same check that skips such files
    // in directories then makes readKey return empty.
    fs::permissions(keys.keyFile(), fs::perms(0666));
    EXPECT_TRUE(RuvLUC::CardReader::readKey(keys.keyFile()).empty());
}

} // namespace
