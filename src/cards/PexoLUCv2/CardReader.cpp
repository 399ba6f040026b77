/*
 * Reads, writes and creates version 2 limited-use tickets on an Ultralight EV1, checked with a
 * MIFARE SAM. The Static and Layout tables give the byte order of the static record and of one
 * layout copy, and decodeFields and the encode lambda in encodeData walk them in the same order.
 * Every SAM command passes through onKey, which activates the offline key once per reader through
 * m_keys. read authenticates, follows the selector to one layout, checks its MAC and caches the
 * card; write encodes into the other layout and flips the selector.
 */
#include "cards/PexoLUCv2/CardReader.h"

#include "cards/PexoFamily/Fields.h"
#include "nfc/Tag.h"
#include "nfc/Ultralight.h"
#include "rfid/BytePosition.h"
#include "rfid/CardUtils.h"
#include "sam/SAMChannelInitializer.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

#include <algorithm>

namespace PexoLUCv2 {

namespace {

using Level = Log::Level;
using Bytes = std::vector<uint8_t>;
namespace Fields = Pexo::Fields;

// Eight pages of 4 bytes, pages 4-11: the 28 bytes the Static table encodes plus the 4-byte
// selector.
constexpr size_t StaticSize = 32;
constexpr size_t LayoutSize = 44;
constexpr size_t MacSize = 4;
// Page 11 counted from page 4: (11 - 4) * 4 = 28.
constexpr size_t SelectorOffset = 28;

constexpr int StaticPage = 4;
// writeCardData passes this as the page count for the 32-byte staticData, so the selector bytes
// 28-31 go out only in their own later write.
constexpr int StaticPages = 7; // pages 4-10; page 11 is the selector
constexpr int SelectorPage = 11;
// One layout's data pages; readCardData reads one more (12 pages, 48 bytes) to take the MAC page
// with it.
constexpr int LayoutPages = 11;
// First page of each layout; its MAC follows it.
constexpr int LayoutPage[] = {12, 24};
// Layout B's MAC, the last page of the ticket.
constexpr int LastTicketPage = 35;

// Offline keys: logical channel and SAM key entry, version 0.
constexpr int PasswordChannel = 1, PasswordEntry = 21;
constexpr int MacChannel = 2, MacEntry = 22;
constexpr int KeyVersion = 0;

// A new ticket: reads and writes from page 4 on need the password.
constexpr uint8_t DefaultAuth0 = 0x04;
constexpr uint8_t DefaultAccess = 0x80;
constexpr uint8_t DefaultVctid = 0x05;
constexpr uint8_t DefaultVersionByte = 0x03; // device type 0, version 3

// How decodeFields and encodeData turn one table entry into bytes; a new kind needs a case in both
// switches.
enum class Kind {
    Byte,
    Short,
    DateTime, // DateTimeC
    Nibbles,  // key (bits 7-4), key2 (bits 3-0)
    Zone,     // as Nibbles, with the "usageLog/toStopId" rule on writing
    Zero,     // one byte, written 0, not read
};

struct Field {
    Kind kind;
    const char* key;
    const char* key2;
};

// Entries in byte order from page 4; decoding and encoding both walk this order, so moving an
// entry moves its bytes on the card.
const Field Static[] = {
    {Kind::Byte, "state/status", nullptr},
    {Kind::Byte, "state/passengerType", nullptr},
    {Kind::Short, "state/statusDeviceId", nullptr},
    {Kind::DateTime, "state/statusTimestamp", nullptr},
    {Kind::Nibbles, "state/statusDeviceType", "info/version"},
    {Kind::Byte, "info/carrierId", nullptr},
    {Kind::Short, "info/issuerId", nullptr},
    {Kind::DateTime, "info/issueTimestamp", nullptr},
    {Kind::Byte, "topupLog/transactionType", nullptr},
    {Kind::Byte, "topupLog/deviceType", nullptr},
    {Kind::Short, "topupLog/deviceId", nullptr},
    {Kind::Byte, "topupLog/transactionAmount", nullptr},
    {Kind::Zero, nullptr, nullptr},
    {Kind::Short, "topupLog/productId", nullptr},
    {Kind::DateTime, "topupLog/transactionTimestamp", nullptr},
    // Bytes 28-31: the layout selector, written on its own.
};

// One layout copy in byte order, MAC not included. Its fixed-size fields take 28 of the 44 bytes;
// the four DateTime entries share the other 16.
const Field Layout[] = {
    {Kind::Short, "product0/productId", nullptr},
    {Kind::Byte, "product0/initialValue", nullptr},
    {Kind::Byte, "product0/remainingValue", nullptr},
    {Kind::DateTime, "product0/activationTimestamp", nullptr},
    {Kind::Byte, "product0/productType", nullptr},
    {Kind::Byte, "product0/status", nullptr},
    {Kind::Byte, "product1/status", nullptr},
    {Kind::Byte, "product1/productType", nullptr},
    {Kind::DateTime, "product1/activationTimestamp", nullptr},
    {Kind::Short, "product1/productId", nullptr},
    {Kind::Byte, "product1/initialValue", nullptr},
    {Kind::Byte, "product1/remainingValue", nullptr},
    {Kind::Byte, "usageLog/transactionType", nullptr},
    {Kind::Byte, "usageLog/deviceType", nullptr},
    {Kind::Short, "usageLog/deviceId", nullptr},
    {Kind::Short, "usageLog/productId", nullptr},
    {Kind::Short, "usageLog/vehicleId", nullptr},
    {Kind::Short, "usageLog/routeId", nullptr},
    {Kind::Short, "usageLog/routeExecutionId", nullptr},
    {Kind::Short, "usageLog/fromStopId", nullptr},
    {Kind::Zone, "usageLog/zone0Id", "usageLog/zone0Count"},
    {Kind::Zone, "usageLog/zone1Id", "usageLog/zone1Count"},
    {Kind::DateTime, "usageLog/transactionTimestamp", nullptr},
    {Kind::DateTime, "usageLog/initialTimestamp", nullptr},
};

// Its mere presence in the map to encode makes the Zone bytes come from the cached card, whatever
// value it holds.
constexpr const char* ToStopIdKey = "usageLog/toStopId";

// Walks the bytes with one BytePosition in table order; bytes past the last entry (a layout's MAC,
// the static record's selector) are never looked at.
void decodeFields(const Field* fields, size_t count, Bytes bytes, VariantMap& data)
{
    BytePosition it(bytes);
    for (size_t i = 0; i < count; ++i) {
        const Field& f = fields[i];
        switch (f.kind) {
        case Kind::Byte:
            data[f.key] = Variant(static_cast<int>(popByte(it)));
            break;
        case Kind::Short:
            data[f.key] = Variant(static_cast<int>(popShort(it)));
            break;
        case Kind::DateTime:
            data[f.key] = Variant(Fields::popDateTimeText(it));
            break;
        case Kind::Nibbles:
        case Kind::Zone: {
            // High nibble to key, low to key2: 0x53 gives 5 and 3.
            const uint8_t b = popByte(it);
            data[f.key] = Variant(static_cast<int>(b >> 4));
            data[f.key2] = Variant(static_cast<int>(b & 0x0F));
            break;
        }
        case Kind::Zero:
            it.skip(1);
            break;
        }
    }
}

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : RFID::UltralightEV1CardReader("PexoLUCv2", std::move(tag), sams.empty() ? nullptr : sams.front())
{
    // Empty when the SAM is null or of another type; haveSam then fails every operation that needs
    // it.
    m_mifareSam = std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam);
}

CardReader::~CardReader() = default;

uint8_t CardReader::readCardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight)
{
    Bytes page;
    if (!ultralight || ultralight->read(OtpPage, page) != NFC::Ultralight::None || page.empty())
        return 0;
    return page[0];
}

bool CardReader::haveSam(const char* operation)
{
    if (m_mifareSam)
        return true;
    setError(operation, "No active SAM");
    return false;
}

bool CardReader::isKeyActive(int channel, int entry, int version) const
{
    return m_keys.isActive(channel, entry, version);
}

void CardReader::addActiveKey(int channel, int entry, int version)
{
    m_keys.add(channel, entry, version);
}

bool CardReader::onKey(const char* operation, int channel, int entry,
                       const std::function<NFC::MifareSAM::ErrorCode(NFC::MifareSAM&)>& command)
{
    if (!haveSam(operation))
        return false;
    // The initializer lives to the end of the function, so the key activation and the command both
    // run on this channel.
    RFID::SAMChannelInitializer onChannel(m_mifareSam, channel);
    // After the first successful activation of a key, only the command goes to the SAM. A null tag
    // diversifies with an empty UID.
    if (!isKeyActive(channel, entry, KeyVersion)) {
        log(Level::Debug, "Activating Offline Key (channel=%d, pos=%d, ver=%d)", channel, entry, KeyVersion);
        NFC::MifareSAM::ErrorCode result = m_mifareSam->activateOfflineKey(
            static_cast<uint8_t>(entry), static_cast<uint8_t>(KeyVersion), m_tag ? m_tag->uid() : Bytes());
        if (result != NFC::MifareSAM::Success) {
            setError(operation, NFC::MifareSAM::errorToStr(result));
            return false;
        }
        // Recorded only after success, so a failed activation is tried again on the next call.
        addActiveKey(channel, entry, KeyVersion);
    }
    NFC::MifareSAM::ErrorCode result = command(*m_mifareSam);
    if (result != NFC::MifareSAM::Success) {
        setError(operation, NFC::MifareSAM::errorToStr(result));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- password and MAC

bool CardReader::generatePassword(const Bytes& uid, uint32_t& password, uint16_t& pack)
{
    log(Level::Info, "Generating password for %s", String::toHex(uid).c_str());
    if (!haveSam("generatePassword"))
        return false;
    // Once derived, the cached values are returned and the uid argument is not used, so one reader
    // serves the password of one UID.
    if (m_keys.derived()) {
        log(Level::Debug, "Skipping password generation (pwd=0x********, ack=0x****)");
        password = m_keys.password();
        pack = m_keys.pack();
        return true;
    }
    Bytes out;
    if (!onKey("generatePassword", PasswordChannel, PasswordEntry, [&](NFC::MifareSAM& sam) {
            log(Level::Debug, "Enciphering Offline data (size=%d)", static_cast<int>(uid.size()));
            return sam.encipherOfflineData(uid, out);
        }))
        return false;
    // takePassword leaves the cached values untouched when fewer than 6 bytes came back.
    const bool taken = m_keys.takePassword(out);
    // Zeroing keeps the size, so the error below still reports how many bytes the SAM returned.
    std::fill(out.begin(), out.end(), 0);
    if (!taken) {
        setError("generatePassword", String::format("Incorrect buffer length : %d bytes", static_cast<int>(out.size())));
        return false;
    }
    password = m_keys.password();
    pack = m_keys.pack();
    return true;
}

bool CardReader::authenticate()
{
    uint32_t password = 0;
    uint16_t pack = 0;
    // Short-circuit: verifyPassword runs only when the derivation succeeded.
    return generatePassword(m_tag ? m_tag->uid() : Bytes(), password, pack) && verifyPassword(password, pack);
}

bool CardReader::generateSignature(Bytes& mac, const Bytes& data)
{
    log(Level::Info, "Generating signature (size=%d)", static_cast<int>(data.size()));
    Bytes out;
    if (!onKey("generateSignature", MacChannel, MacEntry, [&](NFC::MifareSAM& sam) {
            log(Level::Debug, "Generating  MAC (trunc=%d)", static_cast<int>(MacSize));
            return sam.generateMAC(data, out, static_cast<uint8_t>(MacSize));
        }))
        return false;
    // The MAC was requested truncated to 4 bytes; any other length is an error and mac is left as
    // it was.
    if (out.size() != MacSize) {
        setError("generateSignature", String::format("Incorrect MAC length : %d bytes", static_cast<int>(out.size())));
        return false;
    }
    mac = std::move(out);
    return true;
}

bool CardReader::verifySignature(const Bytes& data)
{
    log(Level::Info, "Verifying signature (size=%d)", static_cast<int>(data.size()) - static_cast<int>(MacSize));
    return onKey("verifySignature", MacChannel, MacEntry, [&](NFC::MifareSAM& sam) {
        log(Level::Debug, "Verifying MAC (trunc=%d)", static_cast<int>(MacSize));
        return sam.verifyMAC(data, static_cast<uint8_t>(MacSize));
    });
}

// ---------------------------------------------------------------- card data

bool CardReader::readCardData(CardData& data)
{
    Bytes staticData;
    // Eight pages from page 4 are 32 bytes, the static record with the selector.
    if (!fastReadPages(StaticPage, 8, staticData))
        return false;
    // Selector byte 0 names layout A; any other value names B, matching the 0 or 1 that
    // writeCardData stores.
    const int layout = staticData.at(SelectorOffset) == 0 ? 0 : 1;
    log(Level::Info, layout == 0 ? "Reading Card Layout A" : "Reading Card Layout B");
    Bytes layoutData;
    // The MAC is checked before anything is stored, so on failure data and m_activeLayout keep
    // their previous values.
    if (!fastReadPages(LayoutPage[layout], LayoutPages + 1, layoutData) || !verifySignature(layoutData))
        return false;
    data.staticData = std::move(staticData);
    data.layoutData = std::move(layoutData);
    m_activeLayout = layout;
    return true;
}

VariantMap CardReader::decodeData(const CardData& data) const
{
    VariantMap out;
    decodeFields(Static, sizeof(Static) / sizeof(Static[0]), data.staticData, out);
    decodeFields(Layout, sizeof(Layout) / sizeof(Layout[0]), data.layoutData, out);
    return out;
}

CardReader::CardData CardReader::encodeData(const VariantMap& data)
{
    CardData out;
    // Pre-sized and zeroed: the encoder writes into these buffers, and bytes 28-31 of staticData,
    // which no Static entry covers, stay 0.
    out.staticData.assign(StaticSize, 0x00);
    out.layoutData.assign(LayoutSize, 0x00);
    // With the key present the zone bytes are copied from the cached card, and the map's own zone
    // values are ignored.
    const bool zonesFromCard = data.exists(ToStopIdKey);
    if (zonesFromCard)
        log(Level::Warning, "WARN: Invalid field 'usageLog.toStopId'. Skipping writing.");
    // 0 for a key the cached card lacks or when no card has been read yet.
    auto cardValue = [&](const char* key) -> uint32_t {
        if (!m_activeCard || !m_activeCard->data().exists(key))
            return 0;
        return static_cast<uint32_t>(m_activeCard->data()[key].toUInt());
    };
    auto encode = [&](const Field* fields, size_t count, Bytes& bytes) {
        BytePosition it(bytes);
        for (size_t i = 0; i < count; ++i) {
            const Field& f = fields[i];
            switch (f.kind) {
            case Kind::Byte:
                pushByte(it, static_cast<uint8_t>(Fields::number(data, f.key, 8)));
                break;
            case Kind::Short:
                pushShort(it, static_cast<uint16_t>(Fields::number(data, f.key, 16)));
                break;
            case Kind::DateTime:
                Fields::pushDateTime(it, data, f.key);
                break;
            case Kind::Zone:
                if (zonesFromCard) {
                    pushByte(it, static_cast<uint8_t>(cardValue(f.key) << 4 | cardValue(f.key2)));
                    break;
                }
                [[fallthrough]];
            case Kind::Nibbles:
                pushByte(it, static_cast<uint8_t>(Fields::number(data, f.key, 4) << 4 |
                                                  Fields::number(data, f.key2, 4)));
                break;
            case Kind::Zero:
                pushByte(it, 0x00);
                break;
            }
        }
    };
    // A Fields error from either table drops both parts: write treats the empty staticData as
    // failure.
    try {
        encode(Static, sizeof(Static) / sizeof(Static[0]), out.staticData);
        encode(Layout, sizeof(Layout) / sizeof(Layout[0]), out.layoutData);
    } catch (const std::exception& e) {
        setError("encodeData", e.what());
        return CardData();
    }
    return out;
}

bool CardReader::writeCardData(const CardData& data)
{
    if (m_activeLayout < 0) {
        // Without a layout read there is no telling which copy is live.
        setError("writeCardData", "No active layout");
        return false;
    }
    Bytes mac;
    // The MAC covers the 44 encoded bytes and is made before any page is written, so a SAM failure
    // leaves the card untouched.
    if (!generateSignature(mac, data.layoutData))
        return false;
    // The inactive copy first: a tear while it is written leaves the whole
    // ticket as it was. The static pages have one copy; written after it,
    // only a tear among them leaves them new beside the old product values.
    const int target = 1 - m_activeLayout;
    log(Level::Info, target == 0 ? "Writing Card Layout A" : "Writing Card Layout B");
    if (!writePages(LayoutPage[target], LayoutPages, data.layoutData) ||
        !writePages(LayoutPage[target] + LayoutPages, 1, mac))
        return false;
    if (!writePages(StaticPage, StaticPages, data.staticData))
        return false;
    // The selector last: until it is written the previous copy stays live.
    if (!writePages(SelectorPage, 1, Bytes{static_cast<uint8_t>(target), 0x00, 0x00, 0x00}))
        return false;
    // Updated only once the selector is on the card; an earlier failure keeps the previous value,
    // so the next write again targets the copy that is not live.
    m_activeLayout = target;
    return true;
}

// ---------------------------------------------------------------- create, read, write

bool CardReader::writeDefaultData()
{
    log(Level::Info, "Writing default data to card.");
    Bytes mac;
    // One MAC of 44 zero bytes serves both copies; it is made before the first write, so a SAM
    // failure writes nothing.
    if (!generateSignature(mac, Bytes(LayoutSize, 0x00)))
        return false;
    // The OTP mark goes before the rest; create takes a marked ticket with no protected page for a
    // create that was cut off.
    if (!writeOTP(Bytes{Version, 0x00, 0x00, 0x00}))
        return false;
    Bytes pages(StaticSize, 0x00);
    pages[8] = DefaultVersionByte;
    // Byte 28 is the selector: both copies are equal, and B is named live.
    pages[SelectorOffset] = 0x01; // layout B active
    // Each copy adds 44 data bytes and its 4-byte MAC, so the buffer grows from 32 to 32 + 2 * 48
    // = 128 bytes.
    for (int copy = 0; copy < 2; ++copy) {
        pages.insert(pages.end(), LayoutSize, 0x00);
        pages.insert(pages.end(), mac.begin(), mac.end());
    }
    // 128 bytes are 32 pages of 4, pages 4-35, the whole ticket in one call.
    return writePages(StaticPage, static_cast<int>(pages.size()) / PageSize, pages);
}

bool CardReader::writeDefaultConfig()
{
    if (!haveSam("writeDefaultConfig"))
        return false;
    log(Level::Info, "Writing default configuration to card.");
    Configuration configuration;
    configuration.mirror = 0x00;
    configuration.auth0 = DefaultAuth0;
    configuration.access = DefaultAccess;
    configuration.vctid = DefaultVctid;
    // Short-circuit: no configuration is written without a derived password.
    return generatePassword(m_tag ? m_tag->uid() : Bytes(), configuration.pwd, configuration.pack) &&
           writeConfig(configuration);
}

bool CardReader::unfinishedCreate(bool passwordTaken)
{
    // The OTP mark goes first and AUTH0 last: a ticket marked but not
    // protected is one a create was cut off on, still open to anyone.
    // A protected ticket may refuse the read: the reason that counts is the
    // one before it. A refused password left the ticket idle: it is
    // selected again first.
    const auto before = m_error;
    Configuration configuration;
    // AUTH0 names the first protected page: above 35, the last ticket page, nothing is protected;
    // the default 4 protects pages 4 on.
    if ((passwordTaken || selectAgain("create")) && readConfig(configuration))
        return configuration.auth0 > LastTicketPage;
    // The caller then sees the reason the password failed rather than a later read error.
    m_error = before;
    return false;
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Level::Info, "Creating Card");
    const double start = Clock::monotonicMillis();
    if (!haveSam("create"))
        return nullptr;
    Bytes otp;
    if (!readOTP(otp))
        return nullptr;
    if (otp.at(0) == Version) {
        // A ticket already: its password first, its configuration stays.
        // Unless a create was cut off before AUTH0, the last page it writes:
        // the password may be set or not, and that create is finished.
        const bool passwordTaken = authenticate();
        const bool unfinished = unfinishedCreate(passwordTaken);
        // A refused password on a protected ticket ends the create with the authentication error.
        if (!passwordTaken && !unfinished)
            return nullptr;
        if (unfinished)
            log(Level::Warning, "WARN: Ticket configuration missing. Finishing the ticket.");
        // When unfinished, the configuration goes after the data, so AUTH0 is again the last thing
        // written.
        if (!writeDefaultData() || (unfinished && !writeDefaultConfig()))
            return nullptr;
    } else if (!writeDefaultData() || !writeDefaultConfig()) {
        return nullptr;
    }
    // Forgets the activated offline keys, so the read below activates them again; the derived
    // password stays cached.
    m_keys.clearKeys();
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    return read(0, 0);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    auto card = RFID::Card::make(m_tag, "PexoLUCv2");
    log(Level::Info, "Reading Card");
    const double start = Clock::monotonicMillis();
    if (!haveSam("read") || !authenticate())
        return nullptr;
    CardData data;
    if (!readCardData(data))
        return nullptr;
    card->setData(decodeData(data));
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    // The reader keeps the original and hands out a clone, so a caller's changes do not reach the
    // values encodeData copies zone bytes from.
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    if (!haveSam("write"))
        return nullptr;
    // A ticket that did not read is not overwritten; its error stays.
    if (!m_activeCard && !read(0, 0))
        return nullptr;
    log(Level::Info, "Writing Card");
    const double start = Clock::monotonicMillis();
    if (!authenticate())
        return nullptr;
    CardData encoded = encodeData(data);
    if (encoded.staticData.empty() || !writeCardData(encoded))
        return nullptr;
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

} // namespace PexoLUCv2
