// SIL documents: the parser record with its node table and message history, the tree
// operations, and the exported calls over templates, services, invocations, attributes and
// values. The reader and writer are sil_text.cpp, the value types sil_types.cpp.
#include <cstdlib>
#include <cstring>
#include <new>

#include "sil_nodes.h"

namespace devlink::sil {

namespace {

// Keeps SIL documents as trees of nodes that the parser's table owns, and serves the exported
// calls on them. A call enters through guarded, which resets the result class and stops
// exceptions, then resolves marker, template, service, current invocation and attribute in that
// order; a step that fails records a message and ends the call. New nodes are type-checked against
// their intended parent, given a table entry and then linked, and delete_node undoes all of this.
// The service's cursor is shared state: it decides which invocation the attribute calls reach, so
// adding an invocation or rewinding changes their target.
constexpr int32_t table_step = 512;
constexpr size_t history_chars = 255;
// Leaves room for the four characters of the closing " ..." and the terminator: 251 + 4 + 1 = 256.
constexpr size_t joined_chars = 251;

// Takes the first released entry, else the next unused one, growing the table by 512.
bool take_entry(SilParser* p, std::unique_ptr<Node>& node) {
    for (int32_t i = 0; i < p->count; ++i)
        if (!p->table[size_t(i)]) {
            // Entries are reused, so a marker must not be kept after its template is released: the
            // same number can later name another node.
            node->index = i;
            p->table[size_t(i)] = std::move(node);
            return true;
        }
    // The count is a high-water mark and does not fall when nodes are deleted; the gaps below it
    // are found by the loop above. Growing moves the owning pointers but not the nodes, so Node
    // pointers held elsewhere stay valid.
    if (p->count == p->capacity) {
        try {
            p->table.resize(size_t(p->capacity) + table_step);
        } catch (const std::bad_alloc&) {
            // The bad_alloc is caught here so that all three messages are recorded. The last one
            // ends up newest, which makes the call's result class a system error and not a memory
            // error. The node stays with the caller.
            sil_error(p, "MEMORY ERROR: allocation error", "");
            sil_error(p, "MEMORY ERROR: allocating for book keeping", "");
            sil_error(p, "SYSTEM ERROR: could not assign book mark", "");
            return false;
        }
        p->capacity += table_step;
    }
    node->index = p->count;
    p->table[size_t(p->count++)] = std::move(node);
    return true;
}

// A type by name in the table of a service, then the general one.
const Type* service_then_general(std::string_view service, std::string_view type) {
    if (const auto* t = service_types(service))
        if (const Type* found = find_type(*t, type)) return found;
    return find_type(general_types(), type);
}

// The type lookup of node creation and of adding a child. Returns false on failure;
// *out is null for the mark unknown. quiet: the check of a node already made, which
// recorded its warnings when it was created.
bool lookup_type(SilParser* p, const char* type_name, int32_t cls, const Node* parent, const Type** out, bool quiet) {
    *out = nullptr;
    const std::string_view name = type_name != nullptr ? type_name : "";
    const Type* found = nullptr;
    bool ok = false;
    // Templates and header classes are roots: they are looked up without a parent, and giving one
    // makes the lookup fail.
    if (cls == cls_template || (cls >= cls_header && cls <= cls_header_bang)) {
        if (parent == nullptr) found = find_type(general_types(), name);
        ok = found != nullptr;
    } else if (cls == cls_service) {
        if (parent != nullptr && parent->cls == cls_template) found = find_type(general_types(), name);
        ok = found != nullptr;
    } else if (cls == cls_invocation) {
        // An invocation is typed by its service's name. A name without a type is accepted with a
        // warning and a null type, whereas an unknown type for a template or service is an error.
        if (parent != nullptr && parent->cls == cls_service) {
            found = service_then_general(parent->name, name);
            if (found == nullptr && !quiet) sil_error(p, "WARNING: unknown service:", type_name);
            ok = true;
        }
    } else if (cls == cls_attribute && parent != nullptr) {
        if (parent->cls == cls_invocation) {
            // Under an invocation of unknown type there is no service table to search, so the
            // general types alone apply.
            found = parent->type == nullptr ? find_type(general_types(), name)
                                            : service_then_general(parent->type->name, name);
            ok = true;
        } else if (parent->name == "header") {
            found = find_type(general_types(), name);
            ok = true;
        }
        if (ok && found == nullptr && !quiet) sil_error(p, "WARNING: unknown attribute type:", type_name);
    } else if (cls == cls_value && parent != nullptr && parent->cls == cls_attribute) {
        // A value takes over its attribute's type and its own type name is ignored. The type is
        // null when the attribute's type is unknown.
        found = parent->type;
        ok = true;
    }
    if (!ok) {
        // This is recorded even when quiet is set; quiet silences the warnings alone.
        sil_error(p, "SYNTAX ERROR: unknown or invalid type:", type_name);
        return false;
    }
    *out = found;
    return true;
}

// Names match without regard to ASCII case. Unnamed children, such as invocations and values, are
// passed over.
Node* find_child(Node* parent, std::string_view name) {
    for (Node* c = parent->first_child; c != nullptr; c = c->next)
        if (!c->name.empty() && fold_equal(c->name, name)) return c;
    return nullptr;
}

// The loop ends because delete_node moves first_child on to the next sibling; that needs the
// parent pointer of each value to be set.
void delete_values(SilParser* p, Node* attribute) {
    while (attribute->first_child != nullptr) delete_node(p, attribute->first_child);
}

// The template a marker names, after both checks.
Node* template_of(SilParser* p, SilMarker m) {
    Node* t = node_of(p, m);
    if (t == nullptr) {
        // node_of has already recorded its own system error, so a bad marker leaves two messages,
        // with this one newest and deciding the result class.
        sil_error(p, "CALL ERROR: not a valid handle", "");
        return nullptr;
    }
    if (t->cls != cls_template) {
        sil_error(p, "CALL ERROR: not a template", "");
        return nullptr;
    }
    return t;
}

Node* service_of(SilParser* p, SilMarker m, const char* service) {
    Node* t = template_of(p, m);
    if (t == nullptr) return nullptr;
    Node* s = service != nullptr ? find_child(t, service) : nullptr;
    if (s == nullptr) sil_error(p, "CALL ERROR: does not exist:", service);
    return s;
}

// The service's current invocation; a cursor not set yet becomes the first invocation.
Node* invocation_of(SilParser* p, SilMarker m, const char* service) {
    Node* s = service_of(p, m, service);
    if (s == nullptr) return nullptr;
    if (!s->cursor_set) {
        s->cursor = s->first_child;
        s->cursor_set = true;
    }
    // The cursor can be set and still be null, as after a lookup in a service that has no
    // invocations. Adding an invocation then gives it a target.
    if (s->cursor == nullptr) sil_error(p, "CALL ERROR: no current invocation", "");
    return s->cursor;
}

Node* attribute_of(SilParser* p, SilMarker m, const char* service, const char* attribute) {
    Node* inv = invocation_of(p, m, service);
    if (inv == nullptr) return nullptr;
    Node* a = attribute != nullptr ? find_child(inv, attribute) : nullptr;
    if (a == nullptr) sil_error(p, "CALL ERROR: does not exist:", attribute);
    return a;
}

// Runs an exported call's body: a fresh result class, and no exception leaves it.
template <typename R, typename Body>
R guarded(SilParser* p, R failed, Body&& body) noexcept {
    // Without a parser there is nowhere to record an error, so the failure value is the only sign.
    // The reset covers the result class; older messages stay in the history.
    if (p == nullptr) return failed;
    p->result = 0;
    try {
        return body();
    } catch (...) {
        sil_error(p, "MEMORY ERROR: allocation error", "");
        return failed;
    }
}

int mark_star(SilParser* p, SilMarker m, const char* service, const char* attribute, int32_t star) {
    return guarded(p, 0, [&] {
        Node* a = attribute_of(p, m, service, attribute);
        if (a == nullptr) return 0;
        a->star = star;
        return 1;
    });
}

}  // namespace

// The text comes from malloc, so it must be released with free, as sil_free_text does. Null means
// that the allocation failed; recording that is left to the caller.
char* new_text(std::string_view s) {
    auto* t = static_cast<char*>(std::malloc(s.size() + 1));
    if (t == nullptr) return nullptr;
    if (!s.empty()) std::memcpy(t, s.data(), s.size());
    t[s.size()] = 0;
    return t;
}

// Files a message in slot 0 and takes the result class from its prefix, so the wording of a
// message matters. The class is that of the latest message, not the gravest one: a warning
// recorded after an error replaces it.
int sil_error(SilParser* p, const char* message, const char* data) {
    if (p == nullptr) return 0;
    if (message == nullptr) message = "(null)";
    if (data == nullptr) data = "(null)";
    const std::string_view m(message);
    int cls = SIL_OTHER_ERROR;
    if (m.rfind("MEMORY ERROR:", 0) == 0) cls = SIL_MEMORY_ERROR;
    else if (m.rfind("SYNTAX ERROR:", 0) == 0) cls = SIL_SYNTAX_ERROR;
    else if (m.rfind("SYSTEM ERROR:", 0) == 0) cls = SIL_SYSTEM_ERROR;
    else if (m.rfind("CALL ERROR:", 0) == 0) cls = SIL_CALL_ERROR;
    else if (m.rfind("WARNING:", 0) == 0) cls = SIL_WARNING;
    p->result = cls;
    // Runs from the oldest slot down so that no message is overwritten before it has moved; the
    // one in slot 4 is dropped.
    for (int i = 3; i >= 0; --i)
        if (p->history[i][0] != 0) std::memcpy(p->history[i + 1], p->history[i], sizeof p->history[i]);
    char* slot = p->history[0];
    if (m.size() > history_chars) {
        std::memcpy(slot, message, history_chars);
        slot[history_chars] = 0;
    } else {
        const size_t dn = std::strlen(data);
        // The message goes first and the data gets what is left. "CALL ERROR: does not exist:" has
        // 27 characters, so at most 224 of the data fit. The dots are added even when nothing was
        // cut.
        size_t n = m.size() < joined_chars ? m.size() : joined_chars;
        std::memcpy(slot, message, n);
        const size_t dk = dn < joined_chars - n ? dn : joined_chars - n;
        std::memcpy(slot + n, data, dk);
        n += dk;
        std::memcpy(slot + n, " ...", 5);
    }
    return cls;
}

// Folds ASCII letters alone, whatever the locale, and compares the other bytes as unsigned. When
// one text is the start of the other, the shorter sorts first: "abc" against "ABCD" gives -1.
int fold_compare(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool fold_equal(std::string_view a, std::string_view b) { return fold_compare(a, b) == 0; }

Node* node_of(SilParser* p, SilMarker m) {
    // Markers count down from -100: entry 0 is -100 and entry 7 is -107. Zero can therefore serve
    // as the failure value. Negating in 64 bits keeps the lowest 32-bit marker from overflowing.
    const int64_t index = -int64_t(m) - 100;
    if (m > -100 || index >= p->count || !p->table[size_t(index)]) {
        sil_error(p, "SYSTEM ERROR: unknown opaque marker", "");
        return nullptr;
    }
    return p->table[size_t(index)].get();
}

// The parent serves the type check and is not linked here. The caller must follow with add_child
// or set the links itself, and delete the node if that fails.
Node* create_node(SilParser* p, const char* type_name, const char* name, int32_t cls, Node* parent) {
    if (cls < 0 || cls > cls_last) {
        sil_error(p, "SYSTEM ERROR: Unknown node class", "");
        return nullptr;
    }
    const Type* type = nullptr;
    if (!lookup_type(p, type_name, cls, parent, &type, false)) return nullptr;
    auto node = std::make_unique<Node>();
    node->cls = cls;
    node->type = type;
    if (name != nullptr) node->name = name;
    // The unknown type's name is kept as text, so that add_child can repeat the lookup and
    // sil_get_value can name it in its error.
    if (type == nullptr && type_name != nullptr) node->type_text = type_name;
    // The pointer is taken before take_entry, which moves the node into the table and leaves the
    // local one empty.
    Node* raw = node.get();
    return take_entry(p, node) ? raw : nullptr;
}

// The text must not be null. With a known type it is parsed to a native value, and a null from the
// parse function ends the call; with an unknown type it is kept unparsed in raw.
Node* create_value(SilParser* p, Node* attribute, const char* text) {
    void* native = nullptr;
    if (attribute->type != nullptr) {
        if (attribute->type->parse == nullptr) {
            sil_error(p, "SYNTAX ERROR: unknown or invalid type:", attribute->type->name);
            return nullptr;
        }
        native = attribute->type->parse(p, *attribute->type, text);
        if (native == nullptr) return nullptr;
    }
    auto node = std::make_unique<Node>();
    node->cls = cls_value;
    node->type = attribute->type;
    node->value = native;
    if (attribute->type == nullptr) node->raw = text;
    Node* raw = node.get();
    if (take_entry(p, node)) return raw;
    // The node never reached the table, so no later delete would find its native value; it is
    // destroyed here.
    if (native != nullptr && attribute->type->destroy != nullptr) attribute->type->destroy(p, *attribute->type, native);
    return nullptr;
}

// The result refers either to the node's own text or to scratch, so both must outlive its use.
const std::string& type_name_of(const Node& n, std::string& scratch) {
    if (n.type == nullptr) return n.type_text;
    scratch = n.type->name;
    return scratch;
}

// Appends an unlinked node after repeating the type lookup under the actual parent, which catches
// a node created for another one. On failure nothing is linked and the child still belongs to the
// caller, who must delete it.
bool add_child(SilParser* p, Node* parent, Node* child) {
    std::string scratch;
    const Type* again = nullptr;
    const char* own = child->type != nullptr ? child->type->name : child->type_text.c_str();
    if (!lookup_type(p, own, child->cls, parent, &again, true) || again != child->type) {
        sil_error(p, "SYSTEM ERROR: Trying to add an inconsistent type", "");
        return false;
    }
    // The comparison folds case, so "Scan" is refused beside "SCAN". Unnamed nodes skip the check.
    if (!child->name.empty() && find_child(parent, child->name) != nullptr) {
        sil_error(p, "SYNTAX ERROR: Trying to save multiple definitions for:", child->name.c_str());
        return false;
    }
    child->parent = parent;
    if (parent->first_child == nullptr) {
        parent->first_child = child;
    } else {
        Node* last = parent->first_child;
        while (last->next != nullptr) last = last->next;
        last->next = child;
        child->prev = last;
    }
    // The first child becomes the current one; later additions leave the cursor where it is.
    if (!parent->cursor_set || parent->cursor == nullptr) {
        parent->cursor = child;
        parent->cursor_set = true;
    }
    return true;
}

// Takes the subtree down from the leaves, then detaches the node from its owner, parent and
// siblings before its memory goes. Deleting a child unlinks it from this node, which is what ends
// the loop.
void delete_node(SilParser* p, Node* n) {
    if (n == nullptr) return;
    while (n->first_child != nullptr) delete_node(p, n->first_child);
    if (n->header != nullptr) delete_node(p, n->header);
    if (n->block != nullptr) delete_node(p, n->block);
    if (n->owner != nullptr) {
        if (n->owner->header == n) n->owner->header = nullptr;
        if (n->owner->block == n) n->owner->block = nullptr;
    }
    if (n->value != nullptr && n->type != nullptr && n->type->destroy != nullptr) n->type->destroy(p, *n->type, n->value);
    n->value = nullptr;
    if (Node* parent = n->parent) {
        if (parent->first_child == n) parent->first_child = n->next;
        // The cursor falls back to the previous sibling, else the next, else null. This must run
        // while prev and next are still intact.
        if (parent->cursor == n) parent->cursor = n->prev != nullptr ? n->prev : n->next;
    }
    if (n->prev != nullptr) n->prev->next = n->next;
    if (n->next != nullptr) n->next->prev = n->prev;
    const int32_t index = n->index;
    // The entry must really hold this node, or the reset would free another one. On a mismatch the
    // node is left detached but not freed.
    if (index < 0 || index >= p->count || p->table[size_t(index)].get() != n) {
        sil_error(p, "CALL ERROR: trying to release non existant memory", "");
        return;
    }
    p->table[size_t(index)].reset();
}

}  // namespace devlink::sil

using namespace devlink::sil;

extern "C" {

SilParser* sil_create_parser(const char* name) {
    if (name == nullptr) return nullptr;
    try {
        auto p = std::make_unique<SilParser>();
        p->name = name;
        p->table.resize(table_step);
        p->capacity = table_step;
        return p.release();
    } catch (...) {
        return nullptr;
    }
}

int sil_destroy_parser(SilParser* p) {
    if (p == nullptr) return 1;
    // Native values are destroyed through their type, which needs the parser, so this comes before
    // the delete. Walking the table instead of the trees also reaches nodes that are not linked
    // anywhere.
    for (auto& n : p->table)
        if (n && n->value != nullptr && n->type != nullptr && n->type->destroy != nullptr)
            n->type->destroy(p, *n->type, n->value);
    delete p;
    return 1;
}

SilMarker sil_parse_template(SilParser* p, const char* text) {
    return guarded(p, SilMarker(0), [&] { return parse_template(p, text); });
}

char* sil_encode_template(SilParser* p, SilMarker m) {
    return guarded(p, static_cast<char*>(nullptr), [&]() -> char* {
        Node* t = template_of(p, m);
        return t != nullptr ? encode_template(p, t) : nullptr;
    });
}

// Deletes the template with everything under it, so its entries are free for new nodes and the
// marker must not be used again.
int sil_release_template(SilParser* p, SilMarker m) {
    return guarded(p, 0, [&] {
        Node* t = template_of(p, m);
        if (t == nullptr) return 0;
        delete_node(p, t);
        return 1;
    });
}

// The new service has no invocation yet: attribute calls on it fail until sil_add_invocation is
// called.
int sil_add_service(SilParser* p, SilMarker m, const char* type, const char* name) {
    return guarded(p, 0, [&] {
        Node* t = template_of(p, m);
        if (t == nullptr) return 0;
        Node* s = create_node(p, type, name, cls_service, t);
        if (s == nullptr) return 0;
        if (!add_child(p, t, s)) {
            delete_node(p, s);
            return 0;
        }
        return 1;
    });
}

// A missing service is a plain 0 with no message, while a bad marker records an error; the result
// class tells them apart.
int sil_has_service(SilParser* p, SilMarker m, const char* service) {
    return guarded(p, 0, [&] {
        Node* t = template_of(p, m);
        return t != nullptr && service != nullptr && find_child(t, service) != nullptr ? 1 : 0;
    });
}

// Links by hand instead of through add_child, because the new invocation goes after the current
// one and not at the end. With A and B present and the cursor on A, adding X gives A, X, B and
// moves the cursor to X.
int sil_add_invocation(SilParser* p, SilMarker m, const char* service) {
    return guarded(p, 0, [&] {
        Node* s = service_of(p, m, service);
        if (s == nullptr) return 0;
        Node* inv = create_node(p, s->name.c_str(), nullptr, cls_invocation, s);
        if (inv == nullptr) return 0;
        inv->parent = s;
        if (s->first_child == nullptr) {
            s->first_child = inv;
        } else {
            if (!s->cursor_set) {
                s->cursor = s->first_child;
                s->cursor_set = true;
            }
            Node* after = s->cursor;
            if (after == nullptr) {  // cursor none: append
                after = s->first_child;
                while (after->next != nullptr) after = after->next;
            }
            inv->prev = after;
            // The new node takes over the old successor before after->next is overwritten; in the
            // other order the rest of the chain would be lost.
            inv->next = after->next;
            if (after->next != nullptr) after->next->prev = inv;
            after->next = inv;
        }
        s->cursor = inv;
        s->cursor_set = true;
        return 1;
    });
}

int sil_rewind_service(SilParser* p, SilMarker m, const char* service) {
    return guarded(p, 0, [&] {
        Node* s = service_of(p, m, service);
        // A service without invocations gives 0 without a message.
        if (s == nullptr || s->first_child == nullptr) return 0;
        s->cursor = s->first_child;
        s->cursor_set = true;
        return 1;
    });
}

// An unknown type is no failure: the call returns 1 and the result class shows a warning. Success
// must be judged by the return value.
int sil_add_attribute(SilParser* p, SilMarker m, const char* service, const char* type, const char* attribute) {
    return guarded(p, 0, [&] {
        Node* inv = invocation_of(p, m, service);
        if (inv == nullptr) return 0;
        Node* a = create_node(p, type, attribute, cls_attribute, inv);
        if (a == nullptr) return 0;
        if (!add_child(p, inv, a)) {
            delete_node(p, a);
            return 0;
        }
        return 1;
    });
}

// A missing attribute is silent, but a missing service or current invocation records an error.
int sil_has_attribute(SilParser* p, SilMarker m, const char* service, const char* attribute) {
    return guarded(p, 0, [&] {
        Node* inv = invocation_of(p, m, service);
        return inv != nullptr && attribute != nullptr && find_child(inv, attribute) != nullptr ? 1 : 0;
    });
}

int sil_set_value(SilParser* p, SilMarker m, const char* service, const char* attribute, const char* text) {
    return guarded(p, 0, [&] {
        if (text == nullptr) {
            sil_error(p, "CALL ERROR: value is a NULL pointer", "");
            return 0;
        }
        Node* a = attribute_of(p, m, service, attribute);
        if (a == nullptr) return 0;
        // The new value is made before the old one is deleted, so text that does not parse leaves
        // the attribute as it was.
        Node* v = create_value(p, a, text);
        if (v == nullptr) return 0;
        delete_values(p, a);
        if (!add_child(p, a, v)) {
            delete_node(p, v);
            return 0;
        }
        return 1;
    });
}

int sil_set_star(SilParser* p, SilMarker m, const char* service, const char* attribute) {
    return mark_star(p, m, service, attribute, 1);
}

int sil_clear_star(SilParser* p, SilMarker m, const char* service, const char* attribute) {
    return mark_star(p, m, service, attribute, 0);
}

void* sil_get_value(SilParser* p, SilMarker m, const char* service, const char* attribute) {
    return guarded(p, static_cast<void*>(nullptr), [&]() -> void* {
        Node* a = attribute_of(p, m, service, attribute);
        // An attribute without a value gives null with no message, so a result class of 0 tells
        // this case from an error.
        if (a == nullptr || a->first_child == nullptr) return nullptr;
        // Without a type there is no native form to copy; sil_get_value_text still returns such a
        // value as its raw text.
        if (a->type == nullptr) {
            sil_error(p, "CALL ERROR: unknown data type", a->type_text.c_str());
            return nullptr;
        }
        if (a->type->copy == nullptr) {
            sil_error(p, "SYSTEM ERROR: no copy function for:", a->type->name);
            return nullptr;
        }
        return a->type->copy(p, *a->type, a->first_child->value);
    });
}

char* sil_get_value_text(SilParser* p, SilMarker m, const char* service, const char* attribute) {
    return guarded(p, static_cast<char*>(nullptr), [&]() -> char* {
        Node* a = attribute_of(p, m, service, attribute);
        if (a == nullptr || a->first_child == nullptr) return nullptr;
        if (a->type == nullptr) {
            char* t = new_text(a->first_child->raw);
            if (t == nullptr) sil_error(p, "MEMORY ERROR: allocating for pending value", a->first_child->raw.c_str());
            return t;
        }
        if (a->type->encode == nullptr) {
            sil_error(p, "SYSTEM ERROR: no deval function for:", a->type->name);
            return nullptr;
        }
        return a->type->encode(p, *a->type, a->first_child->value);
    });
}

// The value carries no type of its own, so the caller must name the type and service it was read
// under. The service's table is searched first, and another service may lead to a different
// destroy function.
int sil_free_value(SilParser* p, const char* type, void* value, const char* service) {
    if (value == nullptr) {
        sil_error(p, "CALL ERROR: value is null, cannot delete", "");
        return 0;
    }
    return guarded(p, 0, [&] {
        const Type* t = type != nullptr ? service_then_general(service != nullptr ? service : "", type) : nullptr;
        if (t == nullptr) {
            sil_error(p, "CALL ERROR: no type construct to destroy the value", "");
            return 0;
        }
        if (t->destroy == nullptr) {
            sil_error(p, "SYSTEM ERROR: undefined cmp function for", t->name);
            return 0;
        }
        return t->destroy(p, *t, value);
    });
}

// A null text is accepted. With a null parser the call returns 0 and the text is not freed.
int sil_free_text(SilParser* p, char* text) {
    if (p == nullptr) return 0;
    p->result = 0;
    std::free(text);
    return 1;
}

int sil_result_class(const SilParser* p) { return p != nullptr ? p->result : 0; }

// Index 0 is the newest message and 4 the oldest. The pointer goes into the parser's own history,
// so its text changes when another message is recorded and it ends with the parser.
const char* sil_message(const SilParser* p, int i) {
    if (p == nullptr || i < 0 || i > 4) return nullptr;
    return p->history[i];
}

}  // extern "C"
