#pragma once
// KeltoDESv1::CardReader: operator Kelto's DESFire card.

#include "cards/DESFireCardReader.h"
#include "cards/KeltoDESv1/KeltoUtils.h"
#include "rfid/Card.h"

#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace KeltoDESv1 {

// The files of an application that create builds (Create.cpp).
struct FileLayout;

// One application (0xF01010 by default) of 29-byte bit-packed records read
// freely (the KeltoUtils codec): environment and holder (file 0), contract
// list (2), event logs (3-6), special events (9-11) and contracts (16-23),
// and four counters in MACed value files (12-15) read under card key 3
// through SAM entry 34. The reader only reads: write sends nothing to the
// card. Manager thread only.
//
// Every read operation returns false after setError has recorded the
// failing operation; a decoder records its own name when a field runs past
// the end of its file.
class CardReader : public RFID::DESFireCardReader
{
public:
    static constexpr uint32_t DefaultAid = 0xF01010;
    static constexpr unsigned long RecordSize = 29;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned int aid = DefaultAid);

    // With a SAM: prePerso formats the card and builds the application's
    // layout (its keys stay the card maker's), returning a card with no data;
    // otherwise resets a production card through application key 5 and
    // returns the card as read back. Without a SAM: formats the card with the
    // zero key and builds a plain application of free files, which this
    // reader cannot read back (empty pointer, the read's error).
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // Every file in a fixed order; the first failure ends the read. The
    // counts are not used.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Sends nothing. A map whose values all equal the active card's (after
    // a read when there is none) returns the active card; any other value
    // fails with error 202 under "write".
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    bool readEnvFile(VariantMap& data);
    bool readContractListFile(VariantMap& data);
    bool readEventLog1File(VariantMap& data);
    bool readEventLog2File(VariantMap& data);
    bool readEventLog3File(VariantMap& data);
    bool readEventLog4File(VariantMap& data);
    bool readSpecialEvent1File(VariantMap& data);
    bool readSpecialEvent2File(VariantMap& data);
    bool readSpecialEvent3File(VariantMap& data);
    bool readContract1File(VariantMap& data);
    bool readContract2File(VariantMap& data);
    bool readContract3File(VariantMap& data);
    bool readContract4File(VariantMap& data);
    bool readContract5File(VariantMap& data);
    bool readContract6File(VariantMap& data);
    bool readContract7File(VariantMap& data);
    bool readContract8File(VariantMap& data);
    // Value file 11 + N as "counterN"; one authentication serves all four.
    bool readCounter1(VariantMap& data);
    bool readCounter2(VariantMap& data);
    bool readCounter3(VariantMap& data);
    bool readCounter4(VariantMap& data);

    // Decoders: one record from the front of buf (consumed) into data; all
    // of buf counts as data.
    bool fillHolderProfile(VariantMap& data, Bytes& buf, int index);
    bool fillContractList(VariantMap& data, Bytes& buf, int index);
    bool fillContractData(VariantMap& data, Bytes& buf, int index);
    bool fillEventLog(VariantMap& data, Bytes& buf, int index);
    bool fillSpecialEvent(VariantMap& data, Bytes& buf, int index);

    // Record encoder. writeEnvFile builds the image of file 0 from the
    // environment and holder keys (true at once when neither section differs
    // from the active card's); the image stays in memory (envImage()).
    // pushHolderProfile appends one profile map to an image.
    // writeContractListFile writes the fixed contract list to file 2 under
    // card key 3 (SAM entry 34), whatever data holds. Failures are recorded
    // under the operation's name.
    bool writeEnvFile(const VariantMap& data);
    bool pushHolderProfile(const VariantMap& profile, KeltoUtils::WriteBuffer& image, int index);
    bool writeContractListFile(const VariantMap& data);
    const Bytes& envImage() const { return m_envImage; }

    uint32_t aid() const { return m_aid; }

private:
    // Reads a record file plainly and hands it to decode; an exception
    // that escapes decode is recorded under operation.
    bool readRecordFile(uint32_t file, const std::string& operation, const std::function<bool(Bytes&)>& decode);
    // The decoders over reads that count the record's bits, so that a
    // record running past its data fails.
    bool decodeEnv(VariantMap& data, KeltoUtils::BitReader& in);
    bool decodeContractList(VariantMap& data, KeltoUtils::BitReader& in);
    bool fillHolderProfile(VariantMap& data, KeltoUtils::BitReader& in, int index);
    bool fillContractList(VariantMap& data, KeltoUtils::BitReader& in, int index);
    bool fillContractData(VariantMap& data, KeltoUtils::BitReader& in, int index);
    bool fillEventLog(VariantMap& data, KeltoUtils::BitReader& in, int index);
    bool fillSpecialEvent(VariantMap& data, KeltoUtils::BitReader& in, int index);
    // The event part shared by event logs and special events.
    void decodeEvent(VariantMap& data, KeltoUtils::BitReader& in, const std::string& prefix);
    bool readCounter(VariantMap& data, int n);
    void logDuration(double start) const;
    std::shared_ptr<RFID::Card> createPlainApplication(double start);
    std::shared_ptr<RFID::Card> prePersonalise(double start);
    std::shared_ptr<RFID::Card> resetProductionCard(double start);
    bool createLayout(const FileLayout& layout);
    // False when a profile failed (recorded under "pushHolderProfile").
    bool encodeEnv(const VariantMap& data, KeltoUtils::WriteBuffer& image);

    uint32_t m_aid;
    Bytes m_envImage;
};

} // namespace KeltoDESv1
