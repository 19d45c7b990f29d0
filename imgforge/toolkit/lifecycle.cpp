// The toolkit's start and stop: a count under the toolkit lock, and the optional imaging
// plug-in. Exports QiInit and QiRelease.
//
// The plug-in qiio may register load and save functions for further formats. It is loaded
// only by its full path in the engine's own folder: a name left to the loader's search
// would run whatever library of that name a user's path or working folder offers, in every
// program that starts the toolkit.
#include <atomic>
#include <string>

#include "core/platform/modules.h"
#include "qeng_library.h"
#include "qeng_platform.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

constexpr const char* plugin_file = "qiio.so";
constexpr int gamma_entries_per_curve = 256;

// The toolkit lock: one engine critical section for the life of the process, made on first
// use so that no start depends on the order of static construction.
class ToolkitLock {
public:
    ToolkitLock() { QEngInitCriticalSection(&section_); }
    ~ToolkitLock() { QEngFreeCriticalSection(section_); }
    ToolkitLock(const ToolkitLock&) = delete;
    ToolkitLock& operator=(const ToolkitLock&) = delete;
    QEngCriticalSection section() const { return section_; }

private:
    QEngCriticalSection section_ = nullptr;
};

QEngCriticalSection toolkit_lock() {
    static ToolkitLock lock;
    return lock.section();
}

class Held {
public:
    Held() : section_(toolkit_lock()) { QEngEnterCriticalSection(section_); }
    ~Held() { QEngLeaveCriticalSection(section_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    QEngCriticalSection section_;
};

using PluginInit = void (*)(int, int);
using PluginRelease = void (*)(void);

// Guarded by the toolkit lock; the count is read once unlocked by QiRelease.
std::atomic<int> start_count{0};
void* plugin_module = nullptr;
PluginRelease plugin_release = nullptr;

void load_plugin(int a, int b) {
    const std::string folder = engine_module_folder();
    if (folder.empty()) return;
    void* module = nullptr;
    if (QEngDLOpen((folder + "/" + plugin_file).c_str(), &module) != 1) return;
    QEngFunc init = nullptr;
    if (QEngDLSymbolLookup(module, "QiIOInit", &init) != 1 || init == nullptr) {
        QEngDLClose(module);
        return;
    }
    QEngFunc release = nullptr;
    QEngDLSymbolLookup(module, "QiIORelease", &release);
    plugin_module = module;
    plugin_release = reinterpret_cast<PluginRelease>(release);
    reinterpret_cast<PluginInit>(init)(a, b);
}

void unload_plugin() {
    if (plugin_module == nullptr) return;
    if (plugin_release != nullptr) plugin_release();
    QEngDLClose(plugin_module);
    plugin_module = nullptr;
    plugin_release = nullptr;
}

}  // namespace
}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

IMGFORGE_API void QiInit(int a, int b) {
    Held hold;
    if (start_count.fetch_add(1) != 0) return;
    QiErrorClassInit();
    gamma_cache_start(gamma_entries_per_curve);
    QiSSEInit();
    register_text_format();
    load_plugin(a, b);
}

IMGFORGE_API void QiRelease(void) {
    if (start_count.load() < 1) return;
    Held hold;
    if (start_count.load() < 1 || start_count.fetch_sub(1) != 1) return;
    unregister_text_format();
    gamma_cache_release();
    QiErrorClassRelease();
    unload_plugin();
}

}  // extern "C"
