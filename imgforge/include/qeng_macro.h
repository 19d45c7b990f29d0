/* The macro store and the template expander.
 *
 * A template is read line by line (up to 1024 characters a line, carriage returns
 * dropped) and copied to the output, except:
 *   "@!if <condition>"   opens a block copied only when the condition is true
 *   "@!else"             switches the innermost block between copied and skipped
 *   "@!endif"            closes the innermost block
 *   "@!include <name>"   expands the named template in place, with the same store
 *   "@!<anything else>"  ignored
 *   "@NAME"              (the line's only '@') defines NAME: the lines up to one holding
 *                        only "@" are its value, joined without the last line end; a line
 *                        beginning "@@" gives its text without the first '@'
 *   two or more '@'      each "@NAME@" becomes the macro's value (else the engine
 *                        variable's, else nothing), "@@" becomes '@'
 * Trailing white space is removed from lines beginning with '@'. Skipped blocks copy no
 * line, store no definition and follow no include.
 * A condition is a sequence of terms, each replacing the result so far (empty: true):
 *   def(X)  notdef(X)  equal(X Y)  notequal(X Y)  (condition)
 * where an operand is "@NAME@" (as above; none when nothing gives a value) or "text" in
 * double quotes, whichever of '@' and '"' comes first. A word that is no term makes the
 * rest of the condition false.
 * Includes: the name (leading blanks removed) is looked for along the search path
 * (QEngFindFile, qeng_env.h); when it is not found the fallback function, if any, is asked
 * for the name with "." and the value of QE_OS appended (when QE_OS has one), then for the
 * bare name. A template that cannot be found is skipped silently. Includes nest at most 32
 * deep and one call follows at most 1024 of them, so a template that includes itself ends:
 * an include past either bound is skipped with the message "<caller>: Error include depth
 * above 32 at <name>\n" or "<caller>: Error more than 1024 includes at <name>\n"
 * (QEngError), where caller is the function called. */
#ifndef QENG_MACRO_H
#define QENG_MACRO_H

#include "imgforge_api.h"
#include "qeng_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One node of a macro store: a binary search tree ordered by the name's 16-bit hash
 * (QEngHashBytes), then by the names' bytes. The root is the store. */
typedef struct QEngMacro {
    char *name;               /* owned */
    char *value;              /* owned */
    int hash;
    struct QEngMacro *left;
    struct QEngMacro *right;
} QEngMacro;

/* A template's text for a name, or null. The text stays the function's; it must stay
 * valid until the include has been expanded. */
typedef const char *(*QEngMacroFallback)(const char *name);

#define QENG_MACRO_MAX_INCLUDE_DEPTH 32
#define QENG_MACRO_MAX_INCLUDES 1024

/* Adds the macro name with a copy of value, or replaces the value of the macro of that
 * name (the old value stays when the copy fails).
 *   store  in/out  the store, or null for a new one
 * Returns the store's root: store itself, or the new node when store was null. Nothing is
 * added for a null name or value, or when memory runs out (store is returned as it was). */
IMGFORGE_API QEngMacro *QEngAddMacro(QEngMacro *store, const char *name, const char *value);

/* The value of the macro name, else the engine variable of that name (QEngGetenv), else
 * null. Owned by the store or the engine. */
IMGFORGE_API const char *QEngGetMacro(QEngMacro *store, const char *name);

/* Frees every node. 1; 0 for a null store. */
IMGFORGE_API int QEngFreeMacro(QEngMacro *store);

/* Expands the template read from in into out, storing its definitions.
 *   store     in/out  the store, or null
 *   in        in      the template; read to its end, not closed
 *   out       in      the expanded text; may be null (only definitions are gathered)
 *   path      in      search path of included templates (null: QE_DATA_PATH)
 *   fallback  in      optional
 * Returns the store with every definition read (null when there is none). Only includes
 * whose name does not contain "dsp" are followed. */
IMGFORGE_API QEngMacro *QEngParseMacroWithBackups(QEngMacro *store, QEngIO *in, QEngIO *out,
                                                  const char *path, QEngMacroFallback fallback);

/* QEngParseMacroWithBackups without a fallback function. */
IMGFORGE_API QEngMacro *QEngParseMacro(QEngMacro *store, QEngIO *in, QEngIO *out,
                                       const char *path);

/* The project-file mode: as QEngParseMacroWithBackups, except that
 *   - every line end written is a carriage return and a line feed;
 *   - lines without substitutions are written only when plain is 0 (included templates
 *     run with 0); unused has no effect;
 *   - only includes whose name contains "dsp" are followed; one whose name contains "dll"
 *     or "DLL" needs the file "dsplib.list" in the current folder, without which four error
 *     lines are written to out instead;
 *   - after each stored definition its value is read as makefile text ("KEY = words",
 *     blanks, tabs and '=' separating words, a backslash before a line end continuing the
 *     line) and the macros INCLUDEDIR, CURRENTDIR, GRPSOURCE (always), WINTARGET and BINDIR
 *     (for a TARGET key), LIBNAME, LIBTARGETNAME, OUTNAME, CAPLIBNAME and BINDIR (for a
 *     LIBNAME key), SOURCEDIR (OBJECTS) and HDRSOURCE (HEADERS, CTK_HDRS, QIC_HEADERS) are
 *     derived; paths are relative to QETOP, which the current folder must lie under
 *     (ASCII case ignored), and written with backslashes. GRPSOURCE lists the groups of
 *     "dsplib.list" (each folder named there must hold "mk.info" naming a ".dsp"), or is
 *     "# End Group" without that file.
 * Returns the store; null when a derivation failed (its messages are written through
 * QEngError; the store is freed). */
IMGFORGE_API QEngMacro *QEngDspParseMacroWithBackups(QEngMacro *store, QEngIO *in, QEngIO *out,
                                                     int plain, int unused, const char *path,
                                                     QEngMacroFallback fallback);

#ifdef __cplusplus
}
#endif

#endif
