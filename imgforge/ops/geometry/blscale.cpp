// The blscale operation: two-tap interpolating scale of images of 1, 2, 4 or 8 bits per
// sample to 8 bits per sample, in scanline or pixel interleave. Exports the init point
// QEngBLScale.
//
// Every bin of the position between two source samples owns two tables, A[v] = the
// rounded share of v that the bin's weight gives the first (left or upper) sample and
// B[v] = v - A[v], so one output sample is A[first] + B[second]: flat stays flat for
// every weight within 0 .. 1. The weight shapes (linear, cosine, sharp, soft, average,
// the resolution-conversion shape and user weights) only change how the tables are
// filled; one set serves both directions. The scaling itself is the tap engine's
// (tapscale.h).
#include <algorithm>
#include <cmath>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/geometry/scaling.h"
#include "ops/geometry/tapscale.h"
#include "ops/geometry/weightfile.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge {
namespace blscale {
namespace {

using tapscale::TapScaleOp;

constexpr const char* op_name = "QEngBLScale";
constexpr double pi_approx = 3.141592653;  // the weight shapes' own value of pi

const char* const blscale_args[] = {
    "factor:f", "afactor:ff", "window:ii", "awindow:ii", "greaterthan:", "lessthan:", "bins:i",  "omega:", "cosine:",
    "sharp:",   "soft:",      "linear:",   "average:",   "wizard:s",     "rescon:",   "input:h", nullptr};
const char* const blscale_formats[] = {
    "image(1,2,4,8) mask(1,2,4,8) omega(1,2,4,8) uniform(image+mask+omega) interleave(pixel,scanline) photometry(*) "
    "pad(*)",
    nullptr};
const int blscale_depths[] = {1, 2, 4, 8, -1};
const char* const blscale_categories[] = {"transformer", nullptr};

const opkit::InputRules blscale_refusals =
    opkit::InputRules()
        .type_text(scaling::raster_header_types, "Expected two-dimensional image")
        .compression_text("Image must be uncompressed")
        .interleave_text("Image is not in scanline or pixel interleave format")
        .parts_text("Image must have 1 to 36 parts")
        .image_depth_text("Image must be 1,2,4 or 8 bpp")
        .uniform_text("All bit depths must be the same")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

enum class Shape { linear, cosine, soft, sharp, rescon, user, average };

// The weight of the first sample in bin i of b; rescon_s is the output width over the
// input width, user the file's weights in units of 1/1024.
double weight(Shape shape, unsigned i, unsigned b, double rescon_s, const int* user) {
    const unsigned half = b / 2;
    const double x = i, e = b;
    switch (shape) {
        case Shape::cosine:
            return i <= half ? 0.5 + 0.5 * std::cos(pi_approx * x / e)
                             : 1 - (0.5 + 0.5 * std::cos(pi_approx * (e - x) / e));
        case Shape::soft: {
            const double c = half;
            return i <= half ? 0.5 + 0.5 * std::pow(1 - x / c, 1.65)
                             : 1 - (0.5 + 0.5 * std::pow(1 - (e - x) / c, 1.65));
        }
        case Shape::sharp:
            return i <= half ? 0.5 + 0.5 * std::sqrt(std::cos(pi_approx * x / e))
                             : 1 - (0.5 + 0.5 * std::sqrt(std::cos(pi_approx * (e - x) / e)));
        case Shape::rescon: {
            const auto f = [&](double d) { return std::clamp((1 + rescon_s) / 2 - rescon_s * d / e, 0.0, 1.0); };
            return i <= half ? f(x) : 1 - f(e - x);
        }
        case Shape::user:
            return user[i] / 1024.0;
        case Shape::average:
            return 0.5;
        case Shape::linear:
            break;
    }
    return 1 - x / e;
}

int init(TapScaleOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    st->flags |= scaling::state_takes_offers;
    tapscale::Geometry g{};
    scaling::SizeArgs& a = g.size;
    int has_bins = 0, bins = 0, omega = 0, cosine = 0, sharp = 0, soft = 0, linear = 0, average = 0;
    int has_wizard = 0, rescon = 0, has_input = 0;
    opkit::Text wizard;
    void* input = nullptr;
    if (opkit::parse_args(argv, blscale_args,
                          {{&a.has_factor, &a.factor},
                           {&a.has_afactor, &a.fx, &a.fy},
                           {&a.has_window, &a.window[0], &a.window[1]},
                           {&a.has_awindow, &a.awindow[0], &a.awindow[1]},
                           {&a.greater},
                           {&a.less},
                           {&has_bins, &bins},
                           {&omega},
                           {&cosine},
                           {&sharp},
                           {&soft},
                           {&linear},
                           {&average},
                           {&has_wizard, &wizard},
                           {&rescon},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing the argument vector");
    unsigned b = 0;
    const QEngHeaderStruct* checked =
        tapscale::check_request(op, has_bins, bins, has_input, input, {1, 2, 4, 8}, "Image must be 1,2,4 or 8 bpp",
                                blscale_formats, blscale_refusals, &b);
    if (checked == nullptr) return -1;
    const QEngHeaderStruct& in = *checked;

    const Shape shape = cosine       ? Shape::cosine
                        : soft       ? Shape::soft
                        : sharp      ? Shape::sharp
                        : rescon     ? Shape::rescon
                        : has_wizard ? Shape::user
                        : average    ? Shape::average
                                     : Shape::linear;
    int user[tapscale::max_bins] = {};
    if (shape == Shape::user) {
        const char* path = wizard.get() != nullptr ? wizard.get() : "";
        const auto read = weightfile::read(path, b);
        if (!read) return fail(st, msg::file_open, -1, "unable to open %s\n", path);
        // One weight a bin, from bin 0, where the first sample stands alone.
        if (read->count != b)
            return fail(st, msg::arguments, -1, "requires <%u> values, got <%zu> from file\n", b, read->count);
        // A weight past 1.0 would wrap the tables' bytes.
        if (read->out_of_range)
            return fail(st, msg::arguments, -1, "user weights must lie within 0 to %d in %s\n", weightfile::max_weight,
                        path);
        std::copy(read->values.begin(), read->values.end(), user);
    }

    g.taps = 2;
    g.before = 0;
    g.bins = b;
    g.interp = in.imageParts + in.maskParts + (omega ? in.extraParts : 0);
    return tapscale::set_up_and_build(op, in, g, [&] {
        const double s = double(op.out_w) / op.width;
        for (unsigned i = 0; i < b; ++i) {
            const double w = weight(shape, i, b, s, user);
            std::uint8_t* A = tapscale::table(op, i, 0);
            std::uint8_t* B = tapscale::table(op, i, 1);
            for (unsigned v = 0; v < 256; ++v) {
                A[v] = static_cast<std::uint8_t>(std::trunc(w * v + 0.5));
                B[v] = static_cast<std::uint8_t>(v - A[v]);
            }
        }
    });
}

}  // namespace
}  // namespace blscale

extern "C" IMGFORGE_API int QEngBLScale(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<tapscale::TapScaleOp>(state, nullptr,
                                                     [&](tapscale::TapScaleOp& op) { return blscale::init(op, argv); });
}

namespace blscale {
extern const QEngFuncDesc descriptor = opkit::Describe("blscale", "QEngBLScale", QEngBLScale)
                                           .args(blscale_args)
                                           .bit_depths(blscale_depths)
                                           .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
                                           .formats(blscale_formats)
                                           .about("optimized bi-linear interpolated scale", "")
                                           .categories(blscale_categories);
}  // namespace blscale
}  // namespace imgforge
