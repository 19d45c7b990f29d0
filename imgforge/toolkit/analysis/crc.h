// The checksum of the crc operation, for its tests and its benchmark.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgforge::toolkit::analysis::crc {

// Entry i of the checksum's byte table (the CRC-16/ARC of the byte i).
std::uint16_t byte_table_entry(unsigned i);

// The checksum c carried over n bytes.
std::uint16_t update(std::uint16_t c, const unsigned char* bytes, std::size_t n);

// The checksum C and the additive sum S (mod 2^28) of image mode.
struct Sums {
    std::uint16_t c = 0;
    std::uint32_t s = 0;
    void add(const unsigned char* bytes, std::size_t n);
    // The bytes that hold bits bits from bytes, the last one's bits past them taken as 0.
    void add_segment(const unsigned char* bytes, std::uint64_t bits);
    // Feeds S's four bytes, least significant first, into C.
    void finish_with_sum();
};

}  // namespace imgforge::toolkit::analysis::crc
