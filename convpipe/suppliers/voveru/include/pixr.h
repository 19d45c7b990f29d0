/* The pixel raster of the bit-level image library, its life cycle, properties and
 * validation.
 *
 * A single raster holds width x height pixels of `depth` bits packed into 32-bit words,
 * first pixel in the most significant bits, rows `stride` bytes apart, optionally inside
 * a frame of 32 pixels on every side. A multi-channel raster is the same record holding
 * channelCount n > 1 and n pointers to single rasters of one geometry. Rasters that share
 * one pixel buffer form a ring through ringPrev/ringNext, which point to the bodies
 * (the `u.body` member) of their neighbours; the buffer is freed with the last of them.
 *
 * Records and colormaps come from allocator set 0, pixel buffers from set 1. Every routine
 * returns an IPErrorCode (0 for success) and reports each failure through ipwReportError,
 * again at every routine of this interface that passes it on. Common codes: 1 for a null
 * state or exhausted memory (what the routine allocated is freed); 2 for a frame other than
 * 0 and 32, a depth other than 1, 2, 4, 8, 16 and 32, a colour model outside 1 to 7, or a
 * channel count out of range; 118 for a null output or required input; 120 for an output
 * that must be empty but holds an object; 1000 to 1004 from validation. */
#ifndef CONVPIPE_PIXR_H
#define CONVPIPE_PIXR_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PIXR_MAX_CHANNELS 16

typedef struct PixrColormap {
    uint16_t count;     /* entries */
    int32_t mapWord;    /* 1 at creation; copied with the colormap */
    uint32_t *entries;  /* count entries from set 0 */
} PixrColormap;

typedef struct PixrBody {
    int32_t width;       /* image size, frame excluded */
    int32_t height;
    int32_t depth;       /* bits per pixel */
    int32_t stride;      /* bytes from one framed row to the next */
    int32_t frame;       /* 0 or 32 pixels on every side */
    int32_t byteOrder;   /* 0: raster word order */
    int32_t xResolution; /* dots per inch, 16.16 fixed point */
    int32_t yResolution;
    int32_t colorModel;  /* 1 to 7; 5 for a raster made over a plain buffer */
    PixrColormap *colormap; /* owned, or null */
    int32_t bufferBytes; /* bytes of `buffer`, set at creation and realignment */
    int32_t reserved2;
    void *buffer;                 /* the pixel buffer */
    unsigned char *framedOrigin;  /* first byte of the framed area */
    struct PixrBody *ringPrev;    /* rasters sharing the buffer; own body when alone */
    struct PixrBody *ringNext;
} PixrBody;

typedef struct Pixr {
    uint16_t channelCount;
    union {
        PixrBody body;                               /* channelCount 1 */
        struct Pixr *channels[PIXR_MAX_CHANNELS];    /* channelCount > 1, owned */
    } u;
} Pixr;

/* Validation masks: each bit allows one value. */
enum PixrValidateBits {
    PIXR_DEPTH_1 = 0x1, PIXR_DEPTH_2 = 0x2, PIXR_DEPTH_4 = 0x4, PIXR_DEPTH_8 = 0x8,
    PIXR_DEPTH_10 = 0x10, PIXR_DEPTH_12 = 0x20, PIXR_DEPTH_16 = 0x40,
    PIXR_CHANNELS_1 = 0x80, PIXR_CHANNELS_3 = 0x100,
    PIXR_BYTE_ORDER_0 = 0x200, PIXR_BYTE_ORDER_1 = 0x400,
    PIXR_FRAME_0 = 0x800, PIXR_FRAME_32 = 0x1000,
    PIXR_GENERAL_DEPTHS = 0x7f, PIXR_GENERAL_CHANNELS = 0x180,
    PIXR_GENERAL_BYTE_ORDERS = 0x600, PIXR_GENERAL_FRAMES = 0x1800
};

/* ---- Layout (Part of the raster core's framing rules, for callers) ---- */

/* Stride and buffer size of a raster (see ip_frames.h). Both outputs required (118). */
IPErrorCode pixrComputeStride(IPWState *state, int32_t width, int32_t height, int32_t depth,
                              int32_t frame, int32_t *stride, intptr_t *bufferSize);
/* Offset that puts the first image pixel of a buffer on the kernel unit. stride unused. */
IPErrorCode pixrComputeAlignOffset(IPWState *state, const void *bufferAddress, int32_t stride,
                                   int32_t depth, int32_t frame, intptr_t *offset);
/* Alignment offset + frame * depth / 8 + stride * frame: buffer start to image origin. */
IPErrorCode pixrComputeImageOffset(IPWState *state, const void *bufferAddress, int32_t stride,
                                   int32_t depth, int32_t frame, intptr_t *offset);

/* Allocates a pixel buffer for the geometry from set 1 into *buffer. mode 0: plain
 * (zero-filled when the state's zeroFill is set); 1: zero-filled; 2: reallocates the
 * buffer at *buffer. Returns 118 for a null buffer address or mode 2 without a buffer;
 * 120 for mode 0 or 1 with one; 2 for another mode, frame or depth; 1 (output unchanged). */
IPErrorCode pixrAllocBuffer(IPWState *state, int32_t width, int32_t height, int32_t depth,
                            int32_t frame, int32_t mode, void **buffer);

/* ---- Creation. *raster receives a raster owned by the caller (pixrDestroy). ---- */

/* A single raster over the caller's buffer (colour model 5); the record at *raster is
 * filled when present, else a new one is made. The buffer becomes the raster's: it is
 * freed with it unless destroyed with pixrDestroyKeepBuffer. 118 for a null buffer. */
IPErrorCode pixrWrapBuffer(IPWState *state, int32_t width, int32_t height, int32_t depth,
                           int32_t xRes, int32_t yRes, int32_t frame, void *buffer,
                           Pixr **raster);
/* A single raster with a new zero-filled buffer, stored over whatever *raster held. */
IPErrorCode pixrCreateSimple(IPWState *state, int32_t width, int32_t height, int32_t depth,
                             int32_t xRes, int32_t yRes, int32_t frame, Pixr **raster);
/* The same with a plain buffer whose frame is cleared (and, with zeroFill, every row's
 * last image word); the image's contents are otherwise undefined. */
IPErrorCode pixrCreateSimpleClearFrame(IPWState *state, int32_t width, int32_t height,
                                       int32_t depth, int32_t xRes, int32_t yRes,
                                       int32_t frame, Pixr **raster);
/* count (1 to 16) channels over buffers[0..count-1]; each channel gets its own copy of
 * colormap (may be null). The record at *raster is filled when present. */
IPErrorCode pixrCreateFromBuffers(IPWState *state, int32_t width, int32_t height,
                                  int32_t depth, int32_t xRes, int32_t yRes, int32_t frame,
                                  int32_t count, int32_t colorModel,
                                  const PixrColormap *colormap, void **buffers, Pixr **raster);
/* count (1 to 4) channels with new zero-filled buffers, stored over whatever *raster held. */
IPErrorCode pixrCreate(IPWState *state, int32_t width, int32_t height, int32_t depth,
                       int32_t xRes, int32_t yRes, int32_t frame, int32_t count,
                       int32_t colorModel, const PixrColormap *colormap, Pixr **raster);
/* As pixrCreate with plain buffers and cleared frames. */
IPErrorCode pixrCreateClearFrame(IPWState *state, int32_t width, int32_t height, int32_t depth,
                                 int32_t xRes, int32_t yRes, int32_t frame, int32_t count,
                                 int32_t colorModel, const PixrColormap *colormap,
                                 Pixr **raster);
/* A new raster of the source's geometry, channels, colour model and colormap (byte order
 * 0), zero-filled or with a cleared frame. *raster must be empty (120). */
IPErrorCode pixrCreateLike(IPWState *state, const Pixr *source, Pixr **raster);
IPErrorCode pixrCreateLikeClearFrame(IPWState *state, const Pixr *source, Pixr **raster);
/* A multi-channel raster (count 2 to 16) that takes ownership of the channels, giving each
 * the colour model and the first channel's resolutions. *raster must be empty (120). */
IPErrorCode pixrCombineChannels(IPWState *state, Pixr **channels, int32_t count,
                                int32_t colorModel, Pixr **raster);
/* A raster (1 to 4 channels) over the source's buffers, linked into each channel's ring;
 * the buffers are freed with the last raster of each ring. */
IPErrorCode pixrCreateShared(IPWState *state, Pixr *source, Pixr **raster);

/* ---- Colormaps ---- */

/* A colormap of count zero entries, mapWord 1, into *colormap (118 null, 120 not empty). */
IPErrorCode pixrCreateColormap(IPWState *state, int32_t count, PixrColormap **colormap);
/* Frees entries and record and clears *colormap; an empty address returns 0. */
IPErrorCode pixrDestroyColormap(IPWState *state, PixrColormap **colormap);

/* ---- Destruction ---- */

/* destroyRecord: free the colormaps and records and clear *raster, else keep them with
 * buffer and origin cleared; freeBuffer: free each buffer when its raster is the last of
 * its ring (a shared buffer is left to the others). 118 for a null address; 0 when *raster
 * is null. */
IPErrorCode pixrDestroyEx(IPWState *state, int destroyRecord, int freeBuffer, Pixr **raster);
IPErrorCode pixrDestroy(IPWState *state, Pixr **raster);           /* (1, 1) */
IPErrorCode pixrDestroyKeepBuffer(IPWState *state, Pixr **raster); /* (1, 0) */
IPErrorCode pixrReleaseBuffer(IPWState *state, Pixr **raster);     /* (0, 1) */

/* After the caller changed a raster's geometry (and set its stride, at most the required
 * one, else 2), reallocates each channel's buffer for it, keeps the framed rows at the
 * aligned position (moving them when the alignment offset changed) and gives every raster
 * of the ring the new buffer and origin. 101 for a channel without a buffer. */
IPErrorCode pixrRealignBuffer(IPWState *state, Pixr *raster);

/* ---- Validation and channels ---- */

/* Checks in this order: null (1003); channel count 1 or 3 with its bit (1002); then, on the
 * reference channel of a multi-channel raster: depth (1001), frame (1004), byte order
 * (1000). */
IPErrorCode pixrValidate(IPWState *state, const Pixr *raster, int32_t byteOrderMask,
                         int32_t depthMask, int32_t channelMask, int32_t frameMask);
IPErrorCode pixrGetChannelCount(IPWState *state, const Pixr *raster, int32_t *count);
/* Stores the count (1 to 16, else 2). */
IPErrorCode pixrSetChannelCount(IPWState *state, Pixr *raster, int32_t count);
/* Channel index of a raster; a single raster is its own channel 0. 2 for a bad index. */
IPErrorCode pixrGetChannel(IPWState *state, Pixr *raster, int32_t index, Pixr **channel);
/* Stores channel pointer index of a multi-channel raster; 2 for a single raster or a bad
 * index. */
IPErrorCode pixrSetChannel(IPWState *state, Pixr *raster, int32_t index, Pixr *channel);
/* Channel 1 when channel 0's colour model is 1 or 2, else channel 0; 12 for a single
 * raster or a reference index not below the count. */
IPErrorCode pixrPickReferenceChannel(IPWState *state, Pixr *raster, Pixr **channel);
/* The raster itself, or the reference channel of a multi-channel raster. */
IPErrorCode pixrGetReferenceChannel(IPWState *state, Pixr *raster, Pixr **channel);

/* ---- Properties. Each validates with the general masks first; a getter on a
 * multi-channel raster answers for its reference channel, a setter changes every channel
 * in order, stopping at the first failure. Getters need their output (118). ---- */

IPErrorCode pixrGetWidth(IPWState *state, Pixr *raster, int32_t *width);
IPErrorCode pixrSetWidth(IPWState *state, Pixr *raster, int32_t width);     /* < 0: 2 */
IPErrorCode pixrGetHeight(IPWState *state, Pixr *raster, int32_t *height);
IPErrorCode pixrSetHeight(IPWState *state, Pixr *raster, int32_t height);   /* < 0: 2 */
IPErrorCode pixrGetDepth(IPWState *state, Pixr *raster, int32_t *depth);
IPErrorCode pixrSetDepth(IPWState *state, Pixr *raster, int32_t depth);     /* <= 0: 2 */
IPErrorCode pixrGetFrame(IPWState *state, Pixr *raster, int32_t *frame);
IPErrorCode pixrSetFrame(IPWState *state, Pixr *raster, int32_t frame);     /* < 0: 2 */
IPErrorCode pixrGetStride(IPWState *state, Pixr *raster, int32_t *stride);
IPErrorCode pixrSetStride(IPWState *state, Pixr *raster, int32_t stride);
IPErrorCode pixrGetResolution(IPWState *state, Pixr *raster, int32_t *xRes, int32_t *yRes);
IPErrorCode pixrSetResolution(IPWState *state, Pixr *raster, int32_t xRes, int32_t yRes);
IPErrorCode pixrGetColorModel(IPWState *state, Pixr *raster, int32_t *colorModel);
IPErrorCode pixrSetColorModel(IPWState *state, Pixr *raster, int32_t colorModel);
IPErrorCode pixrGetByteOrder(IPWState *state, Pixr *raster, int32_t *byteOrder);
IPErrorCode pixrSetByteOrder(IPWState *state, Pixr *raster, int32_t byteOrder); /* 0/1 else 2 */
/* Borrowed: owned by the raster. */
IPErrorCode pixrGetColormap(IPWState *state, Pixr *raster, PixrColormap **colormap);
/* The raster takes ownership of colormap. 1006 when a channel already has one (nothing
 * attached). A multi-channel raster gives channel 0 the colormap and every other channel
 * its own copy (1 when a copy cannot be made; nothing attached), so each is freed once. */
IPErrorCode pixrSetColormap(IPWState *state, Pixr *raster, PixrColormap *colormap);
/* Destroys and detaches the colormap of every channel. */
IPErrorCode pixrFreeColormap(IPWState *state, Pixr *raster);
IPErrorCode pixrGetFrameOrigin(IPWState *state, Pixr *raster, void **origin);
IPErrorCode pixrSetFrameOrigin(IPWState *state, Pixr *raster, void *origin); /* single only */
IPErrorCode pixrGetBuffer(IPWState *state, Pixr *raster, void **buffer);
IPErrorCode pixrSetBuffer(IPWState *state, Pixr *raster, void *buffer);      /* single only */
/* framedOrigin + frame * stride + frame * depth / 8. */
IPErrorCode pixrGetImageOrigin(IPWState *state, Pixr *raster, void **origin);
/* The stride width, height, depth and frame require (not the stored one). */
IPErrorCode pixrGetRequiredStride(IPWState *state, Pixr *raster, int32_t *stride);
IPErrorCode pixrGetFramedWidth(IPWState *state, Pixr *raster, int32_t *framedWidth);
IPErrorCode pixrGetFramedHeight(IPWState *state, Pixr *raster, int32_t *framedHeight);
/* Required stride x framed height. */
IPErrorCode pixrGetFramedDataSize(IPWState *state, Pixr *raster, intptr_t *size);
/* Image origin + row * stride. 118 for a null raster or output; 100 for a row outside 0 to
 * height - 1; 101 when the raster has no pixel data. */
IPErrorCode pixrGetRowAddress(IPWState *state, Pixr *raster, int32_t row, void **address);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_H */
