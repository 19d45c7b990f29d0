// Operation descriptors: the table of registered descriptors, binding by name, and the
// engine's built-in descriptors with its own library entry points. Records and their
// copies are in descriptor_records.cpp, descriptor files in descriptor_files.cpp.
//
// The table holds pointers to the registered descriptors in 251 buckets by name hash;
// each registration gets a fresh handle, never reused, so a stale handle removes nothing.
#include "core/descriptors.h"

#include <cstring>
#include <vector>

#include "core/libraries.h"
#include "core/lock.h"
#include "core/memory.h"
#include "core/messages.h"
#include "qeng_hash.h"

namespace imgforge {
namespace {

constexpr std::size_t bucket_count = 251;

struct Node {
    QEngFuncDescHandle handle;
    const QEngFuncDesc* desc;
    QEngLibrary* library;  // whose register entry was running, or null
    Node* next;
    bool lasting;  // one of the engine's own: constant, alive as long as the process
};

// Guarded by 'INFO'.
Node* buckets[bucket_count] = {};
QEngFuncDescHandle last_handle = 0;

std::size_t bucket_of(const char* name) {
    return static_cast<std::size_t>(QEngHashBytes(name, std::strlen(name))) % bucket_count;
}

// Copies of the descriptors the filter accepts, as a new null-ended list.
template <class Filter>
int collect(QEngFuncDesc*** list, Filter accept) {
    if (list == nullptr) return 0;
    *list = nullptr;
    EngineLock hold(lock_keys::descriptors);
    std::size_t n = 0;
    for (Node* b : buckets)
        for (Node* node = b; node != nullptr; node = node->next) n += accept(*node);
    engine_ptr<QEngFuncDesc*> out(
        static_cast<QEngFuncDesc**>(qeng_internal_calloc(n + 1, sizeof(QEngFuncDesc*))));
    if (!out) return 0;
    std::size_t i = 0;
    for (Node* b : buckets)
        for (Node* node = b; node != nullptr; node = node->next) {
            if (!accept(*node)) continue;
            out.get()[i] = QEngCopyFuncDesc(node->desc);
            if (out.get()[i] == nullptr) {
                QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(out.release()));
                return 0;
            }
            ++i;
        }
    *list = out.release();
    return 1;
}


QEngFuncDescHandle engine_handle = 0;  // guarded by 'LIBR' through the library layer
bool engine_registered = false;

// Word 2 stands where a build time-stamp goes, and holds a fixed text: two builds of the
// same sources give the same library, byte for byte, whenever they are made.
const char* const engine_version[] = {nullptr, "imgforge build", nullptr};

// QEngRegisterFuncDescList, the descriptors marked lasting or not.
int register_list(const QEngFuncDesc* const* list, QEngFuncDescHandle* handle, bool lasting) {
    if (list == nullptr || handle == nullptr) return 0;
    *handle = 0;
    std::size_t n = 0;
    for (; list[n] != nullptr; ++n)
        if (list[n]->name == nullptr) return 0;
    if (n == 0) return 1;
    // All nodes are made before any is linked, so a failure registers nothing.
    std::vector<engine_ptr<Node>> nodes;
    if (!guard_or(false, [&] { return nodes.reserve(n), true; })) return 0;
    for (std::size_t i = 0; i < n; ++i) {
        nodes.push_back(engine_calloc<Node>());
        if (!nodes.back()) return 0;
    }
    EngineLock hold(lock_keys::descriptors);
    const QEngFuncDescHandle h = ++last_handle;
    QEngLibrary* library = current_library();
    for (std::size_t i = 0; i < n; ++i) {
        Node* node = nodes[i].get();
        node->handle = h;
        node->desc = list[i];
        node->library = library;
        node->lasting = lasting;
        Node*& head = buckets[bucket_of(list[i]->name)];
        node->next = head;
        head = nodes[i].release();
    }
    *handle = h;
    return 1;
}

}  // namespace

const QEngFuncDesc* find_lasting_descriptor(const char* name) {
    if (name == nullptr) return nullptr;
    EngineLock hold(lock_keys::descriptors);
    for (const Node* node = buckets[bucket_of(name)]; node != nullptr; node = node->next)
        if (std::strcmp(node->desc->name, name) == 0)
            return node->lasting && node->desc->initFunc != nullptr ? node->desc : nullptr;
    return nullptr;
}

int forget_library_descriptors(const QEngLibrary* library) {
    if (library == nullptr) return 0;
    EngineLock hold(lock_keys::descriptors);
    int removed = 0;
    for (Node*& head : buckets)
        for (Node** link = &head; *link != nullptr;) {
            Node* node = *link;
            if (node->library == library) {
                *link = node->next;
                qeng_internal_free(node);
                ++removed;
            } else {
                link = &node->next;
            }
        }
    return removed;
}

QEngFunc engine_symbol(const char* symbol) {
    if (symbol == nullptr) return nullptr;
    if (std::strcmp(symbol, "QEngineRegister") == 0) return reinterpret_cast<QEngFunc>(QEngineRegister);
    if (std::strcmp(symbol, "QEngineUnregister") == 0)
        return reinterpret_cast<QEngFunc>(QEngineUnregister);
    if (std::strcmp(symbol, "QEngineVersion") == 0) return reinterpret_cast<QEngFunc>(QEngineVersion);
    const QEngFuncDesc* const* builtins =
        guard_or<const QEngFuncDesc* const*>(nullptr, [] { return builtin_operations(); });
    if (builtins == nullptr) return nullptr;
    for (const QEngFuncDesc* const* p = builtins; *p != nullptr; ++p) {
        const QEngFuncDesc* d = *p;
        if (d->initSymbol == nullptr || d->initFunc == nullptr) continue;
        // The symbol part of the descriptor's binding text.
        const char* bang = std::strrchr(d->initSymbol, '!');
        const char* name = bang != nullptr ? bang + 1 : d->initSymbol;
        if (std::strcmp(name, symbol) == 0) return reinterpret_cast<QEngFunc>(d->initFunc);
    }
    return nullptr;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngRegisterFuncDescList(const QEngFuncDesc* const* list,
                                          QEngFuncDescHandle* handle) {
    return register_list(list, handle, false);
}

IMGFORGE_API int QEngRegisterFuncDesc(const QEngFuncDesc* desc, QEngFuncDescHandle* handle) {
    if (desc == nullptr) return 0;
    const QEngFuncDesc* const list[] = {desc, nullptr};
    return QEngRegisterFuncDescList(list, handle);
}

IMGFORGE_API int QEngUnregisterFuncDesc(QEngFuncDescHandle handle) {
    if (handle == 0) return 0;
    EngineLock hold(lock_keys::descriptors);
    for (Node*& head : buckets)
        for (Node** link = &head; *link != nullptr;) {
            Node* node = *link;
            if (node->handle == handle) {
                *link = node->next;
                qeng_internal_free(node);
            } else {
                link = &node->next;
            }
        }
    return 1;
}

IMGFORGE_API int QEngUnregisterFuncDescList(QEngFuncDescHandle handle) {
    return QEngUnregisterFuncDesc(handle);
}

IMGFORGE_API int QEngFindAndReadFuncDesc(const char* name, QEngFuncDesc* desc) {
    if (name == nullptr || desc == nullptr) return 0;
    clear_owned(desc);
    set_methods(desc);
    EngineLock hold(lock_keys::descriptors);
    for (const Node* node = buckets[bucket_of(name)]; node != nullptr; node = node->next)
        if (std::strcmp(node->desc->name, name) == 0) return copy_descriptor(*node->desc, *desc) ? 1 : 0;
    return 0;
}

IMGFORGE_API int QEngLoadInitPointByName(const char* name, QEngInitPoint* init) {
    if (init == nullptr) return 0;
    *init = nullptr;
    if (name == nullptr) return 0;
    // Only the binding fields of the first match are read, so no deep copy is made: the
    // init function is taken under the lock, and a symbol is copied out to be bound after
    // it, since binding may load a library.
    engine_ptr<char> symbol;
    {
        EngineLock hold(lock_keys::descriptors);
        const Node* found = nullptr;
        for (const Node* node = buckets[bucket_of(name)]; node != nullptr; node = node->next)
            if (std::strcmp(node->desc->name, name) == 0) {
                found = node;
                break;
            }
        if (found == nullptr) return 0;
        if (found->desc->initFunc != nullptr) {
            *init = found->desc->initFunc;
            return 1;
        }
        if (found->desc->initSymbol == nullptr) return 0;
        symbol.reset(engine_strdup(found->desc->initSymbol));
        if (!symbol) return 0;
    }
    const int result = QEngRetrieveInit(symbol.get(), init) == 1 ? 1 : 0;
    if (result != 1) *init = nullptr;
    return result;
}

IMGFORGE_API int QEngFindAllFuncDesc(QEngFuncDesc*** list) {
    return collect(list, [](const Node&) { return true; });
}

IMGFORGE_API int QEngGetAllLibraryFuncDesc(QEngLibrary* library, QEngFuncDesc*** list) {
    return collect(list, [library](const Node& n) { return n.library == library; });
}

IMGFORGE_API int QEngineRegister(const char*) {
    if (engine_registered) return 0;
    QEngFuncDescHandle h = 0;
    const int registered = engine_guard(nullptr, [&] { return register_list(builtin_operations(), &h, true); });
    if (registered != 1) return 0;
    engine_handle = h;
    engine_registered = true;
    return 1;
}

IMGFORGE_API int QEngineUnregister(void) {
    if (!engine_registered) return 1;
    if (engine_handle != 0 && QEngUnregisterFuncDesc(engine_handle) != 1) return 0;
    engine_handle = 0;
    engine_registered = false;
    return 1;
}

IMGFORGE_API const char** QEngineVersion(void) { return const_cast<const char**>(engine_version); }

}  // extern "C"
