// The JBIG2 segment writers (ITU-T T.88 clause 7 as the encoder writes it): Huffman code
// lengths, table pricing and tables segments; symbol dictionaries; text regions; generic
// regions, pattern dictionaries, halftone regions and the page-level segments.
//
// Every writer numbers its segment from the encoder's counter, writes the header, the
// data and patches the data length in. Failures are reported through the state and
// returned; the bytes already written stay in the sink and the caller abandons the stream.
#pragma once

#include <cstdint>

#include "jb2enc.h"

// ---- Segment framing shared by the writers ----

// Numbers seg from the counter, writes its header and resets the data count.
JbtResult jb2_beginSegment(jb2EncState* enc, Jb2SegmentInfo* seg);
// Stores the data count as seg's data length and patches it into the header.
void jb2_endSegment(jb2EncState* enc, Jb2SegmentInfo* seg);
// Writes n bytes to the data sink; 2001 (reported) when fewer are taken.
JbtResult jb2_putBytes(jb2EncState* enc, const void* bytes, intptr_t n);

// ---- Huffman code lengths and custom tables ----

// Huffman code lengths of n counts (a count of 0 or less: length 0; a lone symbol: 1).
// Unlimited lengths; 10003 when the tree comes out malformed, 1 for memory.
JbtResult jb2_huffCodeLengths(const int32_t* counts, int32_t* lengths, int32_t n, JbtState* state);
// Takes lengths (or computes them from counts when lengths is null) as the lines'
// PREFLEN, drops a built index and assigns the prefix codes. 10003 for a length above 31.
JbtResult jb2_setCodeLengths(jb2HuffTable* table, const int32_t* counts, const int32_t* lengths,
                             JbtState* state);
// A new table with base's ranges and flags and the new lengths, indexed with its lines'
// addresses as values; free it with jb2_freeHuffTable.
JbtResult jb2_newCustomTable(const jb2HuffTable* base, const int32_t* counts,
                             const int32_t* lengths, JbtState* state, jb2HuffTable** out);

// Statistics of one candidate table while a writer chooses its tables.
typedef struct jb2TableStats {
    const jb2HuffTable* table;
    int32_t* counts;   // per line
    int32_t* lengths;  // per line, scratch
    jb2IntCoder* coder;  // counting only
    int32_t misses;    // values no line of the table can code
} jb2TableStats;

// n statistics (out: an array of n records, zeroed by the call); everything is freed on
// failure.
JbtResult jb2_newTableStats(const jb2HuffTable* const* candidates, int32_t n, JbtState* state,
                            jb2TableStats* out);
void jb2_freeTableStats(jb2TableStats* stats, int32_t n, JbtState* state);
// Counts one value (or out-of-band) on the candidate's lines; a value no line covers is a
// miss, which rules the candidate out.
void jb2_countStat(jb2TableStats* stats, int32_t value, uint8_t oob);
// Huffman lengths of counts into lengths; standard cost with the candidate's own PREFLEN,
// custom cost with the new lengths (bits, RANGELEN included).
JbtResult jb2_tableCosts(const jb2HuffTable* candidate, const int32_t* counts, int32_t* lengths,
                         int64_t* standardCost, int64_t* customCost, JbtState* state);
// The cheapest of n candidates, standard or (when allowed) custom at its cost plus the
// tables segment's 160 + 8 bits a line. A custom choice is a new table (caller frees) and
// sets *custom. n = 0 chooses nothing (null table).
JbtResult jb2_chooseTable(const jb2TableStats* stats, const int64_t* standardCosts,
                          const int64_t* customCosts, uint8_t* custom, jb2HuffTable** table,
                          int32_t n, uint8_t customAllowed, JbtState* state);
// A whole tables segment (type 53, retained) for seg->part.tables.table; the caller sets
// the page association.
JbtResult jb2_encodeTableSegment(jb2EncState* enc, Jb2SegmentInfo* seg);

// ---- Symbol dictionaries ----

// Called once with the symbols in coding order.
typedef JbtResult (*jb2SymbolOrderFn)(jb2EncSymbol** sorted, int32_t count, void* data);

// Writes seg (type 0; part.symDictEnc) as a symbol dictionary, after any custom tables
// segment (appended to its referred-to list). referred: the dictionaries seg already
// refers to, in that order (null when none). With writeBack the symbol array is put in
// coding order, so an index is a symbol ID.
JbtResult jb2_encodeSymbolDict(jb2EncState* enc, Jb2SegmentInfo* seg,
                               Jb2SegmentInfo* const* referred, jb2SymbolOrderFn order,
                               void* orderData, uint8_t writeBack);
// The width, height and bitmap size tables of a Huffman dictionary over its sorted
// symbols; custom tables are new (caller frees).
JbtResult jb2_chooseSymbolDictTables(const jb2EncOptions* options, jb2EncSymbol* const* sorted,
                                     int32_t count, jb2HuffTable** widthTable,
                                     uint8_t* widthCustom, jb2HuffTable** heightTable,
                                     uint8_t* heightCustom, jb2HuffTable** sizeTable,
                                     uint8_t* sizeCustom, JbtState* state);
// One height class's collective bitmap (T.88 6.5.9): BMSIZE through sizeCoder, then the
// MMR or raw bytes, byte-aligned, straight to the sink.
JbtResult jb2_writeCollectiveBitmap(Jb2DataSink* sink, Jb2BitFile* bits, jb2IntCoder* sizeCoder,
                                    jb2EncSymbol* const* symbols, int32_t count);

// ---- Text regions ----

// Called once with the instances in coding order.
typedef JbtResult (*jb2InstanceOrderFn)(jb2EncInstance** sorted, int32_t count, void* data);

typedef struct jb2SymIdRecord {
    int32_t uses;
    int32_t id;
} jb2SymIdRecord;

typedef struct jb2TextParams {
    jb2EncInstance** sorted;  // state malloc, the caller's to free
    jb2HuffTable* dt;
    jb2HuffTable* ds;
    jb2HuffTable* fs;
    uint8_t dtCustom;  // custom tables are new (caller frees)
    uint8_t dsCustom;
    uint8_t fsCustom;
    int32_t strips;     // SBSTRIPS
    int32_t logStrips;  // LOGSBSTRIPS
    int32_t refCorner;  // 0 BOTTOMLEFT, 1 TOPLEFT
    int32_t transposed;
    int32_t dsOffset;   // SBDSOFFSET
    int32_t firstStrip;
} jb2TextParams;

// Writes seg (type 4, 6 or 7; part.textEnc and region info) as a text region after any
// custom tables segments. referred: seg's referred-to segments in order (dictionaries).
// callerOrder codes the instances as given, TOPLEFT with one-row strips.
JbtResult jb2_encodeTextRegion(jb2EncState* enc, Jb2SegmentInfo* seg,
                               Jb2SegmentInfo* const* referred, jb2InstanceOrderFn order,
                               void* orderData, uint8_t callerOrder);
// The region parameters (transposition, corner, strips, SBDSOFFSET, order, tables).
JbtResult jb2_textRegionParams(const Jb2SegmentInfo* seg, const jb2EncOptions* options,
                               uint8_t callerOrder, jb2TextParams* params, JbtState* state);
void jb2_freeTextParams(jb2TextParams* params, JbtState* state);
void jb2_chooseTransposed(const Jb2SegmentInfo* seg, int32_t* transposed);
JbtResult jb2_chooseStrips(const Jb2SegmentInfo* seg, uint8_t callerOrder, jb2TextParams* params,
                           JbtState* state);
JbtResult jb2_sortInstances(const Jb2SegmentInfo* seg, uint8_t callerOrder, jb2TextParams* params,
                            JbtState* state);
JbtResult jb2_chooseTextTables(const jb2EncOptions* options, const Jb2SegmentInfo* seg,
                               jb2TextParams* params, JbtState* state);
// The symbol ID code table of T.88 7.4.3.1.7 for the symbols' usage counts, and the
// Huffman symbol ID coder over it.
JbtResult jb2_writeSymIdTable(Jb2BitFile* bits, jb2SymIdRecord* ids, int32_t numSyms,
                              const Jb2SegmentInfo* seg, jb2SymIdCoder** coder, JbtState* state);

// ---- Generic, pattern, halftone and page segments ----

// Generic region: type 36, 38 or 39; region info; part.generic (mmr, tmpl, or coded data
// in data/length) and seg->bitmap (type 100).
JbtResult jb2_encodeGenericRegion(jb2EncState* enc, Jb2SegmentInfo* seg);
// Pattern dictionary: part.patternDict (count, HDPW, HDPH, patterns).
JbtResult jb2_encodePatternDict(jb2EncState* enc, Jb2SegmentInfo* seg);
// Halftone region: type 20, 22 or 23 referring to exactly one pattern dictionary
// (referred[0]); part.halftone with its grid image of 16-bit cells.
JbtResult jb2_encodeHalftoneRegion(jb2EncState* enc, Jb2SegmentInfo* seg,
                                   Jb2SegmentInfo* const* referred);
// Page information: part.pageInfo (flags byte as T.88 7.4.8.5 lays it out, striping).
JbtResult jb2_encodePageInfo(jb2EncState* enc, Jb2SegmentInfo* seg);
JbtResult jb2_encodeEndOfPage(jb2EncState* enc, Jb2SegmentInfo* seg);
JbtResult jb2_encodeEndOfStripe(jb2EncState* enc, Jb2SegmentInfo* seg);
JbtResult jb2_encodeEndOfFile(jb2EncState* enc, Jb2SegmentInfo* seg);
