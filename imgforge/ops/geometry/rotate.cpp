// The any-angle rotation: turns an image by any angle as a composite of other operations.
// Exports the init point QEngRotate.
//
// A right angle, a mirror or an orientation word is one "rotatebase" node. Any other angle
// is split into a right-angle part and a residual of at most 45 degrees: the residual θ is
// three shears (x by tan θ/2, y by sin θ, x by tan θ/2), cropped to the centred window
// that holds the turned image, and the right-angle part a "rotatebase" node after the crop.
// A 1-bit image is widened to 8 bits first so the shears can blend. The uncovered corners
// are marked in a mask part, or filled. The graph is the operation's own, or, when the
// scheduler starts it as a node, hangs under that node of the running graph.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_env.h"
#include "qeng_shape.h"
#include "qeng_strings.h"
#include "qflow.h"

namespace imgforge {
namespace rotate {
namespace {

struct RotateOp {
    opkit::OpHead head;
    io::GraphUse graph;
};

int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<RotateOp>(base).graph); }

// The input's shape, checked where the operation first reads it.
const opkit::InputRules rotate_shape = opkit::InputRules().dimensions_text("Expected a two-dimensional image", {false, false, 0x7fffffffu});

const char* const rotate_args[] = {"angle:s",      "iangle:i",   "fangle:f", "bins:i",  "buffer:i",
                                   "background:i", "bgcolor:#i", "fast:",    "incore:", "mask:",
                                   "nomask:",      "lock:",      "debug:",   "input:h", nullptr};
const int rotate_depths[] = {1, 8, 16, -1};
const char* const rotate_categories[] = {"transformer", nullptr};
const char* const rotate_tests[] = {"rotate -angle -15 -infile %data/tests/ombrin.int : crc -expect 45568 39104",
                                    "rotate -angle 28 -infile %data/tests/ombrin.int : crc -expect 2880 36608",
                                    "rotate -angle 49 -infile %data/tests/88.int : crc -expect 15424 41344",
                                    "rotate -angle mirx -infile %data/tests/88.int : crc -expect 47744 27520", nullptr};

constexpr double degree = 0.017453292519943295;
constexpr int default_buffer_kb = 4096;

// The words rotatebase takes that rotate passes on unchanged.
bool right_angle_word(const char* text) {
    static const char* const words[] = {"0",    "+0", "-0",    "90",      "+90",  "p90",  "-90",
                                        "m90",  "180", "-180", "mirx",    "x",    "flipx", "mirrorx",
                                        "miry", "y",   "flipy", "mirrory", "landscape", "portrait"};
    for (const char* w : words)
        if (QEngStrCaseCmp(text, w) == 0) return true;
    return false;
}

// A whole decimal number of degrees as text; nothing for any other text.
bool number_of(const char* text, double& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
    return errno == 0 && end != text && end != nullptr && *end == '\0';
}

// The centred window of the sheared image that holds the turned one.
struct Window {
    int x, y, width, height;
};

int crop_window(QEngState* st, std::uint32_t W, std::uint32_t H, double theta, Window& win) {
    const double T = std::tan(theta / 2), A = std::atan(T);
    const double c = std::fabs(std::cos(2 * A)), s = std::fabs(std::sin(2 * A)), t = std::fabs(T);
    const double d = 1 - c, E = 2 - c, F = (3 - c) * t;
    const double v = std::trunc(double(W) + t * double(H));  // after the first shear
    const double w = std::trunc(double(H) + s * v);          // after the y shear
    const double B = std::trunc(t * w + v);                  // after the second shear
    const double r = E * E - s * F;
    if (r == 0) return opkit::refuse(st, msg::arguments, "Problem with Rotate, divide by zero with crop calculations");
    const double o = (E * w - s * B) / r;
    const double y = std::trunc(d * o + 0.5), x = std::trunc(d * ((E * B - F * w) / r + t * o) + 0.5);
    if (!(x >= 0 && y >= 0)) return opkit::refuse(st, msg::arguments, "Problem with Rotate, crop start is outside of image");
    // The shears refuse lines past 2^31 bytes; a window no shear can make is refused here.
    if (!(B - 2 * x >= 1 && w - 2 * y >= 1 && B <= 0x7fffffff && w <= 0x7fffffff))
        return opkit::refuse(st, msg::arguments, "Problem with Rotate, crop start is outside of image");
    win = Window{int(x), int(y), int(B - 2 * x), int(w - 2 * y)};
    return 1;
}

// How the shears treat the corners they uncover.
struct Fill {
    bool masking = false;
    bool has_bgcolor = false;  // per-part values, else one background value
    int background = 0;
};

int init(RotateOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_angle = 0, has_iangle = 0, has_fangle = 0, has_bins = 0, has_buffer = 0, has_background = 0,
        has_bgcolor = 0, fast = 0, incore = 0, mask = 0, nomask = 0, lock = 0, debug = 0, has_input = 0;
    opkit::Text angle_text;
    int iangle = 0, bins = 32, buffer = 0, background = 0;
    double fangle = 0;
    opkit::List<int> bgcolor;
    void* input = nullptr;
    if (opkit::parse_args(argv, rotate_args,
                          {{&has_angle, &angle_text}, {&has_iangle, &iangle}, {&has_fangle, &fangle},
                           {&has_bins, &bins}, {&has_buffer, &buffer}, {&has_background, &background},
                           {&has_bgcolor, &bgcolor}, {&fast}, {&incore}, {&mask}, {&nomask}, {&lock}, {&debug},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::input_format, "Requires one and only one input..");
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, rotate_shape, seen); r != 1) return r;
    const std::uint32_t W = in->dims[0], H = in->dims[1], bits = in->bitsPerSample[0];
    const bool given_fill = has_background || (has_bgcolor && !bgcolor.empty());

    // Masking or filling: a fill value asks for filling unless "mask" is given too.
    if (given_fill && !mask) nomask = 1;
    Fill fill;
    fill.masking = mask || !nomask;
    fill.has_bgcolor = has_bgcolor && !bgcolor.empty();
    // A 1-bit image is filled in its 8-bit working form, so its largest sample is 255.
    const unsigned working_bits = bits == 1 ? 8 : bits > 16 ? 16 : bits;
    fill.background = has_background ? background : int((1u << working_bits) - 1);
    if (!has_bins) bins = 32;
    if (!has_buffer) {
        const char* env = QEngGetenv("QE_ROTATE_BUFFSIZE");
        const long kb = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
        buffer = kb > 0 && kb <= 0x7fffffff / 1024 ? int(kb) : default_buffer_kb;
    }

    // The angle: a right-angle word passes on as it is; a number is folded into -180..180.
    std::string word;
    double a = 0;
    bool arbitrary = false;
    if (has_angle && angle_text && right_angle_word(angle_text.get())) {
        word = angle_text.get();
    } else {
        if (has_angle) {
            if (!number_of(angle_text.get(), a)) return opkit::refuse(st, msg::arguments, "Angle is out of range.");
        } else if (has_iangle) {
            a = iangle;
        } else if (has_fangle) {
            a = fangle;
        } else {
            a = 90;
        }
        if (!std::isfinite(a)) return opkit::refuse(st, msg::arguments, "Angle is out of range.");
        if (a < -180)
            a = -(std::fmod(180 - a, 360) - 180);
        else if (a > 180)
            a = std::fmod(a + 180, 360) - 180;
        if (a == 0)
            word = "0";
        else if (a == 90 || a == -270)
            word = "90";
        else if (a == -90 || a == 270)
            word = "-90";
        else if (a == 180 || a == -180)
            word = "180";
        else
            arbitrary = true;
    }

    // The right-angle part, the residual for the shears and the rotatebase buffer.
    const char* part = nullptr;
    double residual = a;
    int part_buffer = buffer;
    Window win{};
    if (arbitrary) {
        if (a >= -45 && a <= 45) {
            part_buffer = buffer / 2;
        } else if (a >= -135 && a < -45) {
            part = "-90";
            residual = a + 90;
        } else if (a > 45 && a <= 135) {
            part = "+90";
            residual = a - 90;
        } else if (a > 135 && a <= 180) {
            part = "180";
            residual = a - 180;
        } else if (a >= -180 && a < -135) {
            part = "180";
            residual = a - 180;
        } else {
            return opkit::refuse(st, msg::arguments, "Angle is out of range.");
        }
        if (part != nullptr) part_buffer = buffer / 3;
        // A buffer of 1 or 2 KB divides to nothing, which rotatebase refuses.
        if (part_buffer < 1) part_buffer = 1;
        if (const int r = crop_window(st, W, H, residual * degree, win); r != 1) return r;
    }

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    QFlowNode* last = g.parent;
    auto add = [&](const char* operation, const io::Params& p) {
        QFlowNode* n = io::add_node(g, operation, &p.p, last);
        if (n != nullptr) last = n;
        return n != nullptr;
    };
    auto add_rotatebase = [&](const char* angle, int kb) {
        io::Params p;
        bool ok = QEBase_ParamsAddCharArray(&p.p, "angle", 1, &angle) == 1;
        if (ok && (fast || incore)) ok = QFParams_AddFixed(&p.p, "incore", "") == 0;
        if (ok && debug) ok = QFParams_AddFixed(&p.p, "debug", "") == 0;
        ok = ok && QFParams_Add(&p.p, "buffer", "%d", kb) == 0;
        return ok && add("rotatebase", p);
    };
    if (!arbitrary) {
        if (!add_rotatebase(word.c_str(), buffer)) return opkit::refuse(st, msg::inner_operation, "Error adding Rotatebase");
    } else {
        const double theta = residual * degree;
        if (bits == 1) {
            io::Params p;
            if (QFParams_Add(&p.p, "to", "%d", 8) != 0 || !add("convert", p))
                return opkit::refuse(st, msg::inner_operation, "Error adding Convert");
        }
        auto add_shear = [&](const char* operation, double tangent) {
            io::Params p;
            bool ok = QFParams_Add(&p.p, "tangent", "%12.12f", tangent) == 0 && QFParams_Add(&p.p, "bins", "%d", bins) == 0;
            if (ok && fill.masking)
                ok = QFParams_AddFixed(&p.p, "mask", "") == 0;
            else if (ok && fill.has_bgcolor)
                ok = QEBase_ParamsAddIntArray(&p.p, "bgcolor", bgcolor.count(), bgcolor.begin()) == 1;
            else if (ok)
                ok = QFParams_Add(&p.p, "background", "%d", fill.background) == 0;
            return ok && add(operation, p);
        };
        if (!add_shear("shear", std::tan(theta / 2))) return opkit::refuse(st, msg::inner_operation, "Error adding Shear");
        if (!add_shear("sheary", std::sin(theta))) return opkit::refuse(st, msg::inner_operation, "Error adding ShearY");
        if (!add_shear("shear", std::tan(theta / 2))) return opkit::refuse(st, msg::inner_operation, "Error adding Shear");
        io::Params crop;
        if (QFParams_Add(&crop.p, "window", "%d %d %d %d", win.x, win.y, win.width, win.height) != 0 ||
            !add("crop", crop))
            return opkit::refuse(st, msg::inner_operation, "Error adding Crop");
        if (part != nullptr && !add_rotatebase(part, part_buffer))
            return opkit::refuse(st, msg::inner_operation, "Error adding Rotatebase");
    }
    if (lock) {
        io::Params p;
        if (QFParams_Add(&p.p, "dimensions", "%d %d", int(W), int(H)) != 0 || !add("resize", p))
            return opkit::refuse(st, msg::inner_operation, "Error adding Resize");
    }
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    return io::finish_composite(b, g, last, inputs, 1);
}

}  // namespace
}  // namespace rotate

extern "C" IMGFORGE_API int QEngRotate(QEngArgv argv, QEngState** state) {
    return opkit::run_op<rotate::RotateOp>(state, "rotate", opkit::Hooks{}.finishing(rotate::close_own_graph),
                                           [&](rotate::RotateOp& op) { return rotate::init(op, argv); });
}

namespace rotate {
extern const QEngFuncDesc descriptor =
    opkit::Describe("rotate", "QEngRotate", QEngRotate)
        .args(rotate_args)
        .bit_depths(rotate_depths)
        .interleaves(QENG_DESC_SCANLINE)
        .tests(rotate_tests)
        .about("general purpose rotation odd angle, 90, portrait, landscape,  etc", "")
        .categories(rotate_categories);
}  // namespace rotate
}  // namespace imgforge
