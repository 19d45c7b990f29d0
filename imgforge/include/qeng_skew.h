/* The fixed-point arctangent of the skew analyses. */
#ifndef QENG_SKEW_H
#define QENG_SKEW_H

#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The angle of the vector (x, y) in binary angle units: 32768 a full turn, -16384 to
 * 16384, counter-clockwise from the positive x axis, within about 1.3 units of the exact
 * angle.
 *   x, y    in   the vector; each at most 32767 in magnitude, not both 0
 *   result  out  the angle; on failure 32769 when |x| or |y| passes 32767, 0 when both
 *                are 0 (untouched when result is null)
 * Returns 1, or 0 on failure. */
IMGFORGE_API int qeiatan2(int32_t x, int32_t y, int32_t *result);

#ifdef __cplusplus
}
#endif

#endif /* QENG_SKEW_H */
