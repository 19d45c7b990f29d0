// JBIG2 Huffman tables (ITU-T T.88 Annex B): value ranges with prefix lengths, their
// canonical prefix codes (T.88 B.3), a decode index per prefix length, and the standard
// tables B.1 to B.15.
#pragma once

#include <cstdint>

#include "jbitfile.h"

typedef struct jb2HuffLine {
    uint32_t code;      // the assigned prefix code, right-aligned
    int32_t rangeLow;
    uint8_t prefLen;    // 0: the line has no code
    uint8_t rangeLen;   // 32 for the lower- and upper-range lines
} jb2HuffLine;

#define JB2_HUFF_LENGTHS 32  // prefix lengths 0-31

// The ordinary lines come first in increasing range order, then the lower-range, the
// upper-range and the out-of-band line, each only when its flag is set. A lower-range
// line's rangeLow is the lowest ordinary value - 1 and codes (rangeLow - value); an
// upper-range line's is the highest ordinary value + 1 and codes (value - rangeLow).
typedef struct jb2HuffTable {
    uint8_t hasLower;
    uint8_t hasUpper;
    uint8_t hasOOB;
    int32_t lineCount;
    jb2HuffLine* lines;
    int32_t minPrefLen;  // shortest non-zero PREFLEN, 31 when none
    uint8_t indexBuilt;
    int32_t firstCode[JB2_HUFF_LENGTHS];
    int32_t lastCode[JB2_HUFF_LENGTHS];  // first code + lines of that length - 1
    intptr_t* indexStorage;               // lineCount entries
    intptr_t* indexStart[JB2_HUFF_LENGTHS - 1];  // lengths 1-31, into indexStorage
} jb2HuffTable;

// Assigns the prefix codes of T.88 B.3 in line order; 2 (reported) when the lengths
// over-subscribe the code space or a PREFLEN exceeds 31.
JbtResult jb2_assignPrefixCodes(jb2HuffTable* table, JbtState* state);
// Builds the decode index when not built yet: each line with a code gets its entry of
// values (lineCount entries). 1 (reported) when memory runs out.
JbtResult jb2_buildDecodeIndex(jb2HuffTable* table, const intptr_t* values, JbtState* state);
// Reads one prefix code and gives its line's index value. When no code matches within
// 31 bits the result is 0 and *value is left as it was (preset it to 0). The bit
// reader's failures are returned; 10003 when the index is not built.
JbtResult jb2_huffDecode(const jb2HuffTable* table, Jb2BitFile* reader, intptr_t* value);
// Reads one whole value of a table whose index values are the addresses of its lines
// (the standard tables, or a custom table indexed so): prefix code, then the range bits.
// *oob is 1 for the out-of-band line (value untouched), else 0. No matching code: 107
// (reported).
JbtResult jb2_huffDecodeValue(const jb2HuffTable* table, Jb2BitFile* reader, int32_t* value,
                              int* oob);
void jb2_freeDecodeIndex(jb2HuffTable* table, JbtState* state);
// Frees the index, the line array and the record (all state malloc); null is accepted.
void jb2_freeHuffTable(jb2HuffTable* table, JbtState* state);

// The standard table B.number (1-15), built once per process and constant afterwards;
// null for any other number.
const jb2HuffTable* jb2_standardHuffTable(int number);
