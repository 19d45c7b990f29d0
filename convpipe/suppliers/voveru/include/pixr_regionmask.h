/* The enclosed text-region mask: regions of a 1-bit page where a large component carries
 * many small gaps arranged in lines, the way light text set in a dark band does. */
#ifndef CONVPIPE_PIXR_REGIONMASK_H
#define CONVPIPE_PIXR_REGIONMASK_H

#include <stddef.h>
#include <stdint.h>

#include "ipconncomp.h"
#include "ipwstate.h"
#include "pixr.h"
#include "pixr_imginfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A component recently scanned by pixrScanRegionRows (framed coordinates). rowExtentSum
 * sums, over its rows, rightmost run end - leftmost run start + 1. */
typedef struct RecentComponent {
    int32_t x, y, width, height;
    int64_t pixels;
    int64_t rowExtentSum;
} RecentComponent;

/* A row band that shows line structure (image coordinates), in a doubly linked list. */
typedef struct RegionCandidate {
    struct RegionCandidate *next;
    struct RegionCandidate *prev;
    int32_t x;
    int32_t firstRow;
    int32_t width;
    int32_t rows;           /* k */
    int64_t inkSum;
    int64_t rowExtentSum;
    int32_t members;
    int64_t runCount;
    int32_t *leftColumns;   /* k entries, one block with rightColumns */
    int32_t *rightColumns;  /* k entries */
    TextBox *memberList;
} RegionCandidate;

/* The client record of pixrScanRegionRows; start it zeroed with dpi set. */
typedef struct RegionScan {
    RegionCandidate *head;
    int32_t dpi;
    int32_t ringPosition;   /* 0 .. 9 */
    RecentComponent *ring[10];
} RegionScan;

/* Paints the enclosed text regions of raster into *mask, row span by row span: large
 * 4-connected components (at least max(dpi / 7, 1) x max(dpi / 14, 3)) are cut into row
 * bands of steady width, bars along their row ends stripped, and a band is kept when its
 * gaps and ink show line structure and the page content inside it looks like stacked
 * text lines.
 *   raster  in      1-bit, one or three channels, frame 32, byte order 0; dpi the larger
 *                   of its resolutions (the larger raw word when that rounds below 10)
 *   mask    in/out  *mask null: a new cleared 1-bit raster of the page's size (resolution
 *                   dpi, frame 32), owned by the caller; else a 1-bit raster of the page's
 *                   width and height, painted over without clearing
 * Returns 0; 118 for a null mask; validation codes; 2 for a mask of another size; 1 when
 * memory runs out; 13 when the component walk stopped; the codes of raster creation,
 * logic operation, inversion and painting. On failure every working record and raster is
 * freed; a mask made by the call stays in *mask (possibly painted in part). */
IPErrorCode pixrComponentMask(IPWState *state, Pixr *raster, Pixr **mask);

/* The component callback (CCComponentFn) of pixrComponentMask; clientData is a
 * RegionScan. Prepends a RegionCandidate for each band of the component that shows line
 * structure. Returns 0, or 1 when memory runs out (what was made stays in the scan for
 * pixrFreeRegionScan). */
int pixrScanRegionRows(IPWState *state, void *clientData, int32_t x, int32_t y, int32_t width,
                       int32_t height, int64_t area, int32_t runCount, const CCRun *runs);

/* Frees the candidates of scan (with their column arrays and members) and its ring
 * records, and clears them. A null scan is accepted. */
void pixrFreeRegionScan(IPWState *state, RegionScan *scan);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_REGIONMASK_H */
