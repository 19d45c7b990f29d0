// pixrThinPass: one thinning pass of 1-bit strokes by four hit-or-miss erosions, each
// removing what it finds before the next looks; and strelRotate90, which turns the first
// element into the other three.
#include "pixr_runstats.h"

#include "pixr_logic.h"
#include "pixr_morph.h"
#include "pixr_ops.h"

#include "ipshared/i_utils.h"
#include "pixr_holder.h"

#include <cstdint>

namespace {

using convpipe::ip::RasterHolder;

// Thins 1-bit strokes by one pass of four erosions, whose elements are quarter turns of a single 3
// x 3 pattern. pixrThinPass first brings the source image into the destination, then for each
// element erodes into a temporary raster and removes the found pixels from the destination.
// Elements and temporary rasters belong to holders, so an early return releases them.
constexpr const char* module = "thin";

// S0: a clear left column with set upper-right and right neighbours (2 miss, 1 hit).
constexpr int32_t s0_cells[3][3] = {{2, 0, 1}, {2, 0, 1}, {2, 0, 0}};

// Owns the four elements. They start as null, so the destructor can run after a build that stopped
// halfway.
struct Elements {
    IPWState* st;
    Strel* s[4] = {nullptr, nullptr, nullptr, nullptr};
    ~Elements() {
        for (Strel*& e : s) strelDestroy(st, &e);
    }
};

// Fills the first element and derives each later one from its predecessor, so the order matters.
// strelSetElement takes the column before the row, while the table is indexed by row first.
IPErrorCode build_elements(IPWState* st, Elements& el) {
    if (const IPErrorCode rc = strelCreate(st, 3, 3, &el.s[0])) return rc;
    if (const IPErrorCode rc = strelSetCenter(st, 1, 1, el.s[0])) return rc;
    for (int32_t row = 0; row < 3; ++row)
        for (int32_t col = 0; col < 3; ++col)
            if (const IPErrorCode rc = strelSetElement(st, col, row, s0_cells[row][col], el.s[0]))
                return rc;
    for (int i = 1; i < 4; ++i)
        if (const IPErrorCode rc = strelRotate90(el.s[i - 1], st, &el.s[i])) return rc;
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode strelRotate90(const Strel* element, IPWState* st, Strel** out) {
    if (!element || !out) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    const int32_t w = element->width, h = element->height;
    if (w != h) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    Strel* b = nullptr;
    if (const IPErrorCode rc = strelCreate(st, h, w, &b)) return IPW_FAIL_IN(st, module, rc);
    b->centerColumn = element->centerRow;
    b->centerRow = element->centerColumn;
    // A clockwise quarter turn: row i of the result is column i of the element read from the
    // bottom up. The first element's clear left column thus becomes a clear top row, and its hits
    // at the right and upper right move to the bottom and lower right.
    for (int32_t i = 0; i < w; ++i)
        for (int32_t k = 0; k < h; ++k) b->rows[i][k] = element->rows[h - 1 - k][i];
    *out = b;
    return IPS_OK;
}

// A null *dest gets a new framed copy, the source itself is thinned in place, and another raster
// is overwritten with the source first.
IPErrorCode pixrThinPass(IPWState* st, Pixr* source, Pixr** dest) {
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    if (!dest) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    // Holds a newly made destination until the pass has succeeded.
    RasterHolder made{st};
    Pixr* d = *dest;
    if (!d) {
        if (const IPErrorCode rc = pixrCopyAddFrame(st, source, &made.r))
            return IPW_FAIL_IN(st, module, rc);
        d = made.r;
    } else {
        if (const IPErrorCode rc = pixrValidate(st, d, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                                PIXR_CHANNELS_1, PIXR_FRAME_32))
            return IPW_FAIL_IN(st, module, rc);
        if (d != source)
            if (const IPErrorCode rc = pixrLogicOp(st, source, LOGIC_COPY, d))
                return IPW_FAIL_IN(st, module, rc);
    }
    Elements el{st};
    if (const IPErrorCode rc = build_elements(st, el)) return IPW_FAIL_IN(st, module, rc);
    RasterHolder t{st};
    // The first erosion reads the source; the later ones see the steps before them.
    for (int i = 0; i < 4; ++i) {
        // The erosion writes to t and not to d, so within one step pixels are judged on the same
        // image. The centre cell is neither hit nor miss, so clear pixels may be found too;
        // removing them changes nothing.
        if (const IPErrorCode rc = pixrErode(st, i == 0 ? source : d, el.s[i], &t.r))
            return IPW_FAIL_IN(st, module, rc);
        if (const IPErrorCode rc = pixrLogicOp(st, t.r, LOGIC_ANDNOT, d))
            return IPW_FAIL_IN(st, module, rc);
    }
    *dest = d;
    // Gives up ownership, or the holder would destroy the raster just returned.
    made.r = nullptr;
    return IPS_OK;
}

}  // extern "C"
