// A 17-node tetrahedral data map over a 300 dpi A4 RGB document page, with and without the
// result cache, beside Little CMS's cmsDoTransform of the same grid (as a device link), in
// one run on the same page. Before timing, both outputs are checked to agree within one
// code value.
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "pages.h"
#include "qeng_datamap.h"
#include "qeng_memory.h"
#include "rows.h"

namespace {

// Both sides colour the same page through the same grid: a4_rgb_page holds it once as three planes
// for Map and once interleaved for Lcms, and both fill their tables from node_value with the node
// index k split in the same way. Each benchmark first calls check_agreement, which throws if the
// two results differ too far, then builds its converter and output buffer outside the timed loop.
// One iteration converts the whole page, a line per library call, and the counter turns the pixels
// done into a rate.
constexpr int nodes = 17;

// The grey test page coloured as a document: tinted paper, dark text, a red and a blue
// block of flat colour and a photo-like gradient band.
struct RgbPage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> planar;       // three planes
    std::vector<std::uint8_t> interleaved;  // RGB RGB ...
    std::size_t pixels() const { return std::size_t(width) * std::size_t(height); }
};

// The page is drawn on the first call and kept until the program ends. The benchmarks call this
// before their timed loops, so the drawing is not measured.
const RgbPage& a4_rgb_page() {
    static const RgbPage page = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        RgbPage p;
        p.width = g.width;
        p.height = g.height;
        const std::size_t n = p.pixels();
        p.planar.resize(3 * n);
        p.interleaved.resize(3 * n);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                const std::size_t i = std::size_t(y) * std::size_t(p.width) + std::size_t(x);
                int v = g.pixels[i];
                // Paper brighter than 200 loses 6 in the third channel, so 255 becomes 249. The
                // threshold keeps the subtraction well above zero.
                int rgb[3] = {v, v, v > 200 ? v - 6 : v};
                // The areas are applied in turn over the tinted grey. For v = 240 the red block
                // gives 240, 80, 80, and the blue block gives 60, 60, 234 because its third
                // channel keeps the tint.
                if (y > 600 && y < 900 && x > 300 && x < 1400) rgb[1] = rgb[2] = v / 3;  // red block
                if (y > 1200 && y < 1500 && x > 1500) rgb[0] = rgb[1] = v / 4;         // blue block
                if (y > 2400 && y < 3000) {                                            // photo band
                    // Averaging a ramp with the page value keeps the text visible in the band. The
                    // ramp reaches at most 254, since x stays below the width, so the mean fits in
                    // a byte.
                    rgb[0] = (x * 255 / p.width + v) / 2;
                    rgb[1] = ((y - 2400) * 255 / 600 + v) / 2;
                }
                for (int c = 0; c < 3; ++c) {
                    p.planar[std::size_t(c) * n + i] = std::uint8_t(rgb[c]);
                    p.interleaved[3 * i + std::size_t(c)] = std::uint8_t(rgb[c]);
                }
            }
        return p;
    }();
    return page;
}

// An RGB to RGB grid: a mild colour correction, the same for both sides.
double node_value(int i0, int i1, int i2, int o) {
    const double x[3] = {i0 * 255.0 / (nodes - 1), i1 * 255.0 / (nodes - 1), i2 * 255.0 / (nodes - 1)};
    // The weights add up to 1, so v stays within 0 to 255 and equal inputs give equal outputs. The
    // power keeps both ends fixed and lifts the middle: node 8 on all three axes is 127.5 and
    // becomes about 136.7.
    const double v = 0.85 * x[o] + 0.1 * x[(o + 1) % 3] + 0.05 * x[(o + 2) % 3];
    return 255.0 * std::pow(v / 255.0, 0.9);
}

// Holds one data map for its lifetime. The constructor must finish filling the nodes, positions
// and table before QEngDatamapInit, and the destructor hands the same struct to QEngDatamapEnd.
struct Map {
    QEngDatamap dm{};
    explicit Map(bool cache) {
        dm.inputs = 3;
        dm.outputs = 3;
        dm.mapping = QENG_DATAMAP_MAP_LINEAR;
        dm.noCache = cache ? 0 : 1;
        dm.inSpace = dm.outSpace = QENG_COLOR_RGB_LINEAR;
        for (int a = 0; a < 3; ++a) {
            dm.nodes[a] = nodes;
            dm.positions[a] = QEngDatamapGetNodes(1, nodes, a);
        }
        // The table has one pointer per node, 4913 in all, and each points to its own three output
        // values.
        dm.table = static_cast<double**>(qeng_internal_calloc(nodes * nodes * nodes, sizeof(double*)));
        for (int k = 0; k < nodes * nodes * nodes; ++k) {
            dm.table[k] = static_cast<double*>(qeng_internal_calloc(3, sizeof(double)));
            // The first input varies slowest in k. For k = 300 the indices are 300 / 289 = 1, 300
            // / 17 % 17 = 0 and 300 % 17 = 11. Lcms has to split k in the same way, or the two
            // grids would differ.
            for (int o = 0; o < 3; ++o) dm.table[k][o] = node_value(k / (nodes * nodes), k / nodes % nodes, k % nodes, o);
        }
        if (QEngDatamapInit(&dm) != 1) throw std::runtime_error("data map refused");
    }
    ~Map() { QEngDatamapEnd(&dm); }
    void run(const RgbPage& page, std::vector<std::uint8_t>& out) {
        const std::size_t n = page.pixels();
        const unsigned char* in[3] = {page.planar.data(), page.planar.data() + n, page.planar.data() + 2 * n};
        unsigned char* o[4] = {out.data(), out.data() + n, out.data() + 2 * n, nullptr};
        // Line by line, as an operation runs it.
        for (int y = 0; y < page.height; ++y) {
            // A line starts at the same offset in each plane, so one value moves all the input and
            // output pointers.
            const std::size_t at = std::size_t(y) * std::size_t(page.width);
            const unsigned char* li[3] = {in[0] + at, in[1] + at, in[2] + at};
            unsigned char* lo[4] = {o[0] + at, o[1] + at, o[2] + at, nullptr};
            QEngDatamapInterpTet(page.width, li, lo, &dm);
        }
    }
};

// Keeps only the transform; the pipeline and the profile used to build it are released inside the
// constructor.
struct Lcms {
    cmsHTRANSFORM t = nullptr;
    explicit Lcms(cmsUInt32Number flags) {
        // Little CMS reads the table as one flat array with the first input varying slowest, which
        // is the order of k. The factor 257 stretches 0 to 255 onto 16 bits: 255 * 257 = 65535.
        std::vector<cmsUInt16Number> clut(nodes * nodes * nodes * 3);
        for (int k = 0; k < nodes * nodes * nodes; ++k)
            for (int o = 0; o < 3; ++o)
                clut[std::size_t(k * 3 + o)] = cmsUInt16Number(
                    std::lround(node_value(k / (nodes * nodes), k / nodes % nodes, k % nodes, o) * 257.0));
        cmsPipeline* pipe = cmsPipelineAlloc(nullptr, 3, 3);
        // The pipeline owns the stage once it is inserted, so the stage is not freed separately.
        cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocCLut16bit(nullptr, nodes, 3, 3, clut.data()));
        cmsHPROFILE link = cmsCreateProfilePlaceholder(nullptr);
        cmsSetProfileVersion(link, 4.3);
        cmsSetDeviceClass(link, cmsSigLinkClass);
        cmsSetColorSpace(link, cmsSigRgbData);
        // In a device link this field names the output colour space, so it is RGB here and not a
        // connection space.
        cmsSetPCS(link, cmsSigRgbData);
        cmsWriteTag(link, cmsSigAToB0Tag, pipe);
        // cmsWriteTag stores its own copy of the pipeline, so this one can be freed before the
        // transform is made.
        cmsPipelineFree(pipe);
        // The link covers both ends of the conversion, so there is no output profile to pass.
        t = cmsCreateTransform(link, TYPE_RGB_8, nullptr, TYPE_RGB_8, INTENT_PERCEPTUAL, flags);
        cmsCloseProfile(link);
        if (t == nullptr) throw std::runtime_error("no Little CMS transform");
    }
    ~Lcms() { cmsDeleteTransform(t); }
    void run(const RgbPage& page, std::vector<std::uint8_t>& out) {
        for (int y = 0; y < page.height; ++y) {
            // The offset counts bytes, three per pixel, while cmsDoTransform takes its length in
            // pixels.
            const std::size_t at = 3 * std::size_t(y) * std::size_t(page.width);
            cmsDoTransform(t, page.interleaved.data() + at, out.data() + at, cmsUInt32Number(page.width));
        }
    }
};

// Checks once that ours and Little CMS's outputs agree within one code value.
void check_agreement() {
    // The static runs the comparison once for all benchmarks. If the lambda throws, the static
    // stays uninitialised and the next call compares again.
    static const bool checked = [] {
        const RgbPage& page = a4_rgb_page();
        const std::size_t n = page.pixels();
        std::vector<std::uint8_t> ours(3 * n), theirs(3 * n);
        // The comparison uses the uncached map and the unoptimised transform, so both sides
        // interpolate the plain grid.
        Map(false).run(page, ours);
        Lcms(cmsFLAGS_NOOPTIMIZE).run(page, theirs);
        // The same sample sits at c * n + i in the planes and at 3 * i + c in the interleaved
        // page: for pixel 10, channel 2, that is 2n + 10 and 32.
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(ours[std::size_t(c) * n + i]) - int(theirs[3 * i + std::size_t(c)])) > 1)
                    throw std::runtime_error("outputs differ by more than one code value");
        return true;
    }();
    (void)checked;
}

void datamap_ours(benchmark::State& state, bool cache) {
    check_agreement();
    const RgbPage& page = a4_rgb_page();
    std::vector<std::uint8_t> out(3 * page.pixels());
    Map map(cache);
    for (auto _ : state) {
        map.run(page, out);
        benchmark::DoNotOptimize(out.data());
    }
    // The value is the total of megapixels over all iterations, which kIsRate divides by the
    // measured time.
    state.counters["Mpixel/s"] = benchmark::Counter(double(page.pixels()) * double(state.iterations()) / 1e6,
                                                    benchmark::Counter::kIsRate);
}

void datamap_lcms(benchmark::State& state, cmsUInt32Number flags) {
    check_agreement();
    const RgbPage& page = a4_rgb_page();
    std::vector<std::uint8_t> out(3 * page.pixels());
    Lcms lcms(flags);
    for (auto _ : state) {
        lcms.run(page, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mpixel/s"] = benchmark::Counter(double(page.pixels()) * double(state.iterations()) / 1e6,
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(datamap_ours, cache, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(datamap_ours, no_cache, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(datamap_lcms, same_grid, cmsUInt32Number(cmsFLAGS_NOOPTIMIZE))->Unit(benchmark::kMillisecond);
// With no flags Little CMS is free to replace the pipeline by a faster form when the transform is
// created.
BENCHMARK_CAPTURE(datamap_lcms, optimised, cmsUInt32Number(0))->Unit(benchmark::kMillisecond);

// No goal is set: ours prints beside Little CMS on the same grid, and with the cache beside
// Little CMS's own optimised transform too.
BENCHROWS(benchrows::info("datamap_ours/cache", "datamap_lcms/same_grid"),
          benchrows::info("datamap_ours/no_cache", "datamap_lcms/same_grid"),
          benchrows::info("datamap_ours/cache", "datamap_lcms/optimised"));

}  // namespace

BENCHROWS_MAIN();
