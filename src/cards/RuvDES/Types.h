#pragma once
// RuvDES types: the numbered values of operator Ruv's DESFire card and their names.

#include <cstdint>
#include <string>

namespace RuvDES {

enum class MediaType : uint8_t {
    None = 0,
    SmartCard = 1,
    MifareClassic = 2,
    MifarePlus = 3,
    MifareULStandard = 4,
    MifareULC = 5,
    MifareULEV148 = 6,
    MifareULEV128 = 7,
    MifareDESFire = 8,
    NFC = 9,
};

enum class StaffType : uint8_t {
    None = 0,
    CashOperator = 1,
    Inspector = 2,
    BusDriver = 3,
    CITOperator = 4,
    Supervisor = 5,
    StationStaff = 6,
    Administrator = 7,
    MaintenanceMan = 8,
};

enum class CardState : uint8_t { Issued = 0, Active = 1, Deactivated = 2, Disposed = 3 };

enum class IssueStatus : uint8_t {
    FirstIssued = 0,
    ReIssuedNoCharge = 1,
    ReIssuedCharged = 2,
    Terminated = 3,
    AnonymousIssuedFree = 4,
    AnonymousIssuedCharged = 5,
    Unknown = 255, // what a name that is not listed gives; has no name itself
};

// The values are the languages' codes, not contiguous.
enum class ProfileLanguage : uint8_t {
    None = 0,
    English = 44,
    France = 51,
    Korean = 88,
    Greek = 113,
    Russian = 138,
    Spanish = 155,
};

enum class ProfileCode : uint8_t {
    None = 0,
    Adult = 1,
    Children = 2,
    Teenagers = 3,
    Senior = 4,
    Disabled = 5,
    Student = 6,
    Beneficiary = 7,
};

// Number to name: "unknown" for a value the table does not list.
std::string mediaTypeToStr(MediaType value);
std::string staffTypeToStr(StaffType value);
std::string cardStateToStr(CardState value);
std::string issueStatusToStr(IssueStatus value);
std::string profileLanguageToStr(ProfileLanguage value);
std::string profileCodeToStr(ProfileCode value);

// Name to number, compared exactly (case counts). A name not listed gives
// IssueStatus::Unknown (255) for the issue status and 0 for the others.
MediaType mediaTypeFromStr(std::string name);
StaffType staffTypeFromStr(std::string name);
CardState cardStateFromStr(std::string name);
IssueStatus issueStatusFromStr(std::string name);
ProfileLanguage profileLanguageFromStr(std::string name);
ProfileCode profileCodeFromStr(std::string name);

// The card key algorithm byte: 0x00 "3DES", 0x01 "AES", 0x1A "3DES_Test",
// 0xAA "AES_Test"; any other byte is "unknown", any other name 0x00.
std::string algorithmToStr(uint8_t code);
uint8_t algorithmFromStr(std::string name);

} // namespace RuvDES
