// bqscale through the operation test kit: interleaves, extra parts and sizes at 1, 16 and
// 32 bins against the NumPy model (tapscale_model.py: B-spline taps, tables, edge rows and
// columns repeated), fed whole, by 1, 7 and odd line counts, with the lines each chunk
// delivers against the model's table; flat areas, the smoothing at bin 0, the carried
// extra part, refusals and the allocation walk.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "optest.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
using scaletest::Parts;
using scaletest::SizeCase;

const Parts layouts[] = {
    {"one part", 1, 1, 0, 0, 0},
    {"image + mask + extra", 1, 1, 1, 1, 0},
    {"three samples and an extra a pixel", 4, 3, 0, 1, 0},
    {"one part, lines of 4-byte words", 1, 1, 0, 0, 4},
};

// The list mixes reduction, enlargement and both at once: afactor 0.33 3 shrinks one axis to about
// a third while it triples the other, so a mix-up of the two axes shows in the output size.
const SizeCase sizes[] = {
    {"factor 0.5", "factor", 0.5, 0, false, false},           {"factor 2", "factor", 2, 0, false, false},
    {"afactor 1.5 0.75", "afactor", 1.5, 0.75, false, false}, {"afactor 0.33 3", "afactor", 0.33, 3, false, false},
    {"afactor 0.6 0.61", "afactor", 0.6, 0.61, false, false}, {"awindow 5 40", "awindow", 5, 40, false, false},
    {"window 60 60", "window", 60, 60, false, false},
};

// A bins of 0 adds no bins entry at all, so the operation falls back on its own default; other
// values are passed on as they are, even those it must refuse.
Args bq_args(const SizeCase& size, long bins) {
    Args a = scaletest::size_args(size);
    if (bins != 0) a.ints("bins:i", {int(bins)});
    return a;
}

class BQScale : public EngineTest {};

// The 4 layouts, 7 sizes and 3 bin counts give 84 cases. They are collected first and judged in
// one run of the model, then each is replayed through the operation.
TEST_F(BQScale, InterleavesSizesAndBinsAgainstNumPy) {
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    std::vector<Args> args;
    unsigned seed = 0;
    for (const Parts& p : layouts)
        for (const SizeCase& size : sizes)
            for (long bins : {1L, 16L, 32L}) {
                QEngGenericHeader h = scaletest::image_of(8, p, 31, 27);
                // A new seed for each case gives different bytes per case and the same bytes on
                // every run, so a failure can be repeated.
                const Bytes in = scaletest::random_bytes(line_bytes(h) * 27, ++seed);
                const std::string name = std::string(p.what) + ", " + size.what + ", bins " + std::to_string(bins);
                // The part count handed to the model is image plus mask, without the extra part:
                // for the layout with three samples and an extra it is 3, not 4.
                cases.push_back(
                    scaletest::tap_case(name, "bq", 8, p, h, p.image + p.mask, size, "linear", bins, {}, in));
                headers.push_back(h);
                args.push_back(bq_args(size, bins));
            }
    const std::vector<Case> judged = scaletest::run_tap_model(cases);
    // The loop below pairs results with headers and args by index, so a missing result has to stop
    // the test here.
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const Case& c = judged[k];
        SCOPED_TRACE(c.name());
        const Op op("bqscale", args[k]);
        const Outcome o = expect_feeds(op, {Input{hs(headers[k]), c.bytes("in")}}, c.bytes("out"));
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(long(o.header().dims[0]), c.number("out_w"));
        EXPECT_EQ(long(o.header().dims[1]), c.number("out_h"));
        const std::vector<long> bpl = c.numbers("out_bpl");
        // The line lengths of all separations add up to the bytes of one whole output line, the
        // unit in which deliveries turns line counts into chunk sizes.
        std::size_t out_bpl = 0;
        for (std::size_t s = 0; s < bpl.size(); ++s) {
            EXPECT_EQ(long(o.header().bytesPerLine[s]), bpl[s]) << "separation " << s;
            out_bpl += std::size_t(bpl[s]);
        }
        EXPECT_TRUE(o.outputs[0].ended);
        for (std::size_t feed : {std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(feed_name(feed));
            const Outcome f = run(op, Input{hs(headers[k]), c.bytes("in")}, feed);
            ASSERT_TRUE(f.ok()) << f.message;
            // This checks when lines come out, not only what they hold: an operation that kept
            // everything back until the last call would give the right bytes and still fail here.
            EXPECT_EQ(f.outputs[0].chunk_bytes, scaletest::deliveries(c.numbers("available"), 27, feed, out_bpl));
        }
    }
}

// The four rounded taps sum to the value within 2, and never past 255.
TEST_F(BQScale, FlatStaysWithinTwo) {
    for (const SizeCase& size : sizes)
        for (long bins : {16L, 32L})
            for (int value : {0, 1, 77, 128, 254, 255}) {
                SCOPED_TRACE(std::string(size.what) + ", bins " + std::to_string(bins) + ", " + std::to_string(value));
                QEngGenericHeader h = raster(8, 1, 20, 20);
                const Outcome o =
                    run(Op("bqscale", bq_args(size, bins)), Input{hs(h), Bytes(400, Bytes::value_type(value))}, 0);
                ASSERT_TRUE(o.ok()) << o.message;
                // The difference is taken as int, so a sum that wrapped past 255 cannot hide: 255
                // turned into 0 would be off by 255.
                for (unsigned char v : o.rows()) EXPECT_LE(std::abs(int(v) - value), 2);
            }
}

TEST_F(BQScale, EdgeCases) {
    // Rows that fall on source rows (and column 0, at position 0) are smoothed copies: 1/6, 4/6, 1/6 of the neighbours,
    // the edge row standing in past the edge. (Multiples of 6 keep each row's own
    // horizontal pass exact.)
    QEngGenericHeader column = raster(8, 1, 1, 4);
    Outcome o = run(Op("bqscale", scaletest::size_args({"", "afactor", 2, 1, false, false})),
                    Input{hs(column), Bytes{60, 120, 0, 240}}, 1);
    ASSERT_TRUE(o.ok()) << o.message;
    ASSERT_EQ(o.rows().size(), 8u);
    // With the edge repeated, the sums are (60 + 4*60 + 120)/6 = 70, (60 + 4*120 + 0)/6 = 90, (120
    // + 0 + 240)/6 = 60 and (0 + 4*240 + 240)/6 = 200.
    EXPECT_EQ((Bytes{o.rows()[0], o.rows()[2], o.rows()[4], o.rows()[6]}), (Bytes{70, 90, 60, 200}));

    // An extra part is carried unchanged in value: every output sample is one of the input's.
    QEngGenericHeader h = scaletest::image_of(8, {"", 1, 1, 0, 1, 0}, 16, 12);
    Bytes in = scaletest::random_bytes(line_bytes(h) * 12, 4);
    // A line is 32 bytes, 16 of image and then 16 of extra. The extra samples are multiples of 3
    // from 0 to 252, so a blend gives itself away: the mean of 3 and 6 rounds to 4 or 5.
    for (std::size_t y = 0; y < 12; ++y)
        for (std::size_t x = 0; x < 16; ++x) in[y * 32 + 16 + x] = static_cast<unsigned char>((y * 16 + x) % 85 * 3);
    for (const SizeCase& size :
         {SizeCase{"", "afactor", 2.3, 0.7, false, false}, SizeCase{"", "factor", 0.4, 0, false, false}}) {
        o = run(Op("bqscale", scaletest::size_args(size)), Input{hs(h), in}, 5);
        ASSERT_TRUE(o.ok()) << o.message;
        const std::size_t w = o.header().dims[0];
        // The output line is 2 * w bytes with the extra part in its second half, hence the offset
        // of w.
        for (std::size_t y = 0; y < o.header().dims[1]; ++y)
            for (std::size_t x = 0; x < w; ++x) EXPECT_EQ(o.rows()[y * 2 * w + w + x] % 3, 0);
    }

    // Unchanged size passes through.
    QEngGenericHeader g8 = raster(8, 3, 5, 4, QENG_INTERLEAVE_PIXEL);
    const Bytes rows8 = scaletest::random_bytes(60, 2);
    o = run(Op("bqscale"), Input{hs(g8), rows8}, 3);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), rows8);
}

TEST_F(BQScale, Refusals) {
    // Each bad header differs from a good one in a single respect, so the message can only come
    // from that; g8 stays good and is refused for its bins alone.
    QEngGenericHeader g16 = raster(16, 1, 10, 10), g4 = raster(4, 1, 10, 10), mixed = raster(8, 2, 10, 10);
    QEngGenericHeader flat = raster(8, 1, 10, 10), g8 = raster(8, 1, 10, 10);
    mixed.bitsPerSample[1] = 16;
    flat.dims[0] = 0;
    struct Refusal {
        const char* what;
        QEngGenericHeader* h;
        long bins;
        const char* message;
    } cases[] = {
        {"no header", nullptr, 0, "QE-120: Requires input headers"},
        {"no pixels", &flat, 0, "QE-04: Expected two-dimensional image"},
        {"16 bits", &g16, 0, "QE-04: Image must be 8 bpp"},
        {"4 bits", &g4, 0, "QE-04: Image must be 8 bpp"},
        {"mixed depths", &mixed, 0, "QE-04: All bit depths must be the same"},
        {"5000 bins", &g8, 5000, "QE-02: bins must be at most 1024, got 5000"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Op op("bqscale", bq_args({"", "factor", 0.5, 0, false, false}, c.bins));
        // A null header stands for a run with no input at all. The others carry a header without
        // rows, which is enough because the refusal must come from init.
        const Outcome o = c.h != nullptr ? run(op, Input{hs(*c.h), {}}, 0) : run(op, std::vector<Input>{}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

TEST_F(BQScale, AllocationWalk) {
    scaletest::expect_allocation_walks("bqscale", 8);
}

}  // namespace
