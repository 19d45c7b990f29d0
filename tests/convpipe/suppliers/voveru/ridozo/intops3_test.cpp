// Grey arithmetic against the NumPy model on 32-bit words (greyarith_model.py): every
// operation at its depths on all sample pairs and on random rows of odd widths; the
// carries, clips and size rules that callers meet; the weighted comparison's table and
// weights; equality and the grey range; allocation failures.
#include "pixr_greyarith.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::body;

// 300 dpi in 16.16 fixed point, the default x resolution of make and its y resolution in every
// case.
constexpr int32_t res = 300 << 16;

// Only the x resolution can be varied, which is how the tests build pairs that differ in
// resolution alone. The return code is dropped; r starts as null, and the allocation test checks
// the pointer before filling it.
Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t depth, int32_t xres = res) {
    Pixr* r = nullptr;
    pixrCreateSimple(st, w, h, depth, xres, res, 32, &r);
    return r;
}

// Image rows as whole words, the last one with its frame samples.
std::vector<unsigned char> image_words(const PixrBody& b) {
    std::vector<unsigned char> v;
    // Rounds the row up to whole 32-bit words. Nine samples of 4 bits are 36 bits: (36 + 31) / 32
    // = 2 words, 8 bytes. The product is taken in 64 bits so that it can't overflow an int32_t.
    const auto bytes = static_cast<size_t>((int64_t{b.width} * b.depth + 31) / 32 * 4);
    for (int32_t y = 0; y < b.height; ++y) {
        // Steps from the corner of the frame to the image: 32 frame rows down, then 32 frame
        // samples to the right, which take 32 x depth / 8 = 4 x depth bytes. That is 4 bytes at
        // depth 1 and 32 at depth 8.
        const unsigned char* p = b.framedOrigin + int64_t{32 + y} * b.stride + 4 * b.depth;
        v.insert(v.end(), p, p + bytes);
    }
    return v;
}

using Binary = IPErrorCode (*)(IPWState*, Pixr*, Pixr*, Pixr**);
// One operation with the depths it is run at. The name is more than a label: it goes into the
// manifest as the operation word the model script reads.
struct Named {
    const char* name;
    Binary fn;
    std::vector<int32_t> depths;
};

TEST(GreyArithmetic, AgreesWithNumPy) {
    testsupport::IpwState s;
    std::mt19937 rng(107);
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<rastertest::ModelResult> results;
    const Named ops[] = {{"absdiff", pixrAbsDiffGray, {1, 2, 4, 8}}, {"min", pixrMinGray, {2, 4, 8}},
                         {"max", pixrMaxGray, {2, 4, 8}},            {"addc", pixrAddGrayClipped, {4, 8}},
                         {"add", pixrAddGray, {4, 8}},               {"subc", pixrSubtractGrayClipped, {4, 8}},
                         {"sub", pixrSubtractGray, {4, 8}},          {"avg", pixrAverageGray, {8}}};
    // Writes both operands as files and adds a manifest line and the result. The name comes from
    // results.size(), so it is unique only while each call pushes exactly one result. The first
    // case reads "g0 absdiff 1 2 2 0 0": operation, depth, width, height and two weights, which
    // stay 0 for unweighted operations.
    auto add_case = [&](const std::string& op, Pixr* a, Pixr* b, Pixr* out, uint32_t wa, uint32_t wb) {
        const std::string name = "g" + std::to_string(results.size());
        // Whole words are saved, not only image samples, because the wrapping add and subtract
        // treat a word as one number and carry from sample to sample.
        testsupport::write_file(dir / (name + ".a"), image_words(body(a)));
        testsupport::write_file(dir / (name + ".b"), image_words(body(b)));
        manifest += name + " " + op + " " + std::to_string(body(a).depth) + " " + std::to_string(body(a).width) + " " +
                    std::to_string(body(a).height) + " " + std::to_string(wa) + " " + std::to_string(wb) + "\n";
        results.push_back({name, image_words(body(out))});
    };
    // Every pair of samples (a along x, b along y), then random rows of odd widths.
    std::vector<std::pair<Pixr*, Pixr*>> pairs;
    for (int32_t depth : {1, 2, 4, 8}) {
        // A square with one column and one row per sample value holds each pair once: 2 x 2 at
        // depth 1, 256 x 256 = 65,536 pairs at depth 8.
        const int32_t n = 1 << depth;
        Pixr *a = make(s.st, n, n, depth), *b = make(s.st, n, n, depth);
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) {
                rastertest::put(body(a), x, y, static_cast<unsigned>(x));
                rastertest::put(body(b), x, y, static_cast<unsigned>(y));
            }
        pairs.emplace_back(a, b);
        // Widths that leave the last word partly filled at one depth or another; 33 samples of 1
        // bit, for instance, need a second word for a single bit.
        for (int32_t width : {1, 9, 33, 100}) {
            Pixr *ra = make(s.st, width, 5, depth), *rb = make(s.st, width, 5, depth);
            rastertest::fill_image(ra, rng);
            rastertest::fill_image(rb, rng);
            pairs.emplace_back(ra, rb);
        }
    }
    for (const auto& [a, b] : pairs) {
        const int32_t depth = body(a).depth;
        for (const Named& op : ops) {
            // Leaves out depths not listed for the operation; at depth 1 only absdiff remains.
            if (std::find(op.depths.begin(), op.depths.end(), depth) == op.depths.end()) continue;
            Pixr* out = nullptr;
            ASSERT_EQ(op.fn(s.st, a, b, &out), 0) << op.name << " " << depth;
            // Carries and borrows run to the left: the frame's samples stay 0.
            EXPECT_EQ(rastertest::dirty_frame_pixels(body(out)), 0) << op.name;
            add_case(op.name, a, b, out, 0, 0);
            pixrDestroy(s.st, &out);
        }
        // The weighted comparison runs on the 8-bit pairs only. Its weights include a zero on
        // either side, and 65535 with 70000 keeps the smaller weight one below the 65536 that
        // WeightedComparison expects to be refused.
        if (depth == 8)
            for (auto [wa, wb] : {std::pair<uint32_t, uint32_t>{1, 1}, {3, 1}, {1, 3}, {0, 5}, {5, 0}, {200, 77}, {65535, 70000}}) {
                Pixr* out = nullptr;
                ASSERT_EQ(pixrCompareGrayWeighted(s.st, a, b, wa, wb, &out), 0) << wa << ":" << wb;
                EXPECT_EQ(rastertest::dirty_frame_pixels(body(out)), 0);
                add_case("cmp", a, b, out, wa, wb);
                pixrDestroy(s.st, &out);
            }
    }
    // Bound by reference and not const, because pixrDestroy takes the address of the pointer.
    for (auto& [a, b] : pairs) {
        pixrDestroy(s.st, &a);
        pixrDestroy(s.st, &b);
    }
    testsupport::write_file(dir / "manifest.txt", std::vector<unsigned char>(manifest.begin(), manifest.end()));
    // Has to come after the manifest is written and every result collected, as the model works
    // from the files in dir.
    rastertest::expect_model_agrees("ridozo/greyarith_model.py", dir, results);
}

// One row of 8-bit samples.
Pixr* row8(IPWState* st, std::initializer_list<unsigned> v, int32_t depth = 8) {
    // The width is the number of values given. The depth can be lowered, as EqualityAndRange does
    // with 4 bits; the values then have to fit it.
    Pixr* r = make(st, static_cast<int32_t>(v.size()), 1, depth);
    int32_t x = 0;
    for (unsigned p : v) rastertest::put(body(r), x++, 0, p);
    return r;
}

// Reads the first row only, and only up to the image width, so it suits the one-row rasters of
// these tests.
std::vector<unsigned> values(Pixr* r) {
    std::vector<unsigned> v;
    for (int32_t x = 0; x < body(r).width; ++x) v.push_back(rastertest::get(body(r), x, 0));
    return v;
}

TEST(GreyArithmetic, CarriesClipsAndSizes) {
    testsupport::IpwState s;
    // Worked by words: 0x10010120 + 0x00FFFF00 = 0x11010020, so a carry enters the sample to the
    // left, and 0x05000700 - 0x00010001 = 0x04FF06FF borrows the same way. The average halves each
    // sample before adding: 255 and 255 give 127 + 127 = 254, 1 and 1 give 0. The clipped forms
    // stop at 15 and 0 for 4-bit samples.
    struct Case {
        Binary fn;
        int32_t depth;
        std::vector<unsigned> a, b, want;
    } cases[] = {
        {pixrAddGray, 8, {0x10, 0x01, 0x01, 0x20}, {0x00, 0xFF, 0xFF, 0x00}, {0x11, 0x01, 0x00, 0x20}},
        {pixrSubtractGray, 8, {0x05, 0x00, 0x07, 0x00}, {0x00, 0x01, 0x00, 0x01}, {0x04, 0xFF, 0x06, 0xFF}},
        {pixrAverageGray, 8, {255, 1, 0, 200}, {255, 1, 9, 101}, {254, 0, 4, 150}},
        {pixrAddGrayClipped, 4, {9, 7, 15, 0}, {9, 8, 1, 0}, {15, 15, 15, 0}},
        {pixrSubtractGrayClipped, 4, {3, 9, 15, 0}, {9, 3, 15, 1}, {0, 6, 0, 0}},
        {pixrAbsDiffGray, 2, {1, 0, 3, 2}, {2, 3, 0, 2}, {1, 3, 3, 0}},
        {pixrAbsDiffGray, 1, {1, 0, 1, 0}, {1, 1, 0, 0}, {0, 1, 1, 0}},
        {pixrMinGray, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        Pixr* a = make(s.st, static_cast<int32_t>(c.a.size()), 1, c.depth);
        Pixr* b = make(s.st, static_cast<int32_t>(c.b.size()), 1, c.depth);
        for (size_t x = 0; x < c.a.size(); ++x) {
            rastertest::put(body(a), static_cast<int32_t>(x), 0, c.a[x]);
            rastertest::put(body(b), static_cast<int32_t>(x), 0, c.b[x]);
        }
        Pixr* out = nullptr;
        ASSERT_EQ(c.fn(s.st, a, b, &out), 0);
        EXPECT_EQ(values(out), c.want);
        // r is a copy of each pointer, so a, b and out themselves keep their old values here and
        // must not be used after this loop.
        for (Pixr* r : {a, b, out}) pixrDestroy(s.st, &r);
    }
    // 100 x 50 with 90 x 60: 90 x 50; an output 20 narrower is covered to its width and its
    // frame cleared beyond it, one 40 narrower is refused.
    std::mt19937 rng(3);
    Pixr *a = make(s.st, 100, 50, 8), *b = make(s.st, 90, 60, 8);
    rastertest::fill_image(a, rng);
    rastertest::fill_image(b, rng);
    Pixr* out = nullptr;
    ASSERT_EQ(pixrMaxGray(s.st, a, b, &out), 0);
    // Without a given output, the result takes the smaller width and the smaller height, even when
    // they come from different operands.
    EXPECT_EQ(body(out).width, 90);
    EXPECT_EQ(body(out).height, 50);
    Pixr* narrow = make(s.st, 70, 50, 8);
    // Random samples in the frame as well, so that the zeros expected further down have to come
    // from the call itself.
    rastertest::fill_framed(body(narrow), rng);
    // The call gets a second pointer, so that the check below can tell a raster used in place from
    // one that was replaced.
    Pixr* slot = narrow;
    ASSERT_EQ(pixrMaxGray(s.st, a, b, &slot), 0);
    EXPECT_EQ(slot, narrow);
    for (int32_t y = 0; y < 50; ++y) {
        for (int32_t x = 0; x < 70; ++x) ASSERT_EQ(rastertest::get(body(narrow), x, y), rastertest::get(body(out), x, y));
        // Columns 70 to 89 lie beyond the image width, in the frame, and are still addressed
        // through get.
        for (int32_t x = 70; x < 90; ++x) ASSERT_EQ(rastertest::get(body(narrow), x, y), 0u) << x;
    }
    Pixr* narrower = make(s.st, 50, 50, 8);
    slot = narrower;
    EXPECT_EQ(pixrMaxGray(s.st, a, b, &slot), IPW_BAD_DIMENSIONS);
    // Differs from a by 2 dpi in x only: 302 against 300.
    Pixr* far = make(s.st, 90, 60, 8, res + 2 * 65536);
    // slot still holds the raster 50 wide that was just refused for its size, yet the code
    // expected here is the one for operands that don't match.
    EXPECT_EQ(pixrAddGray(s.st, a, far, &slot), IPW_DIMENSIONS_DIFFER);
    Pixr* abs_out = nullptr;
    EXPECT_EQ(pixrAbsDiffGray(s.st, a, far, &abs_out), 0);  // no resolution check
    Pixr* four = make(s.st, 90, 60, 4);
    EXPECT_EQ(pixrAddGray(s.st, a, four, &slot), IPW_DIMENSIONS_DIFFER);
    // The two operands agree with each other, so what is refused is the depth itself: the average
    // takes 8-bit samples only. Its error constant is not the one that pixrMinGray and
    // pixrAbsDiffGray return below.
    EXPECT_EQ(pixrAverageGray(s.st, four, four, &slot), PIXR_BAD_DEPTH);
    Pixr* deep = make(s.st, 20, 2, 16);
    Pixr* none = nullptr;
    EXPECT_EQ(pixrMinGray(s.st, deep, deep, &none), IPS_BAD_DEPTH);
    EXPECT_EQ(pixrAbsDiffGray(s.st, deep, deep, &none), IPS_BAD_DEPTH);
    // One check for both calls above: neither refusal made an output.
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(pixrAddGray(s.st, a, nullptr, &none), IPW_NULL_POINTER);
    // slot is left out because it points to the same raster as narrower, which would otherwise be
    // destroyed twice.
    for (Pixr* r : {a, b, out, narrow, narrower, far, abs_out, four, deep}) pixrDestroy(s.st, &r);
}

TEST(GreyArithmetic, WeightedComparison) {
    testsupport::IpwState s;
    Pixr* a = row8(s.st, {10, 10, 7});
    Pixr* b = row8(s.st, {30, 31, 7});
    Pixr* out = nullptr;
    // The other two samples are clear cases: 3 x 10 = 30 is below 31 and gives 0, 3 x 7 = 21 is
    // above 7 and gives 1.
    ASSERT_EQ(pixrCompareGrayWeighted(s.st, a, b, 3, 1, &out), 0);
    // 3 x 10 against 30: the truncated table entry 9 < 10 counts the tie as greater.
    EXPECT_EQ(values(out), (std::vector<unsigned>{1, 0, 1}));
    pixrDestroy(s.st, &out);
    ASSERT_EQ(pixrCompareGrayWeighted(s.st, a, b, 4, 4, &out), 0);
    EXPECT_EQ(values(out)[2], 0u);  // equal weights, equal samples
    // The null check on out at the end depends on this call resetting the pointer, and on none of
    // the refused calls setting it again.
    pixrDestroy(s.st, &out);
    // No table divides by zero, and a smaller weight from 65536 on overflows its step.
    EXPECT_EQ(pixrCompareGrayWeighted(s.st, a, b, 0, 0, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrCompareGrayWeighted(s.st, a, b, 65536, 70000, &out), IPS_BAD_PARAMETER);
    // Four samples against three: this comparison wants equal sizes, where pixrMaxGray takes the
    // common area.
    Pixr* longer = row8(s.st, {1, 2, 3, 4});
    EXPECT_EQ(pixrCompareGrayWeighted(s.st, a, longer, 1, 1, &out), IPW_DIMENSIONS_DIFFER);
    EXPECT_EQ(out, nullptr);
    for (Pixr* r : {a, b, longer}) pixrDestroy(s.st, &r);
}

TEST(GreyArithmetic, EqualityAndRange) {
    testsupport::IpwState s;
    // Five 4-bit samples fill two bytes and half of a third, so the last one shares its byte with
    // a frame sample.
    Pixr* odd = row8(s.st, {7, 3, 12, 9, 5}, 4);
    uint8_t lo = 0, hi = 0;
    ASSERT_EQ(pixrGetGrayRange(s.st, odd, &lo, &hi), 0);
    EXPECT_EQ(lo, 3);
    EXPECT_EQ(hi, 12);
    // Sample 4 drops from 5 to 1, which moves the minimum from 3 to 1. The 15 put at x = 5 sits in
    // the other half of the same byte and must leave the maximum at 12.
    rastertest::put(body(odd), 4, 0, 1);  // the last sample of an odd width counts
    rastertest::put(body(odd), 5, 0, 15);  // the frame's does not
    ASSERT_EQ(pixrGetGrayRange(s.st, odd, &lo, &hi), 0);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 12);
    for (int32_t depth : {4, 8}) {
        Pixr* empty = make(s.st, 10, 0, depth);
        ASSERT_EQ(pixrGetGrayRange(s.st, empty, &lo, &hi), 0);
        // With no rows to read, the range comes back inverted: the largest sample value as minimum
        // and 0 as maximum. A caller can recognise an empty image by lo > hi.
        EXPECT_EQ(lo, depth == 8 ? 255 : 15);
        EXPECT_EQ(hi, 0);
        pixrDestroy(s.st, &empty);
    }
    EXPECT_EQ(pixrGetGrayRange(s.st, odd, nullptr, &hi), IPW_NULL_POINTER);

    std::mt19937 rng(8);
    Pixr *a = make(s.st, 37, 4, 8), *b = make(s.st, 37, 4, 8, res + 5 * 65536);
    rastertest::fill_image(a, rng);
    // Copies sample by sample, so b takes the pixels of a but keeps its own resolution, 5 dpi
    // higher in x.
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 37; ++x) rastertest::put(body(b), x, y, rastertest::get(body(a), x, y));
    // Starts at neither 0 nor 1, so a call that returned without writing an answer would be
    // noticed.
    int32_t equal = -1;
    ASSERT_EQ(pixrIsEqual(s.st, a, b, &equal), 0);
    EXPECT_EQ(equal, 1);  // resolutions are not compared
    // At 8 bits a word holds four samples. The last word of a row 37 wide covers x = 36 to 39, so
    // x = 39 is outside the image but inside that word.
    rastertest::put(body(b), 39, 3, 1);  // a frame sample in the last word takes part
    ASSERT_EQ(pixrIsEqual(s.st, a, b, &equal), 0);
    EXPECT_EQ(equal, 0);
    // Has to come before the next make: rasters created from here on get another stride, while a
    // keeps the one it was made with.
    ipSetWideKernels(s.st, 0);
    Pixr* packed = make(s.st, 37, 4, 8);
    // Guards the case itself: with equal strides the comparison below would no longer test what it
    // is meant to.
    ASSERT_NE(body(packed).stride / 4, body(a).stride / 4);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 37; ++x) rastertest::put(body(packed), x, y, rastertest::get(body(a), x, y));
    ASSERT_EQ(pixrIsEqual(s.st, a, packed, &equal), 0);
    // The pixels are the same, yet the answer is 0, because rasters of different stride count as
    // unequal. Equal pixels alone are not enough for a caller to get 1.
    EXPECT_EQ(equal, 0);
    EXPECT_EQ(pixrIsEqual(s.st, a, nullptr, &equal), IPW_NULL_POINTER);
    for (Pixr* r : {odd, a, b, packed}) pixrDestroy(s.st, &r);
}

TEST(GreyArithmetic, AllocationFailures) {
    // The generator is seeded anew on each call, so every run works on the same samples. The null
    // test is needed because make may itself be hit by the failing allocation.
    auto grey = [](IPWState* st) {
        std::mt19937 rng(5);
        Pixr* r = make(st, 41, 7, 8);
        if (r) rastertest::fill_image(r, rng);
        return r;
    };
    // The one source raster serves as both operands, so only the call under test can add a further
    // raster.
    for (Binary fn : {pixrAddGray, pixrAbsDiffGray, pixrSubtractGrayClipped})
        rastertest::expect_clean_allocation_failures(10, grey, [fn](IPWState* st, Pixr* a, Pixr** dst) { return fn(st, a, a, dst); });
    rastertest::expect_clean_allocation_failures(10, grey, [](IPWState* st, Pixr* a, Pixr** dst) {
        return pixrCompareGrayWeighted(st, a, a, 2, 3, dst);
    });
}

}  // namespace
