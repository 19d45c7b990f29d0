// The scale operation: the front end that sends a scaling request to the fastest scaler
// that honours it. Exports the init point QEngScale.
//
// The front end exists only during its init: it reads the request and the input header,
// chooses among "subsample", "nnscale", "simdscale", "blscale", "bqscale" and "spscale" by
// the rules below, starts the chosen one by name with the arguments that apply to it, and
// hands that scaler's state back in its own place, so every later call goes straight to the
// scaler. The scalers are found by name: one that no registered descriptor carries is not
// chosen where a rule can do without it, and is reported where it cannot.
#include <cmath>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_platform.h"
#include "qeng_state.h"
#include "qeng_strings.h"

namespace imgforge {
namespace scale {
namespace {

constexpr const char* op_name = "QEngScale";
// Masks for the feature word that QEngIdentifyArch fills in; method_flags tests them before it
// lets a SIMD flag be set.
constexpr std::uint32_t mmx_bit = 1u << 23, sse2_bit = 1u << 26;

// The values index scalers, points and available, so a new scaler needs its row in scalers at the
// same position, and scaler_count must stay last because it sizes all three.
enum Scaler { simdscale, bqscale, blscale, nnscale, spscale, subsample, scaler_count };

// op is the name used for the lookup.
struct ScalerName {
    const char* op;
    const char* text;  // in the messages
};
// In the order of their lookups.
const ScalerName scalers[scaler_count] = {{"simdscale", "SimdScale"}, {"bqscale", "BQScale"},
                                          {"blscale", "BLScale"},     {"nnscale", "NNScale"},
                                          {"spscale", "Scale"},       {"subsample", "Subsample"}};

// c has to stay the first member: op_of turns a QEngState pointer straight into a ScaleOp pointer,
// which holds only while the state lies at offset zero.
struct ScaleOp {
    opkit::ChunkOp c;
    QEngState* inner;  // the started scaler's state until it is handed over
};

ScaleOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<ScaleOp*>(st)); }

// Ends a scaler that was started but not handed over, then the front end.
int end_front(QEngState* st) {
    // inner is set here only when init failed after the scaler had produced a state. After a
    // handover it is already null, so the scaler that now belongs to the caller is left running.
    ScaleOp& op = op_of(st);
    if (op.inner != nullptr) QEngAbsoluteCallEnd(op.inner);
    op.inner = nullptr;
    return opkit::end_chunk_op<ScaleOp>(st);
}

// The order is a contract with the binding list in init, where entry i receives the values of spec
// i. Insert or move a spec in both places together.
const char* const scale_args[] = {"factor:f",  "afactor:ff",  "average:",  "cosine:",   "linear:",   "near:",
                                  "rescon:",   "sharp:",      "soft:",     "bicubic:",  "subsample:", "window:ii",
                                  "awindow:ii", "greaterthan:", "lessthan:", "omega:",  "ed:f",      "bins:i",
                                  "wizard:s",  "method:s",    "debug:",    "input:h",   nullptr};
const char* const scale_formats[] = {
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(1,2,4,8,16) uniform(image+mask+omega) interleave(pixel,scanline) "
    "pad(*)",
    nullptr};
// init accepts the same depths by an explicit test, so a depth added here must be added there too.
const int scale_depths[] = {1, 2, 4, 8, 16, -1};
const char* const scale_categories[] = {"transformer", nullptr};

// The has_ fields and the plain int fields record that an argument was given; the others hold its
// values. build_args passes addresses of these values on, so the Request must outlive the scaler's
// init call.
struct Request {
    int has_factor = 0, has_afactor = 0, average = 0, cosine = 0, linear = 0, near = 0, rescon = 0, sharp = 0;
    int soft = 0, bicubic = 0, subsample = 0, has_window = 0, has_awindow = 0, greater = 0, less = 0, omega = 0;
    int has_ed = 0, has_bins = 0, has_wizard = 0, has_method = 0, debug = 0, has_input = 0;
    double factor = 0, fx = 0, fy = 0, ed = 0;
    int window[2] = {0, 0}, awindow[2] = {0, 0}, bins = 0;
    opkit::Text wizard, method;
    void* input = nullptr;
};

struct Flags {
    bool mmx = false, sse2 = false, fast = false, cust = false;
};

// Works out which fast paths the caller allows. Naming a method switches off what it leaves out:
// "fast" alone leaves mmx false, which rules out simdscale but keeps blscale. The SIMD words can't
// force a path on, since they only copy what the processor reports.
Flags method_flags(const Request& r) {
    std::uint32_t features = 0;
    QEngIdentifyArch(nullptr, &features);
    const bool has_mmx = (features & mmx_bit) != 0, has_sse2 = (features & sse2_bit) != 0;
    Flags f;
    // A method argument with null text counts as none given, which also keeps the null away from
    // the std::string below.
    if (!r.has_method || !r.method) {
        f.mmx = has_mmx;
        f.sse2 = has_sse2;
        f.fast = f.cust = true;
        return f;
    }
    // The tokenizer takes a writable buffer, so it works on a copy; cursor carries its position
    // from one call to the next.
    std::string text = r.method.get();
    char* cursor = nullptr;
    for (char* word = QEngTokenParse(text.data(), "-", &cursor); word != nullptr;
         word = QEngTokenParse(text.data(), "-", &cursor)) {
        // Words match in either case, and an unknown word is ignored rather than refused.
        if (strcasecmp(word, "mmx") == 0) f.mmx = has_mmx;
        else if (strcasecmp(word, "fast") == 0) f.fast = true;
        else if (strcasecmp(word, "sse2") == 0) f.sse2 = has_sse2;
        else if (strcasecmp(word, "cust") == 0) f.cust = true;
    }
    return f;
}

// trunc(1 / factor) as a reduction of rule a; a factor of 0 counts as 1.
double reduction_of(double factor) { return std::trunc(1.0 / (factor == 0 ? 1.0 : factor)); }

// Accepts the powers of two from 2 to 128. Exact comparison of doubles works because n was
// truncated to a whole number: a factor of 0.24 gives 4.17, then 4, and passes, while 0.3 gives 3
// and does not.
bool is_subsample_reduction(double n) {
    for (double k = 2; k <= 128; k *= 2)
        if (n == k) return true;
    return false;
}

// Both ends are included. A factor of 0.03 falls just below 1/30, about 0.033, and is out.
bool within_simd_range(double f) { return f >= 1.0 / 30 && f <= 30; }

// Looks the scaler up; one that fails and then is found was short of memory, not absent.
int look_up(const char* name, QEngInitPoint& init) {
    // Returns 1 when found, -1 when absent, and 0 when only the second try succeeds, which init
    // treats as an allocation failure.
    if (QEngLoadInitPointByName(name, &init) == 1) return 1;
    if (QEngLoadInitPointByName(name, &init) == 1) return 0;
    init = nullptr;
    return -1;
}

// The arguments of the chosen scaler: the input header, then what the forwarding table
// passes on to it.
void build_args(QEngArgv argv, Scaler s, const Request& r, QEngHeaderStruct** list, int& reduce) {
    // Values travel as addresses packed into words, so whatever they point to must live until the
    // scaler's init returns. That is why list and reduce belong to init and reduce comes in by
    // reference.
    const auto w = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    QEngBuildArgs(argv, w("input:h"), w(list), QEngWord{0}, QENG_ARGV_END);
    // subsample gets the whole-number reduction in place of any size argument.
    if (s == subsample) {
        QEngAppendArgs(argv, w("reduce:i"), w(&reduce), QEngWord{0}, QENG_ARGV_END);
        return;
    }
    // The size arguments go on as the caller gave them; the x and y that init derives serve only
    // to choose the scaler.
    if (r.has_factor) QEngAppendArgs(argv, w("factor:f"), w(&r.factor), QEngWord{0}, QENG_ARGV_END);
    if (r.has_afactor) QEngAppendArgs(argv, w("afactor:ff"), w(&r.fx), w(&r.fy), QEngWord{0}, QENG_ARGV_END);
    if (r.has_window)
        QEngAppendArgs(argv, w("window:ii"), w(&r.window[0]), w(&r.window[1]), QEngWord{0}, QENG_ARGV_END);
    if (r.has_awindow)
        QEngAppendArgs(argv, w("awindow:ii"), w(&r.awindow[0]), w(&r.awindow[1]), QEngWord{0}, QENG_ARGV_END);
    if (r.greater) QEngAppendArgs(argv, w("greaterthan:"), QEngWord{0}, QENG_ARGV_END);
    if (r.less) QEngAppendArgs(argv, w("lessthan:"), QEngWord{0}, QENG_ARGV_END);
    // nnscale takes no filter arguments, so its list ends with the size limits.
    if (s == nnscale) return;
    const bool sp = s == spscale;
    if (sp || s == simdscale) {
        if (r.linear) QEngAppendArgs(argv, w("linear:"), QEngWord{0}, QENG_ARGV_END);
        if (r.omega) QEngAppendArgs(argv, w("omega:"), QEngWord{0}, QENG_ARGV_END);
    }
    if (sp || s == blscale) {
        // These are independent switches, so several may be passed on at once.
        const struct {
            int set;
            const char* spec;
        } shapes[] = {{r.average, "average:"}, {r.cosine, "cosine:"}, {r.rescon, "rescon:"},
                      {r.sharp, "sharp:"},     {r.soft, "soft:"}};
        for (const auto& shape : shapes)
            if (shape.set) QEngAppendArgs(argv, w(shape.spec), QEngWord{0}, QENG_ARGV_END);
    }
    if (sp && r.near) QEngAppendArgs(argv, w("near:"), QEngWord{0}, QENG_ARGV_END);
    if ((sp || s == blscale || s == bqscale) && r.has_bins)
        QEngAppendArgs(argv, w("bins:i"), w(&r.bins), QEngWord{0}, QENG_ARGV_END);
    // The flag alone is not enough, because the text may be null even when the argument was given.
    if ((sp || s == blscale) && r.has_wizard && r.wizard)
        QEngAppendArgs(argv, w("wizard:s"), w(r.wizard.get()), QEngWord{0}, QENG_ARGV_END);
    if (sp && r.has_ed) QEngAppendArgs(argv, w("ed:f"), w(&r.ed), QEngWord{0}, QENG_ARGV_END);
}

int init(ScaleOp& op, QEngState** slot, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    Request r;
    // Each entry gives the flag first, then the targets for that spec's values, in the order of
    // scale_args.
    if (opkit::parse_args(
            argv, scale_args,
            {{&r.has_factor, &r.factor}, {&r.has_afactor, &r.fx, &r.fy}, {&r.average}, {&r.cosine}, {&r.linear},
             {&r.near}, {&r.rescon}, {&r.sharp}, {&r.soft}, {&r.bicubic}, {&r.subsample},
             {&r.has_window, &r.window[0], &r.window[1]}, {&r.has_awindow, &r.awindow[0], &r.awindow[1]},
             {&r.greater}, {&r.less}, {&r.omega}, {&r.has_ed, &r.ed}, {&r.has_bins, &r.bins},
             {&r.has_wizard, &r.wizard}, {&r.has_method, &r.method}, {&r.debug}, {&r.has_input, &r.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    // With no filter or wizard named, near becomes the default: a bare factor on an 8-bit image
    // goes to nnscale if it is available, and on a 16-bit one to spscale with "near:". A near
    // given alongside linear stays set and still wins for nnscale at up to 8 bits.
    if (!r.has_wizard && !r.average && !r.cosine && !r.linear && !r.rescon && !r.sharp && !r.soft && !r.bicubic)
        r.near = 1;
    const Flags flags = method_flags(r);

    QEngHeaderStruct* in = opkit::only_input(r.has_input, r.input);
    if (in == nullptr) return opkit::refuse(st, msg::input_format, "Can only process one input image.");
    // This also keeps zero out of the divisions by W and H below.
    if (in->dims[0] == 0 || in->dims[1] == 0)
        return opkit::refuse(st, msg::input_format, "Expected two-dimensional image.");
    const unsigned bits = in->bitsPerSample[0];
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)
        return opkit::refuse(st, msg::input_format, "Image must be 1, 2, 4, 8 or 16 bpp");
    // The sum is made in 64 bits so it can't wrap past the limit test, which in turn bounds the
    // index into bitsPerSample below.
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "Image must have 1 to 36 parts");
    // Pixel-interleaved data is described by entry 0 alone, so the depth comparison below has
    // nothing to do for it.
    const bool pixel = in->interleave == QENG_INTERLEAVE_PIXEL;
    const unsigned separations = pixel ? 1 : static_cast<unsigned>(parts);
    for (unsigned s = 1; s < separations; ++s)
        if (in->bitsPerSample[s] != in->bitsPerSample[s - 1])
            return opkit::refuse(st, msg::input_format, "All bit depths must be the same");

    QEngInitPoint points[scaler_count] = {};
    bool available[scaler_count] = {};
    // Every name is looked up before the choice, since the rules read available. A result of 0
    // stops the init even for a scaler that would not have been chosen; -1 only marks it absent.
    for (int s = 0; s < scaler_count; ++s) {
        const int found = look_up(scalers[s].op, points[s]);
        if (found == 0) return fail(st, msg::allocation, -1, "%s: Error looking up %s", op_name, scalers[s].op);
        available[s] = found == 1;
    }

    // Held as doubles so that dividing the integer window sizes by them keeps the fraction.
    const double W = in->dims[0], H = in->dims[1];
    double x = 1, y = 1;
    // The first size argument present decides, in the order tested here; with none, both factors
    // stay 1.
    if (r.has_factor) {
        x = y = r.factor;
    } else if (r.has_afactor) {
        x = r.fx;
        y = r.fy;
    } else if (r.has_window) {
        // The smaller ratio makes the result fit both ways: 400 by 200 into a 100 by 100 window
        // gives min(0.25, 0.5) = 0.25, so 100 by 50. The awindow branch would keep 0.25 and 0.5
        // apart.
        x = y = std::fmin(r.window[0] / W, r.window[1] / H);
    } else if (r.has_awindow) {
        x = r.awindow[0] / W;
        y = r.awindow[1] / H;
    }

    const char* photometry = QEngClr2Str(static_cast<QEngColor>(in->photometry));
    // Only the first eight characters are compared, so any photometry name beginning with buildmap
    // counts.
    const bool build_map = photometry != nullptr && strncasecmp(photometry, "buildmap", 8) == 0;
    const double n = reduction_of(x);
    // The first matching rule wins and spscale takes the rest. Linear at 8 bits and factor 0.5,
    // with no method, no near and no buildmap photometry, goes to simdscale on an MMX machine;
    // without MMX, or at factor 0.02, it falls through to blscale. The nnscale, simdscale and
    // blscale rules check available and so fall through when theirs is absent.
    Scaler chosen = spscale;
    // Both axes must truncate to the same reduction, so 0.25 and 0.24 together still qualify as 4.
    // This rule does not look at available; an absent subsample is reported below.
    if (r.subsample && parts == 1 && bits == 1 && in->interleave == QENG_INTERLEAVE_SCANLINE && n == reduction_of(y) &&
        is_subsample_reduction(n))
        chosen = subsample;
    else if (available[nnscale] && bits <= 8 && (build_map || r.near))
        chosen = nnscale;
    else if ((bits == 8 || bits == 16) && flags.mmx && within_simd_range(x) && within_simd_range(y) && r.linear &&
             available[simdscale])
        chosen = simdscale;
    else if (bits <= 8 && flags.fast && available[blscale] &&
             (r.linear || r.cosine || r.soft || r.sharp || r.has_wizard || r.rescon || (bits < 8 && r.bicubic)))
        chosen = blscale;
    else if (bits == 8 && r.bicubic)
        chosen = bqscale;

    const char* text = scalers[chosen].text;
    // Must come before the call, because the entry in points is null for an absent scaler.
    if (!available[chosen]) return fail(st, msg::inner_operation, -1, "%s: %s required but not found", op_name, text);
    QEngHeaderStruct* list[2] = {in, nullptr};
    int reduce = static_cast<int>(n);
    // The fullest list, spscale with everything set, takes 47 words of specs, values and closing
    // zeros; recount when adding an argument to build_args.
    QEngWord args[64];
    build_args(args, chosen, r, list, reduce);
    const int started = QEngCallInit(points[chosen], args, &op.inner);
    // Success needs a state as well as a 1. inner is cleared before the front end ends itself, or
    // end_front would end the scaler just handed to the caller.
    if (started == 1 && op.inner != nullptr) {
        *slot = op.inner;
        op.inner = nullptr;
        QEngAbsoluteCallEnd(st);
        return 1;
    }
    // A failed scaler may leave a state that carries its message. inner stays set, so the text
    // remains readable while it is copied and end_front releases the state later.
    const char* message = op.inner != nullptr ? QEngGetErrorMsg(op.inner) : nullptr;
    if (message != nullptr && *message != '\0') return QEngSetError(st, -1, "%s: %s", op_name, message);
    // An init point's 0 says its state could not be allocated.
    if (started == 0) return fail(st, msg::allocation, -1, "%s: Error invoking %s: out of memory", op_name, text);
    return fail(st, msg::inner_operation, -1, "%s: Error invoking %s", op_name, text);
}

}  // namespace
}  // namespace scale

extern "C" IMGFORGE_API int QEngScale(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<scale::ScaleOp>(state, nullptr, [&](scale::ScaleOp& op) {
        // Set before init runs, so that a failure at any step is cleaned up through end_front.
        // init also receives state itself, the slot it overwrites at handover.
        op.c.state.endPoint = scale::end_front;
        return scale::init(op, state, argv);
    });
}

namespace scale {
// extern gives the constant external linkage, which a const at namespace scope lacks by default.
// The namespace is reopened here because the descriptor needs QEngScale declared first.
extern const QEngFuncDesc descriptor =
    opkit::Describe("scale", "QEngScale", QEngScale)
        .args(scale_args)
        .bit_depths(scale_depths)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(scale_formats)
        .about("smart front end to several scale functions to map request to the fastest method", "")
        .categories(scale_categories);
}  // namespace scale
}  // namespace imgforge
