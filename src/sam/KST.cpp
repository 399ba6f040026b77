/*
 * Builds SAM key stores from a JSON template and shows them again. create reads the template,
 * takes the master key from the command line, the template, or typed seeds, and derives three
 * levels for each key in every SAM store with HKDF. It saves a store only when every key has a key
 * A and every id fits the line-based .dat form. read asks for the tool password, compares it with
 * the one from the secrets, then prints the whole store. Key material in local strings and buffers
 * is wiped with OPENSSL_cleanse once it has been used.
 */
#include "sam/KST.h"

#include "Vastrel/String.h"
#include "nfc/Crypto.h"
#include "sam/Secrets.h"

#include <openssl/crypto.h>

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <stdexcept>

namespace {

using Bytes = KST::Bytes;

const char* const Border = "+----------+----------------------------------+--------+";

// Empty input is skipped, so only a real buffer is ever handed to OPENSSL_cleanse.
void cleanse(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
}

void cleanse(Bytes& bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Only a buffer of exactly n bytes, all zero, counts. Any other size gives false, so deriveKey
// does not skip a master level of another length.
bool isZero(const Bytes& bytes, size_t n)
{
    if (bytes.size() != n)
        return false;
    for (uint8_t b : bytes)
        if (b != 0)
            return false;
    return true;
}

// Turns off echo on the console while the password is typed.
class NoEcho
{
public:
    // Echo goes off only for a console on a terminal whose settings could be read. m_active
    // records whether the change took, so the destructor restores only what it changed.
    explicit NoEcho(bool console)
    {
        if (console && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        }
    }
    ~NoEcho()
    {
        if (m_active)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    // Copies are forbidden so the saved settings are restored once.
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;
    bool active() const { return m_active; }

private:
    termios m_saved{};
    bool m_active = false;
};

} // namespace

Variant input(const std::string& prompt, std::istream& in, std::ostream& out)
{
    // The flush makes the prompt appear before getline blocks.
    out << prompt << std::flush;
    std::string line;
    // At end of input or on a read failure, the answer is an empty string.
    if (!std::getline(in, line))
        return Variant(std::string());
    // Drops the carriage return left by CRLF input.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    Variant v(line);
    // The Variant keeps its own text, so the local copy can be wiped.
    cleanse(line);
    return v;
}

// A string with no characters passes, because the loop finds nothing to reject.
bool isHexadecimal(const std::string& text)
{
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

KST::Bytes KST::normalizeKey(const std::string& text, size_t minLength)
{
    Bytes key;
    if (isHexadecimal(text)) {
        // Odd-length hex gets a leading zero: "ABC" becomes "0ABC", giving bytes 0A BC.
        std::string digits = text.size() % 2 ? "0" + text : text;
        key = String::fromHex(digits);
        cleanse(digits);
    } else {
        // Any text with a non-hex character is hashed instead of decoded.
        key = NFC::Crypto::sha256(text, 16);
    }
    // Zeros are added at the front, which keeps the numeric value. With minLength 16, 0A BC
    // becomes 14 zero bytes followed by 0A BC. Longer keys are not cut.
    if (key.size() < minLength)
        key.insert(key.begin(), minLength - key.size(), 0x00);
    return key;
}

KST::Bytes genMasterKey(size_t length, std::istream& in, std::ostream& out)
{
    // An answer read as 0 means three seeds.
    long long count = input("# of seeds (default=3) : ", in, out).toInt();
    if (count == 0)
        count = 3;
    std::vector<Bytes> seeds;
    for (long long k = 1; k <= count; ++k) {
        std::string answer = input(String::format("Seed #%-2d : ", static_cast<int>(k)), in, out).toString();
        seeds.push_back(KST::normalizeKey(answer, length));
        cleanse(answer);
    }
    // The seeds are joined into the key before the table is printed. Each seed is wiped only after
    // its row is shown.
    Bytes key = NFC::Crypto::joinKey(seeds);

    out << Border << "\n";
    out << "|          | Value                            | KCV    |\n";
    out << Border << "\n";
    for (size_t k = 0; k < seeds.size(); ++k) {
        std::string hex = String::toHex(seeds[k]);
        // With 16-byte seeds the hex fills the 32-wide column exactly.
        out << String::format("| Seed #%2d | %32s | %6s |", static_cast<int>(k + 1), hex.c_str(),
                              String::toHex(NFC::Crypto::kcv(seeds[k])).c_str())
            << "\n";
        cleanse(hex);
        cleanse(seeds[k]);
    }
    out << Border << "\n";
    std::string hex = String::toHex(key);
    out << String::format("| KEY      | %32s | %6s |", hex.c_str(), String::toHex(NFC::Crypto::kcv(key)).c_str())
        << "\n";
    cleanse(hex);
    out << Border << "\n";
    // The caller owns the returned key and must wipe it.
    return key;
}

bool readTemplate(const std::string& path, KST::Template& templ, std::ostream& err)
{
    // Any failure is caught and reported: an unopenable file, bad JSON, a missing or mistyped
    // field, or a bad SAM entry. templ may then be partly filled.
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file.is_open())
            throw std::runtime_error("cannot open " + path);
        const nlohmann::json j = nlohmann::json::parse(file);
        const size_t dot = path.rfind('.');
        // The path loses its last extension: "cfg/t.json" becomes "cfg/t", and the output files
        // take this as their prefix.
        templ.name = dot == std::string::npos ? path : path.substr(0, dot);
        std::string master = j.at("masterKey").get<std::string>();
        templ.masterKey = KST::normalizeKey(master, 16);
        cleanse(master);
        templ.salt = j.at("salt").get<std::string>();
        // "sams" is optional. Without it, create derives and writes nothing.
        if (j.contains("sams")) {
            const nlohmann::json& sams = j.at("sams");
            if (!sams.is_object())
                throw std::invalid_argument("\"sams\" must be an object");
            for (auto it = sams.begin(); it != sams.end(); ++it)
                templ.sams[it.key()].fromJson(it.value());
        }
    } catch (const std::exception& e) {
        err << "ERROR: Could not parse JSON file : " << e.what() << std::endl;
        return false;
    }
    return true;
}

std::shared_ptr<RFID::Key> deriveMasterKey(const KST::Bytes& masterKey, std::shared_ptr<RFID::Key> entry,
                                           const std::string& salt)
{
    const std::string label = RFID::Secrets::current().masterLabel();
    // Only empty levels are filled, so levels given in the template are kept. Level 0 takes the
    // master key itself. Levels 1 and 2 come from HKDF over it, with the level number, the salt
    // and the entry's id as inputs.
    if (entry->data(0).empty())
        entry->setData(masterKey, 0);
    for (int i = 1; i <= 2; ++i)
        if (entry->data(i).empty())
            entry->setData(NFC::Crypto::hkdf(masterKey, masterKey.size(), label + "-" + std::to_string(i) + "-" + salt,
                                             entry->id()),
                           i);
    return entry;
}

std::shared_ptr<RFID::Key> deriveKey(std::shared_ptr<RFID::Key> master, std::shared_ptr<RFID::Key> key,
                                     const std::string& salt)
{
    const std::string label = RFID::Secrets::current().keyLabel();
    // Each level of the key is derived from the same level of the master and overwritten. A master
    // level of 16 zero bytes is skipped, and the key's level stays as it was.
    for (int i = 0; i <= 2; ++i) {
        const Bytes& base = master->data(i);
        if (isZero(base, 16))
            continue;
        key->setData(NFC::Crypto::hkdf(base, base.size(), label + "-" + std::to_string(i) + "-" + salt, key->id()),
                     i);
    }
    return key;
}

int KST::create(const std::string& path, const std::string& masterKey, std::istream& in, std::ostream& out,
                std::ostream& err)
{
    out << "Reading Key Storage template file : " << path << std::endl;
    // The derivation labels and the store key come from the secrets.
    const RFID::Secrets secrets = RFID::Secrets::current();
    // Without the secrets there are no derivation labels, so nothing is read or derived.
    if (secrets.refused()) {
        err << "ERROR: " << secrets.refusal() << std::endl;
        return 1;
    }
    Template templ;
    if (!readTemplate(path, templ, err))
        return 1;
    // A key given on the command line replaces the template's key.
    if (!masterKey.empty())
        templ.masterKey = normalizeKey(masterKey, 16);
    if (isZero(templ.masterKey, 16) &&
        input("WARN: Master key is empty or 0. Generate a new one? ", in, out).toBool()) {
        templ.masterKey = genMasterKey(16, in, out);
    }

    int result = 0;
    // Each SAM works on a copy of its store. One SAM's failure sets result to 1 but does not stop
    // the others.
    for (const auto& [samName, original] : templ.sams) {
        RFID::KeyStore store = original;
        out << "Deriving keys for SAM : " << samName << "\n" << store.toString() << "\n";
        const std::shared_ptr<RFID::Key> entry = store.at(0);
        if (!entry) {
            err << "ERROR: SAM " << samName << " has no key at position 0; no file written" << std::endl;
            result = 1;
            continue;
        }
        deriveMasterKey(templ.masterKey, entry, templ.salt);
        // Keys that already have a key A in the template are not re-derived.
        for (auto key = store.next(entry); key; key = store.next(key))
            if (key->data(0).empty())
                deriveKey(entry, key, templ.salt);

        // A key without key A cannot be written into a SAM: such a store
        // (a zero master key gives one) is not saved.
        std::string missing;
        for (const auto& key : store.keys())
            if (key->data(0).empty())
                missing += (missing.empty() ? "" : ", ") + key->id();
        const std::string file = templ.name + "-" + String::toLower(samName) + ".dat";
        if (!missing.empty()) {
            err << "ERROR: No key A for " << missing << "; not saved : " << file << std::endl;
            result = 1;
            continue;
        }
        // The .dat form keeps one key a line, its fields split at ":".
        std::string unfit;
        for (const std::string& id : store.idsLinesCannotCarry())
            unfit += (unfit.empty() ? "'" : ", '") + RFID::KeyStore::shownId(id) + "'";
        if (!unfit.empty()) {
            err << "ERROR: Key id " << unfit << " holds ':' or a line end; not saved : " << file << std::endl;
            result = 1;
            continue;
        }
        out << "Saving file : " << file << std::endl;
        if (!store.save(file)) {
            err << "ERROR: Failed to save file : " << file << std::endl;
            result = 1;
        }
    }
    // The master key is wiped whatever the outcome. 0 is returned only when every SAM's file was
    // saved.
    cleanse(templ.masterKey);
    return result;
}

int KST::read(const std::string& path, std::istream& in, std::ostream& out, std::ostream& err)
{
    out << "Reading key store file : " << path << std::endl;
    std::string typed;
    {
        // Echo is silenced only for standard input. The block restores the terminal before any
        // later output.
        NoEcho quiet(&in == &std::cin);
        typed = input("Enter password : ", in, out).toString();
        // The Enter typed with echo off printed no line end, so one is added here.
        if (quiet.active())
            out << std::endl;
    }
    std::string password = RFID::Secrets::current().toolPassword();
    // Empty only when the secrets file was refused: no password then opens.
    const bool match = !password.empty() && typed.size() == password.size() &&
                       CRYPTO_memcmp(typed.data(), password.data(), typed.size()) == 0;
    cleanse(typed);
    cleanse(password);
    // Both copies of the password are already wiped before this branch.
    if (!match) {
        err << "ERROR: Wrong password" << std::endl;
        return 1;
    }
    RFID::KeyStore store;
    if (!store.load(path)) {
        out << "ERROR: Failed to load file" << std::endl;
        return 1;
    }
    // Prints every key in full once the password matches.
    out << store.toString() << "\n" << store.dumpKeys() << "\n" << std::flush;
    return 0;
}

int KST::generateMSK(std::istream& in, std::ostream& out)
{
    Bytes key = genMasterKey(16, in, out);
    // The key has already been printed by genMasterKey, so it is only wiped here.
    cleanse(key);
    return 0;
}
