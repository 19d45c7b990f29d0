/* Picture extraction ("halftone"): the halftone pictures of a scanned 1-bit page cut out
 * as rasters with their positions, and the picture segmentation of grey pages at two
 * thresholds, which joins the ruled structures touching pictures and takes out text
 * lines, enclosed text and white gutters. Every routine returns an IPErrorCode (0 for
 * success) and reports each failure once through ipwReportError.
 *
 * The five values (factor, lineSize, maskRank, minWidth, minHeight) go to
 * pixrSegmentHalftone (pixr_halftone.h) as they are; minWidth and minHeight also bound the
 * final pictures, at page scale there. */
#ifndef CONVPIPE_PIXR_PICTURES_H
#define CONVPIPE_PIXR_PICTURES_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One cut-out picture: its box corner in page image coordinates and a 1-bit raster of the
 * box's size (page resolution, frame 32) holding the picture. Arrays of them come from the
 * state's general allocator set and belong, with their rasters, to the caller
 * (pixrFreePictureCrops). */
typedef struct PictureCrop {
    int32_t x, y;
    Pixr *raster;
} PictureCrop;

/* Destroys the rasters of the first count records of *array, frees the array through the
 * general set and clears *array. Always 0; a null address or array is accepted. */
IPErrorCode pixrFreePictureCrops(IPWState *state, PictureCrop **array, int32_t count);

/* Cuts the halftone pictures of page (depth 1, one channel, byte order 0, frame 32; only
 * read) out: the page's content inside the halftone regions, less the 16 x 16 blocks
 * around text lines, plus the enclosed text regions and the framed text boxes found in
 * its gaps (made solid), regrown inside the regions; one crop per 8-connected component
 * of at least minWidth x minHeight, holding only that component's pixels.
 *   array  out  must hold null (120); the crops, or null when there is none
 *   count  out  their number
 * A page under 16 pixels wide or high has no pictures. The yield callback is polled
 * between steps. Returns 0; 118 for a null output address; the codes of
 * pixrSegmentHalftone and of every step; 1 when the array cannot be allocated. On failure
 * every crop and array made is freed and the outputs are not written. */
IPErrorCode pixrExtractHalftones(IPWState *state, Pixr *page, int32_t factor, int32_t lineSize,
                                 int32_t maskRank, int32_t minWidth, int32_t minHeight,
                                 PictureCrop **array, int32_t *count);

/* result := the pixels of h (horizontal lines) lying between two crossings with v along
 * their row, OR the pixels of v lying between two crossings with h along their column
 * (the crossings themselves included). h and v: 1-bit, one channel, frame 32; v at least
 * h's size.
 *   result  in/out  *result null: a new raster like h (owned by the caller); otherwise a
 *                   1-bit raster that receives a copy, which may be h or v
 * Returns 0; 118 for a null result address; validation codes; the codes of the fills. */
IPErrorCode pixrBoundedLineSegments(IPWState *state, Pixr *h, Pixr *v, Pixr **result);

/* The picture mask of a grey page (depth 2, 4 or 8, one channel, frame 32; only read):
 * the halftone regions of the page thresholded at secondThreshold (pixels at or below it
 * set), joined by the dense ruled structures that touch the regions found at
 * firstThreshold, each region closed along both axes, without the text lines, enclosed
 * text regions, large text blocks and white gutters of the first thresholded page,
 * regrown from the first regions, with its holes filled (or, when the holes cover most of
 * the page, two clear columns cut at their sides) and dilated by the smoothing pair.
 *   smoothing  in   0: no dilation; 1 to 4: a (2 n + 1) x (2 n + 1) brick (1 also 3 x 3)
 *   textLines  out  optional (null); must hold null (120); the text-line mask of the first
 *                   thresholded page closed vertically, written only when there is a
 *                   picture
 *   mask       out  must hold null (120); the page-sized picture mask, or null
 * Returns 0; 118 for a null mask address; 100 for a smoothing size outside 0 to 4; the
 * resolution, element manager and step codes. On failure neither output is written. */
IPErrorCode pixrSegmentPicturesGrey(IPWState *state, Pixr *grey, int32_t firstThreshold,
                                    int32_t secondThreshold, int32_t factor, int32_t lineSize,
                                    int32_t maskRank, int32_t minWidth, int32_t minHeight,
                                    int32_t smoothing, Pixr **textLines, Pixr **mask);

/* The picture regions of a grey page as boxes: the 8-connected components of the picture
 * mask of at least minWidth x minHeight (a box list as pixrComponentBoxes gives), each box
 * made solid in the mask when its border strips are framed by lines (pixrRegionDensity at
 * 85 percent, the text-line mask as the second raster).
 *   regions, mask  out  must hold null (120); both null when there is no picture
 * Returns 0; 118 for a null address; the codes of pixrSegmentPicturesGrey and the steps.
 * On failure neither output is written. */
IPErrorCode pixrPictureRegions(IPWState *state, Pixr *grey, int32_t firstThreshold,
                               int32_t secondThreshold, int32_t factor, int32_t lineSize,
                               int32_t maskRank, int32_t minWidth, int32_t minHeight,
                               int32_t smoothing, Rect **regions, Pixr **mask);

/* The pictures of a grey page cut out: one crop per 8-connected component of the picture
 * mask of at least minWidth x minHeight, holding the component; a crop framed by lines
 * (pixrRegionDensity at 85 percent against the text-line mask of its box) is made solid,
 * and a crop whose box lies inside a framed crop's box is dropped (of two equal framed
 * boxes the later stays).
 *   array, count  out  as pixrExtractHalftones
 * Returns 0; 118 for a null output address; 120 when *array holds an array; the codes of
 * pixrSegmentPicturesGrey and the steps; 1 when an array or the work table cannot be
 * allocated. On failure every crop and array made is freed and the outputs are not
 * written. */
IPErrorCode pixrExtractPicturesGrey(IPWState *state, Pixr *grey, int32_t firstThreshold,
                                    int32_t secondThreshold, int32_t factor, int32_t lineSize,
                                    int32_t maskRank, int32_t minWidth, int32_t minHeight,
                                    int32_t smoothing, PictureCrop **array, int32_t *count);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_PICTURES_H */
