/*
 * Wraps an NFC::SAM as a manager record. The constructor tells the two known kinds apart by
 * dynamic cast, with Harlosam taking precedence, and reads an Info record once through that kind's
 * commands. The record is kept under m_mutex. info() returns a copy whose unlocked flag comes live
 * from the wrapped object. Info converts to a text table and to JSON and back.
 */
#include "sam/SAM.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "sam/Harlosam.h"
#include "sam/MifareSAM.h"

#include <cstdarg>

namespace RFID {

namespace {

const char* yesNo(bool b) { return b ? "Yes" : "No"; }

} // namespace

// ---------------------------------------------------------------- Info

std::string SAM::Info::toString() const
{
    // Values are left-aligned in 20 columns; a longer value widens its row instead of being cut by
    // the format. The ATR appears only in the JSON.
    std::string out;
    out += "+-----------------------------------+\n";
    out += "| SAM                               |\n";
    out += "+------------+----------------------+\n";
    out += String::format("| Slot       : %-20d |\n", slot);
    out += String::format("| Type       : %-20d |\n", type);
    out += String::format("| Template   : %-20s |\n", Log::cut(templateName).c_str());
    out += String::format("| Name       : %-20s |\n", Log::cut(name).c_str());
    out += String::format("| UID        : %-20s |\n", Log::cut(uid).c_str());
    out += String::format("| Mode       : %-20s |\n", Log::cut(mode).c_str());
    out += String::format("| Version    : %-20s |\n", Log::cut(version).c_str());
    out += String::format("| Vendor     : %-20s |\n", Log::cut(vendor).c_str());
    out += String::format("| Batch      : %-20s |\n", Log::cut(batch).c_str());
    out += String::format("| Production : %-20s |\n", production.toString("%Y-%m-%d").c_str());
    out += String::format("| Unlocked   : %-20s |\n", yesNo(unlocked));
    out += String::format("| Enabled    : %-20s |\n", yesNo(enabled));
    out += "+------------+----------------------+";
    return out;
}

nlohmann::json SAM::Info::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    j["slot"] = slot;
    j["type"] = type;
    j["template"] = templateName;
    j["unlocked"] = unlocked;
    j["uid"] = uid;
    j["name"] = name;
    j["production"] = production.toString("%Y-%m-%d");
    j["batch"] = batch;
    j["mode"] = mode;
    j["vendor"] = vendor;
    j["version"] = version;
    j["atr"] = atr;
    j["enabled"] = enabled;
    return j;
}

void SAM::Info::fromJson(const nlohmann::json& value)
{
    // nlohmann's at() throws for a missing key and get() for a wrong type. Fields before the
    // failing one are then already overwritten.
    slot = value.at("slot").get<int>();
    type = value.at("type").get<int>();
    templateName = value.at("template").get<std::string>();
    unlocked = value.at("unlocked").get<bool>();
    uid = value.at("uid").get<std::string>();
    name = value.at("name").get<std::string>();
    production.fromString(value.at("production").get<std::string>(), "%Y-%m-%d");
    batch = value.at("batch").get<std::string>();
    mode = value.at("mode").get<std::string>();
    vendor = value.at("vendor").get<std::string>();
    version = value.at("version").get<std::string>();
    atr = value.at("atr").get<std::string>();
    enabled = value.at("enabled").get<bool>();
}

// ---------------------------------------------------------------- record

SAM::SAM(std::shared_ptr<NFC::SAM> sam) : m_sam(std::move(sam))
{
    // For a kind that is neither, both pointers stay null, check() returns false and nfcSam()
    // returns null.
    m_mifareSam = std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam);
    m_harlosam = std::dynamic_pointer_cast<NFC::Harlosam>(m_sam);
    Info info;
    if (m_harlosam) {
        info = readHarlosamInfo();
    } else if (m_mifareSam) {
        info = readMifareSamInfo();
    } else if (m_sam) {
        // Neither kind: only what the base object knows, no command.
        info.slot = m_sam->slot();
        info.type = m_sam->type();
        info.atr = String::toHex(m_sam->atr());
        info.name = historicalBytesFromAtr(m_sam->atr());
    }
    // A null m_sam leaves the record with default values.
    setInfo(info);
}

SAM::~SAM() = default;

void SAM::setInfo(const Info& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = info;
}

void SAM::setUnlockedFlag(bool unlocked)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info.unlocked = unlocked;
}

int SAM::slotForLog() const
{
    // log() takes this lock, so log must never be called while m_mutex is held.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info.slot;
}

SAM::Info SAM::info() const
{
    Info copy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The unlocked flag is read after the lock is released; the wrapped objects keep it
        // readable from any thread.
        copy = m_info;
    }
    if (m_mifareSam)
        copy.unlocked = m_mifareSam->unlocked();
    else if (m_harlosam)
        copy.unlocked = m_harlosam->unlocked();
    else
        copy.unlocked = false;
    return copy;
}

bool SAM::check()
{
    if (m_mifareSam)
        return m_mifareSam->check();
    if (m_harlosam)
        return m_harlosam->check();
    return false;
}

std::shared_ptr<NFC::SAM> SAM::nfcSam() const
{
    if (m_harlosam)
        return m_harlosam;
    return m_mifareSam;
}

void SAM::setStatus(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info.enabled = enabled;
}

bool SAM::isEnabled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info.enabled;
}

void SAM::log(Log::Level level, const char* format, ...) const
{
    // The caller's format is embedded in a new format string, and the va_list supplies its
    // arguments.
    const std::string prefixed = String::format("[SAM-%d] %s", slotForLog(), format);
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

// Returns "unknown" for an empty ATR. It returns an empty string when the interface bytes run past
// the end. Otherwise it returns the historical bytes, clipped to what is present. For example, 3B
// 02 14 50 has T0 0x02: there are no interface bytes, so K is 2 and it returns bytes 2 and 3.
std::string SAM::historicalBytesFromAtr(const std::vector<uint8_t>& atr)
{
    if (atr.empty())
        return "unknown";
    if (atr.size() < 2)
        return std::string();
    const uint8_t t0 = atr[1];
    size_t pos = 2;
    uint8_t y = static_cast<uint8_t>(t0 >> 4);
    // ISO/IEC 7816-3: each indicator announces TA, TB, TC (bits 4..6 of a
    // TD byte, here shifted down) and whether a further TD follows.
    for (;;) {
        // Bits 0 to 2 of the indicator step over TA, TB and TC before the TD byte, if any, is read
        // at pos.
        for (int bit = 0; bit < 3; ++bit)
            if (y & (1 << bit))
                ++pos;
        if (!(y & 0x08))
            break;
        if (pos >= atr.size())
            return std::string();
        y = static_cast<uint8_t>(atr[pos] >> 4);
        ++pos;
    }
    const size_t k = t0 & 0x0F;
    if (pos >= atr.size())
        return std::string();
    const size_t n = std::min(k, atr.size() - pos);
    return std::string(atr.begin() + static_cast<long>(pos), atr.begin() + static_cast<long>(pos + n));
}

std::string SAM::readTemplStr()
{
    std::string text;
    // Counters 12 to 15 each give four characters, low byte first, 16 in all. For example, a limit
    // of 0x64636261 adds "abcd".
    for (int kuc = 12; kuc <= 15; ++kuc) {
        NFC::MifareSAM::KUCEntry entry;
        const auto rc = m_mifareSam->getKUCEntry(kuc, entry);
        if (rc != NFC::MifareSAM::Success) {
            log(Log::Level::Error, "ERROR: Could not read KUC#%d: %s", kuc, NFC::MifareSAM::errorToStr(rc).c_str());
            // On a read failure, an empty string is returned after logging;
            // isPersonalizationRequired treats it as a mismatch when a target template is given.
            return std::string();
        }
        // An unset limit on any of the four counters gives "Unknown", discarding the characters
        // read so far.
        if (entry.limit == 0xFFFFFFFF)
            return "Unknown";
        for (int i = 0; i < 4; ++i)
            text += static_cast<char>((entry.limit >> (8 * i)) & 0xFF);
    }
    return String::trim(text);
}

SAM::Info SAM::readMifareSamInfo()
{
    Info info;
    info.slot = m_mifareSam->slot();
    info.type = m_mifareSam->type();
    info.atr = String::toHex(m_mifareSam->atr());
    info.name = historicalBytesFromAtr(m_mifareSam->atr());
    info.unlocked = m_mifareSam->unlocked();
    {
        // The slot of log lines is that of the record being built.
        std::lock_guard<std::mutex> lock(m_mutex);
        // setInfo has not run yet, so log lines of the steps below would otherwise carry the slot
        // of a default record.
        m_info.slot = info.slot;
    }
    info.templateName = readTemplStr();

    NFC::MifareSAM::Version v;
    const auto rc = m_mifareSam->getVersion(v);
    if (rc != NFC::MifareSAM::Success) {
        log(Log::Level::Error, "ERROR: Could not read version: %s", NFC::MifareSAM::errorToStr(rc).c_str());
        // On failure, vendor, uid and mode stay empty, and an empty mode never asks for
        // personalization.
        return info;
    }
    info.vendor = "NXP";
    info.uid = String::toHex(v.uid);
    info.version = String::format("v%d.%d", v.hwMajorVersion, v.hwMinorVersion);
    info.production = Date(2000 + v.prodYear, v.prodMonth, v.prodDay);
    info.batch = String::toHex(v.batchNo);
    // Any mode byte other than 0xA2 or 0xA3 reads as AV1.
    info.mode = v.mode == 0xA2 ? "AV2" : v.mode == 0xA3 ? "AV3" : "AV1";
    return info;
}

SAM::Info SAM::readHarlosamInfo()
{
    Info info;
    info.slot = m_harlosam->slot();
    info.type = m_harlosam->type();
    info.atr = String::toHex(m_harlosam->atr());
    info.name = "Harlo_TIRA_SAM";
    info.vendor = "Harlo";
    // These defaults stay when the version cannot be read or the AID matches neither known
    // application.
    info.templateName = "unknown";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_info.slot = info.slot;
    }
    log(Log::Level::Debug, "Getting Harlo SAM application version...");
    NFC::Harlosam::Version v;
    const auto rc = m_harlosam->getVersion(v);
    if (rc != NFC::Harlosam::Success) {
        log(Log::Level::Error, "ERROR: Could not read version: %s", NFC::Harlosam::errorToStr(rc).c_str());
        return info;
    }
    info.version = String::format("v%d.%d", v.major, v.minor);
    log(Log::Level::Debug, "Version retrieved: %s", info.version.c_str());
    info.uid = String::toHex(v.uid);
    const int batch = v.batch.empty() ? 0 : v.batch[0];
    info.batch = std::to_string(batch);
    info.mode = v.mode.empty() ? std::string() : std::to_string(v.mode[0]);
    info.production = Date(2000 + v.year, v.month, v.day);
    // A first batch byte of zero, or no batch byte at all, selects the test template.
    const char* kind = batch != 0 ? "prod" : "test";
    if (v.aid == NFC::Harlosam::TiraAID) {
        info.name = "Harlo_TIRA_SAM";
        info.templateName = String::format("tira-%s-psam", kind);
    } else if (v.aid == NFC::Harlosam::RuvAID) {
        info.name = "Harlo_RUV_SAM";
        info.templateName = String::format("ruv-%s-psam", kind);
    }
    return info;
}

bool SAM::isPersonalizationRequired(const std::string& targetTemplate) const
{
    const Info i = info();
    // Only MIFARE SAMs are ever personalized. AV3, AV1 and AV2 are the modes handled; AV3 and an
    // empty mode return false.
    if (!m_mifareSam)
        return false;
    if (i.mode == "AV1") {
        log(Log::Level::Warning, "WARN: SAM is in AV1 mode. Attempting auto-personalize.");
        return true;
    }
    if (i.mode != "AV2")
        return false;
    if (i.templateName == "Unknown") {
        log(Log::Level::Warning, "WARN: SAM is in AV2 mode with unknown template. Attempting auto-personalize.");
        return true;
    }
    // An empty target accepts any known AV2 template.
    if (!targetTemplate.empty() && i.templateName != targetTemplate) {
        log(Log::Level::Warning, "WARN: SAM is in AV2 mode with mismatching template. Attempting auto-personalize.");
        log(Log::Level::Info, "Current template : %s", i.templateName.c_str());
        log(Log::Level::Info, "Target  template : %s", Log::cut(targetTemplate).c_str());
        return true;
    }
    return false;
}

} // namespace RFID
