// shear through the operation test kit against a plain per-sample model written from the
// rules (weight rows rounded half up in floating point, shifts, carries, fills and edge
// replication), at 8 and 16 bits over a table of tangents and bins; tangent 0 copies, an
// indexed image moves by whole pixels, and the refusals, right angles of either sign and
// tangents too large for a line among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_hdr.h"
#include "scale_testing.h"
#include "shear_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

// Settings for the reference computation below. One Model describes all parts of a call alike:
// either every part replicates its own edges (fill empty) or fill holds one value for each part,
// so an image that mixes the two needs a separate call per part.
struct Model {
    unsigned bits;
    double t;
    int bins;  // as given
    std::vector<unsigned> fill;  // per part; empty: edge replication
};

// The index at counts samples, not bytes; a 16-bit sample starts at byte 2 * at and is read in the
// machine's own byte order. The memcpy avoids a misaligned or aliasing read from the byte vector.
unsigned sample(const Bytes& b, std::size_t at, unsigned bits) {
    if (bits == 8) return b[at];
    std::uint16_t v;
    std::memcpy(&v, &b[2 * at], 2);
    return v;
}
// The inverse of sample(), with the same indexing and byte order. A value wider than the depth
// would lose its high bits, so callers pass values already in range.
void store(Bytes& b, std::size_t at, unsigned bits, unsigned v) {
    if (bits == 8) {
        b[at] = static_cast<unsigned char>(v);
        return;
    }
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(&b[2 * at], &w, 2);
}

// The sheared rows of a scanline image of parts parts, no line padding.
Bytes model(const Model& m, unsigned parts, unsigned w, unsigned h, const Bytes& in, unsigned& out_w) {
    // An odd bin count is raised to the next even one, so 31 must give the same rows as 32. Zero
    // stays zero and selects whole-pixel shifts.
    const int bins = m.bins + (m.bins & 1);
    const double a = std::fabs(m.t);
    // The width is truncated, not rounded up: 23 rows of 37 samples at tangent 0.5 give 11.5 + 37
    // = 48.5, so 48 columns.
    out_w = unsigned(std::trunc(h * a + w));
    Bytes out(std::size_t(out_w) * h * parts * (m.bits / 8));
    for (unsigned i = 0; i < h; ++i) {
        // The row that stays in place is the first for a positive tangent and the last for a
        // negative one, so shifts are never negative. At tangent -1 with 23 rows, row 0 moves by
        // 22 and row 22 by 0.
        const double e = a * (m.t > 0 ? i : h - 1 - i);
        // With bins the shift is cut to whole pixels and the remainder goes to the weights;
        // without bins no remainder is kept, so the shift is rounded to the nearest pixel.
        const unsigned s = bins > 0 ? unsigned(std::trunc(e)) : unsigned(std::trunc(e + 0.5));
        // The bin runs from 0 to bins - 1. A shift of 10.5 with 32 bins gives s = 10 and k = 16.
        const unsigned k = bins > 0 ? unsigned(std::trunc(bins * (e - std::trunc(e)))) : 0;
        // The share of v that stays in its own column; the rest, v - weigh(v), moves one column
        // right. With k = 16 of 32, 201 keeps floor(100.5 + 0.5) = 101 and passes on 100. Taking
        // the rest by subtraction makes the two shares add up to v exactly. It divides by bins, so
        // it must not be called when bins is 0.
        auto weigh = [&](unsigned v) { return unsigned(std::floor(double(bins - int(k)) * v / bins + 0.5)); };
        for (unsigned p = 0; p < parts; ++p) {
            const std::size_t src = (std::size_t(i) * parts + p) * w, dst = (std::size_t(i) * parts + p) * out_w;
            const bool edge = m.fill.empty();
            const unsigned left = edge ? sample(in, src, m.bits) : m.fill[p];
            const unsigned right = edge ? sample(in, src + w - 1, m.bits) : m.fill[p];
            // Starting from the right-hand fill means that columns beyond the shifted samples need
            // no further work. The columns before s are then overwritten with the left-hand one.
            std::vector<unsigned> row(out_w, right);
            for (unsigned j = 0; j < s; ++j) row[j] = left;
            for (unsigned j = 0; j < w; ++j) {
                const unsigned v = sample(in, src + j, m.bits);
                const unsigned prev = j == 0 ? left : sample(in, src + j - 1, m.bits);
                // At k = 0 weigh() returns its argument, so the carry is zero and the sample is
                // copied unchanged.
                row[s + j] = bins > 0 ? weigh(v) + (prev - weigh(prev)) : v;
            }
            // The last sample's carry needs one more column, which the truncated width may not
            // have. At tangent 0.5 with 37 x 23 samples, row 22 has s = 11 and 11 + 37 = 48 fills
            // the line, while row 21 has s = 10 and its carry lands in column 47.
            if (bins > 0 && s + w < out_w) {
                const unsigned last = sample(in, src + w - 1, m.bits);
                row[s + w] = weigh(right) + (last - weigh(last));
            }
            for (unsigned j = 0; j < out_w; ++j) store(out, dst + j, m.bits, row[j]);
        }
    }
    return out;
}

// Both signs appear because the sign decides which row stays in place; the fourth and fifth
// entries are the tangents of 15 and -15 degrees.
const double tangents[] = {0, 0.01, -0.01, std::tan(15 * 0.017453292519943295), -std::tan(15 * 0.017453292519943295),
                           0.5, 1, -1};

// background -1: none given.
Op shear_op(double t, int bins, int background) {
    Args a;
    a.raw(scaletest::reals("tangent:f", {t}));
    a.ints("bins:i", {bins});
    // Zero is a real background and is passed on; only a negative value leaves the argument out,
    // which lets the edges replicate.
    if (background >= 0) a.ints("background:i", {background});
    return Op("shear", a);
}

class Shear : public EngineTest {};

// Covers 2 depths x 8 tangents x 4 bin counts x 2 part layouts, 128 combinations, each with its
// own random rows. The masked layout is given no background and the other a background of 77, so
// both edge rules are exercised.
TEST_F(Shear, AgreesWithTheModel) {
    const unsigned w = 37, h = 23;
    unsigned seed = 0;
    for (unsigned bits : {8u, 16u})
        for (double t : tangents)
            for (int bins : {0, 16, 31, 32})
                for (bool masked : {false, true}) {
                    SCOPED_TRACE(std::to_string(bits) + " bits, t " + std::to_string(t) + ", bins " +
                                 std::to_string(bins) + (masked ? ", with a mask part" : ""));
                    QEngGenericHeader hd = raster(bits, 2, w, h);
                    if (masked) {
                        hd.imageParts = 1;
                        hd.maskParts = 1;
                    }
                    const Bytes in = scaletest::random_bytes(line_bytes(hd) * h, ++seed);
                    // A mask part is filled with 0; the image part replicates its edges.
                    Model m{bits, t, bins, {}};
                    Bytes want;
                    unsigned out_w = 0;
                    if (masked) {
                        // Parts are modelled one at a time: edge for the image, 0 for the mask.
                        Bytes img, msk;
                        // Bytes in one line of one part. The input alternates image and mask
                        // lines, so at 8 bits, where lb is 37, row 1 has its image at bytes 74 to
                        // 110 and its mask at 111 to 147.
                        const std::size_t lb = std::size_t(w) * bits / 8;
                        for (unsigned i = 0; i < h; ++i) {
                            img.insert(img.end(), in.begin() + long(2 * i * lb), in.begin() + long((2 * i + 1) * lb));
                            msk.insert(msk.end(), in.begin() + long((2 * i + 1) * lb), in.begin() + long((2 * i + 2) * lb));
                        }
                        const Bytes a = model(m, 1, w, h, img, out_w);
                        Model mm = m;
                        mm.fill = {0};
                        const Bytes b = model(mm, 1, w, h, msk, out_w);
                        // The output lines are longer than the input's, so putting the parts back
                        // together needs its own line size; the order stays image, then mask,
                        // within each row.
                        const std::size_t ob = std::size_t(out_w) * bits / 8;
                        for (unsigned i = 0; i < h; ++i) {
                            want.insert(want.end(), a.begin() + long(i * ob), a.begin() + long((i + 1) * ob));
                            want.insert(want.end(), b.begin() + long(i * ob), b.begin() + long((i + 1) * ob));
                        }
                    } else {
                        // One value for each of the two parts, equal to the background handed to
                        // shear_op() below. The two must change together.
                        m.fill = {77, 77};
                        want = model(m, 2, w, h, in, out_w);
                    }
                    const Op op = shear_op(t, bins, masked ? -1 : 77);
                    expect_feeds(op, {Input{hs(hd), in}}, [&](const Outcome& o) {
                        EXPECT_EQ(o.header().dims[0], out_w);
                        EXPECT_EQ(o.header().dims[1], h);
                        EXPECT_EQ(first_difference(o.rows(), want), "");
                        EXPECT_TRUE(o.outputs[0].ended);
                    });
                }
}

TEST_F(Shear, TangentZeroCopiesAndIndexedMovesWholePixels) {
    QEngGenericHeader hd = raster(8, 1, 40, 10);
    const Bytes in = scaletest::random_bytes(400, 3);
    expect_feeds(shear_op(0, 32, -1), {Input{hs(hd), in}}, in);
    hd.photometry = 11;  // a palette: samples are indices and are never blended
    const Outcome o = run(shear_op(0.25, 32, 9), Input{hs(hd), in}, 3);
    ASSERT_TRUE(o.ok()) << o.message;
    // 10 rows at 0.25 add 2.5 columns to 40, and the fraction is dropped.
    const unsigned out_w = 42;
    ASSERT_EQ(o.header().dims[0], out_w);
    for (unsigned i = 0; i < 10; ++i) {
        // Bins are requested, so the whole-pixel shift is still the truncated one: row 3, at 0.75,
        // does not move, and row 9, at 2.25, moves by 2. Rounding to nearest would apply only with
        // 0 bins.
        const unsigned s = unsigned(std::trunc(0.25 * i));
        for (unsigned j = 0; j < 40; ++j) EXPECT_EQ(o.rows()[i * out_w + s + j], in[i * 40 + j]) << i << "," << j;
    }
}

TEST_F(Shear, Refusals) {
    QEngGenericHeader hd = raster(8, 1, 40, 10), four = raster(4, 1, 40, 10), tall = raster(8, 1, 40, 1000000);
    // An 8-bit image with a bilevel mask: the mask's samples are no whole bytes either.
    QEngGenericHeader bilevel_mask = raster(8, 2, 40, 10);
    bilevel_mask.imageParts = 1;
    bilevel_mask.maskParts = 1;
    bilevel_mask.bitsPerSample[1] = 1;
    // The byte counts depend on the sample depths, so they are computed again after the mask's
    // depth is changed.
    ASSERT_GE(QEngHeaderFillInBytes(hs(bilevel_mask)), 0);
    struct Refusal {
        const char* what;
        Args args;
        QEngHeaderStruct* h;
        const char* message;
    };
    // Angles are matched by their whole degrees modulo a half turn from 90: 450.5 is refused as
    // 90, and -270.2 as -270. For the huge tangent, a million rows at 1e6 would add 1e12 samples
    // to a line. The inputs carry no rows, because each refusal has to come at initialisation.
    const Refusal cases[] = {
        {"angle 90", Args(scaletest::reals("angle:f", {90})), hs(hd), "QE-02: Cannot skew by 90 degrees"},
        {"angle 450.5", Args(scaletest::reals("angle:f", {450.5})), hs(hd), "QE-02: Cannot skew by 90 degrees"},
        {"angle -90", Args(scaletest::reals("angle:f", {-90})), hs(hd), "QE-02: Cannot skew by -90 degrees"},
        {"angle -270", Args(scaletest::reals("angle:f", {-270.2})), hs(hd), "QE-02: Cannot skew by -270 degrees"},
        {"huge tangent", Args(scaletest::reals("tangent:f", {1e6})), hs(tall), "QE-02: The sheared line passes 2^31 bytes"},
        {"4 bits", {}, hs(four), "QE-04: QEngShear: Only 8 and 16 bit seperations are supported"},
        {"1-bit mask", {}, hs(bilevel_mask), "QE-04: QEngShear: Only 8 and 16 bit seperations are supported"},
    };
    for (const char* name : {"shear", "sheary"})
        for (const Refusal& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            if (std::string(name) == "sheary" && std::string(c.what) == "huge tangent") continue;  // sheary grows lines
            const Outcome o = run(Op(name, c.args), Input{c.h, {}}, 0);
            EXPECT_EQ(o.init, -1);
            EXPECT_EQ(o.message, c.message);
        }
    // The counterpart to the refusals: the same header and argument form with an ordinary angle
    // must be accepted.
    const Outcome ok = run(Op("shear", Args(scaletest::reals("angle:f", {45}))), Input{hs(hd), Bytes(400, 200)}, 0);
    ASSERT_TRUE(ok.ok()) << ok.message;
    EXPECT_EQ(ok.header().dims[0], 50u);  // tangent 1
}

TEST_F(Shear, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = raster(16, 1, 30, 12);
    const Walk w = walk_allocations(shear_op(0.3, 32, 5), {Input{hs(hd), scaletest::random_bytes(720, 8)}}, 5);
    // Without this, a walk that never made an allocation fail would also count as completed.
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace

namespace {

// Inside the sheared image (one pixel in from its edges) every sample is within 255 / bins
// (plus rounding) of SciPy's linear interpolation at the same fractional shift.
TEST_F(Shear, InteriorsAgreeWithSciPy) {
    testsupport::TempDir dir;
    const unsigned w = 61, h = 33;
    QEngGenericHeader hd = raster(8, 1, w, h);
    Bytes in(std::size_t(w) * h);
    // A sawtooth between 40 and 167: mostly gentle slopes, with sharp drops where the sum wraps at
    // 256, which is where a coarse fractional shift shows most.
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) in[y * w + x] = static_cast<unsigned char>((x * 7 + y * 3) % 256 / 2 + 40);
    for (double t : {0.01, -std::tan(15 * 0.017453292519943295), 0.5, -1.0})
        for (int bins : {16, 32}) {
            SCOPED_TRACE("t " + std::to_string(t) + ", bins " + std::to_string(bins));
            const Bytes ref = sheartest::scipy_shear(dir.path(), in, w, h, t);
            const Outcome o = run(shear_op(t, bins, 0), Input{hs(hd), in}, 0);
            ASSERT_TRUE(o.ok()) << o.message;
            const unsigned out_w = o.header().dims[0];
            // Checked before the loops because they index both images with the operation's output
            // width.
            ASSERT_EQ(ref.size(), std::size_t(out_w) * h);
            const double a = std::fabs(t);
            int worst = 0;
            for (unsigned y = 0; y < h; ++y) {
                const double e = a * (t > 0 ? y : h - 1 - y);
                // Leaves out the columns where fill or edge handling could enter. For a shift of
                // 0.5 and w = 61, x runs from 2 to 58.
                for (unsigned x = unsigned(std::ceil(e)) + 1; x + 2 < unsigned(e) + w; ++x)
                    worst = std::max(worst, std::abs(int(o.rows()[y * out_w + x]) - int(ref[y * out_w + x])));
            }
            // Cutting the fraction to a bin misplaces less than 1 / bins of the step between
            // neighbours, which is at most 255; the 1 covers rounding. The limit is 16 for 16 bins
            // and 8 for 32.
            EXPECT_LE(worst, 255 / bins + 1);
        }
}

}  // namespace

namespace {

// Both shears against the NumPy model (shear_model.py): every tangent and bin count at 8 and
// 16 bits, with a fill, with an inserted mask part (edge replication), with an input mask
// kept as the one mask, with per-part colours beside a mask, an indexed image, and the
// built-in crops.
struct Variant {
    const char* what;
    // These add up to the number of input parts, in that order. A mask the operation inserts is
    // not counted here; the mask switch asks for it.
    unsigned image, masks, extra;
    int background;             // -1: none
    std::vector<int> bgcolor;
    bool mask, xyzzy, indexed;
};

const Variant variants[] = {
    {"fill", 2, 0, 0, 77, {}, false, false, false},
    {"mask inserted", 1, 0, 1, -1, {}, true, false, false},
    {"input mask kept", 1, 1, 0, -1, {}, true, false, false},
    {"colours beside a mask", 2, 0, 0, -1, {5, 250}, true, false, false},
    {"indexed", 1, 0, 0, 3, {}, false, false, true},
    {"built-in crop", 1, 0, 0, -1, {}, true, true, false},
};

// Seventeen significant digits bring back the same double, so the script and the operation work
// with the same tangent. The six decimals of std::to_string would not.
std::string real_text(double v) {
    char t[40];
    std::snprintf(t, sizeof t, "%.17g", v);
    return t;
}

// Builds the operation from the fields of a case after the script has returned it, so both sides
// are driven by one record. Arguments the variant does not give are left out, not passed as
// defaults.
Op shear_case_op(const char* axis, const Case& c) {
    Args a;
    a.raw(scaletest::reals("tangent:f", {std::strtod(c.at("t").c_str(), nullptr)}));
    a.ints("bins:i", {int(c.number("bins"))});
    if (c.has("given_background")) a.ints("background:i", {int(c.number("given_background"))});
    if (!c.at("bgcolor").empty()) {
        std::vector<int> list;
        for (long v : c.numbers("bgcolor")) list.push_back(int(v));
        a.ints("bgcolor:#i", list);
    }
    if (c.number("mask") == 1) a.flag("mask:");
    if (c.number("xyzzy") == 1) a.flag("xyzzy:");
    return Op(std::string(axis) == "x" ? "shear" : "sheary", a);
}

// Works in two passes: all cases are written and judged in one run of the script, then each is
// replayed through the operation. Every variant but the crop gives 128 cases and the crop gives
// 56, 696 in all.
TEST_F(Shear, BothAxesAgreeWithTheNumPyModel) {
    const unsigned w = 29, h = 17;
    const double t15 = std::tan(15 * 0.017453292519943295), s30 = std::sin(30 * 0.017453292519943295);
    std::vector<Case> cases;
    unsigned seed = 100;
    for (const char* axis : {"x", "y"})
        for (unsigned bits : {8u, 16u})
            for (double t : {0.0, 0.01, -0.01, t15, -t15, s30, 1.0, -1.0})
                for (int bins : {0, 16, 31, 32})
                    for (const Variant& v : variants) {
                        // The crop is tried only for real shears, and with 0 and 32 bins.
                        if (v.xyzzy && (t == 0 || bins == 16 || bins == 31)) continue;
                        Case c;
                        c.set("name", std::string(axis) + " " + v.what + ", " + std::to_string(bits) + " bits, t " +
                                          real_text(t) + ", bins " + std::to_string(bins));
                        c.set("axis", axis);
                        std::vector<long> depths(v.image + v.masks + v.extra, long(bits));
                        c.set("depths", depths);
                        c.set("image", long(v.image));
                        c.set("masks", long(v.masks));
                        c.set("width", long(w));
                        c.set("height", long(h));
                        c.set("t", real_text(t));
                        c.set("bins", long(bins));
                        // The model gets a number in every case, 0 when none was given. The
                        // separate given_background key is what lets shear_case_op() tell a
                        // background of 0 from no background.
                        c.set("background", long(std::max(v.background, 0)));
                        if (v.background >= 0) c.set("given_background", long(v.background));
                        c.set("bgcolor", std::vector<long>(v.bgcolor.begin(), v.bgcolor.end()));
                        c.set("mask", long(v.mask));
                        c.set("xyzzy", long(v.xyzzy));
                        c.set("indexed", long(v.indexed));
                        c.put("in", scaletest::random_bytes(std::size_t(w) * h * depths.size() * bits / 8, ++seed));
                        cases.push_back(c);
                    }
    testsupport::TempDir dir;
    write_cases(dir / "cases", cases);
    ASSERT_TRUE(run_model(model_path("tests/imgforge/ops/geometry/shear_model.py"),
                          (dir / "cases").string() + " " + (dir / "out").string()));
    const std::vector<Case> judged = read_cases(dir / "out");
    // A script that dropped cases would otherwise pass by checking fewer of them.
    ASSERT_EQ(judged.size(), cases.size());
    for (const Case& c : judged) {
        SCOPED_TRACE(c.name());
        const std::vector<long> depths = c.numbers("depths");
        // The header starts with the full part count, and the lines below only divide that count
        // between image, mask and extra parts, so the total must stay equal to the number of
        // depths.
        QEngGenericHeader hd = raster(unsigned(depths[0]), unsigned(depths.size()), w, h);
        hd.imageParts = unsigned(c.number("image"));
        hd.maskParts = unsigned(c.number("masks"));
        hd.extraParts = unsigned(depths.size()) - hd.imageParts - hd.maskParts;
        if (c.number("indexed") == 1) hd.photometry = 11;
        const Op op = shear_case_op(c.at("axis").c_str(), c);
        const Input in{hs(hd), c.bytes("in")};
        // The model decides which cases are refused. This refusal leaves init at 0, unlike the -1
        // of the Refusals test, and there are no rows to compare afterwards.
        if (c.number("refused") == 1) {
            const Outcome o = run(op, in, 0);
            EXPECT_EQ(o.init, 0);
            EXPECT_NE(o.message.find("QE-02: Problem with XYZZY"), std::string::npos) << o.message;
            continue;
        }
        const std::vector<long> out_depths = c.numbers("out_depths");
        expect_feeds(op, {in}, [&](const Outcome& o) {
            const QEngGenericHeader& oh = o.header();
            EXPECT_EQ(long(oh.dims[0]), c.number("out_w"));
            EXPECT_EQ(long(oh.dims[1]), c.number("out_h"));
            // An input mask together with the mask argument still leaves one mask, not two.
            EXPECT_EQ(oh.maskParts, c.number("masks") > 0 || c.number("mask") == 1 ? 1u : 0u);
            // A failed assertion leaves only this callback, before the loop reads depths for parts
            // the header does not have.
            ASSERT_EQ(long(oh.imageParts + oh.maskParts + oh.extraParts), long(out_depths.size()));
            for (std::size_t k = 0; k < out_depths.size(); ++k) EXPECT_EQ(long(oh.bitsPerSample[k]), out_depths[k]);
            EXPECT_EQ(first_difference(o.rows(), c.bytes("out")), "");
            EXPECT_TRUE(o.outputs[0].ended);
        });
    }
}

// A bottom-to-top image is sheared as a top-to-bottom one by the negated tangent.
TEST_F(Shear, BottomToTopNegatesTheTangent) {
    for (const char* name : {"shear", "sheary"}) {
        SCOPED_TRACE(name);
        QEngGenericHeader up = raster(8, 1, 31, 13), down = raster(8, 1, 31, 13);
        down.rest = QEHdrSetHeaderParam(down.rest, "Raster", "orientation", "LRBT");
        const Bytes in = scaletest::random_bytes(31 * 13, 9);
        auto op = [&](double t) {
            Args a;
            a.raw(scaletest::reals("tangent:f", {t}));
            return Op(name, a);
        };
        // Both runs get the same bytes in the same order; only the orientation and the sign of the
        // tangent differ.
        const Outcome want = run(op(-0.3), Input{hs(up), in}, 0), got = run(op(0.3), Input{hs(down), in}, 4);
        // Freed only after both runs, since the header passed to the second one refers to it, and
        // before the assertions, so that a failing one does not leak it.
        QEHdrFree(down.rest);
        ASSERT_TRUE(want.ok() && got.ok()) << want.message << got.message;
        EXPECT_EQ(first_difference(got.rows(), want.rows()), "");
    }
}

}  // namespace
