// Raster properties and validation: getters answer for the reference channel of a
// multi-channel raster, setters change every channel, and every routine validates first.
#include "pixr.h"

#include "ipshared/i_utils.h"

#include <cstdint>

namespace convpipe::ip {
namespace {

// In the argument order of pixrValidate: byte orders, depths, channels, frames. The setters for
// buffer and frame origin replace entry 2 with PIXR_CHANNELS_1.
constexpr int32_t general[4] = {PIXR_GENERAL_BYTE_ORDERS, PIXR_GENERAL_DEPTHS,
                                PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES};

IPErrorCode validate_general(IPWState* st, const Pixr* r) {
    return pixrValidate(st, r, general[0], general[1], general[2], general[3]);
}

// A getter: validate, check the output, answer from the single raster or the reference
// channel.
template <class Out, class Read>
IPErrorCode get(IPWState* st, Pixr* r, Out* out, Read read) {
    // The raster is checked before the output pointer, so a call with both wrong reports the
    // raster's error.
    IPErrorCode rc = validate_general(st, r);
    if (rc != 0) return IPW_FAIL(st, rc);
    if (!out) return IPW_FAIL(st, IPW_NULL_POINTER);
    Pixr* ref = nullptr;
    rc = pixrGetReferenceChannel(st, r, &ref);
    if (rc != 0) return IPW_FAIL(st, rc);
    // The reader returns a code of its own because some answers are computed and can fail, as in
    // pixrGetRequiredStride.
    rc = read(ref->u.body, out);
    if (rc != 0) return IPW_FAIL(st, rc);
    return 0;
}

// A setter: validate, check the value, store it in every channel in order.
template <class Write>
IPErrorCode set(IPWState* st, Pixr* r, bool value_ok, Write write) {
    // Checks the raster as it stands before the write, not the result of it. value_ok was worked
    // out by the caller, but it is reported only once the raster itself has passed.
    const IPErrorCode rc = validate_general(st, r);
    if (rc != 0) return IPW_FAIL(st, rc);
    if (!value_ok) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    if (r->channelCount == 1) {
        write(r->u.body);
        return 0;
    }
    for (int32_t i = 0; i < r->channelCount; ++i) {
        // pixrValidate looks at the reference channel only, so the other pointers still need a
        // null test before they are written through.
        if (!r->u.channels[i]) return IPW_FAIL(st, PIXR_NULL);
        write(r->u.channels[i]->u.body);
    }
    return 0;
}

// Turns a depth in bits into its mask flag. A depth outside this list is refused whatever the mask
// says.
bool depth_allowed(int32_t d, int32_t mask) {
    switch (d) {
        case 1: return mask & PIXR_DEPTH_1;
        case 2: return mask & PIXR_DEPTH_2;
        case 4: return mask & PIXR_DEPTH_4;
        case 8: return mask & PIXR_DEPTH_8;
        case 10: return mask & PIXR_DEPTH_10;
        case 12: return mask & PIXR_DEPTH_12;
        case 16: return mask & PIXR_DEPTH_16;
        default: return false;
    }
}

}  // namespace
}  // namespace convpipe::ip

using namespace convpipe::ip;

extern "C" {

// Checks run in a fixed order and the first failure sets the code: null raster, channel count,
// reference channel, depth, frame, byte order. For three channels only the reference channel's
// body is examined, so success says nothing about the others. Other routines rely on it before
// they read u.
IPErrorCode pixrValidate(IPWState* state, const Pixr* raster, int32_t byteOrderMask,
                         int32_t depthMask, int32_t channelMask, int32_t frameMask) {
    if (!raster) return IPW_FAIL(state, PIXR_NULL);
    const int32_t n = raster->channelCount;
    // Counts other than 1 and 3 fail for any mask, and these two pass only if the mask has their
    // flag.
    if (!((n == 1 && (channelMask & PIXR_CHANNELS_1)) || (n == 3 && (channelMask & PIXR_CHANNELS_3))))
        return IPW_FAIL(state, PIXR_BAD_CHANNELS);
    const Pixr* ref = raster;
    if (n != 1) {
        Pixr* picked = nullptr;
        // The cast is needed because the routine takes a non-const raster; it only reads it.
        const IPErrorCode rc = pixrPickReferenceChannel(state, const_cast<Pixr*>(raster), &picked);
        if (rc != 0) return IPW_FAIL(state, rc);
        if (!picked) return IPW_FAIL(state, PIXR_NULL);
        ref = picked;
    }
    const PixrBody& b = ref->u.body;
    if (!depth_allowed(b.depth, depthMask)) return IPW_FAIL(state, PIXR_BAD_DEPTH);
    // Just two frame sizes exist for validation, 0 and 32. A frame of 16 fails with
    // PIXR_FRAME_REQUIRED under any mask.
    if (!((b.frame == 0 && (frameMask & PIXR_FRAME_0)) || (b.frame == 32 && (frameMask & PIXR_FRAME_32))))
        return IPW_FAIL(state, PIXR_FRAME_REQUIRED);
    if (!((b.byteOrder == 0 && (byteOrderMask & PIXR_BYTE_ORDER_0)) ||
          (b.byteOrder == 1 && (byteOrderMask & PIXR_BYTE_ORDER_1))))
        return IPW_FAIL(state, PIXR_BAD_BYTE_ORDER);
    return 0;
}

// Doesn't validate, so it also answers for a raster whose other fields are not filled in yet.
IPErrorCode pixrGetChannelCount(IPWState* state, const Pixr* raster, int32_t* count) {
    if (!raster) return IPW_FAIL(state, PIXR_NULL);
    if (!count) return IPW_FAIL(state, IPW_NULL_POINTER);
    *count = raster->channelCount;
    return 0;
}

// Changes the number and nothing else. Since the count decides whether u is read as a body or as
// channel pointers, going from 1 to 3 must be followed by pixrSetChannel for each slot before the
// raster is used.
IPErrorCode pixrSetChannelCount(IPWState* state, Pixr* raster, int32_t count) {
    if (!raster) return IPW_FAIL(state, PIXR_NULL);
    // the record holds no more channel pointers than this
    if (count < 1 || count > PIXR_MAX_CHANNELS) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    raster->channelCount = static_cast<uint16_t>(count);
    return 0;
}

IPErrorCode pixrGetChannel(IPWState* state, Pixr* raster, int32_t index, Pixr** channel) {
    if (!channel) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (!raster) return IPW_FAIL(state, PIXR_NULL);
    // A one-channel raster is its own channel 0. The index is held against the size of the pointer
    // array as well as the count, and the pointer returned can be null if the slot was never set.
    if (index < 0 || index >= raster->channelCount || index >= PIXR_MAX_CHANNELS)
        return IPW_FAIL(state, IPS_BAD_PARAMETER);
    *channel = raster->channelCount == 1 ? raster : raster->u.channels[index];
    return 0;
}

IPErrorCode pixrSetChannel(IPWState* state, Pixr* raster, int32_t index, Pixr* channel) {
    if (!raster) return IPW_FAIL(state, PIXR_NULL);
    // A one-channel raster is refused because its u holds a body, which a stored pointer would
    // overwrite. The previous pointer in the slot is replaced without being destroyed, and a null
    // channel is accepted.
    if (raster->channelCount == 1 || index < 0 || index >= raster->channelCount ||
        index >= PIXR_MAX_CHANNELS)
        return IPW_FAIL(state, IPS_BAD_PARAMETER);
    raster->u.channels[index] = channel;
    return 0;
}

// Channel 0's colour model decides: models 1 and 2 give channel 1, the others channel 0. A
// one-channel raster is an error here, unlike in pixrGetReferenceChannel. The chosen slot may be
// null, so callers test the result.
IPErrorCode pixrPickReferenceChannel(IPWState* state, Pixr* raster, Pixr** channel) {
    if (!raster || !channel) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (raster->channelCount == 1 || !raster->u.channels[0]) return IPW_FAIL(state, IPS_INTERNAL);
    const int32_t model = raster->u.channels[0]->u.body.colorModel;
    const int32_t index = (model == 1 || model == 2) ? 1 : 0;
    if (index >= raster->channelCount) return IPW_FAIL(state, IPS_INTERNAL);
    *channel = raster->u.channels[index];
    return 0;
}

// Adds to pixrPickReferenceChannel the one-channel case, where the raster answers for itself, and
// the null test on the result.
IPErrorCode pixrGetReferenceChannel(IPWState* state, Pixr* raster, Pixr** channel) {
    if (!channel) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (!raster) return IPW_FAIL(state, PIXR_NULL);
    if (raster->channelCount == 1) {
        *channel = raster;
        return 0;
    }
    const IPErrorCode rc = pixrPickReferenceChannel(state, raster, channel);
    if (rc != 0) return IPW_FAIL(state, rc);
    if (!*channel) return IPW_FAIL(state, PIXR_NULL);
    return 0;
}

// Makes a getter and setter pair for one int32_t field. refuse is an expression over the setter's
// parameter, value, that is true for values to reject; it is negated to form value_ok.
#define PIXR_FIELD(Name, field, refuse)                                                  \
    IPErrorCode pixrGet##Name(IPWState* state, Pixr* raster, int32_t* value) {           \
        return get(state, raster, value, [](const PixrBody& b, int32_t* out) {           \
            *out = b.field;                                                              \
            return IPErrorCode{0};                                                       \
        });                                                                              \
    }                                                                                    \
    IPErrorCode pixrSet##Name(IPWState* state, Pixr* raster, int32_t value) {            \
        return set(state, raster, !(refuse), [value](PixrBody& b) { b.field = value; }); \
    }

// Zero width and height are allowed, a zero depth is not, and stride and colour model take any
// number. Each setter stores its one field: a new width does not recompute the stride or resize
// the buffer.
PIXR_FIELD(Width, width, value < 0)
PIXR_FIELD(Height, height, value < 0)
PIXR_FIELD(Depth, depth, value <= 0)
PIXR_FIELD(Frame, frame, value < 0)
PIXR_FIELD(Stride, stride, false)
PIXR_FIELD(ColorModel, colorModel, false)
PIXR_FIELD(ByteOrder, byteOrder, value != 0 && value != 1)
#undef PIXR_FIELD

IPErrorCode pixrGetResolution(IPWState* state, Pixr* raster, int32_t* xRes, int32_t* yRes) {
    // get checks only the pointer it is given, xRes, so yRes is tested here. The test is skipped
    // for a null raster so that get can report PIXR_NULL for it.
    if (raster && !yRes) return IPW_FAIL(state, IPW_NULL_POINTER);
    return get(state, raster, xRes, [yRes](const PixrBody& b, int32_t* x) {
        *x = b.xResolution;
        *yRes = b.yResolution;
        return IPErrorCode{0};
    });
}

IPErrorCode pixrSetResolution(IPWState* state, Pixr* raster, int32_t xRes, int32_t yRes) {
    return set(state, raster, true, [=](PixrBody& b) {
        b.xResolution = xRes;
        b.yResolution = yRes;
    });
}

// Hands out the stored pointer and not a copy, so the colormap still belongs to the raster.
IPErrorCode pixrGetColormap(IPWState* state, Pixr* raster, PixrColormap** colormap) {
    return get(state, raster, colormap, [](const PixrBody& b, PixrColormap** out) {
        *out = b.colormap;
        return IPErrorCode{0};
    });
}

// A raster that already holds a colormap is refused, even when the new one is null. On success the
// raster owns the caller's colormap; on failure nothing has been attached and the caller still
// owns it.
IPErrorCode pixrSetColormap(IPWState* state, Pixr* raster, PixrColormap* colormap) {
    IPErrorCode rc = validate_general(state, raster);
    if (rc != 0) return IPW_FAIL(state, rc);
    if (raster->channelCount == 1) {
        if (raster->u.body.colormap) return IPW_FAIL(state, PIXR_BAD_COLORMAP);
        raster->u.body.colormap = colormap;
        return 0;
    }
    const int32_t n = raster->channelCount;
    // All channels are checked before the first change, so a refusal leaves the raster as it was.
    for (int32_t i = 0; i < n; ++i)
        if (raster->u.channels[i]->u.body.colormap) return IPW_FAIL(state, PIXR_BAD_COLORMAP);
    // Each channel owns the colormap it holds and frees it: channel 0 takes this one, the
    // others copies, so no colormap is freed twice. Copies are made before any is attached.
    PixrColormap* copies[PIXR_MAX_CHANNELS] = {};
    // With a null colormap the loop does not run, copies stays null throughout, and null is stored
    // in each channel below.
    for (int32_t i = 1; i < n && colormap; ++i) {
        rc = pixrCreateColormap(state, colormap->count, &copies[i]);
        if (rc != 0) {
            // If the copy for channel 2 fails, the one for channel 1 is the only one to destroy.
            // Channel 0 has no copy, hence the start at 1.
            for (int32_t j = 1; j < i; ++j) pixrDestroyColormap(state, &copies[j]);
            return IPW_FAIL(state, rc);
        }
        copies[i]->mapWord = colormap->mapWord;
        for (uint16_t k = 0; k < colormap->count; ++k) copies[i]->entries[k] = colormap->entries[k];
    }
    // Nothing from here on can fail, so the channels are never left with only some of the
    // colormaps.
    raster->u.channels[0]->u.body.colormap = colormap;
    for (int32_t i = 1; i < n; ++i) raster->u.channels[i]->u.body.colormap = copies[i];
    return 0;
}

IPErrorCode pixrFreeColormap(IPWState* state, Pixr* raster) {
    const IPErrorCode rc = validate_general(state, raster);
    if (rc != 0) return IPW_FAIL(state, rc);
    const int32_t n = raster->channelCount;
    // Visits each channel, because pixrSetColormap gives each one a colormap of its own.
    for (int32_t i = 0; i < n; ++i) {
        PixrBody& b = n == 1 ? raster->u.body : raster->u.channels[i]->u.body;
        pixrDestroyColormap(state, &b.colormap);
    }
    return 0;
}

// This is the corner of the frame; pixrGetImageOrigin gives the first pixel inside it. With a
// frame of 0 the two are the same.
IPErrorCode pixrGetFrameOrigin(IPWState* state, Pixr* raster, void** origin) {
    return get(state, raster, origin, [](const PixrBody& b, void** out) {
        *out = b.framedOrigin;
        return IPErrorCode{0};
    });
}

IPErrorCode pixrSetFrameOrigin(IPWState* state, Pixr* raster, void* origin) {
    // One pointer can't serve three channels, so a multi-channel raster is refused; set the origin
    // on each channel raster instead. The buffer field is left alone.
    const IPErrorCode rc = pixrValidate(state, raster, general[0], general[1], PIXR_CHANNELS_1, general[3]);
    if (rc != 0) return IPW_FAIL(state, rc);
    raster->u.body.framedOrigin = static_cast<unsigned char*>(origin);
    return 0;
}

IPErrorCode pixrGetBuffer(IPWState* state, Pixr* raster, void** buffer) {
    return get(state, raster, buffer, [](const PixrBody& b, void** out) {
        *out = b.buffer;
        return IPErrorCode{0};
    });
}

// Set width, height, depth and frame before calling this, as the recorded size is computed from
// them. framedOrigin and the stored stride are not changed.
IPErrorCode pixrSetBuffer(IPWState* state, Pixr* raster, void* buffer) {
    const IPErrorCode rc = pixrValidate(state, raster, general[0], general[1], PIXR_CHANNELS_1, general[3]);
    if (rc != 0) return IPW_FAIL(state, rc);
    PixrBody& b = raster->u.body;
    // The caller's buffer is taken to be the size the raster's geometry needs.
    int32_t stride = 0;
    intptr_t size = 0;
    // A geometry whose size can't be computed records 0 bytes instead of failing the call.
    if (pixrComputeStride(state, b.width, b.height, b.depth, b.frame, &stride, &size) != 0) size = 0;
    b.buffer = buffer;
    b.bufferBytes = buffer ? static_cast<int32_t>(size) : 0;
    return 0;
}

IPErrorCode pixrGetImageOrigin(IPWState* state, Pixr* raster, void** origin) {
    // For frame 32, depth 8 and stride 200 the image starts 32 * 200 + 32 = 6432 bytes after
    // framedOrigin. A raster without an origin yields null and still succeeds, so callers must
    // test the pointer.
    return get(state, raster, origin, [](const PixrBody& b, void** out) {
        *out = b.framedOrigin
                   ? b.framedOrigin + int64_t{b.frame} * b.stride +
                         int64_t{b.frame} * static_cast<uint32_t>(b.depth) / 8
                   : nullptr;
        return IPErrorCode{0};
    });
}

// Computes the stride from the geometry and does not read the stored one, so the two can differ
// after pixrSetStride.
IPErrorCode pixrGetRequiredStride(IPWState* state, Pixr* raster, int32_t* stride) {
    return get(state, raster, stride, [state](const PixrBody& b, int32_t* out) {
        intptr_t size = 0;
        return pixrComputeStride(state, b.width, b.height, b.depth, b.frame, out, &size);
    });
}

IPErrorCode pixrGetFramedWidth(IPWState* state, Pixr* raster, int32_t* framedWidth) {
    return get(state, raster, framedWidth, [](const PixrBody& b, int32_t* out) {
        *out = b.width + 2 * b.frame;
        return IPErrorCode{0};
    });
}

IPErrorCode pixrGetFramedHeight(IPWState* state, Pixr* raster, int32_t* framedHeight) {
    return get(state, raster, framedHeight, [](const PixrBody& b, int32_t* out) {
        *out = b.height + 2 * b.frame;
        return IPErrorCode{0};
    });
}

// Multiplies the computed stride, not the stored one, by the framed height: 50 rows with a frame
// of 32 count as 114. The output is written only if the stride could be computed.
IPErrorCode pixrGetFramedDataSize(IPWState* state, Pixr* raster, intptr_t* size) {
    return get(state, raster, size, [state](const PixrBody& b, intptr_t* out) {
        int32_t stride = 0;
        intptr_t buffer = 0;
        const IPErrorCode rc = pixrComputeStride(state, b.width, b.height, b.depth, b.frame,
                                                 &stride, &buffer);
        if (rc == 0) *out = static_cast<intptr_t>(int64_t{stride} * (b.height + 2 * int64_t{b.frame}));
        return rc;
    });
}

// Only image rows are accepted, 0 to height - 1, so frame rows can't be reached this way.
IPErrorCode pixrGetRowAddress(IPWState* state, Pixr* raster, int32_t row, void** address) {
    if (!raster || !address) return IPW_FAIL(state, IPW_NULL_POINTER);
    Pixr* ref = nullptr;
    IPErrorCode rc = pixrGetReferenceChannel(state, raster, &ref);
    if (rc != 0) return IPW_FAIL(state, rc);
    if (row < 0 || row >= ref->u.body.height) return IPW_FAIL(state, IPW_OUT_OF_BOUNDS);
    // pixrGetImageOrigin also validates the raster, which the lines above don't do. Its null
    // answer for a missing origin becomes an error here, before the row offset is added; row 10 at
    // stride 200 adds 2000 bytes.
    void* origin = nullptr;
    rc = pixrGetImageOrigin(state, raster, &origin);
    if (rc != 0) return IPW_FAIL(state, rc);
    if (!origin) return IPW_FAIL(state, IPW_NO_IMAGE_DATA);
    *address = static_cast<unsigned char*>(origin) + int64_t{row} * ref->u.body.stride;
    return 0;
}

}  // extern "C"
