// JBIG2 in PDF: sections of bilevel images coded with the token-compression encoder (one
// symbol dictionary per section in a shared /JBIG2Globals stream, a position block in
// each image stream), and the JBIG2Decode codec that renders an image stream through the
// JBIG2 decoder with the symbol dictionary of its /JBIG2Globals stream.
//
// Exports PDFJbig2Init, PDFJbig2InitWith, PDFJbig2StartSection, PDFJbig2TokenizeStream, PDFJbig2EndSection,
// PDFInitJbig2Codec.
//
// One document uses its coder in one role: the encoder of a document written or the
// decoder of a document read. The decoder keeps one dictionary list per globals stream
// (by object number), so that images of different sections can be read in any order.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "jbt_api.h"
#include "jbt_dec.h"
#include "jbt_image.h"
#include "jbt_state.h"
#include "lib/jbig2/jbt/libjbig2/jb2tokout.h"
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

enum class Role { none, encoder, decoder };

// An image stream of the open section waiting for its position block; number 0: a page
// whose filter could not be set, whose block is taken and dropped. generic: the page as
// one lossless generic region, when the section may choose it.
struct PendingPage {
    int32_t number;
    int32_t generation;
    std::vector<std::uint8_t> generic;
};

// The framed raster of the last page added, kept until the section ends: a section over
// its memory limit rolls that page back, and it opens the next section.
struct KeptPage {
    void* raster = nullptr;
    JbtPageDesc desc{};
    void reset(void* r = nullptr, const JbtPageDesc& d = {}) {
        qeng_internal_free(raster);
        raster = r;
        desc = d;
    }
    ~KeptPage() { reset(); }
};

// The page layer's JBIG2 state of a document (doc->jbig2Section); doc->jbig2Coder is the
// encoder or the decoder.
struct Jbig2State {
    Role role = Role::none;
    std::vector<PendingPage> pending;       // writing: in coding order
    int32_t globalsNumber = 0;              // writing: the open section's globals stream
    int32_t globalsGeneration = 0;
    std::map<int32_t, JbtAdtList*> lists;  // reading: dictionary lists by globals number
    JbtAdtList* current = nullptr;          // reading: the list of the global data last loaded
    KeptPage kept;                          // writing
    bool open = false;                      // writing: a section is open
    bool started = false;                   // writing: the encoder's section has begun
    bool loading = false;                   // reading: a globals stream is being decoded
    bool chooseGeneric = false;             // writing: pages may take a generic region
    JbtState* genericState = nullptr;       // writing: the generic coder's state
    Jbig2State() = default;
    Jbig2State(const Jbig2State&) = delete;
    Jbig2State& operator=(const Jbig2State&) = delete;
    ~Jbig2State() { Jbt_cleanupJbtState(&genericState); }
};

Jbig2State* state_of(PDFDocument* doc) {
    if (doc->jbig2Section == nullptr) doc->jbig2Section = new (std::nothrow) Jbig2State;
    return static_cast<Jbig2State*>(doc->jbig2Section);
}

JbtDecoder* decoder_of(PDFDocument* doc) { return static_cast<JbtDecoder*>(doc->jbig2Coder); }
JbtApiHandle* encoder_of(PDFDocument* doc) {
    const auto* st = static_cast<const Jbig2State*>(doc->jbig2Section);
    return st != nullptr && st->role == Role::encoder ? static_cast<JbtApiHandle*>(doc->jbig2Coder) : nullptr;
}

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
        // The globals stream may carry filters of its own, JBIG2Decode too: a stream that
        // names itself (or a ring of them) as its globals would recurse without end.
        // An empty stream is a section without shared symbols.
        if (st->loading) return JBIG2_FAIL(doc, 6, "QEngJbig2: bad dictionary data");
        st->loading = true;
        QEngSB* sb = PDFGetStreamData(doc, globals);
        st->loading = false;
        if (sb == nullptr) return JBIG2_FAIL(doc, 6, "QEngJbig2: bad dictionary data");
        std::vector<std::uint8_t> block;
        if (!peek_all(sb, block)) return JBIG2_FAIL(doc, 6, "QEngJbig2: error retrieving dictionary data");
        if (!block.empty()) {
            const JbtResult r = JbtDec_decodeDict(dec, block.data(), block.size(), &dict);
            if (r != JBT_OK) return JBIG2_FAIL_JBT(doc, r);
        }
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


// The encoder's parameters when the library makes it itself.
constexpr JbtApiParams default_params = {1, 10, 3, 0, 0, 0, 300, 0, 0, 0, 0, 2, 1, -1, 1, 1};

// Makes the encoder with params; prints the library's text on failure. 1 or 0.
int make_encoder(PDFDocument* doc, const JbtApiParams& params, const JbtMatchOptions* match = nullptr) {
    Jbig2State* st = state_of(doc);
    if (st == nullptr) return PDF_NO_MEMORY(doc, module);
    if (st->role == Role::decoder) return 0;
    JbtApiHandle* handle = nullptr;
    const JbtResult r = JbtApi_init(&handle, nullptr, nullptr, &params, match, nullptr, nullptr);
    if (r != JBT_OK || handle == nullptr) {
        std::fprintf(stderr, "Jbt initialization failed:\n\t%s\n", Jbt_getErrStr(r));
        return 0;
    }
    doc->jbig2Coder = handle;
    st->role = Role::encoder;
    return 1;
}

int ensure_encoder(PDFDocument* doc) {
    if (encoder_of(doc) != nullptr) return 1;
    if (make_encoder(doc, default_params)) return 1;
    return JBIG2_FAIL(doc, 7, "JBIG2 init failed");
}

// Opens a section: its globals stream now, the encoder's section with its first page
// (an encoder section without pages cannot be ended, and would keep the next from
// starting).
int start_section(PDFDocument* doc) {
    if (!ensure_encoder(doc)) return 0;
    Jbig2State* st = state_of(doc);
    if (st->open) return 1;
    PDFObject* globals = PDFCreateStream(doc);
    if (globals == nullptr || !PDFMakeObjectIndirect(doc, globals)) {
        PDFFreeObject(doc, globals);
        return JBIG2_FAIL(doc, 7, "could not create symbol dictionary stream");
    }
    st->globalsNumber = globals->objNum;
    st->globalsGeneration = globals->generation;
    st->pending.clear();
    st->open = true;
    st->started = false;
    return 1;
}

// Starts the encoder's section of the open section before its first page.
int begin_coding(PDFDocument* doc) {
    Jbig2State* st = state_of(doc);
    if (st->started) return 1;
    const JbtResult r = JbtApi_startSection(encoder_of(doc));
    if (r != JBT_OK) return JBIG2_FAIL_JBT(doc, r);
    st->started = true;
    return 1;
}

PDFObject* numbered_stream(PDFDocument* doc, int32_t number) {
    PDFObject** h = PDFFindIndirectObject(doc, number, 0);
    PDFObject* o = h != nullptr ? *h : nullptr;
    return o != nullptr && o->type == PDF_OBJ_STREAM ? o : nullptr;
}

// Appends a block to a stream's buffer as coded data and frees the block's bytes.
bool append_block(PDFDocument* doc, PDFObject* stream, JbtApiBlock& block) {
    const bool ok = stream != nullptr &&
                    (block.length == 0 || PDFAppendStream(doc, stream, block.data, intptr_t(block.length)) == 1);
    std::free(block.data);
    block = JbtApiBlock{};
    return ok;
}

KeptPage& kept_of(PDFDocument* doc);

// The framed page as one lossless generic region, as a page stream holds it (page
// information, then the region; no end of page, every segment on page 1), the segment
// writer choosing the template and AT pixels. False when it cannot be coded.
bool code_generic(Jbig2State* st, const JbtPageDesc& page, std::vector<std::uint8_t>& out) {
    if (st->genericState == nullptr &&
        Jbt_initJbtState(&st->genericState, nullptr, nullptr, nullptr, nullptr, 0, 0) != JBT_OK)
        return false;
    JbtState* js = st->genericState;
    jb2TokOutput* writer = nullptr;
    if (jb2_outOpen(nullptr, js, 3, nullptr, 1, &writer, nullptr) != JBT_OK) return false;
    auto* first = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(page.data) +
                                                   32 * std::size_t(page.bytesPerRow) + 4);
    JbtImage* image = nullptr;
    const std::uint8_t ok = 0;
    std::uint8_t* bytes = nullptr;
    intptr_t length = 0;
    bool done = jb2_outPageInfo(page.width, page.height, page.xResolution, page.yResolution, writer, &ok) == JBT_OK &&
                JbtImage_wrap(js, first, page.width, page.height, page.bytesPerRow / 4, &image) == JBT_OK &&
                jb2_outGenericRegion(image, 0, 0, 0, writer) == JBT_OK &&
                jb2_outTake(writer, &bytes, &length) == JBT_OK && bytes != nullptr;
    if (done) {
        try {
            out.assign(bytes, bytes + length);
        } catch (const std::bad_alloc&) {
            done = false;
        }
    }
    if (bytes != nullptr) js->free(bytes);
    if (image != nullptr) {
        void* data = nullptr;
        JbtImage_unwrap(image, &data);
    }
    jb2_outClose(writer);
    return done;
}

// Takes /JBIG2Globals out of an image's decode parameters (a page coded without symbols).
bool drop_globals(PDFDocument* doc, PDFObject* image) {
    PDFObject* parms = PDFGetDictEntry(doc, image->u.stream.dict, "DecodeParms");
    if (parms == nullptr) return true;
    if (parms->type == PDF_OBJ_DICTIONARY) {
        if (PDFModifyDictEntry(doc, parms, "JBIG2Globals", nullptr) != 1) return false;
        return PDFGetFirstDictEntry(doc, parms, nullptr) != nullptr ||
               PDFModifyDictEntry(doc, image->u.stream.dict, "DecodeParms", nullptr) == 1;
    }
    PDFArrayNode* cursor = nullptr;
    for (PDFObject* e = PDFGetFirstArrayEntry(doc, parms, &cursor); cursor != nullptr;
         e = PDFGetNextArrayEntry(doc, parms, &cursor))
        if (PDFGetDictEntry(doc, e, "JBIG2Globals") != nullptr)
            return PDFModifyDictEntry(doc, e, "JBIG2Globals", nullptr) == 1;
    return true;
}

// Points an image's /JBIG2Globals at the open section's globals stream.
bool retarget_globals(PDFDocument* doc, PDFObject* image) {
    PDFObject* globals = numbered_stream(doc, state_of(doc)->globalsNumber);
    PDFObject* parms = PDFGetDictEntry(doc, image->u.stream.dict, "DecodeParms");
    if (globals == nullptr || parms == nullptr) return false;
    if (parms->type == PDF_OBJ_DICTIONARY) return PDFModifyDictEntry(doc, parms, "JBIG2Globals", globals) == 1;
    PDFArrayNode* cursor = nullptr;
    for (PDFObject* e = PDFGetFirstArrayEntry(doc, parms, &cursor); cursor != nullptr;
         e = PDFGetNextArrayEntry(doc, parms, &cursor))
        if (PDFGetDictEntry(doc, e, "JBIG2Globals") != nullptr)
            return PDFModifyDictEntry(doc, e, "JBIG2Globals", globals) == 1;
    return false;
}

// Ends the open section. With rolled given, a section whose last page was rolled back
// (its block is missing) hands that page's record out instead of failing.
int end_section(PDFDocument* doc, PendingPage* rolled = nullptr) {
    JbtApiHandle* handle = encoder_of(doc);
    if (handle == nullptr || !state_of(doc)->open) return JBIG2_FAIL(doc, 6, "QEngJbig2: Not in section.");
    Jbig2State* st = state_of(doc);
    st->open = false;
    // A section without pages leaves its globals stream empty; no image names it.
    if (!st->started) return 1;
    st->started = false;
    JbtApiBlock block{};
    JbtResult r = JbtApi_endSectionGetDict(handle, 0, &block);
    if (r != JBT_OK) {
        std::free(block.data);
        st->pending.clear();
        return JBIG2_FAIL_JBT(doc, r);
    }
    // Every page of the section takes its block, so that later pages get their own; the
    // pages to be written (a stream of their own, still empty) are known by then.
    std::vector<JbtApiBlock> blocks(st->pending.size());
    std::vector<char> writes(st->pending.size(), 0);
    bool blocks_ok = true;
    for (std::size_t i = 0; i < st->pending.size(); ++i) {
        const PendingPage& page = st->pending[i];
        PDFObject* image = page.number > 0 ? numbered_stream(doc, page.number) : nullptr;
        const bool fits = image != nullptr && QEngSBBytesAvailable(image->u.stream.data) == 0;
        r = JbtApi_getNextPosBlock(handle, &blocks[i]);
        if (r != JBT_OK) {
            std::free(blocks[i].data);
            blocks[i] = JbtApiBlock{};
            if (rolled != nullptr && i + 1 == st->pending.size() && r == JBT_ERR_INTERNAL) {
                *rolled = std::move(st->pending[i]);
                continue;
            }
            blocks_ok = JBIG2_FAIL_JBT(doc, r);
            continue;
        }
        if (page.number == 0 || !fits) {
            std::free(blocks[i].data);
            blocks[i] = JbtApiBlock{};
            blocks_ok = blocks_ok && page.number == 0;
            continue;
        }
        writes[i] = 1;
    }
    // The pages whose generic region is smaller than their block take it; all of them,
    // without the dictionary, when that is smaller still than the dictionary kept.
    std::vector<char> generic(st->pending.size(), 0);
    std::size_t all_generic = 0, mixed = block.length;
    bool every = true, any = false;
    for (std::size_t i = 0; i < st->pending.size(); ++i) {
        if (!writes[i]) continue;
        any = true;
        const std::size_t g = st->pending[i].generic.size();
        if (g == 0) {
            every = false;
            mixed += blocks[i].length;
            continue;
        }
        generic[i] = g < blocks[i].length;
        all_generic += g;
        mixed += generic[i] ? g : blocks[i].length;
    }
    const bool drop_dict = any && every && all_generic <= mixed;
    if (drop_dict)
        for (std::size_t i = 0; i < generic.size(); ++i) generic[i] = writes[i];
    bool ok = true;
    if (drop_dict) {
        std::free(block.data);
        block = JbtApiBlock{};
    } else if (!append_block(doc, numbered_stream(doc, st->globalsNumber), block)) {
        ok = JBIG2_FAIL(doc, 6, "QEngJbig2: error writing global dict stream");
    }
    for (std::size_t i = 0; i < st->pending.size(); ++i) {
        if (!writes[i]) continue;
        PDFObject* image = numbered_stream(doc, st->pending[i].number);
        if (generic[i]) {
            std::free(blocks[i].data);
            blocks[i] = JbtApiBlock{};
            const std::vector<std::uint8_t>& g = st->pending[i].generic;
            if (PDFAppendStream(doc, image, g.data(), intptr_t(g.size())) != 1 || !drop_globals(doc, image))
                blocks_ok = false;
        } else if (!append_block(doc, image, blocks[i])) {
            blocks_ok = false;
        }
    }
    if (!blocks_ok) ok = JBIG2_FAIL(doc, 6, "QEngJbig2: error writing position blocks");
    st->pending.clear();
    if (rolled == nullptr || rolled->number == 0) kept_of(doc).reset();
    return ok ? 1 : 0;
}

// Adds a framed page to the open section and files its record. When the section is full
// it is ended (its last page may be rolled back) and the next one opened with the page
// rolled back, if any, then this one.
int add_page(PDFDocument* doc, const JbtPageDesc& page, PendingPage record, void* raster) {
    JbtApiHandle* handle = encoder_of(doc);
    Jbig2State* st = state_of(doc);
    if (!begin_coding(doc)) {
        qeng_internal_free(raster);
        return JBIG2_FAIL(doc, 7, "JBIG2 start section failed");
    }
    uint8_t full = 0;
    JbtResult r = JbtApi_addMonoPage(handle, &page, &full);
    if (r == JBT_OK && full) {
        PendingPage rolled{0, 0, {}};
        if (!end_section(doc, &rolled) || !start_section(doc) || !begin_coding(doc)) {
            kept_of(doc).reset();
            qeng_internal_free(raster);
            return 0;
        }
        KeptPage& kept = kept_of(doc);
        if (rolled.number != 0 && kept.raster != nullptr) {
            r = JbtApi_addMonoPage(handle, &kept.desc, &full);
            if (r != JBT_OK || full) {
                kept.reset();
                qeng_internal_free(raster);
                return JBIG2_FAIL_JBT(doc, r != JBT_OK ? r : JBT_ERR_ASSERT);
            }
            st->pending.push_back(rolled);
            PDFObject* again = numbered_stream(doc, rolled.number);
            if (again == nullptr || !retarget_globals(doc, again)) st->pending.back().number = 0;
        }
        r = JbtApi_addMonoPage(handle, &page, &full);
        if (r == JBT_OK && full) r = JBT_ERR_ASSERT;  // a page alone over the limit
    }
    if (r != JBT_OK) {
        qeng_internal_free(raster);
        return JBIG2_FAIL_JBT(doc, r);
    }
    kept_of(doc).reset(raster, page);
    st->pending.push_back(std::move(record));
    return 1;
}

int tokenize(PDFDocument* doc, PDFObject* image) {
    if (image == nullptr || image->type != PDF_OBJ_STREAM) return 0;
    if (PDFGetImageBits(doc, image) != 1)
        return JBIG2_FAIL(doc, 6, "JBIG2 Filter used on data with bitdepth != 1");
    const int cs = PDFGetImageColorspace(doc, image);
    if (cs != PDF_CS_DEVICE_GRAY && cs != PDF_CS_CAL_GRAY && cs != PDF_CS_STENCIL_MASK)
        return JBIG2_FAIL(doc, 6, "JBIG2 Filter used on data with invalid colorspace");
    if (!ensure_encoder(doc)) return 0;
    if (!start_section(doc)) return JBIG2_FAIL(doc, 7, "JBIG2 start section failed");
    QEngSB* sb = image->u.stream.data;
    const intptr_t have = QEngSBBytesAvailable(sb);
    if (have == 0) return JBIG2_FAIL(doc, 6, "No data in stream smart buffer");
    const int32_t width = PDFGetImageWidth(doc, image), height = PDFGetImageHeight(doc, image);
    const int64_t row_bytes = (int64_t(width) + 7) / 8;
    if (width < 1 || height < 1 || (int64_t(width) + 64) * (int64_t(height) + 64) > max_raster_pixels ||
        int64_t(have) < row_bytes * height)
        return JBIG2_FAIL(doc, 6, "Image data shorter than its rows or image too large");
    std::vector<std::uint8_t> rows;
    try {
        rows.resize(std::size_t(have));
    } catch (const std::bad_alloc&) {
        return PDF_NO_MEMORY(doc, module);
    }
    if (QEngSBRead(sb, rows.data(), have) != have) return PDF_NO_MEMORY(doc, module);
    jbt::JbtPageDesc framed{};
    const bool converted = jbt::convertBuffToJbtPageDesc(&framed, width, height, int32_t(row_bytes), rows.data());
    rows = {};
    if (!converted) return JBIG2_FAIL(doc, 6, "Conversion to JbtPageDesc failed in __Jbig2Compress");
    const JbtPageDesc page{framed.data, framed.width, framed.height, framed.bytesPerRow, framed.xResolution,
                           framed.yResolution};
    try {
        state_of(doc)->pending.reserve(state_of(doc)->pending.size() + 2);
    } catch (const std::bad_alloc&) {
        qeng_internal_free(framed.data);
        return PDF_NO_MEMORY(doc, module);
    }
    PendingPage record{image->objNum, image->generation, {}};
    if (state_of(doc)->chooseGeneric && !code_generic(state_of(doc), page, record.generic)) record.generic.clear();
    if (!add_page(doc, page, std::move(record), framed.data)) return 0;
    Jbig2State* st = state_of(doc);
    if (PDFSetStreamFilter(doc, image, PDF_FILTER_JBIG2, "JBIG2GlobalsRef", int(st->globalsNumber), nullptr) != 1) {
        // The page keeps its place in the section; its block is dropped at the end.
        st->pending.back().number = 0;
        return JBIG2_FAIL(doc, 7, "failed to set filter on token stream");
    }
    return 1;
}

KeptPage& kept_of(PDFDocument* doc) { return state_of(doc)->kept; }

}  // namespace

bool jbig2_pending(PDFDocument* doc, const PDFObject* stream) {
    const auto* st = doc != nullptr ? static_cast<const Jbig2State*>(doc->jbig2Section) : nullptr;
    if (st == nullptr || stream == nullptr || stream->objNum < 1) return false;
    for (const PendingPage& p : st->pending)
        if (p.number == stream->objNum) return true;
    return false;
}

int jbig2_finish(PDFDocument* doc) {
    JbtApiHandle* handle = doc != nullptr ? encoder_of(doc) : nullptr;
    if (handle == nullptr) return 1;
    const int rc = state_of(doc)->open ? end_section(doc) : 1;
    JbtApi_close(handle);
    doc->jbig2Coder = nullptr;
    state_of(doc)->role = Role::none;
    return rc;
}

void jbig2_release(PDFDocument* doc) {
    if (doc == nullptr) return;
    auto* st = static_cast<Jbig2State*>(doc->jbig2Section);
    if (st != nullptr && st->role == Role::encoder) {
        JbtApi_close(static_cast<JbtApiHandle*>(doc->jbig2Coder));
    } else if (st != nullptr && st->role == Role::decoder) {
        // The decoder frees the lists it made at close.
        JbtDecoder* dec = decoder_of(doc);
        JbtDec_close(&dec);
    }
    delete st;
    doc->jbig2Coder = nullptr;
    doc->jbig2Section = nullptr;
}

}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

int PDFJbig2Init(PDFDocument* doc, ...) {
    if (doc == nullptr) return 0;
    va_list args;
    va_start(args, doc);
    JbtApiParams p{};
    p.minComponentSize = va_arg(args, int32_t);
    p.reserved2 = va_arg(args, int32_t);
    p.reserved3 = va_arg(args, int32_t);
    p.reserved4 = va_arg(args, int32_t);
    p.reserved5 = va_arg(args, int32_t);
    p.halftoneRegions = uint8_t(va_arg(args, int));
    p.resolutionOverride = va_arg(args, int32_t);
    p.reserved8 = uint8_t(va_arg(args, int));
    p.reserved9 = uint8_t(va_arg(args, int));
    p.reserved10 = uint8_t(va_arg(args, int));
    p.singleUseFlag = uint8_t(va_arg(args, int));
    p.writerMode = va_arg(args, int32_t);
    p.tokenSizeByPage = uint8_t(va_arg(args, int));
    p.memoryLimit = va_arg(args, int32_t);
    p.reportProgress = uint8_t(va_arg(args, int));
    p.pageAssociation1 = uint8_t(va_arg(args, int));
    va_end(args);
    if (encoder_of(doc) != nullptr || !make_encoder(doc, p))
        return JBIG2_FAIL(doc, 7, "QEngJbig2: Jbt init failed");
    return 1;
}

int PDFJbig2InitWith(PDFDocument* doc, const JbtApiParams* params, const JbtMatchOptions* match) {
    if (doc == nullptr) return 0;
    if (params == nullptr || encoder_of(doc) != nullptr || !make_encoder(doc, *params, match))
        return JBIG2_FAIL(doc, 7, "QEngJbig2: Jbt init failed");
    return 1;
}

int PDFJbig2StartSection(PDFDocument* doc) { return doc != nullptr ? start_section(doc) : 0; }

int PDFJbig2TokenizeStream(PDFDocument* doc, PDFObject* image) { return doc != nullptr ? tokenize(doc, image) : 0; }

int PDFJbig2EndSection(PDFDocument* doc) { return doc != nullptr ? end_section(doc) : 0; }

int PDFJbig2ChooseGeneric(PDFDocument* doc, int on) {
    Jbig2State* st = doc != nullptr ? state_of(doc) : nullptr;
    if (st == nullptr) return doc != nullptr ? PDF_NO_MEMORY(doc, module) : 0;
    st->chooseGeneric = on != 0;
    return 1;
}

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
    Jbig2State* st = state_of(doc);
    if (st == nullptr) {
        PDF_NO_MEMORY(doc, module);
        return nullptr;
    }
    if (st->role != Role::decoder) {
        JbtDecoder* dec = nullptr;
        if (st->role == Role::encoder || JbtDec_init(&dec, nullptr, nullptr) != JBT_OK || dec == nullptr) {
            JBIG2_FAIL(doc, 7, "QEngJbig2: Jbt init failed");
            return nullptr;
        }
        doc->jbig2Coder = dec;
        st->role = Role::decoder;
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
