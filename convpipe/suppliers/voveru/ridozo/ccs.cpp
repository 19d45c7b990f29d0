// Component records of 1-bit rasters: the page-analysis name of the listing, building one
// record from the finder's runs, freeing, painting, erasing and interpolating records back
// into rasters, and their row extents. The listing and the freeing of whole lists are in
// pageops.cpp; the run work is the component kernels' (ipconncomp.h), here bounded by the
// target's framed area so a record placed past it is refused before anything is written.
#include "pixr_pageops.h"

#include "ipshared/i_utils.h"

#include <cstring>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::state_calloc;
using convpipe::ip::state_free;
using convpipe::ip::state_malloc;

constexpr const char* module = "ccs";
constexpr int32_t frame = 32;

// A record and its run pairs share one block, so a single state_free releases both. The count must
// not be negative, since the cast to size_t would turn it into a huge number.
std::size_t record_bytes(int32_t runs) {
    return sizeof(CCListRecord) + sizeof(CCRunPair) * static_cast<std::size_t>(runs);
}

// Writes a record's shifted runs into the framed area of a checked raster.
IPErrorCode apply(IPWState* st, const CCListRecord* rec, int32_t dx, int32_t dy, Pixr* raster,
                  int how) {
    if (!rec) return IPW_NULL_POINTER;
    // how is 1 to paint, 0 to erase and 2 to interpolate. Only 2 works on 8-bit pixels, so the
    // depth demanded of the raster follows from it.
    const int32_t depth = how == 2 ? PIXR_DEPTH_8 : PIXR_DEPTH_1;
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, depth, PIXR_CHANNELS_1,
                                            PIXR_FRAME_32))
        return rc;
    const PixrBody& b = raster->u.body;
    // The frame adds 32 pixels on each side: a width of 100 gives 164 columns. The sums are made
    // in 64 bits so that a width near INT32_MAX reaches the range check below instead of
    // overflowing.
    const int64_t columns = int64_t{b.width} + 2 * frame, rows = int64_t{b.height} + 2 * frame;
    // Last row the record covers, before dy is applied: y 10 with height 5 gives 14.
    const int64_t bottom = int64_t{rec->y} + rec->height - 1;
    if (columns > INT32_MAX || rows > INT32_MAX || bottom > INT32_MAX || bottom < INT32_MIN)
        return IPS_BAD_PARAMETER;
    const auto cols32 = static_cast<int32_t>(columns), rows32 = static_cast<int32_t>(rows);
    if (how == 2)
        return ccFillRunPairsInterpolated8(st, b.framedOrigin, b.stride, cols32, rows32, dx, dy,
                                           static_cast<int32_t>(bottom), rec->runCount, rec->runs);
    return ccPaintRunPairs(st, reinterpret_cast<uint32_t*>(b.framedOrigin), b.stride, cols32,
                           rows32, dx, dy, static_cast<int32_t>(bottom), rec->runCount, rec->runs,
                           how);
}

// Reduces a record to its row extents. With *out null a new record is allocated; otherwise the
// record in *out is overwritten, and it may be rec itself.
IPErrorCode row_extent(IPWState* st, const CCListRecord* rec, CCListRecord** out) {
    if (!rec || !out) return IPW_NULL_POINTER;
    int32_t rows = 0;
    // The rows are counted first because the count sizes the new record, or tells whether the
    // given one has room.
    if (const IPErrorCode rc = ccRunPairRows(st, rec->runCount, rec->runs, &rows)) return rc;
    CCListRecord* target = *out;
    CCListRecord* made = nullptr;
    if (!target) {
        made = static_cast<CCListRecord*>(state_malloc(st, AllocSet::general, record_bytes(rows)));
        if (!made) return IPS_NO_MEMORY;
        target = made;
    } else if (target->runCount < rows) {
        // A record is sized for its own runs: fewer than the rows would overflow it.
        return IPS_BAD_PARAMETER;
    }
    // In place on the record itself is sound: the row being written never passes the run
    // being read, and a run is rewritten only after its successor's row test has read it.
    int32_t n = 0;
    if (const IPErrorCode rc = ccRowExtentPairs(st, rec->runCount, rec->runs, target->runs, &n)) {
        // made is null when the caller supplied the record, so only a block allocated here is
        // given back, and *out still holds what it held on entry.
        state_free(st, AllocSet::general, made);
        return rc;
    }
    // state_malloc does not clear the block, and pixrComponentsRowExtent relies on a null next to
    // append to. A list member rewritten in place is cut off from its successors here, so keep its
    // next beforehand.
    target->next = nullptr;
    // Set only after the kernel has read rec->runCount, which is the same field when working in
    // place. The smaller count is also all the room a later reuse of this record will see.
    target->runCount = n;
    target->x = rec->x, target->y = rec->y, target->width = rec->width, target->height = rec->height;
    *out = target;
    return IPS_OK;
}

}  // namespace

extern "C" {

// *list is overwritten without being freed, so it must not hold the only pointer to a list still
// in use.
IPErrorCode pixrFilterComponents(IPWState* state, Pixr* raster, int32_t minWidth,
                                 int32_t minHeight, int32_t connectivity, CCListRecord** list) {
    if (!list) return IPW_FAIL_IN(state, module, IPW_NULL_POINTER);
    *list = nullptr;
    if (const IPErrorCode rc =
            pixrGetComponents(state, raster, minWidth, minHeight, connectivity, list))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

// Frees this one record and does not follow next, so unlink it from its list first. The pointer is
// cleared, which makes a second call do nothing.
IPErrorCode pixrFreeComponent(IPWState* state, CCListRecord** record) {
    if (!record) return IPS_OK;
    if (state && *record) state_free(state, AllocSet::general, *record);
    *record = nullptr;
    return IPS_OK;
}

// Copies the finder's linked runs into the record's own array, so the record does not depend on
// them afterwards. *record must be null on entry, which keeps an existing record from being lost.
IPErrorCode pixrNewComponentRecord(IPWState* state, const CCRun* runs, int32_t x, int32_t y,
                                   int32_t width, int32_t height, int32_t runCount,
                                   CCListRecord** record) {
    if (!record) return IPW_FAIL_IN(state, module, IPW_NULL_POINTER);
    if (*record) return IPW_FAIL_IN(state, module, IPW_EXPECTED_NULL);
    if (runCount < 0) return IPW_FAIL_IN(state, module, IPS_BAD_PARAMETER);
    auto* rec = static_cast<CCListRecord*>(state_calloc(state, AllocSet::general, 1, record_bytes(runCount)));
    if (!rec) return IPW_FAIL_IN(state, module, IPS_NO_MEMORY);
    int32_t n = 0;
    // Stops at the end of the list or at runCount, whichever comes first; the second bound keeps
    // the writes inside the block.
    for (const CCRun* r = runs; r && n < runCount; r = r->next, ++n)
        rec->runs[n] = CCRunPair{r->start, r->end};
    // Stores the runs really copied: a runCount of 5 with a list of 3 gives 3, so the two zeroed
    // pairs left over are not taken for runs.
    rec->runCount = n;
    rec->x = x, rec->y = y, rec->width = width, rec->height = height;
    *record = rec;
    return IPS_OK;
}

// Component callback with the same signature as pixrWeighBlankComponent; clientData is the address
// of a list head, which must be null or a valid list before the first call.
int pixrCollectComponent(IPWState* state, void* clientData, int32_t x, int32_t y, int32_t width,
                         int32_t height, int64_t, int32_t runCount, const CCRun* runs) {
    auto* head = static_cast<CCListRecord**>(clientData);
    CCListRecord* rec = nullptr;
    if (const IPErrorCode rc =
            pixrNewComponentRecord(state, runs, x, y, width, height, runCount, &rec))
        return rc;
    // Prepending needs no walk to the tail, but leaves the list in the reverse of the order in
    // which components were reported.
    rec->next = *head;
    *head = rec;
    return 0;
}

IPErrorCode pixrPaintComponent(IPWState* state, const CCListRecord* record, int32_t dx,
                               int32_t dy, Pixr* raster) {
    if (const IPErrorCode rc = apply(state, record, dx, dy, raster, 1))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

IPErrorCode pixrEraseComponent(IPWState* state, const CCListRecord* record, int32_t dx,
                               int32_t dy, Pixr* raster) {
    if (const IPErrorCode rc = apply(state, record, dx, dy, raster, 0))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

IPErrorCode pixrInterpolateComponent8(IPWState* state, const CCListRecord* record, int32_t dx,
                                      int32_t dy, Pixr* raster) {
    if (const IPErrorCode rc = apply(state, record, dx, dy, raster, 2))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

// A mode of 1 paints and every other value erases. The first failure ends the loop, and records
// already applied stay in the raster. An empty list succeeds without the raster being checked.
IPErrorCode pixrPaintComponents(IPWState* state, const CCListRecord* list, int32_t dx,
                                int32_t dy, int32_t mode, Pixr* raster) {
    for (const CCListRecord* r = list; r; r = r->next)
        if (const IPErrorCode rc = apply(state, r, dx, dy, raster, mode == 1 ? 1 : 0))
            return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

IPErrorCode pixrInterpolateComponents8(IPWState* state, const CCListRecord* list, int32_t dx,
                                       int32_t dy, Pixr* raster) {
    for (const CCListRecord* r = list; r; r = r->next)
        if (const IPErrorCode rc = apply(state, r, dx, dy, raster, 2))
            return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

IPErrorCode pixrComponentRowExtent(IPWState* state, const CCListRecord* record,
                                   CCListRecord** out) {
    if (const IPErrorCode rc = row_extent(state, record, out)) return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

// Builds a second list in the order of the first and leaves the source records unchanged.
IPErrorCode pixrComponentsRowExtent(IPWState* state, const CCListRecord* list,
                                    CCListRecord** out) {
    if (!out) return IPW_FAIL_IN(state, module, IPW_NULL_POINTER);
    if (*out) return IPW_FAIL_IN(state, module, IPW_EXPECTED_NULL);
    CCListRecord* head = nullptr;
    // tail always addresses the null link at the end of the new list, so row_extent allocates a
    // record there and links it in one step.
    CCListRecord** tail = &head;
    for (const CCListRecord* r = list; r; r = r->next) {
        if (const IPErrorCode rc = row_extent(state, r, tail)) {
            // A failed row_extent leaves *tail null, so the partial list is properly ended and can
            // be freed whole; *out stays null.
            pixrFreeComponents(state, &head);
            return IPW_FAIL_IN(state, module, rc);
        }
        tail = &(*tail)->next;
    }
    *out = head;
    return IPS_OK;
}

}  // extern "C"
