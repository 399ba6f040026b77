#pragma once
// RFID::FirmwareInstaller: installs reader firmware files from the firmware directory.

#include "Vastrel/Log.h"

#include <functional>
#include <list>
#include <memory>
#include <string>

namespace NFC {
class Reader;
}

namespace RFID {

// The card manager's firmware pass. The reader's manufacturer and model
// choose the file names ("RuzavFW.mfh", "*.mfh", "*.bin.P.signed",
// "*.tar.gz"); each file is installed through NFC::Reader::updateFirmware,
// then renamed with ".done" (installed or already installed) or ".failed"
// (refused by the device); a device that reboots is waited for.
//
// Only regular files that lie inside the firmware directory are used: a name
// with a backslash, a link that leads out of the directory or anything that
// is not a regular file is ignored with a warning. A file whose name gives
// no version (where the reader's files are version-checked) is never
// installed: it is renamed with ".failed" and a warning, so later passes do
// not list it.
//
// Runs on the manager thread and blocks it for the transfers and reboot waits.
// Log lines carry the engine's prefix "[Varnel] ".
class FirmwareInstaller
{
public:
    using Sleep = std::function<void(int ms)>;
    using Progress = std::function<void(int percent, int minutes, int seconds)>;

    // How the pass ends: the engine enters this state.
    enum class Outcome {
        Idle,
        Initializing, // the device reboots: open and describe it again
    };

    explicit FirmwareInstaller(std::shared_ptr<NFC::Reader> reader);

    // The firmware files of the reader's pattern in directory order; empty
    // for a reader whose maker has none and for a missing directory.
    std::list<std::string> listFirmwareFiles(const std::string& directory) const;
    // The version a file name announces ("1.2.3" from "T21xx.app.1.2.3.mfh",
    // "1.2.3" from "IR-1-2-3-x.y.bin.P.signed" for an "IntelliReader"), or ""
    // when the name has too few pieces. Only the name counts, not the
    // directory it lies in.
    std::string getFirmwareVersionFromFile(const std::string& path) const;
    // The file name matches "dodad2-fw-*".
    static bool isFeigSystemFirmware(const std::string& path);

    // The installation pass over the files of directory. currentVersion is
    // the reader's firmware as described at initialisation. progress gets
    // (percent, minutes, seconds) whenever a transfer has moved at least 5
    // points since the last report.
    Outcome install(const std::string& directory, const std::string& currentVersion,
                    const Progress& progress);

    // Reboot waits go through this function (default Thread::sleep); tests
    // set their own. An empty function restores the default. Process-wide.
    static void setSleep(Sleep sleep);

private:
    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void sleep(int ms);
    bool insideDirectory(const std::string& directory, const std::string& path) const;

    std::shared_ptr<NFC::Reader> m_reader;
};

} // namespace RFID
