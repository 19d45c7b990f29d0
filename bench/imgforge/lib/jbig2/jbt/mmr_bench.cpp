// MMR coding of the JBIG2 library beside libtiff's Group 4 codec and the engine's CCITT
// codec, on the same pages in one run: the generated 300 dpi A4 text page and the sample
// scans. libtiff codes through a TIFF held in memory, so its figures include opening that
// TIFF, which is small next to a page. Our coder works on 32-bit word rows, its native
// layout; the page is converted once, outside the timing. Before timing, our output must
// equal libtiff's strip and decode back to the page.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "g4_engine.h"
#include "jbt_state.h"
#include "lib/jbig2/jbt/libencode/mmr.h"
#include "memtiff.h"
#include "jbtstreams.h"
#include "page_rows.h"
#include "pages.h"
#include "testsupport.h"

namespace {

using benchsupport::state;

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

// The page's bytes, and the same rows as the words the MMR coder takes.
using Page = benchsupport::WordPage;

Bytes to_bytes(const Page& p, const Words& w) {
    Bytes out(p.bits.size());
    for (int y = 0; y < p.height; ++y)
        for (int b = 0; b < p.stride(); ++b)
            out[std::size_t(y) * std::size_t(p.stride()) + std::size_t(b)] = std::uint8_t(
                w[std::size_t(y) * std::size_t(p.wpr()) + std::size_t(b / 4)] >> (24 - 8 * (b % 4)));
    return out;
}

// --- ours ------------------------------------------------------------------------------

Bytes mmr_encode(const Page& p) {
    Bytes out(p.bits.size() + 1024);
    intptr_t n = intptr_t(out.size());
    JbtMMR_encodePage(p.words.data(), p.width, p.height, p.wpr(), out.data(), &n, 1, state());
    out.resize(std::size_t(n));
    return out;
}

const Words& mmr_decode(const Page& p, const Bytes& strip, Words& rows) {
    std::fill(rows.begin(), rows.end(), 0u);
    JbtMMR_decode(rows.data(), p.width, p.height, p.wpr(), 0, p.width, p.height, strip.data(),
                  intptr_t(strip.size()), 1, nullptr, state());
    return rows;
}

// --- libtiff ---------------------------------------------------------------------------

benchsupport::MemTiff libtiff_encode(const Page& p) {
    return benchsupport::tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4);
}

// --- the engine's CCITT codec ----------------------------------------------------------

Bytes engine_encode(const Page& p) { return benchsupport::engine_g4_encode(p); }
Bytes engine_decode(const Page& p, const Bytes& strip) { return benchsupport::engine_g4_decode(p, strip); }

// --- pages -----------------------------------------------------------------------------

const std::vector<Page>& pages() { return benchsupport::word_bench_pages(); }

// Our MMR must be libtiff's strip exactly and decode back to the page.
bool outputs_valid(const Page& p) {
    benchsupport::MemTiff m = libtiff_encode(p);
    const Bytes ours = mmr_encode(p);
    Words rows(p.words.size());
    return ours == benchsupport::tiff_raw_strip(m) && to_bytes(p, mmr_decode(p, ours, rows)) == p.bits &&
           engine_decode(p, ours) == p.bits;
}

enum Coder { ours, libtiff, engine };

void encode(benchmark::State& state, Coder coder) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    if (!outputs_valid(p)) {
        state.SkipWithError("outputs differ from libtiff's or do not decode to the page");
        return;
    }
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        if (coder == ours) {
            out_bytes = mmr_encode(p).size();
        } else if (coder == engine) {
            out_bytes = engine_encode(p).size();
        } else {
            benchsupport::MemTiff m = libtiff_encode(p);
            out_bytes = m.data.size();
        }
        benchmark::DoNotOptimize(out_bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.bits.size()));
    state.counters["out_kB"] = double(out_bytes) / 1024.0;
}

void decode(benchmark::State& state, Coder coder) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    benchsupport::MemTiff m = libtiff_encode(p);
    const Bytes strip = benchsupport::tiff_raw_strip(m);
    Words rows(p.words.size());
    if (to_bytes(p, mmr_decode(p, strip, rows)) != p.bits) {
        state.SkipWithError("our decode differs from the page");
        return;
    }
    for (auto _ : state) {
        if (coder == ours) {
            benchmark::DoNotOptimize(mmr_decode(p, strip, rows).data());
        } else if (coder == engine) {
            benchmark::DoNotOptimize(engine_decode(p, strip).data());
        } else {
            benchmark::DoNotOptimize(benchsupport::tiff_decode_strip(m).data());
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.bits.size()));
    state.counters["in_kB"] = double(strip.size()) / 1024.0;
}

void page_args(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < pages().size(); ++i) b->Arg(int(i));
}

BENCHMARK_CAPTURE(encode, jbt_mmr, ours)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, libtiff_g4, libtiff)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, engine_g4, engine)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, jbt_mmr, ours)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, libtiff_g4, libtiff)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, engine_g4, engine)->Apply(page_args)->Unit(benchmark::kMillisecond);

// No goal is set: ours prints beside libtiff's G4 and the engine's, on every page.
const bool page_rows = benchsupport::add_page_rows(pages().size(), [](const std::string& i) {
    return std::vector<benchrows::Row>{
        benchrows::info("encode/jbt_mmr/" + i, "encode/libtiff_g4/" + i),
        benchrows::info("encode/jbt_mmr/" + i, "encode/engine_g4/" + i),
        benchrows::info("decode/jbt_mmr/" + i, "decode/libtiff_g4/" + i),
        benchrows::info("decode/jbt_mmr/" + i, "decode/engine_g4/" + i),
    };
});

}  // namespace

BENCHROWS_MAIN();
