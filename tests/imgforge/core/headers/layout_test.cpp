/*
 * Checks the arithmetic of image lines, the conversion and cropping of windows, and the tables
 * that turn codes into names and back. Most tests run a table of cases in which a label names the
 * row in a failure message. Line sizes are compared both with a simple model that counts bits and
 * with values worked out by hand, and array results carry a sentinel behind the last element to
 * catch writes past the end. Windows are sent through fractions and back to show that rounding
 * loses no pixel. The tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qeng_layout.h"

namespace {

// A plain model of one separation's line: samples are laid one by one into the storage
// units of their depth (bytes up to 8 bits, 16-bit words up to 16, 32-bit words above),
// and the line ends with the unit the last sample touched.
int model_bytes(int depth, int pixels) {
    // For 12 bits and 3 pixels the unit is 16 bits: 36 bits touch three units, which makes 6 bytes
    // and not the 5 that packing into bytes would give.
    const int unit_bits = depth <= 8 ? 8 : (depth <= 16 ? 16 : 32);
    // The sums are kept in long long and grow by plain addition, so the model shares no rounding
    // formula with the function it checks.
    long long bit = 0;
    for (int i = 0; i < pixels; ++i) bit += depth;
    long long units = 0;
    while (units * unit_bits < bit) ++units;
    return static_cast<int>(units * (unit_bits / 8));
}

// Covers depths 1 to 16 plus 32 and 64 at pixel counts around the unit limits, such as 31, 32 and
// 33. Zero pixels must give zero bytes.
TEST(LayoutLineBytes, EveryDepthAgainstModel) {
    std::vector<int> depths;
    for (int d = 1; d <= 16; ++d) depths.push_back(d);
    depths.push_back(32);
    depths.push_back(64);
    for (int d : depths)
        for (int n : {0, 1, 3, 7, 31, 32, 33, 1000}) {
            SCOPED_TRACE("depth " + std::to_string(d) + ", pixels " + std::to_string(n));
            const int bytes = QEngCalcBytesPerSep(d, n);
            EXPECT_EQ(bytes, model_bytes(d, n));
            // Lines above 8 bits end on a whole 16-bit word and lines above 16 bits on a whole
            // 32-bit word, so the next line starts aligned for its samples.
            if (d > 8 && d <= 16) {
                EXPECT_EQ(bytes % 2, 0);
            } else if (d > 16) {
                EXPECT_EQ(bytes % 4, 0);
            }
        }
}

TEST(LayoutLineBytes, KnownValuesAndBadInput) {
    struct Case { const char* what; int depth, pixels, expect; };
    // Two 17-bit samples are 34 bits and need two 32-bit units, 8 bytes. The longest 1-bit line
    // has 2147483647 bits, which round up to 268435456 bytes; adding 7 before dividing would
    // overflow an int. Depths outside 1 to 64, negative pixel counts and results above INT_MAX
    // give -1.
    const Case cases[] = {
        {"12-bit, 3 pixels", 12, 3, 6},
        {"1-bit, 33 pixels", 1, 33, 5},
        {"1-bit, 32 pixels", 1, 32, 4},
        {"4-bit, 3 pixels", 4, 3, 2},
        {"17-bit, 2 pixels", 17, 2, 8},
        {"64-bit, 3 pixels", 64, 3, 24},
        {"depth 0", 0, 10, -1},
        {"depth 65", 65, 10, -1},
        {"negative depth", -8, 10, -1},
        {"negative pixels", 8, -1, -1},
        {"line above INT_MAX", 64, INT_MAX, -1},
        {"largest 1-bit line", 1, INT_MAX, 268435456},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QEngCalcBytesPerSep(c.depth, c.pixels), c.expect);
    }
}

// One row for the array functions: expect holds the bytes of each separation and total the return
// value, which is the sum of them.
struct ArrayCase {
    const char* what;
    int interleave;
    int alignment;  // -2: the unaligned function
    std::vector<int> depths;
    int pixels;
    std::vector<int> expect;
    int total;
};

// With depths 8 and 16 the first line has 3 bytes and grows to 4, so the second starts on an even
// offset. With 16 and 8 the end is padded from 9 to 10, so the next line starts even as well.
// Pixel interleave puts the whole line into the first element and zero into the others. Alignment
// takes the largest element after padding, rounds it up and gives it to each separation: {4, 6}
// with alignment 8 becomes {8, 8}.
const ArrayCase array_cases[] = {
    {"8 then 16: pad joins the first", 0, -2, {8, 16}, 3, {4, 6}, 10},
    {"16 then 8: line padded to the first unit", 0, -2, {16, 8}, 3, {6, 4}, 10},
    {"1 then 32: three pad bytes", 0, -2, {1, 32}, 3, {4, 12}, 16},
    {"32 then 1: line padded to 4", 0, -2, {32, 1}, 1, {4, 4}, 8},
    {"8, 12, 32 on one pixel", 0, -2, {8, 12, 32}, 1, {2, 2, 4}, 8},
    {"three 8-bit", 0, -2, {8, 8, 8}, 3, {3, 3, 3}, 9},
    {"three 12-bit", 0, -2, {12, 12, 12}, 3, {6, 6, 6}, 18},
    {"no separations", 0, -2, {}, 3, {}, 0},
    {"pixel, three 8-bit", 1, -2, {8, 8, 8}, 3, {9, 0, 0}, 9},
    {"pixel, three 1-bit", 1, -2, {1, 1, 1}, 3, {2, 0, 0}, 2},
    {"pixel, three 16-bit", 1, -2, {16, 16, 16}, 3, {18, 0, 0}, 18},
    // 36 bits of 12-bit samples fill three 16-bit words, not 4.5 bytes.
    {"pixel, three 12-bit", 1, -2, {12, 12, 12}, 1, {6, 0, 0}, 6},
    {"frame", 2, -2, {8, 8}, 3, {0, 0}, 0},
    {"compression", 3, -2, {8, 8}, 3, {0, 0}, 0},
    {"unknown interleave", 9, -2, {8}, 3, {0}, 0},
    {"aligned 4, three 8-bit", 0, 4, {8, 8, 8}, 3, {4, 4, 4}, 12},
    {"aligned 0 is unaligned", 0, 0, {8, 8, 8}, 3, {3, 3, 3}, 9},
    {"aligned 8 after padding", 0, 8, {8, 16}, 3, {8, 8}, 16},
    {"aligned 1", 0, 1, {1}, 9, {2}, 2},
    {"aligned pixel", 1, 4, {8, 8, 8}, 3, {12, 0, 0}, 12},
    {"aligned frame", 2, 4, {8, 8, 8}, 3, {0, 0, 0}, 0},
};

// Picks the function by the row: -2 selects the unaligned forms, the plain array function for
// scanline and the interleave one otherwise. Other alignments go through the aligned interleave
// function, which thus also gets the 0 that must act as unaligned.
int run_array_case(const ArrayCase& c, int* bytes, const int* depths) {
    const int count = static_cast<int>(c.depths.size());
    if (c.alignment == -2)
        return c.interleave == 0
                   ? QEngCalcBytesArray(bytes, count, depths, c.pixels)
                   : QEngCalcInterleaveBytesArray(c.interleave, bytes, count, depths, c.pixels);
    return QEngCalcAlignedInterleaveBytesArray(c.interleave, bytes, c.alignment, count, depths,
                                               c.pixels);
}

TEST(LayoutLineBytes, SeparationArrays) {
    for (const auto& c : array_cases) {
        SCOPED_TRACE(c.what);
        // The extra element also keeps the output pointer valid for the row without separations.
        // The depth pointer may be null there, and the total must still be 0.
        std::vector<int> bytes(c.depths.size() + 1, -7);  // -7: untouched sentinel
        EXPECT_EQ(run_array_case(c, bytes.data(), c.depths.data()), c.total);
        EXPECT_EQ(bytes.back(), -7);  // nothing written past the separations
        // The sentinel goes before the comparison, as expect has one element per separation.
        bytes.pop_back();
        EXPECT_EQ(bytes, c.expect);
        if (c.interleave == 0) {  // the scanline forms agree with the interleave forms
            std::vector<int> again(c.depths.size() + 1, -7);
            const int count = static_cast<int>(c.depths.size());
            const int total = c.alignment == -2
                ? QEngCalcInterleaveBytesArray(0, again.data(), count, c.depths.data(), c.pixels)
                : QEngCalcAlignedBytesArray(again.data(), c.alignment, count, c.depths.data(),
                                            c.pixels);
            EXPECT_EQ(total, c.total);
            again.pop_back();
            EXPECT_EQ(again, c.expect);
        }
    }
}

TEST(LayoutLineBytes, ArrayErrors) {
    int bytes[4];
    const int good[] = {8, 8};
    // The bad depth comes second, so the check must reach each element and not just the first.
    const int bad_depth[] = {8, 0};
    EXPECT_EQ(QEngCalcBytesArray(nullptr, 2, good, 3), -1);
    EXPECT_EQ(QEngCalcBytesArray(bytes, 2, nullptr, 3), -1);
    EXPECT_EQ(QEngCalcBytesArray(bytes, -1, good, 3), -1);
    EXPECT_EQ(QEngCalcBytesArray(bytes, 2, bad_depth, 3), -1);
    EXPECT_EQ(QEngCalcBytesArray(bytes, 2, good, -3), -1);
    EXPECT_EQ(QEngCalcInterleaveBytesArray(1, bytes, 2, bad_depth, 3), -1);
    // An alignment has to be a power of two: 12 is refused though it is a multiple of 4. Zero is
    // no error; it means no alignment.
    for (int a : {3, -4, 12})
        EXPECT_EQ(QEngCalcAlignedBytesArray(bytes, a, 2, good, 3), -1) << a;
    EXPECT_EQ(QEngCalcAlignedInterleaveBytesArray(1, bytes, 6, 2, good, 3), -1);
    // Two separations just under INT_MAX each: the sum does not fit.
    const int wide[] = {8, 8};
    EXPECT_EQ(QEngCalcBytesArray(bytes, 2, wide, INT_MAX), -1);
    // Pixel interleave multiplies the count into the samples.
    const int three[] = {8, 8, 8};
    EXPECT_EQ(QEngCalcInterleaveBytesArray(1, bytes, 3, three, INT_MAX), -1);
    // Rounding the largest element up to the alignment passes INT_MAX.
    const int one[] = {8};
    EXPECT_EQ(QEngCalcAlignedBytesArray(bytes, 1 << 30, 1, one, INT_MAX), -1);
}

TEST(LayoutWindows, FractionToPixels) {
    struct Case { const char* what; int w, h; QEngFWin f; int ok; QEngWin expect; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both edges are rounded and the size is their difference. For 101 pixels the corner 25.25
    // becomes 25 and the far edge 75.75 becomes 76, so the width is 51, where rounding the width
    // of 50.5 alone could leave a gap to a neighbouring window. A negative corner is allowed and
    // gives -10; negative sizes are not. NaN needs care because each ordered comparison with it is
    // false, so a plain test for a negative width lets it pass.
    const Case cases[] = {
        {"quarter inset of 101", 101, 101, {0.25, 0.25, 0.5, 0.5}, 1, {25, 25, 51, 51}},
        {"whole image", 640, 480, {0, 0, 1, 1}, 1, {0, 0, 640, 480}},
        // Eighths of 4 pixels are exact halves. 0.5 + 0.4999 stays below 1: the corner
        // rounds down at exactly half a pixel, while the far edge rounds up.
        {"corner at half a pixel", 4, 4, {0.125, 0.125, 0.25, 0.25}, 1, {0, 0, 2, 2}},
        {"far edge at half a pixel", 4, 4, {0, 0, 0.125, 0.375}, 1, {0, 0, 1, 2}},
        {"negative corner", 100, 100, {-0.1, 0.2, 0.5, 0.3}, 1, {-10, 20, 50, 30}},
        {"empty window", 100, 100, {0.5, 0.5, 0, 0}, 1, {50, 50, 0, 0}},
        {"negative width", 100, 100, {0, 0, -0.1, 0.5}, 0, {}},
        {"negative height", 100, 100, {0, 0, 0.5, -0.1}, 0, {}},
        {"width not a number", 100, 100, {0, 0, nan, 0.5}, 0, {}},
        {"corner not a number", 100, 100, {nan, 0, 0.5, 0.5}, 0, {}},
        {"beyond int", 100, 100, {1e12, 0, 0.5, 0.5}, 0, {}},
        {"infinite extent", 100, 100, {0, 0, HUGE_VAL, 0.5}, 0, {}},
        {"negative image", -100, 100, {0, 0, 1, 1}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at -1, a value that would show if a failed call had written a partial result.
        QEngWin win{-1, -1, -1, -1};
        ASSERT_EQ(QEngFWinToWin(c.w, c.h, &c.f, &win), c.ok);
        if (!c.ok) {
            EXPECT_EQ(win.x, -1);  // untouched on failure
            continue;
        }
        EXPECT_EQ(win.x, c.expect.x);
        EXPECT_EQ(win.y, c.expect.y);
        EXPECT_EQ(win.width, c.expect.width);
        EXPECT_EQ(win.height, c.expect.height);
    }
    QEngWin win;
    const QEngFWin f{0, 0, 1, 1};
    EXPECT_EQ(QEngFWinToWin(10, 10, nullptr, &win), 0);
    EXPECT_EQ(QEngFWinToWin(10, 10, &f, nullptr), 0);
}

TEST(LayoutWindows, PixelsToFractionAndBack) {
    QEngFWin f{};
    const QEngWin w{25, 50, 50, 25};
    // x and width are divided by the image width, y and height by its height: 50 / 200 = 0.25 and
    // 25 / 200 = 0.125.
    ASSERT_EQ(QEngWinToFWin(100, 200, &w, &f), 1);
    EXPECT_DOUBLE_EQ(f.x, 0.25);
    EXPECT_DOUBLE_EQ(f.y, 0.25);
    EXPECT_DOUBLE_EQ(f.width, 0.5);
    EXPECT_DOUBLE_EQ(f.height, 0.125);
    // The image size is the divisor, so zero is refused along with negative sizes.
    EXPECT_EQ(QEngWinToFWin(0, 200, &w, &f), 0);
    EXPECT_EQ(QEngWinToFWin(100, 0, &w, &f), 0);
    EXPECT_EQ(QEngWinToFWin(-5, 10, &w, &f), 0);
    EXPECT_EQ(QEngWinToFWin(100, 100, nullptr, &f), 0);
    EXPECT_EQ(QEngWinToFWin(100, 100, &w, nullptr), 0);

    // Every pixel window of odd-sized images survives the trip through fractions.
    for (int size : {1, 3, 7, 101, 2479})
        for (int x = 0; x < size; x += 1 + size / 13)
            for (int width = 0; x + width <= size; width += 1 + size / 11) {
                // The steps grow with the size: sizes up to 7 are covered in full, while 2479
                // moves x by 191 and the width by 226 to keep the number of windows low.
                const QEngWin in{x, x, width, width};
                QEngFWin mid{};
                QEngWin out{};
                ASSERT_EQ(QEngWinToFWin(size, size, &in, &mid), 1);
                ASSERT_EQ(QEngFWinToWin(size, size, &mid, &out), 1);
                ASSERT_EQ(out.x, in.x) << size << " " << x << " " << width;
                ASSERT_EQ(out.width, in.width) << size << " " << x << " " << width;
            }
}

// The result tells three outcomes apart: 1 for a window that fits as it is, 2 for one that was
// changed, and 0 for bad arguments.
TEST(LayoutWindows, Crop) {
    struct Case { const char* what; int w, h; QEngWin in; int result; QEngWin expect; };
    // Each edge is clamped to the image and the size taken from the clamped edges. {-10, 5, 30,
    // 200} spans -10 to 20 and 5 to 205, which becomes 0 to 20 and 5 to 100, so 20 by 95. A window
    // wholly outside collapses to zero size on the nearest border. In the INT_MAX row x + width
    // does not fit an int, so the far edge must be computed in a wider type or be checked first.
    const Case cases[] = {
        {"inside", 100, 100, {10, 20, 30, 40}, 1, {10, 20, 30, 40}},
        {"exactly the image", 100, 100, {0, 0, 100, 100}, 1, {0, 0, 100, 100}},
        {"empty inside", 100, 100, {100, 100, 0, 0}, 1, {100, 100, 0, 0}},
        {"left and bottom out", 100, 100, {-10, 5, 30, 200}, 2, {0, 5, 20, 95}},
        {"wholly right", 100, 100, {150, 10, 20, 20}, 2, {100, 10, 0, 20}},
        {"wholly below", 100, 50, {10, 60, 20, 20}, 2, {10, 50, 20, 0}},
        {"wholly above left", 100, 100, {-50, -50, 10, 10}, 2, {0, 0, 0, 0}},
        {"covers the image", 100, 100, {-5, -5, 200, 200}, 2, {0, 0, 100, 100}},
        {"negative width", 100, 100, {10, 10, -5, 5}, 2, {10, 10, 0, 5}},
        {"far edge past INT_MAX", 100, 100, {INT_MAX - 1, 0, INT_MAX, 10}, 2, {100, 0, 0, 10}},
        {"near edge at INT_MIN", 100, 100, {INT_MIN, 0, INT_MAX, 10}, 2, {0, 0, 0, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QEngWin win = c.in;
        EXPECT_EQ(QEngCropWin(c.w, c.h, &win), c.result);
        EXPECT_EQ(win.x, c.expect.x);
        EXPECT_EQ(win.y, c.expect.y);
        EXPECT_EQ(win.width, c.expect.width);
        EXPECT_EQ(win.height, c.expect.height);
    }
    QEngWin win{1, 2, 3, 4};
    EXPECT_EQ(QEngCropWin(0, 100, &win), 0);
    EXPECT_EQ(QEngCropWin(100, -1, &win), 0);
    // A refused call leaves the window as it was.
    EXPECT_EQ(win.x, 1);
    EXPECT_EQ(win.height, 4);
    EXPECT_EQ(QEngCropWin(100, 100, nullptr), 0);
}

TEST(LayoutCodeNames, CompressionBothWays) {
    struct Name { int code; const char* name; };
    // The codes have a gap at 7 and 8, so the table pairs each name with its code and does not
    // rely on its position.
    const Name names[] = {
        {0, "uncompressed"}, {1, "jpeg"},     {2, "ccitt-g3"}, {3, "ccitt-g4"},
        {4, "ccitt-g3-2d"},  {5, "fg"},       {6, "deflate"},  {9, "qlz"},
        {10, "lzw"},         {11, "ascii85"}, {12, "base64"},  {13, "base32"},
        {14, "base16"},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_STREQ(QEngComp2Str(n.code), n.name);
        EXPECT_EQ(QEngStr2Comp(n.name), n.code);
        std::string upper(n.name);
        // toupper is undefined for negative values other than EOF, and char may be signed, hence
        // the cast to unsigned char first.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(QEngStr2Comp(upper.c_str()), n.code);
    }
    // "HEX" is a second name for 14 on input; on output 14 gives "base16", so this name does not
    // survive a round trip.
    EXPECT_EQ(QEngStr2Comp("HEX"), 14);
    EXPECT_STREQ(QEngComp2Str(14), "base16");
    for (int code : {7, 8, 15, -1, INT_MAX}) EXPECT_STREQ(QEngComp2Str(code), "unknown") << code;
    // Names must match in full: a trailing blank, a prefix such as "ccitt" and a longer word such
    // as "jpeg2000" are refused. "unknown", the text for bad codes, does not turn back into a
    // code.
    for (const char* bad : {"", "lzw ", "ccitt", "unknown", "jpeg2000"})
        EXPECT_EQ(QEngStr2Comp(bad), -1) << bad;
    EXPECT_EQ(QEngStr2Comp(nullptr), -1);
}

TEST(LayoutCodeNames, InterleaveOrientationScanDirection) {
    const char* const interleaves[] = {"scanline", "pixel", "frame", "compression"};
    for (int code = 0; code < 4; ++code) {
        EXPECT_STREQ(QEngInterleave2Str(code), interleaves[code]);
        EXPECT_EQ(QEngStr2Interleave(interleaves[code]), code);
    }
    EXPECT_EQ(QEngStr2Interleave("PIXEL"), 1);
    // An unknown interleave falls back to 0, scanline, in both directions. A caller therefore
    // cannot tell a wrong name from a real "scanline", unlike compression names, which give -1.
    EXPECT_EQ(QEngStr2Interleave("planar"), 0);
    EXPECT_EQ(QEngStr2Interleave(nullptr), 0);
    EXPECT_STREQ(QEngInterleave2Str(4), "scanline");
    EXPECT_STREQ(QEngInterleave2Str(-1), "scanline");

    struct Orient { const char* name; int code; };
    // Each orientation has a short and a long spelling on input, in either case; output uses the
    // short one. The long forms share their text with scan directions, but "RLTB" is no
    // orientation.
    const Orient orients[] = {{"TB", 0}, {"lrtb", 0}, {"BT", 1}, {"LrBt", 1},
                              {"RLTB", -1}, {"", -1}, {"T", -1}};
    for (const auto& o : orients) EXPECT_EQ(QEngStr2Orient(o.name), o.code) << o.name;
    // Null means the default, 0, whereas an empty string is an error.
    EXPECT_EQ(QEngStr2Orient(nullptr), 0);
    EXPECT_STREQ(QEngOrient2Str(0), "TB");
    EXPECT_STREQ(QEngOrient2Str(1), "BT");
    EXPECT_STREQ(QEngOrient2Str(2), "unknown");

    // The position in this array is the code, so the order of the names is part of the check.
    const char* const dirs[] = {"LRTB", "LRBT", "RLTB", "RLBT", "TBRL", "TBLR", "BTRL", "BTLR"};
    for (int code = 0; code < 8; ++code) {
        EXPECT_STREQ(QEngScanDir2Str(code), dirs[code]);
        EXPECT_EQ(QEngStr2ScanDir(dirs[code]), code);
        std::string lower(dirs[code]);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(QEngStr2ScanDir(lower.c_str()), code);
    }
    EXPECT_STREQ(QEngScanDir2Str(8), "unknown");
    EXPECT_STREQ(QEngScanDir2Str(-1), "unknown");
    EXPECT_EQ(QEngStr2ScanDir(nullptr), 0);
    EXPECT_EQ(QEngStr2ScanDir("LRTBX"), -1);
    // "TB" is accepted as an orientation but not here, since a scan direction needs all four
    // letters, and a fifth is refused too.
    EXPECT_EQ(QEngStr2ScanDir("TB"), -1);
}

}  // namespace
