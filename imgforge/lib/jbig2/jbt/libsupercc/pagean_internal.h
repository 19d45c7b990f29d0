// What the page-analysis families share inside: growing arrays, the finder's runs in
// reading order, lossless tokens and run pairs made from them, the standard component
// callback and the final sizing of a page's position array.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../jbt_internal.h"
#include "ipconncomp.h"
#include "jbt_pagean.h"

namespace imgforge::jbt::pagean {

constexpr int32_t frame_px = 32;

// Grows an array by half (at least by one) when count has reached capacity.
template <class T>
JbtResult grow_by_half(JbtState* st, T** items, int32_t count, int32_t* capacity) {
    if (count < *capacity) return JBT_OK;
    const int32_t cap = std::max(*capacity + *capacity / 2, *capacity + 1);
    void* p = st->realloc(*items, sizeof(T) * static_cast<size_t>(cap));
    if (!p) return report(st, JBT_ERR_NO_MEMORY);
    *items = static_cast<T*>(p);
    *capacity = cap;
    return JBT_OK;
}

inline int64_t component_bytes(int32_t height, int32_t words_per_row) {
    return int64_t(height) * int64_t(words_per_row) * 4 + 32;
}

// One run in reading order, columns and row relative to the component.
struct ReadRun {
    int32_t start, end, row;
};

// A reusable buffer of ReadRun, grown as needed (freed by its owner with st->free).
struct ReadBuffer {
    void** data;
    int32_t* capacity;
};

// The finder's list (bottom row first, right to left) in reading order.
JbtResult reading_order(JbtState* st, ReadBuffer buf, const CCRun* runs, int32_t count,
                        int32_t left, int32_t top, ReadRun** out);

// The runs as (start, end) pairs with row markers where the row rule needs them.
JbtResult run_pairs(JbtState* st, const ReadRun* rr, int32_t count, JbtCCRunPair** out,
                    int32_t* out_count);

// Offers a component to the lossless matcher with a position entry (left, bottom) and a
// position-block entry; with track, a new token adds its bitmap size to the estimate.
JbtResult add_lossless(JbtState* st, JbtLlCCData& ll, bool track, int32_t left, int32_t top,
                       int32_t w, int32_t h, const ReadRun* rr, int32_t count);

// The standard component callback (framed coordinates).
JbtResult standard_callback(JbtState* st, TclyCCData* d, int32_t fl, int32_t ft, int32_t w,
                            int32_t h, int64_t area, int32_t run_count, const CCRun* runs);

// Sizes the page's position array for every instance found (freed when empty).
JbtResult size_positions(JbtState* st, TclyCCData* data);

// Frees the strip finder of a page's component data (null accepted).
void free_strip_finder(JbtState* st, TclyCCData* data);

}  // namespace imgforge::jbt::pagean
