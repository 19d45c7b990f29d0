// The engine life cycle: nested starts, the registry file read by the first start, and the
// final shutdown that undoes it.
//
// The final shutdown works in steps (libraries, descriptor files, clean-up functions, lock
// sections). A step that fails leaves the engine started with count 1, so the next end
// retries only what is left: unregistered libraries and descriptors are gone already, and
// finished clean-up functions have left the list.
#include "core/lifecycle.h"

#include <cstring>
#include <mutex>
#include <string>

#include "core/descriptors.h"
#include "core/env.h"
#include "core/lock.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/platform/modules.h"
#include "qeng_engine.h"
#include "qeng_env.h"
#include "qeng_messages.h"

namespace imgforge {
namespace {

// The limit is checked before a file is opened, so a registry naming a 65th dot file makes the
// first start fail.
constexpr std::size_t max_registry_files = 64;
constexpr std::size_t max_library_name = 63;

// One library taken from the registry file or by default. Each record stands for one reference on
// its library: a module named twice gets two records and a reference count of 2, and the shutdown
// gives back one reference for each record.
struct RegistryLibrary {
    QEngLibrary* library;
    int optional;
    char name[max_library_name + 1];
    RegistryLibrary* next;
};

// Starts and stops are serialised here; recursive, since a library's register entry or a
// clean-up function may itself start or end the engine.
std::recursive_mutex life_mutex;
// Guarded by life_mutex, like the rest of the state below. It is 0 while stopped and also while
// the final shutdown is at work.
int start_count = 0;
bool registry_load_off = false;
RegistryLibrary* registry_libraries = nullptr;  // newest first
// Owns the descriptors read from dot files until unregister_files frees them. The extra slot holds
// the null that ends the list when all 64 places are taken.
QEngFuncDesc* registry_files[max_registry_files + 1] = {};
std::size_t registry_file_count = 0;
// 0 means that no list is registered, so unregister_files has only the descriptors to free.
QEngFuncDescHandle registry_handle = 0;

// A variable that is set but empty counts as not set.
bool has_value(const char* name) {
    const char* v = QEngGetenv(name);
    return v != nullptr && *v != '\0';
}

// Registers one library and records it for the shutdown. False stops the whole registry load.
bool register_registry_library(const char* name, bool optional) {
    // Allocated before the library is registered, so that a registered library can't be left
    // without a record to release it by.
    auto entry = engine_calloc<RegistryLibrary>();
    if (!entry) {
        QEngDebug("Failed to allocate memory buffer.\n");
        return false;
    }
    QEngLibrary* library = nullptr;
    const int r = QEngRegisterLibrary(name, &library);
    // Only -1, a module that could not be opened, is forgiven. An optional library that opens but
    // whose register entry fails returns 0 and still fails the load.
    if (r == -1 && optional) return true;
    if (r != 1) {
        QEngDebug("Failed to register the library<%s>.\n", name);
        return false;
    }
    const char** version = QEngGetLibraryVersion(library);
    if (version != nullptr && version[0] != nullptr)
        QEngDebug("Registered the library %s with a version of %s and timestamp of %s.\n", name,
                  version[0], version[1] != nullptr ? version[1] : "");
    else
        QEngDebug("Registered the library %s with no version information.\n", name);
    entry->library = library;
    entry->optional = optional ? 1 : 0;
    // At most 63 characters are copied, so the last byte stays the zero it was allocated with and
    // ends the name.
    std::strncpy(entry->name, name, max_library_name);  // longer names are cut
    entry->next = registry_libraries;
    registry_libraries = entry.release();
    return true;
}

// Reads one dot file into registry_files without registering it; load_registry registers them all
// as one list at the end. "Optional" covers only a file that can't be opened: one that opens but
// does not parse fails the load either way.
bool load_registry_file(const char* path, bool optional) {
    if (registry_file_count == max_registry_files) {
        QEngDebug("Dot file list is full.\n");
        return false;
    }
    QEngIO* in = QEngIO_FileName(path, "rb");
    if (in == nullptr) {
        if (optional) return true;
        QEngDebug("Failed to open the dotfile<%s>.\n", path);
        return false;
    }
    QEngFuncDesc* desc = QEngAllocFuncDesc();
    if (desc == nullptr) {
        in->close(in);
        QEngDebug("Failed to allocated the function description.\n");
        return false;
    }
    const int r = QEngReadFuncDesc(in, desc);
    in->close(in);
    if (r != 1 || desc->name == nullptr) {
        // A file without a [name] section would register a descriptor no one can find.
        QEngFreeFuncDesc(desc);
        QEngDebug("Failed to parse the dotfile<%s>.\n", path);
        return false;
    }
    registry_files[registry_file_count++] = desc;
    return true;
}

// Folds only A to Z, so the result does not depend on the locale.
bool iequal(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

enum class Section { none, libraries, dotfiles, variables };

// Acts on each entry as soon as it is read, so a variable set near the top is already in place
// when a library further down is registered. Entries under an unknown section, and keys other than
// "optional" and "required" under libraries or dotfiles, are skipped without an error.
bool read_registry(QEngIO* in) {
    StreamTokens tokens(in);
    std::string key, value;
    Section section = Section::none;
    int kind = read_limited_token(tokens, key, max_key_bytes);
    // Bounded by the input: every turn consumes at least one token or ends.
    for (;;) {
        if (kind == QENG_UCM_END) return true;
        if (kind == QENG_UCM_ERROR) {
            QEngDebug("The registry file holds an entry it cannot read.\n");
            return false;
        }
        if (kind == QENG_UCM_SECTION) {
            section = iequal(key, "libraries")   ? Section::libraries
                      : iequal(key, "dotfiles")  ? Section::dotfiles
                      : iequal(key, "variables") ? Section::variables
                                                 : Section::none;
        } else if (kind == QENG_UCM_KEY) {
            const int vkind = read_limited_token(tokens, value, max_value_bytes);
            // A last key with no value is dropped, and the file still counts as read.
            if (vkind == QENG_UCM_END) return true;
            if (vkind == QENG_UCM_ERROR) {
                QEngDebug("The registry file holds an entry it cannot read.\n");
                return false;
            }
            if (vkind != QENG_UCM_VALUE && vkind != QENG_UCM_STRING) {
                // A key without a value: what follows is read as the next token.
                key.swap(value);
                // The token just read becomes the current one, and continue skips the read at the
                // end of the loop, which would lose it. For example, a key followed directly by a
                // section heading leaves the heading's name in key, and the next turn switches
                // section.
                kind = vkind;
                continue;
            }
            const bool optional = iequal(key, "optional");
            const bool required = iequal(key, "required");
            if (section == Section::libraries && (optional || required)) {
                if (!register_registry_library(value.c_str(), optional)) return false;
            } else if (section == Section::dotfiles && (optional || required)) {
                if (!load_registry_file(value.c_str(), optional)) return false;
            } else if (section == Section::variables) {
                if (QEngSetenv(key.c_str(), value.c_str()) != 1) return false;
            }
        }
        kind = read_limited_token(tokens, key, max_key_bytes);
    }
}

bool load_registry() {
    char* path = QEngFindFile("qeregistry", "dot", nullptr);
    if (path == nullptr) {
        QEngDebug("No registry file found, using default of %s.\n", "imgforge");
        // Registered as optional, so the engine starts even when this module can't be opened.
        return register_registry_library("imgforge", true);
    }
    engine_ptr<char> hold_path(path);
    QEngDebug("Found and using a registry file at %s.\n", path);
    QEngIO* in = QEngIO_FileName(path, "r");
    if (in == nullptr) return false;
    const bool ok = guarded([&] { return read_registry(in); }, [](bool) {
        QEngDebug("Failed to allocate memory buffer.\n");
        return false;
    });
    in->close(in);
    if (!ok) return false;
    if (registry_file_count > 0) {
        // Ends the list for the call below, which is given no count.
        registry_files[registry_file_count] = nullptr;
        if (QEngRegisterFuncDescList(registry_files, &registry_handle) != 1) return false;
    }
    return true;
}

// One step of the final shutdown each; 1 when the step is done.
int unregister_libraries() {
    int result = 1;
    // Each record is unlinked before its library is released, and the loop goes on after a
    // failure. The list is therefore empty afterwards even when the result is -1, and the next
    // attempt passes this step with 1.
    while (registry_libraries != nullptr) {
        RegistryLibrary* e = registry_libraries;
        registry_libraries = e->next;
        if (QEngUnregisterLibrary(e->library) != 1) result = -1;
        qeng_internal_free(e);
    }
    return result;
}

int unregister_files() {
    if (registry_handle != 0) {
        const int r = QEngUnregisterFuncDesc(registry_handle);
        // Leaves the handle and the descriptors as they are, so that a later end can try the same
        // step again.
        if (r != 1) return r;
        registry_handle = 0;
    }
    // Reached only once the list is no longer registered, or never was because the load failed
    // before that point.
    for (std::size_t i = 0; i < registry_file_count; ++i) {
        QEngFreeFuncDesc(registry_files[i]);
        registry_files[i] = nullptr;
    }
    registry_file_count = 0;
    return 1;
}

int final_shutdown() {
    int r = unregister_libraries();
    if (r == 1) r = unregister_files();
    if (r == 1) r = run_cleanup_list();
    if (r != 1) {
        // The count was 0 here. Setting it to 1 lets the next engine_end_locked bring it back to 0
        // and run the steps again.
        start_count = 1;
        return r;
    }
    // Comes last because the steps before it still take engine locks, for instance when a library
    // is unlinked from the library list.
    lock_sections_destroy();
    QEngDebug("QEngine System shutdown complete.\n");
    return 1;
}

// The caller holds life_mutex. Returns 0 when the engine is not started, 1 when a nested start was
// ended, else the result of the final shutdown.
int engine_end_locked() {
    QEngDebug("QEngine System shutdown.\n");
    if (start_count == 0) return 0;
    if (--start_count > 0) return 1;
    return final_shutdown();
}

}  // namespace

int engine_start_count() {
    std::lock_guard<std::recursive_mutex> hold(life_mutex);
    return start_count;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngineInit(void) {
    return guard_or<int>(0, [&]() -> int {
        std::lock_guard<std::recursive_mutex> hold(life_mutex);
        QEngDebug("QEngine System initialization\n");
        // Counted before the registry is read, so a register entry that starts the engine itself
        // finds a nested start and returns at once instead of loading the registry again.
        if (start_count++ > 0) return 1;
        // Must precede the registry load, since registering libraries takes the engine locks.
        lock_sections_create();
        // Set before the registry is looked for, so that the search already follows these
        // switches.
        set_env_debug_switches(has_value("QEENV_DEBUG"), has_value("QEFINDFILE_DEBUG"));
        set_shared_debug(has_value("QESHARED_DEBUG"));
        if (!registry_load_off && !load_registry()) return 0;
        QEngDebug("QEngine System initialized.\n");
        return 1;
    });
}

IMGFORGE_API int QEngineEnd(void) {
    return guard_or<int>(0, [&]() -> int {
        std::lock_guard<std::recursive_mutex> hold(life_mutex);
        return engine_end_locked();
    });
}

IMGFORGE_API int QEngineAbsoluteEnd(void) {
    return guard_or<int>(0, [&]() -> int {
        std::lock_guard<std::recursive_mutex> hold(life_mutex);
        if (start_count == 0) return 0;
        // Nested starts end at once; only the final shutdown can ask to be called again.
        while (start_count > 1) engine_end_locked();
        // With a count of 3, the loop above ends two starts and the first attempt here is the
        // final shutdown. Only -1 is tried again, and each failed attempt has put the count back
        // to 1; 0 or another result goes to the caller at once.
        int r = -1;
        for (int attempt = 0; attempt < absolute_end_attempts; ++attempt) {
            r = engine_end_locked();
            if (r != -1) return r;
        }
        QEngError("QEngineAbsoluteEnd: the engine is still not shut down after %d attempts; "
                  "a clean-up function keeps asking to be called again.\n",
                  absolute_end_attempts);
        return r;
    });
}

// Read only by a first start: while the engine runs it changes nothing until the next start after
// a full shutdown. The shutdown does not reset it. Returns the new setting.
IMGFORGE_API int QEngineDisableRegistryLoad(int flag) {
    std::lock_guard<std::recursive_mutex> hold(life_mutex);
    registry_load_off = flag != 0;
    return registry_load_off ? 1 : 0;
}

}  // extern "C"
