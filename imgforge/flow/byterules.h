// Byte rules that may stand in for the math operation's 8-bit table: short byte-parallel
// formulas (sums and differences that saturate, extremes, averages, the default CMP and the
// bitwise operators) run over contiguous runs of sample pairs. A rule is only used after it
// has given every one of the table's 65536 entries, or where the operator's arguments make
// it exact.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipshared/i_vector.h"

namespace imgforge::mathop {

enum class Rule { none, primary, secondary, add, sub, rsub, diff, min, max, avg, cmp, and_, nand, or_, nor, xor_, xnor };

// out[k] = rule(primary[k], secondary[k]) for k < n.
using RuleKernel = void (*)(const std::uint8_t* primary, const std::uint8_t* secondary, std::uint8_t* out,
                            std::size_t n);

// The rule's kernel on the vector unit (the scalar unit runs the build's baseline: 16 bytes
// a step where SSE2 is there, byte by byte elsewhere); null for Rule::none.
RuleKernel rule_kernel(Rule r, convpipe::ip::VectorUnit unit = convpipe::ip::vector_unit());

// The rule for one pair, byte by byte: what every kernel gives.
unsigned rule_value(Rule r, unsigned primary, unsigned secondary);

// The rule that gives the whole table (entry primary * 256 + secondary), or Rule::none.
Rule rule_of(const std::uint8_t* table);

}  // namespace imgforge::mathop
