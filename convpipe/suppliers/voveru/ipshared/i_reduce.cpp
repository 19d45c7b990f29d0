// Grey halving by the minimum or maximum of each 2 x 2 block, four bytes or eight nibbles
// per word at once. Lane comparison without borrows between lanes: with the top bit of
// every lane of b forced on and of a forced off, (b | H) - (a & L) keeps each lane's
// difference of the low bits in that lane, its top bit set when b's low bits >= a's.
#include "ipexpand.h"

#include <algorithm>
#include <cstdint>

namespace {

// Byte lanes need no masks: their rows are plain byte loops (reduce_row8).
struct Lanes8 {
    static constexpr int bits = 8;
};
struct Lanes4 {
    static constexpr uint32_t high = 0x88888888u, low = 0x77777777u;
    static constexpr int bits = 4;
};

// Every lane all ones where b >= a (unsigned), else all zeros.
template <class L>
inline uint32_t ge_mask(uint32_t a, uint32_t b) {
    const uint32_t low_ge = (b | L::high) - (a & L::low);
    const uint32_t ge = ((b & ~a) | (~(a ^ b) & low_ge)) & L::high;
    const uint32_t ones = ge >> (L::bits - 1);
    return (ones << L::bits) - ones;
}

template <class L, bool Max>
inline uint32_t pick(uint32_t a, uint32_t b) {
    const uint32_t m = ge_mask<L>(a, b);  // b >= a
    return Max ? (b & m) | (a & ~m) : (a & m) | (b & ~m);
}

// The lanes 0, 2, 4, ... (from the most significant) of one word into its upper half.
inline uint32_t even_lanes8(uint32_t h) { return (h & 0xff000000u) | ((h & 0x0000ff00u) << 8); }
inline uint32_t even_lanes4(uint32_t h) {
    uint32_t x = h & 0xf0f0f0f0u;
    x = (x | (x << 4)) & 0xff00ff00u;
    return (x | (x << 8)) & 0xffff0000u;
}

template <class L, bool Max>
void reduce_row(void* dst, int32_t width, const void* src, int32_t stride) {
    const auto* up = static_cast<const uint32_t*>(src);
    const auto* down = reinterpret_cast<const uint32_t*>(static_cast<const unsigned char*>(src) + stride);
    auto* out = static_cast<uint32_t*>(dst);
    constexpr int per_word = 32 / L::bits;
    const int32_t words = (width + per_word - 1) / per_word;
    for (int32_t j = 0; j < words; ++j) {
        uint32_t half[2];
        for (int k = 0; k < 2; ++k) {
            const uint32_t v = pick<L, Max>(up[2 * j + k], down[2 * j + k]);
            const uint32_t h = pick<L, Max>(v, v << L::bits);
            half[k] = L::bits == 8 ? even_lanes8(h) : even_lanes4(h);
        }
        out[j] = half[0] | (half[1] >> 16);
    }
    if (const int32_t rest = width % per_word)
        out[words - 1] &= ~(0xffffffffu >> (rest * L::bits));
}

// The 8-bit rows as plain byte loops, which the compiler turns into byte min / max vectors.
// Samples sit in their words most significant first, so memory bytes 2m and 2m + 1 hold one
// horizontal pair, and output byte i of a word takes the pair i ^ 2 of its two source words.
template <bool Max>
void reduce_row8(void* dst, int32_t width, const void* src, int32_t stride) {
    const auto* up = static_cast<const uint8_t*>(src);
    const auto* down = up + stride;
    auto* out = static_cast<uint8_t*>(dst);
    const auto pick8 = [](uint8_t a, uint8_t b) { return Max ? std::max(a, b) : std::min(a, b); };
    const int32_t words = (width + 3) / 4;
    for (int32_t j = 0; j < words; ++j) {
        uint8_t h[4];
        for (int i = 0; i < 4; ++i) {
            const int32_t k = 8 * j + 2 * (i ^ 2);
            h[i] = pick8(pick8(up[k], up[k + 1]), pick8(down[k], down[k + 1]));
        }
        for (int i = 0; i < 4; ++i) out[4 * j + i] = h[i];
    }
    if (const int32_t rest = width % 4)
        static_cast<uint32_t*>(dst)[words - 1] &= ~(0xffffffffu >> (rest * 8));
}

template <class L, bool Max>
void reduce_any(void* dst, int32_t width, const void* src, int32_t stride) {
    if constexpr (L::bits == 8)
        reduce_row8<Max>(dst, width, src, stride);
    else
        reduce_row<L, Max>(dst, width, src, stride);
}

template <class L, bool Max>
IPErrorCode driver(void* dst, int32_t dfw, int32_t dfh, int32_t ds, const void* src, int32_t ss) {
    constexpr int32_t offset = 4 * L::bits;  // 32 pixels of frame, in bytes
    auto* d = static_cast<unsigned char*>(dst) + 32 * intptr_t{ds} + offset;
    const auto* s = static_cast<const unsigned char*>(src) + 32 * intptr_t{ss} + offset;
    for (int32_t r = 0; r < dfh - 64; ++r, d += ds, s += 2 * intptr_t{ss})
        reduce_any<L, Max>(d, dfw - 64, s, ss);
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode ipReduceMin8(IPWState*, void* dst, int32_t dfw, int32_t dfh, int32_t ds,
                         const void* src, int32_t ss) {
    return driver<Lanes8, false>(dst, dfw, dfh, ds, src, ss);
}
IPErrorCode ipReduceMax8(IPWState*, void* dst, int32_t dfw, int32_t dfh, int32_t ds,
                         const void* src, int32_t ss) {
    return driver<Lanes8, true>(dst, dfw, dfh, ds, src, ss);
}
IPErrorCode ipReduceMin4(IPWState*, void* dst, int32_t dfw, int32_t dfh, int32_t ds,
                         const void* src, int32_t ss) {
    return driver<Lanes4, false>(dst, dfw, dfh, ds, src, ss);
}
IPErrorCode ipReduceMax4(IPWState*, void* dst, int32_t dfw, int32_t dfh, int32_t ds,
                         const void* src, int32_t ss) {
    return driver<Lanes4, true>(dst, dfw, dfh, ds, src, ss);
}

void ipReduceRowMin8(IPWState*, void* dst, int32_t width, const void* src, int32_t ss) {
    reduce_row8<false>(dst, width, src, ss);
}
void ipReduceRowMax8(IPWState*, void* dst, int32_t width, const void* src, int32_t ss) {
    reduce_row8<true>(dst, width, src, ss);
}
void ipReduceRowMin4(IPWState*, void* dst, int32_t width, const void* src, int32_t ss) {
    reduce_row<Lanes4, false>(dst, width, src, ss);
}
void ipReduceRowMax4(IPWState*, void* dst, int32_t width, const void* src, int32_t ss) {
    reduce_row<Lanes4, true>(dst, width, src, ss);
}

}  // extern "C"
