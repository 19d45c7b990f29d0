// Strip banding of layered TIFF pages: turning band images of a layer into one image of
// several strips, and one image into band images, one per strip. Only the ImageInfo chains
// change; no file is read or written.
#pragma once

#include <cstdint>

#include "qeng_tiffql.h"

namespace imgforge::tiffql {

// Collapses the chain from first (linked through next) into first: each image gives one
// strip (its first strip's data, offset and byte count), whose row count is its height;
// the height becomes their sum and the other records are freed. All images must have the
// first one's width and photometric code, else the text names the difference and the
// chain is left as it was. Each strip keeps its image's source (stripSources); the
// collapsed image has no single source. 1 or -1.
int __StripsCollapse(ImageInfo* first);

// Cuts image into band images linked through next: the first keeps row_counts[0] rows,
// each following one the next count (the last count repeats) until the height is used up,
// the last the rest. Bands after the first are copies (texts and tables copied, no strip
// data, no hints images); image numbers run 0, 1, 2, ... and y offsets grow by the heights
// above. Every band is marked perBand and shares the image's source. The old next of image
// follows the last band. 1, or -1 (nothing changed) for bad counts or no memory.
int __Strips1ToMany(ImageInfo* image, int count, const int* row_counts);

// Positions the band images of a lower or upper layer of a page definition (the chain from
// first): each image's number names the mask strip its band forms; its y offset grows by
// the rows of the mask strips before that one (mask_rows, count of them; a number past the
// strips counts them all), and the images are renumbered 0, 1, 2, ... in chain order.
// 1, or -1 for a null chain or bad counts.
int __PlaceBands(ImageInfo* first, const std::int32_t* mask_rows, int count);

}  // namespace imgforge::tiffql
