/* The stack of compressions applied to an image's data.
 *
 * Data may be wrapped in several compressions at once (an LZW stream then written as
 * ASCII85 text). The header keeps them as a stack whose top is the compression applied
 * last; a header structure's compression code always names the top entry. Coders push an
 * entry when they compress, decoders pop it when they decompress, and readers and writers
 * load and save the stack as the field "compressors" of the header section "Compression":
 * the entries from the top down, separated by one blank, each its name (the entry's own
 * name, else the name of its code, qeng_layout.h) followed, when it has parameters, by "(",
 * the parameter text and ")". Parameter texts are the compressors' own and opaque here;
 * they may hold parentheses of their own as long as those balance.
 *
 * All records and texts are engine memory (qeng_memory.h). */
#ifndef QENG_COMPDATA_H
#define QENG_COMPDATA_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_hdrmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest entry name on the header text; a longer name is not a valid entry. */
#define QENG_COMPDATA_NAME_MAX 63

/* One entry of the stack. */
typedef struct QEngCompressionEntry QEngCompressionEntry;
struct QEngCompressionEntry {
    int32_t code;               /* a QEngCompression code, or -1: known only by its name */
    char *parameters;           /* owned, or null: the compressor's own parameter text */
    char *name;                 /* owned, or null: the name of an entry without a code */
    QEngCompressionEntry *next; /* the entry below, or null */
};

/* The stack, a self-freeing record (the QEngSmartObject head comes first). */
typedef struct QEngCompressionData QEngCompressionData;
struct QEngCompressionData {
    /* A new stack with copies of every entry in the same order; null when memory runs out. */
    QEngCompressionData *(*copy)(const QEngCompressionData *self);
    intptr_t reserved; /* zero */
    /* Frees every entry with its texts, then the record. */
    void (*free)(QEngCompressionData *self);
    int32_t count;             /* entries */
    QEngCompressionEntry *top; /* null when empty */
};

/* Makes a new empty stack.
 *   result  out  the stack, owned by the caller (its free method); null on failure
 * Returns 1; 0 for a null result or no memory. */
IMGFORGE_API int QEngCreateCompressionData(QEngCompressionData **result);

/* Pushes an entry with the code, a copy of the parameter text (optional) and no name.
 * Returns 1; 0 for a null stack or no memory (the stack is then unchanged). */
IMGFORGE_API int QEngPushCompressionData(QEngCompressionData *data, int code,
                                         const char *parameters);

/* Pushes an entry with code -1 and copies of the name and the parameter text (each
 * optional). Returns 1; 0 for a null stack or no memory (the stack is then unchanged). */
IMGFORGE_API int QEngPushNamedCompressionData(QEngCompressionData *data, const char *name,
                                              const char *parameters);

/* Removes the top entry.
 *   code        out, optional  its code
 *   parameters  out, optional  its parameter text, now owned by the caller
 *                              (qeng_internal_free); without a slot the text is freed
 * The name text is freed. On a null or empty stack the slots receive 0 and null.
 * Returns 1. */
IMGFORGE_API int QEngPopCompressionData(QEngCompressionData *data, int *code,
                                        char **parameters);

/* Removes the top entry and gives its name and parameter texts (each null when the entry
 * has none), owned by the caller when a slot is given and freed otherwise. On a null or
 * empty stack the slots receive null. Returns 1. */
IMGFORGE_API int QEngPopNamedCompressionData(QEngCompressionData *data, char **name,
                                             char **parameters);

/* The entry depth places below the top (0 is the top).
 *   code        out, optional  its code
 *   parameters  out, optional  its parameter text, borrowed from the stack (null if none)
 * Returns 1; 0 for a null stack, a negative depth or when fewer entries exist (the slots
 * then receive 0 and null). */
IMGFORGE_API int QEngGetCompressionData(QEngCompressionData *data, int *code,
                                        const char **parameters, int depth);

/* Makes a new stack from the field "compressors" of the section "Compression" of the
 * structure's rest-of-header; a missing or empty field gives an empty stack. Blanks and
 * tabs between entries are skipped; a name runs up to "(", a blank, a tab or the end; a
 * parameter text up to its matching ")" (an unclosed one runs to the end of the text). A
 * name the engine does not know is kept as the entry's name with code -1; a name longer than
 * QENG_COMPDATA_NAME_MAX characters is not a valid entry and makes the load fail.
 *   header  in   the header structure (only its rest is read)
 *   result  out  the stack, owned by the caller; null on failure
 * Returns 1; 0 for a null header or result, an over-long name, or no memory. */
IMGFORGE_API int QEngLoadCompressionData(QEngHeaderStruct *header,
                                         QEngCompressionData **result);

/* Saves the stack into the structure's rest-of-header as "compressors" (replacing an
 * earlier value) and sets the structure's compression code to the top entry's code. A null
 * or empty stack removes the whole section "Compression" and sets the code to 0
 * (uncompressed).
 * Returns 1; 0 for a null header, a text of 2^31 - 3 characters or more, or no memory (the
 * earlier value and compression code then stay). */
IMGFORGE_API int QEngSaveCompressionData(QEngHeaderStruct *header, QEngCompressionData *data);

#ifdef __cplusplus
}
#endif

#endif
