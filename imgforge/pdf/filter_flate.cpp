// The FlateDecode codec over zlib, run chunk by chunk by the stream driver.
//
// Exports PDFInitFlateCodec.
#include <zlib.h>

#include "pdf/codec.h"
#include "pdf/errors.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

struct FlateCodec {
    PDFCodec head;
    z_stream z;
    int32_t quality;
    int32_t has_quality;
};

int flate_step(PDFDocument*, PDFCodec* codec) {
    auto* c = reinterpret_cast<FlateCodec*>(codec);
    if (codec->endOfData) return 1;
    Step s(*codec);
    z_stream& z = c->z;
    z.next_in = const_cast<Bytef*>(s.in);
    z.avail_in = uInt(s.in_end - s.in);
    z.next_out = s.out;
    z.avail_out = uInt(s.room());
    int rc = Z_OK;
    if (z.avail_out != 0) {
        const int flush = s.last() ? Z_FINISH : Z_NO_FLUSH;
        rc = codec->encode ? deflate(&z, flush) : inflate(&z, flush);
    }
    s.in = s.in_end - z.avail_in;
    s.out = s.out_end - z.avail_out;
    s.commit();
    if (rc == Z_STREAM_END) codec->endOfData = 1;
    return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
}

void flate_free(PDFDocument* doc, PDFCodec* codec) {
    if (codec == nullptr) return;
    auto* c = reinterpret_cast<FlateCodec*>(codec);
    if (codec->encode)
        deflateEnd(&c->z);
    else
        inflateEnd(&c->z);
    codec_free_record(doc, codec);
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge::pdf;

extern "C" {

PDFCodec* PDFInitFlateCodec(PDFDocument* doc, PDFObject* stream, PDFObject* parms, int encode) {
    auto* c = new_codec<FlateCodec>(stream, encode, flate_step, codec_free_record);
    if (c == nullptr) {
        PDF_NO_MEMORY(doc, "pdf_flate");
        return nullptr;
    }
    c->head.chunkwise = 1;
    if (PDFObject* q = PDFGetDictEntry(doc, parms, "Quality"); q != nullptr && q->type == PDF_OBJ_INTEGER) {
        c->quality = std::clamp(q->u.integer, 0, 100);
        c->has_quality = 1;
        PDFModifyDictEntry(doc, parms, "Quality", nullptr);
    }
    // Rows of PNG predictor differences are small numbers scattered about 0: zlib's
    // filtered strategy, as PNG coders take for them, codes them smaller.
    PDFObject* predictor = PDFGetDictEntry(doc, parms, "Predictor");
    const bool differences = predictor != nullptr && predictor->type == PDF_OBJ_INTEGER && predictor->u.integer >= 10;
    const int rc = !c->head.encode ? inflateInit(&c->z)
                   : differences   ? deflateInit2(&c->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_FILTERED)
                                   : deflateInit(&c->z, Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) {
        codec_free_record(doc, &c->head);
        PDF_NO_MEMORY(doc, "pdf_flate");
        return nullptr;
    }
    c->head.free = flate_free;
    return &c->head;
}

}  // extern "C"
