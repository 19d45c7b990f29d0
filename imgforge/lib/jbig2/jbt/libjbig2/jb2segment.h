// JBIG2 segments as the decoder reads them (ITU-T T.88 clause 7): the segment record, the
// header reader, the lookup of referred-to segments, the type tables that read each
// segment type's data and draw region bitmaps, and the entry points that the region
// decoders share (generic and refinement decoding into caller buffers, MMR bitmaps,
// column extraction).
//
// Every segment's data are bounded by its data length: jb2ReadSegmentData hands each
// type's reader a source over exactly those bytes and leaves the stream source at data
// start + data length, whatever the reader consumed. Only an immediate generic region of
// unknown length reads the stream source itself, up to its end sequence and row count.
#pragma once

#include <cstdint>

#include "../libencode/mq.h"
#include "hufftables.h"
#include "jb2stream.h"
#include "jbt_adt.h"
#include "jbt_image.h"
#include "jbt_state.h"

// Largest bitmap a segment may ask for, in pixels: larger counts are refused with 107
// before anything is allocated.
#define JB2_MAX_BITMAP_PIXELS (int64_t(1) << 30)
#define JB2_UNKNOWN_LENGTH 0xFFFFFFFFu

// Generic decoding parameters (templates 1-3 use only the first AT pixel). The AT
// offsets are 16 bits: a pattern dictionary's first AT pixel sits at -HDPW, down to -255.
typedef struct Jb2GenericTemplate {
    uint8_t gbTemplate;
    int16_t atX[4];
    int16_t atY[4];
    uint8_t tpgdon;
} Jb2GenericTemplate;

// Refinement decoding parameters: GRAT pixel 1 in the bitmap being decoded, pixel 2 in
// the reference.
typedef struct Jb2RefineTemplate {
    uint8_t grTemplate;
    int8_t grAtX[2];
    int8_t grAtY[2];
    uint8_t tpgron;
} Jb2RefineTemplate;

typedef struct Jb2RegionInfo {
    uint32_t width;
    uint32_t height;
    uint32_t x;
    uint32_t y;
    uint8_t combOp;  // 0 OR, 1 AND, 2 XOR, 3 XNOR, 4 REPLACE
} Jb2RegionInfo;

typedef struct Jb2SegmentInfo Jb2SegmentInfo;

typedef struct Jb2PageInfoPart {
    uint32_t width;
    uint32_t height;
    uint32_t xResolution;
    uint32_t yResolution;
    uint8_t flags;
    uint8_t striped;
    uint16_t maxStripeSize;
} Jb2PageInfoPart;

typedef struct Jb2TablesPart {
    jb2HuffTable* table;  // index values are the addresses of its lines
} Jb2TablesPart;

#define JB2_EXT_COMMENT 0x20000000u
#define JB2_EXT_PRIVATE 0x004F564Eu

typedef struct Jb2ExtensionPart {
    uint32_t extType;
    int32_t pairCount;  // comment
    char** names;
    char** values;
    uint8_t* privateData;  // private extension
    intptr_t privateCount;
} Jb2ExtensionPart;

typedef struct Jb2GenericPart {
    uint8_t mmr;
    uint8_t streamed;  // unknown length: the data end with the end sequence and row count
    Jb2GenericTemplate tmpl;
    uint8_t* data;  // encoded data, state malloc
    intptr_t length;
} Jb2GenericPart;

typedef struct Jb2RefinePart {
    Jb2RefineTemplate tmpl;
    uint8_t* data;
    intptr_t length;
    Jb2SegmentInfo* reference;  // the intermediate region refined, or null (the page)
} Jb2RefinePart;

typedef struct Jb2Pattern {
    uint32_t* data;  // HDPH rows of stride words, bits past the width 0
    intptr_t stride;
} Jb2Pattern;

typedef struct Jb2PatternDictPart {
    uint32_t numPatterns;  // GRAYMAX + 1
    uint16_t width;
    uint16_t height;
    Jb2Pattern* patterns;
} Jb2PatternDictPart;

typedef struct Jb2HalftonePart {
    JbtImage* grey;  // HGW x HGH grey values (type 8)
    int32_t hgx;
    int32_t hgy;
    uint16_t hrx;
    uint16_t hry;
    uint8_t combOp;
    uint8_t defPixel;
    Jb2SegmentInfo* dictionary;
} Jb2HalftonePart;

// What the encoder writes of a symbol dictionary and a text region (the decoder keeps
// its own parts).
typedef struct jb2EncSymbol {
    int32_t width;
    int32_t height;
    uint32_t* bitmap;  // rows of stride words, padding bits 0
    int32_t stride;
    intptr_t reserved;  // the dictionary writers set it to 0
    void* owner;        // the caller's class; its ID record while a text region is written
} jb2EncSymbol;

typedef struct jb2EncInstance {
    int32_t x;  // left column
    int32_t y;  // top row
    jb2EncSymbol* symbol;
    intptr_t reserved;
    void* owner;
} jb2EncInstance;

typedef struct Jb2SymbolDictEncPart {
    int32_t count;
    jb2EncSymbol* symbols;
} Jb2SymbolDictEncPart;

typedef struct Jb2TextRegionEncPart {
    int32_t count;
    jb2EncInstance* instances;
} Jb2TextRegionEncPart;

// A decoded symbol, and the record of a refined instance's bitmap.
typedef struct Jb2Symbol {
    int32_t width;
    int32_t height;
    uint32_t* data;   // height rows of stride words, first pixel in the top bit; state calloc
    intptr_t stride;  // words: ceil(width / 32), at least 1
} Jb2Symbol;

// One symbol instance, its top-left pixel relative to its text region's origin (after
// the token stream driver: to the page's).
typedef struct Jb2Placement {
    int32_t x;
    int32_t y;
    Jb2Symbol* symbol;
    Jb2Symbol* refined;  // owned by the text region, or null
    void* reserved;
} Jb2Placement;

typedef struct Jb2SymbolDictPart {
    uint32_t numExported;
    Jb2Symbol* exported;  // each record's data owned
    JbtMQContext* genericContexts;  // retained contexts, or null
    JbtMQContext* refineContexts;
    uint8_t sdTemplate;   // the templates the retained contexts belong to
    uint8_t sdrTemplate;
    uint8_t refAgg;
    // A globals stream: every segment it held, in stream order, this one among them (the
    // others owned here); null otherwise.
    JbtAdtList* companions;
} Jb2SymbolDictPart;

typedef struct Jb2TextRegionPart {
    int32_t numInstances;  // the page's total once the driver made this the owner
    Jb2Placement* placements;
    int32_t ownInstances;  // decoded from this segment
    uint8_t combOp;        // SBCOMBOP
    uint8_t defPixel;      // SBDEFPIXEL
} Jb2TextRegionPart;

struct Jb2SegmentInfo {
    uint32_t number;
    uint32_t dataLength;  // JB2_UNKNOWN_LENGTH: unknown
    uint32_t pageAssociation;
    int32_t referredCount;
    uint32_t* referredNumbers;  // state malloc, or null
    uint8_t* referredRetain;    // state malloc, or null
    uint8_t type;
    uint8_t retain;
    uint8_t deferredNonRetain;
    Jb2RegionInfo region;
    uint8_t decoded;
    JbtImage* bitmap;  // owned while decoded is set
    union {
        Jb2PageInfoPart pageInfo;
        int32_t endRow;  // end of stripe
        Jb2TablesPart tables;
        Jb2ExtensionPart extension;
        Jb2GenericPart generic;
        Jb2RefinePart refine;
        Jb2PatternDictPart patternDict;
        Jb2HalftonePart halftone;
        Jb2SymbolDictEncPart symDictEnc;
        Jb2TextRegionEncPart textEnc;
        Jb2SymbolDictPart symbolDict;
        Jb2TextRegionPart text;
    } part;
};

// The decoding context: the fourth word is the state.
typedef struct Jb2DecodeContext {
    void* reserved[3];
    JbtState* state;
} Jb2DecodeContext;

// Segment type classes (bits of the type byte).
inline bool jb2IsRegionType(int type) {
    return (type & 0x0C) != 0 && (type & 0x30) != 0x30;
}
inline bool jb2IsIntermediateRegion(int type) { return jb2IsRegionType(type) && !(type & 2); }

// Reads a segment header into seg (fields up to the deferred non-retain flag; decoded
// cleared). 107 for a referred-to number not below the segment's own or a referred-to
// count beyond the bytes the source holds, 118/2003 for a short source, 1 for memory.
// The referred-to arrays are freed again on failure.
JbtResult jb2ReadSegmentHeader(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg);
// The referred-to segments of seg, looked up by number in list (of Jb2SegmentInfo, stream
// order) into a new array (state malloc, caller frees; null for none). 118 when a
// number is not in the list.
JbtResult jb2ResolveReferences(Jb2DecodeContext* ctx, const Jb2SegmentInfo* seg,
                               JbtAdtList* list, Jb2SegmentInfo*** out);
// Reads seg's data with its type's read operation and leaves src behind them.
// "bad segment type" (107) for types without one.
JbtResult jb2ReadSegmentData(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                             Jb2SegmentInfo** referred);
// Draws the region bitmap of a generic or halftone region (others: 10003).
JbtResult jb2DecodeRegionBitmap(Jb2DecodeContext* ctx, Jb2SegmentInfo* seg);
// Frees what the record holds (not the record itself); null is accepted.
void jb2FreeSegmentInfo(Jb2SegmentInfo* seg, JbtState* state);

// Reports text with 107 and returns 107.
JbtResult jb2FormatError(const JbtState* st, const char* text);
// Reads exactly n bytes: the source's code, or 2003 when fewer come.
JbtResult jb2ReadExact(Jb2DataSource* src, void* out, intptr_t n);

// Region segment information (17 bytes); 107 for a bad operator or reserved flags.
JbtResult jb2ReadRegionInfo(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2RegionInfo* info);

// ---- Shared region decoding ----

// Number of MQ contexts of a generic / refinement template.
intptr_t jb2GenericContextCount(int gbTemplate);
intptr_t jb2RefineContextCount(int grTemplate);
// Checks the AT pixels of a generic template / the GRAT pixels of a refinement template;
// "bad AT params" / "bad RAT params" with code 2.
JbtResult jb2CheckGenericTemplate(JbtState* st, const Jb2GenericTemplate* t);
JbtResult jb2CheckRefineTemplate(JbtState* st, const Jb2RefineTemplate* t);

// Generic decoding into a zeroed buffer (stride in words). contexts: the template's
// context array, or null for a fresh one. skip (optional): a bitmap of the same size
// whose 1 bits are not decoded.
JbtResult jb2GenericDecodeBuffer(uint32_t* buffer, int32_t width, int32_t height,
                                 intptr_t strideWords, const Jb2GenericTemplate* t,
                                 JbtMQContext* contexts, Jb2DecodeContext* ctx,
                                 JbtMQDecoder* mq, const uint32_t* skip = nullptr);
// Refinement decoding of a zeroed buffer against a reference.
JbtResult jb2RefineDecodeBuffer(uint32_t* buffer, int32_t width, int32_t height,
                                intptr_t strideWords, const uint32_t* reference,
                                int32_t refWidth, int32_t refHeight, intptr_t refStrideWords,
                                int32_t dx, int32_t dy, const Jb2RefineTemplate* t,
                                JbtMQContext* contexts, Jb2DecodeContext* ctx,
                                JbtMQDecoder* mq);
// MMR decoding of a whole zeroed bitmap; *consumed (optional) gets the bytes used, an
// EOFB included.
JbtResult jb2MMRDecodeBitmap(uint32_t* buffer, int32_t width, int32_t height,
                             intptr_t strideWords, const uint8_t* data, intptr_t length,
                             intptr_t* consumed, JbtState* st);
// Copies columns [start, start + width) of rows into a new buffer (state calloc) of
// ceil(width / 32) words a row, left-aligned; 1 when memory runs out.
JbtResult jb2ExtractColumns(const uint32_t* src, intptr_t srcStrideWords, int32_t rows,
                            int64_t start, int32_t width, JbtState* st, uint32_t** out,
                            intptr_t* outStrideWords);
// 107 "bitmap too large" unless 0 < width x height <= JB2_MAX_BITMAP_PIXELS (64-bit
// product); a zero width or height passes when allowEmpty is set.
JbtResult jb2CheckBitmapSize(JbtState* st, int64_t width, int64_t height, bool allowEmpty);

// A new zeroed 1-bit image of the region's size, after the size check.
JbtResult jb2NewRegionImage(JbtState* st, const Jb2SegmentInfo* seg, JbtImage** out);

// ---- Type operations of the dictionary and region types (used by the type table) ----

JbtResult jb2ReadGenericRegion(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                               Jb2SegmentInfo** referred);
JbtResult jb2GenericRegionBitmap(Jb2DecodeContext* ctx, Jb2SegmentInfo* seg);
void jb2FreeGenericRegion(Jb2SegmentInfo* seg, JbtState* st);
JbtResult jb2ReadRefinementRegion(Jb2DecodeContext* ctx, Jb2DataSource* src,
                                  Jb2SegmentInfo* seg, Jb2SegmentInfo** referred);
void jb2FreeRefinementRegion(Jb2SegmentInfo* seg, JbtState* st);
JbtResult jb2ReadPatternDict(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                             Jb2SegmentInfo** referred);
void jb2FreePatternDict(Jb2SegmentInfo* seg, JbtState* st);
JbtResult jb2ReadHalftoneRegion(Jb2DecodeContext* ctx, Jb2DataSource* src,
                                Jb2SegmentInfo* seg, Jb2SegmentInfo** referred);
JbtResult jb2HalftoneRegionBitmap(Jb2DecodeContext* ctx, Jb2SegmentInfo* seg);
void jb2FreeHalftoneRegion(Jb2SegmentInfo* seg, JbtState* st);
JbtResult jb2ReadSymbolDict(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                            Jb2SegmentInfo** referred);
void jb2FreeSymbolDict(Jb2SegmentInfo* seg, JbtState* st);
JbtResult jb2ReadTextRegion(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                            Jb2SegmentInfo** referred);
void jb2FreeTextRegion(Jb2SegmentInfo* seg, JbtState* st);
