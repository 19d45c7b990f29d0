// The binarisation kernels on the 8-bit A4 page and the corpus's grey and colour scans (as
// grey), in one binary and one run, beside their Leptonica peers: histograms beside
// pixGetGrayHistogram and pixGetGrayHistogramMasked, Floyd-Steinberg 8 -> 1 beside
// pixDitherToBinary, threshold by map beside pixVarThresholdToBinary, bit counts of the
// page's 1-bit mask (the raster count, and the portable form over every row) beside
// pixCountPixels with its byte table made once; and the select and blend rows (portable
// and 64-bit forms) beside memcpy of the same rows, each with its ratio to a copy of the
// rows made in the same iterations. Each pair is checked once before timing: equal counts
// and bits, and for the two dithers (whose error weights differ) a share of black within
// 2 % of the page's darkness.
#include "ip_histogram.h"
#include "ipbitcount.h"
#include "ipfloyd.h"
#include "ipgreymask.h"
#include "ipthreshmap.h"
#include "ipexptable.h"
#include "ipw_bench.h"
#include "pixr_histogram.h"
#include "pixr_logic.h"

#include "rows.h"
#include "testsupport.h"

#include <benchmark/benchmark.h>

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using benchsupport::ipw_state;

// Used by the kernel wrappers and by check, so a kernel error or a mismatch with a peer ends the
// process with status 1. As main checks a page before registering its benchmarks, nothing has been
// timed by then.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Pixels lie row by row without padding, pixel (x, y) at y * width + x, one byte each, 0 being
// black and 255 white.
struct GreyInput {
    std::string name;
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// Every raster of a Page comes from here with the same frame settings, because image_row has the
// frame's size built in. Changing the 32 means changing image_row too.
Pixr* new_raster(int w, int h, int depth) {
    Pixr* p = nullptr;
    if (pixrCreate(ipw_state(), w, h, depth, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &p))
        fail("cannot create a raster");
    return p;
}

// Steps over 32 frame rows and 32 frame pixels. The latter take 32 * depth / 8 = 4 * depth bytes:
// 32 at depth 8, 16 at depth 4, 4 at depth 1. The row offset is widened to 64 bits before it is
// multiplied by the stride. A y equal to the height gives the first frame row below the image,
// which our_dither relies on.
unsigned char* image_row(Pixr* p, int y) {
    const PixrBody& b = p->u.body;
    return b.framedOrigin + std::int64_t(y + 32) * b.stride + 4 * b.depth;
}

// Pixels are packed from the high end of each 32-bit word, so on a little-endian machine the byte
// order within a word is reversed. The exclusive-or with 3 does that: x = 0 lands in byte 3, x = 5
// in byte 6.
void put8(Pixr* p, int x, int y, std::uint8_t v) {
    image_row(p, y)[static_cast<std::size_t>(x) ^ 3u] = v;
}
// Must use the same byte swap as put8.
std::uint8_t get8(Pixr* p, int x, int y) { return image_row(p, y)[static_cast<std::size_t>(x) ^ 3u]; }
// The leftmost pixel is the word's top bit: x = 33 is bit 30 of word 1. The word is copied out as
// a whole, so the result follows the machine's own word order, as the kernels' word access does.
unsigned get1(Pixr* p, int x, int y) {
    std::uint32_t w;
    std::memcpy(&w, image_row(p, y) + 4 * (x / 32), 4);
    return (w >> (31 - x % 32)) & 1u;
}
// Sets a bit and cannot clear one, so pixels that are never put count on the raster starting out
// clear. For x = 33 it sets 0x40000000 in word 1.
void put1(Pixr* p, int x, int y) {
    auto* w = reinterpret_cast<std::uint32_t*>(image_row(p, y)) + x / 32;
    *w |= 0x80000000u >> (x % 32);
}

// Everything one input needs, on both sides.
struct Page {
    GreyInput in;
    Pixr* grey = nullptr;      // the page
    Pixr* mask = nullptr;      // 1 where the page is below 128
    Pixr* thresholds = nullptr;  // a varying threshold per pixel
    Pixr* second = nullptr;    // the page inverted: the other source of select and blend
    Pixr* weights = nullptr;   // 4-bit weights
    // Destination of row_pass, overwritten by every row kind.
    Pixr* out8 = nullptr;
    // Shared by our_dither and our_threshold_by_map, so a result has to be read before the other
    // kernel runs on the same page.
    Pixr* out1 = nullptr;
#ifdef HAVE_LEPTONICA
    // Leptonica's own copies of grey, mask and thresholds, so that both sides work on equal
    // pixels.
    PIX* lgrey = nullptr;
    PIX* lmask = nullptr;
    PIX* lthresholds = nullptr;
#endif
    // The rasters stay allocated for the life of the process, as the pages themselves do. The
    // parameter g has been moved from once the body starts, so only the member in may be read
    // here.
    explicit Page(GreyInput g) : in(std::move(g)) {
        const int w = in.width, h = in.height;
        grey = new_raster(w, h, 8);
        mask = new_raster(w, h, 1);
        thresholds = new_raster(w, h, 8);
        second = new_raster(w, h, 8);
        weights = new_raster(w, h, 4);
        out8 = new_raster(w, h, 8);
        out1 = new_raster(w, h, 1);
        // The fixed seed, restarted for each page, gives the same weights in every run, so timings
        // of the blend rows can be compared.
        std::mt19937 rng(1);
        for (int y = 0; y < h; ++y) {
            unsigned char* wr = image_row(weights, y);
            // Two 4-bit weights share a byte, and an odd width rounds up: 2481 pixels take 1241
            // bytes. k / 4 is the word number, so words 0, 3, 6 and so on are filled with weight
            // 15, and the two words after each take random bytes.
            for (int k = 0; k < (w + 1) / 2; ++k) {
                // Mostly whole words of weight 15 with mixed ones between, as a soft mask has.
                wr[static_cast<std::size_t>(k) ^ 3u] = (k / 4) % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(rng());
            }
            for (int x = 0; x < w; ++x) {
                const std::uint8_t v = in.pixels[std::size_t(y) * w + x];
                put8(grey, x, y, v);
                put8(second, x, y, static_cast<std::uint8_t>(255 - v));
                // Thresholds run from 96 to 159 in slanted bands 7 pixels wide and 5 rows high. At
                // x = 70, y = 25 the sum is 10 + 5 = 15, which gives 111.
                put8(thresholds, x, y, static_cast<std::uint8_t>(96 + (x / 7 + y / 5) % 64));
                // A value of 127 sets the mask bit and 128 does not.
                if (v < 128) put1(mask, x, y);
            }
        }
#ifdef HAVE_LEPTONICA
        lgrey = pixCreate(w, h, 8);
        lthresholds = pixCreate(w, h, 8);
        lmask = pixCreate(w, h, 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Set pixel by pixel through Leptonica's own call, so nothing here depends on how
                // a PIX lays out its rows. The cost falls outside all timing.
                pixSetPixel(lgrey, x, y, get8(grey, x, y));
                pixSetPixel(lthresholds, x, y, get8(thresholds, x, y));
                pixSetPixel(lmask, x, y, get1(mask, x, y));
            }
#endif
    }
    // Widened before multiplying. The benchmarks pass it as bytes processed, so their rate reads
    // as pixels per second, also where the kernel reads 1-bit data.
    std::int64_t pixels() const { return std::int64_t{in.width} * in.height; }
};

// Built on the first call and kept until exit. The registered benchmarks hold plain pointers to
// these pages, so a page must not be removed or replaced after registration.
std::vector<std::unique_ptr<Page>>& pages() {
    static std::vector<std::unique_ptr<Page>> all = [] {
        std::vector<std::unique_ptr<Page>> v;
        const auto& a4 = benchsupport::a4_grey_page_300dpi();
        v.push_back(std::make_unique<Page>(GreyInput{"a4_grey", a4.width, a4.height, a4.pixels}));
#ifdef HAVE_LEPTONICA
        const auto corpus = testsupport::corpus_dir();
        for (const char* scan : {"lucasta.047.jpg", "w91frag.jpg", "1555.007.jpg"}) {
            // Without a corpus the synthetic A4 page is the only input left. A single scan that
            // cannot be read is merely skipped below.
            if (corpus.empty()) break;
            PIX* p = pixRead((corpus / scan).string().c_str());
            if (!p) continue;
            // Brings the colour scans to 8-bit grey as well. The result is a handle of its own, so
            // g and p are each destroyed further down.
            PIX* g = pixConvertTo8(p, 0);
            GreyInput in{scan, pixGetWidth(g), pixGetHeight(g), {}};
            in.pixels.resize(std::size_t(in.width) * in.height);
            for (int y = 0; y < in.height; ++y)
                for (int x = 0; x < in.width; ++x) {
                    l_uint32 val = 0;
                    pixGetPixel(g, x, y, &val);
                    in.pixels[std::size_t(y) * in.width + x] = static_cast<std::uint8_t>(val);
                }
            pixDestroy(&g);
            pixDestroy(&p);
            v.push_back(std::make_unique<Page>(std::move(in)));
        }
#endif
        return v;
    }();
    return all;
}

// The counts come from the state's allocator, so they go back through the same allocator slot with
// its user data, not through free or delete.
void free_counts(std::uint32_t** h) {
    IPWState* st = ipw_state();
    st->allocFree[0](*h, st->allocUserData[0]);
    *h = nullptr;
}

// ---- Our sides ----

std::uint32_t* our_histogram(Page& p, bool masked) {
    // Filled in by the kernel call. The caller owns the counts and must hand them to free_counts.
    std::uint32_t* h = nullptr;
    const IPErrorCode rc = masked ? pixrHistogramMasked(ipw_state(), p.grey, p.mask, nullptr, &h)
                                  : pixrHistogram(ipw_state(), p.grey, nullptr, &h);
    if (rc) fail("histogram failed");
    return h;
}

// Lookup tables for the diffusion kernels, plus a grey map that returns each value unchanged, so
// that the kernels work on the page's own greys. Each function that uses them keeps one static
// copy.
struct FloydTables {
    std::uint32_t right[1024], below[1024];
    std::uint8_t clamp[1024], identity[256];
    FloydTables() {
        ipFloydBuildTables(ipw_state(), right, nullptr, below, clamp);
        for (int i = 0; i < 256; ++i) identity[i] = static_cast<std::uint8_t>(i);
    }
};

// A driver's diffusion of the page: load the first row, one kernel call per further row;
// the frame row under the image feeds the last call.
void our_dither(Page& p, std::vector<std::uint32_t>& error) {
    // Built on the first call, which is the one from check, so no timed iteration pays for it.
    static const FloydTables t;
    const int w = p.in.width, h = p.in.height;
    const std::int32_t stride = p.grey->u.body.stride;
    int32_t loaded = 0;
    ipFloydLoadTables(ipw_state(), t.right, t.below, t.clamp, &loaded, image_row(p.grey, 0),
                      error.data(), t.identity, w);
    // Call y takes in row y and writes output row y - 1, one row behind. With 3508 rows, the last
    // call reads frame row 3508 and writes row 3507. Stopping at y < h would leave the last output
    // row unwritten.
    for (int y = 1; y <= h; ++y)
        ipFloydRowAsm(ipw_state(), image_row(p.grey, y), stride, image_row(p.out1, y - 1), 0,
                      error.data(), w, 1, nullptr, nullptr, nullptr, t.identity);
}

// The length is taken as bytes and turned into 32-bit words, with two spare words that also cover
// the remainder lost in the division: 10002 bytes give 2500 + 2 words. The vector starts zeroed.
std::vector<std::uint32_t> error_row(Page& p) {
    int32_t length = 0;
    ipFloydErrorRowLength(ipw_state(), p.grey->u.body.stride, p.in.width, &length);
    return std::vector<std::uint32_t>(static_cast<std::size_t>(length) / 4 + 2);
}

std::int64_t our_raster_count(Page& p) {
    std::int64_t n = 0;
    if (pixrCountOnPixels(ipw_state(), p.mask, &n)) fail("bit count failed");
    return n;
}

// The portable form, one segment a row as a driver runs it: whole rows of words, the last
// word masked to the width.
std::int64_t our_table_count(Page& p, const BitCountContext* context) {
    // The count n starts at 0 for each row and is added here, so the total is right whether the
    // kernel sets n or adds to it.
    std::int64_t total = 0;
    for (int y = 0; y < p.in.height; ++y) {
        std::int64_t n = 0;
        ipBitCountSegment(ipw_state(), reinterpret_cast<const std::uint32_t*>(image_row(p.mask, y)),
                          context, &n);
        total += n;
    }
    return total;
}

// Owns a bit count context that depends on the width alone, so one object serves all rows of a
// page.
struct CountContext {
    BitCountContext* context = nullptr;
    explicit CountContext(int width) {
        // Keeps the width's leftover bits at the top of the last word. Width 2480 needs 78 words
        // with 16 pixels in the last, giving 0xFFFF0000. A multiple of 32 has to be handled apart:
        // the shift would be 0 and the mask 0, dropping a full word from the count.
        const std::uint32_t last = width % 32 == 0 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (width % 32));
        if (ipBitCountCreate(ipw_state(), 0, 0, (width + 31) / 32, 0xFFFFFFFFu, last, &context))
            fail("cannot create a bit count context");
    }
    ~CountContext() { ipBitCountFree(ipw_state(), &context); }
};

void our_threshold_by_map(Page& p) {
    static const FloydTables t;  // for its identity map
    for (int y = 0; y < p.in.height; ++y)
        ipThresholdRowByMap(ipw_state(), image_row(p.thresholds, y), image_row(p.grey, y),
                            image_row(p.out1, y), t.identity, p.in.width);
}

// Reads out1, so it must directly follow the dither it is meant to measure.
double black_share(Page& p) {
    long black = 0;
    for (int y = 0; y < p.in.height; ++y)
        for (int x = 0; x < p.in.width; ++x) black += get1(p.out1, x, y);
    return double(black) / double(p.pixels());
}

// Mean of 255 - v as a share of 255: an even page of value 200 gives 55 / 255, about 0.216. Error
// diffusion keeps the average tone, so a dithered page should have about this share of black
// pixels.
double darkness(const Page& p) {
    double sum = 0;
    for (std::uint8_t v : p.in.pixels) sum += 255 - v;
    return sum / 255.0 / double(p.pixels());
}

// ---- Checks, once per page before anything is timed ----

void check(Page& p) {
#ifdef HAVE_LEPTONICA
    // Compares all 256 counts, first for the whole page and then under the mask. The last argument
    // of 1 makes Leptonica count every pixel rather than a sample.
    for (bool masked : {false, true}) {
        std::uint32_t* ours = our_histogram(p, masked);
        NUMA* na = masked ? pixGetGrayHistogramMasked(p.lgrey, p.lmask, 0, 0, 1)
                          : pixGetGrayHistogram(p.lgrey, 1);
        for (int v = 0; v < 256; ++v) {
            l_int32 c = 0;
            numaGetIValue(na, v, &c);
            if (std::uint32_t(c) != ours[v]) fail(p.in.name + ": histograms differ from Leptonica's");
        }
        numaDestroy(&na);
        free_counts(&ours);
    }
    // Has to be compared before our_dither runs below, since that overwrites the same output
    // raster.
    our_threshold_by_map(p);
    PIX* lb = pixVarThresholdToBinary(p.lgrey, p.lthresholds);
    for (int y = 0; y < p.in.height; ++y)
        for (int x = 0; x < p.in.width; ++x) {
            l_uint32 b = 0;
            pixGetPixel(lb, x, y, &b);
            if (b != get1(p.out1, x, y)) fail(p.in.name + ": threshold by map differs from Leptonica's");
        }
    pixDestroy(&lb);
    l_int32 lcount = 0;
    pixCountPixels(p.lmask, &lcount, nullptr);
    const CountContext counter(p.in.width);
    // Both of our counts must match, so a wrong last-word mask in CountContext would show up here
    // on a width that is not a multiple of 32.
    if (our_raster_count(p) != lcount || our_table_count(p, counter.context) != lcount)
        fail(p.in.name + ": bit counts differ from Leptonica's");
    PIX* ld = pixDitherToBinary(p.lgrey);
    l_int32 lblack = 0;
    pixCountPixels(ld, &lblack, nullptr);
    pixDestroy(&ld);
    // The limit is an absolute difference of shares: with a darkness of 0.10, anything from 0.08
    // to 0.12 passes.
    if (std::fabs(double(lblack) / double(p.pixels()) - darkness(p)) > 0.02)
        fail(p.in.name + ": Leptonica's dither is off the page's darkness");
#endif
    // The only check that also runs in a build without Leptonica.
    auto error = error_row(p);
    our_dither(p, error);
    if (std::fabs(black_share(p) - darkness(p)) > 0.02) fail(p.in.name + ": our dither is off the page's darkness");
}

// ---- Benchmarks ----

void run_histogram(benchmark::State& state, Page* p, bool masked) {
    // Allocating and freeing the counts is part of the timed work, as creating and destroying the
    // NUMA is on Leptonica's side.
    for (auto _ : state) {
        std::uint32_t* h = our_histogram(*p, masked);
        benchmark::DoNotOptimize(h);
        free_counts(&h);
    }
    state.SetBytesProcessed(state.iterations() * p->pixels());
}

void run_dither(benchmark::State& state, Page* p) {
    // Allocated once outside the loop, so the time is that of the diffusion alone.
    auto error = error_row(*p);
    for (auto _ : state) {
        our_dither(*p, error);
        benchmark::DoNotOptimize(p->out1->u.body.framedOrigin);
    }
    state.SetBytesProcessed(state.iterations() * p->pixels());
}

void run_threshold_by_map(benchmark::State& state, Page* p) {
    for (auto _ : state) {
        our_threshold_by_map(*p);
        benchmark::DoNotOptimize(p->out1->u.body.framedOrigin);
    }
    state.SetBytesProcessed(state.iterations() * p->pixels());
}

void run_raster_count(benchmark::State& state, Page* p) {
    for (auto _ : state) benchmark::DoNotOptimize(our_raster_count(*p));
    state.SetBytesProcessed(state.iterations() * p->pixels());
}

void run_table_count(benchmark::State& state, Page* p) {
    // Made before the loop, just as lept_count makes its byte table beforehand.
    const CountContext counter(p->in.width);
    for (auto _ : state) benchmark::DoNotOptimize(our_table_count(*p, counter.context));
    state.SetBytesProcessed(state.iterations() * p->pixels());
}

enum class Rows { memcpy_rows, select, select64, blend, blend64 };

// One pass of a row kind over the whole page, one call a row as a driver makes them.
void row_pass(Page& p, Rows kind) {
    // Built once, on the first call of any kind, and complemented. Only the portable select reads
    // it.
    static std::vector<std::uint32_t> inverted = [] {
        std::vector<std::uint32_t> t(512);
        ipExpTableBuild8(ipw_state(), 1, t.data());
        for (auto& v : t) v = ~v;
        return t;
    }();
    const int w = p.in.width, h = p.in.height;
    for (int y = 0; y < h; ++y) {
        const unsigned char* a = image_row(p.grey, y);
        const unsigned char* b = image_row(p.second, y);
        unsigned char* o = image_row(p.out8, y);
        // The choice is made per row for every kind, memcpy included, so its small cost weighs
        // equally on both sides of a ratio.
        switch (kind) {
            case Rows::memcpy_rows: std::memcpy(o, a, static_cast<std::size_t>(w)); break;
            case Rows::select: ipGrayMaskSelect8(ipw_state(), a, b, image_row(p.mask, y), o, w, inverted.data()); break;
            // The argument order differs from the portable select: here the output comes before
            // the mask, and there is no table. Both are byte pointers, so the compiler would not
            // notice a swap.
            case Rows::select64: ipGrayMaskSelect8Mmx(ipw_state(), a, b, o, image_row(p.mask, y), w); break;
            case Rows::blend: ipGrayWeightBlend8(ipw_state(), a, b, image_row(p.weights, y), o, w); break;
            case Rows::blend64: ipGrayWeightBlend8Mmx(ipw_state(), a, b, image_row(p.weights, y), o, w); break;
        }
    }
    benchmark::DoNotOptimize(p.out8->u.body.framedOrigin);
}

// The goal compares a row kind with memcpy of the same rows, and memory bandwidth here
// drifts with the machine's load between benchmarks: each iteration also copies the rows,
// and x_memcpy is the median ratio of the pair. The time is that of the row kind alone.
void run_rows(benchmark::State& state, Page* p, Rows kind) {
    using clock = std::chrono::steady_clock;
    std::vector<double> ratios;
    for (auto _ : state) {
        const auto start = clock::now();
        row_pass(*p, kind);
        const auto made = clock::now();
        // Reports the row kind's time before the comparison copy is made. It counts only because
        // main registers these benchmarks with UseManualTime.
        state.SetIterationTime(std::chrono::duration<double>(made - start).count());
        // The plain copy has no partner to be compared with, so ratios stays empty for it.
        if (kind == Rows::memcpy_rows) continue;
        row_pass(*p, Rows::memcpy_rows);
        ratios.push_back(std::chrono::duration<double>(made - start).count() /
                         std::chrono::duration<double>(clock::now() - made).count());
    }
    // Guards the median, which would index an empty vector for memcpy_rows.
    if (!ratios.empty()) {
        // Puts only the middle element in its place, which is cheaper than a full sort. Ratios
        // 1.2, 3.0, 1.1, 1.3 and 1.2 give 1.2, so one disturbed iteration does not shift the
        // figure. With an even number it is the upper of the two middle values.
        std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
        state.counters["x_memcpy"] = ratios[ratios.size() / 2];
    }
    state.SetBytesProcessed(state.iterations() * p->pixels());
}

#ifdef HAVE_LEPTONICA
void lept_histogram(benchmark::State& state, Page* p, bool masked) {
    for (auto _ : state) {
        NUMA* na = masked ? pixGetGrayHistogramMasked(p->lgrey, p->lmask, 0, 0, 1)
                          : pixGetGrayHistogram(p->lgrey, 1);
        benchmark::DoNotOptimize(na);
        numaDestroy(&na);
    }
    state.SetBytesProcessed(state.iterations() * p->pixels());
}

void lept_dither(benchmark::State& state, Page* p) {
    for (auto _ : state) {
        // A new output PIX is made and destroyed in each iteration, and that is timed, whereas our
        // dither writes into a raster made beforehand.
        PIX* d = pixDitherToBinary(p->lgrey);
        benchmark::DoNotOptimize(d);
        pixDestroy(&d);
    }
    state.SetBytesProcessed(state.iterations() * p->pixels());
}

void lept_count(benchmark::State& state, Page* p) {
    l_int32* tab = makePixelSumTab8();
    for (auto _ : state) {
        l_int32 n = 0;
        pixCountPixels(p->lmask, &n, tab);
        benchmark::DoNotOptimize(n);
    }
    LEPT_FREE(tab);
    state.SetBytesProcessed(state.iterations() * p->pixels());
}

void lept_threshold_by_map(benchmark::State& state, Page* p) {
    for (auto _ : state) {
        PIX* d = pixVarThresholdToBinary(p->lgrey, p->lthresholds);
        benchmark::DoNotOptimize(d);
        pixDestroy(&d);
    }
    state.SetBytesProcessed(state.iterations() * p->pixels());
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // Each page is checked in full before its benchmarks are registered, and nothing runs until
    // benchrows::main, so a failure on a later page also stops the timing of earlier ones.
    for (auto& page : pages()) {
        check(*page);
        Page* p = page.get();
        const std::string n = "/" + p->in.name;
        // Appends the page name, giving for instance histogram/ours/a4_grey, and returns the
        // benchmark so that the row kinds can chain UseManualTime.
        auto reg = [&](const std::string& what, auto fn) {
            return benchmark::RegisterBenchmark((what + n).c_str(), fn)->Unit(benchmark::kMillisecond);
        };
        reg("histogram/ours", [p](benchmark::State& s) { run_histogram(s, p, false); });
        reg("histogram_masked/ours", [p](benchmark::State& s) { run_histogram(s, p, true); });
        reg("floyd8to1/ours", [p](benchmark::State& s) { run_dither(s, p); });
        reg("threshold_by_map/ours", [p](benchmark::State& s) { run_threshold_by_map(s, p); });
        reg("bitcount/ours", [p](benchmark::State& s) { run_raster_count(s, p); });
        reg("bitcount_table/ours", [p](benchmark::State& s) { run_table_count(s, p); });
#ifdef HAVE_LEPTONICA
        reg("histogram/leptonica", [p](benchmark::State& s) { lept_histogram(s, p, false); });
        reg("histogram_masked/leptonica", [p](benchmark::State& s) { lept_histogram(s, p, true); });
        reg("floyd8to1/leptonica", [p](benchmark::State& s) { lept_dither(s, p); });
        reg("threshold_by_map/leptonica", [p](benchmark::State& s) { lept_threshold_by_map(s, p); });
        reg("bitcount/leptonica", [p](benchmark::State& s) { lept_count(s, p); });
#endif
        // Manual time is essential for all five row kinds: run_rows also makes a comparison copy
        // in the loop, which wall or processor time would include.
        reg("rows/memcpy", [p](benchmark::State& s) { run_rows(s, p, Rows::memcpy_rows); })->UseManualTime();
        reg("rows/select", [p](benchmark::State& s) { run_rows(s, p, Rows::select); })->UseManualTime();
        reg("rows/select64", [p](benchmark::State& s) { run_rows(s, p, Rows::select64); })->UseManualTime();
        reg("rows/blend", [p](benchmark::State& s) { run_rows(s, p, Rows::blend); })->UseManualTime();
        reg("rows/blend64", [p](benchmark::State& s) { run_rows(s, p, Rows::blend64); })->UseManualTime();
        // No goal is set in figures: each kernel beside its peer, for information.
#ifdef HAVE_LEPTONICA
        auto leptonica = [&](const std::string& what) { return what + "/leptonica" + n; };
#else
        auto leptonica = [](const std::string&) { return std::string(); };
#endif
        // These strings must spell the registered names exactly, as each row pairs two benchmarks
        // by name.
        for (const char* what : {"histogram", "histogram_masked", "floyd8to1", "threshold_by_map", "bitcount"})
            benchrows::add({benchrows::info(what + std::string("/ours") + n, leptonica(what))});
        // The portable count has no peer under its own name, so it is set beside the same
        // Leptonica count as the raster form.
        benchrows::add({benchrows::info("bitcount_table/ours" + n, leptonica("bitcount"))});
        for (const char* what : {"rows/select", "rows/select64", "rows/blend", "rows/blend64"})
            benchrows::add({benchrows::info(what + n, "rows/memcpy" + n)});
    }
    return benchrows::main(argc, argv);
}
