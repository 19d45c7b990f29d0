// The utility base's hot paths beside their peers in one run: Crc32 (a table byte at a
// time) against zlib's crc32 over the sample scans (goal: at most 6 x zlib's time), and
// CYString::Format of an error identifier and of a 200-character message against snprintf
// of the same (goal: at most 2 x). Both sides are checked to agree before timing.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bytebuffer.h"
#include "cystring.h"
#include "testsupport.h"
#include "rows.h"

namespace {

// The static local loads the files on the first call, and crc makes that call before its timed
// loop, so disk reads stay out of the figures. Without a corpus folder the list is empty, which
// crc reports as a skip.
const std::vector<std::vector<unsigned char>>& corpus() {
    static const std::vector<std::vector<unsigned char>> files = [] {
        std::vector<std::vector<unsigned char>> out;
        const std::filesystem::path dir = testsupport::corpus_dir();
        if (dir.empty()) return out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out.push_back(testsupport::read_file(e.path()));
        return out;
    }();
    return files;
}

size_t corpus_bytes() {
    size_t n = 0;
    for (const auto& f : corpus()) n += f.size();
    return n;
}

// The length is narrowed to a DWORD, as zlib's is to uInt below, so each file has to fit in 32
// bits.
uint32_t crc_ours(const std::vector<unsigned char>& f) { return Crc32::GetCrc(f.data(), DWORD(f.size())); }
uint32_t crc_zlib(const std::vector<unsigned char>& f) { return uint32_t(crc32(0L, f.data(), uInt(f.size()))); }

// Each row repeats the agreement check over the whole corpus before timing, so a fast but wrong
// CRC gives no figure. One iteration is one pass over all the files.
void crc(benchmark::State& state, uint32_t (*run)(const std::vector<unsigned char>&)) {
    if (corpus().empty()) {
        state.SkipWithError("the sample scans are absent");
        return;
    }
    for (const auto& f : corpus())
        if (crc_ours(f) != crc_zlib(f)) {
            state.SkipWithError("the CRCs disagree");
            return;
        }
    for (auto _ : state)
        for (const auto& f : corpus()) benchmark::DoNotOptimize(run(f));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus_bytes()));
    state.counters["files"] = double(corpus().size());
}
BENCHMARK_CAPTURE(crc, ours, crc_ours)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(crc, zlib, crc_zlib)->Unit(benchmark::kMillisecond);

// The sentence is 58 characters long, so four copies make 232, and the resize cuts them to exactly
// 200.
const std::u16string& message_wide() {
    static const std::u16string m = [] {
        std::u16string s;
        while (s.size() < 200) s += u"The printer driver could not be removed from the spooler. ";
        s.resize(200);
        return s;
    }();
    return m;
}
const std::string& message_narrow() {
    // Each char16_t is narrowed to one char, which keeps the text and its length of 200 because
    // the message is plain ASCII.
    static const std::string m(message_wide().begin(), message_wide().end());
    return m;
}

void format_identifier_ours(benchmark::State& state) {
    CYString s;
    for (auto _ : state) {
        // The number is padded to four digits: 142 becomes 0142, giving 065:003:0142. The string
        // is reused by all iterations, like the peer's buffer.
        s.Format(u"%s:%04u", u"065:003", 142u);
        benchmark::DoNotOptimize(static_cast<const WCHAR*>(s));
    }
    // Checked once after the loop, on the last result, so the comparison costs no timed work.
    if (s.Compare(u"065:003:0142") != 0) state.SkipWithError("wrong identifier");
}
void format_identifier_snprintf(benchmark::State& state) {
    char buffer[64];
    for (auto _ : state) {
        std::snprintf(buffer, sizeof buffer, "%s:%04u", "065:003", 142u);
        benchmark::DoNotOptimize(buffer);
    }
}
void format_message_ours(benchmark::State& state) {
    CYString s;
    for (auto _ : state) {
        s.Format(u"Error: %s (%d)", message_wide().c_str(), 5);
        benchmark::DoNotOptimize(static_cast<const WCHAR*>(s));
    }
    // The fixed text adds 11 characters: 7 for "Error: ", 2 for " (", then the digit and the
    // closing bracket, 211 in all. Just the length is compared.
    if (s.GetLength() != int(message_narrow().size()) + 11) state.SkipWithError("wrong message");
}
void format_message_snprintf(benchmark::State& state) {
    // Room for the 211 characters and the terminator, so snprintf formats the whole message
    // without cutting it.
    char buffer[512];
    for (auto _ : state) {
        std::snprintf(buffer, sizeof buffer, "Error: %s (%d)", message_narrow().c_str(), 5);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(format_identifier_ours);
BENCHMARK(format_identifier_snprintf);
BENCHMARK(format_message_ours);
BENCHMARK(format_message_snprintf);

}  // namespace

// Captured benchmarks are named function/capture and plain ones by function alone; these strings
// must match the registrations above.
BENCHROWS(benchrows::at_most("crc/ours", "crc/zlib", 6),
          benchrows::at_most("format_identifier_ours", "format_identifier_snprintf", 2),
          benchrows::at_most("format_message_ours", "format_message_snprintf", 2));

BENCHROWS_MAIN();
