// subsample through the operation test kit: every reduction from 2 to 128 on random pages
// of several densities against the NumPy block-count model (subsample_model.py), fed
// whole, by 1, 7 and odd line counts; the description's block values and sizes, the output
// header, the refusals and the allocation walk.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

// Random pages go out to a separate model and come back with the expected output, and small
// hand-worked inputs pin the block values, sizes and error texts directly. The random test keeps
// its headers in a vector beside the cases and pairs them by index, so both must grow together and
// the model must return its cases in the order sent. The other tests build header and data on the
// spot and hand them to the kit's run or walk_allocations.
Op subsample(int n) { return Op("subsample", Args().ints("reduce:i", {n})); }

// 1-bit lines whose bits are set with the given chance (in 1/8).
Bytes random_bits(std::size_t bytes, unsigned eighths, unsigned seed) {
    // The C++ standard fixes mt19937's sequence, and the bits come from a plain remainder, not a
    // library distribution, so a seed gives the same page with each standard library and a failing
    // case can be repeated.
    std::mt19937 g(seed);
    Bytes b(bytes);
    for (auto& x : b) {
        unsigned v = 0;
        // Shift binds tighter than the or, so each draw enters at the bottom and the first one
        // ends as the top bit. With eighths 1 only a remainder of 0 sets the bit; with 7 only a
        // remainder of 7 leaves it clear.
        for (unsigned i = 0; i < 8; ++i) v = v << 1 | (g() % 8 < eighths ? 1u : 0u);
        x = static_cast<unsigned char>(v);
    }
    return b;
}

class Subsample : public EngineTest {};

// Seven reductions, three densities and two alignments make 42 cases, each with its own seed. The
// model judges them in one batch, so the first loop only collects and the second runs the
// operation.
TEST_F(Subsample, EveryReductionAgainstNumPy) {
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    unsigned seed = 0;
    for (int n : {2, 4, 8, 16, 32, 64, 128})
        for (unsigned eighths : {1u, 4u, 7u})
            for (unsigned align : {0u, 4u}) {
                // Sizes are chosen to leave a remainder in both directions, so incomplete blocks
                // at the right and bottom edges are covered. Reducing by 16 leaves 301 - 18 * 16 =
                // 13 columns and 53 - 3 * 16 = 5 lines; by 128, 395 - 3 * 128 = 11 columns and 5
                // lines.
                const unsigned width = n <= 16 ? 301 : 3 * unsigned(n) + 11, height = 3 * unsigned(n) + 5;
                QEngGenericHeader h = raster(1, 1, width, height, QENG_INTERLEAVE_SCANLINE, align);
                Case c;
                c.set("name", "reduce " + std::to_string(n) + ", " + std::to_string(eighths) + "/8 set, align " +
                                  std::to_string(align));
                c.set("n", long(n));
                c.set("width", long(width));
                c.set("height", long(height));
                // The model gets the line size from the header because it cannot be derived from
                // the width once lines are aligned.
                c.set("in_bpl", long(h.bytesPerLine[0]));
                // Whole lines are filled, bits past the width included: 301 columns take 38 bytes,
                // or 304 bits, so at least 3 random bits per line lie outside the image and would
                // show up if they were counted.
                c.put("in", random_bits(line_bytes(h) * height, eighths, ++seed));
                cases.push_back(c);
                headers.push_back(h);
            }
    const std::vector<Case> judged = scaletest::judged_by("tests/imgforge/ops/geometry/subsample_model.py", cases);
    // Must stop the test here, since headers[k] below is indexed by the judged cases.
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const Case& c = judged[k];
        SCOPED_TRACE(c.name());
        const Outcome o =
            expect_feeds(subsample(int(c.number("n"))), {Input{hs(headers[k]), c.bytes("in")}}, c.bytes("out"));
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(long(o.header().dims[0]), c.number("out_w"));
        EXPECT_EQ(long(o.header().dims[1]), c.number("out_h"));
        EXPECT_TRUE(o.outputs[0].ended);
    }
}

TEST_F(Subsample, BlockValuesAndSizes) {
    // Blocks of 0, 1, 2, 3 and 4 set bits (then 0, 0, 0 to end the second group).
    QEngGenericHeader pair = raster(1, 1, 16, 2);
    // The two lines are 00101111 11000000 and 00000010 11000000. Cut into 2 x 2 blocks they hold
    // 0, 1, 2, 3, 4, 0, 0, 0 set bits. A block gives count * 255 / 4 rounded down, so one bit
    // gives 63 (from 63.75) and three give 191 (from 191.25).
    Outcome o = run(subsample(2), Input{hs(pair), Bytes{0x2f, 0xc0, 0x02, 0xc0}}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), (Bytes{0, 63, 127, 191, 255, 0, 0, 0}));

    QEngGenericHeader block16 = raster(1, 1, 16, 16);
    // 16 lines of 2 bytes, all set: a single block whose 256 bits must reach exactly 255.
    o = run(subsample(16), Input{hs(block16), Bytes(32, 0xff)}, 3);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), Bytes{255});

    // An out_w of 0 marks a size that must be refused. 13 columns by 2 give 4 output pixels, not
    // 6, the number that the first 8 columns yield; 255 columns by 128 give one block and drop the
    // other 127.
    struct Sized {
        unsigned width, height;
        int n;
        unsigned out_w, out_h;
    } sized[] = {{13, 4, 2, 4, 2}, {100, 100, 8, 12, 12}, {16, 127, 128, 0, 0}, {255, 128, 128, 1, 1}};
    for (const Sized& s : sized) {
        SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height) + " by " + std::to_string(s.n));
        QEngGenericHeader h = raster(1, 1, s.width, s.height);
        // Room for five rows of blocks, so that the output's preferred chunk can be checked as
        // five output lines. For 13 x 4 by 2 that is 2 * 2 * 5 = 20 bytes in and 5 * 4 = 20 out.
        h.preferredChunk = static_cast<std::uint32_t>(line_bytes(h) * s.n * 5);
        // 0x55 alternates clear and set bits, so a block of any even width is exactly half set,
        // wherever it starts.
        o = run(subsample(s.n), Input{hs(h), Bytes(line_bytes(h) * s.height, 0x55)}, 0);
        if (s.out_w == 0) {
            EXPECT_EQ(o.init, -1);
            EXPECT_EQ(o.message, "QE-04: QEngSubsample: Image of 16x127 is smaller than one 128x128 block.");
            continue;
        }
        ASSERT_TRUE(o.ok()) << o.message;
        const QEngGenericHeader& out = o.header();
        EXPECT_EQ(out.dims[0], s.out_w);
        EXPECT_EQ(out.dims[1], s.out_h);
        EXPECT_EQ(out.bitsPerSample[0], 8u);
        EXPECT_EQ(out.bytesPerLine[0], s.out_w);
        EXPECT_EQ(out.photometry, QENG_COLOR_GRAY_LINEAR);
        EXPECT_EQ(out.interleave, QENG_INTERLEAVE_SCANLINE);
        EXPECT_EQ(out.minimumChunk, s.out_w);
        EXPECT_EQ(out.preferredChunk, 5 * s.out_w);
        // Half the bits set: the middle grey.
        EXPECT_EQ(o.rows(), Bytes(std::size_t{s.out_w} * s.out_h, 127));
    }
}

TEST_F(Subsample, Refusals) {
    QEngGenericHeader g1 = raster(1, 1, 64, 64), g8 = raster(8, 1, 64, 64), two = raster(1, 2, 64, 64);
    // These three start as acceptable 64 x 64 bilevel headers and get one field changed each, so a
    // refusal can only come from that field.
    QEngGenericHeader packed = raster(1, 1, 64, 64), info = raster(1, 1, 64, 64), flat = raster(1, 1, 64, 64);
    packed.compression = QENG_COMP_CCITT_G3;
    info.type = QENG_HDR_TYPE_INFO;
    flat.dimCount = 1;
    // Argument cases use the valid g1 header and header cases the valid factor 2, so one thing is
    // wrong at a time. A factor of 0 gets the same text as a missing one, while -2 is reported as
    // no power of two.
    struct Refusal {
        const char* what;
        std::vector<QEngHeaderStruct*> headers;
        Args args;
        const char* message;
    } cases[] = {
        {"reduce missing", {hs(g1)}, Args(), "QE-02: QEngSubsample: A valid reduction factor must be given."},
        {"reduce 0",
         {hs(g1)},
         Args().ints("reduce:i", {0}),
         "QE-02: QEngSubsample: A valid reduction factor must be given."},
        {"reduce 3",
         {hs(g1)},
         Args().ints("reduce:i", {3}),
         "QE-02: QEngSubsample: Reduce must be a power of two between 2 and 128."},
        {"reduce 256",
         {hs(g1)},
         Args().ints("reduce:i", {256}),
         "QE-02: QEngSubsample: Reduce must be a power of two between 2 and 128."},
        {"reduce -2",
         {hs(g1)},
         Args().ints("reduce:i", {-2}),
         "QE-02: QEngSubsample: Reduce must be a power of two between 2 and 128."},
        {"no header", {}, Args().ints("reduce:i", {2}), "QE-120: QEngSubsample:  Requires input headers."},
        {"two headers",
         {hs(g1), hs(g1)},
         Args().ints("reduce:i", {2}),
         "QE-120: QEngSubsample:  Expected 1 headers but got 2."},
        {"Info header", {hs(info)}, Args().ints("reduce:i", {2}), "QE-04: QEngSubsample: Expected an image."},
        {"one dimension",
         {hs(flat)},
         Args().ints("reduce:i", {2}),
         "QE-04: QEngSubsample: Expected two-dimensional image."},
        {"8 bits",
         {hs(g8)},
         Args().ints("reduce:i", {2}),
         "QE-04: QEngSubsample: Input image must be a 1bit/pixel grayscale image."},
        {"two parts",
         {hs(two)},
         Args().ints("reduce:i", {2}),
         "QE-04: QEngSubsample: Input image must be a 1bit/pixel grayscale image."},
        {"compressed",
         {hs(packed)},
         Args().ints("reduce:i", {2}),
         "QE-04: QEngSubsample: Input image must be uncompressed."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Input> inputs;
        // The inputs carry no data, as the refusal has to come from init, before any line is read.
        for (QEngHeaderStruct* h : c.headers) inputs.push_back(Input{h, {}});
        const Outcome o = run(Op("subsample", c.args), inputs, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

TEST_F(Subsample, AllocationWalk) {
    for (int n : {2, 4, 8, 32}) {
        SCOPED_TRACE(n);
        // Both sizes leave a remainder again and give at least two output rows: n = 8 makes 41 x
        // 19, which is two rows of blocks and 3 lines over.
        QEngGenericHeader h = raster(1, 1, 3 * unsigned(n) + 17, 2 * unsigned(n) + 3);
        const Bytes in = random_bits(line_bytes(h) * h.dims[1], 4, unsigned(n));
        const Walk w = walk_allocations(subsample(n), {Input{hs(h), in}}, 7);
        EXPECT_TRUE(w.completed);
        // Without this the walk could pass without a single allocation having failed.
        EXPECT_GT(w.failed, 0);
    }
}

}  // namespace
