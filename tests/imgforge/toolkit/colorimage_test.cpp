// Colour images: conversions against NumPy float64 products, byte layouts, iterators,
// per-pixel and block application.
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.h"
#include "qitest.h"
#include "toolkit/plane_rows.h"

namespace {

using qitest::Image;
using qitest::Plane;
using qitest::samples;

// Checks colour images by comparing whole planes: rgb_image() builds a repeatable pattern,
// all_planes() flattens an image plane after plane, and the results are held against an outside
// model, hand-worked values or a plain reference loop. The callbacks record_call() and visit()
// report what the library passed them through the user pointer, so the tests can inspect the order
// and extent of the calls. The recorded status is cleared before and after each test, so an error
// provoked by one does not reach the next. The last two tests compare the vector row loops with
// the baseline ones.
class ColorImage : public ::testing::Test {
protected:
    void SetUp() override { QiStatusClear(); }
    void TearDown() override { QiStatusClear(); }
};

// The pattern holds whole numbers from 0 to 255 and shifts by 53 from one plane to the next, so
// swapped planes are noticed. For example x = 6, y = 4, c = 2 gives 692 % 256 = 180.
Image rgb_image(uint32_t w, uint32_t h) {
    Image im(QiColorImageNew(w, h, QI_COLORSPACE_RGB));
    for (int c = 0; c < 3; ++c)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                im->planes[c].rows[y][x] = float((x * 37 + y * 91 + c * 53) % 256);
    return im;
}

// Sample (x, y) of plane c lands at index c * w * h + y * w + x, the order in which the expected
// vectors below are written.
std::vector<float> all_planes(const QiColorImage& im) {
    std::vector<float> v;
    for (int c = 0; c < im.depth; ++c) {
        const auto s = samples(im.planes[c]);
        v.insert(v.end(), s.begin(), s.end());
    }
    return v;
}

// The sizes are asserted first because the loop indexes both vectors by the first one's length.
// The tolerance is absolute, whatever the size of the sample.
void expect_near_model(const std::vector<float>& ours, const std::vector<double>& model) {
    ASSERT_EQ(ours.size(), model.size());
    for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], model[i], 1e-4) << i;
}

TEST_F(ColorImage, ConversionsEqualTheFloat64Products) {
    Image two(QiColorImageNew(2, 1, QI_COLORSPACE_RGB));
    // The floats are interleaved by pixel: one pure red pixel, then one pure blue.
    const float pixels[] = {255, 0, 0, 0, 0, 255};
    ASSERT_EQ(QiColorImageFromFloatArray(two.get(), pixels, 0, 1), 0);
    for (Image* src : {&two}) {
        Image yiq(QiColorImageNewFromColorImage(QI_COLORSPACE_YIQ, src->get()));
        ASSERT_TRUE(yiq);
        // Luma of the red pixel is 0.299 × 255 = 76.245, and of the blue one 0.114 × 255 = 29.07,
        // so exchanged channels would show here without the model.
        EXPECT_NEAR(yiq->planes[0].rows[0][0], 76.245, 1e-4);
        EXPECT_NEAR(yiq->planes[0].rows[0][1], 29.07, 1e-4);
    }
    const Image rgb = rgb_image(9, 4);
    // The model's conversion of the planes by the named matrix.
    auto model = [](const std::vector<float>& planes, const char* matrix) {
        // The size sent to the model is fixed at 9 × 4, so this lambda serves just the planes of
        // rgb and of images converted from it.
        optest::Case q = qitest::question("convert", {{"w", "9"}, {"h", "4"}, {"matrix", matrix}});
        q.put("in", qitest::bytes_of(planes));
        return qitest::values_of<double>(qitest::block(qitest::ask("qimodels.py", q), "out"));
    };

    Image yiq(QiColorImageNewFromColorImage(QI_COLORSPACE_YIQ, rgb.get()));
    ASSERT_TRUE(yiq);
    expect_near_model(all_planes(*yiq), model(all_planes(*rgb), "rgb2yiq"));

    Image back(QiColorImageNewFromColorImage(QI_COLORSPACE_RGB, yiq.get()));
    ASSERT_TRUE(back);
    // The model starts from the library's own YIQ planes, not from its own, so rounding in the
    // first conversion does not count against the second.
    expect_near_model(all_planes(*back), model(all_planes(*yiq), "yiq2rgb"));

    QiRealImage* gray = nullptr;
    // Null weights select the default grey conversion, which the model calls rgb2gray.
    ASSERT_EQ(QiColorImageToRealImage(rgb.get(), &gray, nullptr), 0);
    Plane owned(gray);
    expect_near_model(samples(*gray), model(all_planes(*rgb), "rgb2gray"));

    const float weights[] = {0, 1, 0};
    QiRealImage* green = nullptr;
    ASSERT_EQ(QiColorImageToRealImage(rgb.get(), &green, weights), 0);
    Plane owned_green(green);
    // Weights of 0, 1 and 0 leave the green samples unrounded, so exact equality can be asked for.
    EXPECT_EQ(samples(*green), samples(rgb->planes[1]));
}

TEST_F(ColorImage, ConversionsRefuseOtherShapes) {
    const Image rgb = rgb_image(4, 3);
    Image gray(QiColorImageNew(4, 3, QI_COLORSPACE_GRAY));
    Image other(QiColorImageNew(4, 2, QI_COLORSPACE_YIQ));
    // The destination's shape has to match: here it has one plane instead of three, and on the
    // next line it is one row short.
    EXPECT_EQ(QiColorImageFromColorImage(gray.get(), rgb.get()), 10);
    EXPECT_EQ(QiColorImageFromColorImage(other.get(), rgb.get()), 10);
    EXPECT_EQ(QiColorImageToRealImage(gray.get(), nullptr, nullptr), 10);
    // An unknown colour space gives an empty name and a depth of 1, not null or a negative number.
    EXPECT_STREQ(QiColorSpaceGetName(5), "");
    EXPECT_EQ(QiColorSpaceGetDepth(5), 1);
    EXPECT_STREQ(QiColorSpaceGetName(QI_COLORSPACE_GRAY), "GRAY");
    EXPECT_EQ(QiColorSpaceGetConversionMatrix(0, 3), nullptr);
}

TEST_F(ColorImage, FourByteLayouts) {
    std::vector<uint8_t> bytes(12);
    for (int i = 0; i < 12; ++i) bytes[std::size_t(i)] = uint8_t(i + 1);
    struct Case {
        int layout;
        std::vector<float> planes;
    };
    // With bytes 1 to 12 for 2 × 2 pixels, the pixel layout puts 1, 2, 3 in the first pixel, so
    // red is 1, 4, 7, 10. The line layout holds a row of red, of green and of blue in turn, so red
    // is 1, 2 and then 7, 8. The planar layout gives red the first four bytes.
    const Case cases[] = {
        {QI_LAYOUT_PIXEL, {1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12}},
        {QI_LAYOUT_LINE, {1, 2, 7, 8, 3, 4, 9, 10, 5, 6, 11, 12}},
        {QI_LAYOUT_PLANAR, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        Image im(QiColorImageNewFromByteArray(2, 2, QI_COLORSPACE_RGB, bytes.data(), c.layout));
        ASSERT_TRUE(im);
        EXPECT_EQ(all_planes(*im), c.planes);
        std::vector<uint8_t> back(12);
        // Writing back in the same layout must restore the bytes, which catches a reader and a
        // writer that disagree.
        ASSERT_EQ(QiColorImageToByteArray(im.get(), back.data(), 0, 2, c.layout), 0);
        EXPECT_EQ(back, bytes);
    }
    // Layout 3: three planes of the caller's, read through the byte-image iterator.
    uint8_t r[] = {1, 2, 3, 4}, g[] = {5, 6, 7, 8}, b[] = {9, 10, 11, 12};
    QiByteImageIterator it;
    QiByteImageIteratorInit3Planes(&it, 2, 2, QI_LAYOUT_PLANES, QI_COLORSPACE_RGB, r, g, b);
    std::vector<int> seen;
    for (int y = 0; y < 2; ++y) {
        QiByteImageIterator px;
        // The copy steps along the row while the original stays at the row's start, from where the
        // next-line call has to move.
        QiByteImageIteratorCopy(&px, &it);
        for (int x = 0; x < 2; ++x, QiByteImageIteratorNextPixel(&px))
            for (int v : {QiByteImageIteratorGetRed(&px), QiByteImageIteratorGetGreen(&px),
                          QiByteImageIteratorGetBlue(&px)})
                seen.push_back(v);
        QiByteImageIteratorNextLine(&it);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 5, 9, 2, 6, 10, 3, 7, 11, 4, 8, 12}));
    // The grey mode has one channel whatever the layout.
    QiByteImageIteratorInit(&it, 2, 2, QI_LAYOUT_PIXEL, QI_COLORSPACE_GRAY, r);
    EXPECT_EQ(it.step, 1);
    EXPECT_EQ(it.green, nullptr);
    // One line down and one pixel along in a plane 2 wide is index 1 × 2 + 1 = 3, which holds 4.
    QiByteImageIteratorNextLines(&it, 1);
    QiByteImageIteratorNextTile(&it, 1);
    EXPECT_EQ(QiByteImageIteratorGetRed(&it), 4);
    QiByteImageIteratorSetRed(&it, 40);
    // The iterator writes straight into the caller's array.
    EXPECT_EQ(r[3], 40);
    EXPECT_EQ(QiByteImageIteratorGetTileIteratorRedEnd(&it, 0), &r[3]);
    EXPECT_EQ(QiByteImageIteratorGetTileIteratorRedEnd(&it, 2) - it.red, 2);
}

TEST_F(ColorImage, ToBytesSaturatesEveryDepth) {
    // The values lie below, on and above the byte range. Fractions are cut, not rounded, so 255.9
    // gives 255 and 3.7 gives 3, and 1e10 has to be clamped before conversion because it fits no
    // 32-bit integer.
    const float values[] = {-1.5f, 0.0f, 256.0f, 255.9f, 3.7f, 1e10f};
    Image rgb(QiColorImageNew(2, 1, QI_COLORSPACE_RGB));
    ASSERT_EQ(QiColorImageFromFloatArray(rgb.get(), values, 0, 1), 0);
    uint8_t out[6];
    ASSERT_EQ(QiColorImageToByteArray(rgb.get(), out, 0, 1, QI_LAYOUT_PIXEL), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0, 0, 255, 255, 3, 255}));
    // The same six floats now form six one-channel pixels, so the grey path must give the same
    // bytes as the three-channel one.
    Image gray(QiColorImageNew(6, 1, QI_COLORSPACE_GRAY));
    ASSERT_EQ(QiColorImageFromFloatArray(gray.get(), values, 0, 1), 0);
    ASSERT_EQ(QiColorImageToByteArray(gray.get(), out, 0, 1, QI_LAYOUT_PIXEL), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0, 0, 255, 255, 3, 255}));
    // Separate planes need three pointers and this call takes one, so the layout is refused.
    EXPECT_EQ(QiColorImageToByteArray(rgb.get(), out, 0, 1, QI_LAYOUT_PLANES), 10);
    EXPECT_EQ(QiColorImageFromByteArray(rgb.get(), out, 1, 1, QI_LAYOUT_PIXEL), 10);
}

struct Call {
    int count;
    std::vector<float> in;
};

// Copies and negates eight floats whatever the count, since pixels arrive in a two-pixel buffer
// with four slots each. It returns 7 for a lone pixel, so that the test can see what becomes of a
// callback's non-zero result. The user pointer must be a vector of Call.
int record_call(void* user, int count, int in_depth, const float* in, int out_depth, float* out) {
    static_cast<std::vector<Call>*>(user)->push_back({count, std::vector<float>(in, in + 8)});
    EXPECT_EQ(in_depth, 3);
    EXPECT_EQ(out_depth, 3);
    for (int i = 0; i < 8; ++i) out[i] = -in[i];
    return count == 1 ? 7 : 0;
}

TEST_F(ColorImage, PixelsGoInPairs) {
    Image im(QiColorImageNew(3, 1, QI_COLORSPACE_RGB));
    const float values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    QiColorImageFromFloatArray(im.get(), values, 0, 1);
    std::vector<Call> calls;
    QiColorImage* out = nullptr;
    // Three pixels make one call with two and one with the last. The 7 from that last call comes
    // back as the result, yet the output image exists and holds all the samples, so it still has
    // to be owned.
    EXPECT_EQ(QiApplyFunctionTo1ColorImage(record_call, &calls, im.get(), &out), 7);
    Image owned(out);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].count, 2);
    // The fourth slot of a pixel is zero, and in the last call the whole unused second pixel is
    // zero too.
    EXPECT_EQ(calls[0].in, (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0}));
    EXPECT_EQ(calls[1].count, 1);
    EXPECT_EQ(calls[1].in, (std::vector<float>{7, 8, 9, 0, 0, 0, 0, 0}));
    EXPECT_EQ(all_planes(*out), (std::vector<float>{-1, -4, -7, -2, -5, -8, -3, -6, -9}));
}

TEST_F(ColorImage, TwoImageApplicationChecksEverySize) {
    const Image a = rgb_image(5, 3), b = rgb_image(5, 3);
    // A const Image still lets its samples be changed, because the constness covers the handle and
    // not the image behind it.
    b->planes[1].rows[2][4] += 10;
    QiColorImage* out = nullptr;
    ASSERT_EQ(QiApplyFunctionTo2ColorImage(QiFunctionSubstractColorImage, nullptr, b.get(), a.get(),
                                           &out),
              0);
    Image owned(out);
    std::vector<float> expect(45, 0.0f);
    // The changed sample is in the second plane, after 15 samples of the first, at 2 × 5 + 4 = 14
    // within it.
    expect[15 + 14] = 10;
    EXPECT_EQ(all_planes(*out), expect);
    // The operands are exchanged compared with the subtraction above, yet the difference is still
    // +10. The output from the first call is passed again and serves as the destination.
    ASSERT_EQ(QiApplyFunctionTo2ColorImage(QiFunctionDiffColorImage, nullptr, a.get(), b.get(), &out),
              0);
    EXPECT_EQ(all_planes(*out), expect);

    const Image shorter = rgb_image(5, 2), narrow = rgb_image(4, 3);
    QiColorImage* empty = nullptr;
    EXPECT_EQ(QiApplyFunctionTo2ColorImage(QiFunctionDiffColorImage, nullptr, a.get(), shorter.get(),
                                           &empty),
              10);
    EXPECT_EQ(empty, nullptr);
    // Borrows narrow's image as a destination of the wrong width; narrow keeps ownership.
    QiColorImage* small = narrow.get();
    EXPECT_EQ(QiApplyFunctionTo2ColorImage(QiFunctionDiffColorImage, nullptr, a.get(), b.get(), &small),
              10);
    // The null user pointer would be dereferenced by record_call, so the size must be refused
    // before the callback is run.
    EXPECT_EQ(QiApplyFunctionTo1ColorImage(record_call, nullptr, a.get(), &small), 10);
}

// The plane stores 100 * y + x, from which the position is recovered: 304 is x = 4, y = 3. This
// needs x below 100. The set drops repeats but the returned sum counts them, so a pixel visited
// twice shows up in the sum.
float visit(void* user, QiRealImageLineIterator* it) {
    auto* seen = static_cast<std::set<std::pair<int, int>>*>(user);
    float sum = 0;
    while (QiRealImageLineIteratorHasNext(it)) {
        // The end of the line is asked for after this step, as it belongs to the line just
        // returned.
        const float* p = QiRealImageLineIteratorNext(it);
        for (; p < QiRealImageLineIteratorLineEnd(it); ++p) {
            const int v = int(*p);
            seen->insert({v % 100, v / 100});
            sum += 1;
        }
    }
    return sum;
}

TEST_F(ColorImage, BlocksOfWholeSizeLeaveTheRestOut) {
    Plane p = qitest::make_plane(10, 7, [](uint32_t x, uint32_t y) { return 100 * y + x; });
    std::set<std::pair<int, int>> seen;
    float* results = nullptr;
    // The numbers are counts of blocks, 3 across and 2 down. Each block is 10 / 3 = 3 wide and 7 /
    // 2 = 3 high, so column 9 and row 6 belong to none, and each of the six results is 9.
    ASSERT_EQ(QiBlockApplyFunctionTo1RealImage(3, 2, visit, &seen, p.get(), &results), 0);
    std::set<std::pair<int, int>> expect;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) expect.insert({x, y});
    EXPECT_EQ(seen, expect);
    EXPECT_EQ(std::vector<float>(results, results + 6), std::vector<float>(6, 9.0f));
    // The slot was null, so the library allocated the results and the caller must free them.
    QiFree(results);

    float fixed[1];
    // One float is enough here, because the calls that get this slot are refused.
    float* slot = fixed;
    EXPECT_EQ(QiBlockApplyFunctionTo1RealImage(0, 2, visit, &seen, p.get(), &slot), 10);
    EXPECT_EQ(QiBlockApplyFunctionTo1RealImage(1, -1, visit, &seen, p.get(), &slot), 10);
    EXPECT_EQ(QiBlockApplyFunctionTo1RealImage(1, 1, visit, &seen, p.get(), nullptr), 10);
    Plane other(QiRealImageNew(9, 7));
    EXPECT_EQ(QiBlockApplyFunctionTo2RealImage(
                  1, 1,
                  [](void*, QiRealImageLineIterator*, QiRealImageLineIterator*) { return 0.0f; },
                  nullptr, p.get(), other.get(), &slot),
              10);
    // Four planes: the function sees an iterator on each, over the same block.
    float four[4] = {};
    float* four_slot = four;
    ASSERT_EQ(QiBlockApplyFunctionTo4RealImage(
                  2, 2,
                  [](void*, QiRealImageLineIterator* a, QiRealImageLineIterator* b,
                     QiRealImageLineIterator* c, QiRealImageLineIterator* d) {
                      // Adding one field from each iterator shows that all four describe the same
                      // block. Blocks are 5 × 3, so the first gives 0 + 0 + 5 + 3 = 8, the one to
                      // its right 5 more and the one below 3 more; results run across before down.
                      return float(a->x + b->y + c->width + d->height);
                  },
                  nullptr, p.get(), p.get(), p.get(), p.get(), &four_slot),
              0);
    EXPECT_EQ(std::vector<float>(four, four + 4), (std::vector<float>{8, 13, 11, 16}));
}

TEST_F(ColorImage, GeometryKeepsTheSpace) {
    const Image src = rgb_image(7, 5);
    QiColorImage* half = nullptr;
    ASSERT_EQ(QiColorImageDownsample(src.get(), 2.0f, &half), 0);
    Image owned_half(half);
    // Sizes are cut to whole pixels: 7 / 2 gives 3 and 5 / 2 gives 2.
    EXPECT_EQ(QiColorImageGetWidth(half), 3u);
    EXPECT_EQ(QiColorImageGetHeight(half), 2u);
    EXPECT_EQ(QiColorImageGetColorSpace(half), QI_COLORSPACE_RGB);
    QiColorImage* none = nullptr;
    // A factor of zero succeeds with an image of 0 × 0, which still has to be owned.
    ASSERT_EQ(QiColorImageDownsample(src.get(), 0.0f, &none), 0);
    Image owned_none(none);
    EXPECT_EQ(QiColorImageGetWidth(none), 0u);
    EXPECT_EQ(QiColorImageGetHeight(none), 0u);

    QiColorImage* t = nullptr;
    ASSERT_EQ(QiColorImageTranspose(src.get(), &t), 0);
    Image owned_t(t);
    // The far corner, at row 4 and column 6 of a 7 × 5 image, moves to row 6 and column 4.
    EXPECT_EQ(t->planes[2].rows[6][4], src->planes[2].rows[4][6]);
    // A result with fewer planes than the source is refused.
    Image gray(QiColorImageNew(3, 3, QI_COLORSPACE_GRAY));
    // The destination already has the requested 3 × 3 size, so its single plane is the mismatch
    // left to refuse.
    QiColorImage* g = gray.get();
    EXPECT_EQ(QiColorImageResize(src.get(), 3, 3, &g), 10);

    // Two values are given for three planes, and the third is filled with zero: its first sample
    // was 106 before. This overwrites src, so it has to follow the checks that read the pattern.
    float fill[] = {1, 2};
    QiColorImageFill(src.get(), fill, 2);
    EXPECT_EQ(src->planes[1].rows[4][6], 2.0f);
    EXPECT_EQ(src->planes[2].rows[0][0], 0.0f);
    EXPECT_EQ(QiColorImageGetImage(src.get(), 3), nullptr);
    // The address of the plane inside the image is returned, not a copy, so it is valid no longer
    // than the image.
    EXPECT_EQ(QiColorImageGetImage(src.get(), 2), &src->planes[2]);
}

TEST_F(ColorImage, LineIteratorWalksEveryPlane) {
    const Image src = rgb_image(6, 4);
    QiColorImageLineIterator it;
    // The window starts at column 2 and row 1 and is 3 wide and 2 high, hence the offsets in the
    // addresses below.
    QiColorImageLineIteratorInitSubImage(&it, src.get(), 2, 1, 3, 2);
    int lines = 0;
    while (QiColorImageLineIteratorHasNext(&it)) {
        float *a, *b, *c;
        QiColorImageLineIteratorNext(&it, &a, &b, &c);
        EXPECT_EQ(a, &src->planes[0].rows[1 + lines][2]);
        EXPECT_EQ(b, &src->planes[1].rows[1 + lines][2]);
        EXPECT_EQ(c, &src->planes[2].rows[1 + lines][2]);
        // The end is one past the window's last column, not the end of the image's row.
        EXPECT_EQ(QiColorImageLineIteratorRedLineEnd(&it), a + 3);
        ++lines;
    }
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(QiColorImageLineIteratorGetWidth(&it), 3);
    EXPECT_EQ(QiColorImageLineIteratorGetHeight(&it), 2);
}

// Every allocation of a new image and of a conversion into one may fail: each failure gives
// null with code 21 or the allocation's code, and leaks nothing.
TEST_F(ColorImage, AllocationFailureWalk) {
    // Made before the failure is armed, so its own allocations are not among those counted.
    const Image src = rgb_image(5, 3);
    bool completed = false;
    // Fails the first allocation, then the second and so on, until a pass meets no failure. The
    // limit of 40 keeps the walk finite if that never happens.
    for (long nth = 1; !completed && nth < 40; ++nth) {
        SCOPED_TRACE(nth);
        QiStatusClear();
        testing::internal::CaptureStderr();
        imgforge::memory_testing::fail_allocation(nth);
        QiColorImage* made = QiColorImageNewFromColorImage(QI_COLORSPACE_YIQ, src.get());
        QiColorImage* resized = nullptr;
        const int r = made != nullptr ? QiColorImageResize(made, 7, 2, &resized) : -1;
        // Disarmed at once, so that the checks and the clean-up cannot meet the planned failure.
        imgforge::memory_testing::fail_allocation(0);
        testing::internal::GetCapturedStderr();
        if (made == nullptr) {
            EXPECT_EQ(QiErrorGetLastError(), 21);
        } else if (r != 0) {
            EXPECT_EQ(resized, nullptr);
            EXPECT_TRUE(r == 20 || r == 21 || r == 10) << r;
        } else {
            completed = true;
            EXPECT_EQ(QiColorImageGetWidth(resized), 7u);
        }
        // Both deletes also run after a failed pass, when either pointer may be null.
        QiColorImageDelete(resized);
        QiColorImageDelete(made);
    }
    EXPECT_TRUE(completed);
}

// Each vector form of the row loops this processor runs gives the bytes of the baseline
// ones, at every row length, on samples whose every mantissa bit matters to the rounding
// (the second half of each row) as well as on scanned levels.
TEST_F(ColorImage, RowKernelsMatchTheirBaselineTwins) {
    const auto sets = imgforge::toolkit::usable_row_kernels();
    // The set chosen for normal use is the last of the usable ones. The loop below starts at 1,
    // and with a single set it compares nothing.
    EXPECT_EQ(&imgforge::toolkit::row_kernels(), sets.back());
    const auto& plain = imgforge::toolkit::plain_row_kernels();
    const float m[9] = {0.299f, 0.587f, 0.114f, 0.596f, -0.275f, -0.321f, 0.212f, -0.523f, 0.311f};
    for (std::size_t set = 1; set < sets.size(); ++set) {
        SCOPED_TRACE(set);
        const auto& fast = *sets[set];
        // The generator is seeded again for each set, so all of them are tried on the same
        // samples.
        std::mt19937 random(116);
        std::uniform_real_distribution<float> wide(-300.0f, 600.0f);
        // Lengths below, at and just past a group of eight reach the leftover handling: 33 is four
        // groups and one sample.
        for (std::size_t n : {1u, 3u, 7u, 8u, 33u, 1001u, 4099u}) {
            SCOPED_TRACE(n);
            std::vector<float> a(n), b(n), c(n);
            std::vector<std::uint8_t> bytes(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (i < n / 2) {
                    a[i] = float(i % 256) + 0.25f;
                    b[i] = 255.0f - float(i % 97) * 1.7f;
                    c[i] = float((i * 31) % 256) - 0.5f;
                } else {
                    a[i] = wide(random);
                    // The three channels differ in scale by up to ten million, so a sum taken in
                    // another order or with another rounding would change its last bits.
                    b[i] = wide(random) * 1e-3f;
                    c[i] = wide(random) * 1e4f;
                }
                bytes[i] = std::uint8_t(i * 7);
            }
            // The first three rows receive the fast results and the last three the baseline ones.
            std::vector<float> o[6];
            for (auto& v : o) v.assign(n, 0.0f);
            fast.mix3x3(a.data(), b.data(), c.data(), o[0].data(), o[1].data(), o[2].data(), n,
                        m);
            plain.mix3x3(a.data(), b.data(), c.data(), o[3].data(), o[4].data(), o[5].data(), n,
                         m);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(o[k], o[k + 3]) << k;
            fast.mix3(a.data(), b.data(), c.data(), o[0].data(), n, m);
            plain.mix3(a.data(), b.data(), c.data(), o[3].data(), n, m);
            EXPECT_EQ(o[0], o[3]);
            fast.bytes_to_floats(bytes.data(), o[0].data(), n);
            plain.bytes_to_floats(bytes.data(), o[3].data(), n);
            EXPECT_EQ(o[0], o[3]);
            // Steps that put the exponent's argument at every scale from -1e-9 to past
            // exp's underflow, where the library takes other paths.
            for (float step : {3e4f, 40.0f, 1.5f, 0.01f}) {
                SCOPED_TRACE(step);
                fast.range_weights(a.data(), 120.0f, step, o[0].data(), o[1].data(), n);
                plain.range_weights(a.data(), 120.0f, step, o[3].data(), o[4].data(), n);
                // Bytes are compared because float equality would accept -0 for 0 and reject a NaN
                // that matches itself.
                EXPECT_EQ(std::memcmp(o[0].data(), o[3].data(), n * sizeof(float)), 0);
                EXPECT_EQ(std::memcmp(o[1].data(), o[4].data(), n * sizeof(float)), 0);
            }
        }
    }
}

// The range weights' exp in lanes is the C library's expf to the bit: on a stride through
// every float from 0 to 14 (arguments down to -98, where its main path ends at -80), and on
// samples that take its other paths (underflow, infinity, NaN) inside a group of eight.
TEST_F(ColorImage, RangeWeightsAreTheLibrarysExp) {
    const auto sets = imgforge::toolkit::usable_row_kernels();
    const auto& plain = imgforge::toolkit::plain_row_kernels();
    std::vector<float> in;
    // Positive floats grow with their bit pattern, so stepping the bits by 2003 up to 14.0 gives
    // 547,584 samples spread over all the exponents on the way, tiny values included.
    for (std::uint32_t b = 0; b <= 0x41600000u; b += 2003) {
        float v;
        std::memcpy(&v, &b, sizeof v);
        in.push_back(v);
    }
    for (float v : {1e30f, -1e30f, INFINITY, -INFINITY, NAN, 13.9f, -0.0f}) in.push_back(v);
    const std::size_t n = in.size();
    std::vector<float> w(n), wi(n), want_w(n), want_wi(n);
    // A level of 0 and a step of 1 make the distance simply |in|, so the loop below can restate
    // the weight: a sample of 2 gives exp(-2). For 1e30 the square overflows to infinity and the
    // weight is 0.
    plain.range_weights(in.data(), 0.0f, 1.0f, want_w.data(), want_wi.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const float d = std::fabs(in[i]);
        const float e = std::exp(-d * d * 0.5f);
        // The baseline is first proved equal to the library's exp, so that it can stand as the
        // reference for the vector sets.
        ASSERT_EQ(std::memcmp(&want_w[i], &e, sizeof e), 0) << in[i];
    }
    for (std::size_t set = 1; set < sets.size(); ++set) {
        SCOPED_TRACE(set);
        sets[set]->range_weights(in.data(), 0.0f, 1.0f, w.data(), wi.data(), n);
        std::size_t differ = 0;
        // A NaN's sign follows the order of a product's operands, which the compiler picks.
        const auto same = [](float a, float b) {
            return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
        };
        // Mismatches are counted and checked once, which avoids a failure message for each of half
        // a million samples.
        for (std::size_t i = 0; i < n; ++i) differ += !same(w[i], want_w[i]) || !same(wi[i], want_wi[i]);
        EXPECT_EQ(differ, 0u);
    }
}

}  // namespace
