// The pad operation: widens or cuts every separation's line to a byte multiple, to whole
// pixels of a pad unit, or to a line alignment, on the single-input single-output shape.
// Exports the init point QEngPad.
//
// New pixels are zero, one bits (1.0 for float samples), or copies of the line's last
// pixel. They are filled sample by sample, so bits after the last whole sample that fits
// the line stay zero.
#include "codecs/pad.h"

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

enum class Fill { none, zero, one, replicate };

struct PadOp {
    opkit::OpHead head;
    bool identity;
    Fill fill;
    unsigned seps;
    unsigned parts_per_sep;
    unsigned depths[QENG_HDR_MAX_PARTS];
    std::size_t in_bytes[QENG_HDR_MAX_PARTS];
    std::size_t out_bytes[QENG_HDR_MAX_PARTS];
    std::size_t in_samples;   // samples of the input pixels per separation
    std::size_t in_total;
    std::size_t out_total;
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
    if (from >= to) return;
    if (depth >= 32) {
        const std::size_t words_per_sample = depth / 32;
        auto* w = line;
        const std::size_t first = from * words_per_sample, end = to * words_per_sample;
        if (fill == Fill::replicate) {
            const std::size_t pixel_words = words_per_sample * pps;
            if (first < pixel_words) return;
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
        for (std::size_t k = from; k < to; ++k)
            put_sample(line, k, depth, get_sample(line, from - pps + (k - from) % pps, depth));
        return;
    }
    const std::uint32_t v = fill == Fill::one ? (depth >= 32 ? 0xffffffffu : (1u << depth) - 1) : 0;
    for (std::size_t k = from; k < to; ++k) put_sample(line, k, depth, v);
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    PadOp& op = op_of(b);
    ++op.lines;
    if (op.identity) {
        if (in != out) std::memcpy(out, in, op.in_total);
        return 1;
    }
    // In place only when no separation grows, so a forward move never overtakes its source.
    std::size_t in_at = 0, out_at = 0;
    for (unsigned s = 0; s < op.seps; ++s) {
        const std::size_t keep = std::min(op.in_bytes[s], op.out_bytes[s]);
        std::memmove(out + out_at, in + in_at, keep);
        std::memset(out + out_at + keep, 0, op.out_bytes[s] - keep);
        if (op.fill != Fill::none) {
            const unsigned d = op.depths[s];
            const std::size_t room = op.out_bytes[s] * 8 / d;
            fill_samples(out + out_at, op.in_samples, room, d, op.parts_per_sep, op.fill);
        }
        in_at += op.in_bytes[s];
        out_at += op.out_bytes[s];
    }
    return 1;
}

using opkit::refuse;

const char* const pad_args[] = {"bytes:i", "bits:i", "pixel:", "zero:",  "one:", "replicate:",
                                "input:h", "strip:", "align:i", nullptr};
const char* const pad_tests[] = {"pad -infile %data/tests/wedge.int -bytes 8 : crc -expect 24897",
                                 nullptr};
const char* const pad_formats[] = {"interleave(pixel,scanline) pad(*)", nullptr};
const char* const pad_categories[] = {"formatter", nullptr};

int init(PadOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    b->workCallback.siso = work;

    int has_bytes = 0, has_bits = 0, pixel = 0, zero = 0, one = 0, replicate = 0;
    int has_input = 0, strip = 0, has_align = 0;
    int bytes = 0, bits = 0, align = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, pad_args,
                          {{&has_bytes, &bytes}, {&has_bits, &bits}, {&pixel}, {&zero}, {&one},
                           {&replicate}, {&has_input, &input}, {&strip}, {&has_align, &align}}) != 1)
        return refuse(st, "QE-02: Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, "QE-120: Requires only one input header.");
    if (in->type != QENG_HDR_TYPE_INTERNAL && in->type != QENG_HDR_TYPE_INFO &&
        in->type != QENG_HDR_TYPE_IMAGE_EXT)
        return refuse(st, "QE-04: Expected an image or info type.");
    if (in->compression != 0) return refuse(st, "QE-04: Input image must be uncompressed.");
    if (in->interleave != QENG_INTERLEAVE_SCANLINE && in->interleave != QENG_INTERLEAVE_PIXEL)
        return refuse(st, "QE-04: Image is not in scanline or pixel interleave format");

    if (strip) {
        has_align = 1;
        align = 0;
    }
    if (has_bits) {
        has_bytes = 1;
        bytes = bits < 0 ? -1 : (bits + 7) / 8;
    }
    if (has_bytes && bytes <= 0) return refuse(st, "QE-02: Pad bytes must be at least 1.");
    if (has_align && (align < 0 || (align & (align - 1)) != 0))
        return refuse(st, "QE-02: Alignment must be 0 or a power of two.");
    op.fill = replicate ? Fill::replicate : one ? Fill::one : (zero || pixel) ? Fill::zero : Fill::none;

    const std::uint64_t parts64 = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts64 == 0 || parts64 > QENG_HDR_MAX_PARTS)
        return refuse(st, "QE-04: Image must have 1 to 36 parts.");
    const auto parts = static_cast<unsigned>(parts64);
    const bool pixel_il = in->interleave == QENG_INTERLEAVE_PIXEL;
    op.seps = pixel_il ? 1 : parts;
    op.parts_per_sep = pixel_il ? parts : 1;
    const std::uint64_t pixels = in->dims[0];
    op.in_samples = static_cast<std::size_t>(pixels) * op.parts_per_sep;
    for (unsigned s = 0; s < op.seps; ++s) {
        const unsigned d = in->bitsPerSample[s];
        if (d == 0 || d > 64) return refuse(st, "QE-04: Bad bits per pixel");
        const std::uint64_t need = (pixels * op.parts_per_sep * d + 7) / 8;
        if (in->bytesPerLine[s] < need)
            return refuse(st, "QE-04: Line bytes of the input do not hold its pixels");
        op.depths[s] = d;
        op.in_bytes[s] = in->bytesPerLine[s];
        op.out_bytes[s] = in->bytesPerLine[s];
        op.in_total += in->bytesPerLine[s];
    }

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, "QE-06: Error copying input header.");

    std::uint64_t out_pixels = pixels;
    if (has_align) {
        int depths[QENG_HDR_MAX_PARTS], lb[QENG_HDR_MAX_PARTS] = {};
        for (unsigned i = 0; i < parts; ++i) depths[i] = static_cast<int>(in->bitsPerSample[pixel_il ? 0 : i]);
        if (QEngCalcAlignedInterleaveBytesArray(in->interleave, lb, align, static_cast<int>(parts),
                                                depths, static_cast<int>(pixels)) < 0)
            return refuse(st, "QE-04: Line of the output is too long");
        for (unsigned s = 0; s < op.seps; ++s) op.out_bytes[s] = static_cast<std::size_t>(lb[s]);
        out->alignment = static_cast<std::uint32_t>(align);
        op.fill = Fill::none;
    } else if (has_bytes) {
        if (op.fill != Fill::none) {
            const std::uint64_t pixel_bits = std::uint64_t{op.depths[0]} * op.parts_per_sep;
            const std::uint64_t unit_bits = std::lcm(std::uint64_t{8} * static_cast<unsigned>(bytes), pixel_bits);
            const std::uint64_t per_unit = unit_bits / pixel_bits;
            out_pixels = (pixels + per_unit - 1) / per_unit * per_unit;
        }
        for (unsigned s = 0; s < op.seps; ++s) {
            const std::uint64_t line_bytes = (op.depths[s] * out_pixels * op.parts_per_sep + 7) / 8;
            const std::uint64_t b64 = static_cast<unsigned>(bytes);
            const std::uint64_t padded = (line_bytes + b64 - 1) / b64 * b64;
            if (padded > 0x7fffffffu || out_pixels > 0x7fffffffu)
                return refuse(st, "QE-04: Line of the output is too long");
            op.out_bytes[s] = static_cast<std::size_t>(padded);
        }
        out->alignment = 0;
    } else {
        op.fill = Fill::none;
    }
    bool same = true, shrinks = true;
    for (unsigned s = 0; s < op.seps; ++s) {
        op.out_total += op.out_bytes[s];
        same = same && op.out_bytes[s] == op.in_bytes[s];
        shrinks = shrinks && op.out_bytes[s] <= op.in_bytes[s];
        out->bytesPerLine[s] = static_cast<std::uint32_t>(op.out_bytes[s]);
    }
    if (op.out_total > 0x7fffffffu) return refuse(st, "QE-04: Line of the output is too long");
    op.identity = same && op.fill == Fill::none;
    out->dims[0] = static_cast<std::uint32_t>(out_pixels);
    out->minimumChunk = static_cast<std::uint32_t>(op.out_total);
    const std::uint64_t per = op.in_total != 0 ? in->preferredChunk / op.in_total : 0;
    const std::uint64_t pref = (per != 0 ? per : 32) * op.out_total;
    out->preferredChunk = pref > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(pref);

    const bool in_place = shrinks && out->alignment == in->alignment;
    return QEBase_SISO(b, in, out, in_place ? 1 : 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngPad(QEngArgv argv, QEngState** state) {
    return opkit::run_op<PadOp>(state, "pad", {nullptr, begin_image, nullptr},
                                  [&](PadOp& op) { return init(op, argv); });
}

const QEngFuncDesc pad_descriptor =
    opkit::Describe("pad", "QEngPad", QEngPad)
        .args(pad_args)
        .synchronous(false)
        .tests(pad_tests)
        .formats(pad_formats)
        .about("pads extra bits to the end of scanlines",
               "file://${QE_RELEASE}/doc/xml/qeng/pad.xml")
        .categories(pad_categories);

}  // namespace imgforge
