// Bilevel to grey on the bilevel pages (the A4 text page and the corpus scans), in one run:
//   pixrBinToGray halved, table of the centre pixel  beside Leptonica's pixScaleToGray2
//   pixrBinToGray at full size                        beside memcpy of its grey output
//   pixrPaintMaskedGray and ...Gray2 (page and its
//   one-pixel shift as the masks)                     beside memcpy of their grey output
// Destinations are reused between iterations. The halved result is checked against
// Leptonica's before timing (its 2 x 2 grey levels, with black 0 and white 255, within 2).
#include "pixr.h"
#include "pixr_bintogray.h"
#include "pixr_rasterop.h"

#include "ipw_bench.h"
#include "ipw_lept.h"
#include "rows.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using benchsupport::FramedPage;

IPWState* state() { return benchsupport::ipw_state(); }

// 255 where the centre pixel is white, 0 where it is black.
const uint8_t* centre_table() {
    static const std::vector<uint8_t> t = [] {
        std::vector<uint8_t> v(512);
        for (unsigned code = 0; code < 512; ++code) v[code] = (code >> 4 & 1) ? 0 : 255;
        return v;
    }();
    return t.data();
}

void rate(benchmark::State& s, const Pixr* src) {
    const PixrBody& b = src->u.body;
    s.counters["pixel/s"] = benchmark::Counter(double(b.width) * b.height * double(s.iterations()),
                                               benchmark::Counter::kIsRate);
}

using Op = std::function<IPErrorCode(Pixr**)>;

void ours(benchmark::State& s, const Pixr* src, Op op, bool check_halved) {
    Pixr* out = nullptr;
    bool right = op(&out) == 0;
#ifdef HAVE_LEPTONICA
    if (right && check_halved) {
        benchsupport::PixPtr in(benchsupport::to_pix(const_cast<Pixr*>(src)));
        benchsupport::PixPtr theirs(pixScaleToGray2(in.get()));
        // Ours halves each pair sum twice ((255 + 255) / 4 * 2 = 254 for white); Leptonica
        // scales the count of black pixels: the levels agree within 2.
        right = benchsupport::same_pixels(out, theirs.get(), 1, 2);
    }
#else
    (void)check_halved;
#endif
    if (!right) {
        s.SkipWithError("wrong result");
        pixrDestroy(state(), &out);
        return;
    }
    for (auto _ : s) {
        if (op(&out)) s.SkipWithError("call failed");
        benchmark::DoNotOptimize(out);
    }
    rate(s, src);
    pixrDestroy(state(), &out);
}

// memcpy of a grey raster's bytes as large as the full-size output.
void memcpy_grey(benchmark::State& s, const Pixr* src) {
    const PixrBody& b = src->u.body;
    const std::size_t bytes = std::size_t(b.width) * std::size_t(b.height);
    std::vector<unsigned char> from(bytes, 1), to(bytes);
    for (auto _ : s) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    rate(s, src);
}

#ifdef HAVE_LEPTONICA
void leptonica_gray2(benchmark::State& s, Pixr* src) {
    benchsupport::PixPtr in(benchsupport::to_pix(src));
    for (auto _ : s) {
        benchsupport::PixPtr out(pixScaleToGray2(in.get()));
        benchmark::DoNotOptimize(out.get());
    }
    rate(s, src);
}
#endif

// The page shifted one pixel right: a second mask that overlaps the first in part.
Pixr* shifted(Pixr* page) {
    const PixrBody& b = page->u.body;
    Pixr* out = nullptr;
    if (pixrCreate(state(), b.width, b.height, 1, b.xResolution, b.yResolution, 32, 1, 5, nullptr, &out) ||
        pixrRasterOp(state(), 0, 0, page, RASTEROP_SRC, 1, 0, b.width - 1, b.height, out))
        std::abort();
    return out;
}

void register_all() {
    for (const FramedPage& page : benchsupport::framed_bilevel_pages()) {
        Pixr* src = page.raster;
        Pixr* b = shifted(src);
        const std::string at = "/" + page.name;
        auto reg = [&](const std::string& name, Op op, bool check) {
            benchmark::RegisterBenchmark((name + at + "/ours").c_str(), ours, src, op, check)
                ->Unit(benchmark::kMillisecond);
        };
        reg("gray2", [src](Pixr** o) { return pixrBinToGray(state(), src, 2, 1, 0, 0, 3, 3, centre_table(), o); }, true);
#ifdef HAVE_LEPTONICA
        benchmark::RegisterBenchmark(("gray2" + at + "/leptonica").c_str(), leptonica_gray2, src)
            ->Unit(benchmark::kMillisecond);
#endif
        reg("gray1", [src](Pixr** o) { return pixrBinToGray(state(), src, 1, 1, 0, 0, 3, 3, centre_table(), o); }, false);
        reg("paint", [src, b](Pixr** o) { return pixrPaintMaskedGray(state(), src, b, 8, 128, o); }, false);
        reg("paint2", [src, b](Pixr** o) { return pixrPaintMaskedGray2(state(), src, b, 8, 128, 64, o); }, false);
        benchmark::RegisterBenchmark(("memcpy_grey" + at).c_str(), memcpy_grey, src)->Unit(benchmark::kMillisecond);
        // No goal is set: each beside its peer, for information.
#ifdef HAVE_LEPTONICA
        benchrows::add({benchrows::info("gray2" + at + "/ours", "gray2" + at + "/leptonica")});
#else
        benchrows::add({benchrows::info("gray2" + at + "/ours", "")});
#endif
        for (const char* name : {"gray1", "paint", "paint2"})
            benchrows::add({benchrows::info(name + at + "/ours", "memcpy_grey" + at)});
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    return benchrows::main(argc, argv);
}
