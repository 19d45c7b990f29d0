// Argument vectors and argument specifiers: building, appending to and removing from
// vectors, and binding their entries to an operation's variables. Exports QEngBuildArgs,
// QEngAppendArgs, QEngRemoveArgs and QEngParseArgs.
//
// A binding first reads its groups ahead, decoding each specifier's codes once into a
// short list, so a present and an absent entry take exactly the same destination words
// from the caller's list (the two must agree, or every later group would read the wrong
// arguments); then finds every group's entry in one pass over the vector; then binds.
#include "core/text/argv.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "core/headers/layout.h"
#include "core/memory.h"
#include "core/messages.h"

namespace imgforge {
namespace {

constexpr QEngWord end_word = QENG_ARGV_END;

enum class Code : std::uint8_t {
    integer,      // i, b
    real,         // f
    text,         // s
    word,         // h, v, ps, pv
    indirect,     // pi, pb, pf
    int_window,   // wi
    real_window,  // wf
    int_list,     // #i, #b
    real_list,    // #f
    text_list,    // #s
    word_list,    // #v
};

bool is_list(Code c) {
    return c == Code::int_list || c == Code::real_list || c == Code::text_list ||
           c == Code::word_list;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls f for each code token after the colon, as arg_code_tokens lists them; false for a
// malformed specifier.
template <class F>
bool scan_code_tokens(const char* spec, F f) {
    const char* colon = std::strchr(spec, ':');
    if (!colon) return false;
    for (const char* p = colon + 1; *p; ++p) {
        const char c = lower(*p);
        if (c == 'p' || c == 'w' || c == '#') {
            if (p[1] == '\0') return false;
            const char n = lower(*++p);
            if (c == 'w') {
                if (n != 'i' && n != 'f') return false;
                f(ArgCode{c, n});
            } else if (n == 'i' || n == 'b' || n == 'f' || n == 's' || n == 'v') {
                f(ArgCode{c, n});
            }
            continue;
        }
        if (c == 'i' || c == 'b' || c == 'f' || c == 's' || c == 'h' || c == 'v') f(ArgCode{'\0', c});
    }
    return true;
}

Code code_of(ArgCode t) {
    switch (t.prefix) {
        case 'w': return t.letter == 'i' ? Code::int_window : Code::real_window;
        case 'p': return t.letter == 'i' || t.letter == 'b' || t.letter == 'f' ? Code::indirect : Code::word;
        case '#':
            if (t.letter == 'i' || t.letter == 'b') return Code::int_list;
            if (t.letter == 'f') return Code::real_list;
            if (t.letter == 's') return Code::text_list;
            return Code::word_list;
        default:
            if (t.letter == 'i' || t.letter == 'b') return Code::integer;
            if (t.letter == 'f') return Code::real;
            if (t.letter == 's') return Code::text;
            return Code::word;
    }
}

// A short list held in place up to inline_count items, on the heap past that: every
// operation's init binds a few groups of a few codes each, so the usual binding allocates
// nothing.
template <class T, std::size_t inline_count>
class InlineList {
public:
    void push_back(const T& v) {
        if (n_ < inline_count) {
            small_[n_] = v;
        } else {
            if (n_ == inline_count) more_.assign(small_, small_ + inline_count);
            more_.push_back(v);
        }
        ++n_;
    }
    std::size_t size() const { return n_; }
    T* begin() { return n_ <= inline_count ? small_ : more_.data(); }
    T* end() { return begin() + n_; }
    const T* begin() const { return n_ <= inline_count ? small_ : more_.data(); }
    const T* end() const { return begin() + n_; }
    T& operator[](std::size_t i) { return begin()[i]; }

private:
    T small_[inline_count];  // only the first n_ are ever read
    std::vector<T> more_;
    std::size_t n_ = 0;
};

using CodeList = InlineList<Code, 16>;

// The codes after the colon, appended to out; false (out then holds part of them) when
// the specifier is malformed.
template <class List>
bool decode_codes_into(const char* spec, List& out) {
    return scan_code_tokens(spec, [&](ArgCode t) { out.push_back(code_of(t)); });
}

// The codes after the colon; nothing when the specifier is malformed.
std::optional<CodeList> decode_codes(const char* spec) {
    std::optional<CodeList> codes(std::in_place);
    if (!decode_codes_into(spec, *codes)) return std::nullopt;
    return codes;
}

int destinations_of(const Code* first, const Code* last) {
    int n = 0;
    for (const Code* c = first; c != last; ++c) n += is_list(*c) ? 2 : 1;
    return n;
}

template <class T>
T* as_ptr(QEngWord w) {
    return reinterpret_cast<T*>(w);
}

// Fills a counted list from the n value words at values. Returns 1, or 0 when memory ran
// out (nothing is left allocated).
int fill_list(Code code, const QEngWord* values, int n, void** array_out) {
    const bool null_ended = code == Code::text_list || code == Code::word_list;
    const std::size_t item = code == Code::int_list    ? sizeof(int)
                             : code == Code::real_list ? sizeof(double)
                                                       : sizeof(void*);
    // n counts words of a vector in memory, so (n + 1) * item cannot overflow.
    const std::size_t count = static_cast<std::size_t>(n) + (null_ended ? 1 : 0);
    void* block = qeng_internal_malloc(count * item);
    if (!block) return 0;
    switch (code) {
        case Code::int_list: {
            auto* a = static_cast<int*>(block);
            for (int i = 0; i < n; ++i) a[i] = *as_ptr<const int>(values[i]);
            break;
        }
        case Code::real_list: {
            auto* a = static_cast<double*>(block);
            for (int i = 0; i < n; ++i) a[i] = *as_ptr<const double>(values[i]);
            break;
        }
        case Code::text_list: {
            auto* a = static_cast<char**>(block);
            for (int i = 0; i < n; ++i) {
                a[i] = engine_strdup(as_ptr<const char>(values[i]));
                if (!a[i]) {
                    for (int j = 0; j < i; ++j) qeng_internal_free(a[j]);
                    qeng_internal_free(block);
                    return 0;
                }
            }
            a[n] = nullptr;
            break;
        }
        default: {
            auto* a = static_cast<void**>(block);
            for (int i = 0; i < n; ++i) a[i] = as_ptr<void>(values[i]);
            a[n] = nullptr;
            break;
        }
    }
    *array_out = block;
    return 1;
}

// Words after the vector in a QEngParseArgs call, from the variadic list or an array.
class VariadicWords {
public:
    explicit VariadicWords(va_list& ap) : ap_(ap) {}
    std::optional<QEngWord> next() { return va_arg(ap_, QEngWord); }

private:
    va_list& ap_;
};

class ArrayWords {
public:
    explicit ArrayWords(span<const QEngWord> words) : words_(words) {}
    std::optional<QEngWord> next() {
        if (at_ == words_.size()) return std::nullopt;
        return words_[at_++];
    }

private:
    span<const QEngWord> words_;
    std::size_t at_ = 0;
};

struct Binding {
    int result = 1;
    bool stop = false;
};

// Set when a text or list copy could not be made; QEngParseArgs's 0 does not say so.
struct Shortage {
    bool hit = false;
};

// Binds one present entry; the cursor starts on its first value word and never passes
// the entry's null, so a code after a "#" list finds no value.
template <class Words>
Binding bind_entry(const QEngWord* cursor, const Code* first, const Code* last, Words& words,
                   Shortage& memory) {
    Binding b;
    for (const Code* c = first; c != last; ++c) {
        const Code code = *c;
        const int dest_words = is_list(code) ? 2 : 1;
        QEngWord dest[2] = {0, 0};
        for (int i = 0; i < dest_words; ++i) {
            auto w = words.next();
            if (!w) return {0, true};
            dest[i] = *w;
        }
        if (is_list(code)) {
            const QEngWord* v = cursor;
            int n = 0;
            while (v[n] != 0 && v[n] != end_word) ++n;
            const bool ran_out = v[n] == end_word;
            void* array = nullptr;
            int filled = 1;
            const bool numeric = code == Code::int_list || code == Code::real_list;
            if (!ran_out && !(numeric && n == 0) && dest[1] != 0)
                filled = fill_list(code, v, n, &array);
            if (!filled) memory.hit = true;
            if (dest[0]) *as_ptr<int>(dest[0]) = filled ? n : 0;
            if (dest[1]) *as_ptr<void*>(dest[1]) = array;
            cursor = v + n;
            if (ran_out) return {-1, true};
            if (!filled || (numeric && n == 0)) return {0, true};
            continue;
        }
        const QEngWord value = *cursor;
        if (value == 0 || value == end_word) return {-1, true};
        ++cursor;
        if (!dest[0]) continue;
        switch (code) {
            case Code::integer: *as_ptr<int>(dest[0]) = *as_ptr<const int>(value); break;
            case Code::real: *as_ptr<double>(dest[0]) = *as_ptr<const double>(value); break;
            case Code::text: {
                char* copy = engine_strdup(as_ptr<const char>(value));
                if (!copy) {  // null stays in the destination; binding goes on
                    b.result = 0;
                    memory.hit = true;
                }
                *as_ptr<char*>(dest[0]) = copy;
                break;
            }
            case Code::word: *as_ptr<void*>(dest[0]) = as_ptr<void>(value); break;
            case Code::indirect: *as_ptr<void*>(dest[0]) = *as_ptr<void* const>(value); break;
            case Code::int_window: {
                const int* q = as_ptr<const int>(value);
                *as_ptr<QEngWin>(dest[0]) = QEngWin{q[0], q[1], q[2], q[3]};
                break;
            }
            case Code::real_window: {
                const double* q = as_ptr<const double>(value);
                *as_ptr<QEngFWin>(dest[0]) = QEngFWin{q[0], q[1], q[2], q[3]};
                break;
            }
            default: break;
        }
    }
    return b;
}

// One group of a binding: where its specifier's codes are, and the entry it binds.
struct Group {
    const char* spec;
    std::size_t spec_bytes;
    const Code* known_codes;  // the decoded list's, or null: first_code on
    std::size_t first_code;
    std::size_t code_count;
    const QEngWord* entry;
};

// The groups a binding will read, found before anything is bound.
struct Plan {
    InlineList<Group, 24> groups;
    InlineList<Code, 64> codes;  // decoded here, for groups without known codes
    bool ended = false;          // by the end word or the array's end; else malformed
};

// Reads the groups ahead, as the binding will read them, up to the end, a malformed group
// (not planned: the binding stops there) or a group cut short (planned: the binding stops
// inside it, as it would have). A specifier the decoded list holds is not decoded again.
template <class Words>
void plan_groups(Words& words, const DecodedSpecs* decoded, Plan& plan) {
    for (std::size_t k = 0;; ++k) {
        const auto spec_word = words.next();
        if (!spec_word || *spec_word == end_word) {
            plan.ended = true;
            return;
        }
        Group g{};
        g.spec = as_ptr<const char>(*spec_word);
        if (!g.spec) return;
        if (const DecodedSpecs::Spec* d = decoded != nullptr ? decoded->find(k, g.spec) : nullptr) {
            g.spec_bytes = d->bytes;
            g.known_codes = reinterpret_cast<const Code*>(decoded->codes()) + d->first_code;
            g.code_count = d->code_count;
        } else {
            g.spec_bytes = std::strlen(g.spec);
            g.first_code = plan.codes.size();
            if (!decode_codes_into(g.spec, plan.codes)) return;
            g.code_count = plan.codes.size() - g.first_code;
        }
        if (!words.next()) return;  // no present flag
        plan.groups.push_back(g);
        const Code* codes = g.known_codes != nullptr ? g.known_codes : plan.codes.begin() + g.first_code;
        for (int n = destinations_of(codes, codes + g.code_count); n > 0; --n)
            if (!words.next()) return;
    }
}

// Each group's entry, the first whose name equals its specifier (ASCII case ignored), in
// one pass over the vector.
void find_entries(const QEngWord* argv, InlineList<Group, 24>& groups) {
    std::size_t left = groups.size();
    bool at_name = true;  // the first word, and the first non-null word after a null
    for (const QEngWord* p = argv; left > 0 && *p != end_word; ++p) {
        if (*p == 0) {
            at_name = true;
            continue;
        }
        if (!at_name) continue;
        at_name = false;
        // A vector made from a descriptor names its entries by the descriptor's own texts,
        // which the operation binds by: those are matched by address.
        const char* name = as_ptr<const char>(*p);
        std::size_t n = 0;
        for (Group& g : groups) {
            if (g.entry != nullptr) continue;
            if (g.spec != name) {
                if (n == 0) n = std::strlen(name);
                // Names of one length mostly differ in their first or their last letter
                // ("interleave:i", "interleave:s"): those are looked at first.
                if (g.spec_bytes != n || lower(g.spec[n - 1]) != lower(name[n - 1]) ||
                    lower(g.spec[0]) != lower(name[0]) || !ascii_iequal({name, n}, {g.spec, n}))
                    continue;
            }
            g.entry = p;
            --left;
        }
    }
}

// QEngParseArgs over the groups that plan_words and bind_words both read from the start:
// the first to plan them, the second to bind.
template <class Words>
int parse_groups(const QEngWord* argv, Words& plan_words, Words& bind_words, const DecodedSpecs* decoded,
                 Shortage& memory) {
    if (!argv) return -1;
    Plan plan;
    plan_groups(plan_words, decoded, plan);
    find_entries(argv, plan.groups);
    int result = 1;
    for (const Group& g : plan.groups) {
        const Code* codes = g.known_codes != nullptr ? g.known_codes : plan.codes.begin() + g.first_code;
        (void)bind_words.next();  // the specifier, read when planning
        int* present = as_ptr<int>(*bind_words.next());
        if (present) *present = g.entry ? 1 : 0;
        if (!g.entry) {
            for (int n = destinations_of(codes, codes + g.code_count); n > 0; --n)
                if (!bind_words.next()) return 0;
            continue;
        }
        const Binding b = bind_entry(g.entry + 1, codes, codes + g.code_count, bind_words, memory);
        if (b.stop) return b.result;
        if (b.result == 0) result = 0;
    }
    return plan.ended ? result : 0;
}

// Copies words from the variadic list to out, up to and including the end word.
void copy_words(QEngWord* out, va_list& ap) {
    for (;;) {
        const QEngWord w = va_arg(ap, QEngWord);
        *out++ = w;
        if (w == end_word) return;
    }
}

}  // namespace

std::optional<std::vector<ArgCode>> arg_code_tokens(const char* spec) {
    std::vector<ArgCode> codes;
    if (!scan_code_tokens(spec, [&](ArgCode t) { codes.push_back(t); })) return std::nullopt;
    return codes;
}

const QEngWord* find_arg_entry(const QEngWord* argv, std::string_view spec) {
    if (!argv) return nullptr;
    bool at_name = true;  // the first word, and the first non-null word after a null
    for (const QEngWord* p = argv; *p != end_word; ++p) {
        if (*p == 0) {
            at_name = true;
        } else if (at_name) {
            if (ascii_iequal(as_ptr<const char>(*p), spec)) return p;
            at_name = false;
        }
    }
    return nullptr;
}

std::size_t argv_word_count(const QEngWord* argv) {
    if (!argv) return 0;
    std::size_t n = 0;
    while (argv[n] != end_word) ++n;
    return n + 1;
}

void remove_args(QEngWord* argv, span<const char* const> names) {
    if (!argv) return;
    auto doomed = [&](QEngWord name) {
        for (const char* n : names)
            if (n && ascii_iequal(as_ptr<const char>(name), n)) return true;
        return false;
    };
    // out never passes in: kept words move towards the front only.
    QEngWord* out = argv;
    const QEngWord* in = argv;
    while (*in != end_word) {
        if (*in == 0) {  // null words ahead of the first entry belong to no entry
            *out++ = *in++;
            continue;
        }
        const QEngWord* start = in++;
        while (*in != end_word && *in != 0) ++in;  // values
        while (*in == 0) ++in;                      // the entry's null words
        if (doomed(*start))
            continue;
        while (start != in) *out++ = *start++;
    }
    *out = end_word;
}

int parse_args(const QEngWord* argv, span<const QEngWord> groups) {
    return bind_arg_groups(argv, groups).result;
}

ArgsBinding bind_arg_groups(const QEngWord* argv, span<const QEngWord> groups, const DecodedSpecs* decoded) {
    ArrayWords plan(groups), bind(groups);
    Shortage memory;
    const int result = parse_groups(argv, plan, bind, decoded, memory);
    return {result, memory.hit};
}

int arg_destination_count(const char* spec) {
    if (spec == nullptr) return -1;
    const auto codes = decode_codes(spec);
    if (!codes) return -1;
    return destinations_of(codes->begin(), codes->end());
}

DecodedSpecs::DecodedSpecs(const char* const* specs) {
    InlineList<Code, 16> codes;
    for (const char* const* s = specs; s != nullptr && *s != nullptr; ++s) {
        Spec d{*s, std::strlen(*s), codes_.size(), 0, -1};
        if (decode_codes_into(*s, codes)) {
            d.code_count = codes.size();
            d.destinations = destinations_of(codes.begin(), codes.end());
            for (Code c : codes) codes_.push_back(static_cast<std::uint8_t>(c));
        } else {
            d.code_count = 0;  // malformed: binding decodes it again and stops there
            d.text = nullptr;
        }
        specs_.push_back(d);
        codes = {};
    }
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

int QEngBuildArgs(QEngArgv argv, ...) {
    if (!argv) return 0;
    va_list ap;
    va_start(ap, argv);
    copy_words(argv, ap);
    va_end(ap);
    return 1;
}

int QEngAppendArgs(QEngArgv argv, ...) {
    if (!argv) return 0;
    va_list ap;
    va_start(ap, argv);
    copy_words(argv + argv_word_count(argv) - 1, ap);
    va_end(ap);
    return 1;
}

int QEngRemoveArgs(QEngArgv argv, ...) {
    if (!argv) return 0;
    va_list ap;
    va_start(ap, argv);
    // On a failure the vector is untouched: nothing is removed before the list is read.
    const int result = guard_or(0, [&] {
        std::vector<const char*> names;
        for (QEngWord w = va_arg(ap, QEngWord); w != end_word; w = va_arg(ap, QEngWord))
            names.push_back(as_ptr<const char>(w));
        remove_args(argv, {names.data(), names.size()});
        return 1;
    });
    va_end(ap);
    return result;
}

int QEngParseArgs(QEngArgv argv, ...) {
    va_list ap, ahead;
    va_start(ap, argv);
    va_copy(ahead, ap);  // the groups are read twice: planned, then bound
    // What can run out is the planned groups' list; nothing of the caller's was allocated for it.
    const int result = guard_or(0, [&] {
        VariadicWords plan(ahead), bind(ap);
        Shortage memory;  // the exported result keeps 0 for both causes
        return parse_groups(argv, plan, bind, nullptr, memory);
    });
    va_end(ahead);
    va_end(ap);
    return result;
}

}  // extern "C"
