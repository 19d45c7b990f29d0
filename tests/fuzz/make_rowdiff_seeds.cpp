// Writes the seeds of the rowdiff fuzz target: images of several shapes and kinds of
// content coded by the engine's row-differential coder, each behind the target's two
// shape bytes (row length - 1, row count - 1). Built on request and run by hand:
//   cmake --build build --target make_rowdiff_seeds
//   build/bin/make_rowdiff_seeds tests/fuzz/seeds/rowdiff
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codecs/rowdiff.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Seed {
    const char* name;
    int row_bytes;
    int rows;
    int kind;  // 0 gradient, 1 repeated rows, 2 noise, 3 runs of one byte, 4 mostly like the row above
};

Bytes image(const Seed& s) {
    Bytes b(std::size_t(s.row_bytes) * std::size_t(s.rows));
    std::mt19937 rng(unsigned(s.row_bytes * 131 + s.rows));
    for (int y = 0; y < s.rows; ++y)
        for (int x = 0; x < s.row_bytes; ++x) {
            std::uint8_t& v = b[std::size_t(y) * std::size_t(s.row_bytes) + std::size_t(x)];
            const std::uint8_t above = y > 0 ? b[std::size_t(y - 1) * std::size_t(s.row_bytes) + std::size_t(x)] : 0;
            switch (s.kind) {
                case 0: v = std::uint8_t(x * 3 + y); break;
                case 1: v = std::uint8_t(x % 7 * 30); break;
                case 2: v = std::uint8_t(rng()); break;
                case 3: v = std::uint8_t((x / 9 + y / 2) % 2 ? 255 : 0); break;
                default: v = y > 0 && rng() % 8 != 0 ? above : std::uint8_t(rng()); break;
            }
        }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_rowdiff_seeds FOLDER\n");
        return 2;
    }
    const Seed seeds[] = {
        {"one-byte.qlz", 1, 1, 0},       {"gradient.qlz", 64, 16, 0},
        {"repeated.qlz", 100, 5, 1},     {"noise.qlz", 17, 9, 2},
        {"runs.qlz", 256, 8, 3},         {"like-above.qlz", 40, 24, 4},
        {"wide-noise.qlz", 256, 2, 2},   {"tall.qlz", 3, 256, 4},
    };
    for (const Seed& s : seeds) {
        const auto coded = imgforge::rowdiff::encode(image(s), s.row_bytes, s.rows);
        if (!coded) {
            std::fprintf(stderr, "%s: not coded\n", s.name);
            return 1;
        }
        const std::string path = std::string(argv[1]) + "/" + s.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            std::perror(path.c_str());
            return 1;
        }
        const std::uint8_t shape[2] = {std::uint8_t(s.row_bytes - 1), std::uint8_t(s.rows - 1)};
        const bool ok = std::fwrite(shape, 1, 2, f) == 2 &&
                        std::fwrite(coded->data(), 1, coded->size(), f) == coded->size();
        if (std::fclose(f) != 0 || !ok) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
