// pixrComponentBoxes and pixrComponentBoxes4: the boxes of the components of a 1-bit
// raster as a Rect list, built by the walker's box callback (fill6).
#include "pixr_components.h"

#include "pixr_logic.h"

#include "ipshared/i_utils.h"

#include <cstdint>

namespace {

// Both entries call boxes, with conn 1 for pixrComponentBoxes and 0 for pixrComponentBoxes4, and
// report its errors under this module's name. The walker calls pixrAddComponentBox for the
// components it reports, and that callback builds the list through the pointer passed as client
// data.
constexpr const char* module = "fill2";
constexpr int32_t frame = 32;

IPErrorCode boxes(IPWState* st, Pixr* raster, int32_t min_w, int32_t min_h, int32_t conn,
                  Rect** head) {
    if (!head) return IPW_NULL_POINTER;
    // A list the caller still holds would be lost.
    if (*head) return IPW_EXPECTED_NULL;
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return rc;
    Pixr* c = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, raster, &c)) return rc;
    // An empty raster succeeds with *head still null, so a null list does not mean failure.
    if (conn == 0) {
        int32_t empty = 0;
        if (const IPErrorCode rc = pixrIsEmpty(st, c, &empty)) return rc;
        if (empty) return IPS_OK;
    }
    const PixrBody& b = c->u.body;
    Rect* list = nullptr;
    // The scan starts at the frame's corner, and the two frame arguments say where the image
    // begins. The list grows in a local, so *head is written only on success.
    const IPErrorCode rc = ccFindBoxes(st, reinterpret_cast<const uint32_t*>(b.framedOrigin),
                                       b.stride, frame, frame, b.width, b.height, min_w, min_h,
                                       conn, &list, pixrAddComponentBox, nullptr);
    // Nodes added before the failure are still in the local list and must be freed here.
    if (rc) {
        rectListDestroy(st, &list);
        return rc;
    }
    *head = list;
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrComponentBoxes(IPWState* st, Pixr* raster, int32_t minWidth, int32_t minHeight,
                               Rect** head) {
    if (const IPErrorCode rc = boxes(st, raster, minWidth, minHeight, 1, head))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrComponentBoxes4(IPWState* st, Pixr* raster, int32_t minWidth, int32_t minHeight,
                                Rect** head) {
    if (const IPErrorCode rc = boxes(st, raster, minWidth, minHeight, 0, head))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

}  // extern "C"
