// The morphological level filter: pixrMorphLevelFilter removes isolated specks of up to
// n x n pixels (n = 1 to 4) from a 1-bit raster. Also the element references shared with
// halftone segmentation and cleaning (morph7.h).
//
// Level 1 marks the isolated pixels with a hit-or-miss erosion and clears them. Each
// further level k marks, by an erosion with an element of misses only, every position
// whose k x k square has a clear one-pixel ring, and dilates the marks by the k x k brick
// that covers the same square, then clears what the dilation painted. The ignored square
// of each ring element and its brick cover the same offsets from the mark.
//
// A speck at the image's edge may fit only a square that hangs out of the image, whose
// mark then lies up to two pixels outside it, where no erosion looks. The filter therefore
// works on a copy of the page with a clear margin of two pixels on every side and copies
// the page's part back.
#include "morph7.h"

#include "pixr_clean.h"
#include "pixr_logic.h"
#include "pixr_morph.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"
#include "pixr_holder.h"
#include "strel_manager.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace convpipe::ip {

PredefinedRefs::PredefinedRefs(IPWState* st, std::initializer_list<std::int32_t> numbers)
    : st_(st) {
    for (const std::int32_t n : numbers) {
        if (count_ == static_cast<int>(std::size(taken_))) {
            status_ = IPS_INTERNAL;
            return;
        }
        if (const IPErrorCode rc = strelGetPredefined(st, n)) {
            status_ = rc;
            return;
        }
        taken_[count_++] = n;
    }
}

PredefinedRefs::~PredefinedRefs() {
    for (int i = count_; i-- > 0;) strelMgrRelease(st_, nullptr, taken_[i]);
}

IPErrorCode PredefinedRefs::lookup(std::int32_t number, Strel** out) const {
    *out = nullptr;
    return strelMgrLookup(st_, number, out);
}

}  // namespace convpipe::ip

namespace {

using convpipe::ip::check_bilevel;
using convpipe::ip::PredefinedRefs;
using convpipe::ip::RasterHolder;

constexpr const char* module = "morph7";
// The farthest a mark lies outside the image: the 4 x 4 square hanging out by 3, marked
// one pixel inside its top-left corner.
constexpr std::int32_t margin = 2;

struct LevelElements {
    std::int32_t ring, brick;
};
// Index k - 1 for level k; level 1 has no brick.
constexpr LevelElements level_elements[4] = {{46, 0}, {47, 40}, {48, 41}, {49, 42}};

IPErrorCode level_filter(IPWState* st, Pixr* source, std::int32_t level, Pixr** dest) {
    if (!source || !dest) return IPW_NULL_POINTER;
    if (level < 1 || level > 4) return IPS_BAD_PARAMETER;
    if (const IPErrorCode rc = check_bilevel(st, source)) return rc;
    Pixr* out = *dest;
    std::int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateLikeClearFrame(st, source, &out, &gx, &gy, &created))
        return rc;
    RasterHolder made{st, created ? out : nullptr};
    const PixrBody& b = source->u.body;
    if (b.width > INT32_MAX - 2 * margin || b.height > INT32_MAX - 2 * margin)
        return IPS_BAD_PARAMETER;
    RasterHolder work{st}, marks{st}, paint{st};
    if (const IPErrorCode rc = pixrCreateSimple(st, b.width + 2 * margin, b.height + 2 * margin, 1,
                                                b.xResolution, b.yResolution, 32, &work.r))
        return rc;
    if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, work.r, &marks.r)) return rc;
    if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, work.r, &paint.r)) return rc;
    const PredefinedRefs refs(st, {46, 47, 48, 49, 40, 41, 42});
    if (const IPErrorCode rc = refs.status()) return rc;
    if (b.width > 0 && b.height > 0)
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, source, RASTEROP_SRC, margin, margin,
                                                b.width, b.height, work.r))
            return rc;

    Strel* el = nullptr;
    if (const IPErrorCode rc = refs.lookup(level_elements[0].ring, &el)) return rc;
    if (const IPErrorCode rc = pixrErode(st, work.r, el, &marks.r)) return rc;
    if (const IPErrorCode rc = pixrLogicOp(st, marks.r, LOGIC_XOR, work.r)) return rc;
    for (std::int32_t k = 2; k <= level; ++k) {
        const LevelElements& e = level_elements[k - 1];
        if (const IPErrorCode rc = refs.lookup(e.ring, &el)) return rc;
        if (const IPErrorCode rc = pixrErode(st, work.r, el, &marks.r)) return rc;
        if (const IPErrorCode rc = refs.lookup(e.brick, &el)) return rc;
        if (const IPErrorCode rc = pixrDilate(st, marks.r, el, &paint.r)) return rc;
        if (const IPErrorCode rc = pixrLogicOp(st, paint.r, LOGIC_ANDNOT, work.r)) return rc;
    }
    if (b.width > 0 && b.height > 0)
        if (const IPErrorCode rc = pixrRasterOp(st, margin, margin, work.r, RASTEROP_SRC, 0, 0,
                                                b.width, b.height, out))
            return rc;
    if (gx > 0 || gy > 0)
        if (const IPErrorCode rc =
                pixrClearFrameMargin(st, out, std::min(gx, std::int32_t{32}), std::min(gy, std::int32_t{32})))
            return rc;
    made.r = nullptr;
    *dest = out;
    return IPS_OK;
}

}  // namespace

extern "C" IPErrorCode pixrMorphLevelFilter(IPWState* state, Pixr* source, int32_t level,
                                            Pixr** dest) {
    if (const IPErrorCode rc = level_filter(state, source, level, dest))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}
