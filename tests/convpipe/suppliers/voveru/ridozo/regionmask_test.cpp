// The enclosed text-region mask on Pillow pages: white text in a black band painted; a
// solid band, plain text, a narrow tall band, bands of too little ink per run and bands
// without content boxes not; a bar along either row end stripped; masks of another size,
// supplied masks painted over, and allocation failures. The band pages (more of them at
// odd resolutions), the 600-dpi page and the sample scans are also judged by a Python
// model of the seven stages (regionmask_model.py): its mask and its walk's candidates
// must equal ours.
#include "pixr_regionmask.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "raster_pixels.h"
#include "scan_pages.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using rastertest::pixels;
using State = testsupport::IpwState;
using Page = std::vector<unsigned char>;

struct BandPage {
    int32_t w, h, x, y, bw, bh;
    const char* text;
};

Page band_page(const testsupport::TempDir& dir, const BandPage& p) {
    const auto file = dir / (std::string("band_") + p.text + std::to_string(p.bw) + "x" + std::to_string(p.bh));
    EXPECT_EQ(testsupport::run(rastertest::page_script("regionmask_pages.py") + " band " + file.string() + " " +
                               std::to_string(p.w) + " " + std::to_string(p.h) + " " + std::to_string(p.x) + " " +
                               std::to_string(p.y) + " " + std::to_string(p.bw) + " " + std::to_string(p.bh) + " " +
                               p.text),
              0);
    return testsupport::read_file(file);
}

// The mask's set pixels inside and outside the page's band.
struct Coverage {
    long inside = 0, outside = 0;
};

Coverage coverage(const Page& mask, const BandPage& p) {
    Coverage c;
    for (int32_t y = 0; y < p.h; ++y)
        for (int32_t x = 0; x < p.w; ++x)
            if (mask[static_cast<std::size_t>(y) * p.w + x])
                ++(x >= p.x && x < p.x + p.bw && y >= p.y && y < p.y + p.bh ? c.inside : c.outside);
    return c;
}

// The candidates of the component walk in list order, a line each: box, rows, ink,
// extent and run sums, and the sums of the row ends.
std::string walk_candidates(IPWState* st, Pixr* page, int32_t dpi) {
    const PixrBody& b = page->u.body;
    RegionScan scan{};
    scan.dpi = dpi;
    int cb = 0;
    EXPECT_EQ(ccFindComponents(st, reinterpret_cast<const uint32_t*>(b.framedOrigin), b.stride, 32, 32, b.width,
                               b.height, std::max(dpi / 7, 1), std::max(dpi / 14, 3), 0, &scan, pixrScanRegionRows,
                               &cb),
              0);
    std::ostringstream out;
    for (const RegionCandidate* c = scan.head; c; c = c->next) {
        long left = 0, right = 0;
        for (int32_t i = 0; i < c->rows; ++i) left += c->leftColumns[i], right += c->rightColumns[i];
        out << c->x << ' ' << c->firstRow << ' ' << c->width << ' ' << c->rows << ' ' << c->inkSum << ' '
            << c->rowExtentSum << ' ' << c->runCount << ' ' << left << ' ' << right << '\n';
    }
    pixrFreeRegionScan(st, &scan);
    return out.str();
}

// Pages run through pixrComponentMask and the row walk, then judged together by the model.
class ModelJudge {
public:
    // The mask of a fresh run on page at dpi (empty on failure); the page, the mask and
    // the walk's candidates are kept for judge().
    Page add(IPWState* st, const std::string& name, Pixr* page, int32_t dpi) {
        const PixrBody& b = page->u.body;
        testsupport::write_file(dir_ / (name + ".src"), pixels(b));
        manifest_ += name + " " + std::to_string(b.width) + " " + std::to_string(b.height) + " " +
                     std::to_string(dpi) + "\n";
        Pixr* mask = nullptr;
        EXPECT_EQ(pixrComponentMask(st, page, &mask), 0) << name;
        Page got = mask ? pixels(mask->u.body) : Page{};
        if (mask) {
            EXPECT_EQ(rastertest::dirty_frame_pixels(mask->u.body), 0) << name;
        }
        pixrDestroy(st, &mask);
        masks_.push_back({name, got});
        walks_.emplace_back(name, walk_candidates(st, page, dpi));
        return got;
    }

    void judge() {
        testsupport::write_file(dir_ / "manifest", Page(manifest_.begin(), manifest_.end()));
        rastertest::expect_model_agrees("ridozo/regionmask_model.py", dir_, masks_);
        for (const auto& [name, got] : walks_) {
            const Page want = testsupport::read_file(dir_ / (name + ".cand"));
            EXPECT_EQ(got, std::string(want.begin(), want.end())) << name;
        }
    }

    const testsupport::TempDir& dir() const { return dir_; }

private:
    testsupport::TempDir dir_;
    std::string manifest_;
    std::vector<rastertest::ModelResult> masks_;
    std::vector<std::pair<std::string, std::string>> walks_;
};

// The mask pixels of a band page made at dpi through a fresh mask; empty on failure.
Page band_mask(ModelJudge& judge, const std::string& name, const BandPage& p, int32_t dpi = 300) {
    const Page v = band_page(judge.dir(), p);
    if (v.size() != static_cast<std::size_t>(p.w) * p.h) {
        ADD_FAILURE() << "no page";
        return {};
    }
    State s;
    Pixr* page = rastertest::pack(s.st, p.w, p.h, v.data(), dpi);
    Page got = judge.add(s.st, name, page, dpi);
    pixrDestroy(s.st, &page);
    return got;
}

// Most of the band's part on the page painted and nothing outside it.
void expect_band_painted(const Page& mask, const BandPage& p) {
    const Coverage got = coverage(mask, p);
    EXPECT_GE(got.inside, static_cast<long>(p.bw) * (std::min(p.y + p.bh, p.h) - p.y) * 9 / 10);
    EXPECT_EQ(got.outside, 0);
}

TEST(PixrComponentMask, PaintsLightTextInDarkBandsOnly) {
    struct Case {
        BandPage page;
        bool painted;
    };
    const Case cases[] = {
        {{1600, 1200, 150, 150, 1300, 600, "text"}, true},   // white lines in a black band
        {{1600, 1200, 150, 150, 1300, 600, "none"}, false},  // a solid band: one run a row
        {{1600, 1200, 150, 150, 1300, 100, "ink"}, false},   // black text on white below a bar
        {{1600, 1800, 150, 150, 280, 1500, "text"}, false},  // under an inch wide, over 4 x taller
        {{1600, 640, 150, 150, 1300, 600, "text"}, true},    // the last line cut by the page's edge:
                                                             // members end on the last row
        {{1600, 1200, 150, 150, 1300, 600, "slits"}, false},  // rows of many runs hold too little ink
        {{1600, 1200, 150, 150, 1300, 600, "nicks"}, false},  // gaps in lines, but no content boxes
    };
    ModelJudge judge;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page.text) + " " + std::to_string(c.page.bw));
        const Page mask = band_mask(judge, "band" + std::to_string(n++), c.page);
        ASSERT_EQ(mask.size(), static_cast<std::size_t>(c.page.w) * c.page.h);
        if (c.painted) {
            expect_band_painted(mask, c.page);
        } else {
            EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 0);
        }
    }
    judge.judge();
}

TEST(PixrComponentMask, PaintsLinesLowOnA600DpiPage) {
    // The thresholds scale with the resolution; each line merges some 80 boxes whose centre
    // rows pass 6000 (their summed squares pass 2^31).
    ModelJudge judge;
    const BandPage p{2400, 7200, 200, 6000, 2000, 1000, "text"};
    expect_band_painted(band_mask(judge, "low600", p, 600), p);
    judge.judge();
}

TEST(PixrComponentMask, EqualsTheModelOnTheSampleScans) {
    ModelJudge judge;
    for (const char* name : {"rabi.png", "pageseg1.tif", "feyn.tif", "scots-frag.tif", "witten.tif"}) {
        State s;
        Pixr* page = rastertest::scan(s.st, judge.dir(), name);
        if (!page) continue;
        judge.add(s.st, name, page, 300);
        pixrDestroy(s.st, &page);
    }
    judge.judge();
}

TEST(PixrComponentMask, StripsABarAlongEitherRowEnd) {
    // The bar is set off by 4 dpi / 5 and dpi / 8 wide: left on, it would widen every row.
    ModelJudge judge;
    for (const BandPage& p : {BandPage{1800, 1000, 150, 250, 1100, 600, "bar"},
                              BandPage{1800, 1000, 450, 250, 1100, 600, "leftbar"}}) {
        SCOPED_TRACE(p.text);
        expect_band_painted(band_mask(judge, p.text, p), p);
    }
    judge.judge();
}

TEST(PixrComponentMask, EqualsTheModelOnMoreBands) {
    // Short lines in a squarish band (the stack test, the centre-row spread of merged
    // lines), a narrow band taller than wide (the straight-edge test), a large band
    // holding a component in a white box (the overlap correction), and bands at odd
    // resolutions, where the thresholds' divisions leave remainders: only the model judges.
    struct Case {
        BandPage page;
        int32_t dpi;
    };
    const Case cases[] = {
        {{1000, 900, 150, 150, 700, 520, "words"}, 300},
        {{900, 1100, 150, 150, 290, 700, "text"}, 300},
        {{1600, 1200, 150, 150, 1300, 600, "boxed"}, 300},
        {{1346, 706, 60, 150, 946, 306, "text"}, 251},
        {{1647, 863, 60, 150, 1247, 463, "text"}, 401},
        {{1615, 712, 320, 150, 955, 312, "leftbar"}, 251},
        {{1566, 999, 60, 150, 1166, 599, "words"}, 251},
        {{1621, 1117, 60, 150, 1221, 717, "bar"}, 251},
    };
    ModelJudge judge;
    int n = 0;
    for (const Case& c : cases) band_mask(judge, "more" + std::to_string(n++) + c.page.text, c.page, c.dpi);
    judge.judge();
}

TEST(PixrComponentMask, PaintsOverASuppliedMaskAndChecksItsSize) {
    testsupport::TempDir dir;
    const BandPage p{1600, 1200, 150, 150, 1300, 600, "text"};
    const Page v = band_page(dir, p);
    ASSERT_EQ(v.size(), static_cast<std::size_t>(p.w) * p.h);
    State s;
    Pixr* page = rastertest::pack(s.st, p.w, p.h, v.data());
    Page preset(v.size(), 0);
    preset[5] = 1;  // outside the band: must stay set
    Pixr* mask = rastertest::pack(s.st, p.w, p.h, preset.data());
    ASSERT_EQ(pixrComponentMask(s.st, page, &mask), 0);
    const Page got = pixels(mask->u.body);
    EXPECT_EQ(got[5], 1);
    EXPECT_GT(coverage(got, p).inside, 0);
    Page small(static_cast<std::size_t>(p.w - 1) * p.h, 0);
    Pixr* other = rastertest::pack(s.st, p.w - 1, p.h, small.data());
    Pixr* before = other;
    EXPECT_EQ(pixrComponentMask(s.st, page, &other), IPS_BAD_PARAMETER);
    EXPECT_EQ(other, before);
    EXPECT_EQ(pixrComponentMask(s.st, page, nullptr), IPW_NULL_POINTER);
    pixrDestroy(s.st, &other);
    pixrDestroy(s.st, &mask);
    pixrDestroy(s.st, &page);
}

TEST(PixrComponentMask, LeavesAPageOfSmallComponentsUnchanged) {
    // Components below dpi / 7 x dpi / 14 (42 x 21) are never analysed: a page of specks,
    // each a pixel short one way, leaves a supplied mask as it was.
    const int32_t w = 600, h = 400;
    Page v(static_cast<std::size_t>(w) * h, 0);
    for (int32_t y = 10, n = 0; y + 50 < h; y += 60, ++n)
        for (int32_t x = 10; x + 80 < w; x += 90) rastertest::fill_box(v, w, x, y, n % 2 ? 80 : 41, n % 2 ? 20 : 50);
    State s;
    Pixr* page = rastertest::pack(s.st, w, h, v.data());
    Page marks(v.size(), 0);
    marks[7 * w + 3] = marks[200 * w + 500] = 1;
    Pixr* mask = rastertest::pack(s.st, w, h, marks.data());
    ASSERT_EQ(pixrComponentMask(s.st, page, &mask), 0);
    EXPECT_EQ(pixels(mask->u.body), marks);
    pixrDestroy(s.st, &mask);
    pixrDestroy(s.st, &page);
}

TEST(PixrComponentMask, FreesEverythingWhenAllocationsFail) {
    testsupport::TempDir dir;
    const BandPage p{1000, 700, 100, 100, 800, 400, "text"};
    const Page v = band_page(dir, p);
    ASSERT_EQ(v.size(), static_cast<std::size_t>(p.w) * p.h);
    rastertest::expect_clean_allocation_failures(
        5000, [&](IPWState* st) { return rastertest::pack(st, p.w, p.h, v.data()); },
        [](IPWState* st, Pixr* page, Pixr** out) {
            Pixr* mask = nullptr;
            IPErrorCode rc = pixrComponentMask(st, page, &mask);
            // The walk stops with 13 when the row scan runs out of memory.
            if (rc == IPS_CALLBACK_FAILED) rc = IPS_NO_MEMORY;
            // A mask the call made stays with the caller: it must be all that is left.
            if (rc) pixrDestroy(st, &mask);
            *out = mask;
            return rc;
        });
}

}  // namespace
