// What the attribute-bytes sources share: the throw of their empty-message exceptions and
// a cursor over a buffer's bytes.
#ifndef SCANPURGE_ATTRIBUTEBYTES_INTERNAL_H
#define SCANPURGE_ATTRIBUTEBYTES_INTERNAL_H

#include <algorithm>
#include <cstdint>

#include "bytebuffer.h"
#include "orvelexception.h"

namespace scanpurge::attributebytes {

template <class Leaf>
[[noreturn]] void fail(const char* leaf_name, const WCHAR* method, const char* file, int line) {
    orvel_throw<Leaf>(leaf_name, CYString(), file, line, CYString(method), DebugMessageCategories(u"errors"));
}

#define ATTRIBUTEBYTES_FAIL(Leaf, method) \
    ::scanpurge::attributebytes::fail<Leaf>(#Leaf, method, __FILE__, __LINE__)

// A cursor over a buffer's bytes; the readers never write through it.
struct BufferCursor {
    unsigned char* cursor;
    unsigned int remaining;
    explicit BufferCursor(const ByteBuffer& b, size_t from = 0)
        : cursor(const_cast<unsigned char*>(b.data()) + std::min(from, b.size())),
          remaining(unsigned(std::min<size_t>(b.size() - std::min(from, b.size()), UINT32_MAX))) {}
};

}  // namespace scanpurge::attributebytes

#endif
