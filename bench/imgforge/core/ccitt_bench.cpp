// Group 4 coding, ours against libtiff's fax codec, side by side on the same pages: the
// generated 300 dpi A4 text page and the sample scans. libtiff codes through a TIFF held
// in memory (TIFFClientOpen), so its figures include opening that TIFF and its directory,
// which is small next to a page. Before timing, each coder's output is decoded by the
// other and must give the page back. Our decoder also runs fed through its supply callback
// a byte (and 7 bytes) at a time, beside the whole page: a decoder that keeps its place in
// a row costs about the same either way.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <memory>
#include <string>
#include <vector>

#include "g4_engine.h"
#include "memtiff.h"
#include "page_rows.h"
#include "pages.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using Page = benchsupport::BilevelPage;
using benchsupport::MemTiff;

// libtiff's G4 of the page, the strip of a G4 TIFF, and strip 0 decoded by libtiff.
MemTiff libtiff_encode(const Page& p) { return benchsupport::tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4); }
Bytes libtiff_strip(MemTiff& m) { return benchsupport::tiff_raw_strip(m); }
Bytes libtiff_decode(MemTiff& m) { return benchsupport::tiff_decode_strip(m); }

// --- ours -----------------------------------------------------------------------------

Bytes our_encode(const Page& p) { return benchsupport::engine_g4_encode(p); }

// The strip decoded whole (piece 0) or supplied piece bytes at a time.
Bytes our_decode(const Page& p, const Bytes& strip, std::size_t piece = 0) {
    return benchsupport::engine_g4_decode(p, strip, piece);
}

// --- pages ----------------------------------------------------------------------------

std::vector<Page> load_pages() {
    std::vector<Page> pages{benchsupport::a4_text_page_300dpi()};
    const auto& scans = benchsupport::sample_scan_pages();
    pages.insert(pages.end(), scans.begin(), scans.end());
    return pages;
}

const std::vector<Page>& pages() {
    static const std::vector<Page> p = load_pages();
    return p;
}

// Each coder's output decoded by the other gives the page: a fast wrong answer is no result.
bool outputs_valid(const Page& p) {
    const Bytes ours = our_encode(p);
    MemTiff wrapped = benchsupport::tiff_wrap_bilevel_strip(p, ours, COMPRESSION_CCITTFAX4);
    MemTiff theirs = libtiff_encode(p);
    return libtiff_decode(wrapped) == p.bits && our_decode(p, libtiff_strip(theirs)) == p.bits;
}

void encode_g4(benchmark::State& state, bool ours) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    if (!outputs_valid(p)) {
        state.SkipWithError("outputs do not decode to the page");
        return;
    }
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        if (ours) {
            out_bytes = our_encode(p).size();
        } else {
            MemTiff m = libtiff_encode(p);
            out_bytes = libtiff_strip(m).size();
        }
        benchmark::DoNotOptimize(out_bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.bits.size()));
    state.counters["out_kB"] = double(out_bytes) / 1024.0;
}

void decode_g4(benchmark::State& state, bool ours) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    MemTiff theirs = libtiff_encode(p);
    const Bytes strip = libtiff_strip(theirs);
    if (our_decode(p, strip) != p.bits) {
        state.SkipWithError("our decode differs from the page");
        return;
    }
    for (auto _ : state) {
        if (ours) {
            benchmark::DoNotOptimize(our_decode(p, strip).data());
        } else {
            benchmark::DoNotOptimize(libtiff_decode(theirs).data());
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.bits.size()));
    state.counters["in_kB"] = double(strip.size()) / 1024.0;
}

// Ours only: the same strip fed whole and in pieces of range(1) bytes.
void decode_g4_pieces(benchmark::State& state) {
    const Page& p = pages()[std::size_t(state.range(0))];
    const std::size_t piece = std::size_t(state.range(1));
    state.SetLabel(p.name);
    MemTiff theirs = libtiff_encode(p);
    const Bytes strip = libtiff_strip(theirs);
    if (our_decode(p, strip, piece) != p.bits) {
        state.SkipWithError("our decode differs from the page");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(our_decode(p, strip, piece).data());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.bits.size()));
    state.counters["in_kB"] = double(strip.size()) / 1024.0;
}

void page_piece_args(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < pages().size(); ++i)
        for (int piece : {0, 1, 7}) b->Args({int(i), piece});
}

void page_args(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < pages().size(); ++i) b->Arg(int(i));
}

BENCHMARK_CAPTURE(encode_g4, ours, true)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_g4, libtiff, false)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_g4, ours, true)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_g4, libtiff, false)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_g4_pieces)->Apply(page_piece_args)->Unit(benchmark::kMillisecond);

// No goal is set: ours prints beside libtiff, and the strip fed 1 and 7 bytes a call beside
// it fed whole, on every page.
const bool page_rows = benchsupport::add_page_rows(pages().size(), [](const std::string& i) {
    return std::vector<benchrows::Row>{
        benchrows::info("encode_g4/ours/" + i, "encode_g4/libtiff/" + i),
        benchrows::info("decode_g4/ours/" + i, "decode_g4/libtiff/" + i),
        benchrows::info("decode_g4_pieces/" + i + "/1", "decode_g4_pieces/" + i + "/0"),
        benchrows::info("decode_g4_pieces/" + i + "/7", "decode_g4_pieces/" + i + "/0"),
    };
});

}  // namespace

BENCHROWS_MAIN();
