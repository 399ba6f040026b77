#pragma once
// RFID::UltralightCardReader: page access with a page cache, shared by the Ultralight C and EV1 reader bases.

#include "rfid/CardReader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class Ultralight;
}

namespace RFID {

// What the Ultralight C and Ultralight EV1 bases have in common: the protocol
// object made over the tag, a cache of every page read or written (never
// emptied while the reader lives, which is as long as the card stays in the
// field), READ four pages at a time, reads served from the cache, byte access
// to user memory (page 4 on) and page writes that skip pages whose cached
// content is unchanged. The bases differ in how they read the pages the
// cache lacks (readUncachedPages). Every failure goes through setError with
// the operation's name and returns false. Manager thread only; no locks.
class UltralightCardReader : public CardReader
{
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr int PageSize = 4;
    // Page 2 bytes 2 and 3 are lock bytes 0 and 1; page 3 is the OTP page.
    static constexpr int LockPage01 = 2;
    static constexpr int OtpPage = 3;
    // First page of user memory; byte offsets of readData count from it.
    static constexpr int UserMemoryPage = 4;

    ~UltralightCardReader() override;

    // READ from first on, four pages a command, until count pages are
    // covered; appends all 16 bytes of every READ (so up to three pages more
    // than asked for) and caches every page received.
    bool normalReadPages(int first, int count, Bytes& out);
    // Appends the cached pages from first on up to the first page the cache
    // lacks, then that page and the rest as readUncachedPages gives them.
    // True without a card command when every page is cached.
    bool cacheReadPages(int first, int count, Bytes& out);
    // out := length bytes of user memory from offset, through cacheReadPages
    // (which reads one page more than needed when offset + length is a
    // multiple of 4).
    bool readData(Bytes& out, int offset, int length);

protected:
    UltralightCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    // The pages the cache lacks, appended to out.
    virtual bool readUncachedPages(int first, int count, Bytes& out) = 0;
    // WRITE of count pages from first on with the 4-byte pieces of data,
    // which holds at least 4 * count bytes: a page whose cached content is
    // the same is logged "[SKIP]" and not sent; a written page is cached. The
    // first failing page ends it, the pages before it stay written.
    bool writeChangedPages(int first, int count, const Bytes& data);
    // How a failed single-page READ is recorded: "[%04d] ERROR  %s" with the
    // page and the result's name, or "Error reading page (%d): %d" with the
    // page and the result's number.
    enum class ReadError { Named, Numbered };
    // READ of the page, past the cache; out gets the 16 bytes (4 pages).
    bool readPage(const char* operation, int page, Bytes& out, ReadError style = ReadError::Named);
    // Logs the title, READs the page and logs its 4 bytes.
    bool readLockPage(const char* operation, const char* title, int page, Bytes& out, ReadError style);
    // WRITE of one page, past the cache; a failure is recorded under
    // operation as "[%04d] ERROR  %s".
    bool writePage(const char* operation, int page, const Bytes& data);
    // Caches the 4-byte pages of data from first on and logs each.
    void cachePages(int first, const Bytes& data);

    std::map<int, Bytes> m_pageCache;
    std::shared_ptr<NFC::Ultralight> m_ultralight;
};

} // namespace RFID
