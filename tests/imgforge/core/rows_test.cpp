#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int bit_of(const Bytes& b, std::size_t i) { return (b[i / 8] >> (7 - i % 8)) & 1; }
void put_bit(Bytes& b, std::size_t i, int v) {
    const auto m = std::uint8_t(0x80 >> (i % 8));
    b[i / 8] = std::uint8_t(v ? b[i / 8] | m : b[i / 8] & ~m);
}

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& v : b) v = std::uint8_t(rng());
    return b;
}

// n bytes of pool from a random place; cheaper than drawing each.
Bytes slice(std::mt19937& rng, const Bytes& pool, std::size_t n) {
    const std::size_t at = rng() % (pool.size() - n);
    return Bytes(pool.begin() + std::ptrdiff_t(at), pool.begin() + std::ptrdiff_t(at + n));
}

enum class Kind { copy, to_row, where, where_no_mask, and_, or_, fill_ones, fill_zeros };

// The plain per-bit version of each run function.
int model_bit(Kind kind, int old, int src, int mask) {
    switch (kind) {
    case Kind::copy:
    case Kind::to_row:
    case Kind::where_no_mask: return src;
    case Kind::where: return mask ? src : old;
    case Kind::and_: return old & src;
    case Kind::or_: return old | src;
    case Kind::fill_ones: return 1;
    case Kind::fill_zeros: return 0;
    }
    return old;
}

void run(Kind kind, const Bytes& src, std::size_t sbit, Bytes& dst, std::size_t dbit, std::size_t n,
         const Bytes& mask) {
    using namespace imgforge;
    switch (kind) {
    case Kind::copy: return copy_bit_run(src.data(), sbit, dst.data(), dbit, n);
    case Kind::to_row: return copy_bit_run_to_row(src.data(), sbit, dst.data(), n);
    case Kind::where: return copy_bit_run_where(src.data(), sbit, dst.data(), dbit, n, mask.data(), sbit);
    case Kind::where_no_mask: return copy_bit_run_where(src.data(), sbit, dst.data(), dbit, n, nullptr, 0);
    case Kind::and_: return and_bit_run(src.data(), sbit, dst.data(), dbit, n);
    case Kind::or_: return or_bit_run(src.data(), sbit, dst.data(), dbit, n);
    case Kind::fill_ones: return fill_bit_run(dst.data(), dbit, n, true);
    case Kind::fill_zeros: return fill_bit_run(dst.data(), dbit, n, false);
    }
}

// Every source and destination offset 0-31 (0-15 for the others, which share the copy's
// walk) and every length 0-130, so each function passes through its partial bytes, its
// eight-byte steps and the copy's same-offset block move. The copy to a row starts at
// destination bit 0 and zeroes the bits after the run in its last byte.
// Source, mask and destination are allocated to end on the run's last byte: a read or
// write past the run is an AddressSanitizer error, and a write before it or to the
// destination bits around it a mismatch.
TEST(BitRuns, AgainstPerBitModelAtEveryOffset) {
    const struct {
        const char* what;
        Kind kind;
        std::size_t offsets;
    } kinds[] = {{"copy", Kind::copy, 32},           {"copy to a row", Kind::to_row, 32},
                 {"copy where", Kind::where, 16},    {"copy where, no mask", Kind::where_no_mask, 16},
                 {"and", Kind::and_, 16},            {"or", Kind::or_, 16},
                 {"fill ones", Kind::fill_ones, 16}, {"fill zeros", Kind::fill_zeros, 16}};
    std::mt19937 rng(11);
    const Bytes pool = random_bytes(rng, 4096);
    for (const auto& k : kinds) {
        const bool fill = k.kind == Kind::fill_ones || k.kind == Kind::fill_zeros;
        for (std::size_t sbit = 0; sbit < (fill ? 1 : k.offsets); ++sbit)
            for (std::size_t dbit = 0; dbit < (k.kind == Kind::to_row ? 1 : k.offsets); ++dbit)
                for (std::size_t n = 0; n <= 130; ++n) {
                    const Bytes src = slice(rng, pool, (sbit + n + 7) / 8);
                    const Bytes mask = slice(rng, pool, (sbit + n + 7) / 8);
                    const Bytes before = slice(rng, pool, (dbit + n + 7) / 8);
                    Bytes want = before;
                    for (std::size_t i = 0; i < n; ++i)
                        put_bit(want, dbit + i,
                                model_bit(k.kind, bit_of(want, dbit + i), fill ? 0 : bit_of(src, sbit + i),
                                          fill ? 0 : bit_of(mask, sbit + i)));
                    if (k.kind == Kind::to_row)
                        for (std::size_t i = n; i < 8 * want.size(); ++i) put_bit(want, i, 0);
                    Bytes got = before;
                    run(k.kind, src, sbit, got, dbit, n, mask);
                    ASSERT_EQ(got, want) << k.what << ": source bit " << sbit << ", destination bit " << dbit
                                         << ", " << n << " bits";
                }
    }
}

// A sample as the per-bit model sees it: depths to 8 are bits from the most significant,
// 16 and 32 words whose bytes lie in the machine's order.
std::uint32_t model_sample(const Bytes& row, std::size_t index, unsigned depth) {
    if (depth <= 8) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < depth; ++i) v = v << 1 | std::uint32_t(bit_of(row, index * depth + i));
        return v;
    }
    const unsigned n = depth / 8;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint32_t byte = row[index * n + i];
        v |= imgforge::host_is_little_endian ? byte << (8 * i) : byte << (8 * (n - 1 - i));
    }
    return v;
}

TEST(RowSamples, AgainstPerBitModelAtEveryDepth) {
    std::mt19937 rng(5);
    for (unsigned depth : {1u, 2u, 4u, 8u, 16u, 32u}) {
        for (std::size_t count : {1u, 31u, 32u, 33u}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(count) + " samples");
            Bytes row = random_bytes(rng, (count * depth + 7) / 8);  // exactly the row
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(imgforge::row_sample(row.data(), i, depth), model_sample(row, i, depth)) << "sample " << i;
            const std::uint32_t top = depth == 32 ? 0xffffffffu : (1u << depth) - 1;
            for (std::size_t i = 0; i < count; ++i) {
                // High bits past the depth are dropped; every other sample keeps its value.
                const std::uint32_t value = std::uint32_t(rng());
                Bytes want = row;
                for (unsigned b = 0; b < depth && depth <= 8; ++b)
                    put_bit(want, i * depth + b, int((value & top) >> (depth - 1 - b) & 1));
                if (depth > 8) {
                    for (unsigned b = 0; b < depth / 8; ++b) {
                        const unsigned at = imgforge::host_is_little_endian ? b : depth / 8 - 1 - b;
                        want[i * (depth / 8) + at] = std::uint8_t(value >> (8 * b));
                    }
                }
                imgforge::set_row_sample(row.data(), i, depth, value);
                ASSERT_EQ(row, want) << "sample " << i;
                ASSERT_EQ(imgforge::row_sample(row.data(), i, depth), value & top) << "sample " << i;
            }
        }
    }
}

// Every length to past six vector steps and the long rows of real pages, at several source
// and destination alignments; the bytes around the row must stay as they were.
TEST(RowCopy, EqualsMemcpyAtEveryLengthAndPlacement) {
    std::mt19937 rng(5);
    const Bytes pool = random_bytes(rng, 3 * 4096 + 8192);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (std::size_t n : {255, 256, 257, 1065, 2832, 4099}) lengths.push_back(n);
    Bytes dst(pool.size());
    for (std::size_t n : lengths)
        for (std::size_t from : {0, 1, 17, 31})
            for (std::size_t to : {0, 5, 32, 4096 - 7, 4096 + 9}) {
                SCOPED_TRACE(testing::Message() << n << " bytes from " << from << " to " << to);
                std::fill(dst.begin(), dst.end(), std::uint8_t{0xa5});
                imgforge::copy_row_bytes(dst.data() + 64 + to, pool.data() + from, n);
                Bytes want(dst.size(), 0xa5);
                std::copy_n(pool.begin() + std::ptrdiff_t(from), n, want.begin() + std::ptrdiff_t(64 + to));
                ASSERT_EQ(dst, want);
            }
}

}  // namespace
