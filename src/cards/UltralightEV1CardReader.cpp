/*
 * Implements the Ultralight EV1 reader on the cached page access of UltralightCardReader. Missing
 * pages come in one fastRead call, and byte writes are read-modify-write over whole pages. The
 * configuration pages from 37 on are decoded into, and written from, a Configuration. Password
 * verification compares the card's acknowledgement with the expected PACK while tracing is masked.
 * Counters keep their own cache, m_counterCache: readCounter fills it, incrCounter advances it
 * only for a counter already held, and writeCounter reaches a target by reading and then
 * incrementing.
 */
#include "cards/UltralightEV1CardReader.h"

#include "Vastrel/String.h"
#include "nfc/Log.h"
#include "nfc/Ultralight.h"

#include <algorithm>

namespace RFID {

namespace {

// Page 36 holds lock bytes 2 to 4 in its first three bytes; page 37 is the first configuration
// page.
constexpr int LockPage24 = 36;
constexpr int ConfigPage = 37;

} // namespace

UltralightEV1CardReader::UltralightEV1CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                                 std::shared_ptr<NFC::SAM> sam)
    : UltralightCardReader(name, std::move(tag), std::move(sam))
{
}

UltralightEV1CardReader::~UltralightEV1CardReader() = default;

bool UltralightEV1CardReader::fastReadPages(int first, int count, Bytes& out)
{
    log(Log::Level::Debug, "Fast reading pages %d to %d", first, first + count);
    Bytes data;
    // first and count each go to the card cast to one byte, as a single command.
    NFC::Ultralight::Error result = m_ultralight->fastRead(static_cast<uint8_t>(first),
                                                           static_cast<uint8_t>(count), data);
    if (result != NFC::Ultralight::None) {
        setError("fastRead", String::format("ERROR: %s", NFC::Ultralight::errorToStr(result).c_str()));
        return false;
    }
    // An answer that is not a whole number of pages is refused before anything is cached.
    if (data.size() % PageSize != 0) {
        setError("fastReadPages", String::format("Incorrect buffer length : %d bytes", static_cast<int>(data.size())));
        return false;
    }
    cachePages(first, data);
    out = std::move(data);
    return true;
}

bool UltralightEV1CardReader::readUncachedPages(int first, int count, Bytes& out)
{
    // A local buffer is used because fastReadPages replaces its output, while cacheReadPages hands
    // in an out that already holds the cached pages in front.
    Bytes pages;
    if (!fastReadPages(first, count, pages))
        return false;
    out.insert(out.end(), pages.begin(), pages.end());
    return true;
}

bool UltralightEV1CardReader::writePages(int first, int count, const Bytes& data)
{
    Bytes pages = data;
    // Cuts or zero-pads the buffer to exactly count pages: 5 bytes with count 2 become 8 bytes
    // ending in three zeros, and a negative count gives an empty buffer.
    pages.resize(static_cast<size_t>(std::max(count, 0)) * PageSize, 0x00);
    return writeChangedPages(first, count, pages);
}

bool UltralightEV1CardReader::writeData(const Bytes& data, int offset)
{
    int size = static_cast<int>(data.size());
    int first = offset / PageSize + UserMemoryPage;
    // Example: 3 bytes at offset 6 cover pages 5 and 6; their current 8 bytes are read, the data
    // overwrites bytes 2 to 4, and only pages that changed are sent.
    int count = (offset + size) / PageSize - offset / PageSize + 1;
    Bytes pages;
    if (!cacheReadPages(first, count, pages))
        return false;
    std::copy(data.begin(), data.end(), pages.begin() + offset % PageSize);
    // writePages drops any bytes the read returned beyond count pages.
    return writePages(first, count, pages);
}

bool UltralightEV1CardReader::readOTP(Bytes& out)
{
    Bytes data;
    if (!readPage("readOTP", OtpPage, data))
        return false;
    out.assign(data.begin(), data.begin() + PageSize);
    log(Log::Level::Info, "[OTP ] : %s", String::toHex(out).c_str());
    return true;
}

bool UltralightEV1CardReader::writeOTP(const Bytes& data)
{
    if (!writePage("writeOTP", OtpPage, data))
        return false;
    log(Log::Level::Info, "[OTP ] : %s", String::toHex(data).c_str());
    return true;
}

bool UltralightEV1CardReader::readConfig(Configuration& configuration)
{
    log(Log::Level::Info, "Reading configuration");
    Bytes data;
    // The READ from page 37 yields 16 bytes, pages 37 to 40, which the loop logs one page at a
    // time.
    if (!readPage("readConfig", ConfigPage, data, ReadError::Numbered))
        return false;
    for (int i = 0; i < 4; ++i)
        log(Log::Level::Info, "[%04d] : %s", ConfigPage + i,
            String::toHex(&data[static_cast<size_t>(i * PageSize)], PageSize).c_str());
    configuration = decodeConfiguration(data);
    return true;
}

UltralightEV1CardReader::Configuration UltralightEV1CardReader::decodeConfiguration(const Bytes& data)
{
    Configuration configuration;
    // at() is used, so an answer shorter than 14 bytes throws std::out_of_range instead of reading
    // past the end.
    configuration.mirror = data.at(0);
    configuration.auth0 = data.at(3);
    configuration.access = data.at(4);
    configuration.vctid = data.at(5);
    // PWD is big-endian in bytes 8 to 11, so 12 34 56 78 gives 0x12345678; PACK is built the same
    // way from bytes 12 and 13.
    configuration.pwd = static_cast<uint32_t>(data.at(8)) << 24 | static_cast<uint32_t>(data.at(9)) << 16 |
                        static_cast<uint32_t>(data.at(10)) << 8 | data.at(11);
    configuration.pack = static_cast<uint16_t>(data.at(12) << 8 | data.at(13));
    return configuration;
}

std::vector<UltralightEV1CardReader::Bytes> UltralightEV1CardReader::configurationPages(const Configuration& c)
{
    // Reverses decodeConfiguration for the same fields and writes zero in every other byte; index
    // i belongs to page 37 + i.
    return {
        {c.mirror, 0x00, 0x00, c.auth0},
        {c.access, c.vctid, 0x00, 0x00},
        {static_cast<uint8_t>(c.pwd >> 24), static_cast<uint8_t>(c.pwd >> 16), static_cast<uint8_t>(c.pwd >> 8),
         static_cast<uint8_t>(c.pwd)},
        {static_cast<uint8_t>(c.pack >> 8), static_cast<uint8_t>(c.pack), 0x00, 0x00},
    };
}

bool UltralightEV1CardReader::writeConfig(const Configuration& c)
{
    const std::vector<Bytes> pages = configurationPages(c);
    // Pages go out in the order ConfigWriteOrder lists; a failure stops there and leaves the
    // earlier pages written.
    for (int i : ConfigWriteOrder) {
        int page = ConfigPage + i;
        NFC::Ultralight::Error result = m_ultralight->write(static_cast<uint8_t>(page), pages[i]);
        if (result != NFC::Ultralight::None) {
            setError("writeConfig", String::format("Error writing page (%d): %d", page, static_cast<int>(result)));
            return false;
        }
    }
    return true;
}

bool UltralightEV1CardReader::verifyPassword(uint32_t password, uint16_t pack)
{
    // The card's PACK in the trace would show what a clone has to answer.
    NFC::Log::Secret secret;
    uint16_t received = 0;
    NFC::Ultralight::Error result = m_ultralight->authenticatePass(password, received);
    if (result != NFC::Ultralight::None) {
        setError("verifyPassword", String::format("Password mismatch : (%d) %s", static_cast<int>(result),
                                                  NFC::Ultralight::errorToStr(result).c_str()));
        return false;
    }
    // A card that accepts the password but answers with another PACK still fails.
    if (received != pack) {
        setError("verifyPassword", NFC::Ultralight::packMismatch("Password ACK mismatch"));
        return false;
    }
    log(Log::Level::Info, "Password verified");
    return true;
}

bool UltralightEV1CardReader::readLockBytes01(std::map<int, uint8_t>& lockBytes)
{
    Bytes data;
    if (!readLockPage("readLockBytes01", "Reading lock bytes 0-1", LockPage01, data, ReadError::Numbered))
        return false;
    lockBytes[0] = data[2];
    lockBytes[1] = data[3];
    return true;
}

bool UltralightEV1CardReader::readLockBytes24(std::map<int, uint8_t>& lockBytes)
{
    Bytes data;
    if (!readLockPage("readLockBytes24", "Reading lock bytes 2-4", LockPage24, data, ReadError::Numbered))
        return false;
    lockBytes[2] = data[0];
    lockBytes[3] = data[1];
    lockBytes[4] = data[2];
    return true;
}

bool UltralightEV1CardReader::writeLockBytes(const std::map<int, uint8_t>& lockBytes)
{
    // True only when every listed index is present in lockBytes.
    auto has = [&](std::initializer_list<int> keys) {
        return std::all_of(keys.begin(), keys.end(), [&](int k) { return lockBytes.count(k) != 0; });
    };
    // A group is written only when it is complete: {0, 1, 2} writes page 2 and leaves page 36
    // alone.
    if (has({0, 1})) {
        log(Log::Level::Info, "Writing lock bytes 0-1");
        Bytes page = {0x00, 0x00, lockBytes.at(0), lockBytes.at(1)};
        if (!writePage("writeLockBytes", LockPage01, page))
            return false;
        log(Log::Level::Info, "[%04d] : %s", LockPage01, String::toHex(page).c_str());
    }
    if (has({2, 3, 4})) {
        log(Log::Level::Info, "Writing lock bytes 2-4");
        // The last byte of page 36 is sent as zero.
        Bytes page = {lockBytes.at(2), lockBytes.at(3), lockBytes.at(4), 0x00};
        if (!writePage("writeLockBytes", LockPage24, page))
            return false;
        log(Log::Level::Info, "[%04d] : %s", LockPage24, String::toHex(page).c_str());
    }
    return true;
}

bool UltralightEV1CardReader::readCounter(int counter, int& value)
{
    // A cached value is returned without any card command, so a counter read once is not asked
    // again while the reader lives.
    auto cached = m_counterCache.find(counter);
    if (cached != m_counterCache.end()) {
        value = cached->second;
        log(Log::Level::Debug, "[CNT%d] : %-8d [CACHED]", counter, value);
        return true;
    }
    int read = 0;
    NFC::Ultralight::Error result = m_ultralight->readCounter(static_cast<uint8_t>(counter), read);
    if (result != NFC::Ultralight::None) {
        setError("readCounter",
                 String::format("[CNT%d] : ERROR %s", counter, NFC::Ultralight::errorToStr(result).c_str()));
        return false;
    }
    m_counterCache[counter] = read;
    value = read;
    log(Log::Level::Info, "[CNT%d] : %d", counter, value);
    return true;
}

bool UltralightEV1CardReader::incrCounter(int counter, int increment)
{
    NFC::Ultralight::Error result = m_ultralight->incrCounter(static_cast<uint8_t>(counter), increment);
    if (result != NFC::Ultralight::None) {
        setError("incrCounter",
                 String::format("[CNT%d] : ERROR %s", counter, NFC::Ultralight::errorToStr(result).c_str()));
        return false;
    }
    auto cached = m_counterCache.find(counter);
    if (cached == m_counterCache.end()) {
        // The card's value is not known here; the next read asks the card.
        log(Log::Level::Info, "[CNT%d] : +%d", counter, increment);
        return true;
    }
    // The cache follows the increment only when it already held this counter.
    cached->second += increment;
    log(Log::Level::Info, "[CNT%d] : +%d = %d", counter, increment, cached->second);
    return true;
}

bool UltralightEV1CardReader::writeCounter(int counter, int value)
{
    int current = 0;
    if (!readCounter(counter, current))
        return false;
    // Counters only go up: a lower target fails, an equal one sends nothing, and a higher one
    // sends the difference, e.g. current 5 and target 9 increment by 4.
    if (value < current) {
        setError("writeCounter", String::format("[CNT%d] : ERROR: Cannot decrement counter.", counter));
        return false;
    }
    if (value > current)
        return incrCounter(counter, value - current);
    return true;
}

} // namespace RFID
