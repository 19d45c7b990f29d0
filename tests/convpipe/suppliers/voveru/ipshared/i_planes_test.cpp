// Plane, palette and contrast-statistics routines: grey from planes against the weight
// formulas in floating point, the yield stop, palettes of odd widths, the contrast window
// with its first-pixel quirk, and span areas against their defining sums of minima.
#include "ipplanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// A framed 8-bit plane: 32 pixels of frame on every side, word order.
struct Plane {
    int w, h;
    // Whole 32-bit words per row, so the XOR in at() never leaves the row. A width of 37 gives 101
    // framed pixels and a stride of 104. It must stay declared before bytes, whose initialiser
    // reads it.
    int32_t stride;
    std::vector<uint8_t> bytes;
    // The fill covers the frame as well as the image, so a test can look for it in frame columns
    // to see where a routine stopped writing.
    Plane(int width, int height, uint8_t fill = 0)
        : w(width), h(height), stride((width + 64 + 3) / 4 * 4),
          bytes(static_cast<size_t>(stride) * static_cast<size_t>(height + 64), fill) {}
    uint8_t& at(int x, int y) {
        // Pixels are stored with the four bytes of each word reversed: column 0 is at offset 3 and
        // column 4 at offset 7. The frame is 32 bytes wide, a multiple of four, so applying the
        // XOR to x alone picks the same byte as applying it to the framed column. Negative x and y
        // reach the frame.
        return bytes[static_cast<size_t>((y + 32) * stride + 32 + (x ^ 3))];
    }
    // The grey routines take the framed size together with a pointer to the start of the frame,
    // not the image size and the first image pixel.
    int32_t fw() const { return w + 64; }
    int32_t fh() const { return h + 64; }
};

// One uniform colour and the grey value it must give in the chosen form.
struct GreyCase {
    const char* what;
    int form;  // 0: 601 tables, 1: alternative tables, 2: shifts
    int r, g, b, expect;
};

// Hides the differing argument orders: the shift form takes both strides first and the destination
// last. All three source planes are passed with p0's stride, so they must have equal widths.
int run_form(int form, Plane& p0, Plane& p1, Plane& p2, Plane& dst) {
    switch (form) {
        case 0:
            return ipRgbPlanesToGray601(nullptr, p0.bytes.data(), p1.bytes.data(), p2.bytes.data(),
                                        p0.stride, dst.bytes.data(), dst.stride, p0.fw(), p0.fh());
        case 1:
            return ipRgbPlanesToGrayAlt(nullptr, p0.bytes.data(), p1.bytes.data(), p2.bytes.data(),
                                        p0.stride, dst.bytes.data(), dst.stride, p0.fw(), p0.fh());
        default:
            return ipRgbPlanesToGray(nullptr, p0.bytes.data(), p1.bytes.data(), p2.bytes.data(),
                                     p0.stride, dst.stride, p0.fw(), p0.fh(), dst.bytes.data());
    }
}

TEST(RgbPlanesToGray, KnownColours) {
    // Each weighted term loses its fraction before the sum. For 601 white that is 76 + 149 + 29 =
    // 254, not 255. The alternative form rounds each term, 64 + 175 + 16 = 255, and the shifts
    // give 63 + 127 + 31 + 31 = 252.
    const GreyCase cases[] = {
        {"601 white", 0, 255, 255, 255, 254}, {"601 green", 0, 0, 255, 0, 149},
        {"alt white", 1, 255, 255, 255, 255}, {"shift white", 2, 255, 255, 255, 252},
        {"shift dark red", 2, 4, 0, 0, 1},    {"601 black", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Plane p0(5, 2, static_cast<uint8_t>(c.r)), p1(5, 2, static_cast<uint8_t>(c.g)),
            p2(5, 2, static_cast<uint8_t>(c.b)), dst(5, 2, 7);
        ASSERT_EQ(run_form(c.form, p0, p1, p2, dst), IPS_OK);
        EXPECT_EQ(dst.at(4, 1), c.expect);
        // Width 5 rounds up to two words, columns 0 to 7, so column 8 is the first one that must
        // keep the fill of 7.
        EXPECT_EQ(dst.at(8, 1), 7) << "only the image width rounded up to words";
    }
}

// Every pixel of random planes against the formulas, computed in double.
TEST(RgbPlanesToGray, RandomPlanesMatchTheFormulas) {
    std::mt19937 rng(3);
    Plane p0(37, 9), p1(37, 9), p2(37, 9);
    // The frame gets noise too, because the comparison below runs past the image into it.
    for (auto* p : {&p0, &p1, &p2})
        for (auto& v : p->bytes) v = static_cast<uint8_t>(rng());
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE("form " + std::to_string(form));
        Plane dst(37, 9, 0xAA);
        ASSERT_EQ(run_form(form, p0, p1, p2, dst), IPS_OK);
        int wrong = 0;
        // The width of 37 is rounded up to 40 columns, so the last three compared pixels are
        // converted frame pixels.
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 40; ++x) {
                const double r = p0.at(x, y), g = p1.at(x, y), b = p2.at(x, y);
                double expect = 0;
                if (form == 0)
                    expect = std::floor(0.299 * r) + std::floor(0.587 * g) + std::floor(0.114 * b);
                if (form == 1)
                    expect = std::floor(0.25292 * r + 0.5) + std::floor(0.68445 * g + 0.5) +
                             std::floor(b / 16 + 0.5);
                if (form == 2)
                    expect = std::floor(r / 4) + std::floor(g / 2) + std::floor(g / 8) +
                             std::floor(b / 8);
                // Exact comparison of doubles is sound here, since each expected value is a sum of
                // small whole numbers.
                if (dst.at(x, y) != expect) ++wrong;
            }
        EXPECT_EQ(wrong, 0);
    }
    Plane dst(37, 9);
    EXPECT_EQ(ipRgbPlanesToGray601(nullptr, p0.bytes.data(), nullptr, p2.bytes.data(), p0.stride,
                                   dst.bytes.data(), dst.stride, p0.fw(), p0.fh()),
              IPS_BAD_PARAMETER);
    // The stride drops from 104 to 100 bytes, too short for a framed row of 101 pixels.
    EXPECT_EQ(ipRgbPlanesToGray(nullptr, p0.bytes.data(), p1.bytes.data(), p2.bytes.data(),
                                p0.stride - 4, dst.stride, p0.fw(), p0.fh(), dst.bytes.data()),
              IPS_BAD_PARAMETER);
}

TEST(RgbPlanesToGray, YieldStopsAfterARow) {
    // The callback is set on a state, so this test needs a real one, where the other grey tests
    // pass null.
    IPWState* st = nullptr;
    ASSERT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                             nullptr, &st),
              IPS_OK);
    int polls = 0;
    // A lambda without captures converts to a plain function pointer, so the counter has to travel
    // through the user pointer. The second poll asks for the stop, which must leave rows 0 and 1
    // converted and row 2 untouched.
    ASSERT_EQ(ipSetYieldCallback(st, 0, [](void* u) { return ++*static_cast<int*>(u) == 2 ? 1 : 0; },
                                 &polls),
              IPS_OK);
    Plane p(4, 4, 255), dst(4, 4, 0);
    EXPECT_EQ(ipRgbPlanesToGray(st, p.bytes.data(), p.bytes.data(), p.bytes.data(), p.stride,
                                dst.stride, p.fw(), p.fh(), dst.bytes.data()),
              IPS_ABORTED);
    EXPECT_EQ(dst.at(0, 1), 252) << "rows done before the stop stay written";
    EXPECT_EQ(dst.at(0, 2), 0);
    ipwDestroyState(&st);
}

TEST(PaletteToPlanes, EightAndFourBitWindows) {
    // Each of the three used bytes of an entry follows a different function of the index, so a
    // swapped plane or a wrong index shows up. Index 15 gives 15, 240 and 45.
    std::vector<uint8_t> palette(256 * 4);
    for (int i = 0; i < 256; ++i) {
        palette[static_cast<size_t>(4 * i)] = static_cast<uint8_t>(i);
        palette[static_cast<size_t>(4 * i + 1)] = static_cast<uint8_t>(255 - i);
        palette[static_cast<size_t>(4 * i + 2)] = static_cast<uint8_t>(i * 3);
        palette[static_cast<size_t>(4 * i + 3)] = 0xEE;  // not used
    }
    // An 8-bit source of 3 rows of 16 pixels in word order: pixel (x, y) = 10 y + x.
    std::vector<uint8_t> src8(48);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 16; ++x) src8[static_cast<size_t>(y * 16 + (x ^ 3))] = static_cast<uint8_t>(10 * y + x);
    Plane a(3, 2, 0x55), b(3, 2, 0x55), c(3, 2, 0x55);
    // The window starts at column 5 of row 1 and is 3 by 2 pixels, so its first pixel has index 10
    // + 5 = 15. The source has no frame, while the three destination planes do.
    ASSERT_EQ(ipPalette8ToPlanes(nullptr, src8.data(), 5, 1, 3, 2, 16, a.bytes.data(),
                                 b.bytes.data(), c.bytes.data(), a.stride, palette.data()),
              IPS_OK);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const int v = 10 * (y + 1) + 5 + x;
            EXPECT_EQ(a.at(x, y), v);
            EXPECT_EQ(b.at(x, y), 255 - v);
            EXPECT_EQ(c.at(x, y), static_cast<uint8_t>(3 * v));
        }
    // Unlike the grey routines, the palette routines must stop at the exact width and not fill up
    // the last word.
    EXPECT_EQ(a.at(3, 0), 0x55) << "three pixels per row";

    // A 4-bit source: pixel x of row y = (x + y) mod 16, high nibble first.
    std::vector<uint8_t> src4(24);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 16; ++x) {
            const auto v = static_cast<uint8_t>((x + y) % 16);
            // Two pixels share a byte, and bytes are reversed within words: pixels 0 and 1 of a
            // row are in its byte 3, pixel 0 in the high nibble. Each store keeps the other
            // nibble.
            uint8_t& byte = src4[static_cast<size_t>(y * 8 + ((x / 2) ^ 3))];
            byte = static_cast<uint8_t>(x % 2 ? (byte & 0xF0) | v : (byte & 0x0F) | (v << 4));
        }
    Plane d(3, 3, 0x55), e(3, 3, 0x55), f(3, 3, 0x55);
    // Pixels 6, 7 and 8 are read: one whole byte, then only the high nibble of the next, which is
    // the case an odd width has to handle.
    ASSERT_EQ(ipPalette4ToPlanes(nullptr, src4.data(), 6, 0, 3, 3, 8, d.bytes.data(),
                                 e.bytes.data(), f.bytes.data(), d.stride, palette.data()),
              IPS_OK);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            const int v = (6 + x + y) % 16;
            EXPECT_EQ(d.at(x, y), v) << x << "," << y;
            EXPECT_EQ(e.at(x, y), 255 - v);
        }
    EXPECT_EQ(d.at(3, 0), 0x55) << "an odd width writes no fourth pixel";
    // Only the start column differs from the accepted call, 5 in place of 6: a window may not
    // begin in a low nibble.
    EXPECT_EQ(ipPalette4ToPlanes(nullptr, src4.data(), 5, 0, 3, 3, 8, d.bytes.data(),
                                 e.bytes.data(), f.bytes.data(), d.stride, palette.data()),
              IPS_BAD_PARAMETER);
}

// Rows of 48 bytes in word order; values listed by column.
struct Window {
    // No frame here: the contrast routines get the row start and an explicit window position, so
    // tests can place pixels just outside the window.
    std::vector<uint8_t> bytes;
    explicit Window(int rows, uint8_t fill) : bytes(static_cast<size_t>(48 * rows), fill) {}
    void set(int x, int y, uint8_t v) { bytes[static_cast<size_t>(48 * y + (x ^ 3))] = v; }
};

TEST(EdgeStats, MidpointAndLevel) {
    // The highest-contrast pairs are (10, 90) and (20, 100); the rest of the window is
    // filled with `rest` so that no other pair reaches a difference of 80.
    struct LevelCase {
        const char* what;
        uint8_t rest;
        int min_contrast, mid, level, mid_only;
    };
    // The midpoint is (10 + 90 + 20 + 100) / 4 = 55. The means are those of the upper row: (150 +
    // 4 * 110) / 8 = 73 is capped at 55 + 13 = 68, while (150 + 4 * 80) / 8 = 58 stays as it is.
    // In the last case the contrast of 80 misses the minimum of 81.
    const LevelCase cases[] = {
        {"mean 73 above midLevel + 13", 110, 0, 55, 68, 55},
        {"mean 58 below midLevel + 13", 80, 0, 55, 58, 55},
        {"contrast below the minimum", 80, 81, 0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Window w(2, c.rest);
        const uint8_t up[4] = {10, 60, 20, 60}, lo[4] = {90, 60, 100, 60};
        for (int x = 0; x < 4; ++x) {
            w.set(x, 0, up[x]);
            w.set(x, 1, lo[x]);
        }
        // Only the lower row changes, up to one column past the window, so the upper row's mean
        // stays 73. The differences this creates stay well below 80.
        if (c.rest == 110)
            for (int x = 4; x < 9; ++x) w.set(x, 1, 100);
        // No case expects -7, so a result that was never written fails the comparison.
        int32_t mid = -7, level = -7, only = -7;
        ASSERT_EQ(ipEdgeStats8(nullptr, w.bytes.data(), 48, 0, 0, 8, 2, c.min_contrast, &mid, &level),
                  IPS_OK);
        EXPECT_EQ(mid, c.mid);
        EXPECT_EQ(level, c.level);
        ASSERT_EQ(ipEdgeMidpoint8(nullptr, w.bytes.data(), 48, 0, 0, 8, 2, c.min_contrast, &only),
                  IPS_OK);
        // Without enough contrast the two routines answer differently: ipEdgeStats8 reports 0 for
        // both values, ipEdgeMidpoint8 reports -1. ipEdgeStats, given the depth, must agree with
        // the latter.
        EXPECT_EQ(only, c.mid_only);
        ASSERT_EQ(ipEdgeStats(nullptr, w.bytes.data(), 8, 48, 0, 0, 8, 2, c.min_contrast, &only),
                  IPS_OK);
        EXPECT_EQ(only, c.mid_only);
    }

    // A flat window has no contrast, even with a minimum of 0.
    Window flat(3, 77);
    int32_t mid = 5, level = 5;
    ASSERT_EQ(ipEdgeStats8(nullptr, flat.bytes.data(), 48, 4, 0, 20, 3, 0, &mid, &level), IPS_OK);
    EXPECT_EQ(mid, 0);
    EXPECT_EQ(level, 0);
    ASSERT_EQ(ipEdgeMidpoint8(nullptr, flat.bytes.data(), 48, 4, 0, 20, 3, 0, &mid), IPS_OK);
    EXPECT_EQ(mid, -1);
    EXPECT_EQ(ipEdgeStats8(nullptr, nullptr, 48, 4, 0, 20, 3, 0, &mid, &level), IPS_BAD_PARAMETER);
}

// The first pixel's lower-left neighbour: the word before the window from byte 36 on,
// else the last pixel of the window's first lower word.
TEST(EdgeStats, FirstPixelLowerLeftNeighbour) {
    struct QuirkCase {
        int x_byte, bright_column, expect;
    };
    const QuirkCase cases[] = {
        {40, 39, (100 + 250) / 2},  // word before the window, which lies past byte 36
        {32, 31, -1},               // before byte 36 the word before is not read
        {33, 31, -1},               // the window widens to byte 32, still not past 36
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("xByte " + std::to_string(c.x_byte));
        // Everything else is 100, so with a minimum contrast of 1 a midpoint of 175 proves that
        // the bright pixel was read, and -1 that it was not.
        Window w(2, 100);
        w.set(c.bright_column, 1, 250);
        int32_t mid = 0;
        // The bright pixel lies left of the window: only the quirk's neighbour can meet it.
        ASSERT_EQ(ipEdgeMidpoint8(nullptr, w.bytes.data(), 48, c.x_byte, 0, 1, 2, 1, &mid), IPS_OK);
        EXPECT_EQ(mid, c.expect);
    }
}

TEST(EdgeStats, FourBitWindow) {
    std::vector<uint8_t> rows(16, 0x77);  // two rows of 8 bytes, all pixels 7
    // Byte 2 of a row is stored at offset 1 of its word, so this sets rows[9]. The only contrast
    // is 15 - 7 = 8, which passes a minimum of 1 and fails one of 9.
    rows[(8 + (0x2 ^ 3))] = 0x7F;           // lower row, byte 2: pixels 4 and 5 = 7, 15
    int32_t mid = 0;
    ASSERT_EQ(ipEdgeMidpoint4(nullptr, rows.data(), 8, 4, 0, 2, 2, 1, &mid), IPS_OK);
    EXPECT_EQ(mid, (7 + 15) / 2);
    ASSERT_EQ(ipEdgeStats(nullptr, rows.data(), 4, 8, 4, 0, 2, 2, 9, &mid), IPS_OK);
    EXPECT_EQ(mid, -1) << "difference 8 below the minimum 9";
}

// areas[i] = sum over j <= i of min(v[j..i]) + sum over k >= i of min(v[i..k]) - v[i].
std::vector<int32_t> span_model(const std::vector<int32_t>& v) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < v.size(); ++i) {
        // Both loops below count v[i] itself, so the sum starts at -v[i] to leave it in once.
        int64_t sum = -v[i], m = v[i];
        // Testing j before decrementing it lets the unsigned index visit i down to 0 and stop
        // without wrapping. The running minimum must be reset before the walk to the right.
        for (size_t j = i + 1; j-- > 0;) sum += (m = std::min<int64_t>(m, v[j]));
        m = v[i];
        for (size_t k = i; k < v.size(); ++k) sum += (m = std::min<int64_t>(m, v[k]));
        out.push_back(static_cast<int32_t>(sum));
    }
    return out;
}

TEST(ProfileSpanAreas, KnownProfilesAndModel) {
    IPWState* st = nullptr;
    ASSERT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                             nullptr, &st),
              IPS_OK);
    // The routine writes outside the range it is given: zeros into the profile entries on both
    // sides and into the area entry before the first. The vectors therefore have extra slots,
    // filled with 99 so that the zeros are seen to be written, and the routine gets a pointer to
    // the second element.
    const auto areas_of = [&](std::vector<int32_t> v, int mode) {
        std::vector<int32_t> prof(v.size() + 2, 99), out(v.size() + 1, 99);
        std::copy(v.begin(), v.end(), prof.begin() + 1);
        EXPECT_EQ(ipProfileSpanAreas(st, prof.data() + 1, static_cast<int32_t>(v.size()), mode,
                                     out.data() + 1),
                  IPS_OK);
        EXPECT_EQ(prof.front(), 0);
        EXPECT_EQ(prof.back(), 0);
        EXPECT_EQ(out.front(), 0);
        return std::vector<int32_t>(out.begin() + 1, out.end());
    };
    EXPECT_EQ(areas_of({2, 1, 8, 1}, 1), (std::vector<int32_t>{5, 4, 11, 4}));
    // The model covers mode 1 only, so this fixed profile is the check on the values of mode 0.
    EXPECT_EQ(areas_of({2, 1, 8, 1}, 0), (std::vector<int32_t>{5, 10, 17, 10}));

    std::mt19937 rng(8);
    for (int round = 0; round < 20; ++round) {
        std::vector<int32_t> v(1 + rng() % 40);
        // Odd rounds draw from 0 to 4, which makes equal neighbours and zeros common; even rounds
        // go up to 999. Both ranges fit the 16-bit profile built below.
        for (auto& x : v) x = static_cast<int32_t>(rng() % (round % 2 ? 5 : 1000));  // ties too
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(areas_of(v, 1), span_model(v));

        std::vector<uint16_t> v16(v.size() + 2, 99);
        for (size_t i = 0; i < v.size(); ++i) v16[i + 1] = static_cast<uint16_t>(v[i]);
        std::vector<int32_t> out(v.size() + 1);
        ASSERT_EQ(ipProfileSpanAreas16(st, v16.data() + 1, static_cast<int32_t>(v.size()), 1,
                                       out.data() + 1),
                  IPS_OK);
        EXPECT_EQ(std::vector<int32_t>(out.begin() + 1, out.end()), span_model(v));
    }

    // Four entries with one spare slot on each side, for the zeros written there.
    std::vector<int32_t> p(6, 1), a(6, 1);
    // Each refused call breaks one rule: areas written over the profile itself, a count of 0, and
    // a mode other than 0 or 1.
    EXPECT_EQ(ipProfileSpanAreas(st, p.data() + 1, 4, 1, p.data() + 1), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipProfileSpanAreas(st, p.data() + 1, 0, 1, a.data() + 1), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipProfileSpanAreas(st, p.data() + 1, 4, 2, a.data() + 1), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipProfileSpanAreas(st, p.data() + 1, 65536, 1, a.data() + 1), IPS_BAD_PARAMETER)
        << "the count is taken as 16 bits: 65536 is 0";
    // The mode is cut to 16 bits like the count, so 65537 means mode 1. The first entry then has a
    // left sum of 1 and a right sum of 4, less the 1 counted twice, which is 4.
    EXPECT_EQ(ipProfileSpanAreas(st, p.data() + 1, 65536 + 4, 65536 + 1, a.data() + 1), IPS_OK);
    EXPECT_EQ(a[1], 4) << "count 4, mode 1 of a flat profile of 1";
    // A null state is refused here, whereas the grey, palette and contrast routines above accept
    // one.
    EXPECT_EQ(ipProfileSpanAreas(nullptr, p.data() + 1, 4, 1, a.data() + 1), IPS_NO_MEMORY);
    ipwDestroyState(&st);
}

}  // namespace
