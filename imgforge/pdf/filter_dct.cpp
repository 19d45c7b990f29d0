// The DCTDecode codec over libjpeg; one process call codes the stream's whole data buffer,
// so libjpeg never suspends and a marker segment of any length is read in one piece.
//
// Exports PDFInitJpegCodec.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "pdf/codec.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

struct DctCodec {
    PDFCodec head;
    int32_t width, height, components;
    int32_t space;  // J_COLOR_SPACE; JCS_UNKNOWN with keep_space: the file's own
    int32_t keep_space;
    double gamma;
    int32_t quality, visual, smoothing;  // -1 when not given
};

struct ErrorJump {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void jump_back(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}
void quiet(j_common_ptr) {}

// Source over the whole coded stream; a stream that stops early gets an EOI marker.
struct Source {
    jpeg_source_mgr mgr;
    const std::uint8_t* data;
    std::size_t size;
};
const JOCTET eoi[2] = {0xFF, JPEG_EOI};
void src_nothing(j_decompress_ptr) {}
boolean src_fill(j_decompress_ptr cinfo) {
    cinfo->src->next_input_byte = eoi;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}
void src_skip(j_decompress_ptr cinfo, long n) {
    jpeg_source_mgr* s = cinfo->src;
    if (n <= 0) return;
    if (std::size_t(n) > s->bytes_in_buffer) {
        src_fill(cinfo);
        return;
    }
    s->next_input_byte += n;
    s->bytes_in_buffer -= std::size_t(n);
}

// Destination appending to a growing vector.
struct Dest {
    jpeg_destination_mgr mgr;
    std::vector<std::uint8_t>* out;
};
void dst_init(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Dest*>(cinfo->dest);
    d->out->resize(65536);
    d->mgr.next_output_byte = d->out->data();
    d->mgr.free_in_buffer = d->out->size();
}
boolean dst_empty(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Dest*>(cinfo->dest);
    const std::size_t used = d->out->size();
    d->out->resize(used * 2);
    d->mgr.next_output_byte = d->out->data() + used;
    d->mgr.free_in_buffer = d->out->size() - used;
    return TRUE;
}
void dst_term(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Dest*>(cinfo->dest);
    d->out->resize(d->out->size() - d->mgr.free_in_buffer);
}

// The row data is read out of sb before libjpeg runs, and the result appended after, so
// that no C++ object with a destructor lives across a longjmp.
bool encode(DctCodec* c, const std::vector<std::uint8_t>& rows, std::vector<std::uint8_t>& out) {
    jpeg_compress_struct cinfo;
    ErrorJump err;
    Dest dest{};
    dest.out = &out;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jump_back;
    err.mgr.output_message = quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    dest.mgr.init_destination = dst_init;
    dest.mgr.empty_output_buffer = dst_empty;
    dest.mgr.term_destination = dst_term;
    cinfo.dest = &dest.mgr;
    cinfo.image_width = JDIMENSION(c->width);
    cinfo.image_height = JDIMENSION(c->height);
    cinfo.input_components = c->components;
    cinfo.in_color_space = J_COLOR_SPACE(c->space);
    cinfo.input_gamma = c->gamma;
    jpeg_set_defaults(&cinfo);
    cinfo.write_JFIF_header = FALSE;
    cinfo.density_unit = 0;
    cinfo.X_density = cinfo.Y_density = 1;
    if (c->quality >= 0)
        jpeg_set_quality(&cinfo, c->quality, FALSE);
    else if (c->visual >= 0)
        jpeg_set_linear_quality(&cinfo, c->visual, FALSE);
    if (c->smoothing >= 0) cinfo.smoothing_factor = c->smoothing;
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t row = std::size_t(c->width) * std::size_t(c->components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW r = const_cast<JSAMPROW>(rows.data() + row * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

bool decode(DctCodec* c, const std::vector<std::uint8_t>& coded, std::vector<std::uint8_t>& out) {
    jpeg_decompress_struct cinfo;
    ErrorJump err;
    Source src{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jump_back;
    err.mgr.output_message = quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    src.mgr.init_source = src_nothing;
    src.mgr.fill_input_buffer = src_fill;
    src.mgr.skip_input_data = src_skip;
    src.mgr.resync_to_restart = jpeg_resync_to_restart;
    src.mgr.term_source = src_nothing;
    src.mgr.next_input_byte = coded.data();
    src.mgr.bytes_in_buffer = coded.size();
    cinfo.src = &src.mgr;
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    if (!c->keep_space) cinfo.out_color_space = J_COLOR_SPACE(c->space);
    jpeg_start_decompress(&cinfo);
    const std::size_t row = std::size_t(c->width) * std::size_t(c->components);
    if (std::size_t(cinfo.output_width) * std::size_t(cinfo.output_components) != row) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    out.resize(row * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = out.data() + row * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

int dct_step(PDFDocument* doc, PDFCodec* codec) {
    auto* c = reinterpret_cast<DctCodec*>(codec);
    QEngSB* sb = codec->stream != nullptr ? codec->stream->u.stream.data : nullptr;
    if (sb == nullptr) return PDF_REPORT(doc, sb_null_buffer);
    std::vector<std::uint8_t> in(std::size_t(QEngSBBytesAvailable(sb)));
    if (!in.empty() && QEngSBRead(sb, in.data(), intptr_t(in.size())) != intptr_t(in.size()))
        return PDF_NO_MEMORY(doc, "pdf_jpeg");
    std::vector<std::uint8_t> out;
    bool ok;
    if (codec->encode) {
        const std::size_t need = std::size_t(c->width) * std::size_t(c->components) * std::size_t(c->height);
        ok = in.size() >= need && encode(c, in, out);
    } else {
        ok = decode(c, in, out);
    }
    if (!ok) return PDF_FAIL(doc, 5, "pdf_jpeg", "JPEG data cannot be coded");
    if (!out.empty() && QEngSBAppend(sb, out.data(), intptr_t(out.size())) != intptr_t(out.size()))
        return PDF_NO_MEMORY(doc, "pdf_jpeg");
    codec->totalIn = intptr_t(in.size());
    codec->totalOut = intptr_t(out.size());
    codec->endOfData = 1;
    return 1;
}

// An integer setting taken out of parms, clamped when lo <= hi; -1 when absent.
int32_t take(PDFDocument* doc, PDFObject* parms, const char* key, int32_t lo, int32_t hi) {
    PDFObject* v = PDFGetDictEntry(doc, parms, key);
    if (v == nullptr) return -1;
    const int32_t r = v->type == PDF_OBJ_INTEGER ? std::clamp(v->u.integer, lo, hi) : -1;
    PDFModifyDictEntry(doc, parms, key, nullptr);
    return r;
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
    auto* c = new_codec<DctCodec>(stream, encode, dct_step);
    if (c == nullptr) {
        PDF_NO_MEMORY(doc, "pdf_jpeg");
        return nullptr;
    }
    c->width = width;
    c->height = height;
    c->components = comps;
    c->space = space;
    c->keep_space = keep;
    c->gamma = PDFGetImageGamma(doc, stream);
    if (c->gamma <= 0) c->gamma = 1.0;
    c->quality = take(doc, parms, "Quality", 0, 100);
    c->visual = take(doc, parms, "Visual", 0, 100);
    c->smoothing = take(doc, parms, "Smoothing", 0, 100);
    return &c->head;
}

}  // extern "C"
