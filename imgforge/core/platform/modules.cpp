// Modules: opening, closing and symbol look-up over dlopen, the engine itself as a module,
// and the cache of modules loaded for binding.
//
// The engine is linked as a shared library into programs and statically into test
// programs, and its internal symbols are hidden either way, so dlsym cannot find its own
// init points. The engine module is therefore a sentinel handle whose symbols come from
// the engine's table of its own entry points (descriptors.cpp).
#include "core/platform/modules.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/descriptors.h"
#include "core/lock.h"
#include "core/messages.h"
#include "qeng_lock.h"
#include "qeng_messages.h"

namespace imgforge {
namespace {

// Its address is the engine module's handle; nothing is ever stored in it.
char engine_module_tag;
void* const engine_module = &engine_module_tag;

// The engine's module name, or a path to the engine's shared library: both are the engine
// module, so the engine is one library however it is named.
bool is_engine_name(const char* name) {
    if (std::strcmp(name, "imgforge") == 0 || std::strcmp(name, "libimgforge") == 0) return true;
    const char* slash = std::strrchr(name, '/');
    const char* base = slash != nullptr ? slash + 1 : name;
    return std::strncmp(base, "libimgforge.so", 14) == 0 && (base[14] == '\0' || base[14] == '.');
}

bool ends_with(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::atomic<bool> shared_debug{false};

constexpr std::size_t cache_slots = 32;

struct CacheSlot {
    std::string name;     // the whole name: two names never share a slot
    void* module = nullptr;  // null: free
};
std::array<CacheSlot, cache_slots> cache;  // guarded by 'SHRD'
bool cache_in_use = false;                 // its clean-up is queued

// The final shutdown's clean-up: releases every cached module. A module the platform will
// not release keeps its slot and the clean-up stays queued for the next attempt.
int release_cached_modules(int) {
    EngineLock hold(lock_keys::modules);
    for (CacheSlot& slot : cache) {
        if (slot.module == nullptr) continue;
        if (QEngDLClose(slot.module) == -1) return -1;
        slot.module = nullptr;
        slot.name.clear();
    }
    cache_in_use = false;
    return 1;
}

}  // namespace

void set_shared_debug(bool on) { shared_debug.store(on); }

void* module_cache_load(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    EngineLock hold(lock_keys::modules);
    for (const CacheSlot& slot : cache)
        if (slot.module != nullptr && slot.name == name) return slot.module;
    CacheSlot* free_slot = nullptr;
    for (CacheSlot& slot : cache)
        if (slot.module == nullptr) {
            free_slot = &slot;
            break;
        }
    if (free_slot == nullptr) return nullptr;
    if (!cache_in_use) {
        // Without a started engine nothing can be queued; the module is cached all the same
        // and the queueing is tried again on the next load.
        cache_in_use = QEngineRegisterCleanupFunc(release_cached_modules, 0) == 1;
    }
    if (shared_debug.load()) QEngDebug("qeshared: loading <%s>\n", name);
    void* module = nullptr;
    if (QEngDLOpen(name, &module) != 1) return nullptr;
    free_slot->name = name;
    free_slot->module = module;
    return module;
}

std::string engine_module_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&QEngDLOpen), &info) == 0 || info.dli_fname == nullptr)
        return {};
    // The program itself may be named as it was started (a relative name, or a /proc link):
    // its real file is what the kernel has for it.
    const char* named = info.dli_fname[0] == '/' ? info.dli_fname : "/proc/self/exe";
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(named, nullptr), &std::free);
    if (!real) return {};
    const char* slash = std::strrchr(real.get(), '/');
    if (slash == nullptr) return {};
    return std::string(real.get(), std::size_t(slash - real.get()));
}

int module_cache_size() {
    EngineLock hold(lock_keys::modules);
    int n = 0;
    for (const CacheSlot& slot : cache) n += slot.module != nullptr;
    return n;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngDLOpen(const char* name, void** module) {
    if (module != nullptr) *module = nullptr;
    if (name == nullptr || *name == '\0' || module == nullptr) return 0;
    if (is_engine_name(name)) {
        *module = engine_module;
        return 1;
    }
    return guard_or(0, [&] {
        // A bare module name is looked for as the platform's loader would look for a DLL:
        // as given, then with the platform's suffix and prefix added.
        std::string candidates[3] = {name};
        std::size_t count = 1;
        const std::string bare(name);
        if (bare.find('/') == std::string::npos && !ends_with(bare, ".so")) {
            candidates[count++] = bare + ".so";
            candidates[count++] = "lib" + bare + ".so";
        }
        for (std::size_t i = 0; i < count; ++i) {
            void* h = dlopen(candidates[i].c_str(), RTLD_NOW | RTLD_LOCAL);
            if (h != nullptr) {
                *module = h;
                return 1;
            }
        }
        return 0;
    });
}

IMGFORGE_API int QEngDLClose(void* module) {
    if (module == nullptr) return 0;
    if (module == engine_module) return 1;
    return dlclose(module) == 0 ? 1 : -1;
}

IMGFORGE_API int QEngDLSymbolLookup(void* module, const char* symbol, QEngFunc* func) {
    if (module == nullptr || symbol == nullptr || func == nullptr) return 0;
    if (module == engine_module) {
        *func = engine_symbol(symbol);
    } else {
        void* address = dlsym(module, symbol);
        // POSIX guarantees that an object pointer from dlsym converts to a function pointer.
        *func = reinterpret_cast<QEngFunc>(address);
    }
    return *func != nullptr ? 1 : -1;
}

}  // extern "C"
