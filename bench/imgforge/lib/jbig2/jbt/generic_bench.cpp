// Generic-region coding of the JBIG2 library (template 0 with its nominal AT pixels and
// TPGDON) beside jbigkit's JBIG1 coder (its default options: typical prediction,
// deterministic prediction, adaptive template) and libtiff's Group 4, on the same pages
// in one run: the generated 300 dpi A4 text page and the sample scans. The goal: at most
// 0.67 x the G4 bytes, and encoding and decoding no slower than JBIG1. size_reach (not
// timed) shows how far the bytes go with AT pixels chosen for each page and with JBIG1's
// best options.
//
// Our size is the whole one-region page as a JBIG2 stream (page information, the generic
// region segment, end of page), so headers count against us. Our decoding is the generic
// region decoder of the segment reader over the coded data. Before timing, our stream and
// JBIG1's must decode back to the page.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jbt_state.h"
#include "lib/jbig2/jbt/libjbig2/jb2enc.h"
#include "memtiff.h"
#include "jbtstreams.h"
#include "page_rows.h"
#include "pages.h"

// jbigkit's header declares C functions without a C++ guard.
extern "C" {
#include <jbig.h>
}

namespace {

using benchsupport::state;
using benchsupport::template0;
using benchsupport::put_be32;
using benchsupport::segment;

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

using Page = benchsupport::WordPage;

// ---- ours ----

struct Encoded {
    Bytes stream;       // the whole page
    std::size_t data_start = 0, data_length = 0;  // the arithmetic-coded region data
};

Encoded encode_ours(const Page& p, std::vector<JbtMQContext>& cx,
                    const Jb2GenericTemplate& tmpl = template0) {
    JbtState* st = state();
    Jb2DataSink* sink = nullptr;
    jb2EncState* enc = nullptr;
    jb2_newMemSink(st, &sink);
    jb2_newEncState(sink, sink, st, &enc);
    std::fill(cx.begin(), cx.end(), JbtMQContext{0});
    Encoded e;
    benchsupport::page_info_segment(enc, sink, p.width, p.height);
    segment(enc, 38, [&] {
        const Jb2RegionInfo info{std::uint32_t(p.width), std::uint32_t(p.height), 0, 0, 0};
        jb2_writeRegionInfo(enc, sink, &info);
        const std::uint8_t flags = std::uint8_t(tmpl.gbTemplate << 1 | tmpl.tpgdon << 3);
        jb2_sinkWrite(sink, &flags, 1, nullptr);
        jb2_writeAtPixels(enc, sink, &tmpl);
        e.data_start = std::size_t(jb2_sinkTotal(sink));
        JbtMQEncoder mq;
        jb2_sinkStartMQ(sink, &mq);
        jb2_encodeBitmap(p.words.data(), p.width, p.height, p.wpr(), &tmpl, cx.data(), enc, &mq);
        jb2_sinkFinishMQ(sink, &mq);
        e.data_length = std::size_t(jb2_sinkTotal(sink)) - e.data_start;
    });
    segment(enc, 49, [] {});
    jb2_freeEncState(enc);
    JbtAdtList* list = nullptr;
    jb2_closeMemSink(sink, &list);
    for (JbtAdtListNode* n = list ? list->head : nullptr; n; n = n->next) {
        auto* c = static_cast<Jb2MemChunk*>(n->data);
        e.stream.insert(e.stream.end(), c->data, c->data + c->count);
    }
    jb2_freeChunkList(list, st);
    // The region data start after the page information (11 + 19 bytes) and the region's
    // own header (11 bytes).
    e.data_start += 30 + 11;
    return e;
}

bool decode_ours(const Page& p, const Encoded& e, Words& rows, std::vector<JbtMQContext>& cx) {
    std::fill(rows.begin(), rows.end(), 0u);
    std::fill(cx.begin(), cx.end(), JbtMQContext{0});
    Jb2DecodeContext ctx{{nullptr, nullptr, nullptr}, state()};
    JbtMQDecoder mq;
    JbtMQ_initDec(&mq, e.stream.data() + e.data_start, intptr_t(e.data_length), nullptr, nullptr,
                  state());
    return jb2GenericDecodeBuffer(rows.data(), p.width, p.height, p.wpr(), &template0, cx.data(),
                                  &ctx, &mq) == 0;
}

// ---- jbigkit ----

void collect(unsigned char* start, std::size_t len, void* file) {
    auto* out = static_cast<Bytes*>(file);
    out->insert(out->end(), start, start + len);
}

// With order >= 0, jbg_enc_options' order, options, l0 and mx replace its defaults.
Bytes encode_jbig1(const Page& p, int order = -1, int options = 0, unsigned long l0 = 0,
                   int mx = 0) {
    Bytes out;
    unsigned char* planes[1] = {const_cast<unsigned char*>(p.bits.data())};
    jbg_enc_state s;
    jbg_enc_init(&s, unsigned(p.width), unsigned(p.height), 1, planes, collect, &out);
    if (order >= 0) jbg_enc_options(&s, order, options, l0, mx, 0);
    jbg_enc_out(&s);
    jbg_enc_free(&s);
    return out;
}

// The decoded plane's bytes, or empty when jbigkit fails.
Bytes decode_jbig1(const Bytes& data) {
    jbg_dec_state s;
    jbg_dec_init(&s);
    std::size_t used = 0;
    Bytes out;
    if (jbg_dec_in(&s, const_cast<unsigned char*>(data.data()), data.size(), &used) == JBG_EOK) {
        const unsigned char* img = jbg_dec_getimage(&s, 0);
        out.assign(img, img + jbg_dec_getsize(&s));
    }
    jbg_dec_free(&s);
    return out;
}

// ---- pages ----

const std::vector<Page>& pages() { return benchsupport::word_bench_pages(); }

bool outputs_valid(const Page& p) {
    std::vector<JbtMQContext> cx(65536);
    const Encoded e = encode_ours(p, cx);
    Words rows(p.words.size());
    return decode_ours(p, e, rows, cx) && rows == p.words && decode_jbig1(encode_jbig1(p)) == p.bits;
}

enum Coder { ours, jbig1, g4 };

void sizes(benchmark::State& state, const Page& p) {
    std::vector<JbtMQContext> cx(65536);
    benchsupport::MemTiff m = benchsupport::tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4);
    const double g4_bytes = double(benchsupport::tiff_raw_strip(m).size());
    state.counters["ours_per_G4"] = double(encode_ours(p, cx).stream.size()) / g4_bytes;
    state.counters["jbig1_per_G4"] = double(encode_jbig1(p).size()) / g4_bytes;
}

void encode(benchmark::State& state, Coder coder) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    if (!outputs_valid(p)) {
        state.SkipWithError("a coded page does not decode back to the page");
        return;
    }
    std::vector<JbtMQContext> cx(65536);
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        if (coder == ours) {
            out_bytes = encode_ours(p, cx).stream.size();
        } else if (coder == jbig1) {
            out_bytes = encode_jbig1(p).size();
        } else {
            benchsupport::MemTiff m = benchsupport::tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4);
            out_bytes = benchsupport::tiff_raw_strip(m).size();
        }
        benchmark::DoNotOptimize(out_bytes);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * p.width * p.height);
    state.counters["out_kB"] = double(out_bytes) / 1024.0;
    if (coder == ours) sizes(state, p);
}

void decode(benchmark::State& state, Coder coder) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    if (!outputs_valid(p)) {
        state.SkipWithError("a coded page does not decode back to the page");
        return;
    }
    std::vector<JbtMQContext> cx(65536);
    const Encoded e = encode_ours(p, cx);
    const Bytes j1 = encode_jbig1(p);
    benchsupport::MemTiff m = benchsupport::tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4);
    Words rows(p.words.size());
    for (auto _ : state) {
        if (coder == ours) {
            benchmark::DoNotOptimize(decode_ours(p, e, rows, cx));
        } else if (coder == jbig1) {
            benchmark::DoNotOptimize(decode_jbig1(j1).size());
        } else {
            benchmark::DoNotOptimize(benchsupport::tiff_decode_strip(m).size());
        }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * p.width * p.height);
}

// ---- how far the sizes go ----

std::uint8_t count_byte(std::uint8_t, void* n) {
    ++*static_cast<std::size_t*>(n);
    return 1;
}

// The arithmetic-coded bytes of rows [y0, y1) of the page with the template.
std::size_t coded_bytes(const Page& p, int y0, int y1, const Jb2GenericTemplate& t,
                        std::vector<JbtMQContext>& cx) {
    std::fill(cx.begin(), cx.end(), JbtMQContext{0});
    Jb2DataSink* sink = nullptr;
    jb2EncState* enc = nullptr;
    jb2_newMemSink(state(), &sink);
    jb2_newEncState(sink, sink, state(), &enc);
    std::size_t n = 0;
    JbtMQEncoder mq;
    JbtMQ_initEnc(&mq, count_byte, &n, state());
    jb2_encodeBitmap(p.words.data() + std::size_t(y0) * std::size_t(p.wpr()), p.width, y1 - y0,
                     p.wpr(), &t, cx.data(), enc, &mq);
    JbtMQ_flush(&mq);
    jb2_freeEncState(enc);
    JbtAdtList* list = nullptr;
    jb2_closeMemSink(sink, &list);
    jb2_freeChunkList(list, state());
    return n;
}

// Not timed: the sizes within reach of lossless generic coding on each page. Ours with the
// four AT pixels chosen for the page (one pass over AT1-AT4, each tried at every free place
// within 8 columns and 4 rows, scored on the page's middle half; the choice then codes the
// whole page), and JBIG1 with the best of its options (two or three template lines,
// adaptive template off or up to 127 columns, stripes of 128 rows or one stripe).
void size_reach(benchmark::State& state) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    std::vector<JbtMQContext> cx(65536);
    Jb2GenericTemplate best = template0;
    const int y0 = p.height / 4, y1 = 3 * p.height / 4;
    std::size_t best_bytes = coded_bytes(p, y0, y1, best, cx);
    // The fixed pixels of template 0 (x, y), which an AT pixel may not repeat.
    const int fixed[12][2] = {{-1, 0},  {-2, 0}, {-3, 0},  {-4, 0},  {2, -1}, {1, -1},
                              {0, -1},  {-1, -1}, {-2, -1}, {1, -2}, {0, -2}, {-1, -2}};
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i)
            for (int dy = -4; dy <= 0; ++dy)
                for (int dx = -8; dx <= 8; ++dx) {
                    bool taken = dy == 0 && dx >= 0;
                    for (const auto& f : fixed) taken = taken || (f[0] == dx && f[1] == dy);
                    for (int j = 0; j < 4; ++j)
                        taken = taken || (j != i && best.atX[j] == dx && best.atY[j] == dy);
                    if (taken) continue;
                    Jb2GenericTemplate t = best;
                    t.atX[i] = std::int16_t(dx);
                    t.atY[i] = std::int16_t(dy);
                    const std::size_t n = coded_bytes(p, y0, y1, t, cx);
                    if (n < best_bytes) best_bytes = n, best = t;
                }
    }
    benchsupport::MemTiff m = benchsupport::tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4);
    const double g4_bytes = double(benchsupport::tiff_raw_strip(m).size());
    state.counters["ours_per_G4"] = double(encode_ours(p, cx).stream.size()) / g4_bytes;
    state.counters["ours_chosen_at_per_G4"] = double(encode_ours(p, cx, best).stream.size()) / g4_bytes;
    for (int i = 0; i < 4; ++i) {
        state.counters["AT" + std::to_string(i + 1) + "x"] = best.atX[i];
        state.counters["AT" + std::to_string(i + 1) + "y"] = best.atY[i];
    }
    std::size_t j1 = encode_jbig1(p).size();
    for (int lines : {0, JBG_LRLTWO})
        for (int mx : {0, 127})
            for (unsigned long l0 : {128UL, (unsigned long)p.height})
                j1 = std::min(j1, encode_jbig1(p, JBG_ILEAVE | JBG_SMID,
                                               JBG_TPBON | JBG_DPON | lines, l0, mx).size());
    state.counters["jbig1_best_per_G4"] = double(j1) / g4_bytes;
}

void page_args(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < pages().size(); ++i) b->Arg(std::int64_t(i));
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(encode, ours_generic_t0_tpgdon, ours)->Apply(page_args);
BENCHMARK_CAPTURE(encode, jbigkit_jbig1, jbig1)->Apply(page_args);
BENCHMARK_CAPTURE(encode, libtiff_g4, g4)->Apply(page_args);
BENCHMARK_CAPTURE(decode, ours_generic_t0_tpgdon, ours)->Apply(page_args);
BENCHMARK_CAPTURE(decode, jbigkit_jbig1, jbig1)->Apply(page_args);
BENCHMARK_CAPTURE(decode, libtiff_g4, g4)->Apply(page_args);
BENCHMARK(size_reach)->Apply(page_args)->Iterations(1);

// Encoding and decoding no slower than JBIG1 (the bytes' goal stands in the counters);
// libtiff's G4 prints beside, and the sizes within reach are not timed.
const bool page_rows = benchsupport::add_page_rows(pages().size(), [](const std::string& i) {
    return std::vector<benchrows::Row>{
        benchrows::at_most("encode/ours_generic_t0_tpgdon/" + i, "encode/jbigkit_jbig1/" + i, 1.0),
        benchrows::at_most("decode/ours_generic_t0_tpgdon/" + i, "decode/jbigkit_jbig1/" + i, 1.0),
        benchrows::info("encode/ours_generic_t0_tpgdon/" + i, "encode/libtiff_g4/" + i),
        benchrows::info("decode/ours_generic_t0_tpgdon/" + i, "decode/libtiff_g4/" + i),
        benchrows::info("size_reach/" + i, ""),
    };
});

}  // namespace

BENCHROWS_MAIN();
