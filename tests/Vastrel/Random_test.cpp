#include "Vastrel/Random.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <vector>

using Bytes = std::vector<uint8_t>;

TEST(Random, GivesTheRequestedNumberOfBytes)
{
    for (int count : {0, -1, 1, 7, 8, 9, 10, 16, 33}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(static_cast<size_t>(count > 0 ? count : 0), Random::generate(count).size());
    }
    size_t unsignedCount = 12;
    EXPECT_EQ(12u, Random::generate(unsignedCount).size());
}

TEST(Random, FillsExactlyEightBytesAtAPointerOrOnAVector)
{
    uint8_t buffer[12];
    std::memset(buffer, 0xEE, sizeof(buffer));
    Random::generate(buffer + 2);
    EXPECT_EQ(0xEE, buffer[0]);
    EXPECT_EQ(0xEE, buffer[1]);
    EXPECT_EQ(0xEE, buffer[10]);
    EXPECT_EQ(0xEE, buffer[11]);

    Bytes data = {1, 2, 3};
    Random::generate(data);
    ASSERT_EQ(11u, data.size());
    EXPECT_EQ((Bytes{1, 2, 3}), Bytes(data.begin(), data.begin() + 3));
}

TEST(Random, DrawsDiffer)
{
    EXPECT_NE(Random::generate(8), Random::generate(8));
    EXPECT_NE(Random::generate(16), Random::generate(16));

    // One byte at a time: 64 draws of a fixed byte are all but impossible.
    bool changed = false;
    for (int i = 0; i < 64 && !changed; ++i) {
        uint8_t value = 0;
        Random::generate(value);
        changed = value != 0;
    }
    EXPECT_TRUE(changed);
}

// Challenges and key material need all 8 bits of each byte: no byte is
// forced to DES parity. Over 4096 bytes both parities and both values of the
// low bit occur unless a bit is fixed.
TEST(Random, EveryBitIsRandom)
{
    Bytes data = Random::generate(4096);
    size_t oddParity = 0, lowBitSet = 0;
    uint8_t orAll = 0, andAll = 0xFF;
    for (uint8_t b : data) {
        oddParity += std::bitset<8>(b).count() % 2;
        lowBitSet += b & 1;
        orAll |= b;
        andAll &= b;
    }
    EXPECT_GT(oddParity, 0u);
    EXPECT_LT(oddParity, data.size());
    EXPECT_GT(lowBitSet, 0u);
    EXPECT_LT(lowBitSet, data.size());
    EXPECT_EQ(0xFF, orAll);
    EXPECT_EQ(0x00, andAll);
}
