// Equation texts of any kind. Each compiles or fails with one of the compiler's reasons,
// in time and memory bounded by the text; a compiled program then runs on NaN, the
// infinities, the extremes of a double and of each sample type, and its results go through
// every conversion the math operation makes, so none may be undefined.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "flow/equation.h"
#include "flow/mathop.h"
#include "qeng_messages.h"
#include "qeng_state.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    using namespace imgforge;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    equation::Compiled c = equation::compile(text);
    // Through the operation's entry every failure is the one message.
    QEngState* st = nullptr;
    if (QEngAllocState(&st, sizeof(QEngState)) != 1) return 0;
    const std::string copy(text.substr(0, text.find('\0')));
    equation::MathProgram through_state;
    const int r = equation::mathCompile(copy.c_str(), st, through_state);
    const char* m = QEngGetErrorMsg(st);
    const bool one_message = r == 1 ? m == nullptr || *m == 0 : m != nullptr && std::strcmp(m, "QE-02: Error parsing equation.") == 0;
    QEngCallEnd(st);
    if (!one_message) std::abort();
    if (!c.ok()) {
        if (!c.program.code.empty() || !c.program.cells.empty()) std::abort();
        return 0;
    }
    fuzzreach::mark();
    equation::MathProgram& p = c.program;
    if (p.cells.size() < 2 || p.cells.size() > equation::max_cells) std::abort();
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {0.0,      -0.0,     1.0,      -1.0,     0.5,     255.0,   65535.0, 2147483648.0,
                             DBL_MAX,  -DBL_MAX, DBL_MIN,  4.9e-324, inf,     -inf,    NAN,     3.4e38,
                             -3.5e38,  1e300,    -2.6,     1e-300};
    volatile double sink = 0;
    for (double a : values)
        for (double b : values) {
            const double v = equation::run(p.code.data(), p.code.size(), p.cells.data(), p.cells.size(), a, b);
            sink = sink + mathop::to_sample(v, 255) + mathop::to_sample(v, 65535) + mathop::saturate_i32(v) +
                   double(mathop::to_float(v));
        }
    (void)sink;
    return 0;
}
