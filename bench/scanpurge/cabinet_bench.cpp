// In-memory cabinets beside their peers, in one run over 1 MiB of random text and the
// corpus files: the cabinet's bytes beside gcab -c -z of the same file (goal: ours <= 1.01
// x gcab's), CabCompressedBuffer::CompressBuffer beside zlib's compress2 at level 6 and
// UncompressBuffer beside zlib's uncompress of the same bytes (goal: ours <= 1.2 x zlib,
// medians of 15 alternated runs). Every expansion is checked against the input. The cabinet
// library is the built-in of a machine made in a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compressedbuffer.h"
#include "timing.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

using benchtiming::median;
using benchtiming::seconds;

constexpr int rounds = 15;
constexpr double size_goal = 1.01, time_goal = 1.2;

struct Input {
    std::string name;
    ByteBuffer bytes;
};

ByteBuffer random_text(size_t bytes) {
    static const char* const words[] = {"scan", "page", "cabinet", "folder", "the", "of", "deflate", "block",
                                        "document", "and", "a", "driver", "attribute", "tone", "margin"};
    std::mt19937 rng(187);
    ByteBuffer out;
    while (out.size() < bytes) {
        for (const char* w = words[rng() % 15]; *w && out.size() < bytes; ++w) out.push_back((unsigned char)*w);
        if (out.size() < bytes) out.push_back(rng() % 9 == 0 ? '\n' : ' ');
    }
    return out;
}

std::vector<Input> inputs() {
    std::vector<Input> in{{"text-1MiB", random_text(1 << 20)}};
    const fs::path corpus = testsupport::corpus_dir();
    if (!corpus.empty())
        for (const char* f : {"feyn.tif", "pageseg1.tif", "rabi.png", "1555.007.jpg", "lucasta.047.jpg"})
            if (fs::exists(corpus / f)) {
                const auto b = testsupport::read_file(corpus / f);
                in.push_back({f, ByteBuffer(b.begin(), b.end())});
            }
    return in;
}

// The bytes of gcab -c -z's cabinet of the file, or 0 when gcab is missing.
size_t gcab_bytes(const fs::path& dir, const Input& in) {
    testsupport::write_file(dir / "member", in.bytes);
    if (testsupport::run("cd '" + dir.string() + "' && gcab -c -z g.cab member") != 0) return 0;
    return size_t(fs::file_size(dir / "g.cab"));
}

void cabinets_against_zlib_and_gcab(benchmark::State& state) {
    char folder[] = "/tmp/cabinet_bench.XXXXXX";
    if (mkdtemp(folder) == nullptr) return state.SkipWithError("no scratch folder");
    const fs::path dir(folder);
    std::ofstream(dir / "machine") << "root " << dir.string() << "\n";
    setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
    bool all_met = true;
    for (auto _ : state) {
        for (const Input& in : inputs()) {
            ByteBuffer cabinet, back;
            std::vector<unsigned char> z(compressBound(uLong(in.bytes.size()))), plain(in.bytes.size() + 1);
            uLongf z_bytes = 0;
            std::vector<double> ours_c, ours_x, zlib_c, zlib_x;
            for (int r = 0; r < rounds; ++r) {
                ours_c.push_back(seconds([&] {
                    cabinet.clear();
                    CabCompressedBuffer::CompressBuffer(in.bytes.data(), in.bytes.size(), cabinet, -1);
                }));
                zlib_c.push_back(seconds([&] {
                    z_bytes = uLongf(z.size());
                    compress2(z.data(), &z_bytes, in.bytes.data(), uLong(in.bytes.size()), 6);
                }));
            }
            // Expansions alternate with their peer alone: a compression between them would
            // leave the caches to whichever ran after it.
            for (int r = 0; r < rounds; ++r) {
                ours_x.push_back(seconds([&] { CabCompressedBuffer::UncompressBuffer(cabinet, back); }));
                zlib_x.push_back(seconds([&] {
                    uLongf n = uLongf(plain.size());
                    uncompress(plain.data(), &n, z.data(), z_bytes);
                }));
            }
            if (back != in.bytes) return state.SkipWithError("an expansion differs from its input");
            const size_t peer = gcab_bytes(dir, in);
            const double size_ratio = peer ? double(cabinet.size()) / double(peer) : 0.0;
            const double c_ratio = median(ours_c) / median(zlib_c), x_ratio = median(ours_x) / median(zlib_x);
            const bool met = peer && size_ratio <= size_goal && c_ratio <= time_goal && x_ratio <= time_goal;
            all_met = all_met && met;
            std::printf("%-16s %8zu bytes: cabinet %8zu, gcab %8zu (%.4f, goal <= %.2f); compress %.2f ms, "
                        "compress2 %.2f ms (%.2f); expand %.2f ms, uncompress %.2f ms (%.2f), goal <= %.1f: %s\n",
                        in.name.c_str(), in.bytes.size(), cabinet.size(), peer, size_ratio, size_goal,
                        median(ours_c) * 1e3, median(zlib_c) * 1e3, c_ratio, median(ours_x) * 1e3,
                        median(zlib_x) * 1e3, x_ratio, time_goal, met ? "met" : "NOT met");
        }
    }
    state.counters["all_goals_met"] = all_met ? 1 : 0;
    unsetenv("BRISKPLAT_MACHINE");
    fs::remove_all(dir);
}
BENCHMARK(cabinets_against_zlib_and_gcab)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
