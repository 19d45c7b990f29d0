/* The lossless token matcher: groups the tokens of a section (connected components given
 * as pixel runs) into classes of tokens whose run lists are equal value for value.
 *
 * Run lists: runs listed row by row from the top, columns relative to the token's left
 * edge. A run of length 0 is a row marker whose start is the index (from 0) of the row the
 * following runs belong to; otherwise a run whose start is not greater than the previous
 * run's start plus its length begins the next row. The first run, and the first after a
 * marker, stays on the current row.
 *
 * Records come from the state's pools (classes: size class 4; lists: class 1); run arrays
 * from its allocator. With copy mode off the matcher owns every run array handed to it: a
 * founding token's array becomes its class's, the array of a token that matched is freed
 * at once. Classes given out belong to the caller until handed back; member lists are
 * never freed here. */
#ifndef JBT_LLTOK_H
#define JBT_LLTOK_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_adt.h"
#include "jbt_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* options bit 0: copy mode (founding runs are copied, the caller keeps every array). */
#define JBT_LLTOK_COPY 0x1u

typedef struct JbtLlTokParams {
    uint32_t options;
    JbtState *state;
} JbtLlTokParams;

typedef struct JbtLlRun {
    uint16_t start;
    uint16_t length;
} JbtLlRun;

typedef struct JbtLlToken {
    JbtLlRun *runs;
    int32_t runCount;
    int16_t width;   /* -1: derived from the runs (with the height) */
    int16_t height;  /* -1: derived from the runs (with the width) */
    intptr_t datum;  /* the caller's, listed among the class's members */
} JbtLlToken;

typedef struct JbtLlTokClass {
    JbtLlRun *runs;          /* the founding token's, owned by the class */
    int32_t runCount;
    int32_t width;
    int32_t height;
    int32_t classId;         /* proposed when the class was founded */
    JbtAdtList *members;     /* member datums, or null: matches are then only counted */
    int32_t memberCount;     /* tokens matched, the founding one included */
} JbtLlTokClass;

typedef struct JbtLlTokMatcher {
    uint32_t options;
    JbtAdtSparseMatrix *sizeTable;   /* cell (width, height): hash table of classes */
    int32_t classCount;
    uint8_t closing;
    JbtLlTokClass *recentSmall;      /* last class of a token with fewer than 5 runs */
    JbtLlTokClass emptyClass;        /* all 0; recentSmall points here when there is none */
    int32_t memoryFigure;
    JbtState *state;
} JbtLlTokMatcher;

/* Sets both fields of *params to 0 and returns params (null is returned as null). */
IMGFORGE_API JbtLlTokParams *JbtLlTokSetDefaults(JbtLlTokParams *params);

/* Creates a matcher into *handle.
 * Returns 0; 118 (not reported) for null params; 2 for params without a state; 118
 * (reported) for a null handle address; 10003 when pool class 4 cannot hold a class; 1
 * (reported) when memory runs out; the size table's code. Nothing is stored on failure. */
IMGFORGE_API JbtResult JbtLlTokInit(JbtLlTokMatcher **handle, const JbtLlTokParams *params);

/* Matches token and stores the id of the class it joined in *classId (the proposed id
 * when it founded a new class). 10003 for a null handle, token or classId, a null run
 * array or a negative run count; 1 (reported) or a list or table code otherwise. A failure
 * before the token joins a class frees the token's array (outside copy mode) and leaves
 * the tables as they were; when only the listing of the datum fails, the token is counted
 * and the code returned. */
IMGFORGE_API JbtResult JbtLlAddToken(JbtLlTokMatcher *handle, JbtLlToken *token,
                                     int32_t proposedId, int32_t *classId);

/* Moves every class into a new list of JbtLlTokClass pointers in *list (height, then
 * width ascending). The matcher stays usable with empty tables until the list is handed
 * back. 118 (reported) for a null list address; on failure the list built so far is
 * freed (nodes only) and the classes stay in the tables. */
IMGFORGE_API JbtResult JbtLlTokPartial(JbtLlTokMatcher *handle, JbtAdtList **list);

/* Puts the classes of list back (an equal class already present is not stored twice),
 * forgets the recent small class, and frees the list's nodes. A null list returns 0;
 * a node without a class gives 10003. */
IMGFORGE_API JbtResult JbtLlTokResume(JbtLlTokMatcher *handle, JbtAdtList *list);

/* As JbtLlTokPartial, then frees the matcher (not the classes). 118 (reported) for a null
 * list address; on failure the matcher stays open. */
IMGFORGE_API JbtResult JbtLlTokFinal(JbtLlTokMatcher *handle, JbtAdtList **list);

/* Frees the matcher with every class still in it (runs and record, not member lists).
 * Null is accepted. */
IMGFORGE_API void JbtLlTokAbort(JbtLlTokMatcher *handle);

/* Frees a class's run array and record; its member list is the caller's to free first. */
IMGFORGE_API void JbtLlTokFreeClass(JbtLlTokClass *cls, JbtState *state);

/* Frees every class of list as JbtLlTokFreeClass does, then the list. */
IMGFORGE_API void JbtLlTokFreeOutput(JbtAdtList *list, JbtState *state);

/* 0 until a class is founded, then the class record's size plus twice the run count of the
 * most recently founded class. */
IMGFORGE_API int32_t JbtLlTokMemUsage(const JbtLlTokMatcher *handle);

#ifdef __cplusplus
}
#endif

#endif /* JBT_LLTOK_H */
