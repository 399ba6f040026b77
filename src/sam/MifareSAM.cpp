/*
 * Drives a MIFARE SAM over an ISO 7816 link. The SAM commands build an APDU through transmit,
 * check the status word and turn any unexpected one into an ErrorCode with fromSW. Host
 * authentication runs three exchanges: AV2 mode uses AES and a derived session key, and AV1 mode
 * uses a 16-byte DES or AES key and hands its session key to changeKeyEntryAV1Mode. Both modes set
 * the m_unlocked flag that unlocked() reports. Card-side commands pass challenges, MACs and data
 * through the SAM, splitting long data into frames marked 0xAF. Buffers holding keys and
 * challenges are erased with OPENSSL_cleanse, many through a Scrub guard that runs on every
 * return.
 */
#include "sam/MifareSAM.h"

#include "nfc/Crypto.h"
#include "nfc/ISO7816.h"
#include "nfc/Log.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace NFC {

namespace {

using Bytes = MifareSAM::Bytes;

// 9000 ends a step with nothing further to send; 90AF is the status the first two steps of each
// host authentication and authenticatePICCPart1 must give, while the last steps need 9000.
constexpr int SW_OK = 0x9000;
constexpr int SW_MORE = 0x90AF;

// Frame limits of the chained data commands (NXP MIFARE SAM AV2 data sheet).
constexpr size_t MacFrame = 255;
constexpr size_t EncipherFrame = 246;
// The first DecipherData frame also carries three size bytes in front of its 248 cipher bytes, so
// that frame is 251 bytes long.
constexpr size_t DecipherFrame = 248;

// A status word the command did not expect, as the result. 00 00 is no
// status word a SAM gives, and as a result it would read as success: it
// counts as a malformed answer.
MifareSAM::ErrorCode fromSW(int sw)
{
    // Only the low 16 bits count, so a value with higher bits set maps to the same code as its two
    // status bytes.
    const int code = sw & 0xFFFF;
    return code == MifareSAM::Success ? MifareSAM::WrongResponseSize : static_cast<MifareSAM::ErrorCode>(code);
}

// Never reads past the end: for a 10-byte b, slice(b, 8, 5) gives bytes 8 and 9, and slice(b, 10,
// 1) gives an empty vector.
Bytes slice(const Bytes& b, size_t from, size_t len)
{
    if (from >= b.size())
        return {};
    len = std::min(len, b.size() - from);
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
}

// Takes a by value and appends b, so calls nest, as in cat(cat(keyA, keyB), keyC), which gives 48
// bytes from three 16-byte keys.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every encipherment of the host protocols starts from a zero IV.
Bytes aesEncrypt(const Bytes& key, const Bytes& data)
{
    // A new Crypto object per call, so no cipher state passes from one call to the next.
    return Crypto(Crypto::CBC_AES128, key).encrypt(data);
}

Bytes aesDecrypt(const Bytes& key, const Bytes& data)
{
    return Crypto(Crypto::CBC_AES128, key).decrypt(data);
}

bool validAesKey(const Bytes& key)
{
    // Only 16 or 24 bytes (AES-128 or AES-192) pass; any other length, 32 included, is refused
    // before the SAM is asked.
    return key.size() == 16 || key.size() == 24;
}

void wipe(Bytes& b)
{
    // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop; the size stays the
    // same and only the contents are erased.
    if (!b.empty())
        OPENSSL_cleanse(b.data(), b.size());
}

// Erases the secrets of one authentication on every way out.
struct Scrub {
    // Pointers to buffers declared before the guard. Locals are destroyed in reverse order, so the
    // guard wipes them while they still exist, on success and on every early return.
    std::vector<Bytes*> items;
    ~Scrub()
    {
        for (Bytes* b : items)
            wipe(*b);
    }
};

// The plain 60 bytes of a key entry (everything but extSET). SET travels low
// byte first, the order GetKeyEntry answers with, so that an entry written and
// read back keeps its key type and its LockUnlock bit.
Bytes keyEntryData(const MifareSAM::KeyEntry& e)
{
    // Worked length: three 16-byte keys (48), the application id in three bytes high byte first,
    // four single-byte fields, two SET bytes and three versions give 60 bytes. Callers check
    // keyValuesFit first so the count holds.
    Bytes d = cat(cat(e.keyA, e.keyB), e.keyC);
    d.push_back(static_cast<uint8_t>(e.dfAID >> 16));
    d.push_back(static_cast<uint8_t>(e.dfAID >> 8));
    d.push_back(static_cast<uint8_t>(e.dfAID));
    d.push_back(e.dfKeyNo);
    d.push_back(e.keyNoCEK);
    d.push_back(e.keyVCEK);
    d.push_back(e.refNoKUC);
    d.push_back(static_cast<uint8_t>(e.SET & 0xFF));
    d.push_back(static_cast<uint8_t>(e.SET >> 8));
    d.push_back(e.verA);
    d.push_back(e.verB);
    d.push_back(e.verC);
    return d;
}

bool keyValuesFit(const MifareSAM::KeyEntry& e)
{
    // Each of the three key values must be exactly 16 bytes, whatever the key type says.
    return e.keyA.size() == 16 && e.keyB.size() == 16 && e.keyC.size() == 16;
}

} // namespace

const Bytes MifareSAM::ExpectedATR_AV2 = {0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F,
                                          0x03, 0x83, 0x4D, 0x49, 0x46, 0x41, 0x52, 0x45, 0x20, 0x50,
                                          0x6C, 0x75, 0x73, 0x20, 0x53, 0x41, 0x4D, 0x3B};
const Bytes MifareSAM::ExpectedATR_AV3 = {0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F,
                                          0x07, 0x83, 0x4D, 0x49, 0x46, 0x41, 0x52, 0x45, 0x20, 0x53,
                                          0x41, 0x4D, 0x20, 0x41, 0x56, 0x33, 0x30, 0x11};

// Only the three key values are erased; the other fields stay as they are.
MifareSAM::KeyEntry::~KeyEntry()
{
    wipe(keyA);
    wipe(keyB);
    wipe(keyC);
}

std::string MifareSAM::KeyEntry::keyClass() const
{
    // The class is the low three bits of extSET; values 3 and 7 have no name here and give
    // "Unknown".
    switch (extSET & 0x07) {
    case 0:
        return "Host";
    case 1:
        return "PICC";
    case 2:
        return "OfflineChange";
    case 4:
        return "OfflineCrypto";
    case 5:
        return "OfflineUpload";
    case 6:
        return "OfflinePerso";
    default:
        return "Unknown";
    }
}

std::string MifareSAM::KeyEntry::keyType() const
{
    // The key type is bits 11 to 13 of SET. For SET 0x2000, (0x2000 >> 11) & 7 is 4, which gives
    // AES128. Codes 1 and 6 share one name, and 7 is "Unknown".
    switch ((SET >> 11) & 0x07) {
    case 0:
        return "TDEA DESFire4";
    case 1:
    case 6:
        return "TDEA ISO10116";
    case 2:
        return "MIFARE";
    case 3:
        return "3TDEA ISO10116";
    case 4:
        return "AES128";
    case 5:
        return "AES192";
    default:
        return "Unknown";
    }
}

MifareSAM::MifareSAM(std::shared_ptr<ISO7816> link, const Bytes& atr)
    : SAM(std::move(link), atr, SAM::MifareSAM)
{
}

MifareSAM::~MifareSAM() = default;

// CLA is 0x80 with the logical channel ORed in. Lc is 0 and no data pointer is passed when data is
// null or empty, and Le is sent only when hasLe is set. Without a link the method returns false at
// once and reply is left as it was; otherwise reply is cleared before the exchange, so an earlier
// answer never shows up in this one.
bool MifareSAM::transmit(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes* data, bool hasLe, uint16_t le,
                         Bytes& reply, int& sw)
{
    if (!m_link)
        return false;
    Driver::APDUHeader h;
    h.cla = static_cast<uint8_t>(0x80 | logicalChannel());
    h.ins = ins;
    h.p1 = p1;
    h.p2 = p2;
    const bool withData = data && !data->empty();
    h.lc = withData ? static_cast<uint16_t>(data->size()) : 0;
    h.hasLe = hasLe;
    h.le = hasLe ? le : 0;
    reply.clear();
    return m_link->exchangeAPDU(h, withData ? data : nullptr, &reply, sw);
}

// ---------------------------------------------------------------- identification

bool MifareSAM::check()
{
    // The version data are discarded; the SAM counts as present only when GetVersion answers 9000
    // with at least 31 bytes.
    Version scratch;
    return getVersion(scratch) == Success;
}

bool MifareSAM::setDefaultPPS()
{
    if (!m_link)
        return false;
    // ISO/IEC 7816-3 PPS: PPSS FF, PPS0 0x11 (T=1, PPS1 follows), PPS1 0x18, PCK.
    Bytes request = {0xFF, 0x11, 0x18, 0xF6};
    Bytes answer;
    // The PCK is the XOR of the bytes before it: 0xFF ^ 0x11 ^ 0x18 = 0xF6. The answer is not
    // inspected; only a failed transceive stops the change.
    if (!m_link->transceive(request, answer))
        return false;
    // The link settings change only after the PPS exchange went through, and the result is that of
    // setCommSettings.
    Driver::CommSettings s;
    s.protocol = 1;
    s.mode = 5;
    const uint8_t t1[7] = {0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00};
    std::copy(t1, t1 + 7, s.protocolData);
    return m_link->setCommSettings(s);
}

bool MifareSAM::unlocked() const
{
    // Set only by the host authentication methods, which clear it at their start, so a failed
    // attempt reports false.
    return m_unlocked;
}

MifareSAM::ErrorCode MifareSAM::getVersion(Version& v)
{
    Bytes r;
    int sw = 0;
    if (!transmit(0x60, 0x00, 0x00, nullptr, true, 0x00, r, sw))
        return TransmitFailed;
    if (sw != SW_OK)
        return fromSW(sw);
    // Layout of the 31 bytes used: 14 single-byte hardware and software fields, 7 UID bytes at 14,
    // 5 batch bytes at 21, production day, month and year at 26 to 28, then settings and mode.
    // Extra bytes are ignored, and v is untouched on any failure.
    if (r.size() < 31)
        return WrongResponseSize;
    uint8_t* one[] = {&v.hwVendorId,    &v.hwType,        &v.hwSubType,     &v.hwMajorVersion, &v.hwMinorVersion,
                      &v.hwStorageSize, &v.hwProtocol,    &v.swVendorId,    &v.swType,         &v.swSubType,
                      &v.swMajorVersion, &v.swMinorVersion, &v.swStorageSize, &v.swProtocol};
    for (size_t i = 0; i < 14; ++i)
        *one[i] = r[i];
    v.uid = slice(r, 14, 7);
    v.batchNo = slice(r, 21, 5);
    v.prodDay = r[26];
    v.prodMonth = r[27];
    v.prodYear = r[28];
    v.settings = r[29];
    v.mode = r[30];
    return Success;
}

MifareSAM::ErrorCode MifareSAM::getRandom(int& value)
{
    Bytes r;
    int sw = 0;
    if (!transmit(0x84, 0x00, 0x00, nullptr, true, 0x04, r, sw))
        return TransmitFailed;
    if (sw != SW_OK)
        return fromSW(sw);
    if (r.size() < 4)
        return WrongResponseSize;
    // Big-endian: answer bytes 12 34 56 78 give 0x12345678.
    value = static_cast<int>(static_cast<uint32_t>(r[0]) << 24 | static_cast<uint32_t>(r[1]) << 16 |
                             static_cast<uint32_t>(r[2]) << 8 | r[3]);
    // The SAM is asked a second time and that answer is dropped.
    Bytes again;
    transmit(0x84, 0x00, 0x00, nullptr, true, 0x04, again, sw);
    return Success;
}

MifareSAM::ErrorCode MifareSAM::killAuthentication()
{
    Bytes r;
    int sw = 0;
    if (!transmit(0xCA, 0x00, 0x00, nullptr, false, 0, r, sw))
        return TransmitFailed;
    return sw == SW_OK ? Success : fromSW(sw);
}

std::string MifareSAM::errorToStr(ErrorCode code)
{
    static const std::map<int32_t, std::string> texts = {
        {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
        {0x6401, "RC52x/RC663 interface error."},
        {0x6502, "SAM Key reference invalid."},
        {0x6503, "SAM Key usage counter number invalid."},
        {0x6581, "EEPROM high voltage failure. SAM permanently disabled."},
        {0x6700, "Wrong length of the APDU or wrong Lc byte."},
        {0x6883, "Final chained command expected; running command aborted, new command ignored."},
        {0x6982, "Security status not satisfied (cryptogram incorrect)."},
        {0x6984, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
        {0x6985, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
        {0x6986, "Command not allowed in current conditions."},
        {0x6A80, "Incorrect parameters in the command data field or incorrect APDU framing."},
        {0x6A82, "Key Version not found."},
        {0x6A84, "SAM Host protection error, only valid in AV2 mode."},
        {0x6A86, "Incorrect value for parameter P1 and/or P2."},
        {0x6C00, "Incorrect Le value."},
        {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
        {0x6E00, "Class not supported."},
        {0x6F00, "No precise diagnosis."},
        {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
        {0xFF01, "APDU transmit failed or no response received."},
        {0xFF02, "Received APDU data has wrong size."},
        {0xFF03, "ICC not present in selected slot."},
        {0xFF04, "ICC power on/off failed."},
        {0xFF05, "Set Protocol Parameter Selection (PPS) failed."},
        {0xFF06, "Set Communication settings failed."},
        {0xFF07, "Unexpected Answer-to-Reset received."},
        {0xFF08, "SAM authentication failed, received RndA does not match calculated RndA."},
    };
    // The code is printed as four lowercase hex digits in brackets, so 0x6982 gives "(6982)
    // Security status not satisfied (cryptogram incorrect)."; a code without a text gets "Unknown
    // error code." after its prefix.
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "(%04x) ", static_cast<unsigned>(code));
    auto it = texts.find(code);
    return std::string(prefix) + (it != texts.end() ? it->second : "Unknown error code.");
}

// ---------------------------------------------------------------- helpers

Bytes MifareSAM::XOR(const Bytes& a, const Bytes& b, size_t n)
{
    // The result is as long as the shortest of n and the two inputs: a 12-byte and a 5-byte input
    // with n 8 give 5 bytes.
    n = std::min({n, a.size(), b.size()});
    Bytes r(n);
    for (size_t i = 0; i < n; ++i)
        r[i] = a[i] ^ b[i];
    return r;
}

void MifareSAM::rotateLeft(Bytes& bytes, size_t n)
{
    if (bytes.empty())
        return;
    // n is taken modulo the size: {1,2,3,4} rotated left by 1 or by 5 gives {2,3,4,1}.
    std::rotate(bytes.begin(), bytes.begin() + static_cast<long>(n % bytes.size()), bytes.end());
}

void MifareSAM::rotateRight(Bytes& bytes, size_t n)
{
    if (bytes.empty())
        return;
    // Undoes rotateLeft: {2,3,4,1} rotated right by 1 gives {1,2,3,4}. An empty vector is left
    // alone.
    std::rotate(bytes.rbegin(), bytes.rbegin() + static_cast<long>(n % bytes.size()), bytes.rend());
}

uint16_t MifareSAM::crc16(const Bytes& bytes)
{
    // Byte-wise CRC-16 starting at 0x6363 with no final inversion, so empty input gives 0x6363.
    // changeKeyEntryAV1Mode appends it low byte first.
    uint16_t crc = 0x6363;
    for (uint8_t in : bytes) {
        uint8_t b = in ^ static_cast<uint8_t>(crc & 0xFF);
        b = static_cast<uint8_t>(b ^ (b << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    return crc;
}

bool MifareSAM::isSingleDESKey(const Bytes& key)
{
    // Only the first 16 bytes are compared, so a 24-byte key whose first two 8-byte halves are
    // equal counts as single DES too.
    return key.size() >= 16 && std::equal(key.begin(), key.begin() + 8, key.begin() + 8);
}

Bytes MifareSAM::MACt(const Bytes& message, const Bytes& key)
{
    Bytes m = message;
    // The message is zero-filled or cut to 16 bytes before the CMAC: a 12-byte rndB gets four
    // zeros, and the 13-byte lock input gets three.
    m.resize(16, 0x00);
    Bytes full = Crypto::CMAC(m, key);
    Bytes r;
    // Keeps bytes 1, 3, ... 15 of a 16-byte CMAC, giving the 8-byte MAC sent in step 2.
    for (size_t i = 1; i < full.size(); i += 2)
        r.push_back(full[i]);
    wipe(full);
    return r;
}

Bytes MifareSAM::generateSessionKey(const Bytes& key, const Bytes& rndA, const Bytes& rndB)
{
    // Both challenges need 12 bytes; shorter ones give an empty key, which authenticateAV2 treats
    // as failure.
    if (rndA.size() < 12 || rndB.size() < 12)
        return {};
    // Each input block is 16 bytes: 5 bytes of rndA from hi, 5 of rndB from hi, the XOR of 5 bytes
    // of each from lo, and a tag byte. sv(7, 0, 0x91) takes rndA[7..11], rndB[7..11] and
    // rndA[0..4] ^ rndB[0..4].
    auto sv = [&](size_t hi, size_t lo, uint8_t tag) {
        Bytes v = cat(slice(rndA, hi, 5), slice(rndB, hi, 5));
        v = cat(v, XOR(slice(rndA, lo, 5), slice(rndB, lo, 5), 5));
        v.push_back(tag);
        return v;
    };
    if (key.size() == 16)
        return aesEncrypt(key, sv(7, 0, 0x91));
    // For a 24-byte key two blocks are enciphered, and the key is e1[0..7], then e1[8..15] ^
    // e2[0..7], then e2[8..15], 24 bytes. A block of any other length gives an empty key.
    Bytes e1 = aesEncrypt(key, sv(7, 0, 0x93));
    Bytes e2 = aesEncrypt(key, sv(6, 1, 0x94));
    if (e1.size() != 16 || e2.size() != 16)
        return {};
    Bytes sk = slice(e1, 0, 8);
    sk = cat(sk, XOR(slice(e1, 8, 8), slice(e2, 0, 8), 8));
    sk = cat(sk, slice(e2, 8, 8));
    wipe(e1);
    wipe(e2);
    return sk;
}

Bytes MifareSAM::generateSessionKeyAV1mode(const Bytes& key, const Bytes& rndA, const Bytes& rndB)
{
    if (rndA.size() < 4 || rndB.size() < 4)
        return {};
    // The first 4 bytes of each challenge. A single DES key gets this 8-byte head twice (16 bytes,
    // equal halves again); any other key gets the head followed by the last 4 bytes of rndA and of
    // rndB, also 16 bytes.
    Bytes head = cat(slice(rndA, 0, 4), slice(rndB, 0, 4));
    if (isSingleDESKey(key))
        return cat(head, head);
    return cat(cat(head, slice(rndA, rndA.size() - 4, 4)), slice(rndB, rndB.size() - 4, 4));
}

Bytes MifareSAM::calculateEncHost(const Bytes& key, const Bytes& encRndB, const Bytes& rndA)
{
    // The SAM's challenge is deciphered, rotated left by two bytes and sent after the host's new
    // challenge, so 16 + 16 bytes give a 32-byte cryptogram.
    Bytes rndB = aesDecrypt(key, encRndB);
    rotateLeft(rndB, 2);
    Bytes out = aesEncrypt(key, cat(rndA, rndB));
    wipe(rndB);
    return out;
}

Bytes MifareSAM::calculateRndA(const Bytes& key, const Bytes& encRndA)
{
    // Reverses the SAM's rotation: the answer, deciphered and rotated right by two, must equal the
    // challenge sent through calculateEncHost.
    Bytes r = aesDecrypt(key, encRndA);
    rotateRight(r, 2);
    return r;
}

// ---------------------------------------------------------------- host authentication

MifareSAM::ErrorCode MifareSAM::authenticateHostPart1(const Bytes&, uint8_t keyNo, uint8_t keyVer, uint8_t hostMode,
                                                      Bytes& reply)
{
    // The key is not used in this step; only its number, its version and host mode 0x00 are sent.
    // The answer must be the SAM's 12-byte challenge.
    const Bytes data = {keyNo, keyVer, hostMode};
    int sw = 0;
    if (!transmit(0xA4, 0x00, 0x00, &data, true, 0x00, reply, sw))
        return TransmitFailed;
    if (sw != SW_MORE)
        return fromSW(sw);
    return reply.size() == 12 ? Success : WrongResponseSize;
}

MifareSAM::ErrorCode MifareSAM::lockUnlockPart1(const Bytes&, uint8_t keyNo, uint8_t keyVer, Bytes& reply,
                                                bool activate, bool lock)
{
    // P1 picks the action: 0x03 activate, 0x01 lock, 0x00 unlock, and activate wins when both
    // flags are set. Only activate adds three zero bytes to the data.
    const uint8_t p1 = activate ? 0x03 : lock ? 0x01 : 0x00;
    Bytes data = {keyNo, keyVer};
    if (p1 == 0x03)
        data.insert(data.end(), {0x00, 0x00, 0x00});
    int sw = 0;
    if (!transmit(0x10, p1, 0x00, &data, true, 0x00, reply, sw))
        return TransmitFailed;
    if (sw != SW_MORE)
        return fromSW(sw);
    return reply.size() == 12 ? Success : WrongResponseSize;
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart2(const Bytes& data, Bytes& encRndB)
{
    Bytes r;
    int sw = 0;
    if (!transmit(0xA4, 0x00, 0x00, &data, true, 0x00, r, sw))
        return TransmitFailed;
    if (sw != SW_MORE)
        return fromSW(sw);
    // Bytes 8 to 23 carry the SAM's enciphered challenge; a shorter answer
    // cannot be used.
    if (r.size() < 24)
        return WrongResponseSize;
    encRndB = slice(r, 8, 16);
    return Success;
}

MifareSAM::ErrorCode MifareSAM::lockUnlockPart2(const Bytes& data, Bytes& encRndB)
{
    Bytes r;
    int sw = 0;
    if (!transmit(0x10, 0x00, 0x00, &data, true, 0x00, r, sw))
        return TransmitFailed;
    if (sw != SW_MORE)
        return fromSW(sw);
    if (r.size() < 24)
        return WrongResponseSize;
    // Same answer layout as authenticateHostPart2.
    encRndB = slice(r, 8, 16);
    return Success;
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart3(const Bytes& data, Bytes& reply)
{
    int sw = 0;
    if (!transmit(0xA4, 0x00, 0x00, &data, true, 0x00, reply, sw))
        return TransmitFailed;
    return sw == SW_OK ? Success : fromSW(sw);
}

MifareSAM::ErrorCode MifareSAM::lockUnlockPart3(const Bytes& data, Bytes& reply)
{
    int sw = 0;
    if (!transmit(0x10, 0x00, 0x00, &data, true, 0x00, reply, sw))
        return TransmitFailed;
    return sw == SW_OK ? Success : fromSW(sw);
}

MifareSAM::ErrorCode MifareSAM::authenticateAV2(uint8_t ins, const Bytes& key, uint8_t keyNo, uint8_t keyVer,
                                                bool activate, bool lock)
{
    // Cleared first, so any failed or broken-off attempt leaves unlocked() false.
    m_unlocked = false;
    // Only AES-128 and AES-192 keys can answer the SAM's challenge.
    if (!validAesKey(key))
        return HostAuthenticationFailed;

    Bytes rndB, rndA, encRndB, sk, rndA2, data, reply;
    Scrub scrub{{&rndB, &rndA, &encRndB, &sk, &rndA2, &data, &reply}};

    // Host authentication (0xA4) and LockUnlock (0x10) share this flow; they differ in the
    // instruction of each step and, for LockUnlock, in the MAC input.
    ErrorCode rc = ins == 0xA4 ? authenticateHostPart1(key, keyNo, keyVer, 0x00, rndB)
                               : lockUnlockPart1(key, keyNo, keyVer, rndB, activate, lock);
    if (rc != Success)
        return rc;

    // The MAC covers rndB plus, for LockUnlock, the P1 data: four bytes for activate (16 in all),
    // one for lock (13), none for unlock.
    Bytes macInput = rndB;
    if (ins == 0x10 && activate)
        macInput.insert(macInput.end(), {0x03, 0x00, 0x00, 0x00});
    else if (ins == 0x10 && lock)
        macInput.push_back(0x01);
    rndA = Crypto::random(12);
    if (rndA.size() != 12)
        return HostAuthenticationFailed;
    // Second step data: the 8-byte MAC followed by the 12-byte rndA, 20 bytes.
    data = cat(MACt(macInput, key), rndA);
    rc = ins == 0xA4 ? authenticateHostPart2(data, encRndB) : lockUnlockPart2(data, encRndB);
    if (rc != Success)
        return rc;

    // The session key needs both challenges, so it can only be built after step 2. An empty key,
    // or a random source that fails, ends the attempt before step 3.
    sk = generateSessionKey(key, rndA, rndB);
    rndA2 = Crypto::random(16);
    if (sk.empty() || rndA2.size() != 16)
        return HostAuthenticationFailed;
    data = calculateEncHost(sk, encRndB, rndA2);
    rc = ins == 0xA4 ? authenticateHostPart3(data, reply) : lockUnlockPart3(data, reply);
    if (rc != Success)
        return rc;

    // The SAM must return rndA2 enciphered under the session key and rotated; a mismatch fails
    // without setting the flag.
    Bytes proof = calculateRndA(sk, reply);
    const bool match = proof == rndA2;
    wipe(proof);
    if (!match)
        return HostAuthenticationFailed;
    // Host authentication always sets the flag. For LockUnlock it ends false only after a plain
    // lock (lock without activate), while unlock and activate give true.
    m_unlocked = ins == 0xA4 ? true : !lock || activate;
    return Success;
}

MifareSAM::ErrorCode MifareSAM::authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer)
{
    return authenticateAV2(0xA4, key, keyNo, keyVer, false, false);
}

MifareSAM::ErrorCode MifareSAM::lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer, bool activate, bool lock)
{
    return authenticateAV2(0x10, key, keyNo, keyVer, activate, lock);
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart1AV1mode(const Bytes&, uint8_t keyNo, uint8_t keyVer, Bytes& reply)
{
    // AV1 step 1 sends no host mode. The whole answer, checked here only for status 90AF, is the
    // enciphered challenge, and step 2 checks its length.
    const Bytes data = {keyNo, keyVer};
    int sw = 0;
    if (!transmit(0xA4, 0x00, 0x00, &data, true, 0x00, reply, sw))
        return TransmitFailed;
    return sw == SW_MORE ? Success : fromSW(sw);
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart2AV1mode(const Bytes& key, const Bytes& encRndB, Bytes& sessionKey)
{
    // A key with equal 8-byte halves runs with CBC_3DES and 8-byte blocks; any other 16-byte key
    // runs with AES-128 and 16-byte blocks.
    const bool des = isSingleDESKey(key);
    const Crypto::Mode mode = des ? Crypto::CBC_3DES : Crypto::CBC_AES128;
    const size_t block = des ? 8 : 16;
    // The enciphered challenge must be whole blocks of the cipher.
    if (encRndB.empty() || encRndB.size() % block)
        return WrongResponseSize;

    Bytes rndB = Crypto(mode, key).decrypt(encRndB);
    // rndA is as long as the deciphered challenge, so an 8-byte DES challenge makes the host send
    // 16 enciphered bytes.
    Bytes rndA = Crypto::random(rndB.size());
    Bytes reply, rndA2;
    Scrub scrub{{&rndB, &rndA, &reply, &rndA2}};
    if (rndB.size() != encRndB.size() || rndA.size() != rndB.size())
        return HostAuthenticationFailed;

    Bytes rotated = rndB;
    // The rotation here is one byte, unlike the two bytes of AV2 mode; the SAM's answer is rotated
    // right by one and must equal rndA.
    rotateLeft(rotated, 1);
    Bytes data = Crypto(mode, key).encrypt(cat(rndA, rotated));
    wipe(rotated);
    int sw = 0;
    if (!transmit(0xA4, 0x00, 0x00, &data, true, 0x00, reply, sw))
        return TransmitFailed;
    if (sw != SW_OK)
        return fromSW(sw);
    if (reply.empty() || reply.size() % block)
        return HostAuthenticationFailed;
    rndA2 = Crypto(mode, key).decrypt(reply);
    rotateRight(rndA2, 1);
    if (rndA2 != rndA)
        return HostAuthenticationFailed;
    // sessionKey is assigned only here, after the SAM's answer matched, so every failure leaves it
    // untouched.
    sessionKey = generateSessionKeyAV1mode(key, rndA, rndB);
    return Success;
}

MifareSAM::ErrorCode MifareSAM::authenticateHostAV1mode(const Bytes& key, uint8_t keyNo, uint8_t keyVer,
                                                        Bytes& sessionKey)
{
    m_unlocked = false;
    // A 16-byte key: single DES in two-key form, or AES-128.
    if (key.size() != 16)
        return HostAuthenticationFailed;
    Bytes encRndB;
    ErrorCode rc = authenticateHostPart1AV1mode(key, keyNo, keyVer, encRndB);
    if (rc != Success)
        return rc;
    rc = authenticateHostPart2AV1mode(key, encRndB, sessionKey);
    if (rc == Success)
        m_unlocked = true;
    return rc;
}

// ---------------------------------------------------------------- key entries

MifareSAM::ErrorCode MifareSAM::getKeyEntry(int keyNo, KeyEntry& entry)
{
    Bytes r;
    int sw = 0;
    if (!transmit(0x64, static_cast<uint8_t>(keyNo), 0x00, nullptr, true, 0x00, r, sw))
        return TransmitFailed;
    if (sw != SW_OK)
        return fromSW(sw);
    // Key values are not in the answer, so entry's keyA, keyB and keyC keep whatever they held.
    // The AID is big-endian in bytes 3 to 5, SET is low byte first in 10 and 11, and a 12-byte
    // answer gives extSET 0.
    if (r.size() < 12)
        return WrongResponseSize;
    entry.verA = r[0];
    entry.verB = r[1];
    entry.verC = r[2];
    entry.dfAID = r[3] << 16 | r[4] << 8 | r[5];
    entry.dfKeyNo = r[6];
    entry.keyNoCEK = r[7];
    entry.keyVCEK = r[8];
    entry.refNoKUC = r[9];
    entry.SET = static_cast<uint16_t>(r[10] | r[11] << 8);
    entry.extSET = r.size() > 12 ? r[12] : 0;
    return Success;
}

MifareSAM::ErrorCode MifareSAM::changeKeyEntry(int keyNo, const KeyEntry& entry)
{
    // A key of another length would shift every field behind it.
    if (!keyValuesFit(entry))
        return WrongLength;
    // 61 bytes in clear: the 60-byte entry and extSET, with the key number cut to one byte as P1.
    Bytes data = keyEntryData(entry);
    data.push_back(entry.extSET);
    Scrub scrub{{&data}};
    Log::Secret secret;
    Bytes r;
    int sw = 0;
    if (!transmit(0xC1, static_cast<uint8_t>(keyNo), 0xFF, &data, false, 0, r, sw))
        return TransmitFailed;
    return sw == SW_OK ? Success : fromSW(sw);
}

MifareSAM::ErrorCode MifareSAM::changeKeyEntryAV1Mode(int keyNo, const KeyEntry& entry, const Bytes& sessionKey)
{
    if (!keyValuesFit(entry) || (sessionKey.size() != 16 && sessionKey.size() != 24))
        return WrongLength;
    Bytes plain = keyEntryData(entry);
    // 64 bytes before encipherment: the 60-byte entry, its CRC low byte first and two zero bytes,
    // a whole number of 8-byte blocks. extSET is not sent in this form.
    const uint16_t crc = crc16(plain);
    plain.push_back(static_cast<uint8_t>(crc & 0xFF));
    plain.push_back(static_cast<uint8_t>(crc >> 8));
    plain.push_back(0x00);
    plain.push_back(0x00);
    Bytes data = Crypto(Crypto::CBC_3DES, sessionKey).encrypt(plain);
    Scrub scrub{{&plain, &data}};
    if (data.size() != 64)
        return WrongLength;
    Log::Secret secret;
    Bytes r;
    int sw = 0;
    if (!transmit(0xC1, static_cast<uint8_t>(keyNo), 0xFF, &data, false, 0, r, sw))
        return TransmitFailed;
    return sw == SW_OK ? Success : fromSW(sw);
}

MifareSAM::ErrorCode MifareSAM::getKUCEntry(int kucNo, KUCEntry& entry)
{
    Bytes r;
    int sw = 0;
    // Only the low four bits of kucNo are sent, so 16 reads counter 0.
    if (!transmit(0x6C, static_cast<uint8_t>(kucNo & 0x0F), 0x00, nullptr, true, 0x00, r, sw))
        return TransmitFailed;
    if (sw != SW_OK)
        return fromSW(sw);
    if (r.size() < 10)
        return WrongResponseSize;
    // Little-endian: bytes 10 27 00 00 give 10000. The limit sits at 0 to 3, the key number and
    // version at 4 and 5, and the current value at 6 to 9.
    auto le32 = [&](size_t i) {
        return static_cast<uint32_t>(r[i]) | static_cast<uint32_t>(r[i + 1]) << 8 |
               static_cast<uint32_t>(r[i + 2]) << 16 | static_cast<uint32_t>(r[i + 3]) << 24;
    };
    entry.limit = le32(0);
    entry.keyNoCKUC = r[4];
    entry.keyVCKUC = r[5];
    entry.curVal = le32(6);
    return Success;
}

MifareSAM::ErrorCode MifareSAM::changeKUCEntry(int kucNo, const KUCEntry& entry)
{
    // Six bytes: the limit low byte first, then the key number and version; curVal is not sent.
    const Bytes data = {static_cast<uint8_t>(entry.limit),       static_cast<uint8_t>(entry.limit >> 8),
                        static_cast<uint8_t>(entry.limit >> 16), static_cast<uint8_t>(entry.limit >> 24),
                        entry.keyNoCKUC,                         entry.keyVCKUC};
    return changeKUCEntry(kucNo, data);
}

MifareSAM::ErrorCode MifareSAM::changeKUCEntry(int kucNo, const Bytes& data)
{
    Bytes r;
    int sw = 0;
    // data goes as given, with no length check and kucNo cut to one byte.
    if (!transmit(0xCC, static_cast<uint8_t>(kucNo), 0x80, &data, false, 0, r, sw))
        return TransmitFailed;
    return sw == SW_OK ? Success : fromSW(sw);
}

// ---------------------------------------------------------------- card side

MifareSAM::ErrorCode MifareSAM::activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput)
{
    const Bytes data = cat(Bytes{keyNo, keyVer}, divInput);
    Bytes r;
    int sw = 0;
    // P1 is 0x01 exactly when divInput is non-empty and follows the key number and version; an
    // empty divInput sends P1 0x00 and two data bytes.
    if (!transmit(0x01, divInput.empty() ? 0x00 : 0x01, 0x00, &data, false, 0, r, sw))
        return TransmitFailed;
    return sw == SW_OK ? Success : fromSW(sw);
}

MifareSAM::ErrorCode MifareSAM::loadInitVector(const Bytes& iv)
{
    Bytes r;
    int sw = 0;
    // An empty iv is sent with no data field, since transmit drops empty data.
    if (!transmit(0x71, 0x00, 0x00, &iv, false, 0, r, sw))
        return TransmitFailed;
    return sw == SW_OK ? Success : fromSW(sw);
}

MifareSAM::ErrorCode MifareSAM::authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& rndB,
                                                      const Bytes& divInput, Bytes& out, uint8_t keyVer)
{
    // keyVer goes second though it is the last parameter. divInput is appended only when bit 0 of
    // authMode is set, and authMode itself goes as P1.
    Bytes data = cat(Bytes{keyNo, keyVer}, rndB);
    if (authMode & 0x01)
        data = cat(data, divInput);
    int sw = 0;
    if (!transmit(0x0A, authMode, 0x00, &data, true, 0x00, out, sw))
        return TransmitFailed;
    if (sw != SW_MORE)
        return fromSW(sw);
    // out holds the SAM's answer, at least 16 bytes; authenticatePICCPart2 then passes the card's
    // reply to the SAM.
    return out.size() >= 16 ? Success : WrongResponseSize;
}

MifareSAM::ErrorCode MifareSAM::authenticatePICCPart2(const Bytes& cardAnswer)
{
    Bytes r;
    int sw = 0;
    if (!transmit(0x0A, 0x00, 0x00, &cardAnswer, false, 0, r, sw))
        return TransmitFailed;
    return sw == SW_OK ? Success : fromSW(sw);
}

MifareSAM::ErrorCode MifareSAM::chainedMAC(uint8_t ins, const Bytes& input, Bytes* out, uint8_t macTruncate)
{
    const Bytes data = input; // the output may be the caller's input
    Bytes reply;
    // Frames of 255 bytes: 600 bytes go as 255, 255 and 90, the first two with P1 0xAF and P2 0,
    // the last with P1 0 and the truncation in P2's low five bits. Empty input sends nothing and
    // returns Success.
    for (size_t pos = 0; pos < data.size();) {
        const bool last = data.size() - pos <= MacFrame;
        const size_t n = std::min(MacFrame, data.size() - pos);
        const Bytes piece = slice(data, pos, n);
        int sw = 0;
        // GenerateMAC asks for the answer on its last frame only.
        const bool hasLe = ins == 0x7C && last;
        if (!transmit(ins, last ? 0x00 : 0xAF, last ? (macTruncate & 0x1F) : 0x00, &piece, hasLe, 0x00, reply, sw))
            return TransmitFailed;
        // out is overwritten on each frame before the status check, so it ends with the last
        // answer received, even a failed one.
        if (out)
            *out = reply;
        // Both 9000 and 90AF pass on every frame, the last one included.
        if (sw != SW_OK && sw != SW_MORE)
            return fromSW(sw);
        pos += n;
    }
    return Success;
}

MifareSAM::ErrorCode MifareSAM::generateMAC(const Bytes& data, Bytes& out, uint8_t macTruncate)
{
    return chainedMAC(0x7C, data, &out, macTruncate);
}

MifareSAM::ErrorCode MifareSAM::verifyMAC(const Bytes& data, uint8_t macTruncate)
{
    return chainedMAC(0x5C, data, nullptr, macTruncate);
}

MifareSAM::ErrorCode MifareSAM::encipherData(const Bytes& input, Bytes& out, int offset)
{
    const Bytes data = input;
    // Frames of at most 246 bytes, with the offset's low four bits in P2 of every frame. out is
    // appended to, not cleared, so it must start empty to hold the cryptogram alone.
    for (size_t pos = 0; pos < data.size();) {
        const bool last = data.size() - pos <= EncipherFrame;
        const size_t n = std::min(EncipherFrame, data.size() - pos);
        const Bytes piece = slice(data, pos, n);
        Bytes reply;
        int sw = 0;
        if (!transmit(0xED, last ? 0x00 : 0xAF, static_cast<uint8_t>(offset & 0x0F), &piece, true, 0x00, reply, sw))
            return TransmitFailed;
        if (sw != SW_OK && sw != SW_MORE)
            return fromSW(sw);
        out.insert(out.end(), reply.begin(), reply.end());
        pos += n;
    }
    return Success;
}

MifareSAM::ErrorCode MifareSAM::decipherData(const Bytes& input, Bytes& out, size_t plainSize)
{
    const Bytes cipher = input;
    for (size_t pos = 0; pos < cipher.size();) {
        const bool last = cipher.size() - pos <= DecipherFrame;
        const size_t n = std::min(DecipherFrame, cipher.size() - pos);
        Bytes piece;
        // The first frame starts with plainSize in three bytes low first (300 gives 2C 01 00), so
        // it carries up to 251 bytes; any bits of plainSize above 24 are lost.
        if (pos == 0)
            piece = {static_cast<uint8_t>(plainSize), static_cast<uint8_t>(plainSize >> 8),
                     static_cast<uint8_t>(plainSize >> 16)};
        piece = cat(piece, slice(cipher, pos, n));
        Bytes reply;
        int sw = 0;
        // Frames that more frames follow are marked like those of the other
        // chained commands.
        if (!transmit(0xDD, last ? 0x00 : 0xAF, 0x00, &piece, true, 0x00, reply, sw))
            return TransmitFailed;
        if (sw != SW_OK && sw != SW_MORE)
            return fromSW(sw);
        // Appended as in encipherData; earlier contents of out stay in front.
        out.insert(out.end(), reply.begin(), reply.end());
        pos += n;
    }
    return Success;
}

MifareSAM::ErrorCode MifareSAM::encipherOfflineData(const Bytes& input, Bytes& out)
{
    // The input goes through Crypto::pad with block 16, and decipherOfflineData strips that again
    // with Crypto::unpad. out is replaced, not appended to.
    Bytes data = Crypto::pad(input, 16);
    Scrub scrub{{&data}};
    // Offline keys derive card passwords and keys: their answers stay out of traces.
    Log::Secret secret;
    Bytes reply;
    int sw = 0;
    if (!transmit(0x0E, 0x00, 0x00, &data, true, 0x00, reply, sw))
        return TransmitFailed;
    if (sw != SW_OK)
        return fromSW(sw);
    out = std::move(reply);
    return Success;
}

MifareSAM::ErrorCode MifareSAM::decipherOfflineData(const Bytes& input, Bytes& out)
{
    const Bytes data = input;
    Log::Secret secret;
    Bytes reply;
    int sw = 0;
    if (!transmit(0x0D, 0x00, 0x00, &data, true, 0x00, reply, sw))
        return TransmitFailed;
    if (sw != SW_OK)
        return fromSW(sw);
    // reply is erased once unpad has produced out, which keeps the plain data.
    out = Crypto::unpad(reply, 16);
    wipe(reply);
    return Success;
}

MifareSAM::ErrorCode MifareSAM::changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                              uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew,
                                              uint8_t keyVerNew, const Bytes& divInput, Bytes& out)
{
    const Bytes data = cat(Bytes{keyNumCur, keyVerCur, keyNumNew, keyVerNew}, divInput);
    // P2 holds desKeyNum's low four bits plus 0x10 for a master key, so key 3 as master gives
    // 0x13. keyCompMethod goes as P1 unchanged.
    const uint8_t p2 = static_cast<uint8_t>((desKeyNum & 0x0F) + (isMasterKey ? 0x10 : 0x00));
    int sw = 0;
    if (!transmit(0xC4, keyCompMethod, p2, &data, true, 0x00, out, sw))
        return TransmitFailed;
    return sw == SW_OK ? Success : fromSW(sw);
}

} // namespace NFC
