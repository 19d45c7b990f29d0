// Logic operations, one-colour tests and pixel counts: the cases of each operation in one
// table, the logic operations against per-pixel models, and counts against NumPy.
#include "pixr_logic.h"

#include "ipw_state.h"
#include "pixr_ops.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::body;
using State = testsupport::IpwState;

// EXPECT_EQ is used because a function that returns a value cannot use ASSERT_EQ; a failed
// creation is reported and p is returned as it then stands. The default frame of 32 matters
// further down, where 32 + x turns an image column into a framed one.
Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t depth = 1, int32_t channels = 1,
           int32_t frame = 32) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreate(st, w, h, depth, 300 << 16, 300 << 16, frame, channels,
                         channels == 3 ? 1 : 5, nullptr, &p),
              0);
    return p;
}

Pixr* random_raster(IPWState* st, int32_t w, int32_t h, unsigned seed, int32_t depth = 1) {
    Pixr* p = make(st, w, h, depth);
    std::mt19937 rng(seed);
    rastertest::fill_image(p, rng);
    return p;
}

// Writes image pixels only, over width by height of each channel. The frame and the unused bits
// after the last pixel of a row are not addressed.
void fill(Pixr* p, unsigned v) {
    for (int c = 0; c < p->channelCount; ++c) {
        PixrBody& b = body(p, c);
        for (int32_t y = 0; y < b.height; ++y)
            for (int32_t x = 0; x < b.width; ++x) rastertest::put(b, x, y, v);
    }
}

struct Case {
    const char* what;
    std::function<IPErrorCode(IPWState*, int32_t*)> run;  // writes an answer when it has one
    IPErrorCode code;
    int32_t answer;  // -1: none looked at
};

int32_t all_equal(const PixrBody& a, const PixrBody& b, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (rastertest::get(a, x, y) != rastertest::get(b, x, y)) return 0;
    return 1;
}

TEST(PixrLogic, CaseTable) {
    State s;
    IPWState* st = s.st;
    // Rasters made inside the case lambdas are collected here too and destroyed at the end of the
    // test. own hands the pointer back so that it can wrap a make call inside an argument list.
    std::vector<Pixr*> keep;
    auto own = [&](Pixr* p) {
        keep.push_back(p);
        return p;
    };
    Pixr* a100 = own(random_raster(st, 100, 100, 1));
    Pixr* one40 = own(make(st, 40, 3));
    Pixr* tail = own(make(st, 40, 3));  // a set bit past the width only
    // Forty pixels fill one 32-bit word and 8 bits of the next, leaving room for a bit that
    // belongs to no pixel. The table expects pixrIsEmpty to answer 0 here, so such a bit counts as
    // content, while pixrIsFull must accept clear tails.
    rastertest::row_words(body(tail), 1)[2] = 0x00800000u;
    Pixr* full40 = own(make(st, 40, 3));
    fill(full40, 1);  // row tails stay clear
    Pixr* grey0 = own(make(st, 9, 4, 8));
    Pixr* grey255 = own(make(st, 9, 4, 8));
    fill(grey255, 255);
    Pixr* rgb = own(make(st, 10, 5, 8, 3));
    // 0x81 has two bits set, so 3 channels of 10 x 5 pixels hold 3 * 2 * 50 = 300 set bits: the
    // count is of bits, not of nonzero pixels.
    fill(rgb, 0x81);
    Pixr* word_bits = own(make(st, 40, 2));
    // Row 1 has exactly pixels 3 and 4 set and row 0 has pixel 5. A rectangle at x = 3 of width 2
    // is therefore full in row 1 and empty in row 0, and width 3 is no longer full because pixel 5
    // of row 1 is clear; a mask one bit too wide changes an answer.
    rastertest::put(body(word_bits), 3, 1, 1);
    rastertest::put(body(word_bits), 4, 1, 1);
    rastertest::put(body(word_bits), 5, 0, 1);  // just outside the rectangle x = 3, width 2
    Rect r{nullptr, nullptr, 0, 0, 0, 0, {0, 0, 0, 0}};
    auto rect = [&r](int32_t x, int32_t y, int32_t w, int32_t h) {
        r.x = x, r.y = y, r.width = w, r.height = h;
        return &r;
    };
    int64_t count = -1;
    auto counted = [&count](IPErrorCode rc, int32_t* ans) {
        *ans = static_cast<int32_t>(count);
        return rc;
    };
    // The cases share a100, grey0, one40 and the others, and write only to rasters they make
    // themselves. Keep it that way in a new case: a shared raster passed as the second operand of
    // pixrLogicOp would be changed for the rows after it.
    const Case cases[] = {
        {"copy 100 x 100 into 120 x 110",
         [&](IPWState* t, int32_t* ans) {
             Pixr* d = own(make(t, 120, 110));
             // Starting from all ones makes the clearing visible: a copy that left the pixels
             // outside 100 x 100 alone would leave ones there and rest_clear would drop to 0.
             fill(d, 1);
             const IPErrorCode rc = pixrLogicOp(t, a100, LOGIC_COPY, d);
             int32_t rest_clear = 1;
             for (int32_t y = 0; y < 110; ++y)
                 for (int32_t x = 0; x < 120; ++x)
                     if ((x >= 100 || y >= 100) && rastertest::get(body(d), x, y)) rest_clear = 0;
             *ans = rest_clear && all_equal(body(a100), body(d), 100, 100);
             return rc;
         },
         0, 1},
        {"code 7 writes nothing",
         [&](IPWState* t, int32_t* ans) {
             Pixr* d = own(make(t, 100, 100));
             const IPErrorCode rc = pixrLogicOp(t, a100, 7, d);
             // Looks at the destination after the refused operation; a fresh raster is expected to
             // be clear, so 1 means nothing of a100 got in. If this call failed without writing,
             // the answer would stay -7 and the row would fail.
             pixrIsEmpty(t, d, ans);
             return rc;
         },
         2, 1},
        {"code 0", [&](IPWState* t, int32_t*) { return pixrLogicOp(t, a100, 0, own(make(t, 4, 4))); }, 2, -1},
        {"depths differ, sizes equal",
         [&](IPWState* t, int32_t*) { return pixrLogicOp(t, grey0, LOGIC_OR, own(make(t, 9, 4, 4))); },
         113, -1},
        {"channels differ",
         [&](IPWState* t, int32_t*) { return pixrLogicOp(t, rgb, LOGIC_OR, own(make(t, 10, 5, 8))); },
         111, -1},
        {"null second", [&](IPWState* t, int32_t*) { return pixrLogicOp(t, a100, LOGIC_OR, nullptr); }, 118, -1},
        {"frameless second",
         [&](IPWState* t, int32_t*) { return pixrLogicOp(t, a100, LOGIC_OR, own(make(t, 9, 9, 1, 1, 0))); },
         1004, -1},
        {"and-not of itself clears",
         [&](IPWState* t, int32_t* ans) {
             Pixr* d = own(random_raster(t, 37, 5, 9));
             const IPErrorCode rc = pixrLogicOp(t, d, LOGIC_ANDNOT, d);
             pixrIsEmpty(t, d, ans);
             return rc;
         },
         0, 1},
        {"empty: set tail bit", [&](IPWState* t, int32_t* ans) { return pixrIsEmpty(t, tail, ans); }, 0, 0},
        {"empty: clear raster", [&](IPWState* t, int32_t* ans) { return pixrIsEmpty(t, one40, ans); }, 0, 1},
        {"full ignores clear tails", [&](IPWState* t, int32_t* ans) { return pixrIsFull(t, full40, ans); }, 0, 1},
        {"full: one clear pixel",
         [&](IPWState* t, int32_t* ans) {
             Pixr* d = own(make(t, 33, 2));
             fill(d, 1);
             // Pixel 32 is the only one in the second word of a 33-pixel row, so this case fails
             // if the last partial word is skipped.
             rastertest::put(body(d), 32, 1, 0);
             return pixrIsFull(t, d, ans);
         },
         0, 0},
        {"all black: 8-bit zero", [&](IPWState* t, int32_t* ans) { return pixrIsAllBlack(t, grey0, ans); }, 0, 1},
        {"all black: 1-bit zero", [&](IPWState* t, int32_t* ans) { return pixrIsAllBlack(t, one40, ans); }, 0, 0},
        {"all black: 1-bit full", [&](IPWState* t, int32_t* ans) { return pixrIsAllBlack(t, full40, ans); }, 0, 1},
        {"all white: 8-bit 255", [&](IPWState* t, int32_t* ans) { return pixrIsAllWhite(t, grey255, ans); }, 0, 1},
        {"all white: 1-bit zero", [&](IPWState* t, int32_t* ans) { return pixrIsAllWhite(t, one40, ans); }, 0, 1},
        {"all white: three channels", [&](IPWState* t, int32_t* ans) { return pixrIsAllWhite(t, rgb, ans); }, 1002, -1},
        {"empty: null answer", [&](IPWState* t, int32_t*) { return pixrIsEmpty(t, one40, nullptr); }, 118, -1},
        {"rect: x + w = width",
         [&](IPWState* t, int32_t* ans) { return pixrIsRectEmpty(t, one40, 8, 0, 32, 3, ans); }, 0, 1},
        {"rect: x + w = width + 1",
         [&](IPWState* t, int32_t* ans) { return pixrIsRectEmpty(t, one40, 8, 0, 33, 3, ans); }, 100, -1},
        {"rect: y + h = height + 1",
         [&](IPWState* t, int32_t* ans) { return pixrIsRectFull(t, full40, 0, 1, 40, 3, ans); }, 100, -1},
        {"rect: negative x",
         [&](IPWState* t, int32_t* ans) { return pixrIsRectEmpty(t, one40, -1, 0, 2, 1, ans); }, 100, -1},
        {"rect in one word: full",
         [&](IPWState* t, int32_t* ans) { return pixrIsRectFull(t, word_bits, 3, 1, 2, 1, ans); }, 0, 1},
        {"rect in one word: wider is not",
         [&](IPWState* t, int32_t* ans) { return pixrIsRectFull(t, word_bits, 3, 1, 3, 1, ans); }, 0, 0},
        {"rect in one word: empty row 0 beside bit 5",
         [&](IPWState* t, int32_t* ans) { return pixrIsRectEmpty(t, word_bits, 3, 0, 2, 1, ans); }, 0, 1},
        {"rect of height 0 is empty and full",
         [&](IPWState* t, int32_t* ans) { return pixrIsRectFull(t, one40, 0, 0, 40, 0, ans); }, 0, 1},
        {"rect all black, 8-bit",
         [&](IPWState* t, int32_t* ans) { return pixrIsRectAllBlack(t, grey0, 1, 1, 8, 3, ans); }, 0, 1},
        {"rect all white, 8-bit",
         [&](IPWState* t, int32_t* ans) { return pixrIsRectAllWhite(t, grey0, 1, 1, 8, 3, ans); }, 0, 0},
        {"count: three channels",
         [&](IPWState* t, int32_t* ans) { return counted(pixrCountOnPixels(t, rgb, &count), ans); }, 0, 3 * 2 * 50},
        {"count: 8-bit 255", [&](IPWState* t, int32_t* ans) { return counted(pixrCountOnPixels(t, grey255, &count), ans); },
         0, 8 * 9 * 4},
        {"count: frameless raster counts widths only",
         [&](IPWState* t, int32_t* ans) {
             Pixr* d = own(make(t, 40, 3, 1, 1, 0));
             // Sets every byte of the rows, including the bits after the fortieth pixel. The
             // expected 40 * 3 = 120 holds only if those padding bits are left out of the count.
             std::fill(d->u.body.framedOrigin, d->u.body.framedOrigin + 3 * d->u.body.stride, 0xFF);
             return counted(pixrCountOnPixels(t, d, &count), ans);
         },
         0, 120},
        {"count: null", [&](IPWState* t, int32_t*) { return pixrCountOnPixels(t, nullptr, &count); }, 118, -1},
        {"framed rect at 0, 0 counts the frame",
         [&](IPWState* t, int32_t* ans) {
             // In framed coordinates 0, 0 is the corner of the frame. The rectangle covers the
             // first 3 of the 32 top frame rows, all set, so 40 * 3 = 120; the same rectangle in
             // image coordinates, in the next case, meets only clear pixels and gives 0.
             Pixr* d = own(make(t, 40, 3));
             pixrSetFrameBits(t, d, 1);
             return counted(pixrCountOnPixelsInFramedRect(t, d, rect(0, 0, 40, 3), &count), ans);
         },
         0, 120},
        {"rect at 0, 0 counts the image",
         [&](IPWState* t, int32_t* ans) {
             Pixr* d = own(make(t, 40, 3));
             pixrSetFrameBits(t, d, 1);
             return counted(pixrCountOnPixelsInRect(t, d, rect(0, 0, 40, 3), &count), ans);
         },
         0, 0},
        {"rect count leaving the image",
         [&](IPWState* t, int32_t*) { return pixrCountOnPixelsInRect(t, one40, rect(1, 0, 40, 3), &count); }, 100, -1},
        {"framed rect leaving the framed area",
         [&](IPWState* t, int32_t*) {
             // The framed width is 32 + 40 + 32 = 104, and 60 + 45 = 105 goes one column past it.
             return pixrCountOnPixelsInFramedRect(t, one40, rect(60, 0, 45, 3), &count);
         },
         100, -1},
        {"framed rect, negative x",
         [&](IPWState* t, int32_t*) { return pixrCountOnPixelsInFramedRect(t, one40, rect(-1, 0, 4, 3), &count); },
         100, -1},
        {"rect count: null rect", [&](IPWState* t, int32_t*) { return pixrCountOnPixelsInRect(t, one40, nullptr, &count); },
         1003, -1},
        {"framed rect count: null count",
         [&](IPWState* t, int32_t*) { return pixrCountOnPixelsInFramedRect(t, one40, rect(0, 0, 1, 1), nullptr); },
         1003, -1},
        {"kernel: width 0 reads nothing",
         [&](IPWState* t, int32_t* ans) {
             // The data pointer is null, so a single read would crash the test instead of giving
             // 0.
             return counted(ipCountBitsInRect(t, nullptr, 5, 5, 0, 9, 1, 4, &count), ans);
         },
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Neither -7 nor the -1 put in count is an expected answer, so a case that leaves its
        // output unwritten fails instead of passing on a value from the row before.
        int32_t answer = -7;
        count = -1;
        EXPECT_EQ(c.run(st, &answer), c.code);
        if (c.answer >= 0) {
            EXPECT_EQ(answer, c.answer);
        }
    }
    for (Pixr*& p : keep) pixrDestroy(st, &p);
}

// Each operation against its per-pixel rule, sizes crossing word edges, the second larger
// and smaller than the first.
TEST(PixrLogic, OperationsEqualPixelRule) {
    State s;
    const struct {
        int32_t op;
        // f is the pixel of the first raster and d the old pixel of the second, which also
        // receives the result. The & 1u in the inverting rules is needed because ~ flips the upper
        // 31 bits as well: ~1u & 1u is 0, ~0u & 1u is 1.
        unsigned (*rule)(unsigned f, unsigned d);
    } ops[] = {
        {LOGIC_OR, [](unsigned f, unsigned d) { return f | d; }},
        {LOGIC_AND, [](unsigned f, unsigned d) { return f & d; }},
        {LOGIC_XOR, [](unsigned f, unsigned d) { return f ^ d; }},
        {LOGIC_ANDNOT, [](unsigned f, unsigned d) { return d & ~f & 1u; }},
        {LOGIC_COPY, [](unsigned f, unsigned) { return f; }},
        {LOGIC_COPY_NOT, [](unsigned f, unsigned) { return ~f & 1u; }},
    };
    for (const auto& o : ops)
        for (int32_t w2 : {31, 33, 64, 70}) {
            SCOPED_TRACE("op " + std::to_string(o.op) + ", width " + std::to_string(w2));
            // The first raster is 33 x 7 and the second w2 x 9, so two rows lie below the overlap
            // in each round; at w2 = 31 the first is cut on the right, at 64 and 70 the second
            // sticks out.
            Pixr* f = random_raster(s.st, 33, 7, 5);
            Pixr* d = random_raster(s.st, w2, 9, 6);
            Pixr* before = nullptr;
            ASSERT_EQ(pixrCopyAddFrame(s.st, d, &before), 0);
            ASSERT_EQ(pixrLogicOp(s.st, f, o.op, d), 0);
            for (int32_t y = 0; y < 9; ++y)
                for (int32_t x = 0; x < w2; ++x) {
                    const unsigned old = rastertest::get(body(before), x, y);
                    unsigned expect = old;
                    if (x < 33 && y < 7) {
                        expect = o.rule(rastertest::get(body(f), x, y), old);
                    } else if (o.op == LOGIC_COPY) {
                        // Plain copy clears what the first raster does not cover, while the
                        // others, LOGIC_COPY_NOT included, leave it. With w2 = 70, pixel (40, 2)
                        // becomes 0 after a copy and keeps its old value after the rest.
                        expect = 0;
                    }
                    ASSERT_EQ(rastertest::get(body(d), x, y), expect) << x << "," << y;
                }
            EXPECT_EQ(rastertest::dirty_frame_pixels(body(d)), 0);
            for (Pixr** p : {&f, &d, &before}) pixrDestroy(s.st, p);
        }
}

// Random rasters of every depth, random rectangles at every alignment, the whole image
// and framed rectangles: our counts against NumPy's.
TEST(PixrCount, CountsEqualNumpy) {
    State s;
    std::mt19937 rng(101);
    testsupport::TempDir dir;
    std::vector<uint32_t> file;
    std::vector<int64_t> got;
    // Appends one rectangle for the model: row length in words, rows, first bit and width in bits,
    // then h whole rows from framed row fy. At depth 4, fx = 37 and w = 3 give first bit 148 and
    // width 12. The pixels are copied as they are now, so call it before the raster changes again.
    auto record = [&](const PixrBody& b, int32_t fx, int32_t fy, int32_t w, int32_t h) {
        const auto stride_words = static_cast<uint32_t>(b.stride / 4);
        file.insert(file.end(), {stride_words, static_cast<uint32_t>(h),
                                 static_cast<uint32_t>(fx * b.depth), static_cast<uint32_t>(w * b.depth)});
        const auto* words = reinterpret_cast<const uint32_t*>(b.framedOrigin + int64_t{fy} * b.stride);
        file.insert(file.end(), words, words + stride_words * static_cast<uint32_t>(h));
    };
    for (int k = 0; k < 120; ++k) {
        const int32_t depth = std::vector<int32_t>{1, 2, 4, 8, 16}[k % 5];
        const int32_t w = 1 + static_cast<int32_t>(rng() % 90), h = 1 + static_cast<int32_t>(rng() % 12);
        Pixr* p = make(s.st, w, h, depth);
        std::mt19937 fill_rng(static_cast<unsigned>(k));
        rastertest::fill_framed(p->u.body, fill_rng);  // frame and tails too: only the rect counts
        const PixrBody& b = p->u.body;
        const int32_t x = static_cast<int32_t>(rng() % static_cast<unsigned>(w));
        const int32_t y = static_cast<int32_t>(rng() % static_cast<unsigned>(h));
        // The width runs from 0 to w - x, so empty rectangles occur as well, while the height is
        // at least 1. Both bounds keep the rectangle inside the image: with w = 10 and x = 9 the
        // width is 0 or 1.
        const int32_t rw = static_cast<int32_t>(rng() % static_cast<unsigned>(w - x + 1));
        const int32_t rh = static_cast<int32_t>(1 + rng() % static_cast<unsigned>(h - y));
        Rect r{nullptr, nullptr, x, y, rw, rh, {0, 0, 0, 0}};
        int64_t n = -1;
        ASSERT_EQ(pixrCountOnPixelsInRect(s.st, p, &r, &n), 0);
        got.push_back(n);
        record(b, 32 + x, 32 + y, rw, rh);
        r.x = static_cast<int32_t>(rng() % 32);  // framed: from inside the left frame
        // Stretches the rectangle to the right edge of the image: with w = 10 and r.x = 20 the
        // width is 22, made of 12 frame columns and 10 image columns. The height h + 32 likewise
        // takes in the whole top frame.
        r.width = w + 32 - r.x;
        r.y = 0;
        r.height = h + 32;
        ASSERT_EQ(pixrCountOnPixelsInFramedRect(s.st, p, &r, &n), 0);
        got.push_back(n);
        record(b, r.x, 0, r.width, r.height);
        // The whole image, with the frame cleared so only image pixels differ from it.
        pixrSetFrameBits(s.st, p, 0);
        ASSERT_EQ(pixrCountOnPixels(s.st, p, &n), 0);
        got.push_back(n);
        record(b, 32, 32, w, h);
        pixrDestroy(s.st, &p);
    }
    // The stream is a temporary, closed at the end of the statement, so the data is written out
    // before the model starts. segments.bin is created empty the same way.
    std::ofstream(dir / "rects.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size() * 4));
    std::ofstream(dir / "segments.bin", std::ios::binary);
    const auto model = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/bitcount_model.py";
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model.string() + " " + dir.path().string()), 0);
    std::ifstream in(dir / "rects.txt");
    for (std::size_t i = 0; i < got.size(); ++i) {
        int64_t expect = -1;
        // Results come back in the order of the record calls, three for each raster, which is also
        // the order of got. ASSERT stops at the first missing number, as later ones could not be
        // matched.
        ASSERT_TRUE(in >> expect) << i;
        EXPECT_EQ(got[i], expect) << i;
    }
}

}  // namespace
