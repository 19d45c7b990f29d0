// The smart filter operation smartfilter: reads convolution kernels in a small text
// language ("gaussian w h", "blur w h", "separate" with two kernels, or a plain kernel) and
// runs each through the fastest operation that computes it: blur for a box of ones,
// pyramid for a tent, else filter. Exports the init point QEngSmartFilter.
//
// A composite: init parses and classifies every kernel first and only then adds nodes, so
// a refusal leaves nothing in an enclosing graph. With a tag map and kernels that are not
// all plain one-pass convolutions, each kernel becomes a branch from the composite's input
// and nselector merges them per pixel: the branches are its inputs 1 .. n and the input
// itself input 0, so the caller's map (kernels numbered from 0, -1 unfiltered) reaches it
// with every number raised by one. Where filter does the tag selection itself it gets the
// kernels' rebuilt texts, which it can read. A lone blur or filter of an own graph is called
// directly, its graph built only where that cannot be or its messages need the node.
//
// Filter texts are outside input. What reaches a node's parameters is made of numbers
// only (kernel texts are rebuilt from the values read), and the tag map is quoted with
// the parameter reader's escapes, so no text can name another parameter.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "core/shapes/composite.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_messages.h"
#include "qeng_platform.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge::filters {
namespace {

constexpr std::size_t max_token = 30;
constexpr std::size_t max_text_bytes = 8192;
constexpr std::size_t max_file_bytes = std::size_t{16} << 20;
// Binomial products pass 64 bits beyond this size (C(35, 17) squared), as filter's do.
constexpr int max_gaussian = 35;
constexpr int max_size = 65535;
// No text of more coefficients fits in max_text_bytes ("1 " each at least).
constexpr std::int64_t max_coefficients = max_text_bytes / 2;
// The SSE2 bit of the processor's feature word (identification leaf 1).
constexpr std::uint32_t sse2_feature = 1u << 26;

enum PassFlags : int {
    convolution = 1,
    tent = 2,
    box = 4,
    whole = 8,
    non_negative = 16,
    symmetric = 32,
    accelerated = 64,
};

struct Pass {
    int flags = 0;
    int w = 0, h = 0;
    bool ones = false;          // a box of ones given by size alone (no coefficients kept)
    std::vector<double> coef;   // row by row
    std::string op;             // the operation chosen
};

struct Spec {
    int passes = 1;  // 2: "separate"
    Pass pass[2];
};

struct SmartFilterOp {
    opkit::OpHead head;
    io::GraphUse graph;
    // A lone blur or filter called without its graph: its operation and parameters, from
    // which graph_later builds the graph where the run's messages need it.
    const char* lone_op;  // "blur" or "filter"
    io::Params lone;
};

int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<SmartFilterOp>(base).graph); }

// The own graph of the lone node: as init would have built it.
int graph_later(QEBase* base, QFlow** graph) {
    SmartFilterOp& op = opkit::op_of<SmartFilterOp>(base);
    QEngWord none[] = {QENG_ARGV_END};
    if (io::open_graph(&base->state, none, op.graph) != 1) return -1;
    QFlowNode* node = io::add_node(op.graph, op.lone_op, &op.lone.p, op.graph.parent);
    if (node == nullptr || io::link_output(&base->state, op.graph, node) != 1) return -1;
    *graph = op.graph.graph;
    return 1;
}

const char* const smartfilter_args[] = {"filter:#s", "bias:i",     "sigma:#i", "omegatag:s", "window:wi",
                                        "fwindow:wf", "method:s", "debug:",   "input:h",    nullptr};
const char* const smartfilter_categories[] = {"filter", nullptr};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs of at most 30 characters between blanks; a longer run reads as several. Views
// into text, which outlives them.
std::vector<std::string_view> tokens_of(std::string_view text) {
    auto walk = [text](auto&& take) {
        std::size_t i = 0;
        while (i < text.size()) {
            if (is_blank(text[i])) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < text.size() && !is_blank(text[end]) && end - i < max_token) ++end;
            take(text.substr(i, end - i));
            i = end;
        }
    };
    // Counted first: the list is sized once.
    std::size_t count = 0;
    walk([&](std::string_view) { ++count; });
    std::vector<std::string_view> out;
    out.reserve(count);
    walk([&](std::string_view t) { out.push_back(t); });
    return out;
}

// A token's decimal value, 0 when it does not start with a number.
double value_of(std::string_view t) {
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (first != last && *first == '+') ++first;
    double v = 0;
    const auto r = std::from_chars(first, last, v, std::chars_format::general);
    return r.ec == std::errc() ? v : 0;
}

// Whole numbers in full (a binomial product passes 2^53 only in its last digits), others
// as the shortest text that reads back as the same double.
void append_number(std::string& text, double v) {
    char buf[400];
    const auto r = v == std::trunc(v) ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                                      : std::to_chars(buf, buf + sizeof buf, v);
    if (!text.empty()) text += ' ';
    text.append(buf, r.ptr);
}

// The pass's kernel text as filter reads it: width, height and the coefficients.
std::string kernel_text(const Pass& p) {
    std::string t = std::to_string(p.w) + " " + std::to_string(p.h);
    if (p.ones) {
        for (std::int64_t k = 0; k < std::int64_t{p.w} * p.h && t.size() <= max_text_bytes; ++k) t += " 1";
        return t;
    }
    for (double c : p.coef) {
        append_number(t, c);
        if (t.size() > max_text_bytes) break;
    }
    return t;
}

// A size token: a whole number from 1 to limit, else 0.
int size_of(const std::vector<std::string_view>& tok, std::size_t at, int limit) {
    if (at >= tok.size()) return 0;
    const double v = std::trunc(value_of(tok[at]));
    return v >= 1 && v <= limit ? int(v) : 0;
}

std::vector<std::uint64_t> pascal_row(int n) {
    std::vector<std::uint64_t> r(std::size_t(n), 0);
    r[0] = 1;
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0; --j) r[std::size_t(j)] += r[std::size_t(j) - 1];
    return r;
}

// One plain kernel at tok[at]: w h and w x h coefficients; at moves past it.
bool read_plain(const std::vector<std::string_view>& tok, std::size_t& at, Pass& p) {
    p.w = size_of(tok, at, max_size);
    p.h = size_of(tok, at + 1, max_size);
    if (p.w == 0 || p.h == 0 || std::int64_t{p.w} * p.h > max_coefficients) return false;
    const std::size_t n = std::size_t(p.w) * std::size_t(p.h);
    if (tok.size() - at - 2 < n) return false;
    for (std::size_t k = 0; k < n; ++k) {
        const double v = value_of(tok[at + 2 + k]);
        if (!std::isfinite(v)) return false;
        p.coef.push_back(v);
    }
    at += 2 + n;
    return true;
}

bool parse_spec(const std::vector<std::string_view>& tok, Spec& s) {
    if (tok.empty()) return false;
    std::string first(tok[0]);
    for (char& c : first) c = char(std::tolower(static_cast<unsigned char>(c)));
    Pass& p = s.pass[0];
    if (first == "gaussian") {
        p.w = size_of(tok, 1, max_gaussian);
        p.h = size_of(tok, 2, max_gaussian);
        if (p.w == 0 || p.h == 0) return false;
        const std::vector<std::uint64_t> row = pascal_row(p.w), col = pascal_row(p.h);
        for (int j = 0; j < p.h; ++j)
            for (int i = 0; i < p.w; ++i) p.coef.push_back(double(row[std::size_t(i)] * col[std::size_t(j)]));
        return true;
    }
    if (first == "blur") {
        p.w = size_of(tok, 1, max_size);
        p.h = size_of(tok, 2, max_size);
        p.ones = true;
        return p.w != 0 && p.h != 0;
    }
    std::size_t at = 0;
    if (first == "separate") {
        s.passes = 2;
        at = 1;
        return read_plain(tok, at, s.pass[0]) && read_plain(tok, at, s.pass[1]);
    }
    return read_plain(tok, at, p);
}

int classify(const Pass& p) {
    if (p.ones) return box | whole | non_negative | symmetric | (p.w == 1 && p.h == 1 ? tent : 0);
    const int w = p.w, h = p.h;
    auto k = [&](int r, int c) { return p.coef[std::size_t(r) * std::size_t(w) + std::size_t(c)]; };
    bool is_box = true, is_whole = true, positive = true;
    for (double c : p.coef) {
        is_box = is_box && c == 1.0;
        is_whole = is_whole && c == std::floor(c);
        positive = positive && c >= 0;
    }
    bool is_tent = true, is_symmetric = true;
    for (int r = 0; r <= h / 2; ++r)
        for (int c = 0; c <= w / 2; ++c) {
            const double t = double((r + 1) * (c + 1));
            const double a = k(r, c), b = k(r, w - 1 - c), d = k(h - 1 - r, c), e = k(h - 1 - r, w - 1 - c);
            is_tent = is_tent && a == t && b == t && d == t && e == t;
            is_symmetric = is_symmetric && a == b && a == d && e == b;
        }
    return (is_box ? box : 0) | (is_tent ? tent : 0) | (is_whole ? whole : 0) | (positive ? non_negative : 0) |
           (is_symmetric ? symmetric : 0);
}

// The operations init may choose, each looked up once and only when a choice depends on
// it: a blur text needs one lookup, not six.
class Available {
public:
    enum Op { nselector, filter, pyramid, sse2filter, sse2pyramid, blur, ops };
    bool operator()(Op op) {
        static constexpr const char* names[ops] = {"nselector", "filter", "pyramid", "sse2filter", "sse2pyramid", "blur"};
        if (!looked_[op]) {
            found_[op] = io::operation_known(names[op]);
            looked_[op] = true;
        }
        return found_[op];
    }

private:
    bool looked_[ops] = {};
    bool found_[ops] = {};
};

struct Switches {
    bool accelerated, custom, fast;
};

// The operation of one pass. Blur and pyramid take neither "bias" nor "sigma", and
// pyramid no window: a pass given those stays a convolution, which honours them.
void choose(Pass& p, Available& have, const Switches& on, bool bias_or_sigma, bool windowed) {
    int f = classify(p);
    const bool odd = p.w % 2 == 1 && p.h % 2 == 1;
    if (f & box) {
        if (on.custom && !bias_or_sigma && have(Available::blur)) {
            p.flags = box;
            p.op = "blur";
            return;
        }
        f &= ~box;
    }
    if (f & tent) {
        const bool plain_tent =
            on.custom && p.w > 2 && p.h > 2 && odd && !bias_or_sigma && !windowed && have(Available::pyramid);
        if (on.accelerated && !on.custom) {
            f &= ~tent;
        } else if (on.accelerated && (p.w == 1 || p.w == 7) && (p.h == 7 || p.h == 1) && !bias_or_sigma &&
                   !windowed && have(Available::sse2pyramid)) {
            p.flags = tent | accelerated;
            p.op = "sse2pyramid";
            return;
        } else if (plain_tent) {
            p.flags = tent;
            p.op = "pyramid";
            return;
        } else {
            f &= ~tent;
        }
    }
    const int kept = f & (whole | non_negative | symmetric);
    if ((f & symmetric) && (f & whole) && (f & non_negative) && p.w <= 7 && odd && on.accelerated && !bias_or_sigma &&
        have(Available::sse2filter)) {
        p.flags = convolution | accelerated | kept;
        p.op = "sse2filter";
        return;
    }
    p.flags = convolution | kept;
    p.op = "filter";
}

// The tag map for nselector: the branches are its inputs 1 .. n, so every kernel number
// of the caller's map is raised by one (a list of tags alone names kernel 0).
std::string selector_map(const std::string& map) {
    if (map.find(':') == std::string::npos) return "1: " + map;
    std::string out;
    std::size_t start = 0;
    int depth = 0;
    auto entry = [&](std::size_t end) {
        std::string e = map.substr(start, end - start);
        const std::size_t colon = e.find(':');
        if (colon != std::string::npos) {
            const std::size_t b = e.find_first_not_of(" \t\r\n");
            const std::size_t last = e.find_last_not_of(" \t\r\n", colon == 0 ? 0 : colon - 1);
            long n = 0;
            if (b < colon && last != std::string::npos && last >= b) {
                const auto r = std::from_chars(e.data() + b, e.data() + last + 1, n);
                if (r.ec == std::errc() && r.ptr == e.data() + last + 1)
                    e = e.substr(0, b) + std::to_string(n + 1) + e.substr(last + 1);
            }
        }
        out += e;
    };
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (map[i] == '(') ++depth;
        else if (map[i] == ')' && depth > 0) --depth;
        else if (map[i] == ',' && depth == 0) {
            entry(i);
            out += ',';
            start = i + 1;
        }
    }
    entry(map.size());
    return out;
}

// A text quoted for a node parameter, with the parameter reader's escapes for '"' and '%'.
std::string quoted(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '%') q += '%';
        q += c;
    }
    return q + "\"";
}

int read_file(QEngState* st, const char* name, std::string& text) {
    // One byte past the limit tells a file at the limit from a longer one. A folder opens
    // and reads as nothing, which then parses as no filter.
    SmallFile file = read_small_file_checked(name, max_file_bytes + 1);
    if (file.fault == SmallFile::Fault::open || file.bytes.size() > max_file_bytes)
        return fail(st, msg::processing, -1, "QEngSmartFilter: Error parsing filter");
    text = std::move(file.bytes);
    return 1;
}

struct Args {
    int has_filter = 0, has_bias = 0, has_sigma = 0, has_omegatag = 0, has_method = 0, debug = 0, has_input = 0;
    opkit::List<char*> filters;
    int bias = 0;
    opkit::List<int> sigma;
    opkit::Text omegatag, method;
    opkit::WindowArgs w;
    void* input = nullptr;
};

// The parameters every node of the graph shares: sigma, bias (convolutions only), and the
// window.
bool add_common(QFParams& p, const Args& a, bool convolution_node) {
    if (convolution_node && a.has_sigma &&
        QEBase_ParamsAddIntArray(&p, "sigma", a.sigma.count(), a.sigma.begin()) != 1)
        return false;
    if (convolution_node && a.has_bias && QFParams_Add(&p, "bias", "%d", a.bias) != 0) return false;
    if (a.w.has_window)
        return QFParams_Add(&p, "window", "%d %d %d %d", a.w.window.x, a.w.window.y, a.w.window.width,
                            a.w.window.height) == 0;
    if (a.w.has_fwindow) {
        std::string f;
        for (double v : {a.w.fwindow.x, a.w.fwindow.y, a.w.fwindow.width, a.w.fwindow.height}) {
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
            if (!f.empty()) f += ' ';
            f.append(buf, r.ptr);
        }
        return QFParams_AddFixed(&p, "fwindow", f.c_str()) == 0;
    }
    return true;
}

const char* failure_of(const std::string& op) {
    if (op == "blur") return "Error adding blur";
    if (op == "pyramid") return "Error adding pyramid";
    if (op == "sse2filter") return "Error adding sse2filter";
    if (op == "sse2pyramid") return "Error adding sse2pyramid";
    return "Error adding filter";
}

const char* debug_name_of(const std::string& op) {
    if (op == "blur") return "Blur";
    if (op == "pyramid") return "Pyramid";
    if (op == "sse2filter") return "SSE2Filter";
    if (op == "sse2pyramid") return "SSE2Pyramid";
    return "Filter";
}

int init(SmartFilterOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    Args a;
    if (opkit::parse_args(argv, smartfilter_args,
                          {{&a.has_filter, &a.filters},
                           {&a.has_bias, &a.bias},
                           {&a.has_sigma, &a.sigma},
                           {&a.has_omegatag, &a.omegatag},
                           {&a.w.has_window, &a.w.window},
                           {&a.w.has_fwindow, &a.w.fwindow},
                           {&a.has_method, &a.method},
                           {&a.debug},
                           {&a.has_input, &a.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngSmartFilter: Error parsing arguments.");
    auto** headers = static_cast<QEngHeaderStruct**>(a.input);
    unsigned count = 0;
    while (a.has_input && headers != nullptr && headers[count] != nullptr) ++count;
    if (count != 1) return opkit::refuse(st, msg::headers, "QEngSmartFilter: Only one input header is expected");
    const bool tagged = a.has_omegatag && a.omegatag;
    const bool windowed = a.w.has_window || a.w.has_fwindow;
    const bool bias_or_sigma = a.has_bias || a.has_sigma;

    std::uint32_t features = 0;
    QEngIdentifyArch(nullptr, &features);
    const bool sse2 = (features & sse2_feature) != 0;
    Switches on{sse2, true, true};
    if (a.has_method && a.method) {
        on = {false, false, false};
        std::string_view words(a.method.get());
        while (!words.empty()) {
            const std::size_t dash = words.find('-');
            const std::string_view word = words.substr(0, dash);
            if (word == "sse2") on.accelerated = sse2;
            if (word == "cust") on.custom = true;
            if (word == "fast") on.fast = true;
            if (dash == std::string_view::npos) break;
            words.remove_prefix(dash + 1);
        }
    }

    QEngDebug("Loading init points\n");
    Available have;

    QEngDebug("Calculating paths\n");
    if (!a.has_filter || a.filters.empty())
        return opkit::refuse(st, msg::allocation, "QEngSmartFilter: Error allocating internal buffer");
    std::vector<Spec> specs(std::size_t(a.filters.count()));
    for (int k = 0; k < a.filters.count(); ++k) {
        const char* given = a.filters[k];
        std::string text;
        if (given == nullptr) return opkit::refuse(st, msg::processing, "QEngSmartFilter: Error parsing filter");
        if (std::strchr(given, ' ') != nullptr) text = given;
        else if (const int r = read_file(st, given, text); r != 1) return r;
        Spec& s = specs[std::size_t(k)];
        if (!parse_spec(tokens_of(text), s)) return opkit::refuse(st, msg::processing, "QEngSmartFilter: Error parsing filter");
        for (int p = 0; p < s.passes; ++p) choose(s.pass[p], have, on, bias_or_sigma, windowed);
    }
    bool convolution_needed = false, all_single_filters = true;
    for (const Spec& s : specs) {
        for (int p = 0; p < s.passes; ++p) convolution_needed = convolution_needed || s.pass[p].op == "filter";
        all_single_filters = all_single_filters && s.passes == 1 && s.pass[0].op == "filter";
    }
    const bool selector = tagged && !all_single_filters;
    if (convolution_needed && !have(Available::filter))
        return opkit::refuse(st, msg::inner_operation, "QEngSmartFilter: Needs but can not find QEngFilter");
    if (selector && !have(Available::nselector))
        return opkit::refuse(st, msg::inner_operation, "QEngSmartFilter: Needs but can not find QEngNSelector");
    // The texts the convolution nodes are given, all made before any node is added.
    const std::size_t branches = selector ? specs.size() : 1;
    const bool shared = tagged && !selector;  // one filter node with every kernel and the map
    std::vector<std::vector<std::string>> texts(specs.size());
    for (std::size_t k = 0; k < specs.size(); ++k)
        for (int p = 0; p < specs[k].passes; ++p) {
            std::string t;
            if (specs[k].pass[p].flags & convolution) {
                t = kernel_text(specs[k].pass[p]);
                if ((k < branches || shared) && t.size() > max_text_bytes)
                    return fail(st, msg::processing, -1, "QEngSmartFilter: Kernel text passes %zu bytes",
                                max_text_bytes);
            }
            texts[k].push_back(std::move(t));
        }

    // The parameters of pass p of kernel k's node.
    auto params_of = [&](std::size_t k, int p, io::Params& params) {
        const Pass& pass = specs[k].pass[p];
        const bool conv = (pass.flags & convolution) != 0;
        bool ok = true;
        if (conv) {
            std::string list;
            bool all_whole = (pass.flags & whole) != 0;
            if (shared) {
                for (std::size_t j = 0; j < specs.size(); ++j) {
                    if (!list.empty()) list += ' ';
                    list += quoted(texts[j][0]);
                    all_whole = all_whole && (specs[j].pass[0].flags & whole);
                }
            } else {
                list = quoted(texts[k][std::size_t(p)]);
            }
            ok = QFParams_AddFixed(&params.p, "filter", list.c_str()) == 0;
            // Integer mode truncates every coefficient: only for whole ones.
            if (ok && on.fast && all_whole && !(pass.flags & accelerated))
                ok = QFParams_AddFixed(&params.p, "fast", "") == 0;
            if (ok && shared) ok = QFParams_AddFixed(&params.p, "omegatag", quoted(a.omegatag.get()).c_str()) == 0;
        } else {
            const std::string size = std::to_string(pass.w) + ' ' + std::to_string(pass.h);
            ok = QFParams_AddFixed(&params.p, "size", size.c_str()) == 0;
        }
        ok = ok && add_common(params.p, a, conv);
        QEngDebug("State %d - %s\n", int(k), debug_name_of(pass.op));
        return ok;
    };

    QEngDebug("Creating paths\n");
    // Blur and filter are window shapes: one of them alone may be called without its graph,
    // which is then built only where that cannot be.
    const Pass& only = specs[0].pass[0];
    const bool lone = !selector && specs[0].passes == 1 && (only.op == "blur" || only.op == "filter");
    const bool tried = lone && !io::graph_given(argv);
    if (tried) {
        op.lone_op = only.op == "blur" ? "blur" : "filter";
        if (!params_of(0, 0, op.lone)) return opkit::refuse(st, msg::inner_operation, failure_of(only.op));
        if (const int r = shape::composite_direct(b, op.lone_op, &op.lone.p, headers, 1, 1, graph_later); r != 0)
            return r;
    }
    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    std::vector<QFlowNode*> lasts;
    lasts.reserve(branches);
    for (std::size_t k = 0; k < branches; ++k) {
        QFlowNode* last = g.parent;
        for (int p = 0; p < specs[k].passes; ++p) {
            const Pass& pass = specs[k].pass[p];
            QFlowNode* node = nullptr;
            if (tried) {
                node = io::add_node(g, pass.op.c_str(), &op.lone.p, last);  // its parameters made above
            } else {
                io::Params params;
                if (params_of(k, p, params)) node = io::add_node(g, pass.op.c_str(), &params.p, last);
            }
            if (node == nullptr) return opkit::refuse(st, msg::inner_operation, failure_of(pass.op));
            last = node;
        }
        lasts.push_back(last);
    }
    QFlowNode* last = lasts[0];
    if (selector) {
        io::Params params;
        QFlowNode* sel = nullptr;
        if (QFParams_AddFixed(&params.p, "omegatag", quoted(selector_map(a.omegatag.get())).c_str()) != 0 ||
            (sel = io::add_node(g, "nselector", &params.p)) == nullptr ||
            QFlow_DAGAddLink(g.graph, g.parent, 0, sel, 0, 1, 0) != 0)
            return opkit::refuse(st, msg::inner_operation, "Error adding nselector");
        for (std::size_t k = 0; k < lasts.size(); ++k)
            if (QFlow_DAGAddLink(g.graph, lasts[k], 0, sel, int(k) + 1, 1, 0) != 0)
                return opkit::refuse(st, msg::inner_operation, "Error adding nselector");
        last = sel;
    }
    // In a caller's graph without a parent node, the one node may still run directly.
    const shape::DirectTry direct(lone && !tried);
    return io::finish_composite(b, g, last, headers, 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngSmartFilter(QEngArgv argv, QEngState** state) {
    return opkit::run_op<SmartFilterOp>(state, "smartfilter", opkit::Hooks{}.finishing(close_own_graph),
                                        [&](SmartFilterOp& op) { return init(op, argv); });
}

// The filters it switches to take 8 or 16 bits; listed, so that automatic formatting widens
// a bilevel page for them.
const int smartfilter_depths[] = {8, 16, -1};

extern const QEngFuncDesc smartfilter_descriptor =
    opkit::Describe("smartfilter", "QEngSmartFilter", QEngSmartFilter)
        .args(smartfilter_args)
        .bit_depths(smartfilter_depths)
        .interleaves(QENG_DESC_SCANLINE)
        .about("switches to fastest filtering function for the operation requested", "")
        .categories(smartfilter_categories);

}  // namespace imgforge::filters
