/*
 * Carries out the Ultralight C operations on top of the cached page access of
 * UltralightCardReader. These are two forms of triple-DES mutual authentication (one with a key
 * held in memory, one that hands the card's cryptograms to a MIFARE SAM), writing the key,
 * AUTH0/AUTH1, the OTP page and the lock bytes. Both authentications drive m_ultralight's two-part
 * exchange in the same order, part 1 then part 2, and stop at the first failing step after
 * recording it with setError. Key material built here is cleansed once used, and traces show only
 * lengths and masks. Single-page reads and writes bypass the page cache; writePages goes through
 * the cache-aware writeChangedPages.
 */
#include "cards/UltralightCCardReader.h"

#include "Vastrel/String.h"
#include "nfc/Crypto.h"
#include "nfc/Log.h"
#include "nfc/Ultralight.h"
#include "sam/MifareSAM.h"
#include "sam/Secrets.h"

#include <openssl/crypto.h>

namespace RFID {

namespace {

using NFC::Crypto;

// Page 40 carries lock bytes 2 and 3 in its first two bytes; AUTH0 and AUTH1 sit on pages 42 and
// 43, and the 16-byte key fills pages 44 to 47.
constexpr int LockPage23 = 40;
constexpr int Auth0Page = 42;
constexpr int Auth1Page = 43;
constexpr int KeyPage = 44;
// Length of the RndA made here and of the zero-filled answer that closes an unfinished SAM
// exchange.
constexpr size_t RandomSize = 8;

// A trace line of the key exchange with the value's length and a mask.
void traceMasked(const char* label, const std::vector<uint8_t>& bytes)
{
    // Prints two stars per byte, so an 8-byte value appears as (08) followed by 16 stars.
    Log::debug("-- %s : (%02d) %s", label, static_cast<int>(bytes.size()), std::string(bytes.size() * 2, '*').c_str());
}

// Overwrites the bytes in place with OPENSSL_cleanse but keeps the size, so any comparison must be
// made before the wipe.
void wipe(std::vector<uint8_t>& bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

} // namespace

UltralightCCardReader::UltralightCCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                             std::shared_ptr<NFC::SAM> sam)
    : UltralightCardReader(name, std::move(tag), std::move(sam))
{
}

UltralightCCardReader::~UltralightCCardReader() = default;

UltralightCCardReader::Bytes UltralightCCardReader::defaultKey()
{
    return Secrets::current().ultralightCKey();
}

bool UltralightCCardReader::authenticate(const Bytes& key)
{
    // Only a refused secrets file leaves the default key without its value.
    if (key.empty()) {
        // A fresh Secrets snapshot separates a refused secrets file from a key that is simply
        // absent, so the error carries the refusal reason when there is one.
        const Secrets secrets = Secrets::current();
        setError("authenticate", secrets.refused() ? secrets.refusal() : "No key");
        return false;
    }
    // Every frame of the exchange carries a cryptogram: mask them in the trace.
    NFC::Log::Secret secret;
    // One cipher object serves the decryption of RndB, the encryption of the part 2 frame and the
    // decryption of the card's answer.
    Crypto cipher(Crypto::CBC_3DES, key);

    Bytes rndBEnc;
    NFC::Ultralight::Error result = m_ultralight->authenticatePart1(rndBEnc);
    if (result != NFC::Ultralight::None) {
        setError("authenticate", NFC::Ultralight::errorToStr(result));
        return false;
    }
    // RndB from the card is rotated by one byte and placed after a fresh 8-byte RndA; that block,
    // encrypted, is the frame part 2 sends.
    Bytes rndB = cipher.decrypt(rndBEnc);
    Bytes rndBRot = Crypto::rotateLeft(rndB, 1);
    Bytes rndA = Crypto::random(RandomSize);
    Bytes rndARndB = Crypto::concat(rndA, rndBRot);
    Bytes rndARndBEnc = cipher.encrypt(rndARndB);
    traceMasked("RndB_enc    ", rndBEnc);
    traceMasked("RndB        ", rndB);
    traceMasked("RndB_rot    ", rndBRot);
    traceMasked("RndA        ", rndA);
    traceMasked("RndARndB    ", rndARndB);
    traceMasked("RndARndB_enc", rndARndBEnc);
    // RndB and the plaintext block are not needed once RndARndB_enc exists; rndA is kept for the
    // final check and is wiped on every path from here on.
    wipe(rndB);
    wipe(rndBRot);
    wipe(rndARndB);

    Bytes rndAEnc;
    result = m_ultralight->authenticatePart2(rndARndBEnc, rndAEnc);
    if (result != NFC::Ultralight::None) {
        wipe(rndA);
        setError("authenticate", NFC::Ultralight::errorToStr(result));
        return false;
    }
    // Undoing the one-byte rotation with rotateRight must give back the RndA that was sent;
    // equality shows the card used the same key.
    Bytes rndADec = cipher.decrypt(rndAEnc);
    Bytes rndARot = Crypto::rotateRight(rndADec, 1);
    traceMasked("RndA_enc    ", rndAEnc);
    traceMasked("RndA_dec    ", rndADec);
    traceMasked("RndA_rot    ", rndARot);

    // The emptiness test stops two empty buffers from counting as a match; the result is taken
    // before the buffers are wiped.
    bool match = !rndA.empty() && rndARot == rndA;
    wipe(rndA);
    wipe(rndADec);
    wipe(rndARot);
    if (!match) {
        setError("authenticate", "Authentication error: RndA mismatch");
        return false;
    }
    return true;
}

bool UltralightCCardReader::authenticate(std::shared_ptr<NFC::SAM> sam, int keyEntry, uint8_t mode,
                                         const Bytes& divInput)
{
    if (!sam) {
        setError("authenticate", "No active SAM");
        return false;
    }
    // A remote MIFARE SAM adapter derives from the local command set.
    auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam);
    // Any other SAM kind is refused before the card is asked anything.
    if (!mifare) {
        setError("authenticate", "Unsupported SAM");
        return false;
    }
    NFC::Log::Secret secret;

    Bytes rndBEnc;
    NFC::Ultralight::Error result = m_ultralight->authenticatePart1(rndBEnc);
    if (result != NFC::Ultralight::None) {
        setError("authenticate", NFC::Ultralight::errorToStr(result));
        return false;
    }
    Bytes samAnswer;
    // Given the card's RndB_enc, the key entry, mode and diversification input, the SAM produces
    // the part 2 frame, which goes to the card unchanged.
    NFC::MifareSAM::ErrorCode code =
        mifare->authenticatePICCPart1(static_cast<uint8_t>(keyEntry), mode, rndBEnc, divInput, samAnswer, 0);
    if (code != NFC::MifareSAM::Success) {
        setError("authenticate", NFC::MifareSAM::errorToStr(code));
        return false;
    }
    Bytes rndAEnc;
    result = m_ultralight->authenticatePart2(samAnswer, rndAEnc);
    if (result != NFC::Ultralight::None) {
        // The SAM waits for the card's answer: end its step.
        mifare->authenticatePICCPart2(Bytes(RandomSize, 0x00));
        setError("authenticate", NFC::Ultralight::errorToStr(result));
        return false;
    }
    // The card's encrypted RndA is handed back to the SAM, and its result alone decides success;
    // no RndA comparison is made here.
    code = mifare->authenticatePICCPart2(rndAEnc);
    if (code != NFC::MifareSAM::Success) {
        setError("authenticate", NFC::MifareSAM::errorToStr(code));
        return false;
    }
    return true;
}

bool UltralightCCardReader::writeAuthKey(const Bytes& key)
{
    log(Log::Level::Info, "Writing authentication key : (%d) %s", static_cast<int>(key.size()),
        std::string(key.size() * 2, '*').c_str());
    // Checked before the first write, so a key of the wrong length never touches the card.
    if (key.size() != KeySize) {
        setError("writeAuthKey", "Incorrect key size");
        return false;
    }
    // Page 44 = k7 k6 k5 k4, 45 = k3 k2 k1 k0, 46 = k15 k14 k13 k12, 47 = k11 k10 k9 k8.
    for (int i = 0; i < 4; ++i) {
        int page = KeyPage + i;
        // Worked indexes: i=0 gives last 7 (k7..k4), i=1 gives 3 (k3..k0), i=2 gives 15
        // (k15..k12), i=3 gives 11 (k11..k8).
        int last = (i / 2) * 8 + 7 - (i % 2) * 4;
        Bytes bytes = {key[static_cast<size_t>(last)], key[static_cast<size_t>(last - 1)],
                       key[static_cast<size_t>(last - 2)], key[static_cast<size_t>(last - 3)]};
        NFC::Ultralight::Error result = m_ultralight->write(static_cast<uint8_t>(page), bytes);
        // Each page's copy of key bytes is wiped right after its write, whether or not the write
        // succeeded.
        wipe(bytes);
        if (result != NFC::Ultralight::None) {
            setError("writeAuthKey", String::format("Error writing page (%d): %s", page,
                                                    NFC::Ultralight::errorToStr(result).c_str()));
            return false;
        }
    }
    return true;
}

bool UltralightCCardReader::readConfig(Configuration& configuration)
{
    log(Log::Level::Info, "Reading configuration");
    Bytes data;
    // READ answers pages 42 to 45 (the key pages read as the card gives them).
    if (!readPage("readConfig", Auth0Page, data, ReadError::Numbered))
        return false;
    // auth0 is byte 0 of page 42 and auth1 is byte 0 of page 43, the fifth byte of the answer, so
    // this relies on the READ answer covering at least two pages.
    configuration.auth0 = data[0];
    configuration.auth1 = data[4];
    return true;
}

bool UltralightCCardReader::writeConfig(const Configuration& configuration)
{
    log(Log::Level::Info, "Writing configuration : auth0=0x%X auth1=0x%X", configuration.auth0,
        configuration.auth1);
    const std::pair<int, uint8_t> pages[] = {{Auth0Page, configuration.auth0}, {Auth1Page, configuration.auth1}};
    for (const auto& [page, value] : pages) {
        // The three bytes after each value are written as zero; a failure on page 43 leaves page
        // 42 already written, and the error shows the result's number.
        NFC::Ultralight::Error result = m_ultralight->write(static_cast<uint8_t>(page), {value, 0x00, 0x00, 0x00});
        if (result != NFC::Ultralight::None) {
            setError("writeConfig", String::format("Error writing page (%d): %d", page, static_cast<int>(result)));
            return false;
        }
    }
    return true;
}

bool UltralightCCardReader::readUncachedPages(int first, int count, Bytes& out)
{
    // Missing pages come from normalReadPages, which appends whole four-page answers and caches
    // every page it receives.
    return normalReadPages(first, count, out);
}

bool UltralightCCardReader::writePages(int first, int count, const Bytes& data)
{
    // Never reach past the caller's data.
    if (count > 0 && data.size() < static_cast<size_t>(count) * PageSize) {
        setError("writePages", String::format("Incorrect data length : %d bytes", static_cast<int>(data.size())));
        return false;
    }
    // Longer data is accepted; only its first 4 * count bytes are used.
    return writeChangedPages(first, count, data);
}

bool UltralightCCardReader::readOTP(Bytes& out)
{
    Bytes data;
    if (!readPage("readOTP", OtpPage, data))
        return false;
    // Only page 3's own 4 bytes are kept from the READ answer.
    out.assign(data.begin(), data.begin() + PageSize);
    return true;
}

bool UltralightCCardReader::writeOTP(const Bytes& data)
{
    // data goes to the card as given; its length is not checked here.
    return writePage("writeOTP", OtpPage, data);
}

bool UltralightCCardReader::readLockBytes01(uint8_t& lockByte0, uint8_t& lockByte1)
{
    Bytes data;
    if (!readLockPage("readLockBytes01", "Reading Lock Bytes 0 and 1", LockPage01, data, ReadError::Named))
        return false;
    // Lock bytes 0 and 1 are the last two bytes of page 2.
    lockByte0 = data[2];
    lockByte1 = data[3];
    return true;
}

bool UltralightCCardReader::readLockBytes23(uint8_t& lockByte2, uint8_t& lockByte3)
{
    Bytes data;
    if (!readLockPage("readLockBytes23", "Reading Lock Bytes 2 and 3", LockPage23, data, ReadError::Named))
        return false;
    // Lock bytes 2 and 3 are the first two bytes of page 40.
    lockByte2 = data[0];
    lockByte3 = data[1];
    return true;
}

bool UltralightCCardReader::writeLockBytes01(uint8_t lockByte0, uint8_t lockByte1)
{
    // The first two bytes of page 2 are sent as zero next to the lock bytes.
    Bytes page = {0x00, 0x00, lockByte0, lockByte1};
    log(Log::Level::Info, "Writing Lock Bytes 0 and 1 : lockByte0=0x%02X, lockByte1=0x%02X", lockByte0, lockByte1);
    log(Log::Level::Info, "[%04d] : %s", LockPage01, String::toHex(page).c_str());
    return writePage("writeLockBytes01", LockPage01, page);
}

bool UltralightCCardReader::writeLockBytes23(uint8_t lockByte2, uint8_t lockByte3)
{
    // The last two bytes of page 40 are sent as zero.
    Bytes page = {lockByte2, lockByte3, 0x00, 0x00};
    log(Log::Level::Info, "Writing Lock Bytes 2 and 3 : lockByte2=0x%02X, lockByte3=0x%02X", lockByte2, lockByte3);
    log(Log::Level::Info, "[%04d] : %s", LockPage23, String::toHex(page).c_str());
    return writePage("writeLockBytes23", LockPage23, page);
}

} // namespace RFID
