// The JBIG2 encoder's shared parts (ITU-T T.88 as written by the segment writers): the
// encoder state with its segment counter, sinks and coding options, the segment header
// writer whose data length is patched in after the data, the region segment information
// field, and the coding primitives the writers put together: generic-template and MMR
// bitmaps, AT bytes, the integer coders (Huffman table or T.88 A.2) and the symbol ID
// coders (Huffman code lengths or T.88 A.3), whose decoding side the text region reader
// uses too.
//
// Every function returns a JbtResult and reports its failures through the state: 1 when
// memory runs out, 2001 when a sink or coder takes fewer bytes than it was given, 10003
// for an impossible request. A failure in the middle of a segment leaves the bytes
// already written in the sink; the caller abandons the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../libencode/mq.h"
#include "hufftables.h"
#include "jb2segment.h"
#include "jb2stream.h"
#include "jbitfile.h"
#include "jbt_image.h"
#include "jbt_state.h"

// Coding options; "generic" covers generic regions and the bitmaps of arithmetic symbol
// dictionaries.
typedef struct jb2EncOptions {
    uint8_t arithSymbols;       // arithmetic symbol dictionaries (and generic regions)
    uint8_t sdCustomTables;     // a symbol dictionary may use custom tables
    uint8_t sdStandardOnly;     // symbol dictionaries take tables B.2 and B.4
    int8_t genericTemplate;     // GBTEMPLATE / SDTEMPLATE, 0-3
    int8_t atX[4];              // ATX1-ATX4
    int8_t atY[4];              // ATY1-ATY4
    uint8_t tpgdon;             // typical prediction for generic regions
    uint8_t arithText;          // arithmetic text and halftone regions
    uint8_t trCustomTables;     // a text region may use custom tables
    uint8_t trStandardOnly;     // text regions take tables B.6, B.8 and B.11
    uint8_t bottomLeftOnly;     // no top-left reference corner
    uint8_t neverTranspose;     // no automatic choice of transposed text regions
    uint8_t arithPatterns;      // arithmetic pattern dictionaries
    int32_t patternTemplate;    // HDTEMPLATE, low byte used
    int32_t halftoneTemplate;   // HTEMPLATE, low byte used
} jb2EncOptions;

typedef struct jb2EncState {
    int32_t nextSegment;
    Jb2DataSink* headerSink;
    Jb2DataSink* dataSink;  // the library always passes the header sink here too
    JbtState* state;
    jb2EncOptions options;
} jb2EncState;

// ---- Encoder state and segment output ----

// A new state (state malloc) with counter 0 and the default options; free it with
// jb2_freeEncState. 118 for a null state or out, 1 when memory runs out.
JbtResult jb2_newEncState(Jb2DataSink* headerSink, Jb2DataSink* dataSink, JbtState* state,
                          jb2EncState** out);
// Frees the record (not its sinks); null is accepted.
void jb2_freeEncState(jb2EncState* enc);
// The defaults of a new state.
void jb2_defaultEncOptions(jb2EncOptions* options);
// Applies a coding mode to options: mode 1 writes Huffman and MMR segments with standard
// tables and plain bottom-left text regions, mode 3 arithmetic dictionaries, text and
// generic regions with template 2 and its nominal AT pixels; other modes (2 among them)
// Huffman with custom tables where they pay and MMR generic regions.
void jb2_applyCodingMode(jb2EncOptions* options, int mode);
jb2EncOptions* jb2_getEncOptions(jb2EncState* enc);
void jb2_setEncOptions(jb2EncState* enc, const jb2EncOptions* options);
// The counter before it is incremented.
int32_t jb2_nextSegmentNumber(jb2EncState* enc);

// Writes seg's header (T.88 7.2) to the header sink and reserves its 4-byte data length.
// Uses number, type, retain, deferredNonRetain, referred-to count, numbers and flags and
// page association. 10003 when a referred-to number is not below seg's own number or
// numbers are missing with a non-zero count (nothing more is written), 2001 for a short
// write.
JbtResult jb2_writeSegmentHeader(jb2EncState* enc, const Jb2SegmentInfo* seg);
// Fills the data length reserved by the last jb2_writeSegmentHeader with seg's.
void jb2_patchDataLength(jb2EncState* enc, const Jb2SegmentInfo* seg);
// The 17-byte region segment information field (T.88 7.4.1); 10003 (nothing written) for
// an operator above 4, 2001 for a short write.
JbtResult jb2_writeRegionInfo(jb2EncState* enc, Jb2DataSink* sink, const Jb2RegionInfo* info);
// Appends the numbers of the n segments to seg's referred-to list, each with retain flag 0
// (arrays grown with the state's realloc). 10003 when seg has a count but no array; 1
// when memory runs out (seg unchanged).
JbtResult jb2_addReferredSegments(jb2EncState* enc, Jb2SegmentInfo* seg,
                                  Jb2SegmentInfo* const* referred, int32_t n);

// ---- Bitmaps ----

// Arithmetic-codes every pixel of image (type 100, rows word-aligned, padding bits
// ignored) with the template (T.88 6.2.5 with USESKIP 0) into mq, in contexts (the
// template's count, caller-owned and kept between calls). A template above 3 codes
// nothing and returns 0; an AT pixel not yet coded when its pixel is (ATY > 0, or ATY 0
// with ATX >= 0) gives 10003; a failing coder 2001.
JbtResult jb2_encodeGenericBitmap(const JbtImage* image, const Jb2GenericTemplate* tmpl,
                                  JbtMQContext* contexts, JbtMQEncoder* mq, jb2EncState* enc);
// jb2_encodeGenericBitmap over height rows of strideWords words; contexts may be null
// (fresh zeroed ones for this bitmap).
JbtResult jb2_encodeBitmap(const uint32_t* firstRow, int32_t width, int32_t height,
                           intptr_t strideWords, const Jb2GenericTemplate* tmpl,
                           JbtMQContext* contexts, jb2EncState* enc, JbtMQEncoder* mq);
// MMR-codes rows into out (*outLength: capacity in, bytes written out); eofb ends the
// data with EOFB. 7 (not reported) when out is too small; the coder's other codes.
JbtResult jb2_mmrEncode(const uint32_t* firstRow, int32_t width, int32_t height,
                        intptr_t strideWords, uint8_t* out, intptr_t* outLength, int eofb,
                        JbtState* state);
// MMR-codes a whole bitmap and appends it to sink (T.88 6.2.6); without eofb the data end
// at the next byte boundary.
JbtResult jb2_writeMmrBitmap(jb2EncState* enc, Jb2DataSink* sink, const uint32_t* firstRow,
                             int32_t width, int32_t height, intptr_t strideWords, int eofb);
// The AT bytes of T.88 7.4.6.3: x1 y1 x2 y2 x3 y3 x4 y4 for template 0, x1 y1 otherwise.
JbtResult jb2_writeAtPixels(jb2EncState* enc, Jb2DataSink* sink, const Jb2GenericTemplate* tmpl);

// ---- Integer coders ----

typedef struct jb2IntCoder {
    uint8_t kind;  // 0 Huffman, 1 arithmetic
    jb2HuffTable table;  // private copy; lines owned by the coder, no decode index
    jb2HuffLine* lowerLine;
    jb2HuffLine* upperLine;
    jb2HuffLine* oobLine;
    int32_t lowerIndex;  // -1 when absent
    int32_t upperIndex;
    int32_t oobIndex;
    int32_t ordinaryCount;
    int64_t lowest;   // values of the ordinary lines
    int64_t highest;
    Jb2BitFile* writer;
    JbtMQEncoder* mq;
    JbtMQContext* contexts;  // 512, caller-owned
    JbtState* state;
} jb2IntCoder;

#define JB2_INT_CONTEXTS 512

// A Huffman coder over a copy of table (prefix codes assigned on the copy; their failure,
// 2, is returned). writer may be null for a coder that only counts.
JbtResult jb2_newHuffIntCoder(const jb2HuffTable* table, Jb2BitFile* writer, JbtState* state,
                              jb2IntCoder** out);
// huffman != 0: jb2_newHuffIntCoder; else clears the 512 contexts and codes T.88 A.2 into
// mq.
JbtResult jb2_newIntCoder(int huffman, const jb2HuffTable* table, Jb2BitFile* writer,
                          JbtMQEncoder* mq, JbtMQContext* contexts, JbtState* state,
                          jb2IntCoder** out);
// An arithmetic coder over contexts the caller prepared (not cleared).
JbtResult jb2_newSharedIntCoder(JbtMQEncoder* mq, JbtMQContext* contexts, JbtState* state,
                                jb2IntCoder** out);
// Codes value, or out-of-band when oob is set. Huffman: 10003 (reported) when the table has
// no line for it; the bit writer's codes. Arithmetic: 2001 when the coder fails.
JbtResult jb2_encodeInt(jb2IntCoder* coder, int32_t value, uint8_t oob);
// Adds 1 to counts[line] for the line jb2_encodeInt would use (Huffman coders only);
// nothing when no line covers the value.
void jb2_countInt(const jb2IntCoder* coder, int32_t value, uint8_t oob, int32_t* counts);
void jb2_freeIntCoder(jb2IntCoder* coder);

// The decisions of an arithmetic jb2_encodeInt on registers the caller holds across many
// values (a writer's inner loop), in the coder's 512 contexts; 0 when the byte-out
// operation fails.
inline uint8_t jb2_arithIntOn(JbtMQEncRegs& regs, JbtMQContext* contexts, int32_t value, uint8_t oob) {
    // The value's decisions, first in the highest bit: S, the prefix of Table A.1, then
    // value - low in the range's width (S = 1 with the value 0 for out-of-band).
    uint64_t seq = 0x8;
    int n = 4;
    if (!oob) {
        // Magnitude in 32 bits: -2^31 has no positive int32.
        const uint32_t v = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
        uint32_t low, prefix;
        int prefix_bits, value_bits;
        if (v < 4) low = 0, prefix = 0x0, prefix_bits = 1, value_bits = 2;
        else if (v < 20) low = 4, prefix = 0x2, prefix_bits = 2, value_bits = 4;
        else if (v < 84) low = 20, prefix = 0x6, prefix_bits = 3, value_bits = 6;
        else if (v < 340) low = 84, prefix = 0xE, prefix_bits = 4, value_bits = 8;
        else if (v < 4436) low = 340, prefix = 0x1E, prefix_bits = 5, value_bits = 12;
        else low = 4436, prefix = 0x1F, prefix_bits = 5, value_bits = 32;
        seq = ((uint64_t(value < 0) << prefix_bits | prefix) << value_bits) | (v - low);
        n = 1 + prefix_bits + value_bits;
    }
    // T.88 A.2: PREV keeps the last 8 bits once past 256.
    uint32_t prev = 1;
    for (int i = n - 1; i >= 0; --i) {
        const uint32_t bit = uint32_t(seq >> i) & 1u;
        if (!regs.encode(&contexts[prev], int(bit))) return 0;
        prev = prev < 256 ? (prev << 1 | bit) : (((prev << 1 | bit) & 511) | 256);
    }
    return 1;
}

// ---- Symbol ID coders ----

typedef struct jb2SymIdCoder {
    uint8_t kind;  // 0 Huffman, 1 arithmetic
    JbtState* state;
    jb2HuffTable table;  // one line per symbol ID, RANGELEN 0
    Jb2BitFile* bits;    // writer or reader
    JbtMQEncoder* enc;
    JbtMQDecoder* dec;
    uint32_t numSyms;    // SBNUMSYMS
    int32_t codeLen;     // SBSYMCODELEN
    JbtMQContext* contexts;  // 2^SBSYMCODELEN, state calloc
    void** values;       // decoding: copy of the values by ID
} jb2SymIdCoder;

// lengths: one code length per symbol (0: never coded). Prefix assignment failures are
// returned.
JbtResult jb2_newHuffSymIdEncoder(uint32_t numSyms, Jb2BitFile* writer, const int32_t* lengths,
                                  JbtState* state, jb2SymIdCoder** out);
JbtResult jb2_newArithSymIdEncoder(uint32_t numSyms, JbtMQEncoder* mq, JbtState* state,
                                   jb2SymIdCoder** out);
// 10003 for an ID that is not below SBNUMSYMS or has no code.
JbtResult jb2_encodeSymId(jb2SymIdCoder* coder, uint32_t id);
void jb2_freeSymIdEncoder(jb2SymIdCoder* coder);
// The decisions of an arithmetic jb2_encodeSymId (T.88 A.3: the ID's codeLen bits, most
// significant first, each in the context of those before) on registers the caller holds;
// 0 when the byte-out operation fails. The ID is not checked.
inline uint8_t jb2_arithSymIdOn(JbtMQEncRegs& regs, JbtMQContext* contexts, int32_t codeLen,
                                uint32_t id) {
    uint64_t prev = 1;
    for (int i = codeLen - 1; i >= 0; --i) {
        const uint32_t bit = (id >> i) & 1u;
        if (!regs.encode(&contexts[prev], int(bit))) return 0;
        prev = prev << 1 | bit;
    }
    return 1;
}

// values: one pointer per symbol, copied (arithmetic) or held in the decode index
// (Huffman).
JbtResult jb2_newHuffSymIdDecoder(void* const* values, uint32_t numSyms, Jb2BitFile* reader,
                                  const int32_t* lengths, JbtState* state, jb2SymIdCoder** out);
JbtResult jb2_newArithSymIdDecoder(void* const* values, uint32_t numSyms, JbtMQDecoder* mq,
                                   JbtState* state, jb2SymIdCoder** out);
// The symbol of the next ID; null (no error) for an arithmetic ID past SBNUMSYMS or a
// Huffman code that matches no line.
JbtResult jb2_decodeSymId(jb2SymIdCoder* coder, void** value);
void jb2_freeSymIdDecoder(jb2SymIdCoder* coder);

// ---- Ordering ----

// Sorts n keys whose set bits lie below bit `bits`, ascending: radix passes over the
// digits that differ (scratch: n more keys); small counts by comparison.
void jb2_sortKeys(uint64_t* keys, uint64_t* scratch, std::size_t n, int bits);

// Orders n elements by F integer fields, compared in turn, then by index (so equal
// elements keep their order), without comparing records: each element becomes one 64-bit
// key of its fields' offsets from their least values and its index. field(i, f) gives
// field f of element i; out(rank, i) receives the order. false (out never called) when
// the fields' spans and the index need more than 64 bits.
template <int F, class Field, class Out>
bool jb2_orderByFields(uint32_t n, Field&& field, Out&& out) {
    if (n == 0) return true;
    int64_t lo[F], hi[F];
    for (int f = 0; f < F; ++f) lo[f] = hi[f] = int64_t(field(0u, f));
    for (uint32_t i = 1; i < n; ++i)
        for (int f = 0; f < F; ++f) {
            const int64_t v = int64_t(field(i, f));
            lo[f] = v < lo[f] ? v : lo[f];
            hi[f] = v > hi[f] ? v : hi[f];
        }
    auto width = [](uint64_t span) { return span ? 64 - __builtin_clzll(span) : 0; };
    int widths[F];
    const int index_bits = width(n - 1);
    int total = index_bits;
    for (int f = 0; f < F; ++f) total += widths[f] = width(uint64_t(hi[f]) - uint64_t(lo[f]));
    if (total > 64) return false;
    // Keys and scratch, left uninitialised: every key is written below.
    std::unique_ptr<uint64_t[]> keys(new uint64_t[std::size_t(n) * 2]);
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t k = 0;
        for (int f = 0; f < F; ++f)
            if (widths[f]) k = (widths[f] < 64 ? k << widths[f] : 0) | (uint64_t(int64_t(field(i, f))) - uint64_t(lo[f]));
        keys[i] = (index_bits < 64 ? k << index_bits : 0) | i;
    }
    jb2_sortKeys(keys.get(), keys.get() + n, n, total);
    const uint64_t mask = index_bits ? ~uint64_t(0) >> (64 - index_bits) : 0;
    for (uint32_t r = 0; r < n; ++r) out(r, uint32_t(keys[r] & mask));
    return true;
}
