// The seekable memory buffer (JbtAdt_sb*): a file-like view of the caller's memory, which
// a growable buffer resizes with the state's realloc. It reports nothing: seeks give -1,
// reads and writes the number of whole items moved.
#include <cstring>

#include "../jbt_internal.h"
#include "../../../../core/checked.h"
#include "jbt_adt.h"

using namespace imgforge::jbt;

extern "C" {

// The buffer starts with no data, whatever the memory holds: reads give 0 until something is
// written. A growable buffer hands this memory to the state's realloc, so it must be a block which
// that function accepts.
JbtResult JbtAdt_sbNew(JbtAdtSeekBuf** out, void* memory, size_t capacity, uint8_t growable,
                       JbtState* state) {
    if (!state) return JBT_ERR_ASSERT;
    if (!out) return report(state, JBT_ERR_NULL_POINTER);
    if (!memory) return report(state, JBT_ERR_BAD_PARAMETER);
    auto* b = static_cast<JbtAdtSeekBuf*>(state->malloc(sizeof(JbtAdtSeekBuf)));
    if (!b) return report(state, JBT_ERR_NO_MEMORY);
    b->base = static_cast<uint8_t*>(memory);
    b->position = b->base;
    b->dataEnd = b->base;
    b->capacity = capacity;
    b->growable = growable;
    b->state = state;
    *out = b;
    return JBT_OK;
}

// Origins 0, 1 and 2 count from the start, the current position and the data end. A refused seek
// leaves the position where it was.
int JbtAdt_sbSeek(JbtAdtSeekBuf* b, long offset, int origin) {
    if (!b) return -1;
    long from;
    if (origin == 0)
        from = 0;
    else if (origin == 1)
        from = b->position - b->base;
    else if (origin == 2)
        from = b->dataEnd - b->base;
    else
        return -1;
    long target;
    if (__builtin_add_overflow(from, offset, &target) || target < 0) return -1;
    // A fixed buffer may be positioned anywhere up to and including its capacity, even beyond the
    // data end.
    if (!b->growable && static_cast<unsigned long>(target) > b->capacity) return -1;
    // A growable buffer may be positioned past its memory; the next write grows it there.
    b->position = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(b->base) +
                                             static_cast<uintptr_t>(target));
    return 0;
}

long JbtAdt_sbTell(const JbtAdtSeekBuf* b) {
    if (!b) return -1;
    return static_cast<long>(reinterpret_cast<uintptr_t>(b->position) -
                             reinterpret_cast<uintptr_t>(b->base));
}

size_t JbtAdt_sbRead(void* dst, size_t size, size_t count, JbtAdtSeekBuf* b) {
    if (!b || !dst || size == 0 || count == 0) return 0;
    auto* out = static_cast<uint8_t*>(dst);
    uintptr_t pos = reinterpret_cast<uintptr_t>(b->position);
    uintptr_t end = reinterpret_cast<uintptr_t>(b->dataEnd);
    size_t done = 0;
    // The order of the tests matters: a seek may have left the position beyond the data end, and
    // the unsigned difference would then wrap to a huge value.
    while (done < count && pos <= end && end - pos >= size) {
        std::memcpy(out + done * size, reinterpret_cast<const void*>(pos), size);
        pos += size;
        ++done;
    }
    // An incomplete item at the end is skipped, not copied. With 10 bytes of data, reading three
    // items of 4 copies two, returns 2 and moves the position from 8 to 10.
    if (done < count && pos < end) pos = end;
    b->position = reinterpret_cast<uint8_t*>(pos);
    return done;
}

// Moves all the items or none, so the result is either `count` or 0.
size_t JbtAdt_sbWrite(const void* src, size_t size, size_t count, JbtAdtSeekBuf* b) {
    if (!b || !src || size == 0 || count == 0) return 0;
    uintptr_t base = reinterpret_cast<uintptr_t>(b->base);
    // Position and data end are held as offsets because realloc may move the block; both pointers
    // are rebuilt from the new base below.
    size_t pos = reinterpret_cast<uintptr_t>(b->position) - base;
    size_t data = reinterpret_cast<uintptr_t>(b->dataEnd) - base;
    auto bytes = imgforge::checked_size(size, count, pos, UINT64_MAX);
    if (!bytes) return 0;
    size_t need = *bytes;
    if (need > b->capacity) {
        if (!b->growable) return 0;
        // Grows to exactly the end of this write, with no spare room: two items of 4 at position 6
        // ask for 14 bytes. On failure base, capacity and position keep their values.
        auto* grown = static_cast<uint8_t*>(b->state->realloc(b->base, need));
        if (!grown) return 0;
        b->base = grown;
        b->capacity = need;
        // Bytes between the old data end and the position are the gap a seek left.
        if (pos > data) std::memset(grown + data, 0, pos - data);
    }
    std::memcpy(b->base + pos, src, size * count);
    pos += size * count;
    b->position = b->base + pos;
    // Overwriting earlier bytes must not shorten the data, so the end only moves forward.
    b->dataEnd = b->base + (pos > data ? pos : data);
    return count;
}

// Null outputs are skipped. The base may differ from the memory given at creation, and a later
// write that grows the buffer can make it stale.
void JbtAdt_sbGetBuffer(const JbtAdtSeekBuf* b, void** base, size_t* capacity, size_t* length) {
    if (!b) return;
    if (base) *base = b->base;
    if (capacity) *capacity = b->capacity;
    if (length) *length = static_cast<size_t>(b->dataEnd - b->base);
}

// Releases only the record, not the memory it views. After growth the caller needs the current
// base from JbtAdt_sbGetBuffer, fetched before this call.
void JbtAdt_sbFree(JbtAdtSeekBuf* b) {
    if (b) b->state->free(b);
}

}  // extern "C"
