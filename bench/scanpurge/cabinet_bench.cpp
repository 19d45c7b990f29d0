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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compressedbuffer.h"
#include "rows.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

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

// The named input: the random text, or a corpus file (null when absent).
const Input* input(const std::string& name) {
    static const std::vector<Input> all = [] {
        std::vector<Input> in{{"text-1MiB", random_text(1 << 20)}};
        const fs::path corpus = testsupport::corpus_dir();
        if (!corpus.empty())
            for (const char* f : {"feyn.tif", "pageseg1.tif", "rabi.png", "1555.007.jpg", "lucasta.047.jpg"})
                if (fs::exists(corpus / f)) {
                    const auto b = testsupport::read_file(corpus / f);
                    in.push_back({f, ByteBuffer(b.begin(), b.end())});
                }
        return in;
    }();
    for (const Input& in : all)
        if (in.name == name) return &in;
    return nullptr;
}

// The machine whose built-in cabinet library the benchmarks call, in a folder of its own.
struct Machine {
    Machine() {
        char folder[] = "/tmp/cabinet_bench.XXXXXX";
        if (mkdtemp(folder) == nullptr) return;
        dir = folder;
        std::ofstream(dir / "machine") << "root " << dir.string() << "\n";
        setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
    }
    ~Machine() {
        if (dir.empty()) return;
        unsetenv("BRISKPLAT_MACHINE");
        fs::remove_all(dir);
    }
    fs::path dir;
};

const fs::path& machine() {
    static const Machine m;
    return m.dir;
}

// The bytes of gcab -c -z's cabinet of the file, or 0 when gcab fails.
size_t gcab_bytes(const fs::path& dir, const Input& in) {
    testsupport::write_file(dir / "member", in.bytes);
    if (testsupport::run("cd '" + dir.string() + "' && gcab -c -z g.cab member") != 0) return 0;
    return size_t(fs::file_size(dir / "g.cab"));
}

// The input, once the scratch machine stands; null, with the benchmark skipped, otherwise.
const Input* ready(benchmark::State& state, const std::string& name) {
    const Input* in = input(name);
    if (in == nullptr) state.SkipWithError(("the sample " + name + " is absent").c_str());
    else if (machine().empty()) state.SkipWithError("no scratch folder");
    else return in;
    return nullptr;
}

// The cabinet's time; its bytes must stay within the size goal of gcab's, or the row fails.
void compress(benchmark::State& state, const std::string& name) {
    const Input* in = ready(state, name);
    if (in == nullptr) return;
    ByteBuffer cabinet;
    for (auto _ : state) {
        cabinet.clear();
        CabCompressedBuffer::CompressBuffer(in->bytes.data(), in->bytes.size(), cabinet, -1);
    }
    if (!testsupport::have_tool("gcab")) return state.SkipWithError(testsupport::missing_judge("gcab").c_str());
    const size_t peer = gcab_bytes(machine(), *in);
    char why[160];
    std::snprintf(why, sizeof why, "cabinet %zu bytes, gcab's %zu: over %.2f x", cabinet.size(), peer, size_goal);
    if (peer == 0 || double(cabinet.size()) > size_goal * double(peer)) state.SkipWithError(why);
}

void zlib_compress(benchmark::State& state, const std::string& name) {
    const Input* in = ready(state, name);
    if (in == nullptr) return;
    std::vector<unsigned char> z(compressBound(uLong(in->bytes.size())));
    for (auto _ : state) {
        uLongf z_bytes = uLongf(z.size());
        compress2(z.data(), &z_bytes, in->bytes.data(), uLong(in->bytes.size()), 6);
        benchmark::DoNotOptimize(z.data());
    }
}

void expand(benchmark::State& state, const std::string& name) {
    const Input* in = ready(state, name);
    if (in == nullptr) return;
    ByteBuffer cabinet, back;
    CabCompressedBuffer::CompressBuffer(in->bytes.data(), in->bytes.size(), cabinet, -1);
    for (auto _ : state) CabCompressedBuffer::UncompressBuffer(cabinet, back);
    if (back != in->bytes) state.SkipWithError("an expansion differs from its input");
}

void zlib_uncompress(benchmark::State& state, const std::string& name) {
    const Input* in = ready(state, name);
    if (in == nullptr) return;
    std::vector<unsigned char> z(compressBound(uLong(in->bytes.size()))), plain(in->bytes.size() + 1);
    uLongf z_bytes = uLongf(z.size());
    compress2(z.data(), &z_bytes, in->bytes.data(), uLong(in->bytes.size()), 6);
    uLongf n = 0;
    for (auto _ : state) {
        n = uLongf(plain.size());
        uncompress(plain.data(), &n, z.data(), z_bytes);
    }
    if (n != in->bytes.size() || !std::equal(in->bytes.begin(), in->bytes.end(), plain.begin()))
        state.SkipWithError("an expansion differs from its input");
}

// One call an iteration, as a cabinet is made once; the rows take the median of 15 rounds.
const bool registered = [] {
    for (const char* name : {"text-1MiB", "feyn.tif", "pageseg1.tif", "rabi.png", "1555.007.jpg", "lucasta.047.jpg"}) {
        const std::string n = name;
        benchmark::RegisterBenchmark(("compress/" + n).c_str(), compress, n)->Unit(benchmark::kMillisecond)->Iterations(1);
        benchmark::RegisterBenchmark(("compress2/" + n).c_str(), zlib_compress, n)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("expand/" + n).c_str(), expand, n)->Unit(benchmark::kMillisecond)->Iterations(1);
        benchmark::RegisterBenchmark(("uncompress/" + n).c_str(), zlib_uncompress, n)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchrows::add({benchrows::at_most("compress/" + n, "compress2/" + n, time_goal),
                        benchrows::at_most("expand/" + n, "uncompress/" + n, time_goal)});
    }
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char runs[] = "--runs=15";
    args.insert(args.begin() + 1, runs);  // a --runs of the caller's comes after, and wins
    return benchrows::main(int(args.size()), args.data());
}
