/* Integer histograms of the bit-level image library.
 *
 * A histogram holds one 32-bit signed bin per value of minimum..maximum, with `guard`
 * extra bins beyond each end so that neighbourhood code can read past the range without
 * tests: valueBins[v] is the bin of value v for every v from minimum - guard to
 * maximum + guard. Records and bins come from allocator set 0. Every routine returns an
 * IPErrorCode (0 for success) and reports each failure through ipwReportError. */
#ifndef CONVPIPE_HISTO_H
#define CONVPIPE_HISTO_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Histo {
    int32_t minimum;
    int32_t maximum;
    int32_t *bins;      /* binCount bins, the first guard bins below the minimum */
    int32_t binCount;   /* (maximum - minimum + 1) + 2 * guard */
    int32_t *valueBins; /* bins + guard - minimum: indexed by value */
} Histo;

/* A histogram of the range and guard width into *out (owned by the caller; histoDestroy),
 * its bins not cleared. 118 for a null out; 2 when *out already holds one, maximum <
 * minimum, guard < 0, or the bin count does not fit 32 bits or passes the allocation cap;
 * 1 when memory runs out (nothing stays allocated). */
IPErrorCode histoCreate(IPWState *state, int32_t minimum, int32_t maximum, int32_t guard,
                        Histo **out);

/* histoCreate, then every bin (guard bins included) 0. */
IPErrorCode histoCreateZeroed(IPWState *state, int32_t minimum, int32_t maximum,
                              int32_t guard, Histo **out);

/* A new histogram of the same layout as `histogram`, bins not cleared. 2 for a null
 * histogram, a null out or a non-empty *out; 1 when memory runs out. */
IPErrorCode histoCreateLike(IPWState *state, const Histo *histogram, Histo **out);

/* Frees the histogram at *histogram and sets it to null; null is fine. */
IPErrorCode histoDestroy(IPWState *state, Histo **histogram);

/* Sets every bin, guard bins included, to 0. 118 for a null histogram. */
IPErrorCode histoClear(IPWState *state, Histo *histogram);

/* Copies every bin, guard bins included. A null *destination is first created like the
 * source (owned by the caller); otherwise the layouts must match. 2 for a null source or
 * destination address, or a destination of another layout (left unchanged); 1. */
IPErrorCode histoCopy(IPWState *state, const Histo *source, Histo **destination);

/* The moving average over `window` bins: destination bin v = (sum of source bins
 * v-a..v+b) / window, truncated, with b = window / 2, a = b for odd windows and b - 1
 * for even ones; values outside the range read the edge bins. Guard bins are neither read
 * nor written. A null *destination is created like the source; the source itself may be
 * the destination. 2 for window <= 0, a null source or destination address, or a
 * destination of another layout; 1 when memory runs out. */
IPErrorCode histoSmooth(IPWState *state, const Histo *source, int32_t window,
                        Histo **destination);

/* Writes the text form to `path`: "#\n#\tHistogram: <path>\n#\n\n", then one line
 * "<value>\t<count>\n" per value from minimum to maximum. 2 for a null histogram or path;
 * 2001 when the file cannot be created or written. */
IPErrorCode histoWriteFile(IPWState *state, const Histo *histogram, const char *path);

/* Sets the four outputs (each may be null) to 0 and returns 0. */
IPErrorCode ipZeroOutputs(IPWState *state, int32_t *a, int32_t *b, int32_t *c, int32_t *d);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_HISTO_H */
