/*
 * Each Elatec method builds a parameter block with Params (integers low byte first), sends it
 * through the PRS transport under a 16-bit command code, and decodes the reply bytes. call
 * succeeds only when the transport returns 0. callBool also needs a minimum reply length and a
 * leading result byte that is nonzero, or exactly 1 when asked. Most methods that return data
 * strip that result byte with tail. Commands that carry keys or passwords keep an NFC::Log::Secret
 * alive for the length of the call.
 */
#include "drivers/ElatecTWN/Elatec.h"

#include "drivers/ElatecTWN/PRS.h"
#include "nfc/Log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Parameter encoding of the simple protocol: integers little-endian.
class Params
{
public:
    // Only the low 8 bits are kept, so 0x1234 is stored as 0x34 and -1 as 0xFF; every wider
    // encoder goes through here.
    Params& u8(int value)
    {
        m_bytes.push_back(static_cast<uint8_t>(value & 0xFF));
        return *this;
    }
    // Low byte first, bits above 16 dropped: 0x0190 becomes 0x90, 0x01.
    Params& u16(uint32_t value)
    {
        u8(static_cast<int>(value & 0xFF));
        return u8(static_cast<int>((value >> 8) & 0xFF));
    }
    // Two u16 halves, low half first: 0x12345678 becomes 78 56 34 12.
    Params& u32(uint32_t value)
    {
        u16(value & 0xFFFF);
        return u16(value >> 16);
    }
    Params& raw(const Bytes& bytes)
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // count must not exceed bytes.size(); the iterator arithmetic does no check of its own.
    Params& raw(const Bytes& bytes, std::size_t count)
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        return *this;
    }
    // 1-byte count (cut to 8 bits), then the bytes.
    Params& counted(const Bytes& bytes)
    {
        // For example, three bytes are encoded as 03 followed by those three bytes.
        u8(static_cast<int>(bytes.size() & 0xFF));
        return raw(bytes);
    }
    // 16-bit count, then the bytes.
    Params& wide(const Bytes& bytes)
    {
        // For example, five bytes are encoded as 05 00 followed by those five bytes.
        u16(static_cast<uint32_t>(bytes.size() & 0xFFFF));
        return raw(bytes);
    }
    // Contact slots are addressed from 0x20 on.
    Params& slot(int index) { return u8(index + 0x20); }

    // Lets a Params temporary be passed straight to call as a byte vector; the reference lives as
    // long as the temporary, which is until the end of the calling statement.
    operator const Bytes&() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// Reads four bytes at at..at+3 low byte first; callers check the reply size before calling it,
// e.g. 78 56 34 12 gives 0x12345678.
uint32_t le32(const Bytes& d, std::size_t at)
{
    return static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 |
           static_cast<uint32_t>(d[at + 2]) << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

Bytes tail(const Bytes& d, std::size_t from)
{
    // A start at or past the end gives an empty vector, so a reply of just {01} gives an empty
    // tail(d, 1).
    return from >= d.size() ? Bytes() : Bytes(d.begin() + static_cast<std::ptrdiff_t>(from), d.end());
}

// No parameters; because it is empty, call passes it to the transport as a null pointer.
const Bytes None;
// Used where an input pointer is null, so a null input encodes exactly like an empty vector.
const Bytes Empty;

} // namespace

Elatec::Elatec(const std::string& path) : m_prs(std::make_unique<PRS>(path, PRS::Detect))
{
}

Elatec::~Elatec() = default;

// Any empty parameter block, whether None or an empty Params, goes out as null. Any nonzero
// transport result, positive or negative, counts as failure.
bool Elatec::call(uint16_t code, const std::vector<uint8_t>& params, std::vector<uint8_t>& d)
{
    return m_prs->xfer(code, params.empty() ? nullptr : &params, &d) == 0;
}

bool Elatec::call(uint16_t code, const std::vector<uint8_t>& params)
{
    // The reply is received and dropped; only transport success matters.
    Bytes d;
    return call(code, params, d);
}

bool Elatec::callBool(uint16_t code, const std::vector<uint8_t>& params, std::vector<uint8_t>& d,
                      std::size_t minimum, bool exactlyOne)
{
    // The d.empty() test still guards d[0] when minimum is 0. With exactlyOne, a first byte of 2
    // fails; without it, any nonzero first byte passes.
    if (!call(code, params, d) || d.size() < minimum || d.empty())
        return false;
    return exactlyOne ? d[0] == 1 : d[0] != 0;
}

// --- system ----------------------------------------------------------------

bool Elatec::reset()
{
    return call(0x0001, None);
}

bool Elatec::getVersionString(std::string& text)
{
    Bytes d;
    // The first data byte is not part of the text; a reply without it is
    // too short to be a version.
    if (!call(0x0004, Params().u8(0xFF), d) || d.empty())
        return false;
    // A one-byte reply gives an empty text and still returns true.
    text.assign(d.begin() + 1, d.end());
    return true;
}

bool Elatec::getUSBType(USBType_t& type)
{
    Bytes d;
    if (!call(0x0005, None, d) || d.empty())
        return false;
    type = d[0];
    return true;
}

bool Elatec::getDeviceType(DeviceType_t& type)
{
    Bytes d;
    if (!call(0x0006, None, d) || d.empty())
        return false;
    type = d[0];
    return true;
}

bool Elatec::sleep(int time)
{
    // Eight parameter bytes: time as a 32-bit value, then the constant 1 as a 32-bit value; a
    // negative time is sent as its unsigned bit pattern.
    return call(0x0007, Params().u32(static_cast<uint32_t>(time)).u32(1));
}

bool Elatec::getDeviceUID(std::vector<uint8_t>& uid)
{
    Bytes d;
    // Calls the transport directly rather than call, so the caller can tell a positive result from
    // a negative one.
    int rc = m_prs->xfer(0x0008, nullptr, &d);
    // uid is overwritten for any non-negative result, even though only 0 returns true; a negative
    // result leaves uid as it was.
    if (rc >= 0)
        uid = d;
    return rc == 0;
}

bool Elatec::setParameters(const std::vector<uint8_t>& params)
{
    Bytes d;
    // The caller's bytes are sent with a one-byte count, and the module must answer with a result
    // byte of exactly 1.
    return callBool(0x0009, Params().counted(params), d, 1, true);
}

bool Elatec::getLastError(Error_t& error)
{
    Bytes d;
    // Needs four bytes for the 32-bit error code; longer replies are accepted and the rest is
    // ignored.
    if (!call(0x000A, None, d) || d.size() < 4)
        return false;
    error = le32(d, 0);
    return true;
}

bool Elatec::rng(uint8_t& value)
{
    Bytes d;
    if (!call(0x0101, Params().u8(0x30), d) || d.empty())
        return false;
    // Only the first reply byte is returned, whatever the length of the reply.
    value = d[0];
    return true;
}

// --- I/O -------------------------------------------------------------------

bool Elatec::GPIOConfigureOutputs(uint8_t bits, GPIO_PullUD_t pull, GPIO_OutputType_t outputType)
{
    // GPIO, LED and beeper commands ignore the reply and succeed on transport success alone.
    return call(0x0400, Params().u8(bits).u8(pull).u8(outputType));
}

bool Elatec::GPIOConfigureInputs(uint8_t bits, GPIO_PullUD_t pull)
{
    return call(0x0401, Params().u8(bits).u8(pull));
}

bool Elatec::GPIOSetBits(uint8_t bits)
{
    return call(0x0402, Params().u8(bits));
}

bool Elatec::GPIOClearBits(uint8_t bits)
{
    return call(0x0403, Params().u8(bits));
}

bool Elatec::GPIOToggleBits(uint8_t bits)
{
    return call(0x0404, Params().u8(bits));
}

bool Elatec::GPIOBlinkBits(uint8_t bits, uint16_t first, uint16_t second)
{
    // Both times are sent as 16-bit values, low byte first.
    return call(0x0405, Params().u8(bits).u16(first).u16(second));
}

bool Elatec::GPIOTestBit(uint8_t bit, int& value)
{
    Bytes d;
    if (!call(0x0406, Params().u8(bit), d) || d.empty())
        return false;
    value = d[0];
    return true;
}

bool Elatec::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime)
{
    // Seven parameter bytes: volume, then frequency, onTime and offTime as 16-bit values, so 2000
    // Hz is sent as D0 07.
    return call(0x0407, Params().u8(volume).u16(frequency).u16(onTime).u16(offTime));
}

bool Elatec::DiagLEDOn()
{
    return call(0x0408, None);
}

bool Elatec::DiagLEDOff()
{
    return call(0x0409, None);
}

bool Elatec::DiagLEDToggle()
{
    return call(0x040A, None);
}

bool Elatec::DiagLEDIsOn(int& on)
{
    Bytes d;
    if (!call(0x040B, None, d) || d.empty())
        return false;
    on = d[0];
    return true;
}

bool Elatec::initLED(uint8_t mask)
{
    return call(0x0410, Params().u8(mask));
}

bool Elatec::turnOnLED(uint8_t mask)
{
    return call(0x0411, Params().u8(mask));
}

bool Elatec::turnOffLED(uint8_t mask)
{
    return call(0x0412, Params().u8(mask));
}

bool Elatec::toogleLED(uint8_t mask)
{
    return call(0x0413, Params().u8(mask));
}

// The int times are cut to 16 bits by u16, so 70000 is sent as 0x1170.
bool Elatec::blinkLED(uint8_t mask, int first, int second)
{
    // The LED group's blink function follows toggle.
    return call(0x0414, Params()
                            .u8(mask)
                            .u16(static_cast<uint32_t>(first))
                            .u16(static_cast<uint32_t>(second)));
}

// --- radio field and tag search ----------------------------------------------

bool Elatec::searchTag(std::vector<uint8_t>& uid, RFID::Card::Type& type)
{
    Bytes d;
    // d[0] of 0 means no tag was found; with at least 3 bytes, d[1] and d[2] can be read safely.
    if (!call(0x0500, Params().u8(0xFF), d) || d.size() < 3 || d[0] == 0)
        return false;
    // type is written before the length check below, so a short reply can return false with type
    // already changed.
    type = static_cast<RFID::Card::Type>(d[1]);
    // d[2] is the UID length in bits; d[3] carries nothing the caller needs.
    std::size_t count = d[2] / 8;
    // Four header bytes plus the UID, so a 4-byte UID needs at least 8 reply bytes; this also
    // makes d[3] present.
    if (d.size() < count + 4)
        return false;
    uid.assign(d.begin() + 4, d.begin() + 4 + static_cast<std::ptrdiff_t>(count));
    return true;
}

bool Elatec::setRFOff()
{
    return call(0x0501, None);
}

bool Elatec::setTagTypes(uint32_t lowFrequency, uint32_t highFrequency)
{
    // Two 32-bit masks, low frequency first: 8 parameter bytes.
    return call(0x0502, Params().u32(lowFrequency).u32(highFrequency));
}

bool Elatec::getTagTypes(uint32_t& lowFrequency, uint32_t& highFrequency)
{
    Bytes d;
    if (!call(0x0503, None, d))
        return false;
    // A reply shorter than 8 bytes leaves both outputs unchanged and still returns true; the same
    // holds for getSupportedTagTypes.
    if (d.size() >= 8) {
        lowFrequency = le32(d, 0);
        highFrequency = le32(d, 4);
    }
    return true;
}

bool Elatec::getSupportedTagTypes(uint32_t& lowFrequency, uint32_t& highFrequency)
{
    Bytes d;
    if (!call(0x0504, None, d))
        return false;
    if (d.size() >= 8) {
        lowFrequency = le32(d, 0);
        highFrequency = le32(d, 4);
    }
    return true;
}

// --- MIFARE Classic ----------------------------------------------------------

bool Elatec::MifareClassic_login(const std::vector<uint8_t>& key, int first, int second)
{
    // The key goes to the module in the command: the transport log masks it.
    NFC::Log::Secret secret;
    Bytes d;
    // The key is sent raw with no length byte, so its size alone decides how many bytes go out.
    return callBool(0x0B00, Params().raw(key).u8(first).u8(second), d, 1);
}

bool Elatec::MifareClassic_readDataBlock(int block, std::vector<uint8_t>& data)
{
    Bytes d;
    if (!callBool(0x0B01, Params().u8(block), d, 1))
        return false;
    // The block data is everything after the result byte and may be empty.
    data = tail(d, 1);
    return true;
}

bool Elatec::MifareClassic_writeDataBlock(int block, const std::vector<uint8_t>& data)
{
    Bytes d;
    return callBool(0x0B02, Params().u8(block).raw(data), d, 1);
}

bool Elatec::MifareClassic_readValueBlock(int block, int& value)
{
    Bytes d;
    if (!callBool(0x0B03, Params().u8(block), d, 5))
        return false;
    // Five bytes: the result byte and a 32-bit value. The int32_t cast keeps the sign, so FF FF FF
    // FF reads as -1.
    value = static_cast<int32_t>(le32(d, 1));
    return true;
}

bool Elatec::MifareClassic_writeValueBlock(int block, int value)
{
    Bytes d;
    // The value is sent as its 32-bit pattern, so -1 goes out as FF FF FF FF.
    return callBool(0x0B04, Params().u8(block).u32(static_cast<uint32_t>(value)), d, 1);
}

bool Elatec::MifareClassic_incrementValueBlock(int block, int value)
{
    Bytes d;
    return callBool(0x0B05, Params().u8(block).u32(static_cast<uint32_t>(value)), d, 1);
}

bool Elatec::MifareClassic_decrementValueBlock(int block, int value)
{
    Bytes d;
    return callBool(0x0B06, Params().u8(block).u32(static_cast<uint32_t>(value)), d, 1);
}

bool Elatec::MifareClassic_copyValueBlock(int first, int second)
{
    Bytes d;
    return callBool(0x0B07, Params().u8(first).u8(second), d, 1);
}

// --- MIFARE Ultralight family ------------------------------------------------

bool Elatec::MifareUltralight_readPage(int page, std::vector<uint8_t>& data)
{
    Bytes d;
    if (!callBool(0x0C00, Params().u8(page), d, 1))
        return false;
    data = tail(d, 1);
    return true;
}

bool Elatec::MifareUltralight_writePage(int page, const std::vector<uint8_t>& data)
{
    Bytes d;
    return callBool(0x0C01, Params().u8(page).raw(data), d, 1);
}

bool Elatec::MifareUltralightC_authenticate(const std::vector<uint8_t>& key)
{
    NFC::Log::Secret secret;
    Bytes d;
    return callBool(0x0C02, Params().raw(key), d, 1);
}

bool Elatec::MifareUltralightC_authenticateSAM(int first, int second, const std::vector<uint8_t>& data)
{
    Bytes d;
    return callBool(0x0C03, Params().u8(first).u8(second).counted(data), d, 1);
}

bool Elatec::MifareUltralightC_writeKeyFromSAM(int first, int second, const std::vector<uint8_t>& data)
{
    Bytes d;
    return callBool(0x0C04, Params().u8(first).u8(second).counted(data), d, 1);
}

bool Elatec::MifareUltralightEV1_fastRead(int first, int second, std::vector<uint8_t>& data)
{
    Bytes d;
    if (!callBool(0x0C05, Params().u8(first).u8(second), d, 2))
        return false;
    // A count beyond the bytes received is a broken reply.
    std::size_t count = d[1];
    // The minimum of 2 keeps d.size() - 2 from wrapping; a 10-byte reply allows a count of up to
    // 8.
    if (count > d.size() - 2)
        return false;
    data.assign(d.begin() + 2, d.begin() + 2 + static_cast<std::ptrdiff_t>(count));
    return true;
}

bool Elatec::MifareUltralightEV1_incrCounter(int counter, int value)
{
    Bytes d;
    // At least two reply bytes are required even though only the result byte is checked.
    return callBool(0x0C06, Params().u8(counter).u32(static_cast<uint32_t>(value)), d, 2);
}

bool Elatec::MifareUltralightEV1_readCounter(int counter, int& value)
{
    Bytes d;
    if (!callBool(0x0C07, Params().u8(counter), d, 5))
        return false;
    value = static_cast<int>(le32(d, 1));
    return true;
}

bool Elatec::MifareUltralightEV1_readSignature(std::vector<uint8_t>& signature)
{
    Bytes d;
    // 33 is the result byte plus 32 signature bytes; any further bytes are returned as well.
    if (!callBool(0x0C08, None, d, 33))
        return false;
    signature = tail(d, 1);
    return true;
}

bool Elatec::MifareUltralightEV1_getVersion(std::vector<uint8_t>& version)
{
    Bytes d;
    // 9 is the result byte plus eight version bytes.
    if (!callBool(0x0C09, None, d, 9))
        return false;
    version = tail(d, 1);
    return true;
}

bool Elatec::MifareUltralightEV1_pwdAuth(const std::vector<uint8_t>& password, const std::vector<uint8_t>& second)
{
    // Short inputs are rejected before anything is sent; only the first 4 and the first 2 bytes go
    // out, and the rest is ignored.
    if (password.size() < 4 || second.size() < 2)
        return false;
    NFC::Log::Secret secret;
    Bytes d;
    return callBool(0x0C0A, Params().raw(password, 4).raw(second, 2), d, 1);
}

bool Elatec::MifareUltralightEV1_checkTearingEvent(int counter, uint8_t& flag)
{
    Bytes d;
    if (!callBool(0x0C0B, Params().u8(counter), d, 2))
        return false;
    // The tearing flag is the byte right after the result byte.
    flag = d[1];
    return true;
}

// --- crypto ------------------------------------------------------------------

bool Elatec::Crypto_init(int value, const std::vector<uint8_t>& data)
{
    NFC::Log::Secret secret;
    // A leading 0 byte, then value, then the key data with a one-byte count.
    return call(0x0E00, Params().u8(0).u8(value).counted(data));
}

bool Elatec::Crypto_encrypt(std::vector<uint8_t>& data)
{
    Bytes d;
    // Only an empty reply fails here; the first byte is dropped without being tested, and data is
    // replaced only on success.
    if (!call(0x0E01, Params().u8(0).counted(data), d) || d.empty())
        return false;
    data = tail(d, 1);
    return true;
}

bool Elatec::Crypto_decrypt(std::vector<uint8_t>& data)
{
    Bytes d;
    if (!call(0x0E02, Params().u8(0).counted(data), d) || d.empty())
        return false;
    data = tail(d, 1);
    return true;
}

bool Elatec::Crypto_resetInitVector()
{
    return call(0x0E03, Params().u8(0));
}

// --- ISO 7816 contact slots --------------------------------------------------

bool Elatec::ISO7816_getSlotStatus(int slot, std::vector<uint8_t>* status)
{
    // A null output is rejected before the module is asked.
    if (!status)
        return false;
    Bytes d;
    // At least 4 reply bytes, so the status holds three or more bytes.
    if (!callBool(0x1000, Params().slot(slot), d, 4))
        return false;
    *status = tail(d, 1);
    return true;
}

bool Elatec::ISO7816_IccPowerOn(int slot, std::vector<uint8_t>* atr, int& first, int& second)
{
    if (!atr)
        return false;
    Bytes d;
    // The minimum of 4 guarantees d[1] and the two trailing status bytes exist, so the assign
    // below cannot run backwards.
    if (!callBool(0x1001, Params().slot(slot).u8(0xFF).u8(0x00), d, 4))
        return false;
    // d[1] is not part of the answer to reset; two status values follow it.
    const std::size_t n = d.size();
    // A 4-byte reply gives an empty ATR. A 6-byte reply gives ATR d[2], d[3], with first = d[4]
    // and second = d[5].
    atr->assign(d.begin() + 2, d.end() - 2);
    first = d[n - 2];
    second = d[n - 1];
    return true;
}

bool Elatec::ISO7816_IccPowerOff(int slot, std::vector<uint8_t>* out)
{
    Bytes d;
    if (!callBool(0x1002, Params().slot(slot), d, 4))
        return false;
    if (out)
        *out = tail(d, 1);
    return true;
}

bool Elatec::ISO7816_setCommSettings(int slot, const std::vector<uint8_t>* settings)
{
    Bytes d;
    // A null settings pointer sends only the slot byte.
    return callBool(0x1003, Params().slot(slot).raw(settings ? *settings : Empty), d, 1);
}

bool Elatec::ISO7816_transceive(int slot, const std::vector<uint8_t>* tx, std::vector<uint8_t>* rx)
{
    // Cleared first so that a failure leaves rx empty, not stale.
    if (rx)
        rx->clear();
    Bytes d;
    // Parameters: the slot byte, a 16-bit count with the tx bytes, then 0xFF.
    if (!callBool(0x1004, Params().slot(slot).wide(tx ? *tx : Empty).u8(0xFF), d, 3))
        return false;
    // 16-bit length, low byte first: 05 00 gives 5.
    std::size_t length = static_cast<std::size_t>(d[1] | d[2] << 8);
    // The minimum of 3 keeps the subtraction from wrapping. Bytes beyond length are ignored.
    if (length > d.size() - 3)
        return false;
    if (rx)
        rx->assign(d.begin() + 3, d.begin() + 3 + static_cast<std::ptrdiff_t>(length));
    return true;
}

// Shared by the APDU and TPDU exchanges, which differ only in command code and the trailing 16-bit
// value. The parameter named tail hides the tail() helper inside this body.
bool Elatec::exchangeSlot(uint16_t code, uint16_t tail, int slot, const std::vector<uint8_t>* header,
                          const std::vector<uint8_t>* data, std::vector<uint8_t>* response, int& sw)
{
    Bytes d;
    Params params;
    params.slot(slot).raw(header ? *header : Empty).wide(data ? *data : Empty).u16(tail);
    // Five bytes at least: the result, two skipped bytes and the two status bytes, so response may
    // come out empty.
    if (!callBool(code, params, d, 5))
        return false;
    // d[1], d[2] carry nothing the caller needs; the status word closes the
    // reply with SW1 last.
    const std::size_t n = d.size();
    if (response)
        response->assign(d.begin() + 3, d.end() - 2);
    // With SW1 last, a reply ending 00 90 gives 0x9000.
    sw = d[n - 2] + 256 * d[n - 1];
    return true;
}

bool Elatec::ISO7816_exchangeAPDU(int slot, const std::vector<uint8_t>* header, const std::vector<uint8_t>* data,
                                  std::vector<uint8_t>* response, int& sw)
{
    // APDU exchanges end their parameters with 255, TPDU exchanges with 128.
    return exchangeSlot(0x1005, 255, slot, header, data, response, sw);
}

bool Elatec::ISO7816_exchangeTPDU(int slot, const std::vector<uint8_t>* header, const std::vector<uint8_t>* data,
                                  std::vector<uint8_t>* response, int& sw)
{
    return exchangeSlot(0x1006, 128, slot, header, data, response, sw);
}

// --- ISO 14443 ---------------------------------------------------------------

bool Elatec::ISO14443A_getATS(std::vector<uint8_t>* ats)
{
    if (!ats)
        return false;
    Bytes d;
    // A minimum of 2 guarantees an ATS of at least one byte.
    if (!callBool(0x1200, Params().u8(0xFF), d, 2))
        return false;
    *ats = tail(d, 1);
    return true;
}

bool Elatec::ISO14443B_getATQB(std::vector<uint8_t>* atqb)
{
    if (!atqb)
        return false;
    Bytes d;
    if (!callBool(0x1201, Params().u8(0xFF), d, 2))
        return false;
    *atqb = tail(d, 1);
    return true;
}

bool Elatec::ISO14443_4_checkPresence()
{
    Bytes d;
    // Presence is a nonzero result byte; no data is read.
    return callBool(0x1202, None, d, 1);
}

bool Elatec::ISO14443_4_TDX(const std::vector<uint8_t>* tx, std::vector<uint8_t>* rx)
{
    Bytes d;
    // Unlike ISO14443_3_TDX, rx is not cleared on failure. On success it receives everything after
    // the first two reply bytes.
    if (!callBool(0x1203, Params().counted(tx ? *tx : Empty).u8(0xFF), d, 2))
        return false;
    if (rx)
        *rx = tail(d, 2);
    return true;
}

bool Elatec::ISO14443A_getATQA(std::vector<uint8_t>* atqa)
{
    if (!atqa)
        return false;
    Bytes d;
    // Exactly three bytes: the result and two ATQA bytes, kept in reply order.
    if (!callBool(0x1204, None, d, 3) || d.size() != 3)
        return false;
    atqa->assign(d.begin() + 1, d.end());
    return true;
}

bool Elatec::ISO14443A_getSAK(std::vector<uint8_t>* sak)
{
    if (!sak)
        return false;
    Bytes d;
    if (!callBool(0x1205, None, d, 2) || d.size() != 2)
        return false;
    // The SAK is returned as a one-byte vector.
    sak->assign(1, d[1]);
    return true;
}

bool Elatec::ISO14443_3_TDX(const std::vector<uint8_t>* tx, std::vector<uint8_t>* rx)
{
    if (rx)
        rx->clear();
    Bytes d;
    // The same layout as ISO14443_4_TDX with two more bytes, 0x30 and 0x00, after the 0xFF.
    if (!callBool(0x1207, Params().counted(tx ? *tx : Empty).u8(0xFF).u8(0x30).u8(0x00), d, 2))
        return false;
    if (rx)
        *rx = tail(d, 2);
    return true;
}

// --- file system -------------------------------------------------------------

bool Elatec::fs_mount(uint32_t value)
{
    Bytes d;
    // A leading constant 1, then the 32-bit value; the delete and rename commands start the same
    // way.
    return callBool(0x1A00, Params().u8(1).u32(value), d, 1);
}

bool Elatec::fs_format()
{
    Bytes d;
    // The module wants the word "DoIt" before it formats.
    return callBool(0x1A01, Params().u8(1).raw({0x44, 0x6F, 0x49, 0x74}), d, 1);
}

bool Elatec::fs_open(uint8_t first, uint32_t second, uint8_t third)
{
    Bytes d;
    // The constant 1 sits between first and second in the parameter order.
    return callBool(0x1A02, Params().u8(first).u8(1).u32(second).u8(third), d, 1);
}

bool Elatec::fs_close(uint8_t value)
{
    Bytes d;
    return callBool(0x1A03, Params().u8(value), d, 1);
}

bool Elatec::fs_closeAll()
{
    return call(0x1A04, None);
}

bool Elatec::fs_seek(uint8_t first, uint8_t second, uint32_t offset)
{
    Bytes d;
    return callBool(0x1A05, Params().u8(first).u8(second).u32(offset), d, 1);
}

bool Elatec::fs_tell(uint8_t first, uint8_t second, uint32_t& offset)
{
    Bytes d;
    // File commands that return data need a result byte of exactly 1, not just any nonzero value.
    if (!callBool(0x1A06, Params().u8(first).u8(second), d, 5, true))
        return false;
    offset = le32(d, 1);
    return true;
}

bool Elatec::fs_read(uint8_t first, uint16_t length, std::vector<uint8_t>* data)
{
    Bytes d;
    if (!callBool(0x1A07, Params().u8(first).u16(length), d, 1, true))
        return false;
    // The data may hold fewer bytes than the requested length.
    if (data)
        *data = tail(d, 1);
    return true;
}

bool Elatec::fs_write(uint8_t first, const std::vector<uint8_t>* data)
{
    const Bytes& bytes = data ? *data : Empty;
    Bytes d;
    if (!callBool(0x1A08, Params().u8(first).wide(bytes), d, 3, true))
        return false;
    // The module's 16-bit written count must match the size mod 65536: for 10 bytes sent, a reply
    // of 01 0A 00 passes and 01 08 00 fails.
    return static_cast<std::size_t>(d[1] | d[2] << 8) == (bytes.size() & 0xFFFF);
}

bool Elatec::fs_findFirst(uint32_t& first, uint32_t& second)
{
    Bytes d;
    // Nine bytes: the result byte and two 32-bit values at offsets 1 and 5.
    if (!callBool(0x1A09, Params().u8(1), d, 9, true))
        return false;
    first = le32(d, 1);
    second = le32(d, 5);
    return true;
}

bool Elatec::fs_findNext(uint32_t& first, uint32_t& second)
{
    Bytes d;
    if (!callBool(0x1A0A, None, d, 9, true))
        return false;
    first = le32(d, 1);
    second = le32(d, 5);
    return true;
}

bool Elatec::fs_delete(uint32_t value)
{
    Bytes d;
    return callBool(0x1A0B, Params().u8(1).u32(value), d, 1);
}

bool Elatec::fs_rename(uint32_t first, uint32_t second)
{
    Bytes d;
    return callBool(0x1A0C, Params().u8(1).u32(first).u32(second), d, 1);
}

bool Elatec::fs_getStorageInfo(uint32_t& first, uint32_t& second)
{
    Bytes d;
    // d[1] is skipped; the two 32-bit values start at offsets 2 and 6, which needs at least 10
    // bytes.
    if (!callBool(0x1A0D, Params().u8(1), d, 10, true))
        return false;
    first = le32(d, 2);
    second = le32(d, 6);
    return true;
}
