// Tag sets of image headers (QEngGetHeaderTags and family): per-channel tables of tag
// words, mapping values and descriptions for all 256 byte values, built from a header's
// "OmegaSegmentation" fields or its hints dictionary, with the mapping texts that fill
// them and the queries over them.
//
// Every per-pixel question is then one lookup. A set holds a counted reference to the
// definitions it resolved its names over: the descriptions and, unless it parsed its own,
// the mapping list it points at live in them.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "flow/tags.h"
#include "qeng_messages.h"
#include "qeng_qlbdict.h"

namespace imgforge::tags {

// Each next pointer is read before its node is freed, since the node can't be touched afterwards.
// A null list does nothing, which lets sets without mappings pass through here.
void free_mappings(QEngTagMapping* list) noexcept {
    while (list != nullptr) {
        QEngTagMapping* next = list->next;
        qeng_internal_free(list);
        list = next;
    }
}

namespace {

constexpr int table_size = 256;

// The smart pointer holds only the head, so its deleter has to walk the chain; deleting the head
// alone would leak the records behind it.
struct MappingsFree {
    void operator()(QEngTagMapping* m) const noexcept { free_mappings(m); }
};
using MappingsPtr = std::unique_ptr<QEngTagMapping, MappingsFree>;

// The record comes back zeroed: no next, no terms and a defaultValue of 0, not -1. Whoever makes a
// record the head of a list must therefore set defaultValue itself. The expression is cut to
// text_max characters before the terminator is written, so the text needs no terminator of its
// own. Null means memory ran out.
QEngTagMapping* new_mapping(int value, std::string_view expr) {
    auto* m = static_cast<QEngTagMapping*>(qeng_internal_calloc(1, sizeof(QEngTagMapping)));
    if (m == nullptr) return nullptr;
    m->mapValue = value;
    expr = expr.substr(0, text_max);
    std::memcpy(m->expression, expr.data(), expr.size());
    m->expression[expr.size()] = '\0';
    return m;
}

// The cast to unsigned char matters: isspace is undefined for negative values, which a plain char
// above 127 can become.
std::string_view trim_right(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A parsed mapping text, or nothing when memory ran out. An "else" line sets the default
// wherever it stands; a text of nothing but "else" becomes one record without terms, which
// gives every tagged byte that same default.
struct ParsedMap {
    MappingsPtr list;
    bool ok = true;
};

// Reads label and value tokens in turn. A key token sets the label, the next value token completes
// the record, and a value without a waiting label is skipped. Records keep the order of the text,
// which map_word depends on when several match. Of several "else" lines the last one sets the
// default. The terms store plain bits and masks, so the finished list doesn't need defs to stay
// alive.
ParsedMap parse_map(const QEngTagFamily* defs, std::string_view text) {
    ParsedMap out;
    QEngTagMapping* last = nullptr;
    int default_value = -1;
    bool have_else = false;
    bool pending = false;  // a label was read and its record waits for its value
    int label = 0;
    StringSource in(text);
    std::string token;
    // Keeps last at the tail, so adding a record doesn't walk the list. The head belongs to
    // out.list from the first append, which frees the whole chain if a later allocation fails.
    auto append = [&](QEngTagMapping* m) {
        if (last == nullptr)
            out.list.reset(m);
        else
            last->next = m;
        last = m;
    };
    for (;;) {
        const int kind = textdata::read_token(in, token, false);
        // An error token ends the text just as its end does: the records read so far are kept and
        // ok stays true.
        if (kind == QENG_UCM_END || kind == QENG_UCM_ERROR) break;
        if (token.size() > word_max) token.resize(word_max);
        if (kind == QENG_UCM_KEY) {
            label = static_cast<int>(leading_decimal(token));
            pending = true;
            continue;
        }
        if ((kind != QENG_UCM_VALUE && kind != QENG_UCM_STRING && kind != QENG_UCM_ASSIGN) || !pending) continue;
        pending = false;
        // Only the first word of the value counts. Leading blanks are dropped and everything from
        // the next blank on is ignored.
        std::string_view expr = token;
        std::size_t i = 0;
        while (i < expr.size() && std::isspace(static_cast<unsigned char>(expr[i]))) ++i;
        expr.remove_prefix(i);
        std::size_t end = 0;
        while (end < expr.size() && !std::isspace(static_cast<unsigned char>(expr[end]))) ++end;
        expr = expr.substr(0, end);
        if (same_name(expr, "else")) {
            default_value = label;
            have_else = true;
            continue;
        }
        QEngTagMapping* m = new_mapping(label, expr);
        if (m == nullptr) {
            out.ok = false;
            return out;
        }
        append(m);
        // The terms are read from the stored, possibly shortened expression, not from the token,
        // so the names and the record's text agree.
        const std::string_view e(m->expression);
        // Splits at each plus sign. For "A.x+B.y" the first pass finds the sign at 3 and resolves
        // "A.x", then at becomes 4 and the last pass resolves "B.y". A name that doesn't resolve
        // adds no term, so a record whose names all fail ends with termCount 0, which map_word
        // treats as a loose match. Names past QENG_TAG_MAX_TERMS are dropped.
        for (std::size_t at = 0; at <= e.size() && m->termCount < QENG_TAG_MAX_TERMS;) {
            const std::size_t plus = e.find('+', at);
            const std::string_view name = e.substr(at, plus == std::string_view::npos ? plus : plus - at);
            const Resolved r = resolve_name(defs, name);
            if (r.found) m->terms[m->termCount++] = QEngTagTerm{r.bits, r.mask};
            if (plus == std::string_view::npos) break;
            at = plus + 1;
        }
    }
    if (!out.list && have_else) {
        QEngTagMapping* m = new_mapping(default_value, "else");
        if (m == nullptr) {
            out.ok = false;
            return out;
        }
        append(m);
    }
    // The default is stored on the head record alone, where default_of looks for it. Without an
    // "else" line it is -1.
    if (out.list) out.list->defaultValue = default_value;
    return out;
}

// ---- Sets ------------------------------------------------------------------------------

QEngHeaderTags* copy_method(const QEngHeaderTags* self);
void free_method(QEngHeaderTags* self);

// Also runs on half-built sets, because new_set hands out zeroed memory and the counts and flags
// in it describe what has been added so far. Only the description arrays are freed per channel;
// their strings belong to ownedStrings or to the definitions. A mapping list that isn't owned is
// left alone, as it goes with the definitions.
void free_set(QEngHeaderTags* t) noexcept {
    if (t == nullptr) return;
    for (int c = 0; c < channels; ++c) {
        qeng_internal_free(t->tagWords[c]);
        qeng_internal_free(t->mappingTable[c]);
        qeng_internal_free(static_cast<void*>(t->descriptions[c]));
    }
    for (int i = 0; i < t->ownedCount; ++i) qeng_internal_free(t->ownedStrings[i]);
    qeng_internal_free(t->ownedStrings);
    if (t->ownsMappings) free_mappings(t->mappings);
    release(static_cast<Defs*>(t->definitions));
    qeng_internal_free(t);
}

// Lets the builders return early at any failed allocation: the set, its tables and its definitions
// reference go together.
struct SetFree {
    void operator()(QEngHeaderTags* t) const noexcept { free_set(t); }
};
using SetPtr = std::unique_ptr<QEngHeaderTags, SetFree>;

// Takes over the caller's reference to defs whatever happens: on failure it is released here, on
// success free_set releases it. A caller must not release defs after this call.
SetPtr new_set(Defs* defs) {
    SetPtr t(static_cast<QEngHeaderTags*>(qeng_internal_calloc(1, sizeof(QEngHeaderTags))));
    if (!t) {
        release(defs);
        return t;
    }
    t->copy = copy_method;
    t->free = free_method;
    t->definitions = defs;  // the set's reference from here on
    return t;
}

// The memory comes from malloc and holds garbage until filled, so the fill value is what untouched
// entries will read as later. Null means memory ran out.
template <class T>
T* new_table(T fill) {
    auto* p = static_cast<T*>(qeng_internal_malloc(sizeof(T) * table_size));
    if (p != nullptr) std::fill(p, p + table_size, fill);
    return p;
}

// Keeps a copy of text among the set's owned strings; null when memory runs out.
const char* own_string(QEngHeaderTags& t, std::string_view text) {
    // The text is a view that may lack a terminator, so it is copied by length.
    char* copy = engine_strndup(text.data(), text.size());
    if (copy == nullptr) return nullptr;
    auto* grown = static_cast<char**>(
        qeng_internal_realloc(t.ownedStrings, sizeof(char*) * (static_cast<std::size_t>(t.ownedCount) + 1)));
    // A failed realloc leaves the old array valid and still held by the set, so only the new copy
    // has to be freed here. Assigning the result directly to ownedStrings would lose the strings
    // already there.
    if (grown == nullptr) {
        qeng_internal_free(copy);
        return nullptr;
    }
    t.ownedStrings = grown;
    t.ownedStrings[t.ownedCount++] = copy;
    return copy;
}

// An empty list has no head to carry a default, so -1 stands in, the same value parse_map uses
// when no "else" line was given.
int default_of(const QEngTagMapping* list) { return list != nullptr ? list->defaultValue : -1; }

// The mapping value of one tag word: the first exact match, else the first partial one,
// else the default. A tag term holds when its family's field holds that tag, a family
// term when the field holds any tag; each term that holds accounts for its field, and a
// record is exact when no field of the word is left. Only records that ask for a family
// alone, or for nothing, match partially: a record of tags must account for every field.
int map_word(const QEngTagMapping* list, uint32_t w, int fallback) {
    bool partial = false;
    int value = fallback;
    // Take w = 0x0201 with fields 0x00FF and 0xFF00. A record with the single term 0x0001 in
    // 0x00FF holds but leaves d = 0x0200, and as it names a tag it is passed over. A family term
    // on 0xFF00 leaves 0x0001 and is loose, so its value is kept for now. A record with both tags
    // 0x0001 and 0x0200 leaves 0 and wins, even if it comes last.
    for (const QEngTagMapping* m = list; m != nullptr; m = m->next) {
        uint32_t d = w;
        bool holds = true, loose = m->termCount == 0;
        for (int k = 0; k < m->termCount && holds; ++k) {
            const QEngTagTerm& term = m->terms[k];
            if (term.valueBits == 0) loose = true;
            holds = term.valueBits != 0 ? (d & term.placedMask) == term.valueBits : (d & term.placedMask) != 0;
            // Clearing the field means that a second term on the same field of one record fails,
            // because nothing is left there for it to match.
            if (holds) d &= ~term.placedMask;
        }
        if (!holds) continue;
        if (d == 0) return m->mapValue;
        if (loose && !partial) {
            partial = true;
            value = m->mapValue;
        }
    }
    return value;
}

// Needs t.mappings and the finished tag words. Bytes with a zero word are skipped and keep the
// default their table was created with.
void fill_mappings(QEngHeaderTags& t) {
    const int fallback = default_of(t.mappings);
    for (int c = 0; c <= t.highestChannel && c < channels; ++c) {
        if (t.tagWords[c] == nullptr || t.mappingTable[c] == nullptr) continue;
        for (int v = 0; v < table_size; ++v)
            if (t.tagWords[c][v] != 0) t.mappingTable[c][v] = map_word(t.mappings, t.tagWords[c][v], fallback);
    }
}

// Channel tables from the "OmegaSegmentation" fields in order. False when memory runs out.
bool build_tables(QEngHeaderTags& t, const QEngUserCMData* section) {
    const QEngTagFamily* defs = families(static_cast<Defs*>(t.definitions));
    const int fallback = default_of(t.mappings);
    int highest = 0;
    for (const QEngUserCMData* field = section->child; field != nullptr; field = field->next) {
        if (field->kind != QENG_UCM_KIND_KEY || field->text == nullptr) continue;
        // The field text is read by its length and cut to text_max; the string copy supplies the
        // terminator the messages below need.
        const std::string key(std::string_view(field->text, static_cast<std::size_t>(field->length)).substr(0, text_max));
        const auto k = parse_key(key);
        if (!k) {
            QEngError("Bad Segmentation Tag format: <%s>\n", key.c_str());
            return true;  // the tables so far stay; no mapping is filled
        }
        if (k->value == 0) {
            QEngError("Warning: header contains tags with <0> value,\n");
            QEngError("         may lead to possible conflicts: <%s>\n", key.c_str());
        }
        highest = std::max(highest, k->channel);
        const int c = k->channel;
        // The first field of a channel creates its three tables together. A null tagWords entry is
        // also how other code tells an unused channel.
        if (t.tagWords[c] == nullptr) {
            t.tagWords[c] = new_table<uint32_t>(0);
            t.descriptions[c] = new_table<const char*>(nullptr);
            t.mappingTable[c] = new_table<int>(fallback);
            t.usedBits[c] = 0;
            if (t.tagWords[c] == nullptr || t.descriptions[c] == nullptr || t.mappingTable[c] == nullptr) return false;
        }
        // The value holds a tag expression and, after it, an optional description. Each next_word
        // call continues where the previous one stopped. A description given here takes precedence
        // over the one from the definitions and is owned by the set.
        std::string_view value = field_value(field);
        const auto expr = next_word(value, word_max);
        const Resolved r = expr ? resolve_expr(defs, *expr) : Resolved{};
        const char* description = r.description;
        if (const auto given = next_word(value, word_max)) {
            description = own_string(t, *given);
            if (description == nullptr) return false;
        }
        // The bits the key covers: start 2 and width 3 give 7 << 2 = 0x1C, bits 2 to 4.
        const uint32_t run = ((1u << k->width) - 1u) << k->start;
        const uint32_t claimed = t.usedBits[c] & run;
        // Several fields may share one run of bits, each with a different value, so claiming
        // exactly the same wide run again is no conflict. After bits 0-2 (0x07) are claimed,
        // another field on 0-2 passes, while bits 2-3 (0x0C) overlap only in 0x04 and draw the
        // warning. A single bit warns as soon as it is claimed twice. The warning doesn't stop the
        // field from being applied.
        const bool conflict = k->width == 1 ? claimed != 0 : claimed != 0 && claimed != run;
        if (conflict)
            QEngError("Warning: possible bit conflict in tag identification of bits <%d-%d> of Omega channel <%d>\n",
                      k->start, k->start + k->width - 1, c);
        // The bits are claimed before the value is checked, so a field with a value too large for
        // its run still counts in later conflict checks.
        t.usedBits[c] |= run;
        // A value wider than its run matches no byte; shifting it could wrap into the run.
        if (k->value > (1 << k->width) - 1) continue;
        // With start 2, width 3 and value 5 this is 0x14. The loop then accepts the 32 bytes whose
        // bits 2 to 4 equal 5, such as 0x14, 0x15 and 0x34, whatever their other bits are.
        const uint32_t wanted = static_cast<uint32_t>(k->value) << k->start;
        for (uint32_t v = 0; v < table_size; ++v) {
            if ((v & run) != wanted) continue;
            // Words are combined, so one byte can carry tags from fields on different bits.
            // Descriptions are replaced instead: the last field that matches a byte decides.
            t.tagWords[c][v] |= r.bits;
            t.descriptions[c][v] = description;
        }
    }
    t.highestChannel = highest;
    fill_mappings(t);
    return true;
}

// A set over defs (a reference the set takes over; null: those in force).
SetPtr omega_set(const QEngUserCMData* section, const char* map, bool& no_memory, Defs* defs_ref = nullptr) {
    no_memory = false;
    SetPtr t = new_set(defs_ref != nullptr ? defs_ref : acquire_in_force(false));
    if (!t) {
        no_memory = true;
        return t;
    }
    // From here the set holds the reference, so the error returns below need no release of their
    // own.
    Defs* defs = static_cast<Defs*>(t->definitions);
    if (map != nullptr) {
        ParsedMap parsed = parse_map(families(defs), map);
        if (!parsed.ok) {
            no_memory = true;
            return SetPtr{};
        }
        // The list leaves the smart pointer and the flag makes the set free it; the two belong
        // together. A text without records gives a null list, and every entry then gets the
        // default -1.
        t->mappings = parsed.list.release();
        t->ownsMappings = 1;
    } else if (defs != nullptr && families(defs) != nullptr) {
        // This list lives in the definitions, so ownsMappings stays 0. Setting it would make
        // free_set free records that the definitions still hold.
        t->mappings = mappings_or_noop(defs);
        if (t->mappings == nullptr) {
            no_memory = true;
            return SetPtr{};
        }
    } else {
        t->mappings = QEngNoopTagMapping();
        t->ownsMappings = 1;
        if (t->mappings == nullptr) {
            no_memory = true;
            return SetPtr{};
        }
    }
    if (!build_tables(*t, section)) {
        no_memory = true;
        return SetPtr{};
    }
    return t;
}

// The hints-based set: channel 0's mapping entries taken page by page by the lines of map.
SetPtr hints_set(QEHdr* hdr, const char* map) {
    const char* text = QEHdrGetHeaderParam(hdr, "QLBHints", "dictionary");
    if (text == nullptr) return SetPtr{};
    QLBDict* dict = QEngParseQLBDict(text);
    if (dict == nullptr) return SetPtr{};
    struct DictFree {
        void operator()(QLBDictPage* p) const noexcept { QLBDictFreePages(p); }
    };
    // Every page is in exactly one of the two lists, so each is freed once, whichever way the
    // function ends.
    std::unique_ptr<QLBDictPage, DictFree> remaining(dict), taken;
    SetPtr t = new_set(acquire_in_force(false));
    if (!t) return t;
    t->highestChannel = 0;
    t->tagWords[0] = new_table<uint32_t>(0);
    t->mappingTable[0] = new_table<int>(-1);
    if (t->tagWords[0] == nullptr || t->mappingTable[0] == nullptr) return SetPtr{};
    if (map == nullptr) return t;
    int current = -1, default_value = -1;
    StringSource in(map);
    std::string token;
    for (;;) {
        const int kind = textdata::read_token(in, token, false);
        if (kind == QENG_UCM_END || kind == QENG_UCM_ERROR) break;
        if (token.size() > word_max) token.resize(word_max);
        if (kind == QENG_UCM_KEY) {
            current = static_cast<int>(leading_decimal(token));
            continue;
        }
        if (kind != QENG_UCM_VALUE && kind != QENG_UCM_STRING && kind != QENG_UCM_ASSIGN) continue;
        // Unlike parse_map, the whole value is the query: only blanks at its end are removed, and
        // inner ones are kept.
        const std::string query(trim_right(token));
        if (same_name(query, "else")) {
            default_value = current;
        } else {
            // Each page goes to the first line that matches it.
            while (QLBDictPage* page = QEngFindQLBDictPage(remaining.get(), QLBDICT_MATCH_RANGE, query.c_str())) {
                const int i = QEngGetIndexQLBDictPage(page);
                // The page's index selects the byte value. A page outside 0 to 255 is still moved
                // to taken below, or the search would find it again without end.
                if (i >= 0 && i < table_size) t->mappingTable[0][i] = current;
                // The old head must be released before the reset. Otherwise reset would free a
                // list whose pages are still linked into the new one.
                remaining.reset(QEngRemoveQLBDictPage(remaining.release(), page));
                taken.reset(QEngInsertQLBDictPage(taken.release(), page));
            }
        }
        // A label serves one value. A value without its own label stores -1, which the default may
        // replace below.
        current = -1;
    }
    if (default_value != -1)
        for (int v = 0; v < table_size; ++v)
            if (t->mappingTable[0][v] == -1) t->mappingTable[0][v] = default_value;
    return t;
}

QEngHeaderTags* get_header_tags(QEHdr* hdr, const char* map) {
    // Hints win over the "OmegaSegmentation" fields. When no hints set results, whatever the
    // reason, the header's fields are tried next.
    if (SetPtr hints = hints_set(hdr, map)) return hints.release();
    // A header's own definitions serve its set even when another thread replaces them
    // in force at once; otherwise the default ones are read when none are in force.
    Defs* own = replace_from_header(hdr);
    Defs* defs = own != nullptr ? own : acquire_in_force(true);
    const QEngUserCMData* section = find_section(hdr, omega_section);
    // No set will take over the reference on this path, so it has to be released here.
    if (section == nullptr) {
        release(defs);
        return nullptr;
    }
    bool no_memory = false;
    return omega_set(section, map, no_memory, defs).release();
}

QEngHeaderTags* copy_set(const QEngHeaderTags* from) {
    if (from == nullptr) return nullptr;
    // The copy takes its own reference to the same definitions. Descriptions and mappings that
    // live in them can thus be shared by pointer and outlast the source set.
    SetPtr t = new_set(retain(static_cast<Defs*>(from->definitions)));
    if (!t) return nullptr;
    t->highestChannel = from->highestChannel;
    // The strings are duplicated in the same order, so index i means the same string in both sets;
    // the description step below relies on that.
    for (int i = 0; i < from->ownedCount; ++i)
        if (own_string(*t, from->ownedStrings[i]) == nullptr) return nullptr;
    // An owned list goes away with its set, so the copy needs records of its own. A list held by
    // the definitions is shared instead, and ownsMappings then stays 0.
    if (from->ownsMappings) {
        QEngTagMapping* last = nullptr;
        for (const QEngTagMapping* m = from->mappings; m != nullptr; m = m->next) {
            auto* c = static_cast<QEngTagMapping*>(qeng_internal_malloc(sizeof(QEngTagMapping)));
            if (c == nullptr) return nullptr;
            *c = *m;
            c->next = nullptr;
            (last != nullptr ? last->next : t->mappings) = c;
            last = c;
        }
        t->ownsMappings = 1;
    } else {
        t->mappings = from->mappings;
    }
    // Only tables present in the source are created, so an unused channel stays null in the copy
    // and QEngGetOmegaTagParts reports the same channels for both.
    for (int c = 0; c < channels; ++c) {
        t->usedBits[c] = from->usedBits[c];
        if (from->tagWords[c] != nullptr) {
            if ((t->tagWords[c] = new_table<uint32_t>(0)) == nullptr) return nullptr;
            std::copy(from->tagWords[c], from->tagWords[c] + table_size, t->tagWords[c]);
        }
        if (from->mappingTable[c] != nullptr) {
            if ((t->mappingTable[c] = new_table<int>(0)) == nullptr) return nullptr;
            std::copy(from->mappingTable[c], from->mappingTable[c] + table_size, t->mappingTable[c]);
        }
        if (from->descriptions[c] != nullptr) {
            if ((t->descriptions[c] = new_table<const char*>(nullptr)) == nullptr) return nullptr;
            for (int v = 0; v < table_size; ++v) {
                // Addresses are compared, not texts. A pointer that matches no owned string comes
                // from the definitions or is null, and is kept as it is.
                const char* d = from->descriptions[c][v];
                // A description the set owns points at the copy's own duplicate.
                for (int i = 0; i < from->ownedCount; ++i)
                    if (d == from->ownedStrings[i]) d = t->ownedStrings[i];
                t->descriptions[c][v] = d;
            }
        }
    }
    return t.release();
}

// Goes through the exported function, so a call by way of the set's method pointer runs under the
// same guard_or as a direct call.
QEngHeaderTags* copy_method(const QEngHeaderTags* self) { return QEngCopyHeaderTags(self); }
void free_method(QEngHeaderTags* self) { free_set(self); }

const QEngTagFamily* set_families(const QEngHeaderTags* t) {
    return families(static_cast<const Defs*>(t->definitions));
}

// Copies names into the n slots (the rest cleared); returns the number copied, or the
// count alone when there are no slots.
template <class Next>
int copy_names(char** names, int n, int count, Next&& name_at) {
    if (names == nullptr || n <= 0) return count;
    int copied = 0;
    for (int i = 0; i < n; ++i) {
        names[i] = nullptr;
        if (i < count) {
            names[i] = engine_strdup(name_at(i));
            if (names[i] != nullptr) ++copied;
        }
    }
    return copied;
}

void clear_names(char** names, int n) {
    if (names == nullptr) return;
    for (int i = 0; i < n; ++i) names[i] = nullptr;
}

// The "OmegaSegmentation" field whose value names family and tag; the last such.
const QEngUserCMData* tag_use(QEHdr* hdr, const char* family, const char* tag) {
    if (hdr == nullptr || family == nullptr || tag == nullptr) return nullptr;
    const QEngUserCMData* section = find_section(hdr, omega_section);
    if (section == nullptr) return nullptr;
    Defs* defs = acquire_in_force(false);
    const QEngUserCMData* found = nullptr;
    for (const QEngUserCMData* field = section->child; field != nullptr; field = field->next) {
        if (field->kind != QENG_UCM_KIND_KEY) continue;
        std::string_view value = field_value(field);
        const auto word = next_word(value, word_max);
        if (!word) continue;
        std::string family_part, tag_part;
        // A dotted word is split at its first dot and needs no definitions. An undotted one is
        // looked up in the definitions in force to learn its family; if none is found, the field
        // is passed over.
        const std::size_t dot = word->find('.');
        if (dot != std::string::npos) {
            family_part = word->substr(0, dot);
            tag_part = word->substr(dot + 1);
        } else if (const QEngTagFamily* f = find_family(families(defs), *word)) {
            family_part = f->name;
            tag_part = *word;
        } else {
            continue;
        }
        if (family_part == family && tag_part == tag) found = field;
    }
    release(defs);
    return found;
}

}  // namespace
}  // namespace imgforge::tags

using namespace imgforge;
using namespace imgforge::tags;

extern "C" {

IMGFORGE_API QEngHeaderTags* QEngGetHeaderTags(QEHdr* hdr, const char* map) {
    return guard_or<QEngHeaderTags*>(nullptr, [&] { return get_header_tags(hdr, map); });
}

IMGFORGE_API QEngHeaderTags* QEngLoadQLBHintsFromHdr(QEHdr* hdr, const char* map) {
    return guard_or<QEngHeaderTags*>(nullptr, [&] { return hints_set(hdr, map).release(); });
}

// Unlike QEngGetHeaderTags, this ignores the hints dictionary and any definitions the header
// carries, and resolves names over those already in force.
IMGFORGE_API QEngHeaderTags* QEngNewHeaderTags(QEHdr* hdr, const char* map) {
    return guard_or<QEngHeaderTags*>(nullptr, [&]() -> QEngHeaderTags* {
        const QEngUserCMData* section = find_section(hdr, omega_section);
        if (section == nullptr) return nullptr;
        bool no_memory = false;
        return omega_set(section, map, no_memory).release();
    });
}

IMGFORGE_API QEngHeaderTags* QEngCopyHeaderTags(const QEngHeaderTags* tags) {
    return guard_or<QEngHeaderTags*>(nullptr, [&] { return copy_set(tags); });
}

IMGFORGE_API void QEngReleaseHeaderTags(QEngHeaderTags* tags) { free_set(tags); }

IMGFORGE_API void QEngFreeHeaderTagsMethod(QEngHeaderTags* tags) { free_set(tags); }

// The result counts every channel with tag words, even those beyond the n flags. With channels 0
// and 3 in use and n = 2, flags become 1 and 0, first is 0 and the result is 2. Each output may be
// null.
IMGFORGE_API int QEngGetOmegaTagParts(const QEngHeaderTags* tags, int* flags, int n, int* first) {
    if (flags != nullptr)
        for (int i = 0; i < n; ++i) flags[i] = 0;
    if (first != nullptr) *first = -1;
    if (tags == nullptr) return 0;
    int count = 0;
    for (int c = 0; c < channels; ++c) {
        if (tags->tagWords[c] == nullptr) continue;
        ++count;
        if (flags != nullptr && c < n) flags[c] = 1;
        if (first != nullptr && *first < 0) *first = c;
    }
    return count;
}

// Calling with null names or n of 0 returns the number of families, which lets a caller size its
// array first. The vector gives copy_names access by index to what is a linked list.
IMGFORGE_API int QEngGetOmegaTagFamily(const QEngHeaderTags* tags, char** names, int n) {
    if (tags == nullptr) {
        clear_names(names, n);
        return 0;
    }
    return guard_or(0, [&] {
        std::vector<const QEngTagFamily*> list;
        for (const QEngTagFamily* f = set_families(tags); f != nullptr; f = f->next) list.push_back(f);
        return copy_names(names, n, static_cast<int>(list.size()), [&](int i) { return list[static_cast<std::size_t>(i)]->name; });
    });
}

// The family name must match exactly, including case. An unknown family clears the slots and
// returns 0, the same result as for a family without tags.
IMGFORGE_API int QEngGetOmegaTagNames(const QEngHeaderTags* tags, const char* family, char** names, int n) {
    if (tags == nullptr || family == nullptr) {
        clear_names(names, n);
        return 0;
    }
    return guard_or(0, [&] {
        const QEngTagFamily* found = nullptr;
        for (const QEngTagFamily* f = set_families(tags); f != nullptr && found == nullptr; f = f->next)
            if (f->name != nullptr && std::strcmp(f->name, family) == 0) found = f;
        if (found == nullptr) {
            clear_names(names, n);
            return 0;
        }
        return copy_names(names, n, found->tagCount, [&](int i) { return found->tags[i].name; });
    });
}

// The slots are nulled after freeing, so the caller's array keeps no dangling pointers. The array
// itself stays with the caller.
IMGFORGE_API void QEngReleaseTagFamily(char** names, int n) {
    if (names == nullptr) return;
    for (int i = 0; i < n; ++i) {
        qeng_internal_free(names[i]);
        names[i] = nullptr;
    }
}

IMGFORGE_API void QEngReleaseTagNames(char** names, int n) { QEngReleaseTagFamily(names, n); }

IMGFORGE_API int QEngGetOmegaTagMap(const QEngHeaderTags*, const char*, const char*) { return 0; }

IMGFORGE_API QEngUserCMData* QEngOmegeGetHeaderTagUse(QEHdr* hdr, const char* family, const char* tag) {
    return guard_or<QEngUserCMData*>(nullptr, [&] { return const_cast<QEngUserCMData*>(tag_use(hdr, family, tag)); });
}

IMGFORGE_API void QEngGetOmegaTagUsage(QEHdr* hdr, const char* family, const char* tag, int* channel, int* start,
                                       int* width, int* value) {
    // All outputs are set to -1 first, so each early return below leaves "not found" in them.
    // QEngTagNameToMaskID depends on this.
    for (int* out : {channel, start, width, value})
        if (out != nullptr) *out = -1;
    guard_or(0, [&] {
        const QEngUserCMData* field = tag_use(hdr, family, tag);
        if (field == nullptr || field->text == nullptr) return 0;
        const auto k = parse_key(std::string_view(field->text, static_cast<std::size_t>(field->length)));
        if (!k) return 0;
        store_key(*k, channel, start, width, value);
        return 1;
    });
}

IMGFORGE_API void QEngTagNameToMaskID(QEHdr* hdr, const char* family, const char* tag, unsigned char* keep,
                                      unsigned char* id) {
    int channel = -1, start = -1, width = -1, value = -1;
    QEngGetOmegaTagUsage(hdr, family, tag, &channel, &start, &width, &value);
    // One output still at -1 means the tag has no usable field, and both results then become 0.
    const bool found = channel >= 0 && start >= 0 && width >= 0 && value >= 0;
    const unsigned run = found ? ((1u << width) - 1u) << start : 0;
    // For start 2, width 3 and value 5, run is 0x1C, keep is 0xE3 and id is 0x14: keep selects the
    // bits outside the tag's run, id holds the tag's value in place.
    if (keep != nullptr) *keep = found ? static_cast<unsigned char>(~run & 0xFFu) : 0;
    if (id != nullptr) *id = found ? static_cast<unsigned char>((static_cast<unsigned>(value) << start) & 0xFFu) : 0;
}

// The caller owns the list and frees it with QEngFreeTagMappings. Null can mean a null text, a
// text without records or lack of memory.
IMGFORGE_API QEngTagMapping* QEngParseTagMap(const char* map) {
    if (map == nullptr) return nullptr;
    return guard_or<QEngTagMapping*>(nullptr, [&]() -> QEngTagMapping* {
        Defs* defs = acquire_in_force(false);
        ParsedMap parsed = parse_map(families(defs), map);
        release(defs);
        return parsed.ok ? parsed.list.release() : nullptr;
    });
}

IMGFORGE_API void QEngFreeTagMappings(QEngTagMapping* list) { free_mappings(list); }

// With no terms, the record matches every tagged word loosely, so map_word gives 0 for tagged
// bytes, while untagged ones keep the default -1. The caller owns the record.
IMGFORGE_API QEngTagMapping* QEngNoopTagMapping(void) {
    QEngTagMapping* m = new_mapping(0, "noop");
    if (m != nullptr) m->defaultValue = -1;
    return m;
}

}  // extern "C"
