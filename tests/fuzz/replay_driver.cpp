// Replays one of the fuzz targets, named by the first argument, over seed files without libFuzzer: each seed whole, every prefix
// of it (sampled for long seeds) and a fixed set of single-bit flips, so truncation and
// corruption paths run in every CI build. A crash, a sanitizer report or a hang fails it,
// and so does a seed file that, whole, does not get past its format's first check; a seed
// named "refused-..." holds input the target must refuse there, and fails it when taken.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_reach.h"

struct FuzzTarget {
    const char* name;
    int (*entry)(const std::uint8_t*, std::size_t);
};
extern const FuzzTarget fuzz_targets[];

namespace {

int (*entry)(const std::uint8_t*, std::size_t) = nullptr;

void run(const std::vector<std::uint8_t>& bytes) {
    // A copy sized exactly to the input, so reads past the end are caught.
    std::vector<std::uint8_t> exact(bytes);
    entry(exact.data(), exact.size());
}

// False when the seed itself stops at its format's first check.
bool replay(const std::vector<std::uint8_t>& seed, std::mt19937& rng) {
    const unsigned long before = fuzzreach::passed.load();
    run(seed);
    const bool reached = fuzzreach::passed.load() != before;
    const std::size_t step = seed.size() > 512 ? seed.size() / 256 : 1;
    for (std::size_t n = 0; n < seed.size(); n += step)
        run(std::vector<std::uint8_t>(seed.begin(), seed.begin() + std::ptrdiff_t(n)));
    if (seed.empty()) return reached;
    std::uniform_int_distribution<std::size_t> pick(0, seed.size() * 8 - 1);
    for (int i = 0; i < 64; ++i) {
        std::vector<std::uint8_t> flipped(seed);
        const std::size_t bit = pick(rng);
        flipped[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        run(flipped);
    }
    return reached;
}

}  // namespace

int main(int argc, char** argv) {
    for (const FuzzTarget* t = fuzz_targets; argc > 1 && t->name != nullptr; ++t)
        if (argv[1] == std::string(t->name)) entry = t->entry;
    if (entry == nullptr) {
        std::fprintf(stderr, "usage: %s TARGET SEEDS...: no such target\n", argv[0]);
        return 2;
    }
    std::mt19937 rng(12345);
    std::size_t seeds = 0, stopped = 0;
    for (int i = 2; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& e : std::filesystem::directory_iterator(argv[i]))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (std::filesystem::exists(argv[i])) {
            files.push_back(argv[i]);
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
            const bool refused = f.filename().string().rfind("refused-", 0) == 0;
            if (replay(bytes, rng) == refused) {
                std::fprintf(stderr, refused ? "seed %s is not refused\n"
                                             : "seed %s stops at its format's first check\n",
                             f.c_str());
                ++stopped;
            }
            ++seeds;
        }
    }
    if (seeds == 0) {
        std::fprintf(stderr, "no seed files found\n");
        return 1;
    }
    std::printf("replayed %zu seeds\n", seeds);
    return stopped == 0 ? 0 : 1;
}
