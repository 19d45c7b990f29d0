/* The JBIG2 decoder: a handle that keeps the symbol dictionaries decoded from a
 * document's global data, the dictionary lists built over them, and the rendering of page
 * streams (JBIG2 segment streams in the embedded form of ITU-T T.88 Annex D.3) into a
 * caller's 1-bit buffer.
 *
 * Buffers: 1-bit pixels in 32-bit words, first pixel in the word value's most significant
 * bit, a 1 bit black. Every function returns a JbtResult (0 for success); failures are
 * reported through the handle's state (its printer writes to the standard error stream). */
#ifndef JBT_DEC_H
#define JBT_DEC_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_adt.h"
#include "jbt_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The decoder handle. dictionaries: the decoded symbol dictionaries, owned by the handle;
 * dictLists: the dictionary lists JbtDec_buildDictList made (freed at close). */
typedef struct JbtDecoder {
    JbtState *state;
    JbtAdtList *dictionaries;
    JbtAdtList *dictLists;
} JbtDecoder;

/* Creates a handle in *out with its state over alloc and pools (both may be null: the C
 * runtime's allocator and the default pools). 2 for a null out, 10005 when the handle
 * cannot be had (both printed to the standard error stream); the state's code. */
IMGFORGE_API JbtResult JbtDec_init(JbtDecoder **out, const JbtAllocOps *alloc,
                                   const JbtPoolOps *pools);

/* Decodes a global-data stream; *dictionary names its symbol dictionary, owned by the
 * handle (the stream's other segments stay with it). */
IMGFORGE_API JbtResult JbtDec_decodeDict(JbtDecoder *decoder, const uint8_t *data, size_t length,
                                         void **dictionary);

/* Makes *list (when null) an empty dictionary list kept by the handle, then appends
 * dictionary when not null. */
IMGFORGE_API JbtResult JbtDec_buildDictList(JbtDecoder *decoder, JbtAdtList **list,
                                            void *dictionary);

/* Decodes a page stream with the dictionaries of list and ORs the page into the buffer
 * whose first image pixel is the word at page (the page is not cleared first), clipped
 * to width x height pixels from there; stride is in 32-bit words. */
IMGFORGE_API JbtResult JbtDec_renderBinaryImage(JbtDecoder *decoder, JbtAdtList *list,
                                                const uint8_t *data, size_t length,
                                                uint32_t *page, int32_t width, int32_t height,
                                                int32_t stride);

/* Frees *dictionary (which must be the handle's, else 2) after unlinking it from the
 * handle's lists, and sets it to null; a null dictionary gives 0. */
IMGFORGE_API JbtResult JbtDec_destroyDict(JbtDecoder *decoder, void **dictionary);

/* Frees the list *list (not its dictionaries), drops it from the handle and sets it to
 * null; always 0. */
IMGFORGE_API JbtResult JbtDec_destroyDictList(JbtDecoder *decoder, JbtAdtList **list);

/* Frees every dictionary, the dictionary lists the handle made, the state and the handle;
 * sets *decoder to null. Returns the state cleanup's code. */
IMGFORGE_API JbtResult JbtDec_close(JbtDecoder **decoder);

#ifdef __cplusplus
}
#endif

#endif /* JBT_DEC_H */
