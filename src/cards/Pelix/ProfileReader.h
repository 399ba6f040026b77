#pragma once
// Pelix::ProfileReader: what the student and the faculty card of issuer
// Pelix share: three profile files in one DESFire application.

#include "cards/DESFireCardReader.h"
#include "rfid/BytePosition.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class SAM;
}

namespace Pelix {

// One application of three standard data files, one per profile. Each file
// is read with its own key ("PRK1" to "PRK3") and written whole with the
// common write key "PRWK"; the keys live in a SAM (entries 16 to 21, see
// keyMap). Reading a profile also gives "<group>/rawdata", the file's bytes
// as upper-case hex, which takes part in the test whether a profile changed.
// Manager thread only; no locks.
class ProfileReader : public RFID::DESFireCardReader
{
public:
    // A profile file and its codec.
    struct Profile {
        const char* group;  // "profile1" to "profile3"
        uint8_t file;
        unsigned long size;
        const char* readKey;
        const char* writer; // the context of its write errors
        // The fields from the file's bytes into data.
        void (*decode)(BytePosition& it, VariantMap& data);
        // The fields from data into the file's bytes; throws for a missing
        // key or a value that does not fit. Bytes without a field are left
        // as they are.
        void (*encode)(BytePosition& it, const VariantMap& data);
        // Bytes without a field keep what the card holds (else they are zero).
        bool keepsCardBytes;
    };

    // Selects the application and reads the three profiles, each after its
    // read key's authentication. Both arguments are ignored.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Writes the profiles that data changes (every value is checked before
    // the first card command; a wrong one fails with error 202 under the
    // profile's writer), one "PRWK" authentication for them all, then
    // commits. Reads the card first when there is no active card. The active
    // card then holds data as given.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;
    // With a SAM: zeroes the three files of the existing application. Without
    // one: formats the card (card key 0 with the default key) and lays out
    // the application with one key and free access to every file. Then reads.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;

    // The card keys and the SAM key entries that hold them.
    static KeyMap keyMap();

protected:
    ProfileReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                  const std::vector<std::shared_ptr<NFC::SAM>>& sams, uint32_t aid, std::vector<Profile> profiles);

    // Profile n (0 to 2) of the selected application.
    bool readProfile(size_t n, VariantMap& data);
    // Profile n when data changes it; true also when nothing is written.
    bool writeProfile(size_t n, const VariantMap& data);

private:
    struct Prepared {
        const Profile* profile;
        Bytes bytes;
    };

    // The profile's new bytes when data changes it; false (error recorded
    // under its writer) for a value that cannot be written.
    bool prepare(const Profile& p, const VariantMap& data, std::vector<Prepared>& out);
    bool apply(const Prepared& p);
    void logDuration(double start) const;

    uint32_t m_aid;
    std::vector<Profile> m_profiles;
    // The file bytes last read from or written to the card, which outlive
    // the base's caches (a commit forgets the selection).
    std::map<uint8_t, Bytes> m_cardBytes;
};

} // namespace Pelix
