// The MMR coder (ITU-T T.6, as T.88 6.2.6 uses it) and the decoders of T.6 and of the
// T.4 one- and two-dimensional codes, which render straight into 1-bit rows at a bit
// offset with clipping. Rows are 32-bit words, first pixel in the most significant bit,
// 1 black; coded data are bytes, first bit most significant.
#pragma once

#include <cstdint>

#include "jbt_state.h"

// Changing elements of a line: positions where the colour changes, starting from white.
typedef struct JbtMMRChangeList {
    intptr_t count;
    intptr_t capacity;
    int32_t* positions;  // capacity entries
} JbtMMRChangeList;

typedef struct JbtMMREncoder {
    intptr_t allocWidth;
    intptr_t width;
    uint32_t* lineBuffer;  // finished words of the row being coded
    intptr_t used;         // bytes in lineBuffer
    intptr_t capacity;     // its size in bytes
    int32_t pendingBits;
    uint32_t pendingWord;  // bits not yet a whole word, from the top
    JbtMMRChangeList* coding;
    JbtMMRChangeList* reference;
    intptr_t reserved;
    JbtState* state;
    intptr_t flags;
} JbtMMREncoder;

#define JBT_MMR_MODE_T6 (-1)
#define JBT_MMR_MODE_T4_1D 0
#define JBT_MMR_MODE_T4_2D 1

typedef struct JbtMMRDecoder {
    intptr_t width;
    const uint8_t* data;
    intptr_t length;
    intptr_t readIndex;  // may pass length: bytes past the data read as 0
    uint32_t bitBuffer;  // next bit in bit 31
    int32_t bitCount;
    JbtMMRChangeList* reference;
    JbtMMRChangeList* coding;
    int32_t mode;          // JBT_MMR_MODE_*
    int32_t uncompressed;  // in T.4 uncompressed mode
    int32_t oneD;          // the next row is one-dimensionally coded
    int32_t colour;        // colour of the next pixels (uncompressed mode)
    int32_t endCode;       // EOFB or RTC met: every further row is white
    intptr_t reserved;
    JbtState* state;
} JbtMMRDecoder;

// ---- Encoder ----

// Codes rows (stride in words) into out; *outLength holds the capacity in bytes and
// receives the bytes written. eofb: end with EOFB. Returns 0; 7 (not reported) when out
// is too small, *outLength then holding the bytes written so far; 1, 2 (bad arguments),
// 107, -1 or 10001 (reported).
JbtResult JbtMMR_encodePage(const uint32_t* firstRow, int32_t width, int32_t rows,
                            intptr_t strideWords, uint8_t* out, intptr_t* outLength,
                            int eofb, JbtState* state);
JbtResult JbtMMR_newLineCoder(JbtMMREncoder** out, JbtState* state);
// Sizes the coder for width (1 when memory runs out) and starts from an all-white line.
JbtResult JbtMMR_setupLineCoder(JbtMMREncoder* enc, int32_t width);
void JbtMMR_freeLineCoder(JbtMMREncoder** enc);
// The coding line becomes the reference line; the new coding line is row's.
JbtResult JbtMMR_rowChanges(JbtMMREncoder* enc, const uint32_t* row);
// Codes the coding line against the reference line into the line buffer.
JbtResult JbtMMR_encodeRow(JbtMMREncoder* enc, int reserved);
// Appends the low nbits of value; 10001 (reported) when the line buffer is full.
JbtResult JbtMMR_putBits(uint32_t value, JbtMMREncoder* enc, int nbits);

// ---- Decoders ----

// Decodes min(height, lastRow + 1) rows of MMR data into the zeroed rows at firstRow
// (stride in words), each rendered from bit x of its row on, pixels at and past column
// lastColumn + 1 (of the image) left alone. With endCode, an EOFB after the last row is
// consumed. *consumed (optional) receives the bytes used. Returns 0; 1 (memory), 2 (bad
// arguments), 107 (bad line transitions), all reported. Data that end early decode as
// zero bits; rows after EOFB are white.
JbtResult JbtMMR_decode(uint32_t* firstRow, int32_t width, int32_t height,
                        intptr_t strideWords, int32_t x, int32_t lastColumn, int32_t lastRow,
                        const uint8_t* data, intptr_t length, int endCode,
                        intptr_t* consumed, JbtState* state);

JbtResult JbtMMR_newDecoder(JbtMMRDecoder** out, JbtState* state);
// Sets dec up for a new bitmap of width pixels in mode (JBT_MMR_MODE_*).
JbtResult JbtMMR_setupDecoder(JbtMMRDecoder* dec, const uint8_t* data, intptr_t length,
                              int32_t width, int32_t mode);
void JbtMMR_freeDecoder(JbtMMRDecoder** dec);
// Decodes one row; the decoded line then becomes the reference line (which rendering
// reads). 107 (reported) for bad line transitions.
JbtResult JbtMMR_decodeRow(JbtMMRDecoder* dec);
// ORs the black runs of the last decoded line, clipped to [0, limit), into row at bit x.
void JbtMMR_renderRow(const JbtMMRDecoder* dec, uint32_t* row, int32_t x, int32_t limit);
// Consumes the EOLs of EOFB (T.6) or RTC (T.4) after the last row.
void JbtMMR_skipEndCodes(JbtMMRDecoder* dec);

// The decoding of JbtMMR_decode with a caller's decoder (reusable across bitmaps), in
// T.6, T.4 one-dimensional and T.4 two-dimensional mode; *bytesLeft (optional) receives
// the bytes not consumed.
JbtResult g4DecodeC(JbtMMRDecoder* dec, uint32_t* firstRow, int32_t width, int32_t height,
                    intptr_t strideWords, int32_t x, int32_t lastColumn, int32_t lastRow,
                    const uint8_t* data, intptr_t length, int endCode, intptr_t* bytesLeft);
JbtResult g3_1DDecodeC(JbtMMRDecoder* dec, uint32_t* firstRow, int32_t width, int32_t height,
                       intptr_t strideWords, int32_t x, int32_t lastColumn, int32_t lastRow,
                       const uint8_t* data, intptr_t length, int endCode, intptr_t* bytesLeft);
JbtResult g3_2DDecodeC(JbtMMRDecoder* dec, uint32_t* firstRow, int32_t width, int32_t height,
                       intptr_t strideWords, int32_t x, int32_t lastColumn, int32_t lastRow,
                       const uint8_t* data, intptr_t length, int endCode, intptr_t* bytesLeft);
