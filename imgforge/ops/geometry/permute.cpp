// The block permutation operation "permute": the image is cut into input blocks of
// iwidth x iheight pixels and each becomes an output block of owidth x oheight pixels,
// every output pixel being one pixel of its input block chosen by a table read from a text
// file. Exports the init point QEngPermute, reached by name.
//
// The table file is outside data: its sizes are checked against the image and against
// 2^31 before anything is sized from them, and every entry against the block. One block
// row is made per step of the single-vector shape, straight from the iheight input lines
// the shape offers, so no block buffer is copied.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/geometry/weightfile.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge {
namespace permute {
namespace {

// A block taller than this cannot be held: the output's rows of one block are made in one
// step of at most this many lines.
constexpr int max_oheight = 32;
constexpr std::int64_t size_limit = std::int64_t{1} << 31;

struct PermuteOp {
    opkit::OpHead head;
    int has_window, has_fwindow, has_file, has_input;
    QEngWin window;
    QEngFWin fwindow;
    opkit::Text file;
    void* input;
    opkit::Layout in, out;
    std::vector<std::uint32_t> entry_row;     // per output block pixel: the input block's row
    std::vector<std::uint32_t> entry_column;  // ... and column
    std::uint32_t iwidth, iheight, owidth, oheight;
    bool equal;
    std::uint32_t width, height, out_width, out_height;
    std::size_t in_at[QENG_HDR_MAX_PARTS], out_at[QENG_HDR_MAX_PARTS];
    std::uint32_t x0, x1, y0, y1;  // the window, in output pixels (end exclusive)
    std::uint32_t out_row;
};

const char* const permute_args[] = {"window:wi", "fwindow:wf", "file:s", "input:h", nullptr};
const char* const permute_formats[] = {
    "image(8) mask(0) omega(0) photometry(rgbLinear,sRGB) interleave(scanline) uniform(image) ", nullptr};
const char* const permute_categories[] = {"transformer", nullptr};

const opkit::Refusals permute_refusals = {
    opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT) |
        opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM),
    "Expected a two-dimensional image",
    "Image must be uncompressed",
    "Image must be scanline interleaved.",
    "Image must have 1 to 36 parts",
    "All image parts must be of the same bit depth and must be 8bpp.",
    "Image must have no mask parts.",
    "Image must have no extra parts.",
    "All image parts must be of the same bit depth and must be 8bpp.",
    "Line bytes of the input do not hold its pixels",
};

// Reads the table and checks it; 1, or the refusal's code with its text recorded.
int read_table(PermuteOp& op, QEngState* st) {
    const auto got = weightfile::read(op.file.get(), SIZE_MAX);
    if (!got) return fail(st, msg::file_open, -1, "Can't open permutation file.");
    const std::vector<int>& v = got->values;
    if (v.size() < 2) return fail(st, msg::file_open, -1, "Can't read iwidth and iheight for permutation.");
    if (v[0] < 1 || v[1] < 1) return fail(st, msg::arguments, -1, "iwidth and iheight are not both positive numbers.");
    if (std::uint32_t(v[0]) > op.width || std::uint32_t(v[1]) > op.height)
        return fail(st, msg::arguments, -1, "iwidth %d and iheight %d pass the image's %u x %u pixels.", v[0], v[1],
                    op.width, op.height);
    if (v.size() < 4) return fail(st, msg::file_open, -1, "Can't read owidth and oheight for permutation.");
    if (v[2] < 1 || v[3] < 1) return fail(st, msg::arguments, -1, "owidth and oheight are not both positive numbers.");
    op.iwidth = std::uint32_t(v[0]);
    op.iheight = std::uint32_t(v[1]);
    op.owidth = std::uint32_t(v[2]);
    op.oheight = std::uint32_t(v[3]);
    if (op.oheight > std::uint32_t(max_oheight))
        return fail(st, msg::arguments, -1,
                    "Resulting output image height is too large for the program to handle.  Output height must be "
                    "<= 32.");
    const std::int64_t in_block = std::int64_t(op.iwidth) * op.iheight;
    const std::int64_t out_block = std::int64_t(op.owidth) * op.oheight;
    const std::int64_t out_w = std::int64_t(op.width / op.iwidth) * op.owidth;
    const std::int64_t out_h = std::int64_t(op.height / op.iheight) * op.oheight;
    const std::int64_t out_line = out_w * op.in.parts;
    if (in_block >= size_limit || out_block >= size_limit || out_w >= size_limit || out_h >= size_limit ||
        out_line >= size_limit)
        return fail(st, msg::arguments, -1, "Permutation sizes %u x %u to %u x %u pass 2^31 pixels.", op.iwidth,
                    op.iheight, op.owidth, op.oheight);
    if (std::int64_t(v.size()) - 4 < out_block)
        return fail(st, msg::file_open, -1, "Unable to read in all of the permutation block.");
    op.entry_row.resize(std::size_t(out_block));
    op.entry_column.resize(std::size_t(out_block));
    for (std::int64_t k = 0; k < out_block; ++k) {
        const int e = v[std::size_t(4 + k)];
        if (e < 0 || e >= in_block)
            return fail(st, msg::arguments, -1, "Permutation entry %lld is %d, outside 0 .. %lld.",
                        static_cast<long long>(k), e, static_cast<long long>(in_block - 1));
        op.entry_row[std::size_t(k)] = std::uint32_t(e) / op.iwidth;
        op.entry_column[std::size_t(k)] = std::uint32_t(e) % op.iwidth;
    }
    op.out_width = std::uint32_t(out_w);
    op.out_height = std::uint32_t(out_h);
    op.equal = op.iwidth == op.owidth && op.iheight == op.oheight;
    return 1;
}

std::uint32_t round_half_up(double v) { return std::uint32_t(std::max(0.0, std::floor(v + 0.5))); }

// The window in output pixels: only with equal block sizes, clipped to the output.
void resolve_window(PermuteOp& op) {
    op.x0 = 0;
    op.y0 = 0;
    op.x1 = op.out_width;
    op.y1 = op.out_height;
    if (!op.equal) return;
    if (op.has_window) {
        QEngWin w = op.window;
        if (QEngCropWin(int(op.out_width), int(op.out_height), &w) == 0 || w.width <= 0 || w.height <= 0) {
            op.x1 = op.x0;
            return;
        }
        op.x0 = std::uint32_t(w.x);
        op.y0 = std::uint32_t(w.y);
        op.x1 = op.x0 + std::uint32_t(w.width);
        op.y1 = op.y0 + std::uint32_t(w.height);
    } else if (op.has_fwindow) {
        const double W = op.width, H = op.height;
        const QEngFWin& f = op.fwindow;
        op.x0 = std::min(round_half_up(W * f.x), op.out_width);
        op.x1 = std::min<std::uint64_t>(std::uint64_t(op.x0) + round_half_up(W * f.width), op.out_width);
        op.y0 = std::min(round_half_up(H * f.y), op.out_height);
        op.y1 = std::min<std::uint64_t>(std::uint64_t(op.y0) + round_half_up(H * f.height), op.out_height);
    }
}

// Output line j of the block row whose input lines are block.
void make_line(const PermuteOp& op, unsigned char* const* block, std::uint32_t j, unsigned char* dst) {
    const std::uint32_t r = op.out_row + j;
    const bool inside = r >= op.y0 && r < op.y1 && op.x1 > op.x0;
    const std::size_t o = std::size_t(j) * op.owidth;
    const std::uint32_t* rows = op.entry_row.data() + o;
    const std::uint32_t* cols = op.entry_column.data() + o;
    for (unsigned p = 0; p < op.in.separations; ++p) {
        unsigned char* out = dst + op.out_at[p];
        // With equal sizes the output line has the input's width: what the window leaves
        // is line j as it was.
        if (op.equal) std::memcpy(out, block[j] + op.in_at[p], op.out_width);
        if (!inside) continue;
        // Blocks wholly inside the window go one table entry at a time across all of
        // them (constant strides); the partial blocks at the window's ends pixel by pixel.
        const std::uint32_t b0 = op.x0 / op.owidth, b1 = (op.x1 + op.owidth - 1) / op.owidth;
        const std::uint32_t full0 = (op.x0 + op.owidth - 1) / op.owidth, full1 = std::max(op.x1 / op.owidth, full0);
        for (std::uint32_t t = 0; t < op.owidth && full1 > full0; ++t) {
            const unsigned char* src = block[rows[t]] + op.in_at[p] + cols[t] + std::size_t(full0) * op.iwidth;
            unsigned char* to = out + std::size_t(full0) * op.owidth + t;
            const std::size_t n = full1 - full0, iw = op.iwidth, ow = op.owidth;
            for (std::size_t b = 0; b < n; ++b) to[b * ow] = src[b * iw];
        }
        for (std::uint32_t b = b0; b < b1; ++b) {
            if (b >= full0 && b < full1) continue;
            const std::size_t in_x = std::size_t(b) * op.iwidth + op.in_at[p];
            const std::uint32_t c0 = b * op.owidth;
            const std::uint32_t t0 = std::max(op.x0, c0) - c0, t1 = std::min(op.x1 - c0, op.owidth);
            for (std::uint32_t t = t0; t < t1; ++t) out[c0 + t] = block[rows[t]][in_x + cols[t]];
        }
    }
}

int work(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    PermuteOp& op = opkit::op_of<PermuteOp>(base);
    unsigned used = 0, made = 0;
    while (op.out_row < op.out_height && in_count - used >= op.iheight && out_count - made >= op.oheight) {
        for (std::uint32_t j = 0; j < op.oheight; ++j) make_line(op, in_lines + used, j, out_lines[made + j]);
        used += op.iheight;
        made += op.oheight;
        op.out_row += op.oheight;
    }
    // Input lines past the last whole block row make no output: they are dropped.
    if (op.out_row >= op.out_height) used = in_count;
    *in_consumed = used;
    *in_held = in_count - used;
    *out_produced = made;
    return 1;
}

int begin_image(QEBase* base) {
    opkit::op_of<PermuteOp>(base).out_row = 0;
    return 1;
}

void offsets(const opkit::Layout& l, std::size_t* at) {
    std::size_t sum = 0;
    for (unsigned s = 0; s < l.separations; ++s) {
        at[s] = sum;
        sum += l.line_bytes[s];
    }
}

int init(PermuteOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    if (opkit::parse_args(argv, permute_args,
                          {{&op.has_window, &op.window}, {&op.has_fwindow, &op.fwindow}, {&op.has_file, &op.file},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    if (in->dimCount != 2 || in->dims[0] == 0 || in->dims[1] == 0 || in->dims[0] > 0x7fffffffu ||
        in->dims[1] > 0x7fffffffu)
        return opkit::refuse(st, msg::input_format, "Expected a two-dimensional image");
    if (const int r = opkit::accept(st, permute_formats, *in, permute_refusals, op.in); r != 1) return r;
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    op.width = in->dims[0];
    op.height = in->dims[1];
    if (!op.has_file || !op.file) return opkit::refuse(st, msg::file_open, "Can't open permutation file.");
    if (const int r = read_table(op, st); r != 1) return r;
    out->dims[0] = op.out_width;
    out->dims[1] = op.out_height;
    if (!opkit::lay_out(*out, op.in.depths, op.out_width, 0, op.out))
        return opkit::refuse(st, msg::arguments, "Output scanline passes 2^31 bytes");
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);
    offsets(op.in, op.in_at);
    offsets(op.out, op.out_at);
    resolve_window(op);
    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace
}  // namespace permute

extern "C" int QEngPermute(QEngArgv argv, QEngState** state) {
    return opkit::run_op<permute::PermuteOp>(state, "permute", {permute::begin_image},
                                             [&](permute::PermuteOp& op) { return permute::init(op, argv); });
}

namespace permute {
extern const QEngFuncDesc descriptor = opkit::Describe("permute", "QEngPermute", QEngPermute)
                                           .args(permute_args)
                                           .interleaves(0xf)
                                           .formats(permute_formats)
                                           .about("shuffles pixels around on a block-by-block basis", "")
                                           .categories(permute_categories);
}  // namespace permute
}  // namespace imgforge
