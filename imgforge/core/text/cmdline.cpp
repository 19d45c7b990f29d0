// Command lines into argument vectors: option words matched against an operation's
// specifiers and the caller's groups, their values read into owned blocks. Exports
// QEngCmdLnToArgv and QEngStrToArgv.
//
// Every block goes into the caller's owned-block list the moment it is made, so a failure
// anywhere frees everything by freeing that one list.
#include <cstdarg>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/headers/layout.h"
#include "core/memory.h"
#include "core/span.h"
#include "core/messages.h"
#include "core/text/argv.h"
#include "qeng_cmdline.h"
#include "qeng_env.h"
#include "qeng_format.h"
#include "qeng_layout.h"

namespace imgforge {
namespace {

// This value closes the argument vector being built and also ends the caller's variadic groups, so
// read_groups stops on it just as a reader of the vector does.
constexpr QEngWord end_word = QENG_ARGV_END;
// Limits only command lines given as one text; QEngCmdLnToArgv takes its word count from argc and
// is not checked against it.
constexpr std::size_t max_text_words = 1024;

// How one code reads words. The plain kinds take one word, a window takes exactly four, and a list
// takes as many as fit, which may be none.
enum class Kind {
    integer, real, boolean, text, int_window, real_window,
    int_list, bool_list, real_list, text_list,
    refused,       // takes one destination, cannot be given as words
    refused_list,  // the same for a "#" code: two destinations
};

// Being a list has two effects elsewhere: the code takes two caller destinations, a count and an
// array, and its values in the argument vector are closed by a 0 word. A new list kind has to be
// added here, or read_groups would take too few variadic arguments and misread the groups that
// follow.
bool is_list(Kind k) {
    return k == Kind::int_list || k == Kind::bool_list || k == Kind::real_list ||
           k == Kind::text_list || k == Kind::refused_list;
}

// The codes of a specifier as words read them; nothing when it is malformed.
std::optional<std::vector<Kind>> word_codes(const char* spec) {
    // A code that words cannot express becomes refused instead of making the whole specifier
    // malformed. Its destination count stays known, so read_groups can still step over it, and run
    // fails only if such an option is actually used.
    auto tokens = arg_code_tokens(spec);
    if (!tokens) return std::nullopt;
    std::vector<Kind> kinds;
    for (const ArgCode& t : *tokens) {
        Kind k = Kind::refused;
        if (t.prefix == 'w') {
            // Any letter but i means a real window here, because arg_code_tokens rejects a "w"
            // followed by anything other than i or f.
            k = t.letter == 'i' ? Kind::int_window : Kind::real_window;
        } else if (t.prefix == '#') {
            k = t.letter == 'i'   ? Kind::int_list
                : t.letter == 'b' ? Kind::bool_list
                : t.letter == 'f' ? Kind::real_list
                : t.letter == 's' ? Kind::text_list
                                  : Kind::refused_list;
        } else if (t.prefix == 0) {
            k = t.letter == 'i'   ? Kind::integer
                : t.letter == 'f' ? Kind::real
                : t.letter == 'b' ? Kind::boolean
                : t.letter == 's' ? Kind::text
                                  : Kind::refused;
        }
        kinds.push_back(k);
    }
    return kinds;
}

// For "scale:f" this gives "scale" and codes_of gives "f". Without a colon, find returns npos and
// the whole text is the name.
std::string_view name_of(std::string_view spec) { return spec.substr(0, spec.find(':')); }

std::string_view codes_of(std::string_view spec) {
    const auto colon = spec.find(':');
    return colon == std::string_view::npos ? std::string_view{} : spec.substr(colon + 1);
}

// An empty prefix would match every name, but run passes only option words longer than the dash,
// so the prefix has at least one character.
bool starts_with_ci(std::string_view name, std::string_view prefix) {
    return prefix.size() <= name.size() && ascii_iequal(name.substr(0, prefix.size()), prefix);
}

bool read_int(const char* word, int& v) { return QEngSScanf(word, "%d", &v) == 1; }
bool read_real(const char* word, double& v) { return QEngSScanf(word, "%lf", &v) == 1; }

// The first letter alone decides, so "true", "T" and "talk" all give 1. Any other word must read
// as an integer, where nonzero counts as true: "2" gives 1 and "0" gives 0. On failure v keeps its
// old value.
bool read_bool(const char* word, int& v) {
    if (*word == 'T' || *word == 't') return v = 1, true;
    if (*word == 'F' || *word == 'f') return v = 0, true;
    int n = 0;
    if (!read_int(word, n)) return false;
    v = n != 0;
    return true;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The values one code takes from the words.
struct Values {
    std::vector<int> ints;
    std::vector<double> reals;
    // These point at the caller's words and are not copies. emit_entry and bind_caller each copy
    // the text into a block of its own before storing it.
    std::vector<const char*> texts;
    // run advances by this count to find where the next code or option begins.
    std::size_t words = 0;  // words consumed
};

// One variadic group: the specifier, the address of its present flag (may be null), then the
// destinations. A list code owns two neighbouring entries in dests, the count first and the array
// second, so dests can be longer than kinds.
struct CallerGroup {
    const char* spec;
    std::vector<Kind> kinds;
    int* present;
    std::vector<QEngWord> dests;  // as the codes take them, after the flag
};

// One parse as a transaction. The constructor takes over the caller's block list and empties the
// argument vector, run fills both, and the destructor either hands the list back or undoes the
// work, depending on committed_. An early return or an exception therefore needs no cleanup of its
// own.
class Parse {
public:
    Parse(QEngArgv argv, QFBlockList** values) : argv_(argv), values_(values) {
        // Blocks already in the caller's list are adopted and share the fate of the new ones: a
        // successful parse returns them in the same list, a failed one frees them and leaves
        // *values null.
        if (values_) {
            list_ = *values_;
            *values_ = nullptr;
        }
        if (argv_) {
            argv_[0] = end_word;
            argv_end_ = argv_;
        }
    }
    ~Parse() {
        if (committed_) {
            if (values_) *values_ = list_;
            else QFBlockListFree(reinterpret_cast<QEngSmartObject*>(list_));
            return;
        }
        // The blocks are about to be freed, so each caller pointer that was set to one is cleared
        // first. Numbers, windows, counts and present flags already stored are not rolled back.
        for (void** p : bound_) *p = nullptr;
        if (argv_) argv_[0] = end_word;
        QFBlockListFree(reinterpret_cast<QEngSmartObject*>(list_));
    }
    Parse(const Parse&) = delete;
    Parse& operator=(const Parse&) = delete;

    int run(span<char* const> words, const QEngFuncDesc* desc, va_list& ap);

private:
    // A new block of bytes in the list; throws when memory runs out.
    void* block(std::size_t bytes) {
        // A request for zero bytes still gets a real block, so null can only mean that memory ran
        // out. The block is zeroed, and text and the text lists rely on that for their
        // terminators.
        void* b = qeng_internal_calloc(1, bytes ? bytes : 1);
        if (!b) throw std::bad_alloc();
        auto* node = static_cast<QFBlockList*>(qeng_internal_calloc(1, sizeof(QFBlockList)));
        if (!node) {
            // The block is not in the list yet, so the destructor would not find it.
            qeng_internal_free(b);
            throw std::bad_alloc();
        }
        node->head.free = QFBlockListFree;
        node->block = b;
        node->next = list_;
        list_ = node;
        return b;
    }
    char* text(const char* t) {
        const std::size_t n = std::strlen(t);
        auto* c = static_cast<char*>(block(n + 1));
        // Only the n characters are copied; the terminating zero is already there from the zeroed
        // block.
        std::memcpy(c, t, n);
        return c;
    }
    template <class T>
    T* items(const T* from, std::size_t n) {
        auto* a = static_cast<T*>(block(n * sizeof(T)));
        for (std::size_t i = 0; i < n; ++i) a[i] = from[i];
        return a;
    }
    // Writes the word over the current end word and puts a new one after it, so the vector is
    // properly closed after each step. The caller's array must have room for all the words plus
    // the end word. Without an argv nothing is stored.
    void append(QEngWord w) {
        if (!argv_) return;
        *argv_end_++ = w;
        *argv_end_ = end_word;
    }
    void bind_pointer(QEngWord dest, void* value) {
        if (!dest) return;
        auto** p = reinterpret_cast<void**>(dest);
        *p = value;
        bound_.push_back(p);
    }

    bool read_groups(va_list& ap);
    std::optional<Values> read_code(Kind k, span<char* const> words, std::size_t at,
                                    bool operation_rules) const;
    void emit_entry(const char* spec, const std::vector<Kind>& kinds,
                    const std::vector<Values>& values);
    bool bind_caller(CallerGroup& g, const std::vector<Values>& values);

    QEngArgv argv_;
    // Points at the current end word, which the next append overwrites; null when there is no
    // argv.
    QEngWord* argv_end_ = nullptr;
    QFBlockList** values_;
    QFBlockList* list_ = nullptr;
    // Caller pointers that now refer to blocks of list_. A repeated option may enter the same
    // address twice, which does no harm when they are cleared.
    std::vector<void**> bound_;
    std::vector<CallerGroup> groups_;
    // Set only as the last step of run; until then the destructor treats the parse as failed.
    bool committed_ = false;
};

// Reads each group in the order specifier, present flag, destinations, until the end word. The
// number of arguments taken must match the codes exactly, since the next specifier is simply the
// next argument. A null or malformed specifier fails the whole parse.
bool Parse::read_groups(va_list& ap) {
    bool ok = true;
    for (;;) {
        const QEngWord spec_word = va_arg(ap, QEngWord);
        if (spec_word == end_word) return ok;
        const char* spec = reinterpret_cast<const char*>(spec_word);
        // Without codes the number of destinations is unknown, so reading stops here.
        auto kinds = spec ? word_codes(spec) : std::nullopt;
        if (!kinds) return false;
        CallerGroup g{spec, std::move(*kinds), reinterpret_cast<int*>(va_arg(ap, QEngWord)), {}};
        // Cleared before any word is looked at, so an option that never appears reads as absent.
        if (g.present) *g.present = 0;
        for (Kind k : g.kinds)
            for (int i = 0; i < (is_list(k) ? 2 : 1); ++i) g.dests.push_back(va_arg(ap, QEngWord));
        groups_.push_back(std::move(g));
    }
}

// Reads the values of one code from words[at] on, without storing anything for the caller. Single
// values and windows return nothing if a word is lacking or unreadable. Lists do not fail: they
// end at the first word they cannot take, even if that leaves them empty.
std::optional<Values> Parse::read_code(Kind k, span<char* const> words, std::size_t at,
                                       bool operation_rules) const {
    Values v;
    auto word = [&](std::size_t i) -> const char* {
        return at + i < words.size() ? words[at + i] : nullptr;
    };
    auto single = [&](std::size_t count, auto&& read) -> bool {
        for (std::size_t i = 0; i < count; ++i) {
            const char* w = word(i);
            if (!w || !read(w)) return false;
        }
        v.words = count;
        return true;
    };
    // The word that ends the list is not counted, so it is still there for the next code or as the
    // next option. With "1 2 -name", an integer list takes two words and leaves "-name".
    auto list = [&](auto&& take) {
        while (const char* w = word(v.words)) {
            if (!take(w)) break;
            ++v.words;
        }
    };
    int n = 0;
    double d = 0;
    switch (k) {
        case Kind::integer:
        case Kind::int_window:
            if (!single(k == Kind::integer ? 1 : 4,
                        [&](const char* w) { return read_int(w, n) && (v.ints.push_back(n), true); }))
                return std::nullopt;
            break;
        case Kind::boolean:
            if (!single(1, [&](const char* w) { return read_bool(w, n) && (v.ints.push_back(n), true); }))
                return std::nullopt;
            break;
        case Kind::real:
        case Kind::real_window:
            if (!single(k == Kind::real ? 1 : 4,
                        [&](const char* w) { return read_real(w, d) && (v.reals.push_back(d), true); }))
                return std::nullopt;
            break;
        case Kind::text:
            if (!single(1, [&](const char* w) { return v.texts.push_back(w), true; }))
                return std::nullopt;
            break;
        case Kind::int_list:
            list([&](const char* w) { return read_int(w, n) && (v.ints.push_back(n), true); });
            break;
        case Kind::bool_list:
            list([&](const char* w) { return read_bool(w, n) && (v.ints.push_back(n), true); });
            break;
        case Kind::real_list:
            list([&](const char* w) {
                // A real list must not swallow an option whose name could read as a number, such
                // as one starting with "inf". For a descriptor's option, a dash not followed by a
                // digit or a point ends the list: "-.5" is read, "-inf" is not. For a caller-only
                // option, any word starting with "inf" or "-inf" ends it.
                if (operation_rules) {
                    if (w[0] == '-' && !is_digit(w[1]) && w[1] != '.') return false;
                } else {
                    const std::string_view s(w);
                    if (starts_with_ci(s, "inf") || starts_with_ci(s, "-inf")) return false;
                }
                return read_real(w, d) && (v.reals.push_back(d), true);
            });
            break;
        case Kind::text_list:
            // A text list can only be ended by a word starting with a dash, or by the last word,
            // so such a word cannot be one of its items.
            list([&](const char* w) { return w[0] != '-' && (v.texts.push_back(w), true); });
            break;
        case Kind::refused:
        case Kind::refused_list:
            return std::nullopt;
    }
    return v;
}

// Appends one entry: a copy of the full specifier, one pointer word per value, a 0 after each
// list, and a 0 to close the entry. An integer followed by a real list, given 3 0.5 1, becomes
// name, &3, &0.5, &1.0, 0, 0. A window is one word pointing at four values in a row.
void Parse::emit_entry(const char* spec, const std::vector<Kind>& kinds,
                       const std::vector<Values>& values) {
    if (!argv_) return;
    append(reinterpret_cast<QEngWord>(text(spec)));
    for (std::size_t c = 0; c < kinds.size(); ++c) {
        const Values& v = values[c];
        auto word = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
        switch (kinds[c]) {
            case Kind::int_window: append(word(items(v.ints.data(), 4))); break;
            case Kind::real_window: append(word(items(v.reals.data(), 4))); break;
            default:
                for (int i : v.ints) append(word(items(&i, 1)));
                for (double d : v.reals) append(word(items(&d, 1)));
                for (const char* t : v.texts) append(word(text(t)));
                break;
        }
        if (is_list(kinds[c])) append(0);
    }
    append(0);
}

// Stores the values in the caller's variables; null destinations are skipped. Numbers and windows
// are written in place, while texts and arrays become pointers into the block list and so live
// only as long as that list.
bool Parse::bind_caller(CallerGroup& g, const std::vector<Values>& values) {
    if (g.present) *g.present = 1;
    // A repeated option binds its destinations again: the last one given counts.
    std::size_t d = 0;
    // d moves separately from c because a list uses up two destinations.
    for (std::size_t c = 0; c < g.kinds.size(); ++c) {
        const Values& v = values[c];
        const QEngWord dest = g.dests[d++];
        switch (g.kinds[c]) {
            case Kind::integer:
            case Kind::boolean:
                if (dest) *reinterpret_cast<int*>(dest) = v.ints[0];
                break;
            case Kind::real:
                if (dest) *reinterpret_cast<double*>(dest) = v.reals[0];
                break;
            case Kind::text:
                if (dest) bind_pointer(dest, text(v.texts[0]));
                break;
            case Kind::int_window: {
                if (dest) *reinterpret_cast<QEngWin*>(dest) = QEngWin{v.ints[0], v.ints[1], v.ints[2], v.ints[3]};
                break;
            }
            case Kind::real_window:
                if (dest) *reinterpret_cast<QEngFWin*>(dest) = QEngFWin{v.reals[0], v.reals[1], v.reals[2], v.reals[3]};
                break;
            default: {  // the lists
                const QEngWord array_dest = g.dests[d++];
                // A list code fills only one of the three vectors, so the sum is its item count.
                const std::size_t n = v.ints.size() + v.reals.size() + v.texts.size();
                if (n == 0) {
                    // An empty number list fails the whole parse, while an empty text list is
                    // accepted with a count of 0 and its array destination left as it was.
                    if (g.kinds[c] != Kind::text_list) return false;
                    if (dest) *reinterpret_cast<int*>(dest) = 0;
                    break;
                }
                if (dest) *reinterpret_cast<int*>(dest) = static_cast<int>(n);
                if (!array_dest) break;
                void* array = nullptr;
                if (g.kinds[c] == Kind::real_list) {
                    array = items(v.reals.data(), n);
                } else if (g.kinds[c] == Kind::text_list) {
                    // The extra zeroed slot ends the array with a null pointer, so it can be
                    // walked without the count.
                    auto** texts = static_cast<char**>(block((n + 1) * sizeof(char*)));
                    for (std::size_t i = 0; i < n; ++i) texts[i] = text(v.texts[i]);
                    array = texts;
                } else {
                    array = items(v.ints.data(), n);
                }
                bind_pointer(array_dest, array);
                break;
            }
        }
    }
    return true;
}

// Takes the words option by option: find the descriptor's specifier and the caller's group it
// names, read the values once, then store them in the vector, the caller's variables or both. Each
// return of 0 leaves committed_ unset, so the destructor undoes the work.
int Parse::run(span<char* const> words, const QEngFuncDesc* desc, va_list& ap) {
    if (!read_groups(ap)) return 0;
    std::vector<const char*> specs;
    if (desc && desc->argSpecs)
        for (const char* const* s = desc->argSpecs; *s; ++s) specs.push_back(*s);
    for (const char* w : words)
        if (!w) return 0;

    std::size_t i = 0;
    while (i < words.size()) {
        const char* word = words[i];
        const std::string_view w(word);
        // A word with a colon is never matched as an option, since the colon belongs to
        // specifiers.
        const bool option = w.size() > 1 && w[0] == '-' && w.find(':') == std::string_view::npos;
        const std::string_view name = option ? w.substr(1) : std::string_view{};

        // Descriptor: the exact name, else the one name the word starts.
        int d_match = -1;
        // Records that some name began with the word, which lets the message below tell an
        // ambiguous name from an unknown one.
        bool something = false;
        int d_prefixes = 0;
        if (option) {
            int first_prefix = -1;
            bool ambiguous = false;
            for (std::size_t s = 0; s < specs.size(); ++s) {
                const std::string_view sn = name_of(specs[s]);
                if (!starts_with_ci(sn, name)) continue;
                something = true;
                ++d_prefixes;
                if (sn.size() == name.size() && d_match < 0) d_match = static_cast<int>(s);
                if (first_prefix < 0) first_prefix = static_cast<int>(s);
                else if (!ascii_iequal(name_of(specs[first_prefix]), sn)) ambiguous = true;
            }
            // With "scale" and "scalex", "-scale" is exact, "-scalex" fits one name, and "-sca"
            // matches neither because it starts two different names. Two specifiers with the same
            // name are not ambiguous; the first one wins.
            if (d_match < 0 && !ambiguous) d_match = first_prefix;
        }
        // Caller: the exact name, else a prefix that no other option of either kind shares.
        int c_match = -1;
        if (option) {
            int exact = -1, prefix = -1, prefixes = 0;
            for (std::size_t g = 0; g < groups_.size(); ++g) {
                const std::string_view gn = name_of(groups_[g].spec);
                if (!starts_with_ci(gn, name)) continue;
                something = true;
                ++prefixes;
                if (gn.size() == name.size() && exact < 0) exact = static_cast<int>(g);
                if (prefix < 0) prefix = static_cast<int>(g);
            }
            // An exact name binds the caller's group even when the descriptor matched too, but an
            // abbreviation counts only if no descriptor name starts with it.
            c_match = exact >= 0 ? exact : (prefixes == 1 && d_prefixes == 0 ? prefix : -1);
        }

        std::size_t first_value = i + 1;
        if (d_match < 0 && c_match < 0) {
            // Looks only for a dash and a letter, so "-5" as the first word can still be a value
            // of the implied option, while a mistyped option name is reported.
            const bool letter_option = w.size() > 1 && w[0] == '-' && is_letter(w[1]);
            // Only the very first word may leave out its option name. It then belongs to the
            // descriptor's first specifier, or to the caller's first group if there is no
            // descriptor specifier, and reading starts at the word itself: "photo 2" gives "photo"
            // to a leading text code.
            if (i == 0 && !letter_option && (!specs.empty() || !groups_.empty())) {
                if (!specs.empty()) d_match = 0;
                else c_match = 0;
                first_value = 0;
            } else {
                if (something)
                    QEngError("Command item <%d> - Argument error or ambiguous name <%s>\n",
                              static_cast<int>(i + 1), word);
                else
                    QEngError("Command item <%d> - Argument unknown <%s>\n",
                              static_cast<int>(i + 1), word);
                return 0;
            }
        }
        const char* spec = d_match >= 0 ? specs[d_match] : groups_[c_match].spec;
        // One set of values serves both sides, so the codes must be the same text apart from case;
        // otherwise the values read for one would not fit the other.
        if (d_match >= 0 && c_match >= 0 &&
            !ascii_iequal(codes_of(specs[d_match]), codes_of(groups_[c_match].spec)))
            return 0;
        std::vector<Kind> kinds;
        if (c_match >= 0) {
            kinds = groups_[c_match].kinds;
        } else {
            auto k = word_codes(spec);
            if (!k) return 0;
            kinds = std::move(*k);
        }

        std::vector<Values> values;
        std::size_t at = first_value;
        for (Kind k : kinds) {
            // Tested before read_code, so a code that cannot be given as words fails without the
            // missing value message.
            if (k == Kind::refused || k == Kind::refused_list) return 0;
            auto v = read_code(k, words, at, d_match >= 0);
            if (!v) {
                QEngError("Command Item <%d> - Argument <%s> missing value\n",
                          static_cast<int>(i + 1), word);
                return 0;
            }
            at += v->words;
            values.push_back(std::move(*v));
        }
        // A leading list that takes nothing would leave i at 0 and repeat the loop forever. A
        // named option cannot do that, because its values start after its own word.
        if (first_value == 0 && at == 0) {  // the implied option takes no value
            QEngError("Command item <%d> - Argument unknown <%s>\n", 1, word);
            return 0;
        }
        // Only descriptor options enter the vector; an option known to the caller alone goes to
        // the caller's variables and leaves no entry.
        if (d_match >= 0) emit_entry(spec, kinds, values);
        if (c_match >= 0 && !bind_caller(groups_[c_match], values)) return 0;
        i = at;
    }
    committed_ = true;
    return 1;
}

// Parse is created before words_ok is tested, so even with bad words the vector is emptied and the
// old block list released. It lives inside the guarded call, so its destructor has run by the time
// the result is returned.
int cmdline_to_argv(span<char* const> words, const QEngFuncDesc* desc, QEngArgv argv,
                    QFBlockList** values, va_list& ap, bool words_ok) {
    return guard_or(0, [&] {
        Parse p(argv, values);
        if (!words_ok) return 0;
        return p.run(words, desc, ap);
    });
}

// Splits an expanded command line into words; quoted stretches keep their blanks.
std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> out;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) out.push_back(std::move(word));
            // The string was moved from, so it is cleared to give the next word a known empty
            // start.
            word.clear();
            in_word = false;
        } else if (c == '"' || c == '\'') {
            // Quotes join with the text around them: a"b c"d is the single word ab cd. The other
            // kind of quote is an ordinary character inside a pair, and an empty pair still makes
            // an empty word because in_word is set.
            const auto close = s.find(c, i + 1);
            if (close != std::string_view::npos) {
                word.append(s.substr(i + 1, close - i - 1));
                i = close;
                in_word = true;
            }
            // an unpaired quote is dropped
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) out.push_back(std::move(word));
    return out;
}

}  // namespace
}  // namespace imgforge

using namespace imgforge;

extern "C" {

// Zero words are valid even with a null array, and succeed if the groups are well formed. A
// negative argc, or a null array with a positive one, is passed on as an empty list with ok false,
// so the outputs are still reset.
int QEngCmdLnToArgv(int argc, char** words, const QEngFuncDesc* desc, QEngArgv argv,
                    QFBlockList** values, ...) {
    va_list ap;
    va_start(ap, values);
    const bool ok = argc >= 0 && (argc == 0 || words);
    const span<char* const> list(ok ? words : nullptr, ok ? static_cast<std::size_t>(argc) : 0);
    const int result = cmdline_to_argv(list, desc, argv, values, ap, ok);
    va_end(ap);
    return result;
}

int QEngStrToArgv(const char* text, const QEngFuncDesc* desc, QEngArgv argv,
                  QFBlockList** values, ...) {
    // Returns before a Parse exists, so argv and *values stay as the caller left them. The same
    // holds below when expansion fails or the number of split words is zero or above the limit.
    if (!desc || !text) return 0;
    va_list ap;
    va_start(ap, values);
    const int result = guard_or(0, [&] {
        engine_ptr<char> expanded(QEngExpandString(text));
        if (!expanded) return 0;
        const std::vector<std::string> split = split_words(expanded.get());
        if (split.empty() || split.size() > max_text_words) return 0;
        std::vector<char*> words;
        // The pointers refer into split, which must stay alive and unchanged until the parse
        // returns. The cast only matches the word type; the parser does not write through it.
        for (const std::string& s : split) words.push_back(const_cast<char*>(s.c_str()));
        return cmdline_to_argv({words.data(), words.size()}, desc, argv, values, ap, true);
    });
    va_end(ap);
    return result;
}

}  // extern "C"
