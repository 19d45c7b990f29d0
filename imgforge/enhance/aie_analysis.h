// The analyses of the automatic enhancement analysis over the planes of one held image:
// edge, exposure, colour balance and saturation, and the composition of the final curves.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "enhance/aie_params.h"
#include "enhance/contrast.h"

namespace imgforge::enhance {

using Curve = std::vector<int>;

Curve identity_curve(int n);
// b(a(x)): the inner curve a applies first; entries of a outside b read b's ends.
Curve compose_curve(const Curve& a, const Curve& b);
// The curve through knots of increasing x (the first at x 0): (last x) + 1 entries, each
// knot's x its y, between knots stepping from the first y by the slope, rounded; a knot
// whose x repeats the one before is skipped.
Curve aieBuildKnotCurve(const std::vector<std::array<int, 2>>& knots);

// One line of the image as the analyses take it, in order: its grey (or luminance)
// values, for a colour image its red, green and blue samples, and its mask when there is
// one (only pixels whose mask is 255 count); with the line before it from the second on.
struct Row {
    int width = 0;
    int y = 0;
    std::size_t pixels = 0;  // of the whole image
    const std::uint8_t* grey = nullptr;
    const std::uint8_t* prev_grey = nullptr;  // null on the first line
    const std::uint8_t* rgb = nullptr;        // colour images
    const std::uint8_t* mask = nullptr;       // null without a mask
    const std::uint8_t* prev_mask = nullptr;
    bool counts(int x) const { return mask == nullptr || mask[x] == 255; }
};

// Luminance of an 8-bit colour, trunc(0.252939 r + 0.684458 g + 0.062603 b) in double up
// to 255: the three products are held for every level, so that a line's luminance takes
// three loads where it would take three conversions and products, the sum in that order.
struct LuminanceTerms {
    double r[256], g[256], b[256];
    LuminanceTerms() {
        for (int v = 0; v < 256; ++v) {
            r[v] = 0.252939 * v;
            g[v] = 0.684458 * v;
            b[v] = 0.062603 * v;
        }
    }
    int operator()(int rv, int gv, int bv) const {
        const int y = int(r[rv] + g[gv] + b[bv]);
        return y > 255 ? 255 : y;
    }
};

// Analysis switches and the names of the "load" files, by analysis.
struct Switches {
    bool edge = true, exposure = true, colorbalance = true, saturation = true, contrast = true,
         localcontrast = true;
};
struct LoadNames {
    std::string edge, exposure, colorbalance, saturation, contrast, final_curves;
};

// A failure text of an analysis, recorded by the operation as it stands.
struct AieError {
    std::string text;
    bool out_of_memory = false;
};

class LocalContrast;

struct Edge {
    int lut_offset = 0, min_define = 100, max_define = 255;
    double multiplier = 1.0, offset = 0.0, min_edge = 1.0, max_edge = 3.0;
    std::string symmetry = "asymmetric", phantom = "phantom";
    std::array<double, 256> table{};
    bool override_on = false;
    double override_value = 0.0;
    // results
    int index = 0;
    double factor = 1.0;

    // Settings, sharp table and override; false with err set when the sharp file fails.
    bool init(const ParamSets& p, const Switches& on, const LoadNames& load, AieError& err);
    int steepest = 0;  // the strongest step between neighbours met so far
    void take_row(const Row& row, const Switches& on);
    void analyse(const Switches& on, const AieLog& log);
};

// The built-in sharp table: 3.75 falling to 1.0 at 220, then 1.0.
std::array<double, 256> builtin_sharp_table();

struct Exposure {
    std::vector<int> range90{25, 230}, range100{25, 230};
    std::vector<double> gamma90_limits{0.5, 2.0}, gamma100_limits{0.5, 2.0}, confidence_range{0.5, 0.5},
        confidence90{0.5, 0.5, 0.5}, confidence100{0.5, 0.5, 0.5};
    double multiplier = 1.0;
    bool setting_on = false, setting_mirror = false;
    double setting_gamma = 5.0;
    bool curve_override_on = false;
    Curve curve_override;
    // results
    int low90 = 0, high90 = 0, low100 = 0, high100 = 0;
    int status90 = 0, status100 = 0;
    double gamma90 = 1.0, gamma100 = 1.0, suggested = 1.0;
    bool mirror = false;
    Curve curve;

    // false with err set when the override file fails.
    std::array<long long, 256> hist{};

    bool init(const ParamSets& p, const LoadNames& load, int n, AieError& err);
    void take_row(const Row& row, const Switches& on);
    void analyse(const Switches& on, const AieLog& log);
};

struct Colour {
    int color_check = 128, gray_check = 64;
    double max_gray_off = 0.5, max_white_off = 0.5, max_black_off = 0.5, black_off_mult = 2.0,
           white_off_mult = 2.0;
    std::string mode = "Ya";
    double sat_min = 0.0, sat_max = 2.0, sat_point = 0.8, sat_offset = 0.0, sat_multiplier = 1.0;
    std::vector<int> sat_white{255, 255, 255}, sat_black{0, 0, 0};
    bool sat_override_on = false;
    double sat_override = 1.0;
    bool curve_override_on = false;
    std::vector<Curve> curve_override;
    // results
    int colours_found = 0, greys_found = 0;
    std::array<int, 3> white{255, 255, 255}, black{0, 0, 0};
    std::array<int, 2> white_at{0, 0}, black_at{0, 0};
    bool white_found = false;
    double gray_off = 0.0, white_off = 0.0, black_off = 0.0;
    std::array<double, 3> ya{1, 1, 1}, yw{1, 1, 1};
    double sat_ratio = 0.0, saturation = 0.0;
    std::vector<Curve> curves;  // red, green, blue; empty until made

    // what the pixels gave so far
    int white_cand = 0, black_cand = 255;
    std::array<long long, 3> sum{};
    std::array<double, 3> log_sum{};
    std::array<std::array<long long, 256>, 3> channel_hist{};
    long long count = 0;
    int sat_num = 0, sat_den = 1;  // the largest saturation ratio met, as a fraction
    std::vector<std::uint32_t> seen;  // open addressing over the distinct colours met
    std::array<bool, 256> seen_grey{};
    bool colour_image = false;

    bool init(const ParamSets& p, const Switches& on, const LoadNames& load, int n, AieError& err);
    void take_row(const Row& row, const Switches& on);
    void analyse(const Switches& on, const Exposure& exposure, int n, const AieLog& log);
};

// The contrast curve: a partial equalisation of the grey histogram over a grid of tiles.
struct Contrast {
    int tile_w = 1, tile_h = 1, image_width = 0;
    ContrastSettings set;
    bool curve_override_on = false;
    Curve curve_override;
    ContrastRegions regions;  // the tiles
    Curve curve;

    // false with err set when the override file fails.
    bool init(const ParamSets& p, const Switches& on, const LoadNames& load, int n, int width, int height,
              AieError& err);
    // Pixels count in their tile and in the whole image's histogram.
    void take_row(const Row& row, const Switches& on);
    // lce: the local contrast step when it performed; its tile curves after exposure then
    // remap the tiles into the whole image's histogram in place of the direct count.
    void analyse(const Switches& on, const Edge& edge, const Exposure& exposure, const Colour& colour,
                 bool colour_image, const LocalContrast* lce, int n, const AieLog& log);

private:
    void remap_through(const LocalContrast& lce, const Exposure& exposure, int n);
};

// The final red, green and blue curves: the final override when named, else colour balance
// (a colour image of exactly three parts), then exposure, then contrast, each when enabled;
// when local contrast performed (lce not null), exposure and contrast go into its tile
// curves instead. false with err set when the final override file fails.
bool compose_final(const Switches& on, const LoadNames& load, int parts, const Colour& colour,
                   const Exposure& exposure, const Contrast& contrast, LocalContrast* lce, int n,
                   const AieLog& log, std::vector<Curve>& final_curves, AieError& err);

}  // namespace imgforge::enhance
