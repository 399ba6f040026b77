#pragma once

#include <cstdint>
#include <vector>

// Random bytes from the crypto library's generator (OpenSSL RAND_bytes),
// suitable for challenges and key material. The bytes carry no DES parity;
// code that makes a DES key sets parity itself.
// The generator is shared by the process and serialises its own use.
// Every member throws std::runtime_error in the unlikely case that the
// generator cannot deliver (never returns bytes that are not random).
class Random
{
public:
    Random() = delete;

    // count random bytes; a count of 0 or less gives none.
    static std::vector<uint8_t> generate(int count);
    // Appends 8 random bytes to data.
    static void generate(std::vector<uint8_t>& data);
    // Writes 8 random bytes at data.
    static void generate(uint8_t* data);
    // Sets one byte to a random value.
    static void generate(uint8_t& value);
};
