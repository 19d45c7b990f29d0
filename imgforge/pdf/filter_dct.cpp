// The DCTDecode codec over libjpeg (through codecs/jpeglib_glue.h), driven chunk by chunk.
// Decoding, libjpeg reads the bytes it left unconsumed (the carry) joined with the current
// input chunk and suspends at their end. Coding, libjpeg writes into the step's output
// area and past its end into the destination's spill, which the next step hands out
// first, so the coder never suspends mid-unit.
//
// Exports PDFInitJpegCodec.
#include <algorithm>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "codecs/jpeglib_glue.h"
#include "core/memory.h"
#include "pdf/codec.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

enum Phase : int32_t { header = 0, header_again = 1, rows = 2, finish = 3, starting = 4, done = 6, failed = 7 };

struct DctCodec {
    PDFCodec head;
    int32_t width, height, components;
    int32_t space;  // J_COLOR_SPACE; with keep_space the file's own when decoding
    int32_t keep_space;
    int32_t phase;
    int32_t created;  // the libjpeg object exists
    jpegglue::ErrorManager err;
    jpeg_compress_struct comp;
    jpeg_decompress_struct dec;
    jpegglue::SuspendingSource src;
    jpegglue::MemoryDestination dst;  // its spill: coded bytes past the step's output
    std::size_t row_bytes;
    jpegglue::Bytes row;    // a row split across chunks (coding) or not fitting the output (decoding)
    jpegglue::Bytes carry;  // unconsumed input (decoding)
    int32_t from_carry;     // the source presents the carry, not the chunk
};

// Runs a libjpeg call behind the codec's recovery point; false when libjpeg failed.
template <class Call>
bool guarded(DctCodec& c, Call&& call) {
    if (c.head.encode) return jpegglue::run(c.err, c.comp, static_cast<Call&&>(call));
    return jpegglue::run(c.err, c.dec, static_cast<Call&&>(call));
}

// ---- source (decoding)

// libjpeg restarts an unfinished unit from next_input_byte after a suspension, which holds
// only within one buffer; so the source presents one buffer a call: the carry with the
// step's chunk joined behind it, or the chunk alone. False without memory.
bool present(DctCodec& c, Step& st) {
    const std::size_t n = std::size_t(st.in_end - st.in);
    if (c.carry.unread() > 0) {
        if (!c.carry.append(st.in, n)) return false;
        st.in = st.in_end;
        c.from_carry = 1;
        jpegglue::present(c.src, c.carry.data + c.carry.start, c.carry.unread(), st.last());
    } else {
        c.from_carry = 0;
        jpegglue::present(c.src, st.in, n, st.last());
    }
    return true;
}

// After a libjpeg call: next_input_byte is where it stopped (or, after a suspension, where
// it will restart); what follows in the chunk moves into the carry after a suspension.
bool collect(DctCodec& c, Step& st) {
    const JOCTET* p = c.src.pub.next_input_byte;
    if (c.src.at_eoi) {
        c.carry.clear();
        st.in = st.in_end;
        return true;
    }
    if (c.from_carry) {
        c.carry.start = std::size_t(p - c.carry.data);
        if (c.carry.unread() == 0) c.carry.clear();
        return true;
    }
    st.in = p;
    if (!c.src.suspended) return true;
    const bool ok = c.carry.append(st.in, std::size_t(st.in_end - st.in));
    st.in = st.in_end;
    return ok;
}

// ---- destination (coding): the step's output, then the spill

// ---- steps

// Hands out what of b fits into the step's output.
void hand_out(jpegglue::Bytes& b, Step& st) {
    st.out += b.take(st.out, st.room());
}

int failure(PDFDocument* doc, DctCodec& c, Step& st) {
    c.phase = failed;
    st.commit();
    return PDF_FAIL(doc, 5, "pdf_jpeg", "JPEG data cannot be coded");
}

int decode_step(PDFDocument* doc, DctCodec& c) {
    Step st(c.head);
    hand_out(c.row, st);
    jpeg_decompress_struct& d = c.dec;
    for (;;) {
        if (c.phase == header || c.phase == header_again) {
            int r = JPEG_SUSPENDED;
            if (!present(c, st)) return PDF_NO_MEMORY(doc, "pdf_jpeg");
            const bool ok = guarded(c, [&] { r = jpeg_read_header(&d, TRUE); });
            if (!ok || !collect(c, st)) return failure(doc, c, st);
            if (r == JPEG_SUSPENDED) {
                c.phase = header_again;
                break;
            }
            if (r != JPEG_HEADER_OK) return failure(doc, c, st);
            if (!c.keep_space) d.out_color_space = J_COLOR_SPACE(c.space);
            c.phase = starting;
        }
        if (c.phase == starting) {
            boolean started = FALSE;
            if (!present(c, st)) return PDF_NO_MEMORY(doc, "pdf_jpeg");
            const bool ok = guarded(c, [&] { started = jpeg_start_decompress(&d); });
            if (!ok || !collect(c, st)) return failure(doc, c, st);
            if (!started) break;
            if (std::size_t(d.output_width) * std::size_t(d.output_components) != c.row_bytes)
                return failure(doc, c, st);
            c.phase = rows;
        }
        if (c.phase == rows) {
            bool waiting = false;
            while (c.row.unread() == 0 && st.room() > 0 && d.output_scanline < d.output_height) {
                const std::size_t whole = st.room() / c.row_bytes;
                JSAMPROW at[16];
                JDIMENSION want = 1, got = 0;
                if (whole > 0) {
                    want = JDIMENSION(std::min<std::size_t>({whole, 16, d.output_height - d.output_scanline}));
                    for (JDIMENSION k = 0; k < want; ++k) at[k] = st.out + k * c.row_bytes;
                } else {
                    // The row does not fit: it waits in the row area.
                    if (!c.row.reserve(c.row_bytes)) return PDF_NO_MEMORY(doc, "pdf_jpeg");
                    at[0] = c.row.data;
                }
                if (!present(c, st)) return PDF_NO_MEMORY(doc, "pdf_jpeg");
                const bool ok = guarded(c, [&] { got = jpeg_read_scanlines(&d, at, want); });
                if (!ok || !collect(c, st)) return failure(doc, c, st);
                if (got == 0) {
                    waiting = true;
                    break;
                }
                if (whole > 0) {
                    st.out += got * c.row_bytes;
                } else {
                    c.row.start = 0;
                    c.row.fill = c.row_bytes;
                    hand_out(c.row, st);
                }
            }
            if (waiting || d.output_scanline < d.output_height) break;
            c.phase = finish;
        }
        if (c.phase == finish) {
            if (c.row.unread() > 0) break;
            boolean finished = FALSE;
            if (!present(c, st)) return PDF_NO_MEMORY(doc, "pdf_jpeg");
            const bool ok = guarded(c, [&] { finished = jpeg_finish_decompress(&d); });
            if (!ok || !collect(c, st)) return failure(doc, c, st);
            if (!finished) break;
            c.phase = done;
        }
        if (c.phase == done) c.head.endOfData = 1;
        break;
    }
    st.commit();
    return 1;
}

int encode_step(PDFDocument* doc, DctCodec& c) {
    Step st(c.head);
    jpegglue::Bytes& spill = c.dst.spill;
    hand_out(spill, st);
    jpeg_compress_struct& j = c.comp;
    if (spill.unread() == 0) {
        if (c.phase == header) {
            if (!jpegglue::aim(c.dst, st.out, st.room())) return PDF_NO_MEMORY(doc, "pdf_jpeg");
            const bool ok = guarded(c, [&] { jpeg_start_compress(&j, TRUE); });
            st.out = jpegglue::collect(c.dst);
            if (!ok) return failure(doc, c, st);
            c.phase = rows;
        }
        if (c.phase == rows) {
            if (!jpegglue::aim(c.dst, st.out, st.room())) return PDF_NO_MEMORY(doc, "pdf_jpeg");
            bool ok = true;
            while (ok && j.next_scanline < j.image_height && st.in < st.in_end) {
                JSAMPROW at[16];
                JDIMENSION n = 0;
                const std::size_t avail = std::size_t(st.in_end - st.in);
                if (c.row.fill > 0 || avail < c.row_bytes) {
                    // A row split across chunks is gathered first.
                    const std::size_t k = std::min(c.row_bytes - c.row.fill, avail);
                    if (!c.row.reserve(c.row_bytes)) {
                        jpegglue::collect(c.dst);
                        return PDF_NO_MEMORY(doc, "pdf_jpeg");
                    }
                    std::memcpy(c.row.data + c.row.fill, st.in, k);
                    c.row.fill += k;
                    st.in += k;
                    if (c.row.fill < c.row_bytes) break;
                    at[0] = c.row.data;
                    n = 1;
                } else {
                    n = JDIMENSION(std::min<std::size_t>({avail / c.row_bytes, 16, j.image_height - j.next_scanline}));
                    for (JDIMENSION k = 0; k < n; ++k) at[k] = const_cast<JSAMPROW>(st.in + k * c.row_bytes);
                }
                JDIMENSION wrote = 0;
                ok = guarded(c, [&] { wrote = jpeg_write_scanlines(&j, at, n); });
                if (at[0] == c.row.data)
                    c.row.clear();
                else
                    st.in += wrote * c.row_bytes;
            }
            st.out = jpegglue::collect(c.dst);
            if (!ok) return failure(doc, c, st);
            // Bytes past the image's rows are not image data.
            if (j.next_scanline >= j.image_height) st.in = st.in_end;
            if (j.next_scanline >= j.image_height || (st.last() && st.in == st.in_end)) c.phase = finish;
        }
        if (c.phase == finish) {
            if (!jpegglue::aim(c.dst, st.out, st.room())) return PDF_NO_MEMORY(doc, "pdf_jpeg");
            const bool ok = guarded(c, [&] { jpeg_finish_compress(&j); });
            st.out = jpegglue::collect(c.dst);
            if (!ok) return failure(doc, c, st);
            c.phase = done;
        }
    }
    if (c.phase == done && spill.unread() == 0) c.head.endOfData = 1;
    st.commit();
    return 1;
}

int dct_step(PDFDocument* doc, PDFCodec* codec) {
    auto& c = *reinterpret_cast<DctCodec*>(codec);
    if (c.phase == failed) return PDF_FAIL(doc, 5, "pdf_jpeg", "JPEG data cannot be coded");
    if (codec->endOfData) return 1;
    return codec->encode ? encode_step(doc, c) : decode_step(doc, c);
}

void dct_free(PDFDocument* doc, PDFCodec* codec) {
    if (codec == nullptr) return;
    auto& c = *reinterpret_cast<DctCodec*>(codec);
    if (c.created) {
        if (codec->encode)
            jpeg_destroy_compress(&c.comp);
        else
            jpeg_destroy_decompress(&c.dec);
    }
    jpegglue::release(c.row);
    jpegglue::release(c.carry);
    jpegglue::release(c.dst.spill);
    codec_free_record(doc, codec);
}

// An integer setting taken out of parms, clamped when lo <= hi; -1 when absent.
int32_t take(PDFDocument* doc, PDFObject* parms, const char* key, int32_t lo, int32_t hi) {
    PDFObject* v = PDFGetDictEntry(doc, parms, key);
    if (v == nullptr) return -1;
    const int32_t r = v->type == PDF_OBJ_INTEGER ? std::clamp(v->u.integer, lo, hi) : -1;
    PDFModifyDictEntry(doc, parms, key, nullptr);
    return r;
}

// Creates the libjpeg object and sets it up; false when libjpeg fails.
bool set_up(DctCodec& c, double gamma, int32_t quality, int32_t visual, int32_t smoothing) {
    if (!(c.head.encode ? c.dst.spill : c.carry).reserve(1024)) return false;
    // Errors jump back into the codec; libjpeg's messages go nowhere.
    jpeg_error_mgr* err = jpegglue::install(c.err, nullptr, nullptr, nullptr);
    return guarded(c, [&] {
        if (c.head.encode) {
            jpeg_compress_struct& j = c.comp;
            j.err = err;  // before creation: its failure jumps back through it
            jpeg_create_compress(&j);
            c.created = 1;
            jpegglue::install(c.dst, j);
            j.image_width = JDIMENSION(c.width);
            j.image_height = JDIMENSION(c.height);
            j.input_components = c.components;
            j.in_color_space = J_COLOR_SPACE(c.space);
            j.input_gamma = gamma;
            jpeg_set_defaults(&j);
            j.write_JFIF_header = FALSE;
            j.density_unit = 0;
            j.X_density = j.Y_density = 1;
            if (quality >= 0)
                jpeg_set_quality(&j, quality, FALSE);
            else if (visual >= 0)
                jpeg_set_linear_quality(&j, visual, FALSE);
            if (smoothing >= 0) j.smoothing_factor = smoothing;
        } else {
            jpeg_decompress_struct& d = c.dec;
            d.err = err;
            jpeg_create_decompress(&d);
            c.created = 1;
            jpegglue::install(c.src, d);
        }
    });
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge::pdf;

extern "C" {

PDFCodec* PDFInitJpegCodec(PDFDocument* doc, PDFObject* stream, PDFObject* parms, int encode) {
    int cs = PDFGetImageColorspace(doc, stream);
    if (cs == PDF_CS_ICC_BASED) {
        cs = PDFGetICCAltColorspace(doc, stream);
        if (cs == PDF_CS_ICC_BASED) return nullptr;
    }
    int space = JCS_UNKNOWN, comps = 0, keep = 0;
    switch (cs) {
        case PDF_CS_DEVICE_GRAY:
        case PDF_CS_CAL_GRAY: space = JCS_GRAYSCALE; comps = 1; break;
        case PDF_CS_DEVICE_RGB:
        case PDF_CS_CAL_RGB: space = JCS_RGB; comps = 3; break;
        case PDF_CS_DEVICE_CMYK: space = JCS_CMYK; comps = 4; break;
        case PDF_CS_LAB: space = JCS_UNKNOWN; comps = 3; keep = 1; break;
        default:
            if (encode) return nullptr;
            keep = 1;
            comps = PDFGetImageSeps(doc, stream);
    }
    const int32_t width = PDFGetImageWidth(doc, stream);
    const int32_t height = PDFGetImageHeight(doc, stream);
    if (width < 1 || height < 1 || comps < 1 || comps > 4 || width > 65500 || height > 65500)
        return nullptr;
    auto* c = new_codec<DctCodec>(stream, encode, dct_step, dct_free);
    if (c == nullptr) {
        PDF_NO_MEMORY(doc, "pdf_jpeg");
        return nullptr;
    }
    c->head.chunkwise = 1;
    c->width = width;
    c->height = height;
    c->components = comps;
    c->space = space;
    c->keep_space = keep;
    c->row_bytes = std::size_t(width) * std::size_t(comps);
    double gamma = PDFGetImageGamma(doc, stream);
    if (gamma <= 0) gamma = 1.0;
    const int32_t quality = take(doc, parms, "Quality", 0, 100);
    const int32_t visual = take(doc, parms, "Visual", 0, 100);
    const int32_t smoothing = take(doc, parms, "Smoothing", 0, 100);
    if (!set_up(*c, gamma, quality, visual, smoothing)) {
        dct_free(doc, &c->head);
        return nullptr;
    }
    return &c->head;
}

}  // extern "C"
