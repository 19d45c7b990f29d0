// Histograms of real images: equal bins over a value range, counted from planes or line
// iterators, percentile queries, remapping through a tone curve, and the text form. Exports
// the QiHistogram* family.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qi_curves.h"
#include "toolkit/curve_files.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

// Counts real samples into evenly spaced bins and answers queries on the counts. QiHistogramInit
// sets the range and the scale, which bin_of uses to turn a sample into a bin and the percentile
// lookup divides by to turn a bin back into a value, so it must come before both. Counting adds to
// the bins and to numPixels rather than starting afresh. Bins are stored signed but added to as
// unsigned, so a large count wraps instead of overflowing.
int invalid() { return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT); }

// The bin of a sample: the nearest within the range, the ends beyond it; NaN to bin 0.
inline uint32_t bin_of(float v, float min, float scale, uint32_t size) {
    // Adding a half makes the later truncation round to the nearest bin: with min 0 and scale 4,
    // 0.3 gives 1.7 and so bin 1.
    const float b = (v - min) * scale + 0.5f;
    // Written as a negated test because NaN fails every comparison; it must be caught before the
    // cast to an integer.
    if (!(b >= 1.0f)) return 0;
    if (b >= float(size)) return size - 1;
    // Above 2^24, float(size) can round up past size, so a value below it may still need this
    // clamp.
    return std::min(uint32_t(b), size - 1);
}

void count_line(QiHistogram& h, const float* p, const float* end) {
    uint32_t* bins = reinterpret_cast<uint32_t*>(h.bins);
    const float min = h.min, scale = h.scale;
    const uint32_t n = h.size;
    for (; p < end; ++p) ++bins[bin_of(*p, min, scale, n)];
}

int count(QiHistogram& h, QiRealImageLineIterator& it) {
    // The iterator may have been partly used by the caller; the reset makes the lines counted
    // match the full width times height added below.
    QiRealImageLineIteratorReset(&it);
    while (QiRealImageLineIteratorHasNext(&it)) {
        const float* p = QiRealImageLineIteratorNext(&it);
        count_line(h, p, QiRealImageLineIteratorLineEnd(&it));
    }
    h.numPixels += uint32_t(QiRealImageLineIteratorGetWidth(&it)) * uint32_t(QiRealImageLineIteratorGetHeight(&it));
    return 0;
}

int load(QiHistogram& h, const char* file_name) {
    CurveFile f(std::fopen(file_name, "r"));
    if (!f) return fail(QI_LEVEL_ERROR, QI_ERR_OPEN_READ, file_name);
    LineReader lines(f.get(), file_name);
    if (!lines.next()) return lines.unreadable();
    uint32_t bits;
    // The limit is checked before the shift below and bounds the allocation: "bits 8" asks for 256
    // value lines, and 16 is the most.
    if (!parse_bits_line(lines.text(), 1, &bits) || bits > max_curve_bits)
        return lines.invalid("Invalid value, must be bits <bit per pixel>");
    const uint32_t n = uint32_t(1) << bits;
    // A histogram that already has the right size keeps its bins and range; otherwise the old bins
    // are freed first, because QiHistogramInit overwrites the pointer.
    if (h.bins == nullptr || h.size != n) {
        QiHistogramFree(&h);
        if (int r = QiHistogramInit(&h, n, 0.0f, float(n)); r != 0) return r;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (!lines.next()) return lines.unreadable();
        if (!parse_value_line(lines.text(), 1, &h.bins[i])) return lines.invalid("Invalid value, <HISOGRAM VALUE>");
    }
    return 0;
}

int save(const QiHistogram& h, const char* file_name, int overwrite) {
    int bits;
    if (h.bins == nullptr || !curve_bits(h.size, &bits)) return invalid();
    CurveFile f = open_for_save(file_name, overwrite, "w");
    // open_for_save has already recorded the reason, so its code is passed on.
    if (!f) return QiErrorGetLastError();
    bool ok = std::fprintf(f.get(), "bits %d\n", bits) > 0;
    // Printed signed because the loader parses signed 32-bit values; a count above 2^31 - 1
    // appears negative and loads back to the same bits.
    for (uint32_t i = 0; ok && i < h.size; ++i) ok = std::fprintf(f.get(), "%ld\n", long(h.bins[i])) > 0;
    return finish_save(f, file_name, ok);
}

}  // namespace
}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

// Clears the record before checking the arguments, so a failure leaves null bins, which the other
// functions refuse. Bins already owned must be freed beforehand, as their pointer is lost.
IMGFORGE_API int QiHistogramInit(QiHistogram* h, uint32_t size, float min, float max) {
    if (h == nullptr) return invalid();
    *h = QiHistogram{};
    // An empty range would divide by zero.
    if (size == 0 || !std::isfinite(min) || !std::isfinite(max) || !(max != min)) return invalid();
    // Dividing size - 1 steps over the range puts min on bin 0 and max on the last bin: 5 bins
    // over 0 to 1 give scale 4. One bin gives scale 0.
    const float scale = float(size - 1) / (max - min);
    // A very narrow range can overflow the quotient to infinity even though max and min differ.
    if (!std::isfinite(scale)) return invalid();
    h->bins = static_cast<int32_t*>(QiAllocClearElements(size, sizeof(int32_t)));
    if (h->bins == nullptr) return QiErrorGetLastError();
    h->size = size;
    h->min = min;
    h->max = max;
    h->scale = scale;
    return 0;
}

IMGFORGE_API QiHistogram* QiHistogramNew(uint32_t size, float min, float max) {
    return new_record<QiHistogram>("Histogram", [&](QiHistogram* h) { return QiHistogramInit(h, size, min, max); });
}

IMGFORGE_API QiHistogram* QiHistogramNewFromSubImage(uint32_t size, float min, float max,
                                                     QiRealImageLineIterator* iterator) {
    return new_record<QiHistogram>("Histogram", [&](QiHistogram* h) {
        if (int r = QiHistogramInit(h, size, min, max); r != 0) return r;
        if (int r = QiHistogramFromSubImage(h, iterator); r != 0) {
            // The bins from the successful init are released here, before the failure is handed
            // back.
            QiHistogramFree(h);
            return r;
        }
        return 0;
    });
}

IMGFORGE_API int QiHistogramFree(QiHistogram* h) {
    if (h == nullptr) return 0;
    QiFree(h->bins);
    // Null bins mark the histogram as unusable until it is initialised or loaded again; size keeps
    // its old value.
    h->bins = nullptr;
    return 0;
}

IMGFORGE_API int QiHistogramDelete(QiHistogram* h) {
    QiHistogramFree(h);
    QiFree(h);
    return 0;
}

IMGFORGE_API uint32_t QiHistogramGetSize(const QiHistogram* h) { return h->size; }
IMGFORGE_API uint32_t QiHistogramGetNumPixels(const QiHistogram* h) { return h->numPixels; }

IMGFORGE_API int QiHistogramCompute(QiHistogram* h, const QiRealImage* plane) {
    if (h == nullptr || h->bins == nullptr || plane == nullptr) return invalid();
    QiRealImageLineIterator it;
    // The iterator takes a non-const image; the cast is sound because counting only reads the
    // samples.
    QiRealImageLineIteratorInit(&it, const_cast<QiRealImage*>(plane));
    return count(*h, it);
}

IMGFORGE_API int QiHistogramFromSubImage(QiHistogram* h, QiRealImageLineIterator* iterator) {
    if (h == nullptr || h->bins == nullptr || iterator == nullptr) return invalid();
    return count(*h, *iterator);
}

// An out-of-range bin also gives 0, so the result alone doesn't tell it from an empty bin.
IMGFORGE_API uint32_t QiHistogramGetValue(const QiHistogram* h, uint32_t bin) {
    return h != nullptr && h->bins != nullptr && bin < h->size ? uint32_t(h->bins[bin]) : 0;
}

IMGFORGE_API void QiHistogramAddValue(QiHistogram* h, uint32_t bin, int32_t amount) {
    // A negative amount subtracts through unsigned wrap-around: adding -1 to 5 leaves 4.
    if (h != nullptr && h->bins != nullptr && bin < h->size)
        h->bins[bin] = int32_t(uint32_t(h->bins[bin]) + uint32_t(amount));
}

IMGFORGE_API int QiHistogramSetValues(QiHistogram* h, const int32_t* counts, uint32_t n) {
    if (h == nullptr || h->bins == nullptr || counts == nullptr || n != h->size) return invalid();
    std::memcpy(h->bins, counts, std::size_t(n) * sizeof(int32_t));
    return 0;
}

IMGFORGE_API float QiHistogramGetValueAtPercentile(const QiHistogram* h, float fraction) {
    if (h == nullptr || h->bins == nullptr || h->size == 0) {
        invalid();
        return 0.0f;
    }
    // With counts 2, 3, 5 and numPixels 10, fraction 0.5 gives target 5, which the running sum
    // reaches at bin 1. A fraction of 0 stops at bin 0.
    const float target = float(h->numPixels) * std::min(fraction, 1.0f);
    long double sum = 0;
    uint32_t i = 0;
    for (; i < h->size; ++i) {
        sum += uint32_t(h->bins[i]);
        if (sum >= target) break;
    }
    // When the bins add up to less than the target, the last bin answers.
    if (i == h->size) i = h->size - 1;
    // One bin has no width: its value is the range's start.
    return h->size > 1 ? h->min + float(i) / h->scale : h->min;
}

IMGFORGE_API int QiHistogramApplyRawTRC(QiHistogram* h, const int32_t* values, uint32_t n) {
    if (h == nullptr || h->bins == nullptr || values == nullptr || n != h->size) return invalid();
    // Every target is checked before anything changes, so a bad curve leaves the histogram as it
    // was.
    for (uint32_t i = 0; i < n; ++i)
        if (values[i] < 0 || uint32_t(values[i]) >= n) return invalid();
    // A separate array is needed because a bin may receive counts before its own are moved. Curve
    // 0, 0, 2 turns counts 4, 1, 7 into 5, 0, 7.
    auto* bins = static_cast<int32_t*>(QiAllocClearElements(n, sizeof(int32_t)));
    if (bins == nullptr) return QiErrorGetLastError();
    for (uint32_t i = 0; i < n; ++i)
        bins[values[i]] = int32_t(uint32_t(bins[values[i]]) + uint32_t(h->bins[i]));
    QiFree(h->bins);
    h->bins = bins;
    return 0;
}

IMGFORGE_API int QiHistogramApplyTRC(QiHistogram* h, const QiTRC* trc) {
    if (trc == nullptr) return invalid();
    return QiHistogramApplyRawTRC(h, trc->values, trc->size);
}

// Null bins are accepted, since load allocates them, but h must be initialised or zeroed because
// load reads its fields first.
IMGFORGE_API int QiHistogramLoad(QiHistogram* h, const char* file_name) {
    if (h == nullptr || file_name == nullptr) return invalid();
    return load(*h, file_name);
}

IMGFORGE_API int QiHistogramSave(const QiHistogram* h, const char* file_name, int overwrite) {
    if (h == nullptr || file_name == nullptr) return invalid();
    return save(*h, file_name, overwrite);
}

}  // extern "C"
