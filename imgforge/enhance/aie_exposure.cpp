// Exposure analysis: the 100 % and 90 % ranges of the grey plane judged against targets,
// turned into a gamma and the exposure curve.
#include <cmath>

#include "core/messages.h"
#include "enhance/aie_analysis.h"

namespace imgforge::enhance {
namespace {

const char* const banner = "/****************************************/\n";

// Judges one range against its targets: the gamma that moves it there, and its status.
void judge(int low, int high, const std::vector<int>& target, double& gamma, int& status, bool& mirror,
           const AieLog& log) {
    const double l = target[0], h = target[1];
    if (low <= l && high >= h) {
        gamma = 1.0;
        status = 0;
        log("Image is fine\n");
    } else if (low > l && high >= h) {
        // Solves (low / 255) ^ gamma = l / 255, so the curve takes low down to its target: low 50
        // with target 25 gives about 1.43.
        gamma = std::log(l / 255.0) / std::log(low / 255.0);
        status = 2;
        log("Image is too light\n");
    } else if (low <= l && high < h) {
        // The same equation measured down from white: high 200 with target 230 becomes 55 against
        // 25, a gamma of about 1.51. It fits only a reflected curve, hence mirror, which judge
        // sets but never clears so that either range can ask for it.
        gamma = std::log((255.0 - h) / 255.0) / std::log((255.0 - high) / 255.0);
        status = 1;
        mirror = true;
        log("Image is too dark\n");
    } else {
        // Both ends miss their targets, which one gamma can't correct; -1 tells analyse to
        // substitute another value.
        gamma = -1.0;
        status = 666;
        log("Image is bad\n");
    }
}

}  // namespace

bool Exposure::init(const ParamSets& p, const LoadNames& load, int n, AieError& err) {
    multiplier = p.real("gamma_multiplier", 1.0);
    confidence_range = p.reals("gamma_confidence_range", {0.5, 0.5});
    confidence90 = p.reals("gamma_confidence_90", 0.5, 3);
    confidence100 = p.reals("gamma_confidence_100", 0.5, 3);
    range90 = p.ints("gamma_range_90", {25, 230});
    range100 = p.ints("gamma_range_100", {25, 230});
    gamma90_limits = p.reals("gamma_90", {0.5, 2.0});
    gamma100_limits = p.reals("gamma_100", {0.5, 2.0});
    // Each pair of weights is scaled to sum to 1, so 3 and 1 become 0.75 and 0.25 and the
    // suggested gamma is a weighted mean.
    for (std::size_t k = 0; k < 3; ++k) {
        const double s = confidence90[k] + confidence100[k];
        confidence90[k] /= s;
        confidence100[k] /= s;
    }
    // analyse takes its table size from the length set here, so init must come first.
    curve = identity_curve(n);
    if (p.has("exposure")) {
        const std::vector<double> v = p.reals("exposure", {0.0, 5.0});
        setting_on = true;
        setting_mirror = v[0] != 0.0;
        setting_gamma = v[1];
    }
    if (!load.exposure.empty()) {
        std::vector<Curve> c;
        if (read_override_curves(load.exposure.c_str(), 1, n, c) != 1) {
            err.text = msg_text(msg::file_open, "AIEInfo: Can't open exposure override file\n");
            return false;
        }
        curve_override = std::move(c[0]);
        curve_override_on = true;
    }
    return true;
}

void Exposure::take_row(const Row& row, const Switches& on) {
    if (!on.exposure) return;
    for (int x = 0; x < row.width; ++x)
        if (row.counts(x)) ++hist[row.grey[x]];
}

void Exposure::analyse(const Switches& on, const AieLog& log) {
    log("%s", banner);
    log(on.exposure ? "/* Exposure Analysis                    */\n" : "/* Exposure Analysis Disabled           */\n");
    log("%s", banner);
    if (!on.exposure) return;
    const int n = int(curve.size());

    long long total = 0;
    for (long long c : hist) total += c;
    low90 = high90 = low100 = high100 = 0;
    if (total > 0) {
        // With 1000 counted pixels the cut is 50: low90 is the first level with more than 50
        // pixels at or below it, and high90 is found the same way from the top. The 100 % ends
        // need only one pixel.
        const double cut = 0.05 * double(total);
        long long cum = 0;
        bool l100 = false, l90 = false;
        for (int v = 0; v < 256; ++v) {
            cum += hist[std::size_t(v)];
            if (!l100 && cum > 0) low100 = v, l100 = true;
            if (!l90 && double(cum) > cut) low90 = v, l90 = true;
        }
        cum = 0;
        bool h100 = false, h90 = false;
        for (int v = 255; v >= 0; --v) {
            cum += hist[std::size_t(v)];
            if (!h100 && cum > 0) high100 = v, h100 = true;
            if (!h90 && double(cum) > cut) high90 = v, h90 = true;
        }
    }
    log("%3d%% - low %3d, high %3d, range %3d\n", 100, low100, high100, high100 - low100 + 1);
    log("%3d%% - low %3d, high %3d, range %3d\n", 90, low90, high90, high90 - low90 + 1);

    mirror = false;
    judge(low90, high90, range90, gamma90, status90, mirror, log);
    judge(low100, high100, range100, gamma100, status100, mirror, log);
    if (status100 == 666) gamma100 = 1.0;
    // Also true for an empty histogram, whose ends all stay 0. The reset discards the infinite
    // gamma that judge gets from dividing by log(1) when every pixel is 255.
    if (low100 == high100 || low90 == high90) {
        log("No image seen\n");
        gamma90 = gamma100 = 1.0;
        status90 = status100 = -1;
    }
    log("Gamma90 = %.4lf, Gamma100 = %.4lf\n", gamma90, gamma100);

    if (gamma100 < gamma100_limits[0]) gamma100 = gamma100_limits[0];
    if (gamma100 > gamma100_limits[1]) gamma100 = gamma100_limits[1];
    if (gamma90 > gamma90_limits[1]) gamma90 = gamma90_limits[1];
    // The -1 from judge must be swapped for gamma100 before the lower limit is applied, or it
    // would be raised to that limit and pass for a measured gamma.
    if (gamma90 < 0) gamma90 = gamma100;
    if (gamma90 < gamma90_limits[0]) gamma90 = gamma90_limits[0];

    const double d = std::fabs(gamma100 - gamma90);
    // The closer the two gammas agree, the lower the index of the weights used. With the default
    // bounds 0.5 and 0.5 the middle set is never chosen.
    const std::size_t k = d <= confidence_range[0] ? 0 : d <= confidence_range[1] ? 1 : 2;
    suggested = confidence100[k] * gamma100 + confidence90[k] * gamma90;
    log("Suggested Gamma = %.4lf\n", suggested);
    if (multiplier != 1.0) {
        suggested *= multiplier;
        log("Multiplying gamma value by %.4lf\n", multiplier);
    }
    // Replaces the measured gamma after the limits and the multiplier, so neither affects it.
    if (setting_on) {
        suggested = setting_gamma;
        mirror = setting_mirror;
        log("Overriding exposure setting, new gamma = %lf\n", suggested);
    }
    if (curve_override_on) {
        log("Overriding exposure table\n");
        curve = curve_override;
        return;
    }
    // Settings that give weights of sum 0, or targets outside the sample range, give no
    // gamma: the curve stays the identity.
    if (!std::isfinite(suggested) || suggested == 1.0) return;
    const double top = n - 1;
    // Scaled so that top maps to itself: with n = 256 and gamma 2 the scale is 1/255, and entry
    // 100 becomes 39.
    const double scale = top / std::pow(top, suggested);
    for (int i = 0; i < n; ++i) {
        const double v = std::trunc(scale * std::pow(double(i), suggested));
        // The negated test also sends NaN to 0, and comparing with top before the cast keeps
        // values too large for int out of the conversion.
        curve[std::size_t(i)] = !(v > 0) ? 0 : v >= top ? n - 1 : int(v);
    }
    if (mirror) {
        // Each entry reads from the opposite end, so writing in place without a copy would pick up
        // entries already changed. Continuing the example, entry 155 reads plain[100] = 39 and
        // becomes 216: the reflected curve lightens.
        const Curve plain = curve;
        for (int j = 0; j < n; ++j) curve[std::size_t(j)] = n - 1 - plain[std::size_t(n - 1 - j)];
    }
}

}  // namespace imgforge::enhance
