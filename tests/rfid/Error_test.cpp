// RFID::Error: built-in texts, JSON form, copies and SAM metadata.

#include "rfid/Error.h"

#include <gtest/gtest.h>

namespace {

// A default Error has code 0 and tests false. what() gives the built-in "No error", while the JSON
// keeps only the empty message, and the metadata starts null.
TEST(Error, DefaultIsSuccess)
{
    RFID::Error e;
    EXPECT_EQ(e.code(), 0);
    EXPECT_FALSE(e);
    EXPECT_EQ(e.what(), "No error");
    EXPECT_EQ(e.toJson().dump(), R"({"code":0,"what":""})");
    EXPECT_TRUE(e.samMetadata().is_null());
}

// Each row pairs a code with the text what() falls back to when the message is empty. The JSON
// form keeps the code as given and an empty "what", since it holds only the caller's message.
// Codes without a text fall back to "Unknown error", the same text as code 900.
TEST(Error, WhatFallsBackToTheBuiltInText)
{
    const std::pair<int, const char*> rows[] = {
        {100, "Device I/O error"},
        {101, "Device not initialized"},
        {102, "Device RF not enabled"},
        {103, "Cannot execute in current state"},
        {104, "Command timeout"},
        {200, "Card not present"},
        {201, "Unknown card template"},
        {202, "Card read/write error"},
        {301, "No active SAM"},
        {305, "SAM Command is not supported"},
        {306, "Invalid or missing command parameter"},
        {307, "Invalid key size"},
        {900, "Unknown error"},
        {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
        {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
        {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
        {0x9105, "Duplication process error(Parameter update, PIN Update)."},
        {37132, "HSAM balance is insufficient."}, // 0x910C
        {0x9120, "Transaction status error"},
        {0x91A2, "IDCENTER is not exist in the HSAM"},
        {0xFF08, "SAM authentication failed, received RndA does not match calculated RndA."},
        // Codes without a text of their own.
        {302, "Unknown error"},
        {304, "Unknown error"},
        {401, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        RFID::Error e(row.first, "");
        EXPECT_EQ(e.what(), row.second);
        EXPECT_EQ(e.toJson()["what"], "");
        EXPECT_EQ(e.toJson()["code"], row.first);
    }
    // Any non-zero code, negative ones too, makes the error test true.
    EXPECT_TRUE(RFID::Error(-1, ""));
}

// A non-empty message replaces the built-in text in both what() and the JSON form.
TEST(Error, MessageWinsOverTheBuiltInText)
{
    RFID::Error e(202, "read: card gone");
    EXPECT_EQ(e.what(), "read: card gone");
    EXPECT_EQ(e.toJson().dump(), R"({"code":202,"what":"read: card gone"})");
}

// Copy construction, assignment and clone() each carry the code, message and metadata. Later
// metadata changes on one side do not reach the other. Setting nullptr clears the metadata back to
// null.
TEST(Error, CopiesAndClonesOwnTheirMetadata)
{
    RFID::Error e(304, "SAM refused");
    e.setSamMetadata({{"counter", 5}});
    EXPECT_EQ(e.samMetadata(), (nlohmann::json{{"counter", 5}}));

    RFID::Error copy = e;
    copy.setSamMetadata({{"counter", 6}});
    EXPECT_EQ(e.samMetadata()["counter"], 5);

    RFID::Error assigned;
    assigned = e;
    EXPECT_EQ(assigned.code(), 304);
    EXPECT_EQ(assigned.samMetadata()["counter"], 5);

    auto clone = e.clone();
    EXPECT_EQ(clone->code(), 304);
    EXPECT_EQ(clone->what(), "SAM refused");
    EXPECT_EQ(clone->samMetadata(), e.samMetadata());
    clone->setSamMetadata(nullptr);
    EXPECT_FALSE(e.samMetadata().is_null());

    e.setSamMetadata(nullptr);
    EXPECT_TRUE(e.samMetadata().is_null());
}

} // namespace
