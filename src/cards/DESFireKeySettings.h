#pragma once
// The key settings the card formats give a DESFire card and its applications.

#include "nfc/DESFire.h"

namespace RFID {

// Master key changeable, free directory list, configuration changeable,
// change-key access 0, free create/delete as given.
NFC::DESFire::KeySettings1 desfireKeySettings(bool freeCreateDelete);

} // namespace RFID
