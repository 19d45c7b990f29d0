// The math operation's value rules and placement, shared by its set-up and line work.
#pragma once

#include <cstdint>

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

// A bitwise operator on 32-bit words; the caller keeps the sample's width.
std::uint32_t bitwise(Op op, std::uint32_t p, std::uint32_t s);
bool is_bitwise(Op op);

// Rounded half away from zero and clamped to 0..max; a NaN gives 0.
int to_sample(double v, int max);

// Rounded half away from zero and saturated to 32 bits; a NaN gives 0.
std::int32_t saturate_i32(double v);

// A double stored as a float: out of range as the infinity IEEE rounding would give.
float to_float(double v);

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
