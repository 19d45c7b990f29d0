// The linear pipeline executor (QEngPex): turns a command line of operations into a
// data-flow graph and runs it as a composite operation. ":" joins a stage's output 0 to the
// next stage's input 0; "-infile" and "-outfile" hang readimage and writeimage nodes on a
// stage; every other option becomes a node parameter. The scheduler moves the chunks.
//
// The graph's own inputs feed no stage; so that headers handed to the operation do not
// wait for ever at ports nobody reads, they go to a devnull node.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "flow/flowkit.h"
#include "flow/formats.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_flowops.h"
#include "qeng_memory.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge::flow {
namespace {

using io::Params;

// Builds a graph from a list of words, one stage at a time, and hands it over as a composite
// operation. QEngPex runs init, which collects the words, opens the graph and then alternates
// read_stage, which turns words into a Stage, with build_stage, which adds that stage's nodes and
// links. The word index and the previous node carry over from stage to stage, so stages must be
// handled in order. The graph must be open before the first node is added, and the first failure
// ends the build.
bool is_option(const std::string& w) {
    return w.size() >= 2 && w[0] == '-' && !std::isdigit(static_cast<unsigned char>(w[1]));
}

// The length test comes first, so a text shorter than the prefix is refused without a comparison.
bool starts_with_nocase(const std::string& text, const std::string& prefix) {
    return prefix.size() <= text.size() && same_text(std::string_view(text).substr(0, prefix.size()), prefix);
}

// The value of an option: its words joined by spaces, a word holding a blank quoted so the
// node's parameter reader keeps it whole (with that reader's escapes for '"' and '%').
std::string join_values(const std::vector<std::string>& values) {
    // The words "a" and "b c" become a "b c" with the quotes kept, and the single word "50% x"
    // becomes "50%% x" in quotes. No words give an empty string, which is what an option without
    // values passes on.
    std::string v;
    for (const std::string& w : values) {
        if (!v.empty()) v += ' ';
        if (w.find_first_of(" \t") == std::string::npos) {
            v += w;
            continue;
        }
        v += '"';
        for (char c : w) {
            if (c == '"' || c == '%') v += '%';
            v += c;
        }
        v += '"';
    }
    return v;
}

// What read_stage gathers for one operation and build_stage consumes. File names stay apart from
// params because they become nodes of their own, not parameters of this one.
struct Stage {
    std::string op;
    Params params;
    std::vector<std::string> infiles, outfiles;
    bool noauto = false;
};

// Matches an option word against the operation's argument names and the executor's own.
int match_option(QEngState* st, const std::vector<std::string>& names, const std::string& word, std::string& found) {
    // The key is never empty here: read_stage passes only words that is_option accepts, and those
    // have at least one character after the dash.
    const std::string key = word.substr(1);
    const std::string* first = nullptr;
    // A full match is looked for over the whole list before abbreviations, so a name that is also
    // the start of a longer one can still be chosen.
    for (const std::string& n : names) {
        if (same_text(n, key)) {
            found = n;
            return 1;
        }
    }
    for (const std::string& n : names) {
        if (!starts_with_nocase(n, key)) continue;
        // The same name listed twice is not ambiguous. A stage that runs pex itself has "noauto"
        // from its own arguments and again from the executor's, and "-no" still resolves.
        if (first != nullptr && !same_text(*first, n))
            return QEngSetError(st, -1, "Ambiguous argument <%s> matches <%s> and <%s>.\n", word.c_str(), first->c_str(),
                                n.c_str());
        if (first == nullptr) first = &n;
    }
    if (first == nullptr) return QEngSetError(st, -1, "Argument not found <%s>.", word.c_str());
    found = *first;
    return 1;
}

// Reads one stage from words[at] on, up to and including its ":".
int read_stage(QEngState* st, const std::vector<std::string>& words, std::size_t& at, Stage& s) {
    // Needs at to be inside words, which the loop in init ensures. The operation's name is taken
    // as it stands, without an option test.
    s.op = words[at++];
    DescPtr desc(QEngAllocFuncDesc());
    if (!desc) return fail(st, msg::allocation, -1, "Error allocating QEngine function description.");
    if (QEngFindAndReadFuncDesc(s.op.c_str(), desc.get()) != 1)
        return fail(st, msg::inner_operation, -1,
                    "Error retrieving QEngine function description<%s>.", s.op.c_str());
    std::vector<std::string> names;
    for (const char* const* spec = desc->argSpecs; spec != nullptr && *spec != nullptr; ++spec) {
        // Only the part before the colon is the name, so "command:s" is matched as "command"; a
        // spec without a colon is a name as a whole.
        const char* colon = std::strchr(*spec, ':');
        names.emplace_back(colon != nullptr ? std::string(*spec, colon) : std::string(*spec));
    }
    // Counted before the executor's names join the list, so that loose values are never given to
    // "noauto" when the operation declares no arguments.
    const std::size_t own = names.size();
    names.insert(names.end(), {"noauto", "infile", "outfile"});

    // Advances the shared index and stops at an option, a ":" or the end. A word such as "-5"
    // counts as a value, because is_option rejects a dash followed by a digit.
    auto take_values = [&](std::vector<std::string>& values) {
        while (at < words.size() && words[at] != ":" && !is_option(words[at])) values.push_back(words[at++]);
    };
    // Turns the library's 0 for success into the 1 that the rest of this code tests for.
    auto add_param = [&](const std::string& name, const std::vector<std::string>& values) {
        if (QFParams_AddFixed(&s.params.p, name.c_str(), join_values(values).c_str()) != 0)
            return fail(st, msg::allocation, -1, "Error allocating block.");
        return 1;
    };
    // Words straight after the operation's name belong to its first declared argument, joined into
    // one value.
    if (at < words.size() && words[at] != ":" && !is_option(words[at])) {
        if (own == 0) return -1;  // values with no argument to take them
        std::vector<std::string> values;
        take_values(values);
        if (add_param(names[0], values) != 1) return -1;
    }
    // Stops on the ":" without consuming it, so that init can see whether another stage is piped
    // on.
    while (at < words.size() && words[at] != ":") {
        std::string name;
        if (match_option(st, names, words[at], name) != 1) return -1;
        ++at;
        std::vector<std::string> values;
        take_values(values);
        if (name == "noauto") {
            s.noauto = true;
        } else if (name == "infile") {
            // Appends, so repeated options add up and each file later gets its own node.
            s.infiles.insert(s.infiles.end(), values.begin(), values.end());
        } else if (name == "outfile") {
            s.outfiles.insert(s.outfiles.end(), values.begin(), values.end());
        } else if (add_param(name, values) != 1) {
            return -1;
        }
    }
    return 1;
}

// The name goes in as a one-element array and not through join_values, so blanks and quotes in it
// are left unaltered.
QFlowNode* add_file_node(io::GraphUse& g, const char* op, const std::string& file) {
    Params p;
    const char* name = file.c_str();
    if (QEBase_ParamsAddCharArray(&p.p, "filename", 1, &name) != 1) return nullptr;
    return io::add_node(g, op, &p.p);
}

// Adds the stage's node, then its links. Inputs are numbered from the pipe onward: in "a : b
// -infile x y", b takes a on port 0, x on 1 and y on 2. In a first stage the files start at port
// 0.
int build_stage(QEngState* st, io::GraphUse& g, Stage& s, bool global_noauto, bool piped_on, QFlowNode*& prev) {
    // Either the global flag or the stage's own is enough to switch automatic formatting off.
    const std::uint32_t options = global_noauto || s.noauto ? 0 : QFLOW_OPT_AUTOFORMAT;
    QFlowNode* node = nullptr;
    if (QFlow_DAGAddQEngEx(g.graph, g.parent, nullptr, s.op.c_str(), &s.params.p, options, 0, &node, 0) != 0 ||
        node == nullptr)
        return fail(st, msg::processing, -1, "Adding QEngine to pipeline<%s>.", s.op.c_str());
    int port = 0;
    if (prev != nullptr && QFlow_DAGAddLink(g.graph, prev, 0, node, port++, 1, 0) != 0)
        return fail(st, msg::processing, -1, "Adding QEngine to pipeline<%s>.", s.op.c_str());
    for (const std::string& f : s.infiles) {
        QFlowNode* reader = add_file_node(g, "readimage", f);
        if (reader == nullptr)
            return fail(st, msg::processing, -1,
                        "Error adding ReadImage QEngine to pipeline<%s>.", s.op.c_str());
        if (QFlow_DAGAddLink(g.graph, reader, 0, node, port++, 1, 0) != 0)
            return fail(st, msg::processing, -1,
                        "Error adding ReadImage QEngine link to pipeline<%s>.", s.op.c_str());
    }
    // Output 0 is kept for the next stage when one is piped on, because that stage always links
    // from it. A first output file then sits on port 1, otherwise on port 0.
    int out = piped_on ? 1 : 0;
    for (const std::string& f : s.outfiles) {
        QFlowNode* writer = add_file_node(g, "writeimage", f);
        if (writer == nullptr)
            return fail(st, msg::processing, -1,
                        "Error adding WriteImage QEngine to pipeline<%s>.", s.op.c_str());
        if (QFlow_DAGAddLink(g.graph, node, out++, writer, 0, 1, 0) != 0)
            return fail(st, msg::processing, -1,
                        "Error adding WriteImage QEngine link to pipeline<%s>.", s.op.c_str());
    }
    // Set only after every link succeeded; the next call uses it as the source of its pipe.
    prev = node;
    return 1;
}

// Like every operation with inputs, the descriptor lists "input:h" too.
const char* const pex_args[] = {"command:s", "args:#s", "noauto:", "stdinAvailable:", "stdoutAvailable:", "input:h", nullptr};
const char* const pex_categories[] = {"dataflow", nullptr};

// Returns -1 on any failure, otherwise the result of the composite call.
int init(GraphOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_command = 0, has_args = 0, noauto = 0, stdin_ok = 0, stdout_ok = 0, has_input = 0, n_args = 0;
    char* command = nullptr;
    char** args = nullptr;
    void* input = nullptr;
    // The result slots follow the order of pex_args, so a new argument must go into both lists at
    // the same place. The "#s" entry fills a count and an array.
    const int parsed = opkit::parse_args(argv, pex_args,
                                         {{&has_command, &command}, {&has_args, &n_args, &args}, {&noauto}, {&stdin_ok},
                                          {&stdout_ok}, {&has_input, &input}});
    // The command and the argument strings are released whether or not parsing succeeded, which is
    // why its result is tested only after the words are copied.
    const std::unique_ptr<char, void (*)(void*)> command_owner(command, qeng_internal_free);
    std::vector<std::string> words;
    if (args != nullptr) {
        for (int i = 0; i < n_args; ++i) {
            if (args[i] != nullptr) words.emplace_back(args[i]);
            qeng_internal_free(args[i]);
        }
        qeng_internal_free(args);
    }
    if (parsed != 1) return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    // The command string counts only when no args were given. It is split at blanks with no regard
    // for quotes, so a file name holding a space must come through args, where each entry stays
    // one word.
    if (has_command && !has_args && command != nullptr) {
        const std::string text = command;
        std::size_t i = 0;
        while (i < text.size()) {
            const std::size_t end = text.find_first_of(" \t\n", i);
            const std::size_t stop = end == std::string::npos ? text.size() : end;
            if (stop > i) words.push_back(text.substr(i, stop - i));
            i = stop + 1;
        }
    }

    QFlowNode* prev = nullptr;
    std::size_t at = 0;
    while (at < words.size()) {
        Stage s;
        if (read_stage(st, words, at, s) != 1) return -1;
        const bool piped_on = at < words.size() && words[at] == ":";
        // Steps over the ":" so that the next stage begins at its operation's name.
        if (piped_on) ++at;
        if (build_stage(st, op.graph, s, noauto != 0, piped_on, prev) != 1) return -1;
    }

    // The headers come as an array ended by a null pointer, so the count is found by walking it.
    auto** headers = has_input ? static_cast<QEngHeaderStruct**>(input) : nullptr;
    unsigned count = 0;
    while (headers != nullptr && headers[count] != nullptr) ++count;
    if (count > 0) {
        QFlowNode* sink = io::add_node(op.graph, "devnull", nullptr);
        if (sink == nullptr)
            return fail(st, msg::processing, -1, "Adding QEngine to pipeline<%s>.", "devnull");
        // The parent node is the source here: header i leaves it on port i and enters the sink on
        // port i.
        for (unsigned i = 0; i < count; ++i)
            if (QFlow_DAGAddLink(op.graph.graph, op.graph.parent, static_cast<int>(i), sink, static_cast<int>(i), 1, 0) != 0)
                return fail(st, msg::processing, -1, "Adding QEngine to pipeline<%s>.", "devnull");
    }
    return QEBase_COMPOSITE(b, headers, count, op.graph.graph, op.graph.parent);
}

}  // namespace

extern const QEngFuncDesc pex_descriptor = opkit::Describe("pex", "QEngPex", QEngPex)
                                        .args(pex_args)
                                        .inputs(-1)
                                        .outputs(-1)
                                        .synchronous(false)
                                        .about("A simple linear pipeline executor.", "file://${QE_RELEASE}/doc/xml/qeng/pex.xml")
                                        .categories(pex_categories);

}  // namespace imgforge::flow

using namespace imgforge;

// The lambda holds argv by reference, so init has to run before this call returns.
extern "C" IMGFORGE_API int QEngPex(QEngArgv argv, QEngState** state) {
    return opkit::run_op<flow::GraphOp>(state, "pex", opkit::Hooks{}.finishing(flow::close_graph_op),
                                        [&](flow::GraphOp& op) { return flow::init(op, argv); });
}
