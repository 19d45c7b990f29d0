// The keyed engine lock: eight recursive sections, created by the engine's first start and
// freed by its final shutdown; and the clean-up functions run at that shutdown.
#include "core/lock.h"

#include <array>
#include <atomic>
#include <memory>

#include "qeng_memory.h"
#include "qeng_platform.h"

namespace imgforge {
namespace {

// The platform layer's critical sections: recursive, and the engine's fast lock.
struct Sections {
    std::array<QEngCriticalSection, 8> section{};
    Sections() = default;
    Sections(const Sections&) = delete;
    Sections& operator=(const Sections&) = delete;
    ~Sections() {
        for (QEngCriticalSection cs : section) QEngFreeCriticalSection(cs);
    }
    bool made() {
        for (QEngCriticalSection& cs : section)
            if (QEngInitCriticalSection(&cs) != 1) return false;
        return true;
    }
};

// Published with release order so that a thread that sees the pointer sees the mutexes.
std::atomic<Sections*> sections{nullptr};

struct CleanupEntry {
    int (*func)(int);
    int value;
    CleanupEntry* next;
};
CleanupEntry* cleanup_head = nullptr;  // guarded by section 4; walked at shutdown unlocked

constexpr unsigned cleanup_section = 4;

}  // namespace

bool lock_sections_create() {
    if (sections.load(std::memory_order_acquire) != nullptr) return false;
    auto made = std::make_unique<Sections>();
    if (!made->made()) return false;
    sections.store(made.release(), std::memory_order_release);
    return true;
}

void lock_sections_destroy() {
    std::unique_ptr<Sections> s(sections.exchange(nullptr, std::memory_order_acq_rel));
}

bool lock_sections_exist() { return sections.load(std::memory_order_acquire) != nullptr; }

bool run_cleanup_functions() {
    run_cleanup_list();
    return cleanup_head == nullptr;
}

int run_cleanup_list() {
    // Newest first, and no further than a function that did not finish: an older clean-up
    // may free what a newer, unfinished one still needs.
    while (cleanup_head != nullptr) {
        CleanupEntry* e = cleanup_head;
        const int r = e->func(e->value);
        if (r == 1 || r == 0) {
            cleanup_head = e->next;
            qeng_internal_free(e);
        }
        if (r != 1) return r;
    }
    return 1;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngineLock(QEngLockKey key) {
    Sections* s = sections.load(std::memory_order_acquire);
    if (s == nullptr) return 0;
    return QEngEnterCriticalSection(s->section[lock_section(key)]);
}

IMGFORGE_API int QEngineUnlock(QEngLockKey key) {
    Sections* s = sections.load(std::memory_order_acquire);
    if (s == nullptr) return 0;
    return QEngLeaveCriticalSection(s->section[lock_section(key)]);
}

IMGFORGE_API int QEngineRegisterCleanupFunc(int (*func)(int), int value) {
    Sections* s = sections.load(std::memory_order_acquire);
    if (s == nullptr || func == nullptr) return 0;
    auto* e = static_cast<CleanupEntry*>(qeng_internal_calloc(1, sizeof(CleanupEntry)));
    if (e == nullptr) return 0;
    e->func = func;
    e->value = value;
    QEngEnterCriticalSection(s->section[cleanup_section]);
    e->next = cleanup_head;
    cleanup_head = e;
    QEngLeaveCriticalSection(s->section[cleanup_section]);
    return 1;
}

}  // extern "C"
