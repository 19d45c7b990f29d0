// Real images: planes of 32-bit floats with 16-byte aligned, zero-padded rows; their line
// iterators, resampling, array transfers, statistics, comparison, transposition, printing
// and per-pixel arithmetic. Exports the QiRealImage*, QiRealImageLineIterator* and
// QiFunction*Image/Value families and _QiRealImageApplyFunctionGetResult.
//
// The row loops are plain loops over contiguous rows that the compiler vectorises; the
// padding lets a row be read four samples at a time without reaching the next row.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "toolkit/plane_rows.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

// The transfers' own warnings.
const char* const transfer_texts[] = {
    "line_start(%ld) >= rimage->height (%ld)",
    "line_start(%ld) + line_num(%ld) >= rimage->height (%ld)",
};
// The count of 2 must match transfer_texts, since transfer_range picks the texts by index 0 and 1.
// The const_cast only fits the field's type.
const QiMessageCatalog transfer_catalogue = {2, const_cast<const char**>(transfer_texts)};

// Makes width + padding a multiple of 4 floats, so that every row starts 16-byte aligned once the
// first does, with at least 4 spare floats after the last sample. Widths 4, 5, 6 and 7 give 4, 7,
// 6 and 5, so strides of 8, 12, 12 and 12.
int32_t padding_for(uint32_t width) { return width % 4 == 0 ? 4 : int32_t(8 - width % 4); }

// Rows first_line .. first_line + count - 1 cut to the plane, with the warnings a cut gives
// at a threshold of 3 or less. Empty when nothing is to be copied.
struct LineRange {
    // The zero defaults are the empty range that transfer_range returns as {}, which makes the
    // callers' copy loops run zero times.
    uint32_t first = 0;
    uint32_t count = 0;
};
// Callers must refuse a negative first_line beforehand, because it ends up cast to unsigned. With
// height 10, first_line 8 and count 5 the result is {8, 2}. A cut is only a warning, so the
// transfer functions still return 0.
LineRange transfer_range(const QiRealImage& plane, int first_line, int count) {
    const long height = long(plane.height);
    const bool warn = QiErrorGetVerboseLevel() <= QI_LEVEL_WARNING;
    if (first_line >= height) {
        if (warn) {
            QiMessageSetLevel(QI_LEVEL_WARNING,
                              QiCatMsg(&transfer_catalogue, 0, long(first_line), height),
                              __FILE__, __LINE__);
            QiMsg(QI_ERR_NONE);
        }
        return {};
    }
    // The sum below is formed in long rather than int.
    long n = count;
    if (long(first_line) + n > height) {
        n = height - first_line;
        if (warn) {
            // n has already been cut here, so the message shows the number of lines left to copy,
            // not the number asked for: 8, 2 and 10 in the example above.
            QiMessageSetLevel(QI_LEVEL_WARNING,
                              QiCatMsg(&transfer_catalogue, 1, long(first_line), n, height),
                              __FILE__, __LINE__);
            QiMsg(QI_ERR_NONE);
        }
    }
    // A zero or negative count ends here without a warning. Cast to uint32_t, a negative one would
    // become a huge line count.
    if (n <= 0) return {};
    return {uint32_t(first_line), uint32_t(n)};
}

// Samples saturated to a byte; NaN becomes 0.
inline uint8_t to_byte(float v) {
    // The negated test is what catches NaN, for which every comparison is false. Past both tests v
    // lies between 0 and 255, so the conversion to int is defined; it truncates, and 254.9 becomes
    // 254.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return uint8_t(int(v));
}

bool same_size(const QiRealImage& a, const QiRealImage& b) {
    return a.width == b.width && a.height == b.height;
}

// The result slot of an arithmetic operation, checked against the size it must hold.
int arithmetic_result(const QiRealImage& source, QiRealImage** slot) {
    // The slot pointer has to be tested before *slot is read in the next check.
    if (slot == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // A plane already in the slot may be larger than the source; only its top left part of the
    // source's size is then written. The size must be checked here because
    // _QiRealImageApplyFunctionGetResult accepts any existing plane as it is.
    if (*slot != nullptr && ((*slot)->width < source.width || (*slot)->height < source.height))
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    return _QiRealImageApplyFunctionGetResult(&source, slot);
}

// Runs f over two planes of equal size. F is a template parameter so that the operation can be
// inlined into the row loop. Each output sample depends only on the inputs at the same place, so
// the slot may hold a or b itself for work in place.
template <class F>
int apply2(const QiRealImage* a, const QiRealImage* b, QiRealImage** slot, F f) {
    if (a == nullptr || b == nullptr || !same_size(*a, *b))
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // This comes after the input checks, so a refused call neither creates a plane nor changes a
    // sample.
    if (int r = arithmetic_result(*a, slot); r != 0) return r;
    QiRealImage& out = **slot;
    // The bounds come from the source and not from the result: a larger result keeps its other
    // samples, and the zero padding stays untouched.
    for (uint32_t y = 0; y < a->height; ++y) {
        const float* pa = a->rows[y];
        const float* pb = b->rows[y];
        float* po = out.rows[y];
        for (uint32_t x = 0; x < a->width; ++x) po[x] = f(pa[x], pb[x]);
    }
    return 0;
}

// The one-input form of apply2, with the same rules for the slot: created when empty, refused when
// too small, and allowed to be the source.
template <class F>
int apply1(const QiRealImage* a, QiRealImage** slot, F f) {
    if (a == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    if (int r = arithmetic_result(*a, slot); r != 0) return r;
    QiRealImage& out = **slot;
    for (uint32_t y = 0; y < a->height; ++y) {
        const float* pa = a->rows[y];
        float* po = out.rows[y];
        for (uint32_t x = 0; x < a->width; ++x) po[x] = f(pa[x]);
    }
    return 0;
}

// The float result of a sum, difference, product or quotient of two floats computed in
// double equals the float operation's, so the loops use float arithmetic.
inline double as_value(void* user) { return user != nullptr ? *static_cast<float*>(user) : 0.0; }

// Makes a plane of width × height in an empty slot; otherwise checks that the one there
// holds at least that.
int result_plane(QiRealImage** slot, uint32_t width, uint32_t height) {
    if (slot == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    if (*slot != nullptr) {
        // A larger plane passes, so callers must take the size to fill from their own width and
        // height, or read it back from the slot on purpose.
        if ((*slot)->width < width || (*slot)->height < height)
            return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
        return 0;
    }
    *slot = QiRealImageNew(width, height);
    return *slot != nullptr ? 0 : QiErrorGetLastError();
}

// A float size to a plane dimension; nothing when it does not fit.
std::optional<uint32_t> dimension(float size) {
    // Converting a float outside the range of uint32_t is undefined, so NaN (caught by the negated
    // test), negative values and anything from 2^32 up are refused first. What remains is
    // truncated: 7.5 gives 7.
    if (!(size >= 0.0f) || size >= 4294967296.0f) return std::nullopt;
    return uint32_t(size);
}

// A failed layout leaves an empty plane and returns the allocation's status.
int fail_init(QiRealImage* plane) {
    *plane = QiRealImage{0, 0, padding_for(0), nullptr, nullptr};
    return QiErrorGetLastError();
}

// Centre sampling: out(c, r) = source((c + 0.5) fx, (r + 0.5) fy) over width × height.
void sample_centres(const QiRealImage& source, QiRealImage& out, uint32_t width, uint32_t height,
                    float fx, float fy) {
    // An empty target needs no work. The source must not be empty, since source.width - 1 and
    // source.height - 1 would wrap around; the callers check that.
    if (width == 0 || height == 0) return;
    // The source column of each output column is the same for every row, so it is worked out once.
    // Reducing 8 columns to 4 has fx = 2 and picks columns 1, 3, 5 and 7. The nearest sample is
    // taken as it is, without blending.
    std::vector<uint32_t> columns(width);
    // The clamp keeps the index inside the source when the rounded factor would carry the last
    // centre past the edge; the row index below is clamped for the same reason.
    for (uint32_t c = 0; c < width; ++c)
        columns[c] = std::min(uint32_t((c + 0.5) * double(fx)), source.width - 1);
    for (uint32_t r = 0; r < height; ++r) {
        const float* in = source.rows[std::min(uint32_t((r + 0.5) * double(fy)), source.height - 1)];
        float* o = out.rows[r];
        for (uint32_t c = 0; c < width; ++c) o[c] = in[columns[c]];
    }
}

}  // namespace
}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

// These functions return double and take a user pointer first, which this one and the two-image
// functions ignore. In the Value functions it points to a float operand, read through as_value.
IMGFORGE_API double QiFunctionAbsImage(void*, float x) { return std::fabs(double(x)); }
// A null user pointer counts as the value 0, so the sample comes back unchanged.
IMGFORGE_API double QiFunctionAddValue(void* user, float x) { return x + as_value(user); }
IMGFORGE_API double QiFunctionSubstractValue(void* user, float x) { return x - as_value(user); }
IMGFORGE_API double QiFunctionMultiplyValue(void* user, float x) { return x * as_value(user); }
// With a null user pointer this divides by 0; there is no test for a zero divisor.
IMGFORGE_API double QiFunctionDivideValue(void* user, float x) { return x / as_value(user); }
IMGFORGE_API double QiFunctionAddImage(void*, float a, float b) { return double(a) + b; }
// Adds the two magnitudes, not the magnitude of the sum: -3 and 2 give 5.
IMGFORGE_API double QiFunctionAbsAddImage(void*, float a, float b) {
    return std::fabs(double(a)) + std::fabs(double(b));
}
IMGFORGE_API double QiFunctionSubstractImage(void*, float a, float b) { return double(a) - b; }
IMGFORGE_API double QiFunctionDiffImage(void*, float a, float b) { return std::fabs(double(a) - b); }
IMGFORGE_API double QiFunctionMultiplyImage(void*, float a, float b) { return double(a) * b; }
IMGFORGE_API double QiFunctionDivideImage(void*, float a, float b) { return double(a) / b; }

// Lays a plane out as two allocations, the sample block and a table of row pointers, both released
// by QiRealImageFree. Whatever the record held is overwritten without being freed. Only the
// padding is set here, so callers must fill the samples before reading them.
IMGFORGE_API int QiRealImageInit(QiRealImage* plane, uint32_t width, uint32_t height) {
    if (plane == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    *plane = QiRealImage{width, height, padding_for(width), nullptr, nullptr};
    // A plane without rows is valid and has null raw and rows pointers, which is why
    // QiRealImageLineIteratorReset tests rows. A width of 0 with some height still gets a block
    // and a row table.
    if (height == 0) return 0;
    // The distance between rows in floats, not bytes: width 5 has padding 7 and a stride of 12
    // floats, or 48 bytes.
    const std::size_t stride = std::size_t(width) + std::size_t(plane->padding);
    // uint32 sizes cannot overflow 64 bits: (2^32 + 8) × 2^32 × 4 + 64 would, so check.
    auto samples = element_bytes(stride, height);
    auto bytes = samples ? element_bytes(*samples, sizeof(float)) : std::nullopt;
    // The 64 extra bytes leave room to move the first row up to a 16-byte boundary, which takes at
    // most 15. A size that does not fit becomes SIZE_MAX, a request that cannot be met, so
    // overflow takes the same path as a failed allocation.
    const std::size_t block = bytes && *bytes <= SIZE_MAX - 64 ? *bytes + 64 : SIZE_MAX;
    auto* raw = static_cast<float*>(QiMalloc(block));
    if (raw == nullptr) return fail_init(plane);
    auto** rows = static_cast<float**>(QiAllocElements(height, sizeof(float*)));
    // The plane does not own the sample block yet, so it has to be freed here or it would leak.
    if (rows == nullptr) {
        QiFree(raw);
        return fail_init(plane);
    }
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    // Rounds the address up to a multiple of 16: one ending in hexadecimal 08 moves to the next
    // one ending in 10. The unrounded pointer is kept in raw, because that is the one QiFree
    // needs.
    float* row = reinterpret_cast<float*>((start + 15) & ~std::uintptr_t(15));
    for (uint32_t y = 0; y < height; ++y, row += stride) {
        // The stride is a multiple of 16 bytes, so aligning the first row aligns them all.
        rows[y] = row;
        std::fill(row + width, row + stride, 0.0f);
    }
    plane->raw = raw;
    plane->rows = rows;
    return 0;
}

IMGFORGE_API QiRealImage* QiRealImageNew(uint32_t width, uint32_t height) {
    return new_record<QiRealImage>(
        "RealImage", [&](QiRealImage* plane) { return QiRealImageInit(plane, width, height); });
}

// Frees the row table and samples but not the record. The pointers are cleared so that a second
// call does not free them twice. Width and height keep their values, so a freed plane must be
// initialised again before its samples are used.
IMGFORGE_API int QiRealImageFree(QiRealImage* plane) {
    if (plane == nullptr) return 0;
    QiFree(plane->rows);
    QiFree(plane->raw);
    plane->rows = nullptr;
    plane->raw = nullptr;
    return 0;
}

// Also frees the record itself, so it is only for planes from QiRealImageNew and its relatives;
// one set up in place with QiRealImageInit takes QiRealImageFree.
IMGFORGE_API int QiRealImageDelete(QiRealImage* plane) {
    QiRealImageFree(plane);
    QiFree(plane);
    return 0;
}

// Builds a plane and fills it from the first line on; skip is the number of bytes between the end
// of one input row and the start of the next.
IMGFORGE_API QiRealImage* QiRealImageNewFromByteArray(uint32_t width, uint32_t height,
                                                      const uint8_t* bytes, int skip) {
    QiRealImage* plane = QiRealImageNew(width, height);
    if (plane == nullptr) return nullptr;
    // The line count is an int, hence the limit to INT32_MAX. When the transfer is refused, for
    // instance for null bytes, the new plane must be deleted here since the caller never sees it.
    if (QiRealImageFromByteArray(plane, bytes, 0, int(std::min<uint32_t>(height, INT32_MAX)),
                                 skip) != 0) {
        QiRealImageDelete(plane);
        return nullptr;
    }
    return plane;
}

// Unlike the byte version there is no skip parameter: the input rows must follow each other
// directly, width floats apart.
IMGFORGE_API QiRealImage* QiRealImageNewFromFloatArray(uint32_t width, uint32_t height,
                                                       const float* floats) {
    QiRealImage* plane = QiRealImageNew(width, height);
    if (plane == nullptr) return nullptr;
    if (QiRealImageFromFloatArray(plane, floats, 0, int(std::min<uint32_t>(height, INT32_MAX)),
                                  0) != 0) {
        QiRealImageDelete(plane);
        return nullptr;
    }
    return plane;
}

IMGFORGE_API int _QiRealImageApplyFunctionGetResult(const QiRealImage* source, QiRealImage** slot) {
    if (source == nullptr || slot == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // An existing plane is kept without a look at its size; arithmetic_result makes that check
    // before calling.
    if (*slot != nullptr) return 0;
    *slot = QiRealImageNew(source->width, source->height);
    return *slot != nullptr ? 0 : QiErrorGetLastError();
}

IMGFORGE_API uint32_t QiRealImageGetWidth(const QiRealImage* plane) { return plane->width; }
IMGFORGE_API uint32_t QiRealImageGetHeight(const QiRealImage* plane) { return plane->height; }
IMGFORGE_API int32_t QiRealImageGetPadding(const QiRealImage* plane) { return plane->padding; }
// Neither the plane nor the coordinates are checked, here or in the other direct accessors: x and
// y must lie inside the plane, and the plane must have rows.
IMGFORGE_API float QiRealImageGetPixel(const QiRealImage* plane, int x, int y) {
    return plane->rows[y][x];
}
IMGFORGE_API void QiRealImageSetPixel(QiRealImage* plane, int x, int y, float value) {
    plane->rows[y][x] = value;
}
IMGFORGE_API float* QiRealImageGetRow(const QiRealImage* plane, int y) { return plane->rows[y]; }
// Reads exactly width floats from the input and leaves the row's padding at zero.
IMGFORGE_API void QiRealImageSetRow(QiRealImage* plane, int y, const float* floats) {
    std::copy(floats, floats + plane->width, plane->rows[y]);
}

// Sets up a walk over a rectangle. The loop is HasNext, then Next for the line's start, then
// samples up to LineEnd; before the first Next the iterator points at no valid line. The rectangle
// is not checked against the plane, and the plane is borrowed, so it must outlive the iterator.
IMGFORGE_API void QiRealImageLineIteratorInitSubImage(QiRealImageLineIterator* iterator,
                                                      QiRealImage* plane, int x, int y,
                                                      int width, int height) {
    iterator->image = plane;
    iterator->x = x;
    iterator->y = y;
    iterator->width = width;
    iterator->height = height;
    // Counted in floats, padding included, so that adding it moves straight down one row.
    iterator->increment = plane != nullptr ? intptr_t(plane->width) + plane->padding : 0;
    QiRealImageLineIteratorReset(iterator);
}

IMGFORGE_API void QiRealImageLineIteratorInit(QiRealImageLineIterator* iterator,
                                              QiRealImage* plane) {
    QiRealImageLineIteratorInitSubImage(iterator, plane, 0, 0,
                                        plane != nullptr ? int(plane->width) : 0,
                                        plane != nullptr ? int(plane->height) : 0);
}

IMGFORGE_API QiRealImageLineIterator* QiRealImageLineIteratorNewSubImage(QiRealImage* plane,
                                                                         int x, int y, int width,
                                                                         int height) {
    return new_record<QiRealImageLineIterator>("RealImageLineIterator",
                                                [&](QiRealImageLineIterator* it) {
                                                    QiRealImageLineIteratorInitSubImage(
                                                        it, plane, x, y, width, height);
                                                    return 0;
                                                });
}

IMGFORGE_API QiRealImageLineIterator* QiRealImageLineIteratorNew(QiRealImage* plane) {
    return QiRealImageLineIteratorNewSubImage(plane, 0, 0, plane != nullptr ? int(plane->width) : 0,
                                              plane != nullptr ? int(plane->height) : 0);
}

IMGFORGE_API void QiRealImageLineIteratorReset(QiRealImageLineIterator* it) {
    // Covers a null plane and one without rows. With all three pointers null, HasNext is false at
    // once.
    if (it->image == nullptr || it->image->rows == nullptr) {
        it->lineStart = it->lineEnd = it->limit = nullptr;
        return;
    }
    // Addresses from the first row rather than the row table: a sub-image of height 0 may
    // sit at y = height, past the table.
    float* row_y = it->image->rows[0] + it->y * it->increment;
    it->lineStart = row_y + it->x - it->increment;
    it->lineEnd = it->lineStart + it->width;
    // The end of the last line; for height 0 the end of the line before the first, so
    // nothing is visited.
    it->limit = row_y + intptr_t(it->height - 1) * it->increment + it->x + it->width;
}

// Compares line ends: after the last line lineEnd equals limit, and the walk stops.
IMGFORGE_API int QiRealImageLineIteratorHasNext(const QiRealImageLineIterator* it) {
    return it->lineEnd < it->limit;
}

// Does not test the limit itself, so HasNext must have returned true before each call.
IMGFORGE_API float* QiRealImageLineIteratorNext(QiRealImageLineIterator* it) {
    it->lineStart += it->increment;
    it->lineEnd += it->increment;
    return it->lineStart;
}

IMGFORGE_API float* QiRealImageLineIteratorLineEnd(const QiRealImageLineIterator* it) {
    return it->lineEnd;
}
IMGFORGE_API int QiRealImageLineIteratorGetWidth(const QiRealImageLineIterator* it) {
    return it->width;
}
IMGFORGE_API int QiRealImageLineIteratorGetHeight(const QiRealImageLineIterator* it) {
    return it->height;
}
IMGFORGE_API intptr_t QiRealImageLineIteratorGetNextLineIncrement(const QiRealImageLineIterator* it) {
    return it->increment;
}
// The iterator owns nothing but its own record, so there is nothing to release here, and Delete
// leaves the plane alone.
IMGFORGE_API int QiRealImageLineIteratorFree(QiRealImageLineIterator*) { return 0; }
IMGFORGE_API int QiRealImageLineIteratorDelete(QiRealImageLineIterator* it) {
    QiFree(it);
    return 0;
}

// Resamples to a given size by nearest centre, with separate factors for the two axes, so
// proportions may change.
IMGFORGE_API int QiRealImageResize(const QiRealImage* source, int width, int height,
                                   QiRealImage** slot) {
    return guard("QiRealImageResize", [&]() -> int {
        // An empty source is accepted only for a 0 × 0 target; for anything else there would be no
        // sample to take.
        if (source == nullptr || width < 0 || height < 0 ||
            ((width > 0 || height > 0) && (source->width == 0 || source->height == 0)))
            return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
        if (int r = result_plane(slot, uint32_t(width), uint32_t(height)); r != 0) return r;
        if (width == 0 || height == 0) return 0;
        // The factors are source size over requested size, not over the size of the slot's plane.
        // If that plane is larger, the rest of it is left as it was.
        sample_centres(*source, **slot, uint32_t(width), uint32_t(height),
                       float(source->width) / float(width), float(source->height) / float(height));
        return 0;
    });
}

// Enlarges by repeating samples in blocks. With an empty slot, factor decides the result's size;
// with a plane in the slot, its size decides and factor is ignored.
IMGFORGE_API int QiRealImageUpsample(const QiRealImage* source, float factor, QiRealImage** slot) {
    return guard("QiRealImageUpsample", [&]() -> int {
        if (source == nullptr || slot == nullptr || source->width == 0 || source->height == 0)
            return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
        float fx = factor, fy = factor;
        if (*slot == nullptr) {
            // Written as a negation so that NaN is refused along with factors of 1 or less.
            if (!(factor > 1.0f)) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
            // The product is truncated, so a width of 3 at factor 1.5 gives 4 columns.
            auto w = dimension(factor * float(source->width));
            auto h = dimension(factor * float(source->height));
            if (!w || !h) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
            if (int r = result_plane(slot, *w, *h); r != 0) return r;
        } else {
            fx = float((*slot)->width) / float(source->width);
            fy = float((*slot)->height) / float(source->height);
            // A ratio below 1 on either axis is an error. A ratio of exactly 1 only reports the
            // message and the work goes on: a 4 × 4 source with an 8 × 4 slot still gets filled.
            if (!(fx > 1.0f) || !(fy > 1.0f)) {
                QiMsg(QI_ERR_INVALID_ARGUMENT);
                if (!(fx >= 1.0f) || !(fy >= 1.0f)) return QI_ERR_INVALID_ARGUMENT;
            }
        }
        QiRealImage& out = **slot;
        // Column i spans floor(fx i) .. floor(fx (i + 1)), clipped to the result.
        std::vector<uint32_t> first_column(std::size_t(source->width) + 1);
        // There is one entry more than there are columns, so that each column finds its end in the
        // next entry. Width 3 at factor 1.5 gives 0, 1, 3 and 4, the last cut from 4.5, so the
        // source columns cover 1, 2 and 1 output columns.
        for (uint32_t i = 0; i <= source->width; ++i)
            first_column[i] = std::min(uint32_t(fx * float(i)), out.width);
        for (uint32_t j = 0; j < source->height; ++j) {
            const uint32_t r0 = std::min(uint32_t(fy * float(j)), out.height);
            const uint32_t r1 = std::min(uint32_t(fy * float(j + 1)), out.height);
            // An empty span must be skipped before out.rows[r0] is read, since r0 may equal
            // out.height after the clipping.
            if (r0 >= r1) continue;
            const float* in = source->rows[j];
            float* o = out.rows[r0];
            for (uint32_t i = 0; i < source->width; ++i)
                std::fill(o + first_column[i], o + std::max(first_column[i], first_column[i + 1]), in[i]);
            // The source row is spread out once, into r0; the other rows of its span are plain
            // copies of that one.
            for (uint32_t r = r0 + 1; r < r1; ++r) std::copy(o, o + first_column.back(), out.rows[r]);
        }
        return 0;
    });
}

// Reduces by picking one sample per output position, without averaging. As in QiRealImageUpsample,
// factor counts only when the slot is empty.
IMGFORGE_API int QiRealImageDownsample(const QiRealImage* source, float factor,
                                       QiRealImage** slot) {
    return guard("QiRealImageDownsample", [&]() -> int {
        if (source == nullptr || slot == nullptr || source->width == 0 || source->height == 0)
            return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
        float fx = factor, fy = factor;
        if (*slot == nullptr) {
            if (!(factor > 1.0f)) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
            // A factor above 1 makes f less than 1, so the products below fit uint32_t without a
            // range check. Width 5 at factor 2 gives 2 columns, taken from source columns 1 and 3.
            const float f = 1.0f / factor;
            if (int r = result_plane(slot, uint32_t(float(source->width) * f),
                                     uint32_t(float(source->height) * f));
                r != 0)
                return r;
        } else {
            // An empty result has nothing to fill and counts as success; going on would divide by
            // its zero size.
            if ((*slot)->width == 0 || (*slot)->height == 0) return 0;
            fx = float(source->width) / float((*slot)->width);
            fy = float(source->height) / float((*slot)->height);
            // As in the upsampling, a ratio of exactly 1 is reported but carried out, and only a
            // smaller one stops the call.
            if (!(fx > 1.0f) || !(fy > 1.0f)) {
                QiMsg(QI_ERR_INVALID_ARGUMENT);
                if (!(fx >= 1.0f) || !(fy >= 1.0f)) return QI_ERR_INVALID_ARGUMENT;
            }
        }
        // The size is read back from the slot because it may have just been created. Truncation
        // can make it 0, as for a 1 × 1 source at factor 2, and sample_centres then returns at
        // once.
        sample_centres(*source, **slot, (*slot)->width, (*slot)->height, fx, fy);
        return 0;
    });
}

IMGFORGE_API int QiRealImageFromByteArray(QiRealImage* plane, const uint8_t* bytes, int first_line,
                                          int count, int skip) {
    if (plane == nullptr || bytes == nullptr || first_line < 0 || skip < 0)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const LineRange range = transfer_range(*plane, first_line, count);
    // The step from one input row to the next in bytes: width 5 with skip 3 advances by 8.
    const std::size_t step = std::size_t(plane->width) + std::size_t(skip);
    const RowKernels& kernels = row_kernels();
    for (uint32_t k = 0; k < range.count; ++k, bytes += step)
        kernels.bytes_to_floats(bytes, plane->rows[range.first + k], plane->width);
    return 0;
}

// The reverse transfer, saturating through to_byte. The skip bytes between output rows are stepped
// over and never written.
IMGFORGE_API int QiRealImageToByteArray(const QiRealImage* plane, uint8_t* bytes, int first_line,
                                        int count, int skip) {
    if (plane == nullptr || bytes == nullptr || first_line < 0 || skip < 0)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const LineRange range = transfer_range(*plane, first_line, count);
    const std::size_t step = std::size_t(plane->width) + std::size_t(skip);
    for (uint32_t k = 0; k < range.count; ++k, bytes += step) {
        const float* in = plane->rows[range.first + k];
        for (uint32_t x = 0; x < plane->width; ++x) bytes[x] = to_byte(in[x]);
    }
    return 0;
}

// Here skip counts floats, not bytes, because it is added to a float pointer.
IMGFORGE_API int QiRealImageFromFloatArray(QiRealImage* plane, const float* floats, int first_line,
                                           int count, int skip) {
    if (plane == nullptr || floats == nullptr || first_line < 0 || skip < 0)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const LineRange range = transfer_range(*plane, first_line, count);
    const std::size_t step = std::size_t(plane->width) + std::size_t(skip);
    for (uint32_t k = 0; k < range.count; ++k, floats += step)
        std::copy(floats, floats + plane->width, plane->rows[range.first + k]);
    return 0;
}

IMGFORGE_API int QiRealImageGetMinMax(const QiRealImage* plane, float* min, float* max) {
    float lo = 0.0f, hi = 0.0f;
    const bool has_samples = plane != nullptr && plane->width > 0 && plane->height > 0;
    if (has_samples) {
        // Starting from the first sample keeps lo no greater than hi, so a sample above hi cannot
        // also be below lo and one else-if is enough. A later NaN fails both tests and is passed
        // over; a NaN in first place stays as both results.
        lo = hi = plane->rows[0][0];
        for (uint32_t y = 0; y < plane->height; ++y) {
            const float* in = plane->rows[y];
            for (uint32_t x = 0; x < plane->width; ++x) {
                if (in[x] > hi)
                    hi = in[x];
                else if (in[x] < lo)
                    lo = in[x];
            }
        }
    }
    // Either pointer may be null when only one result is wanted. Both are written before the
    // status is returned, with 0 for a null or empty plane.
    if (min != nullptr) *min = lo;
    if (max != nullptr) *max = hi;
    return has_samples ? 0 : fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
}

// The status can be ignored because QiRealImageGetMinMax sets both values even when it fails; a
// null or empty plane thus gives 0.
IMGFORGE_API float QiRealImageGetMin(const QiRealImage* plane) {
    float lo, hi;
    QiRealImageGetMinMax(plane, &lo, &hi);
    return lo;
}

IMGFORGE_API float QiRealImageGetMax(const QiRealImage* plane) {
    float lo, hi;
    QiRealImageGetMinMax(plane, &lo, &hi);
    return hi;
}

IMGFORGE_API void QiRealImageFill(QiRealImage* plane, float value) {
    if (plane == nullptr) return;
    // Stops at the width, so that a nonzero value does not reach the padding.
    for (uint32_t y = 0; y < plane->height; ++y)
        std::fill(plane->rows[y], plane->rows[y] + plane->width, value);
}

IMGFORGE_API void QiRealImageClear(QiRealImage* plane) { QiRealImageFill(plane, 0.0f); }

// Orders planes by width, then height, then by the first sample in row order that differs by more
// than the tolerance. With tolerance 0.5, 1.0 and 1.4 count as equal, while 1.0 against 2.0 gives
// -1. Both planes must be non-null.
IMGFORGE_API int QiRealImageCompareTolerance(const QiRealImage* a, const QiRealImage* b,
                                             float tolerance) {
    if (a->width != b->width) return a->width > b->width ? 1 : -1;
    if (a->height != b->height) return a->height > b->height ? 1 : -1;
    for (uint32_t y = 0; y < a->height; ++y)
        for (uint32_t x = 0; x < a->width; ++x) {
            const float d = a->rows[y][x] - b->rows[y][x];
            // A difference that is NaN is not greater than the tolerance, so such a pair counts as
            // equal.
            if (std::fabs(d) > tolerance) return d > 0.0f ? 1 : -1;
        }
    return 0;
}

IMGFORGE_API int QiRealImageTranspose(const QiRealImage* source, QiRealImage** slot) {
    if (source == nullptr || slot == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // The size must match exactly here, whereas result_plane on its own would let a larger plane
    // through. The slot must not hold the source, whose samples would be overwritten before they
    // are read.
    if (*slot != nullptr && ((*slot)->width != source->height || (*slot)->height != source->width))
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    if (int r = result_plane(slot, source->height, source->width); r != 0) return r;
    QiRealImage& out = **slot;
    // Sixteen source rows at a time: each output row gets a whole cache line of samples per
    // pass, and the sixteen rows read stay in the cache across the width.
    constexpr uint32_t band = 16;
    // The part of the height covered by full bands: 37 rows give 32, and the last loop handles
    // rows 32 to 36.
    const uint32_t whole = source->height - source->height % band;
    for (uint32_t y0 = 0; y0 < whole; y0 += band) {
        const float* s[band];
        for (uint32_t k = 0; k < band; ++k) s[k] = source->rows[y0 + k];
        for (uint32_t x = 0; x < source->width; ++x) {
            // Source row y0 + k becomes output column y0 + k, so each pass fills sixteen
            // neighbouring samples of output row x.
            float* o = out.rows[x] + y0;
            for (uint32_t k = 0; k < band; ++k) o[k] = s[k][x];
        }
    }
    for (uint32_t y = whole; y < source->height; ++y) {
        const float* s = source->rows[y];
        for (uint32_t x = 0; x < source->width; ++x) out.rows[x][y] = s[x];
    }
    return 0;
}

IMGFORGE_API int QiRealImagePrint(const QiRealImage* plane, FILE* stream, int cell_width,
                                  int precision, const char* title) {
    if (plane == nullptr || stream == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // Leaves at least two characters of the cell for a digit and the decimal point: a cell of 6
    // cuts a precision of 8 to 4. The lower bound of 0 matters because printf treats a negative
    // precision as not given and would print six decimals.
    const int digits = std::max(0, std::min(precision, cell_width - 2));
    if (title != nullptr) std::fprintf(stream, "%s\n", title);
    std::fprintf(stream, "%*s|", cell_width, "#");
    // Columns and rows are numbered from 1 in the printout. The counter is size_t because a 32-bit
    // one could never exceed the largest width, and the loop would not end.
    for (std::size_t c = 1; c <= plane->width; ++c) std::fprintf(stream, "%*zd|", cell_width, c);
    std::fputc('\n', stream);
    auto rule = [&] {
        // Starts at 0 to include the cell of row numbers, so the line has width + 1 cells and
        // matches the rows it separates.
        for (std::size_t c = 0; c <= plane->width; ++c) {
            for (int k = 0; k < cell_width; ++k) std::fputc('-', stream);
            std::fputc(c < plane->width ? '+' : '|', stream);
        }
        std::fputc('\n', stream);
    };
    rule();
    for (uint32_t y = 0; y < plane->height; ++y) {
        std::fprintf(stream, "%*zd|", cell_width, std::size_t(y) + 1);
        for (uint32_t x = 0; x < plane->width; ++x)
            std::fprintf(stream, "%*.*f|", cell_width, digits, double(plane->rows[y][x]));
        std::fputc('\n', stream);
    }
    rule();
    return 0;
}

// This and the other image operations need a and b of equal size and follow the slot rules of
// apply2.
IMGFORGE_API int QiRealImageAddImage(const QiRealImage* a, const QiRealImage* b, QiRealImage** slot) {
    return apply2(a, b, slot, [](float x, float y) { return x + y; });
}
IMGFORGE_API int QiRealImageSubstractImage(const QiRealImage* a, const QiRealImage* b,
                                           QiRealImage** slot) {
    return apply2(a, b, slot, [](float x, float y) { return x - y; });
}
IMGFORGE_API int QiRealImageDiffImage(const QiRealImage* a, const QiRealImage* b, QiRealImage** slot) {
    return apply2(a, b, slot, [](float x, float y) { return std::fabs(x - y); });
}
IMGFORGE_API int QiRealImageMultiplyImage(const QiRealImage* a, const QiRealImage* b,
                                          QiRealImage** slot) {
    return apply2(a, b, slot, [](float x, float y) { return x * y; });
}
// Zero divisors are not tested for; the float division decides the sample, and the call still
// returns 0.
IMGFORGE_API int QiRealImageDivideImage(const QiRealImage* a, const QiRealImage* b,
                                        QiRealImage** slot) {
    return apply2(a, b, slot, [](float x, float y) { return x / y; });
}
IMGFORGE_API int QiRealImageAddValue(const QiRealImage* a, float v, QiRealImage** slot) {
    return apply1(a, slot, [v](float x) { return x + v; });
}
IMGFORGE_API int QiRealImageSubstractValue(const QiRealImage* a, float v, QiRealImage** slot) {
    return apply1(a, slot, [v](float x) { return x - v; });
}
IMGFORGE_API int QiRealImageMultiplyValue(const QiRealImage* a, float v, QiRealImage** slot) {
    return apply1(a, slot, [v](float x) { return x * v; });
}
// Divides each sample instead of multiplying by 1 / v, which could round differently.
IMGFORGE_API int QiRealImageDivideValue(const QiRealImage* a, float v, QiRealImage** slot) {
    return apply1(a, slot, [v](float x) { return x / v; });
}

}  // extern "C"
