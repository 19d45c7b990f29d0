// Row kernels of the depth conversions: thresholds to 1 bit, truncating reductions, byte
// maps and grey levels painted through two masks.
//
// Every grey-to-bilevel kernel turns each source word into a word result that holds each
// sample's result bit in the top bit of its sample field, using packed arithmetic in which
// every field stays non-negative, so no borrow crosses a field. The results of the source
// words of one output word are collected into one word, the word j places from the left
// shifted right by j steps; its bytes then index the conversion tables, which move each
// collected bit to its output position.
#include "ip_rowkernels.h"

#include "i_utils.h"
#include "i_vecrows.h"

namespace {

using Table = const uint32_t*;

const uint32_t* words(const void* p) { return static_cast<const uint32_t*>(p); }
uint32_t* words(void* p) { return static_cast<uint32_t*>(p); }

// Walks the groups of `per_out` source words from the last output word to the first.
// `result(i)` gives the word result of source word i; `combine(c)` the output word.
// Output words below `done` were already written (by a vector start).
template <class Result, class Combine>
void walk_row(uint32_t* dst, intptr_t last_out, intptr_t first_feed, intptr_t last_feed,
              intptr_t per_out, unsigned step, Result result, Combine combine,
              intptr_t done = 0) {
    const intptr_t last_word = last_out / 4;
    uint32_t c = 0;
    for (intptr_t i = last_feed / 4; i >= first_feed / 4; --i) c = (c >> step) | result(i);
    dst[last_word] = combine(c);
    for (intptr_t g = last_word - 1; g >= done; --g) {
        c = 0;
        for (intptr_t j = per_out - 1; j >= 0; --j) c = (c >> step) | result(g * per_out + j);
        dst[g] = combine(c);
    }
}

// Output word from the unshifted table alone, shifted by the collection step.
struct ShiftCombine {
    Table u;
    unsigned s;
    uint32_t operator()(uint32_t c) const {
        return u[c >> 24] << (3 * s) | u[(c >> 16) & 0xFF] << (2 * s) |
               u[(c >> 8) & 0xFF] << s | u[c & 0xFF];
    }
};

// Output word from the four pre-shifted tables.
struct TableCombine {
    Table t0, t1, t2, t3;
    uint32_t operator()(uint32_t c) const {
        return t0[c >> 24] | t1[(c >> 16) & 0xFF] | t2[(c >> 8) & 0xFF] | t3[c & 0xFF];
    }
};

// (s >> 1) | 0x80 in every byte, and the nibble form (n >> 1) | 8: each field at least
// half its range, so subtracting a field value below that never borrows from its neighbour.
uint32_t raised_bytes(uint32_t w) { return ((w >> 1) & 0x7F7F7F7Fu) | 0x80808080u; }
uint32_t raised_nibbles(uint32_t w) { return ((w >> 1) & 0x77777777u) | 0x88888888u; }

uint32_t repeat_nibble(unsigned v) { return (v & 0xFu) * 0x11111111u; }

// Expansion of mask bits: a field of ones where the bit is 0 and of zeros where it is 1,
// first bit in the most significant field.
uint32_t expand_mask(unsigned bits, int32_t depth) {
    const unsigned per = 32 / static_cast<unsigned>(depth);
    uint32_t v = 0;
    const uint32_t field = depth == 8 ? 0xFFu : 0xFu;
    for (unsigned k = 0; k < per; ++k)
        if (!((bits >> (per - 1 - k)) & 1u)) v |= field << ((per - 1 - k) * static_cast<unsigned>(depth));
    return v;
}

struct ExpandTables {
    uint32_t four[256];   // depth 4: one mask byte, eight nibbles
    uint32_t eight[16];   // depth 8: one mask nibble, four bytes
    ExpandTables() {
        for (unsigned b = 0; b < 256; ++b) four[b] = expand_mask(b, 4);
        for (unsigned b = 0; b < 16; ++b) eight[b] = expand_mask(b, 8);
    }
};
const ExpandTables& expand_tables() {
    static const ExpandTables t;
    return t;
}

// Whole mask words first, each giving 8 (depth 8) or 4 (depth 4) output words with fixed
// shifts; then the fields of a last part-word one output word each.
template <int Depth, class Word>
void paint_fields(const uint32_t* a, const uint32_t* b, intptr_t count, uint32_t* out,
                  const uint32_t* table, Word word, intptr_t done_words = 0) {
    constexpr unsigned per = Depth == 8 ? 4 : 8;  // pixels, and mask bits, per output word
    constexpr unsigned fields = 32 / per;         // output words per mask word
    constexpr uint32_t field_mask = (1u << per) - 1;
    a += done_words;  // mask words a vector start did
    b += done_words;
    intptr_t k = done_words * fields;
    for (; k + fields <= count; k += fields, ++a, ++b) {
        const uint32_t wa = *a, wb = *b;
        for (unsigned j = 0; j < fields; ++j) {
            const unsigned shift = 32 - per * (j + 1);
            out[k + j] = word(table[wa >> shift & field_mask], table[wb >> shift & field_mask]);
        }
    }
    for (unsigned j = 0; k < count; ++k, ++j) {
        const unsigned shift = 32 - per * (j + 1);
        out[k] = word(table[*a >> shift & field_mask], table[*b >> shift & field_mask]);
    }
}

template <class Word>
IPErrorCode paint_row(const void* mask_a, const void* mask_b, int32_t width, int32_t depth,
                      void* dst, uint8_t level, uint8_t level2, Word word) {
    if (width <= 0) return IPS_OK;
    const auto& ex = expand_tables();
    uint32_t* out = words(dst);
    const unsigned per = depth == 8 ? 4 : 8;
    const intptr_t count = (width + static_cast<intptr_t>(per) - 1) / static_cast<intptr_t>(per);
    if (depth == 8) {
        const intptr_t done = convpipe::ip::paint8_words(words(mask_a), words(mask_b), out, count / 8,
                                                         level, level2, convpipe::ip::vector_unit());
        paint_fields<8>(words(mask_a), words(mask_b), count, out, ex.eight, word, done);
    } else {
        paint_fields<4>(words(mask_a), words(mask_b), count, out, ex.four, word);
    }
    const intptr_t valid = width - (count - 1) * static_cast<intptr_t>(per);
    if (valid < static_cast<intptr_t>(per))
        out[count - 1] &= ~(0xFFFFFFFFu >> (static_cast<unsigned>(valid) * static_cast<unsigned>(depth)));
    return IPS_OK;
}

uint32_t repeat_level(uint8_t level, int32_t depth) {
    return depth == 8 ? uint32_t{level} * 0x01010101u : repeat_nibble(level);
}

}  // namespace

extern "C" {

void ipThresholdRow8Msb(IPWState*, const void* src, void* dst, intptr_t lastOut,
                        intptr_t firstFeed, intptr_t lastFeed, Table, Table, Table, Table t3) {
    const uint32_t* s = words(src);
    walk_row(words(dst), lastOut, firstFeed, lastFeed, 8, 1,
             [s](intptr_t i) { return s[i] & 0x80808080u; }, ShiftCombine{t3, 1});
}

}  // extern "C"

void convpipe::ip::threshold_row8_msb_standard(const void* src, void* dst, intptr_t last_out,
                                               intptr_t first_feed, intptr_t last_feed,
                                               const uint32_t* t3, bool inverted) {
    const uint32_t* s = words(src);
    // Every output word before the last has its whole group of eight source words.
    const intptr_t done = threshold8_msb_standard_words(s, words(dst), last_out / 4, inverted, vector_unit());
    walk_row(words(dst), last_out, first_feed, last_feed, 8, 1,
             [s](intptr_t i) { return s[i] & 0x80808080u; }, ShiftCombine{t3, 1}, done);
}

void convpipe::ip::threshold_row8_level_standard(const void* src, void* dst, intptr_t last_out,
                                                 intptr_t first_feed, intptr_t last_feed,
                                                 const uint32_t* t3, uint32_t half, bool inverted) {
    const uint32_t* s = words(src);
    const uint32_t h = half & 0x7F7F7F7Fu;
    const intptr_t done = threshold8_halves_words(s, nullptr, words(dst), last_out / 4, h & 0x7Fu, 0x7Fu, inverted,
                                                  vector_unit());
    walk_row(words(dst), last_out, first_feed, last_feed, 8, 1,
             [s, h](intptr_t i) { return (raised_bytes(s[i]) - h) & 0x80808080u; }, ShiftCombine{t3, 1}, done);
}

void convpipe::ip::threshold_row8_band_standard(const void* src, void* dst, intptr_t last_out,
                                                intptr_t first_feed, intptr_t last_feed,
                                                const uint32_t* t3, uint32_t low, uint32_t span,
                                                bool inverted) {
    const uint32_t* s = words(src);
    const uint32_t lo = low & 0x7F7F7F7Fu, sp = span | 0x80808080u;
    const unsigned lo1 = lo & 0x7Fu, hi1 = lo1 + (sp & 0x7Fu);
    const intptr_t done = threshold8_halves_words(s, nullptr, words(dst), last_out / 4, lo1, hi1, inverted,
                                                  vector_unit());
    walk_row(words(dst), last_out, first_feed, last_feed, 8, 1,
             [s, lo, sp](intptr_t i) {
                 const uint32_t t = (raised_bytes(s[i]) - lo) & 0x7F7F7F7Fu;
                 return (sp - t) & 0x80808080u;
             },
             ShiftCombine{t3, 1}, done);
}

void convpipe::ip::threshold_row8_map_standard(const void* src, const void* map, void* dst,
                                               intptr_t last_out, intptr_t first_feed,
                                               intptr_t last_feed, const uint32_t* t3, bool inverted) {
    const uint32_t* s = words(src);
    const uint32_t* m = words(map);
    const intptr_t done = threshold8_halves_words(s, m, words(dst), last_out / 4, 0, 0, inverted, vector_unit());
    walk_row(words(dst), last_out, first_feed, last_feed, 8, 1,
             [s, m](intptr_t i) {
                 return (raised_bytes(s[i]) - ((m[i] >> 1) & 0x7F7F7F7Fu)) & 0x80808080u;
             },
             ShiftCombine{t3, 1}, done);
}

extern "C" {

void ipThresholdRow4Msb(IPWState*, const void* src, void* dst, intptr_t lastOut,
                        intptr_t firstFeed, intptr_t lastFeed, Table, Table, Table, Table t3) {
    const uint32_t* s = words(src);
    walk_row(words(dst), lastOut, firstFeed, lastFeed, 4, 1,
             [s](intptr_t i) { return s[i] & 0x88888888u; }, ShiftCombine{t3, 2});
}

void ipThresholdRow2Msb(IPWState*, const void* src, void* dst, intptr_t lastOut,
                        intptr_t firstFeed, intptr_t lastFeed, Table, Table, Table, Table t3) {
    const uint32_t* s = words(src);
    walk_row(words(dst), lastOut, firstFeed, lastFeed, 2, 1,
             [s](intptr_t i) { return s[i] & 0xAAAAAAAAu; }, ShiftCombine{t3, 4});
}

void ipThresholdRow8(IPWState*, const void* src, void* dst, intptr_t lastOut, intptr_t firstFeed,
                     intptr_t lastFeed, Table, Table, Table, Table t3, uint32_t half) {
    const uint32_t* s = words(src);
    const uint32_t h = half & 0x7F7F7F7Fu;
    walk_row(words(dst), lastOut, firstFeed, lastFeed, 8, 1,
             [s, h](intptr_t i) { return (raised_bytes(s[i]) - h) & 0x80808080u; },
             ShiftCombine{t3, 1});
}

void ipThresholdRow4(IPWState*, const void* src, void* dst, intptr_t lastOut, intptr_t firstFeed,
                     intptr_t lastFeed, Table, Table, Table, Table t3, uint32_t half,
                     uint32_t low) {
    const uint32_t* s = words(src);
    const uint32_t h = half & 0x77777777u, l = low & 0x11111111u;
    // An even sample against an odd level loses one more: n >= T exactly.
    walk_row(words(dst), lastOut, firstFeed, lastFeed, 4, 1,
             [s, h, l](intptr_t i) {
                 return (raised_nibbles(s[i]) - h - (~s[i] & l)) & 0x88888888u;
             },
             ShiftCombine{t3, 2});
}

void ipThresholdBandRow8(IPWState*, const void* src, void* dst, intptr_t lastOut,
                         intptr_t firstFeed, intptr_t lastFeed, Table, Table, Table, Table t3,
                         uint32_t low, uint32_t span) {
    const uint32_t* s = words(src);
    const uint32_t lo = low & 0x7F7F7F7Fu, sp = span | 0x80808080u;
    walk_row(words(dst), lastOut, firstFeed, lastFeed, 8, 1,
             [s, lo, sp](intptr_t i) {
                 const uint32_t t = (raised_bytes(s[i]) - lo) & 0x7F7F7F7Fu;
                 return (sp - t) & 0x80808080u;
             },
             ShiftCombine{t3, 1});
}

void ipThresholdBandRow4(IPWState*, const void* src, void* dst, intptr_t lastOut,
                         intptr_t firstFeed, intptr_t lastFeed, Table t0, Table t1, Table t2,
                         Table t3, uint32_t span, uint32_t low, int32_t code) {
    // Both bounds as exact nibble tests: n >= Lo, and Hi >= n with the roles exchanged.
    const unsigned lo = 2 * (low & 7u) + (static_cast<unsigned>(code) & 1u);
    unsigned hi = lo + 2 * (span & 7u) + ((static_cast<unsigned>(code) >> 1) & 1u);
    if (hi > 15) hi = 15;
    const uint32_t lo_half = repeat_nibble(lo >> 1), lo_odd = (lo & 1u) * 0x11111111u;
    const uint32_t hi_raised = repeat_nibble(hi >> 1) | 0x88888888u;
    const uint32_t hi_even = (hi & 1u) ? 0u : 0x11111111u;
    const uint32_t* s = words(src);
    walk_row(words(dst), lastOut, firstFeed, lastFeed, 4, 1,
             [=](intptr_t i) {
                 const uint32_t w = s[i];
                 const uint32_t ge_lo = raised_nibbles(w) - lo_half - (~w & lo_odd);
                 const uint32_t le_hi = hi_raised - ((w >> 1) & 0x77777777u) - (w & hi_even);
                 return ge_lo & le_hi & 0x88888888u;
             },
             TableCombine{t0, t1, t2, t3});
}

void ipThresholdRow8ByMapRow(IPWState*, const void* src, const void* map, void* dst,
                             intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed, Table t0,
                             Table t1, Table t2, Table t3) {
    const uint32_t* s = words(src);
    const uint32_t* m = words(map);
    walk_row(words(dst), lastOut, firstFeed, lastFeed, 8, 1,
             [s, m](intptr_t i) {
                 return (raised_bytes(s[i]) - ((m[i] >> 1) & 0x7F7F7F7Fu)) & 0x80808080u;
             },
             TableCombine{t0, t1, t2, t3});
}

void ipDepthRow8To4(IPWState*, const void* src, void* dst, intptr_t lastOut, intptr_t firstFeed,
                    intptr_t lastFeed) {
    const uint32_t* s = words(src);
    walk_row(words(dst), lastOut, firstFeed, lastFeed, 2, 16,
             [s](intptr_t i) {
                 const uint32_t w = s[i];
                 const uint32_t v = ((w >> 16) & 0xF000u) | ((w >> 12) & 0x0F00u) |
                                    ((w >> 8) & 0x00F0u) | ((w >> 4) & 0x000Fu);
                 return v << 16;
             },
             [](uint32_t c) { return c; });
}

void ipDepthRow8To2(IPWState*, const void* src, void* dst, intptr_t lastOut, intptr_t firstFeed,
                    intptr_t lastFeed, Table, Table, Table, Table t3) {
    const uint32_t* s = words(src);
    walk_row(words(dst), lastOut, firstFeed, lastFeed, 4, 2,
             [s](intptr_t i) { return s[i] & 0xC0C0C0C0u; }, ShiftCombine{t3, 2});
}

void ipDepthPackRow(IPWState*, const void* src, void* dst, intptr_t lastOut, intptr_t firstFeed,
                    intptr_t lastFeed, Table table) {
    const uint32_t* s = words(src);
    walk_row(words(dst), lastOut, firstFeed, lastFeed, 2, 2,
             [s](intptr_t i) { return s[i] & 0xCCCCCCCCu; },
             [table](uint32_t c) {
                 return table[c >> 24] | table[(c >> 16) & 0xFF] >> 4 |
                        table[(c >> 8) & 0xFF] >> 8 | table[c & 0xFF] >> 12;
             });
}

void ipLookupBytesRow(IPWState*, const void* src, void* dst, intptr_t count, const uint8_t* table) {
    const uint32_t* s = words(src);
    uint32_t* d = words(dst);
    for (intptr_t i = 0; i < count; ++i) {
        const uint32_t w = s[i];
        d[i] = uint32_t{table[w >> 24]} << 24 | uint32_t{table[(w >> 16) & 0xFF]} << 16 |
               uint32_t{table[(w >> 8) & 0xFF]} << 8 | table[w & 0xFF];
    }
}

IPErrorCode ipPaintMaskedGrayRow(IPWState* st, const void* maskA, const void* maskB,
                                 int32_t width, int32_t depth, uint8_t level, void* dst) {
    if (depth != 4 && depth != 8) return IP_FAIL(st, IPS_BAD_DEPTH);
    if (depth == 4 && level > 15) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const uint32_t l = repeat_level(level, depth);
    return paint_row(maskA, maskB, width, depth, dst, level, 0,
                     [l](uint32_t ea, uint32_t eb) { return (l | eb) & ea; });
}

IPErrorCode ipPaintMaskedGray2Row(IPWState* st, const void* maskA, const void* maskB,
                                  int32_t width, int32_t depth, uint8_t level, uint8_t level2,
                                  void* dst) {
    if (depth != 4 && depth != 8) return IP_FAIL(st, IPS_BAD_DEPTH);
    if (depth == 4 && (level > 15 || level2 > 15)) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const uint32_t l = repeat_level(level, depth), l2 = repeat_level(level2, depth);
    return paint_row(maskA, maskB, width, depth, dst, level, level2, [l, l2](uint32_t ea, uint32_t eb) {
        return ~(ea | eb | ~l2) | (ea & (l | eb));
    });
}

}  // extern "C"
