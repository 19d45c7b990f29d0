// The bqscale operation: four-tap cubic B-spline scale of 8-bit images, in scanline or
// pixel interleave. Exports the init point QEngBQScale.
//
// The uniform cubic B-spline never weighs a tap below 0, so it smooths rather than
// sharpens, and an output sample that falls on a source sample is a smoothed copy of it.
// Every bin of the position between source samples owns one table per tap (offsets -1,
// 0, 1 and 2), so an output sample is four table reads, three additions and a limit at
// 255. Extra (omega) parts are carried from the nearest column and row. The scaling
// itself is the tap engine's (tapscale.h).
#include <cmath>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/geometry/scaling.h"
#include "ops/geometry/tapscale.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge {
namespace bqscale {
namespace {

using tapscale::TapScaleOp;

constexpr const char* op_name = "QEngBQScale";

const char* const bqscale_args[] = {
    "factor:f", "afactor:ff", "window:ii", "awindow:ii", "greaterthan:", "lessthan:", "bins:i", "input:h", nullptr};
const char* const bqscale_formats[] = {
    "image(8) mask(8) omega(8) interleave(pixel,scanline) uniform(image+mask+omega) photometry(*) pad(*)", nullptr};
const int bqscale_depths[] = {8, -1};
const char* const bqscale_categories[] = {"transformer", nullptr};

const opkit::InputRules bqscale_refusals =
    opkit::InputRules()
        .type_text(scaling::raster_header_types, "Expected two-dimensional image")
        .compression_text("Image must be uncompressed")
        .interleave_text("Image is not in scanline or pixel interleave format")
        .parts_text("Image must have 1 to 36 parts")
        .image_depth_text("Image must be 8 bpp")
        .uniform_text("All bit depths must be the same")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

double cube_plus(double u) { return u > 0 ? u * u * u : 0; }

// The uniform cubic B-spline.
double beta(double x) {
    return (cube_plus(x + 2) - 4 * cube_plus(x + 1) + 6 * cube_plus(x) - 4 * cube_plus(x - 1)) / 6;
}

int init(TapScaleOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    st->flags |= scaling::state_takes_offers;
    tapscale::Geometry g{};
    scaling::SizeArgs& a = g.size;
    int has_bins = 0, bins = 0, has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, bqscale_args,
                          {{&a.has_factor, &a.factor},
                           {&a.has_afactor, &a.fx, &a.fy},
                           {&a.has_window, &a.window[0], &a.window[1]},
                           {&a.has_awindow, &a.awindow[0], &a.awindow[1]},
                           {&a.greater},
                           {&a.less},
                           {&has_bins, &bins},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing the argument vector");
    unsigned b = 0;
    const QEngHeaderStruct* checked = tapscale::check_request(
        op, has_bins, bins, has_input, input, {8}, "Image must be 8 bpp", bqscale_formats, bqscale_refusals, &b);
    if (checked == nullptr) return -1;
    const QEngHeaderStruct& in = *checked;

    g.taps = 4;
    g.before = 1;
    g.bins = b;
    g.interp = in.imageParts + in.maskParts;
    return tapscale::set_up_and_build(op, in, g, [&] {
        for (unsigned i = 0; i < g.bins; ++i) {
            const double t = double(i) / g.bins;
            for (int k = -1; k <= 2; ++k) {
                const double w = beta(k - t);
                std::uint8_t* tab = tapscale::table(op, i, static_cast<unsigned>(k + 1));
                for (unsigned v = 0; v < 256; ++v) tab[v] = static_cast<std::uint8_t>(std::trunc(v * w + 0.5));
            }
        }
    });
}

}  // namespace
}  // namespace bqscale

extern "C" IMGFORGE_API int QEngBQScale(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<tapscale::TapScaleOp>(state, nullptr,
                                                     [&](tapscale::TapScaleOp& op) { return bqscale::init(op, argv); });
}

namespace bqscale {
extern const QEngFuncDesc descriptor = opkit::Describe("bqscale", "QEngBQScale", QEngBQScale)
                                           .args(bqscale_args)
                                           .bit_depths(bqscale_depths)
                                           .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
                                           .formats(bqscale_formats)
                                           .about("optimized bi-cubic interpolated scale", "")
                                           .categories(bqscale_categories);
}  // namespace bqscale
}  // namespace imgforge
