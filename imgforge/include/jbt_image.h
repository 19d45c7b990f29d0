/* The JBIG2 library's image record, its pixel types, conversion between them, its file
 * forms ("P1"-"P6", "Q1"-"Q5", raw rows) and point lists.
 *
 * Pixel types (JbtImageType; element size; plain bytes per row; aligned rows round the
 * byte types up to a multiple of 4):
 *   1 grey u8 (1)   2 grey float (4)   3 RGB u8 (3)   4 grey double (8)
 *   5 bilevel byte, 1 black (1)   6 int32 (4)   7 word cell (4, no file form, no
 *   conversion)   8 int16 (2)   9 RGB float (12)
 *   100 packed bilevel: native 32-bit words, first pixel in the most significant bit,
 *       4 x ceil(width / 32) bytes per row.
 * A constructor's type may carry JBT_IMAGE_UNINIT (128): the pixels are then left
 * uninitialised instead of zeroed.
 *
 * Addressing: rows[y] for absolute rows y from yOffset to yOffset + height - 1. For
 * unpacked types rows[y] + x * element size is the pixel at absolute column x (xOffset
 * to xOffset + width - 1); for type 100 rows[y] is the row's first word and column x is
 * bit 31 - ((x - xOffset) mod 32) of word (x - xOffset) / 32. The table and row pointers
 * are shifted by the offsets and may lie outside the memory they address: read them
 * as integers (uintptr_t), never as base pointers for arithmetic.
 *
 * Results: 0; 10003 (not reported) for a null image or missing argument; 10004
 * (reported) for a type outside the table; 1 (reported) when the record cannot be had;
 * 10005 (reported) when the pixel buffer or row table cannot, or the size is negative,
 * overflows or passes the 1 GiB cap. On failure nothing is handed out. */
#ifndef JBT_IMAGE_H
#define JBT_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "imgforge_api.h"
#include "jbt_state.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t JbtImageType;

#define JBT_IMAGE_GREY8 1
#define JBT_IMAGE_FLOAT 2
#define JBT_IMAGE_RGB8 3
#define JBT_IMAGE_DOUBLE 4
#define JBT_IMAGE_BILEVEL 5
#define JBT_IMAGE_INT32 6
#define JBT_IMAGE_WORD 7
#define JBT_IMAGE_INT16 8
#define JBT_IMAGE_RGBFLOAT 9
#define JBT_IMAGE_PACKED 100
#define JBT_IMAGE_UNINIT 128
/* Raw loading: type + JBT_RAW_REVERSED reads multi-byte elements most significant first. */
#define JBT_RAW_REVERSED 0x100

/* Everything of the record but its row table. */
typedef struct JbtImageHeader {
    int32_t width;
    int32_t height;
    int32_t bytesPerRow;
    int32_t xOffset;
    int32_t yOffset;
    JbtImageType type;
    char *comment;       /* owned NUL-ended text, or null */
    JbtState *state;
} JbtImageHeader;

typedef struct JbtImage {
    void **rows;         /* shifted row table (see above), null without pixels */
    JbtImageHeader h;
} JbtImage;

/* A black pixel of a point list. */
typedef struct JbtPoint {
    int32_t x;
    int32_t y;
} JbtPoint;

/* ---- Construction and release ---- */

/* A new width x height image of type (with optional JBT_IMAGE_UNINIT), offsets 0, plain
 * rows, in *out; width or height 0 gives no pixels (rows null). Negative sizes give
 * 10003. Free with JbtImage_free. */
IMGFORGE_API JbtResult JbtImage_new(JbtState *state, uint32_t type, int32_t width,
                                    int32_t height, JbtImage **out);
/* The same, addressed from (xOffset, yOffset). */
IMGFORGE_API JbtResult JbtImage_newOffset(JbtState *state, uint32_t type, int32_t width,
                                          int32_t height, int32_t xOffset, int32_t yOffset,
                                          JbtImage **out);
/* Offsets 0; rows of types 1, 3, 5 and 8 padded to a multiple of 4 bytes. */
IMGFORGE_API JbtResult JbtImage_newAligned(JbtState *state, uint32_t type, int32_t width,
                                           int32_t height, JbtImage **out);

/* A type-100 image over the caller's packed rows, wordsPerRow words apart; no copy.
 * 10003 for null data or fewer words per row than the width needs; 118 when the row
 * table cannot be had. Release with JbtImage_unwrap. */
IMGFORGE_API JbtResult JbtImage_wrap(JbtState *state, void *data, int32_t width, int32_t height,
                                     int32_t wordsPerRow, JbtImage **out);
/* A type-3 image over the caller's rows, bytesPerRow apart (not checked against width).
 * 10003 for null data; 1 when the row table cannot be had. */
IMGFORGE_API JbtResult JbtImage_wrapRGB(JbtState *state, void *data, int32_t width,
                                        int32_t height, int32_t bytesPerRow, JbtImage **out);
/* Any type 1-9 or 100 over the caller's rows. 118 (reported) for null data or out,
 * 10004 (reported) for another type, 10005 when the row table cannot be had. */
IMGFORGE_API JbtResult JbtImage_wrapAll(JbtState *state, void *data, uint32_t type,
                                        int32_t width, int32_t height, int32_t bytesPerRow,
                                        JbtImage **out);
/* Hand the first row's address back through *data and free the record, table and
 * comment (never the pixels). 10003 (unwrap, not reported) or 118 (unwrapAll,
 * reported) when the image has no row table. */
IMGFORGE_API JbtResult JbtImage_unwrap(JbtImage *image, void **data);
IMGFORGE_API JbtResult JbtImage_unwrapRGB(JbtImage *image, void **data);
IMGFORGE_API JbtResult JbtImage_unwrapAll(JbtImage *image, void **data);

/* A copy with the same type, size and offsets (plain rows). With copyComment an unpacked
 * copy carries its own copy of the comment; a packed copy never does. */
IMGFORGE_API JbtResult JbtImage_dup(const JbtImage *image, uint8_t copyComment, JbtImage **out);
/* Renames the coordinates: the pixel at the old (xOffset, yOffset) is addressed as
 * (xOffset', yOffset') afterwards; no pixel moves. */
IMGFORGE_API JbtResult JbtImage_setOffset(JbtImage *image, int32_t xOffset, int32_t yOffset);
/* Borrowed pointer to image->h (valid while the image lives); 10003 for null out. */
IMGFORGE_API JbtResult JbtImage_getHeader(JbtImage *image, JbtImageHeader **out);
/* Replaces the comment by a copy of text (null removes it); 10005 (reported) when the
 * copy cannot be made, the old comment staying. */
IMGFORGE_API JbtResult JbtImage_setComment(JbtImage *image, const char *text);
/* Frees comment, pixels, row table and record of a constructed image; null accepted. */
IMGFORGE_API void JbtImage_free(JbtImage *image);

/* ---- Conversion ---- */

/* A new image of type target made from image (left unchanged), owned by the caller.
 * Same type: a copy without comment. Types convert as promotions (grey to wider or float,
 * bilevel to grey: black 0, white 255) or demotions (truncation, low bits, luminance
 * 0.299 R + 0.587 G + 0.114 B); type 100 goes through type 5. 10003 for a null image;
 * 10004 (reported) for type 7 with another type or a type outside the table; 118
 * (reported) when an image cannot be made. */
IMGFORGE_API JbtResult JbtImage_convert(const JbtImage *image, uint32_t target, JbtImage **out);

/* ---- Files ---- */

/* Token readers of the text headers: a decimal number / a "0" or "1" pixel, skipping
 * white space and "#" comments (appended to comment, at most 8191 bytes counted in
 * *commentLength). *error is 0, or 1 with result 0 on failure (also for a number past
 * 31 bits). A null error gives 10003. */
IMGFORGE_API int32_t JbtImage_pbmGetToken(FILE *stream, uint8_t *error, char *comment,
                                          int32_t *commentLength, JbtState *state);
IMGFORGE_API int32_t JbtImage_pbmGetPBMToken(FILE *stream, uint8_t *error, char *comment,
                                             int32_t *commentLength, JbtState *state);

/* Writes the file form of the image's type ("P4" for 5 and 100, "P5", "P6", "Q1"-"Q5";
 * comment lines of at most 70 characters) / only its header. 10003 for null arguments,
 * 10004 (reported) for type 7 or unknown, 10000 (reported) for a failed write. */
IMGFORGE_API JbtResult JbtImage_pSaveF(JbtImage *image, FILE *stream);
IMGFORGE_API JbtResult JbtImage_pSaveHeaderF(JbtImage *image, FILE *stream);
/* JbtImage_pSaveF into a new file; 118 (reported) when it cannot be opened, 10000 when
 * it cannot be closed. */
IMGFORGE_API JbtResult JbtImage_save(JbtImage *image, const char *fileName);

/* Reads one image file and hands it out as type (read type, a promotion of it, or 100
 * from "P1"/"P4"). 10003 for null arguments; 10000 (reported) for a bad or unknown magic,
 * a bad header (numbers past 31 bits, maxval 0, a size past the cap) or short data;
 * 10004 (reported) when the type read cannot become type. */
IMGFORGE_API JbtResult JbtImage_pLoadF(JbtState *state, uint32_t type, FILE *stream,
                                       JbtImage **out);
/* JbtImage_pLoadF from a file; 118 (reported) when it cannot be opened. */
IMGFORGE_API JbtResult JbtImage_load(JbtState *state, uint32_t type, const char *fileName,
                                     JbtImage **out);

/* Raw rows: width x element size bytes a row (types 5 and 100: ceil(width / 8) bytes,
 * first pixel in the most significant bit); mode 256 writes multi-byte elements most
 * significant byte first. 12 (reported "Invalid image type") for a type without raw form,
 * 2001 (reported) for a failed write. */
IMGFORGE_API JbtResult JbtImage_saveRawF_(JbtImage *image, uint32_t type, FILE *stream,
                                          int32_t mode, JbtState *state);
IMGFORGE_API JbtResult JbtImage_saveRaw_(JbtImage *image, uint32_t type, const char *fileName,
                                         int32_t mode, JbtState *state);
/* Reads width x height pixels of type (+ JBT_RAW_REVERSED) into a new image. 12 for a
 * type without raw form; 2000 (reported) for short data or a size past the cap. */
IMGFORGE_API JbtResult JbtImage_loadRawF(uint32_t type, int32_t width, int32_t height,
                                         FILE *stream, JbtImage **out, JbtState *state);
IMGFORGE_API JbtResult JbtImage_loadRaw(uint32_t type, int32_t width, int32_t height,
                                        const char *fileName, JbtImage **out, JbtState *state);

/* ---- Point lists ---- */

/* A type-5 (bim) or type-100 (pim) image with the pixel of every point set. 10003 for
 * null points or a point outside the frame. */
IMGFORGE_API JbtResult JbtImage_pts_to_bim(int32_t width, int32_t height, int32_t xOffset,
                                           int32_t yOffset, int32_t count,
                                           const JbtPoint *points, JbtImage **out,
                                           JbtState *state);
IMGFORGE_API JbtResult JbtImage_pts_to_pim(int32_t width, int32_t height, int32_t xOffset,
                                           int32_t yOffset, int32_t count,
                                           const JbtPoint *points, JbtImage **out,
                                           JbtState *state);
/* Puts the points in a random order (the C library's rand); returns 0. */
IMGFORGE_API JbtResult JbtImage_shuffle_pts(JbtPoint *points, int32_t count);
/* Reads a point list: the text form "w h n" and n "x y" lines, or a "P" image file whose
 * black pixels become the points. *points is allocated with the state's malloc and owned
 * by the caller; *image (when image is not null) too. 10003 for null arguments, 10000
 * (reported) for a bad list (numbers outside 32 bits, a negative size or count, a point
 * outside the frame), 1 (reported) when memory runs out, or the image reader's code. */
IMGFORGE_API JbtResult JbtImage_read_pts(FILE *stream, int32_t *width, int32_t *height,
                                         int32_t *count, JbtImage **image, JbtPoint **points,
                                         JbtState *state);
IMGFORGE_API JbtResult JbtImage_read_pts_packed(FILE *stream, int32_t *width, int32_t *height,
                                                int32_t *count, JbtImage **image,
                                                JbtPoint **points, JbtState *state);

#ifdef __cplusplus
}
#endif

#endif /* JBT_IMAGE_H */
