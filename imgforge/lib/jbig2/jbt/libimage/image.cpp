// The image record (JbtImage_new, _newOffset, _newAligned, _wrap, _wrapRGB, _wrapAll,
// _unwrap, _unwrapRGB, _unwrapAll, _dup, _setOffset, _getHeader, _setComment, _free).
//
// A constructed image owns one pixel buffer with all rows back to back and a row table; a
// wrapped one owns only its table and hands the caller's pixels back on unwrap. The table
// is stored shifted by the y offset and each unpacked row pointer by the x offset, so
// pixels are addressed by absolute coordinates without arithmetic per access.
#include <cstring>

#include "../../../../core/checked.h"
#include "image_internal.h"

namespace imgforge::jbt {
namespace {

// Bytes per row of a known type, or nothing when it passes 31 bits.
std::optional<int64_t> row_bytes(uint32_t code, int64_t width, bool aligned) {
    // The product is taken in 64 bits, so even a width near 2^31 times 12 bytes cannot wrap before
    // the limit test. A packed row is counted in whole 32-bit words: width 33 takes 2 words, or 8
    // bytes.
    int64_t n = code == JBT_IMAGE_PACKED ? 4 * packed_words(width) : width * element_size(code);
    // Rounds up to a multiple of 4: 5 RGB pixels take 15 bytes and become 16.
    if (aligned) n = (n + 3) & ~int64_t{3};
    // Tested after the padding, because the result is stored in the 32-bit bytesPerRow.
    if (n > INT32_MAX) return std::nullopt;
    return n;
}

// Works on integers because the result may lie outside the block it came from. Unsigned wraparound
// also makes negative offsets come out right. With 8-byte pointers and a y offset of 10 the table
// moves back 80 bytes, so rows[10] is the first real cell.
uintptr_t shift_back(uintptr_t p, int64_t units, int64_t unit_size) {
    return p - static_cast<uintptr_t>(units * unit_size);
}

// Fills the shifted row table of height rows starting at first, stride apart.
void fill_rows(JbtImage* im, void** table, uintptr_t first, int64_t stride) {
    // A packed word holds 32 pixels, so an x offset has no byte equivalent there. row_start skips
    // the x shift for packed images too, and the two must agree.
    int64_t shift = im->h.type == JBT_IMAGE_PACKED
                        ? 0
                        : static_cast<int64_t>(im->h.xOffset) * element_size(im->h.type);
    for (int64_t i = 0; i < im->h.height; ++i)
        table[i] = reinterpret_cast<void*>(first + static_cast<uintptr_t>(i * stride) -
                                           static_cast<uintptr_t>(shift));
    im->rows = reinterpret_cast<void**>(
        shift_back(reinterpret_cast<uintptr_t>(table), im->h.yOffset, sizeof(void*)));
}

// Undoes the y shift to get back the address the allocator returned. It relies on yOffset still
// being the value the table was shifted by, and on rows not being null.
void** table_base(const JbtImage* im) {
    return reinterpret_cast<void**>(reinterpret_cast<uintptr_t>(im->rows) +
                                    static_cast<uintptr_t>(static_cast<int64_t>(im->h.yOffset) *
                                                           static_cast<int64_t>(sizeof(void*))));
}

// Releases the comment, the table and the record but not the pixels, which is why both unwrap and
// free can end with it. A caller that needs a row address must read it first.
void free_record(JbtImage* im) {
    const JbtState* st = im->h.state;
    if (im->h.comment) st->free(im->h.comment);
    if (im->rows) st->free(table_base(im));
    st->free(im);
}

// The callers validate the arguments. table_failure exists because each wrap entry point reports a
// different code when the row table cannot be allocated.
JbtResult wrap_rows(JbtState* st, void* data, uint32_t code, int32_t width, int32_t height,
                    int32_t stride, JbtResult table_failure, JbtImage** out) {
    auto* im = static_cast<JbtImage*>(st->malloc(sizeof(JbtImage)));
    if (!im) return report(st, JBT_ERR_NO_MEMORY);
    *im = JbtImage{};
    im->h.width = width;
    im->h.height = height;
    im->h.bytesPerRow = stride;
    im->h.type = static_cast<JbtImageType>(code);
    im->h.state = st;
    // With height 0 no table is made and the data pointer is not kept. Unwrapping such an image is
    // refused, so its record is released with JbtImage_free.
    if (height > 0) {
        auto** table = static_cast<void**>(st->malloc(static_cast<size_t>(height) * sizeof(void*)));
        if (!table) {
            st->free(im);
            return report(st, table_failure);
        }
        fill_rows(im, table, reinterpret_cast<uintptr_t>(data), stride);
    }
    *out = im;
    return JBT_OK;
}

}  // namespace

JbtResult make_image(JbtState* st, uint32_t type, int32_t width, int32_t height,
                     int32_t xOffset, int32_t yOffset, bool aligned, JbtImage** out) {
    // Without a state there is nothing to report through, so this failure only returns its code.
    if (!st || !out) return JBT_ERR_ASSERT;
    // The flag bit is removed before the type is checked or stored, so the header holds the bare
    // code.
    uint32_t code = type & ~uint32_t{JBT_IMAGE_UNINIT};
    bool zeroed = !(type & JBT_IMAGE_UNINIT);
    if (width < 0 || height < 0) return JBT_ERR_ASSERT;
    if (!known_type(code)) return report(st, JBT_ERR_BAD_ARGUMENT);
    auto bpr = row_bytes(code, width, aligned);
    if (!bpr) return report(st, JBT_ERR_INSUFFICIENT_MEMORY);
    std::optional<uint64_t> bytes = checked_size(static_cast<uint64_t>(height),
                                                 static_cast<uint64_t>(*bpr));
    // The row table counts against the cap too: a tall, narrow image is mostly table.
    if (!bytes || !checked_size(static_cast<uint64_t>(height), uint64_t(*bpr) + sizeof(void*)))
        return report(st, JBT_ERR_INSUFFICIENT_MEMORY);
    // Record, pixels and table stay in state_ptr holders until everything has succeeded, so the
    // early returns need no cleanup of their own.
    state_ptr<JbtImage> im = state_malloc<JbtImage>(st, sizeof(JbtImage));
    if (!im) return report(st, JBT_ERR_NO_MEMORY);
    *im = JbtImage{};
    im->h.width = width;
    im->h.height = height;
    // The narrowing loses nothing, since row_bytes has already refused anything above INT32_MAX.
    im->h.bytesPerRow = static_cast<int32_t>(*bpr);
    im->h.xOffset = xOffset;
    im->h.yOffset = yOffset;
    im->h.type = static_cast<JbtImageType>(code);
    im->h.state = st;
    // An image with a zero dimension is valid and succeeds with rows left null. Code that walks
    // rows has to test for that, as JbtImage_dup does.
    if (width > 0 && height > 0) {
        state_ptr<unsigned char> pixels =
            zeroed ? state_calloc<unsigned char>(st, static_cast<size_t>(height),
                                                 static_cast<size_t>(*bpr))
                   : state_malloc<unsigned char>(st, static_cast<size_t>(*bytes));
        state_ptr<void*> table =
            state_malloc<void*>(st, static_cast<size_t>(height) * sizeof(void*));
        if (!pixels || !table) return report(st, JBT_ERR_INSUFFICIENT_MEMORY);
        // fill_rows reads the height, type and offsets from the header, so those must be set
        // before this call. From here on the pixel buffer is reachable only through row 0 of the
        // table, which is how JbtImage_free finds it.
        fill_rows(im.get(), table.release(), reinterpret_cast<uintptr_t>(pixels.release()),
                  *bpr);
    }
    *out = im.release();
    return JBT_OK;
}

}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtImage_new(JbtState* state, uint32_t type, int32_t width, int32_t height,
                       JbtImage** out) {
    return make_image(state, type, width, height, 0, 0, false, out);
}

JbtResult JbtImage_newOffset(JbtState* state, uint32_t type, int32_t width, int32_t height,
                             int32_t xOffset, int32_t yOffset, JbtImage** out) {
    return make_image(state, type, width, height, xOffset, yOffset, false, out);
}

JbtResult JbtImage_newAligned(JbtState* state, uint32_t type, int32_t width, int32_t height,
                              JbtImage** out) {
    uint32_t code = type & ~uint32_t{JBT_IMAGE_UNINIT};
    // These are the types whose element size is not a multiple of 4, so only their rows can need
    // padding. Three pixels of type 8 take 6 bytes and are padded to 8.
    bool pad = code == 1 || code == 3 || code == 5 || code == 8;
    return make_image(state, type, width, height, 0, 0, pad, out);
}

JbtResult JbtImage_wrap(JbtState* state, void* data, int32_t width, int32_t height,
                        int32_t wordsPerRow, JbtImage** out) {
    if (!state || !out || !data || width < 0 || height < 0) return JBT_ERR_ASSERT;
    // The stride must cover the whole words of a row: width 33 needs 2 words, so wordsPerRow 1 is
    // refused.
    if (static_cast<int64_t>(wordsPerRow) * 4 < 4 * packed_words(width)) return JBT_ERR_ASSERT;
    return wrap_rows(state, data, JBT_IMAGE_PACKED, width, height, wordsPerRow * 4,
                     JBT_ERR_NULL_POINTER, out);
}

JbtResult JbtImage_wrapRGB(JbtState* state, void* data, int32_t width, int32_t height,
                           int32_t bytesPerRow, JbtImage** out) {
    if (!state || !out || !data || width < 0 || height < 0) return JBT_ERR_ASSERT;
    return wrap_rows(state, data, JBT_IMAGE_RGB8, width, height, bytesPerRow, JBT_ERR_NO_MEMORY,
                     out);
}

JbtResult JbtImage_wrapAll(JbtState* state, void* data, uint32_t type, int32_t width,
                           int32_t height, int32_t bytesPerRow, JbtImage** out) {
    if (!state) return JBT_ERR_ASSERT;
    if (!data || !out) return report(state, JBT_ERR_NULL_POINTER);
    if (width < 0 || height < 0) return JBT_ERR_ASSERT;
    // JbtImage_wrap takes its stride in words, hence the division, and makes the check against the
    // width itself.
    if (type == JBT_IMAGE_PACKED) return JbtImage_wrap(state, data, width, height, bytesPerRow / 4, out);
    if (type < 1 || type > 9) return report(state, JBT_ERR_BAD_ARGUMENT);
    return wrap_rows(state, data, type, width, height, bytesPerRow, JBT_ERR_INSUFFICIENT_MEMORY,
                     out);
}

// row_start undoes both shifts, so the caller gets the address of the first pixel even after
// JbtImage_setOffset. The pixels belong to the caller afterwards and the image pointer is dead.
// When rows is null the call fails and the record stays allocated.
JbtResult JbtImage_unwrap(JbtImage* image, void** data) {
    if (!image || !data || !image->rows) return JBT_ERR_ASSERT;
    *data = row_start(image, image->h.yOffset);
    // Has to follow the read of row 0, because it frees the table that the address comes from.
    free_record(image);
    return JBT_OK;
}

JbtResult JbtImage_unwrapRGB(JbtImage* image, void** data) { return JbtImage_unwrap(image, data); }

JbtResult JbtImage_unwrapAll(JbtImage* image, void** data) {
    if (!image || !data) return JBT_ERR_ASSERT;
    // Tested here so that a missing table is reported through the state; JbtImage_unwrap would
    // only return an assert code.
    if (!image->rows) return report(image->h.state, JBT_ERR_NULL_POINTER);
    return JbtImage_unwrap(image, data);
}

// The copy gets its own tightly packed rows, so extra stride in a wrapped or aligned source is not
// carried over. The offsets are kept.
JbtResult JbtImage_dup(const JbtImage* image, uint8_t copyComment, JbtImage** out) {
    if (!image || !out) return JBT_ERR_ASSERT;
    const JbtImageHeader& h = image->h;
    JbtImage* copy = nullptr;
    // The buffer can start uninitialised because the copy below writes every byte of each row.
    JbtResult r = make_image(h.state, h.type | JBT_IMAGE_UNINIT, h.width, h.height, h.xOffset,
                             h.yOffset, false, &copy);
    if (r != JBT_OK) return r;
    if (copy->rows) {
        // Counts only the bytes that hold pixels. An aligned RGB row of width 5 has a stride of
        // 16, but 15 bytes are copied.
        size_t n = h.type == JBT_IMAGE_PACKED
                       ? static_cast<size_t>(copy->h.bytesPerRow)
                       : static_cast<size_t>(h.width) * static_cast<size_t>(element_size(h.type));
        // Equal packed strides mean both buffers have the same layout, so one block copy replaces
        // the loop.
        if (h.type == JBT_IMAGE_PACKED && h.bytesPerRow == copy->h.bytesPerRow) {
            std::memcpy(row_of_index(copy, 0), row_of_index(image, 0),
                        n * static_cast<size_t>(h.height));
        } else {
            for (int32_t i = 0; i < h.height; ++i)
                std::memcpy(row_of_index(copy, i), row_of_index(image, i), n);
        }
    }
    // A packed image's comment is not copied even when copyComment is set.
    if (copyComment && h.comment && h.type != JBT_IMAGE_PACKED) {
        r = JbtImage_setComment(copy, h.comment);
        if (r != JBT_OK) {
            JbtImage_free(copy);
            return r;
        }
    }
    *out = copy;
    return JBT_OK;
}

// Moves the coordinate system only; the pixels stay where they are. The table and its pointers are
// shifted again so that the new absolute coordinates reach the same pixels.
JbtResult JbtImage_setOffset(JbtImage* image, int32_t xOffset, int32_t yOffset) {
    if (!image) return JBT_ERR_ASSERT;
    JbtImageHeader& h = image->h;
    if (!known_type(h.type)) return report(h.state, JBT_ERR_BAD_ARGUMENT);
    if (h.type == JBT_IMAGE_PACKED && !image->rows) return JBT_ERR_ASSERT;
    if (image->rows) {
        // Must be taken while the header still holds the old y offset.
        void** table = table_base(image);
        if (h.type != JBT_IMAGE_PACKED) {
            // Each stored pointer is the row start minus the old shift, so adding old minus new
            // leaves it minus the new one. For RGB, going from x offset 0 to 10 moves every
            // pointer by -30 bytes.
            int64_t shift = (static_cast<int64_t>(h.xOffset) - xOffset) * element_size(h.type);
            for (int32_t i = 0; i < h.height; ++i)
                table[i] = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(table[i]) +
                                                   static_cast<uintptr_t>(shift));
        }
        image->rows = reinterpret_cast<void**>(
            reinterpret_cast<uintptr_t>(table) -
            static_cast<uintptr_t>(static_cast<int64_t>(yOffset) *
                                   static_cast<int64_t>(sizeof(void*))));
    }
    // Updated last, since the steps above need the old offsets.
    h.xOffset = xOffset;
    h.yOffset = yOffset;
    return JBT_OK;
}

// The pointer leads into the image itself and lasts only as long as the image. Offsets must not be
// changed through it, because the row table would no longer match; JbtImage_setOffset moves both
// together.
JbtResult JbtImage_getHeader(JbtImage* image, JbtImageHeader** out) {
    if (!image || !out) return JBT_ERR_ASSERT;
    *out = &image->h;
    return JBT_OK;
}

// Null text removes the comment. The new copy is made before the old one is freed, so a failed
// allocation leaves the old comment in place and text may even point at the current comment.
JbtResult JbtImage_setComment(JbtImage* image, const char* text) {
    if (!image) return JBT_ERR_ASSERT;
    const JbtState* st = image->h.state;
    char* copy = nullptr;
    if (text) {
        size_t n = std::strlen(text) + 1;
        copy = static_cast<char*>(st->malloc(n));
        if (!copy) return report(st, JBT_ERR_INSUFFICIENT_MEMORY);
        std::memcpy(copy, text, n);
    }
    if (image->h.comment) st->free(image->h.comment);
    image->h.comment = copy;
    return JBT_OK;
}

void JbtImage_free(JbtImage* image) {
    if (!image) return;
    // The pixel address comes from the table, so this must precede free_record. It applies to
    // wrapped images as well: a caller that wants to keep its pixels has to unwrap instead.
    if (image->rows && image->h.height > 0) image->h.state->free(row_of_index(image, 0));
    free_record(image);
}

}  // extern "C"
