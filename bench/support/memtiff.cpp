/*
 * Runs libtiff on a MemTiff in memory in place of a file, to encode, wrap, extract or decode a
 * single strip. open_mem_tiff hands libtiff the callbacks, which find the bytes and the shared
 * position pos through the handle. The writers put the whole image into strip 0, and the two
 * readers take only that strip. The writers close the TIFF before they return f, since libtiff
 * writes out the directory then.
 */
#include "memtiff.h"

#include <algorithm>
#include <cstring>

namespace benchsupport {
namespace {

// Clamped at the end of the data: with 10 bytes, pos 8 and n 4 it gives 2, and past the end 0.
tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t n) {
    auto* f = static_cast<MemTiff*>(h);
    const std::vector<std::uint8_t>& d = f->bytes();
    const std::size_t at = std::min<std::size_t>(f->pos, d.size());
    const std::size_t k = std::min<std::size_t>(std::size_t(n), d.size() - at);
    std::memcpy(buf, d.data() + at, k);
    f->pos += k;
    return tsize_t(k);
}
// Writes inside the data overwrite it, as when libtiff goes back to patch an offset; beyond the
// end the vector grows, zero-filling any gap a seek left.
tsize_t mem_write(thandle_t h, tdata_t buf, tsize_t n) {
    auto* f = static_cast<MemTiff*>(h);
    if (f->pos + std::size_t(n) > f->data.size()) f->data.resize(f->pos + std::size_t(n));
    std::memcpy(f->data.data() + f->pos, buf, std::size_t(n));
    f->pos += toff_t(n);
    return n;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemTiff*>(h);
    f->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? f->pos + off : f->bytes().size() + off;
    return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemTiff*>(h)->bytes().size(); }
// Returning 0 declines the mapping, so libtiff reads through mem_read.
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

}  // namespace

// The handle is f's address, so f must outlive the TIFF and not move while it is open.
TIFF* open_mem_tiff(MemTiff& f, const char* mode) {
    f.pos = 0;
    return TIFFClientOpen("mem", mode, &f, mem_read, mem_write, mem_seek, mem_close, mem_size,
                          mem_map, mem_unmap);
}

MemTiff tiff_encode(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                    std::uint32_t height, int compression) {
    MemTiff f;
    TIFF* t = open_mem_tiff(f, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(pixels.data()), tmsize_t(pixels.size()));
    TIFFClose(t);
    return f;
}

namespace {

TIFF* open_bilevel(MemTiff& f, const BilevelPage& page, int compression) {
    TIFF* t = open_mem_tiff(f, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.height);
    // Min-is-white: a 1 bit is black.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    return t;
}

}  // namespace

MemTiff tiff_encode_bilevel(const BilevelPage& page, int compression) {
    MemTiff f;
    TIFF* t = open_bilevel(f, page, compression);
    TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(page.bits.data()), tmsize_t(page.bits.size()));
    TIFFClose(t);
    return f;
}

MemTiff tiff_wrap_bilevel_strip(const BilevelPage& page, const std::vector<std::uint8_t>& strip,
                                int compression) {
    MemTiff f;
    TIFF* t = open_bilevel(f, page, compression);
    // The bytes are stored as they are, so strip must already be coded in the given compression.
    TIFFWriteRawStrip(t, 0, const_cast<std::uint8_t*>(strip.data()), tmsize_t(strip.size()));
    TIFFClose(t);
    return f;
}

std::vector<std::uint8_t> tiff_raw_strip(MemTiff& f) {
    TIFF* t = open_mem_tiff(f, "r");
    std::vector<std::uint8_t> raw(std::size_t(TIFFRawStripSize(t, 0)));
    TIFFReadRawStrip(t, 0, raw.data(), tmsize_t(raw.size()));
    TIFFClose(t);
    return raw;
}

std::vector<std::uint8_t> tiff_decode_strip(MemTiff& f) {
    TIFF* t = open_mem_tiff(f, "r");
    // The decoded size, worked out from the tags, where tiff_raw_strip asks for the stored one.
    std::vector<std::uint8_t> out(std::size_t(TIFFStripSize(t)));
    TIFFReadEncodedStrip(t, 0, out.data(), tmsize_t(out.size()));
    TIFFClose(t);
    return out;
}

}  // namespace benchsupport
