// Raw image rows without a header (JbtImage_saveRawF_, JbtImage_saveRaw_,
// JbtImage_loadRawF, JbtImage_loadRaw), and the packed-row and byte-order helpers the
// text-headed forms share.
//
// Multi-byte elements go most significant byte first in mode 256 (0x100), in the
// machine's order otherwise; bilevel rows are ceil(width / 8) bytes, first pixel in the
// most significant bit.
#include <algorithm>
#include <vector>

#include "../../../../core/byteorder.h"
#include "../../../../core/checked.h"
#include "imfile.h"

namespace imgforge::jbt {
namespace {

constexpr int32_t mode_reversed = 0x100;
// Both mode bits are taken off a type code, but only the exact value 0x100 asks for swapping; the
// other settings mean machine order.
constexpr uint32_t mode_bits = 0x300;

JbtResult invalid_type(const JbtState* st) {
    return report_text(st, JBT_ERR_INTERNAL, "Invalid image type", JBT_ERR_INTERNAL);
}

// Admits the packed type and those with a non-zero element size, leaving out JBT_IMAGE_WORD. Later
// code can thus divide and multiply by the element size.
bool raw_type(uint32_t code) {
    return code == JBT_IMAGE_PACKED || (element_size(code) && code != JBT_IMAGE_WORD);
}

// Bytes of each element that the byte order concerns: floats of type 9 one by one.
int swap_unit(uint32_t code) {
    switch (code) {
        case 2: case 6: case 9: return 4;
        case 4: return 8;
        case 8: return 2;
        default: return 1;
    }
}

// Writes row by row, exactly width elements each, so any padding an image keeps between its rows
// stays out of the file. Bilevel rows ignore the mode, as they are packed to bytes whose order is
// fixed.
bool write_rows(const JbtImage* im, FILE* f, int32_t mode) {
    const JbtImageHeader& h = im->h;
    if (!im->rows) return true;  // width or height 0: no row holds a byte
    const size_t width = static_cast<size_t>(h.width);
    std::vector<unsigned char> buf;
    for (int32_t i = 0; i < h.height; ++i) {
        const unsigned char* row = row_of_index(im, i);
        if (h.type == JBT_IMAGE_BILEVEL) {
            // Clearing the buffer for each row keeps bits of the row before from showing through.
            // Any non-zero byte counts as a set pixel: at width 10, pixel 9 sets 0x80 >> 1 = 0x40
            // in byte 1.
            buf.assign((width + 7) / 8, 0);
            for (size_t x = 0; x < width; ++x)
                if (row[x]) buf[x >> 3] = static_cast<unsigned char>(buf[x >> 3] | (0x80u >> (x & 7)));
            if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) return false;
            continue;
        }
        size_t n = width * static_cast<size_t>(element_size(h.type));
        int unit = swap_unit(h.type);
        if (mode == mode_reversed && unit > 1) {
            // The swap is done on a copy, so the caller's image keeps its machine order.
            buf.assign(row, row + n);
            swap_elements(buf.data(), n / static_cast<size_t>(unit), unit);
            row = buf.data();
        }
        if (std::fwrite(row, 1, n, f) != n) return false;
    }
    return true;
}

}  // namespace

std::optional<std::size_t> file_pixels_bytes(int64_t width, int64_t height, int64_t elem) {
    // Negative sizes must go before the casts, which would turn them into huge unsigned values.
    if (width < 0 || height < 0 || elem <= 0) return std::nullopt;
    auto n = checked_mul(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
    if (!n) return std::nullopt;
    auto bytes = checked_size(*n, static_cast<uint64_t>(elem));
    if (!bytes) return std::nullopt;
    return static_cast<std::size_t>(*bytes);
}

// Measures the distance to the end and goes back to where it was: at position 15 of a 21-byte
// file, 6 bytes are left. The position must be restored, as the callers read their data right
// afterwards; if that fails the answer is false.
bool stream_holds(FILE* f, uint64_t bytes) {
    long pos = std::ftell(f);
    if (pos < 0 || std::fseek(f, 0, SEEK_END) != 0) return true;
    long end = std::ftell(f);
    bool ok = std::fseek(f, pos, SEEK_SET) == 0;
    if (!ok || end < pos) return ok;
    return static_cast<uint64_t>(end - pos) >= bytes;
}

// The reversal is unconditional, which suits a little-endian machine: bytes 01 02 03 04 become 04
// 03 02 01. Applying it twice restores the data, so reading and writing share it.
void swap_elements(unsigned char* p, std::size_t count, int elem) {
    for (std::size_t i = 0; i < count; ++i, p += elem) std::reverse(p, p + elem);
}

bool read_packed_rows(JbtState* st, FILE* f, int32_t width, int32_t height, JbtImage** out) {
    // Memory and file sizes differ, so both are checked. At width 33 a row takes two words, 8
    // bytes, in memory but only 5 bytes in the file.
    if (!file_pixels_bytes(packed_words(width) * 4, height, 1)) return false;
    if (!stream_holds(f, static_cast<uint64_t>((width + 7) / 8) * static_cast<uint64_t>(height)))
        return false;
    JbtImage* im = nullptr;
    if (make_image(st, JBT_IMAGE_PACKED | JBT_IMAGE_UNINIT, width, height, 0, 0, false, &im) !=
        JBT_OK)
        return false;
    const size_t file_bytes = (static_cast<size_t>(width) + 7) / 8;
    const size_t bpr = static_cast<size_t>(im->h.bytesPerRow);
    for (int32_t i = 0; im->rows && i < height; ++i) {
        unsigned char* row = row_of_index(im, i);
        if (std::fread(row, 1, file_bytes, f) != file_bytes) {
            JbtImage_free(im);
            return false;
        }
        // The image starts uninitialised and the file gives only part of each row, so the rest is
        // zeroed here.
        std::fill(row + file_bytes, row + bpr, 0);
        // Clears the unused low bits of the last byte: at width 10, 0xFF00 >> 2 is 0x3FC0, whose
        // low byte 0xC0 keeps two pixels. Code that counts whole words, such as points_from_image,
        // depends on these bits being 0. This has to precede the word conversion, while the bytes
        // are still in file order.
        if (width & 7) row[file_bytes - 1] &= static_cast<unsigned char>(0xFF00u >> (width & 7));
        // The bytes become native words in place, first byte most significant.
        auto* words = reinterpret_cast<uint32_t*>(row);
        // Each step reads the same four bytes it then overwrites, so no second buffer is needed.
        // Bytes 80 00 00 01 become the word 0x80000001.
        for (size_t w = 0; w < bpr / 4; ++w) words[w] = load_be32(row + 4 * w);
    }
    *out = im;
    return true;
}

// The inverse of read_packed_rows: whole words are turned into bytes, but only the bytes that hold
// pixels are written, 5 of 8 at width 33.
bool write_packed_rows(const JbtImage* im, FILE* f) {
    if (!im->rows) return true;
    const size_t file_bytes = (static_cast<size_t>(im->h.width) + 7) / 8;
    const size_t words = static_cast<size_t>(packed_words(im->h.width));
    // A row buffer rather than turning the image's words around in place: the image
    // stays readable by others while it is written.
    std::vector<unsigned char> buf(words * 4);
    for (int32_t i = 0; i < im->h.height; ++i) {
        const auto* row = reinterpret_cast<const uint32_t*>(row_of_index(im, i));
        for (size_t w = 0; w < words; ++w) store_be32(buf.data() + 4 * w, row[w]);
        if (std::fwrite(buf.data(), 1, file_bytes, f) != file_bytes) return false;
    }
    return true;
}

}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtImage_saveRawF_(JbtImage* image, uint32_t type, FILE* stream, int32_t mode,
                             JbtState* state) {
    if (!image || !stream) return JBT_ERR_ASSERT;
    const JbtState* st = state ? state : image->h.state;
    if (!raw_type(type)) return invalid_type(st);
    // No conversion happens here; the type is passed only to be confirmed against the image.
    // Unlike in JbtImage_loadRawF, the byte order comes in mode and must not be mixed into type.
    if (type != image->h.type) return report(st, JBT_ERR_BAD_ARGUMENT);
    // Packed rows have one fixed byte order, so mode has no effect on them.
    bool ok = type == JBT_IMAGE_PACKED ? write_packed_rows(image, stream)
                                       : write_rows(image, stream, mode);
    return ok ? JBT_OK : report(st, JBT_ERR_WRITE);
}

JbtResult JbtImage_saveRaw_(JbtImage* image, uint32_t type, const char* fileName, int32_t mode,
                            JbtState* state) {
    if (!image || !fileName) return JBT_ERR_ASSERT;
    const JbtState* st = state ? state : image->h.state;
    FILE* f = std::fopen(fileName, "wb");
    if (!f) return report(st, JBT_ERR_FILE);
    JbtResult r = JbtImage_saveRawF_(image, type, f, mode, state);
    // Closing flushes the last buffered bytes, so its failure is a write error unless one was
    // already found.
    if (std::fclose(f) != 0 && r == JBT_OK) r = report(st, JBT_ERR_WRITE);
    return r;
}

JbtResult JbtImage_loadRawF(uint32_t type, int32_t width, int32_t height, FILE* stream,
                            JbtImage** out, JbtState* state) {
    if (!stream || !out || !state) return JBT_ERR_ASSERT;
    // The type argument carries the byte order as well: 0x102 means type 2, stored most
    // significant byte first.
    uint32_t code = type & ~mode_bits;
    bool reversed = (type & mode_bits) == static_cast<uint32_t>(mode_reversed);
    if (!raw_type(code)) return invalid_type(state);
    // Both bilevel types have the same packed form in the file, so the byte-per-pixel one is read
    // as packed and then converted. The packed image is freed whether or not the conversion works.
    if (code == JBT_IMAGE_PACKED || code == JBT_IMAGE_BILEVEL) {
        JbtImage* packed = nullptr;
        if (!read_packed_rows(state, stream, width, height, &packed)) return report(state, JBT_ERR_READ);
        if (code == JBT_IMAGE_PACKED) {
            *out = packed;
            return JBT_OK;
        }
        JbtResult r = JbtImage_convert(packed, JBT_IMAGE_BILEVEL, out);
        JbtImage_free(packed);
        return r;
    }
    int elem = element_size(code);
    auto bytes = file_pixels_bytes(width, height, elem);
    if (!bytes || !stream_holds(stream, *bytes)) return report(state, JBT_ERR_READ);
    JbtImage* im = nullptr;
    JbtResult r = make_image(state, code | JBT_IMAGE_UNINIT, width, height, 0, 0, false, &im);
    if (r != JBT_OK) return r;
    // An empty image has no row 0 to read into. Otherwise all rows are read in one go, which needs
    // them to lie back to back from row 0.
    if (*bytes) {
        unsigned char* data = row_of_index(im, 0);
        if (std::fread(data, 1, *bytes, stream) != *bytes) {
            JbtImage_free(im);
            return report(state, JBT_ERR_READ);
        }
        int unit = swap_unit(code);
        // Swapped by number rather than by element, so the count is the byte total divided by the
        // unit.
        if (reversed && unit > 1) swap_elements(data, *bytes / static_cast<size_t>(unit), unit);
    }
    *out = im;
    return JBT_OK;
}

JbtResult JbtImage_loadRaw(uint32_t type, int32_t width, int32_t height, const char* fileName,
                           JbtImage** out, JbtState* state) {
    if (!fileName || !out || !state) return JBT_ERR_ASSERT;
    FILE* f = std::fopen(fileName, "rb");
    if (!f) return report(state, JBT_ERR_FILE);
    JbtImage* im = nullptr;
    JbtResult r = JbtImage_loadRawF(type, width, height, f, &im, state);
    // *out is set only once both the read and the close have succeeded; otherwise the image is
    // released here.
    if (std::fclose(f) != 0 && r == JBT_OK) {
        JbtImage_free(im);
        return report(state, JBT_ERR_READ);
    }
    if (r == JBT_OK) *out = im;
    return r;
}

}  // extern "C"
