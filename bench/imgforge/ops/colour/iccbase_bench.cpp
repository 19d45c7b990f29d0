// iccbase converting a 300 dpi A4 colour page from sRGB to CMYK (sRGB.icc to Ghostscript's
// default_cmyk.icc), pixel and scanline interleaved, run by name through the call protocol
// in 32-line chunks, beside cmsDoTransform alone over the same pixel-interleaved buffer
// with the same profiles (and over the planes with lcms2's planar formats, the same way
// iccbase converts scanline-interleaved lines); the transform is made inside each timed run
// on both sides.
// Goal: iccbase at 0.9 x lcms2 alone or better. One run each.
#include <benchmark/benchmark.h>

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

namespace {

const char* const srgb = "/usr/share/color/icc/sRGB.icc";
const char* const cmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

using benchsupport::ColourPage;
const ColourPage& a4_colour_page() { return benchsupport::a4_colour_page_300dpi(); }

void by_name(benchmark::State& state, int interleave) {
    const ColourPage& page = a4_colour_page();
    QEngineDisableRegistryLoad(1);
    QEngineInit();
    QEngineRegister(nullptr);
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.imageParts = 3;
    for (int c = 0; c < 3; ++c) h.bitsPerSample[c] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.interleave = interleave;
    h.photometry = QENG_COLOR_DEVICE_RGB;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    QEngWord argv[] = {QEngWord("input:h"), QEngWord(inputs), 0, QEngWord("iccfile:#s"), QEngWord(srgb),
                       QEngWord(cmyk), 0, 0, QENG_ARGV_END};
    const std::vector<std::uint8_t>& data = interleave == QENG_INTERLEAVE_PIXEL ? page.pixel : page.planes;
    const std::size_t line = std::size_t(page.width) * 3;
    constexpr int chunk_lines = 32;
    for (auto _ : state) {
        QEngState* st = nullptr;
        if (QEngCallInitByName("iccbase", argv, &st) != 1) {
            state.SkipWithError("init failed");
            QEngCallEnd(st);
            break;
        }
        for (int y = 0; y < page.height; y += chunk_lines) {
            const int n = std::min(chunk_lines, page.height - y);
            QEngChunk* c = st->inChunks[0];
            *c = QEngChunk{};
            c->data = const_cast<unsigned char*>(data.data()) + std::size_t(y) * line;
            c->lines = n;
            c->bytes = int(std::size_t(n) * line);
            c->flags = y + n >= page.height ? QENG_CHUNK_LAST : 0;
            if (QEngCallProcess(st) != 1) {
                state.SkipWithError("process failed");
                break;
            }
            benchmark::DoNotOptimize(st->outChunks[0]->data);
        }
        QEngCallEnd(st);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixel.size()));
    QEngineUnregister();
    QEngineEnd();
}

void iccbase_pixel(benchmark::State& state) { by_name(state, QENG_INTERLEAVE_PIXEL); }
void iccbase_scanline(benchmark::State& state) { by_name(state, QENG_INTERLEAVE_SCANLINE); }

void lcms2_alone(benchmark::State& state, bool planar) {
    const ColourPage& page = a4_colour_page();
    std::vector<std::uint8_t> out(std::size_t(page.width) * std::size_t(page.height) * 4);
    for (auto _ : state) {
        cmsHPROFILE in = cmsOpenProfileFromFile(srgb, "r");
        cmsHPROFILE to = cmsOpenProfileFromFile(cmyk, "r");
        cmsHTRANSFORM t = cmsCreateTransform(in, planar ? TYPE_RGB_8_PLANAR : TYPE_RGB_8, to,
                                             planar ? TYPE_CMYK_8_PLANAR : TYPE_CMYK_8, INTENT_PERCEPTUAL, 0);
        if (t == nullptr) {
            state.SkipWithError("no transform");
            break;
        }
        const auto w = cmsUInt32Number(page.width);
        if (planar)
            cmsDoTransformLineStride(t, page.planes.data(), out.data(), w, cmsUInt32Number(page.height), w * 3, w * 4, w, w);
        else
            cmsDoTransform(t, page.pixel.data(), out.data(), w * cmsUInt32Number(page.height));
        benchmark::DoNotOptimize(out.data());
        cmsDeleteTransform(t);
        cmsCloseProfile(in);
        cmsCloseProfile(to);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixel.size()));
}

void lcms2_alone_pixel(benchmark::State& state) { lcms2_alone(state, false); }
void lcms2_alone_planar(benchmark::State& state) { lcms2_alone(state, true); }

BENCHMARK(lcms2_alone_pixel)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(lcms2_alone_planar)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(iccbase_pixel)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(iccbase_scanline)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
