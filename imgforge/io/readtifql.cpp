// The readtifql operation: reads one page of a layered TIFF file through the TIFF IFD
// toolkit and delivers it as one uncompressed raster stream. Exports the init point
// QEngReadTifQL.
//
// Init opens the file, reads its whole IFD tree, finds the page by the first value of its
// PageNumber, turns the page IFD and its SubIFD chains into ImageInfo records spread over
// the 15 layer slots, and prepares the output header. A plain page is then delivered strip
// by strip: each strip is read, bit-reversed for FillOrder 2, decoded by the engine's
// ccitt, jpeg or deflate operation run by name, and handed out at most 10 rows (and at
// most the memory limit) per chunk; a hints plane is decoded through qerun and joined to
// the rows as an omega sample by channel. A mixed-raster page decodes its mask strip by
// strip and each other layer image whole when its rows are first needed, converting
// colour layers to the page's colour, 8 bits and the mask's resolution through qerun,
// and composes the rows. The layers switch writes each layer to a file instead. Pages
// that need an operation the engine does not have (changespace, unmap, scale, hints) fail
// at init, naming it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/tiffql_photometric.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "io/tifql_chain.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_desc.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_tiffql.h"

namespace imgforge::io {
namespace {

constexpr int max_chunk_rows = 10;
constexpr int max_subifd_chains = 40;
constexpr int max_layer = 14;  // the per-layer tables hold layer numbers 0 to 14

struct IIListFree {
    void operator()(ImageInfo* ii) const noexcept { __FreeIIList(ii); }
};
using IIListPtr = std::unique_ptr<ImageInfo, IIListFree>;
struct IIFree {
    void operator()(ImageInfo* ii) const noexcept { __FreeImageInfo(ii); }
};
using IIPtr = std::unique_ptr<ImageInfo, IIFree>;

struct FileClose {
    void operator()(TIFF7File* f) const noexcept { __CloseTIFQL(f); }
};
using FilePtr = std::unique_ptr<TIFF7File, FileClose>;

// A sub-operation state, ended with its owner.
struct SubOp {
    QEngState* s = nullptr;
    SubOp() = default;
    SubOp(const SubOp&) = delete;
    SubOp& operator=(const SubOp&) = delete;
    ~SubOp() {
        if (s != nullptr) QEngCallEnd(s);
    }
};

struct ReadTifQL : OpRecord {
    FilePtr file;
    std::vector<IIPtr> images;  // every image of the page, each alone (slots link them)
    Srcpage page{};
    engine_ptr<GPIfdInfo> gp;
    ImageInfo* primary = nullptr;
    HeaderPtr header;
    engine_ptr<unsigned char> reverse_table;
    std::vector<unsigned char> strip;  // decoded rows of the current strip
    std::vector<unsigned char> out;
    std::uint64_t strip_at = 0;        // next byte of strip to deliver
    std::uint32_t strip_rows_left = 0;
    int next_strip = 0;
    std::uint64_t row_bytes = 0;
    std::uint32_t rows_delivered = 0;
    std::uint32_t height = 0;
    std::uint64_t memory_limit = 0;
    bool invert = false;
    bool done = false;
    // Plain pages with a hints plane: its rows, joined to the image by channel.
    ImageInfo* hints = nullptr;
    HeaderPtr image_header, hints_header;  // outlive the channel that was given them
    SubOp channel;
    std::vector<unsigned char> hints_rows;
    std::vector<unsigned char> joined;  // the channel's rows, kept until the next call
    std::vector<std::string> decode_words;  // ITULab with Decode: the chain applying it
    std::vector<unsigned char> decoded;
    std::uint64_t hints_at = 0;
    int next_hints_strip = 0;
    std::uint64_t hints_row_bytes = 0;
    bool debug = false;
    // Rows of row_bytes that fit the memory limit, at least 1.
    std::uint64_t memory_rows(std::uint64_t bytes) const {
        return std::max<std::uint64_t>(1, bytes != 0 ? memory_limit / bytes : 1);
    }
    std::string filename;
    // Mixed-raster pages: per layer number, its current image and that image's rows.
    struct Layer {
        ImageInfo* current = nullptr;
        ImageInfo* last = nullptr;  // the layer's last image
        std::vector<unsigned char> rows;
        std::uint64_t row_bytes = 0;
        bool loaded = false;
        bool active = false;
    };
    Layer layer[max_layer + 2];
    QEngColor out_color = QENG_COLOR_UNKNOWN;
    int channels = 1;
    unsigned char white[4] = {}, black[4] = {};
    std::uint64_t mask_row_bytes = 0;
    // Hints planes of a mixed-raster page: per layer, a page-size plane of values of the
    // merged dictionary (empty: the layer has none), and the omega sample they give.
    std::vector<unsigned char> hint_plane[max_layer + 2];
    bool omega = false;
};

std::uint64_t memory_limit() {
    const char* v = QEngGetenv("QENG_MEMORY_MAX");
    if (v == nullptr) return 16777216;
    std::uint64_t n = 0;
    for (const char* p = v; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + std::uint64_t(*p - '0');
        if (n > 0xffffffffu) return 0xffffffffu;
    }
    return n;
}

// ---- parsing a page --------------------------------------------------------------------

char* engine_text(const char* s) {
    if (s == nullptr) return nullptr;
    const std::size_t n = std::strlen(s);
    auto* t = static_cast<char*>(qeng_internal_malloc(n + 1));
    if (t != nullptr) std::memcpy(t, s, n + 1);
    return t;
}

// A text tag as engine memory, or null.
char* text_of(TIFF7File* f, TIFF7Ifd* ifd, int (*get)(TIFF7File*, const void*, char**)) {
    char* t = nullptr;
    if (get(f, ifd, &t) != 0 || t == nullptr) return nullptr;
    char* e = engine_text(t);
    std::free(t);
    return e;
}

struct FirstImage {
    std::int32_t xres = 0, yres = 0;
    bool set = false;
};

double quotient(const std::uint32_t pair[2]) { return double(pair[0]) / double(pair[1] != 0 ? pair[1] : 1); }

// Fills ii from its IFD; false (with a text) when the image cannot be described safely.
bool fill_image(TIFF7File* f, TIFF7Ifd* ifd, ImageInfo* ii, FirstImage& first, bool saveicc, bool& icc_stop) {
    std::uint32_t v = 0;
    if (TIFF7GetLongValueByTag(f, ifd, 256, &v) == 0) ii->width = std::int32_t(std::min<std::uint32_t>(v, 0x7fffffff));
    if (TIFF7GetLongValueByTag(f, ifd, 257, &v) == 0) ii->height = std::int32_t(std::min<std::uint32_t>(v, 0x7fffffff));
    std::uint32_t n = 0;
    std::uint16_t* bits = nullptr;
    ii->bitsPerSample = 1;
    if (TIFF7GetBitsPerSample(f, ifd, &n, &bits) == 0) {
        if (n > 0) ii->bitsPerSample = bits[0];
        std::free(bits);
    }
    std::uint16_t s16 = 0;
    ii->samplesPerPixel = TIFF7GetSamplesPerPixel(f, ifd, &s16) == 0 ? s16 : 1;
    if (TIFF7GetFillOrder(f, ifd, &s16) == 0 && s16 == 2) ii->reversed = 1;
    std::uint32_t pair[2] = {0, 1};
    if (TIFF7GetRationalValueByTag(f, ifd, 282, pair) == 0) ii->xres = std::int32_t(quotient(pair));
    pair[0] = 0;
    pair[1] = 1;
    if (TIFF7GetRationalValueByTag(f, ifd, 283, pair) == 0) ii->yres = std::int32_t(quotient(pair));
    if (TIFF7GetResolutionUnit(f, ifd, &s16) == 0) ii->resUnit = s16;
    if (!first.set) {
        first.xres = ii->xres;
        first.yres = ii->yres;
        first.set = true;
    }
    pair[0] = 0;
    pair[1] = 1;
    if (TIFF7GetRationalValueByTag(f, ifd, 286, pair) == 0) ii->xoff = std::int32_t(quotient(pair) * first.xres);
    pair[0] = 0;
    pair[1] = 1;
    if (TIFF7GetRationalValueByTag(f, ifd, 287, pair) == 0) ii->yoff = std::int32_t(quotient(pair) * first.yres);
    std::uint32_t* arr = nullptr;
    if (TIFF7GetLongValueArrayByTag(f, ifd, 297, &n, &arr) == 0) {
        if (n > 0) ii->pageNumber = std::int32_t(arr[0]);
        std::free(arr);
    }
    if (TIFF7GetLongValueByTag(f, ifd, 254, &v) == 0) ii->newSubfileType = std::int32_t(v);
    if (TIFF7GetLongValueArrayByTag(f, ifd, 34732, &n, &arr) == 0) {
        if (n > 0) ii->layer = std::int32_t(std::min<std::uint32_t>(arr[0], 0x7fff));
        if (n > 1 && arr[1] > 0) ii->imageNumber = std::int32_t(std::min<std::uint32_t>(arr[1] - 1, 0x7fff));
        std::free(arr);
    }
    if (saveicc && !icc_stop) {
        std::uint8_t* icc = nullptr;
        if (TIFF7GetByteValuesByTag(f, ifd, 34675, &n, &icc) == 0) {
            char name[64];
            std::snprintf(name, sizeof name, "iccprofile%d-%d", ii->layer, ii->imageNumber);
            Stream out(QEngIO_FileName(name, "wb"), true);
            if (!out) icc_stop = true;
            else if (QEngIOWriteBytes(out.get(), icc, int(n)) != int(n)) icc_stop = true;
            std::free(icc);
        }
    }
    std::uint16_t photo = 1;
    const bool has_photo = TIFF7GetPhotometric(f, ifd, &photo) == 0;
    const int spp = ii->samplesPerPixel;
    switch (has_photo ? photo : 1) {
    case 0: ii->photometric = QL_PHOTO_WHITE_IS_ZERO; break;
    case 1: ii->photometric = QL_PHOTO_BLACK_IS_ZERO; break;
    case 2: ii->photometric = QL_PHOTO_RGB; break;
    case 3: ii->photometric = QL_PHOTO_MAPPED; break;
    case 4: std::fputs("Can't handle Transparency Masks.\n", stderr); return false;
    case 5:
    case 6: ii->photometric = spp == 3 ? QL_PHOTO_SEPARATED3 : QL_PHOTO_CMYK; break;
    case 8:
    case 9: ii->photometric = spp == 1 ? QL_PHOTO_CIEL : QL_PHOTO_CIELAB; break;
    case 10: ii->photometric = spp == 1 ? QL_PHOTO_ITUL : QL_PHOTO_ITULAB; break;
    default:
        std::fprintf(stderr, "Unknown Photometry, %d ", int(photo));
        std::fputs("will continue using tag value.\n", stderr);
        ii->photometric = photo;
        break;
    }
    void* values = nullptr;
    std::uint16_t type = 0;
    if (TIFF7FindTagValues(f, ifd, 433, &values, &n, &type) == 0) {
        if ((type == TIFF7_RATIONAL || type == TIFF7_SRATIONAL) && n >= 6) {
            const auto* p = static_cast<const std::uint32_t*>(values);
            for (int k = 0; k < 6; ++k) {
                ii->decode[k][0] = p[2 * k];
                ii->decode[k][1] = p[2 * k + 1] != 0 ? p[2 * k + 1] : 1;
            }
            ii->hasDecode = 1;
        }
        std::free(values);
    }
    if (TIFF7FindTagValues(f, ifd, 320, &values, &n, &type) == 0) {
        const auto* p = static_cast<const std::uint16_t*>(values);
        const int b = ii->bitsPerSample;
        // Three tables of exactly 2^bits entries; anything else would read past the values.
        if (type != TIFF7_SHORT || b < 1 || b > 8 || n != 3u << b) {
            std::free(values);
            std::fprintf(stderr, "QEngReadTifQL: A ColorMap of %u values does not fit %d bits per sample.\n", n, b);
            return false;
        }
        const int entries = 1 << b;
        ii->colormap = static_cast<std::int32_t*>(qeng_internal_calloc(std::size_t(entries + 1) * 3, sizeof(std::int32_t)));
        if (ii->colormap == nullptr) {
            std::free(values);
            return false;
        }
        for (int i = 0; i < entries; ++i)
            for (int c = 0; c < 3; ++c) ii->colormap[3 * i + c] = p[c * entries + i] / 256;
        ii->colormapCount = std::int32_t(n);
        ii->photometric = QL_PHOTO_MAPPED;
        std::free(values);
    }
    if ((ii->newSubfileType & 32) != 0) {
        ii->photometric = QL_PHOTO_HINTS;
        char* t = text_of(f, ifd, TIFF7GetRenderingHints);
        ii->hints = t != nullptr ? t : engine_text("");
    }
    // Strips.
    std::uint32_t n_off = 0, n_bytes = 0;
    std::uint32_t *offs = nullptr, *counts = nullptr;
    const bool has_off = TIFF7GetLongValueArrayByTag(f, ifd, 273, &n_off, &offs) == 0;
    const bool has_counts = TIFF7GetLongValueArrayByTag(f, ifd, 279, &n_bytes, &counts) == 0;
    struct Own {
        std::uint32_t* p;
        ~Own() { std::free(p); }
    } own_off{offs}, own_counts{counts};
    if (has_off != has_counts || (has_off && n_off != n_bytes) || n_off > 0x7fffff) {
        std::fputs("QEngReadTifQL: StripOffsets and StripByteCounts disagree.\n", stderr);
        return false;
    }
    const std::uint32_t strips = has_off ? n_off : 0;
    ii->stripCount = std::int32_t(strips);
    const std::size_t slots = std::max<std::uint32_t>(strips, 1);
    ii->strips = static_cast<QEngSB**>(qeng_internal_calloc(slots, sizeof(QEngSB*)));
    ii->rowCounts = static_cast<std::int32_t*>(qeng_internal_calloc(slots, sizeof(std::int32_t)));
    ii->byteCounts = static_cast<std::uint32_t*>(qeng_internal_calloc(slots, sizeof(std::uint32_t)));
    ii->offsets = static_cast<std::uint32_t*>(qeng_internal_calloc(slots, sizeof(std::uint32_t)));
    if (ii->strips == nullptr || ii->rowCounts == nullptr || ii->byteCounts == nullptr || ii->offsets == nullptr)
        return false;
    for (std::uint32_t i = 0; i < strips; ++i) {
        ii->offsets[i] = offs[i];
        ii->byteCounts[i] = counts[i];
    }
    std::uint32_t* rc = nullptr;
    std::uint32_t n_rc = 0;
    const std::uint32_t height = std::uint32_t(std::max(ii->height, 0));
    if (strips > 0) {
        std::uint64_t total = 0;
        if (TIFF7GetStripRowCounts(f, ifd, &n_rc, &rc) == 0 && n_rc == strips) {
            for (std::uint32_t i = 0; i < strips; ++i) {
                const std::uint32_t r = i == 0 ? std::min(rc[i], height) : rc[i];
                ii->rowCounts[i] = std::int32_t(std::min<std::uint32_t>(r, 0x7fffffff));
                total += r;
            }
        } else {
            std::uint32_t rps = height;
            if (TIFF7GetLongValueByTag(f, ifd, 278, &v) == 0) rps = v;
            std::uint32_t left = height;
            for (std::uint32_t i = 0; i < strips; ++i) {
                const std::uint32_t r = std::min(rps, left);
                ii->rowCounts[i] = std::int32_t(r);
                left -= r;
                total += r;
            }
        }
        std::free(rc);
        bool zero = false;
        for (std::uint32_t i = 0; i < strips; ++i) zero = zero || (ii->rowCounts[i] == 0 && ii->byteCounts[i] != 0);
        // Rows are what bytes per row is computed from; none, or more than the image has,
        // would divide by zero or deliver past the image.
        if (zero) {
            std::fputs("QEngReadTifQL: A strip with data has a row count of 0.\n", stderr);
            return false;
        }
        if (total > height) {
            std::fprintf(stderr, "QEngReadTifQL: Strip row counts (%llu rows) do not fit an image of %u rows.\n",
                         static_cast<unsigned long long>(total), height);
            return false;
        }
    }
    std::uint16_t comp = 1;
    TIFF7GetCompression(f, ifd, &comp);
    switch (comp) {
    case 1: ii->coding = QL_CODING_NONE; break;
    case 3: {
        std::uint32_t opts = 0;
        TIFF7GetLongValueByTag(f, ifd, 292, &opts);
        ii->coding = (opts & 1) != 0 ? QL_CODING_T4_2D : QL_CODING_T4_1D;
        break;
    }
    case 4: ii->coding = QL_CODING_T6; break;
    case 7: ii->coding = QL_CODING_JPEG; break;
    case 8:
    case 32946:  // what the layered writer writes for deflate-coded layers
    case 34714: ii->coding = QL_CODING_DEFLATE; break;
    case 9:
    case 10: ii->coding = comp; break;
    default:
        std::fprintf(stderr, "Unknown Compression: value=%d\n", int(comp));
        // Kept out of the range of the codes above, so that LZW (5) is not taken for T.6.
        ii->coding = 0x10000 + comp;
        break;
    }
    if (TIFF7GetOrientation(f, ifd, &s16) == 0) ii->orientation = s16;
    ii->description = text_of(f, ifd, TIFF7GetImageDescription);
    ii->docName = text_of(f, ifd, TIFF7GetDocumentName);
    ii->dateTime = text_of(f, ifd, TIFF7GetDateTime);
    ii->artist = text_of(f, ifd, TIFF7GetArtist);
    ii->make = text_of(f, ifd, TIFF7GetMake);
    ii->model = text_of(f, ifd, TIFF7GetModel);
    ii->target = text_of(f, ifd, TIFF7GetTarget);
    ii->host = text_of(f, ifd, TIFF7GetHostComputer);
    ii->copyright = text_of(f, ifd, TIFF7GetCopyright);
    if (TIFF7GetLongValueArrayByTag(f, ifd, 434, &n, &arr) == 0) {
        ii->baseSamples = std::int32_t(std::min<std::uint32_t>(n, 4));
        for (int k = 0; k < ii->baseSamples; ++k) ii->base[k] = arr[k];
        ii->baseSpace = ii->photometric;
        std::free(arr);
        if (ii->stripCount <= 1 && ii->byteCounts[0] == 0) {
            ii->stripCount = 0;
            ii->offsets[0] = 0;
        }
    }
    return true;
}

// One image of the list from ifd, with its hints chain as its hints images.
ImageInfo* image_of(TIFF7File* f, TIFF7Ifd* ifd, FirstImage& first, bool saveicc, bool& icc_stop) {
    ImageInfo* ii = __AllocImageInfo();
    if (ii == nullptr) {
        std::fputs("__ParseIFD: Can't allocate Image Info \n", stderr);
        return nullptr;
    }
    if (!fill_image(f, ifd, ii, first, saveicc, icc_stop)) {
        __FreeImageInfo(ii);
        return nullptr;
    }
    ImageInfo** tail = &ii->hintsImage;
    for (TIFF7Ifd* h = ifd->hints; h != nullptr; h = h->next) {
        ImageInfo* hi = __AllocImageInfo();
        if (hi == nullptr || !fill_image(f, h, hi, first, false, icc_stop)) {
            __FreeImageInfo(hi);
            __FreeImageInfo(ii);
            return nullptr;
        }
        *tail = hi;
        tail = &hi->next;
    }
    return ii;
}

int __ParseIFD(ImageInfo** list, TIFF7Ifd* ifd, TIFF7File* f, bool saveicc) {
    FirstImage first;
    bool icc_stop = false;
    IIListPtr head{image_of(f, ifd, first, saveicc, icc_stop)};
    if (!head) return -1;
    ImageInfo* last = head.get();
    const bool children = QEngGetenv("TIFF_NOREAD_CHILDLIST") == nullptr;
    for (std::int32_t s = 0; s < ifd->subIfdCount && s < max_subifd_chains; ++s) {
        for (TIFF7Ifd* c = ifd->subIfds[s]; c != nullptr; c = children ? c->next : nullptr) {
            ImageInfo* ii = image_of(f, c, first, saveicc, icc_stop);
            if (ii == nullptr) return -1;
            last->next = ii;
            last = ii;
        }
    }
    *list = head.release();
    return 0;
}

int __ReadPgTifQL(ReadTifQL& op, int page_number, bool saveicc) {
    QEngState* st = &op.state;
    TIFF7File* f = op.file.get();
    TIFF7Ifd* found = nullptr;
    for (TIFF7Ifd* p = f->firstIfd; p != nullptr && found == nullptr; p = p->next) {
        const TIFF7IfdEntry* e = TIFF7GetEntryByTag(p, 297);
        if (e == nullptr || e->count == 0) continue;
        std::uint32_t n = 0, *v = nullptr;
        if (TIFF7GetLongValueArrayByTag(f, p, 297, &n, &v) == 0) {
            if (n > 0 && v[0] == std::uint32_t(page_number)) found = p;
            std::free(v);
        }
    }
    if (found == nullptr)
        return fail(st, msg::processing, -1, "QEngReadTifQL: Unable to find page number <%d>.", page_number);
    ImageInfo* list = nullptr;
    if (__ParseIFD(&list, found, f, saveicc) != 0)
        return fail(st, msg::processing, -1, "QEngReadTifQL: Unable to read page %d.", page_number);
    // Each image is owned alone; the next links are re-threaded per layer slot, in file order.
    std::size_t count = 0;
    for (const ImageInfo* ii = list; ii != nullptr; ii = ii->next) ++count;
    IIListPtr hold{list};  // until each image has its own owner
    op.images.reserve(count);
    hold.release();
    for (ImageInfo* ii = list; ii != nullptr;) {
        ImageInfo* n = ii->next;
        ii->next = nullptr;
        op.images.emplace_back(ii);
        ii = n;
    }
    op.page.pageNumber = page_number;
    for (const IIPtr& own : op.images) {
        ImageInfo* ii = own.get();
        if (ii->layer > max_layer) {
            std::fprintf(stderr, "QEngReadTifQL: Image of layer %d skipped: layers above %d are not composed.\n",
                         ii->layer, max_layer);
            continue;
        }
        SrcpageLayer& slot = op.page.layers[ii->layer == 0 ? 1 : ii->layer - 1];
        if (slot.first == nullptr) slot.first = ii;
        else slot.last->next = ii;
        slot.last = ii;
    }
    return 1;
}

const char* message_of(QEngState* s) {
    const char* m = s != nullptr ? QEngGetErrorMsg(s) : nullptr;
    return m != nullptr && *m != '\0' ? m : nullptr;
}

// ---- chains run by qerun -------------------------------------------------------------------

using tiffql::ChainInput;

// What a chain delivered on its output 0: bytes, and a copy of its header.
struct ChainOutput {
    std::vector<unsigned char> bytes;
    HeaderPtr header;
};

// What the reader says of a failed chain whose stage left no message.
const char* chain_failure(tiffql::ChainStep step) {
    switch (step) {
    case tiffql::ChainStep::start: return "qerun could not be started";
    case tiffql::ChainStep::input: return "qerun took no input";
    case tiffql::ChainStep::output: return "the chain has no output";
    default: return "the chain failed";
    }
}

// Runs the pipeline words (stages separated by ":") through qerun over the inputs, fed
// piece rows at a time (the same rows of each input in one call); out, when given, collects
// the chain's output 0. False with the chain's message printed ("ReadTifQL: %s\n") and
// recorded on st.
bool run_chain(QEngState* st, const std::vector<std::string>& words, const std::vector<ChainInput>& inputs,
               std::uint64_t piece, ChainOutput* out) {
    std::vector<QEngHeaderStruct*> headers;
    for (const ChainInput& in : inputs) headers.push_back(in.header);
    tiffql::Chain chain;
    auto failed = [&](const char* what) {
        const std::string text = chain.message(what);
        // Without a state (the debug and layer dumps) the failure is only printed.
        if (st == nullptr) {
            std::fprintf(stderr, "%s\n", text.c_str());
            return false;
        }
        std::fprintf(stderr, "ReadTifQL: %s\n", text.c_str());
        fail(st, -1, "%s", text.c_str());
        return false;
    };
    if (chain.open(words, headers, out != nullptr) != 1) return failed(chain_failure(chain.failed()));
    if (out != nullptr) {
        const QEngHeaderStruct* h = chain.header();
        out->header.reset(h->copy != nullptr ? h->copy(const_cast<QEngHeaderStruct*>(h)) : nullptr);
        if (!out->header) return failed("the chain's header could not be copied");
    }
    if (!chain.run(inputs, piece)) return failed(chain_failure(chain.failed()));
    if (out != nullptr) out->bytes.swap(chain.out());
    return true;
}

std::string decimal(double v) {
    char t[64];
    std::snprintf(t, sizeof t, "%f", v);
    return t;
}

// ---- decoding strips ----------------------------------------------------------------------

// Runs the decoder name over one coded strip under header h; out receives the bytes.
bool run_decoder(QEngState* st, const char* name, QEngHeaderStruct* h, unsigned char* data, std::size_t n,
                 std::vector<unsigned char>& out) {
    QEngHeaderStruct* inputs[2] = {h, nullptr};
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0,
                       reinterpret_cast<QEngWord>("decode:"), 0, QENG_ARGV_END};
    QEngState* sub = nullptr;
    const int r = QEngCallInitByName(name, argv, &sub);
    struct End {
        QEngState* s;
        ~End() {
            if (s != nullptr) QEngCallEnd(s);
        }
    } end{sub};
    auto failed = [&](const char* what) {
        const char* m = sub != nullptr ? QEngGetErrorMsg(sub) : nullptr;
        std::fprintf(stderr, "QEngReadTifQL: %s.\n", m != nullptr ? m : what);
        fail(st, 0, "QEngReadTifQL: %s", m != nullptr ? m : what);
        return false;
    };
    if (r != 1 || sub == nullptr || sub->inChunks == nullptr || sub->inChunks[0] == nullptr)
        return failed("Error loading image data");
    QEngChunk* in = sub->inChunks[0];
    *in = QEngChunk{};
    in->data = data;
    in->bytes = int(n);
    in->lines = int(n);
    in->flags = QENG_CHUNK_LAST;
    // One call with the data, then calls without input until nothing more comes out; each
    // call gives at least one output byte or ends the loop, so it is bounded by the output.
    for (bool first = true;; first = false) {
        if (!first) *in = QEngChunk{};
        const int p = QEngCallProcess(sub);
        if (p != 1 && p != 2) {
            if (p == 0 && !first) break;
            return failed("Error loading image data");
        }
        const QEngChunk* o = sub->outChunks != nullptr ? sub->outChunks[0] : nullptr;
        const bool got = o != nullptr && o->bytes > 0 && o->data != nullptr;
        if (got) out.insert(out.end(), o->data, o->data + o->bytes);
        if ((o != nullptr && (o->flags & QENG_CHUNK_LAST) != 0) || (!got && !first)) break;
    }
    return true;
}

// Reads the coded bytes of strip i of ii (bit-reversed for FillOrder 2) into coded; an
// empty result for a strip without data. False with a message.
bool read_strip(ReadTifQL& op, ImageInfo* ii, int i, std::vector<unsigned char>& coded) {
    QEngState* st = &op.state;
    coded.clear();
    const std::uint32_t n = ii->byteCounts[i];
    TIFF7File* f = op.file.get();
    if (ii->offsets[i] == 0 || n == 0) return true;
    if (std::uint64_t(ii->offsets[i]) + n > f->fileSize) {
        fail(st, -1, "QEngReadTifQL: Strip %d (%u bytes at %u) passes the end of the file.", i, n, ii->offsets[i]);
        return false;
    }
    coded.resize(n);
    std::int32_t got = std::int32_t(n);
    if (f->io->seek(f->io, ii->offsets[i], 0, nullptr) != 0 || f->io->read(f->io, coded.data(), &got) != 0 ||
        got != std::int32_t(n)) {
        fail(st, -1, "QEngReadTifQL: Error loading image data.");
        return false;
    }
    if (ii->reversed) {
        unsigned char* table = op.reverse_table.release();
        const int r = __BitReverse(&table, coded.data(), intptr_t(n));
        op.reverse_table.reset(table);
        if (r != 1) return false;
    }
    return true;
}

// A header of ii as if its height were rows (and, for hints planes, one 8-bit sample when
// decoded).
HeaderPtr strip_header(ImageInfo* ii, std::uint32_t rows) {
    const std::int32_t height = ii->height;
    ii->height = std::int32_t(rows);
    HeaderPtr h{__CreateHdrStructFromII(ii)};
    ii->height = height;
    return h;
}

// Reads and decodes strip i of ii, rows of row_bytes, into dst; false with a message.
bool decode_strip(ReadTifQL& op, ImageInfo* ii, int i, std::uint64_t row_bytes, std::vector<unsigned char>& dst) {
    QEngState* st = &op.state;
    const std::uint32_t rows = std::uint32_t(ii->rowCounts[i]);
    const std::uint64_t need = rows * row_bytes;
    dst.clear();
    std::vector<unsigned char> coded;
    if (!read_strip(op, ii, i, coded)) return false;
    if (!coded.empty()) {
        const char* decoder = nullptr;
        switch (ii->coding) {
        case QL_CODING_T4_1D:
        case QL_CODING_T4_2D:
        case QL_CODING_T6: decoder = "ccitt"; break;
        case QL_CODING_JPEG: decoder = "jpeg"; break;
        case QL_CODING_DEFLATE: decoder = "deflate"; break;
        default: break;
        }
        if (decoder == nullptr) {
            dst.swap(coded);
        } else {
            HeaderPtr h = strip_header(ii, rows);
            if (!h) {
                fail(st, -1, "QEngReadTifQL: Error loading image data.");
                return false;
            }
            dst.reserve(std::size_t(need));
            if (!run_decoder(st, decoder, h.get(), coded.data(), coded.size(), dst)) return false;
        }
    }
    // A strip that decodes short (or has no data) gives zero rows rather than stale bytes.
    dst.resize(std::size_t(need), 0);
    return true;
}

// Reads and decodes strip i of a hints image into 8-bit rows of its width: CCITT codings
// through "ccitt : convert -to 8", deflate through "deflate", stored rows as they are;
// then, when factors are given (not 1), scaled to the mask's resolution. dst gets the rows,
// width the rows' width afterwards. False with a message.
bool decode_hints_strip(ReadTifQL& op, ImageInfo* hi, int i, std::vector<unsigned char>& dst, double fx, double fy,
                        std::uint64_t& width) {
    QEngState* st = &op.state;
    const std::uint32_t rows = std::uint32_t(hi->rowCounts[i]);
    width = std::uint64_t(std::max(hi->width, 0));
    dst.clear();
    std::vector<unsigned char> coded;
    if (!read_strip(op, hi, i, coded)) return false;
    std::vector<std::string> words;
    switch (hi->coding) {
    case QL_CODING_T4_1D:
    case QL_CODING_T4_2D:
    case QL_CODING_T6: words = {"ccitt", "-decode", ":", "convert", "-to", "8"}; break;
    case QL_CODING_DEFLATE: words = {"deflate", "-decode"}; break;
    case QL_CODING_NONE: break;
    default:
        fail(st, -1, "QEngReadTifQL: A hints plane of compression %d cannot be decoded.", hi->coding & 0xffff);
        return false;
    }
    std::uint64_t bits = std::uint64_t(std::max(hi->bitsPerSample, 1));
    bool stored = hi->coding == QL_CODING_NONE;
    if (coded.empty()) {
        // No data: a plane of zeros, taken as stored 8-bit rows.
        coded.assign(std::size_t(rows * width), 0);
        words.clear();
        stored = true;
        bits = 8;
    }
    const std::uint64_t in_row = (bits * width + 7) / 8;
    if (stored) {
        coded.resize(std::size_t(rows * in_row), 0);
        if (bits != 8) words = {"convert", "-to", "8"};
    }
    if (fx != 1.0 || fy != 1.0) {
        if (!words.empty()) words.push_back(":");
        words.insert(words.end(), {"scale", "-afactor", decimal(fx), decimal(fy)});
    }
    if (words.empty()) {
        dst.swap(coded);
        return true;
    }
    HeaderPtr h = strip_header(hi, rows);
    if (!h) {
        fail(st, -1, "QEngReadTifQL: Error loading image data.");
        return false;
    }
    // The plane is one channel whatever its IFD says.
    h->imageParts = 1;
    h->maskParts = 0;
    h->extraParts = 0;
    h->photometry = QENG_COLOR_GRAY_LINEAR;
    if (stored) {
        h->compression = 0;
        h->bitsPerSample[0] = std::uint32_t(bits);
        h->bytesPerLine[0] = std::uint32_t(in_row);
    }
    ChainOutput out;
    // Coded bytes go in as one chunk whose lines are its bytes, as the decoders take them.
    const ChainInput in = stored ? ChainInput{h.get(), coded.data(), in_row, rows}
                                 : ChainInput{h.get(), coded.data(), 1, coded.size()};
    if (!run_chain(st, words, {in}, stored ? op.memory_rows(in_row) : coded.size(), &out)) return false;
    width = out.header->dims[0];
    dst.swap(out.bytes);
    return true;
}

// The next strip of the delivered image (plain page image or mask) into op.strip.
bool load_strip(ReadTifQL& op, ImageInfo* ii, int i, std::uint64_t row_bytes) {
    if (!decode_strip(op, ii, i, row_bytes, op.strip)) return false;
    op.strip_at = 0;
    op.strip_rows_left = std::uint32_t(ii->rowCounts[i]);
    return true;
}

// Starts a process call: rows of the delivered image (plain page image or mask, rows of
// row_bytes) in op.strip and the number of rows of the next chunk, at most 10 and at most
// the memory limit (at least 1). 1 when there are rows, 0 when none are left, -1 when a
// strip could not be read (an input-format message: failure, then the decoder's why).
int next_chunk_rows(ReadTifQL& op, std::uint64_t row_bytes, const char* failure, std::uint64_t& rows) {
    QEngState* st = &op.state;
    op.out_chunk = QEngChunk{};
    if (op.done || op.rows_delivered >= op.height) {
        op.done = true;
        return 0;
    }
    ImageInfo* ii = op.primary;
    while (op.strip_rows_left == 0) {
        if (op.next_strip >= ii->stripCount) {
            op.done = true;
            return 0;
        }
        if (!load_strip(op, ii, op.next_strip++, row_bytes)) {
            op.done = true;
            const char* m = QEngGetErrorMsg(st);
            const std::string why = m != nullptr ? m : "";
            return fail(st, msg::input_format, -1, "%s%s", failure, why.c_str());
        }
    }
    rows = std::min<std::uint64_t>(op.strip_rows_left, max_chunk_rows);
    rows = std::min<std::uint64_t>(rows, op.height - op.rows_delivered);
    if (op.memory_limit < rows * row_bytes) rows = std::max<std::uint64_t>(1, row_bytes ? op.memory_limit / row_bytes : 1);
    return 1;
}

// Rows of the hints plane of a plain page: at least rows rows from hints_at on, loading its
// next strips as needed. False with a message.
bool plain_hints_rows(ReadTifQL& op, std::uint64_t rows) {
    const std::uint64_t need = rows * op.hints_row_bytes;
    if (op.hints_at > 0 && op.hints_at >= op.hints_rows.size()) {
        op.hints_rows.clear();
        op.hints_at = 0;
    }
    while (op.hints_rows.size() - op.hints_at < need) {
        if (op.next_hints_strip >= op.hints->stripCount) {
            // A plane shorter than its image reads as zeros.
            op.hints_rows.resize(std::size_t(op.hints_at + need), 0);
            break;
        }
        std::vector<unsigned char> strip;
        std::uint64_t width = 0;
        if (!decode_hints_strip(op, op.hints, op.next_hints_strip++, strip, 1.0, 1.0, width)) return false;
        op.hints_rows.erase(op.hints_rows.begin(), op.hints_rows.begin() + long(op.hints_at));
        op.hints_at = 0;
        op.hints_rows.insert(op.hints_rows.end(), strip.begin(), strip.end());
    }
    return true;
}

int process_plain(QEngState* st) {
    auto& op = record_of<ReadTifQL>(st);
    QEngChunk& c = op.out_chunk;
    std::uint64_t rows = 0;
    const int ready = next_chunk_rows(op, op.row_bytes, "QEngReadTifFX: Could not read strip data. ", rows);
    if (ready != 1) return ready;
    const std::uint64_t bytes = rows * op.row_bytes;
    unsigned char* data = op.strip.data() + op.strip_at;
    if (op.invert) {
        // Only the image's samples: the hints values index their dictionary as they are.
        op.out.assign(data, data + bytes);
        for (auto& b : op.out) b = static_cast<unsigned char>(~b);
        data = op.out.data();
    }
    if (!op.decode_words.empty()) {
        HeaderPtr h{op.header->copy != nullptr ? op.header->copy(op.header.get()) : nullptr};
        ChainOutput conv;
        if (h) h->dims[1] = std::uint32_t(rows);  // each chunk is converted as an image of its own
        if (!h || !run_chain(st, op.decode_words, {{h.get(), data, op.row_bytes, rows}}, rows, &conv)) {
            op.done = true;
            return -1;
        }
        op.decoded.swap(conv.bytes);
        op.decoded.resize(std::size_t(bytes), 0);
        data = op.decoded.data();
    }
    c.data = data;
    c.bytes = int(bytes);
    c.lines = int(rows);
    c.capacity = int(bytes);
    if (op.hints != nullptr) {
        if (!plain_hints_rows(op, rows)) {
            op.done = true;
            const char* m = message_of(st);
            const std::string why = m != nullptr ? m : "";
            return fail(st, msg::input_format, -1, "QEngReadTifFX: Could not read hint data. %s", why.c_str());
        }
        QEngState* ch = op.channel.s;
        QEngChunk image{}, plane{};
        image.data = data;
        image.bytes = int(bytes);
        image.lines = int(rows);
        image.capacity = int(bytes);
        plane.data = op.hints_rows.data() + op.hints_at;
        plane.bytes = int(rows * op.hints_row_bytes);
        plane.lines = int(rows);
        plane.capacity = plane.bytes;
        const bool last = op.rows_delivered + rows >= op.height;
        if (last) image.flags = plane.flags = QENG_CHUNK_LAST;
        *ch->inChunks[0] = image;
        *ch->inChunks[1] = plane;
        const int p = QEngCallProcess(ch);
        const QEngChunk* o = ch->outChunks != nullptr ? ch->outChunks[0] : nullptr;
        if ((p != 1 && p != 2) || o == nullptr || o->lines != int(rows)) {
            op.done = true;
            const char* m = message_of(ch);
            return fail(st, -1, "%s", m != nullptr ? m : "Error with QEngChannel.");
        }
        op.hints_at += rows * op.hints_row_bytes;
        op.joined.assign(o->data, o->data + o->bytes);
        c.data = op.joined.data();
        c.bytes = o->bytes;
        c.capacity = o->bytes;
    }
    op.strip_at += bytes;
    op.strip_rows_left -= std::uint32_t(rows);
    op.rows_delivered += std::uint32_t(rows);
    if (op.rows_delivered >= op.height) {
        c.flags = QENG_CHUNK_LAST;
        op.done = true;
    }
    return 1;
}

bool has_operation(const char* name) {
    QEngInitPoint init = nullptr;
    return QEngLoadInitPointByName(name, &init) == 1 && init != nullptr;
}

// The binding message of an operation a page needs and the engine does not have; 1 when
// every one is there.
int need_operations(QEngState* st, std::initializer_list<const char*> names, const char* what) {
    for (const char* needed : names)
        if (!has_operation(needed))
            return fail(st, msg::input_format, -1,
                        "QEngReadTifQL: %s needs the operation \"%s\", which is not available.", what, needed);
    return 1;
}

// ---- mixed-raster pages ---------------------------------------------------------------------

// The output colour of a mixed-raster page; false (with a message) for CIE L, which the
// engine has no colour space for.
bool __scanForBestPhoto(ReadTifQL& op, QEngColor& out) {
    int count[256] = {};
    for (const SrcpageLayer& slot : op.page.layers)
        for (ImageInfo* ii = slot.first; ii != nullptr; ii = ii == slot.last ? nullptr : ii->next)
            if (ii->photometric >= 0 && ii->photometric < 256) ++count[ii->photometric];
    if (count[5] || count[6]) out = QENG_COLOR_CMYK_LINEAR;
    else if (count[2]) out = QENG_COLOR_RGB_LINEAR;
    else if (count[10]) out = QENG_COLOR_FAXLAB;
    else if (count[8]) out = QENG_COLOR_CIELAB;
    else if (count[11]) out = QENG_COLOR_ITUL;
    else if (count[14]) {
        std::fputs("Error: QEngines World does not support CIE L. \n", stderr);
        return false;
    } else out = QENG_COLOR_GRAY_LINEAR;
    return true;
}

namespace photometric_map = ::imgforge::tiffql;

// The colour of an image's rows, as its header gives it.
QEngColor colour_of(const ImageInfo* ii) {
    return photometric_map::colour_of_photometric(ii->photometric, photometric_map::PhotometricUse::header);
}

// How a colour layer image (odd layers) is brought to the page's colour, 8 bits and the
// mask's resolution: the qerun stages and the operations they need (none: nothing to do).
struct Conversion {
    std::vector<std::string> words;
    std::vector<const char*> ops;
    double fx = 1, fy = 1;
};

bool colour_layer(const ImageInfo* ii) { return ii->layer % 2 == 1 || ii->layer == 0; }

void add_stage(Conversion& c, std::initializer_list<std::string> stage) {
    if (!c.words.empty()) c.words.push_back(":");
    c.words.insert(c.words.end(), stage);
}

Conversion conversion_of(const ReadTifQL& op, const ImageInfo* ii, const ImageInfo* mask) {
    Conversion c;
    if (!colour_layer(ii)) return c;
    const char* keyword = QEngClr2Str(op.out_color);
    const std::string space = keyword != nullptr ? keyword : "";
    if (ii->stripCount > 0) {
        if (ii->xres > 0 && mask->xres > 0) c.fx = double(mask->xres) / double(ii->xres);
        if (ii->yres > 0 && mask->yres > 0) c.fy = double(mask->yres) / double(ii->yres);
        const bool mapped = ii->photometric == QL_PHOTO_MAPPED;
        // A TIFF colormap holds RGB colours.
        const QEngColor colour = mapped ? QENG_COLOR_RGB_LINEAR : colour_of(ii);
        if (mapped) {
            add_stage(c, {"unmap"});
            c.ops.push_back("unmap");
        }
        if (ii->bitsPerSample != 8 && !mapped) {
            add_stage(c, {"convert", "-to", "8"});
            c.ops.push_back("convert");
        }
        if (colour != op.out_color || ii->hasDecode) {
            add_stage(c, {"changespace", "-outspace", space, "-precise"});
            if (ii->hasDecode && ii->photometric == QL_PHOTO_ITULAB) {
                c.words.push_back("-decodeParams");
                for (const auto& d : ii->decode) c.words.push_back(decimal(double(d[0]) / double(d[1])));
            }
            c.ops.push_back("changespace");
        }
        if (c.fx != 1.0 || c.fy != 1.0) {
            add_stage(c, {"scale", "-afactor", decimal(c.fx), decimal(c.fy)});
            c.ops.push_back("scale");
        }
        if (c.words.empty()) return c;
        c.words.insert(c.words.begin(), {"interleave", "-scanline", ":"});
        add_stage(c, {"interleave", "-pixel"});
        c.ops.push_back("interleave");
        return c;
    }
    if (ii->baseSamples <= 0) return c;
    // A base colour: converted as a one-pixel image.
    const int bits = ii->bitsPerSample;
    const bool other_colour = colour_of(ii) != op.out_color || ii->baseSamples != op.channels;
    if (bits == 8 && !other_colour) return c;
    if (bits != 8 && bits != 16) add_stage(c, {"convert", "-to", bits < 8 ? "8" : bits <= 15 ? "16" : "32"});
    if (other_colour) {
        add_stage(c, {"changespace", "-outspace", space, "-precise"});
        c.ops.push_back("changespace");
    }
    add_stage(c, {"convert", "-to", "8"});
    c.ops.push_back("convert");
    return c;
}

// The photometric code of an engine colour space a conversion delivered; -1 for others.
int photometric_of(std::int32_t colour) {
    return photometric_map::photometric_of_colour(colour, photometric_map::PhotometricUse::delivered);
}

// A header of ii as delivered rows (uncompressed), or null with a message on st.
HeaderPtr rows_header(ReadTifQL& op, ImageInfo* ii) {
    const std::int32_t coding = ii->coding;
    ii->coding = QL_CODING_NONE;
    HeaderPtr h{__CreateHdrStructFromII(ii)};
    ii->coding = coding;
    if (!h) fail(&op.state, -1, "QEngReadTifQL: Error loading image data.");
    return h;
}

// The base colour of a layer image at 8 bits in the page's colour, converted through
// qerun when its depth or colour differs.
bool load_base_colour(ReadTifQL& op, ImageInfo* ii, const Conversion& c) {
    for (int k = 0; k < 4; ++k) {
        const double v = k < ii->baseSamples ? ii->base[k] : 0;
        ii->base8[k] = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, v)));
    }
    if (!c.words.empty()) {
        const int bits = std::max(1, std::min(ii->bitsPerSample, 32));
        const int samples = std::max(1, std::min(ii->baseSamples, 4));
        std::vector<unsigned char> pixel(std::size_t((bits * samples + 7) / 8) + 16, 0);
        for (int k = 0; k < samples; ++k) {
            const double top = bits >= 32 ? 4294967295.0 : double((std::uint64_t(1) << bits) - 1);
            const auto v = std::uint32_t(std::min(top, std::max(0.0, ii->base[k])));
            if (bits == 16) {
                const std::uint16_t w = std::uint16_t(v);
                std::memcpy(&pixel[std::size_t(2 * k)], &w, 2);
            } else if (bits == 32) {
                std::memcpy(&pixel[std::size_t(4 * k)], &v, 4);
            } else {
                for (int b = 0; b < bits; ++b)
                    if ((v >> (bits - 1 - b)) & 1) {
                        const int at = k * bits + b;
                        pixel[std::size_t(at / 8)] |= std::uint8_t(0x80 >> (at % 8));
                    }
            }
        }
        ImageInfo one = *ii;  // the fields the header is made from; owns nothing
        one.width = 1;
        one.height = 1;
        one.samplesPerPixel = samples;
        one.coding = QL_CODING_NONE;
        one.colormap = nullptr;
        one.header = nullptr;
        for (char** t : {&one.iccName, &one.docName, &one.description, &one.dateTime, &one.artist, &one.copyright,
                         &one.hints, &one.host, &one.make, &one.model, &one.target})
            *t = nullptr;
        HeaderPtr h{__CreateHdrStructFromII(&one)};
        if (!h) return fail(&op.state, -1, "QEngReadTifQL: Error loading image data.") == 1;
        ChainOutput out;
        const std::uint64_t row = (std::uint64_t(bits) * std::uint64_t(samples) + 7) / 8;
        if (!run_chain(&op.state, c.words, {{h.get(), pixel.data(), row, 1}}, 1, &out)) return false;
        if (out.bytes.size() < std::size_t(op.channels))
            return fail(&op.state, -1, "QEngReadTifQL: The base colour of layer %d did not convert.", ii->layer) == 1;
        for (int k = 0; k < 4; ++k) ii->base8[k] = k < op.channels ? out.bytes[std::size_t(k)] : 0;
        ii->baseSamples = op.channels;
        ii->baseSpace = photometric_of(op.out_color);
    }
    for (int k = 0; k < 4; ++k) ii->base16[k] = std::uint16_t(ii->base8[k] * 257);
    if (ii->xres <= 0) ii->xres = -1;
    if (ii->yres <= 0) ii->yres = -1;
    return true;
}

// Writes rows (row_bytes each, of the image h describes) to the file name in the engine's
// internal format through "writeint"; a failure is printed and the dump skipped.
void dump_rows(ReadTifQL& op, QEngHeaderStruct* h, const std::vector<unsigned char>& rows, std::uint64_t row_bytes,
               const std::string& name, std::vector<std::string> stages = {}, const ChainInput* second = nullptr) {
    stages.insert(stages.end(), {"writeint", "-filename", name});
    const std::uint64_t n = row_bytes != 0 ? rows.size() / row_bytes : 0;
    std::vector<ChainInput> inputs{{h, rows.data(), row_bytes, n}};
    if (second != nullptr) inputs.push_back(*second);
    run_chain(nullptr, stages, inputs, op.memory_rows(row_bytes), nullptr);
}

// Decodes every strip of a layer image into its rows, once, the first time a chunk needs
// it; colour layers are converted to the page's colour, 8 bits and the mask's resolution.
bool load_layer(ReadTifQL& op, ReadTifQL::Layer& l) {
    ImageInfo* ii = l.current;
    l.loaded = true;
    l.rows.clear();
    const bool colour = colour_layer(ii);
    const Conversion conv = conversion_of(op, ii, op.primary);
    const std::uint64_t bits = std::uint64_t(ii->bitsPerSample) * std::uint64_t(ii->samplesPerPixel);
    l.row_bytes = (bits * std::uint64_t(std::max(ii->width, 0)) + 7) / 8;
    if (ii->baseSamples > 0) {
        if (!load_base_colour(op, ii, ii->stripCount > 0 ? Conversion{} : conv)) return false;
    } else {
        std::memcpy(ii->base8, ii->layer == 1 ? op.white : op.black, 4);
        for (int k = 0; k < 4; ++k) ii->base16[k] = std::uint16_t(ii->base8[k] * 257);
        ii->baseSamples = op.channels;
    }
    if (ii->stripCount <= 0) {
        ii->loaded = 1;
        return true;
    }
    // A layer is a piece of its page: one reaching far past the page at the mask's
    // resolution is damage, and loading and converting it whole could take gigabytes for
    // a few bytes of file (strips of offset 0 are blank rows). Twice the page plus a pixel
    // leaves room for any rounding of a lower-resolution layer.
    const double at_mask_w = double(std::max(ii->width, 0)) * conv.fx;
    const double at_mask_h = double(std::max(ii->height, 0)) * conv.fy;
    const double page_w = double(op.header->dims[0]), page_h = double(op.height);
    if (at_mask_w > 2 * page_w + 1 || at_mask_h > 2 * page_h + 1)
        return fail(&op.state, msg::input_format, -1,
                    "QEngReadTifQL: Layer %d of %d x %d pixels is far larger than its page of %.0f x %.0f.", ii->layer,
                    ii->width, ii->height, page_w, page_h) == 1;
    const std::uint64_t total = l.row_bytes * std::uint64_t(std::max(ii->height, 0));
    if (total > max_chunk_bytes) {
        fail(&op.state, msg::input_format, -1, "QEngReadTifQL: A layer image of %llu bytes is too large.",
             static_cast<unsigned long long>(total));
        return false;
    }
    std::vector<unsigned char> strip;
    for (int i = 0; i < ii->stripCount; ++i) {
        if (ii->offsets[i] == 0) {
            l.rows.resize(l.rows.size() + std::size_t(ii->rowCounts[i] * l.row_bytes), 0);
            continue;
        }
        if (!decode_strip(op, ii, i, l.row_bytes, strip)) return false;
        l.rows.insert(l.rows.end(), strip.begin(), strip.end());
    }
    l.rows.resize(std::size_t(total), 0);
    if (colour && ii->photometric == QL_PHOTO_WHITE_IS_ZERO) {
        for (auto& b : l.rows) b = static_cast<unsigned char>(~b);
        ii->photometric = QL_PHOTO_BLACK_IS_ZERO;
    }
    if (!conv.words.empty()) {
        HeaderPtr h = rows_header(op, ii);
        if (!h) return false;
        const double grow = std::max(1.0, conv.fx * conv.fy);
        const std::uint64_t piece = std::max<std::uint64_t>(1, std::uint64_t(double(op.memory_rows(l.row_bytes)) / grow));
        ChainOutput out;
        if (!run_chain(&op.state, conv.words, {{h.get(), l.rows.data(), l.row_bytes, std::uint64_t(std::max(ii->height, 0))}},
                       piece, &out))
            return false;
        const QEngHeaderStruct& oh = *out.header;
        const int photo = photometric_of(oh.photometry);
        if (photo < 0) {
            std::fputs("ReadTifQL: Error, Unknown colorspace.\n", stderr);
            return fail(&op.state, -1, "QEngReadTifQL: Error, Unknown colorspace.") == 1;
        }
        ii->width = std::int32_t(std::min<std::uint32_t>(oh.dims[0], 0x7fffffff));
        ii->height = std::int32_t(std::min<std::uint32_t>(opkit::dimension(oh, 1), 0x7fffffff));
        ii->samplesPerPixel = std::int32_t(oh.imageParts);
        ii->bitsPerSample = 8;
        ii->photometric = photo;
        l.row_bytes = std::uint64_t(oh.imageParts) * oh.dims[0];
        l.rows.swap(out.bytes);
        l.rows.resize(std::size_t(l.row_bytes * std::uint64_t(std::max(ii->height, 0))), 0);
        ii->xres = op.primary->xres;
        ii->yres = op.primary->yres;
        ii->hasDecode = 0;
    }
    ii->coding = QL_CODING_NONE;
    // Composition reads channels samples of 8 bits per pixel of a colour layer, and one
    // bit per pixel of a mask.
    if (colour && (ii->bitsPerSample != 8 || ii->samplesPerPixel != op.channels))
        return fail(&op.state, msg::input_format, -1,
                    "QEngReadTifQL: Layer %d has %d samples of %d bits, the page %d of 8.", ii->layer,
                    ii->samplesPerPixel, ii->bitsPerSample, op.channels) == 1;
    if (!colour && (ii->bitsPerSample != 1 || ii->samplesPerPixel != 1))
        return fail(&op.state, msg::input_format, -1, "QEngReadTifQL: Mask layer %d must have 1 bit per pixel.",
                    ii->layer) == 1;
    if (op.debug) {
        HeaderPtr h = rows_header(op, ii);
        char name[64];
        std::snprintf(name, sizeof name, "Layer%dIfd%d.int", ii->layer, ii->imageNumber);
        if (h) dump_rows(op, h.get(), l.rows, l.row_bytes, name);
    }
    ii->loaded = 1;
    return true;
}

bool covers_row(const ImageInfo* ii, std::int64_t y) {
    return ii != nullptr && ii->yoff <= y && y < std::int64_t(ii->yoff) + ii->height;
}
bool covers_x(const ImageInfo* ii, std::int64_t x) {
    return ii->xoff <= x && x < std::int64_t(ii->xoff) + ii->width;
}
int bit_at(const unsigned char* row, std::int64_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// One output row from the mask row and the layers that cover row y.
void compose_row(ReadTifQL& op, const unsigned char* mask, std::int64_t y, unsigned char* out) {
    constexpr int n_layers = max_layer + 2;
    const unsigned char* row[n_layers] = {};
    int status[n_layers] = {};  // 1 decoded row, 2 base colour only, 0 none
    for (int n = 1; n < n_layers; ++n) {
        ReadTifQL::Layer& l = op.layer[n];
        if (n == 2 || !covers_row(l.current, y)) continue;
        if (!l.loaded) continue;
        if (!l.rows.empty()) {
            row[n] = l.rows.data() + std::size_t(y - l.current->yoff) * l.row_bytes;
            status[n] = 1;
        } else {
            status[n] = 2;
        }
    }
    const int ch = op.channels;
    const std::int64_t width = std::int64_t(op.header->dims[0]);
    const std::size_t page_at = std::size_t(y) * std::size_t(width);
    for (std::int64_t x = 0; x < width; ++x, out += ch + (op.omega ? 1 : 0)) {
        int sel = bit_at(mask, x) ? 3 : 1;
        // Further masks are consulted while the last one chose its foreground.
        for (int m = 4; sel == m - 1 && m + 1 < n_layers; m += 2) {
            const ImageInfo* mi = op.layer[m].current;
            if (status[m] != 1 || !covers_x(mi, x) || !bit_at(row[m], x - mi->xoff)) break;
            sel = m + 1;
        }
        const ImageInfo* li = op.layer[sel].current;
        const unsigned char* colour;
        if (status[sel] == 0 || !covers_x(li, x)) colour = sel == 1 ? op.white : op.black;
        else if (status[sel] == 1) colour = row[sel] + std::size_t(x - li->xoff) * std::size_t(ch);
        else colour = li->base8;
        std::memcpy(out, colour, std::size_t(ch));
        if (op.omega) {
            // The selected layer's own value where its data covers x, else the value of the
            // mask that chose it.
            const std::vector<unsigned char>* plane = nullptr;
            if (status[sel] == 1 && covers_x(li, x) && !op.hint_plane[sel].empty()) plane = &op.hint_plane[sel];
            else if (!op.hint_plane[sel <= 3 ? 2 : sel - 1].empty()) plane = &op.hint_plane[sel <= 3 ? 2 : sel - 1];
            out[ch] = plane != nullptr ? (*plane)[page_at + std::size_t(x)] : 0;
        }
    }
}

int process_mixed(QEngState* st) {
    auto& op = record_of<ReadTifQL>(st);
    QEngChunk& c = op.out_chunk;
    std::uint64_t rows = 0;
    const int ready = next_chunk_rows(op, op.mask_row_bytes, "QEngReadTifQL: Could not read the mask layer. ", rows);
    if (ready != 1) return ready;
    const std::int64_t y0 = op.rows_delivered;
    for (int n = 1; n <= max_layer; ++n) {
        ReadTifQL::Layer& l = op.layer[n];
        l.active = false;
        if (n == 2 || l.current == nullptr) continue;
        const ImageInfo* ii = l.current;
        if (ii->yoff <= y0 + std::int64_t(rows) && std::int64_t(ii->yoff) + ii->height >= y0) {
            if (!l.loaded && !load_layer(op, l)) {
                op.done = true;
                return -1;
            }
            l.active = true;
        }
    }
    const std::uint64_t out_row = std::uint64_t(op.channels + (op.omega ? 1 : 0)) * op.header->dims[0];
    op.out.resize(std::size_t(rows * out_row));
    for (std::uint64_t r = 0; r < rows; ++r)
        compose_row(op, op.strip.data() + op.strip_at + r * op.mask_row_bytes, y0 + std::int64_t(r),
                    op.out.data() + r * out_row);
    op.strip_at += rows * op.mask_row_bytes;
    op.strip_rows_left -= std::uint32_t(rows);
    op.rows_delivered += std::uint32_t(rows);
    // Images whose rows are all delivered give way to the next image of their layer.
    for (int n = 1; n <= max_layer; ++n) {
        ReadTifQL::Layer& l = op.layer[n];
        while (n != 2 && l.current != nullptr && std::int64_t(l.current->yoff) + l.current->height <= op.rows_delivered) {
            l.current = l.current == l.last ? nullptr : l.current->next;
            l.rows.clear();
            l.rows.shrink_to_fit();
            l.loaded = false;
        }
    }
    c.data = op.out.data();
    c.bytes = int(rows * out_row);
    c.lines = int(rows);
    c.capacity = c.bytes;
    if (op.rows_delivered >= op.height) {
        c.flags = QENG_CHUNK_LAST;
        op.done = true;
    }
    return 1;
}

// ---- hints planes of mixed-raster pages --------------------------------------------------------

// The page-size hints plane of layer n: each hints image of the layer decoded (scaled to
// the mask's resolution) and placed at its image's offsets, 0 elsewhere. hi receives the
// first hints image (its header carries the dictionary). False with a message.
bool layer_hints_plane(ReadTifQL& op, int n, std::vector<unsigned char>& plane, ImageInfo*& first) {
    const std::uint64_t W = op.header->dims[0], H = op.height;
    plane.assign(std::size_t(W * H), 0);
    first = nullptr;
    const SrcpageLayer& slot = op.page.layers[n - 1];
    for (ImageInfo* ii = slot.first; ii != nullptr; ii = ii == slot.last ? nullptr : ii->next) {
        ImageInfo* hi = ii->hintsImage;
        if (hi == nullptr) continue;
        if (first == nullptr) first = hi;
        const double fx = hi->xres > 0 && op.primary->xres > 0 ? double(op.primary->xres) / hi->xres : 1.0;
        const double fy = hi->yres > 0 && op.primary->yres > 0 ? double(op.primary->yres) / hi->yres : 1.0;
        std::int64_t y = 0;
        for (int i = 0; i < hi->stripCount; ++i) {
            std::vector<unsigned char> strip;
            std::uint64_t width = 0;
            if (!decode_hints_strip(op, hi, i, strip, fx, fy, width)) return false;
            for (std::uint64_t r = 0; width > 0 && r < strip.size() / width; ++r, ++y) {
                const std::int64_t py = std::int64_t(ii->yoff) + y;
                if (py < 0 || py >= std::int64_t(H)) continue;
                for (std::uint64_t x = 0; x < width; ++x) {
                    const std::int64_t px = std::int64_t(ii->xoff) + std::int64_t(x);
                    if (px >= 0 && px < std::int64_t(W)) plane[std::uint64_t(py) * W + std::uint64_t(px)] = strip[r * width + x];
                }
            }
        }
    }
    return true;
}

// Decodes the hints planes of every layer and re-codes them to one merged dictionary with
// "hints -combine", row by row; the dictionary goes into the output header, the omega
// sample after the colour samples. 1, or the sub-operation's code with its message.
int combine_hints(ReadTifQL& op) {
    QEngState* st = &op.state;
    const std::uint64_t W = op.header->dims[0], H = op.height;
    std::vector<int> layers;
    std::vector<HeaderPtr> headers;
    for (int n = 1; n <= max_layer; ++n) {
        bool any = false;
        for (ImageInfo* ii = op.page.layers[n - 1].first; ii != nullptr && !any;
             ii = ii == op.page.layers[n - 1].last ? nullptr : ii->next)
            any = ii->hintsImage != nullptr;
        if (!any) continue;
        ImageInfo* first = nullptr;
        if (!layer_hints_plane(op, n, op.hint_plane[n], first)) return -1;
        const std::int32_t coding = first->coding, width = first->width, height = first->height;
        first->coding = QL_CODING_NONE;
        first->width = std::int32_t(W);
        first->height = std::int32_t(H);
        HeaderPtr h{__CreateHdrStructFromII(first)};
        first->coding = coding;
        first->width = width;
        first->height = height;
        if (!h) return fail(st, msg::allocation, -1, "qengreadtifql:  error creating output headers.");
        h->imageParts = 0;
        h->maskParts = 0;
        h->extraParts = 1;
        h->bitsPerSample[0] = 8;
        h->bytesPerLine[0] = std::uint32_t(W);
        h->photometry = QENG_COLOR_GRAY_LINEAR;
        layers.push_back(n);
        headers.push_back(std::move(h));
    }
    if (layers.empty()) return 1;
    std::vector<QEngHeaderStruct*> list;
    for (const HeaderPtr& h : headers) list.push_back(h.get());
    list.push_back(nullptr);
    QEngWord argv[] = {reinterpret_cast<QEngWord>("combine:"), 0, reinterpret_cast<QEngWord>("input:h"),
                       reinterpret_cast<QEngWord>(list.data()), 0, QENG_ARGV_END};
    SubOp hints;
    const int r = QEngCallInitByName("hints", argv, &hints.s);
    if (r != 1 || hints.s == nullptr || hints.s->outHeaders == nullptr || hints.s->outHeaders[0] == nullptr ||
        hints.s->inChunks == nullptr || hints.s->outChunks == nullptr) {
        const char* m = message_of(hints.s);
        const std::string text = m != nullptr ? m : "QEngReadTifQL: hints could not combine the planes.";
        if (hints.s != nullptr) QEngAbsoluteCallEnd(hints.s);
        hints.s = nullptr;
        return fail(st, r != 1 && r != 0 ? r : -1, "%s", text.c_str());
    }
    const char* merged = QEHdrGetHeaderParam(hints.s->outHeaders[0]->rest, "QLBHints", "dictionary");
    const std::string dictionary = merged != nullptr ? merged : "";
    std::vector<std::vector<unsigned char>> out(layers.size());
    for (std::uint64_t y = 0; y < H; ++y) {
        for (std::size_t i = 0; i < layers.size(); ++i) {
            QEngChunk c{};
            c.data = op.hint_plane[layers[i]].data() + y * W;
            c.bytes = int(W);
            c.capacity = int(W);
            c.lines = 1;
            if (y + 1 == H) c.flags = QENG_CHUNK_LAST;
            *hints.s->inChunks[i] = c;
        }
        const int p = QEngCallProcess(hints.s);
        if (p != 1 && p != 2) {
            const char* m = message_of(hints.s);
            return fail(st, p != 0 ? p : -1, "%s", m != nullptr ? m : "QEngReadTifQL: hints failed.");
        }
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const QEngChunk* o = hints.s->outChunks[i];
            if (o != nullptr && o->data != nullptr && o->bytes > 0) out[i].insert(out[i].end(), o->data, o->data + o->bytes);
        }
    }
    for (std::size_t i = 0; i < layers.size(); ++i) {
        out[i].resize(std::size_t(W * H), 0);
        op.hint_plane[layers[i]].swap(out[i]);
    }
    QEngHeaderStruct& h = *op.header;
    h.rest = QEHdrSetHeaderParam(h.rest, "QLBHints", "dictionary", dictionary.c_str());
    h.extraParts = 1;
    h.bitsPerSample[op.channels] = 8;
    const std::uint64_t line = std::uint64_t(op.channels + 1) * W;
    h.bytesPerLine[0] = std::uint32_t(line);
    h.minimumChunk = std::uint32_t(line);
    h.preferredChunk = std::uint32_t(line * max_chunk_rows);
    op.omega = true;
    return 1;
}

// ---- layers mode ----------------------------------------------------------------------------

// Writes one page-size layer (and its hints plane) as "Layer%d.int" of index: the layer
// alone through writeint, or joined with its plane by channel ("insert omega 1"), a mask
// then made 1 bit again.
void dumpTIFFLAYER(ReadTifQL& op, QEngHeaderStruct* h, const std::vector<unsigned char>& plane, std::uint64_t row,
                   const std::vector<unsigned char>* hints, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "Layer%d.int", index);
    if (hints == nullptr) {
        dump_rows(op, h, plane, row, name);
        return;
    }
    HeaderPtr hh{h->copy != nullptr ? h->copy(h) : nullptr};
    if (!hh) return;
    hh->imageParts = 0;
    hh->maskParts = 0;
    hh->extraParts = 1;
    hh->bitsPerSample[0] = 8;
    hh->interleave = QENG_INTERLEAVE_PIXEL;
    hh->bytesPerLine[0] = hh->dims[0];
    const ChainInput second{hh.get(), hints->data(), hh->dims[0], std::uint64_t(op.height)};
    // One-part layers are the same bytes in either order; scanline lets channel join a
    // 1-bit mask with its 8-bit plane.
    if (h->imageParts == 1) h->interleave = QENG_INTERLEAVE_SCANLINE;
    hh->interleave = QENG_INTERLEAVE_SCANLINE;
    std::vector<std::string> stages{"channel", "-command", "insert omega 1", ":"};
    if (index % 2 == 1) stages.insert(stages.end(), {"convert", "-to", "1", "8", ":"});
    dump_rows(op, h, plane, row, name, stages, &second);
}

// The single call of layers mode: every layer of the page, its images placed at their
// offsets on a page-size plane (white outside the images of the background, black outside
// others; rows without data in the image's base colour), written to its own file.
int process_layers(QEngState* st) {
    auto& op = record_of<ReadTifQL>(st);
    op.out_chunk = QEngChunk{};
    if (op.done) return 0;
    op.done = true;
    const std::uint64_t W = op.header->dims[0], H = op.height;
    for (int n = 1; n <= max_layer; ++n) {
        const SrcpageLayer& slot = op.page.layers[n - 1];
        if (slot.first == nullptr) continue;
        const bool colour = n % 2 == 1;
        const std::uint64_t ch = std::uint64_t(op.channels);
        const std::uint64_t row = colour ? ch * W : (W + 7) / 8;
        if (row * H > max_chunk_bytes) {
            std::fprintf(stderr, "QEngReadTifQL: Layer %d is too large to write.\n", n);
            continue;
        }
        std::vector<unsigned char> plane(std::size_t(row * H), 0);
        if (colour)
            for (std::uint64_t p = 0; p < W * H; ++p) std::memcpy(&plane[p * ch], n == 1 ? op.white : op.black, ch);
        const bool with_hints = slot.first->hintsImage != nullptr;
        std::vector<unsigned char> hints(with_hints ? std::size_t(W * H) : 0, 0);
        bool ok = true;
        for (ImageInfo* ii = slot.first; ok && ii != nullptr; ii = ii == slot.last ? nullptr : ii->next) {
            ReadTifQL::Layer l;
            l.current = ii;
            if (!(ok = load_layer(op, l))) break;
            for (std::int64_t y = 0; y < ii->height; ++y) {
                const std::int64_t py = std::int64_t(ii->yoff) + y;
                if (py < 0 || py >= std::int64_t(H)) continue;
                unsigned char* dst = plane.data() + std::uint64_t(py) * row;
                const unsigned char* src = l.rows.empty() ? nullptr : l.rows.data() + std::uint64_t(y) * l.row_bytes;
                for (std::int64_t x = 0; x < ii->width; ++x) {
                    const std::int64_t px = std::int64_t(ii->xoff) + x;
                    if (px < 0 || px >= std::int64_t(W)) continue;
                    if (colour) {
                        std::memcpy(dst + std::uint64_t(px) * ch, src != nullptr ? src + std::uint64_t(x) * ch : ii->base8, ch);
                    } else if (src != nullptr ? bit_at(src, x) : ii->base8[0] != 0) {
                        dst[px >> 3] |= std::uint8_t(0x80 >> (px & 7));
                    }
                }
            }
            if (with_hints && ii->hintsImage != nullptr) {
                ImageInfo* hi = ii->hintsImage;
                const double fx = hi->xres > 0 && op.primary->xres > 0 ? double(op.primary->xres) / hi->xres : 1.0;
                const double fy = hi->yres > 0 && op.primary->yres > 0 ? double(op.primary->yres) / hi->yres : 1.0;
                std::int64_t y = 0;
                for (int i = 0; ok && i < hi->stripCount; ++i) {
                    std::vector<unsigned char> strip;
                    std::uint64_t width = 0;
                    if (!(ok = decode_hints_strip(op, hi, i, strip, fx, fy, width))) break;
                    for (std::uint64_t r = 0; width > 0 && r < strip.size() / width; ++r, ++y) {
                        const std::int64_t py = std::int64_t(ii->yoff) + y;
                        if (py < 0 || py >= std::int64_t(H)) continue;
                        for (std::uint64_t x = 0; x < width; ++x) {
                            const std::int64_t px = std::int64_t(ii->xoff) + std::int64_t(x);
                            if (px >= 0 && px < std::int64_t(W)) hints[std::uint64_t(py) * W + std::uint64_t(px)] = strip[r * width + x];
                        }
                    }
                }
            }
        }
        if (!ok) {
            const char* m = message_of(st);
            std::fprintf(stderr, "%s\n", m != nullptr ? m : "QEngReadTifQL: Error loading image data.");
            continue;
        }
        HeaderPtr h{op.header->copy != nullptr ? op.header->copy(op.header.get()) : nullptr};
        if (!h) continue;
        if (!colour) {
            h->photometry = QENG_COLOR_GRAY_LINEAR;
            h->imageParts = 1;
            h->bitsPerSample[0] = 1;
        }
        h->bytesPerLine[0] = std::uint32_t(row);
        h->minimumChunk = std::uint32_t(row);
        dumpTIFFLAYER(op, h.get(), plane, row, with_hints ? &hints : nullptr, n - 1);
    }
    return 0;
}

int mixed_setup(ReadTifQL& op, bool layers) {
    QEngState* st = &op.state;
    ImageInfo* mask = op.page.layers[1].first;
    op.primary = mask;
    if (mask == nullptr)
        return fail(st, msg::processing, -1, "QEngReadTifQL: Unable to read page %d.", op.page.pageNumber);
    if (layers && need_operations(st, {"qerun", "writeint"}, "Writing the layers of a page") != 1) return -1;
    // CIE L has no engine colour space: the page cannot be delivered in any colour.
    if (!__scanForBestPhoto(op, op.out_color))
        return fail(st, msg::input_format, -1, "QEngReadTifQL: Error: QEngines World does not support CIE L.");
    op.channels = QEngGetImageParts(op.out_color);
    if (op.channels < 1 || op.channels > 4)
        return fail(st, msg::input_format, -1, "QEngReadTifQL: The page's colour has %d channels.", op.channels);
    QEngGetWhiteColor(op.out_color, 8, op.white);
    QEngGetBlackColor(op.out_color, 8, op.black);
    if (mask->bitsPerSample != 1 || mask->samplesPerPixel != 1)
        return fail(st, msg::input_format, -1, "QEngReadTifQL: The mask layer must have 1 bit per pixel.");
    for (int n = 1; n <= max_layer; ++n) {
        const SrcpageLayer& slot = op.page.layers[n - 1];
        if (slot.first == nullptr) continue;
        for (ImageInfo* ii = slot.first; ii != nullptr; ii = ii == slot.last ? nullptr : ii->next) {
            // Layer files join a hints plane with channel; a delivered page merges the
            // planes' dictionaries with hints.
            if (ii->hintsImage != nullptr &&
                need_operations(st, {"qerun", layers ? "channel" : "hints"}, "A hints plane of a layer") != 1)
                return -1;
            if (n == 2) continue;
            const Conversion conv = conversion_of(op, ii, mask);
            if (conv.words.empty()) continue;
            char what[64];
            std::snprintf(what, sizeof what, "Layer %d", n);
            if (need_operations(st, {"qerun"}, what) != 1) return -1;
            for (const char* needed : conv.ops)
                if (need_operations(st, {needed}, what) != 1) return -1;
        }
        op.layer[n].current = slot.first;
        op.layer[n].last = slot.last;
    }
    const std::int32_t coding = mask->coding;
    mask->coding = QL_CODING_NONE;
    HeaderPtr h{__CreateHdrStructFromII(mask)};
    mask->coding = coding;
    if (!h) return fail(st, msg::allocation, -1, "qengreadtifql:  error creating output headers.");
    h->photometry = op.out_color;
    h->imageParts = std::uint32_t(op.channels);
    for (int k = 0; k < op.channels; ++k) h->bitsPerSample[k] = 8;
    const std::uint64_t line = std::uint64_t(op.channels) * h->dims[0];
    if (line == 0 || line * max_chunk_rows > max_chunk_bytes)
        return fail(st, msg::input_format, -1, "QEngReadTifQL: Page rows of %llu bytes cannot be delivered.",
                    static_cast<unsigned long long>(line));
    h->bytesPerLine[0] = std::uint32_t(line);
    h->minimumChunk = std::uint32_t(line);
    h->preferredChunk = std::uint32_t(line * max_chunk_rows);
    op.mask_row_bytes = (std::uint64_t(std::max(mask->width, 0)) + 7) / 8;
    op.height = h->dims[1];
    op.header = std::move(h);
    if (!layers) return combine_hints(op);
    return 1;
}
// ---- init ---------------------------------------------------------------------------------

const char* const readtifql_args[] = {"filename:s", "fid:i", "page:i", "layers:", "saveicc:", "fd:i", "debug:", nullptr};

void print_gp(const GPIfdInfo* g) {
    if (g == nullptr) {
        std::fputs("No GlobalParametersIFD available\n", stderr);
        return;
    }
    std::fputs("GlobalParametersIFD contents:\n", stderr);
    if (g->hasProfileType) std::fprintf(stderr, "  ProfileType: %s\n", g->profileType == 1 ? "Group 3 Fax" : "Unspecified");
    static const char* const profiles[] = {"", "S", "F", "J", "C", "L", "M"};
    if (g->hasFaxProfile) std::fprintf(stderr, "  Application Profile: %s\n", g->faxProfile <= 6 ? profiles[g->faxProfile] : "");
    if (g->hasModeNumber) std::fprintf(stderr, "  MRC mode: %d\n", int(g->modeNumber));
    if (g->hasCodingMethods) {
        std::fputs("  Coding Methods:\n", stderr);
        static const struct {
            std::uint32_t bit;
            const char* text;
        } methods[] = {{2, "      MH T.4\n"},         {4, "      MR T.4\n"},       {8, "      MMR T.6\n"},
                       {16, "      JBIG T.82+T.85\n"}, {32, "      JPEG T.81\n"}, {64, "      JBIG T.82\n"}};
        const char* line = "      Unspecified\n";
        for (const auto& m : methods)
            if ((g->codingMethods & m.bit) != 0) {
                line = m.text;
                break;
            }
        std::fputs(line, stderr);
    }
    if (g->hasVersionYear) std::fprintf(stderr, "  Version Year: %.4s\n", g->versionYear);
}

// A plain page with a hints plane: the image's rows and the plane's are joined by channel
// ("insert omega 1"); the output header is the channel's, the image's texts kept.
int plain_hints_setup(ReadTifQL& op, HeaderPtr image) {
    QEngState* st = &op.state;
    if (need_operations(st, {"qerun", "channel"}, "The page's hints plane") != 1) return -1;
    ImageInfo* hi = op.primary->hintsImage;
    op.hints = hi;
    if (hi->width != op.primary->width)
        return fail(st, msg::input_format, -1, "QEngReadTifQL: The hints plane is %d pixels wide, its image %d.",
                    hi->width, op.primary->width);
    const std::int32_t coding = hi->coding;
    hi->coding = QL_CODING_NONE;
    HeaderPtr hints{__CreateHdrStructFromII(hi)};
    hi->coding = coding;
    if (!hints) return fail(st, msg::allocation, -1, "qengreadtifql:  error creating output headers.");
    // The plane is the omega part that "insert omega 1" takes.
    hints->imageParts = 0;
    hints->maskParts = 0;
    hints->extraParts = 1;
    hints->bitsPerSample[0] = 8;
    hints->compression = 0;
    hints->bytesPerLine[0] = std::uint32_t(std::max(hi->width, 0));
    op.hints_row_bytes = hints->bytesPerLine[0];
    // A one-part image has the same lines in either interleave; joined to the 8-bit plane
    // at another depth (a bilevel page) the lines must be scanline-interleaved, which
    // channel cannot mix in pixel interleave.
    if (image->imageParts + image->maskParts == 1 && image->bitsPerSample[0] != 8 &&
        image->interleave == QENG_INTERLEAVE_PIXEL) {
        image->interleave = QENG_INTERLEAVE_SCANLINE;
        QEngHeaderFillInBytes(image.get());
        hints->interleave = QENG_INTERLEAVE_SCANLINE;
    }
    op.image_header = std::move(image);
    op.hints_header = std::move(hints);
    QEngHeaderStruct* inputs[3] = {op.image_header.get(), op.hints_header.get(), nullptr};
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0,
                       reinterpret_cast<QEngWord>("command:#s"), reinterpret_cast<QEngWord>("insert omega 1"), 0,
                       QENG_ARGV_END};
    const int r = QEngCallInitByName("channel", argv, &op.channel.s);
    if (r != 1 || op.channel.s == nullptr || op.channel.s->outHeaders == nullptr ||
        op.channel.s->outHeaders[0] == nullptr) {
        const char* m = message_of(op.channel.s);
        const std::string text = m != nullptr ? m : "Error with QEngChannel.";
        if (op.channel.s != nullptr) QEngAbsoluteCallEnd(op.channel.s);
        op.channel.s = nullptr;
        return fail(st, r != 1 && r != 0 ? r : -1, "%s", text.c_str());
    }
    QEngHeaderStruct* joined = op.channel.s->outHeaders[0];
    HeaderPtr h{joined->copy != nullptr ? joined->copy(joined) : nullptr};
    if (!h) return fail(st, msg::allocation, -1, "qengreadtifql:  error creating output headers.");
    op.header = std::move(h);
    return 1;
}

int plain_setup(ReadTifQL& op) {
    QEngState* st = &op.state;
    for (int slot : {0, 1, 2})
        if (op.primary == nullptr && op.page.layers[slot].first != nullptr) op.primary = op.page.layers[slot].first;
    ImageInfo* ii = op.primary;
    if (ii == nullptr)
        return fail(st, msg::processing, -1, "QEngReadTifQL: Unable to read page %d.", op.page.pageNumber);
    if (ii->photometric == QL_PHOTO_ITULAB && ii->hasDecode) {
        if (need_operations(st, {"qerun", "changespace", "interleave"}, "An ITULab image with Decode values") != 1)
            return -1;
        const char* keyword = QEngClr2Str(colour_of(ii));
        op.decode_words = {"changespace", "-outspace", keyword != nullptr ? keyword : "faxlab", "-precise",
                           "-decodeParams"};
        for (const auto& d : ii->decode) op.decode_words.push_back(decimal(double(d[0]) / double(d[1])));
        if (ii->samplesPerPixel > 1) {
            op.decode_words.insert(op.decode_words.begin(), {"interleave", "-scanline", ":"});
            op.decode_words.insert(op.decode_words.end(), {":", "interleave", "-pixel"});
        }
    }
    if (ii->coding == QL_CODING_JBIG || ii->coding == QL_CODING_JBIG2 || ii->coding > 0xffff ||
        (ii->coding != QL_CODING_NONE && ii->coding != QL_CODING_T4_1D && ii->coding != QL_CODING_T4_2D &&
         ii->coding != QL_CODING_T6 && ii->coding != QL_CODING_JPEG && ii->coding != QL_CODING_DEFLATE))
        return fail(st, msg::input_format, -1, "QEngReadTifQL: The page's compression (%d) cannot be decoded.",
                    ii->coding & 0xffff);
    const std::int32_t coding = ii->coding;
    ii->coding = QL_CODING_NONE;
    HeaderPtr h{__CreateHdrStructFromII(ii)};
    ii->coding = coding;
    if (!h) return fail(st, msg::allocation, -1, "qengreadtifql:  error creating output headers.");
    op.row_bytes = h->bytesPerLine[0];
    op.height = std::uint32_t(std::max(ii->height, 0));
    if (ii->hintsImage != nullptr) {
        const int r = plain_hints_setup(op, std::move(h));
        if (r != 1) return r;
        h = std::move(op.header);
    }
    if (op.row_bytes == 0 || op.row_bytes * 10 > max_chunk_bytes)
        return fail(st, msg::input_format, -1, "QEngReadTifQL: Image rows of %llu bytes cannot be delivered.",
                    static_cast<unsigned long long>(op.row_bytes));
    op.invert = ii->photometric == QL_PHOTO_WHITE_IS_ZERO && ii->layer != 2;
    op.header = std::move(h);
    return 1;
}

int read_tifql_init(QEngArgv argv, QEngState** state) {
    ReadTifQL* op = start_op<ReadTifQL>(state, "QEngReadTifQL");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    op->memory_limit = memory_limit();
    int has_name = 0, has_fid = 0, has_page = 0, layers = 0, saveicc = 0, has_fd = 0, debug = 0;
    char* name = nullptr;
    int fid = -1, page = 0, fd = -1;
    const int parsed = opkit::parse_args(argv, readtifql_args,
                                         {{&has_name, &name}, {&has_fid, &fid}, {&has_page, &page}, {&layers},
                                          {&saveicc}, {&has_fd, &fd}, {&debug}});
    engine_ptr<char> name_owner{name};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngReadTifQL:  Error parsing arguments.");
    if (!has_name && !has_fid)
        return fail(st, msg::arguments, -1, "QEngReadTifQL: A filename or file descriptor must be specified.");
    if (has_name && has_fid)
        return fail(st, msg::arguments, -1,
                    "QEngReadTifQL: Please specify either a filename or a file descriptor, not both.");
    if (!has_page || page < 0) page = 0;
    if (name != nullptr) op->filename = name;
    op->debug = debug != 0;
    TIFF7File* f = nullptr;
    if (__Open2ReadTIFQL(has_name ? name : nullptr, has_name ? -1 : fid, &f) != 1)
        return fail(st, msg::file_open, -1, "QEngReadTifQL:  Error opening input file.");
    op->file.reset(f);
    GPIfdInfo* gp = nullptr;
    if (__ParseGPIFD(&gp, f) == 1) {
        op->gp.reset(gp);
        if (debug) print_gp(gp);
    } else if (debug) {
        std::fputs("No GlobalParametersIFD available.\n", stderr);
    }
    if (__ReadPgTifQL(*op, page, saveicc != 0) != 1) {
        if (QEngGetErrorMsg(st) == nullptr)
            std::fprintf(stderr, "Cannot parse page <%d> in file <%s>\n", page, op->filename.c_str());
        return -1;
    }
    bool mixed = false;
    for (int slot = 0; slot < 3; ++slot)
        for (ImageInfo* ii = op->page.layers[slot].first; ii != nullptr; ii = ii == op->page.layers[slot].last ? nullptr : ii->next)
            if (ii->layer == 2 && ii->imageNumber == 0 && (ii->newSubfileType & 16) != 0) mixed = true;
    const int r = mixed || layers ? mixed_setup(*op, layers != 0) : plain_setup(*op);
    if (r != 1) return r;
    op->header->compression = 0;
    op->state.processPoint = layers ? process_layers : mixed ? process_mixed : process_plain;
    op->use_output_chunk();
    if (!layers) op->use_output_header(op->header.get());
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadTifQL(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_tifql_init(argv, made); });
}

namespace {
const char* const readtifql_categories[] = {"readers", nullptr};
}  // namespace

extern const QEngFuncDesc readtifql_descriptor =
    opkit::Describe("readtifql", "QEngReadTifQL", QEngReadTifQL)
        .args(readtifql_args)
        .inputs(0)
        .outputs(-1)
        .synchronous(false)
        .about("reads Orvel Lattice TIF and FX-TIF", "file://${QE_RELEASE}/doc/xml/qeng/readtifql.xml")
        .categories(readtifql_categories);

}  // namespace imgforge::io
