/* Pixel-replication tables of the expansions by 2, 4, 8 and 16: each turns one source byte
 * into the bytes it becomes when every pixel of it (depth 1, 2, 4 or 8 bits, the first in
 * the most significant bits) is repeated factor times. Entries are output words in their
 * stored form, first output pixel in the most significant bits:
 *   factor 2:  256 uint16_t, the two bytes of v
 *   factor 4:  256 uint32_t, the four bytes of v
 *   factor 8:  512 uint32_t; entry 256 + v the first four bytes, entry v the last four
 *   factor 16: 1024 uint32_t; entry 768 + v the first word, 512 + v the second, 256 + v the
 *              third, v the last
 * Inner routines: nothing is reported. */
#ifndef CONVPIPE_IPEXPTABLE_H
#define CONVPIPE_IPEXPTABLE_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the table of a factor: 512, 1024, 2048, 4096 for 2, 4, 8, 16. depth is not
 * used. Returns 0; 2 for another factor; 118 for a null size. */
IPErrorCode ipExpTableSize(IPWState *state, int32_t factor, int32_t depth, int32_t *size);

/* Fill the table of factor 2, 4, 8 or 16 (as large as ipExpTableSize gives) for a depth.
 * Return 0; 118 for a null table; 8 for a depth other than 1, 2, 4, 8, after clearing the
 * table. */
IPErrorCode ipExpTableBuild2(IPWState *state, int32_t depth, uint16_t *table);
IPErrorCode ipExpTableBuild4(IPWState *state, int32_t depth, uint32_t *table);
IPErrorCode ipExpTableBuild8(IPWState *state, int32_t depth, uint32_t *table);
IPErrorCode ipExpTableBuild16(IPWState *state, int32_t depth, uint32_t *table);

#ifdef __cplusplus
}
#endif

#endif
