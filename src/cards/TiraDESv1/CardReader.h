#pragma once
// TiraDESv1::CardReader: operator Tira's DESFire card.

#include "cards/DESFireCardReader.h"

#include <cstdint>
#include <memory>
#include <string>

namespace TiraDESv1 {

// Application 0x415431, read in plain without authentication: card
// information (file 2), holder profile (4), two pass products (16), the bus
// and tram record (27), the value files counter (26), purse (5), product
// counts (12, 13) and product start dates (14, 15), and the top-up (20) and
// usage (6) logs, at most 9 records each. Multi-byte fields are big-endian.
// After a read the Harlo SAM's five balance counters are added as
// "samMetadata/..." when the SAM gives them; a failed operation attaches
// them to its error. create makes nothing: the issuer personalises the card.
// Manager thread only; no locks.
class CardReader : public RFID::DESFireCardReader
{
public:
    static constexpr uint32_t Aid = 0x415431;

    enum MediaType : uint8_t {
        None = 0,
        SmartCard = 1,
        MifareClassic = 2,
        MifarePlus = 3,
        MifareULStandard = 4,
        MifareULC = 5,
        MifareULEV148 = 6,
        MifareULEV128 = 7,
        MifareDESFire = 8,
        NFCMedia = 9,
    };
    enum StaffType : uint8_t {
        NoStaff = 0,
        CashOperator = 1,
        Inspector = 2,
        BusDriver = 3,
        CITOperator = 4,
        Supervisor = 5,
        StationStaff = 6,
        Administrator = 7,
        MaintenanceMan = 8,
    };
    enum CardState : uint8_t { Issued = 0, Active = 1, Deactivated = 2, Disposed = 3 };
    enum IssueStatus : uint8_t {
        FirstIssued = 0,
        ReIssuedNoCharge = 1,
        ReIssuedCharged = 2,
        Terminated = 3,
        AnonymousIssuedFree = 4,
        AnonymousIssuedCharged = 5,
        UnknownIssueStatus = 255,
    };
    enum ProfileLanguage : uint8_t {
        NoLanguage = 0,
        English = 44,
        France = 51,
        Korean = 88,
        Greek = 113,
        Russian = 138,
        Spanish = 155,
    };
    enum ProfileCode : uint8_t {
        NoProfile = 0,
        Adult = 1,
        Children = 2,
        Teenagers = 3,
        Senior = 4,
        Disabled = 5,
        Student = 6,
        Beneficiary = 7,
    };

    // The SAM may be empty: the read then has no SAM metadata.
    static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    // The card is not the system's to make: error 202 under "create".
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // Reads every file; at most 9 top-up and 9 usage records (none when the
    // count is 0), top-up records first.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // The reload that "topupLog/0/transType" asks for (2 purse; 8 to 11 a
    // product with its start date and/or count, under the Harlo SAM's reload
    // authentication of card key 4), the holder profile when it changed
    // (card key 2), the counter down by one, the top-up record (card key 3),
    // then the commit. Every value is checked before the first card
    // command. The result holds what the card holds after the commit, with
    // "topUpSign" when a reload gave one.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // The texts of the enumerations; "unknown" for a value not listed.
    static std::string mediaTypeToStr(MediaType value);
    static std::string staffTypeToStr(StaffType value);
    static std::string cardStateToStr(CardState value);
    static std::string issueStatusToStr(IssueStatus value);
    static std::string profileLanguageToStr(ProfileLanguage value);
    static std::string profileCodeToStr(ProfileCode value);
    // The value of an exactly matching text; 255 for an unknown issue
    // status, 0 for an unknown language or profile code.
    static IssueStatus issueStatusFromStr(std::string text);
    static ProfileLanguage profileLanguageFromStr(std::string text);
    static ProfileCode profileCodeFromStr(std::string text);

    struct WritePlan;

private:
    bool readCardInfo(VariantMap& data);
    bool readCardholderProfile(VariantMap& data);
    bool readCardProducts(VariantMap& data);
    bool fillCardProduct(VariantMap& data, Bytes product, int number);
    bool readValueFiles(VariantMap& data);
    bool readUtil1File(VariantMap& data);
    bool readTopupLogs(VariantMap& data, unsigned long count);
    bool readTopupLog(VariantMap& data, unsigned long index, bool& found);
    bool readUsageLogs(VariantMap& data, unsigned long count);
    bool readUsageLog(VariantMap& data, unsigned long index, bool& found);
    // One record of a log file into "<key>/<index>"; found is false when the
    // card holds no such record.
    bool readLogRecord(VariantMap& data, uint8_t file, unsigned long size, const char* key, unsigned long index,
                       const char* operation, bool& found);
    // The first size bytes of a data file; false with the length text under
    // operation when another length came back.
    bool readLayoutFile(uint8_t file, unsigned long size, const char* operation, const char* name, Bytes& out);

    // The Harlo SAM's five counters; the last error stays as it was.
    bool samMetadata(nlohmann::json& out);
    // Attaches the SAM's counters to the last error; an empty pointer.
    std::shared_ptr<RFID::Card> addSamMetadataToError();

    // The write: the plan first, each step reports its own failure.
    bool plan(const VariantMap& data, WritePlan& plan);
    bool planPurse(const VariantMap& data, const VariantMap& topup, WritePlan& plan);
    bool planProduct(const VariantMap& data, const VariantMap& topup, WritePlan& plan);
    bool planReloadInputs(const VariantMap& data, const VariantMap& topup, const char* operation, WritePlan& plan);
    bool planProfile(const VariantMap& data, WritePlan& plan);
    bool planTopupLog(const VariantMap& data, WritePlan& plan);
    bool prepareProductData(const VariantMap& product, Bytes& out);
    // The reload authentication for a command image; mac receives the MAC
    // the SAM made for it, m_topUpSign the signature.
    bool reload(const WritePlan& plan, uint8_t transType, const Bytes& command, Bytes& mac);
    bool creditPurseFile(const WritePlan& plan);
    // The product number written, 0 when no product changed, -1 on failure.
    int writeCardProducts(const WritePlan& plan);
    bool creditCountFile(const WritePlan& plan, int productNr);
    bool creditStartDateFile(const WritePlan& plan, int productNr);
    bool changeReloadValue(uint8_t file, uint32_t oldValue, uint32_t newValue);
    bool updateCardholderProfile(const WritePlan& plan);
    bool debitCardCounter();
    bool writeTopupLogs(const WritePlan& plan);
    // The profile, products and values as the card holds them.
    bool refreshWritten(VariantMap& data);

    Bytes m_topUpSign;
};

} // namespace TiraDESv1
