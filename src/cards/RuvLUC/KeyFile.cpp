/*
 * Finds and reads the public key that checks a ticket's seal. find() turns a name into candidate
 * (directory, path) pairs and checks each existing file with trusted(), which stats the directory
 * and the file and applies safeEntry() to both. It then decodes the first candidate that passes
 * through readTrusted(). directories() returns either the standard list or the list given to
 * setDirectories(); one mutex guards that choice and resetDirectories(). Every lookup reads the
 * file again, and nothing is cached.
 */
#include "cards/RuvLUC/KeyFile.h"

#include "Vastrel/Base64.h"
#include "Vastrel/Log.h"
#include "Vastrel/Utils.h"

#include <mutex>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace RuvLUC {
namespace KeyFile {

namespace {

// Guards both Overridden and Override, so readers never see the flag and the list disagree.
std::mutex OverrideMutex;
// Kept apart from Override so that setDirectories() with an empty list searches nothing instead of
// falling back to the standard directories.
bool Overridden = false;
std::vector<std::string> Override;

// Owned by root or by the service's user, and writable by nobody else.
bool safeEntry(const struct stat& st, const char* what, std::string& reason)
{
    // Accepts root (uid 0) or the process's effective uid; any other owner fails before the mode
    // is looked at.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        reason = std::string(what) + " belongs to another user";
        return false;
    }
    // Only group and other write bits matter, and the owner may write: mode 0644 passes, 0664 and
    // 0646 fail.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        reason = std::string(what) + " is writable by group or others";
        return false;
    }
    return true;
}

// Decodes the whole file as Base64 text. The key stays empty whenever problem is set, so callers
// can test either one.
Lookup readTrusted(const std::string& path)
{
    Lookup found;
    const std::vector<uint8_t> text = Utils::readFile(path);
    try {
        found.key = Base64::decodeV(std::string(text.begin(), text.end()));
    } catch (const std::invalid_argument&) {
        found.problem = "public key " + path + " is not Base64";
        return found;
    }
    if (found.key.empty())
        found.problem = "public key " + path + " is empty";
    return found;
}

} // namespace

const std::vector<std::string>& standardDirectories()
{
    static const std::vector<std::string> list = {
        "/opt/pexo/keys", "/usr/share/pexo/keys", "/var/lib/pexo/keys", "/etc/pexo/keys", "~/.config/pexo/keys",
    };
    return list;
}

std::vector<std::string> directories()
{
    std::lock_guard<std::mutex> lock(OverrideMutex);
    // Returns a copy made under the lock, so the caller can iterate without holding it while
    // another thread changes the override.
    return Overridden ? Override : standardDirectories();
}

void setDirectories(const std::vector<std::string>& list)
{
    std::lock_guard<std::mutex> lock(OverrideMutex);
    Overridden = true;
    Override = list;
}

void resetDirectories()
{
    std::lock_guard<std::mutex> lock(OverrideMutex);
    Overridden = false;
    Override.clear();
}

bool trusted(const std::string& directory, const std::string& path, std::string& reason)
{
    if (directory.empty() || directory[0] != '/') {
        reason = "the directory is not absolute";
        return false;
    }
    struct stat dir {};
    struct stat file {};
    if (stat(directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        reason = "the directory cannot be examined";
        return false;
    }
    // stat() follows symbolic links, so the regular-file, owner and mode checks apply to the
    // link's target.
    if (stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        reason = "it is not a regular file";
        return false;
    }
    // The directory is judged first, so reason names the directory when both would fail.
    return safeEntry(dir, "the directory", reason) && safeEntry(file, "the file", reason);
}

Lookup find(const std::string& name, const std::vector<std::string>& directories)
{
    std::vector<std::pair<std::string, std::string>> candidates; // directory, path
    // A name with "/" yields exactly one candidate and the directory list is ignored; its
    // directory comes from the name's own path.
    if (name.find('/') != std::string::npos)
        candidates.emplace_back(Utils::getPathFromFilepath(name), name);
    else
        for (const std::string& directory : directories)
            candidates.emplace_back(directory, Utils::combinePath(directory, name));

    for (const auto& candidate : candidates) {
        // A relative directory would depend on where the service was started.
        if (candidate.first.empty() || candidate.first[0] != '/' || !Utils::fileExists(candidate.second))
            continue;
        std::string reason;
        if (!trusted(candidate.first, candidate.second, reason)) {
            Log::warning("[RuvLUC] WARN: Key file %s skipped: %s", candidate.second.c_str(), reason.c_str());
            continue;
        }
        // The first candidate that passes is final: if its content is not Base64 or decodes to
        // nothing, that problem is returned and later directories are not tried.
        return readTrusted(candidate.second);
    }
    // Reached when no candidate both exists and passes trusted(), including when the directory
    // list is empty.
    Lookup none;
    none.problem = "public key " + name + " is missing";
    return none;
}

} // namespace KeyFile
} // namespace RuvLUC
