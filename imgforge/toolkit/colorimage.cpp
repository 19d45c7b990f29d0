// Colour images: one or three real planes under a colour space, their conversions by the
// space matrices, the colour line iterator, the byte-image iterator over 8-bit pixel data
// in its four layouts, and per-pixel and block application. Exports the QiColorSpace*,
// QiColorImage*, QiColorImageLineIterator*, QiByteImageIterator*, QiApply*, QiBlockApply*
// and QiFunction*ColorImage families.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "toolkit/plane_rows.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

// Keeps an image as separate float planes and moves samples between them, packed byte or float
// rows, and other colour spaces. The plane count follows from the space when an image is set up,
// and the transfer functions branch on it: one plane is handed to the QiRealImage functions, three
// are handled here. Byte transfers step through the caller's buffer with a QiByteImageIterator
// while indexing plane rows directly. Where a function takes a slot, an empty one receives a new
// result that the caller then owns. Failures are returned as a status or as null.
constexpr int space_count = 3;

// Rows of one output channel each, by (from, to). A space to itself is the identity; the
// pairs nothing converts (YIQ → GRAY, GRAY → anything) are zero.
constexpr float matrices[space_count][space_count][9] = {
    {{1, 0, 0, 0, 1, 0, 0, 0, 1},
     {0.299f, 0.587f, 0.114f, 0.596f, -0.275f, -0.321f, 0.212f, -0.523f, 0.311f},
     {0.299f, 0.587f, 0.114f, 0, 0, 0, 0, 0, 0}},
    {{1.0f, 0.956f, 0.621f, 1.0f, -0.272f, -0.647f, 1.0f, -1.105f, 1.702f},
     {1, 0, 0, 0, 1, 0, 0, 0, 1},
     {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

// Looks at the plane count and the array only. Code that indexes all three planes by plane 0's
// size relies on the planes being equal in size, as QiColorImageInit makes them.
bool three_planes(const QiColorImage* image) {
    return image != nullptr && image->depth == 3 && image->planes != nullptr;
}

bool has_planes(const QiColorImage* image) {
    // Also false after QiColorImageFree, which clears both fields, so a freed image is treated
    // like an empty one.
    return image != nullptr && image->depth > 0 && image->planes != nullptr;
}

bool same_size(const QiRealImage& a, const QiRealImage& b) {
    return a.width == b.width && a.height == b.height;
}

inline uint8_t to_byte(float v) {
    // The negated test also catches NaN, which compares false with everything, and gives 0 for it.
    // Only values between 0 and 255 reach the cast, which cuts the fraction: 254.9 gives 254 and
    // 0.7 gives 0.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return uint8_t(int(v));
}

// Rows first_line .. first_line + count - 1 must lie in the image.
bool rows_inside(const QiColorImage& image, int first_line, int count) {
    return first_line >= 0 && count >= 0 &&
           std::uint64_t(first_line) + std::uint64_t(count) <= image.planes[0].height;
}

// An empty slot receives a new image of width × height in space; an image already there
// must have at least depth planes.
int result_image(QiColorImage** slot, uint32_t width, uint32_t height, int space, int depth) {
    if (slot == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    if (*slot == nullptr) {
        *slot = QiColorImageNew(width, height, space);
        // The new image belongs to the caller from here on, even if a later step of the calling
        // function fails.
        return *slot != nullptr ? 0 : QiErrorGetLastError();
    }
    if ((*slot)->depth < depth || (*slot)->planes == nullptr)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    return 0;
}

// The pixel loop of the per-pixel application: pairs of pixels as groups of four floats.
template <class Call>
int apply_pairs(const QiRealImage* in1, const QiRealImage* in2, QiRealImage* out, Call call) {
    int result = 0;
    const uint32_t width = out[0].width;
    for (uint32_t y = 0; y < out[0].height; ++y) {
        for (uint32_t x = 0; x < width; x += 2) {
            // Zeroed anew for each pair, so the fourth float of a group is 0 on input, and an
            // output the function leaves unwritten is stored as 0.
            float a[8] = {}, b[8] = {}, o[8] = {};
            // An odd width ends with a single pixel: for width 5 the counts are 2, 2 and 1.
            const int count = x + 1 < width ? 2 : 1;
            for (int k = 0; k < count; ++k)
                for (int c = 0; c < 3; ++c) {
                    // Channel c of pixel k sits at 4 * k + c, so channel 1 of the second pixel is
                    // element 5. The pair is copied before anything is written, so out may be one
                    // of the inputs.
                    a[4 * k + c] = in1[c].rows[y][x + k];
                    if (in2 != nullptr) b[4 * k + c] = in2[c].rows[y][x + k];
                }
            result = call(count, a, b, o);
            for (int k = 0; k < count; ++k)
                for (int c = 0; c < 3; ++c) out[c].rows[y][x + k] = o[4 * k + c];
        }
    }
    return result;
}

// The block walk shared by the four block applications: checks, the results array, and
// one call per block with an iterator over it on each plane.
template <std::size_t N, class Call>
int apply_blocks(int across, int down, const QiRealImage* const (&planes)[N], float** results,
                 Call call) {
    if (across < 1 || down < 1 || results == nullptr)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // The null test runs first and the first pass covers planes[0] itself, so the size comparison
    // never reads through a null pointer.
    for (const QiRealImage* p : planes)
        if (p == nullptr || !same_size(*p, *planes[0]))
            return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // An array passed in must already hold across × down floats, since its length cannot be
    // checked here. One allocated here is left for the caller to free.
    if (*results == nullptr) {
        *results = static_cast<float*>(QiAllocElements(std::size_t(across) * std::size_t(down),
                                                       sizeof(float)));
        if (*results == nullptr) return QiErrorGetLastError();
    }
    // Whole division: 100 columns in 3 blocks give a block width of 33, and column 99 belongs to
    // no block. More blocks than columns give a block width of 0.
    const int bw = int(planes[0]->width / uint32_t(across));
    const int bh = int(planes[0]->height / uint32_t(down));
    QiRealImageLineIterator its[N];
    for (int r = 0; r < down; ++r)
        for (int c = 0; c < across; ++c) {
            // Every plane gets a fresh iterator over the same rectangle, so the function may use
            // its iterators up without affecting the next block. Results are stored row by row:
            // with 4 across, row 1 and column 2 go to element 6.
            for (std::size_t k = 0; k < N; ++k)
                QiRealImageLineIteratorInitSubImage(&its[k], const_cast<QiRealImage*>(planes[k]),
                                                    c * bw, r * bh, bw, bh);
            (*results)[std::size_t(r) * std::size_t(across) + std::size_t(c)] = call(its);
        }
    return 0;
}

}  // namespace
}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

IMGFORGE_API int QiColorSpaceGetDepth(int space) {
    // A space that is not known counts as one plane, so QiColorImageInit makes a one-plane image
    // for it.
    return space == QI_COLORSPACE_RGB || space == QI_COLORSPACE_YIQ ? 3 : 1;
}

IMGFORGE_API const char* QiColorSpaceGetName(int space) {
    switch (space) {
    case QI_COLORSPACE_RGB: return "RGB";
    case QI_COLORSPACE_YIQ: return "YIQ";
    case QI_COLORSPACE_GRAY: return "GRAY";
    // An unknown space gives an empty string rather than null, so the result can always be
    // printed.
    default: return "";
    }
}

IMGFORGE_API const float* QiColorSpaceGetConversionMatrix(int from, int to) {
    // The spaces index the table directly, so both must be checked here; callers take null to mean
    // there is no such conversion.
    if (from < 0 || from >= space_count || to < 0 || to >= space_count) return nullptr;
    return matrices[from][to];
}

IMGFORGE_API int QiColorImageInit(QiColorImage* image, uint32_t width, uint32_t height, int space) {
    if (image == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    *image = QiColorImage{0, space, nullptr};
    // The record was first set to no planes, so after any failure below it still reads as empty
    // and QiColorImageFree on it does nothing.
    const int depth = QiColorSpaceGetDepth(space);
    auto* planes = static_cast<QiRealImage*>(QiAllocClearElements(std::size_t(depth),
                                                                  sizeof(QiRealImage)));
    if (planes == nullptr) return QiErrorGetLastError();
    for (int i = 0; i < depth; ++i)
        if (int r = QiRealImageInit(&planes[i], width, height); r != 0) {
            // Only planes 0 to i - 1 were set up, so only those are undone before the array itself
            // is freed.
            for (int k = 0; k < i; ++k) QiRealImageFree(&planes[k]);
            QiFree(planes);
            return r;
        }
    // Stored only once every plane is ready, so depth never counts a plane that was not set up.
    image->depth = depth;
    image->planes = planes;
    return 0;
}

IMGFORGE_API QiColorImage* QiColorImageNew(uint32_t width, uint32_t height, int space) {
    return new_record<QiColorImage>("ColorImage", [&](QiColorImage* image) {
        return QiColorImageInit(image, width, height, space);
    });
}

IMGFORGE_API int QiColorImageFree(QiColorImage* image) {
    // Makes a repeated call, or a call with null, do nothing.
    if (!has_planes(image)) return 0;
    for (int i = 0; i < image->depth; ++i) QiRealImageFree(&image->planes[i]);
    QiFree(image->planes);
    image->planes = nullptr;
    image->depth = 0;
    return 0;
}

IMGFORGE_API int QiColorImageDelete(QiColorImage* image) {
    // Releases the planes and then the record itself, so this fits images from the New functions;
    // one set up in place with QiColorImageInit is released by QiColorImageFree alone.
    QiColorImageFree(image);
    QiFree(image);
    return 0;
}

IMGFORGE_API QiColorImage* QiColorImageNewFromByteArray(uint32_t width, uint32_t height, int space,
                                                        const uint8_t* bytes, int layout) {
    QiColorImage* image = QiColorImageNew(width, height, space);
    if (image == nullptr) return nullptr;
    // Rows are counted in int, so the unsigned height is capped before the cast; a larger value
    // would turn negative and be refused.
    if (QiColorImageFromByteArray(image, bytes, 0, int(std::min<uint32_t>(height, INT32_MAX)),
                                  layout) != 0) {
        // The half-built image is not handed out: the caller gets either a filled image or null.
        QiColorImageDelete(image);
        return nullptr;
    }
    return image;
}

IMGFORGE_API QiColorImage* QiColorImageNewFromColorImage(int space, const QiColorImage* source) {
    if (!has_planes(source)) return nullptr;
    QiColorImage* image = QiColorImageNew(source->planes[0].width, source->planes[0].height, space);
    if (image == nullptr) return nullptr;
    if (QiColorImageFromColorImage(image, source) != 0) {
        QiColorImageDelete(image);
        return nullptr;
    }
    return image;
}

IMGFORGE_API int QiColorImageGetDepth(const QiColorImage* image) { return image->depth; }
IMGFORGE_API int QiColorImageGetColorSpace(const QiColorImage* image) { return image->colorSpace; }
IMGFORGE_API uint32_t QiColorImageGetWidth(const QiColorImage* image) {
    // Giving 0 for a null or empty image lets the line iterator functions ask for the size without
    // checking first.
    return has_planes(image) ? image->planes[0].width : 0;
}
IMGFORGE_API uint32_t QiColorImageGetHeight(const QiColorImage* image) {
    return has_planes(image) ? image->planes[0].height : 0;
}

IMGFORGE_API QiRealImage* QiColorImageGetImage(const QiColorImage* image, int index) {
    if (!has_planes(image) || index < 0 || index >= image->depth) return nullptr;
    // The plane stays part of the image: the pointer is valid until the image's planes are freed,
    // and the caller must not free it separately.
    return &image->planes[index];
}

IMGFORGE_API void QiColorImageClear(QiColorImage* image) {
    if (!has_planes(image)) return;
    for (int i = 0; i < image->depth; ++i) QiRealImageClear(&image->planes[i]);
}

IMGFORGE_API void QiColorImageFill(QiColorImage* image, const float* values, int count) {
    if (!has_planes(image)) return;
    // Planes without a value are filled with 0: one value of 128 on a three-plane image gives 128,
    // 0 and 0. Null values clear all planes.
    for (int i = 0; i < image->depth; ++i)
        QiRealImageFill(&image->planes[i], values != nullptr && i < count ? values[i] : 0.0f);
}

IMGFORGE_API int QiColorImagePrint(const QiColorImage* image, FILE* stream, int cell_width,
                                   int precision, const char* title) {
    if (!has_planes(image) || stream == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    for (int i = 0; i < image->depth; ++i) {
        char heading[500];
        // Titles gain the plane's index, as in "name-0". A title too long for the buffer is cut,
        // and the index may be lost with it.
        std::snprintf(heading, sizeof heading, "%s-%d", title != nullptr ? title : "", i);
        QiRealImagePrint(&image->planes[i], stream, cell_width, precision, heading);
    }
    return 0;
}

IMGFORGE_API int QiColorImageResize(const QiColorImage* source, int width, int height,
                                    QiColorImage** slot) {
    if (!has_planes(source) || width < 0 || height < 0)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // A new result takes the source's colour space; an existing one keeps its own, as no values
    // are converted here.
    if (int r = result_image(slot, uint32_t(width), uint32_t(height), source->colorSpace,
                             source->depth);
        r != 0)
        return r;
    for (int i = 0; i < source->depth; ++i) {
        // A local pointer serves as the slot, so the call cannot change where the image's own
        // planes array lies.
        QiRealImage* plane = &(*slot)->planes[i];
        if (int r = QiRealImageResize(&source->planes[i], width, height, &plane); r != 0) return r;
    }
    return 0;
}

IMGFORGE_API int QiColorImageDownsample(const QiColorImage* source, float factor,
                                        QiColorImage** slot) {
    if (!has_planes(source)) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    int width = 0, height = 0;
    // A factor of 0, below 0 or NaN skips the division and asks for a size of 0 × 0.
    if (factor > 0.0f) {
        const float f = 1.0f / factor;
        const float w = float(source->planes[0].width) * f;
        const float h = float(source->planes[0].height) * f;
        // Checked before the casts, because converting a float of 2^31 or more to int is
        // undefined. The negated form also refuses NaN, which a width of 0 times an infinite f
        // would give.
        if (!(w < 2147483648.0f) || !(h < 2147483648.0f))
            return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
        // Sizes are cut, not rounded: 641 × 480 with factor 2 gives 320 × 240.
        width = int(w);
        height = int(h);
    }
    return QiColorImageResize(source, width, height, slot);
}

IMGFORGE_API int QiColorImageTranspose(const QiColorImage* source, QiColorImage** slot) {
    if (!has_planes(source)) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // Height and width are passed swapped, since each source row becomes a column of the result.
    if (int r = result_image(slot, source->planes[0].height, source->planes[0].width,
                             source->colorSpace, source->depth);
        r != 0)
        return r;
    for (int i = 0; i < source->depth; ++i) {
        QiRealImage* plane = &(*slot)->planes[i];
        if (int r = QiRealImageTranspose(&source->planes[i], &plane); r != 0) return r;
    }
    return 0;
}

IMGFORGE_API int QiColorImageFromByteArray(QiColorImage* image, const uint8_t* bytes,
                                           int first_line, int count, int layout) {
    if (!has_planes(image) || bytes == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // Handled before the layout is looked at, so layout has no effect on a one-plane image.
    if (image->depth == 1) return QiRealImageFromByteArray(image->planes, bytes, first_line, count, 0);
    if (image->depth != 3 || layout < QI_LAYOUT_PIXEL || layout > QI_LAYOUT_PLANAR ||
        !rows_inside(*image, first_line, count))
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const uint32_t width = image->planes[0].width;
    QiByteImageIterator it;
    // The iterator gets count as its height, so a planar buffer holds just the rows being moved.
    // With width 4 and count 2, green starts at byte 8 and blue at 16. The cast only fits the
    // iterator's pointer type; the bytes are read and not written.
    QiByteImageIteratorInit(&it, int(width), count, layout, image->colorSpace,
                            const_cast<uint8_t*>(bytes));
    for (int k = 0; k < count; ++k) {
        float* o[3];
        // first_line applies to the image alone; bytes starts with the first row to be moved.
        for (int c = 0; c < 3; ++c) o[c] = image->planes[c].rows[first_line + k];
        // The inner loop indexes from copies of the pointers, so the iterator stays at the start
        // of the line, which NextLine needs.
        const uint8_t *r = it.red, *g = it.green, *b = it.blue;
        const std::size_t step = std::size_t(it.step);
        for (uint32_t x = 0; x < width; ++x) {
            o[0][x] = r[x * step];
            o[1][x] = g[x * step];
            o[2][x] = b[x * step];
        }
        QiByteImageIteratorNextLine(&it);
    }
    return 0;
}

IMGFORGE_API int QiColorImageToByteArray(const QiColorImage* image, uint8_t* bytes,
                                         int first_line, int count, int layout) {
    if (!has_planes(image) || bytes == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    if (image->depth == 1) return QiRealImageToByteArray(image->planes, bytes, first_line, count, 0);
    if (image->depth != 3 || layout < QI_LAYOUT_PIXEL || layout > QI_LAYOUT_PLANAR ||
        !rows_inside(*image, first_line, count))
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const uint32_t width = image->planes[0].width;
    QiByteImageIterator it;
    // Lines follow each other without padding, so the buffer must hold 3 × width × count bytes.
    QiByteImageIteratorInit(&it, int(width), count, layout, image->colorSpace, bytes);
    for (int k = 0; k < count; ++k) {
        const float* in[3];
        for (int c = 0; c < 3; ++c) in[c] = image->planes[c].rows[first_line + k];
        const std::size_t step = std::size_t(it.step);
        for (uint32_t x = 0; x < width; ++x) {
            // Planes 0, 1 and 2 go to red, green and blue by position, whatever the colour space.
            // Values pass through to_byte, so negative samples are stored as 0 and large ones as
            // 255.
            it.red[x * step] = to_byte(in[0][x]);
            it.green[x * step] = to_byte(in[1][x]);
            it.blue[x * step] = to_byte(in[2][x]);
        }
        QiByteImageIteratorNextLine(&it);
    }
    return 0;
}

IMGFORGE_API int QiColorImageFromFloatArray(QiColorImage* image, const float* floats,
                                            int first_line, int count) {
    if (!has_planes(image) || floats == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    if (image->depth == 1) return QiRealImageFromFloatArray(image->planes, floats, first_line, count, 0);
    if (image->depth != 3 || !rows_inside(*image, first_line, count))
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const uint32_t width = image->planes[0].width;
    for (int k = 0; k < count; ++k) {
        float* o[3];
        for (int c = 0; c < 3; ++c) o[c] = image->planes[c].rows[first_line + k];
        // The source pointer runs on across rows, so the floats must be packed as three per pixel
        // with no gap between lines; the first triple belongs to first_line.
        for (uint32_t x = 0; x < width; ++x, floats += 3) {
            o[0][x] = floats[0];
            o[1][x] = floats[1];
            o[2][x] = floats[2];
        }
    }
    return 0;
}

IMGFORGE_API int QiColorImageFromColorImage(QiColorImage* target, const QiColorImage* source) {
    // Both ends need exactly three planes, so one-plane images are refused here;
    // QiColorImageToRealImage is the function that reduces three planes to one.
    if (!three_planes(target) || !three_planes(source) ||
        !same_size(target->planes[0], source->planes[0]))
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // The matrix follows from the two images' own spaces. Equal spaces pick the identity, so the
    // same loop serves as a plain copy.
    const float* m = QiColorSpaceGetConversionMatrix(source->colorSpace, target->colorSpace);
    if (m == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const QiRealImage* s = source->planes;
    QiRealImage* t = target->planes;
    const RowKernels& kernels = row_kernels();
    for (uint32_t y = 0; y < s[0].height; ++y)
        kernels.mix3x3(s[0].rows[y], s[1].rows[y], s[2].rows[y], t[0].rows[y], t[1].rows[y],
                       t[2].rows[y], s[0].width, m);
    return 0;
}

IMGFORGE_API int QiColorImageToRealImage(const QiColorImage* source, QiRealImage** slot,
                                         const float* weights) {
    if (!three_planes(source) || slot == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const QiRealImage* s = source->planes;
    *slot = QiRealImageNew(s[0].width, s[0].height);
    if (*slot == nullptr) return QiErrorGetLastError();
    // Without weights, the RGB to GRAY entry is used whatever the source's space. Its first three
    // floats, 0.299, 0.587 and 0.114, add up to 1.
    const float* w = weights != nullptr ? weights : matrices[QI_COLORSPACE_RGB][QI_COLORSPACE_GRAY];
    const RowKernels& kernels = row_kernels();
    for (uint32_t y = 0; y < s[0].height; ++y)
        kernels.mix3(s[0].rows[y], s[1].rows[y], s[2].rows[y], (*slot)->rows[y], s[0].width, w);
    return 0;
}

IMGFORGE_API void QiColorImageLineIteratorInitSubImage(QiColorImageLineIterator* iterator,
                                                       QiColorImage* image, int x, int y,
                                                       int width, int height) {
    *iterator = QiColorImageLineIterator{};
    iterator->image = image;
    // At most three planes are used, matching the three line iterators; a null or empty image has
    // none.
    const int planes = has_planes(image) ? std::min(image->depth, 3) : 0;
    for (int i = 0; i < 3; ++i)
        QiRealImageLineIteratorInitSubImage(&iterator->iterators[i],
                                            i < planes ? &image->planes[i] : nullptr, x, y, width,
                                            height);
}

IMGFORGE_API void QiColorImageLineIteratorInit(QiColorImageLineIterator* iterator,
                                               QiColorImage* image) {
    // The size functions return 0 for a null image, so the area is then 0 × 0.
    QiColorImageLineIteratorInitSubImage(iterator, image, 0, 0, int(QiColorImageGetWidth(image)),
                                         int(QiColorImageGetHeight(image)));
}

IMGFORGE_API QiColorImageLineIterator* QiColorImageLineIteratorNewSubImage(QiColorImage* image,
                                                                           int x, int y, int width,
                                                                           int height) {
    return new_record<QiColorImageLineIterator>("ColorImageLineIterator",
                                                 [&](QiColorImageLineIterator* it) {
                                                     QiColorImageLineIteratorInitSubImage(
                                                         it, image, x, y, width, height);
                                                     return 0;
                                                 });
}

IMGFORGE_API QiColorImageLineIterator* QiColorImageLineIteratorNew(QiColorImage* image) {
    return QiColorImageLineIteratorNewSubImage(image, 0, 0, int(QiColorImageGetWidth(image)),
                                               int(QiColorImageGetHeight(image)));
}

// An iterator owns nothing besides its record, so there is nothing to release.
IMGFORGE_API int QiColorImageLineIteratorFree(QiColorImageLineIterator*) { return 0; }
IMGFORGE_API int QiColorImageLineIteratorDelete(QiColorImageLineIterator* iterator) {
    // Frees the record only; the image it walks stays with its owner.
    QiFree(iterator);
    return 0;
}

IMGFORGE_API int QiColorImageLineIteratorHasNext(const QiColorImageLineIterator* iterator) {
    // The first plane answers for all, since the three iterators cover the same rectangle and
    // advance together.
    return QiRealImageLineIteratorHasNext(&iterator->iterators[0]);
}

IMGFORGE_API void QiColorImageLineIteratorNext(QiColorImageLineIterator* iterator, float** out0,
                                               float** out1, float** out2) {
    float* first = QiRealImageLineIteratorNext(&iterator->iterators[0]);
    if (out0 != nullptr) *out0 = first;
    // With one or two planes only out0 is written; out1 and out2 keep whatever the caller had in
    // them.
    if (iterator->image == nullptr || iterator->image->depth <= 2) return;
    // Both remaining planes advance even when their out pointer is null, which keeps the three on
    // the same row.
    float* second = QiRealImageLineIteratorNext(&iterator->iterators[1]);
    float* third = QiRealImageLineIteratorNext(&iterator->iterators[2]);
    if (out1 != nullptr) *out1 = second;
    if (out2 != nullptr) *out2 = third;
}

IMGFORGE_API float* QiColorImageLineIteratorRedLineEnd(const QiColorImageLineIterator* iterator) {
    // The end fits only the pointer from out0, because every plane has its own rows; loops over
    // the other planes must count along with it.
    return QiRealImageLineIteratorLineEnd(&iterator->iterators[0]);
}
IMGFORGE_API int QiColorImageLineIteratorGetWidth(const QiColorImageLineIterator* iterator) {
    return iterator->iterators[0].width;
}
IMGFORGE_API int QiColorImageLineIteratorGetHeight(const QiColorImageLineIterator* iterator) {
    return iterator->iterators[0].height;
}

IMGFORGE_API void QiByteImageIteratorInit3Planes(QiByteImageIterator* it, int width, int height,
                                                 int layout, int mode, uint8_t* red,
                                                 uint8_t* green, uint8_t* blue) {
    *it = QiByteImageIterator{};
    it->width = width;
    it->height = height;
    it->layout = layout;
    it->mode = mode;
    it->red = red;
    // Widened before the multiplications below, so that large plane offsets are computed in
    // pointer width rather than in int.
    const std::ptrdiff_t w = width;
    // Gray data has a single channel, so the layout is ignored, and green and blue keep the null
    // they got from the reset.
    if (mode == QI_COLORSPACE_GRAY) {
        it->step = 1;
        it->stride = width;
    } else {
        switch (layout) {
        case QI_LAYOUT_LINE:
            it->step = 1;
            it->stride = 3 * width;
            // Each line holds its red run, then green, then blue: with width 4, green starts at
            // byte 4, blue at 8 and the next line at 12.
            it->green = red + w;
            it->blue = red + 2 * w;
            break;
        case QI_LAYOUT_PLANAR:
            it->step = 1;
            it->stride = width;
            // Whole planes follow each other, so this is the layout in which the height decides
            // where a channel starts; a wrong height shifts green and blue.
            it->green = red + w * height;
            it->blue = red + 2 * w * height;
            break;
        case QI_LAYOUT_PLANES:
            it->step = 1;
            it->stride = width;
            // The only layout that uses the green and blue arguments; the others derive both from
            // red.
            it->green = green;
            it->blue = blue;
            break;
        default:
            // Any other layout value is taken as interleaved pixels: pixel 5 has its bytes at 15,
            // 16 and 17.
            it->step = 3;
            it->stride = 3 * width;
            it->green = red + 1;
            it->blue = red + 2;
            break;
        }
    }
    it->nextRed = it->red + it->stride;
    // Separate planes may come without green or blue, as when QiByteImageIteratorInit passes null
    // for both, so offsets are added only to pointers that exist.
    if (it->green != nullptr) it->nextGreen = it->green + it->stride;
    if (it->blue != nullptr) it->nextBlue = it->blue + it->stride;
}

IMGFORGE_API void QiByteImageIteratorInit(QiByteImageIterator* it, int width, int height,
                                          int layout, int mode, uint8_t* data) {
    QiByteImageIteratorInit3Planes(it, width, height, layout, mode, data, nullptr, nullptr);
}

IMGFORGE_API void QiByteImageIteratorCopy(QiByteImageIterator* target,
                                          const QiByteImageIterator* source) {
    *target = *source;
}

IMGFORGE_API void QiByteImageIteratorNextPixel(QiByteImageIterator* it) {
    // The next-line pointers are left alone, so they no longer match the column after this step;
    // NextTile is the call that moves both.
    it->red += it->step;
    if (it->mode == QI_COLORSPACE_GRAY) return;
    it->green += it->step;
    it->blue += it->step;
}

IMGFORGE_API void QiByteImageIteratorNextLines(QiByteImageIterator* it, int n) {
    // Moves from the current position, not from the start of the line, so a walk that stepped
    // pixels lands in the same column n lines on. A negative n goes back.
    const std::ptrdiff_t by = std::ptrdiff_t(n) * it->stride;
    it->red += by;
    it->nextRed = it->red + it->stride;
    if (it->mode == QI_COLORSPACE_GRAY || it->green == nullptr) return;
    it->green += by;
    it->blue += by;
    it->nextGreen = it->green + it->stride;
    it->nextBlue = it->blue + it->stride;
}

IMGFORGE_API void QiByteImageIteratorNextLine(QiByteImageIterator* it) {
    QiByteImageIteratorNextLines(it, 1);
}

IMGFORGE_API void QiByteImageIteratorNextTile(QiByteImageIterator* it, int n) {
    const std::ptrdiff_t by = std::ptrdiff_t(n) * it->step;
    // Moves n pixels along the line and takes the next-line pointers with it, so both rows stay in
    // the same column. For interleaved data, n = 8 moves 24 bytes.
    it->red += by;
    it->nextRed += by;
    if (it->mode == QI_COLORSPACE_GRAY || it->green == nullptr) return;
    it->green += by;
    it->blue += by;
    it->nextGreen += by;
    it->nextBlue += by;
}

IMGFORGE_API uint8_t* QiByteImageIteratorGetTileIteratorRedEnd(const QiByteImageIterator* it, int n) {
    // One past the last of n pixels, as a bound for a loop that steps red by it->step: 8
    // interleaved pixels end 24 bytes on.
    return it->red + std::ptrdiff_t(n) * it->step;
}

IMGFORGE_API uint8_t QiByteImageIteratorGetRed(const QiByteImageIterator* it) { return *it->red; }
IMGFORGE_API uint8_t QiByteImageIteratorGetGreen(const QiByteImageIterator* it) { return *it->green; }
IMGFORGE_API uint8_t QiByteImageIteratorGetBlue(const QiByteImageIterator* it) { return *it->blue; }
IMGFORGE_API void QiByteImageIteratorSetRed(QiByteImageIterator* it, uint8_t v) { *it->red = v; }
IMGFORGE_API void QiByteImageIteratorSetGreen(QiByteImageIterator* it, uint8_t v) { *it->green = v; }
IMGFORGE_API void QiByteImageIteratorSetBlue(QiByteImageIterator* it, uint8_t v) { *it->blue = v; }

IMGFORGE_API int QiApplyFunctionTo1ColorImage(QiColorFunction1 function, void* user,
                                              const QiColorImage* source, QiColorImage** slot) {
    if (function == nullptr || !three_planes(source) || slot == nullptr)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    if (*slot == nullptr) {
        *slot = QiColorImageNew(source->planes[0].width, source->planes[0].height,
                                source->colorSpace);
        if (*slot == nullptr) return QiErrorGetLastError();
    }
    // Applies to a slot the caller filled as well as to a new image. The colour space is not
    // compared, so the function's values are stored as they are.
    if (!three_planes(*slot) || !same_size((*slot)->planes[0], source->planes[0]))
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    return apply_pairs(source->planes, nullptr, (*slot)->planes,
                       [&](int count, const float* a, const float*, float* o) {
                           // The function is told 3 channels in and out, yet its pixels lie 4
                           // floats apart, so it must step by 4 and not by the depth.
                           return function(user, count, 3, a, 3, o);
                       });
}

IMGFORGE_API int QiApplyFunctionTo2ColorImage(QiColorFunction2 function, void* user,
                                              const QiColorImage* first, const QiColorImage* second,
                                              QiColorImage** slot) {
    // All pointers and sizes are checked before the result is created, so a refused call leaves an
    // empty slot empty.
    if (function == nullptr || !three_planes(first) || !three_planes(second) || slot == nullptr ||
        !same_size(first->planes[0], second->planes[0]))
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    if (*slot == nullptr) {
        *slot = QiColorImageNew(first->planes[0].width, first->planes[0].height, first->colorSpace);
        if (*slot == nullptr) return QiErrorGetLastError();
    }
    if (!three_planes(*slot) || !same_size((*slot)->planes[0], first->planes[0]))
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    return apply_pairs(first->planes, second->planes, (*slot)->planes,
                       [&](int count, const float* a, const float* b, float* o) {
                           return function(user, count, 3, a, b, 3, o);
                       });
}

IMGFORGE_API int QiFunctionDiffColorImage(void*, int count, int in_depth, const float* first,
                                          const float* second, int, float* out) {
    // Uses the groups of four that apply_pairs supplies: count is 1 or 2 there, and the fourth
    // float is left untouched.
    for (int k = 0; k < count; ++k)
        for (int c = 0; c < in_depth; ++c)
            out[4 * k + c] = std::fabs(first[4 * k + c] - second[4 * k + c]);
    return 0;
}

IMGFORGE_API int QiFunctionSubstractColorImage(void*, int count, int in_depth, const float* first,
                                               const float* second, int, float* out) {
    // The sign is kept: 10 minus 30 stays -20 in the float planes, and becomes 0 only if the
    // result is later written as bytes.
    for (int k = 0; k < count; ++k)
        for (int c = 0; c < in_depth; ++c) out[4 * k + c] = first[4 * k + c] - second[4 * k + c];
    return 0;
}

IMGFORGE_API int QiBlockApplyFunctionTo1RealImage(int across, int down, QiBlockFunction1 function,
                                                  void* user, const QiRealImage* a,
                                                  float** results) {
    // Tested here because apply_blocks sees only the lambda wrapped around the function and cannot
    // tell that it is null.
    if (function == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const QiRealImage* const planes[] = {a};
    return apply_blocks(across, down, planes, results,
                        [&](QiRealImageLineIterator* it) { return function(user, &it[0]); });
}

IMGFORGE_API int QiBlockApplyFunctionTo2RealImage(int across, int down, QiBlockFunction2 function,
                                                  void* user, const QiRealImage* a,
                                                  const QiRealImage* b, float** results) {
    if (function == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const QiRealImage* const planes[] = {a, b};
    return apply_blocks(across, down, planes, results, [&](QiRealImageLineIterator* it) {
        // The iterators come in the order of the planes array, so the function's first iterator
        // walks a and its second walks b, over the same block.
        return function(user, &it[0], &it[1]);
    });
}

IMGFORGE_API int QiBlockApplyFunctionTo3RealImage(int across, int down, QiBlockFunction3 function,
                                                  void* user, const QiRealImage* a,
                                                  const QiRealImage* b, const QiRealImage* c,
                                                  float** results) {
    if (function == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const QiRealImage* const planes[] = {a, b, c};
    return apply_blocks(across, down, planes, results, [&](QiRealImageLineIterator* it) {
        return function(user, &it[0], &it[1], &it[2]);
    });
}

IMGFORGE_API int QiBlockApplyFunctionTo4RealImage(int across, int down, QiBlockFunction4 function,
                                                  void* user, const QiRealImage* a,
                                                  const QiRealImage* b, const QiRealImage* c,
                                                  const QiRealImage* d, float** results) {
    if (function == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const QiRealImage* const planes[] = {a, b, c, d};
    return apply_blocks(across, down, planes, results, [&](QiRealImageLineIterator* it) {
        // Each value returned here becomes one entry of results; the block functions have no way
        // to report a failure or stop the walk.
        return function(user, &it[0], &it[1], &it[2], &it[3]);
    });
}

}  // extern "C"
