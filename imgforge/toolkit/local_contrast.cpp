// Local contrast enhancement: brightens the dark regions of a photograph against a smooth
// background estimate and expresses the result as one tone curve per tile. Before fitting,
// a decision mechanism scores the luminance on an 8 × 8 grid of blocks (detail gained,
// flatness, and for colour input chroma noise) and keeps the correction while the
// thresholds of at least one decision mode up to the requested one pass. Exports the
// QiLocalContrastEnhancement* family.
//
// The measurements stop as soon as no candidate mode remains, unless the caller's features
// flag asks for every score, so the costlier noise stage runs only for images that passed
// the cheaper ones. With the bilateral background selected, the decision's background and
// enhanced luminance are kept for the curves, which are always fitted against a bilateral
// background.
#include "toolkit/local_contrast.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipshared/i_vector.h"
#include "toolkit/bilateral.h"
#include "toolkit/curve_files.h"
#include "toolkit/kernel.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

int invalid() { return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT); }

constexpr int grid_side = 8;  // the decision's blocks across and down
constexpr std::size_t grid_cells = grid_side * grid_side;
constexpr uint32_t not_measured = UINT32_MAX;
// Below this a block of the 8 × 8 grid holds one pixel or none, and its sample standard
// deviation divides by zero.
constexpr uint32_t min_side = 2 * grid_side;

// The background selection of the process, set from "QILCEFLAGS" when an object is made.
constexpr int select_bilateral = 1;  // decision background: bilateral filter, else Gaussian
constexpr int select_finite = 2;     // Gaussian kind: finite kernel, else recursive
std::atomic<int> background_selection{0};

void read_flags() {
    const char* value = std::getenv("QILCEFLAGS");
    if (value == nullptr) return;
    // The first of the texts found in the value wins.
    const struct {
        const char* text;
        int set;
    } choices[] = {{"BACKGROUND:BLF", -1}, {"BACKGROUND:GaussFast", 0}, {"BACKGROUND:GaussBest", select_finite}};
    const char* first = nullptr;
    int chosen = 0;
    for (const auto& c : choices) {
        const char* at = std::strstr(value, c.text);
        if (at != nullptr && (first == nullptr || at < first)) {
            first = at;
            chosen = c.set;
        }
    }
    if (first == nullptr) return;
    if (chosen < 0)  // the bilateral background keeps the Gaussian kind
        background_selection.fetch_or(select_bilateral);
    else
        background_selection.store(chosen);
}

struct TRCDelete {
    void operator()(QiTRC* t) const noexcept { QiTRCDelete(t); }
};

const QiLocalContrastEnhancementDMThreshold default_thresholds[3] = {
    {0.19f, 37, 62, 23},  // "Conservative"
    {0.35f, 23, 63, 20},  // "Default"
    {0.64f, 26, 63, 6},   // "Risky"
};

void free_results(QiLocalContrastEnhancement& o) {
    QiColorImageDelete(o.yiq);
    QiRealImageDelete(o.enhanced);
    QiRealImageDelete(o.background);
    QiFree(o.detailScores);
    QiFree(o.noiseScores);
    QiFree(o.entropyScores);
    o.yiq = nullptr;
    o.enhanced = o.background = o.luminance = o.chroma = nullptr;
    o.detailScores = o.noiseScores = o.entropyScores = nullptr;
}

// A value brightened by its gain; a gain of exactly 1 copies it.
inline float brightened(float v, float gain) { return gain == 1.0f ? v : v * gain; }

// out = v × gain(background) sample by sample.
void enhance(const QiLocalContrastEnhancement& o, const QiRealImage& v, const QiRealImage& background,
             QiRealImage& out) {
    for (uint32_t y = 0; y < v.height; ++y) {
        const float* pv = v.rows[y];
        const float* pb = background.rows[y];
        float* po = out.rows[y];
        for (uint32_t x = 0; x < v.width; ++x) po[x] = brightened(pv[x], lce_gain(o, pb[x]));
    }
}

// Planes of the luminance's size for one run: those a stage is done with serve the next,
// so that a run touches few fresh pages.
class PlanePool {
public:
    explicit PlanePool(const QiRealImage& like) : width_(like.width), height_(like.height) {}
    // A plane given back earlier, or a new one; null when memory runs out.
    OwnedPlane take() {
        if (free_.empty()) return OwnedPlane(QiRealImageNew(width_, height_));
        OwnedPlane p = std::move(free_.back());
        free_.pop_back();
        return p;
    }
    void give(OwnedPlane p) {
        if (p) free_.push_back(std::move(p));
    }

private:
    uint32_t width_, height_;
    std::vector<OwnedPlane> free_;
};

// Calls f with the samples of a and b at every pixel of their block (one shape); the
// block's pixel count.
template <class F>
double each_pair(QiRealImageLineIterator* a, QiRealImageLineIterator* b, F f) {
    QiRealImageLineIteratorReset(a);
    QiRealImageLineIteratorReset(b);
    while (QiRealImageLineIteratorHasNext(a)) {
        const float* pa = QiRealImageLineIteratorNext(a);
        const float* end = QiRealImageLineIteratorLineEnd(a);
        const float* pb = QiRealImageLineIteratorNext(b);
        for (; pa < end; ++pa, ++pb) f(*pa, *pb);
    }
    return double(QiRealImageLineIteratorGetWidth(a)) * QiRealImageLineIteratorGetHeight(a);
}

struct Moments {
    double sum = 0.0, squares = 0.0;
    void add(double d) {
        sum += d;
        squares += d * d;
    }
    // The sample standard deviation of m values, divisor m - 1.
    double deviation(double m) const { return std::sqrt(std::max(0.0, (squares - sum * sum / m) / (m - 1.0))); }
};

// The gain parameters as one line's loop takes them.
struct Gains {
    float upper, lower, max_gain, offset, slope;
};

typedef float Floats __attribute__((vector_size(32)));
typedef int32_t Masks __attribute__((vector_size(32)));
typedef double Doubles __attribute__((vector_size(64)));

// out = a where m is set, else b.
[[gnu::always_inline]] inline void choose(Floats& out, const Masks& m, const Floats& a, const Floats& b) {
    Masks ab, bb;
    std::memcpy(&ab, &a, sizeof ab);
    std::memcpy(&bb, &b, sizeof bb);
    const Masks r = (ab & m) | (bb & ~m);
    std::memcpy(&out, &r, sizeof out);
}

// One line's moments of v - b and of v × gain(b) - b × gain(b) (enhance's samples) added to
// sums (plain sum, squares, enhanced sum, squares): the differences eight samples a step,
// each as the scalar rule takes it (every term formed, then chosen), and added to the sums
// one after the other, in the order of the samples. Vectors stay in memory or locals:
// passed by value they would change the calling convention between the builds.
[[gnu::always_inline]] inline void detail_line_body(const float* __restrict v, const float* __restrict b,
                                                    std::size_t n, const Gains& k, double* sums) {
    double ps = sums[0], pq = sums[1], es = sums[2], eq = sums[3];
    Floats upper, lower, max_gain, offset, slope, three, one;
    for (int i = 0; i < 8; ++i) {
        upper[i] = k.upper;
        lower[i] = k.lower;
        max_gain[i] = k.max_gain;
        offset[i] = k.offset;
        slope[i] = k.slope;
        three[i] = 3.0f;
        one[i] = 1.0f;
    }
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        Floats pv, pb;
        std::memcpy(&pv, v + x, sizeof pv);
        std::memcpy(&pb, b + x, sizeof pb);
        // std::max(level, 3): 3 where level < 3, else level.
        Floats floor, between, g, ev, eb;
        choose(floor, pb < three, three, pb);
        between = offset + slope / floor;
        choose(g, pb < lower, max_gain, between);
        choose(g, pb >= upper, one, g);
        const Masks unit = g == one;
        choose(ev, unit, pv, pv * g);
        choose(eb, unit, pb, pb * g);
        const Doubles d = __builtin_convertvector(pv, Doubles) - __builtin_convertvector(pb, Doubles);
        const Doubles e = __builtin_convertvector(ev, Doubles) - __builtin_convertvector(eb, Doubles);
        for (int i = 0; i < 8; ++i) {
            ps += d[i];
            pq += d[i] * d[i];
            es += e[i];
            eq += e[i] * e[i];
        }
    }
    for (; x < n; ++x) {
        const float level = b[x];
        const float g = level >= k.upper  ? 1.0f
                        : level < k.lower ? k.max_gain
                                          : k.offset + k.slope / std::max(level, 3.0f);
        const double d = double(v[x]) - double(level);
        const double e = double(brightened(v[x], g)) - double(brightened(level, g));
        ps += d;
        pq += d * d;
        es += e;
        eq += e * e;
    }
    sums[0] = ps;
    sums[1] = pq;
    sums[2] = es;
    sums[3] = eq;
}

void detail_line_plain(const float* v, const float* b, std::size_t n, const Gains& k, double* sums) {
    detail_line_body(v, b, n, k, sums);
}
#if defined(__x86_64__) || defined(__i386__)
// AVX2 without FMA, as the baseline rounds.
__attribute__((target("avx2"))) void detail_line_avx2(const float* v, const float* b, std::size_t n,
                                                      const Gains& k, double* sums) {
    detail_line_body(v, b, n, k, sums);
}
#endif

using DetailLine = void (*)(const float*, const float*, std::size_t, const Gains&, double*);

DetailLine detail_line() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool use_avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 &&
                                 convpipe::ip::avx2_usable();
    if (use_avx2) return detail_line_avx2;
#endif
    return detail_line_plain;
}

// The deviation of the enhanced luminance from the enhanced background less that of the
// luminance from the background. Both enhanced planes are formed on the fly, as enhance
// forms them (lce_gain's rule); the moments are summed pixel by pixel.
float detail_score(void* user, QiRealImageLineIterator* luminance, QiRealImageLineIterator* background) {
    const auto& o = *static_cast<const QiLocalContrastEnhancement*>(user);
    const Gains k{o.upper, o.lower, o.maxGain, o.offset, o.slope};
    const DetailLine line = detail_line();
    double sums[4] = {};
    QiRealImageLineIteratorReset(luminance);
    QiRealImageLineIteratorReset(background);
    while (QiRealImageLineIteratorHasNext(luminance)) {
        const float* pa = QiRealImageLineIteratorNext(luminance);
        const float* end = QiRealImageLineIteratorLineEnd(luminance);
        const float* pb = QiRealImageLineIteratorNext(background);
        line(pa, pb, std::size_t(end - pa), k, sums);
    }
    const double m = double(QiRealImageLineIteratorGetWidth(luminance)) * QiRealImageLineIteratorGetHeight(luminance);
    const Moments plain{sums[0], sums[1]}, enhanced{sums[2], sums[3]};
    return float(enhanced.deviation(m) - plain.deviation(m));
}

// The entropy of the block's levels 0 to 159, or 4.163 when they hold a tenth of its pixels
// or less (a bright block has nothing to lose to flattening).
float entropy_score(void* user, QiRealImageLineIterator* luminance) {
    auto& h = *static_cast<QiHistogram*>(user);
    std::fill(h.bins, h.bins + h.size, 0);
    h.numPixels = 0;
    QiHistogramFromSubImage(&h, luminance);
    double dark = 0.0;
    for (int i = 0; i < 160; ++i) dark += double(uint32_t(h.bins[i]));
    const double pixels = double(QiRealImageLineIteratorGetWidth(luminance)) *
                          QiRealImageLineIteratorGetHeight(luminance);
    if (!(0.1 * pixels < dark)) return 4.163f;
    double e = 0.0;
    for (int i = 0; i < 160; ++i) {
        if (h.bins[i] == 0) continue;
        const double p = double(uint32_t(h.bins[i])) / dark;
        e -= p * std::log(p);
    }
    return float(e);
}

// The share of strong chroma curvature where the luminance is smooth: likely noise.
float noise_score(void*, QiRealImageLineIterator* laplacian, QiRealImageLineIterator* gradient) {
    double sum = 0.0;
    const double pixels = each_pair(laplacian, gradient, [&](float l, float g) {
        if (g < 3.0f && std::fabs(l) > 3.0f) sum += std::fabs(l);
    });
    return float(sum / pixels);
}

uint32_t count_cells(const float* grid, float threshold, bool above) {
    uint32_t n = 0;
    for (std::size_t i = 0; i < grid_cells; ++i) n += above ? grid[i] > threshold : grid[i] < threshold;
    return n;
}

// The decision's candidate modes, filtered as values are measured.
struct Candidates {
    QiLocalContrastEnhancementDMThreshold list[3];
    std::size_t count = 0;

    void filter(QiLocalContrastEnhancement& o) {
        count = lce_filter(o.values, list, count);
        if (count == 0) o.decision = 0;
    }
    bool go_on(const QiLocalContrastEnhancement& o) const { return o.decision == 1 || o.features != 0; }
};

int out_of_memory() { return QiErrorGetLastError(); }

// The gradient magnitude of the luminance, |derivative of Gaussian down| + |across|, into
// gradient.
int gradient_of(const QiRealImage& luminance, PlanePool& pool, QiRealImage& gradient) {
    OwnedPlane gauss(QiKernelNewGaussian(1, 11, 2.0f));
    OwnedPlane derivative(QiRealImageNew(3, 1));
    if (!gauss || !derivative) return out_of_memory();
    const float d[3] = {1.0f, 0.0f, -1.0f};
    QiRealImageSetRow(derivative.get(), 0, d);
    QiRealImage *column = nullptr, *row = nullptr;
    int r = QiConvolutionRealImageVector(gauss.get(), derivative.get(), &column);
    OwnedPlane column_owner(column);
    if (r == 0) r = QiRealImageTranspose(column, &row);
    OwnedPlane row_owner(row);
    OwnedPlane down = pool.take();
    if (r == 0 && !down) r = out_of_memory();
    QiRealImage *down_slot = down.get(), *across_slot = &gradient;
    if (r == 0) r = QiKernelNewRealImage(column, &luminance, &down_slot);
    if (r == 0) r = QiKernelNewRealImage(row, &luminance, &across_slot);
    if (r == 0)
        for (uint32_t y = 0; y < luminance.height; ++y) {
            float* a = gradient.rows[y];
            const float* b = down->rows[y];
            for (uint32_t x = 0; x < luminance.width; ++x) a[x] = std::fabs(a[x]) + std::fabs(b[x]);
        }
    pool.give(std::move(down));
    return r;
}

// The decision's or the curves' background of the luminance into out.
int background_into(const QiRealImage& luminance, int selection, int levels, PlanePool& pool,
                    QiRealImage& out) {
    if (selection & select_bilateral) {
        OwnedPlane weights = pool.take(), weighted = pool.take();
        if (!weights || !weighted) return out_of_memory();
        const int r = bilateral_filter(luminance, out, uint32_t(levels), *weights, *weighted);
        pool.give(std::move(weights));
        pool.give(std::move(weighted));
        return r;
    }
    const bool finite = (selection & select_finite) != 0;
    OwnedGaussian g(QiKernelGaussianNewTune(4.0f, 1.75f, finite ? 0 : 1));
    OwnedPlane scratch = finite ? pool.take() : nullptr;
    if (!g || (finite && !scratch)) return out_of_memory();
    gaussian_blur(*g, luminance, out, scratch.get());
    pool.give(std::move(scratch));
    return 0;
}

// The decision's chroma noise stage.
int measure_noise(QiLocalContrastEnhancement& o, PlanePool& pool) {
    OwnedPlane kernel(QiKernelNewLaplacian(0.2f));
    OwnedPlane laplacian = pool.take(), gradient = pool.take();
    if (!kernel || !laplacian || !gradient) return out_of_memory();
    QiRealImage* slot = laplacian.get();
    int r = QiKernelNewRealImage(kernel.get(), o.chroma, &slot);
    if (r == 0) r = gradient_of(*o.luminance, pool, *gradient);
    if (r == 0)
        r = QiBlockApplyFunctionTo2RealImage(grid_side, grid_side, noise_score, nullptr, laplacian.get(),
                                             gradient.get(), &o.noiseScores);
    pool.give(std::move(laplacian));
    pool.give(std::move(gradient));
    return r;
}

int decide(QiLocalContrastEnhancement& o, Candidates& candidates, int levels, PlanePool& pool) {
    const QiRealImage& lum = *o.luminance;
    const int selection = background_selection.load();
    OwnedPlane background = pool.take();
    int r = background ? background_into(lum, selection, levels, pool, *background) : out_of_memory();
    if (r == 0)
        r = QiBlockApplyFunctionTo2RealImage(grid_side, grid_side, detail_score, &o, &lum, background.get(),
                                             &o.detailScores);
    if (r != 0) {
        o.decision = 0;
        return r;
    }
    o.values.noDetail = count_cells(o.detailScores, o.detailThreshold, false);
    candidates.filter(o);

    if (candidates.go_on(o)) {
        QiHistogram h;
        r = QiHistogramInit(&h, 256, 0.0f, 255.0f);
        if (r == 0)
            r = QiBlockApplyFunctionTo1RealImage(grid_side, grid_side, entropy_score, &h, &lum,
                                                 &o.entropyScores);
        QiHistogramFree(&h);
        if (r != 0) {
            o.decision = 0;
            return r;
        }
        o.values.flat = count_cells(o.entropyScores, o.entropyThreshold, false);
        candidates.filter(o);
    }

    // A bilateral background is the curves' too: it stays, with its enhanced luminance.
    OwnedPlane enhanced;
    if (selection & select_bilateral) {
        enhanced = pool.take();
        if (!enhanced) {
            o.decision = 0;
            return out_of_memory();
        }
        enhance(o, lum, *background, *enhanced);
    } else {
        pool.give(std::move(background));
    }

    if (candidates.go_on(o) && o.chroma != nullptr) {
        if ((r = measure_noise(o, pool)) != 0) {
            o.decision = 0;
            return r;
        }
        o.values.noisy = count_cells(o.noiseScores, o.noiseThreshold, true);
        candidates.filter(o);
    }
    if (enhanced) {
        o.background = background.release();
        o.enhanced = enhanced.release();
    }
    return 0;
}

int fit_curves(QiLocalContrastEnhancement& o, int levels, QiTileTRC** grid, PlanePool& pool) {
    QiRealImage& lum = *o.luminance;
    if (o.blocksX == 0 || o.blocksY == 0) return invalid();
    const uint32_t bw = lum.width / o.blocksX, bh = lum.height / o.blocksY;
    if (bw == 0 || bh == 0) return invalid();
    if (*grid != nullptr && ((*grid)->size != o.size || (*grid)->stripsX != o.blocksX ||
                             (*grid)->stripsY != o.blocksY || (*grid)->values == nullptr))
        return invalid();
    if (o.enhanced == nullptr) {
        OwnedPlane background = pool.take();
        int r = background ? background_into(lum, select_bilateral, levels, pool, *background) : out_of_memory();
        if (r != 0) return r;
        OwnedPlane enhanced = pool.take();
        if (!enhanced) return out_of_memory();
        enhance(o, lum, *background, *enhanced);
        o.background = background.release();
        o.enhanced = enhanced.release();
    }
    if (*grid == nullptr) {
        *grid = QiTileTRCNew(o.size, o.blocksX, o.blocksY);
        if (*grid == nullptr) return QI_ERR_CREATE_OBJECT;
    }
    for (uint32_t j = 0; j < o.blocksY; ++j)
        for (uint32_t i = 0; i < o.blocksX; ++i) {
            QiRealImageLineIterator source, target;
            QiRealImageLineIteratorInitSubImage(&source, &lum, int(i * bw), int(j * bh), int(bw), int(bh));
            QiRealImageLineIteratorInitSubImage(&target, o.enhanced, int(i * bw), int(j * bh), int(bw),
                                                int(bh));
            std::unique_ptr<QiTRC, TRCDelete> trc(QiTRCNew(o.size));
            if (!trc) return out_of_memory();
            if (int r = QiTRCCompute(trc.get(), &source, &target); r != 0) return r;
            if (int r = QiTileTRCSetTileFromTRC(*grid, i, j, trc.get()); r != 0) return r;
        }
    return 0;
}

bool usable_image(const QiColorImage* image) {
    if (image == nullptr || image->planes == nullptr) return false;
    if (image->colorSpace == QI_COLORSPACE_GRAY) return image->depth >= 1;
    return image->depth == 3;
}

int run(QiLocalContrastEnhancement& o, const QiColorImage* image, float max_gain, float slope,
        float upper_fraction, int levels, float jpegness, int mode, QiTileTRC** grid) {
    // The candidate list holds modes 1 to 3; mode 4 measures nothing.
    if (mode < QI_LCE_DISABLED || mode > QI_LCE_ALWAYS) return invalid();
    free_results(o);
    o.values = {jpegness, not_measured, not_measured, not_measured};
    o.decision = 1;
    if (mode == QI_LCE_DISABLED) {
        o.decision = 0;
        return 0;
    }
    if (!usable_image(image) || grid == nullptr || levels < 1) return invalid();
    Candidates candidates;
    if (mode != QI_LCE_ALWAYS) {
        candidates.count = std::size_t(mode);
        std::copy(o.thresholds, o.thresholds + mode, candidates.list);
        candidates.filter(o);
        if (o.decision == 0 && o.features == 0) return 0;
    }
    o.upper = 255.0f * upper_fraction;
    o.offset = 1.0f - slope / o.upper;
    o.lower = slope / (max_gain - o.offset);
    o.maxGain = max_gain;
    o.slope = slope;
    if (!std::isfinite(o.upper) || !std::isfinite(o.offset) || !std::isfinite(o.lower) ||
        !std::isfinite(max_gain))
        return invalid();
    if (image->colorSpace == QI_COLORSPACE_GRAY) {
        o.luminance = &image->planes[0];
    } else if (image->colorSpace == QI_COLORSPACE_YIQ) {
        // Already converted by the caller: no copy of three full planes.
        o.luminance = &image->planes[0];
        o.chroma = &image->planes[2];
    } else {
        o.yiq = QiColorImageNewFromColorImage(QI_COLORSPACE_YIQ, image);
        if (o.yiq == nullptr) return QiErrorGetLastError();
        o.luminance = &o.yiq->planes[0];
        o.chroma = &o.yiq->planes[2];
    }
    PlanePool pool(*o.luminance);
    if (mode != QI_LCE_ALWAYS) {
        if (o.luminance->width < min_side || o.luminance->height < min_side) {
            o.decision = 0;
            return invalid();
        }
        if (int r = decide(o, candidates, levels, pool); r != 0) return r;
    }
    return o.decision == 1 ? fit_curves(o, levels, grid, pool) : 0;
}

// The grid's values as "%f" texts joined by ","; empty for an unmeasured grid.
std::string score_line(const float* grid) {
    std::string line;
    if (grid == nullptr) return line;
    for (std::size_t i = 0; i < grid_cells; ++i) {
        char number[64];
        // "%f" without the user's locale: fixed notation with six decimals.
        const auto r = std::to_chars(number, number + sizeof number, double(grid[i]),
                                     std::chars_format::fixed, 6);
        if (i > 0) line += ',';
        line.append(number, r.ptr);
    }
    return line;
}

inline double cell(const float* grid, int i) { return grid != nullptr ? double(grid[i]) : 0.0; }

}  // namespace

float lce_gain(const QiLocalContrastEnhancement& o, float level) {
    if (level >= o.upper) return 1.0f;
    if (level < o.lower) return o.maxGain;
    return o.offset + o.slope / std::max(level, 3.0f);
}

std::size_t lce_filter(const QiLocalContrastEnhancementDMValues& v,
                       QiLocalContrastEnhancementDMThreshold* candidates, std::size_t count) {
    const auto within = [](uint32_t value, int32_t threshold) {
        return value == not_measured || value <= uint32_t(threshold);
    };
    const auto stays = [&](const QiLocalContrastEnhancementDMThreshold& t) {
        return (v.jpegness == -1.0f || v.jpegness <= t.jpegness) && within(v.noDetail, t.noDetail) &&
               within(v.flat, t.flat) && within(v.noisy, t.noisy);
    };
    return std::size_t(std::stable_partition(candidates, candidates + count, stays) - candidates);
}

}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

IMGFORGE_API QiLocalContrastEnhancement* QiLocalContrastEnhancementNew(uint32_t size,
                                                                       uint32_t blocks_x,
                                                                       uint32_t blocks_y) {
    return new_record<QiLocalContrastEnhancement>(
        "LocalContrastEnhancementImageFeatures", [&](QiLocalContrastEnhancement* o) {
            return QiLocalContrastEnhancementInit(o, size, blocks_x, blocks_y);
        });
}

IMGFORGE_API int QiLocalContrastEnhancementInit(QiLocalContrastEnhancement* lce, uint32_t size,
                                                uint32_t blocks_x, uint32_t blocks_y) {
    if (lce == nullptr) return invalid();
    *lce = QiLocalContrastEnhancement{};
    lce->size = size;
    lce->blocksX = blocks_x;
    lce->blocksY = blocks_y;
    lce->detailThreshold = 5.6f;
    lce->noiseThreshold = 1.0f;
    lce->entropyThreshold = 2.45f;
    std::copy(default_thresholds, default_thresholds + 3, lce->thresholds);
    read_flags();
    return 0;
}

IMGFORGE_API int QiLocalContrastEnhancementFree(QiLocalContrastEnhancement* lce) {
    if (lce != nullptr) free_results(*lce);
    return 0;
}

IMGFORGE_API int QiLocalContrastEnhancementDelete(QiLocalContrastEnhancement* lce) {
    QiLocalContrastEnhancementFree(lce);
    QiFree(lce);
    return 0;
}

IMGFORGE_API uint32_t QiLocalContrastEnhancementGetNumBlocksX(const QiLocalContrastEnhancement* lce) {
    return lce->blocksX;
}

IMGFORGE_API uint32_t QiLocalContrastEnhancementGetNumBlocksY(const QiLocalContrastEnhancement* lce) {
    return lce->blocksY;
}

IMGFORGE_API int QiLocalContrastEnhancementSetDecisionMechanismThreshold(
    QiLocalContrastEnhancement* lce, int mode, const QiLocalContrastEnhancementDMThreshold* threshold) {
    if (lce == nullptr || threshold == nullptr) return invalid();
    if (mode < QI_LCE_CONSERVATIVE || mode > QI_LCE_RISKY)
        return fail(QI_LEVEL_INTERNAL_ERROR, QI_ERR_INDEX_OUT_OF_BOUNDS, mode, 1, 3);
    lce->thresholds[mode - 1] = *threshold;
    return 0;
}

IMGFORGE_API QiLocalContrastEnhancementDMThreshold* QiLocalContrastEnhancementGetDMThreshold(
    QiLocalContrastEnhancement* lce, int mode) {
    if (lce == nullptr) {
        invalid();
        return nullptr;
    }
    if (mode < QI_LCE_CONSERVATIVE || mode > QI_LCE_RISKY) {
        fail(QI_LEVEL_INTERNAL_ERROR, QI_ERR_INDEX_OUT_OF_BOUNDS, mode, 1, 3);
        return nullptr;
    }
    return &lce->thresholds[mode - 1];
}

IMGFORGE_API QiLocalContrastEnhancementDMValues* QiLocalContrastEnhancementGetDMValues(
    QiLocalContrastEnhancement* lce) {
    return lce != nullptr ? &lce->values : nullptr;
}

IMGFORGE_API int QiLocalContrastEnhancementGetNewTRCsTune(QiLocalContrastEnhancement* lce,
                                                          const QiColorImage* image, float max_gain,
                                                          float slope, float upper_fraction,
                                                          int levels, float jpegness, int mode,
                                                          QiTileTRC** grid) {
    if (lce == nullptr) return invalid();
    return guard("QiLocalContrastEnhancementGetNewTRCsTune", [&] {
        return run(*lce, image, max_gain, slope, upper_fraction, levels, jpegness, mode, grid);
    });
}

IMGFORGE_API int QiLocalContrastEnhancementGetNewTRCs(QiLocalContrastEnhancement* lce,
                                                       const QiColorImage* image, QiTileTRC** grid) {
    return QiLocalContrastEnhancementGetNewTRCsTune(lce, image, 3.0f, 40.0f, 0.6275f, 5, 0.4f,
                                                    QI_LCE_DEFAULT, grid);
}

IMGFORGE_API int QiLocalContrastEnhancementSaveScores(const QiLocalContrastEnhancement* lce,
                                                      const char* file_name, int overwrite) {
    if (lce == nullptr || file_name == nullptr) return invalid();
    return guard("QiLocalContrastEnhancementSaveScores", [&] {
        CurveFile f = open_for_save(file_name, overwrite, "w");
        if (!f) return QiErrorGetLastError();
        bool ok = true;
        for (const float* grid : {lce->detailScores, lce->noiseScores, lce->entropyScores})
            ok = ok && std::fprintf(f.get(), "%s\n", score_line(grid).c_str()) >= 0;
        return finish_save(f, file_name, ok);
    });
}

IMGFORGE_API int QiLocalContrastEnhancementPrintScores(const QiLocalContrastEnhancement* lce,
                                                       FILE* stream) {
    if (lce == nullptr || stream == nullptr) return invalid();
    std::fprintf(stream, "%2s| ", "");
    for (int c = 0; c < grid_side; ++c) std::fprintf(stream, "%3s%3d%3s | ", "", c, "");
    std::fprintf(stream, "\n%2s| ", "");
    for (int c = 0; c < grid_side; ++c) std::fprintf(stream, "%4s %4s | ", "---", "DET");
    std::fprintf(stream, "\n%2s| ", "");
    for (int c = 0; c < grid_side; ++c) std::fprintf(stream, "%4s %4s | ", "NOI", "ENT");
    std::fprintf(stream, "\n");
    for (int r = 0; r < grid_side; ++r) {
        std::fprintf(stream, "--+-");
        for (int c = 0; c < grid_side; ++c) std::fprintf(stream, "----------+-");
        std::fprintf(stream, "\n%2d|", r);
        for (int c = 0; c < grid_side; ++c)
            std::fprintf(stream, "%5.2f %5.2f|", 0.0, cell(lce->detailScores, r * grid_side + c));
        std::fprintf(stream, "\n%2s|", "");
        for (int c = 0; c < grid_side; ++c)
            std::fprintf(stream, "%5.2f %5.2f|", cell(lce->noiseScores, r * grid_side + c),
                         cell(lce->entropyScores, r * grid_side + c));
        std::fprintf(stream, "\n");
    }
    return 0;
}

}  // extern "C"
