// The separation shift operation: adds a constant to every sample of each separation,
// held within the sample range, through tables that an inner trc applies (so windows and
// colormaps behave as there). Exports the init point QEngShifter.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/tone/trc.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_layout.h"

namespace imgforge::tone {
namespace {

// Builds one lookup table for each entry of levels and hands them to an inner trc, which does the
// pixel work. shifter_init parses the arguments, takes the table size from the first input header,
// fills the tables and starts the inner operation; shifter_process then forwards to that inner
// state. The process function casts the QEngState pointer back to this struct, so state must stay
// the first member. The inner argument list holds the addresses of count and of table_list's
// storage, which is why these live here and not as locals of init.
struct ShifterOp {
    QEngState state;
    QEngState* inner;
    int debug;
    int has_levels;
    opkit::List<int> levels;
    int ignoremap;
    int has_window;
    QEngWin window;
    int has_fwindow;
    QEngFWin fwindow;
    int has_input;
    void* input;
    int count;
    std::vector<std::vector<std::uint16_t>> tables;
    std::vector<const std::uint16_t*> table_list;
};

int shifter_process(QEngState* st) {
    auto& op = *std::launder(reinterpret_cast<ShifterOp*>(st));
    return process_inner(st, op.inner, "QEngShifter: SubState[%s]");
}

// The destination list in shifter_init pairs with these strings by position, so a new argument
// goes at the same place in both.
const char* const shifter_args[] = {"debug:", "levels:#i", "ignoremap:", "window:wi", "fwindow:wf", "input:h", nullptr};
const char* const shifter_formats[] = {
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(8) uniform(image) interleave(scanline) pad(*)",
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(1,2,4,8,16) interleave(pixel) pad(*)", nullptr};
const char* const shifter_categories[] = {"corrector", "colorizers", nullptr};
const int shifter_depths[] = {1, 2, 4, 8, 16, -1};

int shifter_init(ShifterOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    if (opkit::parse_args(argv, shifter_args,
                          {{&op.debug},
                           {&op.has_levels, &op.levels},
                           {&op.ignoremap},
                           {&op.has_window, &op.window},
                           {&op.has_fwindow, &op.fwindow},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngShifter: Error parsing arguments.");
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    // Tested in this order so that headers[0] is not read through a null list.
    if (!op.has_input || headers == nullptr || headers[0] == nullptr)
        return opkit::refuse(st, msg::input_format, "QEngShifter: Did not receive an input image");
    const QEngHeaderStruct* in = headers[0];
    // trc transforms a colormap through 8-bit tables.
    const unsigned depth = in->photometry == QENG_COLOR_BUILD_MAP && !op.ignoremap ? 8 : in->bitsPerSample[0];

    auto word = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    std::vector<QEngWord> args =
        inner_trc_args(op.input, op.debug != 0, op.has_window != 0, op.window, op.has_fwindow != 0, op.fwindow);
    if (op.ignoremap) args.insert(args.end(), {word("ignoremap:"), 0});
    if (op.has_levels && !op.levels.empty()) {
        op.count = op.levels.count();
        // Depths past 16 get no tables: trc refuses them before it reads any.
        if (depth >= 1 && depth <= 16) {
            // Depth 8 gives top 255 and tables of 256 entries. A 4-bit colormap image gets that
            // size too, but with ignoremap its tables have 16.
            const int top = int((1u << depth) - 1);
            for (int level : op.levels) {
                std::vector<std::uint16_t> t(std::size_t(top) + 1);
                // At depth 8 a level of 20 maps 250 to 255, and a level of -20 maps 10 to 0. The
                // sum is made in 64 bits, so an extreme level cannot overflow before it is
                // clamped.
                for (int j = 0; j <= top; ++j)
                    t[std::size_t(j)] = std::uint16_t(std::clamp(std::int64_t{j} + level, std::int64_t{0}, std::int64_t{top}));
                op.tables.push_back(std::move(t));
            }
        }
        for (const auto& t : op.tables) op.table_list.push_back(t.data());
        // Changes nothing when tables were made; for a depth outside 1 to 16 it fills the list
        // with count null pointers, so its length still agrees with the width passed below.
        op.table_list.resize(std::size_t(op.count), nullptr);
        args.insert(args.end(), {word("width:i"), word(&op.count), 0, word("trcdata:v"), word(op.table_list.data()), 0});
    }
    // The end mark goes on last, after the optional arguments have been appended.
    args.push_back(QENG_ARGV_END);
    return start_inner_trc(st, args.data(), "QEngShifter: SubState[%s]", "QEngShifter: Error invoking QEngTRC",
                           &op.inner);
}

}  // namespace

extern "C" IMGFORGE_API int QEngShifter(QEngArgv argv, QEngState** state) {
    return run_with_inner<ShifterOp>(state, "QEngShifter", shifter_process, [&](ShifterOp& op) { return shifter_init(op, argv); });
}

extern const QEngFuncDesc shifter_descriptor =
    opkit::Describe("shifter", "QEngShifter", QEngShifter)
        .args(shifter_args)
        .bit_depths(shifter_depths)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(shifter_formats)
        .about("adds the user specified value(s) to the color separations",
               "file://${QE_RELEASE}/doc/xml/qeng/shifter.xml")
        .categories(shifter_categories);

}  // namespace imgforge::tone
