/*
 * Drives one Harlosam SAM over an ISO 7816 link with T=0 TPDUs, and with APDUs for the chained
 * cipher commands. Each command method packs its fields big-endian into one data block and checks
 * sizes locally so that P3 fits in a byte, then goes through tpdu(). Commands that answer with
 * data expect a 61xx status and fetch the bytes with GET RESPONSE. The fixed-offset parsing done
 * by the local Reader relies on that GET RESPONSE length check. selectFile() must succeed before
 * unlocked() reports true. Unexpected status words become the returned ErrorCode, and errorToStr()
 * turns codes into text.
 */
#include "sam/Harlosam.h"

#include "nfc/ISO7816.h"
#include "nfc/Log.h"

#include "Vastrel/String.h"

#include <algorithm>
#include <map>

namespace NFC {

namespace {

using Bytes = Harlosam::Bytes;

// 90 00 ends a command. 90 AF is also accepted for each frame of the cipher loops.
constexpr int SW_OK = 0x9000;
constexpr int SW_MORE = 0x90AF;

// CLA 80 carries the proprietary commands and CLA 00 the ISO ones (GET DATA CA, SELECT A4, GET
// RESPONSE C0). apdu() ORs the logical channel into 80.
constexpr uint8_t ClaIntegrator = 0x80;
constexpr uint8_t ClaIso = 0x00;

// Frame limits of the APDU cipher commands.
constexpr size_t EncipherFrame = 246;
// These are the most data bytes per frame. decipherData's first frame adds three length bytes, so
// that frame can carry 251.
constexpr size_t DecipherFrame = 248;

// Lengths the fixed P3 values and buffers of the command set assume.
constexpr size_t AidReply = 12;
// The AID reply has two bytes before the identifier, which leaves at most ten bytes for the
// identifier itself.
constexpr size_t MaxAid = AidReply - 2;
// 81 bytes, offsets 0 to 80, all consumed field by field in selectFile.
constexpr size_t FciLength = 0x51;
constexpr size_t SamIdLength = 8;
// Key bytes per entry in addUpdateKeySet; keyData must hold exactly keyNum such blocks.
constexpr size_t KeyBlock = 28;

// A status word the command did not expect, as the result. 00 00 is no
// status word a SAM gives, and as a result it would read as success: it
// counts as a malformed answer.
Harlosam::ErrorCode fromSW(int sw)
{
    // Only the low 16 bits count. For example, 0x6982 comes back as error code 0x6982.
    const int code = sw & 0xFFFF;
    return code == Harlosam::Success ? Harlosam::WrongResponseSize : static_cast<Harlosam::ErrorCode>(code);
}

// Big-endian fields, as the SAM reads and writes its integers.
void pushLong(Bytes& b, uint32_t v)
{
    // For example, 0x01020304 goes out as 01 02 03 04.
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void pushBytes(Bytes& b, const Bytes& v)
{
    b.insert(b.end(), v.begin(), v.end());
}

// Reads fields off a reply whose length the caller has checked.
class Reader
{
public:
    // Keeps a reference, so the reply must outlive the Reader. Every read advances one shared
    // cursor, so fields must be read in layout order.
    explicit Reader(const Bytes& b) : m_b(b) {}
    uint8_t byte() { return m_b[m_pos++]; }
    // Big-endian: the bytes 00 00 01 2C give 300.
    uint32_t longValue()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | m_b[m_pos++];
        return v;
    }
    Bytes bytes(size_t n)
    {
        Bytes v(m_b.begin() + static_cast<long>(m_pos), m_b.begin() + static_cast<long>(m_pos + n));
        m_pos += n;
        return v;
    }
    void skip(size_t n) { m_pos += n; }

private:
    const Bytes& m_b;
    size_t m_pos = 0;
};

// The value of the leading decimal digits of a text (0 without any): BCD
// bytes shown as hex read back as a decimal number.
int leadingDecimal(const std::string& text)
{
    // Examples: "12" gives 12, "1A" gives 1, and "A1" gives 0.
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + (c - '0');
    }
    return v;
}

} // namespace

const Bytes Harlosam::ExpectedATR = {0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD};
const std::string Harlosam::TiraAID = "D1584841520154495241";
const std::string Harlosam::RuvAID = "D1584841520252555600";

// Hands the link and ATR to the base with the Harlosam type; nothing is sent to the SAM here.
Harlosam::Harlosam(std::shared_ptr<ISO7816> link, const Bytes& atr) : SAM(std::move(link), atr, SAM::Harlosam)
{
}

Harlosam::~Harlosam() = default;

// ---------------------------------------------------------------- transport

bool Harlosam::tpdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3, const Bytes* data, Bytes* reply,
                    int& sw)
{
    // With no link nothing is sent, and every caller maps false to TransmitFailed.
    if (!m_link)
        return false;
    Driver::TPDUHeader h;
    h.cla = cla;
    h.ins = ins;
    h.p1 = p1;
    h.p2 = p2;
    h.p3 = p3;
    // The reply is cleared first, so the caller never sees bytes left over from an earlier use of
    // its buffer.
    if (reply)
        reply->clear();
    return m_link->exchangeTPDU(h, data, reply, sw);
}

// For commands that return no data. P3 is the data length, and only 90 00 is success, so a 61xx
// answer comes back as an error code.
Harlosam::ErrorCode Harlosam::command(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data)
{
    int sw = 0;
    if (!tpdu(ClaIntegrator, ins, p1, p2, static_cast<uint8_t>(data.size()), &data, nullptr, sw))
        return TransmitFailed;
    return sw == SW_OK ? Success : fromSW(sw);
}

// For commands that only return data. P3 is Le, and the reply must be exactly le bytes and end
// with 90 00.
Harlosam::ErrorCode Harlosam::read(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le, Bytes& out)
{
    Bytes reply;
    int sw = 0;
    if (!tpdu(cla, ins, p1, p2, le, nullptr, &reply, sw))
        return TransmitFailed;
    if (sw != SW_OK)
        return fromSW(sw);
    if (reply.size() != le)
        return WrongResponseSize;
    out = std::move(reply);
    return Success;
}

// Example: after 61 10, count 16 sends C0 with P3 10 and requires exactly 16 bytes back.
Harlosam::ErrorCode Harlosam::getResponse(int count, Bytes& out)
{
    // P3 00 asks for 256 bytes.
    const size_t expected = count == 0 ? 256 : static_cast<size_t>(count);
    Bytes reply;
    int sw = 0;
    if (!tpdu(ClaIso, 0xC0, 0x00, 0x00, static_cast<uint8_t>(count), nullptr, &reply, sw))
        return TransmitFailed;
    // The status word of GET RESPONSE tells nothing the length does not.
    if (reply.size() != expected)
        return WrongResponseSize;
    out = std::move(reply);
    return Success;
}

// Sends data, then fetches the answer the SAM announces. expected names the exact status word, for
// example 0x6108 for an 8-byte MAC. A negative value accepts any 61xx and takes the length from
// it, where 61 00 means 256 bytes.
Harlosam::ErrorCode Harlosam::exchange(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, int expected,
                                       Bytes& out)
{
    int sw = 0;
    if (!tpdu(ClaIntegrator, ins, p1, p2, static_cast<uint8_t>(data.size()), &data, nullptr, sw))
        return TransmitFailed;
    const bool accepted = expected < 0 ? (sw & 0xFF00) == 0x6100 : sw == expected;
    if (!accepted)
        return fromSW(sw);
    return getResponse(sw & 0xFF, out);
}

// Used by the cipher loops. Lc is 16-bit and Le 00 takes whatever the SAM returns, so no reply
// length is checked here.
bool Harlosam::apdu(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, Bytes& reply, int& sw)
{
    if (!m_link)
        return false;
    Driver::APDUHeader h;
    h.cla = static_cast<uint8_t>(ClaIntegrator | logicalChannel());
    h.ins = ins;
    h.p1 = p1;
    h.p2 = p2;
    h.lc = static_cast<uint16_t>(data.size());
    h.hasLe = true;
    h.le = 0x00;
    reply.clear();
    return m_link->exchangeAPDU(h, &data, &reply, sw);
}

// ---------------------------------------------------------------- selection and identification

bool Harlosam::check()
{
    // Reading the host serial number serves as a probe that the SAM answers; the value itself is
    // thrown away.
    Bytes scratch;
    return getHostSN(scratch) == Success;
}

bool Harlosam::setDefaultPPS()
{
    if (!m_link)
        return false;
    // ISO/IEC 7816-3 PPS: PPSS FF, PPS0 0x10 (T=0, PPS1 follows), PPS1 0x18, PCK.
    Bytes request = {0xFF, 0x10, 0x18, 0xF7};
    // The PPS answer is not compared with the request; only the transceive result counts.
    Bytes answer;
    if (!m_link->transceive(request, answer))
        return false;
    // After a successful PPS exchange the reader side is set to T=0 with these values. A failure
    // in either step returns false.
    Driver::CommSettings settings;
    settings.protocol = SAM::T0;
    settings.mode = 5;
    const uint8_t t0[5] = {0x18, 0x00, 0x00, 0x0A, 0x00};
    std::copy(std::begin(t0), std::end(t0), settings.protocolData);
    return m_link->setCommSettings(settings);
}

bool Harlosam::unlocked() const
{
    // True only after a selectFile() that fetched and parsed the whole FCI; nothing in this file
    // sets it back to false.
    return m_appSelected.load();
}

Harlosam::ErrorCode Harlosam::getData(uint8_t p1, uint8_t p2, uint8_t le, Bytes& out)
{
    Bytes reply;
    int sw = 0;
    if (!tpdu(ClaIso, 0xCA, p1, p2, le, nullptr, &reply, sw))
        return TransmitFailed;
    if ((sw & 0xFF00) == 0x6C00) {
        // Wrong length: ask once more for the length the SAM names.
        le = static_cast<uint8_t>(sw & 0xFF);
        if (!tpdu(ClaIso, 0xCA, p1, p2, le, nullptr, &reply, sw))
            return TransmitFailed;
    }
    if (sw != SW_OK)
        return fromSW(sw);
    // After a 6C retry, le holds the SAM's length, so the reply must match that length and not the
    // one first asked for.
    if (reply.size() != le)
        return WrongResponseSize;
    out = std::move(reply);
    return Success;
}

Harlosam::ErrorCode Harlosam::getAID(Bytes& out)
{
    Bytes reply;
    // A 6C retry to another length passes getData but then fails the size check below, because
    // only a 12-byte reply fits the layout.
    ErrorCode rc = getData(0x02, 0x01, AidReply, reply);
    if (rc != Success)
        return rc;
    if (reply.size() != AidReply)
        return WrongResponseSize;
    // Byte 1 names the identifier's length; a length the reply cannot hold
    // is a malformed reply, not a reason to read past it.
    const size_t n = reply[1];
    if (n > MaxAid)
        return WrongResponseSize;
    // Example: with byte 1 = 0A, bytes 2 to 11 are copied, the whole rest of the reply. A shorter
    // length leaves the trailing bytes unread.
    out.assign(reply.begin() + 2, reply.begin() + 2 + static_cast<long>(n));
    return Success;
}

Harlosam::ErrorCode Harlosam::selectFile(SAMinfo& info)
{
    // The AID just read is selected back by name (A4 04 00). The SAM must announce exactly 81 FCI
    // bytes with 61 51; any other status, including another 61xx length, is an error.
    ErrorCode rc = getAID(info.aid);
    if (rc != Success)
        return rc;

    int sw = 0;
    if (!tpdu(ClaIso, 0xA4, 0x04, 0x00, static_cast<uint8_t>(info.aid.size()), &info.aid, nullptr, sw))
        return TransmitFailed;
    if (sw != 0x6100 + static_cast<int>(FciLength))
        return fromSW(sw);

    Bytes fci;
    rc = getResponse(FciLength, fci);
    if (rc != Success)
        return rc;

    // All offsets are fixed: 4 bytes skipped, single bytes at 4 to 7, uid at 8, production date at
    // 16, fci20 at 20, mode at 24, then nine 4-byte fields from 25 to 60.
    Reader r(fci);
    r.skip(4);
    info.fci4 = r.byte();
    info.fci5 = r.byte();
    info.fci6 = r.byte();
    info.batch = r.byte();
    info.uid = r.bytes(8);
    info.productionDate = r.bytes(4);
    info.fci20 = r.bytes(4);
    info.mode = r.byte();
    for (Bytes* field : {&info.fci25, &info.fci29, &info.fci33, &info.fci37, &info.fci41, &info.fci45, &info.fci49,
                         &info.fci53, &info.fci57})
        *field = r.bytes(4);
    r.skip(10); // bytes 61 to 70
    info.fci71 = r.byte();
    info.fci72 = r.bytes(4);
    info.fci76 = r.bytes(4);
    info.fci80 = r.byte();

    // Set only once the FCI is fetched and parsed. A failed select returns early and leaves the
    // earlier state as it was.
    m_appSelected = true;
    return Success;
}

Harlosam::ErrorCode Harlosam::getVersion(Version& version)
{
    Bytes reply;
    // GET DATA 00 02 gives the two version bytes. The select that follows re-selects the
    // application as a side effect.
    ErrorCode rc = read(ClaIso, 0xCA, 0x00, 0x02, 2, reply);
    if (rc != Success)
        return rc;
    version.major = reply[0];
    version.minor = reply[1];

    SAMinfo info;
    rc = selectFile(info);
    if (rc != Success)
        return rc;
    // An override of selectFile (a remote SAM) fills the record from
    // another device's answer.
    if (info.productionDate.size() < 4)
        return WrongResponseSize;

    version.uid = info.uid;
    // The production date is BCD: its hex digits read as decimal.
    const int year = leadingDecimal(String::toHex(info.productionDate.data(), 2));
    const int month = leadingDecimal(String::format("%X", info.productionDate[2]));
    const int day = leadingDecimal(String::format("%X", info.productionDate[3]));
    version.day = static_cast<uint8_t>(day);
    version.month = static_cast<uint8_t>(month);
    version.year = static_cast<uint8_t>(year - 2000);
    version.aid = String::toHex(info.aid);
    version.batch.push_back(info.batch);
    version.mode.push_back(info.mode);
    return Success;
}

Harlosam::ErrorCode Harlosam::getHostSN(Bytes& out)
{
    // Exactly 4 bytes with 90 00, or an error code.
    return read(ClaIso, 0xCA, 0x01, 0x02, 4, out);
}

Harlosam::ErrorCode Harlosam::getIssuerKeyVersion(Bytes& out)
{
    const Bytes data = {0x01};
    int sw = 0;
    // Sends the single data byte 01. The SAM must announce one or two bytes (61 01 or 61 02), and
    // exactly that many are fetched.
    if (!tpdu(ClaIso, 0x78, 0x02, 0x00, 0x01, &data, nullptr, sw))
        return TransmitFailed;
    if (sw != 0x6101 && sw != 0x6102)
        return fromSW(sw);
    return getResponse(sw & 0xFF, out);
}

// ---------------------------------------------------------------- card transactions

uint8_t Harlosam::getP2transType(uint8_t trt) const
{
    // Maps the transaction type to P2. Types 8 and 10 share 02, and FF marks any type without a
    // code, for example 5.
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

uint8_t Harlosam::getP2transTypeUL(uint8_t trt) const
{
    // The UL commands also give type 2 no code. FF reaches P2 unchanged in encryptTpassData and
    // encryptTvalueData.
    return trt == 2 ? 0xFF : getP2transType(trt);
}

Harlosam::ErrorCode Harlosam::authenticatePICCPart1(uint8_t key, const Bytes& rndB, const Bytes& divinput,
                                                    uint8_t IDcenter, uint8_t VKSETissuer, Bytes& out)
{
    // P3 and the announced answer (twice the challenge) are single bytes.
    if (rndB.empty() || 2 * rndB.size() > 0xFF || divinput.size() + rndB.size() + 2 > 0xFF)
        return IncorrectP1P2;
    // The data is IDcenter, VKSETissuer, divinput and rndB. Example: an 8-byte rndB makes the SAM
    // announce 61 10, and 16 bytes are fetched.
    Bytes data = {IDcenter, VKSETissuer};
    pushBytes(data, divinput);
    pushBytes(data, rndB);
    return exchange(0x0A, key, 0x00, data, 0x6100 + static_cast<int>(2 * rndB.size()), out);
}

Harlosam::ErrorCode Harlosam::authenticatePICCPart2(const Bytes& encRndAI)
{
    if (encRndAI.empty() || encRndAI.size() > 0xFF)
        return IncorrectP1P2;
    // Accepted only with 90 00; any other word, 61xx included, is returned as the error.
    return command(0x0A, 0x00, 0x00, encRndAI);
}

Harlosam::ErrorCode Harlosam::initSAMforCardReload(uint8_t key, const Bytes& rndB, const Bytes& divinput,
                                                   uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, Bytes& out)
{
    const uint8_t p2 = getP2transType(trt);
    // Unlike the debit, an uncoded type is refused here, before anything is sent.
    if (p2 == 0xFF)
        return IncorrectP1P2;
    if (rndB.empty() || 2 * rndB.size() > 0xFF || divinput.size() + rndB.size() + 2 > 0xFF)
        return IncorrectP1P2;
    Bytes data = {IDcenter, VKSETissuer};
    pushBytes(data, divinput);
    pushBytes(data, rndB);
    return exchange(0x52, key, p2, data, 0x6100 + static_cast<int>(2 * rndB.size()), out);
}

Harlosam::ErrorCode Harlosam::debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                                    const Bytes& divinput, const Bytes& transCnt,
                                                    const Bytes& balanceOrPriceAmt, const Bytes& encRndAI,
                                                    const Bytes& nativeCMD, Bytes& out)
{
    // 19 is the fixed part: three header bytes, then the 8, 4 and 4 byte fields. The SAM must
    // answer 61 34, which is 52 bytes.
    if (divinput.size() != 8 || transCnt.size() != 4 || balanceOrPriceAmt.size() != 4 ||
        19 + encRndAI.size() + nativeCMD.size() > 0xFF)
        return IncorrectP1P2;
    Bytes data = {IDcenter, VKSETissuer, trt};
    pushBytes(data, divinput);
    pushBytes(data, transCnt);
    pushBytes(data, balanceOrPriceAmt);
    pushBytes(data, encRndAI);
    pushBytes(data, nativeCMD);
    // An uncoded type goes out as FF for the SAM to refuse.
    return exchange(0x54, 0x00, getP2transType(trt), data, 0x6134, out);
}

Harlosam::ErrorCode Harlosam::verifyMAC(const Bytes& data)
{
    if (data.empty() || data.size() > 0xFF)
        return IncorrectP1P2;
    return command(0x5C, 0x00, 0x00, data);
}

Harlosam::ErrorCode Harlosam::generateMACforReload(const Bytes& data, Bytes& mac)
{
    if (data.empty() || data.size() > 0xFF)
        return IncorrectP1P2;
    // Both MAC generators fetch an 8-byte answer announced as 61 08 and differ only in INS;
    // verifyMAC returns no data.
    return exchange(0xE2, 0x00, 0x00, data, 0x6108, mac);
}

Harlosam::ErrorCode Harlosam::generateMAC(const Bytes& data, Bytes& mac)
{
    if (data.empty() || data.size() > 0xFF)
        return IncorrectP1P2;
    return exchange(0x7C, 0x00, 0x00, data, 0x6108, mac);
}

Harlosam::ErrorCode Harlosam::getSind(const SindRequest& request, SindResponse& response)
{
    // A purse id of another length would shift every field after it.
    if (request.idEp.size() != 8)
        return IncorrectP1P2;
    // The request is 23 bytes: three header bytes, the 8-byte purse id and three big-endian longs.
    Bytes data = {request.idCenter, request.vkset, request.trt};
    pushBytes(data, request.idEp);
    pushLong(data, request.ntEp);
    pushLong(data, request.mDa);
    pushLong(data, request.balEp);

    Bytes reply;
    ErrorCode rc = exchange(0x18, 0x00, 0x00, data, 0x612C, reply);
    if (rc != Success)
        return rc;
    // The 44-byte reply repeats the request's 23-byte layout, then adds the 8-byte SAM id, three
    // longs and an algorithm byte. Its length was checked by getResponse.
    Reader r(reply);
    response.idCenter = r.byte();
    response.vkset = r.byte();
    response.trt = r.byte();
    response.idEp = r.bytes(8);
    response.ntEp = r.longValue();
    response.mDa = r.longValue();
    response.balEp = r.longValue();
    response.idSam = r.bytes(8);
    response.ntSam = r.longValue();
    response.balSam = r.longValue();
    response.sind = r.longValue();
    response.alg = r.byte();
    return Success;
}

Harlosam::ErrorCode Harlosam::checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                 const Bytes& uid, const Bytes& issueDate, const Bytes& issueCert)
{
    if (uid.size() != 7 || issueDate.size() != 2 || issueCert.size() != 2)
        return IncorrectP1P2;
    // 13 bytes; success is 90 00 with no data.
    Bytes data = {IDcenter, VKSETissuer};
    pushBytes(data, uid);
    pushBytes(data, issueDate);
    pushBytes(data, issueCert);
    return command(0x10, IDkey, 0x00, data);
}

Harlosam::ErrorCode Harlosam::encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                 const Bytes& IDep, bool encrypt, const Bytes& encDecData,
                                                 Bytes& out)
{
    // The 10 fixed bytes are IDcenter, VKSETissuer and the 8-byte purse id. The answer length
    // comes from the SAM's 61xx, so out has no fixed size.
    if (IDep.size() != 8 || encDecData.size() + 10 > 0xFF)
        return IncorrectP1P2;
    // Card passwords are derived here: neither side of it goes to the trace.
    Log::Secret secret;
    Bytes data = {IDcenter, VKSETissuer};
    pushBytes(data, IDep);
    pushBytes(data, encDecData);
    return exchange(0xE4, IDkey, encrypt ? 0x00 : 0x01, data, -1, out);
}

Harlosam::ErrorCode Harlosam::generateIssuerCert(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t IDkey,
                                                 const Bytes& data, Bytes& out)
{
    if (data.size() + 5 > 0xFF)
        return IncorrectP1P2;
    // The data length is also sent inside the body, after the four header bytes. The answer is 2
    // bytes (61 02).
    Bytes body = {IDcenter, VKSETissuer, 0x02, IDkey, static_cast<uint8_t>(data.size())};
    pushBytes(body, data);
    return exchange(0x7E, 0x00, 0x00, body, 0x6102, out);
}

Harlosam::ErrorCode Harlosam::encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                               const Bytes& uid, const Bytes& counter, const Bytes& plainData,
                                               Bytes& out)
{
    if (uid.size() != 7 || counter.size() != 4 || plainData.size() != 12)
        return IncorrectP1P2;
    // 26 bytes go in and 16 come out (61 10); P2 comes from the UL mapping.
    Bytes data = {IDcenter, VKSETissuer, trt};
    pushBytes(data, uid);
    pushBytes(data, counter);
    pushBytes(data, plainData);
    return exchange(0xFC, IDkey, getP2transTypeUL(trt), data, 0x6110, out);
}

Harlosam::ErrorCode Harlosam::decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                               const Bytes& uid, const Bytes& counter, const Bytes& encData,
                                               Bytes& out)
{
    if (uid.size() != 7 || counter.size() != 4 || encData.size() != 16)
        return IncorrectP1P2;
    // 29 bytes go in and 12 come out (61 0C). No transaction type is sent, so P2 is 00.
    Bytes data = {IDcenter, VKSETissuer};
    pushBytes(data, uid);
    pushBytes(data, counter);
    pushBytes(data, encData);
    return exchange(0xFA, IDkey, 0x00, data, 0x610C, out);
}

Harlosam::ErrorCode Harlosam::encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                                const Bytes& uid, const Bytes& passPrice, const Bytes& remainValue,
                                                const Bytes& plainData, Bytes& out)
{
    if (uid.size() != 7 || passPrice.size() != 4 || remainValue.size() != 4 || plainData.size() != 12)
        return IncorrectP1P2;
    // 30 bytes go in and 60 come out (61 3C).
    Bytes data = {IDcenter, VKSETissuer, trt};
    pushBytes(data, uid);
    pushBytes(data, passPrice);
    pushBytes(data, remainValue);
    pushBytes(data, plainData);
    return exchange(0xF6, IDkey, getP2transTypeUL(trt), data, 0x613C, out);
}

Harlosam::ErrorCode Harlosam::decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                const Bytes& uid, const Bytes& counter, const Bytes& encData,
                                                Bytes& out)
{
    if (uid.size() != 7 || counter.size() != 4 || encData.size() != 16)
        return IncorrectP1P2;
    // The same frame as decryptTpassData, sent under INS F4.
    Bytes data = {IDcenter, VKSETissuer};
    pushBytes(data, uid);
    pushBytes(data, counter);
    pushBytes(data, encData);
    return exchange(0xF4, IDkey, 0x00, data, 0x610C, out);
}

Harlosam::ErrorCode Harlosam::encipherData(const Bytes& data, Bytes& out, int offset)
{
    // The copy lets out be the same object as data, since appending to out then leaves the frames
    // unchanged. Output is appended, not replaced. Empty data sends nothing and returns Success.
    const Bytes input = data;
    for (size_t pos = 0; pos < input.size();) {
        const size_t left = input.size() - pos;
        const size_t n = std::min(EncipherFrame, left);
        const Bytes piece(input.begin() + static_cast<long>(pos), input.begin() + static_cast<long>(pos + n));
        Bytes reply;
        int sw = 0;
        // Example: 500 bytes go as 246 (P1 AF), 246 (P1 AF, since 254 were left) and 8 (P1 00). P2
        // carries the low four bits of offset.
        if (!apdu(0xED, left > EncipherFrame ? 0xAF : 0x00, static_cast<uint8_t>(offset & 0x0F), piece, reply, sw))
            return TransmitFailed;
        if (sw != SW_OK && sw != SW_MORE)
            return fromSW(sw);
        pushBytes(out, reply);
        pos += n;
    }
    return Success;
}

Harlosam::ErrorCode Harlosam::decipherData(const Bytes& data, Bytes& out, unsigned long length)
{
    // The length travels in three bytes.
    if (length > 0xFFFFFF)
        return IncorrectP1P2;
    const Bytes input = data;
    for (size_t pos = 0; pos < input.size();) {
        const size_t left = input.size() - pos;
        const size_t n = std::min(DecipherFrame, left);
        Bytes piece;
        // The first frame starts with the total length, low byte first: 0x012345 goes as 45 23 01,
        // followed by up to 248 data bytes.
        if (pos == 0)
            piece = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                     static_cast<uint8_t>(length >> 16)};
        piece.insert(piece.end(), input.begin() + static_cast<long>(pos), input.begin() + static_cast<long>(pos + n));
        Bytes reply;
        int sw = 0;
        // Every frame goes with P1 00; the SAM knows the total from the first.
        if (!apdu(0xDD, 0x00, 0x00, piece, reply, sw))
            return TransmitFailed;
        if (sw != SW_OK && sw != SW_MORE)
            return fromSW(sw);
        // Each frame's output is appended, so a failure midway returns with the earlier output
        // already in out.
        pushBytes(out, reply);
        pos += n;
    }
    return Success;
}

Harlosam::ErrorCode Harlosam::getSAMbalance(SAMbalanceData& out)
{
    // P2 values 1 to 5 select the five 4-byte values in this order. A failure returns at once, and
    // the fields already read stay written.
    uint32_t* fields[] = {&out.samTransSN, &out.valueBal, &out.countBal, &out.daysBal, &out.minutesBal};
    for (uint8_t n = 1; n <= 5; ++n) {
        Bytes reply;
        ErrorCode rc = read(ClaIntegrator, 0x56, 0x00, n, 4, reply);
        if (rc != Success)
            return rc;
        *fields[n - 1] = Reader(reply).longValue();
    }
    return Success;
}

// ---------------------------------------------------------------- administration

Harlosam::ErrorCode Harlosam::initializeSAM(uint8_t type, SAMinitData& out)
{
    // Le follows each type's layout: 28 bytes base, 29 with the keyType byte for types 3 to 6, and
    // 33 for type 10 with its auth fields. Other types are refused before anything is sent.
    uint8_t le;
    switch (type) {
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
        return IncorrectP1P2;
    }
    // The challenge's random number stays out of the trace.
    Log::Secret secret;
    Bytes reply;
    ErrorCode rc = read(ClaIntegrator, 0x22, type, 0x00, le, reply);
    if (rc != Success)
        return rc;
    // The base 28 bytes are three single bytes, samType, the 8-byte id, sign1, transSeq and the
    // 8-byte random number.
    Reader r(reply);
    out.issuerId = r.byte();
    out.keyVer = r.byte();
    out.algoId = r.byte();
    // Only 1D answers carry keyType; type 10 answers do not.
    if (le == 0x1D)
        out.keyType = r.byte();
    out.samType = r.byte();
    out.samId = r.bytes(8);
    if (type == 10) {
        out.authRequired = r.byte();
        out.authMaxCnt = r.longValue();
    }
    out.sign1 = r.bytes(4);
    out.transSeq = r.longValue();
    out.randomNum = r.bytes(8);
    return Success;
}

Harlosam::ErrorCode Harlosam::addUpdateKeySet(bool add, bool issuer, uint8_t issuerId, const Bytes& samId,
                                              uint8_t algoId, uint8_t samType, uint8_t keyVer, uint8_t keyType,
                                              uint8_t keyNum, const Bytes& keyData, Bytes& out)
{
    (void)out;
    // Zero keys counts as success, with nothing sent.
    if (keyNum == 0)
        return Success;
    // Every block is read whole: no shorter data, and no bytes left over that
    // would make P3 disagree with the block sent.
    if (keyData.size() != keyNum * KeyBlock || samId.size() != SamIdLength)
        return IncorrectP1P2;
    // Key material: the trace shows lengths only.
    Log::Secret secret;
    // One command per 28-byte block, with P1 01 and keyType as P2.
    const uint8_t ins = add ? 0x74 : 0x76;
    for (size_t i = 0; i < keyNum; ++i) {
        // Each frame is 41 bytes, or 42 with the issuer id: samId, the optional issuer byte, four
        // key attributes, 01 and the key block.
        Bytes data = samId;
        if (issuer)
            data.push_back(issuerId);
        data.push_back(algoId);
        data.push_back(samType);
        data.push_back(keyVer);
        data.push_back(keyType);
        data.push_back(0x01);
        data.insert(data.end(), keyData.begin() + static_cast<long>(KeyBlock * i),
                    keyData.begin() + static_cast<long>(KeyBlock * (i + 1)));
        ErrorCode rc = command(ins, 0x01, keyType, data);
        // The frame copy is wiped before any return; keyData itself belongs to the caller. A
        // failure stops the loop with the earlier blocks already sent.
        std::fill(data.begin(), data.end(), 0);
        if (rc != Success)
            return rc;
    }
    return Success;
}

Harlosam::ErrorCode Harlosam::updateParameter(const Bytes& samId, uint8_t samType, const Bytes& paramId,
                                              const Bytes& paramValue, const Bytes& hostRandom, const Bytes& hostSN,
                                              const Bytes& sign2, Bytes& out)
{
    // The fixed parts take 25 bytes, so paramId and paramValue together must be 66 bytes to reach
    // 0x5B (91). The answer is 4 bytes (61 04).
    if (samId.size() != SamIdLength || hostRandom.size() != 8 || hostSN.size() != 4 || sign2.size() != 4 ||
        samId.size() + 1 + paramId.size() + paramValue.size() + hostRandom.size() + hostSN.size() + sign2.size() !=
            0x5B)
        return IncorrectP1P2;
    // A parameter may be a PIN.
    Log::Secret secret;
    Bytes data = samId;
    data.push_back(samType);
    pushBytes(data, paramId);
    pushBytes(data, paramValue);
    pushBytes(data, hostRandom);
    pushBytes(data, hostSN);
    pushBytes(data, sign2);
    return exchange(0x26, 0x00, 0x00, data, 0x6104, out);
}

Harlosam::ErrorCode Harlosam::updateIssuer(const Bytes& samId, uint8_t issuerId, const Bytes& sign2, Bytes& out)
{
    if (samId.size() != SamIdLength || sign2.size() != 4)
        return IncorrectP1P2;
    // The host's signature stays out of the trace.
    Log::Secret secret;
    // 13 bytes go in and 4 come out.
    Bytes data = samId;
    data.push_back(issuerId);
    pushBytes(data, sign2);
    return exchange(0x72, 0x00, 0x00, data, 0x6104, out);
}

Harlosam::ErrorCode Harlosam::onlineAuth(const Bytes& samId, const Bytes& hostRandom, const Bytes& sign2, Bytes& out)
{
    if (samId.size() != SamIdLength || hostRandom.size() != 8 || sign2.size() != 4)
        return IncorrectP1P2;
    Log::Secret secret;
    // 20 bytes go in (id, host random, signature) and 4 come back.
    Bytes data = samId;
    pushBytes(data, hostRandom);
    pushBytes(data, sign2);
    return exchange(0x2C, 0x00, 0x00, data, 0x6104, out);
}

Harlosam::ErrorCode Harlosam::initReloadSAM(bool load, uint8_t loadType, SAMinitReloadData& out)
{
    Log::Secret secret;
    Bytes reply;
    // INS 34 for a load, B4 otherwise, with loadType as P1. The answer is always 115 bytes, laid
    // out as below.
    ErrorCode rc = read(ClaIntegrator, load ? 0x34 : 0xB4, loadType, 0x00, 0x73, reply);
    if (rc != Success)
        return rc;
    Reader r(reply);
    out.issuerId = r.byte();
    out.keyVer = r.byte();
    out.algoId = r.byte();
    out.samId = r.bytes(8);
    // The nine balance and limit longs, then subtype and sign1, bring the offset to 52. The last
    // load record fills 52 to 102, then slLlog and the 8-byte random end at 114.
    for (uint32_t* v : {&out.samTransSN, &out.valueBal, &out.valueMaxBal, &out.countBal, &out.countMaxBal,
                        &out.daysBal, &out.daysMaxBal, &out.minutesBal, &out.minutesMaxBal})
        *v = r.longValue();
    out.transSubType = r.byte();
    out.sign1 = r.bytes(4);
    LoadRecord& l = out.lastLoadRec;
    l.transType = r.byte();
    l.transSubType = r.byte();
    for (uint32_t* v : {&l.samTransSN, &l.hostTransSN, &l.valueBal, &l.countBal, &l.daysBal, &l.minutesBal,
                        &l.transValueBal, &l.transCountBal, &l.transDaysBal, &l.transMinutesBal})
        *v = r.longValue();
    l.date = r.bytes(7);
    l.keyVer = r.byte();
    l.algoId = r.byte();
    out.slLlog = r.bytes(4);
    out.random = r.bytes(8);
    return Success;
}

Harlosam::ErrorCode Harlosam::reloadSAM(bool load, uint8_t loadType, const SAMreloadReq& request,
                                        SAMreloadResp& response)
{
    if (request.date.size() != 7 || request.sign2.size() != 4 || request.hostRandom.size() != 8)
        return IncorrectP1P2;
    Log::Secret secret;
    // 39 bytes: five big-endian longs, the 7-byte date, the signature and the host random.
    Bytes data;
    pushLong(data, request.valueBal);
    pushLong(data, request.countBal);
    pushLong(data, request.daysBal);
    pushLong(data, request.minutesBal);
    pushLong(data, request.hostTransSN);
    pushBytes(data, request.date);
    pushBytes(data, request.sign2);
    pushBytes(data, request.hostRandom);

    Bytes reply;
    // INS 36 or B6 as in initReloadSAM, with loadType as P2. The answer is 67 bytes (61 43).
    ErrorCode rc = exchange(load ? 0x36 : 0xB6, 0x00, loadType, data, 0x6143, reply);
    if (rc != Success)
        return rc;
    Reader r(reply);
    response.transType = r.byte();
    response.loadType = r.byte();
    response.samId = r.bytes(8);
    for (uint32_t* v : {&response.samTransSN, &response.hostTransSN, &response.valueBal, &response.countBal,
                        &response.daysBal, &response.minutesBal, &response.transValueBal, &response.transCountBal,
                        &response.transDaysBal, &response.transMinutesBal})
        *v = r.longValue();
    response.date = r.bytes(7);
    response.keyVer = r.byte();
    response.algoId = r.byte();
    response.signInd = r.bytes(4);
    response.sign3 = r.bytes(4);
    return Success;
}

// ---------------------------------------------------------------- errors

const std::string* Harlosam::statusText(ErrorCode code)
{
    // Keys are status words as fromSW returns them, plus FF01 to FF08. As a function-local static,
    // the map is built once, on the first call.
    static const std::map<int32_t, std::string> Texts = {
        {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
        {0x6401, "RC52x/RC663 interface error."},
        {0x6502, "SAM Key reference invalid."},
        {0x6503, "SAM Key usage counter number invalid."},
        {0x6581, "EEPROM high voltage failure. SAM permanently disabled."},
        {0x6700, "Wrong length of the APDU or wrong Lc byte."},
        {0x6883, "Final chained command expected; running command aborted, new command ignored."},
        {0x6981, "Command incompatible with file structure."},
        {0x6982, "Security status not satisfied (cryptogram incorrect)."},
        {0x6983, "Authentication method blocked."},
        {0x6984, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
        {0x6985, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
        {0x6986, "Command not allowed in current conditions."},
        {0x6988, "MAC Error."},
        {0x6A80, "Incorrect parameters in the command data field or incorrect APDU framing."},
        {0x6A81, "Function not supported."},
        {0x6A82, "File not found."},
        {0x6A83, "Record not found."},
        {0x6A84, "There is insufficient memory space in record or file."},
        {0x6A85, "Lc inconsistent with TLV structure."},
        {0x6A86, "Incorrect value for parameter P1 and/or P2."},
        {0x6C00, "Incorrect Le value."},
        {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
        {0x6E00, "Class not supported."},
        {0x6F00, "No precise diagnosis."},
        {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
        {0x9101, "Incorrect data."},
        {0x9103, "Command order error."},
        {0x9104, "Transaction count exceeded."},
        {0x9105, "Duplication process error(Parameter update, PIN Update)."},
        {0x910B, "Chargeable amount exceeded."},
        {0x910C, "HSAM balance is insufficient."},
        {0x910D, "Transaction amount error."},
        {0x9110, "Unregistered algorithm."},
        {0x9111, "Key version inconsistence."},
        {0x9112, "Algorithm error."},
        {0x9113, "Encrypted/Decrypted data length."},
        {0x9114, "TRT value error by transaction type."},
        {0x9120, "Transaction status error"},
        {0x9131, "CERTISSUE error"},
        {0x9132, "CERTTRANS error"},
        {0x9133, "CERTLOAD error"},
        {0x9141, "Inconsistence between TYPESAM and command use"},
        {0x9151, "Pass applicable Zone error"},
        {0x9152, "Pass remaining count error"},
        {0x9153, "Pass in use"},
        {0x9154, "Error in amount before UL"},
        {0x9155, "Error in transaction count before UL"},
        {0x9156, "UL transaction amount error"},
        {0x9157, "UL EV1 PACK verification error"},
        {0x9158, "CSN inconsistent error"},
        {0x9159, "UL128 remaining count integrity error"},
        {0x915A, "UL128 remaining balance integrity error"},
        {0x915B, "Inconsistence error between UL128 data and card data"},
        {0x915C, "UL128 pass remained data error"},
        {0x91A1, "IDCENTER error"},
        {0x91A2, "IDCENTER is not exist in the HSAM"},
        {0x91A3, "Data element over flow error"},
        {0xFF01, "APDU transmit failed or no response received."},
        {0xFF02, "Received APDU data has wrong size."},
        {0xFF03, "ICC not present in selected slot."},
        {0xFF04, "ICC power on/off failed."},
        {0xFF05, "Set Protocol Parameter Selection (PPS) failed."},
        {0xFF06, "Set Communication settings failed."},
        {0xFF07, "Unexpected Answer-to-Reset received."},
        {0xFF08, "SAM authentication failed, received RndA does not match calculated RndA."},
    };
    auto it = Texts.find(code);
    // The pointer points into the static map, so the text stays valid for the life of the program;
    // unknown codes give null.
    return it == Texts.end() ? nullptr : &it->second;
}

std::string Harlosam::errorToStr(ErrorCode code)
{
    const std::string* known = statusText(code);
    // Example: 0x6A82 gives "(6a82) File not found.", in lowercase hex with at least four digits.
    return "(" + String::format("%04x", static_cast<unsigned>(code)) + ") " +
           (known ? *known : std::string("Unknown error code."));
}

} // namespace NFC
