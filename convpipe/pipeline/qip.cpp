// QIP layered images: records, description in the SIO records, the decode chain of one
// layer, the merge of all layers, the layer writer and the conversions between rasters and
// one-layer images.
//
// A layer is decoded by engine operations: "readmem" over its bytes with its compression
// stack on the header, then the decoders of its coding, painting for stencil masks and the
// conversions the merge wants (scale, colour space, interleave). The merge paints the
// chains' streams with "nmerge"; a page of one layer is that layer's stream.
#include "pipeline/qip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "jbt_dec.h"
#include "pagedesc.h"
#include "pipeline/sio_formats.h"
#include "qeng_compdata.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "tfxpixr.h"

namespace convpipe::qip {

using sio::EngineOp;
using sio::HeaderPtr;
using sio::OpChain;
using sio::word;

namespace {

// Releases what a layer owns: the descriptor with its name and metadata, and the data block. The
// next link is not followed, so a caller walking a list has to read it before the call, as
// free_image does.
void free_layer(QipLayer* l) {
    if (l == nullptr) return;
    if (l->desc != nullptr) {
        std::free(l->desc->name);
        std::free(l->desc->meta);
        std::free(l->desc);
    }
    std::free(l->data);
    std::free(l);
}

// The compression stack of a coded layer, bottom entry first.
bool push_stack(QEngHeaderStruct* h, int32_t code) {
    QEngCompressionData* made = nullptr;
    if (QEngCreateCompressionData(&made) != 1) return false;
    struct Free {
        void operator()(QEngCompressionData* d) const noexcept { d->free(d); }
    };
    // The guard releases the stack on each way out, after a failed push as well as after the save.
    std::unique_ptr<QEngCompressionData, Free> cd{made};
    auto push = [&](int c, const char* p) { return QEngPushCompressionData(made, c, p) == 1; };
    bool ok = true;
    switch (code) {
    case code_raw: break;
    case code_jpeg: ok = push(QENG_COMP_JPEG, "ycc_transform"); break;
    case code_g3: ok = push(QENG_COMP_CCITT_G3, nullptr); break;
    case code_g4: ok = push(QENG_COMP_CCITT_G4, nullptr); break;
    case code_g32d: ok = push(QENG_COMP_CCITT_G3_2D, nullptr); break;
    case code_flate: ok = push(QENG_COMP_DEFLATE, nullptr); break;
    case code_flate_jpeg: ok = push(QENG_COMP_JPEG, "ycc_transform") && push(QENG_COMP_DEFLATE, nullptr); break;
    case code_a85_g3: ok = push(QENG_COMP_CCITT_G3, nullptr) && push(QENG_COMP_ASCII85, nullptr); break;
    case code_a85_g4: ok = push(QENG_COMP_CCITT_G4, nullptr) && push(QENG_COMP_ASCII85, nullptr); break;
    case code_a85_g32d: ok = push(QENG_COMP_CCITT_G3_2D, nullptr) && push(QENG_COMP_ASCII85, nullptr); break;
    case code_a85_raw: ok = push(QENG_COMP_ASCII85, nullptr); break;
    default: return false;
    }
    return ok && QEngSaveCompressionData(h, made) == 1;
}

// Tests two ranges, so it depends on the numeric order of the code constants. A new code numbered
// inside either range would be taken for CCITT in build and in paint_of.
bool is_ccitt(int32_t code) { return (code >= code_g3 && code <= code_g32d) || (code >= code_a85_g3 && code <= code_a85_g32d); }

}  // namespace

// ---- Records ----

QipImage* create_image(const char* name, int32_t width, int32_t height, double x_res, double y_res) {
    // The zeroed block gives an image without layers, dictionary, rotation or geometry, so callers
    // set just the fields they need. The name is duplicated because free_image frees it; a null
    // name becomes an empty string.
    auto* i = static_cast<QipImage*>(std::calloc(1, sizeof(QipImage)));
    if (i == nullptr) return nullptr;
    i->name = strdup(name != nullptr ? name : "");
    if (i->name == nullptr) {
        std::free(i);
        return nullptr;
    }
    i->width = width;
    i->height = height;
    i->xResolution = x_res;
    i->yResolution = y_res;
    return i;
}

QipLayer* add_layer(QipImage* image, const LayerSpec& s, uint8_t* data, size_t size) {
    auto* l = static_cast<QipLayer*>(std::calloc(1, sizeof(QipLayer)));
    auto* d = static_cast<QipLayerDesc*>(std::calloc(1, sizeof(QipLayerDesc)));
    // The data block belongs to this function from the moment of the call: it is freed here on
    // failure and by free_layer later on success. A caller must not free it after a null result.
    if (image == nullptr || l == nullptr || d == nullptr || s.channels < 1 || s.channels > QIP_MAX_CHANNELS) {
        std::free(l);
        std::free(d);
        std::free(data);
        return nullptr;
    }
    l->desc = d;
    l->kind = s.kind;
    l->x = s.x;
    l->y = s.y;
    l->width = s.width;
    l->height = s.height;
    l->data = data;
    l->dataSize = size;
    l->fillColour = s.fill_colour;
    std::copy(s.fill, s.fill + 3, l->fill);
    l->colour = s.colour;
    white_of_colour(s.colour, l->white);
    d->channels = s.channels;
    // The spec carries one depth and one row size, which are repeated for the channels in use;
    // entries beyond them stay zero from calloc.
    for (int c = 0; c < s.channels; ++c) {
        d->bitsPerSample[c] = s.bits;
        d->bytesPerRow[c] = s.row_bytes;
    }
    d->width = s.width;
    d->height = s.height;
    d->interleave = s.interleave;
    d->compression = s.compression;
    d->colour = s.colour;
    d->xResolution = s.x_res;
    d->yResolution = s.y_res;
    // Appending keeps the layers in the order they were added. Merge::start depends on that order,
    // since it pairs a mask with the layer right after it and counts positions from the first
    // layer.
    QipLayer** tail = &image->layers;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = l;
    ++image->layerCount;
    return l;
}

bool name_layer(QipLayer* layer, int number) {
    char text[32];
    std::snprintf(text, sizeof text, "QIPLAYER%d", number);
    // The new name is made before the old one is released, so a failed allocation leaves the layer
    // with the name it had.
    char* name = strdup(text);
    if (name == nullptr) return false;
    std::free(layer->desc->name);
    layer->desc->name = name;
    return true;
}

void free_image(QipImage* image) {
    if (image == nullptr) return;
    // The dictionary pointer is not freed separately. decompress, for one, points it at a layer
    // that is on this same list, so the walk already releases it, and a second free would hit the
    // same block.
    for (QipLayer* l = image->layers; l != nullptr;) {
        QipLayer* next = l->next;
        free_layer(l);
        l = next;
    }
    std::free(image->name);
    std::free(image);
}

// The kinds that put samples on the page. In the code below, 2 is treated as a mask for the layer
// after it and 3 as a stencil painted in its fill. Kind 5 is not drawn, but its presence makes
// Merge::start open the JBIG2 decoder.
bool drawn_kind(int32_t k) { return k == 1 || k == 2 || k == 3 || k == 6 || k == 7; }

// Counts drawn layers, so the result can be lower than image->layerCount, which add_layer raises
// for undrawn kinds too. A null image gives 0.
int32_t count_layers(const QipImage* image) {
    int32_t n = 0;
    for (const QipLayer* l = image != nullptr ? image->layers : nullptr; l != nullptr; l = l->next)
        if (drawn_kind(l->kind)) ++n;
    return n;
}

// Codes without a case count as three channels. Code 14 gives 0, which no real stream's part count
// equals, so build does not try to convert to it.
int32_t channels_of_colour(int32_t c) {
    switch (c) {
    case 1: case 11: case 17: case 21: case 22: case 108: case 117: case 118: return 1;
    case 6: case 107: return 4;
    case 14: return 0;
    default: return 3;
    }
}

void white_of_colour(int32_t c, int32_t w[4]) {
    const int32_t start[4] = {255, 128, 128, 0};
    std::copy(start, start + 4, w);
    // Clears all four entries before copying, so a short list leaves zeros behind it: {255}
    // becomes 255, 0, 0, 0. Codes that reach the default keep the starting 255, 128, 128, 0.
    auto set = [&](std::initializer_list<int32_t> v) {
        std::fill(w, w + 4, 0);
        std::copy(v.begin(), v.end(), w);
    };
    switch (c) {
    case 1: case 17: case 22: case 108: set({255}); break;
    case 2: case 7: case 10: case 13: case 18: case 19: case 100: case 105: case 111: case 113:
        set({255, 255, 255}); break;
    case 3: case 4: case 5: case 8: case 9: case 15: case 16: case 20: case 23: case 104:
    case 109: case 110: case 115:
        set({255, 128, 128}); break;
    case 6: case 107: set({0, 0, 0, 0}); break;
    case 103: case 106: set({0, 0, 0}); break;
    case 21: case 118: set({0}); break;
    case 117: set({1}); break;
    default: break;
    }
}

int32_t raster_space_of_colour(int32_t c) {
    switch (c) {
    // Grey with 1 for black (a PDF's BlackIs1) is grey still, as a BlackIsZero TIFF page is.
    case 1: case 21: case 117: return 2;
    case 2: case 18: case 19: case 105: case 111: return 3;
    case 4: return 6;
    case 6: case 107: return 4;
    case 15: return 5;
    case 20: return 8;
    case 118: return 1;
    default: return 0;
    }
}

int32_t flag_of_code(int32_t code) {
    switch (code) {
    // The layer codes 0 to 6 are the engine's own.
    case 0: case 1: case 2: case 3: case 4: case 6: return sio::compression_flag(code);
    case 7: return 2048;
    case 8: return 32768;
    // The values from 11 to 14 are sums of bits: code 14 gives 131072, and codes 11, 12 and 13 add
    // 4, 16 and 8 to it. Codes with no case, 5 and 9 among them, give 0.
    case 10: return 16416;
    case 11: return 131076;
    case 12: return 131088;
    case 13: return 131080;
    case 14: return 131072;
    default: return 0;
    }
}

void attributes_of(const QipImage* image, SioAttributes& a) {
    a.layer = image->layerCount < 2 ? 1 : 2;
    a.orientation = sio::orientation_of(image->width, image->height, image->xResolution, image->yResolution);
    // Drawn layers are gathered into two parts, 1-bit and deeper. Depth and resolution keep the
    // largest value seen, while compression is that of the last layer in the part. An 8-bit grey
    // layer and an 8-bit RGB layer give a contone depth of max(8, 24) = 24. A part without layers
    // is written as zeros over whatever the caller had there.
    SioPart binary{}, contone{};
    for (const QipLayer* l = image->layers; l != nullptr; l = l->next) {
        if (!drawn_kind(l->kind)) continue;
        const QipLayerDesc& d = *l->desc;
        const int32_t xr = int32_t(d.xResolution), yr = int32_t(d.yResolution);
        SioPart& p = d.bitsPerSample[0] == 1 ? binary : contone;
        const int32_t depth = d.bitsPerSample[0] == 1 ? 1 : std::max(p.depth, d.bitsPerSample[0] * d.channels);
        p.depth = depth;
        p.compression = flag_of_code(d.compression);
        p.xResolution = std::max(p.xResolution, xr);
        p.yResolution = std::max(p.yResolution, yr);
    }
    a.binary = binary;
    a.contone = contone;
}

void raster_info_of(const QipImage* image, SioRasterInfo& info) {
    info = SioRasterInfo{};
    // The sample format comes from the first drawn layer, the size and resolution from the image.
    // An image with nothing drawn therefore still reports its size, with the format fields left at
    // zero.
    const QipLayer* l = image->layers;
    while (l != nullptr && !drawn_kind(l->kind)) l = l->next;
    if (l != nullptr) {
        const QipLayerDesc& d = *l->desc;
        info.bitsPerPixel = d.bitsPerSample[0] * d.channels;
        info.colorSpace = raster_space_of_colour(d.colour);
        info.colorModel = d.channels == 1 && d.bitsPerSample[0] == 1   ? 1
                          : d.channels == 1 && d.bitsPerSample[0] == 8 ? 3
                          : d.channels == 3 && d.bitsPerSample[0] == 8 ? 7
                                                                       : 0;
        info.compressed = flag_of_code(d.compression);
    }
    // A quarter turn swaps the two axes for size and resolution alike. An image 2480 wide and 3508
    // high at 300 by 600, rotated by 90, is reported as 3508 by 2480 at 600 by 300.
    const bool turned = image->rotation == 90 || image->rotation == 270;
    info.width = turned ? image->height : image->width;
    info.height = turned ? image->width : image->height;
    info.xResolution = int32_t(turned ? image->yResolution : image->xResolution);
    info.yResolution = int32_t(turned ? image->xResolution : image->yResolution);
}

// ---- The decode chain of one layer ----

struct Target {
    // The page resolution. Within build, the JPEG branch is where a layer is scaled to it.
    double x_res = 0, y_res = 0;
    int colour = 1, interleave = 1;
    int bits = 1;  // the deepest drawn layer's: 1-bit layers of a deeper page are widened
    // With single set, the layer is alone on its page and a coded stream with mask parts is laid
    // on paper within its own chain. With keep_masks set, a stencil stays as samples instead of
    // being painted in its fill; build_pair needs that for masks, and decompress to keep the
    // stencil a stencil.
    bool single = false, keep_masks = false;
};

// The JBIG2 decoder of a page and its dictionary list.
struct Jbig2Context {
    JbtDecoder* decoder = nullptr;
    JbtAdtList* list = nullptr;
    ~Jbig2Context() {
        if (decoder != nullptr) JbtDec_close(&decoder);
    }
    // Call this once per context, since a second call would overwrite the open decoder. Without a
    // dictionary the list is still built, from a null entry, because rendering passes it along.
    // After a failure the destructor closes whatever was opened.
    bool start(const QipLayer* dictionary) {
        if (JbtDec_init(&decoder, nullptr, nullptr) != 0) return false;
        void* dict = nullptr;
        if (dictionary != nullptr && dictionary->data != nullptr && dictionary->dataSize > 0 &&
            JbtDec_decodeDict(decoder, dictionary->data, dictionary->dataSize, &dict) != 0)
            return false;
        return JbtDec_buildDictList(decoder, &list, dict) == 0;
    }
};

// The three-part space whose parts are a grey space's value repeated, or 0.
int32_t colour_page_of(int32_t grey) {
    switch (grey) {
    case 1: return 2;
    case 22: return 111;
    case 23: return 18;
    default: return 0;
    }
}

bool rgb_like(int32_t c) { return c == 2 || c == 18 || c == 111; }
// These codes are exactly the cases of colour_page_of, and rgb_like holds exactly its results. The
// three have to stay in step, because build hands the result to the colour conversion without
// testing it for 0.
bool grey_like(int32_t c) { return c == 1 || c == 22 || c == 23; }

// How a stencil is painted: in the page's colour where its fill goes there as it stands
// (a grey fill repeated on an RGB page), else in the fill's own; and which stream value
// paints. A PDF stencil paints its 0 samples (its 1 samples under Decode [1 0], colour
// 118); the CCITT decoder gives 1 for black runs, which are the 1 samples only under
// BlackIs1 (colour 21).
struct Paint {
    int32_t space = 1;
    int values[3] = {0, 0, 0};
    bool invert = false;
};

Paint paint_of(const QipLayer& l, int32_t page_colour, int32_t code) {
    Paint p;
    const bool rgb_fill = l.fillColour == 18;
    std::copy(l.fill, l.fill + 3, p.values);
    p.space = rgb_fill ? 18 : 1;
    // A grey fill of 128 on a page of colour 2 becomes space 2 with 128, 128, 128. An RGB fill on
    // a page of colour 111 keeps its three values and is labelled 111. When neither branch
    // applies, the fill stays in its own space, 18 or 1.
    if (rgb_fill ? rgb_like(page_colour) : grey_like(page_colour)) {
        p.space = page_colour;
    } else if (!rgb_fill && rgb_like(page_colour)) {
        p.space = page_colour;
        p.values[1] = p.values[2] = p.values[0];
    }
    const bool paints_at_one = l.colour == 118;
    // Outside CCITT, colour 118 paints at 1 and the others at 0, so invert is set for anything but
    // 118. With CCITT, colour 1 makes both sides of the comparison false, hence equal, and 1
    // paints; colours 21 and 118 make them differ, and invert is set.
    const bool one_paints = is_ccitt(code) ? paints_at_one == (l.colour == 21) : paints_at_one;
    p.invert = !one_paints;
    return p;
}

// Builds and runs the operations of one layer. Each operation reads the outputs of the one before,
// so outputs() changes as steps are added and the last one's stream is the chain's result. A
// masked image is instead two inner chains joined by one operation. Build once, then call next
// until a chunk carries the last flag.
class DecodeChain {
public:
    // 1 built; the failing engine result (0, -1) or 12.
    int build(IPWState* ipw, const QipLayer* layer, const Target& t, Jbig2Context* jb);
    int build_pair(IPWState* ipw, const QipLayer* mask, const QipLayer* image, const Target& t, Jbig2Context* jb);
    QEngHeaderStruct** outputs() const { return ops_.outputs(); }
    QEngHeaderStruct* output() const { return ops_.output(); }
    int next(QEngChunk& out);

private:
    // The operation is started before it is taken: r is its start's result.
    int append(int r, EngineOp& op) {
        if (r != 1) return r;
        // On success op has been moved away, so the callers go on through ops_. On failure the
        // chain is left as it was and the start's result is handed back unchanged.
        ops_.add(std::move(op));
        return 1;
    }
    int render_jbig2(IPWState* ipw, const QipLayer* layer, Jbig2Context* jb);

    HeaderPtr header_;
    sio::HeaderList list_;
    std::vector<std::uint8_t> raw_;  // a JBIG2 layer rendered as packed rows
    // Declared after the header, its list and raw_, and so destroyed before them. The read
    // operation takes its rows straight from raw_ when a layer was decoded beforehand, so those
    // bytes have to outlive it.
    OpChain ops_;
    std::unique_ptr<DecodeChain> image_, mask_;
    QEngHeaderStruct* pair_inputs_[3] = {nullptr, nullptr, nullptr};
    bool image_done_ = false, mask_done_ = false;
};

// Decodes the whole layer at once into raw_, so the decoder is not needed after build. The working
// buffer is released on each path out, and a missing or unopened decoder is an error.
int DecodeChain::render_jbig2(IPWState* ipw, const QipLayer* l, Jbig2Context* jb) {
    if (jb == nullptr || jb->decoder == nullptr) return SIO_INTERNAL;
    void* buffer = nullptr;
    int32_t stride = 0;
    if (getSimPixrBuff(&buffer, ipw, l->width, l->height, &stride) != 1) return SIO_INTERNAL;
    // The page is drawn at the first image pixel, inside the 32-pixel frame.
    auto* origin = reinterpret_cast<uint32_t*>(static_cast<std::uint8_t*>(buffer) + std::ptrdiff_t(32) * stride + 4);
    // The origin lies 32 rows down and 4 bytes in, which is 32 pixels at one bit each. The stride
    // is in bytes while the pointer is to 32-bit words, hence the division by 4.
    if (JbtDec_renderBinaryImage(jb->decoder, jb->list, l->data, l->dataSize, origin, l->width, l->height,
                                 stride / 4) != 0) {
        qeng_internal_free(buffer);
        return SIO_INTERNAL;
    }
    // The descriptor covers the frame as well: 32 pixels on both sides make 64 more in width and
    // height. stripAndFlip receives it by address, so from here on the block is read and freed
    // through desc.data and no longer through buffer.
    JbtPageDesc desc{buffer, l->width + 64, l->height + 64, stride, 300, 300};
    int32_t size = 0, row = 0;
    if (stripAndFlip(&desc, ipw, l->width, l->height, 0, stride, &size, &row) != 1) {
        qeng_internal_free(desc.data);
        return SIO_INTERNAL;
    }
    // JBIG2 paints 1 for black; the layer says 0 is black.
    const auto* p = static_cast<const std::uint8_t*>(desc.data);
    raw_.resize(std::size_t(size));
    for (std::size_t i = 0; i < raw_.size(); ++i) raw_[i] = std::uint8_t(~p[i]);
    qeng_internal_free(desc.data);
    return 1;
}

// A PDF mask's samples say 1 where the image is masked out; an engine mask part is the
// image's opacity. A raw or Flate-coded 1-bit mask is inflated here and turned over.
bool inverted_mask(const QipLayer* l, std::vector<std::uint8_t>& out) {
    const QipLayerDesc& d = *l->desc;
    // Rows are padded to whole bytes: a width of 10 takes (10 + 7) / 8 = 2 bytes. A negative size
    // is clamped to 0 and then refused by the test for an empty mask.
    const std::size_t row = (std::size_t(std::max(0, l->width)) + 7) / 8;
    const std::size_t want = row * std::size_t(std::max(0, l->height));
    // The bound of 1 GiB also keeps the size within zlib's avail_out field when it is narrowed
    // below.
    if (want == 0 || want > (std::size_t(1) << 30) || l->data == nullptr) return false;
    out.assign(want, 0);
    if (d.compression == code_raw) {
        if (l->dataSize < want) return false;
        std::copy(l->data, l->data + want, out.begin());
    } else {
        z_stream z{};
        if (inflateInit(&z) != Z_OK) return false;
        z.next_in = l->data;
        z.avail_in = uInt(std::min<std::size_t>(l->dataSize, 0x7fffffff));
        z.next_out = out.data();
        z.avail_out = uInt(want);
        const int r = inflate(&z, Z_FINISH);
        inflateEnd(&z);
        // Besides a proper end of stream, a full output buffer is accepted, so data that runs on
        // past the mask's last row is ignored. A stream that ends early passes this test but is
        // refused by the next one, as output space is left over.
        if (r != Z_STREAM_END && !(r == Z_BUF_ERROR && z.avail_out == 0) && !(r == Z_OK && z.avail_out == 0))
            return false;
        if (z.avail_out != 0) return false;
    }
    for (auto& b : out) b = std::uint8_t(~b);
    return true;
}

// The locals code, data, size and row_bytes start as the layer's own and are redirected to raw_
// when the samples were decoded beforehand; from then on the layer counts as raw. After reading
// and decoding come painting, scaling, colour, depth and interleave. The order matters, because
// the later steps test the header that the earlier ones left behind.
int DecodeChain::build(IPWState* ipw, const QipLayer* l, const Target& t, Jbig2Context* jb) {
    const QipLayerDesc& d = *l->desc;
    int32_t code = d.compression;
    const std::uint8_t* data = l->data;
    std::size_t size = l->dataSize;
    int row_bytes = d.bytesPerRow[0];
    if (l->kind == 2 && d.bitsPerSample[0] == 1 && (code == code_raw || code == code_flate)) {
        if (!inverted_mask(l, raw_)) return SIO_INTERNAL;
        code = code_raw;
        data = raw_.data();
        size = raw_.size();
        row_bytes = (l->width + 7) / 8;
    }
    // The rendered rows are packed one bit per pixel and padded to bytes: a width of 1700 gives
    // (1700 + 7) / 8 = 213 bytes a row. The size check for raw data further down applies to them
    // as well.
    if (code == code_jbig2) {
        if (int r = render_jbig2(ipw, l, jb); r != 1) return r;
        code = code_raw;
        data = raw_.data();
        size = raw_.size();
        row_bytes = (l->width + 7) / 8;
    }
    int colour = d.colour == 117 || d.colour == 118 ? 1 : d.colour;
    // A stream whose high values are dark says so by colour 21: samples under /Decode
    // [1 0] (colour 118) are. The engine's CCITT decoder gives 1 for the code's black runs
    // whatever the PDF's BlackIs1 says, and those are black samples unless BlackIs1 (21)
    // or the decode array (118) turns them over. A mask's samples are its opacity, which
    // inverted_mask settles.
    const bool turned = d.colour == 118 && l->kind != 2;
    if (turned && d.channels == 1) colour = 21;
    // A CCITT layer of colour 1 is declared 21, and one of colour 21 or 118 is declared 1. A mask
    // of colour 118 gets 21, since turned is false for kind 2.
    if (is_ccitt(code)) colour = d.colour == 21 || turned ? 1 : 21;
    const int interleave = d.channels == 1 ? 0 : d.interleave;
    header_ = sio::make_header(d.width, d.height, d.bitsPerSample[0], row_bytes, d.channels, colour, 0, interleave);
    if (!header_) return SIO_INTERNAL;
    // A layer of colour 105 or 108 without metadata goes on with the plain header, while metadata
    // that cannot be saved ends the build.
    if ((d.colour == 105 || d.colour == 108) && d.meta != nullptr &&
        sio::save_colour_metadata(header_.get(), d.meta) != 1)
        return SIO_INTERNAL;
    if (code == code_raw) {
        // readmem takes rows straight from the layer: a short block would be read past.
        const int total = QEngHeaderGetTotalBytes(header_.get());
        // Dividing the size avoids the overflow that multiplying row size by height could bring.
        // With 100 bytes a row and 50 rows, 4999 bytes give 49 and are refused. A negative height
        // turns into a huge unsigned number and is refused too.
        if (data == nullptr || total <= 0 || size / std::size_t(total) < std::size_t(d.height)) return SIO_INTERNAL;
    } else if (!push_stack(header_.get(), code) || data == nullptr || size == 0 || size > 0x7fffffff) {
        return SIO_INTERNAL;
    }
    list_ = sio::HeaderList(header_.get());
    EngineOp read;
    // Raw rows are passed with -1 in place of a length, their extent having been checked against
    // the header just above. Coded bytes pass their length as an int, which is why sizes above
    // 0x7fffffff were turned away.
    if (int r = append(sio::start_readmem(read, list_.list, data, code == code_raw ? -1 : int(size)), read);
        r != 1)
        return r;
    // Reads ops_.outputs() at the moment of the call, so each step is joined to the operation
    // added last. In the argument list a 0 closes the values of one keyword before the next one
    // starts.
    auto step = [&](const char* name) {
        EngineOp op;
        std::vector<QEngWord> a{word("input:h"), word(ops_.outputs()), 0, word("decode:"), 0};
        return append(op.start(name, a), op);
    };
    int r = 1;
    // Runs the decoders from the outermost coding inwards, the reverse of the order in push_stack.
    // JBIG2 layers and the masks turned over above arrive here as raw and need no decoder.
    switch (code) {
    case code_raw: break;
    case code_a85_raw: r = step("ascii85"); break;
    case code_a85_g3: case code_a85_g4: case code_a85_g32d:
        r = step("ascii85");
        if (r == 1) r = step("ccitt");
        break;
    case code_g3: case code_g4: case code_g32d: r = step("ccitt"); break;
    case code_flate: r = step("deflate"); break;
    case code_jpeg: r = step("jpeg"); break;
    case code_flate_jpeg:
        r = step("deflate");
        if (r == 1) {
            // What leaves the deflate step is still a JPEG stream, so the header is marked as
            // pixel-interleaved before the JPEG decoder is started on it.
            ops_.output()->interleave = QENG_INTERLEAVE_PIXEL;
            r = step("jpeg");
        }
        break;
    default: return SIO_INTERNAL;
    }
    if (r != 1) return r;
    // Every coding but JPEG gives a stencil its 1-bit samples; Flate is the common one.
    const bool masky = code != code_jpeg && code != code_flate_jpeg;
    if (masky && l->kind == 3 && !t.keep_masks) {
        const Paint p = paint_of(*l, t.colour, code);
        EngineOp paint;
        if (r = append(sio::start_solidcolor(paint, ops_.outputs(), p.space, p.values, p.invert), paint); r != 1)
            return r == 0 ? SIO_INTERNAL : r;
    }
    // This comes ahead of the depth and colour steps because those pass over streams that have
    // mask parts. Raw streams are left out here; Merge::start lays them on paper when the page has
    // a single chain.
    if (masky && code != code_raw && t.single && ops_.output()->maskParts > 0) {
        EngineOp paper;
        if (r = append(paper.start("paper", {word("input:h"), word(ops_.outputs()), 0}), paper); r != 1)
            return r;
    }
    if (code == code_jpeg || code == code_flate_jpeg) {
        QEngHeaderStruct* h = ops_.output();
        // The layer itself says grey, so the stream is relabelled and its samples stay as they
        // are. Otherwise the comparison with the page colour below could start a conversion for a
        // mere difference of label.
        if (h->photometry == 23 && (d.colour == 1 || d.colour == 108)) h->photometry = 1;
        // The factor is the page resolution over the layer's: a layer of 150 on a page of 300 is
        // scaled by 2.0. A layer without a resolution is left as it is, which also avoids dividing
        // by zero.
        if (d.xResolution > 0 && d.yResolution > 0 && (d.xResolution != t.x_res || d.yResolution != t.y_res)) {
            EngineOp scale;
            r = sio::start_scale(scale, ops_.outputs(), t.x_res / d.xResolution, t.y_res / d.yResolution);
            if (r = append(r, scale); r != 1) return r;
        }
        // Colours are converted here just between spaces with the same number of parts. A grey
        // layer on an RGB page has one part against three and is passed over, to be handled by the
        // grey step further down.
        if (ops_.output()->photometry != t.colour && int(ops_.output()->imageParts) == channels_of_colour(t.colour)) {
            EngineOp cs;
            r = sio::start_changespace(cs, ops_.outputs(), t.colour);
            if (r = append(r, cs); r != 1) return r == 0 ? SIO_INTERNAL : r;
        }
    }
    // A 1-bit image on a page of deeper layers is widened to 8 bits (grey below), or the
    // merge would refuse the mixed depths.
    if (QEngHeaderStruct* h = ops_.output(); l->kind != 2 && t.bits > 1 && h->bitsPerSample[0] == 1 &&
                                             h->imageParts == 1 && h->maskParts == 0) {
        EngineOp wide;
        if (r = append(sio::start_convert(wide, ops_.outputs(), 8), wide); r != 1) return r;
    }
    // Deeper samples under /Decode [1 0] are turned over into plain grey.
    if (QEngHeaderStruct* h = ops_.output(); h->bitsPerSample[0] == 8 && h->imageParts == 1 && h->maskParts == 0 &&
                                             h->photometry == 21) {
        // Widening has to come first, since this step looks at 8-bit samples. A 1-bit CCITT layer
        // labelled 21 on a deeper page is first converted to 8 bits and, if its header still says
        // 21, turned into grey 1 here.
        EngineOp grey;
        r = sio::start_changespace(grey, ops_.outputs(), 1);
        if (r = append(r, grey); r != 1) return r == 0 ? SIO_INTERNAL : r;
    }
    // A grey layer on an RGB page (beside an RGB stencil or image) takes the page's colour,
    // or the merge would refuse the mixed streams. Its value is repeated in the three parts
    // (the space of the same encoding), and those stand as the page's RGB, as a PDF viewer
    // draws DeviceGray beside DeviceRGB: a conversion between encodings would tint it.
    if (QEngHeaderStruct* h = ops_.output(); l->kind != 2 && h->bitsPerSample[0] == 8 && h->imageParts == 1 &&
                                             h->maskParts == 0 && grey_like(int32_t(h->photometry)) &&
                                             rgb_like(t.colour)) {
        EngineOp cs;
        r = sio::start_changespace(cs, ops_.outputs(), colour_page_of(int32_t(h->photometry)));
        if (r = append(r, cs); r != 1) return r == 0 ? SIO_INTERNAL : r;
        // Grey 1 on a page of colour 18 is converted to space 2 above and then just relabelled 18,
        // so the repeated values stay equal.
        ops_.output()->photometry = t.colour;
    }
    if ((code == code_raw || code == code_jpeg || code == code_flate_jpeg) &&
        ops_.output()->interleave != t.interleave) {
        EngineOp il;
        if (r = append(sio::start_interleave(il, ops_.outputs(), t.interleave), il); r != 1) return r;
    }
    // One part lies the same way in either interleave.
    if (ops_.output()->imageParts == 1 && ops_.output()->interleave != t.interleave &&
        (ops_.output()->interleave == QENG_INTERLEAVE_PIXEL || ops_.output()->interleave == QENG_INTERLEAVE_SCANLINE))
        ops_.output()->interleave = t.interleave;
    return 1;
}

int DecodeChain::build_pair(IPWState* ipw, const QipLayer* mask, const QipLayer* image, const Target& t,
                            Jbig2Context* jb) {
    // The mask is built with its own target: not painted in a fill, and not laid on paper as a
    // lone layer would be. The image keeps the page's target. If the depths then differ, the mask
    // is converted to the image's, for example from 1 bit to 8.
    Target mt = t;
    mt.keep_masks = true;
    mt.single = false;
    mask_ = std::make_unique<DecodeChain>();
    image_ = std::make_unique<DecodeChain>();
    if (int r = mask_->build(ipw, mask, mt, jb); r != 1) return r;
    if (int r = image_->build(ipw, image, t, jb); r != 1) return r;
    const int bits = int(image_->output()->bitsPerSample[0]);
    if (int(mask_->output()->bitsPerSample[0]) != bits) {
        EngineOp conv;
        int r = sio::start_convert(conv, mask_->outputs(), bits);
        if (r != 1) return r;
        mask_->ops_.add(std::move(conv));
    }
    // The image is input 0 and the mask input 1, and next has to fill the slots in the same order.
    // The array is a member, ended by a null, because the operation is given its address.
    pair_inputs_[0] = image_->output();
    pair_inputs_[1] = mask_->output();
    pair_inputs_[2] = nullptr;
    EngineOp channel;
    std::vector<QEngWord> a{word("input:h"), word(pair_inputs_), 0, word("command:#s"),
                            word("Insert Image 1 Mask A"), 0};
    return append(channel.start("channel", a), channel);
}

// A plain chain passes the call on to its operations. A pair draws one chunk from each side a
// round and repeats until the joining operation gives lines or the last flag. A side that has
// finished feeds an empty chunk. The limit on rounds turns an operation that yields nothing into
// -1 rather than an endless loop.
int DecodeChain::next(QEngChunk& out) {
    if (!image_) return ops_.next(nullptr, &out);
    for (int round = 0; round < 4096; ++round) {
        QEngChunk a{}, b{};
        if (!image_done_) {
            if (int r = image_->next(a); r != 1) return r;
            image_done_ = (a.flags & QENG_CHUNK_LAST) != 0;
        }
        if (!mask_done_) {
            if (int r = mask_->next(b); r != 1) return r;
            mask_done_ = (b.flags & QENG_CHUNK_LAST) != 0;
        }
        if (QEngChunk* c = ops_.at(0).in(0)) *c = a;
        if (QEngChunk* c = ops_.at(0).in(1)) *c = b;
        const int r = ops_.pass(nullptr, &out);
        if (r != 1 && r != 2) return r;
        if (out.lines > 0 || (out.flags & QENG_CHUNK_LAST)) return 1;
    }
    return -1;
}

// ---- Merge ----

struct Merge::Impl {
    std::vector<std::unique_ptr<DecodeChain>> chains;
    std::vector<bool> chain_done;
    // The merge operation is given the address of this vector's storage, so it is filled
    // completely, with a null at the end, before that operation starts, and is not changed
    // afterwards.
    std::vector<QEngHeaderStruct*> inputs;
    OpChain post;  // nmerge, paper, rotate, interleave
    // Needed just while start builds the chains: the layers are rendered into their chains' own
    // memory there, and next does not touch the decoder.
    Jbig2Context jbig2;
    QEngHeaderStruct** headers() const {
        if (!post.empty()) return post.outputs();
        return chains.empty() ? nullptr : chains[0]->outputs();
    }
};

Merge::Merge() = default;
Merge::~Merge() { end(); }

void Merge::end() {
    if (!impl_) return;
    // The later operations read the outputs of the chains, so they are ended before the chains go
    // away.
    impl_->post.end();
    impl_->chains.clear();
    impl_.reset();
}

QEngHeaderStruct** Merge::headers() const { return impl_ ? impl_->headers() : nullptr; }
QEngHeaderStruct* Merge::header() const {
    QEngHeaderStruct** h = headers();
    return h != nullptr ? h[0] : nullptr;
}

// Settles one target for the page, builds a chain for each drawn layer or mask and image pair,
// then joins and finishes the streams in post. An earlier run is ended first. Call next and use
// the header only after a result of 1, since a failure can leave the state half built.
int Merge::start(const QipImage* image, const MergeOptions& options) {
    end();
    if (image == nullptr || (options.interleave != 0 && options.interleave != 1)) return -1;
    impl_ = std::make_unique<Impl>();
    Impl& m = *impl_;
    const int rotation = options.rotate ? image->rotation : 0;
    // The wanted colour is that of the image layer with the most channels.
    Target t;
    int most = 0, drawn = 0;
    for (const QipLayer* l = image->layers; l != nullptr; l = l->next) {
        if (!drawn_kind(l->kind)) continue;
        ++drawn;
        // Masks and stencils have no say in the page colour. The comparison is strict, so among
        // layers with equally many channels the first one decides. A page of stencils alone keeps
        // the default grey and leaves most at 0.
        if (l->kind == 2 || l->kind == 3 || l->desc->channels <= most) continue;
        most = l->desc->channels;
        int c = l->desc->colour;
        // Colours 108 and 105 can carry metadata of their own layer, so the page takes 1 and 111
        // in their place. decompress makes the same replacement.
        if (most == 1 && c == 108) c = 1;
        if (most > 1 && c == 105) c = 111;
        t.colour = c;
    }
    // Stencils are painted at 8 bits.
    for (const QipLayer* l = image->layers; l != nullptr; l = l->next)
        if (drawn_kind(l->kind) && l->kind != 2) t.bits = std::max(t.bits, l->kind == 3 ? 8 : l->desc->bitsPerSample[0]);
    // A stencil is drawn in its fill: an RGB fill makes a grey page an RGB one.
    if (most <= 1)
        for (const QipLayer* l = image->layers; l != nullptr; l = l->next)
            if (l->kind == 3 && l->fillColour == 18 && colour_page_of(t.colour) != 0) t.colour = colour_page_of(t.colour);
    // Merging and rotating work on streams of interleave 0, and the wanted one is restored at the
    // end. A single layer that is not turned is built in the wanted interleave directly and may
    // need no further operation.
    t.interleave = drawn == 1 ? (rotation != 0 ? 0 : options.interleave) : 0;
    t.x_res = image->xResolution;
    t.y_res = image->yResolution;
    t.single = drawn == 1;
    IPWState* ipw = options.ipw;
    bool jbig2 = false;
    for (const QipLayer* l = image->layers; l != nullptr; l = l->next)
        jbig2 |= l->kind == 5 || (drawn_kind(l->kind) && l->desc->compression == code_jbig2);
    if (jbig2 && !m.jbig2.start(image->dictionary)) return -1;
    std::vector<const QipLayer*> placed;
    for (const QipLayer* l = image->layers; l != nullptr; l = l->next) {
        if (!drawn_kind(l->kind)) continue;
        auto chain = std::make_unique<DecodeChain>();
        int r = 0;
        // A mask uses up the layer after it: both go into one chain, the position is taken from
        // the image, and l is moved on so the loop does not draw that image again. A mask with no
        // drawn layer behind it is decoded like an ordinary layer.
        if (l->kind == 2 && l->next != nullptr && drawn_kind(l->next->kind)) {
            r = chain->build_pair(ipw, l, l->next, t, &m.jbig2);
            placed.push_back(l->next);
            l = l->next;
        } else {
            r = chain->build(ipw, l, t, &m.jbig2);
            placed.push_back(l);
        }
            // A layer that cannot be decoded would vanish from the page: the merge fails.
        if (r != 1) return r == 0 || r == -1 ? r : SIO_INTERNAL;
        m.chains.push_back(std::move(chain));
    }
    if (m.chains.empty()) return -1;
    m.chain_done.assign(m.chains.size(), false);
    // Takes the operation by value, so its start has to be a statement of its own before the call.
    // Argument order is unspecified, and inside one call the operation could be moved away before
    // it was started.
    auto add = [&](int r, EngineOp op) {
        if (r != 1) return r;
        m.post.add(std::move(op));
        return 1;
    };
    QEngHeaderStruct** current = m.chains[0]->outputs();
    if (m.chains.size() > 1) {
        for (auto& c : m.chains) m.inputs.push_back(c->output());
        m.inputs.push_back(nullptr);
        std::vector<int> offsets, pins;
        for (std::size_t i = 1; i < placed.size(); ++i) {
            const int32_t k = placed[i]->kind;
            if (k == 0 || k == 2 || k == 5 || k == 6 || k == 8) continue;
            offsets.push_back(placed[i]->x);
            offsets.push_back(placed[i]->y);
        }
        // The first layer's position is repeated once for each later layer. With three layers and
        // the first at 10, 20 the pins are 10, 20, 10, 20. A first layer at the origin adds no
        // pins.
        if (placed[0]->x != 0 || placed[0]->y != 0)
            for (std::size_t i = 1; i < placed.size(); ++i) {
                pins.push_back(placed[0]->x);
                pins.push_back(placed[0]->y);
            }
        std::vector<QEngWord> a{word("input:h"), word(m.inputs.data()), 0, word("fit:"), 0};
        if (!offsets.empty()) {
            a.push_back(word("offset:#i"));
            // The words hold the addresses of the integers, so both vectors must be complete
            // before this point; a later push_back could move their storage.
            for (int& v : offsets) a.push_back(word(&v));
            a.push_back(0);
        }
        if (!pins.empty()) {
            a.push_back(word("pin:#i"));
            for (int& v : pins) a.push_back(word(&v));
            a.push_back(0);
        }
        EngineOp nm;
        const int r = nm.start("nmerge", a);
        if (add(r, std::move(nm)) != 1) return r;
        current = m.post.outputs();
        if (current[0]->maskParts > 0) {
            EngineOp paper;
            const int pr = paper.start("paper", {word("input:h"), word(current), 0});
            if (add(pr, std::move(paper)) != 1) return pr;
            current = m.post.outputs();
        }
    }
    // A single masked layer is laid on white as the merged ones are.
    if (m.chains.size() == 1 && current[0]->maskParts > 0) {
        EngineOp paper;
        const int pr = paper.start("paper", {word("input:h"), word(current), 0});
        if (add(pr, std::move(paper)) != 1) return pr;
        current = m.post.outputs();
    }
    if (rotation != 0) {
        EngineOp rot;
        // The angle is given as the rest of a full turn: an image rotation of 90 asks for 270.
        const int r = sio::start_rotate(rot, current, 360 - rotation);
        if (add(r, std::move(rot)) != 1) return r;
        current = m.post.outputs();
    }
    // Without a later operation the single chain was already built in the wanted interleave, so
    // there is nothing to change.
    if (!m.post.empty()) {
        if (current[0]->interleave != options.interleave) {
            EngineOp il;
            const int r = sio::start_interleave(il, current, options.interleave);
            if (add(r, std::move(il)) != 1) return r;
        }
    }
    return 1;
}

// Without later operations the chain's chunk is the result. Otherwise a round gathers input,
// passes it through post and repeats until lines or the last flag come out, because an operation
// may take in chunks before giving any back.
int Merge::next(QEngChunk& chunk) {
    chunk = QEngChunk{};
    if (!impl_) return -1;
    Impl& m = *impl_;
    if (m.post.empty()) return m.chains[0]->next(chunk);
    const bool merging = m.chains.size() > 1;
    for (int round = 0; round < 4096; ++round) {
        QEngChunk in{};
        const QEngChunk* feed = nullptr;
        if (merging) {
            for (std::size_t i = 0; i < m.chains.size(); ++i) {
                QEngChunk c{};
                if (!m.chain_done[i]) {
                    if (int r = m.chains[i]->next(c); r != 1) return r;
                    if (c.flags & QENG_CHUNK_LAST) m.chain_done[i] = true;
                }
                // The slot is overwritten in each round, with an empty chunk once the chain has
                // finished, so its last lines are not fed to the merge a second time.
                if (QEngChunk* slot = m.post.at(0).in(int(i))) *slot = c;
            }
        } else {
            if (!m.chain_done[0]) {
                if (int r = m.chains[0]->next(in); r != 1) return r;
                if (in.flags & QENG_CHUNK_LAST) m.chain_done[0] = true;
            }
            // After the chain's end an empty chunk is still fed, so that operations holding lines
            // back can give them out.
            feed = &in;
        }
        const int r = m.post.pass(feed, &chunk);
        if (r != 1 && r != 2) return r;
        if (chunk.lines > 0 || (chunk.flags & QENG_CHUNK_LAST)) return 1;
    }
    return -1;
}

// ---- Layer writer ----

LayerWriter::~LayerWriter() = default;

// Prepares a one-layer image for an uncompressed stream; add then collects the lines and finish
// hands the image over. The format is read from the stream after it has been laid on paper, if it
// had mask parts, so the layer describes the samples that are really stored.
int LayerWriter::start(QEngHeaderStruct* h, double x_res, double y_res, int32_t x, int32_t y, int32_t width,
                       int32_t height, int32_t rotation) {
    if (h == nullptr || h->compression != 0 || h->dimCount < 2) return -1;
    image_.reset(create_image("sio_qip_writer", int32_t(h->dims[0]), int32_t(h->dims[1]), x_res, y_res));
    if (!image_) return -1;
    image_->geomX = x;
    image_->geomY = y;
    image_->geomWidth = width;
    image_->geomHeight = height;
    image_->rotation = rotation;
    x_res_ = x_res;
    y_res_ = y_res;
    QEngHeaderStruct* in = h;
    sio::HeaderList list(h);
    if (h->maskParts > 0) {
        if (paper_.start("paper", {word("input:h"), word(list.list), 0}) != 1) return -1;
        in = paper_.output();
    }
    // One-bit streams become kind 7 and deeper ones kind 1. decompress puts the original kind back
    // afterwards.
    kind_ = in->bitsPerSample[0] == 1 ? 7 : 1;
    width_ = int32_t(in->dims[0]);
    height_ = int32_t(in->dims[1]);
    channels_ = int32_t(in->imageParts);
    bits_ = int32_t(in->bitsPerSample[0]);
    colour_ = in->photometry == 23 ? 1 : in->photometry;
    interleave_ = in->interleave;
    row_bytes_ = int32_t(in->bytesPerLine[0]);
    line_bytes_ = std::size_t(QEngHeaderGetTotalBytes(in));
    if (channels_ < 1 || channels_ > QIP_MAX_CHANNELS || line_bytes_ == 0 || height_ < 1) return -1;
    // The product is formed in 64 bits so the 2 GiB limit is tested on the true size. The buffer
    // holds the whole layer from the start, and finish does not ask whether it was filled, so
    // callers loop until lines() reaches height().
    const std::uint64_t total = std::uint64_t(line_bytes_) * std::uint64_t(height_);
    if (total > (std::uint64_t(1) << 31)) return -1;
    buffer_.assign(std::size_t(total), 0);
    return 1;
}

int LayerWriter::add(const QEngChunk& given) {
    if (!image_) return -1;
    QEngChunk c = given;
    if (paper_) {
        // The chunk goes through the paper operation first, and what comes out is stored. No lines
        // may come out yet, which counts as success and leaves the caller to send more.
        if (QEngChunk* slot = paper_.in(0)) *slot = given;
        const int p = QEngCallProcess(paper_.state());
        if (p != 1 && p != 2) return -1;
        c = paper_.out(0) != nullptr ? *paper_.out(0) : QEngChunk{};
    }
    if (c.lines <= 0) return 1;
    const std::size_t bytes = std::size_t(c.lines) * line_bytes_;
    // Refuses more lines than are left and chunks with fewer bytes than their lines need. The sign
    // of the byte count is tested before it is cast to unsigned. Surplus bytes are ignored.
    if (c.lines > height_ - lines_ || bytes > buffer_.size() - filled_ || c.data == nullptr ||
        c.bytes < 0 || std::size_t(c.bytes) < bytes)
        return -1;
    std::memcpy(buffer_.data() + filled_, c.data, bytes);
    filled_ += bytes;
    lines_ += c.lines;
    return 1;
}

// Copies the lines into a malloc block, because free_layer releases layer data with free. The
// image passes to the caller, so a second call finds none and returns null.
QipImage* LayerWriter::finish() {
    paper_.end();
    if (!image_) return nullptr;
    auto* data = static_cast<uint8_t*>(std::malloc(std::max<std::size_t>(buffer_.size(), 1)));
    if (data == nullptr) return nullptr;
    std::memcpy(data, buffer_.data(), buffer_.size());
    LayerSpec s;
    s.kind = kind_;
    s.width = width_;
    s.height = height_;
    s.channels = channels_;
    s.bits = bits_;
    s.row_bytes = row_bytes_;
    s.interleave = interleave_;
    s.colour = colour_;
    s.x_res = x_res_;
    s.y_res = y_res_;
    QipLayer* l = add_layer(image_.get(), s, data, buffer_.size());
    if (l == nullptr || !name_layer(l, image_->layerCount)) return nullptr;
    return image_.release();
}

// ---- Decompress and re-layer ----

namespace {

// Moves the first layer of from onto the end of to.
QipLayer* move_first_layer(QipImage* from, QipImage* to) {
    QipLayer* l = from->layers;
    if (l == nullptr) return nullptr;
    from->layers = l->next;
    --from->layerCount;
    // The link is cleared because the layer would otherwise take the rest of the source's list
    // along. Both counts are adjusted, and the layer then belongs to the target image.
    l->next = nullptr;
    QipLayer** tail = &to->layers;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = l;
    ++to->layerCount;
    return l;
}

// Makes a deep copy at the end of the target's list, with its own data and metadata. The name is
// not copied, so callers name the layer themselves. White values are not copied either; add_layer
// derives them again from the colour.
QipLayer* copy_layer(const QipLayer* l, QipImage* to) {
    const QipLayerDesc& d = *l->desc;
    LayerSpec s;
    s.kind = l->kind;
    s.x = l->x;
    s.y = l->y;
    s.width = l->width;
    s.height = l->height;
    s.fill_colour = l->fillColour;
    std::copy(l->fill, l->fill + 3, s.fill);
    s.channels = d.channels;
    s.bits = d.bitsPerSample[0];
    s.row_bytes = d.bytesPerRow[0];
    s.interleave = d.interleave;
    s.compression = d.compression;
    s.colour = d.colour;
    s.x_res = d.xResolution;
    s.y_res = d.yResolution;
    auto* data = static_cast<uint8_t*>(std::malloc(std::max<std::size_t>(l->dataSize, 1)));
    if (data == nullptr) return nullptr;
    if (l->dataSize > 0) std::memcpy(data, l->data, l->dataSize);
    QipLayer* c = add_layer(to, s, data, l->dataSize);
    if (c != nullptr && d.meta != nullptr) {
        c->desc->meta = static_cast<double*>(std::malloc(sizeof(double) * QIP_META_VALUES));
        // The new layer is already on the target's list here, so it is freed with that image.
        if (c->desc->meta == nullptr) return nullptr;
        std::copy(d.meta, d.meta + QIP_META_VALUES, c->desc->meta);
    }
    return c;
}

// Runs a built chain into a layer writer; the writer's image, or null.
QipImage* collect(DecodeChain& chain, double x_res, double y_res) {
    LayerWriter w;
    if (w.start(chain.output(), x_res, y_res, 0, 0, 0, 0, 0) != 1) return nullptr;
    while (w.lines() < w.height()) {
        QEngChunk c{};
        if (chain.next(c) != 1 || w.add(c) != 1) return nullptr;
        // A stream that ends before the layer's height is an error, so a truncated layer is not
        // passed on as a complete one.
        if ((c.flags & QENG_CHUNK_LAST) && w.lines() < w.height()) return nullptr;
    }
    return w.finish();
}

}  // namespace

// Copies the image layer by layer, decoding the coded 1-bit or deeper layers as the two flags ask
// and copying the others still coded. Undrawn layers are left out, apart from a dictionary that is
// still needed. The result is given to the caller at the very end; until then out stays null.
int32_t decompress(IPWState* ipw, const QipImage* image, bool decode_bits, bool decode_deeper, bool ycbcr,
                   int interleave, QipImage** out) {
    *out = nullptr;
    ImagePtr made{create_image("sio_qip_decompress", image->width, image->height, image->xResolution,
                               image->yResolution)};
    if (!made) return SIO_INTERNAL;
    made->geomX = image->geomX;
    made->geomY = image->geomY;
    made->geomWidth = image->geomWidth;
    made->geomHeight = image->geomHeight;
    made->rotation = image->rotation;
    Jbig2Context jbig2;
    if (image->dictionary != nullptr && !jbig2.start(image->dictionary)) return SIO_INTERNAL;
    bool jbig2_kept = false;
    int number = 0;
    for (const QipLayer* l = image->layers; l != nullptr; l = l->next) {
        if (!drawn_kind(l->kind)) continue;
        const QipLayerDesc& d = *l->desc;
        const bool one_bit = d.bitsPerSample[0] == 1;
        QipLayer* layer = nullptr;
        if (d.compression != 0 && (one_bit ? decode_bits : decode_deeper)) {
            Target t;
            // The target takes the layer's own resolution and, as a rule, its own colour, so build
            // finds nothing to scale and each layer keeps its size.
            t.x_res = d.xResolution;
            t.y_res = d.yResolution;
            t.single = true;
            t.keep_masks = true;
            t.interleave = interleave;
            t.colour = d.colour == 105 ? 111 : d.colour == 108 ? 1 : d.colour;
            if (ycbcr && d.bitsPerSample[0] == 8 && d.channels == 3 && d.colour != 15) t.colour = 15;
            DecodeChain chain;
            if (chain.build(ipw, l, t, &jbig2) != 1) return SIO_INTERNAL;
            ImagePtr one{collect(chain, d.xResolution, d.yResolution)};
            if (!one) return SIO_INTERNAL;
            layer = move_first_layer(one.get(), made.get());
            // The writer chose the kind from the depth alone, so the layer's own is restored; a
            // decoded stencil or mask stays one.
            if (layer != nullptr) layer->kind = l->kind;
        } else {
            layer = copy_layer(l, made.get());
            jbig2_kept |= d.compression == code_jbig2;
        }
        if (layer == nullptr || !name_layer(layer, ++number)) return SIO_INTERNAL;
        // Decoded layers come from a writer that knows neither position nor fill, so these are
        // carried over here. Copied layers already have them, and the same values are written
        // again.
        layer->x = l->x;
        layer->y = l->y;
        if (l->kind == 3) {
            layer->fillColour = l->fillColour;
            std::copy(l->fill, l->fill + 3, layer->fill);
        }
    }
    // The dictionary goes along when a JBIG2 layer was kept in coded form. Its copy is put last on
    // the layer list, which owns it, keeps its old name instead of a number, and is pointed to by
    // dictionary as well.
    if (jbig2_kept && image->dictionary != nullptr) {
        QipLayer* dict = copy_layer(image->dictionary, made.get());
        if (dict == nullptr) return SIO_INTERNAL;
        std::free(dict->desc->name);
        dict->desc->name = strdup(image->dictionary->desc->name != nullptr ? image->dictionary->desc->name : "");
        made->dictionary = dict;
    }
    *out = made.release();
    return SIO_OK;
}

int32_t relayer(IPWState* ipw, const QipImage* image, QipImage** out) {
    *out = nullptr;
    Merge merge;
    MergeOptions o;
    o.interleave = 1;
    // The raster is left unturned, and the writer records the image's rotation instead. Turning it
    // here too would leave a turned raster that still asks to be turned.
    o.rotate = 0;
    o.ipw = ipw;
    if (merge.start(image, o) != 1) return SIO_INTERNAL;
    LayerWriter w;
    if (w.start(merge.header(), image->xResolution, image->yResolution, image->geomX, image->geomY,
                image->geomWidth, image->geomHeight, image->rotation) != 1)
        return SIO_INTERNAL;
    while (w.lines() < w.height()) {
        QEngChunk c{};
        if (merge.next(c) != 1 || w.add(c) != 1) return SIO_INTERNAL;
        if ((c.flags & QENG_CHUNK_LAST) && w.lines() < w.height()) return SIO_INTERNAL;
    }
    *out = w.finish();
    return *out != nullptr ? SIO_OK : SIO_INTERNAL;
}

// ---- Rasters ----

int32_t raster_to_image(IPWState* ipw, Pixr* raster, int interleave, QipImage** out) {
    *out = nullptr;
    int32_t channels = 0, width = 0, height = 0, depth = 0, stride = 0, model = 0, xr = 0, yr = 0;
    // These calls return nonzero on failure, and the chain of tests stops at the first one that
    // does.
    if (pixrGetChannelCount(ipw, raster, &channels) || pixrGetWidth(ipw, raster, &width) ||
        pixrGetHeight(ipw, raster, &height) || pixrGetDepth(ipw, raster, &depth) ||
        pixrGetStride(ipw, raster, &stride) || pixrGetColorModel(ipw, raster, &model) ||
        pixrGetResolution(ipw, raster, &xr, &yr))
        return SIO_INTERNAL;
    if (channels != 1 && channels != 3) return SIO_INTERNAL;
    if (channels == 3 && depth != 8) return SIO_INTERNAL;
    const int colour = sio::colour_of_raster_model(model, depth);
    // r is the packed row of one channel in bytes, and words the same row padded to 32 bits. A
    // width of 10 at 1 bit gives 2 and 4 bytes; a width of 101 at 8 bits gives 101 and 104.
    const std::size_t r = (std::size_t(width) * std::size_t(depth) + 7) / 8;
    const std::size_t words = (std::size_t(width) * std::size_t(depth) + 31) / 32 * 4;
    const std::size_t total = std::size_t(height) * r * std::size_t(channels);
    auto* data = static_cast<uint8_t*>(std::malloc(std::max<std::size_t>(total, 1)));
    if (data == nullptr) return SIO_NO_MEMORY;
    std::vector<std::uint8_t> row(words * 3);
    std::vector<std::uint8_t*> origin(static_cast<std::size_t>(channels), nullptr);
    for (int32_t c = 0; c < channels; ++c) {
        Pixr* ch = nullptr;
        void* o = nullptr;
        if (pixrGetChannel(ipw, raster, c, &ch) || pixrGetImageOrigin(ipw, ch, &o)) {
            std::free(data);
            return SIO_INTERNAL;
        }
        origin[std::size_t(c)] = static_cast<std::uint8_t*>(o);
    }
    const bool pixel = channels == 3 && interleave == 1;
    std::uint8_t* at = data;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t c = 0; c < channels; ++c) {
            std::uint8_t* p = row.data() + std::size_t(c) * words;
            // The byte swap works on 32-bit words, so the padded row is copied first and cut to r
            // bytes afterwards. Cutting first would lose bytes that the swap moves to the front of
            // the last word.
            std::memcpy(p, origin[std::size_t(c)] + std::ptrdiff_t(y) * stride, words);
            pixrSwapWordBytes(p, words, 1);
            if (!pixel) {
                std::memcpy(at, p, r);
                at += r;
            }
        }
        // With pixel interleave the three rows are woven into one, a byte from each channel per
        // pixel. Otherwise the loop above has already stored them one after another, so a line
        // holds its first channel's row, then the second's and the third's.
        if (pixel) {
            for (int32_t x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) *at++ = row[std::size_t(c) * words + std::size_t(x)];
        }
    }
    // Resolutions come as 16.16 fixed point and are rounded to whole numbers: 300 is stored as
    // 19660800, and (19660800 + 32768) / 65536 = 300.5, whose floor is 300.
    const double x_res = std::floor((xr + 0x8000) / 65536.0), y_res = std::floor((yr + 0x8000) / 65536.0);
    ImagePtr image{create_image("sio_qip_from_pixr", width, height, x_res, y_res)};
    if (!image) {
        std::free(data);
        return SIO_NO_MEMORY;
    }
    LayerSpec s;
    s.kind = channels == 1 && depth == 1 ? 7 : 1;
    s.width = width;
    s.height = height;
    s.channels = channels;
    s.bits = depth;
    // In pixel interleave a row spans the three channels, otherwise it is the row of a single
    // channel. For a width of 100 at 8 bits that is 300 against 100 bytes.
    s.row_bytes = int32_t(pixel ? 3 * r : r);
    s.interleave = pixel ? 1 : 0;
    s.colour = colour;
    s.x_res = x_res;
    s.y_res = y_res;
    QipLayer* l = add_layer(image.get(), s, data, total);
    // The data is not freed here, because add_layer took it over whether or not it succeeded.
    if (l == nullptr || !name_layer(l, 1)) return SIO_NO_MEMORY;
    *out = image.release();
    return SIO_OK;
}

int32_t render_to_raster(IPWState* ipw, const QipImage* image, Pixr** raster) {
    *raster = nullptr;
    Merge merge;
    MergeOptions options;
    options.ipw = ipw;
    if (merge.start(image, options) != 1) return SIO_INTERNAL;
    // The reader is given the resolution in 16.16 fixed point, rounded to whole units first: 299.6
    // becomes 300 and then 19660800.
    const int32_t xr = int32_t(std::lround(image->xResolution)) << 16;
    const int32_t yr = int32_t(std::lround(image->yResolution)) << 16;
    sio::RowReader reader;
    // Errors of the reader's start are passed on as they are, except SIO_IPC, which is reported as
    // SIO_INTERNAL.
    if (int32_t rc = reader.start(ipw, merge.header(), xr, yr)) return rc == SIO_IPC ? SIO_INTERNAL : rc;
    while (reader.rows() < reader.height()) {
        QEngChunk c{};
        if (merge.next(c) != 1) return SIO_INTERNAL;
        if (reader.append(c) != SIO_OK) return SIO_INTERNAL;
        // The last flag before the full height means rows are missing, and the raster is refused
        // rather than returned incomplete.
        if ((c.flags & QENG_CHUNK_LAST) && reader.rows() < reader.height()) return SIO_INTERNAL;
    }
    return reader.finish(raster) == SIO_OK ? SIO_OK : SIO_INTERNAL;
}

}  // namespace convpipe::qip
