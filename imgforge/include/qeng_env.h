/* The engine's environment: engine variables with aliases and defaults, search paths,
 * finding data files, folder listings, the program's folder and temporary files.
 *
 * Variables are looked up in the engine's own cache first (values set by QEngSetenv or
 * the registry file, and environment values once read), then the process environment,
 * then an alias (QENG_TEMP takes TEMP, USER takes LOGNAME), then built-in defaults:
 *   QETOP                 the installation folder chosen at build time
 *   QE_RELEASE            the parent of the program's folder, else the installation folder
 *   QE_OS                 "nt"
 *   QE_DATA_PATH          "${HOME},${HOME}/data,${HOME}/.qedata,${QE_RELEASE}/data"
 *   QENG_TEMP             "/tmp"
 *   QE_ROTATE_BUFFERSIZE  "4096"
 *   QENG_MEMORY_MAX       "15360"
 *   QENG_TEMPFILE_MAX     "10240"
 *   QE_VERS               "4.1nov07"
 * and last the fallbacks HOME ".", TEMP the system's temporary folder ($TMPDIR, else
 * "/tmp"), PWD the current folder. The default data path leaves the current folder out:
 * a folder of it that names a relative place (HOME unset gives ".") is skipped. A
 * QE_DATA_PATH that names "." itself is searched as given.
 *
 * A search path is a list of folders separated by ','. In paths, names and extensions,
 * "${NAME}" is replaced by the variable's value and "$NAME" takes the name up to the next
 * separator or the end; a variable without a value gives nothing; "\" outside a reference
 * is read as the separator "/". Texts are UTF-8. The cache is guarded by the lock 'ENVV'. */
#ifndef QENG_ENV_H
#define QENG_ENV_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A folder entry of QEngListDir. */
typedef struct QEngDirEntry {
    QEngSmartObject head; /* copy and free methods */
    int isFolder;         /* 1 a folder, 0 anything else */
    char *name;           /* UTF-8 name without the folder; owned by the entry */
} QEngDirEntry;

/* The value of the variable name (see above for the order of look-up).
 * Returns text owned by the engine, valid until the variable is set again or the engine
 * shuts down (do not keep it across a QEngSetenv of the same name by another thread);
 * null when nothing gives a value or name is null. */
IMGFORGE_API const char *QEngGetenv(const char *name);

/* Stores a copy of value in the cache under name, replacing an earlier one; a null value
 * removes the cached entry, so the environment and defaults are seen again.
 * Returns 1; 0 for a null name or when memory runs out (the cache is unchanged). */
IMGFORGE_API int QEngSetenv(const char *name, const char *value);

/* Expands references in text and reads "\" as "/". Returns a new text (caller frees with
 * qeng_internal_free); null when text is null, the result would be empty, or memory runs
 * out. */
IMGFORGE_API char *QEngExpandString(const char *text);

/* Finds a data file.
 *   name       the file's name; one starting with "/" or "\" is absolute and is returned
 *              (with "\" read as "/") without looking at the disk
 *   extension  optional; appended after a "." when it expands to something
 *   path       optional search path; null takes QE_DATA_PATH
 * For each folder in order, the variant "<folder>/<name>.${QE_OS}.<ext>" is tried before
 * "<folder>/<name>.<ext>"; a candidate starting with two separators (a network name) is
 * never examined; the first existing file that is not a folder wins. QEFINDFILE_DEBUG
 * writes each candidate to the standard error stream.
 * Returns a new text (caller frees with qeng_internal_free); null when nothing is found,
 * name is null, or memory runs out. */
IMGFORGE_API char *QEngFindFile(const char *name, const char *extension, const char *path);

/* What path names: 1 a folder; 0 another existing object; -1 absent, null or not valid
 * UTF-8. (The name is the interface's own.) */
IMGFORGE_API int QEngIndentifyFile(const char *path);

/* Lists a folder's entries other than "." and "..".
 *   folder   in   the folder
 *   count    out  the number of entries (0 on failure); may be null
 *   entries  out  a new null-ended list of QEngDirEntry records (cast each item), freed
 *                 with QEngFreeSmartArray; null on failure
 * Returns 1; 0 when the folder cannot be listed, entries is null, or memory runs out
 * (nothing stays allocated). */
IMGFORGE_API int QEngListDir(const char *folder, int *count, QEngSmartArray *entries);

/* The folder of the running program, without a trailing separator, owned by the engine
 * and valid for the life of the process; null when it is not available. */
IMGFORGE_API const char *QEngGetExecutablePath(void);

/* Makes a new, empty temporary file with a unique name beginning "_qeng".
 *   templ  optional; when it contains a separator, the file goes into the folder before
 *          its last separator; otherwise into the folder of the QENG_TEMP list (folders
 *          separated by ',') with the most free space, the first on ties, or the system's
 *          temporary folder when none can be used. The file-name part is not used.
 * A folder that cannot be examined or is not a folder is reported ("Error: Cannot get
 * attributes of \"%s\".\n", "Error: \"%s\" is not a directory.\n"); a read-only one is
 * refused silently; then the current folder is tried; when that is refused too the
 * message "Error: Attempt to create a temporary file failed.Set your enviroment so that
 * temp files are created in a directory with read/write permissions." is written.
 * Returns the new file's name (caller frees with qeng_internal_free, and deletes the
 * file), or null; after a null errno is ENOMEM exactly when memory ran out. */
IMGFORGE_API char *QEngMktemp(const char *templ);

/* Deletes the file name (UTF-8). Returns 1 deleted, -1 not deleted, 0 when name is null or
 * not valid UTF-8. */
IMGFORGE_API int QEngDeleteFile(const char *name);

#ifdef __cplusplus
}
#endif

#endif
