// The byte rules that stand in for 8-bit math tables: each is recognised in the table of
// the operator or equation it reproduces, and its kernel on each vector unit gives that
// table's entry for every one of the 65536 pairs, over runs that start off alignment and
// end in each of the kernels' partial steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flow/byterules.h"
#include "flow/equation.h"
#include "flow/mathop.h"
#include "ipshared/i_vector.h"

namespace {

using imgforge::mathop::Op;
using imgforge::mathop::Rule;

struct RuleCase {
    Rule rule;
    Op op;                 // the table's operator, or Op::equation
    const char* equation;  // for Op::equation
};

const RuleCase rule_cases[] = {
    {Rule::primary, Op::equation, "PRI"},
    {Rule::secondary, Op::equation, "SEC"},
    {Rule::add, Op::add, nullptr},
    {Rule::add, Op::equation, "SEC+PRI"},
    {Rule::sub, Op::sub, nullptr},
    {Rule::rsub, Op::equation, "SEC-PRI"},
    {Rule::diff, Op::equation, "fabs(PRI-SEC)"},
    {Rule::min, Op::min, nullptr},
    {Rule::max, Op::equation, "max(PRI,SEC)"},
    {Rule::avg, Op::equation, "(PRI+SEC)/2"},
    {Rule::cmp, Op::cmp, nullptr},
    {Rule::and_, Op::bit_and, nullptr},
    {Rule::nand, Op::bit_nand, nullptr},
    {Rule::or_, Op::bit_or, nullptr},
    {Rule::nor, Op::bit_nor, nullptr},
    {Rule::xor_, Op::bit_xor, nullptr},
    {Rule::xnor, Op::bit_xnor, nullptr},
    // Tables no rule gives.
    {Rule::none, Op::equation, "PRI+SEC+1"},
    {Rule::none, Op::mul, nullptr},
};

std::vector<std::uint8_t> table_of(const RuleCase& c) {
    imgforge::mathop::Params p;
    p.op = c.op;
    if (c.op == Op::cmp) {
        p.scale = -0.5;
        p.bias = 127;
    }
    imgforge::equation::Compiled program = imgforge::equation::compile(c.equation != nullptr ? c.equation : "0");
    EXPECT_TRUE(program.ok());
    std::vector<std::uint8_t> table(65536);
    imgforge::mathop::build_table(p, &program.program, table.data());
    return table;
}

TEST(ByteRules, EveryPairOnEachUnit) {
    using convpipe::ip::VectorUnit;
    std::vector<std::uint8_t> pri(65536), sec(65536);
    for (unsigned i = 0; i < 65536; ++i) {
        pri[i] = std::uint8_t(i >> 8);
        sec[i] = std::uint8_t(i);
    }
    // Whole table; off alignment, ending after a 32-, a 16-byte step and a byte tail; short
    // runs with no full step.
    struct Run {
        std::size_t from, n;
    };
    const Run runs[] = {{0, 65536}, {5, 65524}, {1, 63}, {100, 15}, {7, 0}};
    for (const RuleCase& c : rule_cases) {
        SCOPED_TRACE(c.equation != nullptr ? c.equation : "operator " + std::to_string(int(c.op)));
        const std::vector<std::uint8_t> table = table_of(c);
        ASSERT_EQ(imgforge::mathop::rule_of(table.data()), c.rule);
        if (c.rule == Rule::none) {
            EXPECT_EQ(imgforge::mathop::rule_kernel(c.rule), nullptr);
            continue;
        }
        for (unsigned i = 0; i < 65536; ++i)
            ASSERT_EQ(imgforge::mathop::rule_value(c.rule, i >> 8, i & 255u), table[i]) << "pair " << i;
        for (VectorUnit unit : {VectorUnit::scalar, VectorUnit::avx2}) {
            if (unit == VectorUnit::avx2 && !convpipe::ip::avx2_usable()) continue;
            const imgforge::mathop::RuleKernel k = imgforge::mathop::rule_kernel(c.rule, unit);
            ASSERT_NE(k, nullptr);
            for (const Run& r : runs) {
                std::vector<std::uint8_t> out(r.n + 1, 0xA5);
                k(pri.data() + r.from, sec.data() + r.from, out.data(), r.n);
                unsigned wrong = 0;
                for (std::size_t j = 0; j < r.n; ++j)
                    if (out[j] != table[r.from + j] && wrong++ < 3)
                        ADD_FAILURE() << (unit == VectorUnit::avx2 ? "avx2" : "scalar") << " pair " << r.from + j
                                      << ": " << unsigned(out[j]) << " for " << unsigned(table[r.from + j]);
                EXPECT_EQ(out[r.n], 0xA5) << "written past the run";
                EXPECT_EQ(wrong, 0u);
            }
        }
    }
}

}  // namespace
