// blur run by name through the operation test kit: box sizes 1 to 31, even widths, the
// order of "size", "ssize", "xsize" and "ysize", separations, masks, windows (bottom-up
// too), 16-bit sums past 31 bits and images smaller than the box against OpenCV's box
// filter (blur_model.py), boxes 11 and more wide on 8 bits in windows, over masks and on
// lines shorter than a vector step, in every feed; flat images; the refusals; every allocation
// failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "filter_images.h"
#include "ops/filters/divide.h"
#include "ops/filters/runsums.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;
using filterimages::Image;
using filterimages::ints;

const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/filters/blur_model.py");
    return cases;
}

optest::Args case_args(const optest::Case& c) {
    optest::Args a;
    if (c.has("size")) a.ints("size:ii", ints(c.numbers("size")));
    if (c.has("ssize")) a.ints("ssize:i", {int(c.number("ssize"))});
    if (c.has("xsize")) a.ints("xsize:i", {int(c.number("xsize"))});
    if (c.has("ysize")) a.ints("ysize:i", {int(c.number("ysize"))});
    if (c.has("separations")) a.ints("separations:#i", ints(c.numbers("separations")));
    if (c.has("window")) a.ints("window:wi", ints(c.numbers("window")));
    return a;
}

class Blur : public optest::EngineTest {};

TEST_F(Blur, AgainstOpenCVBoxFilter) {
    const auto& cases = model_cases();
    ASSERT_EQ(cases.size(), 33u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Image in(c);
        optest::expect_feeds(optest::Op("blur", case_args(c)), {optest::Input{in.get(), c.bytes("in")}}, c.bytes("out"));
    }
}

TEST_F(Blur, AFlatImageStaysFlat) {
    for (unsigned depth : {8u, 16u})
        for (int size : {1, 4, 9, 40}) {
            SCOPED_TRACE(std::to_string(depth) + " bits, box " + std::to_string(size));
            Image in(depth, 2, 13, 9);
            Bytes rows(in.line() * 9, 0xc7);
            optest::Args a;
            a.ints("ssize:i", {size});
            a.ints("window:wi", {1, 1, 20, 20});
            optest::expect_feeds(optest::Op("blur", a), {optest::Input{in.get(), rows}}, rows);
        }
}

TEST_F(Blur, Refusals) {
    struct Case {
        const char* what;
        unsigned depth;
        std::vector<int> size;
        const char* message;
    };
    const Case cases[] = {
        {"a zero size", 8, {0, 3}, "QE-02: QEngBlur: Filter size must be positive"},
        {"a negative size", 8, {3, -2}, "QE-02: QEngBlur: Filter size must be positive"},
        {"a size past 65535", 8, {65536, 3}, "QE-02: QEngBlur: Filter size must be at most 65535"},
        {"4 bits", 4, {3, 3}, "QE-04: Image must be 8 or 16 bits per pixel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image in(c.depth, 1, 8, 2);
        optest::Args a;
        a.ints("size:ii", c.size);
        const Outcome r = optest::run(optest::Op("blur", a), optest::Input{in.get(), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    Image packed(8, 1, 8, 2);
    packed.h.compression = 1;
    EXPECT_EQ(optest::run(optest::Op("blur"), optest::Input{packed.get(), {}}, 0).message,
              "QE-04: QEngBlur: Input image must be uncompressed.");
    Image pixel(8, 3, 8, 2);
    pixel.h.interleave = QENG_INTERLEAVE_PIXEL;
    EXPECT_EQ(optest::run(optest::Op("blur"), optest::Input{pixel.get(), {}}, 0).message,
              "QE-04: QEngBlur: Input image must be scanline interleaved.");
    Image ext(8, 1, 8, 2);
    ext.h.type = QENG_HDR_TYPE_IMAGE_EXT;
    EXPECT_EQ(optest::run(optest::Op("blur"), optest::Input{ext.get(), {}}, 0).message,
              "QE-04: Image is non-QEngine type");
    Image mixed(16, 2, 8, 2);
    mixed.h.bitsPerSample[1] = 8;
    EXPECT_EQ(optest::run(optest::Op("blur"), optest::Input{mixed.get(), {}}, 0).message,
              "QE-04: QEngBlur: Every image part must have the image's depth and its samples.");
    static const double quarter[4] = {0, 0, 0.5, 0.5};
    optest::Args both({reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(quarter), 0});
    both.ints("window:wi", {0, 0, 2, 2});
    Image in(8, 1, 8, 2);
    EXPECT_EQ(optest::run(optest::Op("blur", both), optest::Input{in.get(), {}}, 0).message,
              "QE-02: Can't specify both window and fwindow.");
    // A header list whose first entry is missing.
    QEngHeaderStruct* none[1] = {nullptr};
    EXPECT_EQ(optest::init_refusal("blur", {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(none), 0,
                                            QENG_ARGV_END}),
              "QE-120: Input image received incorrectly");
    EXPECT_EQ(optest::init_refusal("blur", {QENG_ARGV_END}), "QE-04: Input image not received");
}

// The divider of the box and tent sums against plain division: every numerator up to a
// small largest (the 8-bit boxes' too), a stride through 31 bits, and the largest itself;
// the 16-bit way wherever it says it holds.
TEST(ExactDivider, GivesTheFloorOfEveryNumeratorUpToItsLargest) {
    const std::uint32_t largests[] = {2295, 6375, 57375, 65535, 0x7fffffffu, 0};
    int halves = 0;
    for (std::uint32_t fixed : largests)
        for (std::uint64_t d = 1; d <= 1100; d += d < 40 ? 1 : 37) {
            const std::uint32_t largest = fixed != 0 ? fixed : std::uint32_t(std::min<std::uint64_t>(d * 255, 65535));
            const imgforge::filters::ExactDivider divide(d, largest);
            const std::uint32_t step = largest <= 65535 ? 1 : 9973;
            halves += divide.half ? 1 : 0;
            for (std::uint64_t n = 0; n <= largest; n += step) {
                ASSERT_EQ(divide(std::uint32_t(n)), n / d) << n << " / " << d << " up to " << largest;
                if (divide.half) {
                    ASSERT_EQ(divide.half_divide(std::uint16_t(n)), n / d) << n << " / " << d << " halved";
                }
            }
            ASSERT_EQ(divide(largest), largest / d) << d;
        }
    EXPECT_GT(halves, 50);
    const imgforge::filters::ExactDivider big(0x80000000u);
    EXPECT_EQ(big(0x7fffffffu), 0u);
    const imgforge::filters::ExactDivider odd(2147483647u);
    EXPECT_EQ(odd(2147483646u), 0u);
    EXPECT_EQ(odd(2147483647u), 1u);
}

// The 16-bit multiply-high way against plain division, wherever it says it holds: every
// numerator up to every largest of an 8-bit tent's sum (its divisor times 255) for every
// divisor a tent of up to 31 x 31 has, powers of two included.
TEST(ExactDivider, HighHalfGivesTheFloorWhereItHolds) {
    int held = 0;
    for (std::uint32_t d = 2; d <= 256; ++d) {
        const std::uint32_t largest = std::min<std::uint32_t>(d * 255, 65535);
        const imgforge::filters::ExactDivider::HighHalf way = imgforge::filters::ExactDivider(d, largest).high_half();
        if (!way.held) continue;
        ++held;
        for (std::uint32_t n = 0; n <= largest; ++n)
            ASSERT_EQ(((n * way.magic) >> 16) >> way.shift, n / d) << n << " / " << d;
    }
    // Every divisor of the tents up to 9 x 9 has it, and the powers of two.
    for (std::uint32_t d : {2u, 4u, 8u, 16u, 3u, 5u, 6u, 9u, 12u, 15u, 19u, 22u, 24u, 25u})
        EXPECT_TRUE(imgforge::filters::ExactDivider(d, d * 255).high_half().held) << d;
    EXPECT_FALSE(imgforge::filters::ExactDivider(1, 255).high_half().held);
    EXPECT_GT(held, 200);
}

// The sliding sums against plain sums, through both ways (digit blocks below 8 values,
// chains from 8; for the sums given one by one, every length below 32, so every plan of
// digit blocks or direct blocks with single values after them, then the chains) and the
// short lines whose outputs all come from the lead, in 16 bits (wrapping as the narrow sums
// may) and 64.
template <class Sum>
void check_window_sums() {
    std::vector<std::size_t> lengths = {64, 65, 200};
    for (std::size_t len = 1; len <= 33; ++len) lengths.push_back(len);
    for (std::size_t len : lengths)
        for (std::size_t n : {1, 7, 8, 16, 17, 40, 301}) {
            std::vector<Sum> in(n + len - 1), out(n), w8(n + len);
            for (std::size_t i = 0; i < in.size(); ++i) in[i] = Sum(i * 7919 % 65521);
            imgforge::filters::window_sums(static_cast<const Sum*>(in.data()), out.data(), n, len, w8.data());
            std::vector<Sum> each(n), room(imgforge::filters::window_scratch(n, len));
            std::vector<int> seen(n);
            imgforge::filters::window_sums_each(static_cast<const Sum*>(in.data()), n, len, room.data(),
                                                [&](std::size_t i, Sum v) { each[i] = v, ++seen[i]; });
            for (std::size_t i = 0; i < n; ++i) {
                Sum want = 0;
                for (std::size_t j = 0; j < len; ++j) want = Sum(want + in[i + j]);
                ASSERT_EQ(out[i], want) << "len " << len << " n " << n << " at " << i;
                ASSERT_EQ(each[i], want) << "each: len " << len << " n " << n << " at " << i;
                ASSERT_EQ(seen[i], 1) << "each: len " << len << " n " << n << " at " << i;
            }
        }
}

TEST(WindowSums, EqualPlainSumsAtEveryLengthAndLineLength) {
    check_window_sums<std::uint16_t>();
    check_window_sums<std::int64_t>();
}

TEST_F(Blur, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case& c = model_cases().at(0);
    Image in(c);
    const optest::Walk w =
        optest::walk_allocations(optest::Op("blur", case_args(c)), {optest::Input{in.get(), c.bytes("in")}}, 3);
    EXPECT_GT(w.failed, 2);
}

}  // namespace
