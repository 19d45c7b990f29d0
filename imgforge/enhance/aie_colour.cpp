// Colour balance and saturation analysis: white and black points, grey balance, the
// colour-balance curves and the saturation factor.
#include <algorithm>
#include <cmath>
#include <strings.h>

#include "core/messages.h"
#include "ipshared/i_vector.h"
#include "enhance/aie_analysis.h"
#include "enhance/aie_lce.h"

namespace imgforge::enhance {
namespace {

// Turns the pixels of one image into three colour-balance curves and one saturation factor, then
// joins curves into the final tables. Colour::init reads the settings and override files,
// Colour::take_row gathers histograms, distinct colours and record points line by line, and
// Colour::analyse turns those totals into ratios, curves and the factor. The gathered state lives
// in the Colour object, so analyse belongs after the last line, and it reads results from Exposure
// that must be made before it. compose_final comes last, chaining colour balance, exposure and
// contrast through compose_curve, or moving the latter two into the local contrast tiles.
const char* const banner = "/****************************************/\n";

// The distinct colours met, up to the list's room: open addressing over a table twice the
// room (never more than the pixels need); true when key was not there (it is now).
constexpr std::uint32_t no_colour = 0xffffffffu;

// The size is a power of two so that insert_colour can wrap with a mask, and at least twice the
// possible entries plus two, so a free slot remains and probing ends. A room of 128 in a large
// image wants 258 and gets 512 slots; a room of zero or less gets 4.
void size_colour_set(std::vector<std::uint32_t>& slots, int room, std::size_t pixels) {
    const std::size_t want = std::min<std::size_t>(std::size_t(room > 0 ? room : 0), pixels) * 2 + 2;
    std::size_t size = 4;
    while (size < want) size *= 2;
    slots.assign(size, no_colour);
}

// Keys are 24-bit colours, so none can equal the free-slot marker. The product wraps modulo 2^32
// and its low bits pick the first slot; a collision steps to the next one, round the end. The
// caller must stop inserting at the room the table was sized for, or a full table would make this
// loop endless.
bool insert_colour(std::vector<std::uint32_t>& slots, std::uint32_t key) {
    const std::size_t m = slots.size() - 1;
    for (std::size_t at = (key * 2654435761u) & m;; at = (at + 1) & m) {
        if (slots[at] == key) return false;
        if (slots[at] == no_colour) {
            slots[at] = key;
            return true;
        }
    }
}

int clamp255(double v) { return v < 0 ? 0 : v > 255 ? 255 : int(v); }

// A found point moved towards the grey of its luminance by mult × off, when off is in range.
std::array<int, 3> moved_point(const std::array<int, 3>& p, double off, double max_off, double mult) {
    std::array<int, 3> out = p;
    // An off above the limit, a negative one or a NaN fails this test and leaves the point as
    // found, which also keeps a NaN out of the integer conversion.
    if (off >= 0 && off <= max_off) {
        const double y = 0.252939 * p[0] + 0.684458 * p[1] + 0.062603 * p[2];
        // v is the share of the original sample that is kept, the rest coming from the luminance
        // y, so a smaller off pulls the point closer to grey. With {200, 220, 240}, off 0.2 and
        // mult 2, y is about 216.19 and v is 0.4, giving {210, 218, 226}; at v = 1 the point stays
        // where it was.
        const double v = mult * off;
        for (std::size_t c = 0; c < 3; ++c) out[c] = clamp255(std::trunc((1 - v) * y + v * p[c] + 0.5));
    }
    return out;
}

// The settings a pixel must pass below to be a white point and above to be a black one.
struct PointLimits {
    int sw0, sw1, sw2, sb0, sb1, sb2;
};

// Pixels a block of the point search holds: its test stays in registers.
constexpr int point_block = 64;

// Whether one of the n pixels of rgb could set a record: a white point whose smallest
// sample passes wc, a black point whose largest stays below bc, or (with saturate) a
// mid-tone of a larger fraction than num / den. A constant 255 wc or 0 bc finds none.
[[gnu::always_inline]] inline bool point_candidates_body(const std::uint8_t* rgb, int n, const PointLimits& l,
                                                          int wc, int bc, bool saturate, int num, int den) {
    // Conditions are joined with & and | instead of branches so that the loop can run in vector
    // lanes. The whole block is tested against the records held at its start; as records only
    // tighten, a block may pass without setting one, but none that would set one is missed.
    int any = 0;
    for (int x = 0; x < n; ++x) {
        const int r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
        const int mn = std::min(std::min(r, g), b), mx = std::max(std::max(r, g), b);
        any |= int(r < l.sw0) & int(g < l.sw1) & int(b < l.sw2) & int(mn > wc);
        any |= int(r > l.sb0) & int(g > l.sb1) & int(b > l.sb2) & int(mx < bc);
        // The fractions (mx - mn) / mx and num / den are compared by cross products, which needs
        // no division and is exact. Both denominators are positive, and with samples below 200 the
        // products stay far inside an int.
        any |= int(saturate) & int(mx > 100) & int(mx < 200) & int((mx - mn) * den > num * mx);
    }
    return any != 0;
}

bool point_candidates_plain(const std::uint8_t* rgb, int n, const PointLimits& l, int wc, int bc, bool saturate,
                            int num, int den) {
    return point_candidates_body(rgb, n, l, wc, bc, saturate, num, den);
}
#if defined(__x86_64__) || defined(__i386__)
// The same body is inlined here and built for AVX2, so it gives the same answer as the plain one.
// It may run only where the processor has those instructions, which is why callers go through
// point_candidates.
__attribute__((target("avx2"))) bool point_candidates_avx2(const std::uint8_t* rgb, int n, const PointLimits& l,
                                                           int wc, int bc, bool saturate, int num, int den) {
    return point_candidates_body(rgb, n, l, wc, bc, saturate, num, den);
}
#endif

using PointCandidates = bool (*)(const std::uint8_t*, int, const PointLimits&, int, int, bool, int, int);

PointCandidates point_candidates() {
#if defined(__x86_64__) || defined(__i386__)
    // The choice is made on the first call and kept for the life of the process.
    static const bool use_avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 &&
                                 convpipe::ip::avx2_usable();
    if (use_avx2) return point_candidates_avx2;
#endif
    return point_candidates_plain;
}

}  // namespace

// The neutral element of compose_curve for tables of n entries; n of zero or less gives an empty
// curve.
Curve identity_curve(int n) {
    Curve c(std::size_t(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) c[std::size_t(i)] = i;
    return c;
}

Curve compose_curve(const Curve& a, const Curve& b) {
    Curve out(a.size());
    const int top = int(b.size()) - 1;
    // The clamp makes an out-of-range entry read an end of b: with four entries in b, a value of 5
    // reads b[3] and -2 reads b[0]. b must hold at least one entry unless a is empty.
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = b[std::size_t(std::clamp(a[i], 0, top))];
    return out;
}

// The last knot fixes the size, so no earlier knot may have a larger x, as its entry would fall
// outside the curve. No knots, or a last x below zero, give an empty curve.
Curve aieBuildKnotCurve(const std::vector<std::array<int, 2>>& knots) {
    if (knots.empty() || knots.back()[0] < 0) return {};
    Curve c(std::size_t(knots.back()[0]) + 1, 0);
    int px = knots[0][0], py = knots[0][1];
    c[std::size_t(px)] = py;
    for (std::size_t k = 1; k < knots.size(); ++k) {
        const int x = knots[k][0], y = knots[k][1];
        // Skipping keeps the earlier knot's y and also avoids dividing by zero in the slope.
        if (x <= px) continue;
        const double step = double(y - py) / double(x - px);
        double v = py;
        for (int i = px + 1; i < x; ++i) {
            // The running value stays unrounded, so rounding errors do not build up along the
            // segment. From (0, 0) to (4, 10) the step is 2.5 and the entries between are 3, 5 and
            // 8.
            v += step;
            c[std::size_t(i)] = int(std::trunc(v + 0.5));
        }
        c[std::size_t(x)] = y;
        px = x;
        py = y;
    }
    return c;
}

// Overrides are only noted here and applied at the end of analyse, so the analysis still runs and
// logs its own findings. A curve file that cannot be read ends the set-up with false and err
// filled; the saturation file has no such failure path.
bool Colour::init(const ParamSets& p, const Switches& on, const LoadNames& load, int n, AieError& err) {
    color_check = p.integer("colorbalance_color_check", 128, 0, 2147483647);
    gray_check = p.integer("colorbalance_gray_check", 64, 0, 2147483647);
    max_gray_off = p.real("colorbalance_max_gray_off", 0.5);
    max_white_off = p.real("colorbalance_max_white_off", 0.5);
    max_black_off = p.real("colorbalance_max_black_off", 0.5);
    black_off_mult = p.real("colorbalance_black_off_mult", 2.0);
    white_off_mult = p.real("colorbalance_white_off_mult", 2.0);
    mode = p.word("colorbalance_mode", "Ya");
    sat_min = p.real("saturate_min", 0.0);
    sat_max = p.real("saturate_max", 2.0);
    sat_point = p.real("saturate_point", 0.8);
    sat_offset = p.real("saturate_offset", 0.0);
    sat_multiplier = p.real("saturate_multiplier", 1.0);
    sat_white = p.ints("saturate_white", 255, 3);
    sat_black = p.ints("saturate_black", 0, 3);
    if (p.has("saturation")) {
        sat_override_on = true;
        sat_override = p.real("saturation", 1.0);
    }
    // Read after the "saturation" setting, so a named file wins over the value in the parameters,
    // though only while the saturation analysis is enabled.
    if (on.saturation && !load.saturation.empty()) {
        sat_override_on = true;
        sat_override = read_override_value(load.saturation.c_str());
    }
    if (on.colorbalance && !load.colorbalance.empty()) {
        if (read_override_curves(load.colorbalance.c_str(), 3, n, curve_override) != 1) {
            err.text = msg_text(msg::file_open, "AIEInfo: Can't open colorbalance override file\n");
            return false;
        }
        curve_override_on = true;
    }
    return true;
}

// Adds one line to the running state, so init must come first and each line must be passed once.
// Lines without colour samples serve only the balance log: distinct levels and the extreme grey
// points, kept in element 0 of white and black.
void Colour::take_row(const Row& row, const Switches& on) {
    if (!on.saturation && !on.colorbalance) return;
    const int y = row.y;
    if (row.rgb == nullptr) {
        for (int x = 0; x < row.width && on.colorbalance; ++x) {
            if (!row.counts(x)) continue;
            const int v = row.grey[x];
            // Once gray_check levels are found the counting stops, since analyse then reports only
            // that the limit was reached.
            if (greys_found < gray_check && !seen_grey[std::size_t(v)]) {
                seen_grey[std::size_t(v)] = true;
                ++greys_found;
            }
            if (v < sat_white[0] && v > white_cand) {
                white_cand = v;
                white[0] = v;
                white_at = {x, y};
            }
            if (v > sat_black[0] && v < black_cand) {
                black_cand = v;
                black[0] = v;
                black_at = {x, y};
            }
        }
        return;
    }
    colour_image = true;
    // Sized on the first colour line from the whole image's pixel count, so later lines share the
    // same set. The loop below stops at color_check colours, which keeps the table at most half
    // full.
    if (seen.empty()) size_colour_set(seen, color_check, row.pixels);
    // Settings and running values in locals: the loop keeps them in registers.
    const int sw0 = sat_white[0], sw1 = sat_white[1], sw2 = sat_white[2];
    const int sb0 = sat_black[0], sb1 = sat_black[1], sb2 = sat_black[2];
    const bool balance = on.colorbalance, saturate = on.saturation;
    int wc = white_cand, bc = black_cand, num = sat_num, den = sat_den;
    const std::uint8_t* px = row.rgb;
    const int w = row.width;
    // Separate passes, each light enough to stay in registers.
    for (int x = 0; x < w && colours_found < color_check; ++x)
        if (row.counts(x) &&
            insert_colour(seen, (std::uint32_t(px[3 * x]) << 16) | (std::uint32_t(px[3 * x + 1]) << 8) |
                                    std::uint32_t(px[3 * x + 2])))
            ++colours_found;
    // Only histograms are kept per pixel; analyse derives the sums and logarithms from them with
    // 255 steps a channel rather than a logarithm for each pixel. count covers the pixels the mask
    // lets through and is the divisor of the averages.
    if (balance) {
        auto &hr = channel_hist[0], &hg = channel_hist[1], &hb = channel_hist[2];
        long long counted = 0;
        for (int x = 0; x < w; ++x) {
            if (!row.counts(x)) continue;
            ++hr[px[3 * x]];
            ++hg[px[3 * x + 1]];
            ++hb[px[3 * x + 2]];
            ++counted;
        }
        count += counted;
    }
    // The white and black points and the largest (mx - mn) / mx of the mid-tones (compared
    // as fractions), pixel by pixel in order. Records are rare once a few lines are in, so a
    // block where no pixel could set one is passed over after a test in lanes.
    const PointLimits limits{sw0, sw1, sw2, sb0, sb1, sb2};
    for (int x0 = 0; x0 < w; x0 += point_block) {
        const int x1 = std::min(w, x0 + point_block);
        // With balance off, the limits 255 and 0 switch the two point tests off, as no sample
        // exceeds 255 or lies below 0. The block test does not look at the mask, so masked lines
        // go straight to the exact loop.
        if (row.mask == nullptr && !point_candidates()(px + 3 * x0, x1 - x0, limits, balance ? wc : 255,
                                                       balance ? bc : 0, saturate, num, den))
            continue;
        for (int x = x0; x < x1; ++x) {
            if (!row.counts(x)) continue;
            const int r = px[3 * x], g = px[3 * x + 1], b = px[3 * x + 2];
            const int mn = std::min(std::min(r, g), b), mx = std::max(std::max(r, g), b);
            if (balance) {
                // The strict comparisons keep the first pixel among equals and leave out samples
                // at or beyond the limits. With the default 255, a pixel with one sample at 255
                // cannot be the white point, and one whose smallest sample is 0 cannot either, so
                // later divisions by white are by at least 1.
                if (r < sw0 && g < sw1 && b < sw2 && mn > wc) {
                    wc = mn;
                    white = {r, g, b};
                    white_at = {x, y};
                    white_found = true;
                }
                if (r > sb0 && g > sb1 && b > sb2 && mx < bc) {
                    bc = mx;
                    black = {r, g, b};
                    black_at = {x, y};
                }
            }
            // After a record of 75/150, a pixel with largest sample 120 and smallest 50 gives 70 *
            // 150 = 10500 against 75 * 120 = 9000 and becomes the new record 70/120.
            if (saturate && mx > 100 && mx < 200 && (mx - mn) * den > num * mx) {
                num = mx - mn;
                den = mx;
            }
        }
    }
    // The records must go back to the members, because the next line starts from them.
    white_cand = wc;
    black_cand = bc;
    sat_num = num;
    sat_den = den;
}

// Runs once, after the last line: sum and log_sum are added to without being cleared, so a second
// call would double them. The exposure results must be ready, since the saturation step reads its
// status and gammas.
void Colour::analyse(const Switches& on, const Exposure& exposure, int n, const AieLog& log) {
    log("%s", banner);
    log(on.saturation ? "/* Saturation Analysis                  */\n" : "/* Saturation Analysis Disabled         */\n");
    log(on.colorbalance ? "/* Colorbalance Analysis                */\n"
                        : "/* Colorbalance Analysis Disabled       */\n");
    log("%s", banner);
    if (!on.saturation && !on.colorbalance) return;
    // A grey image leaves here with curves empty and the overrides unused; compose_final then
    // finds no three curves and passes over colour balance.
    if (!colour_image) {
        log("Image photometry is grayLinear, skipping analysis\n");
        log("Checking white and black points.\n");
        if (greys_found >= gray_check)
            log("Number of gray levels found are greater than or equal to %d\n", gray_check);
        else
            log("Gray levels Found: %d\n", greys_found);
        return;
    }
    if (sat_num > 0) sat_ratio = double(sat_num) / double(sat_den);
    for (std::size_t c = 0; c < 3; ++c)
        for (int v = 1; v < 256; ++v) {
            // Level 0 is left out because it adds nothing to the sum and has no finite logarithm;
            // its pixels still count in the divisor of both averages.
            const long long k = channel_hist[c][std::size_t(v)];
            sum[c] += k * v;
            log_sum[c] += double(k) * std::log(double(v));
        }
    if (colours_found >= color_check)
        log("Number of colors found are greater than or equal to %d\n", color_check);
    else
        log("Colors Found: %d\n", colours_found);

    if (on.colorbalance) {
        // No counted pixel, an empty channel or no white point leave nothing to balance
        // against: the ratios would be 0/0 or infinite.
        if (count == 0 || sum[0] == 0 || sum[1] == 0 || sum[2] == 0 || !white_found) {
            gray_off = white_off = black_off = 0.0;
            curves.assign(3, identity_curve(n));
            log("Skipping colorbalance...\n");
        } else {
            log("Averages:  ");
            for (std::size_t c = 0; c < 3; ++c) log("%d ", int(sum[c] / count));
            log("\n");
            log("Logarithm Averages:  ");
            for (std::size_t c = 0; c < 3; ++c) log("%.3lf ", log_sum[c] / double(count));
            log("\n");
            const double m = double(std::min({sum[0], sum[1], sum[2]})), k = double(std::max({sum[0], sum[1], sum[2]}));
            // The spread of the channel averages: 100, 110 and 120 give 120 / 100 - 1 = 0.2, and 0
            // means they agree.
            gray_off = k / m - 1;
            const int wmin = std::min({white[0], white[1], white[2]}), wmax = std::max({white[0], white[1], white[2]});
            white_off = double(wmax) / double(wmin) - 1;
            const int bmin = std::min({black[0], black[1], black[2]}), bmax = std::max({black[0], black[1], black[2]});
            // Measured from the 255 end, so that near-black samples do not blow up the ratio: {10,
            // 20, 30} gives 245 / 225 - 1, about 0.089. The divisor is at least 1, because a black
            // point's largest sample is below 255.
            black_off = double(255 - bmin) / double(255 - bmax) - 1;
            // ya holds the factors that bring red and green to blue's average; yw holds those that
            // bring each sample of the white point to its largest. White {200, 220, 240} gives yw
            // of 1.2, about 1.09 and 1.
            ya = {double(sum[2]) / double(sum[0]), double(sum[2]) / double(sum[1]), 1.0};
            yw = {double(wmax) / white[0], double(wmax) / white[1], double(wmax) / white[2]};
            log("Ya:  %.4lf %.4lf %.4lf\n", ya[0], ya[1], ya[2]);
            log("Yw:  %.4lf %.4lf %.4lf\n", yw[0], yw[1], yw[2]);
            log("Black Point:  ");
            for (int v : black) log("%d ", v);
            log("\n");
            log("White Point:  ");
            for (int v : white) log("%d ", v);
            log("\n");
            log("Black Point Off:  %.4lf\n", black_off);
            log("White Point Off:  %.4lf\n", white_off);
            log("Gray Balance Off:  %.4lf\n", gray_off);

            const std::array<int, 3> new_black = moved_point(black, black_off, max_black_off, black_off_mult);
            const std::array<int, 3> new_white = moved_point(white, white_off, max_white_off, white_off_mult);
            if (black_off <= max_black_off)
                log("Changing black point to %d %d %d\n", new_black[0], new_black[1], new_black[2]);

            if (white_off <= gray_off || max_white_off == -1) {
                // Points are 8-bit levels while the curves have n entries: with n = 1024, s is 4
                // and level 200 lands on entry 800.
                const double s = double(n) / 256.0;
                bool ordered = true, conflict = false;
                for (std::size_t c = 0; c < 3; ++c) {
                    // The knots must ascend, so a black point above the white one in any channel
                    // rules the curves out for all three and leaves identities.
                    const int tb = int(black[c] * s), tw = int(white[c] * s);
                    if (tb > tw) ordered = false;
                    if (tw < tb) conflict = true;
                }
                if (white_off <= max_white_off && ordered) {
                    log("Changing white point to %d %d %d\n", new_white[0], new_white[1], new_white[2]);
                    curves.clear();
                    for (std::size_t c = 0; c < 3; ++c)
                        curves.push_back(aieBuildKnotCurve({{0, 0},
                                                            {int(black[c] * s), int(new_black[c] * s)},
                                                            {int(white[c] * s), int(new_white[c] * s)},
                                                            {n - 1, n - 1}}));
                    log("Applying colorbalance...\n");
                } else {
                    curves.assign(3, identity_curve(n));
                    if (conflict) log("White Point & Black Point conflict\n");
                    log("Skipping colorbalance...\n");
                }
            }
            // Usually the alternative to the white point step, chosen when the averages are less
            // far off than the white point. A max_gray_off of -1 or a max_white_off of 0 also
            // leads here, and then the ratios scale whatever curves that step has already made.
            if (gray_off < white_off || max_gray_off == -1 || max_white_off == 0) {
                if (gray_off <= max_gray_off || max_gray_off == -1) {
                    if (curves.empty()) curves.assign(3, identity_curve(n));
                    log("Applying graybalance...\n");
                    // The mode is compared without regard to case, and a word other than "Yw"
                    // selects ya.
                    const std::array<double, 3>& ratio = strcasecmp(mode.c_str(), "Yw") == 0 ? yw : ya;
                    // The entries are scaled, not the index, and held at the top of the table:
                    // with n = 256 and a ratio of 1.5, 100 becomes 150 and 200 stops at 255.
                    for (std::size_t c = 0; c < 3; ++c)
                        for (int& e : curves[c]) e = int(std::trunc(std::min(double(n - 1), ratio[c] * e)));
                } else {
                    log("Gray balance off %lf is too high, max is % lf.  ", gray_off, max_gray_off);
                    log("Skipping graybalance...\n");
                }
            }
        }
        // Reached with no curves when the grey balance was too far off to apply; identities keep
        // the promise of three curves for compose_final.
        if (curves.empty()) curves.assign(3, identity_curve(n));
        if (curve_override_on) {
            log("Overriding colorbalance table\n");
            curves = curve_override;
        }
    }

    if (on.saturation) {
        double ratio = sat_ratio;
        if (ratio <= 0) {
            log("Saturation Ratio:  0.0, changing to 1.0\n");
            ratio = 1.0;
        } else {
            log("Saturation Ratio:  %.4lf\n", ratio);
        }
        // The more saturated the strongest mid-tone, the smaller the boost: with sat_point 0.8, a
        // ratio of 0.5 gives 1.3 and 0.9 gives 1.0. A picture without coloured mid-tones was set
        // to ratio 1.0 above and so is not boosted at that setting.
        double f = std::max(1.0, 1 - ratio + sat_point);
        if (sat_multiplier != 1.0) {
            log("Multipliying Saturation by %.4lf\n", sat_multiplier);
            f *= sat_multiplier;
        }
        if (sat_offset != 0) {
            log("Adding Offset %.4lf to saturation\n", sat_offset);
            f += sat_offset;
        }
        // The limits apply after the multiplier and the offset, so they bound the adjusted factor.
        if (f < sat_min) {
            log("Saturation too low, setting to %.4lf\n", sat_min);
            f = sat_min;
        } else if (f > sat_max) {
            log("Saturation too high, setting to %.4lf\n", sat_max);
            f = sat_max;
        }
        log("Saturation = %.4lf\n", f);
        const bool light = exposure.status90 == 2 && exposure.status100 == 2;
        const bool dark = exposure.status90 == 1 && exposure.status100 == 1;
        // Takes a tenth off when both exposure measures agree on the direction and gamma90 is more
        // than twice gamma100: 1.3 becomes 1.17. The floor of 1.0 also lifts a factor that was
        // below it.
        if (f != 1.0 && (light || dark) && 2 * exposure.gamma100 < exposure.gamma90) {
            f = std::max(1.0, f - f / 10);
            log(light ? "Image too light, setting saturation = %.4lf\n" : "Image too dark, setting saturation = %.4lf\n",
                f);
        }
        // Placed last, so the override is taken as given, outside the limits and the exposure
        // adjustment.
        if (sat_override_on) {
            f = sat_override;
            log("Overriding saturation setting, new saturation = %.4lf\n", f);
        }
        saturation = f;
    }
}

bool compose_final(const Switches& on, const LoadNames& load, int parts, const Colour& colour,
                   const Exposure& exposure, const Contrast& contrast, LocalContrast* lce, int n,
                   const AieLog& log, std::vector<Curve>& final_curves, AieError& err) {
    // A final override replaces the whole chain, leaving the local contrast tiles as they were. It
    // is read into a local first, so a failure does not touch final_curves.
    if (!load.final_curves.empty()) {
        std::vector<Curve> c;
        if (read_override_curves(load.final_curves.c_str(), 3, n, c) != 1) {
            err.text = msg_text(msg::file_open, "AIEInfo: Can't open final override file\n");
            return false;
        }
        log("Overriding final table\n");
        final_curves = std::move(c);
        return true;
    }
    // Starting from identities lets each enabled step compose onto what is there, and a disabled
    // one simply leaves it. Each enabled exposure or contrast curve must already be filled,
    // because compose_curve reads from it.
    final_curves.assign(3, identity_curve(n));
    if (on.colorbalance && parts == 3 && colour.curves.size() == 3)
        for (std::size_t c = 0; c < 3; ++c) final_curves[c] = compose_curve(final_curves[c], colour.curves[c]);
    if (lce != nullptr) {
        const Curve ident = identity_curve(n);
        // An exposure curve that does not have n entries is replaced by the identity here, so each
        // tile curve keeps n entries.
        const Curve& inner = on.exposure && exposure.curve.size() == std::size_t(n) ? exposure.curve : ident;
        const Curve& outer = on.contrast ? contrast.curve : ident;
        // Each tile becomes contrast(tile(exposure(x))), while final_curves keep only the colour
        // balance. The tiles are rewritten in place, so a second call on the same lce would apply
        // exposure and contrast twice. h bounds the rows and v the columns.
        for (int r = 0; r < lce->h; ++r)
            for (int c = 0; c < lce->v; ++c) lce->set_tile(c, r, compose_curve(compose_curve(inner, lce->tile(c, r)), outer));
        return true;
    }
    // Exposure goes on before contrast, giving contrast(exposure(balance(x))); swapping the two
    // steps would change the result, as curves do not commute in general.
    if (on.exposure)
        for (Curve& f : final_curves) f = compose_curve(f, exposure.curve);
    if (on.contrast)
        for (Curve& f : final_curves) f = compose_curve(f, contrast.curve);
    return true;
}

}  // namespace imgforge::enhance
