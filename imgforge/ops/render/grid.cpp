// The grid operation: horizontal and vertical lines over a region of an image of up to 8
// bits a sample, the pixels on them passed through a 256-entry value map. Exports the init
// point Grid.
//
// The region's bounds are inclusive (a line at x + w and at y + h) but held to the last
// column and row, so the whole-image region never writes past a line.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_sortpack.h"

namespace imgforge::render {

namespace {

using opkit::refuse;

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

// Entry n here is paired by position with list n of targets in init's parse_args call, where a
// presence flag comes first and any values follow. Adding, dropping or moving an entry means doing
// the same there, or values land in the wrong variables.
const char* const parsed_args[] = {"period:f", "aperiod:ff", "high:",   "black:", "white:",  "gray:i",     "invert:",
                                   "rolled:i", "window:wi",  "fwindow:wf", "sep:#i", "vert:f", "hort:f", "dimension:ii",
                                   "input:h",  nullptr};
// Used twice: accept checks the input against it in init, and the descriptor publishes it, so the
// two stay in agreement.
const char* const grid_formats[] = {"image(1-8) interleave(pixel,scanline) uniform(image) ", nullptr};
const char* const grid_categories[] = {"transformer", nullptr};

// State of one grid operation. init fills it, and after that work reads it for each line, changing
// only line and the scratch in values.
struct GridOp {
    opkit::OpHead head;
    opkit::Layout in;
    int width, height;
    // Index of the next line work will receive; begin_image sets it back to 0.
    std::uint32_t line;
    int sx, sy;                // column and row spacing
    bool rows_drawn, columns_drawn;
    // Indexed from 0, while the "sep" argument counts from 1.
    bool marked[max_parts];    // image samples carrying the grid
    unsigned image;            // image samples
    QEngWin win;
    int last_x, last_y;        // the region's inclusive far edges, held to the image
    std::uint8_t map[256];
    // Scratch for one line of unpacked samples, used only when the depth is below 8.
    std::vector<std::int32_t> values;
};

GridOp& op_of(QEBase* b) { return opkit::op_of<GridOp>(b); }

int begin_image(QEBase* b) {
    // Without this reset a second image would go on counting from the end of the first, and its
    // lines would fall below last_y and get no grid.
    op_of(b).line = 0;
    return 1;
}

// Maps the samples of pixels where they lie on a line; per samples to a pixel, of which
// those marked (offset first) are affected.
template <class Sample>
void draw(const GridOp& op, Sample* v, unsigned per, unsigned first, bool horizontal) {
    // Maps the marked samples of pixel p. The test against op.image leaves parts after the image
    // samples as they are, even when pixel interleave puts them inside the same pixel.
    auto put = [&](int p) {
        for (unsigned k = 0; k < per; ++k)
            if (first + k < op.image && op.marked[first + k]) {
                Sample& s = v[std::size_t(p) * per + k];
                // The mask keeps the index inside the 256 entries of map whatever the sample type
                // holds.
                s = Sample(op.map[std::uint32_t(s) & 0xFF]);
            }
    };
    if (horizontal) {
        if (op.rows_drawn)
            for (int p = op.win.x; p < op.win.x + op.win.width; ++p) put(p);
    } else if (op.columns_drawn) {
        for (int p = op.win.x; p <= op.last_x; p += op.sx) put(p);
    }
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    GridOp& op = op_of(b);
    // The whole line is copied first, so whatever the code below skips (lines outside the region,
    // unmarked planes, non-image parts) already holds the input's bytes.
    std::memcpy(out, in, op.in.total_bytes);
    // The count advances before the early return, so lines above the region are counted too. The
    // signed type keeps the comparisons with the int bounds from turning unsigned.
    const std::int64_t c = op.line++;
    if (c < op.win.y || c > op.last_y || op.win.width <= 0) return 1;
    const bool horizontal = (c - op.win.y) % op.sy == 0;
    const bool pixel = op.in.pixel_interleave();
    // Pixel interleave is one pass with all parts in each pixel; otherwise there is one pass per
    // image sample with a single part in each pixel, and planes after the image samples are never
    // visited.
    const unsigned planes = pixel ? 1 : op.image, per = pixel ? op.in.parts : 1;
    for (unsigned s = 0; s < planes; ++s) {
        if (!pixel && !op.marked[s]) continue;
        const int depth = int(op.in.depths[pixel ? 0 : s]);
        if (depth == 8) {
            // Bytes are samples: only the pixels on the lines are touched.
            draw(op, out + op.in.offsets[s], per, pixel ? 0 : s, horizontal);
            continue;
        }
        const std::size_t count = std::size_t(op.width) * per;
        std::int32_t* v = op.values.data();
        // The full width is unpacked although few pixels may change, because packing below
        // rewrites the plane's line from its first sample.
        QEngUnpackBits(in + op.in.offsets[s], v, depth, count);
        draw(op, v, per, pixel ? 0 : s, horizontal);
        // The map's values keep their low bits at the sample's depth.
        const std::int32_t cut = (1 << depth) - 1;
        // Inverting a 4-bit sample of 5 gives 255 - 5 = 250 from the map; 250 & 15 is 10, which is
        // the 4-bit inverse 15 - 5.
        for (std::size_t k = 0; k < count; ++k) v[k] &= cut;
        const std::size_t bits = count * std::size_t(depth), whole = bits / 8;
        unsigned char* dst = out + op.in.offsets[s];
        // Must be read before packing, which may overwrite the last, partly used byte; at this
        // point it still holds the copied input.
        const unsigned char keep = bits % 8 != 0 ? dst[whole] : 0;
        QEngPackBits(v, dst, depth, count);
        // Pad bits past the samples stay as the input had them.
        if (bits % 8 != 0) {
            // Samples fill a byte from its high bits. Ten 1-bit pixels give bits = 10 and whole =
            // 1, so two bits of dst[1] are samples and low is 0xFF >> 2 = 0x3F, the six pad bits.
            const auto low = static_cast<unsigned char>(0xFF >> (bits % 8));
            dst[whole] = static_cast<unsigned char>((dst[whole] & ~low) | (keep & low));
        }
    }
    return 1;
}

int init(GridOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_period = 0, has_aperiod = 0, high = 0, black = 0, white = 0, has_gray = 0, invert = 0, has_rolled = 0,
        has_sep = 0, has_vert = 0, has_hort = 0, has_dim = 0, has_input = 0;
    double period = 0, aperiod[2] = {}, vert = 0, hort = 0;
    int gray = 0, rolled = 0, dimension[2] = {};
    opkit::List<int> sep;
    opkit::WindowArgs w;
    void* input = nullptr;
    if (opkit::parse_args(argv, parsed_args,
                          {{&has_period, &period},
                           {&has_aperiod, &aperiod[0], &aperiod[1]},
                           {&high},
                           {&black},
                           {&white},
                           {&has_gray, &gray},
                           {&invert},
                           {&has_rolled, &rolled},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&has_sep, &sep},
                           {&has_vert, &vert},
                           {&has_hort, &hort},
                           {&has_dim, &dimension[0], &dimension[1]},
                           {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    if (!has_hort && !has_vert && !has_period && !has_aperiod && !has_dim)
        return refuse(st, msg::arguments, "Nothing for grid to do - no grid dimensions given.");
    // The spacing chain below takes only one source, so "hort" would silently win over "vert" if
    // both got through.
    if (has_hort && has_vert)
        return refuse(st, msg::arguments, "Use -period or -aperiod to specify both horizontal and vertical dimensions.");
    double sum = 0;
    if (has_hort) sum += hort;
    if (has_vert) sum += vert;
    if (has_period) sum += period;
    if (has_aperiod) sum += aperiod[0] + aperiod[1];
    if (has_dim) sum += dimension[0] + dimension[1];
    // Catches a zero size before the input is examined. A size such as 0.5 passes here and is
    // refused once the spacing has been worked out.
    if (sum == 0) return refuse(st, msg::arguments, "Grid size cannot be 0.");

    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    const opkit::InputRules refusals = opkit::InputRules()
                                           .dimensions_text("Expected two-dimensional image")
                                           .compression_text("Needs uncompressed image")
                                           .interleave_text("Image is not in scanline or pixel interleave format")
                                           .parts_text("Image has %llu parts; at most %d are taken.")
                                           .image_depth_text("Image must have 1 to 8 bits per sample.")
                                           .uniform_text("Image samples must all have one depth.")
                                           .line_bytes_text("Line bytes of the input do not hold its pixels");
    // Has to precede the reads of dims[0] and dims[1], which rely on a two-dimensional image, and
    // it fills op.in, which work uses for offsets and depths.
    if (const int r = opkit::accept(st, grid_formats, *in, refusals, op.in); r != 1) return r;
    op.width = int(in->dims[0]);
    op.height = int(in->dims[1]);
    op.image = in->imageParts;
    if (has_sep) {
        // Numbers outside 1 to op.image are ignored, which also keeps the index in bounds;
        // duplicates do no harm. Only true is written, so samples not listed keep the false they
        // must start with.
        for (int n : sep)
            if (n >= 1 && unsigned(n) <= op.image) op.marked[n - 1] = true;
    } else {
        std::fill(op.marked, op.marked + op.image, true);
    }

    // The first match decides: "hort", "period", "vert", "aperiod", then "dimension". Giving
    // "period" 10 with "vert" 20 therefore yields 10 both ways.
    double sx = 0, sy = 0;
    op.rows_drawn = op.columns_drawn = true;
    if (has_hort) {
        sy = hort;
        sx = op.width;
        op.columns_drawn = false;
    } else if (has_period) {
        sx = sy = period;
    } else if (has_vert) {
        sx = vert;
        sy = op.height;
        op.rows_drawn = false;
    } else if (has_aperiod) {
        sx = aperiod[0];
        sy = aperiod[1];
    } else {
        // Here the arguments are numbers of cells: a width of 100 in 3 cells gives a spacing of
        // 33. Counts below 1 are taken as 1, avoiding a division by zero, and more cells than
        // pixels truncates to 0, refused below.
        sx = int(double(op.width) / std::max(dimension[0], 1));
        sy = int(double(op.height) / std::max(dimension[1], 1));
    }
    // Written as a negated >= so that NaN is refused as well. The upper limit keeps the
    // conversions to int defined, and a spacing of at least 1 keeps work's modulo and draw's
    // column loop valid.
    if (!(sx >= 1) || !(sy >= 1) || sx > 0x7fffffff || sy > 0x7fffffff)
        return refuse(st, msg::arguments, "Grid size cannot be 0.");
    op.sx = int(sx);
    op.sy = int(sy);

    // Built once so that drawing is a plain lookup. If several modes are given the order is white,
    // black, invert, rolled, gray; with none of them, dark values become 255 and light ones 0.
    for (int j = 0; j < 256; ++j) {
        std::uint8_t v = j < 128 ? 255 : 0;
        if (white) v = 255;
        else if (black) v = 0;
        else if (invert) v = std::uint8_t(255 - j);
        else if (has_rolled) v = std::uint8_t(((j + rolled) % 256 + 256) % 256);
        else if (has_gray) v = std::uint8_t(gray);
        op.map[j] = v;
    }

    // "fwindow" wins when both are given.
    opkit::WindowArgs region = w;
    if (region.has_fwindow) region.has_window = 0;
    if (const int r = opkit::resolve_window(st, "", region, op.width, op.height, false, *in, op.win); r != 1) return r;
    // With x = 10, w = 20 and a spacing of 10, columns fall at 10, 20 and 30 in a wide enough
    // image; for the whole of a 100-pixel width the edge is held to 99.
    op.last_x = std::min(op.win.x + op.win.width, op.width - 1);
    op.last_y = std::min(op.win.y + op.win.height, op.height - 1);
    // Sized once here because work unpacks a full line, width times the parts of each pixel,
    // without checking the room.
    op.values.assign(std::size_t(op.width) * op.in.parts_per_separation, 0);

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, 0);
}

}  // namespace

extern "C" IMGFORGE_API int Grid(QEngArgv argv, QEngState** state) {
    return opkit::run_op<GridOp>(state, "grid", {begin_image}, [&](GridOp& op) { return init(op, argv); });
}

namespace {
constexpr int all_interleaves = 15;
}  // namespace

// The extern is needed: a const object at namespace scope would otherwise have internal linkage
// and be invisible to other translation units.
extern const QEngFuncDesc grid_descriptor = opkit::Describe("grid", "Grid", Grid)
                                                .args(parsed_args)
                                                .inputs(1)
                                                .synchronous(false)
                                                .interleaves(all_interleaves)
                                                .formats(grid_formats)
                                                .about("overlays a grid over an image",
                                                       "file://${QE_RELEASE}/doc/xml/qeng/grid.xml")
                                                .categories(grid_categories);

}  // namespace imgforge::render
