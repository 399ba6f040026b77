#include "cards/KeltoDESv1/CardReader.h"

#include "cards/KeltoDESv1/KeltoUtils.h"

#include "Vastrel/Clock.h"
#include "Vastrel/Log.h"
#include "Vastrel/String.h"

#include <algorithm>
#include <stdexcept>

namespace KeltoDESv1 {

using Level = Log::Level;
using namespace KeltoUtils;

namespace {

constexpr uint32_t ContractListFile = 2;

// The counters: card key 3 through SAM entry 34, mode 0x01 (diversified),
// 0x88 before the UID, key version 0xFF.
constexpr uint8_t CounterKey = 3;
constexpr uint8_t CounterEntry = 34;
constexpr uint8_t CounterAuthMode = 0x01;
constexpr uint8_t CounterKeyVersion = 0xFF;

bool isNumber(const Variant& v)
{
    return v.type() == Variant::Type::Int || v.type() == Variant::Type::UInt || v.type() == Variant::Type::Double;
}

// JSON from the host gives numbers the kind the parser chose (2 arrives
// unsigned where the card stores a signed count): numbers compare by value.
bool sameValue(const Variant& card, const Variant& given)
{
    if (card == given)
        return true;
    return isNumber(card) && isNumber(given) && card.toString() == given.toString();
}

// A host's JSON gives lists a "_size" entry that the card's data does not
// hold: it names nothing new when it is the length of the card's list. That
// is one past the highest index with keys: an entry with none (an empty
// profile) still holds its place in the list.
bool isListSize(const VariantMap& card, const std::string& key, const Variant& given)
{
    static const std::string suffix = "/_size";
    if (key.size() <= suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string prefix = key.substr(0, key.size() - suffix.size() + 1);
    unsigned long length = 0;
    for (const std::string& k : card.keys()) {
        if (k.rfind(prefix, 0) != 0)
            continue;
        const std::string index = k.substr(prefix.size(), k.find('/', prefix.size()) - prefix.size());
        if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos || index.size() > 9)
            continue;
        length = std::max(length, std::stoul(index) + 1);
    }
    return length != 0 && given.toString() == std::to_string(length);
}

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned int aid)
    : DESFireCardReader("KeltoDESv1", std::move(tag), std::move(sam)), m_aid(aid)
{
}

void CardReader::logDuration(double start) const
{
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    auto card = RFID::Card::make(m_tag, m_name);
    VariantMap& data = card->data();
    log(Level::Info, "Reading Card.");
    const double start = Clock::millis();
    if (!selectApplication(m_aid))
        return nullptr;

    using Step = bool (CardReader::*)(VariantMap&);
    static const Step steps[] = {
        &CardReader::readEnvFile,           &CardReader::readContractListFile,  &CardReader::readEventLog1File,
        &CardReader::readEventLog2File,     &CardReader::readEventLog3File,     &CardReader::readEventLog4File,
        &CardReader::readSpecialEvent1File, &CardReader::readSpecialEvent2File, &CardReader::readSpecialEvent3File,
        &CardReader::readCounter1,          &CardReader::readCounter2,          &CardReader::readCounter3,
        &CardReader::readCounter4,          &CardReader::readContract1File,     &CardReader::readContract2File,
        &CardReader::readContract3File,     &CardReader::readContract4File,     &CardReader::readContract5File,
        &CardReader::readContract6File,     &CardReader::readContract7File,     &CardReader::readContract8File,
    };
    for (Step step : steps)
        if (!(this->*step)(data))
            return nullptr;

    logDuration(start);
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    const double start = Clock::millis();
    if (!m_activeCard && !read(0, 0))
        return nullptr;
    log(Level::Info, "Writing Card.");
    // Nothing is written to a Kelto card; a host must not be told that its
    // data is on the card.
    const VariantMap& card = m_activeCard->data();
    for (const std::string& key : data.keys()) {
        const Variant& given = data[key];
        if (given.isNull())
            continue;
        if (card.exists(key) ? !sameValue(card[key], given) : !isListSize(card, key, given)) {
            // The key is the host's: any text, any length.
            log(Level::Warning, "Value of '%s' differs from the card", Log::cut(key).c_str());
            setError("write", "Kelto card data is not written by this system");
            return nullptr;
        }
    }
    logDuration(start);
    return m_activeCard->clone();
}

bool CardReader::readRecordFile(uint32_t file, const std::string& operation, const std::function<bool(Bytes&)>& decode)
{
    try {
        Bytes buf;
        if (!readDataFile(file, RecordSize, buf, 0, false))
            return false;
        return decode(buf);
    } catch (const std::exception& e) {
        setError(operation, e.what());
        return false;
    }
}

// --- contract list ---

bool CardReader::readContractListFile(VariantMap& data)
{
    return readRecordFile(ContractListFile, "readContractListFile",
                          [&](Bytes& buf) {
                              BitReader in(buf);
                              return decodeContractList(data, in);
                          });
}

bool CardReader::decodeContractList(VariantMap& data, BitReader& in)
{
    const int count = static_cast<int>(in.bits(4));
    data["activeContracts/contractsNr"] = Variant(count);
    for (int i = 0; i < count; ++i)
        if (!fillContractList(data, in, i))
            return false;
    return true;
}

bool CardReader::fillContractList(VariantMap& data, Bytes& buf, int index)
{
    BitReader in(buf);
    return fillContractList(data, in, index);
}

bool CardReader::fillContractList(VariantMap& data, BitReader& in, int index)
{
    try {
        const std::string prefix = String::format("activeContracts/contractList/%d/", index);
        // Bit 0 announces no field: the provider id follows the bitmap
        // whatever it holds.
        const uint32_t bitmap = in.bits(3);
        if (bitmap & 0x02)
            data[prefix + "providerId"] = Variant(in.bits(4));
        if (bitmap & 0x04)
            data[prefix + "type"] = Variant(in.bits(8));
        data[prefix + "priority"] = Variant(in.bits(4));
        data[prefix + "index"] = Variant(in.bits(5));
        return true;
    } catch (const std::exception& e) {
        setError("fillContractList", e.what());
        return false;
    }
}

// --- counters ---

bool CardReader::readCounter(VariantMap& data, int n)
{
    const uint32_t file = static_cast<uint32_t>(11 + n);
    if (!authenticate(CounterKey, CounterEntry, false, CounterAuthMode, true, CounterKeyVersion))
        return false;
    // The file's settings tell the base that the card MACs the value, so
    // the SAM checks and removes the MAC.
    NFC::DESFire::FileSettings settings;
    if (!getFileSettings(file, settings))
        return false;
    uint32_t value = 0;
    if (!readValueFile(file, value, false))
        return false;
    data["counter" + std::to_string(n)] = Variant(value);
    return true;
}

bool CardReader::readCounter1(VariantMap& data)
{
    return readCounter(data, 1);
}

bool CardReader::readCounter2(VariantMap& data)
{
    return readCounter(data, 2);
}

bool CardReader::readCounter3(VariantMap& data)
{
    return readCounter(data, 3);
}

bool CardReader::readCounter4(VariantMap& data)
{
    return readCounter(data, 4);
}

} // namespace KeltoDESv1
