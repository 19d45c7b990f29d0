// Point lists (JbtImage_pts_to_bim, _pts_to_pim, _shuffle_pts, _read_pts,
// _read_pts_packed): sets of black pixels in their text form "w h n" + n "x y", or taken
// from a bilevel image file, and turned into bilevel images.
//
// The text form is read with "%ld" into long and every number is checked against 32 bits
// before it is kept, so a long or hostile number cannot overrun a 32-bit point.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "../../../../core/checked.h"
#include "imfile.h"

namespace imgforge::jbt {
namespace {

// Starts from a zeroed image and sets one pixel per point, so the order of the points does not
// matter and a duplicate sets the same pixel again. Points are given in the image's own
// coordinates, offsets included. A single point outside drops the whole image and leaves *out
// alone. A null list is refused even when count is 0.
JbtResult points_to_image(uint32_t type, int32_t width, int32_t height, int32_t xOffset,
                          int32_t yOffset, int32_t count, const JbtPoint* points,
                          JbtImage** out, JbtState* state) {
    if (!points || !out || !state || count < 0) return JBT_ERR_ASSERT;
    JbtImage* im = nullptr;
    JbtResult r = make_image(state, type, width, height, xOffset, yOffset, false, &im);
    if (r != JBT_OK) return r;
    // Held in 64 bits so that x0 + width cannot overflow for an offset near the 32-bit limit.
    const int64_t x0 = xOffset, y0 = yOffset;
    for (int32_t i = 0; i < count; ++i) {
        const JbtPoint& p = points[i];
        if (p.x < x0 || p.x >= x0 + width || p.y < y0 || p.y >= y0 + height) {
            JbtImage_free(im);
            return JBT_ERR_ASSERT;
        }
        if (type == JBT_IMAGE_PACKED) {
            // Only the column is made relative to the offset; the row is passed as it stands. With
            // xOffset 10, a point at x = 12 gives c = 2 and the bit 0x20000000 of word 0.
            int64_t c = p.x - x0;
            packed_row(im, p.y)[c >> 5] |= 0x80000000u >> (c & 31);
        } else {
            row_start(im, p.y)[p.x - x0] = 1;
        }
    }
    *out = im;
    return JBT_OK;
}

// The scan passes leading white space, line ends included, so the layout of the numbers is free.
// *v is written only on success.
bool read_int32(FILE* f, int32_t* v) {
    long n = 0;
    if (std::fscanf(f, "%ld", &n) != 1) return false;
    auto c = checked_cast<int32_t>(n);
    if (!c) return false;
    *v = *c;
    return true;
}

// Goes over the image twice, first to count the black pixels and size the list, then to fill it
// from top to bottom and left to right. Both passes must agree on what is black, or the second
// would write past the list or leave entries unset. The list comes from the state's allocator and
// passes to the caller.
JbtResult points_from_image(JbtImage* im, JbtPoint** points, int32_t* count, JbtState* st) {
    int64_t n = 0;
    const bool packed = im->h.type == JBT_IMAGE_PACKED;
    for (int32_t y = 0; im->rows && y < im->h.height; ++y) {
        const unsigned char* row = row_of_index(im, y);
        if (packed) {
            const auto* w = reinterpret_cast<const uint32_t*>(row);
            // Counts whole words, so the padding bits after the last pixel of a row must be 0;
            // read_packed_rows clears them.
            for (int64_t i = 0; i < packed_words(im->h.width); ++i) n += __builtin_popcount(w[i]);
        } else {
            for (int32_t x = 0; x < im->h.width; ++x) n += row[x] == 1;
        }
    }
    auto bytes = checked_size(static_cast<uint64_t>(n), sizeof(JbtPoint));
    // At least one byte is asked for, so that an image without black pixels gives a valid pointer
    // and is not taken for a lack of memory.
    JbtPoint* pts = bytes ? static_cast<JbtPoint*>(st->malloc(*bytes ? *bytes : 1)) : nullptr;
    if (!pts) return report(st, JBT_ERR_NO_MEMORY);
    int64_t k = 0;
    for (int32_t y = 0; im->rows && y < im->h.height; ++y) {
        const unsigned char* row = row_of_index(im, y);
        for (int32_t x = 0; x < im->h.width; ++x) {
            // Pixel 0 is the top bit, hence the shift by 31 - (x & 31). The stored coordinates
            // have the image's offsets added, the form that points_to_image takes back.
            bool on = packed ? (reinterpret_cast<const uint32_t*>(row)[x >> 5] >> (31 - (x & 31))) & 1u
                             : row[x] == 1;
            if (on) pts[k++] = JbtPoint{im->h.xOffset + x, im->h.yOffset + y};
        }
    }
    *points = pts;
    *count = static_cast<int32_t>(n);
    return JBT_OK;
}

// Tells the two forms apart by the first character, which is put back so that either reader sees
// the whole input. A "P" leads to the image loader, anything else to the text form. The outputs
// are set only when all has succeeded, and image may be null if only the points are wanted.
JbtResult read_points(FILE* f, int32_t* width, int32_t* height, int32_t* count,
                      JbtImage** image, JbtPoint** points, JbtState* st, uint32_t type) {
    if (!f || !width || !height || !count || !points || !st) return JBT_ERR_ASSERT;
    int c = std::fgetc(f);
    if (c == EOF) return report(st, JBT_ERR_FILE);
    std::ungetc(c, f);
    if (c == 'P') {
        JbtImage* im = nullptr;
        JbtResult r = JbtImage_pLoadF(st, type, f, &im);
        if (r != JBT_OK) return r;
        JbtPoint* pts = nullptr;
        int32_t n = 0;
        r = points_from_image(im, &pts, &n, st);
        if (r != JBT_OK) {
            JbtImage_free(im);
            return r;
        }
        *width = im->h.width;
        *height = im->h.height;
        *count = n;
        *points = pts;
        // The image was needed to find the points; it goes to the caller if asked for and is freed
        // otherwise.
        if (image)
            *image = im;
        else
            JbtImage_free(im);
        return JBT_OK;
    }
    int32_t w = 0, h = 0, n = 0;
    if (!read_int32(f, &w) || !read_int32(f, &h) || !read_int32(f, &n) || w < 0 || h < 0 || n < 0)
        return report(st, JBT_ERR_FILE);
    // Gathered as read, so a count that the data does not back allocates nothing.
    std::vector<JbtPoint> read;
    // The count is only a claim until the points are read, so at most 4096 entries are reserved
    // ahead and the vector grows from there.
    read.reserve(static_cast<size_t>(std::min<int32_t>(n, 4096)));
    for (int32_t i = 0; i < n; ++i) {
        int32_t x = 0, y = 0;
        // With each point held within 0..w-1 and 0..h-1, the range check in points_to_image passes
        // for offsets of 0.
        if (!read_int32(f, &x) || !read_int32(f, &y) || x < 0 || x >= w || y < 0 || y >= h)
            return report(st, JBT_ERR_FILE);
        read.push_back(JbtPoint{x, y});
    }
    // pts owns the list until release() below, so a failure to make the image frees it.
    auto pts = state_malloc<JbtPoint>(st, read.empty() ? 1 : read.size() * sizeof(JbtPoint));
    if (!pts) return report(st, JBT_ERR_NO_MEMORY);
    if (!read.empty()) std::memcpy(pts.get(), read.data(), read.size() * sizeof(JbtPoint));
    if (image) {
        JbtResult r = points_to_image(type, w, h, 0, 0, n, pts.get(), image, st);
        if (r != JBT_OK) return r;
    }
    *width = w;
    *height = h;
    *count = n;
    *points = pts.release();
    return JBT_OK;
}

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtImage_pts_to_bim(int32_t width, int32_t height, int32_t xOffset, int32_t yOffset,
                              int32_t count, const JbtPoint* points, JbtImage** out,
                              JbtState* state) {
    return points_to_image(JBT_IMAGE_BILEVEL, width, height, xOffset, yOffset, count, points,
                           out, state);
}

JbtResult JbtImage_pts_to_pim(int32_t width, int32_t height, int32_t xOffset, int32_t yOffset,
                              int32_t count, const JbtPoint* points, JbtImage** out,
                              JbtState* state) {
    return points_to_image(JBT_IMAGE_PACKED, width, height, xOffset, yOffset, count, points,
                           out, state);
}

// Shuffles in place: each position takes a random entry from itself or those after it. With count
// 5 and i = 3, j is 3 or 4. A null list or a count below 2 changes nothing. The order depends on
// std::rand, so the same seed and the same calls to it repeat the result.
JbtResult JbtImage_shuffle_pts(JbtPoint* points, int32_t count) {
    if (!points) return JBT_OK;
    for (int32_t i = 0; i + 1 < count; ++i) {
        int32_t j = i + std::rand() % (count - i);
        std::swap(points[i], points[j]);
    }
    return JBT_OK;
}

// Differs from the packed variant below only in the type of image loaded or built. The caller owns
// both the list and any image returned.
JbtResult JbtImage_read_pts(FILE* stream, int32_t* width, int32_t* height, int32_t* count,
                            JbtImage** image, JbtPoint** points, JbtState* state) {
    return read_points(stream, width, height, count, image, points, state, JBT_IMAGE_BILEVEL);
}

JbtResult JbtImage_read_pts_packed(FILE* stream, int32_t* width, int32_t* height,
                                   int32_t* count, JbtImage** image, JbtPoint** points,
                                   JbtState* state) {
    return read_points(stream, width, height, count, image, points, state, JBT_IMAGE_PACKED);
}

}  // extern "C"
