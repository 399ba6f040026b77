// Arbitrary answers from a DESFire card, a MIFARE SAM and a Harlo SAM to
// their command sets. A reader device stand-in hands the fuzz bytes out as
// whatever comes back: for each card frame whether it was answered and the
// answer's bytes, for each SAM command whether the slot carried it, the
// answer data and the status word. The commands run in the order the input
// chooses, on one card object and one object of each SAM kind, and on the
// SAM records the SAM manager builds over them (identity, unlock,
// personalisation). What counts is that no answer crashes, hangs or leaks;
// every result is thrown away.
//
// Layout (FuzzedDataProvider): operation numbers and their small
// parameters come off the end of the input, answer bytes off the front.
#include "nfc/DESFire.h"
#include "nfc/DESFireEV2.h"
#include "nfc/Driver.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "sam/Harlosam.h"
#include "sam/KeyStore.h"
#include "sam/MifareSAM.h"
#include "sam/SAM.h"

#include "Vastrel/Log.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Longest answer handed out: more than the longest fixed answer (the 115
// bytes of the Harlo SAM's reload data) and than a DESFire frame.
constexpr size_t MaxAnswer = 300;
// Commands per input; enough for an authentication followed by a data command.
constexpr int MaxOperations = 24;

// A reader whose every answer comes from the fuzz input; an exhausted input
// answers nothing, which ends every command.
class AnswerDriver : public NFC::Driver
{
public:
    // The driver keeps only a reference to the provider. In LLVMFuzzerTestOneInput `o` is declared
    // after `in`, so the driver and every object holding it are destroyed before the provider
    // goes.
    explicit AnswerDriver(FuzzedDataProvider& in) : m_in(in) {}

    // The device-level calls from here to setTagTypes succeed or fail at once and take nothing
    // from the input. Only the exchanges below spend answer bytes.
    bool open(const std::string&, int, std::string*) override { return true; }
    bool close() override { return true; }
    bool isOpen() const override { return true; }
    Info info() const override { return {}; }
    bool status() override { return true; }
    bool reset() override { return true; }
    bool setLEDs(uint8_t) override { return true; }
    bool setScreen(Screen) override { return false; }
    bool beep(uint8_t, uint16_t, uint16_t, uint16_t) override { return true; }
    bool setTagTypes(uint32_t, uint32_t) override { return true; }
    bool enableRF() override { return true; }
    bool disableRF() override { return true; }
    // searchTag never finds a tag. The card objects are built directly with a fixed UID instead,
    // so no discovery path runs.
    bool searchTag(int&, std::vector<uint8_t>&, std::vector<uint8_t>&, int) override { return false; }
    // Presence costs one answered bit and no bytes.
    bool ISO14443_checkPresence() override { return answered(); }
    // The command bytes are ignored. What comes back depends on the input alone, so any frame can
    // draw any answer.
    bool ISO14443_TDX3(const std::vector<uint8_t>&, std::vector<uint8_t>& response) override
    {
        return answer(response);
    }
    bool ISO14443_TDX4(const std::vector<uint8_t>&, std::vector<uint8_t>& response) override
    {
        return answer(response);
    }
    bool ISO14443_getATS(std::vector<uint8_t>& ats) override { return answer(ats); }
    // An answered bit, then two bytes for the ATQA. On an exhausted input the answered bit is
    // already false, so the value is never read.
    bool ISO14443_getATQA(uint16_t& atqa) override
    {
        if (!answered())
            return false;
        atqa = m_in.ConsumeIntegral<uint16_t>();
        return true;
    }
    bool ISO14443_getSAK(uint8_t& sak) override
    {
        if (!answered())
            return false;
        sak = m_in.ConsumeIntegral<uint8_t>();
        return true;
    }
    bool ISO14443_getATQB(std::vector<uint8_t>& atqb) override { return answer(atqb); }
    // Two slots, the MIFARE SAM on slot 0 and the Harlo SAM on slot 1 as LLVMFuzzerTestOneInput
    // builds them. Both report the same fixed state without consuming input.
    int ISO7816_slots() const override { return 2; }
    int ISO7816_slotState(int) override { return 2; }
    // The answer to reset is whatever the input gives, from empty to MaxAnswer bytes. With a null
    // `atr` the bytes are still consumed and then dropped.
    bool ISO7816_powerOn(int, std::vector<uint8_t>* atr) override
    {
        Bytes answerToReset;
        if (!answer(answerToReset))
            return false;
        if (atr)
            *atr = answerToReset;
        return true;
    }
    bool ISO7816_powerOff(int) override { return true; }
    // The communication settings succeed on one answered bit.
    bool ISO7816_setCommSettings(int, const CommSettings&) override { return answered(); }
    bool ISO7816_transceive(int, std::vector<uint8_t>&, std::vector<uint8_t>& response) override
    {
        return answer(response);
    }
    // TPDU and APDU exchanges both ignore header and command data and go through slotAnswer:
    // answer data, then a status word.
    bool ISO7816_exchangeTPDU(int, const TPDUHeader&, const std::vector<uint8_t>*, std::vector<uint8_t>* response,
                              int& sw) override
    {
        return slotAnswer(response, sw);
    }
    bool ISO7816_exchangeAPDU(int, const APDUHeader&, const std::vector<uint8_t>*, std::vector<uint8_t>* response,
                              int& sw) override
    {
        return slotAnswer(response, sw);
    }
    // Firmware updates are refused. The EMV calls succeed without touching the input.
    bool updateFirmware(const std::string&, bool&, const Progress&) override { return false; }
    bool EMV_getToken(std::vector<std::string>&, int&) override { return true; }
    bool EMV_completeTransaction(std::string&, std::vector<std::string>&, int&) override { return true; }
    bool EMV_checkPresence() override { return true; }

private:
    // Checking remaining_bytes first makes an exhausted input fail every exchange. Otherwise one
    // boolean off the end decides whether the exchange was answered.
    bool answered() { return m_in.remaining_bytes() > 0 && m_in.ConsumeBool(); }

    // The length (0 to MaxAnswer) comes off the end and the bytes off the front. ConsumeBytes
    // returns fewer when fewer remain: a length of 200 with 50 bytes left gives a 50-byte answer.
    // An answered exchange may still carry an empty answer, and `out` is always overwritten on
    // success.
    bool answer(std::vector<uint8_t>& out)
    {
        if (!answered())
            return false;
        out = m_in.ConsumeBytes<uint8_t>(m_in.ConsumeIntegralInRange<size_t>(0, MaxAnswer));
        return true;
    }

    // The status word is taken after the data. If the data used up the input, ConsumeIntegral
    // yields 0 for it. With a null `response` the data is consumed and discarded.
    bool slotAnswer(std::vector<uint8_t>* response, int& sw)
    {
        Bytes data;
        if (!answer(data))
            return false;
        sw = m_in.ConsumeIntegral<uint16_t>();
        if (response)
            *response = data;
        return true;
    }

    // The provider is shared by every exchange of every object built over this driver. Answers are
    // therefore drawn in the order the commands reach it.
    FuzzedDataProvider& m_in;
};

// Between 0 and `max` bytes of command data from the front of the input; fewer when the input runs
// short.
Bytes bytes(FuzzedDataProvider& in, size_t max)
{
    return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, max));
}

// A complete key entry as a key store holds it, key values of 16 bytes.
std::shared_ptr<RFID::Key> storeKey(const std::string& id, int position, uint8_t fill)
{
    // The three keys are filled with `fill`, `fill+1` and `fill+2`, wrapping in uint8_t: a fill of
    // 0x10 gives keys of 0x10, 0x11 and 0x12.
    NFC::MifareSAM::KeyEntry entry;
    entry.keyA = Bytes(16, fill);
    entry.keyB = Bytes(16, static_cast<uint8_t>(fill + 1));
    entry.keyC = Bytes(16, static_cast<uint8_t>(fill + 2));
    entry.keyNoCEK = 0;
    entry.SET = 0x0020;
    return std::make_shared<RFID::Key>(id, position, entry);
}

// Four entries. "MSK" and "cur/MSK" share position 0 with different fills, and K1 and K2 sit at
// positions 1 and 2. The store is built afresh for each personalisation.
RFID::KeyStore personalisationStore()
{
    RFID::KeyStore store;
    store.add("MSK", storeKey("MSK", 0, 0x10));
    store.add("K1", storeKey("K1", 1, 0x20));
    store.add("K2", storeKey("K2", 2, 0x30));
    store.add("cur/MSK", storeKey("cur/MSK", 0, 0x00));
    return store;
}

// One object of each kind per input, all over the same driver. The card and EV2 objects also share
// one ISO14443 layer.
struct Objects {
    std::shared_ptr<AnswerDriver> driver;
    std::shared_ptr<NFC::ISO14443> picc;
    std::shared_ptr<NFC::MifareSAM> mifare;
    std::shared_ptr<NFC::Harlosam> harlo;
    std::shared_ptr<NFC::DESFire> card;
    std::shared_ptr<NFC::DESFireEV2> ev2;
};

// The file number and the two protection flags are consumed before the selector, so every case
// spends them whether it uses them or not.
void desfireOperation(NFC::DESFire& card, FuzzedDataProvider& in)
{
    Bytes out;
    uint32_t value = 0;
    const uint8_t file = in.ConsumeIntegral<uint8_t>();
    const bool enciphered = in.ConsumeBool();
    const bool mac = in.ConsumeBool();
    // The selector runs from 0 to 24, and only 24 reaches the default.
    switch (in.ConsumeIntegralInRange<int>(0, 24)) {
    case 0:
        card.authenticate(0, 1, in.ConsumeIntegral<uint8_t>(), in.ConsumeBool(), 0);
        break;
    case 1:
        card.authenticate(0, Bytes(16, 0x00));
        break;
    case 2:
        card.authForReload(0, 1, 0, Bytes(8, 0x11), 2, Bytes(4, 1), Bytes(4, 2), Bytes(), out);
        break;
    case 3:
        // Part 2 runs whether or not part 1 succeeded, so it meets whatever state part 1 left
        // behind.
        card.authenticateAESPart1(0, out);
        card.authenticateAESPart2(Bytes(32, 0x5A), out);
        break;
    case 4: {
        NFC::DESFire::Version version;
        // toString runs on the version whether or not getVersion filled it.
        card.getVersion(version);
        version.toString();
        break;
    }
    case 5:
        card.getCardUID(out);
        break;
    case 6:
        card.freeMem(value);
        break;
    case 7: {
        std::vector<uint32_t> aids;
        card.getApplicationIDs(aids);
        break;
    }
    case 8: {
        NFC::DESFire::KeySettings1 s1;
        NFC::DESFire::KeySettings2 s2;
        // The settings read back are written again, or default-constructed ones if the read
        // failed.
        card.getKeySettings(s1, s2);
        card.changeKeySettings(s1);
        break;
    }
    case 9:
        card.changeKey(1, Bytes(16, 0x22), Bytes(16, 0x33));
        break;
    case 10:
        card.changeKeyPICC(in.ConsumeIntegral<uint8_t>(), 1, in.ConsumeBool(), 2, 0, 3, 0);
        break;
    case 11:
        card.getFileIDs(out);
        break;
    case 12: {
        NFC::DESFire::FileSettings settings;
        card.getFileSettings(file, settings);
        break;
    }
    case 13:
        card.readData(file, in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegralInRange<uint32_t>(0, 600), out,
                      enciphered, mac);
        break;
    case 14:
        card.writeData(file, 0, bytes(in, 200), enciphered, mac, in.ConsumeBool() ? Bytes(8, 0x44) : Bytes());
        break;
    case 15:
        card.getValue(file, value, enciphered, mac);
        break;
    case 16:
        card.credit(file, 100, enciphered, mac, in.ConsumeBool(), Bytes());
        break;
    case 17:
        card.debit(file, 100, enciphered, mac, in.ConsumeBool(), in.ConsumeBool() ? Bytes(4, 0x55) : Bytes());
        break;
    case 18:
        card.limitedCredit(file, 10);
        break;
    case 19:
        card.writeRecord(file, 0, bytes(in, 100), enciphered, mac);
        break;
    case 20:
        card.readRecords(file, 0, in.ConsumeIntegralInRange<uint32_t>(0, 8),
                         in.ConsumeIntegralInRange<uint32_t>(0, 64), out, enciphered, mac);
        break;
    case 21:
        card.commitTransaction();
        card.abortTransaction();
        card.clearRecordFile(file);
        break;
    case 22: {
        uint32_t c[5];
        card.getSAMbalance(c[0], c[1], c[2], c[3], c[4]);
        card.increaseHarlocardCounter();
        break;
    }
    case 23:
        card.selectApplication(0x123456);
        card.format();
        break;
    default:
        // Any 16-bit value is cast to the error enum, including values that name no member.
        card.errorstr(static_cast<NFC::DESFire::Error>(in.ConsumeIntegral<uint16_t>()));
        break;
    }
}

// The file number is consumed before the selector, which runs from 0 to 5; 5 reaches the default.
void ev2Operation(NFC::DESFireEV2& card, const std::shared_ptr<NFC::MifareSAM>& sam, FuzzedDataProvider& in)
{
    Bytes out;
    const uint8_t file = in.ConsumeIntegral<uint8_t>();
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
        card.authenticateEV2First(0, Bytes(16, 0x00));
        break;
    case 1:
        // Authenticates through the MIFARE SAM object whichever SAM kind was assigned to the card.
        card.authenticateEV2First(0, 1, sam);
        break;
    case 2:
        card.readData(file, 0, in.ConsumeIntegralInRange<uint32_t>(0, 300), out, in.ConsumeBool(),
                      in.ConsumeBool());
        break;
    case 3:
        card.writeData(file, 0, bytes(in, 100), in.ConsumeBool(), in.ConsumeBool(), Bytes());
        break;
    case 4:
        card.readRecords(file, 0, 1, in.ConsumeIntegralInRange<uint32_t>(0, 64), out, in.ConsumeBool(),
                         in.ConsumeBool());
        card.writeRecord(file, 0, bytes(in, 40), in.ConsumeBool(), in.ConsumeBool());
        break;
    default:
        card.commitTransaction();
        card.abortTransaction();
        card.clearRecordFile(file);
        // The static version query is run over the card's own ISO14443 layer.
        NFC::DESFireEV2::version(card.iso14443());
        break;
    }
}

void mifareSamOperation(NFC::MifareSAM& sam, FuzzedDataProvider& in)
{
    Bytes out;
    // The selector runs from 0 to 14, and only 14 reaches the default.
    switch (in.ConsumeIntegralInRange<int>(0, 14)) {
    case 0: {
        NFC::MifareSAM::Version version;
        sam.getVersion(version);
        break;
    }
    case 1: {
        int value = 0;
        sam.getRandom(value);
        sam.killAuthentication();
        break;
    }
    case 2:
        // A host key of either 16 or 24 bytes, chosen by one input boolean.
        sam.authenticateHost(Bytes(in.ConsumeBool() ? 16 : 24, 0x00), 0, 0);
        break;
    case 3:
        sam.lockUnlock(Bytes(16, 0x00), 0, 0, in.ConsumeBool(), in.ConsumeBool());
        break;
    case 4:
        sam.authenticateHostAV1mode(Bytes(16, in.ConsumeBool() ? 0x00 : 0x01), 0, 0, out);
        break;
    case 5: {
        NFC::MifareSAM::KeyEntry entry;
        sam.getKeyEntry(in.ConsumeIntegral<uint8_t>(), entry);
        // The entry is changed and written back even when getKeyEntry failed. It is written twice:
        // once plainly and once in AV1 mode.
        entry.keyA = entry.keyB = entry.keyC = Bytes(16, 0x66);
        sam.changeKeyEntry(1, entry);
        sam.changeKeyEntryAV1Mode(1, entry, Bytes(16, 0x77));
        break;
    }
    case 6: {
        NFC::MifareSAM::KUCEntry entry;
        sam.getKUCEntry(in.ConsumeIntegral<uint8_t>(), entry);
        sam.changeKUCEntry(1, entry);
        break;
    }
    case 7:
        sam.activateOfflineKey(1, 0, bytes(in, 16));
        sam.loadInitVector(Bytes(8, 0));
        break;
    case 8:
        sam.authenticatePICCPart1(1, in.ConsumeIntegral<uint8_t>(), Bytes(8, 1), Bytes(7, 2), out, 0);
        sam.authenticatePICCPart2(Bytes(8, 3));
        break;
    case 9:
        // MAC input of 0 to 600 bytes, then a separate 0 to 300 bytes to verify, unrelated to the
        // MAC just made.
        sam.generateMAC(bytes(in, 600), out, in.ConsumeIntegral<uint8_t>());
        sam.verifyMAC(bytes(in, 300), 0);
        break;
    case 10:
        sam.encipherData(bytes(in, 600), out, 0);
        break;
    case 11:
        // The expected length, 0 to 600, is chosen independently of the data's length.
        sam.decipherData(bytes(in, 600), out, in.ConsumeIntegralInRange<size_t>(0, 600));
        break;
    case 12:
        sam.encipherOfflineData(bytes(in, 64), out);
        sam.decipherOfflineData(bytes(in, 64), out);
        break;
    case 13:
        sam.changeKeyPICC(in.ConsumeIntegral<uint8_t>(), 1, in.ConsumeBool(), 1, 0, 2, 0, Bytes(7, 1), out);
        break;
    default:
        sam.setDefaultPPS();
        sam.check();
        break;
    }
}

void harloSamOperation(NFC::Harlosam& sam, FuzzedDataProvider& in)
{
    Bytes out;
    // The selector runs from 0 to 16, and only 16 reaches the default.
    switch (in.ConsumeIntegralInRange<int>(0, 16)) {
    case 0: {
        NFC::Harlosam::Version version;
        sam.getVersion(version);
        break;
    }
    case 1: {
        NFC::Harlosam::SAMinfo info;
        sam.selectFile(info);
        sam.getAID(out);
        break;
    }
    case 2:
        sam.getHostSN(out);
        sam.getIssuerKeyVersion(out);
        sam.check();
        break;
    case 3:
        sam.authenticatePICCPart1(1, Bytes(8, 1), Bytes(8, 2), 1, 0, out);
        sam.authenticatePICCPart2(Bytes(8, 3));
        break;
    case 4:
        sam.initSAMforCardReload(1, Bytes(8, 1), Bytes(8, 2), 1, 0, in.ConsumeIntegral<uint8_t>(), out);
        sam.debitSAMforCardReload(1, 0, 2, Bytes(8, 1), Bytes(4, 2), Bytes(4, 3), Bytes(8, 4), Bytes(5, 5), out);
        break;
    case 5:
        sam.verifyMAC(bytes(in, 64));
        sam.generateMAC(bytes(in, 64), out);
        sam.generateMACforReload(bytes(in, 64), out);
        break;
    case 6: {
        NFC::Harlosam::SindRequest request;
        request.idEp = Bytes(8, 1);
        NFC::Harlosam::SindResponse response;
        sam.getSind(request, response);
        break;
    }
    case 7:
        sam.checkIssueCertUL48(1, 1, 0, Bytes(7, 1), Bytes(2, 2), Bytes(2, 3));
        sam.encryptDecryptData(1, 1, 0, Bytes(8, 1), in.ConsumeBool(), bytes(in, 64), out);
        break;
    case 8:
        sam.generateIssuerCert(1, 0, 1, bytes(in, 32), out);
        sam.encryptTpassData(1, 1, 0, 2, Bytes(7, 1), Bytes(4, 2), Bytes(12, 3), out);
        sam.decryptTpassData(1, 1, 0, Bytes(7, 1), Bytes(4, 2), Bytes(16, 3), out);
        break;
    case 9:
        sam.encryptTvalueData(1, 1, 0, 8, Bytes(7, 1), Bytes(4, 2), Bytes(4, 3), Bytes(12, 4), out);
        sam.decryptTvalueData(1, 1, 0, Bytes(7, 1), Bytes(4, 2), Bytes(16, 3), out);
        break;
    case 10:
        sam.encipherData(bytes(in, 600), out, 0);
        break;
    case 11:
        sam.decipherData(bytes(in, 600), out, in.ConsumeIntegralInRange<unsigned long>(0, 600));
        break;
    case 12: {
        NFC::Harlosam::SAMbalanceData balance;
        sam.getSAMbalance(balance);
        break;
    }
    case 13: {
        NFC::Harlosam::SAMinitData data;
        // The initialisation step is limited to 0 to 11.
        sam.initializeSAM(in.ConsumeIntegralInRange<uint8_t>(0, 11), data);
        sam.addUpdateKeySet(in.ConsumeBool(), in.ConsumeBool(), 1, Bytes(8, 1), 1, 2, 3, 4, 2, Bytes(56, 5), out);
        break;
    }
    case 14:
        sam.updateParameter(Bytes(8, 1), 2, Bytes(2, 3), Bytes(64, 4), Bytes(8, 5), Bytes(4, 6), Bytes(4, 7), out);
        sam.updateIssuer(Bytes(8, 1), 2, Bytes(4, 3), out);
        sam.onlineAuth(Bytes(8, 1), Bytes(8, 2), Bytes(4, 3), out);
        break;
    case 15: {
        NFC::Harlosam::SAMinitReloadData data;
        sam.initReloadSAM(in.ConsumeBool(), in.ConsumeIntegral<uint8_t>(), data);
        break;
    }
    default: {
        // Only the date, second signature and host random fields are set; the rest of the request
        // keeps its defaults.
        NFC::Harlosam::SAMreloadReq request;
        request.date = Bytes(7, 0x20);
        request.sign2 = Bytes(4, 1);
        request.hostRandom = Bytes(8, 2);
        NFC::Harlosam::SAMreloadResp response;
        sam.reloadSAM(in.ConsumeBool(), in.ConsumeIntegral<uint8_t>(), request, response);
        break;
    }
    }
}

// The SAM record as the SAM manager drives it: its identity is read when it
// is made, then it is checked, unlocked and personalised. The template and
// key entry reads are the MIFARE SAM's only.
void recordOperation(const std::shared_ptr<NFC::SAM>& sam, bool mifare, FuzzedDataProvider& in)
{
    // The record is rebuilt on every call, so only the SAM object's own state carries from one
    // operation to the next.
    RFID::SAM record(sam);
    const int op = in.ConsumeIntegralInRange<int>(0, 4);
    // MIFARE SAMs use `op` as is. A Harlo SAM keeps 0 and 1 and folds 2, 3 and 4 onto 0, 1 and 0,
    // so op 3 becomes unlock and op 4 becomes check. The Harlo SAM never reaches the template,
    // personalisation or isUnlockKey cases.
    switch (mifare || op < 2 ? op : op % 2) {
    case 0:
        record.check();
        record.info().toJson();
        break;
    case 1:
        // A fresh 16-byte key, built with both integer arguments 0, is offered on slot 0.
        record.unlock(0, std::make_shared<RFID::Key>(0, 0, Bytes(16, 0x00)));
        break;
    case 2:
        record.readTemplStr();
        record.isPersonalizationRequired("tmpl");
        break;
    case 3:
        record.personalize(0, personalisationStore());
        break;
    default:
        // The key's first constructor argument comes from the input; the rest match the unlock key
        // above.
        record.isUnlockKey(std::make_shared<RFID::Key>(in.ConsumeIntegral<uint8_t>(), 0, Bytes(16, 0x00)));
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initialiser lowers the log level once per process, not once per input, keeping
    // the SAM and card code's own lines quiet.
    static const bool quiet = [] {
        Log::setLevel(Log::Level::Error);
        return true;
    }();
    (void)quiet;

    FuzzedDataProvider in(data, size);
    Objects o;
    o.driver = std::make_shared<AnswerDriver>(in);
    // A single ISO14443 layer is passed to both the DESFire and the EV2 card.
    o.picc = std::make_shared<NFC::ISO14443>(o.driver);
    // Both SAMs use the same driver on different slots, so their answers come from the same stream
    // as the card's.
    o.mifare = std::make_shared<NFC::MifareSAM>(std::make_shared<NFC::ISO7816>(o.driver, 0),
                                                NFC::MifareSAM::ExpectedATR_AV2);
    o.harlo = std::make_shared<NFC::Harlosam>(std::make_shared<NFC::ISO7816>(o.driver, 1), NFC::Harlosam::ExpectedATR);
    const Bytes uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // Both card objects get the same UID and the same six fixed bytes.
    o.card = std::make_shared<NFC::DESFire>(o.picc, uid, Bytes{0x06, 0x75, 0x77, 0x81, 0x02, 0x80});
    o.ev2 = std::make_shared<NFC::DESFireEV2>(o.picc, uid, Bytes{0x06, 0x75, 0x77, 0x81, 0x02, 0x80});
    // The card's protection comes from one SAM kind, or from none.
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    // The SAM choice (0 to 2) is the first value taken off the end; 2 leaves both cards without a
    // SAM.
    case 0:
        o.card->assignMifareSAM(o.mifare);
        o.ev2->assignMifareSAM(o.mifare);
        break;
    case 1:
        o.card->assignHarlosam(o.harlo);
        o.ev2->assignHarlosam(o.harlo);
        break;
    default:
        break;
    }

    // The loop stops after MaxOperations or once the input is empty. Input is checked only before
    // each choice, so an operation can still start on an input it then exhausts, where every
    // further exchange fails.
    for (int n = 0; n < MaxOperations && in.remaining_bytes() > 0; ++n) {
        // The selector runs from 0 to 5; 4 and 5 drive the SAM records over the MIFARE and the
        // Harlo SAM.
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            desfireOperation(*o.card, in);
            break;
        case 1:
            ev2Operation(*o.ev2, o.mifare, in);
            break;
        case 2:
            mifareSamOperation(*o.mifare, in);
            break;
        case 3:
            harloSamOperation(*o.harlo, in);
            break;
        case 4:
            recordOperation(o.mifare, true, in);
            break;
        default:
            recordOperation(o.harlo, false, in);
            break;
        }
    }
    // Every result is discarded and 0 is always returned, so only crashes, hangs and leaks
    // register.
    return 0;
}
