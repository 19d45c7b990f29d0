// The contrast analyzer "contrast" of the classic enhancement analysis: histograms of an
// 8-bit grey image, whole and over a grid of regions, decide a power between 0 and 1, and
// the power-compressed histogram becomes a histogram-equalising tone table that is applied
// to the caller's table in place. No image output. Exports QEngContrast; shares
// ContrastAverageHistogram with the enhancement analysis.
//
// Region histograms are weighted in place at every classification pass, so a second pass
// compounds the weights of the first; H is then rebuilt from them.
#include "enhance/contrast.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "enhance/analyzer_frame.h"

// Counts grey samples per grid region while the image passes, then turns the counts into one tone
// table at the end. init parses the arguments, reads the settings, checks the table size and
// allocates the buffers that live on; process adds samples to the region histograms; analyse sums
// them, collects confidence votes, and calls decide for the power and equalise for the levels.
// decide runs classify once or twice and leaves its outcome in the shared h and status, so
// equalise has to come after it. The Contrast object held by ContrastOp carries this state from
// call to call.
extern "C" IMGFORGE_API int QEngContrast(QEngArgv argv, QEngState** state);

namespace imgforge::enhance {

// The running sums are complete before the first bin is overwritten, so smoothing in place still
// averages the original counts. With n = 10, w is 5: bin 100 becomes the mean of bins 95..105 (11
// bins), bin 0 that of bins 0..5 (6 bins). An even n and the odd one after it give the same
// window.
void ContrastAverageHistogram(std::int64_t* hist, int n) {
    if (n <= 1) return;
    const int w = n / 2;
    std::array<std::int64_t, 257> prefix{};
    for (int i = 0; i < 256; ++i) prefix[std::size_t(i) + 1] = prefix[std::size_t(i)] + hist[i];
    for (int j = 0; j < 256; ++j) {
        const int lo = std::max(0, j - w), hi = std::min(255, j + w);
        hist[j] = (prefix[std::size_t(hi) + 1] - prefix[std::size_t(lo)]) / (hi - lo + 1);
    }
}

// Dividing by the squared sum makes the measure independent of how many samples there are, so
// small and large regions compare directly. A flat histogram gives 0; one with all its samples in
// a single bin gives 1048576 / 256 - 1048576 / 65536 = 4080. The -1 for an empty histogram avoids
// dividing by zero and has to be tested for separately, since it is also below any positive limit.
double contrast_variance(const std::int64_t* hist) {
    double s = 0, q = 0;
    for (int i = 0; i < 256; ++i) {
        const double b = double(hist[i]);
        s += b;
        q += b * b;
    }
    if (s == 0) return -1;
    return (q / 256 - (s / 256) * (s / 256)) * 1048576 / (s * s);
}

namespace {

void say(const ContrastLog& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer before calling the log function; vsnprintf cuts text longer than 511
// characters. The format attribute on the declaration lets the compiler check the arguments
// against the format.
void say(const ContrastLog& log, const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    log(text);
}

}  // namespace

// Starts a fresh analysis: counts, variances, statuses and h are all cleared, which the summing in
// analyse relies on. A weight list whose length is not across × down is dropped whole and every
// region weighs 1.
void ContrastRegions::reset(int across, int down, std::vector<double> region_weights) {
    cols = across;
    rows = down;
    const std::size_t count = std::size_t(across) * std::size_t(down);
    hist.assign(count, ContrastHist{});
    weights = region_weights.size() == count ? std::move(region_weights) : std::vector<double>(count, 1.0);
    variance.assign(count, 0.0);
    status.assign(count, excluded);
    h.fill(0);
    g = 0.0;
}

int ContrastRegions::region_of(std::int64_t x, std::int64_t y, std::int64_t cell_w, std::int64_t cell_h,
                               std::int64_t width) const {
    // Without this test a column past the right edge would land in the next row: with 4 columns of
    // 250 pixels, x = 1000 and y = 0 would give region 4, the first of the second row. A y below
    // the grid is caught by the range test on r instead.
    if (x >= width) return -1;
    const std::int64_t r = std::int64_t(cols) * (y / cell_h) + x / cell_w;
    return r >= 0 && r < std::int64_t(hist.size()) ? int(r) : -1;
}

// Serves as a divisor in equalise, so it is never 0 for a grid that has regions; when every region
// is excluded the full count makes the scaling there a factor of 1.
std::int64_t ContrastRegions::valid_count() const {
    const std::int64_t nv = std::count_if(status.begin(), status.end(), [](int v) { return v != excluded; });
    return nv == 0 ? std::int64_t(status.size()) : nv;
}

// One pass: measures each region, marks it, weights the marked ones and, if enough are marked,
// rebuilds h from them. Returns the number marked. The first pass takes g from h; a second keeps
// that g and only adds 0.5, because h may have been rebuilt by then.
int ContrastRegions::classify(const ContrastSettings& s, bool first, double f, int white_region, int black_region,
                              const ContrastLog& log) {
    g = first ? contrast_variance(h.data()) + 0.5 : g + 0.5;
    say(log, "Variance Factor = %.4lf\n", f);
    say(log, "Normalized Global Variance:  %.4lf\n", g);
    const int count = int(hist.size());
    // A region is usable when its variance lies below this multiple of the global one. With f = 2
    // and a global variance of 10, g is 10.5 and the threshold 21.5.
    const double threshold = f * g + 0.5;
    for (int r = 0; r < count; ++r) {
        const std::size_t i = std::size_t(r);
        const double v = contrast_variance(hist[i].data());
        variance[i] = v;
        // The -1 test keeps empty regions from passing as very flat ones. The white and black
        // point regions are looked at only when a region fails here, so a usable region keeps its
        // own weight, and the white point wins when both fall in one region. An index of -1
        // matches no region.
        if (v < threshold && v != -1) {
            status[i] = usable;
        } else if (r == white_region) {
            status[i] = white_point;
            weights[i] = s.white_weight;
        } else if (r == black_region) {
            status[i] = black_point;
            weights[i] = s.black_weight;
        } else {
            status[i] = excluded;
        }
        if (first) {
            say(log, " %5d    ", int(v));
            if ((r + 1) % cols == 0) log("\n");
        }
    }
    // Indexed by Status, so the order must follow the enum: excluded, usable, white_point,
    // black_point.
    static const char* const marks[] = {"..", "[]", "WP", "BP"};
    for (int r = 0; r < count; ++r) {
        log(marks[status[std::size_t(r)]]);
        if ((r + 1) % cols == 0) log("\n");
    }
    int nv = 0;
    for (int r = 0; r < count; ++r) {
        if (status[std::size_t(r)] == excluded) continue;
        ++nv;
        const double wt = weights[std::size_t(r)];
        // Truncates to whole counts. With a weight of 0.5 a bin of 100 becomes 50, and 25 if a
        // second pass marks the region again. A weight of 0 empties the region, which a second
        // pass then measures as -1.
        for (auto& b : hist[std::size_t(r)]) b = std::int64_t(double(b) * wt);
    }
    // When too few regions are marked, h stays as it was on entry to this pass; the weights have
    // been applied to the regions all the same.
    if (nv >= s.min_valid) {
        say(log, "num_valid = %d, using local histogram\n", nv);
        h.fill(0);
        for (int r = 0; r < count; ++r)
            if (status[std::size_t(r)] != excluded)
                for (std::size_t i = 0; i < 256; ++i) h[i] += hist[std::size_t(r)][i];
    } else {
        say(log, "num_valid = %d, expected %d, using global histogram\n", nv, s.min_valid);
    }
    // Brings the peak down to 32767 and keeps the proportions, truncating: with m = 65534 a bin of
    // 101 becomes 50. Histograms already within the limit are left alone, which also keeps m = 0
    // away from the division.
    const std::int64_t m = *std::max_element(h.begin(), h.end());
    if (m > 32767)
        for (auto& b : h) b = rescale_by_factor ? std::int64_t(double(b) * (32767.0 / double(m))) : b * 32767 / m;
    return nv;
}

// Picks the power in a fixed order: the configured one, one of three replacements when the global
// variance is high, the confidence power, then the multiplier and last the offset. Each later step
// works on or replaces the earlier result, so reordering them changes the power.
double ContrastRegions::decide(const ContrastSettings& s, int white_region, int black_region, int votes,
                               const ContrastLog& log) {
    double p = s.power;
    classify(s, true, s.variance, white_region, black_region, log);
    if (g > s.max_variance) {
        // Regions of no samples (-1) count as spread enough.
        const auto at_most = [&](double limit) {
            return int(std::count_if(variance.begin(), variance.end(), [&](double v) { return v <= limit; }));
        };
        double f;
        if (at_most(s.max_variance1) >= s.min_valid) {
            p = s.power1;
            // Dividing by g turns the limit back into a factor, as classify multiplies by g again.
            // With a limit of 100 and g = 100, f is 1; the second pass raises g to 100.5 and its
            // threshold is 101, so regions exactly at the limit still pass.
            f = s.max_variance1 / g;
        } else if (at_most(s.max_variance2) >= s.min_valid) {
            p = s.power2;
            f = s.max_variance2 / g;
        } else {
            p = s.power3;
            f = s.factor3;
        }
        classify(s, false, f, white_region, black_region, log);
    }
    // Enough votes override whatever the variances chose, but the second pass has already shaped h
    // and status by then.
    if (votes >= s.confidence) {
        p = s.confidence_power;
        say(log, "High confidence of %d, setting power to %.4lf\n", votes, p);
    } else {
        say(log, "Confidence level of %d too low\n", votes);
    }
    if (s.multiplier != 1.0) {
        p *= s.multiplier;
        say(log, "Multiplying Power By %.4lf\n", s.multiplier);
    }
    // With power 0.2, multiplier 0.5 and offset 0.05 the result is 0.15; an offset of -0.3 would
    // give -0.2, which is raised to 0.
    if (s.offset != 0) {
        p += s.offset;
        say(log, "Adding %.4lf To Power\n", s.offset);
        if (p < 0) {
            p = 0;
            say(log, "Minimum Power is %.4lf\n", p);
        }
    }
    return p;
}

// w is taken by value, so scaling, smoothing and compressing leave the caller's histogram as it
// was. The order matters: smoothing has to see the counts before the power flattens them.
bool ContrastRegions::equalise(const ContrastSettings& s, ContrastHist w, double p, bool log_levels,
                               const ContrastLog& log, ContrastHist& levels) const {
    const std::int64_t total = std::int64_t(hist.size()), nv = valid_count();
    // Scales the counts of the marked regions up to the whole grid: with 4 of 16 regions marked,
    // each bin is multiplied by 4. Multiplying first keeps the integer division from losing the
    // fraction early.
    for (auto& b : w) b = b * total / nv;
    ContrastAverageHistogram(w.data(), s.average);
    for (auto& b : w)
        if (b > 0) b = std::int64_t(std::pow(double(b), p));
    say(log, "x ** %f \n", p);
    ContrastHist c;
    c[0] = w[0];
    for (std::size_t i = 1; i < 256; ++i) c[i] = c[i - 1] + w[i];
    // The first bin's mass is subtracted, so level 0 is always 0 and level 255 is 255. With c[0] =
    // 2 and d = 10, a bin whose running sum is 7 gets 5 × 25.5 + 0.5 = 128.
    const std::int64_t a = c[0], d = c[255] - c[0];
    if (d == 0) return false;
    const double scale = 255.0 / double(d);
    for (std::size_t i = 0; i < 256; ++i) {
        const double from = double(c[i] - a);
        levels[i] = std::int64_t((levels_by_factor ? from * scale : 255.0 * from / double(d)) + 0.5);
        if (log_levels) {
            say(log, "%3d ", int(levels[i]));
            if (i % 16 == 15) log("\n");
        }
    }
    return true;
}

namespace {

constexpr char op_name[] = "QEngContrast";
struct Settings {
    int table_size = 1024;
    std::vector<int> region{4, 4};
    std::vector<double> weights;
    ContrastSettings contrast;
};

// Everything one operator instance keeps between calls. Each has_ flag tells whether its argument
// was given. The edge, offset, location and arr_100 addresses are read only in analyse, so they
// must stay valid until then, while the gamma table is copied at init.
struct Contrast {
    AnalyzerFrame frame{op_name};
    opkit::Text config_name, log_name;
    int has_edge = 0, has_white_off = 0, has_black_off = 0, has_white_loc = 0, has_black_loc = 0, has_gray = 0,
        has_color = 0, has_arr = 0, has_table = 0, has_gamma = 0, has_power = 0, has_trc = 0, has_input = 0;
    void *edge = nullptr, *white_off = nullptr, *black_off = nullptr, *white_loc = nullptr, *black_loc = nullptr,
         *arr = nullptr, *gamma = nullptr, *power_arg = nullptr, *trc = nullptr, *input = nullptr;
    int gray_count = 0, color_count = 0, table_arg = 0;

    Settings set;
    int n = 1024, rx = 4, ry = 4;
    // Cell width and height in pixels, rounded up in init so that every pixel falls inside the
    // grid.
    std::uint32_t cw = 1, rh = 1;
    std::vector<int> gamma_table;  // N entries clamped to 0..N-1
    std::vector<int> t;
    ContrastRegions regions;
    std::vector<int> region_col;  // region column of each x
    double power_own = 0;
    // Points at the caller's variable or at power_own in this same object, so a Contrast must not
    // be moved or copied once init has set it.
    double* power_out = nullptr;

    int at(const void* p, int k) const { return static_cast<const int*>(p)[k]; }
    double real_at(const void* p) const { return *static_cast<const double*>(p); }
};

// state has to stay the first member: op_of turns the QEngState pointer back into the whole
// object. in_list is the null-ended chunk list that the state's inChunks points to.
struct ContrastOp {
    QEngState state;
    QEngChunk in_chunk;
    QEngChunk* in_list[2];
    opkit::Owned<Contrast> c;
};

// The order must match the list of targets in init, entry by entry, as the two are paired by
// position.
const char* const contrast_args[] = {
    "config:s",       "debug:",          "log:s",          "log_fd:i",         "edge_factor_index:v", "white_off:v",
    "black_off:v",    "white_location:v", "black_location:v", "gray_count:i",   "color_count:i",       "arr_100:v",
    "table_size:i",   "gamma_trc:v",     "contrast_power:v", "trc:v",           "input:h",             nullptr};
const char* const contrast_spaces[] = {"gray", nullptr};
const int contrast_depths[] = {8, -1};
const char* const contrast_categories[] = {"analyzers", nullptr};

ContrastOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<ContrastOp*>(st)); }

// Runs an allocation; false (with the text on st) when memory runs out.
// At init the failure's result is -1; in a process call 0.
template <class F>
bool allocate(QEngState* st, int result, const char* text, F&& f) {
    // The caller still has to return the matching result itself, since only true or false comes
    // back from here.
    try {
        f();
        return true;
    } catch (const std::bad_alloc&) {
        fail(st, msg::allocation, result, "%s: %s", op_name, text);
        return false;
    }
}

void read_settings(Contrast& c, const AnalyzerConfig& cfg) {
    Settings& s = c.set;
    s.table_size = cfg.integer("table_size", 1024);
    s.region = cfg.ints("contrast_region", 4, 2);
    s.contrast.read(cfg);
    // Regions divide the image: fewer than one divides by zero, more than its pixels sizes
    // tables from a file for nothing.
    const AnalyzerGeometry& g = c.frame.geometry();
    // std::clamp needs its lower bound to be no greater than the upper, so width and height must
    // be at least 1 here.
    c.rx = std::clamp(s.region[0], 1, int(std::min<std::uint32_t>(g.width, 2147483647u)));
    c.ry = std::clamp(s.region[1], 1, int(std::min<std::uint32_t>(g.height, 2147483647u)));
    // Asked for after the clamping, so that the number of weights fits the grid really used.
    s.weights = cfg.reals("contrast_weights", 1.0, c.rx * c.ry);
}

// Finds the region of a caller's x, y pair; -1, for an absent location or one outside the grid,
// matches no region in classify.
int located(const Contrast& c, int has, const void* loc) {
    if (!has || loc == nullptr) return -1;
    return c.regions.region_of(c.at(loc, 0), c.at(loc, 1), c.cw, c.rh, c.frame.geometry().width);
}

int analyse(QEngState* st, Contrast& c) {
    const AnalyzerFrame& lg = c.frame;
    const ContrastSettings& s = c.set.contrast;
    const ContrastLog log = [&](const char* text) { lg.log(log_both, "%s", text); };
    *c.power_out = s.power;
    // The colour and grey counts matter only at an edge index of 250 or more. Skipping still
    // counts as success: the caller gets the configured power, already stored above, and its tone
    // table stays unchanged.
    if (c.has_edge && c.edge != nullptr && c.at(c.edge, 0) >= 250) {
        if (c.has_color && c.color_count < s.color_check) {
            lg.log(log_both, "Too few colors, expected at least %d found %d, skipping analysis.\n", s.color_check,
                   c.color_count);
            return 1;
        }
        if (c.has_gray && c.gray_count < s.gray_check) {
            lg.log(log_both, "Too few gray values, expected at least %d found %d, skipping analysis.\n",
                   s.gray_check, c.gray_count);
            return 1;
        }
    }
    ContrastRegions& rg = c.regions;
    // Every counted sample lies in exactly one region: the whole-image histogram is their sum.
    for (const ContrastHist& r : rg.hist)
        for (std::size_t i = 0; i < 256; ++i) rg.h[i] += r[i];
    // Five votes are possible. The range tests add up: a range of 240 gives one vote, 255 gives
    // two.
    int votes = 0;
    if (c.has_arr && c.arr != nullptr) {
        const int range = c.at(c.arr, 3);
        votes += (range > 230) + (range > 250);
    }
    if (c.has_edge && c.edge != nullptr && c.at(c.edge, 0) > 210) ++votes;
    if (c.has_white_off && c.white_off != nullptr && c.real_at(c.white_off) <= 0.01) ++votes;
    if (c.has_black_off && c.black_off != nullptr && c.real_at(c.black_off) <= 0.01) ++votes;
    const double p =
        rg.decide(s, located(c, c.has_white_loc, c.white_loc), located(c, c.has_black_loc, c.black_loc), votes, log);

    // The histogram moved through the gamma table: spread over N entries, moved, folded back.
    const std::size_t n = std::size_t(c.n), step = n / 256;
    std::vector<std::int64_t> e, r;
    if (!allocate(st, 0, "Can't allocate TRC buffer.", [&] {
            e.assign(n, 0);
            r.assign(n, 0);
        }))
        return 0;
    // Grey i sits at the first entry of its group. With 1024 entries grey 100 goes to entry 400;
    // if the gamma table sends 400 to 500, its count folds back into bin 125. Entries sent to the
    // same place add up.
    for (std::size_t i = 0; i < 256; ++i) e[step * i] = rg.h[i];
    for (std::size_t i = 0; i < n; ++i) r[std::size_t(c.gamma_table[i])] += e[i];
    ContrastHist w;
    for (std::size_t i = 0; i < 256; ++i) {
        std::int64_t sum = 0;
        for (std::size_t k = 0; k < step; ++k) sum += r[step * i + k];
        w[i] = sum;
    }
    ContrastHist levels;
    if (!rg.equalise(s, w, p, true, log, levels)) {
        // Nothing to spread (all mass in the first bin, or none): the identity, and the
        // caller's table stays as it is.
        for (std::size_t i = 0; i < n; ++i) c.t[i] = int(i);
        *c.power_out = p;
        return 1;
    }
    // Every group of step entries gets one value, so the table is a staircase. With 1024 entries
    // the highest value is 4 × 255 = 1020, which stays inside the table.
    for (std::size_t k = 0; k < 256; ++k)
        for (std::size_t j = 0; j < step; ++j) c.t[step * k + j] = int(std::int64_t(step) * levels[k]);
    if (c.has_trc && c.trc != nullptr) {
        int* table = static_cast<int*>(c.trc);
        std::vector<int> copy;
        if (!allocate(st, 0, "Can't allocate temporary buffer.", [&] { copy.assign(table, table + n); })) return 0;
        // Caller values outside the table would index past it.
        for (std::size_t i = 0; i < n; ++i) table[i] = c.t[std::size_t(std::clamp(copy[i], 0, c.n - 1))];
    }
    *c.power_out = p;
    return 1;
}

// Handles one call of the engine. The row cache is local and starts at -1, so each call looks up
// its first row anew, while the counts themselves persist in regions.
int process(QEngState* st) {
    return guarded(
        [&]() -> int {
            Contrast& c = *op_of(st).c;
            int last_y = -1;
            ContrastHist* row_regions = nullptr;
            return c.frame.walk(
                st,
                [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
                    // The division by the cell height is done once per row; region_col spares the
                    // one by the cell width at each pixel.
                    if (int(y) != last_y) {
                        last_y = int(y);
                        row_regions = &c.regions.hist[std::size_t(c.rx) * (y / c.rh)];
                    }
                    ++row_regions[c.region_col[x]][v];
                },
                [&] { return analyse(st, c); });
        },
        [&](bool out_of_memory) {
            return out_of_memory ? fail(st, msg::allocation, 0, "%s: Out of memory.", op_name)
                                 : fail(st, msg::processing, -1, "%s: Unexpected internal failure.", op_name);
        });
}

// Sets up the instance in dependent steps: the grid needs the image size and the settings, and the
// buffers need the grid and the table size. processPoint is set only once all of them are ready.
int init(ContrastOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    op.in_list[0] = &op.in_chunk;
    op.in_list[1] = nullptr;
    st->inChunks = op.in_list;
    op.c = std::make_unique<Contrast>();
    Contrast& c = *op.c;
    AnalyzerFrame& f = c.frame;
    if (opkit::parse_args(argv, contrast_args,
                          {{&f.has_config, &c.config_name},
                           {&f.debug},
                           {&f.has_log, &c.log_name},
                           {&f.has_log_fd, &f.log_fd},
                           {&c.has_edge, &c.edge},
                           {&c.has_white_off, &c.white_off},
                           {&c.has_black_off, &c.black_off},
                           {&c.has_white_loc, &c.white_loc},
                           {&c.has_black_loc, &c.black_loc},
                           {&c.has_gray, &c.gray_count},
                           {&c.has_color, &c.color_count},
                           {&c.has_arr, &c.arr},
                           {&c.has_table, &c.table_arg},
                           {&c.has_gamma, &c.gamma},
                           {&c.has_power, &c.power_arg},
                           {&c.has_trc, &c.trc},
                           {&c.has_input, &c.input}}) != 1)
        return fail(st, msg::arguments, -1, "%s:  Error parsing arguments.", op_name);
    f.has_config = f.has_config && c.config_name;
    f.has_log = f.has_log && c.log_name;
    if (f.has_config) f.config_name = c.config_name.get();
    if (f.has_log) f.log_name = c.log_name.get();
    if (const int r = f.check_input(st, c.has_input, c.input); r != 1) return r;
    if (const int r = f.open_log(st, !f.debug && !c.has_trc); r != 1) return r;
    {
        AnalyzerConfig cfg;
        f.read_config("aieClassic.dat", cfg);
        read_settings(c, cfg);
    }
    // A table_size argument takes precedence over the configuration.
    c.n = c.has_table ? c.table_arg : c.set.table_size;
    if (c.n < 256 || c.n > 8192 || c.n % 256 != 0)
        return fail(st, msg::input_format, -1, "%s: Table size %d is not a multiple of 256 from 256 to 8192.",
                    op_name, c.n);
    const AnalyzerGeometry& g = f.geometry();
    // Rounding up keeps x / cw below rx. With 5 pixels and 4 columns cw is 2 and the columns used
    // are 0..2; the fourth stays empty and measures -1. Rounding down would put pixel 4 in a
    // column 4 that does not exist.
    c.cw = (g.width + std::uint32_t(c.rx) - 1) / std::uint32_t(c.rx);
    c.rh = (g.height + std::uint32_t(c.ry) - 1) / std::uint32_t(c.ry);
    const std::size_t n = std::size_t(c.n);
    if (!allocate(st, -1, "Can't allocate gamma TRC.", [&] { c.gamma_table.resize(n); })) return -1;
    // Without a gamma table the identity is used. The clamp matters because analyse uses these
    // values as indexes.
    for (std::size_t i = 0; i < n; ++i)
        c.gamma_table[i] = c.has_gamma && c.gamma != nullptr ? std::clamp(c.at(c.gamma, int(i)), 0, c.n - 1) : int(i);
    if (!allocate(st, -1, "Can't allocate local histogram buffers.", [&] { c.region_col.resize(g.width); })) return -1;
    if (!allocate(st, -1, "Can't allocate local histogram.", [&] { c.regions.reset(c.rx, c.ry, c.set.weights); }))
        return -1;
    if (!allocate(st, -1, "Can't allocate histogram and sums buffers.", [&] { c.t.assign(n, 0); })) return -1;
    for (std::uint32_t x = 0; x < g.width; ++x) c.region_col[x] = int(x / c.cw);
    c.power_out = c.has_power && c.power_arg != nullptr ? static_cast<double*>(c.power_arg) : &c.power_own;
    f.banner("/* Contrast Analysis                    */\n");
    st->processPoint = process;
    return 1;
}

}  // namespace

// A const object at namespace scope is local to its file by default; extern makes the descriptor
// visible to others.
extern const QEngFuncDesc contrast_descriptor =
    opkit::Describe("contrast", "QEngContrast", QEngContrast)
        .args(contrast_args)
        .color_spaces(contrast_spaces)
        .bit_depths(contrast_depths)
        .outputs(0)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .about("finds the contrast of an image", "file://${QE_RELEASE}/doc/xml/qeng/contrast.xml")
        .categories(contrast_categories);

}  // namespace imgforge::enhance

extern "C" IMGFORGE_API int QEngContrast(QEngArgv argv, QEngState** state) {
    using namespace imgforge::enhance;
    // The lambda holds argv by reference, so init has to run before this call returns.
    return imgforge::opkit::run_plain_op<ContrastOp>(state, op_name, process,
                                                     [&](ContrastOp& op) { return init(op, argv); });
}
