// The keyed engine lock: eight recursive sections, created by the engine's first start and
// freed by its final shutdown; and the clean-up functions run at that shutdown.
#include "core/lock.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "qeng_memory.h"

namespace imgforge {
namespace {

struct Sections {
    std::array<std::recursive_mutex, 8> section;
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
    sections.store(std::make_unique<Sections>().release(), std::memory_order_release);
    return true;
}

void lock_sections_destroy() {
    std::unique_ptr<Sections> s(sections.exchange(nullptr, std::memory_order_acq_rel));
}

bool lock_sections_exist() { return sections.load(std::memory_order_acquire) != nullptr; }

bool run_cleanup_functions() {
    CleanupEntry** link = &cleanup_head;
    while (*link != nullptr) {
        CleanupEntry* e = *link;
        const int r = e->func(e->value);
        if (r == 1 || r == 0) {
            *link = e->next;
            qeng_internal_free(e);
        } else {
            link = &e->next;
        }
    }
    return cleanup_head == nullptr;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngineLock(QEngLockKey key) {
    Sections* s = sections.load(std::memory_order_acquire);
    if (s == nullptr) return 0;
    s->section[lock_section(key)].lock();
    return 1;
}

IMGFORGE_API int QEngineUnlock(QEngLockKey key) {
    Sections* s = sections.load(std::memory_order_acquire);
    if (s == nullptr) return 0;
    s->section[lock_section(key)].unlock();
    return 1;
}

IMGFORGE_API int QEngineRegisterCleanupFunc(int (*func)(int), int value) {
    Sections* s = sections.load(std::memory_order_acquire);
    if (s == nullptr || func == nullptr) return 0;
    auto* e = static_cast<CleanupEntry*>(qeng_internal_calloc(1, sizeof(CleanupEntry)));
    if (e == nullptr) return 0;
    e->func = func;
    e->value = value;
    std::lock_guard<std::recursive_mutex> hold(s->section[cleanup_section]);
    e->next = cleanup_head;
    cleanup_head = e;
    return 1;
}

}  // extern "C"
