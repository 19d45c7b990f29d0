// Grey-level histograms: full, masked and sampled counts of 4- and 8-bit rasters against
// the NumPy model (histogram_model.py: numpy.bincount, and the sampling rule typed out on
// its own) and, where the tests are built with it, Leptonica's pixGetGrayHistogram; then
// the refusals, the empty spans and the allocation failures.
#include "ipw_state.h"
#include "pixr_histogram.h"
#include "raster_pixels.h"

#include "../ipshared/counting_alloc.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using rastertest::body;
using rastertest::get;
using rastertest::put;

// 300 sits above 16 zero bits, which makes 19660800. The tests below pass it for both resolutions
// and no expected count depends on it.
constexpr int32_t dpi300 = 300 << 16;

// Owns one raster for the length of a scope. Declare it after the State whose pointer it takes, so
// that it is destroyed first, and pass it by reference, since a copy would destroy the same Pixr
// twice.
struct Raster {
    IPWState* st;
    Pixr* r = nullptr;
    Raster(IPWState* s, int32_t w, int32_t h, int32_t depth) : st(s) {
        // The 32 asks for a frame of 32 pixels on each side, which is what lets bytes() read past
        // the image. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
        // constructor.
        EXPECT_EQ(pixrCreateSimple(st, w, h, depth, dpi300, dpi300, 32, &r), 0);  // all zero
    }
    ~Raster() { pixrDestroy(st, &r); }
    PixrBody& b() { return body(r); }
    // Image pixels row by row, and the frame pixels out to (w, h) as 0 when w, h are larger.
    std::vector<unsigned char> bytes(int32_t w, int32_t h) {
        std::vector<unsigned char> v;
        // Coordinates past the image land in the right and bottom frame, so w and h may exceed the
        // raster's size by at most 32. The order is row by row, one byte a pixel even at 4 bits.
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) v.push_back(static_cast<unsigned char>(get(b(), x, y)));
        return v;
    }
};

// With levels = 1 << depth, each grey value can occur, 0 to 15 or 0 to 255. The generator is
// shared by a test's rasters, so adding a raster changes the ones filled after it; expectations
// are therefore worked out from the pixels and not written down as constants.
void fill(Raster& r, std::mt19937& rng, unsigned levels) {
    for (int32_t y = 0; y < r.b().height; ++y)
        for (int32_t x = 0; x < r.b().width; ++x) put(r.b(), x, y, rng() % levels);
}

// There are 1 << depth counters of 4 bytes: 4 << 4 = 64 bytes at 4 bits, 4 << 8 = 1024 at 8. The
// copy keeps the host's byte order and outlives the counts, which callers free soon afterwards.
std::vector<unsigned char> as_bytes(const uint32_t* counts, int depth) {
    std::vector<unsigned char> v(size_t{4} << depth);
    std::memcpy(v.data(), counts, v.size());
    return v;
}

// Setting the pointer to null matters as much as the free: the sampled and masked routines refuse
// a slot that is already filled with IPW_EXPECTED_NULL, and several tests reuse one variable for
// call after call.
void free_counts(IPWState* st, uint32_t** counts) {
    if (*counts) st->allocFree[0](*counts, st->allocUserData[0]);  // the counts' set
    *counts = nullptr;
}

// One model folder: each case adds its source (and mask) and the routine's counts.
struct Model {
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<rastertest::ModelResult> results;
    // The counts are copied here, so the caller may free them straight after. The name becomes a
    // file name and the first field of a manifest line, so it must be unique within the model and
    // hold no spaces.
    void add(const std::string& name, const char* kind, int depth, int32_t w, int32_t h,
             const Rect& s, int32_t limit, const std::vector<unsigned char>& src,
             const uint32_t* counts, const std::vector<unsigned char>* mask = nullptr) {
        // Ten fields parted by spaces. The span at x = 3 of width 32 at 8 bits gives "full8_3_32
        // full 8 77 9 3 3 32 5 0", the last 0 being the limit, which full and masked cases do not
        // use.
        manifest += name + " " + kind + " " + std::to_string(depth) + " " + std::to_string(w) +
                    " " + std::to_string(h) + " " + std::to_string(s.x) + " " +
                    std::to_string(s.y) + " " + std::to_string(s.width) + " " +
                    std::to_string(s.height) + " " + std::to_string(limit) + "\n";
        testsupport::write_file(dir / (name + ".src"), src);
        if (mask) testsupport::write_file(dir / (name + ".msk"), *mask);
        results.push_back({name, as_bytes(counts, depth)});
    }
    // Call this once, after the last add(). Nothing recorded is compared before then, so a test
    // that leaves it out checks only return codes and its own direct expectations.
    void check() {
        testsupport::write_file(dir / "manifest.txt",
                                std::vector<unsigned char>(manifest.begin(), manifest.end()));
        rastertest::expect_model_agrees("ridozo/histogram_model.py", dir, results);
    }
};

// Setting the members by name keeps the arguments right whatever order Rect declares them in.
Rect rect(int32_t x, int32_t y, int32_t w, int32_t h) {
    Rect r{};
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    return r;
}

TEST(PixrHistogram, FullCountsEqualBincount) {
    State s;
    std::mt19937 rng(7);
    Model model;
    for (int depth : {4, 8}) {
        // 77 pixels: rows end inside a word at both depths.
        Raster r(s.st, 77, 9, depth);
        fill(r, rng, 1u << depth);
        const auto src = r.bytes(77, 9);
        std::vector<Rect> spans{rect(0, 0, 77, 9)};
        // A 32-bit word holds 8 pixels at 4 bits and 4 at 8 bits, so starts 0 to 9 pass through
        // each position in a word at both depths. The widths add empty spans, spans inside one
        // word and spans over several. The top row is (x + w) % 4, at most 3, so 5 rows stay
        // within the 9.
        for (int32_t x = 0; x <= 9; ++x)
            for (int32_t w : {0, 1, 2, 3, 4, 5, 7, 8, 31, 32, 33, 40, 67})
                if (x + w <= 77) spans.push_back(rect(x, (x + w) % 4, w, 5));
        for (const Rect& span : spans) {
            const std::string name = "full" + std::to_string(depth) + "_" +
                                     std::to_string(span.x) + "_" + std::to_string(span.width);
            uint32_t* h = nullptr;
            ASSERT_EQ(pixrHistogram(s.st, r.r, &span, &h), 0) << name;
            model.add(name, "full", depth, 77, 9, span, 0, src, h);
            free_counts(s.st, &h);
        }
        // A null span stands for the whole raster, so the model is given spans[0], the same area
        // written out.
        uint32_t* whole = nullptr;
        ASSERT_EQ(pixrHistogram(s.st, r.r, nullptr, &whole), 0);
        model.add("whole" + std::to_string(depth), "full", depth, 77, 9, spans[0], 0, src, whole);
        free_counts(s.st, &whole);
    }
    model.check();

    // A flat page counts into one bin.
    Raster flat(s.st, 100, 50, 8);
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 100; ++x) put(flat.b(), x, y, 7);
    uint32_t* h = nullptr;
    ASSERT_EQ(pixrHistogram(s.st, flat.r, nullptr, &h), 0);
    // 100 x 50 pixels of value 7 make 5000 in bin 7. A long run of equal values would show up
    // increments lost between neighbouring pixels.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(h[v], v == 7 ? 5000u : 0u) << v;
    free_counts(s.st, &h);
}

#ifdef HAVE_LEPTONICA
TEST(PixrHistogram, EqualsLeptonica) {
    State s;
    std::mt19937 rng(11);
    for (int depth : {4, 8}) {
        SCOPED_TRACE(depth);
        Raster r(s.st, 301, 47, depth);
        fill(r, rng, 1u << depth);
        PIX* pix = pixCreate(301, 47, depth);
        for (int32_t y = 0; y < 47; ++y)
            for (int32_t x = 0; x < 301; ++x)
                pixSetPixel(pix, x, y, get(r.b(), x, y));
        // The second span starts at an odd column, the third ends on the last row, 1 + 46 = 47.
        for (const Rect& span : {rect(0, 0, 301, 47), rect(3, 5, 200, 30), rect(6, 1, 33, 46)}) {
            // pixGetGrayHistogram counts a whole image, so the span is first clipped out into an
            // image of its own. The factor 1 makes it count each pixel without subsampling.
            BOX* box = boxCreate(span.x, span.y, span.width, span.height);
            PIX* part = pixClipRectangle(pix, box, nullptr);
            NUMA* want = pixGetGrayHistogram(part, 1);
            uint32_t* h = nullptr;
            ASSERT_EQ(pixrHistogram(s.st, r.r, &span, &h), 0);
            // Checked before the loop so that each value read below has an entry: 16 at 4 bits,
            // 256 at 8.
            ASSERT_EQ(numaGetCount(want), 1 << depth);
            for (int v = 0; v < (1 << depth); ++v) {
                l_int32 c = 0;
                numaGetIValue(want, v, &c);
                EXPECT_EQ(h[v], static_cast<uint32_t>(c)) << "x " << span.x << " value " << v;
            }
            free_counts(s.st, &h);
            numaDestroy(&want);
            pixDestroy(&part);
            boxDestroy(&box);
        }
        pixDestroy(&pix);
    }
}
#endif

TEST(PixrHistogram, MaskedCounts) {
    State s;
    std::mt19937 rng(3);
    Model model;
    for (int depth : {4, 8}) {
        const std::string d = std::to_string(depth);
        Raster grey(s.st, 90, 12, depth);
        fill(grey, rng, 1u << depth);
        const auto src = grey.bytes(90, 12);
        Raster ones(s.st, 90, 12, 1), zeros(s.st, 90, 12, 1), noise(s.st, 90, 12, 1);
        for (int32_t y = 0; y < 12; ++y)
            for (int32_t x = 0; x < 90; ++x) {
                put(ones.b(), x, y, 1);
                put(zeros.b(), x, y, 0);
                // Runs of whole empty and full words among mixed ones.
                put(noise.b(), x, y, x < 32 ? rng() % 2 : x < 64 ? (y % 3 == 0 ? 0 : 1) : rng() % 2);
            }
        // Against the mask's 32-pixel words: the whole area, a span cut at both ends, only the
        // last column of the first word, a span that ends at column 30 inside that word, exactly
        // the second word, and a span of width 0.
        for (const Rect& span : {rect(0, 0, 90, 12), rect(1, 2, 88, 9), rect(31, 0, 1, 12),
                                 rect(5, 3, 26, 4), rect(32, 1, 32, 10), rect(7, 0, 0, 5)}) {
            SCOPED_TRACE(std::to_string(depth) + " x " + std::to_string(span.x) + " w " +
                         std::to_string(span.width));
            uint32_t *all = nullptr, *full = nullptr, *none = nullptr, *mixed = nullptr;
            // A mask of ones has to give the plain histogram of the same span, which checks the
            // masked path without the model.
            ASSERT_EQ(pixrHistogramMasked(s.st, grey.r, ones.r, &span, &all), 0);
            ASSERT_EQ(pixrHistogram(s.st, grey.r, &span, &full), 0);
            EXPECT_EQ(as_bytes(all, depth), as_bytes(full, depth));
            ASSERT_EQ(pixrHistogramMasked(s.st, grey.r, zeros.r, &span, &none), 0);
            // Even when no pixel is selected the routine hands out a full set of counters, all
            // zero, and not a null pointer.
            EXPECT_EQ(as_bytes(none, depth), std::vector<unsigned char>(size_t{4} << depth, 0));
            ASSERT_EQ(pixrHistogramMasked(s.st, grey.r, noise.r, &span, &mixed), 0);
            const auto mask = noise.bytes(90, 12);
            model.add("masked" + d + "_" + std::to_string(span.x) + "_" + std::to_string(span.width),
                      "masked", depth, 90, 12, span, 0, src, mixed, &mask);
            for (uint32_t** h : {&all, &full, &none, &mixed}) free_counts(s.st, h);
        }
        // A one-pixel mask at x = 31 selects only bit 0 of the first mask word.
        Raster dot(s.st, 90, 12, 1);
        put(dot.b(), 31, 4, 1);
        uint32_t* h = nullptr;
        ASSERT_EQ(pixrHistogramMasked(s.st, grey.r, dot.r, nullptr, &h), 0);
        // The null span covers the whole mask, yet exactly one pixel is counted: the bin of the
        // grey value at (31, 4) holds 1 and the others 0.
        for (unsigned v = 0; v < (1u << depth); ++v)
            EXPECT_EQ(h[v], v == get(grey.b(), 31, 4) ? 1u : 0u) << v;
        free_counts(s.st, &h);

        // A grey raster 10 narrower and 3 lower than the mask: its frame's zeros count.
        Raster narrow(s.st, 80, 9, depth);
        fill(narrow, rng, 1u << depth);
        // The area is the mask's 90 x 12 = 1080 positions, of which 80 x 9 = 720 lie in the grey
        // image. The other 360 fall in its 32-pixel frame, and those the mask selects are counted
        // in bin 0.
        ASSERT_EQ(pixrHistogramMasked(s.st, narrow.r, noise.r, nullptr, &h), 0);
        const auto mask = noise.bytes(90, 12);
        // bytes(90, 12) reads the same frame zeros, so the model sees a source as large as the
        // mask.
        model.add("narrow" + d, "masked", depth, 90, 12, rect(0, 0, 90, 12), 0,
                  narrow.bytes(90, 12), h, &mask);
        free_counts(s.st, &h);
    }
    model.check();
}

TEST(PixrHistogram, SampledPositionsFollowTheBandRule) {
    State s;
    std::mt19937 rng(5);
    Model model;
    struct Case { const char* what; int depth; int32_t w, h; Rect span; int32_t limit; };
    // Two 4-bit pixels share a byte, so rect4_odd starts at column 13, the second pixel of its
    // byte, and rect4_even at column 14, the first of its byte.
    const Case cases[] = {
        // steps 100, n = 16, diagonal; the first band's samples start at column 1500
        {"page", 8, 1600, 1600, rect(0, 0, 1600, 1600), 1000},
        {"page4", 4, 1600, 1600, rect(0, 0, 1600, 1600), 1000},
        {"limit1", 8, 150, 60, rect(0, 0, 150, 60), 1},  // every pixel, straight
        {"limit1_4", 4, 150, 60, rect(0, 0, 150, 60), 1},
        {"tall", 8, 40, 900, rect(0, 0, 40, 900), 1000},
        {"tall4", 4, 70, 900, rect(0, 0, 70, 900), 1000},
        {"rect", 8, 700, 500, rect(13, 21, 611, 433), 7},
        {"rect4_odd", 4, 700, 500, rect(13, 21, 611, 433), 7},
        {"rect4_even", 4, 700, 500, rect(14, 20, 600, 430), 50},
        {"one", 8, 5, 5, rect(2, 2, 1, 1), 1000},
        {"one4", 4, 5, 5, rect(3, 2, 1, 1), 1000},
        {"empty", 8, 5, 5, rect(2, 2, 0, 3), 1000},  // n = 0: nothing counted
        {"empty4", 4, 5, 5, rect(2, 2, 3, 0), 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raster r(s.st, c.w, c.h, c.depth);
        fill(r, rng, 1u << c.depth);
        uint32_t* h = nullptr;
        ASSERT_EQ(pixrHistogramSampled(s.st, r.r, &c.span, c.limit, &h), 0);
        model.add(c.what, "sampled", c.depth, c.w, c.h, c.span, c.limit, r.bytes(c.w, c.h), h);
        // Limit 1 samples each of the 150 x 60 pixels, so the result must equal the full
        // histogram. This ties the sampled routine to the plain one without the model.
        if (std::string(c.what) == "limit1") {
            uint32_t* full = nullptr;
            ASSERT_EQ(pixrHistogram(s.st, r.r, nullptr, &full), 0);
            EXPECT_EQ(as_bytes(h, 8), as_bytes(full, 8));
            free_counts(s.st, &full);
        }
        if (std::string(c.what) == "empty") {
            // 256 counters of 4 bytes, all zero: an empty span succeeds and still returns its
            // counts.
            EXPECT_EQ(as_bytes(h, 8), std::vector<unsigned char>(1024, 0));
        }
        free_counts(s.st, &h);
    }
    model.check();

    // The 1600 x 1600 page samples 16 pixels a band at columns 1500, 1400, ... 0.
    Raster page(s.st, 1600, 1600, 8);
    // Only columns 0, 100, ... 1500 are marked, with the values 1 to 16 from left to right; the
    // rest of the page is 0. A bin from 1 to 16 therefore tells which column a sample hit.
    for (int32_t y = 0; y < 1600; ++y)
        for (int32_t x = 0; x < 1600; ++x) put(page.b(), x, y, x % 100 == 0 ? 1 + (x / 100) % 254 : 0);
    uint32_t* h = nullptr;
    ASSERT_EQ(pixrHistogramSampled(s.st, page.r, nullptr, 1000, &h), 0);
    // Bands while R + 16 <= 1599 at R = 0, 100, ... 1500: 16 bands; band k's phase is
    // 100 - k, so only band 0 lands on the marked columns.
    for (int v = 1; v <= 16; ++v) EXPECT_EQ(h[v], 1u) << v;
    EXPECT_EQ(h[17], 0u);
    // 16 bands of 16 samples are 256 in all. Band 0 takes the 16 marked columns once each, which
    // leaves 240 samples of value 0.
    EXPECT_EQ(h[0], 16u * 16u - 16u);
    free_counts(s.st, &h);
}

TEST(PixrHistogram, Refusals) {
    State s;
    // The mask widths are set around the allowed difference of 32: wider is 72 - 40 = 32 and
    // passes, wide is 80 - 40 = 40 and is refused.
    Raster grey(s.st, 40, 20, 8), mask(s.st, 40, 20, 1), wider(s.st, 72, 20, 1);
    Raster wide(s.st, 80, 20, 1), two(s.st, 40, 20, 2);
    uint32_t* h = nullptr;
    uint32_t dummy = 0;
    uint32_t* filled = &dummy;
    // Columns 30 to 40 of a raster that is 40 wide, so this span is just one column too far to the
    // right.
    const Rect outside = rect(30, 0, 11, 5), negative = rect(-1, 0, 5, 5), inside = rect(1, 1, 5, 5);
    struct Case { const char* what; IPErrorCode got, want; };
    // The calls run here, in order, while the array is being built. They share h, so each refusal
    // has to leave it null for the next call and for the check after the loop.
    const Case cases[] = {
        {"null slot", pixrHistogram(s.st, grey.r, nullptr, nullptr), IPW_NULL_POINTER},
        {"null raster", pixrHistogram(s.st, nullptr, nullptr, &h), IPW_NULL_POINTER},
        {"outside", pixrHistogram(s.st, grey.r, &outside, &h), IPW_OUT_OF_BOUNDS},
        {"negative x", pixrHistogram(s.st, grey.r, &negative, &h), IPW_OUT_OF_BOUNDS},
        {"2 bits", pixrHistogram(s.st, two.r, nullptr, &h), PIXR_BAD_DEPTH},
        {"1 bit", pixrHistogram(s.st, mask.r, nullptr, &h), PIXR_BAD_DEPTH},
        {"no state", pixrHistogram(nullptr, grey.r, nullptr, &h), IPS_NO_MEMORY},
        {"sampled filled", pixrHistogramSampled(s.st, grey.r, nullptr, 10, &filled), IPW_EXPECTED_NULL},
        {"sampled outside", pixrHistogramSampled(s.st, grey.r, &outside, 10, &h), IPW_OUT_OF_BOUNDS},
        {"masked filled", pixrHistogramMasked(s.st, grey.r, mask.r, nullptr, &filled), IPW_EXPECTED_NULL},
        {"masked null mask", pixrHistogramMasked(s.st, grey.r, nullptr, nullptr, &h), IPW_NULL_POINTER},
        {"mask not 1 bit", pixrHistogramMasked(s.st, grey.r, grey.r, nullptr, &h), PIXR_BAD_DEPTH},
        {"grey 40 narrower", pixrHistogramMasked(s.st, grey.r, wide.r, nullptr, &h), IPS_BAD_PARAMETER},
        {"outside the mask", pixrHistogramMasked(s.st, grey.r, mask.r, &outside, &h), IPW_OUT_OF_BOUNDS},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(h, nullptr);
    // A filled slot is refused without being freed or replaced.
    EXPECT_EQ(filled, &dummy);
    // Within 32 of each other is allowed either way.
    ASSERT_EQ(pixrHistogramMasked(s.st, grey.r, wider.r, &inside, &h), IPS_OK);
    free_counts(s.st, &h);
}

TEST(PixrHistogram, AllocationFailureLeavesNothing) {
    for (int form = 0; form < 3; ++form) {
        // The budget and the set are declared before the State, so they outlive it.
        iptest::Budget budget;
        iptest::CountingSet set0;
        set0.budget = &budget;
        State s;
        // Made before the allocator is switched, so the rasters' own memory neither uses up the
        // budget nor appears in set0.live.
        Raster grey(s.st, 40, 20, 4), mask(s.st, 40, 20, 1);
        using C = iptest::CountingSet;
        ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
        // Armed last, when only the histogram call is still to come, so that the first request it
        // makes of set 0 fails.
        budget.fail_at = 1;
        uint32_t* h = nullptr;
        const IPErrorCode rc = form == 0   ? pixrHistogram(s.st, grey.r, nullptr, &h)
                               : form == 1 ? pixrHistogramSampled(s.st, grey.r, nullptr, 4, &h)
                                           : pixrHistogramMasked(s.st, grey.r, mask.r, nullptr, &h);
        // These are EXPECTs so that the loop body goes on to put the default allocator back; an
        // ASSERT would return with set0 still installed.
        EXPECT_EQ(rc, IPS_NO_MEMORY) << form;
        EXPECT_EQ(h, nullptr) << form;
        EXPECT_TRUE(set0.live.empty()) << form;
        // The rasters and the state are destroyed at the end of this pass, after this line, so
        // what they free from set 0 goes to the default functions and not to the counting set.
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
    }
}

}  // namespace
