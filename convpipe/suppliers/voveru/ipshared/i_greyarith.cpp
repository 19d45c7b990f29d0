// Grey arithmetic kernels: whole 32-bit words of 4, 8 or 16 samples combined with bit masks
// and one add or subtract, so that no carry or borrow crosses a sample (except in the plain
// sum and difference, where it is meant to); the weighted comparison through a scale table
// and the threshold-by-map rows; the grey range sample by sample.
#include "pixr_greyarith.h"

#include "ip_rasterop.h"
#include "ipthreshmap.h"

#include "i_utils.h"

#include <cstdint>
#include <cstring>

namespace {

// Width in pixels of the border on each side of an image. The framed sizes fw and fh include it
// twice, hence the 64 taken off them throughout. The framed entry points step over it, work out
// how many words or pixels a row holds, and hand each row to a kernel.
constexpr int32_t frame = 32;

struct Masks {
    uint32_t high, low, ones;  // each sample's top bit, the rest of it, its lowest bit
};
// Any depth other than 2 or 4 gets the 8-bit masks, so callers must have settled the depth
// beforehand.
constexpr Masks masks_of(int32_t depth) {
    return depth == 2 ? Masks{0xAAAAAAAAu, 0x55555555u, 0x55555555u}
           : depth == 4 ? Masks{0x88888888u, 0x77777777u, 0x11111111u}
                        : Masks{0x80808080u, 0x7F7F7F7Fu, 0x01010101u};
}

// Every sample all ones where a >= b, else 0.
template <int32_t Depth>
inline uint32_t at_least(uint32_t a, uint32_t b) {
    constexpr Masks k = masks_of(Depth);
    // Setting a's top bit and clearing b's keeps each sample's subtraction from borrowing from its
    // neighbour. The top bit of the difference then compares the lower bits, and counts only where
    // the top bits of a and b agree; where they differ, a wins if it has the bit. With 4-bit
    // samples, 5 and 3 give 13 - 3 = 10, top bit set; 3 and 5 give 11 - 5 = 6, top bit clear.
    uint32_t m = (((a | k.high) - (b & k.low)) & ~((a ^ b) & k.high) & k.high) | (a & k.high & ~b);
    // Only top bits are set at this point, so the shifts fill each sample downwards (8, then C,
    // then F at depth 4) without reaching the next one.
    m |= m >> 1;
    if (Depth >= 4) m |= m >> 2;
    if (Depth == 8) m |= m >> 4;
    return m;
}

template <int32_t Depth>
inline uint32_t abs_diff(uint32_t a, uint32_t b) {
    if constexpr (Depth == 2) {
        // The exclusive or is already the difference except for the pair 1 and 2, where it gives
        // 3. The mask drops the high bit just there, when both samples have unequal bits, and
        // leaves 1.
        return (a ^ b) & (~(b ^ (b << 1)) | ~(a ^ (a << 1)) | 0x55555555u);
    } else {
        constexpr Masks k = masks_of(Depth);
        // The top bit of each sample of t is set where a >= b, by the same test as in at_least.
        // The two terms share no bits, so the addition can't carry.
        const uint32_t t = ((((a | k.high) - (b & k.low)) & ~(a ^ b)) + (a & ~b));
        const uint32_t bits = (t >> (Depth - 1)) & k.ones;
        // Spreads the flag over its sample: at depth 8, 0x80 - 1 = 0x7F, and flipping the top bit
        // gives 0xFF; without the flag the result is 0.
        const uint32_t s = (k.high - bits) ^ k.high;
        const uint32_t d = (a ^ b) & s;
        // The first term is the larger sample and the second the smaller, so no sample borrows.
        // For a = 5 and b = 9, s is 0 and this is 9 - 5 = 4.
        return (d ^ b) - (d ^ a);
    }
}

template <int32_t Depth>
inline uint32_t add_clipped(uint32_t a, uint32_t b) {
    constexpr Masks k = masks_of(Depth);
    // Finds the carry out of each sample without letting it happen: both top bits are set, or one
    // is and the lower bits carry into it. At depth 8, 200 + 100 has lower parts 72 + 100 = 172,
    // which reaches the top bit, so it is flagged.
    const uint32_t carries = (((((a & k.low) + (b & k.low)) & (a | b)) | (a & b)) >> (Depth - 1)) & k.ones;
    const uint32_t c = (k.high - carries) ^ k.high;
    // Where a sample would overflow, a is removed before the addition so that nothing carries
    // over, and the sample is then set to all ones.
    return (b + (a & ~c)) | c;
}

template <int32_t Depth>
inline uint32_t subtract_clipped(uint32_t a, uint32_t b) {
    // Both operands are zeroed where a < b, so those samples become 0 - 0 and none borrows.
    const uint32_t m = at_least<Depth>(a, b);
    return (a & m) - (b & m);
}

// Halving first keeps the sum within 8 bits, and the mask removes the bit shifted in from the
// neighbouring sample. Each half rounds down: 3 and 5 give 1 + 2 = 3.
inline uint32_t average8(uint32_t a, uint32_t b) { return ((a >> 1) & 0x7F7F7F7Fu) + ((b >> 1) & 0x7F7F7F7Fu); }

template <class Op>
inline void row(const void* a, const void* b, void* out, int32_t words, Op op) {
    const auto* x = static_cast<const uint32_t*>(a);
    const auto* y = static_cast<const uint32_t*>(b);
    auto* o = static_cast<uint32_t*>(out);
    // Both inputs are read before the output word is written, so out may be the same row as a or
    // b.
    for (int32_t i = 0; i < words; ++i) o[i] = op(x[i], y[i]);
}

// The three images with their frames skipped: pointers to the first image pixel, strides in bytes,
// and the row length in 32-bit words.
struct Planes {
    const unsigned char *a, *b;
    unsigned char* out;
    int32_t as, bs, os, words, rows;
};

Planes planes_of(const void* a, int32_t as, const void* b, int32_t bs, void* out, int32_t os, int32_t fw,
                 int32_t fh, int32_t depth) {
    // Bytes taken by 32 pixels: 8 at depth 2, 16 at depth 4, 32 at depth 8.
    const intptr_t skip = 4 * intptr_t{depth};
    const int32_t width = fw - 64;
    return {static_cast<const unsigned char*>(a) + intptr_t{frame} * as + skip,
            static_cast<const unsigned char*>(b) + intptr_t{frame} * bs + skip,
            static_cast<unsigned char*>(out) + intptr_t{frame} * os + skip,
            as, bs, os,
            width > 0 ? static_cast<int32_t>((int64_t{width} * depth + 31) / 32) : 0,
            fh - 64};
}

using RowFn = void (*)(IPWState*, const void*, const void*, void*, int32_t);

IPErrorCode each_row(const Planes& p, IPWState* st, RowFn fn) {
    for (int32_t y = 0; y < p.rows && p.words > 0; ++y)
        fn(st, p.a + intptr_t{y} * p.as, p.b + intptr_t{y} * p.bs, p.out + intptr_t{y} * p.os, p.words);
    return IPS_OK;
}

IPErrorCode by_depth(IPWState* st, const void* a, int32_t as, const void* b, int32_t bs, void* out, int32_t os,
                     int32_t fw, int32_t fh, int32_t depth, RowFn d2, RowFn d4, RowFn d8) {
    // A null row function marks a depth the operation doesn't support; it is refused like an
    // unknown depth, before any pixel is touched.
    const RowFn fn = depth == 2 ? d2 : depth == 4 ? d4 : depth == 8 ? d8 : nullptr;
    if (!fn) return IP_FAIL(st, IPS_BAD_DEPTH);
    return each_row(planes_of(a, as, b, bs, out, os, fw, fh, depth), st, fn);
}

}  // namespace

extern "C" {

// These row functions take their length in words, not pixels, and fit RowFn.
#define GREY_ROW(name, expr)                                                             \
    void name(IPWState*, const void* a, const void* b, void* out, int32_t words) {       \
        row(a, b, out, words, [](uint32_t x, uint32_t y) { return expr; });              \
    }
GREY_ROW(ipAbsDiffGrayRow2, abs_diff<2>(x, y))
GREY_ROW(ipAbsDiffGrayRow4, abs_diff<4>(x, y))
GREY_ROW(ipAbsDiffGrayRow8, abs_diff<8>(x, y))
GREY_ROW(ipMinGrayRow2, (at_least<2>(x, y) & y) | (~at_least<2>(x, y) & x))
GREY_ROW(ipMinGrayRow4, (at_least<4>(x, y) & y) | (~at_least<4>(x, y) & x))
GREY_ROW(ipMinGrayRow8, (at_least<8>(x, y) & y) | (~at_least<8>(x, y) & x))
GREY_ROW(ipMaxGrayRow2, (at_least<2>(x, y) & x) | (~at_least<2>(x, y) & y))
GREY_ROW(ipMaxGrayRow4, (at_least<4>(x, y) & x) | (~at_least<4>(x, y) & y))
GREY_ROW(ipMaxGrayRow8, (at_least<8>(x, y) & x) | (~at_least<8>(x, y) & y))
GREY_ROW(ipAddGrayClippedRow4, add_clipped<4>(x, y))
GREY_ROW(ipAddGrayClippedRow8, add_clipped<8>(x, y))
GREY_ROW(ipSubtractGrayClippedRow4, subtract_clipped<4>(x, y))
GREY_ROW(ipSubtractGrayClippedRow8, subtract_clipped<8>(x, y))
GREY_ROW(ipAverageGrayRow8, average8(x, y))
#undef GREY_ROW

void ipAddGrayRow4(IPWState*, const void* a, const void* b, void* out, int32_t width) {
    // The length here is in pixels, 8 to a word: 9 pixels make 2 words. The leftmost pixel is in
    // the top bits, so a carry goes into the pixel to its left.
    row(a, b, out, (width + 7) / 8, [](uint32_t x, uint32_t y) { return x + y; });
}
void ipAddGrayRow8(IPWState*, const void* a, const void* b, void* out, int32_t width) {
    row(a, b, out, (width + 3) / 4, [](uint32_t x, uint32_t y) { return x + y; });
}
void ipSubtractGrayRow4(IPWState*, const void* a, const void* b, void* out, int32_t width) {
    row(a, b, out, (width + 7) / 8, [](uint32_t x, uint32_t y) { return x - y; });
}
void ipSubtractGrayRow8(IPWState*, const void* a, const void* b, void* out, int32_t width) {
    row(a, b, out, (width + 3) / 4, [](uint32_t x, uint32_t y) { return x - y; });
}

int ipGrayOpNop(void) { return 0; }

IPErrorCode ipAbsDiffGray(IPWState* st, const void* a, int32_t as, const void* b, int32_t bs, void* dst,
                          int32_t ds, int32_t fw, int32_t fh, int32_t depth) {
    if (depth != 1)
        return by_depth(st, a, as, b, bs, dst, ds, fw, fh, depth, ipAbsDiffGrayRow2, ipAbsDiffGrayRow4,
                        ipAbsDiffGrayRow8);
    // 1 bit: the exclusive or, by raster operations over the image.
    const int32_t w = fw - 64, h = fh - 64;
    const void* other = b;
    int32_t other_stride = bs;
    // When dst is b, a is combined into it directly, since copying a there first would destroy b.
    // When dst is a, no copy is needed.
    if (dst == b) other = a, other_stride = as;
    else if (dst != a)
        if (const IPErrorCode rc = ipRasterOp(st, dst, fw, fh, frame, frame, 0, 0, w, h, 1, ds,
                                              RASTEROP_SRC | RASTEROP_NOCLIP, a, fw, fh, 0, 0, frame, frame, 1, as))
            return rc;
    return ipRasterOp(st, dst, fw, fh, frame, frame, 0, 0, w, h, 1, ds, RASTEROP_XOR | RASTEROP_NOCLIP, other, fw, fh,
                      0, 0, frame, frame, 1, other_stride);
}

IPErrorCode ipMinGray(IPWState* st, const void* a, int32_t as, const void* b, int32_t bs, void* dst, int32_t ds,
                      int32_t fw, int32_t fh, int32_t depth) {
    return by_depth(st, a, as, b, bs, dst, ds, fw, fh, depth, ipMinGrayRow2, ipMinGrayRow4, ipMinGrayRow8);
}

IPErrorCode ipMaxGray(IPWState* st, const void* a, int32_t as, const void* b, int32_t bs, void* dst, int32_t ds,
                      int32_t fw, int32_t fh, int32_t depth) {
    return by_depth(st, a, as, b, bs, dst, ds, fw, fh, depth, ipMaxGrayRow2, ipMaxGrayRow4, ipMaxGrayRow8);
}

IPErrorCode ipAddGrayClipped(IPWState* st, const void* a, int32_t as, const void* b, int32_t bs, void* dst,
                             int32_t ds, int32_t fw, int32_t fh, int32_t depth) {
    return by_depth(st, a, as, b, bs, dst, ds, fw, fh, depth, nullptr, ipAddGrayClippedRow4, ipAddGrayClippedRow8);
}

IPErrorCode ipSubtractGrayClipped(IPWState* st, const void* a, int32_t as, const void* b, int32_t bs, void* dst,
                                  int32_t ds, int32_t fw, int32_t fh, int32_t depth) {
    return by_depth(st, a, as, b, bs, dst, ds, fw, fh, depth, nullptr, ipSubtractGrayClippedRow4,
                    ipSubtractGrayClippedRow8);
}

IPErrorCode ipAverageGray(IPWState* st, const void* a, int32_t as, const void* b, int32_t bs, void* dst,
                          int32_t ds, int32_t fw, int32_t fh, int32_t depth) {
    return by_depth(st, a, as, b, bs, dst, ds, fw, fh, depth, nullptr, nullptr, ipAverageGrayRow8);
}

IPErrorCode ipAddGray(IPWState* st, const void* a, int32_t as, const void* b, int32_t bs, void* dst, int32_t ds,
                      int32_t fw, int32_t fh, int32_t depth) {
    if (depth != 4 && depth != 8) return IP_FAIL(st, IPS_BAD_DEPTH);
    const Planes p = planes_of(a, as, b, bs, dst, ds, fw, fh, depth);
    // Calls row directly because p.words is already a word count. ipAddGrayRow4 and ipAddGrayRow8
    // expect pixels and would divide it again, leaving most of a long row undone.
    for (int32_t y = 0; y < p.rows; ++y)
        row(p.a + intptr_t{y} * p.as, p.b + intptr_t{y} * p.bs, p.out + intptr_t{y} * p.os, p.words,
            [](uint32_t x, uint32_t v) { return x + v; });
    return IPS_OK;
}

IPErrorCode ipSubtractGray(IPWState* st, const void* a, int32_t as, const void* b, int32_t bs, void* dst,
                           int32_t ds, int32_t fw, int32_t fh, int32_t depth) {
    if (depth != 4 && depth != 8) return IP_FAIL(st, IPS_BAD_DEPTH);
    const Planes p = planes_of(a, as, b, bs, dst, ds, fw, fh, depth);
    for (int32_t y = 0; y < p.rows; ++y)
        row(p.a + intptr_t{y} * p.as, p.b + intptr_t{y} * p.bs, p.out + intptr_t{y} * p.os, p.words,
            [](uint32_t x, uint32_t v) { return x - v; });
    return IPS_OK;
}

IPErrorCode ipBuildScaleTable(IPWState* st, uint32_t numerator, uint32_t denominator, uint8_t* table) {
    if (!table) return IP_FAIL(st, IPW_NULL_POINTER);
    // A zero denominator has no table; a numerator of 65536 or more overflows the step.
    if (denominator == 0 || numerator >= 65536u) return IP_FAIL(st, IPS_BAD_PARAMETER);
    // The ratio in 16.16 fixed point, rounded down. For 1 and 2 the step is 32768, and table[255]
    // becomes 127.
    const uint32_t step = numerator * 65536u / denominator;
    for (uint32_t v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(static_cast<uint64_t>(v) * step / 65536u);
    return IPS_OK;
}

IPErrorCode ipCompareGrayWeighted(IPWState* st, const void* a, int32_t as, const void* b, int32_t bs, void* dst,
                                  int32_t ds, int32_t fw, int32_t fh, uint32_t wa, uint32_t wb) {
    uint8_t table[256];
    // The smaller weight becomes the numerator, so the ratio is at most 1 and every table entry
    // fits in a byte. Two zero weights fail in ipBuildScaleTable as a zero denominator.
    const bool a_heavier = wa >= wb;
    if (const IPErrorCode rc = a_heavier ? ipBuildScaleTable(st, wb, wa, table) : ipBuildScaleTable(st, wa, wb, table))
        return rc;
    const int32_t width = fw - 64, height = fh - 64;
    const auto* pa = static_cast<const unsigned char*>(a) + intptr_t{frame} * as + frame;
    const auto* pb = static_cast<const unsigned char*>(b) + intptr_t{frame} * bs + frame;
    // The output has one bit per pixel, so its 32 frame pixels take 4 bytes, against 32 bytes in
    // the 8-bit inputs.
    auto* po = static_cast<unsigned char*>(dst) + intptr_t{frame} * ds + 4;
    for (int32_t y = 0; y < height && width > 0; ++y) {
        const void *ra = pa + intptr_t{y} * as, *rb = pb + intptr_t{y} * bs;
        void* ro = po + intptr_t{y} * ds;
        // wa a > wb b: table[b] < a with the table of wb / wa, or b < table[a] with wa / wb.
        if (a_heavier) ipThresholdRowByMapSwapped(st, ra, rb, ro, table, width);
        else ipThresholdRowByMap(st, ra, rb, ro, table, width);
    }
    return IPS_OK;
}

IPErrorCode ipGrayRange(IPWState* st, const void* framed, int32_t stride, int32_t fw, int32_t fh, int32_t depth,
                        uint8_t* minimum, uint8_t* maximum) {
    if (depth != 4 && depth != 8) return IP_FAIL(st, IPS_BAD_DEPTH);
    // Starting from the opposite extremes lets the first pixel set both. An image with no pixels
    // keeps them, giving a minimum above the maximum.
    unsigned lo = depth == 8 ? 255 : 15, hi = 0;
    const int32_t width = fw - 64, height = fh - 64;
    for (int32_t y = 0; y < height && width > 0; ++y) {
        const auto* r = static_cast<const unsigned char*>(framed) + intptr_t{frame + y} * stride + 4 * intptr_t{depth};
        const auto* w = reinterpret_cast<const uint32_t*>(r);
        for (int32_t x = 0; x < width; ++x) {
            // Pixels run from the top of each word down: at depth 8, pixel 5 is in w[1], shifted
            // right by 16.
            const unsigned v = depth == 8 ? (w[x / 4] >> (24 - 8 * (x % 4))) & 0xFFu
                                          : (w[x / 8] >> (28 - 4 * (x % 8))) & 0xFu;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    *minimum = static_cast<uint8_t>(lo);
    *maximum = static_cast<uint8_t>(hi);
    return IPS_OK;
}

}  // extern "C"
