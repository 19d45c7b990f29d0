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

#include "lcms_peer.h"
#include "pages.h"
#include "once_rows.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

namespace {

const char* const srgb = benchsupport::srgb_icc;
const char* const cmyk = benchsupport::default_cmyk_icc;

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


void lcms2_alone_pixel(benchmark::State& state) { benchsupport::lcms2_srgb_to_cmyk(state, false); }
void lcms2_alone_planar(benchmark::State& state) { benchsupport::lcms2_srgb_to_cmyk(state, true); }

const bool rows = benchsupport::once_rows({
    {benchrows::speed_at_least("iccbase_pixel", "lcms2_alone_pixel", 0.9), iccbase_pixel, lcms2_alone_pixel},
    {benchrows::speed_at_least("iccbase_scanline", "lcms2_alone_planar", 0.9), iccbase_scanline, lcms2_alone_planar},
});

}  // namespace

BENCHROWS_MAIN();
