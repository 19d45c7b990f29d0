// Data sets of the engine text data format as trees of nodes: built from the token
// reader's tokens (QEngReadUserCMData), copied (QEngUserCMDupData) and freed
// (QEngFreeUserCMData). Each item holds sections, each section keys, each key its values.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "core/memory.h"
#include "core/text/textdata_kit.h"

namespace imgforge::textdata {

NodePtr make_node(int kind, std::string_view text) {
    // length is an int, and this limit keeps length + 1 within an int as well.
    if (text.size() > static_cast<std::size_t>(INT32_MAX) - 1) return nullptr;
    // Zeroed memory leaves next and child null, so the node is a complete chain of one from the
    // start.
    NodePtr n(static_cast<Node*>(qeng_internal_calloc(1, sizeof(Node))));
    if (!n) return nullptr;
    // An empty view may have no data pointer; its copy is still an empty string.
    n->text = engine_strndup(text.empty() ? "" : text.data(), text.size());
    if (n->text == nullptr) return nullptr;
    n->length = static_cast<int>(text.size());
    n->kind = kind;
    return n;
}

Node* find_in(Node* chain, int kind, std::string_view name) {
    for (Node* n = chain; n != nullptr; n = n->next)
        if (n->kind == kind && named(n, name)) return n;
    return nullptr;
}

// The parent's chain owns child from here on, so a caller holding it in a NodePtr must release it
// afterwards.
void append_child(Node* parent, Node* child) {
    Node** link = &parent->child;
    while (*link != nullptr) link = &(*link)->next;
    *link = child;
}

// Appends at the end of the top level; the set's first node decides what it may hold.
bool append_top(Node*& root, Node* node) {
    if (root == nullptr) {
        root = node;
        return true;
    }
    // A set that opens with an item takes only items at the top, while kinds from
    // QENG_UCM_KIND_VALUE up may mix. A refused node is not linked and stays the caller's.
    if (root->kind != node->kind &&
        !(root->kind >= QENG_UCM_KIND_VALUE && node->kind >= QENG_UCM_KIND_VALUE))
        return false;
    Node* last = root;
    while (last->next != nullptr) last = last->next;
    last->next = node;
    return true;
}

// Extends whatever *set already holds; item, section and key remember where the next token
// belongs. Returns 1 at the end of the input or at End, 0 after a token or header error, and -1,
// keeping the set, when a node could not be made or placed.
int read_set(ByteSource& in, QEngUserCMData** set, bool header, bool keep_on_error) {
    Node* root = *set;
    Node* item = nullptr;
    Node* section = nullptr;
    Node* key = nullptr;
    std::string text;
    bool first = true;
    auto fail_all = [&] {
        if (keep_on_error) {
            *set = root;
        } else {
            QEngFreeUserCMData(root);
            *set = nullptr;
        }
        return 0;
    };
    auto no_place = [&] {
        *set = root;
        return -1;
    };
    for (;;) {
        int kind;
        try {
            kind = read_token(in, text, false);
        } catch (const std::bad_alloc&) {
            return no_place();
        }
        if (kind == QENG_UCM_ERROR) return fail_all();
        // Tested before the end of input is, so an empty text fails when a header is wanted. Both
        // an item and a section named "id" pass.
        if (header && first) {
            if ((kind != QENG_UCM_ITEM && kind != QENG_UCM_SECTION) || !iequal(text, "ID"))
                return fail_all();
        }
        first = false;
        if (kind == QENG_UCM_END) break;
        // A word ended by an equals sign gets no node: "a = b" leaves only the value b.
        if (kind == QENG_UCM_ASSIGN) continue;
        if (kind == QENG_UCM_ITEM) {
            // Otherwise keys and values after the new item would still go under the previous
            // item's section and key.
            section = key = nullptr;
            // A repeated item continues the earlier node, so items A, B, A give two nodes.
            item = find_in(root, QENG_UCM_KIND_ITEM, text);
            if (item == nullptr) {
                NodePtr n = make_node(QENG_UCM_KIND_ITEM, text);
                if (!n || !append_top(root, n.get())) return no_place();
                item = n.release();
            }
            if (root->kind == QENG_UCM_KIND_ITEM && iequal(text, "End")) break;
            continue;
        }
        if (kind == QENG_UCM_SECTION) {
            key = nullptr;
            section = find_in(item != nullptr ? item->child : root, QENG_UCM_KIND_SECTION, text);
            if (section == nullptr) {
                NodePtr n = make_node(QENG_UCM_KIND_SECTION, text);
                if (!n) return no_place();
                if (item != nullptr) append_child(item, n.get());
                else if (!append_top(root, n.get())) return no_place();
                section = n.release();
            }
            // Ends the set only when its top level is made of sections; below an item, "End" is an
            // ordinary section.
            if (root->kind == QENG_UCM_KIND_SECTION && iequal(text, "End")) break;
            continue;
        }
        const int node_kind = kind == QENG_UCM_KEY      ? QENG_UCM_KIND_KEY
                              : kind == QENG_UCM_VALUE  ? QENG_UCM_KIND_VALUE
                              : kind == QENG_UCM_STRING ? QENG_UCM_KIND_STRING
                                                        : QENG_UCM_KIND_DATA;
        NodePtr n = make_node(node_kind, text);
        if (!n) return no_place();
        // A key goes under the current section, other kinds under the latest key. With no such
        // parent the node goes to the top level, if append_top allows it there.
        Node* parent = node_kind == QENG_UCM_KIND_KEY ? section : key;
        if (parent != nullptr) append_child(parent, n.get());
        else if (!append_top(root, n.get())) return no_place();
        // The address is taken before release, which leaves n empty.
        if (node_kind == QENG_UCM_KIND_KEY) key = n.get();
        n.release();
    }
    *set = root;
    return 1;
}

int read_set(std::string_view text, QEngUserCMData** set, bool header) {
    StringBytes src(text);
    return read_set(src, set, header, false);
}

}  // namespace imgforge::textdata

using namespace imgforge;
using namespace imgforge::textdata;

extern "C" {

// On entry *set must be null or a valid set, because it is either extended or freed.
IMGFORGE_API int QEngReadUserCMData(QEngIO* in, QEngUserCMData** set, int header) {
    if (set == nullptr) return 0;
    if (in == nullptr) {
        QEngFreeUserCMData(*set);
        *set = nullptr;
        return 0;
    }
    StreamBytes src(in);
    return read_set(src, set, header != 0, false);
}

// Copies the node, its later siblings and everything below them, so a copy of an inner node takes
// the rest of its chain along. Null stands for an empty set as well as for a failed copy.
IMGFORGE_API QEngUserCMData* QEngUserCMDupData(const QEngUserCMData* set) {
    QEngUserCMData* head = nullptr;
    QEngUserCMData** tail = &head;
    for (const QEngUserCMData* n = set; n != nullptr; n = n->next) {
        NodePtr copy = make_node(n->kind, name_of(n));
        if (!copy) {
            QEngFreeUserCMData(head);
            return nullptr;
        }
        if (n->child != nullptr) {
            copy->child = QEngUserCMDupData(n->child);
            // The source has children, so null can only mean failure. copy is not yet linked to
            // head and is freed on return.
            if (copy->child == nullptr) {
                QEngFreeUserCMData(head);
                return nullptr;
            }
        }
        *tail = copy.release();
        tail = &(*tail)->next;
    }
    return head;
}

// Siblings are freed in a loop and only children by recursion, so the call depth follows the
// levels of the tree, not the length of its chains.
IMGFORGE_API int QEngFreeUserCMData(QEngUserCMData* set) {
    if (set == nullptr) return 0;
    while (set != nullptr) {
        QEngUserCMData* next = set->next;
        QEngFreeUserCMData(set->child);
        qeng_internal_free(set->text);
        qeng_internal_free(set);
        set = next;
    }
    return 1;
}

}  // extern "C"
