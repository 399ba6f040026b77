#pragma once
// SimKeySource: the keys of a card image, each given by its source.
//
//   {"source": "factory"}                       the card maker's key
//   {"source": "value", "value": "00112233.."}  a literal key
//   {"source": "mifareSam", "entry": 18, "entryVersion": 0, "mode": "0x11",
//    "prefix88": false, "div": "hex"}           a MIFARE SAM model's entry
//   {"source": "harloSam", "key": 51, "idCenter": 1, "vkset": 1,
//    "div": "hex"}                              a Harlo SAM model's key
//
// Every form takes "version" (the card's key version, 0 by default). A SAM
// source asks the SAM model itself for the key, so a card made from the
// image authenticates exactly with that entry (or key reference) and mode
// through the model, and with nothing else:
// - mifareSam: MifareSamModel::piccKey with the mode byte (0x11 by default;
//   bit 0 diversifies, as the model does with AuthenticatePICC P1) and the
//   diversification input "div", by default the card's UID, with 0x88 in
//   front when "prefix88" is true (what NFC::DESFire sends);
// - harloSam: HarloSamModel::cardKey of the key reference, centre, key set
//   and 8-byte diversification input; what the image leaves out comes from
//   the card where the reader takes it (see HarloDefaults).

#include "sim/HarloSamModel.h"
#include "sim/MifareSamModel.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SimKeySource
{
public:
    using Bytes = std::vector<uint8_t>;
    using json = nlohmann::json;

    // The SAM models whose keys the images may name.
    struct Sams {
        std::shared_ptr<const Sim::MifareSamModel> mifare;
        std::shared_ptr<const Sim::HarloSamModel> harlo;
    };

    // What a harloSam key takes from the card when the image does not say.
    struct HarloDefaults {
        bool known = false;
        Bytes div;
        uint8_t idCenter = 0, vkset = 0;
    };

    // The card a key is made for.
    struct Card {
        Bytes uid;
        Bytes factory;     // the factory key, which also gives the key length
        HarloDefaults harlo;
    };

    struct Key {
        Bytes value;
        uint8_t version = 0;
    };

    // Throws std::runtime_error naming `where` for an unknown source, a
    // missing SAM model or entry, or a key of the wrong length.
    static Key resolve(const json& key, const std::string& where, const Card& card, const Sams& sams);
    // The form a dump gives: "factory" for the factory key at version 0,
    // else the literal value.
    static json describe(const Bytes& value, uint8_t version, const Bytes& factory);
};
