// Halftone segmentation beside Leptonica's pixGenerateHalftoneMask, one core, on the
// corpus scans (text pages, and rabi.png with its photograph): ours with the cleaning's
// parameters at 300 dpi (factor 4, line size 8, rank 1, minimum 99 x 15). Each page is
// checked once before timing: both find a picture or neither does, and where both do, the
// bounding boxes of the two masks overlap by at least 0.85 (intersection over union).
#include "ipw_bench.h"
#include "ipw_lept.h"
#include "pages.h"

#include "pixr_halftone.h"
#include "rect.h"
#include "testsupport.h"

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
    Pixr* raster = nullptr;
    PixPtr pix;
};

Pixr* from_pix(PIX* pix) {
    Pixr* p = nullptr;
    const int w = pixGetWidth(pix), h = pixGetHeight(pix), wpl = pixGetWpl(pix);
    if (pixrCreate(ipw_state(), w, h, 1, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &p)) std::abort();
    for (int y = 0; y < h; ++y)
        std::copy_n(pixGetData(pix) + y * wpl, (w + 31) / 32, benchsupport::framed_row1(p->u.body, y));
    // Leptonica leaves the padding bits of a row's last word as they come: clear them.
    if (w % 32)
        for (int y = 0; y < h; ++y) benchsupport::framed_row1(p->u.body, y)[w / 32] &= ~0u << (32 - w % 32);
    return p;
}

const std::vector<BenchPage>& pages() {
    static const std::vector<BenchPage> all = [] {
        std::vector<BenchPage> out;
        for (const auto& p : benchsupport::framed_bilevel_pages())
            if (p.name != "a4_text") out.push_back({p.name, p.raster, PixPtr(benchsupport::to_pix(p.raster))});
        const auto rabi = testsupport::corpus_dir() / "rabi.png";
        if (!testsupport::corpus_dir().empty())
            if (PIX* pix = pixRead(rabi.string().c_str())) {
                PixPtr one(pixGetDepth(pix) == 1 ? pixClone(pix) : pixConvertTo1(pix, 128));
                pixDestroy(&pix);
                out.push_back({"rabi", from_pix(one.get()), std::move(one)});
            }
        return out;
    }();
    return all;
}

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

double iou(const Box& a, const Box& b) {
    const double ix = std::max(0, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
    const double iy = std::max(0, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
    return ix * iy / (double(a.w) * a.h + double(b.w) * b.h - ix * iy);
}

// Ours: the union of the listed regions, or none.
bool ours(Pixr* page, Box* box) {
    Rect* regions = nullptr;
    Pixr* mask = nullptr;
    if (pixrSegmentHalftone(ipw_state(), page, 4, 8, 1, 99, 15, &regions, &mask)) std::abort();
    const bool found = mask != nullptr;
    if (found) {
        int x0 = INT32_MAX, y0 = INT32_MAX, x1 = 0, y1 = 0;
        for (const Rect* r = regions; r; r = r->next) {
            x0 = std::min(x0, r->x), y0 = std::min(y0, r->y);
            x1 = std::max(x1, r->x + r->width), y1 = std::max(y1, r->y + r->height);
        }
        *box = {x0, y0, x1 - x0, y1 - y0};
    }
    rectListDestroy(ipw_state(), &regions);
    pixrDestroy(ipw_state(), &mask);
    return found;
}

bool theirs(PIX* page, Box* box) {
    l_int32 found = 0;
    PIX* mask = pixGenerateHalftoneMask(page, nullptr, &found, nullptr);
    bool any = false;
    if (mask) {
        BOX* b = nullptr;
        l_int32 empty = 1;
        pixZero(mask, &empty);
        if (!empty && pixClipToForeground(mask, nullptr, &b) == 0 && b) {
            boxGetGeometry(b, &box->x, &box->y, &box->w, &box->h);
            any = true;
            boxDestroy(&b);
        }
        pixDestroy(&mask);
    }
    return found && any;
}

bool agree(const BenchPage& p) {
    Box a, b;
    const bool fa = ours(p.raster, &a), fb = theirs(p.pix.get(), &b);
    return fa == fb && (!fa || iou(a, b) >= 0.85);
}

void segment_ours(benchmark::State& state, std::size_t index) {
    const BenchPage& p = pages()[index];
    if (!agree(p)) state.SkipWithError("our regions and Leptonica's differ");
    Box box;
    for (auto _ : state) benchmark::DoNotOptimize(ours(p.raster, &box));
    state.counters["Mpx/s"] = benchmark::Counter(double(p.raster->u.body.width) * p.raster->u.body.height * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void segment_leptonica(benchmark::State& state, std::size_t index) {
    const BenchPage& p = pages()[index];
    Box box;
    for (auto _ : state) benchmark::DoNotOptimize(theirs(p.pix.get(), &box));
    state.counters["Mpx/s"] = benchmark::Counter(double(pixGetWidth(p.pix.get())) * pixGetHeight(p.pix.get()) * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

const bool registered = [] {
    for (std::size_t i = 0; i < pages().size(); ++i) {
        benchmark::RegisterBenchmark(("segment_halftone/ours/" + pages()[i].name).c_str(), segment_ours, i)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("segment_halftone/leptonica/" + pages()[i].name).c_str(),
                                     segment_leptonica, i)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
