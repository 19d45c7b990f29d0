// pixrThreshold and pixrThresholdByMap: grey rasters to 1 bit through the depth kernels,
// the kernel picked by the shape of the band.
#include "pixr_threshold.h"

#include "ip_depth.h"
#include "ip_frames.h"
#include "pixr_ops.h"
#include "rescale1.h"

#include "ipshared/i_utils.h"

#include <cstring>

namespace {

// Turns 2-, 4- and 8-bit rasters into 1-bit ones, either by one band of values or by a threshold
// for each pixel. For a band, choose reduces the bounds and mode to the simplest kernel with the
// same result, and run_kernel calls it for the source's depth. The result goes to a new or reused
// raster; when the destination is the source itself, it is built in a temporary raster and then
// moved into the source's buffer. Right edges and frame margins are cleared after the band
// kernels, before any such move.
constexpr const char* module = "thrshold";

// The framed area the depth kernels address: for a frameless raster the area a 32-pixel
// frame would span, of which the kernels touch only the image rows.
void* kernel_origin(const PixrBody& b) {
    if (b.frame == 32) return b.framedOrigin;
    // Thirty-two rows up and 32 pixels left, which is 4 bytes per bit of depth: a frameless 8-bit
    // raster with stride 100 steps back 3232 bytes. The sum is done on integers because the
    // address may lie before the buffer, where pointer arithmetic is undefined.
    const intptr_t before = intptr_t{32} * b.stride + 4 * intptr_t{b.depth};
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(b.framedOrigin) - static_cast<uintptr_t>(before));
}

// The first image pixel. With a frame of 32 at 1 bit it lies 32 rows and 4 bytes in; without a
// frame it is framedOrigin itself.
unsigned char* image_origin(const PixrBody& b) {
    return b.framedOrigin + intptr_t{b.frame} * b.stride + b.frame * b.depth / 8;
}

// at selects values from its threshold upwards and below those under it; band and outside take two
// inclusive bounds. The top_bit pair needs only the highest bit of a sample, and none selects
// nothing.
enum class Kernel { top_bit, top_bit_inv, at, below, band, outside, none };

// top_bit, top_bit_inv and none ignore both numbers, at and below use only a.
struct Choice {
    Kernel kernel;
    int32_t a, b;  // threshold, or band bounds
};

// The first matching shape wins; a 2-bit source has only the top-bit kernels.
bool choose(int32_t depth, int32_t low, int32_t high, int32_t mode, Choice* c) {
    // The largest sample and the lower end of the upper half: 255 and 128 for 8 bits, 15 and 8 for
    // 4, 3 and 2 for 2.
    const int32_t X = (1 << depth) - 1, M = 1 << (depth - 1);
    const bool inside = mode == IPW_THRESHOLD_INSIDE;
    // The order carries the later tests. The full range is taken before the bands starting at 0,
    // so high + 1 stays within the sample range. At 8 bits, 0 to 99 inside gives below 100 and
    // outside gives at 100, while 100 to 200 gives band or outside. Selecting everything is at 0.
    if (low == M && high == X) *c = {inside ? Kernel::top_bit : Kernel::top_bit_inv, 0, 0};
    else if (low == 0 && high == M - 1) *c = {inside ? Kernel::top_bit_inv : Kernel::top_bit, 0, 0};
    else if (depth == 2) return false;
    else if (low == 0 && high == X) *c = {inside ? Kernel::at : Kernel::none, 0, 0};
    else if (low == 0) *c = {inside ? Kernel::below : Kernel::at, high + 1, 0};
    else if (high == X) *c = {inside ? Kernel::at : Kernel::below, low, 0};
    else if (low > high) *c = {inside ? Kernel::none : Kernel::at, 0, 0};  // an empty band
    else *c = {inside ? Kernel::band : Kernel::outside, low, high};
    return true;
}

IPErrorCode run_kernel(IPWState* st, const PixrBody& s, const PixrBody& d, const Choice& c) {
    const void* src = kernel_origin(s);
    void* dst = kernel_origin(d);
    // The kernels take sizes that include 32 pixels on each side, whether or not the raster has a
    // frame, matching kernel_origin.
    const int32_t fw = s.width + 64, fh = s.height + 64, ss = s.stride, ds = d.stride;
    // False means 4 bits in the cases that use it, since choose lets 2-bit sources reach only the
    // two top-bit kernels, which test the depth themselves.
    const bool eight = s.depth == 8;
    switch (c.kernel) {
        case Kernel::top_bit:
            return (s.depth == 8 ? ipThresholdMid8To1 : s.depth == 4 ? ipThresholdMid4To1 : ipThresholdMid2To1)(
                st, src, fw, fh, ss, dst, ds, nullptr, nullptr, nullptr, nullptr);
        case Kernel::top_bit_inv:
            return (s.depth == 8 ? ipThresholdMidInv8To1 : s.depth == 4 ? ipThresholdMidInv4To1 : ipThresholdMidInv2To1)(
                st, src, fw, fh, ss, dst, ds, nullptr, nullptr, nullptr, nullptr);
        case Kernel::at:
            return (eight ? ipThresholdAt8To1 : ipThresholdAt4To1)(st, src, fw, fh, ss, c.a, dst, ds, nullptr,
                                                                   nullptr, nullptr, nullptr);
        case Kernel::below:
            return (eight ? ipThresholdAtInv8To1 : ipThresholdAtInv4To1)(st, src, fw, fh, ss, c.a, dst, ds,
                                                                         nullptr, nullptr, nullptr, nullptr);
        case Kernel::band:
            return (eight ? ipThresholdBand8To1 : ipThresholdBand4To1)(st, src, fw, fh, ss, c.a, c.b, dst, ds,
                                                                       nullptr, nullptr, nullptr, nullptr);
        case Kernel::outside:
            return (eight ? ipThresholdBandInv8To1 : ipThresholdBandInv4To1)(
                st, src, fw, fh, ss, c.a, c.b, dst, ds, nullptr, nullptr, nullptr, nullptr);
        case Kernel::none: {
            // Whole 32-bit words covering the width: 33 pixels take 8 bytes.
            const auto row = static_cast<std::size_t>((s.width + 31) / 32 * 4);
            for (int32_t y = 0; y < s.height && row > 0; ++y) std::memset(image_origin(d) + intptr_t{y} * ds, 0, row);
            return IPS_OK;
        }
    }
    return IPS_INTERNAL;
}

// The 1-bit result of the source into out (its image at least the source's, within its
// frame), tails and reported margins cleared.
IPErrorCode threshold_into(IPWState* st, const PixrBody& s, const Choice& c, Pixr* out, int32_t gx, int32_t gy) {
    const PixrBody& d = out->u.body;
    // An empty image skips the kernels and the edge, but its margins are still cleared.
    if (s.width > 0 && s.height > 0) {
        if (const IPErrorCode rc = run_kernel(st, s, d, c)) return rc;
        // The frame's (or a frameless row's padding) samples past the width must not show.
        if (const IPErrorCode rc = ipClearRightEdge(st, image_origin(d), s.width, s.height, d.stride, 1))
            return rc;
    }
    return pixrClearFrameMargin(st, out, gx, gy);
}

// Moves the finished 1-bit raster into the source's own buffer and shrinks it. Nothing of
// the source is written before every allocation but the shrinking is done; a failing
// shrink leaves the source a consistent 1-bit raster in its larger buffer.
IPErrorCode adopt_in_place(IPWState* st, Pixr* source, const Pixr* result) {
    PixrBody& b = source->u.body;
    const PixrBody& r = result->u.body;
    intptr_t offset = 0;
    if (const IPErrorCode rc = pixrComputeAlignOffset(st, b.buffer, r.stride, 1, b.frame, &offset)) return rc;
    // The framed area in full, so the frame moves along with the image: stride 24, height 50 and
    // frame 32 give 24 * 114 = 2736 bytes.
    const auto bytes = static_cast<std::size_t>(r.stride) * static_cast<std::size_t>(r.height + 2 * r.frame);
    // Tested before the copy, so a result that would not fit leaves the source untouched.
    if (offset + static_cast<intptr_t>(bytes) > b.bufferBytes) return IPS_INTERNAL;
    unsigned char* origin = static_cast<unsigned char*>(b.buffer) + offset;
    std::memcpy(origin, r.framedOrigin, bytes);
    // Depth, stride and origin describe the copied pixels together and must all be changed before
    // pixrRealignBuffer reads the raster.
    b.depth = 1;
    b.stride = r.stride;
    b.framedOrigin = origin;
    // The other bodies linked to this one receive the new origin as well. The walk ends at null or
    // on returning to b, so an unlinked body is handled too.
    for (PixrBody* o = b.ringNext; o && o != &b; o = o->ringNext) o->framedOrigin = origin;
    if (const IPErrorCode rc = pixrRealignBuffer(st, source)) return rc;
    // Comes after the realignment, which may move the pixels. A frameless raster has no frame bits
    // to set.
    return b.frame == 32 ? pixrSetFrameBits(st, source, 0) : IPS_OK;
}

}  // namespace

extern "C" {

// Thresholds by the band low to high, both included. A low above high is allowed and means an
// empty band. For 2-bit sources only the bands 0 to 1 and 2 to 3 are accepted; choose refuses the
// others.
IPErrorCode pixrThreshold(IPWState* st, Pixr* source, int32_t low, int32_t high, int32_t mode,
                          Pixr** dest) {
    if (!source || !dest) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0,
                                            PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8,
                                            PIXR_CHANNELS_1, PIXR_GENERAL_FRAMES))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody s = source->u.body;
    const int32_t X = (1 << s.depth) - 1;
    if (low < 0 || low > X || high < 0 || high > X) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    if (mode != IPW_THRESHOLD_INSIDE && mode != IPW_THRESHOLD_OUTSIDE)
        return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    Choice c{};
    if (!choose(s.depth, low, high, mode, &c)) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);

    // The source cannot serve as its own output while the kernel still reads it, so out starts as
    // null and a temporary raster is made.
    const bool in_place = *dest == source;
    Pixr* out = in_place ? nullptr : *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateSimple(st, s.width, s.height, 1, s.xResolution,
                                                       s.yResolution, s.frame, &out, &gx, &gy, &created))
        return IPW_FAIL_IN(st, module, rc);
    IPErrorCode rc = threshold_into(st, s, c, out, gx, gy);
    if (!in_place) return convpipe::ip::finish_output(st, rc, out, created, dest, module, __LINE__);
    // *dest already names the source and needs no update. The temporary raster is destroyed
    // whether or not the move succeeded.
    if (rc == IPS_OK) rc = adopt_in_place(st, source, out);
    pixrDestroy(st, &out);
    return rc == IPS_OK ? IPS_OK : IPW_FAIL_IN(st, module, rc);
}

// Compares each source pixel with the map's sample at the same place. Unlike pixrThreshold it
// requires 8-bit rasters with frames.
IPErrorCode pixrThresholdByMap(IPWState* st, Pixr* source, Pixr* thresholds, int32_t mode, Pixr** dest) {
    if (!source || !thresholds || !dest) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    for (Pixr* r : {source, thresholds})
        if (const IPErrorCode rc = pixrValidate(st, r, PIXR_GENERAL_BYTE_ORDERS, PIXR_DEPTH_8,
                                                PIXR_CHANNELS_1, PIXR_FRAME_32))
            return IPW_FAIL_IN(st, module, rc);
    const PixrBody& s = source->u.body;
    const PixrBody& t = thresholds->u.body;
    int32_t w = t.width, h = t.height;
    // For a source 100 wide, a map 132 wide is accepted and then cut to 100, while 133 is refused.
    // A smaller map passes and keeps its own size.
    if (w - s.width > 32 || h - s.height > 32) return IPW_FAIL_IN(st, module, IPW_DIMENSIONS_DIFFER);
    if (w > s.width) w = s.width;  // up to a frame's width more is ignored
    if (h > s.height) h = s.height;
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateSimple(st, s.width, s.height, 1, s.xResolution,
                                                       s.yResolution, 32, &out, &gx, &gy, &created))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody& d = out->u.body;
    // The source and map sizes are passed separately, each with its frames. Any mode other than
    // IPW_THRESHOLD_INSIDE selects the opposite polarity.
    IPErrorCode rc = ipThresholdByMap8To1(st, s.framedOrigin, s.width + 64, s.height + 64, s.stride,
                                          t.framedOrigin, w + 64, h + 64, t.stride,
                                          mode == IPW_THRESHOLD_INSIDE ? 0 : 1, d.framedOrigin, d.stride,
                                          nullptr, nullptr, nullptr, nullptr);
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    return convpipe::ip::finish_output(st, rc, out, created, dest, module, __LINE__);
}

}  // extern "C"
