#pragma once
// SimDESFireImage: DESFire card images for tests. A JSON image describes a
// whole card (UID, PICC and application keys by source, key settings,
// applications, files with their settings and contents); make() builds a
// SimDESFire from it, dump() gives a card's current image and diff()
// reports the first place where a card and an image differ. The format is
// described in tests/sim/README.md ("DESFire card images").

#include "sim/SimDESFire.h"
#include "sim/SimKeySource.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

class SimDESFireImage
{
public:
    using json = nlohmann::json;
    using Sams = SimKeySource::Sams;

    // The first difference between a card and an image.
    struct Difference {
        bool equal = true;
        uint32_t aid = 0;  // application; 0 for the PICC level and the UID
        int file = -1;     // file number, -1 when not in a file
        int record = -1;   // record file: the record, 0 the newest
        long byte = -1;    // offset in the file's data or the record, -1 when not a byte
        // "application 0xA9C004 file 3 byte 5: card 0x12, image 0x00"; empty when equal.
        std::string text;
    };

    // A card as the image describes it. Throws std::runtime_error naming
    // the place for an image that is not well formed, or a key whose source
    // cannot give it (see SimKeySource).
    static std::shared_ptr<SimDESFire> make(const json& image, const Sams& sams = {});
    static std::shared_ptr<SimDESFire> fromFile(const std::string& path, const Sams& sams = {});

    // The card's committed state (pending transaction changes left out).
    // Keys come out as "factory" or as literal values.
    static json dump(const SimDESFire& card);
    static void save(const SimDESFire& card, const std::string& path);

    // UID, then the PICC level and every application in ascending order:
    // key settings, key type, keys, the set of files, then per file its
    // kind, settings, size or limits, and its bytes (data, value, records
    // newest first). The card generation is not compared.
    static Difference diff(const SimDESFire& card, const SimDESFire& expected);
    // Against an image; an image without "uid" takes the card's UID (its
    // diversified keys with it).
    static Difference diff(const SimDESFire& card, const json& image, const Sams& sams = {});
    // diff(...).text: empty when equal, which reads well in EXPECT_EQ("", ...).
    static std::string compare(const SimDESFire& card, const json& image, const Sams& sams = {});
};
