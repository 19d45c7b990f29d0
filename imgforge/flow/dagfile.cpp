// Graph files (QFlow_DAGSave, QFlow_DAGSaveEx, QFlow_DAGLoad): a graph's top-level nodes,
// parameters, links and port names written as XML in the standard form (one attribute
// per field) or the compact form (fields packed by printable-data templates), and read
// back into a graph.
//
// Files come from outside. The compact form names nodes by serial, so a load keeps the
// serials unique: the root made by the load takes the file's root serial, a node that
// repeats a serial is refused, and the node counter ends past every serial loaded, so a
// later node or a later compact save cannot confuse two nodes.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory.h"
#include "flow/graph.h"
#include "flow/pdata.h"
#include "flow/xml_tree.h"
#include "qeng_desc.h"
#include "qeng_messages.h"
#include "qeng_platform.h"
#include "qeng_xml.h"

namespace imgforge::flow {
namespace {

// Saving copies the live graph into an XML tree and then prints that tree; loading parses text
// into a tree and replays it as graph calls. save() holds the run lock to the end but the
// structure lock only while build() and save_end() read nodes and links. load() picks
// StandardLoad, which finds nodes by name, or CompactLoad, which finds them by serial; in both, a
// node must exist before a link can refer to it. The helpers that build the tree throw, the
// loaders return 1, and the try blocks in save() and load() turn both into a plain 1 for the C
// callers.
constexpr std::size_t max_name_bytes = 255;
// Long text is shortened on save rather than refused: a parameter value of 1500 bytes is written
// as its first 1023 bytes and the save still succeeds. Names and operations are cut the same way
// at 255.
constexpr std::size_t max_value_bytes = 1023;
// The size limit handed to each pdata::decode() call of the compact form. Where decode() refuses
// its text the whole load fails; nothing is shortened on this side.
constexpr std::size_t max_decoded_bytes = 1023;

// Frees a whole tree from its top element. Elements and attribute values found inside are borrowed
// and end with the Tree, so save() and load() keep it in scope until they have finished with them.
struct TreeFree {
    void operator()(QEngXML* t) const noexcept { QEngXMLDeleteTree(t); }
};
using Tree = std::unique_ptr<QEngXML, TreeFree>;

// Lets graph_arguments() return early, or throw while copying strings, without leaking the
// description.
struct DescFree {
    void operator()(QEngFuncDesc* d) const noexcept { QEngFreeFuncDesc(d); }
};

// Compares ASCII letters without regard to case and other bytes exactly. Null equals nothing, not
// even null, so a missing name matches no element. Both strings must end together: "node" equals
// "NODE", but "NODE" differs from "NODES" in the last test.
bool iequal(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 32) : *a;
        const char y = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// Looks at the first letter alone: "true", "T" and "tr" count as true, while "1", "yes", an empty
// string and a missing attribute count as false.
bool begins_true(const char* v) { return v != nullptr && (v[0] == 't' || v[0] == 'T'); }

std::string cut(const std::string& s, std::size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// ---- building the tree (no memory: std::bad_alloc) ----

QEngXML* add_child(QEngXML* parent, const char* name) {
    QEngXML* c = xml::new_element(name);
    if (c == nullptr) throw std::bad_alloc();
    // The parent takes the child only when the append returns 1. Before that it must be deleted
    // here, or the throw would leak it; afterwards the returned pointer is borrowed and goes with
    // the tree.
    if (QEngXMLAppendChild(parent, c) != 1) {
        QEngXMLDeleteBranch(c);
        throw std::bad_alloc();
    }
    return c;
}

void set(QEngXML* e, const char* name, const std::string& value) {
    // The QEngXML calls here report success as 1, while the QFlow_ calls in this file that return
    // a status report it as 0, so the tests cannot be copied from one kind to the other.
    if (QEngXMLSetAttr(e, name, value.c_str()) != 1) throw std::bad_alloc();
}

void add_text_child(QEngXML* parent, const char* name, const std::string& text) {
    if (QEngXMLAppendChildText(parent, name, text.c_str()) != 1) throw std::bad_alloc();
}

std::string packed(std::string_view tmpl, const std::vector<pdata::Value>& values) {
    // The values stand in the order of the template's specifiers, a text_value() for each %s and a
    // number_value() for each %i. CompactLoad::load() decodes with the same templates, so one
    // changed at a caller must be changed there too.
    std::optional<std::string> s = pdata::encode(tmpl, values);
    if (!s) throw std::bad_alloc();  // templates here are fixed and valid
    return *s;
}

pdata::Value text_value(std::string s) { return pdata::Value{std::move(s), 0}; }
pdata::Value number_value(std::uint32_t n) { return pdata::Value{std::string(), n}; }

// The argument specifiers the graph's parameters reference; nothing when they cannot be
// described.
std::optional<std::vector<std::string>> graph_arguments(QFlow* graph) {
    std::unique_ptr<QEngFuncDesc, DescFree> desc(QEngAllocFuncDesc());
    if (!desc || QFlow_DAGGetFuncDesc(graph, desc.get()) != 0) return std::nullopt;
    // The strings are copied out because the description they hang from is freed on return. A null
    // argSpecs gives an empty list, meaning a graph without parameters; only nullopt makes save()
    // give up.
    std::vector<std::string> specs;
    if (desc->argSpecs != nullptr)
        for (const char* const* p = desc->argSpecs; *p != nullptr; ++p) specs.emplace_back(*p);
    return specs;
}

std::string port_name(const QFlowNode* n, std::uint32_t port, bool input) {
    // An index past the list or an empty slot gives an empty name, so save_end() can leave out
    // LINKREF without checking the port first.
    if (input) return port < n->inputs.size() && n->inputs[port] ? n->inputs[port]->name : "";
    return port < n->outputs.size() && n->outputs[port] ? n->outputs[port]->name : "";
}

// Writes the links of one output-side end: the root's input port p (node is the root) or
// a top-level node's output port p.
void save_end(QFlow& g, QEngXML* parent, bool compact, const QFlowNode* node, std::uint32_t p,
              const QFlowPortEnd* end) {
    // The root is seen from inside the graph: its inputs are sources for the nodes within and its
    // outputs are destinations. A root source is therefore written by PORT alone, while another
    // node needs IDENT and OUTPUT.
    const bool from_root = node == g.root;
    QEngXML* src = nullptr;
    if (!compact) {
        src = add_child(parent, "SRC");
        if (from_root) {
            set(src, "PORT", std::to_string(p));
        } else {
            set(src, "IDENT", cut(node->name, max_name_bytes));
            set(src, "OUTPUT", std::to_string(p));
        }
        // from_root doubles as the input flag, since a source port of the root is in its inputs
        // list and one of another node is in its outputs list.
        const std::string ref = port_name(node, p, from_root);
        if (!ref.empty()) set(src, "LINKREF", ref);
    }
    for (const QFlowPortEnd* peer : end->peers) {
        // A peer on the root that is not an input side is one of the graph's outputs.
        const bool to_graph_output = peer->node == g.root && !peer->input_side;
        // The six numbers are source serial, source port, destination serial, destination port,
        // threshold and thread break. Output 0 of node 4 linked to input 2 of node 7 with
        // threshold 1 and no break packs 4, 0, 7, 2, 1, 0. A link to a graph output carries the
        // root's serial as destination, which by_serial() turns back into the root.
        if (compact) {
            const std::uint32_t dst_serial = to_graph_output ? g.root->serial : peer->node->serial;
            add_text_child(
                parent, "LINK",
                packed("%i-%i-%i-%i-%i-%i",
                       {number_value(node->serial), number_value(p), number_value(dst_serial),
                        number_value(peer->port), number_value(peer->threshold),
                        number_value(peer->thread_break ? 1u : 0u)}));
            continue;
        }
        // One SRC holds a DST for each peer, so a port that feeds three inputs is written once
        // with three children. The compact form repeats the source in each LINK instead.
        QEngXML* dst = add_child(src, "DST");
        std::string ref;
        if (to_graph_output) {
            set(dst, "PORT", std::to_string(peer->port));
            ref = port_name(g.root, peer->port, false);
        } else {
            set(dst, "IDENT", cut(peer->node->name, max_name_bytes));
            set(dst, "INPUT", std::to_string(peer->port));
            ref = port_name(peer->node, peer->port, true);
        }
        if (!ref.empty()) set(dst, "LINKREF", ref);
        set(dst, "THRESHOLD", std::to_string(peer->threshold));
        set(dst, "THREADBREAK", peer->thread_break ? "true" : "false");
    }
}

// The caller must hold the structure lock, because nodes and ends are read in place. Links have to
// come after nodes: the standard loader follows document order and looks each node up by name when
// it meets a link. In the compact form everything hangs directly from dag, without grouping
// elements.
void build(QFlow& g, QEngXML* dag, bool compact, const std::vector<std::string>& specs) {
    QEngXML* params = compact ? dag : add_child(dag, "PARAMETERS");
    for (const std::string& spec : specs) {
        if (compact) {
            add_text_child(dag, "ARG", packed("%s", {text_value(spec)}));
            continue;
        }
        // Splits at the first colon: "levels:#i" becomes LABEL "levels" and SIGNATURE "#i".
        // Without a colon the throw makes save() return 1 before anything is written. The compact
        // form stores the specifier whole and makes no such check.
        const std::size_t colon = spec.find(':');
        if (colon == std::string::npos) throw std::invalid_argument("specifier without ':'");
        QEngXML* arg = add_child(params, "ARG");
        set(arg, "LABEL", spec.substr(0, colon));
        set(arg, "SIGNATURE", spec.substr(colon + 1));
    }
    // LINK records use this serial for the graph's own ports. A file without a ROOT is loaded as
    // if the serial were 0.
    if (compact && g.root != nullptr)
        add_text_child(dag, "ROOT", packed("%i", {number_value(g.root->serial)}));

    QEngXML* nodes = compact ? dag : add_child(dag, "NODES");
    std::vector<const QFlowNode*> top;
    // The index also gives the X and Y of the standard form, and skipped nodes count: the node at
    // index 3 is put at 300, 120. The loader reads neither.
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        const QFlowNode* n = g.nodes[i].get();
        // Keeps the direct children of the root; nodes nested deeper are not written. The null
        // test matters when g.root is null too, as a node without a parent would otherwise match
        // it and pass for a top-level one.
        if (n->parent == nullptr || n->parent != g.root) continue;
        top.push_back(n);
        const std::string name = cut(n->name, max_name_bytes);
        const std::string op = cut(n->operation, max_name_bytes);
        QEngXML* node = add_child(nodes, "NODE");
        // ENG keeps the whole options word and the serial. The standard form keeps just the
        // autoformat bit and no serial, because its links refer to nodes by name.
        if (compact) {
            set(node, "ENG",
                packed("%s-%s-%i-%i", {text_value(name), text_value(op), number_value(n->options),
                                       number_value(n->serial)}));
        } else {
            set(node, "IDENT", name);
            set(node, "ENGINE", op);
            if (n->options & QFLOW_OPT_AUTOFORMAT) set(node, "AUTOFORMAT", "true");
            set(node, "X", std::to_string(i * 100));
            set(node, "Y", std::to_string(i * 40));
        }
        for (int k = 0; k < QFParams_GetCount(&n->params); ++k) {
            const QFParamPair* pair = QFParams_Get(&n->params, k);
            // A null name or value is written as an empty string, so the pair is kept rather than
            // dropped.
            const std::string pn = cut(pair->name ? pair->name : "", max_name_bytes);
            const std::string pv = cut(pair->value ? pair->value : "", max_value_bytes);
            if (compact) {
                add_text_child(node, "PARAM", packed("%s-%s", {text_value(pn), text_value(pv)}));
            } else {
                QEngXML* param = add_child(node, "PARAM");
                set(param, "NAME", pn);
                set(param, "VALUE", pv);
            }
        }
    }

    // Links are written from their source ends alone, first the root's inputs and then the outputs
    // of the nodes kept in top. Visiting destination ends as well would write the same link again.
    // A port without an end has nothing to write.
    QEngXML* links = compact ? dag : add_child(dag, "LINKS");
    if (g.root != nullptr)
        for (std::size_t p = 0; p < g.root->inputs.size(); ++p)
            if (g.root->inputs[p] && g.root->inputs[p]->end)
                save_end(g, links, compact, g.root, static_cast<std::uint32_t>(p),
                         g.root->inputs[p]->end);
    for (const QFlowNode* n : top)
        for (std::size_t p = 0; p < n->outputs.size(); ++p)
            if (n->outputs[p] && n->outputs[p]->end)
                save_end(g, links, compact, n, static_cast<std::uint32_t>(p), n->outputs[p]->end);
}

// Returns 0 on success and 1 on failure. Bit 0 of flags picks the compact form and the other bits
// are ignored. The tree is complete before the first byte goes out, so a failure while building it
// leaves out untouched.
int save(QFlow* graph, QEngIO* out, std::uint32_t flags) {
    if (!graph_alive(graph) || out == nullptr) return 1;
    Section run(graph->run_lock);
    const bool compact = (flags & 1u) != 0;
    try {
        // Described before the structure lock is taken: the description takes it itself.
        std::optional<std::vector<std::string>> specs = graph_arguments(graph);
        if (!specs) return 1;
        Tree tree(xml::new_element(".root"));
        if (!tree) return 1;
        QEngXML* dag = add_child(tree.get(), "DAG");
        set(dag, "FORMAT", compact ? "COMPACT" : "STANDARD");
        {
            // Held just for the copy into the tree and released before the output calls, so a slow
            // stream does not keep other users of the structure waiting.
            Section hold(graph->structure_lock);
            // An empty node list gives 1 instead of a file with an empty DAG element.
            if (graph->nodes.empty()) return 1;
            build(*graph, dag, compact, *specs);
        }
        QEngDate date{};
        QEngGetCurrentDate(&date, 0);
        const std::string head =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<!DOCTYPE DAG>\n"
            "<!-- Data-flow graph of imgforge engine operations. Written " +
            std::to_string(date.year) + ". -->\n";
        if (QEngIOWriteBytes(out, head.data(), static_cast<int>(head.size())) !=
            static_cast<int>(head.size()))
            return 1;
        // Writing starts at DAG, so the ".root" element above it, which only holds the tree
        // together, does not appear in the file.
        if (QEngXMLFWriteBranch(dag, out, nullptr) != 1) return 1;
        if (out->flush != nullptr) out->flush(out);
        return 0;
    } catch (...) {
        return 1;
    }
}

// ---- loading ----

constexpr const char* callback_prefix = "\n** QFlow_XML_Load:__Internal_DAG_Callback. ";

int fail_standard(const char* what) {
    QEngError("%s%s\n", callback_prefix, what);
    return 1;
}

int fail_compact(const char* what) {
    QEngError("\n** QFlow_XML_Load: %s\n", what);
    return 1;
}

// Accepts a whole decimal string and nothing else: "12" and "-5" pass, while "", " 12", "+12",
// "12px" and numbers too large for a long give nothing. The r.ptr test is what catches trailing
// characters.
std::optional<long> decimal(const char* s) {
    if (s == nullptr) return std::nullopt;
    const char* e = s + std::strlen(s);
    long v = 0;
    const auto r = std::from_chars(s, e, v);
    if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return v;
}

std::optional<int> port_number(const char* s) {
    std::optional<long> v = decimal(s);
    // Port arguments of the link calls are int, so the range is checked before the cast:
    // 2147483647 passes, 2147483648 and -1 do not.
    if (!v || *v < 0 || *v > 0x7fffffffL) return std::nullopt;
    return static_cast<int>(*v);
}

// The source of the links of one "SRC": a node's output, or (node null) a graph input.
struct LinkSource {
    QFlowNode* node = nullptr;
    int port = 0;
};

class StandardLoad {
public:
    explicit StandardLoad(QFlow* g) : g_(g) {}

    // Walks the element's child elements; 0 when all went well.
    int walk(QEngXML* e, const LinkSource* source) {
        for (int i = 0; i < e->numItems; ++i) {
            if (e->items[i].kind != QENG_XML_ELEMENT) continue;
            QEngXML* c = static_cast<QEngXML*>(e->items[i].ptr);
            int r = 0;
            if (iequal(c->name, "PARAMETERS") || iequal(c->name, "NODES") ||
                iequal(c->name, "LINKS"))
                r = walk(c, source);
            else if (iequal(c->name, "NODE")) r = node(c);
            else if (iequal(c->name, "SRC")) r = src(c);
            else if (iequal(c->name, "DST"))
                r = source == nullptr ? fail_standard("pLinkSrc->qflow invalid.") : dst(c, *source);
            if (r != 0) return r;
        }
        return 0;
    }

private:
    // The PARAM children are gathered first because the node is added with its full parameter list
    // in one call. A PARAM without NAME is passed over. params is released whether or not the add
    // succeeds.
    int node(QEngXML* e) {
        QFParams params{};
        QFParams_Init(&params);
        for (int i = 0; i < e->numItems; ++i) {
            if (e->items[i].kind != QENG_XML_ELEMENT) continue;
            QEngXML* c = static_cast<QEngXML*>(e->items[i].ptr);
            if (!iequal(c->name, "PARAM")) continue;
            const char* name = QEngXMLGetAttrByName(c, "NAME");
            if (name != nullptr)
                (void)QFParams_AddFixed(&params, name, QEngXMLGetAttrByName(c, "VALUE"));
        }
        const std::uint32_t options =
            begins_true(QEngXMLGetAttrByName(e, "AUTOFORMAT")) ? QFLOW_OPT_AUTOFORMAT : 0;
        const int r =
            QFlow_DAGAddQEngEx(g_, nullptr, QEngXMLGetAttrByName(e, "IDENT"),
                               QEngXMLGetAttrByName(e, "ENGINE"), &params, options, 0, nullptr, 0);
        QFParams_Cleanup(&params);
        return r != 0 ? fail_standard("QFlow_DAGAddQEng failed.") : 0;
    }

    int src(QEngXML* e) {
        LinkSource s;
        const char* ident = QEngXMLGetAttrByName(e, "IDENT");
        // A missing or empty IDENT means a graph input: PORT "1" alone gives a null node and port
        // 1. With IDENT "blur" and OUTPUT "0" the source is port 0 of the node named blur, which
        // must already have been loaded.
        if (ident == nullptr || *ident == '\0') {
            std::optional<int> port = port_number(QEngXMLGetAttrByName(e, "PORT"));
            if (!port) return fail_standard("src_node_ID invalid and no PORT.");
            s.port = *port;
        } else {
            std::optional<int> port = port_number(QEngXMLGetAttrByName(e, "OUTPUT"));
            if (!port) return fail_standard("src_node_OUTPUT invalid.");
            s.node = QFlow_DAGGetQEngInst(g_, ident);
            if (s.node == nullptr) return fail_standard("linkSrc.srcInst invalid.");
            s.port = *port;
        }
        // The links are made first and the port is named after. The results of the naming calls
        // are dropped, so a refused LINKREF does not fail a load whose links are in place.
        if (const int r = walk(e, &s); r != 0) return r;
        if (const char* ref = QEngXMLGetAttrByName(e, "LINKREF")) {
            if (s.node != nullptr) (void)QFlow_DAGSetOutputName(g_, s.node, s.port, ref);
            else (void)QFlow_DAGSetInputName(g_, nullptr, s.port, ref);
        }
        return 0;
    }

    int dst(QEngXML* e, const LinkSource& s) {
        QFlowNode* node = nullptr;
        int port = 0;
        const char* ident = QEngXMLGetAttrByName(e, "IDENT");
        // Mirrors src() on the other side: without IDENT the destination is a graph output given
        // by PORT, otherwise a node's input given by INPUT. The naming at the end follows the same
        // split, setting an output name for the graph or an input name for the node.
        if (ident == nullptr || *ident == '\0') {
            std::optional<int> p = port_number(QEngXMLGetAttrByName(e, "PORT"));
            if (!p) return fail_standard("dest_node_ID invalid and no PORT.");
            port = *p;
        } else {
            std::optional<int> p = port_number(QEngXMLGetAttrByName(e, "INPUT"));
            if (!p) return fail_standard("dest_node_INPUT invalid.");
            node = QFlow_DAGGetQEngInst(g_, ident);
            if (node == nullptr) return fail_standard("destInst invalid.");
            port = *p;
        }
        // A missing THRESHOLD means 1, but one that is present must parse: "abc" or "-1" fails the
        // load instead of falling back. The upper bound keeps the value within 32 bits, so the
        // cast leaves it as it was.
        std::uint32_t threshold = 1;
        if (const char* t = QEngXMLGetAttrByName(e, "THRESHOLD")) {
            std::optional<long> v = decimal(t);
            if (!v || *v < 0 || *v > 0xffffffffL) return fail_standard("QFlow_DAGAddLink failed.");
            threshold = static_cast<std::uint32_t>(*v);
        }
        const int thread_break = begins_true(QEngXMLGetAttrByName(e, "THREADBREAK")) ? 1 : 0;
        if (QFlow_DAGAddLink(g_, s.node, s.port, node, port, threshold, thread_break) != 0)
            return fail_standard("QFlow_DAGAddLink failed.");
        if (const char* ref = QEngXMLGetAttrByName(e, "LINKREF")) {
            if (node != nullptr) (void)QFlow_DAGSetInputName(g_, node, port, ref);
            else (void)QFlow_DAGSetOutputName(g_, nullptr, port, ref);
        }
        return 0;
    }

    QFlow* g_;
};

// The first text item of e, or null.
const char* first_text(QEngXML* e) {
    for (int i = 0; i < e->numItems; ++i)
        if (e->items[i].kind == QENG_XML_TEXT) return static_cast<const char*>(e->items[i].ptr);
    return nullptr;
}

class CompactLoad {
public:
    explicit CompactLoad(QFlow* g) : g_(g) {}

    int run(QEngXML* dag) {
        const int r = load(dag);
        // Later nodes take serials past every one loaded, whatever the load's outcome.
        Section hold(g_->structure_lock);
        // With serials 3, 12 and 7 loaded and the counter at 4, the counter becomes 13; a counter
        // already at 20 stays. any_ is false when the load failed before the root got its serial,
        // and the counter is then left alone.
        if (any_ && (g_->node_counter <= largest_)) g_->node_counter = largest_ + 1;
        return r;
    }

private:
    // Three passes over the same children: root, nodes, links. The order of elements in the file
    // therefore does not matter, unlike in the standard form. A failure part way leaves the nodes
    // and links added so far in the graph.
    int load(QEngXML* dag) {
        // The first ROOT decides and later ones are not read; with none the serial stays 0.
        std::uint32_t root_serial = 0;
        for (int i = 0; i < dag->numItems; ++i) {
            QEngXML* root = element(dag, i, "ROOT");
            if (root == nullptr) continue;
            const char* t = first_text(root);
            std::vector<pdata::Value> v;
            if (t == nullptr || !pdata::decode(t, "%i", v, max_decoded_bytes))
                return fail_compact("Malformed ROOT element.");
            root_serial = v[0].number;
            break;
        }
        QFlowNode* root = QFlow_DAGGetRootInst(g_);
        if (root == nullptr) return fail_compact("Malformed ROOT element.");
        {
            Section hold(g_->structure_lock);
            root->serial = root_serial;
        }
        // Recorded like a node's serial, so a NODE that repeats it is refused. Links to such a
        // node would otherwise land on the root, which by_serial() tests first.
        seen(root_serial);

        std::vector<pdata::Value> v;
        for (int i = 0; i < dag->numItems; ++i) {
            QEngXML* e = element(dag, i, "NODE");
            if (e == nullptr) continue;
            const char* eng = QEngXMLGetAttrByName(e, "ENG");
            if (eng == nullptr) return fail_compact("Malformed NODE element, no text.");
            if (!pdata::decode(eng, "%s-%s-%i-%i", v, max_decoded_bytes))
                return fail_compact("Malformed NODE element.");
            const std::uint32_t serial = v[3].number;
            // Tested before the node is added, so a duplicate adds nothing: with serials 5, 9, 5
            // the first two nodes are in the graph when the third ends the load.
            if (serials_.count(serial) != 0) return fail_compact("Malformed NODE element.");
            // Copied out now because the PARAM decodes below use v again and overwrite these
            // fields.
            const std::string name = v[0].text;
            const std::string op = v[1].text;
            const std::uint32_t options = v[2].number;
            QFParams params{};
            QFParams_Init(&params);
            for (int k = 0; k < e->numItems; ++k) {
                QEngXML* p = element(e, k, "PARAM");
                if (p == nullptr) continue;
                const char* t = first_text(p);
                if (t == nullptr) {
                    // No guard object releases params, so each way out after QFParams_Init() has
                    // to clean it up itself.
                    QFParams_Cleanup(&params);
                    return fail_compact("Malformed PARAM element, no text.");
                }
                if (!pdata::decode(t, "%s-%s", v, max_decoded_bytes)) {
                    QFParams_Cleanup(&params);
                    return fail_compact("Malformed PARAM element.");
                }
                (void)QFParams_AddFixed(&params, v[0].text.c_str(), v[1].text.c_str());
            }
            QFlowNode* node = nullptr;
            const int r = QFlow_DAGAddQEngEx(g_, nullptr, name.c_str(), op.c_str(), &params,
                                             options, 0, &node, 0);
            QFParams_Cleanup(&params);
            if (r != 0 || node == nullptr) {
                QEngError("\n** QFlow_XML_Load:__Internal_DAG_Callback.QFlow_DAGAddQEng failed.\n");
                return 1;
            }
            Section hold(g_->structure_lock);
            // Replaces the serial the new node came with by the file's, which is the one LINK
            // records refer to. The lock lasts to the end of this turn of the loop and is free
            // again before the next add.
            node->serial = serial;
            seen(serial);
        }

        for (int i = 0; i < dag->numItems; ++i) {
            QEngXML* e = element(dag, i, "LINK");
            if (e == nullptr) continue;
            const char* t = first_text(e);
            if (t == nullptr) return fail_compact("Malformed LINK element, no text.");
            if (!pdata::decode(t, "%i-%i-%i-%i-%i-%i", v, max_decoded_bytes))
                return fail_compact("Malformed LINK element.");
            QFlowNode* src = nullptr;
            QFlowNode* dst = nullptr;
            if (!by_serial(v[0].number, root_serial, src) ||
                !by_serial(v[2].number, root_serial, dst))
                return fail_compact("Malformed LINK element.");
            // Ports are unsigned in the file but int in the link call. Clamping turns 4294967295
            // into 2147483647, where a bare cast would give a negative port.
            const auto sp = static_cast<int>(std::min<std::uint32_t>(v[1].number, 0x7fffffff));
            const auto dp = static_cast<int>(std::min<std::uint32_t>(v[3].number, 0x7fffffff));
            // Only the lowest bit of the last field counts as the thread break: 3 gives 1 and 2
            // gives 0.
            if (QFlow_DAGAddLink(g_, src, sp, dst, dp, v[4].number, (v[5].number & 1u) ? 1 : 0) !=
                0)
                return fail_compact("QFlow_DAGAddLink failed.");
        }
        return 0;
    }

    static QEngXML* element(QEngXML* parent, int i, const char* name) {
        if (parent->items[i].kind != QENG_XML_ELEMENT) return nullptr;
        auto* e = static_cast<QEngXML*>(parent->items[i].ptr);
        return iequal(e->name, name) ? e : nullptr;
    }

    // The node of a serial: null for the root's, else the first node bearing it.
    bool by_serial(std::uint32_t serial, std::uint32_t root_serial, QFlowNode*& node) {
        node = nullptr;
        // True with a null node is a hit on the root, the form in which QFlow_DAGAddLink() is
        // given the graph's own ports; false is an unknown serial. With root 1 and nodes 2 and 3,
        // serial 1 gives true and null, 3 gives true and its node, 8 gives false.
        if (serial == root_serial) return true;
        Section hold(g_->structure_lock);
        for (const auto& n : g_->nodes)
            if (n.get() != g_->root && n->serial == serial) {
                node = n.get();
                return true;
            }
        return false;
    }

    void seen(std::uint32_t serial) {
        serials_.insert(serial);
        // any_ tells "nothing seen yet" from a largest serial of 0, since 0 can itself be a
        // serial.
        if (!any_ || serial > largest_) largest_ = serial;
        any_ = true;
    }

    QFlow* g_;
    std::set<std::uint32_t> serials_;
    std::uint32_t largest_ = 0;
    bool any_ = false;
};

int load(QFlow* graph, const char* text) {
    if (!graph_alive(graph) || text == nullptr) return 1;
    Section run(graph->run_lock);
    // Both tests come before parsing: a graph whose run_state is not 0, or for which
    // QFlow_DAGEmpty() does not return 0, is refused without reading the text.
    if (graph->run_state != 0 || QFlow_DAGEmpty(graph) != 0) return 1;
    try {
        const std::size_t n = std::strlen(text);
        // The stream works on its own writable copy, so the caller's text is left alone. The copy
        // includes the terminator but the length given to the stream does not: "abc" is copied as
        // 4 bytes and read as 3.
        std::vector<char> copy(text, text + n + 1);
        QEngIO* in = QEngIO_Str(copy.data(), static_cast<intptr_t>(n));
        if (in == nullptr) return 1;
        Tree tree(QEngXMLParse(in));
        in->close(in);
        QEngXML* dag = QEngXMLFindRoot(tree.get());
        if (dag == nullptr) return 1;
        const char* format = QEngXMLGetAttrByName(dag, "FORMAT");
        // A missing FORMAT is read as the standard form, while a name that is present but unknown
        // is an error.
        if (format == nullptr || iequal(format, "STANDARD"))
            return StandardLoad(graph).walk(dag, nullptr);
        if (iequal(format, "COMPACT")) return CompactLoad(graph).run(dag);
        QEngError("\n** QFlow_XML_Load: Unknown FORMAT \"%s\".\n", format);
        return 1;
    } catch (...) {
        return 1;
    }
}

}  // namespace
}  // namespace imgforge::flow

extern "C" {

int QFlow_DAGSave(QFlow* graph, QEngIO* out) { return imgforge::flow::save(graph, out, 0); }

// With flags 0 this equals QFlow_DAGSave(); with 1 it writes the compact form.
int QFlow_DAGSaveEx(QFlow* graph, QEngIO* out, uint32_t flags) {
    return imgforge::flow::save(graph, out, flags);
}

int QFlow_DAGLoad(QFlow* graph, const char* text) { return imgforge::flow::load(graph, text); }

}  // extern "C"
