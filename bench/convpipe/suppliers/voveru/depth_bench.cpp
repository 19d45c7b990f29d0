// Thresholding a 300 dpi A4 8-bit page to 1 bit and expanding it back to 8 bits: our
// framed-raster conversions against memcpy of the same bytes and against Leptonica's
// pixThresholdToBinary and pixConvert1To8, in one binary and one run. Both sides use the
// same rule (1 where p < 128; back: 1 -> 0, 0 -> 255), checked once before timing.
#include "ip_convtables.h"
#include "ip_depth.h"
#include "ipwstate.h"
#include "pages.h"
#include "rows.h"

#include <benchmark/benchmark.h>

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Holds one page as grey, as bits and as grey again, each in a buffer with a 32-pixel border on
// every side, and times the conversions between them. One Setup, built on first use and shared,
// packs the page and builds the tables; threshold() fills bits from grey and expand() fills back
// from bits, so expand() has no page to work on until threshold() has run. With Leptonica present,
// its benchmarks first compare both results pixel by pixel and end the process on a difference.
struct Framed {
    int32_t width, height, depth, stride;
    std::vector<uint32_t> words;
    // The stride is in bytes, rounded up to whole 32-bit words: a width of 2480 gives 2544 bytes
    // at depth 8 and, at depth 1, 2544 bits in 80 words, or 320 bytes.
    Framed(int32_t w, int32_t h, int32_t d)
        : width(w), height(h), depth(d), stride(((w + 64) * d + 31) / 32 * 4) {
        words.assign(static_cast<std::size_t>(stride) * (h + 64) / 4, 0);
    }
    unsigned char* origin() { return reinterpret_cast<unsigned char*>(words.data()); }
    // Skips 32 border rows, then 32 border pixels; those are 32 * depth bits, which is exactly
    // depth words (8 words at 8 bits, 1 word at 1 bit).
    uint32_t* row(int32_t y) { return words.data() + (static_cast<std::size_t>(y + 32) * stride) / 4 + depth; }
};

// grey must stay declared before bits and back, whose sizes are read from it during construction.
struct Setup {
    IPWState* st = nullptr;
    Framed grey, bits, back;
    uint32_t tables[4][256];
    Setup()
        : grey(benchsupport::a4_grey_page_300dpi().width, benchsupport::a4_grey_page_300dpi().height, 8),
          bits(grey.width, grey.height, 1),
          back(grey.width, grey.height, 8) {
        ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &st);
        const auto& page = benchsupport::a4_grey_page_300dpi();
        for (int32_t y = 0; y < grey.height; ++y) {
            // Pixels are packed from the top of each word down: x = 5 goes to word 1, shifted left
            // by 16. The OR relies on the buffer starting out as zeros.
            uint32_t* r = grey.row(y);
            for (int32_t x = 0; x < grey.width; ++x)
                r[x / 4] |= uint32_t{page.pixels[static_cast<std::size_t>(y) * page.width + x]}
                            << (24 - 8 * (x % 4));
        }
        ipBuildMidInvTables8(st, tables[0], tables[1], tables[2], tables[3]);
    }
    ~Setup() { ipwDestroyState(&st); }
    void threshold() {
        // The border is converted along with the page, hence the origin of the whole buffer and 64
        // added to both dimensions.
        ipThresholdMidInv8To1(st, grey.origin(), grey.width + 64, grey.height + 64, grey.stride,
                              bits.origin(), bits.stride, tables[0], tables[1], tables[2], tables[3]);
    }
    void expand() {
        ipDepth1To8(st, bits.origin(), bits.width + 64, bits.height + 64, bits.stride,
                    back.origin(), back.stride, 1);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Border pixels are left out, although memcpy_page and our conversions process them too, so the
// rates of all benchmarks here are per page byte.
std::int64_t page_bytes() {
    const auto& p = benchsupport::a4_grey_page_300dpi();
    return std::int64_t{p.width} * p.height;
}

void ours_threshold(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        s.threshold();
        benchmark::DoNotOptimize(s.bits.words.data());
    }
    state.SetBytesProcessed(state.iterations() * page_bytes());
}

void ours_expand(benchmark::State& state) {
    Setup& s = setup();
    // Fills bits outside the timed loop, so that this benchmark also works when a filter selects
    // it alone.
    s.threshold();
    for (auto _ : state) {
        s.expand();
        benchmark::DoNotOptimize(s.back.words.data());
    }
    state.SetBytesProcessed(state.iterations() * page_bytes());
}

void memcpy_page(benchmark::State& state) {
    Setup& s = setup();
    std::vector<uint32_t> copy(s.grey.words.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), s.grey.words.data(), copy.size() * 4);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * page_bytes());
}

#ifdef HAVE_LEPTONICA
// Built once and kept for the whole run; callers borrow the pointer and must not destroy it.
PIX* lept_page() {
    static PIX* pix = [] {
        const auto& page = benchsupport::a4_grey_page_300dpi();
        PIX* p = pixCreate(page.width, page.height, 8);
        for (int y = 0; y < page.height; ++y)
            for (int x = 0; x < page.width; ++x)
                pixSetPixel(p, x, y, page.pixels[static_cast<std::size_t>(y) * page.width + x]);
        return p;
    }();
    return pix;
}

// A fast wrong answer is not a result: both sides must agree before anything is timed.
void check_against_leptonica() {
    // Google Benchmark may call a benchmark function several times while it settles the iteration
    // count; the flag keeps the comparison to one run.
    static bool done = false;
    if (done) return;
    done = true;
    Setup& s = setup();
    s.threshold();
    s.expand();
    PIX* b = pixThresholdToBinary(lept_page(), 128);
    // The two values are those for 0 and for 1, in that order, so 0 becomes 255 and 1 becomes 0,
    // as in our expansion.
    PIX* g = pixConvert1To8(nullptr, b, 255, 0);
    long differ = 0;
    for (int32_t y = 0; y < s.grey.height; ++y)
        for (int32_t x = 0; x < s.grey.width; ++x) {
            l_uint32 lb = 0, lg = 0;
            pixGetPixel(b, x, y, &lb);
            pixGetPixel(g, x, y, &lg);
            // The leftmost pixel is the highest bit: x = 33 is read from word 1, bit 30.
            const uint32_t ob = (s.bits.row(y)[x / 32] >> (31 - x % 32)) & 1u;
            const uint32_t og = (s.back.row(y)[x / 4] >> (24 - 8 * (x % 4))) & 0xFFu;
            differ += (ob != lb) + (og != lg);
        }
    pixDestroy(&b);
    pixDestroy(&g);
    if (differ) {
        std::fprintf(stderr, "our conversions differ from Leptonica's in %ld pixels\n", differ);
        std::exit(1);
    }
}

void leptonica_threshold(benchmark::State& state) {
    check_against_leptonica();
    PIX* src = lept_page();
    for (auto _ : state) {
        // A new PIX is made and freed in each iteration and so is part of the time, while our side
        // writes into buffers it keeps.
        PIX* b = pixThresholdToBinary(src, 128);
        benchmark::DoNotOptimize(b);
        pixDestroy(&b);
    }
    state.SetBytesProcessed(state.iterations() * page_bytes());
}

void leptonica_expand(benchmark::State& state) {
    check_against_leptonica();
    PIX* b = pixThresholdToBinary(lept_page(), 128);
    for (auto _ : state) {
        PIX* g = pixConvert1To8(nullptr, b, 255, 0);
        benchmark::DoNotOptimize(g);
        pixDestroy(&g);
    }
    pixDestroy(&b);
    state.SetBytesProcessed(state.iterations() * page_bytes());
}
// Registered ahead of ours: benchmarks run in this order by default, so the comparison is over
// before our conversions are timed.
BENCHMARK(leptonica_threshold)->Unit(benchmark::kMillisecond);
BENCHMARK(leptonica_expand)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(memcpy_page)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_threshold)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_expand)->Unit(benchmark::kMillisecond);

}  // namespace

// No goal is set: each beside its peers, for information.
BENCHROWS(benchrows::info("ours_threshold", "memcpy_page"), benchrows::info("ours_threshold", "leptonica_threshold"),
          benchrows::info("ours_expand", "memcpy_page"), benchrows::info("ours_expand", "leptonica_expand"));

BENCHROWS_MAIN();
