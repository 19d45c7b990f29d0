// wavelet run by name through the operation test kit: forward pyramids against the NumPy
// model (transforms_model.py --wavelet: banks, levels, ranges, the block DCT by
// scipy.fft.dctn) and the Haar level against PyWavelets' dwt2, in every feed; forward then
// inverse; the "Wavelet" section; clamps and defaults; the refusals; every allocation
// failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filter_images.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "transform_cases.h"

namespace {

using filterimages::Image;
using optest::Bytes;
using optest::Outcome;

using transformcases::bytes_of;
using transformcases::doubles_of;
using transformcases::floats_of;

// Runs wavelet on seeded random or smooth images and judges the coefficients, the round trip and
// the "Wavelet" header section. A Pyramid becomes both a model case and, through pyramid_args, the
// operation's arguments, so the two sides work from the same settings. For a round trip the
// forward run must keep a copy of its output header, because the inverse reads its settings from
// the section in it. Fixed seeds make each run of the tests see the same input.
std::vector<float> random_floats(std::size_t n, unsigned seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> v(lo, hi);
    std::vector<float> x(n);
    for (float& f : x) f = v(rng);
    return x;
}

// The remainder takes the generator's low eight bits, so all 256 values are equally likely.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<unsigned char>(rng() % 256);
    return b;
}

// One forward transform to test. range is passed to the operation as "gain:i" and appears in the
// header section as "Subbands_Range".
struct Pyramid {
    int bank, levels, dct, range;
    unsigned width, lines;
};

optest::Args pyramid_args(const Pyramid& s) {
    optest::Args a;
    a.ints("filterbank:i", {s.bank});
    a.ints("levels:i", {s.levels});
    a.ints("gain:i", {s.range});
    // A flag counts by being present, so it is added only when wanted. Coefficient depth is left
    // at its default.
    if (s.dct != 0) a.flag("dct:");
    return a;
}

// Gives -99 for a null header, a missing section or a missing field; the tests use that value as
// "not there", as it lies outside the values they expect. count goes in as the room in v, one int.
int header_int(const QEngHeaderStruct* h, const char* field) {
    int v = -99, count = 1;
    if (h == nullptr || QEHdrGetHeaderInts(h->rest, "Wavelet", field, &v, &count) != 1) return -99;
    return v;
}

class Wavelet : public optest::EngineTest {};

TEST_F(Wavelet, AgainstTheNumPyModel) {
    std::vector<Pyramid> pyramids;
    // Eight banks, three depths and three ranges give 72 pyramids. 64 and 48 are both multiples of
    // 2^3 = 8, as three levels need.
    for (int bank : {1, 3, 7, 11, 12, 13, 14, 15})
        for (int levels : {1, 2, 3})
            for (int range : {1, 2, 3}) pyramids.push_back({bank, levels, 0, range, 64, 48});
    // With the DCT the sides must be multiples of 8 x 2^levels: 32 for 64 x 32 at two levels, 16
    // for 32 x 48 at one, and 8 for 24 x 16 at none.
    for (int range : {1, 2, 3}) {
        pyramids.push_back({3, 2, 1, range, 64, 32});
        pyramids.push_back({15, 1, 1, range, 32, 48});
        pyramids.push_back({13, 0, 1, range, 24, 16});  // the whole image in blocks
    }
    std::vector<optest::Case> cases;
    std::vector<std::vector<float>> inputs;
    for (const Pyramid& s : pyramids) {
        optest::Case c;
        c.set("name", "bank " + std::to_string(s.bank) + ", " + std::to_string(s.levels) + " levels, range " +
                          std::to_string(s.range) + (s.dct ? ", dct" : ""));
        c.set("bank", long(s.bank));
        c.set("levels", long(s.levels));
        c.set("dct", long(s.dct));
        c.set("range", long(s.range));
        c.set("width", long(s.width));
        c.set("lines", long(s.lines));
        // The case's index is the seed, so each pyramid gets an image of its own.
        inputs.push_back(random_floats(std::size_t(s.width) * s.lines, unsigned(cases.size()), -1.0f, 1.0f));
        c.put("in", bytes_of(inputs.back()));
        cases.push_back(c);
    }
    const std::vector<optest::Case> judged = transformcases::judge("--wavelet", cases);
    // judge returns an empty list when the model fails; stopping here keeps judged[k] below in
    // range.
    ASSERT_EQ(judged.size(), pyramids.size());
    for (std::size_t k = 0; k < pyramids.size(); ++k) {
        const Pyramid& s = pyramids[k];
        SCOPED_TRACE(judged[k].name());
        Image in(32, 1, s.width, s.lines);
        const std::vector<double> want = doubles_of(judged[k].bytes("out"));
        // The error allowed grows with the largest coefficient: a peak of 40 allows 0.0004. As
        // peak starts at 1, it never falls below 0.00001. A failed ASSERT leaves only this lambda,
        // and the loop goes on to the next pyramid.
        const auto check = [&](const Outcome& o) {
            ASSERT_TRUE(o.ok()) << o.message;
            const std::vector<float> got = floats_of(o.rows());
            ASSERT_EQ(got.size(), want.size());
            double peak = 1, worst = 0;
            for (std::size_t i = 0; i < want.size(); ++i) {
                peak = std::max(peak, std::abs(want[i]));
                worst = std::max(worst, std::abs(want[i] - double(got[i])));
            }
            EXPECT_LE(worst, 1e-5 * peak);
        };
        // Every feed for each seventh pyramid, 12 of the 81, and one run for the rest. As 7 and 9
        // share no factor, the first nine picks meet all nine pairs of levels and range.
        if (k % 7 == 0)
            optest::expect_feeds(optest::Op("wavelet", pyramid_args(s)), {optest::Input{in.get(), judged[k].bytes("in")}},
                                 check);
        else
            check(optest::run(optest::Op("wavelet", pyramid_args(s)), optest::Input{in.get(), judged[k].bytes("in")}, 5));
        // One pyramid of the list fits, 64 x 48, so the low band is 32 x 24, a quarter of the
        // samples.
        if (s.bank == 15 && s.levels == 1 && s.range == 1 && s.dct == 0) {
            // The Haar level's low band, the top-left quarter, is PyWavelets' approximation.
            const Outcome o =
                optest::run(optest::Op("wavelet", pyramid_args(s)), optest::Input{in.get(), judged[k].bytes("in")}, 0);
            const std::vector<float> got = floats_of(o.rows());
            const std::vector<double> haar = doubles_of(judged[k].bytes("haar"));
            ASSERT_EQ(haar.size(), got.size() / 4);
            for (unsigned r = 0; r < s.lines / 2; ++r)
                for (unsigned c = 0; c < s.width / 2; ++c)
                    ASSERT_NEAR(got[std::size_t(r) * s.width + c], haar[std::size_t(r) * (s.width / 2) + c], 1e-4)
                        << r << ", " << c;
        }
    }
}

// Forward then inverse: floats within 0.5 for the exactly reconstructing banks, and so 8-bit
// samples through 32-bit coefficients come back as they were.
TEST_F(Wavelet, ForwardThenInverse) {
    const unsigned w = 64, h = 48;
    const std::vector<float> image = random_floats(std::size_t(w) * h, 3, 0.0f, 255.0f);
    const Bytes bytes = random_bytes(std::size_t(w) * h, 4);
    Image fin(32, 1, w, h), bin(8, 1, w, h);
    optest::RunOptions keep;
    // The inverse runs below take the forward run's header as their input header, so the run has
    // to keep a copy of it.
    keep.copy_headers = true;
    for (int bank = 6; bank <= 16; ++bank) {
        // The last round is bank 7 over its block DCT, range 3.
        const bool dct = bank == 16;
        SCOPED_TRACE("bank " + std::to_string(dct ? 7 : bank) + (dct ? " with dct" : ""));
        optest::Args a;
        a.ints("filterbank:i", {dct ? 7 : bank});
        if (dct) {
            a.flag("dct:");
            a.ints("levels:i", {1});
            a.ints("gain:i", {3});
        }
        const Outcome f = optest::run(optest::Op("wavelet", a), optest::Input{fin.get(), bytes_of(image)}, 0, keep);
        ASSERT_TRUE(f.ok()) << f.message;
        ASSERT_TRUE(f.outputs[0].copy);
        // The inverse takes what the section says, not its own arguments.
        optest::Args inv;
        // These arguments contradict the section on purpose: bank 1 is never the forward bank
        // here, and no dct flag is given even in the last round. An inverse that used them would
        // not rebuild the image.
        inv.flag("inverse:");
        inv.ints("filterbank:i", {1});
        inv.ints("levels:i", {1});
        const Outcome i = optest::run(optest::Op("wavelet", inv), optest::Input{f.outputs[0].copy.get(), f.rows()}, 7, keep);
        ASSERT_TRUE(i.ok()) << i.message;
        EXPECT_EQ(header_int(i.outputs[0].copy.get(), "Filter_Bank"), -99);  // section removed
        const std::vector<float> back = floats_of(i.rows());
        ASSERT_EQ(back.size(), image.size());
        double worst = 0;
        for (std::size_t k = 0; k < image.size(); ++k) worst = std::max(worst, std::abs(double(back[k]) - image[k]));
        EXPECT_LE(worst, 0.5);

        // Copies the bank and any DCT settings from the float run and changes only the coefficient
        // depth.
        optest::Args c32 = a;
        c32.ints("coefficients:i", {32});
        const Outcome fb = optest::run(optest::Op("wavelet", c32), optest::Input{bin.get(), bytes}, 0, keep);
        ASSERT_TRUE(fb.ok()) << fb.message;
        optest::Args p8;
        // No bank or levels are given; the section in the forward header supplies them, and the
        // precision asks for bytes again.
        p8.flag("inverse:");
        p8.ints("precision:i", {8});
        const Outcome ib = optest::run(optest::Op("wavelet", p8), optest::Input{fb.outputs[0].copy.get(), fb.rows()}, 0);
        ASSERT_TRUE(ib.ok()) << ib.message;
        EXPECT_EQ(optest::first_difference(ib.rows(), bytes), "");
    }
}

// The defaults of an 8-bit round trip (signed, range 2, 8-bit coefficients, scale 1, bank
// 3): the image back approximately.
TEST_F(Wavelet, EightBitDefaults) {
    const unsigned w = 64, h = 64;
    Bytes px(std::size_t(w) * h);
    // A smooth wave between 50 and 150, well inside a byte.
    for (unsigned r = 0; r < h; ++r)
        for (unsigned c = 0; c < w; ++c) px[std::size_t(r) * w + c] = static_cast<unsigned char>(100 + 50 * std::sin(r * 0.2 + c * 0.1));
    Image in(8, 1, w, h);
    optest::RunOptions keep;
    keep.copy_headers = true;
    // The check passed in is empty: nothing here judges the coefficients themselves, and the round
    // trip below judges their effect.
    optest::expect_feeds(optest::Op("wavelet"), {optest::Input{in.get(), px}}, [](const Outcome&) {});
    const Outcome fk = optest::run(optest::Op("wavelet"), optest::Input{in.get(), px}, 0, keep);
    ASSERT_TRUE(fk.ok());
    optest::Args inv;
    inv.flag("inverse:");
    const Outcome i = optest::run(optest::Op("wavelet", inv), optest::Input{fk.outputs[0].copy.get(), fk.rows()}, 0);
    ASSERT_TRUE(i.ok()) << i.message;
    // Eight-bit coefficients lose detail, so the mean error is bounded rather than each sample's.
    double sum = 0;
    for (std::size_t k = 0; k < px.size(); ++k) sum += std::abs(int(i.rows()[k]) - int(px[k]));
    EXPECT_LT(sum / double(px.size()), 3.0);
}

TEST_F(Wavelet, SectionClampsAndDefaults) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, int>> ints;
        unsigned depth;
        int levels, bank, dct, range;
        unsigned out_bits;
    };
    // After the inputs come the values expected in the section: levels are held to 0..7, banks to
    // 1..15, and gain 5 becomes 3. Without a gain the range is 2 for 8-bit coefficients and 1 for
    // 16 or 32.
    const Case cases[] = {
        {"defaults", {}, 8, 3, 3, 0, 2, 8},
        {"levels 9 and bank 20", {{"levels:i", 9}, {"filterbank:i", 20}}, 8, 7, 15, 0, 2, 8},
        {"levels -2 and bank 0", {{"levels:i", -2}, {"filterbank:i", 0}}, 8, 0, 1, 0, 2, 8},
        {"gain 5", {{"gain:i", 5}}, 8, 3, 3, 0, 3, 8},
        {"coefficients 32", {{"coefficients:i", 32}}, 8, 3, 3, 0, 1, 32},
        {"coefficients 16", {{"coefficients:i", 16}}, 8, 3, 3, 0, 1, 16},
    };
    optest::RunOptions keep;
    keep.copy_headers = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 128 is 2^7, so even the deepest case, clamped to 7 levels, divides the image evenly.
        Image in(c.depth, 1, 128, 128);
        optest::Args a;
        for (const auto& [spec, v] : c.ints) a.ints(spec, {v});
        // A flat image will do, since only the header is read. The buffer holds one byte a sample,
        // which fits the 8-bit depth of the cases.
        const Outcome o = optest::run(optest::Op("wavelet", a), optest::Input{in.get(), Bytes(128 * 128, 128)}, 0, keep);
        ASSERT_TRUE(o.ok()) << o.message;
        const QEngHeaderStruct* h = o.outputs[0].copy.get();
        EXPECT_EQ(header_int(h, "Pyramid_Levels"), c.levels);
        EXPECT_EQ(header_int(h, "Filter_Bank"), c.bank);
        EXPECT_EQ(header_int(h, "DCT_Flag"), c.dct);
        EXPECT_EQ(header_int(h, "Block_Arrangement_Flag"), 0);
        EXPECT_EQ(header_int(h, "Subbands_Range"), c.range);
        EXPECT_EQ(o.header().bitsPerSample[0], c.out_bits);
    }
    // 8 bits to 32: samples over 255 (range 1, nothing else scaled).
    Image in(8, 1, 16, 16);
    optest::Args a;
    a.ints("coefficients:i", {32});
    // At level 0 no bank runs, which leaves the scaling alone to be seen.
    a.ints("levels:i", {0});
    const Bytes px = random_bytes(256, 8);
    const Outcome o = optest::run(optest::Op("wavelet", a), optest::Input{in.get(), px}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    const std::vector<float> got = floats_of(o.rows());
    // 128 is taken off before the scaling, so a sample of 255 gives 127 / 255, about 0.498, and 0
    // gives about -0.502.
    for (std::size_t k = 0; k < px.size(); ++k) ASSERT_FLOAT_EQ(got[k], float((px[k] - 128.0) * (1.0f / 255.0f)));
    // 16-bit samples through 16-bit coefficients at level 0: offset and back.
    Image in16(16, 1, 8, 8);
    std::vector<std::uint16_t> w16(64);
    // Values run from 7 to 63007, so they do not wrap in 16 bits and lie on both sides of 32768.
    for (std::size_t k = 0; k < w16.size(); ++k) w16[k] = std::uint16_t(k * 1000 + 7);
    Bytes px16(128);
    std::memcpy(px16.data(), w16.data(), px16.size());
    optest::Args l0;
    l0.ints("levels:i", {0});
    const Outcome o16 = optest::run(optest::Op("wavelet", l0), optest::Input{in16.get(), px16}, 3);
    ASSERT_TRUE(o16.ok()) << o16.message;
    EXPECT_EQ(o16.rows(), px16);
    // An inverse without the section takes its arguments: levels 0 gives the samples back.
    optest::Args inv;
    // The header is the plain one of the 8-bit image, with no section to override levels 0.
    inv.flag("inverse:");
    inv.ints("levels:i", {0});
    inv.flag("blocks:");
    const Outcome i = optest::run(optest::Op("wavelet", inv), optest::Input{in.get(), px}, 0);
    ASSERT_TRUE(i.ok()) << i.message;
    EXPECT_EQ(i.rows(), px);
}

TEST_F(Wavelet, Refusals) {
    struct Case {
        const char* what;
        unsigned depth, parts, width, lines;
        std::vector<std::pair<const char*, int>> ints;
        const char* message;
    };
    // Each case has to get past the checks ahead of its own. The two 12-bit cases ask for one
    // level, because 16 x 16 at the default three is itself refused: 16 is a multiple of 8, but
    // the third level would start from 4 samples, under the minimum of 8. Bank 14 on 32 x 32 meets
    // the same limit at its fourth level.
    const Case cases[] = {
        {"100 x 100 at 3 levels", 8, 1, 100, 100, {}, "QE-04: Image dimensions must be a multiple of the transform size(8)."},
        {"dct at 2 levels", 8, 1, 64, 16, {{"dct", 1}}, "QE-04: Image dimensions must be a multiple of the transform size(32)."},
        {"two parts", 8, 3, 16, 16, {}, "QE-04: Only supports single separation images."},
        {"4-bit samples", 4, 1, 16, 16, {}, "QE-04: Only supports 8, 16 and 32 bit images."},
        {"12-bit coefficients", 8, 1, 16, 16, {{"coefficients:i", 12}, {"levels:i", 1}}, "QE-02: wavelet: output bits 12 are not 8, 16 or 32."},
        {"12-bit precision", 8, 1, 16, 16, {{"inverse", 1}, {"precision:i", 12}, {"levels:i", 1}}, "QE-02: wavelet: output bits 12"},
        {"deeper than bank 3 folds", 8, 1, 16, 16, {}, "minimum of 8 samples."},
        {"deeper than bank 14 folds", 8, 1, 32, 32, {{"filterbank:i", 14}, {"levels:i", 4}}, "minimum of 8 samples."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image in(c.depth, c.parts, c.width, c.lines);
        optest::Args a;
        for (const auto& [spec, v] : c.ints) {
            // "dct" and "inverse" are marks of this table, not argument names; their number is
            // ignored. The dct mark also sets two levels, so the sides must be multiples of 8 x 4
            // = 32, which 16 lines are not.
            if (std::string(spec) == "dct") {
                a.flag("dct:");
                a.ints("levels:i", {2});
            } else if (std::string(spec) == "inverse") {
                a.flag("inverse:");
            } else {
                a.ints(spec, {v});
            }
        }
        const Outcome o = optest::run(optest::Op("wavelet", a), optest::Input{in.get(), Bytes(in.line() * c.lines, 0)}, 0);
        EXPECT_EQ(o.init, -1);
        // A search rather than equality, as some entries hold just a part of the message.
        EXPECT_NE(o.message.find(c.message), std::string::npos) << o.message;
    }
}

TEST_F(Wavelet, AllocationFailures) {
    // Small, yet valid: both sides divide by 2^2 = 4, and the second level still starts from 8
    // lines.
    Image in(8, 1, 32, 16);
    const Bytes px = random_bytes(32 * 16, 2);
    optest::Args a;
    a.ints("filterbank:i", {7});
    a.ints("levels:i", {2});
    EXPECT_TRUE(optest::walk_allocations(optest::Op("wavelet", a), {optest::Input{in.get(), px}}, 1).completed);
}

}  // namespace
