/*
 * Holds the contact link, answer to reset and type of one SAM, and sends ISO/IEC 7816-3 protocol
 * and parameter selection over the link.
 */
#include "nfc/SAM.h"

#include "nfc/ISO7816.h"

#include <utility>

namespace NFC {

SAM::SAM(std::shared_ptr<ISO7816> link, const std::vector<uint8_t>& atr, Type type)
    : m_link(std::move(link)), m_type(type), m_atr(atr)
{
}

SAM::~SAM() = default;

std::shared_ptr<SAM> SAM::make(std::shared_ptr<ISO7816> link, const std::vector<uint8_t>& atr, Type type)
{
    return std::make_shared<SAM>(std::move(link), atr, type);
}

int SAM::slot() const
{
    return m_link ? m_link->slot() : -1;
}

SAM::Type SAM::type() const
{
    return m_type;
}

const std::vector<uint8_t>& SAM::atr() const
{
    return m_atr;
}

bool SAM::check()
{
    // The generic SAM has no check of its own and reports success without device traffic.
    return true;
}

bool SAM::setDefaultPPS()
{
    return true;
}

bool SAM::setPPS(Protocol protocol, const uint8_t* pps1)
{
    if (!m_link)
        return false;

    // ISO/IEC 7816-3 PPS: PPSS, PPS0 (bit 4 announces PPS1), [PPS1], PCK
    // making the XOR of all bytes zero.
    std::vector<uint8_t> request;
    request.push_back(0xFF);
    if (pps1) {
        uint8_t pps0 = static_cast<uint8_t>(protocol) | 0x10;
        request.push_back(pps0);
        request.push_back(*pps1);
        // PCK is the XOR of the bytes before it. For example, pps0 0x11 with PPS1 0x11 gives PCK
        // 0xFF ^ 0x11 ^ 0x11 = 0xFF, and pps0 0x01 alone gives 0xFE.
        request.push_back(static_cast<uint8_t>(0xFF ^ pps0 ^ *pps1));
    } else {
        uint8_t pps0 = static_cast<uint8_t>(protocol);
        request.push_back(pps0);
        request.push_back(static_cast<uint8_t>(0xFF ^ pps0));
    }

    // transceive takes the request by non-const reference, so this copy keeps the exact bytes sent
    // for the echo comparison.
    std::vector<uint8_t> sent = request;
    std::vector<uint8_t> answer;
    if (!m_link->transceive(request, answer))
        return false;
    // The card accepts by echoing the request unchanged.
    return answer == sent;
}

} // namespace NFC
