// The unsharp mask operation unsharpmask: each sample plus amount times its difference from
// the mean of the w x h box around it. Exports the init point QEngUnsharpmask.
//
// A composite of one node: the kernel (1 + amount) x identity - amount x box mean, written
// as a kernel text, run by the convolution filter in real mode, so that near the image's
// edges the filter's normalisation over the taps inside applies. The text is sized to the
// kernel, numbers written without the locale.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge::filters {
namespace {

// The convolution filter takes at most 2^20 coefficients (its product tables at 8 bits).
constexpr std::int64_t max_coefficients = std::int64_t{1} << 20;

struct UnsharpMaskOp {
    opkit::OpHead head;
    io::GraphUse graph;
};

int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<UnsharpMaskOp>(base).graph); }

const char* const unsharpmask_args[] = {"bias:f", "kernal:ii", "window:wi", "fwindow:wf", "input:h", nullptr};
// The filter inside takes 8 or 16 bits, and 16 only in scanline interleave; the lines say
// so, so that automatic formatting makes them.
const char* const unsharpmask_formats[] = {"photometry(*) image(8,16) uniform(image+mask) interleave(scanline) ", nullptr};
const char* const unsharpmask_categories[] = {"filter", nullptr};

void append_fixed6(std::string& text, double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    text.append(buf, r.ptr);
    text += ' ';
}

// The kernel text of amount over a width x height box: "w h " and every coefficient with
// six decimals and a space, the one at position N / 2 in row order the centre.
std::string unsharp_kernel_text(double amount, int width, int height) {
    const std::int64_t n = std::int64_t{width} * height;
    std::string text = std::to_string(width) + " " + std::to_string(height) + " ";
    text.reserve(text.size() + std::size_t(n) * 11);
    const double other = -amount / double(n), centre = 1 + amount - amount / double(n);
    for (std::int64_t k = 0; k < n; ++k) append_fixed6(text, k == n / 2 ? centre : other);
    return text;
}

int init(UnsharpMaskOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_bias = 0, has_kernel = 0, has_input = 0;
    double amount = 0.75;
    int kw = 5, kh = 5;
    opkit::WindowArgs w;
    void* input = nullptr;
    if (opkit::parse_args(argv, unsharpmask_args,
                          {{&has_bias, &amount},
                           {&has_kernel, &kw, &kh},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    if (!has_bias) amount = 0.75;
    if (!has_kernel) kw = kh = 5;
    if (!std::isfinite(amount)) return opkit::refuse(st, msg::arguments, "The amount of sharpening must be a finite number");
    if (kw < 1 || kh < 1) return opkit::refuse(st, msg::arguments, "The kernel width and height must be at least 1");
    if (std::int64_t{kw} * kh > max_coefficients)
        return fail(st, msg::arguments, -1, "The kernel may have at most %lld coefficients",
                    static_cast<long long>(max_coefficients));
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    unsigned count = 0;
    while (has_input && headers != nullptr && headers[count] != nullptr) ++count;
    if (count != 1) return opkit::refuse(st, msg::headers, "Requires one input header");

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::Params p;
    bool ok = true;
    if (w.has_window)
        ok = QFParams_Add(&p.p, "window", "%d %d %d %d", w.window.x, w.window.y, w.window.width, w.window.height) == 0;
    if (ok && w.has_fwindow) {
        std::string f;
        for (double v : {w.fwindow.x, w.fwindow.y, w.fwindow.width, w.fwindow.height}) append_fixed6(f, v);
        f.pop_back();
        ok = QFParams_AddFixed(&p.p, "fwindow", f.c_str()) == 0;
    }
    const std::string file = "\"" + unsharp_kernel_text(amount, kw, kh) + "\"";
    QFlowNode* node = nullptr;
    if (!ok || QFParams_AddFixed(&p.p, "file", file.c_str()) != 0 ||
        (node = io::add_node(op.graph, "filter", &p.p, op.graph.parent)) == nullptr)
        return opkit::refuse(st, msg::inner_operation, "Error adding smartfilter");
    return io::finish_composite(b, op.graph, node, headers, count);
}

}  // namespace

extern "C" IMGFORGE_API int QEngUnsharpmask(QEngArgv argv, QEngState** state) {
    return opkit::run_op<UnsharpMaskOp>(state, "unsharpmask", opkit::Hooks{}.finishing(close_own_graph),
                                        [&](UnsharpMaskOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc unsharpmask_descriptor =
    opkit::Describe("unsharpmask", "QEngUnsharpmask", QEngUnsharpmask)
        .args(unsharpmask_args)
        .formats(unsharpmask_formats)
        .about("sharpens an image using unsharp masking technique", "")
        .categories(unsharpmask_categories);

}  // namespace imgforge::filters
