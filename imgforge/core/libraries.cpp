// Library registration with reference counts, and binding of init points from binding
// texts through the module cache.
//
// Two registrations are one library when they load the same module: the platform's loader
// hands out one handle per loaded module, whatever name or path reached it. (Comparing the
// entry points instead would merge two different libraries that export none.)
#include "core/libraries.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/descriptors.h"
#include "core/lock.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/platform/modules.h"
#include "qeng_messages.h"

namespace imgforge {
namespace {

QEngLibrary* library_list = nullptr;    // newest first; guarded by 'LIBR'
QEngLibrary* registering = nullptr;     // guarded by 'INFO'

constexpr std::size_t max_binding_name = 2047;

// The registered library with that module, or null; the caller holds 'LIBR'.
QEngLibrary* find_by_module(void* module) {
    for (QEngLibrary* l = library_list; l != nullptr; l = l->next)
        if (l->module == module) return l;
    return nullptr;
}

template <class F>
F lookup(void* module, const char* symbol) {
    QEngFunc f = nullptr;
    QEngDLSymbolLookup(module, symbol, &f);
    return reinterpret_cast<F>(f);
}

int bind(const char* text, const char* default_library, QEngFunc* func) {
    const char* bang = std::strchr(text, '!');
    void* module = nullptr;
    std::string symbol;
    if (bang == nullptr) {
        if (default_library == nullptr) return -1;
        module = module_cache_load(default_library);
        if (module == nullptr) return -1;
        symbol = text;
    } else {
        // Every library of the list is loaded; the symbol is taken from the first one.
        // Segments between ',' up to '!'; an empty one is a name that cannot be loaded.
        for (const char* p = text;;) {
            const char* comma = static_cast<const char*>(
                std::memchr(p, ',', static_cast<std::size_t>(bang - p)));
            const char* end = comma != nullptr ? comma : bang;
            if (static_cast<std::size_t>(end - p) > max_binding_name) return -1;
            const std::string name(p, end);
            void* m = module_cache_load(name.c_str());
            if (m == nullptr) {
                if (end != bang || default_library == nullptr) return -1;
                m = module_cache_load(default_library);
                if (m == nullptr) return -1;
            }
            if (module == nullptr) module = m;
            if (end == bang) break;
            p = end + 1;
        }
        symbol = bang + 1;
    }
    if (symbol.size() > max_binding_name) return -1;
    if (QEngDLSymbolLookup(module, symbol.c_str(), func) == 1) return 1;
    const std::string underscored = "_" + symbol;
    return QEngDLSymbolLookup(module, underscored.c_str(), func) == 1 ? 1 : 0;
}

}  // namespace

QEngLibrary* current_library() { return registering; }

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngRegisterLibrary(const char* name, QEngLibrary** library) {
    if (library != nullptr) *library = nullptr;
    if (name == nullptr || library == nullptr) return 0;
    void* module = nullptr;
    if (QEngDLOpen(name, &module) != 1) {
        QEngDebug("Failed to open shared library<%s>.\n", name);
        return -1;
    }
    const auto reg = lookup<QEngRegisterPoint>(module, "QEngineRegister");
    const auto unreg = lookup<QEngUnregisterPoint>(module, "QEngineUnregister");
    const auto vers = lookup<QEngVersionPoint>(module, "QEngineVersion");

    EngineLock hold(lock_keys::libraries);
    if (QEngLibrary* known = find_by_module(module)) {
        ++known->refCount;
        QEngDLClose(module);  // the loader counted this open; the record keeps one
        *library = known;
        return 1;
    }
    auto record = engine_calloc<QEngLibrary>();
    if (!record) {
        QEngDLClose(module);
        return 0;
    }
    record->registerPoint = reg;
    record->unregisterPoint = unreg;
    record->versionPoint = vers;
    record->module = module;
    record->refCount = 1;
    int result = 1;
    if (reg != nullptr) {
        EngineLock info(lock_keys::descriptors);
        registering = record.get();
        result = reg(name);
        registering = nullptr;
    }
    if (result != 1) {
        QEngDebug("Failed calling register point in library<%s>.\n", name);
        // What the entry registered before it failed points into the module.
        forget_library_descriptors(record.get());
        QEngDLClose(module);
        return 0;
    }
    record->next = library_list;
    library_list = record.get();
    *library = record.release();
    return 1;
}

IMGFORGE_API int QEngUnregisterLibrary(QEngLibrary* library) {
    if (library == nullptr) return 0;
    {
        EngineLock hold(lock_keys::libraries);
        QEngLibrary** link = &library_list;
        while (*link != nullptr && *link != library) link = &(*link)->next;
        if (*link == nullptr) return 0;
        if (--library->refCount > 0) return 1;
        *link = library->next;
    }
    const int result = library->unregisterPoint != nullptr ? library->unregisterPoint() : 1;
    // Descriptors the library left registered would point into the released module.
    if (forget_library_descriptors(library) > 0)
        QEngDebug("Removed the descriptors a library left registered.\n");
    QEngDLClose(library->module);
    qeng_internal_free(library);
    return result == 1 ? 1 : 0;
}

IMGFORGE_API const char** QEngGetLibraryVersion(QEngLibrary* library) {
    if (library == nullptr || library->versionPoint == nullptr) return nullptr;
    return library->versionPoint();
}

IMGFORGE_API int QEngRetrieveFunc(const char* text, const char* default_library, QEngFunc* func) {
    if (func == nullptr) return -1;
    *func = nullptr;
    if (text == nullptr) return -1;
    return guarded(
        [&]() -> int {
            const int r = bind(text, default_library, func);
            if (r != 1) *func = nullptr;
            return r;
        },
        [&](bool) -> int {
            *func = nullptr;
            return -1;
        });
}

IMGFORGE_API int QEngRetrieveInit(const char* text, QEngInitPoint* init) {
    if (init == nullptr) return -1;
    QEngFunc f = nullptr;
    const int r = QEngRetrieveFunc(text, "imgforge", &f);
    *init = reinterpret_cast<QEngInitPoint>(f);
    return r;
}

}  // extern "C"
