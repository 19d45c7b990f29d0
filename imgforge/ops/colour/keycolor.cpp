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
    bool relative;
    QEngWin win;
    std::uint32_t pixels, next_line;
    unsigned image, parts;
    std::size_t offsets[QENG_HDR_MAX_PARTS];
    std::size_t line_bytes;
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
    const bool all_hues = op.hues.low == -180 && op.hues.high == 180;
    double H = 0;
    if (!all_hues && C != 0) {
        H = std::atan2(y, x) * degrees_per_radian;
        if (!op.hues.holds(H) && !op.hues.holds(H + 360) && !op.hues.holds(H - 360)) return;
    } else if (op.relative) {
        H = std::atan2(y, x) * degrees_per_radian;
    }
    const double h = (op.relative ? H + op.hue : op.hue) * radians_per_degree;
    const double c = op.relative ? C * op.chroma : op.chroma;
    const double Yn = Y + op.brightness;
    const double a = c * std::cos(h), d = c * std::sin(h);
    r = sample(Yn + 1.432 * a + 0.125 * d);
    g = sample(Yn - 0.568 * a + 0.125 * d);
    b = sample(Yn + 0.432 * a - 1.875 * d);
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    KeyColorOp& op = op_of(b);
    const std::uint32_t line = op.next_line++;
    if (in != out) std::memcpy(out, in, op.line_bytes);
    const std::uint32_t y0 = std::uint32_t(op.win.y);
    if (line < y0 || line - y0 >= std::uint32_t(op.win.height)) return 1;
    unsigned char* R = out + op.offsets[0];
    unsigned char* G = out + op.offsets[1];
    unsigned char* B = out + op.offsets[2];
    const std::uint32_t x0 = std::uint32_t(op.win.x), x1 = x0 + std::uint32_t(op.win.width);
    for (std::uint32_t x = x0; x < x1 && x < op.pixels; ++x) key_pixel(op, R[x], G[x], B[x]);
    return 1;
}

const char* const keycolor_args[] = {"hue:f",        "min_hue:f",        "max_hue:f",        "chroma:f",
                                     "min_chroma:f", "max_chroma:f",     "brightness:f",     "min_brightness:f",
                                     "max_brightness:f", "relative:",    "window:wi",        "fwindow:wf",
                                     nullptr};
// What the init point reads: the descriptor's arguments, a text it keeps unused, and the input.
const char* const keycolor_parsed[] = {"hue:f",        "min_hue:f",        "max_hue:f",        "chroma:f",
                                       "min_chroma:f", "max_chroma:f",     "brightness:f",     "min_brightness:f",
                                       "max_brightness:f", "relative:",    "user:s",           "window:wi",
                                       "fwindow:wf",   "input:h",          nullptr};
const char* const keycolor_formats[] = {"photometry(rgbLinear) interleave(scanline) ", nullptr};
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

    if (count_headers(has_input ? input : nullptr) != 1)
        return fail(st, msg::headers, -1, "Requires only one input header.");
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];
    if (w.has_window && w.has_fwindow) return fail(st, msg::allocation, -1, "Cannot specify both window and fwidow.");
    op.image = in->imageParts;
    op.parts = in->imageParts + in->maskParts + in->extraParts;
    if (op.image < 3 || op.parts > QENG_HDR_MAX_PARTS || in->dimCount < 2)
        return fail(st, msg::input_format, -1, "Image must have three image parts (red, green and blue)");
    // Samples are taken as 0 to 255: other depths would be clipped.
    for (unsigned p = 0; p < op.image; ++p)
        if (in->bitsPerSample[p] != 8) return fail(st, msg::input_format, -1, "Image parts must be 8 bits per sample");
    if (in->compression != 0) return fail(st, msg::input_format, -1, "Needs uncompressed image");
    if (in->interleave != QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1, "Image is not in scanline interleave format");
    op.pixels = in->dims[0];
    for (unsigned p = 0; p < op.parts; ++p) {
        if (p < op.image && in->bytesPerLine[p] < op.pixels)
            return fail(st, msg::input_format, -1, "Line bytes of the input do not hold its pixels");
        op.offsets[p] = op.line_bytes;
        op.line_bytes += in->bytesPerLine[p];
    }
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
