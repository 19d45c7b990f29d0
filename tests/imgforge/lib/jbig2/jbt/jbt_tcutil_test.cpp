// Box, residual and token utilities: the Insert painters against a NumPy model of the
// coverage and blend rules, libtiff's Group 4 strips through the compressed inserts and
// the token decompression, the run painter's row rules and the raster conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bilevel_pages.h"
#include "jbt_tcutil.h"
#include "jbt_test_support.h"
#include "optest.h"
#include "pixr.h"
#include "pixr_rasterop.h"
#include "testsupport.h"

namespace {

using jbttest::StateFixture;

// One random mask held in two forms: packed words for the painters and one byte per pixel for the
// model. Both must describe the same pixels, or a mismatch between painter and model would say
// nothing about the painter.
struct Mask {
    int w, h;
    std::vector<uint32_t> words;
    std::vector<uint8_t> bits;  // 0/1, row major
    // Hands out a pointer into `words`, not a copy, so the Mask has to outlive the box and `words`
    // must not be resized meanwhile. Words per row round up: a width of 11 gives (11 + 31) / 32 =
    // 1.
    JbtBoxMask box() const { return JbtBoxMask{words.data(), uint16_t(w), uint16_t(h), uint16_t((w + 31) / 32)}; }
};

// Sets each chosen pixel in both forms in the same step, from a fixed seed, so a failing case can
// be repeated with the same bits.
Mask random_mask(int w, int h, unsigned seed) {
    Mask m{w, h, std::vector<uint32_t>(size_t((w + 31) / 32) * h), std::vector<uint8_t>(size_t(w) * h)};
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (rng() % 2) {
                m.bits[size_t(y) * w + x] = 1;
                // Column 0 is the top bit of a row's first word: x = 10 sets 0x80000000 >> 10 =
                // 0x00200000. Rows start on a word boundary.
                m.words[size_t(y) * ((w + 31) / 32) + x / 32] |= 0x80000000u >> (x % 32);
            }
    return m;
}

// Fills the samples of each row and leaves any padding behind them alone. Types other than RGB8
// are filled as one byte per pixel, so a packed image would be overrun here. The caller frees the
// image.
JbtImage* random_image(JbtState* st, uint32_t type, int w, int h, unsigned seed) {
    JbtImage* im = nullptr;
    EXPECT_EQ(JbtImage_new(st, type, w, h, &im), 0);
    std::mt19937 rng(seed);
    const int size = type == JBT_IMAGE_RGB8 ? 3 : 1;
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < w * size; ++i) static_cast<uint8_t*>(im->rows[y])[i] = uint8_t(rng());
    return im;
}

// Joins the rows without their padding, which gives the tight layout the model works on. `size` is
// the bytes per pixel and has to match the image's type: 3 for RGB8, 1 for GREY8.
std::vector<uint8_t> bytes_of(const JbtImage* im, int size) {
    std::vector<uint8_t> b;
    for (int y = 0; y < im->h.height; ++y) {
        const auto* row = static_cast<const uint8_t*>(im->rows[y]);
        b.insert(b.end(), row, row + size_t(im->h.width) * size);
    }
    return b;
}

// Each painter runs on the same destination, source and masks that the model was given, and the
// whole destination is compared, so a stray write to a pixel outside the box fails as well.
TEST(JbtInsertBox, PaintersMatchCoverageModel) {
    struct Case {
        const char* func;
        int left, top;  // a box near the right and bottom edges is clipped there
    };
    // In a 37 x 17 destination the 11 x 7 box of "rgb_scaled" ends at row 12 + 7 = 19 and loses
    // two rows; that of "scaled" ends at column 30 + 11 = 41 and loses four columns. The other
    // three fit whole.
    const Case cases[] = {{"sampled", 3, 2}, {"sampled_scaled", 20, 9}, {"rgb", 0, 0},
                          {"rgb_scaled", 25, 12}, {"scaled", 30, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.func);
        StateFixture f;
        const std::string func = c.func;
        const bool grey = func == "scaled";
        const int W = 37, H = 17, MW = 11, MH = 7;
        const uint32_t colour = 0xFF2080;
        JbtImage* dest = random_image(f.st, grey ? JBT_IMAGE_GREY8 : JBT_IMAGE_RGB8, W, H, 1);
        JbtImage* src = random_image(f.st, JBT_IMAGE_RGB8, MW, MH, 2);
        const Mask m1 = random_mask(MW, MH, 3), m2 = random_mask(MW, MH, 4);
        optest::Case asked;
        asked.set("name", func);
        asked.set("func", func);
        const std::pair<const char*, long> fields[] = {{"w", W},   {"h", H},   {"left", c.left}, {"top", c.top},
                                                       {"mw", MW}, {"mh", MH}, {"colour", colour}};
        for (const auto& [key, v] : fields) asked.set(key, v);
        // The destination has to be copied before a painter runs, because the painters change it
        // in place and the model needs the pixels from before.
        asked.put("dest", bytes_of(dest, grey ? 1 : 3));
        asked.put("src", bytes_of(src, 3));
        asked.put("mask1", m1.bits);
        asked.put("mask2", m2.bits);
        const std::vector<optest::Case> model = optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_tcutil_model.py", {asked});
        ASSERT_EQ(model.size(), 1u);
        // The position is unsigned, so a box can't start left of or above the image; clipping
        // concerns the right and bottom edges.
        const JbtBoxPos pos{uint16_t(c.left), uint16_t(c.top)};
        const JbtBoxMask a = m1.box(), b = m2.box();
        if (func == "sampled") InsertSampledBox(dest, src, pos, &a);
        if (func == "sampled_scaled") InsertSampledBox_scaled(dest, src, pos, &a, &b);
        if (func == "rgb") InsertBoxRGB(dest, pos, &a, colour);
        if (func == "rgb_scaled") InsertBoxRGB_scaled(dest, pos, &a, &b, colour);
        if (func == "scaled") InsertBoxScaled(dest, pos, &a, &b);
        EXPECT_EQ(optest::first_difference(bytes_of(dest, grey ? 1 : 3), model[0].bytes("out")), "");
        JbtImage_free(dest);
        JbtImage_free(src);
    }
}

TEST(JbtInsertBox, BlendAndGreyLevels) {
    StateFixture f;
    JbtImage* white = nullptr;
    ASSERT_EQ(JbtImage_new(f.st, JBT_IMAGE_RGB8, 1, 1, &white), 0);
    std::memset(white->rows[0], 255, 3);
    const uint32_t one = 0x80000000u;
    const JbtBoxMask set{&one, 1, 1, 1};
    // Both masks set leave a third of the background: the two lower colour bytes are 0, so white
    // gives 255 / 3 = 85 there, while the high byte stays 255. That high byte of the colour lands
    // in px[2], hence the reversed reading below.
    InsertBoxRGB_scaled(white, JbtBoxPos{0, 0}, &set, &set, 0xFF0000);  // c = 3
    const auto* px = static_cast<const uint8_t*>(white->rows[0]);
    EXPECT_EQ((std::vector<int>{px[2], px[1], px[0]}), (std::vector<int>{255, 85, 85}));
    JbtImage_free(white);

    const uint32_t zero = 0;
    const JbtBoxMask clear{&zero, 1, 1, 1};
    struct Grey {
        const JbtBoxMask *first, *second;
        int expect;
    };
    // The grey written depends on the pair of masks and not on the old pixel: first alone gives 0,
    // both 85, second alone 170. With neither set the pixel keeps its starting 7, a value no other
    // pair produces.
    for (const Grey& g : {Grey{&set, &set, 85}, Grey{&clear, &set, 170}, Grey{&set, &clear, 0}, Grey{&clear, &clear, 7}}) {
        JbtImage* grey = nullptr;
        ASSERT_EQ(JbtImage_new(f.st, JBT_IMAGE_GREY8, 1, 1, &grey), 0);
        *static_cast<uint8_t*>(grey->rows[0]) = 7;
        InsertBoxScaled(grey, JbtBoxPos{0, 0}, g.first, g.second);
        EXPECT_EQ(*static_cast<uint8_t*>(grey->rows[0]), g.expect);
        JbtImage_free(grey);
    }
}

// A page coded as one Group 4 strip by libtiff.
bilevel::Bytes g4_strip(const bilevel::Page& p) {
    // The strip is read back into memory while the temporary directory still exists. What is
    // returned is the coded data alone, without the TIFF structure around it.
    testsupport::TempDir dir;
    const std::string path = (dir / "p.tif").string();
    EXPECT_TRUE(bilevel::write_coded_tiff(path, p, COMPRESSION_CCITTFAX4, 0));
    bilevel::Bytes strip;
    EXPECT_TRUE(bilevel::read_raw_strip(path, strip));
    return strip;
}

// Picks the word, then shifts the column's bit down to bit 0: column 33 is in word 1, shifted by
// 30.
bool packed_black(const JbtImage* im, int x, int y) {
    return static_cast<const uint32_t*>(im->rows[y])[x / 32] >> (31 - x % 32) & 1;
}

// Sends one coded page through both compressed inserts, then tries packed input and a broken
// stream on the residual insert.
TEST(JbtInsertResidual, LibtiffGroup4StripsGiveTheirPixels) {
    bilevel::quiet_libtiff();
    StateFixture f;
    const bilevel::Page p = bilevel::make_page(45, 23, 7, 60);
    const bilevel::Bytes strip = g4_strip(p);
    struct Case {
        const char* what;
        bool residual, framed;
        int left, top;
    };
    // Column 33 puts the box into the second word of each row, and none of the three columns is a
    // multiple of 32, so the decoded rows have to be shifted into place.
    for (const Case& c : {Case{"compressed box", false, false, 5, 3}, Case{"residual", true, false, 33, 0},
                          Case{"framed residual", true, true, 7, 4}}) {
        SCOPED_TRACE(c.what);
        // A framed raster has 32 extra pixels on every side, making 164 x 104 here, while left and
        // top still count from inside the frame. With left = 7 the box begins at stored column 39.
        const int frame = c.framed ? 32 : 0;
        const int W = 100 + 2 * frame, H = 40 + 2 * frame;
        JbtImage* dest = nullptr;
        ASSERT_EQ(JbtImage_new(f.st, JBT_IMAGE_PACKED, W, H, &dest), 0);
        const JbtResult rc =
            c.residual ? InsertResidual(dest, strip.data(), int32_t(strip.size()), c.left, c.top, p.width, p.height, c.framed, f.st)
                       : InsertCompressedBoxPacked(dest, c.left, c.top, p.width, p.height, strip.data(),
                                                   int32_t(strip.size()), c.framed, f.st);
        ASSERT_EQ(rc, 0);
        int mismatches = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int px = x - frame - c.left, py = y - frame - c.top;
                // Everything outside the box, the frame included, is expected white, so pixels
                // written beyond the box count as mismatches too.
                const bool expect = px >= 0 && py >= 0 && px < p.width && py < p.height && p.black(px, py);
                mismatches += packed_black(dest, x, y) != expect;
            }
        EXPECT_EQ(mismatches, 0);
        JbtImage_free(dest);
    }
    // A packed residual is XORed in; a broken stream returns the decoder's code.
    JbtImage* dest = nullptr;
    ASSERT_EQ(JbtImage_new(f.st, JBT_IMAGE_PACKED, 40, 4, &dest), 0);
    // Passed with a length of 0, these are read as packed rows of one word each. At left 30 the
    // first row's four black pixels fall on columns 30 to 33 and straddle a word boundary; the
    // second row's, at 4 to 7, land on 34 to 37.
    const uint32_t rows[2] = {0xF0000000u, 0x0F000000u};
    ASSERT_EQ(InsertResidual(dest, rows, 0, 30, 1, 8, 2, 0, f.st), 0);
    ASSERT_EQ(InsertResidual(dest, rows, 0, 30, 1, 4, 1, 0, f.st), 0);  // XOR clears row 1's first four
    EXPECT_EQ(static_cast<uint32_t*>(dest->rows[1])[0], 0u);
    EXPECT_EQ(static_cast<uint32_t*>(dest->rows[1])[1], 0u);
    EXPECT_EQ(static_cast<uint32_t*>(dest->rows[2])[0], 0u);
    EXPECT_EQ(static_cast<uint32_t*>(dest->rows[2])[1], 0x3C000000u);  // columns 34 to 37
    // Horizontal mode with two white runs, then vertical codes left of a0: the decoder's
    // 107 comes back (the process goes on).
    const uint8_t junk[] = {0x26, 0xA6, 0xA0, 0x81, 0x02};
    EXPECT_EQ(InsertResidual(dest, junk, int32_t(sizeof junk), 0, 0, 40, 4, 0, f.st), 107);
    JbtImage_free(dest);
}

TEST(JbtSingleUseToken, DecompressedFromGroup4) {
    bilevel::quiet_libtiff();
    StateFixture f;
    const bilevel::Page p = bilevel::make_page(37, 5, 3, 40);
    const bilevel::Bytes strip = g4_strip(p);
    JbtSymbolEntry entries[2] = {};
    // Taken from the state's allocator because decompression replaces the entry's bitmap. The test
    // itself frees just the pointer the entry holds afterwards, not this one.
    auto* data = static_cast<uint8_t*>(f.st->malloc(strip.size()));
    std::memcpy(data, strip.data(), strip.size());
    // A compressed entry has wordsPerRow 0 and carries its byte length in memberCount. The second
    // entry, with wordsPerRow 1, is already plain, and its memberCount of 3 is a real count that
    // must survive.
    entries[0] = JbtSymbolEntry{reinterpret_cast<uint32_t*>(data), 0, int32_t(strip.size()), 37, 5, 0, 0};
    auto* plain = static_cast<uint32_t*>(f.st->calloc(1, 4));
    entries[1] = JbtSymbolEntry{plain, 0, 3, 1, 1, 1, 0};
    ASSERT_EQ(decompressAnyCompressedTokens(entries, 2, f.st), 0);
    EXPECT_EQ(entries[0].wordsPerRow, 2);  // (37 + 31) / 32, not the old length
    EXPECT_EQ(entries[0].memberCount, 0);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 37; ++x)
            EXPECT_EQ(entries[0].bitmap[y * 2 + x / 32] >> (31 - x % 32) & 1, uint32_t(p.black(x, y))) << x << "," << y;
    // The same pointer, not merely equal pixels: a plain entry is passed over without being
    // reallocated.
    EXPECT_EQ(entries[1].bitmap, plain);
    EXPECT_EQ(entries[1].memberCount, 3);
    f.st->free(entries[0].bitmap);
    f.st->free(plain);

    // A failure leaves the entry as it was.
    uint8_t junk[] = {0x26, 0xA6, 0xA0, 0x81, 0x02};
    // The coded bytes are on the stack, so the failing call must neither free nor replace them.
    JbtSymbolEntry bad{reinterpret_cast<uint32_t*>(junk), 0, 5, 40, 3, 0, 0};
    // Starts as a non-null pointer so that the null check below proves the call wrote to it.
    void* old = &bad;
    EXPECT_EQ(decompressSingleUseToken(&bad, &old, f.st), 107);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(bad.bitmap, reinterpret_cast<uint32_t*>(junk));
    EXPECT_EQ(bad.wordsPerRow, 0);
}

// Runs are pairs of start column and length, with no row number of their own; the painter works
// out the row from their order. A pair of length 0 is a marker whose first number is the row.
TEST(JbtRunsToBitmap, RowRules) {
    struct Case {
        const char* what;
        std::vector<JbtLlRun> runs;
        int offset;
        std::vector<std::string> rows;  // 8 columns, X set
        JbtResult rc;
    };
    // A run stays on the row if it starts beyond the previous run's end: after {0, 2}, start 3
    // stays but start 2 moves down. The offset is subtracted from the start, 12 - 10 = 2. Refused
    // are a run ending at 30 + 4 = 34 in a 32-column row, and a third row in a bitmap of two.
    const Case cases[] = {
        {"gap keeps the row", {{0, 2}, {3, 1}}, 0, {"XX.X....", "........"}, 0},
        {"touching run starts the next row", {{0, 2}, {2, 1}}, 0, {"XX......", "..X....."}, 0},
        {"start left of the previous run", {{4, 3}, {1, 2}}, 0, {"....XXX.", ".XX....."}, 0},
        {"marker names the row", {{5, 0}, {1, 1}}, 0, {"........", "........", "........", "........", "........", ".X......"}, 0},
        {"marker then a left run stays", {{0, 3}, {1, 0}, {6, 1}}, 0, {"XXX.....", "......X."}, 0},
        {"column offset", {{12, 2}}, 10, {"..XX....", "........"}, 0},
        {"past the bitmap", {{30, 4}}, 0, {"........"}, 10003},
        {"past the last row", {{0, 1}, {0, 1}, {0, 1}}, 0, {"........", "........"}, 10003},
    };
    StateFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JbtSymbolEntry e{};
        // The expected picture also sets the bitmap's height, so in the refused cases just the
        // number of strings matters.
        const int h = int(c.rows.size());
        ASSERT_EQ(RunsToUnframedBitmap(&e, c.runs.data(), int32_t(c.runs.size()), h, 1, c.offset, f.st), c.rc);
        if (c.rc) {
            // A refused list leaves no bitmap behind, so there is nothing to free before the next
            // case.
            EXPECT_EQ(e.bitmap, nullptr);
            continue;
        }
        for (int y = 0; y < h; ++y) {
            std::string row;
            for (int x = 0; x < 8; ++x) row += (e.bitmap[y] >> (31 - x) & 1) ? 'X' : '.';
            EXPECT_EQ(row, c.rows[size_t(y)]) << y;
        }
        f.st->free(e.bitmap);
    }
}

TEST(JbtConvertToPixr, ColourRowsAtTheirStrideAndBilevel) {
    StateFixture f;
    ASSERT_EQ(Jbt_initIPWState(f.st), 0);
    // Width 5: 15 bytes of samples in rows of 16.
    JbtImage* rgb = nullptr;
    // The byte of padding per row matters: a converter stepping by 3 * width instead of
    // bytesPerRow would read row 1 one byte early.
    ASSERT_EQ(JbtImage_newAligned(f.st, JBT_IMAGE_RGB8, 5, 3, &rgb), 0);
    ASSERT_EQ(rgb->h.bytesPerRow, 16);
    // Samples reach 2 * 50 + 14 = 114, so none wraps in a byte and each of the 45 is distinct; a
    // swapped channel, row or column shows up.
    for (int y = 0; y < 3; ++y)
        for (int i = 0; i < 15; ++i) static_cast<uint8_t*>(rgb->rows[y])[i] = uint8_t(y * 50 + i);
    Pixr* p = nullptr;
    ASSERT_EQ(tc_convertToPixr(f.st, rgb, &p), 0);
    ASSERT_EQ(p->channelCount, 3);
    // Channel c is byte c of each triple, in stored order: x = 4, y = 2, c = 2 gives 100 + 12 + 2
    // = 114.
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                int32_t v = -1;
                ASSERT_EQ(pixrGetPixel(f.st->ipwState, p->u.channels[c], x, y, &v), 0);
                EXPECT_EQ(v, y * 50 + 3 * x + c) << c << " " << x << "," << y;
            }
    pixrDestroy(f.st->ipwState, &p);
    JbtImage_free(rgb);

    JbtImage* bits = nullptr;
    ASSERT_EQ(JbtImage_new(f.st, JBT_IMAGE_PACKED, 33, 2, &bits), 0);
    // Sets columns 0 and 31, the two ends of the first word; the next line sets column 32, the
    // single pixel in the second word.
    static_cast<uint32_t*>(bits->rows[1])[0] = 0x80000001u;
    static_cast<uint32_t*>(bits->rows[1])[1] = 0x80000000u;
    ASSERT_EQ(tc_convertToPixr(f.st, bits, &p), 0);
    int32_t v = 0;
    for (int x : {0, 31, 32}) {
        ASSERT_EQ(pixrGetPixel(f.st->ipwState, p, x, 1, &v), 0);
        EXPECT_EQ(v, 1) << x;
    }
    ASSERT_EQ(pixrGetPixel(f.st->ipwState, p, 1, 1, &v), 0);
    EXPECT_EQ(v, 0);
    int32_t xres = 0, yres = 0;
    ASSERT_EQ(pixrGetResolution(f.st->ipwState, p, &xres, &yres), 0);
    EXPECT_EQ(xres, 300 << 16);
    pixrDestroy(f.st->ipwState, &p);
    JbtImage_free(bits);

    // Another type: 106 through the reporter, no raster.
    JbtImage* grey = nullptr;
    // GREY8 is a valid image type that this conversion refuses. `p` must come back null, and the
    // reporter's last line holds the code and its message.
    ASSERT_EQ(JbtImage_new(f.st, JBT_IMAGE_GREY8, 4, 4, &grey), 0);
    EXPECT_EQ(tc_convertToPixr(f.st, grey, &p), 106);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(f.reports.lines.back(), "106:Type not supported");
    // A null image gives a different code, 2, rather than the 106 of an unsupported type.
    EXPECT_EQ(tc_convertToPixr(f.st, nullptr, &p), 2);
    JbtImage_free(grey);
}

}  // namespace
