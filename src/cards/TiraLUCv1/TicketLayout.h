#pragma once
// TiraLUCv1::Layout: where the sections of the ticket's 128-byte record lie, and the byte helpers its parts share.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace TiraLUCv1 {
namespace Layout {

using Bytes = std::vector<uint8_t>;

// Byte n of the record lies in page FirstPage + n / 4.
constexpr int FirstPage = 4;
constexpr int LastPage = 35;
constexpr size_t PassBlock = 12;
constexpr size_t PlainTrans = 28;
constexpr size_t PlainTransCheck = 67;
constexpr size_t TripBlock = 68;
constexpr size_t TripBlockCheck = 75;
constexpr size_t ValueBlock = 84;
constexpr size_t BackupBlock = 100;
constexpr size_t ReloadData = 116;
// An enciphered block, and the plain bytes of TPASS and TVALUE in it.
constexpr size_t BlockSize = 16;
constexpr size_t PlainBlockSize = 12;

// 4 bytes, most significant first.
inline Bytes bigEndian(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// n bytes from at; the caller has checked the length.
inline Bytes slice(const Bytes& b, size_t at, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// Overwrites bytes that held a password or a plain block.
inline void wipe(Bytes& b)
{
    std::fill(b.begin(), b.end(), 0);
}

} // namespace Layout
} // namespace TiraLUCv1
