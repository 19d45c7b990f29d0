// The jpeg operation run by name against TurboJPEG's tjCompress2 / tjDecompress2 on the
// same 300 dpi A4 colour page (quality 75, 4:2:0, integer DCT, fast upsampling), fed one
// line per chunk and 256 lines per chunk (coding) or in 4 KB and 64 KB chunks (decoding).
// Goal: at least 0.9 x TurboJPEG each way.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_compdata.h"
#include "qeng_desc.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "qeng_types.h"
#include "rows.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Pixels are packed as R, G, B with no padding, so a row is exactly w * 3 bytes. Both the pitch of
// 0 passed to TurboJPEG and the line unit passed to run_jpeg rely on that.
struct Page {
    int w, h;
    Bytes rgb;
};

const Page& page() {
    static const Page p = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        Page r{g.width, g.height, Bytes(std::size_t(g.width) * std::size_t(g.height) * 3)};
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x) {
                const std::size_t i = std::size_t(y) * std::size_t(g.width) + std::size_t(x);
                // The x / 8 and y / 8 ramps keep the channels different, so there is real chroma
                // to code. With grey 200 at x = 80, y = 160: red is 200, green 200 + 10 = 210,
                // blue (600 + 20) & 0xFF = 108.
                const int v = g.pixels[i];
                r.rgb[3 * i] = static_cast<unsigned char>(v);
                r.rgb[3 * i + 1] = static_cast<unsigned char>((v + x / 8) & 0xFF);
                r.rgb[3 * i + 2] = static_cast<unsigned char>((v * 3 + y / 8) & 0xFF);
            }
        return r;
    }();
    return p;
}

bool engine_started() {
    // The static runs this chain once per process and keeps the result, so a failed start is
    // reported by every operation benchmark and not retried. The && stops at the first step that
    // fails.
    static const bool ok = QEngineDisableRegistryLoad(1) >= 0 && QEngineInit() == 1 && QEngineRegister(nullptr) == 1;
    return ok;
}

// Describes the page either as raw pixels or, with coded set, as a JPEG stream of the same size.
// The caller owns the result and releases it with h->free.
QEngHeaderStruct* raster_header(bool coded) {
    const Page& p = page();
    QEngGenericHeader raw{};
    auto* rh = reinterpret_cast<QEngHeaderStruct*>(&raw);
    QEngInitGenericHeader(rh);
    raw.type = QENG_HDR_TYPE_INTERNAL;
    raw.imageParts = 3;
    for (int k = 0; k < 3; ++k) raw.bitsPerSample[k] = 8;
    raw.dimCount = 2;
    raw.dims[0] = static_cast<std::uint32_t>(p.w);
    raw.dims[1] = static_cast<std::uint32_t>(p.h);
    raw.interleave = QENG_INTERLEAVE_PIXEL;
    raw.photometry = QENG_COLOR_RGB_LINEAR;
    QEngHeaderFillInBytes(rh);
    // raw lives on this stack frame, so a copy made through the header's own function pointer is
    // what leaves the function.
    QEngHeaderStruct* h = rh->copy(rh);
    if (coded) {
        // Compressed data has no fixed line length, so the byte counts filled in above are cleared
        // again.
        for (auto& n : h->bytesPerLine) n = 0;
        h->interleave = QENG_INTERLEAVE_COMPRESSION;
        QEngCompressionData* comp = nullptr;
        QEngCreateCompressionData(&comp);
        // The 2x2 luma and 1x1 chroma factors are 4:2:0, matching the TJSAMP_420 stream that
        // coded_page makes.
        QEngPushCompressionData(comp, QENG_COMP_JPEG, "subsample;2x2;1x1;1x1,ycc_transform");
        QEngSaveCompressionData(h, comp);
        comp->free(comp);
    }
    return h;
}

// Runs jpeg over data in chunks of unit x step bytes; the output's size.
std::size_t run_jpeg(bool decode, const Bytes& data, std::size_t unit, std::size_t step) {
    QEngHeaderStruct* h = raster_header(decode);
    QEngHeaderStruct* inputs[2] = {h, nullptr};
    static const int quality = 75;
    // A keyword is followed by its value, if it has one, and then a 0. "decode:" takes no value,
    // so its 0 comes at once. The values are addresses, so inputs and quality have to stay alive
    // during the call.
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0};
    if (decode) {
        argv.insert(argv.end(), {reinterpret_cast<QEngWord>("decode:"), 0});
    } else {
        argv.insert(argv.end(), {reinterpret_cast<QEngWord>("quality:i"), reinterpret_cast<QEngWord>(&quality), 0});
    }
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    std::size_t produced = 0;
    if (QEngCallInitByName("jpeg", argv.data(), &st) == 1) {
        // Only whole units are fed. A unit is one line when coding and one byte when decoding, so
        // nothing is left over either way.
        const std::size_t units = data.size() / unit;
        // Adds up the current output chunk and tells whether it was the last. It has to run once
        // after each successful process call, or that call's bytes go uncounted.
        auto collect = [&] {
            const QEngChunk* o = st->outChunks[0];
            if (o != nullptr && o->bytes > 0) produced += static_cast<std::size_t>(o->bytes);
            return o != nullptr && (o->flags & QENG_CHUNK_LAST);
        };
        // The last output chunk may come out while the last input goes in: no further
        // calls then, which would only time idle rounds of the shape.
        bool ended = false;
        for (std::size_t at = 0; at < units; at += step) {
            // The final chunk may be short: 1000 units in steps of 256 go in as 256, 256, 256 and
            // 232, and only the one starting at 768 carries the last flag.
            const std::size_t n = std::min(step, units - at);
            QEngChunk* in = st->inChunks[0];
            *in = QEngChunk{};
            in->data = const_cast<unsigned char*>(data.data()) + at * unit;
            in->bytes = static_cast<int>(n * unit);
            in->lines = static_cast<int>(n);
            in->flags = at + n >= units ? QENG_CHUNK_LAST : 0;
            const int r = QEngCallProcess(st);
            *in = QEngChunk{};
            if (r != 1 && r != 2) break;
            // collect() stands first so that it still counts bytes once ended is true; the other
            // order would short-circuit past it.
            ended = collect() || ended;
        }
        // Drains what is still held back, now with an empty input chunk. The round limit keeps a
        // run that never flags its last chunk from looping forever.
        for (int k = 0; !ended && k < 100000; ++k) {
            const int r = QEngCallProcess(st);
            if (r != 1 && r != 2) break;
            ended = collect();
        }
    }
    // The state is ended whenever one was handed out, even if the init call did not return 1. The
    // header goes after it, because the arguments point to it.
    if (st != nullptr) QEngCallEnd(st);
    h->free(h);
    return produced;
}

// Coded once and kept, so both decoders read identical bytes and the coding time stays out of
// their loops.
const Bytes& coded_page() {
    static const Bytes b = [] {
        const Page& p = page();
        tjhandle t = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(t, p.rgb.data(), p.w, 0, p.h, TJPF_RGB, &out, &size, TJSAMP_420, 75, TJFLAG_ACCURATEDCT);
        // TurboJPEG allocates the output itself, since out starts as null. The bytes are copied
        // out before tjFree releases them.
        Bytes r(out, out + size);
        tjFree(out);
        tjDestroy(t);
        return r;
    }();
    return b;
}

void BM_OpEncode(benchmark::State& s) {
    if (!engine_started()) return s.SkipWithError("engine did not start");
    const Page& p = page();
    const std::size_t line = std::size_t(p.w) * 3;
    std::size_t out = 0;
    // range(0) is the number of lines per chunk. Building the header and starting and ending the
    // call are all inside the timed part.
    for (auto _ : s) benchmark::DoNotOptimize(out = run_jpeg(false, p.rgb, line, static_cast<std::size_t>(s.range(0))));
    s.counters["coded_bytes"] = static_cast<double>(out);
    // The rate counts raw RGB bytes, not coded ones, so it compares directly with BM_TurboEncode.
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(p.rgb.size()));
}
BENCHMARK(BM_OpEncode)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_TurboEncode(benchmark::State& s) {
    const Page& p = page();
    tjhandle t = tjInitCompress();
    // The handle is reused across iterations, while the output buffer is allocated and freed in
    // each one.
    for (auto _ : s) {
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(t, p.rgb.data(), p.w, 0, p.h, TJPF_RGB, &out, &size, TJSAMP_420, 75, TJFLAG_ACCURATEDCT);
        tjFree(out);
    }
    tjDestroy(t);
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(p.rgb.size()));
}
BENCHMARK(BM_TurboEncode)->Unit(benchmark::kMillisecond);

void BM_OpDecode(benchmark::State& s) {
    if (!engine_started()) return s.SkipWithError("engine did not start");
    const Bytes& c = coded_page();
    std::size_t out = 0;
    // With a unit of one byte, range(0) is the chunk size in bytes.
    for (auto _ : s) benchmark::DoNotOptimize(out = run_jpeg(true, c, 1, static_cast<std::size_t>(s.range(0))));
    // Taken from the last iteration; a complete decode gives width * height * 3.
    s.counters["decoded_bytes"] = static_cast<double>(out);
    // Counts decoded pixels, not the coded input, as BM_TurboDecode does.
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(page().rgb.size()));
}
BENCHMARK(BM_OpDecode)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_TurboDecode(benchmark::State& s) {
    const Page& p = page();
    const Bytes& c = coded_page();
    // Allocated once before timing, so TurboJPEG writes into the same memory each round.
    Bytes out(p.rgb.size());
    tjhandle t = tjInitDecompress();
    for (auto _ : s)
        tjDecompress2(t, c.data(), c.size(), out.data(), p.w, 0, p.h, TJPF_RGB, TJFLAG_ACCURATEDCT | TJFLAG_FASTUPSAMPLE);
    tjDestroy(t);
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(p.rgb.size()));
}
BENCHMARK(BM_TurboDecode)->Unit(benchmark::kMillisecond);

// The names must match the registered ones, including the /1 or /4096 suffix that Arg adds.
BENCHROWS(benchrows::speed_at_least("BM_OpEncode/1", "BM_TurboEncode", 0.9),
          benchrows::speed_at_least("BM_OpEncode/256", "BM_TurboEncode", 0.9),
          benchrows::speed_at_least("BM_OpDecode/4096", "BM_TurboDecode", 0.9),
          benchrows::speed_at_least("BM_OpDecode/65536", "BM_TurboDecode", 0.9));

}  // namespace

BENCHROWS_MAIN();
