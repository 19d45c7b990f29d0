// Records and texts of the conversion layers on the default memory pile (cpmem).
#ifndef CONVPIPE_CPPILE_H
#define CONVPIPE_CPPILE_H

#include <cstring>

#include "pipeline/cpmem.h"

namespace convpipe::pile {

// A zeroed record, or null.
template <class T>
T* make() {
    return static_cast<T*>(cpMalloc(sizeof(T), 0, nullptr));
}

inline void release(void* p) {
    if (p != nullptr) cpFree(p, 0, nullptr);
}

// A copy of the text, or null.
inline char* copy(const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    auto* c = static_cast<char*>(cpMalloc(n, 0, nullptr));
    if (c != nullptr) std::memcpy(c, text, n);
    return c;
}

}  // namespace convpipe::pile

#endif  // CONVPIPE_CPPILE_H
