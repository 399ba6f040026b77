// The card search over the side channel's notifications.
#include "drivers/Ruzav/SideChannelReader.h"

#include "drivers/Ruzav/SideChannelTransport.h"
#include "drivers/Ruzav/TokenMask.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"

namespace RuzavReader {

namespace {

using Bytes = std::vector<uint8_t>;

// Notification codes.
constexpr uint8_t Idle = 0x01;
// Display states 3 to 7, 9 and 10 end a search (see endsSearch); the others, for example 1, 2 and
// 8, are read past and the search goes on.
constexpr uint8_t DisplayState = 0x03;
constexpr uint8_t CardNotice = 0x38;
constexpr uint8_t EMVcardNotice = 0x50;
constexpr uint8_t ErrorNotice1 = 0x51;
constexpr uint8_t ErrorNotice2 = 0x52;
constexpr uint8_t TapResultNotice = 0x53;

// NFC::Tag::Type values.
constexpr int TypeISO14443B = 2;
constexpr int TypeUltralight = 64;
constexpr int TypeDESFire = 256;
constexpr int TypeEMV = 512;

// searchTag tests this only after a message that ended nothing, so a steady stream of unrelated
// notifications cannot keep it waiting without limit.
constexpr long FailSafeSeconds = 10;

bool endsWith(const Bytes& b, const Bytes& tail)
{
    // The size test comes first so that b.end() minus the tail length never points before the
    // start; an empty tail always matches.
    return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
}

bool isNotification(const std::shared_ptr<SideChannelMsg>& msg, uint8_t code)
{
    Bytes c = msg->popTAG(TAGs::Command);
    // A message that carries a Status tag is an answer to a command, so only a status-less message
    // whose first Command byte equals code counts as the notification.
    return !msg->hasTAG(TAGs::Status) && !c.empty() && c[0] == code;
}

bool endsSearch(int state)
{
    return state == 3 || state == 4 || state == 5 || state == 6 || state == 7 || state == 9 || state == 10;
}

} // namespace

int SideChannelReader::displayState(int state, int& type, int& result, bool nonEMVdropped)
{
    // Each state reports a bank card except state 4 after a dropped non-bank card; states 5, 7 and
    // 10 land in the default and give GeneralError.
    type = TypeEMV;
    switch (state) {
    case 3:
        Log::error("[Ruzav] Send UseOneCard error");
        result = UseOneCard;
        return EMVcardDetected;
    case 4:
        Log::error("[Ruzav] Error 'Attach another card' received");
        // After a dropped card, the DESFire type and a direct GeneralError return keep the caller
        // from treating it as a bank-card outcome; result is left as it was.
        if (nonEMVdropped) {
            Log::error("[Ruzav] Set 'type = MIFARE_DESFire' to suppress UI message and return GeneralError");
            type = TypeDESFire;
            return GeneralError;
        }
        Log::error("[Ruzav] Send GeneralError");
        result = GeneralError;
        return EMVcardDetected;
    case 6:
        Log::error("[Ruzav] Send SeePhone error");
        result = SeePhone;
        return EMVcardDetected;
    case 9:
        Log::error("[Ruzav] Send TapError error");
        result = TapError;
        return EMVcardDetected;
    default:
        Log::error("[Ruzav] Send GeneralError error");
        result = GeneralError;
        return EMVcardDetected;
    }
}

int SideChannelReader::cardRecord(const Bytes& d, int& type, Bytes& uid, Bytes& ats)
{
    Log::info("[Ruzav] Non EMV card detected");
    if (d.size() < 11) {
        Log::error("[Ruzav] Malformed Non EMV card message received");
        return MalformedMessage;
    }
    // 4 unused bytes, n and the UID, m and m unused bytes, a and the ATS.
    const std::size_t n = d[4];
    // Worked case: an 11-byte record with n = 4 puts the UID in bytes 5 to 8, m at 9 and a at 10;
    // with m = 0 and a = 0, atsEnd is 11, which fits.
    const std::size_t mAt = 5 + n;
    // A length byte that lies past the record makes the next position one beyond the end, so
    // atsEnd then exceeds the size and the record is rejected instead of read out of range.
    const std::size_t aAt = mAt < d.size() ? mAt + 1 + d[mAt] : d.size();
    const std::size_t atsEnd = aAt < d.size() ? aAt + 1 + d[aAt] : d.size() + 1;
    if (atsEnd > d.size()) {
        Log::error("[Ruzav] Malformed Non EMV card message received (lengths past its end)");
        return MalformedMessage;
    }
    uid.insert(uid.end(), d.begin() + 5, d.begin() + static_cast<long>(mAt));
    // The last byte is the default type; the known tails below replace it with a tag type, and
    // only the DESFire tails keep the ATS.
    type = d.back();
    bool withAts = false;
    if (endsWith(d, {0x01, 0x40}) || endsWith(d, {0x02, 0x04, 0x00})) {
        type = TypeUltralight;
        Log::info("[Ruzav] UL card detected");
    } else if (endsWith(d, {0x01, 0x01}) || endsWith(d, {0x02, 0x01, 0x0A})) {
        type = TypeDESFire;
        withAts = true;
        Log::info("[Ruzav] DESFire card detected");
    } else if (endsWith(d, {0x02, 0x01, 0x0B})) {
        type = TypeISO14443B;
        Log::info("[Ruzav] ISO14443_4B card detected");
    }
    if (withAts)
        ats.insert(ats.end(), d.begin() + static_cast<long>(aAt + 1), d.begin() + static_cast<long>(atsEnd));
    return nonEMVcardDetected;
}

int SideChannelReader::tapResult(const Bytes& d, int& result, std::string& token)
{
    // Bytes 1 and 2 hold the tap status and byte 3 the token length, which is only logged; the
    // token is every byte from 4 on.
    if (d.size() < 3) {
        Log::error("[Ruzav] No token received ===> Return MalformedMessage!");
        result = MalformedMessage;
        return EMVcardDetected;
    }
    if (d[1] != 0 || d[2] != 0) {
        // A non-zero status becomes 256 minus byte 2: byte 2 = 0xFE gives 2, and byte 2 = 0 with
        // byte 1 set gives 256.
        result = 256 - d[2];
        Log::error("[Ruzav] Error %d received in 'Tap Result'", result);
    } else {
        Log::info("[Ruzav] Card OK! ===> Return Success");
        result = Success;
    }
    if (d.size() < 4) {
        Log::error("[Ruzav] No token received ===> Return MalformedMessage!");
        // An error already in result is kept; only a success without a token turns into
        // MalformedMessage.
        if (result == Success)
            result = MalformedMessage;
        return EMVcardDetected;
    }
    Log::info("[Ruzav] Token size: %d", d[3]);
    if (d.size() < 5) {
        Log::error("[Ruzav] Token NOT present in Tap Result ===> Return MalformedMessage!");
        if (result == Success)
            result = MalformedMessage;
        return EMVcardDetected;
    }
    token = String::toHex(d.data() + 4, d.size() - 4);
    Log::info("[Ruzav] EMVtoken received: %s", maskedToken(token).c_str());
    return EMVcardDetected;
}

int SideChannelReader::bankCard(int& type, int timeoutMs, int& result, std::string& token)
{
    Log::info("[Ruzav] EMV card detected ===> Wait %d ms for 'Tap Result' notification...", timeoutMs);
    type = TypeEMV;
    // Only one further notification is read; silence for timeoutMs, or anything other than a Tap
    // Result or display state 3, 6 or 9, is reported as a DESFire card.
    auto msg = m_transport.receive(timeoutMs);
    if (!msg) {
        Log::error("[Ruzav] Timeout waiting for 'Tap Result'");
        Log::error("[Ruzav] Not supported DESFIRE card detected after timeout ===> Return nonEMVcardDetected");
        type = TypeDESFire;
        return nonEMVcardDetected;
    }
    Bytes code = msg->popTAG(TAGs::Command);
    Bytes data = msg->popTAG(TAGs::Data);
    if (isNotification(msg, TapResultNotice))
        return tapResult(data, result, token);
    if (isNotification(msg, DisplayState)) {
        // An empty display state returns with result as searchTag set it, Success, and no token.
        if (data.empty())
            return EMVcardDetected;
        Log::info("[Ruzav] 'Display State' received with state: 0x%02X", data[0]);
        if (data[0] == 3 || data[0] == 6 || data[0] == 9)
            return displayState(data[0], type, result, false);
        Log::error("[Ruzav] Not supported DESFIRE card detected ===> Return nonEMVcardDetected");
        type = TypeDESFire;
        return nonEMVcardDetected;
    }
    Log::error("[Ruzav] Command 0x%02X received while waiting for 'Tap Result'!", code.empty() ? 0 : code[0]);
    Log::error("[Ruzav] Not supported DESFIRE card detected after unknown cmd ===> Return nonEMVcardDetected");
    type = TypeDESFire;
    return nonEMVcardDetected;
}

int SideChannelReader::searchTag(int& type, Bytes& uid, Bytes& ats, int timeoutMs, int& result, std::string& token,
                                 bool nonEMVdropped)
{
    // result and token are reset before the loop, so any return leaves them at Success and empty
    // unless a handler sets them.
    const double start = m_timing.monotonicMillis();
    result = Success;
    token.clear();
    for (;;) {
        // elapsed is taken before the wait, so the fail-safe test below counts the time only up to
        // the start of this receive.
        long elapsed = m_timing.elapsedSeconds(start);
        auto msg = m_transport.receive(timeoutMs);
        int check = checkMsgResponse(msg);
        // A receive time-out returns without a log; other failures are logged first.
        if (check != Success) {
            if (check != Timeout)
                Log::error("[Ruzav] Error %d occurred while receiving message", check);
            return check;
        }
        Bytes data = msg->popTAG(TAGs::Data);
        // Display state is tested first, so a state that ends the search wins over the notice
        // kinds below; other states fall through and the loop reads on.
        if (isNotification(msg, DisplayState) && !data.empty() && endsSearch(data[0])) {
            Log::error("[Ruzav] State %d received in 'Display State' command", data[0]);
            // The restart hook runs before displayState, so it also runs when state 4 returns
            // GeneralError for a dropped card.
            if (m_SAMcmdTimeout && data[0] == 4) {
                Log::error("[Ruzav] State 0x04 received after SAM command timeout ===> RESTART RFID!");
                if (m_restart)
                    m_restart();
            }
            return displayState(data[0], type, result, nonEMVdropped);
        }
        if (isNotification(msg, CardNotice))
            return cardRecord(data, type, uid, ats);
        if (isNotification(msg, EMVcardNotice))
            return bankCard(type, timeoutMs, result, token);
        if (isNotification(msg, ErrorNotice1) || isNotification(msg, ErrorNotice2)) {
            Log::error("[Ruzav] Error notification received:");
            return TapError;
        }
        if (elapsed > FailSafeSeconds) {
            Log::error("[Ruzav] Fail-Safe timeout occurred while waiting for card");
            return Timeout;
        }
    }
}

bool SideChannelReader::getIdleMessages(int timeoutMs)
{
    // Each of the ten reads waits a tenth of timeoutMs, e.g. 500 ms gives 50 ms reads; below 10 ms
    // the wait is 0, which the transport raises to 1 ms.
    const int wait = timeoutMs / 10;
    bool idleSeen = false;
    bool stateSeen = false;
    bool cardSeen = false;
    // Reading stops early once both an Idle with data 2 and a display state 1 have come; failed or
    // empty messages still use up one of the ten reads.
    for (int i = 0; i < 10 && !(idleSeen && stateSeen); ++i) {
        auto msg = m_transport.receive(wait);
        if (checkMsgResponse(msg) != Success)
            continue;
        Bytes data = msg->popTAG(TAGs::Data);
        if (data.empty())
            continue;
        if (isNotification(msg, Idle) && data[0] == 2) {
            idleSeen = true;
        } else if (isNotification(msg, DisplayState) && data[0] == 1) {
            stateSeen = true;
        } else if (isNotification(msg, CardNotice)) {
            Log::error("[Ruzav] NonEMVcardPresent message received outside searchTag()");
            cardSeen = true;
        }
    }
    // Idle and display-state messages are consumed here; only a card notice changes the answer.
    return cardSeen;
}

} // namespace RuzavReader
