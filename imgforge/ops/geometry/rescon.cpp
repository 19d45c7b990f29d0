// The rescon operation: converts an image from one resolution to another, or to a size, in
// a way that suits bilevel and few-level pages. Exports the init point QEngRescon.
//
// A composite: the samples are widened to 8 (or 16) bits, the scale factor is approached
// by a whole-factor enlargement and a block reduction (so the resampling averages areas),
// a final scale hits the target size exactly, the error is diffused back to the levels
// the image had and the depth goes back to the input's. Simple resolution ratios (75 to
// 300, 300 to 200) take their exact enlargement and reduction. The graph is the
// operation's own, or, when the scheduler starts it as a node, hangs under that node.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge {
namespace rescon {
namespace {

// Per-run state: the common operation head and the graph use that init opens and fills.
// close_own_graph gets back to this struct from its QEBase, so the graph has to live here and not
// in a local of init.
struct ResconOp {
    opkit::OpHead head;
    io::GraphUse graph;
};

// Handed to run_op as the finishing hook, this closes the graph that init opened through op.graph.
int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<ResconOp>(base).graph); }

// The input's shape, checked where the operation first reads it.
const opkit::InputRules rescon_shape = opkit::InputRules().dimensions_text("Expected a two-dimensional image", {false, false, 0x7fffffffu});

// The order matters: parse_args in init receives one group of targets per entry, matched by
// position. An option inserted here needs its group at the same place there, or later values land
// in the wrong variables.
const char* const rescon_args[] = {"resolution:ii", "aresolution:iiii", "vresolution:#i", "window:ii", "awindow:ii",
                                   "factor:f",      "afactor:ff",       "levels:i",       "edge:f",    "lineart:",
                                   "debug:",        "input:h",          nullptr};
const char* const rescon_categories[] = {"transformer", nullptr};
const char* const rescon_tests[] = {
    "rescon -resolution 75 300 -infile %data/tests/ombrin.int : crc -expect 46401 47681",
    "rescon -resolution 300 75 -infile %data/tests/ombrin.int : crc -expect 62529 17857",
    "convert -to 8 -infile %data/tests/test1bit.int : rescon -resolution 300 75 : crc -expect 11904",
    "convert -to 8 -infile %data/tests/test1bit.int : rescon -resolution 300 75 -lineart : crc -expect 11904",
    nullptr};

// Divides the common factors 2, 3, 5, 7 and 11 out of a source and target pair.
void reduce_pair(long long& source, long long& target) {
    // Both values must be nonzero, since 0 divides evenly forever. 75 and 300 lose 3, 5 and 5 and
    // become 1 and 4. Larger primes stay, so 26 and 39 keep their 13 and are later treated as not
    // simple.
    for (long long p : {2, 3, 5, 7, 11})
        while (source % p == 0 && target % p == 0) {
            source /= p;
            target /= p;
        }
}

// A pre-scaling step: a scale to a size, or a block reduction.
struct Step {
    // Selects the meaning of w and h: block width and height when true, an output size in pixels
    // when false.
    bool reduce;
    long long w, h;
};

// The whole-factor enlargement and block reduction that approach the factors x and y.
std::vector<Step> steps_for(double x, double y, long long W, long long H, long long a, long long b) {
    // Both factors must exceed the threshold, so the smaller one picks the step. With x = 2 and y
    // = 1.5 the test for 1.84 fails and 1.42 passes, giving the 3/2 step on both axes; the final
    // scale makes up the difference.
    const auto above = [&](double t) { return x > t && y > t; };
    // Enlarges by a whole factor first, then averages blocks. For 8 and 7, a width of 700 goes to
    // 5600 and then to 800.
    const auto up_down = [&](long long up, long long down) {
        return std::vector<Step>{{false, up * W, up * H}, {true, down, down}};
    };
    if (above(3)) {
        // Takes the whole part of each factor and leaves the fraction to the final scale: 4.5
        // gives four times the size here. If either side already equals the target, the step is
        // dropped and the final scale does the enlargement alone.
        const long long sw = (long long)(std::trunc(x)) * W, sh = (long long)(std::trunc(y)) * H;
        if (sw == a || sh == b) return {};
        return {{false, sw, sh}};
    }
    // Each threshold lies between two neighbouring ratios, so the closest ratio is taken: 1.42
    // separates 4/3 from 3/2. The tests run from large to small and the first match wins, so their
    // order must be kept.
    if (above(1.07)) {
        if (above(2.75)) return {{false, 3 * W, 3 * H}};
        if (above(2.25)) return up_down(5, 2);
        if (above(1.84)) return {{false, 2 * W, 2 * H}};
        if (above(1.58)) return up_down(5, 3);
        if (above(1.42)) return up_down(3, 2);
        if (above(1.29)) return up_down(4, 3);
        if (above(1.19)) return up_down(5, 4);
        return up_down(8, 7);
    }
    // From just above 0.94 up to 1.07 the size barely changes, and the final scale works directly
    // on the widened samples.
    if (above(0.94)) return {};
    if (above(0.22)) {
        if (above(0.84)) return up_down(7, 8);
        if (above(0.775)) return up_down(4, 5);
        if (above(0.7)) return up_down(3, 4);
        if (above(0.58)) return up_down(2, 3);
        // From here down a plain block reduction is close enough without enlarging first: 0.5
        // averages 2 by 2 blocks and 0.25 averages 4 by 4.
        if (above(0.42)) return {{true, 2, 2}};
        if (above(0.29)) return {{true, 3, 3}};
        return {{true, 4, 4}};
    }
    // A target wider or taller than the image divides to nothing there: that side stays.
    return {{true, std::max(1LL, W / a), std::max(1LL, H / b)}};
}

int init(ResconOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_res = 0, has_ares = 0, has_vres = 0, has_window = 0, has_awindow = 0, has_factor = 0, has_afactor = 0,
        has_levels = 0, has_edge = 0, lineart = 0, debug = 0, has_input = 0;
    int res[2] = {0, 0}, ares[4] = {0, 0, 0, 0}, window[2] = {0, 0}, awindow[2] = {0, 0}, levels = 0;
    opkit::List<int> vres;
    double factor = 1, afactor[2] = {1, 1}, edge = 1;
    void* input = nullptr;
    // The first target in each group is the presence flag and the rest take the values. lineart
    // and debug carry no value, so the flag is the whole option.
    if (opkit::parse_args(argv, rescon_args,
                          {{&has_res, &res[0], &res[1]},
                           {&has_ares, &ares[0], &ares[1], &ares[2], &ares[3]},
                           {&has_vres, &vres},
                           {&has_window, &window[0], &window[1]},
                           {&has_awindow, &awindow[0], &awindow[1]},
                           {&has_factor, &factor},
                           {&has_afactor, &afactor[0], &afactor[1]},
                           {&has_levels, &levels},
                           {&has_edge, &edge},
                           {&lineart},
                           {&debug},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");

    // The factors, and the resolutions as source x, source y, target x, target y.
    double x = 1, y = 1;
    if (has_factor) x = y = factor;
    // The per-axis factors replace the single factor when both are given.
    if (has_afactor) {
        x = afactor[0];
        y = afactor[1];
    }
    long long sx = 0, sy = 0, tx = 0, ty = 0;
    bool resolution = false;
    if (has_res) {
        sx = sy = res[0];
        tx = ty = res[1];
        resolution = true;
    }
    // This form overrides the plain resolution pair, and the four-value form is read only when
    // this one is absent. A single value sets source and target alike, which gives factors of 1.
    if (has_vres) {
        const int* v = vres.begin();
        switch (vres.count()) {
            case 1: sx = sy = tx = ty = v[0]; break;
            case 2: sx = sy = v[0]; tx = ty = v[1]; break;
            case 3: sx = v[0]; sy = v[1]; tx = ty = v[2]; break;
            case 4: sx = v[0]; sy = v[1]; tx = v[2]; ty = v[3]; break;
            default: return opkit::refuse(st, msg::arguments, "vresolution takes one to four values.");
        }
        resolution = true;
    } else if (has_ares) {
        sx = ares[0];
        sy = ares[1];
        tx = ares[2];
        ty = ares[3];
        resolution = true;
    }
    // A resolution divides the size, and 0 would never leave the common-factor reduction.
    if (resolution && (sx < 1 || sy < 1 || tx < 1 || ty < 1))
        return opkit::refuse(st, msg::arguments, "Resolutions must be 1 or more.");
    if (!has_edge) edge = 1;

    QEngHeaderStruct* in = nullptr;
    if (has_input && input != nullptr) in = static_cast<QEngHeaderStruct**>(input)[0];
    if (in == nullptr) return opkit::refuse(st, msg::headers, "No input header provided");
    if (in->interleave != QENG_INTERLEAVE_SCANLINE)
        return opkit::refuse(st, msg::input_format, "Input image must be scanline interleave");
    // The sizes divide each other below: an empty image cannot be converted.
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, rescon_shape, seen); r != 1) return r;
    const long long W = in->dims[0], H = in->dims[1];
    // Checked before bitsPerSample is read, because entry 0 and then one entry per part are
    // indexed below.
    const unsigned parts = in->imageParts + in->maskParts + in->extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "Image must have 1 to 36 parts");
    // The depth of the first part decides both the widening at the start of the chain and the
    // depth restored at its end.
    const unsigned bits = in->bitsPerSample[0];
    std::string level_text;
    for (unsigned j = 0; j < parts; ++j) {
        // One level count per part: the requested levels, or else every value its depth can hold.
        // Three 1-bit parts give "2 2 2 ". The limit of 62 keeps the shift within a long long, and
        // deeper parts get 0.
        const long long n = has_levels && levels >= 1 ? levels
                            : in->bitsPerSample[j] < 62 ? (1LL << in->bitsPerSample[j])
                                                        : 0;
        level_text += std::to_string(n) + " ";
    }
    // Follows the same rule for the first part, but is used only in the debug output.
    const long long first_levels = has_levels && levels >= 1 ? levels : bits < 62 ? (1LL << bits) : 0;

    // The target size and the factors it makes.
    long long a = 0, bh = 0;
    bool enlarging_window = false;
    // An explicit size takes precedence over resolutions, and resolutions over factors. If both
    // window forms are given, window is used.
    if (has_window || has_awindow) {
        a = has_window ? window[0] : awindow[0];
        bh = has_window ? window[1] : awindow[1];
        // A side below 1 is derived from the other in the image's proportions: a 1000 by 500 image
        // with a window of 400 and 0 gets 400 by 200.
        if (a < 1)
            a = W * bh / H;
        else if (bh < 1)
            bh = a * H / W;
        // Shrinks one side so the result keeps the image's proportions inside the window, while
        // awindow is taken as given. For a 1000 by 500 image and a 400 by 400 window, 400 * 500 is
        // less than 1000 * 400, so the height becomes 200. Cross products avoid rounding in the
        // comparison.
        if (has_window) {
            if (W * bh < a * H)
                a = (long long)(std::trunc(double(W) * double(bh) / double(H) + 0.5));
            else if (a * H < W * bh)
                bh = (long long)(std::trunc(double(a) * double(H) / double(W) + 0.5));
        }
        x = double(a) / double(W);
        y = double(bh) / double(H);
        enlarging_window = has_window && x > 1;
    } else if (resolution) {
        // Multiplying before dividing keeps precision, and the factors are then recomputed from
        // the truncated size. A width of 100 from 300 to 200 gives 66, so x is 0.66.
        a = tx * W / sx;
        bh = ty * H / sy;
        x = double(a) / double(W);
        y = double(bh) / double(H);
    } else {
        // Rejected before the conversion to an integer, which is undefined for values that do not
        // fit. The other branches build their factors from integers.
        if (!std::isfinite(x) || !std::isfinite(y) || x > 1e6 || y > 1e6)
            return opkit::refuse(st, msg::arguments, "The factors are out of range.");
        a = (long long)(std::trunc(x * double(W)));
        bh = (long long)(std::trunc(y * double(H)));
    }
    // Truncation can leave 0, as when a width of 3 goes from 300 to 75. steps_for divides by these
    // sizes, so they must be at least 1 before it runs.
    if (a < 1) a = 1;
    if (bh < 1) bh = 1;
    if (a > 0x7fffffff || bh > 0x7fffffff) return opkit::refuse(st, msg::arguments, "The target size is too large.");

    bool simple = false;
    long long M = sx, L = sy, K = tx, J = ty;
    if (resolution && !enlarging_window) {
        reduce_pair(M, K);
        reduce_pair(L, J);
        // Single-digit terms on both axes allow the exact ratio to be used in place of the
        // approximations in steps_for.
        simple = M < 10 && L < 10 && K < 10 && J < 10;
    }

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    // The chain starts at the parent node, and each successful add moves this on, so the order of
    // the calls below is the order of processing.
    QFlowNode* last = g.parent;
    auto add = [&](const char* operation, const io::Params& p) {
        QFlowNode* n = io::add_node(g, operation, &p.p, last);
        if (n != nullptr) last = n;
        return n != nullptr;
    };
    // rescon_weights selects the "rescon" option for an enlarging window. Only a scale without it
    // gets "soft", and then only with lineart. Returns 1, or the result of refuse, so callers
    // compare with 1.
    auto add_scale = [&](long long w, long long h, bool rescon_weights) {
        io::Params p;
        bool ok = QFParams_Add(&p.p, "awindow", "%lld %lld", w, h) == 0;
        if (ok && rescon_weights) ok = QFParams_AddFixed(&p.p, "rescon", "") == 0;
        if (ok && lineart && !rescon_weights) ok = QFParams_AddFixed(&p.p, "soft", "") == 0;
        if (!ok || !add("scale", p)) return opkit::refuse(st, msg::inner_operation, "Error adding scale");
        if (debug) {
            if (rescon_weights)
                std::fprintf(stderr, "qescale -rescon -awindow %lld %lld\n", w, h);
            else
                std::fprintf(stderr, lineart ? "qescale -awindow %lld %lld -soft\n" : "qescale -awindow %lld %lld\n", w, h);
        }
        return 1;
    };
    auto add_reduce = [&](long long bx, long long by) {
        io::Params p;
        if (QFParams_Add(&p.p, "by", "%lld %lld", bx, by) != 0 || !add("reduce", p))
            return opkit::refuse(st, msg::inner_operation, "Error adding reduce");
        if (debug) std::fprintf(stderr, "qereduce -by %lld %lld\n", bx, by);
        return 1;
    };

    // Widening comes first so that scaling and block averages can produce values between the
    // original levels. Up to 8 bits becomes 8, and 9 to 15 becomes 16.
    if (bits < 16) {
        io::Params p;
        const bool to8 = bits <= 8;
        if (QFParams_Add(&p.p, "to", "%d", to8 ? 8 : 16) != 0 || !add("convert", p))
            return opkit::refuse(st, msg::inner_operation, to8 ? "Error adding 8 bit convert" : "Error adding 16 bit convert");
    }

    std::vector<Step> pre;
    if (enlarging_window) {
        // With lineart this scale is left out, and the "soft" one below does the enlargement on
        // its own.
        if (!lineart && add_scale(a, bh, true) != 1) return -1;
    } else if (simple) {
        // 300 to 200 reduces to 3 and 2: scale to twice the size, then average 3 by 3 blocks. 300
        // to 75 gives 4 and 1, so only the reduction is needed. 75 to 300 has a source term of 1
        // and needs no step, as the final scale is already a whole enlargement.
        if (M != 1 || L != 1) {
            if (K != 1 || J != K) pre.push_back({false, K * W, J * H});
            pre.push_back({true, M, L});
        }
    } else {
        pre = steps_for(x, y, W, H, a, bh);
    }
    for (const Step& s : pre) {
        // An intermediate size can exceed the limit although the target fits: a factor of 1.1 uses
        // the 8/7 step, so a width of 300000000 would pass through 2400000000.
        if (s.w > 0x7fffffff || s.h > 0x7fffffff)
            return opkit::refuse(st, msg::arguments, "The target size is too large.");
        if ((s.reduce ? add_reduce(s.w, s.h) : add_scale(s.w, s.h, false)) != 1) return -1;
    }
    // Added in every case, because the steps above only approach the target. A factor of 0.6 uses
    // the 2/3 step, which takes a width of 1000 to about 667, and this scale brings it to 600.
    if (add_scale(a, bh, false) != 1) return -1;

    // Error diffusion is skipped for lineart when either axis keeps its size or grows; the final
    // convert alone then brings the samples back to the input depth.
    if (!(lineart && (x >= 1 || y >= 1))) {
        io::Params p;
        bool ok = QFParams_Add(&p.p, "levels", "%s", level_text.c_str()) == 0;
        // An edge of 1 counts as the default and is not passed on.
        if (ok && edge != 1) ok = QFParams_Add(&p.p, "edge", "%lf", edge) == 0;
        if (!ok || !add("floyd", p)) return opkit::refuse(st, msg::inner_operation, "Error adding floyd");
        if (debug) std::fprintf(stderr, "qefloyd -levels %lld -edge %lf\n", first_levels, edge);
    }
    {
        // Must come last, since the scales and the diffusion work at the widened depth.
        io::Params p;
        if (QFParams_Add(&p.p, "to", "%u", bits) != 0 || !add("convert", p))
            return opkit::refuse(st, msg::inner_operation, "Error adding final convert");
    }
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    return io::finish_composite(b, g, last, inputs, 1);
}

}  // namespace
}  // namespace rescon

extern "C" IMGFORGE_API int QEngRescon(QEngArgv argv, QEngState** state) {
    return opkit::run_op<rescon::ResconOp>(state, "rescon", opkit::Hooks{}.finishing(rescon::close_own_graph),
                                           [&](rescon::ResconOp& op) { return rescon::init(op, argv); });
}

namespace rescon {
// A const object at namespace scope has internal linkage by default; extern makes the descriptor
// visible to other translation units.
extern const QEngFuncDesc descriptor = opkit::Describe("rescon", "QEngRescon", QEngRescon)
                                           .args(rescon_args)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .tests(rescon_tests)
                                           .about("smart resolution conversion", "")
                                           .categories(rescon_categories);
}  // namespace rescon
}  // namespace imgforge
