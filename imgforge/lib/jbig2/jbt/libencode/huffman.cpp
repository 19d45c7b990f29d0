// Huffman code construction (JbtEncode_huffmanCode) and its decoding tables. Leaves are
// bucketed by count (0-998 directly, larger counts in one sorted bucket), which orders
// them by weight and then index without a comparison sort; merging then always joins
// the two lightest live nodes, a node ranking by (weight, lowest leaf index below it).
// Those keys are unique among live nodes, so the code does not depend on the order in
// which ties are met.
#include <algorithm>

#include "../jbt_internal.h"
#include "jbt_encode.h"

namespace imgforge::jbt {
namespace {

constexpr int32_t no_node = -1;
constexpr uint32_t direct_buckets = 999;

struct TreeNode {
    int32_t child[2];
    uint64_t weight;
    uint32_t tie;
    uint32_t depth;
};

// A binary min-heap of node indices ordered by (weight, tie), in caller-owned storage.
class NodeHeap {
public:
    NodeHeap(int32_t* slots, const TreeNode* nodes) : slots_(slots), nodes_(nodes) {}
    int32_t size() const { return size_; }
    void push(int32_t n) {
        int32_t i = size_++;
        while (i > 0) {
            const int32_t parent = (i - 1) / 2;
            if (!less(n, slots_[parent])) break;
            slots_[i] = slots_[parent];
            i = parent;
        }
        slots_[i] = n;
    }
    int32_t pop() {
        const int32_t top = slots_[0];
        const int32_t last = slots_[--size_];
        int32_t i = 0;
        for (;;) {
            int32_t c = 2 * i + 1;
            if (c >= size_) break;
            if (c + 1 < size_ && less(slots_[c + 1], slots_[c])) ++c;
            if (!less(slots_[c], last)) break;
            slots_[i] = slots_[c];
            i = c;
        }
        if (size_ > 0) slots_[i] = last;
        return top;
    }

private:
    bool less(int32_t a, int32_t b) const {
        const TreeNode& x = nodes_[a];
        const TreeNode& y = nodes_[b];
        return x.weight != y.weight ? x.weight < y.weight : x.tie < y.tie;
    }
    int32_t* slots_;
    const TreeNode* nodes_;
    int32_t size_ = 0;
};

// Leaves in (count, index) order: a counting sort over the small counts, then the large
// ones sorted among themselves.
void order_leaves(const JbtHuffEntry* e, int32_t n, int32_t* order, uint32_t* bucket_start) {
    std::fill(bucket_start, bucket_start + direct_buckets + 1, 0u);
    for (int32_t i = 0; i < n; ++i) ++bucket_start[std::min(e[i].count, direct_buckets)];
    uint32_t sum = 0;
    for (uint32_t b = 0; b <= direct_buckets; ++b) {
        const uint32_t k = bucket_start[b];
        bucket_start[b] = sum;
        sum += k;
    }
    const uint32_t large_start = bucket_start[direct_buckets];
    for (int32_t i = 0; i < n; ++i)
        order[bucket_start[std::min(e[i].count, direct_buckets)]++] = i;
    std::stable_sort(order + large_start, order + n,
                     [e](int32_t a, int32_t b) { return e[a].count < e[b].count; });
}

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtEncode_huffmanCode(JbtState* state, JbtHuffEntry* entries, int32_t symbolCount) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (symbolCount == 0) return JBT_OK;
    if (!entries || symbolCount < 0) return report(state, JBT_ERR_NULL_POINTER);
    const std::size_t n = static_cast<std::size_t>(symbolCount);
    auto nodes = state_malloc<TreeNode>(state, 2 * n * sizeof(TreeNode));
    auto slots = state_malloc<int32_t>(state, n * sizeof(int32_t));
    auto buckets = state_malloc<uint32_t>(state, (direct_buckets + 1) * sizeof(uint32_t));
    if (!nodes || !slots || !buckets) return report(state, JBT_ERR_NO_MEMORY);
    TreeNode* t = nodes.get();

    for (std::size_t i = 0; i < n; ++i)
        t[i] = TreeNode{{no_node, no_node}, entries[i].count, static_cast<uint32_t>(i), 0};
    // The leaves enter the heap already in order, so each push is O(1).
    order_leaves(entries, symbolCount, slots.get(), buckets.get());
    auto order = state_malloc<int32_t>(state, n * sizeof(int32_t));
    if (!order) return report(state, JBT_ERR_NO_MEMORY);
    std::copy(slots.get(), slots.get() + n, order.get());
    NodeHeap heap(slots.get(), t);
    for (std::size_t i = 0; i < n; ++i) heap.push(order.get()[i]);

    int32_t made = symbolCount;
    while (heap.size() > 1) {
        const int32_t x = heap.pop();
        const int32_t y = heap.pop();
        t[made] = TreeNode{{x, y}, t[x].weight + t[y].weight, std::min(t[x].tie, t[y].tie), 0};
        heap.push(made++);
    }
    if (made != 2 * symbolCount - 1) return report(state, JBT_ERR_ASSERT);

    // Children always have lower indices than their parent: one pass from the root down.
    uint32_t count_per_length[JBT_HUFF_MAX_LENGTH + 1] = {};
    for (int32_t i = made - 1; i >= 0; --i) {
        const TreeNode& p = t[i];
        if (i < symbolCount) {
            if (p.child[0] != no_node || p.child[1] != no_node) return report(state, JBT_ERR_ASSERT);
            // Deeper than 32 levels would overrun the per-length tables.
            if (p.depth > JBT_HUFF_MAX_LENGTH) return report(state, JBT_ERR_ASSERT);
            ++count_per_length[p.depth];
            continue;
        }
        for (int32_t c : p.child) t[c].depth = p.depth + 1;
    }

    uint32_t next_code[JBT_HUFF_MAX_LENGTH + 1];
    next_code[JBT_HUFF_MAX_LENGTH] = 0;
    for (int len = JBT_HUFF_MAX_LENGTH - 1; len >= 0; --len)
        next_code[len] = (next_code[len + 1] + count_per_length[len + 1]) / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t len = t[i].depth;
        entries[i].length = len;
        entries[i].code = next_code[len]++;
    }
    return JBT_OK;
}

JbtResult JbtEncode_huffBuildDecodeTables(JbtState* state, const JbtHuffEntry* entries,
                                          int32_t symbolCount, uint32_t* firstCodes,
                                          int32_t** symbolLists) {
    if (!state || !entries || !firstCodes || !symbolLists || symbolCount < 0)
        return JBT_ERR_ASSERT;
    std::fill(symbolLists, symbolLists + JBT_HUFF_MAX_LENGTH + 1, nullptr);
    uint32_t count_per_length[JBT_HUFF_MAX_LENGTH + 1] = {};
    for (int32_t i = 0; i < symbolCount; ++i) {
        if (entries[i].length > JBT_HUFF_MAX_LENGTH) return JBT_ERR_ASSERT;
        ++count_per_length[entries[i].length];
    }
    firstCodes[JBT_HUFF_MAX_LENGTH] = 0;
    for (int len = JBT_HUFF_MAX_LENGTH - 1; len >= 0; --len)
        firstCodes[len] = (firstCodes[len + 1] + count_per_length[len + 1]) / 2;
    for (int len = 0; len <= JBT_HUFF_MAX_LENGTH; ++len) {
        if (!count_per_length[len]) continue;
        symbolLists[len] = static_cast<int32_t*>(state->malloc(count_per_length[len] * sizeof(int32_t)));
        if (!symbolLists[len]) {
            for (int k = 0; k <= JBT_HUFF_MAX_LENGTH; ++k) {
                state->free(symbolLists[k]);
                symbolLists[k] = nullptr;
            }
            return report(state, JBT_ERR_NO_MEMORY);
        }
    }
    uint32_t filled[JBT_HUFF_MAX_LENGTH + 1] = {};
    for (int32_t i = 0; i < symbolCount; ++i) {
        const uint32_t len = entries[i].length;
        symbolLists[len][filled[len]++] = i;
    }
    return JBT_OK;
}

}  // extern "C"
