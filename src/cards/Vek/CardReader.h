#pragma once
// Vek::CardReader: the Vek multi-application container card.

#include "cards/DESFireCardReader.h"

#include <memory>
#include <string>
#include <vector>

namespace NFC {
class DESFire;
class SAM;
} // namespace NFC

namespace Pexo {
class FamilyReader;
} // namespace Pexo

namespace Vek {

// The card level (application 0) belongs to the scheme: its PICC master key
// is the scheme's key (RFID::Secrets) and anyone may create and delete
// applications; the applications of other formats sit side by side below
// it. The reader lists them, makes the container, and adds applications by
// letting each format's reader (from the card reader factory) create and
// write its own. Card keys are values the program holds, with ISO
// authentication on the host; the SAM list only goes to the readers of the
// added applications. Manager thread only.
class CardReader : public RFID::DESFireCardReader
{
public:
    using SAMList = std::vector<std::shared_ptr<NFC::SAM>>;

    // Keeps a copy of the list, order kept.
    CardReader(std::shared_ptr<NFC::Tag> tag, const SAMList& sams);

    // Whether the card is a Vek container: its PICC refuses the default key
    // and its key settings let anyone create and delete applications.
    // Works on the protocol object itself: leaves application 0 selected on
    // the card (and the default-key authentication when it was accepted);
    // what a reader using the same object remembers is not updated. False
    // for an empty pointer and on any error.
    static bool identify(std::shared_ptr<NFC::DESFire> des);

    // The name of an application identifier: the Pexo and Tira names of the
    // known ones, "QUIV#<low 12 bits>" for any other with a bit of 0xA9D000
    // set, else "Unknown". Hosts rely on these texts.
    static std::string applicationName(unsigned int aid);

    // The first SAM of the list in that slot; empty when there is none.
    std::shared_ptr<NFC::SAM> findSAM(int slot) const;

    // Formats the card, key settings 0x0F, and the scheme's PICC master key
    // (the default key with prePerso); the card as read afterwards.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // The card's applications as "templates/<i>/name" and
    // "templates/<i>/aid" (6 lower-case hex digits), and "templates/_size".
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Adds the applications "templates/<i>/..." names ("name", "aid" in hex,
    // optional "sam" slot), one after the other; one already on the card is
    // left alone once its format's reader reads it (one the factory has no
    // reader for is left alone as it is). The first entry that cannot be
    // added, or is on the card but does not read, fails the write with its
    // error; the entries before it stay on the card. The active card then
    // holds the entries handled, "_size" their number.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // The format's reader from the factory, given only sam: create(true),
    // then write with "state/status" 1; the card as written, empty (error
    // recorded) on failure.
    std::shared_ptr<RFID::Card> createApplication(const std::string& templateName, unsigned int aid,
                                                  std::shared_ptr<NFC::SAM> sam);

private:
    // Whether an application already on the card may be left alone: true
    // when the format's reader (given sam) reads it, or when the factory has
    // no reader for templateName; a Pexo DESFire application is first
    // finished as its format's create finishes a torn one (see
    // finishPresent). Else false with the error recorded.
    bool checkPresent(const std::string& templateName, unsigned int aid, std::shared_ptr<NFC::SAM> sam, int slot);
    // A Pexo DESFire application on the card, whole or left by a torn add:
    // finished by its format, given "state/status" 1 as createApplication
    // gives it while its state file is still blank, and read. False with an
    // error naming the application.
    bool finishPresent(Pexo::FamilyReader& reader, const std::string& templateName, unsigned int aid);
    // The second step of an add: the created card's data with "state/status"
    // 1 written by the format's reader; empty (error recorded) on failure.
    std::shared_ptr<RFID::Card> initialise(RFID::CardReader& reader, const std::string& templateName,
                                           const RFID::Card& created);
    // Logs and records that slot holds no SAM; false.
    bool noSam(int slot);
    void logDuration(double start) const;

    SAMList m_sams;
};

} // namespace Vek
