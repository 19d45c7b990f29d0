// The page conversion chain between a source page and a rendition's sink.
#include "pipeline/cpchain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "iporthrot.h"
#include "pipeline/cplog.h"
#include "pipeline/qip.h"
#include "pipeline/sio_attributes.h"
#include "pipeline/sio_formats.h"
#include "pixr_binarize.h"
#include "pixr_color.h"
#include "pixr_depth.h"
#include "pixr_pageops.h"
#include "pixr_scale.h"

namespace convpipe::chain {

namespace {

// A sink resolution of this value switches off the limit in that direction on the plain scaling
// path of operation_list. The path for document type 2 makes no such test: there the value is
// simply higher than the page's resolution.
constexpr std::int32_t no_limit = 65000;
// With a limit of 200 dpi a page at 213 dpi keeps its size, and one at 214 dpi is scaled down to
// 200.
constexpr std::int32_t limit_slack_dpi = 13;  // scans a little over a limit are kept as they are
constexpr const char* chain_file = ".\\pipeline";
constexpr const char* chain_call = "priv_cpConvertPage";

// Tags of the node states: a node run with another kind's state is a programming fault.
constexpr std::int32_t rotate_tag = 79230, depth_tag = 79232, scale_tag = 79228, writer_tag = 79238;

// Brings an angle into 0 to 359, where C++'s remainder alone would keep the sign of a negative
// one: -90 gives 359 - 89 = 270 and -360 gives 359 - 359 = 0. Adding 1 before negating keeps the
// lowest 32-bit value from overflowing.
std::int32_t normal_angle(std::int32_t a) {
    return a < 0 ? 359 - ((-(a + 1)) % 360) : a % 360;
}

// Resolution as 16.16 fixed point, the form run_scale hands to pixrSetResolution: 300 becomes
// 19660800. The product fits 32 bits for values below 32768.
std::int32_t to_fixed(std::int32_t dpi) { return dpi * 65536; }

// Carries the imaging state because pixrDestroy needs it, so a holder must not outlive that state.
struct RasterFree {
    IPWState* ipw;
    void operator()(Pixr* r) const noexcept { pixrDestroy(ipw, &r); }
};

struct ImageFree {
    void operator()(QipImage* i) const noexcept { qip::free_image(i); }
};
using ImagePtr = std::unique_ptr<QipImage, ImageFree>;

struct PageRelease {
    void operator()(SioPage* p) const noexcept { ReleaseSioPage(&p); }
};
using PagePtr = std::unique_ptr<SioPage, PageRelease>;

// Whether a sink part coded sink_code takes a layer of this compression undecoded.
bool sink_takes(std::int32_t layer, std::int32_t sink_code) {
    // Raw layers pass to any sink, and a sink that takes pages as they come gets any layer. The
    // cases below need a matching code, and some sink codes accept a second coding too: a G4 layer
    // also goes to a sink set to two-dimensional G3.
    if (sink_code == SIO_COMP_AS_IT_COMES || layer == qip::code_raw) return true;
    switch (layer) {
    case qip::code_jpeg: case qip::code_unusable: return sink_code == SIO_COMP_JPEG;
    case qip::code_g3: return sink_code == 2 || sink_code == SIO_COMP_G3;
    case qip::code_g4: return sink_code == SIO_COMP_G3_2D || sink_code == SIO_COMP_G4;
    case qip::code_g32d: return sink_code == SIO_COMP_G3_2D;
    case qip::code_flate: return sink_code == SIO_COMP_FLATE;
    case qip::code_jbig2: return sink_code == SIO_COMP_JBIG2 || sink_code == 4096;
    case 8: return sink_code == 0x8000;
    case qip::code_flate_jpeg: return sink_code == SIO_COMP_JPEG2;
    case qip::code_a85_g3: return sink_code == 0x20004;
    case qip::code_a85_g4: return sink_code == 0x20010;
    case qip::code_a85_g32d: return sink_code == 0x20008;
    case qip::code_a85_raw: return sink_code == 0x20000;
    // A coding not listed here counts as refused, which makes run_writer decode the layer instead
    // of passing on bytes the sink may not accept.
    default: return false;
    }
}

// ---- Nodes ----

struct Node {
    // One step of the chain. The init function of its kind sets the tag and, for raster steps,
    // makes the output page with its attributes but no pixels; the run function checks the tag and
    // produces the pixels. This way later nodes can be set up from an earlier output before any
    // image work starts.
    OpKind kind = OpKind::writer;
    std::int32_t tag = 0;
    Operation op;
    SioPage* input = nullptr;       // the previous node's output, or the source page
    PagePtr output;                 // a page this node made
    // The output page's pageState borrows this pointer. The node frees the raster, so the page's
    // link has to be cut when the raster goes.
    Pixr* raster = nullptr;         // the output page's raster, owned
    ImagePtr image;                 // the writer's temporary layered image
    SioSink* sink = nullptr;
    SioPart binary{}, contone{};    // the writer's compression records
    // Nonzero makes the writer judge layers by a fixed set of codings instead of by what the sink
    // accepts.
    std::int32_t ocr = 0;
    IPWState* ipw = nullptr;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() { free_state(); }
    // Frees the pixels but keeps the output page and its attributes. It can run twice on one node,
    // early from Chain::run and again from the destructor, so the second call must find the
    // pointers cleared. The page's pageState is cleared because it would otherwise point at a
    // destroyed raster when the page is released.
    void free_state() {
        if (raster != nullptr) pixrDestroy(ipw, &raster);
        if (output) output->pageState = nullptr;
        image.reset();
    }
};

// A derived page of the input that a node fills, with the attributes every raster node
// output carries.
std::int32_t make_raster_output(Node& n) {
    SioPage* out = nullptr;
    // The page starts with a null state. Chain::run links the raster to it once the node has
    // succeeded.
    if (std::int32_t rc = InitSioNodePage(n.input, 1, nullptr, &out)) return rc;
    n.output.reset(out);
    SioAttributes& a = out->attributes;
    a.documentType = 10;
    a.layer = 1;
    // The attributes derive from the input, which may be coded. A raster step leaves plain pixels,
    // so both parts and the raster info have to say uncompressed, or a later reader would expect
    // coded data.
    a.binary.compression = SIO_COMP_NONE;
    a.contone.compression = SIO_COMP_NONE;
    out->info.compressed = SIO_COMP_NONE;
    return SIO_OK;
}

std::int32_t init_rotate(Node& n) {
    if (std::int32_t rc = make_raster_output(n)) return rc;
    n.tag = rotate_tag;
    // A quarter turn exchanges the sides and their resolutions together: 1728 by 1100 at 204 by 98
    // dpi becomes 1100 by 1728 at 98 by 204. A half turn leaves them alone.
    if (n.op.angle == 90 || n.op.angle == 270) {
        SioRasterInfo& i = n.output->info;
        std::swap(i.width, i.height);
        std::swap(i.xResolution, i.yResolution);
    }
    return SIO_OK;
}

std::int32_t init_depth(Node& n) {
    SioAttributes a{};
    SioRasterInfo i{};
    // The local info is just a row of constants: its depth, colour model and colour space are
    // copied to the output below, while its zero sizes are dropped and the output keeps the size
    // it was derived with. An unlisted depth is refused before a page is made.
    switch (n.op.target_bits) {
    case 1: i = {0, 0, 0, 0, 1, 0, 1, 1}; a.contone.depth = 0; break;
    case 8: i = {0, 0, 0, 0, 8, 0, 3, 2}; a.contone.depth = 8; break;
    case 24: i = {0, 0, 0, 0, 24, 0, 7, 3}; a.contone.depth = 24; break;
    default: return SIO_BAD_PARAMETER;
    }
    if (std::int32_t rc = make_raster_output(n)) return rc;
    n.tag = depth_tag;
    SioPage& o = *n.output;
    // A bilevel result gets contone depth 0, which says the page has no contone part.
    o.attributes.contone.depth = a.contone.depth;
    o.attributes.binary.depth = 1;
    o.info.bitsPerPixel = i.bitsPerPixel;
    o.info.colorModel = i.colorModel;
    o.info.colorSpace = i.colorSpace;
    return SIO_OK;
}

std::int32_t init_scale(Node& n) {
    if (std::int32_t rc = make_raster_output(n)) return rc;
    n.tag = scale_tag;
    SioPage& o = *n.output;
    // Both parts get the new resolution, so it holds whichever part a later reader takes for this
    // page's depth.
    for (SioPart* p : {&o.attributes.binary, &o.attributes.contone}) {
        p->xResolution = n.op.x_res;
        p->yResolution = n.op.y_res;
    }
    o.info.xResolution = n.op.x_res;
    o.info.yResolution = n.op.y_res;
    o.info.width = n.op.width;
    o.info.height = n.op.height;
    return SIO_OK;
}

std::int32_t init_writer(Node& n) {
    // The writer makes no page at set-up. Whether it needs one of its own depends on the sink's
    // and the layers' codings, which run_writer looks at.
    if (n.input->nativeKind != 1 && n.input->nativeKind != 2) return SIO_INTERNAL;
    n.tag = writer_tag;
    return SIO_OK;
}

std::int32_t run_rotate(Node& n, Pixr* in) {
    if (n.tag != rotate_tag) return SIO_INTERNAL;
    Pixr* out = nullptr;
    IPErrorCode e = 0;
    switch (n.op.angle) {
    case 90: e = pixrRotate90(n.ipw, in, &out); break;
    case 180: e = pixrRotate180(n.ipw, in, &out); break;
    case 270: e = pixrRotate270(n.ipw, in, &out); break;
    // Set-up accepts any angle, so a rotation such as 45 degrees gets through operation_list and
    // init_rotate and fails here, when the chain runs.
    default: return SIO_UNSUPPORTED;
    }
    if (e != 0) return SIO_IPC;
    n.raster = out;
    return SIO_OK;
}

// A copy of the raster: the step leaves the page as it is, but its output is its own.
std::int32_t copy_of(IPWState* ipw, Pixr* in, Pixr** out) {
    // The node destroys its raster in free_state, while the input belongs to the page or to the
    // previous node. Handing on the input pointer itself would have it destroyed twice.
    return pixrCopy(ipw, in, out) == 0 ? SIO_OK : SIO_IPC;
}

std::int32_t run_depth(Node& n, Pixr* in) {
    if (n.tag != depth_tag) return SIO_INTERNAL;
    std::int32_t channels = 0, depth = 0, model = 0;
    if (pixrGetChannelCount(n.ipw, in, &channels) || pixrGetDepth(n.ipw, in, &depth) ||
        pixrGetColorModel(n.ipw, in, &model))
        return SIO_IPC;
    // Depth is counted per channel, so three channels of 8 bits make 24 bits per pixel.
    const std::int32_t bits = channels * depth;
    Pixr* out = nullptr;
    Pixr* reference = in;
    // For a page with several channels, one of them stands in for the grey image. It is borrowed
    // from the input, so it is copied or converted below and not kept.
    if (channels > 1 && pixrGetReferenceChannel(n.ipw, in, &reference) != 0) return SIO_IPC;
    if (n.op.target_bits == 1) {
        if (bits == 1) return (n.raster = nullptr, copy_of(n.ipw, in, &n.raster));
        if (pixrBinarize(n.ipw, reference, 0, 32, &out) != 0) return SIO_IPC;
    } else if (n.op.target_bits == 8) {
        if (bits == 1) {
            if (pixrDepth1To8(n.ipw, in, 1, &out) != 0) return SIO_IPC;
        } else if (bits == 8) {
            return copy_of(n.ipw, in, &n.raster);
        } else if (channels == 3 && model == 1) {
            if (pixrQuantizeRGB(n.ipw, in, &out) != 0) return SIO_IPC;
        } else {
            return copy_of(n.ipw, reference, &n.raster);
        }
    } else {
        return SIO_UNSUPPORTED;
    }
    n.raster = out;
    return SIO_OK;
}

// Byte k of a raster row: rows are 32-bit words with the first pixel in the high byte.
inline std::uint8_t* sample_at(std::uint8_t* row, std::int32_t k) {
    // The XOR reverses the order inside each group of four bytes: 0, 1, 2, 3 map to 3, 2, 1, 0,
    // and 5 maps to 6. It suits little-endian words, and the row pointer has to be the start of a
    // word.
    return row + (std::uintptr_t(k) ^ 3u);
}

inline std::uint32_t bit_at(std::uint8_t* row, std::int32_t x) {
    // The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1, shifted right by 5.
    return (*sample_at(row, x >> 3) >> (7 - (x & 7))) & 1u;
}

// A reduction by area: each output pixel is the mean of the source pixels whose box it
// covers (8 bits), or set when most of them are (1 bit). The interpolating and sampling
// rescales read a few pixels per output pixel, which aliases text and halftone badly once
// the page shrinks by more than half.
std::int32_t average_reduce(IPWState* ipw, Pixr* in, std::int32_t depth, std::int32_t w, std::int32_t h,
                            Pixr** out) {
    std::int32_t channels = 0, src_w = 0, src_h = 0, xr = 0, yr = 0, model = 0;
    if (pixrGetChannelCount(ipw, in, &channels) || pixrGetWidth(ipw, in, &src_w) ||
        pixrGetHeight(ipw, in, &src_h) || pixrGetResolution(ipw, in, &xr, &yr) ||
        pixrGetColorModel(ipw, in, &model))
        return SIO_IPC;
    Pixr* made = nullptr;
    // The new raster takes the source's resolution for now; run_scale sets the final one
    // afterwards. The holder below frees it on the early returns, and ownership passes to the
    // caller at the end.
    if (pixrCreate(ipw, w, h, depth, xr, yr, 32, channels, model, nullptr, &made) != 0) return SIO_IPC;
    std::unique_ptr<Pixr, RasterFree> result{made, RasterFree{ipw}};
    // One running sum per output column, cleared for each output row. A 32-bit sum of 8-bit
    // samples has room for a box of about 16 million pixels.
    std::vector<std::uint32_t> sums(std::size_t(w), 0);
    std::vector<std::int32_t> first_col(std::size_t(w) + 1);
    // Box edges in source columns, with one more entry than there are boxes so that the last box
    // ends exactly at the source's edge. A source of 10 columns reduced to 4 gives edges 0, 2, 5,
    // 7, 10, so boxes of 2, 3, 2 and 3 columns cover it without gap or overlap. The 64-bit product
    // avoids overflow on wide pages.
    for (std::int32_t i = 0; i <= w; ++i) first_col[std::size_t(i)] = std::int32_t(std::int64_t(i) * src_w / w);
    for (std::int32_t c = 0; c < channels; ++c) {
        Pixr *src = nullptr, *dst = nullptr;
        void *src_origin = nullptr, *dst_origin = nullptr;
        std::int32_t src_stride = 0, dst_stride = 0;
        if (pixrGetChannel(ipw, in, c, &src) || pixrGetChannel(ipw, made, c, &dst) ||
            pixrGetImageOrigin(ipw, src, &src_origin) || pixrGetImageOrigin(ipw, dst, &dst_origin) ||
            pixrGetStride(ipw, src, &src_stride) || pixrGetStride(ipw, dst, &dst_stride))
            return SIO_IPC;
        auto* s0 = static_cast<std::uint8_t*>(src_origin);
        auto* d0 = static_cast<std::uint8_t*>(dst_origin);
        for (std::int32_t y = 0; y < h; ++y) {
            const std::int32_t top = std::int32_t(std::int64_t(y) * src_h / h);
            // At least one source row is read, which keeps the pixel count above zero for the
            // division further down.
            const std::int32_t bottom = std::max(top + 1, std::int32_t(std::int64_t(y + 1) * src_h / h));
            std::fill(sums.begin(), sums.end(), 0u);
            // Source rows are read in storage order and added into the column sums, so a box's
            // total is complete once its last row is done.
            for (std::int32_t sy = top; sy < bottom; ++sy) {
                std::uint8_t* row = s0 + std::ptrdiff_t(sy) * src_stride;
                for (std::int32_t x = 0; x < w; ++x) {
                    const std::int32_t left = first_col[std::size_t(x)];
                    const std::int32_t right = std::max(left + 1, first_col[std::size_t(x) + 1]);
                    std::uint32_t sum = 0;
                    if (depth == 8)
                        for (std::int32_t sx = left; sx < right; ++sx) sum += *sample_at(row, sx);
                    else
                        for (std::int32_t sx = left; sx < right; ++sx) sum += bit_at(row, sx);
                    sums[std::size_t(x)] += sum;
                }
            }
            std::uint8_t* out_row = d0 + std::ptrdiff_t(y) * dst_stride;
            for (std::int32_t x = 0; x < w; ++x) {
                const std::int32_t left = first_col[std::size_t(x)];
                const std::uint32_t count = std::uint32_t(std::max(1, first_col[std::size_t(x) + 1] - left)) *
                                            std::uint32_t(bottom - top);
                // Eight-bit means round to nearest: 6 pixels summing to 1000 give (1000 + 3) / 6 =
                // 167. A 1-bit pixel is set on a strict majority, so 3 of 4 sets it and 2 of 4
                // does not. Bits are set and not cleared here, which relies on the new raster
                // starting at zero.
                if (depth == 8)
                    *sample_at(out_row, x) = std::uint8_t((sums[std::size_t(x)] + count / 2) / count);
                else if (sums[std::size_t(x)] * 2 > count)
                    *sample_at(out_row, x >> 3) |= std::uint8_t(0x80u >> (x & 7));
            }
        }
    }
    *out = result.release();
    return SIO_OK;
}

std::int32_t run_scale(Node& n, Pixr* in) {
    if (n.tag != scale_tag) return SIO_INTERNAL;
    std::int32_t depth = 0, w = 0, h = 0;
    if (pixrGetDepth(n.ipw, in, &depth) || pixrGetWidth(n.ipw, in, &w) || pixrGetHeight(n.ipw, in, &h)) return SIO_IPC;
    Pixr* out = nullptr;
    // Both sides must shrink to half or less for the area mean; a page reduced that far in one
    // direction alone goes to pixrScale. Depth is per channel, so a colour page of three 8-bit
    // channels qualifies too.
    if ((depth == 8 || depth == 1) && n.op.width <= w / 2 && n.op.height <= h / 2) {
        if (std::int32_t rc = average_reduce(n.ipw, in, depth, n.op.width, n.op.height, &out)) return rc;
    } else if (pixrScale(n.ipw, in, n.op.width, n.op.height, 0, 3, &out) != 0) {
        return SIO_IPC;
    }
    // Stored before the resolution is set, so that a failure there still leaves the raster with an
    // owner that frees it.
    n.raster = out;
    // The raster carries what the page now measures, for the sinks that read it there.
    if (n.op.x_res > 0 && n.op.y_res > 0 &&
        pixrSetResolution(n.ipw, out, to_fixed(n.op.x_res), to_fixed(n.op.y_res)) != 0)
        return SIO_IPC;
    return SIO_OK;
}

// A layered derived page of the input holding the node's image.
std::int32_t layered_output(Node& n, SioPage* input) {
    // The image must already be in the node: the page borrows it as its state, and the node frees
    // it after the write.
    SioPage* out = nullptr;
    if (std::int32_t rc = InitSioNodePage(input, 2, n.image.get(), &out)) return rc;
    n.output.reset(out);
    return SIO_OK;
}

std::int32_t run_writer(Node& n) {
    // Ends in one SioWritePage call on one of three pages: the input itself, a merged single
    // raster for a sink that takes no layers, or a copy with some layers decoded because the sink
    // cannot take their coding.
    if (n.tag != writer_tag) return SIO_INTERNAL;
    SioPage* input = n.input;
    SioAttributes in_attr{}, sink_attr{};
    if (getSioPageAttr(input, &in_attr) || SioGetAttributes(n.sink, &sink_attr)) return SIO_INTERNAL;
    SioPage* page = input;
    if (sink_attr.layer == 1 && in_attr.layer == 2) {
        // Attributes that claim layers on a page whose native form is a plain raster contradict
        // each other, and there is no layered image to merge.
        if (input->nativeKind == 1) return SIO_INTERNAL;
        QipImage* image = nullptr;
        bool owned = false;
        if (std::int32_t rc = sio::image_of_page(input, &image, &owned)) return rc;
        // The page may lend its own image or hand over a fresh one, and only the fresh one is
        // freed here. That happens when this block ends, before the page is written, so the merged
        // image must not depend on it.
        ImagePtr kept{owned ? image : nullptr};
        QipImage* merged = nullptr;
        if (std::int32_t rc = qip::relayer(n.ipw, image, &merged)) return rc;
        n.image.reset(merged);
        if (std::int32_t rc = layered_output(n, input)) return rc;
        // The page was made as a layered one and has to be relabelled, since its image is now a
        // single uncompressed layer.
        n.output->attributes.layer = 1;
        n.output->info.compressed = SIO_COMP_NONE;
        page = n.output.get();
    } else if (input->nativeKind == 2) {
        QipImage* image = nullptr;
        bool owned = false;
        if (std::int32_t rc = sio::image_of_page(input, &image, &owned)) return rc;
        ImagePtr kept{owned ? image : nullptr};
        bool bits = false, deeper = false;
        for (const QipLayer* l = image->layers; l != nullptr; l = l->next) {
            const std::int32_t k = l->kind;
            // Layers of other kinds are not examined and cannot trigger decoding by themselves.
            if (k != 1 && k != 2 && k != 3 && k != 6 && k != 7) continue;
            const bool binary = l->desc->bitsPerSample[0] == 1;
            const std::int32_t c = l->desc->compression;
            bool decode = false;
            // For OCR the layer's own coding decides, against one set for bilevel and another for
            // deeper layers. Otherwise the sink's setting for that part decides.
            if (n.ocr)
                decode = binary ? !(c == 0 || c == 2 || c == 3 || c == 4) : !(c == 0 || c == 1 || c == 6 || c == 10);
            else
                decode = !sink_takes(c, binary ? sink_attr.binary.compression : sink_attr.contone.compression);
            (binary ? bits : deeper) |= decode;
        }
        // The decision is made per class of layer: one bilevel layer with a refused coding sets
        // the flag for the bilevel ones, while the deeper layers can still pass undecoded.
        if (bits || deeper) {
            QipImage* decoded = nullptr;
            if (std::int32_t rc = qip::decompress(n.ipw, image, bits, deeper, false, 1, &decoded)) return rc;
            n.image.reset(decoded);
            // The records still name the source's coding, which the decoded layers no longer have.
            // With OCR they are replaced by G4 for the bilevel part and JPEG at quality 75 for the
            // deeper one.
            if (n.ocr) {
                if (bits) n.binary.compression = SIO_COMP_G4;
                if (deeper) {
                    n.contone.compression = SIO_COMP_JPEG;
                    n.contone.quality = 75;
                }
            }
            if (std::int32_t rc = layered_output(n, input)) return rc;
            SioAttributes& a = n.output->attributes;
            a.documentType = 10;
            a.subtype = 0;
            if (bits) a.binary.compression = SIO_COMP_NONE;
            if (deeper) a.contone.compression = SIO_COMP_NONE;
            page = n.output.get();
        }
    }
    // A part that takes pages as they come gets the page's own coding.
    SioPart binary = sink_attr.binary, contone = sink_attr.contone;
    // Resolution and depth stay the sink's. The coding fields come from the node's records, which
    // set_up filled from the source page and the OCR case above may have changed.
    binary.compression = n.binary.compression;
    binary.quality = n.binary.quality;
    binary.reserved = n.binary.reserved;
    contone.compression = n.contone.compression;
    contone.quality = n.contone.quality;
    contone.reserved = n.contone.reserved;
    const std::int32_t rc = SioWritePage(n.sink, page, &binary, &contone, nullptr);
    // The temporary image is dropped whether or not the write succeeded, and the page that
    // borrowed it is cut loose in the same step.
    n.image.reset();
    if (n.output) n.output->pageState = nullptr;
    return rc;
}

// Owns the nodes in running order. A node's input points at an earlier node's output page or at
// the source page, so the source page and the sink must outlive the chain. Nodes can be neither
// copied nor moved, hence the list of pointers.
class Chain {
public:
    explicit Chain(IPWState* ipw) : ipw_(ipw) {}

    std::int32_t set_up(const std::vector<Operation>& ops, SioPage* source, SioSink* sink,
                        const SioAttributes& source_attr, std::int32_t ocr) {
        SioPage* input = source;
        for (const Operation& op : ops) {
            auto n = std::make_unique<Node>();
            n->kind = op.kind;
            n->op = op;
            n->input = input;
            n->ipw = ipw_;
            std::int32_t rc = SIO_OK;
            const char* context = nullptr;
            switch (op.kind) {
            case OpKind::rotate: rc = init_rotate(*n); context = "setupNodes:initRotate"; break;
            case OpKind::bit_depth: rc = init_depth(*n); context = "setupNodes:initBitDepth"; break;
            case OpKind::scale: rc = init_scale(*n); context = "setupNodes:initScale"; break;
            // A list with this step is refused at set-up, before any node has run, so the sink
            // receives nothing for the page.
            case OpKind::segment: rc = SIO_UNSUPPORTED; context = "setupNodes:initSegment"; break;
            case OpKind::writer:
                n->sink = sink;
                n->binary = source_attr.binary;
                n->contone = source_attr.contone;
                n->ocr = ocr;
                rc = init_writer(*n);
                context = "setupNodes:initWriter";
                break;
            }
            // The error is logged with the step's name here, and the nodes already built are
            // dropped, leaving the chain empty.
            if (rc != SIO_OK) {
                cpMapSioError(rc, context);
                nodes_.clear();
                return rc;
            }
            // The next node reads this output. The writer has none at this point, so the input
            // stays as it was.
            if (n->output) input = n->output.get();
            nodes_.push_back(std::move(n));
        }
        return SIO_OK;
    }

    std::int32_t run() {
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            Node& n = *nodes_[i];
            std::int32_t rc = SIO_OK;
            if (n.kind == OpKind::writer) {
                rc = run_writer(n);
            } else {
                Pixr* in = nullptr;
                Pixr* flattened = nullptr;
                rc = page_raster(n.input, &in, &flattened);
                // Holds the raster made by flattening a layered input, and frees it once the node
                // has run. It stays empty when the input lent its own raster.
                std::unique_ptr<Pixr, RasterFree> temp{flattened, RasterFree{ipw_}};
                if (rc == SIO_OK) {
                    switch (n.kind) {
                    case OpKind::rotate: rc = run_rotate(n, in); break;
                    case OpKind::bit_depth: rc = run_depth(n, in); break;
                    case OpKind::scale: rc = run_scale(n, in); break;
                    default: rc = SIO_INTERNAL; break;
                    }
                }
                // Publishes the pixels on the output page, where the next node's page_raster call
                // looks for them. On failure the raster stays with the node alone.
                if (rc == SIO_OK) n.output->pageState = n.raster;
            }
            if (rc != SIO_OK) {
                cpMapSioError(rc, "while in node execute function");
                return rc;
            }
            // The previous output has been read: its raster is not needed any more.
            if (i > 0) nodes_[i - 1]->free_state();
        }
        return SIO_OK;
    }

    void release() {
        // Later nodes read earlier outputs: release from the writer back.
        while (!nodes_.empty()) nodes_.pop_back();
    }

    // Covers the early returns of run_operations; after an explicit release the list is empty and
    // this does nothing.
    ~Chain() { release(); }

private:
    IPWState* ipw_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace

// Snaps a pixel width to one of a fixed list. The bounds are the midpoints between neighbouring
// widths, so the nearest is chosen and a tie goes to the narrower: 1888 gives 1728 and 1889 gives
// 2048. Subtype 3 has one width, and the three small ones need subtype 5: a width of 900 gives 864
// there and 1728 elsewhere.
std::int32_t profile_width(std::int32_t subtype, std::int32_t width) {
    if (subtype == 3) return 1728;
    static const std::int32_t exact[] = {1728, 2048, 2432, 2592, 3072, 3456, 3648, 4096, 4864};
    static const std::int32_t small[] = {864, 1024, 1216};
    for (std::int32_t w : exact)
        if (width == w) return w;
    if (subtype == 5) {
        for (std::int32_t w : small)
            if (width == w) return w;
        if (width <= 944) return 864;
        if (width <= 1120) return 1024;
        if (width <= 1472) return 1216;
    }
    static const std::int32_t bound[][2] = {{1888, 1728}, {2240, 2048}, {2512, 2432}, {2832, 2592},
                                            {3264, 3072}, {3552, 3456}, {3872, 3648}, {4480, 4096}};
    for (const auto& b : bound)
        if (width <= b[0]) return b[1];
    return 4864;
}

// Keeps the snapped width if it belongs to the page's resolution, or else takes the nearest of
// that resolution's three: at 300 dpi a width of 2400 snaps to 2432, which is not in the set, and
// becomes 2592. The snapped widths end at 4864, so 600 and 1200 dpi pages always take the nearest.
std::int32_t fitting_width(std::int32_t subtype, std::int32_t x_res, std::int32_t width, std::int32_t snapped) {
    // A4, B4 and A3 widths by resolution; 100 dpi only in profile C (subtype 5).
    static const struct {
        std::int32_t res, widths[3];
    } sets[] = {{100, {864, 1024, 1216}},   {200, {1728, 2048, 2432}},    {204, {1728, 2048, 2432}},
                {300, {2592, 3072, 3648}},  {400, {3456, 4096, 4864}},    {408, {3456, 4096, 4864}},
                {600, {5184, 6144, 7296}},  {1200, {10368, 12288, 14592}}};
    if (subtype == 3) return snapped;
    for (const auto& set : sets) {
        if (set.res != x_res || (set.res == 100 && subtype != 5)) continue;
        for (std::int32_t w : set.widths)
            if (w == snapped) return snapped;
        std::int32_t best = set.widths[0];
        for (std::int32_t w : set.widths)
            if (std::int64_t(w - width) * (w - width) < std::int64_t(best - width) * (best - width)) best = w;
        return best;
    }
    // A resolution without a set of its own keeps the snapped width.
    return snapped;
}

std::vector<Operation> operation_list(const SioRasterInfo& source, const SioAttributes& source_attr,
                                      const SioAttributes& sink_attr, const Parameters& p) {
    // Steps are added in the order they run: turn, depth, scale, segment, write. Each later choice
    // is made from the page as the earlier steps will leave it.
    std::vector<Operation> ops;
    // Rotation: the asked turn, and a quarter turn more between portrait and landscape.
    std::int32_t angle = p.rotation;
    // Asked and implied turns add up before normalising: no asked turn gives -90 and so 270 here,
    // while an asked 90 cancels out and no rotate step is added.
    if (sink_attr.orientation == 1 && source_attr.orientation == 2) angle -= 90;
    if (sink_attr.orientation == 2 && source_attr.orientation == 1) angle += 90;
    angle = normal_angle(angle);
    if (angle != 0) {
        Operation op;
        op.kind = OpKind::rotate;
        op.angle = angle;
        ops.push_back(op);
    }
    const std::int32_t s = source.bitsPerPixel, c = sink_attr.contone.depth;
    std::int32_t target = 0;
    // A sink without contone depth gets 1 bit from any deeper page. Otherwise a 24-bit page goes
    // down to the sink's depth if that is lower, and a bilevel page is raised to 8 bits for
    // document type 4 alone. Zero means the depth stays.
    if (c == 0 && s >= 2)
        target = 1;
    else if (c < 24 && s == 24)
        target = c;
    else if (sink_attr.documentType == 4 && s == 1)
        target = 8;
    if (target != 0) {
        Operation op;
        op.kind = OpKind::bit_depth;
        op.target_bits = target;
        ops.push_back(op);
    }
    // Scale, in the turned page's directions.
    const bool quarter = angle == 90 || angle == 270;
    const std::int32_t w = quarter ? source.height : source.width, h = quarter ? source.width : source.height;
    const std::int32_t xr = quarter ? source.yResolution : source.xResolution;
    const std::int32_t yr = quarter ? source.xResolution : source.yResolution;
    // The limits come from the part the page will belong to after conversion: a 24-bit page going
    // to 1 bit is held to the bilevel resolution.
    const std::int32_t d = target != 0 ? target : s;
    const SioPart& part = d == 1 ? sink_attr.binary : sink_attr.contone;
    std::int32_t limit_x = part.xResolution, limit_y = part.yResolution;
    Operation sc;
    sc.kind = OpKind::scale;
    sc.width = w;
    sc.height = h;
    sc.x_res = xr;
    sc.y_res = yr;
    bool changed = false;
    if (sink_attr.documentType == 2 && w > 0 && h > 0 && xr > 0 && yr > 0) {
        // The sink's limits do not bind in either direction, so the page's own resolution is tried
        // on a throwaway profile and moved to one the profile allows. If that fails, the page's
        // resolution stands. With a lower limit in one direction, the sink's pair is used as
        // given.
        if (limit_x >= xr && limit_y >= yr) {
            SioAttributes profile{};
            SioResetAttributes(&profile);
            profile.documentType = 2;
            profile.subtype = sink_attr.subtype;
            profile.contone.depth = 24;
            profile.binary.depth = 1;
            for (SioPart* q : {&profile.binary, &profile.contone}) {
                q->xResolution = xr;
                q->yResolution = yr;
            }
            if (adjustTFXResolution(&profile, nullptr) == 0) {
                const SioPart& got = d == 1 ? profile.binary : profile.contone;
                limit_x = got.xResolution;
                limit_y = got.yResolution;
            } else {
                limit_x = xr;
                limit_y = yr;
            }
        }
        // Pixel size at the new resolution with the paper size unchanged. A page of 1700 by 2200
        // at 200 dpi going to 300 fits 2550 by 3300; the width snaps to 2592, and the height
        // follows in proportion to 3354.
        const std::int32_t fit_w = std::int32_t(double(limit_x) / xr * w);
        const std::int32_t fit_h = std::int32_t(double(limit_y) / yr * h);
        // A profile's widths are paper widths at one resolution each (864 is A4 at 100 dpi,
        // 2592 at 300): a width of another resolution's papers would not agree with the
        // page's resolution, and the file's writer would refuse the page. Such a width
        // becomes the nearest paper width at the page's resolution.
        const std::int32_t snapped =
            fitting_width(sink_attr.subtype, limit_x, fit_w, profile_width(sink_attr.subtype, fit_w));
        const std::int32_t snapped_h = fit_w > 0 ? std::int32_t(std::int64_t(fit_h) * snapped / fit_w) : fit_h;
        // A page that already has an allowed width and resolution gets no scale step and keeps its
        // pixels.
        changed = snapped != fit_w || limit_x != xr || limit_y != yr;
        sc.width = snapped;
        sc.height = snapped_h;
        sc.x_factor = double(snapped) / w;
        sc.y_factor = double(snapped_h) / h;
        sc.x_res = limit_x;
        sc.y_res = limit_y;
    } else {
        // The two directions are limited separately. A page 3400 wide at 400 dpi with a limit of
        // 200 gets factor 0.5, width 1700 and resolution 200, even if its vertical resolution
        // stays.
        if (limit_x != no_limit && xr > limit_x + limit_slack_dpi) {
            sc.x_factor = double(limit_x) / xr;
            sc.width = std::int32_t(w * sc.x_factor);
            sc.x_res = limit_x;
            changed = true;
        }
        if (limit_y != no_limit && yr > limit_y + limit_slack_dpi) {
            sc.y_factor = double(limit_y) / yr;
            sc.height = std::int32_t(h * sc.y_factor);
            sc.y_res = limit_y;
            changed = true;
        }
        // An asked width replaces the limited one and brings back the page's own resolution. Zero
        // or less means none was asked, and a width equal to the limited one leaves the limit's
        // resolution in place. The height below works the same way.
        if (p.width > 0 && p.width != sc.width) {
            sc.width = p.width;
            sc.x_factor = 1.0;
            sc.x_res = xr;
            changed = true;
        }
        if (p.height > 0 && p.height != sc.height) {
            sc.height = p.height;
            sc.y_factor = 1.0;
            sc.y_res = yr;
            changed = true;
        }
    }
    if (changed) ops.push_back(sc);
    const std::int32_t sink_layer = sink_attr.layer, source_layer = source_attr.layer;
    // Raster steps flatten a layered page, so layers must be made anew when a sink that may hold
    // them gets a layered page with steps pending, or a layered sink gets a plain page deeper than
    // 1 bit. The test for pending steps has to come before the writer is added.
    if ((sink_layer == 2 && source_layer == 1 && s > 1) ||
        ((sink_layer == 0 || sink_layer == 2) && source_layer == 2 && !ops.empty())) {
        Operation op;
        op.kind = OpKind::segment;
        ops.push_back(op);
    }
    // A default Operation has to mean the writer here. It closes the list, so a page that needs no
    // change still has one step and is written straight from the source.
    ops.push_back(Operation{});
    return ops;
}

// Gives a raster to read in the first result. The second is set only if the raster was made here,
// and then the caller must free it; a lent raster stays with the page.
std::int32_t page_raster(SioPage* page, Pixr** raster, Pixr** owned) {
    *raster = nullptr;
    *owned = nullptr;
    if (page->nativeKind == 2) {
        QipImage* image = nullptr;
        bool image_owned = false;
        if (std::int32_t rc = sio::image_of_page(page, &image, &image_owned)) return rc;
        ImagePtr kept{image_owned ? image : nullptr};
        if (std::int32_t rc = qip::render_to_raster(page->state->ipw, image, owned)) return rc;
        *raster = *owned;
        return SIO_OK;
    }
    // The direct raster access is preferred, and the native image serves for pages without it. A
    // call that succeeds but yields no raster ends as an internal error below.
    if (page->ops.getPixr != nullptr) {
        if (std::int32_t rc = page->ops.getPixr(page->pageState, raster)) return rc;
    } else if (page->ops.getNativeImage != nullptr) {
        void* native = nullptr;
        if (std::int32_t rc = page->ops.getNativeImage(page->pageState, &native)) return rc;
        *raster = static_cast<Pixr*>(native);
    }
    return *raster != nullptr ? SIO_OK : SIO_INTERNAL;
}

// The step number tells the caller where a failure happened: 1 reading attributes, 2 set-up, 3
// running, 4 release, and 0 for success. A null pointer is allowed, and the number then goes to a
// local.
std::int32_t run_operations(SioPage* page, SioSink* sink, const std::vector<Operation>& ops, std::int32_t ocr,
                            int* failed_step) {
    int step_dummy = 0;
    int& step = failed_step ? *failed_step : step_dummy;
    step = 1;
    SioAttributes source_attr{};
    if (std::int32_t rc = getSioPageAttr(page, &source_attr)) return rc;
    step = 2;
    Chain chain(page->state->ipw);
    if (std::int32_t rc = chain.set_up(ops, page, sink, source_attr, ocr)) return rc;
    step = 3;
    if (std::int32_t rc = chain.run()) return rc;
    step = 4;
    chain.release();
    step = 0;
    return SIO_OK;
}

std::int32_t convert_into(SioPage* page, SioSink* sink, const Parameters& p, int* failed_step) {
    // Set here because the queries below can fail before run_operations gets to set it.
    if (failed_step) *failed_step = 1;
    SioRasterInfo info{};
    SioAttributes source_attr{}, sink_attr{};
    if (std::int32_t rc = getSioRasterInfo(page, &info)) return rc;
    if (std::int32_t rc = getSioPageAttr(page, &source_attr)) return rc;
    if (std::int32_t rc = SioGetAttributes(sink, &sink_attr)) return rc;
    return run_operations(page, sink, operation_list(info, source_attr, sink_attr, p), p.ocr, failed_step);
}

}  // namespace convpipe::chain

namespace {

using convpipe::chain::chain_call;
using convpipe::chain::chain_file;

// Returns the value as cpKeepError leaves it, which can be an error ID with the code in its low
// bits, so callers must not compare it with the plain code.
CpResult keep(CpResult code, const std::string& message, int line) {
    CpResult r = code;
    cpKeepError(&r, chain_call, message.c_str(), chain_file, line);
    return r;
}

// The format must hold exactly one integer conversion; text beyond 127 characters is cut.
std::string numbered(const char* format, int n) {
    char text[128];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

// The sink of a rendition, made at its first page from its attributes and the page's.
CpResult open_sink(renditionKey* r, SioPage* page, SioState* state) {
    // A reference, so what is filled in from the first page stays with the rendition and holds for
    // its later pages too.
    SioAttributes& a = r->attributes;
    if (a.documentType == 9) {
        SioAttributes source{};
        if (getSioPageAttr(page, &source) != SIO_OK) {
            cpMapSioError(SIO_INTERNAL, "during priv_cpConvertPage:getSioPageAttr");
            return 8;
        }
        a.documentType = source.documentType;
        a.subtype = source.subtype;
        // The combined attributes are checked again, since the page's type and subtype have just
        // been put beside settings chosen without them.
        if (validSIOAttributes(&a) != SIO_OK) {
            cpMapSioError(SIO_BAD_PARAMETER, "during priv_cpConvertPage:validSIOAttributes");
            return 1;
        }
    }
    if (a.pageFileMode == 0) {
        SioAttributes source{};
        // A failed query is no error here: the mode just stays 0.
        if (getSioPageAttr(page, &source) == SIO_OK) a.pageFileMode = source.pageFileMode;
    }
    if (const std::int32_t rc = InitSioDocument(state, r->filename, &a, &r->sink)) {
        cpMapSioError(rc, "during InitSioDocument");
        return 6;
    }
    return 0;
}

}  // namespace

extern "C" CpResult priv_cpConvertPage(dpageKey* page, int32_t offset, int32_t listID) {
    (void)offset;  // sinks add pages in the order they come
    if (page == nullptr || page->doc == nullptr || page->page == nullptr)
        return keep(1, "page has no document or is released", __LINE__);
    docKey* doc = page->doc;
    cpRenditionList* list = doc->lists;
    while (list != nullptr && list->id != listID) list = list->next;
    // The renditions are printed before the error is kept, so the log shows which lists the
    // document does have.
    if (list == nullptr) {
        cpPrintRenditions(doc);
        return keep(1, numbered("Cannot find renditionListID %d", listID), __LINE__);
    }
    // Position in the list for the messages. Skipped repeats are counted too, because the loop
    // header advances it.
    int number = 0;
    for (renditionKey* r = list->first; r != nullptr; r = r->next, ++number) {
        if (r->repeat) continue;
        // The sink is opened once and then kept in the rendition, so later pages are added to the
        // same output.
        if (r->sink == nullptr) {
            if (CpResult rc = open_sink(r, page->page, doc->state->sio)) return keep(rc, "Could not open the output " + std::string(r->filename), __LINE__);
        }
        convpipe::chain::Parameters p;
        p.rotation = r->rotation;
        p.width = r->outputWidth;
        p.height = r->outputHeight;
        p.ocr = r->ocr;
        int step = 0;
        const std::int32_t rc = convpipe::chain::convert_into(page->page, r->sink, p, &step);
        // The first failure ends the call. Renditions earlier in the list have received the page
        // by then, and the later ones have not.
        if (rc == SIO_OK) continue;
        switch (step) {
        case 1: return keep(8, numbered("Could not make operation list for %d", number), __LINE__);
        case 2: return keep(convpipe::records::code_of_sio(rc), numbered("Could not create pipeline for %d", number), __LINE__);
        case 3:
            return keep(convpipe::records::code_of_sio(rc), numbered("Could not execute pipeline for page offset %d", offset),
                        __LINE__);
        default:
            return keep(convpipe::records::code_of_sio(rc), numbered("Error during release of pipeline for %d", number),
                        __LINE__);
        }
    }
    // Reached only when no rendition failed; after an error the page is not marked.
    page->converted = 1;
    return 0;
}
