// Floyd-Steinberg row kernels: the worked example and flat rows, then random rows of every
// width 1-100 at every byte offset (and both nibbles at 4 bits), and rows of white paper
// with specks, against the packed-word model of floyd_model.py, whose tables are its own; the
// kernel of several rows likewise for 1-7 rows, and for 16-32 rows on both vector units; the
// error-row lengths; and two threads diffusing with different tables at once, each giving its
// serial result.
#include "ipfloyd.h"

#include "ipshared/pcfloyd.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Tables {
    std::vector<uint32_t> right = std::vector<uint32_t>(1024), below = std::vector<uint32_t>(1024);
    std::vector<uint8_t> clamp = std::vector<uint8_t>(1024);
};

Tables fixed_tables() {
    Tables t;
    EXPECT_EQ(ipFloydBuildTables(nullptr, t.right.data(), nullptr, t.below.data(), t.clamp.data()), 0);
    return t;
}

int trunc16(int v) { return v / 16; }  // C++ division rounds toward zero
uint32_t f10(int v) { return static_cast<uint32_t>(v) & 1023u; }

// Four levels 0, 85, 170, 255, as a thresholding driver would build them for the 2-bit
// kernel: the level in bits 31-30 of the sum, the error to the right in the second field.
Tables four_level_tables() {
    Tables t;
    for (int v = 0; v < 1024; ++v) {
        const int level = v < 256 ? (v + 42) / 85 : v < 512 ? 3 : 0;
        const int e = v < 256 ? v - 85 * level : 0;
        t.right[v] = f10(256 * level + 64 - v) << 22 | f10(trunc16(7 * e)) << 11;
        t.below[v] = f10(trunc16(3 * e)) << 22 | f10(trunc16(5 * e)) << 11 | f10(trunc16(e));
        t.clamp[v] = static_cast<uint8_t>(v < 256 ? v : v < 512 ? 255 : 0);
    }
    return t;
}

std::vector<uint8_t> identity_map() {
    std::vector<uint8_t> m(256);
    for (int i = 0; i < 256; ++i) m[i] = static_cast<uint8_t>(i);
    return m;
}

// Memory with byte 0 on a multiple of 4; logical byte k of a row at r is byte (r + k) ^ 3.
struct Memory {
    std::vector<uint32_t> words;
    explicit Memory(size_t bytes) : words((bytes + 3) / 4) {}
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words.data()); }
    void put(size_t row, size_t k, uint8_t v) { bytes()[(row + k) ^ 3] = v; }
};

std::intptr_t round_up(std::intptr_t v, std::intptr_t u) { return (v + u - 1) / u * u; }

// rows: the kernel of several rows in one call, exactly `width` pixels a row.
enum class Kind { bits1 = 8, bits2 = 3, nibbles = 4, rows = 9 };

// Loads the first row and runs one kernel call for each further row (Kind::rows: one call for
// them all, output rows one guard word apart); returns each row's output words and one guard
// word (0xA5A5A5A5 unless overwritten), then E[0 .. N + 3].
std::vector<unsigned char> run_rows(Kind kind, Memory& mem, size_t first, int32_t stride,
                                    int rows, int32_t width, int32_t start, const Tables& t,
                                    const std::vector<uint8_t>& maps,
                                    convpipe::ip::VectorUnit vector = convpipe::ip::vector_unit()) {
    int32_t length = 0;
    if (kind == Kind::nibbles)
        EXPECT_EQ(ipFloydErrorRowLength2(nullptr, stride, width, &length), 0);
    else if (kind == Kind::bits2)
        EXPECT_EQ(ipFloydErrorRowLength16(nullptr, stride, width, &length), 0);
    else
        EXPECT_EQ(ipFloydErrorRowLength(nullptr, stride, width, &length), 0);
    std::vector<uint32_t> error(static_cast<size_t>(length + 3) / 4);  // starts on a word
    int32_t loaded = 0;
    unsigned char* row0 = mem.bytes() + first;
    const uint8_t* second = maps.size() > 256 ? maps.data() + 256 : nullptr;
    if (kind == Kind::nibbles)
        EXPECT_EQ(ipFloydLoadTables2(nullptr, t.right.data(), t.below.data(), t.clamp.data(),
                                     &loaded, row0, error.data(), maps.data(), second, width), 0);
    else if (kind == Kind::bits2)
        EXPECT_EQ(ipFloydLoadTables16(nullptr, t.right.data(), t.below.data(), t.clamp.data(),
                                      &loaded, row0, error.data(), maps.data(), width), 0);
    else
        EXPECT_EQ(ipFloydLoadTables(nullptr, t.right.data(), t.below.data(), t.clamp.data(),
                                    &loaded, row0, error.data(), maps.data(), width), 0);
    EXPECT_EQ(loaded, 1);
    const std::intptr_t a = static_cast<std::intptr_t>(first % 4);
    const std::intptr_t lead = kind == Kind::nibbles ? 2 * a + start : a;
    const std::intptr_t unit = kind == Kind::nibbles ? 8 : 4;
    const std::intptr_t n = kind == Kind::rows ? width : round_up(width + lead, unit) - lead;
    const int bits = kind == Kind::bits2 ? 2 : 1;
    const size_t words = static_cast<size_t>((n * bits + 31) / 32);
    EXPECT_LE(n + 4, length) << "the error row is long enough";
    std::vector<unsigned char> got;
    if (kind == Kind::rows) {
        std::vector<uint32_t> out((words + 1) * static_cast<size_t>(rows - 1), 0xA5A5A5A5u);
        convpipe::ip::floyd_rows8(row0 + stride, stride, out.data(),
                                  static_cast<std::intptr_t>(4 * (words + 1)), error.data(), width,
                                  rows - 1, maps.data(), vector);
        const auto* p = reinterpret_cast<const unsigned char*>(out.data());
        got.assign(p, p + 4 * out.size());
    }
    for (int r = 1; r < rows && kind != Kind::rows; ++r) {
        std::vector<uint32_t> out(words + 1, 0xA5A5A5A5u);
        const unsigned char* next = row0 + static_cast<size_t>(r) * stride;
        if (kind == Kind::nibbles)
            ipFloydRowAsm4(nullptr, next, stride, out.data(), 0, error.data(), width, 1, nullptr,
                           nullptr, nullptr, maps.data(), second, start);
        else if (kind == Kind::bits2)
            ipFloyd3RowAsm(nullptr, next, stride, out.data(), 0, error.data(), width, 1, nullptr,
                           nullptr, nullptr, maps.data());
        else
            ipFloydRowAsm(nullptr, next, stride, out.data(), 0, error.data(), width, 1, nullptr,
                          nullptr, nullptr, maps.data());
        const auto* p = reinterpret_cast<const unsigned char*>(out.data());
        got.insert(got.end(), p, p + 4 * out.size());
    }
    const auto* e = reinterpret_cast<const unsigned char*>(error.data());
    got.insert(got.end(), e, e + n + 4);
    return got;
}

TEST(FloydRows, WorkedExampleAndFlatRows) {
    const Tables t = fixed_tables();
    const auto map = identity_map();
    // E = 127, 127, 127, 127 and a next row of 100s give 1, 0, 1, 0 and 126, 103, 110, 80.
    Memory mem(256);
    for (size_t k = 0; k < 64; ++k) mem.put(16, k, 127), mem.put(16 + 64, k, 100);
    const auto got = run_rows(Kind::bits1, mem, 16, 64, 2, 4, 0, t, map);
    uint32_t word = 0;
    std::memcpy(&word, got.data(), 4);
    EXPECT_EQ(word, 0xA0000000u);
    EXPECT_EQ(std::vector<unsigned char>(got.begin() + 9, got.begin() + 13),
              (std::vector<unsigned char>{126, 103, 110, 80}));

    // Flat 0 is all black and 255 all white, passing no error on; W = 33 ends in a word
    // holding pixel 32's bit alone.
    for (uint8_t level : {uint8_t{0}, uint8_t{255}}) {
        Memory flat(512);
        for (size_t k = 0; k < 3 * 96; ++k) flat.bytes()[k + 16] = level;
        for (size_t k = 0; k < 64; ++k) flat.put(16 + 192, k, 77);
        const auto out = run_rows(Kind::bits1, flat, 16, 96, 3, 33, 0, t, map);
        uint32_t w[3];
        std::memcpy(w, out.data(), 12);
        EXPECT_EQ(w[0], level == 0 ? 0xFFFFFFFFu : 0u);
        EXPECT_EQ(w[1], level == 0 ? 0x80000000u : 0u);
        EXPECT_EQ(w[2], 0xA5A5A5A5u);  // N = 36: two words, nothing after
        // The row folded in last is the row of 77s, untouched by errors.
        for (size_t i = 1; i <= 33; ++i) EXPECT_EQ(out[24 + i], 77) << i;
    }
}

TEST(FloydRows, ErrorRowLengths) {
    struct Case { int32_t stride, width, plain, two_bit, nibbles; };
    const Case cases[] = {
        {132, 33, 132 + 31 + 6, 132 + 15 + 6, 264 + 31 + 12},
        {64, 32, 64 + 6, 64 + 6, 128 + 12},
        {40, 1, 40 + 31 + 6, 40 + 15 + 6, 80 + 31 + 12},
        {8, 0, 8 + 6, 8 + 6, 16 + 12},
    };
    for (const Case& c : cases) {
        int32_t a = 0, b = 0, d = 0;
        EXPECT_EQ(ipFloydErrorRowLength(nullptr, c.stride, c.width, &a), 0);
        EXPECT_EQ(ipFloydErrorRowLength16(nullptr, c.stride, c.width, &b), 0);
        EXPECT_EQ(ipFloydErrorRowLength2(nullptr, c.stride, c.width, &d), 0);
        EXPECT_EQ(a, c.plain) << c.width;
        EXPECT_EQ(b, c.two_bit) << c.width;
        EXPECT_EQ(d, c.nibbles) << c.width;
    }
    int32_t v = 0;
    EXPECT_EQ(ipFloydErrorRowLength(nullptr, 8, 1, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(ipFloydErrorRowLength2(nullptr, INT32_MAX, 1, &v), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipFloydErrorRowLength(nullptr, -4, 1, &v), IPS_BAD_PARAMETER);
    uint32_t r[1024], d[1024];
    uint8_t c[1024];
    EXPECT_EQ(ipFloydBuildTables(nullptr, r, nullptr, d, nullptr), IPS_BAD_PARAMETER);
    int32_t loaded = 0;
    EXPECT_EQ(ipFloydLoadTables(nullptr, r, d, c, &loaded, nullptr, c, c, 4), IPS_BAD_PARAMETER);
    EXPECT_EQ(loaded, 0);
    // The optional fourth table: 7/16 of the error in the first field.
    uint32_t fourth[1024];
    ASSERT_EQ(ipFloydBuildTables(nullptr, r, fourth, d, c), 0);
    EXPECT_EQ(fourth[127], 55u << 22);
    EXPECT_EQ(fourth[200], f10(-24) << 22);
    EXPECT_EQ(fourth[300], 0u);
}

TEST(FloydRows, RandomRowsEqualThePackedModel) {
    testsupport::TempDir dir;
    std::mt19937 rng(2024);
    std::string manifest;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> results, scalar_too;
    const Tables fixed = fixed_tables(), four = four_level_tables();
    std::vector<uint8_t> nibble_maps(512);
    for (int b = 0; b < 256; ++b) {
        nibble_maps[b] = static_cast<uint8_t>(17 * (b >> 4));
        nibble_maps[256 + b] = static_cast<uint8_t>(17 * (b & 15));
    }
    std::vector<uint8_t> random_map(256);
    for (auto& v : random_map) v = static_cast<uint8_t>(rng());
    const int rows = 3;
    // Paper: mostly white with dark specks, so runs of white with no error left meet
    // pixels whose errors take the sums off white and back.
    for (bool paper : {false, true})
    for (Kind kind : {Kind::bits1, Kind::bits2, Kind::nibbles})
        for (int32_t width = 1; width <= 100; ++width)
            for (int a = 0; a < 4; ++a)
                for (int32_t start = 0; start < (kind == Kind::nibbles ? 2 : 1); ++start) {
                    if (paper && width % 5 != 0 && (width < 31 || width > 33)) continue;
                    const int32_t stride = static_cast<int32_t>(round_up(width + 48, 4)) + 16;
                    Memory mem(static_cast<size_t>(stride) * (rows + 1) + 64);
                    for (size_t i = 0; i < mem.words.size() * 4; ++i)
                        mem.bytes()[i] = static_cast<uint8_t>(paper && rng() % 8 != 0 ? 255 : rng());
                    const size_t first = 16 + static_cast<size_t>(a);
                    const auto& maps = kind == Kind::nibbles ? nibble_maps
                                       : width % 2 != 0 && kind == Kind::bits1 && !paper ? random_map
                                                                                        : identity_map();
                    const std::string name = std::string(paper ? "paper_" : "") + std::to_string(int(kind)) +
                                             "_" + std::to_string(width) + "_" + std::to_string(a) + "_" +
                                             std::to_string(start);
                    const auto got = run_rows(kind, mem, first, stride, rows, width, start,
                                              kind == Kind::bits2 ? four : fixed, maps);
                    manifest += name + " " + std::to_string(int(kind)) + " " + std::to_string(width) +
                                " " + std::to_string(a) + " " + std::to_string(start) + " " +
                                std::to_string(stride) + " " + std::to_string(rows) + " " +
                                std::to_string(first) + "\n";
                    testsupport::write_file(dir / (name + ".mem"),
                                            std::vector<unsigned char>(mem.bytes(), mem.bytes() + 4 * mem.words.size()));
                    testsupport::write_file(dir / (name + ".map"), std::vector<unsigned char>(maps.begin(), maps.end()));
                    results.emplace_back(name, got);
                }
    // Several rows in one call: every count of lanes and every lane finishing a partial word,
    // at every byte offset; an odd stride gives rows of different alignments. 16 rows and more
    // go 16 at a time to the vector unit (the rest to the scalar lanes), which must give the
    // scalar unit's bytes: both are held to the model, over widths that leave the vector
    // lanes no step with all of them inside the row, and widths that do.
    const std::vector<int> few_rows = {2, 3, 4, 5, 6, 7, 8}, many_rows = {17, 20, 33};
    for (bool paper : {false, true})
        for (int32_t width : {1, 5, 31, 32, 33, 64, 65, 97, 100, 130, 223, 256})
            for (int rows_in : width > 130 || width % 32 == 1 ? many_rows : few_rows)
                for (int a = 0; a < 4; ++a) {
                    const bool odd = width % 2 != 0 && a == 1;
                    const int32_t stride =
                        static_cast<int32_t>(round_up(width + 48, 4)) + 16 + (odd ? 1 : 0);
                    Memory mem(static_cast<size_t>(stride) * (rows_in + 1) + 64);
                    for (size_t i = 0; i < mem.words.size() * 4; ++i)
                        mem.bytes()[i] = static_cast<uint8_t>(paper && rng() % 8 != 0 ? 255 : rng());
                    const size_t first = 16 + static_cast<size_t>(a);
                    const auto& maps = width % 2 != 0 && !paper ? random_map : identity_map();
                    const std::string name = std::string(paper ? "paper_" : "") + "rows_" +
                                             std::to_string(width) + "_" + std::to_string(rows_in) +
                                             "_" + std::to_string(a);
                    results.emplace_back(
                        name, run_rows(Kind::rows, mem, first, stride, rows_in, width, 0, fixed, maps));
                    if (rows_in > 16)
                        scalar_too.emplace_back(
                            name, run_rows(Kind::rows, mem, first, stride, rows_in, width, 0, fixed,
                                           maps, convpipe::ip::VectorUnit::scalar));
                    manifest += name + " 9 " + std::to_string(width) + " " + std::to_string(a) + " 0 " +
                                std::to_string(stride) + " " + std::to_string(rows_in) + " " +
                                std::to_string(first) + "\n";
                    testsupport::write_file(dir / (name + ".mem"),
                                            std::vector<unsigned char>(mem.bytes(), mem.bytes() + 4 * mem.words.size()));
                    testsupport::write_file(dir / (name + ".map"), std::vector<unsigned char>(maps.begin(), maps.end()));
                }
    testsupport::write_file(dir / "manifest.txt", std::vector<unsigned char>(manifest.begin(), manifest.end()));
    const auto script = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/ipshared/floyd_model.py";
    std::string out;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + dir.path().string(), &out), 0) << out;
    for (const auto& [name, got] : results)
        EXPECT_EQ(got, testsupport::read_file(dir / (name + ".exp"))) << name;
    for (const auto& [name, got] : scalar_too)
        EXPECT_EQ(got, testsupport::read_file(dir / (name + ".exp"))) << name << ", scalar unit";
}

// A page diffused on the calling thread with the given tables, row by row or (several) in one
// call of the kernel of several rows.
std::vector<uint32_t> diffuse_page(const Tables& t, const std::vector<unsigned char>& page,
                                   int32_t width, int32_t height, std::atomic<int>* ready,
                                   bool several = false) {
    const auto map = identity_map();
    const int32_t stride = static_cast<int32_t>(round_up(width + 64, 4));
    Memory mem(static_cast<size_t>(stride) * (height + 2) + 64);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            mem.put(16 + static_cast<size_t>(y) * stride, static_cast<size_t>(x), page[static_cast<size_t>(y) * width + x]);
    int32_t length = 0;
    EXPECT_EQ(ipFloydErrorRowLength(nullptr, stride, width, &length), 0);
    std::vector<uint32_t> error(static_cast<size_t>(length + 3) / 4);
    const size_t words = static_cast<size_t>(width + 31) / 32;
    std::vector<uint32_t> out(words * static_cast<size_t>(height));
    int32_t loaded = 0;
    if (ready) {
        ready->fetch_add(1);
        while (ready->load() < 2) std::this_thread::yield();
    }
    EXPECT_EQ(ipFloydLoadTables(nullptr, t.right.data(), t.below.data(), t.clamp.data(), &loaded,
                                mem.bytes() + 16, error.data(), map.data(), width), 0);
    if (several) {
        convpipe::ip::floyd_rows8(mem.bytes() + 16 + static_cast<size_t>(stride), stride,
                                  out.data(), static_cast<std::intptr_t>(4 * words), error.data(),
                                  width, height, map.data());
        return out;
    }
    for (int32_t y = 1; y <= height; ++y) {
        ipFloydRowAsm(nullptr, mem.bytes() + 16 + static_cast<size_t>(y) * stride, stride,
                      out.data() + words * static_cast<size_t>(y - 1), 0, error.data(), width, 1,
                      nullptr, nullptr, nullptr, map.data());
        if (y % 8 == 0) std::this_thread::yield();
    }
    return out;
}

TEST(FloydRows, TwoThreadsWithDifferentTablesGiveTheirSerialResults) {
    const int32_t width = 256, height = 200;  // a multiple of 32: no stray word per row
    std::mt19937 rng(9);
    std::vector<unsigned char> page(static_cast<size_t>(width) * height);
    for (auto& p : page) p = static_cast<unsigned char>(rng());
    const Tables fixed = fixed_tables();
    Tables plain;  // a threshold at 128 that passes no error on
    for (int v = 0; v < 1024; ++v) {
        plain.right[v] = (v >= 128 && v < 512) ? 0xFFC00000u : 0u;
        plain.clamp[v] = static_cast<uint8_t>(v < 256 ? v : v < 512 ? 255 : 0);
    }
    const auto want_fixed = diffuse_page(fixed, page, width, height, nullptr);
    const auto want_plain = diffuse_page(plain, page, width, height, nullptr);
    ASSERT_NE(want_fixed, want_plain);
    for (int round = 0; round < 4; ++round) {
        std::atomic<int> ready{0};
        std::vector<uint32_t> got_fixed, got_plain;
        // Rounds 2 and 3 through the kernel of several rows, on the same working tables.
        const bool several = round >= 2;
        std::thread a([&] { got_fixed = diffuse_page(fixed, page, width, height, &ready, several); });
        std::thread b([&] { got_plain = diffuse_page(plain, page, width, height, &ready, several); });
        a.join();
        b.join();
        EXPECT_EQ(got_fixed, want_fixed) << round;
        EXPECT_EQ(got_plain, want_plain) << round;
    }
}

}  // namespace
