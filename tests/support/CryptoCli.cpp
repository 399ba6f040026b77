/*
 * Helpers for cipher tests: hex conversion, binary file input and output, and a scratch directory,
 * plus running the openssl program as a separate process. openssl() uses a TempDir of its own to
 * catch the child's standard error. parseDerSignature splits an ECDSA DER signature into its two
 * integers so results can be compared byte for byte.
 */
#include "support/CryptoCli.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace CryptoCli {

Bytes fromHex(const std::string& text)
{
    Bytes out;
    // -1 means no high nibble is pending; after the loop it tells whether a digit was left
    // unpaired.
    int high = -1;
    for (char c : text) {
        if (c == ' ')
            continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw std::invalid_argument("not a hex digit in: " + text);
        if (high < 0) {
            high = v;
        } else {
            // For "a1", the digit a sets high to 10; then 1 gives 10 << 4 | 1 = 0xA1.
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd hex digit count in: " + text);
    return out;
}

std::string toHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern string itself becomes the
    // created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-crypto-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(m_path, ec);
}

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool available()
{
    return openssl({"version"});
}

bool openssl(const std::vector<std::string>& args, std::string* errors)
{
    TempDir dir;
    const std::string errPath = dir.file("stderr").string();
    std::vector<char*> argv;
    std::string program = "openssl";
    argv.push_back(program.data());
    // execvp wants non-const char pointers, so the arguments are copied into strings that stay
    // alive until the exec.
    std::vector<std::string> copies(args);
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Standard input and output go to /dev/null, so the program cannot block on the terminal
        // or clutter test output.
        const int devnull = open("/dev/null", O_RDWR);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
        }
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        execvp(argv[0], argv.data());
        // 127 is reached only when exec fails; it is a nonzero status, so openssl() then returns
        // false.
        _exit(127);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error gives false without reading
    // standard error.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    if (errors != nullptr) {
        const Bytes text = readFile(errPath);
        errors->assign(text.begin(), text.end());
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool parseDerSignature(const Bytes& der, Bytes& r, Bytes& s)
{
    // 0x30 is a SEQUENCE whose short-form length must cover the rest exactly. Eight bytes is the
    // minimum: a 2-byte header plus two INTEGERs of at least 3 bytes each.
    if (der.size() < 8 || der[0] != 0x30 || der[1] != der.size() - 2)
        return false;
    size_t pos = 2;
    for (Bytes* out : {&r, &s}) {
        if (pos + 2 > der.size() || der[pos] != 0x02)
            return false;
        // Only short-form lengths are handled, so length is read as one byte of at most 255.
        const size_t length = der[pos + 1];
        pos += 2;
        if (pos + length > der.size())
            return false;
        out->assign(der.begin() + static_cast<long>(pos), der.begin() + static_cast<long>(pos + length));
        pos += length;
    }
    // Trailing bytes after s make the signature invalid.
    return pos == der.size();
}

} // namespace CryptoCli
