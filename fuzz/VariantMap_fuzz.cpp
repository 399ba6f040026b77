// Arbitrary text through VariantMap::fromJson and back through toJson, the
// road of every JSON payload that becomes card data.
#include "Vastrel/VariantMap.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using json = nlohmann::json;

// toJson embeds String values starting with "{" as parsed JSON, which a
// further round flattens differently; the stable-round check skips such maps.
bool hasEmbeddedText(const VariantMap& map)
{
    for (const auto& key : map.keys()) {
        const Variant& v = map[key];
        const std::string text = v.toString();
        if (v.type() == Variant::Type::Map ||
            (v.type() == Variant::Type::String && !text.empty() && text[0] == '{'))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded())
        return 0;

    VariantMap map;
    try {
        map.fromJson(value);
    } catch (const std::length_error&) {
        return 0; // nested too deep: refused on purpose
    }

    // Every read of every value must be safe on any text.
    for (const auto& key : map.keys()) {
        const Variant& v = map[key];
        (void)v.toInt();
        (void)v.toDouble();
        (void)v.toBool();
    }

    json back;
    try {
        back = map.toJson();
    } catch (const json::exception&) {
        return 0; // conflicting shapes or a refused list index
    } catch (const std::length_error&) {
        return 0;
    }
    (void)back.dump();

    // Sub-maps, flattening and erasing on the first key's top piece.
    if (!map.empty()) {
        const std::string key = map.keys().front();
        const std::string top = key.substr(0, key.find('/'));
        try {
            Variant sub = map.get(top);
            VariantMap copy = map;
            copy.set(top + "/copy", sub);
            copy.erase(top);
        } catch (const json::exception&) {
        } catch (const std::length_error&) {
        }
    }

    // A map set under a key directly lands as its Map value does: the same
    // entries and tags, or the same error.
    {
        VariantMap viaText, direct;
        std::string textError, directError;
        try {
            viaText.set("d", Variant(map));
        } catch (const std::exception& e) {
            textError = e.what();
        }
        try {
            direct.set("d", map);
        } catch (const std::exception& e) {
            directError = e.what();
        }
        if (textError != directError || viaText != direct)
            __builtin_trap();
    }

    // After one round the form is stable: flattening the nested value again
    // gives the same nested value.
    if (!hasEmbeddedText(map)) {
        VariantMap again;
        again.fromJson(back);
        if (again.toJson() != back)
            __builtin_trap();
    }
    return 0;
}
