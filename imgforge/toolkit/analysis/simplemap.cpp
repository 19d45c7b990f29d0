// The first-colours map: the first distinct colours met in the window, in any number of
// 8-bit image parts, with their pixel counts on request. Exports the init point
// QEngSimpleMap.
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "toolkit/analysis/colormap_frame.h"

namespace imgforge::toolkit::analysis {
namespace simplemap {
namespace {

// Keeps each new colour it meets until the table holds the requested number of entries.
// ColormapFrame drives the work: process hands every call to it, and it reaches back through
// take_row, build and reset, which share the table and counts held here. The state stays the first
// member because process casts the state pointer back to the whole record.
struct SimpleMapOp {
    QEngState state;
    ColormapFrame f;
    int counts;
    std::vector<unsigned char> table;  // the colours found, image parts bytes each
    std::vector<std::int32_t> pixels;  // the pixel count of each
    std::vector<unsigned char> colour;
};

const char* const simplemap_args[] = {"entries:i", "counts:", "debug:", "window:wi", "fwindow:wf", "input:h", nullptr};
const char* const map_categories[] = {"analyzers", "mapping", nullptr};
const int map_depths[] = {8, -1};

// Takes the pixels from x0 up to, but not including, x1. Each colour is found by a linear search,
// so the cost grows with the table. With entries 2 and pixels red, blue, red, green, the table
// becomes red, blue with counts 2 and 1; green is dropped, though a later red would still be
// counted.
void take_row(void* o, const unsigned char* const* parts, std::uint32_t x0, std::uint32_t x1) {
    auto& op = *static_cast<SimpleMapOp*>(o);
    const unsigned n = op.f.image_parts;
    const std::size_t limit = std::size_t(op.f.entries);
    for (std::uint32_t x = x0; x < x1; ++x) {
        for (unsigned p = 0; p < n; ++p) op.colour[p] = parts[p][x];
        const std::size_t known = op.pixels.size();
        std::size_t i = 0;
        for (; i < known; ++i)
            if (std::memcmp(op.table.data() + i * n, op.colour.data(), n) == 0) break;
        if (i < known)
            ++op.pixels[i];
        else if (known < limit) {
            // The whole buffer is appended, so it must be exactly image_parts long, or entry i
            // would no longer start at i * n.
            op.table.insert(op.table.end(), op.colour.begin(), op.colour.end());
            op.pixels.push_back(1);
        }
    }
}

int build(void* o, ColormapFrame& f) {
    auto& op = *static_cast<SimpleMapOp*>(o);
    f.colours() = op.table;
    if (op.counts) f.extras() = op.pixels;
    return 1;
}

void reset(void* o) {
    auto& op = *static_cast<SimpleMapOp*>(o);
    // Both lists are emptied together, since an index means the same colour in each.
    op.table.clear();
    op.pixels.clear();
}

int process(QEngState* st) { return std::launder(reinterpret_cast<SimpleMapOp*>(st))->f.process(st); }

int init(SimpleMapOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    ColormapFrame& f = op.f;
    opkit::WindowArgs& w = f.window;
    if (opkit::parse_args(argv, simplemap_args,
                          {{&f.has_entries, &f.entries}, {&op.counts}, {&f.debug}, {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow}, {&f.has_input, &f.input}}) != 1)
        return fail(st, msg::arguments, -1, "QEngSimpleMap:  Error parsing arguments.");
    f.per_part = true;
    // Counts match colours by position, in the order first met; sorting is asked for only when no
    // counts go along.
    f.sort = op.counts == 0;
    if (op.counts) {
        f.extra_fields = {"count:i"};
        f.extra_ints = 1;
    }
    const int r = f.init(st, "QEngSimpleMap", false, &op, {take_row, build, reset});
    if (r == 1) op.colour.assign(f.image_parts, 0);
    return r;
}

}  // namespace
}  // namespace simplemap

extern "C" IMGFORGE_API int QEngSimpleMap(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<simplemap::SimpleMapOp>(
        state, "QEngSimpleMap", simplemap::process, [&](simplemap::SimpleMapOp& op) { return simplemap::init(op, argv); });
}

namespace simplemap {
extern const QEngFuncDesc descriptor =
    opkit::Describe("simplemap", "QEngSimpleMap", QEngSimpleMap)
        .args(simplemap_args)
        .interleaves(QENG_DESC_SCANLINE)
        .bit_depths(map_depths)
        .outputs(-1)
        .about("creates a image specfic colormap based on first n colors found in image", nullptr)
        .categories(map_categories);
}  // namespace simplemap
}  // namespace imgforge::toolkit::analysis
