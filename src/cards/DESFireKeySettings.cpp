/*
 * Builds application key settings from fixed values; only free create and delete follows the
 * argument.
 */
#include "cards/DESFireKeySettings.h"

namespace RFID {

NFC::DESFire::KeySettings1 desfireKeySettings(bool freeCreateDelete)
{
    NFC::DESFire::KeySettings1 settings;
    settings.allowChangeMasterKey = true;
    settings.freeDirectoryList = true;
    settings.freeCreateDelete = freeCreateDelete;
    settings.configurationChangeable = true;
    settings.changeKeyAccessRights = 0;
    return settings;
}

} // namespace RFID
