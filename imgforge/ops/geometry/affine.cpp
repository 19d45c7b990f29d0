// The affine operation: applies a 2 x 2 linear map to an 8- or 16-bit image by factoring it
// into the engine's own geometry steps. Exports the init point QEngAffine.
//
// In centred coordinates with y up, the map takes (X, Y) to (aX + bY, cX + dY). The shear
// factorization writes it as an x shear by -b/a, a y scale by d - cb/a, a y shear by c and
// an x scale by a (mirrors joining the scales whose factor is negative), cropping the
// slanted margins the shears leave; the rotation factorization, used when a is near 0, as
// a rotation, a scale by (r, det / r) and a y shear, with r the norm of the first row. The
// chain is planned and every step started at init, so the output header is known then; no
// graph is built: each process call pushes its chunk through all the steps.
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "flow/inner_chain.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"

namespace imgforge {
namespace affine {
namespace {

// Plans a run of existing engine steps for a 2 x 2 map at init and sends image chunks through it
// afterwards. init reads the coefficients, fills a Plan with the steps that remain and drives a
// Builder, which starts each step on the output header of the one before it. Those headers are
// kept in AffineOp::inputs, and the last becomes the source of the operation's own output header.
// From then on step_chain pushes chunks through the chain and remembers a failure, or pass_through
// hands them on when no step was planned.
constexpr const char* op_name = "QEngAffine";
constexpr double tolerance = 1e-8;
constexpr double degrees_per_radian = 57.29577951308232;
// The longest plan is the shear factorization with x shear, y mirror, y scale, y shear, crop, x
// mirror and x scale. A longer one would write past inputs, which has one more entry for the last
// output.
constexpr unsigned max_steps = 7;

// The input's shape, checked where the operation first reads it.
const opkit::InputRules affine_shape = opkit::InputRules().dimensions_text("QEngAffine: Expected a two-dimensional image.");

struct AffineOp {
    // Must stay the first member: op_of turns the engine's state pointer back into an AffineOp by
    // address alone.
    opkit::ChunkOp c;
    inner::Chain chain;
    // Each step's "input:h" list (the previous step's output header), and the last output.
    std::array<std::array<QEngHeaderStruct*, 2>, max_steps + 1> inputs;
    bool debug;
    bool failed;  // a step failed: the chunks that follow would leave with the wrong geometry
    long lines;
};

AffineOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<AffineOp*>(st)); }

const char* const affine_args[] = {"coeffs:#f",   "points:#f",    "method:i", "nocrop:",  "debug:",
                                   "cosine:",     "linear:",      "rescon:",  "neighbor:", "bins:i",
                                   "background:i", "bgcolor:#i",  "mask:",    "nomask:",  "input:h",
                                   nullptr};
const int affine_depths[] = {8, 16, -1};
const char* const affine_categories[] = {"transformer", nullptr};

int pass_through(QEngState* st) {
    AffineOp& op = op_of(st);
    op.c.out_chunk = op.c.in_chunk;
    op.lines += op.c.in_chunk.lines;
    return 1;
}

// piece goes in as the input chunk and comes back describing the last step's output, so the lines
// counted here are output lines.
int step_chain(QEngState* st) {
    AffineOp& op = op_of(st);
    if (op.failed) return fail(st, msg::inner_operation, 0, "%s: A step failed on an earlier chunk.", op_name);
    inner::Piece piece = inner::piece_of(op.c.in_chunk);
    std::size_t failed = 0;
    if (op.chain.push(piece, failed) != 1) {
        op.failed = true;
        if (op.debug) std::fprintf(stderr, "state %d", int(failed));
        QEngState* step = op.chain.step(failed);
        return fail(st, msg::inner_operation, 0, "%s: Step %d (%s) failed [%s]", op_name, int(failed),
                    step->name != nullptr ? step->name : "", inner::message_of(step).c_str());
    }
    inner::set_out(op.c.out_chunk, piece);
    op.lines += piece.lines;
    return 1;
}

int end(QEngState* st) {
    // The chain is ended while op still exists and its result kept in a local, since op is not to
    // be read after end_chunk_op.
    const bool clean = op_of(st).chain.end();
    opkit::end_chunk_op<AffineOp>(st);
    return clean ? 1 : 0;
}

// How uncovered pixels are treated by the steps that uncover them.
struct Fill {
    bool mask = false;
    bool has_bgcolor = false;
    const opkit::List<int>* bgcolor = nullptr;
    int background = 0;
};

// The plan: which steps remain, and the values they take.
struct Plan {
    bool rotation_method = false;
    bool pure_rotation = false;
    bool xscale = true, yshear = true, yscale = true, xshear = true;
    bool xmirror = false, ymirror = false, crop = false;
    double angle = 0;  // degrees, of the rotation step
};

// Appends steps one at a time. The number of steps in the chain is also the index of the header
// the next step reads, so width and height change as steps are started.
struct Builder {
    AffineOp& op;
    const Fill& fill;
    const char* interpolation;  // "linear:" and the like, handed to the scale steps
    int bins;
    bool has_rotation = false;
    std::uint32_t rot_w = 0, rot_h = 0;  // entering the rotation

    QEngHeaderStruct* current() const { return op.inputs[op.chain.size()][0]; }
    std::uint32_t width() const { return current()->dims[0]; }
    std::uint32_t height() const { return current()->dims[1]; }

    void add_fill(inner::ArgList& args) const {
        if (fill.mask)
            args.add("mask:");
        else if (fill.has_bgcolor)
            args.add_ints("bgcolor:#i", fill.bgcolor->begin(), fill.bgcolor->end());
        else
            args.add("background:i", {&fill.background});
    }

    // Starts the next step over the current header; 1, or the step's result with its text.
    int start(const char* name, inner::ArgList& args) {
        QEngState* st = &op.c.state;
        std::string message;
        const int r = op.chain.start(name, args.argv(), message);
        if (r != 1) {
            // 0 says no memory; a step that gives it with a text of its own was refused.
            const int code = r == 0 ? -1 : r;
            if (!message.empty()) return fail(st, msg::inner_operation, code, "Affine SubState[%s]", message.c_str());
            return fail(st, msg::processing, code, "Error invoking %s", name);
        }
        QEngHeaderStruct* out = op.chain.last_header();
        if (out == nullptr) return fail(st, msg::processing, -1, "Error invoking %s", name);
        op.inputs[op.chain.size()] = {out, nullptr};
        return 1;
    }
    // The next step's arguments, starting with its input header.
    inner::ArgList first() {
        inner::ArgList a;
        a.add("input:h", {op.inputs[op.chain.size()].data()});
        return a;
    }

    int rotation(double angle) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6lf", angle);
        if (op.debug) std::fprintf(stderr, "\n rotate %f \n", angle);
        rot_w = width();
        rot_h = height();
        has_rotation = true;
        inner::ArgList a = first();
        a.add("angle:s", {text}).add("incore:");
        add_fill(a);
        return start("rotate", a);
    }
    int mirror(bool x) {
        if (op.debug) std::fprintf(stderr, x ? " flip x \n" : " flip y \n");
        inner::ArgList a = first();
        a.add("angle:s", {x ? "mirx" : "miry"}).add("incore:");
        return start("rotatebase", a);
    }
    int shear(bool x, double tangent) {
        if (op.debug) std::fprintf(stderr, x ? "\n shearx %f \n" : " sheary %f \n", tangent);
        inner::ArgList a = first();
        a.add("tangent:f", {&tangent}).add("bins:i", {&bins});
        add_fill(a);
        return start(x ? "shear" : "sheary", a);
    }
    int scale(double fx, double fy, const char* trace) {
        if (a_and_b_zero) {
            // With a = b = 0 the rotation was by 90 degrees, so the current width is the former
            // height: rot_h = 101 gives fx = 0.01, which shrinks the width to about one pixel.
            fx = 1.0 / (double(rot_h) - 1);
            fy = 1;
        } else {
            // After a rotation of a 101-wide image fx is held at 0.01 or more. The shear
            // factorization needs no such limit, because init sends an a nearer 0 than 0.01 to the
            // rotation.
            if (has_rotation && (fx <= 0 || fx < 1.0 / (double(rot_w) - 1))) fx = 1.0 / (double(rot_w) - 1);
            // A singular map such as 1 2 2 4 gives fy = |4 - 2 * 2| = 0; raising it to 0.01 keeps
            // the factor positive.
            if (fy <= 0 || fy < 0.01) fy = 0.01;
        }
        if (op.debug) std::fprintf(stderr, trace, fx, fy);
        // neighbor sets bins to 0, which the shears receive as it is but the scale step receives
        // as 1.
        int scale_bins = bins == 0 ? 1 : bins;
        inner::ArgList a = first();
        a.add("afactor:ff", {&fx, &fy}).add("bins:i", {&scale_bins}).add(interpolation);
        return start("scale", a);
    }
    // Takes margin rows off the top and as many off the bottom: 200 rows with a margin of 10 leave
    // 180. A margin of 0 still adds the step.
    int crop(int margin) {
        if (op.debug) std::fprintf(stderr, " crop %d \n", margin);
        QEngWin win{0, margin, int(width()), int(height()) - 2 * margin};
        inner::ArgList a = first();
        a.add("window:wi", {&win});
        return start("crop", a);
    }
    bool a_and_b_zero = false;
};

int fail_at(QEngState* st, const char* text) { return fail(st, msg::arguments, -1, "%s: %s", op_name, text); }

int init(AffineOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    int has_coeffs = 0, has_points = 0, has_method = 0, nocrop = 0, debug = 0, cosine = 0, linear = 0, rescon = 0,
        neighbor = 0, has_bins = 0, has_background = 0, has_bgcolor = 0, mask = 0, nomask = 0, has_input = 0;
    opkit::List<double> coeffs, points;
    opkit::List<int> bgcolor;
    int method = 0, bins = 32, background = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, affine_args,
                          {{&has_coeffs, &coeffs}, {&has_points, &points}, {&has_method, &method}, {&nocrop},
                           {&debug}, {&cosine}, {&linear}, {&rescon}, {&neighbor}, {&has_bins, &bins},
                           {&has_background, &background}, {&has_bgcolor, &bgcolor}, {&mask}, {&nomask},
                           {&has_input, &input}}) != 1)
        return fail_at(st, "Error parsing arguments.");
    op.debug = debug != 0;
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return fail(st, msg::headers, -1, "%s: Requires one input header.", op_name);
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, affine_shape, seen); r != 1) return r;
    const unsigned parts = in->imageParts + in->maskParts + in->extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "%s: Image must have 1 to 36 parts", op_name);
    for (unsigned k = 0; k < parts; ++k)
        if (in->bitsPerSample[k] != 8 && in->bitsPerSample[k] != 16)
            return opkit::refuse(st, msg::input_format, "QEngAffine: Only 8 and 16 bit seperations are supported");
    if (!cosine && !linear && !rescon && !neighbor) linear = 1;
    const char* interpolation = cosine ? "cosine:" : linear ? "linear:" : neighbor ? "neighbor:" : "rescon:";

    const double W = in->dims[0], H = in->dims[1];
    double a, b, c, d;
    if (has_coeffs && coeffs.count() >= 4) {
        a = coeffs[0], b = coeffs[1], c = coeffs[2], d = coeffs[3];
    } else if (!has_coeffs && has_points && points.count() >= 6) {
        if (W < 2 || H < 2) return fail_at(st, "Points need an image at least two pixels wide and high.");
        const auto& p = points;
        // The numbers are three x, y pairs, as fractions of the sides with y down: where the
        // top-left, bottom-left and bottom-right corners go. Only differences enter, so a shift of
        // the whole image drops out. The points 0 0, 0 1, 1 1 give a = 1, b = 0, c = 0, d = 1, the
        // identity. In b and c the ratio of the sides turns fractions into pixel slopes, hence the
        // two-pixel minimum above.
        a = p[4] - p[2];
        b = (W - 1) * (p[0] - p[2]) / (H - 1);
        c = (H - 1) * (p[3] - p[5]) / (W - 1);
        d = p[3] - p[1];
    } else {
        return fail_at(st, "Four coefficients or six points must be given.");
    }
    for (double v : {a, b, c, d})
        if (!std::isfinite(v)) return fail_at(st, "The coefficients must be finite numbers.");
    // The shear factorization divides by a, so a small a overrides the method asked for.
    if (std::fabs(a) < 0.01) method = 2;

    Plan plan;
    plan.rotation_method = method == 2;
    if (!plan.rotation_method) {
        if (std::fabs(b) < tolerance && std::fabs(c) < tolerance) {
            plan.xshear = plan.yshear = false;
            if (std::fabs(a - 1) < tolerance) plan.xscale = false;
            if (std::fabs(d - 1) < tolerance) plan.yscale = false;
        } else if (std::fabs(a - 1) < tolerance && std::fabs(d - 1) < tolerance) {
            plan.xscale = plan.yscale = false;
            if (std::fabs(b) < tolerance) plan.xshear = false;
            if (std::fabs(c) < tolerance) plan.yshear = false;
        }
        if (a <= 1 && b <= 1 && c <= 1 && d <= 1 && a == d && a != 0 && b == -c) {
            const double alpha = std::acos(a) * degrees_per_radian, beta = std::fabs(std::asin(b) * degrees_per_radian);
            // For a rotation a is the cosine and b the sine, so the two angles agree when a is
            // positive and add up to 180 when it is negative: 0.866 and 0.5 give 30 and 30, -0.866
            // and 0.5 give 150 and 30. The one-degree band admits rounded coefficients. An a below
            // -1 makes alpha NaN, which fails both tests.
            if ((alpha + beta > 179 && alpha + beta < 181) || (beta - alpha > -1 && beta - alpha < 1)) {
                plan.pure_rotation = true;
                // 0.866 with b = 0.5 gives -30. An exact identity comes through here too, with
                // alpha = 0, and runs the rotate step; the empty chain is left for near misses
                // such as a = 1 + 1e-9 with d = 1 and no shears.
                plan.angle = b > 0 ? -alpha : alpha;
                plan.xscale = plan.yshear = plan.yscale = plan.xshear = false;
            }
        }
        // The scales are built from absolute values, so a negative factor has to be made up for by
        // a mirror.
        plan.xmirror = plan.xscale && a < 0;
        plan.ymirror = plan.yscale && d - c * b / a < 0;
        plan.crop = plan.xshear && plan.yshear && !nocrop;
    } else {
        const double r = std::sqrt(a * a + b * b);
        plan.ymirror = r != 0 && (a * d - b * c) / r < 0;
        plan.crop = !nocrop;
        // scale divides by the input's width less one here, or by its height less one when a and b
        // are both 0, so a side of one pixel would divide by zero.
        if (in->dims[0] < 2 && !(a == 0 && b == 0))
            return fail_at(st, "The rotation factorization needs an image at least two pixels wide.");
        if (in->dims[1] < 2 && a == 0 && b == 0)
            return fail_at(st, "The rotation factorization needs an image at least two pixels high.");
    }

    // Masking: a fill value given asks for filling unless "mask" is given too.
    if ((has_background || has_bgcolor) && !mask) nomask = 1;
    Fill fill;
    // With no option given, uncovered pixels are masked. A fill value alone is used as given, and
    // nomask alone fills with the top value of the first channel's depth, 255 or 65535. mask wins
    // over both.
    if (nomask) {
        if (mask) {
            has_background = has_bgcolor = 0;
        } else if (!has_background && !has_bgcolor) {
            background = int((1u << in->bitsPerSample[0]) - 1);
        }
    } else {
        mask = 1;
    }
    fill.mask = mask != 0;
    fill.has_bgcolor = has_bgcolor && !bgcolor.empty();
    fill.bgcolor = &bgcolor;
    fill.background = background;
    if (!has_bins) bins = 32;
    if (neighbor) bins = 0;

    op.inputs[0] = {in, nullptr};
    Builder build{op, fill, interpolation, bins};
    if (op.debug) std::fputs(cosine ? " cosine \n" : linear ? " linear \n" : neighbor ? " neighbor \n" : " rescon \n", stderr);
    int r = 1;
    if (plan.pure_rotation) {
        if (op.debug) std::fprintf(stderr, " rotate \n");
        r = build.rotation(plan.angle);
    } else if (!plan.rotation_method) {
        const double t = b / a;
        std::uint32_t w_xshear = 0, w_yshear = 0, h_yshear = 0;
        if (plan.xshear) {
            w_xshear = build.width();
            r = build.shear(true, -t);
        }
        if (r == 1 && plan.yscale) {
            const double k = std::fabs(d - c * t);
            // The mirror goes before an enlargement and after a reduction, so it works on the
            // smaller image. The x scale below follows the same order.
            if (plan.ymirror && k >= 1) r = build.mirror(false);
            if (r == 1) r = build.scale(1, k, " scaley %f %f\n");
            if (r == 1 && plan.ymirror && k < 1) r = build.mirror(false);
        }
        if (r == 1 && plan.yshear) {
            w_yshear = build.width();
            h_yshear = build.height();
            r = build.shear(false, c);
        }
        if (r == 1 && plan.crop) {
            // The x shear widened the image by w_yshear - w_xshear columns, and the y shear turns
            // that growth into slanted rows: 100 columns grown to 150 with c = -0.2 give a margin
            // of 50 * 0.2 = 10 rows. It applies when c and t differ in sign, or agree while a y
            // mirror has reversed the slant; otherwise it is 0.
            int m = 0;
            const bool opposite = (c < 0) != (t < 0);
            if (c != 0 && t != 0 && opposite != plan.ymirror) {
                const double v = std::fabs((double(w_yshear) - double(w_xshear)) * c);
                m = int(std::fmin(v, double(h_yshear)));
            }
            r = build.crop(m);
        }
        if (r == 1 && plan.xscale) {
            const double k = std::fabs(a);
            if (plan.xmirror && k >= 1) r = build.mirror(true);
            if (r == 1) r = build.scale(k, 1, " scalex %f %f \n");
            if (r == 1 && plan.xmirror && k < 1) r = build.mirror(true);
        }
    } else {
        // The coefficients 0 2 -3 0 give rho = 2, theta = 90 turned to -90 because b > 0, q = 6 /
        // 2 = 3 and s = 0: a quarter turn, then scales of 2 and 3.
        const double rho = std::sqrt(a * a + b * b);
        build.a_and_b_zero = a == 0 && b == 0;
        double theta = 90;
        if (!build.a_and_b_zero) {
            theta = std::acos(a / rho) * degrees_per_radian;
            if (b > 0) theta = -theta;
        }
        if (op.debug) std::fprintf(stderr, " rotation angle %f", theta);
        const std::uint32_t w0 = build.width(), h0 = build.height();
        r = build.rotation(theta);
        if (r == 1 && plan.xmirror) r = build.mirror(true);
        if (r == 1 && plan.ymirror) r = build.mirror(false);
        const double q = build.a_and_b_zero ? 0 : std::fabs(a * d - b * c) / rho;
        if (r == 1) r = build.scale(std::fabs(rho), q, " scale %f %f \n");
        // The part of the matrix's second row that lies along its first, which rotation and scale
        // cannot produce and the y shear adds.
        const double s = build.a_and_b_zero ? 0 : (c * a + d * b) / (rho * rho);
        if (r == 1) r = build.shear(false, s);
        if (r == 1 && plan.crop) {
            int m = 0;
            if (theta != 0 && s != 0) {
                const double phi = std::fabs(theta) / degrees_per_radian, S = std::sin(phi), C = std::cos(phi);
                const double hm = std::fmin(std::fabs(h0 * S * rho * s), std::fabs(h0 * C * q));
                const double wm = std::fmin(std::fabs(w0 * S * q), std::fabs(w0 * C * rho * s));
                // hm and wm are two candidate margins, and their roles swap with each condition
                // that holds, so two conditions cancel out. theta = -30 with s = 0.2 and no mirror
                // counts 1 and takes wm; with s = -0.2 it counts 0 and takes hm.
                const int n = ((theta < 0) != (s < 0) ? 1 : 0) + (plan.ymirror ? 1 : 0) + (std::fabs(theta) > 90 ? 1 : 0);
                m = int(n % 2 == 0 ? hm : wm);
            }
            r = build.crop(m);
        }
    }
    if (r != 1) return r;

    const QEngHeaderStruct* last = op.chain.empty() ? in : op.chain.last_header();
    op.c.headers[0] = last->copy != nullptr ? last->copy(last) : nullptr;
    if (op.c.headers[0] == nullptr) throw std::bad_alloc();
    st->processPoint = op.chain.empty() ? pass_through : step_chain;
    return 1;
}

}  // namespace
}  // namespace affine

extern "C" IMGFORGE_API int QEngAffine(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<affine::AffineOp>(state, nullptr, [&](affine::AffineOp& op) {
        // Set ahead of init, so the end point is in place before the first step is started.
        op.c.state.endPoint = affine::end;
        return affine::init(op, argv);
    });
}

namespace affine {
extern const QEngFuncDesc descriptor = opkit::Describe("affine", "QEngAffine", QEngAffine)
                                           .args(affine_args)
                                           .bit_depths(affine_depths)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .about("affine transformation", "")
                                           .categories(affine_categories);
}  // namespace affine
}  // namespace imgforge
