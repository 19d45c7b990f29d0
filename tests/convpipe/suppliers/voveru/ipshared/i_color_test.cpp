// Unchecked colour routines: the single-colour L*u*v* and L*a*b* conversions against a
// NumPy float64 model (color_model.py) over the 16 x 16 x 16 grid and several white
// points, the white-point rules, the single-colour inverse against the model over a grid
// of codes with its known values, the plane transforms' refusals, and the byte-permute
// blocks of the chroma mask and the 8-bit palette rows against plain loops.
#include "ipshared/i_color.h"
#include "ipshared/i_vector.h"
#include "ipshared/i_vecrows.h"

#include "../ridozo/raster_pixels.h"
#include "ipw_state.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;

// Compares colour conversions and vector kernels with independent references. The colour tests
// write their inputs and a manifest into a temporary directory, let color_model.py compute the
// expected values there, and compare; known colours and refusals are checked without the model.
// The kernel tests need no Python: they run random data through the vector code and through a
// plain loop or lookup, and skip when the machine lacks the unit. Random generators have fixed
// seeds, so a failure repeats.
template <class T>
std::vector<unsigned char> bytes_of(const std::vector<T>& v) {
    std::vector<unsigned char> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

std::vector<double> doubles_of(const std::vector<unsigned char>& b) {
    // Rounds down to whole doubles, so a truncated file gives a shorter vector, which the caller's
    // size check catches.
    std::vector<double> v(b.size() / sizeof(double));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(double));
    return v;
}

struct White { const char* what; double x, y, z; };
// Three zeros ask for the routine's own default white. The given L*u*v* white is on a scale where
// Y is 1.
const White luv_whites[] = {{"default", 0, 0, 0}, {"D65-like", 0.9505, 1.0, 1.089}};
// The L*a*b* white is in the units of the RGB values: the default suits a 0-to-100 scale.
const White lab_whites[] = {{"default", 0, 0, 0}, {"255 scale", 245.8, 255.0, 210.35}};

TEST(CieSingleColours, EqualTheNumpyModelOverTheGrid) {
    State s;
    testsupport::TempDir dir;
    std::vector<int32_t> grid;
    // 17 * 15 = 255, so 16 levels reach both ends of the range, giving 4096 colours.
    for (int r = 0; r < 16; ++r)
        for (int g = 0; g < 16; ++g)
            for (int b = 0; b < 16; ++b) grid.insert(grid.end(), {17 * r, 17 * g, 17 * b});
    std::ofstream manifest(dir / "manifest.txt");
    struct Run { std::string name; std::vector<double> got; };
    std::vector<Run> runs;
    // The conditional yields an array only while both tables have the same length; a row added to
    // just one of them would stop this loop from compiling.
    for (const bool is_luv : {true, false})
        for (const White& w : is_luv ? luv_whites : lab_whites) {
            LuvWhite luv{};
            LabWhite lab{};
            ASSERT_EQ(is_luv ? ipLuvSetWhitePoint(s.st, w.x, w.y, w.z, &luv)
                             : ipLabSetWhitePoint(s.st, w.x, w.y, w.z, &lab),
                      0);
            // The name also names the files, so it must be unique. It only tells a default from a
            // given white, and a second given white for the same space would overwrite the first.
            Run run{std::string(is_luv ? "luv_" : "lab_") + (w.x ? "given" : "default"), {}};
            for (std::size_t i = 0; i < grid.size(); i += 3) {
                double v[3] = {};
                ASSERT_EQ(is_luv ? ipRGBToLuv(s.st, grid[i], grid[i + 1], grid[i + 2], &luv, &v[0], &v[1], &v[2])
                                 : ipRGBToLab(s.st, grid[i], grid[i + 1], grid[i + 2], &lab, &v[0], &v[1], &v[2]),
                          0);
                run.got.insert(run.got.end(), v, v + 3);
            }
            testsupport::write_file(dir / (run.name + ".src"), bytes_of(grid));
            // The stream prints six significant digits, so a white point with more digits would
            // reach the model rounded.
            manifest << run.name << (is_luv ? " luv " : " lab ") << w.x << ' ' << w.y << ' ' << w.z << '\n';
            runs.push_back(run);
        }
    // The model reads the manifest from disk, so it must be flushed and closed first.
    manifest.close();
    // No results are passed in, because doubles need a tolerance; the loop below does the
    // comparison from the .exp files.
    rastertest::expect_model_agrees("color_model.py", dir, {});
    for (const Run& run : runs) {
        const std::vector<double> want = doubles_of(testsupport::read_file(dir / (run.name + ".exp")));
        ASSERT_EQ(want.size(), run.got.size()) << run.name;
        long off = 0;
        // Written as a negated <= so that a NaN counts as off; a plain > would let it pass.
        for (std::size_t i = 0; i < want.size(); ++i)
            if (!(std::fabs(want[i] - run.got[i]) <= 1e-9)) ++off;
        EXPECT_EQ(off, 0) << run.name;
    }
}

TEST(CieSingleColours, WhiteAndBlackAndTheWhitePoints) {
    State s;
    LuvWhite luv{};
    ASSERT_EQ(ipLuvSetWhitePoint(s.st, 0, 0, 0, &luv), 0);
    EXPECT_EQ(luv.whiteY, 1.0);
    // The default white is X = 0.964, Y = 1, Z = 0.8246, so the divisor X + 15Y + 3Z is 18.4378,
    // u' is about 0.2091 and v' about 0.4881.
    EXPECT_DOUBLE_EQ(luv.whiteU, 4 * 0.964 / (0.964 + 15 + 3 * 0.8246));
    EXPECT_DOUBLE_EQ(luv.whiteV, 9 / (0.964 + 15 + 3 * 0.8246));
    // Starts at -1, so an output that is never written cannot pass for a zero.
    double l = -1, u = -1, v = -1;
    ASSERT_EQ(ipRGBToLuv(s.st, 255, 255, 255, &luv, &l, &u, &v), 0);
    EXPECT_NEAR(l, 100, 1e-9);
    EXPECT_NEAR(u, 0, 0.05);  // the default white lies a little off the matrix's white
    EXPECT_NEAR(v, 0, 0.05);
    ASSERT_EQ(ipRGBToLuv(s.st, 0, 0, 0, &luv, &l, &u, &v), 0);  // D = 0: u' = v' = 0
    EXPECT_EQ(l, 0);
    EXPECT_EQ(u, 0);
    EXPECT_EQ(v, 0);

    LabWhite lab{};
    ASSERT_EQ(ipLabSetWhitePoint(s.st, 0, 0, 0, &lab), 0);
    EXPECT_EQ(lab.whiteZ, 82.49);
    EXPECT_EQ(lab.whiteX, 96.42);
    EXPECT_EQ(lab.whiteY, 100.0);
    ASSERT_EQ(ipRGBToLab(s.st, 0, 0, 0, &lab, &l, &u, &v), 0);  // every ratio on the line
    EXPECT_NEAR(l, 0, 1e-12);
    EXPECT_NEAR(u, 0, 1e-12);
    EXPECT_NEAR(v, 0, 1e-12);
    // On the 0-to-255 scale of the RGB input the white must match that scale for pure white to
    // come out near L* = 100.
    ASSERT_EQ(ipLabSetWhitePoint(s.st, 245.8, 255, 210.35, &lab), 0);
    ASSERT_EQ(ipRGBToLab(s.st, 255, 255, 255, &lab, &l, &u, &v), 0);
    EXPECT_NEAR(l, 100, 0.01);
    struct Partial { double x, y, z; };
    // Zero means the default only when all three are zero; a zero beside a nonzero coordinate is
    // refused.
    for (const Partial p : {Partial{96.42, 0, 82.49}, Partial{0, 100, 0}, Partial{0, 0, 1}}) {
        const LabWhite before = lab;
        EXPECT_EQ(ipLabSetWhitePoint(s.st, p.x, p.y, p.z, &lab), IPS_BAD_PARAMETER);
        EXPECT_EQ(std::memcmp(&before, &lab, sizeof lab), 0) << "a refused point changes nothing";
    }
    EXPECT_EQ(ipLabSetWhitePoint(s.st, 0, 0, 0, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(ipLuvSetWhitePoint(s.st, 0, 0, 0, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(ipRGBToLuv(s.st, 1, 2, 3, &luv, &l, nullptr, &v), IPW_NULL_POINTER);
    EXPECT_EQ(ipRGBToLab(s.st, 1, 2, 3, nullptr, &l, &u, &v), IPW_NULL_POINTER);
    size_t size = 0;
    EXPECT_EQ(ipColorRecordSize(s.st, &size), 0);
    EXPECT_EQ(size, 3 * sizeof(double));
    EXPECT_EQ(ipLuvRecordSize(s.st, &size), 0);
    EXPECT_EQ(size, 3 * sizeof(double));
    EXPECT_EQ(ipColorRecordSize(s.st, nullptr), IPW_NULL_POINTER);
    // The free routines let a null record or state pass.
    EXPECT_EQ(ipLuvFree(s.st, nullptr), 0);
    EXPECT_EQ(ipLabFree(nullptr, &lab), 0);
}

TEST(CieSingleColours, LabCodesBackToRgbEqualTheModel) {
    // Codes of 128 for a and b are the neutral middle. With L code 255 read as L* = 100, code 128
    // is about 50.2; ((50.2 + 16) / 116)^3 is about 0.186, and 255 times that gives 47.
    struct Known { uint8_t l, a, b, r, g, bl; };
    for (const Known k : {Known{255, 128, 128, 255, 254, 255}, Known{0, 128, 128, 0, 0, 0},
                          Known{128, 128, 128, 47, 47, 47}}) {
        // Starts at 1 so that the black case proves the zeros were written.
        uint8_t r = 1, g = 1, b = 1;
        ASSERT_EQ(ipLabToRGB(nullptr, k.l, k.a, k.b, &r, &g, &b), 0);
        // Compared as int because gtest prints uint8_t values as characters.
        EXPECT_EQ(std::vector<int>({r, g, b}), std::vector<int>({k.r, k.g, k.bl})) << int(k.l);
    }
    testsupport::TempDir dir;
    std::vector<unsigned char> codes, got;
    // Steps of 5 hit both 0 and 255, which makes 52 values per axis and 140608 colours.
    for (int l = 0; l < 256; l += 5)
        for (int a = 0; a < 256; a += 5)
            for (int b = 0; b < 256; b += 5) {
                codes.insert(codes.end(), {uint8_t(l), uint8_t(a), uint8_t(b)});
                uint8_t rgb[3];
                ASSERT_EQ(ipLabToRGB(nullptr, uint8_t(l), uint8_t(a), uint8_t(b), &rgb[0], &rgb[1], &rgb[2]), 0);
                got.insert(got.end(), rgb, rgb + 3);
            }
    testsupport::write_file(dir / "codes.src", codes);
    std::ofstream(dir / "manifest.txt") << "codes labtorgb\n";
    rastertest::expect_model_agrees("color_model.py", dir, {{"codes", got}});
    uint8_t r = 0;
    EXPECT_EQ(ipLabToRGB(nullptr, 1, 2, 3, &r, &r, nullptr), IPW_NULL_POINTER);
}

TEST(LabPlanes, RefuseMissingPlanesAndAMissingState) {
    State s;
    std::vector<uint8_t> plane(64, 0);
    uint8_t* p = plane.data();
    // Both directions share one signature and must follow the same rules.
    for (auto run : {ipLabBuildForwardTables, ipLabBuildInverseTables}) {
        EXPECT_EQ(run(s.st, p, nullptr, p, 16, 16, 4, 4, p, p, p), IPS_BAD_PARAMETER);
        // A missing state is reported as a memory error, not as a bad parameter.
        EXPECT_EQ(run(nullptr, p, p, p, 16, 16, 4, 4, p, p, p), IPS_NO_MEMORY);
        // An empty image is a success, not a refusal.
        EXPECT_EQ(run(s.st, p, p, p, 16, 16, 0, 0, p, p, p), 0);
    }
}

TEST(ChromaMaskRows, EveryKernelUnitEqualsThePlainLoop) {
    using convpipe::ip::KernelUnit;
    std::vector<KernelUnit> units;
    // A machine with AVX-512 also runs the AVX2 code, so the narrower unit is not left untested
    // there.
    if (convpipe::ip::kernel_unit() != KernelUnit::scalar) units.push_back(KernelUnit::avx2);
    if (convpipe::ip::kernel_unit() == KernelUnit::avx512) units.push_back(KernelUnit::avx512);
    if (units.empty()) GTEST_SKIP() << "no vector unit here";
    std::mt19937 rng(5);
    ChromaTable table;
    for (auto& w : table.words) w = rng();
    // The widths sit just below, on and above multiples of 32 and 64, where a kernel switches from
    // whole blocks to its tail.
    for (const int32_t width : {31, 32, 33, 64, 65, 95, 127, 128, 200, 1000}) {
        // Each mask row has one word more than the width needs: width 33 takes two words, so the
        // stride is 12 bytes. The comparison covers the spare word too, so a kernel that writes
        // there differs from the plain loop.
        const int32_t stride = (width + 3) / 4 * 4 + 64, rows = 3, mask_stride = ((width + 31) / 32 + 1) * 4;
        std::vector<uint8_t> planes(3 * std::size_t(stride) * rows);
        for (auto& v : planes) v = uint8_t(rng());
        const uint8_t* p = planes.data();
        // AVX2 runs both ways: from the pair table (filled over stale words) and by gathers.
        const auto run = [&](KernelUnit unit, bool pairs) {
            std::vector<uint32_t> mask(std::size_t(mask_stride / 4) * rows, 0xDEADBEEF);
            std::vector<uint32_t> pair_table(convpipe::ip::chroma_pair_entries, 0xA5A5A5A5u);
            convpipe::ip::chroma_mask_rows(table, p, p + stride * rows, p + 2 * stride * rows, stride, mask.data(),
                                           mask_stride, width, rows, unit, pairs ? pair_table.data() : nullptr);
            return mask;
        };
        const std::vector<uint32_t> plain = run(KernelUnit::scalar, false);
        for (const KernelUnit unit : units)
            for (const bool pairs : {false, true})
                EXPECT_EQ(plain, run(unit, pairs)) << width << " unit " << int(unit) << " pairs " << pairs;
    }
}

TEST(PaletteWords, PermuteBlocksEqualAPlainLookup) {
    if (!convpipe::ip::byte_permute_usable()) GTEST_SKIP() << "no byte-permute unit here";
    std::mt19937 rng(8);
    std::vector<uint32_t> entries(256);
    for (auto& e : entries) e = rng();
    uint8_t levels[3][256];
    // Plane p takes byte p of an entry, counted from the lowest: 0x00112233 gives 0x33, 0x22 and
    // 0x11. The top byte is not used.
    for (int v = 0; v < 256; ++v)
        for (int p = 0; p < 3; ++p) levels[p][v] = uint8_t(entries[std::size_t(v)] >> (8 * p));
    for (const std::intptr_t words : {15, 16, 17, 33, 250}) {
        std::vector<uint8_t> src(std::size_t(4 * words));
        for (auto& v : src) v = uint8_t(rng());
        std::vector<uint8_t> planes[3];
        // Eight guard bytes follow each plane and must keep 0x5A.
        for (auto& p : planes) p.assign(src.size() + 8, 0x5A);
        const std::intptr_t done = convpipe::ip::palette8_words(src.data(), levels, planes[0].data(),
                                                                planes[1].data(), planes[2].data(), words, true);
        // Only whole blocks of 16 words, 64 source bytes, are done and the count is returned: 15
        // gives 0, 33 gives 32, 250 gives 240. The rest is left to the caller.
        EXPECT_EQ(done, words / 16 * 16) << words;
        for (int p = 0; p < 3; ++p)
            for (std::size_t m = 0; m < planes[p].size(); ++m) {
                // A source word holds four palette indices, so done words fill 4 * done bytes in
                // each plane; beyond that the fill must be intact.
                const uint8_t want = m < std::size_t(4 * done) ? uint8_t(entries[src[m]] >> (8 * p)) : 0x5A;
                ASSERT_EQ(planes[p][m], want) << words << " plane " << p << " byte " << m;
            }
    }
    // With the last argument false it reports no words done, and the null pointers show that it
    // returns before reading them.
    EXPECT_EQ(convpipe::ip::palette8_words(nullptr, nullptr, nullptr, nullptr, nullptr, 64, false), 0);
}

}  // namespace
