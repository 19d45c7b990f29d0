// The exposure analyzer "exposure" of the classic enhancement analysis: the grey histogram's
// full and central 90 % ranges are judged against dark and bright limits, a gamma is derived
// from each, and their weighted mix is applied to the caller's tone tables in place. No
// image output. Exports QEngExposure.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "enhance/aie_classic.h"
#include "enhance/analyzer_frame.h"

// Collects one grey histogram and, once the image is through, derives a single gamma from it. init
// parses the arguments, reads the settings and checks the table size; process only counts samples
// into Exposure::h; analyse finds the two ranges, has judge turn each into a hint and a gamma,
// limits and mixes the gammas, and passes the result to ExposureApplyGamma for each table given.
// judge also sets the shared mirror flag, which decides whether the curve darkens or brightens.
// Results go to the caller's variables or, where none were given, to the object's own.
extern "C" IMGFORGE_API int QEngExposure(QEngArgv argv, QEngState** state);

namespace imgforge::enhance {
namespace {

constexpr char op_name[] = "QEngExposure";

struct Settings {
    int table_size = 1024;
    double multiplier = 1.0;
    // limits holds two gaps between the gammas, which part them into three bands; w90 and w100
    // hold one weight for each band.
    std::vector<double> limits{0.5, 0.5}, w90{0.5, 0.5, 0.5}, w100{0.5, 0.5, 0.5};
    // Each range pair is the dark limit and then the bright one; each gamma pair below is the
    // smallest and then the largest gamma allowed.
    std::vector<int> range90{25, 230}, range100{25, 230};
    std::vector<double> gamma90{0.5, 2.0}, gamma100{0.5, 2.0};
    bool has_override = false;
    bool override_mirror = false;
    double override_gamma = 1.0;
};

// State of one instance, kept between calls. The void pointers lead to the caller's variables and
// tables and are used only in analyse, so they must stay valid until the image is done.
struct Exposure {
    AnalyzerFrame frame{op_name};
    opkit::Text config_name, log_name;
    int has_suggest = 0, has_g100 = 0, has_g90 = 0, has_o100 = 0, has_o90 = 0, has_h100 = 0, has_h90 = 0,
        has_a100 = 0, has_a90 = 0, has_table = 0, has_gamma_trc = 0, has_trc = 0, has_input = 0;
    void *suggest = nullptr, *g100 = nullptr, *g90 = nullptr, *o100 = nullptr, *o90 = nullptr, *h100 = nullptr,
         *h90 = nullptr, *a100 = nullptr, *a90 = nullptr, *gamma_trc = nullptr, *trc = nullptr, *input = nullptr;
    int table_arg = 0;

    // Results, the caller's variables or these.
    double own_suggest = 1, own_g100 = 1, own_g90 = 1, own_o100 = 1, own_o90 = 1;
    // Each array takes four values: the percentage, the lowest grey, the highest grey and the
    // number of greys from one to the other.
    int own_h100 = 0, own_h90 = 0, own_a100[4] = {}, own_a90[4] = {};

    Settings set;
    int n = 1024;
    bool mirror = false;
    std::array<std::int64_t, 256> h{};

    // Lets analyse write each result without asking whether the caller wanted it; this works only
    // because init sets the addresses of absent arguments to null.
    template <class T>
    T& out(void* given, T& own) {
        return given != nullptr ? *static_cast<T*>(given) : own;
    }
    int* arr(void* given, int* own) { return given != nullptr ? static_cast<int*>(given) : own; }
};

// state must remain the first member, as op_of casts its address back to the whole object.
struct ExposureOp {
    QEngState state;
    QEngChunk in_chunk;
    QEngChunk* in_list[2];
    opkit::Owned<Exposure> e;
};

// Paired by position with the targets in init, so an entry added or moved here must be added or
// moved there too.
const char* const exposure_args[] = {"config:s",         "debug:",        "log:s",       "log_fd:i",
                                     "gamma_suggest:v",  "gamma_100:v",   "gamma_90:v",  "orig_gamma_100:v",
                                     "orig_gamma_90:v",  "hint_100:v",    "hint_90:v",   "arr_100:v",
                                     "arr_90:v",         "table_size:i",  "gamma_trc:v", "trc:v",
                                     "input:h",          nullptr};
const char* const exposure_spaces[] = {"gray", nullptr};
const int exposure_depths[] = {8, -1};
const char* const exposure_categories[] = {"analyzers", nullptr};

ExposureOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<ExposureOp*>(st)); }

void read_settings(Settings& s, const AnalyzerConfig& cfg) {
    s.table_size = cfg.integer("table_size", 1024);
    s.multiplier = cfg.real("gamma_multiplier", 1.0);
    s.limits = AnalyzerGetRealList(cfg.set(), "gamma_confidence_range", 0.5, 2);
    s.w90 = AnalyzerGetRealList(cfg.set(), "gamma_confidence_90", 0.5, 3);
    s.w100 = AnalyzerGetRealList(cfg.set(), "gamma_confidence_100", 0.5, 3);
    s.range90 = AnalyzerGetIntPair(cfg.set(), "gamma_range_90", 25, 230);
    s.range100 = AnalyzerGetIntPair(cfg.set(), "gamma_range_100", 25, 230);
    s.gamma90 = AnalyzerGetRealPair(cfg.set(), "gamma_90", 0.5, 2.0);
    s.gamma100 = AnalyzerGetRealPair(cfg.set(), "gamma_100", 0.5, 2.0);
    // The key is looked up first because the defaults of 1 and 1 would not show whether an
    // override was configured. The first number switches mirroring, the second is the gamma.
    if (cfg.set() != nullptr && QEngGetParam(cfg.set(), nullptr, nullptr, "exposure") != nullptr) {
        const std::vector<double> o = AnalyzerGetRealPair(cfg.set(), "exposure", 1, 1);
        s.has_override = true;
        s.override_mirror = o[0] != 0;
        s.override_gamma = o[1];
    }
    // The weights of a band add up to 1; a band of two zero weights stays as it is.
    for (int b = 0; b < 3; ++b) {
        // Weights of 0.5 and 1.5 become 0.25 and 0.75, so the mix stays between the two gammas
        // when no weight is negative. Testing the sum avoids dividing by zero.
        const double sum = s.w90[std::size_t(b)] + s.w100[std::size_t(b)];
        if (sum != 0) {
            s.w90[std::size_t(b)] /= sum;
            s.w100[std::size_t(b)] /= sum;
        }
    }
}

// The hint is 0 for fine, 1 for too dark, 2 for too light, 666 when both ends fall short and -1
// when no image was seen.
struct Judged {
    int hint;
    double gamma;
};

// One range against its limits (lo, hi). A limit past the 8-bit scale makes the logarithms
// no number; such a gamma counts as 1.0.
Judged judge(const AnalyzerFrame& lg, int lo, int hi, int low, int high, bool is90, bool& mirror) {
    Judged j{0, 1.0};
    if (low <= lo && high >= hi) {
        lg.log(log_both, "Image is fine\n");
    } else if (low > lo && high >= hi) {
        lg.log(log_both, "Image is too light\n");
        // Solves (low / 255)^gamma = lo / 255, the gamma that moves the darkest grey onto its
        // limit. With low = 60 and lo = 25 it is ln(0.098) / ln(0.235), about 1.6, and a gamma
        // above 1 darkens.
        j = {2, std::log(lo / 255.0) / std::log(low / 255.0)};
    } else if (low <= lo && high < hi) {
        lg.log(log_both, "Image is too dark\n");
        // The same sum measured from white: high = 195 and hi = 230 lie 60 and 25 below 255, so
        // the gamma is again about 1.6. mirror then turns the curve so that it brightens. The flag
        // is only ever set here, so one dark range is enough to mirror the final curve.
        j = {1, std::log((255.0 - hi) / 255.0) / std::log((255.0 - high) / 255.0)};
        mirror = true;
    } else {
        lg.log(log_both, "Image is bad\n");
        // -1 marks the 90 % gamma as unusable, and analyse puts the full-range gamma in its place.
        j = {666, is90 ? -1.0 : 1.0};
    }
    if (std::isnan(j.gamma)) j.gamma = 1.0;
    return j;
}

// A table entry as the curve gives it, held to the table.
int entry_of(double v, int a) {
    // Written as a negated test so that a value that is no number also gives 0. Both bounds are
    // checked before the conversion, because converting a double that does not fit an int is
    // undefined.
    if (!(v > 0)) return 0;
    if (v >= a) return a;
    return int(v);
}

}  // namespace

// Applies the gamma to every entry of table (N entries) in place; with mirror the curve is
// turned about the table's centre. False when the mirror copy cannot be had (the gamma is
// applied, not mirrored).
bool ExposureApplyGamma(int n, double gamma, int* table, bool mirror) {
    const int a = n - 1;
    // With a single entry a is 0, and the scale would be 0 / 0 for a positive gamma.
    if (a < 1) return true;
    // Scaling by a / a^gamma keeps 0 and a in place for a positive gamma. With 1024 entries and
    // gamma 2, the value 512 becomes 512 × 512 / 1023 = 256.25, stored as 256.
    const double scale = double(a) / std::pow(double(a), gamma);
    for (int i = 0; i < n; ++i) {
        const int t = std::clamp(table[i], 0, a);
        table[i] = entry_of(scale * std::pow(double(t), gamma), a);
    }
    if (!mirror) return true;
    std::vector<int> copy;
    try {
        copy.assign(table, table + n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The copy is needed because each entry is read from the opposite end, which the second half
    // of the loop would find already overwritten. Starting from an identity table with gamma 2,
    // entry 511 becomes 1023 - 256 = 767.
    for (int j = 0; j < n; ++j) table[j] = a - copy[std::size_t(a - j)];
    return true;
}

namespace {

int analyse(QEngState* st, Exposure& e) {
    const AnalyzerFrame& lg = e.frame;
    const Settings& s = e.set;
    // Classification.
    int low100 = 0, high100 = 0;
    // An empty histogram leaves both ends at 0, so it ends up in the "No image seen" case below.
    double total = 0;
    for (std::int64_t b : e.h) total += double(b);
    for (int i = 0; i < 256; ++i)
        if (e.h[std::size_t(i)] != 0) {
            low100 = i;
            break;
        }
    for (int i = 255; i >= 0; --i)
        if (e.h[std::size_t(i)] != 0) {
            high100 = i;
            break;
        }
    int* a100 = e.arr(e.a100, e.own_a100);
    int* a90 = e.arr(e.a90, e.own_a90);
    a100[0] = 100, a100[1] = low100, a100[2] = high100, a100[3] = high100 - low100 + 1;
    lg.log(log_both, "%3d%% - low %3d, high %3d, range %3d\n", a100[0], a100[1], a100[2], a100[3]);
    // 5 % is cut from each end. Of 1000 samples t is 50, and the first grey at which the running
    // count exceeds 50 becomes the end; exactly 50 is not enough. The full-range ends serve as
    // start values in case no grey does.
    const double t = 0.05 * total;
    int low90 = low100, high90 = high100;
    double run = 0;
    for (int i = 0; i < 256; ++i) {
        run += double(e.h[std::size_t(i)]);
        if (run > t) {
            low90 = i;
            break;
        }
    }
    run = 0;
    for (int i = 255; i >= 0; --i) {
        run += double(e.h[std::size_t(i)]);
        if (run > t) {
            high90 = i;
            break;
        }
    }
    a90[0] = 90, a90[1] = low90, a90[2] = high90, a90[3] = high90 - low90 + 1;
    lg.log(log_both, "%3d%% - low %3d, high %3d, range %3d\n", a90[0], a90[1], a90[2], a90[3]);
    // Cleared before both calls, since judge sets the flag but does not clear it.
    e.mirror = false;
    Judged j90 = judge(lg, s.range90[0], s.range90[1], low90, high90, true, e.mirror);
    Judged j100 = judge(lg, s.range100[0], s.range100[1], low100, high100, false, e.mirror);
    // One grey alone gives no range to correct. Either range shrinking to a single grey voids
    // both: when nearly all samples share a grey, the 90 % range collapses even though the full
    // one does not.
    if (low100 == high100 || low90 == high90) {
        lg.log(log_both, "No image seen\n");
        j90 = {-1, 1.0};
        j100 = {-1, 1.0};
    }
    e.out(e.h90, e.own_h90) = j90.hint;
    e.out(e.h100, e.own_h100) = j100.hint;
    double g90 = j90.gamma, g100 = j100.gamma;
    lg.log(log_both, "Gamma90 = %.4lf, Gamma100 = %.4lf\n", g90, g100);
    // Stored before the limits are applied, so the caller can see the raw gammas, including the -1
    // of a bad 90 % range.
    e.out(e.o90, e.own_o90) = g90;
    e.out(e.o100, e.own_o100) = g100;
    // The order counts: g100 is limited first because a negative g90 takes its value, and the
    // lower limit of g90 comes after that replacement, as it would otherwise hide the -1.
    if (g100 < s.gamma100[0]) g100 = s.gamma100[0];
    if (g100 > s.gamma100[1]) g100 = s.gamma100[1];
    if (g90 > s.gamma90[1]) g90 = s.gamma90[1];
    if (g90 < 0) g90 = g100;
    if (g90 < s.gamma90[0]) g90 = s.gamma90[0];
    e.out(e.g90, e.own_g90) = g90;
    e.out(e.g100, e.own_g100) = g100;
    const double d = std::fabs(g100 - g90);
    // A gap equal to a limit falls in the lower band. With both limits at 0.5 a gap of 0.4 picks
    // band 0 and one of 0.8 picks band 2. For gammas 1.2 and 1.6 with equal weights the mix is
    // 1.4.
    const std::size_t band = d <= s.limits[0] ? 0 : d <= s.limits[1] ? 1 : 2;
    double g = s.w90[band] * g90 + s.w100[band] * g100;
    lg.log(log_both, "Suggested Gamma = %.4lf\n", g);
    // Applied after the limits, so the product may lie outside them. An override replaces the
    // product and the mirror flag together.
    if (s.multiplier != 1.0) {
        g *= s.multiplier;
        lg.log(log_both, "Multiplying gamma value by %.4lf\n", s.multiplier);
    }
    bool mirror = e.mirror;
    if (s.has_override) {
        g = s.override_gamma;
        mirror = s.override_mirror;
        lg.log(log_both, "Overriding exposure setting, new gamma = %lf\n", g);
    }
    // A gamma of exactly 1 leaves the tables untouched, without even the clamping that
    // ExposureApplyGamma does.
    if (g != 1.0) {
        for (void* table : {e.trc, e.gamma_trc}) {
            if (table == nullptr) continue;
            if (!ExposureApplyGamma(e.n, g, static_cast<int*>(table), mirror))
                fail(st, msg::allocation, -1, "%s: Can't allocate temporary buffer.", op_name);
        }
    }
    e.out(e.suggest, e.own_suggest) = g;
    return 1;
}

// Only counts; position is ignored because the histogram covers the whole image. The counts stay
// in the Exposure object from one call to the next.
int process(QEngState* st) {
    return guarded(
        [&]() -> int {
            Exposure& e = *op_of(st).e;
            return e.frame.walk(
                st, [&](std::uint32_t, std::uint32_t, std::uint8_t v) { ++e.h[v]; }, [&] { return analyse(st, e); });
        },
        [&](bool out_of_memory) {
            return out_of_memory ? fail(st, msg::allocation, 0, "%s: Out of memory.", op_name)
                                 : fail(st, msg::processing, -1, "%s: Unexpected internal failure.", op_name);
        });
}

// Prepares the instance but allocates no tone table, as both belong to the caller. Null addresses
// for absent arguments must be in place before analyse runs, which tests the addresses and not the
// flags.
int init(ExposureOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    op.in_list[0] = &op.in_chunk;
    op.in_list[1] = nullptr;
    st->inChunks = op.in_list;
    op.e = std::make_unique<Exposure>();
    Exposure& e = *op.e;
    AnalyzerFrame& f = e.frame;
    if (opkit::parse_args(argv, exposure_args,
                          {{&f.has_config, &e.config_name},
                           {&f.debug},
                           {&f.has_log, &e.log_name},
                           {&f.has_log_fd, &f.log_fd},
                           {&e.has_suggest, &e.suggest},
                           {&e.has_g100, &e.g100},
                           {&e.has_g90, &e.g90},
                           {&e.has_o100, &e.o100},
                           {&e.has_o90, &e.o90},
                           {&e.has_h100, &e.h100},
                           {&e.has_h90, &e.h90},
                           {&e.has_a100, &e.a100},
                           {&e.has_a90, &e.a90},
                           {&e.has_table, &e.table_arg},
                           {&e.has_gamma_trc, &e.gamma_trc},
                           {&e.has_trc, &e.trc},
                           {&e.has_input, &e.input}}) != 1)
        return fail(st, msg::arguments, -1, "%s:  Error parsing arguments.", op_name);
    // An absent argument leaves its address null: the state's own variable serves.
    for (auto [has, p] : {std::pair{e.has_suggest, &e.suggest}, {e.has_g100, &e.g100}, {e.has_g90, &e.g90},
                          {e.has_o100, &e.o100}, {e.has_o90, &e.o90}, {e.has_h100, &e.h100}, {e.has_h90, &e.h90},
                          {e.has_a100, &e.a100}, {e.has_a90, &e.a90}, {e.has_gamma_trc, &e.gamma_trc},
                          {e.has_trc, &e.trc}})
        if (!has) *p = nullptr;
    f.has_config = f.has_config && e.config_name;
    f.has_log = f.has_log && e.log_name;
    if (f.has_config) f.config_name = e.config_name.get();
    if (f.has_log) f.log_name = e.log_name.get();
    if (const int r = f.check_input(st, e.has_input, e.input); r != 1) return r;
    if (const int r = f.open_log(st, !f.debug && !e.has_trc); r != 1) return r;
    {
        AnalyzerConfig cfg;
        f.read_config("aieClassic.dat", cfg);
        read_settings(e.set, cfg);
    }
    // The argument wins over the configuration. The number must be the true length of the caller's
    // tables, since ExposureApplyGamma reads and writes that many entries.
    e.n = e.has_table ? e.table_arg : e.set.table_size;
    if (e.n < 256 || e.n > 8192 || e.n % 256 != 0)
        return fail(st, msg::input_format, -1, "%s: Table size %d is not a multiple of 256 from 256 to 8192.",
                    op_name, e.n);
    f.banner("/* Exposure Analysis                    */\n");
    st->processPoint = process;
    return 1;
}

}  // namespace

// extern gives this const object external linkage, which it would not have by default.
extern const QEngFuncDesc exposure_descriptor =
    opkit::Describe("exposure", "QEngExposure", QEngExposure)
        .args(exposure_args)
        .color_spaces(exposure_spaces)
        .bit_depths(exposure_depths)
        .outputs(0)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .about("displays the gamma values of the image", "file://${QE_RELEASE}/doc/xml/qeng/exposure.xml")
        .categories(exposure_categories);

}  // namespace imgforge::enhance

extern "C" IMGFORGE_API int QEngExposure(QEngArgv argv, QEngState** state) {
    using namespace imgforge::enhance;
    // init receives argv through a reference held by the lambda, so it must run within this call.
    return imgforge::opkit::run_plain_op<ExposureOp>(state, op_name, process,
                                                     [&](ExposureOp& op) { return init(op, argv); });
}
