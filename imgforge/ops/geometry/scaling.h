// What the scalers (nnscale, spscale and the interpolating ones beside them) share: the
// output-size geometry of their size arguments, the checks of an input chunk, and the
// buffer protocol of a process call, in which a consumer may offer a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/opkit.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"
#include "qeng_types.h"

namespace imgforge {
namespace scaling {

// A consumer's buffer offered in an output chunk, and the state flags of the protocol.
constexpr int chunk_offered = 64;
constexpr int state_takes_offers = 8;
constexpr int state_may_overwrite = QENG_STATE_SHARES_INPUT;

// The header types a scaler takes: every raster structure.
constexpr unsigned raster_header_types =
    opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM) |
    opkit::header_type(QENG_HDR_TYPE_INFO) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT) |
    opkit::header_type(QENG_HDR_TYPE_PIXR);

// Lines and line bytes of a chunk are ints: nothing larger is ever delivered.
constexpr std::uint64_t max_chunk_bytes = 0x7fffffff;

// The size arguments of a scaler, as bound from its argument vector.
struct SizeArgs {
    int has_factor = 0, has_afactor = 0, has_window = 0, has_awindow = 0, greater = 0, less = 0;
    double factor = 0, fx = 0, fy = 0;
    int window[2] = {0, 0}, awindow[2] = {0, 0};
};

struct Size {
    std::uint32_t w = 0, h = 0;
};

// The output size of the common scaler geometry (factor, afactor, awindow, window, none;
// "lessthan:" and "greaterthan:" for window only; sizes below 1 become 1). Nothing when a
// factor is not finite or a side would pass 2^31 - 1 pixels.
std::optional<Size> common_size(const SizeArgs& a, std::uint32_t width, std::uint32_t height);

// A double size truncated toward zero as a side of at least 1 pixel; nothing when it is
// not finite or passes 2^31 - 1.
std::optional<std::uint32_t> side_of(double pixels);

struct Offer {
    unsigned char* data = nullptr;
    std::size_t capacity = 0;
};

// The buffer a consumer put into output chunk 0 before this call, if any.
Offer take_offer(const QEngChunk& out);

// Input chunk 0 holds what it claims (lines of line_bytes within its bytes); else records
// "QE-121: Error getting input chunk" and false.
bool chunk_holds(QEngState* st, const QEngChunk& in, std::size_t line_bytes);

// Stores a delivery in output chunk 0.
void set_chunk(QEngChunk& out, unsigned char* data, std::size_t bytes, std::uint32_t lines, bool last);

// Where a call writes bytes of output: the consumer's offer unless it is the input's buffer
// while writing over the input is not allowed, or is too small; else the operation's own
// buffer, grown as needed. Null, with "QE-06: Error allocating output buffer(%d)" recorded,
// when that buffer cannot grow or the bytes pass a chunk's int.
unsigned char* output_buffer(opkit::ChunkOp& c, const Offer& offer, const unsigned char* in_data,
                             std::uint64_t bytes, bool in_place);

// The pass-through process call of a scaler whose output size is its input's: the input
// lines become the output, copied into an offered buffer that is not the input's and holds
// them. Counts lines in passed; the chunk is marked last once height lines have passed.
int pass_through(opkit::ChunkOp& c, std::size_t line_bytes, std::uint32_t height, std::uint32_t& passed);

// The preferred chunk of a nearest-neighbour output: the input's preferred chunk in lines,
// scaled by the whole part of h / H, in output bytes, or 32 output lines when that is 0;
// within 32 bits.
std::uint32_t preferred_chunk(const QEngHeaderStruct& in, std::uint64_t in_line_bytes, std::uint32_t h,
                              std::uint64_t out_line_bytes);

}  // namespace scaling
}  // namespace imgforge
