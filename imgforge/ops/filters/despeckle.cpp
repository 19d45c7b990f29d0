// The colour despeckle operation: small specks of a three-part colour image are painted
// with the colour of the nearly uniform square frame around them. A plain state that
// streams in blocks of 8 rows: each block is cleaned, its first 7 rows are handed on and
// its 8th, which the cleaning never changes, starts the next block. Exports the init point
// QEngDespeckle.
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

constexpr int block_rows = 8;
// A square of side k + 2 must fit the block's 8 rows.
constexpr int largest_speck = block_rows - 2;

struct DespeckleOp {
    opkit::ChunkOp c;
    int has_input;
    void* input;
    opkit::WindowArgs window_args;
    int has_size, size;

    QEngWin win;
    int width, height;
    std::size_t plane[3];  // offsets of the three image parts in a line
    std::size_t row_bytes;
    scanrows::Block ring;   // 8 rows as they came
    scanrows::Block block;  // the copy that is cleaned
    int first_row;          // image row of the ring's first row
    int held;               // rows in the ring
    int received;
};

// Cleans one block of 8 rows (row r at rows + r * stride): squares of side k + 2 whose frame
// is uniform within 10% paint the pixels of their inner rows that differ by more than 2%.
// Squares are visited k, then row, then column ascending; each change is seen by the
// squares after it.
void clean_block(const DespeckleOp& op, unsigned char* rows) {
    const int w = op.width;
    const std::size_t stride = op.row_bytes;
    auto at = [&](int r, int p) { return rows + std::size_t(r) * stride + op.plane[p]; };
    for (int k = 1; k <= std::min(op.size, largest_speck); ++k) {
        const int side = k + 2;
        const int count = 4 * (k + 1);
        for (int r = 0; r + side <= block_rows; ++r) {
            for (int c = 0; c + side <= w; ++c) {
                int ref[3];
                for (int p = 0; p < 3; ++p) {
                    const unsigned char* top = at(r, p) + c;
                    const unsigned char* bottom = at(r + k + 1, p) + c;
                    int sum = 0;
                    for (int x = 0; x < side; ++x) sum += top[x] + bottom[x];
                    for (int y = r + 1; y <= r + k; ++y) sum += at(y, p)[c] + at(y, p)[c + k + 1];
                    ref[p] = sum / count;
                }
                bool uniform = true;
                for (int p = 0; p < 3 && uniform; ++p) {
                    const double lo = 0.9 * ref[p], hi = 1.1 * ref[p];
                    auto in_band = [&](unsigned v) { return double(v) >= lo && double(v) <= hi; };
                    const unsigned char* top = at(r, p) + c;
                    const unsigned char* bottom = at(r + k + 1, p) + c;
                    for (int x = 0; x < side && uniform; ++x) uniform = in_band(top[x]) && in_band(bottom[x]);
                    for (int y = r + 1; y <= r + k && uniform; ++y)
                        uniform = in_band(at(y, p)[c]) && in_band(at(y, p)[c + k + 1]);
                }
                if (!uniform) continue;
                double lo[3], hi[3];
                for (int p = 0; p < 3; ++p) {
                    lo[p] = 0.98 * ref[p];
                    hi[p] = 1.02 * ref[p];
                }
                for (int y = r + 1; y <= r + k; ++y)
                    for (int x = c; x < c + side; ++x) {
                        bool off = false;
                        for (int p = 0; p < 3; ++p) {
                            const double v = at(y, p)[x];
                            off = off || v > hi[p] || v < lo[p];
                        }
                        if (!off) continue;
                        for (int p = 0; p < 3; ++p) at(y, p)[x] = static_cast<unsigned char>(ref[p]);
                    }
            }
        }
    }
}

int despeckle_process(QEngState* st) {
    auto& op = *reinterpret_cast<DespeckleOp*>(st);
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    out = QEngChunk{};
    if (op.c.in_list[0] == nullptr) return fail(st, msg::chunks, 0, "QEngDespeckle: Error getting input chunk.");
    if (scanrows::check_chunk(st, "QEngDespeckle", in, op.row_bytes) != 1) return 0;
    if (in.lines == 0) return 1;

    const int lines = std::max(std::min(in.lines, op.height - op.received), 0);
    if (!opkit::reserve(op.c, std::max<std::size_t>(std::size_t(lines + block_rows) * op.row_bytes, 1)))
        return fail(st, msg::allocation, 0, "QEngDespeckle: Unable to grow the output buffer.");
    const std::size_t rb = op.row_bytes;
    int out_rows = 0;
    auto append = [&](const unsigned char* rows, int n) {
        if (n > 0) std::memcpy(op.c.buffer + std::size_t(out_rows) * rb, rows, std::size_t(n) * rb);
        out_rows += n;
    };
    for (int l = 0; l < lines; ++l) {
        std::memcpy(op.ring.get() + std::size_t(op.held) * rb, in.data + std::size_t(l) * rb, rb);
        ++op.held;
        ++op.received;
        if (op.held < block_rows) continue;
        std::memcpy(op.block.get(), op.ring.get(), block_rows * rb);
        if (op.win.y < op.first_row && op.first_row < op.win.y + op.win.height - 1) clean_block(op, op.block.get());
        append(op.block.get(), block_rows - 1);
        std::memcpy(op.ring.get(), op.ring.get() + (block_rows - 1) * rb, rb);
        op.held = 1;
        op.first_row += block_rows - 1;
    }
    if (op.received == op.height || (in.flags & QENG_CHUNK_LAST) != 0) {
        append(op.ring.get(), op.held);
        op.held = 0;
        op.received = op.height;
        out.flags = QENG_CHUNK_LAST;
    }
    out.data = out_rows > 0 ? op.c.buffer : nullptr;
    out.bytes = int(std::size_t(out_rows) * rb);
    out.lines = out_rows;
    return 1;
}

const char* const despeckle_args[] = {"window:wi", "fwindow:wf", "size:i", "input:h", nullptr};
const char* const despeckle_categories[] = {"filter", nullptr};
const int despeckle_depths[] = {8, 16, -1};

int despeckle_init(DespeckleOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngDespeckle";
    using opkit::refuse;
    auto& w = op.window_args;
    if (opkit::parse_args(argv, despeckle_args,
                          {{&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&op.has_size, &op.size},
                           {&op.has_input, &op.input}}) != 1)
        return refuse(st, msg::arguments, "QEngDespeckle: Error parsing arguments.");
    if (const int got = scanrows::header_count(op.has_input, op.input); got != 1)
        return fail(st, msg::headers, -1, "QEngDespeckle: Expected 1 input header but got %d.", got);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(op.input)[0];
    if (!scanrows::raster_kind(*in)) return refuse(st, msg::input_format, "Image is non-QEngine type");
    if (in->interleave != QENG_INTERLEAVE_SCANLINE)
        return refuse(st, msg::input_format, "QEngDespeckle: Input image must be scanline interleaved.");
    if (in->compression != 0) return refuse(st, msg::input_format, "QEngDespeckle: Input image must be uncompressed.");
    scanrows::Planes planes;
    // The frames compare three colour parts of one byte each.
    if (in->imageParts != 3 || !scanrows::planes_of(*in, planes) || !scanrows::image_parts_hold(*in, 8))
        return refuse(st, msg::input_format, "QEngDespeckle: Input image must have three 8-bit image parts.");
    op.width = int(std::min<std::uint32_t>(scanrows::width_of(*in), 0x7fffffff));
    op.height = int(std::min<std::uint32_t>(scanrows::height_of(*in), 0x7fffffff));
    op.win = scanrows::rows_window(w, op.width, op.height, *in);

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "QEngDespeckle: Unable to create the output header.");
    op.c.headers[0] = out;
    for (int p = 0; p < 3; ++p) op.plane[p] = planes.offset[p];
    op.row_bytes = planes.line_bytes;
    op.ring = scanrows::new_block(block_rows * op.row_bytes);
    op.block = scanrows::new_block(block_rows * op.row_bytes);
    if (!op.ring || !op.block || !opkit::reserve(op.c, std::max<std::size_t>(block_rows * op.row_bytes, 1)))
        return refuse(st, msg::allocation, "QEngDespeckle: Unable to allocate the row buffers.");
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngDespeckle(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<DespeckleOp>(state, despeckle_process,
                                            [&](DespeckleOp& op) { return despeckle_init(op, argv); });
}

extern const QEngFuncDesc despeckle_descriptor =
    opkit::Describe("despeckle", "QEngDespeckle", QEngDespeckle)
        .args(despeckle_args)
        .interleaves(QENG_DESC_SCANLINE)
        .bit_depths(despeckle_depths)
        .about("removes speckles from a color image", "file://${QE_RELEASE}/doc/xml/qeng/despeckle.xml")
        .categories(despeckle_categories);

}  // namespace imgforge::filters
