// The solid colour operation solidcolor: turns a mask (1 or 8 bits) into an image of one
// colour that carries the mask in one 8-bit mask part, as the conversion pipeline's
// mixed-raster layers need. Exports the init point QEngSolidColor.
//
// The output is laid out by the kit with every part at 8 bits and the input's interleave
// and alignment; each line fills the colour planes (or pixels) and takes the mask value of
// each pixel from the input's first part, inverted on request.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/maps.h"
#include "ops/tone/pointrows.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::filters {
namespace {

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

struct SolidColorOp {
    opkit::OpHead head;
    int has_colors;
    opkit::List<int> colors;
    int has_space;
    opkit::Text space;
    int invert;
    int has_input;
    void* input;

    opkit::Layout in, out;
    unsigned in_bits;              // of the first part
    unsigned in_samples;           // samples a pixel of a pixel-interleaved input
    unsigned parts;                // colour parts of the output
    std::uint8_t colour[max_parts];
    std::uint8_t mask_of[256];     // mask value of an input sample (1 bit: 0 and 1)
    unsigned lines;
};

SolidColorOp& op_of(QEBase* b) { return opkit::op_of<SolidColorOp>(b); }

int begin_image(QEBase* b) {
    op_of(b).lines = 0;
    return 1;
}

inline unsigned mask_sample(const SolidColorOp& op, const unsigned char* line, std::size_t k) {
    if (op.in_bits == 8) return line[k];
    return (line[k >> 3] >> (7 - (k & 7))) & 1u;
}

int scanline(QEBase* b, unsigned char* in, unsigned char* out) {
    SolidColorOp& op = op_of(b);
    ++op.lines;
    const std::size_t n = op.in.pixels;
    for (unsigned p = 0; p < op.parts; ++p) {
        unsigned char* plane = out + op.out.offsets[p];
        std::memset(plane, op.colour[p], n);
        std::memset(plane + n, 0, op.out.line_bytes[p] - n);  // the plane's pad
    }
    unsigned char* o = out + op.out.offsets[op.parts];  // the mask's plane
    if (op.in_bits == 1) {
        tone::expand_bits(in, o, n, op.mask_of[0], op.mask_of[1]);
    } else {
        if (op.invert) tone::map_bytes(in, o, n, &op.mask_of, 1);
        else std::memcpy(o, in, n);
    }
    std::memset(o + n, 0, op.out.line_bytes[op.parts] - n);
    return 1;
}

int pixel(QEBase* b, unsigned char* in, unsigned char* out) {
    SolidColorOp& op = op_of(b);
    ++op.lines;
    const std::size_t n = op.in.pixels;
    const unsigned per = op.parts + 1;
    unsigned char* o = out;
    for (std::size_t x = 0; x < n; ++x, o += per) {
        std::memcpy(o, op.colour, op.parts);
        o[op.parts] = op.mask_of[mask_sample(op, in, x * op.in_samples)];
    }
    std::memset(o, 0, op.out.total_bytes - n * per);  // the line's pad
    return 1;
}

const char* const solidcolor_args[] = {"colors:#i", "space:s", "invert:", "input:h", nullptr};
const char* const solidcolor_formats[] = {"image(1,8) mask(1,8) omega(1,8) interleave(scanline,pixel) pad(*)",
                                          nullptr};
const char* const solidcolor_categories[] = {"colorizers", nullptr};
const int solidcolor_depths[] = {1, 8, -1};

int init(SolidColorOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    using opkit::refuse;
    if (opkit::parse_args(argv, solidcolor_args,
                          {{&op.has_colors, &op.colors}, {&op.has_space, &op.space}, {&op.invert}, {&op.has_input, &op.input}}) !=
        1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    const int count = op.has_input ? colour_ops::count_headers(op.input) : 0;
    if (count == 0) return refuse(st, msg::headers, "Requires input headers.");
    if (count != 1) return fail(st, msg::headers, -1, "Expected 1 headers but got %d.", count);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(op.input)[0];
    const char* depth_text = "Image must have a bit depth of 1 or 8 bits.";
    const opkit::InputRules refusals =
        opkit::InputRules()
            .dimensions_text("Expected two-dimensional image")
            .compression_text("Needs uncompressed image")
            .own_text(depth_text,
                      [](const QEngHeaderStruct& h) { return h.bitsPerSample[0] == 1 || h.bitsPerSample[0] == 8; })
            .interleave_text("Image is not in scanline or pixel interleave format")
            .parts_text("Image has %llu parts; at most %d are taken.")
            .image_depth_text(depth_text)
            .mask_depth_text("Mask parts must have 1 or 8 bits.")
            .omega_depth_text("Omega parts must have 1 or 8 bits.")
            .line_bytes_text("Line bytes of the input do not hold its pixels");
    if (const int r = opkit::accept(st, solidcolor_formats, *in, refusals, op.in); r != 1) return r;
    op.in_bits = in->bitsPerSample[0];
    op.in_samples = op.in.pixel_interleave() ? op.in.parts : 1;

    // The space's parts; a space of no fixed part count, none known or a palette gives no
    // header a reader could take.
    const QEngColor space = op.has_space && op.space ? QEngStr2Clr(op.space.get()) : QENG_COLOR_RGB_LINEAR;
    const int parts = QEngGetImageParts(space);
    if (space == 0 || space == QENG_COLOR_BUILD_MAP || space == 12 || parts < 1 || unsigned(parts) + 1 > max_parts)
        return fail(st, msg::arguments, -1, "Unknown or unusable colour space \"%s\".",
                    op.has_space && op.space ? op.space.get() : "");
    op.parts = unsigned(parts);
    if (op.has_colors && !op.colors.empty()) {
        for (int v : op.colors)
            if (v < 0 || v > 255) return fail(st, msg::arguments, -1, "Colour value %d is outside 0 to 255.", v);
        for (unsigned k = 0; k < op.parts; ++k)
            op.colour[k] = std::uint8_t(int(k) < op.colors.count() ? op.colors[int(k)] : op.colors.back());
    } else if (QEngGetWhiteColor(space, 8, op.colour) != 1) {
        std::fill(op.colour, op.colour + op.parts, std::uint8_t{255});
    }
    for (unsigned v = 0; v < 256; ++v) {
        const unsigned m = op.in_bits == 1 ? (v != 0 ? 255u : 0u) : v;
        op.mask_of[v] = std::uint8_t(op.invert ? 255 - m : m);
    }

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    out->imageParts = op.parts;
    out->maskParts = 1;
    out->extraParts = 0;
    out->photometry = space;
    unsigned depths[max_parts];
    std::fill(depths, depths + max_parts, 8u);
    // Every part is listed at 8 bits, pixel interleave too, as the input lists its own.
    std::fill(out->bitsPerSample, out->bitsPerSample + max_parts, 0u);
    std::fill(out->bitsPerSample, out->bitsPerSample + op.parts + 1, 8u);
    if (!opkit::lay_out(*out, depths, op.in.pixels, in->alignment, op.out))
        return refuse(st, msg::input_format, "Line of the output is too long");
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);
    b->workCallback.siso = op.in.pixel_interleave() || (in->interleave == QENG_INTERLEAVE_PIXEL) ? pixel : scanline;
    return QEBase_SISO(b, in, out, 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngSolidColor(QEngArgv argv, QEngState** state) {
    return opkit::run_op<SolidColorOp>(state, "QEngSolidColor", {begin_image},
                                       [&](SolidColorOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc solidcolor_descriptor =
    opkit::Describe("solidcolor", "QEngSolidColor", QEngSolidColor)
        .args(solidcolor_args)
        .bit_depths(solidcolor_depths)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(solidcolor_formats)
        .about("makes a color masked image from a mask and a solid color",
               "file://${QE_RELEASE}/doc/xml/qeng/solidcolor.xml")
        .categories(solidcolor_categories);

}  // namespace imgforge::filters
