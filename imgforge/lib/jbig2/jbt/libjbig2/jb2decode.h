// The symbol decoding of the JBIG2 reader: integer decoders (T.88 Annex A.2 and B.4), the
// text region decoding procedure (T.88 6.4) that text region segments and the aggregate
// symbols of symbol dictionaries share, and the stream drivers that turn a dictionary
// stream into its dictionary and a page stream into its placements or a composed page.
//
// Hostile data: every count that sizes an allocation is bounded first (by the bits left
// for Huffman data, by JB2_MAX_ARITH_COUNT for arithmetic data), every running sum is
// kept in 64 bits and refused outside 32 bits, and every loop ends within the symbols,
// instances or runs it has to produce.
#pragma once

#include <cstdint>

#include "../libencode/mq.h"
#include "hufftables.h"
#include "jb2enc.h"
#include "jb2segment.h"
#include "jbitfile.h"

// Most symbols, instances or export runs an arithmetic-coded segment may declare: the MQ
// decoder never runs dry, so the data cannot bound them.
#define JB2_MAX_ARITH_COUNT (int64_t(1) << 21)

// One integer decoder: arithmetic over its own 512 contexts, or Huffman over a table
// whose index values are its line addresses (standard tables, tables segments).
typedef struct Jb2IntDecoder {
    JbtMQContext contexts[JB2_INT_CONTEXTS];
    const jb2HuffTable* table;  // null: arithmetic
    JbtMQDecoder* mq;
    Jb2BitFile** bits;  // the reader, looked up at each call (it may be replaced)
    JbtState* state;
} Jb2IntDecoder;

// Sets the decoder up (contexts cleared).
void jb2IntDecoderArith(Jb2IntDecoder* d, JbtMQDecoder* mq, JbtState* st);
void jb2IntDecoderHuff(Jb2IntDecoder* d, const jb2HuffTable* table, Jb2BitFile** bits,
                       JbtState* st);
// The next value; *oob set for out-of-band. Values outside 32 bits: 107.
JbtResult jb2DecodeInt(Jb2IntDecoder* d, int32_t* value, int* oob);
// The same, refusing out-of-band with "bad OOB" (107).
JbtResult jb2DecodeIntNoOOB(Jb2IntDecoder* d, int32_t* value);

// Symbol IDs of a text region: an arithmetic or Huffman symbol-ID decoder, or (Huffman
// symbol dictionaries) fixed-length codes of codeLen raw bits.
typedef struct Jb2SymIdSource {
    jb2SymIdCoder* coder;  // or null: fixed-length
    Jb2Symbol* const* symbols;
    uint32_t numSyms;
    int32_t codeLen;
} Jb2SymIdSource;

#define JB2_CORNER_BOTTOMLEFT 0
#define JB2_CORNER_TOPLEFT 1
#define JB2_CORNER_BOTTOMRIGHT 2
#define JB2_CORNER_TOPRIGHT 3

// The parameters of one text region decoding (T.88 Table 9).
typedef struct Jb2TextParams {
    uint8_t sbHuff;
    uint8_t sbRefine;
    uint8_t transposed;
    uint8_t refCorner;
    uint8_t logStrips;
    int32_t dsOffset;
    Jb2SymIdSource* ids;
    Jb2IntDecoder *fs, *ds, *dt, *it, *ri, *rdw, *rdh, *rdx, *rdy, *rsize;
    Jb2BitFile** bits;        // Huffman: the reader over src
    Jb2DataSource* src;       // Huffman refinement data are read from here
    JbtMQDecoder* mq;         // arithmetic
    const Jb2RefineTemplate* refineTemplate;
    JbtMQContext* refineContexts;
    int64_t numInstances;
} Jb2TextParams;

// Fills placements (numInstances records, zeroed by the caller) with the instances of the
// region; refined bitmaps are made with the state's allocator and belong to the array.
// On failure the refined bitmaps made so far are freed.
JbtResult jb2DecodeTextRegion(Jb2DecodeContext* ctx, const Jb2TextParams* p,
                              Jb2Placement* placements);
// Frees the refined bitmaps of n placements and the array.
void jb2FreePlacements(Jb2Placement* placements, int64_t n, JbtState* st);
// ceil(log2(n)), 0 for n <= 1.
int32_t jb2CeilLog2(uint64_t n);
// A new zeroed symbol bitmap of width x height (stride at least one word) into sym.
JbtResult jb2NewSymbolBitmap(JbtState* st, int64_t width, int64_t height, Jb2Symbol* sym);

// The symbols of the referred symbol dictionaries in reference order (tables segments
// skipped, other types "bad referenced segment type"), into a new array (state malloc,
// null when none).
JbtResult jb2CollectSymbols(JbtState* st, const Jb2SegmentInfo* seg, Jb2SegmentInfo** referred,
                            Jb2Symbol*** out, uint32_t* count);
// The tables of the referred tables segments, in reference order, for count slots; 2
// when the number differs. tables gets count entries.
JbtResult jb2CollectTables(JbtState* st, const Jb2SegmentInfo* seg, Jb2SegmentInfo** referred,
                           int count, const jb2HuffTable** tables);
// 107 "wrong OOB capabilities" unless the table's out-of-band line is as wanted.
JbtResult jb2CheckOOB(JbtState* st, const jb2HuffTable* table, bool wanted);

// ---- Stream drivers ----

// Decodes a dictionary stream; *out receives its symbol dictionary (the caller owns it;
// free with jb2FreeSegmentInfo and the state's free). The stream's other segments stay
// reachable from it (its companions) so that pages may refer to any of them.
JbtResult jb2_decodeTokDictSeg(Jb2SegmentInfo** out, const uint8_t* data, intptr_t length,
                               JbtState* state);
// Decodes a page stream: its segments are appended to list (which holds the page's
// dictionaries at its head), and *out / *count receive the page's placements (the array
// owned by the page's first text region; without one, by the caller).
JbtResult jb2_decodeTokPositions(Jb2Placement** out, intptr_t reserved1, intptr_t reserved2,
                                 intptr_t reserved3, intptr_t reserved4, const uint8_t* data,
                                 intptr_t length, JbtAdtList* list, int32_t* count,
                                 JbtState* state);

// The two halves of jb2_decodeTokPositions. Reading appends every segment of the page up
// to its end-of-page or end-of-file segment to list and draws the bitmaps of its generic
// and halftone regions; on failure the page's segments are freed and unlinked again.
JbtResult jb2ReadPageSegments(Jb2DecodeContext* ctx, const uint8_t* data, intptr_t length,
                              JbtAdtList* list);
// Gathers the placements of the page's segments (the nodes after first; null: the whole
// list), shifting text regions by the stripe offsets and turning regions into one-symbol
// dictionaries.
JbtResult jb2GatherPlacements(Jb2DecodeContext* ctx, JbtAdtList* list, JbtAdtListNode* first,
                              Jb2Placement** out, int32_t* count);
// Whether the page's segments only OR bitmaps onto a white page at the places the
// placements give them, so that drawing the placements equals T.88's composition.
bool jb2PageIsPlacementsOnly(const JbtAdtList* list, JbtAdtListNode* first);
// Composes the page's segments as T.88 clause 8 does (page information, region bitmaps
// with their operators, intermediate regions refined) and ORs the page into dst
// (strideWords words a row) clipped to width x height.
JbtResult jb2ComposePage(Jb2DecodeContext* ctx, JbtAdtList* list, JbtAdtListNode* first,
                         uint32_t* dst, int32_t width, int32_t height, int32_t strideWords);
// Frees the segments of the nodes from first on and unlinks them.
void jb2FreeSegmentsFrom(JbtAdtList* list, JbtAdtListNode* first, JbtState* st);
