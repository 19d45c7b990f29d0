// The gamma correction operation: a power-law curve per separation, computed here and
// applied by an inner trc (tables for 8 and 16-bit samples, 64-point knots for 32-bit
// floats), whose chunks and headers the engine then drives directly. Exports the init
// point QEngGamma.
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/tone/trc.h"
#include "qeng_argv.h"
#include "qeng_layout.h"

namespace imgforge::tone {
namespace {

// The 64 knots cover 0 to 1 inclusive, which makes 63 equal gaps; changing the count means
// changing the step and the literal 63 in gamma_init too.
constexpr int knot_points = 64;
constexpr double knot_step = 0.015873015873015872;  // 1/63

// The curve vectors and their pointer lists live here, beside the inner state, because the
// argument list built in gamma_init carries their addresses. The state member has to stay first:
// gamma_process casts the engine's state pointer straight back to this type.
struct GammaOp {
    QEngState state;
    QEngState* inner;
    int debug;
    int has_gamma;
    opkit::List<double> gamma;
    int has_seps;
    opkit::List<int> seps;
    int has_window;
    QEngWin window;
    int has_fwindow;
    QEngFWin fwindow;
    int has_input;
    void* input;
    int count;
    int points;
    std::vector<std::vector<std::uint16_t>> tables;
    std::vector<const std::uint16_t*> table_list;
    std::vector<std::vector<double>> knots;
    std::vector<const double*> knot_list;
};

int gamma_process(QEngState* st) {
    auto& op = *std::launder(reinterpret_cast<GammaOp*>(st));
    return process_inner(st, op.inner, "QEngGamma: SubState[%s]");
}

const char* const gamma_args[] = {"debug:", "gamma:#f", "seps:#i", "window:wi", "fwindow:wf", "input:h", nullptr};
const char* const gamma_formats[] = {
    "photometry(rgblinear,srgb,graylinear,cmyklinear,devicecmyk,bgrlinear) interleave(scanline) image(8,16,32)",
    "interleave(scanline) image(8,16,32) arg(expert)", nullptr};
const char* const gamma_categories[] = {"corrector", nullptr};
// The list ends at -1, as the string tables above end at nullptr.
const int gamma_depths[] = {8, 16, 32, -1};

// The curve of exponent g at depth bits: M (k / M)^g rounded half up, mirrored for g <= 0.
std::vector<std::uint16_t> power_table(double g, unsigned bits) {
    // The scale pins full input to full output: at 8 bits with g = 2 it is 255 / 65025, so k = 128
    // gives 64.25 and is stored as 64. An exponent of 0 makes every entry the maximum, since
    // pow(0, 0) is 1. The shift limits this function to depths below 32.
    const double m = double((1u << bits) - 1), e = std::fabs(g), scale = m / std::pow(m, e);
    std::vector<std::uint16_t> t(std::size_t(1) << bits);
    for (std::size_t k = 0; k < t.size(); ++k) {
        // With g = -2 at 8 bits, k = 0 reads 255 and stores 255, while k = 255 reads 0 and stores
        // 0, so the curve falls.
        const double in = g > 0 ? double(k) : m - double(k);
        t[k] = static_cast<std::uint16_t>(std::trunc(std::pow(in, e) * scale + 0.5));
    }
    return t;
}

int gamma_init(GammaOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    // The targets follow the order of gamma_args, so an argument added there needs its entry at
    // the same position here.
    if (opkit::parse_args(argv, gamma_args,
                          {{&op.debug},
                           {&op.has_gamma, &op.gamma},
                           {&op.has_seps, &op.seps},
                           {&op.has_window, &op.window},
                           {&op.has_fwindow, &op.fwindow},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    if (!op.has_input || headers == nullptr || headers[0] == nullptr)
        return opkit::refuse(st, msg::input_format, "Did not receive an input image");
    // The first sample of the first header alone decides between tables and knots for the whole
    // run.
    const unsigned bits = headers[0]->bitsPerSample[0];
    if (bits != 8 && bits != 16 && bits != 32)
        return opkit::refuse(st, msg::input_format, "Input image must be 8, 16, or 32 bits/pixel");

    auto word = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    std::vector<QEngWord> args =
        inner_trc_args(op.input, op.debug != 0, op.has_window != 0, op.window, op.has_fwindow != 0, op.fwindow);
    if (op.has_seps && !op.seps.empty()) {
        args.push_back(word("seps:#i"));
        // Iterating by reference matters: the address pushed must be that of the list element, not
        // of a loop copy.
        for (const int& v : op.seps) args.push_back(word(&v));
        args.push_back(0);
    }
    // Without exponents no width or curve arguments are added, and the inner operation still
    // starts with the rest.
    if (op.has_gamma && !op.gamma.empty()) {
        op.count = op.gamma.count();
        args.insert(args.end(), {word("width:i"), word(&op.count), 0});
        if (bits == 32) {
            std::vector<double> x(knot_points);
            for (int j = 0; j < knot_points; ++j) x[std::size_t(j)] = j * knot_step;
            // The shared x positions go in first, so the knot list holds one more pointer than
            // width counts: three exponents give four.
            op.knots.push_back(x);
            for (double g : op.gamma) {
                std::vector<double> y(knot_points);
                // For j = 21, g = 2 yields (21/63)^2, about 0.111, and g = -2 yields (42/63)^2,
                // about 0.444.
                for (int j = 0; j < knot_points; ++j)
                    y[std::size_t(j)] = std::pow(g > 0 ? x[std::size_t(j)] : (63 - j) * knot_step, std::fabs(g));
                op.knots.push_back(std::move(y));
            }
            for (const auto& c : op.knots) op.knot_list.push_back(c.data());
            op.points = knot_points;
            args.insert(args.end(), {word("length:i"), word(&op.points), 0, word("knotsdata:v"),
                                     word(op.knot_list.data()), 0});
        } else {
            for (double g : op.gamma) op.tables.push_back(power_table(g, bits));
            // The list is filled completely before its data pointer is taken below, because growth
            // could move its storage.
            for (const auto& t : op.tables) op.table_list.push_back(t.data());
            args.insert(args.end(), {word("trcdata:v"), word(op.table_list.data()), 0});
        }
    }
    args.push_back(QENG_ARGV_END);
    return start_inner_trc(st, args.data(), "Gamma SubState[%s]", msg_text(msg::processing, "Error invoking trc").c_str(),
                           &op.inner);
}

}  // namespace

extern "C" IMGFORGE_API int QEngGamma(QEngArgv argv, QEngState** state) {
    return run_with_inner<GammaOp>(state, "QEngGamma", gamma_process, [&](GammaOp& op) { return gamma_init(op, argv); });
}

// The descriptor shares gamma_args with the parser, keeping advertised and accepted arguments in
// step. Without extern, a const at namespace scope would have internal linkage.
extern const QEngFuncDesc gamma_descriptor =
    opkit::Describe("gamma", "QEngGamma", QEngGamma)
        .args(gamma_args)
        .bit_depths(gamma_depths)
        .interleaves(QENG_DESC_SCANLINE)
        .formats(gamma_formats)
        .about("applies gamma correction to an image", "file://${QE_RELEASE}/doc/xml/qeng/gamma.xml")
        .categories(gamma_categories);

}  // namespace imgforge::tone
