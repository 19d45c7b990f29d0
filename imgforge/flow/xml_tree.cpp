// The engine's XML tree (QEngXML*): navigation, cursors, building, editing, deleting and
// copying elements.
//
// Trees come from outside (parsed files) and from callers that build them, so no walk
// here recurses: freeing and copying move down into an element's items and back up by
// the parent links, keeping their place in each element by an item count.
#include "flow/xml_tree.h"

#include <cstring>

#include "core/memory.h"

namespace imgforge::xml {
namespace {

// Only a may be null, and then the result is false. Callers must check b first, because it goes
// straight to strcmp. The comparison is exact, case included.
bool same(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

// Capacity steps: at least the historical step, and at least half again, so a long list
// is not copied once per step.
bool grow(void** array, int* capacity, int count, int step, std::size_t item_size) {
    if (count < *capacity) return true;
    // With step 16 a full list goes 16, 32, 48 and then 72, since half of 48 is 24 and beats the
    // step. An empty array starts at exactly one step.
    const long long more = count / 2 > step ? count / 2 : step;
    const long long cap = static_cast<long long>(*capacity) + more;
    // The sum is made in long long, so it can't wrap. The limit keeps the whole array under 2 GB,
    // and the new capacity therefore fits in an int.
    if (cap > 0x7fffffffLL / static_cast<long long>(item_size)) return false;
    void* bigger = qeng_internal_realloc(*array, static_cast<std::size_t>(cap) * item_size);
    // The caller's pointer and capacity are written only after success, so a failed grow leaves
    // the list usable as it was.
    if (bigger == nullptr) return false;
    *array = bigger;
    *capacity = static_cast<int>(cap);
    return true;
}

// Also takes a half-built record whose target or text is still null, which is how copy_leaf and
// append_pi clean up after a failed allocation.
void free_pi(QEngXMLPI* pi) noexcept {
    if (pi == nullptr) return;
    qeng_internal_free(pi->target);
    qeng_internal_free(pi->text);
    qeng_internal_free(pi);
}

// Frees what the element itself owns: name, attributes, the item array (its items must
// already be gone) and the record.
void free_own(QEngXML* e) noexcept {
    for (int i = 0; i < e->numAttrs; ++i) {
        qeng_internal_free(e->attrs[i].name);
        qeng_internal_free(e->attrs[i].value);
    }
    qeng_internal_free(e->attrs);
    qeng_internal_free(e->items);
    qeng_internal_free(e->name);
    qeng_internal_free(e);
}

// Frees one item that is not an element.
void free_leaf(const QEngXMLItem& it) noexcept {
    if (it.kind == QENG_XML_PI) free_pi(static_cast<QEngXMLPI*>(it.ptr));
    else qeng_internal_free(it.ptr);
}

// A processing instruction is matched by its record or by either of its strings, because the
// getters hand out the strings and not the record. This lets a caller pass what it got from a
// getter to QEngXMLDeleteItem.
bool item_matches(const QEngXMLItem& it, const void* p) {
    if (it.ptr == p) return true;
    if (it.kind != QENG_XML_PI) return false;
    const auto* pi = static_cast<const QEngXMLPI*>(it.ptr);
    return pi->target == p || pi->text == p;
}

// Removes item i and frees it, with its whole branch if it is an element. The index must be in
// range, since nothing here checks it.
void delete_at(QEngXML* e, int i) {
    // Copied out first, because the memmove overwrites this slot and the pointer is still needed
    // for freeing.
    const QEngXMLItem it = e->items[i];
    std::memmove(e->items + i, e->items + i + 1,
                 sizeof(QEngXMLItem) * static_cast<std::size_t>(e->numItems - i - 1));
    --e->numItems;
    // Keeps the cursor on the same item when an earlier one goes: with the cursor on 3, deleting
    // item 1 moves it to 2. When the current item itself is deleted the index stays, and so names
    // the item that followed.
    if (i < e->itemCursor) --e->itemCursor;
    if (it.kind == QENG_XML_ELEMENT) {
        auto* child = static_cast<QEngXML*>(it.ptr);
        child->parent = nullptr;
        free_branch(child);
    } else {
        free_leaf(it);
    }
}

// Position of e among its parent's items, found by a linear search. The result is -1 both for an
// element without a parent and for one whose parent doesn't list it.
int index_in_parent(const QEngXML* e) {
    const QEngXML* p = e->parent;
    if (p == nullptr) return -1;
    for (int i = 0; i < p->numItems; ++i)
        if (p->items[i].kind == QENG_XML_ELEMENT && p->items[i].ptr == e) return i;
    return -1;
}

// The shared step of the "GetNext" family: moves on from the cursor to the next item
// that accepts; the cursor ends on it, or at the count.
template <class Accept>
const QEngXMLItem* next_item(QEngXML* e, Accept&& accept) {
    if (e == nullptr) return nullptr;
    // Steps off the current item before looking, so a fresh cursor of -1 starts at item 0. For
    // text, element, text, the first search for a child ends on 1 and the second runs to 3 and
    // gives null. It then stays at the end until QEngXMLReset or until items are appended.
    if (e->itemCursor < e->numItems) ++e->itemCursor;
    while (e->itemCursor < e->numItems) {
        const QEngXMLItem& it = e->items[e->itemCursor];
        if (accept(it)) return &it;
        ++e->itemCursor;
    }
    return nullptr;
}

// Both ends of the cursor's range, -1 before the first item and numItems after the last, give
// null. The pointer leads into the items array, so it must not be kept across an append.
const QEngXMLItem* current_item(const QEngXML* e) {
    if (e == nullptr || e->itemCursor < 0 || e->itemCursor >= e->numItems) return nullptr;
    return &e->items[e->itemCursor];
}

const QEngXMLAttr* current_attr(const QEngXML* e) {
    if (e == nullptr || e->attrCursor < 0 || e->attrCursor >= e->numAttrs) return nullptr;
    return &e->attrs[e->attrCursor];
}

// A copy of one item that is not an element, or null.
void* copy_leaf(const QEngXMLItem& it) {
    if (it.kind != QENG_XML_PI) return engine_strdup(static_cast<const char*>(it.ptr));
    const auto* pi = static_cast<const QEngXMLPI*>(it.ptr);
    auto copy = engine_calloc<QEngXMLPI>();
    if (!copy) return nullptr;
    copy->target = engine_strdup(pi->target);
    copy->text = engine_strdup(pi->text);
    if (copy->target == nullptr || copy->text == nullptr) {
        // Released from the smart pointer first, so that free_pi is the only one to free the
        // record, along with whichever string was copied.
        free_pi(copy.release());
        return nullptr;
    }
    return copy.release();
}

// A copy of e's name and attributes, without items.
QEngXML* copy_shallow(const QEngXML* e) {
    // The copy starts with no parent and with both cursors before the first entry, whatever state
    // e's cursors are in.
    QEngXML* c = new_element(e->name);
    if (c == nullptr) return nullptr;
    for (int i = 0; i < e->numAttrs; ++i)
        if (!add_attr(c, e->attrs[i].name, e->attrs[i].value)) {
            free_branch(c);
            return nullptr;
        }
    return c;
}

}  // namespace

// Relies on the zeroed record for a null parent, empty arrays and zero counts, so only the name
// and cursors need setting. The name is copied and need not be terminated.
QEngXML* new_element(std::string_view name) {
    auto e = engine_calloc<QEngXML>();
    if (!e) return nullptr;
    e->name = engine_strndup(name.data(), name.size());
    if (e->name == nullptr) return nullptr;
    // -1 means "before the first", so the first advance lands on index 0.
    e->attrCursor = -1;
    e->itemCursor = -1;
    return e.release();
}

// Appends without looking for an existing attribute of that name; QEngXMLSetAttr does that search.
// Both strings are copied before the count rises, so a failure adds no attribute, though the array
// may have grown.
bool add_attr(QEngXML* e, std::string_view name, std::string_view value) {
    if (!grow(reinterpret_cast<void**>(&e->attrs), &e->maxAttrs, e->numAttrs, 8,
              sizeof(QEngXMLAttr)))
        return false;
    engine_ptr<char> n(engine_strndup(name.data(), name.size()));
    engine_ptr<char> v(engine_strndup(value.data(), value.size()));
    if (!n || !v) return false;
    e->attrs[e->numAttrs].name = n.release();
    e->attrs[e->numAttrs].value = v.release();
    ++e->numAttrs;
    return true;
}

bool set_attr_value(QEngXML* e, int index, std::string_view value) {
    // The new value is copied before the old one is freed, so a failure keeps the old value, and
    // value may even point into it. The index must already be valid.
    char* v = engine_strndup(value.data(), value.size());
    if (v == nullptr) return false;
    qeng_internal_free(e->attrs[index].value);
    e->attrs[index].value = v;
    return true;
}

// On success the element owns ptr; on failure it stays with the caller, who must free it. The
// parent link of an element is not set here, so callers set it themselves after success.
bool append_item(QEngXML* e, int kind, void* ptr) {
    if (!grow(reinterpret_cast<void**>(&e->items), &e->maxItems, e->numItems, 16,
              sizeof(QEngXMLItem)))
        return false;
    e->items[e->numItems].kind = kind;
    e->items[e->numItems].ptr = ptr;
    ++e->numItems;
    return true;
}

// Text that follows a text item is joined to it instead of becoming a new item, so the item count
// rises only when the last item is of another kind or there is none.
bool append_text(QEngXML* e, std::string_view text) {
    if (e->numItems > 0 && e->items[e->numItems - 1].kind == QENG_XML_TEXT) {
        auto* old = static_cast<char*>(e->items[e->numItems - 1].ptr);
        const std::size_t n = std::strlen(old);
        // Joining "ab" and "cd" has n = 2 and asks for 5 bytes, the last for the terminator. The
        // block may move, so the item's pointer is replaced below and text pointers handed out
        // earlier may no longer be valid.
        auto* joined = static_cast<char*>(qeng_internal_realloc(old, n + text.size() + 1));
        if (joined == nullptr) return false;
        std::memcpy(joined + n, text.data(), text.size());
        joined[n + text.size()] = '\0';
        e->items[e->numItems - 1].ptr = joined;
        return true;
    }
    engine_ptr<char> t(engine_strndup(text.data(), text.size()));
    // The smart pointer keeps ownership until the append has succeeded, so the string is freed on
    // failure and released only once the element holds it.
    if (!t || !append_item(e, QENG_XML_TEXT, t.get())) return false;
    t.release();
    return true;
}

bool append_comment(QEngXML* e, std::string_view text) {
    engine_ptr<char> t(engine_strndup(text.data(), text.size()));
    if (!t || !append_item(e, QENG_XML_COMMENT, t.get())) return false;
    t.release();
    return true;
}

bool append_pi(QEngXML* e, std::string_view target, std::string_view text) {
    auto pi = engine_calloc<QEngXMLPI>();
    if (!pi) return false;
    pi->target = engine_strndup(target.data(), target.size());
    pi->text = engine_strndup(text.data(), text.size());
    // One failure path serves a missing string and a failed append, since free_pi copes with
    // either string being null.
    if (pi->target == nullptr || pi->text == nullptr || !append_item(e, QENG_XML_PI, pi.get())) {
        free_pi(pi.release());
        return false;
    }
    pi.release();
    return true;
}

// Frees top and all below it without touching top's parent, so a caller must already have taken
// top out of any item list. Elements below top need correct parent links, because these are the
// only way back up.
void free_branch(QEngXML* top) noexcept {
    if (top == nullptr) return;
    QEngXML* e = top;
    for (;;) {
        if (e->numItems > 0) {
            // Lowering the count both picks the last item and records that it is dealt with. For a
            // holding text and b, b is taken first, emptied and freed; back in a, the count is 1
            // and the text is next.
            const QEngXMLItem it = e->items[--e->numItems];
            if (it.kind == QENG_XML_ELEMENT) e = static_cast<QEngXML*>(it.ptr);
            else free_leaf(it);
            continue;
        }
        // The parent is read before the record is freed. For top it is taken as null, which ends
        // the walk even if top still has a parent link.
        QEngXML* up = e == top ? nullptr : e->parent;
        free_own(e);
        if (up == nullptr) return;
        e = up;
    }
}

}  // namespace imgforge::xml

using namespace imgforge;
using namespace imgforge::xml;

const char* QEngXMLGetName(const QEngXML* element) { return element ? element->name : nullptr; }

QEngXML* QEngXMLGetParent(const QEngXML* element) {
    return element ? element->parent : nullptr;
}

// Climbs to the topmost node, whatever its name. The climb ends because QEngXMLAppendChild and
// QEngXMLReplaceElement refuse links that would close a loop.
QEngXML* QEngXMLFindDotRoot(QEngXML* node) {
    if (node == nullptr) return nullptr;
    while (node->parent != nullptr) node = node->parent;
    return node;
}

QEngXML* QEngXMLFindRoot(QEngXML* node) {
    QEngXML* top = QEngXMLFindDotRoot(node);
    // A top not named ".root" is itself the root element. Under ".root" the first element item is
    // returned, past any comments or instructions before it, or null if there is none.
    if (top == nullptr || !same(top->name, ".root")) return top;
    for (int i = 0; i < top->numItems; ++i)
        if (top->items[i].kind == QENG_XML_ELEMENT) return static_cast<QEngXML*>(top->items[i].ptr);
    return nullptr;
}

int QEngXMLIsEmpty(const QEngXML* element) {
    return element == nullptr || element->numItems > 0 ? 1 : 0;
}

// -1 marks a null element, so it can be told from an element with no attributes, which gives 0.
int QEngXMLGetNumAttrs(const QEngXML* element) { return element ? element->numAttrs : -1; }

const char* QEngXMLGetAttrName(const QEngXML* element, int index) {
    if (element == nullptr || index < 0 || index >= element->numAttrs) return nullptr;
    return element->attrs[index].name;
}

const char* QEngXMLGetAttrValue(const QEngXML* element, int index) {
    if (element == nullptr || index < 0 || index >= element->numAttrs) return nullptr;
    return element->attrs[index].value;
}

const char* QEngXMLGetAttrByName(const QEngXML* element, const char* name) {
    if (element == nullptr || name == nullptr) return nullptr;
    for (int i = 0; i < element->numAttrs; ++i)
        if (same(element->attrs[i].name, name)) return element->attrs[i].value;
    return nullptr;
}

QEngXML* QEngXMLResetAttrs(QEngXML* element) {
    if (element != nullptr) element->attrCursor = -1;
    return element;
}

// Returns 1 even when the cursor moves past the last attribute or is already there; 0 means only a
// null element. The end shows as null from the current-attribute getters.
int QEngXMLNextAttr(QEngXML* element) {
    if (element == nullptr) return 0;
    if (element->attrCursor < element->numAttrs) ++element->attrCursor;
    return 1;
}

// This and QEngXMLGetNextAttrValue each move the same cursor. To read a pair, call one of them and
// then the matching "current" getter; calling both would take the name and value from different
// attributes.
const char* QEngXMLGetNextAttrName(QEngXML* element) {
    if (element == nullptr) return nullptr;
    QEngXMLNextAttr(element);
    const QEngXMLAttr* a = current_attr(element);
    return a ? a->name : nullptr;
}

const char* QEngXMLGetNextAttrValue(QEngXML* element) {
    if (element == nullptr) return nullptr;
    QEngXMLNextAttr(element);
    const QEngXMLAttr* a = current_attr(element);
    return a ? a->value : nullptr;
}

const char* QEngXMLGetCurrentAttrName(const QEngXML* element) {
    const QEngXMLAttr* a = current_attr(element);
    return a ? a->name : nullptr;
}

const char* QEngXMLGetCurrentAttrValue(const QEngXML* element) {
    const QEngXMLAttr* a = current_attr(element);
    return a ? a->value : nullptr;
}

QEngXML* QEngXMLReset(QEngXML* element) {
    if (element != nullptr) element->itemCursor = -1;
    return element;
}

// Steps over items of any kind and, like QEngXMLNextAttr, returns 1 at the end too.
// QEngXMLCurrentType then gives 0.
int QEngXMLNext(QEngXML* element) {
    if (element == nullptr) return 0;
    if (element->itemCursor < element->numItems) ++element->itemCursor;
    return 1;
}

int QEngXMLCurrentType(const QEngXML* element) {
    const QEngXMLItem* it = current_item(element);
    return it ? it->kind : 0;
}

// All the GetNext item functions share one cursor. Items skipped while looking for a child are
// passed for text and comments too, until QEngXMLReset.
QEngXML* QEngXMLGetNextChild(QEngXML* element) {
    const QEngXMLItem* it =
        next_item(element, [](const QEngXMLItem& i) { return i.kind == QENG_XML_ELEMENT; });
    return it ? static_cast<QEngXML*>(it->ptr) : nullptr;
}

QEngXML* QEngXMLGetNextChildByName(QEngXML* element, const char* name) {
    // Returns before the cursor moves, so a null name doesn't use up any items.
    if (name == nullptr) return nullptr;
    const QEngXMLItem* it = next_item(element, [name](const QEngXMLItem& i) {
        return i.kind == QENG_XML_ELEMENT && same(static_cast<QEngXML*>(i.ptr)->name, name);
    });
    return it ? static_cast<QEngXML*>(it->ptr) : nullptr;
}

const char* QEngXMLGetNextText(QEngXML* element) {
    const QEngXMLItem* it =
        next_item(element, [](const QEngXMLItem& i) { return i.kind == QENG_XML_TEXT; });
    return it ? static_cast<const char*>(it->ptr) : nullptr;
}

const char* QEngXMLGetNextComment(QEngXML* element) {
    const QEngXMLItem* it =
        next_item(element, [](const QEngXMLItem& i) { return i.kind == QENG_XML_COMMENT; });
    return it ? static_cast<const char*>(it->ptr) : nullptr;
}

// Finds the next instruction with this target and returns its text, not its target.
const char* QEngXMLGetNextProcessingInstruction(QEngXML* element, const char* target) {
    if (target == nullptr) return nullptr;
    const QEngXMLItem* it = next_item(element, [target](const QEngXMLItem& i) {
        return i.kind == QENG_XML_PI && same(static_cast<QEngXMLPI*>(i.ptr)->target, target);
    });
    return it ? static_cast<QEngXMLPI*>(it->ptr)->text : nullptr;
}

const char* QEngXMLGetNextProcessingInstructionTarget(QEngXML* element) {
    const QEngXMLItem* it =
        next_item(element, [](const QEngXMLItem& i) { return i.kind == QENG_XML_PI; });
    return it ? static_cast<QEngXMLPI*>(it->ptr)->target : nullptr;
}

const char* QEngXMLGetCurrentProcessingInstructionTarget(const QEngXML* element) {
    const QEngXMLItem* it = current_item(element);
    return it && it->kind == QENG_XML_PI ? static_cast<QEngXMLPI*>(it->ptr)->target : nullptr;
}

const char* QEngXMLGetCurrentProcessingInstructionText(const QEngXML* element) {
    const QEngXMLItem* it = current_item(element);
    return it && it->kind == QENG_XML_PI ? static_cast<QEngXMLPI*>(it->ptr)->text : nullptr;
}

// Visits the direct items only, in order; going deeper is up to on_element. The cursor is neither
// used nor moved.
int QEngXMLTraverse(QEngXML* element, void* user, QEngXMLElementCallback on_element,
                    QEngXMLTextCallback on_text, QEngXMLPICallback on_pi,
                    QEngXMLCommentCallback on_comment) {
    if (element == nullptr) return 0;
    // Callbacks may not edit the element they are called for; the count is read anew
    // each step all the same, so an edit cannot take the walk past the array.
    for (int i = 0; i < element->numItems; ++i) {
        const QEngXMLItem it = element->items[i];
        // A kind without a callback counts as a success, so the walk goes on past it.
        int r = 1;
        switch (it.kind) {
            case QENG_XML_ELEMENT:
                if (on_element) r = on_element(user, static_cast<QEngXML*>(it.ptr));
                break;
            case QENG_XML_TEXT:
                if (on_text) r = on_text(user, static_cast<const char*>(it.ptr));
                break;
            case QENG_XML_PI:
                if (on_pi) {
                    const auto* pi = static_cast<const QEngXMLPI*>(it.ptr);
                    r = on_pi(user, pi->target, pi->text);
                }
                break;
            case QENG_XML_COMMENT:
                if (on_comment) r = on_comment(user, static_cast<const char*>(it.ptr));
                break;
            default:
                break;
        }
        // Anything but 1 stops the walk and is handed back unchanged. A 0 can thus come from a
        // callback as well as from a null element.
        if (r != 1) return r;
    }
    return 1;
}

// The new element has no parent and belongs to the caller until it is appended to another.
QEngXML* QEngXMLNewElement(const char* name) {
    return name ? new_element(name) : nullptr;
}

// An existing name keeps its position and gets the new value, so names stay unique when attributes
// are set this way.
int QEngXMLSetAttr(QEngXML* element, const char* name, const char* value) {
    if (element == nullptr || name == nullptr || value == nullptr) return 0;
    for (int i = 0; i < element->numAttrs; ++i)
        if (same(element->attrs[i].name, name)) return set_attr_value(element, i, value) ? 1 : 0;
    return add_attr(element, name, value) ? 1 : 0;
}

int QEngXMLUnsetAttr(QEngXML* element, const char* name) {
    if (element == nullptr) return 0;
    // Nothing to remove counts as success, here and for a name that isn't found; only a null
    // element gives 0.
    if (name == nullptr) return 1;
    for (int i = 0; i < element->numAttrs; ++i) {
        if (!same(element->attrs[i].name, name)) continue;
        qeng_internal_free(element->attrs[i].name);
        qeng_internal_free(element->attrs[i].value);
        // The last attribute fills the gap, so order is not kept: removing a from a, b, c leaves
        // c, b. If the removed one is the last, this copies it onto itself and the lower count
        // drops it.
        element->attrs[i] = element->attrs[element->numAttrs - 1];
        --element->numAttrs;
        // Holds the cursor to the end position: with three attributes and the cursor at 3, one
        // removal brings both to 2.
        if (element->attrCursor > element->numAttrs) element->attrCursor = element->numAttrs;
        return 1;
    }
    return 1;
}

int QEngXMLAppendChild(QEngXML* element, QEngXML* child) {
    // A child that already has a parent is refused, so that no element is listed, and later freed,
    // by two parents. Detach it first with QEngXMLRemoveElement.
    if (element == nullptr || child == nullptr || child->parent != nullptr) return 0;
    // A child that is the element or above it would make the tree a loop.
    for (const QEngXML* a = element; a != nullptr; a = a->parent)
        if (a == child) return 0;
    if (!append_item(element, QENG_XML_ELEMENT, child)) return 0;
    // Set only after the append succeeded, so a refused child stays parentless and still belongs
    // to the caller.
    child->parent = element;
    return 1;
}

int QEngXMLAppendText(QEngXML* element, const char* text) {
    if (element == nullptr || text == nullptr) return 0;
    return append_text(element, text) ? 1 : 0;
}

int QEngXMLAppendComment(QEngXML* element, const char* text) {
    if (element == nullptr || text == nullptr) return 0;
    return append_comment(element, text) ? 1 : 0;
}

int QEngXMLAppendPI(QEngXML* element, const char* target, const char* text) {
    if (element == nullptr || target == nullptr || text == nullptr) return 0;
    return append_pi(element, target, text) ? 1 : 0;
}

// The child is completed before it is attached, so a failure leaves the element's items unchanged.
// An empty text still gives the child a text item.
int QEngXMLAppendChildText(QEngXML* element, const char* name, const char* text) {
    if (element == nullptr || name == nullptr || text == nullptr) return 0;
    QEngXML* child = new_element(name);
    if (child == nullptr) return 0;
    if (!append_text(child, text) || !QEngXMLAppendChild(element, child)) {
        free_branch(child);
        return 0;
    }
    return 1;
}

// Detaches without freeing: the element and its branch pass to the caller, who can append them
// elsewhere or free them with QEngXMLDeleteBranch. An element without a parent also gives 1.
int QEngXMLRemoveElement(QEngXML* element) {
    if (element == nullptr) return 0;
    QEngXML* p = element->parent;
    const int i = index_in_parent(element);
    if (p != nullptr && i >= 0) {
        std::memmove(p->items + i, p->items + i + 1,
                     sizeof(QEngXMLItem) * static_cast<std::size_t>(p->numItems - i - 1));
        --p->numItems;
    }
    element->parent = nullptr;
    return 1;
}

int QEngXMLReplaceElement(QEngXML* old_element, QEngXML* new_element_) {
    if (old_element == nullptr || new_element_ == nullptr) return 0;
    if (old_element == new_element_) return 1;
    // Refuses a replacement that lies above the old element, since putting it there would make it
    // its own descendant.
    for (const QEngXML* a = old_element; a != nullptr; a = a->parent)
        if (a == new_element_) return 0;
    // Must come before the index is looked up, because both may share a parent. With the new
    // element at 0 and the old at 2, the removal moves the old one to 1.
    QEngXMLRemoveElement(new_element_);
    QEngXML* p = old_element->parent;
    const int i = index_in_parent(old_element);
    // With no place to fill, the call still succeeds, and the new element has by then been
    // detached from where it was.
    if (p == nullptr || i < 0) return 1;
    p->items[i].ptr = new_element_;
    new_element_->parent = p;
    // The old element is only detached, not freed, so the caller must keep its pointer to free or
    // reuse it.
    old_element->parent = nullptr;
    return 1;
}

// Only direct items are searched. The pointer must be one the tree handed out, since it is
// compared by address and not by content; a matching element goes with its whole branch.
int QEngXMLDeleteItem(QEngXML* element, const void* item) {
    if (element == nullptr || item == nullptr) return 0;
    for (int i = 0; i < element->numItems; ++i)
        if (item_matches(element->items[i], item)) {
            delete_at(element, i);
            return 1;
        }
    return 0;
}

int QEngXMLDeleteCurrentItem(QEngXML* element) {
    if (current_item(element) == nullptr) return 0;
    delete_at(element, element->itemCursor);
    return 1;
}

int QEngXMLDeleteBranch(QEngXML* element) {
    if (element == nullptr) return 0;
    // An element still listed by its parent is refused, as freeing it would leave a dangling
    // pointer in the parent's items. Call QEngXMLRemoveElement first, or QEngXMLDeleteItem on the
    // parent.
    if (element->parent != nullptr && index_in_parent(element) >= 0) return 0;
    element->parent = nullptr;
    free_branch(element);
    return 1;
}

// Any node will do, and the whole tree around it goes, node included. Every pointer into that tree
// is invalid afterwards.
int QEngXMLDeleteTree(QEngXML* node) {
    QEngXML* top = QEngXMLFindDotRoot(node);
    if (top == nullptr) return 0;
    free_branch(top);
    return 1;
}

QEngXML* QEngXMLCopyBranch(const QEngXML* element) {
    if (element == nullptr) return nullptr;
    QEngXML* top = copy_shallow(element);
    if (top == nullptr) return nullptr;
    // The copy's item count says how far each source element has been copied.
    const QEngXML* s = element;
    // s and c move in step, c always being the copy of s. Appending a child's copy raises c's
    // count before the descent, so on return the count already names the next source item.
    QEngXML* c = top;
    for (;;) {
        if (c->numItems < s->numItems) {
            const QEngXMLItem& it = s->items[c->numItems];
            if (it.kind == QENG_XML_ELEMENT) {
                const auto* sc = static_cast<const QEngXML*>(it.ptr);
                QEngXML* cc = copy_shallow(sc);
                if (cc == nullptr || !append_item(c, QENG_XML_ELEMENT, cc)) {
                    // cc is not yet in the tree, so it is freed apart from top; it may be null
                    // here.
                    free_branch(cc);
                    free_branch(top);
                    return nullptr;
                }
                // Needed for the climb at the end of this loop, and for free_branch to find its
                // way back up if a later copy fails.
                cc->parent = c;
                s = sc;
                c = cc;
                continue;
            }
            void* leaf = copy_leaf(it);
            // append_item is used for text too, because append_text would join adjacent text
            // items. The count would then not rise, and the same source item would be copied again
            // and again.
            if (leaf == nullptr || !append_item(c, it.kind, leaf)) {
                if (leaf != nullptr) free_leaf(QEngXMLItem{it.kind, leaf});
                free_branch(top);
                return nullptr;
            }
            continue;
        }
        // Tested before climbing, so the walk never leaves the branch, even when element has a
        // parent of its own. The finished copy has no parent.
        if (s == element) return top;
        s = s->parent;
        c = c->parent;
    }
}

// Copies from the topmost node, so a ".root" holder is copied as well. A null node passes through
// both calls and gives null.
QEngXML* QEngXMLCopyTree(QEngXML* node) { return QEngXMLCopyBranch(QEngXMLFindDotRoot(node)); }
