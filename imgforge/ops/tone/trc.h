// What the operations that build tables and run trc inside themselves (gamma, shifter)
// share: starting the inner trc so that its chunks and headers become the outer state's,
// and driving and ending it.
#pragma once

#include <new>
#include <string>
#include <vector>

#include "core/opkit.h"

#include "qeng_argv.h"
#include "qeng_state.h"
#include "qeng_types.h"

namespace imgforge::tone {

// Starts "trc" by name with argv as the inner state of outer and takes over its input and
// output chunks, output headers and flags. 1 with *inner set; otherwise the inner result
// with init_failure (a format of one %s, the inner message) recorded on outer, or, when the
// inner state has no message, -1 with no_message. Throws std::bad_alloc when memory runs
// out before trc could record a message. *inner is owned by the caller either way (null
// when none was made).
int start_inner_trc(QEngState* outer, QEngArgv argv, const char* init_failure, const char* no_message,
                    QEngState** inner);

// One process call of the inner state; a result other than 1 or 2 is returned with
// process_failure (a format of one %s, the inner message) recorded on outer.
int process_inner(QEngState* outer, QEngState* inner, const char* process_failure);

// The arguments every such operation hands on: "input:h", then "debug:", "window:wi" and
// "fwindow:wf" as given (the values stay the caller's).
std::vector<QEngWord> inner_trc_args(void* input, bool debug, bool has_window, const QEngWin& window,
                                     bool has_fwindow, const QEngFWin& fwindow);

// The headers of an "input:h" list of an operation that takes an information record as an
// optional second input: one image, or an image and an information header in either order.
struct InfoInputs {
    QEngHeaderStruct* image = nullptr;
    bool with_record = false;
    unsigned info_index = 0;  // with a record: its place in the list (0 or 1; the first when both are)
};

// 1 with inputs set; otherwise -1 with "Requires one input header, or two with info object."
// (msg::headers) or "One of the inputs must be an INFO type" (msg::input_format) recorded.
int info_inputs(QEngState* st, int has_input, void* input, InfoInputs& inputs);
// The same for an operation whose record keeps has_input, input, info_mode and info_index:
// once the inputs are taken, the mode and the record's place are set and image is the image.
template <class Op>
int take_info_inputs(QEngState* st, Op& op, QEngHeaderStruct*& image) {
    InfoInputs inputs;
    if (const int r = info_inputs(st, op.has_input, op.input, inputs); r != 1) return r;
    op.info_mode = inputs.with_record;
    op.info_index = inputs.info_index;
    image = inputs.image;
    return 1;
}

// The vector callback's work of such an operation, input info the record: when the record's
// line first comes, configure(record line) (a result other than 1 ends the call with 0) and
// ready is set; the record's lines are consumed; once ready, every image line that has an
// output line goes through line(in, out) (a result other than 1 ends the call with 0) and
// the other image lines wait.
template <class Configure, class Line>
int record_then_lines(unsigned info, bool& ready, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_held,
                      unsigned* in_consumed, unsigned char*** out_lines, unsigned* out_counts, unsigned* out_produced,
                      Configure&& configure, Line&& line) {
    const unsigned image = 1 - info;
    if (!ready && in_counts[info] > 0) {
        if (configure(in_lines[info][0]) != 1) return 0;
        ready = true;
    }
    in_consumed[info] = in_counts[info];
    in_held[info] = 0;
    const unsigned n = ready ? (in_counts[image] < out_counts[0] ? in_counts[image] : out_counts[0]) : 0;
    for (unsigned j = 0; j < n; ++j)
        if (line(in_lines[image][j], out_lines[0][j]) != 1) return 0;
    in_consumed[image] = n;
    in_held[image] = in_counts[image] - n;
    out_produced[0] = n;
    return 1;
}

// The vector callback itself, for an Op whose info_index and ready say where the record
// comes and whether it came: the record through Configure(op, record line), each image
// line through Work(b, in, out).
template <class Op, int (*Configure)(Op&, const unsigned char*), int (*Work)(QEBase*, unsigned char*, unsigned char*)>
int info_work(QEBase* b, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_held, unsigned* in_consumed,
              unsigned char*** out_lines, unsigned* out_counts, unsigned*, unsigned* out_produced) {
    Op& op = opkit::op_of<Op>(b);
    return record_then_lines(
        op.info_index, op.ready, in_lines, in_counts, in_held, in_consumed, out_lines, out_counts, out_produced,
        [&](const unsigned char* record) { return Configure(op, record); },
        [&](unsigned char* in, unsigned char* out) { return Work(b, in, out); });
}

// An omega-tag map text in the form the tag service reads, "N: tags" lines: the commas
// outside parentheses of a text with a ':' become line breaks; a text without one maps
// every tag it names to 0. Shared with the operations that pick a kernel by tag.
std::string map_lines(const char* text);

// The end callback of such an operation (its record Op starts with QEngState state and holds
// QEngState* inner): ends the inner state before the tables it reads go, then the record
// and the state. The inner end's result when it is not 1.
template <class Op>
int end_with_inner(QEngState* st) {
    Op* op = std::launder(reinterpret_cast<Op*>(st));
    const int ended = op->inner != nullptr ? QEngCallEnd(op->inner) : 1;
    op->inner = nullptr;
    op->~Op();
    const int freed = QEngFreeState(st);
    return ended != 1 ? ended : freed;
}

// The init point of such an operation: its record (Op, as above) made as a plain state
// named name with process and end_with_inner installed, then init(op).
template <class Op, class Init>
int run_with_inner(QEngState** state, const char* name, QEngStateCallback process, Init&& init) noexcept {
    return opkit::run_init(state, [&](QEngState** made) -> int {
        Op* op = opkit::new_plain_op<Op>(made, name, process);
        if (op == nullptr) return 0;
        op->state.endPoint = end_with_inner<Op>;
        return init(*op);
    });
}

}  // namespace imgforge::tone
