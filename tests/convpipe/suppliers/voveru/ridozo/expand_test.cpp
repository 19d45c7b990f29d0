// Enlarging by replication, bilevel expansion along one axis and to a reference, and grey
// minimum and maximum halving, judged by NumPy (expand_model.py) on sources whose frames
// hold random bits, so a pixel read from outside the image shows; netpbm's pamenlarge
// judges the bilevel enlargement. Then the words the tables give, the geometry, the
// refusals and every allocation failure.
#include "pixr_expand.h"
#include "pixr_ops.h"
#include "ipw_state.h"

#include "alloc_walk.h"
#include "raster_pixels.h"
#include "../subsample_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using rastertest::body;
using rastertest::pixels;
using subsample_test::ModelBatch;

// Resolution is 16.16 fixed point, so 300 << 16 is 300. The frame is 32 pixels wide, which takes
// exactly depth words of 32 bits on each row. Three channels get colour model 1, a single one 5.
Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t depth, int channels = 1,
           int32_t res = 300 << 16) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreate(st, w, h, depth, res, res, 32, channels, channels == 3 ? 1 : 5, nullptr, &p), 0);
    return p;
}

// Each part that varies goes into the name, so cases of one batch do not share files: three
// channels of 8 bits, 7 x 5, by 4 give rep_d8c3_7x5_f4, and callers append the channel number.
std::string case_name(const char* kind, int32_t depth, int channels, int32_t w, int32_t h, int32_t f) {
    return std::string(kind) + "_d" + std::to_string(depth) + "c" + std::to_string(channels) + "_" +
           std::to_string(w) + "x" + std::to_string(h) + "_f" + std::to_string(f);
}

// ---- Replication ----

TEST(PixrExpand, EqualsNumpyRepeatAtEveryDepthFactorAndChannelCount) {
    State s;
    std::mt19937 rng(5);
    ModelBatch batch("expand_model.py");
    for (auto [depth, channels] : {std::pair{1, 1}, {2, 1}, {4, 1}, {8, 1}, {4, 3}, {8, 3}})
        for (auto [w, h] : {std::pair{1, 1}, {7, 5}, {33, 3}, {37, 9}})
            for (int32_t f : {2, 4, 8, 16, 32}) {
                Pixr* src = make(s.st, w, h, depth, channels);
                // The frame gets random bits as well, so a replication that reads past the row's
                // end puts wrong pixels into the result.
                subsample_test::fill_random(src, rng);
                Pixr* dst = nullptr;
                ASSERT_EQ(pixrExpand(s.st, src, f, &dst), 0);
                for (int c = 0; c < channels; ++c) {
                    const PixrBody& d = body(dst, c);
                    const std::string name = case_name("rep", depth, channels, w, h, f) + "_" + std::to_string(c);
                    EXPECT_EQ(d.width, f * w) << name;
                    EXPECT_EQ(d.height, f * h) << name;
                    EXPECT_EQ(d.depth, depth) << name;
                    // Resolution grows with the factor, so the printed size stays the same. The
                    // largest value, 9600 << 16, still fits a signed 32-bit number.
                    EXPECT_EQ(d.xResolution, f * (300 << 16)) << name;
                    EXPECT_EQ(d.yResolution, f * (300 << 16)) << name;
                    batch.add(name, "repeat", std::to_string(f), body(src, c), pixels(d));
                }
                EXPECT_EQ(body(dst).colorModel, channels == 3 ? 1 : 5);
                pixrDestroy(s.st, &dst);
                pixrDestroy(s.st, &src);
            }
    // The loop itself checks geometry only; the pixels are compared with the model through this
    // call.
    batch.judge();
}

TEST(PixrExpand, BilevelEnlargementEqualsPamenlarge) {
    IMGF_REQUIRE_JUDGE("pamenlarge");
    State s;
    std::mt19937 rng(8);
    testsupport::TempDir dir;
    for (int32_t f : {2, 4, 8, 16, 32}) {
        // 45 pixels end inside the second 32-bit word, so the row's last word is only partly used.
        Pixr* src = make(s.st, 45, 7, 1);
        // Unlike fill_random this leaves the frame clear, and the frame check at the end of the
        // loop depends on that.
        rastertest::fill_image(src, rng);
        Pixr* dst = nullptr;
        ASSERT_EQ(pixrExpand(s.st, src, f, &dst), 0);
        rastertest::write_pbm(dir / "in.pbm", body(src));
        ASSERT_EQ(testsupport::run("pamenlarge " + std::to_string(f) + " " + (dir / "in.pbm").string() +
                                   " > " + (dir / "out.pbm").string()),
                  0);
        const rastertest::Pnm expect = rastertest::read_pnm(dir / "out.pbm");
        // Our result is written and read back through the same functions as the other file, so the
        // two byte arrays have the same layout.
        rastertest::write_pbm(dir / "ours.pbm", body(dst));
        const rastertest::Pnm ours = rastertest::read_pnm(dir / "ours.pbm");
        ASSERT_EQ(expect.magic, "P4") << f;
        EXPECT_EQ(ours.width, expect.width) << f;
        EXPECT_EQ(ours.height, expect.height) << f;
        EXPECT_EQ(ours.data, expect.data) << f;
        // The source's frame is clear, so nothing reaches the destination's.
        EXPECT_EQ(rastertest::dirty_frame_pixels(body(dst)), 0) << f;
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
}

TEST(PixrExpand, TableWordsAndGeometry) {
    State s;
    // Skips the left frame, 32 pixels or depth words, and returns the n words after it: at 4 bits
    // the image starts at word 4 of the row.
    auto first_words = [](const PixrBody& b, int32_t y, int n) {
        std::vector<uint32_t> v;
        for (int i = 0; i < n; ++i) v.push_back(rastertest::row_words(b, y)[1 * b.depth + i]);
        return v;
    };
    {  // 1 bit: 0b10110000 by 2 is 0b11001111 00000000 on both rows
        Pixr* src = make(s.st, 8, 1, 1);
        // Word 1 is the first image word at 1 bit, and the leftmost pixel is its highest bit, so
        // the eight pixels sit in the top byte.
        rastertest::row_words(body(src), 0)[1] = 0xB0000000u;
        Pixr* dst = nullptr;
        ASSERT_EQ(pixrExpand(s.st, src, 2, &dst), 0);
        // The image is 16 pixels wide, so comparing the whole word also demands that the 16 bits
        // beyond its right edge are 0.
        for (int32_t y : {0, 1}) EXPECT_EQ(first_words(body(dst), y, 1)[0], 0xCF000000u) << y;
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
    {  // 4 bits: pixels 3 and 10 by 4 give four 3s then four 10s
        Pixr* src = make(s.st, 2, 1, 4);
        // The two pixels become eight of 4 bits, which fill one word exactly.
        rastertest::put(body(src), 0, 0, 3);
        rastertest::put(body(src), 1, 0, 10);
        Pixr* dst = nullptr;
        ASSERT_EQ(pixrExpand(s.st, src, 4, &dst), 0);
        for (int32_t y = 0; y < 4; ++y) EXPECT_EQ(first_words(body(dst), y, 1)[0], 0x3333AAAAu) << y;
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
    {  // 8 bits by 16: four words of the pixel four times on sixteen rows
        Pixr* src = make(s.st, 1, 1, 8);
        rastertest::put(body(src), 0, 0, 0x5A);
        Pixr* dst = nullptr;
        // One pixel by 16 is 16 bytes, so the four words compared are the whole row; the frame
        // check shows that writing whole words did not run past it.
        ASSERT_EQ(pixrExpand(s.st, src, 16, &dst), 0);
        for (int32_t y = 0; y < 16; ++y)
            EXPECT_EQ(first_words(body(dst), y, 4), std::vector<uint32_t>(4, 0x5A5A5A5Au)) << y;
        EXPECT_EQ(rastertest::dirty_frame_pixels(body(dst)), 0);
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
    {  // 1 x 1 by 32: 32 x 32 copies, 32 times the resolution
        Pixr* src = make(s.st, 1, 1, 2, 1, 100 << 16);
        rastertest::put(body(src), 0, 0, 2);
        Pixr* dst = nullptr;
        // 32 is the largest factor, and at 2 bits a row of 32 pixels takes two words.
        ASSERT_EQ(pixrExpand(s.st, src, 32, &dst), 0);
        EXPECT_EQ(pixels(body(dst)), std::vector<unsigned char>(32 * 32, 2));
        EXPECT_EQ(body(dst).xResolution, 3200 << 16);
        EXPECT_EQ(rastertest::dirty_frame_pixels(body(dst)), 0);
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
}

TEST(PixrExpand, Refusals) {
    State s;
    Pixr* grey = make(s.st, 4, 4, 8);
    Pixr* dst = nullptr;
    // The factors accepted are 2, 4, 8, 16 and 32. 1 and 64 are powers of two as well but lie
    // outside that range.
    for (int32_t f : {0, 1, 3, 64}) {
        EXPECT_EQ(pixrExpand(s.st, grey, f, &dst), IPS_BAD_PARAMETER) << f;
        EXPECT_EQ(dst, nullptr);
    }
    EXPECT_EQ(pixrExpand(s.st, grey, 2, nullptr), IPW_NULL_POINTER);
    Pixr* deep = make(s.st, 4, 4, 16);  // passes the check, has no table
    EXPECT_EQ(pixrExpand(s.st, deep, 2, &dst), IPS_BAD_DEPTH);
    EXPECT_EQ(dst, nullptr);
    // A size past 2^31 - 1 is refused, not wrapped.
    body(grey).width = 0x7fffffff / 16;
    // The width is 134,217,727, and 32 times that is 4,294,967,264, which would wrap to -32 in 32
    // bits.
    EXPECT_EQ(pixrExpand(s.st, grey, 32, &dst), IPS_BAD_PARAMETER);
    // The raster was allocated for 4 pixels, so its true width is put back before it is destroyed.
    body(grey).width = 4;
    pixrDestroy(s.st, &deep);
    pixrDestroy(s.st, &grey);
}

// ---- One axis ----

TEST(PixrExpandBinaryAxis, EqualsNumpyRepeatAlongThatAxis) {
    State s;
    std::mt19937 rng(9);
    ModelBatch batch("expand_model.py");
    // The widths lie on both sides of the word limits at 32 and 64, so the last word is full,
    // nearly full or holds a single pixel.
    for (int32_t w : {1, 7, 31, 32, 33, 64, 65, 100, 130})
        for (int32_t f : {2, 4, 8, 16})
            for (bool vertical : {true, false}) {
                Pixr* src = make(s.st, w, 5, 1);
                subsample_test::fill_random(src, rng);
                Pixr* dst = nullptr;
                ASSERT_EQ((vertical ? pixrExpandBinaryVertical : pixrExpandBinaryHorizontal)(s.st, src, f, &dst), 0);
                const PixrBody& d = body(dst);
                EXPECT_EQ(d.width, vertical ? w : f * w);
                EXPECT_EQ(d.height, vertical ? 5 * f : 5);
                // Only the resolution along the enlarged axis grows; the other stays at 300.
                EXPECT_EQ(d.xResolution, vertical ? 300 << 16 : f * (300 << 16));
                EXPECT_EQ(d.yResolution, vertical ? f * (300 << 16) : 300 << 16);
                batch.add(case_name(vertical ? "v" : "h", 1, 1, w, 5, f), vertical ? "vrep" : "hrep",
                          std::to_string(f), body(src), pixels(d));
                pixrDestroy(s.st, &dst);
                pixrDestroy(s.st, &src);
            }
    batch.judge();
    Pixr* src = make(s.st, 8, 8, 1);
    Pixr* dst = nullptr;
    // One axis alone stops at 16, although pixrExpand accepts 32.
    EXPECT_EQ(pixrExpandBinaryVertical(s.st, src, 32, &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrExpandBinaryHorizontal(s.st, src, 3, &dst), IPS_BAD_PARAMETER);
    Pixr* grey = make(s.st, 8, 8, 8);
    // A raster that is not bilevel gives this code, not IPS_BAD_PARAMETER. The null check below
    // covers the three refusals together.
    EXPECT_EQ(pixrExpandBinaryVertical(s.st, grey, 2, &dst), 1001);
    EXPECT_EQ(dst, nullptr);
    pixrDestroy(s.st, &grey);
    pixrDestroy(s.st, &src);
}

// ---- To a reference ----

TEST(PixrExpandBinaryToMatch, EqualsNumpyReferenceAndRepeatedMask) {
    struct Case { int32_t rw, rh, sw, sh; };
    // The factors may differ by axis: 64 x 64 from 32 x 2 needs 2 across and 32 down. They need
    // not fit exactly either: 101 from 25 and 97 from 3 leave one pixel over after 4 and 32.
    const Case cases[] = {{100, 100, 25, 25}, {101, 100, 25, 25}, {100, 100, 50, 25},
                          {100, 100, 100, 100}, {70, 33, 35, 33}, {64, 64, 32, 2},
                          {130, 90, 65, 45}, {160, 48, 10, 3}, {97, 97, 3, 3}, {33, 130, 33, 65}};
    State s;
    std::mt19937 rng(12);
    ModelBatch batch("expand_model.py");
    for (const Case& c : cases)
        for (bool in_place : {false, true}) {
            Pixr* ref = make(s.st, c.rw, c.rh, 1);
            Pixr* orig = make(s.st, c.rw, c.rh, 1);
            Pixr* small = make(s.st, c.sw, c.sh, 1);
            // A copy of the generator at this point gives orig the same bits as ref. The in-place
            // call overwrites ref, so the model needs orig as its input.
            std::mt19937 same = rng;
            rastertest::fill_image(ref, rng);
            rastertest::fill_image(orig, same);
            rastertest::fill_image(small, rng);
            const std::string name = "m" + std::to_string(c.rw) + "x" + std::to_string(c.rh) + "_" +
                                     std::to_string(c.sw) + "x" + std::to_string(c.sh) + (in_place ? "i" : "");
            // add takes a single source raster, so the small one goes into the batch directory
            // under the case's name, before the model runs.
            testsupport::write_file(batch.dir() / (name + ".small"), pixels(body(small)));
            Pixr* dst = in_place ? ref : nullptr;
            ASSERT_EQ(pixrExpandBinaryToMatch(s.st, ref, small, &dst), 0) << name;
            EXPECT_EQ(body(dst).width, c.rw);
            EXPECT_EQ(body(dst).height, c.rh);
            batch.add(name, "match", std::to_string(c.sw) + " " + std::to_string(c.sh), body(orig),
                      pixels(body(dst)));
            // In place, dst and ref are one raster, and destroying both would release it twice.
            if (!in_place) pixrDestroy(s.st, &dst);
            pixrDestroy(s.st, &small);
            pixrDestroy(s.st, &orig);
            pixrDestroy(s.st, &ref);
        }
    batch.judge();
}

TEST(PixrExpandBinaryToMatch, RefusesSizesNoFactorFits) {
    State s;
    Pixr* ref = make(s.st, 100, 100, 1);
    Pixr* dst = nullptr;
    // 100 / 30 is 3 and no power of two; 25 x 30 fits across (4) but not down; 1 would need 100,
    // past the largest factor; 200 is wider than the reference.
    for (auto [w, h] : {std::pair{30, 30}, {25, 30}, {1, 100}, {200, 100}}) {
        Pixr* small = make(s.st, w, h, 1);
        EXPECT_EQ(pixrExpandBinaryToMatch(s.st, ref, small, &dst), IPW_BAD_DIMENSIONS) << w << "x" << h;
        EXPECT_EQ(dst, nullptr);
        pixrDestroy(s.st, &small);
    }
    // A one-axis pre-enlargement of 32 (factors 32 and 1) is refused.
    Pixr* thin = make(s.st, 3, 100, 1);
    // This is the code the one-axis functions give for a factor of 32, and it differs from the
    // IPW_BAD_DIMENSIONS of the sizes above.
    EXPECT_EQ(pixrExpandBinaryToMatch(s.st, ref, thin, &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(dst, nullptr);
    pixrDestroy(s.st, &thin);
    pixrDestroy(s.st, &ref);
}

TEST(PixrExpandBinaryToMatch, FreesItsIntermediatesOnEveryAllocationFailure) {
    // 24 x 6: factors 8 and 32, so a one-axis enlargement first; 6 x 6: 32 both ways, the
    // pre-enlargement by 4.
    for (auto [sw, sh] : {std::pair{24, 6}, {6, 6}}) {
        SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh));
        State outer;  // the small raster lives outside the walk's allocators
        Pixr* small = make(outer.st, sw, sh, 1);
        // The reference is made on the walk's own state, while small belongs to outer and survives
        // each attempt, so only the reference and what the call allocates are at stake.
        rastertest::expect_clean_allocation_failures(
            40, [](IPWState* st) { return make(st, 192, 192, 1); },
            [&](IPWState* st, Pixr* ref, Pixr** dst) { return pixrExpandBinaryToMatch(st, ref, small, dst); });
        pixrDestroy(outer.st, &small);
    }
}

// ---- Grey halving ----

TEST(PixrReduceGray, EqualsNumpyBlockCascades) {
    State s;
    std::mt19937 rng(4);
    ModelBatch batch("expand_model.py");
    for (auto [depth, channels] : {std::pair{4, 1}, {8, 1}, {4, 3}, {8, 3}})
        for (auto [w, h] : {std::pair{16, 16}, {37, 21}, {130, 67}, {9, 40}})
            for (int32_t n = 1; n <= 4; ++n) {
                // Each stage halves both sides, and a side of 0 is no raster. Only 9 x 40 with
                // four stages is skipped: 9 >> 4 is 0.
                if ((w >> n) == 0 || (h >> n) == 0) continue;
                int32_t m[4];
                std::string modes;
                // Four modes are drawn whatever n is, so the random sequence advances evenly; the
                // call ignores those past the first n.
                for (int32_t& v : m) {
                    v = static_cast<int32_t>(rng() & 1);
                    modes += std::to_string(v) + " ";
                }
                Pixr* src = make(s.st, w, h, depth, channels);
                subsample_test::fill_random(src, rng);
                Pixr* dst = nullptr;
                ASSERT_EQ(pixrReduceGray(s.st, src, n, m[0], m[1], m[2], m[3], &dst), 0);
                // Keeps the first n modes without the trailing space: each takes a digit and a
                // space, so n = 2 turns "0 1 1 0 " into the three characters "0 1".
                modes.resize(2 * static_cast<std::size_t>(n) - 1);
                for (int c = 0; c < channels; ++c) {
                    const PixrBody& d = body(dst, c);
                    // Halving drops an odd last column at each stage, which comes to the same as
                    // one shift: 37 gives 18, 9, 4 and 2.
                    EXPECT_EQ(d.width, w >> n);
                    EXPECT_EQ(d.height, h >> n);
                    EXPECT_EQ(d.xResolution, (300 << 16) >> n);
                    // The bits after the last pixel must be clear although the source's frame is
                    // random, so no frame pixel may slip into the rest of the word.
                    EXPECT_TRUE(subsample_test::tail_clear(d, d.width, d.width));
                    batch.add(case_name("red", depth, channels, w, h, n) + "_" + std::to_string(c), "reduce",
                              modes, body(src, c), pixels(d));
                }
                pixrDestroy(s.st, &dst);
                pixrDestroy(s.st, &src);
            }
    batch.judge();
}

TEST(PixrReduceGray, PartCasesAndRefusals) {
    State s;
    Pixr* src = make(s.st, 2, 2, 8);
    const unsigned v[4] = {10, 200, 30, 40};
    for (int i = 0; i < 4; ++i) rastertest::put(body(src), i % 2, i / 2, v[i]);
    // The four pixels form one block: mode 0 takes its minimum, 10, and mode 1 its maximum, 200.
    for (auto [mode, want] : {std::pair{0, 10u}, {1, 200u}}) {
        Pixr* dst = nullptr;
        ASSERT_EQ(pixrReduceGrayStage(s.st, src, mode, &dst), 0);
        EXPECT_EQ(rastertest::get(body(dst), 0, 0), want);
        pixrDestroy(s.st, &dst);
    }
    Pixr* dst = nullptr;
    // A stage knows modes 0 and 1 only, and the cascade takes one to four stages, so 0 and 5 are
    // refused as well.
    EXPECT_EQ(pixrReduceGrayStage(s.st, src, 2, &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrReduceGray(s.st, src, 0, 0, 0, 0, 0, &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrReduceGray(s.st, src, 5, 0, 0, 0, 0, &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(dst, nullptr);
    pixrDestroy(s.st, &src);

    // 5 x 3 gives 2 x 1; an output width of 5 leaves the rest of its word 0.
    src = make(s.st, 5, 3, 8);
    // The fifth column and the third row have no partner and are dropped.
    ASSERT_EQ(pixrReduceGrayStage(s.st, src, 0, &dst), 0);
    EXPECT_EQ(body(dst).width, 2);
    EXPECT_EQ(body(dst).height, 1);
    pixrDestroy(s.st, &dst);
    pixrDestroy(s.st, &src);
    // Ten columns give five output bytes, so the second word holds one pixel and three bytes that
    // must be 0 despite the random frame.
    src = make(s.st, 10, 2, 8);
    std::mt19937 rng(3);
    rastertest::fill_framed(body(src), rng);
    ASSERT_EQ(pixrReduceGrayStage(s.st, src, 1, &dst), 0);
    EXPECT_TRUE(subsample_test::tail_clear(body(dst), 5, 5));
    pixrDestroy(s.st, &dst);

    // A supplied destination of another channel count (2) or depth (113) is refused.
    Pixr* three = make(s.st, 5, 1, 8, 3);
    // The source is 10 x 2, so 5 x 1 is the right size for both destinations; only the channel
    // count, then the depth, is wrong.
    EXPECT_EQ(pixrReduceGrayStage(s.st, src, 0, &three), IPS_BAD_PARAMETER);
    // A refused call must not destroy or clear the caller's raster, which is still released below.
    ASSERT_NE(three, nullptr);
    Pixr* four = make(s.st, 5, 1, 4);
    EXPECT_EQ(pixrReduceGrayStage(s.st, src, 0, &four), IPW_DIMENSIONS_DIFFER);
    ASSERT_NE(four, nullptr);
    pixrDestroy(s.st, &four);
    pixrDestroy(s.st, &three);
    pixrDestroy(s.st, &src);
}

TEST(PixrReduceGray, FailingStageKeepsASuppliedDestination) {
    State s;
    Pixr* src = make(s.st, 16, 16, 8);
    // Exactly what two stages make of the source: 16 / 4 = 4 pixels a side and 300 / 4 = 75 in
    // resolution, so the call can write into it.
    Pixr* mine = make(s.st, 4, 4, 8, 1, 75 << 16);
    Pixr* held = mine;
    // The second stage's mode is bad: the intermediate goes, the caller's raster stays.
    EXPECT_EQ(pixrReduceGray(s.st, src, 2, 0, 2, 0, 0, &mine), IPS_BAD_PARAMETER);
    // The pointer must be the same one, neither cleared nor replaced by a new raster.
    EXPECT_EQ(mine, held);
    // The same destination then takes a valid run, so the failure has left it usable.
    EXPECT_EQ(pixrReduceGray(s.st, src, 2, 0, 1, 0, 0, &mine), 0);
    EXPECT_EQ(mine, held);
    pixrDestroy(s.st, &mine);
    pixrDestroy(s.st, &src);
}

TEST(PixrExpandAndReduce, LeaveNothingBehindOnEveryAllocationFailure) {
    // Three channels, so an allocation may fail when part of the result already exists, and that
    // part has to go too.
    rastertest::expect_clean_allocation_failures(
        40, [](IPWState* st) { return make(st, 9, 5, 4, 3); },
        [](IPWState* st, Pixr* src, Pixr** dst) { return pixrExpand(st, src, 32, dst); });
    // Three stages pass through two intermediate rasters, which must be released wherever the walk
    // stops the cascade.
    rastertest::expect_clean_allocation_failures(
        40, [](IPWState* st) { return make(st, 64, 48, 8, 3); },
        [](IPWState* st, Pixr* src, Pixr** dst) { return pixrReduceGray(st, src, 3, 0, 1, 0, 0, dst); });
    // The bilevel path along one axis gets its own walk, at 16, the largest factor it takes.
    rastertest::expect_clean_allocation_failures(
        40, [](IPWState* st) { return make(st, 20, 7, 1); },
        [](IPWState* st, Pixr* src, Pixr** dst) { return pixrExpandBinaryHorizontal(st, src, 16, dst); });
}

}  // namespace
