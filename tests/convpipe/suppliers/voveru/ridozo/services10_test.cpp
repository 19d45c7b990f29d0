// What the binarizer, the thresholds and the seed fills rely on from the resampling and
// depth services, as one table: each row calls a service by its own name with the
// arguments these callers pass and checks the part of its contract they use.
#include "pixr_depth.h"
#include "pixr_expand.h"
#include "pixr_histogram.h"
#include "pixr_pageops.h"
#include "pixr_rescale.h"
#include "pixr_resconv.h"

#include "ipw_state.h"
#include "raster_pixels.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using rastertest::body;
using rastertest::get;
using rastertest::make_raster;
using Bytes = std::vector<unsigned char>;

// Values rise by 7 a column and 3 a row and wrap at 256 through the cast: column 40 of row 0 is
// 280, stored as 24.
Bytes ramp(int32_t w, int32_t h) {
    Bytes v(size_t(w) * h);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (unsigned char)((i % size_t(w)) * 7 + (i / size_t(w)) * 3);
    return v;
}

struct Geometry {
    int32_t w, h, depth, xdpi, ydpi;
};

// Resolutions are held in 16.16 fixed point. Adding 0x8000 before the shift rounds to the nearest
// whole dpi, so a scaled value just under 100 still reads as 100.
Geometry geometry_of(Pixr* r) {
    const PixrBody& b = body(r);
    return {b.width, b.height, b.depth, (b.xResolution + 0x8000) >> 16, (b.yResolution + 0x8000) >> 16};
}

// The histogram services hand their array to the caller, who must give it back through allocator
// set 0 with that set's own user data, not through free or delete.
void free_counts(IPWState* st, uint32_t* h) { st->allocFree[0](h, st->allocUserData[0]); }

// The check returns void because the ASSERT macros leave by a plain return. A failed ASSERT
// therefore ends only its own row, and the loop goes on to the next one.
struct Contract {
    const char* service;
    const char* relied_on;
    std::function<void(IPWState*)> check;
};

const Contract contracts[] = {
    {"pixrConvertResolution", "300 to 100 dpi: a third of the size and resolution",
     [](IPWState* st) {
         Pixr* src = make_raster(st, 90, 61, 8, ramp(90, 61), 300);
         Pixr* out = nullptr;
         // The two numbers act as a ratio of source to target, not as real resolutions: 3 to 1
         // takes 90 x 61 at 300 dpi to 30 x 20 at 100 dpi, the odd row of 61 being dropped.
         ASSERT_EQ(pixrConvertResolution(st, src, 3, 1, &out), 0);
         const Geometry g = geometry_of(out);
         EXPECT_EQ(g.w, 30);
         EXPECT_EQ(g.h, 20);
         EXPECT_EQ(g.xdpi, 100);
         pixrDestroy(st, &out);
         ASSERT_EQ(pixrConvertResolution(st, src, 2, 1, &out), 0);  // 200 to 100
         EXPECT_EQ(geometry_of(out).w, 45);
         pixrDestroy(st, &out);
         // Enlarging works by ratio too: 200 to 300 makes the width 90 x 3 / 2 = 135, and 1 to 2
         // below makes the height 61 x 2 = 122. Tripling is refused.
         ASSERT_EQ(pixrConvertResolution(st, src, 200, 300, &out), 0);  // selector 1
         EXPECT_EQ(geometry_of(out).w, 135);
         pixrDestroy(st, &out);
         ASSERT_EQ(pixrConvertResolution(st, src, 1, 2, &out), 0);  // selector 2
         EXPECT_EQ(geometry_of(out).h, 122);
         pixrDestroy(st, &out);
         EXPECT_EQ(pixrConvertResolution(st, src, 1, 3, &out), IPS_BAD_PARAMETER);  // selector 3
         pixrDestroy(st, &src);
     }},
    {"pixrReduceGray", "one level, mode 0 minimum and mode 1 maximum of each 2 x 2 block",
     [](IPWState* st) {
         // The first block holds 9, 3, 4, 8, with minimum 3, and the second 7, 1, 2, 6, with
         // maximum 7. The fifth column and third row fill no whole block, so the result is 2 x 1.
         Pixr* src = make_raster(st, 5, 3, 8, {9, 3, 7, 1, 5, 4, 8, 2, 6, 5, 0, 0, 0, 0, 0});
         Pixr* lo = nullptr;
         Pixr* hi = nullptr;
         ASSERT_EQ(pixrReduceGray(st, src, 1, 0, 0, 0, 0, &lo), 0);
         ASSERT_EQ(pixrReduceGray(st, src, 1, 1, 0, 0, 0, &hi), 0);
         EXPECT_EQ(geometry_of(lo).w, 2);
         EXPECT_EQ(geometry_of(lo).h, 1);
         EXPECT_EQ(get(body(lo), 0, 0), 3u);
         EXPECT_EQ(get(body(hi), 1, 0), 7u);
         // The loop variable is a copy, so src, lo and hi themselves still hold the old addresses
         // afterwards and must not be used again.
         for (Pixr* p : {src, lo, hi}) pixrDestroy(st, &p);
     }},
    {"pixrHistogram", "256 counts of an 8-bit raster from allocator set 0",
     [](IPWState* st) {
         Pixr* src = make_raster(st, 4, 2, 8, {1, 1, 2, 200, 200, 200, 0, 1});
         uint32_t* h = nullptr;
         ASSERT_EQ(pixrHistogram(st, src, nullptr, &h), 0);
         EXPECT_EQ(h[1], 3u);
         EXPECT_EQ(h[200], 3u);
         EXPECT_EQ(h[255], 0u);
         free_counts(st, h);
         pixrDestroy(st, &src);
     }},
    {"pixrHistogramMasked", "counts only under set mask pixels",
     [](IPWState* st) {
         Pixr* src = make_raster(st, 4, 1, 8, {5, 6, 7, 8});
         // The mask is set at columns 0 and 2, so just the values 5 and 7 are counted, once each.
         Pixr* mask = make_raster(st, 4, 1, 1, {1, 0, 1, 0});
         uint32_t* h = nullptr;
         ASSERT_EQ(pixrHistogramMasked(st, src, mask, nullptr, &h), 0);
         EXPECT_EQ(h[5] + h[7], 2u);
         EXPECT_EQ(h[6] + h[8], 0u);
         free_counts(st, h);
         pixrDestroy(st, &src);
         pixrDestroy(st, &mask);
     }},
    {"pixrExpand", "factor 4: each pixel repeated 4 x 4 times, a 32-pixel frame",
     [](IPWState* st) {
         Pixr* src = make_raster(st, 3, 2, 1, {1, 0, 1, 0, 1, 0});
         Pixr* out = nullptr;
         ASSERT_EQ(pixrExpand(st, src, 4, &out), 0);
         EXPECT_EQ(geometry_of(out).w, 12);
         EXPECT_EQ(body(out).frame, 32);
         // An output pixel comes from the source pixel at its coordinates divided by 4: (3, 3)
         // reads (0, 0), set; (4, 3) reads (1, 0), clear; (5, 7) reads (1, 1), set.
         EXPECT_EQ(get(body(out), 3, 3), 1u);
         EXPECT_EQ(get(body(out), 4, 3), 0u);
         EXPECT_EQ(get(body(out), 5, 7), 1u);
         pixrDestroy(st, &src);
         pixrDestroy(st, &out);
     }},
    {"pixrRescale", "nearest pixel to the target size; resolution scaled with the size",
     [](IPWState* st) {
         Pixr* src = make_raster(st, 4, 4, 1, Bytes(16, 1), 100);
         Pixr* out = nullptr;
         // Width grows by 10 / 4 = 2.5, which takes 100 dpi to 250. The last pixel (9, 5) is
         // checked because a source index running past the end would show there first.
         ASSERT_EQ(pixrRescale(st, src, 10, 6, &out), 0);
         const Geometry g = geometry_of(out);
         EXPECT_EQ(g.w, 10);
         EXPECT_EQ(g.h, 6);
         EXPECT_EQ(g.xdpi, 250);
         EXPECT_EQ(get(body(out), 9, 5), 1u);
         pixrDestroy(st, &src);
         pixrDestroy(st, &out);
     }},
    {"pixrDepth1To8", "polarity 0: set pixels 0xFF, clear 0; polarity 1 the reverse",
     [](IPWState* st) {
         Pixr* src = make_raster(st, 2, 1, 1, {1, 0});
         Pixr* a = nullptr;
         Pixr* b = nullptr;
         // The same two pixels go through both polarities, so the set pixel at (0, 0) must read
         // 255 in one result and 0 in the other.
         ASSERT_EQ(pixrDepth1To8(st, src, 0, &a), 0);
         ASSERT_EQ(pixrDepth1To8(st, src, 1, &b), 0);
         EXPECT_EQ(get(body(a), 0, 0), 255u);
         EXPECT_EQ(get(body(a), 1, 0), 0u);
         EXPECT_EQ(get(body(b), 0, 0), 0u);
         for (Pixr* p : {src, a, b}) pixrDestroy(st, &p);
     }},
    {"pixrDepth1To16", "the same with 0xFFFF",
     [](IPWState* st) {
         Pixr* src = make_raster(st, 2, 1, 1, {1, 0});
         Pixr* a = nullptr;
         ASSERT_EQ(pixrDepth1To16(st, src, 0, &a), 0);
         EXPECT_EQ(body(a).depth, 16);
         EXPECT_EQ(get(body(a), 0, 0), 0xFFFFu);
         EXPECT_EQ(get(body(a), 1, 0), 0u);
         pixrDestroy(st, &src);
         pixrDestroy(st, &a);
     }},
    {"pixrDepth4To8", "a 4-bit value v becomes 17 v",
     [](IPWState* st) {
         Pixr* src = make_raster(st, 3, 1, 4, {0, 8, 15});
         Pixr* a = nullptr;
         ASSERT_EQ(pixrDepth4To8(st, src, &a), 0);
         // 8 x 17 = 136 and 15 x 17 = 255, so full scale stays full scale, which a plain shift by
         // 4 would not give (240).
         EXPECT_EQ(get(body(a), 1, 0), 136u);
         EXPECT_EQ(get(body(a), 2, 0), 255u);
         pixrDestroy(st, &src);
         pixrDestroy(st, &a);
     }},
    {"pixrReduceRankCascade", "ranks 1, 2: an OR stage then a two-of-four stage",
     [](IPWState* st) {
         // (0, 0) and (2, 0) reach one second-stage block as two pixels: set; (4, 4)
         // reaches its block alone: clear.
         Bytes v(64, 0);
         v[0] = v[2] = v[4 * 8 + 4] = 1;
         Pixr* src = make_raster(st, 8, 8, 1, v);
         Pixr* out = nullptr;
         // Each stage halves the size, 8 to 4 to 2. Pixel (4, 4) goes to (2, 2) after the OR and
         // then falls in block (1, 1), where one set pixel of four misses the rank of 2.
         ASSERT_EQ(pixrReduceRankCascade(st, src, 1, 2, 0, 0, &out), 0);
         EXPECT_EQ(geometry_of(out).w, 2);
         EXPECT_EQ(get(body(out), 0, 0), 1u);
         EXPECT_EQ(get(body(out), 1, 1), 0u);
         pixrDestroy(st, &src);
         pixrDestroy(st, &out);
     }},
};

TEST(ResamplingServices, WhatTheCallersRelyOn) {
    for (const Contract& c : contracts) {
        SCOPED_TRACE(std::string(c.service) + ": " + c.relied_on);
        // Each row gets a new state, so nothing a service leaves in one can affect the next.
        testsupport::IpwState s;
        c.check(s.st);
    }
}

}  // namespace
