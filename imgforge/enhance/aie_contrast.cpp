// The enhancement analysis's contrast curve: a partial histogram equalisation of the grey
// plane, from the whole image or from the tiles whose histograms are spread enough, its
// strength following how peaked the histogram is and how confident the other analyses are.
#include <algorithm>
#include <cmath>

#include "enhance/aie_analysis.h"
#include "enhance/aie_lce.h"
#include "enhance/contrast.h"

namespace imgforge::enhance {
namespace {

enum Class { rejected = 0, valid = 1, white_tile = 2, black_tile = 3 };

}  // namespace

bool Contrast::init(const ParamSets& p, const Switches& on, const LoadNames& load, int n, int width, int height,
                    AieError& err) {
    // A grid below one tile divides by zero; one beyond the image sizes tables for nothing.
    const std::vector<int> region = p.ints("contrast_region", {4, 4});
    image_width = width;
    cols = std::clamp(region[0], 1, std::max(1, width));
    rows = std::clamp(region[1], 1, std::max(1, height));
    tile_w = (width + cols - 1) / cols;
    tile_h = (height + rows - 1) / rows;
    const std::size_t count = std::size_t(cols) * std::size_t(rows);
    weights = p.reals("contrast_weights", 1.0, int(count));
    average = p.integer("contrast_average", 10, 0, 2147483647);
    min_valid = p.integer("contrast_min_valid", 3, 0, 2147483647);
    color_check = p.integer("colorbalance_color_check", 128, 0, 2147483647);
    gray_check = p.integer("colorbalance_gray_check", 64, 0, 2147483647);
    confidence = p.integer("confidence", 3, 0, 2147483647);
    confidence_power = p.real("contrast_confidence_power", 0.0);
    white_weight = p.real("colorbalance_white_weight", 1.0);
    black_weight = p.real("colorbalance_black_weight", 1.0);
    variance = p.real("contrast_variance", 2.0);
    power = p.real("contrast_power", 0.2);
    power1 = p.real("contrast_power1", 0.2);
    power2 = p.real("contrast_power2", 0.1);
    power3 = p.real("contrast_power3", 0.0);
    max_variance = p.real("contrast_max_variance", 50.0);
    max_variance1 = p.real("contrast_max_variance1", 100.0);
    max_variance2 = p.real("contrast_max_variance2", 200.0);
    factor3 = p.real("contrast_factor3", 1.0);
    multiplier = p.real("contrast_power_multiplier", 1.0);
    offset = p.real("contrast_power_offset", 0.0);
    tiles.assign(count, Hist{});
    tile_variance.assign(count, 0.0);
    tile_class.assign(count, rejected);
    global.fill(0);
    curve = identity_curve(n);
    if (on.contrast && !load.contrast.empty()) {
        std::vector<Curve> c;
        if (read_override_curves(load.contrast.c_str(), 1, n, c) != 1) {
            err.text = "QE-05: AIEInfo: Can't open contrast override file\n";
            return false;
        }
        curve_override = std::move(c[0]);
        curve_override_on = true;
    }
    return true;
}

void Contrast::take_row(const Row& row, const Switches& on) {
    if (!on.contrast) return;
    Hist* line = &tiles[std::size_t(cols) * std::size_t(row.y / tile_h)];
    for (int x = 0; x < row.width; ++x) {
        if (!row.counts(x)) continue;
        const std::uint8_t v = row.grey[x];
        ++line[x / tile_w][v];
        ++global[v];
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
    global.fill(0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const std::size_t lc = std::size_t(std::int64_t(c) * lce.v / cols), lr = std::size_t(std::int64_t(r) * lce.h / rows);
            const Curve& through = local[lr * std::size_t(lce.v) + lc];
            Hist& tile = tiles[std::size_t(r) * std::size_t(cols) + std::size_t(c)];
            Hist moved{};
            for (std::size_t l = 0; l < 256; ++l) {
                const std::size_t to = std::size_t(std::clamp(through[l * s], 0, n - 1)) / s;
                moved[to] += tile[l];
                global[to] += tile[l];
            }
            tile = moved;
        }
}

bool Contrast::in_tile(const std::array<int, 2>& at, std::size_t t) const {
    return at[0] < image_width && std::size_t(cols) * std::size_t(at[1] / tile_h) + std::size_t(at[0] / tile_w) == t;
}

int Contrast::classify(bool first, double f, const Colour& colour, const AieLog& log) {
    g = first ? contrast_variance(global.data()) + 0.5 : g + 0.5;
    log("Variance Factor = %.4lf\n", f);
    log("Normalized Global Variance:  %.4lf\n", g);
    const std::size_t count = tiles.size();
    const double threshold = f * g + 0.5;
    for (std::size_t t = 0; t < count; ++t) {
        const double v = contrast_variance(tiles[t].data());
        tile_variance[t] = v;
        if (v < threshold && v != -1) {
            tile_class[t] = valid;
        } else if (in_tile(colour.white_at, t)) {
            tile_class[t] = white_tile;
            weights[t] = white_weight;
        } else if (in_tile(colour.black_at, t)) {
            tile_class[t] = black_tile;
            weights[t] = black_weight;
        } else {
            tile_class[t] = rejected;
        }
        if (first) {
            log(" %5d    ", int(v));
            if ((t + 1) % std::size_t(cols) == 0) log("\n");
        }
    }
    static const char* const marks[] = {"..", "[]", "WP", "BP"};
    for (std::size_t t = 0; t < count; ++t) {
        log("%s", marks[tile_class[t]]);
        if ((t + 1) % std::size_t(cols) == 0) log("\n");
    }
    int nv = 0;
    for (std::size_t t = 0; t < count; ++t) {
        if (tile_class[t] == rejected) continue;
        ++nv;
        for (auto& b : tiles[t]) b = std::int64_t(double(b) * weights[t]);
    }
    if (nv < min_valid) {
        log("num_valid = %d, expected %d, using global histogram\n", nv, min_valid);
    } else {
        log("num_valid = %d, using local histogram\n", nv);
        global.fill(0);
        for (std::size_t t = 0; t < count; ++t)
            if (tile_class[t] != rejected)
                for (std::size_t i = 0; i < 256; ++i) global[i] += tiles[t][i];
    }
    const std::int64_t m = *std::max_element(global.begin(), global.end());
    if (m > 32767)
        for (auto& b : global) b = std::int64_t(double(b) * (32767.0 / double(m)));
    return nv;
}

void Contrast::analyse(const Switches& on, const Edge& edge, const Exposure& exposure, const Colour& colour,
                       bool colour_image, const LocalContrast* lce, int n, const AieLog& log) {
    if (!on.contrast) return;
    curve = identity_curve(n);
    if (edge.index >= 250) {
        if (colour_image && colour.colours_found < color_check) {
            log("Too few colors, expected at least %d found %d, skipping analysis.\n", color_check,
                colour.colours_found);
            return;
        }
        if (!colour_image && colour.greys_found < gray_check) {
            log("Too few gray values, expected at least %d found %d, skipping analysis.\n", gray_check,
                colour.greys_found);
            return;
        }
    }
    if (lce != nullptr) remap_through(*lce, exposure, n);
    double p = power;
    classify(true, variance, colour, log);
    if (g > max_variance) {
        const auto at_most = [&](double limit) {
            return int(std::count_if(tile_variance.begin(), tile_variance.end(), [&](double v) { return v <= limit; }));
        };
        double f;
        if (at_most(max_variance1) >= min_valid) {
            p = power1;
            f = max_variance1 / g;
        } else if (at_most(max_variance2) >= min_valid) {
            p = power2;
            f = max_variance2 / g;
        } else {
            p = power3;
            f = factor3;
        }
        classify(false, f, colour, log);
    }
    const int range = exposure.high100 - exposure.low100 + 1;
    const int votes = (range > 230) + (range > 250) + (edge.index > 210) + (colour.white_off <= 0.01) +
                      (colour.black_off <= 0.01);
    if (votes >= confidence) {
        p = confidence_power;
        log("High confidence of %d, setting power to %.4lf\n", votes, p);
    } else {
        log("Confidence level of %d too low\n", votes);
    }
    if (multiplier != 1.0) {
        p *= multiplier;
        log("Multiplying Power By %.4lf\n", multiplier);
    }
    if (offset != 0) {
        p += offset;
        log("Adding %.4lf To Power\n", offset);
        if (p < 0) {
            p = 0;
            log("Minimum Power is %.4lf\n", p);
        }
    }
    // Spread over the table, moved through exposure (when local contrast did not already),
    // folded back to 256 bins.
    const std::size_t size = std::size_t(n), s = size / 256;
    std::vector<std::int64_t> spread(size, 0), moved;
    for (std::size_t i = 0; i < 256; ++i) spread[s * i] += global[i];
    if (lce == nullptr && exposure.curve.size() == size) {
        moved.assign(size, 0);
        for (std::size_t j = 0; j < size; ++j)
            moved[std::size_t(std::clamp(exposure.curve[j], 0, n - 1))] += spread[j];
        spread.swap(moved);
    }
    Hist w{};
    for (std::size_t i = 0; i < 256; ++i)
        for (std::size_t k = 0; k < s; ++k) w[i] += spread[s * i + k];
    const std::uint64_t total = std::uint64_t(tiles.size());
    std::uint64_t nv = std::uint64_t(std::count_if(tile_class.begin(), tile_class.end(), [](int c) { return c != rejected; }));
    if (nv == 0) nv = total;
    for (auto& b : w) b = std::int64_t(total * std::uint64_t(b) / nv);
    ContrastAverageHistogram(w.data(), average);
    for (auto& b : w)
        if (b > 0) b = std::int64_t(std::pow(double(b), p));
    log("x ** %f \n", p);
    Hist c{};
    c[0] = w[0];
    for (std::size_t i = 1; i < 256; ++i) c[i] = c[i - 1] + w[i];
    const std::int64_t base = c[0], span = c[255] - c[0];
    // Nothing beyond the first bin was counted: nothing to spread, the identity stays.
    if (span != 0) {
        for (std::size_t i = 0; i < 256; ++i) {
            const std::int64_t v = std::int64_t(255.0 * double(c[i] - base) / double(span) + 0.5);
            for (std::size_t k = 0; k < s; ++k) curve[s * i + k] = int(std::int64_t(s) * v);
        }
    }
    if (curve_override_on) {
        log("Overriding contrast table\n");
        curve = curve_override;
    }
}

}  // namespace imgforge::enhance
