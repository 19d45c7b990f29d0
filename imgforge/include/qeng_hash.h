/* Digests over byte blocks: the engine's 16-bit bucket hash, the 32-bit FNV-1 hash and
 * MD5 (RFC 1321). */
#ifndef QENG_HASH_H
#define QENG_HASH_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The engine's 16-bit hash of count bytes (0 to 65535), which spreads names over hash
 * buckets: the sum of ((2b + 1) * k) mod 256 over the bytes b, with k running 1, 3, ...,
 * 253 and then again from 1; the sum is taken mod 65536. 0 for count 0 or null bytes. */
IMGFORGE_API int QEngHashBytes(const void *bytes, size_t count);

/* The 32-bit FNV-1 hash of count bytes, starting from start (the caller's; it need not be
 * the FNV offset basis): for each byte, multiply by 16777619, then exclusive-or the byte.
 * start itself for count 0 or null bytes. */
IMGFORGE_API uint32_t QEngFNVHashBytes(const void *bytes, size_t count, uint32_t start);

/* An MD5 computation in progress. */
typedef struct QEngMD5Context {
    uint32_t state[4];         /* A, B, C, D */
    uint32_t count[2];         /* message length in bits, low word first */
    unsigned char buffer[64];  /* the part of a block not yet digested */
} QEngMD5Context;

/* Sets the standard initial state and a zero length. Returns context (null for null). */
IMGFORGE_API QEngMD5Context *QEngMD5Init(QEngMD5Context *context);

/* Adds count bytes to the message. A null context, or null bytes, does nothing. */
IMGFORGE_API void QEngMD5Update(QEngMD5Context *context, const void *bytes, size_t count);

/* Pads the message, appends its length and writes the 16-byte digest, then clears the
 * context (QEngMD5Init it before reuse). A null argument does nothing. */
IMGFORGE_API void QEngMD5Final(unsigned char digest[16], QEngMD5Context *context);

#ifdef __cplusplus
}
#endif

#endif
