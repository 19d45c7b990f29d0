/* Colour conversions of pixel rasters and single colours.
 *
 * RGB to grey: a three-channel RGB raster (8 bits per channel, byte order 0, frame 32;
 * channel 0 red, 1 green, 2 blue) becomes a one-channel 8-bit grey raster of colour model
 * 5 without colormap, with the source's size and resolutions and a 32-pixel frame. The
 * weightings differ in weights and rounding:
 *   pixrQuantizeRGB     round(0.252939 R) + round(0.684458 G) + round(0.062603 B), each
 *                       term rounded half up (white 255; R, G, B alone 64, 175, 16)
 *   pixrRGBToGray       floor(0.299 R) + floor(0.587 G) + floor(0.114 B) (white 254)
 *   pixrRGBToGrayFast   floor(R / 4) + floor(G / 2) + floor(G / 8) + floor(B / 8) (white
 *                       252)
 *
 * CIE colours: single RGB colours become CIE 1976 L*u*v* or L*a*b* through one fixed
 * RGB-to-XYZ matrix (rows X, Y, Z; columns R, G, B):
 *   X  0.468682  0.356608  0.13862
 *   Y  0.252939  0.684458  0.062603
 *   Z  0.022318  0.109283  0.693101 (L*u*v*), 0.693103 (L*a*b*)
 * RGB rasters become rasters of L*a*b* code bytes (colour model 3) and back through integer
 * tables built per call; a chroma table over the 16 x 16 x 16 cells of the RGB cube marks
 * the chromatic colours and makes 1-bit masks; index rasters expand through colormaps, and
 * colormaps receive regular colour cubes.
 *
 * Each failure of a routine here is reported through ipwReportError with the module name
 * "pipeline/suppliers/voveru/ridozo/src/color" and a line. */
#ifndef CONVPIPE_PIXR_COLOR_H
#define CONVPIPE_PIXR_COLOR_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Converts `source` into the grey raster at *dest.
 *   source  in      3 channels, depth 8, byte order 0, frame 32; not changed
 *   dest    in/out  null: receives a new raster owned by the caller (free it with
 *                   pixrDestroy); else a raster reused when it fits (one channel, colour
 *                   model 5, no colormap, depth 8, frame 32, resolutions within one dot
 *                   per inch, width and height within 32 pixels of the source's). The
 *                   rows are written over the source's width rounded up to 4 pixels; in
 *                   a reused raster narrower or lower than the source, what lands in its
 *                   frame is cleared afterwards, and a wider one keeps its pixels past
 *                   the source's size.
 * Returns 0; 118 for a null source or dest; 1000-1004 when the source fails validation
 * (1001 also for a depth other than 4 or 8, 1002 for one channel, 1004 without a frame);
 * 8 for 4-bit channels; 112 (or a validation code) when *dest holds a raster that does
 * not fit, which is then left unchanged; 1 when memory runs out; pixrRGBToGrayFast: 14
 * when the yield callback, polled after every row, answers non-zero. On failure a raster
 * created by the call is destroyed and *dest is left as it was; a reused raster may hold
 * the rows converted before a stop. */
IPErrorCode pixrQuantizeRGB(IPWState *state, Pixr *source, Pixr **dest);
IPErrorCode pixrRGBToGray(IPWState *state, Pixr *source, Pixr **dest);
IPErrorCode pixrRGBToGrayFast(IPWState *state, Pixr *source, Pixr **dest);

/* The pixrRGBToGray conversion in place: the grey plane is written over the green
 * channel's buffer and `raster` itself becomes a one-channel raster of colour model 5
 * without colormap over that buffer (the record stays the caller's); the red and blue
 * channels and their buffers are freed. Nothing is allocated, so the call cannot fail
 * once it has begun writing.
 * Returns 0; 118 for a null raster; 1000-1004 when it fails validation (byte order 0,
 * frame 32); 8 for a depth other than 8; 2 for a channel count other than 3. On failure
 * the raster is unchanged. */
IPErrorCode pixrRGBToGrayInPlace(IPWState *state, Pixr *raster);

/* ---- CIE L*u*v* and L*a*b* of single colours ---- */

/* The white point of the L*u*v* conversion: its Y and its chromaticities u'n and v'n. */
typedef struct LuvWhite {
    double whiteY;
    double whiteU;
    double whiteV;
} LuvWhite;

/* The white point of the L*a*b* conversion: its Z, X and Y, in the units of the R, G and B
 * values given to the conversion. */
typedef struct LabWhite {
    double whiteZ;
    double whiteX;
    double whiteY;
} LabWhite;

/* Stores in *size the bytes of a white-point record; one size serves LuvWhite and
 * LabWhite. The caller allocates the record from the state's general allocator (set 0)
 * and gives it back with ipwLuvFree or ipwLabFree.
 * Returns 0; 118 for a null size. */
IPErrorCode ipwLuvRecordSize(IPWState *state, size_t *size);
IPErrorCode ipwLabRecordSize(IPWState *state, size_t *size);

/* Sets the white point (X, Y, Z) into the record: Y, u'n = 4X / (X + 15Y + 3Z) and
 * v'n = 9Y / (X + 15Y + 3Z). All three 0 selects the default white X 0.964, Y 1,
 * Z 0.8246.
 * Returns 0; 118 for a null record. */
IPErrorCode ipwLuvSetWhitePoint(IPWState *state, double x, double y, double z,
                                LuvWhite *record);

/* Converts (r, g, b), each taken on a 0-to-255 scale, to L*, u* and v*: X, Y and Z are the
 * matrix products divided by 255; L* = 116 (Y / Yn)^0.333333333 - 16 above the ratio
 * 0.008856, else 903.3 Y / Yn; u* = 13 L* (u' - u'n) and v* = 13 L* (v' - v'n), with
 * u' = v' = 0 where X + 15Y + 3Z is 0.
 *   record  in   a white point set by ipwLuvSetWhitePoint
 *   l, u, v out  the three values; left unchanged on failure
 * Returns 0; 118 for a null record or output. */
IPErrorCode ipwRGBToLuv(IPWState *state, int32_t r, int32_t g, int32_t b,
                        const LuvWhite *record, double *l, double *u, double *v);

/* Gives a record back to the state's general allocator.
 * Returns 0; 118 for a null record. */
IPErrorCode ipwLuvFree(IPWState *state, LuvWhite *record);

/* Sets the white point (X, Y, Z) into the record. All three 0 selects the default white
 * X 96.42, Y 100, Z 82.49 (components on a 0-to-100 scale).
 * Returns 0; 118 for a null record; 2 when only some of the three are 0 (the record is
 * then left as it was). */
IPErrorCode ipwLabSetWhitePoint(IPWState *state, double x, double y, double z,
                                LabWhite *record);

/* Converts (r, g, b) to L*, a* and b*: X, Y and Z are the matrix products, not divided, so
 * the white point is in the units of r, g and b; with f(t) = t^0.333333333 above 0.008856,
 * else 7.787 t + 16 / 116: L* = 116 f(Y / Yn) - 16 (903.3 Y / Yn at or below 0.008856),
 * a* = 500 (f(X / Xn) - f(Y / Yn)), b* = 200 (f(Y / Yn) - f(Z / Zn)).
 * Returns 0; 118 for a null record or output (outputs then unchanged). */
IPErrorCode ipwRGBToLab(IPWState *state, int32_t r, int32_t g, int32_t b,
                        const LabWhite *record, double *l, double *a, double *bStar);

/* Gives a record back to the state's general allocator.
 * Returns 0; 118 for a null record. */
IPErrorCode ipwLabFree(IPWState *state, LabWhite *record);

/* ---- L*a*b* rasters ---- */

/* Converts an RGB raster into L*a*b* code bytes, Lc = round(2.55 L*) and ac, bc =
 * round(a* + 128), round(b* + 128), each clamped to 0 ... 255, with the default white;
 * pixrLabToRGB converts such codes back to RGB. Integer tables built for each call do the
 * work, so results can differ from the single-colour conversions by a step.
 *   source  in      3 channels of depth 8, byte order 0, frame 32
 *   dest    in/out  null: receives a new raster owned by the caller (free it with
 *                   pixrDestroy); else a raster reused when it fits the source's size,
 *                   depth, resolutions and colour model, 3 channels, no colormap, frame 32
 *                   (width and height within 32 pixels). The source itself may be given:
 *                   it is then converted in place. Only the image's pixels are written; in
 *                   a reused raster smaller than the source what lands in its frame is
 *                   cleared afterwards.
 * The result is marked colour model 3 (pixrRGBToLab) or 1 (pixrLabToRGB).
 * Returns 0; 118 for a null source or dest; 1000-1004 when the source fails validation;
 * 8 for a depth other than 8; 112 (or a validation code) when *dest holds a raster that
 * does not fit (it is then untouched); 1 when memory runs out. On failure a raster created
 * by the call is destroyed and *dest left as it was. */
IPErrorCode pixrRGBToLab(IPWState *state, Pixr *source, Pixr **dest);
IPErrorCode pixrLabToRGB(IPWState *state, Pixr *source, Pixr **dest);

/* ---- Chroma table and colour mask ---- */

/* 4096 bits, one per cell of the RGB cube: cell k = (R >> 4) * 256 + (G >> 4) * 16 +
 * (B >> 4) is bit k mod 32 (from the least significant) of words[k / 32]. */
typedef struct ChromaTable {
    uint32_t words[128];
} ChromaTable;

/* Builds a chroma table: the cell of each lower corner (R, G, B) (0, 16, ..., 240) is set
 * when (a^2 weight + 1 - weight) (u*^2 + v*^2) > threshold, with L*, u*, v* from
 * ipwRGBToLuv with the default white and a = L* / 100.
 *   threshold  in   the squared-chroma threshold
 *   weight     in   0: chroma alone; 1: chroma scaled by the square of the lightness
 *   table      out  must hold null; receives a table from the state's general allocator,
 *                   owned by the caller (free it with ipwFreeChromaTable)
 * Returns 0; 118 for a null table; 120 when *table already holds one (it is left alone);
 * 1 when memory runs out (nothing is stored or kept). */
IPErrorCode ipwBuildChromaTable(IPWState *state, double threshold, double weight,
                                ChromaTable **table);

/* The 1-bit mask of the chromatic pixels of an RGB raster: 1 where the pixel's cell is set.
 *   table   in      a built chroma table
 *   source  in      3 channels of depth 8, byte order 0, frame 32
 *   mask    in/out  null: receives a new one-channel raster of depth 1, colour model 5,
 *                   frame 32, with the source's size and resolutions, owned by the caller;
 *                   else a raster reused when it fits (as pixrReuseOrCreateSimple checks).
 *                   Every row is written in whole 32-pixel words, the pixels past the
 *                   source's width 0; in a reused raster smaller than the source what
 *                   lands in its frame is cleared afterwards.
 * Returns 0; 118 for a null table, source or mask; 1000-1004 when the source fails
 * validation; 8 for a depth other than 8; 112 when *mask holds a raster that does not fit;
 * 1 when memory runs out. On failure a mask created by the call is destroyed and *mask is
 * left as it was. */
IPErrorCode pixrChromaMask(IPWState *state, const ChromaTable *table, Pixr *source,
                           Pixr **mask);

/* Stores in *chromatic 1 when the cell of (r, g, b) is set in the table, else 0.
 * Returns 0; 118 for a null table or chromatic. */
IPErrorCode ipwChromaTest(IPWState *state, const ChromaTable *table, uint8_t r, uint8_t g,
                          uint8_t b, int32_t *chromatic);

/* Frees the table at *table with the general allocator and sets *table to null.
 * Returns 0, also when *table is null; 118 for a null table address. */
IPErrorCode ipwFreeChromaTable(IPWState *state, ChromaTable **table);

/* ---- Palettes and colour cubes ---- */

/* Expands an index raster, or a rectangle of it, through a colormap: index v gives the
 * pixel of bytes 0, 1 and 2 (red, green, blue) of entry v.
 *   index     in      depth 4 or 8, byte order 0, frame 32; one channel, or three whose
 *                     reference channel holds the indexes
 *   rect      in      optional: the area, which must lie inside the image; null: all of it
 *   colormap  in      at least 16 entries (4-bit indexes) or 256 (8-bit)
 *   dest      in/out  null: receives a new raster of 3 channels, depth 8, colour model 1,
 *                     no colormap, frame 32, the area's size and the index raster's
 *                     resolutions, owned by the caller (pixrDestroy); else a raster reused
 *                     when it fits that (width and height within 32 pixels); what lands in
 *                     the frame of a smaller one is cleared afterwards.
 * Returns 0; 118 for a null index, colormap or dest; 1000-1004 when the index raster
 * fails validation; 1006 for a colormap with too few entries; 2 for a rectangle that does
 * not lie inside the image; 100 for an area of width or height 0 or less; 112 when *dest
 * holds a raster that does not fit; 1 when memory runs out. On failure a raster created by
 * the call is destroyed and *dest is left as it was. */
IPErrorCode pixrPaletteToRGB(IPWState *state, Pixr *index, const Rect *rect,
                             const PixrColormap *colormap, Pixr **dest);

/* Writes a colour cube of levelsR x levelsG x levelsB colours into the colormap from entry
 * first on: the entry of (r, g, b) is first + (r levelsG + g) levelsB + b, and level k of n
 * is trunc(0.5 + k 255 / (n - 1)) (0 for n = 1), so the levels run from 0 to 255. Bytes 0,
 * 1 and 2 of each entry receive the red, green and blue levels, or map[level] when a map
 * is given; byte 3 is left as it was.
 *   map  in  optional: 256 bytes
 * Returns 0 (nothing is written when a level count is 0 or less); 118 for a null colormap;
 * 2 for a negative first entry, a cube of more than 2^31 - 1 entries, or a colormap of
 * fewer than first + levelsR levelsG levelsB entries (nothing is written). */
IPErrorCode ipwColormapFillCube(IPWState *state, int32_t levelsR, int32_t levelsG,
                                int32_t levelsB, int32_t first, PixrColormap *colormap,
                                const uint8_t *map);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_COLOR_H */
