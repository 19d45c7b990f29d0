// A benchmark program's rows: each row times one benchmark beside its peer's (a library doing
// the same job, memcpy or read() of the same bytes), alternating the two in this process, and
// holds the ratio of their medians, or ours alone, to the row's goal. A program declares its
// rows once and ends with BENCHROWS_MAIN() in place of BENCHMARK_MAIN():
//
//   BENCHROWS(benchrows::at_most("operation/frame_a4_600dpi", "copy/a4_600dpi", 1.5),
//             benchrows::speed_at_least("readbmp/rgb", "read/rgb", 0.8),
//             benchrows::ms_at_most("aieinfo/1555", "copy/1555", 50));
//   BENCHROWS_MAIN();
//
// Names are the benchmarks' own as --benchmark_list_tests prints them, without the
// "/iterations:N" or "/real_time" a registration adds. The program prints, per row, both
// medians of --runs rounds (at least 5; each round runs both, in turn first), the ratio, the
// goal, whether it holds and the kernel set the process ran; --benchmark_filter=REGEX (or
// --rows=REGEX) keeps the rows whose name matches, --check only checks that every row names
// its benchmarks and every benchmark stands in a row, and --benchmark_list_tests lists the
// rows. Other --benchmark_* flags pass to Google Benchmark (--benchmark_min_time, say).
#pragma once

#include <initializer_list>
#include <string>

namespace benchrows {

enum class Goal {
    time_at_most,    // ours / peer <= goal (both times)
    speed_at_least,  // peer / ours >= goal (a throughput against the peer's)
    ms_at_most,      // ours <= goal milliseconds; the peer, if any, printed beside it
    none,            // no goal: printed for information
};

struct Row {
    std::string ours;
    std::string peer;  // empty only for ms_at_most and none
    double goal;
    Goal kind;
};

inline Row at_most(std::string ours, std::string peer, double ratio) {
    return {std::move(ours), std::move(peer), ratio, Goal::time_at_most};
}
inline Row speed_at_least(std::string ours, std::string peer, double ratio) {
    return {std::move(ours), std::move(peer), ratio, Goal::speed_at_least};
}
inline Row ms_at_most(std::string ours, std::string peer, double ms) {
    return {std::move(ours), std::move(peer), ms, Goal::ms_at_most};
}
inline Row info(std::string ours, std::string peer) { return {std::move(ours), std::move(peer), 0, Goal::none}; }

// Adds rows to the program's list; true, so that a namespace-scope constant can hold it.
bool add(std::initializer_list<Row> rows);

// What BENCHROWS_MAIN runs: 0 when every row ran and held, 1 when one missed or was
// skipped, 2 when the rows and the benchmarks do not match or an argument is wrong.
int main(int argc, char** argv);

}  // namespace benchrows

#define BENCHROWS_JOIN2(a, b) a##b
#define BENCHROWS_JOIN(a, b) BENCHROWS_JOIN2(a, b)
#define BENCHROWS(...) \
    static const bool BENCHROWS_JOIN(benchrows_added_, __LINE__) = ::benchrows::add({__VA_ARGS__})
#define BENCHROWS_MAIN() \
    int main(int argc, char** argv) { return ::benchrows::main(argc, argv); }
