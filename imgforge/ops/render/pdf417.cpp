// PDF417 codewords: byte compaction, pads and Reed-Solomon error correction over GF(929).
#include "ops/render/pdf417.h"

#include "ops/render/pdf417_tables.h"

#include <array>
#include <cstdint>

namespace imgforge::render::pdf417 {
namespace {

constexpr int prime = 929;
constexpr int levels = 9;
constexpr int max_ecc = 512;  // level 8
constexpr int pad = 900;
constexpr int latch_byte = 901, latch_byte6 = 924;
constexpr std::uint64_t max_codewords = 928;

// The generator polynomials of every level, computed by the compiler: a fault in the
// multiplication shows as a wrong table, not as an unreadable symbol found late.
struct Generators {
    std::array<std::array<int, max_ecc>, levels> a{};
};

constexpr Generators make_generators() {
    Generators g{};
    for (int level = 0; level < levels; ++level) {
        const int k = 2 << level;
        // poly[0..k]: coefficient of x^j, built by multiplying in (x - 3^i) one at a time.
        // A plain array: each std::array subscript is a call the compiler counts against
        // its constant-evaluation budget, which the largest levels would exhaust.
        int poly[max_ecc + 1] = {};
        poly[0] = 1;
        int root = 1;
        for (int i = 1; i <= k; ++i) {
            root = root * 3 % prime;
            for (int j = i; j >= 1; --j) poly[j] = (poly[j - 1] + (prime - root) * poly[j] % prime) % prime;
            poly[0] = (prime - root) * poly[0] % prime;
        }
        for (int j = 0; j < k; ++j) g.a[level][j] = poly[j];
    }
    return g;
}

constexpr Generators generators = make_generators();
static_assert(generators.a[0][0] == 27 && generators.a[0][1] == 917, "level 0 is x^2 - 12x + 27");

}  // namespace

const int* generator(int level) { return level >= 0 && level < levels ? generators.a[level].data() : nullptr; }

const char* plan(std::size_t bytes, int columns, int level, Shape& shape) {
    if (level < 0 || level >= levels) return "Security mode must be from 0 to 8.";
    if (columns < 1 || columns > 30) return "PDF417 must have at least 1 column and no more than 30.";
    const int ecc = 2 << level;
    // 90 rows of 30 hold 2,700 codewords: a larger count is refused before it can overflow.
    const std::uint64_t total = 5 * (bytes / 6) + bytes % 6 + std::uint64_t(ecc) + 2;
    const std::uint64_t rows = (total + std::uint64_t(columns) - 1) / std::uint64_t(columns);
    if (rows < 3) return "PDF417 must have at least 3 rows. Decrease the number of columns per row.";
    if (rows > 90) return "PDF417 must have no more than 90 rows.  Increase the number of columns per row.";
    // A descriptor above 928 is no codeword: such a symbol could be drawn by no table.
    if (rows * std::uint64_t(columns) > max_codewords)
        return "PDF417 holds no more than 928 codewords. Use less data or a lower security level.";
    shape = Shape{columns, level, ecc, int(rows)};
    return nullptr;
}

std::vector<int> codewords(const unsigned char* data, std::size_t bytes, const Shape& shape) {
    const std::size_t all = std::size_t(shape.rows) * std::size_t(shape.columns);
    const std::size_t data_part = all - std::size_t(shape.ecc);
    std::vector<int> cw;
    cw.reserve(all);
    cw.push_back(int(data_part));
    cw.push_back(bytes % 6 == 0 ? latch_byte6 : latch_byte);
    std::size_t at = 0;
    for (; at + 6 <= bytes; at += 6) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < 6; ++k) v = v << 8 | data[at + k];
        int five[5];
        for (int k = 4; k >= 0; --k) {
            five[k] = int(v % 900);
            v /= 900;
        }
        cw.insert(cw.end(), five, five + 5);
    }
    for (; at < bytes; ++at) cw.push_back(data[at]);
    cw.resize(data_part, pad);

    // The remainder of data(x) x^k divided by the generator, as the standard's encoder
    // computes it; its negatives are the error-correction codewords.
    const int k = shape.ecc;
    const int* a = generator(shape.level);
    std::vector<int> e(std::size_t(k), 0);
    for (std::size_t d = 0; d < data_part; ++d) {
        const int t1 = (cw[d] + e[std::size_t(k - 1)]) % prime;
        for (int j = k - 1; j >= 1; --j) e[std::size_t(j)] = (e[std::size_t(j - 1)] + prime - t1 * a[j] % prime) % prime;
        e[0] = (prime - t1 * a[0] % prime) % prime;
    }
    for (int j = k - 1; j >= 0; --j) cw.push_back((prime - e[std::size_t(j)]) % prime);
    return cw;
}

int left_indicator(int row, const Shape& s) {
    const int base = 30 * (row / 3);
    switch (row % 3) {
    case 0: return base + (s.rows - 1) / 3;
    case 1: return base + s.level * 3 + (s.rows - 1) % 3;
    default: return base + s.columns - 1;
    }
}

int right_indicator(int row, const Shape& s) {
    const int base = 30 * (row / 3);
    switch (row % 3) {
    case 0: return base + s.columns - 1;
    case 1: return base + (s.rows - 1) / 3;
    default: return base + s.level * 3 + (s.rows - 1) % 3;
    }
}

namespace {

// Writes count modules of bits, most significant first.
unsigned char* put(unsigned char* m, std::uint32_t bits, int count) {
    for (int k = count - 1; k >= 0; --k) *m++ = static_cast<unsigned char>(bits >> k & 1);
    return m;
}

constexpr std::uint32_t start_pattern = 0x1fea8;   // 81111113: 17 modules
constexpr std::uint32_t stop_pattern = 0x3fa29;    // 711311121: 18 modules

}  // namespace

void row_modules(const std::vector<int>& cw, const Shape& s, int row, unsigned char* m) {
    const std::uint32_t* cluster = cluster_patterns[row % 3];
    m = put(m, 0, 2);
    m = put(m, start_pattern, 17);
    m = put(m, cluster[left_indicator(row, s)], 17);
    for (int k = 0; k < s.columns; ++k) m = put(m, cluster[cw[std::size_t(row * s.columns + k)]], 17);
    m = put(m, cluster[right_indicator(row, s)], 17);
    m = put(m, stop_pattern, 18);
    put(m, 0, 2);
}

}  // namespace imgforge::render::pdf417
