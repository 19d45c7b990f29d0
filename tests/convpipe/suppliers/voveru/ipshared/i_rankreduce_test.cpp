// Rank-order reduction by 2, 4, 8 and 16 through the wrappers, the framed drivers and the
// named row kernels, judged by a NumPy model of the rule (rankreduce_model.py): every
// threshold at every level, the one-pass any and all cascades and the two-pass mixed
// ones, over widths that end inside a word and a kernel group with remainder columns and
// rows, each case run on the 64-bit kernels (aligned rasters) and again on the portable
// ones (wide kernels off), which must agree bit for bit; nothing may be set outside the
// output's image. Then the 64-bit kernels row by row against the portable ones, the column
// functions' bits and the refusals of the drivers.
#include "ipw_state.h"
#include "ip_convtables.h"
#include "ipkernelunit.h"
#include "iprankreduce.h"
#include "pixr_pageops.h"
#include "pixr_rasterop.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;

uint32_t* framed_row(const PixrBody& b, int32_t y) {
    return reinterpret_cast<uint32_t*>(b.framedOrigin + static_cast<intptr_t>(y) * b.stride);
}

// Image pixel (x, y) of a raster with a 32-pixel frame.
bool pixel(const PixrBody& b, int32_t x, int32_t y) {
    return framed_row(b, y + 32)[(x + 32) / 32] >> (31 - (x + 32) % 32) & 1;
}

// Noise of the density, with solid and empty boxes unless the page is nearly empty or
// nearly full, so that blocks of every size come out all set, all clear, and all but one.
std::vector<unsigned char> page(int32_t w, int32_t h, double density, std::mt19937& rng) {
    std::bernoulli_distribution on(density);
    std::vector<unsigned char> v(static_cast<std::size_t>(w) * h);
    for (auto& p : v) p = on(rng) ? 1 : 0;
    const bool boxes = density > 0.01 && density < 0.99;
    for (int box = 0; boxes && box < 2 + w * h / 400; ++box) {
        const int32_t bx = static_cast<int32_t>(rng() % static_cast<unsigned>(w));
        const int32_t by = static_cast<int32_t>(rng() % static_cast<unsigned>(h));
        const int32_t bw = 1 + static_cast<int32_t>(rng() % 40), bh = 1 + static_cast<int32_t>(rng() % 40);
        const unsigned char fill = box % 2 ? 1 : 0;
        for (int32_t y = by; y < std::min(h, by + bh); ++y)
            for (int32_t x = bx; x < std::min(w, bx + bw); ++x) v[static_cast<std::size_t>(y) * w + x] = fill;
    }
    return v;
}

const unsigned char* pixr_image(const PixrBody& b) { return b.framedOrigin + 32 * intptr_t{b.stride} + 4; }

Pixr* raster_of(IPWState* st, int32_t w, int32_t h, const std::vector<unsigned char>& v) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, 1, 300 << 16, 300 << 16, 32, &p), 0);
    if (!p) return nullptr;
    const PixrBody& b = p->u.body;
    std::memset(b.framedOrigin, 0, static_cast<std::size_t>(b.stride) * static_cast<std::size_t>(h + 64));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (v[static_cast<std::size_t>(y) * w + x])
                framed_row(b, y + 32)[(x + 32) / 32] |= 0x80000000u >> ((x + 32) % 32);
    return p;
}

std::vector<unsigned char> pixels_of(const PixrBody& b) {
    std::vector<unsigned char> v;
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x) v.push_back(pixel(b, x, y) ? 1 : 0);
    return v;
}

// Set pixels of the framed area outside the image (the frame, the right edge).
long outside_set(const PixrBody& b) {
    long n = 0;
    for (int32_t y = 0; y < b.height + 64; ++y)
        for (int32_t x = 0; x < b.width + 64; ++x) {
            const bool inside = y >= 32 && y < b.height + 32 && x >= 32 && x < b.width + 32;
            if (!inside && (framed_row(b, y)[x / 32] >> (31 - x % 32) & 1)) ++n;
        }
    return n;
}

IPErrorCode reduce(IPWState* st, Pixr* src, int levels, const int32_t* t, bool cascade, Pixr** out) {
    if (cascade) return pixrReduceRankCascade(st, src, t[0], t[1], t[2], t[3], out);
    switch (levels) {
        case 1: return pixrReduceRank1(st, src, t[0], out);
        case 2: return pixrReduceRank2(st, src, t[0], t[1], out);
        case 3: return pixrReduceRank3(st, src, t[0], t[1], t[2], out);
        default: return pixrReduceRank4(st, src, t[0], t[1], t[2], t[3], out);
    }
}

struct Results {
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> got;
};

TEST(RankReduce, EveryThresholdAndLevelAgreesWithNumPy) {
    State s;
    std::mt19937 rng(1310);
    Results r;
    std::vector<std::vector<int32_t>> sets[5];
    // Every threshold at every level up to three; by 16 the one-pass cascades, the mixed
    // ones the callers use and a later 0 (all four at a fixed depth).
    for (int32_t a = 1; a <= 4; ++a) {
        sets[1].push_back({a, 0, 0, 0});
        for (int32_t b = 0; b <= 4; ++b) {
            sets[2].push_back({a, b, 0, 0});
            for (int32_t c = 1; c <= 4; ++c) sets[3].push_back({a, b == 0 ? 2 : b, c, 0});
        }
    }
    sets[4] = {{1, 1, 1, 1}, {4, 4, 4, 4}, {2, 2, 2, 2}, {3, 3, 3, 3}, {1, 1, 4, 4},
               {4, 4, 4, 1}, {1, 1, 1, 2}, {1, 2, 3, 4}, {4, 0, 4, 0}, {1, 1, 1, 4}};
    const int32_t out_widths[] = {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 129, 300};
    int n = 0;
    for (int levels = 1; levels <= 4; ++levels) {
        const int32_t f = 1 << levels;
        for (const auto& t : sets[levels])
            for (int32_t ow : out_widths) {
                if (levels >= 3 && ow % 16 != 1 && ow != 32 && ow != 64) continue;
                const int32_t rem = (ow + static_cast<int32_t>(t[0])) % 2 ? f - 1 : 0;
                const int32_t w = ow * f + rem, h = 3 * f + (f - 1 - rem);
                // Near-empty and near-full pages put a lone pixel or a lone hole in a block.
                const double densities[] = {0.002, 0.3, 0.8, 0.998};
                const auto v = page(w, h, densities[n % 4], rng);
                Pixr* src = raster_of(s.st, w, h, v);
                ASSERT_NE(src, nullptr);
                int unit = 0;
                ASSERT_EQ(ipChooseKernelUnit(s.st, reinterpret_cast<intptr_t>(pixr_image(src->u.body)),
                                             src->u.body.stride, 0, 0, &unit), 0);
                ASSERT_EQ(unit, 32) << "the source must take the 64-bit kernels";
                // The fixed-depth wrapper; the cascade too where no threshold ends it early.
                const bool no_zero = t[1] != 0 && t[2] != 0 && t[3] != 0;
                for (bool cascade : {false, true}) {
                    if (cascade && !(levels == 4 && no_zero)) continue;
                    const std::string name = "c" + std::to_string(n++);
                    SCOPED_TRACE(name + ": " + std::to_string(w) + " x " + std::to_string(h) + ", levels " +
                                 std::to_string(levels) + ", t " + std::to_string(t[0]) + std::to_string(t[1]) +
                                 std::to_string(t[2]) + std::to_string(t[3]) + (cascade ? " cascade" : ""));
                    Pixr* out = nullptr;
                    ASSERT_EQ(reduce(s.st, src, levels, t.data(), cascade, &out), 0);
                    EXPECT_EQ(out->u.body.width, w >> levels);
                    EXPECT_EQ(out->u.body.height, h >> levels);
                    EXPECT_EQ(outside_set(out->u.body), 0) << "set pixels outside the image";
                    // The same source on the portable kernels: the output made with the
                    // option off has 4-byte strides, so every pass runs them.
                    ASSERT_EQ(ipwSetWideKernels(s.st, 0), 0);
                    Pixr* portable = nullptr;
                    const IPErrorCode rc = reduce(s.st, src, levels, t.data(), cascade, &portable);
                    ASSERT_EQ(ipwSetWideKernels(s.st, 1), 0);
                    ASSERT_EQ(rc, 0);
                    EXPECT_EQ(pixels_of(portable->u.body), pixels_of(out->u.body)) << "64-bit and portable differ";
                    EXPECT_EQ(outside_set(portable->u.body), 0) << "portable: set pixels outside the image";
                    pixrDestroy(s.st, &portable);
                    testsupport::write_file(r.dir / (name + ".src"), v);
                    r.manifest += "case " + name + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                                  std::to_string(levels) + " " + std::to_string(t[0]) + " " + std::to_string(t[1]) +
                                  " " + std::to_string(t[2]) + " " + std::to_string(t[3]) + "\n";
                    r.got.emplace_back(name, pixels_of(out->u.body));
                    pixrDestroy(s.st, &out);
                }
                pixrDestroy(s.st, &src);
            }
    }
    testsupport::write_file(r.dir / "manifest.txt", std::vector<unsigned char>(r.manifest.begin(), r.manifest.end()));
    const auto script = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/ipshared/rankreduce_model.py";
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + r.dir.path().string()), 0);
    ASSERT_GT(r.got.size(), 500u);
    for (const auto& [name, got] : r.got) EXPECT_EQ(got, testsupport::read_file(r.dir / (name + ".exp"))) << name;
}

// Each 64-bit kernel against its portable twin on single rows with noise past the width:
// the same pixels below W; past W, the pixels whose source byte still holds pixels below S
// follow the source as the portable ones do, every later one of the eight bytes written is
// 0, and nothing is written past them. Widths end in and on 32-bit and 64-bit words and in
// every place of the 2 to 8 words of a last group.
TEST(RankReduce, Kernels64AgainstPortable) {
    State s;
    std::vector<uint32_t> tables[3][4];
    for (auto& set : tables)
        for (auto& t : set) t.assign(256, 0);
    ASSERT_EQ(ipBuildMidTables2(s.st, tables[0][0].data(), tables[0][1].data(), tables[0][2].data(),
                                tables[0][3].data()), 0);
    ASSERT_EQ(ipBuildMidTables4(s.st, tables[1][0].data(), tables[1][1].data(), tables[1][2].data(),
                                tables[1][3].data()), 0);
    ASSERT_EQ(ipBuildMidTables8(s.st, tables[2][0].data(), tables[2][1].data(), tables[2][2].data(),
                                tables[2][3].data()), 0);
    using Row64 = decltype(&ipRankRow2xAnyMM);
    using Row32 = decltype(&ipRankRow2xAny);
    struct Case { const char* what; int factor; Row64 wide; Row32 portable; IPRankColumn column; };
    const Case cases[] = {
        {"2x any", 2, ipRankRow2xAnyMM, ipRankRow2xAny, nullptr},
        {"2x two", 2, ipRankRow2xTwoMM, ipRankRow2xTwo, nullptr},
        {"2x three", 2, ipRankRow2xThreeMM, ipRankRow2xThree, nullptr},
        {"2x all", 2, ipRankRow2xAllMM, ipRankRow2xAll, nullptr},
        {"4x any", 4, ipRankRow4xAnyMM, ipRankRow4xAny, nullptr},
        {"4x all", 4, ipRankRow4xAllMM, ipRankRow4xAll, nullptr},
        {"8x any", 8, ipRankRow8xAnyMM, nullptr, ipRankCol8Any},
        {"8x all", 8, ipRankRow8xAllMM, nullptr, ipRankCol8All},
    };
    std::mt19937 rng(1330);
    for (const Case& c : cases)
        // Past 256 output pixels the factor-2 kernels make whole blocks of four words.
        for (int32_t w = 1; w <= 1100; w += w < 70 ? 1 : w < 200 ? 7 : 97)
            for (double density : {0.5, 0.97, 0.003}) {
                SCOPED_TRACE(std::string(c.what) + ", width " + std::to_string(w) + ", density " +
                             std::to_string(density));
                const int f = c.factor;
                const int32_t sw = f * w;
                const int32_t stride = (sw + 63) / 64 * 8 + 32;  // room for noise past S
                std::vector<uint32_t> src(static_cast<std::size_t>(stride / 4 * f));
                std::bernoulli_distribution on(density);
                for (auto& word : src)
                    for (int b = 0; b < 32; ++b) word = word << 1 | (on(rng) ? 1u : 0u);
                const intptr_t lo64 = 8 * ((intptr_t{w} - 1) / 64), lo32 = 4 * ((intptr_t{w} - 1) / 32);
                std::vector<uint32_t> wide(static_cast<std::size_t>(lo64 / 4 + 6), 0xABABABABu);
                std::vector<uint32_t> port(static_cast<std::size_t>(lo32 / 4 + 1), 0);
                c.wide(s.st, src.data(), sw, stride, wide.data(), lo64, f * lo64, 8 * ((intptr_t{sw} - 1) / 64), 0);
                const intptr_t lf32 = 4 * ((intptr_t{sw} - 1) / 32);
                const uint32_t* table = tables[f == 2 ? 0 : f == 4 ? 1 : 2][3].data();
                if (c.portable)
                    c.portable(s.st, src.data(), stride, port.data(), lo32, f * lo32, lf32, table);
                else
                    ipRankRow8x(s.st, src.data(), stride, port.data(), lo32, f * lo32, lf32, table, c.column);
                auto bit = [](const std::vector<uint32_t>& v, int32_t p) { return v[std::size_t(p / 32)] >> (31 - p % 32) & 1; };
                const int32_t last_byte = (sw - 1) / 8;
                for (int32_t p = 0; p < 8 * (lo64 + 8); ++p) {
                    const bool follows = p < w || (f * p) / 8 <= last_byte;
                    ASSERT_EQ(bit(wide, p), follows ? bit(port, p) : 0u) << "pixel " << p;
                }
                for (std::size_t k = std::size_t(lo64 / 4 + 2); k < wide.size(); ++k)
                    ASSERT_EQ(wide[k], 0xABABABABu) << "written past the last output word";
            }
}

// The column functions' result bits, and the two-pixel blocks of the factor-2 kernels.
TEST(RankReduce, KernelBits) {
    std::vector<uint32_t> rows(16, 0xFFFFFFFFu);
    const int32_t stride = 4;
    EXPECT_EQ(ipRankCol16All(nullptr, rows.data(), stride), 0xC0000000u);
    rows[5] &= ~(0x80000000u >> 20);
    EXPECT_EQ(ipRankCol16All(nullptr, rows.data(), stride), 0x80000000u);
    EXPECT_EQ(ipRankCol16Any(nullptr, rows.data(), stride), 0xC0000000u);
    rows[5] = 0xFFFFFFFFu;
    rows[15] &= ~(0x80000000u >> 3);  // a hole in the last of the sixteen rows
    EXPECT_EQ(ipRankCol16All(nullptr, rows.data(), stride), 0x40000000u);
    rows[15] = 0xFFFFFFFFu;
    rows[7] &= ~0x00000001u;  // and in the eighth row, the last of an 8 x 8 block
    EXPECT_EQ(ipRankCol8All(nullptr, rows.data(), stride), 0x80808000u);
    std::fill(rows.begin(), rows.end(), 0u);
    EXPECT_EQ(ipRankCol16Any(nullptr, rows.data(), stride), 0u);
    rows[15] = 0x00000001u;  // only pixel 31 of the last row
    EXPECT_EQ(ipRankCol16Any(nullptr, rows.data(), stride), 0x40000000u);
    EXPECT_EQ(ipRankCol8Any(nullptr, rows.data(), stride), 0u) << "row 15 lies past 8 rows";
    rows[7] = 0x00000001u;
    EXPECT_EQ(ipRankCol8Any(nullptr, rows.data(), stride), 0x00000080u);
    std::fill(rows.begin(), rows.end(), 0xFF00FF00u);
    EXPECT_EQ(ipRankCol8All(nullptr, rows.data(), stride), 0x80008000u);

    // A block with pixels (0, 0) and (1, 1) set, in the first output pixel.
    State s;
    uint32_t t0[256], t1[256], t2[256], t3[256];
    ASSERT_EQ(ipBuildMidTables2(s.st, t0, t1, t2, t3), 0);
    const uint32_t src[2] = {0x80000000u, 0x40000000u};  // rows 4 bytes apart
    struct Case { const char* what; decltype(&ipRankRow2xAny) kernel; uint32_t want; };
    const Case cases[] = {
        {"any", ipRankRow2xAny, 0x80000000u},
        {"two", ipRankRow2xTwo, 0x80000000u},
        {"three", ipRankRow2xThree, 0u},
        {"all", ipRankRow2xAll, 0u},
    };
    for (const Case& c : cases) {
        uint32_t out = 0x12345678u;
        c.kernel(s.st, src, 4, &out, 0, 0, 0, t3);
        EXPECT_EQ(out, c.want) << c.what;
    }
}

// The row drivers reduce nothing for an empty output and answer 1 without an allocator.
TEST(RankReduce, DriverEdgesAndRefusals) {
    State s;
    uint32_t out[4] = {7, 7, 7, 7};
    const uint32_t src[64] = {};
    EXPECT_EQ(ipReduceRank2x(s.st, out, 0, 1, 4, src, 0, 4, 1), 0);
    EXPECT_EQ(ipReduceRank16x(s.st, out, 1, 0, 4, src, 16, 0, 4, 1, 2, 3, 4), 0);
    EXPECT_EQ(out[0], 7u) << "nothing written";
    EXPECT_EQ(ipReduceRank2x(nullptr, out, 1, 1, 4, src, 2, 4, 1), 1);
    EXPECT_EQ(ipReduceRank4x(nullptr, out, 1, 1, 4, src, 4, 4, 4, 1, 2), 1);
    EXPECT_EQ(ipReduceRank8x(nullptr, out, 1, 1, 4, src, 8, 8, 4, 1, 2, 1), 1);
}

}  // namespace
