// The de-rotation: turns a skewed image back by the given angle with "rotate" and crops it
// to the largest upright rectangle that holds only image content, less a margin, with
// "crop". Exports the init point QEngDeRotate.
//
// No graph is built: both inner operations are started by name at init and every chunk
// passes through them, one after the other, inside this operation's process call.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "angle_text.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "flow/inner_chain.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"

namespace imgforge {
namespace derotate {
namespace {

constexpr const char* op_name = "QEngDeRotate";
// Radians in one degree, pi / 180.
constexpr double degree = 0.017453292519943295;

// State of one de-rotation. The chain holds rotate first and then crop when a window is cut. It
// stays empty when there is neither an angle nor a cut, and pass_through then runs in place of
// chained.
struct DeRotateOp {
    opkit::ChunkOp c;
    inner::Chain chain;
    bool debug;
    int calls;
    long lines;
};

// The cast holds only while the state lies at the very start of DeRotateOp, so c must stay the
// first member.
DeRotateOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<DeRotateOp*>(st)); }

// The input's shape, checked where the operation first reads it.
const opkit::InputRules derotate_shape = opkit::InputRules().dimensions_text("QEngDeRotate: Expected a two-dimensional image.");

const char* const derotate_args[] = {"angle:s", "iangle:i", "fangle:f", "cut:i",   "bins:i",
                                     "incore:", "buffer:i", "debug:",   "input:h", nullptr};
const int derotate_depths[] = {8, 16, -1};
const char* const derotate_categories[] = {"transformer", nullptr};
const char* const derotate_tests[] = {
    "rotate -angle 10 -infile %data/tests/ombrin.int : derotate -angle -10 : crc -expect 19521 51009", nullptr};

// Used when both the reduced angle and the cut are 0. It hands on the chunk description with its
// data pointer and flags, and copies no samples.
int pass_through(QEngState* st) {
    DeRotateOp& op = op_of(st);
    op.c.out_chunk = op.c.in_chunk;
    ++op.calls;
    op.lines += op.c.in_chunk.lines;
    return 1;
}

// Sends one input chunk through the started steps. push works on piece in place, so after it
// returns 1 piece describes the last step's output, and that becomes this operation's output
// chunk.
int chained(QEngState* st) {
    DeRotateOp& op = op_of(st);
    ++op.calls;
    inner::Piece piece = inner::piece_of(op.c.in_chunk);
    std::size_t failed = 0;
    if (op.chain.push(piece, failed) != 1) {
        // init starts rotate before crop, so index 0 is rotate and any later one is crop. A change
        // to the starting order must change this too.
        const char* step = failed == 0 ? "rotate" : "crop";
        return fail(st, msg::inner_operation, 0, "%s: Error running %s [%s]", op_name, step,
                    inner::message_of(op.chain.step(failed)).c_str());
    }
    inner::set_out(op.c.out_chunk, piece);
    op.lines += piece.lines;
    return 1;
}

// Ends the inner steps first, then the operation itself. The chain's result is kept in a local and
// the debug line is printed early because op is not to be read after end_chunk_op.
int end(QEngState* st) {
    DeRotateOp& op = op_of(st);
    const bool clean = op.chain.end();
    if (op.debug) std::fprintf(stderr, "Debug QEngDeRotate: The process routine was called (%d) times\n", op.calls);
    opkit::end_chunk_op<DeRotateOp>(st);
    return clean ? 1 : 0;
}

// Starts one inner step; 1, or the refusal recorded with the step's own text.
int start_step(DeRotateOp& op, const char* name, QEngArgv argv) {
    std::string message;
    const int r = op.chain.start(name, argv, message);
    if (r == 1) return 1;
    return fail(&op.c.state, msg::inner_operation, -1, "%s: Error invoking %s [%s]", op_name, name,
                message.empty() ? "no message" : message.c_str());
}

// Checks the request, reduces the angle, starts rotate and crop as needed, and copies the final
// header. Each inner step is set up from the header of the step before it, so the order is fixed.
int init(DeRotateOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    int has_angle = 0, has_iangle = 0, has_fangle = 0, has_buffer = 0, has_cut = 0, has_bins = 0, incore = 0,
        debug = 0, has_input = 0;
    opkit::Text angle_text;
    int iangle = 0, buffer = 0, cut = 0, bins = 0;
    double fangle = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, derotate_args,
                          {{&has_angle, &angle_text}, {&has_iangle, &iangle}, {&has_fangle, &fangle},
                           {&has_cut, &cut}, {&has_bins, &bins}, {&incore}, {&has_buffer, &buffer}, {&debug},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngDeRotate: Error parsing arguments.");
    op.debug = debug != 0;
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "QEngDeRotate: Requires one input header.");
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, derotate_shape, seen); r != 1) return r;

    double a = 0;
    // When several angles are given, the text form wins over iangle, and iangle over fangle. With
    // none the angle stays 0.
    if (has_angle) {
        if (!geometry::angle_of(angle_text.get(), a) || !std::isfinite(a))
            return fail(st, msg::arguments, -1, "%s: The angle \"%s\" is not a number.", op_name,
                        angle_text ? angle_text.get() : "");
    } else if (has_iangle) {
        a = iangle;
    } else if (has_fangle) {
        // A NaN has to be stopped here: it compares false with everything, so it would slip past
        // the range checks below.
        if (!std::isfinite(fangle)) return opkit::refuse(st, msg::arguments, "QEngDeRotate: The angle is not a number.");
        a = fangle;
    }
    // Brings the angle into -180 to 180. fmod keeps the sign of its first operand, so the negative
    // case is mirrored to keep that operand positive: -350 gives 530, then 170, then -10, negated
    // to 10. Likewise 350 becomes -10, and 360 becomes 0.
    if (a < -180)
        a = -(std::fmod(180 - a, 360) - 180);
    else if (a > 180)
        a = std::fmod(a + 180, 360) - 180;
    if (op.debug) std::fprintf(stderr, "Debug QEngDeRotate: Converted arbitrary angle to (%.1lf)\n", a);
    // The inscribed rectangle has the same size for either direction of turn, so its formulas take
    // the angle without its sign.
    const double r = std::fabs(a) * degree;
    // At 45 degrees and past it the inscribed rectangle's formulas divide by cos 2a <= 0
    // (at 45 itself by a rounding remainder of it).
    if (std::fabs(a) >= 45)
        return fail(st, msg::arguments, -1, "%s: Cannot de-rotate by %.1f degrees: the angle must lie within +/-45.",
                    op_name, a);

    // A cut alone still runs rotate, at angle 0, because the crop window is worked out from
    // rotate's output header.
    if (cut != 0 || a != 0) {
        inner::ArgList rotate_args;
        // The angle goes on with its sign unchanged, so -10 undoes an earlier rotation by 10.
        rotate_args.add("input:h", {input}).add("fangle:f", {&a});
        if (incore) rotate_args.add("incore:");
        if (debug) rotate_args.add("debug:");
        if (has_buffer) rotate_args.add("buffer:i", {&buffer});
        if (const int s = start_step(op, "rotate", rotate_args.argv()); s != 1) return s;
        QEngHeaderStruct* rotated = op.chain.last_header();
        if (rotated == nullptr || rotated->dims[0] == 0 || rotated->dims[1] == 0)
            return opkit::refuse(st, msg::inner_operation, "QEngDeRotate: rotate gave no output header.");
        // Held as doubles so that the differences below can go negative without wrapping and the
        // divisions keep their fractions.
        const double W = in->dims[0], H = in->dims[1], Wr = rotated->dims[0], Hr = rotated->dims[1];
        // An upright w by h rectangle touching the turned image's edges satisfies w cos r + h sin
        // r = W and w sin r + h cos r = H. Solving for w and h gives these quotients. For 1000 by
        // 800 at 10 degrees that is about 900 by 654, and a cut of 20 leaves 880 by 634. Dividing
        // by the rotated size makes them fractions.
        const double E = ((std::cos(r) * W - std::sin(r) * H) / std::cos(2 * r) - cut) / Wr;
        const double G = ((std::cos(r) * H - std::sin(r) * W) / std::cos(2 * r) - cut) / Hr;
        if (E != 0 && G != 0) {
            // Centres the window: with E at 0.8, x is 0.1 and 0.1 remains on the right. Half of
            // the cut therefore falls on each side.
            QEngFWin window{(1 - E) / 2, (1 - G) / 2, E, G};
            if (op.debug)
                std::fprintf(stderr, "Debug QEngDeRotate: Cropping window = (%f,%f,%f,%f).\n", window.x, window.y,
                             window.width, window.height);
            // The null ends the header list. Crop counts up to it, finds one input, and takes its
            // chunk path instead of Info mode.
            QEngHeaderStruct* crop_in[2] = {rotated, nullptr};
            inner::ArgList crop_args;
            crop_args.add("input:h", {crop_in}).add("fwindow:wf", {&window});
            if (const int s = start_step(op, "crop", crop_args.argv()); s != 1) return s;
        }
        st->processPoint = chained;
    } else {
        st->processPoint = pass_through;
    }
    if (op.debug)
        std::fprintf(stderr, "Debug QEngDeRotate: State list has %d QEngine(s) to manage.\n", int(op.chain.size()));

    // The output header describes what the last step delivers, or the input itself when no step
    // was started. A copy is stored because the kit's end callback frees headers[0].
    const QEngHeaderStruct* last = op.chain.empty() ? in : op.chain.last_header();
    if (last == nullptr || last->copy == nullptr)
        return opkit::refuse(st, msg::inner_operation, "QEngDeRotate: The last step has no output header.");
    op.c.headers[0] = last->copy(last);
    if (op.c.headers[0] == nullptr) throw std::bad_alloc();
    return 1;
}

}  // namespace
}  // namespace derotate

extern "C" IMGFORGE_API int QEngDeRotate(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<derotate::DeRotateOp>(state, nullptr, [&](derotate::DeRotateOp& op) {
        // Set before init runs, so the end routine that shuts down the chain is in place before
        // any inner step starts.
        op.c.state.endPoint = derotate::end;
        return derotate::init(op, argv);
    });
}

namespace derotate {
extern const QEngFuncDesc descriptor = opkit::Describe("derotate", "QEngDeRotate", QEngDeRotate)
                                           .args(derotate_args)
                                           .bit_depths(derotate_depths)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .tests(derotate_tests)
                                           .about("wrapper for rotate, to correct a skewed image with clipping", "")
                                           .categories(derotate_categories);
}  // namespace derotate
}  // namespace imgforge
