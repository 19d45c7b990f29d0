// PDF dictionaries: an open-addressing hash table with linear probing whose entries also
// form a doubly linked chain in insertion order.
//
// Exports PDFHashKey, PDFCreateDict, PDFAddDictEntry, PDFGetDictEntry,
// PDFModifyDictEntry, PDFGetFirstDictEntry, PDFGetNextDictEntry, PDFGetCurrentDictKey,
// PDFAddDictValuesToObjectList.
//
// The slot array is kept at most half full, so a probe sequence is short and always ends
// at an empty slot. A removal re-packs the entries after the emptied slot, so that every
// remaining key is still reached from its home slot without passing an empty one.
#include <cstring>

#include "core/checked.h"
#include "core/memory.h"
#include "pdf/errors.h"
#include "pdf/objects.h"

namespace imgforge::pdf {
namespace {

// Stores named values so that they can be found by key and also walked in the order they were
// added. A lookup hashes the C string, probes from the home slot and compares decoded keys, while
// iteration, rehashing and list export follow the chain. One entry record is reached both ways, so
// adding and removing must keep the slots, the chain and the count in step. Modifying starts with
// a lookup and then replaces, adds or removes.
constexpr std::uint32_t initial_capacity = 32;

struct Found {
    std::uint32_t slot = 0;
    PDFDictEntry* entry = nullptr;
    bool failed = false;  // a stored key could not be decoded
};

PDFDictEntry** alloc_slots(std::uint32_t capacity) {
    return static_cast<PDFDictEntry**>(qeng_internal_calloc(capacity, sizeof(PDFDictEntry*)));
}

// Fills the first empty slot from the entry's home onward. The loop ends only if an empty slot
// exists, so a caller has to grow the table first; chain and count are left to the caller.
void place(PDFObject* dict, PDFDictEntry* e) {
    const std::uint32_t cap = dict->u.dict.capacity;
    std::uint32_t slot = e->hash % cap;
    while (dict->u.dict.slots[slot] != nullptr) slot = slot + 1 == cap ? 0 : slot + 1;
    dict->u.dict.slots[slot] = e;
}

// Raises the capacity by half, 32 to 48 to 72, and places the entries anew because a home slot
// depends on the capacity. The old array is freed only once the new one exists, so a failure
// leaves the table as it was.
bool grow(PDFDocument* doc, PDFObject* dict) {
    const std::uint64_t capacity = std::uint64_t(dict->u.dict.capacity) * 3 / 2;
    // A table cannot hold more entries than it has slots; also refuse what cannot be had.
    if (capacity <= dict->u.dict.count || capacity > UINT32_MAX) return false;
    if (!checked_size(capacity, sizeof(PDFDictEntry*))) return PDF_NO_MEMORY(doc, "pdf");
    PDFDictEntry** slots = alloc_slots(static_cast<std::uint32_t>(capacity));
    if (slots == nullptr) return PDF_NO_MEMORY(doc, "pdf");
    qeng_internal_free(dict->u.dict.slots);
    dict->u.dict.slots = slots;
    dict->u.dict.capacity = static_cast<std::uint32_t>(capacity);
    // Chain order puts older entries in first, so of two equal keys the older one stays ahead on
    // the probe path.
    for (PDFDictEntry* e = dict->u.dict.first; e != nullptr; e = e->next) place(dict, e);
    return true;
}

Found find(PDFDocument* doc, PDFObject* dict, const char* key) {
    Found f;
    const std::uint32_t cap = dict->u.dict.capacity;
    if (cap == 0) return f;
    const std::uint32_t hash = PDFHashKey(key);
    std::uint32_t slot = hash % cap;
    for (std::uint32_t probes = 0; probes < cap; ++probes) {
        PDFDictEntry* e = dict->u.dict.slots[slot];
        if (e == nullptr) return f;
        // The stored hash filters out entries before the costlier decoding of their keys;
        // different keys can share a hash, so the text decides.
        if (e->hash == hash) {
            engine_ptr<char> stored{PDFStringToCString(doc, e->key)};
            if (!stored) {
                f.failed = true;
                return f;
            }
            if (std::strcmp(stored.get(), key) == 0) {
                f.slot = slot;
                f.entry = e;
                return f;
            }
        }
        slot = slot + 1 == cap ? 0 : slot + 1;
    }
    return f;
}

// True when home lies cyclically in (gap, at].
bool home_between(std::uint32_t home, std::uint32_t gap, std::uint32_t at) {
    // The second form covers a span that wraps past the last slot. With 32 slots, gap 30 and at 1,
    // home 31 is inside and the entry stays, while home 30 is outside and the entry must move.
    return gap <= at ? (gap < home && home <= at) : (gap < home || home <= at);
}

void remove(PDFDocument* doc, PDFObject* dict, const Found& f) {
    auto& d = dict->u.dict;
    PDFDictEntry* e = f.entry;
    (e->prev ? e->prev->next : d.first) = e->next;
    (e->next ? e->next->prev : d.last) = e->prev;
    std::uint32_t gap = f.slot;
    d.slots[gap] = nullptr;
    // The walk stops at the first empty slot, since no probe path runs across it. Each entry moved
    // back leaves its own slot as the next gap to fill.
    for (std::uint32_t i = gap + 1 == d.capacity ? 0 : gap + 1; d.slots[i] != nullptr;
         i = i + 1 == d.capacity ? 0 : i + 1) {
        const std::uint32_t home = d.slots[i]->hash % d.capacity;
        if (home_between(home, gap, i)) continue;
        d.slots[gap] = d.slots[i];
        d.slots[i] = nullptr;
        gap = i;
    }
    // The record goes away here, so a cursor standing on this entry has to be advanced before the
    // removal.
    PDFFreeObject(doc, e->key);
    free_cell(doc, e->value);
    qeng_internal_free(e);
    --d.count;
}

bool is_dict(const PDFObject* obj) { return obj != nullptr && obj->type == PDF_OBJ_DICTIONARY; }

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

// Works modulo 2^32 on unsigned bytes, so the result does not depend on the signedness of char.
// For "A", 65 * 65521 = 4258865, and xor with its high half, 64, gives 4258929, which is home slot
// 17 of 32. Null and empty keys hash to 0.
uint32_t PDFHashKey(const char* key) {
    std::uint32_t h = 0;
    if (key == nullptr) return h;
    for (const auto* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
        h += *p;
        h *= 0xFFF1u;
        h ^= h >> 16;
    }
    return h;
}

PDFObject* PDFCreateDict(PDFDocument* doc) {
    engine_ptr<PDFObject> dict{new_object(PDF_OBJ_DICTIONARY)};
    if (dict) dict->u.dict.slots = alloc_slots(initial_capacity);
    if (!dict || dict->u.dict.slots == nullptr) {
        PDF_NO_MEMORY(doc, "pdf");
        return nullptr;
    }
    dict->u.dict.capacity = initial_capacity;
    return dict.release();
}

// Does not look for an existing key: a duplicate lands further along the probe path, and lookups
// keep finding the older entry. With 32 slots the 17th entry triggers growth, as 2 * 17 exceeds
// 32.
int PDFAddDictEntry(PDFDocument* doc, PDFObject* dict, const char* key, PDFObject* value) {
    if (!is_dict(dict) || key == nullptr || value == nullptr) return 0;
    auto entry = engine_calloc<PDFDictEntry>();
    if (entry) entry->key = PDFCreateName(doc, key);
    if (!entry || entry->key == nullptr) return PDF_NO_MEMORY(doc, "pdf");
    auto& d = dict->u.dict;
    // Grow while the entries, this one included, would fill more than half the slots.
    if (2 * (std::uint64_t(d.count) + 1) > d.capacity && !grow(doc, dict)) {
        PDFFreeObject(doc, entry->key);
        return 0;
    }
    // Taken after growing, as the last step that can fail; from here on the entry is linked in
    // without any need to undo.
    const Cell cell = cell_for(doc, value);
    if (cell.status != Cell::ok) {
        PDFFreeObject(doc, entry->key);
        return cell.status == Cell::no_memory ? PDF_NO_MEMORY(doc, "pdf") : 0;
    }
    entry->value = cell.holder;
    entry->hash = PDFHashKey(key);
    entry->prev = d.last;
    place(dict, entry.get());
    (d.last ? d.last->next : d.first) = entry.get();
    d.last = entry.release();
    ++d.count;
    return 1;
}

// A missing key and a stored key that cannot be decoded both give null.
PDFObject* PDFGetDictEntry(PDFDocument* doc, PDFObject* dict, const char* key) {
    if (!is_dict(dict) || key == nullptr) return nullptr;
    const Found f = find(doc, dict, key);
    return f.entry != nullptr ? PDFLoadObject(doc, *f.entry->value) : nullptr;
}

int PDFModifyDictEntry(PDFDocument* doc, PDFObject* dict, const char* key, PDFObject* value) {
    if (!is_dict(dict) || key == nullptr) return 0;
    const Found f = find(doc, dict, key);
    // Without this stop, an undecodable key would look absent and the value could be added as a
    // second entry.
    if (f.failed) return 0;
    if (f.entry == nullptr) return value == nullptr ? 1 : PDFAddDictEntry(doc, dict, key, value);
    PDFObject** holder = f.entry->value;
    if (value == nullptr) {
        remove(doc, dict, f);
        return 1;
    }
    if (*holder == value) return 1;
    // The new cell is obtained before the old one is freed, so a failure leaves the present value
    // in place.
    const Cell cell = cell_for(doc, value);
    if (cell.status != Cell::ok)
        return cell.status == Cell::no_memory ? PDF_NO_MEMORY(doc, "pdf") : 0;
    free_cell(doc, holder);
    f.entry->value = cell.holder;
    return 1;
}

// Starts a walk whose whole state is the caller's cursor; a null cursor is accepted and yields
// just the first value. The cursor becomes null when there is no entry.
PDFObject* PDFGetFirstDictEntry(PDFDocument* doc, PDFObject* dict, PDFDictEntry** cursor) {
    PDFDictEntry* e = is_dict(dict) ? dict->u.dict.first : nullptr;
    if (cursor != nullptr) *cursor = e;
    return e != nullptr ? PDFLoadObject(doc, *e->value) : nullptr;
}

PDFObject* PDFGetNextDictEntry(PDFDocument* doc, PDFObject* dict, PDFDictEntry** cursor) {
    if (!is_dict(dict) || cursor == nullptr || *cursor == nullptr) return nullptr;
    *cursor = (*cursor)->next;
    return *cursor != nullptr ? PDFLoadObject(doc, *(*cursor)->value) : nullptr;
}

PDFObject* PDFGetCurrentDictKey(PDFDocument*, PDFObject*, PDFDictEntry** cursor) {
    return cursor != nullptr && *cursor != nullptr ? (*cursor)->key : nullptr;
}

PDFObjectList* PDFAddDictValuesToObjectList(PDFDocument* doc, PDFObjectList* list,
                                            PDFObject* dict) {
    if (!is_dict(dict)) return nullptr;
    const bool made_here = list == nullptr;
    if (made_here && (list = PDFCreateObjectList(doc)) == nullptr) return nullptr;
    for (PDFDictEntry* e = dict->u.dict.first; e != nullptr; e = e->next) {
        // Values are passed on as held, without PDFLoadObject. On failure a list made here is
        // freed, but a caller's list keeps the values already added.
        if (PDFAddObjToList(doc, list, *e->value) != 1) {
            if (made_here) PDFFreeListPreserveObjects(doc, list);
            return nullptr;
        }
    }
    return list;
}

}  // extern "C"
