// Arbitrary key store files: a ".csv", ".json" or ".dat" file (the first
// byte chooses, the rest is the file) loaded into a key store. Whatever the
// load kept is saved in each of the three forms and loaded back into a
// fresh store, which must then hold the same keys: a save that reports
// success writes a file that gives back what was saved. Nothing may crash,
// throw or leak on any file.
#include "sam/KeyStore.h"

#include "Vastrel/Log.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const Extensions[] = {".csv", ".json", ".dat"};

void removeDirectory(const std::string& path)
{
    for (const char* name : {"input", "saved"})
        for (const char* extension : Extensions)
            ::unlink((path + "/" + name + extension).c_str());
    ::rmdir(path.c_str());
}

// One working directory per process, named after it; libFuzzer ends without
// running destructors, so the directories of processes that are gone are
// removed by the next run.
const std::string& directory()
{
    static const std::string dir = [] {
        Log::setLevel(Log::Level::Error);
        // Memory-backed when the system has it: every save ends in fsync.
        const std::string parent = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        const std::string prefix = "varnel-keystore-fuzz-";
        if (DIR* d = ::opendir(parent.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.rfind(prefix, 0) != 0)
                    continue;
                const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
                if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                    removeDirectory(parent + "/" + name);
            }
            ::closedir(d);
        }
        const std::string path = parent + "/" + prefix + std::to_string(::getpid());
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            std::abort();
        return path;
    }();
    return dir;
}

// Every key with all its fields and key values, in id order (ids as the
// bytes they are, whatever their encoding).
std::string contents(const RFID::KeyStore& store)
{
    std::string text;
    for (const std::string& id : store.ids()) {
        text += id;
        text += '\0';
        text += store.find(id)->toCSV("\x01");
        text += '\n';
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string& dir = directory();
    const std::string input = dir + "/input" + Extensions[data[0] % 3];
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }

    RFID::KeyStore store;
    store.load(input);
    store.toString();
    store.toCSV();
    if (store.empty())
        return 0;
    const std::string loaded = contents(store);

    for (const char* extension : Extensions) {
        const std::string path = dir + "/saved" + extension;
        ::unlink(path.c_str());
        RFID::KeyStore copy = store;
        if (!copy.save(path))
            continue;
        RFID::KeyStore again;
        const bool ok = again.load(path);
        const std::string reloaded = contents(again);
        if (!ok || reloaded != loaded) {
            std::fprintf(stderr, "round trip through %s: load %s\nsaved:    %s\nreloaded: %s\n", extension,
                         ok ? "true" : "false", loaded.c_str(), reloaded.c_str());
            std::abort();
        }
    }
    return 0;
}
