// Rank-order reduction of 1-bit rows: the portable row kernels by 2, 4, 8 and 16, the row
// drivers that run them, or the 64-bit kernels (i_rankreduce64.cpp) on rows aligned to the
// wide kernel unit, over a raster (one pass for the any and all cascades, two passes
// through a scratch raster for mixed thresholds) and the framed drivers over them.
//
// Every kernel works alike. Each source word of an output word's group gives a word
// result, its block results at fixed bits; the results of a group are merged, each shifted
// right by its place in the group (by twice that for 16), and a table lookup per byte puts
// the merged bits in pixel order. The last output word is made first from the words of the
// last group that exist, so the places of the missing ones stay 0.
#include "iprankreduce.h"

#include "ip_convtables.h"
#include "ip_depth.h"
#include "ip_frames.h"
#include "ipkernelunit.h"
#include "iprunlist.h"

#include "ipshared/i_utils.h"

#include <cstring>

namespace {

using convpipe::ip::AllocSet;

inline uint32_t word_at(const unsigned char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline const unsigned char* bytes(const void* p) { return static_cast<const unsigned char*>(p); }

// One output row: Result gives a source word's result (from the word's address in the
// first row), Assemble turns a merged group into the output word.
template <int Factor, unsigned Shift, class Result, class Assemble>
void rank_row(const void* src, void* out, intptr_t last_out, intptr_t first_feed,
              intptr_t last_feed, Result&& result, Assemble&& assemble) {
    const unsigned char* s = bytes(src);
    unsigned char* o = static_cast<unsigned char*>(out);
    uint32_t c = 0;
    for (intptr_t at = last_feed; at >= first_feed; at -= 4) c = result(s + at) | (c >> Shift);
    uint32_t w = assemble(c);
    std::memcpy(o + last_out, &w, sizeof w);
    for (intptr_t at = last_out - 4; at >= 0; at -= 4) {
        c = 0;
        for (int j = Factor - 1; j >= 0; --j) c = result(s + Factor * at + 4 * j) | (c >> Shift);
        w = assemble(c);
        std::memcpy(o + at, &w, sizeof w);
    }
}

// The pair rule of threshold t at pixel 2k's bit of each pair (T: 1, 2, 3, else all).
template <int T>
inline uint32_t pair_result(uint32_t u, uint32_t v) {
    const uint32_t a = u & v, o = u | v;
    uint32_t r;
    if constexpr (T == 1)
        r = o | (o << 1);
    else if constexpr (T == 2)
        r = a | (a << 1) | (o & (o << 1));
    else if constexpr (T == 3)
        r = (a | (a << 1)) & o & (o << 1);
    else
        r = a & (a << 1);
    return r & 0xAAAAAAAAu;
}

template <int T>
void rank_row_2x(const void* src, int32_t ss, void* out, intptr_t last_out, intptr_t first_feed,
                 intptr_t last_feed, const uint32_t* t2) {
    rank_row<2, 1>(
        src, out, last_out, first_feed, last_feed,
        [ss](const unsigned char* p) { return pair_result<T>(word_at(p), word_at(p + ss)); },
        [t2](uint32_t c) {
            return t2[c >> 24] << 12 | t2[(c >> 16) & 0xFF] << 8 | t2[(c >> 8) & 0xFF] << 4 |
                   t2[c & 0xFF];
        });
}

template <bool Any>
void rank_row_4x(const void* src, int32_t ss, void* out, intptr_t last_out, intptr_t first_feed,
                 intptr_t last_feed, const uint32_t* t4) {
    rank_row<4, 1>(
        src, out, last_out, first_feed, last_feed,
        [ss](const unsigned char* p) {
            uint32_t x = word_at(p);
            for (int k = 1; k < 4; ++k) x = Any ? x | word_at(p + k * ss) : x & word_at(p + k * ss);
            // Each nibble's any (all) at its first pixel's bit.
            const uint32_t r = Any ? x | x << 1 | x << 2 | x << 3 : x & x << 1 & x << 2 & x << 3;
            return r & 0x88888888u;
        },
        [t4](uint32_t c) {
            return t4[c >> 24] << 6 | t4[(c >> 16) & 0xFF] << 4 | t4[(c >> 8) & 0xFF] << 2 |
                   t4[c & 0xFF];
        });
}

template <bool Any, int Rows>
inline uint32_t combine_rows(const void* word, int32_t stride) {
    const unsigned char* p = bytes(word);
    uint32_t x = word_at(p);
    for (int k = 1; k < Rows; ++k) x = Any ? x | word_at(p + k * stride) : x & word_at(p + k * stride);
    return x;
}

// Each byte's any (all) at its bit 7. The shifts carry bits of the next byte into the low
// half of a byte only, and bit 7 is made from bits 7 to 4, which they never reach.
template <bool Any>
inline uint32_t byte_results(uint32_t x) {
    if (Any) {
        x |= x << 4;
        x |= x << 2;
        x |= x << 1;
    } else {
        x &= x << 4;
        x &= x << 2;
        x &= x << 1;
    }
    return x & 0x80808080u;
}

template <bool Any>
inline uint32_t half_results(uint32_t x) {
    const uint32_t hi = x >> 16, lo = x & 0xFFFFu;
    const bool h = Any ? hi != 0 : hi == 0xFFFFu, l = Any ? lo != 0 : lo == 0xFFFFu;
    return (h ? 0x80000000u : 0u) | (l ? 0x40000000u : 0u);
}

using Row2 = void (*)(IPWState*, const void*, int32_t, void*, intptr_t, intptr_t, intptr_t,
                      const uint32_t*);

// The table of a portable pass: the four tables of the depth pair (src_depth to 1 bit)
// built by `build`, of which the kernels take the last.
struct Tables {
    convpipe::ip::state_ptr<uint32_t> blocks[4];
    const uint32_t* last = nullptr;
};

IPErrorCode make_tables(IPWState* st, int32_t src_depth,
                        IPErrorCode (*build)(IPWState*, uint32_t*, uint32_t*, uint32_t*, uint32_t*),
                        Tables& t) {
    int32_t size = 0;
    if (const IPErrorCode rc = ipDepthPairCheck(st, src_depth, 1, 0, &size)) return rc;
    for (auto& b : t.blocks) {
        b = convpipe::ip::state_alloc_zeroed<uint32_t>(st, AllocSet::general,
                                                       static_cast<std::size_t>(size) / 4);
        if (!b) return IPS_NO_MEMORY;
    }
    if (const IPErrorCode rc =
            build(st, t.blocks[0].get(), t.blocks[1].get(), t.blocks[2].get(), t.blocks[3].get()))
        return rc;
    t.last = t.blocks[3].get();
    return IPS_OK;
}

struct Offsets {
    intptr_t last_out, first_feed, last_feed;
};
// The offsets of a row of w output pixels in words of word_bytes (4, or 8 for the 64-bit
// kernels).
Offsets offsets_of(int32_t w, int factor, int word_bytes) {
    const int bits = 8 * word_bytes;
    const intptr_t last_out = word_bytes * ((intptr_t{w} - 1) / bits);
    return {last_out, factor * last_out, word_bytes * ((intptr_t{factor} * w - 1) / bits)};
}

// A scratch raster without a frame for one intermediate level.
struct Scratch {
    int32_t width, height, stride;
    convpipe::ip::state_ptr<unsigned char> bits;
};
IPErrorCode make_scratch(IPWState* st, int32_t w, int32_t h, Scratch& s) {
    s.width = w;
    s.height = h;
    s.stride = (w + 31) / 32 * 4;
    s.bits = convpipe::ip::state_alloc_zeroed<unsigned char>(
        st, AllocSet::general, static_cast<std::size_t>(s.stride) * static_cast<std::size_t>(h));
    return s.bits ? IPS_OK : IPS_NO_MEMORY;
}

// Runs kernel over the H rows (factor rows of source each) and clears the right edge.
template <class Kernel>
IPErrorCode run_rows(IPWState* st, void* out, int32_t w, int32_t h, int32_t os, const void* src,
                     int32_t ss, int factor, Kernel&& kernel, int word_bytes = 4) {
    const Offsets off = offsets_of(w, factor, word_bytes);
    const unsigned char* s = bytes(src);
    unsigned char* o = static_cast<unsigned char*>(out);
    for (int32_t y = 0; y < h; ++y) {
        kernel(s, o, off);
        s += intptr_t{factor} * ss;
        o += os;
    }
    return ipClearRightEdge(st, out, w, h, os, 1);
}

using Row64 = void (*)(IPWState*, const void*, int32_t, int32_t, void*, intptr_t, intptr_t,
                       intptr_t, intptr_t);

// Whether a pass from src to out runs the 64-bit kernels: both rows and strides on the wide
// kernel unit and the kernels available.
bool wide_pass(IPWState* st, const void* src, int32_t ss, const void* out, int32_t os) {
    int unit = 4;
    if (ipChooseKernelUnit(st, reinterpret_cast<intptr_t>(src), ss, reinterpret_cast<intptr_t>(out),
                           os, &unit) != IPS_OK)
        return false;
    return unit == 32 && ipWideKernelsAvailable(st) != 0;
}

// One pass of the 64-bit kernel over the H rows, inside the wide-kernel hooks.
IPErrorCode run_wide(IPWState* st, void* out, int32_t w, int32_t h, int32_t os, const void* src,
                     int32_t ss, int factor, Row64 kernel) {
    const int32_t width = factor * w;
    ipMmxBegin(0);
    const IPErrorCode rc =
        run_rows(st, out, w, h, os, src, ss, factor, [&](const void* s, void* o, const Offsets& f) {
            kernel(st, s, width, ss, o, f.last_out, f.first_feed, f.last_feed, 0);
        }, 8);
    ipMmxEnd(0);
    return rc;
}

bool direct(int32_t t, std::initializer_list<int32_t> rest) {
    if (t != 1 && t != 4) return false;
    for (int32_t r : rest)
        if (r != t) return false;
    return true;
}

const unsigned char* image_origin(const void* framed, int32_t stride) {
    return bytes(framed) + 32 * intptr_t{stride} + 4;
}
unsigned char* image_origin(void* framed, int32_t stride) {
    return static_cast<unsigned char*>(framed) + 32 * intptr_t{stride} + 4;
}

}  // namespace

extern "C" {

void ipRankRow2xAny(IPWState*, const void* src, int32_t ss, void* out, intptr_t lo, intptr_t ff,
                    intptr_t lf, const uint32_t* table) {
    rank_row_2x<1>(src, ss, out, lo, ff, lf, table);
}
void ipRankRow2xTwo(IPWState*, const void* src, int32_t ss, void* out, intptr_t lo, intptr_t ff,
                    intptr_t lf, const uint32_t* table) {
    rank_row_2x<2>(src, ss, out, lo, ff, lf, table);
}
void ipRankRow2xThree(IPWState*, const void* src, int32_t ss, void* out, intptr_t lo,
                      intptr_t ff, intptr_t lf, const uint32_t* table) {
    rank_row_2x<3>(src, ss, out, lo, ff, lf, table);
}
void ipRankRow2xAll(IPWState*, const void* src, int32_t ss, void* out, intptr_t lo, intptr_t ff,
                    intptr_t lf, const uint32_t* table) {
    rank_row_2x<4>(src, ss, out, lo, ff, lf, table);
}

void ipRankRow4xAny(IPWState*, const void* src, int32_t ss, void* out, intptr_t lo, intptr_t ff,
                    intptr_t lf, const uint32_t* table) {
    rank_row_4x<true>(src, ss, out, lo, ff, lf, table);
}
void ipRankRow4xAll(IPWState*, const void* src, int32_t ss, void* out, intptr_t lo, intptr_t ff,
                    intptr_t lf, const uint32_t* table) {
    rank_row_4x<false>(src, ss, out, lo, ff, lf, table);
}

uint32_t ipRankCol8Any(IPWState*, const void* word, int32_t stride) {
    return byte_results<true>(combine_rows<true, 8>(word, stride));
}
uint32_t ipRankCol8All(IPWState*, const void* word, int32_t stride) {
    return byte_results<false>(combine_rows<false, 8>(word, stride));
}
uint32_t ipRankCol16Any(IPWState*, const void* word, int32_t stride) {
    return half_results<true>(combine_rows<true, 16>(word, stride));
}
uint32_t ipRankCol16All(IPWState*, const void* word, int32_t stride) {
    return half_results<false>(combine_rows<false, 16>(word, stride));
}

void ipRankRow8x(IPWState* st, const void* src, int32_t ss, void* out, intptr_t lo, intptr_t ff,
                 intptr_t lf, const uint32_t* t8, IPRankColumn column) {
    rank_row<8, 1>(
        src, out, lo, ff, lf, [&](const unsigned char* p) { return column(st, p, ss); },
        [t8](uint32_t c) {
            return t8[c >> 24] << 3 | t8[(c >> 16) & 0xFF] << 2 | t8[(c >> 8) & 0xFF] << 1 |
                   t8[c & 0xFF];
        });
}

void ipRankRow16x(IPWState* st, const void* src, int32_t ss, void* out, intptr_t lo, intptr_t ff,
                  intptr_t lf, IPRankColumn column) {
    rank_row<16, 2>(
        src, out, lo, ff, lf, [&](const unsigned char* p) { return column(st, p, ss); },
        [](uint32_t c) { return c; });
}

IPErrorCode ipReduceRank2x(IPWState* st, void* out, int32_t w, int32_t h, int32_t os,
                           const void* src, int32_t, int32_t ss, int32_t t) {
    if (w < 1 || h < 1) return IPS_OK;
    if (wide_pass(st, src, ss, out, os)) {
        const Row64 wide = t == 1   ? ipRankRow2xAnyMM
                           : t == 2 ? ipRankRow2xTwoMM
                           : t == 3 ? ipRankRow2xThreeMM
                                    : ipRankRow2xAllMM;
        return run_wide(st, out, w, h, os, src, ss, 2, wide);
    }
    Tables tables;
    if (const IPErrorCode rc = make_tables(st, 2, ipBuildMidTables2, tables)) return rc;
    const Row2 kernel = t == 1   ? ipRankRow2xAny
                        : t == 2 ? ipRankRow2xTwo
                        : t == 3 ? ipRankRow2xThree
                                 : ipRankRow2xAll;
    return run_rows(st, out, w, h, os, src, ss, 2, [&](const void* s, void* o, const Offsets& f) {
        kernel(st, s, ss, o, f.last_out, f.first_feed, f.last_feed, tables.last);
    });
}

IPErrorCode ipReduceRank4x(IPWState* st, void* out, int32_t w, int32_t h, int32_t os,
                           const void* src, int32_t sw, int32_t, int32_t ss, int32_t t1,
                           int32_t t2) {
    if (w < 1 || h < 1) return IPS_OK;
    if (direct(t1, {t2})) {
        if (wide_pass(st, src, ss, out, os))
            return run_wide(st, out, w, h, os, src, ss, 4, t1 == 1 ? ipRankRow4xAnyMM : ipRankRow4xAllMM);
        Tables tables;
        if (const IPErrorCode rc = make_tables(st, 4, ipBuildMidTables4, tables)) return rc;
        const Row2 kernel = t1 == 1 ? ipRankRow4xAny : ipRankRow4xAll;
        return run_rows(st, out, w, h, os, src, ss, 4, [&](const void* s, void* o, const Offsets& f) {
            kernel(st, s, ss, o, f.last_out, f.first_feed, f.last_feed, tables.last);
        });
    }
    Scratch mid;
    if (const IPErrorCode rc = make_scratch(st, 2 * w, 2 * h, mid)) return rc;
    if (const IPErrorCode rc =
            ipReduceRank2x(st, mid.bits.get(), mid.width, mid.height, mid.stride, src, sw, ss, t1))
        return rc;
    return ipReduceRank2x(st, out, w, h, os, mid.bits.get(), mid.width, mid.stride, t2);
}

IPErrorCode ipReduceRank8x(IPWState* st, void* out, int32_t w, int32_t h, int32_t os,
                           const void* src, int32_t sw, int32_t sh, int32_t ss, int32_t t1,
                           int32_t t2, int32_t t3) {
    if (w < 1 || h < 1) return IPS_OK;
    if (direct(t1, {t2, t3})) {
        if (wide_pass(st, src, ss, out, os))
            return run_wide(st, out, w, h, os, src, ss, 8, t1 == 1 ? ipRankRow8xAnyMM : ipRankRow8xAllMM);
        Tables tables;
        if (const IPErrorCode rc = make_tables(st, 8, ipBuildMidTables8, tables)) return rc;
        const IPRankColumn column = t1 == 1 ? ipRankCol8Any : ipRankCol8All;
        return run_rows(st, out, w, h, os, src, ss, 8, [&](const void* s, void* o, const Offsets& f) {
            ipRankRow8x(st, s, ss, o, f.last_out, f.first_feed, f.last_feed, tables.last, column);
        });
    }
    Scratch mid;
    if (const IPErrorCode rc = make_scratch(st, 2 * w, 2 * h, mid)) return rc;
    if (const IPErrorCode rc = ipReduceRank4x(st, mid.bits.get(), mid.width, mid.height,
                                              mid.stride, src, sw, sh, ss, t1, t2))
        return rc;
    return ipReduceRank2x(st, out, w, h, os, mid.bits.get(), mid.width, mid.stride, t3);
}

IPErrorCode ipReduceRank16x(IPWState* st, void* out, int32_t w, int32_t h, int32_t os,
                            const void* src, int32_t sw, int32_t sh, int32_t ss, int32_t t1,
                            int32_t t2, int32_t t3, int32_t t4) {
    if (w < 1 || h < 1) return IPS_OK;
    if (direct(t1, {t2, t3, t4})) {
        const IPRankColumn column = t1 == 1 ? ipRankCol16Any : ipRankCol16All;
        return run_rows(st, out, w, h, os, src, ss, 16, [&](const void* s, void* o, const Offsets& f) {
            ipRankRow16x(st, s, ss, o, f.last_out, f.first_feed, f.last_feed, column);
        });
    }
    Scratch mid;
    if (const IPErrorCode rc = make_scratch(st, 4 * w, 4 * h, mid)) return rc;
    if (const IPErrorCode rc = ipReduceRank4x(st, mid.bits.get(), mid.width, mid.height,
                                              mid.stride, src, sw, sh, ss, t1, t2))
        return rc;
    return ipReduceRank4x(st, out, w, h, os, mid.bits.get(), mid.width, mid.height, mid.stride,
                          t3, t4);
}

IPErrorCode ipReduceRankFramed1(IPWState* st, void* oo, int32_t ofw, int32_t ofh, int32_t os,
                                const void* so, int32_t ss, int32_t t1) {
    return ipReduceRank2x(st, image_origin(oo, os), ofw - 64, ofh - 64, os, image_origin(so, ss),
                          2 * (ofw - 64), ss, t1);
}

IPErrorCode ipReduceRankFramed2(IPWState* st, void* oo, int32_t ofw, int32_t ofh, int32_t os,
                                const void* so, int32_t sfw, int32_t sfh, int32_t ss, int32_t t1,
                                int32_t t2) {
    return ipReduceRank4x(st, image_origin(oo, os), ofw - 64, ofh - 64, os, image_origin(so, ss),
                          sfw - 64, sfh - 64, ss, t1, t2);
}

IPErrorCode ipReduceRankFramed3(IPWState* st, void* oo, int32_t ofw, int32_t ofh, int32_t os,
                                const void* so, int32_t sfw, int32_t sfh, int32_t ss, int32_t t1,
                                int32_t t2, int32_t t3) {
    return ipReduceRank8x(st, image_origin(oo, os), ofw - 64, ofh - 64, os, image_origin(so, ss),
                          sfw - 64, sfh - 64, ss, t1, t2, t3);
}

IPErrorCode ipReduceRankFramed4(IPWState* st, void* oo, int32_t ofw, int32_t ofh, int32_t os,
                                const void* so, int32_t sfw, int32_t sfh, int32_t ss, int32_t t1,
                                int32_t t2, int32_t t3, int32_t t4) {
    return ipReduceRank16x(st, image_origin(oo, os), ofw - 64, ofh - 64, os, image_origin(so, ss),
                           sfw - 64, sfh - 64, ss, t1, t2, t3, t4);
}

}  // extern "C"
