// reduce through the operation test kit: 8 and 16 bits, image, mask and extra parts,
// padded lines, block sizes and every mode against the NumPy model (reduce_model.py), fed
// whole, by 1, 7 and odd line counts so that blocks span chunks, each ending on a chunk
// marked last; the description's edge cases, the 16-bit sums of a large block, the
// refusals and the allocation walk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_layout.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

// The default mode of -1 leaves the "mode" argument out altogether, so reduce falls back on its
// own default; 0 and above are passed as they are, which lets EdgeCases hand over 4 to see it
// refused.
Op reduce_op(int n, int m, int mode = -1) {
    Args a;
    a.ints("by:ii", {n, m});
    if (mode >= 0) a.ints("mode:i", {mode});
    return Op("reduce", a);
}

class Reduce : public EngineTest {};

// Builds all cases first, has the model judge them in one run, then runs reduce on each. Every
// combination has 29 lines, so blocks 2, 3, 4 or 10 lines high leave lines over at the bottom. The
// two skips below bring the matrix to 408 cases: 44 for each set with one image part and 14 for
// the three-part set, times two depths and two alignments.
TEST_F(Reduce, DepthsPartsBlocksAndModesAgainstNumPy) {
    struct PartsOf {
        unsigned image, mask, extra;
    };
    // Three image parts and one each of image, mask and extra have the same line layout, so what
    // differs between them is only how the header labels the parts.
    const PartsOf part_sets[] = {{1, 0, 0}, {3, 0, 0}, {1, 1, 1}};
    // Blocks eight wide also on a line of many vector steps with a tail.
    const std::pair<int, int> blocks[] = {{2, 2}, {3, 5}, {1, 4}, {7, 1}, {0, 0}, {40, 3}, {10, 10}, {8, 1}, {8, 3}};
    // Three lists filled in step: entry k of each belongs to the same case, and the loop over the
    // judged cases relies on that.
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    std::vector<Op> ops;
    unsigned seed = 0;
    for (unsigned bits : {8u, 16u})
        for (const PartsOf& p : part_sets)
            for (unsigned align : {0u, 4u})
                for (const auto& by : blocks)
                    for (unsigned width : {37u, 301u})
                        for (int mode = 0; mode < 4; ++mode) {
                            // With three image parts, modes 1 to 3 run only for the 2 x 2 block;
                            // mode 0 still runs for every block.
                            if (p.image == 3 && mode != 0 && by.first != 2) continue;
                            // The 301-pixel width is kept for the blocks eight wide, 8 x 1 and 8 x
                            // 3; other blocks run at 37 only.
                            if (width != 37 && by.first != 8) continue;
                            // The raster is made with the total number of parts, then the three
                            // counts divide them up; their sum has to stay that total or the
                            // header no longer describes its lines.
                            QEngGenericHeader h =
                                raster(bits, p.image + p.mask + p.extra, width, 29, QENG_INTERLEAVE_SCANLINE, align);
                            h.imageParts = p.image;
                            h.maskParts = p.mask;
                            h.extraParts = p.extra;
                            Case c;
                            c.set("name", std::to_string(bits) + " bits, parts " + std::to_string(p.image) + "+" +
                                              std::to_string(p.mask) + "+" + std::to_string(p.extra) + ", align " +
                                              std::to_string(align) + ", width " + std::to_string(width) + ", by " +
                                              std::to_string(by.first) + " " +
                                              std::to_string(by.second) + ", mode " + std::to_string(mode));
                            c.set("bits", long(bits));
                            c.set("parts", std::vector<long>{long(p.image), long(p.mask), long(p.extra)});
                            c.set("width", long(width));
                            c.set("height", 29L);
                            // The model gets the real line length because it can exceed the
                            // pixels' bytes when align is 4.
                            c.set("in_bpl", long(h.bytesPerLine[0]));
                            c.set("by", std::vector<long>{by.first, by.second});
                            c.set("mode", long(mode));
                            // Random bytes fill the padding too, so an operation that took padding
                            // for pixels would differ from the model.
                            c.put("in", scaletest::random_bytes(line_bytes(h) * 29, ++seed));
                            cases.push_back(c);
                            headers.push_back(h);
                            ops.push_back(reduce_op(by.first, by.second, mode));
                        }
    const std::vector<Case> judged = scaletest::judged_by("tests/imgforge/ops/geometry/reduce_model.py", cases);
    // A model that fails or drops a case must stop the test here, since the loop below indexes
    // headers and ops by position in the judged list.
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const Case& c = judged[k];
        SCOPED_TRACE(c.name());
        // Input and expected rows both come from the judged case. The outcome returned is used for
        // the header checks that follow.
        const Outcome o = expect_feeds(ops[k], {Input{hs(headers[k]), c.bytes("in")}}, c.bytes("out"));
        ASSERT_TRUE(o.ok()) << o.message;
        const QEngGenericHeader& out = o.header();
        EXPECT_EQ(long(out.dims[0]), c.number("out_w"));
        EXPECT_EQ(long(out.dims[1]), c.number("out_h"));
        // Output lines are expected packed, whatever the alignment of the input.
        const std::size_t line = std::size_t(c.number("out_w")) * (c.number("bits") / 8);
        EXPECT_EQ(out.bytesPerLine[0], line);
        // The smallest chunk is one line of all parts and the preferred one is 32 of those: an
        // 18-byte line in three parts gives 54 and 1728 bytes.
        EXPECT_EQ(out.minimumChunk, line * (headers[k].imageParts + headers[k].maskParts + headers[k].extraParts));
        EXPECT_EQ(out.preferredChunk, 32 * out.minimumChunk);
        EXPECT_TRUE(o.outputs[0].ended);
    }
}

TEST_F(Reduce, EdgeCases) {
    QEngGenericHeader block = raster(8, 1, 2, 2);
    // Indexed by mode for the block 10 20 over 30 40: mode 0 is the mean, 100 / 4 = 25, modes 1
    // and 3 give 40 and mode 2 gives 10. Feeding one line at a time splits the block over two
    // chunks.
    const int want[] = {25, 40, 10, 40};
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        const Outcome o = run(reduce_op(2, 2, mode), Input{hs(block), Bytes{10, 20, 30, 40}}, 1);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.rows(), Bytes{static_cast<unsigned char>(want[mode])});
    }
    // Mode 4 is refused.
    Outcome o = run(reduce_op(2, 2, 4), Input{hs(block), {}}, 0);
    // The refusal comes at init, before any line is read, so the input can be empty.
    EXPECT_EQ(o.init, -1);
    EXPECT_EQ(o.message, "QE-02: Illegal mode 4");

    // A 16-bit 300 x 300 block of 65535: its sum passes 32 bits, its mean is 65535; the
    // chunk that completes the output is marked last.
    QEngGenericHeader deep = raster(16, 1, 300, 300);
    // The sum is 90000 x 65535 = 5898150000; wrapped to 32 bits it would be 1603182704 and the
    // mean 17813. Chunks of 64 lines make the sum carry over five chunks.
    o = run(reduce_op(300, 300), Input{hs(deep), Bytes(300 * 300 * 2, 0xff)}, 64);
    ASSERT_TRUE(o.ok()) << o.message;
    // The inner parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(o.rows(), (Bytes{0xff, 0xff}));
    EXPECT_TRUE(o.outputs[0].ended);
    EXPECT_NE(o.outputs[0].last_flags & QENG_CHUNK_LAST, 0);

    // A 5 x 5 image by 10 10: one output pixel, from a 1 x 1 block at the top left.
    QEngGenericHeader small = raster(8, 1, 5, 5);
    Bytes rows(25);
    for (std::size_t i = 0; i < 25; ++i) rows[i] = static_cast<unsigned char>(i + 1);
    o = run(reduce_op(10, 10), Input{hs(small), rows}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.header().dims[0], 1u);
    EXPECT_EQ(o.header().dims[1], 1u);
    // The samples run from 1 to 25, so a mean over the whole image would be 13, not 1.
    EXPECT_EQ(o.rows(), Bytes{1});
}

// Each header breaks one rule and is otherwise a plain 10 x 10 raster, so the message shows which
// check refused it. Argument lists are built by hand here to tell a missing "input" argument from
// a list that holds no header.
TEST_F(Reduce, Refusals) {
    QEngGenericHeader g1 = raster(1, 1, 10, 10), info = raster(8, 1, 10, 10),
                      pixel = raster(8, 3, 10, 10, QENG_INTERLEAVE_PIXEL);
    QEngGenericHeader flat = raster(8, 1, 10, 10);
    info.type = QENG_HDR_TYPE_INFO;
    flat.dims[0] = 0;
    // Header lists end with a null pointer; this one holds nothing but that end.
    QEngHeaderStruct* none[] = {nullptr};
    QEngHeaderStruct* list_g1[] = {hs(g1), nullptr};
    QEngHeaderStruct* list_info[] = {hs(info), nullptr};
    QEngHeaderStruct* list_pixel[] = {hs(pixel), nullptr};
    QEngHeaderStruct* list_flat[] = {hs(flat), nullptr};
    // The words carry the address of the caller's array, not a copy of it, so the lists above must
    // live until the calls are made. The 0 closes the argument, and "by" is added so that nothing
    // else is missing.
    const auto with_input = [](QEngHeaderStruct** list) {
        return Args(Words{reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0})
            .ints("by:ii", {2, 2});
    };
    struct Refusal {
        const char* what;
        Args args;
        const char* message;
    } cases[] = {
        {"no input", Args().ints("by:ii", {2, 2}), "Did not receive an input header"},
        {"empty list", with_input(none), "Received an invalid input header"},
        {"Info header", with_input(list_info), "Image is non-QEngine type"},
        {"no pixels", with_input(list_flat), "QE-04: Expected two-dimensional image"},
        {"1 bit", with_input(list_g1), "QE-04: Image must be 8 or 16 bits a sample"},
        {"pixel interleave", with_input(list_pixel), "QE-04: Image must be in scanline interleave"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngState* st = nullptr;
        Words argv = c.args.words();
        // The words taken from Args have no end mark of their own, so it is added before the
        // direct call.
        argv.push_back(QENG_ARGV_END);
        EXPECT_EQ(QEngCallInitByName("reduce", argv.data(), &st), -1);
        // A failed init still hands back a state: it holds the message and has to be ended like
        // that of a successful call.
        ASSERT_NE(st, nullptr);
        EXPECT_STREQ(QEngGetErrorMsg(st), c.message);
        QEngCallEnd(st);
    }
}

// The sizes leave remainders everywhere: 23 pixels by 3 leave 2, 17 lines by 2 leave 1, and chunks
// of 7 lines cut through a block, so the walk also passes through the code that carries a block
// between chunks.
TEST_F(Reduce, AllocationWalk) {
    for (unsigned bits : {8u, 16u}) {
        SCOPED_TRACE(bits);
        QEngGenericHeader h = raster(bits, 3, 23, 17);
        h.imageParts = 1;
        h.maskParts = 1;
        h.extraParts = 1;
        const Bytes in = scaletest::random_bytes(line_bytes(h) * 17, bits);
        const Walk w = walk_allocations(reduce_op(3, 2), {Input{hs(h), in}}, 7);
        EXPECT_TRUE(w.completed);
        // Without at least one allocation made to fail, a completed walk would prove nothing.
        EXPECT_GT(w.failed, 0);
    }
}

}  // namespace
