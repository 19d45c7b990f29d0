// The pipeline's colour and depth steps and the in-place quarter turn, in one run:
//   pixrQuantizeRGB on the corpus colour page beside Leptonica's pixConvertRGBToGray with
//   the same weights and libvips' vips_colourspace to B_W (one thread, no operation cache);
//   pixrDepth1To8 (polarity 1) on the corpus bilevel pages beside pixConvert1To8 (0 -> 255,
//   1 -> 0);
//   pixrRotate90InPlace on the first bilevel page beside pixrRotate90 into a new raster.
// The corpus is IMGF_SOURCE_DIR's (see testsupport); without it the synthetic A4 pages
// stand in. Each pair is checked once before timing: depth and rotation exactly, the grey
// conversion to within one level of Leptonica's (it rounds the weighted sum, we each term).
#include "iporthrot.h"
#include "pixr.h"
#include "pixr_color.h"
#include "pixr_depth.h"

#include "colour_page.h"
#include "ipw_bench.h"
#include "pages.h"
#include "testsupport.h"
#include "rows.h"

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

IPWState* state() { return benchsupport::ipw_state(); }

// Callers rely on this not returning: after a failed call they go straight on to use the result.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "color_bench: %s\n", what);
    std::abort();
}

struct PixDeleter {
    // pixDestroy wants the address of a pointer so that it can clear it; the by-value parameter
    // supplies one.
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// A raster of one channel holds its body directly and c is ignored. With more channels, each is a
// raster of its own and c selects whose body is returned.
PixrBody& body(Pixr* r, int c = 0) { return r->channelCount == 1 ? r->u.body : r->u.channels[c]->u.body; }
// Skips the 32 frame rows and the 32 frame bytes at the left. The widening to 64 bits comes before
// the multiplication, so a large page does not overflow. Within the row, pixel x is at index x ^
// 3.
uint8_t* row8(const PixrBody& b, int y) { return b.framedOrigin + int64_t(y + 32) * b.stride + 32; }
uint32_t* row1(const PixrBody& b, int y) { return benchsupport::framed_row1(b, y); }

// ---- The colour page ----

using benchsupport::RgbPage;
using benchsupport::colour_page;
Pixr* colour_raster() { return benchsupport::colour_page_raster(); }
PIX* colour_pix() { return benchsupport::colour_page_pix(); }

VipsImage* colour_vips() { return benchsupport::colour_page_vips(); }

// A B_W conversion computed to memory; the caller frees it with g_free.
uint8_t* vips_grey(std::size_t* size) {
    VipsImage* out = nullptr;
    // libvips works lazily: this call sets up the conversion, and the pixels are computed when the
    // image is written to memory. That is why the benchmark needs both steps.
    if (vips_colourspace(colour_vips(), &out, VIPS_INTERPRETATION_B_W, nullptr)) fail("vips_colourspace failed");
    auto* bytes = static_cast<uint8_t*>(vips_image_write_to_memory(out, size));
    // The written bytes are a separate buffer, so the image can be released before they are looked
    // at.
    g_object_unref(out);
    if (!bytes) fail("vips_image_write_to_memory failed");
    return bytes;
}

// The width is made a double before multiplying, so the product cannot overflow an int. A page of
// 2480 x 3508 gives about 8.7.
double colour_mpixels() { return double(colour_page().width) * colour_page().height / 1e6; }

// The flag is set before the work, which is harmless because a failed check ends the process. The
// three grey benchmarks share it, so whichever runs first pays, outside its timed loop.
void check_grey_once() {
    static bool done = false;
    if (done) return;
    done = true;
    Pixr* ours = nullptr;
    if (pixrQuantizeRGB(state(), colour_raster(), &ours)) fail("pixrQuantizeRGB failed");
    // The weights add up to 1, so white stays at 255. They must match those in the timed Leptonica
    // benchmark, or the check would cover another conversion.
    PixPtr lept(pixConvertRGBToGray(colour_pix(), 0.252939f, 0.684458f, 0.062603f));
    std::size_t size = 0;
    uint8_t* vips = vips_grey(&size);
    const RgbPage& p = colour_page();
    // This proves one byte per pixel with no row padding, which the index y * width + x into the
    // libvips bytes depends on.
    if (size != std::size_t(p.width) * std::size_t(p.height)) fail("vips gave another size");
    long off_by_one = 0;
    double vips_diff = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const int a = row8(body(ours), y)[x ^ 3];
            l_uint32 b = 0;
            pixGetPixel(lept.get(), x, y, &b);
            // Any larger difference stops the run, so what the next line counts is differences of
            // exactly one level. The difference from libvips has no limit; its average is just
            // printed.
            if (std::abs(a - int(b)) > 1) fail("grey differs from Leptonica's by more than one level");
            off_by_one += a != int(b);
            vips_diff += std::abs(a - int(vips[std::size_t(y) * std::size_t(p.width) + std::size_t(x)]));
        }
    std::fprintf(stderr, "grey %s: %ld pixels one level from Leptonica's; libvips B_W differs by %.2f on average\n",
                 p.name.c_str(), off_by_one, vips_diff / (double(p.width) * p.height));
    // The buffer came from GLib's allocator, so it goes back through g_free and not free or
    // delete.
    g_free(vips);
    pixrDestroy(state(), &ours);
}

// The new raster is created and destroyed inside the loop, and the two peers release their output
// there too, so allocation counts for all three.
void quantize_ours(benchmark::State& s) {
    check_grey_once();
    for (auto _ : s) {
        Pixr* out = nullptr;
        if (pixrQuantizeRGB(state(), colour_raster(), &out)) s.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out);
        pixrDestroy(state(), &out);
    }
    // kIsRate divides the total by the elapsed time, so the counter is the megapixels of one page
    // times the iterations, per second.
    s.counters["Mpixel/s"] = benchmark::Counter(colour_mpixels() * double(s.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(quantize_ours)->Unit(benchmark::kMillisecond);

void quantize_leptonica(benchmark::State& s) {
    check_grey_once();
    for (auto _ : s) {
        PixPtr out(pixConvertRGBToGray(colour_pix(), 0.252939f, 0.684458f, 0.062603f));
        benchmark::DoNotOptimize(out.get());
    }
    s.counters["Mpixel/s"] = benchmark::Counter(colour_mpixels() * double(s.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(quantize_leptonica)->Unit(benchmark::kMillisecond);

void colourspace_bw_vips(benchmark::State& s) {
    check_grey_once();
    for (auto _ : s) {
        // The time covers building the conversion, computing it in full and freeing the buffer.
        std::size_t size = 0;
        uint8_t* out = vips_grey(&size);
        benchmark::DoNotOptimize(out);
        g_free(out);
    }
    s.counters["Mpixel/s"] = benchmark::Counter(colour_mpixels() * double(s.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(colourspace_bw_vips)->Unit(benchmark::kMillisecond);

// ---- The bilevel pages ----

const std::vector<benchsupport::BilevelPage>& bilevel_pages() {
    static const std::vector<benchsupport::BilevelPage> pages = [] {
        // A copy of the list, since the fallback page may be appended. The fallback also
        // guarantees that page 0 exists, which the rotation benchmarks index without a check.
        auto p = benchsupport::sample_scan_pages();
        if (p.empty()) p.push_back(benchsupport::a4_text_page_300dpi());
        return p;
    }();
    return pages;
}

// Makes a raster that the caller owns and destroys. The in-place turn needs one of its own because
// it changes the page; bilevel_raster hands out shared ones.
Pixr* make_bilevel(const benchsupport::BilevelPage& page) { return benchsupport::framed_bilevel(page); }

Pixr* bilevel_raster(std::size_t i) {
    // One raster per page, made at the first call and shared by the benchmarks after that, so
    // callers must neither change nor destroy it.
    static std::vector<Pixr*> rasters = [] {
        std::vector<Pixr*> out;
        for (const auto& page : bilevel_pages()) out.push_back(make_bilevel(page));
        return out;
    }();
    return rasters[i];
}

PIX* bilevel_pix(std::size_t i) {
    static std::vector<PIX*> pixes = [] {
        std::vector<PIX*> out;
        for (const auto& page : bilevel_pages()) {
            // pixCreate starts with all bits 0, which is white at depth 1, so it is enough to set
            // the black pixels.
            PIX* p = pixCreate(page.width, page.height, 1);
            for (int y = 0; y < page.height; ++y)
                for (int x = 0; x < page.width; ++x)
                    if (page.bits[std::size_t(y) * page.bytes_per_row + std::size_t(x) / 8] >> (7 - x % 8) & 1)
                        pixSetPixel(p, x, y, 1);
            out.push_back(p);
        }
        return out;
    }();
    return pixes[i];
}

double bilevel_mpixels(std::size_t i) {
    return double(bilevel_pages()[i].width) * bilevel_pages()[i].height / 1e6;
}

void check_depth_once(std::size_t i) {
    // One flag per page, because each page number is checked the first time it is used by either
    // depth benchmark.
    static std::vector<bool> done(bilevel_pages().size());
    if (done[i]) return;
    done[i] = true;
    Pixr* ours = nullptr;
    if (pixrDepth1To8(state(), bilevel_raster(i), 1, &ours)) fail("pixrDepth1To8 failed");
    // The null destination asks for a new image; 255 and 0 are the values for bits 0 and 1. This
    // is the mapping our call with polarity 1 has to reproduce exactly.
    PixPtr lept(pixConvert1To8(nullptr, bilevel_pix(i), 255, 0));
    const PixrBody& b = body(ours);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            l_uint32 v = 0;
            pixGetPixel(lept.get(), x, y, &v);
            if (row8(b, y)[x ^ 3] != v) fail("8-bit pages differ from Leptonica's");
        }
    pixrDestroy(state(), &ours);
}

void depth1to8_ours(benchmark::State& s) {
    // The argument is an index into bilevel_pages(), supplied by page_args.
    const auto i = std::size_t(s.range(0));
    check_depth_once(i);
    s.SetLabel(bilevel_pages()[i].name);
    for (auto _ : s) {
        Pixr* out = nullptr;
        if (pixrDepth1To8(state(), bilevel_raster(i), 1, &out)) s.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out);
        pixrDestroy(state(), &out);
    }
    s.counters["Mpixel/s"] = benchmark::Counter(bilevel_mpixels(i) * double(s.iterations()), benchmark::Counter::kIsRate);
}

void depth1to8_leptonica(benchmark::State& s) {
    const auto i = std::size_t(s.range(0));
    check_depth_once(i);
    s.SetLabel(bilevel_pages()[i].name);
    for (auto _ : s) {
        PixPtr out(pixConvert1To8(nullptr, bilevel_pix(i), 255, 0));
        benchmark::DoNotOptimize(out.get());
    }
    s.counters["Mpixel/s"] = benchmark::Counter(bilevel_mpixels(i) * double(s.iterations()), benchmark::Counter::kIsRate);
}

// Apply calls this while the benchmark is being registered, so the pages are loaded before main.
// One argument per page keeps the benchmark names in step with the rows added at the end.
void page_args(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < bilevel_pages().size(); ++i) b->Arg(int64_t(i));
}
BENCHMARK(depth1to8_ours)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK(depth1to8_leptonica)->Apply(page_args)->Unit(benchmark::kMillisecond);

// ---- Quarter turn in place and into a new raster ----

// A scratch of `band_rows` columns (the rows of one band) and as many rows as either side
// of the first page, so that the page turns back and forth through it.
Pixr* scratch_for(int32_t band_rows) {
    const auto& page = bilevel_pages()[0];
    Pixr* s = nullptr;
    // For a band of 1024 rows the width asked for is 992. Taking the longer side as height, 3508
    // for a page of 2480 x 3508, lets one scratch serve both the upright and the turned page.
    if (pixrCreate(state(), band_rows - 32, std::max(page.width, page.height), 1, 300 << 16, 300 << 16,
                   32, 1, 5, nullptr, &s))
        fail("cannot make the scratch");
    return s;
}

void check_turn_once() {
    static bool done = false;
    if (done) return;
    done = true;
    Pixr* page = make_bilevel(bilevel_pages()[0]);
    Pixr* copy = nullptr;
    Pixr* scratch = scratch_for(1024);
    // The order matters: the copy must be taken from the page before the in-place turn changes it.
    // The || evaluates from left to right, so it is.
    if (pixrRotate90(state(), page, &copy) || pixrRotate90InPlace(state(), page, scratch))
        fail("rotation failed");
    const PixrBody &a = body(page), &b = body(copy);
    if (a.width != b.width || a.height != b.height) fail("turned sizes differ");
    // Rounded up so that a partly used last word is compared too: a width of 3508 needs 110 words.
    const int words = (a.width + 31) / 32;
    for (int y = 0; y < a.height; ++y)
        for (int k = 0; k < words; ++k) {
            // Masks off the bits past the right edge in the last word. With a width of 3508, 20
            // pixels remain, and ~(~0u >> 20) keeps the top 20 bits. A width divisible by 32 needs
            // its own case, because a shift by 0 would give an empty mask and leave the last word
            // uncompared.
            const uint32_t keep = k + 1 < words || a.width % 32 == 0 ? ~0u : ~(~0u >> (a.width % 32));
            if ((row1(a, y)[k] ^ row1(b, y)[k]) & keep) fail("in-place turn differs from the copy");
        }
    for (Pixr** p : {&page, &copy, &scratch}) pixrDestroy(state(), p);
}

// Each iteration turns the result of the one before, so the page alternates between upright and
// lying, and four turns bring it back. The pixel count stays the same, so the rate from the
// original size holds. The scratch is made once, outside the loop.
void rotate90_in_place(benchmark::State& s) {
    check_turn_once();
    Pixr* page = make_bilevel(bilevel_pages()[0]);
    Pixr* scratch = scratch_for(int32_t(s.range(0)));
    s.SetLabel(bilevel_pages()[0].name + ", band " + std::to_string(s.range(0)) + " rows");
    for (auto _ : s)
        if (pixrRotate90InPlace(state(), page, scratch)) s.SkipWithError("rotation failed");
    pixrDestroy(state(), &page);
    pixrDestroy(state(), &scratch);
    s.counters["Mpixel/s"] = benchmark::Counter(bilevel_mpixels(0) * double(s.iterations()), benchmark::Counter::kIsRate);
}
// The argument is the band height in rows. It becomes part of the benchmark's name, which the rows
// below refer to as /1024 and /4096.
BENCHMARK(rotate90_in_place)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// Unlike the in-place turn, this starts from the same unturned raster each time and pays for a new
// raster in each iteration.
void rotate90_new_raster(benchmark::State& s) {
    check_turn_once();
    s.SetLabel(bilevel_pages()[0].name);
    for (auto _ : s) {
        Pixr* out = nullptr;
        if (pixrRotate90(state(), bilevel_raster(0), &out)) s.SkipWithError("rotation failed");
        benchmark::DoNotOptimize(out);
        pixrDestroy(state(), &out);
    }
    s.counters["Mpixel/s"] = benchmark::Counter(bilevel_mpixels(0) * double(s.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(rotate90_new_raster)->Unit(benchmark::kMillisecond);

}  // namespace

// No goal is set: each beside its peers, for information.
BENCHROWS(benchrows::info("quantize_ours", "quantize_leptonica"), benchrows::info("quantize_ours", "colourspace_bw_vips"),
          benchrows::info("rotate90_in_place/1024", "rotate90_new_raster"),
          benchrows::info("rotate90_in_place/4096", "rotate90_new_raster"));
// These rows are added by a loop because their number depends on how many pages were found at run
// time.
static const bool depth_rows = [] {
    for (std::size_t i = 0; i < bilevel_pages().size(); ++i)
        benchrows::add({benchrows::info("depth1to8_ours/" + std::to_string(i), "depth1to8_leptonica/" + std::to_string(i))});
    return true;
}();

BENCHROWS_MAIN();
