// The CCITTFaxDecode codec over the engine's Group 3 and Group 4 coder; one process call
// codes the stream's whole data buffer.
//
// Exports PDFInitCcittCodec.
#include <algorithm>
#include <cstring>
#include <vector>

#include "pdf/codec.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "qeng_ccitt.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

// Checks an image stream's geometry and parameters, sets up the fax coder, and later replaces the
// bytes in the stream's buffer with their coded or decoded form. Initialisation fixes the row size
// and the coder flags that the step relies on. When encoding, the coder's output collects in a
// small area that the drain callback empties into the same buffer the rows came from. When
// decoding, input and output are both held whole in memory. Either way the step marks the end of
// data itself.
struct CcittCodec {
    // Has to stay the first member: the step and free functions cast the PDFCodec pointer straight
    // to this record.
    PDFCodec head;
    QEngCCITTFax fax;
    std::uint8_t* area;
    int32_t area_size;
    int32_t row_bytes;
    int32_t height;
    int32_t align;  // decoding: /EncodedByteAlign true
    QEngSB* sink;   // encoding: where drained bytes go
    int32_t sink_failed;
};

// Appends the area's coded bytes to the sink and rewinds the area for more. A short append sets
// sink_failed, which the step checks after the coder returns.
int drain(QEngCCITTFax* fax, void* user) {
    auto* c = static_cast<CcittCodec*>(user);
    if (fax->count > 0 && QEngSBAppend(c->sink, fax->bufferStart, fax->count) != fax->count) {
        c->sink_failed = 1;
        return 0;
    }
    fax->bufferStart = c->area;
    fax->bufferSize = c->area_size;
    fax->position = c->area;
    fax->count = 0;
    return 1;
}

// Empties the buffer into a vector. A short read also yields an empty vector, so callers treat
// empty as failure.
std::vector<std::uint8_t> take_all(QEngSB* sb) {
    std::vector<std::uint8_t> bytes(std::size_t(QEngSBBytesAvailable(sb)));
    if (!bytes.empty() && QEngSBRead(sb, bytes.data(), intptr_t(bytes.size())) != intptr_t(bytes.size()))
        bytes.clear();
    return bytes;
}

int ccitt_step(PDFDocument* doc, PDFCodec* codec) {
    auto* c = reinterpret_cast<CcittCodec*>(codec);
    PDFObject* stream = codec->stream;
    QEngSB* sb = stream != nullptr ? stream->u.stream.data : nullptr;
    if (sb == nullptr) return PDF_FAIL(doc, 6, "pdf_ccitt", "No smart buffer in\t__CcittCompress");
    // A 1728 by 2200 image has 216-byte rows, so expected is 475200 and area, with two rows to
    // spare, is 475632.
    const std::size_t expected = std::size_t(c->row_bytes) * std::size_t(c->height);
    const std::size_t area = std::size_t(c->height + 2) * std::size_t(c->row_bytes);
    QEngCCITTFax& fax = c->fax;
    if (codec->encode) {
        // The coded bytes pass through the area to the stream's buffer; a page-sized area
        // would only be touched, not used, so it is capped, small beside the page's rows
        // that are held while it is drained.
        const std::size_t out_area = std::min<std::size_t>(area, 16384);
        // Rows held in one memory block are coded where they lie; the coded bytes queue
        // behind them and the rows are dropped after.
        std::vector<std::uint8_t> copy;
        std::uint8_t* rows_at = nullptr;
        std::size_t have = 0;
        const QEngSBBlock* only = sb->first;
        // Coding in place needs all unread bytes in one block that lies in memory and has no file
        // behind it; otherwise the rows are copied out first.
        if (only != nullptr && only == sb->last && only->memory != nullptr && only->fileName == nullptr &&
            QEngSBBytesAvailable(sb) == only->dataEnd - only->readPos) {
            rows_at = only->readPos;
            have = std::size_t(only->dataEnd - only->readPos);
        } else {
            copy = take_all(sb);
            rows_at = copy.data();
            have = copy.size();
        }
        if (have == 0) return PDF_NO_MEMORY(doc, "pdf_ccitt");
        c->area = static_cast<std::uint8_t*>(qeng_internal_malloc(out_area));
        if (c->area == nullptr) return PDF_NO_MEMORY(doc, "pdf_ccitt");
        c->area_size = int32_t(out_area);
        c->sink = sb;
        fax.bufferStart = fax.position = c->area;
        fax.bufferSize = c->area_size;
        fax.count = 0;
        fax.drain = drain;
        fax.userData = c;
        // Only whole rows within the image count: 1000 bytes with 216-byte rows give 4 rows, and
        // the other 136 bytes are not coded.
        const std::size_t rows = std::min(have, expected) / std::size_t(c->row_bytes);
        QEngCCITTProcess(&fax, rows_at, int(rows * std::size_t(c->row_bytes)));
        // Bytes that did not fill the area are still waiting in it. After a failed append nothing
        // more is written.
        if (!c->sink_failed && fax.count > 0) drain(&fax, c);
        // Needed only for rows coded in place, as take_all has already consumed the copied ones.
        // Advancing by have also drops surplus bytes, leaving the coded data at the front.
        if (copy.empty()) QEngSBAdvance(sb, intptr_t(have));
        if (c->sink_failed) return PDF_NO_MEMORY(doc, "pdf_ccitt");
        if ((fax.flags & QENG_CCITT_FAILED) != 0 || fax.row < int(rows))
            return PDF_FAIL(doc, 5, "pdf_ccitt", "CCITT data is damaged");
        codec->totalIn = intptr_t(have);
        codec->endOfData = 1;
        return 1;
    }
    std::vector<std::uint8_t> data = take_all(sb);
    if (data.empty()) return PDF_NO_MEMORY(doc, "pdf_ccitt");
    if (c->align) return PDF_FAIL(doc, 5, "pdf_ccitt", "EncodedByteAlign with Group 4 data");
    // The coder reads its input in place: give it the area the coded bytes need.
    if (data.size() < area) data.resize(area, 0);
    std::vector<std::uint8_t> out;
    if (expected + 10 > out.max_size()) return PDF_NO_MEMORY(doc, "pdf_ccitt");
    // Zero-filled because the full expected size is appended even when the coder stops after fewer
    // rows.
    out.assign(expected + 10, 0);
    fax.position = data.data();
    // The coder's count is an int, so longer input is cut to INT32_MAX bytes.
    fax.count = int(std::min<std::size_t>(data.size(), std::size_t(INT32_MAX)));
    fax.supply = nullptr;
    QEngCCITTProcess(&fax, out.data(), int(expected));
    // One decoded row is enough to accept the data, so a truncated image still yields output of
    // full size.
    if (fax.row < 1) return PDF_FAIL(doc, 5, "pdf_ccitt", "CCITT data decoded to no row");
    if (QEngSBAppend(sb, out.data(), intptr_t(expected)) != intptr_t(expected))
        return PDF_NO_MEMORY(doc, "pdf_ccitt");
    codec->totalOut = intptr_t(expected);
    codec->endOfData = 1;
    return 1;
}

// Also cleans up after a failed initialisation. The record is released last because the coder
// state and the area pointer live in it.
void ccitt_free(PDFDocument* doc, PDFCodec* codec) {
    if (codec == nullptr) return;
    auto* c = reinterpret_cast<CcittCodec*>(codec);
    QEngCCITTClose(&c->fax);
    qeng_internal_free(c->area);
    codec_free_record(doc, codec);
}

bool true_entry(PDFDocument* doc, PDFObject* dict, const char* key) {
    PDFObject* v = PDFGetDictEntry(doc, dict, key);
    return v != nullptr && v->type == PDF_OBJ_BOOLEAN && v->u.boolean != 0;
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge::pdf;

extern "C" {

PDFCodec* PDFInitCcittCodec(PDFDocument* doc, PDFObject* stream, PDFObject* parms, int encode) {
    PDFObject* kv = PDFGetDictEntry(doc, parms, "K");
    // A missing or non-integer K counts as 0, which selects one-dimensional Group 3.
    const int32_t k = kv != nullptr && kv->type == PDF_OBJ_INTEGER ? kv->u.integer : 0;
    if (stream == nullptr) {
        PDF_FAIL(doc, 6, "pdf_ccitt", "No stream given to PDFInitCcittCodec");
        return nullptr;
    }
    if (PDFGetImageBits(doc, stream) != 1) {
        PDF_FAIL(doc, 6, "pdf_ccitt", "CCITT Filter used on data with bitdepth != 1");
        return nullptr;
    }
    const int cs = PDFGetImageColorspace(doc, stream);
    if (cs != PDF_CS_DEVICE_GRAY && cs != PDF_CS_CAL_GRAY && cs != PDF_CS_STENCIL_MASK) {
        PDF_FAIL(doc, 6, "pdf_ccitt", "CCITT Filter used on data with invalid colorspace");
        return nullptr;
    }
    const int32_t width = PDFGetImageWidth(doc, stream);
    const int32_t height = PDFGetImageHeight(doc, stream);
    const int64_t row_bytes = (int64_t(width) + 7) / 8;
    // Widths round up to whole bytes: 1728 gives 216 and 1729 gives 217. The 64-bit sum keeps the
    // check itself from overflowing, and the limit lets the step pass its sizes as int.
    if (width < 1 || height < 1 || (int64_t(height) + 2) * row_bytes + 10 > (int64_t(1) << 31)) {
        PDF_FAIL(doc, 6, "pdf_ccitt", "CCITT image larger than 2 GB");
        return nullptr;
    }
    // The code below relies on a zeroed record: groupOptions is only or-ed into, and area is freed
    // even when no step ran.
    auto* c = new_codec<CcittCodec>(stream, encode, ccitt_step, ccitt_free);
    if (c == nullptr) {
        PDF_NO_MEMORY(doc, "pdf_ccitt");
        return nullptr;
    }
    c->row_bytes = int32_t(row_bytes);
    c->height = height;
    QEngCCITTFax& fax = c->fax;
    fax.width = width;
    fax.height = height;
    fax.bitsPerSample = 1;
    fax.rowBytes = c->row_bytes;
    fax.resolution = 300;
    const bool aligned = true_entry(doc, parms, "EncodedByteAlign");
    if (k < 0) {
        fax.flags = QENG_CCITT_GROUP4;
        // Kept for the step, which then refuses to decode; when encoding Group 4 the setting has
        // no effect.
        c->align = aligned && !encode;
    } else {
        fax.flags = QENG_CCITT_GROUP3;
        if (k > 0) {
            fax.groupOptions |= QENG_CCITT_2D;
            if (PDFObject* r = PDFGetDictEntry(doc, parms, "Resolution")) {
                if (r->type == PDF_OBJ_INTEGER) fax.resolution = r->u.integer;
                if (r->type == PDF_OBJ_REAL) fax.resolution = int(r->u.real);
                // The entry is removed once used, and only after its value has been read, since
                // removal may free the object r points to.
                PDFModifyDictEntry(doc, parms, "Resolution", nullptr);
            }
        }
        if (aligned && encode) fax.groupOptions |= QENG_CCITT_FILLBITS;
    }
    if (!encode) fax.flags |= QENG_CCITT_DECODE;
    if (QEngCCITTFaxInit(&fax) <= 0) {
        ccitt_free(doc, &c->head);
        PDF_FAIL(doc, 7, "pdf_ccitt", "QEngCCITTFaxInit returned error status");
        return nullptr;
    }
    return &c->head;
}

}  // extern "C"
