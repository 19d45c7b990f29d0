// The fast converter and the colormap operations on a 300 dpi A4 colour page, run by name
// through the call protocol in 32-line chunks, each init inside the timed run:
//   fastspace sRGB to cielab and rgbLinear to cmykLinear, beside Little CMS 2's default
//     8-bit cmsDoTransform from its sRGB to its Lab and to Ghostscript's default_cmyk.icc
//     (transform made inside the timed run too);
//   tomap to a palette of 256 colours, beside ImageMagick's remap without dithering to the
//     same palette (MagickRemapImage, one thread, as tomap runs);
//   unmap of the 256-colour page to planar RGB, beside memcpy of its output bytes.
// Goals: fastspace and tomap 1.0 x their peer or better, unmap 0.5 x memcpy or better. Each
// output is checked once before timing. One run each.
#include <benchmark/benchmark.h>

#include <lcms2.h>
#include <wand/MagickWand.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "once_rows.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "whole_run.h"

namespace {

const char* const ghostscript_cmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
constexpr int chunk_lines = 32;

// The grey page coloured: paper tinted along the page, strokes in three inks by column.
struct Page {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;     // side by side
    std::vector<std::uint8_t> planes;  // per line: R, G, B planes
};
const Page& colour_page() {
    static const Page page = [] {
        const auto& grey = benchsupport::a4_grey_page_300dpi();
        Page p;
        p.width = grey.width;
        p.height = grey.height;
        const std::size_t w = std::size_t(p.width), n = grey.pixels.size();
        p.rgb.resize(n * 3);
        p.planes.resize(n * 3);
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned g = grey.pixels[i], x = unsigned(i % w), y = unsigned(i / w);
            const bool ink = g < 100;
            const std::uint8_t v[3] = {std::uint8_t(ink ? g + 120 * ((x / 300) % 2) : g - (y % 40)),
                                       std::uint8_t(ink ? g : g - (x % 30)),
                                       std::uint8_t(ink ? g + 90 * ((x / 500) % 2) : g)};
            for (std::size_t c = 0; c < 3; ++c) {
                p.rgb[i * 3 + c] = v[c];
                p.planes[(i / w) * w * 3 + c * w + i % w] = v[c];
            }
        }
        return p;
    }();
    return page;
}

struct Engine {
    Engine() {
        QEngineDisableRegistryLoad(1);
        QEngineInit();
        QEngineRegister(nullptr);
    }
    ~Engine() {
        QEngineUnregister();
        QEngineEnd();
    }
};

QEngGenericHeader header(int photometry, unsigned parts, int interleave) {
    const Page& page = colour_page();
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.imageParts = parts;
    for (unsigned c = 0; c < parts; ++c) h.bitsPerSample[c] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.interleave = interleave;
    h.photometry = photometry;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    return h;
}

std::vector<std::uint8_t> run_op(const char* name, const std::vector<QEngWord>& args, QEngGenericHeader& h,
                                 const std::vector<std::uint8_t>& data, bool keep) {
    return benchsupport::run_whole(name, args, h, data, keep, chunk_lines);
}

void fastspace(benchmark::State& state, int from, const char* to) {
    Engine engine;
    const Page& page = colour_page();
    QEngGenericHeader h = header(from, 3, QENG_INTERLEAVE_PIXEL);
    const std::vector<QEngWord> args = {QEngWord("outspace:s"), QEngWord(to), 0};
    if (run_op("fastspace", args, h, page.rgb, true).size() != page.rgb.size() / 3 * std::size_t(QEngGetImageParts(QEngStr2Clr(to)))) {
        state.SkipWithError("fastspace failed");
        return;
    }
    for (auto _ : state) run_op("fastspace", args, h, page.rgb, false);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
    QEHdrFree(h.rest);
}
void fastspace_srgb_to_cielab(benchmark::State& state) { fastspace(state, QENG_COLOR_SRGB, "cielab"); }
void fastspace_rgb_to_cmyk(benchmark::State& state) { fastspace(state, QENG_COLOR_RGB_LINEAR, "cmyk"); }

void lcms2(benchmark::State& state, bool to_lab) {
    const Page& page = colour_page();
    std::vector<std::uint8_t> out(page.rgb.size() / 3 * 4);
    for (auto _ : state) {
        cmsHPROFILE in = cmsCreate_sRGBProfile();
        cmsHPROFILE to = to_lab ? cmsCreateLab4Profile(nullptr) : cmsOpenProfileFromFile(ghostscript_cmyk, "r");
        cmsHTRANSFORM t = in != nullptr && to != nullptr
                              ? cmsCreateTransform(in, TYPE_RGB_8, to, to_lab ? TYPE_Lab_8 : TYPE_CMYK_8, INTENT_PERCEPTUAL, 0)
                              : nullptr;
        if (t == nullptr) {
            state.SkipWithError("no transform");
            break;
        }
        cmsDoTransform(t, page.rgb.data(), out.data(), cmsUInt32Number(page.rgb.size() / 3));
        benchmark::DoNotOptimize(out.data());
        cmsDeleteTransform(t);
        cmsCloseProfile(in);
        cmsCloseProfile(to);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
}
void lcms2_srgb_to_lab(benchmark::State& state) { lcms2(state, true); }
void lcms2_srgb_to_default_cmyk(benchmark::State& state) { lcms2(state, false); }

// ImageMagick's 256 colours of the page (no dithering), filled up to 256 entries: the
// palette both sides map to.
struct Palette {
    std::vector<std::uint8_t> rgb;  // three bytes an entry
};
const Palette& palette() {
    static const Palette p = [] {
        const Page& page = colour_page();
        Palette out;
        MagickWandGenesis();
        MagickWand* w = NewMagickWand();
        MagickConstituteImage(w, size_t(page.width), size_t(page.height), "RGB", CharPixel, page.rgb.data());
        MagickQuantizeImage(w, 256, sRGBColorspace, 0, MagickFalse, MagickFalse);  // IM6: no dither
        MagickWand* unique = CloneMagickWand(w);
        MagickUniqueImageColors(unique);
        const size_t n = MagickGetImageWidth(unique);
        out.rgb.resize(n * 3);
        MagickExportImagePixels(unique, 0, 0, n, 1, "RGB", CharPixel, out.rgb.data());
        DestroyMagickWand(unique);
        DestroyMagickWand(w);
        // Fewer colours than asked come back for a page of few: lattice colours fill the rest.
        for (unsigned k = 0; out.rgb.size() < 256 * 3 && k < 7 * 7 * 7; ++k) {
            const std::uint8_t c[3] = {std::uint8_t(k / 49 * 42), std::uint8_t(k / 7 % 7 * 42), std::uint8_t(k % 7 * 42)};
            bool seen = false;
            for (std::size_t e = 0; e < out.rgb.size() && !seen; e += 3) seen = std::equal(c, c + 3, &out.rgb[e]);
            if (!seen) out.rgb.insert(out.rgb.end(), c, c + 3);
        }
        return out;
    }();
    return p;
}

void tomap(benchmark::State& state) {
    Engine engine;
    const Page& page = colour_page();
    const Palette& pal = palette();
    int length = int(pal.rgb.size() / 3);
    QEngGenericHeader h = header(QENG_COLOR_SRGB, 3, QENG_INTERLEAVE_SCANLINE);
    const std::vector<QEngWord> args = {QEngWord("colormap:v"), QEngWord(pal.rgb.data()), 0, QEngWord("length:i"),
                                        QEngWord(&length), 0};
    // Checked once: every pixel of a sample takes an entry no farther than any other.
    const std::vector<std::uint8_t> index = run_op("tomap", args, h, page.planes, true);
    bool ok = index.size() == page.rgb.size() / 3 && length > 1;
    for (std::size_t i = 0; ok && i < index.size(); i += 997) {
        const auto d = [&](std::size_t e) {
            int s = 0;
            for (int c = 0; c < 3; ++c) s += (int(page.rgb[i * 3 + std::size_t(c)]) - pal.rgb[e * 3 + std::size_t(c)]) *
                                             (int(page.rgb[i * 3 + std::size_t(c)]) - pal.rgb[e * 3 + std::size_t(c)]);
            return s;
        };
        for (std::size_t e = 0; e < std::size_t(length); ++e) ok = ok && d(index[i]) <= d(e);
    }
    if (!ok) {
        state.SkipWithError("tomap failed");
        return;
    }
    for (auto _ : state) run_op("tomap", args, h, page.planes, false);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
    state.counters["entries"] = length;
    QEHdrFree(h.rest);
}

void imagemagick_remap(benchmark::State& state) {
    const Page& page = colour_page();
    const Palette& pal = palette();
    SetMagickResourceLimit(ThreadResource, 1);
    MagickWand* map = NewMagickWand();
    MagickConstituteImage(map, pal.rgb.size() / 3, 1, "RGB", CharPixel, pal.rgb.data());
    MagickWand* image = NewMagickWand();
    MagickConstituteImage(image, size_t(page.width), size_t(page.height), "RGB", CharPixel, page.rgb.data());
    for (auto _ : state) {
        state.PauseTiming();
        MagickWand* w = CloneMagickWand(image);
        state.ResumeTiming();
        if (MagickRemapImage(w, map, NoDitherMethod) != MagickTrue) {
            state.SkipWithError("remap failed");
            DestroyMagickWand(w);
            break;
        }
        state.PauseTiming();
        DestroyMagickWand(w);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
    DestroyMagickWand(image);
    DestroyMagickWand(map);
}

// The page as 256-colour indices (tomap's) with the palette in its header, back to colour.
void unmap(benchmark::State& state) {
    Engine engine;
    const Page& page = colour_page();
    const Palette& pal = palette();
    int length = int(pal.rgb.size() / 3);
    QEngGenericHeader rgb = header(QENG_COLOR_SRGB, 3, QENG_INTERLEAVE_SCANLINE);
    const std::vector<std::uint8_t> index =
        run_op("tomap", {QEngWord("colormap:v"), QEngWord(pal.rgb.data()), 0, QEngWord("length:i"), QEngWord(&length), 0},
               rgb, page.planes, true);
    QEngGenericHeader h = header(QENG_COLOR_BUILD_MAP, 1, QENG_INTERLEAVE_SCANLINE);
    std::vector<int> values(pal.rgb.begin(), pal.rgb.end());
    h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", values.data(), int(values.size()), 3);
    const std::vector<std::uint8_t> colour = run_op("unmap", {}, h, index, true);
    bool ok = colour.size() == page.rgb.size();
    for (std::size_t i = 0; ok && i < index.size(); i += 101) {
        const std::size_t w = std::size_t(page.width), y = i / w, x = i % w;
        for (std::size_t c = 0; c < 3; ++c) ok = ok && colour[y * w * 3 + c * w + x] == pal.rgb[std::size_t(index[i]) * 3 + c];
    }
    if (!ok) {
        state.SkipWithError("unmap failed");
        return;
    }
    for (auto _ : state) run_op("unmap", {}, h, index, false);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rgb.size()));
    QEHdrFree(h.rest);
    QEHdrFree(rgb.rest);
}

void memcpy_output(benchmark::State& state) {
    const Page& page = colour_page();
    std::vector<std::uint8_t> out(page.planes.size());
    for (auto _ : state) {
        std::memcpy(out.data(), page.planes.data(), page.planes.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.planes.size()));
}

const bool rows = benchsupport::once_rows({
    {benchrows::at_most("fastspace_srgb_to_cielab", "lcms2_srgb_to_lab", 1.0), fastspace_srgb_to_cielab,
     lcms2_srgb_to_lab},
    {benchrows::at_most("fastspace_rgb_to_cmyk", "lcms2_srgb_to_default_cmyk", 1.0), fastspace_rgb_to_cmyk,
     lcms2_srgb_to_default_cmyk},
    {benchrows::at_most("tomap", "imagemagick_remap", 1.0), tomap, imagemagick_remap},
    {benchrows::speed_at_least("unmap", "memcpy_output", 0.5), unmap, memcpy_output},
});

}  // namespace

BENCHROWS_MAIN();
