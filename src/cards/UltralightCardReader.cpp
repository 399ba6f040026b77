/*
 * Gives Ultralight readers page access through one NFC::Ultralight object and a map from page
 * number to that page's last known 4 bytes. Reads go to the cache first through cacheReadPages and
 * fall back, from the first missing page, to the subclass's readUncachedPages. normalReadPages is
 * one such fallback; it issues four-page READs and stores every page it receives. readData turns a
 * byte range of user memory into a page range. writeChangedPages sends only pages whose bytes
 * differ from the cached copy, and readPage, readLockPage and writePage work on single pages
 * without touching the cache.
 */
#include "cards/UltralightCardReader.h"

#include "Vastrel/String.h"
#include "nfc/Tag.h"
#include "nfc/Ultralight.h"

#include <algorithm>

namespace RFID {

namespace {

// READ answers four pages.
constexpr int PagesPerRead = 4;

} // namespace

UltralightCardReader::UltralightCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                           std::shared_ptr<NFC::SAM> sam)
    : CardReader(name, tag, std::move(sam))
{
    // Without a tag the protocol object is built with no transport and empty identifiers, so
    // m_ultralight is never null.
    if (tag)
        m_ultralight = std::make_shared<NFC::Ultralight>(tag->iso14443(), tag->uid(), tag->ats());
    else
        m_ultralight = std::make_shared<NFC::Ultralight>(nullptr, Bytes(), Bytes());
}

UltralightCardReader::~UltralightCardReader() = default;

void UltralightCardReader::cachePages(int first, const Bytes& data)
{
    // A trailing piece shorter than 4 bytes is not cached; for example, 18 bytes given for page 4
    // store pages 4 to 7 only.
    for (size_t at = 0; at + PageSize <= data.size(); at += PageSize) {
        int page = first + static_cast<int>(at / PageSize);
        Bytes bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + PageSize));
        log(Log::Level::Info, "[%04d] : %s", page, String::toHex(bytes).c_str());
        m_pageCache[page] = std::move(bytes);
    }
}

bool UltralightCardReader::normalReadPages(int first, int count, Bytes& out)
{
    log(Log::Level::Debug, "Normal reading pages %d to %d", first, first + count);
    // Steps four pages at a time: first=4, count=6 sends READ 4 and READ 8 and appends 32 bytes,
    // pages 4 to 11.
    for (int page = first; page < first + count; page += PagesPerRead) {
        Bytes data;
        NFC::Ultralight::Error result = m_ultralight->read(static_cast<uint8_t>(page), data);
        if (result != NFC::Ultralight::None) {
            setError("normalReadPages", String::format("[%04d] : ERROR %s", page,
                                                       NFC::Ultralight::errorToStr(result).c_str()));
            return false;
        }
        // An answer shorter than 16 bytes fails the whole read before any of it is appended or
        // cached; earlier answers stay in out.
        if (data.size() < PagesPerRead * PageSize) {
            setError("normalReadPages", String::format("[%04d] : ERROR invalid read size %d", page,
                                                       static_cast<int>(data.size())));
            return false;
        }
        out.insert(out.end(), data.begin(), data.end());
        cachePages(page, data);
    }
    return true;
}

bool UltralightCardReader::cacheReadPages(int first, int count, Bytes& out)
{
    log(Log::Level::Debug, "Cache reading pages %d to %d", first, first + count);
    // At the first gap, everything from that page to the end of the range is delegated, even pages
    // that are cached; bytes already appended stay in out.
    for (int page = first; page < first + count; ++page) {
        auto cached = m_pageCache.find(page);
        if (cached == m_pageCache.end())
            return readUncachedPages(page, first + count - page, out);
        out.insert(out.end(), cached->second.begin(), cached->second.end());
        log(Log::Level::Info, "[%04d] : %s [Cached]", page, String::toHex(cached->second).c_str());
    }
    return true;
}

bool UltralightCardReader::readData(Bytes& out, int offset, int length)
{
    // Example: offset 6, length 5 gives first page 5 and count 2 (pages 5 and 6, user bytes 4 to
    // 11); from then starts 2 bytes in, so out gets bytes 6 to 10.
    int first = offset / PageSize + UserMemoryPage;
    int count = (offset + length) / PageSize - offset / PageSize + 1;
    Bytes pages;
    if (!cacheReadPages(first, count, pages))
        return false;
    // Covers offset % 4 + length: count pages reach past offset + length.
    auto from = pages.begin() + offset % PageSize;
    out.assign(from, from + length);
    return true;
}

bool UltralightCardReader::writeChangedPages(int first, int count, const Bytes& data)
{
    for (int i = 0; i < count; ++i) {
        int page = first + i;
        auto from = data.begin() + static_cast<long>(i) * PageSize;
        Bytes bytes(from, from + PageSize);
        auto cached = m_pageCache.find(page);
        // A page equal to its cached copy is skipped; a page that was never read or written is
        // always sent.
        if (cached != m_pageCache.end() && cached->second == bytes) {
            log(Log::Level::Info, "[%04d] : %s [SKIP]", page, String::toHex(bytes).c_str());
            continue;
        }
        NFC::Ultralight::Error result = m_ultralight->write(static_cast<uint8_t>(page), bytes);
        if (result != NFC::Ultralight::None) {
            setError("writePages", String::format("[%04d] : ERROR %s", page,
                                                  NFC::Ultralight::errorToStr(result).c_str()));
            return false;
        }
        log(Log::Level::Info, "[%04d] : %s", page, String::toHex(bytes).c_str());
        m_pageCache[page] = std::move(bytes);
    }
    return true;
}

bool UltralightCardReader::readPage(const char* operation, int page, Bytes& out, ReadError style)
{
    NFC::Ultralight::Error result = m_ultralight->read(static_cast<uint8_t>(page), out);
    if (result == NFC::Ultralight::None)
        return true;
    if (style == ReadError::Numbered)
        setError(operation, String::format("Error reading page (%d): %d", page, static_cast<int>(result)));
    else
        setError(operation, String::format("[%04d] ERROR  %s", page, NFC::Ultralight::errorToStr(result).c_str()));
    return false;
}

bool UltralightCardReader::readLockPage(const char* operation, const char* title, int page, Bytes& out,
                                        ReadError style)
{
    log(Log::Level::Info, std::string(title));
    if (!readPage(operation, page, out, style))
        return false;
    // Logs only the first 4 bytes of the answer, which belong to the requested page.
    log(Log::Level::Info, "[%04d] : %s", page, String::toHex(out.data(), PageSize).c_str());
    return true;
}

bool UltralightCardReader::writePage(const char* operation, int page, const Bytes& data)
{
    // m_pageCache keeps whatever it already held for this page.
    NFC::Ultralight::Error result = m_ultralight->write(static_cast<uint8_t>(page), data);
    if (result != NFC::Ultralight::None) {
        setError(operation, String::format("[%04d] ERROR  %s", page, NFC::Ultralight::errorToStr(result).c_str()));
        return false;
    }
    return true;
}

} // namespace RFID
