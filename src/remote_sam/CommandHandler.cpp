/*
 * Implements the argument readers that the remote SAM command handlers share. These are presence
 * tests on a JSON object, hex or file data capped at MaxDataSize bytes, numbers, booleans, keys,
 * and plain file names joined to a directory. The JSON readers throw on bad input.
 * readDataFromFile instead logs and returns an empty result, and filePath logs and returns false,
 * so each caller decides what to answer.
 */
#include "remote_sam/CommandHandler.h"

#include "Vastrel/JsonLimit.h"
#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace RFID {

bool CommandHandler::contains(const nlohmann::json& args, const std::string& key)
{
    if (!args.is_object())
        return false;
    // A key whose value is JSON null counts as absent here, whereas present() counts it as there.
    auto it = args.find(key);
    return it != args.end() && !it->is_null();
}

bool CommandHandler::present(const nlohmann::json& args, const std::string& key)
{
    return args.is_object() && args.find(key) != args.end();
}

CommandHandler::Bytes CommandHandler::readDataFromJson(const nlohmann::json& value)
{
    std::string text = value.get<std::string>();
    // The limit is checked on the hex text before it is converted, at two digits per byte, so 8192
    // bytes allow at most 16384 digits and no oversized buffer is ever built.
    if (text.size() > 2 * MaxDataSize)
        throw std::invalid_argument(String::format("Data of more than %zu bytes", MaxDataSize));
    // Odd length: "abc" becomes "0abc", which converts to the bytes 0x0A 0xBC.
    if (text.size() % 2)
        text.insert(text.begin(), '0');
    return String::fromHex(text);
}

CommandHandler::Bytes CommandHandler::readDataFromFile(const std::string& path)
{
    // The file's name is a peer's or a host's text.
    Log::debug("Reading data from file : %s", Log::cut(path).c_str());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Log::error("ERROR: Could not open file : %s", Log::cut(path).c_str());
        return {};
    }
    // One byte more than the limit is read, so a larger file shows up as gcount() == MaxDataSize +
    // 1 without the rest of it being read.
    Bytes data(MaxDataSize + 1);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    if (data.size() > MaxDataSize) {
        Log::error("ERROR: File holds more than %zu bytes : %s", MaxDataSize, Log::cut(path).c_str());
        return {};
    }
    return data;
}

int32_t CommandHandler::readNumber(const nlohmann::json& value)
{
    return static_cast<int32_t>(JsonLimit::integer(value));
}

bool CommandHandler::readBool(const nlohmann::json& value)
{
    return value.get<bool>();
}

std::shared_ptr<Key> CommandHandler::readKey(const nlohmann::json& value)
{
    std::shared_ptr<Key> key = Key::fromJson(value);
    if (!key)
        throw std::invalid_argument("Invalid key");
    return key;
}

bool CommandHandler::filePath(const std::string& directory, const nlohmann::json& name, std::string& path)
{
    const std::string text = name.get<std::string>();
    // Only a name that Utils::isPlainFileName accepts is joined to the directory; on false, path
    // keeps its previous value.
    if (!Utils::isPlainFileName(text)) {
        Log::error("ERROR: File must be a file name in the key store directory : %s", Log::cut(text).c_str());
        return false;
    }
    path = Utils::combinePath(directory, text);
    return true;
}

} // namespace RFID
