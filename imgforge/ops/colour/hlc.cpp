// hlc: renders an 8-bit RGB image for a highlight-colour device, one that prints black and
// one highlight colour: every pixel becomes a grey plus an amount of the highlight. The
// pictorial method (the default) projects the pixel's chroma onto the highlight's in an
// opponent space; the presentation method weighs the chroma by the distance between the
// pixel's hue and the highlight's. The result shows what the device would print, in RGB, or
// is the two separations ("hlcout:"). Exports the init point QEngHlc.
//
// The float work is done once: the pictorial projection of every (E, S) pair lies in a
// 64 KB table, and each pixel costs integer lookups, additions and shifts.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/maps.h"
#include "ops/colour/rgb8.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::colour_ops {
namespace {

// Brightness weights and the halves and quarters of the opponent differences, rounded.
struct Weights {
    int r[256], g[256], b[256], half[256], quarter[256];
};

const Weights& weights() {
    static Weights w;
    static std::once_flag made;
    std::call_once(made, [] {
        for (int i = 0; i < 256; ++i) {
            w.r[i] = int(0.253 * i + 0.5);
            w.g[i] = int(0.684 * i + 0.5);
            w.b[i] = int(0.063 * i + 0.5);
            w.half[i] = int(0.5 * i + 0.5);
            w.quarter[i] = int(0.25 * i + 0.5);
        }
    });
    return w;
}

inline int clamp8(int v) { return std::clamp(v, 0, 255); }

struct HlcOp {
    opkit::OpHead head;
    const Weights* w;
    QEngWin win;
    bool presentation, hlcout;
    Rgb8Lines lines;
    std::uint32_t line;
    std::size_t out_offsets[QENG_HDR_MAX_PARTS];
    std::size_t out_line_bytes;
    int ty[256], tr[256], tg[256], tb[256], u1[256], u2[256], u3[256];
    std::vector<unsigned char> projection;  // 256 x 256: amount by E (rows) and S
};

HlcOp& op_of(QEBase* b) { return opkit::op_of<HlcOp>(b); }

// One pixel: the grey part and the highlight amount as the two separations give them
// (hlcout), or the RGB that shows them.
struct Rendered {
    int first, second, third;
};

Rendered pictorial(const HlcOp& op, int R, int G, int B) {
    const Weights& w = *op.w;
    const int Y = clamp8(w.r[R] + w.g[G] + w.b[B]);
    const int E = clamp8(w.half[R] + 128 - w.half[G]);
    const int S = clamp8(w.quarter[G] + w.quarter[R] - w.half[B] + 128);
    const int k = op.projection[std::size_t(E) * 256 + std::size_t(S)];
    if (op.hlcout) return {255 - k, clamp8(k + Y - op.ty[k]), 0};
    const int d = Y - op.ty[k];
    return {clamp8(d + op.tr[k]), clamp8(d + op.tg[k]), clamp8(d + op.tb[k])};
}

Rendered presentation(const HlcOp& op, int R, int G, int B) {
    if (R == G && G == B) return op.hlcout ? Rendered{255, R, 0} : Rendered{R, G, B};
    const int mx = std::max({R, G, B}), mn = std::min({R, G, B}), c = mx - mn;
    int d;
    if (R > G)
        d = G > B ? op.u1[c] + G - R : op.u3[c] + R - B;
    else if (R > B)
        d = op.u1[c] + G - R;
    else
        d = op.u2[c] + B - G;
    if (d < 0) d += 6 * c;
    int f, g;
    if (d < 2 * c) {
        f = (d >> 3) - (d >> 1) + c;
        g = mn + c - f;
    } else if (d < 4 * c) {
        const int t = c - ((d - 2 * c) >> 1);
        g = mn + t - (t >> 2);
        f = c >> 2;
    } else {
        f = (d >> 1) - (d >> 3) - (c >> 2) - c;
        g = mn;
    }
    if (op.hlcout) return {clamp8(255 - f), clamp8(g + f), 0};
    const int k = clamp8(f);  // the tables' index; within it for every hue the cases reach
    return {clamp8(g + op.tr[k]), clamp8(g + op.tg[k]), clamp8(g + op.tb[k])};
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    HlcOp& op = op_of(b);
    const std::uint32_t y = op.line++;
    const std::uint32_t y0 = std::uint32_t(op.win.y);
    const bool inside = y >= y0 && y - y0 < std::uint32_t(op.win.height);
    const Rgb8Lines& l = op.lines;
    const unsigned written = op.hlcout ? 2 : l.image;
    if (in != out) {
        // Columns outside the window, and lines outside its rows, as they were; the mask
        // and extra separations whole.
        for (unsigned s = 0; s < written; ++s) std::memcpy(out + op.out_offsets[s], in + l.offsets[s], l.pixels);
        if (l.parts > l.image)
            std::memcpy(out + op.out_offsets[written], in + l.offsets[l.image], l.line_bytes - l.offsets[l.image]);
    }
    if (!inside) return 1;
    const unsigned char *R = in + l.offsets[0], *G = in + l.offsets[1], *B = in + l.offsets[2];
    unsigned char* o0 = out + op.out_offsets[0];
    unsigned char* o1 = out + op.out_offsets[1];
    unsigned char* o2 = op.hlcout ? nullptr : out + op.out_offsets[2];
    const std::uint32_t x0 = std::uint32_t(op.win.x), x1 = std::min(l.pixels, x0 + std::uint32_t(op.win.width));
    auto method = op.presentation ? presentation : pictorial;
    for (std::uint32_t x = x0; x < x1; ++x) {
        const Rendered p = method(op, R[x], G[x], B[x]);
        o0[x] = static_cast<unsigned char>(p.first);
        o1[x] = static_cast<unsigned char>(p.second);
        if (o2 != nullptr) o2[x] = static_cast<unsigned char>(p.third);
    }
    return 1;
}

// The hue of a colour on a scale of 1530, 255 a sixth of the circle; the colour has a hue
// (its components are not all equal).
int hue_1530(int R, int G, int B) {
    if (G < R) {
        if (B < G) return 255 * (G - R) / (R - B) + 255;
        if (B < R) return 255 * (R - B) / (R - G) + 1275;
        return 255 * (R - B) / (B - G) + 1275;
    }
    if (B < R) return 255 * (G - R) / (G - B) + 255;
    if (B < G) return 255 * (B - G) / (G - R) + 765;
    return 255 * (B - G) / (B - R) + 765;
}

void build_tables(HlcOp& op, int Rh, int Gh, int Bh) {
    for (int k = 0; k < 256; ++k) {
        op.tr[k] = Rh * k / 255;
        op.tg[k] = Gh * k / 255;
        op.tb[k] = Bh * k / 255;
    }
    const double Yh = 0.684 * Gh + 0.253 * Rh + 0.063 * Bh;
    const double Eh = Rh - Gh, Sh = (Rh + Gh) / 2 - Bh;
    if (op.presentation) {
        const int fh = hue_1530(Rh, Gh, Bh);
        for (int k = 0; k < 256; ++k) {
            op.u1[k] = k * (255 - fh) / 255;
            op.u2[k] = k * (765 - fh) / 255;
            op.u3[k] = k * (1275 - fh) / 255;
        }
        return;
    }
    const int ch = std::clamp(int(Yh + 0.5), 0, 255);
    for (int k = 0; k < 256; ++k) op.ty[k] = ch * k / 255;
    op.projection.assign(256 * 256, 0);
    const double h2 = (Eh * Eh + Sh * Sh) * (Eh * Eh + Sh * Sh);
    for (int E = 0; E < 256; ++E)
        for (int S = 0; S < 256; ++S) {
            const double x = 2.0 * (E - 128), y = 2.0 * (S - 128);
            const double C = x * Eh + y * Sh, A = (x * x + y * y) * h2 / 255;
            if (A == 0) continue;
            const double p = C * C * C / A;
            op.projection[std::size_t(E) * 256 + std::size_t(S)] =
                static_cast<unsigned char>(p <= 0 ? 0 : p >= 255 ? 255 : int(p));
        }
}

const char* const hlc_parsed[] = {"hlrgb:iii", "window:wi", "fwindow:wf", "pictorial:", "presentation:", "hlcout:",
                                  "input:h",   nullptr};
const char* const hlc_formats[] = {"image(8) photometry(rgbLinear) interleave(scanline) uniform(image)", nullptr};
const char* const hlc_categories[] = {"colorizers", nullptr};

int init(HlcOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_rgb = 0, rgb[3] = {255, 0, 0}, pict = 0, pres = 0, hlcout = 0, has_input = 0;
    opkit::WindowArgs w;
    void* input = nullptr;
    if (opkit::parse_args(argv, hlc_parsed,
                          {{&has_rgb, &rgb[0], &rgb[1], &rgb[2]},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&pict},
                           {&pres},
                           {&hlcout},
                           {&has_input, &input}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing arguments.");
    if (!has_rgb) rgb[0] = 255, rgb[1] = 0, rgb[2] = 0;
    for (int& v : rgb) v = std::clamp(v, 0, 255);
    op.presentation = pres != 0;
    op.hlcout = hlcout != 0;
    // A grey highlight has no hue for the presentation method to weigh by.
    if (op.presentation && rgb[0] == rgb[1] && rgb[1] == rgb[2])
        return fail(st, msg::arguments, -1, "The presentation method needs a highlight colour with a hue");

    if (count_headers(has_input ? input : nullptr) != 1) return fail(st, msg::headers, -1, "Requires only one input header.");
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];
    if (const int r = accept_rgb8(st, *in, op.lines); r != 1) return r;
    // Two separations under the input's layout would leave the mask and extra parts
    // nowhere sound.
    if (op.hlcout && op.lines.parts != op.lines.image)
        return fail(st, msg::input_format, -1, "hlcout takes no mask or extra parts");
    if (w.has_window && w.has_fwindow) return fail(st, msg::allocation, -1, "Cannot specify both window and fwidow.");
    if (const int r = opkit::resolve_window(st, "", w, int(in->dims[0]), int(in->dims[1]), false, *in, op.win); r != 1)
        return r;

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return fail(st, msg::allocation, -1, "Error copying input header.");
    if (op.hlcout) {
        out->photometry = QENG_COLOR_MULTI_PART;
        out->imageParts = 2;
        out->bytesPerLine[2] = 0;
        out->bitsPerSample[2] = 0;
    }
    const unsigned out_parts = out->imageParts + out->maskParts + out->extraParts;
    for (unsigned p = 0; p < out_parts; ++p) op.out_offsets[p] = static_cast<std::size_t>(opkit::bytes_before(*out, p));
    op.out_line_bytes = static_cast<std::size_t>(opkit::bytes_before(*out, out_parts));
    op.w = &weights();
    build_tables(op, rgb[0], rgb[1], rgb[2]);
    op.line = 0;
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, op.hlcout ? 0 : 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngHlc(QEngArgv argv, QEngState** state) {
    return opkit::run_op<HlcOp>(state, "hlc", {}, [&](HlcOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc hlc_descriptor = opkit::Describe("hlc", "QEngHlc", QEngHlc)
                                               .args(hlc_parsed)
                                               .synchronous(false)
                                               .interleaves(0xf)
                                               .formats(hlc_formats)
                                               .about("convert images to highlight color", nullptr)
                                               .categories(hlc_categories);

}  // namespace imgforge::colour_ops
