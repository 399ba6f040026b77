#pragma once
// NFC::Harlosam: the Harlo transit SAM command set over a contact slot (T=0).

#include "nfc/SAM.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NFC {

class ISO7816;

// Host side of the system integrator's transit SAM. Every command is one or
// more ISO/IEC 7816-3 T=0 TPDUs (CLA 0x80, or 0x00 for GET DATA, SELECT, GET
// RESPONSE and the key version read); a command with response data answers
// 61xx and the data is fetched with GET RESPONSE. Only encipherData and
// decipherData are ISO/IEC 7816-4 APDUs on the logical channel. Each command
// returns a 16-bit ErrorCode: 0, the SAM's status word, 0xFF01 when the link
// did not carry an exchange, 0xFF02 for a reply of the wrong length, or
// 0x6A86 without any exchange for a parameter that has no coding or does not
// fit the command's fixed sizes. Nothing throws; nothing is logged here.
// Every command blocks for its exchanges and runs on the caller's thread,
// one at a time per SAM; unlocked() may be read from any thread. Without a
// link (the base of the remote adapter) every command gives 0xFF01.
class Harlosam : public SAM
{
public:
    using Bytes = std::vector<uint8_t>;

    // A status word as received, or a host code.
    enum ErrorCode : int32_t {
        Success = 0,
        WrongLength = 0x6700,
        SecurityStatusNotSatisfied = 0x6982,
        ConditionsOfUseNotSatisfied = 0x6985,
        MACError = 0x6988,
        IncorrectP1P2 = 0x6A86,
        IncorrectLe = 0x6C00,
        InstructionNotSupported = 0x6D00,
        AuthenticationError = 0x901E,
        IncorrectData = 0x9101,
        CommandOrderError = 0x9103,
        BalanceInsufficient = 0x910C,
        KeyVersionInconsistence = 0x9111,
        TRTValueError = 0x9114,
        CertIssueError = 0x9131,
        IDCenterNotExist = 0x91A2,
        TransmitFailed = 0xFF01,
        WrongResponseSize = 0xFF02,
    };

    // The application's file control information, as SELECT returns it.
    struct SAMinfo {
        uint8_t fci4 = 0, fci5 = 0, fci6 = 0;
        uint8_t batch = 0; // 0: a test SAM
        Bytes uid;             // 8 bytes
        Bytes productionDate;  // 4 bytes BCD: year (2 bytes), month, day
        Bytes fci20;
        uint8_t mode = 0;
        Bytes fci25, fci29, fci33, fci37, fci41, fci45, fci49, fci53, fci57;
        uint8_t fci71 = 0;
        Bytes fci72, fci76;
        uint8_t fci80 = 0;
        Bytes aid; // read before the selection; not part of the FCI
    };

    struct Version {
        Bytes uid;
        uint8_t major = 0, minor = 0;
        uint8_t day = 0, month = 0;
        uint8_t year = 0; // after 2000
        Bytes batch;      // getVersion appends one byte per call
        Bytes mode;       // likewise
        std::string aid;  // upper-case hex text
    };

    // The five counters in the order of their reads (P2 1 to 5).
    struct SAMbalanceData {
        uint32_t samTransSN = 0;
        uint32_t valueBal = 0;
        uint32_t countBal = 0;
        uint32_t daysBal = 0;
        uint32_t minutesBal = 0;
    };

    struct SindRequest {
        uint8_t idCenter = 0, vkset = 0, trt = 0;
        Bytes idEp; // 8 bytes
        uint32_t ntEp = 0, mDa = 0, balEp = 0;
    };

    struct SindResponse {
        uint8_t idCenter = 0, vkset = 0, trt = 0;
        Bytes idEp;
        uint32_t ntEp = 0, mDa = 0, balEp = 0;
        Bytes idSam;
        uint32_t ntSam = 0, balSam = 0, sind = 0;
        uint8_t alg = 0;
    };

    struct SAMinitData {
        uint8_t issuerId = 0, keyVer = 0, algoId = 0, keyType = 0, samType = 0;
        Bytes samId, sign1;
        uint32_t transSeq = 0;
        Bytes randomNum;
        uint8_t authRequired = 0;
        uint32_t authMaxCnt = 0;
    };

    struct LoadRecord {
        uint8_t transType = 0, transSubType = 0;
        uint32_t samTransSN = 0, hostTransSN = 0;
        uint32_t valueBal = 0, countBal = 0, daysBal = 0, minutesBal = 0;
        uint32_t transValueBal = 0, transCountBal = 0, transDaysBal = 0, transMinutesBal = 0;
        Bytes date; // 7 bytes BCD: year (4 digits), month, day, hour, minute, second
        uint8_t keyVer = 0, algoId = 0;
    };

    struct SAMinitReloadData {
        uint8_t issuerId = 0, keyVer = 0, algoId = 0;
        Bytes samId;
        uint32_t samTransSN = 0, valueBal = 0, valueMaxBal = 0, countBal = 0, countMaxBal = 0, daysBal = 0,
                 daysMaxBal = 0, minutesBal = 0, minutesMaxBal = 0;
        uint8_t transSubType = 0;
        Bytes sign1;
        LoadRecord lastLoadRec;
        Bytes slLlog;
        Bytes random;
    };

    struct SAMreloadReq {
        uint32_t valueBal = 0, countBal = 0, daysBal = 0, minutesBal = 0, hostTransSN = 0;
        Bytes date;       // 7 bytes
        Bytes sign2;      // 4 bytes
        Bytes hostRandom; // 8 bytes
    };

    struct SAMreloadResp {
        uint8_t transType = 0, loadType = 0;
        Bytes samId;
        uint32_t samTransSN = 0, hostTransSN = 0;
        uint32_t valueBal = 0, countBal = 0, daysBal = 0, minutesBal = 0;
        uint32_t transValueBal = 0, transCountBal = 0, transDaysBal = 0, transMinutesBal = 0;
        Bytes date;
        uint8_t keyVer = 0, algoId = 0;
        Bytes signInd, sign3;
    };

    // 3B 72 18 00 00 AA DD; a slot's whole answer to reset must equal it.
    static const Bytes ExpectedATR;
    // The identifiers of the integrator's two customer applications (Tira and
    // Ruv), 20 upper-case hex digits each, as Version::aid gives them.
    static const std::string TiraAID;
    static const std::string RuvAID;

    // Type Harlosam, channel 0, application not selected; sends nothing.
    Harlosam(std::shared_ptr<ISO7816> link, const Bytes& atr);
    ~Harlosam() override;

    // True when getHostSN succeeds: the SAM still answers.
    bool check() override;
    // PPS FF 10 18 F7 (T=0, Fi/Di 0x18), then the slot's T=0 settings; false
    // when either step fails (the echo is not examined).
    bool setDefaultPPS() override;

    // Whether a selectFile succeeded on this object (never cleared).
    virtual bool unlocked() const;
    // Reads the application identifier, selects it and fills info from the
    // 81-byte FCI. info.aid stays written when a later step fails.
    virtual ErrorCode selectFile(SAMinfo& info);
    // Version bytes, then the virtual selectFile; major and minor stay
    // written when the selection fails.
    virtual ErrorCode getVersion(Version& version);
    // The issuer key version, 1 or 2 bytes.
    virtual ErrorCode getIssuerKeyVersion(Bytes& out);
    // The SAM's 4-byte serial number.
    virtual ErrorCode getHostSN(Bytes& out);

    // Card authentication, step 1: the SAM answers twice the challenge's length.
    virtual ErrorCode authenticatePICCPart1(uint8_t key, const Bytes& rndB, const Bytes& divinput, uint8_t IDcenter,
                                            uint8_t VKSETissuer, Bytes& out);
    // Step 2 with the card's answer; all-zero bytes drop an unfinished one.
    virtual ErrorCode authenticatePICCPart2(const Bytes& encRndAI);
    // 0x6A86 without an exchange for a trt that has no reload coding.
    virtual ErrorCode initSAMforCardReload(uint8_t key, const Bytes& rndB, const Bytes& divinput, uint8_t IDcenter,
                                           uint8_t VKSETissuer, uint8_t trt, Bytes& out);
    // divinput must hold 8 bytes, transCnt and balanceOrPriceAmt 4; out gets 52.
    virtual ErrorCode debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, const Bytes& divinput,
                                            const Bytes& transCnt, const Bytes& balanceOrPriceAmt,
                                            const Bytes& encRndAI, const Bytes& nativeCMD, Bytes& out);
    // The card's whole answer (status byte, data, MAC); 0 when the MAC holds.
    virtual ErrorCode verifyMAC(const Bytes& data);
    virtual ErrorCode generateMACforReload(const Bytes& data, Bytes& mac);
    virtual ErrorCode generateMAC(const Bytes& data, Bytes& mac);
    // idEp must hold 8 bytes.
    virtual ErrorCode getSind(const SindRequest& request, SindResponse& response);
    // uid 7 bytes, issueDate and issueCert 2 bytes each.
    virtual ErrorCode checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                         const Bytes& issueDate, const Bytes& issueCert);
    // IDep 8 bytes. Accepts any 61xx and fetches what the SAM announces.
    virtual ErrorCode encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& IDep,
                                         bool encrypt, const Bytes& encDecData, Bytes& out);
    // out gets the 2-byte certificate.
    virtual ErrorCode generateIssuerCert(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t IDkey, const Bytes& data,
                                         Bytes& out);
    // uid 7, counter 4, plainData 12 bytes; out gets 16.
    virtual ErrorCode encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                       const Bytes& uid, const Bytes& counter, const Bytes& plainData, Bytes& out);
    // uid 7, counter 4, encData 16 bytes; out gets 12.
    virtual ErrorCode decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                       const Bytes& counter, const Bytes& encData, Bytes& out);
    // uid 7, passPrice and remainValue 4, plainData 12 bytes; out gets 60.
    virtual ErrorCode encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                        const Bytes& uid, const Bytes& passPrice, const Bytes& remainValue,
                                        const Bytes& plainData, Bytes& out);
    virtual ErrorCode decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                        const Bytes& counter, const Bytes& encData, Bytes& out);
    // DecipherData APDUs of up to 248 bytes, the first led by the plain length
    // (3 bytes, least significant first; above 0xFFFFFF: 0x6A86); answers are
    // appended to out.
    virtual ErrorCode decipherData(const Bytes& data, Bytes& out, unsigned long length);
    // EncipherData APDUs of up to 246 bytes; answers are appended to out.
    virtual ErrorCode encipherData(const Bytes& data, Bytes& out, int offset);

    // Administration: a signed challenge for a change of the given type (2 to
    // 7 or 10; others give 0x6A86 without an exchange).
    virtual ErrorCode initializeSAM(uint8_t type, SAMinitData& out);
    // One command per 28-byte block of keyData, which must hold exactly keyNum
    // blocks; stops at the first failing block. out is not written.
    virtual ErrorCode addUpdateKeySet(bool add, bool issuer, uint8_t issuerId, const Bytes& samId, uint8_t algoId,
                                      uint8_t samType, uint8_t keyVer, uint8_t keyType, uint8_t keyNum,
                                      const Bytes& keyData, Bytes& out);
    // The seven fields must total 91 bytes (samId and hostRandom 8, hostSN
    // and sign2 4 each); out gets 4 bytes.
    virtual ErrorCode updateParameter(const Bytes& samId, uint8_t samType, const Bytes& paramId,
                                      const Bytes& paramValue, const Bytes& hostRandom, const Bytes& hostSN,
                                      const Bytes& sign2, Bytes& out);
    virtual ErrorCode initReloadSAM(bool load, uint8_t loadType, SAMinitReloadData& out);
    // The request's date must hold 7 bytes, sign2 4 and hostRandom 8.
    virtual ErrorCode reloadSAM(bool load, uint8_t loadType, const SAMreloadReq& request, SAMreloadResp& response);
    // samId 8 and sign2 4 bytes; out gets 4.
    virtual ErrorCode updateIssuer(const Bytes& samId, uint8_t issuerId, const Bytes& sign2, Bytes& out);
    // samId and hostRandom 8, sign2 4 bytes; out gets 4.
    virtual ErrorCode onlineAuth(const Bytes& samId, const Bytes& hostRandom, const Bytes& sign2, Bytes& out);
    // Five reads; fields of earlier reads stay written when a later one fails.
    virtual ErrorCode getSAMbalance(SAMbalanceData& out);

    // One GET DATA, re-sent once with the SAM's length after 6Cxx.
    ErrorCode getData(uint8_t p1, uint8_t p2, uint8_t le, Bytes& out);
    // The application identifier alone (the first step of selectFile).
    ErrorCode getAID(Bytes& out);

    // P2 codings of the transaction types; 0xFF for none.
    uint8_t getP2transType(uint8_t trt) const;
    uint8_t getP2transTypeUL(uint8_t trt) const;

    // "(" + the code in at least four lower-case hex digits + ") " + its text,
    // or "Unknown error code.". Safe from any thread.
    static std::string errorToStr(ErrorCode code);
    /// Text of a known result code without the "(xxxx) " prefix; nullptr when
    /// the code is not one of the SAM's. The card manager's error texts use it too.
    static const std::string* statusText(ErrorCode code);

protected:
    // Set once, on the manager thread; read by status snapshots on others.
    std::atomic<bool> m_appSelected{false};

private:
    // One TPDU; false when the link did not carry it.
    bool tpdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3, const Bytes* data, Bytes* reply,
              int& sw);
    // Data in, status word only.
    ErrorCode command(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data);
    // No data in; exactly le bytes and 9000 out.
    ErrorCode read(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le, Bytes& out);
    // Data in; the expected 61xx (any 61xx when expected is negative), then
    // GET RESPONSE of the announced length.
    ErrorCode exchange(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, int expected, Bytes& out);
    ErrorCode getResponse(int count, Bytes& out);
    // One APDU of the encipher and decipher commands.
    bool apdu(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, Bytes& reply, int& sw);
};

} // namespace NFC
