// The colour balance analyzer "colorbalance" of the classic enhancement analysis: the black
// point, the white point and the grey balance of an 8-bit grey or RGB image, and a saturation
// recommendation. For RGB images three tone curves neutralise the points and balance the
// channels; they are composed onto the caller's curves in place. No image output. Exports
// QEngColorbalance.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "enhance/aie_classic.h"
#include "enhance/analyzer_frame.h"
#include "qeng_color.h"
#include "qeng_layout.h"

// Finds the black point, white point and grey balance of an 8-bit grey or RGB image, and for RGB
// can also recommend a saturation. init parses the arguments, checks the header, reads the
// settings and installs process. process then feeds each scanline to a gather function, which
// keeps running sums, points and distinct colours in Balance between calls. Once the last line has
// been seen, analyse runs once for RGB images and rewrites the caller's tone curves in place, so
// the curves are not final before then. Results go to the caller's addresses, or to variables in
// Balance where none was given.
extern "C" IMGFORGE_API int QEngColorbalance(QEngArgv argv, QEngState** state);

namespace imgforge::enhance {
namespace {

constexpr char op_name[] = "QEngColorbalance";
// Luminance weights for the grey that move_point pulls toward. They add up to 1, so a point that
// is already neutral keeps its value.
constexpr double weight_r = 0.252939, weight_g = 0.684458, weight_b = 0.062603;

// Tuning values, copied out of the configuration by read_settings. The max offs bound how far from
// neutral a point or balance may be and still be corrected, and analyse also treats -1 as a
// special value for the white and grey limits. A sample counts toward the points only when it lies
// strictly between black and white, so with the defaults 0 and 255 are left out.
struct Settings {
    int table_size = 1024, color_check = 128, gray_check = 64;
    double max_gray_off = 0.5, max_white_off = 0.5, max_black_off = 0.5, black_mult = 2.0, white_mult = 2.0;
    bool mode_yw = false;
    double sat_min = 0.0, sat_max = 2.0, sat_point = 0.8, sat_offset = 0.0, sat_multiplier = 1.0;
    std::vector<int> white{255, 255, 255}, black{0, 0, 0};
    bool has_saturation = false;
    double saturation = 1.0;
};

// State that lasts from init to the last scanline. Each has_ flag records whether an argument was
// given. The pointers beside them are caller addresses that init sets to null when the argument is
// absent, so code that writes results should go through var or loc.
struct Balance {
    AnalyzerFrame frame{op_name};
    opkit::Text config_name, log_name;
    int has_cb = 0, has_sat = 0, has_color_count = 0, has_gray_count = 0, has_white_off = 0, has_white_loc = 0,
        has_black_off = 0, has_black_loc = 0, has_gray_off = 0, has_hint90 = 0, has_hint100 = 0, has_gamma90 = 0,
        has_gamma100 = 0, has_table = 0, has_trc[3] = {}, has_sat_value = 0, has_input = 0;
    void *color_count = nullptr, *gray_count = nullptr, *white_off = nullptr, *white_loc = nullptr,
         *black_off = nullptr, *black_loc = nullptr, *gray_off = nullptr, *trc[3] = {}, *sat_value = nullptr,
         *input = nullptr;
    int hint90 = 0, hint100 = 0, table_arg = 0;
    double gamma90 = 0, gamma100 = 0;

    // The state's own result variables, for addresses not given.
    int own_color_count = 0, own_gray_count = 0, own_white_loc[2] = {}, own_black_loc[2] = {};
    // own_sat starts at 1.0, the neutral factor, while the offs start at 0, meaning no imbalance.
    double own_white_off = 0, own_black_off = 0, own_gray_off = 0, own_sat = 1.0;

    Settings set;
    // Entries in each tone curve. The caller's trc arrays must hold at least this many ints,
    // because analyse reads and writes that many.
    int n = 1024;
    bool rgb = false, pixel = false, has_mask = false;
    // Offsets from the start of a scanline. Sample x of green is at x * step + green_at for either
    // interleave, which lets the gather functions work without knowing the interleave.
    std::size_t line_bytes = 0, mask_at = 0, green_at = 0, blue_at = 0, step = 1;
    std::uint32_t width = 0, height = 0, seen = 0;
    bool analysed = false;

    // Sized once in init to the check limit. The first distinct entries are in use, and the gather
    // functions stop adding when the limit is reached.
    std::vector<std::uint8_t> tr, tg, tb;  // distinct colours (grey levels in tr)
    int distinct = 0;
    // The running thresholds a sample must pass to become the new white or black point. They start
    // at the opposite ends so that the first sample inside the limits is taken.
    int white_track = 0, black_track = 255;
    double sum[3] = {}, lnsum[3] = {};
    std::int64_t counted = 0;
    double ratio = 0.0;
    // These stay zero when no sample qualifies. analyse reads a zero in the white point as none
    // found.
    int black_pt[3] = {}, white_pt[3] = {};
};

// The state handed to the library is the first member, and op_of casts its address back to the
// whole object, so state must stay first.
struct BalanceOp {
    QEngState state;
    QEngChunk in_chunk;
    // One chunk and a null that ends the list; init fills both entries and hangs the list on the
    // state.
    QEngChunk* in_list[2];
    opkit::Owned<Balance> b;
};

// The input's shape, checked where the operation first reads it.
const opkit::InputRules colorbalance_shape =
    opkit::InputRules().dimensions_text("QEngColorbalance: Expected two-dimensional image.", {true, false, 0});

// The argument list published in the descriptor. It must keep the same names in the same order as
// colorbalance_parse below; the two differ only in the types of the offs and the saturation value.
// The slots in init match the parse list by position, so a new argument has to be added in three
// places.
const char* const colorbalance_args[] = {
    "config:s",       "log:s",       "log_fd:i",          "colorbalance:", "saturation:",     "color_count:pi",
    "gray_count:pi",  "white_off:pf", "white_location:v", "black_off:pf",  "black_location:v", "gray_off:pf",
    "hint_90:i",      "hint_100:i",  "gamma_90:f",        "gamma_100:f",   "table_size:i",    "trc_r:v",
    "trc_g:v",        "trc_b:v",     "saturation_value:pf", "debug:",      "input:h",         nullptr};
// The offs and the saturation are taken as addresses, as the classic analysis hands them.
const char* const colorbalance_parse[] = {
    "config:s",       "log:s",       "log_fd:i",          "colorbalance:", "saturation:",     "color_count:pi",
    "gray_count:pi",  "white_off:v", "white_location:v",  "black_off:v",   "black_location:v", "gray_off:v",
    "hint_90:i",      "hint_100:i",  "gamma_90:f",        "gamma_100:f",   "table_size:i",    "trc_r:v",
    "trc_g:v",        "trc_b:v",     "saturation_value:v", "debug:",       "input:h",         nullptr};
const char* const colorbalance_spaces[] = {"rgb", "gray", "srgb", nullptr};
const int colorbalance_depths[] = {8, -1};
const char* const colorbalance_categories[] = {"analyzers", nullptr};

// Valid only for a state that is the first member of a BalanceOp, as the one made through
// run_plain_op is.
BalanceOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<BalanceOp*>(st)); }

// Picks the caller's variable or the state's own one. The caller's address is used as a T without
// a check, so T must match what the argument is documented to point to: int for counts, double for
// offs and saturation.
template <class T>
T& var(void* given, T& own) {
    return given != nullptr ? *static_cast<T*>(given) : own;
}
// The same choice for a location, which is two ints: x, then y.
int* loc(void* given, int* own) { return given != nullptr ? static_cast<int*>(given) : own; }

// Copies the settings out of the configuration; a key that is absent keeps the default written
// here. The reals are read without limits, which is what lets -1 through for the max offs.
void read_settings(Settings& s, const AnalyzerConfig& cfg) {
    s.table_size = cfg.integer("table_size", 1024);
    s.color_check = cfg.integer("colorbalance_color_check", 128);
    s.gray_check = cfg.integer("colorbalance_gray_check", 64);
    s.max_gray_off = cfg.real("colorbalance_max_gray_off", 0.5);
    s.max_white_off = cfg.real("colorbalance_max_white_off", 0.5);
    s.max_black_off = cfg.real("colorbalance_max_black_off", 0.5);
    s.black_mult = cfg.real("colorbalance_black_off_mult", 2.0);
    s.white_mult = cfg.real("colorbalance_white_off_mult", 2.0);
    const std::string mode = AnalyzerGetString(cfg.set(), "colorbalance_mode", "Ya");
    // Accepts exactly two letters, in either case. Other text, including a longer word that starts
    // with Yw, selects the Ya mode.
    s.mode_yw = mode.size() == 2 && (mode[0] == 'Y' || mode[0] == 'y') && (mode[1] == 'W' || mode[1] == 'w');
    s.sat_min = cfg.real("saturate_min", 0.0);
    s.sat_max = cfg.real("saturate_max", 2.0);
    s.sat_point = cfg.real("saturate_point", 0.8);
    s.sat_offset = cfg.real("saturate_offset", 0.0);
    s.sat_multiplier = cfg.real("saturate_multiplier", 1.0);
    s.white = cfg.ints("saturate_white", 255, 3);
    s.black = cfg.ints("saturate_black", 0, 3);
    // Tests for the key itself rather than its value, so that a configured saturation of 1.0 still
    // overrides the computed one.
    if (cfg.set() != nullptr && QEngGetParam(cfg.set(), nullptr, nullptr, "saturation") != nullptr) {
        s.has_saturation = true;
        s.saturation = cfg.real("saturation", 1.0);
    }
}

// An 8-bit value from a real, rounded as the point moves round, held to 0..255.
int to_level(double v) {
    // Written as a negated test so that NaN also gives 0 instead of reaching the int conversion.
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return int(v);
}

// Moves point p toward its grey Y by w = mult x off when 0 <= off <= max.
void move_point(int* p, double off, double max, double mult) {
    // An off beyond the limit, or a NaN, leaves the point as it is. A negative limit therefore
    // disables the move.
    if (!(off >= 0 && off <= max)) return;
    const double y = weight_r * p[0] + weight_g * p[1] + weight_b * p[2];
    // The closer the point is to neutral, the more completely it is neutralised. With mult 2, an
    // off of 0 gives the pure grey and an off of 0.5 gives w = 1, which changes nothing. Point 200
    // 190 180 has off 0.1111, so w is 0.2222 and the grey 191.90, and the point becomes 194 191
    // 189.
    const double w = mult * off;
    for (int c = 0; c < 3; ++c) p[c] = to_level(std::trunc(w * p[c] + (1 - w) * y + 0.5));
}

// Handles one line of a grey image. Only the first entries of the settings' white and black lists
// apply here.
void gather_grey(Balance& b, const std::uint8_t* line, const std::uint8_t* mask, std::uint32_t y) {
    const Settings& s = b.set;
    int& count = var(b.gray_count, b.own_gray_count);
    int* wl = loc(b.white_loc, b.own_white_loc);
    int* bl = loc(b.black_loc, b.own_black_loc);
    for (std::uint32_t x = 0; x < b.width; ++x) {
        if (mask != nullptr && mask[x * b.step] != 255) continue;
        const int v = line[x * b.step];
        // The search is linear, but it ends for good once gray_check levels are known, so its cost
        // per sample is bounded.
        if (b.distinct < s.gray_check) {
            const auto end = b.tr.begin() + b.distinct;
            if (std::find(b.tr.begin(), end, std::uint8_t(v)) == end) {
                b.tr[std::size_t(b.distinct++)] = std::uint8_t(v);
                // Counts up in place, so a value already in the caller's variable is part of the
                // result.
                ++count;
            }
        }
        // Strict comparisons make the first sample of the brightest level keep the location; later
        // samples of the same level do not move it. The black point below works the same way.
        if (v < s.white[0] && v > b.white_track) {
            b.white_track = v;
            b.white_pt[0] = v;
            wl[0] = int(x), wl[1] = int(y);
        }
        if (v > s.black[0] && v < b.black_track) {
            b.black_track = v;
            b.black_pt[0] = v;
            bl[0] = int(x), bl[1] = int(y);
        }
    }
}

// Handles one line of an RGB image. The distinct colour count runs for both analyses, while the
// sums and points belong to the colour balance and the ratio to the saturation.
void gather_colour(Balance& b, const std::uint8_t* line, const std::uint8_t* mask, std::uint32_t y) {
    const Settings& s = b.set;
    int& count = var(b.color_count, b.own_color_count);
    int* wl = loc(b.white_loc, b.own_white_loc);
    int* bl = loc(b.black_loc, b.own_black_loc);
    const bool cb = b.has_cb != 0, sat = b.has_sat != 0;
    for (std::uint32_t x = 0; x < b.width; ++x) {
        if (mask != nullptr && mask[x * b.step] != 255) continue;
        const std::size_t at = x * b.step;
        const int r = line[at], g = line[at + b.green_at], bl_ = line[at + b.blue_at];
        // After color_check distinct colours the table is full and the count stops, so analyse can
        // only report that the limit was reached.
        if (b.distinct < s.color_check) {
            bool found = false;
            for (int k = 0; k < b.distinct && !found; ++k)
                found = b.tr[std::size_t(k)] == r && b.tg[std::size_t(k)] == g && b.tb[std::size_t(k)] == bl_;
            if (!found) {
                b.tr[std::size_t(b.distinct)] = std::uint8_t(r);
                b.tg[std::size_t(b.distinct)] = std::uint8_t(g);
                b.tb[std::size_t(b.distinct)] = std::uint8_t(bl_);
                ++b.distinct;
                ++count;
            }
        }
        const int v[3] = {r, g, bl_};
        if (cb) {
            for (int c = 0; c < 3; ++c) {
                // A zero sample has no finite logarithm and is left out of the sum, though the
                // pixel still counts in the divisor of the logarithm average.
                if (v[c] != 0) b.lnsum[c] += std::log(double(v[c]));
                b.sum[c] += v[c];
            }
            ++b.counted;
        }
        if (sat) {
            const int mx = std::max({r, g, bl_}), mn = std::min({r, g, bl_});
            // Only mid-range pixels are judged, with a largest channel from 101 to 199. Pixel 150
            // 75 120 gives (150 - 75) / 150 = 0.5, and the highest ratio seen is kept.
            if (mx > 100 && mx < 200) {
                const double q = double(mx - mn) / mx;
                if (q > b.ratio) b.ratio = q;
            }
        }
        if (cb) {
            // A new white point needs each channel below its limit and above the smallest channel
            // of the current point. After 200 180 190 the threshold is 180, so 181 181 181
            // replaces it although two of its channels are darker. The rule favours a high minimum
            // over a high peak.
            if (r < s.white[0] && g < s.white[1] && bl_ < s.white[2] && r > b.white_track && g > b.white_track &&
                bl_ > b.white_track) {
                std::copy(v, v + 3, b.white_pt);
                b.white_track = std::min({r, g, bl_});
                wl[0] = int(x), wl[1] = int(y);
            }
            // The mirror of the white rule: each channel must be above its limit and below the
            // largest channel of the current black point. Since the threshold starts at 255, a
            // black point channel never reaches 255.
            if (r > s.black[0] && g > s.black[1] && bl_ > s.black[2] && r < b.black_track && g < b.black_track &&
                bl_ < b.black_track) {
                std::copy(v, v + 3, b.black_pt);
                b.black_track = std::max({r, g, bl_});
                bl[0] = int(x), bl[1] = int(y);
            }
        }
    }
}

}  // namespace

// Builds a table of straight segments through m points, indexed from xs[0]. It needs at least one
// point and xs that do not decrease. Points 0,0 and 4,2 have slope 0.5 and give 0 1 1 2 2. A pair
// without width is skipped, so of several points with the same x the last one sets the entry.
std::vector<int> ColorbalanceCurveFromPoints(const int* xs, const int* ys, int m) {
    const int n = xs[m - 1] - xs[0] + 1;
    std::vector<int> t(std::size_t(std::max(n, 1)), 0);
    for (int k = 0; k + 1 < m; ++k) {
        const int x0 = xs[k], x1 = xs[k + 1];
        if (x1 <= x0) continue;  // a shared x: the first point gives the entry
        t[std::size_t(x0 - xs[0])] = ys[k];
        const double slope = double(ys[k + 1] - ys[k]) / double(x1 - x0);
        // Accumulates unrounded and rounds only the stored entry, so rounding does not build up
        // along the segment.
        double run = ys[k];
        for (int e = x0 + 1; e < x1; ++e) {
            run += slope;
            t[std::size_t(e - xs[0])] = int(std::trunc(run + 0.5));
        }
    }
    // The loop writes the start and the inside of each segment, which leaves the final point to be
    // set here.
    t[std::size_t(n - 1)] = ys[m - 1];
    return t;
}

// Multiplies a curve in place, cutting fractions off and holding the result to 0..n-1 so it can
// still serve as an index range. With n = 1024 and factor 1.5, entry 500 becomes 750 and entry 800
// stops at 1023. NaN gives 0.
void aieScaleCurve(int* curve, int n, double factor) {
    for (int i = 0; i < n; ++i) {
        const double v = double(curve[i]) * factor;
        curve[i] = !(v >= 0) ? 0 : v >= n - 1 ? n - 1 : int(v);
    }
}

namespace {

// Runs once, for RGB images, after the last scanline. The colour balance part settles the three
// offs, chooses the curves and composes them onto the caller's. The saturation part is independent
// of it and uses just the ratio gathered.
int analyse(QEngState* st, Balance& b) {
    const AnalyzerFrame& lg = b.frame;
    const Settings& s = b.set;
    const int count = var(b.color_count, b.own_color_count);
    if (count < s.color_check)
        lg.log(log_both, "Colors Found: %d\n", count);
    else
        lg.log(log_both, "Number of colors found are greater than or equal to %d\n", s.color_check);
    if (b.has_cb) {
        const double cnt = double(b.counted);
        int avg[3] = {};
        double lavg[3] = {};
        for (int c = 0; c < 3; ++c) {
            // The guard avoids a division by zero when the mask has excluded each pixel.
            avg[c] = b.counted > 0 ? int(b.sum[c] / cnt) : 0;
            lavg[c] = b.counted > 0 ? b.lnsum[c] / cnt : 0;
        }
        lg.log(log_both, "Averages:  ");
        for (int c = 0; c < 3; ++c) lg.log(log_both, "%d ", avg[c]);
        lg.log(log_both, "\n");
        lg.log(log_both, "Logarithm Averages:  ");
        for (int c = 0; c < 3; ++c) lg.log(log_both, "%.3lf ", lavg[c]);
        lg.log(log_both, "\n");
        const int* w = b.white_pt;
        const int* k = b.black_pt;
        const std::vector<int*> curves_out{static_cast<int*>(b.trc[0]), static_cast<int*>(b.trc[1]),
                                           static_cast<int*>(b.trc[2])};
        double& gray_off = var(b.gray_off, b.own_gray_off);
        double& white_off = var(b.white_off, b.own_white_off);
        double& black_off = var(b.black_off, b.own_black_off);
        const int wmin = std::min({w[0], w[1], w[2]}), wmax = std::max({w[0], w[1], w[2]});
        // Without a counted pixel or a white point the ratios divide 0 by 0: no balance.
        if (b.counted == 0 || wmin <= 0) {
            // The offs are still written so the caller gets defined values, and the caller's
            // curves are left untouched.
            gray_off = white_off = black_off = 0;
            lg.log(log_both, "No white point found\n");
            lg.log(log_both, "Skipping colorbalance...\n");
        } else {
            // A sorted copy, because the per-channel factors below still need b.sum in channel
            // order.
            double sums[3] = {b.sum[0], b.sum[1], b.sum[2]};
            std::sort(sums, sums + 3);
            const double smin = sums[0], smid = sums[1], smax = sums[2];  // the median, ties allowed
            const int bmin = std::min({k[0], k[1], k[2]}), bmax = std::max({k[0], k[1], k[2]});
            // The white point came from a counted pixel with three non-zero channels, so no
            // channel sum is 0 here.
            gray_off = smax == 0 ? 0 : smax / smin - 1;
            // The spread of the white point: 200 190 180 gives 200 / 180 - 1 = 0.1111.
            white_off = double(wmax) / wmin - 1;
            // Measured as distance from 255, so black points near 0 do not divide by tiny numbers:
            // 10 20 30 gives 245 / 225 - 1 = 0.0889. No black point channel reaches 255, so the
            // divisor is at least 1.
            black_off = (255.0 - bmin) / (255.0 - bmax) - 1;
            double ya[3], yw[3];
            for (int c = 0; c < 3; ++c) {
                // Ya scales each channel to the one with the median sum: sums in proportion 120,
                // 100, 80 give 0.8333, 1 and 1.25. Yw scales each channel to the brightest channel
                // of the white point.
                ya[c] = smid / b.sum[c];
                yw[c] = double(wmax) / w[c];
            }
            lg.log(log_both, "Ya:  %.4lf %.4lf %.4lf\n", ya[0], ya[1], ya[2]);
            lg.log(log_both, "Yw:  %.4lf %.4lf %.4lf\n", yw[0], yw[1], yw[2]);
            lg.log(log_both, "Black Point:  ");
            for (int c = 0; c < 3; ++c) lg.log(log_both, "%d ", k[c]);
            lg.log(log_both, "\n");
            lg.log(log_both, "White Point:  ");
            for (int c = 0; c < 3; ++c) lg.log(log_both, "%d ", w[c]);
            lg.log(log_both, "\n");
            lg.log(log_both, "Black Point Off:  %.4lf\n", black_off);
            lg.log(log_both, "White Point Off:  %.4lf\n", white_off);
            lg.log(log_both, "Gray Balance Off:  %.4lf\n", gray_off);
            // Moved copies. The measured points stay as the curve inputs and the moved ones become
            // the outputs.
            int mb[3] = {k[0], k[1], k[2]}, mw[3] = {w[0], w[1], w[2]};
            move_point(mb, black_off, s.max_black_off, s.black_mult);
            move_point(mw, white_off, s.max_white_off, s.white_mult);
            if (black_off <= s.max_black_off)
                lg.log(log_both, "Changing black point to %d %d %d\n", mb[0], mb[1], mb[2]);
            const int n = b.n;
            std::vector<std::vector<int>> curves;
            // Gives three curves that map each entry to itself, as a base for the grey balance or
            // as the result when the point correction is skipped.
            const auto identity = [&] {
                curves.assign(3, std::vector<int>(std::size_t(n)));
                for (auto& c : curves)
                    for (int i = 0; i < n; ++i) c[std::size_t(i)] = i;
            };
            // The smaller imbalance decides the method. With white 0.11 and grey 0.5 the point
            // curves are made and the grey test below fails. A white limit of -1 enters this
            // branch but fails the test inside, because the off is never negative, so the curves
            // become the identity.
            if (white_off <= gray_off || s.max_white_off == -1.0) {
                bool applied = false;
                if (white_off <= s.max_white_off) {
                    // The factor is 1/256, which takes 8-bit levels to table entries. With n =
                    // 1024 it is 4, so white level 200 sits at entry 800.
                    const double sc = n * 0.00390625;
                    bool ordered = true;
                    std::vector<std::vector<int>> made;
                    for (int c = 0; c < 3 && ordered; ++c) {
                        const int xs[4] = {0, int(sc * k[c]), int(sc * w[c]), n - 1};
                        const int ys[4] = {0, int(sc * mb[c]), int(sc * mw[c]), n - 1};
                        // A channel whose black point lies above its white point would make the
                        // curve run backwards. One such channel drops the correction for all
                        // three, as correcting the others alone would shift the colours.
                        ordered = xs[1] <= xs[2] && xs[2] <= xs[3];
                        if (ordered) made.push_back(ColorbalanceCurveFromPoints(xs, ys, 4));
                    }
                    if (ordered) {
                        lg.log(log_both, "Changing white point to %d %d %d\n", mw[0], mw[1], mw[2]);
                        curves = std::move(made);
                        for (auto& c : curves)
                            for (int& e : c) e = std::clamp(e, 0, n - 1);
                        lg.log(log_both, "Applying colorbalance...\n");
                        applied = true;
                    }
                }
                if (!applied) {
                    identity();
                    lg.log(log_both, "Skipping colorbalance...\n");
                }
            }
            // Can follow the branch above when a limit is set to its special value, and then
            // scales the curves made there. In the plain case the grey off is the smaller one and
            // curves is still empty, so the scaling starts from the identity.
            if (gray_off < white_off || s.max_gray_off == -1.0 || s.max_white_off == 0.0) {
                if (gray_off <= s.max_gray_off || s.max_gray_off == -1.0) {
                    if (curves.empty()) identity();
                    lg.log(log_both, "Applying graybalance...\n");
                    for (int c = 0; c < 3; ++c) aieScaleCurve(curves[std::size_t(c)].data(), n, s.mode_yw ? yw[c] : ya[c]);
                } else {
                    lg.log(log_both, "Gray balance off %lf is too high, max is % lf.  ", gray_off, s.max_gray_off);
                    lg.log(log_both, "Skipping graybalance...\n");
                }
            }
            // curves is empty when the white off was larger and the grey off exceeded its limit;
            // the caller's curves then stay as they were.
            for (int c = 0; c < 3 && !curves.empty(); ++c) {
                int* caller = curves_out[std::size_t(c)];
                if (caller == nullptr) continue;
                std::vector<int> copy;
                try {
                    copy.assign(caller, caller + n);
                } catch (const std::bad_alloc&) {
                    return fail(st, msg::allocation, -1, "%s: Can't allocate temporary buffer.", op_name);
                }
                // Caller values outside the table would index past it.
                for (int i = 0; i < n; ++i)
                    caller[i] = curves[std::size_t(c)][std::size_t(std::clamp(copy[std::size_t(i)], 0, n - 1))];
            }
        }
    }
    if (b.has_sat) {
        double ratio = b.ratio;
        if (ratio <= 0) {
            lg.log(log_both, "Saturation Ratio:  0.0, changing to 1.0\n");
            ratio = 1.0;
        } else {
            lg.log(log_both, "Saturation Ratio:  %.4lf\n", ratio);
        }
        // The more saturated the image already is, the smaller the boost: with sat_point 0.8,
        // ratio 0.5 gives 1.3, while ratio 0.9 gives 0.9 and is raised to 1.0. This floor comes
        // before the multiplier and offset, so those can still bring the value below 1.
        double sat = 1 - ratio + s.sat_point;
        if (sat < 1.0) sat = 1.0;
        if (s.sat_multiplier != 1.0) {
            lg.log(log_both, "Multipliying Saturation by %.4lf\n", s.sat_multiplier);
            sat *= s.sat_multiplier;
        }
        if (s.sat_offset != 0.0) {
            lg.log(log_both, "Adding Offset %.4lf to saturation\n", s.sat_offset);
            sat += s.sat_offset;
        }
        // The limits are applied after the multiplier and offset. The minimum is tested first, so
        // if the two limits cross, the maximum wins.
        if (sat < s.sat_min) {
            sat = s.sat_min;
            lg.log(log_both, "Saturation too low, setting to %.4lf\n", sat);
        }
        if (sat > s.sat_max) {
            sat = s.sat_max;
            lg.log(log_both, "Saturation too high, setting to %.4lf\n", sat);
        }
        lg.log(log_both, "Saturation = %.4lf\n", sat);
        // Needs both hints to agree, both 1 or both 2, and all four arguments to be given. The
        // value drops by a tenth, 1.3 becoming 1.17, but not below 1.0.
        if (sat != 1.0 && b.has_hint90 && b.has_hint100 && b.has_gamma90 && b.has_gamma100 &&
            ((b.hint90 == 2 && b.hint100 == 2) || (b.hint90 == 1 && b.hint100 == 1)) && 2 * b.gamma100 < b.gamma90) {
            sat -= 0.1 * sat;
            if (sat < 1.0) sat = 1.0;
            lg.log(log_both, "%s, setting saturation = %.4lf\n", b.hint90 == 2 ? "Image too light" : "Image too dark",
                   sat);
        }
        // Comes last so that the configured value wins over the limits and the hint correction; it
        // is not limited itself.
        if (s.has_saturation) {
            sat = s.saturation;
            lg.log(log_both, "Overriding saturation setting, new saturation = %.4lf\n", sat);
        }
        var(b.sat_value, b.own_sat) = sat;
    }
    return 1;
}

// Called for each input chunk; b.seen carries the line position from one call to the next, so
// chunks may hold any number of lines. Exceptions are turned into results by guarded and do not
// leave the function.
int process(QEngState* st) {
    return guarded(
        [&]() -> int {
            Balance& b = *op_of(st).b;
            void* d = nullptr;
            int bytes = 0, lines = 0;
            if (QEngGetChunk(st->inChunks, 0, &d, &bytes, &lines) != 1)
                return fail(st, msg::chunks, 0, "%s:  Error getting input chunk.", op_name);
            // An empty chunk is accepted without effect, which also keeps the division below from
            // dividing by 0.
            if (lines <= 0) return 1;
            // Lines may be longer than the header asks for; shorter ones are refused. A chunk of
            // 3072 bytes in 3 lines has a stride of 1024.
            const std::size_t stride = bytes > 0 ? std::size_t(bytes) / std::size_t(lines) : 0;
            if (d == nullptr || stride < b.line_bytes)
                return fail(st, msg::chunks, 0, "%s:  Error getting input chunk.", op_name);
            const auto* data = static_cast<const std::uint8_t*>(d);
            // Lines beyond the header's height are ignored.
            for (int k = 0; k < lines && b.seen < b.height; ++k, ++b.seen) {
                const std::uint8_t* line = data + std::size_t(k) * stride;
                const std::uint8_t* mask = b.has_mask ? line + b.mask_at : nullptr;
                if (b.rgb)
                    gather_colour(b, line, mask, b.seen);
                else
                    gather_grey(b, line, mask, b.seen);
            }
            if (b.seen < b.height || b.analysed) return 1;
            // Set before the analysis, so a further chunk cannot compose the curves a second time,
            // even if the analysis failed.
            b.analysed = true;
            // A grey image ends here with its level count and point locations; the offs, curves
            // and saturation are not written.
            if (!b.rgb) {
                const int count = var(b.gray_count, b.own_gray_count);
                if (count < b.set.gray_check)
                    b.frame.log(log_both, "Gray levels found:  %d\n", count);
                else
                    b.frame.log(log_both, "Number of gray levels found greater than or equal to %d\n", b.set.gray_check);
                return 1;
            }
            return analyse(st, b);
        },
        [&](bool out_of_memory) {
            return out_of_memory ? fail(st, msg::allocation, 0, "%s: Out of memory.", op_name)
                                 : fail(st, msg::processing, -1, "%s: Unexpected internal failure.", op_name);
        });
}

// Checks the single input header and derives the offsets the gather functions read with. They do
// no bounds checks of their own, so a change to the layout has to be reflected here.
int check_header(QEngState* st, Balance& b) {
    auto** list = static_cast<QEngHeaderStruct**>(b.input);
    if (!b.has_input || list == nullptr) return fail(st, msg::headers, -1, "%s:  Requires input headers.", op_name);
    int count = 0;
    while (list[count] != nullptr) ++count;
    b.frame.header_count = count;
    if (count != 1) return fail(st, msg::headers, -1, "%s:  Expected 1 headers but got %d.", op_name, count);
    const QEngHeaderStruct& h = *list[0];
    opkit::Layout lay;  // where each separation starts (filled once the parts are 1 to 36)
    if (const int r = opkit::accept(st, nullptr, h, colorbalance_shape, lay); r != 1) return r;
    if (h.interleave != QENG_INTERLEAVE_SCANLINE && h.interleave != QENG_INTERLEAVE_PIXEL)
        return fail(st, msg::input_format, -1, "%s: Input image must be pixel or scanline interleaved.", op_name);
    if (h.compression != 0) return fail(st, msg::input_format, -1, "%s: Input image must be uncompressed.", op_name);
    if (h.photometry == QENG_COLOR_GRAY_LINEAR)
        b.rgb = false;
    else if (h.photometry == QENG_COLOR_RGB_LINEAR || h.photometry == QENG_COLOR_SRGB)
        b.rgb = true;
    else
        return fail(st, msg::input_format, -1, "%s:  Photometry must be either gray scale or RGB.", op_name);
    const unsigned image = b.rgb ? 3 : 1;
    // Added in 64 bits so that large part counts cannot wrap round and pass the limit.
    const std::uint64_t parts = std::uint64_t(h.imageParts) + h.maskParts + h.extraParts;
    // Samples are read where the header says they lie; a header whose lines cannot hold
    // them is refused rather than read past.
    const auto refuse = [&] { return fail(st, msg::input_format, -1, "%s: Input image must hold 8-bit samples.", op_name); };
    if (h.imageParts != image || parts > QENG_HDR_MAX_PARTS) return refuse();
    for (unsigned k = 0; k < image; ++k)
        if (h.bitsPerSample[k] != 8) return refuse();
    b.pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    b.has_mask = h.maskParts >= 1;
    b.width = h.dims[0];
    b.height = h.dims[1];
    const std::uint64_t w = b.width;
    if (b.pixel) {
        // Pixel interleave: samples of one pixel are adjacent, so RGB with one mask part has step
        // 4 and its mask at sample 3.
        b.step = std::size_t(parts);
        b.green_at = 1, b.blue_at = 2;
        b.mask_at = image;
        b.line_bytes = h.bytesPerLine[0];
        if (b.line_bytes < w * parts) return refuse();
    } else {
        for (unsigned k = 0; k < parts; ++k) {
            if (k == image) b.mask_at = lay.offsets[k];
            // Only the lines that are read, the image parts and the first mask, must hold a sample
            // for each pixel.
            if ((k < image || (b.has_mask && k == image)) && h.bytesPerLine[k] < w) return refuse();
        }
        b.line_bytes = lay.total_bytes;
        b.step = 1;
        // Scanline interleave: each separation has its own line, possibly padded. With lines of
        // 104 bytes green starts at 104 and blue at 208, whatever the width.
        b.green_at = h.bytesPerLine[0];
        b.blue_at = b.rgb ? std::size_t(h.bytesPerLine[0]) + h.bytesPerLine[1] : 0;
    }
    return 1;
}

// Prepares the operation. The header check must precede the buffers, since b.rgb decides which
// ones are made, and the log must be open before the configuration is read and the banner written.
int init(BalanceOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    op.in_list[0] = &op.in_chunk;
    op.in_list[1] = nullptr;
    st->inChunks = op.in_list;
    op.b = std::make_unique<Balance>();
    Balance& b = *op.b;
    AnalyzerFrame& f = b.frame;
    if (opkit::parse_args(argv, colorbalance_parse,
                          {{&f.has_config, &b.config_name},
                           {&f.has_log, &b.log_name},
                           {&f.has_log_fd, &f.log_fd},
                           {&b.has_cb},
                           {&b.has_sat},
                           {&b.has_color_count, &b.color_count},
                           {&b.has_gray_count, &b.gray_count},
                           {&b.has_white_off, &b.white_off},
                           {&b.has_white_loc, &b.white_loc},
                           {&b.has_black_off, &b.black_off},
                           {&b.has_black_loc, &b.black_loc},
                           {&b.has_gray_off, &b.gray_off},
                           {&b.has_hint90, &b.hint90},
                           {&b.has_hint100, &b.hint100},
                           {&b.has_gamma90, &b.gamma90},
                           {&b.has_gamma100, &b.gamma100},
                           {&b.has_table, &b.table_arg},
                           {&b.has_trc[0], &b.trc[0]},
                           {&b.has_trc[1], &b.trc[1]},
                           {&b.has_trc[2], &b.trc[2]},
                           {&b.has_sat_value, &b.sat_value},
                           {&f.debug},
                           {&b.has_input, &b.input}}) != 1)
        return fail(st, msg::arguments, -1, "%s:  Error parsing arguments.", op_name);
    if (const int r = check_header(st, b); r != 1) return r;
    // Without a choice by the caller the colour balance runs.
    if (!b.has_cb && !b.has_sat) b.has_cb = 1;
    // An absent address leaves the state's own variable to serve.
    for (auto [has, p] : {std::pair{b.has_color_count, &b.color_count}, {b.has_gray_count, &b.gray_count},
                          {b.has_white_off, &b.white_off}, {b.has_white_loc, &b.white_loc},
                          {b.has_black_off, &b.black_off}, {b.has_black_loc, &b.black_loc},
                          {b.has_gray_off, &b.gray_off}, {b.has_trc[0], &b.trc[0]}, {b.has_trc[1], &b.trc[1]},
                          {b.has_trc[2], &b.trc[2]}, {b.has_sat_value, &b.sat_value}})
        if (!has) *p = nullptr;
    // An argument given with a null text counts as absent, which keeps the string assignments
    // below from reading null.
    f.has_config = f.has_config && b.config_name;
    f.has_log = f.has_log && b.log_name;
    if (f.has_config) f.config_name = b.config_name.get();
    if (f.has_log) f.log_name = b.log_name.get();
    // A caller that passes curves or a saturation address takes its results from there, so the log
    // is then not turned on over standard output.
    const bool chained = b.has_trc[0] || b.has_trc[1] || b.has_trc[2] || b.has_sat_value;
    if (const int r = f.open_log(st, !f.debug && !chained); r != 1) return r;
    {
        // The configuration lives only in this block; whatever is needed later must be copied into
        // Settings.
        AnalyzerConfig cfg;
        f.read_config("aieClassic.dat", cfg);
        read_settings(b.set, cfg);
    }
    b.n = b.has_table ? b.table_arg : b.set.table_size;
    // A multiple of 256 makes the step from 8-bit levels to entries a whole number, and the lower
    // bound gives each level its own entry.
    if (b.n < 256 || b.n > 8192 || b.n % 256 != 0)
        return fail(st, msg::input_format, -1, "%s: Table size %d is not a multiple of 256 from 256 to 8192.",
                    op_name, b.n);
    f.log(log_both, "/****************************************/\n");
    f.log(log_both, "%s", b.has_cb && b.has_sat ? "/* Saturation and Colorbalance Analysis */\n"
                          : b.has_cb            ? "/* Colorbalance Analysis                */\n"
                                                : "/* Saturation Analysis                  */\n");
    f.log(log_both, "/****************************************/\n");
    try {
        if (b.rgb) {
            // A zero limit would leave no room for a colour; it takes the same exit as a failed
            // allocation.
            if (b.set.color_check <= 0) throw std::bad_alloc();
            for (auto* t : {&b.tr, &b.tg, &b.tb}) t->assign(std::size_t(b.set.color_check), 0);
        }
    } catch (const std::bad_alloc&) {
        return fail(st, msg::allocation, -1, "%s: Can't allocate color buffers.", op_name);
    }
    if (!b.rgb) {
        f.log(log_both, "Image photometry is grayLinear, skipping analysis\n");
        f.log(log_both, "Checking white and black points.\n");
        try {
            // Here a limit of 0 is accepted: no levels are counted, but the points are still
            // found.
            b.tr.assign(std::size_t(std::max(b.set.gray_check, 0)), 0);
        } catch (const std::bad_alloc&) {
            return fail(st, msg::allocation, -1, "%s: Can't allocate color buffer.", op_name);
        }
    }
    // Set last, after the checks and allocations that process relies on have succeeded.
    st->processPoint = process;
    return 1;
}

}  // namespace

// A const object at namespace scope is private to its source file by default; extern makes the
// descriptor visible to others.
extern const QEngFuncDesc colorbalance_descriptor =
    opkit::Describe("colorbalance", "QEngColorbalance", QEngColorbalance)
        .args(colorbalance_args)
        .color_spaces(colorbalance_spaces)
        .bit_depths(colorbalance_depths)
        .outputs(0)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .about("finds blackpoint, whitepoint and gray balance of an image",
               "file://${QE_RELEASE}/doc/xml/qeng/colorbalance.xml")
        .categories(colorbalance_categories);

}  // namespace imgforge::enhance

extern "C" IMGFORGE_API int QEngColorbalance(QEngArgv argv, QEngState** state) {
    using namespace imgforge::enhance;
    return imgforge::opkit::run_plain_op<BalanceOp>(state, op_name, process,
                                                    [&](BalanceOp& op) { return init(op, argv); });
}
