// Rows of benchmarks that each run once (one iteration, in milliseconds): a page-sized pass
// whose first run already shows its time. Registers ours and its peer, a peer shared by
// several rows once, and declares the rows; true, so that a namespace-scope constant holds it.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <set>
#include <string>

#include "rows.h"

namespace benchsupport {

using BenchFn = void (*)(benchmark::State&);

struct OnceRow {
    benchrows::Row row;
    BenchFn ours;
    BenchFn peer;
};

inline bool once_rows(std::initializer_list<OnceRow> rows) {
    static std::set<std::string> registered;
    auto once = [](const std::string& name, BenchFn fn) {
        if (registered.insert(name).second)
            benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->Iterations(1);
    };
    for (const OnceRow& r : rows) {
        once(r.row.ours, r.ours);
        once(r.row.peer, r.peer);
        benchrows::add({r.row});
    }
    return true;
}

}  // namespace benchsupport
