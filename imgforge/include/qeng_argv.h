/* Argument vectors and argument specifiers.
 *
 * An argument vector (QEngArgv, qeng_types.h) is a caller-owned array of words. Each entry
 * is a name word pointing to the entry's specifier text, zero or more value words and a
 * null word (more null words may follow; they belong to the entry). The vector ends with
 * the word 1; the empty vector is that single word.
 *
 * A specifier is a name, a colon and codes, such as "input:h", "scale:fff" or "mask:".
 * Codes are read without regard to case; "p", "w" and "#" take the letter after them:
 *   i, b        value: address of an int            destination: int *
 *   f           value: address of a double          destination: double *
 *   s           value: address of a text            destination: char **, a new copy
 *   h, v        value: the word itself              destination: void **
 *   ps, pv      value: the word itself              destination: void **
 *   pi, pb, pf  value: address of a pointer         destination: void **, that pointer
 *   wi          value: address of four ints         destination: QEngWin *
 *   wf          value: address of four doubles      destination: QEngFWin *
 *   #i, #b      values: int addresses to the null   destinations: int *count, int **array
 *   #f          values: double addresses            destinations: int *count, double **array
 *   #s          values: text addresses              destinations: int *count, char ***array
 *                                                   (n copies, then null)
 *   #v          values: any words                   destinations: int *count, void ***array
 *                                                   (n words, then null)
 * No code makes a flag: the entry's presence is its meaning. A "#" code takes every
 * remaining value of the entry, so it comes last. Other letters are skipped and take no
 * destination; so are "#" and "p" followed by a letter that makes no code with them.
 * Copies and arrays are engine memory (qeng_internal_malloc) owned by the caller of
 * QEngParseArgs, freed with qeng_internal_free (each copied text of a "#s" array too).
 *
 * The variadic functions read every argument as a QEngWord: pass pointers as they are (or
 * cast to QEngWord), never a plain int, and end the list with QENG_ARGV_END. The vector
 * functions cannot know the size of the caller's array: it must hold what is written. */
#ifndef QENG_ARGV_H
#define QENG_ARGV_H

#include "imgforge_api.h"
#include "qeng_layout.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The word that ends an argument vector and every variadic list of these functions. */
#define QENG_ARGV_END ((QEngWord)1)

/* Copies the words that follow, up to and including QENG_ARGV_END, into argv from its
 * start.
 *   argv  out  room for every word given
 * Returns 1; 0 when argv is null (nothing is read). */
IMGFORGE_API int QEngBuildArgs(QEngArgv argv, ...);

/* Copies the words that follow, up to and including QENG_ARGV_END, over argv's end word,
 * so the vector keeps one end.
 *   argv  in/out  a vector with room behind its end for every word given
 * Returns 1; 0 when argv is null. */
IMGFORGE_API int QEngAppendArgs(QEngArgv argv, ...);

/* Removes in place every entry whose name equals one of the specifier texts that follow
 * (compared without regard to case), with its values and null words, and ends the vector
 * behind the last kept word. The texts are ended by QENG_ARGV_END; a null text is skipped.
 * Returns 1; 0 when argv is null or memory runs out (the vector is then unchanged). */
IMGFORGE_API int QEngRemoveArgs(QEngArgv argv, ...);

/* Binds the vector's entries to the caller's variables. After argv come groups, ended by
 * QENG_ARGV_END: a specifier text, a present-flag address (int *, may be null), then the
 * destinations its codes take (see above). For each group the first entry whose name
 * equals the whole specifier (without regard to case) is bound: the flag gets 1 and each
 * code stores its value; the entry may carry more values than the codes take. An absent
 * entry sets the flag to 0 and leaves its destinations untouched. A null destination is
 * skipped (for "#" codes the count is still stored and no array is made).
 *   argv  in  the vector; not changed
 * Returns
 *   1   every group was handled;
 *   0   a malformed specifier (null, no ':', a "#", "p" or "w" code as the last
 *       character, "w" followed by a letter other than i or f), a "#i", "#b" or "#f" entry
 *       without values (count 0 and a null array are stored first), or memory ran out
 *       (a failed "s" copy stores null and binding goes on; a failed list stores count 0
 *       and a null array); binding stops at a malformed specifier or a failed list;
 *   -1  a malformed vector: argv is null, a value is missing where a code needs one (a
 *       null or the end word, also after a "#" code), or a "#" list runs into the end
 *       word (its count is stored with a null array).
 * Destinations of groups before the stop keep what was stored; later ones are untouched. */
IMGFORGE_API int QEngParseArgs(QEngArgv argv, ...);

#ifdef __cplusplus
}
#endif

#endif
