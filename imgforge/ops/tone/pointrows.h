// The row kernels of the point operations (trc's tables, threshold's compares, solidcolor's
// mask expansion). Each takes the path it runs on, so that tests run every path the
// processor has against the portable one; every path gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imgforge::tone {

enum class PointPath {
    portable,  // plain C++ loops
    avx2,      // 256-bit integer unit
    avx512,    // AVX-512 with byte permutes (VBMI)
};

// The path of this process: the engine's vector unit, with the byte permutes where
// convpipe::ip::byte_permute_usable() says so.
PointPath point_path();

// Every path this processor runs, the portable one first.
std::vector<PointPath> point_paths();

// d[k] = tables[k % period][s[k]] for n bytes (period 1 to 4); d may be s.
void map_bytes(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const std::uint8_t (*tables)[256],
               unsigned period, PointPath path = point_path());

// The same for n 16-bit samples (native order, any alignment) through one table of 65536.
void map_words(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const std::uint16_t* table,
               PointPath path = point_path());

// d[x] = s[x] > level ? 255 : 0 for n bytes; a level below 0 makes every byte 255.
void threshold_bytes(const std::uint8_t* s, std::uint8_t* d, std::size_t n, int level,
                     PointPath path = point_path());

// The same for n 16-bit samples (native order, any alignment), 0xffff above the level.
void threshold_words(const std::uint8_t* s, std::uint8_t* d, std::size_t n, int level,
                     PointPath path = point_path());

// Pixels 0 .. n - 1 of a 1-bit row (the first pixel in the top bit) as bytes: on where the
// bit is set, off where it is clear.
void expand_bits(const std::uint8_t* bits, std::uint8_t* d, std::size_t n, std::uint8_t off, std::uint8_t on,
                 PointPath path = point_path());

}  // namespace imgforge::tone
