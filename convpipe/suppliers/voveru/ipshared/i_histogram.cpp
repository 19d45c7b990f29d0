// Row drivers and span kernels of the grey-level histograms.
//
// Whole 32-bit words of a span hold the same pixels in memory order as in logical order,
// only permuted inside the word, so a count takes the bytes of the whole words straight
// from memory and only the partial words at the ends through the (k XOR 3) address. The
// full counts spread consecutive bytes over four tables, so that runs of one value do not
// wait on the same counter, and add the tables up once per call.
#include "ip_histogram.h"

#include "i_rowbytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using Tables = std::uint32_t[4][256];

// Logical bytes [x, x + count) of a row into the four tables (all four may be one).
void count_bytes(const unsigned char* row, std::int64_t x, std::int64_t count,
                 std::uint32_t* t0, std::uint32_t* t1, std::uint32_t* t2, std::uint32_t* t3) {
    std::int64_t k = x;
    const std::int64_t end = x + count;
    for (; k < end && (k & 3) != 0; ++k) ++t0[row[k ^ 3]];
    const std::int64_t whole_end = end & ~std::int64_t{3};
    for (; k + 8 <= whole_end; k += 8) {
        std::uint64_t v;
        std::memcpy(&v, row + k, 8);
        ++t0[v & 255];
        ++t1[(v >> 8) & 255];
        ++t2[(v >> 16) & 255];
        ++t3[(v >> 24) & 255];
        ++t0[(v >> 32) & 255];
        ++t1[(v >> 40) & 255];
        ++t2[(v >> 48) & 255];
        ++t3[v >> 56];
    }
    for (; k < whole_end; ++k) ++t1[row[k]];
    for (; k < end; ++k) ++t2[row[k ^ 3]];
}

void add_tables(const Tables& t, std::uint32_t* out) {
    for (int v = 0; v < 256; ++v) out[v] += t[0][v] + t[1][v] + t[2][v] + t[3][v];
}

// Adds 256 pair counts to the bins of both nibbles of each byte value.
void spread_pairs(const std::uint32_t* pairs, std::uint32_t* bins) {
    for (int v = 0; v < 256; ++v) {
        bins[v >> 4] += pairs[v];
        bins[v & 15] += pairs[v];
    }
}

using convpipe::ip::row_byte;

const unsigned char* row_at(const void* image, std::int32_t stride, std::int64_t y) {
    return static_cast<const unsigned char*>(image) + y * stride;
}

// Entry k keeps the low k + 1 bits; the high form the top k + 1 bits.
std::uint32_t low_bits(int k) { return 0xFFFFFFFFu >> (31 - k); }
std::uint32_t high_bits(int k) { return 0xFFFFFFFFu << (31 - k); }

// Calls pixel(p) for each logical pixel p of [x, x + width) whose mask bit is set, and
// full(q) for each mask word q whose 32 pixels are all selected.
template <class Pixel, class Full>
void walk_mask(const void* mask, std::int32_t x, std::int32_t width, Pixel pixel, Full full) {
    const auto* m = static_cast<const unsigned char*>(mask);
    const std::int64_t first = x / 32, last = (std::int64_t{x} + width - 1) / 32;
    const std::uint32_t first_mask = low_bits(31 - x % 32);
    const std::uint32_t last_mask = high_bits(static_cast<int>((std::int64_t{x} + width - 1) % 32));
    for (std::int64_t q = first; q <= last; ++q) {
        std::uint32_t bits = convpipe::ip::load_word(m + 4 * q);
        if (q == first) bits &= first_mask;
        if (q == last) bits &= last_mask;
        if (bits == 0) continue;
        if (bits == 0xFFFFFFFFu) {
            full(q);
            continue;
        }
        while (bits != 0) {
            const int p = __builtin_clz(bits);
            pixel(32 * q + p);
            bits &= ~(0x80000000u >> p);
        }
    }
}

}  // namespace

extern "C" {

IPErrorCode ipHistogramAddBytes(IPWState*, const void* row, int32_t x, int32_t count,
                                uint32_t* counts) {
    if (count > 0)
        count_bytes(static_cast<const unsigned char*>(row), x, count, counts, counts, counts,
                    counts);
    return IPS_OK;
}

IPErrorCode ipHistogramRows8(IPWState*, const void* image, int32_t stride, int32_t x, int32_t y,
                             int32_t width, int32_t height, uint32_t* counts) {
    if (width <= 0 || height <= 0) return IPS_OK;
    Tables t{};
    for (std::int64_t r = y; r < std::int64_t{y} + height; ++r)
        count_bytes(row_at(image, stride, r), x, width, t[0], t[1], t[2], t[3]);
    add_tables(t, counts);
    return IPS_OK;
}

IPErrorCode ipHistogramRows4(IPWState*, const void* image, int32_t stride, int32_t x, int32_t y,
                             int32_t width, int32_t height, uint32_t* counts) {
    if (width <= 0 || height <= 0) return IPS_OK;
    Tables t{};
    const std::int64_t first = x / 2, last = (std::int64_t{x} + width - 1) / 2;
    // The bytes at the ends may hold a pixel outside the span; it is counted with its pair
    // and taken off its bin again (the bins are modular, so the order does not matter).
    std::uint32_t bins[16] = {};
    for (std::int64_t r = y; r < std::int64_t{y} + height; ++r) {
        const unsigned char* row = row_at(image, stride, r);
        count_bytes(row, first, last - first + 1, t[0], t[1], t[2], t[3]);
        if (x % 2 != 0) --bins[row_byte(row, first) >> 4];
        if ((std::int64_t{x} + width) % 2 != 0) --bins[row_byte(row, last) & 15];
    }
    std::uint32_t pairs[256] = {};
    add_tables(t, pairs);
    spread_pairs(pairs, bins);
    for (int v = 0; v < 16; ++v) counts[v] += bins[v];
    return IPS_OK;
}

IPErrorCode ipHistogramSampled8(IPWState*, const void* image, int32_t stride, int32_t x,
                                int32_t y, int32_t width, int32_t height, int32_t stepLimit,
                                uint32_t* counts) {
    // An empty span would give n = 0 below and divide by it.
    if (width <= 0 || height <= 0) return IPS_OK;
    const std::int64_t w = width, h = height, limit = stepLimit;
    const std::int64_t sx = std::max<std::int64_t>(1, std::min(limit, w / 16));
    const std::int64_t sy = std::max<std::int64_t>(1, std::min(limit, h / 16));
    const std::int64_t n = w / sx;  // at least 1: sx <= w
    const std::int64_t d = (h / 32) / n >= 1 ? 1 : 0;
    std::int64_t r = sx;
    for (std::int64_t base = 0; base + d * n <= h - 1; base += sy) {
        for (std::int64_t j = 0; j <= n; ++j) {
            const std::int64_t col = w - r - j * sx;
            if (col < 0) break;
            ++counts[row_byte(row_at(image, stride, y + base + d * (n - j)), x + col)];
        }
        r = r == 1 ? sx : r - 1;
    }
    return IPS_OK;
}

IPErrorCode ipHistogramSampled4(IPWState*, const void* image, int32_t stride, int32_t x,
                                int32_t y, int32_t width, int32_t height, int32_t stepLimit,
                                uint32_t* counts) {
    if (x % 2 != 0) return IPS_BAD_PARAMETER;
    if (width <= 0 || height <= 0) return IPS_OK;
    const std::int64_t w = width, h = height, limit = stepLimit;
    const std::int64_t g = std::max<std::int64_t>(1, std::min(limit / 2, w / 32));
    const std::int64_t sy = std::max<std::int64_t>(1, std::min(limit, h / 16));
    const std::int64_t m = w / (2 * g);
    const std::int64_t d = (h / 32) / (w / g) >= 1 ? 1 : 0;  // w / g >= 1: g <= w
    std::int64_t r = g;
    for (std::int64_t base = 0; base + d * m <= h - 1; base += sy) {
        for (std::int64_t j = 0; j <= m; ++j) {
            const std::int64_t col = w / 2 - r - j * g;
            if (col < 0) break;
            ++counts[row_byte(row_at(image, stride, y + base + d * (m - j)), x / 2 + col) & 15];
        }
        r = r == 1 ? g : r - 1;
    }
    return IPS_OK;
}

void ipHistogramMaskedRow8(IPWState*, const void* grey, const void* mask, int32_t x,
                           int32_t width, uint32_t* counts) {
    if (width <= 0) return;
    const auto* row = static_cast<const unsigned char*>(grey);
    walk_mask(
        mask, x, width, [&](std::int64_t p) { ++counts[row_byte(row, p)]; },
        [&](std::int64_t q) {
            for (std::int64_t k = 32 * q; k < 32 * q + 32; ++k) ++counts[row[k]];
        });
}

void ipHistogramMaskedRow4(IPWState*, const void* grey, const void* mask, int32_t x,
                           int32_t width, uint32_t* counts, uint32_t* pairs) {
    if (width <= 0) return;
    const auto* row = static_cast<const unsigned char*>(grey);
    walk_mask(
        mask, x, width,
        [&](std::int64_t p) {
            const int b = row_byte(row, p / 2);
            ++counts[p % 2 != 0 ? b & 15 : b >> 4];
        },
        [&](std::int64_t q) {
            for (std::int64_t k = 16 * q; k < 16 * q + 16; ++k) ++pairs[row[k]];
        });
}

IPErrorCode ipHistogramMasked(IPWState* state, const void* grey, int32_t greyStride,
                              int32_t depth, const void* mask, int32_t maskStride, int32_t x,
                              int32_t y, int32_t width, int32_t height, uint32_t* counts) {
    if (width < 0 || height < 0 || (depth != 4 && depth != 8)) return IPS_BAD_PARAMETER;
    if (width == 0 || height == 0) return IPS_OK;
    std::uint32_t pairs[256] = {};
    for (std::int64_t r = y; r < std::int64_t{y} + height; ++r) {
        const unsigned char* g = row_at(grey, greyStride, r);
        const unsigned char* m = row_at(mask, maskStride, r);
        if (depth == 8)
            ipHistogramMaskedRow8(state, g, m, x, width, counts);
        else
            ipHistogramMaskedRow4(state, g, m, x, width, counts, pairs);
    }
    if (depth == 4) spread_pairs(pairs, counts);
    return IPS_OK;
}

}  // extern "C"
