// keycolor: picks the pixels of an RGB image whose brightness, chroma and hue fall inside
// given ranges and gives them a new hue and chroma (set outright, or rotated and scaled)
// and a brightness offset, inside an optional window. Exports the init point QEngKeycolor.
//
// The colour model is an opponent one of the operation's own: brightness Y and two colour
// differences, red-green x and yellow-blue y, whose polar angle is the hue and radius the
// chroma. Samples are read as 0 to 255, so the image parts must be 8-bit; mask and extra
// parts pass unchanged.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/maps.h"
#include "ops/colour/rgb8.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::colour_ops {
namespace {

constexpr double degrees_per_radian = 57.29577951308232;
constexpr double radians_per_degree = 0.017453292519943295;

struct Range {
    double low, high;
    bool holds(double v) const { return low <= v && v <= high; }
};

struct KeyColorOp {
    opkit::OpHead head;
    double hue, chroma, brightness;
    Range hues, chromas, brightnesses;
    bool relative, all_hues;
    double set_a, set_d;  // absolute mode: the colour differences every selected pixel takes
    QEngWin win;
    Rgb8Lines lines;
    std::uint32_t next_line;
};

KeyColorOp& op_of(QEBase* b) { return opkit::op_of<KeyColorOp>(b); }

// Rounded by adding a half and truncating, as the colour model's way back does, then held
// to a sample's range.
unsigned char sample(double v) {
    const double r = std::trunc(v + 0.5);
    return static_cast<unsigned char>(std::clamp(r, 0.0, 255.0));
}

void key_pixel(const KeyColorOp& op, unsigned char& r, unsigned char& g, unsigned char& b) {
    const double R = r, G = g, B = b;
    const double Y = 0.253 * R + 0.684 * G + 0.063 * B;
    const double x = (R - G) / 2, y = (R + G) / 4 - B / 2;
    const double C = std::sqrt(x * x + y * y);
    if (!op.brightnesses.holds(Y) || !op.chromas.holds(C)) return;
    double H = 0;
    if (!op.all_hues && C != 0) {
        H = std::atan2(y, x) * degrees_per_radian;
        if (!op.hues.holds(H) && !op.hues.holds(H + 360) && !op.hues.holds(H - 360)) return;
    } else if (op.relative) {
        H = std::atan2(y, x) * degrees_per_radian;
    }
    double a = op.set_a, d = op.set_d;
    if (op.relative) {
        const double h = (H + op.hue) * radians_per_degree, c = C * op.chroma;
        a = c * std::cos(h);
        d = c * std::sin(h);
    }
    const double Yn = Y + op.brightness;
    r = sample(Yn + 1.432 * a + 0.125 * d);
    g = sample(Yn - 0.568 * a + 0.125 * d);
    b = sample(Yn + 0.432 * a - 1.875 * d);
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    KeyColorOp& op = op_of(b);
    const std::uint32_t line = op.next_line++;
    if (in != out) std::memcpy(out, in, op.lines.line_bytes);
    const std::uint32_t y0 = std::uint32_t(op.win.y);
    if (line < y0 || line - y0 >= std::uint32_t(op.win.height)) return 1;
    unsigned char* R = out + op.lines.offsets[0];
    unsigned char* G = out + op.lines.offsets[1];
    unsigned char* B = out + op.lines.offsets[2];
    const std::uint32_t x0 = std::uint32_t(op.win.x), x1 = x0 + std::uint32_t(op.win.width);
    for (std::uint32_t x = x0; x < x1 && x < op.lines.pixels; ++x) key_pixel(op, R[x], G[x], B[x]);
    return 1;
}

const char* const keycolor_args[] = {"hue:f",        "min_hue:f",        "max_hue:f",        "chroma:f",
                                     "min_chroma:f", "max_chroma:f",     "brightness:f",     "min_brightness:f",
                                     "max_brightness:f", "relative:",    "window:wi",        "fwindow:wf",
                                     "input:h",      nullptr};
// What the init point reads: the descriptor's arguments and a text it keeps unused.
const char* const keycolor_parsed[] = {"hue:f",        "min_hue:f",        "max_hue:f",        "chroma:f",
                                       "min_chroma:f", "max_chroma:f",     "brightness:f",     "min_brightness:f",
                                       "max_brightness:f", "relative:",    "user:s",           "window:wi",
                                       "fwindow:wf",   "input:h",          nullptr};
// 8-bit parts only, as the init takes them: automatic formatting narrows a 16-bit page.
const char* const keycolor_formats[] = {"photometry(rgbLinear) image(8) interleave(scanline) ", nullptr};
const char* const keycolor_categories[] = {"transformer", nullptr};

int init(KeyColorOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    double hue = 0, min_hue = -180, max_hue = 180, chroma = 0, min_chroma = 0, max_chroma = 142, brightness = 0,
           min_brightness = 0, max_brightness = 255;
    int has[10] = {}, relative = 0, has_user = 0, has_input = 0;
    opkit::Text user;
    opkit::WindowArgs w;
    void* input = nullptr;
    if (opkit::parse_args(argv, keycolor_parsed,
                          {{&has[0], &hue},
                           {&has[1], &min_hue},
                           {&has[2], &max_hue},
                           {&has[3], &chroma},
                           {&has[4], &min_chroma},
                           {&has[5], &max_chroma},
                           {&has[6], &brightness},
                           {&has[7], &min_brightness},
                           {&has[8], &max_brightness},
                           {&relative},
                           {&has_user, &user},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&has_input, &input}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing arguments.");
    op.hue = hue;
    op.chroma = chroma;
    op.brightness = brightness;
    op.hues = {min_hue, max_hue};
    op.chromas = {min_chroma, max_chroma};
    op.brightnesses = {min_brightness, max_brightness};
    op.relative = relative != 0;
    op.all_hues = min_hue == -180 && max_hue == 180;
    op.set_a = chroma * std::cos(hue * radians_per_degree);
    op.set_d = chroma * std::sin(hue * radians_per_degree);

    if (count_headers(has_input ? input : nullptr) != 1)
        return fail(st, msg::headers, -1, "Requires only one input header.");
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];
    if (w.has_window && w.has_fwindow) return fail(st, msg::allocation, -1, "Cannot specify both window and fwidow.");
    if (const int r = accept_rgb8(st, *in, op.lines); r != 1) return r;
    if (const int r = opkit::resolve_window(st, "", w, int(in->dims[0]), int(in->dims[1]), false, *in, op.win); r != 1)
        return r;
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return fail(st, msg::allocation, -1, "Error copying input header.");
    op.next_line = 0;
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngKeycolor(QEngArgv argv, QEngState** state) {
    return opkit::run_op<KeyColorOp>(state, "keycolor", {}, [&](KeyColorOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc keycolor_descriptor =
    opkit::Describe("keycolor", "QEngKeycolor", QEngKeycolor)
        .args(keycolor_args)
        .synchronous(false)
        .interleaves(0xf)
        .formats(keycolor_formats)
        .about("Modifies the color of input image pixels by setting the hue and chroma to the values specified", nullptr)
        .categories(keycolor_categories);

}  // namespace imgforge::colour_ops
