// The pixel raster's life cycle: layout forms for callers, pixel buffers, creation in all
// its variants, colormaps, rasters that share a buffer in a ring, destruction and
// realignment.
#include "pixr.h"

#include "ipshared/i_utils.h"
#include "ip_frames.h"
#include "ip_rasterop.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace convpipe::ip {
namespace {

bool valid_frame(int32_t f) { return f == 0 || f == 32; }
bool valid_depth(int32_t d) { return d == 1 || d == 2 || d == 4 || d == 8 || d == 16 || d == 32; }
bool valid_model(int32_t m) { return m >= 1 && m <= 7; }

// A raster that shares its buffer with no other is a ring of one, linked to itself. Insertion and
// removal rely on these links being set. They point into the record, so a PixrBody cannot be moved
// or copied bytewise and keep a valid ring.
void make_own_ring(PixrBody& b) { b.ringPrev = b.ringNext = &b; }

IPErrorCode copy_colormap(IPWState* st, const PixrColormap* from, PixrColormap** to) {
    // No source colormap counts as success and leaves *to untouched, so the caller has to set it
    // to null beforehand, as fill_single does.
    if (!from) return 0;
    PixrColormap* cm = nullptr;
    const IPErrorCode rc = pixrCreateColormap(st, from->count, &cm);
    if (rc != 0) return IPW_FAIL(st, rc);
    // pixrCreateColormap has set mapWord to its default of 1, so the source's value is carried
    // over afterwards.
    cm->mapWord = from->mapWord;
    if (from->count) std::memcpy(cm->entries, from->entries, sizeof(uint32_t) * from->count);
    *to = cm;
    return 0;
}

// Fills a single-raster record over a buffer; the colormap is copied.
IPErrorCode fill_single(IPWState* st, Pixr& r, int32_t w, int32_t h, int32_t d, int32_t xr,
                        int32_t yr, int32_t f, int32_t model, const PixrColormap* cm,
                        void* buffer) {
    int32_t stride = 0;
    intptr_t size = 0, offset = 0;
    IPErrorCode rc = pixrComputeStride(st, w, h, d, f, &stride, &size);
    // The offset depends on the actual buffer address as well as on the geometry, so it cannot be
    // reused when the block moves; pixrRealignBuffer deals with that case.
    if (rc == 0) rc = pixrComputeAlignOffset(st, buffer, stride, d, f, &offset);
    if (rc != 0) return IPW_FAIL(st, rc);
    PixrColormap* own = nullptr;
    // Copying the colormap is the last step that can fail, and the record is not written until it
    // has succeeded. A failure therefore leaves r unchanged and needs no cleanup here.
    rc = copy_colormap(st, cm, &own);
    if (rc != 0) return IPW_FAIL(st, rc);
    r.channelCount = 1;
    PixrBody& b = r.u.body;
    // Resets the fields not set below, which matters when the caller's record is being reused.
    b = PixrBody{};
    b.width = w;
    b.height = h;
    b.depth = d;
    b.stride = stride;
    b.frame = f;
    b.xResolution = xr;
    b.yResolution = yr;
    b.colorModel = model;
    b.colormap = own;
    b.buffer = buffer;
    // A buffer handed in is taken to be the size its geometry needs, as allocated here.
    b.bufferBytes = static_cast<int32_t>(size);
    b.framedOrigin = static_cast<unsigned char*>(buffer) + offset;
    make_own_ring(b);
    return 0;
}

// Frees the first n buffers of the array. The caller passes the number already allocated, so
// untouched slots are not visited.
void free_buffers(IPWState* st, void** buffers, int32_t n) {
    for (int32_t i = 0; i < n; ++i) state_free(st, AllocSet::pixels, buffers[i]);
}

// Clears the frame and, with zeroFill, the word holding every row's last image pixel.
IPErrorCode clear_frame_of(IPWState* st, Pixr* r) {
    const int32_t n = r->channelCount;
    for (int32_t i = 0; i < (n == 1 ? 1 : n); ++i) {
        PixrBody& b = n == 1 ? r->u.body : r->u.channels[i]->u.body;
        const int32_t fw = b.width + 2 * b.frame, fh = b.height + 2 * b.frame;
        if (b.frame == 32) ipClearFrame(st, b.framedOrigin, fw, fh, b.stride, b.depth);
        if (st && st->zeroFill && b.width > 0 && b.height > 0) {
            // Byte position, within a framed row, of the 32-bit word with the last image pixel.
            // For width 100, depth 1 and frame 32 this is 32 / 8 + 4 * (99 / 32) = 4 + 12 = 16.
            const int64_t x = int64_t{b.frame} * b.depth / 8 +
                              4 * ((int64_t{b.width} - 1) * b.depth / 32);
            // The raster is addressed here as 8-bit pixels, with the stride as its width, so the
            // rectangle is 4 bytes wide at byte x whatever the real depth. It starts at row
            // b.frame and covers the image rows only.
            const IPErrorCode rc = ipRasterOp(
                st, b.framedOrigin, static_cast<int32_t>(int64_t{b.stride}), fh, 0, 0,
                static_cast<int32_t>(x), b.frame, 4, b.height, 8, b.stride,
                RASTEROP_CLEAR | RASTEROP_NOCLIP, nullptr, 0, 0, 0, 0, 0, 0, 0, 0);
            if (rc != 0) return IPW_FAIL(st, rc);
        }
    }
    return 0;
}

// Allocates one buffer per channel, builds the records over them and, in mode 0, clears the
// frames. Modes are those of pixrAllocBuffer: 1 zeroes the whole buffer, 0 leaves image pixels
// unset unless zeroFill is on. *raster is written once everything has succeeded.
IPErrorCode create_new(IPWState* st, int32_t w, int32_t h, int32_t d, int32_t xr, int32_t yr,
                       int32_t f, int32_t count, int32_t model, const PixrColormap* cm,
                       int32_t mode, Pixr** raster) {
    if (!raster) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (!valid_frame(f) || !valid_depth(d) || count < 1 || count > 4)
        return IPW_FAIL(st, IPS_BAD_PARAMETER);
    void* buffers[4] = {};
    for (int32_t i = 0; i < count; ++i) {
        const IPErrorCode rc = pixrAllocBuffer(st, w, h, d, f, mode, &buffers[i]);
        if (rc != 0) {
            // Buffer i itself was not obtained, so just the i buffers before it are freed.
            free_buffers(st, buffers, i);
            return IPW_FAIL(st, rc);
        }
    }
    Pixr* made = nullptr;
    const IPErrorCode rc = pixrCreateFromBuffers(st, w, h, d, xr, yr, f, count, model, cm,
                                                 buffers, &made);
    if (rc != 0) {
        // pixrCreateFromBuffers leaves the buffers with its caller when it fails, so they are
        // freed here. A colour model outside 1 to 7 is also found at this point, after the
        // allocation.
        free_buffers(st, buffers, count);
        return IPW_FAIL(st, rc);
    }
    if (mode == 0) {
        const IPErrorCode rc2 = clear_frame_of(st, made);
        if (rc2 != 0) {
            // From here the raster owns the buffers. Destroying it frees them together with the
            // records, and calling free_buffers as well would free them twice.
            pixrDestroy(st, &made);
            return IPW_FAIL(st, rc2);
        }
    }
    *raster = made;
    return 0;
}

// Makes a raster with the layout of src but none of its pixels. Size, depth, resolution, frame,
// colour model and colormap come from one reference channel and are applied to all the new
// channels.
IPErrorCode create_like(IPWState* st, const Pixr* src, Pixr** raster, int32_t mode) {
    if (!raster) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (*raster) return IPW_FAIL(st, IPW_EXPECTED_NULL);
    IPErrorCode rc = pixrValidate(st, src, PIXR_GENERAL_BYTE_ORDERS, PIXR_GENERAL_DEPTHS,
                                  PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES);
    if (rc != 0) return IPW_FAIL(st, rc);
    // The cast is needed because pixrGetReferenceChannel takes a non-const raster; the code here
    // only reads through the result.
    Pixr* s = const_cast<Pixr*>(src);
    Pixr* ref = nullptr;
    rc = pixrGetReferenceChannel(st, s, &ref);
    if (rc != 0) return IPW_FAIL(st, rc);
    const PixrBody& b = ref->u.body;
    rc = create_new(st, b.width, b.height, b.depth, b.xResolution, b.yResolution, b.frame,
                    src->channelCount, b.colorModel, b.colormap, mode, raster);
    if (rc != 0) return IPW_FAIL(st, rc);
    return 0;
}

// Takes a single raster out of its ring; true when it was alone.
bool leave_ring(PixrBody& b) {
    // A null ringNext, as in a zeroed record that was never filled, is treated as being alone and
    // turned into a proper ring of one.
    if (!b.ringNext || b.ringNext == &b) {
        make_own_ring(b);
        return true;
    }
    // Both neighbours are joined before the raster's own links are reset. Taking B out of A, B, C
    // makes A's next C and C's previous A. The result is false, as A and C still use the buffer.
    b.ringPrev->ringNext = b.ringNext;
    b.ringNext->ringPrev = b.ringPrev;
    make_own_ring(b);
    return false;
}

// Leaves the ring first, because the answer decides about the pixels: a shared buffer survives
// until its last user is destroyed with free_buffer set. Callers that destroy the records can do
// so in any order.
void destroy_single(IPWState* st, Pixr* r, int destroy_record, int free_buffer) {
    PixrBody& b = r->u.body;
    const bool alone = leave_ring(b);
    if (alone && free_buffer && b.buffer) state_free(st, AllocSet::pixels, b.buffer);
    // The record stays with its geometry and colormap, but its pixel pointers are cleared so that
    // it no longer refers to a buffer that may be gone.
    if (!destroy_record) {
        b.buffer = nullptr;
        b.bufferBytes = 0;
        b.framedOrigin = nullptr;
        return;
    }
    pixrDestroyColormap(st, &b.colormap);
    state_free(st, AllocSet::general, r);
}

}  // namespace
}  // namespace convpipe::ip

using namespace convpipe::ip;

extern "C" {

// The stride is in bytes, and bufferSize is the amount pixrAllocBuffer requests and fill_single
// records as bufferBytes. Allocation and layout must use the same geometry to agree.
IPErrorCode pixrComputeStride(IPWState* state, int32_t width, int32_t height, int32_t depth,
                              int32_t frame, int32_t* stride, intptr_t* bufferSize) {
    if (!stride || !bufferSize) return IPW_FAIL(state, IPW_NULL_POINTER);
    const IPErrorCode rc = ipComputeStride(state, width, height, depth, frame, stride, bufferSize);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

IPErrorCode pixrComputeAlignOffset(IPWState* state, const void* bufferAddress, int32_t stride,
                                   int32_t depth, int32_t frame, intptr_t* offset) {
    if (!offset) return IPW_FAIL(state, IPW_NULL_POINTER);
    const IPErrorCode rc = ipComputeAlignOffset(state, bufferAddress, stride, depth, frame, offset);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

IPErrorCode pixrComputeImageOffset(IPWState* state, const void* bufferAddress, int32_t stride,
                                   int32_t depth, int32_t frame, intptr_t* offset) {
    if (!offset) return IPW_FAIL(state, IPW_NULL_POINTER);
    const IPErrorCode rc = ipComputeImageOffset(state, bufferAddress, stride, depth, frame, offset);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

// Obtains a pixel block for the given geometry. Mode 0 leaves it uncleared unless the state asks
// for zeroFill, mode 1 zeroes it, and mode 2 resizes the block already in *buffer. Modes 0 and 1
// demand a null *buffer so that an existing block is not lost. On failure *buffer keeps its value.
IPErrorCode pixrAllocBuffer(IPWState* state, int32_t width, int32_t height, int32_t depth,
                            int32_t frame, int32_t mode, void** buffer) {
    if (!buffer) return IPW_FAIL(state, IPW_NULL_POINTER);
    if ((mode == 0 || mode == 1) && *buffer) return IPW_FAIL(state, IPW_EXPECTED_NULL);
    if (mode == 2 && !*buffer) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (mode < 0 || mode > 2 || !valid_frame(frame) || !valid_depth(depth))
        return IPW_FAIL(state, IPS_BAD_PARAMETER);
    // A missing state is reported as lack of memory. The test must stay ahead of the allocation
    // below, which reads state->zeroFill.
    if (!state) return IPW_FAIL(state, IPS_NO_MEMORY);
    int32_t stride = 0;
    intptr_t size = 0;
    const IPErrorCode rc = pixrComputeStride(state, width, height, depth, frame, &stride, &size);
    if (rc != 0) return IPW_FAIL(state, rc);
    const auto bytes = static_cast<std::size_t>(size);
    void* block = nullptr;
    if (mode == 2) block = state_realloc(state, AllocSet::pixels, *buffer, bytes);
    else if (mode == 1 || state->zeroFill) block = state_calloc(state, AllocSet::pixels, 1, bytes);
    else block = state_malloc(state, AllocSet::pixels, bytes);
    if (!block) return IPW_FAIL(state, IPS_NO_MEMORY);
    *buffer = block;
    return 0;
}

// Builds a single-channel raster with colour model 5 and no colormap over memory the caller
// supplies. No pixels are copied. pixrDestroy would hand that memory to state_free as
// AllocSet::pixels, so a raster over memory from elsewhere has to be given up with
// pixrDestroyKeepBuffer.
IPErrorCode pixrWrapBuffer(IPWState* state, int32_t width, int32_t height, int32_t depth,
                           int32_t xRes, int32_t yRes, int32_t frame, void* buffer,
                           Pixr** raster) {
    if (!raster || !buffer) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (!valid_frame(frame) || !valid_depth(depth)) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    const bool made = *raster == nullptr;
    Pixr* r = made ? static_cast<Pixr*>(state_calloc(state, AllocSet::general, 1, sizeof(Pixr)))
                   : *raster;
    if (!r) return IPW_FAIL(state, IPS_NO_MEMORY);
    const IPErrorCode rc =
        fill_single(state, *r, width, height, depth, xRes, yRes, frame, 5, nullptr, buffer);
    if (rc != 0) {
        // A record the caller passed in is not freed on failure, just one allocated by this call.
        // The buffer stays with the caller in either case.
        if (made) state_free(state, AllocSet::general, r);
        return IPW_FAIL(state, rc);
    }
    *raster = r;
    return 0;
}

// Builds a raster over existing buffers, one per channel. A count of 1 stores the layout in the
// record itself; a larger count makes one single-channel record for each buffer, each with its own
// copy of the colormap. The raster takes over the buffers on success, while on failure they remain
// the caller's.
IPErrorCode pixrCreateFromBuffers(IPWState* state, int32_t width, int32_t height, int32_t depth,
                                  int32_t xRes, int32_t yRes, int32_t frame, int32_t count,
                                  int32_t colorModel, const PixrColormap* colormap,
                                  void** buffers, Pixr** raster) {
    if (!raster || !buffers) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (!valid_frame(frame) || !valid_depth(depth) || !valid_model(colorModel) || count < 1 ||
        count > PIXR_MAX_CHANNELS)
        return IPW_FAIL(state, IPS_BAD_PARAMETER);
    for (int32_t i = 0; i < count; ++i)
        if (!buffers[i]) return IPW_FAIL(state, IPW_NULL_POINTER);
    const bool made = *raster == nullptr;
    Pixr* r = made ? static_cast<Pixr*>(state_calloc(state, AllocSet::general, 1, sizeof(Pixr)))
                   : *raster;
    if (!r) return IPW_FAIL(state, IPS_NO_MEMORY);
    IPErrorCode rc = 0;
    if (count == 1) {
        rc = fill_single(state, *r, width, height, depth, xRes, yRes, frame, colorModel,
                         colormap, buffers[0]);
    } else {
        // The slots must be null before the loop, since the cleanup tells the channels already
        // made from the others by that.
        std::memset(static_cast<void*>(r), 0, sizeof(Pixr));
        r->channelCount = static_cast<uint16_t>(count);
        for (int32_t i = 0; i < count && rc == 0; ++i) {
            auto* ch = static_cast<Pixr*>(state_calloc(state, AllocSet::general, 1, sizeof(Pixr)));
            if (!ch) {
                rc = IPS_NO_MEMORY;
                break;
            }
            rc = fill_single(state, *ch, width, height, depth, xRes, yRes, frame, colorModel,
                             colormap, buffers[i]);
            // A channel enters the table only after it is filled. A failed one is freed directly,
            // because the cleanup below would not find it.
            if (rc != 0) state_free(state, AllocSet::general, ch);
            else r->u.channels[i] = ch;
        }
        if (rc != 0) {
            // the channels made so far go, but the caller's buffers stay the caller's
            for (int32_t i = 0; i < count; ++i)
                if (r->u.channels[i]) pixrDestroyEx(state, 1, 0, &r->u.channels[i]);
        }
    }
    if (rc != 0) {
        if (made) state_free(state, AllocSet::general, r);
        return IPW_FAIL(state, rc);
    }
    *raster = r;
    return 0;
}

// Creates one channel with colour model 5 and no colormap; mode 1 gives a buffer that is zero
// throughout, frame included.
IPErrorCode pixrCreateSimple(IPWState* state, int32_t width, int32_t height, int32_t depth,
                             int32_t xRes, int32_t yRes, int32_t frame, Pixr** raster) {
    const IPErrorCode rc =
        create_new(state, width, height, depth, xRes, yRes, frame, 1, 5, nullptr, 1, raster);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

// As pixrCreateSimple but in mode 0: the frame is cleared, while the image pixels hold arbitrary
// values unless zeroFill is on. The caller should write them before reading.
IPErrorCode pixrCreateSimpleClearFrame(IPWState* state, int32_t width, int32_t height,
                                       int32_t depth, int32_t xRes, int32_t yRes, int32_t frame,
                                       Pixr** raster) {
    const IPErrorCode rc =
        create_new(state, width, height, depth, xRes, yRes, frame, 1, 5, nullptr, 0, raster);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

IPErrorCode pixrCreate(IPWState* state, int32_t width, int32_t height, int32_t depth,
                       int32_t xRes, int32_t yRes, int32_t frame, int32_t count,
                       int32_t colorModel, const PixrColormap* colormap, Pixr** raster) {
    const IPErrorCode rc = create_new(state, width, height, depth, xRes, yRes, frame, count,
                                      colorModel, colormap, 1, raster);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

IPErrorCode pixrCreateClearFrame(IPWState* state, int32_t width, int32_t height, int32_t depth,
                                 int32_t xRes, int32_t yRes, int32_t frame, int32_t count,
                                 int32_t colorModel, const PixrColormap* colormap,
                                 Pixr** raster) {
    const IPErrorCode rc = create_new(state, width, height, depth, xRes, yRes, frame, count,
                                      colorModel, colormap, 0, raster);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

IPErrorCode pixrCreateLike(IPWState* state, const Pixr* source, Pixr** raster) {
    const IPErrorCode rc = create_like(state, source, raster, 1);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

IPErrorCode pixrCreateLikeClearFrame(IPWState* state, const Pixr* source, Pixr** raster) {
    const IPErrorCode rc = create_like(state, source, raster, 0);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

// Joins existing single-channel rasters into one. The records themselves are taken over, not
// copied, so destroying the result also destroys them and the caller must not free them
// separately.
IPErrorCode pixrCombineChannels(IPWState* state, Pixr** channels, int32_t count,
                                int32_t colorModel, Pixr** raster) {
    if (!raster || !channels) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (*raster) return IPW_FAIL(state, IPW_EXPECTED_NULL);
    // one channel would read as a single raster; more than the record holds cannot fit
    if (count < 2 || count > PIXR_MAX_CHANNELS || !valid_model(colorModel))
        return IPW_FAIL(state, IPS_BAD_PARAMETER);
    for (int32_t i = 0; i < count; ++i)
        if (!channels[i] || channels[i]->channelCount != 1)
            return IPW_FAIL(state, IPS_BAD_PARAMETER);
    auto* r = static_cast<Pixr*>(state_calloc(state, AllocSet::general, 1, sizeof(Pixr)));
    if (!r) return IPW_FAIL(state, IPS_NO_MEMORY);
    // Resolution is taken from channel 0 and written to all the others. The changes to the
    // channels begin after the last step that can fail, so an error leaves them as they were.
    const int32_t xr = channels[0]->u.body.xResolution, yr = channels[0]->u.body.yResolution;
    r->channelCount = static_cast<uint16_t>(count);
    for (int32_t i = 0; i < count; ++i) {
        r->u.channels[i] = channels[i];
        channels[i]->u.body.colorModel = colorModel;
        channels[i]->u.body.xResolution = xr;
        channels[i]->u.body.yResolution = yr;
    }
    *raster = r;
    return 0;
}

// Creates a second raster over the pixels of source without copying them. Writing through one
// shows in the other. Each channel joins the ring of its source channel, which is what keeps the
// buffer alive until the last user is gone.
IPErrorCode pixrCreateShared(IPWState* state, Pixr* source, Pixr** raster) {
    if (!raster) return IPW_FAIL(state, IPW_NULL_POINTER);
    IPErrorCode rc = pixrValidate(state, source, PIXR_GENERAL_BYTE_ORDERS, PIXR_GENERAL_DEPTHS,
                                  PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES);
    if (rc != 0) return IPW_FAIL(state, rc);
    const int32_t n = source->channelCount;
    void* buffers[PIXR_MAX_CHANNELS] = {};
    PixrBody* bodies[PIXR_MAX_CHANNELS] = {};
    for (int32_t i = 0; i < n; ++i) {
        bodies[i] = n == 1 ? &source->u.body : &source->u.channels[i]->u.body;
        buffers[i] = bodies[i]->buffer;
        // All channels need pixels before anything is built, as there would be no buffer to share.
        if (!buffers[i]) return IPW_FAIL(state, IPW_NO_IMAGE_DATA);
    }
    Pixr* ref = nullptr;
    rc = pixrGetReferenceChannel(state, source, &ref);
    if (rc != 0) return IPW_FAIL(state, rc);
    const PixrBody& b = ref->u.body;
    // A raster already in *raster is reused as the record; with null a new one is allocated.
    // *raster itself is set after the rings are linked.
    Pixr* made = *raster;
    rc = pixrCreateFromBuffers(state, b.width, b.height, b.depth, b.xResolution, b.yResolution,
                               b.frame, n, b.colorModel, b.colormap, buffers, &made);
    if (rc != 0) return IPW_FAIL(state, rc);
    for (int32_t i = 0; i < n; ++i) {
        PixrBody& nb = n == 1 ? made->u.body : made->u.channels[i]->u.body;
        PixrBody& sb = *bodies[i];
        // Inserts the new body right after its source. The source's old next must be saved before
        // it is overwritten. If the source was alone, nb.ringNext is the source itself, so the
        // last line sets the source's ringPrev and a ring of two results.
        nb.ringNext = sb.ringNext;
        sb.ringNext = &nb;
        nb.ringPrev = &sb;
        nb.ringNext->ringPrev = &nb;
    }
    *raster = made;
    return 0;
}

IPErrorCode pixrCreateColormap(IPWState* state, int32_t count, PixrColormap** colormap) {
    if (!colormap) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (*colormap) return IPW_FAIL(state, IPW_EXPECTED_NULL);
    // The count is stored in 16 bits, so 65535 is the largest that fits; 65536 would be stored as
    // 0.
    if (count < 0 || count > 0xFFFF) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    state_ptr<PixrColormap> cm = state_alloc_zeroed<PixrColormap>(state, AllocSet::general);
    if (!cm) return IPW_FAIL(state, IPS_NO_MEMORY);
    // One entry more than asked for is allocated, so a count of 0 still requests a block of
    // nonzero size and a null result can only mean failure.
    cm->entries = static_cast<uint32_t*>(state_calloc(state, AllocSet::general,
                                                      static_cast<std::size_t>(count) + 1,
                                                      sizeof(uint32_t)));
    if (!cm->entries) return IPW_FAIL(state, IPS_NO_MEMORY);
    cm->count = static_cast<uint16_t>(count);
    cm->mapWord = 1;
    *colormap = cm.release();
    return 0;
}

IPErrorCode pixrDestroyColormap(IPWState* state, PixrColormap** colormap) {
    if (!colormap || !*colormap) return 0;
    // The entries go first, since the pointer to them is stored in the record freed next. A null
    // colormap is accepted, which lets destroy_single call this for rasters that have none.
    state_free(state, AllocSet::general, (*colormap)->entries);
    state_free(state, AllocSet::general, *colormap);
    *colormap = nullptr;
    return 0;
}

// Common path of the three functions below. A null raster pointer is an error, but an empty
// *raster succeeds, so destroying twice through the same variable does nothing the second time.
// Without destroyRecord, *raster and the channel records stay in place.
IPErrorCode pixrDestroyEx(IPWState* state, int destroyRecord, int freeBuffer, Pixr** raster) {
    if (!raster) return IPW_FAIL(state, IPW_NULL_POINTER);
    Pixr* r = *raster;
    if (!r) return 0;
    // A count of 0, as in a zeroed record, is handled like a single raster.
    if (r->channelCount <= 1) {
        destroy_single(state, r, destroyRecord, freeBuffer);
    } else {
        // The count is capped at the size of the channel table so that the loop stays within it.
        const int32_t n = r->channelCount > PIXR_MAX_CHANNELS ? PIXR_MAX_CHANNELS : r->channelCount;
        for (int32_t i = 0; i < n; ++i) {
            if (!r->u.channels[i]) continue;
            destroy_single(state, r->u.channels[i], destroyRecord, freeBuffer);
            if (destroyRecord) r->u.channels[i] = nullptr;
        }
        if (destroyRecord) state_free(state, AllocSet::general, r);
    }
    if (destroyRecord) *raster = nullptr;
    return 0;
}

IPErrorCode pixrDestroy(IPWState* state, Pixr** raster) {
    const IPErrorCode rc = pixrDestroyEx(state, 1, 1, raster);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

IPErrorCode pixrDestroyKeepBuffer(IPWState* state, Pixr** raster) {
    const IPErrorCode rc = pixrDestroyEx(state, 1, 0, raster);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

// Drops the pixels but keeps the records and their geometry. If other rasters share the buffer, it
// remains for them. Afterwards pixrCreateShared and pixrRealignBuffer find a null buffer and
// cannot use this raster.
IPErrorCode pixrReleaseBuffer(IPWState* state, Pixr** raster) {
    const IPErrorCode rc = pixrDestroyEx(state, 0, 1, raster);
    if (rc != 0) return IPW_FAIL(state, rc);
    return 0;
}

// Reallocates each channel's buffer at the size its geometry needs and restores the alignment of
// the first framed row. The pixels keep their position relative to the block start when it is
// resized, yet the proper offset depends on the new address, so the rows may have to be shifted.
IPErrorCode pixrRealignBuffer(IPWState* state, Pixr* raster) {
    IPErrorCode rc = pixrValidate(state, raster, PIXR_GENERAL_BYTE_ORDERS, PIXR_GENERAL_DEPTHS,
                                  PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES);
    if (rc != 0) return IPW_FAIL(state, rc);
    const int32_t n = raster->channelCount;
    for (int32_t i = 0; i < n; ++i) {
        PixrBody& b = n == 1 ? raster->u.body : raster->u.channels[i]->u.body;
        if (!b.buffer) return IPW_FAIL(state, IPW_NO_IMAGE_DATA);
        int32_t required = 0;
        intptr_t size = 0, old_offset = 0, new_offset = 0;
        rc = pixrComputeStride(state, b.width, b.height, b.depth, b.frame, &required, &size);
        if (rc != 0) return IPW_FAIL(state, rc);
        // the buffer is sized for the required stride; a wider one would run past it
        if (b.stride <= 0 || b.stride > required) return IPW_FAIL(state, IPS_BAD_PARAMETER);
        // The old offset must be worked out while the old address is still in use, because the
        // reallocation below can move the block.
        rc = pixrComputeAlignOffset(state, b.buffer, b.stride, b.depth, b.frame, &old_offset);
        if (rc != 0) return IPW_FAIL(state, rc);
        void* block = b.buffer;
        rc = pixrAllocBuffer(state, b.width, b.height, b.depth, b.frame, 2, &block);
        if (rc != 0) return IPW_FAIL(state, rc);
        rc = pixrComputeAlignOffset(state, block, b.stride, b.depth, b.frame, &new_offset);
        if (rc != 0) return IPW_FAIL(state, rc);
        auto* base = static_cast<unsigned char*>(block);
        if (old_offset != new_offset) {
            // every framed row moves by the same distance, so one overlapping move of the
            // whole framed area keeps each row intact
            const int64_t rows = int64_t{b.height} + 2 * int64_t{b.frame};
            // whole words: the last pixels of a row sit in the high bytes of its last word
            const int64_t row_bytes = ((int64_t{b.width} + 2 * b.frame) * b.depth + 31) / 32 * 4;
            // The last row counts with its used words rather than a full stride. With width 100,
            // frame 32 and depth 1, row_bytes is (164 + 31) / 32 * 4 = 24; 50 image rows give 114
            // framed rows, and 113 strides plus 24 bytes are moved.
            if (rows > 0 && row_bytes > 0)
                std::memmove(base + new_offset, base + old_offset,
                             static_cast<std::size_t>((rows - 1) * b.stride + row_bytes));
        }
        b.buffer = block;
        b.bufferBytes = static_cast<int32_t>(size);
        b.framedOrigin = base + new_offset;
        // The other rasters in the ring still point at the old block, so each gets the new buffer,
        // size and origin. The walk ends on returning to b, and a ring of one does no step.
        for (PixrBody* o = b.ringNext; o && o != &b; o = o->ringNext) {
            o->buffer = block;
            o->bufferBytes = b.bufferBytes;
            o->framedOrigin = b.framedOrigin;
        }
    }
    return 0;
}

}  // extern "C"
