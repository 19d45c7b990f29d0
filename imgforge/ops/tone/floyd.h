// The record of the error-diffusion operation and what its four files share: the set-up
// and dispatch (floyd.cpp), the plain, edge and phantom tables and kernels
// (floydkernels.cpp), the symmetric variant (floydsym.cpp) and the encoded colour-index
// mode (floydencode.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/opkit.h"
#include "qeng_floyd.h"
#include "qeng_layout.h"

namespace imgforge::tone::floyd {

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

// Which neighbours the weights feed: Floyd-Steinberg (w0..w3), deworm (all but w1), given.
enum Kind { kind_fs = 0, kind_deworm = 1, kind_given = 2 };

// One separation's quantiser over a range of values v = lo .. lo + size - 1.
struct Quantiser {
    int lo = 0;
    std::vector<std::int32_t> code;   // the output sample of v
    std::vector<std::int32_t> level;  // the level v is measured against (phantom levels beyond
                                      // the sample range)
    std::vector<std::int32_t> share;  // encoded: where the shares of v's error lie
    std::vector<std::int32_t> plain;  // plain 8-bit: per v its six shares, its code and a pad
    std::vector<std::int32_t> span;   // 16-bit: per run of 64 values its code, then per run
                                      // 1 - 7 x that code (sign-adjusted); -1 where the
                                      // code changes inside it
    std::vector<std::int32_t> right;  // plain 8-bit: 4 x the share of v's error sent right
    // 8-bit edge: per f over edge_lo .. its f - level(held f) and code(held f) in pairs;
    // edge_bounded when every such excess plus any c - M(c) lies within the error table.
    std::vector<std::int32_t> edge_pairs;
    // Bounded: per value of c - M(c) a row over those f of twice the share sent right of
    // the error (its byte offset in the row), so that the path from one pixel to the next
    // is one unscaled lookup.
    std::vector<std::int16_t> edge_right;
    std::vector<std::int32_t> edge_row;  // per c the byte offset of its row: one per c - M(c)
    int edge_lo = 0;
    bool edge_bounded = false;
};

// The 8-bit symmetric kernel's entries hold byte offsets into the other table, so that each
// lookup between one pixel and the next is one plain 64-bit load (no scaling, no widening).
// A pair: f - Q(held f) as an offset into the share entries, and the code.
struct SymPair {
    std::int64_t excess;
    std::int32_t code, pad;
};
// A share entry of an error: the share sent right as an offset into the pairs, padded to a
// pair's size. (The shares below follow from the error in a pass of their own.)
struct SymShare {
    std::int64_t right, pad;
};

// The symmetric variant's rows of one separation, pixel k at entry k + 1.
struct SymRows {
    std::vector<std::int32_t> prev, cur, next;  // input samples, borders repeated
    std::vector<std::int32_t> after;            // two lines at once: the one below next
    std::vector<std::int32_t> fold, fnew;       // filtered values of the previous and this line
    std::vector<std::int32_t> err;
    std::vector<std::int32_t> quant;  // its quantiser Q over its inputs lo .. hi
    // Per f over lo - wide .. hi + wide: f - Q(held f) and the output Q(held f) held to the
    // sample range, in pairs, so that one lookup of f gives the error and the code.
    std::vector<std::int32_t> excess;
    int ex_lo = 0, ex_hi = 0;
    bool bounded = false;  // every excess less any g(d) stays within the share tables
    std::vector<std::int32_t> based;   // the sample less its neighbourhood's means
    std::vector<std::int32_t> carried; // the sample plus the error the previous line left it
    int q_lo = 0, q_hi = 0;
    // 8 bits, bounded: the pairs as offsets; per pixel k, 16 x (its carried - ex_lo), and the
    // sum the filtered value is divided from less 7 x the previous pixel's quotient.
    std::vector<SymPair> pairs8;
    std::vector<std::int32_t> at, lead;
    std::vector<std::int32_t> errs;  // and this line's errors, pixel k's at k + 1, 0 at each end
    // Two lines at once: the second line's rows as above, its error row from the first's.
    std::vector<std::int32_t> based2, at2, lead2, err2, errs2;
};

struct SymTables {
    int n = 0, h = 0;  // distribution tables cover -n..n, the edge multiplier -h..h
    std::vector<std::int32_t> r7, g;  // the share of an error sent right; the multiplier
    std::vector<std::int32_t> parts;  // the shares 3, 5 and 1 sixteenths and a pad per error
    std::vector<SymShare> shares8;    // 8 bits: the share entries over -n..n
    std::vector<std::int64_t> g16;    // 8 bits: 16 x the multiplier, an offset into them, over
                                      // -2h..2h: past -h..h, an offset past every pair
};

}  // namespace imgforge::tone::floyd

// The state of one "floyd" operation. Its tables are its own: every state builds them.
struct FloydOpState {
    imgforge::opkit::OpHead head;

    // Arguments.
    int debug;
    int has_levels;
    imgforge::opkit::List<int> levels_arg;
    int has_weights;
    double weights_arg[6];
    int symmetric_arg;
    int nophantom;
    int has_norm;
    double norm;
    int has_edge_arg;
    double edge_arg;
    int has_bias;
    int bias;
    int deworm;
    int encode;
    int lsb;
    int msb;
    int has_method;
    imgforge::opkit::Text method;
    int has_input;
    void* input;
    int has_edge_field;
    imgforge::opkit::Text edge_field;
    int has_symmetry_field;
    imgforge::opkit::Text symmetry_field;
    int has_phantom_field;
    imgforge::opkit::Text phantom_field;

    // Settled at set-up (and, in the two-input form, by each image's info record).
    std::vector<int> levels;  // one per separation
    double w[6];              // normalised weights w0..w5
    bool sixteenths;          // every weight is k / 16: shares of integers are exact in integers
    int w16[6];               // those k
    bool default_weights;     // 7, 1, 5, 3 sixteenths
    int kind;
    bool edge_given;
    bool phantom;
    bool symmetric;
    double k;                 // edge factor
    int r;                    // error half-range (encoded mode: the output base, 0)

    // Layout.
    const QEngHeaderStruct* image;  // the input diffused (borrowed)
    bool two_inputs;
    unsigned info_input;
    std::size_t edge_offset, symmetry_offset, phantom_offset;
    bool edge_bound, symmetry_bound, phantom_bound;
    std::size_t symmetry_size, phantom_size;
    bool info_read;
    bool pass_through;
    int width, height;
    unsigned depth;        // 8 or 16
    unsigned seps;         // image parts
    bool pixel;            // pixel interleave
    unsigned spp;          // samples per pixel (pixel interleave), else 1
    unsigned in_planes, out_planes;
    std::size_t in_plane_bytes[imgforge::tone::floyd::max_parts];
    std::size_t out_plane_bytes[imgforge::tone::floyd::max_parts];
    std::size_t in_line_bytes, out_line_bytes;
    unsigned out_spp;

    // Counters of the current image.
    int rows_loaded;
    int lines_produced;

    // Tables.
    bool built;
    std::vector<imgforge::tone::floyd::Quantiser> quant;  // per separation
    std::vector<std::int32_t> shares;                      // the error table
    std::vector<std::int32_t> right_shares;                // its shares sent right, alone
    std::vector<std::int32_t> edge;                        // M(i) = rnd(i K)
    std::vector<std::vector<std::int32_t>> rows;           // error rows per separation
    int phantom_lo, phantom_hi;                            // value range of the phantom tables
    std::vector<imgforge::tone::floyd::SymRows> sym;
    imgforge::tone::floyd::SymTables symt;
    std::vector<std::int32_t> work_line;                   // 16 bits: a line's errors, one entry each side
    std::vector<unsigned char> held_line;                  // chunk process: the last input line
    bool holding;                                          // chunk process: held_line is waiting
    int chunk_lines;                                       // chunk process: lines taken this image
    std::vector<unsigned char> chunk_out;                  // chunk process: its output buffer
    std::vector<unsigned char> paired_out;                 // symmetric: the second line of a pair
    int paired_line;                                       // its line, -1 when none waits
    int multiplier[imgforge::tone::floyd::max_parts];      // encoded mode
    int colours;

    // Two-input form.
    QEngHeaderStruct* ins[3];
    QEngHeaderStruct* outs[2];
};

namespace imgforge::tone::floyd {

inline FloydOpState& state_of(QEBase* b) { return opkit::op_of<FloydOpState>(b); }

// a + 0.5 truncated toward zero: how every table value made from a real is rounded.
inline std::int32_t rnd(double a) { return static_cast<std::int32_t>(a + 0.5); }

// Hides v from the optimiser, so that a table address shifted by v off the path from one
// pixel to the next is not folded back into an index computed on that path.
template <class T>
inline T opaque(T v) {
    asm("" : "+r"(v));
    return v;
}

inline int sample_at(const unsigned char* p, std::size_t i, unsigned depth) {
    if (depth == 8) return p[i];
    std::uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
}
inline void put_sample(unsigned char* p, std::size_t i, unsigned depth, int v) {
    if (depth == 8) {
        p[i] = static_cast<unsigned char>(v);
        return;
    }
    const auto u = static_cast<std::uint16_t>(v);
    std::memcpy(p + 2 * i, &u, 2);
}

// Where separation s of a line starts and how many samples apart its pixels lie.
struct SepView {
    std::size_t in_offset, out_offset;  // bytes
    std::size_t stride;                 // samples
};
SepView sep_view(const FloydOpState& st, unsigned s);

// Copies the parts after the image parts (mask, extra) from in to out.
void copy_rest(const FloydOpState& st, const unsigned char* in, unsigned char* out);

// Error rows of width + 5 entries per separation, 0; and the symmetric rows when asked.
void make_rows(FloydOpState& st);
void clear_rows(FloydOpState& st);
// The symmetric rows and tables for the state's depth and edge factor.
void make_symmetric(FloydOpState& st);
void release_tables(FloydOpState& st);

// One scanline of the symmetric variant: line is the input scanline whose output is
// written, next the one after it (null after the last).
void symmetric_line(FloydOpState& st, const unsigned char* line, const unsigned char* next, unsigned char* out);
// Two scanlines at once, their chains interleaved so that their latencies overlap; the
// bytes are those of two calls of symmetric_line. line1 is the scanline after line0 (never
// null), next the one after it (null after the last).
void symmetric_pair(FloydOpState& st, const unsigned char* line0, const unsigned char* line1,
                    const unsigned char* next, unsigned char* out0, unsigned char* out1);
// The window process over three scanlines (the output's own and the two after it, null past
// the image's last): the first of two is made with the second, which the next call writes.
void symmetric_window_line(FloydOpState& st, unsigned char* const* window, unsigned char* out);

}  // namespace imgforge::tone::floyd
