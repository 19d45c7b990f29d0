// Dilation, erosion, opening and closing of 1-bit rasters: destination reuse and the frame
// margins, the lazy kernel build into the element, and in-place work through a scratch
// copy.
#include "pixr_morph.h"

#include "pixr_logic.h"
#include "pixr_ops.h"

#include "ipshared/i_utils.h"

namespace {

constexpr const char* module = "morph1";

IPErrorCode check_source(IPWState* st, Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_CHANNELS_1, PIXR_FRAME_32);
}

// A raster that lives only within the call.
struct Scratch {
    IPWState* st;
    Pixr* raster = nullptr;
    ~Scratch() { pixrDestroy(st, &raster); }
};

enum class Op { dilate, erode };

// Builds the element's record for the operation once; a declined element is never offered
// again, for either operation.
IPErrorCode ensure_kernel(IPWState* st, Strel* e, Op op) {
    const int slot = op == Op::dilate ? STREL_DILATE_CODE : STREL_ERODE_CODE;
    if (!e->generationFlag || e->kernels[slot]) return IPS_OK;
    int32_t length = 0;
    const IPErrorCode rc = op == Op::dilate ? strelBuildDilateKernel(st, e, &length)
                                            : strelBuildErodeKernel(st, e, &length);
    if (rc) return rc;
    if (e->kernels[slot]) {
        const IPErrorCode wide = op == Op::dilate ? strelBuildDilateKernelWide(st, e, &length)
                                                  : strelBuildErodeKernelWide(st, e, &length);
        if (wide) return wide;
    } else {
        e->generationFlag = 0;
    }
    return IPS_OK;
}

// The destination of one call: the caller's raster or one made here (destroyed unless
// handed over), and the frame margins to clear when it is narrower or lower than the source.
struct Destination {
    IPWState* st;
    Pixr* target = nullptr;
    int32_t mx = 0, my = 0, created = 0;
    ~Destination() {
        if (created) pixrDestroy(st, &target);
    }

    IPErrorCode open(Pixr* source, Strel* e, Pixr** dest) {
        if (!source || !e || !dest) return IPW_NULL_POINTER;
        if (const IPErrorCode rc = check_source(st, source)) return rc;
        target = *dest;
        return pixrReuseOrCreateLikeClearFrame(st, source, &target, &mx, &my, &created);
    }

    IPErrorCode hand_over(Pixr** dest) {
        if (mx > 0 || my > 0)
            if (const IPErrorCode rc = pixrClearFrameMargin(st, target, mx, my)) return rc;
        *dest = target;
        created = 0;
        return IPS_OK;
    }
};

// A 1 x 1 element that writes nothing for the operation: a dilation by anything but a hit,
// an erosion by a don't-care.
bool writes_nothing(const Strel* e, Op op) {
    const uint16_t v = e->width == 1 && e->height == 1 && e->rows ? e->rows[0][0] : 1;
    return op == Op::dilate ? v != 1 : v == 0;
}

IPErrorCode morph(IPWState* st, Pixr* source, Strel* e, Pixr** dest, Op op) {
    Destination d{st};
    if (const IPErrorCode rc = d.open(source, e, dest)) return IPW_FAIL_IN(st, module, rc);
    Pixr* const target = d.target;
    const int32_t created = d.created;
    if (const IPErrorCode rc = ensure_kernel(st, e, op)) return IPW_FAIL_IN(st, module, rc);
    const bool in_place = target == source;
    Scratch scratch{st};
    if (in_place)
        if (const IPErrorCode rc = pixrCopyAddFrame(st, source, &scratch.raster))
            return IPW_FAIL_IN(st, module, rc);
    Pixr* out = in_place ? scratch.raster : target;
    // A 1 x 1 element that writes nothing leaves the destination as it was; a raster made
    // here has no pixels yet, so it is cleared rather than handed out undefined.
    if (created && writes_nothing(e, op))
        if (const IPErrorCode rc = pixrClear(st, target)) return IPW_FAIL_IN(st, module, rc);
    if (const IPErrorCode rc = op == Op::dilate ? pixrDilateByKernels(st, source, e, out)
                                                : pixrErodeByKernels(st, source, e, out))
        return IPW_FAIL_IN(st, module, rc);
    if (in_place)
        if (const IPErrorCode rc = pixrLogicOp(st, scratch.raster, LOGIC_COPY, source))
            return IPW_FAIL_IN(st, module, rc);
    if (const IPErrorCode rc = d.hand_over(dest)) return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

// Opening (erosion first) or closing (dilation first) through a scratch raster.
IPErrorCode compose(IPWState* st, Pixr* source, Strel* e, Pixr** dest, Op first) {
    Destination d{st};
    if (const IPErrorCode rc = d.open(source, e, dest)) return IPW_FAIL_IN(st, module, rc);
    Scratch scratch{st};
    if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, source, &scratch.raster))
        return IPW_FAIL_IN(st, module, rc);
    // The scratch is made here too: where the first step writes nothing, the second must not
    // read pixels nobody wrote.
    if (writes_nothing(e, first))
        if (const IPErrorCode rc = pixrClear(st, scratch.raster)) return IPW_FAIL_IN(st, module, rc);
    const Op second = first == Op::dilate ? Op::erode : Op::dilate;
    if (const IPErrorCode rc = morph(st, source, e, &scratch.raster, first))
        return IPW_FAIL_IN(st, module, rc);
    // Nor is a destination made here handed out undefined by a second step that writes nothing.
    if (d.created && writes_nothing(e, second))
        if (const IPErrorCode rc = pixrClear(st, d.target)) return IPW_FAIL_IN(st, module, rc);
    if (const IPErrorCode rc = morph(st, scratch.raster, e, &d.target, second))
        return IPW_FAIL_IN(st, module, rc);
    if (const IPErrorCode rc = d.hand_over(dest)) return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrDilate(IPWState* st, Pixr* source, Strel* element, Pixr** dest) {
    return morph(st, source, element, dest, Op::dilate);
}

IPErrorCode pixrErode(IPWState* st, Pixr* source, Strel* element, Pixr** dest) {
    return morph(st, source, element, dest, Op::erode);
}

IPErrorCode pixrOpen(IPWState* st, Pixr* source, Strel* element, Pixr** dest) {
    return compose(st, source, element, dest, Op::erode);
}

IPErrorCode pixrClose(IPWState* st, Pixr* source, Strel* element, Pixr** dest) {
    return compose(st, source, element, dest, Op::dilate);
}

}  // extern "C"
