/* Line-window buffers: keep, between the chunks of a streamed image, the scanlines that an
 * operation still needs.
 *
 * A buffer is one of three kinds:
 *   slide  (1)  the last N lines written, each reachable through a line slot (oldest first)
 *   step   (2)  a number of lines held back at each update for the next chunk
 *   hybrid (3)  both: N line slots and lines held back
 * A chunk is written in three steps: get (room for n lines of b bytes at writePos), write
 * the lines there, update (commit them and say what to keep). Callers go through the get
 * and update slots of the record, so one operation drives any kind alike. When room runs
 * out the buffer packs what it keeps to the start of its storage (up to ten times in a row)
 * or, when it is growable, moves it into a storage twice as large.
 *
 * Sizes and counts are 32-bit: a request or a growth that would pass 2^31 - 1 bytes fails.
 * Every function returns 1 on success and 0 on failure. Storage and slots are engine memory
 * (qeng_memory.h). */
#ifndef QENG_PBUFFER_H
#define QENG_PBUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QENG_PB_SLIDE 1
#define QENG_PB_STEP 2
#define QENG_PB_HYBRID 3
#define QENG_PB_DEFAULT_SIZE 38250 /* bytes of storage when init is given none and size 0 */

typedef struct QEngPB QEngPB;
struct QEngPB {
    int32_t kind;                                        /* QENG_PB_* */
    int (*get)(QEngPB *pb, int32_t lineBytes, int32_t lines);    /* the kind's get */
    int (*update)(QEngPB *pb, int32_t lineBytes, int32_t lines); /* the kind's update */
    int (*reset)(QEngPB *pb);                            /* QEngResetPB */
    int (*free)(QEngPB *pb);                             /* QEngFreePB */
    unsigned char *storage;     /* owned */
    int32_t size;               /* bytes of storage */
    unsigned char *writePos;    /* where the next lines go */
    unsigned char *windowStart; /* first byte still needed */
    int32_t used;               /* writePos - storage */
    int32_t requested;          /* bytes granted by the last get */
    unsigned char *keptStart;   /* first kept line (step, hybrid) */
    int32_t keptCount;          /* kept lines (step, hybrid) */
    unsigned char **lines;      /* owned; slotCount slots, oldest first, empty ones null */
    int32_t validCount;         /* slots, counted from the newest, that hold a line */
    int32_t slotCount;
    int32_t growable;           /* non-zero: a larger storage may be allocated */
    int32_t compactions;        /* since the last growth by doubling */
};

/* Sets pb up as a slide buffer of lines (at least 1) slots, all empty.
 *   pb        out  the record; every field is written
 *   storage   in   optional: engine memory of size bytes that becomes the buffer's own (growth
 *                  and QEngFreePB free it); null: size bytes are allocated, 38250 when size is 0
 *   size      in   bytes; 0 with a storage, or below 0, is refused
 *   growable  in   non-zero lets get allocate a larger storage
 * 0 for a null pb, a refused size, lines below 1 or no memory. After a failure pb holds what
 * it took or made (free it with QEngFreePB); a refused storage stays the caller's. */
IMGFORGE_API int QEngInitSlidePB(QEngPB *pb, unsigned char *storage, int32_t size, int32_t lines,
                                 int32_t growable);
/* The same for a step buffer (no slots). */
IMGFORGE_API int QEngInitStepPB(QEngPB *pb, unsigned char *storage, int32_t size, int32_t growable);
/* The same for a hybrid buffer of lines slots (0 allowed; below 0 refused). */
IMGFORGE_API int QEngInitHybridPB(QEngPB *pb, unsigned char *storage, int32_t size, int32_t lines,
                                  int32_t growable);

/* Makes room at writePos for lines lines of lineBytes bytes and grants that many bytes to the
 * next update; the lines kept so far stay reachable (pointers into the storage may move: read
 * them from the record again). 0, with nothing changed but the grant, for negative arguments,
 * a request past 2^31 - 1 bytes, or when the room needs a storage that is not allowed (not
 * growable, past 2^31 - 1 bytes) or cannot be had. */
IMGFORGE_API int QEngGetSlidePB(QEngPB *pb, int32_t lineBytes, int32_t lines);
IMGFORGE_API int QEngGetStepPB(QEngPB *pb, int32_t lineBytes, int32_t lines);
IMGFORGE_API int QEngGetHybridPB(QEngPB *pb, int32_t lineBytes, int32_t lines);

/* Commits lines lines written at writePos (at most what get granted) and slides the window:
 * the slots hold the last slotCount lines. 0, the grant cleared, when more were written than
 * granted or an argument is negative. */
IMGFORGE_API int QEngUpdateSlidePB(QEngPB *pb, int32_t lineBytes, int32_t lines);
/* Commits every granted line and keeps the last lines of the kept and new ones (0 empties the
 * buffer). 0, the grant cleared, when that is more lines than there are. */
IMGFORGE_API int QEngUpdateStepPB(QEngPB *pb, int32_t lineBytes, int32_t lines);
/* Commits every granted line, slides the window as a slide buffer does and keeps the last
 * lines as a step buffer does. 0, the grant cleared, when more lines are to be kept than the
 * window, the kept lines and the new ones hold. */
IMGFORGE_API int QEngUpdateHybridPB(QEngPB *pb, int32_t lineBytes, int32_t lines);

/* Empties the buffer (slots, kept lines, grant) and keeps its storage. 0 for null. */
IMGFORGE_API int QEngResetPB(QEngPB *pb);
/* Frees storage and slots and clears the record's pointers and size; 1, also for null. */
IMGFORGE_API int QEngFreePB(QEngPB *pb);

#ifdef __cplusplus
}
#endif

#endif
