// The command-execution and display operations (QEngCmdExec, QEngDisplay). cmdexec
// starts a system command as a detached process and, with "stdin:", pipes its one input
// image into the command's standard input through an inner writeint, so the command reads
// exactly the internal image file writeint would write. display builds a viewer command
// line and hands the work to cmdexec, whose state the caller then holds.
//
// The command is not the engine's child: nothing is ever waited for, its output and error
// go to /dev/null, and a command that stops reading makes the next write fail with EPIPE,
// which becomes writeint's failure, instead of raising SIGPIPE in the host.
#include <memory>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/process.h"
#include "qeng_argv.h"
#include "qeng_env.h"
#include "qeng_flowops.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::flow {
namespace {

struct CmdExecOp {
    QEngState state;
    QEngChunk in_chunk;
    QEngChunk* in_list[2];
    QEngHeaderStruct* out_headers[1];  // no outputs: the list is its end alone
    QEngState* writer;                 // the inner writeint, or null
    int stdin_fd;                      // the write end of the command's standard input
    int piped;                         // "stdin:" was given
};

CmdExecOp& op_of(QEngState* st) { return *reinterpret_cast<CmdExecOp*>(st); }

QEngWord word(const void* p) { return reinterpret_cast<QEngWord>(p); }

// Records writeint's failure on the state; a broken pipe says that the command stopped
// reading, which writeint's own message cannot know.
int writer_failed(QEngState* st, QEngState* writer, int code, bool broken_pipe) {
    const char* m = writer != nullptr ? QEngGetErrorMsg(writer) : nullptr;
    if (m != nullptr && *m != '\0')
        QEngSetError(st, code, "%s", m);
    else
        fail(st, msg::processing, code, "Undefined writeint error.");
    if (broken_pipe) fail(st, msg::processing, code, "The command closed its input (broken pipe).");
    return code;
}

int cmdexec_process(QEngState* st) {
    CmdExecOp& op = op_of(st);
    if (!op.piped) return 1;
    void* data = nullptr;
    int bytes = 0, lines = 0, flags = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1)
        return fail(st, msg::chunks, 0, "Error getting input chunk.");
    if (QEngGetChunkFlags(st->inChunks, 0, &flags) != 1)
        return fail(st, msg::chunks, 0, "Error getting input chunk flags.");
    QEngState* w = op.writer;
    if (QEngSetChunk(w->inChunks, 0, data, bytes, lines) != 1)
        return fail(st, msg::chunks, 0, "Error setting input chunk.");
    if (QEngSetChunkFlags(w->inChunks, 0, flags) != 1)
        return fail(st, msg::chunks, 0, "Error setting input chunk flags.");
    BrokenPipeGuard guard;
    const int r = QEngCallProcess(w);
    if (r == 1 || r == 2) return 1;
    return writer_failed(st, w, r, guard.broke());
}

int cmdexec_end(QEngState* st) {
    CmdExecOp& op = op_of(st);
    if (op.writer != nullptr) {
        BrokenPipeGuard guard;
        QEngAbsoluteCallEnd(op.writer);
        op.writer = nullptr;
    }
    // Closing the write end gives the command the end of its input.
    close_fd(op.stdin_fd);
    return QEngFreeState(st);
}

const char* const cmdexec_args[] = {"command:s", "stdin:", "stdout:", "input:h", nullptr};
const char* const cmdexec_categories[] = {"dataflow", "miscellaneous", nullptr};

std::size_t header_count(int has_input, void* input) {
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    std::size_t n = 0;
    if (has_input && headers != nullptr)
        while (headers[n] != nullptr) ++n;
    return n;
}

int cmdexec_init(CmdExecOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    int has_command = 0, piped = 0, to_stdout = 0, has_input = 0;
    char* command = nullptr;
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, cmdexec_args,
                                         {{&has_command, &command}, {&piped}, {&to_stdout}, {&has_input, &input}});
    engine_ptr<char> command_owner{command};
    if (parsed != 1) return fail(st, msg::arguments, -1, "Error parsing arguments.");
    const std::size_t headers = header_count(has_input, input);
    if (!piped && headers != 0) return fail(st, msg::headers, -1, "Stdin not given, requires no input headers.");
    if (piped && headers != 1) return fail(st, msg::headers, -1, "Stdin given, requires only one input header.");
    if (!has_command || command == nullptr) return fail(st, msg::arguments, -1, "No command given.");
    // Refused before anything starts: a command begun and then refused would run unfed.
    if (to_stdout) return fail(st, msg::arguments, -1, "Stdout given, currently not supported.");
    op.piped = piped;

    int fds[2];
    if (!make_pipe(fds)) return fail(st, msg::processing, -1, "Error making pipes.");
    op.stdin_fd = fds[1];  // the end point closes it from here on
    const bool started = start_detached(command, fds[0]);
    close_fd(fds[0]);
    if (!started) {
        close_fd(op.stdin_fd);
        return fail(st, msg::processing, -1, "Error executing command.");
    }
    if (!piped) return 1;

    QEngHeaderStruct* list[2] = {static_cast<QEngHeaderStruct**>(input)[0], nullptr};
    int fid = op.stdin_fd;
    QEngWord wargs[] = {word("input:h"), word(list), 0, word("fid:i"), word(&fid), 0, QENG_ARGV_END};
    int r = 0;
    {
        BrokenPipeGuard guard;  // writeint writes the header at once
        r = QEngCallInitByName("writeint", wargs, &op.writer);
        if (r != 1 && r != 2) return writer_failed(st, op.writer, -1, guard.broke());
    }
    if (op.writer->inChunks == nullptr || op.writer->inChunks[0] == nullptr)
        return fail(st, msg::allocation, -1, "Error creating input chunks.");
    return 1;
}

// ---- display ----

const char* const display_args[] = {"advanced:", "command:s", "title:s", "geometry:s", "input:h", nullptr};
const char* const display_categories[] = {"monitor", "miscellaneous", nullptr};

// The text as one word of the shell: quotes, "$(...)" and blanks in it stay text.
std::string shell_word(const char* text) {
    std::string w = "'";
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\'')
            w += "'\\''";
        else
            w += *p;
    }
    return w + "'";
}

// The viewer program along PATH (the engine's value; absolute folders only, split at
// ":"), or null.
engine_ptr<char> find_viewer(const char* name) {
    const char* path = QEngGetenv("PATH");
    if (path == nullptr) return engine_ptr<char>{};
    // The file finder takes a comma list; an empty PATH entry (the current folder) is left
    // out, so a viewer is never picked up from wherever the host happens to run.
    std::string folders;
    for (std::string_view rest = path; !rest.empty();) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (folder.empty() || folder[0] != '/' || folder.find(',') != std::string_view::npos) continue;
        if (!folders.empty()) folders += ',';
        folders += folder;
    }
    if (folders.empty()) return engine_ptr<char>{};
    return engine_ptr<char>{QEngFindFile(name, nullptr, folders.c_str())};
}

int display_init(QEngState** made, QEngArgv argv) {
    QEngState* st = *made;
    st->name = "display";
    int advanced = 0, has_command = 0, has_title = 0, has_geometry = 0, has_input = 0;
    char *command = nullptr, *title = nullptr, *geometry = nullptr;
    void* input = nullptr;
    const int parsed = opkit::parse_args(
        argv, display_args,
        {{&advanced}, {&has_command, &command}, {&has_title, &title}, {&has_geometry, &geometry}, {&has_input, &input}});
    engine_ptr<char> command_owner{command}, title_owner{title}, geometry_owner{geometry};
    if (parsed != 1) return fail(st, msg::arguments, -1, "Error parsing arguments.");

    std::string line;
    if (has_command && command != nullptr) {
        line = command;
    } else {
        const engine_ptr<char> found = find_viewer(advanced ? "vizidu" : "zezivedor");
        line = found ? shell_word(found.get()) : std::string(advanced ? "daz" : "diruro");
    }
    if (advanced) line += " -buffer";
    // Each option value is one shell word, so no title can add arguments or commands.
    if (has_title && title != nullptr) line += " -title " + shell_word(title);
    if (has_geometry && geometry != nullptr) line += " -geometry " + shell_word(geometry);

    std::vector<QEngWord> cargs = {word("command:s"), word(line.c_str()), 0, word("stdin:"), 0};
    if (has_input) cargs.insert(cargs.end(), {word("input:h"), word(input), 0});
    cargs.push_back(QENG_ARGV_END);
    QEngState* inner = nullptr;
    const int r = QEngCallInitByName("cmdexec", cargs.data(), &inner);
    if (inner == nullptr) return fail(st, msg::processing, -1, "Error calling cmdexec QEngine.");
    // The caller holds cmdexec's state from here on, failed or not.
    QEngCallEnd(st);
    *made = inner;
    return r;
}

}  // namespace

extern const QEngFuncDesc cmdexec_descriptor =
    opkit::Describe("cmdexec", "QEngCmdExec", QEngCmdExec)
        .args(cmdexec_args)
        .inputs(-1)
        .outputs(-1)
        .synchronous(false)
        .interleaves(15)
        .about("Executes a system command with data piped into and/or out of the process",
               "file://${QE_RELEASE}/doc/xml/qeng/cmdexec.xml")
        .categories(cmdexec_categories);

extern const QEngFuncDesc display_descriptor =
    opkit::Describe("display", "QEngDisplay", QEngDisplay)
        .args(display_args)
        .inputs(1)
        .outputs(0)
        .synchronous(false)
        .interleaves(15)
        .about("Executes a native display command with the given input image.",
               "file://${QE_RELEASE}/doc/xml/qeng/display.xml")
        .categories(display_categories);

}  // namespace imgforge::flow

using namespace imgforge;

extern "C" IMGFORGE_API int QEngCmdExec(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) -> int {
        if (QEngAllocState(made, sizeof(flow::CmdExecOp)) != 1) return 0;
        auto& op = flow::op_of(*made);
        op.state.name = "cmdexec";
        op.state.processPoint = flow::cmdexec_process;
        op.state.endPoint = flow::cmdexec_end;
        op.in_list[0] = &op.in_chunk;
        op.state.inChunks = op.in_list;
        op.state.outHeaders = op.out_headers;
        op.stdin_fd = -1;
        return flow::cmdexec_init(op, argv);
    });
}

extern "C" IMGFORGE_API int QEngDisplay(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) -> int {
        if (QEngAllocState(made, sizeof(QEngState)) != 1) return 0;
        return flow::display_init(made, argv);
    });
}
