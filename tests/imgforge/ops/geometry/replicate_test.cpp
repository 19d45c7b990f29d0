// replicate through the operation test kit: tilings at 1, 8 and 16 bits and of several
// parts against the NumPy tile, mirror and roll model (replicate_model.py), fed whole and
// in odd chunks; shifts beyond twice the width; the run stops after its bands with the
// last one marked; "by" 1 1 gives the input line for line; the descriptor's pipeline under
// qerun; its refusals and allocation failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optest.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

class Replicate : public EngineTest {};

// An 8-bit wedge: rises across, steps down.
Bytes wedge(unsigned w, unsigned h) {
    Bytes b(std::size_t(w) * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) b[std::size_t(y) * w + x] = static_cast<unsigned char>(x * 255 / (w - 1) ^ y);
    return b;
}

struct TileCase {
    const char* what;
    unsigned bits, parts, w, h;
    int x, y;
    const char* shift_kind;  // "", "shift" or "fshift"
    double shift;
    long model_shift;        // pixels per band within 0 .. 2w - 1
    bool xflip, yflip;
};

TEST_F(Replicate, AgreesWithNumPy) {
    static double fshift = 0;
    const TileCase tiles[] = {
        {"wedge by 8 4, shift 32, xflip, yflip", 8, 1, 64, 64, 8, 4, "shift", 32, 32, true, true},
        {"wedge by 3 3, shift W alternates", 8, 1, 64, 20, 3, 3, "shift", 64, 64, false, false},
        {"wedge by 3 5, fshift 0.25 gives 16", 8, 1, 64, 9, 3, 5, "fshift", 0.25, 16, false, false},
        {"shift -5 rolls left", 8, 1, 30, 7, 4, 3, "shift", -5, 55, true, false},
        {"shift 1000 beyond 2W", 8, 1, 30, 7, 2, 4, "shift", 1000, 1000 % 60, false, true},
        {"three parts, xflip, shift 7", 8, 3, 37, 11, 3, 2, "shift", 7, 7, true, false},
        {"1 bit xflip reverses pixels", 1, 1, 48, 6, 3, 2, "shift", 16, 16, true, true},
        {"16 bit xflip keeps sample bytes", 16, 1, 21, 5, 3, 3, "shift", 5, 5, true, false},
        // Mirrors made eight bytes a step: lines of one or more steps and a rest.
        {"1 bit xflip, 72 wide", 1, 1, 72, 4, 3, 2, "shift", 8, 8, true, false},
        {"1 bit xflip, 136 wide", 1, 1, 136, 3, 2, 2, "shift", 0, 0, true, true},
        {"8 bit xflip, 69 wide", 8, 1, 69, 3, 2, 2, "shift", 0, 0, true, false},
        {"16 bit xflip, 35 wide", 16, 1, 35, 3, 2, 1, "shift", 0, 0, true, false},
        // Lines long enough for the vector unit's mirror, with a rest.
        {"1 bit xflip, 520 wide", 1, 1, 520, 3, 2, 2, "shift", 24, 24, true, false},
        {"8 bit xflip, 203 wide", 8, 1, 203, 3, 3, 2, "shift", 0, 0, true, true},
        {"16 bit xflip, 77 wide", 16, 1, 77, 3, 2, 2, "shift", 3, 3, true, false},
        // Shifts that leave no room for a whole period after the pattern begins again (one or
        // two copies under "xflip"), and one with room for it at 16 bits past a vector.
        {"one copy, xflip, shift 9", 8, 1, 70, 5, 1, 3, "shift", 9, 9, true, true},
        {"two copies, xflip, shift 75", 8, 1, 70, 4, 2, 3, "shift", 75, 75, true, false},
        {"16 bit by 5, xflip, shift 40", 16, 1, 100, 4, 5, 3, "shift", 40, 40, true, true},
        // A single band is tiled straight from the input, keeping no store.
        {"one band, three parts, xflip, yflip", 8, 3, 37, 6, 3, 1, "shift", 5, 5, true, true},
        // One copy across: the first band shows the input's lines, the store keeps them.
        {"one copy, three parts, xflip, shift 3", 8, 3, 37, 5, 1, 2, "shift", 3, 3, true, false},
    };
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    unsigned seed = 0;
    for (const TileCase& t : tiles) {
        QEngGenericHeader h = raster(t.bits, t.parts, t.w, t.h);
        Case c;
        c.set("name", t.what);
        c.set("w", long(t.w));
        c.set("h", long(t.h));
        c.set("parts", long(t.parts));
        c.set("bits", long(t.bits));
        c.set("by", std::vector<long>{t.x, t.y});
        c.set("shift", t.model_shift);
        c.set("xflip", long(t.xflip));
        c.set("yflip", long(t.yflip));
        c.put("in", t.bits == 8 && t.parts == 1 ? wedge(t.w, t.h)
                                                : scaletest::random_bytes(line_bytes(h) * t.h, ++seed));
        cases.push_back(c);
        headers.push_back(h);
    }
    const std::vector<Case> judged = scaletest::judged_by("tests/imgforge/ops/geometry/replicate_model.py", cases);
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const TileCase& t = tiles[k];
        SCOPED_TRACE(t.what);
        Args a;
        a.ints("by:ii", {t.x, t.y});
        if (std::string(t.shift_kind) == "shift") a.ints("shift:i", {int(t.shift)});
        if (std::string(t.shift_kind) == "fshift") {
            fshift = t.shift;
            a.raw({reinterpret_cast<QEngWord>("fshift:f"), reinterpret_cast<QEngWord>(&fshift), 0});
        }
        if (t.xflip) a.flag("xflip:");
        if (t.yflip) a.flag("yflip:");
        const Outcome o = expect_feeds(Op("replicate", a), {Input{hs(headers[k]), judged[k].bytes("in")}},
                                       judged[k].bytes("out"));
        EXPECT_EQ(o.header().dims[0], t.w * unsigned(t.x));
        EXPECT_EQ(o.header().dims[1], t.h * unsigned(t.y));
        EXPECT_EQ(o.header().bytesPerLine[0], line_bytes(headers[k]) / t.parts * unsigned(t.x));
    }
}

// The run ends by itself: y bands of H lines, the chunk that completes them marked last,
// and calls after it give nothing more.
TEST_F(Replicate, StopsAfterItsBandsWithTheLastMarked) {
    QEngGenericHeader h = raster(8, 1, 16, 10);
    const Bytes in = wedge(16, 10);
    for (std::size_t feed : {std::size_t(0), std::size_t(3)}) {
        for (int y : {1, 5}) {
            SCOPED_TRACE("feed " + std::to_string(feed) + ", y " + std::to_string(y));
            const Outcome o = run(Op("replicate", Args().ints("by:ii", {2, y})), Input{hs(h), in}, feed);
            ASSERT_TRUE(o.ok()) << o.message;
            ASSERT_EQ(o.outputs.size(), 1u);
            EXPECT_TRUE(o.outputs[0].ended);
            EXPECT_EQ(o.outputs[0].lines, 10 * y);
            EXPECT_NE(o.outputs[0].last_flags & QENG_CHUNK_LAST, 0);
            // One call per input chunk, one per further band: no call was wasted.
            const std::size_t input_calls = feed == 0 ? 1 : (10 + feed - 1) / feed;
            EXPECT_EQ(o.codes.size(), input_calls + std::size_t(y - 1));
        }
    }
}

// A 1-bit line of 15 pixels tiles by its whole bytes (8 pixels a copy); a shift of 1 starts
// the second band a byte into the pair (line, mirror) and stays inside it.
TEST_F(Replicate, LinesThatDoNotFillTheirBytesTileByWholeBytes) {
    QEngGenericHeader h = raster(1, 1, 15, 2);
    ASSERT_EQ(line_bytes(h), 2u);
    const Bytes in = {0xC1, 0xFE, 0x0F, 0x80};
    const Outcome o = run(Op("replicate", Args().ints("by:ii", {3, 2}).ints("shift:i", {1}).flag("xflip:")),
                          Input{hs(h), in}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.header().dims[0], 24u);
    EXPECT_EQ(o.header().bytesPerLine[0], 3u);
    const Bytes want = {0xC1, 0x83, 0xC1, 0x0F, 0xF0, 0x0F,   // band 1: line, mirror, line
                        0x83, 0xC1, 0x83, 0xF0, 0x0F, 0xF0};  // band 2: mirror, line, mirror
    EXPECT_EQ(first_difference(o.rows(), want), "");
    // One copy across is still cut to its whole bytes: the input's lines are not shown.
    const Outcome one = run(Op("replicate", Args().ints("by:ii", {1, 1})), Input{hs(h), in}, 0);
    ASSERT_TRUE(one.ok()) << one.message;
    EXPECT_EQ(one.header().bytesPerLine[0], 1u);
    EXPECT_EQ(first_difference(one.rows(), Bytes{0xC1, 0x0F}), "");
}

TEST_F(Replicate, ByOneOneIsTheInputLineForLine) {
    QEngGenericHeader h = raster(8, 2, 23, 9);
    const Bytes in = scaletest::random_bytes(line_bytes(h) * 9, 3);
    expect_feeds(Op("replicate"), {Input{hs(h), in}}, in);
    const Outcome o = run(Op("replicate", Args().ints("by:ii", {1, 1})), Input{hs(h), in}, 1);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.outputs[0].chunk_bytes, std::vector<std::size_t>(9, line_bytes(h)));
}

TEST_F(Replicate, Refusals) {
    QEngGenericHeader g8 = raster(8, 1, 20, 10), pixel = raster(8, 3, 20, 10, QENG_INTERLEAVE_PIXEL);
    QEngGenericHeader flat = raster(8, 1, 20, 10);
    flat.dims[1] = 0;
    struct Refusal {
        const char* what;
        std::vector<QEngHeaderStruct*> headers;
        Args args;
        const char* message;
    } cases[] = {
        {"x 0", {hs(g8)}, Args().ints("by:ii", {0, 2}), "QE-02: QEngReplicate: x replicateion factor must be 1 or greater."},
        {"y -1", {hs(g8)}, Args().ints("by:ii", {2, -1}), "QE-02: QEngReplicate: y replicateion factor must be 1 or greater."},
        {"two headers", {hs(g8), hs(g8)}, Args(), "QE-120: QEngReplicate:  Expected 1 headers but got 2."},
        {"pixel interleave", {hs(pixel)}, Args(), "QE-04: QEngReplicate: Needs scanline interleave"},
        {"no lines", {hs(flat)}, Args(), "QE-04: QEngReplicate: Expected a two-dimensional image."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Input> inputs;
        for (QEngHeaderStruct* h : c.headers) inputs.push_back(Input{h, {}});
        const Outcome o = run(Op("replicate", c.args), inputs, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    // No header list at all.
    QEngState* st = nullptr;
    Words argv = {QENG_ARGV_END};
    EXPECT_EQ(QEngCallInitByName("replicate", argv.data(), &st), -1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-120: QEngReplicate:  Requires input headers.");
    QEngCallEnd(st);
}

// An image that ends before its height is an error, not an endless wait.
TEST_F(Replicate, ShortImageFails) {
    QEngGenericHeader h = raster(8, 1, 8, 10);
    const Outcome o = run(Op("replicate", Args().ints("by:ii", {2, 2})), Input{hs(h), Bytes(8 * 4, 1)}, 0);
    EXPECT_EQ(o.process, 0);
    EXPECT_EQ(o.message, "QE-121: QEngReplicate: The image ended after 4 of its 10 lines.");
}

// The descriptor's own pipeline, whose checksum was fixed before this operation was
// written: pattern's wedge, tiled 8 by 4 with shift, mirror and flip, under qerun.
TEST(ReplicateSelfTest, DescriptorPipelinePassesUnderQerun) {
    std::string out;
    EXPECT_EQ(testsupport::run(std::string("QE_DATA_PATH= ") + QERUN_PATH +
                                   " pattern -wedge 0 0 0 255 255 255 127 0 255 255 127 0 -dimension 64 64 : replicate "
                                   "-by 8 4 -shift 32 -xflip -yflip : crc -expect 46912 2>&1",
                               &out),
              0)
        << out;
    EXPECT_NE(out.find("Got expected CRC of 46912"), std::string::npos) << out;
}

TEST_F(Replicate, AllocationFailures) {
    QEngGenericHeader h = raster(8, 2, 12, 5);
    walk_allocations(Op("replicate", Args().ints("by:ii", {3, 2}).ints("shift:i", {5}).flag("xflip:")),
                     {Input{hs(h), scaletest::random_bytes(line_bytes(h) * 5, 8)}}, 2);
}

}  // namespace
