// Engine memory inside the engine: RAII owners over the engine allocator, and the hook
// with which tests make the Nth allocation fail.
#pragma once

#include <cstddef>
#include <memory>

#include "core/owned.h"
#include "qeng_memory.h"

namespace imgforge {

struct engine_free {
    void operator()(void* p) const noexcept { qeng_internal_free(p); }
};
template <class T>
using engine_ptr = opkit::Owned<T, engine_free>;

// A zero-filled engine block for one T, or null.
template <class T>
engine_ptr<T> engine_calloc() {
    return engine_ptr<T>(static_cast<T*>(qeng_internal_calloc(1, sizeof(T))));
}

// count buffers of bytes each, every one on alignment (a power of two), made by one
// allocation and written to out: the group goes back to the allocator when the last of
// its buffers is released, so buffers claimed together cost one allocation, not one each.
// A buffer is never handed out again while it is held. False, with nothing allocated,
// when memory runs out or the sizes pass the allocation cap.
[[nodiscard]] bool grouped_buffers(std::size_t bytes, std::size_t alignment, unsigned count, unsigned char** out);
// Releases a buffer of grouped_buffers; null is ignored.
void release_grouped(unsigned char* buffer);

// A copy of text in engine memory (the caller frees it with qeng_internal_free), or null.
char* engine_strdup(const char* text);
char* engine_strndup(const char* text, std::size_t length);

namespace memory_testing {
// Makes the nth engine allocation from now fail (1 = the next one); 0 turns it off.
void fail_allocation(long nth);
// Engine allocations made since the process started (failed ones included).
long allocation_count();
}  // namespace memory_testing

}  // namespace imgforge
