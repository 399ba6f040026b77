/*
 * Finds firmware images for the attached reader in a directory and hands them one by one to the
 * reader's updateFirmware. The reader's manufacturer and model choose the file pattern, and
 * insideDirectory drops names and links that do not resolve to a regular file under the directory.
 * Where a version check applies, the version in the file name is compared with the running version
 * before any transfer. Each image handed to the reader is renamed with a .done or .failed suffix.
 * Waits after a reboot go through a process-wide sleep hook, which a mutex guards and setSleep can
 * replace.
 */
#include "rfid/FirmwareInstaller.h"

#include "Vastrel/String.h"
#include "Vastrel/Thread.h"
#include "Vastrel/Utils.h"
#include "nfc/Reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <vector>

namespace RFID {

namespace {

using Level = Log::Level;

// Matched exactly, case included, against the strings the reader reports from manufacturer() and
// model().
const char* const TerminalMaker = "Terminal Technologies";
const char* const T21Maker = "T21xx";
const char* const FeigMaker = "FEIG";
const char* const RuzavModel = "Ruzav";
const char* const IntelliReaderModel = "IntelliReader";

// Reboot waits after an image that the device installs on its next start.
constexpr int RebootWaitMs = 60000;
constexpr int SystemRebootWaitMs = 300000;
// A progress report needs at least this many points more than the last one.
constexpr int ProgressStep = 5;

// Guards SleepHook, which every installer in the process shares.
std::mutex SleepMutex;
// Empty until setSleep stores a hook; sleep() uses Thread::sleep while it is empty.
FirmwareInstaller::Sleep SleepHook;

} // namespace

FirmwareInstaller::FirmwareInstaller(std::shared_ptr<NFC::Reader> reader)
    : m_reader(std::move(reader))
{
}

void FirmwareInstaller::log(Log::Level level, const char* format, ...)
{
    // The prefix is joined to the format text itself, so the variadic arguments still line up with
    // the conversions in format.
    std::string prefixed = std::string("[Varnel] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

void FirmwareInstaller::setSleep(Sleep sleep)
{
    std::lock_guard<std::mutex> lock(SleepMutex);
    // Replaces the hook for every installer; passing an empty function restores Thread::sleep.
    SleepHook = std::move(sleep);
}

void FirmwareInstaller::sleep(int ms)
{
    Sleep hook;
    {
        std::lock_guard<std::mutex> lock(SleepMutex);
        // The hook is copied under the lock and called after the lock is released. A long wait
        // therefore does not hold the mutex, and a hook may itself call setSleep without
        // deadlocking.
        hook = SleepHook;
    }
    if (hook)
        hook(ms);
    else
        Thread::sleep(ms);
}

bool FirmwareInstaller::insideDirectory(const std::string& directory, const std::string& path) const
{
    // The name as the directory gave it (getFilenameFromFilepath would also
    // cut at a backslash).
    std::string name = path.substr(path.rfind('/') + 1);
    // An empty name (a path ending in a slash), a leading dot (hidden files, . and ..) or a
    // backslash is refused before the file system is touched.
    if (name.empty() || name[0] == '.' || name.find('\\') != std::string::npos) {
        log(Level::Warning, "WARNING: Ignoring firmware file with an unsafe name : %s", path.c_str());
        return false;
    }
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes here and is judged below by
    // where it resolves.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log(Level::Warning, "WARNING: Ignoring firmware file that is not a regular file : %s", path.c_str());
        return false;
    }
    // A link may lead anywhere; the image must come from the directory itself.
    std::string root = Utils::realPath(directory);
    std::string target = Utils::realPath(path);
    // The trailing slash keeps out a sibling with the same prefix: root /opt/fw becomes /opt/fw/,
    // so /opt/fw2/a.mfh does not match. A root of / already ends in one.
    if (root != "/")
        root += "/";
    if (target.compare(0, root.size(), root) != 0) {
        log(Level::Warning, "WARNING: Ignoring firmware file outside of %s : %s", directory.c_str(), path.c_str());
        return false;
    }
    return true;
}

std::list<std::string> FirmwareInstaller::listFirmwareFiles(const std::string& directory) const
{
    std::string maker = m_reader->manufacturer();
    std::string model = m_reader->model();

    std::list<std::string> found;
    // Only the named makers have a pattern. Any other manufacturer leaves the list empty, and
    // install() then returns Idle.
    if (maker == TerminalMaker && model == RuzavModel)
        found = Utils::listFiles(directory, "RuzavFW.mfh");
    else if (maker == TerminalMaker || maker == T21Maker)
        found = Utils::listFiles(directory, "*.mfh");
    // Checked after the branches above, so for this model the *.bin.P.signed list replaces the
    // *.mfh list just chosen.
    if (maker == TerminalMaker && model == IntelliReaderModel)
        found = Utils::listFiles(directory, "*.bin.P.signed");
    if (maker == FeigMaker)
        found = Utils::listFiles(directory, "*.tar.gz");

    std::list<std::string> files;
    for (const std::string& path : found)
        if (insideDirectory(directory, path))
            files.push_back(path);
    return files;
}

std::string FirmwareInstaller::getFirmwareVersionFromFile(const std::string& path) const
{
    // The name alone: dots or dashes in the directory must not shift the
    // pieces of the version.
    std::string name = Utils::getFilenameFromFilepath(path);
    if (m_reader->model() == IntelliReaderModel) {
        // IntelliReader names are split at dots and dashes, and pieces 1 to 3 form the version.
        // IR-2.4.1-x.bin.P.signed gives eight pieces (IR, 2, 4, 1, x, bin, P, signed) and so the
        // version 2.4.1.
        std::vector<std::string> pieces = String::tokenizeV(name, ".-");
        if (pieces.size() < 7)
            return "";
        return String::format("%s.%s.%s", pieces[1].c_str(), pieces[2].c_str(), pieces[3].c_str());
    }
    // Other names are split at dots only, and pieces 2 to 4 form the version: RDR.fw.3.1.7.mfh
    // gives 3.1.7.
    std::vector<std::string> pieces = String::tokenizeV(name, ".");
    if (pieces.size() < 5)
        return "";
    return String::format("%s.%s.%s", pieces[2].c_str(), pieces[3].c_str(), pieces[4].c_str());
}

bool FirmwareInstaller::isFeigSystemFirmware(const std::string& path)
{
    return Utils::match(Utils::getFilenameFromFilepath(path), "dodad2-fw-*");
}

FirmwareInstaller::Outcome FirmwareInstaller::install(const std::string& directory,
                                                      const std::string& currentVersion,
                                                      const Progress& progress)
{
    std::list<std::string> files = listFirmwareFiles(directory);
    bool reboot = false;
    if (files.empty())
        return Outcome::Idle;

    std::string maker = m_reader->manufacturer();
    std::string model = m_reader->model();

    for (const std::string& path : files) {
        log(Level::Info, "Updating firmware : %s", path.c_str());
        log(Level::Info, "Current version   : %s", currentVersion.c_str());

        // Images for RuzavModel or FeigMaker are installed without a version check from the name.
        if (model != RuzavModel && maker != FeigMaker) {
            std::string version = getFirmwareVersionFromFile(path);
            log(Level::Info, "New version       : %s", version.c_str());
            // An image of unknown version is never installed; set aside once
            // so that later initialisations do not list it again.
            if (version.empty()) {
                log(Level::Warning, "WARNING: No firmware version in the file name. Skipping firmware update.");
                Utils::moveFile(path, path + ".failed");
                continue;
            }
            // A match returns at once. This file is marked done, while any later files in the list
            // are left unrenamed and are listed again by the next call.
            if (version == currentVersion) {
                log(Level::Info, "Firmware is already installed. Skipping firmware update.");
                Utils::moveFile(path, path + ".done");
                return Outcome::Idle;
            }
            if (Utils::getFilenameFromFilepath(path).find(".P.") == std::string::npos)
                log(Level::Warning, "WARNING: Firmware is not a Production build");
        }

        bool systemImage = maker == FeigMaker && isFeigSystemFirmware(path);
        if (systemImage) {
            log(Level::Warning, "WARNING: File '%s' is a system update.", Utils::getFilenameFromFilepath(path).c_str());
            // These two running versions refuse system images. The file is left unrenamed, so it
            // is listed again by the next call.
            if (currentVersion == "1.0.4" || currentVersion == "1.0.5") {
                log(Level::Warning, "WARNING: Firmware '%s' does not support system updates.", currentVersion.c_str());
                continue;
            }
        }

        // Reset for each file, so each image starts reporting from 0.
        int baseline = 0;
        // Reports only steps of at least ProgressStep points over the last reported value. For
        // example, 3 is dropped, 5 is reported, 7 is dropped and 10 is reported, and 100 after a
        // last report of 96 is dropped.
        auto report = [&](int percent, int minutes, int seconds) {
            // Wide enough for any two values the device may report.
            if (static_cast<long long>(percent) - baseline < ProgressStep)
                return;
            log(Level::Info, "Update Progress : % 4d%% (ETA: %02d:%02d)", percent, minutes, seconds);
            baseline = percent;
            if (progress)
                progress(percent, minutes, seconds);
        };

        // A failed image is renamed .failed, and the loop moves on to the next file.
        if (!m_reader->updateFirmware(path, reboot, report)) {
            Utils::moveFile(path, path + ".failed");
            log(Level::Info, "Update Failed");
            continue;
        }

        Utils::moveFile(path, path + ".done");
        log(Level::Info, "Update Success! Reboot required : %s", reboot ? "yes" : "no");
        // Without a reboot, the next image is tried. With one, the loop ends after the wait, and
        // the remaining files are listed again by the next call.
        if (!reboot)
            continue;
        // System images get the longer wait, and Ruzav readers get no wait here.
        if (systemImage) {
            log(Level::Warning, "WARNING: RFID Device will reboot. Waiting for 5 min.");
            sleep(SystemRebootWaitMs);
        } else if (model != RuzavModel) {
            log(Level::Warning, "WARNING: RFID Device will reboot. Waiting for 1 min.");
            sleep(RebootWaitMs);
        }
        break;
    }
    // Initializing when reboot is set after the loop, which a successful image that needs a reboot
    // causes; otherwise Idle.
    return reboot ? Outcome::Initializing : Outcome::Idle;
}

} // namespace RFID
