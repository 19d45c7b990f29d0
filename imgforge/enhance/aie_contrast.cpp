// The enhancement analysis's contrast curve: a partial histogram equalisation of the grey
// plane, from the whole image or from the tiles whose histograms are spread enough, its
// strength following how peaked the histogram is and how confident the other analyses are.
#include <algorithm>
#include <cmath>

#include "core/messages.h"
#include "enhance/aie_analysis.h"
#include "enhance/aie_lce.h"
#include "enhance/contrast.h"

namespace imgforge::enhance {
bool Contrast::init(const ParamSets& p, const Switches& on, const LoadNames& load, int n, int width, int height,
                    AieError& err) {
    // A grid below one tile divides by zero; one beyond the image sizes tables for nothing.
    const std::vector<int> region = p.ints("contrast_region", {4, 4});
    image_width = width;
    const int cols = std::clamp(region[0], 1, std::max(1, width));
    const int rows = std::clamp(region[1], 1, std::max(1, height));
    tile_w = (width + cols - 1) / cols;
    tile_h = (height + rows - 1) / rows;
    set.read(p);
    regions.rescale_by_factor = true;
    regions.levels_by_factor = false;
    regions.reset(cols, rows, p.reals("contrast_weights", 1.0, cols * rows));
    curve = identity_curve(n);
    if (on.contrast && !load.contrast.empty()) {
        std::vector<Curve> c;
        if (read_override_curves(load.contrast.c_str(), 1, n, c) != 1) {
            err.text = msg_text(msg::file_open, "AIEInfo: Can't open contrast override file\n");
            return false;
        }
        curve_override = std::move(c[0]);
        curve_override_on = true;
    }
    return true;
}

void Contrast::take_row(const Row& row, const Switches& on) {
    if (!on.contrast) return;
    ContrastHist* line = &regions.hist[std::size_t(regions.cols) * std::size_t(row.y / tile_h)];
    // Tile by tile across the line (x / tile_w is the tile); the whole image's histogram is
    // their sum, taken once all lines are in.
    for (int x0 = 0, t = 0; x0 < row.width; x0 += tile_w, ++t) {
        ContrastHist& tile = line[t];
        const int x1 = std::min(row.width, x0 + tile_w);
        for (int x = x0; x < x1; ++x)
            if (row.counts(x)) ++tile[row.grey[x]];
    }
}

// Each tile's histogram moved through its local curve (the tile curve over it, after
// exposure); the whole image's histogram becomes their sum.
void Contrast::remap_through(const LocalContrast& lce, const Exposure& exposure, int n) {
    const std::size_t s = std::size_t(n) / 256;
    const Curve ident = identity_curve(n);
    const Curve& inner = exposure.curve.size() == std::size_t(n) ? exposure.curve : ident;
    std::vector<Curve> local(std::size_t(lce.h) * std::size_t(lce.v));
    for (int r = 0; r < lce.h; ++r)
        for (int c = 0; c < lce.v; ++c) local[std::size_t(r * lce.v + c)] = compose_curve(inner, lce.tile(c, r));
    const int cols = regions.cols, rows = regions.rows;
    regions.h.fill(0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const std::size_t lc = std::size_t(std::int64_t(c) * lce.v / cols), lr = std::size_t(std::int64_t(r) * lce.h / rows);
            const Curve& through = local[lr * std::size_t(lce.v) + lc];
            ContrastHist& tile = regions.hist[std::size_t(r) * std::size_t(cols) + std::size_t(c)];
            ContrastHist moved{};
            for (std::size_t l = 0; l < 256; ++l) {
                const std::size_t to = std::size_t(std::clamp(through[l * s], 0, n - 1)) / s;
                moved[to] += tile[l];
                regions.h[to] += tile[l];
            }
            tile = moved;
        }
}

void Contrast::analyse(const Switches& on, const Edge& edge, const Exposure& exposure, const Colour& colour,
                       bool colour_image, const LocalContrast* lce, int n, const AieLog& log) {
    if (!on.contrast) return;
    regions.h.fill(0);
    for (const ContrastHist& tile : regions.hist)
        for (std::size_t i = 0; i < 256; ++i) regions.h[i] += tile[i];
    curve = identity_curve(n);
    if (edge.index >= 250) {
        if (colour_image && colour.colours_found < set.color_check) {
            log("Too few colors, expected at least %d found %d, skipping analysis.\n", set.color_check,
                colour.colours_found);
            return;
        }
        if (!colour_image && colour.greys_found < set.gray_check) {
            log("Too few gray values, expected at least %d found %d, skipping analysis.\n", set.gray_check,
                colour.greys_found);
            return;
        }
    }
    if (lce != nullptr) remap_through(*lce, exposure, n);
    const int range = exposure.high100 - exposure.low100 + 1;
    const int votes = (range > 230) + (range > 250) + (edge.index > 210) + (colour.white_off <= 0.01) +
                      (colour.black_off <= 0.01);
    const auto tile_of = [&](const std::array<int, 2>& at) {
        return regions.region_of(at[0], at[1], tile_w, tile_h, image_width);
    };
    const double p = regions.decide(set, tile_of(colour.white_at), tile_of(colour.black_at), votes,
                                    [&](const char* text) { log("%s", text); });
    // Spread over the table, moved through exposure (when local contrast did not already),
    // folded back to 256 bins.
    const std::size_t size = std::size_t(n), s = size / 256;
    std::vector<std::int64_t> spread(size, 0), moved;
    for (std::size_t i = 0; i < 256; ++i) spread[s * i] += regions.h[i];
    if (lce == nullptr && exposure.curve.size() == size) {
        moved.assign(size, 0);
        for (std::size_t j = 0; j < size; ++j)
            moved[std::size_t(std::clamp(exposure.curve[j], 0, n - 1))] += spread[j];
        spread.swap(moved);
    }
    ContrastHist w{};
    for (std::size_t i = 0; i < 256; ++i)
        for (std::size_t k = 0; k < s; ++k) w[i] += spread[s * i + k];
    ContrastHist levels;
    // Nothing beyond the first bin was counted: nothing to spread, the identity stays.
    if (regions.equalise(set, w, p, false, [&](const char* text) { log("%s", text); }, levels))
        for (std::size_t i = 0; i < 256; ++i)
            for (std::size_t k = 0; k < s; ++k) curve[s * i + k] = int(std::int64_t(s) * levels[i]);
    if (curve_override_on) {
        log("Overriding contrast table\n");
        curve = curve_override;
    }
}

}  // namespace imgforge::enhance
