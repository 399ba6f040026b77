#pragma once
// RFID::CommandHandler: what the remote SAM command handlers share: the
// dispatch through a command table and the readers of request arguments.

#include "rfid/Error.h"
#include "sam/Key.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

// Base of the handlers of one SAM kind; no state, no virtual functions.
// The readers raise the JSON library's type errors, std::invalid_argument
// for text that is not hex, and the errors of RFID::Key::fromJson: the SAM
// manager answers those with 306.
class CommandHandler
{
public:
    using Bytes = std::vector<uint8_t>;

    // A local SAM refused the command; the message names its status word.
    static constexpr int SamCommandFailed = 304;
    // The most bytes one data argument may hold: more than any card file (a
    // DESFire EV1 card holds 8 KB in all). A larger request is refused before
    // the SAM spends seconds on it while the card manager waits.
    static constexpr size_t MaxDataSize = 8192;

    // args is an object holding key with a value other than null.
    static bool contains(const nlohmann::json& args, const std::string& key);
    // args is an object holding key, whatever its value.
    static bool present(const nlohmann::json& args, const std::string& key);
    // Hex text of either case; an odd digit count reads as if led by "0".
    // std::invalid_argument for more than MaxDataSize bytes.
    static Bytes readDataFromJson(const nlohmann::json& value);
    // The whole file, raw; empty (logged) when it cannot be opened or holds
    // more than MaxDataSize bytes.
    static Bytes readDataFromFile(const std::string& path);
    // A 32-bit signed number (a boolean reads as 0 or 1).
    static int32_t readNumber(const nlohmann::json& value);
    // A JSON boolean.
    static bool readBool(const nlohmann::json& value);
    // A key in any form of RFID::Key::fromJson; std::invalid_argument when it
    // gives none.
    static std::shared_ptr<Key> readKey(const nlohmann::json& value);
    // The path of "filename" inside directory. False for a name that is not a
    // plain file name there (the caller answers 306 and opens nothing).
    static bool filePath(const std::string& directory, const nlohmann::json& name, std::string& path);

    // Runs the table's entry for name; 305 with the response untouched for a
    // name the table lacks (exact, case-sensitive).
    template <class Handler>
    using Table = std::map<std::string,
                           std::function<Error(Handler&, int, const nlohmann::json&, nlohmann::json&)>>;
    template <class Handler>
    static Error dispatch(const Table<Handler>& table, Handler& handler, int channel, const std::string& name,
                          const nlohmann::json& args, nlohmann::json& response)
    {
        auto it = table.find(name);
        if (it == table.end())
            return Error(Error::SAMCmdNotSupported, "");
        return it->second(handler, channel, args, response);
    }

    // 306 without a message.
    static Error missing() { return Error(Error::InvalidParameter, ""); }
};

} // namespace RFID
