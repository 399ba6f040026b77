/*
 * Simulates a DESFire card for tests, from raw ISO 7816-4 style frames down to applications, keys
 * and files. transceive4 wraps each frame, dispatch handles continuation frames (chained answers,
 * chained writes, multi-step authentication and version) through m_pending, and finishCommand
 * routes every other command byte to its handler. Authentication fills m_session, which unwrap and
 * wrap then use to check incoming MACs, CRCs and encipherment and to protect answers. Files keep
 * committed fields next to pending copies: writes and value changes fill the pending side, commit
 * copies it over, and abortTransaction resets it. Tests can fix the card's randoms, read the
 * recorded frames and simulate a power cut with tear.
 */
#include "sim/SimDESFire.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

using Bytes = SimDESFire::Bytes;

// Status bytes of the DESFire data sheets.
constexpr uint16_t OK = 0x00;
constexpr uint16_t NO_CHANGES = 0x0C;
constexpr uint16_t ILLEGAL_COMMAND = 0x1C;
constexpr uint16_t INTEGRITY_ERROR = 0x1E;
constexpr uint16_t NO_SUCH_KEY = 0x40;
constexpr uint16_t LENGTH_ERROR = 0x7E;
constexpr uint16_t PERMISSION_DENIED = 0x9D;
constexpr uint16_t PARAMETER_ERROR = 0x9E;
constexpr uint16_t APPLICATION_NOT_FOUND = 0xA0;
constexpr uint16_t AUTHENTICATION_ERROR = 0xAE;
// ADDITIONAL_FRAME is also the command byte of a continuation frame, which dispatch and tear test
// for.
constexpr uint16_t ADDITIONAL_FRAME = 0xAF;
constexpr uint16_t BOUNDARY_ERROR = 0xBE;
constexpr uint16_t COUNT_ERROR = 0xCE;
constexpr uint16_t DUPLICATE_ERROR = 0xDE;
constexpr uint16_t FILE_NOT_FOUND = 0xF0;

// --- crypto, straight on OpenSSL EVP ---

struct CtxFree {
    // Deleter for the unique_ptr below, so the context is freed even when block throws.
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One raw block (8 bytes DES family, 16 AES). DES keys of 8 and 16 bytes are
// spread over three-key triple DES, which needs no legacy provider.
Bytes block(bool aes, bool encrypt, const Bytes& key, const Bytes& in)
{
    // A working copy is extended, while key itself keeps its length for the appends below.
    Bytes k = key;
    const EVP_CIPHER* cipher;
    if (aes) {
        cipher = EVP_aes_128_ecb();
    } else {
        // An 8-byte key K becomes K|K here. It is then 16 bytes, so the next step appends K again,
        // giving K|K|K, which is single DES under triple DES.
        if (k.size() == 8)
            k.insert(k.end(), key.begin(), key.end());
        // A 16-byte key K1|K2 becomes K1|K2|K1, 24 bytes. A 24-byte key skips both steps. The AES
        // path takes the key as is and needs at least 16 bytes.
        if (k.size() == 16)
            k.insert(k.end(), key.begin(), key.begin() + 8);
        cipher = EVP_des_ede3_ecb();
    }
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    // Padding is switched off below, so in must be a whole number of blocks or EVP_CipherFinal_ex
    // fails and this throws. The extra 32 bytes are only slack for the EVP calls.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k.data(), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
        throw std::runtime_error("SimDESFire: cipher failed");
    // Trims the slack, so the result is exactly as long as the input.
    out.resize(static_cast<size_t>(n + m));
    return out;
}

Bytes xorb(const Bytes& a, const Bytes& b)
{
    // The result is as long as the shorter input: 8 and 16 bytes give 8 bytes.
    Bytes r(std::min(a.size(), b.size()));
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = a[i] ^ b[i];
    return r;
}

Bytes sub(const Bytes& b, size_t from, size_t n)
{
    // Never throws. Out-of-range requests are clamped: on a 12-byte b, sub(b, 10, 5) gives 2 bytes
    // and sub(b, 20, 5) gives none. Length checks elsewhere rely on such short results simply
    // comparing unequal.
    from = std::min(from, b.size());
    n = std::min(n, b.size() - from);
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// a is taken by value, so the caller's vector is not changed.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// CBC over whole blocks; iv carries the chain on.
Bytes cbc(bool aes, bool encrypt, const Bytes& key, Bytes& iv, const Bytes& data)
{
    // A trailing partial block is silently dropped, so callers pad first.
    const size_t bs = aes ? 16 : 8;
    Bytes out;
    for (size_t i = 0; i + bs <= data.size(); i += bs) {
        Bytes in = sub(data, i, bs);
        if (encrypt) {
            // When enciphering, iv becomes each ciphertext block. After the call it holds the last
            // one, which lets sessions chain their IV across commands.
            iv = block(aes, true, key, xorb(in, iv));
            out = cat(out, iv);
        } else {
            out = cat(out, xorb(block(aes, false, key, in), iv));
            // When deciphering, the chain also advances to the last ciphertext block received, the
            // same value the encrypting side ends with.
            iv = in;
        }
    }
    return out;
}

Bytes cbc0(bool aes, bool encrypt, const Bytes& key, const Bytes& data)
{
    // A fresh zero IV per call, so nothing chains between calls.
    Bytes iv(aes ? 16 : 8, 0);
    return cbc(aes, encrypt, key, iv, data);
}

// NIST SP 800-38B CMAC from a starting IV (zero for the standard CMAC).
Bytes cmac(bool aes, const Bytes& key, const Bytes& data, Bytes iv = {})
{
    const size_t bs = aes ? 16 : 8;
    const uint8_t rb = aes ? 0x87 : 0x1B;
    // Doubling shifts the whole block left by one bit, carrying the top bit of the next byte. If
    // the top bit of the input was set, the reduction constant rb is XORed into the last byte.
    auto dbl = [&](const Bytes& l) {
        Bytes k(bs);
        for (size_t i = 0; i < bs; ++i)
            k[i] = static_cast<uint8_t>(l[i] << 1 | (i + 1 < bs ? l[i + 1] >> 7 : 0));
        if (l[0] & 0x80)
            k[bs - 1] ^= rb;
        return k;
    };
    // The two subkeys come from enciphering an all-zero block: k1 doubles that result and k2
    // doubles k1.
    Bytes k1 = dbl(block(aes, true, key, Bytes(bs, 0)));
    Bytes k2 = dbl(k1);
    Bytes m = data;
    // A non-empty message ending on a full block gets k1 on its last block. Anything else is
    // padded with 0x80 then zeros and gets k2. For example, 5 bytes under AES gain 0x80 and ten
    // zeros, making 16, and an empty message becomes one padded block.
    if (!m.empty() && m.size() % bs == 0) {
        for (size_t i = 0; i < bs; ++i)
            m[m.size() - bs + i] ^= k1[i];
    } else {
        m.push_back(0x80);
        while (m.size() % bs)
            m.push_back(0);
        for (size_t i = 0; i < bs; ++i)
            m[m.size() - bs + i] ^= k2[i];
    }
    // The default empty iv, or any of the wrong size, becomes zeros, which gives the plain CMAC. A
    // session IV passed in here continues the EV1 MAC chain instead.
    if (iv.size() != bs)
        iv.assign(bs, 0);
    Bytes c = cbc(aes, true, key, iv, m);
    // The full MAC is the last ciphertext block, 16 bytes for AES or 8 for DES.
    return sub(c, c.size() - bs, bs);
}

// Always AES. The 8-byte truncated MAC is made of the bytes at odd positions 1, 3, … 15 of the
// full CMAC.
Bytes macT(const Bytes& key, const Bytes& data)
{
    Bytes full = cmac(true, key, data), r;
    for (size_t i = 1; i < 16; i += 2)
        r.push_back(full[i]);
    return r;
}

// A request for zero bytes returns an empty vector without calling RAND_bytes.
Bytes randomBytes(size_t n)
{
    Bytes b(n);
    if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("SimDESFire: no random bytes");
    return b;
}

// Rotates left by one byte: {1,2,3} becomes {2,3,1}. Authentication checks the rotated challenges
// with this.
Bytes rotl(const Bytes& b)
{
    if (b.empty())
        return b;
    Bytes r(b.begin() + 1, b.end());
    r.push_back(b[0]);
    return r;
}

// Byte-wise CRC without a table. Callers serialise it little-endian with put.
uint16_t crc16(const Bytes& data)
{
    uint16_t crc = 0x6363;
    for (uint8_t byte : data) {
        uint8_t b = static_cast<uint8_t>(byte ^ (crc & 0xFF));
        b = static_cast<uint8_t>(b ^ (b << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    return crc;
}

// Reflected bit-by-bit CRC. The register is returned without a final inversion, and callers send
// and compare exactly this value.
uint32_t crc32(const Bytes& data)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0);
    }
    return crc;
}

// Appends the n low bytes of v, little-endian: put(b, 0x123456, 3) appends 56 34 12.
void put(Bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads little-endian. Because it uses at(), a buffer that is too short throws std::out_of_range,
// so handlers check lengths before reading fields.
uint32_t get(const Bytes& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<uint32_t>(b.at(at + static_cast<size_t>(i))) << (8 * i);
    return v;
}

// Already aligned data, including empty data, gets no padding.
void padZero(Bytes& b, size_t bs)
{
    while (b.size() % bs)
        b.push_back(0);
}

// Legacy DESFire: the reader "sends" by deciphering each block after the XOR
// with the previous result; the card undoes it by enciphering.
Bytes legacyFromReader(const Bytes& key, const Bytes& cipher)
{
    // Each 8-byte block is enciphered and XORed with the previous received block, starting from
    // zeros. Every block is independent of the session IV, and a partial trailing block is
    // dropped.
    Bytes prev(8, 0), out;
    for (size_t i = 0; i + 8 <= cipher.size(); i += 8) {
        Bytes y = sub(cipher, i, 8);
        out = cat(out, xorb(block(false, true, key, y), prev));
        prev = y;
    }
    return out;
}

Bytes legacyMac(const Bytes& key, const Bytes& data)
{
    // The MAC is the first 4 bytes of the last block of a zero-IV CBC over the zero-padded data.
    // Empty data is MACed as one zero block.
    Bytes m = data;
    padZero(m, 8);
    if (m.empty())
        m.assign(8, 0);
    Bytes c = cbc0(false, true, key, m);
    return sub(c, c.size() - 8, 4);
}

// The three rights nibbles of a file's access rights.
uint8_t readRight(uint16_t a) { return static_cast<uint8_t>(a >> 12 & 0x0F); }
// For access 0x1234, readRight gives 1, writeRight 2, rwRight 3 and changeRight 4. The values 0x0E
// and 0x0F are read by allowed as free and never.
uint8_t writeRight(uint16_t a) { return static_cast<uint8_t>(a >> 8 & 0x0F); }
uint8_t rwRight(uint16_t a) { return static_cast<uint8_t>(a >> 4 & 0x0F); }
uint8_t changeRight(uint16_t a) { return static_cast<uint8_t>(a & 0x0F); }

// TDES and AES keys are both stored as 16 bytes. Only TK3DES keys take 24.
size_t keyLength(SimDESFire::KeyType t)
{
    return t == SimDESFire::KeyType::TK3DES ? 24 : 16;
}

} // namespace

const Bytes SimDESFire::DefaultUid = {0x04, 0x52, 0x7A, 0x1A, 0xC2, 0x5C, 0x80};

// Application 0 stands for the card level. Its settings 0x0F set the four bits the handlers test:
// 0x01 lets key 0 change keys, 0x02 lists without authentication, 0x04 creates and deletes without
// authentication, and 0x08 allows changing the settings. It has one all-zero TDES key.
SimDESFire::SimDESFire(Generation generation, const Bytes& uid) : m_generation(generation), m_uid(uid)
{
    addApplication(0, 0x0F, KeyType::TDES, 1);
}

// An existing application with the same aid is replaced whole, losing its files. Every key starts
// as zeros of the type's length, with version 0.
void SimDESFire::addApplication(uint32_t aid, uint8_t settings, KeyType type, int keyCount)
{
    Application app;
    app.settings = settings;
    app.keyType = type;
    for (int i = 0; i < keyCount; ++i)
        app.keys.push_back({Bytes(keyLength(type), 0), 0});
    m_apps[aid] = app;
}

// The list includes application 0.
std::vector<uint32_t> SimDESFire::applicationIds() const
{
    std::vector<uint32_t> ids;
    for (const auto& app : m_apps)
        ids.push_back(app.first);
    return ids;
}

// at() throws for an unknown aid or key number. The value is stored at whatever length is given.
void SimDESFire::setKey(uint32_t aid, uint8_t keyNo, const Bytes& value, uint8_t version)
{
    m_apps.at(aid).keys.at(keyNo) = {value, version};
}

// The file is stored as given and replaces any file with that number. Unlike createFile, this does
// not set the pending copies. The next activate or selectApplication overwrites them from the
// committed fields.
void SimDESFire::addFile(uint32_t aid, uint8_t fileNo, const File& file)
{
    m_apps.at(aid).files[fileNo] = file;
}

// Only EV2 authentication reads these: rndB only if exactly 16 bytes, ti only if exactly 4. Both
// are cleared after the next successful EV2 authentication, so each fixed pair is used once.
void SimDESFire::fixRandoms(const Bytes& rndB, const Bytes& ti)
{
    m_fixedRndB = rndB;
    m_fixedTi = ti;
}

void SimDESFire::activate()
{
    // Uncommitted changes in every application are rolled back before the session is dropped and
    // the card level is selected again.
    abortTransaction();
    dropSession();
    m_pending = Pending();
    m_selected = 0;
}

void SimDESFire::powerOff()
{
    activate();
}

// In the command paths m_selected always names an existing application. Application 0 is never
// erased, and deleting the selected application resets the selection. Several handlers dereference
// this result without a null check.
SimDESFire::Application* SimDESFire::current()
{
    auto it = m_apps.find(m_selected);
    return it == m_apps.end() ? nullptr : &it->second;
}

Bytes SimDESFire::keyValue(uint8_t keyNo) const
{
    return m_apps.at(m_selected).keys.at(keyNo).value;
}

void SimDESFire::dropSession()
{
    m_session = Session();
}

// Every application is reset, not only the selected one. Each pending copy goes back to the
// committed state and each dirty flag is cleared.
void SimDESFire::abortTransaction()
{
    for (auto& app : m_apps)
        for (auto& entry : app.second.files) {
            File& f = entry.second;
            f.pendingData = f.data;
            f.pendingValue = f.value;
            f.pendingDebits = 0;
            f.pendingRecord.reset();
            f.pendingClear = false;
            f.dirty = false;
        }
}

bool SimDESFire::masterAuthenticated() const
{
    // The session belongs to the selected application, because selectApplication drops it. Key 0
    // is therefore that application's master key.
    return m_session.kind != Session::None && m_session.keyNo == 0;
}

// A right nibble of 0x0E means free access and 0x0F means never. Any other value needs a session
// on exactly that key number, so right 3 with a session on key 3 is allowed.
bool SimDESFire::allowed(uint8_t right) const
{
    if (right == 0x0E)
        return true;
    if (right == 0x0F)
        return false;
    return m_session.kind != Session::None && m_session.keyNo == right;
}

int SimDESFire::mode(const File& f, uint8_t right) const
{
    // Free access travels plain, whatever the file's setting.
    if (right == 0x0E || m_session.kind == Session::None)
        return 0;
    // The low two bits of the file's comm setting: 0 plain, 1 MACed, 3 enciphered. createFile and
    // changeFileSettings admit only these values.
    return f.comm & 0x03;
}

// --- frames ---

bool SimDESFire::transceive4(const std::vector<uint8_t>& inf, std::vector<uint8_t>& answer)
{
    // The whole exchange, including the status byte, is recorded in m_frames. An empty frame
    // returns false and is not recorded.
    Frame frame;
    frame.command = inf;
    answer.clear();
    if (inf.empty())
        return false;
    Bytes out;
    uint16_t st;
    // Frames over 60 bytes are refused and end any chained operation.
    if (inf.size() > 60) {
        m_pending = Pending();
        st = LENGTH_ERROR;
    } else {
        st = dispatch(inf, out);
    }
    answer.push_back(static_cast<uint8_t>(st));
    // Only these three statuses carry data. Any error answer is the status byte alone.
    if (st == OK || st == ADDITIONAL_FRAME || st == NO_CHANGES)
        answer.insert(answer.end(), out.begin(), out.end());
    frame.answer = answer;
    m_frames.push_back(frame);
    return true;
}

uint16_t SimDESFire::dispatch(const Bytes& cmd, Bytes& out)
{
    if (cmd[0] == ADDITIONAL_FRAME) {
        // A copy, since the handlers below reset m_pending.
        Pending p = m_pending;
        switch (p.kind) {
        case Pending::None:
            return ILLEGAL_COMMAND;
        case Pending::Auth:
            return continueAuth(sub(cmd, 1, cmd.size()), out);
        case Pending::Version:
            return getVersion(out);
        case Pending::Answer: {
            // Each continuation frame takes up to m_maxAnswer more bytes. With 70 bytes left and
            // m_maxAnswer 59, one frame gives 59 bytes with ADDITIONAL_FRAME and the next gives 11
            // with the stored final status. An EV2 counter advances only once, at the end.
            const size_t n = std::min(m_maxAnswer, p.rest.size());
            out = sub(p.rest, 0, n);
            m_pending.rest = sub(p.rest, n, p.rest.size());
            if (m_pending.rest.empty()) {
                m_pending = Pending();
                if (p.finalStatus == OK && m_session.kind == Session::EV2)
                    ++m_session.ctr;
                return p.finalStatus;
            }
            return ADDITIONAL_FRAME;
        }
        case Pending::Write: {
            // Frame bodies are appended until the length the first frame announced is reached.
            // Overshooting the expected length is refused rather than truncated.
            m_pending.command = cat(m_pending.command, sub(cmd, 1, cmd.size()));
            if (m_pending.command.size() < m_pending.expected)
                return ADDITIONAL_FRAME;
            Bytes whole = m_pending.command;
            m_pending = Pending();
            if (whole.size() > p.expected)
                return LENGTH_ERROR;
            return finishCommand(whole, out);
        }
        }
    }
    // A new command ends whatever was running.
    m_pending = Pending();

    switch (cmd[0]) {
    case 0x0A:
    case 0x1A:
    case 0xAA:
    case 0x71:
        // Any of the four authentication bytes starts a new authentication, whatever the previous
        // state.
        return startAuth(cmd, out);
    case 0x60:
        // getVersion advances step on each call, so later continuation frames get the following
        // parts.
        m_pending.kind = Pending::Version;
        m_pending.step = 0;
        return getVersion(out);
    case 0x3D:
    case 0x3B: {
        // Writes may run over several frames: the header says how much comes.
        if (cmd.size() < 8)
            return LENGTH_ERROR;
        Application* app = current();
        if (!app || !app->files.count(cmd[1]))
            return m_selected == 0 ? PERMISSION_DENIED : FILE_NOT_FOUND;
        const File& f = app->files.at(cmd[1]);
        const size_t len = get(cmd, 5, 3);
        // The right is chosen the same way writeData chooses it, so the expected length here
        // matches what writeData will unwrap.
        const uint8_t right = allowed(writeRight(f.access)) ? writeRight(f.access) : rwRight(f.access);
        // With an EV1 AES session, 10 bytes MACed need 8 + 18 = 26 bytes, and 10 bytes enciphered
        // need 8 + 16 = 24, since 10 + 4 rounds up to 16.
        const size_t expected = 8 + wireLength(mode(f, right), len, 8);
        // A short first frame is held as a pending Write, and continuation frames complete it in
        // dispatch.
        if (cmd.size() < expected) {
            m_pending.kind = Pending::Write;
            m_pending.command = cmd;
            m_pending.expected = expected;
            return ADDITIONAL_FRAME;
        }
        if (cmd.size() > expected)
            return LENGTH_ERROR;
        return finishCommand(cmd, out);
    }
    default:
        return finishCommand(cmd, out);
    }
}

uint16_t SimDESFire::finishCommand(const Bytes& cmd, Bytes& out)
{
    uint16_t st;
    switch (cmd[0]) {
    case 0x51:
        if (m_session.kind == Session::None)
            return AUTHENTICATION_ERROR;
        // The UID is answered only inside a session, and is sent without wrap.
        out = m_uid;
        st = OK;
        break;
    case 0x6E:
        // Reports 8192 minus 32 per application, counting application 0, in 3 bytes. With two
        // applications this gives 8128.
        put(out, 8192 - 32 * static_cast<uint32_t>(m_apps.size()), 3);
        st = OK;
        break;
    case 0xFC:
        // Needs the card level selected and its key 0 authenticated. Then every application except
        // 0 is erased. Application 0 keeps its keys and files.
        if (m_selected != 0 || !masterAuthenticated())
            return m_selected != 0 ? PERMISSION_DENIED : AUTHENTICATION_ERROR;
        for (auto it = m_apps.begin(); it != m_apps.end();)
            it = it->first ? m_apps.erase(it) : std::next(it);
        st = OK;
        break;
    case 0x6A:
        return getApplicationIDs(out);
    case 0x5A:
        return selectApplication(cmd);
    case 0xCA:
        st = createApplication(cmd);
        break;
    case 0xDA:
        st = deleteApplication(cmd);
        break;
    case 0x45: {
        Application* app = current();
        // Readable without authentication when bit 0x02 is set. The second byte is the key count
        // plus 0x40 for TK3DES or 0x80 for AES, so five AES keys give 0x85.
        if (!(app->settings & 0x02) && !masterAuthenticated())
            return AUTHENTICATION_ERROR;
        out = {app->settings, static_cast<uint8_t>(app->keys.size() |
                                                   (app->keyType == KeyType::TK3DES ? 0x40 : 0) |
                                                   (app->keyType == KeyType::AES ? 0x80 : 0))};
        st = OK;
        break;
    }
    case 0x64: {
        if (cmd.size() != 2)
            return LENGTH_ERROR;
        Application* app = current();
        // The key number must exist in the selected application, and only that key's version is
        // answered.
        if (cmd[1] >= app->keys.size())
            return NO_SUCH_KEY;
        out = {app->keys[cmd[1]].version};
        st = OK;
        break;
    }
    case 0x54:
        st = changeKeySettings(cmd);
        break;
    case 0xC4:
        st = changeKey(cmd);
        break;
    case 0x6F: {
        Application* app = current();
        // File identifiers are listed only inside an application, under the same 0x02 rule as the
        // key settings.
        if (m_selected == 0)
            return PERMISSION_DENIED;
        if (!(app->settings & 0x02) && !masterAuthenticated())
            return AUTHENTICATION_ERROR;
        for (auto& f : app->files)
            out.push_back(f.first);
        st = OK;
        break;
    }
    case 0xF5:
        st = getFileSettings(cmd, out);
        break;
    case 0x5F:
        st = changeFileSettings(cmd);
        break;
    case 0xCD:
    case 0xCB:
    case 0xCC:
    case 0xC1:
    case 0xC0:
        st = createFile(cmd);
        break;
    case 0xDF:
        st = deleteFile(cmd);
        break;
    case 0xBD:
        return readData(cmd, out);
    case 0xBB:
        return readRecords(cmd, out);
    case 0x3D:
    case 0x3B:
        st = writeData(cmd, out);
        break;
    case 0x6C:
        st = getValue(cmd, out);
        break;
    case 0x0C:
    case 0xDC:
    case 0x1C:
        st = valueChange(cmd, out);
        break;
    case 0xEB:
        st = clearRecordFile(cmd, out);
        break;
    case 0xC7:
        return commit(cmd, out);
    case 0xA7:
        return abort(cmd, out);
    default:
        return ILLEGAL_COMMAND;
    }
    // An EV2 command counter advances for every successful command that ends here. Handlers that
    // return directly advance it themselves where they do so at all.
    if (st == OK && m_session.kind == Session::EV2)
        ++m_session.ctr;
    return st;
}

// --- authentication ---

uint16_t SimDESFire::startAuth(const Bytes& cmd, Bytes& out)
{
    // The old session is dropped first, so even a failed or refused authentication leaves the card
    // unauthenticated.
    dropSession();
    if (cmd.size() < 2)
        return LENGTH_ERROR;
    Application* app = current();
    if (!app)
        return APPLICATION_NOT_FOUND;
    const uint8_t keyNo = cmd[1];
    if (keyNo >= app->keys.size())
        return NO_SUCH_KEY;
    const bool aesKeys = app->keyType == KeyType::AES;
    switch (cmd[0]) {
    case 0x0A:
    case 0x1A:
        // The 0x0A form accepts only TDES keys. 0x1A accepts TDES and TK3DES but not AES.
        if (aesKeys || (cmd[0] == 0x0A && app->keyType == KeyType::TK3DES))
            return AUTHENTICATION_ERROR;
        if (cmd.size() != 2)
            return LENGTH_ERROR;
        break;
    case 0xAA:
        if (!aesKeys)
            return AUTHENTICATION_ERROR;
        if (cmd.size() != 2)
            return LENGTH_ERROR;
        break;
    case 0x71:
        if (m_generation != Generation::EV2)
            return ILLEGAL_COMMAND;
        if (!aesKeys)
            return AUTHENTICATION_ERROR;
        // Byte 2 gives the length of the reader's capability bytes that follow: with cmd[2] = 2
        // the command must be exactly 5 bytes.
        if (cmd.size() < 3 || cmd.size() != 3u + cmd[2])
            return LENGTH_ERROR;
        break;
    default:
        return ILLEGAL_COMMAND;
    }
    const Bytes key = app->keys[keyNo].value;
    const bool aes = aesKeys;
    // The challenge is 16 bytes for AES and TK3DES and 8 for TDES.
    const size_t rndLen = aes || app->keyType == KeyType::TK3DES ? 16 : 8;
    Pending p;
    p.kind = Pending::Auth;
    p.authCmd = cmd[0];
    p.keyNo = keyNo;
    p.rndB = randomBytes(rndLen);
    if (cmd[0] == 0x71) {
        // A fixed rndB applies only to the EV2 form.
        if (m_fixedRndB.size() == 16)
            p.rndB = m_fixedRndB;
        p.pcdCap = sub(cmd, 3, cmd[2]);
        // The capability bytes are cut or zero-filled to exactly 6, the size echoed in the card's
        // final answer.
        p.pcdCap.resize(6, 0);
        // EV2 uses zero-IV CBC with no chaining between steps.
        out = cbc0(true, true, key, p.rndB);
    } else if (cmd[0] == 0x0A) {
        // The 0x0A form enciphers rndB as one block, with the key spread to triple DES by block.
        out = block(false, true, key, p.rndB);
    } else {
        // For the ISO and AES forms the IV starts at zero and is kept in Pending. continueAuth
        // then continues the chain from the card's own ciphertext.
        p.iv.assign(aes ? 16 : 8, 0);
        out = cbc(aes, true, key, p.iv, p.rndB);
    }
    m_pending = p;
    return ADDITIONAL_FRAME;
}

uint16_t SimDESFire::continueAuth(const Bytes& data, Bytes& out)
{
    // The pending step is consumed before any check, so every failure needs a fresh
    // authentication.
    Pending p = m_pending;
    m_pending = Pending();
    Application* app = current();
    const Bytes key = app->keys.at(p.keyNo).value;
    const bool aes = app->keyType == KeyType::AES;
    const size_t n = p.rndB.size();
    // The reader sends rndA followed by rotated rndB, twice the challenge length: 16 bytes for
    // TDES, 32 otherwise.
    if (data.size() != 2 * n)
        return LENGTH_ERROR;
    Bytes rndA, rndBRot;
    if (p.authCmd == 0x0A) {
        Bytes plain = legacyFromReader(key, data);
        rndA = sub(plain, 0, 8);
        rndBRot = sub(plain, 8, 8);
    } else if (p.authCmd == 0x71) {
        Bytes plain = cbc0(true, false, key, data);
        rndA = sub(plain, 0, 16);
        rndBRot = sub(plain, 16, 16);
    } else {
        Bytes plain = cbc(aes, false, key, p.iv, data);
        rndA = sub(plain, 0, n);
        rndBRot = sub(plain, n, n);
    }
    // The reader must have deciphered rndB correctly. Otherwise no session is set up.
    if (rndBRot != rotl(p.rndB))
        return AUTHENTICATION_ERROR;

    Session s;
    s.keyNo = p.keyNo;
    const Bytes a = rndA, b = p.rndB;
    if (p.authCmd == 0x71) {
        s.kind = Session::EV2;
        // TI comes from fixRandoms if set, otherwise at random.
        s.ti = m_fixedTi.size() == 4 ? m_fixedTi : randomBytes(4);
        // The answer is TI (4), rotated rndA (16), six zero bytes and the 6 capability bytes, 32
        // bytes in all, enciphered with a zero IV.
        Bytes plain = cat(cat(s.ti, rotl(rndA)), cat(Bytes(6, 0), p.pcdCap));
        out = cbc0(true, true, key, plain);
        // Session vectors of NXP's EV2 secure messaging.
        auto sv = [&](uint8_t x, uint8_t y) {
            // Each vector is 6 label bytes, rndA[0..1], rndA[2..7] XOR rndB[0..5], rndB[6..15] and
            // rndA[8..15]: 6 + 2 + 6 + 10 + 8 = 32 bytes.
            Bytes v = {x, y, 0x00, 0x01, 0x00, 0x80};
            v = cat(v, sub(a, 0, 2));
            v = cat(v, xorb(sub(a, 2, 6), sub(b, 0, 6)));
            v = cat(v, sub(b, 6, 10));
            return cat(v, sub(a, 8, 8));
        };
        // Both session keys are CMACs under the authentication key. Only the two label bytes
        // differ between them.
        s.encKey = cmac(true, key, sv(0xA5, 0x5A));
        s.macKey = cmac(true, key, sv(0x5A, 0xA5));
        s.ctr = 0;
        // The fixed randoms are one-shot and are cleared here.
        m_fixedRndB.clear();
        m_fixedTi.clear();
    } else {
        // The 0x0A form gives a Legacy session, AES keys give Aes and the rest give Iso. wrap and
        // unwrap pick their formats from this kind.
        s.kind = p.authCmd == 0x0A ? Session::Legacy : (aes ? Session::Aes : Session::Iso);
        if (p.authCmd == 0x0A)
            out = block(false, true, key, rotl(rndA));
        else
            out = cbc(aes, true, key, p.iv, rotl(rndA));
        // EV1 session keys.
        Bytes sk = cat(sub(a, 0, 4), sub(b, 0, 4));
        // A 16-byte key with equal halves works as single DES. Its 8-byte session key
        // rndA[0..3]|rndB[0..3] is then doubled to 16 bytes.
        const bool singleDes = !aes && key.size() == 16 && std::equal(key.begin(), key.begin() + 8, key.begin() + 8);
        if (singleDes)
            sk = cat(sk, sk);
        else if (app->keyType == KeyType::TK3DES)
            sk = cat(cat(cat(sk, sub(a, 6, 4)), cat(sub(b, 6, 4), sub(a, 12, 4))), sub(b, 12, 4));
        else
            sk = cat(cat(sk, sub(a, n - 4, 4)), sub(b, n - 4, 4));
        s.key = sk;
        // The session IV starts at zero. The CMACs in unwrap and wrap and the encipherment then
        // carry it on across commands.
        s.iv.assign(aes ? 16 : 8, 0);
    }
    m_session = s;
    return OK;
}

// --- card and application level ---

uint16_t SimDESFire::getVersion(Bytes& out)
{
    const bool ev2 = m_generation == Generation::EV2;
    // Step 0 comes from dispatch and steps 1 and 2 from continuation frames. The first two parts
    // answer ADDITIONAL_FRAME, and the third answers the UID with seven fixed bytes and OK.
    switch (m_pending.step++) {
    case 0:
        out = {0x04, 0x01, 0x01, static_cast<uint8_t>(ev2 ? 0x12 : 0x01), 0x00, 0x18, 0x05};
        return ADDITIONAL_FRAME;
    case 1:
        out = {0x04, 0x01, 0x01, static_cast<uint8_t>(ev2 ? 0x02 : 0x01), static_cast<uint8_t>(ev2 ? 0x00 : 0x04),
               0x18, 0x05};
        return ADDITIONAL_FRAME;
    default:
        m_pending = Pending();
        out = cat(m_uid, {0xBA, 0x34, 0xC9, 0x52, 0x30, 0x37, 0x19});
        if (m_session.kind == Session::EV2)
            ++m_session.ctr;
        return OK;
    }
}

uint16_t SimDESFire::getApplicationIDs(Bytes& out)
{
    // Only at card level. Listing needs bit 0x02 of application 0 or its master key. Application 0
    // itself is left out, and each identifier takes 3 little-endian bytes.
    if (m_selected != 0)
        return PERMISSION_DENIED;
    if (!(m_apps.at(0).settings & 0x02) && !masterAuthenticated())
        return AUTHENTICATION_ERROR;
    Bytes all;
    for (auto& app : m_apps)
        if (app.first)
            put(all, app.first, 3);
    // 19 identifiers fill one answer frame.
    const size_t first = std::min<size_t>(all.size(), 57);
    out = sub(all, 0, first);
    // Identifiers beyond the first 57 bytes are chained through the Answer path in dispatch, in
    // chunks of m_maxAnswer.
    if (first < all.size()) {
        m_pending.kind = Pending::Answer;
        m_pending.rest = sub(all, first, all.size());
        m_pending.finalStatus = OK;
        return ADDITIONAL_FRAME;
    }
    if (m_session.kind == Session::EV2)
        ++m_session.ctr;
    return OK;
}

uint16_t SimDESFire::selectApplication(const Bytes& cmd)
{
    // The command byte plus a 3-byte little-endian aid.
    if (cmd.size() != 4)
        return LENGTH_ERROR;
    const uint32_t aid = get(cmd, 1, 3);
    if (!m_apps.count(aid))
        return APPLICATION_NOT_FOUND;
    // Even reselecting the current application rolls back uncommitted changes and ends the
    // session.
    abortTransaction();
    dropSession();
    m_selected = aid;
    return OK;
}

uint16_t SimDESFire::createApplication(const Bytes& cmd)
{
    // The command byte, 3-byte aid, settings byte and key byte.
    if (cmd.size() != 6)
        return LENGTH_ERROR;
    if (m_selected != 0)
        return PERMISSION_DENIED;
    if (!(m_apps.at(0).settings & 0x04) && !masterAuthenticated())
        return AUTHENTICATION_ERROR;
    const uint32_t aid = get(cmd, 1, 3);
    // The low nibble of the key byte is the key count, 1 to 14. Its top two bits choose the type:
    // 0x80 AES, 0x40 TK3DES, anything else TDES. So 0x85 gives five AES keys.
    const int keys = cmd[5] & 0x0F;
    if (aid == 0 || keys == 0 || keys > 14)
        return PARAMETER_ERROR;
    if (m_apps.count(aid))
        return DUPLICATE_ERROR;
    // m_apps counts application 0, so creation stops once 29 entries exist, which leaves 28
    // applications besides the card level.
    if (m_apps.size() > 28)
        return COUNT_ERROR;
    const KeyType type = (cmd[5] & 0xC0) == 0x80 ? KeyType::AES
                         : (cmd[5] & 0xC0) == 0x40 ? KeyType::TK3DES
                                                   : KeyType::TDES;
    addApplication(aid, cmd[4], type, keys);
    return OK;
}

uint16_t SimDESFire::deleteApplication(const Bytes& cmd)
{
    if (cmd.size() != 4)
        return LENGTH_ERROR;
    const uint32_t aid = get(cmd, 1, 3);
    if (aid == 0)
        return PARAMETER_ERROR;
    if (!m_apps.count(aid))
        return APPLICATION_NOT_FOUND;
    // Deletion is allowed from the card level with its master key or with bit 0x04 of application
    // 0 set. From inside the application it needs that application's own key 0.
    const bool byPicc = m_selected == 0 && (masterAuthenticated() || (m_apps.at(0).settings & 0x04));
    const bool byApp = m_selected == aid && masterAuthenticated();
    if (!byPicc && !byApp)
        return AUTHENTICATION_ERROR;
    m_apps.erase(aid);
    // Deleting the selected application returns to the card level without a session.
    if (m_selected == aid) {
        m_selected = 0;
        dropSession();
    }
    return OK;
}

// Checks and strips the protection of incoming data, and returns nullopt on any size, MAC or CRC
// mismatch. The header is covered by the MAC or CRC along with the data. Plain and MACed data must
// be exactly the expected length. Enciphered data must only hold the data and its CRC, and the
// bytes after them are not checked.
std::optional<Bytes> SimDESFire::unwrap(int mode, const Bytes& header, const Bytes& wire, size_t plainLen)
{
    const Session& s = m_session;
    if (mode == 0)
        return wire.size() == plainLen ? std::optional<Bytes>(wire) : std::nullopt;
    const bool aes = s.kind == Session::Aes;
    if (mode == 1) {
        switch (s.kind) {
        case Session::Legacy: {
            if (wire.size() != plainLen + 4)
                return std::nullopt;
            Bytes data = sub(wire, 0, plainLen);
            // The legacy MAC covers the header and data and takes no IV.
            if (legacyMac(s.key, cat(header, data)) != sub(wire, plainLen, 4))
                return std::nullopt;
            return data;
        }
        case Session::Iso:
        case Session::Aes: {
            if (wire.size() != plainLen + 8)
                return std::nullopt;
            Bytes data = sub(wire, 0, plainLen);
            Bytes full = cmac(aes, s.key, cat(header, data), s.iv);
            // The chained IV advances to the full CMAC before the comparison, so it moves on even
            // when the MAC does not match.
            m_session.iv = full;
            if (sub(full, 0, 8) != sub(wire, plainLen, 8))
                return std::nullopt;
            return data;
        }
        case Session::EV2: {
            if (wire.size() != plainLen + 8)
                return std::nullopt;
            Bytes data = sub(wire, 0, plainLen);
            if (!ev2CheckCommandMac(cat(header, data), sub(wire, plainLen, 8)))
                return std::nullopt;
            return data;
        }
        case Session::None:
            break;
        }
        return std::nullopt;
    }
    // Enciphered.
    switch (s.kind) {
    case Session::Legacy: {
        if (wire.empty() || wire.size() % 8)
            return std::nullopt;
        // Legacy encipherment uses the per-block reader transform. Its CRC16 covers the data only,
        // not the header.
        Bytes plain = legacyFromReader(s.key, wire);
        if (plain.size() < plainLen + 2)
            return std::nullopt;
        Bytes data = sub(plain, 0, plainLen), crc;
        put(crc, crc16(data), 2);
        if (sub(plain, plainLen, 2) != crc)
            return std::nullopt;
        return data;
    }
    case Session::Iso:
    case Session::Aes: {
        const size_t bs = aes ? 16 : 8;
        if (wire.empty() || wire.size() % bs)
            return std::nullopt;
        // ISO and AES decipher on the session IV chain. Their CRC32 covers the header and the
        // data.
        Bytes plain = cbc(aes, false, s.key, m_session.iv, wire);
        if (plain.size() < plainLen + 4)
            return std::nullopt;
        Bytes data = sub(plain, 0, plainLen), crc;
        put(crc, crc32(cat(header, data)), 4);
        if (sub(plain, plainLen, 4) != crc)
            return std::nullopt;
        return data;
    }
    // EV2 encipherment is not handled and gives nullopt. readData and writeData refuse that mode
    // earlier, while changeKeySettings and changeFileSettings report INTEGRITY_ERROR.
    case Session::EV2:
    case Session::None:
        break;
    }
    return std::nullopt;
}

// Protects outgoing answer data in the same session formats, with a status byte of 0x00 folded
// into the MAC or CRC. Called with empty data in MAC mode, it gives just the MAC, which writes and
// value changes send as their whole answer.
Bytes SimDESFire::wrap(int mode, const Bytes& data)
{
    const Session& s = m_session;
    if (mode == 0)
        return data;
    const bool aes = s.kind == Session::Aes;
    if (mode == 1) {
        switch (s.kind) {
        case Session::Legacy:
            return cat(data, legacyMac(s.key, cat({0x00}, data)));
        case Session::Iso:
        case Session::Aes: {
            // The MAC covers the data followed by the 0x00 status, and the session IV advances to
            // the full CMAC.
            Bytes full = cmac(aes, s.key, cat(data, {0x00}), s.iv);
            m_session.iv = full;
            return cat(data, sub(full, 0, 8));
        }
        case Session::EV2:
            return cat(data, ev2ResponseMac(data));
        case Session::None:
            break;
        }
        return data;
    }
    switch (s.kind) {
    case Session::Legacy: {
        Bytes plain = data;
        put(plain, crc16(data), 2);
        padZero(plain, 8);
        // Legacy answers are the data plus CRC16, zero-padded, under a fresh zero IV with no
        // chaining.
        return cbc0(false, true, s.key, plain);
    }
    case Session::Iso:
    case Session::Aes: {
        Bytes plain = data;
        put(plain, crc32(cat(data, {0x00})), 4);
        padZero(plain, aes ? 16 : 8);
        // ISO and AES answers carry a CRC32 over the data and status and are enciphered on the
        // chained session IV.
        return cbc(aes, true, s.key, m_session.iv, plain);
    }
    case Session::EV2:
    case Session::None:
        break;
    }
    return data;
}

// Gives the size of protected data on the wire. MACing adds 4 bytes in legacy sessions and 8
// otherwise. Encipherment rounds data plus CRC up to whole blocks: 5 bytes legacy give 7, rounded
// to 8; 12 bytes AES give 16; 13 bytes AES give 17, rounded to 32.
size_t SimDESFire::wireLength(int mode, size_t plain, size_t headerLen) const
{
    (void)headerLen;
    switch (mode) {
    case 1:
        return plain + (m_session.kind == Session::Legacy ? 4 : 8);
    case 3: {
        const bool legacy = m_session.kind == Session::Legacy;
        const size_t bs = m_session.kind == Session::Aes ? 16 : 8;
        size_t n = plain + (legacy ? 2 : 4);
        return (n + bs - 1) / bs * bs;
    }
    default:
        return plain;
    }
}

// cmdWithoutMac must hold at least the command byte. The MAC input puts the 2-byte little-endian
// counter and TI between that byte and the rest.
bool SimDESFire::ev2CheckCommandMac(const Bytes& cmdWithoutMac, const Bytes& mac)
{
    // Cmd || CmdCtr || TI || header and data.
    Bytes in{cmdWithoutMac[0]};
    put(in, m_session.ctr, 2);
    in = cat(in, m_session.ti);
    in = cat(in, sub(cmdWithoutMac, 1, cmdWithoutMac.size()));
    return macT(m_session.macKey, in) == mac;
}

Bytes SimDESFire::ev2ResponseMac(const Bytes& data)
{
    Bytes in{0x00};
    // The answer MAC uses the counter value after this command, ctr + 1. Callers advance
    // m_session.ctr afterwards, so with ctr 4 the MAC uses 5 and the counter then becomes 5.
    put(in, static_cast<uint16_t>(m_session.ctr + 1), 2);
    in = cat(in, m_session.ti);
    in = cat(in, data);
    return macT(m_session.macKey, in);
}

uint16_t SimDESFire::changeKeySettings(const Bytes& cmd)
{
    Application* app = current();
    // Needs the selected application's key 0 and its bit 0x08. The single new settings byte must
    // come enciphered.
    if (!masterAuthenticated())
        return AUTHENTICATION_ERROR;
    if (!(app->settings & 0x08))
        return PERMISSION_DENIED;
    auto plain = unwrap(3, {0x54}, sub(cmd, 1, cmd.size()), 1);
    if (!plain)
        return INTEGRITY_ERROR;
    app->settings = (*plain)[0];
    return OK;
}

uint16_t SimDESFire::changeKey(const Bytes& cmd)
{
    if (cmd.size() < 3)
        return LENGTH_ERROR;
    Application* app = current();
    if (m_session.kind == Session::None)
        return AUTHENTICATION_ERROR;
    // The top two bits of byte 1 are masked off, so only the low six bits choose the key.
    const uint8_t keyNo = cmd[1] & 0x3F;
    if (keyNo >= app->keys.size())
        return NO_SUCH_KEY;
    // The high nibble of the settings names the key allowed to change other keys. With settings
    // 0x2B, changing key 3 needs a session on key 2.
    const uint8_t rights = app->settings >> 4;
    // Key 0, and any key at card level, can be changed only by a key-0 session with settings bit
    // 0x01 set.
    if (keyNo == 0 || m_selected == 0) {
        if (m_session.keyNo != 0 || !(app->settings & 0x01))
            return PERMISSION_DENIED;
    } else if (rights == 0x0F) {
        return PERMISSION_DENIED;
    } else if (rights == 0x0E ? m_session.keyNo != keyNo : m_session.keyNo != rights) {
        return AUTHENTICATION_ERROR;
    }
    // Changing a key other than the authenticated one sends the new key XORed with the old one. A
    // second CRC then covers the new key alone.
    const bool other = keyNo != m_session.keyNo;
    const size_t keyLen = keyLength(app->keyType);
    const bool aes = app->keyType == KeyType::AES;
    // AES bodies carry one extra byte, the new key version.
    const size_t bodyLen = keyLen + (aes ? 1 : 0);
    const Bytes wire = sub(cmd, 2, cmd.size());
    Bytes plain, body;
    if (m_session.kind == Session::Legacy) {
        if (wire.empty() || wire.size() % 8)
            return LENGTH_ERROR;
        plain = legacyFromReader(m_session.key, wire);
        body = sub(plain, 0, keyLen);
        Bytes crc;
        put(crc, crc16(body), 2);
        // The legacy CRC16 covers only the body, not the command bytes.
        if (sub(plain, keyLen, 2) != crc)
            return INTEGRITY_ERROR;
        if (other) {
            Bytes newKey = xorb(body, keyValue(keyNo));
            Bytes crc2;
            put(crc2, crc16(newKey), 2);
            if (sub(plain, keyLen + 2, 2) != crc2)
                return INTEGRITY_ERROR;
        }
    } else if (m_session.kind == Session::Iso || m_session.kind == Session::Aes) {
        const size_t bs = m_session.kind == Session::Aes ? 16 : 8;
        if (wire.empty() || wire.size() % bs)
            return LENGTH_ERROR;
        plain = cbc(m_session.kind == Session::Aes, false, m_session.key, m_session.iv, wire);
        body = sub(plain, 0, bodyLen);
        Bytes crc;
        // The ISO/AES CRC32 covers the command byte, the unmasked key-number byte and the body.
        // For an AES change of another key, 17 + 4 + 4 = 25 bytes are enciphered in 32.
        put(crc, crc32(cat(sub(cmd, 0, 2), body)), 4);
        if (sub(plain, bodyLen, 4) != crc)
            return INTEGRITY_ERROR;
        if (other) {
            Bytes newKey = xorb(sub(body, 0, keyLen), keyValue(keyNo));
            Bytes crc2;
            put(crc2, crc32(newKey), 4);
            if (sub(plain, bodyLen + 4, 4) != crc2)
                return INTEGRITY_ERROR;
        }
    } else {
        // EV2 ChangeKey needs full encipherment, which this model leaves out.
        return ILLEGAL_COMMAND;
    }
    Key k;
    // For another key, the stored value is the body XOR the old key. Only AES keys take a version.
    // The others get 0.
    k.value = other ? xorb(sub(body, 0, keyLen), keyValue(keyNo)) : sub(body, 0, keyLen);
    k.version = aes ? body[keyLen] : 0;
    app->keys[keyNo] = k;
    // Changing the authenticated key itself ends the session.
    if (!other)
        dropSession();
    return OK;
}

// --- files ---

uint16_t SimDESFire::getFileSettings(const Bytes& cmd, Bytes& out)
{
    if (cmd.size() != 2)
        return LENGTH_ERROR;
    Application* app = current();
    if (m_selected == 0)
        return PERMISSION_DENIED;
    if (!app->files.count(cmd[1]))
        return FILE_NOT_FOUND;
    const File& f = app->files.at(cmd[1]);
    // The answer is type, comm, 2-byte access, then type-specific fields, all sent plain. Types 0
    // and 1 give the size, type 2 the bounds, limit and a flag byte (bit 0 limited credit, bit 1
    // free value read), and types 3 and 4 give record size, maximum and current count.
    out = {f.type, f.comm};
    put(out, f.access, 2);
    switch (f.type) {
    case 0:
    case 1:
        put(out, static_cast<uint32_t>(f.data.size()), 3);
        break;
    case 2:
        put(out, static_cast<uint32_t>(f.lower), 4);
        put(out, static_cast<uint32_t>(f.upper), 4);
        put(out, static_cast<uint32_t>(f.limitedCreditValue), 4);
        out.push_back(static_cast<uint8_t>((f.limitedCreditEnabled ? 1 : 0) | (f.freeGetValue ? 2 : 0)));
        break;
    default:
        put(out, f.recordSize, 3);
        put(out, f.maxRecords, 3);
        put(out, static_cast<uint32_t>(f.records.size()), 3);
        break;
    }
    return OK;
}

uint16_t SimDESFire::changeFileSettings(const Bytes& cmd)
{
    if (cmd.size() < 2)
        return LENGTH_ERROR;
    Application* app = current();
    if (!app->files.count(cmd[1]))
        return FILE_NOT_FOUND;
    File& f = app->files.at(cmd[1]);
    // Only the change right governs this, and its holder sends comm plus 2-byte access, 3 bytes in
    // all. With a free right they come plain, so a bad size gives LENGTH_ERROR.
    const uint8_t right = changeRight(f.access);
    if (!allowed(right))
        return right == 0x0F ? PERMISSION_DENIED : AUTHENTICATION_ERROR;
    // A key-protected change travels enciphered.
    auto plain = unwrap(right == 0x0E ? 0 : 3, sub(cmd, 0, 2), sub(cmd, 2, cmd.size()), 3);
    if (!plain)
        return right == 0x0E ? LENGTH_ERROR : INTEGRITY_ERROR;
    // A comm value of 2, or any other outside 0, 1 and 3, is refused before anything changes.
    if ((*plain)[0] != 0 && (*plain)[0] != 1 && (*plain)[0] != 3)
        return PARAMETER_ERROR;
    f.comm = (*plain)[0];
    f.access = static_cast<uint16_t>(get(*plain, 1, 2));
    return OK;
}

uint16_t SimDESFire::createFile(const Bytes& cmd)
{
    // The expected sizes are 18 bytes for a value file (command, number, comm, access 2, lower 4,
    // upper 4, value 4, flags 1), 11 for record files (sizes of 3 bytes each) and 8 for data
    // files.
    const size_t want = cmd[0] == 0xCC ? 18 : cmd[0] == 0xC1 || cmd[0] == 0xC0 ? 11 : 8;
    if (cmd.size() != want)
        return LENGTH_ERROR;
    if (m_selected == 0)
        return PERMISSION_DENIED;
    Application* app = current();
    if (!(app->settings & 0x04) && !masterAuthenticated())
        return AUTHENTICATION_ERROR;
    const uint8_t no = cmd[1];
    // File numbers run 0 to 31. Comm must be 0, 1 or 3.
    if (no > 31 || (cmd[2] != 0 && cmd[2] != 1 && cmd[2] != 3))
        return PARAMETER_ERROR;
    if (app->files.count(no))
        return DUPLICATE_ERROR;
    File f;
    f.comm = cmd[2];
    f.access = static_cast<uint16_t>(get(cmd, 3, 2));
    switch (cmd[0]) {
    case 0xCD:
    case 0xCB:
        // In writeData, type 0 is written straight into committed data and type 1 is held until
        // commit.
        f.type = cmd[0] == 0xCD ? 0 : 1;
        f.data.assign(get(cmd, 5, 3), 0);
        // The size is read from 3 bytes, so it can exceed 4096 before this check.
        if (f.data.size() > 4096)
            return PARAMETER_ERROR;
        break;
    case 0xCC:
        f.type = 2;
        f.lower = static_cast<int32_t>(get(cmd, 5, 4));
        f.upper = static_cast<int32_t>(get(cmd, 9, 4));
        f.value = static_cast<int32_t>(get(cmd, 13, 4));
        f.limitedCreditEnabled = cmd[17] & 0x01;
        f.freeGetValue = cmd[17] & 0x02;
        // The bounds and value are signed 32-bit, and the value must lie within lower and upper.
        if (f.lower > f.upper || f.value < f.lower || f.value > f.upper)
            return PARAMETER_ERROR;
        break;
    default:
        f.type = cmd[0] == 0xC1 ? 3 : 4;
        f.recordSize = get(cmd, 5, 3);
        f.maxRecords = get(cmd, 8, 3);
        // A type 4 file keeps one slot free, so it needs at least two records: commit drops the
        // oldest once maxRecords − 1 are held.
        if (!f.recordSize || !f.maxRecords || (f.type == 4 && f.maxRecords < 2))
            return PARAMETER_ERROR;
        break;
    }
    // Pending copies start equal to the committed state.
    f.pendingData = f.data;
    f.pendingValue = f.value;
    app->files[no] = f;
    return OK;
}

uint16_t SimDESFire::deleteFile(const Bytes& cmd)
{
    if (cmd.size() != 2)
        return LENGTH_ERROR;
    Application* app = current();
    if (m_selected == 0)
        return PERMISSION_DENIED;
    if (!(app->settings & 0x04) && !masterAuthenticated())
        return AUTHENTICATION_ERROR;
    // The number of erased entries tells whether the file existed.
    if (!app->files.erase(cmd[1]))
        return FILE_NOT_FOUND;
    return OK;
}

uint16_t SimDESFire::readData(const Bytes& cmd, Bytes& out)
{
    Application* app = current();
    if (m_selected == 0)
        return PERMISSION_DENIED;
    const bool ev2 = m_session.kind == Session::EV2;
    if (cmd.size() < 2 || !app->files.count(cmd[1]))
        return cmd.size() < 2 ? LENGTH_ERROR : FILE_NOT_FOUND;
    const File& f = app->files.at(cmd[1]);
    // Data reads (0xBD) and record reads (0xBB) share this path. The command must match the file
    // type.
    const bool record = cmd[0] == 0xBB;
    if (record != (f.type >= 3))
        return PERMISSION_DENIED;
    // The read right is used if held, otherwise read-write. With access 0x1230 and a session on
    // key 3, read right 1 fails and right 3 is used.
    const uint8_t right = allowed(readRight(f.access)) ? readRight(f.access) : rwRight(f.access);
    if (!allowed(right))
        return AUTHENTICATION_ERROR;
    const int m = mode(f, right);
    if (ev2 && m == 3)
        return PERMISSION_DENIED;
    // In an EV2 session, a MACed read carries an 8-byte command MAC after the 8-byte header. A bad
    // MAC ends the session.
    const size_t macLen = ev2 && m == 1 ? 8 : 0;
    if (cmd.size() != 8 + macLen)
        return LENGTH_ERROR;
    if (macLen && !ev2CheckCommandMac(sub(cmd, 0, 8), sub(cmd, 8, 8))) {
        dropSession();
        return INTEGRITY_ERROR;
    }
    const uint32_t offset = get(cmd, 2, 3), n = get(cmd, 5, 3);
    Bytes data;
    if (!record) {
        const Bytes& src = f.data;
        // Offset may equal the size, and length 0 means up to the end. So a 32-byte file read at
        // offset 32 with length 0 gives no data and OK. Reads see only committed data.
        if (offset > src.size() || (n && offset + n > src.size()))
            return BOUNDARY_ERROR;
        data = sub(src, offset, n ? n : src.size() - offset);
    } else {
        const size_t total = f.records.size();
        if (offset >= total)
            return BOUNDARY_ERROR;
        // Records count back from the newest (offset 0), and the result runs oldest first. With 5
        // records, offset 1 and count 2, records[2] and records[3] are returned, leaving out the
        // newest. Count 0 takes everything from offset back to the oldest.
        const size_t count = n ? n : total - offset;
        if (count > total - offset)
            return BOUNDARY_ERROR;
        for (size_t i = total - offset - count; i < total - offset; ++i)
            data = cat(data, f.records[i]);
    }
    Bytes all = wrap(m, data);
    // Wrapped answers over m_maxAnswer are split, and the rest is served by the Answer path in
    // dispatch, which advances an EV2 counter at the end.
    if (all.size() > m_maxAnswer) {
        out = sub(all, 0, m_maxAnswer);
        m_pending.kind = Pending::Answer;
        m_pending.rest = sub(all, m_maxAnswer, all.size());
        m_pending.finalStatus = OK;
        return ADDITIONAL_FRAME;
    }
    out = all;
    // readData returns straight from finishCommand, so it advances the EV2 counter itself.
    if (ev2)
        ++m_session.ctr;
    return OK;
}

uint16_t SimDESFire::readRecords(const Bytes& cmd, Bytes& out)
{
    // Shares readData, whose type check keeps record reads to record files.
    const uint16_t status = readData(cmd, out);
    // Asked for a record it does not hold, an EV1 session ends as with any
    // error (the EV2 session's counter rules are modelled apart).
    if (status == BOUNDARY_ERROR && m_session.kind != Session::EV2)
        dropSession();
    return status;
}

uint16_t SimDESFire::writeData(const Bytes& cmd, Bytes& out)
{
    Application* app = current();
    // Reached only through dispatch, which has already checked that the file exists, so at() finds
    // it.
    File& f = app->files.at(cmd[1]);
    const bool record = cmd[0] == 0x3B;
    if (record != (f.type >= 3) || f.type == 2)
        return PERMISSION_DENIED;
    const uint8_t right = allowed(writeRight(f.access)) ? writeRight(f.access) : rwRight(f.access);
    if (!allowed(right))
        return AUTHENTICATION_ERROR;
    const int m = mode(f, right);
    if (m_session.kind == Session::EV2 && m == 3)
        return PERMISSION_DENIED;
    const uint32_t offset = get(cmd, 2, 3), n = get(cmd, 5, 3);
    // n is the plain length, and unwrap requires the wire part to match it exactly for plain and
    // MAC modes.
    auto data = unwrap(m, sub(cmd, 0, 8), sub(cmd, 8, cmd.size()), n);
    if (!data) {
        // Only EV2 sessions end on a bad MAC or CRC here. EV1 sessions stay open.
        if (m_session.kind == Session::EV2)
            dropSession();
        return INTEGRITY_ERROR;
    }
    if (!record) {
        // The bounds are checked after unwrap, so a chained ISO/AES IV has already advanced even
        // when the write is refused.
        if (offset + n > f.data.size() || n == 0)
            return n == 0 ? LENGTH_ERROR : BOUNDARY_ERROR;
        // Type 0 writes land in committed data at once, and pendingData is refreshed to match.
        // Type 1 writes stay pending and mark the file for commit.
        Bytes& dst = f.type == 0 ? f.data : f.pendingData;
        std::copy(data->begin(), data->end(), dst.begin() + offset);
        if (f.type == 1)
            f.dirty = true;
        else
            f.pendingData = f.data;
        if (m == 1)
            out = wrap(1, {});
        return OK;
    }
    if (offset + n > f.recordSize || n == 0)
        return n == 0 ? LENGTH_ERROR : BOUNDARY_ERROR;
    const size_t usable = f.type == 4 ? f.maxRecords - 1 : f.maxRecords;
    // A full linear file refuses a new record unless this transaction already holds one or has a
    // clear pending. Cyclic files are never refused.
    if (!f.pendingRecord && f.type == 3 && f.records.size() >= usable && !f.pendingClear)
        return BOUNDARY_ERROR;
    // Each transaction holds one pending record. Later writes patch the same record at their
    // offsets.
    if (!f.pendingRecord)
        f.pendingRecord = Bytes(f.recordSize, 0);
    std::copy(data->begin(), data->end(), f.pendingRecord->begin() + offset);
    f.dirty = true;
    if (m == 1)
        out = wrap(1, {});
    return OK;
}

uint16_t SimDESFire::getValue(const Bytes& cmd, Bytes& out)
{
    if (cmd.size() != 2)
        return LENGTH_ERROR;
    Application* app = current();
    if (m_selected == 0)
        return PERMISSION_DENIED;
    if (!app->files.count(cmd[1]))
        return FILE_NOT_FOUND;
    const File& f = app->files.at(cmd[1]);
    if (f.type != 2)
        return PERMISSION_DENIED;
    uint8_t right = readRight(f.access);
    // The first held right among read, write and read-write decides the mode.
    for (uint8_t r : {readRight(f.access), writeRight(f.access), rwRight(f.access)})
        if (allowed(r)) {
            right = r;
            break;
        }
    // With freeGetValue set, anyone may read the value, and it is then sent plain. EV2 sessions
    // also get it plain. The committed value is read, not the pending one.
    if (!allowed(right) && !f.freeGetValue)
        return AUTHENTICATION_ERROR;
    Bytes v;
    put(v, static_cast<uint32_t>(f.value), 4);
    out = wrap(f.freeGetValue && !allowed(right) ? 0 : (m_session.kind == Session::EV2 ? 0 : mode(f, right)), v);
    return OK;
}

uint16_t SimDESFire::valueChange(const Bytes& cmd, Bytes& out)
{
    if (cmd.size() < 2)
        return LENGTH_ERROR;
    Application* app = current();
    if (m_selected == 0)
        return PERMISSION_DENIED;
    if (!app->files.count(cmd[1]))
        return FILE_NOT_FOUND;
    File& f = app->files.at(cmd[1]);
    if (f.type != 2)
        return PERMISSION_DENIED;
    uint8_t right;
    // 0x0C adds and needs read-write. 0xDC subtracts and accepts any of read, write or read-write.
    // 0x1C adds under the limited-credit rule and needs write or read-write.
    if (cmd[0] == 0x0C) {
        right = rwRight(f.access);
    } else if (cmd[0] == 0xDC) {
        right = readRight(f.access);
        for (uint8_t r : {readRight(f.access), writeRight(f.access), rwRight(f.access)})
            if (allowed(r)) {
                right = r;
                break;
            }
    } else {
        right = allowed(writeRight(f.access)) ? writeRight(f.access) : rwRight(f.access);
    }
    if (!allowed(right))
        return AUTHENTICATION_ERROR;
    // EV2 sessions send the amount plain.
    int m = m_session.kind == Session::EV2 ? 0 : mode(f, right);
    // LimitedCredit always travels as the file's setting says.
    auto data = unwrap(m, sub(cmd, 0, 2), sub(cmd, 2, cmd.size()), 4);
    if (!data)
        return m == 0 ? LENGTH_ERROR : INTEGRITY_ERROR;
    // The amount is 4 little-endian bytes read as signed, and negative amounts are refused.
    const int64_t amount = static_cast<int32_t>(get(*data, 0, 4));
    if (amount < 0)
        return PARAMETER_ERROR;
    // Changes build on the pending value, so several in one transaction add up and each is checked
    // against the bounds. Starting at 10 with lower 0, two debits of 4 give 2, and a third gives
    // −2 and BOUNDARY_ERROR.
    int64_t v = f.pendingValue;
    switch (cmd[0]) {
    case 0x0C:
        v += amount;
        break;
    case 0xDC:
        v -= amount;
        break;
    default:
        // Limited credit must be enabled and within the current limit.
        if (!f.limitedCreditEnabled || amount > f.limitedCreditValue)
            return BOUNDARY_ERROR;
        v += amount;
        break;
    }
    if (v > f.upper || v < f.lower)
        return BOUNDARY_ERROR;
    f.pendingValue = static_cast<int32_t>(v);
    // Debits add up in this transaction. Commit makes their sum the new limited-credit limit.
    if (cmd[0] == 0xDC)
        f.pendingDebits += static_cast<int32_t>(amount);
    // Using limited credit zeroes the limit at once, before commit.
    if (cmd[0] == 0x1C)
        f.limitedCreditValue = 0;
    f.dirty = true;
    if (m == 1)
        out = wrap(1, {});
    return OK;
}

uint16_t SimDESFire::clearRecordFile(const Bytes& cmd, Bytes& out)
{
    Application* app = current();
    const bool ev2 = m_session.kind == Session::EV2;
    // In an EV2 session the command carries an 8-byte MAC over its two bytes, checked before the
    // file checks. A bad MAC ends the session.
    if (cmd.size() != (ev2 ? 10u : 2u))
        return LENGTH_ERROR;
    if (ev2 && !ev2CheckCommandMac(sub(cmd, 0, 2), sub(cmd, 2, 8))) {
        dropSession();
        return INTEGRITY_ERROR;
    }
    if (m_selected == 0 || !app->files.count(cmd[1]))
        return m_selected == 0 ? PERMISSION_DENIED : FILE_NOT_FOUND;
    File& f = app->files.at(cmd[1]);
    if (f.type < 3)
        return PERMISSION_DENIED;
    if (!allowed(rwRight(f.access)))
        return AUTHENTICATION_ERROR;
    // The clear is only marked. It also discards any record written earlier in this transaction.
    // Records already committed stay readable until commit.
    f.pendingClear = true;
    f.pendingRecord.reset();
    f.dirty = true;
    if (ev2)
        out = ev2ResponseMac({});
    return OK;
}

uint16_t SimDESFire::commit(const Bytes& cmd, Bytes& out)
{
    const bool ev2 = m_session.kind == Session::EV2;
    // EV2 commits carry an 8-byte MAC over the command byte, checked the same way.
    if (cmd.size() != (ev2 ? 9u : 1u))
        return LENGTH_ERROR;
    if (ev2 && !ev2CheckCommandMac(sub(cmd, 0, 1), sub(cmd, 1, 8))) {
        dropSession();
        return INTEGRITY_ERROR;
    }
    bool any = false;
    Application* app = current();
    // Only the selected application's dirty files are applied.
    for (auto& entry : app->files) {
        File& f = entry.second;
        if (!f.dirty)
            continue;
        any = true;
        f.data = f.pendingData;
        f.value = f.pendingValue;
        if (f.pendingDebits) {
            f.limitedCreditValue = f.pendingDebits;
        }
        // The clear is applied before the pending record is appended, so a write after a clear in
        // one transaction leaves exactly that record.
        if (f.pendingClear)
            f.records.clear();
        if (f.pendingRecord) {
            f.records.push_back(*f.pendingRecord);
            // A cyclic file holds at most maxRecords − 1 records: with maxRecords 3, a third
            // record pushes out the oldest.
            if (f.type == 4 && f.records.size() > f.maxRecords - 1)
                f.records.erase(f.records.begin());
        }
    }
    // Every application's pending state is then reset, including state that was not committed.
    abortTransaction();
    // With nothing to apply, NO_CHANGES goes out with no data and an EV2 counter does not advance.
    if (!any)
        return NO_CHANGES;
    // commit returns straight from finishCommand, so it makes the response MAC and then advances
    // the counter itself.
    if (ev2) {
        out = ev2ResponseMac({});
        ++m_session.ctr;
    }
    return OK;
}

uint16_t SimDESFire::abort(const Bytes& cmd, Bytes& out)
{
    const bool ev2 = m_session.kind == Session::EV2;
    // Same framing as commit. The rollback also reaches applications other than the selected one.
    if (cmd.size() != (ev2 ? 9u : 1u))
        return LENGTH_ERROR;
    if (ev2 && !ev2CheckCommandMac(sub(cmd, 0, 1), sub(cmd, 1, 8))) {
        dropSession();
        return INTEGRITY_ERROR;
    }
    abortTransaction();
    if (ev2) {
        out = ev2ResponseMac({});
        ++m_session.ctr;
    }
    return OK;
}

void SimDESFire::tear(const std::vector<uint8_t>& frame, bool iso4, int keptBytes)
{
    // Simulates power lost during an ISO-4 frame. The caller says how many payload bytes, after
    // the 8-byte header, reached the card.
    if (!iso4 || frame.empty())
        return;
    // A standard data file keeps what reached its memory; everything else is
    // protected by the transaction and is lost with the power below.
    Bytes cmd;
    // A torn continuation frame is joined to the pending write so that its header and offset are
    // known.
    if (frame[0] == ADDITIONAL_FRAME && m_pending.kind == Pending::Write)
        cmd = cat(m_pending.command, sub(frame, 1, frame.size()));
    else if (frame[0] == 0x3D)
        cmd = frame;
    // Only 0x3D writes count, and only to a plain standard data file.
    if (cmd.size() > 8 && cmd[0] == 0x3D) {
        Application* app = current();
        if (app && app->files.count(cmd[1]) && app->files.at(cmd[1]).type == 0 &&
            app->files.at(cmd[1]).comm == 0) {
            File& f = app->files.at(cmd[1]);
            const size_t offset = get(cmd, 2, 3);
            // A negative keptBytes keeps nothing. The kept bytes are copied into committed data at
            // the write's offset and stop at the end of the file.
            Bytes data = sub(cmd, 8, static_cast<size_t>(std::max(keptBytes, 0)));
            for (size_t i = 0; i < data.size() && offset + i < f.data.size(); ++i)
                f.data[offset + i] = data[i];
        }
    }
}
