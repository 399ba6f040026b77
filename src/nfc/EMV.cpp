/*
 * Implements the EMV tag as a thin forwarder. read and write look up the driver behind the tag's
 * ISO14443 link and hand the call to the terminal through EMV_getToken or EMV_completeTransaction.
 * They then turn the driver's boolean and result code into one EMV::Error. errorstr maps a code to
 * fixed text through a table built once.
 */
#include "nfc/EMV.h"

#include "nfc/Driver.h"
#include "nfc/ISO14443.h"

#include <map>
#include <utility>

namespace NFC {

// Registers the tag with the base as Tag::EMV, so the type is fixed whatever the link or card
// data.
EMV::EMV(std::shared_ptr<ISO14443> link, const std::vector<uint8_t>& uid, const std::vector<uint8_t>& ats)
    : Tag(std::move(link), Tag::EMV, uid, ats)
{
}

EMV::~EMV() = default;

std::shared_ptr<EMV> EMV::make(std::shared_ptr<ISO14443> link, const std::vector<uint8_t>& uid,
                               const std::vector<uint8_t>& ats)
{
    // Moves the link into the new tag, so the factory keeps no extra reference to it.
    return std::make_shared<EMV>(std::move(link), uid, ats);
}

EMV::Error EMV::read(std::vector<std::string>& tokens)
{
    auto link = iso14443();
    // A missing link and a link without a driver both end in GeneralError, before any terminal
    // traffic.
    auto driver = link ? link->driver() : nullptr;
    if (!driver)
        return GeneralError;
    int result = 0;
    // A true answer is success whatever the driver left in result; tokens then hold what the
    // driver wrote.
    if (driver->EMV_getToken(tokens, result))
        return 0;
    // A failure must not read as success when the driver gave no code.
    return result != 0 ? result : GeneralError;
}

EMV::Error EMV::write(std::string& tripData, std::vector<std::string>& output)
{
    auto link = iso14443();
    auto driver = link ? link->driver() : nullptr;
    if (!driver)
        return GeneralError;
    int result = 0;
    // tripData is passed by reference, so any change the driver makes reaches the caller, on
    // failure too.
    if (driver->EMV_completeTransaction(tripData, output, result))
        return 0;
    // Same rule as read: a zero code on failure becomes GeneralError, so 0 means the driver
    // reported success.
    return result != 0 ? result : GeneralError;
}

std::string EMV::errorstr(Error code)
{
    // A function-local static, built on the first call only; there is no entry for 27.
    static const std::map<Error, std::string> Table = {
        {0, "None"},
        {1, "Transaction terminated buy USER"},
        {2, "Card not valid for transport acceptance"},
        {3, "Card parameters not defined"},
        {4, "Error in card parameters"},
        {5, "Error in table"},
        {6, "Cannot connect server"},
        {7, "Unknown card"},
        {8, "Insufficient privileges"},
        {9, "Invalid card"},
        {10, "Expired card"},
        {11, "Card not yet valid"},
        {12, "Amount too low"},
        {13, "Amount too high"},
        {14, "Same card used"},
        {15, "Error in service code"},
        {16, "Error on PIN Pad"},
        {17, "Transport key error"},
        {18, "Time for presenting the card has expired"},
        {19, "Authorization error"},
        {20, "Memory full"},
        {21, "Internal error"},
        {22, "Error in validator message"},
        {23, "Signs don't match"},
        {24, "EMV card - Not supported callback"},
        {25, "EMV card rejected after online auth"},
        {26, "EMV card from MENU"},
        {28, "Retry transaction"},
        {29, "EMV card blocked"},
        {30, "Terminal busy"},
        {31, "RFID reader error"},
        {32, "No denylist in terminal (Older than 24 hours)"},
        {33, "Card on denylist"},
        {34, "Internal error (TRANSPORT)"},
        {35, "JUST TOKEN, no TRANSACTION"},
        {36, "Card on denylist - User already informed"},
        {37, "ON_DENYLIST with time (Card has a time coupon on it)"},
        {38, "PSD2 SCA FALLBACK to CHIP (no Device CVM)"},
        {39, "PSD2 SCA 2nd TAP (on Device CVM)"},
        {200, "General Error"},
        {201, "Malformed Message"},
        {202, "Timeout Error"},
        {203, "Use Only One Card"},
        {204, "Tap Error. Try Again"},
        {205, "See Phone for Instructions"},
        {206, "Trip Data Too Big - Select Less Tickets"},
        {207, "No Tickets Selected - Select Tickets First"},
        {208, "AIDs Configuration Failure"},
        {209, "IO Error"},
    };
    // Example: errorstr(27) and errorstr(-1) find no entry and return "Unknown error".
    auto it = Table.find(code);
    return it == Table.end() ? "Unknown error" : it->second;
}

} // namespace NFC
