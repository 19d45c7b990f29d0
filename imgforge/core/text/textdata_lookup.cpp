// Look-ups and edits of engine text data sets by item, section and key: finding a node
// (by name, or by name and index), merging a path in, setting a key's value, string or
// data, listing a key's values, and deleting nodes.
#include <cstring>
#include <string>

#include "core/memory.h"
#include "core/text/textdata_kit.h"

using namespace imgforge;
using namespace imgforge::textdata;

namespace {

// The node found by the path, with the link that points at it (for removal).
struct Found {
    QEngUserCMData* node = nullptr;
    // Address of the pointer that leads to node: the caller's root variable, the parent's child
    // field or the previous sibling's next. It goes stale once that holder is gone or the chain
    // changes.
    QEngUserCMData** link = nullptr;
};

// Goes down one level for each name that is not null, taking the match with the given index,
// counted from 0. Names {null, "A", "k"} with indexes {0, 1, 0} take the second top-level "A" and
// the first "k" below it. A failed step gives an empty Found, not the part reached so far.
Found find_indexed(QEngUserCMData** root, const char* names[3], const int indexes[3]) {
    Found f;
    if (root == nullptr || *root == nullptr || (*root)->kind >= QENG_UCM_KIND_VALUE) return f;
    static const int kinds[3] = {QENG_UCM_KIND_ITEM, QENG_UCM_KIND_SECTION, QENG_UCM_KIND_KEY};
    QEngUserCMData** level = root;
    bool any = false;
    for (int k = 0; k < 3; ++k) {
        if (names[k] == nullptr) continue;
        any = true;
        if (indexes[k] < 0) return Found{};
        const std::string_view name(names[k]);
        QEngUserCMData** link = level;
        int seen = 0;
        while (*link != nullptr) {
            // seen grows only on a name match. With index 1 the first match compares 0 with 1 and
            // the walk goes on; the second compares 1 with 1 and stops.
            if (named(*link, name) && seen++ == indexes[k]) break;
            link = &(*link)->next;
        }
        // Matches are counted by name alone, so the node reached must still prove to be of this
        // level's kind.
        if (*link == nullptr || (*link)->kind != kinds[k]) return Found{};
        f.node = *link;
        f.link = link;
        level = &(*link)->child;
    }
    return any ? f : Found{};
}

Found find_path(QEngUserCMData** root, const char* item, const char* section, const char* key) {
    const char* names[3] = {item, section, key};
    const int indexes[3] = {0, 0, 0};
    return find_indexed(root, names, indexes);
}

// Returns the set's first node, which is new when set was null, so the caller must keep the
// result. *last is filled in only when the whole path is in place; after a failure it stays null,
// while nodes added by earlier steps remain in the set.
QEngUserCMData* merge(QEngUserCMData* set, const char* item, const char* section, const char* key,
                      QEngUserCMData** last) {
    QEngUserCMData* root = set;
    QEngUserCMData* parent = nullptr;
    if (last != nullptr) *last = nullptr;
    const char* names[3] = {item, section, key};
    const int kinds[3] = {QENG_UCM_KIND_ITEM, QENG_UCM_KIND_SECTION, QENG_UCM_KIND_KEY};
    QEngUserCMData* deepest = nullptr;
    for (int k = 0; k < 3; ++k) {
        if (names[k] == nullptr) continue;
        const std::string_view name(names[k]);
        // A key is always added anew: a key may stand more than once in a section.
        QEngUserCMData* found = kinds[k] != QENG_UCM_KIND_KEY
                                    ? find_in(parent != nullptr ? parent->child : root, kinds[k], name)
                                    : nullptr;
        if (found == nullptr) {
            NodePtr n = make_node(kinds[k], name);
            if (!n) return root;
            // n owns the node until it is linked; when append_top refuses it, the return frees it.
            if (parent != nullptr) append_child(parent, n.get());
            else if (!append_top(root, n.get())) return root;
            found = n.release();
        }
        parent = deepest = found;
    }
    if (last != nullptr) *last = deepest;
    return root;
}

// Puts one child under a key that merge has just added. Setting "k" twice therefore leaves two
// keys, and a look-up without indexes returns the earlier one.
QEngUserCMData* set_only_child(QEngUserCMData* set, const char* item, const char* section,
                               const char* key, int kind, std::string_view bytes) {
    if (key == nullptr) return set;
    // Made before the path is merged, so that running out of memory here leaves the set as it was.
    NodePtr value = make_node(kind, bytes);
    if (!value) return set;
    QEngUserCMData* last = nullptr;
    QEngUserCMData* root = merge(set, item, section, key, &last);
    // A null last means merge stopped part-way; value is then freed on return, but a new item or
    // section may stay.
    if (last == nullptr || last->kind != QENG_UCM_KIND_KEY) return root;
    QEngFreeUserCMData(last->child);
    last->child = value.release();
    return root;
}

// Frees the node that *link points at, with its children, and returns the set's first node. link
// may be the address of the caller's own root variable, while root here is a copy and has to be
// moved on separately. Deleting A from the chain A, B returns B; deleting a lone node returns
// null.
QEngUserCMData* remove_at(QEngUserCMData* root, QEngUserCMData** link) {
    QEngUserCMData* gone = *link;
    *link = gone->next;
    // QEngFreeUserCMData frees a whole chain, so without this cut the later siblings, still linked
    // in the set, would be freed too.
    gone->next = nullptr;
    if (gone == root) root = *link;
    QEngFreeUserCMData(gone);
    return root;
}

}  // namespace

extern "C" {

IMGFORGE_API QEngUserCMData* QEngMergeUserCMData(QEngUserCMData* set, const char* item,
                                                 const char* section, const char* key,
                                                 QEngUserCMData** last) {
    return merge(set, item, section, key, last);
}

IMGFORGE_API QEngUserCMData* QEngIndexedGetUserCMData(QEngUserCMData* set, const char* item,
                                                      int item_index, const char* section,
                                                      int section_index, const char* key,
                                                      int key_index) {
    const char* names[3] = {item, section, key};
    const int indexes[3] = {item_index, section_index, key_index};
    return find_indexed(&set, names, indexes).node;
}

IMGFORGE_API QEngUserCMData* QEngGetUserCMData(QEngUserCMData* set, const char* item,
                                               const char* section, const char* key) {
    return find_path(&set, item, section, key).node;
}

// Gives the text of the key's first child, whatever its kind. The pointer belongs to the set and
// dies with that node.
IMGFORGE_API const char* QEngGetParam(QEngUserCMData* set, const char* item, const char* section,
                                      const char* key) {
    QEngUserCMData* n = find_path(&set, item, section, key).node;
    return n != nullptr && n->child != nullptr ? n->child->text : nullptr;
}

// *data points into the node and is not a copy. Only the key's first child is looked at.
IMGFORGE_API int QEngGetData(QEngUserCMData* set, const char* item, const char* section,
                             const char* key, const unsigned char** data, int* length) {
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    QEngUserCMData* n = find_path(&set, item, section, key).node;
    if (n == nullptr || n->child == nullptr || n->child->kind != QENG_UCM_KIND_DATA) return 0;
    if (data != nullptr) *data = reinterpret_cast<const unsigned char*>(n->child->text);
    if (length != nullptr) *length = n->child->length;
    return 1;
}

// The copies belong to the caller, to be freed with QEngFreeUserCMList. A path that is not found
// returns 0 with a list holding just the closing null; running out of memory returns 0 with *list
// null.
IMGFORGE_API int QEngGetUserCMList(QEngUserCMData* set, const char* item, const char* section,
                                   const char* key, char*** list) {
    if (list == nullptr) return 0;
    *list = nullptr;
    QEngUserCMData* n = find_path(&set, item, section, key).node;
    std::size_t count = 0;
    for (QEngUserCMData* c = n != nullptr ? n->child : nullptr; c != nullptr; c = c->next) ++count;
    // Three values take four entries, the last a null that ends the list. Zeroed entries also let
    // QEngFreeUserCMList release a half-filled list.
    char** out = static_cast<char**>(qeng_internal_calloc(count + 1, sizeof(char*)));
    if (out == nullptr) return 0;
    std::size_t i = 0;
    for (QEngUserCMData* c = n != nullptr ? n->child : nullptr; c != nullptr; c = c->next, ++i) {
        out[i] = static_cast<char*>(qeng_internal_malloc(static_cast<std::size_t>(c->length) + 1));
        if (out[i] == nullptr) {
            QEngFreeUserCMList(&out);
            return 0;
        }
        std::memcpy(out[i], c->text, static_cast<std::size_t>(c->length) + 1);
    }
    *list = out;
    return static_cast<int>(count);
}

IMGFORGE_API void QEngFreeUserCMList(char*** list) {
    if (list == nullptr || *list == nullptr) return;
    for (char** p = *list; *p != nullptr; ++p) qeng_internal_free(*p);
    qeng_internal_free(*list);
    *list = nullptr;
}

// Spells the path and value as format text and has read_set add it, so quotes, braces, comments
// and line ends in value act as they would in a file. Key "k" with value "1" becomes the line k:
// 1. A negative length means value runs to its zero byte.
IMGFORGE_API QEngUserCMData* QEngSetParam(QEngUserCMData* set, const char* item,
                                          const char* section, const char* key,
                                          const char* value, int length) {
    try {
        std::string text;
        if (item != nullptr) text.append("<").append(item).append(">\n");
        if (section != nullptr) text.append("[").append(section).append("]\n");
        if (key != nullptr) text.append(key).append(": ");
        if (value != nullptr) text.append(value, length < 0 ? std::strlen(value) : static_cast<std::size_t>(length));
        StringBytes src(text);
        QEngUserCMData* root = set;
        // keep_on_error is true here; otherwise a token error would free the caller's set.
        read_set(src, &root, false, true);
        return root;
    } catch (...) {
        return set;
    }
}

IMGFORGE_API QEngUserCMData* QEngSetString(QEngUserCMData* set, const char* item,
                                           const char* section, const char* key, const char* text) {
    if (text == nullptr) return set;
    return set_only_child(set, item, section, key, QENG_UCM_KIND_STRING, text);
}

IMGFORGE_API QEngUserCMData* QEngSetData(QEngUserCMData* set, const char* item,
                                         const char* section, const char* key, const void* data,
                                         int length) {
    // Null data with length 0 is accepted and stores an empty data node.
    if (length < 0 || (data == nullptr && length > 0)) return set;
    return set_only_child(set, item, section, key, QENG_UCM_KIND_DATA,
                          std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(length)));
}

// Removes the deepest node named and all below it, so a null key drops a whole section. The caller
// must go on with the returned pointer, as the old first node may be gone.
IMGFORGE_API QEngUserCMData* QEngDeleteUserCMData(QEngUserCMData* set, const char* item,
                                                  const char* section, const char* key) {
    QEngUserCMData* root = set;
    Found f = find_path(&root, item, section, key);
    if (f.node == nullptr) return set;
    return remove_at(root, f.link);
}

// Removes the first match only, by name without a test of its kind, from the children of the item
// or section, or from the top level when both are null.
IMGFORGE_API QEngUserCMData* QEngDeleteParam(QEngUserCMData* set, const char* item,
                                             const char* section, const char* key) {
    if (key == nullptr) return set;
    QEngUserCMData* root = set;
    QEngUserCMData** level = &root;
    if (item != nullptr || section != nullptr) {
        Found f = find_path(&root, item, section, nullptr);
        if (f.node == nullptr) return set;
        level = &f.node->child;
    }
    for (QEngUserCMData** link = level; *link != nullptr; link = &(*link)->next)
        if (named(*link, key))
            return remove_at(root, link);
    return set;
}

}  // extern "C"
