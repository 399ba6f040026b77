// The environment and holder file (file 0) of KeltoDESv1::CardReader.

#include "cards/KeltoDESv1/CardReader.h"

#include "cards/KeltoDESv1/KeltoUtils.h"

#include "Vastrel/String.h"

#include <stdexcept>

namespace KeltoDESv1 {

using namespace KeltoUtils;

namespace {

constexpr uint32_t EnvFile = 0;
// The same widths the encoder uses for names and places, so fields line up on read-back.
constexpr int NameBits = 85;
constexpr int PlaceBits = 115;
const char* const DateFormat = "%Y-%m-%d";

// A name or place: the bit string's bytes as they are, NULs included.
std::string text(BitReader& in, int bits)
{
    // A name written by pushText comes back with its zero padding, and its last byte holds only
    // the low bits taken from the stream.
    const Bytes b = in.vector(bits);
    return std::string(b.begin(), b.end());
}

std::string hexNumber(uint32_t value)
{
    // Uppercase hex without leading zeros, so 0x0001A2 reads as "1A2"; networkId in Encoder.cpp
    // pads it back to six digits.
    return String::toUpper(String::fromInteger(value, 16, 1, '0'));
}

struct NumberField {
    const char* key;
    int width;
};

// The holder data fields of bits 0 to 7; bits 8 to 11 are the four profile
// start dates.
const NumberField HolderData[] = {
    {"holder/dataCardStatus", 4},   {"holder/dataTeleReglement", 4}, {"holder/dataResidence", 17},
    {"holder/dataCommercialID", 6}, {"holder/dataWorkPlace", 17},    {"holder/dataStudyPlace", 17},
    {"holder/dataSaleDevice", 16},  {"holder/dataAuthenticator", 16},
};

} // namespace

bool CardReader::readEnvFile(VariantMap& data)
{
    // The BitReader counts the real bits of the record, so a field past the end throws instead of
    // decoding as zero.
    return readRecordFile(EnvFile, "readEnvFile", [&](Bytes& buf) {
        BitReader in(buf);
        return decodeEnv(data, in);
    });
}

// Mirrors encodeEnv: each field is read only when its bitmap bit is set, in the same order and
// width. Exceptions outside the profiles are not caught here.
bool CardReader::decodeEnv(VariantMap& data, BitReader& in)
{
    data["env/applicationVersionNumber"] = Variant(in.bits(6));
    const uint32_t env = in.bits(7);
    if (env & 0x01)
        data["env/networkId"] = Variant(hexNumber(in.bits(24)));
    if (env & 0x02)
        data["env/applicationIssuerId"] = Variant(in.bits(8));
    if (env & 0x04)
        data["env/applicationValidityEndDate"] = Variant(in.dateC().toString(DateFormat));
    if (env & 0x08)
        data["env/payMethod"] = Variant(in.bits(11));
    if (env & 0x10)
        data["env/authenticator"] = Variant(in.bits(16));
    if (env & 0x20)
        data["env/selectList"] = Variant(in.bits(32));
    if (env & 0x40) {
        const uint32_t envData = in.bits(2);
        if (envData & 0x01)
            data["env/dataCardStatus"] = Variant(in.bits(1));
        if (envData & 0x02)
            data["env/data2"] = Variant(String::toHex(in.vector(10)));
    }

    const uint32_t holder = in.bits(8);
    if (holder & 0x01) {
        const uint32_t name = in.bits(2);
        if (name & 0x01)
            data["holder/surname"] = Variant(text(in, NameBits));
        if (name & 0x02)
            data["holder/forename"] = Variant(text(in, NameBits));
    }
    if (holder & 0x02) {
        const uint32_t birth = in.bits(2);
        if (birth & 0x01)
            data["holder/birthDate"] = Variant(in.dateF().toString(DateFormat));
        if (birth & 0x02)
            data["holder/birthPlace"] = Variant(text(in, PlaceBits));
    }
    if (holder & 0x04)
        data["holder/birthName"] = Variant(text(in, NameBits));
    if (holder & 0x08)
        data["holder/idNumber"] = Variant(in.bits(32));
    if (holder & 0x10)
        data["holder/countryAlpha"] = Variant(in.bits(24));
    if (holder & 0x20)
        data["holder/company"] = Variant(in.bits(32));
    if (holder & 0x40) {
        // The 4-bit field limits the count to 15, the limit encodeEnv enforces.
        const int count = static_cast<int>(in.bits(4));
        data["holder/profilesNr"] = Variant(count);
        for (int i = 0; i < count; ++i)
            if (!fillHolderProfile(data, in, i))
                return false;
    }
    if (holder & 0x80) {
        const uint32_t holderData = in.bits(12);
        for (int bit = 0; bit < 8; ++bit)
            if (holderData & 1u << bit)
                data[HolderData[bit].key] = Variant(in.bits(HolderData[bit].width));
        // n from 1 to 4 tests bits 8 to 11, giving the keys dataProfileStartDate1 to
        // dataProfileStartDate4.
        for (int n = 1; n <= 4; ++n)
            if (holderData & 1u << (7 + n))
                data[String::format("holder/dataProfileStartDate%d", n)] =
                    Variant(in.dateC().toString(DateFormat));
    }
    return true;
}

bool CardReader::fillHolderProfile(VariantMap& data, Bytes& buf, int index)
{
    // A fresh BitReader counts from the start of buf, so buf must begin at the profile's bitmap.
    BitReader in(buf);
    return fillHolderProfile(data, in, index);
}

bool CardReader::fillHolderProfile(VariantMap& data, BitReader& in, int index)
{
    try {
        // The index in the key is the profile's position, the key encodeEnv reads back.
        const std::string prefix = String::format("holder/profiles/%d/", index);
        const uint32_t bitmap = in.bits(3);
        if (bitmap & 0x01)
            data[prefix + "networkId"] = Variant(in.bits(24));
        if (bitmap & 0x02)
            data[prefix + "profileNumber"] = Variant(in.bits(8));
        if (bitmap & 0x04)
            data[prefix + "profileValidityEndDate"] = Variant(in.dateC().toString(DateFormat));
        return true;
    } catch (const std::exception& e) {
        // A field that runs past the data throws out_of_range here, which becomes the error and
        // false; decodeEnv then stops reading.
        setError("fillHolderProfile", e.what());
        return false;
    }
}

} // namespace KeltoDESv1
