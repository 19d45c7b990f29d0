// The JBIG2 library's allocator for fuzz targets: a 256 MB cap, so a hostile size must come
// back as a code, and a count of live blocks, so a block still held after the state is
// cleaned up shows a leak.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "jbt_state.h"

namespace cappedalloc {

inline constexpr std::size_t cap_bytes = std::size_t(256) << 20;
inline constexpr std::size_t header = 16;  // keeps the block's size, and its alignment
inline std::size_t held = 0;
inline long blocks = 0;

inline void* capped_malloc(std::size_t n) {
    if (n > cap_bytes - held) return nullptr;
    auto* p = static_cast<unsigned char*>(std::malloc(n + header));
    if (!p) return nullptr;
    std::memcpy(p, &n, sizeof n);
    held += n;
    ++blocks;
    return p + header;
}

inline void capped_free(void* block) {
    if (!block) return;
    auto* p = static_cast<unsigned char*>(block) - header;
    std::size_t n = 0;
    std::memcpy(&n, p, sizeof n);
    held -= n;
    --blocks;
    std::free(p);
}

inline void* capped_calloc(std::size_t count, std::size_t size) {
    if (size && count > cap_bytes / size) return nullptr;
    void* p = capped_malloc(count * size);
    if (p) std::memset(p, 0, count * size);
    return p;
}

inline void* capped_realloc(void* block, std::size_t n) {
    if (!block) return capped_malloc(n);
    std::size_t old = 0;
    std::memcpy(&old, static_cast<unsigned char*>(block) - header, sizeof old);
    void* p = capped_malloc(n);
    if (!p) return nullptr;
    std::memcpy(p, block, old < n ? old : n);
    capped_free(block);
    return p;
}

inline JbtAllocOps ops() { return JbtAllocOps{capped_malloc, capped_free, capped_calloc, capped_realloc}; }

// Aborts when a block is still held.
inline void expect_none_held() {
    if (blocks != 0 || held != 0) std::abort();
}

}  // namespace cappedalloc
