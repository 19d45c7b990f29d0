// The FlateDecode codec over zlib, run chunk by chunk by the stream driver.
//
// Exports PDFInitFlateCodec.
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "pdf/codec.h"
#include "pdf/errors.h"
#include "qeng_pdffile.h"
#include "qeng_sb.h"

namespace imgforge::pdf {
namespace {

// head has to stay the first member, because flate_step and flate_free receive a PDFCodec pointer
// and cast it back to the whole record.
struct FlateCodec {
    PDFCodec head;
    z_stream z;
    int32_t quality;
    int32_t has_quality;
};

// Returns 1 when the chunk was handled or the data had already ended, and 0 on a zlib error.
// Z_BUF_ERROR counts as handled: zlib gives it when it cannot go on with the buffers at hand, and
// a later step with more input or room can continue.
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
        // Z_FINISH is held back until the last input, since it makes deflate close the stream,
        // after which no more data could be added.
        const int flush = s.last() ? Z_FINISH : Z_NO_FLUSH;
        rc = codec->encode ? deflate(&z, flush) : inflate(&z, flush);
    }
    // zlib counts avail_in and avail_out down, so the ends minus the leftovers are the new
    // positions: 100 bytes offered with 30 left moves s.in on by 70. Both must be set before the
    // commit.
    s.in = s.in_end - z.avail_in;
    s.out = s.out_end - z.avail_out;
    s.commit();
    if (rc == Z_STREAM_END) codec->endOfData = 1;
    return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
}

void flate_free(PDFDocument* doc, PDFCodec* codec) {
    if (codec == nullptr) return;
    auto* c = reinterpret_cast<FlateCodec*>(codec);
    // The end call must match the init call that PDFInitFlateCodec chose by the same flag.
    if (codec->encode)
        deflateEnd(&c->z);
    else
        inflateEnd(&c->z);
    codec_free_record(doc, codec);
}

bool predicted(PDFDocument* doc, PDFObject* parms) {
    PDFObject* p = parms != nullptr ? PDFGetDictEntry(doc, parms, "Predictor") : nullptr;
    // Predictor values from 10 up are the PNG ones; 1 is none and 2 is TIFF, and both keep the
    // default strategy.
    return p != nullptr && p->type == PDF_OBJ_INTEGER && p->u.integer >= 10;
}

// Rows of PNG predictor differences (the stream's data by now) are small numbers about 0,
// which zlib's filtered strategy often codes smaller, as PNG coders take it; but not
// always (16-bit and some colour rows code smaller by plain matching). The first 256 kB
// coded both ways choose.
int strategy_for(PDFObject* stream) {
    QEngSB* sb = stream != nullptr ? stream->u.stream.data : nullptr;
    const intptr_t available = sb != nullptr ? QEngSBBytesAvailable(sb) : 0;
    if (available <= 0) return Z_DEFAULT_STRATEGY;
    std::vector<Bytef> sample(std::size_t(std::min<intptr_t>(available, 256 * 1024)));
    if (QEngSBPeek(sb, 0, sample.data(), intptr_t(sample.size())) != intptr_t(sample.size())) return Z_DEFAULT_STRATEGY;
    uLong coded[2] = {0, 0};
    const int strategies[2] = {Z_DEFAULT_STRATEGY, Z_FILTERED};
    // compressBound gives room for the worst case, so one Z_FINISH call can code the whole sample.
    // A trial that still does not reach the stream end settles on the default.
    std::vector<Bytef> out(compressBound(uLong(sample.size())));
    for (int k = 0; k < 2; ++k) {
        z_stream z{};
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, strategies[k]) != Z_OK) return Z_DEFAULT_STRATEGY;
        z.next_in = sample.data();
        z.avail_in = uInt(sample.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        const int rc = deflate(&z, Z_FINISH);
        coded[k] = z.total_out;
        deflateEnd(&z);
        if (rc != Z_STREAM_END) return Z_DEFAULT_STRATEGY;
    }
    // A tie keeps the default; filtered has to be strictly smaller.
    return coded[1] < coded[0] ? Z_FILTERED : Z_DEFAULT_STRATEGY;
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge::pdf;

extern "C" {

PDFCodec* PDFInitFlateCodec(PDFDocument* doc, PDFObject* stream, PDFObject* parms, int encode) {
    // The plain record free is the hook until zlib has been initialised, so a failed init never
    // reaches deflateEnd or inflateEnd.
    auto* c = new_codec<FlateCodec>(stream, encode, flate_step, codec_free_record);
    if (c == nullptr) {
        PDF_NO_MEMORY(doc, "pdf_flate");
        return nullptr;
    }
    c->head.chunkwise = 1;
    if (PDFObject* q = PDFGetDictEntry(doc, parms, "Quality"); q != nullptr && q->type == PDF_OBJ_INTEGER) {
        // Out-of-range values are pulled in, so 150 is kept as 100. The entry is then taken out of
        // parms.
        c->quality = std::clamp(q->u.integer, 0, 100);
        c->has_quality = 1;
        PDFModifyDictEntry(doc, parms, "Quality", nullptr);
    }
    const int strategy = c->head.encode && predicted(doc, parms) ? strategy_for(stream) : Z_DEFAULT_STRATEGY;
    const int rc = !c->head.encode ? inflateInit(&c->z)
                                   : deflateInit2(&c->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, strategy);
    if (rc != Z_OK) {
        codec_free_record(doc, &c->head);
        PDF_NO_MEMORY(doc, "pdf_flate");
        return nullptr;
    }
    c->head.free = flate_free;
    return &c->head;
}

}  // extern "C"
