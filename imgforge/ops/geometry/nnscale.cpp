// The nnscale operation: nearest-neighbour scaling of images of 1, 2, 4, 8 or 16 bits per
// sample, in scanline or pixel interleave. Exports the init point QEngNNScale.
//
// Columns and rows are stepped with integer quotient, remainder and error term, so every
// output column's source sample is looked up once at init (the x index table) and each
// output row is one walk of that table, or a copy of the row before it when two output rows
// come from one source row. The lines-available table says, for every count of input rows
// received, how many output rows they make, so each process call knows its output before
// it starts; input rows that no output row reads are skipped unread.
#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/geometry/scaling.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge {
namespace nnscale {
namespace {

constexpr const char* op_name = "QEngNNScale";
// The index tables are addressed with 32-bit entries and int byte counts.
constexpr std::uint64_t max_table_bytes = 0x7fffffff;

struct NNScaleOp {
    opkit::ChunkOp c;
    opkit::Layout in, out;
    std::size_t in_at[QENG_HDR_MAX_PARTS], out_at[QENG_HDR_MAX_PARTS];  // separation offsets in a line
    std::uint32_t width, height, out_w, out_h;
    unsigned bits, samples;  // samples of a pixel in one separation
    bool in_place;
    engine_ptr<std::uint32_t> x_index;    // out_w x samples source sample indices
    engine_ptr<std::uint32_t> available;  // height + 1 entries
    std::uint32_t received, produced, passed;
    std::uint32_t src_row, row_q, row_r;
    std::uint64_t row_err;
};

NNScaleOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<NNScaleOp*>(st)); }

// One step of the shared column and row rule: quotient, remainder, carry, clamp.
inline void advance(std::uint32_t& s, std::uint64_t& e, std::uint32_t q, std::uint32_t r, std::uint32_t out,
                    std::uint32_t in) {
    s += q;
    e += r;
    if (e >= out) {
        ++s;
        e -= out;
    }
    s = std::min(s, in - 1);
}

// Samples count samples of one separation through the index table; sub-byte samples are
// packed from the most significant bits, and the line's bytes past them are zero.
void sample_line(const unsigned char* src, unsigned char* dst, const std::uint32_t* index, std::size_t count,
                 unsigned bits, std::size_t line_bytes) {
    std::size_t used = 0;
    switch (bits) {
        case 8:
            for (std::size_t j = 0; j < count; ++j) dst[j] = src[index[j]];
            used = count;
            break;
        case 16:
            for (std::size_t j = 0; j < count; ++j) std::memcpy(dst + 2 * j, src + 2 * std::size_t{index[j]}, 2);
            used = 2 * count;
            break;
        default: {
            const unsigned per = 8 / bits, mask = (1u << bits) - 1;
            used = (count + per - 1) / per;
            for (std::size_t b = 0, j = 0; b < used; ++b) {
                unsigned v = 0;
                for (unsigned t = 0; t < per && j < count; ++t, ++j) {
                    const std::size_t bit = std::size_t{index[j]} * bits;
                    const unsigned field = (src[bit / 8] >> (8 - bits - bit % 8)) & mask;
                    v |= field << (8 - bits - t * bits);
                }
                dst[b] = static_cast<unsigned char>(v);
            }
        }
    }
    if (used < line_bytes) std::memset(dst + used, 0, line_bytes - used);
}

void sample_row(const NNScaleOp& op, const unsigned char* src, unsigned char* dst) {
    const std::size_t count = std::size_t{op.out_w} * op.samples;
    for (unsigned s = 0; s < op.in.separations; ++s)
        sample_line(src + op.in_at[s], dst + op.out_at[s], op.x_index.get(), count, op.bits, op.out.line_bytes[s]);
}

int process_scale(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        NNScaleOp& op = op_of(st);
        const scaling::Offer offer = scaling::take_offer(op.c.out_chunk);
        const QEngChunk in = op.c.in_chunk;
        if (!scaling::chunk_holds(st, in, op.in.total_bytes)) return 0;
        // Rows past the image's height are ignored.
        const std::uint32_t lines = std::min<std::uint32_t>(static_cast<std::uint32_t>(in.lines), op.height - op.received);
        const std::uint32_t top = op.received + lines;
        const std::uint32_t due = op.available.get()[top] - op.produced;
        const std::uint64_t bytes = std::uint64_t{due} * op.out.total_bytes;
        unsigned char* dst = scaling::output_buffer(op.c, offer, in.data, bytes, op.in_place);
        if (dst == nullptr) return 0;
        std::uint32_t made = 0, previous = 0;
        const std::size_t out_bpl = op.out.total_bytes, in_bpl = op.in.total_bytes;
        while (made < due && op.src_row < top) {
            unsigned char* line = dst + std::size_t{made} * out_bpl;
            if (made > 0 && previous == op.src_row)
                std::memmove(line, line - out_bpl, out_bpl);
            else
                sample_row(op, in.data + std::size_t{op.src_row - op.received} * in_bpl, line);
            previous = op.src_row;
            advance(op.src_row, op.row_err, op.row_q, op.row_r, op.out_h, op.height);
            ++made;
            ++op.produced;
        }
        op.received = top;
        scaling::set_chunk(op.c.out_chunk, dst, std::size_t{made} * out_bpl, made, op.produced >= op.out_h);
        return 1;
    });
}

int process_pass(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        NNScaleOp& op = op_of(st);
        return scaling::pass_through(op.c, op.in.total_bytes, op.height, op.passed);
    });
}

const char* const nnscale_args[] = {"factor:f", "afactor:ff", "window:ii", "awindow:ii",
                                    "greaterthan:", "lessthan:", "input:h", nullptr};
const char* const nnscale_formats[] = {
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(1,2,4,8,16) interleave(pixel,scanline) uniform(image+mask+omega) "
    "pad(*)",
    nullptr};
const int nnscale_depths[] = {1, 2, 4, 8, 16, -1};
const char* const nnscale_categories[] = {"transformer", nullptr};

const opkit::Refusals nnscale_refusals = {
    scaling::raster_header_types,
    "Expected two-dimensional image",
    "Image must be uncompressed",
    "Image is not in scanline or pixel interleave format",
    "Image must have 1 to 36 parts",
    "Image must be 1,2,4,8 or 16 bpp",
    nullptr,
    nullptr,
    "All bit depths must be the same",
    "Line bytes of the input do not hold its pixels",
};

void offsets(const opkit::Layout& l, std::size_t* at) {
    std::size_t sum = 0;
    for (unsigned s = 0; s < l.separations; ++s) {
        at[s] = sum;
        sum += l.line_bytes[s];
    }
}

// The x index table and the lines-available table.
int build_tables(NNScaleOp& op) {
    QEngState* st = &op.c.state;
    const std::uint64_t entries = std::uint64_t{op.out_w} * op.samples;
    if (entries * 4 > max_table_bytes || (std::uint64_t{op.height} + 1) * 4 > max_table_bytes)
        return opkit::refuse(st, msg::arguments, "Output size needs index tables past 2^31 bytes");
    op.x_index.reset(static_cast<std::uint32_t*>(qeng_internal_malloc(static_cast<std::size_t>(entries * 4))));
    op.available.reset(static_cast<std::uint32_t*>(qeng_internal_calloc(std::size_t{op.height} + 1, 4)));
    if (!op.x_index || !op.available) return opkit::refuse(st, msg::allocation, "Error allocating index tables");
    std::uint32_t* x = op.x_index.get();
    const unsigned n = op.samples;
    std::uint32_t s = 0;
    std::uint64_t e = op.width >> 1;
    const std::uint32_t q = op.width / op.out_w, r = op.width % op.out_w;
    for (std::uint32_t i = 0; i < op.out_w; ++i) {
        for (unsigned k = 0; k < n; ++k) x[std::size_t{i} * n + k] = n * s + k;
        advance(s, e, q, r, op.out_w, op.width);
    }
    std::uint32_t* t = op.available.get();
    op.row_q = op.height / op.out_h;
    op.row_r = op.height % op.out_h;
    s = 0;
    e = op.height >> 1;
    for (std::uint32_t i = 0; i < op.out_h; ++i) {
        t[s + 1] = i + 1;
        advance(s, e, op.row_q, op.row_r, op.out_h, op.height);
    }
    for (std::uint32_t k = 1; k <= op.height; ++k) t[k] = std::max(t[k], t[k - 1]);
    op.src_row = 0;
    op.row_err = op.height >> 1;
    return 1;
}

int init(NNScaleOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    st->flags |= scaling::state_takes_offers;
    scaling::SizeArgs a;
    int has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, nnscale_args,
                          {{&a.has_factor, &a.factor}, {&a.has_afactor, &a.fx, &a.fy},
                           {&a.has_window, &a.window[0], &a.window[1]}, {&a.has_awindow, &a.awindow[0], &a.awindow[1]},
                           {&a.greater}, {&a.less}, {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing the argument vector");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr || headers[0] == nullptr)
        return opkit::refuse(st, msg::headers, "Requires input headers");
    const QEngHeaderStruct& in = *headers[0];
    if (in.dims[0] == 0 || in.dims[1] == 0 || in.dims[0] > 0x7fffffffu || in.dims[1] > 0x7fffffffu)
        return opkit::refuse(st, msg::input_format, "Expected two-dimensional image");
    if (const int r = opkit::accept(st, nnscale_formats, in, nnscale_refusals, op.in); r != 1) return r;
    op.width = in.dims[0];
    op.height = in.dims[1];
    op.bits = op.in.depths[0];
    op.samples = op.in.parts_per_separation;
    const auto size = scaling::common_size(a, op.width, op.height);
    if (!size) return opkit::refuse(st, msg::arguments, "Scale factors must be finite, sides at most 2^31 - 1");
    op.out_w = size->w;
    op.out_h = size->h;
    const bool identity = op.out_w == op.width && op.out_h == op.height;

    QEngHeaderStruct* out = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error allocating headers");
    op.c.headers[0] = out;  // the kit's end callback frees it
    out->dims[0] = op.out_w;
    out->dims[1] = op.out_h;
    if (identity) {
        op.out = op.in;
    } else if (!opkit::lay_out(*out, op.in.depths, op.out_w, in.alignment, op.out) ||
               op.out.total_bytes > scaling::max_chunk_bytes) {
        return opkit::refuse(st, msg::arguments, "Output scanline passes 2^31 bytes");
    }
    offsets(op.in, op.in_at);
    offsets(op.out, op.out_at);
    out->minimumChunk = static_cast<std::uint32_t>(op.out.total_bytes);
    out->preferredChunk = scaling::preferred_chunk(in, op.in.total_bytes, op.out_h, op.out.total_bytes);
    // Writing over the input is safe only while no output line overtakes the line it reads:
    // neither axis grows and no output line is longer.
    op.in_place = op.out.total_bytes <= op.in.total_bytes && op.out_w <= op.width && op.out_h <= op.height;
    if (op.in_place) st->flags |= scaling::state_may_overwrite;
    if (identity) {
        st->processPoint = process_pass;
        return 1;
    }
    if (const int r = build_tables(op); r != 1) return r;
    st->processPoint = process_scale;
    return 1;
}

}  // namespace
}  // namespace nnscale

extern "C" IMGFORGE_API int QEngNNScale(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<nnscale::NNScaleOp>(state, nullptr,
                                                   [&](nnscale::NNScaleOp& op) { return nnscale::init(op, argv); });
}

namespace nnscale {
extern const QEngFuncDesc descriptor = opkit::Describe("nnscale", "QEngNNScale", QEngNNScale)
                                           .args(nnscale_args)
                                           .bit_depths(nnscale_depths)
                                           .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
                                           .formats(nnscale_formats)
                                           .about("optimized nearest neighbor scale", "")
                                           .categories(nnscale_categories);
}  // namespace nnscale
}  // namespace imgforge
