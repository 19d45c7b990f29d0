// The row-differential codec on the grey and the bilevel A4 pages, coding the page as one
// stream of rows, with memcpy of the same bytes as the floor. No other coder speaks this
// format, so before timing the decoder must give back the page exactly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/rowdiff.h"
#include "pages.h"
#include "rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Page {
    int row_bytes, rows;
    const Bytes* pixels;
};

Page grey() {
    const auto& p = benchsupport::a4_grey_page_300dpi();
    return {p.width, p.height, &p.pixels};
}
Page text() {
    const auto& p = benchsupport::a4_text_page_300dpi();
    return {int(p.bytes_per_row), p.height, &p.bits};
}

Bytes encode(const Page& p) { return *imgforge::rowdiff::encode(*p.pixels, p.row_bytes, p.rows); }

void check(const Page& p) {
    const auto back = imgforge::rowdiff::decode(encode(p), p.row_bytes, p.rows);
    if (!back.ok || back.rows != *p.pixels) {
        std::fprintf(stderr, "row-differential round trip differs; no timing\n");
        std::exit(1);
    }
}

void encode_rowdiff(benchmark::State& state, Page (*page)()) {
    const Page p = page();
    check(p);
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        out_bytes = encode(p).size();
        benchmark::DoNotOptimize(out_bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixels->size()));
    state.counters["out_kB"] = double(out_bytes) / 1024.0;
}

void decode_rowdiff(benchmark::State& state, Page (*page)()) {
    const Page p = page();
    check(p);
    const Bytes code = encode(p);
    for (auto _ : state)
        benchmark::DoNotOptimize(imgforge::rowdiff::decode(code, p.row_bytes, p.rows).rows.data());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixels->size()));
}

void copy_floor(benchmark::State& state, Page (*page)()) {
    const Page p = page();
    Bytes out(p.pixels->size());
    for (auto _ : state) {
        std::memcpy(out.data(), p.pixels->data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixels->size()));
}

}  // namespace

BENCHMARK_CAPTURE(encode_rowdiff, grey, grey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_rowdiff, text, text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_rowdiff, grey, grey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_rowdiff, text, text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_floor, grey, grey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_floor, text, text)->Unit(benchmark::kMillisecond);

// No goal is set: each way prints beside the copy floor.
BENCHROWS(benchrows::info("encode_rowdiff/grey", "copy_floor/grey"),
          benchrows::info("encode_rowdiff/text", "copy_floor/text"),
          benchrows::info("decode_rowdiff/grey", "copy_floor/grey"),
          benchrows::info("decode_rowdiff/text", "copy_floor/text"));

BENCHROWS_MAIN();
