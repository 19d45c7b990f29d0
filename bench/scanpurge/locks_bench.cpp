// The named locks under contention beside std::shared_mutex, in one run: 8 threads, each
// taking 10^6 reader scopes (OwnedReadOnlyResource on a ReadOnlyResource) and 10^5 writer
// scopes (OwnedCriticalResource on the guarded CriticalResource), a writer after every tenth
// reader; the peer runs the same loop over std::shared_lock and std::unique_lock. The two
// run alternately, 7 times each, and the medians are compared. Goal: ours <= 2 x the peer.
// Both loops are checked to count every write and to see no write while a reader is inside.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "criticalresource.h"
#include "timing.h"

namespace {

using benchtiming::median;
using benchtiming::seconds;

constexpr int threads = 8;
constexpr long readers_per_thread = 1000000;
constexpr long writers_per_thread = 100000;
constexpr int rounds = 7;
constexpr double goal = 2.0;

struct Shared {
    long value = 0;
    std::atomic<int> readers_inside{0};
    std::atomic<bool> broken{false};
};

// One thread's loop, over a reader and a writer scope type.
template <class Read, class Write>
void loop(Shared& s, Read&& read, Write&& write) {
    long sum = 0;
    for (long i = 0; i < readers_per_thread; ++i) {
        read([&] {
            s.readers_inside.fetch_add(1, std::memory_order_relaxed);
            sum += s.value;
            s.readers_inside.fetch_sub(1, std::memory_order_relaxed);
        });
        if (i % 10 == 9)
            write([&] {
                if (s.readers_inside.load(std::memory_order_relaxed) != 0) s.broken = true;
                ++s.value;
            });
    }
    benchmark::DoNotOptimize(sum);
}

// Runs every thread's loop; false when a write was lost or overlapped a reader.
bool run_ours() {
    CriticalResource guarded(CYString(u"Bench data"));
    ReadOnlyResource readers(guarded, CYString(u"Bench readers"));
    Shared s;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            const CYString owner(u"locks_bench.cpp");  // the caller's source file, once a thread
            loop(
                s,
                [&](auto&& body) {
                    OwnedReadOnlyResource hold(readers, owner, __LINE__);
                    body();
                },
                [&](auto&& body) {
                    OwnedCriticalResource hold(guarded, owner, __LINE__);
                    body();
                });
        });
    for (auto& t : pool) t.join();
    return !s.broken && s.value == threads * writers_per_thread;
}

bool run_peer() {
    std::shared_mutex m;
    Shared s;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            loop(
                s,
                [&](auto&& body) {
                    std::shared_lock<std::shared_mutex> hold(m);
                    body();
                },
                [&](auto&& body) {
                    std::unique_lock<std::shared_mutex> hold(m);
                    body();
                });
        });
    for (auto& t : pool) t.join();
    return !s.broken && s.value == threads * writers_per_thread;
}

void locks_against_shared_mutex(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> ours, peer;
        bool ok = true;
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(seconds([&] { ok = run_ours() && ok; }));
            peer.push_back(seconds([&] { ok = run_peer() && ok; }));
        }
        if (!ok) return state.SkipWithError("a write was lost or overlapped a reader");
        const double o = median(ours), p = median(peer);
        state.counters["ours_ms"] = o * 1000.0;
        state.counters["shared_mutex_ms"] = p * 1000.0;
        state.counters["ratio"] = o / p;
        state.counters["goal"] = goal;
        std::printf("locks: ours %.1f ms, std::shared_mutex %.1f ms (medians of %d alternated runs): ratio %.2f, "
                    "goal <= %.1f: %s\n",
                    o * 1000.0, p * 1000.0, rounds, o / p, goal, o / p <= goal ? "met" : "NOT met");
    }
}
BENCHMARK(locks_against_shared_mutex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
