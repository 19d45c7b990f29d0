// The colour difference: compares two images of one geometry pixel by pixel and reports
// the difference of their three channels (delta E, the Euclidean distance, each channel's
// difference scaled) as average, deviation and maximum on the standard error stream, and a
// histogram of the rounded differences on the standard output. A measuring tool for tests
// of colour processing; no image output. Exports the init point QEngDE.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "toolkit/analysis/sink_inputs.h"

namespace imgforge::toolkit::analysis {
namespace de {
namespace {

constexpr int bins = 2048;
// An 8-bit lightness coded 0 to 255 measured on 0 to 100.
constexpr double lightness_scale = 100.0 / 255.0;

struct DEOp {
    QEngState state;
    SinkInputs<2> inputs;
    int has_input, nophoto, has_scale;
    void* input;
    double scale[3];
    std::vector<std::uint32_t> histogram;
    double sum, squares, max;
    std::uint64_t count;
    std::uint32_t width, height;
    std::size_t part_at[2][3];     // each image's three part lines in its scanline
    std::size_t scanline_bytes[2];
    std::uint32_t seen;
    bool done;
};

// The first image's shape: a line's pixels counted in an int.
constexpr const char* first_planar_only = "QEngDE:  Image 1 must be a two-dimensional image.";
const opkit::InputRules first_shape =
    opkit::InputRules()
        .dimensions_text(first_planar_only)
        .own_text(first_planar_only, [](const QEngHeaderStruct& h) { return h.dims[0] <= 0x7fffffffu; });

const char* const de_args[] = {"input:h", "nophoto:", "scale:fff", nullptr};
const char* const de_categories[] = {"analyzers", nullptr};
const int de_depths[] = {8, -1};

DEOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<DEOp*>(st)); }

void measure_line(DEOp& op, const unsigned char* a, const unsigned char* b) {
    const unsigned char* a0 = a + op.part_at[0][0];
    const unsigned char* a1 = a + op.part_at[0][1];
    const unsigned char* a2 = a + op.part_at[0][2];
    const unsigned char* b0 = b + op.part_at[1][0];
    const unsigned char* b1 = b + op.part_at[1][1];
    const unsigned char* b2 = b + op.part_at[1][2];
    const double s0 = op.scale[0], s1 = op.scale[1], s2 = op.scale[2];
    std::uint32_t* h = op.histogram.data();
    for (std::uint32_t x = 0; x < op.width; ++x) {
        const double d0 = double(int(a0[x]) - int(b0[x])) * s0;
        const double d1 = double(int(a1[x]) - int(b1[x])) * s1;
        const double d2 = double(int(a2[x]) - int(b2[x])) * s2;
        const double e2 = d0 * d0 + d1 * d1 + d2 * d2;
        const double e = std::sqrt(e2);
        op.sum += e;
        op.squares += e2;
        op.max = std::max(op.max, e);
        // Only large scale factors reach past the last bin; they are counted in it.
        const double bin = std::trunc(e + 0.5);
        ++h[bin < bins - 1 ? int(bin) : bins - 1];
    }
    op.count += op.width;
}

void report(const DEOp& op) {
    const double n = double(op.count);
    const double average = op.count > 0 ? op.sum / n : 0.0;
    // Rounding can leave the variance a hair below 0 where every difference is equal.
    const double variance = op.count > 0 ? std::max(0.0, op.squares / n - average * average) : 0.0;
    QEngFPrintf(stderr, "\n\n");
    QEngFPrintf(stderr, "Average Delta E: %lf\n", average);
    QEngFPrintf(stderr, "StdDev  Delta E: %lf\n", std::sqrt(variance));
    QEngFPrintf(stderr, "Maximum Delta E: %lf\n", op.max);
    QEngFPrintf(stderr, "Pixel Count:     %d\n", int(op.count));
    // Up to the bin the largest difference fell in: stopping at trunc(max), as bins were
    // once printed, left out the pixels of the top bin whenever max rounded up.
    const double top = std::trunc(op.max + 0.5);
    const int last = top < bins - 1 ? int(top) : bins - 1;
    std::string lines;
    for (int k = 0; k <= last; ++k) lines += std::to_string(k) + " " + std::to_string(op.histogram[std::size_t(k)]) + "\n";
    QEngPrintf("%s", lines.c_str());
}

int process(QEngState* st) {
    DEOp& op = op_of(st);
    void* data[2] = {};
    int bytes[2] = {}, lines[2] = {};
    for (int k = 0; k < 2; ++k)
        if (QEngGetChunk(st->inChunks, k, &data[k], &bytes[k], &lines[k]) != 1)
            return fail(st, msg::chunks, 0, "QEngDE:  Error getting input chunk %d.", k);
    if (lines[0] != lines[1])
        return fail(st, msg::processing, -1, "QEngDE:  Image 1 sent %d lines where image 2 sent %d.", lines[0], lines[1]);
    if (op.done || lines[0] <= 0) return 1;
    // Lines past what both chunks' bytes hold, or past the image, are not measured.
    std::size_t n = std::size_t(lines[0]);
    for (int k = 0; k < 2; ++k)
        n = std::min(n, data[k] != nullptr && bytes[k] > 0 ? std::size_t(bytes[k]) / op.scanline_bytes[k] : 0);
    n = std::min<std::size_t>(n, op.height - op.seen);
    const auto* a = static_cast<const unsigned char*>(data[0]);
    const auto* b = static_cast<const unsigned char*>(data[1]);
    for (std::size_t y = 0; y < n; ++y) measure_line(op, a + y * op.scanline_bytes[0], b + y * op.scanline_bytes[1]);
    op.seen += std::uint32_t(lines[0]) < op.height - op.seen ? std::uint32_t(lines[0]) : op.height - op.seen;
    if (op.seen >= op.height) {
        op.done = true;
        report(op);
    }
    return 1;
}

// The image's three 8-bit part lines: where each starts in a scanline, and the scanline's
// bytes. 1, or the refusal's code.
int lay_out(QEngState* st, const QEngHeaderStruct& h, int number, DEOp& op) {
    const std::uint64_t parts = std::uint64_t(h.imageParts) + h.maskParts + h.extraParts;
    if (parts > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "QEngDE:  Image %d has %llu parts; at most %d can be read.", number,
                    static_cast<unsigned long long>(parts), QENG_HDR_MAX_PARTS);
    for (unsigned k = 0; k < parts; ++k) {
        if (k < 3) {
            if (h.bitsPerSample[k] != 8)
                return fail(st, msg::input_format, -1, "QEngDE:  Image %d has bits[%u]=%u; 8 are measured.", number, k,
                            h.bitsPerSample[k]);
            if (h.bytesPerLine[k] < h.dims[0])
                return fail(st, msg::input_format, -1, "QEngDE:  Image %d has bytes[%u]=%u, fewer than its %u pixels.",
                            number, k, h.bytesPerLine[k], h.dims[0]);
            op.part_at[number - 1][k] = static_cast<std::size_t>(opkit::bytes_before(h, k));
        }
    }
    op.scanline_bytes[number - 1] = static_cast<std::size_t>(opkit::bytes_before(h, parts));
    return 1;
}

int init(DEOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    if (opkit::parse_args(argv, de_args, {{&op.has_input, &op.input}, {&op.nophoto}, {&op.has_scale, op.scale, op.scale + 1, op.scale + 2}}) !=
        1)
        return opkit::refuse(st, msg::arguments, "QEngDE:  Error parsing arguments.");
    if (!op.has_input || op.input == nullptr) return opkit::refuse(st, msg::headers, "QEngDE:  Requires input headers.");
    const int count = count_headers(op.input);
    if (count != 2) return fail(st, msg::headers, -1, "QEngDE:  Expected 2 headers but got %d.", count);
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    const QEngHeaderStruct& one = *headers[0];
    const QEngHeaderStruct& two = *headers[1];
    // The measure reads three part lines a scanline: with fewer it would read past them.
    if (one.imageParts != 3)
        return fail(st, msg::input_format, -1, "QEngDE:  Image 1 has %u image parts; 3 are measured.", one.imageParts);
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, one, first_shape, seen); r != 1) return r;
    const int n = 2;
    if (two.dimCount != one.dimCount)
        return fail(st, msg::input_format, -1, "QEngDE:  Image %d has dimensions %d, whilst image 1 has %d.", n,
                    int(two.dimCount), int(one.dimCount));
    for (int k = 0; k < 2; ++k)
        if (two.dims[k] != one.dims[k])
            return fail(st, msg::input_format, -1, "QEngDE:  Image %d has size[%d]=%d, whilst image 1 has %d.", n, k,
                        int(two.dims[k]), int(one.dims[k]));
    if (two.interleave != one.interleave)
        return fail(st, msg::input_format, -1, "QEngDE:  Image %d has different interleave than image 1.", n);
    if (!op.nophoto && two.photometry != one.photometry)
        return fail(st, msg::input_format, -1, "QEngDE:  Image %d has different photometry than image 1.", n);
    if (two.imageParts != one.imageParts)
        return fail(st, msg::input_format, -1, "QEngDE:  Image %d has %d image parts, whilst image 1 has %d", n,
                    int(two.imageParts), int(one.imageParts));
    for (unsigned k = 0; k < one.imageParts; ++k) {
        if (two.bitsPerSample[k] != one.bitsPerSample[k])
            return fail(st, msg::input_format, -1, "QEngDE:  Image %d has bits[%d]=%d, whilst image 1 has %d.", n, int(k),
                        int(two.bitsPerSample[k]), int(one.bitsPerSample[k]));
        if (two.bytesPerLine[k] != one.bytesPerLine[k])
            return fail(st, msg::input_format, -1, "QEngDE:  Image %d has bytes[%d]=%d, whilst image 1 has %d.", n, int(k),
                        int(two.bytesPerLine[k]), int(one.bytesPerLine[k]));
    }
    // Scanline interleave is what the measure reads.
    if (one.interleave != QENG_INTERLEAVE_SCANLINE)
        return opkit::refuse(st, msg::input_format, "QEngDE:  Images must be scanline interleaved.");
    if (const int r = lay_out(st, one, 1, op); r != 1) return r;
    if (const int r = lay_out(st, two, 2, op); r != 1) return r;
    op.width = one.dims[0];
    op.height = one.dims[1];
    if (!op.has_scale) {
        const bool lightness = one.photometry == QENG_COLOR_CIELAB || one.photometry == QENG_COLOR_CIELUV;
        op.scale[0] = lightness ? lightness_scale : 1.0;
        op.scale[1] = op.scale[2] = 1.0;
    }
    op.histogram.assign(bins, 0);
    op.inputs.attach(*st, 2);
    return 1;
}

}  // namespace
}  // namespace de

extern "C" IMGFORGE_API int QEngDE(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<de::DEOp>(state, "QEngDE", de::process, [&](de::DEOp& op) { return de::init(op, argv); });
}

namespace de {
extern const QEngFuncDesc descriptor = opkit::Describe("de", "QEngDE", QEngDE)
                                           .args(de_args)
                                           .bit_depths(de_depths)
                                           .inputs(2)
                                           .outputs(0)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .about("calculates delta E between two images", "file://${QE_RELEASE}/doc/xml/qeng/de.xml")
                                           .categories(de_categories);
}  // namespace de

}  // namespace imgforge::toolkit::analysis
