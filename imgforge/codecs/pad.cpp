// The pad operation: widens or cuts every separation's line to a byte multiple, to whole
// pixels of a pad unit, or to a line alignment, on the single-input single-output shape.
// Exports the init point QEngPad.
//
// New pixels are zero, one bits (1.0 for float samples), or copies of the line's last
// pixel. They are filled sample by sample, so bits after the last whole sample that fits
// the line stay zero.
#include "qeng_layoutops.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "codecs/interleave.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"

namespace imgforge {
namespace {

// Rewrites each line to a new width, one separation after another. init works out the output
// layout from an alignment, a byte multiple or neither, in that order of preference, and stores it
// beside the input's for work. work moves the bytes both layouts share, zeroes the rest and lets
// fill_samples paint the whole samples that fit. With a fill the image gains pixels and its width
// grows; with Fill::none the width stays and the added bytes are mere padding.
enum class Fill { none, zero, one, replicate };

struct PadOp {
    opkit::OpHead head;
    opkit::Layout in, out;  // the lines of the input and of the output
    Fill fill;
    // Set when each separation keeps its size and nothing is painted; work then copies the line
    // whole, or does nothing in place.
    bool identity;
    unsigned lines;
};

PadOp& op_of(QEBase* b) { return opkit::op_of<PadOp>(b); }

int begin_image(QEBase* b) {
    op_of(b).lines = 0;
    return 1;
}

// Fills samples [from, to) of a separation line.
void fill_samples(unsigned char* line, std::size_t from, std::size_t to, unsigned depth,
                  unsigned pps, Fill fill) {
    // Nothing is painted when the line was cut, since its end then lies at or before the last
    // input sample.
    if (from >= to) return;
    // Wide samples are handled as 32-bit words, two for a depth of 64. memcpy and memmove are used
    // because the line need not be aligned for float.
    if (depth >= 32) {
        const std::size_t words_per_sample = depth / 32;
        auto* w = line;
        const std::size_t first = from * words_per_sample, end = to * words_per_sample;
        if (fill == Fill::replicate) {
            const std::size_t pixel_words = words_per_sample * pps;
            // A line with less than one whole pixel has nothing to copy, so the new samples keep
            // the zeros work put there.
            if (first < pixel_words) return;
            // Cycles through the words of the last input pixel, which keeps the parts in order.
            // With 3 parts of 32 bits and first = 6, words 6, 7, 8, 9 are copied from 3, 4, 5, 3.
            for (std::size_t k = first; k < end; ++k)
                std::memmove(w + 4 * k, w + 4 * (first - pixel_words + (k - first) % pixel_words), 4);
            return;
        }
        const float v = fill == Fill::one ? 1.0f : 0.0f;
        for (std::size_t k = first; k < end; ++k) std::memcpy(w + 4 * k, &v, 4);
        return;
    }
    if (fill == Fill::replicate) {
        if (from < pps) return;
        // The same cycle as above, but by samples, since these may share a byte: with pps 3 and
        // from 9, samples 9, 10, 11, 12 repeat 6, 7, 8, 6.
        for (std::size_t k = from; k < to; ++k)
            put_sample(line, k, depth, get_sample(line, from - pps + (k - from) % pps, depth));
        return;
    }
    // All bits of the sample set: 1 for depth 1, 255 for depth 8. Depths of 32 and more have
    // returned above, so the shift stays within range.
    const std::uint32_t v = fill == Fill::one ? (depth >= 32 ? 0xffffffffu : (1u << depth) - 1) : 0;
    for (std::size_t k = from; k < to; ++k) put_sample(line, k, depth, v);
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    PadOp& op = op_of(b);
    ++op.lines;
    if (op.identity) {
        if (in != out) std::memcpy(out, in, op.in.total_bytes);
        return 1;
    }
    // In place only when no separation grows, so a forward move never overtakes its source.
    const std::size_t in_samples = std::size_t{op.in.pixels} * op.in.parts_per_separation;
    // Input and output offsets advance separately, because a separation may differ in size between
    // the two lines.
    std::size_t in_at = 0, out_at = 0;
    for (unsigned s = 0; s < op.in.separations; ++s) {
        const std::size_t in_bytes = op.in.line_bytes[s], out_bytes = op.out.line_bytes[s];
        const std::size_t keep = std::min(in_bytes, out_bytes);
        // memmove, because the two lines may be the same buffer and the ranges then overlap once
        // an earlier separation has shrunk.
        std::memmove(out + out_at, in + in_at, keep);
        // Must precede the painting, which covers only whole samples and relies on the leftover
        // bits being zero. In place the length is 0, as no separation grows there, so input still
        // to be read isn't wiped.
        std::memset(out + out_at + keep, 0, out_bytes - keep);
        if (op.fill != Fill::none) {
            const unsigned d = op.in.depths[s];
            // Painting starts right after the last input sample, not at the first added byte, so
            // spare bits in the old last byte are covered too. The end is rounded down: 10 bytes
            // at depth 12 hold 80 / 12 = 6 samples, and the last 8 bits stay zero.
            fill_samples(out + out_at, in_samples, out_bytes * 8 / d, d, op.in.parts_per_separation, op.fill);
        }
        in_at += in_bytes;
        out_at += out_bytes;
    }
    return 1;
}

const char* const pad_args[] = {"bytes:i", "bits:i", "pixel:", "zero:",  "one:", "replicate:",
                                "input:h", "strip:", "align:i", nullptr};
const char* const pad_tests[] = {"pad -infile %data/tests/wedge.int -bytes 8 : crc -expect 24897",
                                 nullptr};
const char* const pad_formats[] = {"interleave(pixel,scanline) pad(*)", nullptr};
const char* const pad_categories[] = {"formatter", nullptr};

const opkit::InputRules pad_rules =
    opkit::InputRules()
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_INFO) |
                       opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT),
                   "Expected an image or info type.")
        .compression_text("Input image must be uncompressed.")
        .interleave_text("Image is not in scanline or pixel interleave format")
        .parts_text("Image must have 1 to 36 parts.")
        .image_depth_text("Bad bits per pixel")
        .mask_depth_text("Bad bits per pixel")
        .omega_depth_text("Bad bits per pixel")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

// Lines widened to a multiple of bytes; with a fill, to whole pad units of pixels (the
// least multiple of both the byte count and the pixel's bits). False past 31 bits.
bool pad_to_bytes(PadOp& op, QEngHeaderStruct& out, unsigned bytes) {
    std::uint64_t pixels = op.in.pixels;
    if (op.fill != Fill::none) {
        const std::uint64_t pixel_bits = std::uint64_t{op.in.depths[0]} * op.in.parts_per_separation;
        const std::uint64_t per_unit = std::lcm(std::uint64_t{8} * bytes, pixel_bits) / pixel_bits;
        pixels = (pixels + per_unit - 1) / per_unit * per_unit;
    }
    // Checked before the products below, which keeps them well inside 64 bits.
    if (pixels > 0x7fffffffu) return false;
    for (unsigned s = 0; s < op.in.separations; ++s) {
        const std::uint64_t line = (op.in.depths[s] * pixels * op.in.parts_per_separation + 7) / 8;
        const std::uint64_t padded = (line + bytes - 1) / bytes * bytes;
        if (padded > 0x7fffffffu) return false;
        out.bytesPerLine[s] = static_cast<std::uint32_t>(padded);
    }
    out.dims[0] = static_cast<std::uint32_t>(pixels);
    // The line sizes are now stated outright, so the input's alignment no longer describes them.
    // The header must be complete before layout_of reads it into op.out.
    out.alignment = 0;
    return opkit::layout_of(out, op.out);
}

int init(PadOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_bytes = 0, has_bits = 0, pixel = 0, zero = 0, one = 0, replicate = 0;
    int has_input = 0, strip = 0, has_align = 0;
    int bytes = 0, bits = 0, align = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, pad_args,
                          {{&has_bytes, &bytes}, {&has_bits, &bits}, {&pixel}, {&zero}, {&one},
                           {&replicate}, {&has_input, &input}, {&strip}, {&has_align, &align}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    if (const int r = opkit::accept(st, pad_formats, *in, pad_rules, op.in); r != 1) return r;

    if (strip) {
        has_align = 1;
        align = 0;
    }
    // Bits are rounded up to bytes and replace any -bytes value: 12 becomes 2. Zero and negative
    // counts end up below 1 and are refused next.
    if (has_bits) {
        has_bytes = 1;
        bytes = bits < 0 ? -1 : (bits + 7) / 8;
    }
    if (has_bytes && bytes <= 0) return opkit::refuse(st, msg::arguments, "Pad bytes must be at least 1.");
    // A power of two shares no bits with its predecessor: 8 & 7 is 0, but 12 & 11 is 8. Zero
    // passes as well, and is what -strip asks for.
    if (has_align && (align < 0 || (align & (align - 1)) != 0))
        return opkit::refuse(st, msg::arguments, "Alignment must be 0 or a power of two.");
    // When several fills are given, -replicate wins over -one, and -one over -zero. -pixel alone
    // means a zero fill.
    op.fill = replicate ? Fill::replicate : one ? Fill::one : (zero || pixel) ? Fill::zero : Fill::none;

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    bool laid_out = true;
    // Only byte padding paints samples. The fill is dropped before the layout is made and before
    // identity is worked out, as both depend on it.
    if (has_align || !has_bytes) op.fill = Fill::none;
    if (has_align)
        laid_out = opkit::lay_out(*out, in->bitsPerSample, op.in.pixels, unsigned(align), op.out);
    else if (has_bytes)
        laid_out = pad_to_bytes(op, *out, unsigned(bytes));
    else
        op.out = op.in;
    // pad_to_bytes limits each separation, but their sum can still pass 31 bits, so the total is
    // tested too.
    if (!laid_out || op.out.total_bytes > 0x7fffffffu)
        return opkit::refuse(st, msg::input_format, "Line of the output is too long");

    // Compared separation by separation, since equal totals could hide one that grew and another
    // that shrank.
    bool same = true, shrinks = true;
    for (unsigned s = 0; s < op.in.separations; ++s) {
        same = same && op.out.line_bytes[s] == op.in.line_bytes[s];
        shrinks = shrinks && op.out.line_bytes[s] <= op.in.line_bytes[s];
    }
    // Equal sizes aren't enough: 12 one-bit pixels padded to 2 bytes with -one keep their 2 bytes,
    // but 4 spare bits must still be set.
    op.identity = same && op.fill == Fill::none;
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);
    b->workCallback.siso = work;
    // The last argument allows work in place. It needs every separation to stay the same or
    // shrink, as work moves data forward through the line, and the alignment to be unchanged.
    return QEBase_SISO(b, in, out, shrinks && out->alignment == in->alignment ? 1 : 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngPad(QEngArgv argv, QEngState** state) {
    return opkit::run_op<PadOp>(state, "pad", {begin_image}, [&](PadOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc pad_descriptor =
    opkit::Describe("pad", "QEngPad", QEngPad)
        .args(pad_args)
        .synchronous(false)
        .tests(pad_tests)
        .formats(pad_formats)
        .about("pads extra bits to the end of scanlines",
               "file://${QE_RELEASE}/doc/xml/qeng/pad.xml")
        .categories(pad_categories);

}  // namespace imgforge
