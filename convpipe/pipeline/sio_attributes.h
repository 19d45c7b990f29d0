/* Rendition attribute sets: an output's SioAttributes built from a caller's values or
 * from a format's defaults, validated against the compressions each output family holds,
 * and brought to the resolutions of the layered TIFF profiles.
 *
 * Results are SIO codes: 0 success, 1 an unknown value, 2 a set that cannot be used. */
#ifndef CONVPIPE_SIO_ATTRIBUTES_H
#define CONVPIPE_SIO_ATTRIBUTES_H

#include <stdint.h>

#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The document type and subtype of a rendition format (0 to 13, 1000); 1 for another. */
int32_t SioFormatDocumentType(int32_t format, int32_t *documentType, int32_t *subtype);

/* The index of a part compression code in the compatibility table (0 to 8), or -1. */
int32_t SioCompressionIndex(int32_t code);

/* Attributes from explicit values. Compression arguments: 0 as each page comes, 1 none,
 * 2 G3, 3 G3 2-D, 4 G4, 5 JPEG (with the quality), 6 and 10 JBIG2 (reserved word 2),
 * 7 Flate, 8 JPEG 2 (with the quality), 9 JBIG2 (reserved word 1). Resolutions: 0 (no
 * limit), 100, 150 (200 x 100), 200, 300, 400, 600, 1200. Depths 0 and 24 (24), 1, 4, 8.
 * mrcOutput 0 not set, 1 layered, 2 one image. 1 for any other value; *out reset first. */
int32_t SioBuildAttributes(int32_t format, int32_t orientation, int32_t maxBinaryRes,
                           int32_t maxContoneRes, int32_t desiredBitDepth, int32_t mrcOutput,
                           int32_t contoneCompression, int32_t binaryCompression,
                           int32_t jpegQuality, int32_t singlePageOutputFiles,
                           SioAttributes *out);

/* The default attributes of a format; 1 for formats 4, 5, 6, 9 and unknown ones. */
int32_t SioDefaultAttributes(int32_t format, SioAttributes *out);

/* 0 when the set can be written; 2 otherwise (or for null). */
int32_t validSIOAttributes(const SioAttributes *attributes);

/* Brings a layered TIFF set (document type 2) to its profile's resolutions; other types
 * are left alone. *changed (optional) 1 when anything changed. 2 for subtypes other than
 * 3, 4 and 5, a binary part that is not 1-bit, or a subtype 5 contone part that is not 8
 * or 24 bits. */
int32_t adjustTFXResolution(SioAttributes *attributes, int32_t *changed);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_SIO_ATTRIBUTES_H */
