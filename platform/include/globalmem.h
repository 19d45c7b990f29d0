/* Movable global memory: handles with lock counts, as TWAIN applications and sources
 * pass containers. A handle is not an address; GlobalLock gives the block's address.
 * The calls also take a fixed block of GlobalAlloc (briskplat.h) in place of a handle, as
 * Windows does: GlobalLock then returns the block itself and keeps no count. */
#ifndef BRISKPLAT_GLOBALMEM_H
#define BRISKPLAT_GLOBALMEM_H

#include "briskplat.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GMEM_MOVEABLE 0x0002u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

/* Allocates bytes of movable global memory (zeroed with GMEM_ZEROINIT; a request of 0
 * bytes gets a block of 0 bytes) and returns its handle, unlocked; null with
 * ERROR_NOT_ENOUGH_MEMORY when the block or a handle slot cannot be had. Free it with
 * BpGlobalFreeHandle. */
BRISKPLAT_API HGLOBAL BpGlobalAllocHandle(uint32_t flags, size_t bytes);
/* Frees a movable block, locked or not; null is accepted. Returns null, or the handle
 * with ERROR_INVALID_HANDLE when it names no live block. */
BRISKPLAT_API HGLOBAL BpGlobalFreeHandle(HGLOBAL handle);
/* Locks a movable block and returns its address (each lock adds one to its count); a
 * fixed block's address is returned as it is. Null for a null or freed handle
 * (ERROR_INVALID_HANDLE), and for a movable block of 0 bytes. */
BRISKPLAT_API void* GlobalLock(HGLOBAL handle);
/* Drops one lock: TRUE while the block stays locked, FALSE when its count reached 0
 * (ERROR_SUCCESS), was 0 already (ERROR_NOT_LOCKED) or the handle is not live
 * (ERROR_INVALID_HANDLE). A fixed block answers FALSE with ERROR_NOT_LOCKED. */
BRISKPLAT_API BOOL GlobalUnlock(HGLOBAL handle);
/* The bytes of a movable block as allocated, or of a fixed block as the allocator keeps
 * it (at least what was asked); 0 for a null or freed handle. */
BRISKPLAT_API size_t GlobalSize(HGLOBAL handle);
/* The lock count of a movable block; -1 for anything else. */
BRISKPLAT_API long BpGlobalLockCount(HGLOBAL handle);
/* Movable blocks not yet freed: the leak counter of tests. */
BRISKPLAT_API long BpGlobalLiveHandles(void);
/* Whether handle names a live movable block. */
BRISKPLAT_API BOOL BpGlobalIsHandle(HGLOBAL handle);

#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158u
#endif

#ifdef __cplusplus
}
#endif

#endif
