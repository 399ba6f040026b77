// The module transport's debug log ("[PRS]" lines) shows no more of a frame
// than the protocol trace does: the keys a SAM personalisation writes and a
// card password stay masked there as well, in each of the four framings.

#include "drivers/ElatecTWN/Driver.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/Tag.h"
#include "nfc/Ultralight.h"
#include "sam/KeyStore.h"
#include "sam/MifareSAM.h"
#include "sam/SAM.h"
#include "sim/MifareSamModel.h"
#include "sim/SimUltralight.h"
#include "sim/Twn4Sim.h"
#include "support/NfcLogCapture.h"
#include "support/RfidHarness.h"

#include "Vastrel/Log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Fills of the key values written; six equal bytes in a row appear in no
// other frame.
const uint8_t Fills[] = {0xA1, 0xA2, 0xA3, 0xB4, 0xB5, 0xB6, 0xC7, 0xC8, 0xC9};
constexpr uint32_t Password = 0x5EC2E7AB;

std::shared_ptr<RFID::Key> key(const std::string& id, int position, const uint8_t* fill)
{
    RFID::Key::Entry e;
    e.SET = 0x2000;
    e.keyA = Bytes(16, fill[0]);
    e.keyB = Bytes(16, fill[1]);
    e.keyC = Bytes(16, fill[2]);
    return std::make_shared<RFID::Key>(id, position, e);
}

// A new master key and two keys; the SAM holds the zero master key now.
RFID::KeyStore store()
{
    RFID::KeyStore s;
    s.add(key("MSK", 0, Fills));
    s.add(key("K1", 1, Fills + 3));
    s.add(key("K2", 2, Fills + 6));
    RFID::Key::Entry current;
    current.SET = 0x2000;
    current.keyA = current.keyB = current.keyC = Bytes(16, 0x00);
    s.add(std::make_shared<RFID::Key>("cur/MSK", 0, current));
    return s;
}

std::vector<std::string> secrets()
{
    std::vector<std::string> out;
    for (uint8_t f : Fills) {
        char text[16];
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", f, f, f, f, f, f);
        out.push_back(text);
    }
    out.push_back("5EC2E7AB");
    return out;
}

} // namespace

TEST(TransportMasking, NoKeyOrPasswordInTheModuleLog)
{
    for (Twn4Sim::Mode mode :
         {Twn4Sim::Mode::Binary, Twn4Sim::Mode::BinaryCrc, Twn4Sim::Mode::Ascii, Twn4Sim::Mode::AsciiCrc}) {
        SCOPED_TRACE(Twn4Sim::modeName(mode));
        // The module and the open line belong to this process: the log is
        // captured in a child with a /dev of its own, which takes the line
        // open as it is.
        Twn4Sim sim(mode);
        sim.putSam(0, Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00)));
        auto card = std::make_shared<SimUltralightEV1>();
        card->setPassword(Password, 0xABCD);
        sim.putCard(card);
        auto driver = std::make_shared<ElatecTWN::Driver>(sim.path(), 115200);
        // The constructor opens once; on a busy machine that can miss the
        // detection window like any open.
        ASSERT_TRUE(driver->isOpen() || rfidtest::openWhenReady(*driver, sim.path(), 115200));

        NfcLogCapture cap = captureNfcLog([driver] {
            auto link = std::make_shared<NFC::ISO7816>(driver, 0);
            Bytes atr;
            link->powerOn(&atr);
            auto sam = std::make_shared<NFC::MifareSAM>(link, atr);
            sam->setDefaultPPS();
            {
                RFID::SAM record(sam);
                Log::info("personalize=%d", record.personalize(0, store()).code());
            }

            int type = 0;
            Bytes uid, ats;
            if (driver->searchTag(type, uid, ats, 1000)) {
                NFC::Ultralight tag(std::make_shared<NFC::ISO14443>(driver), uid, ats);
                uint16_t pack = 0;
                Log::info("pwdAuth=%d", static_cast<int>(tag.authenticatePass(Password, pack)));
            }
        });
        if (!cap.sandboxed)
            GTEST_SKIP() << "no log sink in this environment";

        bool personalised = false, authenticated = false, maskedCommand = false;
        for (const std::string& line : cap.lines) {
            personalised |= line.find("personalize=0") != std::string::npos;
            authenticated |= line.find("pwdAuth=0") != std::string::npos;
            maskedCommand |= line.find("[PRS] > (") != std::string::npos && line.find("**") != std::string::npos;
            for (const std::string& secret : secrets())
                EXPECT_EQ(std::string::npos, line.find(secret)) << line;
        }
        EXPECT_TRUE(personalised) << "the personalisation ran through the module";
        EXPECT_TRUE(authenticated) << "PWD_AUTH ran through the module";
        EXPECT_TRUE(maskedCommand) << "the module log was at debug level and masked frames";
    }
}
