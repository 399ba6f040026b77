// varnel: the card reader service of a fare validator.

#include "ipc/Config.h"
#include "ipc/MQTT/Service.h"
#include "nfc/Reader.h"
#include "rfid/Manager.h"
#include "ipc/KeyStoreTools.h"

#include "Vastrel/Date.h"
#include "Vastrel/Log.h"
#include "Vastrel/Utils.h"

#if __has_include("ipc/TCP/Service.h")
#include "ipc/TCP/Service.h"
// Defined only when the TCP service header is present in the build. main() then creates the TCP
// service; otherwise it only warns when the configuration enables it.
#define VARNEL_HAS_TCP_SERVICE 1
#endif

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Program name given to the log at both Log::open calls.
const char* const Ident = "varnel";

// Command-line settings collected by getArguments(). The -1 and empty defaults mean "not given",
// so the configuration file's values stay in force.
struct Arguments {
    std::string configPath = "varnel.conf";
    bool toStderr = false;
    bool color = false;
    int verbosity = 0;
    int baudrate = -1;
    int port = -1;
    bool global = false;
    std::string device;
};

// Long forms of the short options in the getopt_long string. The table must end with the all-null
// entry, and each val must match a case in getArguments().
const struct option longopt[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},
    {"baud", required_argument, nullptr, 'b'},
    {"global", no_argument, nullptr, 'g'},
    {"port", required_argument, nullptr, 'p'},
    {"config", required_argument, nullptr, 'f'},
    {"stderr", no_argument, nullptr, 'e'},
    {"color", no_argument, nullptr, 'c'},
    {"kst", required_argument, nullptr, 'k'},
    {"read", required_argument, nullptr, 'r'},
    {"msk", no_argument, nullptr, 'm'},
    {nullptr, 0, nullptr, 0},
};

// Writes the usage text to stdout and flushes it, since the program returns right after.
void printHelp()
{
    std::cout << "A sockets server for managing PEXO DESFire EV1 cards (Product ID#3).\n"
                 "Usage:\n"
                 "  varnel [options] /path/to/rfid/device\n"
                 "Options:\n"
                 "  -h, --help    : Print this screen and exit.\n"
                 "  -V, --version : Print version and exit.\n"
                 "  -v, --verbose : Print debug messages.\n"
                 "  -g, --global  : Listen on any TCP address, not just localhost.\n"
                 "  -p, --port    : Listen on the specified TCP port. Default is 1415.\n"
                 "  -b, --baud    : Specifies serial port baud rate (in case of serial device).\n"
                 "  -f, --config  : Specifies configuration file. Default is ./varnel.conf.\n"
                 "  -e, --stderr  : Print messages to stderr as well as syslog. Default is OFF.\n"
                 "  -c, --color   : Use colors for log messages. Default is OFF.\n"
                 "  -k, --kst     : Reads keys from the specified file and creates an encrypted KST for SAM "
                 "personalizaton.\n"
                 "  -r, --read    : Reads a key store file and outputs its contents.\n"
                 "  -m, --msk     : Generate a master key.\n"
                 "Example:\n"
                 "  varnel -v /dev/rfid\n"
                 "\n";
    std::cout.flush();
}

// Parses the options in the order given. Options that end the program set
// exitStatus and return false at once.
bool getArguments(int argc, char** argv, Arguments& args, int& exitStatus)
{
    int c;
    // getopt_long returns -1 once the options are done. With GNU getopt the options may also
    // follow the device path, since argv is permuted.
    while ((c = getopt_long(argc, argv, "hVvb:gp:f:eck:r:m", longopt, nullptr)) != -1) {
        switch (c) {
        case 'h':
            printHelp();
            exitStatus = 0;
            return false;
        // main() printed the banner with the version before parsing, so exiting with 0 is all -V
        // needs.
        case 'V':
            exitStatus = 0;
            return false;
        case 'v':
            ++args.verbosity;
            break;
        case 'b':
            // std::atoi gives 0 for text that is not a number, so "-b abc" sets baud rate 0 rather
            // than keeping the -1 that means unset.
            args.baudrate = std::atoi(optarg);
            break;
        case 'g':
            args.global = true;
            break;
        case 'p':
            args.port = std::atoi(optarg);
            break;
        case 'f':
            args.configPath = optarg;
            break;
        case 'e':
            args.toStderr = true;
            break;
        case 'c':
            args.color = true;
            break;
        case 'k':
            // The key-store tools run instead of the service: their status becomes the exit
            // status, and no further options are read.
            exitStatus = KeyStoreTools::create(optarg);
            return false;
        case 'r':
            exitStatus = KeyStoreTools::read(optarg);
            return false;
        case 'm':
            exitStatus = KeyStoreTools::generateMasterKey();
            return false;
        // getopt_long returns '?' for an unknown option or a missing argument. main() catches the
        // exception, prints it and exits with -1.
        default:
            throw std::invalid_argument("Invalid option.");
        }
    }
    // Only the first non-option argument is taken as the device; any later ones are ignored.
    if (optind < argc)
        args.device = argv[optind];
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Date::pinTimeZone();
    // Opened with stderr and colour off so the banner can be logged before the options are known;
    // it is reopened below with the chosen settings.
    Log::open(Ident, false, false);
    std::string banner = std::string("PEXO Varnel v") + VARNEL_VERSION + " (" + __DATE__ + ", " + __TIME__ + ")";
    Log::print(Log::Level::Info, banner);
    std::string appPath;
    try {
        // A failure to change directory is not fatal: the log then shows an empty path.
        appPath = Utils::changeToAppPath();
    } catch (const std::exception&) {
        appPath.clear();
    }
    Log::info("Changed to application path : %s", appPath.c_str());
    std::cout << banner << std::endl;

    // Declared in creation order: destroyed in the reverse one.
    std::unique_ptr<Config> config;
    // Shared, unlike the others, because the reader is handed to RFID::Manager as a shared_ptr.
    std::shared_ptr<NFC::Reader> reader;
    std::unique_ptr<RFID::Manager> manager;
    std::unique_ptr<IPC::MQTT::Service> mqtt;
#ifdef VARNEL_HAS_TCP_SERVICE
    std::unique_ptr<IPC::TCP::Service> tcp;
#endif
    // Releases in reverse order of creation. The services hold a reference to *manager, so they
    // must go first, and the manager goes before the reader and config it was built from.
    auto teardown = [&] {
#ifdef VARNEL_HAS_TCP_SERVICE
        tcp.reset();
#endif
        mqtt.reset();
        manager.reset();
        reader.reset();
        config.reset();
    };

    try {
        Arguments args;
        int exitStatus = 0;
        // Help, version and key-store options end here with their status, before anything is
        // created.
        if (!getArguments(argc, argv, args, exitStatus))
            return exitStatus;

        Log::open(Ident, args.toStderr, args.color);
        Log::setLevel(args.verbosity > 0 ? Log::Level::Debug : Log::Level::Info);

        // The callback lets command-line values override the file. The device, port and baud rate
        // apply only when given, and -g turns off local-only listening.
        config = std::make_unique<Config>(args.configPath, [&args](Config& c) {
            c.rfid.setConfigPath(args.configPath);
            if (!args.device.empty())
                c.rfid.setDevice(args.device);
            if (args.global)
                c.tcp.setLocalonly(false);
            if (args.port != -1)
                c.tcp.setListenPort(args.port);
            if (args.baudrate != -1)
                c.rfid.setBaudrate(static_cast<unsigned int>(args.baudrate));
        });

        reader = std::make_shared<NFC::Reader>();
        manager = std::make_unique<RFID::Manager>(config->rfid, reader);

        // MQTT is started before TCP and before the manager runs; startup does not go on until
        // waitConnected returns.
        if (config->mqtt.enabled()) {
            mqtt = std::make_unique<IPC::MQTT::Service>(config->mqtt, *manager);
            mqtt->run(false);
            mqtt->waitConnected(-1);
        }
        // A TCP service enabled in the configuration but absent from the build only gets a
        // warning; the program goes on without it.
        if (config->tcp.enabled()) {
#ifdef VARNEL_HAS_TCP_SERVICE
            tcp = std::make_unique<IPC::TCP::Service>(config->tcp, *manager);
            tcp->run(false);
#else
            Log::warning("The TCP command service is not part of this build.");
#endif
        }
        // Blocks in the manager's loop; the services are torn down only after it returns or
        // throws.
        manager->runSync();
    } catch (const std::exception& e) {
        // Services and manager are released before the error is printed, including when the
        // exception came from option parsing.
        teardown();
        std::cout << "ERROR: " << e.what() << std::endl;
        return -1;
    }
    teardown();
    return 0;
}
