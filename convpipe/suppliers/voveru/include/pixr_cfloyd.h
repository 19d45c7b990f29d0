/* Colour Floyd-Steinberg error diffusion of 8-bit RGB rasters to colour indices, band by
 * band through a CFloydBand, and the inverse colormap it looks entries up in. The rule is
 * that of ipcfloyd.h.
 *
 * Rasters need byte order 0 and a 32-pixel frame; sources 8 bits and three channels. Each
 * failure is reported once through ipwReportError and its code returned: 118 for a missing
 * argument; 1000 to 1004 from validation; 2 for parameters or rows out of range; 8 for a
 * map depth other than 4 and 8; 1 when memory runs out; 120 for an inverse-map pointer
 * that already holds a table. */
#ifndef CONVPIPE_PIXR_CFLOYD_H
#define CONVPIPE_PIXR_CFLOYD_H

#include <stddef.h>
#include <stdint.h>

#include "ipcfloyd.h"
#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A banded colour diffusion, from the general allocator set. */
typedef struct CFloydBand {
    intptr_t width;          /* pixels a row */
    intptr_t bandHeight;     /* rows a band */
    const uint32_t *entries; /* map: the context's copy of the colormap entries */
    CFloydContext *context;
} CFloydBand;

/* Starts a cube diffusion: channel tables red, green, blue (256 entries each, copied);
 * levels a, b, c taken as bytes (a b c >= 1, a b c + offset <= 256, else 2); rows `width`
 * pixels wide (>= 1) in bands of *bandHeight rows (>= 1).
 *   out  out  null first; receives a new band record (pixrCFloydEndCube). */
IPErrorCode pixrCFloydBeginCube(IPWState *state, const uint8_t *red, const uint8_t *green,
                                const uint8_t *blue, int32_t a, int32_t b, int32_t c,
                                int32_t offset, int32_t width, const int32_t *bandHeight,
                                CFloydBand **out);

/* Starts a map diffusion to indices offset + entry of `colormap` through `inverseMap`
 * (4096 bytes, as pixrBuildInverseColormap makes it; copied, every byte must be below the
 * entry count), output depth 4 or 8 (another depth gives 8); offset + entries <= 2^depth, else 2.
 *   out  out  null first; receives a new band record (pixrCFloydEndMap). */
IPErrorCode pixrCFloydBeginMap(IPWState *state, const uint8_t *red, const uint8_t *green,
                               const uint8_t *blue, const PixrColormap *colormap,
                               const uint8_t *inverseMap, int32_t offset, int32_t width,
                               const int32_t *bandHeight, int32_t depth, CFloydBand **out);

/* Diffuses band-height rows from (x, y) of the RGB raster into the destination from row
 * destRow: 8 bits, one channel (cube); 8 or 4 bits as the map's depth (map). Bands of one
 * image must follow one another. 2 when the rows or columns lie outside the source, the
 * destination's rows or width do not hold them, or the record is of the other kind. */
IPErrorCode pixrCFloydBandCube(IPWState *state, int32_t destRow, Pixr *rgb, int32_t x, int32_t y,
                               CFloydBand *band, Pixr *dest);
IPErrorCode pixrCFloydBandMap(IPWState *state, int32_t destRow, Pixr *rgb, int32_t x, int32_t y,
                              CFloydBand *band, Pixr *dest);

/* Frees the context, its heap and the record, and nulls *band; a null record returns 0.
 * 118 for a null pointer. */
IPErrorCode pixrCFloydEndCube(IPWState *state, CFloydBand **band);
IPErrorCode pixrCFloydEndMap(IPWState *state, CFloydBand **band);

/* A 4096-byte inverse map of the colormap (1 to 256 entries, else 2) into *table, from the
 * general allocator set, owned by the caller (free it with that set's free routine).
 * sampling 0: cells sampled at 16 r, 16 g, 16 b; non-zero: at 17 r, 17 g, 17 b. */
IPErrorCode pixrBuildInverseColormap(IPWState *state, const PixrColormap *colormap,
                                     int32_t sampling, uint8_t **table);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_CFLOYD_H */
