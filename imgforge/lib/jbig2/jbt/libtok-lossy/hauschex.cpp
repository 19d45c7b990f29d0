// The lossy match test: two bitmaps are one symbol when each lies inside the other's
// dilation up to a budget that grows with its outline, and the stray pixels do not clump
// (a dense 3 x 3 cluster of errors is a real difference of shape even when the total is
// small). A plain difference count re-centres members on their representatives.
#include <algorithm>
#include <vector>

#include "ipshared/i_vector.h"
#include "tok_internal.h"

namespace imgforge::jbt {

const int8_t match_offsets[25][2] = {
    {0, 0},   {-1, 0},  {1, 0},   {0, -1}, {0, 1},   {-1, -1}, {1, 1},  {1, -1}, {-1, 1},
    {-2, 0},  {2, 0},   {0, -2},  {0, 2},  {-2, -2}, {2, 2},   {2, -2}, {-2, 2}, {-2, -1},
    {2, 1},   {1, -2},  {-1, 2},  {-2, 1}, {2, -1},  {-1, -2}, {1, 2}};

namespace {

// The counters shift rows by whole pixels within one word's reach.
constexpr int32_t max_shift = 31;

bool shift_supported(int32_t dx) { return dx >= -max_shift && dx <= max_shift; }

// Set bits of 64 pixels: the processor's instruction where it has one, else the 16-bit
// table (the baseline build has no popcount instruction; the compiler's fallback is a call).
struct TableCount {
    const uint8_t* bc = bit_counts();
    int32_t operator()(uint64_t w) const {
        return bc[w & 0xFFFF] + bc[(w >> 16) & 0xFFFF] + bc[(w >> 32) & 0xFFFF] + bc[w >> 48];
    }
};
// Inlined only into the functions built for the instruction (target "popcnt").
struct HardCount {
    [[gnu::always_inline]] int32_t operator()(uint64_t w) const {
        return __builtin_popcountll(w);
    }
};

// Word i of a row; the words beyond either end read as fill.
template <uint32_t Fill>
[[gnu::always_inline]] inline uint32_t word_or(const uint32_t* row, int32_t words, int64_t i) {
    return (i >= 0 && i < words) ? row[i] : Fill;
}

// 64 pixels of a row from column x on (any x), first pixel in the most significant bit.
template <uint32_t Fill>
[[gnu::always_inline]] inline uint64_t bits64_at(const uint32_t* row, int32_t words, int64_t x) {
    const int64_t w = x >> 5;  // floor
    const unsigned sh = static_cast<unsigned>(x & 31);
    uint64_t v = (uint64_t{word_or<Fill>(row, words, w)} << 32) | word_or<Fill>(row, words, w + 1);
    if (sh != 0) v = (v << sh) | (word_or<Fill>(row, words, w + 2) >> (32 - sh));
    return v;
}

// Words k and k + 1 of a row as one 64-pixel chunk (k + 1 past the end reads white).
[[gnu::always_inline]] inline uint64_t pair_at(const uint32_t* row, int32_t words, int32_t k) {
    return (uint64_t{row[k]} << 32) | (k + 1 < words ? row[k + 1] : 0u);
}

// Whether a 3 x 3 window centred on an inner row of the error image holds more than limit
// set pixels (pixels beyond the image are unset).
bool dense_window(const uint32_t* err, int32_t words, int32_t width, int32_t height,
                  int32_t limit) {
    if (height < 3) return false;
    for (int32_t y = 1; y + 1 < height; ++y) {
        const uint32_t* r[3] = {err + int64_t{y - 1} * words, err + int64_t{y} * words,
                                err + int64_t{y + 1} * words};
        for (int32_t k = 0; k < words; ++k) {
            // A window whose set pixels all lie in one side column holds no more than the
            // window centred on that column, so the centres tried are the columns that
            // hold a set pixel or have one on either side within the word.
            const int64_t c0 = int64_t{k} * 32;
            if (c0 >= width) break;
            const uint32_t m = r[0][k] | r[1][k] | r[2][k];
            uint32_t centres = m | (m << 1) | (m >> 1);
            if (width - c0 < 32) centres &= ~(~0u >> (width - c0));
            while (centres != 0) {
                const int j = __builtin_clz(centres);
                centres &= ~(0x80000000u >> j);
                int32_t n = 0;
                for (const uint32_t* row : r)
                    n += count_word(bit_counts(), bits_at(row, words, c0 + j - 1) & 0xE0000000u);
                if (n > limit) return true;
            }
        }
    }
    return false;
}

// count_outside for a B one word wide (nearly every token): B's rows above D, on D and
// below D in three runs, and on D the 32 columns from dx on out of at most two of D's
// words at a fixed shift. off: D's row under B's row 0. Adds to count; true when the count
// passed the budget.
template <class Count>
[[gnu::always_inline]] inline bool narrow_outside(const Count& pop, const JbtTokDilation* d,
                                                  const JbtTokBitmap* b, int32_t dx, int32_t off,
                                                  int32_t budget, int32_t& count) {
    const uint32_t* bw = b->words;
    const int32_t h = b->height;
    const int32_t on0 = std::clamp(-off, 0, h);
    const int32_t on1 = std::clamp(d->height - off, on0, h);
    for (int32_t y = 0; y < on0; ++y)
        if ((count += pop(bw[y])) > budget) return true;
    const int32_t dw = d->wordsPerRow;
    const uint32_t* drow = d->words + int64_t{on0 + off} * dw;
    if (dx == 0) {
        for (int32_t y = on0; y < on1; ++y, drow += dw)
            if ((count += pop(bw[y] & drow[0])) > budget) return true;
    } else if (dx > 0) {
        const int right = 32 - dx;
        for (int32_t y = on0; y < on1; ++y, drow += dw)
            if ((count += pop(bw[y] & ((drow[0] << dx) | ((dw > 1 ? drow[1] : ~0u) >> right)))) > budget)
                return true;
    } else {
        // Columns left of D are outside.
        const uint32_t left = ~0u << (32 + dx);
        for (int32_t y = on0; y < on1; ++y, drow += dw)
            if ((count += pop(bw[y] & (left | (drow[0] >> -dx)))) > budget) return true;
    }
    for (int32_t y = on1; y < h; ++y)
        if ((count += pop(bw[y])) > budget) return true;
    return false;
}

template <class Count>
[[gnu::always_inline]] inline int32_t count_outside(const Count& pop, const JbtTokDilation* d,
                                                    const JbtTokBitmap* b, int32_t dx,
                                                    int32_t dy, int32_t budget, const Tok* tok) {
    if (b->black - d->black > budget) return b->black;
    const int32_t s = tok->steps;
    const int32_t bw = b->wordsPerRow;
    // B's pixels outside D, row by row: D's words are inverted and the columns beyond them
    // count as outside, so one AND per chunk finds them. B's column x lies on D's x + dx.
    int32_t count = 0;
    if (bw == 1) {
        if (narrow_outside(pop, d, b, dx, dy + s, budget, count)) return count;
    } else {
        for (int32_t y = 0; y < b->height; ++y) {
            const uint32_t* brow = b->words + int64_t{y} * bw;
            const int32_t dr = y + dy + s;
            if (dr >= 0 && dr < d->height) {
                const uint32_t* drow = d->words + int64_t{dr} * d->wordsPerRow;
                for (int32_t k = 0; k < bw; k += 2) {
                    const uint64_t bv = pair_at(brow, bw, k);
                    if (bv == 0) continue;
                    count += pop(bv & bits64_at<~0u>(drow, d->wordsPerRow, int64_t{k} * 32 + dx));
                }
            } else {
                for (int32_t k = 0; k < bw; k += 2) count += pop(pair_at(brow, bw, k));
            }
            if (count > budget) return count;
        }
    }
    if (count > tok->clusterLimit && b->width > 2) {
        // The error image, B's size: B's black pixels outside D.
        const std::size_t n = static_cast<std::size_t>(int64_t{bw} * b->height);
        uint32_t local[512];
        std::vector<uint32_t> big(n > 512 ? n : 0);
        uint32_t* err = n > 512 ? big.data() : local;
        for (int32_t y = 0; y < b->height; ++y) {
            const uint32_t* brow = b->words + int64_t{y} * bw;
            const int32_t dr = y + dy + s;
            const uint32_t* drow =
                (dr >= 0 && dr < d->height) ? d->words + int64_t{dr} * d->wordsPerRow : nullptr;
            for (int32_t k = 0; k < bw; ++k) {
                const uint32_t out = drow ? static_cast<uint32_t>(bits64_at<~0u>(
                                                drow, d->wordsPerRow, int64_t{k} * 32 + dx) >> 32)
                                          : ~0u;
                err[static_cast<std::size_t>(int64_t{y} * bw + k)] = brow[k] & out;
            }
        }
        if (dense_window(err, bw, b->width, b->height, tok->clusterLimit)) return b->black;
    }
    return count;
}

template <class Count>
[[gnu::always_inline]] inline int32_t count_diff(const Count& pop, const JbtTokBitmap* a,
                                                 const JbtTokBitmap* b, int32_t dx, int32_t dy,
                                                 int32_t budget) {
    // B's row yb lies on A's row yb + dy; walk the union of both row ranges in A's frame.
    const int32_t top = std::min(0, dy);
    const int32_t bottom = std::max(a->height, b->height + dy);
    // Columns in A's frame from min(0, dx) to the end of either row's words: every black
    // pixel of both rows lies in that range.
    const int64_t left = std::min(0, dx);
    const int64_t right = std::max<int64_t>(int64_t{a->wordsPerRow} * 32,
                                            int64_t{b->wordsPerRow} * 32 + dx);
    int32_t count = 0;
    if (a->wordsPerRow == 1 && b->wordsPerRow == 1) {
        // One word each: both rows fit one 64-bit chunk in A's frame from column left on.
        const int ash = static_cast<int>(32 + left);
        const int bsh = static_cast<int>(32 + left - dx);
        for (int32_t y = top; y < bottom; ++y) {
            const int32_t yb = y - dy;
            const uint64_t av = (y >= 0 && y < a->height) ? uint64_t{a->words[y]} << ash : 0;
            const uint64_t bv = (yb >= 0 && yb < b->height) ? uint64_t{b->words[yb]} << bsh : 0;
            if ((count += pop(av ^ bv)) > budget) return count;
        }
        return count;
    }
    for (int32_t y = top; y < bottom; ++y) {
        const bool has_a = y >= 0 && y < a->height;
        const int32_t yb = y - dy;
        const bool has_b = yb >= 0 && yb < b->height;
        if (has_a && has_b) {
            const uint32_t* arow = a->words + int64_t{y} * a->wordsPerRow;
            const uint32_t* brow = b->words + int64_t{yb} * b->wordsPerRow;
            for (int64_t c = left; c < right; c += 64)
                count += pop(bits64_at<0>(arow, a->wordsPerRow, c) ^
                             bits64_at<0>(brow, b->wordsPerRow, c - dx));
        } else if (has_a || has_b) {
            // No partner row: all its black pixels differ.
            const JbtTokBitmap* m = has_a ? a : b;
            const uint32_t* row = m->words + int64_t{has_a ? y : yb} * m->wordsPerRow;
            for (int32_t k = 0; k < m->wordsPerRow; k += 2) count += pop(pair_at(row, m->wordsPerRow, k));
        }
        if (count > budget) return count;
    }
    return count;
}

template <class Count>
[[gnu::always_inline]] inline bool match(const Count& pop, const JbtTokBitmap* a,
                                         const JbtTokDilation* da, const JbtTokBitmap* b,
                                         const JbtTokDilation* db, int32_t* dx, int32_t* dy,
                                         const Tok* tok) {
    const int32_t budget_a = tok_budget(tok, a->edges);
    const int32_t budget_b = tok_budget(tok, b->edges);
    // The black counts alone decide every offset alike when either side is that much
    // darker than the other's dilation.
    if (b->black - da->black > budget_b || a->black - db->black > budget_a) return false;
    int best = -1;
    // Once there is a candidate, a later entry counts only when it scores strictly less,
    // so both sides may stop at one below the best score (a count that stays within the
    // smaller budget is the same count), and a score of 0 ends the search.
    int32_t limit_a = budget_a, limit_b = budget_b;
    for (int i = 0; i <= tok->searchLastIndex && limit_a >= 0 && limit_b >= 0; ++i) {
        const int32_t tx = *dx + match_offsets[i][0];
        const int32_t ty = *dy + match_offsets[i][1];
        // An offset past the counters' reach cannot be judged: that trial is no match.
        if (!shift_supported(tx)) continue;
        const int32_t m = count_outside(pop, da, b, tx, ty, limit_b, tok);
        if (m > limit_b) continue;
        const int32_t t = count_outside(pop, db, a, -tx, -ty, limit_a, tok);
        if (t > limit_a) continue;
        best = i;
        const int32_t below = std::max(m, t) - 1;
        limit_a = std::min(limit_a, below);
        limit_b = std::min(limit_b, below);
    }
    if (best < 0) return false;
    *dx += match_offsets[best][0];
    *dy += match_offsets[best][1];
    return true;
}

template <class Count>
[[gnu::always_inline]] inline void realign(const Count& pop, const JbtTokBitmap* a,
                                           const JbtTokBitmap* b, int32_t* dx, int32_t* dy,
                                           const Tok* tok) {
    int best = 0;
    int32_t limit = a->black;
    for (int i = 0; i <= tok->searchLastIndex; ++i) {
        const int32_t tx = *dx + match_offsets[i][0];
        const int32_t ty = *dy + match_offsets[i][1];
        if (!shift_supported(tx)) continue;
        const int32_t e = count_diff(pop, a, b, tx, ty, limit);
        if (e < limit) {
            best = i;
            limit = e;
        }
    }
    *dx += match_offsets[best][0];
    *dy += match_offsets[best][1];
}

// One copy of each counter per way of counting; the choice is made once per process.
[[gnu::target("popcnt")]] int32_t count_outside_hard(const JbtTokDilation* d,
                                                     const JbtTokBitmap* b, int32_t dx,
                                                     int32_t dy, int32_t budget, const Tok* tok) {
    return count_outside(HardCount{}, d, b, dx, dy, budget, tok);
}
int32_t count_outside_table(const JbtTokDilation* d, const JbtTokBitmap* b, int32_t dx,
                            int32_t dy, int32_t budget, const Tok* tok) {
    return count_outside(TableCount{}, d, b, dx, dy, budget, tok);
}
[[gnu::target("popcnt")]] int32_t count_diff_hard(const JbtTokBitmap* a, const JbtTokBitmap* b,
                                                  int32_t dx, int32_t dy, int32_t budget) {
    return count_diff(HardCount{}, a, b, dx, dy, budget);
}
int32_t count_diff_table(const JbtTokBitmap* a, const JbtTokBitmap* b, int32_t dx, int32_t dy,
                         int32_t budget) {
    return count_diff(TableCount{}, a, b, dx, dy, budget);
}
[[gnu::target("popcnt")]] bool match_hard(const JbtTokBitmap* a, const JbtTokDilation* da,
                                          const JbtTokBitmap* b, const JbtTokDilation* db,
                                          int32_t* dx, int32_t* dy, const Tok* tok) {
    return match(HardCount{}, a, da, b, db, dx, dy, tok);
}
bool match_table(const JbtTokBitmap* a, const JbtTokDilation* da, const JbtTokBitmap* b,
                 const JbtTokDilation* db, int32_t* dx, int32_t* dy, const Tok* tok) {
    return match(TableCount{}, a, da, b, db, dx, dy, tok);
}
[[gnu::target("popcnt")]] void realign_hard(const JbtTokBitmap* a, const JbtTokBitmap* b,
                                            int32_t* dx, int32_t* dy, const Tok* tok) {
    realign(HardCount{}, a, b, dx, dy, tok);
}
void realign_table(const JbtTokBitmap* a, const JbtTokBitmap* b, int32_t* dx, int32_t* dy,
                   const Tok* tok) {
    realign(TableCount{}, a, b, dx, dy, tok);
}

}  // namespace

PixelCount pixel_count_unit() {
    // The vector unit's choice (it honours IMGF_SCALAR_KERNELS); every AVX2 processor
    // counts bits in one instruction.
    static const PixelCount unit =
        convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 &&
                __builtin_cpu_supports("popcnt")
            ? PixelCount::instruction
            : PixelCount::table;
    return unit;
}

int32_t tok_budget(const Tok* tok, int32_t edges) {
    const double d_exact = (1.0 - static_cast<double>(tok->matchThreshold)) * edges;
    const int32_t d = static_cast<int32_t>(d_exact);
    const int32_t c = tok->budgetOffset;
    const int32_t k = tok->budgetKnee;
    if (d < c) return 0;
    if (d < k) return d - c;
    const int32_t sloped =
        static_cast<int32_t>(static_cast<double>(d - k) * static_cast<double>(tok->budgetSlope) +
                             static_cast<double>(k - c));
    return std::min(d, sloped);
}

int32_t tok_count_outside(PixelCount unit, const JbtTokDilation* d, const JbtTokBitmap* b,
                          int32_t dx, int32_t dy, int32_t budget, const Tok* tok) {
    return unit == PixelCount::instruction ? count_outside_hard(d, b, dx, dy, budget, tok)
                                           : count_outside_table(d, b, dx, dy, budget, tok);
}

int32_t tok_count_diff(PixelCount unit, const JbtTokBitmap* a, const JbtTokBitmap* b,
                       int32_t dx, int32_t dy, int32_t budget) {
    return unit == PixelCount::instruction ? count_diff_hard(a, b, dx, dy, budget)
                                           : count_diff_table(a, b, dx, dy, budget);
}

bool tok_match(PixelCount unit, const JbtTokBitmap* a, const JbtTokDilation* da,
               const JbtTokBitmap* b, const JbtTokDilation* db, int32_t* dx, int32_t* dy,
               const Tok* tok) {
    return unit == PixelCount::instruction ? match_hard(a, da, b, db, dx, dy, tok)
                                           : match_table(a, da, b, db, dx, dy, tok);
}

void tok_realign(PixelCount unit, const JbtTokBitmap* a, const JbtTokBitmap* b, int32_t* dx,
                 int32_t* dy, const Tok* tok) {
    if (unit == PixelCount::instruction)
        realign_hard(a, b, dx, dy, tok);
    else
        realign_table(a, b, dx, dy, tok);
}

int32_t JbtTokCountOutside(const JbtTokDilation* d, const JbtTokBitmap* b, int32_t dx,
                           int32_t dy, int32_t budget, const Tok* tok) {
    return tok_count_outside(pixel_count_unit(), d, b, dx, dy, budget, tok);
}

int32_t JbtTokCountDiff(const Tok*, const JbtTokBitmap* a, const JbtTokBitmap* b, int32_t dx,
                        int32_t dy, int32_t budget) {
    return tok_count_diff(pixel_count_unit(), a, b, dx, dy, budget);
}

bool JbtTokMatch(const JbtTokBitmap* a, const JbtTokDilation* da, const JbtTokBitmap* b,
                 const JbtTokDilation* db, int32_t* dx, int32_t* dy, const Tok* tok) {
    return tok_match(pixel_count_unit(), a, da, b, db, dx, dy, tok);
}

void JbtTokRealign(const JbtTokBitmap* a, const JbtTokDilation*, const JbtTokBitmap* b,
                   const JbtTokDilation*, int32_t* dx, int32_t* dy, const Tok* tok) {
    tok_realign(pixel_count_unit(), a, b, dx, dy, tok);
}

}  // namespace imgforge::jbt
