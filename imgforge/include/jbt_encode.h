/* The JBIG2 library's Huffman code builder and the decoding tables for its codes.
 *
 * Codes are canonical with the longest codes first: with n[L] the number of codes of
 * length L, the first code of length 32 is 0 and first[L] = (first[L + 1] + n[L + 1]) / 2;
 * the symbols of one length get consecutive codes from first[L] in index order. A code of
 * length L read as the number v is complete exactly when v >= first[L]. (This is not the
 * prefix-code assignment of the standard Huffman tables of ITU-T T.88 Annex B.) */
#ifndef JBT_ENCODE_H
#define JBT_ENCODE_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One symbol: its frequency (input) and its code and code length in bits (output; the
 * code sits in the low length bits, first bit most significant). */
typedef struct JbtHuffEntry {
    uint32_t count;
    uint32_t code;
    uint32_t length;
} JbtHuffEntry;

#define JBT_HUFF_MAX_LENGTH 32

/* Builds a Huffman code for the counts of entries[0..symbolCount-1] and fills every
 * entry's code and length. Equal weights are taken in symbol index order (a merged node
 * ranks by the lowest index below it). A single symbol gets length 0 and code 0.
 * Returns 0 (also for symbolCount 0, touching nothing); 118 (reported) for null entries
 * with symbolCount above 0 or a negative symbolCount; 1 (reported) when memory runs out;
 * 10003 (reported) when the tree would be deeper than 32 levels. On failure the entries
 * are untouched. */
IMGFORGE_API JbtResult JbtEncode_huffmanCode(JbtState *state, JbtHuffEntry *entries,
                                             int32_t symbolCount);

/* Builds the decoding tables of the code in entries (lengths 0-32, as the builder gave).
 *   firstCodes   out  33 values: first code per length 0-32
 *   symbolLists  out  33 pointers: per length, the symbol indices of that length in
 *                     ascending order (state malloc, owned by the caller; free each with
 *                     the state's free), or null when there are none
 * A decoder reads bits into v one at a time, with L the number read, until
 * v >= firstCodes[L]; the symbol is symbolLists[L][v - firstCodes[L]].
 * Returns 0; 10003 when state, entries, firstCodes or symbolLists is null or a length
 * exceeds 32; 1 (reported) when memory runs out, with every list freed and cleared. */
IMGFORGE_API JbtResult JbtEncode_huffBuildDecodeTables(JbtState *state,
                                                       const JbtHuffEntry *entries,
                                                       int32_t symbolCount,
                                                       uint32_t *firstCodes,
                                                       int32_t **symbolLists);

#ifdef __cplusplus
}
#endif

#endif /* JBT_ENCODE_H */
