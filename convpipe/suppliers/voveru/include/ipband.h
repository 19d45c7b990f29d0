/* Band interface of the bit-level library: routines that walk one or more images row by
 * row describe each image by a BandRequest, turn the requests into BandDescriptors with
 * ipSetupBands and run a callback over one band of every image at once with ipRunBands.
 * This library always presents a request as one band covering all its columns and rows,
 * so the callback runs once, with band index 0.
 *
 * The band cache is a pair of zero-filled records held by the state (allocator set 0);
 * only its presence is required by the runner. */
#ifndef CONVPIPE_IPBAND_H
#define CONVPIPE_IPBAND_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One image of a band run; words in this order. */
typedef struct BandRequest {
    intptr_t unitBytes;   /* bytes of the unit the width is counted in (4: 32-bit words) */
    intptr_t unitBits;    /* bits of that unit (32) */
    intptr_t marginBytes; /* extra bytes a row may need past its width */
    intptr_t marginBits;
    intptr_t widthBits;
    intptr_t widthBytes; /* (widthBits + 7) / 8 */
    intptr_t vUnit;      /* vertical unit in rows, twice */
    intptr_t vUnit2;
    intptr_t vMargin; /* vertical margin in rows, twice */
    intptr_t vMargin2;
    intptr_t rows; /* rows, twice */
    intptr_t rows2;
    void *data;      /* first byte or word of the area */
    intptr_t stride; /* bytes from one row to the next */
    intptr_t one;    /* a fixed 1 */
    intptr_t output; /* 1: the image is written; 0: only read */
    intptr_t writeOnly; /* 1: the written image's old contents are not needed */
} BandRequest;

/* The layout of one image, filled by ipSetupBands. B = widthBits, U = row bytes of a band
 * = ceil(B / unitBits) * unitBytes. */
typedef struct BandDescriptor {
    intptr_t bandCount;  /* 1 */
    intptr_t bandCount2; /* 1 */
    intptr_t leadWidthBits; /* leading bands: width B, row bytes U, U + margin */
    intptr_t leadRowBytes;
    intptr_t leadRowBytesMargin;
    intptr_t lastWidthBits; /* last band: the same */
    intptr_t lastRowBytes;
    intptr_t lastRowBytesMargin;
    intptr_t splitIndex; /* number of leading bands: 0 */
    intptr_t rowsA;      /* request rows */
    intptr_t rowsB;      /* request rows2 */
    intptr_t rowsC;      /* rows */
    intptr_t rowsD;      /* rows */
    intptr_t bandRows;   /* rows2: the rows the callback sees */
    intptr_t rowsE;      /* rows */
    intptr_t unset16;
    intptr_t areaBytes; /* stride * rows */
    intptr_t stride;
    intptr_t data;     /* address of the area */
    intptr_t bandData; /* address of the band */
    intptr_t zero[4];
    intptr_t data3;
    intptr_t widthBits;
    intptr_t unset27;
    intptr_t firstBit; /* 0 */
    intptr_t rowsF;    /* rows2 */
    intptr_t firstRow; /* 0 */
    intptr_t rowsG;    /* rows */
    intptr_t stride2;
    intptr_t output;
    intptr_t output2;
    intptr_t writeOnly;
} BandDescriptor;

/* What the callback gets per image for one band. */
typedef struct BandRecord {
    void *data;
    intptr_t firstBit;
    intptr_t widthBits;
    intptr_t firstRow;
    intptr_t rows;
    intptr_t stride;
    intptr_t unset7;
    intptr_t unset8;
} BandRecord;

/* Processes one band of every image; records in request order; spare is 0.
 * A non-zero result ends the run and is returned by ipRunBands unchanged. */
typedef IPErrorCode (*BandCallback)(IPWState *state, BandRecord *records, intptr_t spare,
                                    intptr_t bandIndex, void *userData);

/* Allocates both band-cache records zero-filled from set 0.
 * Returns 0; 121 for a null state; 120 when either record already exists (the cache is
 * left as it was); 1 when an allocation fails (then neither record is kept). */
IPErrorCode ipCreateBandCache(IPWState *state);

/* Frees both records through set 0 and clears them. Returns 0; 121 for a null state; 118
 * when either record is missing (nothing is freed). */
IPErrorCode ipDestroyBandCache(IPWState *state);

/* Stores the cache (the state's second record, borrowed) at *cache. Returns 0; 121 for a
 * null state; 118 for a null cache address or a state without a cache. */
IPErrorCode ipGetBandCache(IPWState *state, void **cache);

/* Hands back a cache taken with ipGetBandCache; changes nothing. Returns 0, or 118 for a
 * null cache. */
IPErrorCode ipReleaseBandCache(IPWState *state, void *cache);

/* Fills count descriptors from count requests (one band covering each whole request).
 * Returns 0; 2 for null arrays, a negative count, a unit of 0 or fewer bits or bytes, a
 * negative width, rows or stride, or sizes that overflow (descriptors are then not
 * trusted; those before the bad request are filled). */
IPErrorCode ipSetupBands(IPWState *state, const BandRequest *requests,
                         BandDescriptor *descriptors, intptr_t count);

/* Fills records[0..count-1] from the descriptors and calls
 * callback(state, records, 0, 0, userData) once. records is the caller's array of count
 * entries. Returns the callback's result; 118 (callback not called) when descriptors,
 * cache, records or callback is null; 2 for a negative count. */
IPErrorCode ipRunBands(IPWState *state, const BandDescriptor *descriptors, void *cache,
                       intptr_t count, BandRecord *records, BandCallback callback,
                       void *userData);

/* Validity helpers of the band module; nothing in the library calls them. Each returns 0
 * or 118 (at the first zero argument, or a null output). */
IPErrorCode ipBandEntryData(IPWState *state, void *record, intptr_t unused1, intptr_t unused2,
                            void **out);
IPErrorCode ipGetValidValue(IPWState *state, intptr_t a, intptr_t b, intptr_t c,
                            intptr_t unused, intptr_t *out);
IPErrorCode ipGetValidValue2(IPWState *state, intptr_t a, intptr_t b, intptr_t c,
                             intptr_t unused4, intptr_t unused5, intptr_t unused6,
                             intptr_t unused7, intptr_t *out);
IPErrorCode ipGetValidValue1(IPWState *state, intptr_t a, intptr_t b, intptr_t *out);
IPErrorCode ipCheckFourSet(IPWState *state, intptr_t a, intptr_t b, intptr_t c, intptr_t d);
IPErrorCode ipCheckFourSet2(IPWState *state, intptr_t a, intptr_t b, intptr_t c, intptr_t d);
IPErrorCode ipCheckSet(IPWState *state, intptr_t a);
IPErrorCode ipCheckSet2(IPWState *state, intptr_t a);
IPErrorCode ipCheckSet3(IPWState *state, intptr_t a);
IPErrorCode ipBandNoOp(void);
IPErrorCode ipBandNoOp2(void);
IPErrorCode ipBandNoOp3(void);

/* Words of a band layout record. */
#define IP_BAND_LAYOUT_WORDS 24

/* Fills a layout record of IP_BAND_LAYOUT_WORDS words (see the band module for the
 * words). Returns 0, or 118 for a null layout. */
IPErrorCode ipInitBandLayout(IPWState *state, intptr_t tiled, intptr_t unused3, intptr_t tiles,
                             intptr_t width, intptr_t origin, intptr_t value, intptr_t extra,
                             intptr_t size, intptr_t unused10, intptr_t *layout);
/* Refills a layout when its origin or width changed. Returns 0, or 118 for a null layout. */
IPErrorCode ipUpdateBandLayout(IPWState *state, intptr_t *layout, intptr_t width,
                               intptr_t origin, intptr_t value);

/* Words of each record ipRunLayoutCallback walks. */
#define IP_BAND_LAYOUT_RUN_WORDS 26

typedef IPErrorCode (*BandLayoutCallback)(IPWState *state, intptr_t *layouts, void *userData);

/* Calls callback(state, layouts, userData); on success walks the count records of
 * IP_BAND_LAYOUT_RUN_WORDS words from the last to the first, clearing word 21 where word 6
 * is not positive and copying word 16 into word 15. Returns the callback's result; 118
 * for a null callback or layouts; 2 for a negative count. */
IPErrorCode ipRunLayoutCallback(IPWState *state, intptr_t count, BandLayoutCallback callback,
                                void *userData, intptr_t *layouts);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPBAND_H */
