#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// A raw, 8-bit clean byte channel over a Linux terminal device.
//
// Every operation runs on the caller's thread and reports failure by its
// result; the operating system's error number is kept for errorStr(). Nothing
// throws. A port belongs to one thread at a time and has no lock.
class SerialPort
{
public:
    SerialPort();
    // Puts back the settings found at open and closes the device.
    ~SerialPort();

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device (closing a port already open first) and configures it.
    // False on failure, with the port left closed and the error kept.
    // parity: 0 none, 1 even, 2 odd. readTimeoutMs as for setReadTimeout.
    bool open(const std::string& path, int baudrate, int readTimeoutMs = -1, int dataBits = 8,
              int stopBits = 1, int parity = 0);
    // Builds fresh raw settings, discards unread input and applies them at once.
    bool configure(int baudrate, int readTimeoutMs = -1, int dataBits = 8, int stopBits = 1,
                   int parity = 0);
    // True when the port was not open. Otherwise puts back the settings found
    // at open and closes the device; false when the close itself failed (the
    // descriptor is released all the same and must not be closed twice).
    bool close();
    bool isOpen() const;

    // Speeds outside the table (9600 and every lower rate included) give 9600.
    bool setBaudrate(int rate);
    bool getBaudrate(int& rate);

    // -1 blocks until a byte arrives, 0 returns at once, anything else waits
    // in tenths of a second (100 ms to 25.5 s) for a byte.
    bool setReadTimeout(int ms);
    // Reads the rule back into *ms; leaves it unchanged for a pair of VMIN
    // and VTIME that no time-out gives.
    bool getReadTimeout(int* ms);

    // The serial driver's low-latency flag; false where the driver has no
    // serial information (a pseudo-terminal, for one).
    bool setLowLatency(bool on);
    bool getLowLatency(bool& on);

    // Discards unread input and unsent output.
    bool flush();
    // Blocks until all output has been sent.
    bool drain();
    // Off waits until the transmitter is empty before RTS falls, at most 2 s
    // (then false with ETIMEDOUT and RTS left raised).
    bool SetRTS(bool on);

    int getUnderlying() const;
    int error() const;
    std::string errorStr() const;

    // One byte; false when it was not written.
    bool write(unsigned char byte);
    // One write call; the count the device accepted, 0 on failure.
    std::size_t writeBytes(const std::string& text);
    std::size_t writeBytes(const std::vector<unsigned char>& bytes);

    // One byte (0-255), or -1 on time-out, end of input or failure (no error kept).
    int read();
    // Reads until count bytes came or a read gave none; an empty vector on failure.
    std::vector<unsigned char> readBytes(std::size_t count);
    // One read of at most 250 bytes; the argument holds exactly the bytes
    // read. Their count, 0 on failure.
    std::size_t readBytes(std::vector<unsigned char>& bytes);
    std::size_t readBytes(std::string& text);
    // Bytes waiting to be read; 0 on failure.
    std::size_t available();

    // One line without its terminator; a carriage return and line feed pair
    // (either order) ends one line. Returns what came before a time-out, or
    // the first maxLength bytes of a longer line (the rest stays unread).
    std::string getline(std::size_t maxLength = std::string::npos);
    // Appends to text up to the delimiter, dropping other carriage returns
    // and line feeds; false when a read gave no byte first.
    bool getline(std::string& text, char delimiter);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};
