// The local contrast step of the enhancement analysis: knots against the Python model and
// within their tolerance, the settings and their limits, the working size, and tile curves
// that the toolkit applies raising the local contrast (judged by SciPy).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "enhance/aie_lce.h"
#include "optest.h"
#include "qi_toolkit.h"
#include "testsupport.h"

namespace {

using imgforge::enhance::aieTileKnots;
using imgforge::enhance::AieError;
using imgforge::enhance::AieLog;
using imgforge::enhance::Knot;
using imgforge::enhance::LceStore;
using imgforge::enhance::LocalContrast;
using imgforge::enhance::ParamSets;

// Tests the local contrast step from single curves to a finished page. curve_of samples a function
// on 0..1 into n entries of 0..n-1 (0.4 over 256 entries gives 102), aieTileKnots reduces such
// curves to knots, and the Python model and worst_gap judge the result. LceSettings::init takes
// configuration text through a file and ParamSets into LocalContrast::init and keeps the log for
// the checks. A full pass calls init, then take_row for the rows from the top down, then run,
// after which the grid can be applied by the toolkit. The record written by write_fields is tested
// on a grid filled by hand.
std::vector<int> curve_of(int n, double (*f)(double)) {
    std::vector<int> c(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) c[std::size_t(i)] = int(std::lround((n - 1) * f(double(i) / (n - 1))));
    return c;
}

// The largest distance of the curve from the straight pieces between its knots.
double worst_gap(const std::vector<int>& c, const std::vector<Knot>& k) {
    double worst = 0;
    // Entries before the first knot are not measured, and a single knot has no piece, so the
    // result is then 0.
    for (std::size_t j = 0; j + 1 < k.size(); ++j)
        for (int x = k[j].x; x <= k[j + 1].x; ++x) {
            // Neighbouring knots must differ in x, or this divides by zero. Between (0, 0) and
            // (255, 255) the entry at x 100 is compared with 100.
            const double y = k[j].y + double(k[j + 1].y - k[j].y) * (x - k[j].x) / (k[j + 1].x - k[j].x);
            worst = std::max(worst, std::fabs(y - c[std::size_t(x)]));
        }
    return worst;
}

TEST(AieTileKnots, AgreeWithTheModelAndStayWithinTheTolerance) {
    // The seed is fixed and the standard defines the output of mt19937, so the random curve is the
    // same on each run.
    std::mt19937 rng(107);
    std::vector<std::vector<int>> curves = {
        curve_of(256, [](double x) { return x; }),
        curve_of(256, [](double x) { return std::pow(x, 0.45); }),
        curve_of(1024, [](double x) { return 0.5 - 0.5 * std::cos(3.14159265358979 * x); }),
        curve_of(1024, [](double x) { return x < 0.3 ? 0.0 : x < 0.7 ? (x - 0.3) * 2.5 : 1.0; }),
        curve_of(256, [](double) { return 0.4; }),
    };
    std::vector<int> walk(512);
    int y = 0;
    // Steps run from -2 to 4, one up on average, so the curve climbs with small dips. The clamp
    // keeps it within 0..511, the range of a table of 512 entries.
    for (int& v : walk) v = y = std::clamp(y + int(rng() % 7) - 2, 0, 511);
    curves.push_back(walk);
    // One curve a line. The model answers with one line of knots for each, in the same order,
    // which is how the loop below pairs them.
    std::ostringstream text;
    for (const auto& c : curves) {
        for (int v : c) text << v << ' ';
        text << '\n';
    }
    for (double t : {2.0, 3.5, 9.0}) {
        SCOPED_TRACE("tolerance " + std::to_string(t));
        optest::Case q;
        q.set("name", "tolerance " + std::to_string(t));
        q.set("tolerance", std::to_string(t));
        const std::string curve_text = text.str();
        q.put("curves", optest::Bytes(curve_text.begin(), curve_text.end()));
        const std::vector<optest::Case> model = optest::model_answers("tests/imgforge/enhance/aie_lce_model.py", {q});
        ASSERT_EQ(model.size(), 1u);
        // A reference into model, which therefore has to stay alive while the knots are read.
        const optest::Bytes& knots = model[0].bytes("knots");
        std::istringstream in(std::string(knots.begin(), knots.end()));
        for (std::size_t k = 0; k < curves.size(); ++k) {
            SCOPED_TRACE("curve " + std::to_string(k));
            std::string line;
            ASSERT_TRUE(std::getline(in, line));
            std::istringstream s(line);
            std::vector<Knot> want;
            // Reads x and y in pairs until the line runs out.
            for (Knot kn; s >> kn.x >> kn.y;) want.push_back(kn);
            const auto& c = curves[k];
            const std::vector<Knot> got = aieTileKnots(c.data(), int(c.size()), t);
            EXPECT_EQ(got, want);
            // A single knot is enough for a flat curve; worst_gap then has nothing to measure.
            ASSERT_GE(got.size(), 1u);
            // The last knot must sit on the last entry, so only the start of a curve can lie
            // outside the pieces.
            EXPECT_EQ(got.back().x, int(c.size()) - 1);
            // Past the leading flat run the pieces follow the curve within t.
            EXPECT_LE(worst_gap(c, got), t + 1e-9);
        }
    }
    // A straight curve needs only its ends.
    const std::vector<int> line = curves[0];
    EXPECT_EQ(aieTileKnots(line.data(), 256, 2.0), (std::vector<Knot>{{0, 0}, {255, 255}}));
}

TEST(LceWorkingSize, LongerSideTakesTheMaximum) {
    using imgforge::enhance::lce_working_size;
    // The shorter side keeps the proportion: 2000 * 512 / 3000 = 341.3, which becomes 341. A
    // maximum of 0, in the last line, leaves the size as it is.
    EXPECT_EQ(lce_working_size(2000, 3000, 512), (std::array<int, 2>{341, 512}));
    EXPECT_EQ(lce_working_size(3000, 2000, 512), (std::array<int, 2>{512, 341}));
    EXPECT_EQ(lce_working_size(640, 480, 0), (std::array<int, 2>{640, 480}));
}

// Gives each test its own directory for the configuration file. log holds the text of the latest
// init call alone, so it has to be checked before the next one.
class LceSettings : public optest::EngineTest {
protected:
    testsupport::TempDir dir;
    std::string log;

    // init over a configuration text; the log's text in log.
    bool init(LocalContrast& l, const std::string& text, bool forcelce = false, AieError* error = nullptr) {
        const auto path = dir / "aie.dat";
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // p.read opens it.
        std::ofstream(path) << text;
        char* buf = nullptr;
        std::size_t len = 0;
        // The buffer and its length can be relied on after fclose, so the text is copied after
        // that and then released with free. The inner block ends the AieLog first, because it
        // holds this stream.
        std::FILE* mem = open_memstream(&buf, &len);
        bool ok = false;
        {
            AieLog lg;
            lg.caller = mem;
            ParamSets p;
            p.read({path.string()}, lg);
            AieError err;
            ok = l.init(p, true, forcelce, 256, 40, 30, false, lg, err);
            if (error != nullptr) *error = err;
        }
        std::fclose(mem);
        log.assign(buf, len);
        std::free(buf);
        return ok;
    }
};

TEST_F(LceSettings, Cases) {
    {
        LocalContrast l;
        // Switching the step off is not an error: init succeeds, but the record gets no fields and
        // no bytes.
        ASSERT_TRUE(init(l, "localcontrast_enabled: FALSE\n"));
        EXPECT_FALSE(l.enabled);
        EXPECT_TRUE(l.field_specs().empty());
        EXPECT_EQ(l.field_bytes(), 0u);
    }
    {
        LocalContrast l;
        ASSERT_TRUE(init(l, "localcontrast_dm_config: always\n"));
        EXPECT_EQ(l.config, 4);
        // 16384 entries are 64 curves of 256, the tiles of the default grid.
        EXPECT_EQ(l.field_specs(), (std::vector<std::string>{"\"strips:ii\"", "\"tile_trc:16384i\""}));
    }
    {
        LocalContrast l;
        // The file asks for risky, but forcelce wins and gives the same value 4 as always does.
        ASSERT_TRUE(init(l, "localcontrast_dm_config: risky\n", true));
        EXPECT_EQ(l.config, 4);
    }
    {
        LocalContrast l;
        ASSERT_TRUE(init(l, "localcontrast_dm_config: Disabled\n"));
        EXPECT_EQ(l.config, 0);
    }
    {
        LocalContrast l;
        // One number short: the list is dropped as a whole and logged, and init still succeeds.
        ASSERT_TRUE(init(l, "localcontrast_dm_settings: 0.2 30 60 20 0.3 20 60 20 0.6 20 60\n"));
        EXPECT_FALSE(l.thresholds_given);
        EXPECT_NE(log.find("localcontrast_dm_settings: 11 fields found, expected 12\n"), std::string::npos) << log;
    }
    {
        LocalContrast l;
        // Twelve numbers make three groups of four. The second group, 0.3 20 60 21, lands at index
        // 2 and the third at index 3, and the last number of a group is its flat value.
        ASSERT_TRUE(init(l, "localcontrast_dm_settings: 0.2 30 60 20 0.3 20 60 21 0.6 20 60 5\n"));
        ASSERT_TRUE(l.thresholds_given);
        EXPECT_FLOAT_EQ(l.thresholds[2].jpegness, 0.3f);
        EXPECT_EQ(l.thresholds[2].flat, 21);
        EXPECT_EQ(l.thresholds[3].flat, 5);
    }
    {
        LocalContrast l;
        ASSERT_TRUE(init(l, "localcontrast_max_knot_size: 10\nlocalcontrast_tiletrc_store: KNOT\n"));
        // The 10 asked for is raised to 128, two knots for each of the 64 tiles, since a curve
        // piece needs both its ends.
        EXPECT_EQ(l.max_knots, 128);
        EXPECT_EQ(l.field_specs(), (std::vector<std::string>{"\"strips:ii\"", "\"tile_trc_knots:256i\""}));
        // Two strip counts of 4 bytes, then 128 pairs of 4-byte numbers: 8 + 1024 = 1032 bytes.
        EXPECT_EQ(l.field_bytes(), 8u + 8u * 128u);
    }
    // Strip counts from a file size the record: out of 1..64 they are refused.
    for (const char* text : {"localcontrast_num_horizontal_strips: 0\n", "localcontrast_num_vertical_strips: 65\n",
                             "localcontrast_num_vertical_strips: 2147483647\nlocalcontrast_num_horizontal_strips: 2147483647\n"}) {
        SCOPED_TRACE(text);
        LocalContrast l;
        // 0 and 65 lie just outside the range. In the third text the product of the counts would
        // not fit an int, so the counts have to be refused one by one and not by their product.
        EXPECT_FALSE(init(l, text));
    }
    {
        LocalContrast l;
        // Too small a limit is raised, but one this large is refused, because at 8 bytes a knot
        // the record would pass what 32 bits can count.
        EXPECT_FALSE(init(l, "localcontrast_max_knot_size: 2147483647\nlocalcontrast_tiletrc_store: knot\n"));
    }
}

// Independent of the models: forced tile curves, applied by the toolkit, raise the mean
// local standard deviation of a dark, fine-textured page (SciPy, 15 x 15 windows).
TEST_F(LceSettings, TileCurvesRaiseLocalContrast) {
    IMGF_REQUIRE_JUDGE(testsupport::python());
    constexpr int w = 96, h = 80;
    std::vector<std::uint8_t> page(std::size_t(w * h));
    // The page below is a ramp of 20 to 59 across the width, a checkerboard of 2 x 2 pixels worth
    // 12, and noise of 0 to 2. Values stay within 20..73, so nothing wraps in a byte.
    std::mt19937 rng(5);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            page[std::size_t(y * w + x)] = std::uint8_t(20 + 40 * x / w + ((x / 2 + y / 2) % 2) * 12 + rng() % 3);
    // The toolkit is started before run builds the grid, and released after the apply object is
    // gone.
    QiInit(0, 0);
    LocalContrast l;
    AieError err;
    {
        AieLog lg;
        ParamSets p;
        // Forced on, so the page is processed whatever the settings would decide about it.
        ASSERT_TRUE(l.init(p, true, true, 256, w, h, false, lg, err)) << err.text;
        for (int y = 0; y < h; ++y) {
            imgforge::enhance::Row row;
            row.width = w;
            row.y = y;
            // The row points into page and does not own its pixels.
            row.grey = &page[std::size_t(y * w)];
            ASSERT_TRUE(l.take_row(row));
        }
        ASSERT_TRUE(l.run({}, 0.0, false, lg, err)) << err.text;
    }
    ASSERT_TRUE(l.performed);
    QiTileTRCApply* apply = QiTileTRCApplyNew(l.grid.get(), 1.0f, nullptr, w, h, QI_LAYOUT_PIXEL, QI_COLORSPACE_GRAY);
    ASSERT_NE(apply, nullptr);
    std::vector<std::uint8_t> out(page.size());
    // The whole page goes through as one chunk of h lines.
    EXPECT_EQ(QiTileTRCApplyToByteChunk(apply, h, page.data(), out.data()), 0);
    QiTileTRCApplyDelete(apply);
    QiRelease();
    const auto before = dir / "before.raw", after = dir / "after.raw";
    testsupport::write_file(before, page);
    testsupport::write_file(after, out);
    std::string got;
    // The local deviation is the root of the mean of squares less the square of the mean. Rounding
    // can push that slightly below 0 in an even area, so it is held at 0 to keep the root from
    // giving NaN. The raw files have no header, so the height and width are written into the
    // script.
    const std::string script =
        "import numpy as np, sys; from scipy.ndimage import uniform_filter as u\n"
        "def s(p):\n"
        " a = np.fromfile(p, np.uint8).reshape(" + std::to_string(h) + ", " + std::to_string(w) + ").astype(float)\n"
        " return np.sqrt(np.maximum(u(a * a, 15) - u(a, 15) ** 2, 0)).mean()\n"
        "print(s(sys.argv[1]), s(sys.argv[2]))\n";
    const auto py = dir / "judge.py";
    std::ofstream(py) << script;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + py.string() + " " + before.string() + " " + after.string(), &got), 0) << got;
    std::istringstream s(got);
    double sd_before = 0, sd_after = 0;
    s >> sd_before >> sd_after;
    // Asks for a gain of at least 5 percent. If the output does not parse, both numbers are 0 and
    // the check fails.
    EXPECT_GT(sd_after, sd_before * 1.05) << got;
}

}  // namespace

namespace {

// The entry's tile fields: strips, curves tile after tile, or knots whose tolerance grows
// until they fit.
TEST(LceFields, CurvesAndKnotsAsWritten) {
    LocalContrast l;
    // The fields are set by hand in place of init and run, so that write_fields can be tested on
    // known curves.
    l.enabled = l.active = l.performed = true;
    l.n = 256;
    l.h = 2;
    l.v = 3;
    // The toolkit takes the columns first: 3 across and 2 down, matching v and h.
    l.grid.reset(QiTileTRCNew(256, 3, 2));
    ASSERT_TRUE(l.grid);
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 3; ++x) {
            // The swing 10 + 5x + y differs for all six tiles, so mixed-up tiles show. At entry
            // 100 the sine is about -0.96, and tile (1, 1) with a swing of 16 gets 84 there.
            std::vector<std::int32_t> c(256);
            for (int i = 0; i < 256; ++i)
                c[std::size_t(i)] = std::clamp(int(i + (10 + 5 * x + y) * std::sin(i / 20.0)), 0, 255);
            ASSERT_EQ(QiTileTRCSetTileFromArray(l.grid.get(), x, y, c.data()), 0);
        }
    // at counts 4-byte numbers, not bytes. memcpy reads them without asking for aligned memory.
    auto ints = [](const std::vector<unsigned char>& b, std::size_t at) {
        std::int32_t v;
        std::memcpy(&v, b.data() + 4 * at, 4);
        return v;
    };
    l.store = LceStore::trc;
    std::vector<unsigned char> out(l.field_bytes());
    ASSERT_EQ(out.size(), 8u + 4u * 256u * 6u);
    l.write_fields(out.data());
    // The count of h comes first, then that of v.
    EXPECT_EQ(ints(out, 0), 2);
    EXPECT_EQ(ints(out, 1), 3);
    // Tile (x 1, y 1) is the fifth, row by row.
    EXPECT_EQ(ints(out, 2 + 4 * 256 + 100), QiTileTRCGetTRC(l.grid.get(), 1, 1)[100]);

    l.store = LceStore::knot;
    l.max_knots = 12;  // two a tile: only a wide tolerance fits
    // Filled with a pattern no valid knot has, so a place that write_fields leaves out is noticed.
    out.assign(l.field_bytes(), 0xee);
    l.write_fields(out.data());
    std::vector<std::array<int, 2>> pairs;
    // Pair k stands at numbers 2 + 2k and 3 + 2k, after the two strip counts.
    for (std::size_t k = 0; k < 12; ++k) pairs.push_back({ints(out, 2 + 2 * k), ints(out, 3 + 2 * k)});
    int firsts = 0;
    for (const auto& p : pairs) firsts += p[0] == 0;
    EXPECT_EQ(firsts, 6);  // each tile starts at x 0
    // With two knots a tile, even pairs start a curve at 0 and odd pairs end it at 255. The tiles
    // follow each other with no mark between them.
    for (std::size_t k = 0; k < 12; k += 2) EXPECT_EQ(pairs[k][0], 0);
    for (std::size_t k = 1; k < 12; k += 2) EXPECT_EQ(pairs[k][0], 255);

    // Not performed: strips 0 0 and nothing else.
    l.performed = false;
    // out still holds the knots from before, so the zeros prove that the whole record is cleared
    // and not just the strip counts.
    l.write_fields(out.data());
    for (std::size_t k = 0; k < out.size() / 4; ++k) ASSERT_EQ(ints(out, k), 0);
}

}  // namespace
