// RFID::SAM unlock and personalisation end to end against the MIFARE SAM
// model: a blank SAM ends personalised and locked and is unlocked later,
// AV2 re-keying, AV3 activation, the error codes, and the logical channel
// put back on every exit.

#include "SamRecordBench.h"

#include "support/CryptoCli.h"

#include <algorithm>

using namespace SamRecordTest;
using RFID::Key;
using RFID::KeyStore;
using RFID::SAM;

namespace {

// MasterValue is the key a standard store writes at entry 0. OldMaster is a different value that
// serves as the SAM's existing master key, so a re-keyed entry 0 can be told apart from an
// untouched one.
const Bytes MasterValue = CryptoCli::fromHex("00112233445566778899AABBCCDDEEFF");
const Bytes OldMaster = CryptoCli::fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");

// Gives A, B and C three different 16-byte fills, so a mix-up between the values in a written
// entry would show. For example, fill 0x11 gives A = 11.., B = 1E.. and C = E1... All three
// versions equal ver, and SET defaults to 0x2000.
std::shared_ptr<Key> key(const std::string& id, int pos, uint8_t fill, uint16_t set = 0x2000, uint8_t ver = 0)
{
    Key::Entry e;
    e.verA = e.verB = e.verC = ver;
    e.SET = set;
    e.keyA = Bytes(16, fill);
    e.keyB = Bytes(16, static_cast<uint8_t>(fill ^ 0x0F));
    e.keyC = Bytes(16, static_cast<uint8_t>(fill ^ 0xF0));
    return std::make_shared<Key>(id, pos, e);
}

// The master always sits at position 0 with the same value in A, B and C. The id can be changed,
// so a second copy named "cur/MSK" can sit in one store beside the new "MSK".
std::shared_ptr<Key> master(const Bytes& value, const std::string& id = "MSK")
{
    Key::Entry e;
    e.SET = 0x2000;
    e.keyA = e.keyB = e.keyC = value;
    return std::make_shared<Key>(id, 0, e);
}

// MSK, PICC1 at 1, SUK1 (a LockUnlock key) at 2, PICC3 at 3.
KeyStore standardStore()
{
    KeyStore s;
    s.add(master(MasterValue));
    s.add(key("PICC1", 1, 0x11));
    // SUK1's SET of 0x2400 differs from the default 0x2000. The unlock tests rely on entry 2 being
    // read back with this SET.
    s.add(key("SUK1", 2, 0x22, 0x2400));
    s.add(key("PICC3", 3, 0x33));
    return s;
}

// A store carries its name from the file it was written to.
KeyStore named(KeyStore s, const std::string& name)
{
    // The static TempDir is made on the first call and shared by every later call. Saving a copy
    // and returning it gives back a store whose name is the file's base name, e.g. "depot" from
    // depot.csv.
    static CryptoCli::TempDir dir;
    EXPECT_TRUE(s.save(dir.file(name + ".csv").string()));
    return s;
}

// Reads the limit fields of KUC entries 12 to 15, four bytes each with the low byte first, so the
// result is always 16 characters including any NUL padding. For example, a limit of 0x64636261
// yields "abcd".
std::string templateOf(Model& m)
{
    std::string t;
    for (int i = 12; i <= 15; ++i)
        for (int b = 0; b < 4; ++b)
            t += static_cast<char>((m.kucEntry(i).limit >> (8 * b)) & 0xFF);
    return t;
}

// A p1 of -1, the default, matches any P1. Otherwise a frame counts only when both its INS and its
// P1 match.
size_t count(const Model& m, uint8_t ins, int p1 = -1)
{
    return static_cast<size_t>(std::count_if(m.frames().begin(), m.frames().end(), [&](const Model::Frame& f) {
        return f.ins == ins && (p1 < 0 || f.p1 == p1);
    }));
}

// Checks all three values and the SET of the model's entry at the key's position. The trace puts
// the key's id on any failure.
void expectEntryHolds(Model& m, const Key& k)
{
    SCOPED_TRACE(k.id());
    Model::KeyEntry& e = m.keyEntry(k.position());
    EXPECT_EQ(e.keyA, k.data(0));
    EXPECT_EQ(e.keyB, k.data(1));
    EXPECT_EQ(e.keyC, k.data(2));
    EXPECT_EQ(e.set(), k.entry().SET);
}

constexpr uint8_t INS_AUTH = 0xA4, INS_LOCK = 0x10, INS_CHANGE = 0xC1, INS_KUC = 0xCC;

} // namespace

TEST(SAMPersonalization, BlankSamEndsPersonalisedLockedAndUnlocksLater)
{
    // A blank AV2 model answers in AV1 mode and has no template, so personalisation is required
    // even for an empty target name.
    MifareBench b(Model::blankAV2());
    auto rec = b.record();
    ASSERT_EQ(rec->info().mode, "AV1");
    ASSERT_TRUE(rec->isPersonalizationRequired(""));
    const KeyStore store = named(standardStore(), "depot");

    // In one call, personalising a blank SAM switches its mode, writes every key and the template,
    // and then locks it. The checks below take these steps one by one.
    const RFID::Error e = rec->personalize(0, store);
    ASSERT_EQ(e.code(), 0) << e.what();
    EXPECT_EQ(b.model->mode(), Model::ModeAV2);
    EXPECT_TRUE(b.model->locked());
    for (const auto& k : store.keys())
        expectEntryHolds(*b.model, *k);
    // "depot" is five characters, so the 16-byte template is padded with eleven NULs.
    EXPECT_EQ(templateOf(*b.model), std::string("depot") + std::string(11, '\0'));
    EXPECT_EQ(count(*b.model, INS_LOCK, 0x03), 1u); // switched to AV2
    EXPECT_EQ(count(*b.model, INS_LOCK, 0x01), 1u); // and locked
    // The record shows the SAM's own identity afterwards.
    EXPECT_EQ(rec->info().mode, "AV2");
    EXPECT_EQ(rec->info().templateName, "depot");

    // Next start: the SAM is known, locked, and needs no personalisation.
    b.restart();
    // After the restart a new record reads the SAM again, so what it reports comes from the SAM
    // and not from the earlier record.
    auto again = b.record();
    EXPECT_FALSE(again->info().unlocked);
    EXPECT_FALSE(again->isPersonalizationRequired(""));
    EXPECT_FALSE(again->isPersonalizationRequired("depot"));
    b.model->clearFrames();
    // A key at position 2 with fill 0x22 matches the A value that SUK1 (fill 0x22) wrote to entry
    // 2.
    const RFID::Error u = again->unlock(0, std::make_shared<Key>(2, 0, Bytes(16, 0x22)));
    ASSERT_EQ(u.code(), 0) << u.what();
    EXPECT_FALSE(b.model->locked());
    EXPECT_TRUE(again->info().unlocked);
    // LockUnlock (three passes, the first with P1 00) for a LockUnlock key.
    EXPECT_EQ(count(*b.model, INS_LOCK), 3u);
    ASSERT_FALSE(b.model->frames().empty());
    const auto first = std::find_if(b.model->frames().begin(), b.model->frames().end(),
                                    [](const Model::Frame& f) { return f.ins == INS_LOCK; });
    ASSERT_NE(first, b.model->frames().end());
    EXPECT_EQ(first->p1, 0x00);
    // The LockUnlock path sends no host authentication frame at all.
    EXPECT_EQ(count(*b.model, INS_AUTH), 0u);
}

TEST(SAMPersonalization, UnlockPathFollowsTheKeyEntry)
{
    MifareBench b(Model::av2WithMaster(MasterValue));
    // Entry 2 becomes a copy of the master entry but with SET 0x2400. Both rows therefore use the
    // same key value and differ only in the settings of the entry the SAM holds.
    b.model->keyEntry(2) = b.model->keyEntry(0);
    b.model->keyEntry(2).setSet(0x2400);
    struct Row {
        const char* name;
        std::shared_ptr<Key> key;
        uint8_t ins;
    };
    const std::vector<Row> rows = {
        {"master entry: host authentication", std::make_shared<Key>(0, 0, MasterValue), INS_AUTH},
        {"LockUnlock entry", std::make_shared<Key>(2, 0, MasterValue), INS_LOCK},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto rec = b.record();
        b.model->clearFrames();
        EXPECT_EQ(rec->unlock(0, r.key).code(), 0);
        EXPECT_EQ(count(*b.model, r.ins), 3u); // three passes
        // Each path must not send any frame of the other path's instruction.
        EXPECT_EQ(count(*b.model, r.ins == INS_AUTH ? INS_LOCK : INS_AUTH), 0u);
        EXPECT_TRUE(rec->info().unlocked);
    }
    // An entry that cannot be read: host authentication.
    auto rec = b.record();
    b.model->clearFrames();
    // The scripted error answer makes the key-entry read fail. Unlock then falls back to host
    // authentication, still succeeds, and logs the failed read.
    b.model->script({false, 0x6A82, {}});
    StderrLog log;
    const RFID::Error e = rec->unlock(0, std::make_shared<Key>(0, 0, MasterValue));
    const std::string out = log.text();
    EXPECT_EQ(e.code(), 0) << e.what();
    EXPECT_EQ(count(*b.model, INS_AUTH), 3u);
    // The log line carries the slot prefix and the entry number that was asked for.
    EXPECT_NE(out.find("[SAM-1] ERROR: Could not read key entry : 0"), std::string::npos) << out;
}

TEST(SAMPersonalization, UnlockErrors)
{
    MifareBench b(Model::av2WithMaster(MasterValue));
    auto rec = b.record();
    // The first unlock succeeds, so the failures below show that a later failed attempt clears the
    // unlocked state.
    ASSERT_EQ(rec->unlock(0, std::make_shared<Key>(0, 0, MasterValue)).code(), 0);
    // A failed attempt leaves the record locked, even after a success.
    b.model->clearFrames();
    // An 8-byte key is refused with 307 before any frame reaches the model.
    const RFID::Error shortKey = rec->unlock(0, std::make_shared<Key>(0, 0, Bytes(8, 1)));
    EXPECT_EQ(shortKey.code(), 307);
    EXPECT_EQ(shortKey.what(), "Invalid key size");
    EXPECT_TRUE(b.model->frames().empty());

    // A wrong 16-byte key is sent and fails with 304. Its message starts with a parenthesised part
    // followed by ") " and text.
    const RFID::Error wrong = rec->unlock(0, std::make_shared<Key>(0, 0, Bytes(16, 0x5A)));
    EXPECT_EQ(wrong.code(), 304);
    EXPECT_EQ(wrong.what().rfind("(", 0), 0u) << wrong.what();
    EXPECT_NE(wrong.what().find(") "), std::string::npos);
    EXPECT_FALSE(rec->info().unlocked);

    // With no NFC SAM behind the record, unlock returns 301 at once.
    EXPECT_EQ(SAM(nullptr).unlock(0, std::make_shared<Key>(0, 0, MasterValue)).code(), 301);
    EXPECT_EQ(SAM(nullptr).unlock(0, std::make_shared<Key>(0, 0, MasterValue)).what(), "No active SAM");
    // Key size decides validity: 8 bytes is refused, while 24 bytes is accepted as well as 16.
    EXPECT_FALSE(SAM::isValidKey(std::make_shared<Key>(0, 0, Bytes(8, 1))));
    EXPECT_TRUE(SAM::isValidKey(std::make_shared<Key>(0, 0, Bytes(24, 1))));
}

TEST(SAMPersonalization, HarloUnlockIsTheApplicationSelection)
{
    {
        HarloBench h;
        // Building the record reads the version, and on this bench that also selects the
        // application, so the unlock below has nothing to send.
        auto rec = std::make_shared<SAM>(h.sam); // reading the version selects
        h.model->clearFrames();
        EXPECT_EQ(rec->unlock(0, std::make_shared<Key>(0, 0, Bytes(16, 0))).code(), 0);
        EXPECT_TRUE(h.model->frames().empty()) << "already selected: nothing sent";
    }
    {
        HarloBench h;
        h.model->script({-1, true, 0x9000, {}}); // the version read fails: not selected
        auto rec = std::make_shared<SAM>(h.sam);
        ASSERT_FALSE(rec->info().unlocked);
        // The select is scripted to fail with 6A82. Unlock then reports 304 with the fixed text,
        // and the SAM's own status appears only in the log.
        h.model->script({0xCA, false, 0x6A82, {}});
        StderrLog log;
        const RFID::Error e = rec->unlock(0, std::make_shared<Key>(0, 0, Bytes(16, 0)));
        const std::string out = log.text();
        EXPECT_EQ(e.code(), 304);
        // Always the text of 0x6883, whatever the SAM said; its own answer
        // is only logged.
        EXPECT_EQ(e.what(), NFC::Harlosam::errorToStr(NFC::Harlosam::ErrorCode(0x6883))) << e.what();
        EXPECT_NE(out.find("Harlo SAM application failed to be selected!"), std::string::npos) << out;
        EXPECT_NE(out.find("Harlo SAM select answer : (6a82) "), std::string::npos) << out;
        EXPECT_FALSE(rec->info().unlocked);
        // A second unlock succeeds and marks the record unlocked, so a failed select does not
        // stick.
        EXPECT_EQ(rec->unlock(0, std::make_shared<Key>(0, 0, Bytes(16, 0))).code(), 0);
        EXPECT_TRUE(rec->info().unlocked);
    }
    HarloBench h;
    auto rec = std::make_shared<SAM>(h.sam);
    const SAM::Info before = rec->info();
    // Personalising this kind of SAM is refused with 305. Comparing the JSON shows the record's
    // info is left exactly as it was.
    EXPECT_EQ(rec->personalize(0, standardStore()).code(), 305);
    EXPECT_EQ(rec->info().toJson(), before.toJson());
}

TEST(SAMPersonalization, Av2SamIsReKeyedWithItsCurrentMasterKey)
{
    // This SAM is already in AV2 with OldMaster at entry 0, while the store's "MSK" carries
    // MasterValue.
    MifareBench b(Model::av2WithMaster(OldMaster));
    auto rec = b.record();
    KeyStore store = named(standardStore(), "site");
    // "cur/MSK" holds the master value the SAM has now. Personalisation uses it to get access
    // before writing the new MSK at entry 0.
    store.add(master(OldMaster, "cur/MSK"));
    const RFID::Error e = rec->personalize(0, store);
    ASSERT_EQ(e.code(), 0) << e.what();
    expectEntryHolds(*b.model, *store.find("MSK"));
    EXPECT_FALSE(b.model->locked()) << "an AV2 SAM keeps its lock state";
    // An AV2 SAM needs no mode switch and keeps its lock state, so no lock frame is sent at all.
    EXPECT_EQ(count(*b.model, INS_LOCK), 0u);
    EXPECT_EQ(templateOf(*b.model).substr(0, 4), "site");
    // cur/MSK is only used, never written: one ChangeKeyEntry at entry 0.
    size_t atZero = 0;
    for (const auto& f : b.model->frames())
        if (f.ins == INS_CHANGE && f.p1 == 0)
            ++atZero;
    EXPECT_EQ(atZero, 1u);
    EXPECT_TRUE(store.find("cur/MSK")) << "the caller's store is not changed";

    // Without cur/MSK the SAM refuses the new master key: the SAM's code.
    MifareBench c(Model::av2WithMaster(OldMaster));
    // Without "cur/MSK" the SAM is asked with a master it does not hold. The error is the SAM's
    // own code, not the 306 used for a bad store, and entry 0 keeps OldMaster.
    const RFID::Error refused = c.record()->personalize(0, standardStore());
    EXPECT_NE(refused.code(), 0);
    EXPECT_NE(refused.code(), 306);
    EXPECT_EQ(c.model->keyEntry(0).keyA, OldMaster);
}

TEST(SAMPersonalization, Av3IsActivatedKeyedAndLocked)
{
    // A fresh AV3 model starts unactivated. Personalisation activates it, writes the keys, and
    // then locks it.
    MifareBench b(Model::freshAV3());
    auto rec = b.record();
    const KeyStore store = named(standardStore(), "av3");
    const RFID::Error e = rec->personalize(0, store);
    ASSERT_EQ(e.code(), 0) << e.what();
    EXPECT_TRUE(b.model->activated());
    EXPECT_TRUE(b.model->locked());
    for (const auto& k : store.keys())
        expectEntryHolds(*b.model, *k);
    EXPECT_EQ(rec->info().templateName, "av3");

    // Already activated: the current master key, no lock at the end.
    b.model->clearFrames();
    // In this second round the SAM is already activated. "cur/MSK" carries the master written
    // above, and the second "MSK" added here is the one that must end up at entry 0, as the last
    // checks show.
    KeyStore next = named(standardStore(), "av3b");
    next.add(master(MasterValue, "cur/MSK"));
    next.add(master(CryptoCli::fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF")));
    const RFID::Error again = rec->personalize(0, next);
    ASSERT_EQ(again.code(), 0) << again.what();
    // With the SAM already activated, no lock frame with P1 01 is sent.
    EXPECT_EQ(count(*b.model, INS_LOCK, 0x01), 0u);
    EXPECT_EQ(b.model->keyEntry(0).keyA, CryptoCli::fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"));
    EXPECT_EQ(rec->info().templateName, "av3b");
}

TEST(SAMPersonalization, ChangeKeysAuthenticatesOncePerChangeKey)
{
    MifareBench b(Model::av2WithMaster(MasterValue));
    // Entry 3 is guarded by the key written at entry 2.
    b.model->keyEntry(3).keyNoCEK = 2;
    auto rec = b.record();
    const RFID::Error e = rec->personalize(0, standardStore());
    ASSERT_EQ(e.code(), 0) << e.what();
    // Authentications: MSK (start), then SUK1 for entry 3; entries 1 and 2
    // under the one MSK authentication.
    EXPECT_EQ(count(*b.model, INS_AUTH, 0x00), 2u * 3u);
    // PICC3 is written even though changing entry 3 needed a different authentication key.
    expectEntryHolds(*b.model, *standardStore().find("PICC3"));
}

TEST(SAMPersonalization, KeysAfterAGapAreWritten)
{
    MifareBench b(Model::av2WithMaster(MasterValue));
    KeyStore store;
    store.add(master(MasterValue));
    // Positions 2 and 5 leave 1, 3 and 4 empty. The walk over positions must go past the empty
    // ones to reach 5.
    store.add(key("K2", 2, 0x22));
    store.add(key("K5", 5, 0x55));
    const RFID::Error e = b.record()->personalize(0, named(store, "gap"));
    ASSERT_EQ(e.code(), 0) << e.what();
    expectEntryHolds(*b.model, *store.find("K2"));
    expectEntryHolds(*b.model, *store.find("K5"));
}

TEST(SAMPersonalization, TemplateStringRules)
{
    {
        MifareBench b(Model::av2WithMaster(MasterValue));
        // This store is not saved through named(), so it has no name and no KUC frame goes out.
        EXPECT_EQ(b.record()->personalize(0, standardStore()).code(), 0);
        EXPECT_EQ(count(*b.model, INS_KUC), 0u) << "an unnamed store writes no template";
    }
    MifareBench b(Model::av2WithMaster(MasterValue));
    auto rec = b.record();
    // A 20-character name is cut to its first 16 characters, which is all that four KUC limits of
    // four bytes can hold.
    EXPECT_EQ(rec->personalize(0, named(standardStore(), "abcdefghijklmnopqrst")).code(), 0);
    EXPECT_EQ(templateOf(*b.model), "abcdefghijklmnop");
    EXPECT_EQ(rec->info().templateName, "abcdefghijklmnop");
}

TEST(SAMPersonalization, MissingKeysAreFailures)
{
    struct Row {
        const char* name;
        std::function<std::shared_ptr<Model>()> model;
        std::function<KeyStore()> store;
        bool sendsChanges; // whether key entries were written before the failure
    };
    const std::vector<Row> rows = {
        {"AV1 without MSK", [] { return Model::blankAV2(); },
         [] {
             KeyStore s = standardStore();
             s.remove("MSK");
             return s;
         },
         false},
        {"AV2 without MSK", [] { return Model::av2WithMaster(MasterValue); },
         [] {
             KeyStore s = standardStore();
             s.remove("MSK");
             return s;
         },
         false},
        {"AV3 without a key at 0", [] { return Model::freshAV3(); },
         [] {
             KeyStore s = standardStore();
             s.remove("MSK");
             return s;
         },
         false},
        {"change key not in the store",
         [] {
             auto m = Model::av2WithMaster(MasterValue);
             // No key in the store sits at position 9, so entry 3 cannot be changed. By then
             // entries 1 and 2 have already been sent, which is why this is the only row with
             // sendsChanges true.
             m->keyEntry(3).keyNoCEK = 9;
             return m;
         },
         [] { return standardStore(); }, true},
        {"key without its B value", [] { return Model::av2WithMaster(MasterValue); },
         [] {
             KeyStore s = standardStore();
             // Emptying PICC3's B value is caught before any write, so no ChangeKeyEntry frame
             // goes out.
             s.find("PICC3")->setData(Bytes(), 1);
             return s;
         },
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MifareBench b(r.model());
        auto rec = b.record();
        const RFID::Error e = rec->personalize(0, r.store());
        EXPECT_EQ(e.code(), 306);
        EXPECT_EQ(e.what(), "Invalid or missing command parameter");
        // Any ChangeKeyEntry frame sent must match the row's flag. In no row may a template be
        // written after a failure.
        EXPECT_EQ(count(*b.model, INS_CHANGE) > 0, r.sendsChanges);
        EXPECT_EQ(count(*b.model, INS_KUC), 0u);
    }
    // The walk stopped at entry 3: entries 1 and 2 are written.
    MifareBench b(Model::av2WithMaster(MasterValue));
    b.model->keyEntry(3).keyNoCEK = 9;
    b.record()->personalize(0, standardStore());
    expectEntryHolds(*b.model, *standardStore().find("PICC1"));
    expectEntryHolds(*b.model, *standardStore().find("SUK1"));
    // Entry 3 was never written, so its A value is still empty.
    EXPECT_TRUE(b.model->keyEntry(3).keyA.empty());
}

TEST(SAMPersonalization, KeyPositionsOutsideTheSamAreRefusedBeforeAnyWrite)
{
    struct Row {
        const char* name;
        std::shared_ptr<Key> key;
    };
    // 256 and 300 would wrap onto entries 0 and 44 when sent as one byte.
    const std::vector<Row> rows = {
        {"position 128", key("K128", 128, 0x44)},
        {"position 256", key("K256", 256, 0x44)},
        {"position 300", key("K300", 300, 0x44)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MifareBench b(Model::av2WithMaster(MasterValue));
        KeyStore store = standardStore();
        store.add(r.key);
        const RFID::Error e = b.record()->personalize(0, named(store, "wrap"));
        // Every listed position is refused with 306 before any change or template frame, and entry
        // 0 keeps MasterValue.
        EXPECT_EQ(e.code(), 306);
        EXPECT_EQ(count(*b.model, INS_CHANGE), 0u);
        EXPECT_EQ(count(*b.model, INS_KUC), 0u);
        EXPECT_EQ(b.model->keyEntry(0).keyA, MasterValue);
        EXPECT_EQ(b.model->keyEntry(44).keyA, Bytes()) << "entry 44 untouched";
    }
    // A master key at a negative position would go out as entry 255 or 0.
    MifareBench b(Model::av2WithMaster(MasterValue));
    KeyStore store = standardStore();
    // This second "MSK" keeps the master's entry data but takes position -256.
    store.add(std::make_shared<Key>("MSK", -256, store.find("MSK")->entry()));
    EXPECT_EQ(b.record()->personalize(0, store).code(), 306);
    // It is refused before any ChangeKeyEntry frame, like the positions above.
    EXPECT_EQ(count(*b.model, INS_CHANGE), 0u);
}

TEST(SAMPersonalization, LogicalChannelIsPutBack)
{
    struct Row {
        const char* name;
        std::function<RFID::Error(SAM&)> run;
        int channel;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"personalisation", [](SAM& s) { return s.personalize(2, named(standardStore(), "ch")); }, 2, true},
        {"failed personalisation",
         [](SAM& s) {
             KeyStore st = standardStore();
             // A "cur/MSK" of 0x77 bytes does not match the SAM's master, so this personalisation
             // fails after its authentication frames have gone out on channel 3.
             st.add(master(Bytes(16, 0x77), "cur/MSK"));
             return s.personalize(3, st);
         },
         3, false},
        {"unlock", [](SAM& s) { return s.unlock(2, std::make_shared<Key>(0, 0, MasterValue)); }, 2, true},
        {"failed unlock", [](SAM& s) { return s.unlock(3, std::make_shared<Key>(0, 0, Bytes(16, 9))); }, 3, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MifareBench b(Model::av2WithMaster(MasterValue));
        // The SAM's own channel is set to 1 before the record is made. It must be 1 again after
        // each row, whether the row succeeds or fails.
        b.sam->setLogicalChannel(1);
        auto rec = b.record();
        b.model->clearFrames();
        const RFID::Error e = r.run(*rec);
        EXPECT_EQ(e.code() == 0, r.ok) << e.what();
        EXPECT_EQ(b.sam->logicalChannel(), 1);
        // Every command of the operation went out on the requested channel;
        // the identity read afterwards uses the SAM's own channel again.
        bool sawRequested = false;
        for (const auto& f : b.model->frames()) {
            if (f.ins == INS_AUTH || f.ins == INS_CHANGE || f.ins == INS_LOCK || f.ins == INS_KUC) {
                // The class byte is 0x80 ORed with the channel, so channel 2 gives 0x82 and
                // channel 3 gives 0x83. The identity read's 0x81 is channel 1.
                EXPECT_EQ(f.cla, 0x80 | r.channel) << std::hex << int(f.ins);
                sawRequested = true;
            }
            if (f.ins == 0x60) { // GetVersion of the identity read
                EXPECT_EQ(f.cla, 0x81);
            }
        }
        // At least one operation frame must appear, otherwise the class checks above would pass
        // with nothing checked.
        EXPECT_TRUE(sawRequested);
    }
}

TEST(SAMPersonalization, KeepsTheSlotsEnabledFlag)
{
    MifareBench b(Model::av2WithMaster(MasterValue));
    auto rec = b.record();
    // Disabling the record before personalising checks that the identity re-read, which updates
    // templateName, leaves the enabled flag alone.
    rec->setStatus(false);
    EXPECT_EQ(rec->personalize(0, named(standardStore(), "flag")).code(), 0);
    EXPECT_FALSE(rec->isEnabled());
    EXPECT_EQ(rec->info().templateName, "flag");
}

TEST(SAMPersonalization, KeySettingsTableShowsNoKeyValues)
{
    MifareBench b(Model::av2WithMaster(MasterValue));
    auto rec = b.record();
    StderrLog log;
    rec->printKeySettings();
    const std::string out = log.text();
    EXPECT_NE(out.find("   # | Va | Vb | Vc | DF_AID |"), std::string::npos);
    // The row for entry 0 shows versions 00 and DF_AID 000000 behind the slot prefix.
    EXPECT_NE(out.find("[SAM-1]    0 | 00 | 00 | 00 | 000000 |"), std::string::npos) << out.substr(0, 2000);
    // MasterValue begins with the bytes 00112233. Their absence shows the table prints settings
    // only, never key values.
    EXPECT_EQ(out.find("00112233"), std::string::npos);
}
