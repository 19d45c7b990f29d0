// The macro store and the template expander, with its project-file mode that derives
// build-tool macros from makefile texts. Exports QEngAddMacro, QEngGetMacro,
// QEngFreeMacro, QEngParseMacro, QEngParseMacroWithBackups and
// QEngDspParseMacroWithBackups.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/headers/layout.h"
#include "core/memory.h"
#include "core/messages.h"
#include "qeng_env.h"
#include "qeng_hash.h"
#include "qeng_macro.h"
#include "qeng_messages.h"

namespace imgforge {
namespace {

// The size passed to QEngIOGets for template and mk.info lines; the buffers that receive them are
// two bytes larger.
constexpr int line_chars = 1024;
constexpr int list_line_chars = 2048;
// Bounds the recursion of Condition::sequence. A parenthesis opened beyond this depth is not
// accepted as a term, which makes the whole condition false instead of using more stack.
constexpr int max_condition_depth = 64;

// ---- The store ----

int compare(const QEngMacro* node, int hash, const char* name) {
    // The hash decides first and the name only breaks ties, so the tree is not in alphabetical
    // order. find and add must compute the hash the same way, over the name without its
    // terminator, or stored names become unreachable.
    if (hash != node->hash) return hash < node->hash ? -1 : 1;
    return std::strcmp(name, node->name);
}

QEngMacro* find(QEngMacro* store, const char* name) {
    const int hash = QEngHashBytes(name, std::strlen(name));
    while (store) {
        const int c = compare(store, hash, name);
        if (c == 0) return store;
        store = c < 0 ? store->left : store->right;
    }
    return nullptr;
}

// Returns the root, which the caller must keep: the first insertion turns a null store into a new
// node. A null name or value, or a failed allocation, leaves the tree as it was.
QEngMacro* add(QEngMacro* store, const char* name, const char* value) {
    if (!name || !value) return store;
    const int hash = QEngHashBytes(name, std::strlen(name));
    // Holds the address of the pointer that leads to the current node, starting with the local
    // root, so an empty tree and a missing leaf are filled by the same assignment at the end.
    QEngMacro** link = &store;
    while (*link) {
        const int c = compare(*link, hash, name);
        if (c == 0) {
            // The copy is made before the old value is freed, because the new text may be the old
            // value itself, and so that a failed copy keeps the old value. Pointers handed out
            // earlier for this name dangle afterwards.
            if (char* v = engine_strdup(value)) {
                qeng_internal_free((*link)->value);
                (*link)->value = v;
            }
            return store;
        }
        link = c < 0 ? &(*link)->left : &(*link)->right;
    }
    auto node = engine_calloc<QEngMacro>();
    if (!node) return store;
    // Both copies have owners until they are released into the node, and the node is linked only
    // when complete, so find never meets a node without a name.
    engine_ptr<char> n(engine_strdup(name)), v(engine_strdup(value));
    if (!n || !v) return store;
    node->name = n.release();
    node->value = v.release();
    node->hash = hash;
    *link = node.release();
    return store;
}

void free_store(QEngMacro* store) {
    // Rotations flatten the tree as it is freed: no recursion and no memory needed, however
    // deep the tree has grown.
    while (store) {
        // Turns the left child into the parent and hangs the old parent on its right. For B with
        // left child A, A comes first with B on its right; A now has no left child, so it is freed
        // and then B.
        if (QEngMacro* l = store->left) {
            store->left = l->right;
            l->right = store;
            store = l;
            continue;
        }
        // Must be read before the node is freed.
        QEngMacro* next = store->right;
        qeng_internal_free(store->name);
        qeng_internal_free(store->value);
        qeng_internal_free(store);
        store = next;
    }
}

// The store wins over an environment variable of the same name. The result points into one of the
// two, so it is not to be freed and holds only until that entry changes.
const char* lookup(QEngMacro* store, const std::string& name) {
    if (QEngMacro* m = find(store, name.c_str())) return m->value;
    return QEngGetenv(name.c_str());
}

// ---- Text helpers ----

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}
// Removes spaces and tabs only, while trim_right also removes line ends and other white space.
std::string_view trim_left(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}
// substr clamps the count, so a text shorter than the prefix compares unequal rather than reading
// past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// ---- Conditions ----

class Condition {
public:
    // Keeps only a view of the text, so the line buffer must stay unchanged until evaluate
    // returns.
    Condition(QEngMacro* store, std::string_view text) : store_(store), s_(text) {}
    bool evaluate() { return sequence(false, 0); }

private:
    void skip_blanks() {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
    }
    // Moves on only when the word matches, so a failed attempt leaves the position for the next
    // one. It relies on at_ never passing the end of the text, where substr would throw.
    bool take(std::string_view word) {
        if (s_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    // The next operand: a macro's value, a quoted text, or none.
    std::optional<std::string> operand() {
        // Anything before the opening mark is passed over, which is how the comma between two
        // operands is handled: in equal(@A@,"x") the first call gives the value of A and the
        // second gives x.
        const auto start = s_.find_first_of("@\"", at_);
        if (start == std::string_view::npos) {
            at_ = s_.size();
            return std::nullopt;
        }
        // The mark that opened the operand must also close it. Without a closing mark the rest of
        // the condition is used up and the operand counts as absent.
        const auto close = s_.find(s_[start], start + 1);
        if (close == std::string_view::npos) {
            at_ = s_.size();
            return std::nullopt;
        }
        const std::string inner(s_.substr(start + 1, close - start - 1));
        at_ = close + 1;
        if (s_[start] == '"') return inner;
        // A macro with an empty value still gives an operand, so def holds for it; only a name
        // found in neither the store nor the environment gives none.
        const char* v = lookup(store_, inner);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    void close_paren() {
        const auto p = s_.find(')', at_);
        at_ = p == std::string_view::npos ? s_.size() : p + 1;
    }
    // Each term replaces the result, so the last one read decides, and a condition without terms
    // is true. The inner form stops at its closing parenthesis without consuming it; the caller
    // steps over it.
    bool sequence(bool inner, int depth) {
        bool result = true;
        for (;;) {
            skip_blanks();
            if (at_ >= s_.size()) return result;
            if (inner && s_[at_] == ')') return result;
            if (take("notdef(")) {
                result = !operand();
                close_paren();
            } else if (take("def(")) {
                result = operand().has_value();
                close_paren();
            } else if (take("notequal(")) {
                auto a = operand();
                auto b = operand();
                // The exact opposite of equal: an operand that is absent makes notequal true and
                // equal false, even when both are absent.
                result = !a || !b || *a != *b;
                close_paren();
            } else if (take("equal(")) {
                auto a = operand();
                auto b = operand();
                result = a && b && *a == *b;
                close_paren();
            } else if (depth < max_condition_depth && take("(")) {
                result = sequence(true, depth + 1);
                skip_blanks();
                if (at_ < s_.size()) ++at_;  // the closing parenthesis
            } else {
                at_ = s_.size();  // not a term: the rest of the condition is false
                return false;
            }
        }
    }

    QEngMacro* store_;
    std::string_view s_;
    std::size_t at_ = 0;
};

// ---- Makefile values ----

// The words after '=' of the first line that assigns key; nothing when key is absent.
std::optional<std::vector<std::string>> makefile_words(std::string_view text, std::string_view key) {
    std::size_t line = 0;
    while (line < text.size()) {
        // A last line without a newline runs to the end of the text.
        std::size_t end = text.find('\n', line);
        if (end == std::string_view::npos) end = text.size();
        std::string_view l = trim_left(text.substr(line, end - line));
        if (starts_with(l, key)) {
            // Only blanks may stand between the key and the equals sign, so a line assigning
            // TARGETS does not match the key TARGET.
            std::string_view after = trim_left(l.substr(key.size()));
            if (!after.empty() && after.front() == '=') {
                std::vector<std::string> words;
                std::string word;
                // Goes back to an index into the whole text, because a continued value runs past
                // the end of the line view l.
                std::size_t i = static_cast<std::size_t>(after.data() - text.data()) + 1;
                for (; i < text.size(); ++i) {
                    const char c = text[i];
                    if (c == '\\' && (i + 1 == text.size() || text[i + 1] == '\n')) {
                        // Together with the loop's own step this passes both the backslash and the
                        // newline. The word is not ended, so two halves join unless the next line
                        // starts with a blank.
                        ++i;  // continued on the next line
                        continue;
                    }
                    if (c == '\n') break;
                    // Treating the carriage return as a separator keeps it out of the last word of
                    // a line in CRLF text.
                    if (c == ' ' || c == '\t' || c == '=' || c == '\r') {
                        if (!word.empty()) words.push_back(std::move(word));
                        // A moved-from string has no specified content, so it is cleared before
                        // the next word.
                        word.clear();
                    } else {
                        word.push_back(c);
                    }
                }
                if (!word.empty()) words.push_back(std::move(word));
                // The list may be empty, which means assigned but without words. derive refuses
                // that for TARGET and LIBNAME and accepts it for OBJECTS and the header keys.
                return words;
            }
        }
        line = end + 1;
    }
    return std::nullopt;
}

std::string with_extension_c(const std::string& word) {
    // A dot before the last separator belongs to a folder, not to an extension: "../util" becomes
    // "../util.c", while "a.o" becomes "a.c".
    const auto dot = word.rfind('.');
    const auto sep = word.find_last_of("\\/");
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return word + ".c";
    return word.substr(0, dot) + ".c";
}

// Ends without a newline; callers put one between blocks.
std::string source_block(const std::string& word) {
    return "# Begin Source File\n\nSOURCE=.\\" + word + "\n# End Source File";
}

// ---- The expander ----

class Expander {
public:
    Expander(QEngMacro*& store, QEngIO* out, const char* path, QEngMacroFallback fallback,
             bool project, const char* caller)
        : store_(store), out_(out), path_(path), fallback_(fallback), project_(project),
          caller_(caller) {}

    // Expands one template; false when a derivation failed (project-file mode).
    bool run(QEngIO* in, bool plain, int depth);

private:
    // A null output is allowed: definitions are still collected and only the text is dropped. In
    // project-file mode each newline is written as CRLF.
    void write(std::string_view s) {
        if (!out_ || s.empty()) return;
        if (!project_) {
            (void)out_->write(out_, s.data(), static_cast<int>(s.size()));
            return;
        }
        std::string crlf;
        for (char c : s) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        (void)out_->write(out_, crlf.data(), static_cast<int>(crlf.size()));
    }
    void substitute(std::string_view line, bool line_end);
    void include(std::string_view name, int depth);
    bool derive(const std::string& value);
    bool group_listing(std::string& groups);
    std::optional<std::string> relative_top(std::string& current_dir);

    // A reference to the root held by expand, because add may replace a null root; a copy here
    // would lose macros defined during the run.
    QEngMacro*& store_;
    QEngIO* out_;
    const char* path_;
    QEngMacroFallback fallback_;
    bool project_;
    const char* caller_;
    // Set when an included template fails. It stops the read loop of each enclosing run, so the
    // failure reaches expand.
    bool failed_ = false;
    // Counts includes over the whole expansion and is never lowered, unlike depth, which follows
    // the nesting.
    int includes_ = 0;
};

// Builds the full line before writing it. With X defined as 1, "a@@b@X@" gives "a@b1": the empty
// pair becomes one at sign and the named pair becomes its value. An undefined name gives nothing,
// values are not scanned again, and an at sign without a partner stays as text.
void Expander::substitute(std::string_view line, bool line_end) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto open = line.find('@', at);
        if (open == std::string_view::npos) break;
        const auto close = line.find('@', open + 1);
        if (close == std::string_view::npos) break;
        out.append(line.substr(at, open - at));
        if (close == open + 1) {
            out += '@';
        } else if (const char* v = lookup(store_, std::string(line.substr(open + 1, close - open - 1)))) {
            out += v;
        }
        at = close + 1;
    }
    out.append(line.substr(at));
    if (line_end) out += '\n';
    write(out);
}

void Expander::include(std::string_view raw, int depth) {
    const std::string name(trim_left(raw));
    if (name.empty()) return;
    // Project-file mode takes only names containing "dsp", and the ordinary mode takes only the
    // others, so one template can hold includes for both.
    if (project_ != contains(name, "dsp")) return;
    if (project_ && (contains(name, "dll") || contains(name, "DLL"))) {
        std::error_code ec;
        // The error_code overload reports a missing file as false instead of throwing. The message
        // then goes into the generated output, and expansion continues without this include.
        if (!std::filesystem::is_regular_file("dsplib.list", ec)) {
            write("*********** Error Bad Project File Written**********\n");
            write(" Error required file dsplib.list does not exist\n");
            write("This file contains file list for Win32DLL Project\n");
            write("To make this file, run nmake /f Makefile listObjects\n");
            return;
        }
    }
    // depth is that of the including template, 0 for the outermost one. Without this limit a
    // template that includes itself would recurse until the stack ran out.
    if (depth >= QENG_MACRO_MAX_INCLUDE_DEPTH) {
        QEngError("%s: Error include depth above %d at %s\n", caller_,
                  QENG_MACRO_MAX_INCLUDE_DEPTH, name.c_str());
        return;
    }
    // Two includes of itself per template would still double the work at every level.
    if (includes_ >= QENG_MACRO_MAX_INCLUDES) {
        QEngError("%s: Error more than %d includes at %s\n", caller_, QENG_MACRO_MAX_INCLUDES,
                  name.c_str());
        return;
    }
    ++includes_;
    QEngIO* in = nullptr;
    if (engine_ptr<char> found{QEngFindFile(name.c_str(), nullptr, path_)})
        in = QEngIO_FileName(found.get(), "r");
    std::string text;
    // The built-in texts are asked only when no file could be opened, and the name with the QE_OS
    // suffix is tried before the bare name.
    if (!in && fallback_) {
        const char* t = nullptr;
        const char* os = QEngGetenv("QE_OS");
        if (os && *os) t = fallback_((name + "." + os).c_str());
        if (!t) t = fallback_(name.c_str());
        if (t) {
            // The copy gives the stream writable bytes and is declared outside this block, so it
            // outlives the stream, which is closed below.
            text = t;
            in = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
        }
    }
    if (!in) return;  // a template that cannot be found is skipped
    // Included templates run with plain off, so their ordinary lines are written even when the
    // outer template's are not.
    const bool ok = run(in, false, depth + 1);
    in->close(in);
    if (!ok) failed_ = true;
}

// Reads line by line with two states: inside a definition, lines are collected as they are;
// outside, they are directives, the start of a definition, or text. The order of the checks
// matters, since directives in a definition body must stay part of the value.
bool Expander::run(QEngIO* in, bool plain, int depth) {
    char buf[line_chars + 2];
    int copying = 0;   // open blocks being copied
    // Example: a false condition sets this to 1, a nested one raises it to 2 and its end brings it
    // back to 1. An else at level 1 then makes it 0 and counts the block as copied.
    int skipping = 0;  // nested levels being skipped; 0 when copying
    // Engaged while a definition body is being read. A definition still open when the input ends
    // is dropped.
    std::optional<std::string> def_name;
    std::string def_value;
    while (!failed_ && QEngIOGets(in, buf, line_chars) == 1) {
        std::string_view line(buf);
        const bool line_end = !line.empty() && line.back() == '\n';
        if (line_end) line.remove_suffix(1);
        const bool at_sign = !line.empty() && line.front() == '@';
        // Only lines starting with an at sign are trimmed, so blanks after a closing "@" or after
        // a macro name do no harm, while the blanks of ordinary text are kept.
        if (at_sign) line = trim_right(line);

        if (def_name) {
            if (line == "@") {
                // The newline before the closing line belongs to the layout, not to the value, so
                // a one-line body gives a value without a line end.
                if (!def_value.empty() && def_value.back() == '\n') def_value.pop_back();
                // A definition in a skipped block is read to its end but not stored; otherwise its
                // body lines could be taken for directives.
                if (skipping == 0) {
                    store_ = add(store_, def_name->c_str(), def_value.c_str());
                    // In project-file mode each stored value is also read as a makefile text, so a
                    // later definition can replace macros derived from an earlier one.
                    if (project_ && !derive(def_value)) return false;
                }
                def_name.reset();
                def_value.clear();
                continue;
            }
            try {
                // A body line starting with two at signs loses one, which lets a value contain a
                // line that would otherwise end the definition.
                if (starts_with(line, "@@")) line.remove_prefix(1);
                def_value.append(line);
                if (line_end) def_value += '\n';
            } catch (const std::bad_alloc&) {
                // the line is dropped; later lines are still collected
            }
            continue;
        }

        if (starts_with(line, "@!")) {
            const std::string_view d = line.substr(2);
            if (starts_with(d, "include")) {
                if (skipping == 0) include(d.substr(7), depth);
            } else if (starts_with(d, "if")) {
                // Inside a skipped block the condition is only counted, not evaluated, so that its
                // own endif is matched.
                if (skipping > 0) ++skipping;
                else if (Condition(store_, d.substr(2)).evaluate()) ++copying;
                else skipping = 1;
            } else if (starts_with(d, "else")) {
                // An else deeper than level 1 belongs to a nested block of the skipped text and
                // changes nothing.
                if (skipping == 1) {
                    skipping = 0;
                    ++copying;
                } else if (skipping == 0 && copying > 0) {
                    --copying;
                    skipping = 1;
                }
            } else if (starts_with(d, "endif")) {
                if (skipping > 0) --skipping;
                else if (copying > 0) --copying;
            }
            // Directive lines never reach the output, including those with an unknown word.
            continue;
        }
        const auto ats = std::count(line.begin(), line.end(), '@');
        // A single leading at sign followed by text opens a definition; the rest of the line is
        // the name. This stands before the skipping check so that bodies in skipped blocks are
        // consumed too.
        if (at_sign && ats == 1 && line.size() > 1) {
            def_name.emplace(line.substr(1));
            continue;
        }
        if (skipping > 0) continue;
        // With plain set, only lines holding at least two at signs produce output.
        if (ats >= 2) {
            substitute(line, line_end);
        } else if (!plain) {
            write(line);
            // Written separately, since write ignores an empty text and a blank line would
            // otherwise vanish.
            if (line_end) write("\n");
        }
    }
    return !failed_;
}

// The relative path from the current folder up to QETOP ("..", then "\.." per further
// level), and the current folder's path; nothing after reporting why.
std::optional<std::string> Expander::relative_top(std::string& current_dir) {
    const char* top = QEngGetenv("QETOP");
    if (!top || !*top) {
        QEngError("%s: Error cannot get TOP envirnomental variable\n", "__getpathloc");
        return std::nullopt;
    }
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
        QEngError("%s:Error cannot get current directory\n", "__getpathloc");
        return std::nullopt;
    }
    current_dir = cwd.generic_string();
    std::string t = std::filesystem::path(top).lexically_normal().generic_string();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    // The current folder must lie strictly below the top. The character after the matched part has
    // to be a slash, or /src/appx would count as being under /src/app. Letter case is ignored.
    const bool under = current_dir.size() > t.size() + 1 &&
                       ascii_iequal(std::string_view(current_dir).substr(0, t.size()), t) &&
                       (current_dir[t.size()] == '/' || t == "/");
    if (!under) {
        QEngError("%s: Error current directory %s not branch\n", "__getpathloc", current_dir.c_str());
        QEngError("off top-level directory TOP = %s \n", top);
        return std::nullopt;
    }
    // With top /w and current folder /w/a/b this is "a/b"; its one slash adds one level to the
    // initial "..", giving "..\..".
    const std::string_view below = std::string_view(current_dir).substr(t == "/" ? 1 : t.size() + 1);
    std::string rel = "..";
    for (char c : below)
        if (c == '/') rel += "\\..";
    return rel;
}

// Turns dsplib.list into group blocks, one source file per entry. A missing list is not an error
// and gives just a closing line; false means an entry or its folder could not be used.
bool Expander::group_listing(std::string& groups) {
    QEngIO* list = QEngIO_FileName("dsplib.list", "r");
    if (!list) {
        groups = "# End Group";
        return true;
    }
    // Closes the list on each way out, including the early error returns.
    struct Closer {
        QEngIO* io;
        ~Closer() { io->close(io); }
    } closer{list};
    std::vector<char> buf(list_line_chars + 2);
    std::string folder;
    int group = 0;
    while (QEngIOGets(list, buf.data(), list_line_chars) == 1) {
        std::string line(buf.data());
        if (trim_right(line).empty()) continue;
        const auto last = line.find_last_of("\\/");
        if (last == std::string::npos) {
            QEngError("%s:Error last = 0\n", "__getgroupname");
            return false;
        }
        if (last == 0) {
            QEngError("%s:Error first = 0\n", "__getgroupname");
            return false;
        }
        const std::string dir = line.substr(0, last);
        // Only neighbouring entries of the same folder share a group. A folder that comes back
        // later in the list opens a new group with a new number.
        if (dir != folder) {
            std::string disk = dir;
            for (char& c : disk)
                if (c == '\\') c = '/';
            const std::string info = disk + "/mk.info";
            std::string text;
            if (QEngIO* mk = QEngIO_FileName(info.c_str(), "r")) {
                char b[line_chars + 2];
                while (QEngIOGets(mk, b, line_chars) == 1) text += b;
                mk->close(mk);
            }
            // A file that cannot be opened leaves the text empty, so it ends in the same error as
            // one that does not mention ".dsp".
            if (!contains(text, ".dsp")) {
                QEngError("%s:Error cannot open file %s in subdir to read\n", "__readmkinfofordsp",
                          info.c_str());
                QEngError("%s:Error in __readmkinforfordsp\n", "__Readdspliblist");
                return false;
            }
            // The previous group is closed before the next one opens; the last one is closed after
            // the loop.
            if (group > 0) groups += "\n# End Group";
            folder = dir;
            ++group;
            const auto sep = dir.find_last_of("\\/");
            const std::string name = sep == std::string::npos ? dir : dir.substr(sep + 1);
            groups += "\n# Begin Group \"" + name + std::to_string(group) +
                      "\"\n\n# PROP Default_Filter \"\"\n";
        }
        const std::size_t name_end = trim_right(line).size();
        if (name_end >= 2 && line.compare(name_end - 2, 2, ".o") == 0) line[name_end - 1] = 'c';
        groups += "\n# Begin Source File\n\nSOURCE=" + line + "# PROP Intermediate_Dir \"obj" +
                  std::to_string(group) + "\"\n# End Source File";
    }
    if (group > 0) groups += "\n# End Group";
    return true;
}

// Adds macros computed from the current folder, the makefile text and dsplib.list. Macros set
// before a failure stay in the store, which expand then frees.
bool Expander::derive(const std::string& value) {
    std::string cwd;
    const auto rel = relative_top(cwd);
    if (!rel) {
        QEngError("%s:Error obtaining relative path loc \n", "__AddDspMacros");
        return false;
    }
    // relative_top succeeded, so the path has a slash and the last folder name is not empty.
    const std::string last = cwd.substr(cwd.rfind('/') + 1);
    auto set = [&](const char* name, const std::string& v) { store_ = add(store_, name, v.c_str()); };
    set("INCLUDEDIR", *rel + "\\include");
    set("CURRENTDIR", last);
    if (auto target = makefile_words(value, "TARGET")) {
        if (target->empty()) {
            QEngError("%s:Error in __ParseDspTarget\n", "__AddDspMacros");
            return false;
        }
        set("WINTARGET", target->front());
        set("BINDIR", *rel + "\\bin");
    }
    // Comes after TARGET, so when a makefile assigns both, BINDIR ends up as the lib folder. With
    // LIBNAME = libx in folder core, the macro LIBNAME is "core", LIBTARGETNAME is "libx" and
    // CAPLIBNAME is "CORE".
    if (auto lib = makefile_words(value, "LIBNAME")) {
        if (lib->empty()) {
            QEngError("%s:Error in __ParseDspTarget\n", "__AddDspMacros");
            return false;
        }
        set("BINDIR", *rel + "\\lib");
        set("LIBNAME", last);
        set("LIBTARGETNAME", lib->front());
        set("OUTNAME", "I386 /out:\"" + lib->front() + ".dll\"");
        std::string caps = last;
        for (char& c : caps) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        set("CAPLIBNAME", caps);
    }
    if (auto objects = makefile_words(value, "OBJECTS")) {
        std::string blocks;
        for (const std::string& w : *objects) {
            if (!blocks.empty()) blocks += '\n';
            blocks += source_block(with_extension_c(w));
        }
        set("SOURCEDIR", blocks);
    }
    // Stays unset when no header key is assigned, leaving HDRSOURCE untouched; keys without words
    // define it as empty. The files of all the keys are joined in one text.
    std::optional<std::string> headers;
    for (const char* key : {"HEADERS", "CTK_HDRS", "QIC_HEADERS"}) {
        if (auto words = makefile_words(value, key)) {
            if (!headers) headers.emplace();
            for (const std::string& w : *words) {
                if (!headers->empty()) *headers += '\n';
                *headers += source_block(w);
            }
        }
    }
    if (headers) set("HDRSOURCE", *headers);
    std::string groups;
    if (!group_listing(groups)) return false;
    set("GRPSOURCE", groups);
    return true;
}

QEngMacro* expand(QEngMacro* store, QEngIO* in, QEngIO* out, const char* path,
                  QEngMacroFallback fallback, bool project, bool plain, const char* caller) {
    if (!in) return store;
    return guard_or(store, [&]() -> QEngMacro* {
        Expander e(store, out, path, fallback, project, caller);
        // Only a failed derivation gets here, so only in project-file mode. The whole store is
        // freed and null returned, so the caller must replace its old pointer with the result.
        if (!e.run(in, plain, 0)) {
            QEngError("%s:Error  in __AddDspMacros procedure \n", caller);
            free_store(store);
            return nullptr;
        }
        return store;
    });
}

}  // namespace
}  // namespace imgforge

using namespace imgforge;

extern "C" {

// The caller must go on with the returned root, as the first macro creates it.
QEngMacro* QEngAddMacro(QEngMacro* store, const char* name, const char* value) {
    return add(store, name, value);
}

// Falls back to the environment, as the expander does. The text is not the caller's to free.
const char* QEngGetMacro(QEngMacro* store, const char* name) {
    if (!name) return nullptr;
    if (QEngMacro* m = find(store, name)) return m->value;
    return QEngGetenv(name);
}

// Returns 1 once a store has been given and 0 for null. The caller's pointer is invalid
// afterwards.
int QEngFreeMacro(QEngMacro* store) {
    if (!store) return 0;
    guard_or(0, [&] {
        free_store(store);
        return 1;
    });
    return 1;
}

QEngMacro* QEngParseMacroWithBackups(QEngMacro* store, QEngIO* in, QEngIO* out, const char* path,
                                     QEngMacroFallback fallback) {
    return expand(store, in, out, path, fallback, false, false, "QEngParseMacroWithBackups");
}

QEngMacro* QEngParseMacro(QEngMacro* store, QEngIO* in, QEngIO* out, const char* path) {
    return expand(store, in, out, path, nullptr, false, false, "QEngParseMacro");
}

// A nonzero plain drops template lines without a macro pair.
QEngMacro* QEngDspParseMacroWithBackups(QEngMacro* store, QEngIO* in, QEngIO* out, int plain,
                                        int /*unused*/, const char* path,
                                        QEngMacroFallback fallback) {
    return expand(store, in, out, path, fallback, true, plain != 0, "QEngDspParseMacroWithBackups");
}

}  // extern "C"
