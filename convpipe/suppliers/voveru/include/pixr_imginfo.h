/* Measures of 1-bit page and region rasters ("imginfo"): text direction and orientation,
 * whether a rectangle is framed, and the colours of a mask's components with their groups.
 *
 * Rasters: depth 1, byte order 0, a 32-pixel frame (pixrValidate codes 1000 to 1004); the
 * orientation routines and pixrRegionDensity take one or three channels (the reference
 * channel is measured). Every routine returns an IPErrorCode (0 for success) and reports
 * each failure through ipwReportError with the module name "imginfo".
 *
 * The records below come from the state's general allocator set and belong to the caller
 * (pixrFreeComponentColours, pixrFreeColourClusters). Each call takes references on the
 * predefined elements it uses and gives them back before it returns. */
#ifndef CONVPIPE_PIXR_IMGINFO_H
#define CONVPIPE_PIXR_IMGINFO_H

#include <stddef.h>
#include <stdint.h>

#include "ipconncomp.h"
#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One run of a component: start and end column (both included, framed coordinates). */
typedef struct ComponentRun {
    struct ComponentRun *next;
    int32_t start;
    int32_t end;
} ComponentRun;

/* One component of a mask with its mean colour, in a singly linked list. */
typedef struct ComponentColour {
    struct ComponentColour *next;
    ComponentRun *runs;      /* in the walk's order: bottom row first, right to left */
    uint8_t mean[3];         /* channels 0, 1, 2; all equal for a grey source */
    int32_t x, y;            /* box, framed coordinates (the image starts at 32) */
    int32_t width, height;
    int32_t firstRunStart;   /* image column of the first run's start */
    int32_t bottomRow;       /* image row of the component's bottom */
    uint32_t sampleCount;    /* pixels sampled along the thinned strokes */
} ComponentColour;

/* One colour group, in a singly linked list. */
typedef struct ColourCluster {
    struct ColourCluster *next;
    ComponentColour *members;
    int32_t sum[3];          /* sums of the counted members' means */
    uint8_t mean[3];         /* sum / count */
    int32_t count;           /* members counted in the sums */
} ColourCluster;

/* *angle := 0 when the text lines run across, 90 when they run down: the page (reduced 2x
 * with threshold 2 above 100 dpi) without the solid areas a 5 x 5 square fits into, closed
 * by ever longer bars across (3, 5, 7, 9) and down until the count grows by a fifth; the
 * direction whose bar is shorter (or, at equal bars, grows more) wins, 90 on a tie.
 * Returns 0; 118 for a null angle; validation codes; a non-zero yield answer (the call
 * stops); the codes of the steps. *angle is written only on success. */
IPErrorCode pixrTextDirection(IPWState *state, Pixr *raster, int32_t *angle);

/* *angle := 0, 90, 180 or 270: the text direction as pixrTextDirection, then which way up,
 * from the ink at the left and right (top and bottom) ends of the strokes: 0 when there is
 * less at the right ends than the left, else 180; 90 when less at the bottom than the top,
 * else 270. Codes as pixrTextDirection. */
IPErrorCode pixrPageOrientation(IPWState *state, Pixr *raster, int32_t *angle);

/* *count := the number of lines across the strip (x, y, width, height; image coordinates,
 * inside the image) that hold a set pixel: its gaps shorter than minGap are filled, along
 * its rows when width == minGap, else along its columns, and the set pixels are divided by
 * minGap. Returns 0; 118 for a null count; 2 for a strip of non-positive size, outside the
 * image, or a minGap below 1; validation codes; the codes of the steps. */
IPErrorCode pixrStripCoverage(IPWState *state, Pixr *raster, int32_t x, int32_t y, int32_t width,
                              int32_t height, int32_t minGap, int32_t *count);

/* *framed := 1 when inked lines cover more than threshold percent of the border strips
 * (a tenth of the side, at least one pixel) of the rectangle (null: the whole image), else
 * 0. With a second raster (optional, 1-bit, at least the rectangle's extent) and strips
 * wider than one pixel, a rectangle whose inner part is more than a third set there is not
 * framed. Returns 0; 118 for a null framed; 2 for a rectangle of non-positive size or not
 * inside the image; validation codes (both rasters); the codes of the steps. */
IPErrorCode pixrRegionDensity(IPWState *state, Pixr *raster, Pixr *second, const Rect *rect,
                              int32_t threshold, int32_t *framed);

/* A list with one record per component of the mask (1-bit, one channel) at least minWidth
 * x minHeight (connectivity 0: 4-connected, 1: 8-connected), most recently finished first:
 * its runs, box and mean colour sampled from colour (8-bit, one or three channels, at least
 * the mask's size) from the first to the last pixel of the mask's one-pass thinning in each
 * run. A component with no sample has means 0; from a three-channel source it fails (2).
 *   list  out  must hold null (120); null after a failure
 * Returns 0; 118 for a null list; 2 for a connectivity above 1, a colour raster smaller
 * than the mask, or an unsampled component of a three-channel source; 1 when memory runs
 * out; validation codes; the codes of the thinning and the walk. */
IPErrorCode pixrComponentColours(IPWState *state, Pixr *mask, Pixr *colour, int32_t connectivity,
                                 int32_t minWidth, int32_t minHeight, ComponentColour **list);

/* The client record of pixrSampleComponentColour: the colour raster, the thinned mask
 * (1-bit, frame 32, the mask's size) and the list the records are prepended to. */
typedef struct ComponentColourClient {
    Pixr *colour;
    Pixr *thinned;
    ComponentColour *head;
} ComponentColourClient;

/* The component callback (CCComponentFn) of pixrComponentColours; clientData is a
 * ComponentColourClient. Builds and prepends one ComponentColour; 0, 1 when memory runs
 * out, 2 as above (no record is left behind on failure). */
int pixrSampleComponentColour(IPWState *state, void *clientData, int32_t x, int32_t y,
                              int32_t width, int32_t height, int64_t area, int32_t runCount,
                              const CCRun *runs);

/* Groups the components of *list into clusters (*clusters, must hold null: 120), their
 * number into *count. A component joins the newest cluster whose means lie within
 * colourThreshold and luminanceThreshold (type 1: |d0| + |d1| + |d2| and 0; type 3:
 * d1^2 + d2^2 and d0^2; type 7: |d2| 25 / m2 + |d1| 25 / m1 and |d0|, m the larger chroma
 * distance from 128, at least 20), moving its means when it has more than 10 samples, or
 * founds one; then clusters within a quarter of the thresholds are merged. The components
 * move into the clusters and *list becomes null.
 * Returns 0; 118 for a null address; 2 for another distance type (nothing changes); 1 when
 * memory runs out (nothing changes); 12 when a cluster is found without members (the
 * clusters made are freed with their members, *list is null). */
IPErrorCode pixrGroupComponentColours(IPWState *state, ComponentColour **list,
                                      int32_t colourThreshold, int32_t luminanceThreshold,
                                      int32_t distanceType, ColourCluster **clusters,
                                      int32_t *count);

/* Free a list with its runs (and, for clusters, their members) and clear *list. 0; a null
 * address or list is accepted. */
IPErrorCode pixrFreeComponentColours(IPWState *state, ComponentColour **list);
IPErrorCode pixrFreeColourClusters(IPWState *state, ColourCluster **list);

/* ---- Text-line mask ---- */

/* One component box, in a doubly linked list; image coordinates (the frame removed). */
typedef struct TextBox {
    struct TextBox *next;
    struct TextBox *prev;
    int32_t x, y, width, height;
    int32_t centreRow;
    int32_t pixels;
    int32_t members;      /* 1 for a single component, the number joined after merges */
    int32_t runs;
    int64_t centreSum;    /* the centre row, summed over merges */
    int64_t heightSum;    /* the height summed over merges; for a large box, the text
                           * boxes found inside it */
    int32_t top, bottom;  /* rows, both included */
} TextBox;

/* Paints the boxes of the page's text lines into *mask, from the 4-connected components'
 * boxes alone: character heights from a histogram of box heights, boxes that are no
 * characters dropped, the rest chained along lines, large boxes (frames, pictures, tables)
 * weighed against the boxes inside them, isolated boxes dropped, and a page-level test of
 * whether the result looks like text (skipped when skipPageTest is non-zero).
 *   raster  in      1-bit, one or three channels; dpi the larger of its resolutions (a
 *                   plain integer when both round to 0)
 *   mask    in/out  *mask null: a new cleared 1-bit raster of the page's size (resolution
 *                   dpi, frame 32) owned by the caller; else a 1-bit raster of the page's
 *                   width and height, painted over (not cleared)
 * Returns 0 (a page without boxes leaves the mask as it was); 118 for a null mask; 7003
 * below 10 dpi; 2 for a mask of another size; 1 when memory runs out; 13 when a box
 * cannot be kept; validation codes; the codes of raster creation and painting. On failure
 * a mask made by the call is destroyed and *mask is null; a supplied one may be painted
 * in part. */
IPErrorCode pixrComponentInfo(IPWState *state, Pixr *raster, Pixr **mask, int32_t skipPageTest);

/* The box callback (CCBoxFn) of pixrComponentInfo; clientData is the address of the list
 * head (TextBox *). Pushes a new box at the head. Returns 0, or 1 when it cannot be made. */
int pixrCollectBox(IPWState *state, void *clientData, int32_t x, int32_t y, int32_t width,
                   int32_t height, int64_t area, int32_t runCount, int32_t seedX, int32_t seedY);

/* Frees every box of the list and clears *list. 0; a null address is accepted. */
IPErrorCode pixrFreeTextBoxes(IPWState *state, TextBox **list);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_IMGINFO_H */
