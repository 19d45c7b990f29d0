/* Rectangles of the bit-level image library and the doubly linked lists built of them.
 *
 * A rectangle covers the pixels x to x + width - 1 and y to y + height - 1. A list is
 * known by its first rectangle; the operations that collect rectangles link next and prev
 * themselves. Rectangles come from allocator set 0. Outputs are addresses of a Rect
 * pointer that must be empty (hold null); one that holds a rectangle gives 120 and is
 * left as it is. Every routine reports each failure through ipwReportError. Common codes:
 * 118 for a null required pointer; 1 for a null state or exhausted memory. */
#ifndef CONVPIPE_RECT_H
#define CONVPIPE_RECT_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Rect {
    struct Rect *next;   /* next rectangle of a list, or null */
    struct Rect *prev;   /* previous rectangle, null for the first */
    int32_t x, y;        /* top-left pixel */
    int32_t width, height;
    int32_t reserved[4]; /* zero in a new rectangle; read by no routine */
} Rect;

/* A new rectangle with null links, owned by the caller (rectDestroy). 2 for a negative
 * width or height. */
IPErrorCode rectCreate(IPWState *state, int32_t x, int32_t y, int32_t width, int32_t height,
                       Rect **rect);
/* Frees *rect (nothing when it is empty or the state is null) and empties the address. */
IPErrorCode rectDestroy(IPWState *state, Rect **rect);
/* Unlinks rect from the list at *first and frees it; *first follows when rect was first.
 * 2 when rect is not first and has no prev (not in this list); nothing is freed with a
 * null state. */
IPErrorCode rectListRemove(IPWState *state, Rect *rect, Rect **first);
/* Frees every rectangle reached from *first by next and empties the address. */
IPErrorCode rectListDestroy(IPWState *state, Rect **first);
/* A new unlinked rectangle with rect's x, y, width and height. */
IPErrorCode rectCopy(IPWState *state, const Rect *rect, Rect **copy);
/* A new rectangle grown by dWidth and dHeight about the same centre (halves truncated);
 * a size that is not positive becomes 1. */
IPErrorCode rectCreateAroundCenter(IPWState *state, const Rect *rect, int32_t dWidth,
                                   int32_t dHeight, Rect **out);
/* A copy offset by (dx, dy), then scaled: x = round((x + dx) * sx), width = round(width *
 * sx) and at least 1, y and height likewise; halves round away from zero. 2 for a negative
 * factor. */
IPErrorCode rectCopyScaled(IPWState *state, const Rect *rect, int32_t dx, int32_t dy, float sx,
                           float sy, Rect **out);
/* The same in place; the List form on every rectangle, stopping at the first failure. */
IPErrorCode rectOffsetScale(IPWState *state, int32_t dx, int32_t dy, float sx, float sy,
                            Rect *rect);
IPErrorCode rectListOffsetScale(IPWState *state, int32_t dx, int32_t dy, float sx, float sy,
                                Rect *first);
/* A copy clipped to the image 0..imageWidth-1 x 0..imageHeight-1; a rectangle that misses
 * the image gives width and height 0 at the clamped x, y. 2 for an image size <= 0. */
IPErrorCode rectCopyClipped(IPWState *state, const Rect *rect, int32_t imageWidth,
                            int32_t imageHeight, Rect **out);
/* rectCopyClipped to the raster's width and height; the raster must pass the general
 * validation (1000 to 1004). */
IPErrorCode rectCopyClippedToPixr(IPWState *state, Pixr *raster, const Rect *rect, Rect **out);
/* Clips rect in place to the clip rectangle; a negative size becomes 0. 2 for a clip size
 * <= 0. */
IPErrorCode rectClip(IPWState *state, int32_t clipX, int32_t clipY, int32_t clipWidth,
                     int32_t clipHeight, Rect *rect);
/* Writes the bounding rectangle of a and b into the existing out (its links unchanged). */
IPErrorCode rectUnion(IPWState *state, const Rect *a, const Rect *b, Rect *out);
/* *inside = 1 when rect lies wholly inside the raster's image, else 0. */
IPErrorCode rectIsInsidePixr(IPWState *state, Pixr *raster, const Rect *rect, uint8_t *inside);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_RECT_H */
