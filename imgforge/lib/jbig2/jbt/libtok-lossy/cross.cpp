// Cross dilation and pixel counts: grown copies of token bitmaps made by table look-up on
// the 13-pixel diamond around each pixel, one step at a time, and the edge count that sets
// a token's error budget. A dilation is kept inverted so that the match test finds stray
// pixels with one AND per word.
#include <array>
#include <cstring>

#include "tok_internal.h"

namespace imgforge::jbt {

extern const uint8_t dilate_tables[3][8192];

const uint8_t* bit_counts() {
    // A function-local static is made once even when threads race to the first call.
    static const std::array<uint8_t, 65536> table = [] {
        std::array<uint8_t, 65536> t{};
        for (uint32_t i = 1; i < 65536; ++i) t[i] = static_cast<uint8_t>(t[i >> 1] + (i & 1));
        return t;
    }();
    return table.data();
}

int32_t count_words(const uint32_t* w, int64_t n) {
    const uint8_t* bc = bit_counts();
    int64_t sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += count_word(bc, w[i]);
    return static_cast<int32_t>(sum);
}

const uint8_t* dilate_table(DilateTable which) {
    return dilate_tables[static_cast<int>(which)];
}

namespace {

uint32_t tail_mask(int64_t width) {
    int r = static_cast<int>(width & 31);
    return r == 0 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> r);
}

// Copies a row (widened by one pixel either way for the square table) into a
// destination row width + 1 pixels wide.
void edge_row(const uint32_t* src, int32_t src_words, int32_t width, uint32_t* dst,
              int32_t dst_words, bool widen) {
    int32_t out_words = (width + 32) / 32;
    for (int32_t k = 0; k < dst_words; ++k) {
        uint32_t v = 0;
        if (k < out_words) {
            int64_t c0 = int64_t{k} * 32;
            v = bits_at(src, src_words, c0);
            if (widen) v |= bits_at(src, src_words, c0 - 1) | bits_at(src, src_words, c0 + 1);
            if (k == out_words - 1) v &= tail_mask(width + 1);
        }
        dst[k] = v;
    }
}

// Each row of the diamond read straight from the row words puts its leftmost pixel in the
// highest bit, the reverse of the diamond index within a row; the tables re-indexed so.
using RowOrderTable = std::array<uint8_t, 8192>;

unsigned reverse_bits(unsigned v, int n) {
    unsigned r = 0;
    for (int i = 0; i < n; ++i) r |= ((v >> i) & 1u) << (n - 1 - i);
    return r;
}

void fill_row_order(const uint8_t* table, RowOrderTable& out) {
    for (unsigned i = 0; i < 8192; ++i) {
        const unsigned idx = (i & 1) | reverse_bits((i >> 1) & 7, 3) << 1 |
                             reverse_bits((i >> 4) & 31, 5) << 4 |
                             reverse_bits((i >> 9) & 7, 3) << 9 | (i & 4096);
        out[i] = table[idx];
    }
}

// The three tables' forms are made once; any other table is re-indexed into own.
const uint8_t* row_order(const uint8_t* table, RowOrderTable& own) {
    static const std::array<RowOrderTable, 3> known = [] {
        std::array<RowOrderTable, 3> t{};
        for (int i = 0; i < 3; ++i) fill_row_order(dilate_tables[i], t[static_cast<std::size_t>(i)]);
        return t;
    }();
    for (int i = 0; i < 3; ++i)
        if (table == dilate_tables[i]) return known[static_cast<std::size_t>(i)].data();
    fill_row_order(table, own);
    return own.data();
}

// z with each bit also copied up to n places either way.
uint64_t spread(uint64_t z, int n) {
    uint64_t r = z;
    for (int i = 1; i <= n; ++i) r |= (z << i) | (z >> i);
    return r;
}

// What a table does beyond its lookups. In the three built-in tables a black pixel stays
// black with its edge flag set when one of its 8 neighbours is white, and a white pixel
// never has the flag; its output is black by the 4-neighbours (cross), by the 8 (square),
// or, in the separating table, only by a lookup and only with a black 4-neighbour. Those
// parts are done a word at a time, for a table whose entries were checked to obey them.
enum class Rule { lookup, separating, cross, square };

bool obeys(const uint8_t* t, Rule rule) {
    for (unsigned i = 0; i < 8192; ++i) {
        const bool p = (i >> 6) & 1;
        const unsigned n4 = i & 0x4A4;   // bits 2, 5, 7, 10
        const unsigned n8 = i & 0xEAE;   // bits 1, 2, 3, 5, 7, 9, 10, 11
        const bool out = t[i] & 1, flag = (t[i] >> 1) & 1;
        if (flag != (p && n8 != 0xEAE)) return false;
        if (p && !out) return false;
        if (!p && rule == Rule::separating && n4 == 0 && out) return false;
        if (!p && rule == Rule::cross && out != (n4 != 0)) return false;
        if (!p && rule == Rule::square && out != (n8 != 0)) return false;
    }
    return true;
}

Rule rule_of(const uint8_t* table) {
    static const std::array<Rule, 3> rules = [] {
        const Rule r[3] = {Rule::separating, Rule::cross, Rule::square};
        std::array<Rule, 3> out{};
        for (int i = 0; i < 3; ++i)
            out[static_cast<std::size_t>(i)] = obeys(dilate_tables[i], r[i]) ? r[i] : Rule::lookup;
        return out;
    }();
    for (int i = 0; i < 3; ++i)
        if (table == dilate_tables[i]) return rules[static_cast<std::size_t>(i)];
    return Rule::lookup;
}

// The 32 pixels of row x (from row_window) at columns c0 + d to c0 + d + 31.
inline uint32_t cols(uint64_t x, int d) { return static_cast<uint32_t>(x >> (30 - d)); }

}  // namespace

void TableCrossDilate(const uint32_t* src, int32_t srcWordsPerRow, int32_t width, int32_t height,
                      int32_t* edges, uint32_t* dst, int32_t dstWordsPerRow, const uint8_t* table) {
    *edges = 0;
    if (width <= 0 || height <= 0) return;
    const bool widen = table == dilate_table(DilateTable::square);
    RowOrderTable own;
    const uint8_t* by_rows = row_order(table, own);
    const Rule rule = rule_of(table);
    const uint8_t* bc = bit_counts();
    const int32_t out_words = (width + 32) / 32;
    auto row = [&](int32_t r) -> const uint32_t* {
        return (r < 0 || r >= height) ? nullptr : src + int64_t{r} * srcWordsPerRow;
    };
    edge_row(src, srcWordsPerRow, width, dst, dstWordsPerRow, widen);
    int64_t edge_sum = 0;
    for (int32_t r = 0; r < height; ++r) {
        uint32_t* out = dst + int64_t{r + 1} * dstWordsPerRow;
        const uint32_t* rows[5] = {row(r - 2), row(r - 1), row(r), row(r + 1), row(r + 2)};
        for (int32_t k = 0; k < dstWordsPerRow; ++k) {
            if (k >= out_words) {
                out[k] = 0;
                continue;
            }
            const int64_t c0 = int64_t{k} * 32;
            // Columns c0 - 2 to c0 + 61 of each diamond row, column c0 - 2 in bit 63.
            uint64_t x[5];
            for (int i = 0; i < 5; ++i)
                x[i] = rows[i] ? (uint64_t{bits_at(rows[i], srcWordsPerRow, c0 - 2)} << 32) |
                                     bits_at(rows[i], srcWordsPerRow, c0 + 30)
                               : 0;
            const uint32_t in_row = k == out_words - 1 ? tail_mask(width + 1) : ~0u;
            uint32_t todo;  // the columns that need a lookup
            uint32_t v = 0;
            if (rule == Rule::lookup) {
                // Columns with a black pixel in their diamond (the others stay white, flag
                // clear).
                const uint64_t near = x[0] | x[4] | spread(x[1] | x[3], 1) | spread(x[2], 2);
                todo = cols(near, 0) & in_row;
            } else {
                const uint32_t p = cols(x[2], 0);
                const uint32_t n4 = cols(x[1], 0) | cols(x[3], 0) | cols(x[2], -1) | cols(x[2], 1);
                const uint32_t corners = cols(x[1], -1) | cols(x[1], 1) | cols(x[3], -1) | cols(x[3], 1);
                const uint32_t all8 = cols(x[1], -1) & cols(x[1], 0) & cols(x[1], 1) & cols(x[2], -1) &
                                      cols(x[2], 1) & cols(x[3], -1) & cols(x[3], 0) & cols(x[3], 1);
                edge_sum += count_word(bc, p & ~all8 & in_row);
                v = p;
                if (rule == Rule::cross) v |= n4;
                if (rule == Rule::square) v |= n4 | corners;
                v &= in_row;
                todo = rule == Rule::separating ? ~p & n4 & in_row : 0;
            }
            while (todo) {
                const int j = __builtin_clz(todo);  // column c0 + j, most significant first
                const uint32_t bit = 0x80000000u >> j;
                todo &= ~bit;
                const unsigned idx = static_cast<unsigned>(((x[0] >> (61 - j)) & 1) |
                                                           ((x[1] >> (60 - j)) & 7) << 1 |
                                                           ((x[2] >> (59 - j)) & 31) << 4 |
                                                           ((x[3] >> (60 - j)) & 7) << 9 |
                                                           ((x[4] >> (61 - j)) & 1) << 12);
                const uint8_t e = by_rows[idx];
                if (e & 1) v |= bit;
                edge_sum += (e >> 1) & 1;
            }
            out[k] = v;
        }
    }
    edge_row(row(height - 1), srcWordsPerRow, width,
             dst + int64_t{height + 1} * dstWordsPerRow, dstWordsPerRow, widen);
    *edges = static_cast<int32_t>(edge_sum);
}

JbtResult JbtTokDilate(JbtTokBitmap* bm, Tok* tok, JbtTokDilation** out) {
    JbtState* st = tok->state;
    const int32_t s = tok->steps;
    if (s < 0) return JBT_ERR_ASSERT;
    const bool alt = (tok->flags & JBT_TOK_ALT_DILATE) != 0;
    const uint8_t* table = !alt ? dilate_table(DilateTable::separating)
                           : tok->dilationCode == 14 ? dilate_table(DilateTable::square)
                                                     : dilate_table(DilateTable::cross);
    JbtTokDilation* d = nullptr;
    JbtResult r = pool_new(st, 2, &d);
    if (r != JBT_OK) return r;
    d->width = bm->width + s;
    d->height = bm->height + 2 * s;
    d->wordsPerRow = (d->width + 31) / 32;
    const int64_t n = int64_t{d->wordsPerRow} * d->height;
    auto fail = [&](JbtResult code) {
        if (d->words) st->free(d->words);
        pool_delete(st, 2, d);
        return report(st, code);
    };
    d->words = static_cast<uint32_t*>(st->calloc(static_cast<std::size_t>(n ? n : 1), 4));
    if (!d->words) return fail(JBT_ERR_NO_MEMORY);
    const int32_t wpr = d->wordsPerRow;
    const int32_t copy_words = bm->wordsPerRow < wpr ? bm->wordsPerRow : wpr;
    auto copy_source = [&](uint32_t* into) {
        for (int32_t y = 0; y < bm->height; ++y)
            std::memcpy(into + int64_t{y} * wpr, bm->words + int64_t{y} * bm->wordsPerRow,
                        static_cast<std::size_t>(copy_words) * 4);
    };
    if (s == 0) {
        const int32_t ew = (bm->width + 32) / 32;
        state_ptr<uint32_t> scratch = state_calloc<uint32_t>(
            st, static_cast<std::size_t>(int64_t{ew} * (bm->height + 2)) + 1, 4);
        if (!scratch) return fail(JBT_ERR_NO_MEMORY);
        TableCrossDilate(bm->words, bm->wordsPerRow, bm->width, bm->height, &bm->edges,
                         scratch.get(), ew, dilate_table(DilateTable::cross));
        copy_source(d->words);
    } else {
        state_ptr<uint32_t> scratch =
            state_calloc<uint32_t>(st, static_cast<std::size_t>(n), 4);
        if (!scratch) return fail(JBT_ERR_NO_MEMORY);
        // The steps alternate between the two buffers; starting in the right one lands the
        // last step in the record's own words.
        uint32_t* cur = (s % 2 == 0) ? d->words : scratch.get();
        uint32_t* other = (s % 2 == 0) ? scratch.get() : d->words;
        copy_source(cur);
        for (int32_t i = 0; i < s; ++i) {
            int32_t edges = 0;
            TableCrossDilate(cur, wpr, bm->width + i, bm->height + 2 * i, &edges, other, wpr,
                             table);
            if (i == 0) bm->edges = edges;
            uint32_t* t = cur;
            cur = other;
            other = t;
        }
    }
    d->black = count_words(d->words, n);
    for (int64_t i = 0; i < n; ++i) d->words[i] = ~d->words[i];
    *out = d;
    return JBT_OK;
}

}  // namespace imgforge::jbt
