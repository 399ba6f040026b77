// The Ruv card's name tables: every entry both ways and each table's answer
// for a value or a name it does not hold.

#include "cards/RuvDES/Types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace RuvDES;

// Each row describes one name table. toStr and fromStr wrap the table's functions over plain ints,
// entries lists each value with its name, notFound is what fromStr returns for a name it lacks,
// and unlisted is a value toStr has no name for.
struct TableCase {
    const char* table;
    std::function<std::string(int)> toStr;
    std::function<int(const std::string&)> fromStr;
    std::vector<std::pair<int, const char*>> entries;
    int notFound;     // what fromStr gives for a name not listed
    int unlisted;     // a value the table has no name for
};

// Adapts a function over an enum to one over int with a static_cast, so tables of different enum
// types fit in one vector.
template <class Enum>
std::function<std::string(int)> to(std::string (*fn)(Enum))
{
    return [fn](int v) { return fn(static_cast<Enum>(v)); };
}

template <class Enum>
std::function<int(const std::string&)> from(Enum (*fn)(std::string))
{
    return [fn](const std::string& s) { return static_cast<int>(fn(s)); };
}

const std::vector<TableCase>& tables()
{
    // The tables are built once, on the first call (function-local static), and shared by both
    // tests. IssueStatus is the only table whose miss values are 255 on both sides; the others
    // fall back to 0.
    static const std::vector<TableCase> t = {
        {"MediaType", to(mediaTypeToStr), from(mediaTypeFromStr),
         {{0, "none"}, {1, "smartCard"}, {2, "mifareClassic"}, {3, "mifarePlus"}, {4, "mifareULStandard"},
          {5, "mifareULC"}, {6, "mifareULEV148"}, {7, "mifareULEV128"}, {8, "mifareDESFire"}, {9, "NFC"}},
         0, 10},
        {"StaffType", to(staffTypeToStr), from(staffTypeFromStr),
         {{0, "none"}, {1, "cashOperator"}, {2, "inspector"}, {3, "busDriver"}, {4, "CIToperator"},
          {5, "supervisor"}, {6, "stationStaff"}, {7, "administrator"}, {8, "maintenanceMan"}},
         0, 9},
        {"CardState", to(cardStateToStr), from(cardStateFromStr),
         {{0, "issued"}, {1, "active"}, {2, "deactivated"}, {3, "disposed"}}, 0, 4},
        {"IssueStatus", to(issueStatusToStr), from(issueStatusFromStr),
         {{0, "firstIssued"}, {1, "reIssuedNoCharge"}, {2, "reIssuedCharged"}, {3, "terminated"},
          {4, "anonymousIssuedFree"}, {5, "anonymousIssuedCharged"}},
         255, 255},
        {"ProfileLanguage", to(profileLanguageToStr), from(profileLanguageFromStr),
         {{0, "none"}, {44, "English"}, {51, "France"}, {88, "Korean"}, {113, "Greek"}, {138, "Russian"},
          {155, "Spanish"}},
         0, 45},
        {"ProfileCode", to(profileCodeToStr), from(profileCodeFromStr),
         {{0, "none"}, {1, "adult"}, {2, "children"}, {3, "teenagers"}, {4, "senior"}, {5, "disabled"},
          {6, "student"}, {7, "beneficiary"}},
         0, 8},
    };
    return t;
}

TEST(RuvDESTypes, EveryEntryBothWays)
{
    for (const TableCase& t : tables()) {
        for (const auto& e : t.entries) {
            SCOPED_TRACE(std::string(t.table) + " " + e.second);
            // Each pair must map both ways: value to name and name to value.
            EXPECT_EQ(e.second, t.toStr(e.first));
            EXPECT_EQ(e.first, t.fromStr(e.second));
        }
    }
}

TEST(RuvDESTypes, UnlistedValuesAndNames)
{
    for (const TableCase& t : tables()) {
        SCOPED_TRACE(t.table);
        EXPECT_EQ("unknown", t.toStr(t.unlisted));
        // The empty name and the literal "unknown" both give notFound, so the "unknown" that toStr
        // returns does not round-trip.
        EXPECT_EQ(t.notFound, t.fromStr("")) << "the empty name";
        EXPECT_EQ(t.notFound, t.fromStr("unknown"));
        // Names are compared exactly: a capitalised or padded name is not listed.
        const std::string name = t.entries.back().second;
        std::string capital = name;
        // Flips the case of the first letter by the ASCII offset of 32. For example, "beneficiary"
        // becomes "Beneficiary" and "NFC" becomes "nFC".
        capital[0] = static_cast<char>(capital[0] >= 'a' ? capital[0] - 32 : capital[0] + 32);
        EXPECT_EQ(t.notFound, t.fromStr(capital)) << capital;
        EXPECT_EQ(t.notFound, t.fromStr(name + " ")) << name;
    }
}

TEST(RuvDESTypes, EdgeCases)
{
    EXPECT_EQ("English", profileLanguageToStr(static_cast<ProfileLanguage>(44)));
    // 45 sits next to English (44) but has no name, so lookup is by exact value, not by range.
    EXPECT_EQ("unknown", profileLanguageToStr(static_cast<ProfileLanguage>(45)));
    EXPECT_EQ("beneficiary", profileCodeToStr(static_cast<ProfileCode>(7)));
    EXPECT_EQ(IssueStatus::Terminated, issueStatusFromStr("terminated"));
    // A miss gives 255, which is the Unknown enumerator, and Unknown prints as unknown.
    EXPECT_EQ(255, static_cast<int>(issueStatusFromStr("Terminated")));
    EXPECT_EQ("unknown", issueStatusToStr(IssueStatus::Unknown)) << "255 has no name of its own";
    EXPECT_EQ(ProfileLanguage::Greek, profileLanguageFromStr("Greek"));
    EXPECT_EQ(113, static_cast<int>(profileLanguageFromStr("Greek")));
    EXPECT_EQ(MediaType::None, mediaTypeFromStr("none"));
    // In these tables a miss returns the first entry's value: "floppy" gives None and "lost" gives
    // Issued. A miss therefore cannot be told apart from that entry.
    EXPECT_EQ(MediaType::None, mediaTypeFromStr("floppy"));
    EXPECT_EQ(CardState::Issued, cardStateFromStr("lost"));
}

TEST(RuvDESTypes, Algorithms)
{
    struct Case {
        uint8_t code;
        const char* name;
    } cases[] = {{0x00, "3DES"}, {0x01, "AES"}, {0x1A, "3DES_Test"}, {0xAA, "AES_Test"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.name, algorithmToStr(c.code));
        EXPECT_EQ(c.code, algorithmFromStr(c.name));
    }
    // Algorithm codes are plain bytes, and any code other than the four named ones prints unknown.
    for (uint8_t code : {0x02, 0x10, 0xAB, 0xFF})
        EXPECT_EQ("unknown", algorithmToStr(code)) << int(code);
    // Name lookup is exact and case-sensitive, and every miss gives 0x00, the same code as 3DES.
    for (const char* name : {"aes", "AES ", "", "3des", "unknown"})
        EXPECT_EQ(0x00, algorithmFromStr(name)) << name;
}

} // namespace
