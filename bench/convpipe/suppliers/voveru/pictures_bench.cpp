// Picture extraction, one core, on the corpus scans (the bilevel text pages and rabi.png
// with its photograph). The 1-bit extraction beside Leptonica's pixGenerateHalftoneMask
// with pixConnComp of the mask (its pictures as components), both at their 300 dpi
// settings (ours: factor 4, line size 8, rank 1, minimum 25 x 15). The grey extraction on
// the same pages made grey (each scan blurred by a Gaussian of sigma 1, Leptonica's
// convolution) beside the engine's simplest road to the same pictures: pixrBinarize, then
// pixrExtractHalftones on its result. Each timed call releases what it made.
#include "ipw_bench.h"
#include "ipw_lept.h"
#include "pages.h"

#include "pixr_binarize.h"
#include "pixr_pictures.h"
#include "testsupport.h"
#include "rows.h"

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using benchsupport::ipw_state;
using benchsupport::PixPtr;

struct BenchPage {
    std::string name;
    Pixr* bits = nullptr;
    Pixr* grey = nullptr;
    PixPtr pix;
};

Pixr* from_pix(PIX* pix) {
    Pixr* p = nullptr;
    const int w = pixGetWidth(pix), h = pixGetHeight(pix), d = pixGetDepth(pix), wpl = pixGetWpl(pix);
    if (pixrCreate(ipw_state(), w, h, d, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &p)) std::abort();
    const int per_word = 32 / d, whole = w / per_word, rest = w % per_word;
    for (int y = 0; y < h; ++y) {
        uint32_t* row = benchsupport::image_row(p->u.body, y);
        std::copy_n(pixGetData(pix) + y * wpl, (w + per_word - 1) / per_word, row);
        // Leptonica leaves the padding bits of a row's last word as they come: clear them.
        if (rest) row[whole] &= ~0u << (32 - rest * d);
    }
    return p;
}

// The scan blurred into grey: 255 white, 0 black.
PixPtr blurred(PIX* bits) {
    PixPtr grey(pixConvert1To8(nullptr, bits, 255, 0));
    L_KERNEL* k = makeGaussianKernel(3, 3, 1.0f, 1.0f);
    PixPtr out(pixConvolve(grey.get(), k, 8, 1));
    kernelDestroy(&k);
    return out;
}

const std::vector<BenchPage>& pages() {
    static const std::vector<BenchPage> all = [] {
        std::vector<BenchPage> out;
        for (const auto& p : benchsupport::framed_bilevel_pages())
            if (p.name != "a4_text") out.push_back({p.name, p.raster, nullptr, PixPtr(benchsupport::to_pix(p.raster))});
        const auto rabi = testsupport::corpus_dir() / "rabi.png";
        if (!testsupport::corpus_dir().empty())
            if (PIX* pix = pixRead(rabi.string().c_str())) {
                PixPtr one(pixGetDepth(pix) == 1 ? pixClone(pix) : pixConvertTo1(pix, 128));
                pixDestroy(&pix);
                out.push_back({"rabi", from_pix(one.get()), nullptr, std::move(one)});
            }
        for (BenchPage& p : out) p.grey = from_pix(blurred(p.pix.get()).get());
        return out;
    }();
    return all;
}

void free_crops(PictureCrop* a, int32_t n) { pixrFreePictureCrops(ipw_state(), &a, n); }

int32_t run_halftones(Pixr* bits) {
    PictureCrop* a = nullptr;
    int32_t n = 0;
    if (pixrExtractHalftones(ipw_state(), bits, 4, 8, 1, 25, 15, &a, &n)) std::abort();
    free_crops(a, n);
    return n;
}

int32_t run_grey(Pixr* grey) {
    PictureCrop* a = nullptr;
    int32_t n = 0;
    if (pixrExtractPicturesGrey(ipw_state(), grey, 220, 200, 4, 8, 1, 25, 15, 0, &a, &n)) std::abort();
    free_crops(a, n);
    return n;
}

int32_t run_binarized(Pixr* grey) {
    Pixr* bits = nullptr;
    if (pixrBinarize(ipw_state(), grey, 0, 32, &bits)) std::abort();
    const int32_t n = run_halftones(bits);
    pixrDestroy(ipw_state(), &bits);
    return n;
}

int32_t run_leptonica(PIX* page) {
    l_int32 found = 0;
    PIX* mask = pixGenerateHalftoneMask(page, nullptr, &found, nullptr);
    int32_t n = 0;
    if (mask) {
        BOXA* boxes = pixConnComp(mask, nullptr, 8);
        n = boxes ? boxaGetCount(boxes) : 0;
        boxaDestroy(&boxes);
        pixDestroy(&mask);
    }
    return n;
}

double megapixels(const Pixr* r) { return double(r->u.body.width) * r->u.body.height * 1e-6; }

template <class Run>
void timed(benchmark::State& state, const Pixr* page, Run run) {
    int32_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(n = run());
    state.counters["pictures"] = n;
    state.counters["Mpx/s"] = benchmark::Counter(megapixels(page), benchmark::Counter::kIsIterationInvariantRate);
}

const bool registered = [] {
    for (std::size_t i = 0; i < pages().size(); ++i) {
        const BenchPage& p = pages()[i];
        const auto reg = [&](const char* what, auto run, const Pixr* page) {
            benchmark::RegisterBenchmark((std::string(what) + "/" + p.name).c_str(),
                                         [run, page](benchmark::State& s) { timed(s, page, run); })
                ->Unit(benchmark::kMillisecond);
        };
        reg("extract_halftones/ours", [&p] { return run_halftones(p.bits); }, p.bits);
        reg("extract_halftones/leptonica", [&p] { return run_leptonica(p.pix.get()); }, p.bits);
        reg("extract_pictures_grey/ours", [&p] { return run_grey(p.grey); }, p.grey);
        reg("extract_pictures_grey/binarize_then_halftones", [&p] { return run_binarized(p.grey); }, p.grey);
        // No goal is set: each extraction beside its peer, for information.
        benchrows::add({benchrows::info("extract_halftones/ours/" + p.name, "extract_halftones/leptonica/" + p.name),
                        benchrows::info("extract_pictures_grey/ours/" + p.name,
                                        "extract_pictures_grey/binarize_then_halftones/" + p.name)});
    }
    return true;
}();

}  // namespace

BENCHROWS_MAIN();
