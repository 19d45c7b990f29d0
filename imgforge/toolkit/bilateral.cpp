// The bilateral filter: the piecewise-linear form of Durand and Dorsey (2002). The value
// range is cut into levels; at each level the range weights of every pixel and its weighted
// value are blurred by a recursive Gaussian (whose cost does not grow with the spatial
// sigma), and each pixel takes the level's normalised value in proportion to how near its
// own value is to the level. Only the two levels around a pixel's value are near enough,
// so the result interpolates linearly between them. Exports QiFilterBLFApplyToRealImage.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ipshared/i_vector.h"
#include "qi_filter.h"
#include "toolkit/bilateral.h"
#include "toolkit/kernel.h"
#include "toolkit/plane_rows.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

int invalid() { return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT); }

// A level of the image, whose rows of range weights W = exp(-D² / 2) and W × image, D =
// |image - level| / step, the blur asks for.
struct Level {
    const QiRealImage* image;
    float level, step;
    decltype(RowKernels::range_weights) weights;
};

void level_rows(void* user, uint32_t y, float* w, float* wi) {
    const Level& l = *static_cast<const Level*>(user);
    l.weights(l.image->rows[y], l.level, l.step, w, wi, l.image->width);
}

typedef float Floats __attribute__((vector_size(32)));
typedef int32_t Bits __attribute__((vector_size(32)));

// One row of result += (WIb / Wb) × (1 - min(D, 1)) where Wb is not 0; clamped to lo, hi
// when last. Eight samples a step, each as the scalar form takes it: the quotient is taken
// everywhere and masked where Wb is 0, so the row gains +0 there, which leaves every sum as
// it was (the sums start at +0 and no sum of them becomes -0). Vectors stay in memory or
// locals: passed by value they would change the calling convention between the builds.
[[gnu::always_inline]] inline void add_level_row_body(const float* __restrict in, float level, float step,
                                                      const float* __restrict b, const float* __restrict bi,
                                                      float* __restrict out, uint32_t n, bool last, float lo,
                                                      float hi) {
    uint32_t x = 0;
    const Floats lv = {level, level, level, level, level, level, level, level};
    const Floats st = {step, step, step, step, step, step, step, step};
    const Floats one = {1, 1, 1, 1, 1, 1, 1, 1}, zero = {};
    const Bits magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
                            0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    for (; x + 8 <= n; x += 8) {
        Floats v, wb, wib, o;
        std::memcpy(&v, in + x, sizeof v);
        std::memcpy(&wb, b + x, sizeof wb);
        std::memcpy(&wib, bi + x, sizeof wib);
        std::memcpy(&o, out + x, sizeof o);
        Bits t;
        const Floats diff = v - lv;
        std::memcpy(&t, &diff, sizeof t);
        t &= magnitude;
        Floats d;
        std::memcpy(&d, &t, sizeof d);
        d = d / st;
        // std::min(d, 1): 1 where 1 < d, else d.
        const Bits above = one < d;
        Bits db, ob;
        std::memcpy(&db, &d, sizeof db);
        const Floats ones = one;
        Bits onebits;
        std::memcpy(&onebits, &ones, sizeof onebits);
        db = (onebits & above) | (db & ~above);
        std::memcpy(&d, &db, sizeof d);
        const Floats gain = wib / wb * (one - d);
        std::memcpy(&ob, &gain, sizeof ob);
        ob &= (wb != zero);
        Floats add;
        std::memcpy(&add, &ob, sizeof add);
        o += add;
        std::memcpy(out + x, &o, sizeof o);
    }
    for (; x < n; ++x) {
        const float d = std::min(std::fabs(in[x] - level) / step, 1.0f);
        if (b[x] != 0.0f) out[x] += bi[x] / b[x] * (1.0f - d);
    }
    if (last)
        for (x = 0; x < n; ++x) out[x] = std::clamp(out[x], lo, hi);
}

void add_level_row_plain(const float* in, float level, float step, const float* b, const float* bi, float* out,
                         uint32_t n, bool last, float lo, float hi) {
    add_level_row_body(in, level, step, b, bi, out, n, last, lo, hi);
}
#if defined(__x86_64__) || defined(__i386__)
// AVX2 without FMA, as the baseline rounds.
__attribute__((target("avx2"))) void add_level_row_avx2(const float* in, float level, float step, const float* b,
                                                        const float* bi, float* out, uint32_t n, bool last,
                                                        float lo, float hi) {
    add_level_row_body(in, level, step, b, bi, out, n, last, lo, hi);
}
#endif

using AddLevelRow = void (*)(const float*, float, float, const float*, const float*, float*, uint32_t, bool, float,
                             float);

AddLevelRow add_level_row() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool use_avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 &&
                                 convpipe::ip::avx2_usable();
    if (use_avx2) return add_level_row_avx2;
#endif
    return add_level_row_plain;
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
    // The level's weights and weighted values, blurred as the blur makes their rows.
    const AddLevelRow add = add_level_row();
    const auto weights_row = row_kernels().range_weights;
    for (uint32_t y = 0; y < h; ++y) std::fill(result.rows[y], result.rows[y] + w, 0.0f);
    for (uint32_t i = 0; i <= levels; ++i) {
        Level at{&image, float(i) * step + lo, step, weights_row};
        recursive_blur_pair(*blur, w, h, level_rows, &at, weights, weighted);
        const bool last = i == levels;
        for (uint32_t y = 0; y < h; ++y)
            add(image.rows[y], at.level, step, weights.rows[y], weighted.rows[y], result.rows[y], w, last, lo, hi);
    }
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
