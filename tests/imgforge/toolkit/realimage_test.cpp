// Real planes: row layout, iterators, resampling against NumPy models, transfers,
// statistics, comparison, transposition, printing, arithmetic and vectors.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.h"
#include "qitest.h"

namespace {

using qitest::make_plane;
using qitest::Plane;
using qitest::samples;

// Many checks here read the last error code or message, so the status is cleared before each test.
// The teardown also puts the verbose level back, so the "warning" level that the byte transfer
// test sets does not reach later tests, even when a failed ASSERT ends that test early.
class RealImage : public ::testing::Test {
protected:
    void SetUp() override { QiStatusClear(); }
    void TearDown() override {
        QiErrorSetVerboseLevel("internalerror");
        QiStatusClear();
    }
};

// The expected paddings follow one rule: the width is rounded up to a multiple of four floats, and
// four more are added. Width 5 gives 8 + 4 = 12 floats, so padding 7; width 4 gives 4 + 4 = 8, so
// padding 4; width 33 gives 36 + 4 = 40, so padding 7.
TEST_F(RealImage, RowsArePaddedAlignedAndZeroed) {
    struct Case {
        uint32_t width;
        int32_t padding;
    };
    for (const Case c : {Case{4, 4}, Case{5, 7}, Case{6, 6}, Case{7, 5}, Case{1, 7}, Case{33, 7}}) {
        SCOPED_TRACE(c.width);
        QiRealImage p;
        ASSERT_EQ(QiRealImageInit(&p, c.width, 3), 0);
        EXPECT_EQ(QiRealImageGetPadding(&p), c.padding);
        const std::size_t stride = c.width + std::size_t(c.padding);
        EXPECT_EQ(stride % 4, 0u);
        for (uint32_t y = 0; y < 3; ++y) {
            // Sixteen bytes are four floats, so a stride that is a multiple of four keeps every
            // row aligned once the first one is.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.rows[y]) % 16, 0u);
            if (y > 0) {
                EXPECT_EQ(p.rows[y] - p.rows[y - 1], std::ptrdiff_t(stride));
            }
            // The floats past the width belong to the row's memory and must read as zero right
            // after Init.
            for (std::size_t k = c.width; k < stride; ++k) EXPECT_EQ(p.rows[y][k], 0.0f);
        }
        QiRealImageFree(&p);
        EXPECT_EQ(p.rows, nullptr);
        EXPECT_EQ(p.raw, nullptr);
    }
    // A height of 0 succeeds but allocates nothing, so both pointers are null and this plane needs
    // no Free.
    QiRealImage empty;
    EXPECT_EQ(QiRealImageInit(&empty, 9, 0), 0);
    EXPECT_EQ(empty.raw, nullptr);
    EXPECT_EQ(empty.rows, nullptr);
}

TEST_F(RealImage, AllocationFailuresLeaveNothing) {
    // Each round makes the nth allocation after the call fail. New returns null for 1, 2 and 3, so
    // creating a plane takes at least three allocations, and a failure at any of these reports the
    // same code 21.
    for (long nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        QiStatusClear();
        testing::internal::CaptureStderr();
        imgforge::memory_testing::fail_allocation(nth);
        EXPECT_EQ(QiRealImageNew(10, 10), nullptr);
        // Zero disarms the failure before the checks below build strings, which may allocate too.
        imgforge::memory_testing::fail_allocation(0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(QiErrorGetLastError(), 21);
        EXPECT_NE(std::string(QiErrorGetLastErrorMessage()).find("Cannot create object \"RealImage\""),
                  std::string::npos);
    }
}

TEST_F(RealImage, IteratorWalksTheSubImage) {
    Plane p = make_plane(5, 4, [](uint32_t x, uint32_t y) { return 10 * y + x; });
    QiRealImageLineIterator it;
    QiRealImageLineIteratorInitSubImage(&it, p.get(), 1, 1, 3, 2);
    // The increment is the full stride in floats, not the sub-image's width: a plane of width 5
    // has padding 7, hence 12.
    EXPECT_EQ(QiRealImageLineIteratorGetNextLineIncrement(&it), 12);
    std::vector<std::vector<float>> lines;
    while (QiRealImageLineIteratorHasNext(&it)) {
        // Next must come before LineEnd, which gives the end of the line that Next just returned.
        // With samples 10 * y + x, the 3 x 2 part at (1, 1) reads 11 to 13, then 21 to 23.
        float* start = QiRealImageLineIteratorNext(&it);
        lines.emplace_back(start, QiRealImageLineIteratorLineEnd(&it));
    }
    const std::vector<std::vector<float>> expect = {{11, 12, 13}, {21, 22, 23}};
    EXPECT_EQ(lines, expect);
    // Reset starts over; a height of 0 visits nothing, even at the last row.
    QiRealImageLineIteratorReset(&it);
    EXPECT_TRUE(QiRealImageLineIteratorHasNext(&it));
    for (int y : {0, 2, 3}) {
        QiRealImageLineIteratorInitSubImage(&it, p.get(), 1, y, 3, 0);
        EXPECT_FALSE(QiRealImageLineIteratorHasNext(&it)) << y;
    }
    QiRealImageLineIterator* whole = QiRealImageLineIteratorNew(p.get());
    int rows = 0;
    while (QiRealImageLineIteratorHasNext(whole)) {
        float* start = QiRealImageLineIteratorNext(whole);
        // The line end stops at the width of 5 and leaves out the 7 floats of padding.
        EXPECT_EQ(QiRealImageLineIteratorLineEnd(whole) - start, 5);
        ++rows;
    }
    EXPECT_EQ(rows, 4);
    QiRealImageLineIteratorDelete(whole);
}

// Resampling of a plane of distinct samples, against the models of qimodels.py.
struct ResampleCase {
    const char* what;
    uint32_t width, height;
    const char* op;  // resize, upsample, downsample
    // Read for upsample and downsample; the resize rows leave it 0 and give the target size
    // instead.
    float factor;
    int to_width, to_height;
};
// The factors include fractions such as 2.7 and 1.7, where source samples do not map to equal
// blocks. The resize rows shrink both axes, enlarge both, and shrink one while enlarging the other
// (33x1 to 7x2).
const ResampleCase resample_cases[] = {
    {"down 8x8 by 2", 8, 8, "downsample", 2.0f, 0, 0},
    {"down 37x5 by 3", 37, 5, "downsample", 3.0f, 0, 0},
    {"down 20x11 by 2.7", 20, 11, "downsample", 2.7f, 0, 0},
    {"up 2x1 by 2.5", 2, 1, "upsample", 2.5f, 0, 0},
    {"up 7x3 by 1.7", 7, 3, "upsample", 1.7f, 0, 0},
    {"up 5x4 by 3", 5, 4, "upsample", 3.0f, 0, 0},
    {"resize 10x7 to 4x3", 10, 7, "resize", 0, 4, 3},
    {"resize 3x5 to 11x9", 3, 5, "resize", 0, 11, 9},
    {"resize 33x1 to 7x2", 33, 1, "resize", 0, 7, 2},
};

TEST_F(RealImage, ResamplingMatchesTheModels) {
    testing::internal::CaptureStderr();
    for (const ResampleCase& c : resample_cases) {
        SCOPED_TRACE(c.what);
        // Widths stay below 100, so 100 * y + x differs for every sample, and a wrongly picked row
        // or column shows up as a wrong value.
        Plane p = make_plane(c.width, c.height, [](uint32_t x, uint32_t y) { return 100 * y + x; });
        // A null result pointer asks the call to create the plane; the caller then owns it, which
        // is why it goes into a Plane right after the return code is checked.
        QiRealImage* out = nullptr;
        const std::string op = c.op;
        int r;
        if (op == "resize")
            r = QiRealImageResize(p.get(), c.to_width, c.to_height, &out);
        else if (op == "upsample")
            r = QiRealImageUpsample(p.get(), c.factor, &out);
        else
            r = QiRealImageDownsample(p.get(), c.factor, &out);
        ASSERT_EQ(r, 0);
        Plane owned(out);
        optest::Case q = qitest::question(op, {{"w", std::to_string(c.width)}, {"h", std::to_string(c.height)}});
        if (op == "resize") {
            q.set("w2", long(c.to_width));
            q.set("h2", long(c.to_height));
        } else {
            // std::to_string writes six decimals, so 2.7f reaches the model as 2.700000.
            q.set("factor", std::to_string(c.factor));
        }
        q.put("in", qitest::bytes_of(samples(*p)));
        // The comparison is exact, without a tolerance: the model must return the same floats in
        // the same number.
        EXPECT_EQ(samples(*owned), qitest::values_of<float>(qitest::block(qitest::ask("qimodels.py", q), "out")));
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(RealImage, UpsampleByTwoAndAHalfRepeatsColumnsTwiceThenThrice) {
    const float in[] = {1, 2};
    Plane p(QiRealImageNewFromFloatArray(2, 1, in));
    QiRealImage* out = nullptr;
    ASSERT_EQ(QiRealImageUpsample(p.get(), 2.5f, &out), 0);
    Plane owned(out);
    // 2 x 2.5 gives 5 columns and 1 x 2.5 gives 2 rows. The first source column covers output
    // columns 0 and 1, the second covers 2 to 4, and both rows are alike.
    ASSERT_EQ(out->width, 5u);
    ASSERT_EQ(out->height, 2u);
    EXPECT_EQ(samples(*out), (std::vector<float>{1, 1, 2, 2, 2, 1, 1, 2, 2, 2}));
}

TEST_F(RealImage, ResamplingRefusesBadFactorsAndSmallResults) {
    Plane p = make_plane(8, 8, [](uint32_t x, uint32_t) { return x; });
    QiRealImage* none = nullptr;
    // Upsampling refuses a factor of exactly 1, and downsampling refuses one below 1. Both return
    // 10 and leave the result pointer null.
    EXPECT_EQ(QiRealImageUpsample(p.get(), 1.0f, &none), 10);
    EXPECT_EQ(QiRealImageDownsample(p.get(), 0.5f, &none), 10);
    EXPECT_EQ(none, nullptr);
    // An existing result sets the factors: smaller than the source refuses upsampling,
    // the same size copies and returns 0 with the code left recorded.
    Plane small(QiRealImageNew(4, 4));
    QiRealImage* s = small.get();
    EXPECT_EQ(QiRealImageUpsample(p.get(), 2.0f, &s), 10);
    Plane same(QiRealImageNew(8, 8));
    QiRealImage* same_slot = same.get();
    // The refusals above left code 10 behind; clearing it proves that the 10 read below was
    // recorded by this call, although it returns 0.
    QiStatusClear();
    EXPECT_EQ(QiRealImageUpsample(p.get(), 2.0f, &same_slot), 0);
    EXPECT_EQ(QiErrorGetLastError(), 10);
    EXPECT_EQ(QiRealImageCompareTolerance(same.get(), p.get(), 0.0f), 0);
    // A result smaller than asked for.
    EXPECT_EQ(QiRealImageResize(p.get(), 5, 5, &s), 10);
    // A negative size is refused, while 0 x 0 is accepted and creates an empty plane that must
    // still be deleted.
    EXPECT_EQ(QiRealImageResize(p.get(), -1, 5, &none), 10);
    ASSERT_EQ(QiRealImageResize(p.get(), 0, 0, &none), 0);
    EXPECT_EQ(none->width, 0u);
    QiRealImageDelete(none);
}

TEST_F(RealImage, ByteTransfersSaturateAndCutRanges) {
    const float in[] = {-3.7f, 3.7f, 255.9f, 256.0f, 1e9f, NAN, 0.0f, 128.5f};
    Plane p(QiRealImageNewFromFloatArray(8, 1, in));
    uint8_t out[8];
    ASSERT_EQ(QiRealImageToByteArray(p.get(), out, 0, 1, 0), 0);
    // Fractions are cut, not rounded: 3.7 gives 3, 255.9 gives 255 and 128.5 gives 128. Values
    // below 0 become 0, values from 256 up become 255, and NaN becomes 0.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{0, 3, 255, 255, 255, 0, 0, 128}));

    // First line 2 and count 5 on a plane of height 4: rows 2 and 3 only, with a warning
    // at threshold 3 that stays in the chain while the status returns to 0.
    QiErrorSetVerboseLevel("warning");
    testing::internal::CaptureStderr();
    // Filling with -1, which no byte can produce, shows which rows the transfer left alone.
    Plane q = make_plane(3, 4, [](uint32_t, uint32_t) { return -1; });
    std::vector<uint8_t> bytes(3 * 5 + 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    QiStatusClear();
    // The last argument is the padding in bytes after each source line, so lines start 3 + 2 = 5
    // bytes apart. Row 2 takes bytes 0 to 2 and row 3 takes 5 to 7: the source is read from its
    // start, whatever the first line is. The warning names the count already cut from 5 to 2.
    ASSERT_EQ(QiRealImageFromByteArray(q.get(), bytes.data(), 2, 5, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[WARNING] line_start(2) + line_num(2) >= rimage->height (4)\n");
    EXPECT_EQ(samples(*q), (std::vector<float>{-1, -1, -1, -1, -1, -1, 0, 1, 2, 5, 6, 7}));
    EXPECT_EQ(QiErrorGetLastError(), 0);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(),
                 "[WARNING] line_start(2) + line_num(2) >= rimage->height (4)");
    // Past the height nothing is copied.
    testing::internal::CaptureStderr();
    ASSERT_EQ(QiRealImageFromByteArray(q.get(), bytes.data(), 4, 1, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[WARNING] line_start(4) >= rimage->height (4)\n");
    // Row 3 still starts with the 5 of the previous transfer.
    EXPECT_EQ(q->rows[3][0], 5.0f);
}

TEST_F(RealImage, MinMaxCompareAndFill) {
    // The remainders of row 0 are 0, 7, 3 and 10, so it already holds both extremes: 0 - 3.5 =
    // -3.5 and 10 - 3.5 = 6.5.
    Plane p = make_plane(4, 3, [](uint32_t x, uint32_t y) { return (x * 7 + y * 5) % 11 - 3.5; });
    float lo, hi;
    ASSERT_EQ(QiRealImageGetMinMax(p.get(), &lo, &hi), 0);
    EXPECT_EQ(lo, -3.5f);
    EXPECT_EQ(hi, 6.5f);
    EXPECT_EQ(QiRealImageGetMin(p.get()), -3.5f);
    EXPECT_EQ(QiRealImageGetMax(p.get()), 6.5f);

    Plane a = make_plane(3, 2, [](uint32_t x, uint32_t) { return x; });
    Plane b = make_plane(3, 2, [](uint32_t x, uint32_t) { return x; });
    EXPECT_EQ(QiRealImageCompareTolerance(a.get(), b.get(), 0.0f), 0);
    // The last sample becomes 2.5 against 2. A difference equal to the tolerance still counts as
    // equal; beyond it, the sign tells whether the first plane's sample is larger (1) or smaller
    // (-1).
    a->rows[1][2] += 0.5f;
    EXPECT_EQ(QiRealImageCompareTolerance(a.get(), b.get(), 0.5f), 0);
    EXPECT_EQ(QiRealImageCompareTolerance(a.get(), b.get(), 0.4f), 1);
    EXPECT_EQ(QiRealImageCompareTolerance(b.get(), a.get(), 0.4f), -1);
    // Unequal sizes decide the result whatever the tolerance. The width goes first: 4x1 ranks
    // above 3x2 despite its smaller height. With equal widths the height decides.
    Plane wide(QiRealImageNew(4, 1)), tall(QiRealImageNew(3, 3));
    EXPECT_EQ(QiRealImageCompareTolerance(wide.get(), a.get(), 9.0f), 1);
    EXPECT_EQ(QiRealImageCompareTolerance(a.get(), tall.get(), 9.0f), -1);

    QiRealImageFill(a.get(), 2.5f);
    EXPECT_EQ(samples(*a), std::vector<float>(6, 2.5f));
    EXPECT_EQ(a->rows[0][3], 0.0f) << "padding untouched";
    QiRealImageClear(a.get());
    EXPECT_EQ(samples(*a), std::vector<float>(6, 0.0f));
}

TEST_F(RealImage, TransposeSwapsAxes) {
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{37, 5}, {16, 16}, {1, 33}, {40, 17}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Plane p = make_plane(w, h, [](uint32_t x, uint32_t y) { return 1000 * y + x; });
        QiRealImage* t = nullptr;
        ASSERT_EQ(QiRealImageTranspose(p.get(), &t), 0);
        Plane owned(t);
        ASSERT_EQ(t->width, h);
        ASSERT_EQ(t->height, w);
        for (uint32_t y = 0; y < w; ++y)
            for (uint32_t x = 0; x < h; ++x) ASSERT_EQ(t->rows[y][x], p->rows[x][y]);
        // The slot now holds a plane of the right size, so it is reused rather than replaced, and
        // the earlier owner stays valid.
        EXPECT_EQ(QiRealImageTranspose(p.get(), &t), 0) << "into its own result again";
        // The source serves as a result of the wrong shape, w x h where h x w is needed. A square
        // plane would have the right size, so it is left out.
        if (w != h) {
            QiRealImage* wrong = p.get();
            EXPECT_EQ(QiRealImageTranspose(p.get(), &wrong), 10);
        }
    }
}

TEST_F(RealImage, PrintMatchesThePythonTable) {
    testsupport::TempDir dir;
    Plane p = make_plane(3, 2, [](uint32_t x, uint32_t y) { return (x + 1) * 1.23456 - y * 7.5; });
    struct Case {
        int cell, precision;
        const char* title;
    };
    // The second case asks for six decimals in a cell of five characters, so the numbers are wider
    // than their cell, and it has no title. The third prints no decimals.
    for (const Case c : {Case{8, 3, "plane"}, Case{5, 6, nullptr}, Case{12, 0, "t"}}) {
        SCOPED_TRACE(c.cell);
        const auto ours = dir / "ours.txt";
        std::FILE* f = std::fopen(ours.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(QiRealImagePrint(p.get(), f, c.cell, c.precision, c.title), 0);
        // Closing flushes the buffered text; the file must be complete before it is read back
        // below.
        std::fclose(f);
        optest::Case q = qitest::question("print", {{"w", "3"}, {"h", "2"}, {"cell", std::to_string(c.cell)},
                                                    {"prec", std::to_string(c.precision)}});
        if (c.title != nullptr) q.set("title", c.title);
        q.put("in", qitest::bytes_of(samples(*p)));
        EXPECT_EQ(testsupport::read_file(ours), qitest::block(qitest::ask("qimodels.py", q), "out"));
    }
}

TEST_F(RealImage, ArithmeticAndItsSizeChecks) {
    Plane a = make_plane(5, 3, [](uint32_t x, uint32_t y) { return x + 10.0 * y; });
    // Column 2 of this plane is 0 and columns 3 and 4 are negative, so the division also meets a
    // zero divisor, and the difference both signs.
    Plane b = make_plane(5, 3, [](uint32_t x, uint32_t) { return 2.0 - x; });
    struct Case {
        const char* what;
        int (*op)(const QiRealImage*, const QiRealImage*, QiRealImage**);
        // The function for a single pair of samples, used as the reference for the plane operation
        // beside it. Its first argument carries a constant operand, as in the division by v below,
        // and is null for two planes.
        double (*fn)(void*, float, float);
    };
    const Case cases[] = {
        {"add", QiRealImageAddImage, QiFunctionAddImage},
        {"subtract", QiRealImageSubstractImage, QiFunctionSubstractImage},
        {"diff", QiRealImageDiffImage, QiFunctionDiffImage},
        {"multiply", QiRealImageMultiplyImage, QiFunctionMultiplyImage},
        {"divide", QiRealImageDivideImage, QiFunctionDivideImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QiRealImage* out = nullptr;
        ASSERT_EQ(c.op(a.get(), b.get(), &out), 0);
        Plane owned(out);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 5; ++x)
                EXPECT_EQ(out->rows[y][x], float(c.fn(nullptr, a->rows[y][x], b->rows[y][x])));
    }
    float v = 4.0f;
    QiRealImage* out = nullptr;
    ASSERT_EQ(QiRealImageDivideValue(a.get(), v, &out), 0);
    Plane owned(out);
    // Sample (3, 2) of the first plane is 3 + 10 * 2 = 23.
    EXPECT_EQ(out->rows[2][3], float(QiFunctionDivideValue(&v, 23.0f)));
    // The absolute values are taken before adding: 2 + 3 = 5, where the absolute value of the sum
    // would be 1.
    EXPECT_EQ(QiFunctionAbsAddImage(nullptr, -2, 3), 5.0);
    EXPECT_EQ(QiFunctionAbsImage(nullptr, -2), 2.0);

    // Unequal planes, or a result smaller than the first, are refused before any write.
    Plane shorter(QiRealImageNew(5, 2)), narrow(QiRealImageNew(4, 3));
    QiRealImage* empty = nullptr;
    EXPECT_EQ(QiRealImageAddImage(a.get(), shorter.get(), &empty), 10);
    EXPECT_EQ(empty, nullptr);
    QiRealImage* small = narrow.get();
    EXPECT_EQ(QiRealImageMultiplyImage(a.get(), b.get(), &small), 10);
    EXPECT_EQ(QiRealImageAddValue(a.get(), 1.0f, &small), 10);
    // A null address for the result is refused with the same code as a size mismatch.
    EXPECT_EQ(QiRealImageAddImage(a.get(), b.get(), nullptr), 10);
}

TEST(Vector, GrowsByOneAfterItsFirstFifty) {
    QiVector* v = QiVectorNew(sizeof(double));
    ASSERT_NE(v, nullptr);
    for (int i = 0; i < 60; ++i) {
        const double d = i * 1.5;
        ASSERT_EQ(QiVectorAddElement(v, &d), 0);
        // The capacity is 50 from the first element on. From the 51st, each add raises it by just
        // one, so it equals the size.
        EXPECT_EQ(v->capacity, i + 1 <= 50 ? 50 : i + 1) << i;
    }
    EXPECT_EQ(QiVectorGetSize(v), 60);
    EXPECT_EQ(QiVectorGetElementSize(v), int(sizeof(double)));
    double d = 0;
    ASSERT_EQ(QiVectorGetElement(v, 59, &d), 0);
    EXPECT_EQ(d, 88.5);
    QiStatusClear();
    // Index 60 equals the size and is one past the last element, 59, whose value is 59 * 1.5 =
    // 88.5.
    EXPECT_EQ(QiVectorGetElement(v, 60, &d), 11);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(), "[ERROR] Index out of bounds: 60 (0-60)");
    // Setting the size cannot go past the 60 elements held, but it can cut them down, here to 3.
    EXPECT_EQ(QiVectorSetSize(v, 61), 11);
    EXPECT_EQ(QiVectorSetSize(v, 3), 0);
    EXPECT_EQ(static_cast<char*>(QiVectorEnd(v)) - static_cast<char*>(QiVectorBegin(v)),
              3 * std::ptrdiff_t(sizeof(double)));
    ASSERT_EQ(QiVectorReserve(v, 100), 0);
    EXPECT_EQ(v->capacity, 100);
    // Reserving less than the present capacity succeeds and changes nothing.
    EXPECT_EQ(QiVectorReserve(v, 10), 0);
    EXPECT_EQ(v->capacity, 100);
    QiVectorDelete(v);
    // These tests have no fixture, so they clear the recorded error themselves.
    QiStatusClear();
}

TEST(Vector, SortsWithTheCallersOrder) {
    QiVector v;
    ASSERT_EQ(QiVectorInit(&v, sizeof(int), 4), 0);
    for (int x : {5, -2, 9, 0, 3}) QiVectorAddElement(&v, &x);
    // The order follows the qsort convention of a negative, zero or positive result. Subtraction
    // cannot overflow for values between -2 and 9.
    QiVectorSort(&v, [](const void* a, const void* b) {
        return *static_cast<const int*>(a) - *static_cast<const int*>(b);
    });
    const int* data = static_cast<const int*>(QiVectorBegin(&v));
    EXPECT_EQ(std::vector<int>(data, data + 5), (std::vector<int>{-2, 0, 3, 5, 9}));
    QiVectorFree(&v);
    EXPECT_EQ(v.data, nullptr);
}

TEST(Vector, AllocationFailureLeavesTheVectorIntact) {
    testing::internal::CaptureStderr();
    QiVector* v = QiVectorNewSize(sizeof(int), 1);
    const int x = 7;
    // The first add needs memory, so it meets the failure, returns 20 and leaves the size at 0.
    // The failure strikes once: the same add succeeds on the next line without disarming.
    imgforge::memory_testing::fail_allocation(1);
    EXPECT_EQ(QiVectorAddElement(v, &x), 20);
    EXPECT_EQ(QiVectorGetSize(v), 0);
    EXPECT_EQ(QiVectorAddElement(v, &x), 0);
    imgforge::memory_testing::fail_allocation(1);
    EXPECT_EQ(QiVectorNew(4), nullptr);
    imgforge::memory_testing::fail_allocation(0);
    testing::internal::GetCapturedStderr();
    // Creating a vector fails with 21, the code a plane also gives, while a failed add gives 20.
    EXPECT_EQ(QiErrorGetLastError(), 21);
    QiVectorDelete(v);
    QiStatusClear();
}

}  // namespace
