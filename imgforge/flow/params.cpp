// Node parameters (QFParams_*): lists of (name, value text) pairs, their conversion into
// argument vectors by an operation's specifiers with references into an enclosing scope,
// the typed argument stores those references read, and the reverse conversion of vectors
// into parameter texts.
//
// A value text is split into tokens (spaces end a token outside quotes; "..." and '...'
// quote; %" %' and %% escape). A token "%name", "%{name}", optionally followed by "[start]"
// and ":count" or ":#", takes values from the scope instead of the text. Pointer arguments
// ("v", "#v") are never converted from text: a graph file or command string could
// otherwise make an operation write through any address it names. They reach an operation
// only as references to values its caller gave as pointers.
#include "flow/params.h"

#include <charconv>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "core/messages.h"
#include "flow/lists.h"
#include "qeng_argv.h"

namespace imgforge::flow {
namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct Token {
    std::string text;      // quotes and escapes resolved
    std::string_view raw;  // as written, in the tokenizer's text
    bool reference = false;
};

class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : s_(text) {}

    std::optional<Token> next() {
        while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
        if (pos_ >= s_.size()) return std::nullopt;
        Token t;
        const std::size_t start = pos_;
        char quote = 0;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (!quote && is_space(c)) break;
            if (c == '%' && pos_ + 1 < s_.size()) {
                const char n = s_[pos_ + 1];
                if (n == '"' || n == '\'' || n == '%') {
                    t.text += n;
                } else {
                    t.text += c;
                    t.text += n;
                }
                pos_ += 2;
                continue;
            }
            ++pos_;
            if (quote) {
                if (c == quote) quote = 0; else t.text += c;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else {
                t.text += c;
            }
        }
        t.raw = s_.substr(start, pos_ - start);
        t.reference = t.raw.size() > 1 && t.raw[0] == '%' && t.raw[1] != '%' &&
                      t.raw[1] != '"' && t.raw[1] != '\'' && !is_space(t.raw[1]);
        return t;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// One code group of a specifier: the type and whether it is a counted array.
struct Code {
    int type;
    bool array;
};

std::optional<int> letter_type(char c, char after, std::size_t& used) {
    used = 1;
    switch (lower(c)) {
        case 'i': return arg_int;
        case 'f': return arg_double;
        case 's': return arg_text;
        case 'b': return arg_bool;
        case 'h': return arg_header;
        case 'v': return arg_pointer;
        case 'w':
            used = 2;
            if (lower(after) == 'i') return arg_int_window;
            if (lower(after) == 'f') return arg_double_window;
            return std::nullopt;
        default: return std::nullopt;
    }
}

// The codes of one specifier, held in place for the usual few (a node's conversion parses
// one list a parameter).
class CodeList {
public:
    bool empty() const { return size_ == 0; }
    const Code& front() const { return *begin(); }
    const Code* begin() const { return more_.empty() ? in_place_ : more_.data(); }
    const Code* end() const { return begin() + size_; }
    void push_back(const Code& c) {
        if (size_ < in_place_count) {
            in_place_[size_++] = c;
            return;
        }
        if (more_.empty()) more_.assign(in_place_, in_place_ + size_);
        more_.push_back(c);
        ++size_;
    }

private:
    static constexpr std::size_t in_place_count = 8;
    Code in_place_[in_place_count] = {};
    std::vector<Code> more_;
    std::size_t size_ = 0;
};

// The codes after the specifier's colon; null for a letter that makes no code.
std::optional<CodeList> parse_codes(std::string_view codes) {
    CodeList out;
    for (std::size_t i = 0; i < codes.size();) {
        bool array = false;
        if (codes[i] == '#') {
            array = true;
            ++i;
            if (i >= codes.size()) return std::nullopt;
        }
        std::size_t used = 0;
        const char after = i + 1 < codes.size() ? codes[i + 1] : '\0';
        auto type = letter_type(codes[i], after, used);
        if (!type) return std::nullopt;
        if (array && *type != arg_int && *type != arg_double && *type != arg_text &&
            *type != arg_bool && *type != arg_pointer)
            return std::nullopt;
        out.push_back({*type, array});
        i += used;
    }
    return out;
}

std::optional<int> parse_int(std::string_view t) {
    // As "%d": an optional sign, digits, and whatever follows is ignored.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    int v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

std::optional<int> parse_bool(std::string_view t) {
    if (!t.empty() && (t[0] == 'f' || t[0] == 'F')) return 0;
    if (!t.empty() && (t[0] == 't' || t[0] == 'T')) return 1;
    auto v = parse_int(t);
    if (!v) return std::nullopt;
    return *v != 0 ? 1 : 0;
}

// Room for 32 numbers in 8-byte slots: a node's parameters seldom give more.
constexpr std::size_t value_block_bytes = 256;

template <class T>
engine_ptr<void> own_copy(const T* values, std::size_t n) {
    engine_ptr<void> p(qeng_internal_malloc(sizeof(T) * n));
    if (!p) throw std::bad_alloc();
    std::memcpy(p.get(), values, sizeof(T) * n);
    return p;
}

// A parsed reference.
struct Ref {
    std::string name;
    int start = 0;
    int count = 1;
    bool all = false;  // ":#"
};

std::optional<int> parse_decimal(std::string_view t) {
    int v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || v < 0) return std::nullopt;
    return v;
}

std::optional<Ref> parse_ref(std::string_view raw) {
    Ref r;
    std::string_view s = raw.substr(1);
    if (!s.empty() && s[0] == '{') {
        const auto close = s.find('}');
        if (close == std::string_view::npos) return std::nullopt;
        r.name.assign(s.substr(1, close - 1));
        s.remove_prefix(close + 1);
    } else {
        const auto end = s.find_first_of("[:}");
        r.name.assign(s.substr(0, end));
        s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    if (r.name.empty()) return std::nullopt;
    if (!s.empty() && s[0] == '[') {
        const auto close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        auto start = parse_decimal(s.substr(1, close - 1));
        if (!start) return std::nullopt;
        r.start = *start;
        s.remove_prefix(close + 1);
    }
    if (!s.empty() && s[0] == ':') {
        s.remove_prefix(1);
        if (s == "#") {
            r.all = true;
            r.count = 0;
        } else {
            auto count = parse_decimal(s);
            if (!count || *count == 0) return std::nullopt;
            r.count = *count;
        }
        s = {};
    }
    if (!s.empty()) return std::nullopt;
    return r;
}

// The walk shared by conversion and reference collection.
class ParamWalk {
public:
    ParamWalk(const QFlowArgStore* scope, std::vector<ArgRef>* refs) : scope_(scope), refs_(refs) {}

    // Converts one parameter; false fails the whole conversion. dropped_ is set when a
    // reference was not in the scope.
    bool convert(const char* spec, const char* value, ArgvBuild& out) {
        dropped_ = false;
        const std::string_view sv(spec);
        auto codes = parse_codes(sv.substr(sv.find(':') + 1));
        if (!codes) return false;
        Tokenizer tokens(value ? value : "");
        if (codes->empty()) {
            while (auto t = tokens.next()) {
                if (!t->reference) continue;
                auto r = parse_ref(t->raw);
                if (!r) return false;
                if (refs_) {
                    if (!record(r->name, arg_flag, 1)) return false;
                } else if (!find_name(r->name)) {
                    dropped_ = true;
                }
            }
            return true;
        }
        for (const Code& code : *codes) {
            if (code.array) {
                while (auto t = tokens.next()) {
                    if (t->reference) {
                        if (!reference(*t, code, out)) return false;
                        continue;
                    }
                    if (code.type == arg_pointer) return false;
                    if (!literal(code.type, *t, tokens, out)) break;
                }
                out.argv.push_back(0);
                continue;
            }
            auto t = tokens.next();
            if (!t) return false;
            if (t->reference) {
                if (!reference(*t, code, out)) return false;
                continue;
            }
            if (!literal(code.type, *t, tokens, out)) return false;
        }
        return true;
    }

    bool dropped() const { return dropped_; }

private:
    bool literal(int type, const Token& t, Tokenizer& tokens, ArgvBuild& out) {
        switch (type) {
            case arg_int: {
                auto v = parse_int(t.text);
                if (!v) return false;
                std::int32_t x = *v;
                return push_value(&x, 1, out);
            }
            case arg_double: {
                auto v = parse_double(t.text);
                if (!v) return false;
                return push_value(&*v, 1, out);
            }
            case arg_bool: {
                auto v = parse_bool(t.text);
                if (!v) return false;
                std::int32_t x = *v;
                return push_value(&x, 1, out);
            }
            case arg_text: return push_owned(own_copy(t.text.c_str(), t.text.size() + 1), out);
            case arg_int_window:
            case arg_double_window: {
                std::int32_t wi[4] = {};
                double wf[4] = {};
                for (int k = 0; k < 4; ++k) {
                    std::optional<Token> part = k == 0 ? t : tokens.next();
                    if (!part || part->reference) return false;
                    if (type == arg_int_window) {
                        auto v = parse_int(part->text);
                        if (!v) return false;
                        wi[k] = *v;
                    } else {
                        auto v = parse_double(part->text);
                        if (!v) return false;
                        wf[k] = *v;
                    }
                }
                return type == arg_int_window ? push_value(wi, 4, out) : push_value(wf, 4, out);
            }
            default: return false;  // pointers and headers never come from text
        }
    }

    // Copies n values (at most a window's 32 bytes) into the build's value block, a new
    // one when the last has no room; each copy starts on 8 bytes, as a double must.
    template <class T>
    bool push_value(const T* values, std::size_t n, ArgvBuild& out) {
        if (refs_) return true;
        const std::size_t bytes = sizeof(T) * n, slot = (bytes + 7) & ~std::size_t{7};
        if (out.value_room < slot) {
            engine_ptr<void> block(qeng_internal_malloc(value_block_bytes));
            if (!block) throw std::bad_alloc();
            out.value_at = static_cast<unsigned char*>(block.get());
            out.value_room = value_block_bytes;
            out.value_block = out.owned.size();
            out.owned.push_back(std::move(block));
        }
        out.argv.push_back(reinterpret_cast<QEngWord>(std::memcpy(out.value_at, values, bytes)));
        out.value_at += slot;
        out.value_room -= slot;
        return true;
    }

    bool push_owned(engine_ptr<void> p, ArgvBuild& out) {
        if (!refs_) {
            out.argv.push_back(reinterpret_cast<QEngWord>(p.get()));
            out.owned.push_back(std::move(p));
        }
        return true;
    }

    bool reference(const Token& t, const Code& code, ArgvBuild& out) {
        auto r = parse_ref(t.raw);
        if (!r) return false;
        if ((r->all || r->count != 1) && !code.array) return false;
        if (code.type == arg_header) return false;
        if (refs_) return record(r->name, code.type, r->all ? 0 : r->start + r->count);
        if (!scope_) {
            dropped_ = true;
            return true;
        }
        for (const ArgStoreEntry& e : scope_->entries) {
            if (e.name != r->name || e.type != code.type) continue;
            const std::int64_t n = static_cast<std::int64_t>(e.values.size());
            const std::int64_t count = r->all ? n - r->start : r->count;
            if (count < 0 || r->start + count > n) continue;
            for (std::int64_t k = 0; k < count; ++k)
                out.argv.push_back(e.values[static_cast<std::size_t>(r->start + k)]);
            return true;
        }
        dropped_ = true;
        return true;
    }

    bool find_name(const std::string& name) const {
        if (!scope_) return false;
        for (const ArgStoreEntry& e : scope_->entries)
            if (e.name == name) return true;
        return false;
    }

    bool record(const std::string& name, int type, int count) {
        for (ArgRef& r : *refs_) {
            if (r.name != name) continue;
            if (type != arg_flag) {
                if (r.type == arg_flag) r.type = type;
                else if (r.type != type) return false;
            }
            r.count = (r.count == 0 || count == 0) ? 0 : std::max(r.count, count);
            return true;
        }
        refs_->push_back({name, type, count});
        return true;
    }

    const QFlowArgStore* scope_;
    std::vector<ArgRef>* refs_;
    bool dropped_ = false;
};

// The descriptor's first specifier whose name is exactly name.
const char* find_spec(const QEngFuncDesc* desc, const char* name) {
    if (!desc || !desc->argSpecs || !name) return nullptr;
    const std::size_t n = std::strlen(name);
    // A name with a colon matches nothing: it would end at the specifier's first colon.
    if (std::memchr(name, ':', n) != nullptr) return nullptr;
    for (const char* const* s = desc->argSpecs; *s; ++s)
        if ((n == 0 || (*s)[0] == name[0]) && std::strncmp(*s, name, n) == 0 && (*s)[n] == ':') return *s;
    return nullptr;
}

bool walk_params(const QFParams* params, const QEngFuncDesc* desc, ParamWalk& walk,
                 ArgvBuild* out) {
    ArgvBuild scratch;
    ArgvBuild& build = out ? *out : scratch;
    const int n = params ? params->pairs.count : 0;
    if (out && n > 0) {
        // Most parameters make a specifier, one or two values and the null, each value
        // its own copy: room for that avoids regrowing the lists parameter by parameter.
        // A node's vector then takes its inputs and the graph's three entries, 13 words.
        build.argv.reserve(4 * std::size_t(n) + 1 + 13);
        build.owned.reserve(2 * std::size_t(n));
    }
    for (int i = 0; i < n; ++i) {
        auto* pair = static_cast<const QFParamPair*>(ptr_array_get(params->pairs, i));
        if (!pair) continue;
        const char* spec = find_spec(desc, pair->name);
        if (!spec) return false;
        const std::size_t words = build.argv.size();
        const std::size_t owned = build.owned.size();
        build.argv.push_back(reinterpret_cast<QEngWord>(spec));
        if (!walk.convert(spec, pair->value, build)) return false;
        if (walk.dropped()) {
            build.argv.resize(words);
            build.owned.resize(owned);
            if (build.value_block >= owned) build.value_room = 0;  // its block went too
        } else {
            build.argv.push_back(0);
        }
    }
    return true;
}

// The type of a store entry's codes; null when they mix types or hold a header.
std::optional<CodeList> store_codes(std::string_view spec) {
    const auto colon = spec.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto codes = parse_codes(spec.substr(colon + 1));
    if (!codes) return std::nullopt;
    for (const Code& c : *codes)
        if (c.type == arg_header || c.type != codes->front().type) return std::nullopt;
    return codes;
}

bool store_value(ArgStoreEntry& e, QEngWord word) {
    if (word == 0 || word == QENG_ARGV_END) return false;
    const void* p = reinterpret_cast<const void*>(word);
    engine_ptr<void> copy;
    switch (e.type) {
        case arg_int: case arg_bool: copy = own_copy(static_cast<const std::int32_t*>(p), 1); break;
        case arg_double: copy = own_copy(static_cast<const double*>(p), 1); break;
        case arg_int_window: copy = own_copy(static_cast<const std::int32_t*>(p), 4); break;
        case arg_double_window: copy = own_copy(static_cast<const double*>(p), 4); break;
        case arg_text: {
            const char* t = static_cast<const char*>(p);
            copy = own_copy(t, std::strlen(t) + 1);
            break;
        }
        case arg_pointer: e.values.push_back(word); return true;
        default: return false;
    }
    e.values.push_back(reinterpret_cast<QEngWord>(copy.get()));
    e.owned.push_back(std::move(copy));
    return true;
}

char type_letter_text(int type, std::string& out) {
    switch (type) {
        case arg_int: out += 'i'; break;
        case arg_double: out += 'f'; break;
        case arg_text: out += 's'; break;
        case arg_bool: out += 'b'; break;
        case arg_int_window: out += "wi"; break;
        case arg_double_window: out += "wf"; break;
        case arg_pointer: out += 'v'; break;
        default: break;
    }
    return 0;
}

// Formats one value of an argument-vector entry as parameter text.
bool format_value(char code, char after, QEngWord word, std::string& out) {
    if (word == 0 || word == QENG_ARGV_END) return false;
    const void* p = reinterpret_cast<const void*>(word);
    char buf[128];
    auto fixed = [&](double d) {
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
        out.append(buf, r.ptr);
    };
    switch (lower(code)) {
        case 'i': out += std::to_string(*static_cast<const std::int32_t*>(p)); return true;
        case 'f': fixed(*static_cast<const double*>(p)); return true;
        case 's': out += '"'; out += static_cast<const char*>(p); out += '"'; return true;
        case 'v': std::snprintf(buf, sizeof buf, "%p", p); out += buf; return true;
        case 'w': {
            for (int k = 0; k < 4; ++k) {
                if (k) out += ' ';
                if (lower(after) == 'i') out += std::to_string(static_cast<const std::int32_t*>(p)[k]);
                else fixed(static_cast<const double*>(p)[k]);
            }
            return true;
        }
        default: return false;
    }
}

// A pair and its two texts in one engine block: parameters are copied into every node
// and made by every composite, three allocations each otherwise. The block's size follows
// the pair, so a text that a caller has since pointed elsewhere is freed on its own. A
// copied list's pairs lie one after another in one block, which only its first pair
// frees: every node copies its list (a reader's is eight pairs).
struct PairBlock {
    QFParamPair pair;
    std::size_t bytes;
    bool starts_block;
};

// A pair with its texts takes this much of a block, so the next pair starts aligned.
std::size_t pair_bytes(std::size_t name_len, std::size_t value_len) {
    const std::size_t bytes = sizeof(PairBlock) + name_len + 1 + value_len + 1;
    return (bytes + alignof(PairBlock) - 1) & ~(alignof(PairBlock) - 1);
}

// Writes a pair and its texts at at, which has room for pair_bytes of them.
QFParamPair* place_pair(void* at, const char* name, std::size_t name_len, const char* value,
                        std::size_t value_len, bool starts_block) {
    auto* block = ::new (at) PairBlock{};
    char* text = reinterpret_cast<char*>(block + 1);
    block->bytes = sizeof(PairBlock) + name_len + 1 + value_len + 1;
    block->starts_block = starts_block;
    block->pair.name = static_cast<char*>(std::memcpy(text, name, name_len));
    text[name_len] = '\0';
    block->pair.value = static_cast<char*>(std::memcpy(text + name_len + 1, value, value_len + 1));
    return &block->pair;
}

int add_pair(QFParams* params, const char* name, std::size_t name_len, const char* value) {
    if (!value) value = "";
    const std::size_t value_len = std::strlen(value);
    engine_ptr<void> block(qeng_internal_malloc(pair_bytes(name_len, value_len)));
    if (!block) return 1;
    QFParamPair* pair = place_pair(block.get(), name, name_len, value, value_len, true);
    if (ptr_array_append(params->pairs, pair) < 0) return 1;
    block.release();  // the list owns the pair
    return 0;
}

// Frees what the pair owns: texts pointed elsewhere, and its block when it starts one.
void free_pair(QFParamPair* pair) {
    const auto* block = reinterpret_cast<const PairBlock*>(pair);
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    for (char* text : {pair->name, pair->value})
        if (reinterpret_cast<std::uintptr_t>(text) - start >= block->bytes) qeng_internal_free(text);
    if (block->starts_block) qeng_internal_free(pair);
}

// Appends copies of src's named pairs to dst in one block. 0; 1 when memory runs out
// (the pairs appended before stay).
int copy_pairs(QFParams* dst, const QFParams* src) {
    std::size_t bytes = 0;
    for (int i = 0; i < src->pairs.count; ++i) {
        auto* pair = static_cast<const QFParamPair*>(ptr_array_get(src->pairs, i));
        if (pair && pair->name)
            bytes += pair_bytes(std::strlen(pair->name), pair->value ? std::strlen(pair->value) : 0);
    }
    if (bytes == 0) return 0;
    engine_ptr<void> block(qeng_internal_malloc(bytes));
    if (!block) return 1;
    auto* at = static_cast<unsigned char*>(block.get());
    bool first = true;
    for (int i = 0; i < src->pairs.count; ++i) {
        auto* pair = static_cast<const QFParamPair*>(ptr_array_get(src->pairs, i));
        if (!pair || !pair->name) continue;
        const char* value = pair->value ? pair->value : "";
        const std::size_t name_len = std::strlen(pair->name), value_len = std::strlen(value);
        QFParamPair* copy = place_pair(at, pair->name, name_len, value, value_len, first);
        if (ptr_array_append(dst->pairs, copy) < 0) return 1;  // block freed here if first
        if (first) block.release();  // the list owns it with its first pair
        first = false;
        at += pair_bytes(name_len, value_len);
    }
    return 0;
}

int append_args(QFParams* params, const QEngWord* w) {
    if (!params || !w) return 1;
    while (*w != QENG_ARGV_END) {
        if (*w == 0) return 1;
        const char* spec = reinterpret_cast<const char*>(*w++);
        const char* colon = std::strchr(spec, ':');
        if (!colon) return 1;
        std::string text;
        bool first = true;
        for (const char* c = colon + 1; *c;) {
            bool array = false;
            if (*c == '#') { array = true; ++c; }
            const char code = *c;
            const char l = lower(code);
            const char after = code ? c[1] : '\0';
            if (l != 'i' && l != 'f' && l != 's' && l != 'v' &&
                !(l == 'w' && (lower(after) == 'i' || lower(after) == 'f')))
                return 1;
            c += l == 'w' ? 2 : 1;
            do {
                if (array && *w == 0) { ++w; break; }
                if (array && *w == QENG_ARGV_END) return 1;
                if (!first) text += ' ';
                first = false;
                if (!format_value(code, after, *w++, text)) return 1;
            } while (array);
        }
        if (*w != 0) return 1;
        ++w;
        if (add_pair(params, spec, static_cast<std::size_t>(colon - spec), text.c_str()) != 0)
            return 1;
    }
    return 0;
}

void free_pairs(QFParams* params) {
    // Last first: a block shared by a copy's pairs goes with the first of them, after the
    // others have been looked at.
    for (int i = params->pairs.count - 1; i >= 0; --i) {
        if (auto* pair = static_cast<QFParamPair*>(params->pairs.items[i])) free_pair(pair);
    }
    ptr_array_free(params->pairs);
}

}  // namespace

std::optional<ArgvBuild> QFlowParamsToArgv(const QFParams* params, const QFlowArgStore* scope,
                                           const QEngFuncDesc* desc) {
    ArgvBuild out;
    ParamWalk walk(scope, nullptr);
    if (!walk_params(params, desc, walk, &out)) return std::nullopt;
    out.argv.push_back(QENG_ARGV_END);
    return out;
}

std::optional<QFlowArgStore> QFlowArgStoreFromArgv(const QEngWord* argv) {
    QFlowArgStore store;
    if (!argv) return store;
    const QEngWord* w = argv;
    while (*w != QENG_ARGV_END) {
        if (*w == 0) { ++w; continue; }  // the extra nulls of an entry
        const char* spec = reinterpret_cast<const char*>(*w++);
        auto codes = store_codes(spec);
        if (!codes) return std::nullopt;
        ArgStoreEntry e;
        e.name.assign(spec, static_cast<std::size_t>(std::strchr(spec, ':') - spec));
        e.type = codes->empty() ? static_cast<int>(arg_flag) : codes->front().type;
        for (const Code& c : *codes) {
            if (!c.array) {
                if (!store_value(e, *w++)) return std::nullopt;
                continue;
            }
            while (*w != 0) {
                if (!store_value(e, *w++)) return std::nullopt;
            }
            ++w;  // the list's null
        }
        // Values the codes do not take belong to the entry up to its null.
        while (*w != 0 && *w != QENG_ARGV_END) ++w;
        store.entries.push_back(std::move(e));
    }
    return store;
}

void QFlowArgStoreFree(QFlowArgStore& store) { store.entries.clear(); }

bool QFlowCollectArgRefs(const QFParams* params, const QEngFuncDesc* desc,
                         std::vector<ArgRef>& refs) {
    ParamWalk walk(nullptr, &refs);
    return walk_params(params, desc, walk, nullptr);
}

std::vector<std::string> QFlowSignatureFromRefs(const std::vector<ArgRef>& refs) {
    std::vector<std::string> out;
    for (const ArgRef& r : refs) {
        std::string s = r.name + ':';
        if (r.type != arg_flag) {
            if (r.count == 0) {
                s += '#';
                type_letter_text(r.type, s);
            } else {
                for (int k = 0; k < r.count; ++k) type_letter_text(r.type, s);
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace imgforge::flow

using namespace imgforge::flow;
using imgforge::engine_ptr;
using imgforge::engine_strdup;

namespace {
constexpr std::size_t small_value_bytes = 1024;
constexpr std::size_t large_value_bytes = 8192;

template <class Body>
int params_guard(Body&& body) noexcept {
    return imgforge::guard_or(1, static_cast<Body&&>(body));
}
}  // namespace

extern "C" {

int QFParams_Init(QFParams* params) {
    if (!params) return 1;
    ptr_array_init(params->pairs);
    return 0;
}

void QFParams_Cleanup(QFParams* params) {
    if (params) free_pairs(params);
}

int QFParams_Add(QFParams* params, const char* name, const char* format, ...) {
    if (!params || !name || !format) return 1;
    char small[small_value_bytes];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return 1;
    if (static_cast<std::size_t>(n) < sizeof small) return add_pair(params, name, std::strlen(name), small);
    if (static_cast<std::size_t>(n) >= large_value_bytes) return 1;
    engine_ptr<char> large(static_cast<char*>(qeng_internal_malloc(large_value_bytes)));
    if (!large) return 1;
    va_start(args, format);
    std::vsnprintf(large.get(), large_value_bytes, format, args);
    va_end(args);
    return add_pair(params, name, std::strlen(name), large.get());
}

int QFParams_AddFixed(QFParams* params, const char* name, const char* value) {
    if (!params || !name) return 1;
    return add_pair(params, name, std::strlen(name), value);
}

int QFParams_Copy(QFParams* dst, const QFParams* src) {
    if (!dst || !src || dst == src) return 1;
    free_pairs(dst);
    (void)copy_pairs(dst, src);  // a short copy shows in its count
    return 0;
}

QFParamPair* QFParams_Get(const QFParams* params, int index) {
    if (!params) return nullptr;
    return static_cast<QFParamPair*>(ptr_array_get(params->pairs, index));
}

int QFParams_GetCount(const QFParams* params) { return params ? params->pairs.count : 0; }

int QFParams_AppendArgs(QFParams* params, ...) {
    // The words are gathered up to the end word; entries are checked afterwards.
    std::vector<QEngWord> words;
    va_list args;
    va_start(args, params);
    int result = params_guard([&] {
        for (;;) {
            const QEngWord w = va_arg(args, QEngWord);
            words.push_back(w);
            if (w == QENG_ARGV_END) break;
        }
        return 0;
    });
    va_end(args);
    if (result != 0) return 1;
    return params_guard([&] { return append_args(params, words.data()); });
}

int QFParams_AppendArgsVa(QFParams* params, const QEngWord* words) {
    return params_guard([&] { return append_args(params, words); });
}

void QFParams_Dump(const QFParams*) {}
void QFParams_DumpArgs(const QEngWord*) {}

}  // extern "C"
