// The blank-page test: the worked figures, the cases of dark edges, specks and thin lines,
// the weight against a float32 NumPy model over scipy.ndimage.label, and the sample scans.
#include "pixr_blank.h"

#include "ridozo/blankfb.h"

#include "ipw_state.h"
#include "raster_pixels.h"
#include "strel_manager.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using Bytes = std::vector<unsigned char>;
using convpipe::ip::BlankMeasure;

// At 8.5 x 11 inches this makes 8,415,000 pixels, so the 2 % used in the worked figures is
// 168,300.
constexpr int32_t letter_w = 2550, letter_h = 3300;  // 300 dpi

// The resolution is passed as 16.16 fixed point, so 300 dpi goes in as 300 << 16, and the 32 asks
// for a frame that many pixels wide. A failed creation is recorded but does not end the test. The
// caller destroys the page.
Pixr* page(IPWState* st, int32_t w, int32_t h, int32_t dpi) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, 1, dpi << 16, dpi << 16, 32, &p), 0);
    return p;
}

// There is no clipping here, so callers must keep the box inside the image. Boxes may overlap,
// since setting a pixel twice changes nothing.
void box(Pixr* p, int32_t x, int32_t y, int32_t w, int32_t h) {
    for (int32_t j = y; j < y + h; ++j)
        for (int32_t i = x; i < x + w; ++i) rastertest::put(p->u.body, i, j, 1);
}

// The code and the blank flag come from the public call, the measure from the second call on the
// same page.
struct Answer {
    IPErrorCode rc;
    int16_t blank;
    BlankMeasure m;
};

// Asks twice, through the public call and through the measuring call, and requires the same code
// and answer from both. The answers start at -1, so if neither call writes one, the callers'
// comparison with 0 or 1 fails.
Answer test_page(IPWState* st, Pixr* p) {
    Answer a{0, -1, {}};
    int16_t public_answer = -1;
    a.rc = pixrIsBlankPage(st, p, &public_answer);
    int16_t again = -1;
    EXPECT_EQ(convpipe::ip::blank_page_measure(st, p, &a.m, &again), a.rc);
    EXPECT_EQ(again, public_answer);
    a.blank = public_answer;
    return a;
}

// True only if each of the three slots has a zero count and holds no element. That covers both a
// page decided before any lookup and a page whose references have all been given back.
bool noise_elements_unreferenced(IPWState* st) {
    const StrelManager* mgr = st->strelManager;
    for (int n : {46, 73, 74})
        if (mgr->slots[n].refCount != 0 || mgr->slots[n].element) return false;
    return true;
}

TEST(PixrIsBlankPage, WorkedFigures) {
    State s;
    {
        SCOPED_TRACE("2 % black: dense, no element looked up");
        Pixr* p = page(s.st, letter_w, letter_h, 300);
        // Exactly 2 % of the page, which pins the dense test as inclusive: 168,300 pixels are
        // dense, 168,299 are not.
        box(p, 0, 0, letter_w, 66);  // 168,300 pixels
        const Answer a = test_page(s.st, p);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.blank, 0);
        EXPECT_TRUE(a.m.dense);
        EXPECT_EQ(a.m.on_pixels, 168300);
        EXPECT_TRUE(noise_elements_unreferenced(s.st));
        // One pixel fewer: the margin cuts the rows away, the page is blank, and every
        // reference taken on the elements is given back.
        rastertest::put(p->u.body, 0, 0, 0);
        // At 300 dpi the margin is 90 pixels, or 0.3 inch, on each side: 2550 - 180 = 2370 and
        // 3300 - 180 = 3120. Black rows 0 to 65 lie wholly inside it.
        const Answer b = test_page(s.st, p);
        EXPECT_EQ(b.blank, 1);
        EXPECT_FALSE(b.m.dense);
        EXPECT_EQ(b.m.inner_width, 2370);
        EXPECT_EQ(b.m.inner_height, 3120);
        EXPECT_NEAR(b.m.weighing.limit, 4942.78, 0.005);
        EXPECT_TRUE(noise_elements_unreferenced(s.st));
        pixrDestroy(s.st, &p);
    }
    struct Content {
        const char* what;
        std::vector<std::vector<int32_t>> boxes;  // x, y, w, h
        int16_t blank;
        double weight;  // -1: not checked
    };
    // All pages here have the same size, so the limit of 4942.78 holds for each one that is
    // weighed. 4913 + 27 = 4940 stays within it, and one more 2 x 2 speck, worth 8, gives 4948.
    // The 30-pixel band has 99,000 pixels, too few to be dense, and is cut away with the margin.
    // The four-sided border also lies in the margin, but its 1,020,600 pixels make the page dense
    // before margins matter.
    const Content cases[] = {
        {"all clear", {}, 1, 0},
        {"a 3 x 3 block", {{1000, 1000, 3, 3}}, 1, 27},
        {"a 2 x 2 speck", {{1000, 1000, 2, 2}}, 1, 8},
        {"a 100 x 2 bar", {{1000, 1000, 100, 2}}, 0, 10000},
        {"17^3 + 3^3 within the limit", {{500, 500, 17, 17}, {900, 900, 3, 3}}, 1, 4940},
        {"17^3 + 3^3 + 2^3 past it", {{500, 500, 17, 17}, {900, 900, 3, 3}, {1500, 1500, 2, 2}}, 0, 4948},
        {"a dark band 0.1 inch along the long edge", {{0, 0, 30, letter_h}}, 1, 0},
        {"isolated pixels, pairs and thin lines",
         {{200, 200, 1, 1}, {300, 300, 2, 1}, {400, 400, 1, 2}, {500, 500, 400, 1}, {600, 600, 1, 900}},
         1, 0},
        {"0.3 inch on all four sides: dense",
         {{0, 0, letter_w, 90}, {0, letter_h - 90, letter_w, 90}, {0, 0, 90, letter_h}, {letter_w - 90, 0, 90, letter_h}},
         0, -1},
    };
    for (const Content& c : cases) {
        SCOPED_TRACE(c.what);
        Pixr* p = page(s.st, letter_w, letter_h, 300);
        for (const auto& b : c.boxes) box(p, b[0], b[1], b[2], b[3]);
        const Answer a = test_page(s.st, p);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.blank, c.blank);
        // A dense page is decided without weighing, so its case carries -1 and only the answer is
        // compared.
        if (c.weight >= 0) {
            EXPECT_FLOAT_EQ(a.m.weighing.weight, static_cast<float>(c.weight));
        }
        pixrDestroy(s.st, &p);
    }
    // The table ran on one state, so a reference kept by any of its pages would still show here.
    EXPECT_TRUE(noise_elements_unreferenced(s.st));
}

TEST(PixrIsBlankPage, ResolutionsAndErrors) {
    State s;
    {
        SCOPED_TRACE("0 dpi: the whole page");
        Pixr* p = page(s.st, 400, 300, 0);
        // With no resolution there is no margin to cut, so this corner block must be weighed as
        // 3^3 = 27, against a limit of about 80.
        box(p, 0, 0, 3, 3);  // in what would be the margin
        const Answer a = test_page(s.st, p);
        EXPECT_EQ(a.m.inner_width, 400);
        EXPECT_EQ(a.m.inner_height, 300);
        EXPECT_FLOAT_EQ(a.m.weighing.weight, 27.0f);
        EXPECT_EQ(a.blank, 1);  // 27 <= 120000 x 0.000668...
        pixrDestroy(s.st, &p);
    }
    {
        SCOPED_TRACE("margins leaving no inner area: the whole page");
        // Two margins of 90 need 180 columns and the page has 170. The height alone would leave
        // 220 rows, yet both dimensions go back to the full page. The block weighs 4^3 = 64,
        // against a limit of about 45.
        Pixr* p = page(s.st, 170, 400, 300);
        box(p, 10, 10, 4, 4);
        const Answer a = test_page(s.st, p);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.m.inner_width, 170);
        EXPECT_EQ(a.m.inner_height, 400);
        EXPECT_FLOAT_EQ(a.m.weighing.weight, 64.0f);
        EXPECT_EQ(a.blank, 0);  // past 68,000 x 0.000668...
        pixrDestroy(s.st, &p);
    }
    {
        SCOPED_TRACE("8-bit page");
        Pixr* p = nullptr;
        ASSERT_EQ(pixrCreateSimple(s.st, 100, 100, 8, 300 << 16, 300 << 16, 32, &p), 0);
        // Starting from 7 shows that a refused page still gets its answer written, as 0.
        int16_t blank = 7;
        EXPECT_EQ(pixrIsBlankPage(s.st, p, &blank), 1001);
        EXPECT_EQ(blank, 0);
        pixrDestroy(s.st, &p);
        // The right depth this time, but a frame of 0 instead of 32.
        ASSERT_EQ(pixrCreateSimple(s.st, 100, 100, 1, 300 << 16, 300 << 16, 0, &p), 0);
        blank = 7;
        EXPECT_EQ(pixrIsBlankPage(s.st, p, &blank), 1004);
        EXPECT_EQ(blank, 0);
        // This page still has no frame, so the result also shows that a null answer pointer is
        // reported ahead of the missing frame.
        EXPECT_EQ(pixrIsBlankPage(s.st, p, nullptr), 118);
        pixrDestroy(s.st, &p);
        blank = 7;
        EXPECT_EQ(pixrIsBlankPage(s.st, nullptr, &blank), 1003);
        EXPECT_EQ(blank, 0);
    }
    {
        SCOPED_TRACE("the weighing stops adding past the limit");
        // Limit 10 and weight 11, already past it: a solid 5 x 5 component must leave the weight
        // exactly as it was.
        BlankWeighing w{10.0f, 11.0f};
        EXPECT_EQ(pixrWeighBlankComponent(s.st, &w, 0, 0, 5, 5, 25, 5, nullptr), 0);
        EXPECT_EQ(w.weight, 11.0f);
        w.weight = 0.0f;
        // Two runs in each of 4 rows: max(16, 4 x 8) x 2^3.
        EXPECT_EQ(pixrWeighBlankComponent(s.st, &w, 0, 0, 4, 4, 8, 8, nullptr), 0);
        EXPECT_EQ(w.weight, 256.0f);
    }
}

// Near-blank pages of specks, pairs, lines, small blobs and ragged marks: the weight our
// walk sums equals the model's.
TEST(PixrIsBlankPage, WeightEqualsModel) {
    State s;
    // A fixed seed gives the same sequence of random numbers on each run.
    std::mt19937 rng(105);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest");
    std::vector<BlankMeasure> got;
    std::vector<std::string> names;
    for (int k = 0; k < 12; ++k) {
        const int32_t w = 300 + static_cast<int32_t>(rng() % 400), h = 300 + static_cast<int32_t>(rng() % 500);
        const int32_t dpi = std::vector<int32_t>{0, 72, 100, 150, 200, 300}[k % 6];
        Pixr* p = page(s.st, w, h, dpi);
        // At most 69 marks of at most 16 pixels each give 1104, under 2 % of even the smallest
        // page (1800 of 300 x 300), so the pages go on to be weighed.
        const int marks = 10 + static_cast<int>(rng() % 60);
        for (int i = 0; i < marks; ++i) {
            // Staying 8 short of the edge keeps the widest mark, a line of 8 pixels, inside the
            // page without clipping.
            const int32_t x = static_cast<int32_t>(rng() % static_cast<unsigned>(w - 8));
            const int32_t y = static_cast<int32_t>(rng() % static_cast<unsigned>(h - 8));
            switch (rng() % 5) {
                case 0: box(p, x, y, 1, 1); break;
                case 1: box(p, x, y, 1 + static_cast<int32_t>(rng() % 2), 1 + static_cast<int32_t>(rng() % 2)); break;
                case 2: box(p, x, y, 1 + static_cast<int32_t>(rng() % 8), 1); break;
                case 3:  // a ragged mark
                    for (int j = 0; j < 12; ++j)
                        rastertest::put(p->u.body, x + static_cast<int32_t>(rng() % 7), y + static_cast<int32_t>(rng() % 7), 1);
                    break;
                default: box(p, x, y, 2 + static_cast<int32_t>(rng() % 3), 2 + static_cast<int32_t>(rng() % 3)); break;
            }
        }
        const std::string name = "page" + std::to_string(k);
        Bytes px = rastertest::pixels(p->u.body);
        testsupport::write_file(dir / (name + ".src"), px);
        manifest << name << ' ' << w << ' ' << h << ' ' << dpi << '\n';
        const Answer a = test_page(s.st, p);
        ASSERT_EQ(a.rc, 0);
        ASSERT_FALSE(a.m.dense);
        got.push_back(a.m);
        names.push_back(name);
        pixrDestroy(s.st, &p);
    }
    // Closing writes out what is still buffered, so the model reads a complete manifest.
    manifest.close();
    const auto model = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/blank_model.py";
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model.string() + " " + dir.path().string()), 0);
    int weighed = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::ifstream in(dir / (names[i] + ".exp"));
        double weight = -1, limit = -1;
        int32_t iw = 0, ih = 0;
        // The model writes weight, limit, inner width and inner height in this order. A missing or
        // short file stops the test here.
        ASSERT_TRUE(in >> weight >> limit >> iw >> ih);
        EXPECT_EQ(got[i].inner_width, iw);
        EXPECT_EQ(got[i].inner_height, ih);
        EXPECT_FLOAT_EQ(got[i].weighing.limit, static_cast<float>(limit));
        // Adding stops once the limit is passed, so on a page that is not blank the sum depends on
        // the order of the components, and the model has to stop at the same one.
        EXPECT_FLOAT_EQ(got[i].weighing.weight, static_cast<float>(weight));
        if (weight > 0) ++weighed;
    }
    EXPECT_GE(weighed, 6);  // the pages are not all empty after the openings
}

// Every sample scan carries text: none is blank.
TEST(PixrIsBlankPage, SampleScansAreNotBlank) {
    const auto corpus = testsupport::corpus_dir();
    IMGF_REQUIRE_CORPUS();
    State s;
    testsupport::TempDir dir;
    const auto decode = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/conncomp_model.py";
    int seen = 0;
    for (const char* name : {"feyn.tif", "pageseg1.tif", "witten.tif", "scots-frag.tif", "rabi.png"}) {
        SCOPED_TRACE(name);
        // An absent sample is passed over, but the count at the end requires at least four of the
        // five.
        if (!std::filesystem::exists(corpus / name)) continue;
        std::string dims;
        // The decoder prints the width and height, captured in dims, and writes the pixels to
        // scan.raw, which each sample overwrites.
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + decode.string() + " decode " +
                                       (corpus / name).string() + " " + (dir / "scan.raw").string(),
                                   &dims),
                  0);
        int32_t w = 0, h = 0;
        std::istringstream(dims) >> w >> h;
        ASSERT_GT(w, 0);
        const Bytes px = testsupport::read_file(dir / "scan.raw");
        // Each scan is treated as 300 dpi, whatever its file says, so the margin is 90 pixels for
        // all of them.
        Pixr* p = page(s.st, w, h, 300);
        for (int32_t y = 0; y < h; ++y) {
            // Bits are set straight in the 32-bit words, leftmost pixel in the highest bit: x = 33
            // goes to word 1 with mask 0x40000000. The page starts clear, so only black pixels
            // need writing.
            uint32_t* row = rastertest::row_words(p->u.body, y) + 1;  // past the frame word
            const unsigned char* src = px.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
            for (int32_t x = 0; x < w; ++x)
                if (src[x]) row[x / 32] |= 0x80000000u >> (x % 32);
        }
        int16_t blank = -1;
        EXPECT_EQ(pixrIsBlankPage(s.st, p, &blank), 0);
        EXPECT_EQ(blank, 0);
        pixrDestroy(s.st, &p);
        ++seen;
    }
    EXPECT_GE(seen, 4);
}

}  // namespace
