#pragma once
// PRS: the Elatec TWN4 simple protocol over a serial or USB serial line.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SerialPort;

// One command at a time: frames a function code and its parameters in the
// module's mode (binary or ASCII, each with or without CRC), sends it, reads
// the single reply and hands back its result byte and data. No locks: the
// owner keeps callers apart. Every exchange blocks for at most about one
// second per read (100 ms while the mode is being detected).
class PRS
{
public:
    // Bit 0 ASCII, bit 1 binary, bit 4 CRC.
    enum Mode : int {
        Detect = 0, // constructor argument only
        Ascii = 1,
        Binary = 2,
        AsciiCrc = 0x11,
        BinaryCrc = 0x12,
        Undetected = 255, // framed as Ascii
    };

    // Opens the line at 115200 8N1 (the result is not checked: a dead line
    // shows as failed exchanges) and, for Detect, probes the module's mode,
    // which blocks for up to about 0.4 s.
    PRS(const std::string& path, Mode mode = Detect);
    ~PRS();

    PRS(const PRS&) = delete;
    PRS& operator=(const PRS&) = delete;

    Mode mode() const { return m_mode; }

    // One command. -1 when the exchange failed, -2 on a CRC mismatch (data
    // untouched), else the reply's result byte; data, when given, then holds
    // the reply's data bytes, whatever the result byte.
    int xfer(uint16_t code, const std::vector<uint8_t>* params = nullptr, std::vector<uint8_t>* data = nullptr);

    // One exchange of a ready frame (CRC included). 0 with the raw reply
    // (result byte, data, CRC), -1 on failure.
    int xferBinary(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply);
    int xferAscii(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply);

    // CRC-16/MCRF4XX: reflected 0x1021, start 0xFFFF, no final XOR.
    static uint16_t CRC(const std::vector<uint8_t>& bytes);
    static uint16_t CRC(uint16_t crc, uint8_t byte);

    // Probes the four modes in turn; Undetected when none answers.
    Mode detectMode();

private:
    static bool isBinary(int mode) { return (mode & ~0x10) == Binary; }
    static bool hasCrc(int mode) { return mode == AsciiCrc || mode == BinaryCrc; }

    std::unique_ptr<SerialPort> m_port;
    Mode m_mode = Undetected;
};
