// pixrRunHistogram: the run-length counting kernel over a window of a 1-bit raster.
#include "pixr_runstats.h"

#include "iprunfilter.h"

#include "ipshared/i_utils.h"

#include <cstdint>
#include <cstring>

namespace {
constexpr const char* module = "runhist1";
}

// Counts over the whole image when rect is null, otherwise over a window that must lie fully
// inside it; a window reaching outside is refused, not clipped.
extern "C" IPErrorCode pixrRunHistogram(IPWState* st, Pixr* raster, int32_t rowSkip,
                                        const Rect* rect, int32_t colorMode, int32_t binCount,
                                        int32_t edgeFlag, int32_t overflowFlag,
                                        int32_t weightFlag, uint32_t* bins) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    if (!bins || binCount < 1 || rowSkip < 0) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    const PixrBody& b = raster->u.body;
    std::int32_t x = 0, y = 0, w = b.width, h = b.height;
    if (rect) {
        x = rect->x;
        y = rect->y;
        w = rect->width;
        h = rect->height;
        if (x < 0 || y < 0) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    }
    // Widened to 64 bits, since x + w of two large values could overflow and pass the test.
    if (w <= 0 || h <= 0 || int64_t{x} + w > b.width || int64_t{y} + h > b.height)
        return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    // Cleared only after all checks, so a refused call leaves the caller's bins alone.
    std::memset(bins, 0, sizeof(std::uint32_t) * static_cast<std::size_t>(binCount));
    // The frame width turns image coordinates into framed ones. The row step is rowSkip + 1, so 0
    // takes each row and 3 every fourth; a skip of h or more becomes h, which also keeps the
    // addition from overflowing.
    if (const IPErrorCode rc = ipRunHistogram(
            st, reinterpret_cast<const std::uint32_t*>(b.framedOrigin), b.stride, x + b.frame,
            y + b.frame, w, h, bins, binCount, rowSkip < h ? rowSkip + 1 : h, colorMode, edgeFlag, overflowFlag,
            weightFlag))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}
