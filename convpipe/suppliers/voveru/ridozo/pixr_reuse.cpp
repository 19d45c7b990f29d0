// Destination reuse: the fit test between a request and a supplied raster, the reuse-or-
// create routines operations call at their start, and clearing the frame margin a larger
// result wrote.
#include "pixr_ops.h"

#include "ip_frames.h"
#include "pixr_rasterop.h"

#include "ipshared/i_utils.h"

#include <cstdlib>
#include <cstring>

namespace {

// Ignores the return code, so the raster must have passed pixrValidate first.
const PixrBody& ref_body(Pixr* r) {
    Pixr* c = r;
    if (r->channelCount > 1) pixrGetReferenceChannel(nullptr, r, &c);
    return c->u.body;
}

// Compares by content, so a separate but equal colormap fits. A missing colormap matches only
// another missing one.
bool same_colormap(const PixrColormap* a, const PixrColormap* b) {
    if (!a || !b) return a == b;
    if (a->count != b->count || a->mapWord != b->mapWord) return false;
    // The count is tested first so that an empty colormap never passes its entries pointer to
    // memcmp.
    return a->count == 0 || std::memcmp(a->entries, b->entries, a->count * sizeof(uint32_t)) == 0;
}

// The arguments of a reuse-or-create call in one value. Callers fill it by position, so a change
// to the field order must be made in each brace list too. The colormap is borrowed, not owned.
struct Request {
    int32_t width, height, depth, xRes, yRes, frame, count, colorModel;
    const PixrColormap* colormap;
};

using Creator = IPErrorCode (*)(IPWState*, const Request&, Pixr**);

// The common path behind the public routines, which differ only in the request and the create
// function. A supplied raster is either accepted by pixrCheckReuse or refused with an error; it is
// never swapped for a new one. gx and gy are required, created may be null.
IPErrorCode reuse_or_create(IPWState* st, const Request& q, Pixr** raster, int32_t* gx,
                            int32_t* gy, int32_t* created, Creator create) {
    if (!raster) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (!gx || !gy) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    if (*raster) {
        if (const IPErrorCode rc = pixrCheckReuse(st, q.width, q.height, q.depth, q.xRes, q.yRes,
                                                  q.frame, q.count, q.colorModel, q.colormap,
                                                  *raster, gx, gy))
            return IPW_FAIL(st, rc);
        if (created) *created = 0;
        return IPS_OK;
    }
    // A new raster is made at the requested size, so there is no growth to report. created = 1
    // tells the caller that it must destroy the raster if a later step fails.
    if (const IPErrorCode rc = create(st, q, raster)) return IPW_FAIL(st, rc);
    *gx = *gy = 0;
    if (created) *created = 1;
    return IPS_OK;
}

// The simple creators take no channel count, colour model or colormap. Their requests carry 1, 5
// and null for these, which matter only to the reuse test.
IPErrorCode create_simple_clear(IPWState* st, const Request& q, Pixr** r) {
    return pixrCreateSimpleClearFrame(st, q.width, q.height, q.depth, q.xRes, q.yRes, q.frame, r);
}
IPErrorCode create_simple(IPWState* st, const Request& q, Pixr** r) {
    return pixrCreateSimple(st, q.width, q.height, q.depth, q.xRes, q.yRes, q.frame, r);
}
IPErrorCode create_plain(IPWState* st, const Request& q, Pixr** r) {
    return pixrCreate(st, q.width, q.height, q.depth, q.xRes, q.yRes, q.frame, q.count,
                      q.colorModel, q.colormap, r);
}
IPErrorCode create_clear(IPWState* st, const Request& q, Pixr** r) {
    return pixrCreateClearFrame(st, q.width, q.height, q.depth, q.xRes, q.yRes, q.frame, q.count,
                                q.colorModel, q.colormap, r);
}

// Takes the source's frame as well as its size, so a source without a frame asks for a result
// without one. The colormap pointer stays the source's own and must remain valid until the request
// has been served.
IPErrorCode like_request(IPWState* st, Pixr* source, Request& q) {
    if (!source) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_GENERAL_BYTE_ORDERS, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES))
        return IPW_FAIL(st, rc);
    const PixrBody& b = ref_body(source);
    q = {b.width, b.height, b.depth, b.xResolution, b.yResolution, b.frame, source->channelCount,
         b.colorModel, b.colormap};
    return IPS_OK;
}

}  // namespace

extern "C" {

// Reports how far the request exceeds the raster, without changing the raster. A request 110 wide
// on a raster 100 wide gives growX = 10; a request 90 wide gives 0. The caller's output of the
// larger size runs into the frame and is cleared later by pixrClearFrameMargin.
IPErrorCode pixrCheckReuse(IPWState* st, int32_t width, int32_t height, int32_t depth,
                           int32_t xRes, int32_t yRes, int32_t frame, int32_t count,
                           int32_t colorModel, const PixrColormap* colormap, Pixr* raster,
                           int32_t* growX, int32_t* growY) {
    if (!growX || !growY) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES))
        return IPW_FAIL(st, rc);
    const PixrBody& b = ref_body(raster);
    // Channels, colour model, colormap, depth and frame must match exactly. Width and height may
    // differ by up to the frame, so a raster 100 wide with frame 32 serves requests from 68 to
    // 132, while frame 0 demands the exact size. Differences are taken in 64 bits so that extreme
    // values can't overflow.
    const bool fits =
        raster->channelCount == count && b.colorModel == colorModel &&
        same_colormap(b.colormap, colormap) && b.depth == depth && b.frame == frame &&
        std::llabs(int64_t{b.xResolution} - xRes) <= 65536 &&
        std::llabs(int64_t{b.yResolution} - yRes) <= 65536 &&
        std::llabs(int64_t{b.width} - width) <= b.frame && std::llabs(int64_t{b.height} - height) <= b.frame;
    if (!fits) return IPW_FAIL(st, IPW_BAD_DIMENSIONS);
    *growX = width > b.width ? width - b.width : 0;
    *growY = height > b.height ? height - b.height : 0;
    return IPS_OK;
}

IPErrorCode pixrClearFrameMargin(IPWState* st, Pixr* raster, int32_t marginX, int32_t marginY) {
    // Comes before validation on purpose of order: without growth there is nothing to clear, and a
    // raster with no frame, which the check below refuses, must still succeed. Callers can
    // therefore pass gx and gy straight through.
    if (marginX <= 0 && marginY <= 0) return IPS_OK;
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    // A margin wider than the frame would reach outside the raster. pixrCheckReuse keeps growth
    // within the frame.
    if (marginX > 32 || marginY > 32) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const int n = raster->channelCount;
    for (int i = 0; i < n; ++i) {
        const PixrBody& b = n == 1 ? raster->u.body : raster->u.channels[i]->u.body;
        // One margin may be negative while the other is positive, so each is raised to 0
        // separately. The added 64 covers the frame of 32 on both sides.
        if (const IPErrorCode rc = ipClearFrameMargins(st, b.framedOrigin, b.width + 64, b.height + 64,
                                                       b.stride, b.depth, marginX < 0 ? 0 : marginX,
                                                       marginY < 0 ? 0 : marginY))
            return IPW_FAIL(st, rc);
    }
    return IPS_OK;
}

IPErrorCode pixrReuseOrCreateSimple(IPWState* st, int32_t width, int32_t height, int32_t depth,
                                    int32_t xRes, int32_t yRes, int32_t frame, Pixr** raster,
                                    int32_t* growX, int32_t* growY, int32_t* created) {
    return reuse_or_create(st, {width, height, depth, xRes, yRes, frame, 1, 5, nullptr}, raster,
                           growX, growY, created, create_simple_clear);
}

IPErrorCode pixrReuseOrCreateArgs(const PixrReuseArgs* a) {
    // Without the argument block there is no state to report through, so the bare code is
    // returned.
    if (!a) return IPW_NULL_POINTER;
    IPWState* st = a->state;
    // Has to be noted before the call, since afterwards *raster is non-null in both cases.
    const bool had = a->raster && *a->raster;
    if (const IPErrorCode rc = reuse_or_create(
            st, {a->width, a->height, a->depth, a->xRes, a->yRes, a->frame, 1, 5, nullptr},
            a->raster, a->growX, a->growY, a->created, create_simple))
        return IPW_FAIL(st, rc);
    // Applies only to a raster the caller supplied, which still holds its earlier pixels. The area
    // is the raster's own size, not the requested one.
    if (had && a->clearImage) {
        const PixrBody& b = ref_body(*a->raster);
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, 0, 0, b.width,
                                                b.height, *a->raster))
            return IPW_FAIL(st, rc);
    }
    return IPS_OK;
}

IPErrorCode pixrReuseOrCreate(IPWState* st, int32_t width, int32_t height, int32_t depth,
                              int32_t xRes, int32_t yRes, int32_t frame, int32_t count,
                              int32_t colorModel, const PixrColormap* colormap, Pixr** raster,
                              int32_t* growX, int32_t* growY, int32_t* created) {
    // Checked before the supplied raster is looked at, so a colour model outside 1 to 7 fails even
    // if a raster with that model was passed.
    if (colorModel < 1 || colorModel > 7) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    return reuse_or_create(st, {width, height, depth, xRes, yRes, frame, count, colorModel, colormap},
                           raster, growX, growY, created, create_plain);
}

IPErrorCode pixrReuseOrCreateClearFrame(IPWState* st, int32_t width, int32_t height,
                                        int32_t depth, int32_t xRes, int32_t yRes, int32_t frame,
                                        int32_t count, int32_t colorModel,
                                        const PixrColormap* colormap, Pixr** raster,
                                        int32_t* growX, int32_t* growY, int32_t* created) {
    // The same range as in pixrReuseOrCreate; the two differ only in the function used when
    // *raster is null.
    if (colorModel < 1 || colorModel > 7) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    return reuse_or_create(st, {width, height, depth, xRes, yRes, frame, count, colorModel, colormap},
                           raster, growX, growY, created, create_clear);
}

IPErrorCode pixrReuseOrCreateLike(IPWState* st, Pixr* source, Pixr** raster, int32_t* growX,
                                  int32_t* growY, int32_t* created) {
    Request q{};
    // like_request has already reported the error through IPW_FAIL, so the code is passed on as it
    // is.
    if (const IPErrorCode rc = like_request(st, source, q)) return rc;
    return reuse_or_create(st, q, raster, growX, growY, created, create_plain);
}

IPErrorCode pixrReuseOrCreateLikeClearFrame(IPWState* st, Pixr* source, Pixr** raster,
                                            int32_t* growX, int32_t* growY, int32_t* created) {
    Request q{};
    if (const IPErrorCode rc = like_request(st, source, q)) return rc;
    // The clearing creator is used only for a new raster. A reused one keeps whatever its frame
    // holds.
    return reuse_or_create(st, q, raster, growX, growY, created, create_clear);
}

}  // extern "C"
