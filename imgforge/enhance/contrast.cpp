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
#include <memory>
#include <new>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "enhance/analyzer_frame.h"

extern "C" IMGFORGE_API int QEngContrast(QEngArgv argv, QEngState** state);

namespace imgforge::enhance {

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

constexpr char op_name[] = "QEngContrast";
using Hist = std::array<std::int64_t, 256>;

enum Status { excluded = 0, usable = 1, white_point = 2, black_point = 3 };

struct Settings {
    int table_size = 1024, average = 10, min_valid = 3, color_check = 128, gray_check = 64, confidence = 3;
    std::vector<int> region{4, 4};
    std::vector<double> weights;
    double confidence_power = 0.0, white_weight = 1.0, black_weight = 1.0, variance = 2.0, power = 0.2,
           power1 = 0.2, power2 = 0.1, power3 = 0.0, max_variance = 50.0, max_variance1 = 100.0,
           max_variance2 = 200.0, factor3 = 1.0, multiplier = 1.0, offset = 0.0;
};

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
    std::uint32_t cw = 1, rh = 1;
    std::vector<int> gamma_table;  // N entries clamped to 0..N-1
    Hist h{}, w{}, s{};
    std::vector<int> t;
    double g = 0;
    std::vector<Hist> regions;
    std::vector<double> weights, variances;
    std::vector<int> status;
    std::vector<int> region_col;  // region column of each x
    double power_own = 0;
    double* power_out = nullptr;

    int at(const void* p, int k) const { return static_cast<const int*>(p)[k]; }
    double real_at(const void* p) const { return *static_cast<const double*>(p); }
    int region_of(int x, int y) const { return rx * (y / int(rh)) + x / int(cw); }
};

struct ContrastOp {
    QEngState state;
    QEngChunk in_chunk;
    QEngChunk* in_list[2];
    std::unique_ptr<Contrast> c;
};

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
    s.average = cfg.integer("contrast_average", 10);
    s.min_valid = cfg.integer("contrast_min_valid", 3);
    s.color_check = cfg.integer("colorbalance_color_check", 128);
    s.gray_check = cfg.integer("colorbalance_gray_check", 64);
    s.confidence = cfg.integer("confidence", 3);
    s.confidence_power = cfg.real("contrast_confidence_power", 0.0);
    s.white_weight = cfg.real("colorbalance_white_weight", 1.0);
    s.black_weight = cfg.real("colorbalance_black_weight", 1.0);
    s.variance = cfg.real("contrast_variance", 2.0);
    s.power = cfg.real("contrast_power", 0.2);
    s.power1 = cfg.real("contrast_power1", 0.2);
    s.power2 = cfg.real("contrast_power2", 0.1);
    s.power3 = cfg.real("contrast_power3", 0.0);
    s.max_variance = cfg.real("contrast_max_variance", 50.0);
    s.max_variance1 = cfg.real("contrast_max_variance1", 100.0);
    s.max_variance2 = cfg.real("contrast_max_variance2", 200.0);
    s.factor3 = cfg.real("contrast_factor3", 1.0);
    s.multiplier = cfg.real("contrast_power_multiplier", 1.0);
    s.offset = cfg.real("contrast_power_offset", 0.0);
    // Regions divide the image: fewer than one divides by zero, more than its pixels sizes
    // tables from a file for nothing.
    const AnalyzerGeometry& g = c.frame.geometry();
    c.rx = std::clamp(s.region[0], 1, int(std::min<std::uint32_t>(g.width, 2147483647u)));
    c.ry = std::clamp(s.region[1], 1, int(std::min<std::uint32_t>(g.height, 2147483647u)));
    s.weights = cfg.reals("contrast_weights", 1.0, c.rx * c.ry);
}

bool located(const Contrast& c, int has, const void* loc, int r) {
    if (!has || loc == nullptr) return false;
    const int x = c.at(loc, 0), y = c.at(loc, 1);
    return x < int(c.frame.geometry().width) && c.region_of(x, y) == r;
}

// One classification pass; returns nv, the regions of nonzero status.
int classify(Contrast& c, bool first, double f) {
    const AnalyzerFrame& lg = c.frame;
    c.g = first ? contrast_variance(c.h.data()) + 0.5 : c.g + 0.5;
    lg.log(log_both, "Variance Factor = %.4lf\n", f);
    lg.log(log_both, "Normalized Global Variance:  %.4lf\n", c.g);
    const int count = c.rx * c.ry;
    const double threshold = f * c.g + 0.5;
    for (int r = 0; r < count; ++r) {
        const double v = contrast_variance(c.regions[std::size_t(r)].data());
        c.variances[std::size_t(r)] = v;
        int& st = c.status[std::size_t(r)];
        if (v < threshold && v != -1) {
            st = usable;
        } else if (located(c, c.has_white_loc, c.white_loc, r)) {
            st = white_point;
            c.weights[std::size_t(r)] = c.set.white_weight;
        } else if (located(c, c.has_black_loc, c.black_loc, r)) {
            st = black_point;
            c.weights[std::size_t(r)] = c.set.black_weight;
        } else {
            st = excluded;
        }
        if (first) {
            lg.log(log_both, " %5d    ", int(v));
            if ((r + 1) % c.rx == 0) lg.log(log_both, "\n");
        }
    }
    static const char* const marks[] = {"..", "[]", "WP", "BP"};
    for (int r = 0; r < count; ++r) {
        lg.log(log_both, "%s", marks[c.status[std::size_t(r)]]);
        if ((r + 1) % c.rx == 0) lg.log(log_both, "\n");
    }
    int nv = 0;
    for (int r = 0; r < count; ++r) {
        if (c.status[std::size_t(r)] == excluded) continue;
        ++nv;
        const double wt = c.weights[std::size_t(r)];
        for (auto& b : c.regions[std::size_t(r)]) b = std::int64_t(double(b) * wt);
    }
    if (nv >= c.set.min_valid) {
        lg.log(log_both, "num_valid = %d, using local histogram\n", nv);
        c.h.fill(0);
        for (int r = 0; r < count; ++r)
            if (c.status[std::size_t(r)] != excluded)
                for (int i = 0; i < 256; ++i) c.h[std::size_t(i)] += c.regions[std::size_t(r)][std::size_t(i)];
    } else {
        lg.log(log_both, "num_valid = %d, expected %d, using global histogram\n", nv, c.set.min_valid);
    }
    const std::int64_t m = *std::max_element(c.h.begin(), c.h.end());
    if (m > 32767)
        for (auto& b : c.h) b = b * 32767 / m;
    return nv;
}

int count_at_most(const Contrast& c, double limit) {
    int k = 0;
    for (double v : c.variances)
        if (v <= limit) ++k;
    return k;
}

int analyse(QEngState* st, Contrast& c) {
    const AnalyzerFrame& lg = c.frame;
    const Settings& s = c.set;
    double p = s.power;
    *c.power_out = p;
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
    // Every counted sample lies in exactly one region: the whole-image histogram is their sum.
    for (const Hist& r : c.regions)
        for (std::size_t i = 0; i < 256; ++i) c.h[i] += r[i];
    classify(c, true, s.variance);
    if (c.g > s.max_variance) {
        double f = 0;
        if (count_at_most(c, s.max_variance1) >= s.min_valid) {
            p = s.power1;
            f = s.max_variance1 / c.g;
        } else if (count_at_most(c, s.max_variance2) >= s.min_valid) {
            p = s.power2;
            f = s.max_variance2 / c.g;
        } else {
            p = s.power3;
            f = s.factor3;
        }
        classify(c, false, f);
    }
    int votes = 0;
    if (c.has_arr && c.arr != nullptr) {
        const int range = c.at(c.arr, 3);
        votes += (range > 230) + (range > 250);
    }
    if (c.has_edge && c.edge != nullptr && c.at(c.edge, 0) > 210) ++votes;
    if (c.has_white_off && c.white_off != nullptr && c.real_at(c.white_off) <= 0.01) ++votes;
    if (c.has_black_off && c.black_off != nullptr && c.real_at(c.black_off) <= 0.01) ++votes;
    if (votes >= s.confidence) {
        p = s.confidence_power;
        lg.log(log_both, "High confidence of %d, setting power to %.4lf\n", votes, p);
    } else {
        lg.log(log_both, "Confidence level of %d too low\n", votes);
    }
    if (s.multiplier != 1.0) {
        p *= s.multiplier;
        lg.log(log_both, "Multiplying Power By %.4lf\n", s.multiplier);
    }
    if (s.offset != 0) {
        p += s.offset;
        lg.log(log_both, "Adding %.4lf To Power\n", s.offset);
        if (p < 0) {
            p = 0;
            lg.log(log_both, "Minimum Power is %.4lf\n", p);
        }
    }

    // The histogram moved through the gamma table: spread over N entries, moved, folded back.
    const std::size_t n = std::size_t(c.n), step = n / 256;
    std::vector<std::int64_t> e, r;
    if (!allocate(st, 0, "Can't allocate TRC buffer.", [&] {
            e.assign(n, 0);
            r.assign(n, 0);
        }))
        return 0;
    for (std::size_t i = 0; i < 256; ++i) e[step * i] = c.h[i];
    for (std::size_t i = 0; i < n; ++i) r[std::size_t(c.gamma_table[i])] += e[i];
    for (std::size_t i = 0; i < 256; ++i) {
        std::int64_t sum = 0;
        for (std::size_t k = 0; k < step; ++k) sum += r[step * i + k];
        c.w[i] = sum;
    }
    const std::int64_t total = std::int64_t(c.rx) * c.ry;
    std::int64_t nv = std::count_if(c.status.begin(), c.status.end(), [](int v) { return v != excluded; });
    if (nv == 0) nv = total;
    for (auto& b : c.w) b = b * total / nv;
    ContrastAverageHistogram(c.w.data(), s.average);
    for (auto& b : c.w)
        if (b > 0) b = std::int64_t(std::pow(double(b), p));
    lg.log(log_both, "x ** %f \n", p);
    c.s[0] = c.w[0];
    for (std::size_t i = 1; i < 256; ++i) c.s[i] = c.s[i - 1] + c.w[i];
    const std::int64_t a = c.s[0], d = c.s[255] - c.s[0];
    if (d == 0) {
        // Nothing to spread (all mass in the first bin, or none): the identity, and the
        // caller's table stays as it is.
        for (std::size_t i = 0; i < n; ++i) c.t[i] = int(i);
        *c.power_out = p;
        return 1;
    }
    const double scale = 255.0 / double(d);
    for (std::size_t i = 0; i < 256; ++i) {
        c.s[i] = std::int64_t(double(c.s[i] - a) * scale + 0.5);
        lg.log(log_both, "%3d ", int(c.s[i]));
        if (i % 16 == 15) lg.log(log_both, "\n");
    }
    for (std::size_t k = 0; k < 256; ++k)
        for (std::size_t j = 0; j < step; ++j) c.t[step * k + j] = int(std::int64_t(step) * c.s[k]);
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

int process(QEngState* st) {
    return guarded(
        [&]() -> int {
            Contrast& c = *op_of(st).c;
            int last_y = -1;
            Hist* row_regions = nullptr;
            return c.frame.walk(
                st,
                [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
                    if (int(y) != last_y) {
                        last_y = int(y);
                        row_regions = &c.regions[std::size_t(c.rx) * (y / c.rh)];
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
    c.n = c.has_table ? c.table_arg : c.set.table_size;
    if (c.n < 256 || c.n > 8192 || c.n % 256 != 0)
        return fail(st, msg::input_format, -1, "%s: Table size %d is not a multiple of 256 from 256 to 8192.",
                    op_name, c.n);
    const AnalyzerGeometry& g = f.geometry();
    c.cw = (g.width + std::uint32_t(c.rx) - 1) / std::uint32_t(c.rx);
    c.rh = (g.height + std::uint32_t(c.ry) - 1) / std::uint32_t(c.ry);
    const std::size_t n = std::size_t(c.n), count = std::size_t(c.rx) * std::size_t(c.ry);
    if (!allocate(st, -1, "Can't allocate gamma TRC.", [&] { c.gamma_table.resize(n); })) return -1;
    for (std::size_t i = 0; i < n; ++i)
        c.gamma_table[i] = c.has_gamma && c.gamma != nullptr ? std::clamp(c.at(c.gamma, int(i)), 0, c.n - 1) : int(i);
    if (!allocate(st, -1, "Can't allocate local histogram buffers.", [&] {
            c.weights = c.set.weights;
            c.variances.assign(count, 0);
            c.status.assign(count, 0);
            c.region_col.resize(g.width);
        }))
        return -1;
    if (!allocate(st, -1, "Can't allocate local histogram.", [&] { c.regions.assign(count, Hist{}); })) return -1;
    if (!allocate(st, -1, "Can't allocate histogram and sums buffers.", [&] { c.t.assign(n, 0); })) return -1;
    for (std::uint32_t x = 0; x < g.width; ++x) c.region_col[x] = int(x / c.cw);
    c.power_out = c.has_power && c.power_arg != nullptr ? static_cast<double*>(c.power_arg) : &c.power_own;
    f.banner("/* Contrast Analysis                    */\n");
    st->processPoint = process;
    return 1;
}

}  // namespace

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
    return imgforge::opkit::run_plain_op<ContrastOp>(state, op_name, process,
                                                     [&](ContrastOp& op) { return init(op, argv); });
}
