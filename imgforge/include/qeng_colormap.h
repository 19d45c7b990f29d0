/* Colormaps of palette images (colour space 11, "BuildMap"): the record, the compact
 * specifier such as "4-4-4.cmap" that describes a regular grid of levels per channel, the
 * grid itself, single entries, resizing, and the header section "Photometry" ("map",
 * "values", "model", "operator").
 *
 * A colormap is a smart object: copy method, reserved word, free method first. Texts and
 * values handed out by QEngGetColormapData are the colormap's own. */
#ifndef QENG_COLORMAP_H
#define QENG_COLORMAP_H

#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QEngColormap QEngColormap;
struct QEngColormap {
    QEngColormap *(*copy)(const QEngColormap *self); /* null when entries x channels < 1 */
    intptr_t reserved;
    void (*free)(QEngColormap *self);
    int32_t entries;
    int32_t channels;
    char *map;         /* the specifier the values were generated from; owned, may be null */
    char *model;       /* colour-space keyword of the entries; owned, may be null */
    int32_t *values;   /* entries x channels, entry after entry; owned */
    int32_t changed;   /* 0 while the values are what map generates */
};

/* The largest bits per sample of a generated grid: its storage has 2^bits entries. */
#define QENG_COLORMAP_MAX_BITS 16

/* A new empty colormap with its methods; null when no memory. */
IMGFORGE_API QEngColormap *QEngAllocColormap(void);
/* A new specifier "c0-c1-...ck.cmap" (caller frees, qeng_internal_free); null for a null
 * array, count below 1 or a level count below 1. */
IMGFORGE_API char *QEngCreateColormapSpecifier(int count, const int *levels);
/* The number of level counts of a specifier and a new array of them (caller frees) in
 * *levels. 0 with a null array for null arguments and for a text that is not a specifier:
 * one or more decimal counts joined by single "-", then ".cmap". */
IMGFORGE_API int QEngParseColormapSpecifier(const char *specifier, int **levels);
/* Generates the grid of the specifier at bits per sample: channel 0 slowest, level i of a
 * channel of f levels is i x (2^bits - 1) / (f - 1) + 0.5 truncated; storage for 2^bits
 * entries, the first (product of the counts) filled. 1; 0 for null arguments, bits outside
 * 1..QENG_COLORMAP_MAX_BITS, a product below 1 or above 2^bits; -1 when no memory (the
 * colormap is then unchanged). */
IMGFORGE_API int QEngCreateColormapValues(QEngColormap *cm, const char *specifier, int bits);
/* Replaces texts (copies, null for none) and values (a copy of entries x channels). 1; 0
 * for a null colormap or values or a product below 1; -1 when no memory (the colormap then
 * has no texts and no values). */
IMGFORGE_API int QEngSetColormapData(QEngColormap *cm, int entries, int channels,
                                     const char *map, const char *model, const int32_t *values,
                                     int changed);
/* Fills the slots given (each optional) with the colormap's own fields. 0 for null. */
IMGFORGE_API int QEngGetColormapData(const QEngColormap *cm, int *entries, int *channels,
                                     const char **map, const char **model,
                                     const int32_t **values, int *changed);
/* New storage of channels x entries keeping the overlap (new places 0); sets the counts
 * and the changed flag. 1; 0 for null, a count below 1 or no memory. */
IMGFORGE_API int QEngResizeColormap(QEngColormap *cm, int channels, int entries);
/* Copies one entry in (out); the setter sets the changed flag. 0 for null arguments or an
 * index outside 0..entries-1. */
IMGFORGE_API int QEngSetColormapValue(QEngColormap *cm, int index, const int32_t *values);
IMGFORGE_API int QEngGetColormapValue(const QEngColormap *cm, int index, int32_t *values);
/* For a palette header the colour space of "model", else "operator", else 2; 0 for null or
 * another photometry code. */
IMGFORGE_API QEngColor QEngGetColormapPhotometry(QEngHeaderStruct *header);
/* A new colormap from a palette header: the grid of "map" at the first bits/sample value,
 * or the rows of "values". 1; 0 for null arguments, another photometry code, a "map" that
 * does not generate, or no memory. */
IMGFORGE_API int QEngLoadColormap(QEngHeaderStruct *header, QEngColormap **result);
/* Removes "map", "model" and "values", then writes "model" when there is model text, and
 * "map" for an unchanged generated colormap or else "values". cm may be null. 0 for a null
 * header. */
IMGFORGE_API int QEngSaveColormap(QEngHeaderStruct *header, const QEngColormap *cm);

#ifdef __cplusplus
}
#endif

#endif
