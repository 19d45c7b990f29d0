// The contrast analysis both the contrast analyzer and the enhancement analysis run: region
// histograms classified by how spread they are, a power decided from them and from the
// other analyses' confidence, and the power-compressed histogram equalised into levels.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace imgforge::enhance {

using ContrastHist = std::array<std::int64_t, 256>;

// Smooths a 256-bin histogram in place: bin j becomes the truncated mean of the bins within
// n / 2 of it (the window clipped at both ends); n 0 or 1 leaves it as it is.
void ContrastAverageHistogram(std::int64_t* hist, int n);

// The variance measure of a 256-bin histogram: 1048576 (q / 256 - (s / 256)^2) / s^2 with
// s the sum and q the sum of squares of the bins; -1 for an empty one. Large when peaked.
double contrast_variance(const std::int64_t* hist);

// The settings both read under the same keys, with the same defaults.
struct ContrastSettings {
    int average = 10, min_valid = 3, color_check = 128, gray_check = 64, confidence = 3;
    double confidence_power = 0.0, white_weight = 1.0, black_weight = 1.0, variance = 2.0, power = 0.2,
           power1 = 0.2, power2 = 0.1, power3 = 0.0, max_variance = 50.0, max_variance1 = 100.0,
           max_variance2 = 200.0, factor3 = 1.0, multiplier = 1.0, offset = 0.0;

    // Config: integer(key, def, min, max) and real(key, def).
    template <class Config>
    void read(const Config& cfg) {
        constexpr int most = 2147483647;
        average = cfg.integer("contrast_average", 10, 0, most);
        min_valid = cfg.integer("contrast_min_valid", 3, 0, most);
        color_check = cfg.integer("colorbalance_color_check", 128, 0, most);
        gray_check = cfg.integer("colorbalance_gray_check", 64, 0, most);
        confidence = cfg.integer("confidence", 3, 0, most);
        confidence_power = cfg.real("contrast_confidence_power", 0.0);
        white_weight = cfg.real("colorbalance_white_weight", 1.0);
        black_weight = cfg.real("colorbalance_black_weight", 1.0);
        variance = cfg.real("contrast_variance", 2.0);
        power = cfg.real("contrast_power", 0.2);
        power1 = cfg.real("contrast_power1", 0.2);
        power2 = cfg.real("contrast_power2", 0.1);
        power3 = cfg.real("contrast_power3", 0.0);
        max_variance = cfg.real("contrast_max_variance", 50.0);
        max_variance1 = cfg.real("contrast_max_variance1", 100.0);
        max_variance2 = cfg.real("contrast_max_variance2", 200.0);
        factor3 = cfg.real("contrast_factor3", 1.0);
        multiplier = cfg.real("contrast_power_multiplier", 1.0);
        offset = cfg.real("contrast_power_offset", 0.0);
    }
};

// Takes each log text, already formatted.
using ContrastLog = std::function<void(const char*)>;

// The region grid and its passes. Regions are weighted in place at every classification
// pass, so a second pass compounds the first's weights; h is then rebuilt from them.
struct ContrastRegions {
    enum Status { excluded = 0, usable = 1, white_point = 2, black_point = 3 };

    int cols = 1, rows = 1;
    std::vector<ContrastHist> hist;  // row by row
    std::vector<double> weights, variance;
    std::vector<int> status;
    ContrastHist h{};  // the whole image's histogram, then the one the passes chose
    double g = 0.0;
    // The two analyses round apart: a histogram over 32767 scaled by trunc(b × 32767 / m)
    // or by b × (32767 / m) in doubles, and the levels as (c − c0) × (255 / d) or as
    // 255 (c − c0) / d.
    bool rescale_by_factor = false, levels_by_factor = true;

    // Sizes the grid, every region weighted 1 unless weights are given.
    void reset(int across, int down, std::vector<double> region_weights);
    // The region holding (x, y) for a grid of cell_w × cell_h cells over width pixels, or
    // -1 when x is not below the width.
    int region_of(std::int64_t x, std::int64_t y, std::int64_t cell_w, std::int64_t cell_h, std::int64_t width) const;
    // Both passes and the confidence votes (0..5): the power.
    double decide(const ContrastSettings& s, int white_region, int black_region, int votes, const ContrastLog& log);
    // The regions that took part (all when none did).
    std::int64_t valid_count() const;
    // w, the histogram after the caller's tone move, equalised with power p into levels
    // 0..255; false, levels untouched, when nothing beyond the first bin is left to spread.
    // log_levels also logs the 256 levels, sixteen to a line.
    bool equalise(const ContrastSettings& s, ContrastHist w, double p, bool log_levels, const ContrastLog& log,
                  ContrastHist& levels) const;

private:
    int classify(const ContrastSettings& s, bool first, double f, int white_region, int black_region,
                 const ContrastLog& log);
};

}  // namespace imgforge::enhance
