/*
 * Gathers Linux helpers for files, directories, path strings, the process and byte buffers.
 * Directory listings go through listEntries, which joins names with combinePath and filters them
 * with match(). removePath walks a tree with nftw and collects failures in a thread-local flag.
 * The byte helpers encode integers, split numbers into decimal digits and print hex dumps,
 * restoring the stream fill and flags they change. Failures come back as false, an empty result or
 * the input path; getAppPath throws instead.
 */
#include "Vastrel/Utils.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <stdexcept>
#include <type_traits>

namespace {

// Holds a malloc'ed C string (realpath, getcwd) and frees it.
struct CString
{
    char* text;
    explicit CString(char* t) : text(t) {}
    ~CString() { std::free(text); }
    CString(const CString&) = delete;
    CString& operator=(const CString&) = delete;
};

enum class EntryKind { File, Directory };

// Appends the full path of each matching entry to list without clearing it. It returns false only
// when the directory cannot be opened.
bool listEntries(const std::string& directory, std::list<std::string>& list,
                 const std::string& pattern, EntryKind kind)
{
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return false;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Names starting with "." are skipped, which covers "." and ".." as well as hidden
        // entries.
        if (name.empty() || name[0] == '.')
            continue;
        std::string path = Utils::combinePath(directory, name);
        struct stat st;
        // stat follows symbolic links, so a link to a directory lists as a directory, and an entry
        // that vanished or cannot be read is skipped.
        if (stat(path.c_str(), &st) != 0)
            continue;
        // Anything without the directory bit counts as a file, so block
        // devices and sockets are no files; only real directories are
        // directories.
        bool wanted = kind == EntryKind::File ? (st.st_mode & S_IFDIR) == 0 : S_ISDIR(st.st_mode);
        if (wanted && (pattern.empty() || Utils::match(name, pattern)))
            list.push_back(path);
    }
    closedir(dir);
    return true;
}

// nftw passes no user data; one removal runs per thread at a time.
thread_local bool removeFailed = false;

int removeEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    // With FTW_DEPTH a directory reaches here after its contents, so rmdir finds it empty once all
    // its entries went. FTW_DNR marks a directory that could not be read.
    int rc = (type == FTW_DP || type == FTW_DNR) ? rmdir(path) : unlink(path);
    // An entry already gone counts as removed.
    if (rc != 0 && errno != ENOENT)
        removeFailed = true;
    return 0; // go on with the rest, as "rm -fr" does
}

} // namespace

bool Utils::fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool Utils::deleteFile(const std::string& path)
{
    return unlink(path.c_str()) == 0;
}

bool Utils::moveFile(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

std::vector<uint8_t> Utils::readFile(const std::string& path)
{
    // A directory opens as a stream but has no size to read.
    if (pathExists(path))
        return {};
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return {};
    std::streamoff size = file.tellg();
    // An empty file, or a tellg that fails with -1, gives an empty vector.
    if (size <= 0)
        return {};
    std::vector<uint8_t> data(static_cast<std::size_t>(size));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(data.data()), size);
    // gcount trims the vector if fewer bytes were read than tellg reported.
    data.resize(static_cast<std::size_t>(file.gcount()));
    return data;
}

bool Utils::writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried. A partial write advances done, and the loop writes the
        // rest.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            // No progress and no error: give up rather than spin.
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool Utils::pathExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Utils::isSymlink(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string Utils::readSymlink(const std::string& path)
{
    std::vector<char> buffer(1024);
    for (;;) {
        ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        // On failure, such as a path that is no link, the path itself comes back.
        if (n < 0)
            return path;
        // readlink does not say when it cut the target, so only a result shorter than the buffer
        // is known to be whole.
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2); // target may have been cut: retry
    }
}

std::string Utils::realPath(const std::string& path)
{
    CString resolved(realpath(path.c_str(), nullptr));
    // realpath fails on a path that does not exist, and the path then comes back unchanged.
    return resolved.text ? std::string(resolved.text) : path;
}

bool Utils::makePath(const std::string& path)
{
    if (path.empty())
        return false;
    // Create each prefix that ends before a "/", then the whole path.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        // "/a//b/" creates "/a" and then "/a//b". Index 0 is never a split point, so the root is
        // never passed to mkdir.
        if (i < path.size() && path[i] != '/')
            continue;
        if (path[i - 1] == '/')
            continue; // repeated or trailing "/"
        std::string prefix = path.substr(0, i);
        // mkdir failing on an existing directory is accepted, but an existing file at a prefix
        // fails the call.
        if (mkdir(prefix.c_str(), 0777) != 0 && !pathExists(prefix))
            return false;
    }
    return pathExists(path);
}

bool Utils::removePath(const std::string& path)
{
    // Trailing slashes are ignored when taking the last component: "a/b//" gives "b".
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return false; // empty or the root
    std::size_t begin = path.find_last_of('/', end);
    std::string last = path.substr(begin == std::string::npos ? 0 : begin + 1,
                                   end - (begin == std::string::npos ? 0 : begin + 1) + 1);
    // "dir/.." is refused because it names the parent of dir.
    if (last == "." || last == "..")
        return false;

    struct stat st;
    // A path that is already gone counts as removed.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    // lstat does not follow links, so a symbolic link, even to a directory, is unlinked rather
    // than walked.
    if (!S_ISDIR(st.st_mode))
        return unlink(path.c_str()) == 0;
    if (realPath(path) == "/")
        return false;

    removeFailed = false;
    // FTW_PHYS keeps the walk from following links, so a link inside the tree is removed but not
    // its target. At most 16 directories are held open at once.
    if (nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        return false;
    // Success needs every removal to have worked and the path to be gone afterwards.
    return !removeFailed && lstat(path.c_str(), &st) != 0;
}

std::list<std::string> Utils::listFiles(const std::string& directory, const std::string& pattern)
{
    std::list<std::string> list;
    listEntries(directory, list, pattern, EntryKind::File);
    return list;
}

bool Utils::listFilesInDir(const std::string& directory, std::list<std::string>& list,
                           const std::string& pattern)
{
    return listEntries(directory, list, pattern, EntryKind::File);
}

std::list<std::string> Utils::listDirectories(const std::string& directory,
                                               const std::string& pattern)
{
    std::list<std::string> list;
    listEntries(directory, list, pattern, EntryKind::Directory);
    return list;
}

bool Utils::listDirectoriesInDir(const std::string& directory, std::list<std::string>& list,
                                 const std::string& pattern)
{
    return listEntries(directory, list, pattern, EntryKind::Directory);
}

std::string Utils::combinePath(const std::string& a, const std::string& b)
{
    // One leading "/" of b is dropped, and a "/" is added only when a lacks a trailing one. ("a/",
    // "/b") gives "a/b", and ("", "/b") gives "b".
    if (a.empty())
        return (!b.empty() && b[0] == '/') ? b.substr(1) : b;
    if (b.empty())
        return a;
    std::string path = a;
    if (path.back() != '/')
        path += '/';
    path.append(b, b[0] == '/' ? 1 : 0, std::string::npos);
    return path;
}

std::string Utils::getFilenameFromFilepath(const std::string& path)
{
    // Both "/" and "\" split. A path with neither comes back whole, here and from
    // getPathFromFilepath.
    std::size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string Utils::getPathFromFilepath(const std::string& path)
{
    std::size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string Utils::getFileExtension(const std::string& path)
{
    std::size_t pos = path.rfind('.');
    // The extension keeps its dot: "x.tar.gz" gives ".gz", and no dot gives "".
    return pos == std::string::npos ? std::string() : path.substr(pos);
}

std::string Utils::changeFileExt(const std::string& path, const std::string& extension)
{
    std::size_t pos = path.rfind('.');
    // No dot is added: ("a.txt", ".md") gives "a.md", and ("a.txt", "md") gives "amd".
    return (pos == std::string::npos ? path : path.substr(0, pos)) + extension;
}

bool Utils::isPlainFileName(const std::string& name)
{
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

std::string Utils::getAppPath()
{
    // AT_EXECFN is the path the program was started with, as passed to execve, and may be
    // relative.
    const char* executable = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!executable)
        throw std::runtime_error("Cannot find the path of the executable");
    std::string directory = getPathFromFilepath(executable);
    // "./bin/app" resolves "./bin", a bare "app" resolves ".", and "/app" resolves "/".
    if (directory == executable)
        directory = "."; // started by a bare name
    else if (directory.empty())
        directory = "/";
    CString resolved(realpath(directory.c_str(), nullptr));
    if (!resolved.text)
        throw std::runtime_error("Cannot resolve the application path " + directory);
    return resolved.text;
}

std::string Utils::changeToAppPath()
{
    return changeToPath(getAppPath());
}

std::string Utils::getCurrPath()
{
    // getcwd with a null buffer and size 0 allocates the result, which CString frees.
    CString current(getcwd(nullptr, 0));
    return current.text ? std::string(current.text) : std::string();
}

std::string Utils::changeToPath(const std::string& path)
{
    // On success the path passed in is returned as given, not resolved.
    return chdir(path.c_str()) == 0 ? path : std::string();
}

std::string Utils::getProcessId()
{
    return std::to_string(getpid());
}

std::string Utils::execute(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::string();
    std::string output;
    char buffer[128];
    // Only the command's standard output is read, in pieces of up to 127 characters, until end of
    // file.
    while (std::fgets(buffer, sizeof(buffer), pipe))
        output += buffer;
    pclose(pipe);
    return output;
}

template <typename T>
std::vector<uint8_t> Utils::serialEncode(const T& value, bool msbFirst)
{
    using Unsigned = std::make_unsigned_t<T>;
    Unsigned bits = static_cast<Unsigned>(value);
    std::vector<uint8_t> bytes(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // 0x01020304 as int gives 04 03 02 01, or 01 02 03 04 with msbFirst. Signed values encode
        // their two's complement bits through the unsigned cast.
        uint8_t byte = static_cast<uint8_t>(bits >> (8 * i));
        bytes[msbFirst ? sizeof(T) - 1 - i : i] = byte;
    }
    return bytes;
}

// Only these three types are instantiated here, so any other type needs its own instantiation in
// this file.
template std::vector<uint8_t> Utils::serialEncode<int>(const int&, bool);
template std::vector<uint8_t> Utils::serialEncode<unsigned int>(const unsigned int&, bool);
template std::vector<uint8_t> Utils::serialEncode<unsigned long>(const unsigned long&, bool);

std::vector<uint8_t> Utils::decToBCD(long long value)
{
    if (value < 0)
        return {};
    std::vector<uint8_t> digits;
    do {
        // 305 gives {3, 0, 5}, one digit per byte with the most significant first. 0 gives {0},
        // and a negative value gives {}.
        digits.insert(digits.begin(), static_cast<uint8_t>(value % 10));
        value /= 10;
    } while (value > 0);
    return digits;
}

void Utils::printVector(const std::vector<uint8_t>& bytes, std::ostream& stream)
{
    const char fill = stream.fill();
    const std::ios::fmtflags flags = stream.flags();
    stream << std::nouppercase << "Size : " << std::dec << bytes.size() << "\n";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        stream << std::hex << std::setw(2) << std::setfill('0') << unsigned(bytes[i]) << " ";
        // Each line holds sixteen bytes. No break follows the final full line, because one newline
        // always ends the dump.
        if ((i + 1) % 16 == 0 && i + 1 < bytes.size())
            stream << "\n";
    }
    stream << "\n";
    stream.fill(fill);
    stream.flags(flags);
    stream << std::dec;
}

void Utils::dump(const std::vector<uint8_t>& bytes, std::ostream& stream, int width, bool ascii)
{
    // A width below 1 is treated as 1.
    const std::size_t perLine = width < 1 ? 1 : static_cast<std::size_t>(width);
    const char fill = stream.fill();
    const std::ios::fmtflags flags = stream.flags();
    stream << std::nouppercase;
    for (std::size_t start = 0; start < bytes.size(); start += perLine) {
        std::size_t end = std::min(bytes.size(), start + perLine);
        for (std::size_t i = start; i < end; ++i)
            stream << std::hex << std::setw(2) << std::setfill('0') << unsigned(bytes[i]) << ' ';
        if (ascii) {
            // A short last line is padded with three spaces per missing byte, so its text column
            // lines up.
            for (std::size_t i = end; i < start + perLine; ++i)
                stream << "   ";
            stream << " | ";
            for (std::size_t i = start; i < end; ++i)
                stream << ((bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.');
        }
        stream << '\n';
    }
    stream.fill(fill);
    stream.flags(flags);
}

bool Utils::match(const std::string& text, const std::string& pattern)
{
    // Greedy scan that backs up to the last "*" on a mismatch: the same
    // result as trying every split, in O(text * pattern) at worst.
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t starPattern = std::string::npos;
    std::size_t starText = 0;
    // "a*c" against "abbc": "a" matches and "*" is noted at text 1. "c" then fails on each "b", so
    // the star takes one more character each time, until "c" matches at the end. "?" matches any
    // one character.
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starPattern = p++;
            starText = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (starPattern != std::string::npos) {
            p = starPattern + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match the empty rest, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}
