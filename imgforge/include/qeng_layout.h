/* Image layout rules, windows and code names.
 *
 * Line sizes: a line of one separation (image part) of depth d and n pixels takes
 * ceil(d*n/8) bytes for d up to 8, 2*ceil(d*n/16) for d from 9 to 16 and 4*ceil(d*n/32)
 * above 16, so lines of 16-bit and 32-bit samples are whole 2- and 4-byte units. Depths
 * run from 1 to 64; larger lines than INT_MAX bytes are refused.
 *
 * Names returned by the *2Str functions are static text, never freed. Names are read
 * without regard to ASCII case. */
#ifndef QENG_LAYOUT_H
#define QENG_LAYOUT_H

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A pixel window: left, top, width and height in pixels. */
typedef struct QEngWin {
    int x;
    int y;
    int width;
    int height;
} QEngWin;

/* A fractional window: left, top, width and height as fractions of the image's width and
 * height. */
typedef struct QEngFWin {
    double x;
    double y;
    double width;
    double height;
} QEngFWin;

/* Compression codes (7 and 8 are not used). */
typedef int QEngCompression;
enum {
    QENG_COMP_UNCOMPRESSED = 0, /* "uncompressed" */
    QENG_COMP_JPEG = 1,         /* "jpeg" */
    QENG_COMP_CCITT_G3 = 2,     /* "ccitt-g3" */
    QENG_COMP_CCITT_G4 = 3,     /* "ccitt-g4" */
    QENG_COMP_CCITT_G3_2D = 4,  /* "ccitt-g3-2d" */
    QENG_COMP_FG = 5,           /* "fg" */
    QENG_COMP_DEFLATE = 6,      /* "deflate" */
    QENG_COMP_QLZ = 9,          /* "qlz" */
    QENG_COMP_LZW = 10,         /* "lzw" */
    QENG_COMP_ASCII85 = 11,     /* "ascii85" */
    QENG_COMP_BASE64 = 12,      /* "base64" */
    QENG_COMP_BASE32 = 13,      /* "base32" */
    QENG_COMP_BASE16 = 14       /* "base16", also read from "hex" */
};

/* Interleave codes; as descriptor mask bits they are 1 << code. */
typedef int QEngInterleave;
enum {
    QENG_INTERLEAVE_SCANLINE = 0,   /* "scanline": each separation's line after the other */
    QENG_INTERLEAVE_PIXEL = 1,      /* "pixel": all samples of one pixel together */
    QENG_INTERLEAVE_FRAME = 2,      /* "frame": each separation as a whole image */
    QENG_INTERLEAVE_COMPRESSION = 3 /* "compression": the data is a compressed stream */
};

/* Line-order codes. */
typedef int QEngOrient;
enum {
    QENG_ORIENT_TB = 0, /* "TB": top to bottom (also read from "LRTB") */
    QENG_ORIENT_BT = 1  /* "BT": bottom to top (also read from "LRBT") */
};

/* Scan-direction codes: pixel direction, then line direction. */
enum {
    QENG_SCANDIR_LRTB = 0,
    QENG_SCANDIR_LRBT = 1,
    QENG_SCANDIR_RLTB = 2,
    QENG_SCANDIR_RLBT = 3,
    QENG_SCANDIR_TBRL = 4,
    QENG_SCANDIR_TBLR = 5,
    QENG_SCANDIR_BTRL = 6,
    QENG_SCANDIR_BTLR = 7
};

/* The name of a compression code; "unknown" for a code without one. */
IMGFORGE_API const char *QEngComp2Str(int code);

/* The compression code of a name (optional; "hex" reads as 14); -1 for null or an unknown
 * name. */
IMGFORGE_API int QEngStr2Comp(const char *name);

/* "pixel" for 1, "frame" for 2, "compression" for 3, "scanline" for any other code. */
IMGFORGE_API const char *QEngInterleave2Str(int code);

/* 1 for "pixel", 2 for "frame", 3 for "compression"; 0 for "scanline", null and any other
 * name. */
IMGFORGE_API int QEngStr2Interleave(const char *name);

/* "TB" for 0, "BT" for 1, "unknown" otherwise. */
IMGFORGE_API const char *QEngOrient2Str(int code);

/* 0 for "TB", "LRTB" and null; 1 for "BT", "LRBT"; -1 for any other name. */
IMGFORGE_API int QEngStr2Orient(const char *name);

/* The name of a scan-direction code ("LRTB" ... "BTLR"); "unknown" for other codes. */
IMGFORGE_API const char *QEngScanDir2Str(int code);

/* The scan-direction code of a name; 0 for null; -1 for an unknown name. */
IMGFORGE_API int QEngStr2ScanDir(const char *name);

/* Bytes of one separation's line (see the head of this header).
 *   depth   bits per sample, 1 to 64
 *   pixels  pixels per line, 0 or more
 * Returns the bytes; -1 for a depth or pixel count out of range or a line above INT_MAX
 * bytes. */
IMGFORGE_API int QEngCalcBytesPerSep(int depth, int pixels);

/* Bytes of each separation of a scanline-interleaved line, all separations one after the
 * other. A separation of depth 9 to 16 starts on a 2-byte boundary and one above 16 on a
 * 4-byte boundary: the pad bytes are counted to the separation before it. The whole line
 * is padded to the unit of the first separation's depth, the pad counted to the last.
 *   bytes   out  count elements: each separation's bytes with its padding
 *   count   in   separations, 0 or more
 *   depths  in   count depths, each 1 to 64
 *   pixels  in   pixels per line
 * Returns the bytes of the whole line (0 for count 0, when the arrays may be null); -1 for
 * a null array, a depth or count out of range, or a line above INT_MAX bytes; bytes is
 * then undefined. */
IMGFORGE_API int QEngCalcBytesArray(int *bytes, int count, const int *depths, int pixels);

/* Bytes of a line by interleave. Scanline (0): as QEngCalcBytesArray. Pixel (1): bytes[0]
 * is the line of all count samples of every pixel packed at the first separation's depth
 * (whole 2- or 4-byte units for depths above 8), the other elements 0, and the result is
 * bytes[0]. Frame and compression: every element 0 and the result 0. Errors as
 * QEngCalcBytesArray. */
IMGFORGE_API int QEngCalcInterleaveBytesArray(int interleave, int *bytes, int count,
                                              const int *depths, int pixels);

/* As QEngCalcBytesArray, then each element rounded up to a multiple of alignment (a power
 * of two; 0 leaves the elements as they are). Returns the sum of the elements; -1 also for
 * an alignment that is negative or not a power of two. */
IMGFORGE_API int QEngCalcAlignedBytesArray(int *bytes, int alignment, int count,
                                           const int *depths, int pixels);

/* As QEngCalcInterleaveBytesArray with the alignment of QEngCalcAlignedBytesArray: for
 * pixel interleave bytes[0] is rounded up. */
IMGFORGE_API int QEngCalcAlignedInterleaveBytesArray(int interleave, int *bytes,
                                                     int alignment, int count,
                                                     const int *depths, int pixels);

/* Turns a fractional window into a pixel window of an image of width x height pixels:
 * x = trunc(fx*W + 0.4999) (trunc(fx*W - 0.4999) for fx < 0), y likewise, and the far edge
 * trunc((fx + fw)*W + 0.5), width = far edge - x; height likewise.
 *   fwin  in   the fractional window
 *   win   out  the pixel window; untouched on failure
 * Returns 1; 0 for a negative fractional width or height, a negative image size, a null
 * pointer, a value that is not a number, or a result outside the range of int. */
IMGFORGE_API int QEngFWinToWin(int width, int height, const QEngFWin *fwin, QEngWin *win);

/* Turns a pixel window into fractions of an image of width x height pixels.
 *   win   in   the pixel window
 *   fwin  out  x/W, y/H, width/W, height/H; untouched on failure
 * Returns 1; 0 when the image width or height is 0 or negative, or a pointer is null. */
IMGFORGE_API int QEngWinToFWin(int width, int height, const QEngWin *win, QEngFWin *fwin);

/* Clips a pixel window to an image of width x height pixels: both edges of each axis are
 * clamped into the image, and a far edge left before the near one is moved onto it, so a
 * window wholly outside becomes empty at the nearest image edge.
 *   win  in/out  the window, changed in place
 * Returns 1 when the window lay inside the image, 2 when it was changed; 0 when the image
 * width or height is 0 or negative, or win is null (win is then untouched). */
IMGFORGE_API int QEngCropWin(int width, int height, QEngWin *win);

#ifdef __cplusplus
}
#endif

#endif
