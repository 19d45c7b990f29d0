// The lossy match test: two bitmaps are one symbol when each lies inside the other's
// dilation up to a budget that grows with its outline, and the stray pixels do not clump
// (a dense 3 x 3 cluster of errors is a real difference of shape even when the total is
// small). A plain difference count re-centres members on their representatives.
#include <algorithm>
#include <vector>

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

int32_t row_black(const uint8_t* bc, const uint32_t* row, int32_t words) {
    int32_t n = 0;
    for (int32_t k = 0; k < words; ++k) n += count_word(bc, row[k]);
    return n;
}

// Most set pixels in a 3 x 3 window centred on an inner row of the error image.
int32_t densest_window(const std::vector<uint32_t>& err, int32_t words, int32_t width,
                       int32_t height) {
    if (height < 3) return 0;
    auto px = [&](int32_t y, int32_t x) -> int32_t {
        if (x < 0 || x >= width) return 0;
        return (err[static_cast<std::size_t>(int64_t{y} * words + x / 32)] >> (31 - x % 32)) & 1;
    };
    int32_t best = 0;
    for (int32_t y = 1; y + 1 < height; ++y) {
        bool any = false;
        for (int32_t dy = -1; dy <= 1 && !any; ++dy)
            for (int32_t k = 0; k < words && !any; ++k)
                any = err[static_cast<std::size_t>(int64_t{y + dy} * words + k)] != 0;
        if (!any) continue;
        for (int32_t x = 0; x < width; ++x) {
            int32_t n = 0;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t ddx = -1; ddx <= 1; ++ddx) n += px(y + dy, x + ddx);
            best = std::max(best, n);
        }
    }
    return best;
}

}  // namespace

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

int32_t JbtTokCountOutside(const JbtTokDilation* d, const JbtTokBitmap* b, int32_t dx,
                           int32_t dy, int32_t budget, const Tok* tok) {
    if (b->black - d->black > budget) return b->black;
    const uint8_t* bc = bit_counts();
    const int32_t s = tok->steps;
    int32_t count = 0;
    for (int32_t y = 0; y < b->height; ++y) {
        const uint32_t* brow = b->words + int64_t{y} * b->wordsPerRow;
        const int32_t total = row_black(bc, brow, b->wordsPerRow);
        if (total == 0) continue;
        const int32_t dr = y + dy + s;
        int32_t inside = 0;
        if (dr >= 0 && dr < d->height) {
            const uint32_t* drow = d->words + int64_t{dr} * d->wordsPerRow;
            // B's pixel x lies on D's column x + dx: D's word k sees B from column 32k - dx.
            for (int32_t k = 0; k < d->wordsPerRow; ++k)
                inside += count_word(bc, bits_at(brow, b->wordsPerRow, int64_t{k} * 32 - dx) &
                                             ~drow[k]);
        }
        count += total - inside;
        if (count > budget) return count;
    }
    if (count > tok->clusterLimit && b->width > 2) {
        std::vector<uint32_t> err(static_cast<std::size_t>(int64_t{b->wordsPerRow} * b->height));
        for (int32_t y = 0; y < b->height; ++y) {
            const uint32_t* brow = b->words + int64_t{y} * b->wordsPerRow;
            const int32_t dr = y + dy + s;
            const uint32_t* drow =
                (dr >= 0 && dr < d->height) ? d->words + int64_t{dr} * d->wordsPerRow : nullptr;
            for (int32_t k = 0; k < b->wordsPerRow; ++k) {
                // the dilation's pixels in B's frame: D column 32k + dx on
                uint32_t dil = 0;
                if (drow) {
                    for (int32_t j = 0; j < 32; ++j) {
                        int64_t c = int64_t{k} * 32 + j + dx;
                        if (c < 0 || c >= d->width) continue;
                        if (!((drow[c / 32] >> (31 - c % 32)) & 1)) dil |= 0x80000000u >> j;
                    }
                }
                err[static_cast<std::size_t>(int64_t{y} * b->wordsPerRow + k)] = brow[k] & ~dil;
            }
        }
        if (densest_window(err, b->wordsPerRow, b->width, b->height) > tok->clusterLimit)
            return b->black;
    }
    return count;
}

int32_t JbtTokCountDiff(const Tok*, const JbtTokBitmap* a, const JbtTokBitmap* b, int32_t dx,
                        int32_t dy, int32_t budget) {
    const uint8_t* bc = bit_counts();
    // B's row yb lies on A's row yb + dy; walk the union of both row ranges in A's frame.
    const int32_t top = std::min(0, dy);
    const int32_t bottom = std::max(a->height, b->height + dy);
    // Columns in A's frame from min(0, dx) to the end of either row's words.
    const int64_t left = std::min(0, dx);
    const int64_t right = std::max<int64_t>(int64_t{a->wordsPerRow} * 32,
                                            int64_t{b->wordsPerRow} * 32 + dx);
    int32_t count = 0;
    for (int32_t y = top; y < bottom; ++y) {
        const bool has_a = y >= 0 && y < a->height;
        const int32_t yb = y - dy;
        const bool has_b = yb >= 0 && yb < b->height;
        const uint32_t* arow = has_a ? a->words + int64_t{y} * a->wordsPerRow : nullptr;
        const uint32_t* brow = has_b ? b->words + int64_t{yb} * b->wordsPerRow : nullptr;
        if (!has_a && !has_b) continue;
        for (int64_t c = left; c < right; c += 32) {
            uint32_t av = arow ? bits_at(arow, a->wordsPerRow, c) : 0;
            uint32_t bv = brow ? bits_at(brow, b->wordsPerRow, c - dx) : 0;
            count += count_word(bc, av ^ bv);
        }
        if (count > budget) return count;
    }
    return count;
}

bool JbtTokMatch(const JbtTokBitmap* a, const JbtTokDilation* da, const JbtTokBitmap* b,
                 const JbtTokDilation* db, int32_t* dx, int32_t* dy, const Tok* tok) {
    const int32_t budget_a = tok_budget(tok, a->edges);
    const int32_t budget_b = tok_budget(tok, b->edges);
    int best = -1;
    int32_t best_score = 0;
    for (int i = 0; i <= tok->searchLastIndex; ++i) {
        const int32_t tx = *dx + match_offsets[i][0];
        const int32_t ty = *dy + match_offsets[i][1];
        // An offset past the counters' reach cannot be judged: that trial is no match.
        if (!shift_supported(tx)) continue;
        const int32_t m = JbtTokCountOutside(da, b, tx, ty, budget_b, tok);
        if (m > budget_b) continue;
        const int32_t t = JbtTokCountOutside(db, a, -tx, -ty, budget_a, tok);
        if (t > budget_a) continue;
        const int32_t score = std::max(m, t);
        if (best < 0 || score < best_score) {
            best = i;
            best_score = score;
        }
    }
    if (best < 0) return false;
    *dx += match_offsets[best][0];
    *dy += match_offsets[best][1];
    return true;
}

void JbtTokRealign(const JbtTokBitmap* a, const JbtTokDilation*, const JbtTokBitmap* b,
                   const JbtTokDilation*, int32_t* dx, int32_t* dy, const Tok* tok) {
    int best = 0;
    int32_t limit = a->black;
    for (int i = 0; i <= tok->searchLastIndex; ++i) {
        const int32_t tx = *dx + match_offsets[i][0];
        const int32_t ty = *dy + match_offsets[i][1];
        if (!shift_supported(tx)) continue;
        const int32_t e = JbtTokCountDiff(tok, a, b, tx, ty, limit);
        if (e < limit) {
            best = i;
            limit = e;
        }
    }
    *dx += match_offsets[best][0];
    *dy += match_offsets[best][1];
}

}  // namespace imgforge::jbt
