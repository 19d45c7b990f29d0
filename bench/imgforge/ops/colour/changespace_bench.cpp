// changespace and quickchangespace over a 300 dpi A4 colour page, sRGB to cielab and
// rgbLinear to sRGB, pixel and scanline interleaved, run by name through the call protocol
// in 32-line chunks, beside Little CMS 2 over the same page:
//   float kernel (32-bit changespace)   beside lcms2's float transform (no optimisation)
//   8-bit changespace                   beside lcms2's 8-bit transform, cmsFLAGS_NOOPTIMIZE
//   quickchangespace -fast 33           beside lcms2's default (optimised) 8-bit transform
// lcms2 runs pixel-interleaved and planar (as the scanline-interleaved lines are laid out).
// The transforms are made inside each timed run on both sides. Goal: ours at 1.0 x lcms2
// or better in each pairing. One run each.
#include <benchmark/benchmark.h>

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "pages.h"
#include "rows.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

namespace {

// Planar forms lcms2 has no names for.
constexpr cmsUInt32Number rgb_float_planar = TYPE_RGB_FLT | PLANAR_SH(1);
// The planar bit tells lcms2 that the channels of a pixel lie a plane stride apart instead of side
// by side; sample size and colour space stay those of the base format.
constexpr cmsUInt32Number lab_float_planar = TYPE_Lab_FLT | PLANAR_SH(1);
constexpr cmsUInt32Number lab_8_planar = TYPE_Lab_8 | PLANAR_SH(1);

// One page held four ways, each buffer with width * height * 3 samples, so that both engines read
// the same values whichever depth and layout a run asks for.
struct ColourPage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixel, planes;  // RGB RGB ...; per line R, G and B planes
    std::vector<float> fpixel, fplanes;       // the same as floats of 0 … 1
};

// Builds the page on the first call and keeps it for the life of the program. Both runners call
// this before their timed loop, so building it is not measured, and the pointers they take into
// its buffers stay valid.
const ColourPage& a4_colour_page() {
    static const ColourPage page = [] {
        const auto& grey = benchsupport::a4_grey_page_300dpi();
        ColourPage p;
        p.width = grey.width;
        p.height = grey.height;
        const std::size_t w = std::size_t(p.width), n = grey.pixels.size() * 3;
        p.pixel.resize(n);
        p.planes.resize(n);
        for (std::size_t i = 0; i < grey.pixels.size(); ++i)
            for (std::size_t c = 0; c < 3; ++c) {
                // Red keeps the grey value, while green and blue are shifted by an amount that
                // cycles every five pixels, which gives the grey page some colour. The cast wraps
                // modulo 256: grey 255 with c = 2 and i % 5 = 4 gives 255 + 488 = 743, stored as
                // 231.
                const auto v = std::uint8_t(grey.pixels[i] + c * 61u * (i % 5));
                p.pixel[i * 3 + c] = v;
                p.planes[(i / w) * w * 3 + c * w + i % w] = v;
            }
        p.fpixel.resize(n);
        p.fplanes.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            p.fpixel[i] = float(p.pixel[i]) / 255.0f;
            p.fplanes[i] = float(p.planes[i]) / 255.0f;
        }
        return p;
    }();
    return page;
}

// The engine takes both names, but lcms2_run looks at `to` alone: cielab selects sRGB into Lab,
// anything else rgbLinear into sRGB. Another pair would need its own profiles there.
struct Pair {
    const char* from;
    const char* to;
};
constexpr Pair srgb_lab{"sRGB", "cielab"}, linear_srgb{"rgbLinear", "sRGB"};

// Times one named operation over the whole page. `bits` is 32 for the float buffers or 8 for the
// byte ones, and a `fast` of 0 leaves that argument out. The engine is started and stopped around
// the loop, so the time covers the operation's init, its chunks and its end.
void engine_run(benchmark::State& state, const char* op, Pair pair, unsigned bits, int interleave, int fast = 0) {
    const ColourPage& page = a4_colour_page();
    QEngineDisableRegistryLoad(1);
    QEngineInit();
    QEngineRegister(nullptr);
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.imageParts = 3;
    for (int c = 0; c < 3; ++c) h.bitsPerSample[c] = bits;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.interleave = interleave;
    h.photometry = QEngStr2Clr(pair.from);
    // Comes after parts, depth, size and interleave are set, since the byte counts follow from
    // them.
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    // The argument list stores the address of this array, and init reads the list again in each
    // iteration, so the array and the header must outlive the loop.
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    // Each argument is a key, its value and a closing 0. Strings are passed as the pointer itself,
    // headers as a pointer to the array of them.
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0, QEngWord("outspace:s"), QEngWord(pair.to), 0};
    // The integer is passed by address. `fast` is this function's own parameter, so the address
    // holds until the function returns.
    if (fast != 0) argv.insert(argv.end(), {QEngWord("fast:i"), QEngWord(&fast), 0});
    argv.push_back(QENG_ARGV_END);
    const bool pixel = interleave == QENG_INTERLEAVE_PIXEL;
    const auto* data = bits == 32 ? reinterpret_cast<const unsigned char*>(pixel ? page.fpixel.data() : page.fplanes.data())
                                  : (pixel ? page.pixel.data() : page.planes.data());
    // The same for both layouts, as three planes of one line take as much room as its interleaved
    // pixels: a width of 2480 would give 7440 bytes at 8 bits and 29760 as floats.
    const std::size_t line = std::size_t(page.width) * 3 * (bits / 8);
    constexpr int chunk_lines = 32;
    for (auto _ : state) {
        QEngState* st = nullptr;
        if (QEngCallInitByName(op, argv.data(), &st) != 1) {
            state.SkipWithError("init failed");
            QEngCallEnd(st);
            break;
        }
        for (int y = 0; y < page.height; y += chunk_lines) {
            // The last chunk may be shorter: a height of 3508 would give 109 chunks of 32 lines
            // and one of 20.
            const int n = std::min(chunk_lines, page.height - y);
            QEngChunk* c = st->inChunks[0];
            *c = QEngChunk{};
            // The cast only fits the chunk's non-const pointer. The page is shared by all the
            // runs, so the operation must not write to its input, or later runs would convert
            // different data.
            c->data = const_cast<unsigned char*>(data) + std::size_t(y) * line;
            c->lines = n;
            c->bytes = int(std::size_t(n) * line);
            // Set on the final chunk alone, the one that reaches the page height.
            c->flags = y + n >= page.height ? QENG_CHUNK_LAST : 0;
            if (QEngCallProcess(st) != 1) {
                state.SkipWithError("process failed");
                // Leaves only the chunk loop, so the state is still ended below.
                break;
            }
            benchmark::DoNotOptimize(st->outChunks[0]->data);
        }
        // Inside the timed loop, to match the transform and profiles that lcms2_run releases
        // inside its own.
        QEngCallEnd(st);
    }
    // Counts pixels, not samples or bytes, so rates compare across depths. Widening the first
    // factor keeps the product in 64 bits.
    state.SetItemsProcessed(std::int64_t(state.iterations()) * page.width * page.height);
    QEngineUnregister();
    QEngineEnd();
}

// rgbLinear as a matrix-shaper profile of the colour model's constants (the XYZ-to-QRGB
// matrix inverted into colorants, D50, a linear curve).
cmsHPROFILE rgb_linear_profile() {
    // The inverse of (2.9438 -1.4608 -0.4568; -1.095 2.0257 0.036; 0.0779 -0.2724 1.4518).
    const double a[9] = {2.9438, -1.4608, -0.4568, -1.095, 2.0257, 0.036, 0.0779, -0.2724, 1.4518};
    // Expansion along the first row; it comes to about 6.296, well away from zero, so the division
    // below is sound.
    const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                       a[2] * (a[3] * a[7] - a[4] * a[6]);
    // The transposed cofactors over the determinant, row by row. The rows sum to about 0.964,
    // 1.000 and 0.825, so equal full RGB lands on the D50 white written below; a changed constant
    // should keep that.
    const double inv[9] = {(a[4] * a[8] - a[5] * a[7]) / det, (a[2] * a[7] - a[1] * a[8]) / det,
                           (a[1] * a[5] - a[2] * a[4]) / det, (a[5] * a[6] - a[3] * a[8]) / det,
                           (a[0] * a[8] - a[2] * a[6]) / det, (a[2] * a[3] - a[0] * a[5]) / det,
                           (a[3] * a[7] - a[4] * a[6]) / det, (a[1] * a[6] - a[0] * a[7]) / det,
                           (a[0] * a[4] - a[1] * a[3]) / det};
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigDisplayClass);
    cmsSetColorSpace(p, cmsSigRgbData);
    cmsSetPCS(p, cmsSigXYZData);
    const cmsCIEXYZ d50{0.9642, 1.0, 0.8249};
    cmsWriteTag(p, cmsSigMediaWhitePointTag, &d50);
    const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    for (int k = 0; k < 3; ++k) {
        // Column k of the inverse is the XYZ of primary k, in the order of the tags above. Red
        // comes out at about (0.469, 0.253, 0.022). Taking rows instead would mix up the
        // primaries.
        const cmsCIEXYZ column{inv[k], inv[3 + k], inv[6 + k]};
        cmsWriteTag(p, tags[k], &column);
    }
    cmsToneCurve* t = cmsBuildGamma(nullptr, 1.0);
    cmsWriteTag(p, cmsSigRedTRCTag, t);
    cmsWriteTag(p, cmsSigGreenTRCTag, t);
    cmsWriteTag(p, cmsSigBlueTRCTag, t);
    // cmsWriteTag keeps its own copy, so the one curve can serve three tags and be freed here. The
    // caller closes the profile.
    cmsFreeToneCurve(t);
    return p;
}

// Selects both sample type and flags: floats and eight_noopt run without optimisation,
// eight_default leaves lcms2 free to optimise.
enum class Lcms { floats, eight_noopt, eight_default };

// The lcms2 side of a pairing: profiles, transform, conversion and release all happen in the timed
// loop, while the output buffer is allocated once before it.
void lcms2_run(benchmark::State& state, Pair pair, Lcms kind, bool planar) {
    const ColourPage& page = a4_colour_page();
    const bool to_lab = std::string(pair.to) == "cielab";
    const bool f = kind == Lcms::floats;
    std::vector<std::uint8_t> out(std::size_t(page.width) * std::size_t(page.height) * 3 * (f ? 4 : 1));
    const cmsUInt32Number in_format = f ? (planar ? rgb_float_planar : TYPE_RGB_FLT) : (planar ? TYPE_RGB_8_PLANAR : TYPE_RGB_8);
    // When the target is sRGB both ends are RGB of the same depth and layout, so the input format
    // serves for the output too.
    const cmsUInt32Number out_format = to_lab ? (f ? (planar ? lab_float_planar : TYPE_Lab_FLT) : (planar ? lab_8_planar : TYPE_Lab_8))
                                              : in_format;
    const cmsUInt32Number flags = kind == Lcms::eight_default ? 0 : cmsFLAGS_NOOPTIMIZE;
    const void* data = f ? static_cast<const void*>(planar ? page.fplanes.data() : page.fpixel.data())
                         : static_cast<const void*>(planar ? page.planes.data() : page.pixel.data());
    for (auto _ : state) {
        cmsHPROFILE in = to_lab ? cmsCreate_sRGBProfile() : rgb_linear_profile();
        cmsHPROFILE to = to_lab ? cmsCreateLab4Profile(nullptr) : cmsCreate_sRGBProfile();
        cmsHTRANSFORM t = cmsCreateTransform(in, in_format, to, out_format, INTENT_RELATIVE_COLORIMETRIC, flags);
        if (t == nullptr) {
            state.SkipWithError("no transform");
            break;
        }
        const auto w = cmsUInt32Number(page.width);
        const cmsUInt32Number bytes = f ? 4 : 1;
        // The planes alternate line by line, so lcms2 needs both strides: for 2480 float pixels,
        // 29760 bytes to the next line and 9920 to the next plane. The plain call would treat the
        // page as one long line with its planes a full page apart. Interleaved lines have no
        // padding, so there one run over all the pixels is enough.
        if (planar)
            cmsDoTransformLineStride(t, data, out.data(), w, cmsUInt32Number(page.height), w * 3 * bytes, w * 3 * bytes,
                                     w * bytes, w * bytes);
        else
            cmsDoTransform(t, data, out.data(), w * cmsUInt32Number(page.height));
        benchmark::DoNotOptimize(out.data());
        cmsDeleteTransform(t);
        cmsCloseProfile(in);
        cmsCloseProfile(to);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * page.width * page.height);
}

// Defines and registers twelve benchmarks for one conversion, then six rows that hold each of ours
// to at most 1.0 x its lcms2 partner, scanline against planar. The rows find benchmarks by the
// text of their names, so a renamed function needs its string changed as well.
#define PAIRING(name, pair)                                                                                        \
    void float_##name##_ours_pixel(benchmark::State& s) { engine_run(s, "changespace", pair, 32, QENG_INTERLEAVE_PIXEL); } \
    void float_##name##_ours_scanline(benchmark::State& s) {                                                       \
        engine_run(s, "changespace", pair, 32, QENG_INTERLEAVE_SCANLINE);                                          \
    }                                                                                                              \
    void float_##name##_lcms2_pixel(benchmark::State& s) { lcms2_run(s, pair, Lcms::floats, false); }              \
    void float_##name##_lcms2_planar(benchmark::State& s) { lcms2_run(s, pair, Lcms::floats, true); }              \
    void eight_##name##_ours_pixel(benchmark::State& s) { engine_run(s, "changespace", pair, 8, QENG_INTERLEAVE_PIXEL); } \
    void eight_##name##_ours_scanline(benchmark::State& s) {                                                       \
        engine_run(s, "changespace", pair, 8, QENG_INTERLEAVE_SCANLINE);                                           \
    }                                                                                                              \
    void eight_##name##_lcms2_noopt_pixel(benchmark::State& s) { lcms2_run(s, pair, Lcms::eight_noopt, false); }   \
    void eight_##name##_lcms2_noopt_planar(benchmark::State& s) { lcms2_run(s, pair, Lcms::eight_noopt, true); }   \
    void quick_##name##_ours_pixel(benchmark::State& s) {                                                          \
        engine_run(s, "quickchangespace", pair, 8, QENG_INTERLEAVE_PIXEL, 33);                                     \
    }                                                                                                              \
    void quick_##name##_ours_scanline(benchmark::State& s) {                                                       \
        engine_run(s, "quickchangespace", pair, 8, QENG_INTERLEAVE_SCANLINE, 33);                                  \
    }                                                                                                              \
    void quick_##name##_lcms2_default_pixel(benchmark::State& s) { lcms2_run(s, pair, Lcms::eight_default, false); } \
    void quick_##name##_lcms2_default_planar(benchmark::State& s) { lcms2_run(s, pair, Lcms::eight_default, true); } \
    BENCHMARK(float_##name##_ours_pixel)->Unit(benchmark::kMillisecond)->Iterations(1);                            \
    BENCHMARK(float_##name##_ours_scanline)->Unit(benchmark::kMillisecond)->Iterations(1);                         \
    BENCHMARK(float_##name##_lcms2_pixel)->Unit(benchmark::kMillisecond)->Iterations(1);                           \
    BENCHMARK(float_##name##_lcms2_planar)->Unit(benchmark::kMillisecond)->Iterations(1);                          \
    BENCHMARK(eight_##name##_ours_pixel)->Unit(benchmark::kMillisecond)->Iterations(1);                            \
    BENCHMARK(eight_##name##_ours_scanline)->Unit(benchmark::kMillisecond)->Iterations(1);                         \
    BENCHMARK(eight_##name##_lcms2_noopt_pixel)->Unit(benchmark::kMillisecond)->Iterations(1);                     \
    BENCHMARK(eight_##name##_lcms2_noopt_planar)->Unit(benchmark::kMillisecond)->Iterations(1);                    \
    BENCHMARK(quick_##name##_ours_pixel)->Unit(benchmark::kMillisecond)->Iterations(1);                            \
    BENCHMARK(quick_##name##_ours_scanline)->Unit(benchmark::kMillisecond)->Iterations(1);                         \
    BENCHMARK(quick_##name##_lcms2_default_pixel)->Unit(benchmark::kMillisecond)->Iterations(1);                   \
    BENCHMARK(quick_##name##_lcms2_default_planar)->Unit(benchmark::kMillisecond)->Iterations(1);                  \
    BENCHROWS(benchrows::at_most("float_" #name "_ours_pixel", "float_" #name "_lcms2_pixel", 1.0),                 \
              benchrows::at_most("float_" #name "_ours_scanline", "float_" #name "_lcms2_planar", 1.0),             \
              benchrows::at_most("eight_" #name "_ours_pixel", "eight_" #name "_lcms2_noopt_pixel", 1.0),           \
              benchrows::at_most("eight_" #name "_ours_scanline", "eight_" #name "_lcms2_noopt_planar", 1.0),       \
              benchrows::at_most("quick_" #name "_ours_pixel", "quick_" #name "_lcms2_default_pixel", 1.0),         \
              benchrows::at_most("quick_" #name "_ours_scanline", "quick_" #name "_lcms2_default_planar", 1.0));

// `name` is pasted into the function names, giving float_srgb_to_lab_ours_pixel and so on, so it
// must differ between expansions; the second argument is one of the Pair constants.
PAIRING(srgb_to_lab, srgb_lab)
PAIRING(rgblinear_to_srgb, linear_srgb)

}  // namespace

BENCHROWS_MAIN();
