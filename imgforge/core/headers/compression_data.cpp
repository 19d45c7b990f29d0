// The compression-data stack and its text form in the header section "Compression".
//
// Exports QEngCreateCompressionData, QEngPushCompressionData,
// QEngPushNamedCompressionData, QEngPopCompressionData, QEngPopNamedCompressionData,
// QEngGetCompressionData, QEngLoadCompressionData, QEngSaveCompressionData.
#include "core/headers/compression_data.h"

#include <cstdint>
#include <new>

#include "core/memory.h"
#include "core/messages.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"

namespace imgforge::compdata {
namespace {

using Entry = QEngCompressionEntry;
using Data = QEngCompressionData;

// Keeps a stack of compressors, each a code or a name with optional parameters, as a linked list
// with the latest push on top, and converts it to and from one header text. Loading makes the
// first item of the text the top, and saving writes from the top down, so the order survives a
// round trip. The stack owns its entries and their texts until they are popped. Code that links or
// unlinks an entry must adjust count as well.
constexpr char section_name[] = "Compression";
constexpr char field_name[] = "compressors";

// Leaves next alone; walking the list is up to the caller.
void free_entry(Entry* e) noexcept {
    if (e == nullptr) return;
    qeng_internal_free(e->parameters);
    qeng_internal_free(e->name);
    qeng_internal_free(e);
}

struct EntryFree {
    void operator()(Entry* e) const noexcept { free_entry(e); }
};
using EntryPtr = std::unique_ptr<Entry, EntryFree>;

// A copy of an optional text, or false when memory ran out.
bool copy_text(std::string_view text, bool present, char*& out) {
    out = nullptr;
    // An absent text stays null, which differs from a present but empty one: "a" has null
    // parameters, while "a()" has empty ones and is written back with its parentheses.
    if (!present) return true;
    out = engine_strndup(text.data(), text.size());
    return out != nullptr;
}

// Copies both texts, so the caller keeps its own. If a copy fails, the owning pointer frees the
// half-built entry; the zeroed block ensures that texts not yet set are null.
EntryPtr make_entry(int code, const char* name, const char* parameters) {
    EntryPtr e(static_cast<Entry*>(qeng_internal_calloc(1, sizeof(Entry))));
    if (!e) return nullptr;
    e->code = code;
    if (!copy_text(name != nullptr ? name : "", name != nullptr, e->name) ||
        !copy_text(parameters != nullptr ? parameters : "", parameters != nullptr, e->parameters))
        return nullptr;
    return e;
}

void free_stack(Data* self) {
    if (self == nullptr) return;
    for (Entry* e = self->top; e != nullptr;) {
        // Read before the entry is freed, as its link is gone afterwards.
        Entry* next = e->next;
        free_entry(e);
        e = next;
    }
    qeng_internal_free(self);
}

// Declared early because copy_stack calls it while its body in turn refers to copy_stack.
Data* new_stack();

// Makes a deep copy, or returns null when memory runs out, in which case the partial copy is
// freed.
Data* copy_stack(const Data* self) {
    if (self == nullptr) return nullptr;
    std::unique_ptr<Data, decltype(&free_stack)> copy(new_stack(), &free_stack);
    if (!copy) return nullptr;
    // Points at the link to fill next, so entries are appended in order and the copy is not
    // reversed.
    Entry** tail = &copy->top;
    for (const Entry* e = self->top; e != nullptr; e = e->next) {
        EntryPtr c = make_entry(e->code, e->name, e->parameters);
        if (!c) return nullptr;
        *tail = c.release();
        tail = &(*tail)->next;
        ++copy->count;
    }
    return copy.release();
}

// Zeroed memory gives an empty stack with count 0. The two function pointers let a holder copy or
// free the stack without access to these helpers.
Data* new_stack() {
    Data* d = static_cast<Data*>(qeng_internal_calloc(1, sizeof(Data)));
    if (d == nullptr) return nullptr;
    d->copy = copy_stack;
    d->free = free_stack;
    return d;
}

// Detaches the top entry and hands it to the caller, who must free it; null when there is none.
Entry* pop(Data* data) {
    if (data == nullptr || data->top == nullptr) return nullptr;
    Entry* e = data->top;
    data->top = e->next;
    e->next = nullptr;
    --data->count;
    return e;
}

// Line breaks are not blanks here and would become part of a name.
bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Returns 1 when the text is read, 0 for an overlong name and -1 when memory runs out. Entries
// added before a failure stay in data. "a(x(1)) b" gives a with parameters "x(1)" and, below it, b
// with none.
int parse_into(std::string_view text, QEngCompressionData& data) {
    // Entries are appended below the ones already read, so the first one stays on top.
    Entry** tail = &data.top;
    while (*tail != nullptr) tail = &(*tail)->next;
    std::size_t i = 0;
    // Each round uses up at least one character, because a non-blank one remains after the skip:
    // either '(' or the start of a name.
    for (;;) {
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size()) return 1;
        const std::size_t name_start = i;
        while (i < text.size() && text[i] != '(' && !is_space(text[i])) ++i;
        const std::string_view name = text.substr(name_start, i - name_start);
        if (name.size() > QENG_COMPDATA_NAME_MAX) return 0;
        while (i < text.size() && is_space(text[i])) ++i;
        std::string_view parameters;
        bool has_parameters = false;
        if (i < text.size() && text[i] == '(') {
            // Up to the matching parenthesis; an unclosed one runs to the end of the text.
            const std::size_t start = ++i;
            long depth = 1;
            for (; i < text.size(); ++i) {
                if (text[i] == '(') ++depth;
                // Depth drops only on ')', since the first test guards the decrement. In "(x(1))"
                // it goes 1, 2, 1, 0 and stops at the last one.
                if (text[i] == ')' && --depth == 0) break;
            }
            parameters = text.substr(start, i - start);
            // Steps over the closing parenthesis, if there was one.
            if (i < text.size()) ++i;
            has_parameters = true;
        }
        const std::string name_text(name);  // QEngStr2Comp takes a terminated text
        // A text starting with '(' has no name and gets -1 directly. With -1 the name is kept in
        // the entry below; otherwise the code alone stands for it.
        const int code = name.empty() ? -1 : QEngStr2Comp(name_text.c_str());
        EntryPtr e(static_cast<Entry*>(qeng_internal_calloc(1, sizeof(Entry))));
        if (!e) return -1;
        e->code = code;
        if (!copy_text(name, code == -1, e->name) ||
            !copy_text(parameters, has_parameters, e->parameters))
            return -1;
        *tail = e.release();
        tail = &(*tail)->next;
        ++data.count;
    }
}

// Returns 1 with a stack, which is empty when the header lacks the field. On any other return
// *result is null and whatever was parsed is freed.
int load(QEngHeaderStruct* header, QEngCompressionData** result) {
    if (result == nullptr) return 0;
    *result = nullptr;
    if (header == nullptr) return 0;
    return guard_or<int>(-1, [&]() -> int {
        std::unique_ptr<QEngCompressionData, void (*)(QEngCompressionData*)> data(
            new_stack(), [](QEngCompressionData* d) { free_stack(d); });
        if (!data) return -1;
        const char* text = QEHdrGetHeaderParam(header->rest, section_name, field_name);
        if (text != nullptr) {
            if (const int r = parse_into(text, *data); r != 1) return r;
        }
        *result = data.release();
        return 1;
    });
}

// Measures first, then builds the text, giving nothing if the measure reaches 2147483645.
std::optional<std::string> format(const QEngCompressionData& data) {
    std::uint64_t total = 0;
    for (const Entry* e = data.top; e != nullptr; e = e->next) {
        const char* name = e->name != nullptr ? e->name : QEngComp2Str(e->code);
        // The 3 covers a blank and two parentheses whether or not they are used, so the total is
        // an upper bound: "a(x) b" counts 5 + 4 = 9 for 6 characters.
        total += std::string_view(name).size() + 3;
        if (e->parameters != nullptr) total += std::string_view(e->parameters).size();
        if (total >= (std::uint64_t{1} << 31) - 3) return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(total));
    for (const Entry* e = data.top; e != nullptr; e = e->next) {
        if (e != data.top) out += ' ';
        // A stored name takes precedence over the code.
        out += e->name != nullptr ? e->name : QEngComp2Str(e->code);
        if (e->parameters != nullptr) {
            out += '(';
            out += e->parameters;
            out += ')';
        }
    }
    return out;
}

// Hands back the result of fail, so a caller can report and return in one statement.
int push_failed(QEngState* st) {
    return fail(st, msg::allocation, 0, "%s", "Error adding compression information.");
}

int save_failed(QEngState* st) {
    return fail(st, msg::allocation, 0, "%s", "Error saving compression information to header.");
}

}  // namespace imgforge::compdata

using namespace imgforge;
using namespace imgforge::compdata;

extern "C" {

// The caller owns the new stack and can release it through its free member.
int QEngCreateCompressionData(QEngCompressionData** result) {
    if (result == nullptr) return 0;
    *result = new_stack();
    return *result != nullptr ? 1 : 0;
}

// The entry is linked only once its copies exist, so a failed push leaves the stack unchanged.
int QEngPushCompressionData(QEngCompressionData* data, int code, const char* parameters) {
    if (data == nullptr) return 0;
    EntryPtr e = make_entry(code, nullptr, parameters);
    if (!e) return 0;
    e->next = data->top;
    data->top = e.release();
    ++data->count;
    return 1;
}

// Stores -1 as the code, which marks the entry as identified by its name.
int QEngPushNamedCompressionData(QEngCompressionData* data, const char* name,
                                 const char* parameters) {
    if (data == nullptr) return 0;
    EntryPtr e = make_entry(-1, name, parameters);
    if (!e) return 0;
    e->next = data->top;
    data->top = e.release();
    ++data->count;
    return 1;
}

// Returns 1 for an empty or null stack too, handing out 0 and null. The parameters text becomes
// the caller's to free.
int QEngPopCompressionData(QEngCompressionData* data, int* code, char** parameters) {
    EntryPtr e(pop(data));
    if (code != nullptr) *code = e ? e->code : 0;
    if (parameters != nullptr) {
        *parameters = e ? e->parameters : nullptr;
        // Cleared so that destroying the entry does not free the text just handed out. If the
        // caller passed no pointer, the text goes with the entry.
        if (e) e->parameters = nullptr;
    }
    return 1;
}

int QEngPopNamedCompressionData(QEngCompressionData* data, char** name, char** parameters) {
    EntryPtr e(pop(data));
    if (name != nullptr) {
        *name = e ? e->name : nullptr;
        if (e) e->name = nullptr;
    }
    if (parameters != nullptr) {
        *parameters = e ? e->parameters : nullptr;
        if (e) e->parameters = nullptr;
    }
    return 1;
}

// Looks without removing; depth 0 is the top. The parameters pointer still belongs to the stack
// and is valid only while the entry lives.
int QEngGetCompressionData(QEngCompressionData* data, int* code, const char** parameters,
                           int depth) {
    if (code != nullptr) *code = 0;
    if (parameters != nullptr) *parameters = nullptr;
    if (data == nullptr || depth < 0) return 0;
    const QEngCompressionEntry* e = data->top;
    for (int d = 0; e != nullptr && d < depth; ++d) e = e->next;
    if (e == nullptr) return 0;
    if (code != nullptr) *code = e->code;
    if (parameters != nullptr) *parameters = e->parameters;
    return 1;
}

// Folds both failure results of load into 0.
int QEngLoadCompressionData(QEngHeaderStruct* header, QEngCompressionData** result) {
    return imgforge::compdata::load(header, result) == 1 ? 1 : 0;
}

int QEngSaveCompressionData(QEngHeaderStruct* header, QEngCompressionData* data) {
    if (header == nullptr) return 0;
    if (data == nullptr || data->top == nullptr) {
        // An empty stack is stored as no section at all, along with the uncompressed code.
        header->rest = QEHdrDeleteHeaderSection(header->rest, section_name);
        header->compression = QENG_COMP_UNCOMPRESSED;
        return 1;
    }
    return guard_or<int>(0, [&]() -> int {
        const std::optional<std::string> text = format(*data);
        if (!text) return 0;
        QEHdr* rest = QEHdrSetHeaderParam(header->rest, section_name, field_name, text->c_str());
        // Stored before the check below, so the header holds the returned list even if this
        // function then gives 0.
        header->rest = rest;
        // Success is judged by reading the field back and comparing the whole text; on a mismatch
        // the compression code keeps its old value.
        if (QEHdrGetHeaderParam(rest, section_name, field_name) == nullptr ||
            *text != QEHdrGetHeaderParam(rest, section_name, field_name))
            return 0;
        // Only the top entry's code goes into the fixed field; it is -1 when that entry was pushed
        // by name.
        header->compression = data->top->code;
        return 1;
    });
}

}  // extern "C"
