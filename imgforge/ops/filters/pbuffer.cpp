// Line-window buffers (slide, step, hybrid): the scanlines a streaming operation keeps
// between chunks. Exports QEngInitSlidePB, QEngInitStepPB, QEngInitHybridPB, the get and
// update function of each kind, QEngResetPB and QEngFreePB.
//
// Room is made in the order that costs least: nothing when the free space suffices; for a
// slide buffer whose window lies far enough into the storage, writing on from the storage
// start (the "wrapped" state, write position below the window); packing the kept lines to
// the storage start, ten times in a row at most; and growing, which packs them into a new
// storage. A wrapped window is two runs of lines, the older above the newer, so packing it
// is a rotation done in place: steady streaming allocates nothing.
#include "qeng_pbuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/checked.h"
#include "qeng_memory.h"

namespace imgforge::filters {
namespace {

constexpr std::int64_t max_bytes = std::numeric_limits<std::int32_t>::max();
constexpr int max_compactions = 10;

std::int64_t free_bytes(const QEngPB& pb) {
    if (pb.windowStart > pb.writePos) return pb.windowStart - pb.writePos;
    return std::int64_t(pb.size) - pb.used;
}

bool wrapped(const QEngPB& pb) { return pb.writePos < pb.windowStart; }

// The non-empty slots, oldest first, packed line after line from dst. Slots point at the
// copies. Without overlap (dst is a new storage) this is a plain copy; in place it keeps
// every line's content.
void pack_slots(QEngPB& pb, unsigned char* dst, std::size_t b, bool in_place) {
    const int32_t first = pb.slotCount - pb.validCount;
    unsigned char** slot = pb.lines + first;
    const int32_t n = pb.validCount;
    if (n <= 0 || b == 0) return;
    if (!in_place) {
        for (int32_t i = 0; i < n; ++i) {
            std::memcpy(dst + std::size_t(i) * b, slot[i], b);
            slot[i] = dst + std::size_t(i) * b;
        }
        return;
    }
    // Lines in rising order, each at or above its place: copying forward never overwrites a
    // line still to be copied (line j > i lies at or above place j, past place i's end).
    int32_t split = 1;
    while (split < n && slot[split] > slot[split - 1]) ++split;
    if (split == n) {
        if (slot[0] >= dst) {
            for (int32_t i = 0; i < n; ++i) {
                std::memmove(dst + std::size_t(i) * b, slot[i], b);
                slot[i] = dst + std::size_t(i) * b;
            }
            return;
        }
    }
    // Wrapped: an older run [upper, upper + p lines) above a newer run [lower, lower + q
    // lines), both contiguous. Bring the newer run up under the older, rotate the two, and
    // move the whole down to dst.
    const std::size_t p = std::size_t(split), q = std::size_t(n) - p;
    unsigned char* upper = slot[0];
    unsigned char* lower = slot[split];
    unsigned char* joined = upper - q * b;
    std::memmove(joined, lower, q * b);
    std::rotate(joined, upper, upper + p * b);
    std::memmove(dst, joined, std::size_t(n) * b);
    for (int32_t i = 0; i < n; ++i) slot[i] = dst + std::size_t(i) * b;
}

// Packs what the buffer keeps to the start of dst (the storage itself, or a new one) and sets
// the positions from there.
void pack(QEngPB& pb, unsigned char* dst, int32_t b) {
    const bool in_place = dst == pb.storage;
    const std::size_t lb = std::size_t(b);
    switch (pb.kind) {
    case QENG_PB_SLIDE: {
        pack_slots(pb, dst, lb, in_place);
        const std::size_t bytes = std::size_t(pb.validCount) * lb;
        pb.windowStart = dst;
        pb.used = int32_t(bytes);
        pb.writePos = dst + bytes;
        break;
    }
    case QENG_PB_STEP: {
        const std::size_t bytes = std::size_t(pb.keptCount) * lb;
        if (bytes != 0) std::memmove(dst, pb.keptStart, bytes);
        pb.keptStart = pb.windowStart = dst;
        pb.used = int32_t(bytes);
        pb.writePos = dst + bytes;
        break;
    }
    default: {
        // The window and the kept lines are the last m lines before the write position (the
        // window start may lie further back, where fewer are kept than were).
        const int32_t m = std::max(pb.validCount, pb.keptCount);
        const std::size_t bytes = std::size_t(m) * lb;
        if (bytes != 0) std::memmove(dst, pb.writePos - bytes, bytes);
        pb.used = int32_t(bytes);
        pb.writePos = dst + bytes;
        pb.windowStart = dst;
        pb.keptStart = dst + std::size_t(m - pb.keptCount) * lb;
        unsigned char* line = dst + std::size_t(m - pb.validCount) * lb;
        for (int32_t i = pb.slotCount - pb.validCount; i < pb.slotCount; ++i, line += lb) pb.lines[i] = line;
        break;
    }
    }
}

// Moves what is kept into a new storage of bytes.
int grow(QEngPB& pb, std::int64_t bytes, int32_t b) {
    if (pb.growable == 0 || bytes > max_bytes) return 0;
    auto* fresh = static_cast<unsigned char*>(qeng_internal_malloc(std::size_t(bytes)));
    if (fresh == nullptr) return 0;
    pack(pb, fresh, b);
    qeng_internal_free(pb.storage);
    pb.storage = fresh;
    pb.size = int32_t(bytes);
    return 1;
}

// One more compaction: in place up to ten in a row, then a doubling. A buffer that may not
// grow, or whose double passes 32 bits, packs in place: the room is there either way.
int compact(QEngPB& pb, int32_t b) {
    if (++pb.compactions <= max_compactions) {
        pack(pb, pb.storage, b);
        return 1;
    }
    pb.compactions = 0;
    const std::int64_t doubled = 2 * std::int64_t(pb.size);
    if (pb.growable == 0 || doubled > max_bytes) {
        pack(pb, pb.storage, b);
        return 1;
    }
    return grow(pb, doubled, b);
}

// The grant of a get: n lines of b bytes, or -1 when refused.
std::int64_t grant(QEngPB* pb, int32_t b, int32_t n) {
    if (pb == nullptr || pb->storage == nullptr || b < 0 || n < 0) return -1;
    const auto bytes = checked_size(std::uint64_t(b), std::uint64_t(n), 0, std::uint64_t(max_bytes));
    return bytes ? std::int64_t(*bytes) : -1;
}

// Room for requested bytes besides held lines of b bytes: grows to twice what is needed
// when the storage is too small, else compacts.
int make_room(QEngPB& pb, int32_t b, std::int64_t held_lines) {
    const std::int64_t need = std::int64_t(pb.requested) + std::int64_t(b) * held_lines;
    if (need > pb.size) return grow(pb, 2 * need, b);
    return compact(pb, b);
}

// Fills the slots with the last n of the lines written at the write position.
void slide_slots(QEngPB& pb, std::size_t b, int32_t n) {
    const int32_t s = pb.slotCount;
    if (s == 0 || n == 0) return;
    if (n < s) {
        std::memmove(pb.lines, pb.lines + n, sizeof(unsigned char*) * std::size_t(s - n));
        for (int32_t i = 0; i < n; ++i) pb.lines[s - n + i] = pb.writePos + std::size_t(i) * b;
        int32_t first = 0;
        while (pb.lines[first] == nullptr) ++first;
        pb.windowStart = pb.lines[first];
        pb.validCount = s - first;
    } else {
        pb.windowStart = pb.writePos + b * std::size_t(n - s);
        for (int32_t i = 0; i < s; ++i) pb.lines[i] = pb.windowStart + std::size_t(i) * b;
        pb.validCount = s;
    }
}

int init(QEngPB* pb, int32_t kind, unsigned char* storage, int32_t size, int32_t slots, int32_t growable) {
    if (pb == nullptr || size < 0 || slots < 0 || (storage != nullptr && size == 0)) return 0;
    *pb = QEngPB{};
    pb->kind = kind;
    pb->growable = growable;
    pb->reset = QEngResetPB;
    pb->free = QEngFreePB;
    switch (kind) {
    case QENG_PB_SLIDE:
        pb->get = QEngGetSlidePB;
        pb->update = QEngUpdateSlidePB;
        break;
    case QENG_PB_STEP:
        pb->get = QEngGetStepPB;
        pb->update = QEngUpdateStepPB;
        break;
    default:
        pb->get = QEngGetHybridPB;
        pb->update = QEngUpdateHybridPB;
        break;
    }
    if (storage == nullptr) {
        if (size == 0) size = QENG_PB_DEFAULT_SIZE;
        storage = static_cast<unsigned char*>(qeng_internal_malloc(std::size_t(size)));
        if (storage == nullptr) return 0;
    }
    pb->storage = pb->writePos = pb->windowStart = pb->keptStart = storage;
    pb->size = size;
    if (kind == QENG_PB_STEP) return 1;
    if (slots > 0) {
        pb->lines = static_cast<unsigned char**>(qeng_internal_calloc(std::size_t(slots), sizeof(unsigned char*)));
        if (pb->lines == nullptr) return 0;
    }
    pb->slotCount = slots;
    return 1;
}

}  // namespace
}  // namespace imgforge::filters

using namespace imgforge::filters;

extern "C" {

IMGFORGE_API int QEngInitSlidePB(QEngPB* pb, unsigned char* storage, int32_t size, int32_t lines, int32_t growable) {
    if (lines < 1) return 0;
    return init(pb, QENG_PB_SLIDE, storage, size, lines, growable);
}

IMGFORGE_API int QEngInitStepPB(QEngPB* pb, unsigned char* storage, int32_t size, int32_t growable) {
    return init(pb, QENG_PB_STEP, storage, size, 0, growable);
}

IMGFORGE_API int QEngInitHybridPB(QEngPB* pb, unsigned char* storage, int32_t size, int32_t lines, int32_t growable) {
    return init(pb, QENG_PB_HYBRID, storage, size, lines, growable);
}

IMGFORGE_API int QEngGetSlidePB(QEngPB* pb, int32_t lineBytes, int32_t lines) {
    const std::int64_t bytes = grant(pb, lineBytes, lines);
    if (bytes < 0) return 0;
    pb->requested = int32_t(bytes);
    if (free_bytes(*pb) >= bytes) return 1;
    const std::int64_t need = bytes + std::int64_t(lineBytes) * pb->slotCount;
    if (need > pb->size) return grow(*pb, 2 * need, lineBytes);
    if (!wrapped(*pb) && pb->windowStart - pb->storage >= bytes) {
        pb->writePos = pb->storage;
        pb->used = 0;
        return 1;
    }
    return compact(*pb, lineBytes);
}

IMGFORGE_API int QEngGetStepPB(QEngPB* pb, int32_t lineBytes, int32_t lines) {
    const std::int64_t bytes = grant(pb, lineBytes, lines);
    if (bytes < 0) return 0;
    pb->requested = int32_t(bytes);
    if (free_bytes(*pb) >= bytes) return 1;
    return make_room(*pb, lineBytes, pb->keptCount);
}

IMGFORGE_API int QEngGetHybridPB(QEngPB* pb, int32_t lineBytes, int32_t lines) {
    const std::int64_t bytes = grant(pb, lineBytes, lines);
    if (bytes < 0) return 0;
    pb->requested = int32_t(bytes);
    if (free_bytes(*pb) >= bytes) return 1;
    return make_room(*pb, lineBytes, std::max(pb->validCount, pb->keptCount));
}

IMGFORGE_API int QEngUpdateSlidePB(QEngPB* pb, int32_t lineBytes, int32_t lines) {
    if (pb == nullptr) return 0;
    const std::int64_t written = std::int64_t(lineBytes) * lines;
    if (lineBytes < 0 || lines < 0 || pb->requested < written) {
        pb->requested = 0;
        return 0;
    }
    slide_slots(*pb, std::size_t(lineBytes), lines);
    pb->writePos += written;
    pb->used = int32_t(pb->writePos - pb->storage);
    pb->requested = 0;
    return 1;
}

IMGFORGE_API int QEngUpdateStepPB(QEngPB* pb, int32_t lineBytes, int32_t lines) {
    if (pb == nullptr) return 0;
    const std::int64_t b = lineBytes;
    if (lineBytes < 0 || lines < 0 || pb->requested + b * pb->keptCount < b * lines) {
        pb->requested = 0;
        return 0;
    }
    const int32_t granted = pb->requested;
    pb->requested = 0;
    if (lines == 0) {
        pb->keptCount = 0;
        pb->used = 0;
        pb->writePos = pb->keptStart = pb->windowStart = pb->storage;
        return 1;
    }
    pb->writePos += granted;
    pb->keptCount = lines;
    pb->keptStart = pb->windowStart = pb->writePos - b * lines;
    pb->used = int32_t(pb->writePos - pb->storage);
    return 1;
}

IMGFORGE_API int QEngUpdateHybridPB(QEngPB* pb, int32_t lineBytes, int32_t lines) {
    if (pb == nullptr) return 0;
    const int32_t written = lineBytes > 0 ? pb->requested / lineBytes : 0;
    if (lineBytes < 0 || lines < 0 ||
        std::int64_t(lines) > std::int64_t(std::max(pb->validCount, pb->keptCount)) + written) {
        pb->requested = 0;
        return 0;
    }
    const int32_t before = pb->validCount;
    slide_slots(*pb, std::size_t(lineBytes), written);
    pb->writePos += pb->requested;
    pb->keptCount = lines;
    pb->keptStart = pb->writePos - std::int64_t(lineBytes) * lines;
    if (std::min(std::int64_t(before) + written, std::int64_t(pb->slotCount)) < lines) pb->windowStart = pb->keptStart;
    // Nothing in the window and nothing kept: nothing below the write position is needed.
    if (pb->slotCount == 0 || pb->validCount == 0) {
        if (lines == 0) pb->windowStart = pb->writePos;
    }
    pb->used = int32_t(pb->writePos - pb->storage);
    pb->requested = 0;
    return 1;
}

IMGFORGE_API int QEngResetPB(QEngPB* pb) {
    if (pb == nullptr) return 0;
    for (int32_t i = 0; pb->lines != nullptr && i < pb->slotCount; ++i) pb->lines[i] = nullptr;
    pb->validCount = 0;
    pb->keptCount = 0;
    pb->used = 0;
    pb->requested = 0;
    pb->writePos = pb->windowStart = pb->keptStart = pb->storage;
    return 1;
}

IMGFORGE_API int QEngFreePB(QEngPB* pb) {
    if (pb == nullptr) return 1;
    qeng_internal_free(pb->storage);
    qeng_internal_free(pb->lines);
    pb->storage = pb->writePos = pb->windowStart = pb->keptStart = nullptr;
    pb->lines = nullptr;
    pb->size = 0;
    pb->used = 0;
    pb->validCount = pb->keptCount = 0;
    return 1;
}

}  // extern "C"
