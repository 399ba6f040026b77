#include "Vastrel/Random.h"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace {

// Full 8 random bits per byte: these bytes become challenges and key
// material, so no bit is spent on DES parity here.
void fill(uint8_t* data, std::size_t count)
{
    if (count == 0)
        return;
    if (count > static_cast<std::size_t>(INT_MAX) || RAND_bytes(data, static_cast<int>(count)) != 1)
        throw std::runtime_error("Random generator failed");
}

} // namespace

std::vector<uint8_t> Random::generate(int count)
{
    if (count <= 0)
        return {};
    std::vector<uint8_t> bytes(static_cast<std::size_t>(count));
    fill(bytes.data(), bytes.size());
    return bytes;
}

void Random::generate(std::vector<uint8_t>& data)
{
    uint8_t block[8];
    fill(block, sizeof(block));
    data.insert(data.end(), block, block + sizeof(block));
}

void Random::generate(uint8_t* data)
{
    fill(data, 8);
}

void Random::generate(uint8_t& value)
{
    fill(&value, 1);
}
