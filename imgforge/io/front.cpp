// The graph and the argument forwarding shared by the composite front operations.
#include "io/front.h"

#include <algorithm>
#include <cstdio>

#include "core/memory.h"
#include "core/messages.h"
#include "core/shapes/composite.h"
#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_strings.h"

namespace imgforge::io {

// Sets up, links and tears down the graph of a composite operation, and carries its arguments over
// to other operations. A caller opens a GraphUse, adds nodes, then links the last one and starts
// the composite through finish_composite. The own flag decides who deletes the graph: one passed
// in by the caller is left alone, one created here is deleted by close_graph or, failing that, by
// the destructor. Arguments are parsed by bind_args into ArgValue records, which add_param writes
// as node parameters and append_entry turns back into argument words; kind_of picks the form in
// all three.
int open_graph(QEngState* st, QEngArgv argv, GraphUse& g) {
    void* graph = nullptr;
    void* node = nullptr;
    // Absent entries leave the pointers null; a malformed vector was refused by the
    // operation's own parse before this.
    QEngParseArgs(argv, "qflow:v", nullptr, &graph, "qflow_engine:v", nullptr, &node, QENG_ARGV_END);
    if (graph != nullptr) {
        g.graph = static_cast<QFlow*>(graph);
        g.parent = static_cast<QFlowNode*>(node);
        return 1;
    }
    if (QFlow_New(&g.graph) != 0 || g.graph == nullptr) {
        // Clearing the pointer after a failed creation leaves nothing for the destructor or
        // close_graph to delete.
        g.graph = nullptr;
        return fail(st, msg::processing, -1, "Error creating QFlow.");
    }
    g.own = true;
    return 1;
}

bool graph_given(QEngArgv argv) {
    void* graph = nullptr;
    QEngParseArgs(argv, "qflow:v", nullptr, &graph, QENG_ARGV_END);
    return graph != nullptr;
}

bool operation_known(const char* name) {
    // The operation is only looked up, not started; a null name counts as unknown.
    QEngInitPoint init = nullptr;
    return name != nullptr && QEngLoadInitPointByName(name, &init) == 1 && init != nullptr;
}

// Adds a node without sources. Null means failure and no error is recorded here, so the caller has
// to report it.
QFlowNode* add_node(GraphUse& g, const char* op, const QFParams* params) {
    QFlowNode* n = nullptr;
    if (QFlow_DAGAddQEngEx(g.graph, g.parent, nullptr, op, params, 0, 0, &n, 0) != 0) return nullptr;
    return n;
}

QFlowNode* add_node(GraphUse& g, const char* op, const QFParams* params, QFlowNode* source,
                    std::uint32_t options) {
    QFlowNode* n = nullptr;
    // The 1 is the number of sources, followed by the source node and its output number 0.
    if (QFlow_DAGAddQEngEx(g.graph, g.parent, nullptr, op, params, options, 0, &n, 1, source, 0) != 0)
        return nullptr;
    return n;
}

int link_output(QEngState* st, GraphUse& g, QFlowNode* last) {
    if (QFlow_DAGAddLink(g.graph, last, 0, g.parent, 0, 1, 0) != 0)
        return fail(st, msg::processing, -1, "Error adding output link");
    return 1;
}

int finish_composite(QEBase* b, GraphUse& g, QFlowNode* last, QEngHeaderStruct** inputs,
                     unsigned input_count, const QEngWord* run_args) {
    // The link has to exist before the graph is handed over to the composite; a failure has
    // already been recorded by link_output.
    if (link_output(&b->state, g, last) != 1) return -1;
    // Run arguments are passed on only when there is no parent node; with a parent they are not
    // used.
    if (run_args != nullptr && g.parent == nullptr)
        return shape::composite_with_args(b, inputs, input_count, g.graph, run_args);
    return QEBase_COMPOSITE(b, inputs, input_count, g.graph, g.parent);
}

// Covers the paths that leave before close_graph runs. After close_graph the pointer is null and
// own is false, so the graph is not deleted twice.
GraphUse::~GraphUse() {
    if (!own || graph == nullptr) return;
    QFlow_PipeCleanup(graph);
    QFlow_Delete(graph);
}

int close_graph(QEngState* st, GraphUse& g) {
    if (!g.own || g.graph == nullptr) return 1;
    int result = 1;
    QFlow_PipeCleanup(g.graph);
    char* text = nullptr;
    // The message is read after the pipe cleanup and before the graph is deleted, since it is
    // asked of the graph itself. No message, or an empty one, counts as success.
    if (QFlow_PipeGetErrorMsg(g.graph, &text) == 0 && text != nullptr) {
        const engine_ptr<char> owned(text);
        if (*text != '\0') {
            // The text goes through "%s" so that a percent sign in it is not taken as a format.
            QEngSetError(st, -1, "%s", text);
            result = 0;
        }
    }
    QFlow_Delete(g.graph);
    g.graph = nullptr;
    g.own = false;
    return result;
}

namespace {

enum class Kind { flag, text, integer, pair, texts, win, fwin, pointer_length, real, reals, integers, headers, unknown };

// Sorts a spec by the codes after its first colon, which must match in full: "size:ii" is a pair
// and "all:" a flag, while "size" without a colon and "size:iii" are unknown.
Kind kind_of(std::string_view spec) {
    const auto colon = spec.find(':');
    if (colon == std::string_view::npos) return Kind::unknown;
    const std::string_view codes = spec.substr(colon + 1);
    if (codes.empty()) return Kind::flag;
    if (codes == "s") return Kind::text;
    if (codes == "i") return Kind::integer;
    if (codes == "ii") return Kind::pair;
    if (codes == "#s") return Kind::texts;
    if (codes == "wi") return Kind::win;
    if (codes == "wf") return Kind::fwin;
    if (codes == "vi") return Kind::pointer_length;
    if (codes == "f") return Kind::real;
    if (codes == "ff") return Kind::reals;
    if (codes == "#i") return Kind::integers;
    if (codes == "h") return Kind::headers;
    return Kind::unknown;
}

}  // namespace

std::optional<std::vector<ArgValue>> bind_args(QEngArgv argv, const char* const* specs) {
    // A null specs pointer counts as zero entries and gives an empty result, not nullopt.
    std::size_t count = 0;
    while (specs != nullptr && specs[count] != nullptr) ++count;
    return bind_args(argv, specs, count);
}

std::optional<std::vector<ArgValue>> bind_args(QEngArgv argv, const char* const* specs, std::size_t count) {
    std::vector<ArgValue> out;
    // Each spec is parsed by a call of its own, because the number and types of the output
    // pointers depend on its kind. The loop ends at count or at a null entry, whichever comes
    // first.
    for (const char* const* s = specs; s != nullptr && s < specs + count && *s != nullptr; ++s) {
        ArgValue a;
        a.spec = *s;
        int present = 0;
        int r = 1;
        switch (kind_of(a.spec)) {
            case Kind::flag: r = QEngParseArgs(argv, *s, &present, QENG_ARGV_END); break;
            case Kind::text: {
                char* t = nullptr;
                r = QEngParseArgs(argv, *s, &present, &t, QENG_ARGV_END);
                // Takes over the parsed string, so it is freed even when the parse result is
                // refused below.
                const engine_ptr<char> owned(t);
                if (t != nullptr) a.text = t;
                break;
            }
            case Kind::integer: r = QEngParseArgs(argv, *s, &present, &a.ints[0], QENG_ARGV_END); break;
            case Kind::pair:
                r = QEngParseArgs(argv, *s, &present, &a.ints[0], &a.ints[1], QENG_ARGV_END);
                break;
            case Kind::texts: {
                int n = 0;
                char** list = nullptr;
                r = QEngParseArgs(argv, *s, &present, &n, &list, QENG_ARGV_END);
                for (int i = 0; list != nullptr && i < n; ++i) {
                    // Each string is freed as soon as it is copied, and the array itself after the
                    // loop. A null entry becomes an empty string, which keeps the positions of the
                    // others.
                    const engine_ptr<char> owned(list[i]);
                    a.texts.emplace_back(list[i] != nullptr ? list[i] : "");
                }
                qeng_internal_free(list);
                break;
            }
            case Kind::win: r = QEngParseArgs(argv, *s, &present, &a.win, QENG_ARGV_END); break;
            case Kind::fwin: r = QEngParseArgs(argv, *s, &present, &a.fwin, QENG_ARGV_END); break;
            case Kind::pointer_length:
                // Only the address is kept, not the bytes behind it, so the caller's data must
                // outlive the record.
                r = QEngParseArgs(argv, *s, &present, &a.pointer, &a.ints[0], QENG_ARGV_END);
                break;
            case Kind::real: r = QEngParseArgs(argv, *s, &present, &a.reals[0], QENG_ARGV_END); break;
            case Kind::reals:
                r = QEngParseArgs(argv, *s, &present, &a.reals[0], &a.reals[1], QENG_ARGV_END);
                break;
            case Kind::integers: {
                int n = 0;
                int* list = nullptr;
                r = QEngParseArgs(argv, *s, &present, &n, &list, QENG_ARGV_END);
                const engine_ptr<int> owned(list);
                // A negative count is taken as 0, since it would put the end of the range before
                // its start.
                if (list != nullptr) a.int_list.assign(list, list + std::max(n, 0));
                break;
            }
            case Kind::headers: r = QEngParseArgs(argv, *s, &present, &a.pointer, QENG_ARGV_END); break;
            case Kind::unknown: return std::nullopt;
        }
        // One refused parse gives up the whole result; an argument that is merely absent does not.
        if (r != 1) return std::nullopt;
        a.present = present != 0;
        // Absent arguments are stored too, with present false, so the result has one record per
        // spec in the order of the specs.
        out.push_back(std::move(a));
    }
    return out;
}

const ArgValue* find_arg(const std::vector<ArgValue>& args, std::string_view name) {
    for (const ArgValue& a : args) {
        // Names compare without regard to case and the first match wins. The copies supply the
        // terminating null that a string_view does not promise. A record found here may still be
        // marked absent.
        if (QEngStrCaseCmp(std::string(a.name()).c_str(), std::string(name).c_str()) == 0) return &a;
    }
    return nullptr;
}

bool add_param(QFParams& params, const ArgValue& a) {
    // Nothing to add is a success, so callers can pass each bound record without testing it first.
    if (!a.present) return true;
    const std::string name(a.name());
    const char* n = name.c_str();
    switch (kind_of(a.spec)) {
        case Kind::flag: return QFParams_AddFixed(&params, n, "") == 0;
        case Kind::text: {
            const char* t = a.text.c_str();
            return QEBase_ParamsAddCharArray(&params, n, 1, &t) == 1;
        }
        case Kind::integer: return QFParams_Add(&params, n, "%d", a.ints[0]) == 0;
        case Kind::pair: return QEBase_ParamsAddIntArray(&params, n, 2, a.ints) == 1;
        case Kind::texts: {
            // These pointers borrow from the record's strings, which stay unchanged until the call
            // below returns.
            std::vector<const char*> list;
            for (const std::string& t : a.texts) list.push_back(t.c_str());
            return QEBase_ParamsAddCharArray(&params, n, static_cast<int>(list.size()), list.data()) == 1;
        }
        case Kind::win:
            return QFParams_Add(&params, n, "%d %d %d %d", a.win.x, a.win.y, a.win.width, a.win.height) == 0;
        case Kind::fwin:
            return QFParams_Add(&params, n, "%f %f %f %f", a.fwin.x, a.fwin.y, a.fwin.width, a.fwin.height) == 0;
        case Kind::real: return QFParams_Add(&params, n, "%f", a.reals[0]) == 0;
        case Kind::reals: return QFParams_Add(&params, n, "%f %f", a.reals[0], a.reals[1]) == 0;
        case Kind::integers:
            return QEBase_ParamsAddIntArray(&params, n, static_cast<int>(a.int_list.size()), a.int_list.data()) == 1;
        // Pointers and header lists are not written as parameters. They are skipped with true, so
        // the caller gets no sign that they were left out.
        case Kind::pointer_length:
        case Kind::headers:
        case Kind::unknown: return true;
    }
    return true;
}

// The words point into the record, not to copies, so it must stay in place and unchanged while the
// vector is in use. A present "size:ii" appends four words: the spec, the addresses of both
// integers and a closing 0.
void append_entry(std::vector<QEngWord>& argv, const ArgValue& a) {
    if (!a.present) return;
    auto word = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    argv.push_back(word(a.spec.c_str()));
    switch (kind_of(a.spec)) {
        case Kind::flag: break;
        case Kind::text: argv.push_back(word(a.text.c_str())); break;
        // Numbers and windows go in by address, while texts and stored pointers go in as the
        // pointer itself.
        case Kind::integer: argv.push_back(word(&a.ints[0])); break;
        case Kind::pair: argv.insert(argv.end(), {word(&a.ints[0]), word(&a.ints[1])}); break;
        case Kind::texts:
            for (const std::string& t : a.texts) argv.push_back(word(t.c_str()));
            break;
        case Kind::win: argv.push_back(word(&a.win)); break;
        case Kind::fwin: argv.push_back(word(&a.fwin)); break;
        case Kind::pointer_length: argv.insert(argv.end(), {word(a.pointer), word(&a.ints[0])}); break;
        case Kind::real: argv.push_back(word(&a.reals[0])); break;
        case Kind::reals: argv.insert(argv.end(), {word(&a.reals[0]), word(&a.reals[1])}); break;
        case Kind::integers:
            // The reference matters: the address of a loop copy would be dead after its turn,
            // while this one points at the element in the list.
            for (const int& v : a.int_list) argv.push_back(word(&v));
            break;
        case Kind::headers: argv.push_back(word(a.pointer)); break;
        case Kind::unknown: break;
    }
    argv.push_back(0);
}

}  // namespace imgforge::io
