#pragma once
// SimUltralightImage: Ultralight page images for tests, the counterpart of
// SimDESFireImage for SimUltralight, SimUltralightC and SimUltralightEV1.
// A JSON image gives the pages (and the EV1 counters), with named members
// for the configuration bytes; make() builds the card, dump() gives its
// current image and diff() the first differing page and byte. The format is
// described in tests/sim/README.md ("Ultralight page images").

#include "sim/SimKeySource.h"
#include "sim/SimUltralight.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

class SimUltralightImage
{
public:
    using json = nlohmann::json;
    using Sams = SimKeySource::Sams;

    // The first difference between a card and an image.
    struct Difference {
        bool equal = true;
        int page = -1;    // -1 when not in the pages
        int byte = -1;    // 0-3 within the page
        int counter = -1; // EV1 counter 0-2
        // "page 37 byte 3: card 0x04, image 0xFF"; empty when equal.
        std::string text;
    };

    // A card as the image describes it; throws std::runtime_error naming
    // the place for an image that is not well formed.
    static std::shared_ptr<SimUltralight> make(const json& image, const Sams& sams = {});
    static std::shared_ptr<SimUltralight> fromFile(const std::string& path, const Sams& sams = {});

    // Card kind, UID, every page as stored (PWD, PACK and the Ultralight C
    // key included, which a READ never shows) and the EV1 counters.
    static json dump(const SimUltralight& card);
    static void save(const SimUltralight& card, const std::string& path);

    // Kind, UID, pages in ascending order, then the counters. An image
    // without "uid" takes the card's.
    static Difference diff(const SimUltralight& card, const SimUltralight& expected);
    static Difference diff(const SimUltralight& card, const json& image, const Sams& sams = {});
    // diff(...).text.
    static std::string compare(const SimUltralight& card, const json& image, const Sams& sams = {});
};
