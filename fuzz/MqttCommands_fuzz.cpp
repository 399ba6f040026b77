// Arbitrary payloads through the MQTT command handlers (plain and RPC, fresh
// and retained) and arbitrary text through the configuration file loader.
// The card manager's loop does not run and the broker is absent, so every
// command is answered at once; what counts is that nothing crashes, hangs or
// leaks on any input.
//
// The first byte chooses: bit 7 set, the configuration loader; else the
// command topic (low bits) and the retained flag (bit 6).
#include "ipc/Config.h"
#include "ipc/MQTT/Config.h"
#include "ipc/MQTT/Service.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"

#include "Vastrel/Log.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

const char* const Topics[] = {
    "beep",           "beep/invalid",         "beep/valid",          "card/create",
    "card/read",      "card/write",           "config/get",          "config/set",
    "disable",        "enable",               "info/get",            "led/set",
    "sam/disable",    "sam/enable",           "status/get",          "no/such/topic",
    "beep/request/1", "card/create/request/2", "card/read/request/3", "card/write/request/4",
    "config/set/request/5", "enable/request/6", "led/set/request/7", "sam/command/request/8",
    "sam/unlock/request/9", "sam/generateMac/request/a", "sam/personalize/request/b", "status/get/request/c",
    "info/get/request/d", "disable/request/e", "config/get/request/f", "beep/valid/request/g",
};

struct Setup {
    Setup()
    {
        Log::setLevel(Log::Level::Error);
        rfid.setDevice("/nonexistent/rfid");
        manager = std::make_unique<RFID::Manager>(rfid, nullptr);
        service = std::make_unique<IPC::MQTT::Service>(IPC::MQTT::Config(), *manager);
        char pattern[] = "/tmp/varnel-fuzz-XXXXXX";
        made = ::mkdtemp(pattern) != nullptr;
        dir = made ? pattern : "/tmp";
    }
    // Runs at exit, as libFuzzer ends a run that reached its time or run
    // limit: every smoke run would otherwise leave its directory behind.
    ~Setup()
    {
        if (!made)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    RFID::Config rfid;
    std::unique_ptr<RFID::Manager> manager;
    std::unique_ptr<IPC::MQTT::Service> service;
    std::string dir;
    bool made = false;
};

Setup& setup()
{
    static Setup s;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Setup& s = setup();
    const uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (selector & 0x80) {
        const std::string path = s.dir + "/varnel.conf";
        ::unlink(path.c_str());
        ::unlink((path + ".bad").c_str());
        {
            std::ofstream out(path, std::ios::binary);
            out << text;
        }
        try {
            Config config(path);
        } catch (const std::exception&) {
            // Section getters may throw for values of the wrong type; the
            // loader itself must not.
        }
        return 0;
    }
    IPC::MQTT::Message message;
    message.topic = Topics[selector % (sizeof Topics / sizeof Topics[0])];
    message.payload = text;
    message.retained = (selector & 0x40) != 0;
    s.service->onMessage(message);
    return 0;
}
