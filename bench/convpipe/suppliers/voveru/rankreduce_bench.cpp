// Rank-order reduction of bilevel rasters on the 300 dpi A4 text page and the bilevel sample
// scans, beside Leptonica's pixReduceRankBinaryCascade in the same run:
//   by 2 at every rank, by 4 and 8 as the one-pass any and all cascades, and, with mostly
//   portable passes, by 4 with mixed thresholds (two passes through an unaligned scratch
//   raster) and by 16 (whose one-pass kernel is portable)
// each with the wide kernels on (the 64-bit kernels on the aligned rasters the library
// makes) and off (the portable kernels throughout). The destination is reused from one iteration
// to the next. Before timing, each of our results is checked against Leptonica's pixel for
// pixel.
#include "ipwstate.h"
#include "pixr_pageops.h"

#include "ipw_bench.h"
#include "ipw_lept.h"
#include "pages.h"
#include "rows.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

IPWState* state() { return benchsupport::ipw_state(); }

using Thresholds = std::array<int32_t, 4>;  // a 0 ends the cascade

IPErrorCode reduce(Pixr* src, const Thresholds& t, Pixr** out) {
    return pixrReduceRankCascade(state(), src, t[0], t[1], t[2], t[3], out);
}

double megapixels(const Pixr* r) { return double(r->u.body.width) * r->u.body.height / 1e6; }

void rate(benchmark::State& s, const Pixr* src) {
    s.counters["Mpixel/s"] = benchmark::Counter(megapixels(src) * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
}

using benchsupport::PixPtr;
using benchsupport::same_pixels;
using benchsupport::to_pix;

PIX* cascade(PIX* p, const Thresholds& t) { return pixReduceRankBinaryCascade(p, t[0], t[1], t[2], t[3]); }

// Ours with the wide kernels on (64-bit) or off (portable), judged once against Leptonica.
void ours(benchmark::State& s, Pixr* src, Thresholds t, bool wide) {
    if (ipwSetWideKernels(state(), wide ? 1 : 0)) std::abort();
    Pixr* out = nullptr;
    PixPtr in(to_pix(src));
    PixPtr theirs(cascade(in.get(), t));
    if (reduce(src, t, &out) || !theirs || !same_pixels(out, theirs.get(), 0)) {
        s.SkipWithError("result differs from Leptonica's");
    } else {
        for (auto _ : s) {
            if (reduce(src, t, &out)) s.SkipWithError("reduction failed");
            benchmark::DoNotOptimize(out);
        }
        rate(s, src);
    }
    pixrDestroy(state(), &out);
    ipwSetWideKernels(state(), 1);
}

void leptonica(benchmark::State& s, Pixr* src, Thresholds t) {
    PixPtr pix(to_pix(src));
    for (auto _ : s) {
        PixPtr out(cascade(pix.get(), t));
        benchmark::DoNotOptimize(out.get());
    }
    rate(s, src);
}

void register_all() {
    using benchmark::RegisterBenchmark;
    const std::vector<std::pair<const char*, Thresholds>> sets = {
        {"2x_t1", {1, 0, 0, 0}}, {"2x_t2", {2, 0, 0, 0}},     {"2x_t3", {3, 0, 0, 0}},
        {"2x_t4", {4, 0, 0, 0}}, {"4x_any", {1, 1, 0, 0}},    {"4x_all", {4, 4, 0, 0}},
        {"4x_t22", {2, 2, 0, 0}}, {"8x_any", {1, 1, 1, 0}},   {"8x_all", {4, 4, 4, 0}},
        {"16x_t2222", {2, 2, 2, 2}}, {"16x_any", {1, 1, 1, 1}},
    };
    for (const auto& page : benchsupport::framed_bilevel_pages()) {
        Pixr* src = page.raster;
        for (const auto& [name, t] : sets) {
            const std::string base = std::string(name) + "/" + page.name;
            RegisterBenchmark((base + "/ours_64bit").c_str(), ours, src, t, true)->Unit(benchmark::kMillisecond);
            RegisterBenchmark((base + "/ours_portable").c_str(), ours, src, t, false)->Unit(benchmark::kMillisecond);
            RegisterBenchmark((base + "/leptonica").c_str(), leptonica, src, t)->Unit(benchmark::kMillisecond);
            // No goal is set: both kernel sets beside Leptonica, for information.
            benchrows::add({benchrows::info(base + "/ours_64bit", base + "/leptonica"),
                            benchrows::info(base + "/ours_portable", base + "/leptonica")});
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    return benchrows::main(argc, argv);
}
