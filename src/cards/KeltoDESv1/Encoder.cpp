// The record encoder of KeltoDESv1::CardReader.

#include "cards/KeltoDESv1/CardReader.h"
#include "rfid/CardUtils.h"

#include "Vastrel/String.h"

#include <stdexcept>

namespace KeltoDESv1 {

using namespace KeltoUtils;

namespace {

// Uses the same format as EnvFile.cpp, so the dates decodeEnv writes are the ones these encoders
// accept.
const char* const DateFormat = "%Y-%m-%d";

// The fixed contract list: one entry, bitmap 6, provider 1, type 71,
// priority 9, index 1.
Bytes contractListImage()
{
    // 29 bytes, with every byte after the fourth left at zero.
    Bytes b(29, 0x00);
    b[0] = 0x1C;
    b[1] = 0x28;
    b[2] = 0xF2;
    b[3] = 0x10;
    return b;
}

Date dateOf(const VariantMap& data, const std::string& key)
{
    // A text that does not match the format throws. The throw reaches the catch in writeEnvFile or
    // pushHolderProfile, which turns it into setError and false.
    Date d;
    if (!d.tryFromString(data[key].toString(), DateFormat))
        throw std::invalid_argument("'" + key + "' is not a date: " + Log::cut(data[key].toString()));
    return d;
}

// Appends the number of key as a field of width bits (at most 32); one the
// field cannot hold is refused, as it would read back as another number.
void pushNumber(WriteBuffer& image, const VariantMap& data, const std::string& key, int width, bool reset = false)
{
    // The check runs on the 64-bit value. With width 6, 64 >> 6 is 1 and is refused, while 63
    // passes. With width 32, only values above 0xFFFFFFFF are refused.
    const uint64_t value = static_cast<uint64_t>(fieldNumber(data[key], key, 63, false));
    if (value >> width != 0)
        throw std::invalid_argument("'" + key + "' does not fit in " + std::to_string(width) +
                                    " bits: " + data[key].toString());
    pushBits(image, static_cast<uint32_t>(value), width, reset);
}

// A name or place: the text's bytes, then zero bytes; bits as popVector
// gives them, so the text reads back byte for byte.
void pushText(WriteBuffer& image, const VariantMap& data, const std::string& key, int bits)
{
    // Adding bits zero bytes leaves at least ceil(bits / 8) bytes even for an empty text.
    // pushVector then writes bits / 8 whole bytes and the low bits of the next one, so 85 bits
    // take bytes 0 to 9 whole and the low 5 bits of byte 10.
    const std::string text = data[key].toString();
    Bytes b(text.begin(), text.end());
    b.resize(b.size() + static_cast<std::size_t>(bits), 0x00);
    pushVector(image, b, bits);
}

// The network id as readEnvFile stores it (hex without leading zeros),
// left-padded to three bytes.
uint32_t networkId(const std::string& text)
{
    // Only 1 to 6 characters are accepted. The text is zero-padded to six, so "1A2" becomes
    // "0001A2" and then 0x0001A2.
    if (text.empty() || text.size() > 6)
        throw std::invalid_argument("'env/networkId' is not a 24-bit hex number: " + Log::cut(text));
    const Bytes b = String::fromHex(std::string(6 - text.size(), '0') + text);
    return static_cast<uint32_t>(b[0]) << 16 | static_cast<uint32_t>(b[1]) << 8 | b[2];
}

// Index i is bit i of the 12-bit holder data bitmap. Bits 0 to 7 are numbers with the widths
// below; bits 8 to 11 are dates. The order matches HolderData in EnvFile.cpp.
const char* const HolderDataKeys[] = {
    "holder/dataCardStatus",        "holder/dataTeleReglement",     "holder/dataResidence",
    "holder/dataCommercialID",      "holder/dataWorkPlace",         "holder/dataStudyPlace",
    "holder/dataSaleDevice",        "holder/dataAuthenticator",     "holder/dataProfileStartDate1",
    "holder/dataProfileStartDate2", "holder/dataProfileStartDate3", "holder/dataProfileStartDate4",
};
const int HolderDataWidths[] = {4, 4, 17, 6, 17, 17, 16, 16};

// Bit i is set when the i-th key exists. For {"holder/surname", "holder/forename"} with only the
// forename present, the result is 0x02.
uint32_t bitmapOf(const VariantMap& data, std::initializer_list<const char*> keys)
{
    uint32_t bitmap = 0;
    int bit = 0;
    for (const char* key : keys) {
        if (data.exists(key))
            bitmap |= 1u << bit;
        ++bit;
    }
    return bitmap;
}

} // namespace

bool CardReader::writeEnvFile(const VariantMap& data)
{
    // Returns without encoding when dataChanged finds no change under either prefix.
    if (!dataChanged(0, RecordSize, "env", data) && !dataChanged(0, RecordSize, "holder", data))
        return true;
    try {
        WriteBuffer image;
        // Only builds the image and keeps it in m_envImage; nothing is written to the card here.
        if (!encodeEnv(data, image))
            return false;
        // Checked after the whole encode, so an image that is too long is dropped and m_envImage
        // keeps its earlier content.
        if (image.bitCount() > RecordSize * 8)
            throw std::length_error("Environment and holder take " + std::to_string(image.bitCount()) +
                                    " bits, the file holds " + std::to_string(RecordSize * 8));
        m_envImage = image.bytes();
        return true;
    } catch (const std::exception& e) {
        setError("writeEnvFile", e.what());
        return false;
    }
}

// Each field is pushed only when its bitmap bit is set, and in bit order, the exact sequence
// decodeEnv reads. Any change of order or width shifts every later field on read-back.
bool CardReader::encodeEnv(const VariantMap& data, WriteBuffer& image)
{
    // The first push resets the buffer, so the image starts empty whatever image held before.
    pushNumber(image, data, "env/applicationVersionNumber", 6, true);
    uint32_t env = bitmapOf(data, {"env/networkId", "env/applicationIssuerId", "env/applicationValidityEndDate",
                                   "env/payMethod", "env/authenticator", "env/selectList"});
    const uint32_t envData = bitmapOf(data, {"env/dataCardStatus", "env/data2"});
    // Bit 6 of the env bitmap marks the env data group and is set when either of its keys exists.
    if (envData)
        env |= 0x40;
    pushBits(image, env, 7, false);
    if (env & 0x01)
        pushBits(image, networkId(data["env/networkId"].toString()), 24, false);
    if (env & 0x02)
        pushNumber(image, data, "env/applicationIssuerId", 8);
    if (env & 0x04)
        pushDateDataC(image, dateOf(data, "env/applicationValidityEndDate"));
    if (env & 0x08)
        pushNumber(image, data, "env/payMethod", 11);
    if (env & 0x10)
        pushNumber(image, data, "env/authenticator", 16);
    if (env & 0x20)
        pushNumber(image, data, "env/selectList", 32);
    if (env & 0x40) {
        pushBits(image, envData, 2, false);
        if (envData & 0x01)
            pushNumber(image, data, "env/dataCardStatus", 1);
        if (envData & 0x02)
            pushVector(image, String::fromHex(data["env/data2"].toString()), 10);
    }

    const uint32_t name = bitmapOf(data, {"holder/surname", "holder/forename"});
    const uint32_t birth = bitmapOf(data, {"holder/birthDate", "holder/birthPlace"});
    // Shifting by 2 puts birthName to profilesNr on bits 2 to 6. Bits 0 and 1 mark the name and
    // birth groups, and bit 7 marks holder data.
    uint32_t holder = bitmapOf(data, {"holder/birthName", "holder/idNumber", "holder/countryAlpha", "holder/company",
                                      "holder/profilesNr"})
                      << 2;
    if (name)
        holder |= 0x01;
    if (birth)
        holder |= 0x02;
    uint32_t holderData = 0;
    for (int bit = 0; bit < 12; ++bit)
        if (data.exists(HolderDataKeys[bit]))
            holderData |= 1u << bit;
    if (holderData)
        holder |= 0x80;
    pushBits(image, holder, 8, false);
    if (name) {
        pushBits(image, name, 2, false);
        if (name & 0x01)
            pushText(image, data, "holder/surname", 85);
        if (name & 0x02)
            pushText(image, data, "holder/forename", 85);
    }
    if (birth) {
        pushBits(image, birth, 2, false);
        if (birth & 0x01)
            pushDateDataF(image, dateOf(data, "holder/birthDate"));
        if (birth & 0x02)
            pushText(image, data, "holder/birthPlace", 115);
    }
    if (holder & 0x04)
        pushText(image, data, "holder/birthName", 85);
    if (holder & 0x08)
        pushNumber(image, data, "holder/idNumber", 32);
    if (holder & 0x10)
        pushNumber(image, data, "holder/countryAlpha", 24);
    if (holder & 0x20)
        pushNumber(image, data, "holder/company", 32);
    if (holder & 0x40) {
        // The count field holds 4 bits: more profiles would not read back.
        const uint64_t count = static_cast<uint64_t>(fieldNumber(data["holder/profilesNr"], "holder/profilesNr", 63, false));
        if (count > 15)
            throw std::invalid_argument("'holder/profilesNr' is more than 15: " + data["holder/profilesNr"].toString());
        pushBits(image, static_cast<uint32_t>(count), 4, false);
        // Profile i is taken from the map under "holder/profiles/i", the prefix fillHolderProfile
        // writes.
        for (unsigned i = 0; i < count; ++i) {
            const VariantMap profile = data.get(String::format("holder/profiles/%u", i)).toMap();
            if (!pushHolderProfile(profile, image, static_cast<int>(i)))
                return false;
        }
    }
    if (holder & 0x80) {
        // The 12-bit bitmap comes first, then the eight numbers, then the four dates, each in bit
        // order.
        pushBits(image, holderData, 12, false);
        for (int bit = 0; bit < 8; ++bit)
            if (holderData & 1u << bit)
                pushNumber(image, data, HolderDataKeys[bit], HolderDataWidths[bit]);
        for (int bit = 8; bit < 12; ++bit)
            if (holderData & 1u << bit)
                pushDateDataC(image, dateOf(data, HolderDataKeys[bit]));
    }
    return true;
}

bool CardReader::pushHolderProfile(const VariantMap& profile, WriteBuffer& image, int)
{
    try {
        // Here networkId is a plain 24-bit number, unlike env/networkId, which is hex text.
        const uint32_t bitmap = bitmapOf(profile, {"networkId", "profileNumber", "profileValidityEndDate"});
        pushBits(image, bitmap, 3, false);
        if (bitmap & 0x01)
            pushNumber(image, profile, "networkId", 24);
        if (bitmap & 0x02)
            pushNumber(image, profile, "profileNumber", 8);
        if (bitmap & 0x04)
            pushDateDataC(image, dateOf(profile, "profileValidityEndDate"));
        return true;
    } catch (const std::exception& e) {
        setError("pushHolderProfile", e.what());
        return false;
    }
}

// The data argument is not used; file 2 always gets the fixed image from contractListImage.
bool CardReader::writeContractListFile(const VariantMap&)
{
    try {
        if (!authenticate(3, 34, false, 0x11, false, 0))
            return false;
        // Failures from authenticate or writeDataFile return false without setError here; only a
        // thrown exception sets the error.
        return writeDataFile(2, RecordSize, contractListImage(), 0, false, true, Bytes());
    } catch (const std::exception& e) {
        setError("writeContractListFile", e.what());
        return false;
    }
}

} // namespace KeltoDESv1
