// Run filters of 1-bit rasters: the work record (run array and band buffer, made for one
// raster size) and the wrappers that provide the destination and run the row or column
// kernels of ipshared/i_runfilter.cpp over the framed areas.
//
// A work record remembers the image size it was made for, so one used on a raster of
// another size is refused before a row is written; its buffers are handed to a kernel only
// when they are large enough for that kernel's direction, else the kernel makes its own.
#include "pixr_pageops.h"

#include "ip_rasterop.h"
#include "iprunfilter.h"
#include "morph7.h"
#include "pixr_holder.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"

#include "ipshared/i_utils.h"

#include <algorithm>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::check_bilevel;
using convpipe::ip::RasterHolder;
using convpipe::ip::state_free;
using convpipe::ip::state_malloc;

constexpr const char* module = "runfilt";
constexpr int32_t frame = 32;

void free_work(IPWState* st, RunFilterWork* w) {
    if (!w) return;
    state_free(st, AllocSet::general, w->runBuffer);
    state_free(st, AllocSet::general, w->rotationBuffer);
    state_free(st, AllocSet::general, w);
}

struct WorkFree {
    IPWState* st;
    void operator()(RunFilterWork* w) const noexcept { free_work(st, w); }
};
using WorkPtr = std::unique_ptr<RunFilterWork, WorkFree>;

IPErrorCode make_work(IPWState* st, Pixr* raster, int32_t direction, WorkPtr* out) {
    if (const IPErrorCode rc = check_bilevel(st, raster)) return rc;
    if (direction < 0 || direction > 2) return IPS_BAD_PARAMETER;
    const PixrBody& b = raster->u.body;
    int32_t run_bytes = 0, band_bytes = 0, band_stride = 0;
    if (const IPErrorCode rc = ipRunFilterWorkSize(st, b.width + 2 * frame, b.height + 2 * frame,
                                                   direction, &run_bytes, &band_bytes, &band_stride))
        return rc;
    if (run_bytes <= 0) return IPS_INTERNAL;
    WorkPtr w(static_cast<RunFilterWork*>(
                  convpipe::ip::state_calloc(st, AllocSet::general, 1, sizeof(RunFilterWork))),
              WorkFree{st});
    if (!w) return IPS_NO_MEMORY;
    w->width = b.width, w->height = b.height, w->direction = direction;
    w->runBuffer = static_cast<IPRunPair*>(
        state_malloc(st, AllocSet::general, static_cast<std::size_t>(run_bytes)));
    if (!w->runBuffer) return IPS_NO_MEMORY;
    w->runBufferBytes = run_bytes;
    if (band_bytes > 0) {
        w->rotationBuffer = convpipe::ip::state_calloc(st, AllocSet::general, 1,
                                                       static_cast<std::size_t>(band_bytes));
        if (!w->rotationBuffer) return IPS_NO_MEMORY;
        w->rotationBufferBytes = band_bytes;
        w->rotationStride = band_stride;
    }
    *out = std::move(w);
    return IPS_OK;
}

// The run array a kernel needs along a side of n pixels.
int32_t run_bytes_for(int32_t n) { return 8 * (n / 2) + 24; }

IPErrorCode run_filter(IPWState* st, bool vertical, RunFilterWork* work, Pixr* src,
                       int32_t colour, int32_t outside, int32_t min_len, int32_t max_len,
                       int32_t mode, Pixr** dest) {
    if (!dest) return IPW_NULL_POINTER;
    if (const IPErrorCode rc = check_bilevel(st, src)) return rc;
    if (*dest)
        if (const IPErrorCode rc = check_bilevel(st, *dest)) return rc;
    if (colour != 0 && colour != 1) return IPS_BAD_PARAMETER;
    const PixrBody& s = src->u.body;
    // A work record sized for another raster would let the kernel stop part way (7).
    if (work && (work->width != s.width || work->height != s.height)) return IPW_BAD_DIMENSIONS;

    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (vertical || colour == 1) {
        // Created zero-filled; a reused raster keeps its pixels (the column filter replaces
        // its image, the row filter of set runs adds to it).
        const PixrReuseArgs args{st, s.width, s.height, 1, s.xResolution, s.yResolution, frame, 0,
                                 &out, &gx, &gy, &created};
        if (const IPErrorCode rc = pixrReuseOrCreateArgs(&args)) return rc;
    } else {
        if (const IPErrorCode rc = pixrReuseOrCreateLikeClearFrame(st, src, &out, &gx, &gy, &created))
            return rc;
    }
    RasterHolder made{st, created ? out : nullptr};
    if (!vertical && colour == 0 && created) {
        // The kept gaps are cleared into an all-set page whose frame stays clear.
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, RASTEROP_SET, 0, 0, s.width,
                                                s.height, out))
            return rc;
        if (const IPErrorCode rc = pixrSetFrameBits(st, out, 0)) return rc;
    }

    if (mode == 0 || mode == 1) {
        const PixrBody& d = out->u.body;
        const int32_t fw = s.width + 2 * frame, fh = s.height + 2 * frame;
        // The kernels treat a different outside colour alike, whatever its value.
        const int32_t outside01 = outside == colour ? colour : 1 - colour;
        IPRunPair* runs = nullptr;
        int32_t runs_bytes = 0;
        if (work && work->runBuffer &&
            work->runBufferBytes >= run_bytes_for(vertical ? s.height : s.width)) {
            runs = work->runBuffer;
            runs_bytes = work->runBufferBytes;
        }
        const auto* sp = reinterpret_cast<const uint32_t*>(s.framedOrigin);
        auto* dp = reinterpret_cast<uint32_t*>(d.framedOrigin);
        IPErrorCode rc = IPS_OK;
        if (vertical) {
            void* band = nullptr;
            int32_t band_stride = 0;
            if (work && work->rotationBuffer) {
                band = work->rotationBuffer;
                band_stride = work->rotationStride;
            }
            rc = ipRunFilterVertical(st, runs, runs_bytes, band, band_stride, sp, fw, fh, s.stride,
                                     d.stride, colour, outside01, min_len, max_len, mode, dp);
        } else {
            rc = ipRunFilterHorizontal(st, runs, runs_bytes, sp, fw, fh, s.stride, d.stride, colour,
                                       outside01, min_len, max_len, mode, dp);
        }
        if (rc) return rc;
    }
    if (gx > 0 || gy > 0)
        if (const IPErrorCode rc = pixrClearFrameMargin(st, out, std::min(gx, frame), std::min(gy, frame)))
            return rc;
    made.r = nullptr;
    *dest = out;
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrRunFilterWorkCreate(IPWState* state, Pixr* raster, int32_t direction,
                                    RunFilterWork** work) {
    if (!work) return IPW_FAIL_IN(state, module, IPW_NULL_POINTER);
    if (*work) return IPW_FAIL_IN(state, module, IPW_EXPECTED_NULL);
    WorkPtr w(nullptr, WorkFree{state});
    if (const IPErrorCode rc = make_work(state, raster, direction, &w))
        return IPW_FAIL_IN(state, module, rc);
    *work = w.release();
    return IPS_OK;
}

IPErrorCode pixrRunFilterWorkFree(IPWState* state, RunFilterWork** work) {
    if (!work || !*work) return IPW_FAIL_IN(state, module, IPS_BAD_PARAMETER);
    free_work(state, *work);
    *work = nullptr;
    return IPS_OK;
}

IPErrorCode pixrRunFilterHorizontal(IPWState* state, RunFilterWork* work, Pixr* source,
                                    int32_t runColour, int32_t outsideColour, int32_t minLength,
                                    int32_t maxLength, int32_t mode, Pixr** dest) {
    if (const IPErrorCode rc = run_filter(state, false, work, source, runColour, outsideColour,
                                          minLength, maxLength, mode, dest))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

IPErrorCode pixrRunFilterVertical(IPWState* state, RunFilterWork* work, Pixr* source,
                                  int32_t runColour, int32_t outsideColour, int32_t minLength,
                                  int32_t maxLength, int32_t mode, Pixr** dest) {
    if (const IPErrorCode rc = run_filter(state, true, work, source, runColour, outsideColour,
                                          minLength, maxLength, mode, dest))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

}  // extern "C"
