// The selection rasteriser against its NumPy model (selection_model.py, itself checked
// against skimage.draw.rectangle for axis-aligned rectangles): generated texts of polygons,
// rectangles, bit masks and run lists, included and excluded, Out and blurred; then the
// rules' own cases by hand, the blur table and kernel, a selection file, and the texts
// that are dropped instead of read past.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ops/filters/selection.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using imgforge::selection::sel_create;
using imgforge::selection::sel_get_row;
using imgforge::selection::SelectionRegion;
using optest::Bytes;

struct Drawn {
    Bytes values;   // rows x width
    Bytes touched;  // per row
};

Drawn draw_all(SelectionRegion& r, int width, int height, int first = 0) {
    Drawn d;
    std::vector<std::uint8_t> row(std::size_t(width) + 1);
    for (int y = first; y < height; ++y) {
        d.touched.push_back(std::uint8_t(sel_get_row(r, row.data(), y)));
        d.values.insert(d.values.end(), row.begin(), row.begin() + width);
    }
    return d;
}

std::unique_ptr<SelectionRegion> make(const std::string& text, int width, int height, int blur = 0,
                                      std::uint8_t inside = 255, std::uint8_t outside = 0) {
    return sel_create(text.c_str(), width, height, QEngFWin{0, 0, 1, 1}, blur, inside, outside);
}

// Pixels (row, column) that hold value v; the rest must hold other.
void expect_block(const Drawn& d, int width, int r0, int r1, int c0, int c1, std::uint8_t v, std::uint8_t other) {
    for (std::size_t i = 0; i < d.values.size(); ++i) {
        const int y = int(i) / width, x = int(i) % width;
        const bool in = y >= r0 && y <= r1 && x >= c0 && x <= c1;
        ASSERT_EQ(d.values[i], in ? v : other) << "row " << y << " column " << x;
    }
}

TEST(Selection, AgainstTheNumPyModel) {
    const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/filters/selection_model.py");
    ASSERT_EQ(cases.size(), 162u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name() + ":\n" + c.at("text"));
        const int w = int(c.number("width")), h = int(c.number("lines"));
        auto r = make(c.at("text"), w, h, int(c.number("blur")));
        ASSERT_TRUE(r);
        if (c.at("window") == "none") {
            EXPECT_FALSE(r->bounded);
        } else {
            const std::vector<long> win = c.numbers("window");
            EXPECT_TRUE(r->bounded);
            EXPECT_EQ((std::vector<long>{r->window.x, r->window.y, r->window.width, r->window.height}), win);
        }
        const Drawn d = draw_all(*r, w, h);
        EXPECT_EQ(optest::first_difference(d.values, c.bytes("out")), "");
        EXPECT_EQ(optest::first_difference(d.touched, c.bytes("touched")), "");
    }
}

const char square[] = "Selection:\nPoly:\n0.1 0.1\n0.2 0.1\n0.2 0.2\n0.1 0.2\n";

TEST(Selection, SquaresBothWaysRound) {
    auto r = make(square, 101, 101);
    ASSERT_TRUE(r);
    const Drawn d = draw_all(*r, 101, 101);
    expect_block(d, 101, 10, 19, 10, 21, 255, 0);
    for (int y = 0; y < 101; ++y) EXPECT_EQ(d.touched[std::size_t(y)], y >= 10 && y < 20 ? 1 : 0) << y;
    EXPECT_EQ((std::vector<int>{r->window.x, r->window.y, r->window.width, r->window.height}),
              (std::vector<int>{10, 10, 10, 10}));

    auto rev = make("Selection:\nPoly:\n0.1 0.1\n0.1 0.2\n0.2 0.2\n0.2 0.1\n", 101, 101);
    expect_block(draw_all(*rev, 101, 101), 101, 10, 19, 11, 20, 255, 0);

    // The last point repeating the first draws the same.
    auto closed = make("Selection:\nPoly:\n0.1 0.1\n0.2 0.1\n0.2 0.2\n0.1 0.2\n0.1 0.1\n", 101, 101);
    EXPECT_EQ(draw_all(*closed, 101, 101).values, d.values);
}

TEST(Selection, ElementsAndTheirOrder) {
    // A Rect of two corners draws nothing but widens the box as an Include.
    auto two = make("Selection:\nRect:\n0.3 0.4\n0.6 0.9\n", 21, 21);
    const Drawn t = draw_all(*two, 21, 21);
    expect_block(t, 21, 0, -1, 0, -1, 0, 0);
    for (std::uint8_t u : t.touched) EXPECT_EQ(u, 0);
    EXPECT_EQ((std::vector<int>{two->window.x, two->window.y, two->window.width, two->window.height}),
              (std::vector<int>{6, 8, 7, 11}));

    // An Exclude read first still removes its area from a later Include.
    auto ex = make("Selection:\nPoly:\nExclude\n0 0\n1 0\n1 1\n0 1\nPoly:\nInclude\n0.1 0.1\n0.2 0.1\n0.2 0.2\n0.1 0.2\n",
                   101, 101);
    expect_block(draw_all(*ex, 101, 101), 101, 0, -1, 0, -1, 0, 0);

    // Out: 0 inside the polygon, 255 elsewhere, bounds the whole image, every row drawn.
    auto out = make("Selection:\nOut\nPoly:\n0.1 0.1\n0.2 0.1\n0.2 0.2\n0.1 0.2\n", 101, 101);
    const Drawn o = draw_all(*out, 101, 101);
    expect_block(o, 101, 10, 19, 10, 21, 0, 255);
    for (std::uint8_t u : o.touched) EXPECT_EQ(u, 1);
    EXPECT_EQ((std::vector<int>{out->window.x, out->window.y, out->window.width, out->window.height}),
              (std::vector<int>{0, 0, 101, 101}));

    // No "Selection" label: no elements, bounds the whole image, nothing drawn.
    auto none = make("Poly:\n0.1 0.1\n0.2 0.1\n0.2 0.2\n", 9, 4);
    const Drawn n = draw_all(*none, 9, 4);
    expect_block(n, 9, 0, -1, 0, -1, 0, 0);
    for (std::uint8_t u : n.touched) EXPECT_EQ(u, 0);
    EXPECT_TRUE(none->bounded);
    EXPECT_EQ((std::vector<int>{none->window.width, none->window.height}), (std::vector<int>{9, 4}));

    // Exclude polygons only: no box at all.
    auto exclude_only = make("Selection:\nPoly:\nExclude\n0.1 0.1\n0.2 0.1\n0.2 0.2\n", 9, 4);
    EXPECT_FALSE(exclude_only->bounded);
}

TEST(Selection, BitMasksAndRunLists) {
    // Two bits per value, the byte 1b: 0, 85, 170, 255 from column 0, even under Out.
    for (const char* head : {"Selection:\n", "Selection:\nOut\n"}) {
        auto r = make(std::string(head) + "BitMask:\nInclude\n0 0 4 1 1 2\n1b\n", 6, 2);
        const Drawn d = draw_all(*r, 6, 2);
        const std::uint8_t bg = std::string(head).find("Out") != std::string::npos ? 255 : 0;
        EXPECT_EQ(d.values, (Bytes{0, 85, 170, 255, bg, bg, bg, bg, bg, bg, bg, bg})) << head;
    }
    // Band 0.15 and one record at y = 0.5 on 11 rows: rows 5 and 6 only.
    auto t = make("Selection:\nTransMask:\nInclude\n1 1 0.15\n1 0.5 0.2 0.4\n", 11, 11);
    const Drawn d = draw_all(*t, 11, 11);
    for (int y = 0; y < 11; ++y) {
        const bool on = y == 5 || y == 6;
        EXPECT_EQ(d.touched[std::size_t(y)], on ? 1 : 0) << y;
        for (int x = 0; x < 11; ++x)
            EXPECT_EQ(d.values[std::size_t(y * 11 + x)], on && x >= 2 && x <= 4 ? 255 : 0) << y << "," << x;
    }
}

TEST(Selection, BlurTableAndKernel) {
    EXPECT_EQ(imgforge::selection::blur_table(3), (Bytes{0, 28, 57, 85, 113, 142, 170, 198, 227, 255}));
    EXPECT_EQ(imgforge::selection::blur_kernel(2000, 1000, 1, 1, 5), 10);
    auto r = make(square, 2000, 1000, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sel.blur.c, 10);
    EXPECT_EQ(r->sel.blur.e, 5);
    EXPECT_EQ(r->sel.blur.d, 4);
    EXPECT_EQ(imgforge::selection::blur_kernel(100, 100, 1, 1, 0), 0);
    // A kernel whose tables would pass the cap makes no selection.
    EXPECT_EQ(imgforge::selection::blur_kernel(100000, 100000, 1, 1, 1000000), -1);
    EXPECT_FALSE(make(square, 1000, 1000, 2000000));
}

TEST(Selection, AFileAndAMissingOne) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "square.sel", Bytes(square, square + sizeof square - 1));
    const std::string name = (dir / "square.sel").string();
    auto r = sel_create(name.c_str(), 101, 101, QEngFWin{0, 0, 1, 1}, 0, 255, 0);
    ASSERT_TRUE(r);
    expect_block(draw_all(*r, 101, 101), 101, 10, 19, 10, 21, 255, 0);
    const std::string missing = (dir / "missing.sel").string();
    EXPECT_FALSE(sel_create(missing.c_str(), 101, 101, QEngFWin{0, 0, 1, 1}, 0, 255, 0));
}

// Elements that would be read or written past their data are dropped; coordinates far
// outside the frame are held, not overflowed.
TEST(Selection, DroppedAndHeld) {
    struct Case {
        const char* what;
        const char* text;
    };
    const Case dropped[] = {
        {"run list pairs past the head's count", "Selection:\nTransMask:\nInclude\n2 1 0.5\n1 0 0 1\n1 0.2 0 1\n"},
        {"one record with more pairs than the head", "Selection:\nTransMask:\nInclude\n1 1 1.0\n3 0 0 1 0 1 0 1\n"},
        {"bit mask values past its row bytes", "Selection:\nBitMask:\nInclude\n0 0 9 2 1 1\nffff\n"},
        {"bit mask data short", "Selection:\nBitMask:\nInclude\n0 0 8 2 1 1\nff\n"},
        {"bit mask odd digits", "Selection:\nBitMask:\nInclude\n0 0 8 1 1 1\nfff\n"},
        {"bit mask no size", "Selection:\nBitMask:\nInclude\n0 0 8 0 1 1\nff\n"},
        {"run list without Include", "Selection:\nTransMask:\n1 1 0.5\n1 0 0 1\n"},
    };
    for (const Case& c : dropped) {
        SCOPED_TRACE(c.what);
        auto r = make(c.text, 8, 8);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->sel.elements.empty());
        const Drawn d = draw_all(*r, 8, 8);
        EXPECT_EQ(d.values, Bytes(64, 0));
    }
    // A point a billion frames away: the edge is held at 2^20 frames and the rows it
    // crosses are still filled toward it.
    auto far = make("Selection:\nPoly:\n0 0\n1e9 0.5\n0 1\n", 16, 16);
    ASSERT_TRUE(far);
    const Drawn d = draw_all(*far, 16, 16);
    for (int y = 1; y < 15; ++y) EXPECT_EQ(d.values[std::size_t(y * 16 + 15)], 255) << y;
    auto huge = make("Selection:\nPoly:\n-1e300 -1e300\n1e300 -1e300\n1e300 1e300\n-1e300 1e300\n", 4000, 4000);
    ASSERT_TRUE(huge);
    std::vector<std::uint8_t> row(4000);
    EXPECT_EQ(sel_get_row(*huge, row.data(), 0), 1);
    EXPECT_EQ(row[0], 255);
    EXPECT_EQ(row[3999], 255);
}

}  // namespace
