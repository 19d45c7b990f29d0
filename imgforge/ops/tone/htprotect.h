// What the two highlight-protection operations (htprotect, htprotect2) share: their
// arguments and input checks, the setting up of the htProtect family beside nonBackgnd, and
// masks packed 64 pixels to a word with the shifts their passes are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge::tone::htprotect {

using Word = std::uint64_t;
constexpr unsigned word_bits = 64;

inline std::size_t words_for(std::uint32_t pixels) { return (std::size_t(pixels) + word_bits - 1) / word_bits; }

// dst[x] op= src[x + shift] (bits past the row are 0), over n words.
void and_from_right(Word* dst, const Word* src, std::size_t n, unsigned shift);
void or_from_right(Word* dst, const Word* src, std::size_t n, unsigned shift);
// dst[x] op= src[x - shift] (bits before the row are 0).
void and_from_left(Word* dst, const Word* src, std::size_t n, unsigned shift);
void or_from_left(Word* dst, const Word* src, std::size_t n, unsigned shift);
// Clears every bit from pixel `from` on.
void clear_from(Word* row, std::size_t n, std::uint64_t from);

// The four element sizes, in the specifiers' order.
struct Sizes {
    int seh = 0, sev = 0, seclose = 0, seopen = 0;
};

// Where the tags lie in a line of the output (the input's lines, with a zeroed channel
// appended when the family needed one).
struct TagLayout {
    std::size_t in_line_bytes = 0, out_line_bytes = 0;
    std::size_t non_backgnd_offset = 0, protect_offset = 0;  // channel bytes within a line
    unsigned char non_backgnd_mask = 0, non_backgnd_value = 0;  // bits of nonBackgnd.yes
    unsigned char protect_keep = 0, protect_value = 0;          // htProtect.yes: (t & keep) | value
    std::uint32_t width = 0, height = 0;
    bool marked(unsigned char t) const { return (t & non_backgnd_mask) == non_backgnd_value; }
};

// The shared specifiers ("input:h", "seh:i", "sev:i", "seclose:i", "seopen:i"), depths
// and categories of the descriptors.
extern const char* const args[];
extern const int eight_bits[];
extern const char* const categories[];

// Parses the arguments and finds the one input header, under who ("QEngHtProtect"): 1 with
// sizes and *in set; else the refusal's code with its messages recorded. Sizes must be 1 to
// most.
int parse(QEngState* st, const char* who, QEngArgv argv, int most, Sizes& sizes, QEngHeaderStruct*& in);

// Checks the input (uncompressed, scanline interleave, two dimensions, one byte a tag pixel),
// adds "htProtect.1: yes" to out (a copy of in) and fills layout: 1, or the refusal's code with
// its message and "<who>:  Unable to process header for tag operations." recorded.
int set_up_tags(QEngState* st, const char* who, const QEngHeaderStruct& in, QEngHeaderStruct& out,
                TagLayout& layout);

// The output header: a copy of in (stored in *out, owned by the caller's record) with the
// family set up as set_up_tags does, its chunks sized; 1, or the refusal's code.
int make_output(QEngState* st, const char* who, const QEngHeaderStruct& in, QEngHeaderStruct*& out,
                TagLayout& layout);

// The nonBackgnd mask of one output line into row (words_for(width) words).
void mask_line(const TagLayout& t, const unsigned char* line, Word* row);
// Sets htProtect.yes on the pixels of row in one output line.
void protect_line(const TagLayout& t, unsigned char* line, const Word* row);

}  // namespace imgforge::tone::htprotect
