// pixrAddComponentBox: the walker callback that prepends one box node per component.
#include "pixr_components.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <cstdint>

namespace {
// Stores each reported component as a Rect in image coordinates, taking off the 32-pixel frame.
// Prepending leaves the list in reverse order of the reports.
constexpr const char* module = "fill6";
constexpr int32_t frame = 32;
}  // namespace

extern "C" int pixrAddComponentBox(IPWState* st, void* head, int32_t x, int32_t y, int32_t width,
                                   int32_t height, int64_t pixels, int32_t runCount,
                                   int32_t seedX, int32_t seedY) {
    auto** list = static_cast<Rect**>(head);
    Rect* node = nullptr;
    if (const IPErrorCode rc = rectCreate(st, x - frame, y - frame, width, height, &node))
        return IPW_FAIL_IN(st, module, rc);
    // The count is capped to fit the field: 3000000000 pixels are stored as 2147483647.
    node->reserved[0] = static_cast<int32_t>(std::min<int64_t>(pixels, INT32_MAX));
    node->reserved[1] = runCount;
    node->reserved[2] = seedX - frame;
    node->reserved[3] = seedY - frame;
    // The old head must be linked both ways before *list moves to the new node.
    node->next = *list;
    if (*list) (*list)->prev = node;
    *list = node;
    return 0;
}
