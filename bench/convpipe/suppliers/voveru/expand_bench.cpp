// Enlarging and grey halving on the bilevel pages (the A4 text page and the corpus scans)
// and the 8-bit A4 page, beside Leptonica in the same run:
//   pixrExpand by 2 and 4              beside pixExpandReplicate
//   pixrExpandBinaryToMatch            beside pixExpandBinaryReplicate then pixAnd, with the
//                                      page's fourfold OR reduction as the mask
//   pixrReduceGray minimum and maximum beside pixScaleGrayMinMax(2, 2)
// Our destinations are reused between iterations; Leptonica makes its own each time, as its
// callers do. Each of our results is checked against Leptonica's before timing.
#include "ipsubsample.h"
#include "pixr.h"
#include "pixr_expand.h"

#include "ipw_bench.h"
#include "ipw_lept.h"
#include "rows.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

using benchsupport::FramedPage;

IPWState* state() { return benchsupport::ipw_state(); }

void rate(benchmark::State& s, const Pixr* src) {
    const PixrBody& b = src->u.body;
    s.counters["pixel/s"] = benchmark::Counter(double(b.width) * b.height * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
}

// The page reduced four times both ways by OR, as a mask found at low resolution.
Pixr* fourfold(Pixr* page) {
    Pixr *mid = nullptr, *out = nullptr;
    if (pixrSubsampleBinaryVertical(state(), page, 4, IP_SUBSAMPLE_OR, &mid) ||
        pixrSubsampleBinaryHorizontal(state(), mid, 4, IP_SUBSAMPLE_OR, &out))
        std::abort();
    pixrDestroy(state(), &mid);
    return out;
}

using Ours = std::function<IPErrorCode(Pixr**)>;

#ifdef HAVE_LEPTONICA
using benchsupport::PixPtr;
using Theirs = std::function<PIX*()>;
#else
using Theirs = std::nullptr_t;
#endif

// slack: columns and rows of ours Leptonica's result may lack (its mask covers only the
// enlarged area; ours keeps the page's pixels past it).
void ours(benchmark::State& s, const Pixr* size_of, Ours op, Theirs check, int slack) {
    Pixr* out = nullptr;
    bool right = op(&out) == 0;
#ifdef HAVE_LEPTONICA
    if (right) {
        PixPtr theirs(check());
        right = benchsupport::same_pixels(out, theirs.get(), slack);
    }
#else
    (void)check;
#endif
    if (!right) {
        s.SkipWithError("result differs from Leptonica's");
        pixrDestroy(state(), &out);
        return;
    }
    for (auto _ : s) {
        if (op(&out)) s.SkipWithError("call failed");
        benchmark::DoNotOptimize(out);
    }
    rate(s, size_of);
    pixrDestroy(state(), &out);
}

#ifdef HAVE_LEPTONICA
void leptonica(benchmark::State& s, const Pixr* size_of, Theirs op) {
    for (auto _ : s) {
        PixPtr out(op());
        benchmark::DoNotOptimize(out.get());
    }
    rate(s, size_of);
}
#endif

void add(const std::string& name, const Pixr* size_of, Ours op, [[maybe_unused]] Theirs theirs,
         int slack = 1) {
    benchmark::RegisterBenchmark((name + "/ours").c_str(), ours, size_of, op, theirs, slack)
        ->Unit(benchmark::kMillisecond);
#ifdef HAVE_LEPTONICA
    benchmark::RegisterBenchmark((name + "/leptonica").c_str(), leptonica, size_of, theirs)
        ->Unit(benchmark::kMillisecond);
    const std::string peer = name + "/leptonica";
#else
    const std::string peer;
#endif
    // No goal is set: ours beside Leptonica, for information.
    benchrows::add({benchrows::info(name + "/ours", peer)});
}

void register_all() {
#ifdef HAVE_LEPTONICA
    using benchsupport::to_pix;
    auto pix_of = [](Pixr* r) { return std::shared_ptr<PIX>(to_pix(r), [](PIX* p) { pixDestroy(&p); }); };
#endif
    std::vector<FramedPage> pages = benchsupport::framed_bilevel_pages();
    pages.push_back({"a4_grey", benchsupport::framed_grey_page()});
    for (const FramedPage& page : pages) {
        Pixr* src = page.raster;
#ifdef HAVE_LEPTONICA
        auto pix = pix_of(src);
#endif
        for (int32_t f : {2, 4}) {
#ifdef HAVE_LEPTONICA
            Theirs theirs = [pix, f] { return pixExpandReplicate(pix.get(), f); };
#else
            Theirs theirs = nullptr;
#endif
            add("expand" + std::to_string(f) + "/" + page.name, src,
                [src, f](Pixr** out) { return pixrExpand(state(), src, f, out); }, theirs);
        }
        if (src->u.body.depth == 1) {
            Pixr* small = fourfold(src);
#ifdef HAVE_LEPTONICA
            auto small_pix = pix_of(small);
            Theirs theirs = [pix, small_pix] {
                PixPtr big(pixExpandBinaryReplicate(small_pix.get(), 4, 4));
                BOX* box = boxCreate(0, 0, pixGetWidth(pix.get()), pixGetHeight(pix.get()));
                PIX* clipped = pixClipRectangle(big.get(), box, nullptr);
                boxDestroy(&box);
                return pixAnd(clipped, clipped, pix.get());
            };
#else
            Theirs theirs = nullptr;
#endif
            add("to_match4/" + page.name, src,
                [src, small](Pixr** out) { return pixrExpandBinaryToMatch(state(), src, small, out); }, theirs,
                4);
        } else {
            for (auto [mode, name] : {std::pair{0, "min"}, {1, "max"}}) {
#ifdef HAVE_LEPTONICA
                const int type = mode ? L_CHOOSE_MAX : L_CHOOSE_MIN;
                Theirs theirs = [pix, type] { return pixScaleGrayMinMax(pix.get(), 2, 2, type); };
#else
                Theirs theirs = nullptr;
#endif
                add(std::string("reduce_") + name + "/" + page.name, src,
                    [src, mode = mode](Pixr** out) { return pixrReduceGrayStage(state(), src, mode, out); },
                    theirs);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    return benchrows::main(argc, argv);
}
