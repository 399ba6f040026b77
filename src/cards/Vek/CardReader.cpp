#include "cards/Vek/CardReader.h"

#include "nfc/DESFire.h"
#include "sam/Secrets.h"

#include "Vastrel/Log.h"

namespace Vek {

bool CardReader::identify(std::shared_ptr<NFC::DESFire> des)
{
    if (!des)
        return false;
    NFC::DESFire::Error rc = des->selectApplication(0);
    if (rc != NFC::DESFire::OperationOk) {
        Log::error("[Vek] ERROR: Could not select aid 0 : %d", rc);
        return false;
    }
    NFC::DESFire::KeySettings1 settings;
    NFC::DESFire::KeySettings2 keys;
    rc = des->getKeySettings(settings, keys);
    if (rc != NFC::DESFire::OperationOk) {
        Log::error("[Vek] ERROR: Could not get key settings : %d", rc);
        return false;
    }
    // A card that still takes the factory key is no container.
    if (des->authenticate(0, RFID::Secrets::current().desfireDefaultKey()) == NFC::DESFire::OperationOk)
        return false;
    return settings.freeCreateDelete;
}

} // namespace Vek
