// The ovalframe operation: an 8-bit grey or RGB image shown inside an inner ellipse, a
// shaded ring of a frame colour out to an outer ellipse, and a background (plain, with a
// noise texture, or given as an output mask) beyond it. Exports the init point
// QEngOvalFrame.
//
// Each row makes byte masks of both ellipses (soft at their edges), of the ring's shading
// and of the background, through which every pixel is blended. An ellipse with a semi-axis
// of 0 is empty: its mask is its outside value throughout.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::render {

namespace {

using opkit::refuse;

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

// Pairs by position with the variable lists in init.
const char* const parsed_args[] = {"thickness:i", "fthickness:f", "frcolor:#i", "bgcolor:#i",
                                   "matte:",      "retainmask:",  "input:h",    nullptr};
// The 8-bit depths and the two interleaves are what at() depends on: it counts one byte per sample
// and knows two ways of addressing them.
const char* const ovalframe_formats[] = {
    "photometry(rgblinear,bgrlinear,graylinear) image(8) mask(8) omega(8) interleave(scanline,pixel)", nullptr};
const char* const ovalframe_tests[] = {
    "ovalframe -infile %data/tests/jill.int -fthickness .28 : crc -expect 59712 31616", nullptr};
const char* const ovalframe_categories[] = {"transformer", nullptr};

// The background's noise: a lagged additive generator over 33 16-bit words, one for the
// process, never reset; each draw is taken whole under the lock.
class Noise {
public:
    // k_ counts down from 33 to 1 and wraps, so k is an index from 32 to 0. Each draw adds the
    // word 20 places back, modulo 65536, and stores the sum. The first draw adds word 12 to word
    // 32: 13055 + 39165 = 52220. Adding 33 before the remainder keeps the index from going
    // negative.
    std::uint32_t draw() {
        std::lock_guard<std::mutex> hold(lock_);
        const int k = k_ - 1;
        words_[k] = std::uint16_t(words_[k] + words_[(k - 20 + 33) % 33]);
        k_ = k == 0 ? 33 : k;
        return words_[k];
    }

private:
    std::mutex lock_;
    std::uint16_t words_[33] = {57549, 14509, 18424, 34873, 8944,  47906, 19301, 36213, 3532,  47031, 64993,
                                5378,  39165, 15764, 14615, 35365, 52557, 26302, 15644, 28665, 44588, 32762,
                                11428, 62027, 59539, 39095, 46317, 52229, 18816, 17349, 51510, 45725, 13055};
    int k_ = 33;
};

Noise& noise() {
    // A function-local static: the first caller builds it, and others arriving meanwhile wait for
    // that to finish.
    static Noise n;
    return n;
}

// An ellipse centred on the image, with one table per axis so that a row needs just one addition
// per pixel. It yields a byte mask, inside on one side of the curve and outside on the other.
struct Ellipse {
    std::uint8_t inside, outside;
    // a is the vertical semi-axis and b the horizontal one, both in pixels; callers pass the
    // vertical one first.
    int a, b, cx, cy;
    bool empty;
    std::vector<float> x, y;  // (i - cx)^2 / b^2, (j - cy)^2 / a^2
    float q;                  // (b^2 - a^2) / a^2

    void set(int semi_a, int semi_b, int width, int height, std::uint8_t in, std::uint8_t out) {
        inside = in;
        outside = out;
        a = semi_a;
        b = semi_b;
        cx = width / 2;
        cy = height / 2;
        empty = a <= 0 || b <= 0;
        if (empty) return;
        const float bb = float(b) * float(b), aa = float(a) * float(a);
        x.resize(std::size_t(width));
        y.resize(std::size_t(height));
        for (int i = 0; i < width; ++i) x[std::size_t(i)] = float(i - cx) * float(i - cx) / bb;
        for (int j = 0; j < height; ++j) y[std::size_t(j)] = float(j - cy) * float(j - cy) / aa;
        q = (bb - aa) / aa;
    }

    void row(int j, std::uint8_t* mask) const {
        const std::size_t n = x.size();
        if (empty) {
            std::memset(mask, outside, n == 0 ? 0 : n);
            return;
        }
        // Half the width of the soft edge, in units of f. Since q + 1 is b^2 / a^2, the second
        // form comes to 2 / a, about one pixel's change of f at the top of the ellipse. Rows
        // beyond the semi-axis use half of that. For a = 48 the two are about 0.042 and 0.021.
        const float w = std::abs(j - cy) > a ? 1.0f / float(a) : 2.0f * std::sqrt(std::fabs(q + 1.0f)) / float(b);
        for (std::size_t i = 0; i < n; ++i) {
            // Negative inside the ellipse, 0 on the curve, positive outside.
            const float f = y[std::size_t(j)] + x[i] - 1.0f;
            if (std::fabs(f) >= w) {
                mask[i] = f < 0 ? inside : outside;
            } else {
                // s falls from 1 at the inner side of the band to 0 at the outer side. On the
                // curve itself it is 0.5, which gives 127 between 0 and 255.
                const float s = (1.0f - f / w) * 0.5f;
                mask[i] = std::uint8_t(int((1.0f - s) * float(outside) + s * float(inside)));
            }
        }
    }
};

struct OvalOp {
    opkit::OpHead head;
    opkit::Layout in, out;
    int width, height;
    // The row the next call of work handles; set to 0 for each image.
    std::uint32_t line;
    unsigned image, in_masks, extra;
    bool matte, retain;
    std::uint32_t fr[max_parts], bg[max_parts];
    Ellipse outer, inner;
    double right_step;  // the ramp's lower-right corner, 255, over the rows
    // One row each, refilled by masks for every line. In frame_m and back_m, 0 means full frame or
    // background colour and 255 means none.
    std::vector<std::uint8_t> outer_m, inner_m, frame_m, back_m;
};

OvalOp& op_of(QEBase* b) { return opkit::op_of<OvalOp>(b); }

int begin_image(QEBase* b) {
    op_of(b).line = 0;
    return 1;
}

// Mixes two bytes, rounded to nearest: weight 0 gives over, 255 gives under. blend(128, 200, 100)
// is 38327 / 255 = 150.
unsigned blend(unsigned weight, unsigned over, unsigned under) { return ((255 - weight) * over + weight * under + 127) / 255; }

// Sample s of pixel i of a line, and its address for writing.
std::uint8_t* at(const opkit::Layout& l, unsigned char* line, unsigned s, int i) {
    if (l.pixel_interleave()) return line + std::size_t(i) * l.parts + s;
    return line + l.offsets[s] + std::size_t(i);
}

// Fills the four row masks for row y. The two ellipses come first because the ring and the
// background are derived from them.
void masks(OvalOp& op, int y) {
    const int w = op.width;
    op.outer.row(y, op.outer_m.data());
    op.inner.row(y, op.inner_m.data());
    // The ramp's value at the right end of this row. Row 0 is 0 throughout and the last row runs
    // from 0 to 255; at its middle, with 101 columns, the value is 127.
    const double end = y * op.right_step;
    for (int i = 0; i < w; ++i) {
        int o = w > 1 ? int(end * i / (w - 1)) : 0;
        o = std::clamp(o, 0, 255);
        // 255 in the ring, where both masks are 0, and 0 wherever either mask is 255.
        const unsigned v = std::uint8_t(~op.outer_m[std::size_t(i)]) & std::uint8_t(~op.inner_m[std::size_t(i)]);
        // 65152 is 255 * 255 + 127, so this is 255 less the rounded product. In the ring the
        // result is the ramp value o itself; where v is 0 it is 255, which leaves the picture
        // untouched by the frame colour.
        op.frame_m[std::size_t(i)] = std::uint8_t((65152 - v * unsigned(255 - o)) / 255);
        if (op.matte) {
            // n runs from 0 to 50. Beyond the outer ellipse back_m becomes n, so at most 50/255 of
            // what lies beneath shows through the background colour. Well inside, it stays 255
            // whatever was drawn.
            const unsigned n = (noise().draw() * 51) >> 16;
            op.back_m[std::size_t(i)] = std::uint8_t((65152 - unsigned(op.outer_m[std::size_t(i)]) * (255 - n)) / 255);
        } else {
            op.back_m[std::size_t(i)] = std::uint8_t(~op.outer_m[std::size_t(i)]);
        }
    }
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    OvalOp& op = op_of(b);
    // The row number comes from counting calls, so lines must arrive in order and no more than
    // height of them per image.
    const int y = int(op.line++);
    masks(op, y);
    for (int i = 0; i < op.width; ++i) {
        unsigned back = op.back_m[std::size_t(i)];
        // The first input mask cuts the image further: where it is 0, back becomes 0 and the
        // background shows.
        if (op.in_masks > 0) back = (back * *at(op.in, in, op.image, i) + 127) / 255;
        const unsigned ii = std::uint8_t(~op.inner_m[std::size_t(i)]), fm = op.frame_m[std::size_t(i)];
        for (unsigned c = 0; c < op.image; ++c) {
            // Three layers in order. Outside the inner ellipse the picture gives way to white; the
            // frame colour is then laid on by fm, so the ring shades from that colour to white;
            // last comes the background, unless it is kept as a mask.
            const unsigned g = blend(ii, *at(op.in, in, c, i), 255);
            const unsigned h = blend(fm, op.fr[c], g);
            *at(op.out, out, c, i) = std::uint8_t(op.retain ? h : blend(back, op.bg[c], h));
        }
        const unsigned m = op.retain ? 1 : 0;
        if (op.retain) *at(op.out, out, op.image, i) = std::uint8_t(back);
        // The extra parts move because the mask counts differ. With three image parts, one input
        // mask and no retained mask, input part 4 becomes output part 3.
        for (unsigned e = 0; e < op.extra; ++e)
            *at(op.out, out, op.image + m + e, i) = *at(op.in, in, op.image + op.in_masks + e, i);
    }
    return 1;
}

int init(OvalOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_thickness = 0, has_fthickness = 0, has_fr = 0, has_bg = 0, matte = 0, retain = 0, has_input = 0;
    int thickness = 0;
    double fthickness = 0;
    opkit::List<int> fr, bg;
    void* input = nullptr;
    if (opkit::parse_args(argv, parsed_args,
                          {{&has_thickness, &thickness},
                           {&has_fthickness, &fthickness},
                           {&has_fr, &fr},
                           {&has_bg, &bg},
                           {&matte},
                           {&retain},
                           {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    const char* uniform = "Input images must have 8 bpp uniformally across all image, mask, and omega separations.";
    const opkit::InputRules rules =
        opkit::InputRules()
            .photometry_text("Photometry must be graylinear, rgblinear, or bgrlinear.",
                             {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_RGB_LINEAR, QENG_COLOR_BGR})
            .dimensions_text("Expected two-dimensional image")
            .interleave_text("Image is not scanline or pixel interleaved")
            .compression_text("Needs uncompressed image")
            .parts_text("Image has %llu parts; at most %d are taken.")
            .image_depth_text("Input image must be 8 bpp")
            .mask_depth_text(uniform)
            .omega_depth_text(uniform)
            .uniform_text(uniform)
            .line_bytes_text("Line bytes of the input do not hold its pixels");
    if (const int r = opkit::accept(st, ovalframe_formats, *in, rules, op.in); r != 1) return r;
    op.width = int(in->dims[0]);
    op.height = int(in->dims[1]);
    op.image = in->imageParts;
    op.in_masks = in->maskParts;
    op.extra = in->extraParts;
    op.matte = matte != 0;
    op.retain = retain != 0;

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    // Set before lay_out, so that the output offsets include the mask part or leave it out. Input
    // masks are not passed on as they are.
    out->maskParts = op.retain ? 1 : 0;
    unsigned depths[max_parts];
    std::fill(depths, depths + max_parts, 8u);
    if (!opkit::lay_out(*out, depths, std::uint32_t(op.width), in->alignment, op.out))
        return refuse(st, msg::input_format, "Line bytes of the output do not hold its pixels");
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);

    for (unsigned c = 0; c < op.image; ++c) {
        // A short list repeats its last value, and each value keeps its low 8 bits: 200 100 on RGB
        // gives 200, 100, 100, and 300 becomes 44.
        op.fr[c] = fr.empty() ? 40 : std::uint32_t(fr[std::min(int(c), fr.count() - 1)]) & 0xFF;
        op.bg[c] = bg.empty() ? 164 : std::uint32_t(bg[std::min(int(c), bg.count() - 1)]) & 0xFF;
    }
    if (has_thickness && has_fthickness) return refuse(st, msg::arguments, "Can't specify both thickness and fthickness.");
    // The thickness is held as a fraction. Pixels are divided by the width, so 20 on a 1000 pixel
    // wide image gives 0.02 and horizontal semi-axes of 480 and about 460. Above 0.48 the inner
    // semi-axes would turn negative, hence the cap.
    double t = has_fthickness ? fthickness : has_thickness ? double(thickness) / op.width : 0.02;
    t = std::min(t, 0.48);
    // The two masks have opposite senses: outer is 0 inside and 255 outside, inner is 255 inside
    // and 0 outside. The formulas in masks and work depend on that.
    op.outer.set(int(op.height * 0.48), int(op.width * 0.48), op.width, op.height, 0, 255);
    op.inner.set(int((0.48 - t) * op.height), int((0.48 - t) * op.width), op.width, op.height, 255, 0);
    // An image of one row divides by 1 and sits at the start of the ramp.
    op.right_step = 255.0 / (op.height > 1 ? op.height - 1 : 1);
    const std::size_t w = std::size_t(op.width);
    // The rows are written through raw pointers, so each buffer needs a full width before the
    // first line.
    op.outer_m.assign(w, 0);
    op.inner_m.assign(w, 0);
    op.frame_m.assign(w, 0);
    op.back_m.assign(w, 0);
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, 0);
}

}  // namespace

// begin_image is the hook that sets the row counter back between images; the ellipses from init
// are reused.
extern "C" IMGFORGE_API int QEngOvalFrame(QEngArgv argv, QEngState** state) {
    return opkit::run_op<OvalOp>(state, "ovalframe", {begin_image}, [&](OvalOp& op) { return init(op, argv); });
}

namespace {
constexpr int all_interleaves = 15;
}  // namespace

extern const QEngFuncDesc ovalframe_descriptor = opkit::Describe("ovalframe", "QEngOvalFrame", QEngOvalFrame)
                                                     .args(parsed_args)
                                                     .inputs(1)
                                                     .synchronous(false)
                                                     .interleaves(all_interleaves)
                                                     .tests(ovalframe_tests)
                                                     .formats(ovalframe_formats)
                                                     .about("adds a decorative oval frame centered on an image",
                                                            "file://${QE_RELEASE}/doc/xml/qeng/ovalframe.xml")
                                                     .categories(ovalframe_categories);

}  // namespace imgforge::render
