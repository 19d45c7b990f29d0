/* CCITT facsimile coding of bilevel rows: Group 3 one-dimensional (Modified Huffman,
 * ITU-T T.4), Group 3 two-dimensional (Modified READ, T.4) and Group 4 (Modified Modified
 * READ, ITU-T T.6).
 *
 * Rows are one bit per pixel, packed most significant bit first, 0 white and 1 black, each
 * row starting on a byte and taking rowBytes bytes. The caller owns a QEngCCITTFax record,
 * fills its geometry, flags and callbacks, calls QEngCCITTFaxInit, and then either drives
 * the whole stream with QEngCCITTProcess or calls the methods one by one (set-up, pre-,
 * rows..., post-) so that coded data can flow in or out in pieces of any size:
 *
 *   decoding  the codec takes coded bytes from position/count; when it needs more and
 *             count is 0 it calls supply. All count bytes are taken into the codec's own
 *             buffer at once (position advances, count becomes 0), so the caller may reuse
 *             or free a piece as soon as supply is called again or the call returns.
 *   encoding  coded bytes are stored at position and counted in count; when count reaches
 *             bufferSize, drain is called to hand the full buffer on and set a new one.
 *
 * When input or output room runs out in the middle of a row, the codec keeps that row's
 * place, sets QENG_CCITT_SUSPENDED and returns the rows completed; the caller provides
 * more input (or room) and calls the same method again. The flag is cleared by the codec
 * at the start of every method call.
 *
 * A stream that cannot be decoded further (a bad code in Group 4, a row longer than the
 * width) sets QENG_CCITT_FAILED: the call returns the rows completed before the fault,
 * and every later call returns at once without coding. In Group 3 a damaged row is
 * reported and decoding resumes at the next end-of-line code. Diagnostics go to the
 * engine's error output (QEngError). */
#ifndef QENG_CCITT_H
#define QENG_CCITT_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* flags */
#define QENG_CCITT_NO_RTC 0x1          /* Group 3 encoding: no closing RTC */
#define QENG_CCITT_DECODE 0x8000       /* decode direction; else encode */
#define QENG_CCITT_GROUP3 0x10000
#define QENG_CCITT_GROUP4 0x20000
#define QENG_CCITT_SUSPENDED 0x40000   /* set by the codec: input or room ran out */
#define QENG_CCITT_FAILED 0x80000      /* set by the codec: the stream is damaged */
#define QENG_CCITT_DRAIN_ROWS 0x100000 /* Group 4 encoding: drain after every row */

/* groupOptions */
#define QENG_CCITT_2D 0x1              /* Group 3 two-dimensional coding */
#define QENG_CCITT_FILLBITS 0x4        /* end-of-line codes end on a byte boundary */

/* resolutionUnit: this value is centimetres; any other inches. */
#define QENG_CCITT_UNIT_CM 3

struct QEngCCITTFax;

/* Set-up, pre-decode, pre-encode, post-encode: 1 on success, 0 on failure or suspension. */
typedef int (*QEngCCITTStepMethod)(struct QEngCCITTFax *fax);
/* Decode rows: rows decoded into buffer (bytes long, whole rows of rowBytes). */
typedef int (*QEngCCITTDecodeMethod)(struct QEngCCITTFax *fax, unsigned char *buffer,
                                     int bytes);
/* Encode rows: rows encoded from buffer (bytes long, whole rows of rowBytes), or -1. */
typedef int (*QEngCCITTEncodeMethod)(struct QEngCCITTFax *fax, const unsigned char *buffer,
                                     int bytes);
typedef void (*QEngCCITTEndMethod)(struct QEngCCITTFax *fax);
/* Supply (decoding): set position and count to new coded bytes and return count, or
 * return 0 when no more data exists now. Drain (encoding): hand on bufferStart..count,
 * set a new bufferStart, bufferSize, position and count 0 and return a positive number,
 * or return 0 or less when no room can be had. */
typedef int (*QEngCCITTCallback)(struct QEngCCITTFax *fax, void *userData);

/* The codec record; the caller owns it and fills the fields marked "caller". */
typedef struct QEngCCITTFax {
    intptr_t reserved;        /* not used by the codec */
    void *privateState;       /* the codec's; made by the init, freed by QEngCCITTClose */
    int resolution;           /* caller: vertical resolution; chooses K for 2-D Group 3 */
    int resolutionUnit;       /* caller: QENG_CCITT_UNIT_CM, else inches */
    int width;                /* caller: pixels per row, 1 or more */
    int height;               /* caller: rows in the image */
    int bitsPerSample;        /* caller: must be 1 */
    int fillOrder;            /* 0: coded bytes most significant bit first; else each
                                 coded byte bit-reversed. Zeroed by QEngCCITTFaxInit, so
                                 set it after the init. */
    int flags;                /* caller: QENG_CCITT_* direction, group and options */
    int groupOptions;         /* caller: QENG_CCITT_2D, QENG_CCITT_FILLBITS */
    int row;                  /* rows coded so far */
    int rowBytes;             /* caller: bytes of one row, at least (width + 7) / 8 */
    void *userData;           /* caller: passed to the callbacks */
    unsigned char *bufferStart; /* encoding: start of the current output buffer */
    int bufferSize;           /* encoding: its size */
    unsigned char *position;  /* next coded byte to read or write */
    int count;                /* decoding: bytes left at position; encoding: bytes written */
    QEngCCITTStepMethod setupDecode;
    QEngCCITTStepMethod preDecode;
    QEngCCITTDecodeMethod decodeRows;
    QEngCCITTDecodeMethod decodeStrip;
    QEngCCITTStepMethod setupEncode;
    QEngCCITTStepMethod preEncode;
    QEngCCITTEncodeMethod encodeRows;
    QEngCCITTEncodeMethod encodeStrip;
    QEngCCITTStepMethod postEncode;
    QEngCCITTEndMethod close;
    QEngCCITTEndMethod cleanup;
    QEngCCITTCallback drain;  /* caller, encoding */
    QEngCCITTCallback supply; /* caller, decoding; may be null when position/count hold
                                 the whole stream */
    int setupDone;            /* result of the set-up method, which runs once */
} QEngCCITTFax;

/* Prepares the codec: zeroes fillOrder, then runs QEngCCITTFax3Init when flags hold
 * QENG_CCITT_GROUP3, else QEngCCITTFax4Init when they hold QENG_CCITT_GROUP4.
 * Returns 0 for a null record, for neither group, or when the init fails; else 1. */
IMGFORGE_API int QEngCCITTFaxInit(QEngCCITTFax *fax);

/* Makes the private state (QEngError "QEngCCITTFax3Init: No space for state block\n" and
 * 0 when memory runs out), copies groupOptions and installs the methods. Returns 1. An
 * earlier private state of the record is freed first. */
IMGFORGE_API int QEngCCITTFax3Init(QEngCCITTFax *fax);

/* The Group 3 init, then Group 4 coding: all rows two-dimensional, no end-of-line codes,
 * EOFB at the end. Adds QENG_CCITT_GROUP4 and 0x3 to flags. Returns 1, or 0 as above. */
IMGFORGE_API int QEngCCITTFax4Init(QEngCCITTFax *fax);

/* Codes a whole stream in one call.
 *   decoding  runs the set-up once, pre-decode, then decodes rows into data (length
 *             bytes, zeroed first); coded bytes come from position/count and supply.
 *   encoding  runs the set-up once, pre-encode, encodes the rows of data (length bytes),
 *             then post-encode; coded bytes go out through the buffer fields and drain.
 * Returns 0 always; the outcome is in row and in flags (QENG_CCITT_SUSPENDED,
 * QENG_CCITT_FAILED). A null record or one without an init does nothing. */
IMGFORGE_API int QEngCCITTProcess(QEngCCITTFax *fax, unsigned char *data, int length);

/* Frees the private state (also the reference row and the codec's buffers) and sets
 * privateState to null. Coded bytes not yet drained are lost. Accepts a null record. */
IMGFORGE_API void QEngCCITTClose(QEngCCITTFax *fax);

/* Reverses the bit order of each of length bytes at data, in place. Returns
 * data + length (data when length is 0 or less, or data is null). */
IMGFORGE_API unsigned char *QEngReverseBits(unsigned char *data, int length);

#ifdef __cplusplus
}
#endif

#endif
