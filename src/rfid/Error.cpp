/*
 * Gives the card layer's error value its text and its JSON form. In what(), a stored message
 * always wins. Only an empty message falls back to a fixed table, which covers the card manager's
 * own codes and the SAM's status and host codes; any other code gives the text of UnknownError.
 * toJson writes the stored fields as they are, so its output can differ from what(). clone gives a
 * heap copy that callers share by pointer.
 */
#include "rfid/Error.h"

#include <map>

namespace RFID {

// Nothing is checked: any int code is kept, including codes that the table does not list.
Error::Error(int code, const std::string& message, const nlohmann::json& samMetadata)
    : m_code(code), m_message(message), m_samMetadata(samMetadata)
{
}

// The returned reference points either into this object's message or into the static table. It
// therefore stays valid only until this Error is destroyed or assigned to.
const std::string& Error::what() const
{
    // Built once, under the runtime's one-time initialisation; read-only after.
    static const std::map<int, std::string> Default = {
        {NoError, "No error"},
        {DeviceIOError, "Device I/O error"},
        {DeviceNotInitialized, "Device not initialized"},
        {DeviceRFNotEnabled, "Device RF not enabled"},
        {InvalidState, "Cannot execute in current state"},
        {CommandTimeout, "Command timeout"},
        {CardNotPresent, "Card not present"},
        {UnknownCardTemplate, "Unknown card template"},
        {CardReadWriteError, "Card read/write error"},
        {NoActiveSAM, "No active SAM"},
        {SAMCmdNotSupported, "SAM Command is not supported"},
        {InvalidParameter, "Invalid or missing command parameter"},
        {InvalidKeySize, "Invalid key size"},
        {UnknownError, "Unknown error"},
        // Result codes of the Harlo SAM: ISO/IEC 7816-4 status words, the
        // integrator's transaction status words and the SAM link's host codes.
        {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
        {0x6401, "RC52x/RC663 interface error."},
        {0x6502, "SAM Key reference invalid."},
        {0x6503, "SAM Key usage counter number invalid."},
        {0x6581, "EEPROM high voltage failure. SAM permanently disabled."},
        {0x6700, "Wrong length of the APDU or wrong Lc byte."},
        {0x6883, "Final chained command expected; running command aborted, new command ignored."},
        {0x6981, "Command incompatible with file structure."},
        {0x6982, "Security status not satisfied (cryptogram incorrect)."},
        {0x6983, "Authentication method blocked."},
        {0x6984, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
        {0x6985, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
        {0x6986, "Command not allowed in current conditions."},
        {0x6988, "MAC Error."},
        {0x6A80, "Incorrect parameters in the command data field or incorrect APDU framing."},
        {0x6A81, "Function not supported."},
        {0x6A82, "File not found."},
        {0x6A83, "Record not found."},
        {0x6A84, "There is insufficient memory space in record or file."},
        {0x6A85, "Lc inconsistent with TLV structure."},
        {0x6A86, "Incorrect value for parameter P1 and/or P2."},
        {0x6C00, "Incorrect Le value."},
        {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
        {0x6E00, "Class not supported."},
        {0x6F00, "No precise diagnosis."},
        {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
        {0x9101, "Incorrect data."},
        {0x9103, "Command order error."},
        {0x9104, "Transaction count exceeded."},
        {0x9105, "Duplication process error(Parameter update, PIN Update)."},
        {0x910B, "Chargeable amount exceeded."},
        {0x910C, "HSAM balance is insufficient."},
        {0x910D, "Transaction amount error."},
        {0x9110, "Unregistered algorithm."},
        {0x9111, "Key version inconsistence."},
        {0x9112, "Algorithm error."},
        {0x9113, "Encrypted/Decrypted data length."},
        {0x9114, "TRT value error by transaction type."},
        {0x9120, "Transaction status error"},
        {0x9131, "CERTISSUE error"},
        {0x9132, "CERTTRANS error"},
        {0x9133, "CERTLOAD error"},
        {0x9141, "Inconsistence between TYPESAM and command use"},
        {0x9151, "Pass applicable Zone error"},
        {0x9152, "Pass remaining count error"},
        {0x9153, "Pass in use"},
        {0x9154, "Error in amount before UL"},
        {0x9155, "Error in transaction count before UL"},
        {0x9156, "UL transaction amount error"},
        {0x9157, "UL EV1 PACK verification error"},
        {0x9158, "CSN inconsistent error"},
        {0x9159, "UL128 remaining count integrity error"},
        {0x915A, "UL128 remaining balance integrity error"},
        {0x915B, "Inconsistence error between UL128 data and card data"},
        {0x915C, "UL128 pass remained data error"},
        {0x91A1, "IDCENTER error"},
        {0x91A2, "IDCENTER is not exist in the HSAM"},
        {0x91A3, "Data element over flow error"},
        {0xFF01, "APDU transmit failed or no response received."},
        {0xFF02, "Received APDU data has wrong size."},
        {0xFF03, "ICC not present in selected slot."},
        {0xFF04, "ICC power on/off failed."},
        {0xFF05, "Set Protocol Parameter Selection (PPS) failed."},
        {0xFF06, "Set Communication settings failed."},
        {0xFF07, "Unexpected Answer-to-Reset received."},
        {0xFF08, "SAM authentication failed, received RndA does not match calculated RndA."},
    };
    // The message is tested first, so a code with table text, such as 0x6700, still reports the
    // caller's own message when one was given.
    if (!m_message.empty())
        return m_message;
    // The card manager's codes run from 0 to 900 and the SAM codes start at 0x6400 (25600), so the
    // two groups never share a key.
    auto it = Default.find(m_code);
    if (it != Default.end())
        return it->second;
    // UnknownError is in the table, so at() cannot throw here; code 0x1234, for instance, reads as
    // "Unknown error".
    return Default.at(UnknownError);
}

nlohmann::json Error::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    // The code goes out as a plain decimal number, so 0x6982 appears as 27010.
    j["code"] = m_code;
    // The raw message is written. An Error made with an empty message gives an empty what field
    // here, even though what() returns the table text.
    j["what"] = m_message;
    return j;
}

std::shared_ptr<Error> Error::clone() const
{
    // Copy-constructs a new Error from this one: code, message and metadata are duplicated, and
    // later changes to either object do not reach the other.
    return std::make_shared<Error>(*this);
}

} // namespace RFID
