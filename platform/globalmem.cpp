// Movable global memory: a table of handles, each a block of GlobalAlloc with a lock
// count. A handle is a small number below the lowest address the system maps (64 KiB),
// so it can never be taken for a fixed block: the calls tell the two apart by value.
#include <malloc.h>

#include <mutex>
#include <vector>

#include "briskplat.h"
#include "globalmem.h"

namespace {

constexpr uintptr_t first_handle = 0x1000, handle_step = 16, handle_end = 0x10000;

struct Slot {
    void* block = nullptr;  // GlobalAlloc's; null while the slot is free
    size_t bytes = 0;
    long locks = 0;
    bool live = false;
};

std::mutex table_lock;
std::vector<Slot>& table() {
    static std::vector<Slot> slots((handle_end - first_handle) / handle_step);
    return slots;
}
long live_handles = 0;  // under table_lock

bool is_handle_value(HGLOBAL h) {
    const auto v = reinterpret_cast<uintptr_t>(h);
    return v >= first_handle && v < handle_end && (v - first_handle) % handle_step == 0;
}

// The live slot of a handle, or null (the lock is held by the caller).
Slot* slot_of(HGLOBAL h) {
    if (!is_handle_value(h)) return nullptr;
    Slot& s = table()[(reinterpret_cast<uintptr_t>(h) - first_handle) / handle_step];
    return s.live ? &s : nullptr;
}

}  // namespace

extern "C" {

HGLOBAL BpGlobalAllocHandle(uint32_t flags, size_t bytes) {
    void* block = GlobalAlloc(flags & GMEM_ZEROINIT, bytes);
    if (block == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(table_lock);
    auto& slots = table();
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].live) continue;
        slots[i] = Slot{block, bytes, 0, true};
        ++live_handles;
        return reinterpret_cast<HGLOBAL>(first_handle + i * handle_step);
    }
    GlobalFree(block);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

HGLOBAL BpGlobalFreeHandle(HGLOBAL handle) {
    if (handle == nullptr) return nullptr;
    void* block = nullptr;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        Slot* s = slot_of(handle);
        if (s == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return handle;
        }
        block = s->block;
        *s = Slot{};
        --live_handles;
    }
    GlobalFree(block);
    return nullptr;
}

void* GlobalLock(HGLOBAL handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!is_handle_value(handle)) return handle;
    std::lock_guard<std::mutex> hold(table_lock);
    Slot* s = slot_of(handle);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (s->bytes == 0) return nullptr;
    ++s->locks;
    return s->block;
}

BOOL GlobalUnlock(HGLOBAL handle) {
    if (handle != nullptr && !is_handle_value(handle)) {
        SetLastError(ERROR_NOT_LOCKED);
        return 0;
    }
    std::lock_guard<std::mutex> hold(table_lock);
    Slot* s = slot_of(handle);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (s->locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return 0;
    }
    if (--s->locks > 0) return 1;
    SetLastError(ERROR_SUCCESS);
    return 0;
}

size_t GlobalSize(HGLOBAL handle) {
    if (handle == nullptr) return 0;
    if (!is_handle_value(handle)) return malloc_usable_size(handle);
    std::lock_guard<std::mutex> hold(table_lock);
    const Slot* s = slot_of(handle);
    return s != nullptr ? s->bytes : 0;
}

long BpGlobalLockCount(HGLOBAL handle) {
    std::lock_guard<std::mutex> hold(table_lock);
    const Slot* s = slot_of(handle);
    return s != nullptr ? s->locks : -1;
}

long BpGlobalLiveHandles(void) {
    std::lock_guard<std::mutex> hold(table_lock);
    return live_handles;
}

BOOL BpGlobalIsHandle(HGLOBAL handle) {
    std::lock_guard<std::mutex> hold(table_lock);
    return slot_of(handle) != nullptr;
}

}  // extern "C"
