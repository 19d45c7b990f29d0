// The median-cut and octree colour maps beside Leptonica, one core, on the A4 300 dpi
// colour page and the colour corpus JPEG, for 16, 64 and 256 colours: heckbertmap beside
// pixMedianCutQuantGeneral, octreemap beside pixOctreeColorQuant (which takes 128 to 240
// colours; pixOctreeQuantNumColors stands in at 16 and 64). Leptonica also maps the page to
// its palette; ours only makes the palette, fed the whole page in 32-line chunks. The
// counters give each palette's mean squared error over the page (every pixel to its
// nearest palette colour), ours beside the better of Leptonica's two palettes, measured
// once before timing.
#include <benchmark/benchmark.h>

#include <leptonica/allheaders.h>

#include <cstdio>
#include <limits>

#include "analysis_bench.h"
#include "rows.h"

namespace {

using analysisbench::Page;
using Palette = std::vector<std::array<int, 3>>;

const std::vector<Page>& colour_pages() {
    static const std::vector<Page> pages = analysisbench::pages(true);
    return pages;
}

struct PixFree {
    void operator()(PIX* p) const noexcept { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixFree>;

PIX* pix_of(const Page& p) {
    static std::vector<PixPtr> made(8);
    const std::size_t k = std::size_t(&p - colour_pages().data());
    if (!made[k]) {
        PIX* pix = pixCreate(p.width, p.height, 32);
        l_uint32* data = pixGetData(pix);
        const int wpl = pixGetWpl(pix);
        for (int y = 0; y < p.height; ++y) {
            const std::uint8_t* line = p.lines.data() + std::size_t(y) * 3 * p.width;
            for (int x = 0; x < p.width; ++x) {
                l_uint32 v;
                composeRGBPixel(line[x], line[p.width + x], line[2 * p.width + x], &v);
                data[std::size_t(y) * wpl + x] = v;
            }
        }
        made[k].reset(pix);
    }
    return made[k].get();
}

PIX* lept_median(PIX* pix, int n) { return pixMedianCutQuantGeneral(pix, 0, 8, n, 0, 1, 0); }
PIX* lept_octree(PIX* pix, int n) {
    return n >= 128 ? pixOctreeColorQuant(pix, std::min(n, 240), 0) : pixOctreeQuantNumColors(pix, n, 1);
}

Palette palette_of(PIX* quantised) {
    Palette out;
    PIXCMAP* cmap = quantised != nullptr ? pixGetColormap(quantised) : nullptr;
    for (int i = 0; cmap != nullptr && i < pixcmapGetCount(cmap); ++i) {
        int r, g, b;
        pixcmapGetColor(cmap, i, &r, &g, &b);
        out.push_back({r, g, b});
    }
    return out;
}

Palette palette_of(const std::vector<std::uint8_t>& records) {
    Palette out;
    for (std::size_t k = 0; k + 12 <= records.size(); k += 12) {
        std::int32_t v[3];
        std::memcpy(v, records.data() + k, 12);
        out.push_back({v[0], v[1], v[2]});
    }
    return out;
}

// The mean squared error (per component) of the page mapped to its nearest palette colours.
double mse(const Page& p, const Palette& pal) {
    if (pal.empty()) return std::numeric_limits<double>::infinity();
    std::vector<std::int32_t> nearest(std::size_t(1) << 24, -1);
    double total = 0;
    for (int y = 0; y < p.height; ++y) {
        const std::uint8_t* line = p.lines.data() + std::size_t(y) * 3 * p.width;
        for (int x = 0; x < p.width; ++x) {
            const int r = line[x], g = line[p.width + x], b = line[2 * p.width + x];
            std::int32_t& best = nearest[std::size_t(r) << 16 | std::size_t(g) << 8 | std::size_t(b)];
            if (best < 0) {
                int d = std::numeric_limits<int>::max();
                for (const auto& c : pal) {
                    const int e = (c[0] - r) * (c[0] - r) + (c[1] - g) * (c[1] - g) + (c[2] - b) * (c[2] - b);
                    if (e < d) d = e;
                }
                best = d;
            }
            total += best;
        }
    }
    return total / (3.0 * p.width * p.height);
}

std::vector<QEngWord> entries(const int& n) { return {reinterpret_cast<QEngWord>("entries:i"), reinterpret_cast<QEngWord>(&n), 0}; }

// Our palette's error and the better Leptonica palette's, once per page and size.
void report_quality(benchmark::State& state, const Page& p, const char* op, int n) {
    std::vector<std::uint8_t> records;
    if (!analysisbench::run_collect(op, entries(n), p, records)) {
        std::fprintf(stderr, "%s: %s failed or did not finish the page\n", p.name.c_str(), op);
        std::abort();
    }
    const Palette ours = palette_of(records);
    PixPtr median(lept_median(pix_of(p), n)), octree(lept_octree(pix_of(p), n));
    const double lm = mse(p, palette_of(median.get())), lo = mse(p, palette_of(octree.get()));
    state.counters["colours"] = double(ours.size());
    state.counters["mse"] = mse(p, ours);
    state.counters["lept_best_mse"] = std::min(lm, lo);
}

void BM_ours(benchmark::State& state, const char* op) {
    static benchsupport::EngineSession engine;
    const Page& p = colour_pages()[std::size_t(state.range(0))];
    const int n = int(state.range(1));
    report_quality(state, p, op, n);
    analysisbench::time_runs(state, op, entries(n), p);
    state.SetLabel(p.name);
}

void BM_lept(benchmark::State& state, PIX* (*quantise)(PIX*, int)) {
    const Page& p = colour_pages()[std::size_t(state.range(0))];
    const int n = int(state.range(1));
    PIX* pix = pix_of(p);
    for (auto _ : state) {
        PixPtr q(quantise(pix, n));
        benchmark::DoNotOptimize(q.get());
    }
    state.SetLabel(p.name);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::size_t k = 0; k < colour_pages().size(); ++k)
        for (int n : {16, 64, 256}) b->Args({std::int64_t(k), n});
}

BENCHMARK_CAPTURE(BM_ours, heckbertmap, "heckbertmap")->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_lept, pixMedianCutQuantGeneral, lept_median)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ours, octreemap, "octreemap")->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_lept, pixOctreeColorQuant, lept_octree)->Apply(sizes)->Unit(benchmark::kMillisecond);

// No goal is set for these: each row shows ours beside its peer.
const bool rows = [] {
    for (std::size_t k = 0; k < colour_pages().size(); ++k)
        for (int n : {16, 64, 256}) {
            const std::string at = "/" + std::to_string(k) + "/" + std::to_string(n);
            benchrows::add({benchrows::info("BM_ours/heckbertmap" + at, "BM_lept/pixMedianCutQuantGeneral" + at),
                            benchrows::info("BM_ours/octreemap" + at, "BM_lept/pixOctreeColorQuant" + at)});
        }
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    setLeptDebugOK(0);
    return benchrows::main(argc, argv);
}
