// resize through the operation test kit, running the real crop and frame: each case's
// output equals pamcut of the window the case names followed by pnmpad -white of its
// thicknesses, at 8 and 16 bits and on three-sample pixels, fed whole and in odd chunks;
// frame is needed exactly where a case pads (with frame hidden only the others run); the
// background values reach frame; and the refusals, an image placed wholly outside the new
// size among them.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "../../flow/standins.h"
#include "graph_testing.h"
#include "optest.h"
#include "pnm_testing.h"
#include "qeng_color.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

class Resize : public EngineTest {};

struct ResizeCase {
    const char* what;
    unsigned W, H;
    std::array<int, 2> dims;
    std::optional<std::array<int, 2>> offset;
    std::optional<std::array<int, 4>> crop;   // the window pamcut is given
    std::optional<std::array<int, 4>> thick;  // left, right, top, bottom for pnmpad
};

const ResizeCase cases[] = {
    {"same size", 40, 30, {40, 30}, std::nullopt, std::nullopt, std::nullopt},
    {"odd shrink", 101, 101, {50, 50}, std::nullopt, std::array<int, 4>{25, 25, 50, 50}, std::nullopt},
    {"odd grow", 50, 50, {101, 101}, std::nullopt, std::nullopt, std::array<int, 4>{25, 26, 25, 26}},
    {"wider and lower", 100, 100, {120, 80}, std::nullopt, std::array<int, 4>{0, 10, 100, 80},
     std::array<int, 4>{10, 10, 0, 0}},
    {"offset 10 5", 100, 100, {100, 100}, std::array<int, 2>{10, 5}, std::array<int, 4>{0, 0, 90, 95},
     std::array<int, 4>{10, 0, 5, 0}},
    {"negative offset", 60, 40, {60, 40}, std::array<int, 2>{-7, -3}, std::array<int, 4>{7, 3, 53, 37},
     std::array<int, 4>{0, 7, 0, 3}},
    {"offset into a larger frame", 20, 10, {50, 40}, std::array<int, 2>{3, 4}, std::nullopt,
     std::array<int, 4>{3, 27, 4, 26}},
};

Args resize_args(const ResizeCase& c) {
    Args a;
    a.ints("dimensions:ii", {c.dims[0], c.dims[1]});
    if (c.offset) a.ints("offset:ii", {(*c.offset)[0], (*c.offset)[1]});
    return a;
}

std::string n(int v) { return std::to_string(v); }

TEST_F(Resize, AgreesWithPamcutThenPnmpad) {
    IMGF_REQUIRE_JUDGE("pamcut");
    IMGF_REQUIRE_JUDGE("pnmpad");
    testsupport::TempDir dir;
    const pnmtest::Depth depths[] = {{8, 1, "P5"}, {8, 3, "P6"}, {16, 1, "P5"}};
    unsigned seed = 0;
    for (const ResizeCase& c : cases)
        for (const pnmtest::Depth& d : depths) {
            SCOPED_TRACE(std::string(c.what) + ", " + n(int(d.bits)) + " x " + n(int(d.samples)));
            QEngGenericHeader hd = pnmtest::header_of(d, c.W, c.H);
            // frame pads with the white of the image's colour space, as pnmpad -white does.
            hd.photometry = d.samples > 1 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
            const Bytes in = scaletest::random_bytes(line_bytes(hd) * c.H, ++seed);
            testsupport::write_file(dir / "in.pnm", pnmtest::pnm_of(d, c.W, c.H, in));
            std::string command = "cat " + (dir / "in.pnm").string();
            if (c.crop) {
                const auto& w = *c.crop;
                command += " | pamcut -left " + n(w[0]) + " -top " + n(w[1]) + " -width " + n(w[2]) + " -height " + n(w[3]);
            }
            if (c.thick) {
                const auto& t = *c.thick;
                command += " | pnmpad -white -left=" + n(t[0]) + " -right=" + n(t[1]) + " -top=" + n(t[2]) +
                           " -bottom=" + n(t[3]);
            }
            ASSERT_EQ(testsupport::run(command + " > " + (dir / "out.pnm").string()), 0);
            const std::size_t out_line = std::size_t(c.dims[0]) * d.samples * d.bits / 8;
            const Bytes want =
                pnmtest::raster_of(d, testsupport::read_file(dir / "out.pnm"), out_line * std::size_t(c.dims[1]));
            expect_feeds(Op("resize", resize_args(c)), {Input{hs(hd), in}}, [&](const Outcome& o) {
                EXPECT_EQ(long(o.header().dims[0]), c.dims[0]);
                EXPECT_EQ(long(o.header().dims[1]), c.dims[1]);
                EXPECT_EQ(first_difference(o.rows(), want), "");
            });
            // Frame runs exactly where padding is asked for.
            standin::Hidden no_frame({"frame"});
            ASSERT_TRUE(no_frame.ok());
            EXPECT_EQ(run(Op("resize", resize_args(c)), Input{hs(hd), in}, 0).ok(), !c.thick);
        }
}

// No node: the output is the input unchanged, in one-line chunks as given, with neither
// crop nor frame to be found.
TEST_F(Resize, SameSizePassesTheImage) {
    QEngGenericHeader hd = raster(1, 1, 37, 5);
    const Bytes in = scaletest::random_bytes(line_bytes(hd) * 5, 4);
    standin::Hidden no_nodes({"crop", "frame"});
    ASSERT_TRUE(no_nodes.ok());
    expect_feeds(Op("resize"), {Input{hs(hd), in}}, in);
}

// As a node of a caller's graph (as thumbnail runs it), resize hangs its crop and frame
// under its node and gives the bytes it gives alone.
TEST_F(Resize, InACallersGraph) {
    flowtest::Registration ops;
    ASSERT_TRUE(ops.ok());
    struct Size {
        int w, h;
    };
    for (const Size d : {Size{50, 30}, Size{90, 60}, Size{81, 25}, Size{70, 40}}) {
        SCOPED_TRACE(std::to_string(d.w) + " x " + std::to_string(d.h));
        Args a;
        a.ints("dimensions:ii", {d.w, d.h});
        graphtest::expect_same_in_a_graph("resize", a,
                                          {{"dimensions", std::to_string(d.w) + " " + std::to_string(d.h)}}, 70, 40);
    }
}

TEST_F(Resize, BackgroundValuesReachFrame) {
    QEngGenericHeader hd = raster(8, 3, 10, 6, QENG_INTERLEAVE_PIXEL);
    const Bytes in = scaletest::random_bytes(line_bytes(hd) * 6, 5);
    Args a;
    a.ints("dimensions:ii", {12, 6});
    a.ints("background:#i", {9});
    const Outcome o = run(Op("resize", a), Input{hs(hd), in}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    for (unsigned y = 0; y < 6; ++y)
        for (unsigned s = 0; s < 3; ++s) {
            EXPECT_EQ(o.rows()[y * 36 + s], 9);
            EXPECT_EQ(o.rows()[y * 36 + 33 + s], 9);
        }
}

TEST_F(Resize, Refusals) {
    QEngGenericHeader hd = raster(8, 1, 40, 30);
    struct Refusal {
        const char* what;
        std::array<int, 2> dims;
        std::array<int, 2> offset;
        const char* message;
    };
    const Refusal refusals[] = {
        {"offset past the new width", {40, 30}, {40, 0}, "QE-02: The offset places the image outside the new size."},
        {"offset above the new top", {40, 30}, {0, -30}, "QE-02: The offset places the image outside the new size."},
        {"extreme offset", {40, 30}, {-2147483647 - 1, 0}, "QE-02: The offset places the image outside the new size."},
        {"zero width", {0, 30}, {0, 0}, "QE-02: The new dimensions must be above 0."},
        {"negative height", {40, -1}, {0, 0}, "QE-02: The new dimensions must be above 0."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        Args a;
        a.ints("dimensions:ii", {r.dims[0], r.dims[1]});
        a.ints("offset:ii", {r.offset[0], r.offset[1]});
        const Outcome o = run(Op("resize", a), Input{hs(hd), Bytes(1200)}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, r.message);
    }
    const Outcome two = run(Op("resize"), {Input{hs(hd), Bytes(1200)}, Input{hs(hd), Bytes(1200)}}, 0);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-04: Must have one and only one input.");
}

TEST_F(Resize, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = raster(8, 1, 30, 12);
    Args a;
    a.ints("dimensions:ii", {20, 16});
    // The graph calls say no more than that a node could not be added or run, so memory
    // running out inside them surfaces as the graph's "QE-09" or the node's "QE-10", not as
    // "QE-06". Results and leaks are still judged.
    const KnownFaults composite = {{"QE-09: ", "QE-10: "}};
    const Walk w = walk_allocations(Op("resize", a), {Input{hs(hd), scaletest::random_bytes(360, 8)}}, 5, composite);
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace
