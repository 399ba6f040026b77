#pragma once
// RFID::DESFireKeyMap: named DESFire card keys and the SAM key entries that hold them.

#include "sam/Key.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace RFID {

// Key name -> (card key number, the key whose position() is the SAM key
// entry). Formats that authenticate by key name hand one to a DESFire card
// reader base at construction; the base copies it and only reads it. The
// DESFire and DESFire EV2 bases share this one type.
using DESFireKeyMap = std::map<std::string, std::pair<int, std::shared_ptr<Key>>>;

} // namespace RFID
