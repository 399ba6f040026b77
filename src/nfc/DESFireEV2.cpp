/*
 * Speaks to a DESFire EV2 card over the ISO 14443 link: EV2 First authentication with a host AES
 * key or a MIFARE SAM's offline key, then MACed reads, writes, record and transaction commands.
 * Authentication checks the card's rotated RndA, derives a MAC and an encryption session key from
 * RndA and RndB through sessionKey, and stores them with the transaction identifier and a zero
 * command counter. Each request MAC covers the command, the counter and the identifier, and
 * decodeResponse advances the counter before it checks the card's 8-byte answer MAC, so the
 * answer's MAC is computed with the counter one above the request's. Secret byte vectors are
 * cleansed with OPENSSL_cleanse once used and when the object is destroyed.
 */
#include "nfc/DESFireEV2.h"

#include "nfc/Crypto.h"
#include "nfc/ISO14443.h"
#include "nfc/Log.h"

#include "Vastrel/String.h"

#include <openssl/crypto.h>

namespace NFC {

namespace {

using Bytes = DESFire::Bytes;

// Appends the n lowest bytes of v, least significant first: put(b, 0x123456, 3) adds 56 34 12.
// Offsets, lengths, AIDs and the command counter all travel in this order.
void put(Bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copy of n bytes starting at from; there is no bounds check, so the caller must make sure from +
// n lies within b.
Bytes part(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Zeroes the bytes with OPENSSL_cleanse so the secret does not stay in the memory, then empties
// the vector; an empty vector is only cleared.
void wipe(Bytes& b)
{
    if (!b.empty())
        OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

// Session vector prefixes of NXP's EV2 secure messaging (AN12343, AN12196).
const Bytes SV1Prefix = {0xA5, 0x5A, 0x00, 0x01, 0x00, 0x80};
const Bytes SV2Prefix = {0x5A, 0xA5, 0x00, 0x01, 0x00, 0x80};

// A decipherment that took a trailing 0x80 00.. as padding gets it back:
// random numbers and cryptograms are whole blocks.
bool restore(Bytes& plain, size_t size)
{
    if (plain.size() == size)
        return true;
    if (plain.size() > size)
        return false;
    // A 14-byte result for size 16 becomes those 14 bytes, then 0x80 and one 0x00; a result longer
    // than size is refused.
    plain.push_back(0x80);
    plain.resize(size, 0x00);
    return true;
}

// Largest frame sent by writeCommand: the first frame carries up to 60 bytes of the request, each
// later one the AF byte plus up to 59.
constexpr size_t MaxFrame = 60;
// Answer frames of one read at most (more than the largest card memory).
constexpr size_t MaxAnswerFrames = 1024;
// Status byte by which the card asks for or offers another frame, and the lone byte sent to
// continue.
constexpr uint8_t AF = 0xAF;

} // namespace

DESFireEV2::DESFireEV2(std::shared_ptr<ISO14443> link, const Bytes& uid, const Bytes& ats)
    : DESFire(std::move(link), uid, ats)
{
}

DESFireEV2::~DESFireEV2()
{
    // The session keys and any host key still held are cleansed so they do not outlive the card
    // object.
    wipe(m_sessionKeyMac);
    wipe(m_sessionKeyEnc);
    wipe(m_authKey);
}

DESFire::Version DESFireEV2::version(std::shared_ptr<ISO14443> link)
{
    // Runs the three version frames directly on the link, outside any session; when a frame fails
    // the Version holds only the blocks read so far, and a null link gives an empty one.
    Version v;
    if (!link)
        return v;
    Bytes answer;
    // checkResponse accepts a lone status byte, so the size is checked again before bytes 1..7 are
    // read; the first two frames must end in AF, the last in OperationOk with at least 15 bytes.
    if (!link->TDX4({0x60}, answer) || checkResponse(answer, 8) != AF || answer.size() < 8)
        return v;
    v.hardware = {answer[1], answer[2], answer[3], answer[4], answer[5], answer[6], answer[7]};
    if (!link->TDX4({AF}, answer) || checkResponse(answer, 8) != AF || answer.size() < 8)
        return v;
    v.software = {answer[1], answer[2], answer[3], answer[4], answer[5], answer[6], answer[7]};
    if (!link->TDX4({AF}, answer) || checkResponse(answer, 15) != OperationOk || answer.size() < 15)
        return v;
    v.uid = part(answer, 1, 7);
    v.batch = part(answer, 8, 5);
    v.productionWeek = answer[13];
    v.productionYear = answer[14];
    return v;
}

void DESFireEV2::commandDone(uint8_t status)
{
    // The card counts every completed command of the session, whatever its
    // communication mode.
    if (m_authenticated && status == OperationOk)
        ++m_commandCounter;
}

// --- authentication ---

DESFire::Error DESFireEV2::authenticateEV2FirstPart1(uint8_t keyNo, Bytes& encRndB)
{
    Bytes answer;
    // Sends the key number and a zero byte; the card must answer AF with RndB enciphered in 16
    // bytes, exactly 17 bytes in all.
    if (!iso14443() || !iso14443()->TDX4({0x71, keyNo, 0x00}, answer))
        return Timeout;
    Error st = checkResponse(answer, 17);
    if (st != AF)
        return st == OperationOk ? InvalidResponseSize : st;
    if (answer.size() != 17)
        return InvalidResponseSize;
    encRndB = part(answer, 1, 16);
    return OperationOk;
}

DESFire::Error DESFireEV2::authenticateEV2FirstPart2(const Bytes& cryptogram, Bytes& out)
{
    // Sends AF followed by the 32-byte cryptogram; the card must end with OperationOk and exactly
    // 32 bytes, which the caller deciphers.
    Bytes frame{AF}, answer;
    frame.insert(frame.end(), cryptogram.begin(), cryptogram.end());
    if (!iso14443() || !iso14443()->TDX4(frame, answer))
        return Timeout;
    Error st = checkResponse(answer, 33);
    if (st != OperationOk)
        return st;
    if (answer.size() != 33)
        return InvalidResponseSize;
    out = part(answer, 1, 32);
    return OperationOk;
}

DESFire::Error DESFireEV2::authenticateEV2First(uint8_t keyNo, const Bytes& key)
{
    // Only a 16-byte AES key is taken; any other length fails before anything is sent.
    if (key.size() != 16)
        return UnknownError;
    NFC::Log::Secret secret;
    Bytes encRndB;
    Error st = authenticateEV2FirstPart1(keyNo, encRndB);
    if (st != OperationOk)
        return st;

    Crypto dec(Crypto::CBC_AES128, key);
    // RndB is deciphered with CBC under the key; restore gives back a last block a padding removal
    // cut short.
    Bytes rndB = dec.decrypt(encRndB);
    if (!restore(rndB, 16))
        return UnknownError;
    // The card expects RndA followed by RndB rotated left by one byte, 32 bytes enciphered in one
    // CBC run.
    Bytes rndBRot = Crypto::rotateLeft(rndB, 1);
    Bytes rndA = Crypto::random(16);
    if (rndA.size() != 16)
        return UnknownError;
    Bytes rndARndB = Crypto::concat(rndA, rndBRot);
    Crypto enc(Crypto::CBC_AES128, key);
    Bytes cryptogram = enc.encrypt(rndARndB);

    // Each value is logged through masked, which gives its length and a mask, not its bytes.
    NFC::Log::print(NFC::Log::Card, "-- RndB_enc     : %s", masked(encRndB).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndB         : %s", masked(rndB).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndB_rot     : %s", masked(rndBRot).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndA         : %s", masked(rndA).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndARndB     : %s", masked(rndARndB).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndARndB_enc : %s", masked(cryptogram).c_str());

    Bytes answer;
    st = authenticateEV2FirstPart2(cryptogram, answer);
    if (st == OperationOk) {
        Crypto dec2(Crypto::CBC_AES128, key);
        Bytes plain = dec2.decrypt(answer);
        if (!restore(plain, 32)) {
            st = UnknownError;
        } else {
            // m_authKey holds the host key only while finishAuthentication runs, so sessionKey
            // derives the session keys from it; m_authSam is cleared so a SAM left from an earlier
            // run is not used instead. The key is cleansed right after.
            m_authKey = key;
            m_authSam.reset();
            st = finishAuthentication(rndA, rndB, plain);
            wipe(m_authKey);
        }
        wipe(plain);
    }
    // The random numbers are cleansed on every path that gets here after the cryptogram was built,
    // whatever the status.
    wipe(rndA);
    wipe(rndB);
    wipe(rndBRot);
    wipe(rndARndB);
    return st;
}

DESFire::Error DESFireEV2::authenticateEV2First(uint8_t keyNo, uint8_t samKeyNo, std::shared_ptr<MifareSAM> sam)
{
    NFC::Log::print(NFC::Log::Card,
                    "Authenticating EV2 First with diversified key (desKeyNo=%d, samKeyNo=%d, samKeyVer=%d)", keyNo,
                    samKeyNo, 0);
    if (!sam)
        return UnknownError;
    NFC::Log::Secret secret;
    Bytes encRndB;
    Error st = authenticateEV2FirstPart1(keyNo, encRndB);
    if (st != OperationOk)
        return st;

    // The SAM's key samKeyNo, version 0, is activated with the card's UID; the SAM then deciphers
    // RndB and enciphers RndA and RndB', so this form uses no key bytes on the host.
    MifareSAM::ErrorCode rc = sam->activateOfflineKey(samKeyNo, 0, uid());
    if (rc != MifareSAM::Success) {
        setSamError(rc);
        return SAMError;
    }
    Bytes rndB;
    rc = sam->decipherOfflineData(encRndB, rndB);
    if (rc != MifareSAM::Success) {
        setSamError(rc);
        return SAMError;
    }
    if (!restore(rndB, 16)) {
        setSamError(MifareSAM::WrongResponseSize);
        return SAMError;
    }
    Bytes rndBRot = Crypto::rotateLeft(rndB, 1);
    Bytes rndA = Crypto::random(16);
    if (rndA.size() != 16)
        return UnknownError;
    Bytes rndARndB = Crypto::concat(rndA, rndBRot);
    Bytes cryptogram;
    rc = sam->encipherOfflineData(rndARndB, cryptogram);
    // A SAM cryptogram of any size but 32 bytes is recorded as WrongResponseSize and the
    // authentication stops before part 2.
    if (rc == MifareSAM::Success && cryptogram.size() != 32)
        rc = MifareSAM::WrongResponseSize;
    if (rc != MifareSAM::Success) {
        setSamError(rc);
        return SAMError;
    }

    NFC::Log::print(NFC::Log::Card, "-- RndB_enc     : %s", masked(encRndB).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndB         : %s", masked(rndB).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndB_rot     : %s", masked(rndBRot).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndA         : %s", masked(rndA).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndARndB     : %s", masked(rndARndB).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndARndB_enc : %s", masked(cryptogram).c_str());

    Bytes answer;
    st = authenticateEV2FirstPart2(cryptogram, answer);
    if (st == OperationOk) {
        Bytes plain;
        rc = sam->decipherOfflineData(answer, plain);
        if (rc != MifareSAM::Success) {
            setSamError(rc);
            st = SAMError;
        } else if (!restore(plain, 32)) {
            setSamError(MifareSAM::WrongResponseSize);
            st = SAMError;
        } else {
            // m_authSam makes sessionKey derive both session keys with the SAM's active offline
            // key; it is reset once they are made.
            m_authSam = sam;
            st = finishAuthentication(rndA, rndB, plain);
            m_authSam.reset();
        }
        wipe(plain);
    }
    wipe(rndA);
    wipe(rndB);
    wipe(rndBRot);
    wipe(rndARndB);
    return st;
}

DESFire::Error DESFireEV2::finishAuthentication(const Bytes& rndA, const Bytes& rndB, const Bytes& answer)
{
    // answer is the 32 deciphered bytes: TI at 0..3, RndA' at 4..19, PDCap2 at 20..25 and PCDCap2
    // at 26..31. RndA' rotated right by one byte, its last byte moved to the front, must equal the
    // RndA sent.
    Bytes ti = part(answer, 0, 4);
    Bytes rndAPrime = part(answer, 4, 16);
    Bytes pdCap2 = part(answer, 20, 6);
    Bytes pcdCap2 = part(answer, 26, 6);
    Bytes rndARx = Crypto::rotateRight(rndAPrime, 1);
    NFC::Log::print(NFC::Log::Card, "-- TI           : (%02d) %s", static_cast<int>(ti.size()), String::toHex(ti).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndA_rx      : %s", masked(rndARx).c_str());
    NFC::Log::print(NFC::Log::Card, "-- PDCap2       : (%02d) %s", static_cast<int>(pdCap2.size()),
                    String::toHex(pdCap2).c_str());
    NFC::Log::print(NFC::Log::Card, "-- PCDCap2      : (%02d) %s", static_cast<int>(pcdCap2.size()),
                    String::toHex(pcdCap2).c_str());
    const bool match = rndARx == rndA;
    wipe(rndAPrime);
    wipe(rndARx);
    if (!match)
        return RndAMismatch;

    // Both keys must be 16 bytes; an empty key means the SAM failed and its code was kept. The
    // earlier session keys, TI and state are replaced only after both new keys exist, so a
    // mismatch or failure leaves an earlier session as it was.
    Bytes macKey = generateSessionKeyMac(rndA, rndB);
    if (macKey.size() != 16)
        return SAMError;
    Bytes encKey = generateSessionKeyEnc(rndA, rndB);
    if (encKey.size() != 16) {
        wipe(macKey);
        return SAMError;
    }
    wipe(m_sessionKeyMac);
    wipe(m_sessionKeyEnc);
    m_sessionKeyMac = std::move(macKey);
    m_sessionKeyEnc = std::move(encKey);
    m_transactionId = ti;
    m_authenticated = true;
    // The counter restarts at 0 together with the new transaction identifier.
    m_commandCounter = 0;
    return OperationOk;
}

DESFire::Bytes DESFireEV2::sessionVector(const Bytes& prefix, const Bytes& rndA, const Bytes& rndB)
{
    // Builds 32 bytes: the 6-byte prefix, RndA[0..1], RndA[2..7] XOR RndB[0..5], RndB[6..15] and
    // RndA[8..15]; shorter random numbers or another prefix length give an empty vector.
    if (rndA.size() < 16 || rndB.size() < 16 || prefix.size() != 6)
        return {};
    Bytes sv = prefix;
    sv.insert(sv.end(), rndA.begin(), rndA.begin() + 2);
    Bytes x = Crypto::XOR(rndA.begin() + 2, rndB.begin(), 6);
    sv.insert(sv.end(), x.begin(), x.end());
    sv.insert(sv.end(), rndB.begin() + 6, rndB.begin() + 16);
    sv.insert(sv.end(), rndA.begin() + 8, rndA.begin() + 16);
    return sv;
}

DESFire::Bytes DESFireEV2::sessionKey(const Bytes& prefix, const Bytes& rndA, const Bytes& rndB)
{
    Bytes sv = sessionVector(prefix, rndA, rndB);
    if (sv.empty())
        return {};
    Bytes key;
    // The key that authenticated makes the session keys: the SAM's active
    // offline key, the host's key, or, called outside an authentication, the
    // assigned SAM or else the configured default key.
    std::shared_ptr<MifareSAM> sam = m_authSam;
    if (!sam && m_authKey.empty())
        sam = this->sam();
    if (sam) {
        // The SAM computes a 16-byte MAC of the vector with its active key; a failure or another
        // size keeps the SAM code and returns an empty key, which finishAuthentication turns into
        // SAMError.
        MifareSAM::ErrorCode rc = sam->generateMAC(sv, key, 16);
        if (rc != MifareSAM::Success) {
            setSamError(rc);
            key.clear();
        } else if (key.size() != 16) {
            setSamError(MifareSAM::WrongResponseSize);
            key.clear();
        }
    } else {
        if (m_authKey.empty())
            NFC::Log::print(NFC::Log::Card, "No SAM. Using default key.");
        // Host form: CMAC of the vector under the host key, or under the configured default key
        // when none is held.
        key = Crypto::CMAC(sv, m_authKey.empty() ? defaultKey() : m_authKey);
    }
    // The vector is built from RndA and RndB, so it is cleansed like them.
    wipe(sv);
    return key;
}

DESFire::Bytes DESFireEV2::generateSessionKeyMac(const Bytes& rndA, const Bytes& rndB)
{
    // The MAC session key is derived with SV2Prefix, the encryption key below with SV1Prefix.
    return sessionKey(SV2Prefix, rndA, rndB);
}

DESFire::Bytes DESFireEV2::generateSessionKeyEnc(const Bytes& rndA, const Bytes& rndB)
{
    return sessionKey(SV1Prefix, rndA, rndB);
}

// --- MACs and frames ---

DESFire::Bytes DESFireEV2::macOf(const Bytes& input)
{
    NFC::Log::print(NFC::Log::Card, "Data for CMAC : (%d) %s", static_cast<int>(input.size()),
                    String::toHex(input).c_str());
    // Without a 16-byte MAC session key the result is eight zero bytes; otherwise Crypto::MACt of
    // the input under that key, compared with the card's last 8 bytes in decodeResponse.
    if (m_sessionKeyMac.size() != 16)
        return Bytes(8, 0x00);
    return Crypto::MACt(input, m_sessionKeyMac);
}

DESFire::Bytes DESFireEV2::generateRequestMAC(uint8_t command)
{
    // Input is command, counter (2 bytes, low first) and TI: with counter 5 and TI t0..t3 it is
    // cmd 05 00 t0 t1 t2 t3.
    Bytes in{command};
    put(in, m_commandCounter, 2);
    in.insert(in.end(), m_transactionId.begin(), m_transactionId.end());
    return macOf(in);
}

DESFire::Bytes DESFireEV2::generateRequestMAC(uint8_t command, uint8_t fileNo)
{
    Bytes in{command};
    put(in, m_commandCounter, 2);
    in.insert(in.end(), m_transactionId.begin(), m_transactionId.end());
    in.push_back(fileNo);
    return macOf(in);
}

DESFire::Bytes DESFireEV2::generateRequestMAC(uint8_t command, uint8_t fileNo, uint32_t offset, uint32_t length,
                                              const Bytes& data)
{
    Bytes in{command};
    put(in, m_commandCounter, 2);
    in.insert(in.end(), m_transactionId.begin(), m_transactionId.end());
    in.push_back(fileNo);
    // Offset and length as 3 bytes each, then the data: the same fields the frame carries before
    // its MAC.
    put(in, offset, 3);
    put(in, length, 3);
    in.insert(in.end(), data.begin(), data.end());
    return macOf(in);
}

DESFire::Bytes DESFireEV2::generateResponseMAC(uint8_t responseCode, const Bytes& data)
{
    // decodeResponse always passes 0x00 here, and the counter is the one it has already advanced.
    Bytes in{responseCode};
    put(in, m_commandCounter, 2);
    in.insert(in.end(), m_transactionId.begin(), m_transactionId.end());
    in.insert(in.end(), data.begin(), data.end());
    return macOf(in);
}

DESFire::Bytes DESFireEV2::encodeRequest(FileCommSet commSet, uint8_t command)
{
    Bytes frame{command};
    // The MAC is added only when authenticated and the mode is MACed; otherwise the frame goes
    // plain, as every command does before authentication.
    if (m_authenticated && commSet == MACed) {
        Bytes mac = generateRequestMAC(command);
        frame.insert(frame.end(), mac.begin(), mac.end());
    }
    return frame;
}

DESFire::Bytes DESFireEV2::encodeRequest(FileCommSet commSet, uint8_t command, uint8_t fileNo)
{
    Bytes frame{command, fileNo};
    if (m_authenticated && commSet == MACed) {
        Bytes mac = generateRequestMAC(command, fileNo);
        frame.insert(frame.end(), mac.begin(), mac.end());
    }
    return frame;
}

DESFire::Bytes DESFireEV2::encodeRequest(FileCommSet commSet, uint8_t command, uint8_t fileNo, uint32_t offset,
                                         uint32_t length, const Bytes& data)
{
    Bytes frame{command, fileNo};
    // Offset 32 and length 16 add 20 00 00 10 00 00 after the command and file bytes.
    put(frame, offset, 3);
    put(frame, length, 3);
    frame.insert(frame.end(), data.begin(), data.end());
    if (m_authenticated && commSet == MACed) {
        Bytes mac = generateRequestMAC(command, fileNo, offset, length, data);
        frame.insert(frame.end(), mac.begin(), mac.end());
    }
    return frame;
}

DESFire::Error DESFireEV2::decodeResponse(FileCommSet commSet, const Bytes& received, Bytes& out)
{
    // out is cleared first, so a failure never leaves earlier data in it.
    out.clear();
    // The counter advances before the check, whether or not the MAC matches.
    ++m_commandCounter;
    if (m_authenticated && commSet == MACed) {
        if (received.size() < 8)
            return InvalidResponseSize;
        // The last 8 received bytes are the card's MAC over the data before them.
        Bytes data = part(received, 0, received.size() - 8);
        Bytes mac = part(received, received.size() - 8, 8);
        if (generateResponseMAC(0x00, data) != mac) {
            // Data whose MAC failed is not handed out.
            OPENSSL_cleanse(data.data(), data.size());
            return CMACMismatch;
        }
        out = std::move(data);
        return OperationOk;
    }
    out = received;
    return OperationOk;
}

DESFire::Error DESFireEV2::decodeResponse(FileCommSet commSet, const Bytes& received)
{
    ++m_commandCounter;
    if (m_authenticated && commSet == MACed) {
        if (received.size() < 8)
            return InvalidResponseSize;
        // This form gives no data back; it checks the card's MAC against one computed over an
        // empty payload.
        if (generateResponseMAC(0x00, {}) != part(received, received.size() - 8, 8))
            return CMACMismatch;
    }
    return OperationOk;
}

DESFire::Error DESFireEV2::createAESApplication(uint32_t aid, const KeySettings1& settings1, uint8_t numberOfKeys)
{
    Bytes frame{0xCA};
    put(frame, aid, 3);
    frame.push_back(settings1.encode());
    // Key count in the low 4 bits with 0x80 set: 3 keys give 0x83, and 17 is masked to 0x81.
    frame.push_back(static_cast<uint8_t>(0x80 | (numberOfKeys & 0x0F)));
    return simple(frame);
}

// --- overridden commands ---

DESFire::Error DESFireEV2::readCommand(uint8_t command, uint8_t fileNo, uint32_t offset, uint32_t n, Bytes& out)
{
    // Built in MACed mode, so the request carries a MAC only in an authenticated session; n is a
    // byte length for data reads and a record count for record reads.
    Bytes frame = encodeRequest(MACed, command, fileNo, offset, n, {});
    Bytes acc, answer;
    for (size_t frames = 0;; ++frames) {
        // Stops a card that keeps answering AF instead of looping forever.
        if (frames == MaxAnswerFrames)
            return InvalidResponseSize;
        if (!iso14443() || !iso14443()->TDX4(frame, answer))
            return Timeout;
        Error st = checkResponse(answer, 1);
        if (st != OperationOk && st != AF)
            return st;
        // Each answer's status byte is dropped and its data appended; AF is answered with a lone
        // AF, OperationOk ends the read and the collected data is checked as a whole.
        acc.insert(acc.end(), answer.begin() + 1, answer.end());
        if (st == OperationOk)
            return decodeResponse(MACed, acc, out);
        frame.assign(1, AF);
    }
}

DESFire::Error DESFireEV2::readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& out, bool, bool)
{
    NFC::Log::print(NFC::Log::Card, "Reading  'Data' file   : id=%02x, offset=% 4d, size=% 4d", fileNo,
                    static_cast<int>(offset), static_cast<int>(length));
    // The enciphered and mac flags are not used here; the coding follows m_authenticated alone, as
    // for readRecords and the writes below.
    return readCommand(0xBD, fileNo, offset, length, out);
}

DESFire::Error DESFireEV2::readRecords(uint8_t fileNo, uint32_t recordOffset, uint32_t recordCount,
                                       uint32_t recordSize, Bytes& out, bool, bool)
{
    NFC::Log::print(NFC::Log::Card, "Reading  'Record' file : id=%02x, size=% 4d, offset=% 2d, noOfRecords=% 2d",
                    fileNo, static_cast<int>(recordSize), static_cast<int>(recordOffset),
                    static_cast<int>(recordCount));
    return readCommand(0xBB, fileNo, recordOffset, recordCount, out);
}

DESFire::Error DESFireEV2::writeCommand(uint8_t command, uint8_t fileNo, uint32_t offset, const Bytes& data)
{
    const Bytes whole = encodeRequest(MACed, command, fileNo, offset, static_cast<uint32_t>(data.size()), data);
    // A 150-byte request goes as 60 bytes, then AF plus 59, then AF plus 31.
    size_t sent = std::min(whole.size(), MaxFrame);
    Bytes frame(whole.begin(), whole.begin() + static_cast<long>(sent)), answer;
    for (;;) {
        if (!iso14443() || !iso14443()->TDX4(frame, answer))
            return Timeout;
        Error st = checkResponse(answer, 1);
        if (st != OperationOk && st != AF)
            return st;
        if (sent == whole.size()) {
            // A card that still asks for data has not written anything.
            if (st == AF)
                return st;
            // The card's final answer, status byte included, has its MAC in its last 8 bytes.
            return decodeResponse(MACed, answer);
        }
        if (st == OperationOk) {
            // The card took the command as complete and counted it.
            commandDone(OperationOk);
            NFC::Log::print(NFC::Log::Card, "Card ended the write with %zu of %zu bytes unsent", whole.size() - sent,
                            whole.size());
            return InvalidResponseSize;
        }
        // Continuation frames take one byte for AF, leaving at most 59 for data.
        const size_t n = std::min(whole.size() - sent, MaxFrame - 1);
        frame.assign(1, AF);
        frame.insert(frame.end(), whole.begin() + static_cast<long>(sent), whole.begin() + static_cast<long>(sent + n));
        sent += n;
    }
}

DESFire::Error DESFireEV2::writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool, bool, const Bytes&)
{
    NFC::Log::print(NFC::Log::Card, "Writing  'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo,
                    static_cast<int>(data.size()), static_cast<int>(offset));
    return writeCommand(0x3D, fileNo, offset, data);
}

DESFire::Error DESFireEV2::writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool, bool)
{
    NFC::Log::print(NFC::Log::Card, "Writing  'Record' file : id=%02x, size=% 4d, offset=%d", fileNo,
                    static_cast<int>(data.size()), static_cast<int>(offset));
    return writeCommand(0x3B, fileNo, offset, data);
}

DESFire::Error DESFireEV2::shortCommand(const Bytes& frame)
{
    Bytes answer;
    if (!iso14443() || !iso14443()->TDX4(frame, answer))
        return Timeout;
    // Minimum 9 is the status byte and an 8-byte MAC; a lone status byte still passes
    // checkResponse and is refused by decodeResponse only in an authenticated session.
    Error st = checkResponse(answer, 9);
    if (st != OperationOk)
        return st;
    return decodeResponse(MACed, answer);
}

DESFire::Error DESFireEV2::clearRecordFile(uint8_t fileNo)
{
    NFC::Log::print(NFC::Log::Card, "Clear record file (fileId=%02x)", fileNo);
    Bytes frame{0xEB, fileNo};
    // This command and the two transaction commands below add the request MAC whenever
    // authenticated, whatever the file's communication setting, and always check a MACed answer.
    if (m_authenticated) {
        Bytes mac = generateRequestMAC(0xEB, fileNo);
        frame.insert(frame.end(), mac.begin(), mac.end());
    }
    return shortCommand(frame);
}

DESFire::Error DESFireEV2::commitTransaction()
{
    NFC::Log::print(NFC::Log::Card, "Commit transaction.");
    Bytes frame{0xC7};
    if (m_authenticated) {
        Bytes mac = generateRequestMAC(0xC7);
        frame.insert(frame.end(), mac.begin(), mac.end());
    }
    return shortCommand(frame);
}

DESFire::Error DESFireEV2::abortTransaction()
{
    NFC::Log::print(NFC::Log::Card, "Abort transaction.");
    Bytes frame{0xA7};
    if (m_authenticated) {
        Bytes mac = generateRequestMAC(0xA7);
        frame.insert(frame.end(), mac.begin(), mac.end());
    }
    return shortCommand(frame);
}

} // namespace NFC
