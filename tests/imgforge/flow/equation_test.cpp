// The equation compiler and evaluator: the language's cases as a table (what compiles,
// what fails and what it evaluates to), the exact code and cells of a bare expression,
// the listing of every instruction form, and the limits: parser stack, registers, cells.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "flow/equation.h"

namespace {

using imgforge::equation::compile;
using imgforge::equation::Compiled;
using imgforge::equation::Failure;
using imgforge::equation::listing;

// Runs on the program's own cells, not on a copy. A second call on the same Compiled therefore
// starts from whatever the first left there, which CaseTable uses to catch values that outlive a
// run.
double eval(Compiled& c, double pri, double sec) {
    auto& p = c.program;
    return imgforge::equation::run(p.code.data(), p.code.size(), p.cells.data(), p.cells.size(), pri, sec);
}

// One row of the table. A row that must not compile carries zeros in its three numbers, and they
// are not read.
struct Case {
    const char* text;
    bool compiles;
    double pri, sec, expect;  // evaluated when it compiles
};

// Some rows fix surprising results. "PRI;" gives 0, not 9, because a statement ended by a
// semicolon returns nothing by itself; ".5" gives 5, the dot being dropped; "return 2*a=3;" is
// 2*(a=3). Seven nested numbers hold seven registers and the innermost sum needs an eighth for its
// result, which still fits. Eight numbers would need a ninth, and a 3-bit register field has no
// room for it.
const Case cases[] = {
    {"PRI*0.5+SEC*0.5", true, 10, 20, 15},
    {"t = PRI - SEC; return t*t;", true, 7, 3, 16},
    {"return t*t; t = PRI - SEC;", false, 0, 0, 0},
    {"PRI;", true, 9, 9, 0},
    {"", false, 0, 0, 0},
    {"1+(2+(3+(4+(5+(6+(7+8))))))", false, 0, 0, 0},
    {"1+(2+(3+(4+(5+(6+7)))))", true, 0, 0, 28},
    {"FABS(PRI-SEC)", true, 3, 10, 7},
    {"Max(PRI, SEC)", true, 3, 10, 10},
    {"min(PRI)", false, 0, 0, 0},
    {"fabs(PRI, SEC)", false, 0, 0, 0},
    {"2*-PRI", true, 4, 0, -8},
    {"-PRI*2", true, 4, 0, -8},
    {"1.5e3", false, 0, 0, 0},
    {".5", true, 0, 0, 5},
    {"PRI_x", false, 0, 0, 0},
    // Precedence, association and the rest of the grammar.
    {"PRI-SEC-1", true, 10, 3, 6},
    {"PRI/SEC/2", true, 12, 3, 2},
    {"PRI+SEC*2", true, 1, 3, 7},
    {"(PRI+SEC)*2", true, 1, 3, 8},
    {"--PRI", true, 5, 0, 5},
    {"PRI - -SEC", true, 5, 2, 7},
    {"return x = 5;", true, 0, 0, 5},
    {"a = b = 3; return a + b;", true, 0, 0, 6},
    {"return 2*a=3;", true, 0, 0, 6},
    {"a = 2; return a; return 7;", true, 0, 0, 2},
    {"exp = 2; return exp(0) + exp;", true, 0, 0, 3},
    {"pri + Sec", true, 1, 2, 3},
    {"pow(PRI, 2) + sqrt(SEC) + log(1) + min(1, 2) + max(1, 2)", true, 3, 16, 16},
    {"\tPRI\r\n+\rSEC @#$", true, 1, 2, 3},
    {"a = a + 1;", false, 0, 0, 0},
    {"(PRI) = 3;", false, 0, 0, 0},
    {"foo(PRI)", false, 0, 0, 0},
    {"pow(PRI)", false, 0, 0, 0},
    {"min(PRI, SEC, 1)", false, 0, 0, 0},
    {"PRI +", false, 0, 0, 0},
    {"(PRI", false, 0, 0, 0},
    {"PRI)", false, 0, 0, 0},
    {";", false, 0, 0, 0},
    {"return;", false, 0, 0, 0},
    {"returned", false, 0, 0, 0},
    {"return return PRI;", false, 0, 0, 0},
    {"PRI, SEC", false, 0, 0, 0},
    {"x", false, 0, 0, 0},
};

TEST(EquationCompile, CaseTable) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("equation \"") + c.text + "\"");
        // A fresh compile for each row, so no cell contents pass from one equation to the next.
        Compiled r = compile(c.text);
        EXPECT_EQ(r.ok(), c.compiles);
        // Both conditions are needed: a row that compiles against expectation has already failed
        // above, and evaluating it against its filler zeros would only add a misleading second
        // message.
        if (r.ok() && c.compiles) {
            EXPECT_DOUBLE_EQ(eval(r, c.pri, c.sec), c.expect);
            EXPECT_DOUBLE_EQ(eval(r, c.pri, c.sec), c.expect) << "a second run sees no value left by the first";
        }
        if (!r.ok()) {
            EXPECT_TRUE(r.program.code.empty() && r.program.cells.empty()) << "nothing of a failure remains";
        }
    }
}

// Shows how registers are handed out. Each load takes the lowest free one, and a result gets a
// register of its own while its operands are still held. The first product thus lands in 2, the
// second reuses 0 and 1 and lands in 3, and the sum can go back to 0.
TEST(EquationCompile, BareExpressionCodeAndCells) {
    Compiled r = compile("PRI*0.5+SEC*0.5");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(listing(r.program.code.data(), r.program.code.size()),
              "LOAD: Reg[0] <- Mem[0]\n"
              "LOAD: Reg[1] <- Mem[2]\n"
              "MUL: Reg[2] = Reg[0] * Reg[1]\n"
              "LOAD: Reg[0] <- Mem[1]\n"
              "LOAD: Reg[1] <- Mem[2]\n"
              "MUL: Reg[3] = Reg[0] * Reg[1]\n"
              "ADD: Reg[0] = Reg[2] + Reg[3]\n"
              "RET: Reg[0]\n"
              "Done.\n");
    // PRI and SEC take cells 0 and 1, and the two 0.5 share cell 2. The assertion guards the index
    // on the next line.
    ASSERT_EQ(r.program.cells.size(), 3u);
    EXPECT_EQ(r.program.cells[2], 0.5);
    // Eight words for nine listed lines: "Done." comes from the lister and stands for no
    // instruction.
    EXPECT_EQ(r.program.code.size(), 8u);
}

TEST(EquationCompile, CellsInOrderMet) {
    // The constant is met before the variable it is stored into, and shared by value.
    Compiled r = compile("a = 3; b = a * 3; return b;");
    ASSERT_TRUE(r.ok());
    // Cell 0 is PRI, 1 is SEC, 2 the constant 3, 3 is a and 4 is b. The second 3 in the text adds
    // no cell. PRI and SEC have theirs although the equation uses neither.
    ASSERT_EQ(r.program.cells.size(), 5u);
    EXPECT_EQ(r.program.cells[2], 3.0);
    EXPECT_EQ(listing(r.program.code.data(), r.program.code.size()),
              "LOAD: Reg[0] <- Mem[2]\n"
              "STORE: Reg[0] -> Mem[3]\n"
              "LOAD: Reg[0] <- Mem[3]\n"
              "LOAD: Reg[1] <- Mem[2]\n"
              "MUL: Reg[2] = Reg[0] * Reg[1]\n"
              "STORE: Reg[2] -> Mem[4]\n"
              "LOAD: Reg[0] <- Mem[4]\n"
              "RET: Reg[0]\n"
              "Done.\n");
}

TEST(EquationList, EveryForm) {
    // The top three bits select the class: 0 load, 1 store, 2 control, 3 ALU. Loads and stores
    // keep the register in bits 10 to 12 and the cell in the low ten. ALU words keep the result in
    // bits 10 to 12, the sources in bits 7 to 9 and 4 to 6, and the function in the low four. The
    // DIV word is 0x6533: result 1, sources 2 and 3, function 3.
    const std::vector<std::uint16_t> code = {
        0x0000 | (1 << 10) | 5,               // LOAD
        0x2000 | (2 << 10) | 7,               // STORE
        0x6000 | (1 << 10) | (2 << 7) | (3 << 4) | 3,  // DIV
        0x6000 | (1 << 10) | (2 << 7) | 4,    // MIN
        0x6000 | (1 << 10) | (2 << 7) | 5,    // MAX
        0x6000 | (1 << 10) | (2 << 7) | 6,    // EXP
        0x6000 | (1 << 10) | (2 << 7) | 7,    // LOG
        0x6000 | (1 << 10) | (2 << 7) | 8,    // POW
        0x6000 | (1 << 10) | (2 << 7) | 9,    // SQRT
        0x6000 | (1 << 10) | (2 << 7) | 10,   // FABS
        0x6000 | (1 << 10) | (2 << 7) | 11,   // NEG
        0x6000 | 1,                           // SUB
        0x6000 | 12,                          // unknown ALU function: ends the listing
        0x0000,
    };
    // The MIN, MAX and POW words leave the second source field at zero, hence Reg[0]; functions of
    // one operand do not print that field. The final 0x0000 would list as a load, so its absence
    // shows that the unknown function ended the listing.
    EXPECT_EQ(listing(code.data(), code.size()),
              "LOAD: Reg[1] <- Mem[5]\n"
              "STORE: Reg[2] -> Mem[7]\n"
              "DIV: Reg[1] = Reg[2] / Reg[3]\n"
              "MIN: Reg[1] = min( Reg[2], Reg[0] )\n"
              "MAX: Reg[1] = max( Reg[2], Reg[0] )\n"
              "EXP: Reg[1] = exp( Reg[2] )\n"
              "LOG: Reg[1] = log( Reg[2] )\n"
              "POW: Reg[1] = pow( Reg[2], Reg[0] )\n"
              "SQRT: Reg[1] = sqrt( Reg[2] )\n"
              "FABS: Reg[1] = fabs( Reg[2] )\n"
              "NEG: Reg[1] = -Reg[2]\n"
              "SUB: Reg[0] = Reg[0] - Reg[0]\n"
              "Unknown ALU Func 12.\n"
              "Done.\n");
    // 0xa000 shifted right by 13 is 5, a class past the ALU's 3. The control word has class 2 and
    // function 5, where only function 0 is RET.
    const std::uint16_t control = 0x4000 | 5, high = 0xa000;
    EXPECT_EQ(listing(&control, 1), "Unknown Control Func 5.\nDone.\n");
    EXPECT_EQ(listing(&high, 1), "Unknown OpCode 5.\nDone.\n");
    EXPECT_EQ(listing(nullptr, 0), "No code.\n");
}

TEST(EquationRun, StopsAndBounds) {
    // Cell 2 holds 4 and most programs load it into register 0 first. A stop that wrongly handed
    // back register 0 would then show as 4 instead of the expected 0.
    double cells[3] = {0, 0, 4};
    struct Stop { const char* what; std::vector<std::uint16_t> code; double expect; };
    // Only the last row ends in a valid RET of a loaded value; it uses register 3, so the register
    // field of RET is tested with something other than zero. The cell row asks for cell 9 of a
    // table of three.
    const Stop stops[] = {
        {"control function other than RET", {0x0000 | 2, 0x4000 | 1}, 0},
        {"ALU function past NEG", {0x0000 | 2, 0x6000 | 13, 0x4000}, 0},
        {"class 4 and above", {0x0000 | 2, 0x8000, 0x4000}, 0},
        {"cell past the table", {0x0000 | 9, 0x4000}, 0},
        {"runs off the end", {0x0000 | 2}, 0},
        {"RET of a loaded cell", {0x0000 | (3 << 10) | 2, 0x4000 | (3 << 7)}, 4},
    };
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.what);
        // None of these programs stores into a cell, so one array can serve all rows.
        EXPECT_EQ(imgforge::equation::run(s.code.data(), s.code.size(), cells, 3, 1, 2), s.expect);
    }
    EXPECT_EQ(imgforge::equation::run(nullptr, 0, cells, 3, 1, 2), 0);
    EXPECT_EQ(imgforge::equation::mathEvaluate(nullptr, 1, 2), 0);
}

// Arithmetic follows IEEE rules and no case is treated as an error: 1/0 is infinite, 0/0 is NaN,
// log(0) is minus infinity and stays so after adding sqrt(4).
TEST(EquationRun, InfinitiesAndNaN) {
    Compiled div = compile("PRI/SEC");
    Compiled lg = compile("log(PRI) + sqrt(SEC)");
    ASSERT_TRUE(div.ok() && lg.ok());
    EXPECT_EQ(eval(div, 1, 0), HUGE_VAL);
    EXPECT_EQ(eval(div, -1, 0), -HUGE_VAL);
    EXPECT_TRUE(std::isnan(eval(div, 0, 0)));
    EXPECT_EQ(eval(lg, 0, 4), -HUGE_VAL);
    EXPECT_TRUE(std::isnan(eval(lg, 1, -1)));
    // A number past the range of a double is infinite, not an error.
    Compiled big = compile(std::string(400, '9'));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(eval(big, 0, 0), HUGE_VAL);
    // This is 1e-401, far below the smallest subnormal double of about 4.9e-324, so it reads as
    // zero.
    Compiled tiny = compile("0." + std::string(400, '0') + "1");
    ASSERT_TRUE(tiny.ok());
    EXPECT_EQ(eval(tiny, 0, 0), 0.0);
}

TEST(EquationLimits, ParserStack) {
    // Each open parenthesis waits on the parser's stack until its partner arrives, so the nesting
    // depth is the stack depth. The limit lies between 9000 and 10000 levels.
    auto nested = [](std::size_t depth) { return std::string(depth, '(') + "PRI" + std::string(depth, ')'); };
    EXPECT_TRUE(compile(nested(9000)).ok());
    const Compiled deep = compile(nested(10000));
    EXPECT_EQ(deep.failure, Failure::stack_overflow);
    EXPECT_STREQ(imgforge::equation::parse_error_text(deep.failure), "parser stack overflow");
    EXPECT_STREQ(imgforge::equation::parse_error_text(compile("PRI +").failure), "syntax error");
    // Right-associated assignments and negations stack up as well.
    std::string chain;
    for (int i = 0; i < 6000; ++i) chain += "a" + std::to_string(i) + " = ";
    // 6000 links overflow where 9000 parentheses fit, so a link costs more of the stack than a
    // parenthesis does. The names are distinct and would also exceed the 1024 cells, but the stack
    // gives out first.
    EXPECT_EQ(compile(chain + "1;").failure, Failure::stack_overflow);
    EXPECT_EQ(compile(std::string(10000, '-') + "PRI").failure, Failure::stack_overflow);
    // Long flat texts reduce as they go and need no depth.
    std::string flat = "PRI";
    for (int i = 0; i < 20000; ++i) flat += "+SEC";
    EXPECT_TRUE(compile(flat).ok());
}

TEST(EquationLimits, Cells) {
    // PRI and SEC and 1022 constants fill the 1024 cells a 10-bit field addresses.
    auto constants = [](int n) {
        // The numbers 1 to n are all different, so each takes a cell of its own; equal ones would
        // share.
        std::string t;
        for (int i = 0; i < n; ++i) t += std::to_string(i + 1) + ";";
        return t;
    };
    // The returned 1022 is already the last constant listed and adds no cell. It sits in cell
    // 1023, the highest address, so the evaluation below also proves that cell reachable.
    Compiled full = compile(constants(1022) + "return 1022;");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full.program.cells.size(), 1024u);
    EXPECT_EQ(eval(full, 0, 0), 1022);
    EXPECT_EQ(compile(constants(1023)).failure, Failure::cells);
    std::string vars;
    // The constant 1 is shared, so the count is PRI, SEC, one constant and 1023 variables: 1026
    // cells, two too many.
    for (int i = 0; i < 1023; ++i) vars += "v" + std::to_string(i) + " = 1;";
    EXPECT_EQ(compile(vars).failure, Failure::cells);
}

}  // namespace

// Many pairs at once give, bit for bit, what the pairs give one after another: every kind
// of instruction, assignments over PRI, constants, and values that are NaN, infinite,
// signed zeros and extremes. Programs that carry a value from one run to the next, or
// stop without a result, are left to the pair-by-pair run.
TEST(EquationRun, LanesEqualPairByPair) {
    using imgforge::equation::LanePlan;
    // The assignments matter most here: PRI itself is overwritten, a store follows the return, and
    // the last text reads a both before and after changing it. For the pair 1, 2 that one gives 1
    // + 2*2 + 2 = 7.
    const char* const texts[] = {
        "PRI+SEC", "PRI-SEC*2.5", "-PRI/SEC", "min(PRI, SEC) + max(SEC, 3)", "exp(PRI/100) + log(SEC)",
        "pow(PRI, 0.5) - sqrt(SEC) + fabs(PRI - SEC)", "a = PRI * 2; b = a + SEC; return b / a;",
        "PRI = SEC + 1; return PRI * PRI;", "x = 7; y = x; x = PRI; return x - y + SEC;", "3", "return 2; PRI = 5;",
        "a = PRI; b = a; a = SEC; return b - a;", "a = PRI; return a + (a = SEC) * 2 + a;",
    };
    const double specials[] = {0.0, -0.0, 1.0, -3.5, 255.0, 1e308, -1e308, HUGE_VAL, -HUGE_VAL, NAN, 4.9e-324, 0.5};
    std::vector<double> pri, sec;
    // Every value is paired with every other and with itself, giving 144 pairs.
    for (double p : specials)
        for (double s : specials) {
            pri.push_back(p);
            sec.push_back(s);
        }
    // One scratch vector serves all the calls below, so what an earlier program left in it must
    // not show in a later result.
    std::vector<double> scratch;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Compiled twice because eval works on the cells of its program; the lanes must not see
        // what the pair-by-pair runs stored.
        Compiled lanes = compile(text), pairs = compile(text);
        ASSERT_TRUE(lanes.ok());
        LanePlan plan;
        ASSERT_TRUE(prepare_lanes(lanes.program, plan));
        std::vector<double> got(pri.size());
        run_lanes(lanes.program, plan, pri.data(), sec.data(), pri.size(), got.data(), scratch);
        for (std::size_t k = 0; k < pri.size(); ++k) {
            const double want = eval(pairs, pri[k], sec[k]);
            // The bytes are compared because == would accept -0.0 for 0.0. NaNs are matched by
            // kind only, since their sign and payload bits may differ.
            EXPECT_TRUE(std::memcmp(&want, &got[k], sizeof want) == 0 || (std::isnan(want) && std::isnan(got[k])))
                << "pair " << pri[k] << ", " << sec[k] << ": " << got[k] << " for " << want;
        }
    }
    // Read before set: cell 2 is loaded, then PRI stored there for the next run.
    imgforge::equation::MathProgram carry{{0x0000 | (1 << 10) | 2, 0x0000 | 0, 0x2000 | 2, 0x4000 | (1 << 7)}, {0, 0, 0}};
    imgforge::equation::MathProgram no_ret{{0x0000 | 0}, {0, 0}};
    imgforge::equation::MathProgram bad_alu{{0x0000 | 0, 0x6000 | 13, 0x4000}, {0, 0}};
    imgforge::equation::MathProgram bad_cell{{0x0000 | 5, 0x4000}, {0, 0}};
    LanePlan plan;
    // This program returns cell 2 as the run before left it: after a pair with PRI 1, the next
    // pair would return 1. Lanes evaluated together have no run before them, so it must be
    // refused.
    EXPECT_FALSE(prepare_lanes(carry, plan));
    EXPECT_FALSE(prepare_lanes(bad_alu, plan));
    EXPECT_FALSE(prepare_lanes(bad_cell, plan));
    // A program that runs off its end gives 0 for every pair.
    ASSERT_TRUE(prepare_lanes(no_ret, plan));
    // The outputs start at 9, so a lane that is never written cannot pass for a 0.
    double out[2] = {9, 9}, p[2] = {1, 2}, s[2] = {3, 4};
    run_lanes(no_ret, plan, p, s, 2, out, scratch);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
}
