// What the drawing operations rely on of the engine core, as they call it: fractional
// windows and their rounding, clipping, orientation texts, the black and white of the
// colour spaces in every form, aligned line bytes and character fields of INFO records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_memory.h"

namespace {

// One row: the image size in pixels, the window as fractions of that size, and the pixel window
// wanted. A row with result 0 leaves want empty, because it is not compared.
struct FWinCase {
    const char* what;
    int width, height;
    QEngFWin f;
    int result;
    QEngWin want;
};
// Width and height come from the rounded edges, not from rounding the size itself. In the half
// pixel row the right edge is 0.105 of 100, so 10.5 goes up to 11 and the width is 11, though a
// tenth of 100 is 10. The bottom edge, 5.5, becomes 6 in the same way.
const FWinCase fwin_cases[] = {
    {"a tenth at the centre", 100, 50, {0.5, 0.5, 0.1, 0.1}, 1, {50, 25, 10, 5}},
    // x rounds with 0.4999, so half a pixel goes down; the right edge rounds with 0.5.
    {"half a pixel", 100, 50, {0.005, 0.01, 0.1, 0.1}, 1, {0, 0, 11, 6}},
    {"away from zero below it", 100, 50, {-0.1, -0.1, 0.2, 0.2}, 1, {-10, -5, 20, 10}},
    {"the whole image", 640, 480, {0, 0, 1, 1}, 1, {0, 0, 640, 480}},
    {"a negative width", 100, 50, {0.1, 0.1, -0.1, 0.1}, 0, {}},
    {"a negative height", 100, 50, {0.1, 0.1, 0.1, -0.2}, 0, {}},
};

TEST(EngineServices, FractionalWindows) {
    for (const FWinCase& c : fwin_cases) {
        SCOPED_TRACE(c.what);
        // Starts at -1, a value no row wants, so a field the call leaves unwritten cannot pass as
        // a correct 0.
        QEngWin w{-1, -1, -1, -1};
        // A wrong result ends the whole test, not just this row; the trace above names the row
        // that stopped it.
        ASSERT_EQ(QEngFWinToWin(c.width, c.height, &c.f, &w), c.result);
        if (c.result != 1) continue;
        EXPECT_EQ(w.x, c.want.x);
        EXPECT_EQ(w.y, c.want.y);
        EXPECT_EQ(w.width, c.want.width);
        EXPECT_EQ(w.height, c.want.height);
    }
}

// Here result has three values: 1 when the window already fits, 2 when it was cut, 0 when the
// image has no area.
struct CropCase {
    const char* what;
    int width, height;
    QEngWin in;
    int result;
    QEngWin want;
};
// Cutting on the left keeps the right edge where it was: x -5 with width 10 ends at 5, so the
// window becomes x 0, width 5. Past the corner, 90 + 20 = 110 is cut to 100, which leaves width
// 10.
const CropCase crop_cases[] = {
    {"inside", 100, 50, {10, 10, 20, 20}, 1, {10, 10, 20, 20}},
    {"past the corner", 100, 50, {90, 40, 20, 20}, 2, {90, 40, 10, 10}},
    {"left of the image", 100, 50, {-5, 0, 10, 10}, 2, {0, 0, 5, 10}},
    {"no image", 0, 50, {0, 0, 10, 10}, 0, {}},
};

TEST(EngineServices, Clipping) {
    for (const CropCase& c : crop_cases) {
        SCOPED_TRACE(c.what);
        // The call changes the window in place, so it works on a copy of the constant row.
        QEngWin w = c.in;
        ASSERT_EQ(QEngCropWin(c.width, c.height, &w), c.result);
        if (c.result == 0) continue;
        EXPECT_EQ(w.x, c.want.x);
        EXPECT_EQ(w.y, c.want.y);
        EXPECT_EQ(w.width, c.want.width);
        EXPECT_EQ(w.height, c.want.height);
    }
}

TEST(EngineServices, OrientationTexts) {
    // A missing text counts as the default top-to-bottom order, 0, while a text that is present
    // but not accepted gives -1.
    const std::pair<const char*, int> cases[] = {{"LRTB", 0}, {"TB", 0}, {nullptr, 0}, {"LRBT", 1},
                                                 {"BT", 1},   {"RLTB", -1}, {"up", -1}};
    for (const auto& [text, want] : cases) EXPECT_EQ(QEngStr2Orient(text), want) << (text ? text : "no text");
}

// Black and white in the four forms: bytes, 16-bit words, floats and doubles.
TEST(EngineServices, BlackAndWhite) {
    struct Space {
        QEngColor code;
        int parts;
        std::vector<double> black, white;  // as fractions
    };
    // CMYK counts ink, so it runs the other way from the first two: white is all zeros and black
    // is the last part alone.
    const Space spaces[] = {
        {QENG_COLOR_GRAY_LINEAR, 1, {0}, {1}},
        {QENG_COLOR_RGB_LINEAR, 3, {0, 0, 0}, {1, 1, 1}},
        {QENG_COLOR_CMYK_LINEAR, 4, {0, 0, 0, 1}, {0, 0, 0, 0}},
    };
    for (const Space& s : spaces) {
        for (int black = 0; black < 2; ++black) {
            SCOPED_TRACE(std::string(QEngClr2Str(s.code)) + (black ? " black" : " white"));
            const std::vector<double>& want = black ? s.black : s.white;
            // The form is the number of bits per part and must match the element type of dst,
            // since the void pointer carries no type.
            auto get = [&](int form, void* dst) {
                return black ? QEngGetBlackColor(s.code, form, dst) : QEngGetWhiteColor(s.code, form, dst);
            };
            std::uint8_t b[8] = {};
            std::uint16_t w[8] = {};
            float f[8] = {};
            double d[8] = {};
            ASSERT_EQ(get(8, b), 1);
            ASSERT_EQ(get(16, w), 1);
            ASSERT_EQ(get(32, f), 1);
            ASSERT_EQ(get(64, d), 1);
            for (int k = 0; k < s.parts; ++k) {
                // The fractions are only 0 or 1, so scaling gives exactly 0 or the full 255 or
                // 65535, and exact comparison holds for the floating forms too.
                EXPECT_EQ(b[k], std::uint8_t(want[std::size_t(k)] * 255));
                EXPECT_EQ(w[k], std::uint16_t(want[std::size_t(k)] * 65535));
                EXPECT_EQ(f[k], float(want[std::size_t(k)]));
                EXPECT_EQ(d[k], want[std::size_t(k)]);
            }
        }
    }
    // A palette has no black of its own: nothing is written, and fill and tfill use 0.
    std::uint8_t none[4] = {7, 7, 7, 7};
    EXPECT_EQ(QEngGetBlackColor(QENG_COLOR_BUILD_MAP, 8, none), 0);
    EXPECT_EQ(none[0], 7);
    // 24 bits is none of the four forms, so even a colour space that has a black returns 0.
    EXPECT_EQ(QEngGetBlackColor(QENG_COLOR_GRAY_LINEAR, 24, none), 0);
}

TEST(EngineServices, AlignedLineBytes) {
    const int bits[] = {1, 8, 16, 4};
    struct Case {
        int alignment;
        std::vector<int> bytes;
        int total;
    };
    // A line of 10 pixels at 1 bit needs 10 bits, so 2 bytes; at 4 bits it needs 5. Alignment 4
    // raises 2, 10, 20 and 5 to 4, 12, 20 and 8, total 44. Alignments 0 and 1 add no padding.
    const Case cases[] = {{0, {2, 10, 20, 5}, 37}, {1, {2, 10, 20, 5}, 37}, {4, {4, 12, 20, 8}, 44}};
    for (const Case& c : cases) {
        SCOPED_TRACE("alignment " + std::to_string(c.alignment));
        int bytes[4] = {};
        EXPECT_EQ(QEngCalcAlignedBytesArray(bytes, c.alignment, 4, bits, 10), c.total);
        EXPECT_EQ(std::vector<int>(bytes, bytes + 4), c.bytes);
    }
}

TEST(EngineServices, CharacterFieldsOfRecords) {
    // Each text is a name, a count and a type letter; the null pointer ends the list.
    const char* const specs[] = {"label:4c", "count:1i", "fwindow:4f", nullptr};
    QEngInfoField** fields = nullptr;
    ASSERT_EQ(QEngParseInfoFields(specs, &fields), 1);
    // The four f values take 32 bytes, so each is 8 bytes wide, the size of a double.
    ASSERT_EQ(QEngGetInfoFieldsTotal(fields), 4 + 4 + 32);
    // Names match without regard to case, but only as a whole: "window" below does not find
    // "fwindow".
    const int label = QEngFindInfoField(fields, "LABEL"), count = QEngFindInfoField(fields, "count");
    // Both indexes are used on fields below, so a -1 must stop the test here.
    ASSERT_GE(label, 0);
    ASSERT_GE(count, 0);
    EXPECT_EQ(QEngFindInfoField(fields, "window"), -1);
    // Holds exactly the 40 bytes of the three fields; the 'x' filling shows which bytes a call
    // left alone.
    std::vector<char> record(40, 'x');
    EXPECT_EQ(QEngSetInfoFieldStr(fields[label], record.data(), "ab"), 1);
    EXPECT_EQ(std::string(record.data(), 4), std::string("ab\0x", 4));  // ended by a zero
    EXPECT_EQ(QEngSetInfoFieldStr(fields[label], record.data(), "abcdef"), 1);
    EXPECT_EQ(std::string(record.data(), 5), "abcdx");  // cut to the field, no zero after it
    // -1 means the field exists but does not hold characters; 0 means the field or the record is
    // missing.
    EXPECT_EQ(QEngSetInfoFieldStr(fields[count], record.data(), "1"), -1);
    EXPECT_EQ(QEngSetInfoFieldStr(nullptr, record.data(), "1"), 0);
    EXPECT_EQ(QEngSetInfoFieldStr(fields[label], nullptr, "1"), 0);
    // The parsed fields belong to the caller and are released only after the last use of
    // fields[label] and fields[count].
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
}

}  // namespace
