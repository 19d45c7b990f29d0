// The memcpy peer of a page operation: the page's bytes copied into a buffer of their size,
// as many times as Google Benchmark asks; the page is one of a list that may lack the
// corpus's scans.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace benchsupport {

// Page: a record with `name` and the `pixels` it holds as bytes.
template <class Page>
void copy_page(benchmark::State& state, const std::vector<Page>& pages, std::size_t page) {
    if (page >= pages.size()) {
        state.SkipWithError("the corpus scan is absent");
        return;
    }
    const Page& p = pages[page];
    std::vector<std::uint8_t> to(p.pixels.size());
    for (auto _ : state) {
        std::memcpy(to.data(), p.pixels.data(), p.pixels.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixels.size()));
    state.SetLabel(p.name);
}

}  // namespace benchsupport
