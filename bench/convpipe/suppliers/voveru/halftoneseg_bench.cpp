// Halftone segmentation beside Leptonica's pixGenerateHalftoneMask, one core, on the
// corpus scans (text pages, and rabi.png with its photograph): ours with the cleaning's
// parameters at 300 dpi (factor 4, line size 8, rank 1, minimum 99 x 15). Each page is
// checked once before timing against the largest component of Leptonica's mask that is
// as large as our minimum region (396 x 60 pixels): both find such a picture or neither
// does, and where both do, its box and our largest region overlap by at least 0.85
// (intersection over union).
#include "ipw_bench.h"
#include "ipw_lept.h"
#include "pages.h"

#include "pixr_halftone.h"
#include "rect.h"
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

constexpr int min_w = 4 * 99, min_h = 4 * 15;

// The largest box of a list, by area.
template <class Each>
bool largest(Each&& each, Box* box) {
    bool any = false;
    double best = -1;
    each([&](const Box& b) {
        if (b.w < min_w || b.h < min_h || double(b.w) * b.h <= best) return;
        best = double(b.w) * b.h;
        *box = b;
        any = true;
    });
    return any;
}

// Ours: the largest listed region, or none.
bool ours(Pixr* page, Box* box) {
    Rect* regions = nullptr;
    Pixr* mask = nullptr;
    if (pixrSegmentHalftone(ipw_state(), page, 4, 8, 1, 99, 15, &regions, &mask)) std::abort();
    const bool found = largest(
        [&](auto&& fn) {
            for (const Rect* r = regions; r; r = r->next) fn(Box{r->x, r->y, r->width, r->height});
        },
        box);
    rectListDestroy(ipw_state(), &regions);
    pixrDestroy(ipw_state(), &mask);
    return found;
}

// Leptonica's: the largest component of its mask, or none.
bool theirs(PIX* page, Box* box) {
    l_int32 found = 0;
    PIX* mask = pixGenerateHalftoneMask(page, nullptr, &found, nullptr);
    bool any = false;
    if (mask) {
        BOXA* boxes = pixConnCompBB(mask, 8);
        any = found && boxes &&
              largest(
                  [&](auto&& fn) {
                      for (l_int32 i = 0; i < boxaGetCount(boxes); ++i) {
                          Box b;
                          boxaGetBoxGeometry(boxes, i, &b.x, &b.y, &b.w, &b.h);
                          fn(b);
                      }
                  },
                  box);
        boxaDestroy(&boxes);
        pixDestroy(&mask);
    }
    return any;
}

bool agree(const BenchPage& p) {
    Box a, b;
    const bool fa = ours(p.raster, &a), fb = theirs(p.pix.get(), &b);
    return fa == fb && (!fa || iou(a, b) >= 0.85);
}

// The timed calls: the segmentation and the release of what it made.
void run_ours(Pixr* page) {
    Rect* regions = nullptr;
    Pixr* mask = nullptr;
    if (pixrSegmentHalftone(ipw_state(), page, 4, 8, 1, 99, 15, &regions, &mask)) std::abort();
    rectListDestroy(ipw_state(), &regions);
    pixrDestroy(ipw_state(), &mask);
}

void run_leptonica(PIX* page) {
    l_int32 found = 0;
    PIX* mask = pixGenerateHalftoneMask(page, nullptr, &found, nullptr);
    pixDestroy(&mask);
}

void segment_ours(benchmark::State& state, std::size_t index) {
    const BenchPage& p = pages()[index];
    if (!agree(p)) state.SkipWithError("our regions and Leptonica's differ");
    for (auto _ : state) run_ours(p.raster);
    state.counters["Mpx/s"] = benchmark::Counter(double(p.raster->u.body.width) * p.raster->u.body.height * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void segment_leptonica(benchmark::State& state, std::size_t index) {
    const BenchPage& p = pages()[index];
    for (auto _ : state) run_leptonica(p.pix.get());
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
        // No goal is set: ours beside Leptonica, for information.
        benchrows::add({benchrows::info("segment_halftone/ours/" + pages()[i].name,
                                        "segment_halftone/leptonica/" + pages()[i].name)});
    }
    return true;
}();

}  // namespace

BENCHROWS_MAIN();
