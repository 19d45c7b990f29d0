// Bilevel subsampling drivers: reduction by 2 to 32 in height (vertical) and in width
// (horizontal) by the OR, the AND or the first of every group, and the two-direction
// drivers that chain a vertical and a horizontal pass.
//
// The vertical drivers combine whole 32-bit words of the group's rows. The horizontal OR
// and AND drivers run the 64-bit kernels on rows aligned to 32 bytes and the portable
// word code otherwise; both give the same image pixels and leave the pixels past the
// width in the last unit written at 0.
#include "ipsubsample.h"

#include "i_sbsmp64.h"
#include "i_subsample.h"
#include "i_utils.h"
#include "ip_convtables.h"
#include "ipkernelunit.h"
#include "iprunlist.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace convpipe::ip {
namespace {

using namespace subsample;


// First image pixel of a 1-bit framed raster: 32 rows down, one word in.
template <class P>
P image_of(P framed, int32_t stride) {
    return at(framed, intptr_t{frame_px} * stride + 4);
}

struct Or {
    static uint32_t apply(uint32_t a, uint32_t b) { return a | b; }
};
struct And {
    static uint32_t apply(uint32_t a, uint32_t b) { return a & b; }
};

// Word i of each destination row from word i of its N source rows; the row loop over i
// is left plain so the compiler can widen it.
template <int N, class Op>
void vert_rows(uint32_t* dst, intptr_t words, int32_t rows, int32_t ds, const unsigned char* src,
               int32_t ss) {
    for (int32_t y = 0; y < rows; ++y) {
        const unsigned char* group = src + intptr_t{N} * y * ss;
        auto* out = reinterpret_cast<uint32_t*>(at(dst, intptr_t{y} * ds));
        for (intptr_t i = 0; i < words; ++i) {
            uint32_t v = reinterpret_cast<const uint32_t*>(group)[i];
            for (int k = 1; k < N; ++k) v = Op::apply(v, reinterpret_cast<const uint32_t*>(group + intptr_t{k} * ss)[i]);
            out[i] = v;
        }
    }
}

template <class Op>
int32_t vert(void* dst, int32_t width, int32_t rows, int32_t ds, const void* src, int32_t ss,
             int32_t n) {
    if (!valid_factor(n) || width <= 0 || rows <= 0) return 0;
    const intptr_t words = (intptr_t{width} + 31) / 32;
    auto* d = static_cast<uint32_t*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    switch (n) {
        case 2: vert_rows<2, Op>(d, words, rows, ds, s, ss); break;
        case 4: vert_rows<4, Op>(d, words, rows, ds, s, ss); break;
        case 8: vert_rows<8, Op>(d, words, rows, ds, s, ss); break;
        case 16: vert_rows<16, Op>(d, words, rows, ds, s, ss); break;
        default: vert_rows<32, Op>(d, words, rows, ds, s, ss); break;
    }
    return static_cast<int32_t>(words);
}

using VertDriver = int32_t (*)(IPWState*, void*, int32_t, int32_t, int32_t, const void*, int32_t, int32_t);

int32_t vert_pick_driver(IPWState* st, void* dst, int32_t w, int32_t rows, int32_t ds,
                         const void* src, int32_t ss, int32_t n) {
    if (!valid_factor(n)) return 0;
    return ipSubsampleVertPick(st, dst, w, rows, ds, src, intptr_t{n} * ss);
}

IPErrorCode vert_framed(IPWState* st, VertDriver driver, void* dst, int32_t dfw, int32_t dfh,
                        int32_t ds, const void* src, int32_t ss, int32_t n) {
    if (!dst || !src || dfw < 2 * frame_px || dfh < 2 * frame_px) return IPS_OK;
    driver(st, image_of(dst, ds), dfw - 2 * frame_px, dfh - 2 * frame_px, ds, image_of(src, ss),
           ss, n);
    return IPS_OK;
}


// ---- Horizontal reduction ----

void put_unit16(void* row, intptr_t j, uint16_t u) {
    // Unit j holds pixels 16 j to 16 j + 15: the upper half of word j / 2 for even j.
    std::memcpy(at(row, 4 * (j / 2) + (j % 2 ? 0 : 2)), &u, 2);
}
void put_byte(void* row, intptr_t k, uint8_t b) { *at(row, k ^ 3) = b; }
uint32_t src_word(const void* row, intptr_t i) {
    uint32_t w;
    std::memcpy(&w, at(row, 4 * i), 4);
    return w;
}
unsigned src_pixel(const void* row, int64_t x) {
    return src_word(row, static_cast<intptr_t>(x / 32)) >> (31 - x % 32) & 1u;
}

enum class Rule { any, all, first };

// Keeps the first k pixels of a 16-pixel unit (k = 0: all).
uint16_t tail16(intptr_t k) { return static_cast<uint16_t>(k == 0 ? 0xFFFFu : ~(0xFFFFu >> k)); }
uint8_t tail8(intptr_t k) { return static_cast<uint8_t>(k == 0 ? 0xFFu : ~(0xFFu >> k)); }

// Factor 2: each source word gives one 16-pixel unit. The pair results sit at each pair's
// first pixel; folding the word's halves together interleaves them so that two lookups
// in the bit-split table give the unit in pixel order.
void horiz2_row(Rule rule, const uint16_t* split, void* dst, int32_t w, const void* src) {
    const intptr_t units = (intptr_t{w} + 15) / 16;
    // Whole 64-pixel words inside the width may go to the vector unit, as two units a word.
    const intptr_t vector_bytes = pair_words_vector(
        rule == Rule::any ? 1 : rule == Rule::all ? 2 : 3, src, dst, intptr_t{w} / 64 * 8);
    for (intptr_t j = vector_bytes / 2; j < units; ++j) {
        const uint32_t t = src_word(src, j);
        uint32_t x = rule == Rule::any ? t | t << 1 : rule == Rule::all ? t & t << 1 : t;
        x &= 0xAAAAAAAAu;
        x |= x >> 15;
        auto u = static_cast<uint16_t>(split[(x >> 9) & 0xFF] << 4 | split[(x >> 1) & 0xFF]);
        if (j == units - 1) u &= tail16(w % 16);
        put_unit16(dst, j, u);
    }
}

// OR and AND by 4 to 32, one output pixel at a time under a group mask.
void horiz_groups_row(Rule rule, void* dst, int32_t w, const void* src, int32_t n) {
    const uint32_t group = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
    const intptr_t words = (intptr_t{w} + 31) / 32;
    for (intptr_t i = 0; i < words; ++i) {
        const int end = static_cast<int>(std::min<intptr_t>(32, w - 32 * i));
        uint32_t o = 0;
        for (int b = 0; b < end; ++b) {
            const int64_t bitpos = int64_t{n} * (32 * i + b);
            const uint32_t v = n == 32 ? src_word(src, static_cast<intptr_t>(bitpos / 32))
                                       : src_word(src, static_cast<intptr_t>(bitpos / 32)) >>
                                                 (32 - n - bitpos % 32) & group;
            const bool set = rule == Rule::any ? v != 0 : v == group;
            o |= static_cast<uint32_t>(set) << (31 - b);
        }
        std::memcpy(at(dst, 4 * i), &o, 4);
    }
}

// First pixel by 4: pixels 0, 4, ..., 28 of a source word folded into one byte, which the
// pair-swap table puts in order.
void pick4_row(const uint8_t* swap, void* dst, int32_t w, const void* src) {
    const intptr_t bytes = (intptr_t{w} + 7) / 8;
    for (intptr_t k = 0; k < bytes; ++k) {
        uint32_t y = src_word(src, k) >> 3 & 0x11111111u;
        y |= y >> 15;
        y |= y >> 6;
        auto b = swap[y & 0xFF];
        if (k == bytes - 1) b &= tail8(w % 8);
        put_byte(dst, k, b);
    }
}

// First pixel by 8 to 32: the first pixel of every n / 8-th source byte, gathered eight to
// an output byte; a last short byte takes only the pixels inside the width.
void pick_bytes_row(void* dst, int32_t w, const void* src, int32_t n) {
    const intptr_t bytes = (intptr_t{w} + 7) / 8;
    for (intptr_t k = 0; k < bytes; ++k) {
        const int count = static_cast<int>(std::min<intptr_t>(8, w - 8 * k));
        unsigned b = 0;
        for (int j = 0; j < count; ++j) b |= src_pixel(src, int64_t{n} * (8 * k + j)) << (7 - j);
        put_byte(dst, k, static_cast<uint8_t>(b));
    }
}

using Kernel64 = void (*)(IPWState*, const void*, int32_t, void*, intptr_t, intptr_t, intptr_t);
struct Kernels64 {
    Kernel64 by2, by4, by8;
    int rule;  // of group_rows_wide
};
constexpr Kernels64 or_kernels{ipHorizOr2xMM, ipHorizOr4xMM, ipHorizOr8xMM, 1};
constexpr Kernels64 and_kernels{ipHorizAnd2xMM, ipHorizAnd4xMM, ipHorizAnd8xMM, 2};

intptr_t last_feed(int64_t s) { return static_cast<intptr_t>(8 * ((s - 1) / 64)); }

// The 64-bit path. By 16 and 32 the 8x kernel first reduces into a one-row scratch, which
// the 2x or 4x kernel then reduces into the row.
IPErrorCode horiz_wide(IPWState* st, const Kernels64& k, void* dst, int32_t w, int32_t rows,
                       int32_t ds, const void* src, int32_t ss, int32_t n) {
    const intptr_t g = 8 * ((intptr_t{w} - 1) / 64);
    const int32_t second = n == 16 ? 2 : n == 32 ? 4 : 0;  // factor of the pass from the scratch
    state_ptr<unsigned char> scratch(nullptr, {st, AllocSet::general});
    intptr_t m = 0;
    if (second) {
        const int64_t sw = int64_t{second} * w;
        scratch.reset(static_cast<unsigned char*>(
            state_calloc(st, AllocSet::general, static_cast<std::size_t>((sw + 63) / 64 * 8 + 8), 1)));
        if (!scratch) return IP_FAIL(st, IPS_NO_MEMORY);
        m = last_feed(sw);
    }
    const int64_t s = int64_t{n} * w;
    ipMmxBegin(0);
    // By 2, 4 and 8 all rows in one call where the vector unit can: no call and set-up per row.
    if (group_rows_wide(n, k.rule, src, ss, dst, ds, rows, w)) {
        ipMmxEnd(0);
        return IPS_OK;
    }
    for (int32_t y = 0; y < rows; ++y) {
        const void* sr = at(src, intptr_t{y} * ss);
        void* dr = at(dst, intptr_t{y} * ds);
        const auto sw32 = static_cast<int32_t>(s);
        switch (n) {
            case 2: k.by2(st, sr, sw32, dr, g, 2 * g, last_feed(s)); break;
            case 4: k.by4(st, sr, sw32, dr, g, 4 * g, last_feed(s)); break;
            case 8: k.by8(st, sr, sw32, dr, g, 8 * g, last_feed(s)); break;
            default: {
                k.by8(st, sr, sw32, scratch.get(), m, 8 * m, last_feed(s));
                const Kernel64 pass = second == 2 ? k.by2 : k.by4;
                pass(st, scratch.get(), second * w, dr, g, second * g, m);
            }
        }
    }
    ipMmxEnd(0);
    return IPS_OK;
}

IPErrorCode horiz(IPWState* st, Rule rule, void* dst, int32_t w, int32_t rows, int32_t ds,
                  const void* src, int32_t ss, int32_t n) {
    if (!valid_factor(n) || w <= 0 || rows < 1) return IPS_OK;
    if (rule != Rule::first) {
        int unit = 4;
        ipChooseKernelUnit(st, reinterpret_cast<intptr_t>(src), 0, reinterpret_cast<intptr_t>(dst),
                           ds, &unit);
        if (unit == 32 && ipWideKernelsAvailable(st))
            return horiz_wide(st, rule == Rule::any ? or_kernels : and_kernels, dst, w, rows, ds,
                              src, ss, n);
    }
    uint16_t* split = nullptr;
    uint8_t* swap = nullptr;
    if (n == 2 && ipBuildBitSplitTable(st, &split)) return IP_FAIL(st, IPS_NO_MEMORY);
    if (n == 4 && rule == Rule::first && ipBuildBitPairSwapTable(st, &swap))
        return IP_FAIL(st, IPS_NO_MEMORY);
    const state_ptr<uint16_t> held_split(split, {st, AllocSet::general});
    const state_ptr<uint8_t> held_swap(swap, {st, AllocSet::general});
    for (int32_t y = 0; y < rows; ++y) {
        const void* sr = at(src, intptr_t{y} * ss);
        void* dr = at(dst, intptr_t{y} * ds);
        if (n == 2) horiz2_row(rule, split, dr, w, sr);
        else if (rule != Rule::first) horiz_groups_row(rule, dr, w, sr, n);
        else if (n == 4) pick4_row(swap, dr, w, sr);
        else pick_bytes_row(dr, w, sr, n);
    }
    return IPS_OK;
}

using HorizDriver = IPErrorCode (*)(IPWState*, void*, int32_t, int32_t, int32_t, const void*,
                                    int32_t, int32_t);

IPErrorCode horiz_framed(IPWState* st, HorizDriver driver, void* dst, int32_t dfw, int32_t dfh,
                         int32_t ds, const void* src, int32_t ss, int32_t n) {
    if (!dst || !src || dfw < 2 * frame_px || dfh < 2 * frame_px) return IPS_OK;
    return driver(st, image_of(dst, ds), dfw - 2 * frame_px, dfh - 2 * frame_px, ds,
                  image_of(src, ss), ss, n);
}

// ---- Both directions ----

// The horizontal rule over every n-th source row.
IPErrorCode pick_rows_then(IPWState* st, HorizDriver driver, void* dst, int32_t dfw, int32_t dfh,
                           int32_t ds, const void* src, int32_t ss, int32_t n) {
    if (!st) return IP_FAIL(st, IPS_NO_MEMORY);
    if (!valid_factor(n)) return IPS_OK;
    const int64_t step = int64_t{ss} * n;
    if (step > INT32_MAX) return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (!dst || !src || dfw < 2 * frame_px || dfh < 2 * frame_px) return IPS_OK;
    return driver(st, image_of(dst, ds), dfw - 2 * frame_px, dfh - 2 * frame_px, ds,
                  image_of(src, ss), static_cast<int32_t>(step), n);
}

// The vertical rule into a scratch of the destination's framed height in source-stride
// rows, then the horizontal rule from it.
IPErrorCode vert_then(IPWState* st, VertDriver vertical, HorizDriver horizontal, bool zeroed,
                      void* dst, int32_t dfw, int32_t dfh, int32_t ds, const void* src,
                      int32_t ss, int32_t n) {
    if (!st) return IP_FAIL(st, IPS_NO_MEMORY);
    if (!valid_factor(n) || !dst || !src || dfw < 2 * frame_px || dfh < 2 * frame_px)
        return IPS_OK;
    const auto bytes = static_cast<std::size_t>(dfh) * static_cast<std::size_t>(ss);
    const state_ptr<unsigned char> scratch(
        static_cast<unsigned char*>(zeroed ? state_calloc(st, AllocSet::general, bytes, 1)
                                           : state_malloc(st, AllocSet::general, bytes)),
        {st, AllocSet::general});
    if (!scratch) return IP_FAIL(st, IPS_NO_MEMORY);
    const int32_t w = dfw - 2 * frame_px, h = dfh - 2 * frame_px;
    unsigned char* mid = image_of(scratch.get(), ss);
    vertical(st, mid, n * w, h, ss, image_of(src, ss), ss, n);
    return horizontal(st, image_of(dst, ds), w, h, ds, mid, ss, n);
}

}  // namespace
}  // namespace convpipe::ip

using namespace convpipe::ip;

extern "C" {

int32_t ipSubsampleVertOr(IPWState*, void* dst, int32_t width, int32_t rows, int32_t ds,
                          const void* src, int32_t ss, int32_t n) {
    return vert<Or>(dst, width, rows, ds, src, ss, n);
}

int32_t ipSubsampleVertAnd(IPWState*, void* dst, int32_t width, int32_t rows, int32_t ds,
                           const void* src, int32_t ss, int32_t n) {
    return vert<And>(dst, width, rows, ds, src, ss, n);
}

int32_t ipSubsampleVertPick(IPWState*, void* dst, int32_t width, int32_t rows, int32_t ds,
                            const void* src, intptr_t step) {
    if (width <= 0 || rows <= 0) return 0;
    const auto bytes = static_cast<std::size_t>((width + 31) / 32 * 4);
    for (int32_t y = 0; y < rows; ++y)
        std::memcpy(at(dst, intptr_t{y} * ds), at(src, y * step), bytes);
    return static_cast<int32_t>(bytes);
}

IPErrorCode ipSubsampleVertOrFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                    int32_t ds, const void* src, int32_t ss, int32_t n) {
    return vert_framed(st, ipSubsampleVertOr, dst, dfw, dfh, ds, src, ss, n);
}

IPErrorCode ipSubsampleVertAndFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                     int32_t ds, const void* src, int32_t ss, int32_t n) {
    return vert_framed(st, ipSubsampleVertAnd, dst, dfw, dfh, ds, src, ss, n);
}

IPErrorCode ipSubsampleVertPickFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                      int32_t ds, const void* src, int32_t ss, int32_t n) {
    return vert_framed(st, vert_pick_driver, dst, dfw, dfh, ds, src, ss, n);
}

IPErrorCode ipSubsampleHorizOr(IPWState* st, void* dst, int32_t w, int32_t rows, int32_t ds,
                               const void* src, int32_t ss, int32_t n) {
    return horiz(st, Rule::any, dst, w, rows, ds, src, ss, n);
}
IPErrorCode ipSubsampleHorizAnd(IPWState* st, void* dst, int32_t w, int32_t rows, int32_t ds,
                                const void* src, int32_t ss, int32_t n) {
    return horiz(st, Rule::all, dst, w, rows, ds, src, ss, n);
}
IPErrorCode ipSubsampleHorizPick(IPWState* st, void* dst, int32_t w, int32_t rows, int32_t ds,
                                 const void* src, int32_t ss, int32_t n) {
    return horiz(st, Rule::first, dst, w, rows, ds, src, ss, n);
}

IPErrorCode ipSubsampleHorizOrFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                     int32_t ds, const void* src, int32_t ss, int32_t n) {
    return horiz_framed(st, ipSubsampleHorizOr, dst, dfw, dfh, ds, src, ss, n);
}
IPErrorCode ipSubsampleHorizAndFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                      int32_t ds, const void* src, int32_t ss, int32_t n) {
    return horiz_framed(st, ipSubsampleHorizAnd, dst, dfw, dfh, ds, src, ss, n);
}
IPErrorCode ipSubsampleHorizPickFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                       int32_t ds, const void* src, int32_t ss, int32_t n) {
    return horiz_framed(st, ipSubsampleHorizPick, dst, dfw, dfh, ds, src, ss, n);
}

IPErrorCode ipSubsample2DPickOrFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                      int32_t ds, const void* src, int32_t ss, int32_t n) {
    return pick_rows_then(st, ipSubsampleHorizOr, dst, dfw, dfh, ds, src, ss, n);
}
IPErrorCode ipSubsample2DPickAndFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                       int32_t ds, const void* src, int32_t ss, int32_t n) {
    return pick_rows_then(st, ipSubsampleHorizAnd, dst, dfw, dfh, ds, src, ss, n);
}
IPErrorCode ipSubsample2DAndPickFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                       int32_t ds, const void* src, int32_t ss, int32_t n) {
    return vert_then(st, ipSubsampleVertAnd, ipSubsampleHorizPick, false, dst, dfw, dfh, ds, src, ss, n);
}
IPErrorCode ipSubsample2DOrPickFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                      int32_t ds, const void* src, int32_t ss, int32_t n) {
    return vert_then(st, ipSubsampleVertOr, ipSubsampleHorizPick, false, dst, dfw, dfh, ds, src, ss, n);
}
IPErrorCode ipSubsample2DOrAndFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                     int32_t ds, const void* src, int32_t ss, int32_t n) {
    return vert_then(st, ipSubsampleVertOr, ipSubsampleHorizAnd, true, dst, dfw, dfh, ds, src, ss, n);
}
IPErrorCode ipSubsample2DAndOrFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                     int32_t ds, const void* src, int32_t ss, int32_t n) {
    return vert_then(st, ipSubsampleVertAnd, ipSubsampleHorizOr, true, dst, dfw, dfh, ds, src, ss, n);
}

}  // extern "C"
