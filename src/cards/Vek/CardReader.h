#pragma once
// Vek::CardReader: the Vek multi-application container card.

#include <memory>

namespace NFC {
class DESFire;
}

namespace Vek {

// For now only the container test that the formats adding their application
// to a container card ask before they format a card.
class CardReader
{
public:
    // Whether the card is a Vek container: its PICC refuses the default key
    // and its key settings let anyone create and delete applications.
    // Works on the protocol object itself: leaves application 0 selected on
    // the card (and the default-key authentication when it was accepted);
    // what a reader using the same object remembers is not updated. False
    // for an empty pointer and on any error.
    static bool identify(std::shared_ptr<NFC::DESFire> des);
};

} // namespace Vek
