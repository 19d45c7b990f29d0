// The memcpy peer of a page operation: the page's bytes copied into a buffer of their size,
// as many times as Google Benchmark asks; the page is one of a list that may lack the
// corpus's scans.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "rows.h"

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

// The rows of page operations beside the copy of their page: operation/<op>_<page> within
// its goal times copy/<page>, for each page in turn; true, for a namespace-scope constant.
inline bool rows_beside_copy(std::initializer_list<std::pair<const char*, double>> ops,
                             std::initializer_list<const char*> pages) {
    for (const char* page : pages)
        for (const auto& [op, goal] : ops)
            benchrows::add({benchrows::at_most(std::string("operation/") + op + "_" + page, std::string("copy/") + page,
                                               goal)});
    return true;
}

}  // namespace benchsupport
