// The colour edits on a 300 dpi A4 colour page, run by name through the call protocol in
// 32-line chunks of caller memory, each init inside the timed run: inklimit (limit 200 on
// the page as rgbLinear), keycolor (its defaults), hlc by the pictorial and by the
// presentation method, colorize (blue to yellow), beside fastspace rgbLinear to cmykLinear
// of the same bytes, the engine's simplest colour pass. Goal: each edit 0.5 x fastspace's speed or better. Each
// output is checked once before timing. One run each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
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

constexpr int chunk_lines = 32;

using benchsupport::ColourPage;
const ColourPage& colour_page() { return benchsupport::a4_colour_page_300dpi(); }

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

QEngGenericHeader header(int interleave) {
    const ColourPage& page = colour_page();
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.imageParts = 3;
    for (unsigned c = 0; c < 3; ++c) h.bitsPerSample[c] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.interleave = interleave;
    h.photometry = QENG_COLOR_RGB_LINEAR;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    return h;
}

std::vector<std::uint8_t> run_op(const char* name, const std::vector<QEngWord>& args, QEngGenericHeader& h,
                                 const std::vector<std::uint8_t>& data, bool keep) {
    return benchsupport::run_whole(name, args, h, data, keep, chunk_lines);
}

void edit(benchmark::State& state, const char* name, std::vector<QEngWord> args, int interleave) {
    Engine engine;
    const ColourPage& page = colour_page();
    QEngGenericHeader h = header(interleave);
    const std::vector<std::uint8_t>& data = interleave == QENG_INTERLEAVE_PIXEL ? page.pixel : page.planes;
    const std::vector<std::uint8_t> once = run_op(name, args, h, data, true);
    if (once.size() < data.size() / 3 * 2) {
        state.SkipWithError("the edit failed");
        QEHdrFree(h.rest);
        return;
    }
    for (auto _ : state) run_op(name, args, h, data, false);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
    QEHdrFree(h.rest);
}

int limit = 200;
void inklimit(benchmark::State& s) { edit(s, "inklimit", {QEngWord("limit:i"), QEngWord(&limit), 0}, QENG_INTERLEAVE_SCANLINE); }
void keycolor(benchmark::State& s) { edit(s, "keycolor", {}, QENG_INTERLEAVE_SCANLINE); }
void hlc_pictorial(benchmark::State& s) { edit(s, "hlc", {}, QENG_INTERLEAVE_SCANLINE); }
void hlc_presentation(benchmark::State& s) { edit(s, "hlc", {QEngWord("presentation:"), 0}, QENG_INTERLEAVE_SCANLINE); }
int blue[3] = {0, 0, 255}, yellow[3] = {255, 255, 0};
void colorize(benchmark::State& s) {
    edit(s, "colorize",
         {QEngWord("background:#i"), QEngWord(&blue[0]), QEngWord(&blue[1]), QEngWord(&blue[2]), 0,
          QEngWord("foreground:#i"), QEngWord(&yellow[0]), QEngWord(&yellow[1]), QEngWord(&yellow[2]), 0},
         QENG_INTERLEAVE_SCANLINE);
}
void fastspace_rgb_to_cmyk(benchmark::State& s) {
    edit(s, "fastspace", {QEngWord("outspace:s"), QEngWord("cmykLinear"), 0}, QENG_INTERLEAVE_PIXEL);
}

}  // namespace

const bool rows = benchsupport::once_rows({
    {benchrows::speed_at_least("inklimit", "fastspace_rgb_to_cmyk", 0.5), inklimit, fastspace_rgb_to_cmyk},
    {benchrows::speed_at_least("keycolor", "fastspace_rgb_to_cmyk", 0.5), keycolor, fastspace_rgb_to_cmyk},
    {benchrows::speed_at_least("hlc_pictorial", "fastspace_rgb_to_cmyk", 0.5), hlc_pictorial, fastspace_rgb_to_cmyk},
    {benchrows::speed_at_least("hlc_presentation", "fastspace_rgb_to_cmyk", 0.5), hlc_presentation,
     fastspace_rgb_to_cmyk},
    {benchrows::speed_at_least("colorize", "fastspace_rgb_to_cmyk", 0.5), colorize, fastspace_rgb_to_cmyk},
});
BENCHROWS_MAIN();
