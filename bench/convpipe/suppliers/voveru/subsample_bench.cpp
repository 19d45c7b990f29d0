// Subsampling of rasters on the 300 dpi A4 text page, the bilevel sample scans of the
// corpus and the 8-bit A4 page, beside Leptonica in the same run:
//   first-pixel halving both ways     beside pixReduceBinary2
//   2-D OR and AND by 2, 4 and 16     beside pixReduceRankBinaryCascade (levels 1 or 4)
//   pixrSubsample by 2 and 4 (8 bits) beside pixScaleBySampling
//   one-axis OR and AND by 2, 4 and 8 beside memcpy of the source (no peer does them alone)
// Every destination is reused from one iteration to the next. Before timing, each of our
// results is checked against Leptonica's pixel for pixel (or, for the one-axis reductions,
// against a per-pixel loop).
#include "ipsubsample.h"
#include "pixr.h"

#include "ipw_bench.h"
#include "ipw_lept.h"
#include "pages.h"
#include "rows.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

IPWState* state() { return benchsupport::ipw_state(); }

using benchsupport::image_row;
using benchsupport::pixel;

using Page = benchsupport::FramedPage;
const std::vector<Page>& bilevel_pages() { return benchsupport::framed_bilevel_pages(); }

Pixr* grey_page() { return benchsupport::framed_grey_page(); }

double megapixels(const Pixr* r) { return double(r->u.body.width) * r->u.body.height / 1e6; }

// Call this after the timing loop, when iterations() has its final count. The rate counts source
// pixels, not result pixels, so reductions by different factors stay on one scale.
void rate(benchmark::State& s, const Pixr* src) {
    s.counters["Mpixel/s"] = benchmark::Counter(megapixels(src) * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
}

// ---- Ours ----

// A two-pass reduction into reused rasters: vertical then horizontal.
struct TwoPass {
    int32_t n, vrule, hrule;
    // Both rasters start null and are kept between runs, so run() creates them once and then
    // writes into them again. With n = 4, a 640x400 source gives 640x100 in mid and 160x100 in
    // out.
    Pixr* mid = nullptr;
    Pixr* out = nullptr;
    bool run(Pixr* src) {
        // The passes return 0 on success. The && keeps the horizontal pass from reading mid when
        // the vertical one has failed.
        return pixrSubsampleBinaryVertical(state(), src, n, vrule, &mid) == 0 &&
               pixrSubsampleBinaryHorizontal(state(), mid, n, hrule, &out) == 0;
    }
    ~TwoPass() {
        pixrDestroy(state(), &mid);
        pixrDestroy(state(), &out);
    }
};

void two_pass_ours(benchmark::State& s, Pixr* src, int32_t n, int32_t vrule, int32_t hrule,
                   std::function<bool(Pixr*)> check) {
    TwoPass t{n, vrule, hrule};
    // This first run also creates mid and out, so neither their allocation nor the comparison with
    // the peer falls inside the timed loop.
    if (!t.run(src) || !check(t.out)) {
        s.SkipWithError("result differs from the peer's");
        return;
    }
    for (auto _ : s) {
        if (!t.run(src)) s.SkipWithError("reduction failed");
        benchmark::DoNotOptimize(t.out);
    }
    rate(s, src);
}

// First pixel both ways in one pass: the horizontal row driver over every second row.
void pick2_rows_ours(benchmark::State& s, Pixr* src) {
    const PixrBody& b = src->u.body;
    Pixr* out = nullptr;
    // The row driver writes into memory it is given, so the destination must exist beforehand.
    // Integer division drops an odd last column or row: a 5x5 source gives 2x2.
    if (pixrCreate(state(), b.width / 2, b.height / 2, 1, 150 << 16, 150 << 16, 32, 1, 5, nullptr, &out))
        std::abort();
    const PixrBody& d = out->u.body;
    for (auto _ : s) {
        // Doubling the source stride does the vertical half of the work: destination row y reads
        // source row 2 * y, and the rows between are never visited. The last argument is the
        // horizontal step.
        ipSubsampleHorizPick(state(), image_row(d, 0), d.width, d.height, d.stride, image_row(b, 0),
                             2 * b.stride, 2);
        benchmark::DoNotOptimize(out);
    }
    rate(s, src);
    pixrDestroy(state(), &out);
}

void subsample_ours(benchmark::State& s, Pixr* src, int32_t n, std::function<bool(Pixr*)> check) {
    Pixr* out = nullptr;
    // The checked call creates out, and the timed calls below reuse it. A failed call
    // short-circuits, so check never sees its result.
    if (pixrSubsample(state(), src, n, &out) || !check(out)) {
        s.SkipWithError("result differs from the peer's");
        pixrDestroy(state(), &out);
        return;
    }
    for (auto _ : s) {
        if (pixrSubsample(state(), src, n, &out)) s.SkipWithError("subsampling failed");
        benchmark::DoNotOptimize(out);
    }
    rate(s, src);
    pixrDestroy(state(), &out);
}

// One axis, judged by a per-pixel loop.
bool one_axis_right(Pixr* src, Pixr* out, bool vertical, int32_t n, bool is_or) {
    const PixrBody& a = src->u.body;
    const PixrBody& d = out->u.body;
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x) {
            // Start from the value that leaves the rule unchanged: 0 for OR, 1 for AND.
            unsigned want = is_or ? 0u : 1u;
            for (int k = 0; k < n; ++k) {
                // With n = 4, destination row 3 gathers source rows 12 to 15 of the same column;
                // in the horizontal case destination column 3 gathers columns 12 to 15 of the same
                // row. Source pixels past the last whole group are not looked at.
                const unsigned v = vertical ? pixel(a, x, n * y + k) : pixel(a, n * x + k, y);
                want = is_or ? want | v : want & v;
            }
            if (pixel(d, x, y) != want) return false;
        }
    return true;
}

void one_axis_ours(benchmark::State& s, Pixr* src, bool vertical, int32_t n, int32_t rule) {
    // The two functions share one signature, so a single pointer serves both axes.
    auto fn = vertical ? pixrSubsampleBinaryVertical : pixrSubsampleBinaryHorizontal;
    Pixr* out = nullptr;
    // The judge knows two rules, and whatever is not OR is judged as AND. Passing
    // IP_SUBSAMPLE_FIRST here would therefore be compared with the wrong expectation.
    if (fn(state(), src, n, rule, &out) || !one_axis_right(src, out, vertical, n, rule == IP_SUBSAMPLE_OR)) {
        s.SkipWithError("wrong result");
        pixrDestroy(state(), &out);
        return;
    }
    for (auto _ : s) {
        if (fn(state(), src, n, rule, &out)) s.SkipWithError("reduction failed");
        benchmark::DoNotOptimize(out);
    }
    rate(s, src);
    pixrDestroy(state(), &out);
}

void memcpy_source(benchmark::State& s, Pixr* src) {
    const PixrBody& b = src->u.body;
    // The copy begins at framedOrigin and takes whole strides for 64 rows more than the image
    // height, so it moves more than the visible pixels. Widening each factor first keeps the
    // product out of int arithmetic.
    const std::size_t bytes = std::size_t(b.stride) * std::size_t(b.height + 64);
    std::vector<unsigned char> copy(bytes);
    for (auto _ : s) {
        std::memcpy(copy.data(), b.framedOrigin, bytes);
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy as a
        // dead store.
        benchmark::ClobberMemory();
    }
    rate(s, src);
}

// ---- Leptonica ----

#ifdef HAVE_LEPTONICA
using benchsupport::PixPtr;
using benchsupport::same_pixels;
using benchsupport::to_pix;

void leptonica(benchmark::State& s, Pixr* src, std::function<PIX*(PIX*)> op) {
    PixPtr pix(to_pix(src));
    for (auto _ : s) {
        // op returns a new PIX that PixPtr frees at the end of the pass, so the peer's time
        // includes allocation and release. The conversion from our raster is done once, before the
        // loop.
        PixPtr out(op(pix.get()));
        benchmark::DoNotOptimize(out.get());
    }
    rate(s, src);
}

// Each non-zero level halves both axes, setting a result pixel when at least that many of its 2x2
// source pixels are set: level 1 is OR and level 4 is AND. A zero ends the cascade, so two levels
// reduce by 4 and four by 16. Any n other than 2 or 4 gets the reduction by 16.
PIX* cascade(PIX* p, int32_t n, int level) {
    const int l = level;
    switch (n) {
        case 2: return pixReduceRankBinaryCascade(p, l, 0, 0, 0);
        case 4: return pixReduceRankBinaryCascade(p, l, l, 0, 0);
        default: return pixReduceRankBinaryCascade(p, l, l, l, l);
    }
}
#endif

void register_all() {
    using benchmark::RegisterBenchmark;
    for (const Page& page : bilevel_pages()) {
        Pixr* src = page.raster;
        const std::string at = "/" + page.name;
#ifdef HAVE_LEPTONICA
        // Builds a predicate to be run later, inside the benchmark. The captures are by value
        // because the predicate outlives this function's locals, and the peer's result is computed
        // only if that benchmark actually runs.
        auto check = [src](std::function<PIX*(PIX*)> op) {
            return [src, op](Pixr* ours) {
                PixPtr in(to_pix(src));
                PixPtr theirs(op(in.get()));
                return same_pixels(ours, theirs.get());
            };
        };
        auto reduce2 = [](PIX* p) { return pixReduceBinary2(p, nullptr); };
#else
        // Without Leptonica there is nothing to compare with, so the predicate accepts every
        // result. It keeps the same call shape, which lets the registrations below serve both
        // builds.
        auto check = [](auto) { return [](Pixr*) { return true; }; };
        auto reduce2 = nullptr;
#endif
        RegisterBenchmark(("pick2x2" + at + "/ours").c_str(), two_pass_ours, src, 2,
                          IP_SUBSAMPLE_FIRST, IP_SUBSAMPLE_FIRST, check(reduce2))->Unit(benchmark::kMillisecond);
        RegisterBenchmark(("pick2x2" + at + "/ours_rows").c_str(), pick2_rows_ours, src)->Unit(benchmark::kMillisecond);
#ifdef HAVE_LEPTONICA
        RegisterBenchmark(("pick2x2" + at + "/leptonica").c_str(), leptonica, src,
                          reduce2)->Unit(benchmark::kMillisecond);
        benchrows::add({benchrows::info("pick2x2" + at + "/ours", "pick2x2" + at + "/leptonica"),
                        benchrows::info("pick2x2" + at + "/ours_rows", "pick2x2" + at + "/leptonica")});
#else
        benchrows::add({benchrows::info("pick2x2" + at + "/ours", "memcpy" + at),
                        benchrows::info("pick2x2" + at + "/ours_rows", "memcpy" + at)});
#endif
        for (int32_t n : {2, 4, 16})
            for (auto [rule, level, name] : {std::tuple{IP_SUBSAMPLE_OR, 1, "or"}, {IP_SUBSAMPLE_AND, 4, "and"}}) {
                // For n = 4 and OR the name starts with "or4x4/", followed by the page name. The
                // result rows look benchmarks up by these strings, so both must be built from the
                // same base.
                const std::string base = std::string(name) + std::to_string(n) + "x" + std::to_string(n) + at;
#ifdef HAVE_LEPTONICA
                // The init-captures copy n and the structured binding level, which a plain capture
                // does not portably accept before C++20. Copies are needed anyway, since op runs
                // after the loop has ended.
                auto op = [n = n, level = level](PIX* p) { return cascade(p, n, level); };
#else
                auto op = nullptr;
#endif
                // One rule serves both passes because OR and AND separate by axis: the OR of n
                // column-wise ORs is the OR of the whole n x n block, and likewise for AND.
                RegisterBenchmark((base + "/ours").c_str(), two_pass_ours, src, n, rule, rule,
                                  check(op))->Unit(benchmark::kMillisecond);
#ifdef HAVE_LEPTONICA
                RegisterBenchmark((base + "/leptonica").c_str(), leptonica, src, op)->Unit(benchmark::kMillisecond);
                benchrows::add({benchrows::info(base + "/ours", base + "/leptonica")});
#else
                benchrows::add({benchrows::info(base + "/ours", "memcpy" + at)});
#endif
            }
        for (int32_t n : {2, 4, 8})
            for (bool vertical : {true, false})
                for (auto [rule, name] : {std::pair{IP_SUBSAMPLE_OR, "or"}, {IP_SUBSAMPLE_AND, "and"}}) {
                    const std::string ours =
                        std::string(vertical ? "vert_" : "horiz_") + name + std::to_string(n) + at + "/ours";
                    RegisterBenchmark(ours.c_str(), one_axis_ours, src, vertical, n, rule)->Unit(benchmark::kMillisecond);
                    benchrows::add({benchrows::info(ours, "memcpy" + at)});
                }
        // Registered once per page, although many rows name it as their baseline.
        RegisterBenchmark(("memcpy" + at).c_str(), memcpy_source, src)->Unit(benchmark::kMillisecond);
    }
    Pixr* grey = grey_page();
    for (int32_t n : {2, 4}) {
        const std::string base = "subsample8_by" + std::to_string(n) + "/a4_grey";
#ifdef HAVE_LEPTONICA
        // The peer takes scale factors, not steps: n = 4 becomes 0.25 on each axis.
        auto op = [n](PIX* p) { return pixScaleBySampling(p, 1.0f / float(n), 1.0f / float(n)); };
        auto check = [grey, op](Pixr* ours) {
            PixPtr in(to_pix(grey));
            PixPtr theirs(op(in.get()));
            return same_pixels(ours, theirs.get());
        };
#else
        auto check = [](Pixr*) { return true; };
#endif
        RegisterBenchmark((base + "/ours").c_str(), subsample_ours, grey, n, check)->Unit(benchmark::kMillisecond);
#ifdef HAVE_LEPTONICA
        RegisterBenchmark((base + "/leptonica").c_str(), leptonica, grey, op)->Unit(benchmark::kMillisecond);
        benchrows::add({benchrows::info(base + "/ours", base + "/leptonica")});
#endif
        benchrows::add({benchrows::info(base + "/ours", "memcpy/a4_grey")});
    }
    RegisterBenchmark("memcpy/a4_grey", memcpy_source, grey)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmarks and their rows are registered at run time, because their names depend on the
    // pages, so this has to come before benchrows::main.
    register_all();
    return benchrows::main(argc, argv);
}
