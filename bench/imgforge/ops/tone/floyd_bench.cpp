// The error diffusion floyd, one core: 2 levels on a grey scan and the A4 grey page beside
// Leptonica's pixDitherToBinary; on the A4 grey page the edge kernel (1.5, phantom levels),
// the symmetric variant and 16 bits; the encoded colour index of the A4 RGB page. Each
// two-level output is checked once before timing: its tile means keep the page's.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corpus_jpeg.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

namespace {

struct Page {
    int width = 0, height = 0, channels = 1, depth = 8;
    std::vector<std::uint8_t> pixels;  // pixel interleaved
    std::size_t count() const { return std::size_t(width) * std::size_t(height); }
};

const Page& lucasta() {
    static const Page p = [] {
        benchsupport::JpegPage j = benchsupport::read_corpus_jpeg("lucasta.047.jpg", true);
        Page q;
        q.width = j.width;
        q.height = j.height;
        q.pixels = std::move(j.pixels);
        return q;
    }();
    return p;
}
const Page& a4_grey() {
    static const Page p = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        Page q;
        q.width = g.width;
        q.height = g.height;
        q.pixels = g.pixels;
        return q;
    }();
    return p;
}
// The grey page in three channels, each shifted so that they differ.
const Page& a4_rgb() {
    static const Page p = [] {
        const Page& g = a4_grey();
        Page q = g;
        q.channels = 3;
        q.pixels.resize(g.pixels.size() * 3);
        for (std::size_t i = 0; i < g.pixels.size(); ++i)
            for (int c = 0; c < 3; ++c) q.pixels[i * 3 + std::size_t(c)] = std::uint8_t(g.pixels[i] + 40 * c);
        return q;
    }();
    return p;
}
const Page& a4_grey16() {
    static const Page p = [] {
        Page q = a4_grey();
        q.depth = 16;
        std::vector<std::uint8_t> w(q.pixels.size() * 2);
        for (std::size_t i = 0; i < q.pixels.size(); ++i) {
            const std::uint16_t v = std::uint16_t(q.pixels[i] * 257);
            std::memcpy(&w[2 * i], &v, 2);
        }
        q.pixels = std::move(w);
        return q;
    }();
    return p;
}

bool engine_ready() {
    static const bool ready = QEngineDisableRegistryLoad(1) == 1 && QEngineInit() == 1 && QEngineRegister(nullptr) == 1;
    return ready;
}

// One run of floyd over a page, fed 32 lines a call; the output when keep is given.
bool run_floyd(const std::vector<QEngWord>& extra, const Page& page, std::vector<std::uint8_t>* keep) {
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.imageParts = unsigned(page.channels);
    for (int c = 0; c < page.channels; ++c) h.bitsPerSample[c] = unsigned(page.depth);
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.interleave = page.channels > 1 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    h.photometry = page.channels > 1 ? 2 : 1;
    QEngHeaderFillInBytes(hs);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName("floyd", argv.data(), &st) != 1) {
        if (st != nullptr) QEngCallEnd(st);
        return false;
    }
    const std::size_t line = std::size_t(QEngHeaderGetTotalBytes(hs));
    // floyd may work in place: each run starts from a fresh copy, in a buffer kept between
    // runs so that no run pays for new pages.
    static std::vector<std::uint8_t> data;
    data.assign(page.pixels.begin(), page.pixels.end());
    bool ok = true;
    for (int y = 0; y < page.height && ok; y += 32) {
        const int n = std::min(32, page.height - y);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = data.data() + std::size_t(y) * line;
        c->lines = n;
        c->bytes = int(std::size_t(n) * line);
        c->flags = y + n >= page.height ? QENG_CHUNK_LAST : 0;
        const int p = QEngCallProcess(st);
        ok = p == 1 || p == 2;
        const QEngChunk* o = st->outChunks[0];
        if (ok && keep != nullptr && o != nullptr && o->data != nullptr) keep->insert(keep->end(), o->data, o->data + o->bytes);
        benchmark::DoNotOptimize(o);
    }
    QEngCallEnd(st);
    return ok;
}

// Whether every 16 x 16 tile of a two-level output keeps the page's mean within 8.
bool keeps_tone(const Page& page, const std::vector<std::uint8_t>& out) {
    if (out.size() != page.count()) return false;
    for (int ty = 0; ty + 16 <= page.height; ty += 16)
        for (int tx = 0; tx + 16 <= page.width; tx += 16) {
            long a = 0, b = 0;
            for (int y = ty; y < ty + 16; ++y)
                for (int x = tx; x < tx + 16; ++x) {
                    const std::size_t i = std::size_t(y) * std::size_t(page.width) + std::size_t(x);
                    a += page.pixels[i];
                    b += out[i];
                }
            if (std::labs(a - b) > 8 * 256) return false;
        }
    return true;
}

double edge15 = 1.5;

void floyd_run(benchmark::State& state, const Page& (*page_of)(), const std::vector<QEngWord>& args, bool check) {
    const Page& page = page_of();
    if (page.pixels.empty() || !engine_ready()) return state.SkipWithError("no page or engine");
    std::vector<std::uint8_t> got;
    if (!run_floyd(args, page, &got)) return state.SkipWithError("floyd failed");
    if (check && !keeps_tone(page, got)) return state.SkipWithError("the output loses the page's tone");
    for (auto _ : state) run_floyd(args, page, nullptr);
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(state.iterations()) * double(page.count()) / 1e6, benchmark::Counter::kIsRate);
}

void two_levels(benchmark::State& state, const Page& (*page_of)()) { floyd_run(state, page_of, {}, true); }
void edge_phantom(benchmark::State& state) {
    floyd_run(state, a4_grey, {QEngWord("edge:f"), QEngWord(&edge15), 0}, false);
}
void symmetric(benchmark::State& state) {
    floyd_run(state, a4_grey, {QEngWord("edge:f"), QEngWord(&edge15), 0, QEngWord("symmetric:"), 0}, false);
}
void sixteen_bits(benchmark::State& state) { floyd_run(state, a4_grey16, {}, false); }
void encoded_rgb(benchmark::State& state) { floyd_run(state, a4_rgb, {QEngWord("encode:"), 0}, false); }

void leptonica_dither(benchmark::State& state, const Page& (*page_of)()) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    PIX* pix = pixCreate(page.width, page.height, 8);
    l_uint32* data = pixGetData(pix);
    const l_int32 wpl = pixGetWpl(pix);
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            SET_DATA_BYTE(data + y * wpl, x, page.pixels[std::size_t(y) * std::size_t(page.width) + std::size_t(x)]);
    for (auto _ : state) {
        PIX* bits = pixDitherToBinary(pix);
        benchmark::DoNotOptimize(bits);
        pixDestroy(&bits);
    }
    pixDestroy(&pix);
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(state.iterations()) * double(page.count()) / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(two_levels, lucasta_047, lucasta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(leptonica_dither, lucasta_047, lucasta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(two_levels, a4_grey, a4_grey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(leptonica_dither, a4_grey, a4_grey)->Unit(benchmark::kMillisecond);
BENCHMARK(edge_phantom)->Unit(benchmark::kMillisecond);
BENCHMARK(symmetric)->Unit(benchmark::kMillisecond);
BENCHMARK(sixteen_bits)->Unit(benchmark::kMillisecond);
BENCHMARK(encoded_rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
