// The engine that blscale (two taps) and bqscale (four taps) share: the interpolation
// position between source samples is quantised into bins, every bin owns one 256-entry
// table per tap, and an output sample is one read per tap, the sum limited to 255.
//
// The operation fills the tap tables (its weight shape); the engine builds the column and
// row tables, scales each input row horizontally once into a ring of scaled lines (the
// first row stands in for the rows above it), makes every output row whose taps have
// arrived, and after the last input row repeats it below the image until every output row
// is made. A group of output rows shares one row index a and reads the ring's rows a -
// before .. a + taps - 1 - before; it is made once the row a + taps - 1 - before has
// arrived (or stood in), so each row reads exactly its own taps, whatever the factors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/memory.h"
#include "core/opkit.h"
#include "ops/geometry/scaling.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge {
namespace tapscale {

constexpr unsigned max_taps = 4;
constexpr unsigned default_bins = 16;
// Bins beyond this give no finer result and would make the tables grow without bound.
constexpr unsigned max_bins = 1024;

struct TapScaleOp {
    opkit::ChunkOp c;
    opkit::Layout in, out;
    std::uint32_t width, height, out_w, out_h;
    unsigned bits;     // input bits a sample: 1, 2, 4 or 8 (the output has 8)
    unsigned samples;  // samples of a pixel in one separation
    unsigned interp;   // interpolated samples of a pixel (pixel interleave) or separations
    unsigned taps, before, bins;
    bool in_place;
    engine_ptr<std::uint8_t> tables;      // bins x taps x 256: tap t of bin i at (i x taps + t) x 256
    engine_ptr<std::uint32_t> col_src;    // out_w x taps: each tap's first sample in a separation's line
    engine_ptr<std::uint32_t> col_bin;    // out_w
    engine_ptr<std::uint32_t> row_index;  // out_h + 1, the last H + 1
    engine_ptr<std::uint32_t> row_bin;    // out_h
    engine_ptr<std::uint32_t> available;  // height + 1
    engine_ptr<std::uint8_t> lines;       // taps scaled lines of out.total_bytes
    engine_ptr<std::uint8_t> expanded;    // an input line at 8 bits a sample (below 8 bits)
    unsigned char* ring[max_taps];        // oldest first
    unsigned next_buffer;
    std::uint32_t received, produced, passed;
};

inline TapScaleOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<TapScaleOp*>(st)); }

// The user's request, as bound by the operation.
struct Geometry {
    scaling::SizeArgs size;
    unsigned taps, before, bins, interp;
};

// What both check once their arguments are bound, in this order: the bin count (1 or less,
// or none, is the default; past max_bins is refused), the first input header, its two
// dimensions, the first separation's depth among depths ("QE-04: <depth_text>"), every
// separation's depth that of the one before it, and the format lines (filling op.in).
// The input header with *bins_out set, or null with the refusal recorded.
const QEngHeaderStruct* check_request(TapScaleOp& op, int has_bins, int bins, int has_input, void* input,
                                      std::initializer_list<unsigned> depths, const char* depth_text,
                                      const char* const* formats, const opkit::InputRules& refusals, unsigned* bins_out);

// Header checks common to both (a first header, two dimensions), the output size, the
// output header (8 bits a sample; chunk sizes as the input's) and the layouts. Sets
// *identity when the size is unchanged and the input has 8 bits, after which the
// operation installs the pass-through. 1, or -1 with the refusal recorded.
int set_up(TapScaleOp& op, const QEngHeaderStruct& in, const Geometry& g, bool* identity);

// The tap table of tap t in bin i, to be filled by the operation before build().
inline std::uint8_t* table(TapScaleOp& op, unsigned bin, unsigned tap) {
    return op.tables.get() + (std::size_t{bin} * op.taps + tap) * 256;
}

// Allocates the tap tables (zero); 1, or -1 with the refusal recorded.
int make_tables(TapScaleOp& op);

// The column, row and lines-available tables, the ring and the scaling process; 1 or -1.
int build(TapScaleOp& op);

// The pass-through of an unchanged 8-bit image.
int process_pass(QEngState* st);

// What both do once the geometry is known: set_up, then the pass-through for an unchanged
// 8-bit image, or else make_tables, fill() writing the tap tables, and build. 1, or -1
// with the refusal recorded.
template <class Fill>
int set_up_and_build(TapScaleOp& op, const QEngHeaderStruct& in, const Geometry& g, Fill&& fill) {
    bool identity = false;
    if (const int r = set_up(op, in, g, &identity); r != 1) return r;
    if (identity) {
        op.c.state.processPoint = process_pass;
        return 1;
    }
    if (const int r = make_tables(op); r != 1) return r;
    fill();
    return build(op);
}

}  // namespace tapscale
}  // namespace imgforge
