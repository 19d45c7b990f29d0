// Seed-fill passes over 1-bit rasters, 32 pixels a step.
//
// A row is filled in two passes over its words. Right to left, each word's seeds run
// toward its left end through their mask runs with one addition (M + S clears a run's
// pixels from its lowest seed to its left end, so M AND NOT (M + S) marks them), and a run
// that reaches the word's leftmost pixel seeds the rightmost pixel of the word before.
// Left to right, the same addition on bit-reversed words runs the filled pixels toward
// the right end of their runs, and a run that reaches a word's rightmost pixel seeds the
// next word's leftmost one. Together they set exactly the mask runs that hold a seed. A
// row only gains pixels, so a pass changed nothing exactly when neither pass of any row
// changed a word; the count adds the words each row pass changed.
#include "ipseedfill.h"

#include "i_seedfill.h"
#include "i_utils.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr std::int32_t frame_px = 32;

inline std::uint32_t reverse_bits(std::uint32_t v) {
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(v);
}

// The mask of a row: as stored, or (for the fills from the border) inverted and cut to
// the image.
struct PlainMask {
    const std::uint32_t* m;
    std::uint32_t operator[](std::int32_t i) const { return m[i]; }
};
struct NoMask {
    std::uint32_t operator[](std::int32_t) const { return ~0u; }
};
struct InvertedMask {
    const std::uint32_t* m;
    std::int32_t last;
    std::uint32_t tail;
    std::uint32_t operator[](std::int32_t i) const { return ~m[i] & (i == last ? tail : ~0u); }
};

// Right to left: seeds run to the left ends of their runs. seeds(i) gives the seeds that
// come from outside the row. *right_open tells whether a set pixel now has a clear mask
// pixel of its run to its right, in its word or at the start of the next: only then has
// the left-to-right pass anything to do.
template <class Mask, class Seeds>
std::int64_t run_left(std::uint32_t* row, const Mask& mask, std::int32_t words, Seeds seeds,
                      bool* right_open) {
    std::int64_t changed = 0;
    std::uint32_t carry = 0, open = 0;
    std::uint32_t next_m = 0, next_r = 0;  // the word to the right, as done
    for (std::int32_t i = words - 1; i >= 0; --i) {
        const std::uint32_t m = mask[i];
        const std::uint32_t d = row[i];
        const std::uint32_t s = m & (d | seeds(i) | carry);
        const std::uint32_t r = s | (m & ~(m + s));
        carry = r >> 31;
        open |= ((r >> 1) & m & ~r) | ((r << 31) & next_m & ~next_r);
        next_m = m;
        next_r = r;
        if (r != d) {
            row[i] = r;
            ++changed;
        }
    }
    *right_open = open != 0;
    return changed;
}

// Left to right: set pixels run to the right ends of their runs.
template <class Mask>
std::int64_t run_right(std::uint32_t* row, const Mask& mask, std::int32_t words) {
    std::int64_t changed = 0;
    std::uint32_t carry = 0;
    for (std::int32_t i = 0; i < words; ++i) {
        const std::uint32_t m = mask[i];
        const std::uint32_t d = row[i];
        std::uint32_t x = m & (d | carry);
        // Only a set pixel with a clear mask pixel of its run to its right needs the fill;
        // in a pass that changes little that is rare, and the reversals are skipped.
        if ((x >> 1) & m & ~x) {
            const std::uint32_t rx = reverse_bits(x), rm = reverse_bits(m);
            x = reverse_bits(rx | (rm & ~(rm + rx)));
        }
        carry = x << 31;
        if (x != d) {
            row[i] = x;
            ++changed;
        }
    }
    return changed;
}

// True when the passes cannot change the row: it lies inside the mask, and no seed and no
// pixel beside a set one (in its word or the next) is a clear mask pixel, so every mask run
// is whole or empty. A plain loop with no early exit, so that it vectorises. The frame
// words beside the row only add candidates: they can make the test fail, never pass.
template <class Mask, class Seeds>
bool settled(const std::uint32_t* row, const Mask& mask, std::int32_t words, Seeds seeds) {
    std::uint32_t bad = 0;
    for (std::int32_t i = 0; i < words; ++i) {
        const std::uint32_t m = mask[i], d = row[i];
        const std::uint32_t beside = d >> 1 | d << 1 | row[i - 1] << 31 | row[i + 1] >> 31;
        bad |= (d & ~m) | ((beside | seeds(i)) & m & ~d);
    }
    return bad == 0;
}

// The seeds a row takes from the previous row of its sweep; prev[-1] and prev[words] are
// frame words of the previous row.
template <bool Eight>
auto seeds_from(const std::uint32_t* prev) {
    return [prev](std::int32_t i) {
        const std::uint32_t p = prev[i];
        if (!Eight) return p;
        return p | (p << 1) | (p >> 1) | (prev[i - 1] << 31) | (prev[i + 1] >> 31);
    };
}

template <bool Eight, class Mask>
std::int64_t fill_row(std::uint32_t* row, const std::uint32_t* prev, const Mask& mask,
                      std::int32_t words) {
    bool open = true;
    const std::int64_t n = run_left(row, mask, words, seeds_from<Eight>(prev), &open);
    return open ? n + run_right(row, mask, words) : n;
}

// fill_row for a row of a framed raster, whose own frame words the test may read. Most
// rows of a later sweep are settled, and the test costs a fraction of the passes.
template <bool Eight, class Mask>
std::int64_t fill_framed_row(std::uint32_t* row, const std::uint32_t* prev, const Mask& mask,
                             std::int32_t words) {
    if (settled(row, mask, words, seeds_from<Eight>(prev))) return 0;
    return fill_row<Eight>(row, prev, mask, words);
}

struct Geometry {
    std::int32_t words, rows;
};

std::uint32_t* image_row(std::uint32_t* base, std::int32_t stride, std::int32_t y) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(base) +
                                            static_cast<std::ptrdiff_t>(y + frame_px) * stride) +
           1;
}
const std::uint32_t* image_row(const std::uint32_t* base, std::int32_t stride, std::int32_t y) {
    return image_row(const_cast<std::uint32_t*>(base), stride, y);
}
std::uint32_t* offset_row(std::uint32_t* row, std::int32_t stride) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(row) + stride);
}

bool geometry(const void* out, const void* seed, const void* mask, std::int32_t out_stride,
              std::int32_t seed_stride, std::int32_t mask_stride, std::int32_t fw,
              std::int32_t fh, Geometry* g) {
    if (!out || !seed || !mask || fw < 2 * frame_px || fh < 2 * frame_px) return false;
    const std::int64_t row_bytes = (std::int64_t{fw} + 31) / 32 * 4;
    for (std::int32_t s : {out_stride, seed_stride, mask_stride})
        if (s < row_bytes || s % 4) return false;
    g->words = (fw - 2 * frame_px + 31) / 32;
    g->rows = fh - 2 * frame_px;
    return true;
}

// The seed copied into the output (unless it is the output) and the mask ANDed in.
template <class MakeMask>
void start(std::uint32_t* out, const std::uint32_t* seed, std::int32_t out_stride,
           std::int32_t seed_stride, const Geometry& g, MakeMask make_mask) {
    for (std::int32_t y = 0; y < g.rows; ++y) {
        std::uint32_t* o = image_row(out, out_stride, y);
        const std::uint32_t* s = seed == out ? o : image_row(seed, seed_stride, y);
        const auto m = make_mask(y);
        for (std::int32_t i = 0; i < g.words; ++i) o[i] = s[i] & m[i];
    }
}

// The start of a one-sweep fill: the geometry checked, the seed copied and the mask ANDed.
bool start_sweep(std::uint32_t* out, const std::uint32_t* seed, const std::uint32_t* mask,
                 std::int32_t out_stride, std::int32_t seed_stride, std::int32_t mask_stride,
                 std::int32_t fw, std::int32_t fh, Geometry* g) {
    if (!geometry(out, seed, mask, out_stride, seed_stride, mask_stride, fw, fh, g)) return false;
    start(out, seed, out_stride, seed_stride, *g,
          [&](std::int32_t y) { return PlainMask{image_row(mask, mask_stride, y)}; });
    return true;
}

template <bool Eight, class MakeMask>
std::int64_t two_sweeps(std::uint32_t* out, std::int32_t out_stride, const Geometry& g,
                        MakeMask make_mask) {
    std::int64_t changed = 0;
    for (std::int32_t y = 0; y < g.rows; ++y) {
        std::uint32_t* row = image_row(out, out_stride, y);
        changed += fill_framed_row<Eight>(row, offset_row(row, -out_stride), make_mask(y), g.words);
    }
    for (std::int32_t y = g.rows - 1; y >= 0; --y) {
        std::uint32_t* row = image_row(out, out_stride, y);
        changed += fill_framed_row<Eight>(row, offset_row(row, out_stride), make_mask(y), g.words);
    }
    return changed;
}

template <bool Eight>
IPErrorCode seed_fill(IPWState* st, std::uint32_t* out, const std::uint32_t* seed,
                      const std::uint32_t* mask, std::int32_t out_stride,
                      std::int32_t seed_stride, std::int32_t mask_stride, std::int32_t fw,
                      std::int32_t fh, std::int32_t first_pass, std::int32_t* changed) {
    Geometry g{};
    if (!changed || !geometry(out, seed, mask, out_stride, seed_stride, mask_stride, fw, fh, &g))
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    const auto make_mask = [&](std::int32_t y) { return PlainMask{image_row(mask, mask_stride, y)}; };
    if (first_pass) start(out, seed, out_stride, seed_stride, g, make_mask);
    else if (seed != out)
        start(out, seed, out_stride, seed_stride, g, [](std::int32_t) { return NoMask{}; });
    *changed = static_cast<std::int32_t>(
        std::min<std::int64_t>(two_sweeps<Eight>(out, out_stride, g, make_mask), INT32_MAX));
    return IPS_OK;
}

}  // namespace

namespace convpipe::ip::seedfill {

IPErrorCode fill4_inverted_mask(std::uint32_t* out, const std::uint32_t* seed,
                                const std::uint32_t* mask, std::int32_t out_stride,
                                std::int32_t seed_stride, std::int32_t mask_stride,
                                std::int32_t framed_width, std::int32_t framed_height,
                                bool first_pass, std::int32_t* changed) {
    Geometry g{};
    if (!changed || !geometry(out, seed, mask, out_stride, seed_stride, mask_stride,
                              framed_width, framed_height, &g))
        return IPS_BAD_PARAMETER;
    const std::int32_t width = framed_width - 2 * frame_px;
    const std::uint32_t tail = width % 32 ? ~0u << (32 - width % 32) : ~0u;
    const auto make_mask = [&](std::int32_t y) {
        return InvertedMask{image_row(mask, mask_stride, y), g.words - 1, tail};
    };
    if (first_pass) start(out, seed, out_stride, seed_stride, g, make_mask);
    *changed = static_cast<std::int32_t>(
        std::min<std::int64_t>(two_sweeps<false>(out, out_stride, g, make_mask), INT32_MAX));
    return IPS_OK;
}

}  // namespace convpipe::ip::seedfill

extern "C" {

IPErrorCode ipSeedFill8(IPWState* state, uint32_t* out, const uint32_t* seed, const uint32_t* mask,
                        int32_t outStride, int32_t seedStride, int32_t maskStride,
                        int32_t framedWidth, int32_t framedHeight, int32_t firstPass,
                        int32_t* changed) {
    return seed_fill<true>(state, out, seed, mask, outStride, seedStride, maskStride,
                           framedWidth, framedHeight, firstPass, changed);
}

IPErrorCode ipSeedFill4(IPWState* state, uint32_t* out, const uint32_t* seed, const uint32_t* mask,
                        int32_t outStride, int32_t seedStride, int32_t maskStride,
                        int32_t framedWidth, int32_t framedHeight, int32_t firstPass,
                        int32_t* changed) {
    return seed_fill<false>(state, out, seed, mask, outStride, seedStride, maskStride,
                            framedWidth, framedHeight, firstPass, changed);
}

int32_t ipSeedFillRow8(IPWState*, uint32_t* row, int32_t stride, const uint32_t* mask,
                       int32_t words) {
    if (!row || !mask || words < 1) return 0;
    return static_cast<int32_t>(std::min<std::int64_t>(
        fill_row<true>(row, offset_row(row, -stride), PlainMask{mask}, words), INT32_MAX));
}

int32_t ipSeedFillRow4(IPWState*, uint32_t* row, int32_t stride, const uint32_t* mask,
                       int32_t words) {
    if (!row || !mask || words < 1) return 0;
    return static_cast<int32_t>(std::min<std::int64_t>(
        fill_row<false>(row, offset_row(row, -stride), PlainMask{mask}, words), INT32_MAX));
}

void ipSeedFillRowBoth(IPWState*, uint32_t* row, const uint32_t* mask, int32_t words) {
    if (!row || !mask || words < 1) return;
    const PlainMask m{mask};
    bool open = true;
    run_left(row, m, words, [](std::int32_t) { return 0u; }, &open);
    if (open) run_right(row, m, words);
}

void ipSeedFillRowLeft(IPWState*, uint32_t* row, const uint32_t* mask, int32_t words) {
    if (!row || !mask || words < 1) return;
    bool open = true;
    run_left(row, PlainMask{mask}, words, [](std::int32_t) { return 0u; }, &open);
}

void ipSeedFillRowRight(IPWState*, uint32_t* row, const uint32_t* mask, int32_t words) {
    if (!row || !mask || words < 1) return;
    run_right(row, PlainMask{mask}, words);
}

void ipSeedFillRowVertical(IPWState*, uint32_t* row, int32_t stride, const uint32_t* mask,
                           int32_t words) {
    if (!row || !mask) return;
    const std::uint32_t* prev = offset_row(row, -stride);
    for (std::int32_t i = 0; i < words; ++i) row[i] = (row[i] | prev[i]) & mask[i];
}

IPErrorCode ipSeedFillHorizontal(IPWState* state, uint32_t* out, const uint32_t* seed,
                                 const uint32_t* mask, int32_t outStride, int32_t seedStride,
                                 int32_t maskStride, int32_t framedWidth, int32_t framedHeight,
                                 int32_t direction) {
    Geometry g{};
    if (!start_sweep(out, seed, mask, outStride, seedStride, maskStride, framedWidth,
                     framedHeight, &g))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    for (std::int32_t y = 0; y < g.rows; ++y) {
        std::uint32_t* row = image_row(out, outStride, y);
        const std::uint32_t* m = image_row(mask, maskStride, y);
        switch (direction) {
            case 1: ipSeedFillRowRight(state, row, m, g.words); break;
            case 2: ipSeedFillRowLeft(state, row, m, g.words); break;
            case 3: ipSeedFillRowBoth(state, row, m, g.words); break;
            default: break;
        }
    }
    return IPS_OK;
}

IPErrorCode ipSeedFillVertical(IPWState* state, uint32_t* out, const uint32_t* seed,
                               const uint32_t* mask, int32_t outStride, int32_t seedStride,
                               int32_t maskStride, int32_t framedWidth, int32_t framedHeight,
                               int32_t direction) {
    Geometry g{};
    if (!start_sweep(out, seed, mask, outStride, seedStride, maskStride, framedWidth,
                     framedHeight, &g))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (direction == 1 || direction == 3)
        for (std::int32_t y = 0; y < g.rows; ++y)
            ipSeedFillRowVertical(state, image_row(out, outStride, y), outStride,
                                  image_row(mask, maskStride, y), g.words);
    if (direction == 2 || direction == 3)
        for (std::int32_t y = g.rows - 1; y >= 0; --y)
            ipSeedFillRowVertical(state, image_row(out, outStride, y), -outStride,
                                  image_row(mask, maskStride, y), g.words);
    return IPS_OK;
}

}  // extern "C"
