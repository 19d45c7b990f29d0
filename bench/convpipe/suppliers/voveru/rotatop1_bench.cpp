// 90-degree rotation of the 300 dpi A4 bilevel text page: ours (pixrRotate90, a new
// destination each time, and into a reused one) beside Leptonica's pixRotate90 on the same
// page in the same run. Before timing, both results must agree pixel for pixel.
#include "iporthrot.h"
#include "pixr.h"

#include "ipw_bench.h"
#include "pages.h"
#include "rows.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

namespace {

IPWState* state() { return benchsupport::ipw_state(); }
uint32_t* image_row(const PixrBody& b, int y) { return benchsupport::framed_row1(b, y); }

// The page as a framed 1-bit raster; built once.
Pixr* page_raster() {
    static Pixr* r = benchsupport::framed_bilevel(benchsupport::a4_text_page_300dpi());
    return r;
}

double megapixels() {
    const auto& page = benchsupport::a4_text_page_300dpi();
    return double(page.width) * page.height / 1e6;
}

#ifdef HAVE_LEPTONICA
struct PixDeleter {
    // pixDestroy takes the address of a pointer and nulls it. Here that is the deleter's own copy
    // p, so the null goes no further.
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

PIX* page_pix() {
    static PIX* pix = [] {
        const PixrBody& b = page_raster()->u.body;
        PIX* p = pixCreate(b.width, b.height, 1);
        const int wpl = pixGetWpl(p);
        // Both rasters hold 32 pixels to a word with the leftmost in the top bit, so whole words
        // are copied without shifting. Each side finds its row in its own way, image_row here and
        // wpl in the PIX, because the two row lengths need not match.
        for (int y = 0; y < b.height; ++y)
            for (int k = 0; k < wpl; ++k) pixGetData(p)[y * wpl + k] = image_row(b, y)[k];
        return p;
    }();
    return pix;
}

// Our result and Leptonica's, pixel for pixel.
void check_once() {
    static bool done = false;
    if (done) return;
    // A mismatch aborts the process, so setting the flag before the comparison cannot hide one
    // from a later caller.
    done = true;
    Pixr* ours = nullptr;
    if (pixrRotate90(state(), page_raster(), &ours)) std::abort();
    // Direction 1 is clockwise in Leptonica; the timed peer passes the same value.
    PixPtr theirs(pixRotate90(page_pix(), 1));
    const PixrBody& b = ours->u.body;
    const int wpl = pixGetWpl(theirs.get());
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            // Pixel x sits in word x / 32, counted from the top bit: x = 35 is in word 1 and needs
            // a shift of 31 - 3 = 28. The shift binds tighter than the &, so the mask is applied
            // last.
            const uint32_t a = image_row(b, y)[x / 32] >> (31 - x % 32) & 1u;
            const uint32_t c = pixGetData(theirs.get())[y * wpl + x / 32] >> (31 - x % 32) & 1u;
            if (a != c) {
                std::fprintf(stderr, "rotations differ at %d,%d\n", x, y);
                std::abort();
            }
        }
    pixrDestroy(state(), &ours);
}
#endif

void rotate90_ours(benchmark::State& s) {
#ifdef HAVE_LEPTONICA
    check_once();
#endif
    Pixr* src = page_raster();
    for (auto _ : s) {
        // Null on each pass, so the rotation has to create a raster every time. The destroy is
        // inside the timed loop as well, which makes allocation and release part of the figure, as
        // they are for Leptonica.
        Pixr* out = nullptr;
        if (pixrRotate90(state(), src, &out)) s.SkipWithError("rotation failed");
        benchmark::DoNotOptimize(out);
        pixrDestroy(state(), &out);
    }
    s.counters["Mpixel/s"] = benchmark::Counter(megapixels() * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(rotate90_ours)->Unit(benchmark::kMillisecond);

void rotate90_ours_reused(benchmark::State& s) {
    Pixr* src = page_raster();
    // Kept outside the loop: only the first pass starts from null, and later ones hand the
    // previous raster back to be written again.
    Pixr* out = nullptr;
    for (auto _ : s) {
        if (pixrRotate90(state(), src, &out)) s.SkipWithError("rotation failed");
        benchmark::DoNotOptimize(out);
    }
    pixrDestroy(state(), &out);
    s.counters["Mpixel/s"] = benchmark::Counter(megapixels() * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(rotate90_ours_reused)->Unit(benchmark::kMillisecond);

#ifdef HAVE_LEPTONICA
void rotate90_leptonica(benchmark::State& s) {
    check_once();
    PIX* src = page_pix();
    for (auto _ : s) {
        PixPtr out(pixRotate90(src, 1));
        benchmark::DoNotOptimize(out.get());
    }
    s.counters["Mpixel/s"] = benchmark::Counter(megapixels() * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(rotate90_leptonica)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// No goal is set: each beside its peers, for information.
BENCHROWS(benchrows::info("rotate90_ours", "rotate90_leptonica"), benchrows::info("rotate90_ours_reused", "rotate90_leptonica"));

BENCHROWS_MAIN();
