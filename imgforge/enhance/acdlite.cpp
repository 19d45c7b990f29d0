// The currency detection operation "acdlite": holds a colour page whole, hands it to the
// detection core once its last line has arrived, and then sends it on in bands of 10
// lines, stamped with the VOID pattern when the core found a banknote and otherwise byte
// for byte as it came. Mask and extra parts are held apart from the image parts, which the
// core reads and stamps, and pass untouched. Exports the init point QEngACDLite.
//
// It keeps a copier lawful, so it fails closed: when the detection fails the page is not
// sent at all.
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "core/checked.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "enhance/acd.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"

namespace imgforge::enhance {
namespace {

using Buffer = opkit::Handle<unsigned char, qeng_internal_free>;

constexpr int band_lines = 10;

struct AcdOp {
    opkit::ChunkOp c;
    int has_resolution;
    int resolution;
    int has_input;
    void* input;
    std::int64_t width, height;
    unsigned image_parts, total_parts;
    int photometry;
    bool flip, pixel;
    std::size_t image_line_bytes;  // one buffered line of the image parts
    std::size_t input_line_bytes;  // one line as it comes and goes
    std::size_t image_stride;
    std::size_t extra_line_bytes;  // one buffered line of the mask and extra parts (and any pad)
    std::size_t plane_bytes;       // bytes per line of one plane row, as the core takes it
    Buffer image, extra;
    std::int64_t lines_in, lines_out;
};

// The input's shape, checked where the operation first reads it.
const opkit::InputRules acdlite_shape =
    opkit::InputRules().dimensions_text("QEngACDLite:  Expected a two-dimensional image.");

const char* const acdlite_args[] = {"resolution:i", "input:h", nullptr};
const char* const acdlite_spaces[] = {"rgbLinear", "cielab", nullptr};
const int acdlite_depths[] = {8, -1};
const char* const acdlite_categories[] = {"analyzers", nullptr};

AcdOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<AcdOp*>(st)); }

int fail_closed(QEngState*) { return -1; }

// Moves one line between its form on the stream and the two buffers: into them when
// taking, out of them when sending. Pixel-interleaved lines keep their pad after the
// packed extra samples, so a line leaves as it came.
void move_line(const AcdOp& op, unsigned char* line, unsigned char* image, unsigned char* extra, bool taking) {
    const auto move = [taking](unsigned char* stream, unsigned char* held, std::size_t n) {
        if (taking)
            std::memcpy(held, stream, n);
        else
            std::memcpy(stream, held, n);
    };
    if (!op.pixel) {
        move(line, image, op.image_line_bytes);
        if (op.extra_line_bytes != 0) move(line + op.image_line_bytes, extra, op.extra_line_bytes);
        return;
    }
    const unsigned ip = op.image_parts, xp = op.total_parts - op.image_parts;
    if (xp == 0) {
        move(line, image, op.image_stride);
        line += op.image_stride;
    } else {
        for (std::int64_t x = 0; x < op.width; ++x, line += ip + xp, image += ip, extra += xp) {
            move(line, image, ip);
            move(line + ip, extra, xp);
        }
    }
    const std::size_t pad = op.input_line_bytes - std::size_t(op.width) * op.total_parts;
    if (pad != 0) move(line, extra, pad);
}

int send_bands(QEngState* st) {
    AcdOp& op = op_of(st);
    const std::int64_t band = std::min<std::int64_t>(band_lines, op.height - op.lines_out);
    op.c.out_chunk = QEngChunk{};
    if (band <= 0) return 1;
    if (op.c.buffer == nullptr && !opkit::reserve(op.c, std::size_t(band) * op.input_line_bytes))
        return fail(st, msg::allocation, -1, "QEngACDLite:  Error creating output mask + omega buffer.");
    for (std::int64_t k = 0; k < band; ++k) {
        const std::size_t y = std::size_t(op.lines_out + k);
        move_line(op, op.c.buffer + std::size_t(k) * op.input_line_bytes, op.image.get() + y * op.image_line_bytes,
                  op.extra ? op.extra.get() + y * op.extra_line_bytes : nullptr, false);
    }
    op.c.out_chunk.data = op.c.buffer;
    op.c.out_chunk.bytes = int(std::size_t(band) * op.input_line_bytes);
    op.c.out_chunk.lines = int(band);
    op.lines_out += band;
    return 1;
}

int take_lines(QEngState* st) {
    AcdOp& op = op_of(st);
    op.c.out_chunk = QEngChunk{};
    const QEngChunk* in = st->inChunks != nullptr ? st->inChunks[0] : nullptr;
    if (in == nullptr || in->lines < 0) return fail(st, msg::chunks, 0, "QEngACDLite:  Error getting input chunk.");
    // Lines past the image's height are dropped.
    const std::int64_t n = std::min<std::int64_t>(in->lines, op.height - op.lines_in);
    if (n > 0 && (in->data == nullptr || in->bytes < 0 || std::size_t(in->bytes) < std::size_t(n) * op.input_line_bytes))
        return fail(st, msg::chunks, 0, "QEngACDLite:  Error getting input chunk.");
    for (std::int64_t k = 0; k < n; ++k) {
        const std::size_t y = std::size_t(op.lines_in + k);
        move_line(op, in->data + std::size_t(k) * op.input_line_bytes, op.image.get() + y * op.image_line_bytes,
                  op.extra ? op.extra.get() + y * op.extra_line_bytes : nullptr, true);
    }
    op.lines_in += std::max<std::int64_t>(n, 0);
    if (op.lines_in < op.height) return 1;

    const int found = enhance::acd::orv_ACD(op.resolution, op.width, op.height, int(op.image_parts),
                                            std::int64_t(op.plane_bytes), op.flip ? "LRBT" : "LRTB",
                                            op.pixel ? "pixel" : "scanline", op.photometry, op.image.get());
    if (found < 0) {
        // The page may show a banknote that was not looked for: it is not sent.
        st->processPoint = fail_closed;
        return fail(st, msg::processing, -1, "QEngACDLite:  ACDLite internal error.");
    }
    st->processPoint = send_bands;
    return 1;
}

int process(QEngState* st) {
    return engine_guard(st, [st]() { return take_lines(st); });
}

int init(AcdOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngACDLite";
    op.resolution = 100;
    if (opkit::parse_args(argv, acdlite_args, {{&op.has_resolution, &op.resolution}, {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngACDLite:  Error parsing arguments.");
    if (op.resolution < 1) return fail(st, msg::arguments, -1, "QEngACDLite:  Invalid resolution (%d).", op.resolution);
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    if (!op.has_input || headers == nullptr) return opkit::refuse(st, msg::headers, "QEngACDLite:  Requires input headers.");
    int count = 0;
    while (headers[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "QEngACDLite:  Expected 1 headers but got %d.", count);
    const QEngHeaderStruct& in = *headers[0];

    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, in, acdlite_shape, seen); r != 1) return r;
    op.width = in.dims[0];
    op.height = in.dims[1];
    op.image_parts = in.imageParts;
    const std::uint64_t total = std::uint64_t(in.imageParts) + in.maskParts + in.extraParts;
    if (in.photometry != QENG_COLOR_RGB_LINEAR && in.photometry != QENG_COLOR_CIELAB)
        return fail(st, msg::input_format, -1, "QEngACDLite:  Unsupported photometry (%d).", in.photometry);
    op.photometry = in.photometry;
    if (in.interleave != QENG_INTERLEAVE_SCANLINE && in.interleave != QENG_INTERLEAVE_PIXEL)
        return fail(st, msg::input_format, -1, "QEngACDLite:  Unknown interleave (%d).", in.interleave);
    op.pixel = in.interleave == QENG_INTERLEAVE_PIXEL;
    if (in.compression != 0) return opkit::refuse(st, msg::input_format, "QEngACDLite:  Expected uncompressed data.");
    // The core reads three planes; another count has no colour it could analyse.
    if (in.imageParts != 3)
        return fail(st, msg::input_format, -1, "QEngACDLite:  Expected 3 image parts but got %u.", in.imageParts);
    if (total > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "QEngACDLite:  Too many parts (%llu).", static_cast<unsigned long long>(total));
    op.total_parts = unsigned(total);
    for (unsigned k = 0; k < op.total_parts; ++k)
        if ((k < op.image_parts || op.pixel) && in.bitsPerSample[k] != 8)
            return fail(st, msg::input_format, -1, "QEngACDLite:  Unsupported bits per sample (%u).", in.bitsPerSample[k]);

    const std::uint64_t w = in.dims[0];
    if (op.pixel) {
        op.input_line_bytes = in.bytesPerLine[0];
        op.image_stride = std::size_t(w * op.image_parts);
        op.image_line_bytes = op.image_stride;
        op.plane_bytes = op.image_stride;
        if (op.input_line_bytes < w * op.total_parts)
            return opkit::refuse(st, msg::input_format, "QEngACDLite:  Line bytes do not hold the pixels.");
        op.extra_line_bytes = op.input_line_bytes - op.image_stride;
    } else {
        // The core takes the image parts as equal rows of one length.
        for (unsigned k = 0; k < op.total_parts; ++k)
            if (in.bytesPerLine[k] < (k < op.image_parts ? w : 1) ||
                (k < op.image_parts && in.bytesPerLine[k] != in.bytesPerLine[0]))
                return opkit::refuse(st, msg::input_format, "QEngACDLite:  Line bytes do not hold the pixels.");
        op.plane_bytes = in.bytesPerLine[0];
        op.image_line_bytes = std::size_t(op.image_parts) * op.plane_bytes;
        op.image_stride = op.image_line_bytes;
        op.extra_line_bytes =
            static_cast<std::size_t>(opkit::bytes_before(in, op.total_parts) - opkit::bytes_before(in, op.image_parts));
        op.input_line_bytes = op.image_line_bytes + op.extra_line_bytes;
    }
    // An output band's byte count is an int.
    if (!checked_size(op.input_line_bytes, band_lines, 0, 0x7fffffff))
        return opkit::refuse(st, msg::input_format, "QEngACDLite:  Line bytes do not hold the pixels.");
    // The working copy is 100 / resolution times the page; past its largest side the
    // resolution cannot be the page's.
    const double scale = 100.0 / op.resolution;
    if (scale * double(op.width) >= double(acd::max_working_side + 1) ||
        scale * double(op.height) >= double(acd::max_working_side + 1))
        return fail(st, msg::arguments, -1, "QEngACDLite:  Invalid resolution (%d).", op.resolution);

    const char* orientation = in.rest != nullptr ? QEHdrGetHeaderParam(in.rest, "Raster", "orientation") : nullptr;
    op.flip = orientation != nullptr && strcasecmp(orientation, "LRBT") == 0;

    const auto image_bytes = checked_size(std::uint64_t(op.height), op.image_line_bytes);
    if (image_bytes) op.image.reset(static_cast<unsigned char*>(qeng_internal_calloc(1, std::size_t(*image_bytes))));
    if (!op.image) return opkit::refuse(st, msg::allocation, "QEngACDLite:  Error creating input image buffer.");
    if (op.extra_line_bytes != 0) {
        const auto extra_bytes = checked_size(std::uint64_t(op.height), op.extra_line_bytes);
        if (extra_bytes) op.extra.reset(static_cast<unsigned char*>(qeng_internal_calloc(1, std::size_t(*extra_bytes))));
        if (!op.extra) return opkit::refuse(st, msg::allocation, "QEngACDLite:  Error creating input mask + omega buffer.");
    }
    op.c.headers[0] = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (op.c.headers[0] == nullptr) return opkit::refuse(st, msg::allocation, "QEngACDLite:  Error creating output headers.");
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngACDLite(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<AcdOp>(state, process, [&](AcdOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc acdlite_descriptor =
    opkit::Describe("acdlite", "QEngACDLite", QEngACDLite)
        .args(acdlite_args)
        .color_spaces(acdlite_spaces)
        .bit_depths(acdlite_depths)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .about("automatic currency detection", "file://${QE_RELEASE}/doc/xml/qeng/acdlite.xml")
        .categories(acdlite_categories);

}  // namespace imgforge::enhance
