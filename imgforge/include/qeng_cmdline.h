/* Command lines into argument vectors.
 *
 * Words such as "-quality 80 -sample 2 1" become an operation's argument vector
 * (qeng_argv.h), the options' values being read as the argument specifiers of the
 * operation's descriptor (qeng_desc.h) say; in the same pass the caller's own options are
 * bound to the caller's variables, given as specifier groups as for QEngParseArgs. An option
 * is '-' and a name without ':'; the name may be any prefix of a specifier's name that no
 * other specifier shares (ASCII case ignored). The descriptor's option of exactly that name
 * wins; else its one option the name starts; a caller option is taken when its name is
 * exactly the word's, else when it is the only option of both kinds that the name starts.
 * An option matched on both sides must have the same codes (case ignored), and binds the
 * same words into the vector and the caller's variables. A first word that is not '-' and a
 * letter is the value of the descriptor's first specifier (or of the first caller group).
 *
 * Values, by code:
 *   i       one word read by "%d"          f   one word read by "%lf"
 *   b       one word: T or t is 1, F or f is 0, else "%d", non-zero is 1
 *   s       one word as it is              wi, wf  four words by "%d", "%lf"
 *   #i      words while they read by "%d"  #b  while they start with T, t, F, f or read by "%d"
 *   #f      operation options: while a word reads by "%lf" and is not '-' followed by other
 *           than a digit or '.'; caller options: while it reads by "%lf" and does not start
 *           with "inf" or "-inf" (case ignored)
 *   #s      words up to one starting with '-'
 * Codes "h", "v", "#v" and the "p" forms cannot be given as words: an option that has one
 * fails the parse (a word would become a pointer).
 *
 * The vector gets, per descriptor option, a copy of the specifier text, one value word per
 * value (the address of an int, a double, a text, four ints or four doubles), after a "#"
 * code's values a null, and a null ending the entry. Caller destinations take values as
 * QEngParseArgs stores them: "s" a new text; "#" codes a count and a new array ("#s": the
 * texts and a null). Every block made (the vector's values and what is bound to the
 * caller's variables) is kept in one owned-block list (QFBlockList, qflow.h), newest first,
 * which the caller frees once with QFBlockListFree when neither is used any more.
 *
 * Messages, through QEngError, with the word's position from 1:
 *   "Command item <%d> - Argument unknown <%s>\n"                 nothing matched the word
 *   "Command item <%d> - Argument error or ambiguous name <%s>\n" no match was unique
 *   "Command Item <%d> - Argument <%s> missing value\n"           a value is missing, or a
 *                                                                 single value does not read
 * Every other failure is silent. */
#ifndef QENG_CMDLINE_H
#define QENG_CMDLINE_H

#include "imgforge_api.h"
#include "qeng_desc.h"
#include "qeng_types.h"
#include "qflow.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parses argc words into an argument vector and the caller's variables.
 *   argc, words  in      the words; not kept (every value is copied)
 *   desc         in      the operation's descriptor, or null (caller options only)
 *   argv         out     emptied first, then filled; null when no vector is wanted. The
 *                        vector functions cannot know its size: it must hold every entry
 *   values       in/out  a list of blocks of earlier calls, or null; receives the list
 *                        with this call's blocks in front. May be null: the blocks are
 *                        then freed before the call returns (no value stays usable)
 *   ...                  caller groups as QEngParseArgs reads them: a specifier text, a
 *                        present-flag address (int *, may be null; 0 is stored first, 1
 *                        when the option is given), the destinations of its codes; ended
 *                        by QENG_ARGV_END. Every argument is read as a QEngWord
 * Returns 1 when every word was understood. 0 otherwise: an unknown, ambiguous or
 * value-less option (with its message), a bad value word, a caller group without ':',
 * codes that differ between the descriptor and the caller, a code that cannot be given
 * as words, a caller "#i", "#b" or "#f" option without values ("#s" without values
 * stores count 0 and leaves the array destination as it was), a negative argc or a null
 * word, or no memory. On 0 the whole list (the blocks of earlier calls too) is freed and
 * *values is null, the vector is empty, and the caller's text and array destinations that
 * this call had set are null again. */
IMGFORGE_API int QEngCmdLnToArgv(int argc, char **words, const QEngFuncDesc *desc,
                                 QEngArgv argv, QFBlockList **values, ...);

/* QEngCmdLnToArgv over the words of a text. The text is expanded (QEngExpandString,
 * qeng_env.h: references replaced, "\" read as "/") and split at blanks, tabs and line
 * ends; a stretch between two double quotes or two single quotes belongs to one word,
 * blanks and all, without the quotes; a quote that has no partner is dropped.
 *   text  in  the command line; desc is required; the rest as QEngCmdLnToArgv
 * Returns the parse's result; 0 before anything is parsed (vector, list and variables as
 * they were) for a null descriptor, a text that expands to nothing or to more than 1024
 * words, or no memory. */
IMGFORGE_API int QEngStrToArgv(const char *text, const QEngFuncDesc *desc, QEngArgv argv,
                               QFBlockList **values, ...);

#ifdef __cplusplus
}
#endif

#endif
