// Guarded memory piles beside the run-time heap: allocate-and-free pairs of 16 B to
// 64 KiB, each size alone and all of them in turn. The goal is at least 0.8 x malloc's
// rate. A pile's block is zero-filled (the piles hand out zeroed memory), so malloc is
// also run with a memset of the bytes, and calloc beside it: the like-for-like peers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pipeline/cpmem.h"
#include "rows.h"

namespace {

std::vector<std::size_t> sizes_from(std::int64_t arg) {
    if (arg > 0) return {std::size_t(arg)};
    std::vector<std::size_t> all;
    for (std::size_t s = 16; s <= 65536; s *= 2) all.push_back(s);
    return all;
}

template <class Pair>
void pairs(benchmark::State& state, Pair pair) {
    const std::vector<std::size_t> sizes = sizes_from(state.range(0));
    std::size_t i = 0;
    for (auto _ : state) {
        pair(sizes[i]);
        if (++i == sizes.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void piles(benchmark::State& state) {
    // Once before timing: the pile counts and gives back every block.
    const std::uint32_t before = cpmem.liveBlocks;
    void* p = cpMalloc(100, 0, nullptr);
    cpFree(p, 0, nullptr);
    if (!p || cpmem.liveBlocks != before) state.SkipWithError("pile does not balance");
    pairs(state, [](std::size_t n) {
        void* b = cpMalloc(n, 0, nullptr);
        benchmark::DoNotOptimize(b);
        cpFree(b, 0, nullptr);
    });
}

void heap(benchmark::State& state) {
    pairs(state, [](std::size_t n) {
        void* b = std::malloc(n);
        benchmark::DoNotOptimize(b);
        std::free(b);
    });
}

void heap_zeroed(benchmark::State& state) {
    pairs(state, [](std::size_t n) {
        void* b = std::malloc(n);
        std::memset(b, 0, n);
        benchmark::DoNotOptimize(b);
        std::free(b);
    });
}

void heap_calloc(benchmark::State& state) {
    pairs(state, [](std::size_t n) {
        void* b = std::calloc(1, n);
        benchmark::DoNotOptimize(b);
        std::free(b);
    });
}

// 0: every size from 16 B to 64 KiB in turn.
void size_args(benchmark::internal::Benchmark* b) {
    for (std::int64_t s : {0, 16, 256, 4096, 65536}) b->Arg(s);
}

BENCHMARK(piles)->Apply(size_args);
BENCHMARK(heap)->Apply(size_args);
BENCHMARK(heap_zeroed)->Apply(size_args);
BENCHMARK(heap_calloc)->Apply(size_args);

// The goal holds against malloc alone; the zeroing peers are shown for like with like.
const bool rows_added = [] {
    for (const char* s : {"0", "16", "256", "4096", "65536"}) {
        const std::string n = s;
        benchrows::add({benchrows::speed_at_least("piles/" + n, "heap/" + n, 0.8),
                        benchrows::info("piles/" + n, "heap_zeroed/" + n),
                        benchrows::info("piles/" + n, "heap_calloc/" + n)});
    }
    return true;
}();

}  // namespace

BENCHROWS_MAIN();
