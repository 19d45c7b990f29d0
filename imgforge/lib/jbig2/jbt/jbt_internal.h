// What every family of the JBIG2 library shares inside: reporting by the library's
// convention, pool objects of a checked class, and owners that free through the state's
// allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "jbt_state.h"

namespace imgforge::jbt {

// Reports code through the state's reporter (level = code, its text as the format) and
// returns it; a null state or reporter reports nothing.
JbtResult report(const JbtState* st, JbtResult code);

// Reports a text of its own at the given level (printed literally) and returns code.
JbtResult report_text(const JbtState* st, int level, const char* text, JbtResult code);

// A pool object of class cls for a record of type T; 10003 when the class is too small.
template <class T>
JbtResult pool_new(JbtState* st, int cls, T** out) {
    if (Jbt_getPoolSize(cls) < sizeof(T)) return JBT_ERR_ASSERT;
    void* p = nullptr;
    JbtResult r = st->poolAlloc(st->poolData, cls, &p);
    if (r != JBT_OK) return r;
    std::memset(p, 0, sizeof(T));
    *out = static_cast<T*>(p);
    return JBT_OK;
}

inline void pool_delete(JbtState* st, int cls, void* p) {
    if (p) st->poolFree(st->poolData, cls, p);
}

// Frees a block with the state's free operation.
struct StateFree {
    const JbtState* st;
    void operator()(void* p) const noexcept {
        if (p) st->free(p);
    }
};
template <class T>
using state_ptr = std::unique_ptr<T, StateFree>;

template <class T>
state_ptr<T> state_malloc(const JbtState* st, std::size_t bytes) {
    return state_ptr<T>(static_cast<T*>(st->malloc(bytes)), StateFree{st});
}
template <class T>
state_ptr<T> state_calloc(const JbtState* st, std::size_t count, std::size_t size) {
    return state_ptr<T>(static_cast<T*>(st->calloc(count, size)), StateFree{st});
}

}  // namespace imgforge::jbt
