// Growable pointer arrays of the graph family (QFlowPtrArray): the engine-memory arrays
// behind parameter lists.
#pragma once

#include "qflow.h"

namespace imgforge::flow {

constexpr int ptr_array_granularity = 10;

void ptr_array_init(QFlowPtrArray& a);
void ptr_array_free(QFlowPtrArray& a);
// The new index, or -1 when memory runs out (the array is unchanged).
int ptr_array_append(QFlowPtrArray& a, void* item);
// The item at index, or null out of range.
void* ptr_array_get(const QFlowPtrArray& a, int index);

}  // namespace imgforge::flow
