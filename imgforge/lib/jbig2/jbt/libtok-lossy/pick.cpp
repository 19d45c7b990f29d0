// Picking a class's template level: the median member size and the vote level whose
// template comes nearest it.
#include <algorithm>

#include "tok_internal.h"

namespace imgforge::jbt {

namespace {

// Grows a work array of the tokenizer to hold n ints; the old contents need not survive.
JbtResult reserve(Tok* tok, int32_t*& array, int32_t& capacity, int64_t n) {
    if (n <= capacity) return JBT_OK;
    if (n > INT32_MAX / 4) return report(tok->state, JBT_ERR_NO_MEMORY);
    auto* p = static_cast<int32_t*>(tok->state->malloc(static_cast<std::size_t>(n) * 4));
    if (!p) return report(tok->state, JBT_ERR_NO_MEMORY);
    if (array) tok->state->free(array);
    array = p;
    capacity = static_cast<int32_t>(n);
    return JBT_OK;
}

}  // namespace

JbtResult tok_reserve_hist(Tok* tok, int64_t n) { return reserve(tok, tok->hist, tok->histCapacity, n); }

JbtResult tok_median(Tok* tok, const JbtAdtList* members, int32_t* median) {
    const int32_t n = members->count;
    if (n <= 0) return JBT_ERR_ASSERT;
    JbtResult r = reserve(tok, tok->median, tok->medianCapacity, n);
    if (r != JBT_OK) return r;
    int32_t* v = tok->median;
    int32_t i = 0;
    for (JbtAdtListNode* node = members->head; node && i < n; node = node->next)
        v[i++] = static_cast<JbtTokToken*>(node->data)->black;
    if (i != n) return JBT_ERR_ASSERT;
    std::nth_element(v, v + n / 2, v + n);
    const int32_t upper = v[n / 2];
    if (n % 2) {
        *median = upper;
        return JBT_OK;
    }
    // every element below n / 2 is at most upper; the largest of them is element n/2 - 1
    const int32_t lower = *std::max_element(v, v + n / 2);
    *median = static_cast<int32_t>((int64_t{lower} + upper) / 2);
    return JBT_OK;
}

Level tok_threshold_level(const int32_t* hist, int32_t n, int32_t target) {
    // S(v): positions with at least v votes, walked down from the top level
    int64_t s_above = 0;  // S(v + 1)
    int32_t v = n;
    int64_t s = 0;
    for (;; --v) {
        s = s_above + hist[v];
        if (s > target) break;
        if (v == 0) {
            // even the whole box is no bigger than the target
            int64_t s1 = s - hist[0];
            return Level{1, static_cast<int32_t>(target - s1)};
        }
        s_above = s;
    }
    const int64_t over = s - target;
    const int64_t short_by = target - s_above;
    if (over < short_by || s_above == 0) return Level{v, static_cast<int32_t>(over)};
    return Level{v + 1, static_cast<int32_t>(short_by)};
}

}  // namespace imgforge::jbt
