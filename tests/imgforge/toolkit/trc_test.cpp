// Tone curves: set-up and composition, the index rule of the appliers, the curve fit against
// a NumPy programme of its steps and scikit-learn's isotonic optimum, the gamma tables and
// their cache on threads, and the text forms with their loader diagnostics.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "qicurves.h"
#include "toolkit/gamma_cache.h"

using namespace qicurves;
using qitest::make_plane;

namespace {

// Checks single and per-channel tone curves from set-up through application, composition and
// fitting to their text files. A fit reads a source and a target plane through two line iterators
// and uses gamma tables from a cache that holds one entry count at a time. Readers of that count
// share the tables, and a fit of another count must wait until they let go before it rebuilds
// them. The fitted curves and the tables are judged by an outside model, the file loaders by their
// status, the recorded message and the exact line on standard error.
class TRCTest : public Started {};

TEST_F(TRCTest, SetSizeBoundsAndKeepsValuesOfTheSameCount) {
    TRC t = identity(256);
    EXPECT_EQ(QiTRCSetSize(t.get(), 0), QI_ERR_INDEX_OUT_OF_BOUNDS);
    EXPECT_NE(std::string(QiErrorGetLastErrorMessage()).find("Index out of bounds: 0 (1-65536)"),
              std::string::npos);
    EXPECT_EQ(QiTRCSetSize(t.get(), 65537), QI_ERR_INDEX_OUT_OF_BOUNDS);
    // Setting the size a curve already has must not clear it, which entry 200 of the identity
    // shows.
    EXPECT_EQ(QiTRCSetSize(t.get(), 256), 0);
    EXPECT_EQ(QiTRCGetValue(t.get(), 200), 200);
    EXPECT_EQ(QiTRCSetSize(t.get(), 1024), 0);
    EXPECT_EQ(QiTRCGetSize(t.get()), 1024u);
    int32_t three[3] = {1, 2, 3};
    // The array's count must equal the curve's own, now 1024. The call does not resize.
    EXPECT_EQ(QiTRCSetArray(t.get(), three, 3), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QiTRCSetArray(t.get(), nullptr, 1024), QI_ERR_INVALID_ARGUMENT);
}

// A sample's index: truncation, negatives (and NaN) to entry 0, past the end to the last.
TEST_F(TRCTest, ApplyIndexRule) {
    TRC t(QiTRCNew(256));
    for (int i = 0; i < 256; ++i) t->values[i] = 1000 + i;
    struct Case {
        float in;
        float out;
    };
    // Entry i holds 1000 + i, so an output tells which entry was read: 255.9 is cut to 255 and
    // gives 1255, and 0.99 is cut to 0 and gives 1000.
    const Case cases[] = {{255.9f, 1255}, {300.0f, 1255}, {-1.0f, 1000}, {-1e30f, 1000},
                          {0.99f, 1000},  {17.5f, 1017},  {NAN, 1000},   {INFINITY, 1255}};
    auto p = make_plane(8, 1, [&](uint32_t x, uint32_t) { return cases[x].in; });
    ASSERT_EQ(QiTRCApplyToRealImage(t.get(), p.get()), 0);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(p->rows[0][x], cases[x].out) << "sample " << cases[x].in;
    // Values read as unsigned.
    t->values[5] = -1;
    auto q = make_plane(1, 1, [](uint32_t, uint32_t) { return 5.0f; });
    QiTRCApplyToRealImage(t.get(), q.get());
    // -1 read as unsigned is 4294967295. A float cannot hold that exactly, but the literal here
    // rounds to the same float, so the comparison is exact.
    EXPECT_EQ(q->rows[0][0], 4294967295.0f);
}

TEST_F(TRCTest, ApplyToColorImages) {
    TRC t(QiTRCNew(256));
    for (int i = 0; i < 256; ++i) t->values[i] = 255 - i;
    qitest::Image grey(QiColorImageNew(3, 2, QI_COLORSPACE_GRAY));
    QiColorImageFill(grey.get(), std::vector<float>{10.0f}.data(), 1);
    ASSERT_EQ(QiTRCApplyToColorImage(t.get(), grey.get()), 0);
    EXPECT_EQ(grey->planes[0].rows[1][2], 245.0f);

    qitest::Image rgb(QiColorImageNew(3, 3, QI_COLORSPACE_RGB));
    const float fill[3] = {0.0f, 100.0f, 255.0f};
    QiColorImageFill(rgb.get(), fill, 3);
    ASSERT_EQ(QiTRCApplyToColorImage(t.get(), rgb.get()), 0);
    // The one curve is applied in place to all three planes, which leaves 255, 155 and 0 as the
    // input of the per-channel part below.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(rgb->planes[c].rows[2][2], 255.0f - fill[c]);

    // This image is put together by hand and borrows the planes of rgb, which stays their owner.
    // Only its channel count of 2 is at fault.
    QiColorImage two = {2, QI_COLORSPACE_RGB, rgb->planes};
    EXPECT_EQ(QiTRCApplyToColorImage(t.get(), &two), QI_ERR_INVALID_ARGUMENT);

    // Channel j through channel j's curve; a curve of one channel leaves 0 and 10.
    ColorTRC ct(QiColorTRCNew(256, 3));
    QiColorTRCSetIdentity(ct.get());
    // The third plane now holds 0, so this changed entry must not show in the output.
    ct->trcs[2]->values[255] = 7;
    QiColorImage* out = nullptr;
    ASSERT_EQ(QiColorTRCApply(ct.get(), rgb.get(), &out), 0);
    qitest::Image owned(out);
    EXPECT_EQ(out->planes[0].rows[0][0], 255.0f);
    EXPECT_EQ(out->planes[1].rows[0][0], 155.0f);
    EXPECT_EQ(out->planes[2].rows[0][0], 0.0f);
    ct->trcs[2]->values[0] = 9;
    ColorTRC one(QiColorTRCNew(256, 1));
    QiColorTRCSetIdentity(one.get());
    EXPECT_EQ(QiColorTRCApply(one.get(), rgb.get(), &out), QI_ERR_INVALID_ARGUMENT);
    // Even though the call is refused, plane 0 went through the only curve and reads 255, while
    // plane 1, which was 155, now reads 0.
    EXPECT_EQ(out->planes[0].rows[0][0], 255.0f);
    EXPECT_EQ(out->planes[1].rows[0][0], 0.0f);
    // 0 is also a valid curve value, so only the recorded error tells that channel 1 does not
    // exist.
    EXPECT_EQ(QiColorTRCGetValue(one.get(), 1, 0), 0);
    EXPECT_EQ(QiErrorGetLastError(), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QiColorTRCGetArray(one.get(), 1), nullptr);
}

TEST_F(TRCTest, ComposeAppliesTheFirstCurveFirst) {
    TRC id = identity(256);
    TRC b(QiTRCNew(256));
    for (int i = 0; i < 256; ++i) b->values[i] = (i * 7) % 256;
    TRC ab(QiTRCNewCompose(id->values, b->values, 256));
    TRC ba(QiTRCNewCompose(b->values, id->values, 256));
    ASSERT_TRUE(ab && ba);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(ab->values[i], b->values[i]);
        EXPECT_EQ(ba->values[i], b->values[i]);
    }
    TRC c(QiTRCNewCompose(b->values, b->values, 256));
    // Entry 3 of b is 21, so the composed entry is b[21] = 147.
    EXPECT_EQ(c->values[3], b->values[21]);
    // A value of a that does not index b is refused and the curve kept.
    b->values[9] = 256;
    // The values of the first curve are the ones used as indices. 256 is one past the last entry
    // of the second, so the call fails, which it would not do with the two curves swapped.
    EXPECT_EQ(QiTRCSetCompose(c.get(), b->values, id->values), QI_ERR_INVALID_ARGUMENT);
    // Only b[9] was changed, so b[21] is still 147 and shows that c kept its old contents.
    EXPECT_EQ(c->values[3], b->values[21]);
    b->values[9] = -1;
    EXPECT_EQ(QiTRCNewCompose(b->values, id->values, 256), nullptr);
    // The constructor reports that no object was made, where the setter above reported the bad
    // argument.
    EXPECT_EQ(QiErrorGetLastError(), QI_ERR_CREATE_OBJECT);
    EXPECT_EQ(QiTRCSetCompose(c.get(), nullptr, id->values), QI_ERR_INVALID_ARGUMENT);
}

// ---- The fit ----

struct FitCase {
    const char* image;
    int x, y, w, h;
    uint32_t n;
    const char* kind;
};

class FitTest : public Started, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FitTest, EqualsTheNumPyProgrammeAndNeverBeatsTheIsotonicOptimum) {
    IMGF_REQUIRE_CORPUS();
    const FitCase& c = GetParam();
    const optest::Case tiles = sample_tiles(c.image, c.x, c.y, c.w, c.h, c.kind);
    const auto src = qitest::values_of<float>(qitest::block(tiles, "src"));
    const auto tgt = qitest::values_of<float>(qitest::block(tiles, "tgt"));
    // The planes below are built from a bare pointer and read w · h floats, so a short answer has
    // to stop the test here.
    ASSERT_EQ(src.size(), std::size_t(c.w) * c.h);
    qitest::Plane a(QiRealImageNewFromFloatArray(c.w, c.h, src.data()));
    qitest::Plane b(QiRealImageNewFromFloatArray(c.w, c.h, tgt.data()));
    // Sub-image iterators over the middle of padded planes.
    qitest::Plane pa(QiRealImageNew(c.w + 5, c.h + 3));
    qitest::Plane pb(QiRealImageNew(c.w + 5, c.h + 3));
    // The padding is filled with extreme levels of opposite sign, so a fit that strays outside the
    // window would take them in.
    QiRealImageFill(pa.get(), 1e6f);
    QiRealImageFill(pb.get(), -1e6f);
    for (int y = 0; y < c.h; ++y) {
        // The source is placed at column 3, row 2 and the target at column 1, row 1. Pixels pair
        // up only if each iterator keeps its own origin, and the two calls below must name the
        // same offsets.
        std::memcpy(pa->rows[y + 2] + 3, a->rows[y], std::size_t(c.w) * 4);
        std::memcpy(pb->rows[y + 1] + 1, b->rows[y], std::size_t(c.w) * 4);
    }
    QiRealImageLineIterator is, it;
    QiRealImageLineIteratorInitSubImage(&is, pa.get(), 3, 2, c.w, c.h);
    QiRealImageLineIteratorInitSubImage(&it, pb.get(), 1, 1, c.w, c.h);
    TRC t(QiTRCNew(c.n));
    ASSERT_EQ(QiTRCCompute(t.get(), &is, &it), 0);
    optest::Case q = qitest::question("fit", {{"w", std::to_string(c.w)}, {"h", std::to_string(c.h)},
                                              {"n", std::to_string(c.n)}});
    // The model gets the unpadded tiles along with the curve, so it judges the fit on exactly the
    // pixels that the windows should deliver.
    q.put("src", qitest::block(tiles, "src"));
    q.put("tgt", qitest::block(tiles, "tgt"));
    q.put("curve", ints_of(t->values, c.n));
    const optest::Case fit = model(q);
    // The verdict starts with ok on success. A missing verdict becomes an empty string and fails,
    // and otherwise its whole text is printed.
    EXPECT_EQ(fit.has("verdict") ? fit.at("verdict").substr(0, 3) : "", "ok ") << (fit.has("verdict") ? fit.at("verdict") : "");
}

INSTANTIATE_TEST_SUITE_P(CorpusTiles, FitTest,
                         ::testing::Values(FitCase{"lucasta.047.jpg", 300, 400, 96, 80, 256, "blur"},
                                           FitCase{"lucasta.047.jpg", 40, 40, 64, 64, 256, "invert"},
                                           FitCase{"1555.007.jpg", 200, 150, 128, 96, 256, "blur"},
                                           FitCase{"1555.007.jpg", 100, 300, 64, 48, 1024, "blur"},
                                           FitCase{"w91frag.jpg", 10, 10, 50, 40, 512, "blur"}));

// Levels outside the curve clamp to its ends; the fit stays monotone.
TEST_F(TRCTest, FitClampsLevelsOutsideTheCurve) {
    // Column 0 is at -50 and the other samples run from 56 to 295. With 256 entries both ends
    // overflow, with 1024 only the lower one, and with a single entry every sample falls outside
    // or at its end.
    auto a = make_plane(16, 16, [](uint32_t x, uint32_t y) { return x == 0 ? -50.0f : float(x * 16 + y) + 40.0f; });
    auto b = make_plane(16, 16, [](uint32_t x, uint32_t y) { return float((x * 16 + y) % 97) * 3.0f; });
    for (uint32_t n : {256u, 128u, 1u, 1024u}) {
        QiRealImageLineIterator is, it;
        QiRealImageLineIteratorInit(&is, a.get());
        QiRealImageLineIteratorInit(&it, b.get());
        TRC t(QiTRCNew(n));
        ASSERT_EQ(QiTRCCompute(t.get(), &is, &it), 0) << n;
        for (uint32_t i = 1; i < n; ++i) ASSERT_LE(t->values[i - 1], t->values[i]) << n << " at " << i;
        // The cast turns a negative last entry into a huge number, so that fails too. As the curve
        // does not fall, no other entry can exceed this one.
        EXPECT_LT(uint32_t(t->values[n - 1]), n);
    }
    auto small = make_plane(4, 4, [](uint32_t, uint32_t) { return 1.0f; });
    QiRealImageLineIterator is, it;
    QiRealImageLineIteratorInit(&is, a.get());
    QiRealImageLineIteratorInit(&it, small.get());
    TRC t(QiTRCNew(256));
    // The source has 256 pixels and the target 16, so they cannot be paired.
    EXPECT_EQ(QiTRCCompute(t.get(), &is, &it), QI_ERR_INVALID_ARGUMENT);
}

TEST_F(TRCTest, GammaTablesEqualNumPy) {
    for (uint32_t n : {256u, 1024u, 2u}) {
        const optest::Case tables = model(qitest::question("gamma", {{"n", std::to_string(n)}}));
        const auto integer = qitest::values_of<uint16_t>(qitest::block(tables, "int"));
        const auto real = qitest::values_of<float>(qitest::block(tables, "real"));
        imgforge::toolkit::GammaReader g(n);
        ASSERT_TRUE(g.integer != nullptr);
        // The tables hold six blocks of n entries. The length is checked first because it bounds
        // the loop over both arrays.
        ASSERT_EQ(integer.size(), 6u * n);
        for (std::size_t i = 0; i < integer.size(); ++i) {
            ASSERT_EQ(g.integer[i], integer[i]) << n << " entry " << i;
            // Comparing the bytes asks for the same bit pattern, which is stricter than comparing
            // floats, where 0 equals -0.
            ASSERT_EQ(std::memcmp(&g.real[i], &real[i], 4), 0) << n << " entry " << i;
        }
    }
}

// Fits of one count share the tables; another count rebuilds them once every reader has let
// go, and readers queue behind that builder.
TEST_F(TRCTest, GammaCacheIsSharedOrRebuiltOnThreads) {
    using imgforge::toolkit::gamma_cache_builds;
    auto a = make_plane(32, 32, [](uint32_t x, uint32_t y) { return float((x * 7 + y * 3) % 256); });
    auto b = make_plane(32, 32, [](uint32_t x, uint32_t y) { return float((x * 5 + y) % 256); });
    // Each thread has its own iterators and curve. The two planes are shared but only read.
    const auto fit_on_thread = [&](uint32_t n) {
        QiRealImageLineIterator is, it;
        QiRealImageLineIteratorInit(&is, a.get());
        QiRealImageLineIteratorInit(&it, b.get());
        TRC t(QiTRCNew(n));
        EXPECT_EQ(QiTRCCompute(t.get(), &is, &it), 0);
    };
    { imgforge::toolkit::GammaReader settle(256); }
    // The reader above has already brought the cache to 256 entries, so the two fits below must
    // not add a build.
    const auto start = gamma_cache_builds();
    std::thread t1(fit_on_thread, 256), t2(fit_on_thread, 256);
    t1.join();
    t2.join();
    EXPECT_EQ(gamma_cache_builds(), start);

    std::atomic<bool> rebuilt{false};
    std::thread builder;
    {
        // The inner scope ends before the join below. If this reader were still alive there, the
        // builder would wait for it while the join waited for the builder.
        imgforge::toolkit::GammaReader held(256);
        builder = std::thread([&] {
            fit_on_thread(1024);
            rebuilt = true;
        });
        // The builder cannot replace the tables this reader holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The sleep gives the builder time to run into the held tables. A thread that starts late
        // also leaves the flag false, so slow machines cause no false alarm.
        EXPECT_FALSE(rebuilt.load());
        EXPECT_EQ(gamma_cache_builds(), start);
        EXPECT_EQ(held.integer[255], 255);
    }
    builder.join();
    // Once the reader is gone the fit with 1024 entries rebuilds the tables exactly once.
    EXPECT_EQ(gamma_cache_builds(), start + 1);
    std::thread t3(fit_on_thread, 1024), t4(fit_on_thread, 256);
    t3.join();
    t4.join();
    fit_on_thread(256);
    // The order of the two threads is open. If 1024 runs first it reuses the tables and only 256
    // builds, which makes start + 2. The other way round there are three more builds, counting the
    // last fit. Either way the cache ends at 256.
    EXPECT_GE(gamma_cache_builds(), start + 2);
    EXPECT_EQ(imgforge::toolkit::gamma_cache_entries(), 256u);
}

// ---- Text forms ----

TEST_F(TRCTest, GrayLinearRoundTripAndCounts) {
    testsupport::TempDir dir;
    TRC t(QiTRCNew(256));
    for (int i = 0; i < 256; ++i) t->values[i] = i * 3 - 40;
    const auto file = (dir / "curve.txt").string();
    ASSERT_EQ(QiTRCSave(t.get(), file.c_str(), 0), 0);
    const std::string text = file_text(file);
    // Negative levels are written as they are: entry 0 is 0 · 3 - 40 = -40.
    EXPECT_EQ(text.substr(0, 22), "GrayLinear\nbits 8\n-40\n");
    // Two header lines and 256 value lines, the last one ended by a newline too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 258);
    // A 256-entry file into a curve of 1024 entries.
    TRC big = identity(1024);
    ASSERT_EQ(QiTRCLoad(big.get(), file.c_str()), 0);
    // The file decides the size, so a larger curve shrinks to what was stored.
    ASSERT_EQ(big->size, 256u);
    EXPECT_EQ(std::memcmp(big->values, t->values, 256 * 4), 0);
    // No overwrite without the flag; the file stays.
    TRC other = identity(256);
    EXPECT_EQ(QiTRCSave(other.get(), file.c_str(), 0), QI_ERR_FILE_EXISTS);
    EXPECT_EQ(file_text(file), text);
    EXPECT_EQ(QiTRCSave(other.get(), file.c_str(), 1), 0);
    EXPECT_NE(file_text(file), text);
    // Counts a bits line cannot say are refused.
    TRC odd = identity(300);
    EXPECT_EQ(QiTRCSave(odd.get(), (dir / "odd").string().c_str(), 0), QI_ERR_INVALID_ARGUMENT);
    // 300 is not a power of two, and the refusal comes before any file is made.
    EXPECT_FALSE(std::filesystem::exists(dir / "odd"));
    // Missing directories are not created. The failure to open for writing has a code of its own.
    EXPECT_EQ(QiTRCSave(t.get(), (dir / "no/such/dir").string().c_str(), 0), QI_ERR_OPEN_WRITE);
    EXPECT_EQ(QiTRCLoad(t.get(), (dir / "absent").string().c_str()), QI_ERR_OPEN_READ);
}

TEST_F(TRCTest, WriteErrorsAreReported) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TRC t = identity(256);
    // The device exists, so without the overwrite flag the save would stop at that and not get as
    // far as writing.
    EXPECT_EQ(QiTRCSave(t.get(), "/dev/full", 1), QI_ERR_WRITE);
    ColorTRC ct(QiColorTRCNew(256, 3));
    QiColorTRCSetIdentity(ct.get());
    EXPECT_EQ(QiColorTRCSave(ct.get(), "/dev/full", 1), QI_ERR_WRITE);
}

TEST_F(TRCTest, RGBLinearRoundTrip) {
    testsupport::TempDir dir;
    ColorTRC ct(QiColorTRCNew(16, 3));
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 16; ++i) ct->trcs[c]->values[i] = i * (c + 1);
    const auto file = (dir / "rgb.txt").string();
    ASSERT_EQ(QiColorTRCSave(ct.get(), file.c_str(), 0), 0);
    EXPECT_EQ(file_text(file).substr(0, 30), "RGBLinear\nbits 4\n0 0 0\n1 2 3\n2");
    ColorTRC back(QiColorTRCNew(256, 4));
    ASSERT_EQ(QiColorTRCLoad(back.get(), file.c_str()), 0);
    // Loading changes the number of entries but not the number of channels: a fourth curve stays
    // and only the first three are compared with the file.
    EXPECT_EQ(back->depth, 4u);
    EXPECT_EQ(QiColorTRCGetSize(back.get()), 16u);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(std::memcmp(back->trcs[c]->values, ct->trcs[c]->values, 16 * 4), 0);
    ColorTRC two(QiColorTRCNew(16, 2));
    // The form has three columns, so two channels can be neither saved nor loaded.
    EXPECT_EQ(QiColorTRCSave(two.get(), (dir / "two").string().c_str(), 0), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QiColorTRCLoad(two.get(), file.c_str()), QI_ERR_INVALID_ARGUMENT);
}

// One broken text and the complaint it must cause. FILE in line stands for the path, which is not
// known until the test runs. The line number is kept apart because the recorded message is worded
// differently.
struct LoaderCase {
    bool rgb;
    const char* text;
    const char* line;  // the standard-error line
    int line_number;
};

class LoaderTest : public Started, public ::testing::WithParamInterface<LoaderCase> {};

TEST_P(LoaderTest, PrintsOneLineAndReports36) {
    const LoaderCase& c = GetParam();
    testsupport::TempDir dir;
    const auto file = dir / "f";
    write_text(file, c.text);
    TRC t = identity(4);
    ColorTRC ct(QiColorTRCNew(4, 3));
    ::testing::internal::CaptureStderr();
    const int r = c.rgb ? QiColorTRCLoad(ct.get(), file.c_str()) : QiTRCLoad(t.get(), file.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, QI_ERR_READ_LINE);
    std::string expected = c.line;
    const auto at = expected.find("FILE");
    // The position is used unchecked, so a new case must have FILE in its line.
    expected.replace(at, 4, file.string());
    EXPECT_EQ(err, expected + "\n");
    // The failure is reported twice: on standard error with the offending text, and in the
    // recorded message with the file name and line number.
    EXPECT_NE(std::string(QiErrorGetLastErrorMessage())
                  .find("Read error in file \"" + file.string() + "\", line " + std::to_string(c.line_number)),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LoaderTest,
    ::testing::Values(
        LoaderCase{false, "GreyLinear\nbits 2\n", "[ERROR] \"FILE\", line 1: \"GreyLinear\": Invalid value, must be GrayLinear", 1},
        LoaderCase{true, "RGBLinea\n", "[ERROR] \"FILE\", line 1: \"RGBLinea\": Invalid value, must be RGBLinear", 1},
        LoaderCase{false, "GrayLinear\nbit 2\n", "[ERROR] \"FILE\", line 2: \"bit 2\": Invalid value, must be bits <bit per pixel>", 2},
        LoaderCase{false, "GrayLinear\nbits 17\n", "[ERROR] \"FILE\", line 2: \"bits 17\": Invalid value, must be bits <bit per pixel>", 2},
        LoaderCase{false, "GrayLinear\nbits 32\n", "[ERROR] \"FILE\", line 2: \"bits 32\": Invalid value, must be bits <bit per pixel>", 2},
        LoaderCase{false, "GrayLinear\nbits 2\n0\n1\nx\n3\n", "[ERROR] \"FILE\", line 5: \"x\": Invalid value, <GRAY>", 5},
        LoaderCase{false, "GrayLinear\nbits 2\n0\n4294967295\n", "[ERROR] \"FILE\", line 4: \"4294967295\": Invalid value, <GRAY>", 4},
        LoaderCase{true, "RGBLinear\nbits 1\n0 0 0\n1 1\n", "[ERROR] \"FILE\", line 4: \"1 1\": Invalid value, <RED> <GREEN> <BLUE>", 4},
        LoaderCase{false, "GrayLinear\nbits 2\n0\n1\n", "[ERROR] \"FILE\", line 5: can't read file", 5},
        LoaderCase{true, "RGBLinear\n", "[ERROR] \"FILE\", line 2: can't read file", 2},
        LoaderCase{false, "", "[ERROR] \"FILE\", line 1: can't read file", 1}));

TEST_F(TRCTest, FailedLoadKeepsWhatWasRead) {
    testsupport::TempDir dir;
    write_text(dir / "f", "GrayLinear\nbits 2\n7\n8\n");
    TRC t = identity(16);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(QiTRCLoad(t.get(), (dir / "f").c_str()), QI_ERR_READ_LINE);
    ::testing::internal::GetCapturedStderr();
    // The curve is resized as soon as the bits line is read, and values go straight into it. A
    // failed load therefore does not restore the old 16 entries, and callers cannot rely on the
    // previous curve.
    ASSERT_EQ(t->size, 4u);
    EXPECT_EQ(t->values[0], 7);
    EXPECT_EQ(t->values[1], 8);
}

TEST_F(TRCTest, CurveWindowMovesRight) {
    // Only the addresses are compared, so the arrays need no contents.
    int32_t a[1], b[1], c[1], d[1];
    QiTRCMatrix m;
    QiTRCMatrixInit(&m, a, b);
    // A new window has no left neighbour, and null marks that until the first move.
    EXPECT_EQ(m.topLeft, nullptr);
    EXPECT_EQ(m.bottomLeft, nullptr);
    EXPECT_EQ(m.topRight, a);
    EXPECT_EQ(m.bottomRight, b);
    // The move shifts the right pair to the left and puts the new pair in its place, so the old
    // left pair is dropped.
    QiTRCMatrixMoveRight(&m, c, d);
    EXPECT_EQ(m.topLeft, a);
    EXPECT_EQ(m.bottomLeft, b);
    EXPECT_EQ(m.topRight, c);
    EXPECT_EQ(m.bottomRight, d);
}

}  // namespace
