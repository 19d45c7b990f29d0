// Engine memory: the allocator under the engine's names, aligned blocks, null-ended arrays
// and smart arrays.
#include "core/memory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace imgforge {
namespace {

std::atomic<long> allocations{0};
std::atomic<long> fail_at{0};

// True when this allocation is the one a test asked to fail.
bool injected_failure() {
    const long n = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    const long target = fail_at.load(std::memory_order_relaxed);
    return target != 0 && n == target;
}

// Cleared by hand up to this size: the C library caches freed blocks of up to 1032 bytes
// per thread.
constexpr std::size_t small_cleared_bytes = 1024;
// Read through a volatile pointer: compilers fold a malloc followed by its clearing back
// into calloc.
void* (*volatile const clear_block)(void*, int, std::size_t) = std::memset;

// Items of size 0 all point here; it is never freed.
unsigned char placeholder_item[sizeof(void*)];

void free_items(QEngArray array, int from) {
    for (int i = from; array[i] != nullptr; ++i) {
        if (array[i] != placeholder_item) qeng_internal_free(array[i]);
        array[i] = nullptr;
    }
}

void* make_item(int item_size) {
    if (item_size == 0) return placeholder_item;
    return qeng_internal_calloc(1, static_cast<std::size_t>(item_size));
}

void* aligned_block(std::size_t size, std::size_t alignment, bool zero) {
    if (alignment < 4) alignment = 4;
    if ((alignment & (alignment - 1)) != 0) return nullptr;
    auto total = checked_add(size, alignment);
    if (!total || *total > SIZE_MAX) return nullptr;
    auto* raw = static_cast<unsigned char*>(zero ? qeng_internal_calloc(1, *total)
                                                 : qeng_internal_malloc(*total));
    if (raw == nullptr) return nullptr;
    // The first multiple strictly above the start leaves at least 4 bytes before the block
    // for the distance, since alignment is at least 4.
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t block = (start + alignment) & ~(std::uintptr_t(alignment) - 1);
    const auto distance = static_cast<std::uint32_t>(block - start);
    std::memcpy(raw + distance - 4, &distance, 4);
    return raw + distance;
}

// A group of buffers: this head at the block's start, then the buffers, stride bytes
// apart from the alignment on; the 8 bytes before each buffer hold the block's address.
// The space after each buffer and every buffer released while others of its group live
// are poisoned under the address sanitizer, so that an overrun or a use after release is
// caught as it would be on blocks of their own.
struct GroupHead {
    std::uint32_t live;   // buffers not yet released
    std::uint32_t count;
    std::uint64_t bytes;  // of each buffer
    std::uint64_t total;  // of the block
};
constexpr std::size_t group_alignment = 32;
static_assert(sizeof(GroupHead) + sizeof(void*) <= group_alignment, "the head and the first buffer's address");

// Marks n bytes at p as usable or not for the address sanitizer; nothing without it.
void mark_usable(const unsigned char* p, std::size_t n, bool usable) {
#if defined(__SANITIZE_ADDRESS__)
    if (usable)
        __asan_unpoison_memory_region(p, n);
    else
        __asan_poison_memory_region(p, n);
#else
    (void)p, (void)n, (void)usable;
#endif
}

}  // namespace

bool grouped_buffers(std::size_t bytes, std::size_t alignment, unsigned count, unsigned char** out) {
    if (count == 0 || out == nullptr || (alignment & (alignment - 1)) != 0) return false;
    const std::size_t align = std::max(alignment, group_alignment);
    const auto span = checked_add(bytes, sizeof(void*));
    if (!span) return false;
    const std::uint64_t stride = (*span + align - 1) / align * align;
    const auto total = checked_size(stride, count, align);
    if (!total || *total > max_alloc_bytes) return false;
    auto* block = static_cast<unsigned char*>(qeng_internal_aligned_malloc(static_cast<std::size_t>(*total), align));
    if (block == nullptr) return false;
    auto* head = reinterpret_cast<GroupHead*>(block);
    head->live = count;
    head->count = count;
    head->bytes = bytes;
    head->total = *total;
    for (unsigned k = 0; k < count; ++k) {
        unsigned char* buf = block + align + std::size_t{k} * static_cast<std::size_t>(stride);
        std::memcpy(buf - sizeof(void*), &block, sizeof(void*));
        out[k] = buf;
        mark_usable(buf + bytes, static_cast<std::size_t>(stride) - bytes - sizeof(void*), false);
    }
    return true;
}

void release_grouped(unsigned char* buffer) {
    if (buffer == nullptr) return;
    unsigned char* block = nullptr;
    std::memcpy(&block, buffer - sizeof(void*), sizeof(void*));
    auto* head = reinterpret_cast<GroupHead*>(block);
    if (--head->live != 0) {
        mark_usable(buffer, static_cast<std::size_t>(head->bytes), false);
        return;
    }
    mark_usable(block, static_cast<std::size_t>(head->total), true);
    qeng_internal_aligned_free(block);
}

char* engine_strndup(const char* text, std::size_t length) {
    if (text == nullptr) return nullptr;
    auto* copy = static_cast<char*>(qeng_internal_malloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

char* engine_strdup(const char* text) {
    return text ? engine_strndup(text, std::strlen(text)) : nullptr;
}

namespace memory_testing {
void fail_allocation(long nth) {
    fail_at.store(nth == 0 ? 0 : allocations.load() + nth);
}
long allocation_count() { return allocations.load(); }
}  // namespace memory_testing

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API void* qeng_internal_malloc(size_t size) {
    if (injected_failure()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

IMGFORGE_API void* qeng_internal_calloc(size_t count, size_t size) {
    if (injected_failure()) return nullptr;
    if (count == 0 || size == 0) return std::calloc(1, 1);
    // The C library's calloc passes over its per-thread cache of freed small blocks, which
    // its malloc takes first: the engine's many small records (locks, states, list heads)
    // cost a fraction as much cleared by hand. Large blocks stay with calloc, which need
    // not clear fresh pages.
    std::size_t bytes = 0;
    if (!__builtin_mul_overflow(count, size, &bytes) && bytes <= small_cleared_bytes) {
        void* block = std::malloc(bytes);
        return block != nullptr ? clear_block(block, 0, bytes) : nullptr;
    }
    return std::calloc(count, size);
}

IMGFORGE_API void* qeng_internal_realloc(void* block, size_t size) {
    if (injected_failure()) return nullptr;
    return std::realloc(block, size == 0 ? 1 : size);
}

IMGFORGE_API void qeng_internal_free(void* block) { std::free(block); }

IMGFORGE_API void* qeng_internal_aligned_alloc(size_t size, size_t alignment) {
    return aligned_block(size, alignment, true);
}

IMGFORGE_API void* qeng_internal_aligned_malloc(size_t size, size_t alignment) {
    return aligned_block(size, alignment, false);
}

IMGFORGE_API void qeng_internal_aligned_free(void* block) {
    if (block == nullptr) return;
    auto* p = static_cast<unsigned char*>(block);
    std::uint32_t distance;
    std::memcpy(&distance, p - 4, 4);
    qeng_internal_free(p - distance);
}

IMGFORGE_API int QEngAllocArray(QEngArray* array, int count, int item_size) {
    if (array == nullptr) return 0;
    *array = nullptr;
    if (count < 0 || item_size < 0) return 0;
    auto* items = static_cast<QEngArray>(
        qeng_internal_calloc(static_cast<std::size_t>(count) + 1, sizeof(void*)));
    if (items == nullptr) return 0;
    for (int i = 0; i < count; ++i) {
        items[i] = make_item(item_size);
        if (items[i] == nullptr) {
            QEngFreeArray(items);
            return 0;
        }
    }
    *array = items;
    return 1;
}

IMGFORGE_API int QEngReallocArray(QEngArray* array, int new_count, int item_size) {
    if (array == nullptr || new_count < 0 || item_size < 0) return 0;
    if (*array == nullptr) return QEngAllocArray(array, new_count, item_size);
    const int old_count = QEngGetArraySize(*array);
    if (new_count < old_count) free_items(*array, new_count);
    auto* grown = static_cast<QEngArray>(
        qeng_internal_realloc(*array, (static_cast<std::size_t>(new_count) + 1) * sizeof(void*)));
    if (grown == nullptr) {
        QEngFreeArray(*array);
        *array = nullptr;
        return 0;
    }
    *array = grown;
    for (int i = old_count; i <= new_count; ++i) grown[i] = nullptr;
    for (int i = old_count; i < new_count; ++i) {
        grown[i] = make_item(item_size);
        if (grown[i] == nullptr) {
            QEngFreeArray(grown);
            *array = nullptr;
            return 0;
        }
    }
    grown[new_count] = nullptr;
    return 1;
}

IMGFORGE_API int QEngFreeArray(QEngArray array) {
    if (array == nullptr) return 0;
    free_items(array, 0);
    qeng_internal_free(array);
    return 1;
}

IMGFORGE_API int QEngFreeSmartArray(QEngSmartArray array) {
    if (array == nullptr) return 0;
    for (int i = 0; array[i] != nullptr; ++i)
        if (array[i]->free != nullptr) array[i]->free(array[i]);
    qeng_internal_free(array);
    return 1;
}

IMGFORGE_API void* QEngGetArrayItem(QEngArray array, int index) {
    if (array == nullptr || index < 0) return nullptr;
    for (int i = 0; i < index; ++i)
        if (array[i] == nullptr) return nullptr;
    return array[index];
}

IMGFORGE_API int QEngGetArraySize(QEngArray array) {
    if (array == nullptr) return 0;
    int n = 0;
    while (array[n] != nullptr) ++n;
    return n;
}

IMGFORGE_API void QEngSwapBlock(void* a, void* b, size_t count) {
    auto* pa = static_cast<unsigned char*>(a);
    auto* pb = static_cast<unsigned char*>(b);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        std::uint32_t wa, wb;
        std::memcpy(&wa, pa + i, 4);
        std::memcpy(&wb, pb + i, 4);
        std::memcpy(pa + i, &wb, 4);
        std::memcpy(pb + i, &wa, 4);
    }
    for (; i < count; ++i) {
        const unsigned char t = pa[i];
        pa[i] = pb[i];
        pb[i] = t;
    }
}

IMGFORGE_API int QEngCmpBlock(const void* a, const void* b, size_t count) {
    const auto* pa = static_cast<const unsigned char*>(a);
    const auto* pb = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < count; ++i)
        if (pa[i] != pb[i]) return int(pa[i]) - int(pb[i]);
    return 0;
}

}  // extern "C"
