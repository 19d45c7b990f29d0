// The bitblt operation (QEngBitBLT) on the multiple-input vector shape: a rectangle of the
// source (input 1) copied onto the destination (input 0), optionally leaving the
// destination where the source holds the transparent colour.
//
// The destination flows through line by line; source lines above the rectangle are
// skipped first, then each output row inside the rectangle takes the next source line.
// Rows are planes of samples packed from the most significant bit: one plane of
// interleaved samples for pixel interleave, one plane per separation otherwise. Without a
// transparent colour, and with "doasm", each plane's rectangle moves as one run of bits
// (the core's row helpers); the other transparent paths look at every pixel.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "core/rows.h"
#include "flow/paths.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_pathops.h"
#include "qeng_shape.h"

namespace imgforge::flow_paths {
namespace {

// Each image's shape: its sides are counted in an int.
const opkit::InputRules bitblt_shape =
    opkit::InputRules().dimensions_text("Unsupported image layout.", {false, true, 0x7fffffffu});

const char* const bitblt_args[] = {"position:ii", "offset:ii", "size:ii", "doasm:", "transparent:#i", "input:h", nullptr};
const char* const bitblt_categories[] = {"dataflow", nullptr};

struct Plane {
    std::size_t dst_offset = 0, src_offset = 0;  // of the plane row within its line
};

struct BlitPlan {
    unsigned depth = 8;
    std::size_t samples = 1;  // per pixel within a plane
    std::vector<Plane> planes;
    std::size_t dst_line = 0, src_line = 0;
    std::size_t pos_x = 0, pos_y = 0, off_x = 0, off_y = 0;
    std::size_t width = 0, height = 0;  // of the rectangle, clipped
    bool transparent = false;
    std::vector<unsigned> colour;  // one value per separation
    std::size_t compared = 1;      // values compared per pixel
    std::uint64_t skip = 0;        // source rows still to skip
    std::uint64_t row = 0;         // output rows of this image
    QEngHeaderStruct* inputs[3] = {nullptr, nullptr, nullptr};
    QEngHeaderStruct* outputs[2] = {nullptr, nullptr};
};

struct BlitOp {
    opkit::OpHead head;
    opkit::Owned<BlitPlan> plan;
};

int begin_image(QEBase* b) {
    BlitPlan& p = *opkit::op_of<BlitOp>(b).plan;
    // Every image of the streams gets the same rectangle.
    p.skip = p.off_y;
    p.row = 0;
    return 1;
}

bool is_transparent(const BlitPlan& p, const unsigned* values) {
    for (std::size_t k = 0; k < p.compared; ++k)
        if (values[k] != p.colour[k]) return false;
    return true;
}

using RowMaker = void (*)(const BlitPlan& p, const unsigned char* dst, const unsigned char* src, unsigned char* out);

void run_row(const BlitPlan& p, const unsigned char* dst, const unsigned char* src, unsigned char* out) {
    std::memcpy(out, dst, p.dst_line);
    const std::size_t unit = p.samples * p.depth;
    // With a transparent colour (1 bit, one plane) the run is ANDed on: only the source's
    // 0 bits paint.
    for (const Plane& pl : p.planes) {
        if (p.transparent)
            and_bit_run(src + pl.src_offset, p.off_x * unit, out + pl.dst_offset, p.pos_x * unit, p.width * unit);
        else
            copy_bit_run(src + pl.src_offset, p.off_x * unit, out + pl.dst_offset, p.pos_x * unit, p.width * unit);
    }
}

// Pixel interleave, one plane: samples of a pixel lie side by side.
void pixel_row(const BlitPlan& p, const unsigned char* dst, const unsigned char* src, unsigned char* out) {
    if (!p.transparent) return run_row(p, dst, src, out);
    std::memcpy(out, dst, p.dst_line);
    const std::size_t n = p.samples;
    const unsigned d = p.depth;
    unsigned values[QENG_HDR_MAX_PARTS];
    for (std::size_t x = 0; x < p.width; ++x) {
        const std::size_t from = (p.off_x + x) * n, to = (p.pos_x + x) * n;
        for (std::size_t k = 0; k < n; ++k) values[k] = row_sample(src, from + k, d);
        if (p.transparent && is_transparent(p, values)) continue;
        for (std::size_t k = 0; k < n; ++k) set_row_sample(out, to + k, d, values[k]);
    }
}

// Separate planes: a pixel's samples are gathered across the planes.
void plane_row(const BlitPlan& p, const unsigned char* dst, const unsigned char* src, unsigned char* out) {
    if (!p.transparent) return run_row(p, dst, src, out);
    std::memcpy(out, dst, p.dst_line);
    const unsigned d = p.depth;
    unsigned values[QENG_HDR_MAX_PARTS];
    const std::size_t n = p.planes.size();
    for (std::size_t x = 0; x < p.width; ++x) {
        for (std::size_t k = 0; k < n; ++k) values[k] = row_sample(src + p.planes[k].src_offset, p.off_x + x, d);
        if (p.transparent && is_transparent(p, values)) continue;
        for (std::size_t k = 0; k < n; ++k) set_row_sample(out + p.planes[k].dst_offset, p.pos_x + x, d, values[k]);
    }
}

template <RowMaker make_row>
int blit_work(QEBase* b, unsigned char*** in_lines, unsigned* in_counts, unsigned* /*in_held*/, unsigned* in_consumed,
              unsigned char*** out_lines, unsigned* out_counts, unsigned* /*out_held*/, unsigned* out_produced) {
    BlitPlan& p = *opkit::op_of<BlitOp>(b).plan;
    const unsigned dst_lines = in_counts[0], src_lines = in_counts[1];
    const unsigned skipped = unsigned(std::min<std::uint64_t>(p.skip, src_lines));
    p.skip -= skipped;
    in_consumed[1] = skipped;
    // A source image that ends before the rectangle does leaves the destination as it is
    // for the rows it lacks, rather than holding the destination back for ever.
    int src_ended = 0;
    if (b->inputImageEnded != nullptr) b->inputImageEnded(b, 1, &src_ended);
    if (p.skip > 0 && !src_ended) return 1;
    unsigned produced = 0, used = 0;
    const std::uint64_t top = p.pos_y, bottom = p.pos_y + p.height;
    while (produced < dst_lines && produced < out_counts[0]) {
        const bool inside = p.row >= top && p.row < bottom;
        if (inside && p.skip == 0 && skipped + used < src_lines) {
            make_row(p, in_lines[0][produced], in_lines[1][skipped + used], out_lines[0][produced]);
            ++used;
        } else if (inside && !src_ended) {
            break;
        } else {
            std::memcpy(out_lines[0][produced], in_lines[0][produced], p.dst_line);
        }
        ++produced;
        ++p.row;
    }
    in_consumed[0] = produced;
    in_consumed[1] = skipped + used;
    out_produced[0] = produced;
    int ended = 0;
    // A destination image may end short of its header's line count, or have none.
    if (b->inputImageEnded != nullptr && b->inputImageEnded(b, 0, &ended) == 1 && ended && produced == dst_lines &&
        b->finishOutputImage != nullptr)
        b->finishOutputImage(b, 0);
    return 1;
}

struct Layout {
    int seps = 0;
    std::vector<Plane> planes;  // offsets only, of this image
    std::size_t line = 0;
};

bool layout_of(const QEngHeaderStruct& h, unsigned depth, Layout& l) {
    const std::uint64_t parts = std::uint64_t{h.imageParts} + h.maskParts + h.extraParts;
    if (parts < 1 || parts > QENG_HDR_MAX_PARTS || h.compression != 0 || !opkit::takes_dimensions({false, true}, h))
        return false;
    l.seps = int(parts);
    const bool pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    if (!pixel && h.interleave != QENG_INTERLEAVE_SCANLINE && h.interleave != QENG_INTERLEAVE_FRAME) return false;
    const std::uint64_t samples = pixel ? parts : 1;
    const std::uint64_t need = (std::uint64_t(h.dims[0]) * samples * depth + 7) / 8;
    for (std::uint64_t s = 0; s < (pixel ? 1 : parts); ++s) {
        // Every sample read or written lies inside its plane's row.
        if (h.bytesPerLine[s] < need) return false;
        Plane pl;
        pl.dst_offset = pl.src_offset = std::size_t(opkit::bytes_before(h, s));
        l.planes.push_back(pl);
    }
    const std::uint64_t at = opkit::bytes_before(h, pixel ? 1 : parts);
    if (at > 0x7fffffffu) return false;
    l.line = std::size_t(at);
    return true;
}

int set_up(BlitOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int has_pos = 0, px = 0, py = 0, has_off = 0, ox = 0, oy = 0, has_size = 0, sw = 0, sh = 0, doasm = 0;
    int has_tr = 0, tr_count = 0, has_input = 0;
    int* tr_values = nullptr;
    void* list_word = nullptr;
    const int parsed = opkit::parse_args(argv, bitblt_args,
                                         {{&has_pos, &px, &py},
                                          {&has_off, &ox, &oy},
                                          {&has_size, &sw, &sh},
                                          {&doasm},
                                          {&has_tr, &tr_count, &tr_values},
                                          {&has_input, &list_word}});
    const engine_ptr<int> tr_owner(tr_values);
    if (parsed != 1) return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    if (!has_pos) return opkit::refuse(st, msg::input_format, "Position must be given.");
    auto** list = static_cast<QEngHeaderStruct**>(list_word);
    if (!has_input || list == nullptr || list[0] == nullptr || list[1] == nullptr || list[2] != nullptr)
        return opkit::refuse(st, msg::headers, "Requires two input headers.");
    const QEngHeaderStruct& dst = *list[0];
    const QEngHeaderStruct& src = *list[1];
    const std::uint64_t dst_parts = std::uint64_t{dst.imageParts} + dst.maskParts + dst.extraParts;
    const std::uint64_t src_parts = std::uint64_t{src.imageParts} + src.maskParts + src.extraParts;
    if (dst_parts != src_parts) return opkit::refuse(st, msg::io, "Number of separations in each image are not the same.");
    if (dst.interleave != src.interleave) return opkit::refuse(st, msg::io, "Image interleaves are not the same.");
    // The source is read at the destination's depth, so the two must agree.
    for (std::uint64_t s = 0; s < std::min<std::uint64_t>(dst_parts, QENG_HDR_MAX_PARTS); ++s)
        if (dst.bitsPerSample[s] != src.bitsPerSample[s])
            return opkit::refuse(st, msg::io, "Bit depths of the images are not the same.");
    for (const QEngHeaderStruct* h : {&dst, &src}) {
        opkit::Layout seen;
        if (const int r = opkit::accept(st, nullptr, *h, bitblt_shape, seen); r != 1) return r;
    }
    const std::int64_t dw = dst.dims[0], dh = dst.dims[1], swid = src.dims[0], shei = src.dims[1];

    // Negative offsets and positions would address samples before the line.
    if (ox < 0 || oy < 0) return opkit::refuse(st, msg::processing, "Invalid dimensions/offsets for blitted image.");
    std::int64_t w = swid - ox, h = shei - oy;
    if (w < 0 || h < 0) return opkit::refuse(st, msg::processing, "Invalid dimensions/offsets for blitted image.");
    if (has_size) {
        if (sw < 0 || sh < 0 || w < sw || h < sh)
            return opkit::refuse(st, msg::processing, "Invalid dimensions/offsets for blitted image.");
        w = sw;
        h = sh;
    }

    auto plan = std::make_unique<BlitPlan>();
    BlitPlan& p = *plan;
    const std::size_t seps = std::size_t(dst_parts);
    if (src.photometry == QENG_COLOR_BUILD_MAP) {
        int value = 0, count = 1;
        if (QEHdrGetHeaderInts(src.rest, "Photometry", "transparency", &value, &count) == 1 && count >= 1) {
            p.transparent = true;
            p.colour.assign(seps, unsigned(value));
        }
    }
    if (has_tr && tr_count > 0 && tr_values != nullptr) {
        p.transparent = true;
        p.colour.assign(seps, 0);
        for (std::size_t s = 0; s < seps; ++s)
            p.colour[s] = unsigned(tr_values[std::min<std::size_t>(s, std::size_t(tr_count) - 1)]);
    }
    p.depth = dst.bitsPerSample[0];
    if (doasm && p.transparent && (p.depth != 1 || seps != 1))
        return opkit::refuse(st, msg::inner_operation, "Cannot do assembly with transparent color with anything other than 1 bit per pixel.");
    if (p.depth != 1 && p.depth != 2 && p.depth != 4 && p.depth != 8)
        return opkit::refuse(st, msg::inner_operation, "Only 1, 2, 4, 8 bits supported.");
    if (px < 0 || py < 0 || px > dw || py > dh) return opkit::refuse(st, msg::inner_operation, "Invalid position.");
    w = std::min<std::int64_t>(w, dw - px);
    h = std::min<std::int64_t>(h, dh - py);

    Layout dl, sl;
    if (!layout_of(dst, p.depth, dl) || !layout_of(src, p.depth, sl)) return opkit::refuse(st, msg::input_format, "Unsupported image layout.");
    const bool pixel = dst.interleave == QENG_INTERLEAVE_PIXEL;
    p.samples = pixel ? seps : 1;
    for (std::size_t k = 0; k < dl.planes.size(); ++k) {
        Plane pl;
        pl.dst_offset = dl.planes[k].dst_offset;
        pl.src_offset = sl.planes[k].src_offset;
        p.planes.push_back(pl);
    }
    p.dst_line = dl.line;
    p.src_line = sl.line;
    p.pos_x = std::size_t(px);
    p.pos_y = std::size_t(py);
    p.off_x = std::size_t(ox);
    p.off_y = std::size_t(oy);
    p.width = std::size_t(w);
    p.height = std::size_t(h);
    p.compared = std::min<std::size_t>(seps, 4);
    p.skip = p.off_y;

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, &dst);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input headers.");
    if (doasm)
        op.head.base.workCallback.mvimvo = blit_work<run_row>;
    else if (pixel)
        op.head.base.workCallback.mvimvo = blit_work<pixel_row>;
    else
        op.head.base.workCallback.mvimvo = blit_work<plane_row>;
    p.inputs[0] = list[0];
    p.inputs[1] = list[1];
    p.outputs[0] = out;
    op.plan = std::move(plan);
    return QEBase_MVIMVO(&op.head.base, op.plan->inputs, 2, op.plan->outputs, 1);
}

}  // namespace
}  // namespace imgforge::flow_paths

using namespace imgforge;

extern "C" IMGFORGE_API int QEngBitBLT(QEngArgv argv, QEngState** state) {
    return opkit::run_op<flow_paths::BlitOp>(state, "bitblt", {flow_paths::begin_image},
                                             [&](flow_paths::BlitOp& op) { return flow_paths::set_up(op, argv); });
}

namespace imgforge::flow_paths {

// The raster operations blit 1, 2, 4 or 8 bits; listed, so that automatic formatting makes
// them of a deeper page.
const int bitblt_depths[] = {1, 2, 4, 8, -1};

extern const QEngFuncDesc bitblt_descriptor = opkit::Describe("bitblt", "QEngBitBLT", QEngBitBLT)
                                           .args(bitblt_args)
                                           .bit_depths(bitblt_depths)
                                           .inputs(2)
                                           .outputs(1)
                                           .synchronous(false)
                                           .about("bit block transfer - blits one image upon another",
                                                  "file://${QE_RELEASE}/doc/xml/qeng/bitblt.xml")
                                           .categories(bitblt_categories);

}  // namespace imgforge::flow_paths
