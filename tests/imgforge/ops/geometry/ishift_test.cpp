// ishift against a NumPy slice-shift model (ishift_model.py): shifts along each axis, a
// window in the middle, chosen separations and fill values, both interleaves, every feed;
// its refusals and every allocation failure.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "localops_testing.h"
#include "optest.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
using localtest::reals;
using localtest::window_entry;

// Checks the ishift operation against an outside model by writing all cases to one file, running
// the model once and comparing its output with the operation's rows. The case table is crossed
// with two widths and two interleaves, and the headers, cases and table pointers are kept in
// parallel vectors matched by index. Two further tests cover refused arguments and failing
// allocations.
class Ishift : public EngineTest {};


// Positive dx moves right and positive dy moves down. An empty fill, seps or win means that the
// option is left out altogether, so the operation's default is what gets tested.
struct ShiftCase {
    const char* what;
    unsigned parts, mask;
    int dx, dy;
    std::vector<int> fill, seps, win;
};

// The same shift fills a different number of bytes per interleave: "left 3 on RGB" vacates 3 bytes
// a line in each scanline part but 9 in pixel. "shift past the image" leaves nothing at either
// width, since 30 lines up exceeds the height of 17 even where 40 columns fit within 131.
const ShiftCase shift_cases[] = {
    {"right 5", 1, 0, 5, 0, {}, {}, {}},
    {"down 5", 1, 0, 0, 5, {}, {}, {}},
    {"up 5", 1, 0, 0, -5, {}, {}, {}},
    {"left 4, up 2", 3, 0, -4, -2, {7, 8, 9}, {}, {}},
    {"middle window right 3", 1, 0, 3, 0, {}, {}, {6, 4, 9, 8}},
    {"middle window down 3 left 2", 3, 0, -2, 3, {}, {}, {5, 3, 10, 9}},
    {"window past the edge", 1, 0, 2, -3, {}, {}, {12, 10, 40, 40}},
    {"seps 2 on RGB", 3, 0, 4, 2, {}, {2}, {}},
    {"seps 0 and 9 clamped", 3, 0, 3, -1, {}, {0, 9}, {}},
    {"fill 10 on RGB", 3, 0, 6, 3, {10}, {}, {}},
    {"short fill list repeats", 3, 0, -6, 0, {20, 30}, {}, {}},
    {"mask never shifted", 1, 1, 5, 5, {}, {}, {}},
    {"shift past the image", 1, 0, 40, -30, {3}, {}, {}},
    {"no shift", 3, 0, 0, 0, {}, {}, {}},
    // Fills of every width class of a whole-line shift: 1-3, 4-7, 8-16 and more bytes.
    {"right 1 fill 9", 1, 0, 1, 0, {9}, {}, {}},
    {"left 3 on RGB", 3, 0, -3, 1, {4, 5, 6}, {}, {}},
    {"right 8", 1, 0, 8, -1, {250}, {}, {}},
    {"left 16 on RGB", 3, 0, -16, 0, {1, 2, 3}, {}, {}},
    {"right 17", 1, 0, 17, 2, {77}, {}, {}},
    {"left 22 of 23", 1, 0, -22, 0, {200}, {}, {}},
};

// Builds the option list for one table row; the shift is always given, even when it is 0 0.
Args shift_args(const ShiftCase& t) {
    Args a;
    a.ints("shift:ii", {t.dx, t.dy});
    if (!t.fill.empty()) a.ints("fill:#i", t.fill);
    if (!t.seps.empty()) a.ints("seps:#i", t.seps);
    if (!t.win.empty()) a.raw(window_entry<int>("win:wi", {t.win[0], t.win[1], t.win[2], t.win[3]}));
    return a;
}

// raster is asked for the combined part count, then the split between image and mask parts is set
// here, so that a mask part exists in the layout but is marked as one.
QEngGenericHeader image_of(unsigned parts, unsigned mask, unsigned w, unsigned h, int interleave) {
    QEngGenericHeader hd = raster(8, parts + mask, w, h, interleave);
    hd.imageParts = parts;
    hd.maskParts = mask;
    return hd;
}

TEST_F(Ishift, AgreesWithTheSliceModel) {
    const unsigned h = 17;
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    std::vector<const ShiftCase*> from;
    unsigned seed = 0;
    // 131 wide: the row copies of a scanline line too are long enough to go by aligned
    // stores after a head, which lies at every offset over the rows.
    for (unsigned w : {23u, 131u})
    for (const ShiftCase& t : shift_cases)
        for (int interleave : {0, 1}) {
            // Pointers into this vector are taken with hs() only in the judging loop, after the
            // last push_back, since growth would move the headers.
            headers.push_back(image_of(t.parts, t.mask, w, h, interleave));
            Case c;
            c.set("name", std::string(t.what) + (interleave ? ", pixel" : ", scanline") + ", " + std::to_string(w) +
                              " wide");
            c.set("w", long(w));
            c.set("h", long(h));
            c.set("parts", long(t.parts));
            c.set("mask", long(t.mask));
            c.set("interleave", long(interleave));
            c.set("dx", long(t.dx));
            c.set("dy", long(t.dy));
            c.set("fill", std::vector<long>(t.fill.begin(), t.fill.end()));
            c.set("seps", std::vector<long>(t.seps.begin(), t.seps.end()));
            c.set("win", std::vector<long>(t.win.begin(), t.win.end()));
            // A new seed for each case keeps the inputs different, and the bytes travel in the
            // case file so the model shifts exactly what the operation is fed.
            c.put("in", scaletest::random_bytes(line_bytes(headers.back()) * h, ++seed));
            cases.push_back(c);
            from.push_back(&t);
        }
    // One model run serves all 80 cases: 20 table rows, 2 widths and 2 interleaves.
    testsupport::TempDir dir;
    write_cases(dir / "cases", cases);
    ASSERT_TRUE(run_model(model_path("tests/imgforge/ops/geometry/ishift_model.py"),
                          (dir / "cases").string() + " " + (dir / "out").string()));
    const std::vector<Case> judged = read_cases(dir / "out");
    // The loop below indexes headers and from by the judged position, so the model must return as
    // many cases as it was given, in the same order.
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        SCOPED_TRACE(judged[k].name());
        // expect_feeds runs whole, by 1, by 7 and by an odd count.
        expect_feeds(Op("ishift", shift_args(*from[k])), {Input{hs(headers[k]), judged[k].bytes("in")}},
                     [&](const Outcome& o) {
                         EXPECT_EQ(first_difference(o.rows(), judged[k].bytes("out")), "");
                         EXPECT_TRUE(o.outputs[0].ended);
                     });
    }
}

TEST_F(Ishift, Refusals) {
    // These outlive the table below, which stores pointers to them.
    QEngGenericHeader grey = raster(8, 1, 20, 10), deep = raster(16, 1, 20, 10);
    struct Refusal {
        const char* what;
        Args args;
        QEngHeaderStruct* h;
        const char* message;
    };
    // Each row has one thing wrong: "no shift" still passes a fill, and the two windows are given
    // together with a shift, so the message can be matched exactly.
    const Refusal cases[] = {
        {"no shift", Args().ints("fill:#i", {1}), hs(grey), "QE-02: X and Y shifts required."},
        {"win and fwin", Args().ints("shift:ii", {1, 1}).raw(join({window_entry<int>("win:wi", {0, 0, 5, 5}),
                                                                   window_entry<double>("fwin:wf", {0, 0, .5, .5})})),
         hs(grey), "QE-02: Can't specify both window and fwindow."},
        {"16 bits", Args().ints("shift:ii", {1, 1}), hs(deep), "QE-04: Bits must be 8"},
        {"no header", Args().ints("shift:ii", {1, 1}), nullptr, "QE-120: Requires only one input header."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // No pixels are supplied, as the refusal is expected from init itself.
        const Outcome o = run(Op("ishift", c.args), Input{c.h, {}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

TEST_F(Ishift, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = raster(8, 3, 21, 13);
    // 63 bytes a line is 21 pixels of 3 one-byte parts, over 13 lines.
    const Walk w = walk_allocations(Op("ishift", Args().ints("shift:ii", {3, -4})),
                                    {Input{hs(hd), scaletest::random_bytes(63 * 13, 8)}}, 5);
    // Without this check the test could pass with no allocation having been made to fail.
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace
