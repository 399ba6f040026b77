// RFID::SAM identity: the records of MIFARE and Harlo SAMs read from the SAM
// models, the template string, the ATR's historical bytes and the SAM Info
// JSON and table.

#include "SamRecordBench.h"

#include "Vastrel/String.h"
#include "nfc/SAM.h"

#include <algorithm>
#include <functional>

using namespace SamRecordTest;
using RFID::SAM;

TEST(SAMRecord, MifareIdentityFromTheModel)
{
    MifareBench b(Model::freshAV3());
    // The template is set on the model before the record is made, because the record reads its
    // identity when it is built.
    setTemplate(*b.model, "depot-east");
    auto rec = b.record();
    const SAM::Info i = rec->info();
    EXPECT_EQ(i.slot, 1);
    EXPECT_EQ(i.type, 1);
    EXPECT_EQ(i.vendor, "NXP");
    EXPECT_EQ(i.name, "MIFARE SAM AV30");
    EXPECT_EQ(i.mode, "AV3");
    EXPECT_EQ(i.version, "v4.0");
    // The UID text is fourteen characters long.
    EXPECT_EQ(i.uid.size(), 14u);
    EXPECT_EQ(i.batch, "1020304050");
    EXPECT_EQ(i.production.toString("%Y-%m-%d"), "2024-03-15");
    EXPECT_EQ(i.templateName, "depot-east");
    // The atr field is the hex text of the model's ATR.
    EXPECT_EQ(i.atr, String::toHex(Model::atrAV3()));
    EXPECT_FALSE(i.unlocked);
    EXPECT_TRUE(i.enabled);
    // nfcSam() returns the very object the bench made, and check() passes for this kind of SAM.
    EXPECT_EQ(rec->nfcSam(), b.sam);
    EXPECT_TRUE(rec->check());
}

TEST(SAMRecord, ModeByte)
{
    // Blank AV2 answers in AV1 mode; a switched one answers A2.
    EXPECT_EQ(MifareBench(Model::blankAV2()).record()->info().mode, "AV1");
    EXPECT_EQ(MifareBench(Model::av2WithMaster(Bytes(16, 1))).record()->info().mode, "AV2");
    EXPECT_EQ(MifareBench(Model::av2WithMaster(Bytes(16, 1))).record()->info().name, "MIFARE Plus SAM");
}

TEST(SAMRecord, TemplateString)
{
    struct Row {
        const char* name;
        std::function<void(Model&)> setup;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"blank", [](Model&) {}, "Unknown"},
        {"short name trimmed", [](Model& m) { setTemplate(m, "abc"); }, "abc"},
        {"first limit 61 62 63 64",
         [](Model& m) {
             setTemplate(m, "");
             // The limit 0x64636261 read low byte first gives 61 62 63 64, which is "abcd". With
             // the other entries empty, nothing follows it.
             m.kucEntry(12).limit = 0x64636261;
         },
         "abcd"},
        {"entry 12 blank, others set",
         [](Model& m) {
             setTemplate(m, "0123456789abcdef");
             // Setting only entry 12 to 0xFFFFFFFF gives "Unknown", even though entries 13 to 15
             // still hold text.
             m.kucEntry(12).limit = 0xFFFFFFFF;
         },
         "Unknown"},
        {"sixteen characters", [](Model& m) { setTemplate(m, "0123456789abcdef"); }, "0123456789abcdef"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MifareBench b(Model::freshAV3());
        r.setup(*b.model);
        EXPECT_EQ(b.record()->info().templateName, r.expected);
    }
}

TEST(SAMRecord, FailedReadsLeaveDefaults)
{
    MifareBench b(Model::freshAV3());
    // KUC 12 refused: the template is empty; GetVersion refused: no identity.
    b.model->script({false, 0x6A82, {}});
    StderrLog log;
    auto rec = b.record();
    b.model->clearScript();
    (void)log;
    MifareBench c(Model::freshAV3());
    // Four scripted answers with "abcd" and six zero bytes each answer the four KUC reads, giving
    // "abcd" four times. The answer after them, 6F00, fails GetVersion.
    for (int i = 0; i < 4; ++i)
        c.model->script({false, 0x9000, Bytes{0x61, 0x62, 0x63, 0x64, 0, 0, 0, 0, 0, 0}});
    c.model->script({false, 0x6F00, {}});
    auto noVersion = c.record();
    // One log captures the errors of both records, which is why it is read only here.
    const std::string out = log.text();
    EXPECT_EQ(rec->info().templateName, "");
    const SAM::Info i = noVersion->info();
    EXPECT_EQ(i.templateName, "abcdabcdabcdabcd");
    EXPECT_EQ(i.vendor, "");
    EXPECT_EQ(i.mode, "");
    EXPECT_EQ(i.uid, "");
    EXPECT_EQ(i.production.toString("%Y-%m-%d"), "1970-01-01");
    // With the version unread, vendor, mode and UID stay empty, yet the name is still filled in.
    EXPECT_EQ(i.name, "MIFARE SAM AV30");
    EXPECT_NE(out.find("[SAM-1] ERROR: Could not read KUC#12: (6a82)"), std::string::npos) << out;
    EXPECT_NE(out.find("[SAM-1] ERROR: Could not read version: (6f00)"), std::string::npos) << out;
}

TEST(SAMRecord, HistoricalBytes)
{
    Bytes hist;
    for (int i = 0; i < 15; ++i)
        hist.push_back(static_cast<uint8_t>('A' + i));
    // T0 0x8F: the high nibble 8 says TD1 follows, and the low nibble F says 15 historical bytes.
    // TD1 0x80 says TD2 follows, and TD2 0x01 adds no more interface bytes, so the 15 letters are
    // what remain.
    Bytes atr = {0x3B, 0x8F, 0x80, 0x01};
    atr.insert(atr.end(), hist.begin(), hist.end());
    struct Row {
        const char* name;
        Bytes atr;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"empty", {}, "unknown"},
        {"no historical bytes", {0x3B, 0x00}, ""},
        {"TD1 and TD2", atr, "ABCDEFGHIJKLMNO"},
        {"TA1 TB1 TC1", {0x3B, 0x73, 0x11, 0x22, 0x33, 'x', 'y', 'z'}, "xyz"},
        {"shorter than declared", {0x3B, 0x8F, 0x80}, ""},
        {"historical bytes cut", {0x3B, 0x05, 'a', 'b'}, "ab"},
        {"one byte", {0x3B}, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(SAM::historicalBytesFromAtr(r.atr), r.expected);
    }
}

TEST(SAMRecord, HarloIdentityByApplication)
{
    struct Row {
        const char* name;
        Bytes aid;
        uint8_t batch;
        std::string samName, templ, batchText;
    };
    const std::vector<Row> rows = {
        {"Tira production", Harlo::tiraAid(), 1, "Harlo_TIRA_SAM", "tira-prod-psam", "1"},
        {"Tira test", Harlo::tiraAid(), 0, "Harlo_TIRA_SAM", "tira-test-psam", "0"},
        {"Ruv test", Harlo::ruvAid(), 0, "Harlo_RUV_SAM", "ruv-test-psam", "0"},
        {"Ruv production", Harlo::ruvAid(), 2, "Harlo_RUV_SAM", "ruv-prod-psam", "2"},
        {"other application", Bytes(10, 0x11), 1, "Harlo_TIRA_SAM", "unknown", "1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        HarloBench b;
        b.model->setAid(r.aid);
        b.model->setBatch(r.batch);
        // Mode 7 shows as "7" and version 2, 5 shows as "v2.5".
        b.model->setMode(7);
        b.model->setVersion(2, 5);
        auto rec = std::make_shared<SAM>(b.sam);
        const SAM::Info i = rec->info();
        EXPECT_EQ(i.name, r.samName);
        EXPECT_EQ(i.templateName, r.templ);
        EXPECT_EQ(i.batch, r.batchText);
        EXPECT_EQ(i.vendor, "Harlo");
        EXPECT_EQ(i.version, "v2.5");
        EXPECT_EQ(i.mode, "7");
        EXPECT_EQ(i.type, 4);
        EXPECT_EQ(i.slot, 2);
        EXPECT_EQ(i.uid, "4853414D00000001");
        EXPECT_EQ(i.production.toString("%Y-%m-%d"), "2024-03-15");
        // Reading the version selected the application.
        EXPECT_TRUE(i.unlocked);
        EXPECT_EQ(rec->nfcSam(), b.sam);
    }
}

TEST(SAMRecord, HarloWhoseVersionReadFails)
{
    HarloBench b;
    // The version read fails, yet name and vendor are still set. The template is "unknown", the
    // version is empty, and the application is not selected.
    b.model->script({-1, true, 0x9000, {}});
    auto rec = std::make_shared<SAM>(b.sam);
    const SAM::Info i = rec->info();
    EXPECT_EQ(i.name, "Harlo_TIRA_SAM");
    EXPECT_EQ(i.vendor, "Harlo");
    EXPECT_EQ(i.templateName, "unknown");
    EXPECT_EQ(i.version, "");
    EXPECT_FALSE(i.unlocked);
}

TEST(SAMRecord, ObjectOfNeitherKind)
{
    // A Generic object with ATR 3B 02 'o' 'k' has two historical bytes, which become the name
    // "ok". Because it is of neither kind, check() fails and nfcSam() is empty.
    auto generic = NFC::SAM::make(nullptr, Bytes{0x3B, 0x02, 'o', 'k'}, NFC::SAM::Generic);
    SAM rec(generic);
    EXPECT_FALSE(rec.check());
    EXPECT_FALSE(rec.nfcSam());
    EXPECT_FALSE(rec.info().unlocked);
    EXPECT_EQ(rec.info().name, "ok");
    SAM none(nullptr);
    EXPECT_FALSE(none.check());
    // A record with no SAM reports slot 0.
    EXPECT_EQ(none.info().slot, 0);
}

TEST(SAMRecord, InfoJsonAndTable)
{
    const SAM::Info d;
    // A default Info dumps its keys in sorted order, the order nlohmann::json's default object
    // keeps them in.
    EXPECT_EQ(d.toJson().dump(),
              R"({"atr":"","batch":"","enabled":true,"mode":"","name":"","production":"1970-01-01","slot":0,)"
              R"("template":"","type":0,"uid":"","unlocked":false,"vendor":"","version":""})");

    SAM::Info x;
    x.slot = 3;
    x.type = 3;
    x.unlocked = true;
    x.templateName = "t";
    x.uid = "04AB";
    x.atr = "3B00";
    x.vendor = "NXP";
    x.name = "n";
    x.version = "v1.2";
    x.production = Date(2023, 12, 31);
    x.batch = "0102030405";
    x.mode = "AV2";
    x.enabled = false;
    SAM::Info y;
    // A JSON round trip must give back the same JSON and the same production date.
    y.fromJson(x.toJson());
    EXPECT_EQ(y.toJson(), x.toJson());
    EXPECT_EQ(y.production, x.production);

    const std::string table = x.toString();
    // The first 38 characters are the top border and its newline.
    EXPECT_EQ(table.substr(0, 38), "+-----------------------------------+\n");
    EXPECT_NE(table.find("| Slot       : 3                    |\n"), std::string::npos) << table;
    EXPECT_NE(table.find("| Production : 2023-12-31           |\n"), std::string::npos) << table;
    EXPECT_NE(table.find("| Unlocked   : Yes                  |\n"), std::string::npos) << table;
    EXPECT_NE(table.find("| Enabled    : No                   |\n"), std::string::npos) << table;
    // The table leaves the ATR out, and it always has 15 lines.
    EXPECT_EQ(table.find("3B00"), std::string::npos);
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 15);

    // fromJson checks types strictly: a string slot or a number for the unlocked flag throws
    // type_error, and a missing key throws out_of_range.
    nlohmann::json bad = x.toJson();
    bad["slot"] = "3";
    SAM::Info z;
    EXPECT_THROW(z.fromJson(bad), nlohmann::json::type_error);
    bad = x.toJson();
    bad.erase("enabled");
    EXPECT_THROW(z.fromJson(bad), nlohmann::json::out_of_range);
    bad = x.toJson();
    bad["unlocked"] = 1;
    EXPECT_THROW(z.fromJson(bad), nlohmann::json::type_error);
}

TEST(SAMRecord, StatusFlagAndLogPrefix)
{
    MifareBench b(Model::freshAV3());
    auto rec = b.record();
    rec->setStatus(false);
    EXPECT_FALSE(rec->isEnabled());
    EXPECT_FALSE(rec->info().enabled);
    StderrLog log;
    // Log lines take the slot prefix and are formatted printf-style, so "%%" prints a single "%".
    rec->log(Log::Level::Info, "value %d%%", 7);
    const std::string out = log.text();
    EXPECT_NE(out.find("[SAM-1] value 7%"), std::string::npos) << out;
}

TEST(SAMRecord, PersonalizationNeededOnlyForBlankOrMismatchingSams)
{
    struct Row {
        const char* name;
        std::shared_ptr<Model> model;
        std::string samTemplate, target;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"AV1 mode", Model::blankAV2(), "", "", true},
        {"AV2 without template", Model::av2WithMaster(Bytes(16, 1)), "", "", true},
        {"AV2 personalised, no target", Model::av2WithMaster(Bytes(16, 1)), "site", "", false},
        {"AV2 personalised, same target", Model::av2WithMaster(Bytes(16, 1)), "site", "site", false},
        {"AV2 personalised, other target", Model::av2WithMaster(Bytes(16, 1)), "site", "depot", true},
        {"AV3", Model::freshAV3(), "", "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The template is set before the bench is built, so the record reads it at construction.
        if (!r.samTemplate.empty())
            setTemplate(*r.model, r.samTemplate);
        MifareBench b(r.model);
        EXPECT_EQ(b.record()->isPersonalizationRequired(r.target), r.expected);
    }
    HarloBench h;
    // A Harlo SAM never needs personalisation, whatever target name is given.
    EXPECT_FALSE(SAM(h.sam).isPersonalizationRequired("x"));
}
