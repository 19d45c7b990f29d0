// blscale through the operation test kit: every depth and interleave, with and without
// "omega", against the NumPy model (tapscale_model.py), fed whole, by 1, 7 and odd line
// counts; the weight shapes and a weight file at 1, 16 and 32 bins; the lines each chunk
// delivers against the model's lines-available table; flat areas; the description's edge
// cases, weight-file and header refusals, and the allocation walk.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
using scaletest::Parts;
using scaletest::SizeCase;

// The numbers are the samples interleaved in a pixel, the image, mask and extra parts, and the
// line's word size in bytes. The second layout keeps its three parts apart with 1 sample each; the
// fourth packs 3 image samples and 1 extra into pixels of 4.
const Parts layouts[] = {
    {"one part", 1, 1, 0, 0, 0},
    {"image + mask + extra", 1, 1, 1, 1, 0},
    {"three samples a pixel", 3, 3, 0, 0, 0},
    {"three samples and an extra a pixel", 4, 3, 0, 1, 0},
    {"one part, lines of 4-byte words", 1, 1, 0, 0, 4},
};

// "factor" uses the first number for both directions, while the others take one number for each.
// The pair 0.999 and 1.001 puts the two ratios just either side of 1, where a size may hardly
// change and yet has to be scaled.
const SizeCase sizes[] = {
    {"none", "none", 0, 0, false, false},
    {"factor 0.5", "factor", 0.5, 0, false, false},
    {"factor 2", "factor", 2, 0, false, false},
    {"afactor 1.5 0.75", "afactor", 1.5, 0.75, false, false},
    {"afactor 0.33 3", "afactor", 0.33, 3, false, false},
    {"afactor 0.999 1.001", "afactor", 0.999, 1.001, false, false},
    {"awindow 5 40", "awindow", 5, 40, false, false},
    {"window 60 60", "window", 60, 60, false, false},
};

// bl_args turns these names into options: "linear" passes none, "user" passes a weight file, and
// the others become flags of the same name.
const char* const shapes[] = {"linear", "cosine", "soft", "sharp", "rescon", "average", "user"};

// A weight file of b values rising to 1024 and back: no shape of the others.
std::vector<long> user_weights(unsigned b) {
    std::vector<long> w;
    // The weights are i * 7919 modulo 1025, so they jump about, 0, 744, 463, 182 and so on, yet
    // stay within the 0 to 1024 that the operation accepts. A bin looked up in the wrong place
    // therefore shows in the output.
    for (unsigned i = 0; i < b; ++i) w.push_back(long((i * 7919u) % 1025u));
    return w;
}

std::string write_weights(const testsupport::TempDir& dir, const std::vector<long>& w, const std::string& name) {
    const std::string path = (dir / name).string();
    std::ofstream f(path);
    // Values divisible by 3 end their line and the others are followed by two spaces, so the
    // reader has to cope with both kinds of gap and with uneven lines.
    for (long v : w) f << v << (v % 3 == 0 ? "\n" : "  ");
    return path;
}

// wizard is used for the "user" shape alone and may be empty for the others. A bins of 0 leaves
// the option out, so the operation falls back on its own count, which the refusal texts below show
// to be 16.
Args bl_args(const SizeCase& size, const char* shape, long bins, bool omega, const std::string& wizard) {
    Args a = scaletest::size_args(size);
    const std::string s = shape;
    if (s == "user")
        a.text("wizard:s", wizard);
    else if (s != "linear")
        a.flag((s + ":").c_str());
    if (bins != 0) a.ints("bins:i", {int(bins)});
    if (omega) a.flag("omega:");
    return a;
}

// Image and mask parts are interpolated in any case, extra parts only with "omega". The layout
// with image, mask and extra gives 2 without it and 3 with it.
unsigned interpolated(const Parts& p, bool omega) { return p.image + p.mask + (omega ? p.extra : 0); }

class BLScale : public EngineTest {};

// Keeps the model's case beside the header and arguments that the operation gets; judge pairs them
// by position.
struct Planned {
    Case c;
    QEngGenericHeader h;
    Args args;
};

// Hands the whole plan to the model in one run, then feeds each case to the operation and compares
// bytes and header. With check_tables it also compares how much each call delivered.
void judge(std::vector<Planned>& plan, bool check_tables) {
    std::vector<Case> cases;
    for (const Planned& p : plan) cases.push_back(p.c);
    const std::vector<Case> judged = scaletest::run_tap_model(cases);
    // plan[k] is read beside judged[k] below, so a short or long answer from the model has to stop
    // the test here.
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const Case& c = judged[k];
        SCOPED_TRACE(c.name());
        const Op op("blscale", plan[k].args);
        const Outcome o = expect_feeds(op, {Input{hs(plan[k].h), c.bytes("in")}}, c.bytes("out"));
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(long(o.header().dims[0]), c.number("out_w"));
        EXPECT_EQ(long(o.header().dims[1]), c.number("out_h"));
        const std::vector<long> bpl = c.numbers("out_bpl");
        for (std::size_t s = 0; s < bpl.size(); ++s)
            EXPECT_EQ(long(o.header().bytesPerLine[s]), bpl[s]) << "separation " << s;
        const QEngGenericHeader& in = plan[k].h;
        // The output is 8 bits deep whatever the input depth, and that includes extra parts that
        // are not interpolated.
        for (unsigned p = 0; p < in.imageParts + in.maskParts + in.extraParts; ++p)
            EXPECT_EQ(o.header().bitsPerSample[p], 8u) << "part " << p;
        // The chunk sizes have to come through as the input header gave them, although the output
        // lines may have another length.
        EXPECT_EQ(o.header().minimumChunk, plan[k].h.minimumChunk);
        EXPECT_EQ(o.header().preferredChunk, plan[k].h.preferredChunk);
        EXPECT_TRUE(o.outputs[0].ended);
        if (!check_tables) continue;
        // Each call delivers the rows the lines received so far make, by the table.
        const std::vector<long> table = c.numbers("available");
        std::size_t out_bpl = 0;
        // One output row counts the lines of all separations together, since the table speaks of
        // rows and chunk_bytes of bytes.
        for (long b : bpl) out_bpl += std::size_t(b);
        const std::size_t height = plan[k].h.dims[1];
        // The last feed is the full height, a single call with the whole image. For the images of
        // 1 to 3 lines a feed of 7 is already more than there is.
        for (std::size_t feed : {std::size_t{1}, std::size_t{7}, height}) {
            SCOPED_TRACE(feed_name(feed));
            const Outcome f = run(op, Input{hs(plan[k].h), c.bytes("in")}, feed);
            ASSERT_TRUE(f.ok()) << f.message;
            // Comparing the whole list checks the number of deliveries as well as their sizes, so
            // a row that comes one call late fails even when the final bytes are right.
            EXPECT_EQ(f.outputs[0].chunk_bytes, scaletest::deliveries(table, height, feed, out_bpl));
        }
    }
}

// Three layouts without extras and two with them, the latter run with and without "omega", make 7
// variants; with 8 sizes and 4 depths that is 224 cases.
TEST_F(BLScale, DepthsInterleavesAndSizesAgainstNumPy) {
    std::vector<Planned> plan;
    unsigned seed = 0;
    for (unsigned bits : {1u, 2u, 4u, 8u})
        for (const Parts& p : layouts)
            for (bool omega : {false, true}) {
                // With no extra part "omega" has nothing to act on, and the case would repeat the
                // one before.
                if (omega && p.extra == 0) continue;
                for (const SizeCase& size : sizes) {
                    Planned x;
                    // A width of 37 leaves single-sample lines ending inside a byte at the shallow
                    // depths: 37 bits at 1 bit a sample, 74 at 2 and 148 at 4.
                    x.h = scaletest::image_of(bits, p, 37, 29);
                    // Ten lines and one line give the two chunk sizes different values, so judge
                    // would notice if they were swapped or replaced.
                    x.h.preferredChunk = static_cast<std::uint32_t>(10 * line_bytes(x.h));
                    x.h.minimumChunk = static_cast<std::uint32_t>(line_bytes(x.h));
                    const Bytes in = scaletest::random_bytes(line_bytes(x.h) * 29, ++seed);
                    const std::string name =
                        std::to_string(bits) + " bits, " + p.what + (omega ? ", omega, " : ", ") + size.what;
                    x.c = scaletest::tap_case(name, "bl", bits, p, x.h, interpolated(p, omega), size, "linear", 0, {},
                                              in);
                    x.args = bl_args(size, "linear", 0, omega, "");
                    plan.push_back(std::move(x));
                }
            }
    judge(plan, false);
}

TEST_F(BLScale, ShapesAndBinsAgainstNumPy) {
    testsupport::TempDir dir;
    const SizeCase grow = {"afactor 2.5 1.7", "afactor", 2.5, 1.7, false, false};
    const SizeCase shrink = {"afactor 0.6 0.4", "afactor", 0.6, 0.4, false, false};
    std::vector<Planned> plan;
    unsigned seed = 100;
    for (const char* shape : shapes)
        for (long bins : {1L, 16L, 32L})
            for (const Parts* p : {&layouts[0], &layouts[3]})
                for (const SizeCase* size : {&grow, &shrink}) {
                    // A bins of 1 still needs 16 weights, so the file and the model get 16 values
                    // for it, the same as for 16 bins.
                    const unsigned b = bins <= 1 ? 16 : unsigned(bins);
                    const std::vector<long> w = std::string(shape) == "user" ? user_weights(b) : std::vector<long>{};
                    // bins 1 and 16 share weights16.txt, which is harmless because the contents
                    // are equal. The files are opened only when judge runs, so dir has to live
                    // until then and a name must not be reused for other weights.
                    const std::string file =
                        w.empty() ? "" : write_weights(dir, w, "weights" + std::to_string(b) + ".txt");
                    Planned x;
                    x.h = scaletest::image_of(8, *p, 23, 19);
                    const Bytes in = scaletest::random_bytes(line_bytes(x.h) * 19, ++seed);
                    const std::string name =
                        std::string(shape) + ", bins " + std::to_string(bins) + ", " + p->what + ", " + size->what;
                    x.c =
                        scaletest::tap_case(name, "bl", 8, *p, x.h, interpolated(*p, false), *size, shape, bins, w, in);
                    x.args = bl_args(*size, shape, bins, false, file);
                    plan.push_back(std::move(x));
                }
    judge(plan, false);
}

// The rows of each call follow the lines-available table, for chunks of 1, 7 and all lines.
TEST_F(BLScale, ChunksDeliverTheTablesLines) {
    // The vertical ratios, 0.5, 2.5, 0.3 and 0.26, cover calls that yield several rows for one
    // line as well as calls that yield none.
    const SizeCase cases[] = {{"afactor 0.5 0.5", "afactor", 0.5, 0.5, false, false},
                              {"afactor 1.5 2.5", "afactor", 1.5, 2.5, false, false},
                              {"afactor 0.7 0.3", "afactor", 0.7, 0.3, false, false},
                              {"afactor 1 0.26", "afactor", 1, 0.26, false, false}};
    std::vector<Planned> plan;
    for (const SizeCase& size : cases)
        for (unsigned height : {1u, 2u, 3u, 61u}) {
            // Heights of 1, 2 and 3 lines try the table where the first and last rows nearly meet;
            // 61 is not a multiple of 7, so the last feed of 7 is a short one.
            Planned x;
            x.h = scaletest::image_of(8, layouts[0], 13, height);
            const Bytes in = scaletest::random_bytes(13 * height, height);
            x.c = scaletest::tap_case(std::string(size.what) + ", " + std::to_string(height) + " lines", "bl", 8,
                                      layouts[0], x.h, 1, size, "linear", 0, {}, in);
            x.args = bl_args(size, "linear", 0, false, "");
            plan.push_back(std::move(x));
        }
    judge(plan, true);
}

TEST_F(BLScale, FlatStaysFlatForEveryShape) {
    testsupport::TempDir dir;
    const SizeCase sized[] = {{"afactor 2.5 1.7", "afactor", 2.5, 1.7, false, false},
                              {"afactor 0.6 0.4", "afactor", 0.6, 0.4, false, false},
                              {"factor 3", "factor", 3, 0, false, false}};
    for (const char* shape : shapes)
        for (long bins : {16L, 32L})
            for (const SizeCase& size : sized)
                for (unsigned char value : {0, 77, 255}) {
                    SCOPED_TRACE(std::string(shape) + ", bins " + std::to_string(bins) + ", " + size.what + ", " +
                                 std::to_string(value));
                    // Blending equal neighbours has to give their value back whatever the weights,
                    // even the scattered ones of this file. It is written for each shape but
                    // passed on only for "user".
                    const std::string file = write_weights(dir, user_weights(unsigned(bins)), "w.txt");
                    QEngGenericHeader h = raster(8, 1, 20, 20);
                    const Outcome o =
                        run(Op("blscale", bl_args(size, shape, bins, false, file)), Input{hs(h), Bytes(400, value)}, 0);
                    ASSERT_TRUE(o.ok()) << o.message;
                    EXPECT_EQ(o.rows(), Bytes(std::size_t(o.header().dims[0]) * o.header().dims[1], value));
                }
}

TEST_F(BLScale, EdgeCases) {
    // Bin 8 of 16 weighs 0.5: 100 and 200 give 50 + 100.
    QEngGenericHeader pair = raster(8, 1, 2, 1);
    Outcome o = run(Op("blscale", scaletest::size_args({"", "awindow", 1, 1, false, false})),
                    Input{hs(pair), Bytes{100, 200}}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), Bytes{150});

    // 2 x 2 to 4 x 4: row 0 and column 0 lie at position 0; the last column and row pair
    // the last input column and row with themselves.
    QEngGenericHeader square = raster(8, 1, 2, 2);
    o = run(Op("blscale", scaletest::size_args({"", "factor", 2, 0, false, false})),
            Input{hs(square), Bytes{10, 50, 90, 130}}, 1);
    ASSERT_TRUE(o.ok()) << o.message;
    ASSERT_EQ(o.rows().size(), 16u);
    const Bytes& r = o.rows();
    // Output column 1 lies a quarter of the way from 10 to 50, giving 20, and column 2 three
    // quarters, giving 40. Column 3 lies past the last sample and blends 50 with itself.
    EXPECT_EQ((Bytes{r[0], r[1], r[2], r[3]}), (Bytes{10, 20, 40, 50}));
    // Downwards the same quarters apply between 10 and 90: 10 + 20 = 30, then 10 + 60 = 70.
    EXPECT_EQ((Bytes{r[0], r[4], r[8], r[12]}), (Bytes{10, 30, 70, 90}));
    EXPECT_EQ((Bytes{r[12], r[13], r[14], r[15]}), (Bytes{90, 100, 120, 130}));

    // 4 bits of unchanged size go through the scaling path: values x 17 at 8 bits.
    QEngGenericHeader g4 = raster(4, 1, 4, 2);
    o = run(Op("blscale"), Input{hs(g4), Bytes{0x01, 0x2f, 0xa5, 0x0c}}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.header().bitsPerSample[0], 8u);
    // The high four bits are the left pixel: 0x2f gives 2 x 17 = 34, then 15 x 17 = 255.
    EXPECT_EQ(o.rows(), (Bytes{0, 17, 34, 255, 170, 85, 0, 204}));

    // 8 bits of unchanged size pass through untouched.
    QEngGenericHeader g8 = raster(8, 1, 5, 3, QENG_INTERLEAVE_SCANLINE, 4);
    // Lines of 5 samples are padded to 8 bytes by the 4-byte word, so 3 lines take 24. The padding
    // is random too and has to come through unchanged.
    const Bytes rows8 = scaletest::random_bytes(24, 5);
    o = run(Op("blscale"), Input{hs(g8), rows8}, 2);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), rows8);
    EXPECT_EQ(o.header().bytesPerLine[0], 8u);

    // A 1-bit image with an extra part and no "omega": the extra bits become samples 0 and 1.
    QEngGenericHeader b1 = scaletest::image_of(1, {"", 1, 1, 0, 1, 0}, 8, 2);
    o = run(Op("blscale", scaletest::size_args({"", "afactor", 1, 0.5, false, false})),
            Input{hs(b1), Bytes{0xf0, 0xa5, 0xf0, 0xa5}}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    // Both input lines are alike, so halving the height leaves one of each part: 0xf0 becomes four
    // times 255 and four times 0, and 0xa5, bits 10100101, stays as ones and zeros.
    EXPECT_EQ(o.rows(), (Bytes{255, 255, 255, 255, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1}));
}

// An offered buffer is used when it holds the output; the input's own buffer only while
// no output row can overtake the input row being read, which rows that grow would.
TEST_F(BLScale, OfferedBuffers) {
    QEngGenericHeader h = raster(8, 1, 30, 20);
    const Bytes in = scaletest::random_bytes(600, 3);
    const SizeCase halve = {"", "afactor", 0.5, 0.5, false, false};
    const SizeCase taller = {"", "afactor", 1, 2, false, false};
    // The reference rows come from the operation itself without an offered buffer, so this test
    // judges the choice of buffer and not the scaling.
    const Bytes want_half = run(Op("blscale", scaletest::size_args(halve)), Input{hs(h), in}, 0).rows();
    const Bytes want_taller = run(Op("blscale", scaletest::size_args(taller)), Input{hs(h), in}, 0).rows();
    scaletest::OfferRun r = scaletest::run_offering("blscale", halve, h, in, 300, true, 10);
    EXPECT_EQ(r.rows, want_half);
    EXPECT_EQ(r.delivered_into, (std::vector<int>{2, 2}));
    // The output is 30 x 40 = 1200 bytes, so the buffer is large enough in both runs of the taller
    // image. What differs is whether it is the input's own, which is turned down, or a separate
    // one, which is used.
    r = scaletest::run_offering("blscale", taller, h, in, 1200, true, 10);
    EXPECT_EQ(r.rows, want_taller);
    EXPECT_EQ(r.delivered_into, (std::vector<int>{0, 0}));
    r = scaletest::run_offering("blscale", taller, h, in, 1200, false, 10);
    EXPECT_EQ(r.rows, want_taller);
    EXPECT_EQ(r.delivered_into, (std::vector<int>{1, 1}));
}

TEST_F(BLScale, WeightFileAndArgumentRefusals) {
    testsupport::TempDir dir;
    QEngGenericHeader g8 = raster(8, 1, 10, 10);
    // A changed size keeps the 8-bit image off the path that passes rows through untouched.
    const SizeCase half = {"", "factor", 0.5, 0, false, false};
    const std::string missing = (dir / "none.txt").string();
    std::vector<long> wide = user_weights(16);
    // One past the upper limit, and -1 below is one under the lower. Both files keep the right
    // count of 16, so the range is the only ground for refusal.
    wide[5] = 1025;
    std::vector<long> negative = user_weights(16);
    negative[0] = -1;
    const std::string short_file = write_weights(dir, {512, 512, 512}, "short.txt");
    const std::string long_file = write_weights(dir, user_weights(17), "long.txt");
    const std::string wide_file = write_weights(dir, wide, "wide.txt");
    const std::string negative_file = write_weights(dir, negative, "negative.txt");
    struct Refusal {
        const char* what;
        Args args;
        std::string message;
    } cases[] = {
        {"file that cannot be opened", bl_args(half, "user", 0, false, missing),
         "QE-05: unable to open " + missing + "\n"},
        {"three values for 16 bins", bl_args(half, "user", 0, false, short_file),
         "QE-02: requires <16> values, got <3> from file\n"},
        {"17 values for 16 bins", bl_args(half, "user", 0, false, long_file),
         "QE-02: requires <16> values, got <17> from file\n"},
        {"weight past 1024", bl_args(half, "user", 0, false, wide_file),
         "QE-02: user weights must lie within 0 to 1024 in " + wide_file + "\n"},
        {"negative weight", bl_args(half, "user", 0, false, negative_file),
         "QE-02: user weights must lie within 0 to 1024 in " + negative_file + "\n"},
        {"2000 bins", bl_args(half, "linear", 2000, false, ""), "QE-02: bins must be at most 1024, got 2000"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(Op("blscale", c.args), Input{hs(g8), Bytes(100, 1)}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

TEST_F(BLScale, HeaderRefusals) {
    QEngGenericHeader g16 = raster(16, 1, 10, 10), mixed = raster(4, 2, 10, 10), flat = raster(8, 1, 10, 10);
    QEngGenericHeader deep_mask = raster(8, 2, 10, 10);
    // 4 and 8 bits are each accepted alone, so this header can be refused only for mixing them. In
    // deep_mask the second part has a depth that is not accepted at all, yet the text expected is
    // again the one about unequal depths.
    mixed.bitsPerSample[1] = 8;
    deep_mask.bitsPerSample[1] = 16;
    flat.dims[1] = 0;
    struct Refusal {
        const char* what;
        QEngGenericHeader* h;
        const char* message;
    } cases[] = {
        {"no header", nullptr, "QE-120: Requires input headers"},
        {"no lines", &flat, "QE-04: Expected two-dimensional image"},
        {"16 bits", &g16, "QE-04: Image must be 1,2,4 or 8 bpp"},
        {"mixed depths", &mixed, "QE-04: All bit depths must be the same"},
        {"16 bits after 8", &deep_mask, "QE-04: All bit depths must be the same"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Op op("blscale", scaletest::size_args({"", "factor", 0.5, 0, false, false}));
        // The inputs carry no bytes because the refusal has to come from init, before lines are
        // fed. The case without a header passes an empty list of inputs.
        const Outcome o = c.h != nullptr ? run(op, Input{hs(*c.h), {}}, 0) : run(op, std::vector<Input>{}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

TEST_F(BLScale, AllocationWalk) {
    scaletest::expect_allocation_walks("blscale", 4);
}

}  // namespace
