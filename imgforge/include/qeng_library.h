/* Operation libraries: registration with reference counts, the loaded-module cache and
 * binding of init points by name.
 *
 * A library takes part by exporting up to three entry points, each optional (a missing
 * one counts as successful):
 *   int QEngineRegister(const char *name)   registers its descriptors (qeng_desc.h); 1 ok
 *   int QEngineUnregister(void)             removes them; 1 ok
 *   const char **QEngineVersion(void)       its version record
 * A version record is a null-ended list of texts: the version (may be null), a build
 * time-stamp, then texts of the library's own.
 *
 * Library names are UTF-8: a path, or a module name that the platform's loader searches
 * for (as given, then "<name>.so", then "lib<name>.so"). The name "imgforge" (also
 * "libimgforge", and "libimgforge.so" with or without a folder or version suffix) is the
 * engine itself, whose symbols come from its own table of init points, whether the engine
 * is linked as a shared or a static library.
 *
 * A binding text is a symbol, or library names separated by ',' followed by '!' and the
 * symbol ("liba,libb!QEngScale"); each name and the symbol are at most 2047 bytes. Modules
 * loaded for binding stay in a cache of 32 modules until the engine's final shutdown.
 *
 * The library list is guarded by the lock 'LIBR', the module cache by 'SHRD'. */
#ifndef QENG_LIBRARY_H
#define QENG_LIBRARY_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*QEngRegisterPoint)(const char *name);
typedef int (*QEngUnregisterPoint)(void);
typedef const char **(*QEngVersionPoint)(void);

/* Any function found by name; cast it to its real type before calling. */
typedef void (*QEngFunc)(void);

/* One registered library. Owned by the engine: valid until its last unregistration. */
typedef struct QEngLibrary QEngLibrary;
struct QEngLibrary {
    QEngRegisterPoint registerPoint;     /* or null */
    QEngUnregisterPoint unregisterPoint; /* or null */
    QEngVersionPoint versionPoint;       /* or null */
    void *module;                        /* the loaded module */
    int refCount;                        /* registrations not yet matched */
    QEngLibrary *next;                   /* newest first */
};

/* Registers the library name (in): loads it, and on its first registration calls its
 * QEngineRegister with name; a library already registered (the same loaded module, under
 * whatever name) only gains a reference.
 *   library  out  the record (new or already registered); null on failure
 * Returns 1; -1 when the module cannot be loaded; 0 for null arguments, when memory runs
 * out or the register entry fails (the module is released, nothing is kept). */
IMGFORGE_API int QEngRegisterLibrary(const char *name, QEngLibrary **library);

/* Drops one reference; the last one unlinks the record, calls the library's
 * QEngineUnregister, releases the module and frees the record.
 * Descriptors the library left registered are removed with it, since they point into
 * its module.
 * Returns 1 when a reference was dropped, or the library was removed and its unregister
 * entry returned 1 (or it has none); 0 when the record is null or not registered, or the
 * unregister entry failed (the library is removed anyway). */
IMGFORGE_API int QEngUnregisterLibrary(QEngLibrary *library);

/* The library's version record (owned by the library); null without a version entry or
 * for a null record. */
IMGFORGE_API const char **QEngGetLibraryVersion(QEngLibrary *library);

/* Loads a module (name in UTF-8) without the cache.
 *   module  out  the handle, released with QEngDLClose; null on failure
 * Returns 1 loaded; 0 not loaded (also for an empty or null name). */
IMGFORGE_API int QEngDLOpen(const char *name, void **module);

/* Releases a module handle. 1 released; -1 the platform refused; 0 for a null handle. */
IMGFORGE_API int QEngDLClose(void *module);

/* Looks up symbol in module.
 *   func  out  the function; null when not found
 * Returns 1 found; -1 not found; 0 for a null handle, symbol or func (nothing stored). */
IMGFORGE_API int QEngDLSymbolLookup(void *module, const char *symbol, QEngFunc *func);

/* Binds a binding text (see above) through the module cache.
 *   text            in   the binding text
 *   default_library in   optional: where a bare symbol is looked up, and what replaces the
 *                        library just before '!' when that one cannot be loaded
 *   func            out  the function, looked up as given and then with a leading '_',
 *                        in the first library of the list that loaded; null on failure
 * Every library of the list is loaded and stays cached. Returns 1 bound; 0 the module was
 * found but neither symbol exists; -1 a library of the list (other than the one before
 * '!') failed to load, neither it nor the default could be loaded, there is no library to
 * look in, the cache is full, a name is too long or an argument is null. */
IMGFORGE_API int QEngRetrieveFunc(const char *text, const char *default_library,
                                  QEngFunc *func);

/* QEngRetrieveFunc with the engine library "imgforge" as default, for an init point. */
IMGFORGE_API int QEngRetrieveInit(const char *text, QEngInitPoint *init);

/* The engine library's own entry points. QEngineRegister registers the engine's built-in
 * descriptors as one registration and keeps its handle, QEngineUnregister removes it;
 * both return 1, or 0 on failure (QEngineRegister: already registered or no memory;
 * QEngineUnregister: the removal failed). QEngineVersion returns the engine's version
 * record: a null version text, then the build time-stamp. */
IMGFORGE_API int QEngineRegister(const char *name);
IMGFORGE_API int QEngineUnregister(void);
IMGFORGE_API const char **QEngineVersion(void);

#ifdef __cplusplus
}
#endif

#endif
