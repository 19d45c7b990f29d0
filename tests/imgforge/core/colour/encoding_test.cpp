// Non-linearity and sample encodings: scale and offset of every colour space at several
// depths, the curve in both directions with its toe, curve kinds, white and black at
// every width, judged by NumPy from the built-in sets; header round trips by table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "colour_header.h"
#include "judge.h"
#include "qeng_colorenc.h"
#include "qeng_memory.h"

namespace {

using colour_test::Header;
using colour_test::Json;

// Builds one JSON text holding what the colour code returns for 44 space codes, 0 to 24 and 99 to
// 117, and hands it to the NumPy judge in a single run. The other tests compare single values
// worked out by hand, and check that header items are written just for values that differ from the
// built-in set. Parameters from QEngAllocEncodeParams sit in Enc or are released through their own
// free pointer; non-linearity sets from the loader go to qeng_internal_free. Scale and offset must
// be created before the matrix and the curves, which are derived from them.
std::vector<int> all_codes() {
    std::vector<int> c;
    for (int i = 0; i <= 24; ++i) c.push_back(i);
    for (int i = 99; i <= 117; ++i) c.push_back(i);
    return c;
}

// Owns one parameter object and releases it through the function pointer stored in the object
// itself. The null check matters because QEngAllocEncodeParams returns null for zero channels.
struct Enc {
    QEngEncodeParams* e;
    explicit Enc(QEngEncodeParams* p) : e(p) {}
    ~Enc() {
        if (e != nullptr) e->free(e);
    }
};

// Writes four arrays in turn: encoding, nonlin, trc and colours. Return codes are recorded next to
// the values instead of asserted, so refused combinations reach the judge too.
TEST(Encoding, AgainstNumPy) {
    Json j;
    j.open('{').key("encoding").open('[');
    for (int code : all_codes()) {
        const int parts = QEngGetImageParts(code);
        for (int bits : {1, 8, 12, 16, 32}) {
            // A code without a positive part count still gets three channels. Passing zero would
            // give a null object, and the reads of scale and offset below would go through it.
            Enc e(QEngAllocEncodeParams(parts > 0 ? parts : 3));
            // The parentheses make four entries that all equal bits; braces would make a list of
            // the two values 4 and bits.
            const std::vector<int> b(4, bits);
            const int rs = QEngCreateEncodingScale(e.e, code, b.data());
            const int ro = QEngCreateEncodingOffset(e.e, code, b.data());
            j.open('{').key("code").num(code).key("bits").num(bits).key("rs").num(rs).key("ro").num(ro);
            j.key("scale").nums(e.e->scale, e.e->scale + e.e->channels);
            j.key("offset").nums(e.e->offset, e.e->offset + e.e->channels).close('}');
        }
    }
    j.close(']').key("nonlin").open('[');
    for (int code : all_codes()) {
        // Zeroed first, so that a field the call leaves alone is reported as 0 and not as stack
        // contents.
        QEngNonLinParams nl{};
        const int r = QEngAssignNonLin(&nl, code);
        j.open('{').key("code").num(code).key("r").num(r);
        const double set[8] = {nl.gamma, nl.offset, nl.top, nl.topOffset, nl.threshold, nl.slope, nl.a, nl.b};
        j.key("set").nums(set);
        std::vector<double> xs, fwd, back;
        // The inputs lie on both sides of the toe thresholds: 0.002 and 0.004 around sRGB's
        // 0.0031308, 0.0179 and 0.02 around device RGB's 0.01794. Negative values and 42 test the
        // curve outside 0 to 1.
        for (double x : {-0.5, -0.001, 0.0, 0.0005, 0.002, 0.004, 0.01, 0.0179, 0.02, 0.1, 0.5, 1.0, 42.0}) {
            double y = 0, x2 = 0;
            __QEngY2L(&y, x, &nl);
            // The inverse starts from the same x, not from y, so each direction is judged by
            // itself and an error in one cannot cancel an error in the other.
            __QEngL2Y(&x2, x, &nl);
            xs.push_back(x);
            fwd.push_back(y);
            back.push_back(x2);
        }
        j.key("x").nums(xs).key("y2l").nums(fwd).key("l2y").nums(back).close('}');
    }
    j.close(']').key("trc").open('[');
    QEngNonLinParams srgb{};
    QEngAssignNonLin(&srgb, QENG_COLOR_SRGB);
    for (int kind : {3, 4, 8, 0}) {
        // A fresh copy in each pass keeps the gamma of -128, set for kind 8, out of the pass for
        // kind 0 that follows.
        QEngNonLinParams p = srgb;
        if (kind == 8) p.gamma = -128;
        const double last = kind == 8 ? 255 : 1;
        QEngPiecewiseLinTable* t = QEngCreateColorTRC(kind == 8 ? 4096 : 33, 0, last, kind, &p);
        ASSERT_NE(t, nullptr);
        j.open('{').key("kind").num(kind).key("x").nums(t->x, t->x + t->n).key("y").nums(t->y, t->y + t->n);
        j.close('}');
        QEngDisposePiecewiseLinTable(t);
    }
    j.close(']').key("colours").open('[');
    for (int code : all_codes()) {
        // One buffer for each sample type, zeroed so that a refused call reports zeros.
        std::uint8_t w8[4] = {}, b8[4] = {};
        std::uint16_t w16[4] = {}, b16[4] = {};
        float w32[4] = {}, b32[4] = {};
        double w64[4] = {}, b64[4] = {};
        const int r = QEngGetWhiteColor(code, 8, w8);
        QEngGetBlackColor(code, 8, b8);
        QEngGetWhiteColor(code, 16, w16);
        QEngGetBlackColor(code, 16, b16);
        QEngGetWhiteColor(code, 32, w32);
        QEngGetBlackColor(code, 32, b32);
        QEngGetWhiteColor(code, 64, w64);
        QEngGetBlackColor(code, 64, b64);
        // Codes without parts give empty lists. The count must not exceed four, the size of the
        // buffers.
        const int n = QEngGetImageParts(code) > 0 ? QEngGetImageParts(code) : 0;
        // Depth 24 is asked for its return code only. It gets w64, which is listed afterwards, so
        // anything this call wrote there would reach the judge.
        j.open('{').key("code").num(code).key("r").num(r).key("r24").num(QEngGetWhiteColor(code, 24, w64));
        j.key("w8").nums(w8, w8 + n).key("b8").nums(b8, b8 + n).key("w16").nums(w16, w16 + n);
        j.key("b16").nums(b16, b16 + n).key("w32").nums(w32, w32 + n).key("b32").nums(b32, b32 + n);
        j.key("w64").nums(w64, w64 + n).key("b64").nums(b64, b64 + n).close('}');
    }
    j.close(']').close('}');
    colour_test::expect_judged("encoding", j);
}

TEST(Encoding, KnownValues) {
    Enc lab(QEngAllocEncodeParams(3));
    const int eight[3] = {8, 8, 8}, sixteen[3] = {16, 16, 16};
    ASSERT_EQ(QEngCreateEncodingScale(lab.e, QENG_COLOR_CIELAB, eight), 1);
    ASSERT_EQ(QEngCreateEncodingOffset(lab.e, QENG_COLOR_CIELAB, eight), 1);
    // 255 / 100 = 2.55 for the first channel; the other two keep a scale of 1 and are moved by
    // -128.
    EXPECT_NEAR(lab.e->scale[0], 2.55, 1e-12);
    EXPECT_NEAR(lab.e->scale[1], 1, 1e-12);
    EXPECT_EQ(lab.e->offset[2], -128);
    Enc luv(QEngAllocEncodeParams(3));
    QEngCreateEncodingScale(luv.e, QENG_COLOR_CIELUV, sixteen);
    // 65535 / 280 = 234.0536 here and 65535 / 220 = 297.8864 for the third channel.
    EXPECT_NEAR(luv.e->scale[1], 234.05357142857142, 1e-9);
    EXPECT_NEAR(luv.e->scale[2], 297.8863636363636, 1e-9);
    // Refusals have two codes: -1 for the four-ink space on three-channel parameters, 0 for a map
    // and for a depth of zero.
    EXPECT_EQ(QEngCreateEncodingScale(luv.e, QENG_COLOR_CMYK_LINEAR, eight), -1);
    EXPECT_EQ(QEngCreateEncodingScale(luv.e, QENG_COLOR_MAP, eight), 0);
    const int zero[3] = {8, 0, 8};
    EXPECT_EQ(QEngCreateEncodingScale(luv.e, QENG_COLOR_CIELUV, zero), 0);

    // The matrix and offset curves follow scale and offset; a copy owns its own.
    ASSERT_EQ(QEngCreateEncodingMatrix(lab.e, 0), 1);
    ASSERT_NE(lab.e->matrix, nullptr);
    // With a last argument of 0 the diagonal holds the reciprocal of the scale. The sRGB case
    // further down passes 1 and finds the scale itself, 65535, there.
    EXPECT_NEAR(lab.e->matrix->data[0][0], 1 / 2.55, 1e-12);
    ASSERT_EQ(QEngCreateEncodingTrcs(lab.e, eight, 1), 1);
    // The curve adds the offset: 200 - 128 = 72.
    EXPECT_NEAR(QEngInterpPieceWiseLin(200, lab.e->curves[1]), 72, 1e-9);
    QEngEncodeParams* copy = lab.e->copy(lab.e);
    ASSERT_NE(copy, nullptr);
    // Separate curves are what allow the copy to be freed below while lab still frees its own at
    // the end of the test.
    EXPECT_NE(copy->curves[1], lab.e->curves[1]);
    EXPECT_NEAR(QEngInterpPieceWiseLin(0, copy->curves[2]), -128, 1e-9);
    copy->free(copy);

    Enc rgb(QEngAllocEncodeParams(3));
    ASSERT_EQ(QEngNormalizeEncoding(rgb.e, sixteen, QENG_COLOR_SRGB, 1), 1);
    EXPECT_EQ(rgb.e->scale[0], 65535);
    EXPECT_EQ(rgb.e->matrix->data[2][2], 65535);
    EXPECT_EQ(QEngAllocEncodeParams(0), nullptr);

    QEngPiecewiseLinTable* t = QEngCreateColorTRC(4096, 0, 255, QENG_TRC_OFFSET, nullptr);
    ASSERT_NE(t, nullptr);
    // Without parameters the offset curve leaves the last input, 255, as it is.
    EXPECT_EQ(t->y[4095], 255);
    QEngDisposePiecewiseLinTable(t);
    // A table of one entry is refused.
    EXPECT_EQ(QEngCreateColorTRC(1, 0, 1, 0, nullptr), nullptr);

    QEngNonLinParams l{};
    QEngAssignNonLin(&l, QENG_COLOR_CIELAB);
    QEngPiecewiseLinTable* lab_curve = QEngCreateColorTRC(256, 0, 1, QENG_TRC_TO_NONLINEAR, &l);
    QEngColorTable table{};
    ASSERT_EQ(QEngCreateColorTable(&table, lab_curve), 1);
    EXPECT_EQ(table.range, 100);  // the curve at 99 is far above 100 (extrapolated)
    // Entry 50 stands for an input of one half: 116 * 0.7937 - 16 = 76.07.
    EXPECT_NEAR(table.values[50], 116 * std::cbrt(0.5) - 16, 0.2);
    QEngDisposePiecewiseLinTable(lab_curve);
    // Code 50 lies outside both ranges of all_codes and returns 2.
    EXPECT_EQ(QEngAssignNonLin(&l, 50), 2);
    // Given null, the call supplies the set itself, and the caller has to free it.
    QEngNonLinParams* rl = QEngCreateRLabNonLin(nullptr);
    EXPECT_EQ(rl->gamma, 2.3);
    EXPECT_EQ(rl->top, 100);
    qeng_internal_free(rl);
}

// Loads a set from header texts and compares five fields, then saves sets and looks at which items
// appear.
TEST(Encoding, NonLinearityHeaders) {
    struct Case {
        const char* what;
        int space;
        // A null gamma or offset means the item is not put in the header, so the value of the
        // space applies.
        const char* gamma;
        const char* offset;
        double g, o, t, h, s;
    };
    // The threshold is the point where a line through the origin touches the power curve: (offset
    // * gamma / ((gamma - 1) * (1 + offset))) ^ gamma, about 0.00571 for gamma 2.2. The slope
    // there is about 8.02, as 0.04583 / 0.00571 confirms.
    const double h22 = std::pow(0.055 * 2.2 / (1.2 * 1.055), 2.2);
    const Case cases[] = {
        {"sRGB, gamma only", QENG_COLOR_SRGB, "2.2", nullptr, 2.2, 0.055, 1.055, h22,
         std::pow(h22, -1.2 / 2.2) * 1.055 / 2.2},
        {"sRGB, offset 0: a pure power", QENG_COLOR_SRGB, nullptr, "0.000000", 2.4, 0, 1, 0, 0},
        {"gamma 1 with an offset: no toe", QENG_COLOR_SRGB, "1", "0.1", 1, 0.1, 1.1, 0, 0},
        {"gamma below 1: no toe", QENG_COLOR_SRGB, "0.5", nullptr, 0.5, 0.055, 1.055, 0, 0},
        {"gamma 0 keeps the set", QENG_COLOR_SRGB, "0", "0.3", 2.4, 0.055, 1.055, 0.0031308, 12.9232},
        {"nothing in the header", QENG_COLOR_DEVICE_RGB, nullptr, nullptr, 1.8, 0.05, 1.05, 0.01794, 3.48294},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Header h(c.space, {8, 8, 8});
        if (c.gamma != nullptr) h.set("gamma", c.gamma);
        if (c.offset != nullptr) h.set("nonlinearOffset", c.offset);
        QEngNonLinParams* nl = nullptr;
        ASSERT_EQ(QEngLoadNonLinParams(h.get(), &nl), 1);
        EXPECT_NEAR(nl->gamma, c.g, 1e-12);
        EXPECT_NEAR(nl->offset, c.o, 1e-12);
        EXPECT_NEAR(nl->topOffset, c.t, 1e-12);
        EXPECT_NEAR(nl->threshold, c.h, 1e-12);
        EXPECT_NEAR(nl->slope, c.s, 1e-9);
        // With gamma 2.4 and offset 0 the threshold is 0, and the slope formula would raise 0 to a
        // negative power and give infinity; the expected slope is 0.
        EXPECT_TRUE(std::isfinite(nl->slope));
        qeng_internal_free(nl);
    }
    Header h(QENG_COLOR_SRGB, {8, 8, 8});
    QEngNonLinParams nl{};
    QEngAssignNonLin(&nl, QENG_COLOR_SRGB);
    QEngSaveNonLinParams(h.get(), &nl);
    // Values equal to the built-in set of the header's space are not written.
    EXPECT_EQ(h.get("gamma"), "(none)");
    EXPECT_EQ(h.get("nonlinearOffset"), "(none)");
    nl.offset = 0;
    QEngSaveNonLinParams(h.get(), &nl);
    EXPECT_EQ(h.get("gamma"), "(none)");
    // Only the changed item is written, with the same text that the pure power case above loads.
    EXPECT_EQ(h.get("nonlinearOffset"), "0.000000");
}

TEST(Encoding, ScaleAndOffsetHeaders) {
    {
        Header h(QENG_COLOR_CIELAB, {8, 8, 8});
        QEngEncodeParams* e = nullptr;
        ASSERT_EQ(QEngLoadEncodeParams(h.get(), &e), 1);
        EXPECT_NEAR(e->scale[0], 2.55, 1e-12);
        QEngSaveEncodeParams(h.get(), e);
        EXPECT_EQ(h.get("scale"), "(none)");
        EXPECT_EQ(h.get("offset"), "(none)");
        // One changed entry is enough for the offset item to be written, while the unchanged scale
        // stays out.
        e->offset[1] = -100;
        QEngSaveEncodeParams(h.get(), e);
        EXPECT_EQ(h.get("scale"), "(none)");
        EXPECT_NE(h.get("offset"), "(none)");
        e->free(e);
        ASSERT_EQ(QEngLoadEncodeParams(h.get(), &e), 1);
        EXPECT_EQ(e->offset[1], -100);
        // The untouched third entry survives the round trip next to the changed second one.
        EXPECT_EQ(e->offset[2], -128);
        e->free(e);
    }
    {
        // Pixel interleave: every channel takes the first depth; extra list values are
        // ignored.
        Header h(QENG_COLOR_CIELAB, {16, 8, 8}, QENG_INTERLEAVE_PIXEL);
        h.set("scale", "1 2 3 4 5");
        QEngEncodeParams* e = nullptr;
        ASSERT_EQ(QEngLoadEncodeParams(h.get(), &e), 1);
        EXPECT_EQ(e->channels, 3);
        EXPECT_EQ(e->scale[2], 3);
        // -32768 follows from the first depth, 16; the second channel's own depth of 8 would have
        // given -128.
        EXPECT_EQ(e->offset[1], -32768);
        e->free(e);
    }
    {
        // A palette's entries are 8-bit samples of the map's own space.
        Header h(QENG_COLOR_BUILD_MAP, {4});
        h.set("model", "cmyk");
        QEngEncodeParams* e = nullptr;
        ASSERT_EQ(QEngLoadEncodeParams(h.get(), &e), 1);
        // The four channels come from the model item, since the header lists a single depth.
        EXPECT_EQ(e->channels, 4);
        e->free(e);
    }
}

}  // namespace
