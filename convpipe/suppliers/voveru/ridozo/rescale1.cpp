// Rescaling of pixel rasters to any size: the nearest-neighbour wrappers (whole raster, a
// sampling context and a window of the rescaled image), the grey interpolating wrapper and
// the masked minimum reduction. The wrappers validate, obtain the destination and run the
// kernels of iprescale.h channel by channel.
#include "pixr_rescale.h"

#include "ip_rasterop.h"
#include "iprescale.h"
#include "iprunlist.h"
#include "pixr_ops.h"

#include "ipshared/i_utils.h"
#include "ridozo/rescale1.h"

#include <cmath>
#include <vector>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::state_ptr;
constexpr auto channel = convpipe::ip::channel_of;
constexpr auto ref_body = convpipe::ip::reference_body;

// Grey rescaling leaves out depth 1, so pixrRescaleGray fails validation on a 1-bit raster that
// pixrRescale accepts.
constexpr int32_t nearest_depths = PIXR_DEPTH_1 | PIXR_DEPTH_4 | PIXR_DEPTH_8;
constexpr int32_t grey_depths = PIXR_DEPTH_4 | PIXR_DEPTH_8;

// The 32-pixel frame demanded here is what the fixed offsets in this code rest on: sizes passed to
// kernels add 64, and image rows begin 32 rows and 32 pixels after framedOrigin.
IPErrorCode validate(IPWState* st, const Pixr* r, int32_t depths) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, depths, PIXR_GENERAL_CHANNELS, PIXR_FRAME_32);
}

// 16.16 dots per inch rounded to whole ones (299.6 counts as 300), scaled by to / from.
int32_t scaled_resolution(int32_t res_16_16, int32_t to, int32_t from) {
    // Widened to 64 bits before the half is added, so a resolution near the int32_t maximum does
    // not overflow.
    const int64_t dpi = (int64_t{res_16_16} + 32768) >> 16;
    // Multiplying before dividing keeps the precision, and the quotient is cut to whole dots per
    // inch: 300 dpi going from 1000 to 333 pixels gives 99900 / 1000 = 99. The divisor must not be
    // zero, so callers reject an empty source first.
    return static_cast<int32_t>((int64_t{to} * dpi / from) * 65536);
}

// What obtain passes on to the end of a call: gx and gy go to pixrClearFrameMargin, and created
// tells finish_output whether a failure must destroy out.
struct Obtained {
    Pixr* out = nullptr;
    int32_t gx = 0, gy = 0, created = 0;
};

// Works on a copy of *dest, so the caller's slot is not changed until finish_output or an early
// return stores the raster there. Depth, colour model and colour map come from the source.
IPErrorCode obtain(IPWState* st, const PixrBody& s, int channels, int32_t w, int32_t h,
                   int32_t xres, int32_t yres, Pixr** dest, Obtained& o) {
    o.out = *dest;
    return pixrReuseOrCreateClearFrame(st, w, h, s.depth, xres, yres, 32, channels, s.colorModel,
                                       s.colormap, &o.out, &o.gx, &o.gy, &o.created);
}

// Copies every channel's image into the destination (an equal-size rescale).
IPErrorCode copy_image(IPWState* st, Pixr* source, Pixr* out) {
    for (int i = 0; i < source->channelCount; ++i) {
        const PixrBody& sb = channel(source, i)->u.body;
        const PixrBody& db = channel(out, i)->u.body;
        // Total sizes count the frame on both sides, so a 100 by 50 image is described as 164 by
        // 114. Only the image area is copied; the caller deals with the frame through
        // pixrClearFrameMargin.
        if (const IPErrorCode rc =
                ipRasterOp(st, db.framedOrigin, db.width + 64, db.height + 64, 32, 32, 0, 0,
                           sb.width, sb.height, sb.depth, db.stride, RASTEROP_SRC,
                           sb.framedOrigin, sb.width + 64, sb.height + 64, 0, 0, 32, 32,
                           sb.depth, sb.stride))
            return rc;
    }
    return IPS_OK;
}

enum class Kind { nearest, grey };

using ChannelDriver = IPErrorCode (*)(IPWState*, const void*, int32_t, int32_t, int32_t, int32_t,
                                      void*, int32_t, int32_t, int32_t, int32_t);

// The steps both rescalers share: validation, resolutions, destination, the early return
// for an empty target, the copy at equal size, the channel loop and the clean-up.
IPErrorCode rescale_into(IPWState* st, Pixr* source, int32_t w, int32_t h, Pixr** dest,
                         Kind kind) {
    const int32_t depths = kind == Kind::grey ? grey_depths : nearest_depths;
    // Must come before the first read of *dest below.
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = validate(st, source, depths)) return IPW_FAIL(st, rc);
    // A raster offered for reuse has to meet the same format rules as the source; a null slot
    // skips the test.
    if (*dest)
        if (const IPErrorCode rc = validate(st, *dest, depths)) return IPW_FAIL(st, rc);
    // A copy rather than a reference, so the source sizes compared after obtain are those read
    // here.
    const PixrBody s = ref_body(source);
    // The resolutions divide by the source size.
    if (s.width < 1 || s.height < 1) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    Obtained o;
    if (const IPErrorCode rc = obtain(st, s, source->channelCount, w, h,
                                      scaled_resolution(s.xResolution, w, s.width),
                                      scaled_resolution(s.yResolution, h, s.height), dest, o))
        return IPW_FAIL(st, rc);
    IPErrorCode rc = IPS_OK;
    // Tested after obtain, so an empty target still hands its raster to the caller; only the pixel
    // work and the margin clearing are skipped.
    if (w < 1 || h < 1) {
        *dest = o.out;
        return IPS_OK;
    }
    // Both kinds take this path, so at equal size the grey rescaler copies pixels unchanged
    // instead of interpolating.
    if (w == s.width && h == s.height) {
        rc = copy_image(st, source, o.out);
    } else {
        const ChannelDriver driver = kind == Kind::grey ? ipRescaleGrayBilinear : ipRescaleNearest;
        // Stops at the first failing channel and keeps its code for the clean-up at the end.
        for (int i = 0; rc == IPS_OK && i < source->channelCount; ++i) {
            const PixrBody& sb = channel(source, i)->u.body;
            const PixrBody& db = channel(o.out, i)->u.body;
            rc = driver(st, sb.framedOrigin, sb.width + 64, sb.height + 64, sb.stride, sb.depth,
                        db.framedOrigin, db.width + 64, db.height + 64, db.stride, db.depth);
        }
    }
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, o.out, o.gx, o.gy);
    // A failure after obtain has to leave through here, or a newly created raster would leak. A
    // reused one stays with the caller, possibly with some channels already written.
    return IPW_FINISH(st, rc, o.out, o.created, dest);
}

// Zero passes as well; it sends every mask pixel to destination row 0 and column 0.
bool scale_ok(float s) { return s >= 0.0f && s <= 1.0f; }  // false for a NaN too

}  // namespace

namespace convpipe::ip {

// The result refers into the raster itself and is valid only as long as that raster; callers that
// need stable values copy it.
const PixrBody& reference_body(Pixr* r) {
    Pixr* c = r;
    if (r->channelCount > 1) pixrGetReferenceChannel(nullptr, r, &c);
    return c->u.body;
}

// The file and line come from IPW_FINISH, so a failure is reported at the wrapper's own position
// rather than here.
IPErrorCode finish_output(IPWState* st, IPErrorCode rc, Pixr* out, int32_t created, Pixr** dest,
                          const char* file, long line) {
    if (rc != IPS_OK) {
        if (created) {
            pixrDestroy(st, &out);
            *dest = nullptr;
        }
        return wrapper_fail(st, file, line, rc);
    }
    *dest = out;
    return IPS_OK;
}

}  // namespace convpipe::ip

extern "C" {

IPErrorCode pixrRescale(IPWState* st, Pixr* source, int32_t width, int32_t height, Pixr** dest) {
    return rescale_into(st, source, width, height, dest, Kind::nearest);
}

IPErrorCode pixrRescaleGray(IPWState* st, Pixr* source, int32_t width, int32_t height,
                            Pixr** dest) {
    return rescale_into(st, source, width, height, dest, Kind::grey);
}

// Prepares one sampling plan for the full target size, which pixrRescaleWindow then applies to
// every channel and to as many windows as wanted. The caller owns the context and gives it back
// through pixrRescaleContextDestroy.
IPErrorCode pixrRescaleContextCreate(IPWState* st, Pixr* source, int32_t width, int32_t height,
                                     void** context) {
    if (!context) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = validate(st, source, nearest_depths)) return IPW_FAIL(st, rc);
    const PixrBody s = ref_body(source);
    int32_t bytes = 0;
    if (const IPErrorCode rc = ipRescaleContextSize(st, s.depth, width, height, &bytes))
        return IPW_FAIL(st, rc);
    // The owning pointer frees the block if initialisation fails; it is released into *context
    // only on success, so a failed call leaves the caller's slot alone.
    state_ptr<void> ctx(convpipe::ip::state_malloc(st, AllocSet::general,
                                                   static_cast<std::size_t>(bytes)),
                        {st, AllocSet::general});
    if (!ctx) return IPW_FAIL(st, IPS_NO_MEMORY);
    if (const IPErrorCode rc = ipRescaleInit(st, s.width, s.height, s.stride, s.depth, width,
                                             height, bytes, ctx.get()))
        return IPW_FAIL(st, rc);
    *context = ctx.release();
    return IPS_OK;
}

IPErrorCode pixrRescaleContextDestroy(IPWState* st, void** context) {
    if (!context) return IPS_OK;
    // The allocation set must be the one pixrRescaleContextCreate used.
    if (st && *context) convpipe::ip::state_free(st, AllocSet::general, *context);
    *context = nullptr;
    return IPS_OK;
}

IPErrorCode pixrRescaleWindow(IPWState* st, Pixr* source, const Rect* window, const void* context,
                              Pixr** dest) {
    if (const IPErrorCode rc = validate(st, source, nearest_depths)) return IPW_FAIL(st, rc);
    if (!window || !context || !dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    // An empty window succeeds without creating or touching a destination, unlike an empty target
    // in rescale_into.
    if (window->width <= 0 || window->height <= 0) return IPS_OK;
    if (*dest)
        if (const IPErrorCode rc = validate(st, *dest, nearest_depths)) return IPW_FAIL(st, rc);
    int32_t W = 0, H = 0;
    if (const IPErrorCode rc = ipRescaleContextGetSize(st, context, &W, &H)) return IPW_FAIL(st, rc);
    // The sums are 64-bit so that a large offset cannot wrap around and pass. With W = 100, x = 90
    // and width 20 give 110 and are refused.
    if (window->x < 0 || window->y < 0 || int64_t{window->x} + window->width > W ||
        int64_t{window->y} + window->height > H)
        return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const PixrBody s = ref_body(source);
    if (s.width < 1 || s.height < 1) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    Obtained o;
    // Resolutions follow the full rescaled size, not the window's. A 300 dpi source 1000 pixels
    // wide with W = 500 gives 150 dpi, even for a window 100 wide.
    if (const IPErrorCode rc = obtain(st, s, source->channelCount, window->width, window->height,
                                      scaled_resolution(s.xResolution, W, s.width),
                                      scaled_resolution(s.yResolution, H, s.height), dest, o))
        return IPW_FAIL(st, rc);
    const PixrBody& d = ref_body(o.out);
    // A reused raster might not have the window's size, and the kernel is told to write exactly
    // that size. The code is kept in rc instead of returned so that finish_output still does the
    // clean-up.
    IPErrorCode rc = d.width != window->width || d.height != window->height ? IPS_BAD_PARAMETER
                                                                            : IPS_OK;
    for (int i = 0; rc == IPS_OK && i < source->channelCount; ++i) {
        const PixrBody& sb = channel(source, i)->u.body;
        const PixrBody& db = channel(o.out, i)->u.body;
        rc = ipRescaleApply(st, sb.framedOrigin, sb.width + 64, sb.height + 64, sb.stride,
                            sb.depth, context, db.framedOrigin, window->x, window->y,
                            window->width + 64, window->height + 64, db.stride, db.depth);
    }
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, o.out, o.gx, o.gy);
    return IPW_FINISH(st, rc, o.out, o.created, dest);
}

// Lowers destination pixels in place to the smallest colour value that the mask's runs map onto
// them. The destination is not cleared first, so successive calls with a growing firstRow can add
// bands of one image to the same result.
IPErrorCode pixrReduceMaskedMinimum(IPWState* st, Pixr* mask, Pixr* color, float hScale,
                                    float vScale, int32_t firstRow, Pixr* dest) {
    if (const IPErrorCode rc = pixrValidate(st, mask, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    if (const IPErrorCode rc = validate(st, color, PIXR_DEPTH_8)) return IPW_FAIL(st, rc);
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = validate(st, dest, PIXR_DEPTH_8)) return IPW_FAIL(st, rc);
    const PixrBody& m = mask->u.body;
    const PixrBody c = ref_body(color);
    const PixrBody d = ref_body(dest);
    // The colour raster is read at mask positions; a destination row is advanced at most
    // once per mask row, which holds only for scales up to 1.
    if (c.width < m.width || c.height < m.height || dest->channelCount < color->channelCount ||
        !scale_ok(hScale) || !scale_ok(vScale) || firstRow < 0)
        return IPW_FAIL(st, IPS_BAD_PARAMETER);
    if (m.width < 1 || m.height < 1 || d.width < 1 || d.height < 1) return IPS_OK;
    std::vector<int32_t> row_map, col_map;
    std::vector<IPRunPair> runs;
    // Allocation failure becomes an error code here, since callers of this C interface are not
    // expected to handle an exception.
    try {
        row_map.resize(static_cast<std::size_t>(m.height));
        col_map.resize(static_cast<std::size_t>(m.width));
        runs.resize(static_cast<std::size_t>(m.width) + 3);
    } catch (const std::bad_alloc&) {
        return IPW_FAIL(st, IPS_NO_MEMORY);
    }
    for (int32_t y = 0; y < m.height; ++y) {
        // Rows round to nearest while columns below round down. With vScale 0.5 and firstRow 0,
        // mask rows 0 to 4 go to rows 0, 1, 1, 2, 2; with hScale 0.5, columns 0 to 3 go to 0, 0,
        // 1, 1.
        const double r = std::floor((static_cast<double>(firstRow) + y) * vScale + 0.5);
        // The limit is applied while the value is still a double, so a huge firstRow lands in the
        // last row instead of overflowing the cast.
        row_map[static_cast<std::size_t>(y)] = r > d.height - 1 ? d.height - 1 : static_cast<int32_t>(r);
    }
    for (int32_t x = 0; x < m.width; ++x) {
        const double col = std::floor(static_cast<double>(x) * hScale);
        col_map[static_cast<std::size_t>(x)] = col > d.width - 1 ? d.width - 1 : static_cast<int32_t>(col);
    }
    for (int32_t y = 0; y < m.height; ++y) {
        // Skips 32 frame rows and 4 bytes, which are the 32 frame pixels at one bit each; the
        // 8-bit rows below skip 32 bytes for the same reason.
        const auto* mrow = reinterpret_cast<const uint32_t*>(m.framedOrigin +
                                                             int64_t{y + 32} * m.stride + 4);
        IPRunPair* end = nullptr;
        if (const IPErrorCode rc = ipRowToRuns(st, mrow, m.width - 1, 0, runs.data(),
                                               static_cast<int32_t>(runs.size()), 0, &end))
            return IPW_FAIL(st, rc);
        const int32_t dy = row_map[static_cast<std::size_t>(y)];
        // Runs are found once per mask row and reused for each colour channel. Destination
        // channels beyond the colour raster's count are left untouched.
        for (int k = 0; k < color->channelCount; ++k) {
            const PixrBody& cb = channel(color, k)->u.body;
            const PixrBody& db = channel(dest, k)->u.body;
            const uint8_t* crow = cb.framedOrigin + int64_t{y + 32} * cb.stride + 32;
            uint8_t* drow = db.framedOrigin + int64_t{dy + 32} * db.stride + 32;
            for (const IPRunPair* r = runs.data(); r != end; ++r)
                for (int32_t x = r->first; x <= r->last; ++x) {
                    // Bytes lie in reverse order within each 32-bit word, so pixel 0 is at byte 3
                    // and pixel 5 at byte 6.
                    uint8_t v = crow[x ^ 3];
                    // Destination values 0 and 1 mean that nothing is stored yet, so a colour that
                    // dark is raised to 2 to keep it distinct from an empty pixel.
                    if (v < 2) v = 2;
                    uint8_t& t = drow[col_map[static_cast<std::size_t>(x)] ^ 3];
                    // An empty pixel takes any value, later ones only a smaller one: starting at
                    // 0, the colours 90, 0 and 50 leave 90, then 2, then still 2.
                    if (v < t || t < 2) t = v;
                }
        }
    }
    return IPS_OK;
}

}  // extern "C"
