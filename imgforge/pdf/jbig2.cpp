// JBIG2 in PDF: the JBIG2Decode codec that renders an image stream through the JBIG2
// decoder with the symbol dictionary of its /JBIG2Globals stream.
//
// Exports PDFInitJbig2Codec.
//
// One document uses its coder in one role: the decoder of a document read. The decoder
// keeps one dictionary list per globals stream (by object number), so that images of
// different sections can be read in any order.
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "jbt_dec.h"
#include "lib/jbig2/jbt/libjbig2/jbtpagedesc.h"
#include "pdf/codec.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

constexpr const char* module = "pdf_jbig2";

// The largest image the decoder renders, in pixels of the framed raster: the JBIG2
// library's own bitmap limit (2^30 pixels, a 128 MB raster).
constexpr int64_t max_raster_pixels = int64_t(1) << 30;

// The key of a document read without /JBIG2Globals, and of direct (unnumbered) ones,
// which are decoded again each time.
constexpr int32_t no_globals = 0;
constexpr int32_t direct_globals = -1;

// The page layer's JBIG2 state of a document (doc->jbig2Section); doc->jbig2Coder is the
// decoder.
struct Jbig2State {
    std::map<int32_t, JbtAdtList*> lists;  // dictionary lists by globals object number
    JbtAdtList* current = nullptr;          // the list of the global data last loaded
};

Jbig2State* state_of(PDFDocument* doc) {
    if (doc->jbig2Section == nullptr) doc->jbig2Section = new (std::nothrow) Jbig2State;
    return static_cast<Jbig2State*>(doc->jbig2Section);
}

JbtDecoder* decoder_of(PDFDocument* doc) { return static_cast<JbtDecoder*>(doc->jbig2Coder); }

struct Jbig2Codec {
    PDFCodec head;
    int32_t decoding;  // 1 decoding; 0 the refused encoding
};

int fail_jbt(PDFDocument* doc, JbtResult r, int line) {
    return fail(doc, 6, module, Jbt_getErrStr(r), line);
}
#define JBIG2_FAIL(doc, code, text) fail((doc), (code), module, (text), __LINE__)
#define JBIG2_FAIL_JBT(doc, r) fail_jbt((doc), (r), __LINE__)

// The bytes of sb, left in place.
bool peek_all(QEngSB* sb, std::vector<std::uint8_t>& out) {
    const intptr_t n = QEngSBBytesAvailable(sb);
    try {
        out.resize(std::size_t(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return n == 0 || QEngSBPeek(sb, 0, out.data(), n) == n;
}

// Decoding step 1: makes the dictionary list of the image's global data current.
int load_globals(PDFDocument* doc, PDFObject* image) {
    Jbig2State* st = state_of(doc);
    JbtDecoder* dec = decoder_of(doc);
    if (st == nullptr || dec == nullptr) return PDF_NO_MEMORY(doc, module);
    PDFObject* globals = PDFGetImageJBIG2Globals(doc, image);
    if (globals != nullptr && globals->type != PDF_OBJ_STREAM)
        return JBIG2_FAIL(doc, 6, "QEngJbig2: error retrieving globals symbol dictionary");
    const int32_t key = globals == nullptr ? no_globals : globals->objNum > 0 ? globals->objNum : direct_globals;
    auto found = st->lists.find(key);
    if (found != st->lists.end()) {
        if (key != direct_globals) {
            st->current = found->second;
            return 1;
        }
        JbtDec_destroyDictList(dec, &found->second);
        st->lists.erase(found);
    }
    JbtAdtList* list = nullptr;
    void* dict = nullptr;
    if (globals != nullptr) {
        // The globals stream may carry filters of its own.
        QEngSB* sb = PDFGetStreamData(doc, globals);
        if (sb == nullptr || QEngSBBytesAvailable(sb) == 0)
            return JBIG2_FAIL(doc, 6, "QEngJbig2: bad dictionary data");
        std::vector<std::uint8_t> block;
        if (!peek_all(sb, block)) return JBIG2_FAIL(doc, 6, "QEngJbig2: error retrieving dictionary data");
        const JbtResult r = JbtDec_decodeDict(dec, block.data(), block.size(), &dict);
        if (r != JBT_OK) return JBIG2_FAIL_JBT(doc, r);
    }
    const JbtResult r = JbtDec_buildDictList(dec, &list, dict);
    if (r != JBT_OK) {
        if (list != nullptr) JbtDec_destroyDictList(dec, &list);
        return JBIG2_FAIL_JBT(doc, r);
    }
    try {
        st->lists[key] = list;
    } catch (const std::bad_alloc&) {
        JbtDec_destroyDictList(dec, &list);
        return PDF_NO_MEMORY(doc, module);
    }
    st->current = list;
    return 1;
}

// Decoding step 2: renders the stream's coded data into packed rows, 1 for black.
int render_page(PDFDocument* doc, PDFObject* image) {
    if (image->decoded) return 1;
    QEngSB* sb = image->u.stream.data;
    const int32_t width = PDFGetImageWidth(doc, image);
    const int32_t height = PDFGetImageHeight(doc, image);
    const int64_t framed = (int64_t(width) + 64) * (int64_t(height) + 64);
    if (width < 1 || height < 1 || framed > max_raster_pixels)
        return JBIG2_FAIL(doc, 6, "QEngJbig2: image size out of range");
    if (sb == nullptr || QEngSBBytesAvailable(sb) == 0)
        return JBIG2_FAIL(doc, 6, "QEngJbig2: bad position block data");
    std::vector<std::uint8_t> block;
    try {
        block.resize(std::size_t(QEngSBBytesAvailable(sb)));
    } catch (const std::bad_alloc&) {
        return JBIG2_FAIL(doc, 6, "QEngJbig2: error allocating position block data buffer");
    }
    if (QEngSBRead(sb, block.data(), intptr_t(block.size())) != intptr_t(block.size()))
        return JBIG2_FAIL(doc, 6, "QEngJbig2: error retrieving position block data");
    void* raster = nullptr;
    int32_t stride = 0;
    if (!jbt::getSimPixrBuff(&raster, width, height, &stride)) return PDF_NO_MEMORY(doc, module);
    auto* first = reinterpret_cast<uint32_t*>(static_cast<std::uint8_t*>(raster) + 32 * std::size_t(stride) + 4);
    const JbtResult r = JbtDec_renderBinaryImage(decoder_of(doc), state_of(doc)->current, block.data(),
                                                 block.size(), first, width + 32, height + 32, stride / 4);
    if (r != JBT_OK) {
        qeng_internal_free(raster);
        return JBIG2_FAIL_JBT(doc, r);
    }
    int32_t size = 0, row_bytes = 0;
    if (!jbt::stripAndFlip(&raster, width, height, 1, stride, &size, &row_bytes)) {
        qeng_internal_free(raster);
        return JBIG2_FAIL(doc, 6, "QEngJbig2: error formatting output image");
    }
    int rc = 1;
    if (QEngSBBytesAvailable(sb) != 0)
        rc = JBIG2_FAIL(doc, 6, "QEngJbig2: error decoding position block");
    else if (QEngSBAppend(sb, raster, size) != size)
        rc = PDF_NO_MEMORY(doc, module);
    qeng_internal_free(raster);
    return rc;
}

int decode_step(PDFDocument* doc, PDFCodec* codec) {
    PDFObject* image = codec->stream;
    if (image == nullptr || image->type != PDF_OBJ_STREAM) return 0;
    if (!load_globals(doc, image) || !render_page(doc, image)) return 0;
    codec->endOfData = 1;
    return 1;
}

int refused_step(PDFDocument* doc, PDFCodec*) {
    std::fputs("QEngJbig2: Do not use Jbig2Compress to compress with JBIG2. Instead use PDFJbig2TokenizeStream.\n",
               stdout);
    return JBIG2_FAIL(doc, 7, "Do not use Jbig2Compress to compress with JBIG2, use PDFJbig2TokenizeStream");
}

}  // namespace

void jbig2_release(PDFDocument* doc) {
    if (doc == nullptr) return;
    auto* st = static_cast<Jbig2State*>(doc->jbig2Section);
    JbtDecoder* dec = decoder_of(doc);
    // The decoder frees the lists it made at close.
    if (dec != nullptr) JbtDec_close(&dec);
    delete st;
    doc->jbig2Coder = nullptr;
    doc->jbig2Section = nullptr;
}

}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

PDFCodec* PDFInitJbig2Codec(PDFDocument* doc, PDFObject* stream, PDFObject*, int encode) {
    if (doc == nullptr) return nullptr;
    if (encode) {
        std::fputs("QEngJbig2: Do not use PDFInitJbig2Codec to compress with JBIG2. Instead use "
                   "PDFJbig2TokenizeStream.\n",
                   stdout);
        JBIG2_FAIL(doc, 7, "Do not use PDFInitJbig2Codec to compress with JBIG2, use PDFJbig2TokenizeStream");
        auto* codec = new_codec<Jbig2Codec>(stream, 1, refused_step);
        return codec != nullptr ? &codec->head : nullptr;
    }
    if (doc->jbig2Coder == nullptr) {
        JbtDecoder* dec = nullptr;
        if (JbtDec_init(&dec, nullptr, nullptr) != JBT_OK || dec == nullptr) {
            JBIG2_FAIL(doc, 7, "QEngJbig2: Jbt init failed");
            return nullptr;
        }
        doc->jbig2Coder = dec;
    }
    auto* codec = new_codec<Jbig2Codec>(stream, 0, decode_step);
    if (codec == nullptr) {
        PDF_NO_MEMORY(doc, module);
        return nullptr;
    }
    codec->decoding = 1;
    return &codec->head;
}

}  // extern "C"
