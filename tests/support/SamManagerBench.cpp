/*
 * Fixtures for tests of the SAM manager. ScopedWorkDir and ScopedUnlockKeys change process-wide
 * state, the working directory and the installed secrets, and restore it when they are destroyed.
 * openReader and harloRecord build a reader or a SAM record over one SimDriver. The key helpers
 * build AES key entries and a two-key personalisation store.
 */
#include "support/SamManagerBench.h"

#include "nfc/ISO7816.h"
#include "sam/Harlosam.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <unistd.h>

namespace samtest {

ScopedWorkDir::ScopedWorkDir()
{
    // A path longer than this buffer makes getcwd fail, so the constructor throws before it
    // changes anything.
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd))
        throw std::runtime_error(std::string("getcwd: ") + std::strerror(errno));
    m_previous = cwd;
    // mkdtemp replaces the trailing XXXXXX in this array with a unique name and creates the
    // directory, so the array must be writable.
    char tmpl[] = "/tmp/varnel-sam-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    m_path = tmpl;
    if (::chdir(m_path.c_str()) != 0)
        throw std::runtime_error(std::string("chdir: ") + std::strerror(errno));
}

ScopedWorkDir::~ScopedWorkDir()
{
    // Returns to the previous directory before removing the temporary one, so the process is not
    // left inside a deleted directory; a failure is ignored because a destructor must not throw.
    if (::chdir(m_previous.c_str()) != 0) {
        // Nothing sensible left to do in a destructor.
    }
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, which keeps the
    // destructor from throwing.
    std::filesystem::remove_all(m_path, ec);
}

ScopedUnlockKeys::ScopedUnlockKeys(const std::vector<RFID::Secrets::UnlockKey>& keys)
    : m_previous(RFID::Secrets::current())
{
    // Copies the current secrets and replaces only the unlock keys; everything else installed
    // stays as it was.
    RFID::Secrets s = m_previous;
    s.setUnlockKeys(keys);
    RFID::Secrets::install(s);
}

ScopedUnlockKeys::~ScopedUnlockKeys()
{
    // Installs the copy taken at construction, so nested instances must be destroyed in reverse
    // order to restore the original.
    RFID::Secrets::install(m_previous);
}

std::shared_ptr<NFC::Reader> openReader(std::shared_ptr<SimDriver> driver)
{
    NFC::Reader::Candidate c;
    c.name = "sim";
    c.kind = NFC::Reader::Candidate::Network;
    // Every call of make hands back the same driver, so the reader and the test share one
    // simulated device.
    c.make = [driver] { return driver; };
    auto reader = std::make_shared<NFC::Reader>(std::vector<NFC::Reader::Candidate>{c});
    // Throws instead of returning a reader that did not open.
    if (!reader->open("sim:1", 0))
        throw std::runtime_error("the simulated reader did not open");
    return reader;
}

std::shared_ptr<RFID::SAM> harloRecord(std::shared_ptr<SimDriver> driver, int slot,
                                       std::shared_ptr<Sim::HarloSamModel> model)
{
    // The model must be in the slot before powerOn, which reads its answer to reset into atr.
    driver->putSam(slot, model);
    auto link = std::make_shared<NFC::ISO7816>(driver, slot);
    Bytes atr;
    if (!link->powerOn(&atr))
        throw std::runtime_error("the Harlo SAM model did not power on");
    auto sam = std::make_shared<NFC::Harlosam>(link, atr);
    // Each step that fails throws, so a returned record always wraps a powered SAM that accepted
    // its default protocol parameters.
    if (!sam->setDefaultPPS())
        throw std::runtime_error("the Harlo SAM model refused its protocol parameters");
    return std::make_shared<RFID::SAM>(sam);
}

Bytes seq16(uint8_t first)
{
    Bytes b(16);
    // The cast wraps past 0xFF: with first 0xF8 the bytes run 0xF8 to 0xFF, then 0x00 to 0x07.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

RFID::Key::Entry aesEntry(const Bytes& value, uint16_t set, uint8_t keyNoCEK)
{
    RFID::Key::Entry e;
    // All three key slots hold the same value and differ only in version: 0, 1, 2.
    e.keyA = e.keyB = e.keyC = value;
    e.verA = 0;
    e.verB = 1;
    e.verC = 2;
    e.keyNoCEK = keyNoCEK;
    e.keyVCEK = 0;
    e.refNoKUC = 0xFF;
    e.SET = set;
    return e;
}

std::shared_ptr<RFID::Key> aesKey(const std::string& id, int position, const Bytes& value, uint16_t set,
                                  uint8_t keyNoCEK)
{
    return std::make_shared<RFID::Key>(id, position, aesEntry(value, set, keyNoCEK));
}

RFID::KeyStore personalisationStore(const Bytes& msk, const Bytes& suk)
{
    RFID::KeyStore store;
    // MSK goes at position 0 with AesSet and SUK at position 1 with AesUnlockSet.
    store.add(aesKey("MSK", 0, msk, AesSet));
    store.add(aesKey("SUK", 1, suk, AesUnlockSet));
    return store;
}

} // namespace samtest
