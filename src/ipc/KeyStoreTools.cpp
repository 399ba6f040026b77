/*
 * Forwards each console key store tool to KST, giving create an empty master key text.
 */
#include "ipc/KeyStoreTools.h"

#include "sam/KST.h"

namespace KeyStoreTools {

int create(const std::string& templatePath)
{
    return KST::create(templatePath, "");
}

int read(const std::string& path)
{
    return KST::read(path);
}

int generateMasterKey()
{
    KST::generateMSK();
    return 0;
}

} // namespace KeyStoreTools
