// What the bilevel core relies on of the raster core, as one contract table: each line a
// call these families make, with the arguments they pass and the answer they count on.
#include "histo.h"
#include "ip_frames.h"
#include "ipconncomp.h"
#include "ipw_state.h"
#include "pixr.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"
#include "raster_pixels.h"
#include "rect.h"
#include "strel.h"
#include "strel_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs a table of service calls against one shared state and compares each answer with the value
// written beside it. A row's lambda makes its input, does the call and folds what it saw into a
// single long, so one equality check can judge error codes, geometry and pixel values alike.
// Rasters passed through own() stay alive until the loop has ended, while elements, rectangles and
// histograms are the business of the row that asks for them. The rows run in table order on the
// same state, so what one row leaves there, such as a built predefined element, can be seen by the
// rows after it.
struct Contract {
    // call and relied_on only label a failure, through SCOPED_TRACE; the check itself rests on run
    // and expect.
    const char* call;
    const char* relied_on;
    // run is given the shared state, but a row may ignore it and pass null to the service instead.
    // The result is a long so that a row can pack several small numbers into decimal places, as 10
    // * 1000 + 3 * 10 + 1 = 10031 does for the crop.
    std::function<long(IPWState*)> run;
    long expect;
};

// The resolution is 300 dots per inch in 16.16 fixed point, both ways. Passing frame 0 gives the
// frameless rasters of the pixrValidate rows, and passing a depth gives rasters of more than one
// bit. A failed creation is recorded as a test failure and null is returned, so the caller still
// gets a pointer to check or hand on.
Pixr* bilevel(IPWState* st, int32_t w, int32_t h, int32_t frame = 32, int32_t depth = 1) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, depth, 300 << 16, 300 << 16, frame, &p), 0);
    return p;
}

// The value of one cell of predefined element n, or -1.
long predefined_cell(IPWState* st, int32_t n, int32_t x, int32_t y) {
    // The element has to be built before the lookup: strelMgrLookup answers 4004 for one that is
    // not, as the row for number 30 shows.
    if (strelGetPredefined(st, n)) return -1;
    Strel* e = nullptr;
    if (strelMgrLookup(st, n, &e)) return -1;
    // The cell is read before the release, since e belongs to the manager and may not be used
    // after it. Rows come first in the index, so a call with x = 0, y = 2 reads rows[2][0]. A
    // failure gives -1, and two failures packed by a row give -11, which cannot pass for 12.
    const long v = e->rows[y][x];
    strelMgrRelease(st, nullptr, n);
    return v;
}

TEST(RasterServices, ContractTable) {
    testsupport::IpwState s;
    std::vector<std::string> messages;
    // The lambda captures nothing, so it converts to a plain function pointer; the list it appends
    // to arrives through the user argument.
    ipSetMessageCallback(
        s.st, [](void* u, const char* text) { static_cast<std::vector<std::string>*>(u)->push_back(text); },
        &messages);
    std::vector<Pixr*> keep;
    // own returns the pointer it stores, so a raster can be made, registered for destruction and
    // passed to a call within one expression.
    auto own = [&](Pixr* p) {
        keep.push_back(p);
        return p;
    };
    // A framed 40 x 5 raster of one bit; the expected numbers below count on this size, such as 40
    // + 64 = 104 for the framed width.
    auto one = [&](IPWState* st) { return own(bilevel(st, 40, 5)); };
    const Contract table[] = {
        {"ipwReportError", "the line format, code unchanged (0 returned)",
         [&](IPWState* st) {
             // Cleared first, so that a size of 1 means exactly one line from this call.
             messages.clear();
             const int rc = ipwReportError(st, "blankfb", 12, 1001);
             return rc == 0 && messages.size() == 1 &&
                            messages[0] == "--RIDozo Error-- File:blankfb Line:12 Error: 1001\n"
                        ? 1L
                        : 0L;
         },
         1},
        {"ipwGetZeroFill", "121 for a null state", [](IPWState*) { int v; return long{ipwGetZeroFill(nullptr, &v)}; }, 121},
        {"ipwGetZeroFill", "118 for a null output", [](IPWState* st) { return long{ipwGetZeroFill(st, nullptr)}; }, 118},
        {"pixrValidate", "1003 for a null raster",
         [](IPWState* st) { return long{pixrValidate(st, nullptr, 0x200, 0x1, 0x80, 0x1000)}; }, 1003},
        {"pixrValidate", "1001 before 1004 (depth checked first)",
         [&](IPWState* st) { return long{pixrValidate(st, own(bilevel(st, 8, 8, 0, 8)), 0x200, 0x1, 0x80, 0x1000)}; }, 1001},
        {"pixrValidate", "1004 for a frameless 1-bit raster",
         [&](IPWState* st) { return long{pixrValidate(st, own(bilevel(st, 8, 8, 0)), 0x200, 0x1, 0x80, 0x1000)}; }, 1004},
        {"pixrGetWidth", "118 for a null output", [&](IPWState* st) { return long{pixrGetWidth(st, one(st), nullptr)}; }, 118},
        {"pixrGetImageOrigin", "framed origin + 32 rows + 4 bytes at depth 1",
         [&](IPWState* st) {
             Pixr* p = one(st);
             void* o = nullptr;
             pixrGetImageOrigin(st, p, &o);
             // The image starts 32 frame rows down and 32 frame pixels in. At one bit a pixel
             // those 32 pixels take 32 / 8 = 4 bytes.
             return long{static_cast<unsigned char*>(o) - p->u.body.framedOrigin == 32L * p->u.body.stride + 4};
         },
         1},
        {"pixrGetFramedWidth", "width + 64", [&](IPWState* st) { int32_t v = 0; pixrGetFramedWidth(st, one(st), &v); return long{v}; }, 104},
        {"pixrGetChannel", "2 for an index past the count",
         [&](IPWState* st) { Pixr* c = nullptr; return long{pixrGetChannel(st, one(st), 1, &c)}; }, 2},
        {"pixrCreateSimple", "2 for depth 3", [&](IPWState* st) { Pixr* p = nullptr; return long{pixrCreateSimple(st, 4, 4, 3, 0, 0, 32, &p)}; }, 2},
        {"pixrCreateLikeClearFrame", "a clear frame",
         [&](IPWState* st) {
             Pixr* p = nullptr;
             // A failed call gives -1 and so cannot be taken for the 0 that stands for a clear
             // frame.
             if (pixrCreateLikeClearFrame(st, one(st), &p)) return -1L;
             return rastertest::dirty_frame_pixels(own(p)->u.body);
         },
         0},
        {"pixrCheckReuse", "resolutions within one dot per inch fit",
         [&](IPWState* st) {
             int32_t gx = 0, gy = 0;
             // 65536 is one dot per inch in 16.16, so 301 is asked of a raster that has 300: a
             // difference of exactly one still fits.
             return long{pixrCheckReuse(st, 40, 5, 1, (300 << 16) + 65536, 300 << 16, 32, 1, 5, nullptr, one(st), &gx, &gy)};
         },
         0},
        {"pixrCheckReuse", "33 pixels wider does not fit",
         [&](IPWState* st) {
             int32_t gx = 0, gy = 0;
             // 73 - 40 = 33, one pixel more than the 32 of the frame.
             return long{pixrCheckReuse(st, 73, 5, 1, 300 << 16, 300 << 16, 32, 1, 5, nullptr, one(st), &gx, &gy)};
         },
         112},
        {"pixrReuseOrCreateLikeClearFrame", "margins of a narrower destination",
         [&](IPWState* st) {
             Pixr* d = own(bilevel(st, 30, 5));
             // All three start at -1, so an output the call leaves unwritten spoils the packed
             // number.
             int32_t gx = -1, gy = -1, created = -1;
             if (pixrReuseOrCreateLikeClearFrame(st, one(st), &d, &gx, &gy, &created)) return -1L;
             // The destination is 40 - 30 = 10 columns narrower and equally high, and it is
             // reused: 10 * 100 + 0 * 10 + 0 = 1000.
             return long{gx * 100 + gy * 10 + created};
         },
         1000},
        {"pixrClearFrameMargin", "2 for a margin past 32", [&](IPWState* st) { return long{pixrClearFrameMargin(st, one(st), 33, 0)}; }, 2},
        {"pixrCopyAddFrame", "a framed copy, pixels equal",
         [&](IPWState* st) {
             Pixr* p = one(st);
             // Column 39 of row 4 is the last pixel of the image, so the copy has to reach its far
             // corner.
             rastertest::put(p->u.body, 39, 4, 1);
             Pixr* c = nullptr;
             if (pixrCopyAddFrame(st, p, &c)) return -1L;
             return long{rastertest::get(own(c)->u.body, 39, 4)};
         },
         1},
        {"pixrInvert", "in place, an 8-bit value v becomes 255 - v",
         [&](IPWState* st) {
             Pixr* p = own(bilevel(st, 5, 2, 32, 8));
             rastertest::put(p->u.body, 3, 1, 200);
             // The same variable is source and output, which asks for the inversion in place: 255
             // - 200 = 55.
             if (pixrInvert(st, p, &p)) return -1L;
             return long{rastertest::get(p->u.body, 3, 1)};
         },
         55},
        {"pixrCropToRect", "the inner rectangle with a clear frame",
         [&](IPWState* st) {
             Pixr* p = one(st);
             // This pixel is the top left corner of the rectangle below, so it must turn up at 0,
             // 0 of the crop.
             rastertest::put(p->u.body, 2, 1, 1);
             const Rect r{nullptr, nullptr, 2, 1, 10, 3, {0, 0, 0, 0}};
             Pixr* c = nullptr;
             if (pixrCropToRect(st, p, &r, &c)) return -1L;
             own(c);
             return long{c->u.body.width * 1000 + c->u.body.height * 10 + static_cast<int>(rastertest::get(c->u.body, 0, 0))};
         },
         10031},
        {"pixrRasterOp", "a rectangle of no size changes nothing",
         [&](IPWState* st) { return long{pixrRasterOp(st, 0, 0, nullptr, 30, 0, 0, 0, 5, one(st))}; }, 0},
        {"pixrRasterOp", "111 for a three-channel source into one channel",
         [&](IPWState* st) {
             Pixr* rgb = nullptr;
             pixrCreate(st, 4, 4, 8, 0, 0, 32, 3, 1, nullptr, &rgb);
             // Size and depth agree between the two rasters; the channel counts, 3 and 1, do not.
             return long{pixrRasterOp(st, 0, 0, own(rgb), 24, 0, 0, 4, 4, own(bilevel(st, 4, 4, 32, 8)))};
         },
         111},
        {"ipClearRightEdge", "2 for depth 3",
         [&](IPWState* st) { uint32_t w = 0; return long{ipClearRightEdge(st, &w, 1, 1, 4, 3)}; }, 2},
        {"rectIsInsidePixr", "x + width = image width is inside",
         [&](IPWState* st) {
             // 8 + 32 = 40, the width of the raster: the right edge is exclusive, so the rectangle
             // just fits.
             const Rect r{nullptr, nullptr, 8, 0, 32, 5, {0, 0, 0, 0}};
             uint8_t in = 0;
             rectIsInsidePixr(st, one(st), &r, &in);
             return long{in};
         },
         1},
        {"rectCreate", "2 for a negative width", [](IPWState* st) { Rect* r = nullptr; return long{rectCreate(st, 0, 0, -1, 1, &r)}; }, 2},
        {"ccFindComponents", "2 for connectivity 2",
         [&](IPWState* st) {
             Pixr* p = one(st);
             return long{ccFindComponents(st, reinterpret_cast<const uint32_t*>(p->u.body.framedOrigin), p->u.body.stride,
                                          32, 32, 40, 5, 2, 2, 2, nullptr,
                                          [](IPWState*, void*, int32_t, int32_t, int32_t, int32_t, int64_t, int32_t,
                                             const CCRun*) { return 0; },
                                          nullptr)};
         },
         2},
        {"strelGetPredefined", "2 for number 0", [](IPWState* st) { return long{strelGetPredefined(st, 0)}; }, 2},
        {"strelMgrLookup", "4003 for number 76", [](IPWState* st) { Strel* e = nullptr; return long{strelMgrLookup(st, 76, &e)}; }, 4003},
        {"strelMgrLookup", "4004 when not built", [](IPWState* st) { Strel* e = nullptr; return long{strelMgrLookup(st, 30, &e)}; }, 4004},
        {"strelMgrLookup", "121 for a null state", [](IPWState*) { Strel* e = nullptr; return long{strelMgrLookup(nullptr, 3, &e)}; }, 121},
        {"element 24", "1 x 19, centred at row 10",
         [](IPWState* st) {
             if (strelGetPredefined(st, 24)) return -1L;
             Strel* e = nullptr;
             strelMgrLookup(st, 24, &e);
             // Width 1, height 19 and centre row 10 pack to 10000 + 1900 + 10 = 11910.
             const long v = e->width * 10000 + e->height * 100 + e->centerRow;
             strelMgrRelease(st, nullptr, 24);
             return v;
         },
         11910},
        {"element 46", "a hit with its eight neighbours missing",
         [](IPWState* st) { return predefined_cell(st, 46, 1, 1) * 10 + predefined_cell(st, 46, 0, 2); }, 12},
        {"element 73", "a horizontal pair in a ring of misses",
         [](IPWState* st) { return predefined_cell(st, 73, 2, 1) * 10 + predefined_cell(st, 73, 3, 1); }, 12},
        {"element 74", "a vertical pair in a ring of misses",
         [](IPWState* st) { return predefined_cell(st, 74, 1, 2) * 10 + predefined_cell(st, 74, 1, 3); }, 12},
        {"strelGetShape", "4 for a solid 3 x 3",
         [](IPWState* st) {
             Strel* e = nullptr;
             strelCreateBrick(st, 3, 3, &e);
             int32_t shape = 0;
             strelGetShape(st, e, &shape);
             // An element made by strelCreateBrick is the row's own and is destroyed, where a
             // predefined one is released to its manager.
             strelDestroy(st, &e);
             return long{shape};
         },
         4},
        {"strelSplitRect", "4002 for an element that is not a solid rectangle",
         [](IPWState* st) {
             Strel* e = nullptr;
             // Only a size is given and no cell is filled, so this 3 x 3 element is not solid,
             // unlike the brick of the row above.
             strelCreate(st, 3, 3, &e);
             Strel* a = nullptr;
             Strel* b = nullptr;
             const long rc = strelSplitRect(st, e, &a, &b);
             strelDestroy(st, &e);
             return rc;
         },
         4002},
        {"histoCreate", "2 when maximum < minimum", [](IPWState* st) { Histo* h = nullptr; return long{histoCreate(st, 5, 4, 0, &h)}; }, 2},
        {"histoSmooth", "2 for a window below 1",
         [](IPWState* st) {
             Histo* h = nullptr;
             histoCreateZeroed(st, 0, 9, 0, &h);
             Histo* d = nullptr;
             const long rc = histoSmooth(st, h, 0, &d);
             histoDestroy(st, &h);
             return rc;
         },
         2},
        {"histoSmooth", "window 3 averages its neighbours, edges repeated",
         [](IPWState* st) {
             Histo* h = nullptr;
             histoCreateZeroed(st, 0, 4, 0, &h);
             h->valueBins[0] = 9;
             Histo* d = nullptr;
             histoSmooth(st, h, 3, &d);
             // With edges repeated, bin 0 averages 9, 9, 0 to 6 and bin 1 averages 9, 0, 0 to 3,
             // hence 63. A null result gives -1.
             const long v = d ? d->valueBins[0] * 10 + d->valueBins[1] : -1;
             histoDestroy(st, &h);
             histoDestroy(st, &d);
             return v;
         },
         63},
    };
    for (const Contract& c : table) {
        SCOPED_TRACE(std::string(c.call) + ": " + c.relied_on);
        // EXPECT and not ASSERT, so one broken row does not hide the ones after it.
        EXPECT_EQ(c.run(s.st), c.expect);
    }
    // This must come before s goes out of scope, as pixrDestroy needs the state the rasters were
    // made with.
    for (Pixr*& p : keep) pixrDestroy(s.st, &p);
}

}  // namespace
