// The rows' runner: alternated rounds of each row's two benchmarks, their medians and the goal.
#include "rows.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "ipshared/i_vector.h"

namespace benchrows {
namespace {

// A function-local static, so that rows added by namespace-scope constants in other source files
// find the vector constructed, whatever the order of initialisation.
std::vector<Row>& rows() {
    static std::vector<Row> all;
    return all;
}

// A registration's suffixes, which name no benchmark of their own.
std::string base_name(const std::string& full) {
    // Several suffixes at the end go together: "decode/0/iterations:1/real_time" becomes
    // "decode/0". A plain argument such as "/0" is part of the name and stays.
    static const std::regex suffix(
        "(/(iterations|min_time|repeats|threads):[^/]*|/real_time|/manual_time|/process_time)+$");
    return std::regex_replace(full, suffix, "");
}

// Names are put into a regular expression by run_one, so their special characters must stand for
// themselves: "a+b" becomes "a\+b".
std::string escaped(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

// What one benchmark's run left: its seconds an iteration, or why it gave none.
struct Result {
    // Tells a benchmark that never ran from one that ran and failed; seconds alone would be 0 for
    // both.
    int runs = 0;
    double seconds = 0;
    std::string error;
};

// Takes the place of the console reporter and keeps each run's time under the base name, the same
// key the rows use. When a name reports several times, the last time stands.
class Collector : public benchmark::BenchmarkReporter {
public:
    // Returning false here would make Google Benchmark run nothing.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Aggregates such as a mean over repetitions are passed over; the medians are taken in
            // main.
            if (r.run_type != Run::RT_Iteration) continue;
            Result& got = results[base_name(r.benchmark_name())];
            ++got.runs;
            if (r.error_occurred) {
                got.error = r.error_message.empty() ? "the benchmark failed" : r.error_message;
                continue;
            }
            // A benchmark timed by the process's CPU time (its work handed to threads of
            // its own) is held to that time, as it asked.
            const std::string& name = r.benchmark_name();
            const bool process_time = name.find("/process_time") != std::string::npos &&
                                      name.find("/real_time") == std::string::npos;
            // The adjusted times are per iteration in the run's own unit, and the multiplier is
            // that unit's count in a second: 12 ms / 1000 = 0.012 s.
            got.seconds = (process_time ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime()) /
                          benchmark::GetTimeUnitMultiplier(r.time_unit);
        }
    }
    std::map<std::string, Result> results;
};

// The benchmarks the program registers, by base name, as --benchmark_list_tests prints them.
std::vector<std::string> listed(const char* program) {
    // Text still buffered must go out before descriptor 1 is redirected, or it would land in the
    // list.
    std::fflush(stdout);
    char path[] = "/tmp/benchrows.XXXXXX";
    const int fd = mkstemp(path);
    // With no temporary file the list is empty, and main then reports the rows' names as unknown.
    if (fd < 0) return {};
    // The file lives on while fd is open and is gone once it is closed, however the program ends.
    unlink(path);
    const int saved = dup(1);
    dup2(fd, 1);
    {
        std::string flag = "--benchmark_list_tests=true";
        char* argv[] = {const_cast<char*>(program), flag.data(), nullptr};
        int argc = 2;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        // Flushed while descriptor 1 is still the file; later, the list would come out on the real
        // output.
        std::fflush(stdout);
    }
    dup2(saved, 1);
    close(saved);
    std::string text;
    char buf[4096];
    // Writing left the shared file offset at the end, so reading has to start over from the top.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    close(fd);
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) names.push_back(base_name(line));
    return names;
}

const char* goal_text(Goal kind) {
    switch (kind) {
    case Goal::time_at_most: return "time <=";
    case Goal::speed_at_least: return "speed >=";
    case Goal::ms_at_most: return "ms <=";
    case Goal::none: return "no goal";
    }
    return "";
}

// One round of a benchmark; false, with the reason, when it gave no time.
bool run_one(Collector& c, const std::string& name, std::vector<double>& times, std::string& why) {
    // The collector serves all rounds, so an old entry must go first; otherwise a round that
    // reports nothing would pass off the previous time as its own.
    c.results.erase(name);
    // The optional tail admits the suffixes that base_name strips: "copy/a" matches
    // "copy/a/iterations:1" but not "copy/ab".
    const std::size_t matched = benchmark::RunSpecifiedBenchmarks(&c, "^" + escaped(name) + "(/.*)?$");
    const auto it = c.results.find(name);
    if (matched == 0 || it == c.results.end() || it->second.runs == 0) {
        why = "no benchmark is named " + name;
        return false;
    }
    if (!it->second.error.empty()) {
        why = name + ": " + it->second.error;
        return false;
    }
    times.push_back(it->second.seconds);
    return true;
}

// Takes a copy, so the caller's rounds keep their order. v must not be empty. Five rounds give the
// third smallest, six the mean of the third and fourth.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

bool add(std::initializer_list<Row> more) {
    rows().insert(rows().end(), more.begin(), more.end());
    return true;
}

// Checks the rows against the registered benchmarks, then times the chosen rows and prints a line
// for each. Returns 0 when every chosen row ran and met its goal, 1 when one missed or was
// skipped, and 2 for bad arguments or rows that don't match the benchmarks.
int main(int argc, char** argv) {
    int runs = 5;
    std::string filter;
    bool check = false, list = false;
    // The listing below leaves Google Benchmark's flag set; the real run clears it.
    static char unlist[] = "--benchmark_list_tests=false";
    std::vector<char*> passed = {argv[0], unlist};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Gives the text after the flag, or null when the argument is another one: "--runs=7"
        // gives "7".
        auto value = [&](const char* flag) -> const char* {
            const std::size_t n = std::strlen(flag);
            return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
        };
        if (const char* v = value("--runs=")) {
            // Text that is no number gives 0, which the minimum below refuses.
            runs = std::atoi(v);
        } else if (const char* f = value("--rows=")) {
            filter = f;
        } else if (const char* g = value("--benchmark_filter=")) {
            // Held back from Google Benchmark: the filter chooses rows by the name of ours, and a
            // chosen row still needs its peer. If both filter flags are given, the last one wins.
            filter = g;
        } else if (a == "--check") {
            check = true;
        } else if (a == "--benchmark_list_tests" || a == "--benchmark_list_tests=true") {
            list = true;
        } else {
            passed.push_back(argv[i]);
        }
    }
    if (runs < 5) {
        std::fprintf(stderr, "%s: --runs must be at least 5\n", argv[0]);
        return 2;
    }

    // Every row names benchmarks the program has, and every benchmark stands in a row.
    const std::vector<std::string> names = listed(argv[0]);
    const std::set<std::string> known(names.begin(), names.end());
    std::set<std::string> used;
    int mismatched = 0;
    for (const Row& r : rows()) {
        for (const std::string* n : {&r.ours, &r.peer}) {
            if (n->empty()) continue;
            used.insert(*n);
            if (known.count(*n) == 0) {
                std::fprintf(stderr, "%s: the row %s names no benchmark %s\n", argv[0], r.ours.c_str(), n->c_str());
                ++mismatched;
            }
        }
        // The two ratio goals divide by or into the peer's time, so they can't be judged without
        // one.
        if (r.peer.empty() && r.kind != Goal::ms_at_most && r.kind != Goal::none) {
            std::fprintf(stderr, "%s: the row %s has a ratio goal and no peer\n", argv[0], r.ours.c_str());
            ++mismatched;
        }
    }
    for (const std::string& n : names)
        if (used.count(n) == 0) {
            std::fprintf(stderr, "%s: the benchmark %s stands in no row\n", argv[0], n.c_str());
            ++mismatched;
        }
    if (rows().empty()) {
        std::fprintf(stderr, "%s: the program declares no rows\n", argv[0]);
        ++mismatched;
    }
    // Leaves only after all mismatches are printed, so one run shows the whole list.
    if (mismatched != 0) return 2;
    // A check ends before anything is timed, and before the filter is even compiled.
    if (check) return 0;

    std::regex keep;
    try {
        keep = std::regex(filter.empty() ? ".*" : filter);
    } catch (const std::regex_error&) {
        std::fprintf(stderr, "%s: the filter %s is not a regular expression\n", argv[0], filter.c_str());
        return 2;
    }
    if (list) {
        for (const Row& r : rows())
            if (std::regex_search(r.ours, keep)) std::printf("%s\n", r.ours.c_str());
        return 0;
    }

    passed.push_back(nullptr);
    // The closing null that argv needs is not counted.
    int n_passed = int(passed.size()) - 1;
    benchmark::Initialize(&n_passed, passed.data());
    if (benchmark::ReportUnrecognizedArguments(n_passed, passed.data())) return 2;

    const char* kernels = convpipe::ip::kernel_unit_name();
    std::printf("kernels: %s; each row the median of %d rounds, each round both benchmarks in turn\n", kernels, runs);
    std::printf("%-44s %12s  %-34s %12s %9s  %-16s %s\n", "row", "ours ms", "peer", "peer ms", "ratio", "goal",
                "holds");
    std::fflush(stdout);
    Collector c;
    int missed = 0;
    for (const Row& r : rows()) {
        // A search, not a full match: part of the name of ours is enough, and the peer's name is
        // not looked at.
        if (!std::regex_search(r.ours, keep)) continue;
        std::vector<double> ours, peer;
        std::string why;
        bool ok = true;
        for (int k = 0; ok && k < runs; ++k) {
            // In turn first, so that neither always finds the caches the other left.
            const bool ours_first = k % 2 == 0;
            for (int j = 0; ok && j < 2; ++j) {
                // Even rounds run ours and then the peer, odd rounds the peer and then ours.
                const bool is_ours = (j == 0) == ours_first;
                if (!is_ours && r.peer.empty()) continue;
                ok = run_one(c, is_ours ? r.ours : r.peer, is_ours ? ours : peer, why);
            }
        }
        // A skipped row counts as missed, so a benchmark that reports an absent corpus scan makes
        // the exit status 1.
        if (!ok) {
            std::printf("%-44s skipped: %s\n", r.ours.c_str(), why.c_str());
            ++missed;
            std::fflush(stdout);
            continue;
        }
        // Seconds become milliseconds here; p = 0 stands for a row without a peer.
        const double o = median(ours) * 1e3, p = peer.empty() ? 0 : median(peer) * 1e3;
        double ratio = 0;
        bool holds = true;
        // Both ratio goals are judged on medians. With ours at 6 ms and the peer at 4 ms, the time
        // ratio is 1.5 and the speed ratio 0.667. For ms_at_most the goal is held against our time
        // alone, and the ratio is only shown.
        switch (r.kind) {
        case Goal::time_at_most: ratio = o / p; holds = ratio <= r.goal; break;
        case Goal::speed_at_least: ratio = p / o; holds = ratio >= r.goal; break;
        case Goal::ms_at_most: ratio = p > 0 ? o / p : 0; holds = o <= r.goal; break;
        case Goal::none: ratio = p > 0 ? o / p : 0; break;
        }
        char goal[32] = "";
        if (r.kind != Goal::none) std::snprintf(goal, sizeof goal, "%s %g", goal_text(r.kind), r.goal);
        else std::snprintf(goal, sizeof goal, "%s", goal_text(r.kind));
        char peer_ms[32] = "", ratio_text[32] = "";
        if (!r.peer.empty()) {
            std::snprintf(peer_ms, sizeof peer_ms, "%.3f", p);
            std::snprintf(ratio_text, sizeof ratio_text, "%.3f", ratio);
        }
        std::printf("%-44s %12.3f  %-34s %12s %9s  %-16s %s  [%s]\n", r.ours.c_str(), o,
                    r.peer.empty() ? "-" : r.peer.c_str(), peer_ms, ratio_text, goal,
                    r.kind == Goal::none ? "-" : holds ? "met" : "MISSED", kernels);
        std::fflush(stdout);
        if (!holds) ++missed;
    }
    benchmark::Shutdown();
    return missed == 0 ? 0 : 1;
}

}  // namespace benchrows
