/* Operation descriptors: what each engine operation is called, where its init point is,
 * which arguments, colour spaces, depths and interleaves it takes; the table of registered
 * descriptors, descriptor files, and binding an operation by name.
 *
 * Libraries register tables of static descriptors (which must outlive their registration;
 * their head may be left zero); descriptor files (".dot") give further ones. All live in
 * one table keyed by the operation's name (exact, with case), newest registration first,
 * guarded by the lock 'INFO'. Callers get deep copies, owned by them.
 *
 * A descriptor file is engine text (qeng_textdata.h) describing one operation:
 *   [name]                  the first section names the operation; a second ends it
 *   init: <binding text>    the init point (qeng_library.h); first occurrence counts
 *   description: <text>     first occurrence counts
 *   documentation: <text>   first occurrence counts
 *   arg: "<specifier>"      each adds an argument specifier (quote it: it has a colon)
 *   test: <pipeline>        each adds a self-test
 *   format: <text>          each adds an input-format text
 *   cspace...: <words>      colour spaces; "any..." means any; last occurrence counts
 *   categories...: <words>  category words; last occurrence counts
 *   bit...: <numbers>       bit depths; "any..." means any; last occurrence counts
 *   interleave...: <words>  OR of scanline 1, pixel 2, frame 4, compression 8; "any..." 15
 *   input: <n>, output: <n> image counts, -1 any; first occurrence counts
 *   synchronous: <word>     1 when it starts with 1, T, t, Y or y; last occurrence counts
 * The other keys are matched exactly; unknown keys are skipped. Keys are at most 511 bytes
 * and values 2047. */
#ifndef QENG_DESC_H
#define QENG_DESC_H

#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"
#include "qeng_library.h"
#include "qeng_memory.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Interleave mask bits. */
#define QENG_DESC_SCANLINE 1
#define QENG_DESC_PIXEL 2
#define QENG_DESC_FRAME 4
#define QENG_DESC_COMPRESSION 8
#define QENG_DESC_ANY_INTERLEAVE 15

typedef struct QEngFuncDesc QEngFuncDesc;
struct QEngFuncDesc {
    QEngSmartObject head;               /* copy and free methods (copies); zero allowed in
                                           static descriptors */
    const char *name;                   /* the operation's name */
    const char *initSymbol;             /* binding text of the init point, or null */
    QEngInitPoint initFunc;             /* the init point itself; takes precedence */
    const char *const *argSpecs;        /* null-ended, or null */
    const char *const *colorSpaces;     /* null-ended; null or empty: any */
    const int *bitDepths;               /* ended by -1; null or empty: any */
    int numInputs;                      /* -1: any number */
    int numOutputs;                     /* -1: any number */
    int synchronous;                    /* 1: output in step with input */
    int interleaveMask;                 /* QENG_DESC_* bits */
    const char *const *tests;           /* self-test pipelines, null-ended, or null */
    const char *const *formats;         /* input-format texts, null-ended, or null */
    const char *description;
    const char *documentation;
    const char *const *categories;      /* null-ended, or null */
};

/* The handle of one registration; 0 is none. */
typedef intptr_t QEngFuncDescHandle;

/* Registers the null-ended list of descriptors (in; pointed to, not copied: they must
 * outlive the registration) as one registration, recorded with the library whose
 * register entry is running, if any.
 *   handle  out  the registration's handle (0 for an empty list)
 * Returns 1; 0 for null arguments, a descriptor without a name, or no memory (nothing is
 * registered). */
IMGFORGE_API int QEngRegisterFuncDescList(const QEngFuncDesc *const *list,
                                          QEngFuncDescHandle *handle);

/* QEngRegisterFuncDescList for one descriptor. */
IMGFORGE_API int QEngRegisterFuncDesc(const QEngFuncDesc *desc, QEngFuncDescHandle *handle);

/* Removes every descriptor of that registration. 1; 0 for the handle 0. A handle that was
 * already removed removes nothing (handles are never reused). */
IMGFORGE_API int QEngUnregisterFuncDesc(QEngFuncDescHandle handle);
IMGFORGE_API int QEngUnregisterFuncDescList(QEngFuncDescHandle handle);

/* Fills desc (a record from QEngAllocFuncDesc or QEngCopyFuncDesc, or a zero-filled one;
 * the texts and lists it held are freed) with a deep copy of the newest descriptor named
 * name. Returns 1; 0 when absent, for null arguments or no memory (desc is then empty). */
IMGFORGE_API int QEngFindAndReadFuncDesc(const char *name, QEngFuncDesc *desc);

/* The init point of the operation name: its descriptor's init function, else the function
 * bound from its init symbol (QEngRetrieveInit).
 *   init  out  the init point; null on failure
 * Returns 1; 0 when the name or its symbol is not found, or for null arguments. */
IMGFORGE_API int QEngLoadInitPointByName(const char *name, QEngInitPoint *init);

/* A new null-ended list of copies of every registered descriptor, owned by the caller
 * (free it with QEngFreeSmartArray((QEngSmartArray)list)).
 *   list  out  the list; null on failure
 * Returns 1; 0 for a null address or no memory. */
IMGFORGE_API int QEngFindAllFuncDesc(QEngFuncDesc ***list);

/* As QEngFindAllFuncDesc, for the descriptors registered while library registered. A null
 * library gives those registered outside any library's register entry. */
IMGFORGE_API int QEngGetAllLibraryFuncDesc(QEngLibrary *library, QEngFuncDesc ***list);

/* A new empty descriptor owned by the caller (free it with QEngFreeFuncDesc): methods set,
 * synchronous 1, interleave mask 15, counts 0. Null when out of memory. */
IMGFORGE_API QEngFuncDesc *QEngAllocFuncDesc(void);

/* A deep copy of desc owned by the caller; null for null or when out of memory. */
IMGFORGE_API QEngFuncDesc *QEngCopyFuncDesc(const QEngFuncDesc *desc);

/* Frees a copy: its texts, lists and the record. Null accepted. */
IMGFORGE_API void QEngFreeFuncDesc(QEngFuncDesc *desc);

/* Reads one descriptor file from in into desc (a copy; what it held is freed first; the
 * counts start at 1, synchronous at 1, interleave mask at 15, the rest empty).
 * Returns 1 when read to the end of input or to a second section; 0 for null arguments,
 * no memory, a token error (such as an over-long key or value), or a key whose value is
 * missing at the end of input. */
IMGFORGE_API int QEngReadFuncDesc(QEngIO *in, QEngFuncDesc *desc);

/* The path of the descriptor file "<name>.dot", found along
 * ".,${HOME}/.qedata/qeng,${QE_RELEASE}/data/qeng,${QETOP}/data/qeng". A new text (caller
 * frees with qeng_internal_free), or null when not found or name is null. */
IMGFORGE_API char *QEngFuncDescFileName(const char *name);

#ifdef __cplusplus
}
#endif

#endif
