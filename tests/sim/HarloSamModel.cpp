/*
 * Simulates a SAM in a reader slot. Short frames come in through tpdu and dispatch sends each to
 * one handler per instruction; extended APDUs come in through apdu and go to cipherApdu. Either
 * path can be overridden by a queue of scripted replies, and every frame is recorded with its
 * reply and status. All keys come from one model secret through AES CMAC, so tests can compute the
 * same values. The handlers share state across commands: the answer held for GET RESPONSE, the
 * card authentication exchange, the card session key and its IV, the administration challenge and
 * the reload step. Power-on clears these but keeps the balances.
 */
#include "sim/HarloSamModel.h"

#include "sim/SamModelCrypto.h"

#include <algorithm>

namespace Sim {

using namespace SamCrypto;
using Bytes = HarloSamModel::Bytes;

namespace {

// Status words the handlers return; SW_WRONG_LE is sent with the expected length in its low byte.
constexpr uint16_t SW_OK = 0x9000;
constexpr uint16_t SW_MORE = 0x90AF;
constexpr uint16_t SW_LENGTH = 0x6700;
constexpr uint16_t SW_SECURITY = 0x6982;
constexpr uint16_t SW_CONDITIONS = 0x6985;
constexpr uint16_t SW_MAC = 0x6988;
constexpr uint16_t SW_NOT_FOUND = 0x6A82;
constexpr uint16_t SW_P1P2 = 0x6A86;
constexpr uint16_t SW_NO_DATA = 0x6A88;
constexpr uint16_t SW_WRONG_LE = 0x6C00;
constexpr uint16_t SW_INS = 0x6D00;
constexpr uint16_t SW_CLA = 0x6E00;
constexpr uint16_t SW_AUTH = 0x901E;
constexpr uint16_t SW_DATA = 0x9101;
constexpr uint16_t SW_ORDER = 0x9103;
constexpr uint16_t SW_EXCEEDED = 0x910B;
constexpr uint16_t SW_BALANCE = 0x910C;
constexpr uint16_t SW_KEY_VERSION = 0x9111;
constexpr uint16_t SW_CIPHER_LENGTH = 0x9113;
constexpr uint16_t SW_TRT = 0x9114;
constexpr uint16_t SW_CERT = 0x9131;
constexpr uint16_t SW_UL_DATA = 0x915B;
constexpr uint16_t SW_NO_CENTRE = 0x91A2;

// Counters and balances in answers are big-endian; the CRC and the amounts inside native commands
// are little-endian.
void putBE(Bytes& b, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putLE(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getBE(const Bytes& b, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = v << 8 | b[at + i];
    return v;
}

uint32_t getLE(const Bytes& b, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

// AES CMAC cut to its first n bytes.
Bytes aesMac(const Bytes& key, const Bytes& data, size_t n)
{
    return slice(cmac(Cipher::AES, key, data), 0, n);
}

bool allZero(const Bytes& b)
{
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// P2 codings of the transaction types, as the SAM expects them.
uint8_t reloadCoding(uint8_t trt)
{
    // Any other type gives 0xFF, which the handlers refuse with SW_TRT; e.g. types 8 and 10 both
    // give 0x02.
    switch (trt) {
    case 2:
        return 0x00;
    case 8:
    case 10:
        return 0x02;
    case 9:
        return 0x01;
    case 11:
        return 0x03;
    default:
        return 0xFF;
    }
}

uint8_t ticketCoding(uint8_t trt)
{
    // Type 2 has no ticket coding: tpass and tvalue refuse 0xFF in P2, so a type-2 request can
    // never match.
    return trt == 2 ? 0xFF : reloadCoding(trt);
}

// DESFire EV1 session key: RndA 0-3, RndB 0-3, then the last four bytes of
// each (the first half twice for a single DES key in 16 bytes).
Bytes sessionKey(const Bytes& key, const Bytes& a, const Bytes& b, bool aes)
{
    Bytes sk = cat(slice(a, 0, 4), slice(b, 0, 4));
    // The key here is a 16-byte CMAC output, so comparing its two halves stays in range; e.g. for
    // TDES, 8-byte randoms give 8 bytes doubled to 16, and AES randoms give 4 × 4 = 16 bytes.
    if (!aes && std::equal(key.begin(), key.begin() + 8, key.begin() + 8))
        return cat(sk, sk);
    return cat(cat(sk, slice(a, a.size() - 4, 4)), slice(b, b.size() - 4, 4));
}

} // namespace

Bytes HarloSamModel::Frame::header() const
{
    // The five header bytes followed by the data, as sent.
    Bytes h = {cla, ins, p1, p2, p3};
    return cat(h, data);
}

const Bytes& HarloSamModel::expectedAtr()
{
    static const Bytes a = {0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD};
    return a;
}

const Bytes& HarloSamModel::tiraAid()
{
    static const Bytes a = {0xD1, 0x58, 0x48, 0x41, 0x52, 0x01, 0x54, 0x49, 0x52, 0x41};
    return a;
}

const Bytes& HarloSamModel::ruvAid()
{
    static const Bytes a = {0xD1, 0x58, 0x48, 0x41, 0x52, 0x02, 0x52, 0x55, 0x56, 0x00};
    return a;
}

// m_lastLoad starts as 51 zero bytes, the size of the record reload writes, so initReload can sign
// it before any load.
HarloSamModel::HarloSamModel()
    : m_atr(expectedAtr()),
      m_aid(tiraAid()),
      m_uid{0x48, 0x53, 0x41, 0x4D, 0x00, 0x00, 0x00, 0x01},
      m_productionDate{0x20, 0x24, 0x03, 0x15},
      m_hostSN{0x12, 0x34, 0x56, 0x78},
      m_issuerKeyVersion{0x01},
      m_secret{'H', 'a', 'r', 'l', 'o', ' ', 'm', 'o', 'd', 'e', 'l', ' ', 'k', 'e', 'y', 's'},
      m_centres{1},
      m_keySetVersions{0, 1},
      m_lastLoad(51, 0)
{
}

void HarloSamModel::powerOn()
{
    // Power-on forgets selection, the held answer, the authentication, the session, the admin
    // challenge, the reload step and the cipher chain; balances, key blocks and counters are kept.
    SimSam::powerOn();
    m_powered = true;
    m_selected = false;
    m_hasPending = false;
    m_auth = Auth();
    m_session = Session();
    m_adminType = 0;
    m_reload = Reload();
    m_chain.clear();
}

void HarloSamModel::powerOff()
{
    m_powered = false;
    m_selected = false;
    m_hasPending = false;
    m_auth = Auth();
    m_session = Session();
}

bool HarloSamModel::transceive(const Bytes& request, Bytes& response)
{
    // The request is recorded before the failure switch, so a test sees it even when it is made to
    // fail.
    m_lastPPS = request;
    if (m_ppsFails)
        return false;
    return SimSam::transceive(request, response);
}

void HarloSamModel::setCommSettings(const NFC::Driver::CommSettings& settings)
{
    // Records that settings were applied, for tests to check.
    m_commSet = true;
    SimSam::setCommSettings(settings);
}

Bytes HarloSamModel::fci() const
{
    // Every byte not given a meaning holds its own offset, so that a reader
    // that takes a field from the wrong place shows it.
    Bytes f(81);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<uint8_t>(i);
    // e.g. byte 7 holds the batch, bytes 8 to 15 the UID, 16 to 19 the production date and 24 the
    // mode; the min calls keep short fields from overrunning.
    f[7] = m_batch;
    std::copy(m_uid.begin(), m_uid.begin() + std::min<size_t>(8, m_uid.size()), f.begin() + 8);
    std::copy(m_productionDate.begin(), m_productionDate.begin() + std::min<size_t>(4, m_productionDate.size()),
              f.begin() + 16);
    f[24] = m_mode;
    return f;
}

// ---------------------------------------------------------------- keys

Bytes HarloSamModel::baseKey(uint8_t keyRef, uint8_t idCenter, uint8_t vkset) const
{
    // Keys are derived, never stored: the base key is a CMAC of the model secret over 'K', key
    // reference, centre and key set version; cardKey adds a CMAC over 0x01 and the diversification
    // bytes, so each card gets its own key.
    return cmac(Cipher::AES, m_secret, Bytes{'K', keyRef, idCenter, vkset});
}

Bytes HarloSamModel::cardKey(uint8_t keyRef, uint8_t idCenter, uint8_t vkset, const Bytes& divinput) const
{
    return cmac(Cipher::AES, baseKey(keyRef, idCenter, vkset), cat(Bytes{0x01}, divinput));
}

Bytes HarloSamModel::hostSignature(const Bytes& data) const
{
    // The host key depends on the issuer id, so a change of issuer through ins 0x72 changes every
    // later host signature.
    const Bytes hostKey = cmac(Cipher::AES, m_secret, Bytes{'H', m_issuerId, m_hostKeyVersion});
    return aesMac(hostKey, data, 4);
}

Bytes HarloSamModel::purseSignature(uint8_t idCenter, uint8_t vkset, const Bytes& data) const
{
    const Bytes signKey = cmac(Cipher::AES, m_secret, Bytes{'S', idCenter, vkset});
    return aesMac(signKey, data, 4);
}

uint16_t HarloSamModel::checkKeys(uint8_t idCenter, uint8_t vkset) const
{
    // An unknown centre is reported before an unknown key set version; 0 means both are known.
    if (!m_centres.count(idCenter))
        return SW_NO_CENTRE;
    if (!m_keySetVersions.count(vkset))
        return SW_KEY_VERSION;
    return 0;
}

// The full CMAC becomes the next IV, so each session MAC depends on every earlier one, and model
// and card must see the same order.
Bytes HarloSamModel::mac(Bytes& iv, const Bytes& data) const
{
    const Cipher c = m_session.scheme == Scheme::AES ? Cipher::AES : Cipher::TDES;
    Bytes full = cmac(c, m_session.key, data, iv);
    iv = full;
    return full;
}

// Deterministic: CMAC blocks over "RND" and a rising counter, joined and cut to n, so a run
// repeats exactly; e.g. n = 8 uses one 16-byte block and raises the counter by one.
Bytes HarloSamModel::random(size_t n)
{
    Bytes out;
    while (out.size() < n) {
        Bytes seed = {'R', 'N', 'D'};
        putBE(seed, m_randomCounter++);
        out = cat(out, cmac(Cipher::AES, m_secret, seed));
    }
    out.resize(n);
    return out;
}

// ---------------------------------------------------------------- slot

bool HarloSamModel::tpdu(const NFC::Driver::TPDUHeader& header, const Bytes& data, Bytes& response, int& sw)
{
    Frame f;
    f.cla = header.cla;
    f.ins = header.ins;
    f.p1 = header.p1;
    f.p2 = header.p2;
    f.p3 = header.p3;
    f.data = data;

    Bytes out;
    uint16_t status;
    // A scripted entry is used when its ins is negative (any command) or matches this one;
    // otherwise the frame is handled normally and the script waits.
    if (!m_script.empty() && (m_script.front().ins < 0 || m_script.front().ins == header.ins)) {
        Scripted s = m_script.front();
        m_script.pop_front();
        // A scripted link failure records the frame with no reply and returns false, so the reader
        // sees a transport error.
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

bool HarloSamModel::apdu(const NFC::Driver::APDUHeader& header, const Bytes& data, Bytes& response, int& sw)
{
    Frame f;
    f.apdu = true;
    f.cla = header.cla;
    f.ins = header.ins;
    f.p1 = header.p1;
    f.p2 = header.p2;
    // Lc is kept in p3, cut to one byte.
    f.p3 = static_cast<uint8_t>(header.lc);
    f.data = data;
    f.hasLe = header.hasLe;
    f.le = header.le;

    Bytes out;
    uint16_t status;
    if (!m_script.empty() && (m_script.front().ins < 0 || m_script.front().ins == header.ins)) {
        Scripted s = m_script.front();
        m_script.pop_front();
        if (s.linkFails) {
            f.linkFailed = true;
            m_frames.push_back(f);
            return false;
        }
        out = s.reply;
        status = s.sw;
    } else {
        status = cipherApdu(f, out);
    }
    response = out;
    sw = status;
    f.reply = out;
    f.sw = status;
    m_frames.push_back(f);
    return true;
}

uint16_t HarloSamModel::respond(const Bytes& data)
{
    m_pending = data;
    m_hasPending = true;
    // Holds the answer for GET RESPONSE and returns 61xx with its length in the low byte; e.g. the
    // 81-byte FCI gives 0x6151.
    return static_cast<uint16_t>(0x6100 | (data.size() & 0xFF));
}

uint16_t HarloSamModel::dispatch(const Frame& f, Bytes& out)
{
    // An answer not fetched at once is gone.
    if (f.ins != 0xC0)
        m_hasPending = false;

    switch (f.ins) {
    // GET DATA, SELECT, GET RESPONSE and the key version command need class 00, all others class
    // 80; class is checked before selection, so a wrong class wins over SW_CONDITIONS.
    case 0xCA:
    case 0xA4:
    case 0xC0:
    case 0x78:
        if (f.cla != 0x00)
            return SW_CLA;
        break;
    default:
        if (f.cla != 0x80)
            return SW_CLA;
        break;
    }

    switch (f.ins) {
    case 0xCA:
        return getData(f, out);
    case 0xA4:
        return select(f);
    case 0xC0:
        return getResponse(f, out);
    default:
        break;
    }

    // Everything else belongs to the application.
    if (!m_selected)
        return SW_CONDITIONS;

    switch (f.ins) {
    case 0x78:
        return keyVersion(f);
    case 0x0A:
        // Ins 0x0A is also the second step when a non-reload exchange is pending and the frame has
        // P1 and P2 zero with one block (8 or 16 bytes); any other frame starts a new first step
        // and drops the pending exchange.
        if (m_auth.pending && !m_auth.reload && f.p1 == 0 && f.p2 == 0 &&
            (f.data.size() == 8 || f.data.size() == 16))
            return authenticate2(f);
        return authenticate1(f, false);
    case 0x52:
        return authenticate1(f, true);
    case 0x54:
        return debitForReload(f);
    case 0x7C:
        return generateMac(f, false);
    case 0xE2:
        return generateMac(f, true);
    case 0x5C:
        return verifyMac(f);
    case 0x18:
        return sind(f);
    case 0x10:
        return checkCert(f);
    case 0x7E:
        return issuerCert(f);
    case 0xE4:
        return encryptDecrypt(f);
    case 0xFC:
        return tpass(f, true);
    case 0xFA:
        return tpass(f, false);
    case 0xF6:
        return tvalue(f, true);
    case 0xF4:
        return tvalue(f, false);
    case 0x56:
        return balance(f, out);
    case 0x22:
        return initialize(f, out);
    case 0x74:
    case 0x76:
        return keySet(f);
    case 0x26:
    case 0x72:
    case 0x2C:
        return signedChange(f);
    case 0x34:
    case 0xB4:
        return initReload(f, out);
    case 0x36:
    case 0xB6:
        return reload(f);
    default:
        return SW_INS;
    }
}

// ---------------------------------------------------------------- selection

uint16_t HarloSamModel::getData(const Frame& f, Bytes& out)
{
    Bytes reply;
    // P1 and P2 form the tag; P3 must equal the reply size exactly, or 6Cxx reports that size;
    // e.g. the version tag 0x0002 needs P3 = 2.
    const uint16_t tag = static_cast<uint16_t>(f.p1 << 8 | f.p2);
    switch (tag) {
    case 0x0201:
        reply = {0x4F, static_cast<uint8_t>(m_aid.size())};
        reply = cat(reply, m_aid);
        // The AID entry is padded with zeros to 12 bytes.
        if (reply.size() < 12)
            reply.resize(12, 0x00);
        break;
    case 0x0002:
        reply = {m_major, m_minor};
        break;
    case 0x0102:
        reply = m_hostSN;
        break;
    default:
        return SW_NO_DATA;
    }
    if (!f.data.empty())
        return SW_LENGTH;
    if (f.p3 != reply.size())
        return static_cast<uint16_t>(SW_WRONG_LE | (reply.size() & 0xFF));
    out = reply;
    return SW_OK;
}

uint16_t HarloSamModel::select(const Frame& f)
{
    if (f.p1 != 0x04 || f.p2 != 0x00)
        return SW_P1P2;
    if (f.data != m_aid)
        return SW_NOT_FOUND;
    m_selected = true;
    // The FCI is held for GET RESPONSE.
    return respond(fci());
}

uint16_t HarloSamModel::getResponse(const Frame& f, Bytes& out)
{
    if (!m_hasPending)
        return SW_CONDITIONS;
    if (f.p1 || f.p2)
        return SW_P1P2;
    // P3 = 0 means 256. A wrong size leaves the answer held, since dispatch keeps it for ins 0xC0,
    // so the reader can ask again.
    const size_t asked = f.p3 == 0 ? 256 : f.p3;
    if (asked != m_pending.size())
        return static_cast<uint16_t>(SW_WRONG_LE | (m_pending.size() & 0xFF));
    out = m_pending;
    m_hasPending = false;
    return SW_OK;
}

uint16_t HarloSamModel::keyVersion(const Frame& f)
{
    if (f.p1 != 0x02 || f.p2 != 0x00)
        return SW_P1P2;
    // The data must be exactly the one byte 01.
    if (f.data != Bytes{0x01})
        return SW_LENGTH;
    return respond(m_issuerKeyVersion);
}

// ---------------------------------------------------------------- card authentication and session

uint16_t HarloSamModel::authenticate1(const Frame& f, bool reload)
{
    // Any earlier exchange is dropped first, so a refused first step leaves none pending.
    m_auth = Auth();
    // For a reload, P2 is the transaction coding 0 to 3; otherwise it must be 0.
    if (reload ? f.p2 > 0x03 : f.p2 != 0x00)
        return reload ? SW_TRT : SW_P1P2;
    // IDcenter, VKSETissuer, 8 diversification bytes, then the challenge.
    if (f.data.size() != 18 && f.data.size() != 26)
        return SW_LENGTH;
    const uint8_t idCenter = f.data[0], vkset = f.data[1];
    if (uint16_t sw = checkKeys(idCenter, vkset))
        return sw;
    const Bytes div = slice(f.data, 2, 8);
    const Bytes ek = slice(f.data, 10, f.data.size() - 10);
    // The challenge size picks the cipher; e.g. 26 bytes of data is 2 + 8 + 16, a 16-byte AES
    // challenge, and 18 bytes gives TDES.
    const bool aes = ek.size() == 16;
    const Cipher c = aes ? Cipher::AES : Cipher::TDES;

    // A new authentication ends the card session.
    m_session = Session();
    Auth a;
    a.reload = reload;
    a.scheme = aes ? Scheme::AES : Scheme::TDES;
    a.key = cardKey(f.p1, idCenter, vkset, div);
    a.p2 = f.p2;
    a.idCenter = idCenter;
    a.vkset = vkset;
    a.div = div;
    // One CBC chain from a zero IV through every message of the exchange.
    a.iv = Bytes(blockSize(c), 0);
    a.rndB = cbcDecrypt(c, a.key, a.iv, ek);
    a.rndA = random(blockSize(c));
    // The answer is RndA followed by RndB rotated one byte left, for the card to check.
    const Bytes answer = cbcEncrypt(c, a.key, a.iv, cat(a.rndA, rotl(a.rndB, 1)));
    a.pending = true;
    m_auth = a;
    return respond(answer);
}

uint16_t HarloSamModel::authenticate2(const Frame& f)
{
    Auth a = m_auth;
    // The exchange is used up whatever the outcome, so a failed second step needs a new first
    // step.
    m_auth = Auth();
    // All-zero bytes abandon the exchange.
    if (allZero(f.data))
        return SW_OK;
    const bool aes = a.scheme == Scheme::AES;
    const Cipher c = aes ? Cipher::AES : Cipher::TDES;
    if (f.data.size() != blockSize(c))
        return SW_LENGTH;
    // The card proves it knows the key by sending back RndA rotated by one byte.
    if (cbcDecrypt(c, a.key, a.iv, f.data) != rotl(a.rndA, 1))
        return SW_AUTH;
    m_session.active = true;
    m_session.reload = false;
    m_session.scheme = a.scheme;
    m_session.key = sessionKey(a.key, a.rndA, a.rndB, aes);
    // Session MACs start from a zero IV.
    m_session.iv = Bytes(blockSize(c), 0);
    return SW_OK;
}

uint16_t HarloSamModel::debitForReload(const Frame& f)
{
    // Accepted only while a reload first step (ins 0x52) is pending; the exchange is used up even
    // when a check below fails.
    if (!m_auth.pending || !m_auth.reload)
        return SW_ORDER;
    Auth a = m_auth;
    m_auth = Auth();
    if (f.p1 != 0x00)
        return SW_P1P2;
    if (f.p2 == 0xFF)
        return SW_TRT;
    const bool aes = a.scheme == Scheme::AES;
    const Cipher c = aes ? Cipher::AES : Cipher::TDES;
    const size_t bs = blockSize(c);
    const Bytes& d = f.data;
    // The data is centre, key set, type, 8 diversification bytes, a 4-byte counter, a 4-byte
    // amount, one cipher block, then the native command; e.g. AES needs at least 35 bytes.
    if (d.size() < 19 + bs)
        return SW_LENGTH;
    const uint8_t idCenter = d[0], vkset = d[1], trt = d[2];
    const Bytes div = slice(d, 3, 8);
    const Bytes transCnt = slice(d, 11, 4);
    const Bytes amount = slice(d, 15, 4);
    const Bytes enc = slice(d, 19, bs);
    const Bytes native = slice(d, 19 + bs, d.size() - 19 - bs);
    // Centre, key set and card must be those of the first step.
    if (idCenter != a.idCenter || vkset != a.vkset || div != a.div)
        return SW_DATA;
    // P2 must match both the first step's coding and the coding of the type byte.
    if (f.p2 != a.p2 || reloadCoding(trt) != f.p2)
        return SW_TRT;
    if (cbcDecrypt(c, a.key, a.iv, enc) != rotl(a.rndA, 1))
        return SW_AUTH;

    // What the SAM pays out of its own value: a purse credit its amount (a
    // purse debit pays back), a product its price.
    int64_t cost = 0;
    if (trt == 2) {
        // Type 2: native byte 0 equal to 0x0C credits the little-endian amount at bytes 2 to 5,
        // and 0xDC gives it back as a negative cost. Other types read the big-endian amount field,
        // and a negative amount counts as zero; e.g. 0xFFFFFFFF is -1, so the cost is 0.
        if (native.size() >= 6 && native[0] == 0x0C)
            cost = getLE(native, 2);
        else if (native.size() >= 6 && native[0] == 0xDC)
            cost = -static_cast<int64_t>(getLE(native, 2));
    } else {
        cost = static_cast<int32_t>(getBE(amount, 0));
        if (cost < 0)
            cost = 0;
    }
    if (cost > static_cast<int64_t>(m_balances.valueBal))
        return SW_BALANCE;
    // A negative cost raises the balance, bounded by the maximum; e.g. a balance of 100 with cost
    // -30 becomes 130 if the maximum allows it.
    if (cost < 0 && m_balances.valueBal + static_cast<uint64_t>(-cost) > m_balances.valueMaxBal)
        return SW_EXCEEDED;
    m_balances.valueBal = static_cast<uint32_t>(m_balances.valueBal - cost);
    // The SAM serial rises only once the balance checks pass.
    ++m_balances.samTransSN;

    m_session.active = true;
    m_session.reload = true;
    m_session.scheme = a.scheme;
    m_session.key = sessionKey(a.key, a.rndA, a.rndB, aes);
    m_session.iv = Bytes(bs, 0);

    // The answer is 39 bytes of header, card, counter, amount, SAM UID, serial, value and count,
    // then the signature, the MAC and the algorithm id: 52 bytes.
    Bytes out = {trt, idCenter, vkset};
    out = cat(out, div);
    out = cat(out, transCnt);
    out = cat(out, amount);
    out = cat(out, slice(m_uid, 0, 8));
    putBE(out, m_balances.samTransSN);
    putBE(out, m_balances.valueBal);
    putBE(out, m_balances.countBal);
    out = cat(out, purseSignature(idCenter, vkset, out)); // 39 to 42: top-up signature
    // 43 to 50: the MAC of the reloading command, as the card checks it.
    out = cat(out, native.empty() ? Bytes(8, 0) : slice(mac(m_session.iv, native), 0, 8));
    out.push_back(m_algoId);
    return respond(out);
}

uint16_t HarloSamModel::generateMac(const Frame& f, bool reload)
{
    // The reload variant (0xE2) needs a session opened by debitForReload, not by authenticate2.
    if (!m_session.active || (reload && !m_session.reload))
        return SW_CONDITIONS;
    if (f.p1 || f.p2)
        return SW_P1P2;
    if (f.data.empty())
        return SW_LENGTH;
    // Only 8 bytes are sent, but the IV keeps the full MAC.
    return respond(slice(mac(m_session.iv, f.data), 0, 8));
}

uint16_t HarloSamModel::verifyMac(const Frame& f)
{
    if (!m_session.active)
        return SW_CONDITIONS;
    if (f.p1 || f.p2)
        return SW_P1P2;
    // The card's answer: status byte, data, 8-byte MAC over data and status.
    if (f.data.size() < 9)
        return SW_LENGTH;
    const Bytes body = slice(f.data, 1, f.data.size() - 9);
    const Bytes given = slice(f.data, f.data.size() - 8, 8);
    // The MAC is taken over the data followed by the status byte, even though the status comes
    // first in the frame; e.g. 00 AA BB plus 8 MAC bytes gives the input AA BB 00. A mismatch
    // still advances the IV.
    const Bytes full = mac(m_session.iv, cat(body, Bytes{f.data[0]}));
    return slice(full, 0, 8) == given ? SW_OK : SW_MAC;
}

// ---------------------------------------------------------------- purse and ticket

uint16_t HarloSamModel::sind(const Frame& f)
{
    if (f.p1 || f.p2)
        return SW_P1P2;
    // 23 bytes: centre and key set, then 21 bytes that are echoed into the answer.
    if (f.data.size() != 23)
        return SW_LENGTH;
    if (uint16_t sw = checkKeys(f.data[0], f.data[1]))
        return sw;
    Bytes out = f.data;
    out = cat(out, slice(m_uid, 0, 8));
    // The serial rises even though no balance changes.
    putBE(out, ++m_balances.samTransSN);
    putBE(out, m_balances.valueBal);
    // The signature covers the echoed request, the SAM UID, the serial and the value balance.
    out = cat(out, purseSignature(f.data[0], f.data[1], out));
    out.push_back(m_algoId);
    return respond(out);
}

uint16_t HarloSamModel::checkCert(const Frame& f)
{
    if (f.p2)
        return SW_P1P2;
    // 13 bytes: the 11 signed bytes, then a 2-byte certificate; P1 is the key reference.
    if (f.data.size() != 13)
        return SW_LENGTH;
    const uint8_t idCenter = f.data[0], vkset = f.data[1];
    if (uint16_t sw = checkKeys(idCenter, vkset))
        return sw;
    // The certificate covers what generateIssuerCert signed: centre, key set,
    // UID and issue date.
    const Bytes issued = slice(f.data, 0, 11);
    const Bytes cert = slice(f.data, 11, 2);
    return aesMac(baseKey(f.p1, idCenter, vkset), issued, 2) == cert ? SW_OK : SW_CERT;
}

uint16_t HarloSamModel::issuerCert(const Frame& f)
{
    if (f.p1 || f.p2)
        return SW_P1P2;
    // Byte 4 gives the length of the data to sign and must account for the rest exactly; e.g. 6
    // bytes to sign make 11 in all. Byte 2 must be 0x02 and byte 3 is the key reference.
    if (f.data.size() < 5 || f.data.size() != 5u + f.data[4])
        return SW_LENGTH;
    if (f.data[2] != 0x02)
        return SW_DATA;
    const uint8_t idCenter = f.data[0], vkset = f.data[1], idKey = f.data[3];
    if (uint16_t sw = checkKeys(idCenter, vkset))
        return sw;
    return respond(aesMac(baseKey(idKey, idCenter, vkset), slice(f.data, 5, f.data[4]), 2));
}

uint16_t HarloSamModel::encryptDecrypt(const Frame& f)
{
    // P2 = 0 encrypts, 1 decrypts.
    if (f.p2 > 0x01)
        return SW_P1P2;
    if (f.data.size() < 10)
        return SW_LENGTH;
    const uint8_t idCenter = f.data[0], vkset = f.data[1];
    if (uint16_t sw = checkKeys(idCenter, vkset))
        return sw;
    const Bytes idEp = slice(f.data, 2, 8);
    const Bytes payload = slice(f.data, 10, f.data.size() - 10);
    // The payload must be whole 8-byte blocks even for the Ruv profile, which then works in
    // 16-byte AES blocks.
    if (payload.empty() || payload.size() % 8)
        return SW_CIPHER_LENGTH;
    const Bytes key = cardKey(f.p1, idCenter, vkset, idEp);
    if (m_cipherProfile == CipherProfile::Ruv)
        return ruvCipher(f.p2 == 0x00, key, payload);
    return respond(f.p2 == 0x00 ? cbcEncrypt0(Cipher::TDES, key, payload) : cbcDecrypt0(Cipher::TDES, key, payload));
}

uint16_t HarloSamModel::tpass(const Frame& f, bool encrypt)
{
    const Bytes& d = f.data;
    if (encrypt) {
        if (f.p2 == 0xFF)
            return SW_TRT;
        // Encrypt takes 26 bytes: centre, key set, type, a 7-byte UID, a 4-byte counter and 12
        // plain bytes. Decrypt has no type byte and ends in a 16-byte block, 29 bytes in all.
        if (d.size() != 26)
            return SW_LENGTH;
        if (ticketCoding(d[2]) != f.p2)
            return SW_TRT;
    } else {
        if (f.p2)
            return SW_P1P2;
        if (d.size() != 29)
            return SW_LENGTH;
    }
    const uint8_t idCenter = d[0], vkset = d[1];
    if (uint16_t sw = checkKeys(idCenter, vkset))
        return sw;
    const size_t at = encrypt ? 3 : 2;
    const Bytes uid = slice(d, at, 7);
    const Bytes counter = slice(d, at + 7, 4);
    // The block key binds the block to the ticket and its counter value.
    const Bytes key = cmac(Cipher::AES, baseKey(f.p1, idCenter, vkset), cat(cat(Bytes{0x02}, uid), counter));
    if (encrypt) {
        const Bytes plain = slice(d, at + 11, 12);
        // 12 plain bytes and a 4-byte MAC make one AES block.
        return respond(ecbEncrypt(Cipher::AES, key, cat(plain, aesMac(key, plain, 4))));
    }
    const Bytes block = ecbDecrypt(Cipher::AES, key, slice(d, at + 11, 16));
    const Bytes plain = slice(block, 0, 12);
    // A wrong key, UID, counter or a changed block all show up as a MAC mismatch.
    if (aesMac(key, plain, 4) != slice(block, 12, 4))
        return SW_UL_DATA;
    return respond(plain);
}

uint16_t HarloSamModel::tvalue(const Frame& f, bool encrypt)
{
    const Bytes& d = f.data;
    if (encrypt) {
        if (f.p2 == 0xFF)
            return SW_TRT;
        // Encrypt takes 30 bytes: centre, key set, type, UID at 3 to 9, price at 10 to 13,
        // remaining value at 14 to 17, then 12 plain bytes; decrypt takes the 16-byte block at 13
        // to 28.
        if (d.size() != 30)
            return SW_LENGTH;
        if (ticketCoding(d[2]) != f.p2)
            return SW_TRT;
    } else {
        if (f.p2)
            return SW_P1P2;
        if (d.size() != 29)
            return SW_LENGTH;
    }
    const uint8_t idCenter = d[0], vkset = d[1];
    if (uint16_t sw = checkKeys(idCenter, vkset))
        return sw;
    const size_t at = encrypt ? 3 : 2;
    const Bytes uid = slice(d, at, 7);
    // The value block is made without a counter, so only the UID binds it.
    const Bytes key = cmac(Cipher::AES, baseKey(f.p1, idCenter, vkset), cat(Bytes{0x03}, uid));
    if (!encrypt) {
        const Bytes block = ecbDecrypt(Cipher::AES, key, slice(d, 13, 16));
        const Bytes plain = slice(block, 0, 12);
        if (aesMac(key, plain, 4) != slice(block, 12, 4))
            return SW_UL_DATA;
        return respond(plain);
    }
    const Bytes price = slice(d, 10, 4);
    const Bytes remain = slice(d, 14, 4);
    const Bytes plain = slice(d, 18, 12);
    // The big-endian price must be covered by the value balance; the debit and the serial happen
    // before the answer is built.
    const uint32_t cost = getBE(price, 0);
    if (cost > m_balances.valueBal)
        return SW_BALANCE;
    m_balances.valueBal -= cost;
    ++m_balances.samTransSN;

    Bytes out = ecbEncrypt(Cipher::AES, key, cat(plain, aesMac(key, plain, 4)));
    out = cat(out, uid);
    out.push_back(d[2]);
    out = cat(out, price);
    out = cat(out, remain);
    out = cat(out, slice(m_uid, 0, 8));
    putBE(out, m_balances.samTransSN);
    putBE(out, m_balances.valueBal);
    // The fields come to 16 + 7 + 1 + 4 + 4 + 8 + 4 + 4 = 48 bytes, padded with zeros to 55 before
    // the signature.
    out.resize(55, 0x00);
    out = cat(out, purseSignature(idCenter, vkset, out)); // 55 to 58: top-up signature
    out.push_back(m_algoId);
    return respond(out);
}

uint16_t HarloSamModel::balance(const Frame& f, Bytes& out)
{
    // P2 from 1 to 5 picks the serial, value, count, days or minutes; the answer is 4 big-endian
    // bytes and P3 must be 4.
    if (f.p1 != 0x00 || f.p2 < 1 || f.p2 > 5)
        return SW_P1P2;
    if (f.p3 != 4 || !f.data.empty())
        return static_cast<uint16_t>(SW_WRONG_LE | 4);
    const uint32_t values[] = {m_balances.samTransSN, m_balances.valueBal, m_balances.countBal,
                               m_balances.daysBal, m_balances.minutesBal};
    out.clear();
    putBE(out, values[f.p2 - 1]);
    return SW_OK;
}

// ---------------------------------------------------------------- administration

uint16_t HarloSamModel::initialize(const Frame& f, Bytes& out)
{
    // P1 is the administration type and fixes the length P3 must ask for: 13 head bytes plus 16
    // make 0x1D for types 3 to 6, 12 plus 16 make 0x1C for types 2 and 7, and 17 plus 16 make 0x21
    // for type 10.
    size_t le;
    switch (f.p1) {
    case 3:
    case 4:
    case 5:
    case 6:
        le = 0x1D;
        break;
    case 2:
    case 7:
        le = 0x1C;
        break;
    case 10:
        le = 0x21;
        break;
    default:
        return SW_P1P2;
    }
    if (f.p2)
        return SW_P1P2;
    if (!f.data.empty() || f.p3 != le)
        return static_cast<uint16_t>(SW_WRONG_LE | le);

    Bytes head = {m_issuerId, m_hostKeyVersion, m_algoId};
    if (le == 0x1D)
        head.push_back(0x10); // key type
    head.push_back(m_samType);
    head = cat(head, slice(m_uid, 0, 8));
    if (f.p1 == 10) {
        head.push_back(0x01); // online authentication required
        putBE(head, 100);     // after at most this many transactions
    }
    Bytes tail;
    // Each challenge brings a new sequence number and random, and m_adminType records which change
    // may follow; a new initialize replaces the old challenge.
    putBE(tail, ++m_transSeq);
    m_adminRandom = random(8);
    tail = cat(tail, m_adminRandom);
    m_adminType = f.p1;
    // The signature covers P1, head and tail, but the answer places it between head and tail.
    out = cat(cat(head, hostSignature(cat(cat(Bytes{f.p1}, head), tail))), tail);
    return SW_OK;
}

uint16_t HarloSamModel::keySet(const Frame& f)
{
    // Ins 0x74 sets add and 0x76 does not. 41 bytes without an issuer id, 42 with one; the four
    // combinations need initialize types 3, 4, 5 and 6.
    const bool add = f.ins == 0x74;
    if (f.p1 != 0x01)
        return SW_P1P2;
    if (f.data.size() != 41 && f.data.size() != 42)
        return SW_LENGTH;
    const bool issuer = f.data.size() == 42;
    const int expected = add ? (issuer ? 4 : 3) : (issuer ? 6 : 5);
    if (m_adminType != expected)
        return SW_ORDER;
    const Bytes& d = f.data;
    // The data is an 8-byte SAM id, an optional issuer id, algorithm, SAM type, key version, key
    // type, the constant 01 and a 28-byte block.
    size_t at = 8;
    KeyBlock k;
    k.add = add;
    k.issuer = issuer;
    k.issuerId = issuer ? d[at++] : 0;
    k.algoId = d[at++];
    k.samType = d[at++];
    k.keyVer = d[at++];
    k.keyType = d[at++];
    const uint8_t constant = d[at++];
    k.block = slice(d, at, 28);
    if (!ownId(slice(d, 0, 8)) || k.keyType != f.p2 || constant != 0x01)
        return SW_DATA;
    if (!add) {
        // A block that is not an add needs an earlier add block with the same issuer flag, issuer,
        // key version and key type.
        const bool known = std::any_of(m_keyBlocks.begin(), m_keyBlocks.end(), [&](const KeyBlock& o) {
            return o.add && o.issuer == k.issuer && o.issuerId == k.issuerId && o.keyVer == k.keyVer &&
                   o.keyType == k.keyType;
        });
        if (!known)
            return SW_KEY_VERSION;
    }
    m_keyBlocks.push_back(k);
    // An issuer block makes its key version valid for checkKeys. The challenge is not used up
    // here, so several blocks can follow one initialize.
    if (issuer)
        m_keySetVersions.insert(k.keyVer);
    return SW_OK;
}

uint16_t HarloSamModel::signedChange(const Frame& f)
{
    int type;
    size_t size;
    // The instruction fixes the admin type and the exact length: 0x26 is type 7 with 91 bytes,
    // 0x72 type 2 with 13, and 0x2C type 10 with 20.
    switch (f.ins) {
    case 0x26:
        type = 7;
        size = 0x5B;
        break;
    case 0x72:
        type = 2;
        size = 0x0D;
        break;
    default:
        type = 10;
        size = 0x14;
        break;
    }
    if (f.p1 || f.p2)
        return SW_P1P2;
    if (f.data.size() != size)
        return SW_LENGTH;
    if (m_adminType != type)
        return SW_ORDER;
    // A challenge serves one change.
    m_adminType = 0;
    const Bytes signedPart = slice(f.data, 0, size - 4);
    const Bytes sign2 = slice(f.data, size - 4, 4);
    if (!ownId(slice(f.data, 0, 8)))
        return SW_DATA;
    // The last 4 bytes must be the host signature over the challenge random and the rest. The
    // challenge is already used up, so a bad signature needs a new initialize.
    if (hostSignature(cat(m_adminRandom, signedPart)) != sign2)
        return SW_SECURITY;
    Bytes seq;
    putBE(seq, m_transSeq);
    // The answer signs the received signature together with the current sequence number.
    const Bytes answer = hostSignature(cat(sign2, seq));
    switch (type) {
    case 7:
        // Keeps bytes 9 up to the last 16; e.g. 91 bytes keep 66.
        m_lastParameter = slice(f.data, 9, size - 25);
        break;
    case 2:
        // Changes the issuer id, and with it the host key for later signatures.
        m_issuerId = f.data[8];
        break;
    default:
        ++m_onlineAuths;
        break;
    }
    return respond(answer);
}

uint16_t HarloSamModel::initReload(const Frame& f, Bytes& out)
{
    if (f.p2)
        return SW_P1P2;
    // 0x73 bytes: 3 header bytes, UID and nine balances (47), P1, a signature, the 51-byte last
    // load with its signature, and an 8-byte random.
    if (!f.data.empty() || f.p3 != 0x73)
        return static_cast<uint16_t>(SW_WRONG_LE | 0x73);
    const Balances& b = m_balances;
    Bytes r = {m_issuerId, m_hostKeyVersion, m_algoId};
    r = cat(r, slice(m_uid, 0, 8));
    for (uint32_t v : {b.samTransSN, b.valueBal, b.valueMaxBal, b.countBal, b.countMaxBal, b.daysBal, b.daysMaxBal,
                       b.minutesBal, b.minutesMaxBal})
        putBE(r, v);
    r.push_back(f.p1);
    r = cat(r, hostSignature(r));
    r = cat(r, m_lastLoad);
    r = cat(r, hostSignature(m_lastLoad));
    m_adminRandom = random(8);
    r = cat(r, m_adminRandom);
    // Ins 0x34 prepares a load (0x36) and 0xB4 an unload (0xB6); P1 is the load type that reload's
    // P2 must repeat.
    m_reload.pending = true;
    m_reload.load = f.ins == 0x34;
    m_reload.loadType = f.p1;
    out = r;
    return SW_OK;
}

uint16_t HarloSamModel::reload(const Frame& f)
{
    const bool load = f.ins == 0x36;
    if (!m_reload.pending || m_reload.load != load || m_reload.loadType != f.p2)
        return SW_ORDER;
    if (f.p1)
        return SW_P1P2;
    if (f.data.size() != 39)
        return SW_LENGTH;
    // The step is used up before the signature and balance checks, so any later failure needs a
    // new initReload.
    m_reload.pending = false;
    const Bytes& d = f.data;
    const Bytes hostRandom = slice(d, 31, 8);
    // The data holds four big-endian amounts at 0 to 15, the host serial at 16 to 19, a 7-byte
    // date at 20 to 26, the signature at 27 to 30 and the host random at 31 to 38.
    if (hostSignature(cat(cat(m_adminRandom, slice(d, 0, 27)), hostRandom)) != slice(d, 27, 4))
        return SW_SECURITY;

    Balances& b = m_balances;
    uint32_t* balances[] = {&b.valueBal, &b.countBal, &b.daysBal, &b.minutesBal};
    const uint32_t maxima[] = {b.valueMaxBal, b.countMaxBal, b.daysMaxBal, b.minutesMaxBal};
    uint32_t amounts[4];
    // All four amounts are checked before any is applied, so a refusal changes no balance; the sum
    // is taken in 64 bits, so a wrap cannot slip past the maximum.
    for (int i = 0; i < 4; ++i) {
        amounts[i] = getBE(d, 4 * static_cast<size_t>(i));
        if (load && static_cast<uint64_t>(*balances[i]) + amounts[i] > maxima[i])
            return SW_EXCEEDED;
        if (!load && amounts[i] > *balances[i])
            return SW_BALANCE;
    }
    for (int i = 0; i < 4; ++i)
        *balances[i] = load ? *balances[i] + amounts[i] : *balances[i] - amounts[i];
    ++b.samTransSN;
    const uint32_t hostTransSN = getBE(d, 16);
    const Bytes date = slice(d, 20, 7);

    // Appends the SAM serial, the host serial, the four balances after the change, the four
    // amounts, the date, the host key version and the algorithm id.
    auto record = [&](Bytes r) {
        putBE(r, b.samTransSN);
        putBE(r, hostTransSN);
        for (uint32_t* v : balances)
            putBE(r, *v);
        for (uint32_t a : amounts)
            putBE(r, a);
        r = cat(r, date);
        r.push_back(m_hostKeyVersion);
        r.push_back(m_algoId);
        return r;
    };
    const uint8_t transType = load ? 0x01 : 0x02;
    // The stored record has no UID and is 51 bytes; the next initReload sends and signs it.
    m_lastLoad = record(Bytes{transType, f.p2});
    Bytes resp = record(cat(Bytes{transType, f.p2}, slice(m_uid, 0, 8)));
    // Two signatures: the first is bound to the host random, the second to the SAM random and
    // covers the first.
    resp = cat(resp, hostSignature(cat(hostRandom, resp)));
    resp = cat(resp, hostSignature(cat(m_adminRandom, resp)));
    return respond(resp);
}

// ---------------------------------------------------------------- cipher APDUs

uint16_t HarloSamModel::cipherApdu(const Frame& f, Bytes& out)
{
    // Class 80 to 83 only; then the application must be selected, a card session active and Le
    // present.
    if ((f.cla & 0xFC) != 0x80)
        return SW_CLA;
    if (f.ins != 0xED && f.ins != 0xDD)
        return SW_INS;
    if (!m_selected || !m_session.active)
        return SW_CONDITIONS;
    if (!f.hasLe)
        return SW_LENGTH;
    const bool aes = m_session.scheme == Scheme::AES;
    const Cipher c = aes ? Cipher::AES : Cipher::TDES;
    const size_t bs = blockSize(c);

    // Frames add up in m_chain until the chain ends; a change of instruction starts a new chain.
    if (m_chainIns != f.ins)
        m_chain.clear();
    m_chainIns = f.ins;
    m_chain = cat(m_chain, f.data);
    // Encipher frames that more frames follow carry P1 AF; decipher frames
    // all carry P1 00 and the chain ends when the cryptogram announced by
    // the first frame's length (data, CRC32, padding) has arrived.
    if (f.ins == 0xED && f.p1 == 0xAF)
        return SW_MORE;
    if (f.ins == 0xDD && f.p1 == 0x00 && m_chain.size() >= 3) {
        // The first three chain bytes give the plain length n, little-endian. The chain is whole
        // once the cryptogram covers n + 4 CRC bytes rounded up to blocks; e.g. n = 10 with AES
        // needs 16 bytes after the length.
        const size_t n = static_cast<size_t>(m_chain[0] | m_chain[1] << 8 | m_chain[2] << 16);
        if (m_chain.size() - 3 < (n + 4 + bs - 1) / bs * bs)
            return SW_MORE;
    }
    Bytes data;
    data.swap(m_chain);
    m_chainIns = 0;
    // A final frame whose P1 is not 00 still ends the chain, and the data is discarded.
    if (f.p1 != 0x00)
        return SW_P1P2;

    if (f.ins == 0xED) {
        // The low nibble of P2 counts leading bytes left in clear: they go into the CRC but are
        // not enciphered; e.g. offset 2 over 5 bytes enciphers 3 bytes plus the CRC, padded to one
        // block.
        const size_t offset = f.p2 & 0x0F;
        if (offset > data.size())
            return SW_LENGTH;
        Bytes tail = slice(data, offset, data.size() - offset);
        putLE(tail, crc32(data));
        while (tail.size() % bs)
            tail.push_back(0x00);
        // The session IV carries over, so this chains with the card MACs.
        out = cbcEncrypt(c, m_session.key, m_session.iv, tail);
        return SW_OK;
    }
    if (data.size() < 3)
        return SW_LENGTH;
    const size_t n = static_cast<size_t>(data[0] | data[1] << 8 | data[2] << 16);
    const Bytes cipher = slice(data, 3, data.size() - 3);
    if (cipher.empty() || cipher.size() % bs)
        return SW_LENGTH;
    const Bytes plain = cbcDecrypt(c, m_session.key, m_session.iv, cipher);
    // The plain text must hold n data bytes and the 4-byte CRC.
    if (n + 4 > plain.size())
        return SW_LENGTH;
    const Bytes body = slice(plain, 0, n);
    const uint32_t crc = getLE(plain, n);
    // A card's answer carries its CRC over the data and the status byte.
    if (crc != crc32(body) && crc != crc32(cat(body, Bytes{0x00})))
        return SW_AUTH;
    out = body;
    return SW_OK;
}

// ---------------------------------------------------------------- ticket key profiles

uint16_t HarloSamModel::ruvCipher(bool encrypt, const Bytes& key, const Bytes& payload)
{
    // AES CBC; encryption pads with zeros to 16 bytes, e.g. 24 bytes become 32, and decryption
    // needs whole 16-byte blocks.
    if (encrypt) {
        Bytes padded = payload;
        while (padded.size() % 16)
            padded.push_back(0x00);
        return respond(cbcEncrypt0(Cipher::AES, key, padded));
    }
    if (payload.size() % 16)
        return SW_CIPHER_LENGTH;
    return respond(cbcDecrypt0(Cipher::AES, key, payload));
}

} // namespace Sim
