/* Conversion and bit-rearrangement tables of the bit-level image library.
 *
 * The word-at-a-time row kernels of the depth conversions collect one result bit per
 * source pixel into a collection word and turn its bytes into destination bits through
 * a ConversionTableSet: four tables t0..t3 of 256 32-bit entries (1024 bytes each). t3
 * places index bit k at the output bit of that pixel; t2, t1, t0 are t3 shifted left by
 * one, two and three steps (1 bit for 8-bit sources, 2 for 4-bit sources and 8 to 2, 4 for
 * 2-bit sources), kept to 32 bits. An inverted set holds at index i what the plain set of
 * the same depth holds at 255 - i, so the same kernel gives the complement.
 *
 * 1-bit bytes hold eight pixels, pixel 0 in bit 7. Tables the builders allocate come from
 * the state's allocator set 0 and are freed by the caller through that set's free routine.
 * Every builder is a pure function of its parameters. */
#ifndef CONVPIPE_IP_CONVTABLES_H
#define CONVPIPE_IP_CONVTABLES_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ConversionTableSet {
    uint32_t *t0, *t1, *t2, *t3;
} ConversionTableSet;

/* ---- Conversion sets: fill four caller-owned tables of 256 entries (zeroed first).
 * Returns 0, or 118 (IPW_NULL_POINTER) when any table pointer is null (nothing written).
 *   Mid8 / MidInv8   8 -> 1, t3 places bit k at bit 4k
 *   Mid4 / MidInv4   4 -> 1, bits 0..7 at 0, 8, 16, 24, 1, 9, 17, 25
 *   Mid2 / MidInv2   2 -> 1, bits 0..7 at 0, 16, 1, 17, 2, 18, 3, 19
 *   8To2             8 -> 2, bits 0..7 at 0, 1, 8, 9, 16, 17, 24, 25 ---- */
IPErrorCode ipBuildMidTables8(IPWState *state, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                              uint32_t *t3);
IPErrorCode ipBuildMidInvTables8(IPWState *state, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                                 uint32_t *t3);
IPErrorCode ipBuildMidTables4(IPWState *state, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                              uint32_t *t3);
IPErrorCode ipBuildMidInvTables4(IPWState *state, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                                 uint32_t *t3);
IPErrorCode ipBuildMidTables2(IPWState *state, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                              uint32_t *t3);
IPErrorCode ipBuildMidInvTables2(IPWState *state, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                                 uint32_t *t3);
IPErrorCode ipBuildTables8To2(IPWState *state, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                              uint32_t *t3);
/* 4 -> 2, one table: bits 0..7 at 12, 13, 28, 29, 14, 15, 30, 31. 0 or 118. */
IPErrorCode ipBuildTables4To2(IPWState *state, uint32_t *table);

/* ---- Bit-rearrangement tables of 1-bit bytes. Each allocates its table (set 0), fills it
 * and stores it at *table (owned by the caller), which must be empty. Returns 0; 118 for a
 * null table address; 120 when *table already holds a table (left as it is); 1
 * (IPS_NO_MEMORY) for a null state or a failed allocation, *table staying null. ---- */

/* 256 x 16 bits: pixels 0, 2, 4, 6 at bits 11..8, pixels 1, 3, 5, 7 at bits 3..0. */
IPErrorCode ipBuildBitSplitTable(IPWState *state, uint16_t **table);
/* 256 x 16 bits: the split entry of 255 - i. */
IPErrorCode ipBuildBitSplitInvTable(IPWState *state, uint16_t **table);
/* 256 bytes: pixel 1 exchanged with pixel 4 and pixel 3 with pixel 6. */
IPErrorCode ipBuildBitPairSwapTable(IPWState *state, uint8_t **table);
/* 256 bytes: pixels 0, 2, 4, 6 as a 4-bit value, pixel 0 in bit 3. */
IPErrorCode ipBuildPairReduceTable(IPWState *state, uint8_t **table);
/* 256 bytes: pixels 0 and 4 as a 2-bit value, pixel 0 in bit 1. */
IPErrorCode ipBuildQuadReduceTable(IPWState *state, uint8_t **table);

/* ---- Eighth-step weight tables ---- */

/* Split tables of 16-bit entries: Table4 has 1024 entries (v = bits 0-3, x = bits 4-6,
 * y = bits 7-9; b = v * (15 - 2x)), Table7 8192 (v = bits 0-6, x = bits 7-9, y = bits
 * 10-12; b = ((15 - 2x) * 2v) >> 4); high byte ((15 - 2y) * b) >> 4, low ((1 + 2y) * b) >> 4.
 *   tableBytes  in      size of a table passed in: 2048 (Table4) or 16384 (Table7)
 *   table       in/out  null: a zero-filled table is allocated (set 0) and stored, owned
 *                       by the caller; else the caller's table is filled
 * Returns 0; 118 for a null table address; 2 when a table is passed with another size;
 * 1 for a null state or failed allocation when the table is to be allocated. */
IPErrorCode ipBuildEighthSplitTable4(IPWState *state, int32_t tableBytes, uint16_t **table);
IPErrorCode ipBuildEighthSplitTable7(IPWState *state, int32_t tableBytes, uint16_t **table);

/* Rescale split table and phase codes for a step (14-bit fraction, 16384 = 1.0).
 *   splitTable  out  32768 16-bit entries in four quarters of 8192 (entry d*1024 + e*128 +
 *                    k of each quarter for horizontal phase d, vertical phase e, value 2k)
 *   codes       out  width / 4 + 1 bytes, the first ceil(width / 4) holding phase codes
 * Both are allocated from set 0 and owned by the caller; both outputs must be empty.
 * Returns 0; 118 for a null address; 120 when an output holds a block (both left as they
 * are); 2 for a negative width; 1 when memory runs out (nothing is kept, both outputs
 * stay null). */
IPErrorCode ipBuildEighthWeights(IPWState *state, uint16_t **splitTable, uint8_t **codes,
                                 int32_t width, int32_t step);

/* The fractional replication mask program of a 1, 2, 4 or 8-bit row of width destination
 * pixels when each source pixel repeats 65536 / srcPerDst times (srcPerDst in 16.16): per
 * source pixel the mask of its bits in the current destination word; after a word that
 * fills exactly a 0 word, after one the pixel spills over the word sep (sep * 4 when flag
 * is set). Ends after width * depth / 32 + 1 destination words.
 *   program  out  new zero-filled words, freed with the state's general free callback
 * 0; IPS_BAD_DEPTH for another depth; IPS_BAD_PARAMETER for srcPerDst <= 0 or width < 0;
 * IPW_NULL_POINTER for a null out-pointer; IPS_NO_MEMORY. */
IPErrorCode ipBuildFracReplicateMasks(IPWState *state, int32_t srcPerDst, uint32_t **program,
                                      int32_t width, uint32_t sep, int32_t depth, int32_t flag);

/* Tables of a second grey rescaling driver: an 8192-entry table (entry d*1024 + e*128 + k
 * holds 2k weighted by the eighth phases d and e, 16.16) and width / 4 + 1 phase codes for
 * step (16384 = 1.0), as ipBuildEighthWeights makes them. The last three integers are not
 * used. Outputs must hold null (IPW_EXPECTED_NULL); both are freed with the state's general
 * free callback. 0; IPW_NULL_POINTER; IPS_BAD_PARAMETER for width < 0; IPS_NO_MEMORY. */
IPErrorCode ipCreateRescaleTables(IPWState *state, uint32_t **table, uint8_t **codes,
                                  int32_t width, int32_t step, int32_t unused1, int32_t unused2,
                                  int32_t unused3);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IP_CONVTABLES_H */
