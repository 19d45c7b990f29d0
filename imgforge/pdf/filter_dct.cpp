// The DCTDecode codec over libjpeg, driven chunk by chunk. Decoding, libjpeg reads the
// bytes it left unconsumed (the carry) joined with the current input chunk and suspends at
// their end. Coding, libjpeg writes into the step's output
// area and past its end into the carry, which the next step hands out first, so the coder
// never suspends mid-unit.
//
// Exports PDFInitJpegCodec.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "core/memory.h"
#include "pdf/codec.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

enum Phase : int32_t { header = 0, header_again = 1, rows = 2, finish = 3, starting = 4, done = 6, failed = 7 };
enum Reading : int32_t { from_carry, from_chunk, from_eoi };

// A growing byte area in engine memory; the unread bytes are [pos, len).
struct Area {
    std::uint8_t* data;
    std::size_t cap, pos, len;
    std::size_t unread() const { return len - pos; }
    void clear() { pos = len = 0; }
    void compact() {
        if (pos == 0) return;
        std::memmove(data, data + pos, len - pos);
        len -= pos;
        pos = 0;
    }
    bool reserve(std::size_t n) {
        if (n <= cap) return true;
        const std::size_t grown = std::max(n, cap + cap / 2);
        auto* d = static_cast<std::uint8_t*>(qeng_internal_realloc(data, grown));
        if (d == nullptr) return false;
        data = d;
        cap = grown;
        return true;
    }
    bool append(const std::uint8_t* b, std::size_t n) {
        if (n == 0) return true;
        compact();
        if (!reserve(len + n)) return false;
        std::memcpy(data + len, b, n);
        len += n;
        return true;
    }
    // Hands out what fits into the step's output.
    void hand_out(Step& st) {
        const std::size_t k = std::min(unread(), st.room());
        if (k == 0) return;
        std::memcpy(st.out, data + pos, k);
        st.out += k;
        pos += k;
        if (pos == len) clear();
    }
};

struct DctCodec {
    PDFCodec head;
    int32_t width, height, components;
    int32_t space;  // J_COLOR_SPACE; with keep_space the file's own when decoding
    int32_t keep_space;
    int32_t phase;
    int32_t created;  // the libjpeg object exists
    jpeg_error_mgr err;
    std::jmp_buf jump;
    jpeg_compress_struct comp;
    jpeg_decompress_struct dec;
    jpeg_source_mgr src;
    jpeg_destination_mgr dst;
    std::size_t row_bytes;
    Area row;    // a row split across chunks (coding) or not fitting the output (decoding)
    Area carry;  // unconsumed input (decoding) or coded bytes past the output (coding)
    int32_t chunk_last, suspended, reading;  // the source's view of the current call
    std::size_t pending_skip;
    int32_t dest_in_carry;
};

DctCodec& codec_of(j_common_ptr cinfo) { return *static_cast<DctCodec*>(cinfo->client_data); }

[[noreturn]] void jump_back(j_common_ptr cinfo) { std::longjmp(codec_of(cinfo).jump, 1); }
void quiet(j_common_ptr) {}

// Runs a libjpeg call behind the codec's recovery point; false when libjpeg failed.
template <class Call>
bool guarded(DctCodec& c, Call&& call) {
    if (setjmp(c.jump) != 0) return false;
    call();
    return true;
}

// ---- source (decoding)

const JOCTET eoi[2] = {0xFF, JPEG_EOI};

void src_nothing(j_decompress_ptr) {}

// libjpeg restarts an unfinished unit from next_input_byte after a suspension, which holds
// only within one buffer; so the source presents one buffer a call (the carry with the
// chunk joined behind it, or the chunk alone) and suspends at its end.
boolean src_fill(j_decompress_ptr cinfo) {
    DctCodec& c = codec_of(reinterpret_cast<j_common_ptr>(cinfo));
    if (c.chunk_last) {
        // A stream that stops early still ends with a marker; libjpeg pads the rest.
        c.reading = from_eoi;
        c.src.next_input_byte = eoi;
        c.src.bytes_in_buffer = 2;
        return TRUE;
    }
    c.suspended = 1;
    return FALSE;
}

// A skip past the bytes at hand is kept for the following input.
void src_skip(j_decompress_ptr cinfo, long n) {
    if (n <= 0) return;
    DctCodec& c = codec_of(reinterpret_cast<j_common_ptr>(cinfo));
    const std::size_t k = std::min(std::size_t(n), c.src.bytes_in_buffer);
    c.src.next_input_byte += k;
    c.src.bytes_in_buffer -= k;
    c.pending_skip += std::size_t(n) - k;
}

// Presents the carry with the step's chunk joined behind it, or the chunk alone, a
// pending skip applied first; false without memory.
bool present(DctCodec& c, Step& st) {
    std::size_t k = std::min(c.pending_skip, c.carry.unread());
    c.carry.pos += k;
    c.pending_skip -= k;
    if (c.carry.unread() == 0) c.carry.clear();
    k = std::min<std::size_t>(c.pending_skip, std::size_t(st.in_end - st.in));
    st.in += k;
    c.pending_skip -= k;
    c.chunk_last = st.last() && c.pending_skip == 0;
    c.suspended = 0;
    if (c.carry.unread() > 0) {
        if (!c.carry.append(st.in, std::size_t(st.in_end - st.in))) return false;
        st.in = st.in_end;
        c.reading = from_carry;
        c.src.next_input_byte = c.carry.data + c.carry.pos;
        c.src.bytes_in_buffer = c.carry.unread();
    } else {
        c.reading = from_chunk;
        c.src.next_input_byte = st.in;
        c.src.bytes_in_buffer = std::size_t(st.in_end - st.in);
    }
    return true;
}

// After a libjpeg call: next_input_byte is where it stopped (or, after a suspension, where
// it will restart); what follows in the chunk moves into the carry after a suspension.
bool collect(DctCodec& c, Step& st) {
    const JOCTET* p = c.src.next_input_byte;
    switch (c.reading) {
        case from_eoi:
            c.carry.clear();
            st.in = st.in_end;
            return true;
        case from_carry:
            c.carry.pos = std::size_t(p - c.carry.data);
            if (c.carry.unread() == 0) c.carry.clear();
            return true;
        default:
            st.in = p;
            if (!c.suspended) return true;
            const bool ok = c.carry.append(st.in, std::size_t(st.in_end - st.in));
            st.in = st.in_end;
            return ok;
    }
}

// ---- destination (coding)

void dst_nothing(j_compress_ptr) {}

// The step's output is full: libjpeg goes on in the carry, which grows as needed.
boolean dst_empty(j_compress_ptr cinfo) {
    DctCodec& c = codec_of(reinterpret_cast<j_common_ptr>(cinfo));
    if (c.dest_in_carry) {
        c.carry.len = c.carry.cap;
    } else {
        c.dest_in_carry = 1;
        c.carry.compact();
    }
    if (!c.carry.reserve(c.carry.len + 4096)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
    c.dst.next_output_byte = c.carry.data + c.carry.len;
    c.dst.free_in_buffer = c.carry.cap - c.carry.len;
    return TRUE;
}

// Coded bytes go to the step's output while nothing waits in the carry, else behind it.
void aim_dest(DctCodec& c, Step& st) {
    if (c.carry.unread() > 0) {
        c.dest_in_carry = 1;
        c.carry.compact();
        c.dst.next_output_byte = c.carry.data + c.carry.len;
        c.dst.free_in_buffer = c.carry.cap - c.carry.len;
        return;
    }
    c.dest_in_carry = 0;
    c.dst.next_output_byte = st.out;
    c.dst.free_in_buffer = st.room();
}

void collect_dest(DctCodec& c, Step& st) {
    if (c.dest_in_carry) {
        st.out = st.out_end;
        c.carry.len = std::size_t(c.dst.next_output_byte - c.carry.data);
    } else {
        st.out = c.dst.next_output_byte;
    }
    c.dest_in_carry = 0;
}

// ---- steps

int failure(PDFDocument* doc, DctCodec& c, Step& st) {
    c.phase = failed;
    st.commit();
    return PDF_FAIL(doc, 5, "pdf_jpeg", "JPEG data cannot be coded");
}

int decode_step(PDFDocument* doc, DctCodec& c) {
    Step st(c.head);
    c.row.hand_out(st);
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
                    c.row.pos = 0;
                    c.row.len = c.row_bytes;
                    c.row.hand_out(st);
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
    c.carry.hand_out(st);
    jpeg_compress_struct& j = c.comp;
    if (c.carry.unread() == 0) {
        if (c.phase == header) {
            aim_dest(c, st);
            const bool ok = guarded(c, [&] { jpeg_start_compress(&j, TRUE); });
            collect_dest(c, st);
            if (!ok) return failure(doc, c, st);
            c.phase = rows;
        }
        if (c.phase == rows) {
            aim_dest(c, st);
            bool ok = true;
            while (ok && j.next_scanline < j.image_height && st.in < st.in_end) {
                JSAMPROW at[16];
                JDIMENSION n = 0;
                const std::size_t avail = std::size_t(st.in_end - st.in);
                if (c.row.len > 0 || avail < c.row_bytes) {
                    // A row split across chunks is gathered first.
                    const std::size_t k = std::min(c.row_bytes - c.row.len, avail);
                    if (!c.row.reserve(c.row_bytes)) return PDF_NO_MEMORY(doc, "pdf_jpeg");
                    std::memcpy(c.row.data + c.row.len, st.in, k);
                    c.row.len += k;
                    st.in += k;
                    if (c.row.len < c.row_bytes) break;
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
            collect_dest(c, st);
            if (!ok) return failure(doc, c, st);
            // Bytes past the image's rows are not image data.
            if (j.next_scanline >= j.image_height) st.in = st.in_end;
            if (j.next_scanline >= j.image_height || (st.last() && st.in == st.in_end)) c.phase = finish;
        }
        if (c.phase == finish) {
            aim_dest(c, st);
            const bool ok = guarded(c, [&] { jpeg_finish_compress(&j); });
            collect_dest(c, st);
            if (!ok) return failure(doc, c, st);
            c.phase = done;
        }
    }
    if (c.phase == done && c.carry.unread() == 0) c.head.endOfData = 1;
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
    qeng_internal_free(c.row.data);
    qeng_internal_free(c.carry.data);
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

// The error manager: errors jump back into the codec, messages print nothing.
jpeg_error_mgr* quiet_errors(DctCodec& c) {
    jpeg_std_error(&c.err);
    c.err.error_exit = jump_back;
    c.err.output_message = quiet;
    return &c.err;
}

// Creates the libjpeg object and sets it up; false when libjpeg fails.
bool set_up(DctCodec& c, double gamma, int32_t quality, int32_t visual, int32_t smoothing) {
    c.carry.data = static_cast<std::uint8_t*>(qeng_internal_malloc(1024));
    if (c.carry.data == nullptr) return false;
    c.carry.cap = 1024;
    return guarded(c, [&] {
        if (c.head.encode) {
            jpeg_compress_struct& j = c.comp;
            j.err = quiet_errors(c);
            j.client_data = &c;  // before creation: its failure jumps back through it
            jpeg_create_compress(&j);
            c.created = 1;
            c.dst.init_destination = dst_nothing;
            c.dst.empty_output_buffer = dst_empty;
            c.dst.term_destination = dst_nothing;
            j.dest = &c.dst;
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
            d.err = quiet_errors(c);
            d.client_data = &c;
            jpeg_create_decompress(&d);
            c.created = 1;
            c.src.init_source = src_nothing;
            c.src.fill_input_buffer = src_fill;
            c.src.skip_input_data = src_skip;
            c.src.resync_to_restart = jpeg_resync_to_restart;
            c.src.term_source = src_nothing;
            d.src = &c.src;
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
