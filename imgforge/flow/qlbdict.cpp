// Hints dictionaries (QEngParseQLBDict and family): parsing, writing, searching, editing,
// renumbering and merging the page lists that name the tags of hint-plane values.
//
// Records are the interface's C structs in engine memory; inside, chains under
// construction are held by owners that free them on every early return, and a chain is
// handed to a page (or the caller) only on the line that links it.
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "qeng_qlbdict.h"

namespace imgforge::qlbdict {
namespace {

// Longest name or number text taken from a dictionary text; the rest is dropped.
constexpr std::size_t max_word = 127;
// A written dictionary never grows past this.
constexpr std::size_t max_written = std::size_t{1} << 31;

// Frees v and the values after it; null frees nothing. next is read before the free because the
// record can't be read afterwards.
void free_values(QLBDictValue* v) noexcept {
    while (v != nullptr) {
        QLBDictValue* next = v->next;
        qeng_internal_free(v);
        v = next;
    }
}

// Frees a whole tag chain with each tag's values and name. To free a single tag, its next must be
// cleared first, as QEngModifyQLBDictPage does.
void free_tags(QLBDictTag* t) noexcept {
    while (t != nullptr) {
        QLBDictTag* next = t->next;
        free_values(t->values);
        qeng_internal_free(t->name);
        qeng_internal_free(t);
        t = next;
    }
}

struct TagsFree {
    void operator()(QLBDictTag* t) const noexcept { free_tags(t); }
};
using TagsPtr = std::unique_ptr<QLBDictTag, TagsFree>;

// Frees p and the pages after it, but not those before it. A page still linked in a dictionary has
// to be detached with remove first, or its neighbours would point at freed memory and its
// followers would be lost.
void free_pages(QLBDictPage* p) noexcept {
    while (p != nullptr) {
        QLBDictPage* next = p->next;
        free_tags(p->tags);
        qeng_internal_free(p);
        p = next;
    }
}

struct PagesFree {
    void operator()(QLBDictPage* p) const noexcept { free_pages(p); }
};
using PagesPtr = std::unique_ptr<QLBDictPage, PagesFree>;

// Declared ahead because copy_method needs it, while the definition has to wait for copy_tags.
QLBDictPage* copy_pages(const QLBDictPage* p) noexcept;

// The casts between a page and its generic object rely on head being at the start of QLBDictPage.
// The copy covers the whole chain from self on, just as free_method frees the whole chain.
QEngSmartObject* copy_method(const QEngSmartObject* self) {
    return reinterpret_cast<QEngSmartObject*>(copy_pages(reinterpret_cast<const QLBDictPage*>(self)));
}
void free_method(QEngSmartObject* self) { free_pages(reinterpret_cast<QLBDictPage*>(self)); }

PagesPtr new_page(int index) {
    // calloc leaves tags, next and previous null, so a fresh page is a valid one-page dictionary.
    // The result is null when memory ran out.
    PagesPtr p(static_cast<QLBDictPage*>(qeng_internal_calloc(1, sizeof(QLBDictPage))));
    if (p) {
        p->head.copy = copy_method;
        p->head.free = free_method;
        p->index = index;
    }
    return p;
}

// A chain being built, with its last record for appending.
struct TagChain {
    // Owns the chain until release hands it over, so a return halfway frees what was built.
    TagsPtr first;
    // Points into the chain that first owns and is never freed through; null means that no tag has
    // been read yet.
    QLBDictTag* last = nullptr;
};

// The leading decimal number of text (an optional sign, then digits), saturating at the
// 32-bit bounds; 0 when there are no digits.
int32_t leading_number(std::string_view text) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // The cap is one above INT32_MAX, so that -2147483648 still comes out exactly, and it
        // keeps the next multiplication far inside 64 bits. "3000000000" is capped at 2147483648
        // and returned as 2147483647.
        if (v > int64_t{INT32_MAX} + 1) v = int64_t{INT32_MAX} + 1;
    }
    if (negative) return v > INT32_MAX ? INT32_MIN : static_cast<int32_t>(-v);
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

bool is_gap(char c) { return c == ' ' || c == '\t'; }

// Reads a tag list (the text between a page's ";" and "]"). False when memory ran out.
bool parse_tags(std::string_view s, TagChain& chain) {
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        // A plus sign separates tags just as a blank does, so "a+b" and "a b" both give two tags.
        if (is_gap(c) || c == '+') {
            ++i;
            continue;
        }
        if (c == '(') {
            // A value list belongs to the tag read last; one before any tag ends the list.
            if (chain.last == nullptr) return true;
            // Starting at the end of the values already there lets a second list extend the first:
            // "a(1)(2)" gives a the values 1 and 2.
            QLBDictValue* tail = chain.last->values;
            while (tail != nullptr && tail->next != nullptr) tail = tail->next;
            ++i;
            std::string number;
            for (;;) {
                if (i >= s.size()) return true;  // the text ended inside the list
                const char d = s[i++];
                if (is_gap(d)) continue;
                // Each comma or closing parenthesis stores one value, even with no digits before
                // it: "(1,,3)" gives 1, 0, 3 and "()" gives a single 0. A number cut off by the
                // end of the text is not stored, so "a(1,2" keeps just the 1.
                if (d == ',' || d == ')') {
                    auto* v = static_cast<QLBDictValue*>(qeng_internal_calloc(1, sizeof(QLBDictValue)));
                    if (v == nullptr) return false;
                    v->value = leading_number(number);
                    (tail != nullptr ? tail->next : chain.last->values) = v;
                    tail = v;
                    number.clear();
                    if (d == ')') break;
                    continue;
                }
                // Blanks were skipped above, so "1 2" is collected as "12". Characters past the
                // limit are read but not kept.
                if (number.size() < max_word) number += d;
            }
            continue;
        }
        // The character at i is no blank, plus or parenthesis that opens a list, so the name has
        // at least one character and the outer loop moves on.
        std::size_t end = i;
        while (end < s.size() && !is_gap(s[end]) && s[end] != '(' && s[end] != '+') ++end;
        const std::string_view name = s.substr(i, std::min(end - i, max_word));
        // Skips the full word even when the name was cut to max_word; otherwise the rest of a long
        // word would become a tag of its own.
        i = end;
        auto* t = static_cast<QLBDictTag*>(qeng_internal_calloc(1, sizeof(QLBDictTag)));
        if (t == nullptr) return false;
        t->name = engine_strndup(name.data(), name.size());
        if (t->name == nullptr) {
            // t is not linked into the chain yet, so the chain's owner would not free it.
            qeng_internal_free(t);
            return false;
        }
        if (chain.last == nullptr)
            chain.first.reset(t);
        else
            chain.last->next = t;
        chain.last = t;
    }
    return true;
}

// Moves the chain to the end of the page's tags, and the page owns it from then on. Walking the
// address of the link makes an empty page no special case. An empty chain changes nothing.
void append_tags(QLBDictPage* page, TagChain& chain) {
    if (!chain.first) return;
    QLBDictTag** end = &page->tags;
    while (*end != nullptr) end = &(*end)->next;
    *end = chain.first.release();
}

// Returns the first page with this index, still owned by dict. The list is walked to its end, so
// the search does not depend on the pages being sorted.
QLBDictPage* lookup(QLBDictPage* dict, int index) {
    for (QLBDictPage* p = dict; p != nullptr; p = p->next)
        if (p->index == index) return p;
    return nullptr;
}

// Links page in ascending index order and returns the head, which the caller must store because it
// changes when page comes first. Equal indices are allowed: the new page goes after those already
// there. The page's old links are overwritten, so it must already be detached from any other list.
QLBDictPage* insert(QLBDictPage* dict, QLBDictPage* page) {
    if (page == nullptr) return dict;
    page->previous = page->next = nullptr;
    if (dict == nullptr) return page;
    if (page->index < dict->index) {
        page->next = dict;
        dict->previous = page;
        return page;
    }
    QLBDictPage* at = dict;
    while (at->next != nullptr && at->next->index <= page->index) at = at->next;
    page->next = at->next;
    page->previous = at;
    if (at->next != nullptr) at->next->previous = page;
    at->next = page;
    return dict;
}

// Unlinks page without freeing it, so the caller owns it afterwards. The returned head differs
// from dict when the first page was removed, and is null when it was the last one left.
QLBDictPage* remove(QLBDictPage* dict, QLBDictPage* page) {
    if (page == nullptr) return dict;
    if (page->previous != nullptr) page->previous->next = page->next;
    if (page->next != nullptr) page->next->previous = page->previous;
    if (dict == page) dict = page->next;
    page->previous = page->next = nullptr;
    return dict;
}

// A whole dictionary text; null when it holds no page or memory ran out (no_memory set).
QLBDictPage* parse(std::string_view s, bool& no_memory) {
    PagesPtr dict;
    no_memory = false;
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && is_gap(s[i])) ++i;
        if (i >= s.size() || s[i] != '[') break;
        ++i;
        std::string head;
        while (i < s.size() && s[i] != ';') {
            if (!is_gap(s[i]) && head.size() < max_word) head += s[i];
            ++i;
        }
        if (i >= s.size()) break;  // no ";": the page is not read
        ++i;
        // The index is the head's leading digits: a sign is not one.
        const int index = head.empty() || head[0] == '-' || head[0] == '+' ? 0 : leading_number(head);
        // A repeated index adds to the page already read: "[1;a][1;b]" gives one page 1 with the
        // tags a and b.
        QLBDictPage* page = lookup(dict.get(), index);
        if (page == nullptr) {
            PagesPtr fresh = new_page(index);
            if (!fresh) {
                no_memory = true;
                return nullptr;
            }
            // The raw pointer is taken before ownership moves, because insert returns the head of
            // the list and not the page just linked.
            page = fresh.get();
            QLBDictPage* first = insert(dict.release(), fresh.release());
            dict.reset(first);
        }
        // The search starts after the ";" and the first "]" ends the page. When there is none,
        // parsing stops, but the pages read so far are still returned.
        const std::size_t close = s.find(']', i);
        if (close == std::string_view::npos) break;  // the page keeps no tags of it
        TagChain chain;
        if (!parse_tags(s.substr(i, close - i), chain)) {
            no_memory = true;
            return nullptr;
        }
        append_tags(page, chain);
        i = close + 1;
    }
    return dict.release();
}

QLBDictTag* copy_tags(const QLBDictTag* t) noexcept {
    TagChain chain;
    for (; t != nullptr; t = t->next) {
        auto* c = static_cast<QLBDictTag*>(qeng_internal_calloc(1, sizeof(QLBDictTag)));
        if (c == nullptr) return nullptr;
        // The record joins the chain before its name and values are filled in, so each failure
        // return below frees it together with the earlier copies.
        if (chain.last == nullptr)
            chain.first.reset(c);
        else
            chain.last->next = c;
        chain.last = c;
        if (t->name != nullptr && (c->name = engine_strdup(t->name)) == nullptr) return nullptr;
        QLBDictValue** end = &c->values;
        for (const QLBDictValue* v = t->values; v != nullptr; v = v->next) {
            auto* cv = static_cast<QLBDictValue*>(qeng_internal_calloc(1, sizeof(QLBDictValue)));
            if (cv == nullptr) return nullptr;
            cv->value = v->value;
            *end = cv;
            end = &cv->next;
        }
    }
    return chain.first.release();
}

// Copies p and the pages after it, rebuilding the previous links; the first copy has none. Null
// stands for an empty input as well as for a lack of memory.
QLBDictPage* copy_pages(const QLBDictPage* p) noexcept {
    PagesPtr first;
    QLBDictPage* last = nullptr;
    for (; p != nullptr; p = p->next) {
        PagesPtr c = new_page(p->index);
        if (!c) return nullptr;
        // copy_tags also returns null for an empty list, so it is called only when there are tags;
        // a null result then means that memory ran out.
        if (p->tags != nullptr && (c->tags = copy_tags(p->tags)) == nullptr) return nullptr;
        QLBDictPage* raw = c.release();
        if (last == nullptr) {
            first.reset(raw);
        } else {
            last->next = raw;
            raw->previous = last;
        }
        last = raw;
    }
    return first.release();
}

// The tag list as written after a page's ";".
bool write_tags(const QLBDictTag* t, std::string& out) {
    for (; t != nullptr; t = t->next) {
        if (t->name == nullptr) return false;
        out += ' ';
        out += t->name;
        if (t->values == nullptr) continue;
        out += '(';
        for (const QLBDictValue* v = t->values; v != nullptr; v = v->next) {
            out += std::to_string(v->value);
            if (v->next != nullptr) out += ',';
        }
        out += ')';
    }
    return true;
}

// Appends a page such as "[1; red(1,5) blue]". The text is built apart from out, so a page without
// tags, or with a nameless tag, leaves out unchanged.
bool write_page(const QLBDictPage* p, std::string& out) {
    if (p == nullptr || p->tags == nullptr) return false;
    std::string text = "[" + std::to_string(p->index) + ";";
    if (!write_tags(p->tags, text)) return false;
    text += ']';
    out += text;
    return true;
}

char* to_engine(const std::string& s) { return engine_strndup(s.data(), s.size()); }

int count_tags(const QLBDictTag* t) {
    int n = 0;
    for (; t != nullptr; t = t->next) ++n;
    return n;
}

int count_values(const QLBDictValue* v) {
    int n = 0;
    for (; v != nullptr; v = v->next) ++n;
    return n;
}

// Compares names without regard to ASCII case; other bytes must be equal. Two nulls are equal, and
// null differs from an empty name.
bool iequal(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    for (; *a != 0 && *b != 0; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    // The loop stops at the end of the shorter name, so this is true only when both ended
    // together: "red" is not equal to "reds".
    return *a == *b;
}

bool has_value(const QLBDictValue* v, int32_t value) {
    for (; v != nullptr; v = v->next)
        if (v->value == value) return true;
    return false;
}

bool tag_matches(const QLBDictTag& query, const QLBDictTag& tag, int mode) {
    switch (mode) {
    case QLBDICT_MATCH_EXACT:
        // The order of values does not matter: a(1,5) matches a(5,1), but not a(1,5,7), whose
        // count differs.
        if (!iequal(query.name, tag.name) || count_values(query.values) != count_values(tag.values))
            return false;
        for (const QLBDictValue* v = query.values; v != nullptr; v = v->next)
            if (!has_value(tag.values, v->value)) return false;
        return true;
    case QLBDICT_MATCH_NAME:
        return iequal(query.name, tag.name);
    case QLBDICT_MATCH_RANGE: {
        if (!iequal(query.name, tag.name)) return false;
        if (query.values == nullptr) return true;
        // The first two query values are the bounds, in either order, and later ones are ignored:
        // a(10,3) accepts a tag a with some value from 3 to 10. One value is both bounds, and a
        // query without values has already matched by name alone.
        int32_t lo = query.values->value, hi = lo;
        if (query.values->next != nullptr) {
            hi = query.values->next->value;
            if (hi < lo) std::swap(lo, hi);
        }
        for (const QLBDictValue* v = tag.values; v != nullptr; v = v->next)
            if (v->value >= lo && v->value <= hi) return true;
        return false;
    }
    default:
        return true;
    }
}

// Returns the first page on which every query tag is matched by some tag. An empty query finds
// nothing rather than everything. The page stays in dict.
QLBDictPage* find(QLBDictPage* dict, int mode, const QLBDictTag* query) {
    if (query == nullptr) return nullptr;
    const int query_count = count_tags(query);
    for (QLBDictPage* p = dict; p != nullptr; p = p->next) {
        // Without this, a page with further tags beyond those in the query would count as an exact
        // match.
        if (mode == QLBDICT_MATCH_EXACT && count_tags(p->tags) != query_count) continue;
        bool all = true;
        for (const QLBDictTag* q = query; q != nullptr && all; q = q->next) {
            bool one = false;
            for (const QLBDictTag* t = p->tags; t != nullptr && !one; t = t->next) one = tag_matches(*q, *t, mode);
            all = one;
        }
        if (all) return p;
    }
    return nullptr;
}

// The target page identical to p (exact mode over p's written tag list), or null.
QLBDictPage* identical(QLBDictPage* target, const QLBDictPage* p, bool& ok) {
    std::string list;
    ok = true;
    if (!write_tags(p->tags, list)) return nullptr;
    TagChain query;
    if (!parse_tags(list, query)) {
        ok = false;
        return nullptr;
    }
    return find(target, QLBDICT_MATCH_EXACT, query.first.get());
}

// Relies on ascending order, with counter as the next index expected. Pages 1, 2 and 4 give 3,
// because counter has reached 3 when page 4 is met; pages 1 and 2 give 3, one past the end. A
// tagless page with a positive index counts as free, so the result may belong to a page still in
// the list.
int free_index(const QLBDictPage* dict) {
    int counter = 1;
    for (const QLBDictPage* p = dict; p != nullptr; p = p->next) {
        if (counter < p->index) return counter;
        if (p->tags == nullptr && p->index > 0) return p->index;
        if (counter < INT_MAX) ++counter;
    }
    return counter;
}

// map needs room for one entry per source page, since k counts pages in list order and no size is
// passed.
void note(QLBDictMapEntry* map, std::size_t k, int old_index, int new_index) {
    if (map == nullptr) return;
    map[k].oldIndex = old_index;
    map[k].newIndex = new_index;
}

// Replace (target_wins false) and combine (true) share the walk over a copy of source.
int merge(QLBDictPage** target, const QLBDictPage* source, QLBDictMapEntry* map, bool target_wins) {
    if (target == nullptr || source == nullptr) return 0;
    // The merge takes pages out of a copy, so source stays as it was and kept pages can be linked
    // into the target directly.
    PagesPtr copy(copy_pages(source));
    if (!copy) return 0;
    PagesPtr dropped;
    QLBDictPage* dict = *target;
    std::size_t k = 0;
    while (copy) {
        QLBDictPage* p = copy.release();
        // Takes the first page off the copy: p is both the list and the page to remove, so the
        // result is the remainder.
        QLBDictPage* rest = remove(p, p);
        copy.reset(rest);
        const int old_index = p->index;
        // Replace drops the target's page of this index before looking for an identical one. With
        // target [1;a][2;b] and source [1;b], page 1 goes, page 2 is found identical, the map says
        // 1 to 2, and [2;b] remains.
        if (!target_wins) {
            if (QLBDictPage* same_index = lookup(dict, old_index)) {
                dict = remove(dict, same_index);
                free_pages(same_index);
            }
        }
        bool keep = false;
        int new_index = 0;
        if (p->tags != nullptr) {
            bool ok = true;
            QLBDictPage* same = identical(dict, p, ok);
            if (!ok) {
                *target = dict;
                // p belongs to no owner at this point and is freed by hand. The target keeps the
                // pages merged so far, and the rest of the copy is freed by its owner.
                free_pages(p);
                return 0;
            }
            if (same != nullptr) {
                new_index = same->index;
            } else {
                // Combine moves the new page when its index is taken. With target [1;a] and source
                // [1;b], free_index gives 2, the map says 1 to 2, and the result is [1;a][2;b].
                if (target_wins && lookup(dict, p->index) != nullptr) {
                    p->index = free_index(dict);
                    // free_index may have returned the index of a tagless page, which must go so
                    // that the index is not there twice.
                    if (QLBDictPage* reused = lookup(dict, p->index)) {
                        dict = remove(dict, reused);
                        free_pages(reused);
                    }
                }
                new_index = p->index;
                keep = true;
            }
        }
        note(map, k++, old_index, new_index);
        if (keep) {
            dict = insert(dict, p);
        } else {
            // A page that is not kept, being tagless or identical to a target page, is held here
            // and freed when merge returns. A tagless page is mapped to 0.
            QLBDictPage* d = dropped.release();
            dropped.reset(insert(d, p));
        }
    }
    *target = dict;
    return 1;
}

}  // namespace
}  // namespace imgforge::qlbdict

using namespace imgforge;
using namespace imgforge::qlbdict;

extern "C" {

// The caller owns the returned list. Null covers null text, text without a page, and a lack of
// memory alike.
IMGFORGE_API QLBDict* QEngParseQLBDict(const char* text) {
    if (text == nullptr) return nullptr;
    return guard_or<QLBDict*>(nullptr, [&] {
        bool no_memory = false;
        return parse(text, no_memory);
    });
}

IMGFORGE_API char* QEngCollapseQLBDictPage(const QLBDictPage* page) {
    return guard_or<char*>(nullptr, [&]() -> char* {
        std::string out;
        if (!write_page(page, out)) return nullptr;
        return to_engine(out);
    });
}

IMGFORGE_API char* QEngCollapseQLBDict(const QLBDict* dict) {
    if (dict == nullptr) return nullptr;
    return guard_or<char*>(nullptr, [&]() -> char* {
        std::string out;
        for (const QLBDictPage* p = dict; p != nullptr; p = p->next) {
            std::string page;
            if (!write_page(p, page)) continue;  // a page without tags is left out
            if (out.size() + page.size() >= max_written) return nullptr;
            out += page;
        }
        return to_engine(out);
    });
}

IMGFORGE_API int QEngSizeOfQLBDict(const QLBDict* dict) {
    int n = 0;
    for (; dict != nullptr; dict = dict->next) ++n;
    return n;
}

IMGFORGE_API QLBDictPage* QEngLookupQLBDictPage(QLBDict* dict, int index) { return lookup(dict, index); }

IMGFORGE_API int QEngFindFreeQLBDictPage(const QLBDict* dict) { return free_index(dict); }

IMGFORGE_API QLBDict* QEngInsertQLBDictPage(QLBDict* dict, QLBDictPage* page) { return insert(dict, page); }

IMGFORGE_API QLBDict* QEngRemoveQLBDictPage(QLBDict* dict, QLBDictPage* page) { return remove(dict, page); }

IMGFORGE_API int QEngGetIndexQLBDictPage(const QLBDictPage* page) { return page != nullptr ? page->index : -1; }

IMGFORGE_API QLBDictPage* QEngFindQLBDictPage(QLBDict* dict, int mode, const char* tags) {
    if (tags == nullptr) return nullptr;
    return guard_or<QLBDictPage*>(nullptr, [&]() -> QLBDictPage* {
        TagChain query;
        if (!parse_tags(tags, query)) return nullptr;
        return find(dict, mode, query.first.get());
    });
}

// Mode 1 appends the parsed tags, mode 0 deletes tags by name, and other modes change nothing but
// still return 1. Text that yields no tag returns 0.
IMGFORGE_API int QEngModifyQLBDictPage(QLBDictPage* page, int mode, const char* tags) {
    if (page == nullptr || tags == nullptr) return 0;
    return guard_or(0, [&]() -> int {
        TagChain chain;
        if (!parse_tags(tags, chain) || !chain.first) return 0;
        if (mode == 1) {
            append_tags(page, chain);
        } else if (mode == 0) {
            QLBDictTag** at = &page->tags;
            while (*at != nullptr) {
                bool named = false;
                // Only names are compared, so a value list in the text has no effect: "a(1)"
                // deletes every tag named a, whatever its values.
                for (const QLBDictTag* q = chain.first.get(); q != nullptr && !named; q = q->next)
                    named = iequal(q->name, (*at)->name);
                if (!named) {
                    at = &(*at)->next;
                    continue;
                }
                // at stays where it is after the unlinking, so the tag that followed is tested
                // next. Clearing next is needed because free_tags would otherwise free the rest of
                // the page's tags too.
                QLBDictTag* gone = *at;
                *at = gone->next;
                gone->next = nullptr;
                free_tags(gone);
            }
        }
        return 1;
    });
}

// Renumbers pages in list order without moving or deleting them. Pages 3, 5 and 9, where 5 has no
// tags, become 1, 0 and 2, and the map records each pair.
IMGFORGE_API int QEngCompactQLBDict(QLBDict** dict, QLBDictMapEntry* map) {
    if (dict == nullptr) return 0;
    int counter = 1;
    std::size_t k = 0;
    for (QLBDictPage* p = *dict; p != nullptr; p = p->next) {
        const int old_index = p->index;
        p->index = p->tags != nullptr ? counter++ : 0;
        note(map, k++, old_index, p->index);
    }
    return 1;
}

IMGFORGE_API int QEngReplaceQLBDict(QLBDict** target, const QLBDict* source, QLBDictMapEntry* map) {
    return guard_or(0, [&] { return merge(target, source, map, false); });
}

IMGFORGE_API int QEngCombineQLBDict(QLBDict** target, const QLBDict* source, QLBDictMapEntry* map) {
    return guard_or(0, [&] { return merge(target, source, map, true); });
}

// Copies the page and those after it; the caller owns the result and frees it with
// QLBDictFreePages.
IMGFORGE_API QLBDictPage* QLBDictCopyPages(const QLBDictPage* page) { return copy_pages(page); }

IMGFORGE_API void QLBDictFreePages(QLBDictPage* page) { free_pages(page); }

}  // extern "C"
