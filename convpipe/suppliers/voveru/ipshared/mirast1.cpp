// The word kernels of the raster operations and their selector.
//
// Every kernel is one instance of a template fixed at compile time for the boolean
// function, the row shape (one word, two words, a loop over middle words, or exactly
// three words), the relation of the source's bit position to the destination's (case k
// below), and whether the first destination word is stored whole; so the inner loops
// test nothing but their counts. The instances sit in rasterOpKernelTable, whose index the
// selector computes from the row geometry.
//
// Case k, for a row of n destination words fed by A source words:
//   0  A < n, the source one word shorter (its bit offset the smaller)
//   1  equal bit offsets
//   2  A == n, the source's bit offset the larger ("ahead")
//   3  A == n, the source's bit offset the smaller ("behind")
//   4  A > n, the source one word longer
// Each kernel reads every source word of a row before it writes the destination words, so
// a destination that shares its words with the source (a shift by less than a word) sees
// the old source.

#include "ip_rasterop.h"

#include "i_utils.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace convpipe::ip {
namespace {

constexpr std::uint32_t ones = 0xFFFFFFFFu;

// F(s, d) of function number f, bit by bit: bit 3 of f is F(1,1), bit 0 is F(0,0).
template <unsigned F>
inline std::uint32_t apply(std::uint32_t s, std::uint32_t d) {
    std::uint32_t r = 0;
    if constexpr ((F & 8u) != 0) r |= s & d;
    if constexpr ((F & 4u) != 0) r |= s & ~d;
    if constexpr ((F & 2u) != 0) r |= ~s & d;
    if constexpr ((F & 1u) != 0) r |= ~s & ~d;
    return r;
}

template <unsigned F>
inline std::uint32_t merge(std::uint32_t s, std::uint32_t d, std::uint32_t mask) {
    return (d & ~mask) | (apply<F>(s, d) & mask);
}

template <class P>
inline P* step_bytes(P* p, intptr_t bytes) {
    using Byte = std::conditional_t<std::is_const_v<P>, const unsigned char, unsigned char>;
    return reinterpret_cast<P*>(reinterpret_cast<Byte*>(p) + bytes);
}

// Source-free kernels: clear (0), NOT D (5), set (15). Shape 1, 2 or 3 (loop).
template <unsigned F, int Shape>
IPErrorCode source_free_kernel(IPWState*, const uint32_t*, uint32_t* q, int32_t rows,
                               const RasterOpParams* pb) {
    const std::uint32_t first = pb->firstMask;
    const std::uint32_t last = pb->lastMask;
    const int32_t middle = pb->middleCount;
    const intptr_t qstep = pb->dstStep;
    for (int32_t r = 0; r < rows; ++r, q = step_bytes(q, qstep)) {
        q[0] = merge<F>(0, q[0], first);
        if constexpr (Shape == 1) continue;
        if constexpr (Shape == 3) {
            for (int32_t j = 1; j <= middle; ++j) q[j] = apply<F>(0, q[j]);
        }
        const int32_t z = Shape == 2 ? 1 : middle + 1;
        q[z] = merge<F>(0, q[z], last);
    }
    return 0;
}

// Source-reading kernels. Shape 1: one word; 2: two words; 3: three or more, with a loop
// over the middle words; 4: exactly three words, no loop (aligned copies). Whole: the
// first destination word is covered entirely and stored without merging.
template <unsigned F, int Shape, int K, bool Whole>
IPErrorCode source_kernel(IPWState*, const uint32_t* p, uint32_t* q, int32_t rows,
                          const RasterOpParams* pb) {
    const unsigned L = pb->leftShift;
    const unsigned R = pb->rightShift;
    const std::uint32_t first = pb->firstMask;
    const std::uint32_t last = pb->lastMask;
    const int32_t middle = pb->middleCount;
    const intptr_t pstep = pb->srcStep;
    const intptr_t qstep = pb->dstStep;
    auto put_first = [&](std::uint32_t s) {
        if constexpr (Whole)
            q[0] = apply<F>(s, q[0]);
        else
            q[0] = merge<F>(s, q[0], first);
    };
    for (int32_t r = 0; r < rows; ++r, p = step_bytes(p, pstep), q = step_bytes(q, qstep)) {
        if constexpr (Shape == 1) {
            std::uint32_t s;
            if constexpr (K == 1) s = p[0];
            else if constexpr (K == 2) s = p[0] << L;
            else if constexpr (K == 3) s = p[0] >> R;
            else s = (p[0] << L) | (p[1] >> R);  // K == 4
            put_first(s);
        } else if constexpr (Shape == 2) {
            std::uint32_t s0, s1;
            if constexpr (K == 1) {
                s0 = p[0];
                s1 = p[1];
            } else if constexpr (K == 2) {
                const std::uint32_t a = p[0], b = p[1];
                s0 = (a << L) | (b >> R);
                s1 = b << L;
            } else if constexpr (K == 3) {
                const std::uint32_t a = p[0], b = p[1];
                s0 = a >> R;
                s1 = (a << L) | (b >> R);
            } else if constexpr (K == 4) {
                const std::uint32_t a = p[0], b = p[1], c = p[2];
                s0 = (a << L) | (b >> R);
                s1 = (b << L) | (c >> R);
            } else {  // K == 0: one source word feeds both
                const std::uint32_t a = p[0];
                s0 = a >> R;
                s1 = a << L;
            }
            put_first(s0);
            q[1] = merge<F>(s1, q[1], last);
        } else if constexpr (Shape == 4) {  // three words, equal offsets
            const std::uint32_t a = p[0], b = p[1], c = p[2];
            put_first(a);
            q[1] = apply<F>(b, q[1]);
            q[2] = merge<F>(c, q[2], last);
        } else {  // Shape 3: n = middle + 2 words
            const int32_t n = middle + 2;
            if constexpr (K == 1) {
                put_first(p[0]);
                for (int32_t j = 1; j <= middle; ++j) q[j] = apply<F>(p[j], q[j]);
                q[n - 1] = merge<F>(p[n - 1], q[n - 1], last);
            } else if constexpr (K == 2 || K == 4) {
                // carry holds the next source word, read before this word is written
                std::uint32_t carry = p[1];
                put_first((p[0] << L) | (carry >> R));
                carry <<= L;
                for (int32_t j = 1; j <= middle; ++j) {
                    const std::uint32_t w = p[j + 1];
                    q[j] = apply<F>(carry | (w >> R), q[j]);
                    carry = w << L;
                }
                std::uint32_t s = carry;
                if constexpr (K == 4) s |= p[n] >> R;
                q[n - 1] = merge<F>(s, q[n - 1], last);
            } else {  // K == 3 or K == 0: source behind
                std::uint32_t prev = p[0];
                put_first(prev >> R);
                for (int32_t j = 1; j <= middle; ++j) {
                    const std::uint32_t w = p[j];
                    q[j] = apply<F>((prev << L) | (w >> R), q[j]);
                    prev = w;
                }
                std::uint32_t s = prev << L;
                if constexpr (K == 3) s |= p[n - 1] >> R;
                q[n - 1] = merge<F>(s, q[n - 1], last);
            }
        }
    }
    return 0;
}

constexpr bool is_source_free(unsigned f) { return f == 0 || f == 5 || f == 10 || f == 15; }

// Instance of a source-reading block entry e = 5 (w - 1) + k.
template <unsigned F, int E, bool Whole>
constexpr RasterOpKernel source_entry() {
    constexpr int w = E / 5 + 1;
    constexpr int k = E % 5;
    if constexpr (E == 0 || E > 14) {
        return nullptr;
    } else {
        return &source_kernel<F, w, k, Whole>;
    }
}

constexpr bool whole_entry_present(int e) {
    return e == 1 || e == 4 || e == 6 || e == 7 || e == 9 || e == 11 || e == 12 || e == 14;
}

template <std::size_t I>
constexpr RasterOpKernel table_entry() {
    constexpr unsigned block = I / 16;
    constexpr int e = I % 16;
    if constexpr (block >= 16) {
        constexpr unsigned f = block == 16 ? 3u : 12u;
        if constexpr (whole_entry_present(e)) return source_entry<f, e, true>();
        else return nullptr;
    } else if constexpr (block == 10) {
        return nullptr;  // D: the dispatcher ends before choosing
    } else if constexpr (is_source_free(block)) {
        if constexpr (e < 3) return &source_free_kernel<block, e + 1>;
        else return nullptr;
    } else if constexpr (block == 12 && e == 15) {
        return &source_kernel<12, 4, 1, false>;
    } else {
        return source_entry<block, e, false>();
    }
}

template <std::size_t... I>
constexpr std::array<RasterOpKernel, sizeof...(I)> make_table(std::index_sequence<I...>) {
    return {{table_entry<I>()...}};
}

constexpr std::array<RasterOpKernel, RASTEROP_KERNEL_TABLE_SIZE> kernel_table =
    make_table(std::make_index_sequence<RASTEROP_KERNEL_TABLE_SIZE>{});

constexpr std::array<std::uint32_t, 65> make_masks() {
    std::array<std::uint32_t, 65> m{};
    for (int i = 0; i < 32; ++i) m[static_cast<std::size_t>(i)] = ones << (31 - i);
    m[32] = 0;
    for (int j = 1; j <= 32; ++j) m[static_cast<std::size_t>(32 + j)] = ones >> (32 - j);
    return m;
}
constexpr std::array<std::uint32_t, 65> word_masks = make_masks();

bool word_aligned(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 3u) == 0; }

}  // namespace
}  // namespace convpipe::ip

using namespace convpipe::ip;

extern "C" {

const uint32_t ipWordMaskTable[65] = {
#define M(i) word_masks[i]
    M(0),  M(1),  M(2),  M(3),  M(4),  M(5),  M(6),  M(7),  M(8),  M(9),  M(10), M(11), M(12),
    M(13), M(14), M(15), M(16), M(17), M(18), M(19), M(20), M(21), M(22), M(23), M(24), M(25),
    M(26), M(27), M(28), M(29), M(30), M(31), M(32), M(33), M(34), M(35), M(36), M(37), M(38),
    M(39), M(40), M(41), M(42), M(43), M(44), M(45), M(46), M(47), M(48), M(49), M(50), M(51),
    M(52), M(53), M(54), M(55), M(56), M(57), M(58), M(59), M(60), M(61), M(62), M(63), M(64)
#undef M
};

}  // extern "C"

extern "C" {

// Spelled out from the compile-time array so that the C table is constant data.
#define K16(b)                                                                          \
    kernel_table[b * 16 + 0], kernel_table[b * 16 + 1], kernel_table[b * 16 + 2],       \
        kernel_table[b * 16 + 3], kernel_table[b * 16 + 4], kernel_table[b * 16 + 5],   \
        kernel_table[b * 16 + 6], kernel_table[b * 16 + 7], kernel_table[b * 16 + 8],   \
        kernel_table[b * 16 + 9], kernel_table[b * 16 + 10], kernel_table[b * 16 + 11], \
        kernel_table[b * 16 + 12], kernel_table[b * 16 + 13], kernel_table[b * 16 + 14], \
        kernel_table[b * 16 + 15]
const RasterOpKernel rasterOpKernelTable[RASTEROP_KERNEL_TABLE_SIZE] = {
    K16(0),  K16(1),  K16(2),  K16(3),  K16(4),  K16(5),  K16(6),  K16(7),  K16(8),
    K16(9),  K16(10), K16(11), K16(12), K16(13), K16(14), K16(15), K16(16), K16(17)};
#undef K16

IPErrorCode ipSelectRasterOpKernel(IPWState* state, uint32_t* dstFirst, int32_t dstBit,
                                   int32_t widthBits, int32_t bandWidthBits, intptr_t dstStep,
                                   RasterOpCode code, const uint32_t* srcFirst,
                                   int32_t srcBit, intptr_t srcStep, size_t capacity,
                                   RasterOpParams** params, RasterOpKernel* kernel,
                                   int32_t* coveredBits) {
    if (!word_aligned(dstFirst) || !word_aligned(srcFirst))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (!params || !kernel || !coveredBits)
        return IP_FAIL(state, IPW_NULL_POINTER);
    RasterOpParams* pb = *params;
    if (!pb) {
        pb = static_cast<RasterOpParams*>(
            state_calloc(state, AllocSet::general, 1, sizeof(RasterOpParams)));
        if (!pb) return IP_FAIL(state, IPS_NO_MEMORY);
        pb->owned = 1;
    } else {
        if (capacity < sizeof(RasterOpParams))
            return IP_FAIL(state, IPS_BUFFER_OVERFLOW);
        *pb = RasterOpParams{};
    }

    const unsigned f = (static_cast<unsigned>(code) >> 1) & 15u;
    const int64_t end_bit = int64_t{dstBit} + widthBits - 1;
    const unsigned o = static_cast<unsigned>(dstBit) & 31u;
    const unsigned e = static_cast<unsigned>(end_bit) & 31u;
    const int64_t n = (end_bit >> 5) - (dstBit >> 5) + 1;

    pb->firstMask = ones >> o;
    pb->lastMask = ones << (31 - e);
    if (n == 1) pb->firstMask &= pb->lastMask;
    pb->middleCount = static_cast<int32_t>(n > 2 ? n - 2 : 0);
    pb->srcStep = srcStep;
    pb->dstStep = dstStep;

    unsigned s = 0;
    if (srcFirst) {
        s = static_cast<unsigned>(srcBit) & 31u;
        if (o > s) {
            pb->leftShift = 32 - (o - s);
            pb->rightShift = o - s;
        } else if (o < s) {
            pb->leftShift = s - o;
            pb->rightShift = 32 - (s - o);
        }
    }

    unsigned base = 16 * f;
    if (pb->firstMask == ones && (f == 3 || f == 12)) base = f == 3 ? 256 : 272;
    const unsigned w = n >= 3 ? 3u : static_cast<unsigned>(n);
    unsigned index;
    if (is_source_free(f)) {
        index = base + w - 1;
    } else {
        const int64_t src_end = int64_t{srcBit} + widthBits - 1;
        const int64_t a = (src_end >> 5) - (srcBit >> 5) + 1;
        unsigned k;
        if (a < n) k = 0;
        else if (a > n) k = 4;
        else if (s == o) k = 1;
        else k = s > o ? 2 : 3;
        index = base + 5 * (w - 1) + k;
        if (n == 3 && a == 3 && s == o && f == 12) index = 16 * 12 + 15;
    }
    const RasterOpKernel chosen = rasterOpKernelTable[index];
    if (!chosen) {
        if (pb->owned) state_free(state, AllocSet::general, pb);
        return IP_FAIL(state, IPS_INTERNAL);
    }
    *params = pb;
    *kernel = chosen;
    const uint32_t band_rest = static_cast<uint32_t>(bandWidthBits) - o;
    const uint32_t width_u = static_cast<uint32_t>(widthBits);
    *coveredBits = static_cast<int32_t>(band_rest < width_u ? band_rest : width_u);
    return 0;
}

IPErrorCode ipFreeRasterOpParams(IPWState* state, RasterOpParams** params) {
    if (params && *params && (*params)->owned) {
        if (state) state_free(state, AllocSet::general, *params);
        *params = nullptr;
    }
    return 0;
}

}  // extern "C"
