// The bilateral filter: the piecewise-linear form of Durand and Dorsey (2002). The value
// range is cut into levels; at each level the range weights of every pixel and its weighted
// value are blurred by a recursive Gaussian (whose cost does not grow with the spatial
// sigma), and each pixel takes the level's normalised value in proportion to how near its
// own value is to the level. Only the two levels around a pixel's value are near enough,
// so the result interpolates linearly between them. Exports QiFilterBLFApplyToRealImage.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "qi_filter.h"
#include "toolkit/bilateral.h"
#include "toolkit/kernel.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

int invalid() { return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT); }

// The level's range weight W = exp(-D² / 2) and W × image, D = |image - level| / step.
void range_weights(const QiRealImage& image, float level, float step, QiRealImage& w,
                   QiRealImage& wi) {
    for (uint32_t y = 0; y < image.height; ++y) {
        const float* __restrict in = image.rows[y];
        float* __restrict pw = w.rows[y];
        float* __restrict pwi = wi.rows[y];
        for (uint32_t x = 0; x < image.width; ++x) {
            const float d = std::fabs(in[x] - level) / step;
            const float e = std::exp(-d * d * 0.5f);
            pw[x] = e;
            pwi[x] = e * in[x];
        }
    }
}

// result += (WIb / Wb) × (1 - min(D, 1)) where Wb is not 0.
void add_level(const QiRealImage& image, float level, float step, const QiRealImage& wb,
               const QiRealImage& wib, QiRealImage& result) {
    for (uint32_t y = 0; y < image.height; ++y) {
        const float* __restrict in = image.rows[y];
        const float* __restrict b = wb.rows[y];
        const float* __restrict bi = wib.rows[y];
        float* __restrict out = result.rows[y];
        for (uint32_t x = 0; x < image.width; ++x) {
            const float d = std::min(std::fabs(in[x] - level) / step, 1.0f);
            if (b[x] != 0.0f) out[x] += bi[x] / b[x] * (1.0f - d);
        }
    }
}

}  // namespace

int bilateral_filter(const QiRealImage& image, QiRealImage& result, uint32_t levels,
                     QiRealImage& weights, QiRealImage& weighted) {
    const uint32_t w = image.width, h = image.height;
    float lo, hi;
    if (int r = QiRealImageGetMinMax(&image, &lo, &hi); r != 0) return r;
    const float step = (hi - lo) / float(levels);
    if (!std::isfinite(step)) return invalid();
    if (!(step > 0.0f)) {
        // A constant image (or a range too small to cut) has no levels: it is its own
        // smoothing.
        for (uint32_t y = 0; y < h; ++y) std::copy(image.rows[y], image.rows[y] + w, result.rows[y]);
        return 0;
    }
    const float sigma = 0.02f * float(std::min(w, h));
    OwnedGaussian blur(QiKernelGaussianNewTune(sigma, 0.0f, 1));
    if (!blur) return QiErrorGetLastError();
    // The level's weights and weighted values, each blurred in place.
    for (uint32_t y = 0; y < h; ++y) std::fill(result.rows[y], result.rows[y] + w, 0.0f);
    for (uint32_t i = 0; i <= levels; ++i) {
        const float level = float(i) * step + lo;
        range_weights(image, level, step, weights, weighted);
        gaussian_blur(*blur, weights, weights, nullptr);
        gaussian_blur(*blur, weighted, weighted, nullptr);
        add_level(image, level, step, weights, weighted, result);
    }
    for (uint32_t y = 0; y < h; ++y)
        for (float* p = result.rows[y]; p < result.rows[y] + w; ++p) *p = std::clamp(*p, lo, hi);
    return 0;
}

}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

IMGFORGE_API int QiFilterBLFApplyToRealImage(const QiRealImage* image, QiRealImage** slot,
                                             uint32_t levels) {
    if (image == nullptr || slot == nullptr || levels < 1 || image->width == 0 ||
        image->height == 0)
        return invalid();
    if (*slot != nullptr) {
        if ((*slot)->width < image->width || (*slot)->height < image->height) return invalid();
    } else {
        *slot = QiRealImageNew(image->width, image->height);
        if (*slot == nullptr) return QiErrorGetLastError();
    }
    OwnedPlane weights(QiRealImageNew(image->width, image->height));
    OwnedPlane weighted(QiRealImageNew(image->width, image->height));
    if (!weights || !weighted) return QiErrorGetLastError();
    return guard("QiFilterBLFApplyToRealImage",
                 [&] { return bilateral_filter(*image, **slot, levels, *weights, *weighted); });
}

}  // extern "C"
