// Row kernels of the resolution conversion: 8- and 4-bit rows enlarged by 2 and by 3/2,
// the mean row between two rows, and 2 x 2 and 3 x 3 reductions.
//
// The 8-bit rules keep seven bits of some samples (p' = p with bit 0 cleared, or a halved
// or quartered sample): the word-wide arithmetic that the results were defined by adds
// packed bytes and gives up those bits to keep room for the carries. The results here are
// those exact values, computed per pixel (whole groups of the 3 x 3 reduction as packed bytes
// on AVX2).
#include "ipresconv.h"

#include "i_vecrows.h"
#include "i_vector.h"

#include <cstddef>

namespace {

inline uint8_t get8(const void* row, int64_t k) {
    return *reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(row) + static_cast<uintptr_t>(k)) ^ 3u);
}
inline void put8(void* row, int64_t k, unsigned v) {
    *reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(row) + static_cast<uintptr_t>(k)) ^ 3u) =
        static_cast<uint8_t>(v);
}
inline unsigned get4(const void* row, int64_t i) {
    const unsigned b = get8(row, i / 2);
    return i % 2 ? b & 15u : b >> 4;
}
inline void put4(void* row, int64_t i, unsigned v) {
    const unsigned b = get8(row, i / 2);
    put8(row, i / 2, i % 2 ? (b & 0xF0u) | (v & 15u) : (b & 15u) | ((v & 15u) << 4));
}

// Clears the pixels of the last word written after `count` pixels of `depth` bits.
void clear_word_tail(void* row, int64_t count, int depth) {
    const int64_t bits = count * depth;
    if (bits % 32 == 0) return;
    auto* w = static_cast<uint32_t*>(row) + bits / 32;
    *w &= ~(0xFFFFFFFFu >> (bits % 32));
}

inline unsigned even(unsigned p) { return p & ~1u; }

const uint8_t* row_at(const void* base, int64_t offset) {
    return static_cast<const uint8_t*>(base) + offset;
}

}  // namespace

extern "C" {

void ipExpandRow8By2(IPWState*, const void* src, int32_t n, void* dst) {
    int64_t o = 0, i = 0;
    const auto p = [src](int64_t k) { return unsigned{get8(src, k)}; };
    for (; n - i >= 5; i += 4) {
        const unsigned p0 = p(i), p1 = p(i + 1), p2 = p(i + 2), p3 = p(i + 3), p4 = p(i + 4);
        const unsigned v[8] = {even(p0), (p0 + p1) >> 1,        even(p1), (even(p1) + p2) >> 1,
                               even(p2), (even(p2) + even(p3)) >> 1, even(p3), (even(p3) + p4) >> 1};
        for (unsigned x : v) put8(dst, o++, x);
    }
    const int64_t r = n - i;
    if (r == 1) {
        put8(dst, o++, p(i));
        put8(dst, o++, p(i));
    } else if (r > 1) {
        const unsigned q0 = p(i), q1 = p(i + 1);
        put8(dst, o++, even(q0));
        put8(dst, o++, (q0 + q1) >> 1);
        put8(dst, o++, even(q1));
        if (r == 2) {
            put8(dst, o++, even(q1));
        } else {
            const unsigned q2 = p(i + 2);
            put8(dst, o++, (even(q1) + q2) >> 1);
            if (r == 3) {
                put8(dst, o++, q2);
                put8(dst, o++, q2);
            } else {
                const unsigned q3 = p(i + 3);
                put8(dst, o++, even(q2));
                put8(dst, o++, (even(q2) + even(q3)) >> 1);
                put8(dst, o++, even(q3));
                put8(dst, o++, even(q3));
            }
        }
    }
    clear_word_tail(dst, o, 8);
}

void ipExpandRow8By3Over2(IPWState*, const void* src, int32_t n, void* dst) {
    int64_t o = 0;
    for (int64_t i = 0; i < n; i += 8) {
        unsigned p[8] = {};
        const int64_t r = n - i >= 9 ? 8 : n - i;
        for (int64_t k = 0; k < r; ++k) p[k] = get8(src, i + k);
        const unsigned v[12] = {even(p[0]), (p[0] + p[1]) >> 1, p[1], p[2],
                                (p[2] >> 1) + (p[3] >> 1), even(p[3]), even(p[4]),
                                (p[4] >> 1) + (p[5] >> 1), p[5], even(p[6]), (p[6] + p[7]) >> 1,
                                p[7]};
        const int64_t count = r == 8 ? 12 : 3 * r / 2;
        for (int64_t k = 0; k < count; ++k) put8(dst, o++, v[k]);
    }
    clear_word_tail(dst, o, 8);
}

void ipExpandRow4By2(IPWState*, const void* src, int32_t n, void* dst, const uint32_t* table) {
    if (n <= 0) return;
    const auto p = [src, n](int64_t k) { return k < n ? get4(src, k) : 0u; };
    int64_t o = 0;
    for (int64_t j = 0; 2 * j < n; ++j) {
        // Pixels 2j and 2j + 1 share a byte: its entry holds both and their rounded mean.
        const uint32_t e = table[get8(src, j)];
        put4(dst, o++, (e >> 12) & 15u);
        if (2 * j + 1 >= n) break;
        put4(dst, o++, (e >> 8) & 15u);
        put4(dst, o++, (e >> 4) & 15u);
        const int64_t k = 2 * j + 1;
        if (k + 1 < n)
            put4(dst, o++, (16 * (p(k) + p(k + 1)) + p(k + 2) + 1) >> 5);
    }
    put4(dst, o++, p(n - 1));  // the last pixel is repeated
    clear_word_tail(dst, o, 4);
}

void ipExpandRow4By3Over2(IPWState*, const void* src, int32_t n, void* dst,
                          const uint32_t* table) {
    int64_t o = 0;
    for (int64_t j = 0; 2 * j < n; ++j) {
        if (2 * j + 1 < n) {
            const uint32_t e = table[get8(src, j)];
            put4(dst, o++, (e >> 8) & 15u);
            put4(dst, o++, (e >> 4) & 15u);
            put4(dst, o++, e & 15u);
        } else {
            // Unpaired last pixel: itself, then its half, which lies past the width.
            const unsigned a = get4(src, 2 * j);
            put4(dst, o++, a);
            put4(dst, o++, a >> 1);
        }
    }
    clear_word_tail(dst, o, 4);
}

void ipAverageRows8(IPWState*, void* upper, int32_t stride, int32_t width) {
    auto* a = static_cast<const uint32_t*>(upper);
    auto* m = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(upper) + stride);
    auto* b = reinterpret_cast<const uint32_t*>(static_cast<uint8_t*>(upper) + 2 * int64_t{stride});
    const int64_t words = (int64_t{width} * 8 + 31) / 32;
    for (int64_t k = 0; k < words; ++k)
        m[k] = ((a[k] >> 1) & 0x7F7F7F7Fu) + ((b[k] >> 1) & 0x7F7F7F7Fu);
}

void ipAverageRows4(IPWState*, void* upper, int32_t stride, int32_t width) {
    auto* a = static_cast<const uint32_t*>(upper);
    auto* m = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(upper) + stride);
    auto* b = reinterpret_cast<const uint32_t*>(static_cast<uint8_t*>(upper) + 2 * int64_t{stride});
    const int64_t words = (int64_t{width} * 4 + 31) / 32;
    // Per nibble ceil((a + b) / 2) = (a | b) - ((a ^ b) >> 1), with no borrow between nibbles.
    for (int64_t k = 0; k < words; ++k)
        m[k] = (a[k] | b[k]) - (((a[k] ^ b[k]) >> 1) & 0x77777777u);
}

void ipReduceRows2Depth8(IPWState*, const void* src, int32_t, int32_t stride, void* dst,
                         int32_t dst_width) {
    const uint8_t* r0 = row_at(src, 0);
    const uint8_t* r1 = row_at(src, stride);
    const int64_t whole = int64_t{dst_width} / 4 * 4;
    // Whole output words on packed bytes: the halved column sums fit a byte, their pair sums
    // a 16-bit lane; a source word gives the two output samples of its lanes.
    const auto* w0 = reinterpret_cast<const uint32_t*>(r0);
    const auto* w1 = reinterpret_cast<const uint32_t*>(r1);
    auto* out = static_cast<uint32_t*>(dst);
    const auto pairs = [](uint32_t top, uint32_t bottom) {
        const uint32_t v = ((top >> 1) & 0x7F7F7F7Fu) + ((bottom >> 1) & 0x7F7F7F7Fu);
        const uint32_t s = (((v >> 8) & 0x00FF00FFu) + (v & 0x00FF00FFu)) >> 1 & 0x00FF00FFu;
        return (s | s >> 8) & 0xFFFFu;
    };
    for (int64_t j = 0; j < whole / 4; ++j)
        out[j] = pairs(w0[2 * j], w1[2 * j]) << 16 | pairs(w0[2 * j + 1], w1[2 * j + 1]);
    for (int64_t k = whole; k < dst_width; ++k) {
        const unsigned a = get8(r0, 2 * k), b = get8(r0, 2 * k + 1);
        const unsigned c = get8(r1, 2 * k), d = get8(r1, 2 * k + 1);
        put8(dst, k, (a + b + c + d) >> 2);
    }
    clear_word_tail(dst, dst_width, 8);
}

void ipReduceRows3Depth8(IPWState*, const void* src, int32_t, int32_t stride, void* dst,
                         int32_t dst_width) {
    const uint8_t* r0 = row_at(src, 0);
    const uint8_t* r1 = row_at(src, stride);
    const uint8_t* r2 = row_at(src, 2 * int64_t{stride});
    const int64_t whole = int64_t{dst_width} / 4 * 4;
    const int64_t done = 32 * convpipe::ip::reduce3_rows8_groups(r0, r1, r2, static_cast<uint8_t*>(dst), whole / 32,
                                                                 convpipe::ip::vector_unit());
    for (int64_t k = done; k < dst_width; ++k) {
        unsigned out = 0;
        for (int j = 0; j < 3; ++j) {
            const int64_t x = 3 * k + j;
            const unsigned t = get8(r0, x), m = get8(r1, x), b = get8(r2, x);
            const unsigned side = j == 1 ? 1u : 2u;  // column weights 1 2 1 as shifts 2 1 2
            if (k < whole)
                out += ((t >> 2) + (m >> 1) + (b >> 2)) >> side;
            else
                out += (t >> (side + 2)) + (m >> (side + 1)) + (b >> (side + 2));
        }
        put8(dst, k, out);
    }
    clear_word_tail(dst, dst_width, 8);
}

void ipReduceRows2Depth4(IPWState*, const void* src, int32_t, int32_t stride, void* dst,
                         int32_t dst_width) {
    const uint8_t* r0 = row_at(src, 0);
    const uint8_t* r1 = row_at(src, stride);
    for (int64_t k = 0; k < dst_width; ++k)
        put4(dst, k,
             (get4(r0, 2 * k) + get4(r0, 2 * k + 1) + get4(r1, 2 * k) + get4(r1, 2 * k + 1) + 2) >> 2);
    clear_word_tail(dst, dst_width, 4);
}

void ipReduceRows3Depth4(IPWState*, const void* src, int32_t, int32_t stride, void* dst,
                         int32_t dst_width) {
    const uint8_t* r0 = row_at(src, 0);
    const uint8_t* r1 = row_at(src, stride);
    const uint8_t* r2 = row_at(src, 2 * int64_t{stride});
    for (int64_t k = 0; k < dst_width; ++k) {
        unsigned v[3];
        for (int j = 0; j < 3; ++j) {
            const int64_t x = 3 * k + j;
            v[j] = (get4(r0, x) + 2 * get4(r1, x) + get4(r2, x) + 2) >> 2;
        }
        put4(dst, k, (v[0] + 2 * v[1] + v[2]) >> 2);
    }
    clear_word_tail(dst, dst_width, 4);
}

}  // extern "C"
