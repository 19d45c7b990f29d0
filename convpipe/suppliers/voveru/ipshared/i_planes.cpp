// Plane, palette and contrast-statistics routines. Exports ipRgbPlanesToGray601,
// ipRgbPlanesToGrayAlt, ipRgbPlanesToGray, ipPalette8ToPlanes, ipPalette4ToPlanes,
// ipEdgeStats8, ipEdgeStats, ipEdgeMidpoint8, ipEdgeMidpoint4, ipProfileSpanAreas and
// ipProfileSpanAreas16.
#include "ipplanes.h"

#include "i_utils.h"
#include "i_vecrows.h"
#include "i_vector.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::state_alloc_zeroed;
using convpipe::ip::state_yield;

// The frame is this many pixels wide on all four sides, so a framed width or height holds 64 more
// than the image it surrounds.
constexpr std::int32_t frame_px = 32;

using Table = std::array<std::uint8_t, 256>;
// One table per plane. A grey value is the sum of three lookups, so no multiplication is left for
// the pixel loop.
struct TableSet {
    Table t0, t1, t2;
};

// Weights in fixed point so that the tables are exact: floor(w v) = (W v) / scale.
constexpr TableSet make_tables(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2,
                               std::uint32_t scale, std::uint32_t round) {
    // The empty braces are needed: before C++20 a constexpr function may not leave a local
    // uninitialised.
    TableSet s{};
    for (std::uint32_t v = 0; v < 256; ++v) {
        // Each term is divided on its own, so the fractions of the three planes are never added
        // together. With round 0 the division floors; with round at half the scale it goes to the
        // nearest integer.
        s.t0[v] = static_cast<std::uint8_t>((w0 * v + round) / scale);
        s.t1[v] = static_cast<std::uint8_t>((w1 * v + round) / scale);
        s.t2[v] = static_cast<std::uint8_t>((w2 * v + round) / scale);
    }
    return s;
}
// For 255 in all planes the terms are 76, 149 and 29, which gives 254 although the weights add up
// to the full scale: three separate floors can lose up to 2 against the exact sum.
constexpr TableSet tables_601 = make_tables(299, 587, 114, 1000, 0);
// The weights add to 99987 rather than 100000, yet rounding each term gives 64, 175 and 16 for 255
// in all planes, which is 255 again.
constexpr TableSet tables_alt = make_tables(25292, 68445, 6250, 100000, 50000);
// The tables never fall as v grows, so their last entries give the largest possible sum. Keeping
// it at 255 or less is what lets planes_by_tables narrow the sum to a byte without wrapping; new
// weights must keep to this too.
static_assert(tables_601.t0[255] + tables_601.t1[255] + tables_601.t2[255] == 254);
static_assert(tables_alt.t0[255] + tables_alt.t1[255] + tables_alt.t2[255] == 255);

// The framed geometry shared by the plane-to-grey forms.
struct PlaneGeometry {
    std::int32_t rows = 0, row_bytes = 0;  // image rows; image width rounded to words
};

// Fills g only when the arguments pass. A framed size of exactly 64 is accepted and gives an empty
// image, for which the callers' loops do nothing and return IPS_OK.
bool plane_geometry(const void* p0, const void* p1, const void* p2, const void* dst,
                    std::int32_t plane_stride, std::int32_t dst_stride, std::int32_t fw,
                    std::int32_t fh, PlaneGeometry* g) {
    if (!p0 || !p1 || !p2 || !dst || fw < 2 * frame_px || fh < 2 * frame_px) return false;
    g->rows = fh - 2 * frame_px;
    // A framed width of 101 leaves 37 image pixels, rounded up to 40 bytes. The destination stride
    // must then be at least 72, while the plane stride must still cover all 101.
    g->row_bytes = (fw - 2 * frame_px + 3) / 4 * 4;
    // A destination row is written from its image start to the image width in whole
    // words: a reused destination up to a frame narrower than the planes still holds that.
    if (plane_stride % 4 != 0 || dst_stride % 4 != 0 || plane_stride < fw ||
        dst_stride < frame_px + g->row_bytes)
        return false;
    return true;
}

// Steps over the top frame rows and the left frame. The offsets count elements of T, so this suits
// one byte per pixel, and the cast makes the product pointer-sized before it can overflow 32 bits.
template <class T>
T* image_origin(T* framed, std::int32_t stride) {
    return framed + static_cast<std::ptrdiff_t>(frame_px) * stride + frame_px;
}

// Runs to its end without polling the yield callback. All three inputs of byte i are read before
// byte i is written, so dst may be one of the planes when the strides are equal.
IPErrorCode planes_by_tables(IPWState* st, const TableSet& t, const uint8_t* p0,
                             const uint8_t* p1, const uint8_t* p2, std::int32_t ps, uint8_t* dst,
                             std::int32_t ds, std::int32_t fw, std::int32_t fh) {
    PlaneGeometry g;
    if (!plane_geometry(p0, p1, p2, dst, ps, ds, fw, fh, &g)) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const uint8_t *a = image_origin(p0, ps), *b = image_origin(p1, ps), *c = image_origin(p2, ps);
    uint8_t* d = image_origin(dst, ds);
    // The planes and dst share one word order, so byte i of each belongs together.
    for (std::int32_t y = 0; y < g.rows; ++y, a += ps, b += ps, c += ps, d += ds)
        for (std::int32_t i = 0; i < g.row_bytes; ++i)
            d[i] = static_cast<std::uint8_t>(t.t0[a[i]] + t.t1[b[i]] + t.t2[c[i]]);
    return IPS_OK;
}

// Expects a positive width, which both callers make sure of by returning early. A width of 5 takes
// 8 bytes, so the plane stride must be at least 40.
bool window_ok(const void* src, const void* p0, const void* p1, const void* p2,
               const void* palette, std::int32_t x, std::int32_t y, std::int32_t width,
               std::int32_t plane_stride) {
    // Rows are written from their image start over the width in whole words: a reused
    // destination up to a frame narrower than the window still holds that.
    return src && p0 && p1 && p2 && palette && x >= 0 && y >= 0 &&
           plane_stride >= frame_px + (width + 3) / 4 * 4;
}

// Contrast of the highest-difference neighbour pairs.
struct Contrast {
    // The greatest difference met so far; 0 means that no two compared pixels differed.
    std::int32_t d = 0;
    // Sum of both pixel values, and number, of the pairs whose difference is exactly d. Both start
    // afresh when a larger difference turns up.
    std::int64_t s = 0, n = 0;
    std::int64_t sum = 0, count = 0;  // upper-row pixels, for the mean
    // The pairs (10, 50), (20, 60) and (0, 30) leave d = 40, s = 60 + 80 = 140 and n = 2, so mid()
    // gives 140 / 4 = 35. The third pair is weaker and leaves no trace.
    void pair(std::int32_t a, std::int32_t b) {
        if (a == b) return;
        const std::int32_t diff = std::abs(a - b);
        if (diff > d) {
            d = diff;
            s = a + b;
            n = 1;
        } else if (diff == d) {
            s += a + b;
            ++n;
        }
    }
    // The test for d == 0 is not covered by the other one: with min_contrast at 0 or below, an
    // even window would pass as contrasted and mid() would divide by n = 0.
    bool flat(std::int32_t min_contrast) const { return d == 0 || d < min_contrast; }
    // Call this only after flat() has returned false, which guarantees n > 0. Each pair adds two
    // pixels to s, hence the factor 2.
    std::int32_t mid() const { return static_cast<std::int32_t>(s / (2 * n)); }
};

// Compares the 8-bit window of the contrast routines.
bool contrast8(const uint8_t* buffer, std::int32_t stride, std::int32_t x_byte, std::int32_t y,
               std::int32_t width_bytes, std::int32_t rows, Contrast* c) {
    // Fewer than two rows pass this check; the portable loop then compares nothing and d stays 0,
    // which the callers treat as flat.
    if (!buffer || x_byte < 0 || y < 0 || width_bytes < 0 || rows < 0) return false;
    convpipe::ip::EdgeTally t;
    // When the helper returns true its tally replaces the whole result; otherwise c is still
    // untouched and the portable loop below does the entire window.
    if (convpipe::ip::edge_tally8_window(buffer, stride, x_byte, y, width_bytes, rows, t,
                                         convpipe::ip::vector_unit())) {
        c->d = t.d, c->s = t.s, c->n = t.n, c->sum = t.sum, c->count = t.count;
        return true;
    }
    // The window is widened to whole words on both sides. For x_byte 6 and width_bytes 5, first is
    // 4 and n is 8, so columns 4 to 11 are compared rather than 6 to 10.
    const std::int32_t first = x_byte & ~3;
    const std::int32_t n = (width_bytes + x_byte % 4 + 3) / 4 * 4;
    // Each row is compared with the one below it, so the last row serves only as a lower row and
    // adds nothing to sum or count.
    for (std::int32_t r = 0; r + 1 < rows; ++r) {
        const uint8_t* up = buffer + static_cast<std::ptrdiff_t>(y + r) * stride;
        const uint8_t* lo = up + stride;
        const auto px = [](const uint8_t* row, std::int32_t col) {
            // Pixels lie in reverse order within each 4-byte word: column 0 is at byte 3 and
            // column 4 at byte 7.
            return static_cast<std::int32_t>(row[col ^ 3]);
        };
        for (std::int32_t k = 0; k < n; ++k) {
            const std::int32_t col = first + k;
            const std::int32_t p = px(up, col);
            c->sum += p;
            ++c->count;
            // Right, lower left, below and lower right are enough: the other four neighbours are
            // met when those pixels take their turn as p. At the last column, col + 1 falls in the
            // word after the widened window, so that word must be readable.
            c->pair(p, px(up, col + 1));
            // The first pixel's lower-left neighbour: the word before the window only
            // when that word lies past the 32-byte frame (xByte >= 36).
            const std::int32_t left = k > 0 ? col - 1 : x_byte >= 36 ? first - 1 : first + 3;
            // With x_byte 32 the first pixel is compared with column 35, inside the window's own
            // first word; with x_byte 36 it is again column 35, now in the word before.
            c->pair(p, px(lo, left));
            c->pair(p, px(lo, col));
            c->pair(p, px(lo, col + 1));
        }
    }
    return true;
}

// In mode 1, areas[i] is the sum over all positions j of the smallest value between i and j. Each
// pass sums one side, both including i itself, so one v(i) is taken off at the end. The profile 3,
// 1, 2 gives left sums 3, 2, 4 and right sums 5, 2, 2, hence areas 5, 3, 4. Mode 0 gives more
// weight to stretches that reach a sentinel, and the same profile then yields 11, 15, 10.
template <class V>
IPErrorCode span_areas(IPWState* st, V* profile, std::int32_t count, std::int32_t mode,
                       std::int32_t* areas) {
    // Only the low 16 bits of count and mode matter: a count of 40000 turns into -25536 and is
    // refused, so the longest profile is 32767.
    const auto n = static_cast<std::int16_t>(count);
    const auto m = static_cast<std::int16_t>(mode);
    // Arguments are judged before the state, so a bad argument is reported as such even when st is
    // null.
    if (n <= 0 || (m != 0 && m != 1) || !profile || !areas) return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (!st) return IP_FAIL(st, IPS_NO_MEMORY);
    // Positions -1 .. n are kept at indices 0 .. n + 1.
    const auto slots = static_cast<std::size_t>(n) + 2;
    // Both allocations come before the first write to the caller's arrays, so a failure leaves
    // those unchanged.
    auto links = state_alloc_zeroed<std::int32_t>(st, AllocSet::general, slots);
    auto sums = state_alloc_zeroed<std::int64_t>(st, AllocSet::general, 2 * slots);
    if (!links || !sums) return IP_FAIL(st, IPS_NO_MEMORY);
    // The caller must own one element before profile and areas and one after profile. These are
    // overwritten with 0 and not restored.
    profile[-1] = 0;
    profile[n] = 0;
    areas[-1] = 0;
    // Widening to 64 bits here keeps the products and sums below from overflowing.
    const auto v = [&](std::int32_t i) { return static_cast<std::int64_t>(profile[i]); };
    // Shifted by one so that index -1 is valid; left and right are shifted likewise, each within
    // its own half of sums.
    std::int32_t* link = links.get() + 1;
    std::int64_t* left = sums.get() + 1;
    std::int64_t* right = sums.get() + slots + 1;
    const std::int32_t last = n;

    // One pass towards `dir`; `edge` is the sentinel on the side the pass starts from.
    const auto pass = [&](std::int64_t* acc, std::int32_t start, std::int32_t stop,
                          std::int32_t dir) {
        // This is -1 for the left pass and n for the right one.
        const std::int32_t edge = start - dir;
        acc[edge] = 0;
        // The sentinel links to itself because a first value of 0 equals it and copies its link
        // below.
        link[edge] = edge;
        // Both passes share link. That works because a pass reads only links it has already set
        // itself, on the side it comes from.
        for (std::int32_t i = start; i != stop; i += dir) {
            const std::int32_t prev = i - dir;
            const std::int64_t vi = v(i);
            if (v(prev) < vi) {
                // A higher value does not alter the minimum of any stretch that ends at prev, so
                // those sums carry over and only the stretch of i alone is added.
                acc[i] = acc[prev] + vi;
                link[i] = prev;
            } else if (v(prev) == vi) {
                // Taking over the link of prev skips the run of equal values in later walks.
                link[i] = link[prev];
                acc[i] = acc[prev] + (m == 0 && link[i] == edge ? 2 * vi : vi);
            } else {
                // A drop lowers the minimum of every stretch back to the nearest value not above
                // vi. The positions passed over are not visited again by later walks, so a whole
                // pass takes linear time.
                std::int32_t s = prev;
                // Links move monotonically towards the sentinel, which ends the walk even
                // for negative values.
                while (s != edge && v(s) > vi) s = link[s];
                // For 3, 1, 2 the left pass at i = 1 walks to the sentinel at -1, so t = 1 * 2 =
                // 2: the value 1 counts for positions 0 and 1.
                const std::int64_t t = vi * std::abs(i - s);
                acc[i] = s == edge ? (m == 0 ? 4 * t : t) : t + acc[s];
                link[i] = s;
            }
        }
    };
    pass(left, 0, last, 1);
    pass(right, last - 1, -1, -1);
    // The total is cut to its low 32 bits through unsigned types, so a large sum wraps instead of
    // overflowing a signed value.
    for (std::int32_t i = 0; i < n; ++i)
        areas[i] = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(left[i] + right[i] - v(i))));
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode ipRgbPlanesToGray601(IPWState* state, const uint8_t* plane0, const uint8_t* plane1,
                                 const uint8_t* plane2, int32_t planeStride, uint8_t* dst,
                                 int32_t dstStride, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight) {
    return planes_by_tables(state, tables_601, plane0, plane1, plane2, planeStride, dst,
                            dstStride, srcFramedWidth, srcFramedHeight);
}

IPErrorCode ipRgbPlanesToGrayAlt(IPWState* state, const uint8_t* plane0, const uint8_t* plane1,
                                 const uint8_t* plane2, int32_t planeStride, uint8_t* dst,
                                 int32_t dstStride, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight) {
    return planes_by_tables(state, tables_alt, plane0, plane1, plane2, planeStride, dst,
                            dstStride, srcFramedWidth, srcFramedHeight);
}

// Weights the planes by 1/4, 5/8 and 1/8 with shifts alone, four pixels at a time: 200, 100, 50
// gives 50 + 50 + 12 + 6 = 118. Note that dst comes last here, unlike in the two table forms.
IPErrorCode ipRgbPlanesToGray(IPWState* state, const uint8_t* plane0, const uint8_t* plane1,
                              const uint8_t* plane2, int32_t planeStride, int32_t dstStride,
                              int32_t srcFramedWidth, int32_t srcFramedHeight, uint8_t* dst) {
    PlaneGeometry g;
    if (!plane_geometry(plane0, plane1, plane2, dst, planeStride, dstStride, srcFramedWidth,
                        srcFramedHeight, &g))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    const uint8_t* a = image_origin(plane0, planeStride);
    const uint8_t* b = image_origin(plane1, planeStride);
    const uint8_t* c = image_origin(plane2, planeStride);
    uint8_t* d = image_origin(dst, dstStride);
    const std::int32_t words = g.row_bytes / 4;
    for (std::int32_t y = 0; y < g.rows; ++y) {
        for (std::int32_t k = 0; k < words; ++k) {
            std::uint32_t w0, w1, w2;
            // Copying through memcpy reads a word without demanding alignment or breaking the
            // aliasing rules.
            std::memcpy(&w0, a + 4 * k, 4);
            std::memcpy(&w1, b + 4 * k, 4);
            std::memcpy(&w2, c + 4 * k, 4);
            // Masks keep each shifted byte from borrowing its neighbour's bits; the terms
            // add to at most 63 + 127 + 31 + 31 = 252 per byte, so no byte carries.
            const std::uint32_t out = ((w0 >> 2) & 0x3F3F3F3Fu) + ((w1 >> 1) & 0x7F7F7F7Fu) +
                                      ((w1 >> 3) & 0x1F1F1F1Fu) + ((w2 >> 3) & 0x1F1F1F1Fu);
            std::memcpy(d + 4 * k, &out, 4);
        }
        a += planeStride;
        b += planeStride;
        c += planeStride;
        d += dstStride;
        // Polled after each row, the last included, so IPS_ABORTED can be returned with some or
        // all of the rows already written.
        if (state_yield(state) != 0) return IP_FAIL(state, IPS_ABORTED);
    }
    return IPS_OK;
}

// The palette holds 256 entries of four bytes; bytes 0, 1 and 2 go to the planes of the same
// number and byte 3 is not used.
IPErrorCode ipPalette8ToPlanes(IPWState* state, const uint8_t* src, int32_t x, int32_t y,
                               int32_t width, int32_t rows, int32_t srcStride, uint8_t* plane0,
                               uint8_t* plane1, uint8_t* plane2, int32_t planeStride,
                               const uint8_t* palette) {
    // An empty window succeeds before any pointer is looked at.
    if (width <= 0 || rows <= 0) return IPS_OK;
    if (!window_ok(src, plane0, plane1, plane2, palette, x, y, width, planeStride))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    // The entries as words, byte p of an entry in bits 8p to 8p + 7: a local copy, so that
    // the byte stores below cannot be taken to change them.
    std::uint32_t entries[256];
    std::memcpy(entries, palette, sizeof entries);
    // When this is false, levels stays unset; palette8_words is told so through its last argument.
    const bool permute = convpipe::ip::byte_permute_usable();
    std::uint8_t levels[3][256];  // the plane bytes of the entries, for the permute blocks
    if (permute)
        for (int v = 0; v < 256; ++v)
            for (int p = 0; p < 3; ++p) levels[p][v] = palette[4 * v + p];
    for (std::int32_t r = 0; r < rows; ++r) {
        const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y + r) * srcStride + x;
        const std::ptrdiff_t out_row = static_cast<std::ptrdiff_t>(r) * planeStride;
        uint8_t* const o0 = image_origin(plane0, planeStride) + out_row;
        uint8_t* const o1 = image_origin(plane1, planeStride) + out_row;
        uint8_t* const o2 = image_origin(plane2, planeStride) + out_row;
        // Three stages share i: the block helper, the word loop and the single-pixel loop each
        // carry on where the one before stopped.
        std::int32_t i = 0;
        if (x % 4 == 0) {
            // Source word k and plane word k then hold the same pixels in the same bytes, so
            // each plane word gathers one byte of four entries, byte m from index byte m.
            i = static_cast<std::int32_t>(
                4 * convpipe::ip::palette8_words(src + row, levels, o0, o1, o2, width / 4,
                                                 permute));
            for (; i + 4 <= width; i += 4) {
                std::uint32_t w;
                std::memcpy(&w, src + row + i, 4);
                const std::uint32_t e0 = entries[w & 0xFFu], e1 = entries[(w >> 8) & 0xFFu],
                                    e2 = entries[(w >> 16) & 0xFFu], e3 = entries[w >> 24];
                const std::uint32_t p0 = (e0 & 0xFFu) | (e1 & 0xFFu) << 8 | (e2 & 0xFFu) << 16 | e3 << 24;
                // An entry 0x00332211 gives 0x11 to plane 0, 0x22 to plane 1 and 0x33 to plane 2.
                // The second byte of e1 already sits in its target place, so it is masked without
                // a shift.
                const std::uint32_t p1 = ((e0 >> 8) & 0xFFu) | (e1 & 0xFF00u) |
                                         ((e2 >> 8) & 0xFFu) << 16 | (e3 >> 8) << 24;
                const std::uint32_t p2 = ((e0 >> 16) & 0xFFu) | ((e1 >> 8) & 0xFF00u) |
                                         (e2 & 0xFF0000u) | (e3 >> 16) << 24;
                std::memcpy(o0 + i, &p0, 4);
                std::memcpy(o1 + i, &p1, 4);
                std::memcpy(o2 + i, &p2, 4);
            }
        }
        // Takes the last one to three pixels, or the whole row when x is not a multiple of 4. At
        // width 5, pixel 4 goes to byte 7 of the row, which is why the stride check counts whole
        // words.
        for (; i < width; ++i) {
            const std::uint32_t e = entries[src[(row + i) ^ 3]];
            o0[i ^ 3] = static_cast<uint8_t>(e);
            o1[i ^ 3] = static_cast<uint8_t>(e >> 8);
            o2[i ^ 3] = static_cast<uint8_t>(e >> 16);
        }
    }
    return IPS_OK;
}

IPErrorCode ipPalette4ToPlanes(IPWState* state, const uint8_t* src, int32_t x, int32_t y,
                               int32_t width, int32_t rows, int32_t srcStride, uint8_t* plane0,
                               uint8_t* plane1, uint8_t* plane2, int32_t planeStride,
                               const uint8_t* palette) {
    if (width <= 0 || rows <= 0) return IPS_OK;
    // An odd x is refused because each source byte is expanded from its high nibble on.
    if (!window_ok(src, plane0, plane1, plane2, palette, x, y, width, planeStride) ||
        x % 2 != 0)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    // Per source byte the plane values of its high nibble's colour, then its low one's.
    std::uint8_t table[256][6];
    // Only the first 16 palette entries are read. Byte 0x3A yields the colours of entries 3 and
    // 10.
    for (int b = 0; b < 256; ++b)
        for (int p = 0; p < 3; ++p) {
            table[b][p] = palette[4 * (b >> 4) + p];
            table[b][3 + p] = palette[4 * (b & 15) + p];
        }
    uint8_t* out[3] = {image_origin(plane0, planeStride), image_origin(plane1, planeStride),
                       image_origin(plane2, planeStride)};
    for (std::int32_t r = 0; r < rows; ++r) {
        const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y + r) * srcStride + x / 2;
        const std::ptrdiff_t prow = static_cast<std::ptrdiff_t>(r) * planeStride;
        for (std::int32_t i = 0; i < width; i += 2) {
            const std::uint8_t* e = table[src[(row + i / 2) ^ 3]];
            for (int p = 0; p < 3; ++p) {
                out[p][prow + (i ^ 3)] = e[p];
                // With an odd width the last byte supplies only its high nibble; the low one is
                // dropped so that no pixel beyond the width is written.
                if (i + 1 < width) out[p][prow + ((i + 1) ^ 3)] = e[3 + p];
            }
        }
    }
    return IPS_OK;
}

// A flat window is reported as 0 in both outputs with IPS_OK, whereas the midpoint routines report
// -1.
IPErrorCode ipEdgeStats8(IPWState* state, const uint8_t* buffer, int32_t stride, int32_t xByte,
                         int32_t y, int32_t widthBytes, int32_t rows, int32_t minContrast,
                         int32_t* midLevel, int32_t* level) {
    Contrast c;
    if (!midLevel || !level || !contrast8(buffer, stride, xByte, y, widthBytes, rows, &c))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (c.flat(minContrast)) {
        *midLevel = 0;
        *level = 0;
        return IPS_OK;
    }
    const std::int32_t mid = c.mid();
    // The level moves up from the midpoint by a sixth of the contrast, but never beyond the mean.
    // With mid 90 and d 60 it is 100 for a mean of 120, 95 for a mean of 95, and stays 90 for a
    // mean of 80.
    const auto mean = static_cast<std::int32_t>(c.sum / c.count);
    *midLevel = mid;
    *level = mid < mean ? std::min(mid + c.d / 6, mean) : mid;
    return IPS_OK;
}

// Flat is -1 because 0 can be a real midpoint, for instance from the single pair 0 and 1.
IPErrorCode ipEdgeMidpoint8(IPWState* state, const uint8_t* buffer, int32_t stride,
                            int32_t xByte, int32_t y, int32_t widthBytes, int32_t rows,
                            int32_t minContrast, int32_t* midLevel) {
    Contrast c;
    if (!midLevel || !contrast8(buffer, stride, xByte, y, widthBytes, rows, &c))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    *midLevel = c.flat(minContrast) ? -1 : c.mid();
    return IPS_OK;
}

IPErrorCode ipEdgeMidpoint4(IPWState* state, const uint8_t* buffer, int32_t stride, int32_t x,
                            int32_t y, int32_t width, int32_t rows, int32_t minContrast,
                            int32_t* midLevel) {
    if (!buffer || !midLevel || x < 0 || y < 0 || width < 0 || rows < 0)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    // Starts on a byte boundary, but the width is not extended: x 5 with width 4 compares columns
    // 4 to 7.
    const std::int32_t first = x & ~1;
    const auto px = [](const uint8_t* row, std::int32_t col) {
        // Column 5 belongs to byte 2 of the row, stored at offset 1, and is its low nibble.
        const std::uint8_t b = row[(col / 2) ^ 3];
        return static_cast<std::int32_t>(col % 2 ? b & 15 : b >> 4);
    };
    Contrast c;
    for (std::int32_t r = 0; r + 1 < rows; ++r) {
        const uint8_t* up = buffer + static_cast<std::ptrdiff_t>(y + r) * stride;
        const uint8_t* lo = up + stride;
        for (std::int32_t k = 0; k < width; ++k) {
            const std::int32_t col = first + k;
            const std::int32_t p = px(up, col);
            c.pair(p, px(up, col + 1));
            // Nothing lies before a window at the row's first byte: use that byte's own
            // low pixel rather than read before the row.
            c.pair(p, px(lo, col > 0 ? col - 1 : 1));
            c.pair(p, px(lo, col));
            c.pair(p, px(lo, col + 1));
        }
    }
    *midLevel = c.flat(minContrast) ? -1 : c.mid();
    return IPS_OK;
}

// Any depth other than 8 is handled as 4 bits per pixel.
IPErrorCode ipEdgeStats(IPWState* state, const uint8_t* buffer, int32_t depth, int32_t stride,
                        int32_t x, int32_t y, int32_t width, int32_t rows, int32_t minContrast,
                        int32_t* midLevel) {
    if (depth == 8)
        return ipEdgeMidpoint8(state, buffer, stride, x, y, width, rows, minContrast, midLevel);
    return ipEdgeMidpoint4(state, buffer, stride, x, y, width, rows, minContrast, midLevel);
}

IPErrorCode ipProfileSpanAreas(IPWState* state, int32_t* profile, int32_t count, int32_t mode,
                               int32_t* areas) {
    if (profile && profile == areas) return IP_FAIL(state, IPS_BAD_PARAMETER);
    return span_areas(state, profile, count, mode, areas);
}

// Unsigned values are never below the sentinels' 0, so a walk in span_areas always ends on a value
// that is not above the current one.
IPErrorCode ipProfileSpanAreas16(IPWState* state, uint16_t* profile, int32_t count,
                                 int32_t mode, int32_t* areas) {
    return span_areas(state, profile, count, mode, areas);
}

}  // extern "C"
