/* Logic operations, one-colour tests and pixel counts of whole rasters and rectangles: the
 * small arithmetic of 1-bit (and shallow grey) rasters that morphology, cleaning and page
 * analysis are built from, and the layered TIFF writer's one-colour test.
 *
 * Every routine takes the state first, returns an IPErrorCode (0 for success) and reports
 * each failure through ipwReportError with its family's name ("logicops", "intops1",
 * "intops2"). Rasters are checked first with pixrValidate (1000 to 1004):
 *   pixrLogicOp (both)            byte order 0, depths 1, 2, 4, 8, 1 or 3 channels, frame 32
 *   pixrIs... tests               byte order 0, depths 1, 2, 4, 8, one channel, frame 32
 *   pixrCountOnPixels             byte order 0, depths 1-16, 1 or 3 channels, frame 0 or 32
 *   pixrCountOnPixelsIn...Rect    byte order 0, depths 1-16, 1 or 3 channels, frame 32
 * Counts are 64-bit: the set bits of every sample of every channel (a 1-bit raster's black
 * pixels; a sample of value 5 counts 2). A count or answer is written only on success. */
#ifndef CONVPIPE_PIXR_LOGIC_H
#define CONVPIPE_PIXR_LOGIC_H

#include <stddef.h>
#include <stdint.h>

#include "ipband.h"
#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The operation of pixrLogicOp; the second raster receives the result. */
typedef enum LogicOpCode {
    LOGIC_OR = 1,       /* first OR second */
    LOGIC_AND = 2,      /* first AND second */
    LOGIC_XOR = 3,      /* first XOR second */
    LOGIC_ANDNOT = 4,   /* second AND NOT first */
    LOGIC_COPY = 5,     /* the first; what the second has right of or below it is cleared */
    LOGIC_COPY_NOT = 6  /* NOT first */
} LogicOpCode;

/* second := op(first, second) over the first's width and height, top-left corners
 * aligned, channel by channel, clipped to the second. Sizes may differ.
 *   first   in      the source; not changed
 *   op      in      a LogicOpCode
 *   second  in/out  the destination
 * Returns 0; 118 for a null raster; validation codes; 113 when the depths differ; 111 when
 * the channel counts differ; 2 for another op (nothing written); the raster operation's
 * codes (with LOGIC_COPY the strips already cleared stay cleared). */
IPErrorCode pixrLogicOp(IPWState *state, Pixr *first, int32_t op, Pixr *second);

/* *answer = 1 when no bit of the image area is set, else 0. The last word of each row is
 * read whole: a set bit past the width makes the raster not empty. 118 for a null raster
 * or answer. */
IPErrorCode pixrIsEmpty(IPWState *state, Pixr *raster, int32_t *answer);
/* *answer = 1 when every bit of the image area is set (bits past the width are not
 * looked at), else 0. 118 for a null raster or answer. */
IPErrorCode pixrIsFull(IPWState *state, Pixr *raster, int32_t *answer);
/* By colour: a 1-bit raster is all black when full and all white when empty; a 2-, 4- or
 * 8-bit raster all black when empty (every sample 0) and all white when full. */
IPErrorCode pixrIsAllBlack(IPWState *state, Pixr *raster, int32_t *answer);
IPErrorCode pixrIsAllWhite(IPWState *state, Pixr *raster, int32_t *answer);

/* The same tests over the rectangle (x, y, width, height) of the image, in pixels. 118
 * for a null raster or answer; 100 for a negative x or y or when x + width passes the
 * width or y + height the height. A rectangle of zero or negative width or height
 * answers 1 without reading pixels. */
IPErrorCode pixrIsRectEmpty(IPWState *state, Pixr *raster, int32_t x, int32_t y, int32_t width,
                            int32_t height, int32_t *answer);
IPErrorCode pixrIsRectFull(IPWState *state, Pixr *raster, int32_t x, int32_t y, int32_t width,
                           int32_t height, int32_t *answer);
IPErrorCode pixrIsRectAllBlack(IPWState *state, Pixr *raster, int32_t x, int32_t y,
                               int32_t width, int32_t height, int32_t *answer);
IPErrorCode pixrIsRectAllWhite(IPWState *state, Pixr *raster, int32_t x, int32_t y,
                               int32_t width, int32_t height, int32_t *answer);

/* The set bits of the image area of every channel into *count. Each row is counted over
 * its width only, whatever the stride and frame. 118 for a null raster or count;
 * validation codes; the counter's codes (1 when memory runs out). */
IPErrorCode pixrCountOnPixels(IPWState *state, Pixr *raster, int64_t *count);

/* The set bits of every channel inside the rectangle (its x, y, width and height fields;
 * borrowed), image coordinates, into *count. 1003 for a null raster, rectangle or count;
 * 100 unless the rectangle lies wholly inside the image. */
IPErrorCode pixrCountOnPixelsInRect(IPWState *state, Pixr *raster, const Rect *rect,
                                    int64_t *count);
/* The same with the rectangle in framed coordinates (x and y from the top-left corner of
 * the frame, so frame pixels are counted too); 100 unless it lies wholly inside the
 * framed area. */
IPErrorCode pixrCountOnPixelsInFramedRect(IPWState *state, Pixr *raster, const Rect *rect,
                                          int64_t *count);

/* The counting kernel: the set bits of the rectangle (x, y, width, height) of a buffer of
 * `depth`-bit samples whose row 0 starts at `base`, rows `stride` bytes apart, into
 * *count, through the band machinery and the bit counter (ipbitcount.h). Width or height
 * 0 counts 0 without reading. Returns 0; 118 for a null count, or a null base with bits to
 * read; 2 for a negative x, y, width or height, or a depth outside 1 to 32; 1 for a null
 * state or when memory runs out; the band cache's codes (118 when the state has none). */
IPErrorCode ipCountBitsInRect(IPWState *state, const void *base, int32_t x, int32_t y,
                              int32_t width, int32_t height, int32_t depth, int32_t stride,
                              int64_t *count);

/* The band callback of ipCountBitsInRect; client is its count record. */
IPErrorCode ipCountBitsBand(IPWState *state, BandRecord *records, intptr_t spare,
                            intptr_t bandIndex, void *client);

/* Takes the state's band cache, runs ipRunBands over one image with the callback and
 * client, and hands the cache back whatever the result. Returns the run's result, or the
 * cache's codes (118 when the state has none). */
IPErrorCode ipRunBandsCached(IPWState *state, const BandDescriptor *descriptors,
                             BandRecord *workspace, void *client, BandCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_LOGIC_H */
