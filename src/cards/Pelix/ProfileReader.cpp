/*
 * Shared DESFire reader for the Pelix profile cards. A read selects the application, then reads
 * each profile file with its own key, decodes it and keeps the raw bytes in m_cardBytes. A write
 * first encodes every changed profile into a Prepared buffer, then selects, authenticates the
 * write key, writes each buffer and commits, so a bad value fails before any card command.
 * m_cardBytes seeds profiles that keep card bytes and is updated after each successful read or
 * write. create either zeroes the files through the SAM or formats the card and lays out the
 * application.
 */
#include "cards/Pelix/ProfileReader.h"

#include "rfid/CardUtils.h"
#include "sam/Key.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

#include <stdexcept>

namespace Pelix {

using Level = Log::Level;

namespace {

constexpr const char* WriteKey = "PRWK";

std::shared_ptr<NFC::SAM> firstSam(const std::vector<std::shared_ptr<NFC::SAM>>& sams)
{
    return sams.empty() ? nullptr : sams.front();
}

} // namespace

// Maps each key name to its card key number and an RFID::Key on a SAM entry. Example: "PRK2" is
// card key 2 on entry 19; "CMK" and "CAK" are both card key 0.
ProfileReader::KeyMap ProfileReader::keyMap()
{
    KeyMap keys;
    const std::pair<const char*, std::pair<int, int>> table[] = {
        {"CMK", {0, 16}}, {"CAK", {0, 17}}, {"PRK1", {1, 18}}, {"PRK2", {2, 19}}, {"PRK3", {3, 20}}, {WriteKey, {4, 21}},
    };
    for (const auto& k : table)
        keys[k.first] = {k.second.first, std::make_shared<RFID::Key>(k.second.second, 0)};
    return keys;
}

ProfileReader::ProfileReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                             const std::vector<std::shared_ptr<NFC::SAM>>& sams, uint32_t aid,
                             std::vector<Profile> profiles)
    : DESFireCardReader(name, std::move(tag), firstSam(sams), keyMap()), m_aid(aid), m_profiles(std::move(profiles))
{
}

void ProfileReader::logDuration(double start) const
{
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
}

bool ProfileReader::readProfile(size_t n, VariantMap& data)
{
    // at() throws std::out_of_range for an index past the table instead of reading beyond it.
    const Profile& p = m_profiles.at(n);
    Bytes bytes;
    if (!authenticate(p.readKey) || !readDataFile(p.file, p.size, bytes, 0, true))
        return false;
    BytePosition it(bytes);
    p.decode(it, data);
    data[std::string(p.group) + "/rawdata"] = Variant(String::toHex(bytes));
    // Kept for prepare, which may start a profile's new bytes from this copy.
    m_cardBytes[p.file] = bytes;
    return true;
}

std::shared_ptr<RFID::Card> ProfileReader::read(unsigned int, unsigned int)
{
    // Any failed selection or profile read returns nullptr and leaves m_activeCard as it was. On
    // success the card becomes active and the caller gets card->clone().
    auto card = RFID::Card::make(m_tag, m_name);
    VariantMap& data = card->data();
    log(Level::Info, "Reading Card.");
    const double start = Clock::millis();
    if (!selectApplication(m_aid))
        return nullptr;
    for (size_t n = 0; n < m_profiles.size(); ++n)
        if (!readProfile(n, data))
            return nullptr;
    logDuration(start);
    m_activeCard = card;
    return card->clone();
}

bool ProfileReader::prepare(const Profile& p, const VariantMap& data, std::vector<Prepared>& out)
{
    // An unchanged profile adds nothing to out and still counts as success.
    if (!dataChanged(p.file, p.size, p.group, data))
        return true;
    Prepared prepared{&p, Bytes(p.size, 0)};
    auto held = m_cardBytes.find(p.file);
    // Card bytes are only reused when they have the file's exact size; otherwise the zeroed buffer
    // is used.
    if (p.keepsCardBytes && held != m_cardBytes.end() && held->second.size() == p.size)
        prepared.bytes = held->second;
    try {
        BytePosition it(prepared.bytes);
        p.encode(it, data);
    } catch (const std::exception& e) {
        // The error is recorded under the profile's writer, e.g. "writeStudentProfile1".
        setError(p.writer, e.what());
        return false;
    }
    out.push_back(std::move(prepared));
    return true;
}

bool ProfileReader::apply(const Prepared& p)
{
    // One authentication serves every profile: the base skips a repeat.
    if (!authenticate(WriteKey) ||
        !writeDataFile(p.profile->file, p.profile->size, p.bytes, 0, true, false, Bytes()))
        return false;
    // Recorded only after the write succeeds.
    m_cardBytes[p.profile->file] = p.bytes;
    return true;
}

bool ProfileReader::writeProfile(size_t n, const VariantMap& data)
{
    // Unlike write, this neither selects the application nor commits.
    std::vector<Prepared> prepared;
    if (!prepare(m_profiles.at(n), data, prepared))
        return false;
    return prepared.empty() || apply(prepared.front());
}

std::shared_ptr<RFID::Card> ProfileReader::write(const VariantMap& data)
{
    // Without an active card the card is read first; a failed read ends the write.
    if (!m_activeCard && !read(0, 0))
        return nullptr;
    log(Level::Info, "Writing Card.");
    const double start = Clock::millis();

    // Every value is checked before the first card command.
    std::vector<Prepared> changed;
    // A bad value in profile 3 fails here, before profile 1 is sent to the card.
    for (const Profile& p : m_profiles)
        if (!prepare(p, data, changed))
            return nullptr;
    if (!selectApplication(m_aid))
        return nullptr;
    for (const Prepared& p : changed)
        if (!apply(p))
            return nullptr;
    // Runs once, after all the profile writes.
    if (!commitTransaction())
        return nullptr;

    logDuration(start);
    // The active card takes data as given, not as re-read from the card.
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> ProfileReader::create(bool)
{
    log(Level::Info, "Creating Card.");
    const double start = Clock::millis();
    if (m_sam) {
        if (!selectApplication(m_aid) || !authenticate(WriteKey))
            return nullptr;
        for (const Profile& p : m_profiles)
            if (!writeDataFile(p.file, p.size, Bytes(p.size, 0), 0, true, false, Bytes()))
                return nullptr;
    } else {
        // Without a SAM the base authenticates card key 0 with the default key.
        if (!selectApplication(0) || !authenticate(0, 0, false, 0x11, false, 0) || !format() ||
            !createApplication(m_aid, 1, true) || !selectApplication(m_aid) ||
            !authenticate(0, 0, false, 0x11, false, 0))
            return nullptr;
        for (const Profile& p : m_profiles)
            if (!createDataFile(p.file, static_cast<uint32_t>(p.size), NFC::DESFire::Plain, 0xEEEE))
                return nullptr;
    }
    logDuration(start);
    // Ends with a full read, so a failed read makes create return nullptr.
    return read(0, 0);
}

} // namespace Pelix
