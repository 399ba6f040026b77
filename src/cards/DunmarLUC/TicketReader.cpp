#include "cards/DunmarLUC/TicketReader.h"

#include "nfc/Tag.h"
#include "sam/MifareSAM.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>

namespace DunmarLUC {

namespace {

using Level = Log::Level;
using Bytes = std::vector<uint8_t>;

constexpr int TvmSlot = 0;
constexpr int AccreditationSlot = 1;
constexpr size_t BlockSize = 8;
constexpr size_t CipherSize = 16;

// A new ticket: from page 5 on, reading and writing need the card key.
constexpr uint8_t DefaultAuth0 = 0x05;
constexpr uint8_t DefaultAuth1 = 0x00;
// AUTH0 of a card that protects no page (a new card has 0x30).
constexpr uint8_t NoProtection = 0x30;
// Version 2's mark, lock byte 0 bits 0-2.
constexpr uint8_t V2LockByte0 = 0x07;
constexpr uint8_t V2LockByte1 = 0x00;

// AN10922 diversification constants of the two key halves.
constexpr uint8_t DivConstant1 = 0x21;
constexpr uint8_t DivConstant2 = 0x22;

std::string masked(const Bytes& bytes)
{
    return String::format("(%d) %s", static_cast<int>(bytes.size()), std::string(bytes.size() * 2, '*').c_str());
}

void wipe(Bytes& bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Wipes the key material of a derivation however it ends.
struct Scrub {
    std::vector<Bytes*> values;
    ~Scrub()
    {
        for (Bytes* b : values)
            wipe(*b);
    }
};

// Whether pages (from page 4 on) hold only what a create cut off midway
// leaves: the zeros of a new card, the blank ticket's pages, and a page
// caught half-written, whose bytes are each the blank ticket's or still
// zero. Any other byte is data or a MAC of a ticket in use.
bool leftByCreate(const Bytes& pages, const Bytes& blank)
{
    for (size_t at = 0; at < blank.size(); ++at)
        if (pages[at] != 0 && pages[at] != blank[at])
            return false;
    return true;
}

} // namespace

TicketReader::TicketReader(const std::string& name, Version version, std::shared_ptr<NFC::Tag> tag,
                           const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : RFID::UltralightCCardReader(name, std::move(tag), sams.empty() ? nullptr : sams.front()), m_version(version)
{
    log(Level::Warning, "Using %d SAM(s)", static_cast<int>(sams.size()));
    for (const auto& sam : sams)
        if (auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam))
            m_sams.push_back(mifare);
}

TicketReader::~TicketReader() = default;

std::string TicketReader::uidHex() const
{
    return m_tag ? String::toHex(m_tag->uid()) : std::string();
}

std::shared_ptr<NFC::MifareSAM> TicketReader::getSam(int slot) const
{
    for (const auto& sam : m_sams)
        if (sam->slot() == slot)
            return sam;
    return nullptr;
}

bool TicketReader::haveTvmSam(const char* operation)
{
    if (getSam(TvmSlot))
        return true;
    log(Level::Warning, m_sams.empty() ? "No active SAMs" : "No active TVM SAM");
    setError(operation, "No active TVM SAM");
    return false;
}

// ---------------------------------------------------------------- card authentication

bool TicketReader::authenticate()
{
    if (m_authenticated)
        return true;
    std::shared_ptr<NFC::MifareSAM> sam = getSam(TvmSlot);
    if (!sam)
        return authenticateDefault();
    log(Level::Info, "Authenticating using SAM");
    m_authenticated = UltralightCCardReader::authenticate(sam, CardKeyEntry, PiccAuthMode, m_tag ? m_tag->uid() : Bytes());
    return m_authenticated;
}

bool TicketReader::authenticateDefault()
{
    if (m_authenticated)
        return true;
    log(Level::Info, "Authenticating with default key");
    Bytes key = defaultKey();
    m_authenticated = UltralightCCardReader::authenticate(key);
    wipe(key);
    return m_authenticated;
}

// ---------------------------------------------------------------- MACs

std::shared_ptr<NFC::MifareSAM> TicketReader::macSam(const char* operation)
{
    if (!haveTvmSam(operation))
        return nullptr;
    std::shared_ptr<NFC::MifareSAM> sam = getSam(TvmSlot);
    NFC::MifareSAM::ErrorCode result =
        sam->activateOfflineKey(static_cast<uint8_t>(MacKeyEntry), static_cast<uint8_t>(KeyVersion), Bytes());
    if (result != NFC::MifareSAM::Success) {
        setError(operation, NFC::MifareSAM::errorToStr(result));
        return nullptr;
    }
    return sam;
}

bool TicketReader::generateSignature(Bytes& mac, const Bytes& data)
{
    log(Level::Info, "Generating MAC signature for %s (size=%d, key=%Xh)", uidHex().c_str(),
        static_cast<int>(data.size()), MacKeyEntry);
    std::shared_ptr<NFC::MifareSAM> sam = macSam("generateSignature");
    if (!sam)
        return false;
    Bytes out;
    NFC::MifareSAM::ErrorCode result = sam->generateMAC(data, out, static_cast<uint8_t>(Layout::MacSize));
    if (result != NFC::MifareSAM::Success) {
        setError("generateSignature", NFC::MifareSAM::errorToStr(result));
        return false;
    }
    if (out.size() != static_cast<size_t>(Layout::MacSize)) {
        setError("generateSignature",
                 String::format("Incorrect MAC length : %d bytes", static_cast<int>(out.size())));
        return false;
    }
    mac = std::move(out);
    return true;
}

bool TicketReader::verifySignature(const Bytes& mac, const Bytes& data)
{
    log(Level::Info, "Verifying MAC signature (size=%d, key=%Xh)", static_cast<int>(data.size()), MacKeyEntry);
    std::shared_ptr<NFC::MifareSAM> sam = macSam("verifySignature");
    if (!sam)
        return false;
    Bytes signed_ = data;
    signed_.insert(signed_.end(), mac.begin(), mac.end());
    NFC::MifareSAM::ErrorCode result = sam->verifyMAC(signed_, static_cast<uint8_t>(Layout::MacSize));
    if (result != NFC::MifareSAM::Success) {
        m_macRefused = true;
        setError("verifySignature", NFC::MifareSAM::errorToStr(result));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- card key

Bytes TicketReader::leftShiftOneBit(const Bytes& v)
{
    Bytes out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = static_cast<uint8_t>(v[i] << 1 | (i + 1 < v.size() ? v[i + 1] >> 7 : 0));
    return out;
}

Bytes TicketReader::XOR(Bytes::const_iterator a, Bytes::const_iterator b, size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(a[static_cast<long>(i)] ^ b[static_cast<long>(i)]);
    return out;
}

void TicketReader::generateSubKeys(const Bytes& L, Bytes& K1, Bytes& K2)
{
    static const Bytes Rb = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1B};
    auto next = [](const Bytes& from) {
        Bytes k = leftShiftOneBit(from);
        if (!from.empty() && (from[0] & 0x80) && k.size() >= Rb.size()) {
            Bytes head = XOR(k.begin(), Rb.begin(), Rb.size());
            std::copy(head.begin(), head.end(), k.begin());
        }
        return k;
    };
    K1 = next(L);
    K2 = next(K1);
}

bool TicketReader::generateAuthKey(Bytes& key)
{
    log(Level::Info, "Generating key for %s", uidHex().c_str());
    if (m_sams.size() < 2) {
        setError("generateAuthKey", "SAM missing: minimum required is 2");
        return false;
    }
    std::shared_ptr<NFC::MifareSAM> sam = getSam(AccreditationSlot);
    if (!sam) {
        // No key means no ticket: say so here, before any page is written.
        log(Level::Warning, "No active Accrediation SAM");
        setError("generateAuthKey", "No active Accrediation SAM");
        return false;
    }
    const Bytes uid = m_tag ? m_tag->uid() : Bytes();
    Bytes cipher0, L, K1, K2, P, divInput1, divInput2, enc1, enc2, kd;
    Scrub scrub{{&cipher0, &L, &K1, &K2, &P, &divInput1, &divInput2, &enc1, &enc2, &kd}};
    auto samFailed = [&](NFC::MifareSAM::ErrorCode result) {
        setError("generateAuthKey", NFC::MifareSAM::errorToStr(result));
        return false;
    };
    // An answer of another length would give a wrong key, and the card would
    // be lost with it.
    auto encipher = [&](const Bytes& input, Bytes& out) {
        NFC::MifareSAM::ErrorCode result = sam->encipherOfflineData(input, out);
        if (result != NFC::MifareSAM::Success)
            return samFailed(result);
        if (out.size() != CipherSize) {
            setError("generateAuthKey",
                     String::format("Incorrect buffer length : %d bytes", static_cast<int>(out.size())));
            return false;
        }
        return true;
    };

    NFC::MifareSAM::ErrorCode result =
        sam->activateOfflineKey(static_cast<uint8_t>(CardKeyEntry), static_cast<uint8_t>(KeyVersion), Bytes());
    if (result != NFC::MifareSAM::Success)
        return samFailed(result);

    log(Level::Warning, "Calculating cipher0");
    if (!encipher(Bytes(CipherSize, 0x00), cipher0))
        return false;
    L.assign(cipher0.begin(), cipher0.begin() + BlockSize);
    log(Level::Debug, "cipher0 = %s", masked(L).c_str());

    log(Level::Debug, "Calculating K1 and K2.");
    generateSubKeys(L, K1, K2);
    log(Level::Debug, "K1 = %s", masked(K1).c_str());
    log(Level::Debug, "K2 = %s", masked(K2).c_str());

    // CMAC of the constant and the UID padded to two blocks: the padding
    // block is taken with K2 already.
    log(Level::Debug, "Calculate divInput1 and divInput2:");
    const Bytes padding = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    P = XOR(padding.begin(), K2.begin(), BlockSize);
    for (auto [constant, input] : {std::make_pair(DivConstant1, &divInput1), std::make_pair(DivConstant2, &divInput2)}) {
        input->assign(1, constant);
        input->insert(input->end(), uid.begin(), uid.end());
        input->insert(input->end(), P.begin(), P.end());
    }
    // The constant and the UID are no secret; the padding block comes from the key.
    const std::string shown = uidHex() + std::string(P.size() * 2, '*');
    log(Level::Debug, "DivInput1 = (%d) %02X%s", static_cast<int>(divInput1.size()), DivConstant1, shown.c_str());
    log(Level::Debug, "DivInput2 = (%d) %02X%s", static_cast<int>(divInput2.size()), DivConstant2, shown.c_str());

    if (!encipher(divInput1, enc1) || !encipher(divInput2, enc2))
        return false;
    log(Level::Debug, "EncrDivInput1 = %s", masked(enc1).c_str());
    log(Level::Debug, "EncrDivInput2 = %s", masked(enc2).c_str());

    kd.assign(enc1.begin() + BlockSize, enc1.end());
    log(Level::Debug, "Kd1 = %s", masked(kd).c_str());
    for (uint8_t& b : kd)
        b &= 0xFE;
    kd.insert(kd.end(), enc2.begin() + BlockSize, enc2.end());
    log(Level::Debug, "Kd2 = %s", masked(Bytes(enc2.begin() + BlockSize, enc2.end())).c_str());
    key.insert(key.begin(), kd.begin(), kd.end());
    log(Level::Debug, "Kd = %s", masked(kd).c_str());
    return true;
}

// ---------------------------------------------------------------- pages

bool TicketReader::readCardData(CardData& data, bool* macRefused)
{
    if (macRefused)
        *macRefused = false;
    m_macRefused = false;
    Bytes common;
    if (!normalReadPages(Layout::CommonPage, Layout::CommonSize / PageSize, common))
        return false;
    common.resize(Layout::CommonSize);
    m_activeLayout = Layout::activeLayout(m_version, common);
    log(Level::Info, m_activeLayout == 1 ? "Reading Card Layout B" : "Reading Card Layout A");
    Bytes layout;
    if (!normalReadPages(Layout::LayoutPage[m_activeLayout], Layout::LayoutSize / PageSize, layout))
        return false;
    CardData read = Layout::split(m_version, common, layout);
    if (!verifySignature(read.infoMac, Layout::infoMacInput(m_version, read)) ||
        !verifySignature(m_activeLayout == 1 ? read.macB : read.macA, Layout::layoutMacInput(m_version, read))) {
        // Only the SAM's verdict on a MAC counts; a SAM that could not be
        // asked is no verdict on the ticket.
        if (macRefused)
            *macRefused = m_macRefused;
        return false;
    }
    data = std::move(read);
    return true;
}

bool TicketReader::writeCardData(const CardData& data)
{
    if (m_activeLayout < 0) {
        // Without a layout read there is no telling which copy is live.
        setError("writeCardData", "No active layout");
        return false;
    }
    CardData out = data;
    if (!generateSignature(out.infoMac, Layout::infoMacInput(m_version, out)))
        return false;
    const int target = 1 - m_activeLayout;
    out.selector = Layout::selector(m_version, target);
    Bytes mac;
    if (!generateSignature(mac, Layout::layoutMacInput(m_version, out)))
        return false;
    // The new layout and its MAC before pages 4-12: until those change, the
    // live layout's MAC still holds.
    log(Level::Info, target == 1 ? "Writing Card Layout B" : "Writing Card Layout A");
    if (!writePages(Layout::LayoutPage[target], Layout::LayoutSize / PageSize, out.layoutData) ||
        !writePages(Layout::LayoutMacPage[target], 1, mac))
        return false;
    if (!writePages(Layout::CommonPage, Layout::InfoPages, Layout::infoPages(m_version, out)))
        return false;
    // The selector last: until it is written the previous layout stays live.
    if (!writePages(Layout::SelectorPage, 1, out.selector))
        return false;
    m_activeLayout = target;
    return true;
}

bool TicketReader::blankTicket(Bytes& pages)
{
    CardData blank;
    blank.status.assign(4, 0x00);
    blank.info.assign(Layout::infoSize(m_version), 0x00);
    blank.layoutData.assign(Layout::LayoutSize, 0x00);
    blank.selector = Layout::selector(m_version, 1);
    Bytes mac;
    if (!generateSignature(blank.infoMac, Layout::infoMacInput(m_version, blank)) ||
        !generateSignature(mac, Layout::layoutMacInput(m_version, blank)))
        return false;
    pages = Layout::infoPages(m_version, blank);
    for (const Bytes* part : {&blank.selector, &mac, &mac, &blank.layoutData, &blank.layoutData})
        pages.insert(pages.end(), part->begin(), part->end());
    return true;
}

bool TicketReader::writeDefaultData()
{
    Bytes pages;
    if (!blankTicket(pages))
        return false;
    log(Level::Info, "Writing default data.");
    return writePages(Layout::CommonPage, static_cast<int>(pages.size()) / PageSize, pages);
}

bool TicketReader::writeDefaultConfig()
{
    Bytes key;
    Scrub scrub{{&key}};
    if (!generateAuthKey(key))
        return false;
    log(Level::Info, "Writing card configuration");
    // Version 2's mark before the key: a create cut off after it is taken
    // up again by the version 2 reader, which the mark selects.
    if (m_version == Version::V2 && !writeLockBytes01(V2LockByte0, V2LockByte1))
        return false;
    Configuration configuration;
    configuration.auth0 = DefaultAuth0;
    configuration.auth1 = DefaultAuth1;
    if (!writeAuthKey(key))
        return false;
    // A key written over part of one was written unauthenticated: AUTH0
    // protects page 43 as soon as page 42 lands.
    if (!m_authenticated && !authenticate())
        return false;
    return writeConfig(configuration);
}

bool TicketReader::unfinishedCreate(bool& keyWritten)
{
    Bytes blank;
    if (!blankTicket(blank))
        return false;
    // The card refused the default key and is idle until selected again.
    if (!selectAgain("create"))
        return false;
    keyWritten = authenticate();
    // The protection a create leaves: AUTH0 not yet written, or its own. A
    // key that does not authenticate is part of a key: a create writes the
    // key before it protects any page, and a protected card with an unknown
    // key is another's.
    Configuration configuration;
    if ((!keyWritten && !selectAgain("create")) || !readConfig(configuration) ||
        (configuration.auth0 < NoProtection && (!keyWritten || configuration.auth0 != DefaultAuth0)))
        return false;
    Bytes pages;
    if (!normalReadPages(Layout::CommonPage, static_cast<int>(blank.size()) / PageSize, pages) ||
        pages.size() < blank.size() || !leftByCreate(pages, blank))
        return false;
    log(Level::Warning, keyWritten ? "Finishing an unfinished ticket" : "Finishing an unfinished ticket, key rewritten");
    return true;
}

bool TicketReader::protectedTicket()
{
    // A create cut off before AUTH0 leaves the card key over an open card:
    // that card is the next create's to finish, not a write's. The read's
    // error stays the reason.
    const auto before = m_error;
    Configuration configuration;
    if (readConfig(configuration) && configuration.auth0 == DefaultAuth0)
        return true;
    m_error = before;
    return false;
}

// ---------------------------------------------------------------- create, read, write

std::shared_ptr<RFID::Card> TicketReader::create(bool)
{
    log(Level::Info, "Creating Card");
    const double start = Clock::monotonicMillis();
    if (!haveTvmSam("create"))
        return nullptr;
    // Always a fresh check of the default key: a ticket that has its own key
    // is issued and stays as it is, unless a create left it unfinished.
    m_authenticated = false;
    bool keyWritten = false;
    if (!authenticateDefault() && !unfinishedCreate(keyWritten)) {
        setError("create", "Card already initialized");
        return nullptr;
    }
    if (keyWritten) {
        // Only what may be missing after the key.
        Configuration configuration;
        configuration.auth0 = DefaultAuth0;
        configuration.auth1 = DefaultAuth1;
        if ((m_version == Version::V2 && !writeLockBytes01(V2LockByte0, V2LockByte1)) ||
            !writeConfig(configuration))
            return nullptr;
    } else if (!writeDefaultConfig()) {
        return nullptr;
    }
    if (!writeDefaultData())
        return nullptr;
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    return read(0, 0);
}

std::shared_ptr<RFID::Card> TicketReader::readTicket(bool* macRefused)
{
    if (macRefused)
        *macRefused = false;
    auto card = RFID::Card::make(m_tag, name());
    log(Level::Info, "Reading Card");
    const double start = Clock::monotonicMillis();
    if (!haveTvmSam("read") || !authenticate())
        return nullptr;
    CardData data;
    if (!readCardData(data, macRefused))
        return nullptr;
    card->setData(Layout::decode(m_version, data));
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> TicketReader::read(unsigned int, unsigned int)
{
    return readTicket(nullptr);
}

std::shared_ptr<RFID::Card> TicketReader::write(const VariantMap& data)
{
    if (!haveTvmSam("write"))
        return nullptr;
    if (!m_activeCard) {
        // A ticket that did not read is not overwritten; its error stays.
        // The exception: the card key is right and only a MAC fails, what a
        // write cut off between pages 4-12 and the selector leaves. The whole
        // ticket comes from data, nothing from the card.
        bool macRefused = false;
        if (!readTicket(&macRefused)) {
            if (!macRefused || !protectedTicket())
                return nullptr;
            log(Level::Warning, "Ticket MAC does not verify. Rewriting the ticket.");
            m_activeCard = RFID::Card::make(m_tag, name());
        }
    }
    log(Level::Info, "Writing Card");
    const double start = Clock::monotonicMillis();
    if (!authenticate())
        return nullptr;
    CardData encoded;
    try {
        encoded = Layout::encode(m_version, data);
    } catch (const std::exception& e) {
        setError("encodeCardData", e.what());
        return nullptr;
    }
    if (!writeCardData(encoded))
        return nullptr;
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

void TicketReader::resetCardState()
{
    if (!m_authenticated)
        return;
    log(Level::Debug, "Resetting card state");
    m_authenticated = false;
}

} // namespace DunmarLUC
