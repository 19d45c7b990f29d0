// Local contrast enhancement: the gain curve, the modes, the candidate filter as a table,
// the decision's grids on the sample scans against a NumPy and SciPy model of their
// formulas, the background selection read from "QILCEFLAGS", the tile curves against the
// curve fit of the same tiles, the score file and table, and the refusals.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/memory.h"
#include "qifilters.h"
#include "toolkit/local_contrast.h"

using namespace qifilters;
using imgforge::toolkit::lce_filter;
using imgforge::toolkit::lce_gain;

namespace {

// Marks a count in lce->values whose grid was not computed. It is the largest uint32_t, so an
// ordinary unsigned comparison would put it above every limit; the filter has to recognise it
// first, as the table case with three unmeasured counts and three surviving candidates requires.
constexpr uint32_t unmeasured = UINT32_MAX;

// Clears QILCEFLAGS after each test so that the variable cannot reach the next one. The selection
// it made outlives that, because it is process-wide and changes only when an object is made with
// the variable set. Tests that leave another selection behind therefore end by making a GaussFast
// object.
class LceTest : public qicurves::Started {
protected:
    void TearDown() override {
        unsetenv("QILCEFLAGS");
        qicurves::Started::TearDown();
    }
};

// The process-wide background selection is set when an object is made.
Lce new_lce(const char* flags, uint32_t size = 256, uint32_t across = 8, uint32_t down = 8) {
    // A null flags argument removes the variable, which keeps the selection of the last object
    // made with one; it does not return to a default. A test that depends on a certain background
    // has to name it.
    if (flags != nullptr)
        setenv("QILCEFLAGS", flags, 1);
    else
        unsetenv("QILCEFLAGS");
    return Lce(QiLocalContrastEnhancementNew(size, across, down));
}

// Returns null when the scan cannot be read, so callers assert on the result before using it.
qitest::Image corpus_image(const char* name, bool grey) {
    const auto page = testsupport::read_corpus_jpeg(name, grey);
    if (page.pixels.empty()) return nullptr;
    return qitest::Image(QiColorImageNewFromByteArray(uint32_t(page.width), uint32_t(page.height),
                                                      grey ? QI_COLORSPACE_GRAY : QI_COLORSPACE_RGB,
                                                      page.pixels.data(), QI_LAYOUT_PIXEL));
}

// Several callers pass a plane that dies at the end of the same statement, so the image must hold
// its own samples and not point into the plane's rows.
qitest::Image grey_image(const QiRealImage& plane) {
    qitest::Image image(QiColorImageNew(plane.width, plane.height, QI_COLORSPACE_GRAY));
    for (uint32_t y = 0; y < plane.height; ++y) QiRealImageSetRow(&image->planes[0], int(y), plane.rows[y]);
    return image;
}

// Fixes the parameters that the expected numbers in these tests rest on: 3.0 is the highest gain,
// 40 the numerator of the gain curve, 0.6275 the upper end as a fraction of 255, and 5 the value
// check_tiles also gives the bilateral filter. Changing one means deriving the gain values again.
int tune(QiLocalContrastEnhancement* lce, const QiColorImage* image, int mode, float jpegness, QiTileTRC** grid) {
    return QiLocalContrastEnhancementGetNewTRCsTune(lce, image, 3.0f, 40.0f, 0.6275f, 5, jpegness, mode, grid);
}

// Between lower and upper the gain is 40 / background + offset; above upper it is 1 and below
// lower it is 3. One object serves all the calls, so the later modes also show that results of an
// earlier run are dropped.
TEST_F(LceTest, GainCurveAndModes) {
    auto flat = qitest::make_plane(64, 48, [](uint32_t, uint32_t) { return 100.0f; });
    auto image = grey_image(*flat);
    Lce lce = new_lce(nullptr);
    ASSERT_TRUE(lce);
    EXPECT_EQ(lce->decision, 0);
    EXPECT_EQ(lce->detailThreshold, 5.6f);
    QiTileTRC* grid = nullptr;
    ASSERT_EQ(tune(lce.get(), image.get(), QI_LCE_ALWAYS, -1.0f, &grid), 0);
    qicurves::Grid owned(grid);
    // The upper end is 0.6275 * 255 = 160.0125. The offset makes the gain 1 there: 1 - 40 /
    // 160.0125 = 0.75002. The lower end is where the curve reaches the highest gain: 40 / (3 -
    // 0.75002) = 17.778.
    EXPECT_NEAR(lce->upper, 160.0125f, 1e-4);
    EXPECT_NEAR(lce->offset, 0.75002f, 1e-5);
    EXPECT_NEAR(lce->lower, 17.778f, 1e-3);
    EXPECT_EQ(lce_gain(*lce, 200.0f), 1.0f);
    // 40 / 100 + 0.75002 = 1.15002, which is also why the flat image of 100 becomes 115.002
    // further down.
    EXPECT_NEAR(lce_gain(*lce, 100.0f), 1.15002f, 1e-5);
    EXPECT_EQ(lce_gain(*lce, 10.0f), 3.0f);
    EXPECT_EQ(lce_gain(*lce, lce->upper), 1.0f);  // continuous at both ends
    EXPECT_NEAR(lce_gain(*lce, lce->lower), 3.0f, 1e-5);
    // Mode 4 measures nothing and fits curves; the constant background is the image.
    EXPECT_EQ(lce->decision, 1);
    // The counts must hold the marker and not 0, since 0 would read as a measurement that found no
    // bad block.
    EXPECT_EQ(lce->values.noisy, unmeasured);
    EXPECT_EQ(lce->values.noDetail, unmeasured);
    EXPECT_EQ(lce->values.flat, unmeasured);
    EXPECT_EQ(lce->detailScores, nullptr);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->stripsX, 8u);
    for (float v : qitest::samples(*lce->enhanced)) ASSERT_NEAR(v, 115.002f, 1e-3);

    // Mode 0 returns at once; the plain form's jpegness of 0.4 rules out modes 1 and 2.
    QiTileTRC* none = nullptr;
    EXPECT_EQ(tune(lce.get(), image.get(), QI_LCE_DISABLED, -1.0f, &none), 0);
    EXPECT_EQ(lce->decision, 0);
    // The run before left an enhanced plane in this object; a disabled call must still release it
    // and reset the decision, or a caller would read results of another image.
    EXPECT_EQ(lce->enhanced, nullptr);
    EXPECT_EQ(QiLocalContrastEnhancementGetNewTRCs(lce.get(), image.get(), &none), 0);
    EXPECT_EQ(lce->decision, 0);
    EXPECT_FLOAT_EQ(QiLocalContrastEnhancementGetDMValues(lce.get())->jpegness, 0.4f);
    EXPECT_EQ(none, nullptr);
}

// Mode n starts with the first n thresholds as candidates, and each measured value above a
// candidate's limit removes that candidate. A value equal to its limit passes: 23 noisy blocks
// satisfy Default and 24 do not. In the first case 7 flat blocks exceed the limit of 6 in mode 3,
// so two of three candidates stay.
TEST_F(LceTest, CandidateFilterTable) {
    struct Case {
        const char* what;
        QiLocalContrastEnhancementDMValues values;
        int mode;
        // The number of candidates that survive the filter; 0 means that no mode accepts the
        // image.
        std::size_t stay;
    } cases[] = {
        {"jpegness -1, 7 flat blocks in mode 3", {-1.0f, 5, 10, 7}, 3, 2},
        {"jpegness 0.4 in mode 2", {0.4f, unmeasured, unmeasured, unmeasured}, 2, 0},
        {"jpegness 0.4 in mode 3", {0.4f, unmeasured, unmeasured, unmeasured}, 3, 1},
        {"unmeasured counts remove none", {0.1f, unmeasured, unmeasured, unmeasured}, 3, 3},
        {"24 noisy blocks fail Default only", {-1.0f, 24, 0, 0}, 3, 2},
        {"63 without detail fail Conservative", {-1.0f, 0, 63, 0}, 3, 2},
        {"every value at Default's thresholds", {0.35f, 23, 63, 20}, 3, 1},
        {"counts compared unsigned", {-1.0f, 0x80000000u, 0, 0}, 3, 0},
    };
    Lce lce = new_lce(nullptr);
    for (const auto& c : cases) {
        // Each case filters its own copy of the thresholds, so whatever a call does to the list
        // cannot change the object or the next case.
        QiLocalContrastEnhancementDMThreshold list[3];
        std::copy(lce->thresholds, lce->thresholds + c.mode, list);
        EXPECT_EQ(lce_filter(c.values, list, std::size_t(c.mode)), c.stay) << c.what;
    }
    // Thresholds by mode, and modes outside 1..3.
    QiLocalContrastEnhancementDMThreshold t = {0.5f, 1, 2, 3};
    EXPECT_EQ(QiLocalContrastEnhancementSetDecisionMechanismThreshold(lce.get(), 2, &t), 0);
    // Modes count from 1. Setting mode 2 must leave its neighbour alone, so mode 3 is read back
    // with its initial flat limit of 6.
    EXPECT_EQ(QiLocalContrastEnhancementGetDMThreshold(lce.get(), 2)->flat, 3);
    EXPECT_EQ(QiLocalContrastEnhancementGetDMThreshold(lce.get(), 3)->flat, 6);
    // The setter reports a bad mode by its return value, while the getter can only return null and
    // leaves the reason in the last error.
    EXPECT_EQ(QiLocalContrastEnhancementSetDecisionMechanismThreshold(lce.get(), 4, &t), QI_ERR_INDEX_OUT_OF_BOUNDS);
    EXPECT_EQ(QiLocalContrastEnhancementGetDMThreshold(lce.get(), 0), nullptr);
    EXPECT_EQ(QiErrorGetLastError(), QI_ERR_INDEX_OUT_OF_BOUNDS);
}

// Runs the decision with every score on the scan and checks its grids against the model.
void check_grids(const char* name, bool grey, const char* flags, const char* kind) {
    SCOPED_TRACE(name);
    auto image = corpus_image(name, grey);
    ASSERT_TRUE(image);
    Lce lce = new_lce(flags);
    // With features set, the scores are measured even where the decision is already settled.
    // Without it a grid compared below could be missing.
    lce->features = 1;
    QiTileTRC* grid = nullptr;
    ASSERT_EQ(tune(lce.get(), image.get(), QI_LCE_RISKY, -1.0f, &grid), 0);
    qicurves::Grid owned(grid);
    ASSERT_NE(lce->detailScores, nullptr);
    ASSERT_NE(lce->entropyScores, nullptr);
    std::vector<std::pair<std::string, const QiRealImage*>> planes;
    // The noise grid is measured on chroma, which a grey scan does not have. The model still
    // returns three grids of 64 values, and the loop below skips the third for grey input.
    if (!grey) planes.push_back({"chroma", lce->chroma});
    const auto model = qifilters::model("grids", *lce->luminance, {{"background", kind}}, planes);
    ASSERT_EQ(model.size(), 3u * 64);
    const float* ours[] = {lce->detailScores, lce->entropyScores, lce->noiseScores};
    const char* names[] = {"detail", "entropy", "noise"};
    for (int g = 0; g < 3; ++g) {
        if (g == 2 && grey) {
            EXPECT_EQ(lce->noiseScores, nullptr);
            EXPECT_EQ(lce->values.noisy, unmeasured);
            continue;
        }
        ASSERT_NE(ours[g], nullptr) << names[g];
        for (int i = 0; i < 64; ++i) {
            const double m = model[std::size_t(g) * 64 + std::size_t(i)];
            // The tolerance is relative with a floor: a score of 2 may differ by 0.002, while a
            // score at or near 0 may differ by 1e-5, where a purely relative bound would demand
            // equality.
            EXPECT_NEAR(ours[g][i], m, 1e-3 * std::max(std::fabs(m), 1e-2)) << names[g] << " block " << i;
        }
    }
    // The counts are those of the grids.
    uint32_t no_detail = 0, flat = 0;
    // Recounts from the engine's own scores, not the model's, so a block that lies within
    // tolerance of a limit cannot make the counts disagree. Both comparisons are strict: a score
    // of exactly 5.6 has detail.
    for (int i = 0; i < 64; ++i) {
        no_detail += lce->detailScores[i] < 5.6f;
        flat += lce->entropyScores[i] < 2.45f;
    }
    EXPECT_EQ(lce->values.noDetail, no_detail);
    EXPECT_EQ(lce->values.flat, flat);
}

// Pairs each Gaussian selection with the model of the same blur, recursive for GaussFast and
// finite for GaussBest. The colour scan is the one that exercises the noise grid.
TEST_F(LceTest, GridsEqualModel) {
    IMGF_REQUIRE_CORPUS();
    check_grids("lucasta.047.jpg", true, "BACKGROUND:GaussFast", "recursive");
    check_grids("w91frag.jpg", true, "BACKGROUND:GaussFast", "recursive");
    check_grids("1555.007.jpg", false, "BACKGROUND:GaussFast", "recursive");
    check_grids("w91frag.jpg", true, "BACKGROUND:GaussBest", "finite");
}

// The detail grid to the bit: each block's moments of luminance - background and of their
// enhanced samples, pixel by pixel in double, against the background the bilateral
// selection keeps. 944 columns make blocks of 118, which lanes of eight do not fill.
TEST_F(LceTest, DetailScoresAreTheirMomentsToTheBit) {
    IMGF_REQUIRE_CORPUS();
    auto image = corpus_image("1555.007.jpg", true);
    ASSERT_TRUE(image);
    // The background plane is kept in the object only under the bilateral selection; with either
    // Gaussian it is null and there would be nothing to recompute from.
    Lce lce = new_lce("BACKGROUND:BLF");
    lce->features = 1;
    QiTileTRC* grid = nullptr;
    ASSERT_EQ(tune(lce.get(), image.get(), QI_LCE_RISKY, -1.0f, &grid), 0);
    qicurves::Grid owned(grid);
    ASSERT_NE(lce->detailScores, nullptr);
    ASSERT_NE(lce->background, nullptr);
    const QiRealImage &lum = *lce->luminance, &bg = *lce->background;
    // Whole-number division drops the columns and rows left over. For 944 columns a block is 118
    // wide, that is 14 lanes of eight and 6 samples more.
    const uint32_t bw = lum.width / 8, bh = lum.height / 8;
    int differ = 0;
    for (uint32_t j = 0; j < 8; ++j)
        for (uint32_t i = 0; i < 8; ++i) {
            // The sum and the sum of squares of the plain difference, then the same two of the
            // enhanced difference.
            double s[4] = {};
            for (uint32_t y = j * bh; y < (j + 1) * bh; ++y)
                for (uint32_t x = i * bw; x < (i + 1) * bw; ++x) {
                    // The gain is looked up from the background, not from the sample, so one gain
                    // applies to both of them.
                    const float v = lum.rows[y][x], b = bg.rows[y][x], g = lce_gain(*lce, b);
                    const double d = double(v) - double(b);
                    // Sample and background are each multiplied in float and widened before the
                    // subtraction. Writing this as (v - b) * g is equal on paper but rounds
                    // differently, and the comparison is of bits.
                    const double e = double(g == 1.0f ? v : v * g) - double(g == 1.0f ? b : b * g);
                    s[0] += d;
                    s[1] += d * d;
                    s[2] += e;
                    s[3] += e * e;
                }
            const double m = double(bw) * bh;
            // The deviation with m - 1 in the divisor, which needs blocks of at least two pixels.
            // The maximum with 0 catches an even block whose rounded variance comes out slightly
            // negative and would give NaN.
            const auto dev = [m](double sum, double squares) {
                return std::sqrt(std::max(0.0, (squares - sum * sum / m) / (m - 1.0)));
            };
            // The score is how much the enhancement raises the block's deviation. It is narrowed
            // to float once, at the end.
            const float want = float(dev(s[2], s[3]) - dev(s[0], s[1]));
            differ += std::memcmp(&want, &lce->detailScores[j * 8 + i], sizeof want) != 0;
        }
    EXPECT_EQ(differ, 0);
}

// The order of the runs matters, because each one inherits the process-wide selection of the one
// before when it sets no variable.
TEST_F(LceTest, BackgroundSelectionFromFlags) {
    IMGF_REQUIRE_CORPUS();
    auto scan = corpus_plane("w91frag.jpg", true);
    ASSERT_TRUE(scan);
    auto image = grey_image(*crop(*scan, 100, 100, 256, 200));
    // A jpegness above every threshold decides 0 at once; the features flag measures anyway.
    const auto run = [&](const char* flags) {
        // The object is made inside the lambda, after the flags are set, and handed out so that
        // its scores and planes can be read after the run.
        Lce lce = new_lce(flags);
        lce->features = 1;
        QiTileTRC* grid = nullptr;
        EXPECT_EQ(tune(lce.get(), image.get(), QI_LCE_RISKY, 0.9f, &grid), 0);
        EXPECT_EQ(lce->decision, 0);
        EXPECT_EQ(grid, nullptr);
        return lce;
    };
    Lce fast = run("BACKGROUND:GaussFast");
    EXPECT_EQ(fast->background, nullptr);
    Lce best = run("X,BACKGROUND:GaussBest,BACKGROUND:BLF");  // the first text found wins
    EXPECT_EQ(best->background, nullptr);
    // The differing scores show that GaussBest really took effect; the null background alone would
    // not tell it from GaussFast.
    EXPECT_NE(std::vector<float>(fast->detailScores, fast->detailScores + 64),
              std::vector<float>(best->detailScores, best->detailScores + 64));
    Lce kept = run(nullptr);  // no variable: the selection stays
    EXPECT_EQ(std::vector<float>(kept->detailScores, kept->detailScores + 64),
              std::vector<float>(best->detailScores, best->detailScores + 64));
    // The selection is found anywhere in the text, here behind an unrelated flag and a blank,
    // above behind a comma.
    Lce blf = run("DUMPFEATURES:YES BACKGROUND:BLF");
    ASSERT_NE(blf->background, nullptr);
    ASSERT_NE(blf->enhanced, nullptr);
    QiRealImage* want = nullptr;
    ASSERT_EQ(QiFilterBLFApplyToRealImage(blf->luminance, &want, 5), 0);
    qitest::Plane want_owned(want);
    // A tolerance of 0 asks for the very samples that the public filter gives with the same
    // parameter 5.
    EXPECT_EQ(QiRealImageCompareTolerance(blf->background, want, 0.0f), 0);
    // Puts GaussFast back for the tests that follow in this process; the object itself is dropped
    // at once.
    new_lce("BACKGROUND:GaussFast");
}

// Every tile's curve equals the fit of the same block of the luminance onto the enhanced
// luminance, which is the luminance times the gain of its bilateral background.
void check_tiles(const QiLocalContrastEnhancement& lce, const QiTileTRC& grid) {
    // The background is recomputed with the bilateral filter whatever the flags say. One caller
    // selects GaussFast, so this also holds that the selection governs the scores and not the
    // image the curves are fitted to.
    QiRealImage* bg = nullptr;
    ASSERT_EQ(QiFilterBLFApplyToRealImage(lce.luminance, &bg, 5), 0);
    qitest::Plane bg_owned(bg);
    for (uint32_t y = 0; y < bg->height; ++y)
        for (uint32_t x = 0; x < bg->width; ++x)
            ASSERT_EQ(lce.enhanced->rows[y][x], lce.luminance->rows[y][x] * lce_gain(lce, bg->rows[y][x]));
    // Block sizes are rounded down, so pixels right of the last whole block or below it belong to
    // no tile.
    const uint32_t bw = lce.luminance->width / grid.stripsX, bh = lce.luminance->height / grid.stripsY;
    for (uint32_t j = 0; j < grid.stripsY; ++j)
        for (uint32_t i = 0; i < grid.stripsX; ++i) {
            QiRealImageLineIterator s, t;
            QiRealImageLineIteratorInitSubImage(&s, lce.luminance, int(i * bw), int(j * bh), int(bw), int(bh));
            QiRealImageLineIteratorInitSubImage(&t, lce.enhanced, int(i * bw), int(j * bh), int(bw), int(bh));
            qicurves::TRC fit(QiTRCNew(grid.size));
            ASSERT_EQ(QiTRCCompute(fit.get(), &s, &t), 0);
            // Curves lie row by row, each of grid.size entries. In a grid 6 across with 256
            // entries, tile (2, 1) starts at (1 * 6 + 2) * 256 = 2048.
            const int32_t* tile = grid.values + (std::size_t(j) * grid.stripsX + i) * grid.size;
            ASSERT_EQ(std::vector<int32_t>(tile, tile + grid.size),
                      std::vector<int32_t>(fit->values, fit->values + grid.size))
                << "tile " << i << "," << j;
        }
}

// A YIQ image is used as it is, with no copy, and decides and fits as the RGB image it was
// converted from.
TEST_F(LceTest, YiqInputIsTheRgbInputConverted) {
    IMGF_REQUIRE_CORPUS();
    auto rgb = corpus_image("1555.007.jpg", false);
    ASSERT_TRUE(rgb);
    qitest::Image yiq(QiColorImageNewFromColorImage(QI_COLORSPACE_YIQ, rgb.get()));
    ASSERT_TRUE(yiq);
    for (int mode : {QI_LCE_RISKY, QI_LCE_ALWAYS}) {
        SCOPED_TRACE(mode);
        Lce from_rgb = new_lce(nullptr), from_yiq = new_lce(nullptr);
        // Measures all scores in both objects, so the comparison covers the grids even in the mode
        // that would not need them.
        from_rgb->features = from_yiq->features = 1;
        QiTileTRC *a = nullptr, *b = nullptr;
        ASSERT_EQ(tune(from_rgb.get(), rgb.get(), mode, -1.0f, &a), 0);
        qicurves::Grid owned_a(a);
        ASSERT_EQ(tune(from_yiq.get(), yiq.get(), mode, -1.0f, &b), 0);
        qicurves::Grid owned_b(b);
        // No converted image was made: luminance and chroma point straight into the caller's
        // planes 0 and 2. The caller's image must therefore outlive every use of those pointers,
        // which the order of declarations here ensures.
        EXPECT_EQ(from_yiq->yiq, nullptr);
        EXPECT_EQ(from_yiq->luminance, &yiq->planes[0]);
        EXPECT_EQ(from_yiq->chroma, &yiq->planes[2]);
        EXPECT_EQ(from_yiq->decision, from_rgb->decision);
        EXPECT_EQ(std::memcmp(&from_yiq->values, &from_rgb->values, sizeof from_rgb->values), 0);
        for (const auto scores : {&QiLocalContrastEnhancement::detailScores, &QiLocalContrastEnhancement::entropyScores,
                                  &QiLocalContrastEnhancement::noiseScores}) {
            // Checks that both grids are present or both absent before comparing, so a grid
            // missing on one side is a failure and not a null read.
            ASSERT_EQ(from_yiq.get()->*scores == nullptr, from_rgb.get()->*scores == nullptr);
            if (from_rgb.get()->*scores != nullptr) {
                EXPECT_EQ(std::memcmp(from_yiq.get()->*scores, from_rgb.get()->*scores, 64 * sizeof(float)), 0);
            }
        }
        // Without a positive decision there are no curves to compare.
        if (from_rgb->decision != 1) continue;
        for (uint32_t j = 0; j < 8; ++j)
            for (uint32_t i = 0; i < 8; ++i) {
                EXPECT_EQ(std::memcmp(QiTileTRCGetTRC(a, i, j), QiTileTRCGetTRC(b, i, j), 256 * 4), 0) << i << " " << j;
            }
    }
}

TEST_F(LceTest, TileCurvesAreFitsOfTheirBlocks) {
    IMGF_REQUIRE_CORPUS();
    auto image = corpus_image("1555.007.jpg", false);
    ASSERT_TRUE(image);
    // An uneven 6 by 5 grid would expose a mix-up of the two directions that 8 by 8 hides.
    Lce lce = new_lce("BACKGROUND:GaussFast", 256, 6, 5);
    QiTileTRC* grid = nullptr;
    ASSERT_EQ(tune(lce.get(), image.get(), QI_LCE_ALWAYS, -1.0f, &grid), 0);
    qicurves::Grid owned(grid);
    check_tiles(*lce, *grid);
    // A second call frees what the first left and fills the caller's grid again.
    ASSERT_EQ(tune(lce.get(), image.get(), QI_LCE_ALWAYS, -1.0f, &grid), 0);
    check_tiles(*lce, *grid);

    // 1000 × 700 in 8 × 8 tiles: blocks of 125 × 87; the last 4 rows are in no curve.
    auto big = qitest::make_plane(1000, 700, [](uint32_t x, uint32_t y) {
        // 700 / 8 rounds down to 87 and 8 * 87 = 696, so rows 696 to 699 are left over. Their
        // constant 4 stands apart from the pattern above and shifts a fit that takes them in.
        if (y >= 696) return 4.0f;
        return float(20 + (x * 7 + y * 3) % 200) * (0.5f + 0.5f * float(x) / 1000.0f);
    });
    auto big_image = grey_image(*big);
    Lce lce8 = new_lce(nullptr);
    QiTileTRC* grid8 = nullptr;
    ASSERT_EQ(tune(lce8.get(), big_image.get(), QI_LCE_ALWAYS, -1.0f, &grid8), 0);
    qicurves::Grid owned8(grid8);
    check_tiles(*lce8, *grid8);
    bool differs = false;  // the same tiles one row taller would fit other curves
    for (uint32_t i = 0; i < 8; ++i) {
        QiRealImageLineIterator s, t;
        // The last row of tiles starts at 7 * 87 = 609. With 88 rows it reaches row 696, the first
        // of the constant rows. If these fits came out the same, the check before would prove
        // nothing about the leftover rows.
        QiRealImageLineIteratorInitSubImage(&s, lce8->luminance, int(i * 125), 7 * 87, 125, 88);
        QiRealImageLineIteratorInitSubImage(&t, lce8->enhanced, int(i * 125), 7 * 87, 125, 88);
        qicurves::TRC fit(QiTRCNew(256));
        QiTRCCompute(fit.get(), &s, &t);
        differs = differs || std::memcmp(fit->values, QiTileTRCGetTRC(grid8, i, 7), 256 * 4) != 0;
    }
    EXPECT_TRUE(differs);
}

TEST_F(LceTest, ScoreFileAndTable) {
    IMGF_REQUIRE_CORPUS();
    auto scan = corpus_plane("w91frag.jpg", true);
    ASSERT_TRUE(scan);
    auto image = grey_image(*crop(*scan, 0, 0, 400, 300));
    Lce lce = new_lce("BACKGROUND:GaussFast");
    lce->features = 1;
    QiTileTRC* grid = nullptr;
    ASSERT_EQ(tune(lce.get(), image.get(), QI_LCE_RISKY, 0.9f, &grid), 0);
    testsupport::TempDir dir;
    const std::string file = (dir / "scores.txt").string();
    ASSERT_EQ(QiLocalContrastEnhancementSaveScores(lce.get(), file.c_str(), 0), 0);
    // With a last argument of 0 an existing file is kept and reported, so the text read below is
    // that of the first call.
    EXPECT_EQ(QiLocalContrastEnhancementSaveScores(lce.get(), file.c_str(), 0), QI_ERR_FILE_EXISTS);
    const std::string text = qicurves::file_text(file);
    std::istringstream lines(text);
    std::string line;
    // The file's order is detail, noise, entropy, unlike the model's, which puts entropy second. A
    // missing grid still takes up its line, so the position of a line tells which grid it is.
    for (const float* g : {lce->detailScores, lce->noiseScores, lce->entropyScores}) {
        ASSERT_TRUE(std::getline(lines, line));
        std::string want;
        for (int i = 0; g != nullptr && i < 64; ++i) {
            char v[64];
            std::snprintf(v, sizeof v, "%s%f", i > 0 ? "," : "", double(g[i]));
            want += v;
        }
        EXPECT_EQ(line, want);  // the grey input's noise line is empty
    }
    EXPECT_FALSE(std::getline(lines, line));
    EXPECT_EQ(text.back(), '\n');

    // The stream gets one byte less than the zeroed buffer, so the text stays terminated even if
    // it fills the stream. Closing flushes it, and must come before the table is read.
    char table[8192] = {};
    std::FILE* f = fmemopen(table, sizeof table - 1, "w");
    ASSERT_EQ(QiLocalContrastEnhancementPrintScores(lce.get(), f), 0);
    std::fclose(f);
    std::istringstream rows(table);
    std::string head, det, noi, rule, first, second;
    std::getline(rows, head);
    std::getline(rows, det);
    std::getline(rows, noi);
    std::getline(rows, rule);
    std::getline(rows, first);
    std::getline(rows, second);
    EXPECT_EQ(head.substr(0, 28), "  |      0    |      1    | ");
    EXPECT_EQ(det.substr(0, 28), "  |  ---  DET |  ---  DET | ");
    EXPECT_EQ(noi.substr(0, 16), "  |  NOI  ENT | ");
    EXPECT_EQ(rule, "--+-" + [] { std::string r; for (int i = 0; i < 8; ++i) r += "----------+-"; return r; }());
    char cell[64];
    // Every block takes two lines: detail on the first, noise and entropy on the second. The first
    // line carries a constant 0.00 under the dashes of the heading.
    std::snprintf(cell, sizeof cell, " 0| 0.00 %5.2f|", double(lce->detailScores[0]));
    EXPECT_EQ(first.substr(0, std::strlen(cell)), cell);
    std::snprintf(cell, sizeof cell, "  | 0.00 %5.2f|", double(lce->entropyScores[0]));  // no noise grid
    EXPECT_EQ(second.substr(0, std::strlen(cell)), cell);
}

TEST_F(LceTest, Refusals) {
    // 15 columns over 8 tiles leave blocks 1 column wide and 5 rows high.
    auto image = grey_image(*qitest::make_plane(15, 40, [](uint32_t x, uint32_t) { return float(x * 10); }));
    Lce lce = new_lce(nullptr);
    QiTileTRC* grid = nullptr;
    // A mode beyond the list, and blocks of one pixel whose deviation would divide by 0.
    EXPECT_EQ(tune(lce.get(), image.get(), 5, -1.0f, &grid), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tune(lce.get(), image.get(), -1, -1.0f, &grid), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tune(lce.get(), image.get(), QI_LCE_DEFAULT, -1.0f, &grid), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(lce->decision, 0);
    EXPECT_EQ(QiLocalContrastEnhancementGetNewTRCsTune(lce.get(), image.get(), 3.0f, 40.0f, 0.6275f, 0, -1.0f,
                                                       QI_LCE_ALWAYS, &grid),
              QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tune(lce.get(), nullptr, QI_LCE_ALWAYS, -1.0f, &grid), QI_ERR_INVALID_ARGUMENT);
    // None of the refused calls may leave a grid behind; nothing here would free it.
    EXPECT_EQ(grid, nullptr);
    // Tiles of no pixels, and a caller's grid of another shape.
    Lce wide = new_lce(nullptr, 256, 16, 8);
    // 15 columns over 16 tiles round down to blocks of width 0.
    EXPECT_EQ(tune(wide.get(), image.get(), QI_LCE_ALWAYS, -1.0f, &grid), QI_ERR_INVALID_ARGUMENT);
    // The object works in 8 by 8 tiles, so a 4 by 4 grid from the caller cannot hold its curves
    // and is refused, not replaced; it still belongs to its owner.
    qicurves::Grid other(QiTileTRCNew(256, 4, 4));
    QiTileTRC* slot = other.get();
    EXPECT_EQ(tune(lce.get(), image.get(), QI_LCE_ALWAYS, -1.0f, &slot), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QiLocalContrastEnhancementSaveScores(nullptr, "x", 1), QI_ERR_INVALID_ARGUMENT);
}

// Every engine allocation of a whole run fails in turn: each failure is reported and leaks
// nothing (the leak checker confirms), and the run after the walk succeeds.
TEST_F(LceTest, AllocationWalk) {
    auto image = qitest::Image(QiColorImageNew(48, 40, QI_COLORSPACE_RGB));
    for (int c = 0; c < 3; ++c)
        for (uint32_t y = 0; y < 40; ++y)
            for (uint32_t x = 0; x < 48; ++x) image->planes[c].rows[y][x] = float((x * 13 + y * 7 * (c + 1)) % 256);
    for (const char* flags : {"BACKGROUND:GaussFast", "BACKGROUND:GaussBest", "BACKGROUND:BLF"}) {
        SCOPED_TRACE(flags);
        bool done = false;
        // Raises n until a run succeeds, which means that the run makes fewer than n allocations
        // and each earlier one has failed once. The bound of 2000 ends the walk if no run ever
        // succeeds, and the check on done reports it.
        for (long n = 1; !done && n < 2000; ++n) {
            Lce lce = new_lce(flags);
            ASSERT_TRUE(lce);
            lce->features = 1;
            QiTileTRC* grid = nullptr;
            // Armed only after the object exists, so the count starts with the first allocation of
            // the run itself. It is disarmed right after the call, before other code can meet the
            // failure.
            imgforge::memory_testing::fail_allocation(n);
            const int r = tune(lce.get(), image.get(), QI_LCE_RISKY, -1.0f, &grid);
            imgforge::memory_testing::fail_allocation(0);
            // Takes over the grid before the result is looked at, so that one handed out by a
            // failed run is freed too.
            qicurves::Grid owned(grid);
            if (r == 0) {
                done = true;
                EXPECT_NE(lce->detailScores, nullptr);
            } else {
                EXPECT_TRUE(r == QI_ERR_ALLOCATE || r == QI_ERR_CREATE_OBJECT) << "allocation " << n << ": " << r;
            }
        }
        EXPECT_TRUE(done);
    }
    new_lce("BACKGROUND:GaussFast");
}

}  // namespace
