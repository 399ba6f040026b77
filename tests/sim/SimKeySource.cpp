/*
 * Turns one key entry of a card image into key bytes plus a key version, and back again. resolve
 * chooses the form by "source": the card's factory key, a literal hex value, or a key derived by
 * the MIFARE or Harlo SAM model passed in Sams. The card's UID and its Harlo defaults fill in
 * whatever a SAM entry leaves out. Each form's allowed members are checked with onlyKeys, and
 * every result must be as long as the factory key. describe goes the other way for dumps, giving
 * an entry that resolve reads back to the same value and version.
 */
#include "sim/SimKeySource.h"

#include "sim/SimImageJson.h"

using namespace SimImageJson;

SimKeySource::Key SimKeySource::resolve(const json& key, const std::string& where, const Card& card,
                                        const Sams& sams)
{
    // A missing source reads as empty text and ends in the unknown-source error below.
    const std::string source = text(key, "source", where, "");
    Key k;
    // version is read before the form is known, so it is range-checked and applied for every
    // source.
    k.version = static_cast<uint8_t>(number(key, "version", where, 0, 255, 0));
    if (source == "factory") {
        onlyKeys(key, where, {"source", "version"});
        k.value = card.factory;
    } else if (source == "value") {
        onlyKeys(key, where, {"source", "version", "value"});
        if (!key.contains("value"))
            fail(where, "a value key needs \"value\"");
        k.value = hexMember(key, "value", where);
    } else if (source == "mifareSam") {
        onlyKeys(key, where, {"source", "version", "entry", "entryVersion", "mode", "prefix88", "div"});
        if (!sams.mifare)
            fail(where, "no MIFARE SAM model to take the key from");
        if (!key.contains("entry"))
            fail(where, "a mifareSam key needs \"entry\"");
        // entry is required and limited to 0..127. entryVersion defaults to 0 and mode to 0x11.
        const auto entry = static_cast<uint8_t>(number(key["entry"], where + ".entry", 0, 127));
        const auto entryVersion = static_cast<uint8_t>(number(key, "entryVersion", where, 0, 255, 0));
        const auto mode = static_cast<uint8_t>(number(key, "mode", where, 0, 255, 0x11));
        Bytes div = hexMember(key, "div", where);
        // An explicit div is used byte for byte, and prefix88 does not apply to it. Otherwise the
        // UID is used, with 0x88 in front when prefix88 is true, so a 7-byte UID gives 8 bytes.
        if (!key.contains("div")) {
            div = card.uid;
            if (flag(key, "prefix88", where, false))
                div.insert(div.begin(), 0x88);
        }
        auto value = sams.mifare->piccKey(entry, entryVersion, mode, div);
        if (!value)
            fail(where, "the MIFARE SAM model gives no card key for entry " + std::to_string(entry) +
                            " version " + std::to_string(entryVersion));
        k.value = *value;
    } else if (source == "harloSam") {
        onlyKeys(key, where, {"source", "version", "key", "idCenter", "vkset", "div"});
        if (!sams.harlo)
            fail(where, "no Harlo SAM model to take the key from");
        if (!key.contains("key"))
            fail(where, "a harloSam key needs \"key\"");
        const auto ref = static_cast<uint8_t>(number(key["key"], where + ".key", 0, 255));
        // With all three members given, the card's defaults are not needed. Otherwise each missing
        // member is taken from card.harlo, which must then be known.
        const bool complete = key.contains("idCenter") && key.contains("vkset") && key.contains("div");
        if (!complete && !card.harlo.known)
            fail(where, "idCenter, vkset and div are needed (the card does not hold them)");
        const auto idCenter =
            static_cast<uint8_t>(number(key, "idCenter", where, 0, 255, card.harlo.idCenter));
        const auto vkset = static_cast<uint8_t>(number(key, "vkset", where, 0, 255, card.harlo.vkset));
        const Bytes div = key.contains("div") ? hexMember(key, "div", where) : card.harlo.div;
        k.value = sams.harlo->cardKey(ref, idCenter, vkset, div);
    } else {
        fail(where, "unknown key source \"" + source + "\" (factory, value, mifareSam, harloSam)");
    }
    // Every source must give a key as long as the factory key: an 8-byte value for a card whose
    // factory key has 16 bytes fails here.
    if (k.value.size() != card.factory.size())
        fail(where, "the key has " + std::to_string(k.value.size()) + " bytes, the card's keys " +
                        std::to_string(card.factory.size()));
    return k;
}

SimKeySource::json SimKeySource::describe(const Bytes& value, uint8_t version, const Bytes& factory)
{
    // Chooses the shortest form that resolve reads back to the same value and version. That is
    // "factory" only at version 0; otherwise the literal value, with "version" added only when it
    // is not 0.
    if (value == factory && version == 0)
        return json{{"source", "factory"}};
    json k{{"source", "value"}, {"value", toHex(value)}};
    if (version)
        k["version"] = version;
    return k;
}
