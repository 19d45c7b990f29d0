// Box, residual and token utilities: masked boxes into colour, grey and bilevel images,
// residuals, single-use tokens from Group 4, symbol bitmaps from runs, rasters from images.
#include "jbt_tcutil.h"

#include <algorithm>
#include <cstring>

#include "../jbt_internal.h"
#include "../libencode/mmr.h"
#include "../libsupercc/spanmask.h"
#include "pixr.h"
#include "pixr_pageops.h"

namespace {

using namespace imgforge::jbt;

// Mask rows are 32-bit words with the leftmost pixel in the top bit: x = 33 reads word 1 of its
// row, shifted right by 30. Nothing is range-checked, so callers keep x and y inside the mask.
inline int bit(const JbtBoxMask* m, int x, int y) {
    return m->bitmap[size_t(y) * m->wordsPerRow + size_t(x) / 32] >> (31 - x % 32) & 1;
}

// Takes absolute x and y, any image offset already added by the caller. The size is in bytes per
// pixel, 3 for colour and 1 for grey.
inline uint8_t* pixel(JbtImage* im, int x, int y, int size) {
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(im->rows[y]) + uintptr_t(x) * uintptr_t(size));
}
inline const uint8_t* pixel(const JbtImage* im, int x, int y, int size) {
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(im->rows[y]) + uintptr_t(x) * uintptr_t(size));
}

// The first argument weighs twice the second and the result is truncated: blend(0, 255) is 85 and
// blend(255, 0) is 170. Argument order therefore decides which side dominates; the sum is formed
// as int, so it cannot wrap.
inline uint8_t blend(uint8_t a, uint8_t b) { return uint8_t((2 * a + b) / 3); }

// Calls f(x, y, column, row) for every mask position inside the clipped box, rows from the
// top, columns right to left.
template <class F>
void walk(const JbtImage* dest, JbtBoxPos pos, const JbtBoxMask* mask, F f) {
    // Box positions are absolute, so the limits include the image's offsets. The loops clip the
    // right and bottom edges; a box has to start at or after the offsets, since the left and top
    // are not tested.
    const int right = dest->h.xOffset + dest->h.width, bottom = dest->h.yOffset + dest->h.height;
    for (int r = 0; r < mask->height && pos.top + r < bottom; ++r)
        for (int c = mask->width - 1; c >= 0; --c)
            if (pos.left + c < right) f(pos.left + c, pos.top + r, c, r);
}

// Stores the lowest byte first: 0x112233 becomes 0x33, 0x22, 0x11 in memory.
void put_colour(uint8_t* px, uint32_t colour) {
    px[0] = uint8_t(colour), px[1] = uint8_t(colour >> 8), px[2] = uint8_t(colour >> 16);
}

// Bilevel destination row and word position of column x (absolute).
inline uint32_t* packed_row(JbtImage* dest, int y) { return static_cast<uint32_t*>(dest->rows[y]); }

// Decodes Group 4 data straight into the rows of a bilevel image, with no bitmap in between. A
// non-null dec selects the decoder that the caller supplies; otherwise the state is handed to
// JbtMMR_decode.
JbtResult decode_into(JbtImage* dest, int32_t left, int32_t top, int32_t width, int32_t height,
                      const uint8_t* data, int32_t length, uint8_t framed, JbtMMRDecoder* dec,
                      JbtState* st) {
    if (!dest || !data || !dest->rows) return report(st, JBT_ERR_NULL_POINTER);
    const int32_t frame = framed ? 32 : 0;
    // Here x becomes a bit position within the row, so the offset is taken off, while y stays
    // absolute because it indexes the row table.
    const int32_t x = left + frame - dest->h.xOffset, y = top + frame;
    // The decoder's last column counts in the destination row.
    const int32_t last_col = std::min(x + width - 1, dest->h.width - 1);
    // Unlike last_col, this counts from the top of the box. A box of height 20 placed at y = 90 in
    // a 100-row image without offset gives min(19, 9) = 9, so rows 90 to 99 are written.
    const int32_t last_row = std::min(height - 1, dest->h.yOffset + dest->h.height - 1 - y);
    // A box wholly to the right of or below the image is no error: nothing is drawn and the call
    // succeeds.
    if (last_col < x || last_row < 0 || x < 0) return JBT_OK;
    // The decoders step through the rows in 32-bit words, not bytes, starting from the first row.
    const intptr_t stride = intptr_t(dest->h.bytesPerRow / 4);
    uint32_t* first = packed_row(dest, y);
    if (dec)
        return g4DecodeC(dec, first, width, height, stride, x, last_col, last_row, data, length, 0, nullptr);
    return JbtMMR_decode(first, width, height, stride, x, last_col, last_row, data, length, 0, nullptr, st);
}

// Turns a Group 4 coded symbol into plain words in place. While an entry is coded, its memberCount
// holds the byte length of the data, which is why that field is passed as the length below.
JbtResult decompress(JbtSymbolEntry* e, void** old, JbtMMRDecoder* dec, JbtState* st) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!e || !old) return report(st, JBT_ERR_NULL_POINTER);
    *old = nullptr;
    const int32_t wpr = (e->width + 31) / 32;
    // Asks for at least one word, so an entry of zero height still gets a real allocation and a
    // null result can only mean failure.
    auto* bits = static_cast<uint32_t*>(st->calloc(size_t(std::max(1, e->height * wpr)), 4));
    if (!bits) return report(st, JBT_ERR_NO_MEMORY);
    const auto* data = reinterpret_cast<const uint8_t*>(e->bitmap);
    const JbtResult rc =
        dec ? g4DecodeC(dec, bits, e->width, e->height, wpr, 0, e->width - 1, e->height - 1, data, e->memberCount, 0, nullptr)
            : JbtMMR_decode(bits, e->width, e->height, wpr, 0, e->width - 1, e->height - 1, data, e->memberCount, 0,
                            nullptr, st);
    // The entry is changed only after a successful decode; on failure it still holds its coded
    // data and *old stays null.
    if (rc) {
        st->free(bits);
        return rc;
    }
    *old = e->bitmap;
    // The entry now holds the decoded words, and the coded data passes to the caller through *old,
    // to be freed there. The length is cleared because it no longer describes the bitmap, and a
    // nonzero wordsPerRow marks the entry as decoded for decompressAnyCompressedTokens.
    e->bitmap = bits;
    e->memberCount = 0;
    e->wordsPerRow = uint16_t(wpr);
    return JBT_OK;
}

}  // namespace

// Copies source pixels where the mask is set and leaves the rest of the destination alone. The
// source is read from its own offset by mask column and row, so it must cover the part of the mask
// that is drawn.
void InsertSampledBox(JbtImage* dest, const JbtImage* src, JbtBoxPos pos, const JbtBoxMask* mask) {
    if (!dest || !src || !mask || !mask->bitmap) return;
    walk(dest, pos, mask, [&](int x, int y, int c, int r) {
        if (bit(mask, c, r)) std::memcpy(pixel(dest, x, y, 3), pixel(src, src->h.xOffset + c, src->h.yOffset + r, 3), 3);
    });
}

void InsertSampledBox_scaled(JbtImage* dest, const JbtImage* src, JbtBoxPos pos, const JbtBoxMask* first,
                             const JbtBoxMask* second) {
    if (!dest || !src || !first || !second || !first->bitmap || !second->bitmap) return;
    walk(dest, pos, first, [&](int x, int y, int c, int r) {
        // The two masks form a two-bit coverage with second as the high bit: 0 leaves the pixel, 2
        // is one third, 3 is two thirds and 1 is full. The order is not numeric, so the codes
        // cannot be compared by size. The walk is bounded by first, so second must be at least as
        // large.
        const int cov = 2 * bit(second, c, r) + bit(first, c, r);
        uint8_t* d = pixel(dest, x, y, 3);
        const uint8_t* s = pixel(src, src->h.xOffset + c, src->h.yOffset + r, 3);
        // With source 0 over destination 255, coverage 2 gives 170, 3 gives 85 and 1 gives 0.
        // Swapping the arguments of blend is what turns one third into two thirds.
        for (int k = 0; k < 3; ++k) {
            if (cov == 1) d[k] = s[k];
            if (cov == 3) d[k] = blend(s[k], d[k]);
            if (cov == 2) d[k] = blend(d[k], s[k]);
        }
    });
}

void InsertBoxRGB(JbtImage* dest, JbtBoxPos pos, const JbtBoxMask* mask, uint32_t colour) {
    if (!dest || !mask || !mask->bitmap) return;
    walk(dest, pos, mask, [&](int x, int y, int c, int r) {
        if (bit(mask, c, r)) put_colour(pixel(dest, x, y, 3), colour);
    });
}

void InsertBoxRGB_scaled(JbtImage* dest, JbtBoxPos pos, const JbtBoxMask* first, const JbtBoxMask* second,
                         uint32_t colour) {
    if (!dest || !first || !second || !first->bitmap || !second->bitmap) return;
    // The colour is split once into the byte order of a pixel, so the loop can blend channel by
    // channel.
    uint8_t col[3];
    put_colour(col, colour);
    walk(dest, pos, first, [&](int x, int y, int c, int r) {
        const int cov = 2 * bit(second, c, r) + bit(first, c, r);
        uint8_t* d = pixel(dest, x, y, 3);
        for (int k = 0; k < 3; ++k) {
            if (cov == 1) d[k] = col[k];
            if (cov == 3) d[k] = blend(col[k], d[k]);
            if (cov == 2) d[k] = blend(d[k], col[k]);
        }
    });
}

// Draws black in a one-byte grey image by the same coverage codes. It stores fixed levels, those
// that blending black over white would give, and does not read the old pixel, so overlapping boxes
// overwrite each other.
void InsertBoxScaled(JbtImage* dest, JbtBoxPos pos, const JbtBoxMask* first, const JbtBoxMask* second) {
    if (!dest || !first || !second || !first->bitmap || !second->bitmap) return;
    walk(dest, pos, first, [&](int x, int y, int c, int r) {
        const int cov = 2 * bit(second, c, r) + bit(first, c, r);
        if (cov == 1) *pixel(dest, x, y, 1) = 0;
        if (cov == 3) *pixel(dest, x, y, 1) = 85;
        if (cov == 2) *pixel(dest, x, y, 1) = 170;
    });
}

// Combines a mask with a bilevel image by exclusive or, a word at a time. Set bits flip the
// destination, so inserting the same box twice restores it; this is what lets a residual correct
// pixels in both directions.
void InsertBoxPacked(JbtImage* dest, JbtBoxPos pos, const JbtBoxMask* mask, uint8_t framed) {
    if (!dest || !mask || !mask->bitmap || !dest->rows) return;
    const int32_t frame = framed ? 32 : 0;
    const int32_t x0 = pos.left + frame - dest->h.xOffset;  // bit position in the row
    // Clips to the right edge in pixels before words are counted, so last_mask below also removes
    // the clipped columns.
    const int32_t width = std::min<int32_t>(mask->width, dest->h.width - x0);
    const int32_t bottom = dest->h.yOffset + dest->h.height;
    if (width <= 0 || x0 < 0) return;
    const int32_t words = (width + 31) / 32;
    // Keeps the leading bits of the last word: width 37 needs two words, and 37 % 32 = 5 gives
    // 0xF8000000. A multiple of 32 is handled apart because shifting by 32 is undefined.
    const uint32_t last_mask = width % 32 ? ~(0xFFFFFFFFu >> (width % 32)) : 0xFFFFFFFFu;
    const int shift = x0 % 32;
    const int32_t dest_words = (dest->h.width + 31) / 32;
    for (int r = 0; r < mask->height && pos.top + frame + r < bottom; ++r) {
        uint32_t* row = packed_row(dest, pos.top + frame + r);
        const uint32_t* m = mask->bitmap + size_t(r) * mask->wordsPerRow;
        for (int32_t k = words - 1; k >= 0; --k) {
            const uint32_t v = k == words - 1 ? m[k] & last_mask : m[k];
            const int32_t w = x0 / 32 + k;
            row[w] ^= v >> shift;
            // The bits pushed out on the right go to the next word. At x0 = 40 the shift is 8, so
            // mask word 0 puts 24 bits in row[1] and 8 in row[2]. A zero shift is excluded because
            // a shift by 32 is undefined, and the bound stops the spill at the end of the row.
            if (shift && w + 1 < dest_words) row[w + 1] ^= v << (32 - shift);
        }
    }
}

JbtResult InsertCompressedBoxPacked(JbtImage* dest, int32_t left, int32_t top, int32_t width, int32_t height,
                                    const uint8_t* data, int32_t length, uint8_t framed, JbtState* st) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    return decode_into(dest, left, top, width, height, data, length, framed, nullptr, st);
}

JbtResult InsertCompressedBoxPackedC(JbtImage* dest, int32_t left, int32_t top, int32_t width, int32_t height,
                                     const uint8_t* data, int32_t length, uint8_t framed, JbtMMRDecoder* dec,
                                     JbtState* st) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!dec) return report(st, JBT_ERR_NULL_POINTER);
    return decode_into(dest, left, top, width, height, data, length, framed, dec, st);
}

// A length of zero means that data is a plain bitmap of 32-bit words; any other length means Group
// 4 data of that many bytes.
JbtResult InsertResidual(JbtImage* dest, const void* data, int32_t length, int32_t left, int32_t top,
                         int32_t width, int32_t height, uint8_t framed, JbtState* st) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!dest || !data) return report(st, JBT_ERR_NULL_POINTER);
    if (length != 0)
        return InsertCompressedBoxPacked(dest, left, top, width, height, static_cast<const uint8_t*>(data), length,
                                         framed, st);
    // The mask refers to the caller's data without copying it, so rows must be packed to whole
    // words: width 33 means two words per row.
    const JbtBoxMask mask{static_cast<const uint32_t*>(data), uint16_t(width), uint16_t(height),
                          uint16_t((width + 31) / 32)};
    InsertBoxPacked(dest, JbtBoxPos{uint16_t(left), uint16_t(top)}, &mask, framed);
    return JBT_OK;
}

JbtResult decompressSingleUseToken(JbtSymbolEntry* e, void** old, JbtState* st) {
    return decompress(e, old, nullptr, st);
}

JbtResult decompressSingleUseTokenC(JbtSymbolEntry* e, void** old, JbtMMRDecoder* dec, JbtState* st) {
    if (!dec) return st ? report(st, JBT_ERR_NULL_POINTER) : JBT_ERR_BAD_PARAMETER;
    return decompress(e, old, dec, st);
}

// Decodes the coded entries of an array in place and frees their coded data. It stops at the first
// failure, leaving the entries before it decoded and the later ones as they were.
JbtResult decompressAnyCompressedTokens(JbtSymbolEntry* entries, int32_t count, JbtState* st) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!entries && count > 0) return report(st, JBT_ERR_NULL_POINTER);
    for (int32_t i = 0; i < count; ++i) {
        JbtSymbolEntry& e = entries[i];
        // Zero words per row marks a coded entry. Width is tested too, since an empty symbol has
        // zero words per row without being coded.
        if (e.wordsPerRow != 0 || e.width == 0) continue;
        void* old = nullptr;
        if (const JbtResult rc = decompressSingleUseToken(&e, &old, st)) return rc;
        st->free(old);
    }
    return JBT_OK;
}

// Paints a list of runs into a new bitmap. Runs carry no row number: a run of length zero is a
// marker whose start sets the row, and otherwise a new row is inferred from the columns. Only the
// bitmap field of the entry is set.
JbtResult RunsToUnframedBitmap(JbtSymbolEntry* entry, const JbtLlRun* runs, int32_t count, int32_t height,
                               int32_t wpr, int32_t offset, JbtState* st) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!entry || (!runs && count > 0)) return report(st, JBT_ERR_NULL_POINTER);
    (void)span_masks();
    auto* bits = static_cast<uint32_t*>(st->calloc(size_t(std::max(1, height * wpr)), 4));
    if (!bits) return report(st, JBT_ERR_NO_MEMORY);
    int32_t row = 0;
    bool stay = true;  // the first run, and the first after a marker, keep the row
    int32_t prev_end = 0;
    for (int32_t k = 0; k < count; ++k) {
        const JbtLlRun& r = runs[k];
        if (r.length == 0) {
            row = r.start;
            stay = true;
            continue;
        }
        const int32_t s = int32_t(r.start) - offset, e = s + r.length - 1;
        // A run that does not leave a gap after the previous one must belong to the next row. Runs
        // (start, length) of (3,2), (7,1), (4,3) with offset 0 paint columns 3-4 and 7 on row 0,
        // then 4-6 on row 1, because 4 <= 7 + 1.
        if (!stay && s <= prev_end + 1) ++row;
        stay = false;
        prev_end = e;
        // A run outside the bitmap means that the runs and the given size disagree; the whole
        // bitmap is dropped and the entry keeps its old one.
        if (s < 0 || e >= wpr * 32 || row >= height) {
            st->free(bits);
            return JBT_ERR_ASSERT;
        }
        paint_span(bits + size_t(row) * size_t(wpr), s, e);
    }
    entry->bitmap = bits;
    return JBT_OK;
}

// Copies an image into a new raster with a 32-pixel frame. Colour is split into three 8-bit
// channels and packed bilevel is copied by words; other types are refused. *out is set on success
// only.
JbtResult tc_convertToPixr(JbtState* st, const JbtImage* image, Pixr** out) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!image || !out) return report(st, JBT_ERR_BAD_PARAMETER);
    IPWState* ipw = st->ipwState;
    if (!ipw) return report(st, JBT_ERR_NULL_POINTER);
    const int32_t w = image->h.width, h = image->h.height;
    if (image->h.type == JBT_IMAGE_RGB8) {
        Pixr* p = nullptr;
        if (pixrCreateClearFrame(ipw, w, h, 8, 300 << 16, 300 << 16, 32, 3, 5, nullptr, &p))
            return report(st, JBT_ERR_NO_MEMORY);
        for (int c = 0; c < 3; ++c) {
            const PixrBody& b = p->u.channels[c]->u.body;
            for (int32_t y = 0; y < h; ++y) {
                // Each row from its own start: rows are padded to their stride.
                const uint8_t* src = pixel(image, image->h.xOffset, image->h.yOffset + y, 3);
                // Skips 32 frame rows and 32 frame pixels, which at 8 bits are 32 bytes. The
                // bilevel copy below skips 4 bytes for the same 32 pixels.
                uint8_t* dst = b.framedOrigin + size_t(32 + y) * size_t(b.stride) + 32;
                for (int32_t x = 0; x < w; ++x) dst[x] = src[3 * x + c];
            }
        }
        // The channels were filled byte by byte in memory order, so they are converted once all
        // three are complete. The bilevel branch copies whole words and has no such step.
        if (pixrToNativeByteOrder(ipw, p)) {
            pixrDestroy(ipw, &p);
            return report(st, JBT_ERR_RASTER_MESSAGE);
        }
        *out = p;
        return JBT_OK;
    }
    if (image->h.type == JBT_IMAGE_PACKED) {
        Pixr* p = nullptr;
        if (pixrCreateSimple(ipw, w, h, 1, 300 << 16, 300 << 16, 32, &p)) return report(st, JBT_ERR_NO_MEMORY);
        const PixrBody& b = p->u.body;
        // Takes the smaller of the words the width needs and those a source row holds, so the copy
        // does not read past a short row.
        const size_t words = size_t(std::min((w + 31) / 32, image->h.bytesPerRow / 4));
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(b.framedOrigin + size_t(32 + y) * size_t(b.stride) + 4, image->rows[image->h.yOffset + y],
                        words * 4);
        *out = p;
        return JBT_OK;
    }
    return report(st, 106);
}
