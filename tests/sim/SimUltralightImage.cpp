/*
 * Turns a JSON card image into a simulated MIFARE Ultralight, Ultralight C or Ultralight EV1 card,
 * and turns a card back into an image or compares it with one. make picks the class from the
 * "card" member and checks which members that kind allows. It writes the raw pages first and then
 * lays the named members (OTP, lock bytes, counter, AUTH0, key, PWD and the like) over them, so a
 * named member wins over the same bytes given in "pages". dump writes every stored page plus, for
 * EV1, its three counters. diff stops at the first mismatch, checking kind, UID, pages and
 * counters in that order.
 */
#include "sim/SimUltralightImage.h"

#include "sim/SimImageJson.h"

#include <cstdio>

using namespace SimImageJson;

namespace {

// Returns the same strings make accepts for "card", so an image from dump can be read back by
// make; the EV1 variant is told apart by name.
std::string kindName(const SimUltralight& card)
{
    if (dynamic_cast<const SimUltralightC*>(&card))
        return "ultralightC";
    if (auto ev1 = dynamic_cast<const SimUltralightEV1*>(&card))
        return ev1->variant() == SimUltralightEV1::MF0UL11 ? "ultralightEV1-MF0UL11" : "ultralightEV1";
    return "ultralight";
}

// Bytes written over the pages from `first` on.
void putPages(SimUltralight& card, int first, const Bytes& bytes, const std::string& where)
{
    // Only whole pages are taken: with 16 pages, 8 bytes at page 15 would need pages 15 and 16 and
    // are refused, because 15 + 2 > 16.
    if (bytes.size() % 4)
        fail(where, "whole pages of 4 bytes are needed");
    const int count = static_cast<int>(bytes.size() / 4);
    if (first < 0 || first + count > card.pageCount())
        fail(where, "the card has pages 0 to " + std::to_string(card.pageCount() - 1));
    for (int i = 0; i < count; ++i)
        card.setPage(first + i, Bytes(bytes.begin() + 4 * i, bytes.begin() + 4 * i + 4));
}

// Bytes at a place within one page.
void putBytes(SimUltralight& card, int page, int offset, const Bytes& bytes)
{
    // The whole page is read, patched and written back, so the other bytes of the page keep what
    // the image or the constructor put there.
    Bytes p = card.page(page);
    std::copy(bytes.begin(), bytes.end(), p.begin() + offset);
    card.setPage(page, p);
}

// A named member of so many bytes, stored at page/offset.
void named(SimUltralight& card, const json& image, const char* key, size_t size, int page, int offset,
           const std::string& where)
{
    // An absent member leaves the memory as it is; a present one must have exactly the given size.
    if (!image.contains(key))
        return;
    Bytes b = hexMember(image, key, where);
    if (b.size() != size)
        fail(where + "." + key, std::to_string(size) + " bytes are needed");
    putBytes(card, page, offset, b);
}

void namedByte(SimUltralight& card, const json& image, const char* key, int page, int offset,
               const std::string& where)
{
    // The value must lie in 0 to 255 and is stored as a single byte.
    if (image.contains(key))
        putBytes(card, page, offset, {static_cast<uint8_t>(number(image[key], where + "." + key, 0, 255))});
}

} // namespace

std::shared_ptr<SimUltralight> SimUltralightImage::make(const json& image, const Sams& sams)
{
    const std::string where = "image";
    const std::string kind = text(image, "card", where, "");
    // Without a uid member the default UID is used; either way the UID must have 7 bytes.
    Bytes uid = hexMember(image, "uid", where);
    if (!image.contains("uid"))
        uid = SimUltralight::DefaultUid;
    if (uid.size() != 7)
        fail(where + ".uid", "a UID has 7 bytes");

    std::shared_ptr<SimUltralight> card;
    // c and ev1 are plain views of the same object card owns, so the kind-specific members below
    // can be reached; they stay null for other kinds.
    SimUltralightC* c = nullptr;
    SimUltralightEV1* ev1 = nullptr;
    if (kind == "ultralight") {
        onlyKeys(image, where, {"card", "uid", "pages", "otp", "lock", "comment"});
        card = std::make_shared<SimUltralight>(uid);
    } else if (kind == "ultralightC") {
        onlyKeys(image, where,
                 {"card", "uid", "pages", "otp", "lock", "lock23", "counter", "auth0", "auth1", "key", "comment"});
        auto made = std::make_shared<SimUltralightC>(uid);
        c = made.get();
        card = made;
    } else if (kind == "ultralightEV1" || kind == "ultralightEV1-MF0UL11") {
        onlyKeys(image, where, {"card", "uid", "pages", "otp", "lock", "lock24", "auth0", "access", "vctid", "pwd",
                                "pack", "counters", "comment"});
        auto made = std::make_shared<SimUltralightEV1>(
            kind == "ultralightEV1" ? SimUltralightEV1::MF0UL21 : SimUltralightEV1::MF0UL11, uid);
        ev1 = made.get();
        card = made;
    } else {
        fail(where + ".card", "unknown card \"" + kind + "\" (ultralight, ultralightC, ultralightEV1, "
                              "ultralightEV1-MF0UL11)");
    }

    // As a list, entry i fills page i. As an object, each key is the first page of a run, e.g.
    // {"4": "0102030405060708"} fills pages 4 and 5.
    if (image.contains("pages")) {
        const json& pages = image["pages"];
        if (pages.is_array()) {
            for (size_t i = 0; i < pages.size(); ++i) {
                const std::string at = where + ".pages[" + std::to_string(i) + "]";
                if (!pages[i].is_string())
                    fail(at, "hex text is needed");
                Bytes b = hex(pages[i].get<std::string>(), at);
                if (b.size() != 4)
                    fail(at, "a page has 4 bytes");
                putPages(*card, static_cast<int>(i), b, at);
            }
        } else if (pages.is_object()) {
            for (const auto& run : pages.items()) {
                const std::string at = where + ".pages." + run.key();
                const int first = static_cast<int>(number(json(run.key()), at, 0, 255));
                if (!run.value().is_string())
                    fail(at, "hex text is needed");
                putPages(*card, first, hex(run.value().get<std::string>(), at), at);
            }
        } else {
            fail(where + ".pages", "a list of pages or an object of page runs is needed");
        }
    }

    // The OTP member fills all of page 3; the lock member goes to bytes 2 and 3 of page 2, leaving
    // the UID check byte in byte 0.
    named(*card, image, "otp", 4, 3, 0, where);
    named(*card, image, "lock", 2, 2, 2, where);
    if (c) {
        named(*card, image, "lock23", 2, 40, 0, where);
        if (image.contains("counter")) {
            // The counter is stored low byte first: 0x1234 becomes 34 12 in bytes 0 and 1 of page
            // 41.
            const auto v = static_cast<uint16_t>(number(image["counter"], where + ".counter", 0, 0xFFFF));
            putBytes(*card, 41, 0, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        }
        namedByte(*card, image, "auth0", 42, 0, where);
        namedByte(*card, image, "auth1", 43, 0, where);
        // The key is resolved against the card's UID and the factory key, then stored through
        // setKey, which puts it into pages 44-47 in the card's byte order.
        if (image.contains("key")) {
            SimKeySource::Card target;
            target.uid = uid;
            target.factory = SimUltralightC::DefaultKey;
            c->setKey(SimKeySource::resolve(image["key"], where + ".key", target, sams).value);
        }
    }
    if (ev1) {
        // The EV1 fields sit relative to the first configuration page. AUTH0 is byte 3 of it;
        // ACCESS and VCTID are bytes 0 and 1 of the next page; then come PWD and PACK. For the
        // MF0UL21 (page 37) PWD lands in page 39.
        const int cfg = ev1->cfg0Page();
        if (ev1->variant() == SimUltralightEV1::MF0UL21)
            named(*card, image, "lock24", 3, 36, 0, where);
        else if (image.contains("lock24"))
            fail(where + ".lock24", "the MF0UL11 has no lock bytes 2-4");
        namedByte(*card, image, "auth0", cfg, 3, where);
        namedByte(*card, image, "access", cfg + 1, 0, where);
        namedByte(*card, image, "vctid", cfg + 1, 1, where);
        named(*card, image, "pwd", 4, cfg + 2, 0, where);
        named(*card, image, "pack", 2, cfg + 3, 0, where);
        if (image.contains("counters")) {
            const json& counters = image["counters"];
            if (!counters.is_array() || counters.size() != 3)
                fail(where + ".counters", "three counters are needed");
            // Each of the three counters is 24 bits wide, so values run from 0 to 0xFFFFFF.
            for (int i = 0; i < 3; ++i)
                ev1->setCounter(i, static_cast<int>(number(counters[static_cast<size_t>(i)],
                                                           where + ".counters[" + std::to_string(i) + "]", 0,
                                                           0xFFFFFF)));
        }
    }
    // Raw pages may overwrite the UID area, so pages 0 and 1 and byte 0 of page 2 are checked
    // against a fresh card made from the same UID.
    if (card->page(0) != SimUltralight(uid).page(0) || card->page(1) != SimUltralight(uid).page(1) ||
        card->page(2)[0] != SimUltralight(uid).page(2)[0])
        fail(where + ".pages", "pages 0-2 do not hold the UID and its check bytes");
    return card;
}

std::shared_ptr<SimUltralight> SimUltralightImage::fromFile(const std::string& path, const Sams& sams)
{
    return make(readFile(path), sams);
}

SimUltralightImage::json SimUltralightImage::dump(const SimUltralight& card)
{
    // Pages are taken as stored, not as READ returns them, so write-only pages such as the key or
    // PWD are dumped with their contents.
    json pages = json::array();
    for (int p = 0; p < card.pageCount(); ++p)
        pages.push_back(toHex(card.page(p)));
    json j{{"card", kindName(card)}, {"uid", toHex(card.uid())}, {"pages", pages}};
    if (auto ev1 = dynamic_cast<const SimUltralightEV1*>(&card))
        j["counters"] = {ev1->counter(0), ev1->counter(1), ev1->counter(2)};
    return j;
}

void SimUltralightImage::save(const SimUltralight& card, const std::string& path)
{
    writeFile(path, dump(card));
}

SimUltralightImage::Difference SimUltralightImage::diff(const SimUltralight& card, const SimUltralight& expected)
{
    Difference d;
    // Every early return below carries a mismatch; a default-constructed Difference is returned
    // when nothing differed.
    d.equal = false;
    if (kindName(card) != kindName(expected)) {
        d.text = "card: card " + kindName(card) + ", image " + kindName(expected);
        return d;
    }
    if (card.uid() != expected.uid()) {
        d.text = "UID: card " + toHex(card.uid()) + ", image " + toHex(expected.uid());
        return d;
    }
    // Equal kind names mean the same class and variant, so both cards have the same page count
    // here.
    for (int p = 0; p < card.pageCount(); ++p) {
        const Bytes a = card.page(p), b = expected.page(p);
        for (int i = 0; i < 4; ++i)
            if (a[static_cast<size_t>(i)] != b[static_cast<size_t>(i)]) {
                char buf[80];
                std::snprintf(buf, sizeof buf, "page %d byte %d: card 0x%02X, image 0x%02X", p, i,
                              a[static_cast<size_t>(i)], b[static_cast<size_t>(i)]);
                d.page = p;
                d.byte = i;
                d.text = buf;
                return d;
            }
    }
    // Counters are compared only when both cards are EV1; after the kind check above, either both
    // are or neither is.
    auto a = dynamic_cast<const SimUltralightEV1*>(&card);
    auto b = dynamic_cast<const SimUltralightEV1*>(&expected);
    if (a && b)
        for (int i = 0; i < 3; ++i)
            if (a->counter(i) != b->counter(i)) {
                d.counter = i;
                d.text = "counter " + std::to_string(i) + ": card " + std::to_string(a->counter(i)) + ", image " +
                         std::to_string(b->counter(i));
                return d;
            }
    return {};
}

SimUltralightImage::Difference SimUltralightImage::diff(const SimUltralight& card, const json& image, const Sams& sams)
{
    // The image is first passed through withUid with the card's UID, and a card built from the
    // result is compared page by page.
    return diff(card, *make(withUid(image, card.uid()), sams));
}

std::string SimUltralightImage::compare(const SimUltralight& card, const json& image, const Sams& sams)
{
    // Gives only the text of the first difference diff finds.
    return diff(card, image, sams).text;
}
