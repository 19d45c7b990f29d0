// Page measures: direction and orientation against a NumPy/scipy.ndimage model on Pillow
// pages and sample scans turned by numpy.rot90 (how often ours and Leptonica's
// pixOrientDetect are right printed beside), the 100/101 dpi boundary and a page of solid areas; framed regions and strip
// coverage against a NumPy model with the drawn boxes; component colours against a
// scipy.ndimage.label model on grey and RGB rasters; grouping against a Python model of
// both passes; refusals, element references and allocation failures.
#include "pixr_imginfo.h"

#include "alloc_walk.h"
#include "pixr_pageops.h"
#include "ipw_state.h"
#include "raster_pixels.h"
#include "scan_pages.h"
#include "strel_manager.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::pixels;
using State = testsupport::IpwState;
using Page = std::vector<unsigned char>;

using rastertest::fill_box;

// Lays the integers out in the machine's own byte order, the form in which results and inputs are
// exchanged with the Python model.
std::vector<unsigned char> int32s(const std::vector<int32_t>& v) {
    std::vector<unsigned char> out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// Collects the cases of one test for a single run of the Python model. Each case writes its input
// files to dir, adds a manifest line and pushes a result under the same name; check() comes after
// the last case, while dir still exists.
struct Model {
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<rastertest::ModelResult> results;
    void line(const std::string& s) { manifest += s + "\n"; }
    void check() {
        testsupport::write_file(dir / "manifest", Page(manifest.begin(), manifest.end()));
        rastertest::expect_model_agrees("ridozo/imginfo_model.py", dir, results);
    }
};

// Starts with a blank so that it can be appended straight to a command or a manifest line.
std::string dims(int32_t w, int32_t h) { return " " + std::to_string(w) + " " + std::to_string(h); }

#ifdef HAVE_LEPTONICA
// Leptonica's reading of the same page, for the printout: its up and left confidences,
// the quarter turns counterclockwise it takes the page to be turned by as
// pixOrientDecision gives them with its default thresholds (-1 when it will not say), and
// as the larger confidence alone gives them.
struct LeptonicaReading {
    float up = 0, left = 0;
    // Quarter turns from 0 to 3, to be compared with k in the test below; -1 matches no k, so an
    // undecided page does not count as a hit.
    int decided = -1, larger = -1;
};

// Builds a 1-bit PIX from the page row by row and asks Leptonica for both confidences. The page
// itself is not changed, and the PIX is destroyed before the decision, which needs only the two
// numbers.
LeptonicaReading leptonica_orientation(Pixr* page) {
    const PixrBody& b = page->u.body;
    PIX* pix = pixCreate(b.width, b.height, 1);
    const int32_t wpl = pixGetWpl(pix);
    // The copy starts one word into each row, past the 32 pixels that come before column 0, and
    // takes as many 32-bit words as Leptonica has per line: 41 for a width of 1300.
    for (int32_t y = 0; y < b.height; ++y)
        std::memcpy(pixGetData(pix) + static_cast<std::ptrdiff_t>(y) * wpl, rastertest::row_words(b, y) + 1,
                    static_cast<std::size_t>(wpl) * 4);
    LeptonicaReading r;
    pixOrientDetect(pix, &r.up, &r.left, 0, 0);
    pixDestroy(&pix);
    l_int32 orient = L_TEXT_ORIENT_UNKNOWN;
    // The zeros select Leptonica's default thresholds.
    makeOrientDecision(r.up, r.left, 0, 0, &orient, 0);
    // Text up to the left is the page turned a quarter counterclockwise.
    r.decided = orient == L_TEXT_ORIENT_UNKNOWN ? -1 : orient - L_TEXT_ORIENT_UP;
    // The confidence with the greater magnitude picks the axis and its sign the end: up 5 and left
    // -9 give 3. A tie goes to the up axis.
    r.larger = std::abs(r.up) >= std::abs(r.left) ? (r.up >= 0 ? 0 : 2) : (r.left >= 0 ? 1 : 3);
    return r;
}
#endif

// Turns each source page by 0 to 3 quarter turns, measures it, and leaves the exact comparison to
// the model after the loop. The counts of right answers are printed for information and do not
// decide the test.
TEST(PageOrientation, EqualsModelOnTurnedPages) {
    State s;
    Model m;
    std::vector<std::pair<std::string, Page>> pages;
    const int32_t pw = 1300, ph = 1000;
    const auto pil = m.dir / "pillow";
    ASSERT_EQ(testsupport::run(rastertest::page_script("halftone_pages.py") + " page " + pil.string() + dims(pw, ph) +
                               " 0 0 0 0 5"),
              0);
    struct Source { std::string name; int32_t w, h; Page v; };
    std::vector<Source> sources{{"pillow", pw, ph, testsupport::read_file(pil)}};
    // The scan is optional: when it cannot be loaded, only the four turns of the Pillow page are
    // run.
    if (Pixr* scan = rastertest::scan(s.st, m.dir, "feyn.tif")) {
        sources.push_back({"feyn", scan->u.body.width, scan->u.body.height, pixels(scan->u.body)});
        pixrDestroy(s.st, &scan);
    }
    int hits = 0, n = 0, lept_decided = 0, lept_unsure = 0, lept_larger = 0;
    for (const Source& src : sources) {
        testsupport::write_file(m.dir / (src.name + ".raw"), src.v);
        // k counts quarter turns counterclockwise, as numpy.rot90 does.
        for (int k = 0; k < 4; ++k) {
            const std::string name = src.name + std::to_string(k);
            ASSERT_EQ(testsupport::run(rastertest::page_script("imginfo_pages.py") + " rotate " +
                                       (m.dir / (src.name + ".raw")).string() + " " + (m.dir / (name + ".src")).string() +
                                       dims(src.w, src.h) + " " + std::to_string(k)),
                      0);
            // An odd number of quarter turns swaps the sides: 1300 x 1000 becomes 1000 x 1300.
            const int32_t w = k % 2 ? src.h : src.w, h = k % 2 ? src.w : src.h;
            const Page v = testsupport::read_file(m.dir / (name + ".src"));
            // Stops a file of the wrong size here, since pack is given only a pointer and would
            // read w * h bytes from it.
            ASSERT_EQ(v.size(), static_cast<std::size_t>(w) * h);
            Pixr* page = rastertest::pack(s.st, w, h, v.data());
            // Starting at -1 keeps an output that was not written from passing for an angle of 0.
            int32_t dir = -1, angle = -1;
            ASSERT_EQ(pixrTextDirection(s.st, page, &dir), 0);
            ASSERT_EQ(pixrPageOrientation(s.st, page, &angle), 0);
            m.line("orient " + name + dims(w, h) + " 300");
            m.results.push_back({name, int32s({dir, angle})});
            // numpy.rot90 turns counterclockwise: upright text read at 0, 270, 180, 90.
            const int32_t upright[4] = {0, 270, 180, 90};
            // A wrong reading of the Pillow page only lowers the printed count; its angle has to
            // equal the model's, not the true one. The scan is held to the true angle as well.
            hits += angle == upright[k];
            ++n;
            // The scan's serif text carries more ink at the left ends of its strokes than at
            // the right: it is read right at every turn, which a swap of the ends would undo.
            if (src.name == "feyn") {
                EXPECT_EQ(angle, upright[k]) << name;
            }
            std::string line = name + ": direction " + std::to_string(dir) + ", orientation " + std::to_string(angle);
#ifdef HAVE_LEPTONICA
            const LeptonicaReading lept = leptonica_orientation(page);
            lept_decided += lept.decided == k;
            lept_unsure += lept.decided < 0;
            lept_larger += lept.larger == k;
            line += "; leptonica up " + std::to_string(lept.up) + " left " + std::to_string(lept.left);
#endif
            std::printf("%s\n", line.c_str());
            pixrDestroy(s.st, &page);
        }
    }
    std::printf("orientation right on %d of %d turned pages\n", hits, n);
#ifdef HAVE_LEPTONICA
    std::printf("leptonica right on %d of %d by makeOrientDecision (%d undecided), %d by the larger confidence\n",
                lept_decided, n, lept_unsure, lept_larger);
#endif
    // One model run covers all the turned pages, so a disagreement is reported only after every
    // page has been measured.
    m.check();
}

// Measures the same pixels at 100 and 101 dpi, then a page without text where the result is known
// without the model, and last a call that is cut short.
TEST(PageOrientation, ResolutionBoundaryAndSolidPages) {
    State s;
    Model m;
    std::mt19937 rng(113);
    const int32_t w = 301, h = 233;
    Page v(static_cast<std::size_t>(w) * h);
    // Strokes across with blobs and a solid block.
    for (int32_t y = 10; y + 12 < h; y += 22)
        for (int32_t x = 8; x + 30 < w; x += static_cast<int32_t>(14 + rng() % 20))
            fill_box(v, w, x, y + static_cast<int32_t>(rng() % 3), static_cast<int32_t>(2 + rng() % 9), static_cast<int32_t>(3 + rng() % 9));
    fill_box(v, w, 200, 100, 40, 40);
    testsupport::write_file(m.dir / "p.src", v);
    // Both entries get identical pixels, so any difference between them comes from the resolution,
    // which the manifest line passes on as its last field.
    for (const int32_t dpi : {100, 101}) {
        Pixr* page = rastertest::make_raster(s.st, w, h, 1, v, dpi);
        int32_t dir = -1, angle = -1;
        ASSERT_EQ(pixrTextDirection(s.st, page, &dir), 0);
        ASSERT_EQ(pixrPageOrientation(s.st, page, &angle), 0);
        const std::string name = "p" + std::to_string(dpi);
        testsupport::write_file(m.dir / (name + ".src"), v);
        m.line("orient " + name + dims(w, h) + " " + std::to_string(dpi));
        m.results.push_back({name, int32s({dir, angle})});
        pixrDestroy(s.st, &page);
    }
    m.check();
    // Only solid areas: base 0, every ladder stops at once, the tie goes to 90.
    Page solid(static_cast<std::size_t>(w) * h);
    fill_box(solid, w, 20, 20, 60, 40);
    fill_box(solid, w, 150, 100, 30, 90);
    Pixr* page = rastertest::make_raster(s.st, w, h, 1, solid, 100);
    int32_t dir = -1, angle = -1;
    ASSERT_EQ(pixrTextDirection(s.st, page, &dir), 0);
    EXPECT_EQ(dir, 90);
    ASSERT_EQ(pixrPageOrientation(s.st, page, &angle), 0);
    EXPECT_EQ(angle, 270);
    // A missing output is refused with its own code, not with IPS_BAD_PARAMETER.
    EXPECT_EQ(pixrTextDirection(s.st, page, nullptr), IPW_NULL_POINTER);
    // Checked after the refused call too: whatever references the measures took to these
    // structuring elements must have been given back by then.
    for (int32_t e : {3, 4, 7, 8, 11, 12, 15, 16, 43}) EXPECT_EQ(s.st->strelManager->slots[e].refCount, 0) << e;
    // A yield answer ends the call with that answer.
    ipwSetYieldCallback(s.st, 0, [](void*) { return 77; }, nullptr);
    // This check comes last because the callback stays set and would cut short later measures on
    // this state too.
    EXPECT_EQ(pixrPageOrientation(s.st, page, &angle), 77);
    pixrDestroy(s.st, &page);
}

// For each region the four edge strips and the framed verdict go to the model as five numbers, so
// a wrong verdict can be traced to the strip that caused it.
TEST(RegionDensity, BoxesAndStripsEqualModel) {
    State s;
    Model m;
    // Several rng() calls stand in one argument list below, and C++ leaves their order open. The
    // rasters can therefore differ between compilers, which is harmless as the model reads them
    // from files.
    std::mt19937 rng(21);
    const int32_t w = 260, h = 190;
    // t is the coverage limit; second tells whether the raster with the inner block is passed
    // along.
    struct Case { int32_t x, y, rw, rh, t; bool second; };
    int n = 0;
    for (int page = 0; page < 6; ++page) {
        Page v(static_cast<std::size_t>(w) * h), inner(v.size());
        for (int i = 0; i < 40; ++i)
            fill_box(v, w, static_cast<int32_t>(rng() % w), static_cast<int32_t>(rng() % h), static_cast<int32_t>(1 + rng() % 40),
                     static_cast<int32_t>(1 + rng() % 3));
        // A drawn frame with a gap or two.
        const int32_t fx = 20 + page * 3, fy = 15, fw = 150 + page * 10, fh = 120;
        fill_box(v, w, fx, fy, fw, 1);
        // The bottom edge gets shorter from page to page. On page 5 it covers 140 of 200 columns,
        // 70 percent before the noise is counted, which lies between the limits 60 and 85 used
        // below; on page 0 it is whole.
        fill_box(v, w, fx, fy + fh - 1, fw - page * 12, 1);
        fill_box(v, w, fx, fy, 1, fh);
        fill_box(v, w, fx + fw - 1, fy, 1, fh);
        // A solid block well inside the frame, on a raster of its own, for the cases that pass a
        // second raster.
        fill_box(inner, w, fx + 30, fy + 25, 60 + page * 6, 50);
        Pixr* r = rastertest::make_raster(s.st, w, h, 1, v);
        Pixr* second = rastertest::make_raster(s.st, w, h, 1, inner);
        // The drawn frame at two limits, a narrow region at a random place, and the whole page.
        // The random region ends at column 115 and row 138 at the latest, so it stays on the 260 x
        // 190 page.
        for (const Case& c : {Case{fx, fy, fw, fh, 85, true}, Case{fx, fy, fw, fh, 60, false},
                              Case{static_cast<int32_t>(rng() % 100), static_cast<int32_t>(rng() % 80), 17, 60, 30, true},
                              Case{0, 0, w, h, 10, false}}) {
            const std::string name = "d" + std::to_string(n++);
            testsupport::write_file(m.dir / (name + ".src"), v);
            testsupport::write_file(m.dir / (name + ".second"), inner);
            Rect rect{};
            rect.x = c.x;
            rect.y = c.y;
            rect.width = c.rw;
            rect.height = c.rh;
            // Strips are a tenth of the region and at least one pixel: 150 x 120 gives 15 and 12,
            // while the region 17 wide gets 17 / 10 = 1.
            const int32_t gw = std::max(c.rw / 10, 1), gh = std::max(c.rh / 10, 1);
            std::vector<int32_t> got;
            struct Strip { int32_t x, y, w, h, gap; };
            // The order is top, left, right, bottom, with the verdict after them. The model's
            // numbers are compared in this order, so it cannot be changed on one side alone. Each
            // strip uses its own thickness as the gap.
            for (const Strip& st : {Strip{c.x, c.y, c.rw, gh, gh}, Strip{c.x, c.y, gw, c.rh, gw},
                                    Strip{c.x + c.rw - gw, c.y, gw, c.rh, gw}, Strip{c.x, c.y + c.rh - gh, c.rw, gh, gh}}) {
                int32_t k = -1;
                ASSERT_EQ(pixrStripCoverage(s.st, r, st.x, st.y, st.w, st.h, st.gap, &k), 0);
                got.push_back(k);
            }
            int32_t framed = -1;
            ASSERT_EQ(pixrRegionDensity(s.st, r, c.second ? second : nullptr, &rect, c.t, &framed), 0);
            got.push_back(framed);
            m.line("density " + name + dims(w, h) + " " + std::to_string(c.x) + " " + std::to_string(c.y) + " " +
                   std::to_string(c.rw) + " " + std::to_string(c.rh) + " " + std::to_string(c.t) + " " +
                   (c.second ? "1" : "0"));
            m.results.push_back({name, int32s(got)});
        }
        pixrDestroy(s.st, &r);
        pixrDestroy(s.st, &second);
    }
    m.check();
}

// Known answers without the model: a clean outline, a filled box, a box too small for the usual
// strips, and regions or strips that are refused.
TEST(RegionDensity, DrawnBoxesAndRefusals) {
    State s;
    const int32_t w = 120, h = 100;
    Page box(static_cast<std::size_t>(w) * h), filled(box.size());
    fill_box(box, w, 10, 10, 80, 60);
    // Clearing the inner 78 x 58 pixels leaves an outline one pixel thick.
    fill_box(box, w, 11, 11, 78, 58, 0);
    fill_box(filled, w, 10, 10, 80, 60);
    Page small(box.size());
    fill_box(small, w, 50, 75, 15, 12);
    fill_box(small, w, 51, 76, 13, 10, 0);
    Pixr* r = rastertest::make_raster(s.st, w, h, 1, box);
    Pixr* full = rastertest::make_raster(s.st, w, h, 1, filled);
    Pixr* tiny = rastertest::make_raster(s.st, w, h, 1, small);
    Rect rect{};
    rect.x = 10;
    rect.y = 10;
    rect.width = 80;
    rect.height = 60;
    int32_t framed = -1;
    // The top strip is 80 x 6 and has only 90 black pixels out of 480, yet the box still passes at
    // 99: coverage is not the share of black pixels in a strip.
    for (const int32_t t : {0, 50, 99}) {
        ASSERT_EQ(pixrRegionDensity(s.st, r, nullptr, &rect, t, &framed), 0);
        EXPECT_EQ(framed, 1) << t;
    }
    // Coverage has to exceed the limit, so at 100 even a complete outline fails.
    ASSERT_EQ(pixrRegionDensity(s.st, r, nullptr, &rect, 100, &framed), 0);
    EXPECT_EQ(framed, 0);
    ASSERT_EQ(pixrRegionDensity(s.st, r, full, &rect, 85, &framed), 0);
    EXPECT_EQ(framed, 0);  // filled inside: not a frame
    // Under 20 pixels: one-pixel strips and no second-raster test.
    Rect little{};
    little.x = 50;
    little.y = 75;
    little.width = 15;
    little.height = 12;
    // 15 / 10 and 12 / 10 both give 1, so the strips lie exactly on the drawn outline.
    ASSERT_EQ(pixrRegionDensity(s.st, tiny, full, &little, 85, &framed), 0);
    EXPECT_EQ(framed, 1);
    // No area, a negative width, a right edge at 130 on a page 120 wide, and a start left of
    // column 0. The 7 shows that a refusal leaves the output as it was.
    for (const Rect& bad : {Rect{nullptr, nullptr, 10, 10, 0, 0, {}}, Rect{nullptr, nullptr, 10, 10, -3, 5, {}},
                            Rect{nullptr, nullptr, 100, 10, 30, 5, {}}, Rect{nullptr, nullptr, -1, 0, 5, 5, {}}}) {
        framed = 7;
        EXPECT_EQ(pixrRegionDensity(s.st, r, nullptr, &bad, 85, &framed), IPS_BAD_PARAMETER);
        EXPECT_EQ(framed, 7);
    }
    int32_t k = 0;
    EXPECT_EQ(pixrStripCoverage(s.st, r, 0, 0, 10, 10, 0, &k), IPS_BAD_PARAMETER);
    // Columns 115 to 124 run past the width of 120. The strip is refused, not clipped.
    EXPECT_EQ(pixrStripCoverage(s.st, r, 115, 0, 10, 10, 10, &k), IPS_BAD_PARAMETER);
    for (Pixr** p : {&r, &full, &tiny}) pixrDestroy(s.st, p);
}

// Blobs, strokes and specks of random colours.
Page blob_mask(std::mt19937& rng, int32_t w, int32_t h) {
    Page v(static_cast<std::size_t>(w) * h);
    // Position and size are drawn independently, so a box may run past the right or bottom edge
    // and fill_box has to cut it off there.
    for (int i = 0; i < 30; ++i)
        fill_box(v, w, static_cast<int32_t>(rng() % w), static_cast<int32_t>(rng() % h), static_cast<int32_t>(1 + rng() % 14),
                 static_cast<int32_t>(1 + rng() % 14));
    // Single pixels, which often form components of their own; one that lands on a blob changes
    // nothing.
    for (int i = 0; i < 60; ++i) v[rng() % v.size()] = 1;
    return v;
}

// Fills an 8-bit raster with random samples and keeps the same values in planes for the model. The
// planes follow one another whole: at 97 x 71, the first sample of the second plane is at 71 * 97
// = 6887. The caller destroys the raster.
Pixr* colour_raster(IPWState* st, int32_t w, int32_t h, int channels, std::mt19937& rng, Page* planes) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreate(st, w, h, 8, 300 << 16, 300 << 16, 32, channels, channels == 3 ? 2 : 1, nullptr, &r), 0);
    planes->assign(static_cast<std::size_t>(w) * h * channels, 0);
    for (int c = 0; c < channels; ++c)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const unsigned v = static_cast<unsigned>(rng() % 256);
                (*planes)[(static_cast<std::size_t>(c) * h + y) * w + x] = static_cast<unsigned char>(v);
                rastertest::put(rastertest::body(r, c), x, y, v);
            }
    return r;
}

// Turns the list into ten integers per component, sorted by bottom row, then by the start of the
// first run and the remaining fields. This makes the comparison independent of list order, which
// the test checks separately.
std::vector<int32_t> sorted_records(const ComponentColour* list) {
    std::vector<std::vector<int32_t>> recs;
    for (const ComponentColour* c = list; c; c = c->next)
        recs.push_back({c->bottomRow, c->firstRunStart, c->x, c->y, c->width, c->height,
                        static_cast<int32_t>(c->sampleCount), c->mean[0], c->mean[1], c->mean[2]});
    std::sort(recs.begin(), recs.end());
    std::vector<int32_t> flat;
    for (const auto& r : recs) flat.insert(flat.end(), r.begin(), r.end());
    return flat;
}

// Runs grey and RGB with both values of the connectivity argument. The width grows with n through
// 97, 110, 123 and 136.
TEST(ComponentColours, EqualModelOnGreyAndRgb) {
    State s;
    Model m;
    std::mt19937 rng(7);
    int n = 0;
    for (const int channels : {1, 3})
        for (const int32_t conn : {0, 1}) {
            const int32_t w = 97 + n * 13, h = 71;
            const Page mask_v = blob_mask(rng, w, h);
            Page planes;
            Pixr* colour = colour_raster(s.st, w, h, channels, rng, &planes);
            Pixr* mask = rastertest::make_raster(s.st, w, h, 1, mask_v);
            ComponentColour* list = nullptr;
            ASSERT_EQ(pixrComponentColours(s.st, mask, colour, conn, 1, 1, &list), 0);
            // Most recently finished first: bottom rows never rise along the list.
            for (const ComponentColour* c = list; c && c->next; c = c->next) EXPECT_GE(c->bottomRow, c->next->bottomRow);
            const std::string name = "c" + std::to_string(n++);
            testsupport::write_file(m.dir / (name + ".src"), mask_v);
            testsupport::write_file(m.dir / (name + ".col"), planes);
            m.line("colours " + name + dims(w, h) + " " + std::to_string(channels) + " " + std::to_string(conn));
            m.results.push_back({name, int32s(sorted_records(list))});
            pixrFreeComponentColours(s.st, &list);
            // Freeing also resets the head, so the pointer can be passed on as an empty list.
            EXPECT_EQ(list, nullptr);
            pixrDestroy(s.st, &mask);
            pixrDestroy(s.st, &colour);
        }
    m.check();
}

// Calls the per-component step directly with a run that has no thinned pixel under it, then gives
// the full measure arguments it must refuse.
TEST(ComponentColours, UnsampledComponentsAndRefusals) {
    State s;
    std::mt19937 rng(8);
    Page planes;
    Pixr* grey = colour_raster(s.st, 40, 30, 1, rng, &planes);
    Pixr* rgb = colour_raster(s.st, 40, 30, 3, rng, &planes);
    Pixr* empty_thin = rastertest::make_raster(s.st, 40, 30, 1, Page(40u * 30u));
    // A run (framed columns 40-45 of framed row 40) with nothing thinned in it.
    CCRun end{nullptr, CC_RUN_END, CC_RUN_END, 0, nullptr};
    // The framed coordinates are 32 larger than the page's, so framed column 40 and row 40 are
    // column 8 and row 8. The record checked below holds the page coordinates.
    CCRun run{&end, 40, 45, 40, nullptr};
    ComponentColourClient grey_client{grey, empty_thin, nullptr};
    EXPECT_EQ(pixrSampleComponentColour(s.st, &grey_client, 40, 40, 6, 1, 6, 1, &run), 0);
    ASSERT_NE(grey_client.head, nullptr);
    // On grey, a component without samples still gets a record, with a count and means of 0
    // instead of a division by zero.
    EXPECT_EQ(grey_client.head->sampleCount, 0u);
    EXPECT_EQ(grey_client.head->mean[0] + grey_client.head->mean[1] + grey_client.head->mean[2], 0);
    EXPECT_EQ(grey_client.head->firstRunStart, 8);
    EXPECT_EQ(grey_client.head->bottomRow, 8);
    pixrFreeComponentColours(s.st, &grey_client.head);
    ComponentColourClient rgb_client{rgb, empty_thin, nullptr};
    // On RGB the same run is an error, and no record may be left in the client's list.
    EXPECT_EQ(pixrSampleComponentColour(s.st, &rgb_client, 40, 40, 6, 1, 6, 1, &run), IPS_BAD_PARAMETER);
    EXPECT_EQ(rgb_client.head, nullptr);
    // Refusals: a held list, a small colour raster, a depth.
    Pixr* mask = rastertest::make_raster(s.st, 40, 30, 1, Page(40u * 30u, 1));
    ComponentColour* list = nullptr;
    // The held record lives on the stack, so the call has to refuse it before it adds to the list
    // or frees anything.
    ComponentColour held{};
    ComponentColour* full = &held;
    EXPECT_EQ(pixrComponentColours(s.st, mask, grey, 1, 1, 1, &full), IPW_EXPECTED_NULL);
    // One column wider than the colour raster, so its last column would have no colour to sample.
    Pixr* wide = rastertest::make_raster(s.st, 41, 30, 1, Page(41u * 30u, 1));
    EXPECT_EQ(pixrComponentColours(s.st, wide, grey, 1, 1, 1, &list), IPS_BAD_PARAMETER);
    // The 1-bit mask passed as the colour raster has the right size but the wrong depth.
    EXPECT_EQ(pixrComponentColours(s.st, mask, mask, 1, 1, 1, &list), PIXR_BAD_DEPTH);
    // The connectivity argument takes 0 or 1, as in the test above; 2 is refused.
    EXPECT_EQ(pixrComponentColours(s.st, mask, grey, 2, 1, 1, &list), IPS_BAD_PARAMETER);
    EXPECT_EQ(list, nullptr);
    for (Pixr** p : {&grey, &rgb, &empty_thin, &mask, &wide}) pixrDestroy(s.st, p);
}

// Components of a few colours, each a square of one colour (so its means are the colour).
ComponentColour* coloured_squares(IPWState* st, std::mt19937& rng, int32_t count, Pixr** keep_colour, Pixr** keep_mask) {
    // Each square has a cell of 12 columns. The largest covers columns 1 to 9 and the next starts
    // at 13, so three blank columns keep neighbours apart and each square is one component.
    const int32_t w = 12 * count, h = 12;
    Page mask_v(static_cast<std::size_t>(w) * h);
    Pixr* colour = nullptr;
    EXPECT_EQ(pixrCreate(st, w, h, 8, 300 << 16, 300 << 16, 32, 3, 2, nullptr, &colour), 0);
    const unsigned hues[4][3] = {{200, 40, 40}, {40, 180, 60}, {30, 30, 200}, {120, 120, 120}};
    for (int32_t i = 0; i < count; ++i) {
        const unsigned* hue = hues[rng() % 4];
        const int32_t side = 2 + static_cast<int32_t>(rng() % 8);  // 2 to 9: some sample 10 or fewer
        fill_box(mask_v, w, i * 12 + 1, 1, side, side);
        for (int c = 0; c < 3; ++c) {
            // Each channel is raised by 0 to 23, so squares of one hue are close but seldom equal,
            // which gives the grouping limits something to decide. The highest value is 200 + 23 =
            // 223.
            const unsigned v = std::min(255u, hue[c] + static_cast<unsigned>(rng() % 24));
            for (int32_t y = 1; y < 1 + side; ++y)
                for (int32_t x = i * 12 + 1; x < i * 12 + 1 + side; ++x) rastertest::put(rastertest::body(colour, c), x, y, v);
        }
    }
    *keep_mask = rastertest::make_raster(st, w, h, 1, mask_v);
    *keep_colour = colour;
    ComponentColour* list = nullptr;
    // Runs after mask and colour are complete. The caller gets the list and both rasters and has
    // to release all three.
    EXPECT_EQ(pixrComponentColours(st, *keep_mask, colour, 1, 1, 1, &list), 0);
    return list;
}

// Groups 40 squares per case and compares clusters, sums and membership with the model, then
// checks that a refused distance type leaves the list alone.
TEST(GroupComponentColours, EqualsModelOfBothPasses) {
    State s;
    Model m;
    std::mt19937 rng(31);
    // type selects the distance; a and b are the limits passed with it, in the order of the call.
    struct Case { int32_t type, a, b; };
    int n = 0;
    for (const Case& c : {Case{1, 0, 0}, Case{1, 60, 0}, Case{1, 200, 0}, Case{3, 900, 400}, Case{3, 20000, 8000},
                          Case{7, 8, 40}, Case{7, 30, 120}}) {
        Pixr *colour = nullptr, *mask = nullptr;
        ComponentColour* list = coloured_squares(s.st, rng, 40, &colour, &mask);
        // The original order is saved before the call, because grouping empties the list and
        // spreads its records over the clusters.
        std::vector<const ComponentColour*> order;
        std::vector<int32_t> input;
        for (const ComponentColour* r = list; r; r = r->next) {
            order.push_back(r);
            input.insert(input.end(), {r->mean[0], r->mean[1], r->mean[2], static_cast<int32_t>(r->sampleCount)});
        }
        ColourCluster* clusters = nullptr;
        int32_t count = -1;
        ASSERT_EQ(pixrGroupComponentColours(s.st, &list, c.a, c.b, c.type, &clusters, &count), 0);
        // The records now belong to the clusters, so only the clusters are freed below.
        EXPECT_EQ(list, nullptr);
        std::vector<int32_t> got;
        int32_t listed = 0;
        for (const ColourCluster* cl = clusters; cl; cl = cl->next, ++listed) {
            got.insert(got.end(), {cl->count, cl->mean[0], cl->mean[1], cl->mean[2], cl->sum[0], cl->sum[1], cl->sum[2]});
            std::vector<int32_t> members;
            // Members are written as positions in the original list, found by address. This needs
            // the records to be relinked and not copied: a strange address would give 40, one past
            // the last valid position.
            for (const ComponentColour* r = cl->members; r; r = r->next)
                members.push_back(static_cast<int32_t>(std::find(order.begin(), order.end(), r) - order.begin()));
            // The member count goes before the members, so that the model's flat list and this one
            // stay in step when clusters differ in length.
            got.push_back(static_cast<int32_t>(members.size()));
            got.insert(got.end(), members.begin(), members.end());
        }
        EXPECT_EQ(listed, count);
        const std::string name = "g" + std::to_string(n++);
        testsupport::write_file(m.dir / (name + ".src"), int32s(input));
        m.line("group " + name + " " + std::to_string(c.type) + " " + std::to_string(c.a) + " " + std::to_string(c.b));
        m.results.push_back({name, int32s(got)});
        pixrFreeColourClusters(s.st, &clusters);
        pixrDestroy(s.st, &colour);
        pixrDestroy(s.st, &mask);
    }
    m.check();
    // Another distance type changes nothing.
    Pixr *colour = nullptr, *mask = nullptr;
    ComponentColour* list = coloured_squares(s.st, rng, 5, &colour, &mask);
    ColourCluster* clusters = nullptr;
    int32_t count = 0;
    // After a refusal the list still belongs to the caller, so here it is freed as components and
    // not as clusters.
    EXPECT_EQ(pixrGroupComponentColours(s.st, &list, 10, 10, 2, &clusters, &count), IPS_BAD_PARAMETER);
    EXPECT_NE(list, nullptr);
    EXPECT_EQ(clusters, nullptr);
    pixrFreeComponentColours(s.st, &list);
    pixrDestroy(s.st, &colour);
    pixrDestroy(s.st, &mask);
}

// Runs each measure under failing allocations. The helper wants a raster as output, so the
// operations end with a copy of the source once the measure has succeeded, and otherwise hand back
// the error code.
TEST(ImageInfo, AllocationFailuresLeakNothing) {
    // Seeded anew on each call, so repeated runs work on the same page.
    const auto make = [](IPWState* st) {
        std::mt19937 rng(14);
        return rastertest::make_raster(st, 90, 70, 1, blob_mask(rng, 90, 70));
    };
    rastertest::expect_clean_allocation_failures(400, make, [](IPWState* st, Pixr* src, Pixr** out) {
        int32_t angle = 0;
        const IPErrorCode rc = pixrPageOrientation(st, src, &angle);
        if (rc == 0) return pixrCopy(st, src, out);
        return rc;
    });
    rastertest::expect_clean_allocation_failures(400, make, [](IPWState* st, Pixr* src, Pixr** out) {
        int32_t framed = 0;
        const IPErrorCode rc = pixrRegionDensity(st, src, src, nullptr, 50, &framed);
        if (rc == 0) return pixrCopy(st, src, out);
        return rc;
    });
    rastertest::expect_clean_allocation_failures(600, make, [](IPWState* st, Pixr* src, Pixr** out) {
        Pixr* grey = nullptr;
        IPErrorCode rc = pixrCreate(st, 90, 70, 8, 300 << 16, 300 << 16, 32, 1, 1, nullptr, &grey);
        // Nothing has been created at this point, so leaving early drops nothing.
        if (rc) return rc;
        ComponentColour* list = nullptr;
        rc = pixrComponentColours(st, src, grey, 1, 1, 1, &list);
        ColourCluster* clusters = nullptr;
        int32_t n = 0;
        // Grouping takes over the list only on success; after a failure, records may still hang on
        // list.
        if (rc == 0) rc = pixrGroupComponentColours(st, &list, 30, 30, 1, &clusters, &n);
        // Both frees run whatever rc is, since a failure can come before or after the records
        // change hands. They therefore have to accept an empty head, as the list is after
        // successful grouping.
        pixrFreeComponentColours(st, &list);
        pixrFreeColourClusters(st, &clusters);
        pixrDestroy(st, &grey);
        if (rc == 0) return pixrCopy(st, src, out);
        return rc;
    });
}

}  // namespace
