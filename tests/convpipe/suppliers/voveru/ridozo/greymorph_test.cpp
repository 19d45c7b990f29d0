// Grey morphology: lines, rectangles and general elements on one- and three-channel
// rasters, into new, reused, narrower and in-place outputs, against scipy.ndimage's
// maximum and minimum filters; the source's frame after every call and every failure;
// the refusals.
#include "pixr_greymorph.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "pixr_ops.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::body;
using State = testsupport::IpwState;
using Bytes = std::vector<unsigned char>;

// Runs grey dilation, erosion, opening and closing over a shared list of structuring elements and
// checks the results in two steps. The output into a new raster is saved with its source and
// element and judged by a SciPy script after the last run; the narrower and in-place outputs are
// only compared with that new raster. One dispatcher picks the library call from the enum, so a
// single loop body serves all four methods. The frame around the source is counted after
// successful and failed calls, because it has to be clear again when a call returns.
enum class Op { dilate, erode, open, close };
const char* op_name(Op op) {
    return op == Op::dilate ? "dilate" : op == Op::erode ? "erode" : op == Op::open ? "open" : "close";
}

IPErrorCode apply(IPWState* st, Op op, Pixr* src, const Strel* e, Pixr** dst) {
    switch (op) {
        case Op::dilate: return pixrGrayDilate(st, src, e, dst);
        case Op::erode: return pixrGrayErode(st, src, e, dst);
        case Op::open: return pixrGrayOpen(st, src, e, dst);
        default: return pixrGrayClose(st, src, e, dst);
    }
}

struct Element {
    std::string name;
    int32_t w, h, cx, cy;
    Bytes cells;
    // Goes into the manifest as the word extreme or const, to tell the model which border rule
    // applies; the library calls don't receive it.
    bool general;  // outside samples take the image's extremes
};

// The caller destroys the element. Cells are read row by row: in ring, 5 wide, index 11 is row 2,
// column 1, the cell holding 2.
Strel* make_strel(IPWState* st, const Element& el) {
    Strel* e = nullptr;
    // EXPECT rather than ASSERT, which GoogleTest allows only in functions returning void.
    EXPECT_EQ(strelCreate(st, el.w, el.h, &e), 0);
    for (int32_t r = 0; r < el.h; ++r)
        for (int32_t c = 0; c < el.w; ++c) e->rows[r][c] = el.cells[static_cast<std::size_t>(r * el.w + c)];
    e->centerColumn = el.cx;
    e->centerRow = el.cy;
    return e;
}

Bytes ones(int32_t n) { return Bytes(static_cast<std::size_t>(n), 1); }

// Samples in 20..230, so a border of 0 or 255 differs from one of the image's extremes,
// with a block at the smallest value that an element emptying its window must keep.
Bytes grey_page(int32_t w, int32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (auto& v : px) v = static_cast<unsigned char>(20 + rng() % 211);
    // At 37 x 23 this covers rows 7 to 10 and columns 9 to 17. At 1 x 9 and 40 x 1 one of the two
    // ranges is empty, so those pages have no block.
    for (int32_t y = h / 3; y < h / 2; ++y)
        for (int32_t x = w / 4; x < w / 2; ++x) px[static_cast<std::size_t>(y * w + x)] = 20;
    return px;
}

// A count other than 1 gives three channels. Their seeds lie 17 apart so that the channels differ
// and a mix-up between them shows.
Pixr* grey_raster(IPWState* st, int32_t w, int32_t h, int channels, unsigned seed) {
    if (channels == 1) return rastertest::make_raster(st, w, h, 8, grey_page(w, h, seed));
    Pixr* parts[3] = {};
    for (int c = 0; c < 3; ++c)
        parts[c] = rastertest::make_raster(st, w, h, 8, grey_page(w, h, seed + 17u * static_cast<unsigned>(c)));
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCombineChannels(st, parts, 3, 2, &r), 0);
    return r;
}

long dirty_frames(Pixr* r) {
    long n = 0;
    // The test for c == 0 lets body 0 be counted even where channelCount is 0.
    for (int c = 0; c < r->channelCount || c == 0; ++c) {
        n += rastertest::dirty_frame_pixels(body(r, c));
        if (r->channelCount == 1) break;
    }
    return n;
}

// Other tests pick entries by index: 0 and 2 in the refusals, 2, 5 and 7 in the allocation test.
// Add new elements at the end, or those picks change.
const std::vector<Element>& elements() {
    static const std::vector<Element> list = {
        {"row5", 5, 1, 2, 0, ones(5), false},
        {"col5", 1, 5, 0, 2, ones(5), false},
        {"rect5", 5, 5, 2, 2, ones(25), false},
        {"rect3x4corner", 3, 4, 0, 3, ones(12), false},
        {"one", 1, 1, 0, 0, ones(1), false},
        {"plus", 3, 3, 1, 1, {0, 1, 0, 1, 1, 1, 0, 1, 0}, true},
        {"gap101", 3, 1, 1, 0, {1, 0, 1}, true},
        {"ring", 5, 4, 4, 0, {1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 2, 0, 0, 1, 1, 1, 1, 1, 0}, true},
    };
    return list;
}

TEST(PixrGreyMorph, EveryMethodEqualsScipyIntoNewReusedAndInPlace) {
    State s;
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest");
    std::vector<rastertest::ModelResult> runs;
    struct Size { int32_t w, h; };
    // In the thin sizes row5 or col5 reaches past both edges at once, so the border rule is tested
    // on both sides of the same window.
    const Size sizes[] = {{37, 23}, {1, 9}, {40, 1}};
    unsigned seed = 1;
    for (const Element& el : elements())
        for (Op op : {Op::dilate, Op::erode, Op::open, Op::close})
            for (const Size& sz : sizes)
                for (int channels : {1, 3}) {
                    // Three channels run only at 37 x 23, which makes four runs for each element
                    // and method.
                    if (channels == 3 && sz.w != 37) continue;
                    const std::string name = el.name + op_name(op) + std::to_string(sz.w) + "x" +
                                             std::to_string(sz.h) + "c" + std::to_string(channels);
                    SCOPED_TRACE(name);
                    Strel* e = make_strel(s.st, el);
                    Pixr* src = grey_raster(s.st, sz.w, sz.h, channels, seed++);
                    Pixr* fresh = nullptr;
                    ASSERT_EQ(apply(s.st, op, src, e, &fresh), 0);
                    EXPECT_EQ(dirty_frames(src), 0);
                    EXPECT_EQ(dirty_frames(fresh), 0);
                    // A reused output 10 samples narrower takes the full width into its frame
                    // and leaves the frame clear again.
                    Pixr* narrow = nullptr;
                    // A width of 1 can't be cut by 10, so narrow stays null there and the
                    // comparison with it is skipped.
                    if (sz.w > 10) {
                        ASSERT_EQ(pixrCreateLikeClearFrame(s.st, src, &narrow), 0);
                        // Lowering only the width keeps the buffer and stride, so the last ten
                        // samples of each row now count as frame: 37 becomes 27 and 40 becomes 30.
                        for (int c = 0; c < channels; ++c) body(narrow, c).width -= 10;
                        ASSERT_EQ(apply(s.st, op, src, e, &narrow), 0);
                        EXPECT_EQ(dirty_frames(narrow), 0);
                    }
                    for (int c = 0; c < channels; ++c) {
                        const std::string cn = name + "_" + std::to_string(c);
                        manifest << cn << ' ' << sz.w << ' ' << sz.h << ' ' << el.w << ' ' << el.h << ' '
                                 << el.cx << ' ' << el.cy << ' ' << op_name(op) << ' '
                                 << (el.general ? "extreme" : "const") << '\n';
                        // Written here, before the in-place run further down replaces the pixels
                        // of src.
                        testsupport::write_file(dir / (cn + ".src"), rastertest::pixels(body(src, c)));
                        testsupport::write_file(dir / (cn + ".el"), el.cells);
                        runs.push_back({cn, rastertest::pixels(body(fresh, c))});
                        if (narrow) {
                            const Bytes full = rastertest::pixels(body(fresh, c));
                            for (int32_t y = 0; y < sz.h; ++y)
                                for (int32_t x = 0; x < sz.w - 10; ++x)
                                    ASSERT_EQ(rastertest::get(body(narrow, c), x, y),
                                              full[static_cast<std::size_t>(y * sz.w + x)]);
                        }
                    }
                    // Passing the source as the output asks for the result in place. It comes last
                    // because it overwrites the input that the earlier calls and files need.
                    Pixr* same = src;
                    ASSERT_EQ(apply(s.st, op, src, e, &same), 0);
                    EXPECT_EQ(same, src);
                    EXPECT_EQ(dirty_frames(src), 0);
                    for (int c = 0; c < channels; ++c)
                        EXPECT_EQ(rastertest::pixels(body(src, c)), rastertest::pixels(body(fresh, c)));
                    pixrDestroy(s.st, &narrow);
                    pixrDestroy(s.st, &fresh);
                    pixrDestroy(s.st, &src);
                    strelDestroy(s.st, &e);
                }
    // Closing flushes the buffered lines; the stream would otherwise stay open until the end of
    // the test, and the script could read an incomplete file.
    manifest.close();
    rastertest::expect_model_agrees("greymorph_model.py", dir, runs);
}

// Windows at the edge reach outside the 19 x 11 image, so a border value from the first step that
// lasted into the result would show as something other than 137.
TEST(PixrGreyMorph, ConstantImageSurvivesOpeningAndClosing) {
    State s;
    for (const Element& el : elements()) {
        SCOPED_TRACE(el.name);
        Strel* e = make_strel(s.st, el);
        Pixr* src = rastertest::make_raster(s.st, 19, 11, 8, Bytes(19 * 11, 137));
        for (Op op : {Op::open, Op::close}) {
            Pixr* out = nullptr;
            ASSERT_EQ(apply(s.st, op, src, e, &out), 0);
            EXPECT_EQ(rastertest::pixels(out->u.body), Bytes(19 * 11, 137));
            pixrDestroy(s.st, &out);
        }
        pixrDestroy(s.st, &src);
        strelDestroy(s.st, &e);
    }
}

TEST(PixrGreyMorph, RefusalsLeaveTheFrameClear) {
    State s;
    Pixr* src = rastertest::make_raster(s.st, 50, 10, 8, grey_page(50, 10, 5));
    Strel* rect = make_strel(s.st, elements()[2]);
    Strel* row = make_strel(s.st, elements()[0]);
    // A hit 33 samples from the centre would read past the frame; 32 is the limit.
    Bytes far(34, 0);
    far[0] = far[33] = 1;
    // Only cells 0 and 33 are set, and with the centre at 33 the first of them lies 33 samples to
    // the left.
    Strel* reach33 = make_strel(s.st, {"far", 34, 1, 33, 0, far, true});
    // With 33 cells and the centre on the last, the reach is exactly 32, which the call after the
    // loop has to accept.
    Strel* reach32 = make_strel(s.st, {"far", 33, 1, 32, 0, ones(33), false});
    // The centre is in row 0 of 34, so the last cell lies 33 rows below; the limit holds for rows
    // as well.
    Strel* tall33 = make_strel(s.st, {"tall", 1, 34, 0, 0, ones(34), false});
    Pixr* bilevel = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 50, 10, 1, 300 << 16, 300 << 16, 32, &bilevel), 0);
    Pixr* small = nullptr;  // 45 samples narrower: more than its frame takes
    ASSERT_EQ(pixrCreateSimple(s.st, 5, 10, 8, 300 << 16, 300 << 16, 32, &small), 0);
    Pixr* out = nullptr;
    struct Case { const char* what; IPErrorCode got, want; };
    // The calls run while this array is initialised, from top to bottom, so the loop below sees
    // out and the frame of src as all of them together left them. A new case must not rely on a
    // check between two calls.
    const Case cases[] = {
        {"null source", pixrGrayDilate(s.st, nullptr, rect, &out), IPW_NULL_POINTER},
        {"null element", pixrGrayErode(s.st, src, nullptr, &out), IPW_NULL_POINTER},
        {"null output", pixrGrayOpen(s.st, src, rect, nullptr), IPW_NULL_POINTER},
        {"1-bit source", pixrGrayClose(s.st, bilevel, rect, &out), 1001},
        {"reach 33", pixrGrayDilate(s.st, src, reach33, &out), IPS_BAD_PARAMETER},
        {"reach 33 down", pixrGrayErode(s.st, src, tall33, &out), IPS_BAD_PARAMETER},
        {"reach 33 by channel", pixrGrayErodeChannel(s.st, src, reach33, src), IPS_BAD_PARAMETER},
        {"line given a rectangle", pixrGrayDilateLine(s.st, src, rect, src), IPS_BAD_PARAMETER},
        {"rectangle given a row", pixrGrayErodeRect(s.st, src, row, src), IPS_BAD_PARAMETER},
        {"output too narrow", pixrGrayDilate(s.st, src, rect, &small), IPW_BAD_DIMENSIONS},
        {"channel output too narrow", pixrGrayDilateChannel(s.st, src, rect, small), IPW_BAD_DIMENSIONS},
        {"row kernel past the frame", pixrGrayRowMax(s.st, 50, 10, src->u.body.stride, 32,
                                                     src->u.body.framedOrigin, src->u.body.stride, 32, 40, 33,
                                                     small->u.body.framedOrigin),
         IPS_BAD_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(dirty_frames(src), 0) << c.what;
    }
    Pixr* fine = nullptr;
    EXPECT_EQ(pixrGrayErode(s.st, src, reach32, &fine), 0);
    EXPECT_EQ(dirty_frames(src), 0);
    for (Pixr** p : {&src, &bilevel, &small, &fine}) pixrDestroy(s.st, p);
    for (Strel** e : {&rect, &row, &reach33, &reach32, &tall33}) strelDestroy(s.st, e);
}

TEST(PixrGreyMorph, EveryAllocationFailureIsCleanAndRestoresTheFrame) {
    // Indices into elements(): rect5, plus and ring, so one rectangle and two general elements.
    for (std::size_t k : {std::size_t{2}, std::size_t{5}, std::size_t{7}})
        for (Op op : {Op::erode, Op::open}) {
            const Element& el = elements()[k];
            SCOPED_TRACE(el.name + op_name(op));
            rastertest::expect_clean_allocation_failures(
                200, [](IPWState* st) { return grey_raster(st, 30, 12, 3, 9); },
                [&](IPWState* st, Pixr* src, Pixr** dst) -> IPErrorCode {
                    // Built by hand instead of through make_strel, whose EXPECT would fail the
                    // test when strelCreate is refused memory.
                    Strel* e = nullptr;
                    if (const IPErrorCode rc = strelCreate(st, el.w, el.h, &e)) return rc;
                    for (int32_t r = 0; r < el.h; ++r)
                        for (int32_t c = 0; c < el.w; ++c)
                            e->rows[r][c] = el.cells[static_cast<std::size_t>(r * el.w + c)];
                    e->centerColumn = el.cx;
                    e->centerRow = el.cy;
                    const IPErrorCode rc = apply(st, op, src, e, dst);
                    // Comes before the code is returned, so the source's frame is checked after
                    // failed calls as well as successful ones.
                    EXPECT_EQ(dirty_frames(src), 0);
                    strelDestroy(st, &e);
                    return rc;
                });
        }
}

}  // namespace
