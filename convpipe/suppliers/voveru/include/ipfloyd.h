/* Floyd-Steinberg error-diffusion row kernels and their tables.
 *
 * Rows are 32-bit words with the first pixel in the most significant bits: logical byte k
 * of a row whose address is `row` lies at address (row + k) XOR 3, so a row may start at
 * any byte of its word (and, at 4 bits, at either nibble). Output rows are whole 32-bit
 * words at a multiple of 4.
 *
 * A packed word holds three 10-bit fields, the first at bits 22-31, the second at 11-20,
 * the third at 0-9 (bits 21 and 10 are guards); a field reads as a 10-bit two's-complement
 * value. The right table R and the below table D (1024 words) and the clamp table C (1024
 * bytes) are indexed by the first field of the current-row word: R is added to it (the
 * carry out of bit 31, or at 2 bits of output bits 31-30 of the sum, gives the pixel's
 * output, its second field takes the error to the right), D to the next-row word (3/16,
 * 5/16 and 1/16 of the error to the pixels below-left, below and below-right), and C turns
 * a next-row field into the stored byte.
 *
 * The error row E is a byte array that begins at the caller's buffer rounded up to a
 * multiple of 4: E[0] is a guard and E[1 + i] the value of pixel i of the row about to be
 * output, the errors from the row above added. A driver builds the tables, loads them and
 * the first row (ipFloydLoadTables...), then calls a kernel for each further row with the
 * same error row; each call outputs the row that E holds and folds in the next one.
 *
 * The kernels read working copies of the tables that belong to the calling thread: a load
 * fills the copies of its own thread only, so diffusions on different threads may use
 * different tables at once, and a driver loads and runs on one thread. The caller's tables
 * are only read by the loads. Inner routines: nothing is reported. */
#ifndef CONVPIPE_IPFLOYD_H
#define CONVPIPE_IPFLOYD_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the fixed tables of the 1-bit kernels (threshold 128, error measured from 0 or
 * 255; a value pushed outside 0-255 decides without passing an error on), with
 * trunc = division rounded toward zero and negative fields in 10-bit form:
 *   v 0-127 black, e = v:  R = trunc(7e/16) << 11, D = trunc(3e/16) << 22 |
 *                          trunc(5e/16) << 11 | trunc(e/16)
 *   v 128-255 white, e = v - 255:  R = 0xFFC00000 + that, D as above
 *   v 256-511: R = 0xFFC00000, D = 0;  v 512-1023: R = 0, D = 0
 *   C[v] = v for 0-255, 255 for 256-511, 0 for 512-1023
 *   right, below  out  1024 words;  clamp  out  1024 bytes
 *   fourth        out  optional, 1024 words: trunc(7e/16) << 22 for v 0-255, else 0
 * Returns 0; 2 when right, below or clamp is null (nothing written). */
IPErrorCode ipFloydBuildTables(IPWState *state, uint32_t *right, uint32_t *fourth,
                               uint32_t *below, uint8_t *clamp);

/* Bytes to allocate for the error row of a row of `width` pixels whose source rows are
 * `stride` bytes apart: stride + ((32 - W mod 32) mod 32) + 6 (1-bit output of 8-bit
 * rows), stride + ((16 - W mod 16) mod 16) + 6 (2-bit output), 2 stride + ((32 - W mod 32)
 * mod 32) + 12 (4-bit rows). Returns 0; 118 for a null length; 2 for a negative stride or
 * width, or a length past 32 bits. */
IPErrorCode ipFloydErrorRowLength(IPWState *state, int32_t stride, int32_t width,
                                  int32_t *length);
IPErrorCode ipFloydErrorRowLength16(IPWState *state, int32_t stride, int32_t width,
                                    int32_t *length);
IPErrorCode ipFloydErrorRowLength2(IPWState *state, int32_t stride, int32_t width,
                                   int32_t *length);

/* Copies the three tables into this thread's working copies of the 8-bit and 4-bit
 * kernels (ipFloydLoadTables16: of the 2-bit-output kernel; the clamp copy is shared by
 * all), sets *loaded to 1, and loads the first row into the error row: E[0] = 0 and
 * E[1 + i] = map[logical byte i of firstRow] for i = 0 .. W rounded up to a multiple of 32
 * (16 for ipFloydLoadTables16), + 4; so those bytes of firstRow must be readable.
 * Returns 0; 2 for a null table, flag, row, error row or map, or a negative width. */
IPErrorCode ipFloydLoadTables(IPWState *state, const uint32_t *right, const uint32_t *below,
                              const uint8_t *clamp, int32_t *loaded, const void *firstRow,
                              void *errorRow, const uint8_t *map, int32_t width);
IPErrorCode ipFloydLoadTables16(IPWState *state, const uint32_t *right,
                                const uint32_t *below, const uint8_t *clamp, int32_t *loaded,
                                const void *firstRow, void *errorRow, const uint8_t *map,
                                int32_t width);

/* As ipFloydLoadTables for 4-bit rows: for each byte k from firstRow, E[1 + 2k] =
 * firstMap[byte k] (its high nibble's pixel) and E[2 + 2k] = secondMap[byte k], for k = 0
 * .. ceil((W rounded up to a multiple of 32, + 5) / 2) - 1; E[0] = 0. The row is taken
 * from the high nibble of its first byte. */
IPErrorCode ipFloydLoadTables2(IPWState *state, const uint32_t *right, const uint32_t *below,
                               const uint8_t *clamp, int32_t *loaded, const void *firstRow,
                               void *errorRow, const uint8_t *firstMap,
                               const uint8_t *secondMap, int32_t width);

/* One row of diffusion on this thread's working tables. The row that E holds is output to
 * outRow and nextRow (the row below, through map) is folded into E for the following call.
 * The kernel works in whole source words: N pixels are processed, N = 4 ceil((W + a) / 4)
 * - a with a = nextRow mod 4 (4-bit: N = 8 ceil((W + 2a + s) / 8) - 2a - s, s the start
 * flag), reading next-row pixels -1 .. N + 2 and E[1] .. E[N + 3], writing E[0] .. E[N +
 * 3]. Output: 1 bit per pixel (1 black), or 2 bits (the level, ipFloyd3RowAsm), first
 * pixel in the most significant bits, in whole words up to the word holding pixel N - 1;
 * bits of pixels W and beyond are 0. srcStride, outStride, rows and the three table
 * arguments are not read.
 *   startFlag  4-bit only: 1 when the row starts at the low nibble of its first byte
 * The two names of each kernel are one routine. */
void ipFloydRowAsm(IPWState *state, const void *nextRow, int32_t srcStride, void *outRow,
                   int32_t outStride, void *errorRow, int32_t width, int32_t rows,
                   const uint32_t *right, const uint32_t *below, const uint8_t *clamp,
                   const uint8_t *map);
void ipFloydRowAsmFirst(IPWState *state, const void *nextRow, int32_t srcStride,
                        void *outRow, int32_t outStride, void *errorRow, int32_t width,
                        int32_t rows, const uint32_t *right, const uint32_t *below,
                        const uint8_t *clamp, const uint8_t *map);
void ipFloyd3RowAsm(IPWState *state, const void *nextRow, int32_t srcStride, void *outRow,
                    int32_t outStride, void *errorRow, int32_t width, int32_t rows,
                    const uint32_t *right, const uint32_t *below, const uint8_t *clamp,
                    const uint8_t *map);
void ipFloydRowAsm4(IPWState *state, const void *nextRow, int32_t srcStride, void *outRow,
                    int32_t outStride, void *errorRow, int32_t width, int32_t rows,
                    const uint32_t *right, const uint32_t *below, const uint8_t *clamp,
                    const uint8_t *firstMap, const uint8_t *secondMap, int32_t startFlag);
void ipFloydRowAsm4First(IPWState *state, const void *nextRow, int32_t srcStride,
                         void *outRow, int32_t outStride, void *errorRow, int32_t width,
                         int32_t rows, const uint32_t *right, const uint32_t *below,
                         const uint8_t *clamp, const uint8_t *firstMap,
                         const uint8_t *secondMap, int32_t startFlag);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPFLOYD_H */
