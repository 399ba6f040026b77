/*
 * Converts the card's numbered values to names and back through one read-only std::map per enum.
 * toStr looks the value up and gives "unknown" for a value not in its table. fromStr scans the
 * table in ascending value order and gives a fallback for a name not listed. The key algorithm
 * byte is handled separately: a switch maps codes to names, and a small array maps names to codes.
 */
#include "cards/RuvDES/Types.h"

#include <map>

namespace RuvDES {

namespace {

// Built during static initialisation, in this order, and read-only after:
// any thread may use them.
const std::map<MediaType, std::string> MediaTypeTable = {
    {MediaType::None, "none"},
    {MediaType::SmartCard, "smartCard"},
    {MediaType::MifareClassic, "mifareClassic"},
    {MediaType::MifarePlus, "mifarePlus"},
    {MediaType::MifareULStandard, "mifareULStandard"},
    {MediaType::MifareULC, "mifareULC"},
    {MediaType::MifareULEV148, "mifareULEV148"},
    {MediaType::MifareULEV128, "mifareULEV128"},
    {MediaType::MifareDESFire, "mifareDESFire"},
    {MediaType::NFC, "NFC"},
};

// Values 0-8, each with its own name; a name not listed gives None (0).
const std::map<StaffType, std::string> StaffTypeTable = {
    {StaffType::None, "none"},
    {StaffType::CashOperator, "cashOperator"},
    {StaffType::Inspector, "inspector"},
    {StaffType::BusDriver, "busDriver"},
    {StaffType::CITOperator, "CIToperator"},
    {StaffType::Supervisor, "supervisor"},
    {StaffType::StationStaff, "stationStaff"},
    {StaffType::Administrator, "administrator"},
    {StaffType::MaintenanceMan, "maintenanceMan"},
};

// Has no entry for a "none" or unknown state. cardStateFromStr therefore falls back to Issued, and
// an unlisted name cannot be told apart from "issued".
const std::map<CardState, std::string> CardStateTable = {
    {CardState::Issued, "issued"},
    {CardState::Active, "active"},
    {CardState::Deactivated, "deactivated"},
    {CardState::Disposed, "disposed"},
};

// Unknown (255) is left out of the table. So issueStatusToStr(Unknown) gives "unknown", and any
// unlisted name gives back Unknown.
const std::map<IssueStatus, std::string> IssueStatusTable = {
    {IssueStatus::FirstIssued, "firstIssued"},
    {IssueStatus::ReIssuedNoCharge, "reIssuedNoCharge"},
    {IssueStatus::ReIssuedCharged, "reIssuedCharged"},
    {IssueStatus::Terminated, "terminated"},
    {IssueStatus::AnonymousIssuedFree, "anonymousIssuedFree"},
    {IssueStatus::AnonymousIssuedCharged, "anonymousIssuedCharged"},
};

// Keyed by language code, so iteration runs None, English (44), France (51) and so on up to
// Spanish (155), not in declaration order.
const std::map<ProfileLanguage, std::string> ProfileLanguageTable = {
    {ProfileLanguage::None, "none"},       {ProfileLanguage::English, "English"},
    {ProfileLanguage::France, "France"},   {ProfileLanguage::Korean, "Korean"},
    {ProfileLanguage::Greek, "Greek"},     {ProfileLanguage::Russian, "Russian"},
    {ProfileLanguage::Spanish, "Spanish"},
};

const std::map<ProfileCode, std::string> ProfileCodeTable = {
    {ProfileCode::None, "none"},         {ProfileCode::Adult, "adult"},
    {ProfileCode::Children, "children"}, {ProfileCode::Teenagers, "teenagers"},
    {ProfileCode::Senior, "senior"},     {ProfileCode::Disabled, "disabled"},
    {ProfileCode::Student, "student"},   {ProfileCode::Beneficiary, "beneficiary"},
};

template <class Enum>
std::string toStr(const std::map<Enum, std::string>& table, Enum value)
{
    // A logarithmic lookup by value. A value cast from a byte the enum does not list, such as
    // MediaType 10, is not found.
    auto it = table.find(value);
    return it == table.end() ? "unknown" : it->second;
}

// The first entry in ascending order of value whose name is the text.
template <class Enum>
Enum fromStr(const std::map<Enum, std::string>& table, const std::string& name, Enum notFound)
{
    // A linear scan, since the tables are keyed by value and not by name. Every name in these
    // tables is distinct, so the first match is also the only one.
    for (const auto& entry : table)
        if (entry.second == name)
            return entry.first;
    return notFound;
}

} // namespace

std::string mediaTypeToStr(MediaType value) { return toStr(MediaTypeTable, value); }
std::string staffTypeToStr(StaffType value) { return toStr(StaffTypeTable, value); }
std::string cardStateToStr(CardState value) { return toStr(CardStateTable, value); }
std::string issueStatusToStr(IssueStatus value) { return toStr(IssueStatusTable, value); }
std::string profileLanguageToStr(ProfileLanguage value) { return toStr(ProfileLanguageTable, value); }
std::string profileCodeToStr(ProfileCode value) { return toStr(ProfileCodeTable, value); }

MediaType mediaTypeFromStr(std::string name) { return fromStr(MediaTypeTable, name, MediaType::None); }
StaffType staffTypeFromStr(std::string name) { return fromStr(StaffTypeTable, name, StaffType::None); }
// The fallback Issued is 0, the same value the name "issued" gives.
CardState cardStateFromStr(std::string name) { return fromStr(CardStateTable, name, CardState::Issued); }

IssueStatus issueStatusFromStr(std::string name)
{
    // The fallback is Unknown (255), which is not 0 like the other fallbacks.
    return fromStr(IssueStatusTable, name, IssueStatus::Unknown);
}

ProfileLanguage profileLanguageFromStr(std::string name)
{
    return fromStr(ProfileLanguageTable, name, ProfileLanguage::None);
}

ProfileCode profileCodeFromStr(std::string name) { return fromStr(ProfileCodeTable, name, ProfileCode::None); }

std::string algorithmToStr(uint8_t code)
{
    // Only these four codes have names. Any other byte, such as 0x02, gives "unknown".
    switch (code) {
    case 0x00:
        return "3DES";
    case 0x01:
        return "AES";
    case 0x1A:
        return "3DES_Test";
    case 0xAA:
        return "AES_Test";
    default:
        return "unknown";
    }
}

uint8_t algorithmFromStr(std::string name)
{
    static const std::pair<const char*, uint8_t> Codes[] = {
        {"3DES", 0x00}, {"3DES_Test", 0x1A}, {"AES", 0x01}, {"AES_Test", 0xAA}};
    for (const auto& c : Codes)
        if (name == c.first)
            return c.second;
    return 0x00;
}

} // namespace RuvDES
