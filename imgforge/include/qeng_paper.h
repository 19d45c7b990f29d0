/* "paper": lays an image on a page of a paper colour through its mask.
 *
 * Where the first mask part is on the image shows, where it is off the paper colour shows,
 * and 8- and 16-bit masks blend the two in between; the mask parts are consumed. A
 * colour-mapped image without a mask but with Photometry.transparency gets the paper colour
 * wherever that index stands. */
#ifndef QENG_PAPER_H
#define QENG_PAPER_H

#include "imgforge_api.h"
#include "qeng_state.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Init point of "paper" (single input, single output, line by line).
 *   argv   "colors:#i" paper colour per image part in the part's own scale, the last
 *          repeating (default: the white of the colour space; for a mapped image the
 *          palette entry nearest to white); "replace:" hard masking, any non-zero mask
 *          sample keeps the image (forced for mapped images); "input:h" exactly one header
 *   state  out  the new state; on failure it carries the message
 * Returns 1; -1 when the set-up refuses the input (messages "QE-120: Requires only one
 * input header.", "QE-04: ..." for types, compression, depths, mapped images with more
 * than one part or without a usable colormap, "QE-06: ..." when memory runs out,
 * "QE-02: Error parsing arguments."); 0 for a null state slot or no memory for the state. */
IMGFORGE_API int QEngPaper(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
