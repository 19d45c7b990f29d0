// Pixel-replication tables: for each byte value, the words it becomes when each of its
// pixels is repeated factor times. One builder serves every factor: it forms the 8 x factor
// output bits of a byte, most significant first, and cuts them into the table's words.
#include "ipexptable.h"

#include "ipshared/i_utils.h"

#include <cstring>

namespace {

bool depth_ok(int32_t d) { return d == 1 || d == 2 || d == 4 || d == 8; }

// Output word `index` (0 the first) of byte v at a factor; words of 32 bits, or 16 for
// factor 2, where the whole output is one half-word.
uint32_t expanded_word(unsigned v, unsigned depth, unsigned factor, unsigned index) {
    const unsigned word_bits = factor == 2 ? 16 : 32;
    const unsigned pixels_per_word = word_bits / (depth * factor);  // source pixels per word
    uint32_t w = 0;
    for (unsigned p = 0; p < pixels_per_word; ++p) {
        const unsigned pixel = index * pixels_per_word + p;
        const unsigned value = (v >> (8 - depth * (pixel + 1))) & ((1u << depth) - 1u);
        for (unsigned r = 0; r < factor; ++r) w = (w << depth) | value;
    }
    return w;
}

// Where a pixel repeated factor times fills more than a word (depth 8 at factor 8 or 16,
// depth 4 at factor 16), each of its words is that pixel repeated across the word:
// the byte four times, or the nibble eight times.
uint32_t table_word(unsigned v, unsigned depth, unsigned factor, unsigned index) {
    if (depth * factor > 32) {
        const unsigned pixel = index * 32 / (depth * factor);
        const unsigned value = (v >> (8 - depth * (pixel + 1))) & ((1u << depth) - 1u);
        uint32_t w = 0;
        for (unsigned r = 0; r < 32 / depth; ++r) w = (w << depth) | value;
        return w;
    }
    return expanded_word(v, depth, factor, index);
}

template <class T>
IPErrorCode build(IPWState* st, int32_t depth, T* table, unsigned factor) {
    if (!table) return IP_FAIL(st, IPW_NULL_POINTER);
    const unsigned words = factor <= 4 ? 1 : factor / 4;  // words per byte value
    if (!depth_ok(depth)) {
        std::memset(table, 0, 256 * words * sizeof(T));
        return IP_FAIL(st, IPS_BAD_DEPTH);
    }
    const auto d = static_cast<unsigned>(depth);
    for (unsigned v = 0; v < 256; ++v)
        for (unsigned k = 0; k < words; ++k)
            // The first word sits in the highest sub-table.
            table[(words - 1 - k) * 256 + v] = static_cast<T>(table_word(v, d, factor, k));
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode ipExpTableSize(IPWState* st, int32_t factor, int32_t, int32_t* size) {
    if (!size) return IP_FAIL(st, IPW_NULL_POINTER);
    switch (factor) {
        case 2: *size = 512; return IPS_OK;
        case 4: *size = 1024; return IPS_OK;
        case 8: *size = 2048; return IPS_OK;
        case 16: *size = 4096; return IPS_OK;
        default: return IP_FAIL(st, IPS_BAD_PARAMETER);
    }
}

IPErrorCode ipExpTableBuild2(IPWState* st, int32_t depth, uint16_t* table) {
    return build(st, depth, table, 2);
}
IPErrorCode ipExpTableBuild4(IPWState* st, int32_t depth, uint32_t* table) {
    return build(st, depth, table, 4);
}
IPErrorCode ipExpTableBuild8(IPWState* st, int32_t depth, uint32_t* table) {
    return build(st, depth, table, 8);
}
IPErrorCode ipExpTableBuild16(IPWState* st, int32_t depth, uint32_t* table) {
    return build(st, depth, table, 16);
}

}  // extern "C"
