// The hints operation: edits the hints dictionaries of one or more images and keeps their
// hint planes consistent with them, on the plain state record with one output per input.
// Exports the init point QEngHints.
//
// A hint plane is the omega part of an image; its values index the pages of the
// dictionary in the header ("QLBHints" "dictionary", the collapsed text in double quotes).
// All dictionary work happens at init: texts are attached, pages merged, renumbered,
// replaced or edited, and each change of a page's value becomes a pair of an old->new map.
// The pixels then follow through inner operations run by name and driven chunk by chunk:
// "channel" deletes the omega parts or makes a first one holding a value, "fill" writes one
// value into the plane (inside the window when one is given) and "xyzzy" maps old values
// to new ones.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/filters/perinput.h"
#include "flow/inner_chain.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_qlbdict.h"
#include "qeng_state.h"

namespace imgforge::filters {
namespace {

constexpr const char* op_name = "QEngHints";
constexpr int max_inputs = 4096;

struct DictFree {
    void operator()(QLBDictPage* p) const noexcept { QLBDictFreePages(p); }
};
using DictPtr = std::unique_ptr<QLBDictPage, DictFree>;

struct EngineText {
    void operator()(char* p) const noexcept { qeng_internal_free(p); }
};
using TextPtr = std::unique_ptr<char, EngineText>;

// An old->new map of page values, one entry per merged page. The merges fail only for a
// missing dictionary, which is never passed, or a copy that runs out of memory.
using Map = std::vector<QLBDictMapEntry>;

struct HintsInput {
    bool delete_omega = false, add_omega = false, fill = false, remap = false;
    int fill_value = 0, assign_value = 0;
    std::vector<int> old_values, new_values;  // the remap's pairs whose values differ
    opkit::OwnedHeader working;               // the input's header, the dictionary steps' output
    QEngHeaderStruct* current = nullptr;      // what the next inner operation takes
    // Each inner operation's "input:h" list, which it borrows while it lives.
    QEngHeaderStruct* lists[4][2] = {};
    std::string command;
    inner::Chain chain;
};

struct HintsOp {
    QEngState state;
    opkit::Owned<HintsInput[]> inputs;
    int count;
    PerInputChunks chunks;
};

HintsOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<HintsOp*>(st)); }

const char* const hints_args[] = {"combine:",     "set:",          "remove:s",  "change:ss", "strip:",
                                  "replace:",     "hint:s",        "compact:",  "extract:#s", "attach:#s",
                                  "omegadelete:", "hintpreserve:", "primary:i", "window:wi", "fwindow:wf",
                                  "debug:",       "input:h",       nullptr};
const int hints_depths[] = {8, 16, -1};
const char* const hints_categories[] = {"omega_tags", nullptr};

int refuse(QEngState* st, msg m, const char* text) { return fail(st, m, -1, "%s: %s", op_name, text); }
// A message of the operation's own words, which carry no code.
int refuse_text(QEngState* st, const std::string& text) {
    QEngSetError(st, -1, "%s", text.c_str());
    return -1;
}

// ---- Dictionaries in headers ----

// A dictionary text parsed; null when it gives no page. The parser gives none too when
// memory runs out: a text that opens a page head with its ";" always gives one.
DictPtr parse_dict(const std::string& text) {
    DictPtr d(QEngParseQLBDict(text.c_str()));
    const std::size_t open = text.find_first_not_of(" \t");
    if (!d && open != std::string::npos && text[open] == '[' && text.find(';', open) != std::string::npos)
        throw std::bad_alloc();
    return d;
}

// The header's dictionary; null when it has none or the text gives no page.
DictPtr read_dict(const QEngHeaderStruct& h) {
    const char* text = QEHdrGetHeaderParam(h.rest, "QLBHints", "dictionary");
    if (text == nullptr) return DictPtr{};
    std::string t = text;
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return parse_dict(t);
}

void delete_dict(QEngHeaderStruct& h) { h.rest = QEHdrDeleteHeaderField(h.rest, "QLBHints", "dictionary"); }

// Writes dict as the header's dictionary; a dictionary without tagged pages deletes it.
void write_dict(QEngHeaderStruct& h, const QLBDict* dict) {
    if (dict == nullptr) {
        delete_dict(h);
        return;
    }
    TextPtr text(QEngCollapseQLBDict(dict));
    if (!text) throw std::bad_alloc();
    if (*text == '\0') {
        delete_dict(h);
        return;
    }
    const std::string quoted = "\"" + std::string(text.get()) + "\"";
    QEHdr* changed = QEHdrSetHeaderParam(h.rest, "QLBHints", "dictionary", quoted.c_str());
    if (changed != nullptr) h.rest = changed;
    // The header calls leave the text as it was when memory runs out.
    const char* now = QEHdrGetHeaderParam(h.rest, "QLBHints", "dictionary");
    if (now == nullptr || quoted != now) throw std::bad_alloc();
}

// The pairs of map whose values differ, as the remap's; the remap flag follows.
void take_map(HintsInput& r, const Map& map, bool omega) {
    r.old_values.clear();
    r.new_values.clear();
    for (const QLBDictMapEntry& e : map)
        if (e.oldIndex != e.newIndex) {
            r.old_values.push_back(e.oldIndex);
            r.new_values.push_back(e.newIndex);
        }
    r.remap = omega && !r.old_values.empty();
}

bool has_omega(const HintsInput& r) { return r.working->extraParts > 0; }

struct Args {
    int combine = 0, set = 0, has_remove = 0, has_change = 0, strip = 0, replace = 0, has_hint = 0, compact = 0;
    int has_extract = 0, has_attach = 0, omegadelete = 0, hintpreserve = 0, has_primary = 0, debug = 0;
    int has_input = 0, primary = 0;
    opkit::Text remove, change_from, change_to, hint;
    opkit::List<char*> extract, attach;
    opkit::WindowArgs window;
    void* input = nullptr;
    bool update = false;  // old pages are dropped and a stripped header loses its dictionary
    bool windowed() const { return window.has_window || window.has_fwindow; }
};

// The hint text parsed; null with the message when it is missing or gives no page.
DictPtr parse_hint(QEngState* st, const Args& a) {
    if (!a.has_hint || !a.hint) {
        refuse(st, msg::processing, "No hint or dictionary given.");
        return DictPtr{};
    }
    DictPtr h = parse_dict(a.hint.get());
    if (!h) refuse(st, msg::processing, "Error parsing hint or dictionary.");
    return h;
}

// remove (from only) and change (from, then to): every page holding the tags is edited; the
// edited copies are merged back, by value (replace) when old pages go, else as new pages.
int edit_pages(QEngState* st, const Args& a, HintsInput& r, const char* from, const char* to) {
    DictPtr dict = read_dict(*r.working);
    DictPtr aside, changed;
    int edited = 0;
    while (QLBDictPage* page = QEngFindQLBDictPage(dict.get(), QLBDICT_MATCH_RANGE, from)) {
        dict.reset(QEngRemoveQLBDictPage(dict.release(), page));
        DictPtr copy(QLBDictCopyPages(page));
        aside.reset(QEngInsertQLBDictPage(aside.release(), page));
        if (!copy) return refuse(st, msg::allocation, "Error copying internal buffer");
        if (QEngModifyQLBDictPage(copy.get(), 0, from) != 1 || (to != nullptr && QEngModifyQLBDictPage(copy.get(), 1, to) != 1))
            return refuse(st, msg::processing, "Cannot modify hint");
        changed.reset(QEngInsertQLBDictPage(changed.release(), copy.release()));
        ++edited;
    }
    while (QLBDictPage* page = aside.get()) {
        aside.reset(QEngRemoveQLBDictPage(aside.release(), page));
        dict.reset(QEngInsertQLBDictPage(dict.release(), page));
    }
    Map map;
    if (edited > 0) {
        map.assign(std::size_t(edited), QLBDictMapEntry{0, 0});
        QLBDict* d = dict.release();
        int merged = 1;
        const bool by_value = a.update && !a.windowed();
        if (has_omega(r) || a.update) {
            if (by_value) {
                merged = QEngReplaceQLBDict(&d, changed.get(), map.data());
                dict.reset(d);
                if (merged != 1) throw std::bad_alloc();
            } else {
                merged = QEngCombineQLBDict(&d, changed.get(), map.data());
                dict.reset(d);
                if (merged != 1) throw std::bad_alloc();
            }
        } else {
            dict.reset(d);
        }
    }
    take_map(r, map, has_omega(r));
    write_dict(*r.working, dict.get());
    return 1;
}

int set_step(QEngState* st, const Args& a, HintsInput& r) {
    DictPtr dict = read_dict(*r.working);
    DictPtr hint = parse_hint(st, a);
    if (!hint) return -1;
    Map map(std::size_t(QEngSizeOfQLBDict(hint.get())), QLBDictMapEntry{0, 0});
    QLBDict* d = dict.release();
    const int merged = QEngCombineQLBDict(&d, hint.get(), map.data());
    dict.reset(d);
    if (merged != 1 || map.empty()) throw std::bad_alloc();
    r.fill_value = map[0].newIndex;
    r.fill = true;
    if (!has_omega(r)) {
        r.add_omega = true;
        if (!a.windowed()) {
            // The new part is made holding the value.
            r.assign_value = r.fill_value;
            r.fill = false;
        }
    }
    write_dict(*r.working, dict.get());
    return 1;
}

int strip_step(const Args& a, HintsInput& r) {
    if (has_omega(r) && a.windowed()) {
        r.fill = true;
        r.fill_value = 0;
        return 1;
    }
    if (has_omega(r)) {
        if (a.omegadelete) {
            r.delete_omega = true;
        } else {
            r.fill = true;
            r.fill_value = 0;
        }
    }
    if (a.update) delete_dict(*r.working);
    return 1;
}

int replace_step(QEngState* st, HintsInput& r, const Args& a) {
    DictPtr dict = read_dict(*r.working);
    DictPtr hint = parse_hint(st, a);
    if (!hint) return -1;
    Map map(std::size_t(QEngSizeOfQLBDict(hint.get())), QLBDictMapEntry{0, 0});
    QLBDict* d = dict.release();
    const int merged = QEngReplaceQLBDict(&d, hint.get(), map.data());
    dict.reset(d);
    if (merged != 1) throw std::bad_alloc();
    take_map(r, map, has_omega(r));
    write_dict(*r.working, dict.get());
    return 1;
}

int compact_step(HintsInput& r) {
    DictPtr dict = read_dict(*r.working);
    const int pages = QEngSizeOfQLBDict(dict.get());
    if (pages == 0) return 1;
    Map map(std::size_t(pages), QLBDictMapEntry{0, 0});
    QLBDict* d = dict.release();
    const int done = QEngCompactQLBDict(&d, map.data());
    dict.reset(d);
    if (done != 1) throw std::bad_alloc();
    take_map(r, map, has_omega(r));
    write_dict(*r.working, dict.get());
    return 1;
}

int combine_step(HintsInput& r, DictPtr& common) {
    DictPtr dict = read_dict(*r.working);
    const int pages = QEngSizeOfQLBDict(dict.get());
    if (pages == 0) return 1;
    Map map(std::size_t(pages), QLBDictMapEntry{0, 0});
    QLBDict* c = common.release();
    const int merged = QEngCombineQLBDict(&c, dict.get(), map.data());
    common.reset(c);
    if (merged != 1) throw std::bad_alloc();
    take_map(r, map, has_omega(r));
    return 1;
}

int extract(QEngState* st, HintsOp& op, const Args& a) {
    for (int i = 0; i < a.extract.count() && i < op.count; ++i) {
        const char* name = a.extract[i];
        if (name == nullptr) continue;
        DictPtr dict = read_dict(*op.inputs[std::size_t(i)].working);
        TextPtr text(dict ? QEngCollapseQLBDict(dict.get()) : nullptr);
        if (dict && !text) throw std::bad_alloc();
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(name, "w"), std::fclose);
        if (!f) return fail(st, msg::file_open, -1, "%s: Unable to open %s for writing.", op_name, name);
        const std::size_t n = text ? std::strlen(text.get()) : 0;
        if (n > 0 && std::fwrite(text.get(), 1, n, f.get()) != n)
            return fail(st, msg::io, -1, "%s: Error writing %s.", op_name, name);
        if (std::fclose(f.release()) != 0) return fail(st, msg::io, -1, "%s: Error writing %s.", op_name, name);
    }
    return 1;
}

int dictionary_steps(QEngState* st, HintsOp& op, const Args& a) {
    for (int i = 0; i < a.attach.count() && i < op.count; ++i) {
        DictPtr d = a.attach[i] != nullptr ? parse_dict(a.attach[i]) : DictPtr{};
        if (!d) return refuse(st, msg::processing, "Error parsing hint or dictionary.");
        write_dict(*op.inputs[std::size_t(i)].working, d.get());
    }
    DictPtr common;
    if (a.combine) {
        if (a.has_hint) {
            common = parse_hint(st, a);
            if (!common) return -1;
        } else {
            common = read_dict(*op.inputs[std::size_t(a.primary)].working);
        }
    }
    for (int i = 0; i < op.count; ++i) {
        HintsInput& r = op.inputs[std::size_t(i)];
        int result = 1;
        if (a.strip)
            result = strip_step(a, r);
        else if (a.has_remove)
            result = edit_pages(st, a, r, a.remove.get(), nullptr);
        else if (a.has_change)
            result = edit_pages(st, a, r, a.change_from.get(), a.change_to.get());
        else if (a.set)
            result = set_step(st, a, r);
        else if (a.replace)
            result = replace_step(st, r, a);
        else if (a.compact)
            result = compact_step(r);
        else if (a.combine)
            result = combine_step(r, common);
        if (result != 1) return result;
    }
    if (a.combine)
        for (int i = 0; i < op.count; ++i) write_dict(*op.inputs[std::size_t(i)].working, common.get());
    return extract(st, op, a);
}

// ---- Inner operations ----

// Starts one inner operation over the current header; 1, or -1 with the message.
int start_inner(QEngState* st, HintsInput& r, const char* name, const char* title, const char* init_name,
                inner::ArgList& args) {
    const std::size_t before = r.chain.size();
    std::string message;
    const int started = r.chain.start(name, args.argv(), message);
    QEngHeaderStruct* out = r.chain.size() > before ? r.chain.last_header() : nullptr;
    if (started == 1 && out != nullptr) {
        r.current = out;
        return 1;
    }
    if (r.chain.size() == before) return refuse_text(st, std::string(op_name) + ": Error invoking " + init_name);
    return refuse_text(st, std::string(op_name) + ": " + title + " SubState[" + message + "]");
}

void add_window(inner::ArgList& args, const Args& a) {
    if (a.window.has_window) args.add("window:wi", {&a.window.window});
    if (a.window.has_fwindow) args.add("fwindow:wf", {&a.window.fwindow});
}

int build_inner(QEngState* st, HintsInput& r, const Args& a) {
    int step = 0;
    auto first = [&](inner::ArgList& args) {
        r.lists[step][0] = r.current;
        r.lists[step][1] = nullptr;
        args.add("input:h", {r.lists[step]});
        ++step;
    };
    if (r.delete_omega) {
        inner::ArgList args;
        first(args);
        r.command = "delete omega *";
        args.add("command:#s", {r.command.c_str()});
        if (start_inner(st, r, "channel", "Channel", "QEngChannel", args) != 1) return -1;
    }
    if (r.add_omega) {
        inner::ArgList args;
        first(args);
        // "A" names the place after the last omega part: the first one, here.
        r.command = "assign omega A " + std::to_string(r.assign_value);
        args.add("command:#s", {r.command.c_str()});
        if (start_inner(st, r, "channel", "Channel", "QEngChannel", args) != 1) return -1;
    }
    if (r.fill) {
        inner::ArgList args;
        first(args);
        args.add("omegavalues:#i", {&r.fill_value});
        add_window(args, a);
        if (start_inner(st, r, "fill", "Fill", "QEngFill", args) != 1) return -1;
    }
    if (r.remap) {
        inner::ArgList args;
        first(args);
        args.add("omega:");
        args.add_ints("incolor:#i", r.old_values.data(), r.old_values.data() + r.old_values.size());
        args.add_ints("outcolor:#i", r.new_values.data(), r.new_values.data() + r.new_values.size());
        add_window(args, a);
        if (start_inner(st, r, "xyzzy", "Xyzzy", "QEngXyzzy", args) != 1) return -1;
    }
    return 1;
}

// ---- Process and end ----

int hints_process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        HintsOp& op = op_of(st);
        for (int i = 0; i < op.count; ++i) {
            HintsInput& r = op.inputs[std::size_t(i)];
            const QEngChunk& in = op.chunks.in[std::size_t(i)];
            QEngChunk& out = op.chunks.out[std::size_t(i)];
            if (r.chain.empty()) {
                out = in;
                continue;
            }
            inner::Piece piece = inner::piece_of(in);
            std::size_t failed = 0;
            const int result = r.chain.push(piece, failed);
            if (result != 1) {
                QEngSetError(st, result, "%s: SubState[%s]", op_name, inner::message_of(r.chain.step(failed)).c_str());
                return result == 0 ? 0 : result;
            }
            out = QEngChunk{};
            inner::set_out(out, piece);
        }
        return 1;
    });
}

// Ends the inner operations, in input order, before the records go; one that does not end
// cleanly makes the end's result 0.
int hints_end(QEngState* st) {
    HintsOp& op = op_of(st);
    bool clean = true;
    for (int i = 0; i < op.count && op.inputs; ++i) clean = op.inputs[std::size_t(i)].chain.end() && clean;
    opkit::end_plain_op<HintsOp>(st);
    return clean ? 1 : 0;
}

// ---- Init ----

int init(HintsOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    Args a;
    if (opkit::parse_args(argv, hints_args,
                          {{&a.combine},
                           {&a.set},
                           {&a.has_remove, &a.remove},
                           {&a.has_change, &a.change_from, &a.change_to},
                           {&a.strip},
                           {&a.replace},
                           {&a.has_hint, &a.hint},
                           {&a.compact},
                           {&a.has_extract, &a.extract},
                           {&a.has_attach, &a.attach},
                           {&a.omegadelete},
                           {&a.hintpreserve},
                           {&a.has_primary, &a.primary},
                           {&a.window.has_window, &a.window.window},
                           {&a.window.has_fwindow, &a.window.fwindow},
                           {&a.debug},
                           {&a.has_input, &a.input}}) != 1)
        return refuse(st, msg::arguments, " Error parsing arguments.");
    if ((a.has_remove && !a.remove) || (a.has_change && (!a.change_from || !a.change_to)))
        return refuse(st, msg::arguments, " Error parsing arguments.");
    auto** list = static_cast<QEngHeaderStruct**>(a.has_input ? a.input : nullptr);
    int count = 0;
    while (list != nullptr && list[count] != nullptr && count < max_inputs) ++count;
    if (a.combine + a.set + a.has_remove + a.has_change + a.strip + a.replace + a.compact > 1)
        return refuse(st, msg::arguments, "Only one operation can be given");
    if (a.windowed() && a.omegadelete) return refuse(st, msg::arguments, "Omegadelete cannot be used with windows");
    a.update = !a.windowed() && !a.hintpreserve;
    if (count == 0) return refuse(st, msg::input_format, "No input images were given");
    // A negative index would name a header before the list.
    if (a.primary < 0 || a.primary >= count)
        return refuse(st, msg::arguments, "Primary image selected is greater than number of images given");

    op.count = count;
    const std::size_t n = std::size_t(count);
    op.inputs = std::make_unique<HintsInput[]>(n);
    for (std::size_t k = 0; k < n; ++k) {
        HintsInput& r = op.inputs[k];
        if (list[k]->copy == nullptr) return refuse(st, msg::allocation, "Error allocating internal buffers");
        r.working.reset(list[k]->copy(list[k]));
        if (!r.working) throw std::bad_alloc();
        // A line of one part is the same in either interleave; said as scanline, the inner
        // operations that take only scanline lines take a lone hint plane too.
        QEngHeaderStruct& w = *r.working;
        if (std::uint64_t{w.imageParts} + w.maskParts + w.extraParts == 1) w.interleave = QENG_INTERLEAVE_SCANLINE;
        r.current = r.working.get();
    }
    if (const int r = dictionary_steps(st, op, a); r != 1) return r;
    for (std::size_t k = 0; k < n; ++k)
        if (build_inner(st, op.inputs[k], a) != 1) return -1;

    std::vector<QEngHeaderStruct*> headers(n, nullptr);
    for (std::size_t k = 0; k < n; ++k) headers[k] = op.inputs[k].current;
    op.chunks.install(*st, n, n, headers.data(), count);
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngHints(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<HintsOp>(state, op_name, hints_process, [&](HintsOp& op) {
        op.state.endPoint = hints_end;
        return init(op, argv);
    });
}

extern const QEngFuncDesc hints_descriptor =
    opkit::Describe("hints", "QEngHints", QEngHints)
        .args(hints_args)
        .bit_depths(hints_depths)
        .inputs(-1)
        .outputs(-1)
        .synchronous(false)
        .about("manipulates hint dictionaries and hint plains", "file://${QE_RELEASE}/doc/xml/qeng/hints.xml")
        .categories(hints_categories);

}  // namespace imgforge::filters
