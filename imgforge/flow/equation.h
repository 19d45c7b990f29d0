// The equation language of the math operation: a compiler from equation text to a
// program of 16-bit instructions for a machine of eight double registers and a table of
// double cells, and the allocation-free evaluator of such programs.
//
// Instruction word, bit 15 first: bits 15-13 the class (0 LOAD, 1 STORE, 2 control,
// 3 ALU, 4-7 stop); LOAD and STORE carry the register in bits 12-10 and the cell in bits
// 9-0; control the register in bits 9-7 and the function in bits 3-0 (0 RET); ALU the
// destination in bits 12-10, the operands in bits 9-7 and 6-4 and the function in bits 3-0.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qeng_types.h"

namespace imgforge::equation {

enum Alu : unsigned {
    alu_add, alu_sub, alu_mul, alu_div, alu_min, alu_max, alu_exp, alu_log, alu_pow, alu_sqrt,
    alu_fabs, alu_neg,
};

constexpr unsigned class_load = 0, class_store = 1, class_control = 2, class_alu = 3;
constexpr std::size_t max_cells = 1024;        // the cell field is 10 bits wide
constexpr std::size_t max_registers = 8;
constexpr std::size_t max_parser_depth = 10000;

// A compiled equation. Cell 0 holds the primary sample and cell 1 the secondary; the
// others are variables and constants in the order the compiler met them.
struct MathProgram {
    std::vector<std::uint16_t> code;
    std::vector<double> cells;
};

enum class Failure { none, syntax, stack_overflow, undefined_name, bad_function, registers, cells };

struct Compiled {
    MathProgram program;
    Failure failure = Failure::none;
    bool ok() const { return failure == Failure::none; }
};

// Compiles an equation as the caller gives it: text with neither "return" nor ';' is a
// bare expression and is compiled as "return <text>;".
Compiled compile(std::string_view equation);

// "syntax error" or "parser stack overflow", the parser's own reasons; null for the others.
const char* parse_error_text(Failure f);

// The program's listing, one line per instruction, ending with "Done.\n".
std::string listing(const std::uint16_t* code, std::size_t count);

// Runs the program with the two sample values; the value of the RET that stops it, or 0.
// cells must hold cell_count entries (at least 2); an instruction naming a cell past them
// stops the run without a result.
inline double run(const std::uint16_t* code, std::size_t count, double* cells, std::size_t cell_count,
                  double primary, double secondary);

// run() for many pairs at once. prepare_lanes checks a program once: false for one whose
// result could depend on the runs before it (a variable read before it is set) or that
// stops without a result, which must go pair by pair. run_lanes then gives out[k] = what
// run() gives for primary[k] and secondary[k] with the pairs run one after another;
// scratch is the caller's, reused between calls.
struct LanePlan {
    std::size_t end = 0;                // the RET, or the code's length
    std::vector<std::size_t> slot;      // per cell: its lane array, or SIZE_MAX when unused
    std::vector<char> stored;           // per cell: written by the run
    std::size_t slots = 0;
    unsigned zeroed = 0;                // registers read before this run writes them
    std::vector<const double*> cell_at;  // per cell: where run_lanes reads it
};
bool prepare_lanes(const MathProgram& program, LanePlan& plan);
void run_lanes(const MathProgram& program, LanePlan& plan, const double* primary, const double* secondary,
               std::size_t n, double* out, std::vector<double>& scratch);

// mathCompile: compiles into program; 1, or the state's error "QE-02: Error parsing
// equation." and its result. The listing goes to the engine's debug output.
int mathCompile(const char* equation, QEngState* state, MathProgram& program);

// mathEvaluate: run() over a program; 0 for a null program or one without cells.
double mathEvaluate(MathProgram* program, double primary, double secondary);

// mathListProgram: the listing on the engine's debug output ("No code.\n" for null).
void mathListProgram(const MathProgram* program);

inline double run(const std::uint16_t* code, std::size_t count, double* cells, std::size_t cell_count,
                  double primary, double secondary) {
    if (code == nullptr || cells == nullptr || cell_count < 2) return 0;
    cells[0] = primary;
    cells[1] = secondary;
    double reg[max_registers] = {};
    for (std::size_t pc = 0; pc < count; ++pc) {
        const unsigned w = code[pc];
        const unsigned cell = w & 0x3ffu;
        switch (w >> 13) {
        case class_load:
            if (cell >= cell_count) return 0;
            reg[(w >> 10) & 7u] = cells[cell];
            break;
        case class_store:
            if (cell >= cell_count) return 0;
            cells[cell] = reg[(w >> 10) & 7u];
            break;
        case class_control:
            return (w & 15u) == 0 ? reg[(w >> 7) & 7u] : 0;
        case class_alu: {
            const double a = reg[(w >> 7) & 7u], b = reg[(w >> 4) & 7u];
            double& d = reg[(w >> 10) & 7u];
            switch (w & 15u) {
            case alu_add: d = a + b; break;
            case alu_sub: d = a - b; break;
            case alu_mul: d = a * b; break;
            case alu_div: d = a / b; break;
            case alu_min: d = a < b ? a : b; break;
            case alu_max: d = a > b ? a : b; break;
            case alu_exp: d = std::exp(a); break;
            case alu_log: d = std::log(a); break;
            case alu_pow: d = std::pow(a, b); break;
            case alu_sqrt: d = std::sqrt(a); break;
            case alu_fabs: d = std::fabs(a); break;
            case alu_neg: d = -a; break;
            default: return 0;
            }
            break;
        }
        default: return 0;
        }
    }
    return 0;
}

}  // namespace imgforge::equation
