// libtiff's Group 4 encode of a page as the JBIG2 coders' benchmarks time it beside theirs:
// alone, and in turn with one of ours.
#pragma once

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstddef>

#include "jbtstreams.h"
#include "memtiff.h"
#include "pages.h"

namespace benchsupport {

// The encode alone, once an iteration; the bytes it gives.
inline std::size_t time_g4_encode(benchmark::State& state, const BilevelPage& page) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        MemTiff m = tiff_encode_bilevel(page, COMPRESSION_CCITTFAX4);
        bytes = m.data.size();
        benchmark::DoNotOptimize(bytes);
    }
    return bytes;
}

// Ours and the encode in turn within each iteration, so that a change of load or clock
// hits both alike: the fastest of each ("ours_ms", "g4_ms") and their ratio
// ("vs_g4_time") become the run's counters. code() codes the page once and keeps its own
// result from the optimiser.
template <class Code>
void time_in_turn_with_g4(benchmark::State& state, const BilevelPage& page, Code&& code) {
    double best_ours = 1e300, best_g4 = 1e300;
    for (auto _ : state) {
        const double t0 = thread_ms();
        code();
        const double t1 = thread_ms();
        MemTiff m = tiff_encode_bilevel(page, COMPRESSION_CCITTFAX4);
        benchmark::DoNotOptimize(m.data.data());
        const double t2 = thread_ms();
        best_ours = std::min(best_ours, t1 - t0);
        best_g4 = std::min(best_g4, t2 - t1);
    }
    state.counters["ours_ms"] = best_ours;
    state.counters["g4_ms"] = best_g4;
    state.counters["vs_g4_time"] = best_ours / best_g4;
}

}  // namespace benchsupport
