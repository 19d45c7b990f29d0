// pixrBinarize: bit for bit against a NumPy model of its steps on generated and
// corpus-derived pages (every reduction, modes, selectors, ceilings, dark pages); the
// Part's refusals; quality against the truth of degraded bilevel scans beside Otsu and
// Sauvola, and G4 size through tiffcp; every allocation failing.
#include "pixr_binarize.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "raster_pixels.h"
#include "../ipshared/counting_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rastertest::body;
using rastertest::make_raster;
using rastertest::pixels;
using Bytes = std::vector<unsigned char>;

const std::string model_dir = "tests/convpipe/suppliers/voveru/";

std::string script(const char* name) { return (testsupport::source_dir() / model_dir / name).string(); }

// A text-like grey page: strokes of ink on paper with a ramp and noise.
Bytes text_page(int32_t w, int32_t h, unsigned seed, int paper = 215, int ink = 45) {
    std::mt19937 rng(seed);
    std::vector<int> v(size_t(w) * h, paper);
    for (int k = 0; k < w * h / 500; ++k) {
        const int x0 = int(rng() % unsigned(w)), y0 = int(rng() % unsigned(h));
        const bool across = rng() % 2;
        const int len = 4 + int(rng() % 30), thick = 1 + int(rng() % 4);
        const int level = ink + int(rng() % 40);
        for (int a = 0; a < len; ++a)
            for (int b = 0; b < thick; ++b) {
                const int x = across ? x0 + a : x0 + b, y = across ? y0 + b : y0 + a;
                if (x < w && y < h) v[size_t(y) * w + x] = level;
            }
    }
    std::normal_distribution<double> noise(0, 5);
    Bytes out(v.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double p = v[size_t(y) * w + x] + 30.0 * x / w - 15 + noise(rng);
            out[size_t(y) * w + x] = (unsigned char)std::clamp(std::lround(p), 0L, 255L);
        }
    return out;
}

Pixr* page(IPWState* st, int32_t w, int32_t h, const Bytes& v, int32_t xdpi, int32_t ydpi) {
    Pixr* r = make_raster(st, w, h, 8, v);
    EXPECT_EQ(pixrSetResolution(st, r, xdpi << 16, ydpi << 16), 0);
    return r;
}

// A grey page made by page_maker.py: its size and pixels.
bool read_page(const std::filesystem::path& file, int32_t* w, int32_t* h, Bytes* v) {
    Bytes all = testsupport::read_file(file);
    if (all.size() < 8) return false;
    std::memcpy(w, all.data(), 4);
    std::memcpy(h, all.data() + 4, 4);
    v->assign(all.begin() + 8, all.end());
    return v->size() == size_t(*w) * size_t(*h);
}

Bytes result_bytes(Pixr* r) {
    Bytes out(8);
    const int32_t wh[2] = {body(r).width, body(r).height};
    std::memcpy(out.data(), wh, 8);
    const Bytes px = pixels(body(r));
    out.insert(out.end(), px.begin(), px.end());
    return out;
}

struct Case {
    const char* what;
    int32_t w, h, xdpi, ydpi, mode, ceiling;
    int paper;
    int ink = 45;
};

const Case model_cases[] = {
    {"100 dpi, no reduction", 200, 150, 100, 100, 0, 32, 215},
    {"149 dpi, no reduction", 220, 160, 149, 149, 0, 32, 215},
    {"150 dpi, 2:1", 300, 220, 150, 150, 0, 32, 215},
    {"249 dpi, 2:1", 400, 300, 249, 249, 0, 32, 215},
    {"250 dpi, 3:1", 450, 330, 250, 250, 0, 32, 215},
    {"300 dpi, 3:1", 600, 450, 300, 300, 0, 32, 215},
    {"301 dpi, 4:1", 640, 480, 301, 301, 0, 32, 215},
    {"x 149, y 150: the larger decides", 300, 220, 149, 150, 0, 32, 215},
    {"x 300, y 400", 800, 600, 300, 400, 0, 32, 215},
    {"ceiling 0", 600, 450, 300, 300, 0, 0, 215},
    {"ceiling 100", 600, 450, 300, 300, 0, 100, 215},
    {"selector 1", 300, 220, 200, 200, 1, 32, 215},
    {"selector 2", 300, 220, 200, 200, 2, 32, 215},
    {"selector 1 under bit 14", 300, 220, 200, 200, 0x4001, 32, 215},
    {"400 dpi, dark paper, smoothed", 800, 600, 400, 400, 0, 32, 150},
    {"400 dpi, dark paper, bit 14", 800, 600, 400, 400, 0x4000, 32, 150},
    {"400 dpi, light paper", 800, 600, 400, 400, 0, 32, 215},
    {"odd sizes", 333, 257, 300, 300, 0, 32, 200},
    // Faint marks on white: windows measure 206 or more, stamped inside their boxes only.
    {"choices of 206 and more", 600, 450, 300, 300, 0, 32, 252, 205},
};

TEST(PixrBinarize, EqualsNumpyModelOnGeneratedAndCorpusPages) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    testsupport::IpwState s;
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    int n = 0;
    auto add = [&](const std::string& what, int32_t w, int32_t h, const Bytes& v, int32_t xdpi,
                   int32_t ydpi, int32_t mode, int32_t ceiling) {
        SCOPED_TRACE(what);
        Pixr* src = page(s.st, w, h, v, xdpi, ydpi);
        Pixr* out = nullptr;
        ASSERT_EQ(pixrBinarize(s.st, src, mode, ceiling, &out), 0);
        const std::string name = "p" + std::to_string(n++);
        testsupport::write_file(dir / (name + ".src"), v);
        manifest << name << ' ' << w << ' ' << h << ' ' << xdpi << ' ' << ydpi << ' ' << mode << ' '
                 << ceiling << '\n';
        results.push_back({name, result_bytes(out)});
        const Bytes px = pixels(body(out));
        EXPECT_EQ(std::count(px.begin(), px.end(), 1) > 0, what != "flat page");
        EXPECT_EQ(pixels(body(src)), v);  // the page is not changed
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &src);
    };
    unsigned seed = 1;
    for (const Case& c : model_cases)
        add(c.what, c.w, c.h, text_page(c.w, c.h, seed++, c.paper, c.ink), c.xdpi, c.ydpi, c.mode,
            c.ceiling);
    add("flat page", 300, 200, Bytes(60000, 190), 300, 300, 0, 32);

    const auto corpus = testsupport::corpus_dir();
    if (!corpus.empty()) {
        struct Scan { const char* file; const char* crop; };
        for (Scan sc : {Scan{"w91frag.jpg", "0 0 844 628"}, Scan{"lucasta.047.jpg", "100 300 700 600"},
                        Scan{"1555.007.jpg", "80 200 700 560"}}) {
            const auto raw = dir / (std::string(sc.file) + ".page");
            ASSERT_EQ(testsupport::run(testsupport::python() + " " + script("page_maker.py") + " grey " +
                                       (corpus / sc.file).string() + " " + raw.string() + " " + sc.crop),
                      0);
            int32_t w = 0, h = 0;
            Bytes v;
            ASSERT_TRUE(read_page(raw, &w, &h, &v));
            add(sc.file, w, h, v, 300, 300, 0, 32);
        }
    }
    manifest.close();
    rastertest::expect_model_agrees("binarize_model.py", dir, results);
}

TEST(PixrBinarize, CasesOfThePart) {
    testsupport::IpwState s;
    // Depths other than 8 and a missing frame are refused before anything is allocated.
    for (int depth : {1, 2, 4, 16}) {
        iptest::CountingSet set0, set1;
        Pixr* bad = nullptr;
        ASSERT_EQ(pixrCreateSimple(s.st, 40, 30, depth, 300 << 16, 300 << 16, 32, &bad), 0);
        using C = iptest::CountingSet;
        ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
        ipSetAllocator(s.st, 1, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set1);
        Pixr* out = nullptr;
        EXPECT_EQ(pixrBinarize(s.st, bad, 0, 32, &out), PIXR_BAD_DEPTH) << depth;
        EXPECT_EQ(set0.requests() + set1.requests(), 0) << depth;
        EXPECT_EQ(out, nullptr);
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        ipSetAllocator(s.st, 1, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        pixrDestroy(s.st, &bad);
    }
    Pixr* frameless = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 40, 30, 8, 300 << 16, 300 << 16, 0, &frameless), 0);
    Pixr* out = nullptr;
    EXPECT_EQ(pixrBinarize(s.st, frameless, 0, 32, &out), PIXR_FRAME_REQUIRED);
    pixrDestroy(s.st, &frameless);

    const int32_t w = 300, h = 220;
    Pixr* src = page(s.st, w, h, text_page(w, h, 99), 200, 200);
    EXPECT_EQ(pixrBinarize(s.st, src, 0, 32, nullptr), IPW_NULL_POINTER);
    Pixr* held = src;
    EXPECT_EQ(pixrBinarize(s.st, src, 0, 32, &held), IPW_EXPECTED_NULL);
    EXPECT_EQ(held, src);
    // Selectors: own size, three halves, double, and 3 refused after the analysis.
    const struct { int32_t mode, w, h; IPErrorCode rc; } sel[] = {
        {0, w, h, 0}, {1, 450, 330, 0}, {2, 600, 440, 0}, {3, 0, 0, IPS_BAD_PARAMETER}};
    for (const auto& c : sel) {
        out = nullptr;
        EXPECT_EQ(pixrBinarize(s.st, src, c.mode, 32, &out), c.rc) << c.mode;
        if (c.rc) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        EXPECT_EQ(body(out).width, c.w);
        EXPECT_EQ(body(out).height, c.h);
        EXPECT_EQ(body(out).depth, 1);
        EXPECT_EQ(body(out).frame, 32);
        EXPECT_EQ(rastertest::dirty_frame_pixels(body(out)), 0);
        pixrDestroy(s.st, &out);
    }
    pixrDestroy(s.st, &src);

    // No contrast: the map stays 0 and nothing is set.
    for (int level : {0, 128, 255}) {
        Pixr* flat = page(s.st, 400, 300, Bytes(120000, (unsigned char)level), 300, 300);
        ASSERT_EQ(pixrBinarize(s.st, flat, 0, 32, &out), 0);
        EXPECT_EQ(pixels(body(out)), Bytes(120000, 0)) << level;
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &flat);
    }

    // A page too small for a threshold map at the work resolution: nothing is set.
    for (int32_t side : {1, 5}) {
        Pixr* tiny = page(s.st, side, side, Bytes(size_t(side) * side, 30), 300, 300);
        ASSERT_EQ(pixrBinarize(s.st, tiny, 0, 32, &out), 0) << side;
        EXPECT_EQ(body(out).width, side);
        EXPECT_EQ(pixels(body(out)), Bytes(size_t(side) * side, 0));
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &tiny);
    }

    // A colour page is read through its reference channel.
    const Bytes g = text_page(200, 150, 5);
    Pixr* ch[3] = {make_raster(s.st, 200, 150, 8, Bytes(30000, 0)), make_raster(s.st, 200, 150, 8, g),
                   make_raster(s.st, 200, 150, 8, Bytes(30000, 255))};
    Pixr* rgb = nullptr;
    ASSERT_EQ(pixrCombineChannels(s.st, ch, 3, 1, &rgb), 0);
    Pixr* grey = page(s.st, 200, 150, g, 100, 100);
    ASSERT_EQ(pixrSetResolution(s.st, rgb, 100 << 16, 100 << 16), 0);
    Pixr* a = nullptr;
    Pixr* b = nullptr;
    ASSERT_EQ(pixrBinarize(s.st, rgb, 0, 32, &a), 0);
    ASSERT_EQ(pixrBinarize(s.st, grey, 0, 32, &b), 0);
    EXPECT_EQ(pixels(body(a)), pixels(body(b)));
    for (Pixr* p : {rgb, grey, a, b}) pixrDestroy(s.st, &p);
}

TEST(PixrBinarize, DarkPageMedianDecidesSmoothing) {
    // Paper whose 400 dpi work image has exactly the median asked for, with squares of
    // ink. Each 2 x 2 block is a checkerboard of a dark and a light value whose first 2:1
    // reduction is 168 (84/252) or 170 (86/254); blocks of the two alternating give a work
    // image of 169, blocks of 170 alone one of 170. Unsmoothed, the dark pixels near the
    // ink fall below the map; smoothed, they do not. So the result differs from the one
    // under bit 14 exactly when the page is smoothed: median 169 at 400 dpi, not 170, not
    // at 300 dpi.
    testsupport::IpwState s;
    auto paper = [](bool mixed) {
        Bytes v(size_t(800) * 600);
        for (int y = 0; y < 600; ++y)
            for (int x = 0; x < 800; ++x) {
                const bool low = mixed && ((x / 2 + y / 2) % 2 == 0);
                const bool light = (x + y) % 2 == 1;
                int p = low ? (light ? 252 : 84) : (light ? 254 : 86);
                if (x % 100 >= 30 && x % 100 < 70 && y % 100 >= 30 && y % 100 < 70) p = 20;
                v[size_t(y) * 800 + x] = (unsigned char)p;
            }
        return v;
    };
    struct Probe { bool mixed; int32_t dpi; bool smoothed; };
    for (Probe p : {Probe{true, 400, true}, Probe{false, 400, false}, Probe{true, 300, false}}) {
        Pixr* src = page(s.st, 800, 600, paper(p.mixed), p.dpi, p.dpi);
        Pixr* with = nullptr;
        Pixr* without = nullptr;
        ASSERT_EQ(pixrBinarize(s.st, src, 0, 32, &with), 0);
        ASSERT_EQ(pixrBinarize(s.st, src, 0x4000, 32, &without), 0);
        const Bytes a = pixels(body(with)), b = pixels(body(without));
        EXPECT_GT(std::count(b.begin(), b.end(), 1), 40 * 40 * 40);  // the squares at least
        EXPECT_EQ(a != b, p.smoothed) << (p.mixed ? "median 169" : "median 170") << " at " << p.dpi;
        for (Pixr* q : {src, with, without}) pixrDestroy(s.st, &q);
    }
}

TEST(PixrBinarize, EveryAllocationFailing) {
    rastertest::expect_clean_allocation_failures(
        400, [](IPWState* st) { return page(st, 150, 120, text_page(150, 120, 3), 300, 300); },
        [](IPWState* st, Pixr* src, Pixr** dst) { return pixrBinarize(st, src, 0, 32, dst); });
    rastertest::expect_clean_allocation_failures(
        400, [](IPWState* st) { return page(st, 160, 120, text_page(160, 120, 3, 140), 400, 400); },
        [](IPWState* st, Pixr* src, Pixr** dst) { return pixrBinarize(st, src, 0, 32, dst); });
}

}  // namespace

namespace {

// Degraded bilevel scans (blur, a light ramp, noise; the scan is the truth): the result's
// black-pixel F-measure, beside Otsu's and Sauvola's, and its G4 size (tiffcp) against
// the scan's.
//
// A measured window keeps its higher candidate, the middle of its strongest transitions
// raised by a sixth of their contrast (about 25 levels on these pages), unless it adds
// more than an eighth to the dark runs or half the window lies at or below the lower one;
// here it is kept in 96-99 % of the measured windows. So blurred strokes come out about a third of a pixel thicker
// on each side: no ink is lost (recall 0.99 and more), precision is 0.86 to 0.92, and F
// lies at 0.92-0.96, lowest on the pages of thin strokes (witten, scots-frag). Each page's
// floor sits just under its figure, so that a regression shows.
TEST(PixrBinarize, QualityOnDegradedScans) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("tiffcp");
    testsupport::IpwState s;
    testsupport::TempDir dir;
    struct Scan { const char* file; const char* crop; double floor; };
    const Scan scans[] = {{"feyn.tif", "200 300 1400 1400", 0.95},
                          {"pageseg1.tif", "100 100 1500 1500", 0.94},
                          {"scots-frag.tif", "300 300 1400 1400", 0.925},
                          {"witten.tif", "100 400 1400 1400", 0.915}};
    for (const Scan& sc : scans) {
        SCOPED_TRACE(sc.file);
        const auto grey = dir / "grey.page", truth = dir / "truth.bin", ours = dir / "ours.bin";
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + script("page_maker.py") + " degrade " +
                                   (testsupport::corpus_dir() / sc.file).string() + " 7 " +
                                   grey.string() + " " + truth.string() + " " + sc.crop),
                  0);
        int32_t w = 0, h = 0;
        Bytes v;
        ASSERT_TRUE(read_page(grey, &w, &h, &v));
        Pixr* src = page(s.st, w, h, v, 300, 300);
        Pixr* out = nullptr;
        ASSERT_EQ(pixrBinarize(s.st, src, 0, 32, &out), 0);
        testsupport::write_file(ours, pixels(body(out)));
        std::string f;
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + script("page_maker.py") + " judge " +
                                       truth.string() + " " + std::to_string(w) + " " +
                                       std::to_string(h) + " " + ours.string() + " " + grey.string(),
                                   &f),
                  0);
        std::istringstream in(f);
        double ours_f = 0, otsu_f = 0, sauvola_f = 0, precision = 0, recall = 0;
        in >> ours_f >> otsu_f >> sauvola_f >> precision >> recall;
        ASSERT_TRUE(in) << f;
        EXPECT_GE(ours_f, sc.floor) << f;
        EXPECT_GE(recall, 0.98) << f;
        EXPECT_GE(ours_f, std::min(otsu_f, sauvola_f) - 0.02) << f;
        std::uintmax_t sizes[2] = {0, 0};
        int k = 0;
        for (const auto& tif : {ours, truth}) {
            const std::string g4 = tif.string() + ".g4.tif";
            ASSERT_EQ(testsupport::run("tiffcp -c g4 " + tif.string() + ".tif " + g4), 0);
            sizes[k++] = std::filesystem::file_size(g4);
        }
        EXPECT_LE(double(sizes[0]), 1.1 * double(sizes[1])) << sizes[0] << " against " << sizes[1];
        std::cout << sc.file << ": " << f.substr(0, f.size() - 1)
                  << " (F ours, Otsu, Sauvola; our precision, recall), G4 "
                  << sizes[0] << " against " << sizes[1] << " bytes\n";
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &src);
    }
}

}  // namespace
