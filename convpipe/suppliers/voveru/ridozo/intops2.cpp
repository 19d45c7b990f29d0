// Pixel counts of rasters and rectangles, and the counting kernel they share: one band of
// rows run through the band machinery, each row a segment for the bit counter.
//
// Counts are 64-bit: a 16-bit colour A3 page at 600 dpi holds 3 x 16 x 7016 x 9921 bits,
// well past what 32 bits hold.
#include "pixr_logic.h"

#include "ipbitcount.h"

#include "ipshared/i_utils.h"

#include <cstdint>

namespace {

using convpipe::ip::AllocSet;

constexpr const char* module = "intops2";

// Travels as the untyped client pointer through ipRunBandsCached to ipCountBitsBand, which casts
// it back. ipCountBitsInRect keeps it on its stack for one run. total gathers across callbacks,
// because a rectangle may arrive in more than one band.
struct CountClient {
    const BitCountContext* context;
    int64_t total;
};

// Adds up the bits of the same rectangle in each channel. Failures go back without a report, since
// the public callers add the line for their level, and count is written only once every channel
// has succeeded. x and y are narrowed to 32 bits on the way down, so callers must pass coordinates
// that fit.
IPErrorCode count_channels(IPWState* st, Pixr* raster, int64_t x, int64_t y, int32_t w,
                           int32_t h, bool from_frame, int64_t* count) {
    int32_t n = 0;
    if (const IPErrorCode rc = pixrGetChannelCount(st, raster, &n)) return rc;
    int64_t sum = 0;
    for (int32_t c = 0; c < n; ++c) {
        Pixr* ch = nullptr;
        if (const IPErrorCode rc = pixrGetChannel(st, raster, c, &ch)) return rc;
        // Frame, stride and depth are read from the channel itself. With frame 32 and depth 1 the
        // image origin lies 32 rows and 32 * 1 / 8 = 4 bytes past framedOrigin.
        const PixrBody& b = ch->u.body;
        // From the framed origin every row is reached through x and y; from the image
        // origin they count from the first image pixel.
        const unsigned char* base =
            from_frame ? b.framedOrigin
                       : b.framedOrigin + int64_t{b.frame} * b.stride + int64_t{b.frame} * b.depth / 8;
        int64_t part = 0;
        if (const IPErrorCode rc = ipCountBitsInRect(st, base, static_cast<int32_t>(x),
                                                     static_cast<int32_t>(y), w, h, b.depth,
                                                     b.stride, &part))
            return rc;
        sum += part;
    }
    *count = sum;
    return IPS_OK;
}

}  // namespace

extern "C" {

// Borrows a band cache for a single run. The run's result is held until the cache has been given
// back, so a failing callback does not keep the cache checked out.
IPErrorCode ipRunBandsCached(IPWState* st, const BandDescriptor* descriptors,
                             BandRecord* workspace, void* client, BandCallback callback) {
    void* cache = nullptr;
    if (const IPErrorCode rc = ipGetBandCache(st, &cache)) return IP_FAIL(st, rc);
    const IPErrorCode rc = ipRunBands(st, descriptors, cache, 1, workspace, callback, client);
    ipReleaseBandCache(st, cache);
    return rc;
}

// Band callback: counts one row at a time with the context that holds the edge masks. The sum
// reaches the client only when the whole band has succeeded, so a failing band adds nothing to
// total.
IPErrorCode ipCountBitsBand(IPWState* st, BandRecord* records, intptr_t, intptr_t, void* client) {
    auto* c = static_cast<CountClient*>(client);
    const BandRecord& r = records[0];
    const auto* row = static_cast<const unsigned char*>(r.data);
    int64_t sum = 0;
    for (intptr_t i = 0; i < r.rows; ++i, row += r.stride) {
        int64_t n = 0;
        if (const IPErrorCode rc =
                ipBitCountSegment2(st, reinterpret_cast<const uint32_t*>(row), c->context, &n))
            return rc;
        sum += n;
    }
    c->total += sum;
    return IPS_OK;
}

// Turns a pixel rectangle into whole 32-bit words plus a mask for each end, then counts set bits
// by bands. The rectangle is not compared with the stride or the buffer size, so the caller must
// know that it fits. count stays untouched on failure.
IPErrorCode ipCountBitsInRect(IPWState* st, const void* base, int32_t x, int32_t y,
                              int32_t width, int32_t height, int32_t depth, int32_t stride,
                              int64_t* count) {
    if (!count) return IP_FAIL(st, IPW_NULL_POINTER);
    if (x < 0 || y < 0 || width < 0 || height < 0 || depth < 1 || depth > 32)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    // Tested before base, so an empty rectangle gives zero even with a null base. It also keeps m
    // below from falling before s.
    if (width == 0 || height == 0) {
        *count = 0;
        return IPS_OK;
    }
    if (!base) return IP_FAIL(st, IPW_NULL_POINTER);
    int32_t steps = 0, unit = 0, align = 0;
    ipBitCountQuery(st, base, &steps, &unit, &align, nullptr);
    // s is the first bit of the span and m the last, both inclusive. Depth 8, x 5 and width 6 give
    // s = 40 and m = 87, hence first_mask 0x00FFFFFF, last_mask 0xFFFFFF00 and two words starting
    // at word 1.
    const int64_t s = int64_t{depth} * x;
    const int64_t m = int64_t{depth} * (int64_t{x} + width) - 1;
    const uint32_t first_mask = 0xFFFFFFFFu >> (s % 32);
    // Shifting 0x7FFFFFFF keeps the count within 0 to 31. If m ends a word the shift is 31 and the
    // mask is all ones; if m is the top bit of a word the mask is 0x80000000.
    const uint32_t last_mask = ~(0x7FFFFFFFu >> (m % 32));
    const int64_t words = m / 32 - s / 32 + 1;
    // The word count is passed to ipBitCountCreate as int32_t, so the limit is tested before that
    // cast.
    if (words > INT32_MAX) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const auto* first =
        static_cast<const unsigned char*>(base) + int64_t{stride} * y + 4 * (s / 32);

    BandRequest req{};
    req.unitBytes = 4;
    req.unitBits = unit;
    // The width is that of the touched words, not of the rectangle; the masks in the context drop
    // the surplus bits at both ends.
    req.widthBits = static_cast<intptr_t>(words) * 32;
    req.widthBytes = static_cast<intptr_t>(words) * 4;
    req.vUnit = req.vUnit2 = 1;
    req.rows = req.rows2 = height;
    // The const is cast away only to fit the request's field; ipCountBitsBand just reads the rows.
    req.data = const_cast<unsigned char*>(first);
    req.stride = stride;
    req.one = 1;
    BandDescriptor desc{};
    if (const IPErrorCode rc = ipSetupBands(st, &req, &desc, 1)) return IP_FAIL(st, rc);

    BitCountContext* ctx = nullptr;
    if (const IPErrorCode rc = ipBitCountCreate(st, 0, 0, static_cast<int32_t>(words), first_mask,
                                                last_mask, &ctx))
        return IP_FAIL(st, rc);
    auto workspace = convpipe::ip::state_alloc_zeroed<BandRecord>(st, AllocSet::general, 1);
    if (!workspace) {
        // ctx is a plain pointer, so each exit after its creation has to free it by hand.
        ipBitCountFree(st, &ctx);
        return IP_FAIL(st, IPS_NO_MEMORY);
    }
    CountClient client{ctx, 0};
    const IPErrorCode rc = ipRunBandsCached(st, &desc, workspace.get(), &client, ipCountBitsBand);
    // Freed before rc is looked at, so that success and failure both release it.
    ipBitCountFree(st, &ctx);
    if (rc) return IP_FAIL(st, rc);
    *count = client.total;
    return IPS_OK;
}

// Counts set bits, not samples: an 8-bit sample of 0x03 adds 2 and one of 0xFF adds 8. Only at
// depth 1 does the result equal a number of pixels.
IPErrorCode pixrCountOnPixels(IPWState* st, Pixr* raster, int64_t* count) {
    if (!raster || !count) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES))
        return IPW_FAIL_IN(st, module, rc);
    int32_t w = 0, h = 0;
    // Both getters run before either code is tested, and the first failure in list order is the
    // one reported.
    for (const IPErrorCode rc : {pixrGetWidth(st, raster, &w), pixrGetHeight(st, raster, &h)})
        if (rc) return IPW_FAIL_IN(st, module, rc);
    // Rows are counted over their width whatever the stride: the tail of a wide row is
    // padding, not pixels.
    int64_t n = 0;
    if (const IPErrorCode rc = count_channels(st, raster, 0, 0, w, h, false, &n))
        return IPW_FAIL_IN(st, module, rc);
    *count = n;
    return IPS_OK;
}

// The rectangle is in image coordinates, with 0, 0 at the first pixel inside the frame.
IPErrorCode pixrCountOnPixelsInRect(IPWState* st, Pixr* raster, const Rect* rect, int64_t* count) {
    if (!raster || !rect || !count) return IPW_FAIL_IN(st, module, PIXR_NULL);
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    uint8_t inside = 0;
    if (const IPErrorCode rc = rectIsInsidePixr(st, raster, rect, &inside))
        return IPW_FAIL_IN(st, module, rc);
    if (!inside || rect->width < 0 || rect->height < 0)
        return IPW_FAIL_IN(st, module, IPW_OUT_OF_BOUNDS);
    int32_t frame = 0;
    if (const IPErrorCode rc = pixrGetFrame(st, raster, &frame)) return IPW_FAIL_IN(st, module, rc);
    int64_t n = 0;
    // Adding the frame turns image coordinates into framed ones: x 10 with a frame of 32 becomes
    // 42. The sum is made in 64 bits so that it cannot overflow.
    if (const IPErrorCode rc = count_channels(st, raster, int64_t{frame} + rect->x,
                                              int64_t{frame} + rect->y, rect->width,
                                              rect->height, true, &n))
        return IPW_FAIL_IN(st, module, rc);
    *count = n;
    return IPS_OK;
}

// Like pixrCountOnPixelsInRect, but x and y count from the framed origin, so frame pixels can be
// counted too. If the framed width is 164, x 160 with width 4 is accepted and width 5 is refused.
IPErrorCode pixrCountOnPixelsInFramedRect(IPWState* st, Pixr* raster, const Rect* rect,
                                          int64_t* count) {
    if (!raster || !rect || !count) return IPW_FAIL_IN(st, module, PIXR_NULL);
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    int32_t fw = 0, fh = 0;
    for (const IPErrorCode rc :
         {pixrGetFramedWidth(st, raster, &fw), pixrGetFramedHeight(st, raster, &fh)})
        if (rc) return IPW_FAIL_IN(st, module, rc);
    // Framed coordinates still name pixels of this raster only: a rectangle past the
    // framed area would read another row's bytes or past the buffer.
    if (rect->x < 0 || rect->y < 0 || rect->width < 0 || rect->height < 0 ||
        int64_t{rect->x} + rect->width > fw || int64_t{rect->y} + rect->height > fh)
        return IPW_FAIL_IN(st, module, IPW_OUT_OF_BOUNDS);
    int64_t n = 0;
    if (const IPErrorCode rc = count_channels(st, raster, rect->x, rect->y, rect->width,
                                              rect->height, true, &n))
        return IPW_FAIL_IN(st, module, rc);
    *count = n;
    return IPS_OK;
}

}  // extern "C"
