// changespace, the engine's precise colour-space converter: every line is unpacked into
// planes of reals, run through the conversion path (cspath.h) and packed again; a
// colormapped image has its colormap converted instead. Exports the init point
// QEngChangespace on the single-input single-output shape.
//
// Settling turns the arguments and the input header into both sides' parameters: white
// points, primaries, curves, RLab viewing conditions and encodings. RGB-like sides given
// their own primaries, gamma, offset or white become "GenRGB", whose parameters the output
// header then carries.
//
// Samples are unpacked by the header's interleave at every depth (32-bit samples are
// floats), so pixel-interleaved float images convert as scanline ones do. Integer outputs
// are clipped to the output range and rounded; a result that is not a finite number (a
// white point with Y 0, a gamma of 0) packs as 0, where rounding it would be undefined.
// Float outputs are written unclipped.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/colour/colormap.h"
#include "core/colour/matrix.h"
#include "core/colour/photometry.h"
#include "core/colour/whitepoint.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/cspath.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_matrix.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"

extern "C" IMGFORGE_API int QEngChangespace(QEngArgv argv, QEngState** state);

namespace imgforge::colour_ops {
namespace {

using colour::MatrixPtr;
namespace cp = cspath;

constexpr char op_name[] = "QEngChangespace";

struct PlainFree {
    void operator()(void* p) const noexcept { qeng_internal_free(p); }
};
template <class T>
using PlainPtr = std::unique_ptr<T, PlainFree>;
struct ColormapFree {
    void operator()(QEngColormap* c) const noexcept {
        if (c != nullptr && c->free != nullptr) c->free(c);
    }
};
using ColormapPtr = opkit::Owned<QEngColormap, ColormapFree>;

// Everything the conversion needs; held behind a pointer because the path's steps point
// into the settled record, which must not move.
struct Conversion {
    cp::Settled s;
    cp::Path path;
    PlainPtr<QEngPrimInfo> src_prim, dst_prim;
    PlainPtr<QEngRLabParams> src_rlab, dst_rlab;
    ColormapPtr colormap;  // a colormapped input's
    bool colormap_input = false;
    bool copy = false;     // pass-through: lines are copied as they are
    bool iccxyz = false;
    bool padded = false;   // the output's lines hold bytes past their samples
    unsigned in_image = 0, out_image = 0, extras = 0;  // extras: mask + omega parts
    unsigned in_bits = 0, out_bits = 0;                // of the image samples
    double top = 255;                                  // largest integer output value
    opkit::Layout in, out;
    std::vector<double> a, b;  // work planes, swapped between steps
    // One plane of bytes in and bytes out: each output part's byte for every input byte,
    // made by the path itself (empty otherwise).
    std::vector<unsigned char> byte_table;
    std::vector<bool> identity;  // per output part: its table gives each byte back
};

struct ChangespaceOp {
    opkit::OpHead head;
    opkit::Owned<Conversion> conv;
    unsigned lines;
};

ChangespaceOp& op_of(QEBase* b) { return opkit::op_of<ChangespaceOp>(b); }

int begin_image(QEBase* b) {
    op_of(b).lines = 0;
    return 1;
}

// ---- samples ------------------------------------------------------------------------

double load_sample(const unsigned char* p, unsigned bits) {
    if (bits == 8) return *p;
    if (bits == 16) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

// trunc(v + 0.5) within 0 … top; what is not a finite number packs as 0.
inline double packed_value(double v, double top) {
    if (!std::isfinite(v) || v < 0) return 0;
    if (v > top) return top;
    return std::trunc(v + 0.5);
}

void store_sample(unsigned char* p, unsigned bits, double v, double top) {
    if (bits == 32) {
        const float f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
    } else if (bits == 16) {
        const auto w = static_cast<std::uint16_t>(packed_value(v, top));
        std::memcpy(p, &w, 2);
    } else {
        *p = static_cast<unsigned char>(packed_value(v, top));
    }
}

// A mask or omega sample carried into the output's depth: bytes widen to words, floats
// become words by truncation (within the word's range).
void carry_sample(const unsigned char* from, unsigned in_bits, unsigned char* to, unsigned out_bits) {
    if (in_bits == out_bits) {
        std::memcpy(to, from, in_bits / 8);
        return;
    }
    double v = load_sample(from, in_bits);
    if (!std::isfinite(v) || v < 0) v = 0;
    const auto w = static_cast<std::uint16_t>(std::min(v, 65535.0));
    std::memcpy(to, &w, 2);
}

// The sample positions of part c of a line: its first byte and the stride between pixels.
struct PartAt {
    std::size_t first, stride;
};
PartAt part_at(const opkit::Layout& l, unsigned c) {
    const unsigned bytes = l.depths[c] / 8;
    if (l.pixel_interleave())
        return {std::size_t(c) * bytes, std::size_t(l.parts_per_separation) * bytes};
    return {l.offsets[c], bytes};
}

void carry_extras(const Conversion& cv, const unsigned char* in, unsigned char* out) {
    const std::size_t n = cv.in.pixels;
    for (unsigned k = 0; k < cv.extras; ++k) {
        const PartAt from = part_at(cv.in, cv.in_image + k), to = part_at(cv.out, cv.out_image + k);
        const unsigned ib = cv.in.depths[cv.in_image + k], ob = cv.out.depths[cv.out_image + k];
        if (!cv.in.pixel_interleave() && ib == ob) {
            const unsigned s = cv.in_image + k, t = cv.out_image + k;
            std::memcpy(out + to.first, in + from.first, std::min(cv.in.line_bytes[s], cv.out.line_bytes[t]));
            continue;
        }
        for (std::size_t i = 0; i < n; ++i)
            carry_sample(in + from.first + i * from.stride, ib, out + to.first + i * to.stride, ob);
    }
}

// The path depends on a pixel's own samples alone, so with one byte plane in, a line is
// its bytes looked up; in place, each sample is read before its own position is written.
int work_by_table(const Conversion& cv, const unsigned char* in, unsigned char* out) {
    const std::size_t n = cv.in.pixels;
    if (in != out) carry_extras(cv, in, out);
    const PartAt from = part_at(cv.in, 0);
    const unsigned char* src = in + from.first;
    for (unsigned c = 0; c < cv.out_image; ++c) {
        const PartAt at = part_at(cv.out, c);
        const unsigned char* table = cv.byte_table.data() + std::size_t(c) * 256;
        unsigned char* dst = out + at.first;
        if (from.stride == 1 && at.stride == 1) {
            // A grey copied into each plane of its RGB keeps every byte.
            if (cv.identity[c]) {
                std::memmove(dst, src, n);
            } else {
                for (std::size_t i = 0; i < n; ++i) dst[i] = table[src[i]];
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) dst[i * at.stride] = table[src[i * from.stride]];
        }
    }
    return 1;
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    ChangespaceOp& op = op_of(b);
    ++op.lines;
    Conversion& cv = *op.conv;
    if (cv.copy) {
        if (in != out) std::memcpy(out, in, cv.in.total_bytes);
        return 1;
    }
    const std::size_t n = cv.in.pixels;
    // Pad bytes are zero, not what the buffer held before.
    if (cv.padded && in != out) std::memset(out, 0, cv.out.total_bytes);
    if (!cv.byte_table.empty()) return work_by_table(cv, in, out);
    double* planes = cv.a.data();
    for (unsigned c = 0; c < cv.in_image; ++c) {
        const PartAt at = part_at(cv.in, c);
        const unsigned char* p = in + at.first;
        double* plane = planes + std::size_t(c) * n;
        for (std::size_t i = 0; i < n; ++i, p += at.stride) plane[i] = load_sample(p, cv.in_bits);
    }
    const double* r = cp::run_path(cv.path, cv.a.data(), cv.b.data(), n);
    // The extras first: in place (identical layouts) they are where they belong already.
    if (in != out) carry_extras(cv, in, out);
    for (unsigned c = 0; c < cv.out_image; ++c) {
        const PartAt at = part_at(cv.out, c);
        unsigned char* p = out + at.first;
        const double* plane = r + std::size_t(c) * n;
        for (std::size_t i = 0; i < n; ++i, p += at.stride) store_sample(p, cv.out_bits, plane[i], cv.top);
    }
    return 1;
}

// ---- arguments ----------------------------------------------------------------------

const char* const changespace_args[] = {
    "outspace:s",  "inprim:#s",    "outprim:#s",   "inwhite:#s",   "outwhite:#s", "ingamma:F",
    "outgamma:F",  "decodeParams:#F", "encodeParams:#F", "inoffset:F", "outoffset:F", "undercolor:F",
    "inrlab:#s",   "outrlab:#s",   "precise:",     "expert:",      "input:h",     nullptr};

struct Args {
    int has_outspace = 0, has_inprim = 0, has_outprim = 0, has_inwhite = 0, has_outwhite = 0;
    int has_ingamma = 0, has_outgamma = 0, has_decode = 0, has_encode = 0, has_inoffset = 0;
    int has_outoffset = 0, has_undercolor = 0, has_inrlab = 0, has_outrlab = 0, precise = 0, expert = 0;
    int has_input = 0;
    opkit::Text outspace;
    opkit::List<char*> inprim, outprim, inwhite, outwhite, inrlab, outrlab;
    opkit::List<double> decode, encode;
    double ingamma = 0, outgamma = 0, inoffset = 0, outoffset = 0, undercolor = 1.0;
    void* input = nullptr;
};

int parse(QEngArgv argv, Args& a) {
    return opkit::parse_args(argv, changespace_args,
                             {{&a.has_outspace, &a.outspace},
                              {&a.has_inprim, &a.inprim},
                              {&a.has_outprim, &a.outprim},
                              {&a.has_inwhite, &a.inwhite},
                              {&a.has_outwhite, &a.outwhite},
                              {&a.has_ingamma, &a.ingamma},
                              {&a.has_outgamma, &a.outgamma},
                              {&a.has_decode, &a.decode},
                              {&a.has_encode, &a.encode},
                              {&a.has_inoffset, &a.inoffset},
                              {&a.has_outoffset, &a.outoffset},
                              {&a.has_undercolor, &a.undercolor},
                              {&a.has_inrlab, &a.inrlab},
                              {&a.has_outrlab, &a.outrlab},
                              {&a.precise},
                              {&a.expert},
                              {&a.has_input, &a.input}});
}

int no(QEngState* st, msg m, const char* text) { return fail(st, m, -1, "%s: %s", op_name, text); }

// ---- settling -----------------------------------------------------------------------

// The white point of a list of texts: a name or file (one), x y (two) or X Y Z (three).
// The readers of option texts throw for memory, so null is a value they cannot read.
PlainPtr<QEngWhitePoint> white_of(const opkit::List<char*>& texts) {
    if (texts.count() < 1 || texts.count() > 3) return nullptr;
    return PlainPtr<QEngWhitePoint>(colour::white_of_texts(texts.count(), texts.begin()));
}
bool white_within_limits(const QEngWhitePoint& w) {
    const auto in = [](double v) { return v >= -0.2 && v <= 1.9; };
    return in(w.X) && in(w.Y) && in(w.Z);
}
PlainPtr<QEngPrimInfo> prim_of(const opkit::List<char*>& texts) {
    return PlainPtr<QEngPrimInfo>(colour::primaries_of_texts(texts.count(), texts.begin()));
}
template <class T>
T* need(T* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

double signed_pow(double x, double e) { return x >= 0 ? std::pow(x, e) : -std::pow(-x, e); }

// The curve's linear toe again after its gamma or offset changed: it meets the power
// segment where that segment's tangent passes through the origin.
void recompute_curve(QEngNonLinParams& nl) {
    const double g = nl.gamma, a = nl.offset;
    const double k = nl.top + a;
    nl.topOffset = k;
    if (a == 0) {
        nl.threshold = 0;
        nl.slope = 0;
        return;
    }
    nl.threshold = signed_pow(g * a / (k * (g - 1)), g);
    nl.slope = (k / g) * signed_pow(nl.threshold, (1 - g) / g);
}

bool is_rgb_convertible(QEngColor c) {
    return c == QENG_COLOR_RGB_LINEAR || c == QENG_COLOR_ROMM_RGB || c == QENG_COLOR_HW_RGB ||
           c == QENG_COLOR_SRGB;
}
bool is_cmyk(QEngColor c) { return c == QENG_COLOR_CMYK_LINEAR || c == QENG_COLOR_DEVICE_CMYK; }
bool takes_lab_range(QEngColor c) {
    return c == QENG_COLOR_CIELAB || c == QENG_COLOR_FAXLAB || c == QENG_COLOR_ITUL;
}

// An encoding of a side at its depths, its scales and offsets from (lo, hi) pairs when
// given for the Lab-like spaces. 1, or -1 with the message recorded.
int make_encoding(QEngState* st, cp::EncodePtr& into, QEngColor space, const int* bits, int direction,
                  const opkit::List<double>* pairs, bool destination) {
    const int parts = QEngGetImageParts(space);
    cp::EncodePtr e(QEngAllocEncodeParams(parts));
    if (!e) {
        if (parts < 1) return no(st, msg::processing, "Image parts does not match photometry.");
        throw std::bad_alloc();
    }
    const int sr = QEngCreateEncodingScale(e.get(), space, bits);
    if (sr == -1) {
        return destination ? no(st, msg::input_format, "Image parts does not match photometry.")
                           : no(st, msg::processing, "Bad image parts - could not get the encoding scale parameter.");
    }
    if (sr != 1)
        return destination ? no(st, msg::processing, "Could not get encoding scale.")
                           : no(st, msg::processing, "Unable to obtain encoding scale\n");
    const int orr = QEngCreateEncodingOffset(e.get(), space, bits);
    if (orr == -1) {
        return destination ? no(st, msg::input_format, "Image parts does not match photometry.")
                           : no(st, msg::processing, "Bad image parts - could not get the encoding offset parameter.");
    }
    if (orr != 1)
        return destination ? no(st, msg::processing, "Could not get encoding offset.")
                           : no(st, msg::processing, "Unable to obtain encoding offset\n");
    if (pairs != nullptr && takes_lab_range(space))
        for (int k = 0; k < parts && 2 * k + 1 < pairs->count(); ++k) {
            const double lo = (*pairs)[2 * k], hi = (*pairs)[2 * k + 1];
            const bool wide = bits[k] >= 32;
            const double scale = (hi == lo || wide) ? 1.0 : (std::ldexp(1.0, bits[k]) - 1) / (hi - lo);
            e->scale[k] = scale;
            e->offset[k] = wide ? 0.0 : scale * lo;
        }
    if (QEngCreateEncodingMatrix(e.get(), direction) != 1) throw std::bad_alloc();
    if (!destination) {
        const int normalized = QEngNormalizeEncoding(e.get(), bits, space, direction);
        if (normalized == -1) throw std::bad_alloc();
        if (normalized != 1) return no(st, msg::processing, "Unable to normalize encoding matrix\n");
    }
    into = std::move(e);
    return 1;
}

MatrixPtr copy_matrix(const QEngMatrix* m) { return MatrixPtr(need(QEngAssignMatrix(m))); }

// The primaries of a GenRGB source from its header: a name, six chromaticities or nine
// tristimulus values. 1, 2 when the header has none, -1 for any other count.
int header_primaries(QEngHeaderStruct* in, PlainPtr<QEngPrimInfo>& into) {
    const char* text = colour::photo_get(in, "primaries");
    if (text == nullptr) return 2;
    PlainPtr<QEngPrimInfo> p(need(static_cast<QEngPrimInfo*>(qeng_internal_calloc(1, sizeof(QEngPrimInfo)))));
    const auto numbers = colour::parse_numbers(text);
    int set = 0;
    if (!numbers) {
        set = QEngSetPrimInfo(p.get(), QENG_PRIM_BY_NAME, text);
    } else if (numbers->size() == 6) {
        set = QEngSetPrimInfo(p.get(), QENG_PRIM_BY_XY, numbers->data());
    } else if (numbers->size() == 9) {
        set = QEngSetPrimInfo(p.get(), QENG_PRIM_BY_XYZ, numbers->data());
    } else {
        return -1;
    }
    if (set != 1) return -1;
    into = std::move(p);
    return 1;
}

std::optional<double> header_number(QEngHeaderStruct* in, const char* key) {
    const char* text = colour::photo_get(in, key);
    if (text == nullptr) return std::nullopt;
    return colour::parse_number(text);
}

// Validation and settling of both sides; 1, or -1 with the message recorded.
int settle(QEngState* st, Conversion& cv, Args& a, QEngHeaderStruct* in, QEngColor header_src) {
    cp::Settled& s = cv.s;
    QEngColor src = header_src;
    QEngColor dst = a.has_outspace && a.outspace ? QEngStr2Clr(a.outspace.get()) : src;

    // Validation.
    PlainPtr<QEngWhitePoint> inwhite, outwhite;
    if (a.has_inwhite) {
        inwhite = white_of(a.inwhite);
        if (!inwhite) return no(st, msg::arguments, "Could not get inwhite parameters.");
        if (!white_within_limits(*inwhite)) return no(st, msg::arguments, "Invalid inwhite parameters.");
    }
    if (a.has_outwhite) {
        outwhite = white_of(a.outwhite);
        if (!outwhite) return no(st, msg::arguments, "Could not get outwhite parameters.");
        if (!white_within_limits(*outwhite)) return no(st, msg::arguments, "Invalid outwhite parameters.");
    }
    if (a.has_inprim && !(cv.src_prim = prim_of(a.inprim)))
        return no(st, msg::arguments, "Could not get inprim parameters.");
    if (a.has_outprim && !(cv.dst_prim = prim_of(a.outprim)))
        return no(st, msg::arguments, "Could not get outprim parameters.");
    if (a.has_inrlab && !(cv.src_rlab.reset(colour::rlab_of_texts(a.inrlab.count(), a.inrlab.begin())), cv.src_rlab))
        return no(st, msg::arguments, "Could not get input rlab parameters.");
    if (a.has_outrlab &&
        !(cv.dst_rlab.reset(colour::rlab_of_texts(a.outrlab.count(), a.outrlab.begin())), cv.dst_rlab))
        return no(st, msg::arguments, "Could not get output rlab parameters.");
    if (a.has_decode && a.decode.count() != 2 * QEngGetImageParts(src))
        return fail(st, msg::arguments, -1, "%s: Expecting %d decodeParams, received %d.", op_name,
                    2 * QEngGetImageParts(src), a.decode.count());
    if (a.has_encode && a.encode.count() != 2 * QEngGetImageParts(dst))
        return fail(st, msg::arguments, -1, "%s: Expecting %d encodeParams, received %d.", op_name,
                    2 * QEngGetImageParts(dst), a.encode.count());

    // Settling: the two colours, undercolor, a colormap's space.
    if (!QEngValidColor(src) || src == 0)
        return fail(st, msg::arguments, -1, "%s: Invalid input color symbol: %d.", op_name, int(src));
    if (a.has_outspace && (!QEngValidColor(dst) || dst == 0))
        return fail(st, msg::arguments, -1, "%s: Invalid output color name: %s.", op_name,
                    a.outspace ? a.outspace.get() : "");
    s.undercolor = 1.0;
    if (a.has_undercolor) {
        if (!is_cmyk(src) && !is_cmyk(dst))
            return no(st, msg::arguments, "cannot specify undercolor unless input or output is CMYK\n");
        s.undercolor = a.undercolor;
    }
    if (src == QENG_COLOR_BUILD_MAP || src == QENG_COLOR_MAP) {
        QEngColormap* loaded = nullptr;
        const int got = colour::load_colormap(in, &loaded);
        cv.colormap.reset(loaded);
        if (got < 0) throw std::bad_alloc();
        int entries = 0, channels = 0;
        const char* model = nullptr;
        if (got != 1 || QEngGetColormapData(cv.colormap.get(), &entries, &channels, nullptr, &model, nullptr,
                                            nullptr) != 1)
            return fail(st, msg::headers, -1, "%s: Error reading colormap from header\n", op_name);
        // Every producer of a mapped header writes its map, so one with neither form of it lost
        // the map to a failed allocation upstream.
        if (entries < 1 && colour::photo_get(in, "map") == nullptr && colour::photo_get(in, "values") == nullptr)
            return fail(st, msg::allocation, 0, "%s: Colormap missing from the header\n", op_name);
        if (entries < 1)
            return fail(st, msg::headers, -1, "%s: Error in colormap: numberOfEntries is %d \n", op_name, entries);
        if (channels < 1)
            return fail(st, msg::headers, -1, "%s: Error in colormap: entriesPerRow is %d \n", op_name, channels);
        src = model != nullptr ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
        if (src == 0 || !QEngValidColor(src))
            return fail(st, msg::headers, -1, "%s: Error reading colormap from header\n", op_name);
        if (!a.has_outspace) dst = src;
        cv.colormap_input = true;
    }
    if (src == QENG_COLOR_MULTI_PART || src == QENG_COLOR_CIECAM97S || src == QENG_COLOR_HCLAB ||
        src == QENG_COLOR_BUILD_MAP || src == QENG_COLOR_MAP)
        return fail(st, msg::processing, -1, "%s: Input Color Space Photometry %s not implemented\n", op_name,
                    QEngClr2Str(src));
    if (dst == QENG_COLOR_BUILD_MAP || dst == QENG_COLOR_MAP || dst == QENG_COLOR_MULTI_PART ||
        dst == QENG_COLOR_CIECAM97S || dst == QENG_COLOR_HCLAB || dst == QENG_COLOR_SPECTRAL)
        return fail(st, msg::processing, -1, "%s: Output Color Space Photometry %s not implemented\n", op_name,
                    a.outspace ? a.outspace.get() : QEngClr2Str(dst));

    // White points, primaries and curves as the colour model has them.
    {
        PlainPtr<QEngWhitePoint> w(need(QEngAssignWhitePoint(src, nullptr)));
        s.src_white = inwhite ? *inwhite : *w;
    }
    if (!cv.src_prim) cv.src_prim.reset(need(QEngAssignPrimInfo(src)));
    QEngAssignNonLin(&s.src_nl, src);
    if (!inwhite) {
        if (const char* text = colour::photo_get(in, "whitePoint"); text != nullptr) {
            // The header's white as QEngLoadWhitePoint reads it, but memory running out
            // throws instead of reading as a bad white. A white the arithmetic cannot use
            // (Y of 0 divides, or far outside any light) is refused rather than turned into
            // NaN pixels.
            PlainPtr<QEngWhitePoint> hw(colour::white_of_text(text));
            if (!hw || !white_within_limits(*hw) || !(hw->Y > 0))
                return no(st, msg::processing, "Invalid whitePoint in the input header.");
            s.src_white = *hw;
        }
    }
    {
        PlainPtr<QEngWhitePoint> w(need(QEngAssignWhitePoint(dst, &s.src_white)));
        s.dst_white = outwhite ? *outwhite : *w;
    }
    if (!cv.dst_prim) cv.dst_prim.reset(need(QEngAssignPrimInfo(dst)));
    QEngAssignNonLin(&s.dst_nl, dst);
    // Von Kries and the named matrices' inverses exist for every white and space the
    // checks above let through, so a missing one means memory ran out.
    s.von_kries.reset(need(QEngAssignVonKries(&s.src_white, &s.dst_white)));

    // RGB options turn RGB-like sides into GenRGB.
    bool mark_src = false, mark_dst = false;
    const QEngColor src_before = src, dst_before = dst;
    if ((a.has_inprim || a.has_ingamma || a.has_inoffset || a.has_inwhite) && src != QENG_COLOR_GEN_RGB) {
        if (is_rgb_convertible(src)) mark_src = true;
        else if (!a.has_inwhite)
            return fail(st, msg::arguments, -1, "QEngChangespace: inprim/ingamma/inoffset options can %s",
                        (std::string("only be used with RGB input image not ") + QEngClr2Str(src) + " \n").c_str());
    }
    if ((a.has_outprim || a.has_outgamma || a.has_outoffset || a.has_outwhite) && dst != QENG_COLOR_GEN_RGB) {
        if (is_rgb_convertible(dst)) mark_dst = true;
        else if (!a.has_outwhite)
            return fail(st, msg::arguments, -1, "QEngChangespace: outprim/outgamma/outoffset options can %s",
                        "only be used with RGB inputs.\n");
    }
    if (mark_src || src == QENG_COLOR_GEN_RGB) {
        if (!a.has_inprim) {
            const int got = header_primaries(in, cv.src_prim);
            if (got == -1)
                return no(st, msg::processing, "The input header's primaries are neither a name nor 6 or 9 numbers.");
            if (got == 2) cv.src_prim.reset(need(QEngAssignPrimInfo(src_before)));
        }
        bool changed = false;
        const std::optional<double> hg = header_number(in, "gamma"), ho = header_number(in, "nonlinearOffset");
        if (a.has_ingamma || hg) {
            s.src_nl.gamma = a.has_ingamma ? a.ingamma : *hg;
            changed = true;
        }
        if (a.has_inoffset || ho) {
            s.src_nl.offset = a.has_inoffset ? a.inoffset : *ho;
            changed = true;
        }
        if (changed || a.has_inprim) recompute_curve(s.src_nl);
        src = QENG_COLOR_GEN_RGB;
    }
    // Without outspace the destination is the source itself: a generic page keeps its own
    // curve and primaries, which the output header then names. The model's defaults there
    // passed a gamma-2.2 page's numbers on under a header naming the curve of 1.8.
    const bool own_side = !a.has_outspace && !a.has_inprim && !a.has_ingamma && !a.has_inoffset;
    if (own_side && src_before == QENG_COLOR_GEN_RGB && dst_before == QENG_COLOR_GEN_RGB) {
        if (!a.has_outprim) *cv.dst_prim = *cv.src_prim;
        if (!a.has_outgamma && !a.has_outoffset) s.dst_nl = s.src_nl;
    }
    if (src == QENG_COLOR_GEN_GRAY) {
        // A generic grey carries its curve in the header as a generic RGB does (the PNG
        // reader's gAMA); the model's default curve alone read a gamma-2 page 16 levels
        // too light at mid-grey.
        const std::optional<double> hg = header_number(in, "gamma"), ho = header_number(in, "nonlinearOffset");
        if (hg) s.src_nl.gamma = *hg;
        if (ho) s.src_nl.offset = *ho;
        if (hg || ho) recompute_curve(s.src_nl);
        if (own_side && dst == QENG_COLOR_GEN_GRAY) s.dst_nl = s.src_nl;
    }
    if (mark_dst || dst == QENG_COLOR_GEN_RGB) {
        if (!a.has_outprim && dst_before != QENG_COLOR_GEN_RGB) cv.dst_prim.reset(need(QEngAssignPrimInfo(dst_before)));
        if (a.has_outgamma) s.dst_nl.gamma = a.outgamma;
        if (a.has_outoffset) s.dst_nl.offset = a.outoffset;
        if (a.has_outgamma || a.has_outoffset) recompute_curve(s.dst_nl);
        dst = QENG_COLOR_GEN_RGB;
    }
    s.src = src;
    s.dst = dst;
    s.expert = a.expert != 0;

    // The matrices into and out of XYZ; GenRGB ones are null only for primaries or a white
    // they cannot be made of.
    if (src == QENG_COLOR_GEN_RGB) {
        s.to_xyz.reset(colour::primaries_to_xyz(*cv.src_prim, s.src_white));
        if (!s.to_xyz) return no(st, msg::processing, "Unable to convert priminfo 2 toXYZ matrix\n");
    } else {
        QEngMatrix* m = nullptr;
        const int got = QEngAssignToXYZ3x3(&m, cp::matrix_space(src));
        s.to_xyz.reset(m);
        if (got == 0 || got == -1) throw std::bad_alloc();
        if (!s.to_xyz) s.to_xyz.reset(need(QEngCreateMatrix3x3(1, 0, 0, 0, 1, 0, 0, 0, 1)));
        cp::fit_to_white(src, *s.to_xyz, s.src_white);
    }
    if (dst == QENG_COLOR_GEN_RGB) {
        MatrixPtr m(colour::primaries_to_xyz(*cv.dst_prim, s.dst_white));
        if (m) s.from_xyz.reset(colour::inverse_of(*m));
        if (!s.from_xyz) return no(st, msg::processing, "Unable to get inverse of priminfo to matrix conversion.");
    } else {
        QEngMatrix* m = nullptr;
        const int got = QEngAssignFromXYZ3x3(&m, cp::matrix_space(dst));
        s.from_xyz.reset(m);
        if (got == 0) throw std::bad_alloc();
    }

    // RLab sides.
    if (src == QENG_COLOR_RLAB || dst == QENG_COLOR_RLAB) {
        if (!cv.src_rlab) cv.src_rlab.reset(need(QEngAssignRLabParams(0, 2)));
        if (!cv.dst_rlab) cv.dst_rlab.reset(need(QEngAssignRLabParams(0, 2)));
        const MatrixPtr to_rlab(need(QEngCreateMatrix3x3(0, 1, 0, 4.3, -4.3, 0, 0, 1.7, -1.7)));
        if (src == QENG_COLOR_RLAB) {
            MatrixPtr m(need(QEngCreateRLabMatrix(cv.src_rlab.get(), &s.src_white)));
            s.to_xyz.reset(need(QEngInvertMatrix(m.get())));
            s.extra_in.reset(need(QEngInvertMatrix(to_rlab.get())));
            PlainPtr<QEngNonLinParams> nl(need(QEngCreateRLabNonLin(cv.src_rlab.get())));
            s.src_nl = *nl;
        }
        if (dst == QENG_COLOR_RLAB) {
            s.from_xyz.reset(need(QEngCreateRLabMatrix(cv.dst_rlab.get(), &s.dst_white)));
            s.extra_out = copy_matrix(to_rlab.get());
            PlainPtr<QEngNonLinParams> nl(need(QEngCreateRLabNonLin(cv.dst_rlab.get())));
            s.dst_nl = *nl;
        }
    }

    // The source encoding; the destination's is made with the output header.
    int bits[QENG_HDR_MAX_PARTS];
    std::fill(std::begin(bits), std::end(bits), int(cv.in_bits));
    if (const int r = make_encoding(st, s.src_enc, src, bits, cp::enc_inverse, a.has_decode ? &a.decode : nullptr,
                                    false);
        r != 1)
        return r;
    cp::settle_extra_matrices(s);
    return 1;
}

// The header functions keep the header as it was when a field cannot be allocated, so a
// photometry field missing after it was set was lost to memory: the run must fail rather
// than hand on an image whose header describes other colours.
void require_photo(QEngHeaderStruct* out, const char* key) {
    if (colour::photo_get(out, key) == nullptr) throw std::bad_alloc();
}

// Saves the output white, which the header then holds unless it is the space's default.
void save_white(QEngHeaderStruct* out, const QEngWhitePoint& w) {
    QEngSaveWhitePoint(out, &w);
    PlainPtr<QEngWhitePoint> def(need(QEngAssignWhitePoint(out->photometry, nullptr)));
    const double a[3] = {w.X, w.Y, w.Z}, b[3] = {def->X, def->Y, def->Z};
    if (!__compareDoubles(a, b, 3)) require_photo(out, "whitePoint");
}

// ---- colormap -----------------------------------------------------------------------

// Saves a colormap into the output header. The header functions keep the header as it was
// when a field cannot be allocated, so a field missing afterwards was lost to memory: the
// run must fail rather than hand on a map without its colour space or entries.
void save_colormap(QEngHeaderStruct& out, const QEngColormap& cm) {
    if (QEngSaveColormap(&out, &cm) != 1) throw std::bad_alloc();
    const bool by_map = cm.map != nullptr && cm.changed == 0;
    if ((cm.model != nullptr && colour::photo_get(&out, "model") == nullptr) ||
        (by_map && colour::photo_get(&out, "map") == nullptr) ||
        (!by_map && cm.values != nullptr && colour::photo_get(&out, "values") == nullptr))
        throw std::bad_alloc();
}

// Converts the input colormap's entries through the path into a new one in the output
// header. 1, or -1 with the message recorded.
int convert_colormap(QEngState* st, Conversion& cv, QEngHeaderStruct& out, const char* model) {
    const QEngColormap& cm = *cv.colormap;
    const int p = cm.channels, q = QEngGetImageParts(cv.s.dst);
    const int n = std::max(cm.entries, 1);
    const std::size_t width = std::size_t(std::max({p, q, 4}));
    std::vector<double> x(width), y(width);
    std::vector<std::int32_t> values(std::size_t(n) * std::size_t(q));
    for (int e = 0; e < n; ++e) {
        std::fill(x.begin(), x.end(), 0.0);
        for (int c = 0; c < p && e < cm.entries; ++c) x[std::size_t(c)] = cm.values[std::size_t(e) * std::size_t(p) + std::size_t(c)];
        const double* r = cp::run_path(cv.path, x.data(), y.data(), 1);
        for (int c = 0; c < q; ++c)
            values[std::size_t(e) * std::size_t(q) + std::size_t(c)] = static_cast<std::int32_t>(packed_value(r[c], 255));
    }
    ColormapPtr made(need(QEngAllocColormap()));
    const int set = QEngSetColormapData(made.get(), n, q, nullptr, model, values.data(), 1);
    if (set == -1) throw std::bad_alloc();
    if (set != 1) return fail(st, msg::processing, -1, "QEngChangespace: Error in QEngSetColormapData");
    save_colormap(out, *made);
    QEngDebug("outcolormap values: ");
    for (int c = 0; c < q; ++c) QEngDebug("%d ", values[std::size_t(c)]);
    return 1;
}

// ---- init ---------------------------------------------------------------------------

void print_summary(const Conversion& cv, const QEngHeaderStruct& in) {
    const bool loud = std::getenv("SHOW_CSPACE_PROCESS") != nullptr;
    std::string t = "\n  Initialized QEngChangespace with the following arguments:\n";
    char line[512];
    std::snprintf(line, sizeof line, "    mode = %s\n    precision = %u\n    process fast mode = 0\n",
                  in.type == QENG_HDR_TYPE_PIXELSTREAM ? "ASCII" : "image", cv.in_bits);
    t += line;
    const auto side = [&](const char* name, QEngColor c, const QEngWhitePoint& w, const QEngPrimInfo* p,
                          const QEngNonLinParams& nl) {
        std::snprintf(line, sizeof line,
                      "    %s = %d (%s)\n      whitepoint = %d %s %f %f %f\n      primaries = %f %f %f %f %f %f\n"
                      "      gamma = %f offset = %f\n",
                      name, int(c), QEngClr2Str(c), int(w.illuminant), w.name, w.X, w.Y, w.Z, p ? p->xr : 0.0,
                      p ? p->yr : 0.0, p ? p->xg : 0.0, p ? p->yg : 0.0, p ? p->xb : 0.0, p ? p->yb : 0.0, nl.gamma,
                      nl.offset);
        t += line;
    };
    side("cin", cv.s.src, cv.s.src_white, cv.src_prim.get(), cv.s.src_nl);
    side("cout", cv.s.dst, cv.s.dst_white, cv.dst_prim.get(), cv.s.dst_nl);
    if (!loud) {
        QEngDebug("%s", t.c_str());
        return;
    }
    QEngError("%s", t.c_str());
    for (const QEngEncodeParams* e : {cv.s.src_enc.get(), cv.s.dst_enc.get()})
        if (e != nullptr) {
            __writeDblVector(e->scale, e->channels);
            __writeDblVector(e->offset, e->channels);
        }
}

const char* const changespace_tests[] = {
    "changespace -infile %data/tests/wedge.int -outspace gray -precise : crc -expect 29248",
    "changespace -infile %data/tests/wedge.int -outspace qrgb -precise : crc -expect 24897",
    "changespace -infile %data/tests/wedge.int -outspace yes -precise : crc -expect 62529",
    "changespace -infile %data/tests/wedge.int -outspace cielab -precise : crc -expect 14080",
    "changespace -infile %data/tests/wedge.int -outspace cieluv -precise : crc -expect 57856",
    "changespace -infile %data/tests/wedge.int -outspace cmyk -precise : crc -expect 22849",
    "changespace -infile %data/tests/wedge.int -outspace xyz -precise : crc -expect 35905",
    "changespace -infile %data/tests/wedge.int -outspace yhs -precise : crc -expect 37313",
    "changespace -infile %data/tests/wedge.int -outspace ycc -precise : crc -expect 46528",
    "changespace -infile %data/tests/wedge.int -outspace ycbcr -precise : crc -expect 19584",
    "changespace -infile %data/tests/wedge.int -outspace faxlab -precise : crc -expect 19329",
    "changespace -infile %data/tests/wedge.int -outspace hwrgb -precise : crc -expect 16000",
    "changespace -infile %data/tests/wedge.int -outspace cielch -precise : crc -expect 15680",
    "changespace -infile %data/tests/wedge.int -outspace cmy -precise : crc -expect 18689",
    "changespace -infile %data/tests/wedge.int -outspace hsv -precise : crc -expect 40320",
    "changespace -infile %data/tests/wedge.int -outspace rlab : crc -expect 64768",
    "changespace -infile %data/tests/wedge.int -outspace srgb -precise : crc -expect 59777",
    "changespace -infile %data/tests/wedge.int -outspace xyy : crc -expect 896",
    nullptr};
const char* const changespace_formats[] = {
    "image(*) mask(*) omega(*) photometry(buildmap.*) pad(*)",
    "image(8,16,32) mask(*) omega(*) uniform(image) interleave(scanline) photometry(*) pad(*)",
    "image(8,16,32) mask(8,16,32) omega(8,16,32) interleave(pixel) photometry(*) pad(*)", nullptr};
const int changespace_depths[] = {8, 16, 32, -1};
const char* const changespace_categories[] = {"formatter", nullptr};

// The kit checks kind, compression and line bytes; depths and uniformity are checked
// against the photometry below, since a mapped image takes any depth.
const opkit::InputRules changespace_refusals =
    opkit::InputRules()
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM),
                   "QEngChangespace: Only supports images and pixel streams.")
        .compression_text("QEngChangespace: Only supports uncompressed images.")
        .parts_text("QEngChangespace: Image must have 1 to 36 parts.")
        .line_bytes_text("QEngChangespace: Line bytes of the input do not hold its pixels");

bool no_colour_options(const Args& a) {
    return !(a.has_inwhite || a.has_outwhite || a.has_inprim || a.has_outprim || a.has_decode || a.has_encode ||
             a.has_ingamma || a.has_outgamma || a.has_inoffset || a.has_outoffset);
}
bool renames_only(QEngColor s, QEngColor d) {
    return (s == QENG_COLOR_CMY_LINEAR && d == QENG_COLOR_DEVICE_CMY) ||
           (s == QENG_COLOR_CMYK_LINEAR && d == QENG_COLOR_DEVICE_CMYK) ||
           (s == QENG_COLOR_RGB_LINEAR && d == QENG_COLOR_DEVICE_RGB);
}

int init(ChangespaceOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    Args a;
    if (parse(argv, a) != 1) return fail(st, msg::arguments, 0, "%s: argument parsing failure\n", op_name);
    if (!a.has_input) return fail(st, msg::headers, -1, "%s: Didn't receive an input header\n", op_name);
    auto** list = static_cast<QEngHeaderStruct**>(a.input);
    QEngHeaderStruct* in = list != nullptr ? list[0] : nullptr;
    if (in == nullptr) return fail(st, msg::headers, -1, "%s: Received a NULL input header\n", op_name);

    op.conv = std::make_unique<Conversion>();
    Conversion& cv = *op.conv;
    if (const int r = opkit::accept(st, changespace_formats, *in, changespace_refusals, cv.in); r != 1) return r;
    const QEngColor header_src = in->photometry;
    const bool mapped = header_src == QENG_COLOR_BUILD_MAP || header_src == QENG_COLOR_MAP;
    cv.in_bits = mapped ? 8 : in->bitsPerSample[0];
    if (cv.in_bits != 8 && cv.in_bits != 16 && cv.in_bits != 32)
        return no(st, msg::input_format, "Only supports 8, 16, or 32 bits per pixel");
    cv.in_image = in->imageParts;
    cv.extras = in->maskParts + in->extraParts;
    const bool pixel = in->interleave == QENG_INTERLEAVE_PIXEL;
    if (!mapped) {
        if (!pixel && in->interleave != QENG_INTERLEAVE_SCANLINE && cv.in.parts > 1)
            return no(st, msg::input_format, "Only supports scanline or pixel interleave.");
        for (unsigned k = 1; !pixel && k < cv.in_image; ++k)
            if (in->bitsPerSample[k] != in->bitsPerSample[k - 1])
                return no(st, msg::input_format, "Only supports uniform images.");
        for (unsigned k = 0; k < cv.extras; ++k) {
            const unsigned d = cv.in.depths[cv.in_image + k];
            if (d != 8 && d != 16 && d != 32)
                return no(st, msg::input_format, "Mask and omega parts must have 8, 16 or 32 bits.");
        }
    }
    if (const int r = settle(st, cv, a, in, header_src); r != 1) return r;
    // The path reads as many planes as the source space has; a header that says otherwise
    // would have it read planes that were never unpacked.
    if (!mapped && int(cv.in_image) != QEngGetImageParts(cv.s.src))
        return no(st, msg::input_format, "Image parts does not match photometry.");

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) throw std::bad_alloc();
    out->rest = QEHdrDeleteHeaderSection(out->rest, colour::photometry_section);
    cv.out_bits = mapped ? 8 : out->bitsPerSample[0];
    cv.top = std::ldexp(1.0, int(std::min(cv.in_bits, 31u))) - 1;
    const cp::Settled& s = cv.s;
    if (!mapped) {
        out->photometry = s.dst;
        if (s.dst == QENG_COLOR_ICC_XYZ) {
            cv.iccxyz = true;
            for (unsigned k = 0; k < 3 && k < QENG_HDR_MAX_PARTS; ++k) out->bitsPerSample[k] = 16;
            cv.out_bits = 16;
            cv.top = 65535;
        }
    }
    // A generic RGB map carries its curve and primaries as a generic RGB image does: without
    // them the next reader of the map took the model's default curve, and a gamma-2.2
    // palette came out 27 levels too light in sRGB.
    if (s.dst == QENG_COLOR_GEN_RGB) {
        const QEngPrimInfo& p = *cv.dst_prim;
        const double prim[6] = {p.xr, p.yr, p.xg, p.yg, p.xb, p.yb};
        const double white[3] = {s.dst_white.X, s.dst_white.Y, s.dst_white.Z};
        colour::photo_set(out, "gamma", colour::fixed(s.dst_nl.gamma, 8, 6));
        colour::photo_set(out, "nonlinearOffset", colour::fixed(s.dst_nl.offset, 8, 6));
        colour::photo_set_doubles(out, "primaries", prim, 6);
        colour::photo_set_doubles(out, "whitePoint", white, 3);
        for (const char* key : {"gamma", "nonlinearOffset", "primaries", "whitePoint"}) require_photo(out, key);
    }
    if (s.dst == QENG_COLOR_GEN_GRAY) {
        // A generic grey's curve travels in its header, as the PNG reader puts it there.
        colour::photo_set(out, "gamma", colour::fixed(s.dst_nl.gamma, 8, 6));
        colour::photo_set(out, "nonlinearOffset", colour::fixed(s.dst_nl.offset, 8, 6));
        for (const char* key : {"gamma", "nonlinearOffset"}) require_photo(out, key);
    }
    int out_bits[QENG_HDR_MAX_PARTS];
    std::fill(std::begin(out_bits), std::end(out_bits), int(cv.out_bits));
    if (const int r = make_encoding(st, cv.s.dst_enc, s.dst, out_bits, cp::enc_forward,
                                    a.has_encode ? &a.encode : nullptr, true);
        r != 1)
        return r;
    save_white(out, s.dst_white);
    if (cv.dst_rlab) QEngSaveRLabParams(out, cv.dst_rlab.get());
    QEngSaveEncodeParams(out, s.dst_enc.get());
    const int normalized = QEngNormalizeEncoding(cv.s.dst_enc.get(), out_bits, s.dst, cp::enc_forward);
    if (normalized == -1) throw std::bad_alloc();
    if (normalized != 1) return no(st, msg::processing, "Could not normalize forward encoding matrix.");

    // The path, unless the numbers stay as they are.
    bool pass = (header_src == s.dst || (mapped && s.src == s.dst)) && no_colour_options(a);
    pass = pass || (no_colour_options(a) && renames_only(s.src, s.dst));
    if (!pass) {
        const cp::Built built = cp::build_path(s, cv.path);
        if (built != cp::Built::done) {
            QEngSetError(st, -1, "%s", cp::build_message(built));
            return QEngSetError(st, -1, "\nQE-09: %s: could not construct precise path from %s to %s\n", op_name,
                                QEngClr2Str(s.src), QEngClr2Str(s.dst));
        }
        cp::trace_path(cv.path, s, "\nPrecise path processing\n");
        if (cp::reduce_path(cv.path) == 2) pass = true;
        cp::trace_path(cv.path, s, "\nReduced path processing\n");
    }
    print_summary(cv, *in);

    if (mapped) {
        cv.copy = true;
        if (pass) {
            save_colormap(*out, *cv.colormap);
        } else if (convert_colormap(st, cv, *out, a.outspace ? a.outspace.get() : QEngClr2Str(s.dst)) != 1) {
            return fail(st, msg::processing, -1, "%s: Error in processing colormap", op_name);
        }
        out->photometry = header_src;
    }
    cv.copy = cv.copy || pass;

    // The output's lines.
    bool in_place = true;
    if (cv.copy) {
        cv.out = cv.in;
        std::copy(std::begin(in->bitsPerSample), std::end(in->bitsPerSample), out->bitsPerSample);
    } else {
        cv.out_image = unsigned(QEngGetImageParts(out->photometry));
        out->imageParts = cv.out_image;
        unsigned depths[QENG_HDR_MAX_PARTS] = {};
        for (unsigned k = 0; k < cv.out_image; ++k) depths[k] = cv.out_bits;
        for (unsigned k = 0; k < cv.extras; ++k) depths[cv.out_image + k] = pixel ? cv.out_bits : cv.in.depths[cv.in_image + k];
        if (cv.out_image + cv.extras > QENG_HDR_MAX_PARTS ||
            !opkit::lay_out(*out, depths, cv.in.pixels, out->alignment, cv.out) || cv.out.total_bytes > 0x7fffffffu)
            return no(st, msg::input_format, "Line of the output is too long");
        for (unsigned k = 0; k < QENG_HDR_MAX_PARTS; ++k)
            out->bitsPerSample[k] = k < cv.out.parts ? cv.out.depths[k] : 0;
        // In place only where every part stays where it was, so unconverted extras need
        // no move.
        in_place = cv.out.separations == cv.in.separations && cv.out.total_bytes == cv.in.total_bytes &&
                   cv.out_image == cv.in_image && cv.out_bits == cv.in_bits;
        for (unsigned k = 0; in_place && k < cv.in.separations; ++k)
            in_place = cv.out.line_bytes[k] == cv.in.line_bytes[k];
        for (unsigned k = 0; k < cv.out.separations; ++k)
            cv.padded = cv.padded || cv.out.line_bytes[k] * 8 > std::size_t(cv.out.pixels) *
                                                                    cv.out.parts_per_separation * cv.out.depths[k];
        const std::size_t planes = std::max<std::size_t>({4, cv.in_image, cv.out_image});
        const std::size_t n = std::max<std::size_t>(cv.in.pixels, 1);
        if (cv.in_image == 1 && cv.in_bits == 8 && cv.out_bits == 8) {
            // Each byte once through the path, packed as a line's samples are.
            std::vector<double> x(planes * 256, 0.0), y(planes * 256, 0.0);
            for (int v = 0; v < 256; ++v) x[std::size_t(v)] = v;
            const double* r = cp::run_path(cv.path, x.data(), y.data(), 256);
            cv.byte_table.resize(std::size_t(cv.out_image) * 256);
            for (std::size_t i = 0; i < cv.byte_table.size(); ++i)
                cv.byte_table[i] = static_cast<unsigned char>(packed_value(r[i], cv.top));
            cv.identity.assign(cv.out_image, true);
            for (std::size_t i = 0; i < cv.byte_table.size(); ++i)
                if (cv.byte_table[i] != i % 256) cv.identity[i / 256] = false;
        } else {
            cv.a.assign(planes * n, 0.0);
            cv.b.assign(planes * n, 0.0);
        }
    }
    opkit::size_chunks(*out, *in, cv.in.total_bytes, cv.out.total_bytes);
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, in_place ? 1 : 0);
}

}  // namespace

extern const QEngFuncDesc changespace_descriptor =
    opkit::Describe("changespace", "QEngChangespace", QEngChangespace)
        .args(changespace_args)
        .bit_depths(changespace_depths)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .tests(changespace_tests)
        .formats(changespace_formats)
        .about("precision color space conversions, all supported spaces",
               "file://${QE_RELEASE}/doc/xml/qeng/changespace.xml")
        .categories(changespace_categories);

}  // namespace imgforge::colour_ops

extern "C" IMGFORGE_API int QEngChangespace(QEngArgv argv, QEngState** state) {
    using namespace imgforge::colour_ops;
    return imgforge::opkit::run_op<ChangespaceOp>(state, "QEngChangespace", {begin_image},
                                                 [&](ChangespaceOp& op) { return init(op, argv); });
}
