// Growable arrays of fixed-size elements copied by value. Exports the QiVector family.
//
// A full vector grows to exactly one element more, as callers that size a vector once and
// then add a few elements expect no slack; a caller that adds many reserves first.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

// Keeps elements as raw bytes in one contiguous block and finds each by index times element size.
// Init sets the element size and first block, adds and reserves replace the block through one
// resize helper, and reads copy bytes back out. count is the number of elements in use and
// capacity the number the block has room for. A vector must be initialised before any other call,
// and pointers into the block go stale once it grows.
char* element_at(const QiVector& v, int i) {
    return static_cast<char*>(v.data) + std::size_t(i) * std::size_t(v.elementSize);
}

// Data for exactly n elements; on failure the capacity becomes 0 and the status is given.
int resize_data(QiVector& v, int n) {
    void* grown = QiReallocElements(v.data, std::size_t(n), std::size_t(v.elementSize));
    if (grown == nullptr) {
        // With capacity 0 the next add cannot pass the room check, so it asks for memory again
        // before writing. count is left as it was.
        v.capacity = 0;
        return QiErrorGetLastError();
    }
    v.data = grown;
    v.capacity = n;
    return 0;
}

}  // namespace
}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

// Overwrites the whole struct without releasing earlier data, so a vector already in use must go
// through QiVectorFree first. If allocation fails, it is left empty with capacity 0.
IMGFORGE_API int QiVectorInit(QiVector* vector, int element_size, int capacity) {
    if (vector == nullptr || element_size <= 0 || capacity < 0)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    *vector = QiVector{nullptr, element_size, 0, 0};
    vector->data = QiAllocElements(std::size_t(capacity), std::size_t(element_size));
    if (vector->data == nullptr) return QiErrorGetLastError();
    vector->capacity = capacity;
    return 0;
}

IMGFORGE_API QiVector* QiVectorNewSize(int element_size, int capacity) {
    return new_record<QiVector>(
        "Vector", [&](QiVector* v) { return QiVectorInit(v, element_size, capacity); });
}

IMGFORGE_API QiVector* QiVectorNew(int element_size) { return QiVectorNewSize(element_size, 50); }

// Releases the elements but not the QiVector itself, and keeps elementSize.
IMGFORGE_API int QiVectorFree(QiVector* vector) {
    if (vector == nullptr) return 0;
    QiFree(vector->data);
    vector->data = nullptr;
    vector->capacity = 0;
    vector->count = 0;
    return 0;
}

IMGFORGE_API int QiVectorDelete(QiVector* vector) {
    QiVectorFree(vector);
    QiFree(vector);
    return 0;
}

// Never shrinks: at capacity 50, a request for 20 changes nothing, while 80 gives room for exactly
// 80.
IMGFORGE_API int QiVectorReserve(QiVector* vector, int n) {
    if (vector == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    if (n < vector->capacity) return 0;
    return resize_data(*vector, n);
}

IMGFORGE_API int QiVectorAddElement(QiVector* vector, const void* element) {
    // The INT32_MAX test keeps count + 1 below from overflowing.
    if (vector == nullptr || element == nullptr || vector->count == INT32_MAX)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // At count 4 and capacity 4, 5 >= 4 holds and the block is resized to 5 before the copy.
    if (vector->count + 1 >= vector->capacity)
        if (int r = resize_data(*vector, vector->count + 1); r != 0) return r;
    std::memcpy(element_at(*vector, vector->count), element, std::size_t(vector->elementSize));
    ++vector->count;
    return 0;
}

IMGFORGE_API int QiVectorGetElement(const QiVector* vector, int i, void* destination) {
    if (vector == nullptr || destination == nullptr)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    if (i < 0 || i >= vector->count)
        return fail(QI_LEVEL_ERROR, QI_ERR_INDEX_OUT_OF_BOUNDS, i, 0, vector->count);
    std::memcpy(destination, element_at(*vector, i), std::size_t(vector->elementSize));
    return 0;
}

// Moves only the count: elements gained by raising it are not initialised here, and n may equal
// the capacity.
IMGFORGE_API int QiVectorSetSize(QiVector* vector, int n) {
    if (vector == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    if (n < 0 || n > vector->capacity)
        return fail(QI_LEVEL_ERROR, QI_ERR_INDEX_OUT_OF_BOUNDS, n, 0, vector->capacity);
    vector->count = n;
    return 0;
}

// Equal elements may end up in any order, as qsort is not stable.
IMGFORGE_API void QiVectorSort(QiVector* vector, int (*compare)(const void*, const void*)) {
    if (vector == nullptr || compare == nullptr || vector->count < 2) return;
    std::qsort(vector->data, std::size_t(vector->count), std::size_t(vector->elementSize), compare);
}

IMGFORGE_API void* QiVectorBegin(const QiVector* vector) { return vector->data; }
// Points one past the last element, so it equals QiVectorBegin when count is 0. The vector must
// not be null.
IMGFORGE_API void* QiVectorEnd(const QiVector* vector) {
    return element_at(*vector, vector->count);
}
IMGFORGE_API int QiVectorGetSize(const QiVector* vector) { return vector->count; }
IMGFORGE_API int QiVectorGetElementSize(const QiVector* vector) { return vector->elementSize; }

}  // extern "C"
