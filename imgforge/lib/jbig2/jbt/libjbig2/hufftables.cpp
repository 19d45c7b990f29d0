// JBIG2 Huffman tables: prefix codes by T.88 B.3, the decode index, decoding, and the
// standard tables B.1-B.15 of T.88 Annex B. The standard tables' lines are constant
// data; their codes and indexes are made once per process by the same routines as a
// custom table's (a function-local static, so the first use from any thread is safe).
#include "hufftables.h"

#include <algorithm>
#include <array>
#include <climits>

#include "../jbt_internal.h"

using namespace imgforge::jbt;

namespace {

// Arrays of JB2_HUFF_LENGTHS entries are indexed by the length itself, so 31 is the last valid
// index. indexStart has one entry fewer and is indexed by length - 1, because length 0 means no
// code.
constexpr int max_len = JB2_HUFF_LENGTHS - 1;

// Does no range check, so it may only run once jb2_assignPrefixCodes has accepted the lengths; a
// prefLen above 31 would write past count. count[0] stays 0 because lines without a code take no
// index slot.
void count_lengths(const jb2HuffTable* t, int32_t* count) {
    std::fill(count, count + JB2_HUFF_LENGTHS, 0);
    for (int32_t i = 0; i < t->lineCount; ++i)
        if (t->lines[i].prefLen) ++count[t->lines[i].prefLen];
}

// ---- The standard tables, as T.88 Annex B prints them ----

struct StdLine {
    uint8_t prefLen, rangeLen;
    int32_t rangeLow;
};
// The initializer_list does not own its lines. They live as long as the table here because the
// array is initialised in place at namespace scope; a StdTable filled from a temporary list would
// dangle.
struct StdTable {
    uint8_t hasLower, hasUpper, hasOOB;
    std::initializer_list<StdLine> lines;  // ordinary, lower, upper, OOB
};

// Entry t holds table B.(t + 1). Line order matters: jb2_huffDecodeValue recognises the
// lower-range and out-of-band lines by position, and codes of equal length are handed out in this
// order.
const StdTable standard[15] = {
    {0, 1, 0, {{1, 4, 0}, {2, 8, 16}, {3, 16, 272}, {3, 32, 65808}}},
    {0, 1, 1, {{1, 0, 0}, {2, 0, 1}, {3, 0, 2}, {4, 3, 3}, {5, 6, 11}, {6, 32, 75}, {6, 0, 0}}},
    {1, 1, 1,
     {{8, 8, -256}, {1, 0, 0}, {2, 0, 1}, {3, 0, 2}, {4, 3, 3}, {5, 6, 11}, {8, 32, -257},
      {7, 32, 75}, {6, 0, 0}}},
    {0, 1, 0, {{1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 3, 4}, {5, 6, 12}, {5, 32, 76}}},
    {1, 1, 0,
     {{7, 8, -255}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 3, 4}, {5, 6, 12}, {7, 32, -256},
      {6, 32, 76}}},
    {1, 1, 0,
     {{5, 10, -2048}, {4, 9, -1024}, {4, 8, -512}, {4, 7, -256}, {5, 6, -128}, {5, 5, -64},
      {4, 5, -32}, {2, 7, 0}, {3, 7, 128}, {3, 8, 256}, {4, 9, 512}, {4, 10, 1024},
      {6, 32, -2049}, {6, 32, 2048}}},
    {1, 1, 0,
     {{4, 9, -1024}, {3, 8, -512}, {4, 7, -256}, {5, 6, -128}, {5, 5, -64}, {4, 5, -32},
      {4, 5, 0}, {5, 5, 32}, {5, 6, 64}, {4, 7, 128}, {3, 8, 256}, {3, 9, 512},
      {3, 10, 1024}, {5, 32, -1025}, {5, 32, 2048}}},
    {1, 1, 1,
     {{8, 3, -15}, {9, 1, -7}, {8, 1, -5}, {9, 0, -3}, {7, 0, -2}, {4, 0, -1}, {2, 1, 0},
      {5, 0, 2}, {6, 0, 3}, {3, 4, 4}, {6, 1, 20}, {4, 4, 22}, {4, 5, 38}, {5, 6, 70},
      {5, 7, 134}, {6, 7, 262}, {7, 8, 390}, {6, 10, 646}, {9, 32, -16}, {9, 32, 1670},
      {2, 0, 0}}},
    {1, 1, 1,
     {{8, 4, -31}, {9, 2, -15}, {8, 2, -11}, {9, 1, -7}, {7, 1, -5}, {4, 1, -3}, {3, 1, -1},
      {3, 1, 1}, {5, 1, 3}, {6, 1, 5}, {3, 5, 7}, {6, 2, 39}, {4, 5, 43}, {4, 6, 75},
      {5, 7, 139}, {5, 8, 267}, {6, 8, 523}, {7, 9, 779}, {6, 11, 1291}, {9, 32, -32},
      {9, 32, 3339}, {2, 0, 0}}},
    {1, 1, 1,
     {{7, 4, -21}, {8, 0, -5}, {7, 0, -4}, {5, 0, -3}, {2, 2, -2}, {5, 0, 2}, {6, 0, 3},
      {7, 0, 4}, {8, 0, 5}, {2, 6, 6}, {5, 5, 70}, {6, 5, 102}, {6, 6, 134}, {6, 7, 198},
      {6, 8, 326}, {6, 9, 582}, {6, 10, 1094}, {7, 11, 2118}, {8, 32, -22}, {8, 32, 4166},
      {2, 0, 0}}},
    {0, 1, 0,
     {{1, 0, 1}, {2, 1, 2}, {4, 0, 4}, {4, 1, 5}, {5, 1, 7}, {5, 2, 9}, {6, 2, 13},
      {7, 2, 17}, {7, 3, 21}, {7, 4, 29}, {7, 5, 45}, {7, 6, 77}, {7, 32, 141}}},
    {0, 1, 0,
     {{1, 0, 1}, {2, 0, 2}, {3, 1, 3}, {5, 0, 5}, {5, 1, 6}, {6, 1, 8}, {7, 0, 10},
      {7, 1, 11}, {7, 2, 13}, {7, 3, 17}, {7, 4, 25}, {8, 5, 41}, {8, 32, 73}}},
    {0, 1, 0,
     {{1, 0, 1}, {3, 0, 2}, {4, 0, 3}, {5, 0, 4}, {4, 1, 5}, {3, 3, 7}, {6, 1, 15},
      {6, 2, 17}, {6, 3, 21}, {6, 4, 29}, {6, 5, 45}, {7, 6, 77}, {7, 32, 141}}},
    {0, 0, 0, {{3, 0, -2}, {3, 0, -1}, {1, 0, 0}, {3, 0, 1}, {3, 0, 2}}},
    {1, 1, 0,
     {{7, 4, -24}, {6, 2, -8}, {5, 1, -4}, {4, 0, -2}, {3, 0, -1}, {1, 0, 0}, {3, 0, 1},
      {4, 0, 2}, {5, 1, 3}, {6, 2, 5}, {7, 4, 9}, {7, 32, -25}, {7, 32, 25}}},
};

// The longest list above, B.9, has 22 lines; a longer one would overrun the fixed arrays of
// StandardSet.
constexpr std::size_t most_lines = 22;

// Each table points into the sibling arrays of the same object, so a copied set would still refer
// to the original's storage. None of it comes from a JbtState allocator, so these tables must not
// be passed to jb2_freeDecodeIndex or jb2_freeHuffTable.
struct StandardSet {
    std::array<std::array<jb2HuffLine, most_lines>, 15> lines{};
    std::array<std::array<intptr_t, most_lines>, 15> values{};
    std::array<std::array<intptr_t, most_lines>, 15> index{};
    std::array<jb2HuffTable, 15> tables{};

    StandardSet() {
        for (std::size_t t = 0; t < 15; ++t) {
            const StdTable& s = standard[t];
            jb2HuffTable& h = tables[t];
            h.hasLower = s.hasLower;
            h.hasUpper = s.hasUpper;
            h.hasOOB = s.hasOOB;
            h.lineCount = static_cast<int32_t>(s.lines.size());
            h.lines = lines[t].data();
            std::size_t i = 0;
            for (const StdLine& l : s.lines) {
                lines[t][i] = jb2HuffLine{0, l.rangeLow, l.prefLen, l.rangeLen};
                // The index value is the line's own address, which is what jb2_huffDecodeValue
                // expects to get back from jb2_huffDecode.
                values[t][i] = reinterpret_cast<intptr_t>(&lines[t][i]);
                ++i;
            }
            // Tables typed from the standard always form prefix codes, and the index
            // storage is ours: neither call can fail here.
            (void)jb2_assignPrefixCodes(&h, nullptr);
            h.indexStorage = index[t].data();
            int32_t count[JB2_HUFF_LENGTHS];
            count_lengths(&h, count);
            intptr_t* at = h.indexStorage;
            // Splits the index into consecutive runs, one per length. B.1 has lengths 1, 2, 3, 3,
            // so its runs start at slots 0, 1 and 2.
            for (int len = 1; len <= max_len; ++len) {
                h.indexStart[len - 1] = at;
                at += count[len];
            }
            for (int32_t k = 0; k < h.lineCount; ++k) {
                const jb2HuffLine& l = h.lines[k];
                if (l.prefLen)
                    h.indexStart[l.prefLen - 1][l.code - static_cast<uint32_t>(h.firstCode[l.prefLen])] =
                        values[t][static_cast<std::size_t>(k)];
            }
            // Set last, and makes jb2_huffDecode accept the table without a call to
            // jb2_buildDecodeIndex.
            h.indexBuilt = 1;
        }
    }
};

}  // namespace

// Counts the lines per length, derives the first code of each length, then numbers the lines in
// order. B.1 with lengths 1, 2, 3, 3 gets the codes 0, 10, 110 and 111 in binary.
JbtResult jb2_assignPrefixCodes(jb2HuffTable* t, JbtState* state) {
    int32_t count[JB2_HUFF_LENGTHS] = {};
    for (int32_t i = 0; i < t->lineCount; ++i) {
        const int len = t->lines[i].prefLen;
        // Table segments may give up to 255; the per-length tables hold 0-31.
        if (len > max_len) return report(state, JBT_ERR_BAD_PARAMETER);
        if (len) ++count[len];
    }
    int64_t first = 0;
    int64_t next[JB2_HUFF_LENGTHS] = {};
    t->firstCode[0] = 0;
    t->lastCode[0] = -1;
    for (int len = 1; len <= max_len; ++len) {
        // The first code of a length is the one after the last code of the length before, with a
        // zero bit appended. For B.1: 0, then (0 + 1) * 2 = 2, then (2 + 1) * 2 = 6.
        first = (first + (len > 1 ? count[len - 1] : 0)) * 2;
        // Only 2^len codes fit in len bits. Two lines of length 1 use up everything: length 2 then
        // starts at 4, and a single line there gives 4 + 1 > 4 and is refused.
        if (count[len] > 0 && first + count[len] > (int64_t{1} << len))
            return report(state, JBT_ERR_BAD_PARAMETER);
        next[len] = first;
        // A code space filled before length 31 makes first reach 2^31 there, one more than int32_t
        // holds. No line can have that length then, so the clamp affects no real code.
        t->firstCode[len] = static_cast<int32_t>(std::min<int64_t>(first, INT32_MAX));
        // An unused length gets last = first - 1, an empty range that no code can match in
        // jb2_huffDecode.
        t->lastCode[len] = count[len] ? static_cast<int32_t>(first + count[len] - 1)
                                      : t->firstCode[len] - 1;
    }
    int32_t shortest = max_len;
    for (int32_t i = 0; i < t->lineCount; ++i) {
        jb2HuffLine& l = t->lines[i];
        if (!l.prefLen) {
            l.code = 0;
            continue;
        }
        l.code = static_cast<uint32_t>(next[l.prefLen]++);
        shortest = std::min<int32_t>(shortest, l.prefLen);
    }
    t->minPrefLen = shortest;
    // An index built earlier is laid out by the old codes, so it is dropped and has to be built
    // again after this call.
    if (t->indexBuilt && state) jb2_freeDecodeIndex(t, state);
    t->indexBuilt = 0;
    return JBT_OK;
}

// Needs the codes from jb2_assignPrefixCodes, since slots are computed from code and firstCode. In
// B.1 the fourth line has code 7 and length 3, so it goes to entry 7 - 6 = 1 of the run that
// starts at slot 2.
JbtResult jb2_buildDecodeIndex(jb2HuffTable* t, const intptr_t* values, JbtState* state) {
    // An existing index is kept even if values differs from the array it was built with; free it
    // first to index other values.
    if (t->indexBuilt) return JBT_OK;
    // At least one entry is requested, so an empty table does not ask for a zero-sized block.
    const std::size_t n = static_cast<std::size_t>(std::max<int32_t>(t->lineCount, 1));
    auto storage = state_calloc<intptr_t>(state, n, sizeof(intptr_t));
    if (!storage) return report(state, JBT_ERR_NO_MEMORY);
    int32_t count[JB2_HUFF_LENGTHS];
    count_lengths(t, count);
    intptr_t* at = storage.get();
    for (int len = 1; len <= max_len; ++len) {
        t->indexStart[len - 1] = at;
        at += count[len];
    }
    for (int32_t i = 0; i < t->lineCount; ++i) {
        const jb2HuffLine& l = t->lines[i];
        if (l.prefLen)
            t->indexStart[l.prefLen - 1][l.code - static_cast<uint32_t>(t->firstCode[l.prefLen])] =
                values[i];
    }
    // From here the table owns the block, and jb2_freeDecodeIndex gives it back through the state.
    t->indexStorage = storage.release();
    t->indexBuilt = 1;
    return JBT_OK;
}

// Reads the shortest possible code at once, then adds a bit at a time until the code falls in the
// range of its length. With B.1 the bits 111 are tried as 1, 3 and 7; only 7 fits, in the range 6
// to 7 of length 3.
JbtResult jb2_huffDecode(const jb2HuffTable* t, Jb2BitFile* reader, intptr_t* value) {
    if (!t->indexBuilt) return JBT_ERR_ASSERT;
    // The lower bound of 1 keeps indexStart[len - 1] from being reached with length 0.
    int len = std::max<int32_t>(t->minPrefLen, 1);
    uint32_t code = 0;
    JbtResult r = jb2BitFileReadBits(reader, len, &code);
    if (r != JBT_OK) return r;
    for (;;) {
        if (static_cast<int64_t>(code) <= t->lastCode[len] && static_cast<int64_t>(code) >= t->firstCode[len]) {
            *value = t->indexStart[len - 1][code - static_cast<uint32_t>(t->firstCode[len])];
            return JBT_OK;
        }
        // No match is not an error here: *value stays untouched, so a caller that preset it to 0
        // can tell.
        if (len == max_len) return JBT_OK;
        uint32_t bit = 0;
        if ((r = jb2BitFileReadBits(reader, 1, &bit)) != JBT_OK) return r;
        code = code << 1 | bit;
        ++len;
    }
}

JbtResult jb2_huffDecodeValue(const jb2HuffTable* t, Jb2BitFile* reader, int32_t* value, int* oob) {
    intptr_t entry = 0;
    JbtResult r = jb2_huffDecode(t, reader, &entry);
    if (r != JBT_OK) return r;
    const auto* line = reinterpret_cast<const jb2HuffLine*>(entry);
    if (!line) return report(reader->state, JBT_ERR_FORMAT);
    // The subtraction is only meaningful when the index values are addresses within t->lines; an
    // index over other values must be read with jb2_huffDecode.
    const int32_t index = static_cast<int32_t>(line - t->lines);
    // Number of ordinary lines, and so also the position of the lower-range line when there is
    // one. B.3 has 9 lines and all three flags, which gives 6.
    const int32_t ordinary = t->lineCount - t->hasLower - t->hasUpper - t->hasOOB;
    *oob = 0;
    // The out-of-band line is the last one and carries no range bits, so the reader stops right
    // after its prefix code.
    if (t->hasOOB && index == t->lineCount - 1) {
        *oob = 1;
        return JBT_OK;
    }
    uint32_t offset = 0;
    if (line->rangeLen && (r = jb2BitFileReadBits(reader, line->rangeLen, &offset)) != JBT_OK)
        return r;
    const bool lower = t->hasLower && index == ordinary;
    // The lower range counts downwards: in B.3 its rangeLow is -257, so an offset of 3 gives -260.
    // A 32-bit offset can leave the int32_t range either way, hence the 64-bit sum and the check
    // below.
    const int64_t v = lower ? int64_t{line->rangeLow} - offset : int64_t{line->rangeLow} + offset;
    if (v < INT32_MIN || v > INT32_MAX) return report(reader->state, JBT_ERR_FORMAT);
    *value = static_cast<int32_t>(v);
    return JBT_OK;
}

void jb2_freeDecodeIndex(jb2HuffTable* t, JbtState* state) {
    if (!t || !t->indexBuilt) return;
    state->free(t->indexStorage);
    t->indexStorage = nullptr;
    // The per-length pointers lead into the freed block, so they are cleared with it.
    std::fill(std::begin(t->indexStart), std::end(t->indexStart), nullptr);
    t->indexBuilt = 0;
}

void jb2_freeHuffTable(jb2HuffTable* t, JbtState* state) {
    if (!t) return;
    // The index has to go first, because its pointer is held in the record freed last.
    jb2_freeDecodeIndex(t, state);
    state->free(t->lines);
    state->free(t);
}

const jb2HuffTable* jb2_standardHuffTable(int number) {
    // The first call builds all 15 tables, even when its number is out of range.
    static const StandardSet set;
    if (number < 1 || number > 15) return nullptr;
    return &set.tables[static_cast<std::size_t>(number - 1)];
}
