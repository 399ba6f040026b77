// The card reader base: error recording, SAM metadata, the skip test for
// unchanged card files, copies of the active card, and the prefixed log.

#include "rfid/CardReader.h"

#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

// The least reader: the test sets its active card.
class TestReader : public RFID::CardReader
{
public:
    // The name given here is what name() returns and what every log line below carries in
    // brackets; the two other constructor arguments are null.
    TestReader() : RFID::CardReader("PexoDESv1", nullptr, nullptr) {}

    // The card operations return no card, so the tests use only what the base class does itself,
    // with setActive standing in for a read.
    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return nullptr; }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }

    // Replaces the active card with a new one named after the reader and holding data, the state
    // that dataChanged and activeCard then read.
    void setActive(const VariantMap& data)
    {
        m_activeCard = RFID::Card::make(nullptr, m_name);
        m_activeCard->setData(data);
    }
    // Returns the stored pointer itself, unlike activeCard, so a test can tell the reader's own
    // card from the copies it hands out.
    std::shared_ptr<RFID::Card> own() const { return m_activeCard; }
};

// A new reader reports code 0 with the text "No error" and has no active card; with nothing to
// compare against, dataChanged reports a change for any file, even with an empty key and empty
// data, so no skip line is logged.
TEST(CardReader, NewReaderHasNoErrorNoCardAndWritesEverything)
{
    TestReader reader;
    EXPECT_EQ(reader.name(), "PexoDESv1");
    EXPECT_EQ(reader.error().code(), 0);
    EXPECT_EQ(reader.error().what(), "No error");
    EXPECT_EQ(reader.activeCard(), nullptr);

    CardLogLines log;
    VariantMap empty;
    EXPECT_TRUE(reader.dataChanged(1, 32, "cardInfo", empty));
    EXPECT_TRUE(reader.dataChanged(2, 6, "", empty));
    EXPECT_TRUE(noLineWith(log.stop(), "Skipping file"));
}

// setError fixes the code at 202, joins operation and text as "operation: text", drops any SAM
// metadata attached earlier, and logs the failure behind the reader's name.
TEST(CardReader, SetErrorRecordsCode202AndLogsWithTheReaderName)
{
    TestReader reader;
    // Attached before the failure so the test can show that setError discards it.
    reader.addSamMetadata({{"balance", 12}});
    CardLogLines log;
    reader.setError("ReadData", "Permission denied");
    std::vector<std::string> lines = log.stop();

    EXPECT_EQ(reader.error().code(), 202);
    EXPECT_EQ(reader.error().what(), "ReadData: Permission denied");
    EXPECT_TRUE(reader.error().samMetadata().is_null()); // metadata attached before is gone
    EXPECT_TRUE(linesInOrder(lines, {"[PexoDESv1] ERROR: Operation 'ReadData' failed: Permission denied"}));

    // Metadata attached afterwards keeps code and message.
    reader.addSamMetadata({{"balance", 7}});
    EXPECT_EQ(reader.error().code(), 202);
    EXPECT_EQ(reader.error().what(), "ReadData: Permission denied");
    EXPECT_EQ(reader.error().samMetadata(), nlohmann::json({{"balance", 7}}));

    // A later failure replaces all three.
    reader.setError("WriteData", "Boundary error");
    EXPECT_EQ(reader.error().what(), "WriteData: Boundary error");
    EXPECT_TRUE(reader.error().samMetadata().is_null());
}

// setEMVerror takes its code from the caller, here 470 through a cast, instead of 202; message and
// log line have the same form as those from setError.
TEST(CardReader, SetEmvErrorKeepsTheCallersCode)
{
    TestReader reader;
    CardLogLines log;
    reader.setEMVerror("EMV_getToken", "terminal busy", static_cast<RFID::Error::Code>(470));
    std::vector<std::string> lines = log.stop();
    EXPECT_EQ(reader.error().code(), 470);
    EXPECT_EQ(reader.error().what(), "EMV_getToken: terminal busy");
    EXPECT_TRUE(linesInOrder(lines, {"[PexoDESv1] ERROR: Operation 'EMV_getToken' failed: terminal busy"}));
}

// dataChanged compares the entries under the key, the key itself or keys below it such as
// cardInfo/serial under cardInfo, between the new data and the active card; it reports no change
// when all match in type and value, or when the new data has none, and only then logs a skip line.
TEST(CardReader, DataChangedComparesTheDataGroupWithTheActiveCard)
{
    // The logInfo entry lies outside every group the rows compare except the first, where the new
    // data lacks it and the file still counts as unchanged.
    VariantMap active;
    active.set("cardInfo/serial", Variant(5));
    active.set("cardInfo/expireDate", Variant("2030-01-01"));
    active.set("logInfo/count", Variant(3));

    struct Row {
        const char* name;
        std::string key;
        std::map<std::string, Variant> entries;
        bool changed;
    } rows[] = {
        {"new data lacks the key", "logInfo", {{"cardInfo/serial", Variant(5)}}, false},
        {"equal value", "cardInfo/serial", {{"cardInfo/serial", Variant(5)}}, false},
        {"equal group", "cardInfo",
         {{"cardInfo/serial", Variant(5)}, {"cardInfo/expireDate", Variant("2030-01-01")}}, false},
        {"active card lacks the key", "purse/balance", {{"purse/balance", Variant(100)}}, true},
        {"same text, other type", "cardInfo/serial", {{"cardInfo/serial", Variant("5")}}, true},
        {"one entry of the group differs", "cardInfo",
         {{"cardInfo/serial", Variant(5)}, {"cardInfo/expireDate", Variant("2031-01-01")}}, true},
        {"the group gains an entry", "cardInfo",
         {{"cardInfo/serial", Variant(5)}, {"cardInfo/expireDate", Variant("2030-01-01")}, {"cardInfo/x", Variant(1)}},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh reader per row keeps the active card and captured log of one case out of the
        // next.
        TestReader reader;
        reader.setActive(active);
        CardLogLines log;
        EXPECT_EQ(reader.dataChanged(2, 6, row.key, VariantMap(row.entries)), row.changed);
        std::vector<std::string> lines = log.stop();
        // Only unchanged files log, with the id in two digits and the size right-aligned in four
        // columns: id 2 and size 6 give "id=02, size=   6".
        if (row.changed)
            EXPECT_TRUE(noLineWith(lines, "Skipping file"));
        else
            EXPECT_TRUE(linesInOrder(lines, {"[PexoDESv1] Skipping file          : id=02, size=   6"}));
    }
}

// activeCard builds a new copy on every call, so changing the data or UID of one copy leaves the
// reader's card and the other copy as they were.
TEST(CardReader, ActiveCardHandsOutIndependentCopies)
{
    TestReader reader;
    VariantMap data;
    data.set("cardInfo/serial", Variant(5));
    reader.setActive(data);

    std::shared_ptr<RFID::Card> a = reader.activeCard();
    std::shared_ptr<RFID::Card> b = reader.activeCard();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_NE(a, reader.own());
    a->data().set("cardInfo/serial", Variant(6));
    a->setUID("FFFF");
    EXPECT_EQ(reader.own()->data().get("cardInfo/serial"), Variant(5));
    EXPECT_EQ(b->data().get("cardInfo/serial"), Variant(5));
    EXPECT_EQ(reader.own()->name(), "PexoDESv1");
}

// log puts the reader's name in brackets in front and formats the arguments printf-style; the
// std::string overload given no arguments prints its text as it is, so "100%" and "%s" come out
// unchanged.
TEST(CardReader, LogPutsTheTemplateNameInFront)
{
    TestReader reader;
    CardLogLines log;
    reader.log(Log::Level::Info, "Reading file %d of %s", 3, "app");
    reader.log(Log::Level::Warning, std::string("100% as %s"));
    std::vector<std::string> lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {"[PexoDESv1] Reading file 3 of app", "[PexoDESv1] 100% as %s"}));
}

} // namespace
