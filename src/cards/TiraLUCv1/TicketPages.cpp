// The ticket's page layer: a page cache, FAST_READ with READ as fallback,
// page writes that skip unchanged pages, and the configuration pages.

#include "cards/TiraLUCv1/CardReader.h"

#include "nfc/Log.h"

#include "Vastrel/String.h"

namespace TiraLUCv1 {

using Level = Log::Level;
using Bytes = CardReader::Bytes;

namespace {

constexpr int PageSize = 4;
constexpr int ReadPages = 4; // READ answers four pages
// Pages 37 to 40 hold the configuration, and one READ from page 37 returns all four.
constexpr int ConfigPage = 37;
constexpr int PasswordPage = 39;
constexpr int PackPage = 40;

// Pages 39 and 40 hold the password and the PACK: the log shows their length only.
std::string pageText(int page, const Bytes& bytes)
{
    // Example: a 4-byte password page is logged as eight asterisks.
    if (page == PasswordPage || page == PackPage)
        return std::string(2 * bytes.size(), '*');
    return String::toHex(bytes);
}

} // namespace

bool CardReader::readPages(int first, int last, Bytes& out)
{
    // Pages first to last, inclusive, are appended to out in page order. out is not cleared here.
    log(Level::Info, "Reading pages %d to %d", first, last);
    std::map<int, Bytes> pages;
    // Only a leading run of cached pages is used. cacheRead stops at the first miss, and every
    // page from there to last is then read from the card, even pages that are cached.
    const int next = cacheRead(first, last, pages);
    // READ stands in for a failed FAST_READ; when it succeeds, the FAST_READ
    // failure is not the reader's error.
    const RFID::Error before = m_error;
    bool refused = false;
    if (!fastRead(next, last, pages, &refused)) {
        // A refused FAST_READ left the ticket idle until selected again; no
        // read here comes after the password.
        if ((refused && !selectAgain("readPages")) || !normalRead(next, last, pages))
            return false;
        // The error recorded before fastRead is restored, so a successful READ fallback leaves no
        // error from FAST_READ.
        m_error = before;
    }
    for (int page = first; page <= last; ++page) {
        // pages.at throws if a page is missing. Each read path fills every page from next to last
        // before it returns true.
        const Bytes& bytes = pages.at(page);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return true;
}

// Returns the first page not in the cache, or last + 1 when every page is cached, which makes the
// remaining range empty.
int CardReader::cacheRead(int first, int last, std::map<int, Bytes>& pages)
{
    for (int page = first; page <= last; ++page) {
        auto it = m_pageCache.find(page);
        if (it == m_pageCache.end())
            return page;
        log(Level::Info, "[%04d] : %s [Cached]", page, String::toHex(it->second).c_str());
        pages[page] = it->second;
    }
    return last + 1;
}

bool CardReader::fastRead(int first, int last, std::map<int, Bytes>& pages, bool* refused)
{
    const int count = last - first + 1;
    // A count of zero or less means the cache covered the whole range. That is a success with no
    // card access.
    if (count <= 0)
        return true;
    log(Level::Debug, "Fast reading pages %d to %d", first, last);
    Bytes data;
    const NFC::Ultralight::Error rc =
        m_ultralight.fastRead(static_cast<uint8_t>(first), static_cast<uint8_t>(count), data);
    if (rc != NFC::Ultralight::None) {
        if (refused)
            *refused = rc != NFC::Ultralight::Timeout;
        setError("fastRead", String::format("Error fast reading pages: %d", static_cast<int>(rc)));
        return false;
    }
    // Every page asked for must be there before any is used.
    if (data.size() != static_cast<size_t>(count * PageSize)) {
        setError("fastRead", String::format("Incorrect buffer length : %d bytes", static_cast<int>(data.size())));
        return false;
    }
    for (int i = 0; i < count; ++i) {
        Bytes bytes(data.begin() + i * PageSize, data.begin() + (i + 1) * PageSize);
        log(Level::Info, "[%04d] : %s", first + i, String::toHex(bytes).c_str());
        m_pageCache[first + i] = std::move(bytes);
    }
    // The whole cache is copied into pages, which includes every page just read.
    for (const auto& entry : m_pageCache)
        pages[entry.first] = entry.second;
    return true;
}

bool CardReader::normalRead(int first, int last, std::map<int, Bytes>& pages)
{
    if (last < first)
        return true;
    log(Level::Debug, "Normal reading pages %d to %d", first, last);
    // READ advances four pages at a time, so the last step may cache up to three pages past last.
    // Example: pages 6 to 11 are read as 6 to 9 and then 10 to 13.
    for (int page = first; page <= last; page += ReadPages) {
        Bytes data;
        const NFC::Ultralight::Error rc = m_ultralight.read(static_cast<uint8_t>(page), data);
        if (rc != NFC::Ultralight::None) {
            setError("normalRead", String::format("Error reading page (%d): %d", page, static_cast<int>(rc)));
            return false;
        }
        // A short answer fails the whole read. Pages cached by earlier steps stay cached.
        if (data.size() < static_cast<size_t>(ReadPages * PageSize)) {
            setError("normalRead", String::format("Incorrect buffer length (%d) : %d bytes", page,
                                                  static_cast<int>(data.size())));
            return false;
        }
        for (int i = 0; i < ReadPages; ++i)
            m_pageCache[page + i] = Bytes(data.begin() + i * PageSize, data.begin() + (i + 1) * PageSize);
    }
    for (const auto& entry : m_pageCache)
        pages[entry.first] = entry.second;
    return true;
}

bool CardReader::writePages(int first, int end, const Bytes& data)
{
    if (first >= end)
        return true;
    // end is exclusive. data must hold at least (end - first) * 4 bytes; any extra bytes are
    // ignored.
    if (data.size() < static_cast<size_t>((end - first) * PageSize)) {
        setError("writePages", String::format("Incorrect buffer length : %d bytes", static_cast<int>(data.size())));
        return false;
    }
    for (int page = first; page < end; ++page) {
        const size_t at = static_cast<size_t>((page - first) * PageSize);
        Bytes bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + PageSize));
        auto cached = m_pageCache.find(page);
        // Only a page known from the cache can be skipped. An uncached page is always written.
        if (cached != m_pageCache.end() && cached->second == bytes) {
            log(Level::Info, "Skipping page (no changes) : %d", page);
            continue;
        }
        const NFC::Ultralight::Error rc = m_ultralight.write(static_cast<uint8_t>(page), bytes);
        if (rc != NFC::Ultralight::None) {
            setError("writePages", String::format("Error writing page (%d): %d", page, static_cast<int>(rc)));
            return false;
        }
        log(Level::Info, "[%04d] : %s", page, String::toHex(bytes).c_str());
        // The cache follows every successful write, so later reads and writes see the new bytes
        // without card access.
        m_pageCache[page] = std::move(bytes);
    }
    return true;
}

bool CardReader::readConfig(Configuration& config)
{
    Bytes data;
    const NFC::Ultralight::Error rc = m_ultralight.read(static_cast<uint8_t>(ConfigPage), data);
    if (rc != NFC::Ultralight::None) {
        setError("readConfig", String::format("Error reading page (%d): %d", ConfigPage, static_cast<int>(rc)));
        return false;
    }
    if (data.size() < static_cast<size_t>(ReadPages * PageSize)) {
        setError("readConfig", String::format("Incorrect buffer length (%d) : %d bytes", ConfigPage,
                                              static_cast<int>(data.size())));
        return false;
    }
    for (int i = 0; i < ReadPages; ++i)
        log(Level::Info, "[%04d] : %s", ConfigPage + i,
            pageText(ConfigPage + i, Bytes(data.begin() + i * PageSize, data.begin() + (i + 1) * PageSize)).c_str());
    // Byte positions: page 37 byte 0 is MIRROR and byte 3 is AUTH0, page 38 bytes 0 and 1 are
    // access and vctid, page 39 is PWD (big-endian), and the first two bytes of page 40 are PACK.
    config.mirror = data[0];
    config.auth0 = data[3];
    config.access = data[4];
    config.vctid = data[5];
    config.pwd = static_cast<uint32_t>(data[8]) << 24 | static_cast<uint32_t>(data[9]) << 16 |
                 static_cast<uint32_t>(data[10]) << 8 | data[11];
    config.pack = static_cast<uint16_t>(data[12] << 8 | data[13]);
    // The local buffer held the password and PACK, so it is zeroed before returning.
    std::fill(data.begin(), data.end(), 0);
    return true;
}

bool CardReader::writeConfig(const Configuration& config)
{
    // Each entry is one page, in the layout readConfig decodes. Bytes not taken from config are
    // written as zero.
    const Bytes pages[] = {
        {config.mirror, 0x00, 0x00, config.auth0},
        {config.access, config.vctid, 0x00, 0x00},
        {static_cast<uint8_t>(config.pwd >> 24), static_cast<uint8_t>(config.pwd >> 16),
         static_cast<uint8_t>(config.pwd >> 8), static_cast<uint8_t>(config.pwd)},
        {static_cast<uint8_t>(config.pack >> 8), static_cast<uint8_t>(config.pack), 0x00, 0x00},
    };
    NFC::Log::Secret secret;
    // AUTH0 (page 37) last: a card applies it at once, and an AUTH0 at or
    // below 40 would make the other configuration pages refuse the writes.
    for (int i : {1, 2, 3, 0}) {
        const int page = ConfigPage + i;
        const NFC::Ultralight::Error rc = m_ultralight.write(static_cast<uint8_t>(page), pages[i]);
        if (rc != NFC::Ultralight::None) {
            setError("writeConfig", String::format("Error writing page (%d): %d", page, static_cast<int>(rc)));
            return false;
        }
        log(Level::Info, "[%04d] : %s", page, pageText(page, pages[i]).c_str());
    }
    return true;
}

} // namespace TiraLUCv1
