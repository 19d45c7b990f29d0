// Raster rows into the strips of an image being written: the rows are gathered in a strip
// raster of the image's strip height, prepared (inverted to the written photometric sense,
// converted from sRGB to the Lab encoding written, interleaved) and coded uncompressed, as
// modified Huffman, T.4, T.6 (through the fax row codec) or baseline JPEG (through the
// raster JPEG encoder). Exports tfxWritePixr.
//
// The coded bytes of a strip build up in the image's output buffer, kept between strips
// and grown as a coder asks for room; each full strip goes to the writer's strip writing.
#include <algorithm>
#include <cstring>

#include "faxcodec.h"
#include "rasterjpeg.h"
#include "tfx_lab.h"
#include "tfx_write.h"
#include "tfxpixr.h"

namespace convpipe::tfx {
namespace {

// The starting size of the output buffer and also the least it grows by when the fax coder runs
// out of room.
constexpr std::size_t min_buffer_bytes = 4000;

struct RasterShape {
    std::int32_t channels = 1, depth = 1, colour_model = 5;
};

// The strip raster of a type; false for the types this coder has no raster for.
bool raster_shape(std::uint32_t type, RasterShape& out) {
    // Types left out here cannot be written from rows, because create_strip_raster refuses them,
    // even where code_jpeg has a layout for them.
    switch (type) {
    case 1: out = {1, 1, 5}; return true;
    case 2: case 4: out = {1, 4, 5}; return true;
    case 3: case 5: out = {1, 8, 5}; return true;
    case 7: out = {3, 8, 1}; return true;
    default: return false;
    }
}

struct Planes {
    int count = 0;
    std::uint8_t* rows[3] = {};  // image-area row 0 of each channel
    std::int32_t stride = 0;
};

// A raster of one channel is used directly, without asking for a channel of it. There is one
// stride for all channels, the last one read, so the channels of a raster must share it. The
// pointers refer to the raster's own memory, so later changes to it show through them.
TfxResult planes_of(IPWState* st, Pixr* raster, Planes& out) {
    std::int32_t n = 0;
    if (pixrGetChannelCount(st, raster, &n)) return TFX_FAIL(TFX_BAD_PARAMETER);
    out.count = n;
    for (std::int32_t c = 0; c < n && c < 3; ++c) {
        Pixr* ch = raster;
        if (n > 1 && pixrGetChannel(st, raster, c, &ch)) return TFX_FAIL(TFX_BAD_PARAMETER);
        void* origin = nullptr;
        if (pixrGetImageOrigin(st, ch, &origin) || pixrGetStride(st, ch, &out.stride)) return TFX_FAIL(TFX_BAD_PARAMETER);
        out.rows[c] = static_cast<std::uint8_t*>(origin);
    }
    return TFX_OK;
}

TfxResult ensure_room(Vec<std::uint8_t>& out, std::size_t want) {
    // The buffer only grows, so its size says nothing about the coded bytes, which the coders
    // report separately in length. Lack of memory comes out of resize as an exception, not as a
    // result.
    if (out.size() < want) out.resize(want);
    return TFX_OK;
}

// The sample preparation: whether the raster's rows are inverted before coding (its 1 is
// black for bilevel rasters, 0 for grey ones with TFX_BEGIN_BLACK_IS_ZERO).
bool inverts(const Image& im) {
    if (im.type < 1 || im.type > 3) return false;
    const std::uint16_t p = photometric_of(im);
    const bool black_zero = (im.w->begin_flags & TFX_BEGIN_BLACK_IS_ZERO) != 0;
    // Photometric 0 means that 0 is white. A bilevel raster, where 1 is black, already agrees with
    // that and is inverted only when the caller declared black as zero. For the other listed
    // senses it is the other way round.
    if (p == 0) return black_zero;
    return (p == 1 || p == 6 || p == 8 || p == 9 || p == 10) && !black_zero;
}

// The Lab encoding an image's rows are converted to before coding (0: none): three-sample
// rows uncompressed or JPEG in a Lab colour space, and uncompressed grey written as ITULab.
int lab_conversion(const Image& im) {
    const std::uint32_t cs = im.colour_space;
    const int kind = cs == TFX_CS_CIELAB ? lab_cie : cs == TFX_CS_ICCLAB ? lab_icc : cs == TFX_CS_ITULAB ? lab_itu : 0;
    // Grey rows depend on the photometric value alone and not on the colour space, and they are
    // converted only when uncompressed.
    if (im.type == 7) return (im.compression == 1 || im.compression == 32) ? kind : 0;
    return im.type == 3 && im.compression == 1 && photometric_of(im) == 10 ? lab_itu : 0;
}

// T.42's ranges, or those of the image's Decode values (numerator, denominator pairs).
LabRanges write_ranges(const Image& im) {
    LabRanges r = default_itu_ranges();
    const Vec<std::uint32_t>& d = im.w->decode;
    // Fewer than six pairs cannot give all three ranges, so the defaults are used.
    if (!(im.w->set & set_decode) || d.size() < 12) return r;
    double* slots[6] = {&r.l_min, &r.l_max, &r.a_min, &r.a_max, &r.b_min, &r.b_max};
    for (int k = 0; k < 6; ++k) {
        // The numbers are stored unsigned but read as signed: 4294967211 over 1 gives -85. A pair
        // with denominator 0 leaves that one bound at its default.
        const std::int32_t num = std::int32_t(d[std::size_t(2 * k)]), den = std::int32_t(d[std::size_t(2 * k + 1)]);
        if (den != 0) *slots[k] = double(num) / den;
    }
    // One empty or reversed range discards all six values, so given and default bounds are not
    // mixed in that case.
    if (r.l_min >= r.l_max || r.a_min >= r.a_max || r.b_min >= r.b_max) return default_itu_ranges();
    return r;
}

TfxResult code_none(const Image& im, const Planes& pl, std::uint32_t rows, Vec<std::uint8_t>& out,
                    std::size_t& length) {
    const std::size_t row_bytes = im.row_bytes;
    if (std::size_t(pl.stride) < row_bytes) return TFX_FAIL(TFX_BAD_PARAMETER);
    const std::size_t total = row_bytes * std::size_t(pl.count) * rows;
    if (TfxResult r = ensure_room(out, total)) return r;
    std::uint8_t* dst = out.data();
    // Whole 32-bit words are copied because the byte order is turned word by word. A row of 5
    // bytes needs 8, as its fifth byte may sit at the far end of the second word. Only row_bytes
    // of them reach the output.
    const std::size_t word_bytes = (row_bytes + 3) / 4 * 4;
    Vec<std::uint8_t> tmp(word_bytes, 0, LibAlloc<std::uint8_t>(im.page->file->stream->lib));
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (int c = 0; c < pl.count; ++c) {
            std::memcpy(tmp.data(), pl.rows[c] + std::ptrdiff_t(r) * pl.stride, word_bytes);
            pixrSwapWordBytes(tmp.data(), word_bytes, 1);  // raster words to file byte order
            if (pl.count == 1) {
                std::memcpy(dst, tmp.data(), row_bytes);
            } else {
                // Contiguous samples (PlanarConfiguration 1): R, G, B of each pixel.
                for (std::size_t x = 0; x < row_bytes; ++x) dst[3 * x + std::size_t(c)] = tmp[x];
            }
            if (pl.count == 1) dst += row_bytes;
        }
        // Each channel has filled every third byte of the same stretch, so the output moves on
        // only when the row has all its channels.
        if (pl.count > 1) dst += row_bytes * std::size_t(pl.count);
    }
    length = total;
    return TFX_OK;
}

TfxResult code_fax(IPWState* st, Image& im, const Planes& pl, std::uint32_t rows, Vec<std::uint8_t>& out,
                   std::size_t& length) {
    TfxLibrary* lib = im.page->file->stream->lib;
    // The coder works on rows that include the raster's frame, 32 pixels on each side, so a width
    // of 1728 is coded as 1792.
    const std::int32_t framed = std::int32_t(im.width) + 64;
    // The coder's state is allocated for the first strip and kept with the image. Its size depends
    // on the framed width, which is the same for all strips, while faxEncoderInit below starts
    // each strip afresh.
    if (!im.fax_state) {
        std::size_t size = 0;
        if (IPErrorCode e = faxEncoderSize(st, framed, &size)) return TFX_FAIL(TfxResult(e));
        im.fax_state = lib->allocate(size, 0, lib->allocUserData);
        if (!im.fax_state) return TFX_FAIL(TFX_NO_MEMORY);
        im.fax_state_bytes = size;
    }
    auto* enc = static_cast<FaxEncoder*>(im.fax_state);
    const std::uint32_t c = im.compression;
    // The K factor of T.4 two-dimensional coding, which sets how often a row is coded on its own:
    // 4 at 300 dots per inch, 2 at 150 and below.
    const std::int32_t k = im.xres > 150 ? 4 : 2;
    std::int32_t two_d = 0, align = FAX_ALIGN_NONE, kk = k;
    // Modified Huffman rows start on byte boundaries and are one-dimensional. T.4 is
    // two-dimensional if the coding says so or bit 0 of the T.4 options is set, and T.6 is so by
    // definition.
    if (c == TFX_COMP_CCITT_RLE) {
        align = FAX_ALIGN_BYTE;
        kk = 0;
    } else if (c == TFX_COMP_G3_1D || c == TFX_COMP_G3_2D) {
        two_d = (c == TFX_COMP_G3_2D || ((im.w->set & set_t4) && (im.w->t4 & 1))) ? 1 : 0;
    } else {
        two_d = 1;
    }
    if (IPErrorCode e = faxEncoderInit(st, enc, framed, two_d, kk, align, im.fax_state_bytes))
        return TFX_FAIL(TfxResult(e));
    const std::uint8_t* framed_rows = pl.rows[0] - 4;  // the 32-pixel frame on the left
    if (out.size() < min_buffer_bytes) out.resize(min_buffer_bytes);
    std::size_t used = 0;
    // The buffer grows by the share of rows still to come, so a page needs few steps.
    auto grow = [&](std::int32_t pct) {
        const std::size_t cap = out.size();
        // At 50 percent a buffer of 4000 bytes becomes 4000 * 110 / 50 = 8800. At 0 percent the
        // division is avoided and it becomes 8400. At 100 percent the sum gives 4400, which the
        // minimum step below raises to 8000.
        const std::size_t next = (pct >= 1 && pct <= 100) ? cap * 110 / std::size_t(pct) : cap * std::size_t(210 - std::clamp(pct, 0, 100)) / 100;
        out.resize(std::max(next, cap + min_buffer_bytes));
    };
    // The first call starts the strip, and later ones tell the coder to continue where the full
    // buffer stopped it. The row arguments therefore stay the same, and only the output position
    // moves. out.data() is taken anew each time because growing may move the buffer.
    for (int call = 0;; ++call) {
        std::int32_t complete = 0, full = 0, pct = 0;
        std::size_t wrote = 0;
        const std::int32_t cont = call ? 1 : 0;
        IPErrorCode e;
        if (c == TFX_COMP_CCITT_RLE)
            e = faxEncodeMH(st, enc, framed_rows, framed, 0, std::int32_t(rows), pl.stride, out.data() + used,
                            out.size() - used, cont, cont, 1, &complete, &full, &pct, &wrote);
        else if (c == TFX_COMP_G4)
            e = faxEncodeT6(st, enc, framed_rows, framed, 0, std::int32_t(rows), pl.stride, out.data() + used,
                            out.size() - used, cont, cont, &complete, &full, &pct, &wrote);
        else
            e = faxEncodeT4(st, enc, framed_rows, framed, 0, std::int32_t(rows), pl.stride, out.data() + used,
                            out.size() - used, cont, cont, &complete, &full, &pct, &wrote);
        if (e) return TFX_FAIL(TfxResult(e));
        used += wrote;
        if (complete) break;
        // Neither finished, full nor moving forward: another round would go no further, so the
        // loop is given up.
        if (!full && wrote == 0) return TFX_FAIL(TFX_MISSING_DATA);
        grow(pct);
    }
    // Runs a closing step until it has enough room. Bytes written before an overflow are counted,
    // so the next try continues behind them.
    auto finish = [&](auto&& stage) -> TfxResult {
        while (true) {
            if (out.size() - used < 10) grow(100);
            std::size_t wrote = 0;
            const IPErrorCode e = stage(out.data() + used, out.size() - used, &wrote);
            used += wrote;
            if (e == IPS_BUFFER_OVERFLOW) {
                grow(100);
                continue;
            }
            if (e) return TFX_FAIL(TfxResult(e));
            return TFX_OK;
        }
    };
    if (c == TFX_COMP_G4) {
        // One EOL ends the T.6 data: no fill bits, no tag bit.
        if (TfxResult r = finish([&](std::uint8_t* o, std::size_t room, std::size_t* w) {
                return faxEncodeEOL(st, enc, 2, 0, o, room, w);
            }))
            return r;
    }
    // Writes out what the coder still holds, for all the fax codings. It has to be the last step,
    // or the strip would lack its final bits.
    if (TfxResult r = finish([&](std::uint8_t* o, std::size_t room, std::size_t* w) {
            return faxEncodeFlush(st, enc, o, room, w);
        }))
        return r;
    length = used;
    return TFX_OK;
}

struct JpegSink {
    Vec<std::uint8_t>* out;
    std::size_t used;
};

// Receives the JPEG encoder's output. With 1000 bytes used and 500 arriving, the buffer grows to
// 1800. Lack of memory is answered with 0 bytes taken, so that no exception passes through the
// encoder.
std::size_t jpeg_append(IPWState*, void* user, const std::uint8_t* buffer, std::size_t count) {
    auto* s = static_cast<JpegSink*>(user);
    if (s->out->size() - s->used < count) {
        // Grow by a fifth beyond what is needed.
        try {
            s->out->resize((s->used + count) * 120 / 100);
        } catch (...) {
            return 0;
        }
    }
    std::memcpy(s->out->data() + s->used, buffer, count);
    s->used += count;
    return count;
}

TfxResult code_jpeg(IPWState* st, Image& im, const Planes& pl, std::uint32_t rows, Vec<std::uint8_t>& out,
                    std::size_t& length) {
    std::int32_t layout = 0;
    switch (im.type) {
    case 6: case 7: layout = JPEG_LAYOUT_RASTER_PLANES; break;
    case 3: case 5: case 10: layout = JPEG_LAYOUT_RASTER_GREY; break;
    case 2: case 4: case 8: case 9: layout = JPEG_LAYOUT_RASTER_NIBBLES; break;
    default: return TFX_FAIL(TFX_BAD_PARAMETER);
    }
    TfxLibrary* lib = im.page->file->stream->lib;
    JpegSink sink{&out, 0};
    // Three samples are turned into YCbCr only where the file says YCbCr; RGB and the Lab
    // spaces keep their samples unsubsampled, as TIFF readers expect of those photometrics.
    const std::int32_t colour = pl.count == 3 && photometric_of(im) != 6 ? std::int32_t(JCS_UNKNOWN) : -1;
    // Profile C and old-style JPEG take baseline JPEG only: never the progressive flag.
    RasterJpegEncoder enc{};
    if (IPErrorCode e = cjpegOpen(st, &enc, im.width, rows, colour, pl.count, std::int32_t(im.w->quality), nullptr,
                                  nullptr, 0, std::int32_t(im.xres), std::int32_t(im.yres), 0, jpeg_append, &sink,
                                  nullptr, layout))
        return TFX_FAIL(TfxResult(e));
    std::uint32_t batch = 0;
    // From here on each error closes the encoder before returning. A batch of 0 rows is an error,
    // since the loop below could not advance.
    if (IPErrorCode e = cjpegRowsPerBatch(st, &enc, &batch); e || batch == 0) {
        cjpegClose(st, &enc);
        return TFX_FAIL(e ? TfxResult(e) : TFX_MISSING_DATA);
    }
    // One vector serves as three lists of row pointers. With a batch of 8 it has 24, and the
    // second channel's begin at 8.
    Vec<std::uint8_t*> pointers(std::size_t(batch) * 3, nullptr, LibAlloc<std::uint8_t*>(lib));
    std::uint8_t** per_channel[3] = {pointers.data(), pointers.data() + batch, pointers.data() + 2 * batch};
    for (std::uint32_t row = 0; row < rows;) {
        // 20 rows in batches of 8 go as 8, 8 and 4. row moves on by what the encoder says it took,
        // so rows it left are offered again.
        const std::uint32_t n = std::min(batch, rows - row);
        for (int c = 0; c < pl.count; ++c)
            for (std::uint32_t i = 0; i < n; ++i) per_channel[c][i] = pl.rows[c] + std::ptrdiff_t(row + i) * pl.stride;
        std::uint32_t went = 0;
        if (IPErrorCode e = cjpegWriteRows(st, &enc, per_channel, &went)) {
            cjpegClose(st, &enc);
            return TFX_FAIL(TfxResult(e));
        }
        if (went == 0) {
            cjpegClose(st, &enc);
            return TFX_FAIL(TFX_MISSING_DATA);
        }
        row += went;
    }
    // The length is read only after closing, because finishing a JPEG stream can still send bytes
    // through jpeg_append.
    if (IPErrorCode e = cjpegClose(st, &enc)) return TFX_FAIL(TfxResult(e));
    length = sink.used;
    return TFX_OK;
}

// Codes rows [0, rows) of the strip raster into the image's output buffer.
TfxResult tfxCodeStrip(IPWState* st, Image& im, Pixr* raster, std::uint32_t rows, std::size_t& length) {
    length = 0;
    Planes pl;
    if (TfxResult r = planes_of(st, raster, pl)) return r;
    // Three-channel rows are written with their samples side by side, so an image that asks for
    // separate planes is refused.
    if (im.type == 7 && (im.w->set & set_planar) && im.w->planar == 2) return TFX_FAIL(TFX_UNSUPPORTED);
    // Inversion and Lab conversion change the raster itself, in this order. A raster must
    // therefore be coded once per filling, which write_rows keeps to by flushing and then
    // refilling it.
    if (inverts(im))
        if (IPErrorCode e = pixrInvertRows(st, raster, 0, std::int32_t(rows))) return TFX_FAIL(TfxResult(e));
    if (const int kind = lab_conversion(im))
        rgb_rows_to_lab(kind, write_ranges(im), pl.rows, pl.count, pl.stride, rows, im.width);
    Vec<std::uint8_t>& out = im.w->out;
    switch (im.compression) {
    case TFX_COMP_NONE: return code_none(im, pl, rows, out, length);
    case TFX_COMP_CCITT_RLE: case TFX_COMP_G3_1D: case TFX_COMP_G3_2D: case TFX_COMP_G4:
        if (im.type != 1) return TFX_FAIL(TFX_UNSUPPORTED);
        return code_fax(st, im, pl, rows, out, length);
    case TFX_COMP_JPEG: return code_jpeg(st, im, pl, rows, out, length);
    default: return TFX_FAIL(TFX_UNSUPPORTED);  // other codings are only copied
    }
}

TfxResult create_strip_raster(IPWState* st, Image& im, std::uint32_t height) {
    RasterShape shape;
    if (!raster_shape(im.type, shape)) return TFX_FAIL(TFX_UNSUPPORTED);
    // Leaves room for the 64 frame pixels that code_fax adds to the width.
    if (im.width > INT32_MAX - 64 || height > INT32_MAX) return TFX_FAIL(TFX_BAD_PARAMETER);
    // Resolutions are 16.16 fixed-point numbers, so 300 becomes 19660800. The cap at 32767 keeps
    // the shifted value within 32 signed bits.
    const std::int32_t xres = std::int32_t(std::min<std::uint32_t>(im.xres, 0x7FFF)) << 16;
    const std::int32_t yres = std::int32_t(std::min<std::uint32_t>(im.yres, 0x7FFF)) << 16;
    if (IPErrorCode e = pixrCreate(st, std::int32_t(im.width), std::int32_t(height), shape.depth, xres, yres, 32,
                                   shape.channels, shape.colour_model, nullptr, &im.raster))
        return TFX_FAIL(e == 1 ? TFX_NO_MEMORY : TfxResult(e));
    return TFX_OK;
}

// Codes the gathered rows and writes them as the strip at strip_first.
TfxResult flush_strip(IPWState* st, Image& im) {
    WriteImage& w = *im.w;
    std::size_t length = 0;
    if (TfxResult r = tfxCodeStrip(st, im, im.raster, w.strip_rows, length)) return r;
    // A strip's byte count is a 32-bit number in write_strip, so a longer one must not be cut down
    // silently.
    if (length > UINT32_MAX) return TFX_FAIL(TFX_UNSUPPORTED);
    if (TfxResult r = write_strip(im, w.strip_first, w.strip_rows, w.out.data(), std::uint32_t(length))) return r;
    // The next strip starts only after this one has been written. On failure the counters still
    // describe the unwritten strip.
    w.strip_first += w.strip_rows;
    w.strip_rows = 0;
    return TFX_OK;
}

TfxResult write_rows(IPWState* st, Image& im, const std::uint8_t* const* channels, std::int32_t stride,
                     std::uint32_t& source_row, std::uint32_t count, std::uint32_t image_row,
                     std::uint32_t& taken) {
    WriteImage& w = *im.w;
    RasterShape shape;
    if (!raster_shape(im.type, shape)) return TFX_FAIL(TFX_UNSUPPORTED);
    if (image_row >= im.height) return TFX_FAIL(TFX_BAD_PARAMETER);
    // With 100 rows in the image, 20 rows offered at row 90 are cut to 10. The check above keeps
    // the subtraction from wrapping.
    count = std::min(count, im.height - image_row);
    const std::size_t copy_bytes = (std::size_t(im.row_bytes) + 3) / 4 * 4;
    // Rows are copied in whole words, so the caller's rows must be padded to them: rows of 5 bytes
    // need a stride of at least 8.
    if (stride < 0 || std::size_t(stride) < copy_bytes) return TFX_FAIL(TFX_BAD_PARAMETER);
    if (w.out.size() < min_buffer_bytes) w.out.resize(min_buffer_bytes);
    while (taken < count) {
        // Rows must come in order and without gaps. The next one has to follow directly on those
        // written and those waiting in the raster.
        if (image_row + taken != w.strip_first + w.strip_rows) return TFX_FAIL(TFX_WRONG_SEQUENCE);
        // Without a strip height, the rows of this call make up one strip. Otherwise the last
        // strip is shortened to the image: with 1000 rows in strips of 300, the one at 900 gets
        // 100.
        std::uint32_t strip_height = im.rows_per_strip ? im.rows_per_strip : count - taken;
        strip_height = std::min(strip_height, im.height - w.strip_first);
        // Made once and reused for later strips, none of which is higher than the first. Without a
        // strip height it is as high as the image, because a later call may bring more rows than
        // this one.
        if (!im.raster) {
            if (TfxResult r = create_strip_raster(st, im, im.rows_per_strip ? strip_height : im.height)) return r;
        }
        Planes pl;
        if (TfxResult r = planes_of(st, im.raster, pl)) return r;
        if (std::size_t(pl.stride) < copy_bytes) return TFX_FAIL(TFX_BAD_PARAMETER);
        const std::uint32_t n = std::min(strip_height - w.strip_rows, count - taken);
        for (int c = 0; c < pl.count; ++c) {
            if (!channels[c]) return TFX_FAIL(TFX_BAD_PARAMETER);
            for (std::uint32_t r = 0; r < n; ++r)
                std::memcpy(pl.rows[c] + std::ptrdiff_t(w.strip_rows + r) * pl.stride,
                            channels[c] + std::ptrdiff_t(source_row + r) * stride, copy_bytes);
        }
        // Updated before flushing, since flush_strip codes exactly strip_rows rows. Rows left in
        // an unfinished strip wait there for the next call.
        w.strip_rows += n;
        taken += n;
        source_row += n;
        if (w.strip_rows == strip_height || w.strip_first + w.strip_rows >= im.height || im.rows_per_strip == 0)
            if (TfxResult r = flush_strip(st, im)) return r;
    }
    return TFX_OK;
}

}  // namespace
}  // namespace convpipe::tfx

using namespace convpipe::tfx;

extern "C" {

// Takes rows for an image begun without raw mode. On return firstSourceRow has moved past the rows
// used and rowsTaken holds their number, so the caller can carry on from there.
TfxResult tfxWritePixr(TfxImage* image, const uint8_t* const* channels, int32_t strideBytes,
                       uint32_t* firstSourceRow, uint32_t rowCount, uint32_t firstImageRow, uint32_t* rowsTaken) {
    if (rowsTaken) *rowsTaken = 0;
    if (TfxResult r = check_head(image)) return r;
    if (image->kind != Kind::image || !image->w) return TFX_FAIL(TFX_BAD_PARAMETER);
    if (!(image->state & image_writing) || (image->w->begin_flags & TFX_BEGIN_RAW)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    if (!channels || !firstSourceRow || !rowsTaken) return TFX_FAIL(TFX_BAD_PARAMETER);
    TfxLibrary* lib = image->page->file->stream->lib;
    IPWState* st = lib->ipwState;
    if (!st) return TFX_FAIL(TFX_MISSING_DATA);
    // Rows starting below the image are no error: the call succeeds and takes none.
    if (firstImageRow >= image->height) return TFX_OK;
    return guard([&]() -> TfxResult {
        // The counts are kept locally and handed back even when write_rows returns an error. If it
        // throws instead, the caller's source row is unchanged and rowsTaken stays 0.
        std::uint32_t source = *firstSourceRow, taken = 0;
        const TfxResult r = write_rows(st, *image, channels, strideBytes, source, rowCount, firstImageRow, taken);
        *firstSourceRow = source;
        *rowsTaken = taken;
        return r;
    });
}

}  // extern "C"
