// The spot removal operation: wherever a small spot rectangle holds a pixel of the spot
// colour while the ring of the larger area rectangle around it holds none, the spot
// rectangle is painted with a replacement colour or with the average of the four pixels
// that touch the middles of its sides. A plain state that streams: it keeps as many rows
// as the area rectangle is high, in slots that rotate (rows are never moved inside the
// buffer), tests the oldest rows and passes them on as they leave. Exports the init point
// QEngSpot.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/filters/scanrows.h"
#include "qeng_argv.h"
#include "qeng_layout.h"

namespace imgforge::filters {
namespace {

constexpr int max_parts = QENG_HDR_MAX_PARTS;

struct SpotOp {
    opkit::ChunkOp c;
    int has_input;
    void* input;
    opkit::WindowArgs window_args;
    int has_size, size;
    int has_srect, srect_w, srect_h;
    int has_area, area;
    int has_arect, arect_w, arect_h;
    int blackspot, whitespot;
    int has_colorspot;
    opkit::List<int> colorspot;
    int useaverage;

    QEngWin win;
    int sw, sh, aw, ah, mx, my;
    unsigned image_parts;
    std::size_t offset[max_parts];  // of the image parts in a line
    int colour[max_parts];          // the spot colour; never matches outside 0..255
    unsigned char paint[max_parts];
    std::size_t row_bytes;
    int width, height;

    scanrows::Block block;               // ah rows
    engine_ptr<unsigned char*[]> slots;  // ah pointers into block, oldest first
    int emitted, buffered, read;
    bool full;
};

bool is_spot(const SpotOp& op, const unsigned char* row, int x) {
    for (unsigned p = 0; p < op.image_parts; ++p)
        if (int(row[op.offset[p] + std::size_t(x)]) != op.colour[p]) return false;
    return true;
}

bool any_spot(const SpotOp& op, int row_first, int row_end, int col_first, int col_end) {
    for (int r = row_first; r < row_end; ++r) {
        const unsigned char* row = op.slots[r];
        for (int x = col_first; x < col_end; ++x)
            if (is_spot(op, row, x)) return true;
    }
    return false;
}

// The spot test at every position of the rows in the slots, the area rectangle's top row
// being the oldest slot; a painting is seen by the positions after it.
void test_row(SpotOp& op) {
    const int sw = op.sw, sh = op.sh, aw = op.aw, mx = op.mx, my = op.my;
    for (int i = std::max(0, op.win.x - aw); i < op.win.x + op.win.width - 1 - aw; ++i) {
        const int sx = i + mx;
        if (!any_spot(op, my, my + sh, sx, sx + sw)) continue;
        if (any_spot(op, 0, my, i, i + aw) || any_spot(op, my, my + sh, i, sx) ||
            any_spot(op, my, my + sh, sx + sw, i + aw) || any_spot(op, my + sh, 2 * my + sh, i, i + aw))
            continue;
        for (unsigned p = 0; p < op.image_parts; ++p) {
            const std::size_t o = op.offset[p];
            unsigned char v = op.paint[p];
            if (op.useaverage) {
                const std::size_t mid_x = o + std::size_t(sx + sw / 2);
                const unsigned a = op.slots[my - 1][mid_x], b = op.slots[my + sh][mid_x];
                const unsigned char* mid = op.slots[my + sh / 2];
                const unsigned l = mid[o + std::size_t(sx - 1)], r = mid[o + std::size_t(sx + sw)];
                v = static_cast<unsigned char>((a + b + l + r) / 4);
            }
            for (int y = my; y < my + sh; ++y) std::memset(op.slots[y] + o + std::size_t(sx), v, std::size_t(sw));
        }
    }
}

int spot_process(QEngState* st) {
    auto& op = *reinterpret_cast<SpotOp*>(st);
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    out = QEngChunk{};
    if (op.c.in_list[0] == nullptr) return fail(st, msg::chunks, 0, "QEngSpot:  Error getting input chunk.");
    if (scanrows::check_chunk(st, "QEngSpot", in, op.row_bytes) != 1) return 0;
    if (in.lines == 0) return 1;

    // Rows past the image's height are not part of it.
    const int lines = std::min(in.lines, op.height - op.read);
    const std::size_t room = (std::size_t(op.buffered) + std::size_t(std::max(lines, 0))) * op.row_bytes;
    if (!opkit::reserve(op.c, std::max<std::size_t>(room, 1)))
        return fail(st, msg::allocation, 0, "QEngSpot:  Error growing the output buffer.");
    const unsigned char* src = in.data;
    int taken = 0, out_rows = 0;
    auto take = [&] {
        std::memcpy(op.slots[op.buffered], src + std::size_t(taken) * op.row_bytes, op.row_bytes);
        ++op.buffered;
        ++op.read;
        ++taken;
    };
    auto emit = [&] {
        std::memcpy(op.c.buffer + std::size_t(out_rows) * op.row_bytes, op.slots[0], op.row_bytes);
        std::rotate(op.slots.get(), op.slots.get() + 1, op.slots.get() + op.ah);
        --op.buffered;
        ++op.emitted;
        ++out_rows;
    };

    if (op.read == 0)
        while (op.buffered < op.ah - 1 && taken < lines) take();
    while (op.emitted < op.my && op.buffered > 0) emit();
    while (true) {
        if (!op.full) {
            if (taken == lines) break;
            take();
            op.full = op.buffered == op.ah;
        }
        if (op.full) {
            // The rows above the first area rectangle leave untested whatever the chunks
            // were, so the output does not depend on how the image was cut.
            if (op.emitted >= op.my && op.win.y < op.emitted && op.emitted < op.win.y + op.win.height - 1) test_row(op);
            emit();
            op.full = false;
        }
    }
    if (op.read == op.height || (in.flags & QENG_CHUNK_LAST) != 0) {
        while (op.buffered > 0) emit();
        op.read = op.height;
    }
    out.data = out_rows > 0 ? op.c.buffer : nullptr;
    out.bytes = int(std::size_t(out_rows) * op.row_bytes);
    out.lines = out_rows;
    if (op.read == op.height && op.buffered == 0) out.flags = QENG_CHUNK_LAST;
    return 1;
}

const char* const spot_args[] = {"input:h",  "window:wi",  "fwindow:wf", "size:i",       "srect:ii",    "area:i",
                                 "arect:ii", "blackspot:", "whitespot:", "colorspot:#i", "useaverage:", nullptr};
const char* const spot_categories[] = {"filter", nullptr};
// The tests and the painting read one byte a sample: listing 8 bits only lets automatic
// formatting narrow a 16-bit page, which the init refused.
const int spot_depths[] = {8, -1};

int spot_init(SpotOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngSpot";
    using opkit::refuse;
    auto& w = op.window_args;
    if (opkit::parse_args(argv, spot_args,
                          {{&op.has_input, &op.input},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&op.has_size, &op.size},
                           {&op.has_srect, &op.srect_w, &op.srect_h},
                           {&op.has_area, &op.area},
                           {&op.has_arect, &op.arect_w, &op.arect_h},
                           {&op.blackspot},
                           {&op.whitespot},
                           {&op.has_colorspot, &op.colorspot},
                           {&op.useaverage}}) != 1)
        return refuse(st, msg::arguments, "QEngSpot:  Error parsing arguments.");
    if (op.has_size && op.has_srect)
        return refuse(st, msg::arguments, "QEngSpot:  Error parsing arguments: Only one of size, rect expected\n");
    if (op.has_area && op.has_arect)
        return refuse(st, msg::arguments, "QEngSpot:  Error parsing arguments: only one of area, arect expected\n");
    if ((op.has_colorspot ? 1 : 0) + (op.blackspot ? 1 : 0) + (op.whitespot ? 1 : 0) > 1)
        return refuse(
            st, msg::arguments, "QEngSpot:  Error parsing arguments: only one of blackspot, whitespot or colorspot expected\n");
    const int count = op.colorspot.count();
    if (op.has_colorspot && count % 2 != 0 && !op.useaverage)
        return refuse(st, msg::arguments,
                      "QEngSpot:  Error parsing arguments: incorrect number of values supplied with colorspot "
                      "arguement. \n");

    int sw = op.has_size ? op.size : op.has_srect ? op.srect_w : 0;
    int sh = op.has_size ? op.size : op.has_srect ? op.srect_h : 0;
    int aw = op.has_area ? op.area : op.has_arect ? op.arect_w : 0;
    int ah = op.has_area ? op.area : op.has_arect ? op.arect_h : 0;
    // A negative rectangle is as empty as none; a huge one is refused before it is sized.
    sw = std::max(sw, 0);
    sh = std::max(sh, 0);
    if (sw > 0xffff || sh > 0xffff || aw > 0xffff || ah > 0xffff)
        return refuse(st, msg::arguments, "QEngSpot:  Error parsing arguments: rectangle larger than 65535\n");
    aw = std::max(aw, sw + 2);
    ah = std::max(ah, sh + 2);
    if ((aw - sw) % 2 != 0) ++aw;
    if ((ah - sh) % 2 != 0) ++ah;
    op.sw = sw;
    op.sh = sh;
    op.aw = aw;
    op.ah = ah;
    op.mx = (aw - sw) / 2;
    op.my = (ah - sh) / 2;

    if (!op.has_input || op.input == nullptr) return refuse(st, msg::headers, "QEngSpot:  Requires input headers.");
    if (const int got = scanrows::header_count(op.has_input, op.input); got != 1)
        return fail(st, msg::headers, -1, "QEngSpot:  Expected 1 headers but got %d.", got);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(op.input)[0];
    if (!scanrows::raster_kind(*in)) return refuse(st, msg::input_format, "Image is non-QEngine type");
    if (in->interleave != QENG_INTERLEAVE_SCANLINE)
        return refuse(st, msg::input_format, "QEngSpot: Input image must be scanline interleaved.");
    if (in->compression != 0) return refuse(st, msg::input_format, "QEngSpot: Input image must be uncompressed.");
    scanrows::Planes planes;
    if (!scanrows::planes_of(*in, planes)) return refuse(st, msg::input_format, "QEngSpot: Input image has too many parts.");
    // The tests and the painting read one byte a sample.
    if (!scanrows::image_parts_hold(*in, 8))
        return refuse(st, msg::input_format, "QEngSpot: Input image parts must be 8 bits a sample.");
    op.width = int(std::min<std::uint32_t>(scanrows::width_of(*in), 0x7fffffff));
    op.height = int(std::min<std::uint32_t>(scanrows::height_of(*in), 0x7fffffff));
    op.win = scanrows::rows_window(w, op.width, op.height, *in);

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "QEngSpot:  Error creating output headers.");
    op.c.headers[0] = out;

    op.image_parts = in->imageParts;
    if (op.has_colorspot) {
        if (count / 2 > int(op.image_parts))
            return refuse(
                st, msg::arguments, "QEngSpot:  Error parsing arguments: too many values supplied with colorspot arguement\n");
        // A shorter list would leave parts without a colour to seek or to paint.
        if (count < int(op.image_parts) || (!op.useaverage && count / 2 < int(op.image_parts)))
            return refuse(
                st, msg::arguments, "QEngSpot:  Error parsing arguments: too few values supplied with colorspot argument\n");
    }
    for (unsigned p = 0; p < op.image_parts; ++p) {
        op.offset[p] = planes.offset[p];
        if (op.blackspot) {
            op.colour[p] = 0;
            op.paint[p] = 255;
        } else if (!op.has_colorspot) {
            op.colour[p] = 255;
            op.paint[p] = 0;
        } else {
            op.colour[p] = op.colorspot[int(p)];
            op.paint[p] = op.useaverage ? 0 : static_cast<unsigned char>(op.colorspot[count / 2 + int(p)] & 0xff);
        }
    }

    op.row_bytes = planes.line_bytes;
    op.block = scanrows::new_block(std::size_t(ah) * op.row_bytes);
    op.slots.reset(static_cast<unsigned char**>(qeng_internal_calloc(std::size_t(ah), sizeof(unsigned char*))));
    if (!op.block || !op.slots) return refuse(st, msg::allocation, "QEngSpot:  Error allocating the row buffer.");
    for (int k = 0; k < ah; ++k) op.slots[k] = op.block.get() + std::size_t(k) * op.row_bytes;
    if (!opkit::reserve(op.c, std::max<std::size_t>(2 * op.row_bytes, 1)))
        return refuse(st, msg::allocation, "QEngSpot:  Error creating output chunks.");
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngSpot(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<SpotOp>(state, spot_process, [&](SpotOp& op) { return spot_init(op, argv); });
}

extern const QEngFuncDesc spot_descriptor =
    opkit::Describe("spot", "QEngSpot", QEngSpot)
        .args(spot_args)
        .bit_depths(spot_depths)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .about("localized spot removal", "file://${QE_RELEASE}/doc/xml/qeng/spot.xml")
        .categories(spot_categories);

}  // namespace imgforge::filters
