// The headless combo box (include/bpcontrols.h): a drop-down box with an edit field, found
// by its page and control id. Handles are the addresses of live models, checked against a
// registry so that a stale or foreign handle is refused rather than followed.
// No exception leaves a call of the layer: memory running out is that call's failure.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bpcontrols.h"
#include "wide.h"

namespace {

// Counted in UTF-16 units without the terminating zero, so a caller's buffer needs 260 units to
// receive the longest text this cap lets through.
constexpr size_t text_cap_units = 259;

struct Entry {
    std::u16string text;
    LPARAM data = 0;
};

// Between calls, selected is either -1 or a valid index into entries, so each change to the list
// has to adjust it. The edit text is a copy of its own, not a view of the selected entry, and may
// differ from it. parent and id repeat the registry key so that a box can be erased given only its
// handle.
struct Combo {
    HWND parent = nullptr;
    int id = 0;
    bool sorted = false;
    std::vector<Entry> entries;
    int selected = -1;
    std::u16string edit;
    // A limit of 0 means none was set, and text_cap_units applies instead.
    int limit = 0, dropped_width = 0;
    long text_sets = 0;  // how often the program set the edit field
};

std::mutex combos_lock;
// The registry owns the boxes, and combos_lock must be held while it is used. Each box sits behind
// a unique_ptr, so its address, which is the handle, stays the same as other boxes come and go.
std::map<std::pair<HWND, int>, std::unique_ptr<Combo>>& combos() {
    static std::map<std::pair<HWND, int>, std::unique_ptr<Combo>> m;
    return m;
}

// Compares addresses only and never reads through h, so a handle to a destroyed box can be passed
// in. The result holds only while the caller keeps combos_lock.
Combo* find(HWND h) {
    for (auto& [key, c] : combos())
        if (c.get() == static_cast<Combo*>(h)) return c.get();
    return nullptr;
}

// Null counts as empty text, and anything past cap units is cut off without an error.
std::u16string capped(const WCHAR* text, size_t cap) {
    std::u16string s = text != nullptr ? text : u"";
    if (s.size() > cap) s.resize(cap);
    return s;
}

// With no buffer it returns the full length, which lets a caller ask for the size first. Otherwise
// it returns the units written, without the zero: "abcd" into a buffer of 3 stores "ab" and
// returns 2.
int copy_out(const std::u16string& s, WCHAR* out, size_t cap) {
    if (out == nullptr || cap == 0) return int(s.size());
    const size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
    s.copy(out, n);
    out[n] = 0;
    return int(n);
}

bool valid_index(const Combo& c, int index) { return index >= 0 && size_t(index) < c.entries.size(); }

}  // namespace

namespace briskplat {

// For the window model: whether the program set a box's edit field while it was told of a
// selection change (the box then keeps that text).
long combo_text_sets(HWND combo) {
    // Only BpComboSetText raises this count, so comparing it before and after the notification
    // tells a program's own text from that of a selection or typing.
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    return c == nullptr ? 0 : c->text_sets;
}

// The window model's state dump of a window's boxes: one line a box, its selection and
// edit text, then one line an entry with its item data.
std::string combo_dump(HWND parent) {
    std::lock_guard<std::mutex> hold(combos_lock);
    std::string out;
    auto utf8_of = [](const std::u16string& t) { return utf8(t.c_str()); };
    // The map is ordered by parent and then id, so a window's boxes come out in ascending id
    // order.
    for (const auto& [key, c] : combos()) {
        if (key.first != parent) continue;
        out += "combo " + std::to_string(key.second) + " sel=" + std::to_string(c->selected) + " count=" +
               std::to_string(c->entries.size()) + " text=" + utf8_of(c->edit) + "\n";
        for (size_t i = 0; i < c->entries.size(); ++i)
            out += "entry " + std::to_string(key.second) + " " + std::to_string(i) + " data=" +
                   std::to_string(intptr_t(c->entries[i].data)) + " text=" + utf8_of(c->entries[i].text) + "\n";
    }
    return out;
}

}  // namespace briskplat

extern "C" {

HWND BpCreateComboBox(HWND parent, int id, BOOL sorted) {
    try {
        std::lock_guard<std::mutex> hold(combos_lock);
        auto& slot = combos()[{parent, id}];
        // A filled slot means the pair is taken: the existing box stays untouched and the second
        // create fails.
        if (slot) return nullptr;
        slot = std::make_unique<Combo>();
        slot->parent = parent;
        slot->id = id;
        slot->sorted = sorted != 0;
        return slot.get();
    } catch (...) {
        return nullptr;
    }
}

void BpDestroyComboBox(HWND combo) {
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    // The key is a fresh copy of parent and id, so it outlives the box that the erase destroys.
    if (c != nullptr) combos().erase({c->parent, c->id});
}

HWND BpGetComboBox(HWND parent, int id) {
    std::lock_guard<std::mutex> hold(combos_lock);
    // Uses find rather than [], which would leave an empty slot behind for an unknown pair.
    auto it = combos().find({parent, id});
    return it == combos().end() ? nullptr : it->second.get();
}

int BpComboAddString(HWND combo, const WCHAR* text) {
    try {
        std::lock_guard<std::mutex> hold(combos_lock);
        Combo* c = find(combo);
        if (c == nullptr) return CB_ERR;
        Entry e{capped(text, text_cap_units), 0};
        size_t at = c->entries.size();
        if (c->sorted) {
            // Stops at the first entry that compares greater, so a text equal to existing ones
            // goes after them.
            at = 0;
            while (at < c->entries.size() && BpWcsICmp(c->entries[at].text.c_str(), e.text.c_str()) <= 0) ++at;
        }
        c->entries.insert(c->entries.begin() + std::ptrdiff_t(at), std::move(e));
        // Keeps the same entry selected when the new one lands at or before it: with 1 selected,
        // an insert at 1 makes it 2, while an insert at 2 changes nothing. A selection of -1 is
        // below every position and stays.
        if (c->selected >= int(at)) ++c->selected;
        return int(at);
    } catch (...) {
        return CB_ERR;
    }
}

int BpComboDeleteString(HWND combo, int index) {
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    if (c == nullptr || !valid_index(*c, index)) return CB_ERR;
    c->entries.erase(c->entries.begin() + index);
    // Deleting the selected entry drops the selection but leaves the edit text. Deleting an
    // earlier one shifts the index: 3 becomes 2.
    if (c->selected == index) c->selected = -1;
    else if (c->selected > index) --c->selected;
    return int(c->entries.size());
}

int BpComboGetCount(HWND combo) {
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    return c == nullptr ? CB_ERR : int(c->entries.size());
}

int BpComboGetLBText(HWND combo, int index, WCHAR* text, size_t cap) {
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    if (c == nullptr || !valid_index(*c, index)) return CB_ERR;
    return copy_out(c->entries[size_t(index)].text, text, cap);
}

BOOL BpComboSetItemData(HWND combo, int index, LPARAM data) {
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    if (c == nullptr || !valid_index(*c, index)) return 0;
    c->entries[size_t(index)].data = data;
    return 1;
}

LPARAM BpComboGetItemData(HWND combo, int index) {
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    if (c == nullptr || !valid_index(*c, index)) return CB_ERR;
    return c->entries[size_t(index)].data;
}

int BpComboSetCurSel(HWND combo, int index) {
    try {
        std::lock_guard<std::mutex> hold(combos_lock);
        Combo* c = find(combo);
        if (c == nullptr) return CB_ERR;
        // Any index outside the list, not just -1, clears both the selection and the edit text, so
        // a call that returns CB_ERR for a bad index has still changed the box.
        if (!valid_index(*c, index)) {
            c->selected = -1;
            c->edit.clear();
            return index == -1 ? -1 : CB_ERR;
        }
        c->selected = index;
        c->edit = c->entries[size_t(index)].text;
        return index;
    } catch (...) {
        return CB_ERR;
    }
}

int BpComboGetCurSel(HWND combo) {
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    return c == nullptr ? CB_ERR : c->selected;
}

BOOL BpComboSetText(HWND combo, const WCHAR* text) {
    try {
        std::lock_guard<std::mutex> hold(combos_lock);
        Combo* c = find(combo);
        if (c == nullptr) return 0;
        // The program's text ignores the limit set by BpComboLimitText and leaves the selection as
        // it was.
        c->edit = capped(text, text_cap_units);
        // Counts even when the new text equals the old.
        ++c->text_sets;
        return 1;
    } catch (...) {
        return 0;
    }
}

// Stands for typing by the user: the box's limit applies, and text_sets is left alone because the
// program did not set the text. With a limit of 3, "abcd" becomes "abc".
BOOL BpComboTypeText(HWND combo, const WCHAR* text) {
    try {
        std::lock_guard<std::mutex> hold(combos_lock);
        Combo* c = find(combo);
        if (c == nullptr) return 0;
        c->edit = capped(text, c->limit > 0 ? size_t(c->limit) : text_cap_units);
        // Typed text ends the selection even if it matches an entry.
        c->selected = -1;
        return 1;
    } catch (...) {
        return 0;
    }
}

int BpComboGetText(HWND combo, WCHAR* text, size_t cap) {
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    if (c == nullptr) {
        // An unknown handle still leaves the caller a terminated empty string, and the 0 returned
        // is the same as for an empty field.
        if (text != nullptr && cap > 0) text[0] = 0;
        return 0;
    }
    return copy_out(c->edit, text, cap);
}

BOOL BpComboLimitText(HWND combo, int limit) {
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    if (c == nullptr || limit < 0) return 0;
    // Affects later typing only; text already in the field is not cut.
    c->limit = limit;
    return 1;
}

BOOL BpComboSetDroppedWidth(HWND combo, int width) {
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    if (c == nullptr || width < 0) return 0;
    c->dropped_width = width;
    return 1;
}

int BpComboGetDroppedWidth(HWND combo) {
    std::lock_guard<std::mutex> hold(combos_lock);
    Combo* c = find(combo);
    return c == nullptr ? CB_ERR : c->dropped_width;
}

}  // extern "C"
