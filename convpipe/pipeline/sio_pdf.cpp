// The PDF source and sink. A page is read into a layered image without decoding: every
// image the page draws becomes a layer with its filtered bytes, its filter chain as a
// layer compression code, its colour, placement and resolution. A layered image is written
// as one page, each layer an image XObject placed with "cm": coded layers pass through as
// they are, uncompressed 1-bit layers may be coded as JBIG2 in sections of ten pages that
// share one dictionary.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/sio_engine.h"
#include "pipeline/sio_formats.h"
#include "qeng_memory.h"
#include "qeng_pdf.h"
#include "qeng_pdffile.h"
#include "qeng_sb.h"

namespace convpipe::sio {

namespace {

// The tag in a state's head lets check_head tell a source, a page and a sink apart when they
// arrive as plain void pointers, so these three values must stay distinct.
constexpr std::uint32_t pdf_source_tag = 0x53494F46;
constexpr std::uint32_t pdf_page_tag = 0x53494F47;
constexpr std::uint32_t pdf_sink_tag = 0x53494F48;
// Both values occur in the target's compression flags: jbig2_flag stands for a whole coding, while
// ascii85_bit is added on top of another flag and is stripped by binary_code before the rest is
// compared.
constexpr int32_t jbig2_flag = 2048;
constexpr int32_t ascii85_bit = 0x20000;
constexpr int section_pages = 10;

// Owns the open document and the page list until ps_close. The back pointer to the SioSource is
// filled in only after that object exists, and ps_get_page goes through it to reach the engine
// state.
struct PdfSource {
    FormatHead head;
    SioSource* source = nullptr;
    PDFDocument* doc = nullptr;
    PDFObject** pages = nullptr;  // engine memory
    int32_t count = 0;
};

// One page, filled in on demand: image stays empty until the first call that needs it, raster and
// binary until those forms are asked for. The source and page pointers are borrowed, so a page
// cannot be read once its source has been closed.
struct PdfPage {
    FormatHead head;
    PdfSource* source = nullptr;
    IPWState* ipw = nullptr;
    Pixr* raster = nullptr;
    Pixr* binary = nullptr;
    qip::ImagePtr image;
    PDFObject* page = nullptr;
    int32_t number = 0;
    // The two rasters are released through the engine state they were made with; the layered image
    // goes by its own owning pointer.
    ~PdfPage() {
        pixrDestroy(ipw, &raster);
        pixrDestroy(ipw, &binary);
    }
};

// Returns null for a wrong state. The callers then run check_head again to report which mismatch
// it was.
PdfSource* source_of(void* s) {
    return check_head(s, pdf_source_tag, Direction::source) == SIO_OK ? static_cast<PdfSource*>(s) : nullptr;
}
// Null here becomes SIO_BAD_PARAMETER in the page calls, mostly by way of loaded, rather than the
// particular code of check_head.
PdfPage* page_of(void* p) {
    return check_head(p, pdf_page_tag, Direction::source) == SIO_OK ? static_cast<PdfPage*>(p) : nullptr;
}

// Leaves v untouched when the object is missing or is not a number, so a caller can preset a
// default, as build_item does with 1 for Predictor and 0 for K. A value that is not finite is
// refused, though v has been written by then.
bool number_of(const PDFObject* o, double& v) {
    if (o == nullptr) return false;
    if (o->type == PDF_OBJ_INTEGER) v = o->u.integer;
    else if (o->type == PDF_OBJ_REAL) v = o->u.real;
    else return false;
    return std::isfinite(v);
}

// Halves go towards positive infinity: 2.5 gives 3 and -2.5 gives -2. The value has to fit 32
// bits, which the callers must see to.
int32_t half_up(double v) { return int32_t(std::floor(v + 0.5)); }

// A page key, from the page or the nodes above it (MediaBox and Rotate are inherited).
PDFObject* inherited(PDFDocument* doc, PDFObject* page, const char* key) {
    PDFObject* node = page;
    // The nearest node that has the key wins. The depth limit ends the walk in a damaged file
    // whose Parent entries form a loop.
    for (int depth = 0; node != nullptr && depth < 64; ++depth) {
        if (PDFObject* v = PDFGetDictEntry(doc, node, key)) return v;
        node = PDFGetDictEntry(doc, node, "Parent");
    }
    return nullptr;
}

// A heap block (std::malloc) that a layer takes.
struct HeapBlock {
    std::unique_ptr<std::uint8_t, decltype(&std::free)> bytes{nullptr, &std::free};
    std::size_t size = 0;
};

// Gives back the data a stream read from the file holds once the layer has its copy: the
// document would otherwise keep every page's bytes until it closes. A later read of the
// same stream (an image drawn on two pages) reads it from the file again.
bool releasable(const PDFObject* stream) {
    // A stream with no file offset exists in memory only; dropping its data would lose it for
    // good.
    return stream != nullptr && stream->type == PDF_OBJ_STREAM && stream->fileOffset > 0;
}
// Anything that is not a stream from the file, null included, passes through unchanged, so callers
// need not test first. The read and decoded marks are reset along with the buffer, otherwise the
// stream would claim data it no longer has.
void release_data(PDFObject* stream) {
    if (!releasable(stream)) return;
    QEngSBFree(stream->u.stream.data);
    stream->u.stream.data = nullptr;
    stream->u.stream.rawDataRead = 0;
    stream->decoded = 0;
}

// The whole of a stream's data buffer (sb) copied into a block a layer can take, and the
// buffer given back. The buffer of a stream read from the file is consumed piece by piece
// as it is copied, so a layer's bytes are never held twice.
HeapBlock take_data(PDFObject* stream, QEngSB* sb, bool& ok) {
    HeapBlock b;
    ok = false;
    // A missing buffer counts as -1, which skips the allocation and leaves ok false. An empty
    // stream is valid: it still allocates one byte, so a null block can only mean failure.
    const intptr_t n = sb != nullptr ? QEngSBBytesAvailable(sb) : -1;
    if (n >= 0) b.bytes.reset(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(std::size_t(n), 1))));
    if (b.bytes) {
        b.size = std::size_t(n);
        // This data has no second copy in the file, so it is peeked at and left in place for later
        // readers.
        if (!releasable(stream)) {
            ok = QEngSBPeek(sb, 0, b.bytes.get(), n) == n;
        } else {
            constexpr intptr_t piece = 1 << 16;
            intptr_t at = 0;
            // A read may give less than was asked, so the position moves by what came. 150000
            // bytes arrive as 65536, 65536 and 18928; if the buffer runs dry early, ok stays
            // false.
            while (at < n) {
                const intptr_t got = QEngSBRead(sb, b.bytes.get() + at, std::min(piece, n - at));
                if (got <= 0) break;
                at += got;
            }
            ok = at == n;
        }
    }
    // Done on failure as well, so a stream that could not be copied does not keep its buffer.
    release_data(stream);
    return b;
}

// ---- Reading a page ----

struct Reader {
    // The state that read_page shares with the page_item callback. The list of places runs
    // parallel to the image's layer list, one entry for each layer added, because read_page later
    // walks the two in step.
    PDFDocument* doc = nullptr;
    QipImage* image = nullptr;
    double page_height = 0;
    bool failed = false;
    // Each layer's place in points, kept whole until the image's resolution is known.
    std::vector<std::pair<double, double>> at;
};

// A layer in the making. The data belongs to the item until add_item passes it on, while stream
// and jbig2 are kept for the search for a shared dictionary afterwards.
struct Item {
    qip::LayerSpec spec;
    double x_pt = 0, y_pt = 0;
    HeapBlock data;
    std::vector<double> meta;
    bool jbig2 = false;
    PDFObject* stream = nullptr;
};

// Gives the layer colour code of a PDF colour space. The sink's pdf_space maps 1, 18, 107, 108 and
// 105 back to the same spaces; 4, for Lab, has no way back there, so an image layer with it cannot
// be written by this sink.
int32_t colour_of_space(int family, bool from_record) {
    switch (family) {
    case PDF_CS_DEVICE_GRAY: return 1;
    case PDF_CS_DEVICE_RGB: return 18;
    case PDF_CS_DEVICE_CMYK: return 107;
    case PDF_CS_CAL_GRAY: return 108;
    case PDF_CS_CAL_RGB: return 105;
    case PDF_CS_LAB: return 4;
    case PDF_CS_ICC_BASED: case PDF_CS_INDEXED: case PDF_CS_PATTERN: case PDF_CS_SEPARATION:
    case PDF_CS_DEVICE_N:
        return from_record ? 1 : 0;
    case PDF_CS_STENCIL_MASK: return 1;
    default: return 0;
    }
}

// One layer item of an image XObject; false when it cannot be described.
bool build_item(Reader& r, PDFContentItem* pi, PDFObject* stream, bool mask_entry, Item& it) {
    PDFDocument* doc = r.doc;
    const PDFGraphicsState& m = pi->state;
    // A turned or skewed placement has no row-aligned box on the page.
    if (m.b != 0 || m.c != 0 || !(m.a > 0) || !(m.d > 0)) return false;
    qip::LayerSpec& s = it.spec;
    it.x_pt = m.e;
    // PDF measures up from the bottom edge, layers down from the top. On a page 792 points high,
    // an image 100 points high placed at 600 starts 792 - 100 - 600 = 92 points from the top.
    it.y_pt = r.page_height - m.d - m.f;
    // These whole points are provisional; read_page replaces them with pixels worked out from the
    // unrounded values.
    s.x = int32_t(it.x_pt);
    s.y = int32_t(it.y_pt);
    s.width = PDFGetImageWidth(doc, stream);
    s.height = PDFGetImageHeight(doc, stream);
    if (s.width <= 0 || s.height <= 0) return false;
    // The lengths of the matrix's columns are the image's size in points.
    s.x_res = s.width / std::hypot(m.a, m.b) * 72;
    s.y_res = s.height / std::hypot(m.c, m.d) * 72;
    // Resolutions less than 2 percent apart are taken as one, which absorbs rounding in the
    // placement. The vertical one wins when its whole part is even: 199.6 and 200.4 become 200.4,
    // but with 199.6 and 201.3 the odd 201 makes both 199.6.
    if (std::fabs(s.x_res - s.y_res) < 0.02 * s.y_res) {
        if (int64_t(s.y_res) % 2 != 0) s.y_res = s.x_res;
        else s.x_res = s.y_res;
    }
    // The code is built up filter by filter, in the order a decoder applies them. ASCII85 followed
    // by CCITT with a negative K goes from 0 to 14 to 12; Flate followed by DCT goes from 0 to 6
    // to 10.
    int32_t code = 0;
    bool black_is_1 = false, predicted = false;
    const int32_t filters = PDFGetNumberOfFilters(doc, stream);
    if (filters > 0) {
        PDFFilterRecord* chain = PDFGetStreamFilter(doc, stream);
        if (chain == nullptr) return false;
        for (int32_t i = 0; i < filters; ++i) {
            switch (chain[i].filter) {
            case PDF_FILTER_ASCII85:
                code = code == 0 ? 14 : code == 2 ? 11 : code == 3 ? 12 : code == 4 ? 13 : code;
                break;
            case PDF_FILTER_FLATE: {
                code = code == 0 ? 6 : code == 1 ? 10 : code;
                // 1 means no predictor, and it stands when the filter has no parameters.
                double predictor = 1;
                number_of(PDFGetDictEntry(doc, chain[i].parms, "Predictor"), predictor);
                predicted |= predictor > 1;
                break;
            }
            case PDF_FILTER_CCITT_FAX: {
                double k = 0;
                // K selects the fax scheme: below 0 is Group 4 (code 3), 0 is one-dimensional
                // Group 3 (code 2), above 0 is mixed Group 3 (code 4). A missing K counts as 0.
                number_of(PDFGetDictEntry(doc, chain[i].parms, "K"), k);
                const bool armoured = code == 14;
                code = k < 0 ? (armoured ? 12 : 3) : k > 0 ? (armoured ? 13 : 4) : (armoured ? 11 : 2);
                const PDFObject* b = PDFGetDictEntry(doc, chain[i].parms, "BlackIs1");
                black_is_1 = b != nullptr && b->type == PDF_OBJ_BOOLEAN && b->u.boolean == 1;
                break;
            }
            case PDF_FILTER_JBIG2: code = 7; break;
            // DCT is described only by itself or inside Flate. Any other combination becomes -1,
            // which write_layer refuses.
            case PDF_FILTER_DCT: code = code == 0 ? 1 : code == 6 ? 10 : -1; break;
            default: break;
            }
        }
        PDFFreeStreamFilter(doc, chain, filters);
    }
    bool ok = false;
    // Flate with a PNG or TIFF predictor: the layer record cannot carry the parameters, so
    // it keeps the samples themselves.
    if (code == 6 && predicted) {
        // The code falls back to 0 together with the undone Flate, so that the record and the
        // bytes agree; the interleave and row size below follow from it.
        it.data = take_data(stream, PDFGetLosslesslyFilteredStreamData(doc, stream), ok);
        code = 0;
    } else {
        it.data = take_data(stream, PDFGetCompressedStreamData(doc, stream), ok);
    }
    if (!ok) return false;
    s.compression = code;
    int32_t colour = 0;
    PDFColorSpace* space = pi->image != nullptr ? pi->image->colorSpaceRecord : nullptr;
    if (space != nullptr) {
        // The parsed colour space record is preferred; the number from PDFGetImageColorspace is
        // used only when the image has none.
        colour = colour_of_space(space->family, true);
        if (space->family == PDF_CS_CAL_GRAY || space->family == PDF_CS_CAL_RGB) {
            // The slots are fixed by position: 0 to 2 the white point, 6 to 14 the matrix, 15 to
            // 17 the gamma, the rest zero. write_layer reads them back from the same places.
            it.meta.assign(QIP_META_VALUES, 0);
            std::copy(space->whitePoint, space->whitePoint + 3, it.meta.begin());
            std::copy(space->matrix, space->matrix + 9, it.meta.begin() + 6);
            std::copy(space->gamma, space->gamma + 3, it.meta.begin() + 15);
        }
    } else {
        const int cs = PDFGetImageColorspace(doc, stream);
        colour = cs == 0 || cs == 11 ? 1 : cs == 1 ? 18 : cs == 2 ? 107 : 0;
    }
    if (black_is_1 && colour == 1) colour = 21;
    double decode[PDF_DECODE_MAX];
    int32_t decodes = 0;
    // A Decode array such as [1 0] turns the samples round. Colour 118 carries that on, and
    // one_is_black groups it with 21 when the layer is written.
    if (PDFImageGetDecode(doc, stream, decode, &decodes) == 1 && decodes > 1 && decode[0] > decode[1] && colour == 1)
        colour = 118;
    if (PDFImageIsImageMask(doc, stream) == 1) {
        // Kind 2 is the mask belonging to another image; kind 3 is a stencil that the page paints
        // with its current fill colour, which therefore has to be kept with the layer.
        s.kind = mask_entry ? 2 : 3;
        s.channels = 1;
        if (s.kind == 3) {
            const PDFColorSpace* fill = m.fillSpace;
            const int n = fill != nullptr ? fill->components : 1;
            if (n == 1) {
                s.fill_colour = 1;
                // Components run from 0 to 1 and are stored from 0 to 255, rounded down: 0.5
                // becomes 127. Clamping keeps values outside the range from overflowing a byte.
                s.fill[0] = int32_t(std::floor(std::clamp(m.fill[0], 0.0, 1.0) * 255));
            } else if (n == 3) {
                s.fill_colour = 18;
                for (int i = 0; i < 3; ++i) s.fill[i] = int32_t(std::floor(std::clamp(m.fill[i], 0.0, 1.0) * 255));
            } else {
                // The layer's fill is kept as one gray or three RGB values, so a stencil painted
                // in a space of any other size is turned down.
                return false;
            }
        }
        if (black_is_1) colour = 21;
        if (colour == 0) colour = 1;
    } else {
        // One-bit images are kind 7 and deeper ones kind 1; read_page looks for these two to
        // decide whether the page holds a real image.
        s.kind = PDFGetImageBits(doc, stream) == 1 ? 7 : 1;
        s.channels = qip::channels_of_colour(colour);
    }
    s.colour = colour;
    s.bits = PDFGetImageBits(doc, stream);
    if (s.bits <= 0 || s.channels < 1) return false;
    // Uncompressed samples of a PDF image lie pixel by pixel, as Flate's do.
    s.interleave = code == 1 || code == 6 || ((code == 0 || code == 14) && s.channels > 1) ? 1 : 0;
    // Rows end on whole bytes: 1701 one-bit pixels take 213 bytes. The product is formed in 64
    // bits because width times depth can exceed 32.
    const int32_t row = int32_t((int64_t(s.bits) * s.width + 7) / 8);
    // When channels are interleaved by pixel, one row holds all of them: 100 RGB pixels at 8 bits
    // take 300 bytes, against 100 for a single channel's line.
    s.row_bytes = s.interleave == 1 ? row * s.channels : row;
    it.jbig2 = code == 7;
    it.stream = stream;
    return true;
}

// Moves an item into the image. The place is recorded once the layer exists, which keeps the two
// lists in step; any false return makes the whole page fail.
bool add_item(Reader& r, Item& it, int number) {
    qip::LayerSpec s = it.spec;
    const std::size_t size = it.data.size;
    // The block is given up by the item here and belongs to the layer from now on, which is why it
    // had to come from malloc.
    QipLayer* l = qip::add_layer(r.image, s, it.data.bytes.release(), size);
    if (l == nullptr || !qip::name_layer(l, number)) return false;
    r.at.emplace_back(it.x_pt, it.y_pt);
    if (!it.meta.empty()) {
        l->desc->meta = static_cast<double*>(std::malloc(sizeof(double) * QIP_META_VALUES));
        if (l->desc->meta == nullptr) return false;
        std::copy(it.meta.begin(), it.meta.end(), l->desc->meta);
    }
    return true;
}

// The engine calls this for each item it finds on the page. Items that are not images, or have no
// stream, are passed over with 1; 0 reports a failure.
int page_item(PDFDocument* doc, void* user, PDFContentItem* pi) {
    auto& r = *static_cast<Reader*>(user);
    if (pi->kind != 1 || pi->image == nullptr || pi->image->stream == nullptr) return 1;
    PDFObject* stream = pi->image->stream;
    std::vector<Item> items;
    // The mask is added ahead of its image because the sink attaches a kind-2 layer to the layer
    // that follows it. A Mask entry that is not a stream, such as a colour key array, makes no
    // layer.
    if (PDFObject* mask = PDFGetImageMask(doc, stream); mask != nullptr && mask->type == PDF_OBJ_STREAM) {
        Item mi;
        if (build_item(r, pi, mask, true, mi)) items.push_back(std::move(mi));
    }
    Item ii;
    if (build_item(r, pi, stream, false, ii)) items.push_back(std::move(ii));
    // One of the two may be missing, but an image that yields no layer at all fails the page
    // instead of vanishing from it silently.
    if (items.empty()) {
        r.failed = true;
        return 0;
    }
    // Taken before the layers are added, so names continue the count: with two layers present, a
    // mask and its image are numbered 3 and 4.
    const int32_t base = r.image->layerCount;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!add_item(r, items[i], base + int(i) + 1)) {
            r.failed = true;
            return 0;
        }
    for (const Item& it : items) {
        // An image carries one dictionary, so the first JBIG2 stream with globals supplies it and
        // later ones are skipped.
        if (!it.jbig2 || r.image->dictionary != nullptr) continue;
        PDFObject* globals = PDFGetImageJBIG2Globals(doc, it.stream);
        if (globals == nullptr) continue;
        bool ok = false;
        HeapBlock bytes = take_data(globals, PDFGetStreamData(doc, globals), ok);
        if (!ok) continue;
        qip::LayerSpec s;
        s.kind = 5;
        s.compression = 7;
        const std::size_t size = bytes.size;
        QipLayer* l = qip::add_layer(r.image, s, bytes.bytes.release(), size);
        if (l == nullptr) return 0;
        // The dictionary has no place on the page, but it sits in the layer list and needs an
        // entry here; without it the places of all later layers would shift by one.
        r.at.emplace_back(0.0, 0.0);
        char name[64];
        // Object 12 of generation 0 becomes JBIG2DICT-12_0. The sink compares this name from page
        // to page to see whether the dictionary it has already written still applies.
        std::snprintf(name, sizeof name, "JBIG2DICT-%d_%d", globals->objNum, globals->generation);
        std::free(l->desc->name);
        l->desc->name = strdup(name);
        if (l->desc->name == nullptr) return 0;
        r.image->dictionary = l;
    }
    return 1;
}

int32_t read_page(PdfPage& pg) {
    PDFDocument* doc = pg.source->doc;
    // Built in a local and handed to the page only at the very end, so a failed read leaves the
    // page unread and the next call starts afresh.
    qip::ImagePtr image{qip::create_image("sio_qip_pdf", 0, 0, 0, 0)};
    if (!image) return SIO_READ_ERROR;
    // Brings the angle into 0 to 359, negative ones included: -90 becomes 270 and 450 becomes 90.
    if (PDFObject* rot = inherited(doc, pg.page, "Rotate"); rot != nullptr && rot->type == PDF_OBJ_INTEGER)
        image->rotation = ((rot->u.integer % 360) + 360) % 360;
    PDFObject* box = inherited(doc, pg.page, "MediaBox");
    if (box == nullptr || box->type != PDF_OBJ_ARRAY) return SIO_READ_ERROR;
    int32_t v[4];
    for (int i = 0; i < 4; ++i) {
        double d = 0;
        // The limit keeps every number well inside 32 bits for half_up.
        if (!number_of(PDFGetArrayObject(doc, box, i), d) || std::fabs(d) > 1e7) return SIO_READ_ERROR;
        v[i] = half_up(d);
    }
    // The four MediaBox numbers are kept in their order, and write_image puts them out in that
    // same order. Width and height hold points for now and are replaced by pixels once the layers
    // are merged.
    image->geomX = v[0];
    image->geomY = v[1];
    image->geomWidth = image->width = v[2];
    image->geomHeight = image->height = v[3];
    Reader r{doc, image.get(), double(v[3]), false, {}};
    PDFRegisterCallback(doc, 1, page_item, &r);
    const int extracted = PDFExtractPageItems(doc, &r, pg.page);
    // The callback holds a pointer to the local Reader, so it has to be removed before any return.
    // That is why the result of the extraction is checked only further down.
    PDFRegisterCallback(doc, 1, nullptr, nullptr);
    // The decoded contents stay with their streams (a buffer reserved for each) unless
    // given back.
    if (PDFObject* contents = PDFGetDictEntry(doc, pg.page, "Contents")) {
        if (contents->type == PDF_OBJ_STREAM) release_data(contents);
        else if (contents->type == PDF_OBJ_ARRAY)
            for (int32_t i = 0; i < contents->u.array.count; ++i) release_data(PDFGetArrayObject(doc, contents, i));
    }
    if (extracted != 1 || r.failed) return SIO_READ_ERROR;
    bool has_image = false;
    for (QipLayer* l = image->layers; l != nullptr; l = l->next) has_image |= l->kind == 1 || l->kind == 7;
    // On a page with no image, single-channel stencils are the content, as when a scan is painted
    // through a mask; they are turned into one-bit images.
    if (!has_image)
        for (QipLayer* l = image->layers; l != nullptr; l = l->next)
            if (l->kind == 3 && qip::channels_of_colour(l->colour) == 1) l->kind = 7;
    // The image takes the highest resolution found among its drawn layers, so the finest layer
    // sets the pixel grid.
    double xr = 0, yr = 0;
    for (QipLayer* l = image->layers; l != nullptr; l = l->next)
        if (qip::drawn_kind(l->kind)) {
            xr = std::max(xr, double(half_up(l->desc->xResolution)));
            yr = std::max(yr, l->desc->yResolution);
        }
    image->xResolution = xr;
    image->yResolution = yr;
    std::size_t i = 0;
    for (QipLayer* l = image->layers; l != nullptr && i < r.at.size(); l = l->next, ++i) {
        // Points become pixels of the image's grid: 36 points at 200 dots per inch is pixel 100.
        // This has to wait until all layers are in, since any of them may raise the resolution.
        l->x = half_up(xr * r.at[i].first / 72);
        l->y = half_up(yr * r.at[i].second / 72);
    }
    // The merge is started only for its header, which gives the pixel size of all layers together;
    // no rows are drawn from it here.
    if (qip::count_layers(image.get()) > 0) {
        qip::Merge merge;
        qip::MergeOptions o;
        o.ipw = pg.ipw;
        if (merge.start(image.get(), o) != 1 || merge.header() == nullptr) return SIO_READ_ERROR;
        image->width = int32_t(merge.header()->dims[0]);
        image->height = int32_t(merge.header()->dims[1]);
    }
    pg.image = std::move(image);
    return SIO_OK;
}

// Every page call that needs the image goes through here. The page is read once, and the result
// serves all later calls.
int32_t loaded(PdfPage* pg) {
    if (pg == nullptr) return SIO_BAD_PARAMETER;
    if (!pg->image) return read_page(*pg);
    return SIO_OK;
}

int32_t ps_count(void* s, int32_t* n) {
    PdfSource* src = source_of(s);
    if (src == nullptr) return check_head(s, pdf_source_tag, Direction::source);
    if (n == nullptr) return SIO_BAD_PARAMETER;
    *n = src->count;
    return SIO_OK;
}

// Pages count from 1, so number 1 is the first list entry. Nothing is read yet: a damaged page
// shows itself only when its contents are asked for. The caller gets a page that ps_free must
// release.
int32_t ps_get_page(void* s, int32_t n, void** out) {
    PdfSource* src = source_of(s);
    if (src == nullptr) return check_head(s, pdf_source_tag, Direction::source);
    if (out == nullptr || n < 1 || n > src->count) return SIO_BAD_PARAMETER;
    auto pg = std::make_unique<PdfPage>();
    pg->head = {pg.get(), pdf_page_tag, Direction::source};
    pg->source = src;
    pg->ipw = src->source->state->ipw;
    pg->page = src->pages[n - 1];
    pg->number = n;
    *out = pg.release();
    return SIO_OK;
}

int32_t ps_close(void* s) {
    PdfSource* src = source_of(s);
    if (src == nullptr) return check_head(s, pdf_source_tag, Direction::source);
    // The page list is engine memory separate from the document, so it is freed on its own.
    qeng_internal_free(src->pages);
    PDFCloseFile(src->doc);
    src->head.self = nullptr;
    delete src;
    return SIO_OK;
}

int32_t ps_info(void* p, SioRasterInfo* info) {
    PdfPage* pg = page_of(p);
    if (info == nullptr) return SIO_BAD_PARAMETER;
    if (int32_t rc = loaded(pg)) return rc;
    qip::raster_info_of(pg->image.get(), *info);
    return SIO_OK;
}

int32_t ps_attributes(void* p, SioAttributes* a) {
    PdfPage* pg = page_of(p);
    if (a == nullptr) return SIO_BAD_PARAMETER;
    if (int32_t rc = loaded(pg)) return rc;
    qip::attributes_of(pg->image.get(), *a);
    // Set after attributes_of has filled the record, since these values replace what it derived
    // from the image.
    a->documentType = 3;
    a->subtype = 1;
    a->pageFileMode = 2;
    return SIO_OK;
}

// The image and both rasters go with the page, so pointers handed out by ps_native, ps_pixr and
// ps_binary end here too.
int32_t ps_free(void* p) {
    PdfPage* pg = page_of(p);
    if (pg == nullptr) return SIO_BAD_PARAMETER;
    pg->head.self = nullptr;
    delete pg;
    return SIO_OK;
}

int32_t ps_native(void* p, void** out) {
    PdfPage* pg = page_of(p);
    if (out == nullptr) return SIO_BAD_PARAMETER;
    *out = nullptr;
    if (int32_t rc = loaded(pg)) return rc;
    *out = pg->image.get();
    // The image is lent, not given: the page still owns it.
    return SIO_OK;
}

int32_t ps_pixr(void* p, Pixr** out) {
    PdfPage* pg = page_of(p);
    if (out == nullptr) return SIO_BAD_PARAMETER;
    if (int32_t rc = loaded(pg)) return rc;
    // Rendered on the first call and kept, so repeated calls return the same raster, which the
    // page goes on owning.
    if (pg->raster == nullptr)
        if (int32_t rc = qip::render_to_raster(pg->ipw, pg->image.get(), &pg->raster)) return rc;
    *out = pg->raster;
    return SIO_OK;
}

int32_t ps_binary(void* p, Pixr** out) {
    PdfPage* pg = page_of(p);
    if (pg == nullptr || out == nullptr) return SIO_BAD_PARAMETER;
    // The one-bit form is derived from what ps_pixr yields and kept in the page, so asking for it
    // also reads and renders the page when that has not happened yet.
    return cached_binary(pg->ipw, p, ps_pixr, &pg->binary, out);
}

// ---- The sink ----

struct PdfSink {
    FormatHead head;
    SioSink* sink = nullptr;
    // Goes up only after a page has been written completely; pdf_write works out the section ends
    // from it.
    int32_t written = 0;
    PDFDocument* doc = nullptr;
    int32_t dictionary = -1;       // object number of the current JBIG2 dictionary stream
    std::string dictionary_name;
    // Numbers of pages begun but not closed. Those with JBIG2 layers are held apart, because they
    // stay open until their section ends.
    std::vector<int32_t> open_pages, jbig2_pages;
};

PdfSink* sink_of(void* s) {
    return check_head(s, pdf_sink_tag, Direction::sink) == SIO_OK ? static_cast<PdfSink*>(s) : nullptr;
}

// The coding the sink gives a layer: its layer compression code and whether it is
// ASCII85-armoured.
int32_t binary_code(int32_t flag) {
    // With the ASCII85 bit set, 0x20010 leaves base 16, which is code 3 and then 12 for the
    // armoured form. A base that is not listed means uncompressed.
    const int32_t base = flag & ~ascii85_bit;
    int32_t code = base == 2 || base == 4 ? 2 : base == 8 ? 4 : base == 16 ? 3 : base == jbig2_flag ? 7
                   : base == 0x4000 ? 6 : 0;
    if (flag & ascii85_bit) code = code == 2 ? 11 : code == 3 ? 12 : code == 4 ? 13 : code == 0 ? 14 : -1;
    return code;
}
// DCT is the default: deeper layers get code 1 unless the target names one of the two Flate forms.
int32_t contone_code(int32_t flag) { return flag == 0x4000 ? 6 : flag == 16416 ? 10 : 1; }

bool one_is_black(int32_t colour) { return colour == 21 || colour == 118; }

// An unlisted colour gives -1, and write_layer then fails. Mask layers do not ask, as they have no
// colour space.
int pdf_space(int32_t colour) {
    switch (colour) {
    case 1: case 21: case 22: case 23: case 118: return PDF_CS_DEVICE_GRAY;
    case 2: case 15: case 18: case 111: return PDF_CS_DEVICE_RGB;
    case 107: return PDF_CS_DEVICE_CMYK;
    case 108: return PDF_CS_CAL_GRAY;
    case 105: return PDF_CS_CAL_RGB;
    default: return -1;
    }
}

// Coded bytes go into the stream in pieces of the size the source reads them in: one
// append of a whole layer would take a single block as large as the layer, which the
// freed pieces of the page's read cannot give, so a third copy of the page would be
// resident while it is written.
bool append_coded(PDFDocument* doc, PDFObject* stream, const std::uint8_t* bytes, std::size_t n) {
    constexpr std::size_t piece = 1 << 16;
    // The loop below would make no call at all for an empty block, so the stream gets its empty
    // data here.
    if (n == 0) return PDFAppendPrecompressedStream(doc, stream, bytes, 0) == 1;
    for (std::size_t at = 0; at < n; at += piece)
        if (PDFAppendPrecompressedStream(doc, stream, bytes + at, intptr_t(std::min(piece, n - at))) != 1)
            return false;
    return true;
}

// A kind-2 layer is the /Mask of the layer after it: its stream is made here and handed
// back in *mask, and the next layer takes it instead of being drawn over by it. With take,
// the layer is the sink's own and its plain rows go to the stream as they lie.
int32_t write_layer(PdfSink& k, const QipImage& im, QipLayer& l, int32_t page, double page_h,
                    const SioAttributes& target, bool take, bool& jbig2_page, PDFObject** mask) {
    PDFDocument* doc = k.doc;
    const QipLayerDesc& d = *l.desc;
    // All four are divisors below.
    if (d.xResolution <= 0 || d.yResolution <= 0 || im.xResolution <= 0 || im.yResolution <= 0)
        return SIO_WRITE_ERROR;
    // The size follows the layer's own resolution, the position the image's: 1700 pixels at 200
    // dots per inch span 612 points. The vertical position is turned round as in build_item, so a
    // layer 100 points high at pixel row 100 of a 792-point page lands at 792 - 36 - 100 = 656.
    const double w = l.width / d.xResolution * 72, h = l.height / d.yResolution * 72;
    const double x = l.x / im.xResolution * 72, y = page_h - l.y / im.yResolution * 72 - h;
    const bool one_bit = d.bitsPerSample[0] == 1 && d.channels == 1;
    // A part that takes pages as they come keeps every layer's own coding.
    const int32_t flag = one_bit ? target.binary.compression : target.contone.compression;
    const int32_t code = flag == SIO_COMP_AS_IT_COMES ? d.compression
                         : one_bit                    ? binary_code(flag)
                                                      : contone_code(flag);
    // Only plain rows are tokenized; a layer that is already JBIG2 passes through with its own
    // dictionary.
    const bool tokenize = one_bit && code == 7 && d.compression == 0;
    // Coded bytes go out as they are, so the filters written must be their coding.
    if (d.compression < 0 || d.compression == 8 || (d.compression != 0 && d.compression != code))
        return SIO_WRITE_ERROR;
    const bool pixel = d.interleave == 1 || d.channels == 1;
    // For channels given line by line, bytesPerRow covers one channel and is multiplied by their
    // number; for pixel order it already covers them all. The size is checked against the layer's
    // data before any row is read.
    const std::size_t rows = std::size_t(std::max(0, d.height)) *
                             std::size_t(std::max(0, d.bytesPerRow[0])) * (pixel ? 1 : std::size_t(d.channels));
    if (d.compression == 0 && l.dataSize < rows) return SIO_WRITE_ERROR;
    // A PDF image takes its samples pixel by pixel: a layer given line by line per channel
    // (the GIF reader's) is interleaved here, 8-bit samples only.
    std::vector<std::uint8_t> interleaved;
    if (d.compression == 0 && !pixel) {
        const std::size_t n = std::size_t(d.channels), line = std::size_t(std::max(0, d.bytesPerRow[0]));
        // A line may be longer than the width, as padding, but never shorter.
        if (d.bitsPerSample[0] != 8 || line < std::size_t(l.width)) return SIO_WRITE_ERROR;
        interleaved.resize(rows);
        const std::size_t cols = std::size_t(l.width);
        for (std::size_t row = 0; row < std::size_t(d.height); ++row)
            for (std::size_t c = 0; c < n; ++c) {
                const std::uint8_t* in = l.data + (row * n + c) * line;
                std::uint8_t* out = interleaved.data() + row * cols * n + c;
                for (std::size_t col = 0; col < cols; ++col) out[col * n] = in[col];
            }
        // The buffer was sized with the padding of the input lines; the output has none and is cut
        // to its true length.
        interleaved.resize(std::size_t(d.height) * cols * n);
    }
    PDFImage* item = PDFImageCreate(doc, page, d.name != nullptr ? d.name : "QIPLAYER", l.width, l.height,
                                    d.bitsPerSample[0]);
    if (item == nullptr) return SIO_WRITE_ERROR;
    PDFObject* stream = PDFImageGetStream(doc, item);
    if (l.kind == 3 || l.kind == 2) {
        if (PDFImageSetMask(doc, item, nullptr) != 1) return SIO_WRITE_ERROR;
    } else {
        const int space = pdf_space(d.colour);
        if (space < 0 || PDFImageSetColorSpace(doc, item, space) != 1) return SIO_WRITE_ERROR;
        const double* meta = d.meta;
        if (meta != nullptr && space == PDF_CS_CAL_GRAY) {
            // Three zeros mean that no white point was recorded, so none is written.
            if ((meta[0] != 0 || meta[1] != 0 || meta[2] != 0) &&
                PDFSetImageWhitePoint(doc, stream, meta[0], meta[1], meta[2]) != 1)
                return SIO_WRITE_ERROR;
            // A gamma of 1 is the PDF default and needs no entry.
            if (meta[15] != 1 && PDFSetGrayImageGamma(doc, stream, meta[15]) != 1) return SIO_WRITE_ERROR;
        } else if (meta != nullptr && space == PDF_CS_CAL_RGB) {
            if ((meta[0] != 0 || meta[1] != 0 || meta[2] != 0) &&
                PDFSetImageWhitePoint(doc, stream, meta[0], meta[1], meta[2]) != 1)
                return SIO_WRITE_ERROR;
            if ((meta[15] != 1 || meta[16] != 1 || meta[17] != 1) &&
                PDFSetImageGamma(doc, stream, meta[15], meta[16], meta[17]) != 1)
                return SIO_WRITE_ERROR;
            if (std::any_of(meta + 6, meta + 15, [](double v) { return v != 0; }) &&
                PDFSetImageMatrix(doc, stream, meta[6], meta[7], meta[8], meta[9], meta[10], meta[11], meta[12],
                                  meta[13], meta[14]) != 1)
                return SIO_WRITE_ERROR;
        }
    }
    // A 1-bit layer's own colour says which value is black; the coders take 1 as black.
    const bool ink_is_1 = one_is_black(d.colour);
    bool ok = true;
    if (one_bit) {
        // Takes off the ASCII85 armour, which gets a filter of its own further down. The K values
        // that follow are the reverse of build_item's choice: 0 for code 2, above 0 for code 4,
        // below 0 for code 3.
        const int base = code == 11 ? 2 : code == 12 ? 3 : code == 13 ? 4 : code;
        if (base >= 2 && base <= 4) {
            const int kk = base == 2 ? 0 : base == 4 ? 1 : -1;
            // Coded runs are black whatever the samples; BlackIs1 says how they decode.
            const int black_is_1 = d.compression != 0 ? (d.colour == 21 ? 1 : 0) : (ink_is_1 ? 0 : 1);
            // Columns must be given, since a decoder otherwise assumes 1728. The list of keys and
            // values ends at the nullptr.
            ok = PDFSetStreamFilter(doc, stream, PDF_FILTER_CCITT_FAX, "K", kk, "Columns", l.width, "Rows", l.height,
                                    "BlackIs1", black_is_1, nullptr) == 1;
        } else if (code == 7) {
            // Tells pdf_write to keep this page open until its section ends.
            jbig2_page = true;
            if (d.compression != 0) {
                // write_image has already written the dictionary as an object of its own; the
                // filter refers to it by number.
                if (k.dictionary >= 0)
                    ok = PDFSetStreamFilter(doc, stream, PDF_FILTER_JBIG2, "JBIG2GlobalsRef", int(k.dictionary),
                                            nullptr) == 1;
                else
                    ok = PDFSetStreamFilter(doc, stream, PDF_FILTER_JBIG2, nullptr) == 1;
            }
        } else if (code == 6) {
            ok = PDFSetStreamFilter(doc, stream, PDF_FILTER_FLATE, nullptr) == 1;
            // In DeviceGray 0 is black, so a layer whose ones are black needs the Decode array
            // turned round. Masks are left out.
            if (ok && ink_is_1 && l.kind != 2 && l.kind != 3) ok = PDFSetImageDecode(doc, stream, 1, 0) == 1;
        } else if (code == 0 || code == 14) {
            if (ink_is_1 && l.kind != 2 && l.kind != 3) ok = PDFSetImageDecode(doc, stream, 1, 0) == 1;
        }
        if (ok && (code == 11 || code == 12 || code == 13 || code == 14))
            ok = PDFSetStreamFilter(doc, stream, PDF_FILTER_ASCII85, nullptr) == 1;
    } else {
        // Code 10 is DCT data wrapped in Flate, so the DCT filter is set first and Flate after it.
        if (code == 1 || code == 10) ok = PDFSetStreamFilter(doc, stream, PDF_FILTER_DCT, nullptr) == 1;
        if (ok && (code == 6 || code == 10)) ok = PDFSetStreamFilter(doc, stream, PDF_FILTER_FLATE, nullptr) == 1;
    }
    if (!ok) return SIO_WRITE_ERROR;
    if (tokenize) {
        // The JBIG2 coder takes 1 as black.
        std::vector<std::uint8_t> bits(l.data, l.data + rows);
        // The inversion works on a copy, because the layer may belong to the page and be used
        // again.
        if (!ink_is_1)
            for (auto& b : bits) b = std::uint8_t(~b);
        if (PDFAppendStream(doc, stream, bits.data(), intptr_t(bits.size())) != 1 ||
            PDFJbig2TokenizeStream(doc, stream) != 1)
            return SIO_WRITE_ERROR;
    } else if (d.compression != 0) {
        if (!append_coded(doc, stream, l.data, l.dataSize)) return SIO_WRITE_ERROR;
    } else if (!interleaved.empty()) {
        if (PDFAppendStream(doc, stream, interleaved.data(), intptr_t(interleaved.size())) != 1) return SIO_WRITE_ERROR;
    } else if (take) {
        // A copy would be a third page-sized block beside the raster and the layer.
        std::uint8_t* block = l.data;
        // The layer lets go of the block before the stream gets it, so freeing the image cannot
        // free the same memory again.
        l.data = nullptr;
        l.dataSize = 0;
        if (PDFAppendStreamBlock(doc, stream, block, intptr_t(rows)) != 1) return SIO_WRITE_ERROR;
    } else if (PDFAppendStream(doc, stream, l.data, intptr_t(rows)) != 1) {
        return SIO_WRITE_ERROR;
    }
    // A mask is not drawn itself. Its stream waits in the caller's variable for the next layer,
    // which clears it, so one mask serves one image.
    if (l.kind == 2) {
        *mask = stream;
        return SIO_OK;
    }
    if (*mask != nullptr) {
        if (PDFAddImageMask(doc, stream, *mask) != 1) return SIO_WRITE_ERROR;
        *mask = nullptr;
    }
    if (l.kind == 3) {
        // Stays 0 for a fill colour other than 1 or 18, so such a stencil fails instead of being
        // painted in whatever colour is current.
        int r = 0;
        // The arguments are variadic and not converted, so the matrix zeros must be written 0.0
        // and the fill passed as int.
        if (l.fillColour == 1)
            r = PDFPageAddContents(doc, page, item, "cm", w, 0.0, 0.0, h, x, y, "g", int(l.fill[0]), nullptr);
        else if (l.fillColour == 18)
            r = PDFPageAddContents(doc, page, item, "cm", w, 0.0, 0.0, h, x, y, "rg", int(l.fill[0]), int(l.fill[1]),
                                   int(l.fill[2]), nullptr);
        if (r != 1) return SIO_WRITE_ERROR;
    } else if (PDFPageAddContents(doc, page, item, "cm", w, 0.0, 0.0, h, x, y, nullptr) != 1) {
        return SIO_WRITE_ERROR;
    }
    return SIO_OK;
}

int32_t write_image(PdfSink& k, QipImage& im, const SioAttributes& target, bool take, bool& jbig2_page) {
    PDFDocument* doc = k.doc;
    // Checked before a page is added, so an image with no layers leaves no blank page in the
    // document.
    if (qip::count_layers(&im) == 0) return SIO_WRITE_ERROR;
    const int32_t page = PDFAddPage(doc);
    if (page < 0) return SIO_WRITE_ERROR;
    k.open_pages.push_back(page);
    // A size not given is the image's own, exactly: a box rounded to whole points would
    // leave a strip beside the image or cut it (1596 pixels at 190 dpi are 604.8 points).
    double gw = im.geomWidth, gh = im.geomHeight;
    if (gw == 0) gw = im.xResolution > 0 ? im.width / im.xResolution * 72 : 0;
    if (gh == 0) gh = im.yResolution > 0 ? im.height / im.yResolution * 72 : 0;
    // Whole sizes go through the integer call; a size such as 604.8 needs an array of reals put
    // into the page's dictionary directly.
    if (gw == std::floor(gw) && gh == std::floor(gh)) {
        if (PDFPageAddMediaBox(doc, page, im.geomX, im.geomY, int32_t(gw), int32_t(gh)) != 1) return SIO_WRITE_ERROR;
    } else {
        const double box[4] = {double(im.geomX), double(im.geomY), gw, gh};
        PDFObject* dict = PDFFindPage(doc, page);
        PDFObject* array = dict != nullptr ? PDFCreateRealArray(doc, box, 4) : nullptr;
        if (array == nullptr) return SIO_WRITE_ERROR;
        if (PDFModifyDictEntry(doc, dict, "MediaBox", array) != 1) {
            // The array is freed only when the dictionary did not take it.
            PDFFreeObject(doc, array);
            return SIO_WRITE_ERROR;
        }
    }
    if (im.rotation != 0 && PDFSetPageProperties(doc, page, "Rotate", int(im.rotation), nullptr) != 1)
        return SIO_INTERNAL;
    if (const QipLayer* dict = im.dictionary) {
        if (dict->kind != 5) return SIO_WRITE_ERROR;
        const char* name = dict->desc->name != nullptr ? dict->desc->name : "";
        // Pages with the same dictionary name in succession share one stream object; a new name
        // starts another.
        if (k.dictionary_name != name) k.dictionary = -1;
        if (k.dictionary < 0) {
            PDFObject* s = PDFCreateStream(doc);
            // The stream has to become an indirect object before its number is read, because the
            // layers' filters refer to it by that number.
            if (s == nullptr || PDFAppendPrecompressedStream(doc, s, dict->data, intptr_t(dict->dataSize)) != 1 ||
                PDFMakeObjectIndirect(doc, s) != 1)
                return SIO_WRITE_ERROR;
            k.dictionary = s->objNum;
            k.dictionary_name = name;
        }
    }
    // Lives for one image, so a mask can never carry over to the next page.
    PDFObject* mask = nullptr;
    for (QipLayer* l = im.layers; l != nullptr; l = l->next)
        if (qip::drawn_kind(l->kind))
            if (int32_t rc = write_layer(k, im, *l, page, gh, target, take, jbig2_page, &mask)) return rc;
    return SIO_OK;
}

int32_t pdf_write(void* s, SioPage* page, const SioAttributes* target) {
    PdfSink* k = sink_of(s);
    if (k == nullptr) return check_head(s, pdf_sink_tag, Direction::sink);
    if (page == nullptr || target == nullptr) return SIO_BAD_PARAMETER;
    QipImage* image = nullptr;
    bool owned = false;
    const bool from_pdf = page->source != nullptr && page->source->inputType == SIO_INPUT_PDF;
    if (int32_t rc = image_of_page(page, &image, &owned)) return rc;
    // Frees an image made for this call on every way out; a borrowed one is left to its page.
    qip::ImagePtr made{owned ? image : nullptr};
    bool jbig2_page = false;
    const int32_t before = k->written;
    if (int32_t rc = write_image(*k, *image, *target, owned, jbig2_page)) return rc;
    if (jbig2_page) {
        // write_image put this page last in the open list, so the back entry is the one to move.
        k->jbig2_pages.push_back(k->open_pages.back());
        k->open_pages.pop_back();
    }
    // Outside JBIG2 coding nothing is shared between pages, so they can be closed at once.
    if (target->binary.compression != jbig2_flag) {
        for (int32_t p : k->open_pages)
            if (PDFPageClose(k->doc, p) != 1) return SIO_WRITE_ERROR;
        k->open_pages.clear();
    } else {
        // A page read from a PDF ends its section after pages 1, 11, 21; others after 10, 20.
        const int32_t n = from_pdf ? before : before + 1;
        // The count differs by source: from a PDF the first page has n = 0 and ends a section,
        // while from others the tenth has n = 10. With no section under way, the pages simply stay
        // in their lists.
        if (n % section_pages == 0 && k->doc->jbig2Section != nullptr) {
            // The section is ended before its pages are closed, both those with JBIG2 layers and
            // the ones that waited among them.
            if (PDFJbig2EndSection(k->doc) != 1) return SIO_WRITE_ERROR;
            for (auto* list : {&k->open_pages, &k->jbig2_pages}) {
                for (int32_t p : *list)
                    if (PDFPageClose(k->doc, p) != 1) return SIO_WRITE_ERROR;
                list->clear();
            }
        }
    }
    ++k->written;
    return SIO_OK;
}

int32_t pdf_close(void* s) {
    PdfSink* k = sink_of(s);
    if (k == nullptr) return check_head(s, pdf_sink_tag, Direction::sink);
    // No page is closed here, so those still held from an unfinished section are left to
    // PDFCloseFile. The sink is gone afterwards even when closing fails.
    const int ok = PDFCloseFile(k->doc);
    k->head.self = nullptr;
    delete k;
    return ok == 1 ? SIO_OK : SIO_WRITE_ERROR;
}

}  // namespace

int32_t make_pdf_source(SioState* state, const char* path, int32_t type, SioSource** out) {
    // The smart pointer frees only the struct. The document and the page list must be given back
    // by hand on each failure path.
    auto s = std::make_unique<PdfSource>();
    s->head = {s.get(), pdf_source_tag, Direction::source};
    s->doc = PDFOpenFilename(path, 'r');
    if (s->doc == nullptr) return SIO_READ_ERROR;
    s->pages = PDFGetPageList(s->doc, &s->count);
    if (s->pages == nullptr || s->count <= 0) {
        qeng_internal_free(s->pages);
        PDFCloseFile(s->doc);
        return SIO_READ_ERROR;
    }
    // The entries go by position: the raster call stands before the native one, although the
    // functions appear the other way round above.
    const SioSourceOps ops{ps_count, ps_get_page, ps_close, ps_info, ps_attributes,
                           ps_free, ps_pixr, ps_native, ps_binary};
    if (int32_t rc = InitSioSourceWith(state, path, type, 2, &ops, s.get(), out)) {
        qeng_internal_free(s->pages);
        PDFCloseFile(s->doc);
        return rc;
    }
    // Must be set before the first ps_get_page. After the release the state belongs to the SIO
    // source and ends in ps_close.
    s->source = *out;
    s.release();
    return SIO_OK;
}

int32_t make_pdf_sink(SioState* state, const char* path, const SioAttributes* a, SioSink** out) {
    auto k = std::make_unique<PdfSink>();
    k->head = {k.get(), pdf_sink_tag, Direction::sink};
    k->doc = PDFOpenFilename(path, 'w');
    if (k->doc == nullptr) return SIO_WRITE_ERROR;
    const SioSinkOps ops{pdf_write, pdf_close};
    if (int32_t rc = InitSioSinkWith(state, path, a, 2, &ops, k.get(), out)) {
        // No page exists yet, so the handle is dropped here instead of being finished through
        // PDFCloseFile as in pdf_close.
        PDFFreeHandle(k->doc);
        return rc;
    }
    k->sink = *out;
    k.release();
    return SIO_OK;
}

}  // namespace convpipe::sio
