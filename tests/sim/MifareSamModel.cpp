/*
 * Simulates a SAM for tests. apdu() either replays the next queued scripted reply or passes the
 * command to dispatch(), and it logs every frame. dispatch() picks a channel from the low two CLA
 * bits. It then continues any exchange still pending on that channel: host authentication, AV1
 * host authentication, card authentication or a data chain. Otherwise it runs key-entry, counter
 * and authentication commands, and then card-side commands, which are refused while the SAM is
 * locked or, on an AV3, not yet activated. Key entries, KUC counters, lock and activation are
 * shared by all channels, while each channel keeps its own authentication results, session keys
 * and IVs. Changing an entry needs an earlier host authentication; the MAC, encipher, decipher and
 * card key-change commands need a card authentication or an activated offline key first.
 */
#include "sim/MifareSamModel.h"

#include "sim/SamModelCrypto.h"

#include <algorithm>

namespace Sim {

using namespace SamCrypto;
using Bytes = MifareSamModel::Bytes;

namespace {

// Status words returned through apdu(); SW_MORE tells the host to send the next step of a
// multi-step exchange with the same INS.
constexpr uint16_t SW_OK = 0x9000;
constexpr uint16_t SW_MORE = 0x90AF;
constexpr uint16_t SW_KEY_REF = 0x6502;
constexpr uint16_t SW_KUC_REF = 0x6503;
constexpr uint16_t SW_LENGTH = 0x6700;
constexpr uint16_t SW_CHAIN = 0x6883;
constexpr uint16_t SW_SECURITY = 0x6982;
constexpr uint16_t SW_CONDITIONS = 0x6985;
constexpr uint16_t SW_DATA = 0x6A80;
constexpr uint16_t SW_NO_VERSION = 0x6A82;
constexpr uint16_t SW_P1P2 = 0x6A86;
constexpr uint16_t SW_INS = 0x6D00;
constexpr uint16_t SW_CLA = 0x6E00;
constexpr uint16_t SW_AUTH = 0x901E;

// Types 4 and 5 pass as AES for host authentication, but cardKey() maps only type 4 to the AES
// scheme.
bool isAesType(int t)
{
    return t == 4 || t == 5;
}

Bytes xorBytes(const Bytes& a, const Bytes& b)
{
    // The result has the length of the shorter input, so the extra bytes of a longer operand are
    // dropped.
    Bytes r(std::min(a.size(), b.size()));
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = a[i] ^ b[i];
    return r;
}

// Truncated CMAC of the SAM's AV2 host protocol: the message is cut or zero
// filled to 16 bytes, and the MAC is the odd-numbered bytes of the AES-CMAC.
Bytes truncatedMac(const Bytes& message, const Bytes& key)
{
    Bytes m = message;
    m.resize(16, 0);
    Bytes full = cmac(Cipher::AES, key, m);
    Bytes r;
    // Takes indexes 1, 3, …, 15 of the 16-byte CMAC, so the result is always 8 bytes.
    for (size_t i = 1; i < 16; i += 2)
        r.push_back(full[i]);
    return r;
}

// rndA and rndB are 12 bytes here. Each session vector is 5 bytes of a from index hi, 5 bytes of b
// from index hi, 5 bytes of a XOR b from index lo, and a tag, which makes one 16-byte block. A
// 16-byte key encrypts one vector (tag 0x91). A 24-byte key encrypts two vectors and joins them as
// e1[0..7], e1[8..15]^e2[0..7], e2[8..15], giving 24 bytes.
Bytes av2SessionKey(const Bytes& key, const Bytes& a, const Bytes& b)
{
    auto sv = [&](size_t hi, size_t lo, uint8_t tag) {
        Bytes v = slice(a, hi, 5);
        v = cat(v, slice(b, hi, 5));
        v = cat(v, xorBytes(slice(a, lo, 5), slice(b, lo, 5)));
        v.push_back(tag);
        return v;
    };
    if (key.size() == 16)
        return cbcEncrypt0(Cipher::AES, key, sv(7, 0, 0x91));
    Bytes e1 = cbcEncrypt0(Cipher::AES, key, sv(7, 0, 0x93));
    Bytes e2 = cbcEncrypt0(Cipher::AES, key, sv(6, 1, 0x94));
    Bytes sk = slice(e1, 0, 8);
    sk = cat(sk, xorBytes(slice(e1, 8, 8), slice(e2, 0, 8)));
    return cat(sk, slice(e2, 8, 8));
}

bool singleDes(const Bytes& k)
{
    // True only for a 16-byte key whose two halves are equal, so its triple-DES reduces to single
    // DES.
    return k.size() == 16 && std::equal(k.begin(), k.begin() + 8, k.begin() + 8);
}

// Session key of a DES or AES card authentication (DESFire EV1 rules), also
// the AV1 host session key.
Bytes desfireSessionKey(const Bytes& key, const Bytes& a, const Bytes& b, bool aes)
{
    // With 8-byte random numbers the result is a[0..3] b[0..3] a[4..7] b[4..7]. A single-DES key
    // instead gets a[0..3] b[0..3] written twice, so its halves stay equal.
    Bytes sk = cat(slice(a, 0, 4), slice(b, 0, 4));
    if (!aes && singleDes(key))
        return cat(sk, sk);
    return cat(cat(sk, slice(a, a.size() - 4, 4)), slice(b, b.size() - 4, 4));
}

// The legacy DESFire "send" mode: every block is deciphered after the XOR
// with the previous result, starting from zero.
Bytes legacySend(const Bytes& key, const Bytes& data)
{
    Bytes prev(8, 0), out;
    for (size_t i = 0; i < data.size(); i += 8) {
        Bytes y = ecbDecrypt(Cipher::TDES, key, xorBytes(slice(data, i, 8), prev));
        out = cat(out, y);
        prev = y;
    }
    return out;
}

// Deciphers each block and XORs it with the previous ciphertext block, starting from zero, so this
// is plain CBC deciphering with a zero IV.
Bytes legacyReceive(const Bytes& key, const Bytes& data)
{
    Bytes prev(8, 0), out;
    for (size_t i = 0; i < data.size(); i += 8) {
        Bytes c = slice(data, i, 8);
        out = cat(out, xorBytes(ecbDecrypt(Cipher::TDES, key, c), prev));
        prev = c;
    }
    return out;
}

// Input that is already a multiple of bs, including empty input, is left as it is.
void padZero(Bytes& b, size_t bs)
{
    while (b.size() % bs)
        b.push_back(0);
}

// Writes the least significant byte first: v = 0x1234 with n = 2 appends 34 12.
void putLE(Bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ---- NXP AN10922 two-key triple-DES diversification
// The CMAC input (the constant and the diversification input) always spans
// two blocks: a shorter one is padded with 80 00.. and its last block takes
// subkey K2, whatever its length. So 0x21 and a 7-byte UID are not one
// complete block, as a plain CMAC would take them.
Bytes an10922Tdes(const Bytes& key, uint8_t constant, const Bytes& div)
{
    Bytes d = cat(Bytes{constant}, div);
    // Two full blocks or more need no special treatment, so the library CMAC is used as it is.
    if (d.size() >= 16)
        return cmac(Cipher::TDES, key, d);
    // Doubles a 64-bit block as CMAC subkey generation does: shift left one bit and, if the top
    // bit was set, fold in 0x1B.
    auto shifted = [](const Bytes& v) {
        Bytes r(v.size());
        for (size_t i = 0; i < v.size(); ++i)
            r[i] = static_cast<uint8_t>(v[i] << 1 | (i + 1 < v.size() ? v[i + 1] >> 7 : 0));
        if (v[0] & 0x80)
            r.back() ^= 0x1B;
        return r;
    };
    // K2 is the doubling applied twice to the encryption of the zero block.
    const Bytes k2 = shifted(shifted(ecbEncrypt(Cipher::TDES, key, Bytes(8, 0))));
    d.push_back(0x80);
    d.resize(16, 0);
    // Example: 0x21 followed by a 7-byte UID is 8 bytes. 0x80 goes at index 8, zeros fill up to
    // 16, and K2 is XORed into bytes 8..15. The MAC is then the last block of the zero-IV CBC.
    for (size_t i = 0; i < 8; ++i)
        d[8 + i] ^= k2[i];
    return slice(cbcEncrypt0(Cipher::TDES, key, d), 8, 8);
}

} // namespace

// Checks slots A, B and C in that order and returns the first whose version matches and whose key
// is not empty, so a version shared by two slots resolves to the earlier one. The pointer points
// into this entry and reflects any later change to it.
const Bytes* MifareSamModel::KeyEntry::keyForVersion(uint8_t ver) const
{
    if (!used)
        return nullptr;
    if (verA == ver && !keyA.empty())
        return &keyA;
    if (verB == ver && !keyB.empty())
        return &keyB;
    if (verC == ver && !keyC.empty())
        return &keyC;
    return nullptr;
}

const Bytes& MifareSamModel::atrAV2()
{
    static const Bytes a = {0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F,
                            0x03, 0x83, 'M',  'I',  'F',  'A',  'R',  'E',  ' ',  'P',
                            'l',  'u',  's',  ' ',  'S',  'A',  'M',  0x3B};
    return a;
}

const Bytes& MifareSamModel::atrAV3()
{
    static const Bytes a = {0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F,
                            0x07, 0x83, 'M',  'I',  'F',  'A',  'R',  'E',  ' ',  'S',
                            'A',  'M',  ' ',  'A',  'V',  '3',  '0',  0x11};
    return a;
}

// An AV2 starts in AV1 mode and an AV3 in AV3 mode. Neither starts activated, and every instance
// gets its own random 7-byte UID, which getVersion() reports.
MifareSamModel::MifareSamModel(Kind kind)
    : m_kind(kind),
      m_atr(kind == Kind::AV2 ? atrAV2() : atrAV3()),
      m_mode(kind == Kind::AV2 ? ModeAV1 : ModeAV3),
      m_activated(false),
      m_keys(KeyEntries),
      m_kucs(KUCEntries),
      m_uid(random(7))
{
    // Factory entry 0: the zero key, change key 0/0. An AV2 ships it as a
    // single DES key for its AV1 mode, an AV3 as an AES-128 key.
    KeyEntry& e = m_keys[0];
    e.keyA = e.keyB = e.keyC = Bytes(16, 0);
    e.used = true;
    e.setSet(kind == Kind::AV2 ? 0x0000 : 0x2000);
}

std::shared_ptr<MifareSamModel> MifareSamModel::blankAV2()
{
    return std::make_shared<MifareSamModel>(Kind::AV2);
}

std::shared_ptr<MifareSamModel> MifareSamModel::freshAV3()
{
    return std::make_shared<MifareSamModel>(Kind::AV3);
}

// Gives an AV2 that is already activated in AV2 mode. Entry 0 carries masterKey in all three
// slots, and its set value matches the AV3 factory entry. hostAuth1() accepts only 16- or 24-byte
// keys here.
std::shared_ptr<MifareSamModel> MifareSamModel::av2WithMaster(const Bytes& masterKey)
{
    auto m = std::make_shared<MifareSamModel>(Kind::AV2);
    m->m_mode = ModeAV2;
    m->m_activated = true;
    KeyEntry& e = m->m_keys[0];
    e.keyA = e.keyB = e.keyC = masterKey;
    e.setSet(0x2000);
    return m;
}

void MifareSamModel::powerOn()
{
    // Resetting every channel drops all authentications, pending exchanges and loaded IVs. Key
    // entries, counters, lock and activation survive the power cycle.
    SimSam::powerOn();
    m_powered = true;
    for (Channel& c : m_channels)
        c = Channel();
}

void MifareSamModel::powerOff()
{
    m_powered = false;
    for (Channel& c : m_channels)
        c = Channel();
}

bool MifareSamModel::transceive(const Bytes& request, Bytes& response)
{
    // The request is stored before the failure check, so a test can inspect it even when
    // m_ppsFails makes the exchange fail.
    m_lastPPS = request;
    if (m_ppsFails)
        return false;
    return SimSam::transceive(request, response);
}

void MifareSamModel::setCommSettings(const NFC::Driver::CommSettings& settings)
{
    m_commSet = true;
    SimSam::setCommSettings(settings);
}

bool MifareSamModel::hostAuthenticated(int channel) const
{
    // Masking with 3 keeps any channel argument within the channel table, matching how dispatch()
    // picks a channel from CLA.
    return m_channels[channel & 3].hostAuth;
}

int MifareSamModel::hostAuthKeyNo(int channel) const
{
    return m_channels[channel & 3].hostAuth ? m_channels[channel & 3].authNo : -1;
}

bool MifareSamModel::apdu(const NFC::Driver::APDUHeader& header, const Bytes& data,
                          Bytes& response, int& sw)
{
    Frame f;
    f.cla = header.cla;
    f.ins = header.ins;
    f.p1 = header.p1;
    f.p2 = header.p2;
    f.data = data;
    f.hasLe = header.hasLe;
    f.le = header.le;

    Bytes out;
    uint16_t status;
    // Scripted replies are taken one per call in queue order and take priority over dispatch().
    // Channel state is not touched while they last.
    if (!m_script.empty()) {
        Scripted s = m_script.front();
        m_script.pop_front();
        // A link failure logs the frame with linkFailed set and returns false without writing
        // response or sw.
        if (s.linkFails) {
            f.linkFailed = true;
            m_frames.push_back(f);
            return false;
        }
        out = s.reply;
        status = s.sw;
    } else {
        status = dispatch(f, out);
    }
    response = out;
    sw = status;
    f.reply = out;
    f.sw = status;
    m_frames.push_back(f);
    return true;
}

void MifareSamModel::dropAuth(Channel& c)
{
    // Resets the whole channel, including any pending step, chain data, keys and loaded IV, not
    // only the authentication flags.
    c = Channel();
}

uint16_t MifareSamModel::dispatch(const Frame& f, Bytes& out)
{
    // Only CLA 0x80 to 0x83 are accepted; their low two bits select the channel.
    if ((f.cla & 0xFC) != 0x80)
        return SW_CLA;
    Channel& c = m_channels[f.cla & 3];

    if (c.pending != Pending::None) {
        // A chain continues only with the INS that started it, and an authentication step only
        // with the INS that began it. Any other command ends the exchange with SW_CHAIN and is not
        // itself run.
        const bool same = c.pending == Pending::Chain ? f.ins == c.chainIns : f.ins == c.pendingIns;
        if (!same) {
            c.pending = Pending::None;
            c.chain.clear();
            return SW_CHAIN;
        }
        switch (c.pending) {
        case Pending::Host2:
            return hostAuth2(c, f, out);
        case Pending::Host3:
            return hostAuth3(c, f, out);
        case Pending::AV1Host2:
            return av1Auth2(c, f, out);
        case Pending::Picc2:
            return piccAuth2(c, f);
        case Pending::Chain:
            return chained(c, f, out);
        case Pending::None:
            break;
        }
    }

    switch (f.ins) {
    case 0x60:
        return getVersion(out);
    case 0x84:
        out = random(4);
        return SW_OK;
    case 0xCA:
        // Clears only this channel; other channels stay authenticated.
        dropAuth(c);
        return SW_OK;
    case 0x64:
        return getKeyEntry(f, out);
    case 0x6C:
        return getKUCEntry(f, out);
    case 0xC1:
        return changeKeyEntry(c, f);
    case 0xCC:
        return changeKUCEntry(c, f);
    case 0xA4:
        // In AV1 mode 0xA4 runs the AV1 scheme. Otherwise it is the AV2/AV3 host authentication,
        // which shares its code with lock/unlock (0x10).
        return m_mode == ModeAV1 ? av1Auth1(c, f, out) : hostAuth1(c, f, out);
    case 0x10:
        return hostAuth1(c, f, out);
    default:
        break;
    }

    // The card-side commands need an unlocked, activated SAM.
    switch (f.ins) {
    case 0x0A:
    case 0x01:
    case 0x71:
    case 0x0E:
    case 0x0D:
    case 0x7C:
    case 0x5C:
    case 0xED:
    case 0xDD:
    case 0xC4:
        // A lock blocks these commands on any kind of SAM, while the activation check applies only
        // to an AV3.
        if (m_locked || (m_kind == Kind::AV3 && !m_activated))
            return SW_CONDITIONS;
        break;
    default:
        return SW_INS;
    }

    switch (f.ins) {
    case 0x0A:
        return piccAuth1(c, f, out);
    case 0x01:
        return activateOfflineKey(c, f);
    case 0x71:
        if (f.data.size() != 8 && f.data.size() != 16)
            return SW_LENGTH;
        // This IV is used by the next 0x0E or 0x0D only.
        c.loadedIv = f.data;
        return SW_OK;
    case 0x0E:
        return offlineCipher(c, f, out, true);
    case 0x0D:
        return offlineCipher(c, f, out, false);
    case 0xC4:
        return changeKeyPICC(c, f, out);
    default:
        // 0x7C, 0x5C, 0xED and 0xDD arrive here and start a new chain, dropping any data left over
        // from an earlier one.
        c.chain.clear();
        c.chainIns = f.ins;
        return chained(c, f, out);
    }
}

uint16_t MifareSamModel::getVersion(Bytes& out)
{
    // Hardware and software blocks: vendor NXP, type, subtype, major, minor,
    // storage size, protocol.
    out = {0x04, 0x01, 0x01, 0x03, 0x00, 0x1A, 0x05, 0x04, 0x01, 0x01, 0x03, 0x00, 0x1A, 0x05};
    if (m_kind == Kind::AV3)
        out[3] = out[10] = 0x04;
    out = cat(out, m_uid);
    out = cat(out, Bytes{0x10, 0x20, 0x30, 0x40, 0x50});
    out.push_back(15);  // day
    out.push_back(3);   // month
    out.push_back(24);  // year - 2000
    out.push_back(0x00); // settings
    // Reports the current mode, so it changes after activation moves an AV2 from AV1 to AV2 mode.
    out.push_back(m_mode);
    // m_versionDelta pads with 0xEE or trims the normally 31-byte reply; a delta of -2 gives 29
    // bytes. This makes malformed version answers for tests.
    if (m_versionDelta > 0)
        out.resize(out.size() + static_cast<size_t>(m_versionDelta), 0xEE);
    else if (m_versionDelta < 0)
        out.resize(out.size() - static_cast<size_t>(-m_versionDelta));
    return SW_OK;
}

uint16_t MifareSamModel::getKeyEntry(const Frame& f, Bytes& out)
{
    if (f.p1 >= KeyEntries)
        return SW_KEY_REF;
    const KeyEntry& e = m_keys[f.p1];
    // The key values themselves are never returned. The AID is written high byte first, and the
    // reply is 12 bytes, or 13 outside AV1 mode when extSET is added.
    out = {e.verA,
           e.verB,
           e.verC,
           static_cast<uint8_t>(e.dfAID >> 16),
           static_cast<uint8_t>(e.dfAID >> 8),
           static_cast<uint8_t>(e.dfAID),
           e.dfKeyNo,
           e.keyNoCEK,
           e.keyVCEK,
           e.refNoKUC,
           e.setLo,
           e.setHi};
    if (m_mode != ModeAV1)
        out.push_back(e.extSET);
    return SW_OK;
}

uint16_t MifareSamModel::getKUCEntry(const Frame& f, Bytes& out)
{
    if (f.p1 >= KUCEntries)
        return SW_KUC_REF;
    const KUCEntry& k = m_kucs[f.p1];
    // 10 bytes: limit (4 bytes, LE), change key number, change key version, current value (4
    // bytes, LE).
    putLE(out, k.limit, 4);
    out.push_back(k.keyNoCKUC);
    out.push_back(k.keyVCKUC);
    putLE(out, k.curVal, 4);
    return SW_OK;
}

uint16_t MifareSamModel::changeKeyEntry(Channel& c, const Frame& f)
{
    if (f.p2 != 0xFF)
        return SW_P1P2;
    if (f.p1 >= KeyEntries)
        return SW_KEY_REF;
    KeyEntry& e = m_keys[f.p1];
    Bytes d;
    if (m_mode == ModeAV1) {
        if (f.data.size() != 64)
            return SW_LENGTH;
        // The caller must have authenticated with the change key named by the entry as it is now,
        // before the new data overwrites keyNoCEK and keyVCEK.
        if (!c.av1Auth || c.authNo != e.keyNoCEK || c.authVer != e.keyVCEK)
            return SW_SECURITY;
        // The 64 bytes are deciphered with the AV1 session key, TDES CBC from a zero IV. Bytes
        // 0..59 are the entry, 60..61 its CRC16 low byte first, and 62..63 must be zero.
        Bytes plain = cbcDecrypt0(Cipher::TDES, c.av1SessionKey, f.data);
        const uint16_t crc = crc16(slice(plain, 0, 60));
        if (plain[60] != (crc & 0xFF) || plain[61] != (crc >> 8) || plain[62] || plain[63])
            return SW_SECURITY;
        d = slice(plain, 0, 60);
        // The AV1 format has no extended SET byte, so the entry keeps its current one.
        d.push_back(e.extSET);
    } else {
        if (m_kind == Kind::AV3 && !m_activated)
            return SW_CONDITIONS;
        if (f.data.size() != 61)
            return SW_LENGTH;
        if (!c.hostAuth || c.authNo != e.keyNoCEK || c.authVer != e.keyVCEK)
            return SW_SECURITY;
        d = f.data;
    }
    // Layout of the 61 bytes: keys A, B and C at 0, 16 and 32; AID at 48..50, high byte first;
    // then DF key number, CEK number and version, KUC reference, SET low and high, versions A, B,
    // C, and extended SET at 60.
    e.keyA = slice(d, 0, 16);
    e.keyB = slice(d, 16, 16);
    e.keyC = slice(d, 32, 16);
    e.dfAID = static_cast<uint32_t>(d[48] << 16 | d[49] << 8 | d[50]);
    e.dfKeyNo = d[51];
    e.keyNoCEK = d[52];
    e.keyVCEK = d[53];
    e.refNoKUC = d[54];
    e.setLo = d[55];
    e.setHi = d[56];
    e.verA = d[57];
    e.verB = d[58];
    e.verC = d[59];
    e.extSET = d[60];
    e.used = true;
    return SW_OK;
}

uint16_t MifareSamModel::changeKUCEntry(Channel& c, const Frame& f)
{
    if (f.p2 != 0x80)
        return SW_P1P2;
    if (f.p1 >= KUCEntries)
        return SW_KUC_REF;
    if (f.data.size() != 6)
        return SW_LENGTH;
    KUCEntry& k = m_kucs[f.p1];
    // The counter's change key guards it; its version is not compared, as the
    // factory entries name version 0 whatever the master key's version is.
    if (!c.hostAuth || c.authNo != k.keyNoCKUC)
        return SW_SECURITY;
    // The limit is 4 bytes little-endian. The current value is left as it is, so lowering the
    // limit below it blocks further uses at once.
    k.limit = static_cast<uint32_t>(f.data[0] | f.data[1] << 8 | f.data[2] << 16 |
                                    static_cast<uint32_t>(f.data[3]) << 24);
    k.keyNoCKUC = f.data[4];
    k.keyVCKUC = f.data[5];
    return SW_OK;
}

uint16_t MifareSamModel::hostAuth1(Channel& c, const Frame& f, Bytes& out)
{
    // Cleared first, so any failed or abandoned attempt leaves the channel unauthenticated.
    c.hostAuth = false;
    if (f.ins == 0xA4) {
        if (m_kind == Kind::AV3 && !m_activated)
            return SW_CONDITIONS;
        if (f.p1 || f.p2)
            return SW_P1P2;
        if (f.data.size() != 3)
            return SW_LENGTH;
        if (f.data[2] != 0x00) // only plain host mode
            return SW_DATA;
        // 0xFF marks a plain host authentication for hostAuth2() and hostAuth3(). For 0x10, P1
        // 0x00 unlocks, 0x01 locks and 0x03 activates.
        c.luP1 = 0xFF;
    } else {
        if ((f.p1 != 0x00 && f.p1 != 0x01 && f.p1 != 0x03) || f.p2)
            return SW_P1P2;
        if (f.data.size() != (f.p1 == 0x03 ? 5u : 2u))
            return SW_LENGTH;
        // Activation is for a SAM that is not yet active, lock and unlock for
        // one that is.
        if ((f.p1 == 0x03) == m_activated)
            return SW_CONDITIONS;
        c.luP1 = f.p1;
    }
    const uint8_t no = f.data[0], ver = f.data[1];
    if (no >= KeyEntries)
        return SW_KEY_REF;
    const KeyEntry& e = m_keys[no];
    const Bytes* k = e.keyForVersion(ver);
    if (!k)
        return SW_NO_VERSION;
    // Only AES key types of 16 or 24 bytes can be used, matching the two lengths av2SessionKey()
    // handles.
    if (!isAesType(e.keyType()) || (k->size() != 16 && k->size() != 24))
        return SW_CONDITIONS;
    // Lock and unlock take a LockUnlock key or the master entry.
    if (f.ins == 0x10 && f.p1 != 0x03 && !(e.set() & 0x0400) && no != 0)
        return SW_CONDITIONS;
    c.keyNo = no;
    c.keyVer = ver;
    c.key = *k;
    // The 12-byte rndB goes out in the clear with SW_MORE. The next step must come with the same
    // INS.
    c.rndB = random(12);
    c.pending = Pending::Host2;
    c.pendingIns = f.ins;
    out = c.rndB;
    return SW_MORE;
}

uint16_t MifareSamModel::hostAuth2(Channel& c, const Frame& f, Bytes& out)
{
    // Pending is cleared before any check, so a bad second step ends the exchange and the host
    // must restart from step one.
    c.pending = Pending::None;
    if (f.p1 || f.p2)
        return SW_P1P2;
    if (f.data.size() != 20)
        return SW_LENGTH;
    // For unlock the MAC covers rndB alone. Lock appends 01 and activation appends 03 00 00 00,
    // and truncatedMac() zero-fills the result to 16 bytes.
    Bytes macInput = c.rndB;
    if (c.luP1 == 0x03)
        macInput = cat(macInput, Bytes{0x03, 0x00, 0x00, 0x00});
    else if (c.luP1 == 0x01)
        macInput.push_back(0x01);
    if (slice(f.data, 0, 8) != truncatedMac(macInput, c.key))
        return SW_SECURITY;
    c.rndA = slice(f.data, 8, 12);
    c.sk = av2SessionKey(c.key, c.rndA, c.rndB);
    c.rndB2 = random(16);
    // 24-byte reply: eight random bytes, then rndB2 enciphered with the new session key.
    out = cat(random(8), cbcEncrypt0(Cipher::AES, c.sk, c.rndB2));
    c.pending = Pending::Host3;
    return SW_MORE;
}

uint16_t MifareSamModel::hostAuth3(Channel& c, const Frame& f, Bytes& out)
{
    c.pending = Pending::None;
    if (f.p1 || f.p2)
        return SW_P1P2;
    if (f.data.size() != 32)
        return SW_LENGTH;
    Bytes d = cbcDecrypt0(Cipher::AES, c.sk, f.data);
    // The host must send back rndB2 rotated by rotl(…, 2) in the second half. The first half is
    // its own challenge, which is returned rotated the same way.
    if (slice(d, 16, 16) != rotl(c.rndB2, 2))
        return SW_AUTH;
    out = cbcEncrypt0(Cipher::AES, c.sk, rotl(slice(d, 0, 16), 2));
    // Only 0xA4 authenticates the channel. Lock, unlock and activation change the SAM state but
    // leave hostAuth false.
    if (c.pendingIns == 0xA4) {
        c.hostAuth = true;
        c.authNo = c.keyNo;
        c.authVer = c.keyVer;
        m_locked = false;
    } else if (c.luP1 == 0x01) {
        // Locking drops every channel, this one included, so a new host authentication is needed
        // to unlock.
        m_locked = true;
        for (Channel& ch : m_channels)
            dropAuth(ch);
    } else {
        if (c.luP1 == 0x03) {
            m_activated = true;
            // Activating moves an AV2 from AV1 to AV2 mode and clears this channel's AV1
            // authentication, whose session key belongs to the old mode.
            if (m_mode == ModeAV1)
                m_mode = ModeAV2;
            c.av1Auth = false;
        }
        m_locked = false;
    }
    return SW_OK;
}

uint16_t MifareSamModel::av1Auth1(Channel& c, const Frame& f, Bytes& out)
{
    c.hostAuth = false;
    c.av1Auth = false;
    if (f.p1 || f.p2)
        return SW_P1P2;
    if (f.data.size() != 2)
        return SW_LENGTH;
    const uint8_t no = f.data[0], ver = f.data[1];
    if (no >= KeyEntries)
        return SW_KEY_REF;
    const KeyEntry& e = m_keys[no];
    const Bytes* k = e.keyForVersion(ver);
    if (!k)
        return SW_NO_VERSION;
    if (k->size() != 16)
        return SW_CONDITIONS;
    // An AES-type entry runs the exchange with AES and 16-byte challenges; any other type uses
    // TDES with 8-byte challenges.
    c.pendingScheme = isAesType(e.keyType()) ? Scheme::Aes : Scheme::Iso;
    const Cipher ci = c.pendingScheme == Scheme::Aes ? Cipher::AES : Cipher::TDES;
    c.keyNo = no;
    c.keyVer = ver;
    c.key = *k;
    c.rndB = random(blockSize(ci));
    out = cbcEncrypt0(ci, c.key, c.rndB);
    c.pending = Pending::AV1Host2;
    c.pendingIns = 0xA4;
    return SW_MORE;
}

uint16_t MifareSamModel::av1Auth2(Channel& c, const Frame& f, Bytes& out)
{
    c.pending = Pending::None;
    const bool aes = c.pendingScheme == Scheme::Aes;
    const Cipher ci = aes ? Cipher::AES : Cipher::TDES;
    const size_t bs = blockSize(ci);
    if (f.data.size() != 2 * bs)
        return SW_LENGTH;
    // The message is deciphered from a zero IV, not chained from the first step. Block two must be
    // rotl(rndB, 1); block one is the host's rndA.
    Bytes d = cbcDecrypt0(ci, c.key, f.data);
    if (slice(d, bs, bs) != rotl(c.rndB, 1))
        return SW_SECURITY;
    Bytes rndA = slice(d, 0, bs);
    out = cbcEncrypt0(ci, c.key, rotl(rndA, 1));
    c.av1Auth = true;
    c.authNo = c.keyNo;
    c.authVer = c.keyVer;
    // Example with TDES: rndA and rndB of 8 bytes give a 16-byte key a[0..3] b[0..3] a[4..7]
    // b[4..7], or an 8-byte half repeated if the stored key is single DES.
    c.av1SessionKey = desfireSessionKey(c.key, rndA, c.rndB, aes);
    return SW_OK;
}

std::optional<Bytes> MifareSamModel::cardKey(uint8_t no, uint8_t ver, const Bytes* divInput,
                                             bool& aes, Scheme* scheme, uint16_t& err) const
{
    // err is written only on failure, and aes and scheme only on success.
    if (no >= KeyEntries) {
        err = SW_KEY_REF;
        return std::nullopt;
    }
    const KeyEntry& e = m_keys[no];
    const Bytes* k = e.keyForVersion(ver);
    if (!k) {
        err = SW_NO_VERSION;
        return std::nullopt;
    }
    Scheme s;
    switch (e.keyType()) {
    case 0:
        s = Scheme::Legacy;
        break;
    case 1:
    case 6:
        s = Scheme::Iso;
        break;
    case 4:
        s = Scheme::Aes;
        break;
    default: // MIFARE, 3TDEA and AES-192 keys take no part in these protocols here
        err = SW_CONDITIONS;
        return std::nullopt;
    }
    if (k->size() != 16) {
        err = SW_CONDITIONS;
        return std::nullopt;
    }
    // Type 1 and type 6 keys both map to the ISO scheme with TDES and 8-byte blocks.
    aes = s == Scheme::Aes;
    if (scheme)
        *scheme = s;
    if (!divInput)
        return *k;
    // Key diversification of NXP AN10922: CMAC over a constant and the input.
    if (aes)
        return cmac(Cipher::AES, *k, cat(Bytes{0x01}, *divInput));
    // TDES diversification gives 16 bytes: the 8-byte MAC under constant 0x21 as the first half
    // and under 0x22 as the second.
    return cat(an10922Tdes(*k, 0x21, *divInput), an10922Tdes(*k, 0x22, *divInput));
}

std::optional<Bytes> MifareSamModel::piccKey(uint8_t entry, uint8_t version, uint8_t mode,
                                             const Bytes& divInput) const
{
    bool aes = false;
    uint16_t err = 0;
    // Lets a test compute the key the SAM would use: bit 0 of mode selects diversification, and
    // errors become an empty result.
    return cardKey(entry, version, (mode & 0x01) ? &divInput : nullptr, aes, nullptr, err);
}

uint16_t MifareSamModel::countUse(uint8_t keyNo)
{
    const KeyEntry& e = m_keys[keyNo];
    // An entry whose KUC reference is out of range is not counted at all.
    if (e.refNoKUC >= KUCEntries)
        return SW_OK;
    KUCEntry& k = m_kucs[e.refNoKUC];
    // With limit 2, the first two uses pass and the third returns SW_CONDITIONS. The count rises
    // only when allowed.
    if (k.curVal >= k.limit)
        return SW_CONDITIONS;
    ++k.curVal;
    return SW_OK;
}

uint16_t MifareSamModel::piccAuth1(Channel& c, const Frame& f, Bytes& out)
{
    if (f.p2)
        return SW_P1P2;
    if (f.data.size() < 2)
        return SW_LENGTH;
    const uint8_t no = f.data[0], ver = f.data[1];
    // The block size is chosen before the key is looked up, so an unknown entry is treated as
    // 8-byte. A short frame can then fail on length before the key reference is checked.
    const uint16_t known = no < KeyEntries ? static_cast<uint16_t>(m_keys[no].keyType()) : 0;
    const size_t bs = known == 4 ? 16 : 8;
    if (f.data.size() < 2 + bs)
        return SW_LENGTH;
    Bytes ek = slice(f.data, 2, bs);
    Bytes div = slice(f.data, 2 + bs, f.data.size());
    // With P1 bit 0 set, missing diversification data gives SW_DATA; without it, extra bytes give
    // SW_LENGTH.
    if ((f.p1 & 0x01) ? div.empty() : !div.empty())
        return (f.p1 & 0x01) ? SW_DATA : SW_LENGTH;
    bool aes = false;
    Scheme s = Scheme::None;
    uint16_t err = 0;
    auto k = cardKey(no, ver, (f.p1 & 0x01) ? &div : nullptr, aes, &s, err);
    if (!k)
        return err;
    // The use is counted before the card answers, so an authentication that later fails still uses
    // up a count.
    if (uint16_t sw = countUse(no); sw != SW_OK)
        return sw;
    const Cipher ci = aes ? Cipher::AES : Cipher::TDES;
    c.key = *k;
    c.pendingScheme = s;
    c.rndA = random(bs);
    if (s == Scheme::Legacy) {
        c.rndB = ecbDecrypt(ci, c.key, ek);
        // The legacy send mode is done inline: t1 deciphers rndA, and t2 deciphers rotl(rndB, 1)
        // XORed with t1.
        Bytes t1 = ecbDecrypt(ci, c.key, c.rndA);
        Bytes t2 = ecbDecrypt(ci, c.key, xorBytes(rotl(c.rndB, 1), t1));
        out = cat(t1, t2);
    } else {
        // ISO and AES: one CBC chain that starts at zero and runs through
        // every message of the authentication.
        c.iv = Bytes(bs, 0);
        c.rndB = cbcDecrypt(ci, c.key, c.iv, ek);
        out = cbcEncrypt(ci, c.key, c.iv, cat(c.rndA, rotl(c.rndB, 1)));
    }
    c.pending = Pending::Picc2;
    c.pendingIns = 0x0A;
    return SW_MORE;
}

uint16_t MifareSamModel::piccAuth2(Channel& c, const Frame& f)
{
    c.pending = Pending::None;
    if (f.p1 || f.p2)
        return SW_P1P2;
    const bool aes = c.pendingScheme == Scheme::Aes;
    const Cipher ci = aes ? Cipher::AES : Cipher::TDES;
    const size_t bs = blockSize(ci);
    if (f.data.size() != bs)
        return SW_LENGTH;
    // The earlier active session stays in force until this step succeeds.
    Bytes ra = c.pendingScheme == Scheme::Legacy ? ecbDecrypt(ci, c.key, f.data)
                                                 : cbcDecrypt(ci, c.key, c.iv, f.data);
    if (ra != rotl(c.rndA, 1))
        return SW_AUTH;
    // Success replaces any offline activation, because a channel holds only one active mode, and
    // restarts the session IV at zero.
    c.scheme = c.pendingScheme;
    c.sessionKey = desfireSessionKey(c.key, c.rndA, c.rndB, aes);
    c.sessionIv = Bytes(bs, 0);
    c.active = Active::Picc;
    return SW_OK;
}

uint16_t MifareSamModel::activateOfflineKey(Channel& c, const Frame& f)
{
    if (f.p2 || f.p1 > 1)
        return SW_P1P2;
    if (f.data.size() < 2)
        return SW_LENGTH;
    Bytes div = slice(f.data, 2, f.data.size());
    // Unlike piccAuth1(), a mismatch between P1 and the diversification data gives SW_LENGTH both
    // ways.
    if ((f.p1 & 0x01) ? div.empty() : !div.empty())
        return SW_LENGTH;
    bool aes = false;
    uint16_t err = 0;
    auto k = cardKey(f.data[0], f.data[1], f.p1 ? &div : nullptr, aes, nullptr, err);
    if (!k)
        return err;
    if (uint16_t sw = countUse(f.data[0]); sw != SW_OK)
        return sw;
    // The stored or diversified key is used directly; no session key is derived.
    c.offlineKey = *k;
    c.offlineAes = aes;
    c.active = Active::Offline;
    return SW_OK;
}

uint16_t MifareSamModel::offlineCipher(Channel& c, const Frame& f, Bytes& out, bool encipher)
{
    if (f.p1 || f.p2)
        return SW_P1P2;
    // Tests for the offline key, not the active mode, so 0x0E and 0x0D still work after a later
    // card authentication on the channel.
    if (c.offlineKey.empty())
        return SW_CONDITIONS;
    const Cipher ci = c.offlineAes ? Cipher::AES : Cipher::TDES;
    const size_t bs = blockSize(ci);
    if (f.data.empty() || f.data.size() % bs)
        return SW_LENGTH;
    // The loaded IV is used only if its size matches the block size: a 16-byte IV with a TDES key
    // gives a zero IV instead. It is cleared only once the checks above pass.
    Bytes iv = c.loadedIv.size() == bs ? c.loadedIv : Bytes(bs, 0);
    c.loadedIv.clear();
    out = encipher ? cbcEncrypt(ci, c.offlineKey, iv, f.data)
                   : cbcDecrypt(ci, c.offlineKey, iv, f.data);
    return SW_OK;
}

uint16_t MifareSamModel::chained(Channel& c, const Frame& f, Bytes& out)
{
    // Only the MAC commands keep P2 free on the frames before the last.
    if ((f.ins == 0x7C || f.ins == 0x5C) && f.p1 == 0xAF && f.p2 != 0x00) {
        c.pending = Pending::None;
        return SW_P1P2;
    }
    c.chain = cat(c.chain, f.data);
    if (f.p1 == 0xAF) {
        c.pending = Pending::Chain;
        return SW_MORE;
    }
    c.pending = Pending::None;
    // The final frame must have P1 0x00; any other value fails without running the command.
    if (f.p1 != 0x00)
        return SW_P1P2;
    return finishChain(c, f, out);
}

uint16_t MifareSamModel::finishChain(Channel& c, const Frame& last, Bytes& out)
{
    Bytes data;
    // The chain is taken out first, so it is empty after this whatever the result.
    data.swap(c.chain);
    if (c.active == Active::None)
        return SW_CONDITIONS;

    const bool picc = c.active == Active::Picc;
    const bool aes = picc ? c.scheme == Scheme::Aes : c.offlineAes;
    const Cipher ci = aes ? Cipher::AES : Cipher::TDES;
    const size_t bs = blockSize(ci);
    const Bytes& key = picc ? c.sessionKey : c.offlineKey;

    auto mac = [&](const Bytes& msg, size_t& defLen) {
        if (picc && c.scheme == Scheme::Legacy) {
            // DESFire native MAC: DES CBC over the zero-filled data.
            Bytes m = msg;
            padZero(m, 8);
            // padZero() leaves empty input empty, so an empty message is MACed as one zero block.
            if (m.empty())
                m.assign(8, 0);
            Bytes enc = cbcEncrypt0(Cipher::TDES, key, m);
            defLen = 4;
            return slice(enc, enc.size() - 8, 8);
        }
        defLen = 8;
        if (picc) {
            // Card sessions chain the MAC: the full CMAC becomes the next IV, so each later MAC,
            // encipher or decipher depends on the one before. Offline MACs use no IV.
            Bytes full = cmac(ci, key, msg, c.sessionIv);
            c.sessionIv = full;
            return full;
        }
        return cmac(ci, key, msg);
    };

    switch (last.ins) {
    case 0x7C:
    case 0x5C: {
        size_t defLen = 8;
        // The low 5 bits of P2 give the length, and 0 means the default: 4 bytes for a legacy card
        // session, else 8.
        const size_t want = last.p2 & 0x1F;
        if (last.ins == 0x7C) {
            Bytes full = mac(data, defLen);
            out = slice(full, 0, want ? want : defLen);
            return SW_OK;
        }
        // The received MAC is the last macLen bytes of the chained data, and everything before it
        // is the message.
        const size_t macLen = want ? want : (picc && c.scheme == Scheme::Legacy ? 4 : 8);
        if (data.size() < macLen)
            return SW_LENGTH;
        Bytes msg = slice(data, 0, data.size() - macLen);
        Bytes given = slice(data, data.size() - macLen, macLen);
        Bytes full = mac(msg, defLen);
        return slice(full, 0, macLen) == given ? SW_OK : SW_AUTH;
    }
    case 0xED: {
        if (!picc)
            return SW_CONDITIONS;
        // Bytes before the offset (P2 low 4 bits) are covered by the CRC but not enciphered or
        // returned. Example with AES: 5 bytes at offset 1 leave 4 bytes plus a 4-byte CRC, padded
        // to one 16-byte block.
        const size_t offset = last.p2 & 0x0F;
        if (offset > data.size())
            return SW_LENGTH;
        Bytes tail = slice(data, offset, data.size());
        if (c.scheme == Scheme::Legacy) {
            putLE(tail, crc16(data), 2);
            padZero(tail, 8);
            out = legacySend(key, tail);
        } else {
            putLE(tail, crc32(data), 4);
            padZero(tail, bs);
            out = cbcEncrypt(ci, key, c.sessionIv, tail);
        }
        return SW_OK;
    }
    case 0xDD: {
        if (!picc)
            return SW_CONDITIONS;
        if (data.size() < 3)
            return SW_LENGTH;
        // The first three bytes give the plain length, low byte first; the rest is ciphertext in
        // whole blocks.
        const size_t n = static_cast<size_t>(data[0] | data[1] << 8 | data[2] << 16);
        Bytes cipher = slice(data, 3, data.size());
        if (cipher.empty() || cipher.size() % bs)
            return SW_LENGTH;
        Bytes plain = c.scheme == Scheme::Legacy ? legacyReceive(key, cipher)
                                                 : cbcDecrypt(ci, key, c.sessionIv, cipher);
        const size_t crcLen = c.scheme == Scheme::Legacy ? 2 : 4;
        // Example with AES, n = 5, one block: 5 data bytes, 4 CRC bytes and 7 padding bytes that
        // are not checked.
        if (n + crcLen > plain.size())
            return SW_LENGTH;
        Bytes body = slice(plain, 0, n);
        Bytes crcBytes = slice(plain, n, crcLen);
        bool ok;
        if (c.scheme == Scheme::Legacy) {
            Bytes expect;
            putLE(expect, crc16(body), 2);
            ok = expect == crcBytes;
        } else {
            // A card's answer carries its CRC over the data and the status byte.
            Bytes e1, e2;
            putLE(e1, crc32(body), 4);
            putLE(e2, crc32(cat(body, Bytes{0x00})), 4);
            ok = crcBytes == e1 || crcBytes == e2;
        }
        if (!ok)
            return SW_AUTH;
        out = body;
        return SW_OK;
    }
    default:
        return SW_INS;
    }
}

uint16_t MifareSamModel::changeKeyPICC(Channel& c, const Frame& f, Bytes& out)
{
    if (c.active != Active::Picc)
        return SW_CONDITIONS;
    if (f.data.size() < 4)
        return SW_LENGTH;
    const uint8_t method = f.p1;
    Bytes div = slice(f.data, 4, f.data.size());
    // P1 bit 0x02 diversifies the new key and 0x04 the current one; either bit needs
    // diversification data, and neither allows any.
    if ((method & 0x06) ? div.empty() : !div.empty())
        return (method & 0x06) ? SW_DATA : SW_LENGTH;
    bool aesNew = false, aesCur = false;
    uint16_t err = 0;
    // The new key is looked up first, so its error is the one reported when both lookups fail.
    auto newKey = cardKey(f.data[2], f.data[3], (method & 0x02) ? &div : nullptr, aesNew, nullptr, err);
    if (!newKey)
        return err;
    auto curKey = cardKey(f.data[0], f.data[1], (method & 0x04) ? &div : nullptr, aesCur, nullptr, err);
    if (!curKey)
        return err;

    // The key number on the card is the low 4 bits of P2.
    const uint8_t cardKeyNo = f.p2 & 0x0F;
    // Bit 0 set: the changed key is the authenticated one (sent as it is);
    // clear: another key (sent XORed with its current value).
    const bool other = !(method & 0x01);
    Bytes body = other ? xorBytes(*newKey, *curKey) : *newKey;

    if (c.scheme == Scheme::Legacy) {
        // DESFire native ChangeKey: CRC16 of the sent value, and of the new key
        // when it is XORed with the current one.
        Bytes plain = body;
        putLE(plain, crc16(body), 2);
        if (other)
            putLE(plain, crc16(*newKey), 2);
        padZero(plain, 8);
        // Example with 16-byte keys, changing another key: 16 + 2 + 2 bytes, padded to 24 and sent
        // with the session key.
        out = legacySend(c.sessionKey, plain);
        return SW_OK;
    }
    // DESFire EV1: AES keys carry their version; CRC32 over command, key number
    // and key data, then the new key's own CRC32 when XORed.
    const bool aes = c.scheme == Scheme::Aes;
    const Cipher ci = aes ? Cipher::AES : Cipher::TDES;
    if (aesNew)
        body.push_back(f.data[3]);
    // P2 bit 0x10 sets the top bit of the key number byte only when the new key is AES.
    const uint8_t keyNoByte = static_cast<uint8_t>(cardKeyNo | ((f.p2 & 0x10) && aesNew ? 0x80 : 0));
    Bytes plain = body;
    putLE(plain, crc32(cat(Bytes{0xC4, keyNoByte}, body)), 4);
    if (other)
        putLE(plain, crc32(*newKey), 4);
    padZero(plain, blockSize(ci));
    // Example with an AES session, replacing the authenticated key with an AES key: 16 key bytes,
    // 1 version byte and 4 CRC bytes, padded to 32.
    out = cbcEncrypt(ci, c.sessionKey, c.sessionIv, plain);
    return SW_OK;
}

} // namespace Sim
