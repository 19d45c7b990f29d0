// The JBIG2 segment writers beside libtiff's Group 4 codec on the same pages in one run:
// the generated 300 dpi A4 text page and the sample scans. The exact classes of each page
// (8-connected components grouped byte for byte) are found once, outside the timing; the
// timed part writes them through the token document's output operations in coding mode
// 1, 2 or 3: the section dictionary of the classes used more than once, page information,
// the page dictionary of single-use symbols, two stripes' text regions and end of page.
// Bytes are the dictionary and page streams together, against libtiff's G4 strip. Before
// timing, jbig2dec must give each mode's streams back as the page. The "pair" runs time a
// mode's writing and the G4 encode in turn and give the ratio of their fastest runs.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "g4_libtiff.h"
#include "jbt_state.h"
#include "lib/jbig2/jbt/libjbig2/jb2tokout.h"
#include "memtiff.h"
#include "jbtclasses.h"
#include "jbtstreams.h"
#include "page_rows.h"
#include "pages.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Page = benchsupport::WordPage;

struct Prepared {
    benchsupport::ExactClasses classes;
    std::size_t g4_bytes = 0;
    bool valid[4] = {};
};

// jbig2dec gives the page back from the two streams.
bool decodes_to_page(const Page& p, const std::pair<Bytes, Bytes>& s) {
    return !s.second.empty() && benchsupport::jbig2dec_rows(s.first, s.second, p.width, p.height) == p.bits;
}

const std::vector<Page>& pages() { return benchsupport::word_bench_pages(); }

Prepared& prepared(std::size_t i) {
    static std::map<std::size_t, Prepared> cache;
    auto it = cache.find(i);
    if (it != cache.end()) return it->second;
    Prepared& pr = cache[i];
    const Page& p = pages()[i];
    pr.classes = benchsupport::find_exact_classes(p);
    benchsupport::MemTiff m = benchsupport::tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4);
    pr.g4_bytes = benchsupport::tiff_raw_strip(m).size();
    for (int mode = 1; mode <= 3; ++mode) pr.valid[mode] = decodes_to_page(p, benchsupport::write_exact_classes(p, pr.classes, mode));
    return pr;
}

// The benchmark's page prepared, labelled; null (the benchmark skipped) unless jbig2dec
// gives the mode's streams back as the page.
Prepared* checked(benchmark::State& state, int mode) {
    const std::size_t i = std::size_t(state.range(0));
    state.SetLabel(pages()[i].name);
    Prepared& pr = prepared(i);
    if (pr.valid[mode]) return &pr;
    state.SkipWithError("jbig2dec does not give the page back");
    return nullptr;
}

void jbig2(benchmark::State& state, int mode) {
    const Page& p = pages()[std::size_t(state.range(0))];
    Prepared* checked_page = checked(state, mode);
    if (!checked_page) return;
    Prepared& pr = *checked_page;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto s = benchsupport::write_exact_classes(p, pr.classes, mode);
        bytes = s.first.size() + s.second.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.bits.size()));
    state.counters["out_kB"] = double(bytes) / 1024.0;
    state.counters["vs_g4"] = double(bytes) / double(pr.g4_bytes);
    state.counters["classes"] = double(pr.classes.bitmaps.size());
}

void libtiff_g4(benchmark::State& state) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    const std::size_t bytes = benchsupport::time_g4_encode(state, p);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.bits.size()));
    state.counters["out_kB"] = double(bytes) / 1024.0;
}

// The mode's writing and libtiff's G4 encode in turn.
void pair(benchmark::State& state, int mode) {
    const Page& p = pages()[std::size_t(state.range(0))];
    Prepared* checked_page = checked(state, mode);
    if (!checked_page) return;
    Prepared& pr = *checked_page;
    benchsupport::time_in_turn_with_g4(state, p, [&] {
        auto s = benchsupport::write_exact_classes(p, pr.classes, mode);
        benchmark::DoNotOptimize(s.second.data());
    });
}

void page_args(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < pages().size(); ++i) b->Arg(int(i));
}

BENCHMARK_CAPTURE(jbig2, mode1, 1)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(jbig2, mode2, 2)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(jbig2, mode3, 3)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK(libtiff_g4)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pair, mode1, 1)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pair, mode2, 2)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pair, mode3, 3)->Apply(page_args)->Unit(benchmark::kMillisecond);

// No goal is set: each mode's writing prints beside libtiff's G4; a pair run's ratio is its
// vs_g4_time counter.
const bool page_rows = benchsupport::add_page_rows(pages().size(), [](const std::string& i) {
    return std::vector<benchrows::Row>{
        benchrows::info("jbig2/mode1/" + i, "libtiff_g4/" + i), benchrows::info("jbig2/mode2/" + i, "libtiff_g4/" + i),
        benchrows::info("jbig2/mode3/" + i, "libtiff_g4/" + i), benchrows::info("pair/mode1/" + i, ""),
        benchrows::info("pair/mode2/" + i, ""), benchrows::info("pair/mode3/" + i, ""),
    };
});

}  // namespace

BENCHROWS_MAIN();
