/* The structuring-element manager: the per-state cache of the predefined elements 1 to
 * 74, each built on its first request and counted by references until the state goes.
 *
 * Every state made by ipwCreateState holds one (strelMgrInstall); ipwDestroyState frees
 * it with every element still cached. Callers take an element with strelGetPredefined(n)
 * and then strelMgrLookup(n); the element stays owned by the manager and is read-only to
 * them. Records come from allocator set 0. Every routine returns an IPErrorCode (0 for
 * success), 121 for a null state, 4001 when the state has no manager, and reports each
 * failure through ipwReportError. */
#ifndef CONVPIPE_STREL_MANAGER_H
#define CONVPIPE_STREL_MANAGER_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "strel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Slots 0 to 75; slots 0 and 75 hold no element. */
#define STREL_MANAGER_SLOTS 76

typedef struct StrelSlot {
    Strel *element;   /* null while not built */
    int32_t refCount;
} StrelSlot;

typedef struct StrelManager {
    int32_t setBuilt; /* 1 after strelInitPredefinedSet succeeded */
    StrelSlot *slots; /* STREL_MANAGER_SLOTS entries */
} StrelManager;

/* A new manager with empty slots into *out (owned by the caller; strelMgrDestroy).
 * 121; 118 for a null out; 2 when *out already holds one; 1 when memory runs out. */
IPErrorCode strelMgrCreate(IPWState *state, StrelManager **out);

/* Creates a manager and gives it to the state (which must have none: 2). 121; 1. */
IPErrorCode strelMgrInstall(IPWState *state);

/* Makes sure element `number` is built and counts one reference. 121; 4001; 2 for a
 * number outside 1..74; a build failure as it comes (the slot stays empty, so a later
 * request tries again). */
IPErrorCode strelGetPredefined(IPWState *state, int32_t number);

/* The cached element `number` into *out (borrowed: owned by the manager, valid until its
 * last reference is released). 121; 4001; 118 for a null out; 2 when *out already holds
 * something; 4003 for a number outside 1..75; 4004 when it is not built (*out stays
 * null). */
IPErrorCode strelMgrLookup(IPWState *state, int32_t number, Strel **out);

/* Drops one reference of element `number` of `manager` (null: the state's manager); the
 * last reference destroys the element and empties the slot. 121; 4001 when neither
 * manager exists; 4003 for a number outside 1..74; 12 when the count is 0 or less. */
IPErrorCode strelMgrRelease(IPWState *state, StrelManager *manager, int32_t number);

/* For numbers 1 to 74 in order, releases every reference counted, destroying every
 * cached element. 121; 4001 for a null manager; stops at the first failure. */
IPErrorCode strelMgrReleaseAll(IPWState *state, StrelManager *manager);

/* Releases everything, frees the manager at *manager and sets *manager to null. A null
 * address or manager is success. A failing release is returned and the manager kept. */
IPErrorCode strelMgrDestroy(IPWState *state, StrelManager **manager);

/* strelMgrDestroy on the state's manager; the state is left without one. 121. */
IPErrorCode strelMgrUninstall(IPWState *state);

/* Takes one reference of each of the numbers 1 to 45 once per manager. A failure at
 * number k releases the references this call took for 1..k-1 and is returned. 121; 4001. */
IPErrorCode strelInitPredefinedSet(IPWState *state);

/* Releases one reference of each of the numbers 1 to 45 and clears the set-built flag;
 * does nothing when the set was not built. 121; 4001; stops at the first failure. */
IPErrorCode strelReleasePredefinedSet(IPWState *state);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_STREL_MANAGER_H */
