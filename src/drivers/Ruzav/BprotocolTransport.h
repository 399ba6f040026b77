#pragma once
// RuzavReader::BprotocolTransport: B-protocol and N-protocol datagrams over UDP.

#include "drivers/Ruzav/BprotocolMsg.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class UDPClient;
class UDPServer;

namespace RuzavReader {

// One datagram is STX, a 36-character header, the body and ETX. Sends
// through the client (connected to the terminal by the driver) and receives
// on the server (bound by the driver). Only datagrams from the address the
// client is connected to count as the terminal's; others are dropped. No
// lock: one caller at a time.
class BprotocolTransport
{
public:
    static constexpr std::size_t HeaderLength = 36;
    static constexpr std::size_t MaxDatagram = 4096;

    BprotocolTransport(UDPClient& client, UDPServer& server);

    // Drops datagrams already waiting, then sends msg as one datagram.
    // False (logged) when the send failed.
    bool transmit(const std::shared_ptr<BprotocolMsg>& msg);
    // Waits up to timeoutMs for the terminal's next datagram; empty on a
    // time-out, a receive error or a datagram of 37 bytes or fewer. Every
    // datagram of 38 bytes or more teaches the terminal identifier.
    std::shared_ptr<BprotocolMsg> receive(int timeoutMs);
    // transmit, then receive; empty when the send failed.
    std::shared_ptr<BprotocolMsg> transceive(const std::shared_ptr<BprotocolMsg>& msg, int timeoutMs);

    void getTerminalId(std::string& out) const { out = m_terminalId; }
    std::string prepareHeader(const std::shared_ptr<BprotocolMsg>& msg, std::size_t bodyLength) const;
    // Four debug lines; the value of the token field is masked.
    static void printBprotocolMsg(const std::vector<uint8_t>& bytes, const std::string& label);

    // The raw bytes of the terminal's next datagram (traced "RX"); empty on a
    // time-out or error. Datagrams from other senders or longer than
    // MaxDatagram are dropped and the wait goes on.
    std::vector<uint8_t> readBytes(int timeoutMs);
    // Sends bytes as one datagram as they are.
    bool writeBytes(const std::vector<uint8_t>& bytes);

private:
    void dropPending();

    UDPClient& m_client;
    UDPServer& m_server;
    std::string m_terminalId = std::string(8, ' ');
};

} // namespace RuzavReader
