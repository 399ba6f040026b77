#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Test helpers for the cipher tests: hex text, files, and the openssl
// command line as an independent oracle.
namespace CryptoCli {

using Bytes = std::vector<uint8_t>;

// Hex digits to bytes; spaces are skipped. Throws std::invalid_argument on
// anything else or an odd digit count.
Bytes fromHex(const std::string& text);
// Lower-case hex without separators.
std::string toHex(const Bytes& bytes);

// A fresh directory under the temporary directory, removed with the object.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path file(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

// True when an openssl program is on PATH.
bool available();
// Runs openssl with `args` (no shell). True on exit status 0; its standard
// error is kept in `errors` when given. Blocks until the program ends.
bool openssl(const std::vector<std::string>& args, std::string* errors = nullptr);

// r and s of a DER ECDSA-Sig-Value (SEQUENCE of two INTEGERs, short
// lengths), as the DER integers hold them (a 0x00 sign byte kept).
bool parseDerSignature(const Bytes& der, Bytes& r, Bytes& s);

} // namespace CryptoCli
