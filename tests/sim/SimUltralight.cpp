/*
 * Simulates MIFARE Ultralight family tags at the ISO 14443-3 frame level. SimUltralight holds the
 * page memory and the READ, WRITE and COMPATIBILITY_WRITE logic. SimUltralightC and
 * SimUltralightEV1 override command, readLimit, readPage, writeAllowed and commitWrite to add 3DES
 * or password authentication, protected areas and counters. Each frame passes through transceive3,
 * which checks and strips CRC_A, calls the virtual command, adds CRC_A to data answers and sends
 * the tag idle after a NAK; an idle tag stays silent until activate or powerOff. tear applies a
 * frame cut off during a write, storing only its first bytes through the same commitWrite.
 * activate and powerOff reset the shared state: the pending compatibility-write page, the idle
 * flag and the subclasses' authentication.
 */
#include "sim/SimUltralight.h"

#include "sim/SimCardCrypto.h"

#include <algorithm>
#include <stdexcept>

using SimCardCrypto::withCrcA;

// Seven bytes, as the constructor requires.
const std::vector<uint8_t> SimUltralight::DefaultUid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// ---------------------------------------------------------------------------
// MIFARE Ultralight (MF0ICU1)

SimUltralight::SimUltralight(const std::vector<uint8_t>& uid) : SimUltralight(uid, 16)
{
}

// The memory is pages × 4 bytes, all zero. The UID and its check bytes then go into pages 0 to 2,
// and any UID that is not 7 bytes long throws.
SimUltralight::SimUltralight(const std::vector<uint8_t>& uid, int pages)
    : m_uid(uid), m_memory(static_cast<size_t>(pages) * 4, 0x00)
{
    if (m_uid.size() != 7)
        throw std::invalid_argument("SimUltralight: the UID has 7 bytes");
    // Pages 0-2: UID0-2 and BCC0 (cascade tag 0x88 included), UID3-6, BCC1,
    // the internal byte, then the two lock bytes.
    m_memory[0] = m_uid[0];
    m_memory[1] = m_uid[1];
    m_memory[2] = m_uid[2];
    // BCC0 covers the cascade tag too. For the UID 04 01 01 01 01 01 01 it is 0x88^0x04^0x01^0x01
    // = 0x8C, and BCC1 at byte 8 is 0x01^0x01^0x01^0x01 = 0x00.
    m_memory[3] = static_cast<uint8_t>(0x88 ^ m_uid[0] ^ m_uid[1] ^ m_uid[2]);
    for (int i = 0; i < 4; ++i)
        m_memory[static_cast<size_t>(4 + i)] = m_uid[static_cast<size_t>(3 + i)];
    m_memory[8] = static_cast<uint8_t>(m_uid[3] ^ m_uid[4] ^ m_uid[5] ^ m_uid[6]);
    // Bytes 10 and 11, the lock bytes, stay zero, so a new tag has no page locked.
    m_memory[9] = 0x48;
}

void SimUltralight::activate()
{
    // Clearing m_idle is what lets a tag that NAKed answer again once it is selected.
    m_compatPage = -1;
    m_idle = false;
}

void SimUltralight::powerOff()
{
    // The same reset as activate; the memory is kept.
    m_compatPage = -1;
    m_idle = false;
}

std::vector<uint8_t> SimUltralight::page(int page) const
{
    return pages(page, 1);
}

std::vector<uint8_t> SimUltralight::pages(int first, int count) const
{
    // first + count may equal pageCount, so pages(pageCount(), 0) is a valid, empty range;
    // anything further out throws.
    if (first < 0 || count < 0 || first + count > pageCount())
        throw std::out_of_range("SimUltralight: no such page");
    return std::vector<uint8_t>(m_memory.begin() + first * 4, m_memory.begin() + (first + count) * 4);
}

void SimUltralight::setPage(int page, const std::vector<uint8_t>& bytes)
{
    // Writes the memory directly, bypassing lock bits and write rules; the EV1 constructor uses it
    // to set up its configuration pages.
    if (page < 0 || page >= pageCount() || bytes.size() != 4)
        throw std::out_of_range("SimUltralight: no such page");
    std::copy(bytes.begin(), bytes.end(), m_memory.begin() + page * 4);
}

bool SimUltralight::lockedByLockBits(int page) const
{
    uint8_t lock0 = m_memory[10];
    uint8_t lock1 = m_memory[11];
    // lock0 bit 3 covers page 3, bits 4 to 7 cover pages 4 to 7, and lock1 bits 0 to 7 cover pages
    // 8 to 15. Page 6, for example, is locked by lock0 & 0x40. No other page is locked by these
    // bits.
    if (page == 3)
        return lock0 & 0x08;
    if (page >= 4 && page <= 7)
        return lock0 & (0x10 << (page - 4));
    if (page >= 8 && page <= 15)
        return lock1 & (0x01 << (page - 8));
    return false;
}

int SimUltralight::readLimit() const
{
    // The base tag reads all 16 pages; the subclasses lower the limit to hide or protect pages.
    return 16;
}

std::vector<uint8_t> SimUltralight::readPage(int page) const
{
    // A hook for subclasses that mask pages in read answers; the base returns the memory as
    // stored.
    return this->page(page);
}

bool SimUltralight::writeAllowed(int page) const
{
    // Pages 0 and 1 are never writable. Page 2 is writable, but commitWrite only lets its lock
    // bytes change.
    return page >= 2 && page < pageCount() && !lockedByLockBits(page);
}

bool SimUltralight::commitWrite(int page, const uint8_t* data, int count)
{
    // count is 4 for a full write or fewer after a tear. The base counts every call as a write,
    // even one that changes nothing.
    uint8_t* target = &m_memory[static_cast<size_t>(page * 4)];
    if (page == 2) {
        // Only the lock bytes change, and their bits only ever set. The
        // block-locking bits freeze the lock bits they cover.
        uint8_t lock0 = target[2];
        uint8_t lock1 = target[3];
        uint8_t mask0 = 0xFF;
        // Each block-locking bit in the current lock0 clears mask bits. With bit 1 set, for
        // example, a write of 0xF0 to lock0 is masked to 0, and lock0 keeps its value.
        uint8_t mask1 = 0xFF;
        if (lock0 & 0x01)
            mask0 &= static_cast<uint8_t>(~0x08);
        if (lock0 & 0x02) {
            mask0 &= static_cast<uint8_t>(~0xF0);
            mask1 &= static_cast<uint8_t>(~0x03);
        }
        if (lock0 & 0x04)
            mask1 &= static_cast<uint8_t>(~0xFC);
        // A torn write that kept two bytes or fewer leaves both lock bytes alone.
        if (count > 2)
            target[2] = static_cast<uint8_t>(lock0 | (data[2] & mask0));
        if (count > 3)
            target[3] = static_cast<uint8_t>(lock1 | (data[3] & mask1));
    } else if (page == 3) {
        // One-time programmable: bits only set.
        for (int i = 0; i < count; ++i)
            target[i] |= data[i];
    } else {
        std::copy(data, data + count, target);
    }
    ++m_writes;
    return true;
}

bool SimUltralight::transceive3(const std::vector<uint8_t>& frame, std::vector<uint8_t>& answer)
{
    // Returns false for no answer: an idle tag, a frame too short to hold a command byte plus
    // CRC_A, or a command the tag ignores. Otherwise it returns true with the answer filled in.
    answer.clear();
    if (m_idle || frame.size() < 3)
        return false;
    // A broken CRC_A gets NAK 0x01 and sends the tag idle, as any other NAK does.
    if (!SimCardCrypto::crcAOk(frame)) {
        m_compatPage = -1;
        m_idle = true;
        nak(answer, 0x01);
        return true;
    }
    // Strips the two CRC_A bytes. The command keeps at least one byte, because the frame has at
    // least three, so command may read cmd[0].
    std::vector<uint8_t> cmd(frame.begin(), frame.end() - 2);
    m_dataAnswer = false;
    if (!command(cmd, answer))
        return false;
    // Answers the command marked as data get CRC_A added. Any single-byte answer other than the
    // ACK value 0x0A counts as a NAK.
    if (m_dataAnswer) {
        answer = withCrcA(answer);
    } else if (answer.size() == 1 && answer[0] != 0x0A) {
        // A NAK ends the card's session: it drops back to idle.
        m_compatPage = -1;
        m_idle = true;
    }
    return true;
}

// Handles a decoded command without its CRC_A; the subclasses fall back here. It returns false to
// stay silent, or true with an ACK, a NAK or data.
bool SimUltralight::command(const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer)
{
    // The data part of a COMPATIBILITY_WRITE: 16 bytes, only 4 of them stored.
    if (m_compatPage >= 0) {
        // The pending page is taken and cleared before any check, so whatever frame follows the
        // first part ends the compatibility write.
        int page = m_compatPage;
        m_compatPage = -1;
        if (cmd.size() != 16) {
            nak(answer, 0x00);
            return true;
        }
        // writeAllowed was already checked in the first part, so only commitWrite can refuse here.
        if (!commitWrite(page, cmd.data(), 4))
            nak(answer, 0x00);
        else
            ack(answer);
        return true;
    }

    switch (cmd[0]) {
    // Answers four pages, 16 bytes, wrapping to page 0 at readLimit: on the base tag, READ 14
    // gives pages 14, 15, 0 and 1.
    case 0x30: { // READ
        if (cmd.size() != 2)
            return false;
        int page = cmd[1];
        // A start page at or past the readable area is NAKed rather than wrapped.
        if (page >= readLimit()) {
            nak(answer, 0x00);
            return true;
        }
        std::vector<uint8_t> data;
        for (int i = 0; i < 4; ++i) {
            auto bytes = readPage(page);
            data.insert(data.end(), bytes.begin(), bytes.end());
            page = page + 1 >= readLimit() ? 0 : page + 1;
        }
        reply(answer, data);
        return true;
    }
    case 0xA2: // WRITE
        // A WRITE of the wrong length is NAKed, whereas a malformed READ gets no answer.
        if (cmd.size() != 6) {
            nak(answer, 0x00);
            return true;
        }
        if (!writeAllowed(cmd[1]) || !commitWrite(cmd[1], &cmd[2], 4))
            nak(answer, 0x00);
        else
            ack(answer);
        return true;
    case 0xA0: // COMPATIBILITY_WRITE, first part
        if (cmd.size() != 2)
            return false;
        if (!writeAllowed(cmd[1])) {
            nak(answer, 0x00);
            return true;
        }
        // Only the page is kept here; the next frame supplies the data.
        m_compatPage = cmd[1];
        ack(answer);
        return true;
    default:
        // HALT and anything unknown: the card stays silent.
        return false;
    }
}

// Only a valid ISO 14443-3 frame sent to an awake tag counts. Of a WRITE or of a
// compatibility-write data frame, only the first keptBytes data bytes reach memory. No answer is
// produced, and the idle state is left as it was.
void SimUltralight::tear(const std::vector<uint8_t>& frame, bool iso4, int keptBytes)
{
    if (m_idle || iso4 || frame.size() < 3 || !SimCardCrypto::crcAOk(frame))
        return;
    std::vector<uint8_t> cmd(frame.begin(), frame.end() - 2);
    // keptBytes is clamped to 0..4: 1000 keeps all four bytes, and a negative value keeps none.
    int kept = std::max(0, std::min(keptBytes, 4));
    if (m_compatPage >= 0 && cmd.size() == 16) {
        if (kept > 0)
            commitWrite(m_compatPage, cmd.data(), kept);
    } else if (cmd.size() == 6 && cmd[0] == 0xA2 && writeAllowed(cmd[1])) {
        if (kept > 0)
            commitWrite(cmd[1], &cmd[2], kept);
    }
    // A torn frame also ends any pending compatibility write.
    m_compatPage = -1;
}

// ---------------------------------------------------------------------------
// MIFARE Ultralight C (MF0ICU2)

namespace {

// Ultralight C page layout: lock bytes, counter, AUTH0, AUTH1, then the four key pages 44 to 47.
constexpr int UlcLockPage = 40;
constexpr int UlcCounterPage = 41;
constexpr int UlcAuth0Page = 42;
constexpr int UlcAuth1Page = 43;
constexpr int UlcKeyPage = 44;

} // namespace

const std::vector<uint8_t> SimUltralightC::DefaultKey = {0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42,
                                                         0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46};

// 48 pages in all. Every page lies below AUTH0 0x30 (48), so no page needs authentication at
// first. AUTH1 0 keeps reads protected wherever AUTH0 applies, and the factory key is stored.
SimUltralightC::SimUltralightC(const std::vector<uint8_t>& uid) : SimUltralight(uid, 48)
{
    setAuth0(0x30);
    setWriteOnlyProtection(false);
    setKey(DefaultKey);
}

void SimUltralightC::activate()
{
    // Selecting the tag again drops both a finished authentication and a first part still waiting
    // for its second.
    SimUltralight::activate();
    m_authenticated = false;
    m_waitingPart2 = false;
}

void SimUltralightC::powerOff()
{
    SimUltralight::powerOff();
    m_authenticated = false;
    m_waitingPart2 = false;
}

void SimUltralightC::setKey(const std::vector<uint8_t>& key)
{
    // key() reverses the same mapping, so it returns exactly the bytes given here.
    if (key.size() != 16)
        throw std::invalid_argument("SimUltralightC: the key has 16 bytes");
    // Page 44 = k7..k4, 45 = k3..k0, 46 = k15..k12, 47 = k11..k8.
    for (int half = 0; half < 2; ++half)
        for (int i = 0; i < 8; ++i)
            m_memory[static_cast<size_t>(UlcKeyPage * 4 + half * 8 + i)] = key[static_cast<size_t>(half * 8 + 7 - i)];
}

std::vector<uint8_t> SimUltralightC::key() const
{
    std::vector<uint8_t> key(16);
    for (int half = 0; half < 2; ++half)
        for (int i = 0; i < 8; ++i)
            key[static_cast<size_t>(half * 8 + 7 - i)] = m_memory[static_cast<size_t>(UlcKeyPage * 4 + half * 8 + i)];
    return key;
}

void SimUltralightC::setAuth0(uint8_t page)
{
    m_memory[UlcAuth0Page * 4] = page;
}

void SimUltralightC::setWriteOnlyProtection(bool writeOnly)
{
    m_memory[UlcAuth1Page * 4] = writeOnly ? 0x01 : 0x00;
}

int SimUltralightC::counter() const
{
    // The counter is the first two bytes of the counter page, least significant first; the other
    // two bytes are not part of it.
    return m_memory[UlcCounterPage * 4] | (m_memory[UlcCounterPage * 4 + 1] << 8);
}

bool SimUltralightC::readProtected() const
{
    // Reads need authentication unless AUTH1 bit 0 is set, which protects writes only.
    return !m_authenticated && !(m_memory[UlcAuth1Page * 4] & 0x01);
}

int SimUltralightC::readLimit() const
{
    // The key pages are never readable; unauthenticated reads of a read-
    // protected area roll over at its start.
    int limit = UlcKeyPage;
    int auth0 = m_memory[UlcAuth0Page * 4];
    // An AUTH0 below 3 is ignored for reads. With the constructor's AUTH0 of 48 the limit stays at
    // the key pages, so a READ of page 44 is NAKed.
    if (readProtected() && auth0 >= 3 && auth0 < limit)
        limit = auth0;
    return limit;
}

bool SimUltralightC::writeAllowed(int page) const
{
    if (page < 2 || page >= pageCount())
        return false;
    // Without authentication, pages from AUTH0 on refuse writes, whatever AUTH1 says.
    if (!m_authenticated && page >= m_memory[UlcAuth0Page * 4])
        return false;
    return !lockedByLockBits(page);
}

bool SimUltralightC::commitWrite(int page, const uint8_t* data, int count)
{
    uint8_t* target = &m_memory[static_cast<size_t>(page * 4)];
    if (page == UlcLockPage) {
        // On the lock page only the first two bytes change, and their bits can only be set.
        for (int i = 0; i < std::min(count, 2); ++i)
            target[i] |= data[i];
        ++m_writes;
        return true;
    }
    if (page == UlcCounterPage) {
        // 16-bit one-way counter: the first write sets it, later writes add
        // 0 to 15 (the low nibble of the first byte).
        int value = counter();
        // From 0, a write of 05 01 sets 0x0105, and a later write of 03 00 adds 3, giving 0x0108.
        // A write of 13 00 is refused, as is any step that would pass 0xFFFF; a refusal makes the
        // WRITE answer NAK.
        int written = data[0] | (count > 1 ? data[1] << 8 : 0);
        int next;
        if (value == 0)
            next = written;
        else if ((data[0] & 0xF0) != 0 || (count > 1 && data[1] != 0))
            return false;
        else
            next = value + (data[0] & 0x0F);
        if (next > 0xFFFF)
            return false;
        target[0] = static_cast<uint8_t>(next & 0xFF);
        target[1] = static_cast<uint8_t>(next >> 8);
        ++m_writes;
        return true;
    }
    return SimUltralight::commitWrite(page, data, count);
}

bool SimUltralightC::command(const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer)
{
    // Taken and cleared first, so any frame other than the second part cancels a waiting
    // authentication.
    bool waiting = m_waitingPart2;
    m_waitingPart2 = false;

    // Requiring m_compatPage < 0 keeps the data part of a compatibility write from being read as
    // AUTHENTICATE.
    if (cmd[0] == 0x1A && cmd.size() == 2 && m_compatPage < 0) {
        // AUTHENTICATE, first part: AF || ek(RndB), CBC with a zero IV.
        m_authenticated = false;
        m_rndB = SimCardCrypto::randomBytes(8);
        auto ekRndB = SimCardCrypto::tdesCbc(true, key(), std::vector<uint8_t>(8, 0), m_rndB);
        // ek(RndB) becomes the IV for decrypting the reader's token in the second part.
        m_iv = ekRndB;
        m_waitingPart2 = true;
        std::vector<uint8_t> data = {0xAF};
        data.insert(data.end(), ekRndB.begin(), ekRndB.end());
        reply(answer, data);
        return true;
    }
    if (cmd[0] == 0xAF && cmd.size() == 17 && m_compatPage < 0) {
        // Second part: the reader's ek(RndA || RndB'), chained on ek(RndB).
        if (!waiting) {
            nak(answer, 0x00);
            return true;
        }
        std::vector<uint8_t> token(cmd.begin() + 1, cmd.end());
        auto plain = SimCardCrypto::tdesCbc(false, key(), m_iv, token);
        std::vector<uint8_t> rndA(plain.begin(), plain.begin() + 8);
        std::vector<uint8_t> rndB2(plain.begin() + 8, plain.end());
        // RndB' must equal rotateLeft(RndB). Otherwise the answer is a NAK, and m_authenticated
        // stays false as the first part left it.
        if (rndB2 != SimCardCrypto::rotateLeft(m_rndB)) {
            nak(answer, 0x00);
            return true;
        }
        // The answer is chained on the last ciphertext block of the reader's token.
        std::vector<uint8_t> iv(token.end() - 8, token.end());
        auto ekRndA = SimCardCrypto::tdesCbc(true, key(), iv, SimCardCrypto::rotateLeft(rndA));
        m_authenticated = true;
        // Counts successful authentications only.
        ++m_authentications;
        std::vector<uint8_t> data = {0x00};
        data.insert(data.end(), ekRndA.begin(), ekRndA.end());
        reply(answer, data);
        return true;
    }
    return SimUltralight::command(cmd, answer);
}

// ---------------------------------------------------------------------------
// MIFARE Ultralight EV1 (MF0UL11, MF0UL21)

SimUltralightEV1::SimUltralightEV1(Variant variant, const std::vector<uint8_t>& uid)
    : SimUltralight(uid, variant == MF0UL11 ? 20 : 41), m_variant(variant), m_cfg0(variant == MF0UL11 ? 0x10 : 0x25)
{
    // Factory configuration: no protection, VCTID 05, password FFFFFFFF.
    setPage(m_cfg0, {0x00, 0x00, 0x00, 0xFF});
    // Page cfg0 ends in AUTH0 0xFF (the byte setAuth0 writes). cfg0 + 1 starts with ACCESS 0 (the
    // byte setAccess writes), followed by VCTID.
    setPage(m_cfg0 + 1, {0x00, 0x05, 0x00, 0x00});
    setPage(m_cfg0 + 2, {0xFF, 0xFF, 0xFF, 0xFF});
    setPage(m_cfg0 + 3, {0x00, 0x00, 0x00, 0x00});
    // READ_SIG answers these 32 bytes, 0xA0 counting up to 0xBF.
    m_signature.assign(32, 0x00);
    for (size_t i = 0; i < m_signature.size(); ++i)
        m_signature[i] = static_cast<uint8_t>(0xA0 + i);
}

void SimUltralightEV1::activate()
{
    // Selection ends a password authentication, but the count of failed attempts survives it.
    SimUltralight::activate();
    m_authenticated = false;
}

void SimUltralightEV1::powerOff()
{
    SimUltralight::powerOff();
    m_authenticated = false;
}

std::vector<uint8_t> SimUltralightEV1::version() const
{
    // Vendor NXP, Ultralight, 17 pF, version 1.0, storage size, ISO 14443-3.
    return {0x00, 0x04, 0x03, 0x01, 0x01, 0x00, static_cast<uint8_t>(m_variant == MF0UL11 ? 0x0B : 0x0E), 0x03};
}

void SimUltralightEV1::setPassword(uint32_t password, uint16_t pack)
{
    // The password is stored most significant byte first. PACK takes the first two bytes of its
    // page, and the rest of that page is zero.
    setPage(pwdPage(), {static_cast<uint8_t>(password >> 24), static_cast<uint8_t>(password >> 16),
                        static_cast<uint8_t>(password >> 8), static_cast<uint8_t>(password)});
    setPage(packPage(), {static_cast<uint8_t>(pack >> 8), static_cast<uint8_t>(pack), 0x00, 0x00});
}

void SimUltralightEV1::setAuth0(uint8_t page)
{
    m_memory[static_cast<size_t>(m_cfg0 * 4 + 3)] = page;
}

void SimUltralightEV1::setAccess(uint8_t access)
{
    m_memory[static_cast<size_t>((m_cfg0 + 1) * 4)] = access;
}

int SimUltralightEV1::readLimit() const
{
    // PROT (ACCESS bit 7) makes reads from AUTH0 on need the password too.
    bool readProtected = (access() & 0x80) && !m_authenticated;
    // An AUTH0 below 3, or at or past the last page, never limits reads.
    if (readProtected && auth0() >= 3 && auth0() < pageCount())
        return auth0();
    return pageCount();
}

std::vector<uint8_t> SimUltralightEV1::readPage(int page) const
{
    // The password and PACK pages read as zeros; PWD_AUTH uses page() to see the real bytes.
    if (page == pwdPage() || page == packPage())
        return {0x00, 0x00, 0x00, 0x00};
    return SimUltralight::readPage(page);
}

bool SimUltralightEV1::writeAllowed(int page) const
{
    if (page < 2 || page >= pageCount())
        return false;
    // Without authentication, pages from AUTH0 on refuse writes, whether or not PROT is set.
    if (!m_authenticated && page >= auth0())
        return false;
    // CFGLCK (ACCESS bit 6) freezes the two configuration pages.
    if ((access() & 0x40) && (page == m_cfg0 || page == m_cfg0 + 1))
        return false;
    return !lockedByLockBits(page);
}

bool SimUltralightEV1::command(const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer)
{
    // The data part of a pending compatibility write goes straight to the base, so a 16-byte frame
    // is not taken for an EV1 command.
    if (m_compatPage >= 0)
        return SimUltralight::command(cmd, answer);

    switch (cmd[0]) {
    case 0x60: // GET_VERSION
        if (cmd.size() != 1)
            return false;
        reply(answer, version());
        return true;
    case 0x3A: { // FAST_READ
        if (cmd.size() != 3)
            return false;
        int first = cmd[1];
        int last = cmd[2];
        // The range is inclusive and must lie below readLimit, so FAST_READ 4..5 gives 8 bytes.
        // While m_fastReadRefused is set, every FAST_READ is NAKed.
        if (m_fastReadRefused || first > last || last >= readLimit()) {
            nak(answer, 0x00);
            return true;
        }
        std::vector<uint8_t> data;
        for (int page = first; page <= last; ++page) {
            auto bytes = readPage(page);
            data.insert(data.end(), bytes.begin(), bytes.end());
        }
        reply(answer, data);
        return true;
    }
    case 0x39: // READ_CNT
        if (cmd.size() != 2)
            return false;
        // The counters are numbered 0 to 2; a higher number is NAKed.
        if (cmd[1] > 2) {
            nak(answer, 0x00);
            return true;
        } else {
            int value = m_counters[cmd[1]];
            // The counter value is sent in three bytes, least significant first.
            reply(answer, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16)});
        }
        return true;
    case 0xA5: { // INCR_CNT: 3 value bytes, least significant first, and one ignored byte
        if (cmd.size() != 6)
            return false;
        if (cmd[1] > 2) {
            nak(answer, 0x00);
            return true;
        }
        int increment = cmd[2] | (cmd[3] << 8) | (cmd[4] << 16);
        int next = m_counters[cmd[1]] + increment;
        // On overflow the counter keeps its value and the NAK is 0x04: 0xFFFFFF plus 1 is refused.
        if (next > 0xFFFFFF) {
            nak(answer, 0x04);
            return true;
        }
        m_counters[cmd[1]] = next;
        // A completed increment sets the tearing flag to 0xBD; a torn one sets it to 0x00 in tear.
        m_tearing[cmd[1]] = 0xBD;
        ack(answer);
        return true;
    }
    case 0x3E: // CHECK_TEARING_EVENT
        if (cmd.size() != 2)
            return false;
        if (cmd[1] > 2)
            nak(answer, 0x00);
        else
            reply(answer, {m_tearing[cmd[1]]});
        return true;
    case 0x1B: { // PWD_AUTH
        if (cmd.size() != 5)
            return false;
        // The low three bits of ACCESS limit failed attempts, and 0 means no limit. Once the
        // failures reach the limit, even the right password gets NAK 0x04. activate and powerOff
        // do not reset the count.
        int limit = access() & 0x07;
        if (limit != 0 && m_failedAuthentications >= limit) {
            nak(answer, 0x04);
            return true;
        }
        auto pwd = page(pwdPage());
        // The four password bytes are compared with cmd[1] to cmd[4].
        if (!std::equal(pwd.begin(), pwd.end(), cmd.begin() + 1)) {
            ++m_failedAuthentications;
            m_authenticated = false;
            nak(answer, 0x00);
            return true;
        }
        m_failedAuthentications = 0;
        m_authenticated = true;
        // The answer is the first two bytes of the PACK page.
        auto pack = page(packPage());
        reply(answer, {pack[0], pack[1]});
        return true;
    }
    case 0x3C: // READ_SIG
        if (cmd.size() != 2)
            return false;
        // Only address 0 is accepted.
        if (cmd[1] != 0x00)
            nak(answer, 0x00);
        else
            reply(answer, m_signature);
        return true;
    case 0x4B: // VCSL: installation identifier (16) and PCD capabilities (4)
        if (cmd.size() != 21)
            return false;
        // Answers byte 1 of page cfg0 + 1, the VCTID byte; the 20 argument bytes are not looked
        // at.
        reply(answer, {m_memory[static_cast<size_t>((m_cfg0 + 1) * 4 + 1)]});
        return true;
    default:
        return SimUltralight::command(cmd, answer);
    }
}

// Only a well-formed INCR_CNT frame of 8 bytes is handled here: command, counter number, four
// bytes and CRC_A. Every other frame goes to the base tear.
void SimUltralightEV1::tear(const std::vector<uint8_t>& frame, bool iso4, int keptBytes)
{
    // The counters are tearing-proof: the old value stays, the flag shows it.
    if (!m_idle && !iso4 && frame.size() == 8 && frame[0] == 0xA5 && frame[1] <= 2 && SimCardCrypto::crcAOk(frame)) {
        m_tearing[frame[1]] = 0x00;
        return;
    }
    SimUltralight::tear(frame, iso4, keptBytes);
}
