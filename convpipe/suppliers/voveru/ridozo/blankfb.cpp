// The blank-page test: a density cut, a margin, the removal of isolated pixels and pairs
// by openings, and the weight of what is left, component by component.
#include "blankfb.h"

#include "pixr_logic.h"
#include "pixr_morph.h"
#include "pixr_ops.h"
#include "rect.h"
#include "strel_manager.h"

#include "ipshared/i_utils.h"

#include <algorithm>

namespace {

constexpr const char* module = "blankfb";
constexpr int32_t frame = 32;
constexpr float limit_factor = 0.00066844921f;  // the float nearest 1/1496
// Isolated pixel, isolated horizontal pair, isolated vertical pair.
constexpr int32_t noise_elements[] = {46, 73, 74};

// Removes from `inner` what the opening by predefined element n keeps.
IPErrorCode remove_opened(IPWState* st, Pixr* inner, int32_t n) {
    if (const IPErrorCode rc = strelGetPredefined(st, n)) return rc;
    Strel* e = nullptr;
    IPErrorCode rc = strelMgrLookup(st, n, &e);
    Pixr* opening = nullptr;
    if (!rc) rc = pixrOpen(st, inner, e, &opening);
    if (!rc) rc = pixrLogicOp(st, opening, LOGIC_ANDNOT, inner);
    pixrDestroy(st, &opening);
    // The manager keeps the element (and its kernels) while any reference stays; each
    // call gives back the one it took.
    const IPErrorCode released = strelMgrRelease(st, nullptr, n);
    return rc ? rc : released;
}

}  // namespace

namespace convpipe::ip {

IPErrorCode blank_page_measure(IPWState* st, Pixr* page, BlankMeasure* m, int16_t* blank) {
    if (!blank) return IPW_NULL_POINTER;
    *blank = 0;
    if (const IPErrorCode rc =
            pixrValidate(st, page, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_CHANNELS_1, PIXR_FRAME_32))
        return rc;
    int32_t w = 0, h = 0, xres = 0, yres = 0;
    for (const IPErrorCode rc : {pixrGetWidth(st, page, &w), pixrGetHeight(st, page, &h),
                                 pixrGetResolution(st, page, &xres, &yres)})
        if (rc) return rc;
    if (const IPErrorCode rc = pixrCountOnPixels(st, page, &m->on_pixels)) return rc;
    // Exact in 64 bits for every page size; an empty page is decided here too.
    if (50 * m->on_pixels >= int64_t{w} * h) {
        m->dense = true;
        return IPS_OK;
    }
    const int64_t dpi_x = (int64_t{xres} + 32768) >> 16, dpi_y = (int64_t{yres} + 32768) >> 16;
    int64_t mx = std::max<int64_t>(3 * dpi_x / 10, 0), my = std::max<int64_t>(3 * dpi_y / 10, 0);
    // Margins that leave no inner area would ask the crop for a negative rectangle; such a
    // page is weighed whole, as one without a resolution.
    if (w <= 2 * mx || h <= 2 * my) mx = my = 0;
    m->inner_width = static_cast<int32_t>(w - 2 * mx);
    m->inner_height = static_cast<int32_t>(h - 2 * my);
    const Rect r{nullptr, nullptr, static_cast<int32_t>(mx), static_cast<int32_t>(my),
                 m->inner_width, m->inner_height, {0, 0, 0, 0}};
    Pixr* inner = nullptr;
    if (const IPErrorCode rc = pixrCropToRect(st, page, &r, &inner)) return rc;
    m->weighing.limit = static_cast<float>(
        static_cast<double>(int64_t{m->inner_width} * m->inner_height) * double{limit_factor});
    m->weighing.weight = 0.0f;
    IPErrorCode rc = IPS_OK;
    for (int32_t n : noise_elements)
        if (!rc) rc = remove_opened(st, inner, n);
    if (!rc) {
        const PixrBody& b = inner->u.body;
        rc = ccFindComponents(st, reinterpret_cast<const uint32_t*>(b.framedOrigin), b.stride,
                              frame, frame, m->inner_width, m->inner_height, 2, 2, 1,
                              &m->weighing, pixrWeighBlankComponent, nullptr);
    }
    const IPErrorCode destroyed = pixrDestroy(st, &inner);
    if (rc) return rc;
    if (destroyed) return destroyed;
    *blank = m->weighing.weight <= m->weighing.limit ? 1 : 0;
    return IPS_OK;
}

}  // namespace convpipe::ip

extern "C" {

IPErrorCode pixrIsBlankPage(IPWState* st, Pixr* page, int16_t* blank) {
    convpipe::ip::BlankMeasure m;
    if (const IPErrorCode rc = convpipe::ip::blank_page_measure(st, page, &m, blank))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

int pixrWeighBlankComponent(IPWState*, void* weighing, int32_t, int32_t, int32_t width,
                            int32_t height, int64_t pixels, int32_t runCount, const CCRun*) {
    auto* w = static_cast<BlankWeighing*>(weighing);
    if (w->weight > w->limit || height < 1) return 0;
    const int64_t big = int64_t{std::max(width, height)} * std::max(width, height);
    const int64_t small = int64_t{std::min(width, height)} * pixels;
    const double q = static_cast<double>(runCount) / height;
    const double weight = static_cast<double>(std::max(big, small)) * q * q * q;
    w->weight = static_cast<float>(static_cast<double>(w->weight) + weight);
    return 0;
}

}  // extern "C"
