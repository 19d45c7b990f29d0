// Strip decoding into page rasters: uncompressed rows, CCITT strips through the fax row
// codec and JPEG strips through the raster JPEG decoder, then the raster's conventions
// (1 black in bilevel, 0 black in grey, RGB in colour) by inversion and colour conversion.
// Exports tfxReadPagePixr, the word byte routines and the row inversions the reader and
// writer share; also works out an image's default colour.
//
// A strip's rows are cleared first, so whatever a damaged strip leaves undecoded reads as
// cleared pixels, never as the previous page's bytes.
#include <algorithm>
#include <cstring>

#include "faxcodec.h"
#include "ip_byteorder.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"
#include "rasterjpeg.h"
#include "tfx_lab.h"
#include "tfx_internal.h"
#include "tfxpixr.h"

namespace convpipe::tfx {

// Gives the fax decoder state back to the library's allocator. Clearing the pointer makes a second
// call harmless and lets decode_ccitt allocate a new state later.
void free_decode_state(TfxLibrary* lib, Image& im) noexcept {
    if (im.fax_state) lib->release(im.fax_state, 0, lib->allocUserData);
    im.fax_state = nullptr;
    im.fax_state_bytes = 0;
}

// Works out the default colour once and caches it in the image. A default colour tag comes first,
// then a base colour tag, then a rule by layer number; with none of these the colour stays zero.
// An error returns before the cache is set, so the next call works it out again.
TfxResult image_default_colour(Image& im, std::uint8_t out[3]) {
    if (!im.default_rgb_known) {
        const Tags& t = im.tags;
        std::uint8_t c[3] = {0, 0, 0};
        const auto fill = [&c](std::uint8_t v) { c[0] = c[1] = c[2] = v; };
        const bool bilevel = im.type == TFX_TYPE_BILEVEL || im.type == TFX_TYPE_CMYK1;
        if ((t.present & has_default_colour) && !t.default_colour.empty()) {
            const auto& v = t.default_colour;
            // Samples are bytes: an SLONG a* or b* of CIELab keeps its signed low byte.
            const auto value = [&v](std::size_t i) { return std::uint8_t(i < v.size() ? v[i] : 0); };
            // For bilevel, grey and palette images the type alone decides how the values are read;
            // photometric matters only for the remaining types.
            if (bilevel) {
                fill(std::uint8_t(v[0] & 1));
            } else if (im.type == TFX_TYPE_GREY4) {
                fill(std::uint8_t(v[0] & 15));
            } else if (im.type == TFX_TYPE_GREY8) {
                fill(value(0));
            } else if (im.type == TFX_TYPE_PALETTE4 || im.type == TFX_TYPE_PALETTE8) {
                // An index past the palette is held at its last entry: 20 in a 4-bit palette
                // becomes 15, which reads colormap entries 45 to 47.
                const std::size_t index = std::min<std::size_t>(v[0], im.type == TFX_TYPE_PALETTE4 ? 15 : 255);
                for (std::size_t k = 0; k < 3; ++k) c[k] = im.colormap[3 * index + k];
            } else {
                // A colour given in the image's own space.
                const std::uint8_t samples[3] = {value(0), value(1), value(2)};
                const std::uint16_t pi = t.photometric;
                if (pi == 2) {
                    std::copy(samples, samples + 3, c);
                } else if (pi >= 8 && pi <= 10) {
                    LabRanges ranges = default_itu_ranges();
                    if (pi == 10)
                        if (TfxResult r = itu_ranges(im, ranges)) return r;
                    // Photometric 8, 9 and 10 less 7 give lab_cie, lab_icc and lab_itu. Only 10
                    // needs the image's own ranges, so only there can a bad Decode value fail the
                    // call.
                    lab_colour_to_rgb(pi - 7, ranges, samples, c);
                } else {
                    return TFX_FAIL(TFX_UNSUPPORTED);
                }
            }
        } else if ((t.present & has_base_colour) && !t.base_colour.empty()) {
            const auto& v = t.base_colour;
            if (bilevel) {
                fill(v[0] ? 1 : 0);
            } else {
                const std::uint8_t samples[3] = {std::uint8_t(v[0]), std::uint8_t(v.size() > 1 ? v[1] : 0),
                                                 std::uint8_t(v.size() > 2 ? v[2] : 0)};
                // A base colour is read as ITULab over the default ranges, whatever the image's
                // photometric or Decode values say. Missing second and third values count as 0.
                lab_colour_to_rgb(lab_itu, default_itu_ranges(), samples, c);
            }
        } else if (im.layer % 2 == 1) {
            fill(im.layer == 1 ? 255 : 0);  // background white, foregrounds black
        }
        std::copy(c, c + 3, im.default_rgb);
        im.default_rgb_known = true;
    }
    std::copy(im.default_rgb, im.default_rgb + 3, out);
    return TFX_OK;
}

namespace {

// Where the decoders put a strip. One stride and depth serve all channels, so the code relies on
// the planes of a raster being laid out alike.
struct Channels {
    int count = 0;
    std::uint8_t* rows[3] = {};  // first strip row of each channel
    std::int32_t stride = 0, depth = 0, height = 0;
};

// Bytes of whole 32-bit words that hold a row's width: clearing or inverting less would
// miss pixels, since a word's first pixels sit in its last byte.
std::size_t word_bytes(std::uint32_t width, std::int32_t depth) {
    // Rounds up to a word: 33 one-bit pixels give (33 + 31) / 32 = 2 words, 8 bytes. The product
    // is taken in 64 bits so that a wide row cannot overflow it.
    return std::size_t((std::uint64_t(width) * std::uint64_t(depth) + 31) / 32 * 4);
}

// Reverses the four bytes of a word. Applying it twice restores them, so the same routine serves
// both directions.
void swap_word(std::uint8_t* p) {
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
}

// Reverses the bytes of each word and, with invert, complements every byte of the row, padding
// bits included. invert_rows is the one that stops at the image width.
template <bool invert>
void swap_rows(std::uint8_t* data, std::size_t row_bytes, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint8_t* row = data + r * row_bytes;
        std::size_t i = 0;
        for (; i + 4 <= row_bytes; i += 4) swap_word(row + i);
        // A tail of two or three bytes is reversed as a short word: in a row of 7 bytes, bytes 4
        // and 6 change places and byte 5 stays. A single byte is left alone.
        if (row_bytes - i >= 2) std::swap(row[i], row[row_bytes - 1]);
        if (invert)
            for (std::size_t k = 0; k < row_bytes; ++k) row[k] = std::uint8_t(~row[k]);
    }
}

// Inverts the image area of rows in raster word order: whole words, then only the high
// bits of the last word that the width reaches.
void invert_rows(std::uint8_t* first, std::int32_t stride, std::uint32_t rows, std::uint32_t width,
                 std::int32_t depth) {
    // For 70 one-bit pixels whole is 2 and rest is 6, giving the mask 0xFC000000. The test on rest
    // also avoids a shift by 32, which is undefined.
    const std::uint64_t bits = std::uint64_t(width) * std::uint64_t(depth);
    const std::size_t whole = std::size_t(bits / 32);
    const unsigned rest = unsigned(bits % 32);
    const std::uint32_t rest_mask = rest ? ~std::uint32_t(0) << (32 - rest) : 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* row = first + std::ptrdiff_t(r) * stride;
        // Complementing a full word gives the same bytes in either byte order, so only the partial
        // word has to be assembled.
        for (std::size_t w = 0; w < whole * 4; ++w) row[w] = std::uint8_t(~row[w]);
        if (rest) {
            std::uint8_t* p = row + whole * 4;  // little-endian word
            // The leftmost pixel is the word's highest bit, held in p[3]. Building the value from
            // bytes makes the mask hit the right pixels on a host of any endianness, and pixels
            // beyond the width keep their values.
            std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                              std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
            v ^= rest_mask;
            for (int k = 0; k < 4; ++k) p[k] = std::uint8_t(v >> (8 * k));
        }
    }
}

// Copies file rows into the raster, spreading interleaved samples over three planes when there are
// three channels, and then puts each row into raster word order.
TfxResult copy_uncompressed(const Image& im, const Channels& ch, const std::uint8_t* strip,
                            std::uint32_t bytes, std::uint32_t rows) {
    const std::size_t sample_row = im.row_bytes;
    if (std::size_t(ch.stride) < sample_row) return TFX_FAIL(TFX_BAD_PARAMETER);
    // One file row holds the samples of all channels. With src_row 300 and 1000 bytes, held is 3
    // and the last 100 bytes are ignored; a zero src_row skips the division.
    const std::size_t src_row = sample_row * std::size_t(ch.count);
    // Only whole rows are taken; a short strip leaves the rest cleared and says so.
    const std::uint32_t held =
        src_row ? std::uint32_t(std::min<std::uint64_t>(bytes / src_row, rows)) : rows;
    for (std::uint32_t r = 0; r < held; ++r) {
        const std::uint8_t* src = strip + std::size_t(r) * src_row;
        if (ch.count == 1) {
            std::memcpy(ch.rows[0] + std::ptrdiff_t(r) * ch.stride, src, sample_row);
        } else {
            std::uint8_t* dst[3];
            for (int c = 0; c < 3; ++c) dst[c] = ch.rows[c] + std::ptrdiff_t(r) * ch.stride;
            for (std::size_t x = 0; x < sample_row; ++x)
                for (int c = 0; c < 3; ++c) dst[c][x] = src[3 * x + std::size_t(c)];
        }
        for (int c = 0; c < ch.count; ++c)
            swap_rows<false>(ch.rows[c] + std::ptrdiff_t(r) * ch.stride,
                             std::size_t(ch.stride) / 4 * 4, 1);
    }
    // TFX_MALFORMED does not stop tfxReadPagePixr: it still inverts and converts the rows and
    // reports the code at the end.
    return held < rows ? TFX_FAIL(TFX_MALFORMED) : TFX_OK;
}

// Decodes one fax strip straight into the raster. The decoder works on framed rows, so it is given
// the width plus 32 pixels on each side and a start address inside the left frame.
TfxResult decode_ccitt(IPWState* st, Image& im, std::uint32_t compression, const Channels& ch,
                       const std::uint8_t* strip, std::uint32_t bytes, std::uint32_t width,
                       std::uint32_t rows) {
    TfxLibrary* lib = lib_of(file_of(&im));
    const std::int32_t framed = std::int32_t(width) + 64;
    // The state is allocated for the image's first fax strip and kept for later ones;
    // free_decode_state releases it.
    if (!im.fax_state) {
        std::size_t size = 0;
        if (IPErrorCode e = faxDecoderSize(st, framed, &size)) return TFX_FAIL(TfxResult(e));
        im.fax_state = lib->allocate(size, 0, lib->allocUserData);
        if (!im.fax_state) return TFX_FAIL(TFX_NO_MEMORY);
        im.fax_state_bytes = size;
    }
    auto* dec = static_cast<FaxDecoder*>(im.fax_state);
    std::int32_t two_d = 0, align = FAX_ALIGN_NONE;
    // T.6 is the preset, so the final else branch, which G4 reaches, only has to ask for
    // two-dimensional coding.
    auto decode = faxDecodeT6;
    if (compression == TFX_COMP_CCITT_RLE) {
        align = FAX_ALIGN_BYTE;
        decode = faxDecodeMH;
    } else if (compression == TFX_COMP_G3_1D || compression == TFX_COMP_G3_2D) {
        // Bits 0 and 2 of the T4 options select two-dimensional coding and byte alignment. The tag
        // decides this, not whether the compression code was G3_1D or G3_2D.
        two_d = std::int32_t(im.tags.t4 & 1);
        align = (im.tags.t4 & 4) ? FAX_ALIGN_BYTE : FAX_ALIGN_NONE;
        decode = faxDecodeT4;
    } else {
        two_d = 1;
    }
    // Each strip starts afresh: a new bit stream against an all-white reference row.
    if (IPErrorCode e = faxDecoderInit(st, dec, framed, two_d, align, im.fax_state_bytes))
        return TFX_FAIL(TfxResult(e));
    // Steps back over the 32-pixel left frame, 4 bytes at one bit per pixel, to match the framed
    // width given to the decoder.
    std::uint8_t* framed_start = ch.rows[0] - 4;
    std::size_t left = bytes, offset = 0;
    // The first call starts the strip; each later call passes the continue flags and resumes at
    // the first unread byte.
    for (int call = 0;; ++call) {
        std::int32_t complete = 0, used_up = 0, pct = 0;
        std::size_t used = 0;
        const std::int32_t cont = call ? 1 : 0;
        const IPErrorCode e = decode(st, dec, framed_start, 0, std::int32_t(rows), ch.stride, 0,
                                     strip + offset, left, cont, cont, 1, &complete, &used_up,
                                     &pct, &used);
        // An overflow before the strip is complete means damaged data, not a failed library call,
        // so it becomes TFX_MALFORMED and the rows decoded so far are kept.
        if (e == IPS_BUFFER_OVERFLOW && !complete) return TFX_FAIL(TFX_MALFORMED);
        if (e) return TFX_FAIL(TfxResult(e));
        if (used_up && !complete) return TFX_FAIL(TFX_MALFORMED);
        // Clamping keeps left from wrapping below zero, and with it offset within the strip.
        used = std::min(used, left);
        left -= used;
        offset += used;
        // A call that uses no input ends the loop too, since repeating it with the same bytes
        // could go on for ever.
        if (complete || used_up || left == 0 || used == 0) break;
    }
    return TFX_OK;
}

// A cursor over the strip in memory. It borrows the bytes, which must stay valid until the JPEG
// decoder has finished.
struct MemorySource {
    const std::uint8_t* data;
    std::size_t left;
};

// The JPEG decoder's read callback: hands over at most room bytes, moves the cursor on, and
// returns 0 once the strip is used up.
std::size_t read_memory(IPWState*, void* user, std::uint8_t* buffer, std::size_t room) {
    auto* s = static_cast<MemorySource*>(user);
    const std::size_t n = std::min(room, s->left);
    std::memcpy(buffer, s->data, n);
    s->data += n;
    s->left -= n;
    return n;
}

// Returns true when every row came; the caller clears what did not.
bool decode_jpeg(IPWState* st, const Image& im, std::uint32_t type, const Channels& ch,
                 const std::uint8_t* strip, std::uint32_t bytes, std::uint32_t width, std::uint32_t rows,
                 std::uint32_t& rows_good) {
    rows_good = 0;
    const std::uint16_t pi = im.tags.photometric;
    // A photometric or type that is not handled returns false with rows_good at 0, so the caller
    // clears the whole strip and reports it malformed.
    if (pi != 1 && pi != 2 && pi != 6 && pi != 8 && pi != 9 && pi != 10) return false;
    std::int32_t layout = 0, colour = JDX_OUT_UNCHANGED;
    switch (type) {
    case 2: case 4: case 9: layout = JPEG_LAYOUT_RASTER_NIBBLES, colour = JDX_OUT_GREY; break;
    case 3: case 5: case 10: layout = JPEG_LAYOUT_RASTER_GREY, colour = JDX_OUT_GREY; break;
    // Only photometric 6, YCbCr, asks the decoder for RGB. Other three-channel data arrives
    // unchanged, and Lab samples are converted later by convert_raster.
    case 6: case 7: layout = JPEG_LAYOUT_RASTER_PLANES, colour = pi == 6 ? JDX_OUT_RGB : JDX_OUT_UNCHANGED; break;
    default: return false;
    }
    RasterJpegDecoder dec{};
    // RGB and three-sample ITULab data are stored without the YCbCr transform, which a
    // stream without an Adobe marker would otherwise get.
    dec.dataIsRgb = (pi == 2 || (pi == 10 && im.tags.samples == 3 && type == TFX_TYPE_RGB8)) ? 1 : 0;
    MemorySource src{strip, bytes};
    std::uint32_t w = 0, h = 0;
    std::int32_t comps = 0;
    if (djpegOpen(st, &dec, read_memory, &src, layout, 1.0, colour, &w, &h, &comps)) return false;
    std::uint8_t** arrays[3] = {};
    std::uint32_t batch = 0;
    bool alive = true;  // a failing djpeg call has already destroyed the decompressor
    // The stream's own width is what it decodes: one wider than the rows held would be
    // written past them.
    bool ok = w <= width && comps == ch.count && !djpegSetBuffered(st, &dec, 0) &&
              !djpegAllocRows(st, &dec, 0, arrays) && !djpegRowsPerBatch(st, &dec, &batch) &&
              batch > 0;
    // A batch may bring more rows than the strip has left; those go to a scratch row, so
    // no stale entry of the array points into rows already decoded.
    Vec<std::uint8_t> scratch{LibAlloc<std::uint8_t>(lib_of(file_of(&im)))};
    if (ok) scratch.resize(std::size_t(ch.stride));
    std::uint32_t done = 0;
    while (ok && done < rows) {
        // With 10 rows and a batch of 8, the second round has n = 2: entries 0 and 1 point at rows
        // 8 and 9 and the other six at the scratch row.
        const std::uint32_t n = std::min(batch, rows - done);
        for (std::uint32_t k = 0; k < batch; ++k)
            for (int c = 0; c < ch.count; ++c)
                arrays[c][k] = k < n ? ch.rows[c] + std::ptrdiff_t(done + k) * ch.stride
                                     : scratch.data();
        std::uint32_t got = 0;
        // A failed read leaves nothing to destroy, so alive is cleared as well. A read that brings
        // no rows ends the loop but leaves the decoder to be destroyed below.
        if (djpegReadRows(st, &dec, arrays, &got)) ok = alive = false;
        else if (got == 0) ok = false;
        // Rows sent to scratch are not counted, so done never passes rows. rows_good moves only
        // after a successful read and so marks where the caller starts clearing.
        done += std::min(got, n);
        if (ok) rows_good = done;
    }
    if (arrays[0]) djpegFreeRows(st, &dec, 0, arrays);
    if (ok) {
        // A failure while closing makes the result false even when all rows came; rows_good then
        // equals rows, so the caller clears nothing but still reports malformed data.
        if (djpegClose(st, &dec)) ok = false;
    } else if (alive) {
        djpegDestroy(st, &dec);  // its own rows too, which the decompressor alone does not hold
    }
    return ok && rows_good == rows;
}

}  // namespace
}  // namespace convpipe::tfx

using namespace convpipe::tfx;

// Decodes one strip into the raster from firstRow on: checks the raster, clears the rows, runs the
// decoder for the compression, then applies inversion and colour conversion to the same rows.
// Damaged data yields TFX_MALFORMED with the usable rows kept; other errors return early.
TfxResult tfxReadPagePixr(IPWState* st, TfxImage* image, uint32_t compression, uint32_t type,
                          uint32_t flags, const uint8_t* strip, uint32_t byteCount,
                          uint32_t firstRow, uint32_t width, uint32_t rowCount, Pixr* raster,
                          uint32_t* rowsDone) {
    if (TfxResult r = check_head(image)) return r;
    if (!strip || !raster) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        Image& im = *image;
        Channels ch;
        std::int32_t count = 0, height = 0;
        if (pixrGetChannelCount(st, raster, &count) || pixrGetHeight(st, raster, &height))
            return TFX_FAIL(TFX_BAD_PARAMETER);
        // The two RGB types need a raster of three separate channels; each other type needs
        // exactly one.
        const int want = (type == TFX_TYPE_RGB4 || type == TFX_TYPE_RGB8) ? 3 : 1;
        if (count != want || firstRow >= std::uint32_t(height)) return TFX_FAIL(TFX_BAD_PARAMETER);
        // A last strip may claim more rows than the page has: at height 1000, firstRow 960 and
        // rowCount 64, only 40 rows are handled.
        const std::uint32_t rows = std::min(rowCount, std::uint32_t(height) - firstRow);
        ch.count = count;
        ch.height = height;
        for (int c = 0; c < count; ++c) {
            Pixr* p = nullptr;
            void* origin = nullptr;
            std::int32_t stride = 0, depth = 0, w = 0;
            if (pixrGetChannel(st, raster, c, &p) || pixrGetImageOrigin(st, p, &origin) ||
                pixrGetStride(st, p, &stride) || pixrGetDepth(st, p, &depth) ||
                pixrGetWidth(st, p, &w))
                return TFX_FAIL(TFX_BAD_PARAMETER);
            // Each channel must hold the strip's width in whole words, because the clearing below
            // writes that many bytes from the row's start.
            if (std::uint32_t(w) < width || std::size_t(stride) < word_bytes(width, depth))
                return TFX_FAIL(TFX_BAD_PARAMETER);
            ch.rows[c] = static_cast<std::uint8_t*>(origin) + std::ptrdiff_t(firstRow) * stride;
            ch.stride = stride;
            ch.depth = depth;
        }
        // Planar data into a raster that takes interleaved pixels, or the reverse, cannot
        // be decoded here; refused before any row is touched.
        if (type == TFX_TYPE_RGB8) {
            const bool planar = im.tags.planar == 2;
            if ((flags & TFX_DECODE_PLANES) && planar &&
                (compression == TFX_COMP_NONE || compression == TFX_COMP_JPEG))
                return TFX_FAIL(TFX_UNSUPPORTED);
            if (!(flags & TFX_DECODE_PLANES) && !planar && compression != TFX_COMP_NONE &&
                compression != TFX_COMP_JPEG && compression != TFX_COMP_LZW &&
                compression != TFX_COMP_PACKBITS)
                return TFX_FAIL(TFX_UNSUPPORTED);
        }
        const std::size_t clear = word_bytes(width, ch.depth);
        // LZW rows are neither cleared nor decoded here. What the raster already holds goes on to
        // the inversion and conversion below, so clearing it would wipe the pixels.
        if (compression != TFX_COMP_LZW)
            for (int c = 0; c < count; ++c)
                for (std::uint32_t r = 0; r < rows; ++r)
                    std::memset(ch.rows[c] + std::ptrdiff_t(r) * ch.stride, 0, clear);
        TfxResult result = TFX_OK;
        switch (compression) {
        case TFX_COMP_NONE: result = copy_uncompressed(im, ch, strip, byteCount, rows); break;
        case TFX_COMP_CCITT_RLE: case TFX_COMP_G3_1D: case TFX_COMP_G3_2D: case TFX_COMP_G4:
            result = decode_ccitt(st, im, compression, ch, strip, byteCount, width, rows);
            break;
        case TFX_COMP_JPEG: {
            std::uint32_t good = 0;
            if (!decode_jpeg(st, im, type, ch, strip, byteCount, width, rows, good)) {
                // A failed stream may have written part of a batch; only rows it finished stay.
                for (int c = 0; c < count; ++c)
                    for (std::uint32_t r = good; r < rows; ++r)
                        std::memset(ch.rows[c] + std::ptrdiff_t(r) * ch.stride, 0, clear);
                result = TFX_FAIL(TFX_MALFORMED);
            }
            break;
        }
        case TFX_COMP_LZW: break;
        default: return TFX_FAIL(TFX_UNSUPPORTED);
        }
        // Adds to the caller's counter, which must therefore be initialised. The rows handled are
        // counted even when the decoder reported an error, so this is not a count of good rows.
        if (rowsDone) *rowsDone += rows;
        if (is_error(result) && result != TFX_MALFORMED) return result;
        bool invert = false;
        const std::uint16_t pi = im.tags.photometric;
        if (type >= TFX_TYPE_BILEVEL && type <= TFX_TYPE_GREY8) {
            // Photometric 0 stores white as 0 and the others here store black as 0. With
            // TFX_DECODE_GREY_SENSE the result has black as 0, without it white, so only data of
            // the opposite sense is inverted.
            if (pi == 0) invert = (flags & TFX_DECODE_GREY_SENSE) != 0;
            else if (pi == 1 || pi == 6 || pi == 8 || pi == 9 || pi == 10)
                invert = (flags & TFX_DECODE_GREY_SENSE) == 0;
        }
        const std::uint16_t tiff_compression = im.tags.compression;
        // Conversion depends on the image's compression tag, not on the compression argument, so
        // Lab data under any tag other than 1 or 7 keeps its samples.
        const bool plain_or_jpeg = tiff_compression == 1 || tiff_compression == 7;
        std::uint32_t op = 0;
        if (type == TFX_TYPE_GREY8 && plain_or_jpeg && pi == 10) op = convert_from_itulab;
        if (type == TFX_TYPE_RGB8 && plain_or_jpeg && pi >= 8 && pi <= 10)
            op = pi == 8 ? convert_from_cielab : pi == 9 ? convert_from_icclab : convert_from_itulab;
        if (type == TFX_TYPE_RGB8 && tiff_compression == 6 && pi == 6)
            if (IPErrorCode e = pixrSetColorModel(st, raster, 1)) return TFX_FAIL(TfxResult(e));
        // Inversion and conversion share one operation word. convert_raster inverts first, so the
        // Lab conversion sees samples already in their final sense.
        if (invert) op |= convert_invert;
        if (op) {
            LabRanges ranges = default_itu_ranges();
            // Decode values are read for ITULab alone, so a bad range cannot fail an image that
            // does not use it.
            if ((op & convert_kind_mask) == convert_from_itulab)
                if (TfxResult r = itu_ranges(im, ranges)) return r;
            if (TfxResult r = convert_raster(st, lib_of(file_of(&im)), ranges, raster, op, firstRow, rows))
                return r;
        }
        return result;
    });
}

void pixrSwapWordBytes(uint8_t* data, size_t rowBytes, size_t rows) {
    if (data) swap_rows<false>(data, rowBytes, rows);
}

// Does both steps in one pass over the rows. Bits past the image width are inverted too, so a
// caller that needs clean padding must use pixrInvertRows.
void pixrSwapInvertWordBytes(uint8_t* data, size_t rowBytes, size_t rows) {
    if (data) swap_rows<true>(data, rowBytes, rows);
}

// Inverts rows of a one-channel raster in place, up to its width. The first failing check skips
// the rest, and its code is reported and returned.
IPErrorCode pixrInvertRows(IPWState* st, Pixr* raster, int32_t firstRow, int32_t rowCount) {
    std::int32_t count = 0, width = 0, height = 0, depth = 0, stride = 0;
    void* origin = nullptr;
    IPErrorCode e = pixrGetChannelCount(st, raster, &count);
    if (!e && count != 1) e = IPS_BAD_PARAMETER;
    if (!e) e = pixrGetWidth(st, raster, &width);
    if (!e) e = pixrGetHeight(st, raster, &height);
    if (!e) e = pixrGetDepth(st, raster, &depth);
    if (!e) e = pixrGetStride(st, raster, &stride);
    if (!e) e = pixrGetImageOrigin(st, raster, &origin);
    if (!e && (firstRow < 0 || rowCount < 0)) e = IPS_BAD_PARAMETER;
    if (e) {
        ipwReportError(st, "tfx_pixr.cpp", __LINE__, e);
        return e;
    }
    // Starting below the last row is not an error and changes nothing. Otherwise the count is cut:
    // height 100, firstRow 90 and rowCount 20 leave 10 rows.
    if (firstRow >= height) return 0;
    const std::int32_t rows = std::min(rowCount, height - firstRow);
    invert_rows(static_cast<std::uint8_t*>(origin) + std::ptrdiff_t(firstRow) * stride, stride,
                std::uint32_t(rows), std::uint32_t(width), depth);
    return 0;
}

namespace {

// Frees a destination this call made unless it is handed over.
struct MadeRaster {
    // owned is true only for a raster created by this call, so a destination the caller supplied
    // survives a failure.
    IPWState* st;
    Pixr** raster;
    bool owned;
    ~MadeRaster() {
        if (owned) pixrDestroy(st, raster);
    }
};

// Inverts one channel's rows in place when both rasters are the same, otherwise by a raster
// operation that copies the complement. Negative row numbers must already have been refused by the
// caller.
IPErrorCode invert_channel_into(IPWState* st, Pixr* source, Pixr* dest, int32_t first_row, int32_t row_count) {
    if (source == dest) return pixrInvertRows(st, source, first_row, row_count);
    std::int32_t width = 0, height = 0;
    IPErrorCode e = pixrGetWidth(st, source, &width);
    if (!e) e = pixrGetHeight(st, source, &height);
    if (e || first_row >= height) return e;
    const std::int32_t rows = std::min(row_count, height - first_row);
    return pixrRasterOp(st, 0, first_row, source, RASTEROP_NOT_SRC, 0, first_row, width, rows, dest);
}

}  // namespace

// Writes inverted rows into *dest, which is reused or created to match the source, or may be the
// source itself. Only the chosen rows are written by the inversion; a raster made here is
// destroyed if a later step fails.
IPErrorCode pixrInvertRowsInto(IPWState* st, Pixr* source, Pixr** dest, int32_t firstRow, int32_t rowCount) {
    IPErrorCode e = dest ? IPS_OK : IPW_NULL_POINTER;
    if (!e && (firstRow < 0 || rowCount < 0)) e = IPS_BAD_PARAMETER;
    if (!e)
        e = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8,
                         PIXR_GENERAL_CHANNELS, PIXR_FRAME_32);
    std::int32_t grow_x = 0, grow_y = 0, created = 0;
    // Working in place needs no destination raster, so created stays 0 and the guard below owns
    // nothing.
    if (!e && *dest != source) e = pixrReuseOrCreateLikeClearFrame(st, source, dest, &grow_x, &grow_y, &created);
    if (e) {
        ipwReportError(st, "tfx_pixr.cpp", __LINE__, e);
        return e;
    }
    MadeRaster made{st, dest, created == 1};
    std::int32_t count = 0;
    e = pixrGetChannelCount(st, source, &count);
    for (std::int32_t c = 0; !e && c < count; ++c) {
        Pixr* from = source;
        Pixr* to = *dest;
        // A raster of several channels is handled one channel at a time, since pixrInvertRows
        // accepts only one; a single-channel raster is passed on directly.
        if (count > 1) {
            e = pixrGetChannel(st, source, c, &from);
            if (!e) e = pixrGetChannel(st, *dest, c, &to);
        }
        if (!e) e = invert_channel_into(st, from, to, firstRow, rowCount);
    }
    // A reused destination larger than the source keeps no stale pixels beside the copy.
    if (!e && *dest != source) e = pixrClearFrameMargin(st, *dest, grow_x, grow_y);
    if (e) {
        ipwReportError(st, "tfx_pixr.cpp", __LINE__, e);
        return e;
    }
    // Must stay after the last step that can fail: from here on the raster belongs to the caller,
    // and the guard no longer destroys it.
    made.owned = false;
    return 0;
}
