// The colour family's raster transforms beside their peers, in one run, on the colour page
// of colour_page.h (the corpus scan, or the tinted A4 page without the corpus):
//   pixrRGBToLab and pixrLabToRGB beside libvips' vips_colourspace to LABS and back to sRGB
//   (one thread, no operation cache) and Leptonica's pixConvertRGBToLAB and
//   fpixaConvertLABToRGB;
//   pixrPaletteToRGB of an 8-bit indexed page (a 3-3-2 bit cube of the page) beside
//   Leptonica's pixRemoveColormap to full colour;
//   pixrChromaMask into a reused mask beside memcpy of the three planes.
// Rates are by the CPU time of the whole process: libvips hands its work to a worker thread
// even with one thread of concurrency, so the calling thread's time would flatter it, and
// wall-clock time on a loaded machine counts the worker's waits for a processor.
// Checked once before timing: our codes within two steps of the floating-point L*a*b* of
// nearly every sampled pixel, every transform's round trip, the expanded page equal to Leptonica's,
// and the mask equal to the chroma test on sampled pixels.
#include "pixr.h"
#include "pixr_color.h"

#include "colour_page.h"
#include "ipw_bench.h"
#include "rows.h"

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

IPWState* state() { return benchsupport::ipw_state(); }

// Ends the whole process, so a failed check or a failed setup step leaves no timings behind from
// code that gave wrong pixels.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "lab_bench: %s\n", what);
    std::abort();
}

// A one-channel raster keeps its body directly in the union, while a raster of several channels
// keeps pointers to one raster per channel, each with its own body. The channel number is ignored
// in the first case and is not range-checked in the second.
PixrBody& body(Pixr* r, int c = 0) { return r->channelCount == 1 ? r->u.body : r->u.channels[c]->u.body; }

using benchsupport::RgbPage;
using benchsupport::image_row8;

const RgbPage& page() { return benchsupport::colour_page(); }
uint8_t sample(int x, int y, int c) { return page().at(x, y, c); }
Pixr* page_raster() { return benchsupport::colour_page_raster(); }

// Converted on the first call and kept until the process ends. check_lab_once asks for it before
// any timing, so the forward conversion never falls inside lab_back_ours' loop.
Pixr* lab_raster() {
    static Pixr* r = [] {
        Pixr* out = nullptr;
        if (pixrRGBToLab(state(), page_raster(), &out)) fail("pixrRGBToLab failed");
        return out;
    }();
    return r;
}

PIX* page_pix() { return benchsupport::colour_page_pix(); }

// Leptonica's counterpart of lab_raster: its own floating-point planes, made once, so that its way
// back starts from its own way forward.
FPIXA* page_fpixa() {
    static FPIXA* f = [] {
        FPIXA* out = pixConvertRGBToLAB(page_pix());
        if (!out) fail("pixConvertRGBToLAB failed");
        return out;
    }();
    return f;
}

VipsImage* page_vips() { return benchsupport::colour_page_vips(); }

// The conversion computed to memory; the caller frees it with g_free.
void* vips_convert(VipsImage* in, VipsInterpretation to, std::size_t* size, VipsImage** keep = nullptr) {
    // libvips only sets up the pipeline here; the pixels are computed when the image is written to
    // memory below. Timing this call alone would measure almost nothing.
    VipsImage* out = nullptr;
    if (vips_colourspace(in, &out, to, nullptr)) fail("vips_colourspace failed");
    void* bytes = vips_image_write_to_memory(out, size);
    if (!bytes) fail("vips_image_write_to_memory failed");
    // With keep set, the caller also gets an image holding its own copy of the pixels, so it stays
    // valid after the returned buffer is freed.
    if (keep) {
        *keep = vips_image_new_from_memory_copy(bytes, *size, out->Xsize, out->Ysize, out->Bands, out->BandFmt);
        if (!*keep) fail("cannot keep the vips result");
        VipsImage* tagged = nullptr;
        // The plain buffer carries sizes and a band format but no colour space. Without this tag a
        // later vips_colourspace back to sRGB would not know that the numbers are L*a*b*.
        if (vips_copy(*keep, &tagged, "interpretation", to, nullptr)) fail("vips_copy failed");
        // The tagged copy holds its own reference to the image it came from, so ours can be
        // dropped before the pointer is replaced.
        g_object_unref(*keep);
        *keep = tagged;
    }
    g_object_unref(out);
    return bytes;
}

// Held as computed pixels rather than as a pipeline. Otherwise each pass of lab_back_vips would
// run the forward conversion again and time both directions. The returned buffer is not needed,
// only the kept image.
VipsImage* page_labs() {
    static VipsImage* im = [] {
        VipsImage* keep = nullptr;
        std::size_t size = 0;
        g_free(vips_convert(page_vips(), VIPS_INTERPRETATION_LABS, &size, &keep));
        return keep;
    }();
    return im;
}

// ---- Checks ----

int clamp_code(double v) { return int(std::lround(std::fmin(std::fmax(v, 0), 255))); }

// Each L*a*b* benchmark calls this first, and only the first call does the work. Marking it done
// before the work starts is enough, because a failed check aborts the process. Besides checking,
// it builds lab_raster, page_labs and page_fpixa, so no benchmark pays for them in its loop.
void check_lab_once() {
    static bool done = false;
    if (done) return;
    done = true;
    const RgbPage& p = page();
    // The tables' white is the default's on a 0-to-1 scale, 0.964, 1, 0.824, here in units
    // of 255.
    LabWhite white{};
    if (ipwLabSetWhitePoint(state(), 0.964 * 255, 255, 0.824 * 255, &white)) fail("white point refused");
    Pixr* back = nullptr;
    if (pixrLabToRGB(state(), lab_raster(), &back)) fail("pixrLabToRGB failed");
    long far = 0, samples = 0;
    double ours_trip = 0, code_diff = 0;
    // Every 7th row and every 5th column, about one pixel in 35, keeps the check short; the steps
    // differ so that the samples do not follow a square grid.
    for (int y = 0; y < p.height; y += 7)
        for (int x = 0; x < p.width; x += 5) {
            double l = 0, a = 0, b = 0;
            ipwRGBToLab(state(), sample(x, y, 0), sample(x, y, 1), sample(x, y, 2), &white, &l, &a, &b);
            // L runs from 0 to 100 and is stretched to 0 to 255, while a and b are shifted by 128.
            // So L = 40 gives code 102, a = -28 gives 100, and b = -200 would give -72, which is
            // clamped to 0.
            const int want[3] = {clamp_code(2.55 * l), clamp_code(a + 128), clamp_code(b + 128)};
            for (int c = 0; c < 3; ++c) {
                // The samples of a row lie in 32-bit words with the leftmost pixel in the top
                // byte, so on a little-endian machine pixel x is at byte x ^ 3: pixel 0 at byte 3,
                // pixel 1 at byte 2, pixel 4 at byte 7.
                const int d = std::abs(image_row8(body(lab_raster(), c), y)[x ^ 3] - want[c]);
                // Counts single channel codes, not pixels, so one pixel can add up to three; the
                // totals are therefore set against 3 * samples.
                far += d > 2;
                code_diff += d;
                ours_trip += std::abs(image_row8(body(back, c), y)[x ^ 3] - int(sample(x, y, c)));
            }
            ++samples;
        }
    // Printed before the limits are tested, so the figures are there to read when the check fails.
    // The second limit is one code in a thousand: with 1000 sampled pixels there are 3000 codes,
    // of which 3 may be more than two steps off and a 4th fails.
    std::fprintf(stderr, "L*a*b* %s: codes differ from the floating-point ones by %.3f on average, %ld of %ld more than two steps\n",
                 p.name.c_str(), code_diff / (3.0 * double(samples)), far, 3 * samples);
    // The fixed-point ratios lose a little in the darkest colours, where the cube root is
    // steep; anything more is a fault.
    if (code_diff / (3.0 * double(samples)) > 0.5 || far * 1000 > 3 * samples)
        fail("codes stray from the floating-point L*a*b*");
    pixrDestroy(state(), &back);
    std::size_t size = 0;
    // Starts from libvips' own L*a*b* image, not from ours, so the error measured is that of its
    // complete round trip.
    auto* vips_back = static_cast<uint8_t*>(vips_convert(page_labs(), VIPS_INTERPRETATION_sRGB, &size));
    // The index below assumes three interleaved bytes a pixel without row padding. A result with
    // another band count or sample width is stopped here, before it is read wrongly.
    if (size != p.rgb.size()) fail("vips gave another size");
    PIX* lept_back = fpixaConvertLABToRGB(page_fpixa());
    if (!lept_back) fail("fpixaConvertLABToRGB failed");
    double vips_trip = 0, lept_trip = 0;
    for (int y = 0; y < p.height; y += 7)
        for (int x = 0; x < p.width; x += 5) {
            l_int32 rgb[3];
            pixGetRGBPixel(lept_back, x, y, &rgb[0], &rgb[1], &rgb[2]);
            for (int c = 0; c < 3; ++c) {
                vips_trip += std::abs(vips_back[(std::size_t(y) * std::size_t(p.width) + std::size_t(x)) * 3 + std::size_t(c)] - int(sample(x, y, c)));
                lept_trip += std::abs(rgb[c] - int(sample(x, y, c)));
            }
        }
    // The same sampling steps were used in both loops, so the sample count of the first also
    // divides the sums of the second.
    const double n = 3.0 * double(samples);
    std::fprintf(stderr, "L*a*b* %s: round trips differ by %.3f (ours), %.3f (libvips), %.3f (Leptonica) on average\n",
                 p.name.c_str(), ours_trip / n, vips_trip / n, lept_trip / n);
    // The limit is a mean difference of two steps a channel, and it holds for the peers as well,
    // so that none is timed on a conversion that was set up wrongly.
    if (ours_trip / n > 2 || vips_trip / n > 2 || lept_trip / n > 2) fail("a round trip strays");
    g_free(vips_back);
    pixDestroy(&lept_back);
}

// Must be called after the timing loop, when iterations() gives the passes actually run. The
// benchmark library divides the total by the measured time: 10 passes over an 8 Mpixel page in 2
// seconds show as 40 Mpixel/s.
void count(benchmark::State& s) {
    s.counters["Mpixel/s"] = benchmark::Counter(page().mpixels() * double(s.iterations()), benchmark::Counter::kIsRate);
}

// ---- L*a*b* ----

void lab_forward_ours(benchmark::State& s) {
    check_lab_once();
    for (auto _ : s) {
        // Starting from null and destroying the result in each pass puts the making and freeing of
        // the raster inside the time, as it is for the peers, which also return a new result each
        // pass.
        Pixr* out = nullptr;
        if (pixrRGBToLab(state(), page_raster(), &out)) s.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out);
        pixrDestroy(state(), &out);
    }
    count(s);
}
BENCHMARK(lab_forward_ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void lab_forward_vips(benchmark::State& s) {
    check_lab_once();
    for (auto _ : s) {
        std::size_t size = 0;
        // Includes writing the result to a fresh buffer, since that is the step which makes
        // libvips compute.
        void* out = vips_convert(page_vips(), VIPS_INTERPRETATION_LABS, &size);
        benchmark::DoNotOptimize(out);
        g_free(out);
    }
    count(s);
}
BENCHMARK(lab_forward_vips)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The three forward rows do not write the same format: ours gives 8-bit codes, LABS is 16-bit
// integers and Leptonica gives floats. Part of the difference in time is the amount of memory
// written.
void lab_forward_leptonica(benchmark::State& s) {
    check_lab_once();
    for (auto _ : s) {
        FPIXA* out = pixConvertRGBToLAB(page_pix());
        benchmark::DoNotOptimize(out);
        fpixaDestroy(&out);
    }
    count(s);
}
BENCHMARK(lab_forward_leptonica)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void lab_back_ours(benchmark::State& s) {
    check_lab_once();
    for (auto _ : s) {
        Pixr* out = nullptr;
        if (pixrLabToRGB(state(), lab_raster(), &out)) s.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out);
        pixrDestroy(state(), &out);
    }
    count(s);
}
BENCHMARK(lab_back_ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void lab_back_vips(benchmark::State& s) {
    check_lab_once();
    for (auto _ : s) {
        std::size_t size = 0;
        // page_labs already holds computed pixels, so only the conversion back to sRGB is timed.
        void* out = vips_convert(page_labs(), VIPS_INTERPRETATION_sRGB, &size);
        benchmark::DoNotOptimize(out);
        g_free(out);
    }
    count(s);
}
BENCHMARK(lab_back_vips)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void lab_back_leptonica(benchmark::State& s) {
    check_lab_once();
    for (auto _ : s) {
        PIX* out = fpixaConvertLABToRGB(page_fpixa());
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
    count(s);
}
BENCHMARK(lab_back_leptonica)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// ---- Palette expansion ----

// The page's 3-3-2 bit colour cube index, and the cube's colours as the colormap.
uint8_t cube_index(int x, int y) {
    // Red keeps its top three bits in place, green's top three go to bits 4 to 2 and blue's top
    // two to bits 1 and 0. The colour (200, 100, 50) gives 192 | 12 | 0 = 204.
    return uint8_t((sample(x, y, 0) & 0xE0) | (sample(x, y, 1) >> 5) << 2 | sample(x, y, 2) >> 6);
}
// Spreads a value of the given number of bits over 0 to 255, rounding down, so that the largest
// value reaches 255. With 3 bits, 6 gives 218 and 3 gives 109; thus index 204 stands for the
// colour (218, 109, 0).
uint8_t cube_level(unsigned v, unsigned bits) { return uint8_t(v * 255 / ((1u << bits) - 1)); }

// The one source of the colours for both libraries: indexed_pix copies them from here, so the two
// expansions can be compared exactly. With 256 entries there is a colour for every 8-bit index.
PixrColormap* cube_map() {
    static PixrColormap* m = [] {
        PixrColormap* out = nullptr;
        if (pixrCreateColormap(state(), 256, &out)) fail("cannot make the colormap");
        for (unsigned i = 0; i < 256; ++i) {
            // The entry is written byte by byte as red, green, blue, which makes the order in
            // memory independent of the machine's byte order. Only these three bytes are set.
            auto* e = reinterpret_cast<uint8_t*>(out->entries + i);
            e[0] = cube_level(i >> 5, 3);
            e[1] = cube_level(i >> 2 & 7, 3);
            e[2] = cube_level(i & 3, 2);
        }
        return out;
    }();
    return m;
}

Pixr* indexed_raster() {
    static Pixr* r = [] {
        const RgbPage& p = page();
        Pixr* out = nullptr;
        if (pixrCreateSimple(state(), p.width, p.height, 8, 300 << 16, 300 << 16, 32, &out))
            fail("cannot make the index raster");
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) image_row8(body(out), y)[x ^ 3] = cube_index(x, y);
        return out;
    }();
    return r;
}

PIX* indexed_pix() {
    static PIX* pix = [] {
        const RgbPage& p = page();
        PIX* out = pixCreate(p.width, p.height, 8);
        PIXCMAP* cmap = pixcmapCreate(8);
        // Leptonica appends each colour at the next free place, so adding them in ascending order
        // is what makes its colour numbers equal the cube indices.
        for (unsigned i = 0; i < 256; ++i) {
            const auto* e = reinterpret_cast<const uint8_t*>(cube_map()->entries + i);
            pixcmapAddColor(cmap, e[0], e[1], e[2]);
        }
        // The page takes ownership of the colormap here, so it must not be destroyed separately.
        pixSetColormap(out, cmap);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) pixSetPixel(out, x, y, cube_index(x, y));
        return out;
    }();
    return pix;
}

// Compares every pixel and allows no difference, unlike the L*a*b* check: expansion is a plain
// table lookup, with no rounding that could differ between the libraries.
void check_palette_once() {
    static bool done = false;
    if (done) return;
    done = true;
    Pixr* ours = nullptr;
    if (pixrPaletteToRGB(state(), indexed_raster(), nullptr, cube_map(), &ours)) fail("pixrPaletteToRGB failed");
    PIX* lept = pixRemoveColormap(indexed_pix(), REMOVE_CMAP_TO_FULL_COLOR);
    const RgbPage& p = page();
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            l_int32 rgb[3];
            pixGetRGBPixel(lept, x, y, &rgb[0], &rgb[1], &rgb[2]);
            for (int c = 0; c < 3; ++c)
                if (image_row8(body(ours, c), y)[x ^ 3] != rgb[c]) fail("expanded page differs from Leptonica's");
        }
    pixDestroy(&lept);
    pixrDestroy(state(), &ours);
}

void palette_ours(benchmark::State& s) {
    check_palette_once();
    for (auto _ : s) {
        Pixr* out = nullptr;
        if (pixrPaletteToRGB(state(), indexed_raster(), nullptr, cube_map(), &out)) s.SkipWithError("expansion failed");
        benchmark::DoNotOptimize(out);
        pixrDestroy(state(), &out);
    }
    count(s);
}
BENCHMARK(palette_ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The raster made by the first pass is handed back to each later one and destroyed only after the
// loop. Set beside palette_ours, this shows what a new raster for each pass costs.
void palette_ours_reused(benchmark::State& s) {
    check_palette_once();
    Pixr* out = nullptr;
    for (auto _ : s)
        if (pixrPaletteToRGB(state(), indexed_raster(), nullptr, cube_map(), &out)) s.SkipWithError("expansion failed");
    pixrDestroy(state(), &out);
    count(s);
}
BENCHMARK(palette_ours_reused)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void palette_leptonica(benchmark::State& s) {
    check_palette_once();
    for (auto _ : s) {
        PIX* out = pixRemoveColormap(indexed_pix(), REMOVE_CMAP_TO_FULL_COLOR);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
    count(s);
}
BENCHMARK(palette_leptonica)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// ---- Chroma mask ----

ChromaTable* chroma_table() {
    // One table serves both pixrChromaMask and the single-pixel test, so the check compares the
    // two under the same settings.
    static ChromaTable* t = [] {
        ChromaTable* out = nullptr;
        if (ipwBuildChromaTable(state(), 150, 0.5, &out)) fail("cannot build the chroma table");
        return out;
    }();
    return t;
}

// Needs a mask already filled by pixrChromaMask. It looks at every column, so that each bit
// position within a word is covered, but only at every third row.
void check_mask_once(Pixr* mask) {
    static bool done = false;
    if (done) return;
    done = true;
    const RgbPage& p = page();
    long set = 0;
    for (int y = 0; y < p.height; y += 3)
        for (int x = 0; x < p.width; ++x) {
            int32_t want = 0;
            ipwChromaTest(state(), chroma_table(), sample(x, y, 0), sample(x, y, 1), sample(x, y, 2), &want);
            // Here whole words are read, so no byte swap is needed: the leftmost pixel is the top
            // bit. Pixel 33 is in word 1, at bit 30.
            const uint32_t word = benchsupport::framed_row1(body(mask), y)[x / 32];
            if (int32_t(word >> (31 - x % 32) & 1) != want) fail("mask differs from the chroma test");
            set += want;
        }
    std::fprintf(stderr, "chroma mask %s: %ld of the sampled pixels chromatic\n", p.name.c_str(), set);
}

void chroma_mask_ours(benchmark::State& s) {
    Pixr* mask = nullptr;
    // The first mask is made outside the loop, both for the check and so that the timed passes
    // only refill it.
    if (pixrChromaMask(state(), chroma_table(), page_raster(), &mask)) fail("pixrChromaMask failed");
    check_mask_once(mask);
    for (auto _ : s)
        if (pixrChromaMask(state(), chroma_table(), page_raster(), &mask)) s.SkipWithError("mask failed");
    pixrDestroy(state(), &mask);
    count(s);
}
BENCHMARK(chroma_mask_ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void memcpy_three_planes(benchmark::State& s) {
    const PixrBody& b = body(page_raster(), 0);
    // The size covers 64 rows more than the page, because the copy starts at framedOrigin and
    // takes the frame along. The size of plane 0 is used for all three planes, which must
    // therefore share its stride and height.
    const std::size_t bytes = std::size_t(b.stride) * std::size_t(b.height + 64);
    std::vector<uint8_t> dst(3 * bytes);
    for (auto _ : s) {
        for (int c = 0; c < 3; ++c) std::memcpy(dst.data() + std::size_t(c) * bytes, body(page_raster(), c).framedOrigin, bytes);
        benchmark::DoNotOptimize(dst.data());
        // Keeps the compiler from dropping copies whose result is never read.
        benchmark::ClobberMemory();
    }
    count(s);
}
BENCHMARK(memcpy_three_planes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

// No goal beside the peers: the rows show where ours stands (the chroma mask's goal is
// against its own widest kernels, run with bench/kernel_pair.py).
BENCHROWS(benchrows::info("lab_forward_ours", "lab_forward_vips"),
          benchrows::info("lab_forward_ours", "lab_forward_leptonica"),
          benchrows::info("lab_back_ours", "lab_back_vips"),
          benchrows::info("lab_back_ours", "lab_back_leptonica"),
          benchrows::info("palette_ours", "palette_leptonica"),
          benchrows::info("palette_ours_reused", "palette_leptonica"),
          benchrows::info("chroma_mask_ours", "memcpy_three_planes"));
BENCHROWS_MAIN();
