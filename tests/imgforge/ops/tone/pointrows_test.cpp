// The point operations' row kernels on every path this processor runs against a plain
// model: odd lengths around the vector blocks, starts off alignment, in place and not,
// every table period, levels at and past the sample range.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/tone/pointrows.h"

namespace {

using imgforge::tone::PointPath;

const char* name_of(PointPath p) {
    return p == PointPath::portable ? "portable" : p == PointPath::avx2 ? "avx2" : "avx512";
}

const std::size_t lengths[] = {0, 1, 7, 31, 33, 63, 64, 65, 127, 129, 191, 192, 193, 250, 1001};

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = std::uint8_t(g());
    return v;
}

TEST(PointRows, TablesOfEveryPeriod) {
    std::uint8_t tables[4][256];
    const auto t = noise(sizeof tables, 1);
    std::memcpy(tables, t.data(), sizeof tables);
    const auto src = noise(1100, 2);
    for (PointPath path : imgforge::tone::point_paths())
        for (unsigned period = 1; period <= 4; ++period)
            for (std::size_t n : lengths)
                for (std::size_t at : {0, 1, 3}) {
                    SCOPED_TRACE(std::string(name_of(path)) + " period " + std::to_string(period) + " length " +
                                 std::to_string(n) + " at " + std::to_string(at));
                    std::vector<std::uint8_t> want(src), apart(src), in_place(src);
                    for (std::size_t k = 0; k < n; ++k) want[at + k] = tables[k % period][src[at + k]];
                    imgforge::tone::map_bytes(src.data() + at, apart.data() + at, n, tables, period, path);
                    imgforge::tone::map_bytes(in_place.data() + at, in_place.data() + at, n, tables, period, path);
                    EXPECT_EQ(apart, want);
                    EXPECT_EQ(in_place, want);
                }
}

TEST(PointRows, SixteenBitTable) {
    std::vector<std::uint16_t> table(65536);
    std::mt19937 g(3);
    for (auto& e : table) e = std::uint16_t(g());
    auto src = noise(2 * 1100 + 1, 4);
    std::memcpy(src.data() + 2, "\xff\xff\x00\x00", 4);  // both ends of the table
    for (PointPath path : imgforge::tone::point_paths())
        for (std::size_t n : lengths)
            for (std::size_t at : {0, 1}) {
                SCOPED_TRACE(std::string(name_of(path)) + " length " + std::to_string(n) + " at " + std::to_string(at));
                std::vector<std::uint8_t> want(src), got(src);
                for (std::size_t k = 0; k < n; ++k) {
                    std::uint16_t v;
                    std::memcpy(&v, &src[at + 2 * k], 2);
                    std::memcpy(&want[at + 2 * k], &table[v], 2);
                }
                imgforge::tone::map_words(got.data() + at, got.data() + at, n, table.data(), path);
                EXPECT_EQ(got, want);
            }
}

TEST(PointRows, ThresholdsAtAndPastTheRange) {
    const auto src = noise(2 * 1100 + 1, 5);
    for (PointPath path : imgforge::tone::point_paths())
        for (std::size_t n : lengths)
            for (std::size_t at : {0, 1}) {
                for (int level : {-5, -1, 0, 1, 127, 128, 254, 255, 300}) {
                    SCOPED_TRACE(std::string(name_of(path)) + " length " + std::to_string(n) + " level " +
                                 std::to_string(level));
                    std::vector<std::uint8_t> want(src), got(src);
                    for (std::size_t x = 0; x < n; ++x) want[at + x] = int(src[at + x]) > level ? 255 : 0;
                    imgforge::tone::threshold_bytes(src.data() + at, got.data() + at, n, level, path);
                    EXPECT_EQ(got, want);
                }
                for (int level : {-1, 0, 1, 32767, 32768, 65534, 65535, 70000}) {
                    SCOPED_TRACE(std::string(name_of(path)) + " 16 bits, length " + std::to_string(n) + " level " +
                                 std::to_string(level));
                    std::vector<std::uint8_t> want(src), got(src);
                    for (std::size_t x = 0; x < n; ++x) {
                        std::uint16_t v;
                        std::memcpy(&v, &src[at + 2 * x], 2);
                        v = int(v) > level ? 0xffff : 0;
                        std::memcpy(&want[at + 2 * x], &v, 2);
                    }
                    imgforge::tone::threshold_words(src.data() + at, got.data() + at, n, level, path);
                    EXPECT_EQ(got, want);
                }
            }
}

TEST(PointRows, BitsToBytes) {
    const auto bits = noise(140, 6);
    for (PointPath path : imgforge::tone::point_paths())
        for (std::size_t n : lengths) {
            if (n > 8 * bits.size()) continue;
            SCOPED_TRACE(std::string(name_of(path)) + " length " + std::to_string(n));
            std::vector<std::uint8_t> want(n + 5, 0xa5), got(want);
            for (std::size_t x = 0; x < n; ++x) want[x] = (bits[x / 8] >> (7 - x % 8)) & 1 ? 200 : 7;
            // Only the row's own bytes are read: the last is at the end of its buffer.
            const std::vector<std::uint8_t> row(bits.begin(), bits.begin() + std::ptrdiff_t((n + 7) / 8));
            imgforge::tone::expand_bits(row.data(), got.data(), n, 7, 200, path);
            EXPECT_EQ(got, want);
        }
}

}  // namespace
