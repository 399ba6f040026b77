#pragma once
// Card models of the MIFARE Ultralight family: Ultralight (MF0ICU1),
// Ultralight C (MF0ICU2) and Ultralight EV1 (MF0UL11, MF0UL21), written from
// the NXP data sheets.

#include "sim/SimCard.h"

#include <array>
#include <cstdint>
#include <vector>

// MIFARE Ultralight: 16 pages of 4 bytes; READ (4 pages with roll-over),
// WRITE, COMPATIBILITY_WRITE; pages 0-1 read-only, lock bits in page 2 and
// the OTP page 3 only ever set bits. Unknown commands get no answer; a frame
// with a broken CRC_A gets NAK 0x1. After any NAK the card is back in its
// idle state (ISO/IEC 14443-3): it answers nothing until it is selected
// again (activate).
class SimUltralight : public SimCard
{
public:
    static const std::vector<uint8_t> DefaultUid;

    explicit SimUltralight(const std::vector<uint8_t>& uid = DefaultUid);

    NFC::Tag::Type tagType() const override { return NFC::Tag::MifareUltralight; }
    std::vector<uint8_t> uid() const override { return m_uid; }
    uint16_t atqa() const override { return 0x0044; }
    uint8_t sak() const override { return 0x00; }
    void activate() override;
    void powerOff() override;
    bool transceive3(const std::vector<uint8_t>& frame, std::vector<uint8_t>& answer) override;
    void tear(const std::vector<uint8_t>& frame, bool iso4, int keptBytes) override;

    // The memory as stored, without any access rule (for tests).
    int pageCount() const { return static_cast<int>(m_memory.size() / 4); }
    std::vector<uint8_t> page(int page) const;
    void setPage(int page, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> pages(int first, int count) const;
    // Page writes the card accepted since it was made.
    int writes() const { return m_writes; }
    // A NAK sent it idle; the next selection wakes it.
    bool idle() const { return m_idle; }

protected:
    SimUltralight(const std::vector<uint8_t>& uid, int pages);

    // One command without its CRC_A. Fills the answer without CRC_A (a one-
    // byte ACK/NAK, or data that gets its CRC_A appended); false: silent.
    virtual bool command(const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer);
    // Pages READ may reach before rolling over to page 0.
    virtual int readLimit() const;
    // A page as READ returns it (write-only pages read as zeros).
    virtual std::vector<uint8_t> readPage(int page) const;
    virtual bool writeAllowed(int page) const;
    // Stores count (1 to 4) bytes of a write; false refuses it (NAK 0x0).
    virtual bool commitWrite(int page, const uint8_t* data, int count);
    // Pages locked by the lock bits of page 2.
    bool lockedByLockBits(int page) const;

    static void ack(std::vector<uint8_t>& answer) { answer = {0x0A}; }
    static void nak(std::vector<uint8_t>& answer, uint8_t code) { answer = {code}; }
    // Data answers get their CRC_A appended.
    void reply(std::vector<uint8_t>& answer, const std::vector<uint8_t>& data)
    {
        answer = data;
        m_dataAnswer = true;
    }

    std::vector<uint8_t> m_uid;
    std::vector<uint8_t> m_memory;
    int m_compatPage = -1; // COMPATIBILITY_WRITE waiting for its data
    int m_writes = 0;
    bool m_dataAnswer = false; // the last answer carries data (gets a CRC_A)
    bool m_idle = false;       // NAKed: deaf until activated again
};

// MIFARE Ultralight C: 48 pages; 3DES mutual authentication (1A / AF,
// two-key 3DES in CBC mode), AUTH0 (page 42) and AUTH1 (page 43), the key in
// pages 44-47 (write-only, each 8-byte half in reversed byte order), the
// 16-bit one-way counter in page 41 and lock bytes in page 40.
class SimUltralightC : public SimUltralight
{
public:
    // The factory key, "BREAKMEIFYOUCAN!" as the pages hold it.
    static const std::vector<uint8_t> DefaultKey;

    explicit SimUltralightC(const std::vector<uint8_t>& uid = DefaultUid);

    void activate() override;
    void powerOff() override;

    // The 16-byte 3DES key, stored in pages 44-47 in the card's byte order.
    void setKey(const std::vector<uint8_t>& key);
    std::vector<uint8_t> key() const;
    // First protected page (0x30 and more: none).
    void setAuth0(uint8_t page);
    // true: only writes need the authentication; false: reads too.
    void setWriteOnlyProtection(bool writeOnly);
    bool authenticated() const { return m_authenticated; }
    int counter() const;
    int authentications() const { return m_authentications; }

protected:
    bool command(const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer) override;
    int readLimit() const override;
    bool writeAllowed(int page) const override;
    bool commitWrite(int page, const uint8_t* data, int count) override;

private:
    bool readProtected() const;

    bool m_authenticated = false;
    bool m_waitingPart2 = false;
    std::vector<uint8_t> m_rndB;
    std::vector<uint8_t> m_iv;
    int m_authentications = 0;
};

// MIFARE Ultralight EV1: GET_VERSION, READ, FAST_READ, WRITE,
// COMPATIBILITY_WRITE, READ_CNT, INCR_CNT (three 24-bit counters with
// anti-tearing), CHECK_TEARING_EVENT, PWD_AUTH with PACK, READ_SIG and VCSL;
// configuration pages with AUTH0, ACCESS (PROT, CFGLCK, AUTHLIM) and VCTID;
// PWD and PACK read back as zeros. A wrong password gets NAK 0x0, and once
// AUTHLIM failures are reached every PWD_AUTH gets NAK 0x4.
class SimUltralightEV1 : public SimUltralight
{
public:
    enum Variant {
        MF0UL11, // 20 pages, configuration from page 16
        MF0UL21, // 41 pages, configuration from page 37
    };

    explicit SimUltralightEV1(Variant variant = MF0UL21, const std::vector<uint8_t>& uid = DefaultUid);

    void activate() override;
    void powerOff() override;
    void tear(const std::vector<uint8_t>& frame, bool iso4, int keptBytes) override;

    Variant variant() const { return m_variant; }
    // Page numbers of the configuration area.
    int cfg0Page() const { return m_cfg0; }
    int pwdPage() const { return m_cfg0 + 2; }
    int packPage() const { return m_cfg0 + 3; }

    void setPassword(uint32_t password, uint16_t pack);
    void setAuth0(uint8_t page);
    void setAccess(uint8_t access);
    bool authenticated() const { return m_authenticated; }
    int failedAuthentications() const { return m_failedAuthentications; }

    int counter(int index) const { return m_counters.at(static_cast<size_t>(index)); }
    void setCounter(int index, int value) { m_counters.at(static_cast<size_t>(index)) = value; }
    // 0xBD while the counter was never torn.
    uint8_t tearingFlag(int index) const { return m_tearing.at(static_cast<size_t>(index)); }
    void setSignature(const std::vector<uint8_t>& signature) { m_signature = signature; }
    std::vector<uint8_t> version() const;
    // A tag that refuses FAST_READ, as some chips sold as Ultralight EV1
    // do: NAK 0x0, and idle as after any NAK.
    void setFastReadRefused(bool refused) { m_fastReadRefused = refused; }

protected:
    bool command(const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer) override;
    int readLimit() const override;
    std::vector<uint8_t> readPage(int page) const override;
    bool writeAllowed(int page) const override;

private:
    uint8_t auth0() const { return m_memory[static_cast<size_t>(m_cfg0 * 4 + 3)]; }
    uint8_t access() const { return m_memory[static_cast<size_t>((m_cfg0 + 1) * 4)]; }

    Variant m_variant;
    int m_cfg0;
    bool m_authenticated = false;
    int m_failedAuthentications = 0;
    std::array<int, 3> m_counters = {0, 0, 0};
    std::array<uint8_t, 3> m_tearing = {0xBD, 0xBD, 0xBD};
    std::vector<uint8_t> m_signature;
    bool m_fastReadRefused = false;
};
