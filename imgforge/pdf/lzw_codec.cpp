// The LZWDecode filter (ISO 32000-1, 7.4.4) over the engine's LZW codec, in both
// directions: 8-bit roots, codes most significant bit first, no sub-blocks, and the code
// width growing one code early unless the decode parameters hold /EarlyChange 0.
//
// Exports PDFInitLZWCodec.
#include "pdf/codec.h"
#include "codecs/lzw.h"
#include "pdf/errors.h"
#include "qeng_lzw.h"

namespace imgforge::pdf {
namespace {

// The PDFCodec record comes first, so the pointer given to step and free_filter can be cast back
// to the whole filter; moving head would break those casts. Once failed is set nothing here clears
// it, so a broken filter refuses each later step.
struct LzwFilter {
    PDFCodec head;
    LZWCodec* lzw;
    int failed;
};

int step(PDFDocument* doc, PDFCodec* codec) {
    auto& f = *reinterpret_cast<LzwFilter*>(codec);
    if (f.failed) return 0;
    // Without an input record the step runs on a zeroed local one: the window is empty, last is 0
    // so no end of data is asserted, and the position written back is dropped.
    PDFCodecInput empty{nullptr, 0, 0, 0, 0, 0};
    PDFCodecInput& in = codec->input != nullptr ? *codec->input : empty;
    LZWCodec* lzw = f.lzw;
    if (!LZWUpdateInputBuffer(lzw, in.data, in.size, in.position, in.end) ||
        !LZWUpdateOutputBuffer(lzw, codec->output, codec->outputSize, codec->outputStart,
                               codec->outputEnd)) {
        f.failed = 1;
        return PDF_REPORT(doc, lzw_corrupt);
    }
    if (in.last) LZWAssertEndOfData(lzw);
    const int result = lzw->process(lzw);
    int position = 0, end = 0, start = 0, fill = 0;
    LZWReadInputBuffer(lzw, nullptr, nullptr, &position, &end);
    LZWReadOutputBuffer(lzw, nullptr, nullptr, &start, &fill);
    // Both totals are differences against the old marks, so they are taken before those marks are
    // overwritten. If position goes from 10 to 25 with end at 40, totalIn grows by 15 and count
    // becomes 15; if outputEnd goes from 100 to 160, totalOut grows by 60.
    codec->totalIn += position - in.position;
    in.position = position;
    in.count = end - position;
    codec->totalOut += fill - codec->outputEnd;
    codec->outputEnd = fill;
    codec->outputCount = fill - codec->outputStart;
    if (LZWReadEndOfData(lzw)) codec->endOfData = 1;
    // The result is checked only after the counts are stored, so a failing call still records how
    // far it got.
    if (result != 1) {
        f.failed = 1;
        return PDF_REPORT(doc, lzw_corrupt);
    }
    return 1;
}

void free_filter(PDFDocument* doc, PDFCodec* codec) {
    if (codec == nullptr) return;
    LZWFree(reinterpret_cast<LzwFilter*>(codec)->lzw);
    codec_free_record(doc, codec);
}

// /EarlyChange: 0 codes late, any other number early; absent or not a number, early.
int early_change(PDFDocument* doc, PDFObject* parms) {
    if (parms == nullptr || parms->type != PDF_OBJ_DICTIONARY) return 1;
    const PDFObject* v = PDFGetDictEntry(doc, parms, "EarlyChange");
    if (v == nullptr) return 1;
    if (v->type == PDF_OBJ_INTEGER) return v->u.integer != 0;
    if (v->type == PDF_OBJ_REAL) return v->u.real != 0.0;
    return 1;
}

}  // namespace

void codec_keep_outputs(PDFCodec* codec, bool kept) {
    // Comparing process with step shows that the record is an LzwFilter before the cast; null and
    // other codecs are left alone.
    if (codec != nullptr && codec->process == step)
        lzw::keep_outputs(reinterpret_cast<LzwFilter*>(codec)->lzw, kept);
}
}  // namespace imgforge::pdf

using namespace imgforge::pdf;

extern "C" PDFCodec* PDFInitLZWCodec(PDFDocument* doc, PDFObject* stream, PDFObject* parms,
                                     int encode) {
    auto* f = new_codec<LzwFilter>(stream, encode, step, free_filter);
    if (f != nullptr) {
        f->lzw = LZWInit(encode, 8, nullptr, 0, nullptr, 0, 0, early_change(doc, parms), 0);
        if (f->lzw == nullptr) {
            qeng_internal_free(f);
            f = nullptr;
        }
    }
    if (f == nullptr) {
        PDF_NO_MEMORY(doc, "pdf_lzw");
        return nullptr;
    }
    f->head.chunkwise = 1;
    return &f->head;
}
