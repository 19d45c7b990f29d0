// The text-line mask against a Python model of its stages on the sample scans and Pillow
// pages; on Pillow pages judged by scipy.ndimage.label (a box per line of a
// single column, a solid rectangle left out, text in a ruled table kept), blank and
// low-resolution pages, the plain resolution word, masks of another size, pages a few rows
// high, and allocation failures.
#include "pixr_imginfo.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "raster_pixels.h"
#include "scan_pages.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rastertest::pixels;
using State = testsupport::IpwState;
using Page = std::vector<unsigned char>;

// Numbers read back from the judge script. The -1 defaults stand for a page that was never judged,
// so in_solid == 0 or matched == lines can't pass by accident when masked_column returns early.
struct Verdict {
    long lines = 0, matched = -1, components = -1, in_solid = -1;
};

// A single-column page through pixrComponentInfo, judged by imginfo_pages.py.
Verdict masked_column(IPWState* st, const testsupport::TempDir& dir, const std::string& extra, Page* mask_out = nullptr) {
    // The size goes to both script calls as text and also fixes the expected file length: one byte
    // per pixel, 1800 x 1400 = 2,520,000 bytes.
    const int32_t w = 1800, h = 1400;
    // The extra word is part of the file name, so the "solid" and "table" pages made in one folder
    // stay apart. The file "mask" is overwritten by each call, which works because the judge has
    // read it before the call returns.
    const auto file = dir / ("column" + extra);
    EXPECT_EQ(testsupport::run(rastertest::page_script("imginfo_pages.py") + " column " + file.string() + " " +
                               std::to_string(w) + " " + std::to_string(h) + " 3 " + extra),
              0);
    const Page v = testsupport::read_file(file);
    Verdict out;
    // A page of the wrong length returns the default Verdict. This stands ahead of the first
    // raster, so nothing has to be destroyed on this way out.
    if (v.size() != static_cast<std::size_t>(w) * h) return out;
    Pixr* page = rastertest::pack(st, w, h, v.data());
    Pixr* mask = nullptr;
    EXPECT_EQ(pixrComponentInfo(st, page, &mask, 0), 0);
    if (mask) {
        // Resolutions are 16.16 fixed point: 300 dpi is stored as 300 << 16 = 19,660,800.
        EXPECT_EQ(mask->u.body.xResolution, 300 << 16);
        EXPECT_EQ(rastertest::dirty_frame_pixels(mask->u.body), 0);
        const Page m = pixels(mask->u.body);
        if (mask_out) *mask_out = m;
        testsupport::write_file(dir / "mask", m);
        std::string verdict;
        EXPECT_EQ(testsupport::run(rastertest::page_script("imginfo_pages.py") + " judge " + file.string() + " " +
                                       (dir / "mask").string() + " " + std::to_string(w) + " " + std::to_string(h),
                                   &verdict),
                  0);
        // Extraction goes by position, so the script has to print its four numbers in just this
        // order.
        std::istringstream in(verdict);
        in >> out.lines >> out.matched >> out.components >> out.in_solid;
    }
    pixrDestroy(st, &mask);
    pixrDestroy(st, &page);
    return out;
}

TEST(ComponentInfo, SingleColumnGivesABoxPerLine) {
    State s;
    testsupport::TempDir dir;
    const Verdict v = masked_column(s.st, dir, "");
    // Sets a floor under the two equalities below, which would also hold for a page with 0 lines
    // and 0 boxes.
    EXPECT_GT(v.lines, 10);
    EXPECT_EQ(v.matched, v.lines);
    // With matched equal to lines, an equal component count leaves no room for extra boxes that
    // belong to no line.
    EXPECT_EQ(v.components, v.lines);
}

TEST(ComponentInfo, SolidRectangleLeftOutTableTextKept) {
    State s;
    testsupport::TempDir dir;
    const Verdict solid = masked_column(s.st, dir, "solid");
    EXPECT_EQ(solid.in_solid, 0);
    EXPECT_EQ(solid.matched, solid.lines);
    const Verdict table = masked_column(s.st, dir, "table");
    EXPECT_GT(table.lines, 10);
    // One line of the table page may go unmatched; the plain and solid pages allow none.
    EXPECT_GE(table.matched, table.lines - 1);
}

TEST(ComponentInfo, EqualsModelOnSampleAndPillowPages) {
    State s;
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<rastertest::ModelResult> results;
    // Runs one page through pixrComponentInfo and records it three ways: the source pixels as
    // name.src, a manifest line, and the mask in results. The model script runs once at the end
    // over all of them.
    const auto add = [&](const std::string& name, Pixr* page) {
        const PixrBody& b = page->u.body;
        testsupport::write_file(dir / (name + ".src"), pixels(b));
        Pixr* mask = nullptr;
        // A failed ASSERT in a lambda leaves only the lambda. The page then gets neither a
        // manifest line nor a result, so the two lists stay in step while the test goes on to the
        // next page.
        ASSERT_EQ(pixrComponentInfo(s.st, page, &mask, 0), 0) << name;
        // One line holds name, width, height and dpi, such as "columntable 1800 1400 300".
        manifest += name + " " + std::to_string(b.width) + " " + std::to_string(b.height) + " 300\n";
        results.push_back({name, pixels(mask->u.body)});
        pixrDestroy(s.st, &mask);
    };
    // A sample for which scan gives no raster is passed over, so the test then rests on the
    // generated pages.
    for (const char* name : {"feyn.tif", "scots-frag.tif"})
        if (Pixr* page = rastertest::scan(s.st, dir, name)) {
            add(name, page);
            pixrDestroy(s.st, &page);
        }
    for (const std::string extra : {"table"}) {
        const auto file = dir / ("column" + extra);
        ASSERT_EQ(testsupport::run(rastertest::page_script("imginfo_pages.py") + " column " + file.string() +
                                   " 1800 1400 4 " + extra),
                  0);
        const Page v = testsupport::read_file(file);
        // The length is checked before pack is handed the bare pointer together with a fixed width
        // and height.
        ASSERT_EQ(v.size(), 1800u * 1400u);
        Pixr* page = rastertest::pack(s.st, 1800, 1400, v.data());
        add("column" + extra, page);
        pixrDestroy(s.st, &page);
    }
    const auto two = dir / "columns";
    ASSERT_EQ(testsupport::run(rastertest::page_script("halftone_pages.py") + " page " + two.string() +
                               " 1600 1100 600 300 400 400 9"),
              0);
    const Page v = testsupport::read_file(two);
    ASSERT_EQ(v.size(), 1600u * 1100u);
    Pixr* page = rastertest::pack(s.st, 1600, 1100, v.data());
    add("columns", page);
    pixrDestroy(s.st, &page);
    // Written only after the last add, since each call appends to the string.
    testsupport::write_file(dir / "manifest", Page(manifest.begin(), manifest.end()));
    rastertest::expect_model_agrees("ridozo/textlines_model.py", dir, results);
}

TEST(ComponentInfo, BlankResolutionsSizesAndShortPages) {
    State s;
    const int32_t w = 300, h = 200;
    // A blank page leaves a supplied mask as it was.
    Pixr* blank = rastertest::make_raster(s.st, w, h, 1, Page(static_cast<std::size_t>(w) * h));
    Page marks(static_cast<std::size_t>(w) * h);
    // A single marked pixel at x = 7, y = 5 (index 5 x 300 + 7 = 1507) makes both a cleared and a
    // repainted mask show up in the comparison.
    marks[5 * w + 7] = 1;
    Pixr* mask = rastertest::make_raster(s.st, w, h, 1, marks);
    ASSERT_EQ(pixrComponentInfo(s.st, blank, &mask, 0), 0);
    EXPECT_EQ(pixels(mask->u.body), marks);
    // Another size: 2, the mask untouched.
    Pixr* other = rastertest::make_raster(s.st, w, h - 1, 1, Page(static_cast<std::size_t>(w) * (h - 1)));
    EXPECT_EQ(pixrComponentInfo(s.st, blank, &other, 0), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrComponentInfo(s.st, blank, nullptr, 0), IPW_NULL_POINTER);
    // 5 dpi: 7003 and nothing made.
    Page strokes(static_cast<std::size_t>(w) * h);
    // Text-like strokes: four rows starting at y = 40, 70, 100 and 130, each 14 pixels high, with
    // 29 strokes 4 wide and 5 apart from x = 20 to 272.
    for (int32_t y = 40; y < 160; y += 30)
        for (int32_t x = 20; x < 280; x += 9)
            for (int32_t yy = y; yy < y + 14; ++yy)
                for (int32_t xx = x; xx < x + 4; ++xx) strokes[static_cast<std::size_t>(yy) * w + xx] = 1;
    Pixr* low = rastertest::make_raster(s.st, w, h, 1, strokes, 5);
    Pixr* made = nullptr;
    EXPECT_EQ(pixrComponentInfo(s.st, low, &made, 0), CLEAN_BAD_RESOLUTION);
    EXPECT_EQ(made, nullptr);
    // A plain 300 in the resolution words reads as 300 dpi.
    Pixr* fixed = rastertest::make_raster(s.st, w, h, 1, strokes, 300);
    Pixr* plain = rastertest::make_raster(s.st, w, h, 1, strokes, 300);
    // Replaces the fixed-point words by the bare number 300, which read as 16.16 would be about
    // 0.005 dpi. The pixels stay those of the raster named fixed, so the two masks can be compared
    // directly.
    plain->u.body.xResolution = plain->u.body.yResolution = 300;
    Pixr *a = nullptr, *b = nullptr;
    ASSERT_EQ(pixrComponentInfo(s.st, fixed, &a, 0), 0);
    ASSERT_EQ(pixrComponentInfo(s.st, plain, &b, 0), 0);
    // The mask carries the resolution in fixed-point form even though its source does not.
    EXPECT_EQ(b->u.body.xResolution, 300 << 16);
    EXPECT_EQ(pixels(a->u.body), pixels(b->u.body));
    const Page painted = pixels(a->u.body);
    // Without a painted pixel the equality above would also hold for two empty masks.
    EXPECT_GT(std::count(painted.begin(), painted.end(), 1), 0);
    // Pages 3, 7 and 11 rows high (the height groups' bound).
    for (const int32_t rows : {3, 7, 11}) {
        Page v(static_cast<std::size_t>(w) * rows);
        // Lines one pixel wide and as high as the page, so they touch its first and last row.
        for (int32_t x = 10; x < 290; x += 6)
            for (int32_t y = 0; y < rows; ++y) v[static_cast<std::size_t>(y) * w + x] = 1;
        Pixr* page = rastertest::make_raster(s.st, w, rows, 1, v);
        Pixr* out = nullptr;
        // Only the return code is checked at these heights, not what the mask holds.
        EXPECT_EQ(pixrComponentInfo(s.st, page, &out, 0), 0) << rows;
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &page);
    }
    for (Pixr** p : {&blank, &mask, &other, &low, &fixed, &plain, &a, &b}) pixrDestroy(s.st, p);
}

TEST(ComponentInfo, AllocationFailuresLeakNothing) {
    // Builds the source raster: five rows of 28 strokes, each stroke 4 x 12 pixels, so that the
    // call under test has text-like components to walk through.
    const auto make = [](IPWState* st) {
        const int32_t w = 240, h = 160;
        Page v(static_cast<std::size_t>(w) * h);
        for (int32_t y = 20; y < 140; y += 25)
            for (int32_t x = 10; x < 230; x += 8)
                for (int32_t yy = y; yy < y + 12; ++yy)
                    for (int32_t xx = x; xx < x + 4; ++xx) v[static_cast<std::size_t>(yy) * w + xx] = 1;
        return rastertest::make_raster(st, w, h, 1, v);
    };
    rastertest::expect_clean_allocation_failures(400, make, [](IPWState* st, Pixr* src, Pixr** out) {
        // A box that cannot be allocated stops the walk: 13 stands for running out there.
        const IPErrorCode rc = pixrComponentInfo(st, src, out, 0);
        // Every other code passes through unchanged, so a failure of another kind is not hidden by
        // the mapping.
        return rc == IPS_CALLBACK_FAILED ? IPErrorCode{IPS_NO_MEMORY} : rc;
    });
}

}  // namespace
