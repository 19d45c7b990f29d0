// The strip component finder's state block: its heap, its two item pools and the two
// sentinel rows.
#include "ipconncomp.h"

#include <algorithm>

namespace {
constexpr intptr_t kComponentItem = 48, kComponentBlock = 128;
constexpr intptr_t kRunItem = 12, kRunBlock = 256;
}  // namespace

IPErrorCode ccStateSize(IPWState*, size_t* size) {
    if (!size) return IPW_NULL_POINTER;
    *size = sizeof(CCStripState);
    return IPS_OK;
}

IPErrorCode ccStateInit(IPWState* st, CCStripState* block, IPHeap* heap) {
    if (!st || !block || !heap) return IPW_NULL_POINTER;
    *block = CCStripState{};
    block->heap = heap;
    // Items must hold the pool's free-list link and a run record.
    const intptr_t run_item = std::max<intptr_t>(kRunItem, sizeof(CCRun));
    const intptr_t comp_item = std::max<intptr_t>(kComponentItem, sizeof(void*));
    if (const IPErrorCode rc = ipPoolCreate(st, &block->componentPool, comp_item, kComponentBlock, heap))
        return rc;
    if (const IPErrorCode rc = ipPoolCreate(st, &block->runPool, run_item, kRunBlock, heap)) {
        ipPoolDestroy(st, &block->componentPool);
        return rc;
    }
    for (CCRun& s : block->sentinels) {
        s = CCRun{};
        s.start = static_cast<int16_t>(CC_STRIP_SENTINEL - 65536);
        s.end = s.start;
    }
    return IPS_OK;
}

IPErrorCode ccStateRelease(IPWState* st, CCStripState* block) {
    if (!block) return IPS_OK;
    ipPoolDestroy(st, &block->componentPool);
    ipPoolDestroy(st, &block->runPool);
    return IPS_OK;
}
