// Banded error diffusion: the grey band calls pixrFloydDitherBegin, pixrFloydDitherBand,
// pixrFloydDitherRow and pixrFloydDitherEnd over a FloydState, and the colour ones,
// pixrCFloydBeginCube, pixrCFloydBeginMap, pixrCFloydBandCube, pixrCFloydBandMap, pixrCFloydEndCube
// and pixrCFloydEndMap over a CFloydBand.
//
// The state's row buffer carries the working values of the next row from call to call, so a strip
// pipeline can dither a page band by band with the result of one call over the page. Every call
// checks that its rows lie inside both rasters: the kernels read the source row after the last one
// diffused and write whole destination words.
#include "ipcfloyd.h"
#include "ipfloyddiff.h"
#include "ipheap.h"
#include "pixr_cfloyd.h"
#include "pixr_floyd.h"

#include "ipshared/i_utils.h"

#include <cstdint>

namespace {

using namespace convpipe::ip;

// Dithers a page in strips, with a state object that lives across calls. A begin call validates
// its input, allocates the state and hands it to the caller; the band and row calls then advance
// it, and an end call frees it. Grey and colour run through separate helpers, grey_band and
// colour_band, which check the geometry against the width and band height stored at the start
// before a kernel sees a pointer. Positions in the public calls leave out the 32-pixel frame.
constexpr const char* module_name = "pipeline/suppliers/voveru/ridozo/src/floyd4";
#define FLOYD4_FAIL(st, code) IPW_FAIL_IN((st), module_name, (code))

// Accepts either grey depth; grey_band then insists on the one the state was made for.
IPErrorCode validate_grey(IPWState* st, const Pixr* grey) {
    return pixrValidate(st, grey, PIXR_BYTE_ORDER_0, PIXR_DEPTH_4 | PIXR_DEPTH_8, PIXR_CHANNELS_1,
                        PIXR_FRAME_32);
}

// [first, first + count) inside [0, size).
bool span_inside(std::int64_t first, std::int64_t count, std::int64_t size) {
    // The sum is taken in 64 bits, so a position near the int32 limit cannot wrap round and pass.
    // For size 100, first 90 with count 10 fits, 91 with 10 does not, and a count of 0 is refused.
    return first >= 0 && count >= 1 && first + count <= size;
}

// Shared by the band and row calls, which differ in how many rows they check and which kernel they
// run. Rows left over at the foot of a page need the row call: with callsPerBand 16 and 100 rows,
// six bands cover 96 and a seventh would be refused, so rows 96 to 99 go one by one.
IPErrorCode grey_band(IPWState* st, std::int32_t dest_row, Pixr* grey, std::int32_t x,
                      std::int32_t y, FloydState* floyd, Pixr* dest, bool one_row) {
    if (!grey || !floyd || !dest) return FLOYD4_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = validate_grey(st, grey)) return FLOYD4_FAIL(st, rc);
    if (const IPErrorCode rc =
            pixrValidate(st, dest, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_CHANNELS_1, PIXR_FRAME_32))
        return FLOYD4_FAIL(st, rc);
    const PixrBody& g = grey->u.body;
    const PixrBody& d = dest->u.body;
    const std::int64_t rows = one_row ? 1 : floyd->callsPerBand;
    // The state was sized and initialised for one depth and width, so another depth cannot be fed
    // to it. The destination needs the full width because output has no column offset. A band may
    // end on the last image row; the row the kernel reads after it then lies in the bottom frame.
    if (floyd->inputDepth != g.depth || !span_inside(x, floyd->width, g.width) ||
        !span_inside(y, rows, g.height) || !span_inside(dest_row, rows, d.height) ||
        d.width < floyd->width)
        return FLOYD4_FAIL(st, IPS_BAD_PARAMETER);
    // The 32 frame rows are not added to this pointer, whereas colour_band adds them to its own.
    // The source position below does include the frame.
    unsigned char* dst = d.framedOrigin + std::intptr_t{dest_row} * d.stride;
    const IPErrorCode rc = one_row ? ipFloydDiffuseRow(st, g.framedOrigin, g.stride, x + 32, y + 32,
                                                       dst, d.stride, floyd)
                                   : ipFloydDiffuseBand(st, g.framedOrigin, g.stride, x + 32,
                                                        y + 32, dst, d.stride, floyd);
    if (rc != IPS_OK) return FLOYD4_FAIL(st, rc);
    return IPS_OK;
}

// A band record with its heap header and context, freed together unless released.
struct NewBand {
    IPWState* st;
    state_ptr<CFloydBand> band;
    state_ptr<IPHeap> heap;
    state_ptr<CFloydContext> context;
    // A constructor cannot return a code, so a failed band allocation shows up only when
    // allocate() tests the pointer.
    explicit NewBand(IPWState* s)
        : st(s),
          band(state_alloc_zeroed<CFloydBand>(s, AllocSet::general)),
          heap(nullptr, StateFree{s, AllocSet::general}),
          context(nullptr, StateFree{s, AllocSet::general}) {}
    // Has to succeed before the create call fills the context, and release() comes only after
    // that. Sizes are asked for at run time instead of taken from sizeof. An early return leaves
    // what was already obtained to the members' destructors.
    IPErrorCode allocate() {
        if (!band) return IPS_NO_MEMORY;
        std::size_t heap_size = 0, context_size = 0;
        IPErrorCode rc = ipHeapHeaderSize(st, &heap_size);
        if (rc == IPS_OK) rc = ipCFloydQuery(st, &context_size);
        if (rc != IPS_OK) return rc;
        heap.reset(static_cast<IPHeap*>(state_calloc(st, AllocSet::general, 1, heap_size)));
        if (!heap) return IPS_NO_MEMORY;
        context.reset(
            static_cast<CFloydContext*>(state_calloc(st, AllocSet::general, 1, context_size)));
        if (!context) return IPS_NO_MEMORY;
        // The heap header is set up last, once all three blocks exist, and must be ready before a
        // create call receives it.
        return ipHeapInit(st, heap.get());
    }
    // Hands the record, with its context and the context's heap, to the caller.
    CFloydBand* release(std::int32_t width, std::int32_t band_height) {
        band->width = width;
        band->bandHeight = band_height;
        // Read while the context pointer is still held here; after the release on the next line it
        // would be null.
        band->entries = context->entries;
        band->context = context.release();
        (void)heap.release();  // the context holds it from here on
        return band.release();
    }
};

// Shared by the cube and map calls, with map choosing between them. It takes exactly bandHeight
// rows each time and has no single-row form: with a band height of 16 on a 100-row raster, y = 84
// is the last position accepted.
IPErrorCode colour_band(IPWState* st, std::int32_t dest_row, Pixr* rgb, std::int32_t x,
                        std::int32_t y, CFloydBand* band, Pixr* dest, bool map) {
    // The context is tested as well as the record, because the depth and mode are read from it
    // below.
    if (!rgb || !band || !dest || !band->context) return FLOYD4_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc =
            pixrValidate(st, rgb, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8, PIXR_CHANNELS_3, PIXR_FRAME_32))
        return FLOYD4_FAIL(st, rc);
    const CFloydContext& ctx = *band->context;
    // A 4-bit map writes nibbles: it takes a 4-bit destination and addresses it as one.
    const std::int32_t dest_depth = map && ctx.depth == 4 ? PIXR_DEPTH_4 : PIXR_DEPTH_8;
    if (const IPErrorCode rc =
            pixrValidate(st, dest, PIXR_BYTE_ORDER_0, dest_depth, PIXR_CHANNELS_1, PIXR_FRAME_32))
        return FLOYD4_FAIL(st, rc);
    const PixrBody* ch[3] = {};
    for (int c = 0; c < 3; ++c) {
        Pixr* p = nullptr;
        if (const IPErrorCode rc = pixrGetChannel(st, rgb, c, &p)) return FLOYD4_FAIL(st, rc);
        ch[c] = &p->u.body;
    }
    const PixrBody& s = *ch[0];
    const PixrBody& d = dest->u.body;
    const std::int64_t rows = band->bandHeight;
    // Mode 1 marks a cube context and mode 2 a map context, so a band begun one way cannot be
    // driven the other way. The strides must agree because the kernels take a single stride for
    // all three channels.
    if (ctx.mode != (map ? 2 : 1) || ch[1]->stride != s.stride || ch[2]->stride != s.stride ||
        !span_inside(x, band->width, s.width) || !span_inside(y, rows, s.height) ||
        !span_inside(dest_row, rows, d.height) || d.width < band->width)
        return FLOYD4_FAIL(st, IPS_BAD_PARAMETER);
    // Points at the first real row of the band, past the 32 frame rows, but still at the left edge
    // of the frame. The sum is formed in pointer width before it is multiplied by the stride.
    unsigned char* first = d.framedOrigin + (std::intptr_t{32} + dest_row) * d.stride;
    // Narrowing loses nothing here, since both values were just checked against the raster's size.
    const auto width = static_cast<std::int32_t>(band->width);
    const auto n = static_cast<std::int32_t>(rows);
    const IPErrorCode rc =
        map ? ipCFloydDitherBandMap(st, band->context, ch[0]->framedOrigin, ch[1]->framedOrigin,
                                    ch[2]->framedOrigin, s.stride, first, d.stride, x + 32, y + 32,
                                    width, n)
            : ipCFloydDitherBandCube(st, band->context, ch[0]->framedOrigin, ch[1]->framedOrigin,
                                     ch[2]->framedOrigin, s.stride, first, d.stride, x + 32, y + 32,
                                     width, n);
    if (rc != IPS_OK) return FLOYD4_FAIL(st, rc);
    return IPS_OK;
}

// Takes the band apart from the inside out: the tables, the heap header, the context and last the
// record. The context has to outlive the first two steps because the heap is reached through it.
// Calling it again is harmless, since the pointer is cleared and a null band counts as success.
IPErrorCode colour_end(IPWState* st, CFloydBand** band) {
    if (!band) return FLOYD4_FAIL(st, IPW_NULL_POINTER);
    CFloydBand* b = *band;
    if (!b) return IPS_OK;
    if (CFloydContext* ctx = b->context) {
        IPHeap* heap = nullptr;
        if (ipCFloydGetResult(st, ctx, &heap) == IPS_OK && heap) {
            (void)ipCFloydFreeCube(st, ctx);  // a map's tables go the same way
            state_free(st, AllocSet::general, heap);
        }
        state_free(st, AllocSet::general, ctx);
    }
    state_free(st, AllocSet::general, b);
    *band = nullptr;
    return IPS_OK;
}

}  // namespace

extern "C" {

// Makes the state in one zeroed block whose size depends on the depth, the source stride and the
// width. *out is written only on success; on failure it keeps its former value, unlike in the
// colour begins, which clear it.
IPErrorCode pixrFloydDitherBegin(IPWState* state, Pixr* grey, int32_t x, int32_t y, int32_t width,
                                 const uint8_t* tone, const int32_t* bandHeight, FloydState** out) {
    if (!grey || !tone || !bandHeight || !out) return FLOYD4_FAIL(state, IPW_NULL_POINTER);
    if (const IPErrorCode rc = validate_grey(state, grey)) return FLOYD4_FAIL(state, rc);
    const PixrBody& g = grey->u.body;
    // Only the first row is checked here, because the init call is given that row's position. Each
    // later call checks its own rows.
    if (!span_inside(x, width, g.width) || !span_inside(y, 1, g.height) || *bandHeight < 1)
        return FLOYD4_FAIL(state, IPS_BAD_PARAMETER);
    const bool four = g.depth == 4;
    std::size_t size = 0;
    if (const IPErrorCode rc = four ? ipFloydStateSize4(state, g.stride, width, &size)
                                    : ipFloydStateSize8(state, g.stride, width, &size))
        return FLOYD4_FAIL(state, rc);
    state_ptr<FloydState> floyd(
        static_cast<FloydState*>(state_calloc(state, AllocSet::general, 1, size)),
        StateFree{state, AllocSet::general});
    if (!floyd) return FLOYD4_FAIL(state, IPS_NO_MEMORY);
    const IPErrorCode rc = four ? ipFloydInit4(state, g.framedOrigin, g.stride, x + 32, y + 32,
                                               width, tone, *bandHeight, floyd.get(), size)
                                : ipFloydInit8(state, g.framedOrigin, g.stride, x + 32, y + 32,
                                               width, tone, *bandHeight, floyd.get(), size);
    if (rc != IPS_OK) return FLOYD4_FAIL(state, rc);
    *out = floyd.release();
    return IPS_OK;
}

IPErrorCode pixrFloydDitherBand(IPWState* state, int32_t destRow, Pixr* grey, int32_t x, int32_t y,
                                FloydState* floyd, Pixr* dest) {
    return grey_band(state, destRow, grey, x, y, floyd, dest, false);
}

IPErrorCode pixrFloydDitherRow(IPWState* state, int32_t destRow, Pixr* grey, int32_t x, int32_t y,
                               FloydState* floyd, Pixr* dest) {
    return grey_band(state, destRow, grey, x, y, floyd, dest, true);
}

// A null raster or state is refused before anything is freed, so after that error the state still
// belongs to the caller. The two unnamed parameters are ignored.
IPErrorCode pixrFloydDitherEnd(IPWState* state, int32_t, int32_t, FloydState** floyd,
                               Pixr* raster) {
    if (!raster || !floyd || !*floyd) return FLOYD4_FAIL(state, IPW_NULL_POINTER);
    void* origin = nullptr;
    int32_t stride = 0;
    IPErrorCode rc = pixrGetFrameOrigin(state, raster, &origin);
    if (rc == IPS_OK) rc = pixrGetStride(state, raster, &stride);
    // The flush runs only if the origin and stride were obtained, but the state is freed either
    // way and the first error is reported afterwards.
    if (rc == IPS_OK) rc = ipFloydFlush(state, origin, stride, *floyd);
    // The state goes whatever the hook said: nothing is left to flush.
    state_free(state, AllocSet::general, *floyd);
    *floyd = nullptr;
    if (rc != IPS_OK) return FLOYD4_FAIL(state, rc);
    return IPS_OK;
}

IPErrorCode pixrCFloydBeginCube(IPWState* state, const uint8_t* red, const uint8_t* green,
                                const uint8_t* blue, int32_t a, int32_t b, int32_t c,
                                int32_t offset, int32_t width, const int32_t* bandHeight,
                                CFloydBand** out) {
    if (!red || !green || !blue || !bandHeight || !out) return FLOYD4_FAIL(state, IPW_NULL_POINTER);
    // Only the low byte of each count enters the product, so a count of 256 gives 0 cells and is
    // refused; the create call gets the values unmasked. The cells and the offset must fit 256
    // output values: 6 x 6 x 6 = 216 leaves room for an offset of up to 40.
    const int cells = (a & 0xFF) * (b & 0xFF) * (c & 0xFF);
    if (cells < 1 || offset < 0 || cells + offset > 256 || width < 1 || *bandHeight < 1)
        return FLOYD4_FAIL(state, IPS_BAD_PARAMETER);
    *out = nullptr;
    // From here on an early return frees the partly built band through this object.
    NewBand made(state);
    IPErrorCode rc = made.allocate();
    if (rc == IPS_OK)
        rc = ipCFloydCreateCube(state, red, green, blue, a, b, c, offset, width, made.heap.get(),
                                made.context.get());
    if (rc != IPS_OK) return FLOYD4_FAIL(state, rc);
    *out = made.release(width, *bandHeight);
    return IPS_OK;
}

IPErrorCode pixrCFloydBeginMap(IPWState* state, const uint8_t* red, const uint8_t* green,
                               const uint8_t* blue, const PixrColormap* colormap,
                               const uint8_t* inverseMap, int32_t offset, int32_t width,
                               const int32_t* bandHeight, int32_t depth, CFloydBand** out) {
    if (!red || !green || !blue || !colormap || !inverseMap || !bandHeight || !out ||
        (colormap->count > 0 && !colormap->entries))
        return FLOYD4_FAIL(state, IPW_NULL_POINTER);
    // The number of values a pixel of this depth can hold: 16 for depth 4, so offset 6 with 10
    // colours fits and with 11 does not. For depths outside 0 to 30 the shift is avoided and this
    // test sets no limit.
    const std::int64_t levels = depth >= 0 && depth < 31 ? std::int64_t{1} << depth : INT64_MAX;
    if (levels < std::int64_t{offset} + colormap->count || offset < 0 || width < 1 ||
        *bandHeight < 1)
        return FLOYD4_FAIL(state, IPS_BAD_PARAMETER);
    *out = nullptr;
    NewBand made(state);
    IPErrorCode rc = made.allocate();
    // Stands in for the entries of an empty colormap, which may be null when count is 0, so the
    // create call gets a valid pointer. Being static, it also stays valid after the return.
    static const uint32_t no_entries[1] = {0};
    if (rc == IPS_OK)
        rc = ipCFloydCreateMap(
            state, red, green, blue, colormap->entries ? colormap->entries : no_entries,
            colormap->count, inverseMap, offset, width, depth, made.heap.get(), made.context.get());
    if (rc != IPS_OK) return FLOYD4_FAIL(state, rc);
    *out = made.release(width, *bandHeight);
    return IPS_OK;
}

IPErrorCode pixrCFloydBandCube(IPWState* state, int32_t destRow, Pixr* rgb, int32_t x, int32_t y,
                               CFloydBand* band, Pixr* dest) {
    return colour_band(state, destRow, rgb, x, y, band, dest, false);
}

IPErrorCode pixrCFloydBandMap(IPWState* state, int32_t destRow, Pixr* rgb, int32_t x, int32_t y,
                              CFloydBand* band, Pixr* dest) {
    return colour_band(state, destRow, rgb, x, y, band, dest, true);
}

IPErrorCode pixrCFloydEndCube(IPWState* state, CFloydBand** band) {
    return colour_end(state, band);
}

IPErrorCode pixrCFloydEndMap(IPWState* state, CFloydBand** band) { return colour_end(state, band); }

}  // extern "C"
