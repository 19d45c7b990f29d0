/* Colour encodings: white points, primaries and RLab viewing conditions; the non-linearity
 * and the encoding of sample codes; the white and black of each colour space; and the
 * built-in ICC profiles. The records travel in the header section "Photometry".
 *
 * Every operation returns 1 on success and 0 for a null argument or no memory unless its
 * comment says otherwise. Records returned by "Assign", "Copy", "Str..." and "Create"
 * operations are new engine memory owned by the caller: plain records are freed with
 * qeng_internal_free, matrices with QEngFreeMatrix, encodings through their free method.
 * Header numbers are read and written without the user's locale. */
#ifndef QENG_COLORENC_H
#define QENG_COLORENC_H

#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_matrix.h"
#include "qeng_pwl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- White points ------------------------------------------------------------------- */

/* Illuminant codes; 11 is "unknown". */
enum {
    QENG_ILLUM_D50 = 0, QENG_ILLUM_D55, QENG_ILLUM_D65, QENG_ILLUM_D75, QENG_ILLUM_9300,
    QENG_ILLUM_A, QENG_ILLUM_C, QENG_ILLUM_F2, QENG_ILLUM_F7, QENG_ILLUM_F11, QENG_ILLUM_E,
    QENG_ILLUM_UNKNOWN
};

typedef struct QEngWhitePoint {
    int32_t illuminant; /* 0..10 named, 11 "unknown" */
    char name[9];
    double x, y;        /* chromaticity */
    double X, Y, Z;     /* tristimulus; Y = 1 in the built-in records */
} QEngWhitePoint;

/* Kinds of QEngSetWhitePoint and QEngStrs2WhitePoint. */
enum {
    QENG_WP_CODE = 0,   /* value: const int32_t * illuminant code */
    QENG_WP_NAME = 1,   /* value: const char * name (QEngStrs2WhitePoint: or file name) */
    QENG_WP_XY = 2,     /* value: const double[2] */
    QENG_WP_XYZ = 3     /* value: const double[3] */
};

/* The illuminant code of a name (any case; "unknown" gives 11); 11 for null or no match. */
IMGFORGE_API int QEngStr2Illum(const char *name);
/* The name of a code; "unknown" for codes outside 0..10. Static text. */
IMGFORGE_API const char *QEngIllum2Str(int code);
/* Copies the record of code 0..10 into dst and returns 1; copies the "unknown" record and
 * returns 2 for any other code; 0 for a null dst. */
IMGFORGE_API int QEngGetWhitePoint(int code, QEngWhitePoint *dst);
IMGFORGE_API QEngWhitePoint *QEngCopyWhitePoint(const QEngWhitePoint *wp);
/* The colour space's default white point (D50, D65 or "unknown"); for spaces 4, 5, 7 and
 * 102 a copy of the given white point (optional) instead. */
IMGFORGE_API QEngWhitePoint *QEngAssignWhitePoint(QEngColor space, const QEngWhitePoint *given);
/* Fills wp from a code (above 10: D50), a name (no match: D50), a chromaticity or a
 * tristimulus (the first built-in record within 0.001, else "unknown" with the values).
 * 1; -1 for another kind; 0 for null arguments. */
IMGFORGE_API int QEngSetWhitePoint(QEngWhitePoint *wp, int kind, const void *value);
/* From an illuminant name, two numbers (x y) or three (X Y Z); null otherwise. */
IMGFORGE_API QEngWhitePoint *QEngStr2WhitePoint(const char *text);
/* kind 1: texts[0] an illuminant name or the name of a file holding two or three numbers;
 * kind 2: texts[0..1] x, y; kind 3: texts[0..2] X, Y, Z. Null after a report otherwise. */
IMGFORGE_API QEngWhitePoint *QEngStrs2WhitePoint(int kind, const char *const *texts);
/* *result: the header's "whitePoint" (null when it does not parse), or without the key the
 * default of the header's colour space. 1; 0 for null arguments. */
IMGFORGE_API int QEngLoadWhitePoint(QEngHeaderStruct *header, QEngWhitePoint **result);
/* Removes "whitePoint" and writes it again when wp (optional) differs from the colour
 * space's default by more than 1e-6: the name, or X Y Z for "unknown". */
IMGFORGE_API int QEngSaveWhitePoint(QEngHeaderStruct *header, const QEngWhitePoint *wp);
/* A new 3x3 von Kries adaptation (in the LMS space) from src to dst white. */
IMGFORGE_API QEngMatrix *QEngAssignVonKries(const QEngWhitePoint *src, const QEngWhitePoint *dst);

/* ---- Primaries ---------------------------------------------------------------------- */

enum {
    QENG_PRIM_ORVEL = 0, QENG_PRIM_HUEW, QENG_PRIM_KODAK, QENG_PRIM_SMPTE, QENG_PRIM_NTSC,
    QENG_PRIM_UNKNOWN, QENG_PRIM_ROMM
};

typedef struct QEngPrimInfo {
    int32_t code;    /* 0..6; 5 "unknown" */
    char name[12];
    double xr, yr, xg, yg, xb, yb;
} QEngPrimInfo;

/* Kinds of QEngSetPrimInfo (value types) and QEngStrs2PrimInfo (text counts). */
enum {
    QENG_PRIM_BY_CODE = 0,  /* const int32_t *; invalid codes give "ORVEL" */
    QENG_PRIM_BY_NAME = 1,  /* const char *; no match gives "ORVEL" */
    QENG_PRIM_BY_XY = 3,    /* const double[6] chromaticities */
    QENG_PRIM_BY_XYZ = 4,   /* const double[9], three XYZ triples */
    QENG_PRIM_TEXTS_XY = 6, /* QEngStrs2PrimInfo: six texts */
    QENG_PRIM_TEXTS_XYZ = 9 /* QEngStrs2PrimInfo: nine texts */
};

/* The code of a name (any case, never "unknown"); 5 for null, -1 for no match. */
IMGFORGE_API int QEngStr2Prim(const char *name);
/* The name of codes 0..6, "unknown" otherwise. Static text. */
IMGFORGE_API const char *QEngPrim2Str(int code);
/* The colour space's default primaries. */
IMGFORGE_API QEngPrimInfo *QEngAssignPrimInfo(QEngColor space);
/* Fills prim by kind (above). 1; -1 for another kind; 0 for null arguments. */
IMGFORGE_API int QEngSetPrimInfo(QEngPrimInfo *prim, int kind, const void *value);
/* kind 1: texts[0] a primaries name or the name of a file of six or nine numbers; kind 6:
 * six chromaticity texts; kind 9: nine XYZ texts. Null after a report otherwise. */
IMGFORGE_API QEngPrimInfo *QEngStrs2PrimInfo(int kind, const char *const *texts);
/* *result from the header's "primaries": six numbers, nine numbers, or a primaries name
 * (header values never name files); without the key the colour space's default. 1; 0 when
 * nothing results (*result null). */
IMGFORGE_API int QEngLoadPrimInfo(QEngHeaderStruct *header, QEngPrimInfo **result);
/* Removes "primaries"; writes it when prim (optional) differs from the default by more
 * than 1e-6: the six numbers for code 5, else the name. */
IMGFORGE_API int QEngSavePrimInfo(QEngHeaderStruct *header, const QEngPrimInfo *prim);
/* A new RGB-to-XYZ matrix of the primaries under the white point; null when the primaries'
 * chromaticity matrix is singular. */
IMGFORGE_API QEngMatrix *QEngPrimInfo2Matrix(const QEngPrimInfo *prim, const QEngWhitePoint *wp);

/* ---- Named matrices ----------------------------------------------------------------- */

/* Frees *slot and stores the colour space's named XYZ-to-space matrix (described by its
 * name, such as "QENG_3x3_XYZ_TO_SRGB"). 1; 2 with an undescribed identity for spaces
 * without one; 0 for a null slot or no memory. */
IMGFORGE_API int QEngAssignFromXYZ3x3(QEngMatrix **slot, QEngColor space);
/* As QEngAssignFromXYZ3x3 with the inverse ("inverse of %s"). 2 and the slot untouched for
 * spaces without a matrix; -1 and an empty slot when the inversion fails. */
IMGFORGE_API int QEngAssignToXYZ3x3(QEngMatrix **slot, QEngColor space);

/* ---- RLab viewing conditions -------------------------------------------------------- */

typedef struct QEngRLabParams {
    int32_t device;          /* 0 print, 1 transp, 2 slide, 3 crt */
    char deviceName[12];
    int32_t surround;        /* 0 dark, 1 dim, 2 avg */
    char surroundName[12];
    double D;                /* degree of adaptation */
    double Ln;               /* adapting luminance */
    double sigma;            /* the RLab exponent */
} QEngRLabParams;

/* A new 3x3 RLab adaptation matrix for the white point. */
IMGFORGE_API QEngMatrix *QEngCreateRLabMatrix(const QEngRLabParams *rlab, const QEngWhitePoint *wp);
/* From "device surround" (names, any case) or "D sigma Ln" (numbers within 0.001 of a
 * built-in row, first row winning); null after a report otherwise. */
IMGFORGE_API QEngRLabParams *QEngStr2RLabParams(const char *text);
/* As QEngStr2RLabParams over count words. */
IMGFORGE_API QEngRLabParams *QEngStrs2RLabParams(int count, const char *const *words);
/* *result from "device" and "surround", or from "d", "sigma" and "ln"; 1 and null when
 * neither "device" nor "d" is there; 0 when a partner key is missing or a text does not
 * parse. */
IMGFORGE_API int QEngLoadRLabParams(QEngHeaderStruct *header, QEngRLabParams **result);
/* Removes the five RLab keys; writes "device" and "surround" when rlab (optional) is not
 * print/avg. */
IMGFORGE_API int QEngSaveRLabParams(QEngHeaderStruct *header, const QEngRLabParams *rlab);
/* A copy of the built-in row device x 3 + surround; null for codes out of range. */
IMGFORGE_API QEngRLabParams *QEngAssignRLabParams(int device, int surround);
IMGFORGE_API QEngRLabParams *QEngCopyRLabParams(const QEngRLabParams *rlab);

/* ---- Small helpers ------------------------------------------------------------------ */

/* The colour space of a header's samples: its photometry code, or for a palette (11) the
 * keyword in Photometry "model", else "operator", else 2. 0 for null. */
IMGFORGE_API QEngColor __getHeaderPhoto(QEngHeaderStruct *header);
/* 1 when the n doubles agree within 1e-6 element by element, else 0. */
IMGFORGE_API int __compareDoubles(const double *a, const double *b, int n);
/* 1 when the n doubles agree within 0.001 (bounds exclusive), else 0. */
IMGFORGE_API int __QEngEqualDblArrays(const double *a, const double *b, int n);
/* xy from XYZ; 1, or 2 with 0, 0 for a zero sum. */
IMGFORGE_API int __QEngXYZ2xy(const double XYZ[3], double xy[2]);

/* ---- Non-linearity ------------------------------------------------------------------ */

typedef struct QEngNonLinParams {
    double gamma;
    double offset;
    double top;        /* what white encodes to: 1 or 100 */
    double topOffset;  /* top + offset */
    double threshold;  /* end of the linear toe, in linear units */
    double slope;      /* of the toe */
    double a, b;       /* multipliers of the Lab-like sets */
} QEngNonLinParams;

/* Copies the colour space's built-in set. 1, or 2 for a space that falls to the linear
 * set by default. */
IMGFORGE_API int QEngAssignNonLin(QEngNonLinParams *nl, QEngColor space);
/* A new RLAB set whose gamma is the record's sigma (print/avg for null). */
IMGFORGE_API QEngNonLinParams *QEngCreateRLabNonLin(const QEngRLabParams *rlab);
/* *result: the space's set, then "gamma" and "nonlinearOffset" from the header, with
 * top+offset, threshold and slope derived again when either was there (no toe for a gamma
 * up to 1; a gamma that is not positive keeps the space's set). */
IMGFORGE_API int QEngLoadNonLinParams(QEngHeaderStruct *header, QEngNonLinParams **result);
/* Removes "gamma" and "nonlinearOffset"; writes each ("%8.6f") that differs from the
 * space's set by more than 1e-6. */
IMGFORGE_API int QEngSaveNonLinParams(QEngHeaderStruct *header, const QEngNonLinParams *nl);
/* Linear to non-linear value; 2 (result 0) for a gamma of 0. */
IMGFORGE_API int __QEngY2L(double *result, double linear, const QEngNonLinParams *nl);
/* Non-linear to linear value; 2 (result 0) for a top+offset of 0. */
IMGFORGE_API int __QEngL2Y(double *result, double value, const QEngNonLinParams *nl);

/* Curve kinds of QEngCreateColorTRC. */
enum { QENG_TRC_TO_NONLINEAR = 3, QENG_TRC_TO_LINEAR = 4, QENG_TRC_OFFSET = 8 };

/* A new curve of n points from first to last input (the last exactly): kind 3 linear to
 * non-linear by nl, 4 the reverse, 8 input plus nl->gamma (the first parameter; 0 for a
 * null nl), any other kind the input. Null for n below 2. */
IMGFORGE_API QEngPiecewiseLinTable *QEngCreateColorTRC(int n, double first, double last,
                                                       int kind, const QEngNonLinParams *nl);

typedef struct QEngColorTable {
    double values[100];
    int32_t range;  /* 100: inputs 0, 0.01 .. 0.99; 1: inputs 0, 1 .. 99 */
} QEngColorTable;

/* 100 samples of the curve: at 0.01 steps when the curve at 99 exceeds 100, else at 1. */
IMGFORGE_API int QEngCreateColorTable(QEngColorTable *result, QEngPiecewiseLinTable *curve);

/* ---- Sample encodings --------------------------------------------------------------- */

/* A code c of channel i stands for (c + offset[i]) / scale[i]. A smart object. */
typedef struct QEngEncodeParams QEngEncodeParams;
struct QEngEncodeParams {
    QEngEncodeParams *(*copy)(const QEngEncodeParams *self);
    intptr_t reserved;
    void (*free)(QEngEncodeParams *self);
    double *scale;                    /* channels values, owned */
    double *offset;                   /* channels values, owned */
    QEngMatrix *matrix;               /* channels x channels, owned, may be null */
    QEngPiecewiseLinTable **curves;   /* channels curves, owned, may be null */
    int32_t channels;
    int32_t direction;                /* of the matrix and curves: 1 or other */
};

/* A new record with zero scale and offset; null for a count below 1. */
IMGFORGE_API QEngEncodeParams *QEngAllocEncodeParams(int channels);
/* Fills scale (offset) for the space at bits[i] bits per channel. -1 when the record's
 * channel count is not the space's; 0 for a bits value of 0, spaces 11 and 12, or null. */
IMGFORGE_API int QEngCreateEncodingScale(QEngEncodeParams *enc, QEngColor space, const int *bits);
IMGFORGE_API int QEngCreateEncodingOffset(QEngEncodeParams *enc, QEngColor space, const int *bits);
/* Replaces the matrix by the diagonal of scale (direction 1) or 1/scale; a zero scale
 * leaves no matrix. 1; -1 when no memory. */
IMGFORGE_API int QEngCreateEncodingMatrix(QEngEncodeParams *enc, int direction);
/* Replaces the curves: channel i gets a 4096-point curve over 0..2^bits[i]-1 adding
 * offset[i] (direction 1) or -(offset[i]/scale[i]). 1; -1 when no memory. */
IMGFORGE_API int QEngCreateEncodingTrcs(QEngEncodeParams *enc, const int *bits, int direction);
/* Creates scale and offset where all zero, sets device spaces' scale to 2^bits-1, then
 * the matrix. The first result other than 1. */
IMGFORGE_API int QEngNormalizeEncoding(QEngEncodeParams *enc, const int *bits, QEngColor space,
                                       int direction);
/* *result: "scale" and "offset" from the header where present, else created for the
 * header's space and depths. */
IMGFORGE_API int QEngLoadEncodeParams(QEngHeaderStruct *header, QEngEncodeParams **result);
/* Removes "scale" and "offset"; writes each that differs from the created one. */
IMGFORGE_API int QEngSaveEncodeParams(QEngHeaderStruct *header, const QEngEncodeParams *enc);

/* ---- White, black and profiles ------------------------------------------------------ */

/* The white (black) of the space, one sample per channel into dst: width 8 uint8_t, 16
 * uint16_t (v x max + 0.5 truncated), 32 float, 64 double. 0 for a space without one or
 * another width. */
IMGFORGE_API int QEngGetWhiteColor(QEngColor space, int width, void *dst);
IMGFORGE_API int QEngGetBlackColor(QEngColor space, int width, void *dst);
/* The built-in ICC profile (version 2.4, input class, XYZ connection space) of spaces 1,
 * 2, 6, 22 and 111: *profile the bytes (static, never freed), *length their count. 1; -1
 * with null and 0 for other spaces; 0 for null outputs. */
IMGFORGE_API int QEngColorGetICCProfile(QEngColor space, const unsigned char **profile,
                                        int *length);

#ifdef __cplusplus
}
#endif

#endif
