/* Box, residual and token utilities: paint a masked box (a component's bitmap) into a
 * colour, grey or bilevel image, insert residual bitmaps (packed or Group 4), decompress
 * single-use tokens kept in Group 4 form, make symbol bitmaps from run lists, and turn a
 * library image into a raster of the pixel-raster library.
 *
 * Destinations are JbtImage records; positions are absolute column and row indices of the
 * destination (its row table); a box is clipped on the right at xOffset + width and at the
 * bottom at yOffset + height, never on the left or top: callers pass positions inside the
 * destination. A framed bilevel destination (framed byte set) has a 32-pixel frame: the
 * position is moved 32 columns right and 32 rows down.
 *
 * Masks: rows of 32-bit words, first pixel in the most significant bit. The scaled forms
 * take two masks of one shape; their bits at a pixel give the coverage c = 2 x second +
 * first. Blend(a, b) of two colours: each 8-bit channel (2a + b) / 3. 24-bit colours are
 * 0xRRGGBB, stored in a 3-byte pixel low byte first (blue, green, red). */
#ifndef JBT_TCUTIL_H
#define JBT_TCUTIL_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_image.h"
#include "jbt_lltok.h"
#include "jbt_state.h"
#include "jbt_tcly.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JbtBoxPos {
    uint16_t left;
    uint16_t top;
} JbtBoxPos;

typedef struct JbtBoxMask {
    const uint32_t *bitmap;
    uint16_t width;
    uint16_t height;
    uint16_t wordsPerRow;
} JbtBoxMask;

struct JbtMMRDecoder;
struct Pixr;

/* 3 bytes a pixel: copies the source pixel at (source xOffset + column, source yOffset +
 * row) of the box. */
IMGFORGE_API void InsertSampledBox(JbtImage *dest, const JbtImage *source, JbtBoxPos pos,
                                   const JbtBoxMask *mask);
/* c = 1: the source pixel; 3: blend(source, destination); 2: blend(destination, source). */
IMGFORGE_API void InsertSampledBox_scaled(JbtImage *dest, const JbtImage *source, JbtBoxPos pos,
                                          const JbtBoxMask *first, const JbtBoxMask *second);
/* Writes the colour at every set mask pixel. */
IMGFORGE_API void InsertBoxRGB(JbtImage *dest, JbtBoxPos pos, const JbtBoxMask *mask,
                               uint32_t colour);
/* c = 1: the colour; 3: blend(colour, destination); 2: blend(destination, colour). */
IMGFORGE_API void InsertBoxRGB_scaled(JbtImage *dest, JbtBoxPos pos, const JbtBoxMask *first,
                                      const JbtBoxMask *second, uint32_t colour);
/* 1 byte a pixel: c = 1: 0; 3: 85; 2: 170. */
IMGFORGE_API void InsertBoxScaled(JbtImage *dest, JbtBoxPos pos, const JbtBoxMask *first,
                                  const JbtBoxMask *second);
/* Bilevel (type 100): XORs the mask into the destination. */
IMGFORGE_API void InsertBoxPacked(JbtImage *dest, JbtBoxPos pos, const JbtBoxMask *mask,
                                  uint8_t framed);

/* Decodes width x height pixels of Group 4 data into the bilevel destination at (left,
 * top), clipped to its last column and row (the decoded pixels are ORed in). Returns the
 * decoder's result: 0, 1, 2 or 107 (reported). The C form uses the caller's decoder. */
IMGFORGE_API JbtResult InsertCompressedBoxPacked(JbtImage *dest, int32_t left, int32_t top,
                                                 int32_t width, int32_t height, const uint8_t *data,
                                                 int32_t length, uint8_t framed, JbtState *state);
IMGFORGE_API JbtResult InsertCompressedBoxPackedC(JbtImage *dest, int32_t left, int32_t top,
                                                  int32_t width, int32_t height,
                                                  const uint8_t *data, int32_t length,
                                                  uint8_t framed, struct JbtMMRDecoder *decoder,
                                                  JbtState *state);

/* A residual: Group 4 data when compressedLength is not 0 (the decoder's code is returned
 * on failure), else a packed bitmap of (width + 31) / 32 words a row XORed in. 0 on
 * success. */
IMGFORGE_API JbtResult InsertResidual(JbtImage *dest, const void *data, int32_t compressedLength,
                                      int32_t left, int32_t top, int32_t width, int32_t height,
                                      uint8_t framed, JbtState *state);

/* Decodes a compressed token entry (bitmap: Group 4 data of memberCount bytes,
 * wordsPerRow 0) into a new bitmap stored in the entry: wordsPerRow becomes
 * (width + 31) / 32 and memberCount 0; the old data pointer goes to *oldData (the caller
 * frees it). On failure nothing changes, *oldData is null and the code is returned. */
IMGFORGE_API JbtResult decompressSingleUseToken(JbtSymbolEntry *entry, void **oldData,
                                                JbtState *state);
IMGFORGE_API JbtResult decompressSingleUseTokenC(JbtSymbolEntry *entry, void **oldData,
                                                 struct JbtMMRDecoder *decoder, JbtState *state);
/* Every entry with wordsPerRow 0 and a width: decompressed, its old data freed. */
IMGFORGE_API JbtResult decompressAnyCompressedTokens(JbtSymbolEntry *entries, int32_t count,
                                                     JbtState *state);

/* Paints runs (start, length; columns less columnOffset) into a new zeroed bitmap of
 * height rows of wordsPerRow words stored in entry->bitmap: a run of length 0 moves to
 * the row its start names; a run not starting after the previous run's end plus one moves
 * to the next row. 10003 for a run past the bitmap (nothing stored); 1 (reported) when
 * memory runs out; 118 for a null entry or runs. */
IMGFORGE_API JbtResult RunsToUnframedBitmap(JbtSymbolEntry *entry, const JbtLlRun *runs,
                                            int32_t runCount, int32_t height,
                                            int32_t wordsPerRow, int32_t columnOffset,
                                            JbtState *state);

/* A raster of the state's pixel-raster library from an image: type 3 gives a three-
 * channel 8-bit raster (read row by row at the image's stride) in the library's word
 * order; type 100 a framed 1-bit raster at 300 dots per inch. 2 (reported) for a null
 * image or out; 118 (reported) without a pixel-raster state; 106 (reported, no raster)
 * for another type; 1 when memory runs out. */
IMGFORGE_API JbtResult tc_convertToPixr(JbtState *state, const JbtImage *image,
                                        struct Pixr **out);

#ifdef __cplusplus
}
#endif

#endif /* JBT_TCUTIL_H */
