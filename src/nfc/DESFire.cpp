/*
 * Runs DESFire card commands over an ISO/IEC 14443-4 link. Each command builds a frame, sends it
 * through exchange() and reads the card's status byte; sendChained() and receiveChained() split
 * long data into several frames with the 0xAF status. Protection comes from one of three sources.
 * The legacy 3DES authentication with a key held here sets m_sessionKey, which changeKey() and
 * changeKeySettings() then use. Otherwise an assigned MIFARE SAM is preferred over a Harlo SAM for
 * enciphering and MACs, and a failed SAM call stores its code in m_samError or m_harloSamError for
 * errorstr(). Authenticate first, then send the protected commands.
 */
#include "nfc/DESFire.h"

#include "nfc/Crypto.h"
#include "nfc/ISO14443.h"
#include "nfc/Log.h"

#include "Vastrel/String.h"

#include <map>
#include <openssl/crypto.h>

namespace NFC {

namespace {

using Bytes = DESFire::Bytes;

// DESFire frames carry multi-byte numbers least significant byte first.
void put(Bytes& b, uint32_t v, int n)
{
    // Puts the n low bytes of v, lowest first: put(b, 0x123456, 3) appends 56 34 12.
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads n bytes from position at, lowest first; the caller must make sure at + n is within the
// vector, because nothing is checked here.
uint32_t get(const Bytes& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<uint32_t>(b[at + static_cast<size_t>(i)]) << (8 * i);
    return v;
}

// Gives an empty vector when from is at or past the end, so a status-only answer yields no data.
Bytes tail(const Bytes& b, size_t from)
{
    return from < b.size() ? Bytes(b.begin() + static_cast<long>(from), b.end()) : Bytes();
}

// Like get(), this needs from + n <= size; every caller checks the answer length first.
Bytes part(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Overwrites the bytes through OpenSSL before clear(), so key material does not stay in the
// released buffer.
void wipe(Bytes& b)
{
    if (!b.empty())
        OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

// A DESFire frame holds at most 60 bytes: the ISO/IEC 14443-4 frame size the
// card announces is 64 with PCB, CID and CRC around the information field.
constexpr size_t MaxFrame = 60;
// Answer frames of one command at most: more than the largest card memory
// in 59-byte frames. A card that keeps answering 0xAF beyond it is refused
// rather than followed for ever.
constexpr size_t MaxAnswerFrames = 1024;

// ReadData of file 2, offset 0, 48 bytes: the Harlo card's key data file.
const Bytes HarloReadFile2 = {0xBD, 0x02, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00};
// Debit of the Harlo counter file 0x1A by one.
const Bytes HarloCounterDebit = {0xDC, 0x1A, 0x00, 0x00, 0x00, 0x01};

// The Harlo SAM command set behind the DESFire protocol's Harlo operations.
class HarlosamAdapter : public DESFireHarloSAM
{
public:
    // Holds the Harlo SAM and forwards each DESFireHarloSAM call to it with the arguments
    // unchanged.
    explicit HarlosamAdapter(std::shared_ptr<Harlosam> sam) : m_sam(std::move(sam)) {}

    ErrorCode authenticatePICCPart1(uint8_t samKeyNo, const Bytes& encRndB, const Bytes& divInput, uint8_t value1,
                                    uint8_t value2, Bytes& out) override
    {
        return m_sam->authenticatePICCPart1(samKeyNo, encRndB, divInput, value1, value2, out);
    }
    ErrorCode authenticatePICCPart2(const Bytes& encRndA) override { return m_sam->authenticatePICCPart2(encRndA); }
    ErrorCode initSAMforCardReload(uint8_t samKeyNo, const Bytes& encRndB, const Bytes& reloadData, uint8_t value1,
                                   uint8_t value2, uint8_t mode, Bytes& out) override
    {
        return m_sam->initSAMforCardReload(samKeyNo, encRndB, reloadData, value1, value2, mode, out);
    }
    ErrorCode debitSAMforCardReload(uint8_t value1, uint8_t value2, uint8_t value3, const Bytes& reloadData,
                                    const Bytes& extra1, const Bytes& extra2, const Bytes& encRndA, const Bytes& extra3,
                                    Bytes& out) override
    {
        return m_sam->debitSAMforCardReload(value1, value2, value3, reloadData, extra1, extra2, encRndA, extra3, out);
    }
    ErrorCode encipherData(const Bytes& data, Bytes& out, int offset) override
    {
        return m_sam->encipherData(data, out, offset);
    }
    ErrorCode decipherData(const Bytes& data, Bytes& out, size_t plainLength) override
    {
        return m_sam->decipherData(data, out, plainLength);
    }
    ErrorCode generateMAC(const Bytes& data, Bytes& out) override { return m_sam->generateMAC(data, out); }
    ErrorCode generateMACforReload(const Bytes& data, Bytes& out) override
    {
        return m_sam->generateMACforReload(data, out);
    }
    ErrorCode verifyMAC(const Bytes& answer) override { return m_sam->verifyMAC(answer); }
    ErrorCode getSAMbalance(Balance& balance) override
    {
        // Fills the caller's balance only when the SAM reports 0; on failure it stays as it was.
        Harlosam::SAMbalanceData d;
        ErrorCode rc = m_sam->getSAMbalance(d);
        if (rc == 0)
            balance = {d.samTransSN, d.valueBal, d.countBal, d.daysBal, d.minutesBal};
        return rc;
    }
    std::string errorToStr(ErrorCode code) const override
    {
        // The code came from a Harlosam call through this adapter, so casting it back finds the
        // SAM's own text.
        return Harlosam::errorToStr(static_cast<Harlosam::ErrorCode>(code));
    }

private:
    std::shared_ptr<Harlosam> m_sam;
};

} // namespace

// --- records ---

std::string DESFire::Version::toString() const
{
    // The size byte comes from the card: a shift beyond the width of the
    // number would be undefined, so such a size shows as 0.
    const unsigned shift = hardware.storageSize >> 1;
    // Example: a size byte of 0x18 gives shift 12, so storage is 4096 bytes and the header shows
    // "(4K)".
    const uint64_t storage = shift < 64 ? uint64_t{1} << shift : 0;
    const std::string name = String::format("EV%d", software.majorVersion);
    std::string s = "--- " + String::format("DESFire %s (%dK)", name.c_str(), static_cast<int>(storage / 1024)) +
                    " -------------------------\n";
    s += "UID          : " + String::toHex(uid) + "\n";
    s += "Vendor ID    : NXP (" + std::to_string(hardware.vendorId) + ")\n";
    auto block = [](const Block& b) {
        return "v" + std::to_string(b.majorVersion) + "." + std::to_string(b.minorVersion) + " (" +
               std::to_string(b.type) + "/" + std::to_string(b.subType) + ")";
    };
    s += "Hardware     : " + block(hardware) + "\n";
    s += "Software     : " + block(software) + "\n";
    s += "Storage size : " + std::to_string(storage) + " byte(s)\n";
    // Both production bytes are printed in hexadecimal, the year after the digits "20".
    s += "Production   : " + String::format("20%x (wk %x)", productionYear, productionWeek) + "\n";
    s += "Protocol     : " + std::to_string(software.protocol) + "\n";
    s += "----------------------------------------------";
    return s;
}

uint8_t DESFire::KeySettings1::encode() const
{
    // The access-rights nibble goes into bits 4 to 7 and the four flags into bits 0 to 3; rights
    // 0x0E with all flags set encode as 0xEF.
    return static_cast<uint8_t>(changeKeyAccessRights << 4 | (allowChangeMasterKey ? 0x01 : 0) |
                                (freeDirectoryList ? 0x02 : 0) | (freeCreateDelete ? 0x04 : 0) |
                                (configurationChangeable ? 0x08 : 0));
}

DESFire::KeySettings1 DESFire::KeySettings1::decode(uint8_t byte)
{
    KeySettings1 s;
    // The exact inverse of encode(): 0xEF gives rights 0x0E and all four flags true.
    s.allowChangeMasterKey = byte & 0x01;
    s.freeDirectoryList = byte & 0x02;
    s.freeCreateDelete = byte & 0x04;
    s.configurationChangeable = byte & 0x08;
    s.changeKeyAccessRights = static_cast<uint8_t>(byte >> 4);
    return s;
}

// --- object ---

DESFire::DESFire(std::shared_ptr<ISO14443> link, const Bytes& uid, const Bytes& ats)
    : Tag(std::move(link), MifareDESFire, uid, ats), m_defaultKey(16, 0x00)
{
}

DESFire::~DESFire()
{
    // Drops the SAM references first, then wipes the session key and the default key so they do
    // not stay in memory.
    m_mifareSam.reset();
    m_harloSam.reset();
    wipe(m_sessionKey);
    wipe(m_defaultKey);
}

void DESFire::assignMifareSAM(std::shared_ptr<MifareSAM> sam)
{
    m_mifareSam = std::move(sam);
}

void DESFire::assignHarlosam(std::shared_ptr<Harlosam> sam)
{
    // The old reference is released even when sam is null, so passing null leaves no Harlo SAM
    // assigned.
    m_harloSam.reset();
    if (sam)
        m_harloSam = std::make_shared<HarlosamAdapter>(std::move(sam));
}

void DESFire::assignHarlosamSeam(std::shared_ptr<DESFireHarloSAM> sam)
{
    // Takes any DESFireHarloSAM implementation directly, without the Harlosam adapter.
    m_harloSam = std::move(sam);
}

void DESFire::setDefaultKey(const Bytes& key)
{
    // This key is used by the SAM-less branch of authenticate(keyNo, samKeyNo, ...); the old value
    // is wiped before it is replaced.
    wipe(m_defaultKey);
    m_defaultKey = key;
}

DESFire::Error DESFire::checkResponse(Bytes answer, size_t minimum)
{
    // A lone status byte is returned whatever minimum is, so a bare error status or a bare 0xAF
    // gets through. Callers that need data check the size again.
    if (answer.empty())
        return InvalidResponseSize;
    if (answer.size() == 1)
        return answer[0];
    // Example: with minimum 9, a 5-byte answer gives InvalidResponseSize even if its first byte is
    // 0x00.
    if (answer.size() < minimum)
        return InvalidResponseSize;
    return answer[0];
}

std::string DESFire::errorstr(Error code) const
{
    static const std::map<Error, std::string> texts = {
        {0x00, "None"},
        {0x0C, "No changes done to backup files"},
        {0x0E, "Insufficient NV-Memory to complete command"},
        {0x1C, "Command code not supported"},
        {0x1E, "CRC or MAC does not match data. Padding not valid"},
        {0x40, "Invalid key number specified"},
        {0x7E, "Length of command string invalid"},
        {0x9D, "Current configuration/status does not allow the requested command"},
        {0x9E, "Value of the parameter(s) invalid"},
        {0xA0, "Requested Application ID not present on PICC"},
        {0xA1, "Unrecoverable error within the application, application will be disabled"},
        {0xAE, "Current authentication status does not allow the requested command"},
        {0xAF, "Additional data frame is expected to be send"},
        {0xBE, "Attempt to read/write data beyond the file's/record's limits"},
        {0xC1, "Unrecoverable error within PICC, PICC will be disabled"},
        {0xCA, "Previous command was not fully completed (not all frames were provided)"},
        {0xCD, "PICC was disabled by an unrecoverable error"},
        {0xCE, "Maximum number of allowed application was reached"},
        {0xDE, "Creation failed because of duplicate id"},
        {0xEE, "Could not complete NV-write operation due to loss of power"},
        {0xF0, "Specified file number does not exist"},
        {0xF1, "Unrecoverable error within file, file will be disabled"},
        {0xFFFA, "RndA does not match that received from PICC"},
        {0xFFFB, "Mismatching CMAC received from PICC"},
        {0xFFFC, "Error occured during SAM operation"},
        {0xFFFD, "Timeout waiting for transponder response"},
        {0xFFFE, "Invalid response size"},
        {0xFFFF, "Unknown error"},
    };
    // With both SAMs assigned, the Harlo SAM's text is shown for SAMError, although the operations
    // themselves use the MIFARE SAM first.
    if (code == SAMError) {
        if (m_harloSam)
            return m_harloSam->errorToStr(m_harloSamError);
        return MifareSAM::errorToStr(m_samError);
    }
    auto it = texts.find(code);
    // Any code missing from the table, card status or not, is shown as "Unknown error".
    return it != texts.end() ? it->second : texts.at(UnknownError);
}

std::string DESFire::masked(const Bytes& bytes)
{
    // Shows only the length: 8 bytes print as "(08)" followed by 16 asterisks.
    return String::format("(%02d) %s", static_cast<int>(bytes.size()), std::string(bytes.size() * 2, '*').c_str());
}

DESFire::Error DESFire::samFailed(MifareSAM::ErrorCode code)
{
    // Stores the SAM's own code for errorstr() and reports the generic SAMError to the caller.
    m_samError = code;
    return SAMError;
}

DESFire::Error DESFire::harloFailed(DESFireHarloSAM::ErrorCode code)
{
    // The Harlo counterpart of samFailed(); it fills m_harloSamError instead.
    m_harloSamError = code;
    return SAMError;
}

// --- exchange ---

bool DESFire::exchange(const Bytes& request, Bytes& response)
{
    // The response is cleared first, so after a failed link call the caller sees an empty answer.
    response.clear();
    if (!iso14443() || !iso14443()->TDX4(request, response))
        return false;
    // commandDone() is called only for a final status, never for the 0xAF that asks for another
    // frame.
    if (!response.empty() && response[0] != AdditionalFrame)
        commandDone(response[0]);
    return true;
}

// Receives each final status byte from exchange(); this implementation ignores it.
void DESFire::commandDone(uint8_t status)
{
    (void)status;
}

DESFire::Error DESFire::simple(const Bytes& frame)
{
    // Gives Timeout when the link fails, otherwise the first byte of any non-empty answer.
    Bytes answer;
    if (!exchange(frame, answer))
        return Timeout;
    return checkResponse(answer, 0);
}

DESFire::Error DESFire::sendChained(const Bytes& header, const Bytes& payload, Bytes& last)
{
    Bytes frame = header;
    // The first frame takes up to MaxFrame minus the header of payload. Example: writeData with an
    // 8-byte header and 100 bytes sends 52 bytes here, then 0xAF plus the last 48.
    size_t sent = std::min(payload.size(), MaxFrame > header.size() ? MaxFrame - header.size() : 0);
    frame.insert(frame.end(), payload.begin(), payload.begin() + static_cast<long>(sent));
    for (;;) {
        if (!exchange(frame, last))
            return Timeout;
        if (last.empty())
            return InvalidResponseSize;
        // OperationOk here means only that all bytes went out; the card's own status is in
        // last[0], which the caller reads and which is never empty at this point.
        if (sent == payload.size())
            return OperationOk;
        if (last[0] != AdditionalFrame) {
            // The card ended the command before it had all the data: a
            // status 0x00 here would report data as written that never was.
            if (last[0] == OperationOk) {
                NFC::Log::print(NFC::Log::Card, "Card ended the write with %zu of %zu bytes unsent",
                                payload.size() - sent, payload.size());
                return InvalidResponseSize;
            }
            return last[0];
        }
        // Each following frame is 0xAF plus up to 59 bytes, which keeps it within MaxFrame.
        const size_t n = std::min(payload.size() - sent, MaxFrame - 1);
        frame.assign(1, AdditionalFrame);
        frame.insert(frame.end(), payload.begin() + static_cast<long>(sent),
                     payload.begin() + static_cast<long>(sent + n));
        sent += n;
    }
}

DESFire::Error DESFire::receiveChained(const Bytes& first, Bytes& data)
{
    // Data is appended to what the caller's vector already holds, with each frame's status byte
    // left out.
    Bytes frame = first, answer;
    for (size_t frames = 0;; ++frames) {
        if (frames == MaxAnswerFrames)
            return InvalidResponseSize;
        if (!exchange(frame, answer))
            return Timeout;
        if (answer.empty())
            return InvalidResponseSize;
        if (answer[0] != OperationOk && answer[0] != AdditionalFrame)
            return answer[0];
        data.insert(data.end(), answer.begin() + 1, answer.end());
        if (answer[0] == OperationOk)
            return OperationOk;
        frame.assign(1, AdditionalFrame);
    }
}

// --- authentication ---

DESFire::Error DESFire::authenticate(uint8_t keyNo, const Bytes& key)
{
    // The old session key goes first, so a failed attempt leaves no session for
    // encodeDataEV1Full() and changeKey().
    wipe(m_sessionKey);
    // DES, two-key or three-key triple DES: anything else (a key whose value
    // is unavailable) would only be found out after the card's first answer.
    if (key.size() != 8 && key.size() != 16 && key.size() != 24)
        return ParameterError;
    NFC::Log::Secret secret;

    Bytes answer;
    if (!exchange({0x1A, keyNo}, answer))
        return Timeout;
    // A lone 0xAF byte passes checkResponse(), hence the separate size check below.
    Error st = checkResponse(answer, 9);
    if (st != AdditionalFrame)
        return st;
    if (answer.size() < 9)
        return InvalidResponseSize;

    // This one object deciphers RndB, enciphers RndA + RndB' and deciphers the card's answer.
    // Crypto carries the IV between these calls, so the second and third steps continue the CBC
    // chain of the first; a fresh object for each step would start again from a zero IV.
    Crypto crypto(Crypto::CBC_3DES, key);
    Bytes rndBEnc = tail(answer, 1);
    Bytes rndB = crypto.decrypt(rndBEnc);
    if (rndB.size() != rndBEnc.size())
        return UnknownError;
    // The card expects RndB rotated left by one byte: B0 B1 ... B7 becomes B1 ... B7 B0.
    Bytes rndBRot = Crypto::rotateLeft(rndB, 1);
    // RndA is as long as the card's RndB, so both fill the same number of cipher blocks.
    Bytes rndA = Crypto::random(rndB.size());
    if (rndA.size() != rndB.size())
        return UnknownError;
    Bytes rndARndB = Crypto::concat(rndA, rndBRot);
    Bytes rndARndBEnc = crypto.encrypt(rndARndB);

    // Random numbers and cryptograms are key material: only lengths are logged.
    NFC::Log::print(NFC::Log::Card, "-- RndB_enc     : %s", masked(rndBEnc).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndB         : %s", masked(rndB).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndB_rot     : %s", masked(rndBRot).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndA         : %s", masked(rndA).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndARndB     : %s", masked(rndARndB).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndARndB_enc : %s", masked(rndARndBEnc).c_str());

    Bytes frame{AdditionalFrame};
    frame.insert(frame.end(), rndARndBEnc.begin(), rndARndBEnc.end());
    if (!exchange(frame, answer))
        return Timeout;
    st = checkResponse(answer, 9);
    if (st != OperationOk)
        return st;
    if (answer.size() < 9)
        return InvalidResponseSize;

    Bytes rndAEnc = tail(answer, 1);
    Bytes rndADec = crypto.decrypt(rndAEnc);
    // The card returns RndA rotated left by one; rotating it right again must give back the RndA
    // sent.
    Bytes rndARot = Crypto::rotateRight(rndADec, 1);
    NFC::Log::print(NFC::Log::Card, "-- RndA_enc     : %s", masked(rndAEnc).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndA_dec     : %s", masked(rndADec).c_str());
    NFC::Log::print(NFC::Log::Card, "-- RndA_rot     : %s", masked(rndARot).c_str());
    const bool match = rndARot == rndA;
    if (match) {
        // The session key is set only when the card's RndA matches; otherwise m_sessionKey stays
        // empty.
        m_sessionKey = generateSessionKey(key, rndA, rndB);
        NFC::Log::print(NFC::Log::Card, "-- Session Key  : %s", masked(m_sessionKey).c_str());
    }
    // All intermediate randoms are wiped on both outcomes before the result is returned.
    wipe(rndA);
    wipe(rndB);
    wipe(rndBRot);
    wipe(rndARndB);
    wipe(rndADec);
    wipe(rndARot);
    return match ? OperationOk : AuthenticationError;
}

DESFire::Bytes DESFire::generateSessionKey(const Bytes& key, const Bytes& rndA, const Bytes& rndB)
{
    // Takes parts of both randoms. With RndA = A0..A7 and RndB = B0..B7 the key is A0-A3 B0-B3
    // A4-A7 B4-B7, 16 bytes.
    if (rndA.size() < 8 || rndB.size() < 8)
        return {};
    Bytes sk = part(rndA, 0, 4);
    Bytes b4 = part(rndB, 0, 4);
    sk.insert(sk.end(), b4.begin(), b4.end());
    if (Crypto::isSingleDESKey(key)) {
        // A single-DES key gives A0-A3 B0-B3 written twice, so the 16-byte session key again has
        // two equal halves.
        sk.insert(sk.end(), sk.begin(), sk.begin() + 8);
        return sk;
    }
    // With randoms longer than 8 bytes, the last four bytes of each are taken, not bytes 4 to 7.
    Bytes a = part(rndA, rndA.size() - 4, 4), b = part(rndB, rndB.size() - 4, 4);
    sk.insert(sk.end(), a.begin(), a.end());
    sk.insert(sk.end(), b.begin(), b.end());
    return sk;
}

DESFire::Error DESFire::authenticate(uint8_t keyNo, uint8_t samKeyNo, uint8_t authMode, bool prefix88,
                                     uint8_t samKeyVersion)
{
    // The SAM paths never set a session key, so after them m_sessionKey stays empty and later
    // protected data goes through the SAM.
    wipe(m_sessionKey);
    // The MIFARE SAM is tried first, so with both SAMs assigned the Harlo SAM is not used here.
    if (m_mifareSam)
        return authenticate_MifareSAM(keyNo, samKeyNo, authMode, prefix88, samKeyVersion);
    if (m_harloSam)
        return authenticate_Harlosam(keyNo, samKeyNo);
    // No SAM: the configured default key, for the key that was asked.
    return authenticate(keyNo, m_defaultKey);
}

DESFire::Error DESFire::authenticate_MifareSAM(uint8_t keyNo, uint8_t samKeyNo, uint8_t authMode, bool prefix88,
                                               uint8_t samKeyVersion)
{
    if (!m_mifareSam)
        return UnknownError;
    NFC::Log::Secret secret;
    Bytes answer;
    // 0x0A starts the legacy authentication; the card's first answer must be 0xAF followed by 8
    // enciphered bytes.
    if (!exchange({0x0A, keyNo}, answer))
        return Timeout;
    if (answer.empty())
        return InvalidResponseSize;
    if (answer[0] != AdditionalFrame)
        return answer[0];
    if (answer.size() < 9)
        return InvalidResponseSize;
    Bytes ekRndB = part(answer, 1, 8);

    // The card's UID is the diversification input, with 0x88 in front when prefix88 is set.
    Bytes div = uid();
    if (prefix88)
        div.insert(div.begin(), 0x88);
    Bytes samOut;
    MifareSAM::ErrorCode rc = m_mifareSam->authenticatePICCPart1(samKeyNo, authMode, ekRndB, div, samOut, samKeyVersion);
    if (rc != MifareSAM::Success)
        return samFailed(rc);
    if (samOut.size() < 16)
        return samFailed(MifareSAM::WrongResponseSize);

    Bytes frame{AdditionalFrame};
    frame.insert(frame.end(), samOut.begin(), samOut.begin() + 16);
    const Bytes abort(8, 0x00);
    // Eight zero bytes go to the SAM's second step on every path where the card gave no usable
    // RndA'. This way the SAM's two-step sequence is closed in each case.
    if (!exchange(frame, answer)) {
        (void)m_mifareSam->authenticatePICCPart2(abort);
        return Timeout;
    }
    // Only a completed authentication (0x00) hands the card's RndA' on.
    if (!answer.empty() && answer[0] == OperationOk && answer.size() >= 9) {
        rc = m_mifareSam->authenticatePICCPart2(part(answer, 1, 8));
        if (rc != MifareSAM::Success)
            return samFailed(rc);
        return OperationOk;
    }
    (void)m_mifareSam->authenticatePICCPart2(abort);
    // A 0x00 status that is too short, or a repeated 0xAF, is a malformed answer rather than a
    // card error, so both give InvalidResponseSize.
    if (answer.empty() || answer[0] == OperationOk)
        return InvalidResponseSize;
    return answer[0] == AdditionalFrame ? InvalidResponseSize : answer[0];
}

DESFire::Error DESFire::authenticate_Harlosam(uint8_t keyNo, uint8_t samKeyNo)
{
    if (!m_harloSam)
        return UnknownError;
    NFC::Log::Secret secret;
    Bytes answer;
    if (!exchange(HarloReadFile2, answer))
        return Timeout;
    // The key data comes from file 2: its read must have succeeded and
    // carried the bytes used.
    if (answer.empty())
        return InvalidResponseSize;
    // The read needs status 0x00 and at least 17 file bytes; file byte i is at answer[i + 1].
    if (answer[0] != OperationOk)
        return answer[0];
    if (answer.size() < 18)
        return InvalidResponseSize;
    // File bytes 9 to 16 are the diversification input. byte7 and byte6 are file bytes 7 and 6, at
    // answer[8] and answer[7].
    Bytes div = part(answer, 10, 8);
    const uint8_t byte7 = answer[8], byte6 = answer[7];

    if (!exchange({0x1A, keyNo}, answer))
        return Timeout;
    if (answer.empty())
        return InvalidResponseSize;
    if (answer[0] != AdditionalFrame)
        return answer[0];
    if (answer.size() < 9)
        return InvalidResponseSize;
    Bytes ekRndB = part(answer, 1, 8);

    Bytes samOut;
    DESFireHarloSAM::ErrorCode rc = m_harloSam->authenticatePICCPart1(samKeyNo, ekRndB, div, byte7, byte6, samOut);
    if (rc != 0)
        return harloFailed(rc);
    // A SAM answer too short to give 16 bytes to the card is reported as SAM error 0xFF02.
    if (samOut.size() < 16)
        return harloFailed(0xFF02);

    Bytes frame{AdditionalFrame};
    frame.insert(frame.end(), samOut.begin(), samOut.begin() + 16);
    const Bytes abort(8, 0x00);
    if (!exchange(frame, answer)) {
        (void)m_harloSam->authenticatePICCPart2(abort);
        return Timeout;
    }
    if (!answer.empty() && answer[0] == OperationOk && answer.size() >= 9) {
        rc = m_harloSam->authenticatePICCPart2(part(answer, 1, 8));
        if (rc != 0)
            return harloFailed(rc);
        return OperationOk;
    }
    (void)m_harloSam->authenticatePICCPart2(abort);
    // As in the MIFARE path, only a card error status is passed on; a short 0x00 or a 0xAF become
    // InvalidResponseSize.
    if (answer.empty() || answer[0] == OperationOk || answer[0] == AdditionalFrame)
        return InvalidResponseSize;
    return answer[0];
}

DESFire::Error DESFire::authForReload(uint8_t keyNo, uint8_t samKeyNo, uint8_t keyVersion, const Bytes& reloadData,
                                      uint8_t samMode, const Bytes& extra1, const Bytes& extra2, const Bytes& extra3,
                                      Bytes& out)
{
    // Reload needs the Harlo SAM; a MIFARE SAM alone is not enough.
    if (!m_harloSam)
        return UnknownError;
    return reload_Harlocard(keyNo, samKeyNo, keyVersion, reloadData, samMode, extra1, extra2, extra3, out);
}

DESFire::Error DESFire::reload_Harlocard(uint8_t keyNo, uint8_t samKeyNo, uint8_t keyVersion,
                                         const Bytes& reloadData, uint8_t samMode, const Bytes& extra1,
                                         const Bytes& extra2, const Bytes& extra3, Bytes& out)
{
    if (!m_harloSam)
        return UnknownError;
    NFC::Log::Secret secret;
    Bytes answer;
    // Runs the legacy authentication again, but the SAM's reload initialisation, not
    // authenticatePICCPart1, answers RndB.
    if (!exchange({0x1A, keyNo}, answer))
        return Timeout;
    if (answer.empty())
        return InvalidResponseSize;
    if (answer[0] != AdditionalFrame)
        return answer[0];
    if (answer.size() < 9)
        return InvalidResponseSize;
    Bytes ekRndB = part(answer, 1, 8);

    Bytes samOut;
    DESFireHarloSAM::ErrorCode rc =
        m_harloSam->initSAMforCardReload(samKeyNo, ekRndB, reloadData, 1, keyVersion, samMode, samOut);
    if (rc != 0)
        return harloFailed(rc);
    if (samOut.size() < 16)
        return harloFailed(0xFF02);

    Bytes frame{AdditionalFrame};
    frame.insert(frame.end(), samOut.begin(), samOut.begin() + 16);
    if (!exchange(frame, answer))
        return Timeout;
    if (answer.empty())
        return InvalidResponseSize;
    if (answer[0] != OperationOk)
        return answer[0] == AdditionalFrame ? InvalidResponseSize : answer[0];
    if (answer.size() < 9)
        return InvalidResponseSize;
    // The card's 8 answer bytes go to the SAM together with the reload data and the three extra
    // blocks, and the SAM's result goes to out.
    rc = m_harloSam->debitSAMforCardReload(1, keyVersion, samMode, reloadData, extra1, extra2, part(answer, 1, 8),
                                           extra3, out);
    if (rc != 0)
        return harloFailed(rc);
    return OperationOk;
}

DESFire::Error DESFire::authenticateAESPart1(uint8_t keyNo, Bytes& out)
{
    // Only the card side of the AES authentication is done here: the caller deciphers and builds
    // the cryptograms, and no session key is kept.
    wipe(m_sessionKey);
    NFC::Log::Secret secret;
    Bytes answer;
    if (!exchange({0xAA, keyNo}, answer))
        return Timeout;
    Error st = checkResponse(answer, 17);
    if (st != AdditionalFrame)
        return st;
    if (answer.size() < 17)
        return InvalidResponseSize;
    // Gives every byte after the status, at least 16.
    out = tail(answer, 1);
    return OperationOk;
}

DESFire::Error DESFire::authenticateAESPart2(const Bytes& cryptogram, Bytes& out)
{
    NFC::Log::Secret secret;
    Bytes frame{AdditionalFrame}, answer;
    frame.insert(frame.end(), cryptogram.begin(), cryptogram.end());
    if (!exchange(frame, answer))
        return Timeout;
    // The final answer must be 0x00 with at least 16 bytes, which the caller checks.
    Error st = checkResponse(answer, 17);
    if (st != OperationOk)
        return st;
    if (answer.size() < 17)
        return InvalidResponseSize;
    out = tail(answer, 1);
    return OperationOk;
}

// --- protection ---

DESFire::Error DESFire::encipherData(Bytes& data, int offset)
{
    Bytes out;
    // The MIFARE SAM wins over the Harlo SAM when both are assigned. Without a SAM nothing is
    // enciphered.
    if (m_mifareSam) {
        MifareSAM::ErrorCode rc = m_mifareSam->encipherData(data, out, offset);
        if (rc != MifareSAM::Success)
            return samFailed(rc);
    } else if (m_harloSam) {
        DESFireHarloSAM::ErrorCode rc = m_harloSam->encipherData(data, out, offset);
        if (rc != 0)
            return harloFailed(rc);
    } else {
        NFC::Log::print(NFC::Log::Card, "Encipherment needs a SAM; none is assigned");
        return UnknownError;
    }
    // data is replaced only on success, so after any failure the caller still has its plaintext.
    data.swap(out);
    return OperationOk;
}

DESFire::Error DESFire::decipherData(Bytes& data, size_t plainLength)
{
    Bytes out;
    if (m_mifareSam) {
        MifareSAM::ErrorCode rc = m_mifareSam->decipherData(data, out, plainLength);
        if (rc != MifareSAM::Success)
            return samFailed(rc);
    } else if (m_harloSam) {
        DESFireHarloSAM::ErrorCode rc = m_harloSam->decipherData(data, out, plainLength);
        if (rc != 0)
            return harloFailed(rc);
    } else {
        NFC::Log::print(NFC::Log::Card, "Decipherment needs a SAM; none is assigned");
        return UnknownError;
    }
    // As in encipherData(), the caller's bytes change only after the SAM has succeeded.
    data.swap(out);
    return OperationOk;
}

DESFire::Error DESFire::generateMAC(const Bytes& input, Bytes& mac)
{
    if (m_mifareSam) {
        // The MIFARE SAM is asked with a third argument of 0; the same holds in verifyMAC().
        MifareSAM::ErrorCode rc = m_mifareSam->generateMAC(input, mac, 0);
        return rc == MifareSAM::Success ? OperationOk : samFailed(rc);
    }
    if (m_harloSam) {
        DESFireHarloSAM::ErrorCode rc = m_harloSam->generateMAC(input, mac);
        return rc == 0 ? OperationOk : harloFailed(rc);
    }
    NFC::Log::print(NFC::Log::Card, "A MAC needs a SAM; none is assigned");
    return UnknownError;
}

DESFire::Error DESFire::generateMACforReload(const Bytes& input, Bytes& mac)
{
    if (m_harloSam) {
        // Only the Harlo SAM offers a reload MAC, so an assigned MIFARE SAM does not help here.
        DESFireHarloSAM::ErrorCode rc = m_harloSam->generateMACforReload(input, mac);
        return rc == 0 ? OperationOk : harloFailed(rc);
    }
    NFC::Log::print(NFC::Log::Card, "A reload MAC needs a Harlo SAM; none is assigned");
    return UnknownError;
}

bool DESFire::checkableMAC() const
{
    // True whenever either SAM is assigned; it does not check that the SAM holds a session.
    if (m_mifareSam || m_harloSam)
        return true;
    NFC::Log::print(NFC::Log::Card, "The card's MAC needs a SAM to be checked; none is assigned");
    return false;
}

DESFire::Error DESFire::verifyMAC(const Bytes& answer)
{
    if (m_mifareSam) {
        MifareSAM::ErrorCode rc = m_mifareSam->verifyMAC(answer, 0);
        return rc == MifareSAM::Success ? OperationOk : samFailed(rc);
    }
    if (m_harloSam) {
        DESFireHarloSAM::ErrorCode rc = m_harloSam->verifyMAC(answer);
        return rc == 0 ? OperationOk : harloFailed(rc);
    }
    NFC::Log::print(NFC::Log::Card, "The card's MAC needs a SAM to be checked; none is assigned");
    return UnknownError;
}

DESFire::Bytes DESFire::encodeDataEV1Full(const Bytes& data, const Bytes& header)
{
    // Needs the session key from the key-based authenticate(); without one the result is empty.
    if (m_sessionKey.empty())
        return {};
    Bytes crcBuf = Crypto::concat(header, data);
    // The CRC32 covers the command header and the value, so the card checks both.
    const uint32_t crc = Crypto::crc32(crcBuf);
    NFC::Log::print(NFC::Log::Card, "Encoding data for EV1 secure messaging");
    NFC::Log::print(NFC::Log::Card, "-- Header  : (%d) %s", static_cast<int>(header.size()),
                    String::toHex(header).c_str());
    // The value is a key or key settings: only its length is logged.
    NFC::Log::print(NFC::Log::Card, "-- Value   : %s", masked(data).c_str());
    NFC::Log::print(NFC::Log::Card, "-- CRC buf : %s", masked(crcBuf).c_str());
    NFC::Log::print(NFC::Log::Card, "-- CRC     : 0x********");
    // Value, CRC32 in 4 bytes lowest first, then zeros to a multiple of 8. Example: a 1-byte key
    // setting plus the CRC is 5 bytes, padded to 8.
    Bytes plain = data;
    put(plain, crc, 4);
    while (plain.size() % 8)
        plain.push_back(0x00);
    // A fresh object, so each call starts at a zero IV rather than going on from an earlier chain.
    Crypto crypto(Crypto::CBC_3DES, m_sessionKey);
    Bytes cipher = crypto.encrypt(plain);
    NFC::Log::print(NFC::Log::Card, "-- Plain   : %s", masked(plain).c_str());
    NFC::Log::print(NFC::Log::Card, "-- Cipher  : %s", masked(cipher).c_str());
    wipe(plain);
    wipe(crcBuf);
    return cipher;
}

DESFire::Error DESFire::getSAMbalance(uint32_t& c1, uint32_t& c2, uint32_t& c3, uint32_t& c4, uint32_t& c5)
{
    if (!m_harloSam)
        return UnknownError;
    DESFireHarloSAM::Balance b;
    DESFireHarloSAM::ErrorCode rc = m_harloSam->getSAMbalance(b);
    if (rc != 0)
        return harloFailed(rc);
    // Copies the SAM's counters into the five outputs in this order: c2 gets counter3, c3
    // counter4, c4 counter5 and c5 counter2.
    c1 = b.counter1;
    c2 = b.counter3;
    c3 = b.counter4;
    c4 = b.counter5;
    c5 = b.counter2;
    return OperationOk;
}

// --- card, application and key commands ---

DESFire::Error DESFire::getVersion(Version& version)
{
    Bytes answer;
    if (!exchange({0x60}, answer))
        return Timeout;
    // A card that ends the exchange early has not given its version.
    Error st = checkResponse(answer, 8);
    // A 0x00 status on the first or second frame means the card stopped early, so it is reported
    // as InvalidResponseSize.
    if (st != AdditionalFrame)
        return st == OperationOk ? InvalidResponseSize : st;
    if (answer.size() < 8)
        return InvalidResponseSize;
    // Fills a copy, so the caller's version stays unchanged unless all three frames arrive.
    Version v = version;
    auto block = [&](Version::Block& b) {
        // Bytes 1 to 7 of the answer fill the seven fields of a block in their declared order, for
        // the hardware frame and the software frame alike.
        b = {answer[1], answer[2], answer[3], answer[4], answer[5], answer[6], answer[7]};
    };
    block(v.hardware);
    if (!exchange({AdditionalFrame}, answer))
        return Timeout;
    st = checkResponse(answer, 8);
    if (st != AdditionalFrame)
        return st == OperationOk ? InvalidResponseSize : st;
    if (answer.size() < 8)
        return InvalidResponseSize;
    block(v.software);
    if (!exchange({AdditionalFrame}, answer))
        return Timeout;
    st = checkResponse(answer, 15);
    if (st != OperationOk)
        return st;
    if (answer.size() < 15)
        return InvalidResponseSize;
    // The last frame holds a 7-byte UID, a 5-byte batch number, then the production week and year.
    v.uid = part(answer, 1, 7);
    v.batch = part(answer, 8, 5);
    v.productionWeek = answer[13];
    v.productionYear = answer[14];
    version = v;
    return OperationOk;
}

DESFire::Error DESFire::getCardUID(Bytes& uidOut)
{
    Bytes answer;
    if (!exchange({0x51}, answer))
        return Timeout;
    Error st = checkResponse(answer, 5);
    if (st != OperationOk)
        return st;
    if (answer.size() < 5)
        return InvalidResponseSize;
    // Gives every byte after the status, at least four.
    uidOut = tail(answer, 1);
    return OperationOk;
}

DESFire::Error DESFire::freeMem(uint32_t& size)
{
    Bytes answer;
    if (!exchange({0x6E}, answer))
        return Timeout;
    Error st = checkResponse(answer, 4);
    if (st != OperationOk)
        return st;
    if (answer.size() < 4)
        return InvalidResponseSize;
    // Three bytes, lowest first: 00 1C 00 is 0x001C00, 7168 bytes.
    size = get(answer, 1, 3);
    return OperationOk;
}

DESFire::Error DESFire::format()
{
    // Sends the command byte alone; the card's status is the result.
    return simple({0xFC});
}

DESFire::Error DESFire::getApplicationIDs(std::vector<uint32_t>& aids)
{
    // AIDs are appended to what aids already holds; each answer frame carries whole 3-byte AIDs,
    // lowest byte first.
    Bytes frame{0x6A}, answer;
    for (size_t frames = 0;; ++frames) {
        if (frames == MaxAnswerFrames)
            return InvalidResponseSize;
        if (!exchange(frame, answer))
            return Timeout;
        if (answer.empty())
            return InvalidResponseSize;
        if (answer[0] != OperationOk && answer[0] != AdditionalFrame)
            return answer[0];
        // A status-only frame passes this check and adds no AID, so a card without applications
        // gives an empty list.
        if ((answer.size() - 1) % 3)
            return InvalidResponseSize;
        for (size_t i = 1; i < answer.size(); i += 3)
            aids.push_back(get(answer, i, 3));
        if (answer[0] == OperationOk)
            return OperationOk;
        frame.assign(1, AdditionalFrame);
    }
}

DESFire::Error DESFire::selectApplication(uint32_t aid)
{
    Bytes frame{0x5A};
    // Only the low 24 bits of aid are sent: 0x000001 becomes 5A 01 00 00.
    put(frame, aid, 3);
    return simple(frame);
}

DESFire::Error DESFire::createApplication(uint32_t aid, const KeySettings1& settings1, const KeySettings2& settings2)
{
    Bytes frame{0xCA};
    put(frame, aid, 3);
    frame.push_back(settings1.encode());
    // Only the low nibble is sent, so a count of 0x83 is sent as 3 and the byte's upper bits are
    // always zero here.
    frame.push_back(settings2.numberOfKeys & 0x0F);
    return simple(frame);
}

DESFire::Error DESFire::deleteApplication(uint32_t aid)
{
    Bytes frame{0xDA};
    put(frame, aid, 3);
    return simple(frame);
}

DESFire::Error DESFire::getKeySettings(KeySettings1& settings1, KeySettings2& settings2)
{
    Bytes answer;
    if (!exchange({0x45}, answer))
        return Timeout;
    Error st = checkResponse(answer, 3);
    if (st != OperationOk)
        return st;
    if (answer.size() < 3)
        return InvalidResponseSize;
    settings1 = KeySettings1::decode(answer[1]);
    // The second settings byte is stored whole, upper bits included, although createApplication()
    // sends only its low nibble.
    settings2.numberOfKeys = answer[2];
    return OperationOk;
}

DESFire::Error DESFire::changeKeySettings(const KeySettings1& settings)
{
    Bytes data{settings.encode()};
    // With no session key the setting is enciphered by the SAM (UnknownError when none is
    // assigned). With one, it is encoded here with CRC32 and 3DES.
    if (m_sessionKey.empty()) {
        Error st = encipherData(data, 0);
        if (st != OperationOk)
            return st;
    } else {
        data = encodeDataEV1Full(data, {0x54});
    }
    Bytes frame{0x54};
    frame.insert(frame.end(), data.begin(), data.end());
    NFC::Log::Secret secret;
    return simple(frame);
}

DESFire::Error DESFire::changeKey(uint8_t keyNo, const Bytes& newKey, const Bytes& oldKey)
{
    if (m_sessionKey.empty()) {
        // Without a session the key would go over the air in clear.
        NFC::Log::print(NFC::Log::Card, "ChangeKey needs a session key; none is held");
        return UnknownError;
    }
    Bytes data = newKey;
    // The XOR form is used only when an old key is given and differs from the new one; an equal
    // old key is treated as absent.
    const bool xored = !oldKey.empty() && oldKey != newKey;
    if (xored) {
        // The old key must be at least as long as the new one, since the XOR runs over the new
        // key's length.
        if (oldKey.size() < newKey.size())
            return UnknownError;
        data = Crypto::XOR(newKey.begin(), oldKey.begin(), newKey.size());
    }
    const Bytes header{0xC4, keyNo};
    Bytes cryptogram;
    if (xored) {
        // A changed key other than the authenticated one carries the CRC32 of
        // the new key as well, so the card can check what the XOR hides.
        Bytes plain = data;
        // Example with 16-byte keys: 16 XOR bytes, the CRC32 over header and XOR, and the CRC32 of
        // the new key make 24 bytes, so no padding is added.
        put(plain, Crypto::crc32(Crypto::concat(header, data)), 4);
        put(plain, Crypto::crc32(newKey), 4);
        while (plain.size() % 8)
            plain.push_back(0x00);
        NFC::Log::print(NFC::Log::Card, "Encoding data for EV1 secure messaging");
        NFC::Log::print(NFC::Log::Card, "-- Header  : (%d) %s", static_cast<int>(header.size()),
                        String::toHex(header).c_str());
        NFC::Log::print(NFC::Log::Card, "-- Value   : %s", masked(data).c_str());
        Crypto crypto(Crypto::CBC_3DES, m_sessionKey);
        cryptogram = crypto.encrypt(plain);
        wipe(plain);
    } else {
        // Without an old key this is the same EV1 encoding as changeKeySettings(): 16 key bytes
        // plus a 4-byte CRC are padded to 24.
        cryptogram = encodeDataEV1Full(data, header);
    }
    // The plain key or XOR is wiped before the card is contacted, whatever the outcome.
    wipe(data);
    if (cryptogram.empty())
        return UnknownError;
    Error st = changeKeyCrypto(keyNo, cryptogram);
    wipe(cryptogram);
    return st;
}

DESFire::Error DESFire::changeKeyPICC(uint8_t method, uint8_t keyNo, bool piccMasterKey, uint8_t curSamKeyNo,
                                      uint8_t curSamKeyVersion, uint8_t newSamKeyNo, uint8_t newSamKeyVersion)
{
    if (!m_mifareSam) {
        NFC::Log::print(NFC::Log::Card, "ChangeKey through a SAM needs a MIFARE SAM; none is assigned");
        return UnknownError;
    }
    Bytes div;
    // The UID goes to the SAM when bit 1 or bit 2 of method is set: 0x02 or 0x04 include it, 0x01
    // does not.
    if (method & 0x06)
        div = uid();
    Bytes cryptogram;
    MifareSAM::ErrorCode rc = m_mifareSam->changeKeyPICC(method, keyNo, piccMasterKey, curSamKeyNo, curSamKeyVersion,
                                                         newSamKeyNo, newSamKeyVersion, div, cryptogram);
    if (rc != MifareSAM::Success)
        return samFailed(rc);
    // The SAM's cryptogram is sent as it stands, after the command byte and key number.
    return changeKeyCrypto(keyNo, cryptogram);
}

DESFire::Error DESFire::changeKeyCrypto(uint8_t keyNo, const Bytes& cryptogram)
{
    Bytes frame{0xC4, keyNo};
    frame.insert(frame.end(), cryptogram.begin(), cryptogram.end());
    NFC::Log::Secret secret;
    Error st = simple(frame);
    // The frame holds the key cryptogram, so it is wiped before returning.
    wipe(frame);
    return st;
}

DESFire::Error DESFire::getFileIDs(Bytes& fileIds)
{
    Bytes answer;
    if (!exchange({0x6F}, answer))
        return Timeout;
    Error st = checkResponse(answer, 0);
    if (st != OperationOk)
        return st;
    // Any 0x00 answer is accepted; a status-only answer gives an empty list.
    fileIds = tail(answer, 1);
    return OperationOk;
}

DESFire::Error DESFire::getFileSettings(uint8_t fileNo, FileSettings& settings)
{
    Bytes answer;
    if (!exchange({0xF5, fileNo}, answer))
        return Timeout;
    Error st = checkResponse(answer, 5);
    if (st != OperationOk)
        return st;
    if (answer.size() < 5)
        return InvalidResponseSize;
    const uint8_t type = answer[1];
    // Each file type needs its own answer length: 8 bytes for types 0 and 1, 18 for type 2, 14 for
    // types 3 and 4.
    if ((type == 0 || type == 1) && answer.size() < 8)
        return InvalidResponseSize;
    if (type == 2 && answer.size() < 18)
        return InvalidResponseSize;
    if ((type == 3 || type == 4) && answer.size() < 14)
        return InvalidResponseSize;
    // Only the fields of the type that was read are written; fields of other types keep their
    // earlier values. An unknown type fills just the three common fields.
    settings.fileType = type;
    settings.commSet = static_cast<FileCommSet>(answer[2]);
    settings.accessRights = static_cast<uint16_t>(get(answer, 3, 2));
    switch (type) {
    case 0:
    case 1:
        settings.fileSize = get(answer, 5, 3);
        break;
    case 2:
        // The limits and the limited credit value are read as 32-bit two's complement numbers, so
        // FF FF FF FF is -1.
        settings.lowerLimit = static_cast<int32_t>(get(answer, 5, 4));
        settings.upperLimit = static_cast<int32_t>(get(answer, 9, 4));
        settings.limitedCreditValue = static_cast<int32_t>(get(answer, 13, 4));
        settings.limitedCreditEnabled = answer[17] != 0;
        break;
    case 3:
    case 4:
        settings.recordSize = get(answer, 5, 3);
        settings.maxRecords = get(answer, 8, 3);
        settings.currentRecords = get(answer, 11, 3);
        break;
    default:
        break;
    }
    return OperationOk;
}

DESFire::Error DESFire::setFileSettings(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights)
{
    // The communication setting is sent as one byte and the access rights as 2 bytes, lowest
    // first.
    Bytes frame{0x5F, fileNo, commSet};
    put(frame, accessRights, 2);
    return simple(frame);
}

DESFire::Error DESFire::createDataFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size)
{
    Bytes frame{0xCD, fileNo, commSet};
    put(frame, accessRights, 2);
    // The size is sent in 3 bytes, so values above 0xFFFFFF lose their upper bits.
    put(frame, size, 3);
    return simple(frame);
}

DESFire::Error DESFire::createBackupFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size)
{
    Bytes frame{0xCB, fileNo, commSet};
    put(frame, accessRights, 2);
    // The same frame layout as createDataFile(), only the command byte differs.
    put(frame, size, 3);
    return simple(frame);
}

DESFire::Error DESFire::createValueFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                        uint32_t lowerLimit, uint32_t upperLimit, uint32_t value,
                                        bool limitedCreditEnabled, bool freeGetValue)
{
    // The three numbers are sent in 4 bytes each, lowest first, followed by a flags byte.
    Bytes frame{0xCC, fileNo, commSet};
    put(frame, accessRights, 2);
    put(frame, lowerLimit, 4);
    put(frame, upperLimit, 4);
    put(frame, value, 4);
    // Bit 0 enables limited credit and bit 1 allows a free GetValue: both true give 0x03.
    frame.push_back(static_cast<uint8_t>((limitedCreditEnabled ? 0x01 : 0) | (freeGetValue ? 0x02 : 0)));
    return simple(frame);
}

DESFire::Error DESFire::createLinearRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                               uint32_t recordSize, uint32_t maxRecords)
{
    Bytes frame{0xC1, fileNo, commSet};
    put(frame, accessRights, 2);
    put(frame, recordSize, 3);
    // Record size and record count are sent in 3 bytes each, lowest first.
    put(frame, maxRecords, 3);
    return simple(frame);
}

DESFire::Error DESFire::createCyclicRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                               uint32_t recordSize, uint32_t maxRecords)
{
    Bytes frame{0xC0, fileNo, commSet};
    put(frame, accessRights, 2);
    put(frame, recordSize, 3);
    // The same layout as the linear record file, with command 0xC0.
    put(frame, maxRecords, 3);
    return simple(frame);
}

DESFire::Error DESFire::deleteFile(uint8_t fileNo)
{
    // Sends the file number after the command byte; the card's status is the result.
    return simple({0xDF, fileNo});
}

// --- file data ---

DESFire::Error DESFire::checkReadMAC(Bytes& data)
{
    // The legacy authentication of the MIFARE SAM gives 4-byte MACs, the ISO
    // authentication of the Harlo SAM 8-byte CMACs.
    if (!checkableMAC())
        return UnknownError;
    // With both SAMs the MIFARE SAM's 4-byte length is used, matching verifyMAC(), which also asks
    // it first.
    const size_t macLength = m_mifareSam ? 4 : 8;
    if (data.size() < macLength)
        return InvalidResponseSize;
    // The SAM takes the card's whole answer, status byte first.
    Bytes answer{OperationOk};
    answer.insert(answer.end(), data.begin(), data.end());
    Error st = verifyMAC(answer);
    if (st != OperationOk)
        return st;
    // The MAC is removed only after it has been verified; on failure data keeps it.
    data.resize(data.size() - macLength);
    return OperationOk;
}

DESFire::Error DESFire::readCommand(const Bytes& frame, Bytes& out, bool enciphered, size_t plainLength, bool mac)
{
    Bytes data;
    Error st = receiveChained(frame, data);
    if (st != OperationOk)
        return st;
    // Deciphering takes precedence: when both flags are set only decipherData() runs and the MAC
    // is not checked separately.
    if (enciphered)
        st = decipherData(data, plainLength);
    else if (mac)
        st = checkReadMAC(data);
    if (st != OperationOk)
        return st;
    // The result is appended to out, not written over it.
    out.insert(out.end(), data.begin(), data.end());
    return OperationOk;
}

DESFire::Error DESFire::readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& out, bool enciphered,
                                 bool mac)
{
    Bytes frame{0xBD, fileNo};
    put(frame, offset, 3);
    put(frame, length, 3);
    // The requested length doubles as the plain length the SAM needs to remove padding.
    return readCommand(frame, out, enciphered, length, mac);
}

DESFire::Error DESFire::readRecords(uint8_t fileNo, uint32_t recordOffset, uint32_t recordCount,
                                    uint32_t recordSize, Bytes& out, bool enciphered, bool mac)
{
    Bytes frame{0xBB, fileNo};
    put(frame, recordOffset, 3);
    put(frame, recordCount, 3);
    // Here the SAM is given the record size as the plain length, not the total of all records.
    return readCommand(frame, out, enciphered, recordSize, mac);
}

DESFire::Error DESFire::writeCommand(uint8_t command, uint8_t fileNo, uint32_t offset, const Bytes& data,
                                     bool encipher, bool mac, const Bytes& readyMac)
{
    Bytes header{command, fileNo};
    put(header, offset, 3);
    // The header carries the length of the plain data, not of the enciphered or MACed payload.
    put(header, static_cast<uint32_t>(data.size()), 3);
    Bytes payload = data;
    if (encipher) {
        Error st = encipherData(payload, 0);
        if (st != OperationOk)
            return st;
    }
    // A ready-made MAC gets the card to act; without a SAM its answer could
    // not be checked, so nothing is sent.
    if (mac && !readyMac.empty() && !checkableMAC())
        return UnknownError;
    if (mac) {
        if (readyMac.empty()) {
            Bytes m;
            // The MAC covers the header and the payload as it is sent, enciphered when encipher is
            // set.
            Error st = generateMAC(Crypto::concat(header, payload), m);
            if (st != OperationOk)
                return st;
            payload.insert(payload.end(), m.begin(), m.end());
        } else {
            payload.insert(payload.end(), readyMac.begin(), readyMac.end());
        }
    }
    Bytes last;
    Error st = sendChained(header, payload, last);
    if (st != OperationOk)
        return st;
    // sendChained() returned OperationOk, so last holds at least the status byte; a 0x00 with a
    // MAC is checked by the SAM.
    if (last[0] == OperationOk && mac)
        return verifyMAC(last);
    return last[0];
}

DESFire::Error DESFire::writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac,
                                  const Bytes& readyMac)
{
    // WriteData is command 0x3D and passes a ready-made MAC on.
    return writeCommand(0x3D, fileNo, offset, data, encipher, mac, readyMac);
}

DESFire::Error DESFire::writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac)
{
    // WriteRecord is command 0x3B and always computes its MAC, if any, through the SAM.
    return writeCommand(0x3B, fileNo, offset, data, encipher, mac, {});
}

DESFire::Error DESFire::clearRecordFile(uint8_t fileNo)
{
    // Sends the file number only; the records take effect after commitTransaction().
    return simple({0xEB, fileNo});
}

DESFire::Error DESFire::commitTransaction()
{
    // Sends the single command byte; the card's status is the result.
    return simple({0xC7});
}

DESFire::Error DESFire::abortTransaction()
{
    // Sends the single command byte; the card's status is the result.
    return simple({0xA7});
}

DESFire::Error DESFire::getValue(uint8_t fileNo, uint32_t& value, bool enciphered, bool mac)
{
    Bytes answer;
    if (!exchange({0x6C, fileNo}, answer))
        return Timeout;
    // A lone 0x00 gets past checkResponse(); the empty or short data is caught below.
    Error st = checkResponse(answer, 5);
    if (st != OperationOk)
        return st;
    Bytes data = tail(answer, 1);
    if (enciphered) {
        if (data.empty())
            return InvalidResponseSize;
        st = decipherData(data, 4);
        if (st != OperationOk)
            return st;
    } else if (mac) {
        st = checkReadMAC(data);
        if (st != OperationOk)
            return st;
    }
    if (data.size() < 4)
        return InvalidResponseSize;
    // Four bytes, lowest first: 10 27 00 00 is 10000.
    value = get(data, 0, 4);
    return OperationOk;
}

DESFire::Error DESFire::valueCommand(uint8_t command, uint8_t fileNo, uint32_t amount, bool encipher, bool mac,
                                     bool reloadMac, const Bytes& readyMac)
{
    Bytes data;
    // The amount is sent in 4 bytes, lowest first, and enciphered by the SAM when asked.
    put(data, amount, 4);
    if (encipher) {
        Error st = encipherData(data, 0);
        if (st != OperationOk)
            return st;
    }
    Bytes frame{command, fileNo};
    frame.insert(frame.end(), data.begin(), data.end());
    // A ready-made MAC makes the card act, but its answer could not be checked without a SAM, so
    // nothing is sent.
    if (mac && !readyMac.empty() && !checkableMAC())
        return UnknownError;
    if (mac) {
        Bytes m;
        if (!readyMac.empty()) {
            m = readyMac;
        } else {
            // The MAC covers the command byte, the file number and the amount as sent; reloadMac
            // picks the Harlo reload MAC.
            Error st = reloadMac ? generateMACforReload(frame, m) : generateMAC(frame, m);
            if (st != OperationOk)
                return st;
        }
        frame.insert(frame.end(), m.begin(), m.end());
    }
    Bytes answer;
    if (!exchange(frame, answer))
        return Timeout;
    if (answer.empty())
        return InvalidResponseSize;
    // With a MAC, the card's whole 0x00 answer goes to the SAM for checking; any other status is
    // returned as it is.
    if (answer[0] == OperationOk && mac)
        return verifyMAC(answer);
    return answer[0];
}

DESFire::Error DESFire::credit(uint8_t fileNo, uint32_t amount, bool encipher, bool mac, bool reloadMac,
                               const Bytes& readyMac)
{
    // Credit is command 0x0C over the shared valueCommand() path.
    return valueCommand(0x0C, fileNo, amount, encipher, mac, reloadMac, readyMac);
}

DESFire::Error DESFire::debit(uint8_t fileNo, uint32_t amount, bool encipher, bool mac, bool reloadMac,
                              const Bytes& readyMac)
{
    // Debit is command 0xDC over the shared valueCommand() path.
    return valueCommand(0xDC, fileNo, amount, encipher, mac, reloadMac, readyMac);
}

DESFire::Error DESFire::limitedCredit(uint8_t fileNo, uint32_t amount)
{
    Bytes data;
    put(data, amount, 4);
    // The file's communication setting decides: with a SAM the amount is
    // enciphered, without one it goes plain and a card that wants it
    // enciphered refuses it.
    if (m_mifareSam || m_harloSam) {
        // Any assigned SAM enciphers the amount, the MIFARE SAM first.
        Error st = encipherData(data, 0);
        if (st != OperationOk)
            return st;
    }
    Bytes frame{0x1C, fileNo};
    frame.insert(frame.end(), data.begin(), data.end());
    return simple(frame);
}

DESFire::Error DESFire::increaseHarlocardCounter()
{
    if (!m_harloSam)
        return UnknownError;
    Bytes mac;
    // The MAC covers the six fixed bytes: Debit, file 0x1A and an amount of 1 written as 01 00 00
    // 00.
    DESFireHarloSAM::ErrorCode rc = m_harloSam->generateMAC(HarloCounterDebit, mac);
    if (rc != 0)
        return harloFailed(rc);
    if (mac.size() < 8)
        return harloFailed(0xFF02);
    Bytes frame = HarloCounterDebit;
    // Only the first 8 bytes of the SAM's MAC are appended to the frame.
    frame.insert(frame.end(), mac.begin(), mac.begin() + 8);
    Bytes answer;
    if (!exchange(frame, answer))
        return Timeout;
    if (answer.empty())
        return InvalidResponseSize;
    if (answer[0] != OperationOk)
        return answer[0];
    // The card's whole answer, status byte included, goes to the SAM for checking.
    rc = m_harloSam->verifyMAC(answer);
    if (rc != 0)
        return harloFailed(rc);
    return OperationOk;
}

} // namespace NFC
