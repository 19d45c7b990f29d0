// The named locks under contention beside std::shared_mutex, in one run: 8 threads, each
// taking 10^6 reader scopes (OwnedReadOnlyResource on a ReadOnlyResource) and 10^5 writer
// scopes (OwnedCriticalResource on the guarded CriticalResource), a writer after every tenth
// reader; the peer runs the same loop over std::shared_lock and std::unique_lock. The two
// run alternately, 7 times each, and the medians are compared. Goal: ours <= 2 x the peer.
// Both loops are checked to count every write and to see no write while a reader is inside.
#include <benchmark/benchmark.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "criticalresource.h"
#include "rows.h"

namespace {

constexpr int threads = 8;
constexpr long readers_per_thread = 1000000;
constexpr long writers_per_thread = 100000;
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

// One run of each loop an iteration; the rows alternate them, 7 rounds unless --runs says.
void run(benchmark::State& state, bool (*loops)()) {
    bool ok = true;
    for (auto _ : state) ok = loops() && ok;
    if (!ok) state.SkipWithError("a write was lost or overlapped a reader");
}
BENCHMARK_CAPTURE(run, ours, run_ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(run, shared_mutex, run_peer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHROWS(benchrows::at_most("run/ours", "run/shared_mutex", goal));

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char runs[] = "--runs=7";
    args.insert(args.begin() + 1, runs);  // a --runs of the caller's comes after, and wins
    return benchrows::main(int(args.size()), args.data());
}
