// The diverse map: the most popular colour of a 64 x 64 x 64 colour histogram, then colours
// far from those already picked, alternating with popular ones after the first ten.
// Exports the init point QEngDiverseMap.
#include <cstdint>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "toolkit/analysis/colormap_frame.h"

namespace imgforge::toolkit::analysis {
namespace diversemap {
namespace {

// Tallies pixels in a coarse colour grid, then picks cells from that grid one at a time and
// appends their colours to the map. init hands ColormapFrame three callbacks and process leaves
// each call to it: take_row fills counts, build spends them, reset clears them. Since build zeroes
// the count of every cell it picks, counts must be cleared before another histogram is gathered.
// The distances serve build alone, which refills them at its start.
constexpr std::size_t cells = 262144;

struct DiverseMapOp {
    // Has to stay the first member: process casts the QEngState pointer straight back to the op.
    QEngState state;
    ColormapFrame f;
    std::vector<std::uint32_t> counts;
    // Smallest squared distance from each unpicked cell to the colours picked so far.
    std::vector<std::int32_t> distance;
};

const char* const diversemap_args[] = {"entries:i", "debug:", "colormap:v", "length:v", "window:wi", "fwindow:wf",
                                       "input:h", nullptr};
const char* const map_categories[] = {"analyzers", "mapping", nullptr};
const char* const rgb_spaces[] = {"rgbLinear", "srgb", "genrgb", nullptr};
const int map_depths[] = {8, -1};

void take_row(void* o, const unsigned char* const* parts, std::uint32_t x0, std::uint32_t x1) {
    auto& op = *static_cast<DiverseMapOp*>(o);
    std::uint32_t* counts = op.counts.data();
    // The top six bits of each component form the index, red highest. For (200, 100, 50) that is
    // 50, 25, 12, so 50 * 4096 + 25 * 64 + 12 = 206412; cell_r, cell_g and cell_b turn it back
    // into (200, 100, 48).
    for (std::uint32_t x = x0; x < x1; ++x)
        ++counts[(std::size_t(parts[0][x] >> 2) << 12) | (std::size_t(parts[1][x] >> 2) << 6) | (parts[2][x] >> 2)];
}

// The low corner of a cell, per component.
inline int cell_r(std::size_t i) { return int(i >> 12) * 4; }
inline int cell_g(std::size_t i) { return int((i >> 6) & 63) * 4; }
inline int cell_b(std::size_t i) { return int(i & 63) * 4; }

int build(void* o, ColormapFrame& f) {
    auto& op = *static_cast<DiverseMapOp*>(o);
    std::uint32_t* counts = op.counts.data();
    std::int32_t* dist = op.distance.data();
    std::size_t n = 0, best = cells;
    for (std::size_t i = 0; i < cells; ++i) {
        dist[i] = 2147483647;
        if (counts[i] == 0) continue;
        ++n;
        if (best == cells || counts[i] > counts[best]) best = i;
    }
    // With no more picks than occupied cells, each round below still finds a cell.
    n = std::min(n, std::size_t(f.entries));
    std::vector<unsigned char>& out = f.colours();
    const auto choose = [&](std::size_t cell) {
        // A count of 0 marks the cell as taken, so later scans skip it and no colour comes out
        // twice.
        counts[cell] = 0;
        out.push_back(static_cast<unsigned char>(cell_r(cell)));
        out.push_back(static_cast<unsigned char>(cell_g(cell)));
        out.push_back(static_cast<unsigned char>(cell_b(cell)));
    };
    if (n == 0) return 1;
    choose(best);
    std::size_t last = best;
    for (std::size_t k = 1; k < n; ++k) {
        const int r = cell_r(last), g = cell_g(last), b = cell_b(last);
        // Picks 1 to 9 go by distance; from 10 on, even picks go by count and odd ones by
        // distance.
        const bool distant = (k & 1) != 0 || k < 10;
        std::size_t pick = cells;
        for (std::size_t i = 0; i < cells; ++i) {
            if (counts[i] == 0) continue;
            const int dr = cell_r(i) - r, dg = cell_g(i) - g, db = cell_b(i) - b;
            const std::int32_t d = dr * dr + dg * dg + db * db;
            // Comparing with the last pick is enough, as earlier picks are already folded into
            // dist. This must run in popular rounds too, or a later distant round would ignore the
            // colour picked there. The largest value, 3 * 252 * 252 = 190512, is well below the
            // starting 2147483647.
            if (d < dist[i]) dist[i] = d;
            // On equal values the lowest index wins.
            if (pick == cells || (distant ? dist[i] > dist[pick] : counts[i] > counts[pick])) pick = i;
        }
        if (pick == cells) break;
        choose(pick);
        last = pick;
    }
    return 1;
}

void reset(void* o) {
    auto& op = *static_cast<DiverseMapOp*>(o);
    std::fill(op.counts.begin(), op.counts.end(), 0u);
}

int process(QEngState* st) { return std::launder(reinterpret_cast<DiverseMapOp*>(st))->f.process(st); }

int init(DiverseMapOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    ColormapFrame& f = op.f;
    opkit::WindowArgs& w = f.window;
    if (opkit::parse_args(argv, diversemap_args,
                          {{&f.has_entries, &f.entries}, {&f.debug}, {&f.has_colormap, &f.colormap},
                           {&f.has_length, &f.length}, {&w.has_window, &w.window}, {&w.has_fwindow, &w.fwindow},
                           {&f.has_input, &f.input}}) != 1)
        return fail(st, msg::arguments, -1, "QEngDiverseMap:  Error parsing arguments.");
    // A refusal here returns before the two tables are allocated.
    if (const int r = f.init(st, "QEngDiverseMap", true, &op, {take_row, build, reset}); r != 1) return r;
    op.counts.assign(cells, 0u);
    op.distance.assign(cells, 2147483647);
    return 1;
}

}  // namespace
}  // namespace diversemap

extern "C" IMGFORGE_API int QEngDiverseMap(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<diversemap::DiverseMapOp>(
        state, "QEngDiverseMap", diversemap::process,
        [&](diversemap::DiverseMapOp& op) { return diversemap::init(op, argv); });
}

namespace diversemap {
extern const QEngFuncDesc descriptor =
    opkit::Describe("diversemap", "QEngDiverseMap", QEngDiverseMap)
        .args(diversemap_args)
        .color_spaces(rgb_spaces)
        .bit_depths(map_depths)
        .outputs(-1)
        .about("creates a image specfic color map based on diverse and popular colors found", nullptr)
        .categories(map_categories);
}  // namespace diversemap
}  // namespace imgforge::toolkit::analysis
