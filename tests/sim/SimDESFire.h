#pragma once
// A MIFARE DESFire EV1 / EV2 card model, written from NXP's public
// descriptions (the DESFire EV1/EV2 short data sheets and the EV2 secure
// messaging of AN12343 / AN12196). All cryptography is OpenSSL EVP, called
// directly; nothing of the service's own crypto code is used.
//
// What it holds: the PICC level (AID 0) and up to 28 applications with their
// key sets (DES / 2K3DES, 3K3DES or AES, with versions) and key settings; the
// five file kinds (standard and backup data, value, linear and cyclic record)
// with plain, MACed and enciphered communication and access rights; backup,
// value and record changes stay pending until CommitTransaction and are lost
// on AbortTransaction, SelectApplication or loss of power.
//
// Authentication: native legacy (0x0A, DES/2K3DES), ISO (0x1A, DES/2K3DES/
// 3K3DES), AES (0xAA) and, on an EV2, AuthenticateEV2First (0x71, AES).
//
// Secure messaging modelled:
// - legacy session: 4-byte DES/3DES CBC-MAC, taken over the command frame as
//   sent (command, parameters, data) and over the answer's status and data,
//   as the reader's SAM makes and checks them; answers to MACed writes and
//   value changes carry the MAC of their status byte;
//   encipherment with a CRC16 (CRC_A) in the DESFire "send"/"receive" modes;
// - ISO/AES session: 8-byte CMAC with the session IV chained through MACed
//   and enciphered exchanges, CRC32 encipherment in CBC; plain frames do not
//   carry CMACs in this model;
// - EV2 session: MACt under SesAuthMACKey over Cmd || CmdCtr || TI || header
//   || data on the data, record and transaction commands of MACed files
//   (commit, abort and clear always), response MACt over RC || CmdCtr+1 || TI
//   || data; CmdCtr moves on after every command that completes with 0x00,
//   whatever its mode. Enciphered EV2 communication is not modelled.
// ChangeKey and ChangeKeySettings are checked as EV1 defines them (CRC32 of
// command, key number and data, and the new key's own CRC32 when XORed with
// the current key).

#include "sim/SimCard.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class SimDESFire : public SimCard
{
public:
    using Bytes = std::vector<uint8_t>;

    enum class Generation { EV1, EV2 };
    enum class KeyType { TDES, TK3DES, AES };

    struct Key {
        Bytes value;
        uint8_t version = 0;
    };

    struct File {
        uint8_t type = 0; // 0 standard, 1 backup, 2 value, 3 linear, 4 cyclic record
        uint8_t comm = 0; // 0 plain, 1 MACed, 3 enciphered
        uint16_t access = 0xEEEE;
        // Data files: the committed bytes; backup files keep changes apart.
        Bytes data, pendingData;
        // Value files.
        int32_t value = 0, pendingValue = 0, lower = 0, upper = 0, limitedCreditValue = 0;
        bool limitedCreditEnabled = false, freeGetValue = false;
        int32_t pendingDebits = 0;
        // Record files: committed records oldest first; a new pending record.
        uint32_t recordSize = 0, maxRecords = 0;
        std::vector<Bytes> records;
        std::optional<Bytes> pendingRecord;
        bool pendingClear = false;
        bool dirty = false;
    };

    struct Application {
        uint8_t settings = 0x0F;
        KeyType keyType = KeyType::TDES;
        std::vector<Key> keys;
        std::map<uint8_t, File> files;
    };

    // One exchange as the card saw it.
    struct Frame {
        Bytes command;
        Bytes answer;
    };

    static const Bytes DefaultUid;

    explicit SimDESFire(Generation generation = Generation::EV1, const Bytes& uid = DefaultUid);

    // SimCard
    NFC::Tag::Type tagType() const override { return NFC::Tag::MifareDESFire; }
    std::vector<uint8_t> uid() const override { return m_uid; }
    std::vector<uint8_t> ats() const override { return {0x06, 0x75, 0x77, 0x81, 0x02, 0x80}; }
    uint16_t atqa() const override { return 0x0344; }
    uint8_t sak() const override { return 0x20; }
    void activate() override;
    void powerOff() override;
    bool transceive4(const std::vector<uint8_t>& inf, std::vector<uint8_t>& answer) override;
    void tear(const std::vector<uint8_t>& frame, bool iso4, int keptBytes) override;

    // --- personalisation and inspection (no access rules) ---
    // The PICC level is AID 0.
    Application& application(uint32_t aid) { return m_apps.at(aid); }
    const Application& application(uint32_t aid) const { return m_apps.at(aid); }
    bool hasApplication(uint32_t aid) const { return m_apps.count(aid) != 0; }
    // Every application, the PICC level (0) first, in ascending order.
    std::vector<uint32_t> applicationIds() const;
    Generation generation() const { return m_generation; }
    void addApplication(uint32_t aid, uint8_t settings, KeyType type, int keyCount);
    void setKey(uint32_t aid, uint8_t keyNo, const Bytes& value, uint8_t version = 0);
    File& file(uint32_t aid, uint8_t fileNo) { return m_apps.at(aid).files.at(fileNo); }
    void addFile(uint32_t aid, uint8_t fileNo, const File& file);

    // Frames since the last clear.
    const std::vector<Frame>& frames() const { return m_frames; }
    void clearFrames() { m_frames.clear(); }
    // The command byte of every frame received (0 for an empty one).
    std::vector<uint8_t> commandCodes() const
    {
        std::vector<uint8_t> c;
        for (const Frame& f : m_frames)
            c.push_back(f.command.empty() ? 0 : f.command[0]);
        return c;
    }

    // Session state, for tests.
    bool authenticated() const { return m_session.kind != Session::None; }
    int authenticatedKey() const { return m_session.kind != Session::None ? m_session.keyNo : -1; }
    uint16_t commandCounter() const { return m_session.ctr; }
    const Bytes& transactionId() const { return m_session.ti; }
    const Bytes& sessionKey() const { return m_session.key; }
    const Bytes& sessionKeyMac() const { return m_session.macKey; }
    const Bytes& sessionKeyEnc() const { return m_session.encKey; }
    uint32_t selected() const { return m_selected; }

    // Answer frames carry at most this many data bytes (59 by default).
    void setMaxAnswerData(size_t n) { m_maxAnswer = n; }
    // The next EV2 authentication uses these instead of random values.
    void fixRandoms(const Bytes& rndB, const Bytes& ti);

private:
    struct Session {
        enum Kind { None, Legacy, Iso, Aes, EV2 } kind = None;
        uint8_t keyNo = 0;
        Bytes key, iv;
        Bytes macKey, encKey, ti;
        uint16_t ctr = 0;
    };

    struct Pending {
        enum Kind { None, Auth, Version, Answer, Write } kind = None;
        // Auth: the running authentication.
        uint8_t authCmd = 0, keyNo = 0;
        Bytes rndB, iv, pcdCap;
        // Version step, remaining answer data.
        int step = 0;
        Bytes rest;
        uint8_t finalStatus = 0;
        // Write: the command and what came so far.
        Bytes command;
        size_t expected = 0;
    };

    uint16_t dispatch(const Bytes& cmd, Bytes& out);
    uint16_t continueAuth(const Bytes& data, Bytes& out);
    uint16_t startAuth(const Bytes& cmd, Bytes& out);
    uint16_t finishCommand(const Bytes& cmd, Bytes& out);

    uint16_t getVersion(Bytes& out);
    uint16_t createApplication(const Bytes& cmd);
    uint16_t deleteApplication(const Bytes& cmd);
    uint16_t selectApplication(const Bytes& cmd);
    uint16_t getApplicationIDs(Bytes& out);
    uint16_t changeKeySettings(const Bytes& cmd);
    uint16_t changeKey(const Bytes& cmd);
    uint16_t getFileSettings(const Bytes& cmd, Bytes& out);
    uint16_t changeFileSettings(const Bytes& cmd);
    uint16_t createFile(const Bytes& cmd);
    uint16_t deleteFile(const Bytes& cmd);
    uint16_t readData(const Bytes& cmd, Bytes& out);
    uint16_t writeData(const Bytes& cmd, Bytes& out);
    uint16_t getValue(const Bytes& cmd, Bytes& out);
    uint16_t valueChange(const Bytes& cmd, Bytes& out);
    uint16_t readRecords(const Bytes& cmd, Bytes& out);
    uint16_t clearRecordFile(const Bytes& cmd, Bytes& out);
    uint16_t commit(const Bytes& cmd, Bytes& out);
    uint16_t abort(const Bytes& cmd, Bytes& out);

    // Communication of one file access: 0 plain, 1 MACed, 3 enciphered.
    int mode(const File& f, uint8_t right) const;
    bool allowed(uint8_t right) const;
    bool masterAuthenticated() const;
    // Length of the data part of a write, as it travels.
    size_t wireLength(int mode, size_t plain, size_t headerLen) const;
    // Incoming protected data: the plain bytes, or nothing when MAC/CRC fail.
    std::optional<Bytes> unwrap(int mode, const Bytes& header, const Bytes& wire, size_t plainLen);
    // Outgoing protected data.
    Bytes wrap(int mode, const Bytes& data);
    // The EV2 MAC checks of the transaction commands.
    bool ev2CheckCommandMac(const Bytes& cmdWithoutMac, const Bytes& mac);
    Bytes ev2ResponseMac(const Bytes& data);

    void abortTransaction();
    void dropSession();
    Application* current();
    Bytes keyValue(uint8_t keyNo) const;

    Generation m_generation;
    Bytes m_uid;
    std::map<uint32_t, Application> m_apps;
    uint32_t m_selected = 0;
    Session m_session;
    Pending m_pending;
    std::vector<Frame> m_frames;
    size_t m_maxAnswer = 59;
    Bytes m_fixedRndB, m_fixedTi;
};
