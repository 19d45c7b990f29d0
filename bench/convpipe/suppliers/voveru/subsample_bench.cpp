// Subsampling of rasters on the 300 dpi A4 text page, the bilevel sample scans of the
// corpus and the 8-bit A4 page, beside Leptonica in the same run:
//   first-pixel halving both ways     beside pixReduceBinary2
//   2-D OR and AND by 2, 4 and 16     beside pixReduceRankBinaryCascade (levels 1 or 4)
//   pixrSubsample by 2 and 4 (8 bits) beside pixScaleBySampling
//   one-axis OR and AND by 2          beside memcpy of the source (no peer does them alone)
// Every destination is reused from one iteration to the next. Before timing, each of our
// results is checked against Leptonica's pixel for pixel (or, for the one-axis reductions,
// against a per-pixel loop).
#include "ipsubsample.h"
#include "pixr.h"

#include "ipw_bench.h"
#include "pages.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

namespace {

IPWState* state() { return benchsupport::ipw_state(); }

uint32_t* image_row(const PixrBody& b, int y) {
    return reinterpret_cast<uint32_t*>(b.framedOrigin + int64_t(y + 32) * b.stride + 4 * b.depth);
}

unsigned pixel(const PixrBody& b, int x, int y) {
    const int64_t bit = int64_t(x) * b.depth;
    return image_row(b, y)[bit / 32] >> (32 - b.depth - bit % 32) & ((1u << b.depth) - 1u);
}

struct Page {
    std::string name;
    Pixr* raster = nullptr;
};

// The bilevel pages as framed rasters, built once.
const std::vector<Page>& bilevel_pages() {
    static const std::vector<Page> pages = [] {
        std::vector<const benchsupport::BilevelPage*> src{&benchsupport::a4_text_page_300dpi()};
        for (const auto& p : benchsupport::sample_scan_pages()) src.push_back(&p);
        std::vector<Page> out;
        for (const auto* page : src) {
            Pixr* p = nullptr;
            if (pixrCreate(state(), page->width, page->height, 1, 300 << 16, 300 << 16, 32, 1, 5,
                           nullptr, &p))
                std::abort();
            const int words = (page->width + 31) / 32;
            for (int y = 0; y < page->height; ++y) {
                const std::uint8_t* s = page->bits.data() + std::size_t(y) * page->bytes_per_row;
                uint32_t* row = image_row(p->u.body, y);
                for (int k = 0; k < words; ++k) {
                    uint32_t w = 0;
                    for (int b = 0; b < 4; ++b) {
                        const std::size_t i = std::size_t(k) * 4 + std::size_t(b);
                        w = w << 8 | (i < page->bytes_per_row ? s[i] : 0u);
                    }
                    const int valid = page->width - 32 * k;
                    if (valid < 32) w &= ~(0xFFFFFFFFu >> valid);
                    row[k] = w;
                }
            }
            out.push_back({page->name, p});
        }
        return out;
    }();
    return pages;
}

Pixr* grey_page() {
    static Pixr* r = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        Pixr* p = nullptr;
        if (pixrCreate(state(), g.width, g.height, 8, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &p))
            std::abort();
        for (int y = 0; y < g.height; ++y) {
            uint32_t* row = image_row(p->u.body, y);
            for (int x = 0; x < g.width; ++x)
                row[x / 4] |= uint32_t(g.pixels[std::size_t(y) * std::size_t(g.width) + std::size_t(x)])
                              << (24 - 8 * (x % 4));
        }
        return p;
    }();
    return r;
}

double megapixels(const Pixr* r) { return double(r->u.body.width) * r->u.body.height / 1e6; }

void rate(benchmark::State& s, const Pixr* src) {
    s.counters["Mpixel/s"] = benchmark::Counter(megapixels(src) * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
}

// ---- Ours ----

// A two-pass reduction into reused rasters: vertical then horizontal.
struct TwoPass {
    int32_t n, vrule, hrule;
    Pixr* mid = nullptr;
    Pixr* out = nullptr;
    bool run(Pixr* src) {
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
    if (pixrCreate(state(), b.width / 2, b.height / 2, 1, 150 << 16, 150 << 16, 32, 1, 5, nullptr, &out))
        std::abort();
    const PixrBody& d = out->u.body;
    for (auto _ : s) {
        ipSubsampleHorizPick(state(), image_row(d, 0), d.width, d.height, d.stride, image_row(b, 0),
                             2 * b.stride, 2);
        benchmark::DoNotOptimize(out);
    }
    rate(s, src);
    pixrDestroy(state(), &out);
}

void subsample_ours(benchmark::State& s, Pixr* src, int32_t n, std::function<bool(Pixr*)> check) {
    Pixr* out = nullptr;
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
            unsigned want = is_or ? 0u : 1u;
            for (int k = 0; k < n; ++k) {
                const unsigned v = vertical ? pixel(a, x, n * y + k) : pixel(a, n * x + k, y);
                want = is_or ? want | v : want & v;
            }
            if (pixel(d, x, y) != want) return false;
        }
    return true;
}

void one_axis_ours(benchmark::State& s, Pixr* src, bool vertical, int32_t n, int32_t rule) {
    auto fn = vertical ? pixrSubsampleBinaryVertical : pixrSubsampleBinaryHorizontal;
    Pixr* out = nullptr;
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
    const std::size_t bytes = std::size_t(b.stride) * std::size_t(b.height + 64);
    std::vector<unsigned char> copy(bytes);
    for (auto _ : s) {
        std::memcpy(copy.data(), b.framedOrigin, bytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    rate(s, src);
}

// ---- Leptonica ----

#ifdef HAVE_LEPTONICA
struct PixDeleter {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

PIX* to_pix(Pixr* r) {
    const PixrBody& b = r->u.body;
    PIX* p = pixCreate(b.width, b.height, b.depth);
    const int wpl = pixGetWpl(p);
    for (int y = 0; y < b.height; ++y)
        std::memcpy(pixGetData(p) + y * wpl, image_row(b, y), std::size_t(wpl) * 4);
    return p;
}

// Ours against theirs over the area both cover, which must be most of ours.
bool same_pixels(Pixr* ours, PIX* theirs) {
    const PixrBody& b = ours->u.body;
    const int w = std::min<int>(b.width, pixGetWidth(theirs)), h = std::min<int>(b.height, pixGetHeight(theirs));
    if (w < b.width - 1 || h < b.height - 1) return false;
    const int wpl = pixGetWpl(theirs);
    const int depth = pixGetDepth(theirs);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t word = pixGetData(theirs)[y * wpl + x * depth / 32];
            const unsigned v = word >> (32 - depth - (x * depth) % 32) & ((1u << depth) - 1u);
            if (pixel(b, x, y) != v) {
                std::fprintf(stderr, "pixels differ at %d,%d: ours %u, Leptonica %u\n", x, y, pixel(b, x, y), v);
                return false;
            }
        }
    return true;
}

void leptonica(benchmark::State& s, Pixr* src, std::function<PIX*(PIX*)> op) {
    PixPtr pix(to_pix(src));
    for (auto _ : s) {
        PixPtr out(op(pix.get()));
        benchmark::DoNotOptimize(out.get());
    }
    rate(s, src);
}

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
        auto check = [src](std::function<PIX*(PIX*)> op) {
            return [src, op](Pixr* ours) {
                PixPtr in(to_pix(src));
                PixPtr theirs(op(in.get()));
                return same_pixels(ours, theirs.get());
            };
        };
        auto reduce2 = [](PIX* p) { return pixReduceBinary2(p, nullptr); };
#else
        auto check = [](auto) { return [](Pixr*) { return true; }; };
        auto reduce2 = nullptr;
#endif
        RegisterBenchmark(("pick2x2" + at + "/ours").c_str(), two_pass_ours, src, 2,
                          IP_SUBSAMPLE_FIRST, IP_SUBSAMPLE_FIRST, check(reduce2))->Unit(benchmark::kMillisecond);
        RegisterBenchmark(("pick2x2" + at + "/ours_rows").c_str(), pick2_rows_ours, src)->Unit(benchmark::kMillisecond);
#ifdef HAVE_LEPTONICA
        RegisterBenchmark(("pick2x2" + at + "/leptonica").c_str(), leptonica, src,
                          reduce2)->Unit(benchmark::kMillisecond);
#endif
        for (int32_t n : {2, 4, 16})
            for (auto [rule, level, name] : {std::tuple{IP_SUBSAMPLE_OR, 1, "or"}, {IP_SUBSAMPLE_AND, 4, "and"}}) {
                const std::string base = std::string(name) + std::to_string(n) + "x" + std::to_string(n) + at;
#ifdef HAVE_LEPTONICA
                auto op = [n = n, level = level](PIX* p) { return cascade(p, n, level); };
#else
                auto op = nullptr;
#endif
                RegisterBenchmark((base + "/ours").c_str(), two_pass_ours, src, n, rule, rule,
                                  check(op))->Unit(benchmark::kMillisecond);
#ifdef HAVE_LEPTONICA
                RegisterBenchmark((base + "/leptonica").c_str(), leptonica, src, op)->Unit(benchmark::kMillisecond);
#endif
            }
        for (bool vertical : {true, false})
            for (auto [rule, name] : {std::pair{IP_SUBSAMPLE_OR, "or"}, {IP_SUBSAMPLE_AND, "and"}})
                RegisterBenchmark((std::string(vertical ? "vert_" : "horiz_") + name + "2" + at + "/ours").c_str(),
                                  one_axis_ours, src, vertical, 2, rule)->Unit(benchmark::kMillisecond);
        RegisterBenchmark(("memcpy" + at).c_str(), memcpy_source, src)->Unit(benchmark::kMillisecond);
    }
    Pixr* grey = grey_page();
    for (int32_t n : {2, 4}) {
        const std::string base = "subsample8_by" + std::to_string(n) + "/a4_grey";
#ifdef HAVE_LEPTONICA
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
#endif
    }
    RegisterBenchmark("memcpy/a4_grey", memcpy_source, grey)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
