#pragma once
// IPC::TCP::Protocol: frames of the TCP command protocol.

#include "Vastrel/Date.h"
#include "Vastrel/DateTime.h"
#include "Vastrel/TCPClient.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace IPC {
namespace TCP {

// A frame is L (the byte count before the checksum, itself included), the
// opcode, the direction (0x00 from the host, 0x04 from us), the payload and
// a 16-bit checksum: (0x10000 - (8-bit sum of bytes 0 to L-1)) & 0xFFFF,
// high byte first. Numbers are big-endian; a date is day, month, year (16
// bits); a date-time the date then hour, minute, second.
//
// Stateless operations over a connected client, on the calling thread. The
// caller keeps two frames from being written to one connection at once:
// receive holds sendLock, when given, around its ACK or NACK. A frame that
// cannot be sent whole (the host stopped reading past the client's write
// time-out) closes the connection, so that the host never sees half a frame
// followed by another. Nothing here throws on any bytes a peer sends.
class Protocol
{
public:
    static constexpr uint8_t Ack = 0xD0;
    static constexpr uint8_t Nack = 0xD1;
    // Each receive call on the socket waits at most this long.
    static constexpr int ReadTimeoutMs = 200;

    struct Packet {
        uint64_t length = 0;
        int32_t opcode = 0;
        int32_t direction = 0;
        std::vector<uint8_t> data;
        uint16_t checksum = 0;
    };

    struct CardInfo {
        std::vector<uint8_t> uid;
        int32_t userGroup = 0;
        std::string passengerName;
        std::string studentSN;
        Date expiryDate;
        uint32_t balance = 0;
        bool blocked = false;
        Date blockDate;
        uint16_t logSize = 0;
        uint16_t logCapacity = 0;
    };

    struct CardLogEntry {
        int32_t amount = 0;
        std::string terminalID;
        DateTime timestamp;
    };

    static uint16_t checksum(const std::vector<uint8_t>& bytes);

    // Reads one host frame: the length byte (nothing sent and false when none
    // comes within 200 ms or the connection ended), then L + 1 bytes. An
    // incomplete frame, L = 255, a wrong checksum, L below 3, an opcode below
    // 0xE0 other than ACK and NACK, or a direction other than 0: NACK and
    // false. Otherwise ACK, the packet filled, true.
    static bool receive(TCPClient& client, Packet& packet, std::mutex* sendLock = nullptr);

    // Payload readers: false, with no output written, when the payload is
    // shorter than its layout; bytes beyond it are ignored. Texts of Debit
    // and Credit keep all 5 bytes; Personalize texts end at a zero byte.
    static bool readDebitCmd(const Packet& p, DateTime& timestamp, uint8_t& tickets, uint32_t& valuePerTicket,
                             std::string& terminalID, uint32_t& routeID);
    static bool readCreditCmd(const Packet& p, DateTime& timestamp, Date& expiryDate, uint32_t& amount,
                              std::string& terminalID);
    static bool readPersonalizeCmd(const Packet& p, int& cardType, std::string& passengerName,
                                   std::string& studentSN, Date& expiryDate);
    static bool readBlockCmd(const Packet& p, Date& blockDate, int& reason);
    static bool readBuzzerCmd(const Packet& p, int& kind);
    static bool readLogEntryCmd(const Packet& p, uint64_t& index);
    static bool readUnlockSAMCmd(const Packet& p, int& first, int& second, int& third, std::vector<uint8_t>& data);
    // True when the payload is empty.
    static bool readResetCmd(const Packet& p);
    static bool readSearchCmd(const Packet& p);
    static bool readGetInfoCmd(const Packet& p);
    static bool readGetVersionCmd(const Packet& p);
    static bool readFormatCmd(const Packet& p);

    // Answers; each writes one whole frame.
    static void sendErrorResp(TCPClient& client, int code, const std::vector<uint8_t>& data);
    static void sendErrorResp(TCPClient& client, int code);
    static void sendCardFoundResp(TCPClient& client, const CardInfo& info);
    static void sendCardInfoResp(TCPClient& client, const CardInfo& info);
    static void sendLogEntryResp(TCPClient& client, const CardLogEntry& entry, uint64_t index);
    static void sendVersionResp(TCPClient& client, const std::string& version);
    static void sendDebitOKResp(TCPClient& client);
    static void sendCreditOKResp(TCPClient& client);
    static void sendPersonalizeOKResp(TCPClient& client);
    static void sendBlockOKResp(TCPClient& client);
    static void sendFormatOKResp(TCPClient& client);
    static void sendUnlockSAMOKResp(TCPClient& client);

    // The frame of opcode and payload, checksum included.
    static std::vector<uint8_t> frame(uint8_t opcode, const std::vector<uint8_t>& data);
};

} // namespace TCP
} // namespace IPC
