// Decoding of whole JBIG2 page streams by the JBIG2 library's decoder interface (JbtDec,
// into a zeroed framed page as the PDF library renders) beside libjbig2dec, in one run,
// on the A4 text page and the sample scans. The streams: one immediate generic region
// (template 0 with its nominal AT pixels and TPGDON, arithmetic) and one MMR generic
// region, each with page information and end of page, written by the library's segment
// writers; and the page's exact classes written by the token document's output operations
// in coding mode 2 (Huffman tables, MMR collective bitmaps) and 3 (arithmetic): a globals
// stream with the section dictionary, a page stream with the page dictionary and two
// stripes' text regions. A symbol page's time is the globals and the page decoded. Goal:
// ours at least 1.5 x jbig2dec's speed: the "pair" runs time both in turn within each
// iteration and give the ratio of their fastest decodes. Before timing, both decoders must
// give back the page.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jbt_dec.h"
#include "jbt_state.h"
#include "lib/jbig2/jbt/libjbig2/jb2enc.h"
#include "lib/jbig2/jbt/libjbig2/jbtpagedesc.h"
#include "jbtclasses.h"
#include "jbtstreams.h"
#include "page_rows.h"
#include "pages.h"
#include "qeng_memory.h"

extern "C" {
#include <jbig2.h>
}

namespace {

using benchsupport::state;
using benchsupport::template0;
using benchsupport::put_be32;
using benchsupport::segment;
using benchsupport::thread_ms;

using Bytes = std::vector<std::uint8_t>;
using Page = benchsupport::WordPage;
using imgforge::jbt::getSimPixrBuff;

enum Coding { arithmetic, mmr, symbols_huffman, symbols_arithmetic };

struct Streams {
    Bytes globals, page;
};

// The page as one immediate generic region.
Bytes page_stream(const Page& p, Coding coding) {
    JbtState* st = state();
    Jb2DataSink* sink = nullptr;
    jb2EncState* enc = nullptr;
    jb2_newMemSink(st, &sink);
    jb2_newEncState(sink, sink, st, &enc);
    benchsupport::page_info_segment(enc, sink, p.width, p.height);
    segment(enc, 38, [&] {
        const Jb2RegionInfo info{std::uint32_t(p.width), std::uint32_t(p.height), 0, 0, 0};
        jb2_writeRegionInfo(enc, sink, &info);
        if (coding == mmr) {
            const std::uint8_t flags = 0x01;
            jb2_sinkWrite(sink, &flags, 1, nullptr);
            jb2_writeMmrBitmap(enc, sink, p.words.data(), p.width, p.height, p.wpr(), 1);
            return;
        }
        const std::uint8_t flags = 0x08;  // template 0, TPGDON
        jb2_sinkWrite(sink, &flags, 1, nullptr);
        jb2_writeAtPixels(enc, sink, &template0);
        std::vector<JbtMQContext> cx(65536);
        JbtMQEncoder mq;
        jb2_sinkStartMQ(sink, &mq);
        jb2_encodeBitmap(p.words.data(), p.width, p.height, p.wpr(), &template0, cx.data(), enc, &mq);
        jb2_sinkFinishMQ(sink, &mq);
    });
    segment(enc, 49, [] {});
    jb2_freeEncState(enc);
    JbtAdtList* list = nullptr;
    jb2_closeMemSink(sink, &list);
    Bytes out;
    for (JbtAdtListNode* n = list ? list->head : nullptr; n; n = n->next) {
        auto* c = static_cast<Jb2MemChunk*>(n->data);
        out.insert(out.end(), c->data, c->data + c->count);
    }
    jb2_freeChunkList(list, st);
    return out;
}

// ---- ours: the decoder handle and a framed page, as the PDF library uses them ----

struct Ours {
    JbtDecoder* dec = nullptr;
    JbtAdtList* list = nullptr;
    void* buffer = nullptr;
    int32_t stride = 0;
    std::size_t bytes = 0;
    const Page& p;
    explicit Ours(const Page& page) : p(page) {
        JbtDec_init(&dec, nullptr, nullptr);
        JbtDec_buildDictList(dec, &list, nullptr);
        getSimPixrBuff(&buffer, p.width, p.height, &stride);
        bytes = std::size_t(stride) * std::size_t(p.height + 64);
    }
    ~Ours() {
        qeng_internal_free(buffer);
        JbtDec_close(&dec);
    }
    bool decode(const Streams& s) {
        std::memset(buffer, 0, bytes);
        auto* first = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(buffer) + 32 * stride + 4);
        if (s.globals.empty())
            return JbtDec_renderBinaryImage(dec, list, s.page.data(), s.page.size(), first, p.width + 32,
                                            p.height + 32, stride / 4) == 0;
        // The document's globals, decoded once a page here, and a list of its own.
        void* dict = nullptr;
        JbtAdtList* with = nullptr;
        bool ok = JbtDec_decodeDict(dec, s.globals.data(), s.globals.size(), &dict) == 0 &&
                  JbtDec_buildDictList(dec, &with, dict) == 0 &&
                  JbtDec_renderBinaryImage(dec, with, s.page.data(), s.page.size(), first, p.width + 32,
                                           p.height + 32, stride / 4) == 0;
        JbtDec_destroyDictList(dec, &with);
        ok = JbtDec_destroyDict(dec, &dict) == 0 && ok;
        return ok;
    }
    bool equals_page() const {
        const auto* base = static_cast<const std::uint8_t*>(buffer);
        for (int y = 0; y < p.height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(base + std::size_t(32 + y) * std::size_t(stride) + 4);
            for (int w = 0; w < p.wpr(); ++w) {
                std::uint32_t mask = ~0u;
                if (w == p.wpr() - 1 && p.width % 32) mask = ~(~0u >> (p.width % 32));
                if ((row[w] & mask) != (p.words[std::size_t(y) * std::size_t(p.wpr()) + std::size_t(w)] & mask))
                    return false;
            }
        }
        return true;
    }
};

// ---- libjbig2dec ----

void quiet(void*, const char*, Jbig2Severity, uint32_t) {}

// The decoded page's rows, or empty when jbig2dec fails.
Bytes decode_jbig2dec(const Streams& s, std::size_t* stride) {
    Jbig2GlobalCtx* globals = nullptr;
    if (!s.globals.empty()) {
        Jbig2Ctx* g = jbig2_ctx_new(nullptr, JBIG2_OPTIONS_EMBEDDED, nullptr, quiet, nullptr);
        if (!g) return {};
        if (jbig2_data_in(g, s.globals.data(), s.globals.size()) < 0) {
            jbig2_ctx_free(g);
            return {};
        }
        globals = jbig2_make_global_ctx(g);
    }
    Jbig2Ctx* ctx = jbig2_ctx_new(nullptr, JBIG2_OPTIONS_EMBEDDED, globals, quiet, nullptr);
    Bytes out;
    if (ctx && jbig2_data_in(ctx, s.page.data(), s.page.size()) >= 0 && jbig2_complete_page(ctx) >= 0) {
        if (Jbig2Image* img = jbig2_page_out(ctx)) {
            out.assign(img->data, img->data + std::size_t(img->stride) * img->height);
            *stride = img->stride;
            jbig2_release_page(ctx, img);
        }
    }
    if (ctx) jbig2_ctx_free(ctx);
    if (globals) jbig2_global_ctx_free(globals);
    return out;
}

bool jbig2dec_equals_page(const Page& p, const Streams& s) {
    std::size_t stride = 0;
    const Bytes rows = decode_jbig2dec(s, &stride);
    if (rows.empty()) return false;
    const std::size_t n = (std::size_t(p.width) + 7) / 8;
    for (int y = 0; y < p.height; ++y)
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t mask = 0xFF;
            if (i == n - 1 && p.width % 8) mask = std::uint8_t(0xFF << (8 - p.width % 8));
            if ((rows[std::size_t(y) * stride + i] ^ p.bits[std::size_t(y) * p.bytes_per_row + i]) & mask)
                return false;
        }
    return true;
}

const std::vector<Page>& pages() { return benchsupport::word_bench_pages(); }

Streams streams(const Page& p, Coding coding) {
    if (coding == arithmetic || coding == mmr) return {{}, page_stream(p, coding)};
    benchsupport::ExactClasses k = benchsupport::find_exact_classes(p);
    auto w = benchsupport::write_exact_classes(p, k, coding == symbols_huffman ? 2 : 3);
    return {std::move(w.first), std::move(w.second)};
}

enum Decoder { with_ours, with_jbig2dec };

// The benchmark's page, labelled; false (the benchmark skipped) unless both decoders give it
// back from s.
bool both_decode(benchmark::State& state, const Page& p, const Streams& s, Ours& ours) {
    state.SetLabel(p.name);
    if (ours.decode(s) && ours.equals_page() && jbig2dec_equals_page(p, s)) return true;
    state.SkipWithError("a decoder does not give back the page");
    return false;
}

void decode(benchmark::State& state, Coding coding, Decoder decoder) {
    const Page& p = pages()[std::size_t(state.range(0))];
    const Streams s = streams(p, coding);
    Ours ours(p);
    if (!both_decode(state, p, s, ours)) return;
    for (auto _ : state) {
        if (decoder == with_ours) {
            benchmark::DoNotOptimize(ours.decode(s));
        } else {
            std::size_t stride = 0;
            benchmark::DoNotOptimize(decode_jbig2dec(s, &stride));
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.bytes()));
    state.counters["stream_bytes"] = double(s.globals.size() + s.page.size());
}

// Both decoders in turn within each iteration, so that a change of load or clock hits both
// alike: the fastest decode of each and their ratio ("speed" above 1: ours faster).
void pair(benchmark::State& state, Coding coding) {
    const Page& p = pages()[std::size_t(state.range(0))];
    const Streams s = streams(p, coding);
    Ours ours(p);
    if (!both_decode(state, p, s, ours)) return;
    double best_ours = 1e300, best_ref = 1e300;
    for (auto _ : state) {
        double t0 = thread_ms();
        benchmark::DoNotOptimize(ours.decode(s));
        double t1 = thread_ms();
        std::size_t stride = 0;
        benchmark::DoNotOptimize(decode_jbig2dec(s, &stride));
        double t2 = thread_ms();
        best_ours = std::min(best_ours, t1 - t0);
        best_ref = std::min(best_ref, t2 - t1);
    }
    state.counters["ours_ms"] = best_ours;
    state.counters["jbig2dec_ms"] = best_ref;
    state.counters["speed"] = best_ref / best_ours;
}

void page_args(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < pages().size(); ++i) b->Arg(int64_t(i));
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(decode, generic_ours, arithmetic, with_ours)->Apply(page_args);
BENCHMARK_CAPTURE(decode, generic_jbig2dec, arithmetic, with_jbig2dec)->Apply(page_args);
BENCHMARK_CAPTURE(decode, mmr_ours, mmr, with_ours)->Apply(page_args);
BENCHMARK_CAPTURE(decode, mmr_jbig2dec, mmr, with_jbig2dec)->Apply(page_args);
BENCHMARK_CAPTURE(decode, symbols_huffman_ours, symbols_huffman, with_ours)->Apply(page_args);
BENCHMARK_CAPTURE(decode, symbols_huffman_jbig2dec, symbols_huffman, with_jbig2dec)->Apply(page_args);
BENCHMARK_CAPTURE(decode, symbols_arith_ours, symbols_arithmetic, with_ours)->Apply(page_args);
BENCHMARK_CAPTURE(decode, symbols_arith_jbig2dec, symbols_arithmetic, with_jbig2dec)->Apply(page_args);

BENCHMARK_CAPTURE(pair, generic, arithmetic)->Apply(page_args);
BENCHMARK_CAPTURE(pair, mmr, mmr)->Apply(page_args);
BENCHMARK_CAPTURE(pair, symbols_huffman, symbols_huffman)->Apply(page_args);
BENCHMARK_CAPTURE(pair, symbols_arith, symbols_arithmetic)->Apply(page_args);


// Ours at least 1.5 x jbig2dec's speed on every stream; a pair run's ratio is its counter.
const bool page_rows = benchsupport::add_page_rows(pages().size(), [](const std::string& i) {
    std::vector<benchrows::Row> rows;
    for (const char* s : {"generic", "mmr", "symbols_huffman", "symbols_arith"}) {
        const std::string stream = s;
        rows.push_back(benchrows::speed_at_least("decode/" + stream + "_ours/" + i,
                                                 "decode/" + stream + "_jbig2dec/" + i, 1.5));
        rows.push_back(benchrows::info("pair/" + stream + "/" + i, ""));
    }
    return rows;
});

BENCHROWS_MAIN();
