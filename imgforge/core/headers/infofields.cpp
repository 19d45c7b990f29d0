// Info fields: the records that describe the typed result fields of analysis operations,
// their specifier texts, field lists and their transfer to and from the "Info" section of
// a header structure's rest. Exports the QEng*InfoField* family.
#include <cstring>
#include <string>

#include "core/checked.h"
#include "core/memory.h"
#include "qeng_hdr.h"
#include "qeng_infofield.h"
#include "qeng_strings.h"

namespace imgforge {
namespace {

// No analysis record has more fields; the bound keeps a hostile header's look-ups finite.
constexpr int max_fields = 65536;

// Byte size of one element. The 0 for an unknown letter doubles as the validity test in parse_list
// and QEngAddInfoField. The other sizes must equal sizeof(T) in get_value and set_value, which
// step through the record by that type.
int type_size(char type) {
    switch (type) {
    case 'i': return 4;
    case 'f': return 8;
    case 'c': return 1;
    default: return 0;
    }
}

// The methods take the smart head (the field's first member), so that QEngFreeSmartArray
// calls them through their own type.
void free_field(QEngSmartObject* self) {
    if (self == nullptr) return;
    auto* f = reinterpret_cast<QEngInfoField*>(self);
    qeng_internal_free(f->name);
    qeng_internal_free(f);
}

void free_field(QEngInfoField* f) { free_field(reinterpret_cast<QEngSmartObject*>(f)); }

// Declared ahead because copy_field builds its copy with new_field, while new_field stores
// copy_field in the head.
QEngInfoField* new_field(const char* name, char type, int count);

// The copy gets its own name string. new_field derives the size again but leaves the offset 0, so
// the offset is carried over by hand and the copy still addresses the same bytes of a record.
QEngSmartObject* copy_field(const QEngSmartObject* self) {
    if (self == nullptr) return nullptr;
    const auto* f = reinterpret_cast<const QEngInfoField*>(self);
    QEngInfoField* c = new_field(f->name, f->type, f->count);
    if (c != nullptr) c->offset = f->offset;
    return reinterpret_cast<QEngSmartObject*>(c);
}

// A field with its size; null when memory runs out or the size passes INT_MAX.
QEngInfoField* new_field(const char* name, char type, int count) {
    // Multiplies in 64 bits with INT_MAX as the limit: 3 elements of 'f' give 24 bytes, while
    // 268435456 of them would need 2^31 and are refused. A negative count is sized as 0.
    const auto size = checked_size(uint64_t(count < 0 ? 0 : count), uint64_t(type_size(type)),
                                   0, INT32_MAX);
    if (!size) return nullptr;
    auto f = engine_calloc<QEngInfoField>();
    if (!f) return nullptr;
    f->name = engine_strdup(name != nullptr ? name : "");
    // f still owns the zeroed structure here, so this return gives it back; only release() at the
    // end hands it to the caller.
    if (f->name == nullptr) return nullptr;
    f->head.copy = copy_field;
    f->head.free = free_field;
    f->type = type;
    f->count = count;
    f->size = int(*size);
    return f.release();
}

// Counts up to the null end marker, in linear time; a null list counts as empty.
int list_size(QEngInfoField* const* fields) {
    int n = 0;
    if (fields != nullptr)
        while (fields[n] != nullptr) ++n;
    return n;
}

// False when the record would pass INT_MAX bytes.
bool recompute_offsets(QEngInfoField* const* fields) {
    // Fields are packed in list order with no padding: 'c' followed by three 'f' get offsets 0 and
    // 1 and a total of 25 bytes. Offsets may thus be unaligned, which is why the accessors go
    // through memcpy.
    int64_t at = 0;
    for (int i = 0; fields[i] != nullptr; ++i) {
        // Tested before the narrowing to int, and it also keeps the 64-bit sum small. On failure
        // the fields before this one already have their new offsets.
        if (at > INT32_MAX) return false;
        fields[i]->offset = int(at);
        at += fields[i]->size;
    }
    return at <= INT32_MAX;
}

void free_list(QEngInfoField** fields) {
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
}

// Frees the array together with its fields, so an early return in parse_list or QEngAddInfoField
// drops a partly built list.
struct ListDeleter {
    void operator()(QEngInfoField** f) const { free_list(f); }
};
using ListPtr = std::unique_ptr<QEngInfoField*, ListDeleter>;

// Appends to a list of n fields (null-ended), taking the field over. False when memory
// runs out (the field is then freed).
bool append(ListPtr& list, int n, QEngInfoField* field) {
    // Room for the n old fields, the new one and the null end. If this fails the old block is
    // still valid and stays with list.
    auto* grown = static_cast<QEngInfoField**>(
        qeng_internal_realloc(list.get(), sizeof(QEngInfoField*) * std::size_t(n + 2)));
    if (grown == nullptr) {
        free_field(field);
        return false;
    }
    (void)list.release();
    // realloc may have moved the block, so list had to give up its old pointer without freeing it.
    // The end marker is written before list takes the block back, since freeing walks to that
    // marker.
    grown[n] = field;
    grown[n + 1] = nullptr;
    list.reset(grown);
    return true;
}

// One zeroed pointer, which is just the end marker. A list without fields is therefore a real
// allocation, distinct from the null that signals failure.
ListPtr empty_list() {
    return ListPtr(static_cast<QEngInfoField**>(qeng_internal_calloc(1, sizeof(QEngInfoField*))));
}

// Parses specifiers from next() until it gives null.
template <class Next>
int parse_list(Next&& next, QEngInfoField*** out) {
    // Owns the list until the end, so a single bad specifier discards everything parsed so far and
    // leaves *out untouched.
    ListPtr list = empty_list();
    if (!list) return 0;
    int n = 0;
    for (const char* spec = next(); spec != nullptr; spec = next()) {
        if (n >= max_fields) return 0;
        char* name = nullptr;
        char type = 0;
        int count = 0;
        // Malformed text (-1) and lack of memory (0) are both reported as 0 from here on.
        if (QEngParseInfoField(spec, &name, &type, &count) != 1) return 0;
        // new_field duplicates the name, so the parsed one is freed on each pass, including the
        // failing ones.
        engine_ptr<char> owned(name);
        // Also catches a specifier with no letter, such as "edge:", which parses with type 0 and
        // count 0.
        if (type_size(type) == 0) return 0;
        QEngInfoField* f = new_field(name, type, count);
        if (f == nullptr || !append(list, n, f)) return 0;
        ++n;
    }
    if (!recompute_offsets(list.get())) return 0;
    *out = list.release();
    return 1;
}

}  // namespace
}  // namespace imgforge

using namespace imgforge;

// Splits "name:[repeat]letters" and multiplies the repeat by the run of equal letters: "pos:2ii"
// gives name "pos", type 'i', count 4. Returns 1 on success, -1 for malformed text and 0 for a
// null argument or no memory; the outputs are written only on success. The letter itself is not
// checked here.
IMGFORGE_API int QEngParseInfoField(const char* spec, char** name, char* type, int* count) {
    if (spec == nullptr || name == nullptr || type == nullptr || count == nullptr) return 0;
    // Analyses store their descriptions as header values with their double quotes, as
    // "\"edge:f\""; the quotes enclose the specifier and belong to neither name nor letters.
    std::size_t length = std::strlen(spec);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (length >= 2 && spec[0] == '"' && spec[length - 1] == '"') {
        ++spec;
        length -= 2;
    }
    // With quotes stripped the text no longer ends at a null byte, so the scan below is bounded by
    // end.
    const char* end = spec + length;
    const char* colon = static_cast<const char*>(std::memchr(spec, ':', length));
    if (colon == nullptr) return -1;
    const char* p = colon + 1;
    bool negative = false;
    if (p != end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    int64_t repeat = 0;
    bool digits = false;
    while (p != end && *p >= '0' && *p <= '9') {
        repeat = repeat * 10 + (*p++ - '0');
        digits = true;
        // Checked after each digit, so the next multiplication by 10 starts from at most INT32_MAX
        // and cannot overflow 64 bits.
        if (repeat > INT32_MAX) return -1;
    }
    // A missing, zero or negative repeat counts as 1, so "a:-3f" is a single 'f' rather than an
    // error.
    if (!digits || negative || repeat <= 0) repeat = 1;
    const char letter = p != end ? *p : 0;
    int64_t k = 0;
    // Only repeats of the first letter are taken; mixed letters such as "if" stop the loop early
    // and are rejected below.
    while (p != end && *p == letter) {
        ++p;
        ++k;
    }
    if (p != end) return -1;  // anything after the letters is no specifier
    const int64_t total = repeat * k;
    if (total > INT32_MAX) return -1;
    char* copy = engine_strndup(spec, std::size_t(colon - spec));
    if (copy == nullptr) return 0;
    *name = copy;
    *type = letter;
    *count = int(total);
    return 1;
}

IMGFORGE_API int QEngParseInfoFields(const char* const* specs, QEngInfoField*** fields) {
    if (fields == nullptr) return 0;
    *fields = nullptr;
    if (specs == nullptr) return 0;
    int i = 0;
    // The index stays on the null end marker once it is reached. An empty specs array succeeds
    // with an empty list.
    return parse_list([&]() -> const char* { return specs[i] != nullptr ? specs[i++] : nullptr; },
                      fields);
}

IMGFORGE_API int QEngParseInfoFieldsFromHdr(QEngHeaderStruct* structure,
                                            QEngInfoField*** fields) {
    if (fields == nullptr) return 0;
    *fields = nullptr;
    if (structure == nullptr) return 0;
    int i = 0;
    return parse_list(
        [&]() -> const char* {
            // Keys run field-0, field-1 and so on; the first missing one ends the list, so entries
            // after a gap are not read.
            const std::string key = "field-" + std::to_string(i++);
            return QEHdrGetHeaderParam(structure->rest, "Info", key.c_str());
        },
        fields);
}

IMGFORGE_API int QEngWriteInfoFieldsToHdr(QEngHeaderStruct* structure,
                                          QEngInfoField* const* fields) {
    if (structure == nullptr || fields == nullptr) return 0;
    // Clears the old section first. Writing three fields over five would otherwise leave field-3
    // and field-4 for the reader to pick up. A failure further down leaves the section partly
    // written.
    structure->rest = QEHdrDeleteHeaderSection(structure->rest, "Info");
    for (int i = 0; fields[i] != nullptr; ++i) {
        const QEngInfoField& f = *fields[i];
        const std::string key = "field-" + std::to_string(i);
        // Letters are written in the short form, so a field read from "edge:fff" is stored as
        // "edge:3f" and parses back to the same count.
        const std::string value = std::string(f.name != nullptr ? f.name : "") + ":" +
                                  std::to_string(f.count) + f.type;
        structure->rest = QEHdrSetHeaderParam(structure->rest, "Info", key.c_str(), value.c_str());
        // The setter keeps the list as it was when it cannot store the entry.
        if (QEHdrGetHeaderParam(structure->rest, "Info", key.c_str()) == nullptr) return 0;
    }
    return 1;
}

// Returns the index of the new field, or -1 with the existing fields kept. The array may move, so
// callers must use *fields afterwards and not an older pointer. Names are not checked for
// duplicates.
IMGFORGE_API int QEngAddInfoField(QEngInfoField*** fields, const char* name, char type,
                                  int count) {
    if (fields == nullptr || name == nullptr || type_size(type) == 0 || count < 1) return -1;
    const int n = list_size(*fields);
    if (n >= max_fields) return -1;
    // A total already capped at INT32_MAX plus at least one byte exceeds the limit and is refused.
    // Since the sum is checked here, recompute_offsets below cannot fail and its result is
    // ignored.
    const int64_t total = int64_t(QEngGetInfoFieldsTotal(*fields)) + int64_t(count) * type_size(type);
    if (total > INT32_MAX) return -1;
    QEngInfoField* f = new_field(name, type, count);
    if (f == nullptr) return -1;
    ListPtr list(*fields != nullptr ? *fields : nullptr);
    if (!list) {
        list = empty_list();
        if (!list) {
            free_field(f);
            return -1;
        }
    }
    // The list is handed back whether or not this worked: on failure it is still the old one, or a
    // fresh empty one if *fields was null.
    const bool ok = append(list, n, f);
    *fields = list.release();
    if (!ok) return -1;
    recompute_offsets(*fields);
    return n;
}

// With duplicate names the first match wins; letter case is ignored.
IMGFORGE_API int QEngFindInfoField(QEngInfoField* const* fields, const char* name) {
    if (fields == nullptr || name == nullptr) return -1;
    for (int i = 0; fields[i] != nullptr; ++i)
        if (fields[i]->name != nullptr && QEngStrCaseCmp(fields[i]->name, name) == 0) return i;
    return -1;
}

IMGFORGE_API int QEngRemoveInfoField(QEngInfoField** fields, int index) {
    if (fields == nullptr || index < 0 || index >= list_size(fields)) return 0;
    // The field goes through its own free method, and must do so before the shift overwrites the
    // only pointer to it.
    if (fields[index]->head.free != nullptr) fields[index]->head.free(&fields[index]->head);
    // Moves the later fields down one place, end marker included. The array keeps its allocated
    // size.
    for (int i = index; fields[i] != nullptr; ++i) fields[i] = fields[i + 1];
    // Later fields move to lower offsets, so records filled before the removal no longer match the
    // list.
    recompute_offsets(fields);
    return 1;
}

// Number of bytes a record needs for these fields, capped at INT32_MAX; 0 for a null list.
IMGFORGE_API int QEngGetInfoFieldsTotal(QEngInfoField* const* fields) {
    int64_t total = 0;
    for (int i = 0; fields != nullptr && fields[i] != nullptr; ++i) total += fields[i]->size;
    return total > INT32_MAX ? INT32_MAX : int(total);
}

namespace {

// Returns 0 for null arguments and -1 for a wrong type or index. The record's size is unknown
// here, so the caller must supply one that covers the field's offset plus size.
template <class T>
int get_value(const QEngInfoField* field, const void* record, int index, T* value, char type) {
    if (field == nullptr || record == nullptr || value == nullptr) return 0;
    if (field->type != type || index < 0 || index >= field->count) return -1;
    // Index 2 of an 'f' field at offset 4 reads bytes 20 to 27.
    std::memcpy(value,
                static_cast<const unsigned char*>(record) + field->offset +
                    std::size_t(index) * sizeof(T),
                sizeof(T));
    return 1;
}

template <class T>
int set_value(const QEngInfoField* field, void* record, int index, T value, char type) {
    if (field == nullptr || record == nullptr) return 0;
    if (field->type != type || index < 0 || index >= field->count) return -1;
    std::memcpy(static_cast<unsigned char*>(record) + field->offset +
                    std::size_t(index) * sizeof(T),
                &value, sizeof(T));
    return 1;
}

}  // namespace

IMGFORGE_API int QEngGetInfoFieldInt(const QEngInfoField* field, const void* record, int index,
                                     int* value) {
    static_assert(sizeof(int) == 4, "'i' fields hold 32-bit integers");
    return get_value(field, record, index, value, 'i');
}

IMGFORGE_API int QEngSetInfoFieldInt(const QEngInfoField* field, void* record, int index,
                                     int value) {
    return set_value(field, record, index, value, 'i');
}

IMGFORGE_API int QEngGetInfoFieldDouble(const QEngInfoField* field, const void* record,
                                        int index, double* value) {
    return get_value(field, record, index, value, 'f');
}

IMGFORGE_API int QEngSetInfoFieldDouble(const QEngInfoField* field, void* record, int index,
                                        double value) {
    return set_value(field, record, index, value, 'f');
}

IMGFORGE_API int QEngGetInfoFieldStr(const QEngInfoField* field, const void* record,
                                     char** text) {
    if (field == nullptr || record == nullptr || text == nullptr) return 0;
    if (field->type != 'c') return -1;
    // The extra zero byte ends the text even when it fills the whole field. The caller owns the
    // copy.
    char* copy = static_cast<char*>(qeng_internal_calloc(std::size_t(field->count) + 1, 1));
    if (copy == nullptr) return 0;
    std::memcpy(copy, static_cast<const char*>(record) + field->offset, std::size_t(field->count));
    *text = copy;
    return 1;
}

IMGFORGE_API int QEngSetInfoFieldStr(const QEngInfoField* field, void* record,
                                     const char* text) {
    if (field == nullptr || record == nullptr || text == nullptr) return 0;
    if (field->type != 'c') return -1;
    // Longer text is cut to the field and still returns 1: "edges" in a field of 4 stores "edge"
    // with no terminator, which QEngGetInfoFieldStr allows for.
    const std::size_t n = QEngStrNLen(text, std::size_t(field->count));
    char* at = static_cast<char*>(record) + field->offset;
    std::memcpy(at, text, n);
    // Only one terminator is written; bytes after it keep their earlier content.
    if (n < std::size_t(field->count)) at[n] = 0;
    return 1;
}
