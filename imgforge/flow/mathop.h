// The math operation's value rules and placement, shared by its set-up and line work.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "flow/equation.h"
#include "qeng_desc.h"
#include "qeng_layout.h"

namespace imgforge::mathop {

enum class Op {
    none, add, sub, cmp, mul, div, min, max, bit_and, bit_nand, bit_or, bit_nor, bit_xor, bit_xnor, nop, equation
};

struct Params {
    Op op = Op::none;
    double scale = 1, bias = 0, alpha = 1, beta = 1;
};

// The value of an arithmetic operator (add to max) for one sample pair, in doubles.
double combine_value(const Params& p, double pri, double sec);

// Calls f with std::integral_constant<Op, K> for the arithmetic operator K that op is, or
// with Op::nop for any other: loops made inside f have the operator fixed.
template <class F>
decltype(auto) with_operator(Op op, F&& f) {
    switch (op) {
    case Op::add: return f(std::integral_constant<Op, Op::add>{});
    case Op::sub: return f(std::integral_constant<Op, Op::sub>{});
    case Op::cmp: return f(std::integral_constant<Op, Op::cmp>{});
    case Op::mul: return f(std::integral_constant<Op, Op::mul>{});
    case Op::div: return f(std::integral_constant<Op, Op::div>{});
    case Op::min: return f(std::integral_constant<Op, Op::min>{});
    case Op::max: return f(std::integral_constant<Op, Op::max>{});
    default: return f(std::integral_constant<Op, Op::nop>{});
    }
}

// The value with the operator fixed, for loops that keep the switch outside.
template <Op K>
inline double combine_as(const Params& p, double pri, double sec) {
    const double a = p.alpha * pri, b = p.beta * sec;
    if constexpr (K == Op::add) return p.bias + p.scale * (a + b);
    else if constexpr (K == Op::sub || K == Op::cmp) return p.bias + p.scale * (a - b);
    else if constexpr (K == Op::mul) return p.bias + p.scale * (a * b);
    else if constexpr (K == Op::div) return p.bias + p.scale * (a / (p.beta * (sec == 0 ? DBL_MIN : sec)));
    else if constexpr (K == Op::min) return p.bias + p.scale * (a < b ? a : b);
    else if constexpr (K == Op::max) return p.bias + p.scale * (a > b ? a : b);
    else return pri;
}

// A bitwise operator on 32-bit words; the caller keeps the sample's width.
std::uint32_t bitwise(Op op, std::uint32_t p, std::uint32_t s);
bool is_bitwise(Op op);

// The conversions of results to samples. Every one is defined for any double: none
// converts a value out of the range of its target type.

// Rounded half away from zero and clamped to 0..max; a NaN gives 0. Written without
// branches so that loops over it vectorise.
inline int to_sample(double v, int max) {
    double c = v > 0 ? v : 0.0;  // NaN and every negative value give 0
    c = c < max ? c : double(max);
    const auto t = static_cast<int>(c);
    return t + (c - t >= 0.5 ? 1 : 0);  // c - t is exact, so halves are seen as halves
}

// Rounded half away from zero and saturated to 32 bits; a NaN gives 0.
inline std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(std::round(v));
}

// A double stored as a float: past the largest float by half its last step IEEE rounding
// gives infinity, below that the largest float.
inline float to_float(double v) {
    constexpr double beyond = 0x1.ffffffp127;
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (v >= beyond) return std::numeric_limits<float>::infinity();
    if (v <= -beyond) return -std::numeric_limits<float>::infinity();
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}

// The 8-bit table: entry primary * 256 + secondary.
void build_table(const Params& p, equation::MathProgram* program, std::uint8_t* table);

// Where the placed secondary meets the primary and the window.
struct Overlap {
    std::int64_t x = 0, y = 0;            // first primary column and row
    std::int64_t skip_x = 0, skip_y = 0;  // secondary columns and rows before it
    std::int64_t width = 0, height = 0;   // 0 when empty
};

// The secondary (sw x sh) with its origin at (ox, oy) on the primary (pw x ph), inside
// the cropped window.
Overlap place(std::int64_t ox, std::int64_t oy, std::int64_t sw, std::int64_t sh, std::int64_t pw, std::int64_t ph,
              const QEngWin& window);

extern const QEngFuncDesc descriptor;

}  // namespace imgforge::mathop
