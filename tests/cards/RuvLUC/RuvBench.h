#pragma once
// The Ruv ticket's test bench: a P-224 key made by the openssl command line
// with its key file in a key directory, records sealed by that command line,
// and a Ruv ticket reader over a simulated Ultralight EV1 with the Harlo SAM
// model (16-byte answers) in slot 0 of the same simulated reader.

#include "cards/HarloTicket/Diversification.h"
#include "cards/RuvLUC/CardReader.h"
#include "cards/RuvLUC/KeyFile.h"
#include "nfc/ISO14443.h"
#include "sam/HarloSamBench.h"
#include "sam/Harlosam.h"
#include "sim/HarloSamModel.h"
#include "sim/SimDriver.h"
#include "sim/SimUltralight.h"
#include "support/CryptoCli.h"

#include "Vastrel/String.h"
#include "Vastrel/VariantMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace RuvTest {

using Bytes = std::vector<uint8_t>;
using Model = Sim::HarloSamModel;
using NFC::Harlosam;

constexpr const char* KeyFileName = "ssb-ec224-pub.b64";

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes slice(const Bytes& b, size_t at, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// A DER integer as a 28-byte big-endian number: the sign byte dropped,
// left-padded with zeros.
inline Bytes fixed28(Bytes value)
{
    while (value.size() > 28 && value.front() == 0)
        value.erase(value.begin());
    value.insert(value.begin(), 28 - value.size(), 0x00);
    return value;
}

// Replaces the key directories for the process while it lives; the list
// before it comes back (scopes nest).
class ScopedKeyDirectories
{
public:
    explicit ScopedKeyDirectories(const std::vector<std::string>& list)
        : m_previous(RuvLUC::KeyFile::directories()), m_outermost(depth()++ == 0)
    {
        RuvLUC::KeyFile::setDirectories(list);
    }
    ~ScopedKeyDirectories()
    {
        --depth();
        if (m_outermost)
            RuvLUC::KeyFile::resetDirectories();
        else
            RuvLUC::KeyFile::setDirectories(m_previous);
    }
    ScopedKeyDirectories(const ScopedKeyDirectories&) = delete;
    ScopedKeyDirectories& operator=(const ScopedKeyDirectories&) = delete;

private:
    static int& depth()
    {
        static int n = 0;
        return n;
    }
    std::vector<std::string> m_previous;
    bool m_outermost;
};

// A P-224 key pair of the openssl command line:
//   openssl ecparam -name secp224r1 -genkey -noout -out key.pem
//   openssl pkey -in key.pem -pubout -outform DER -out pub.der
//   openssl base64 -A -in pub.der -out ssb-ec224-pub.b64
// and records sealed with
//   openssl dgst -sha224 -sign key.pem -out sig.der body58.bin
// r and s taken from the DER signature, left-padded to 28 bytes.
class SealKey
{
public:
    SealKey()
    {
        run({"ecparam", "-name", "secp224r1", "-genkey", "-noout", "-out", file("key.pem")});
        run({"pkey", "-in", file("key.pem"), "-pubout", "-outform", "DER", "-out", file("pub.der")});
        run({"base64", "-A", "-in", file("pub.der"), "-out", file(KeyFileName)});
    }

    std::string file(const std::string& name) const { return m_dir.file(name).string(); }
    // The key file's text.
    std::string keyText() const
    {
        const Bytes text = CryptoCli::readFile(m_dir.file(KeyFileName));
        return std::string(text.begin(), text.end());
    }
    Bytes publicKey() const { return CryptoCli::readFile(m_dir.file("pub.der")); }

    // The 114-byte record: the body, r and s.
    Bytes seal(const Bytes& body) const
    {
        CryptoCli::writeFile(m_dir.file("body58.bin"), body);
        run({"dgst", "-sha224", "-sign", file("key.pem"), "-out", file("sig.der"), file("body58.bin")});
        Bytes r, s;
        if (!CryptoCli::parseDerSignature(CryptoCli::readFile(m_dir.file("sig.der")), r, s))
            throw std::runtime_error("openssl gave no DER signature");
        return cat(cat(body, fixed28(r)), fixed28(s));
    }

private:
    static void run(const std::vector<std::string>& args)
    {
        std::string errors;
        if (!CryptoCli::openssl(args, &errors))
            throw std::runtime_error("openssl " + args.front() + " failed: " + errors);
    }

    CryptoCli::TempDir m_dir;
};

// A key directory of the service's user, mode 0755, holding the key file.
class KeyDirectory
{
public:
    explicit KeyDirectory(const std::string& keyText)
    {
        std::filesystem::permissions(m_dir.path(), std::filesystem::perms(0755));
        put(keyText);
    }
    void put(const std::string& keyText) const
    {
        CryptoCli::writeFile(m_dir.file(KeyFileName), Bytes(keyText.begin(), keyText.end()));
        std::filesystem::permissions(m_dir.file(KeyFileName), std::filesystem::perms(0644));
    }
    std::string path() const { return m_dir.path().string(); }
    std::string keyFile() const { return m_dir.file(KeyFileName).string(); }

private:
    CryptoCli::TempDir m_dir;
};

// A key of the openssl command line whose key file is the only one found,
// for one test case.
class KeyFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!CryptoCli::available())
            GTEST_SKIP() << "no openssl program on PATH";
        key = std::make_unique<SealKey>();
        keys = std::make_unique<KeyDirectory>(key->keyText());
        scope = std::make_unique<ScopedKeyDirectories>(std::vector<std::string>{keys->path()});
    }

    std::unique_ptr<SealKey> key;
    std::unique_ptr<KeyDirectory> keys;
    std::unique_ptr<ScopedKeyDirectories> scope;
};

// Every body key, each value fitting its field.
inline VariantMap sampleBody()
{
    VariantMap d;
    d["ticket/version"] = 1u;
    d["ticket/issuer_rics"] = 1185u;
    d["ticket/key_id"] = 3u;
    d["ticket/ticket_type"] = 17u;
    d["ticket/number_of_adults"] = 2u;
    d["ticket/number_of_children"] = 127u;
    d["ticket/specimen"] = true;
    d["ticket/class_index"] = 2u;
    d["ticket/tcn"] = "RUV-0042 7_AB?";
    d["ticket/issue_year_last_digit"] = 6u;
    d["ticket/issue_day"] = 347u;
    d["ticket/sub_ticket_type"] = 3u;
    d["ticket/station_alpha_encoding"] = false;
    d["ticket/station_code_table"] = 9u;
    d["ticket/from_station"] = 8500010u;
    d["ticket/to_station"] = 268435455u;
    d["ticket/departure_date"] = 511u;
    d["ticket/departure_time"] = 1439u;
    d["ticket/train_number"] = "IC 81";
    d["ticket/coach_number"] = 1023u;
    d["ticket/seat_number"] = "42A";
    d["ticket/overbooked"] = true;
    d["ticket/info_code"] = 16383u;
    d["ticket/open_text"] = "ZURICH HB - GENEVE [@^_]!";
    d["ticket/padding"] = 1u;
    return d;
}

// The data map of a sealed record, as a host would send it.
inline VariantMap sealedMap(const Bytes& record)
{
    VariantMap d = sampleBody();
    d["ticket/seal_dsa_r"] = String::toHex(slice(record, 58, 28));
    d["ticket/seal_dsa_s"] = String::toHex(slice(record, 86, 28));
    return d;
}

// The body's record sealed with the key: the fields encoded by the reader,
// the seal by openssl.
inline Bytes sealedRecord(const SealKey& key, const VariantMap& body = sampleBody())
{
    VariantMap unsealed = body;
    unsealed["ticket/seal_dsa_r"] = std::string(56, '0');
    unsealed["ticket/seal_dsa_s"] = std::string(56, '0');
    RuvLUC::CardReader reader(nullptr, {});
    const Bytes blank = reader.encodeData(unsealed);
    if (blank.size() != 114)
        throw std::runtime_error("the body does not encode: " + std::string(reader.error().what()));
    return key.seal(slice(blank, 0, 58));
}

// The UID of the bench's ticket.
inline const Bytes& ticketUid()
{
    static const Bytes uid = {0x04, 0x52, 0x75, 0x76, 0x4C, 0x55, 0x80};
    return uid;
}

// The Harlo SAM model in its 16-byte profile, listing the key sets.
inline std::shared_ptr<Model> ruvSamModel(const Bytes& keySets)
{
    auto model = Model::make();
    model->setAid(Model::ruvAid());
    model->setCipherProfile(Model::CipherProfile::Ruv);
    model->setIssuerKeyVersion(keySets);
    return model;
}

struct Bench {
    HarloSamTest::Bench samBench;
    std::shared_ptr<SimDriver> driver = samBench.driver;
    std::shared_ptr<SimUltralightEV1> card =
        std::make_shared<SimUltralightEV1>(SimUltralightEV1::MF0UL21, ticketUid());
    std::shared_ptr<Model> model = samBench.model;
    std::shared_ptr<Harlosam> sam;
    std::shared_ptr<NFC::Tag> tag;
    std::shared_ptr<RuvLUC::CardReader> reader;

    // keySets: the issuer key set versions the SAM lists; withSam false:
    // the reader gets an empty SAM list.
    explicit Bench(bool withSam = true, const Bytes& keySets = {0x01}) : samBench(ruvSamModel(keySets))
    {
        if (!samBench.select())
            throw std::runtime_error("the Harlo SAM model was not selected");
        if (withSam)
            sam = samBench.sam;
        driver->putCard(card);
        newReader();
    }

    // A new reader (an empty page cache) for the card in the field.
    void newReader(const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    {
        int type = 0;
        Bytes uid, ats;
        if (!driver->searchTag(type, uid, ats, 20000))
            throw std::runtime_error("the simulated ticket was not found");
        tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), static_cast<NFC::Tag::Type>(type), uid, ats);
        reader = std::make_shared<RuvLUC::CardReader>(tag, sams);
        driver->clearTrace();
    }
    void newReader() { newReader(sam ? std::vector<std::shared_ptr<NFC::SAM>>{sam} : std::vector<std::shared_ptr<NFC::SAM>>{}); }

    // Frames sent to the ticket since the last clearTrace, without CRC_A.
    std::vector<Bytes> commands(int code = -1) const
    {
        std::vector<Bytes> frames;
        for (Bytes frame : driver->sent(SimFrame::PICC3)) {
            if (frame.size() >= 2)
                frame.resize(frame.size() - 2);
            if (code < 0 || (!frame.empty() && frame[0] == code))
                frames.push_back(frame);
        }
        return frames;
    }

    // The password and PACK the SAM derives for the ticket with the key set.
    void derived(uint8_t keySet, uint32_t& password, uint16_t& pack) const
    {
        const Bytes div = HarloTicket::diversificationInput(ticketUid());
        Bytes out;
        if (sam->encryptDecryptData(0x23, 1, keySet, div, true, div, out) != Harlosam::Success || out.size() < 16)
            throw std::runtime_error("no password from the SAM model");
        password = static_cast<uint32_t>(out[0]) << 24 | static_cast<uint32_t>(out[1]) << 16 |
                   static_cast<uint32_t>(out[2]) << 8 | out[3];
        pack = static_cast<uint16_t>(out[14] << 8 | out[15]);
    }
};

} // namespace RuvTest
