// The median-cut map: the occupied colour cells (4, 6 or 8 bits a component) divided into
// at most "entries" boxes, each split at the median of its longest axis, each box giving
// the centre of its median cell. Exports the init point QEngHeckbertMap.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "toolkit/analysis/colormap_frame.h"

namespace imgforge::toolkit::analysis {
namespace heckbertmap {
namespace {

// Counts pixels in a cube of colour cells, then cuts the occupied part of the cube into boxes and
// takes one colour from each box that holds a count. init picks the cell size and hands take_row,
// build and reset to ColormapFrame, through which process runs. build repeatedly splits the
// fullest box that spans more than one cell, with median choosing the cut and box_count recounting
// one half. Both helpers overwrite the shared slices vector, so its sums last only until the next
// call.
constexpr int max_boxes = 256;

// Both bounds are inclusive, in cell units: min 3 and max 3 is one slice. count must equal the sum
// of the cells inside, since median derives its halfway mark from it.
struct ColorBox {
    std::uint64_t count;
    int max[3], min[3];  // red, green, blue
};

struct HeckbertMapOp {
    QEngState state;
    ColormapFrame f;
    // With partial set, a cell holds 1 however many pixels fall in it, so boxes are weighed by
    // distinct cells instead of pixels.
    int partial, fast, slow;
    unsigned bits;
    std::vector<std::uint32_t> cells;  // index ((B * 2^b) + G) * 2^b + R
    std::vector<ColorBox> boxes;
    std::vector<std::uint64_t> slices;
};

const char* const heckbertmap_args[] = {"entries:i", "debug:", "colormap:v", "length:v", "partial:", "fast:", "slow:",
                                        "window:wi", "fwindow:wf", "input:h", nullptr};
const char* const map_categories[] = {"analyzers", "mapping", nullptr};
const char* const rgb_spaces[] = {"rgbLinear", "srgb", "genrgb", nullptr};
const int map_depths[] = {8, -1};

void take_row(void* o, const unsigned char* const* parts, std::uint32_t x0, std::uint32_t x1) {
    auto& op = *static_cast<HeckbertMapOp*>(o);
    const unsigned b = op.bits, s = 8 - b;
    std::uint32_t* cells = op.cells.data();
    for (std::uint32_t x = x0; x < x1; ++x) {
        // Blue is highest here and red lowest. At 6 bits (200, 100, 50) gives cells 50, 25, 12 and
        // the index (12 * 64 + 25) * 64 + 50 = 50802.
        const std::size_t i = (((std::size_t(parts[2][x]) >> s) << b | (std::size_t(parts[1][x]) >> s)) << b) |
                              (std::size_t(parts[0][x]) >> s);
        if (op.partial)
            cells[i] = 1;
        else
            ++cells[i];
    }
}

// The per-slice sums of a box along axis (0 red, 1 green, 2 blue), from its minimum.
void slice_sums(HeckbertMapOp& op, const ColorBox& box, int axis, std::vector<std::uint64_t>& sums) {
    const unsigned b = op.bits;
    sums.assign(std::size_t(box.max[axis] - box.min[axis] + 1), 0);
    for (int bl = box.min[2]; bl <= box.max[2]; ++bl)
        for (int g = box.min[1]; g <= box.max[1]; ++g) {
            const std::uint32_t* row = op.cells.data() + ((std::size_t(bl) << b | std::size_t(g)) << b);
            const int at[3] = {0, g, bl};
            if (axis == 0) {
                for (int r = box.min[0]; r <= box.max[0]; ++r) sums[std::size_t(r - box.min[0])] += row[r];
            } else {
                // Along green or blue a whole red run lies in one slice, so its total is added at
                // once.
                std::uint64_t t = 0;
                for (int r = box.min[0]; r <= box.max[0]; ++r) t += row[r];
                sums[std::size_t(at[axis] - box.min[axis])] += t;
            }
        }
}

// The median slice: the first at which the running count reaches half the box's count.
// The walk stops only on a slice that holds cells: a box of one cell gives that cell.
int median(HeckbertMapOp& op, const ColorBox& box, int axis) {
    slice_sums(op, box, axis, op.slices);
    // Slices 3, 0, 5, 2 have count 10 and half 5; the running count goes 3, 3, 8, so the third
    // slice, min + 2, is the median. The floor of 1 matters for a count of 1, whose half would be
    // 0 and match an empty first slice.
    const std::uint64_t half = std::max<std::uint64_t>(box.count / 2, 1);
    std::uint64_t run = 0;
    for (std::size_t k = 0; k < op.slices.size(); ++k)
        if ((run += op.slices[k]) >= half) return box.min[axis] + int(k);
    return box.max[axis];
}

std::uint64_t box_count(HeckbertMapOp& op, const ColorBox& box) {
    slice_sums(op, box, 0, op.slices);
    std::uint64_t t = 0;
    for (std::uint64_t v : op.slices) t += v;
    return t;
}

bool splittable(const ColorBox& b) {
    return b.max[0] > b.min[0] || b.max[1] > b.min[1] || b.max[2] > b.min[2];
}

int build(void* o, ColormapFrame& f) {
    auto& op = *static_cast<HeckbertMapOp*>(o);
    const unsigned b = op.bits;
    const int top = (1 << b) - 1;
    // The bounds start inverted, max at 0 and min at top, so that the first occupied cell sets
    // both.
    ColorBox all{0, {0, 0, 0}, {top, top, top}};
    const std::size_t n = std::size_t(1) << (3 * b);
    for (std::size_t i = 0; i < n; ++i) {
        if (op.cells[i] == 0) continue;
        const int c[3] = {int(i & std::size_t(top)), int((i >> b) & std::size_t(top)), int(i >> (2 * b))};
        for (int a = 0; a < 3; ++a) {
            all.min[a] = std::min(all.min[a], c[a]);
            all.max[a] = std::max(all.max[a], c[a]);
        }
        all.count += op.cells[i];
    }
    if (all.count == 0) return 1;
    // The box table holds 256 boxes: entries above it are taken as 256.
    const int wanted = std::min(f.entries, max_boxes);
    op.boxes.assign(1, all);
    std::size_t split = 0;
    // Each round adds one box. With wanted at 1 or less nothing is split and the single box gives
    // one colour.
    for (int made = 0; made < wanted - 1; ++made) {
        ColorBox& old = op.boxes[split];
        int axis = 0;
        // Equal lengths favour red, then green.
        for (int a = 1; a < 3; ++a)
            if (old.max[a] - old.min[a] > old.max[axis] - old.min[axis]) axis = a;
        const int m = median(op, old, axis);
        if (m > top) return fail(&op.state, msg::processing, 0, "QEngHeckbertMap: Error dividing tree");
        ColorBox fresh = old;
        // Only the first round can get here, when all pixels share one cell; later rounds take
        // splittable boxes. Both boxes then cover that cell, fresh takes the whole count and old
        // drops to 0, so one colour comes out.
        if (old.min[axis] == old.max[axis]) {
            fresh.min[axis] = fresh.max[axis] = m;
            old.min[axis] = old.max[axis] = m;
        } else if (m == old.max[axis]) {
            // Cutting above the last slice would leave fresh without a range, so the median slice
            // itself goes to fresh. For 10 to 20 with median 20, old keeps 10 to 19; with median
            // 14 the other branch gives 10 to 14 and 15 to 20.
            old.max[axis] = m - 1;
            fresh.min[axis] = m;
        } else {
            old.max[axis] = m;
            fresh.min[axis] = m + 1;
        }
        fresh.count = box_count(op, fresh);
        // The halves partition the old box, so subtracting gives its count without a second walk.
        // It is done before push_back, after which old is no longer used.
        old.count -= fresh.count;
        op.boxes.push_back(fresh);
        // The next box: the largest count among those of more than one cell.
        std::size_t next = op.boxes.size();
        for (std::size_t k = 0; k < op.boxes.size(); ++k)
            if (splittable(op.boxes[k]) && (next == op.boxes.size() || op.boxes[k].count > op.boxes[next].count)) next = k;
        // Every box is down to one cell, so the map ends with fewer colours than wanted.
        if (next == op.boxes.size()) break;
        split = next;
    }
    std::vector<unsigned char>& out = f.colours();
    // Half a cell's width, to land on its centre: 2 at 6 bits, 8 at 4 bits. At 8 bits a cell is
    // one value, and 7 - b would be a negative shift.
    const int add = b == 8 ? 0 : 1 << (7 - b);
    for (const ColorBox& box : op.boxes) {
        // Boxes are not shrunk to their occupied cells after a cut, so a half can be empty; it
        // gives no colour.
        if (box.count == 0) continue;
        // Each axis takes its own median, so the three together may name a cell that holds no
        // pixels. At 6 bits cell 50 becomes 50 * 4 + 2 = 202.
        for (int a = 0; a < 3; ++a) out.push_back(static_cast<unsigned char>(median(op, box, a) * (1 << (8 - b)) + add));
    }
    return 1;
}

void reset(void* o) {
    auto& op = *static_cast<HeckbertMapOp*>(o);
    std::fill(op.cells.begin(), op.cells.end(), 0u);
}

int process(QEngState* st) { return std::launder(reinterpret_cast<HeckbertMapOp*>(st))->f.process(st); }

int init(HeckbertMapOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    ColormapFrame& f = op.f;
    opkit::WindowArgs& w = f.window;
    if (opkit::parse_args(argv, heckbertmap_args,
                          {{&f.has_entries, &f.entries}, {&f.debug}, {&f.has_colormap, &f.colormap},
                           {&f.has_length, &f.length}, {&op.partial}, {&op.fast}, {&op.slow},
                           {&w.has_window, &w.window}, {&w.has_fwindow, &w.fwindow}, {&f.has_input, &f.input}}) != 1)
        return fail(st, msg::arguments, -1, "QEngHeckbertMap:  Error parsing arguments.");
    if (const int r = f.init(st, "QEngHeckbertMap", true, &op, {take_row, build, reset}); r != 1) return r;
    // fast wins if both flags are given. The choice fixes the table size: 4096 cells at 4 bits,
    // 262144 at 6, 16777216 at 8.
    op.bits = op.fast ? 4 : op.slow ? 8 : 6;
    op.cells.assign(std::size_t(1) << (3 * op.bits), 0u);
    op.boxes.reserve(max_boxes);
    return 1;
}

}  // namespace
}  // namespace heckbertmap

extern "C" IMGFORGE_API int QEngHeckbertMap(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<heckbertmap::HeckbertMapOp>(
        state, "QEngHeckbertMap", heckbertmap::process,
        [&](heckbertmap::HeckbertMapOp& op) { return heckbertmap::init(op, argv); });
}

namespace heckbertmap {
extern const QEngFuncDesc descriptor =
    opkit::Describe("heckbertmap", "QEngHeckbertMap", QEngHeckbertMap)
        .args(heckbertmap_args)
        .color_spaces(rgb_spaces)
        .bit_depths(map_depths)
        .outputs(-1)
        .about("creates an image specfic color map based on the Heckbert median cut algorithm", nullptr)
        .categories(map_categories);
}  // namespace heckbertmap
}  // namespace imgforge::toolkit::analysis
