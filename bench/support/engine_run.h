// One engine operation run through the call protocol, as a graph feeds it: init by name,
// the input rows fed a number of lines a call, process until output 0 ends, end. The
// benchmarks that time an operation by itself share it, so that they all feed alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeng_hdrmgr.h"
#include "qeng_types.h"

namespace benchsupport {

// An internal header of 8-bit samples, scanline interleaved: parts image parts, then masks
// mask parts.
QEngGenericHeader scanline_header(int width, int height, int parts, int photometry, int masks = 0);

inline QEngHeaderStruct* header_of(QEngGenericHeader& h) { return reinterpret_cast<QEngHeaderStruct*>(&h); }

// One input image: its header and rows (both borrowed for the run), line_bytes a line.
struct EngineInput {
    QEngHeaderStruct* header = nullptr;
    const std::uint8_t* rows = nullptr;
    std::size_t line_bytes = 0;
    int height = 0;
    int offset = 0;  // lines of input 0 above this input's first line
};

struct EngineRun {
    bool ok = false;      // init and every process call succeeded
    bool ended = false;   // output 0 gave its last chunk
    long lines = 0;       // lines output 0 gave
    std::size_t bytes = 0;
};

// Runs op with args (its entries, without "input:h" and the end word, which are added after
// them). Each call gives input 0 its next lines_per_call lines (0: all in one call) and every
// other input its lines that lie beside those; an input's last lines carry the last-chunk
// mark once, and later calls give it empty chunks while the operation drains. The run stops
// when output 0 ends, a call fails, or the operation stalls with no input left. Output 0's
// bytes are appended to keep when it is given. A failure's message goes to stderr.
EngineRun run_engine(const char* op, std::vector<QEngWord> args, const std::vector<EngineInput>& inputs,
                     int lines_per_call = 32, std::vector<std::uint8_t>* keep = nullptr);

}  // namespace benchsupport
