// filter run by name through the operation test kit: real mode against SciPy and integer
// mode against NumPy (filter_model.py) on kernel texts, gaussian grids, windows (bottom-up
// too), sigma ranges, masks, both interleaves, separations and kernels picked by tag, in
// every feed; kernel texts without numbers; every refusal; every allocation failure.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter_images.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_io.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;
using optest::Words;
using filterimages::Image;
using filterimages::ints;

const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/filters/filter_model.py");
    return cases;
}

optest::Args case_args(const optest::Case& c) {
    optest::Args a;
    if (c.has("file")) a.text("file:s", c.at("file"));
    if (c.has("filter0")) {
        std::vector<std::string> list = {c.at("filter0")};
        if (c.has("filter1")) list.push_back(c.at("filter1"));
        a.texts("filter:#s", list);
    }
    if (c.has("gaussian")) a.ints("gaussian:ii", ints(c.numbers("gaussian")));
    if (c.has("fast")) a.flag("fast:");
    if (c.has("bias")) a.ints("bias:i", {int(c.number("bias"))});
    if (c.has("sigma")) a.ints("sigma:#i", ints(c.numbers("sigma")));
    if (c.has("window")) a.ints("window:wi", ints(c.numbers("window")));
    if (c.has("separations")) a.ints("separations:#i", ints(c.numbers("separations")));
    if (c.has("omegatag")) a.text("omegatag:s", c.at("omegatag"));
    return a;
}

// Samples that differ, and whether any differs by more than 1.
struct Differences {
    std::size_t count = 0;
    bool beyond_one = false;
};
Differences differences(const Bytes& got, const Bytes& want, unsigned depth) {
    Differences d;
    const std::size_t size = depth / 8;
    for (std::size_t i = 0; i + size <= std::min(got.size(), want.size()); i += size) {
        const long a = size == 1 ? got[i] : got[i] | got[i + 1] << 8;
        const long b = size == 1 ? want[i] : want[i] | want[i + 1] << 8;
        if (a != b) ++d.count;
        if (std::labs(a - b) > 1) d.beyond_one = true;
    }
    return d;
}

class Filter : public optest::EngineTest {};

TEST_F(Filter, AgainstSciPyAndNumPyModels) {
    const auto& cases = model_cases();
    ASSERT_EQ(cases.size(), 35u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Image in(c);
        const optest::Op op("filter", case_args(c));
        const std::vector<optest::Input> input = {optest::Input{in.get(), c.bytes("in")}};
        if (!c.has("tolerance")) {
            optest::expect_feeds(op, input, c.bytes("out"));
            continue;
        }
        // Summed in another order, a fractional result may fall on the other side of a half.
        const Bytes& want = c.bytes("out");
        optest::expect_feeds(op, input, [&](const Outcome& r) {
            ASSERT_EQ(r.rows().size(), want.size());
            const Differences d = differences(r.rows(), want, unsigned(c.number("depth")));
            EXPECT_FALSE(d.beyond_one);
            EXPECT_LE(d.count * 10000, want.size() / (unsigned(c.number("depth")) / 8)) << d.count << " samples differ";
        });
    }
}

// The smallest cases, worked by hand.
TEST_F(Filter, HandWorkedCases) {
    Image in(8, 1, 3, 3);
    const Bytes rows = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    // The default box: a corner is the mean of its four in-image samples.
    Outcome r = optest::expect_feeds(optest::Op("filter"), {optest::Input{in.get(), rows}}, nullptr);
    EXPECT_EQ(r.rows()[0], (10 + 20 + 40 + 50 + 2) / 4);
    EXPECT_EQ(r.rows()[4], 50);
    // A text without numbers: a 1 x 1 grid of 0, so every total is 0 and every result the bias.
    optest::Args none;
    none.text("file:s", "no numbers");
    none.ints("bias:i", {7});
    optest::expect_feeds(optest::Op("filter", none), {optest::Input{in.get(), rows}}, Bytes(9, 7));
    // Integer mode on a 3 x 3 image: only the centre is filtered.
    optest::Args fast;
    fast.flag("fast:");
    Bytes want = rows;
    want[4] = 50;
    optest::expect_feeds(optest::Op("filter", fast), {optest::Input{in.get(), rows}}, want);
    // A flat image stays flat under a gaussian of 21 x 21, whose products pass 32 bits.
    Image flat(16, 1, 9, 30);
    Bytes level(flat.line() * 30);
    for (std::size_t i = 0; i < level.size(); i += 2) level[i] = 0x34, level[i + 1] = 0x12;
    optest::Args g;
    g.ints("gaussian:ii", {21, 21});
    optest::expect_feeds(optest::Op("filter", g), {optest::Input{flat.get(), level}}, level);
}

// Whole-number kernels are summed in integers where every tap counts; a tag map that picks
// the kernel for every pixel (kernel 1 after an identity, so that a map not taken would
// show) sends each pixel through the double arithmetic instead, which must give the same
// bytes.
TEST_F(Filter, WholeNumberSumsGiveTheDoubleArithmeticsBits) {
    struct Kernel {
        const char* text;
        int bias;
    };
    const Kernel kernels[] = {{"3 3 1 2 1 2 4 2 1 2 1", 0},          {"3 3 1 1 1 1 1 1 1 1 1", 0},
                              {"3 3 0 -1 0 -1 4 -1 0 -1 0", 128},    {"3 3 0 -1 0 -1 -4 -1 0 -1 0", 200},
                              {"5 5 1 4 6 4 1 4 16 24 16 4 6 24 36 24 6 4 16 24 16 4 1 4 6 4 1", -3},
                              {"3 1 1 1 1", 0},                      {"1 3 3 7 -2", 5},
                              {"3 3 1000 1 1 1 1 1 1 1 1", 0}};
    for (unsigned depth : {8u, 16u})
        for (const Kernel& k : kernels) {
            SCOPED_TRACE(std::string(k.text) + ", " + std::to_string(depth) + " bits");
            Image in(depth, 2, 37, 11, QENG_INTERLEAVE_SCANLINE, 0, 1, false, true);
            Bytes rows(in.line() * 11);
            std::uint32_t seed = 135;
            for (auto& b : rows) b = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
            optest::Args a;
            a.text("file:s", k.text);
            a.ints("bias:i", {k.bias});
            const Outcome plain = optest::run(optest::Op("filter", a), optest::Input{in.get(), rows}, 0);
            ASSERT_TRUE(plain.ok()) << plain.message;
            optest::Args tagged;
            tagged.texts("filter:#s", {"1 1 1", k.text});
            tagged.ints("bias:i", {k.bias});
            tagged.text("omegatag:s", "1: else");
            const Outcome pixel = optest::run(optest::Op("filter", tagged), optest::Input{in.get(), rows}, 0);
            ASSERT_TRUE(pixel.ok()) << pixel.message;
            EXPECT_EQ(optest::first_difference(plain.rows(), pixel.rows()), "");
        }
}

// Fractional kernels: the interior, summed in blocks of columns with the products of a
// coefficient several taps share made once, or from whole sums of the taps of each distinct
// coefficient, must give the pixel loop's bytes, across lines of several segments and a
// last block part filled; zero coefficients left out alike.
TEST_F(Filter, FractionalInteriorGivesThePixelLoopsBits) {
    std::string shared7 = "7 1";
    for (double c : {0.125, -0.3, 0.125, 0.7, -0.3, 0.125, 0.01}) shared7 += " " + std::to_string(c);
    std::string many = "33 3";
    for (int k = 0; k < 99; ++k) many += " " + std::to_string((k % 6) * 0.13 - 0.2);
    const std::string kernels[] = {
        "5 5 -0.03 -0.03 -0.03 -0.03 -0.03 -0.03 -0.03 -0.03 -0.03 -0.03 -0.03 -0.03 1.72 -0.03 -0.03 -0.03 -0.03 -0.03 "
        "-0.03 -0.03 -0.03 -0.03 -0.03 -0.03 -0.03",
        "3 3 0.1 0 0.1 0 -0.25 0 0.1 0 0.1", "3 3 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9", "1 5 0.2 0.3 0.1 0.3 0.2",
        shared7, many,
        // Many results a half in exact arithmetic, which the pixel loop's sums may round
        // either way: the fast sums must leave them to it.
        "4 1 0.1 0.1 0.1 0.1", "3 3 0.1 0.1 0.1 0.1 0.2 0.1 0.1 0.1 0.1",
        // Sums too large for single precision at 16 bits, most results held to the range.
        "3 1 -7.3 15.6 -7.3",
        // A coefficient beyond double after a finite one: no classes at all (the first
        // class was kept without its grid).
        "3 1 28 1e999 0.5"};
    for (unsigned depth : {8u, 16u})
        for (const std::string& k : kernels) {
            SCOPED_TRACE(k.substr(0, 20) + ", " + std::to_string(depth) + " bits");
            Image in(depth, 1, 611, 9, QENG_INTERLEAVE_SCANLINE, 0, 1, false, true);
            Bytes rows(in.line() * 9);
            std::uint32_t seed = 977;
            for (auto& b : rows) b = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
            optest::Args a;
            a.text("file:s", k);
            a.ints("bias:i", {2});
            const Outcome plain = optest::run(optest::Op("filter", a), optest::Input{in.get(), rows}, 0);
            ASSERT_TRUE(plain.ok()) << plain.message;
            optest::Args tagged;
            tagged.texts("filter:#s", {"1 1 1", k});
            tagged.ints("bias:i", {2});
            tagged.text("omegatag:s", "1: else");
            const Outcome pixel = optest::run(optest::Op("filter", tagged), optest::Input{in.get(), rows}, 0);
            ASSERT_TRUE(pixel.ok()) << pixel.message;
            EXPECT_EQ(optest::first_difference(plain.rows(), pixel.rows()), "");
        }
}

TEST_F(Filter, TagMapsWithoutATagSetUseKernelZero) {
    Image plain(8, 1, 11, 6, QENG_INTERLEAVE_SCANLINE, 0, 1);
    Bytes rows(plain.line() * 6);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 37 % 251);
    const Outcome base = optest::run(optest::Op("filter"), optest::Input{plain.get(), rows}, 0);
    ASSERT_TRUE(base.ok()) << base.message;
    optest::Args a;
    a.text("omegatag:s", "0: Function.Text");
    optest::expect_feeds(optest::Op("filter", a), {optest::Input{plain.get(), rows}}, base.rows());
    // -1 for every tag: every pixel is copied.
    Image tagged(8, 1, 11, 6, QENG_INTERLEAVE_SCANLINE, 0, 1, false, true);
    optest::Args none;
    none.text("omegatag:s", "0: Color.Black");
    optest::expect_feeds(optest::Op("filter", none), {optest::Input{tagged.get(), rows}}, rows);
}

TEST_F(Filter, WindowAndFwindowTogetherTakeTheFwindow) {
    Image in(8, 1, 10, 10);
    Bytes rows(100);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 53 % 256);
    static std::array<double, 4> half = {0, 0, 0.5, 0.5};
    const Words fw = {reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(half.data()), 0};
    optest::Args pixels;
    pixels.ints("window:wi", {0, 0, 5, 5});
    const Outcome want = optest::run(optest::Op("filter", pixels), optest::Input{in.get(), rows}, 0);
    ASSERT_TRUE(want.ok()) << want.message;
    optest::Args both(fw);
    both.ints("window:wi", {2, 2, 8, 8});
    optest::expect_feeds(optest::Op("filter", both), {optest::Input{in.get(), rows}}, want.rows());
}

TEST_F(Filter, Refusals) {
    const std::string post = ", QE-09: QEngFilter: Failed Post initialization";
    struct Case {
        const char* what;
        unsigned depth;
        int interleave;
        std::vector<std::string> texts;  // file, then a second kernel when two are listed
        std::vector<int> gaussian;
        const char* omegatag;
        std::string message;
    };
    const Case cases[] = {
        {"4 bits", 4, 0, {}, {}, nullptr, "QE-02: Filter can only process 8 or 16 bit/sample images" + post},
        {"16-bit pixel interleave", 16, 1, {}, {}, nullptr,
         "QE-04: Filter can only process 8 bpp on pixel interleave." + post},
        {"file and gaussian", 8, 0, {"3 3 1 1 1 1 1 1 1 1 1"}, {3, 3}, nullptr,
         "QE-04: The -file and -gaussian options cannot both be specified" + post},
        {"gaussian 0 wide", 8, 0, {}, {0, 3}, nullptr,
         "QE-02: The width and height of the Gaussian filter must be > 0" + post},
        {"gaussian 36 high: products pass 64 bits", 8, 0, {}, {3, 36}, nullptr,
         "QE-02: The width and height of the Gaussian filter must be at most 35" + post},
        {"a kernel file that is not there", 8, 0, {"/nonexistent/kernel"}, {}, nullptr,
         "QE-05: unable to open filter: </nonexistent/kernel>" + post},
        {"width 0", 8, 0, {"0 3 1 1 1"}, {}, nullptr, "QE-09: Couldn't get the filter: in file filter at line 1" + post},
        {"height -1", 8, 0, {"3 -1 1 1 1"}, {}, nullptr,
         "QE-09: Couldn't get the filter: in file filter at line 1" + post},
        {"a grid whose tables pass 2 GiB", 16, 0, {"4097 1025 1"}, {}, nullptr,
         "QE-09: Couldn't get the filter: in file filter at line 1" + post},
        {"a grid of 2^62 coefficients", 8, 0, {"2147483647 2147483647 1"}, {}, nullptr,
         "QE-09: Couldn't get the filter: in file filter at line 1" + post},
        {"padding two long kernels into one grid", 8, 0, {"1 1025 1", "1025 1 1"}, {}, nullptr,
         "QE-09: Couldn't get the filter: in file filter at line 2" + post},
        {"a tag mapped past the kernels", 8, 0, {}, {}, "0: Function.Picture, 1: Function.Text",
         "QE-02: Mapping of more filters then given" + post},
        {"a tag number below -1", 8, 0, {}, {}, "-2: Function.Picture",
         "QE-02: QEngFilter: Map number -2 is below -1" + post},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image in(c.depth, 1, 4, 2, c.interleave, 0, 1, false, true);
        optest::Args a;
        if (c.texts.size() == 1) a.text("file:s", c.texts[0]);
        if (c.texts.size() == 2) a.texts("filter:#s", c.texts);
        if (!c.gaussian.empty()) a.ints("gaussian:ii", c.gaussian);
        if (c.omegatag != nullptr) a.text("omegatag:s", c.omegatag);
        const Outcome r = optest::run(optest::Op("filter", a), optest::Input{in.get(), Bytes(in.line() * 2)}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    Image mixed(8, 2, 4, 2);
    mixed.h.bitsPerSample[1] = 16;
    EXPECT_EQ(optest::run(optest::Op("filter"), optest::Input{mixed.get(), {}}, 0).message,
              "QE-04: Filter can only process uniform 8 or 16 bit/sam images" + post);
    Image packed(8, 1, 4, 2);
    packed.h.compression = 1;
    EXPECT_EQ(optest::run(optest::Op("filter"), optest::Input{packed.get(), {}}, 0).message,
              "QE-04: QEngFilter: Input image must be uncompressed." + post);
    Image uncopied(8, 1, 4, 2);
    uncopied.h.copy = nullptr;
    EXPECT_EQ(optest::run(optest::Op("filter"), optest::Input{uncopied.get(), {}}, 0).message,
              "QE-06: Error duplicating input header.");
    static std::array<double, 4> bad = {0, 0, -1, 1};
    const Words fw = {reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(bad.data()), 0};
    Image in(8, 1, 4, 2);
    EXPECT_EQ(optest::run(optest::Op("filter", optest::Args(fw)), optest::Input{in.get(), {}}, 0).message,
              "QE-02: QEngFilter: Bad fwindow given.");
    EXPECT_EQ(optest::init_refusal("filter", {QENG_ARGV_END}), "QE-120: QEngFilter: Requires input headers.");
}

// Tagged cases are left out: the tag service gives null alike for a header without tags
// and for memory running out, so a failure there reads as "no tags".
TEST_F(Filter, EveryAllocationFailureIsReportedAndLeaksNothing) {
    for (const char* name : {"5 x 5 in a window", "masked, 16 bits"})
        for (const optest::Case& c : model_cases()) {
            if (c.name() != name) continue;
            SCOPED_TRACE(name);
            Image in(c);
            const optest::Walk w =
                optest::walk_allocations(optest::Op("filter", case_args(c)), {optest::Input{in.get(), c.bytes("in")}}, 3);
            EXPECT_GT(w.failed, 2);
        }
}

}  // namespace
