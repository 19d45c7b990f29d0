/* The engine's text data format (".dot" files, header texts) and keyed data sets.
 *
 * A text holds items "<name>", sections "[name]", keys "name:" and values: bare text to
 * the end of the line, quoted strings "...", brace blocks {...} and binary data as
 * "<<<<Base64Data:...>>>>". Between tokens white space is skipped and '#' starts a comment
 * to the end of the line; carriage returns are dropped everywhere.
 *
 * Quoted strings: the first characters, up to 31, until a colon or double quote, are the
 * head and are taken literally, except that a backslash and a double quote followed by
 * anything but a blank, tab, line end or the end of input is an escaped quote. After the
 * head a backslash makes the next character part of the string (so "\\" is a backslash and
 * "\"" a quote) and an unescaped quote ends the string. The writer follows the same rules,
 * so every string comes back as it was written, except those it reports it cannot write.
 *
 * A data set is a chain of sibling nodes; items hold sections, sections hold keys, keys
 * hold their values in order; the kind of the first node says what the top level holds.
 * All nodes and texts are engine memory (qeng_memory.h). Names match when their lengths
 * are equal and their texts equal without regard to ASCII case; a null name skips its
 * level. */
#ifndef QENG_TEXTDATA_H
#define QENG_TEXTDATA_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Token kinds of QEngReadUserCM (the ASCII codes of the letters). */
#define QENG_UCM_END 'e'      /* end of input, no token */
#define QENG_UCM_ERROR 'E'    /* see QEngReadUserCM */
#define QENG_UCM_SECTION 'n'  /* [name] */
#define QENG_UCM_ITEM 'x'     /* <name> */
#define QENG_UCM_KEY 'l'      /* word: */
#define QENG_UCM_ASSIGN 'a'   /* word= */
#define QENG_UCM_VALUE 'p'    /* bare word to the line end, or a whole brace block */
#define QENG_UCM_STRING 's'   /* quoted string */
#define QENG_UCM_DATA 'd'     /* base64 block */

/* Node kinds. */
#define QENG_UCM_KIND_ITEM 0
#define QENG_UCM_KIND_SECTION 1
#define QENG_UCM_KIND_KEY 2
#define QENG_UCM_KIND_VALUE 3
#define QENG_UCM_KIND_STRING 4
#define QENG_UCM_KIND_DATA 5

typedef struct QEngUserCMData QEngUserCMData;
struct QEngUserCMData {
    char *text;              /* owned; length bytes and a NUL (data may hold NULs) */
    int length;
    int kind;                /* QENG_UCM_KIND_* */
    QEngUserCMData *child;   /* first child, or null */
    QEngUserCMData *next;    /* next sibling, or null */
};

/* Reads the next token from in and writes its text to out: a name without its brackets,
 * a key or word without its ':' or '=', a value (a brace block with both braces), a
 * string's characters, or the decoded bytes of a data block.
 * Returns the token kind (QENG_UCM_*). QENG_UCM_ERROR when out refused a byte, the input
 * ended inside a brace block or right after it, a data block ended inside a group of four,
 * a token passed 16 MiB (message QE-04), or in or out is null. */
IMGFORGE_API int QEngReadUserCM(QEngIO *in, QEngIO *out);

/* The earlier token reader kept for old files: strings may be quoted with '"' or '\''
 * (the same quote ends them, a backslash escapes it; no head, no data blocks), there are
 * no brace blocks, '=' is an ordinary character, and a bare word ends only at ':', a line
 * end or the end of input. Results as QEngReadUserCM (never QENG_UCM_DATA or _ASSIGN). */
IMGFORGE_API int QEngReadOldUserCM(QEngIO *in, QEngIO *out);

/* Reads a text into a data set.
 *   in      in      the text
 *   set     in/out  null or an existing set to merge into; receives the set
 *   header  in      not 0: the first token must be an item or section named "ID"
 * Items and sections of a name already present become current again; keys and values are
 * always new nodes. A new item makes no section or key current, a new section no key.
 * An item "End" in a set of items, or a section "End" in a set of sections, ends the read
 * (the node stays). Words ended by '=' make no node and are dropped.
 * Returns 1 when read to the end or to an End mark; 0 on a token error, a header that does
 * not start with "ID", or a null in or set (the set, including what was passed in, is
 * freed and *set is null); -1 when a node had no valid place or memory ran out (*set holds
 * what was read so far). */
IMGFORGE_API int QEngReadUserCMData(QEngIO *in, QEngUserCMData **set, int header);

/* Writes the chain and, depth first, each node's children: "<item>" and "[section]" on
 * lines of their own (a blank line before each that is not the first of its chain),
 * "key: ", values each ended by a line end. Keys and bare values get a backslash before
 * characters that would end or change them. An item or section "End" of the root's kind is
 * written without its line end and ends the writing.
 * Returns 1 when all was written; -1 when a write failed, or when a string could not be
 * written so that it reads back (a carriage return anywhere, a quote within the first 31
 * characters before any colon that is followed by a blank or ends the text, or a text that
 * begins "<<<<Base64Data:"; the rest is still written); 0 for a null stream. */
IMGFORGE_API int QEngWriteUserCMData(QEngUserCMData *set, QEngIO *out);

/* Finds or adds item and section, and always adds a new key (each name may be null).
 * Items are looked up and added at the top level, which must hold items; sections among
 * the item's children, or at the top level (which must then hold sections); the key under
 * the section, or at the top level (which must then hold keys). Where a node has no valid
 * place nothing is added.
 *   last  out, optional: the deepest node made or found; null when none
 * Returns the set's root (the new node when the set was empty). */
IMGFORGE_API QEngUserCMData *QEngMergeUserCMData(QEngUserCMData *set, const char *item,
                                                 const char *section, const char *key,
                                                 QEngUserCMData **last);

/* The key_index-th key named key in the section_index-th section named section of the
 * item_index-th item named item; a null name skips its level (section and key are then
 * looked up one level higher). A match of the wrong kind, a negative index, no names at
 * all, or a set whose root is a value give null. Borrowed from the set. */
IMGFORGE_API QEngUserCMData *QEngIndexedGetUserCMData(QEngUserCMData *set, const char *item,
                                                      int item_index, const char *section,
                                                      int section_index, const char *key,
                                                      int key_index);

/* QEngIndexedGetUserCMData with all indexes 0. */
IMGFORGE_API QEngUserCMData *QEngGetUserCMData(QEngUserCMData *set, const char *item,
                                               const char *section, const char *key);

/* The text of the first child of the node found (a key's first value), or null. Owned by
 * the set. */
IMGFORGE_API const char *QEngGetParam(QEngUserCMData *set, const char *item,
                                      const char *section, const char *key);

/* When the first child of the node found is a data node: *data its bytes (owned by the
 * set), *length their count, and 1. Otherwise null and 0 are stored and 0 returned.
 * data and length may each be null. */
IMGFORGE_API int QEngGetData(QEngUserCMData *set, const char *item, const char *section,
                             const char *key, const unsigned char **data, int *length);

/* The number of children of the node found (0 when none or not found) and, in *list, a new
 * null-ended list of copies of their texts, owned by the caller (QEngFreeUserCMList); the
 * list is empty when there are none. When memory runs out 0 and a null list. */
IMGFORGE_API int QEngGetUserCMList(QEngUserCMData *set, const char *item, const char *section,
                                   const char *key, char ***list);

/* Frees the texts and the list of *list and stores null. Null accepted. */
IMGFORGE_API void QEngFreeUserCMList(char ***list);

/* Builds "<item>\n" "[section]\n" "key: " (each when given) and the length value bytes
 * (length < 0: up to the first NUL), and reads that text into the set: the value is parsed
 * as tokens (a word, a string, a data block, several values). Unlike QEngReadUserCMData,
 * a value that fails to parse never frees the set; what was read stays.
 * Returns the set's root (possibly new). */
IMGFORGE_API QEngUserCMData *QEngSetParam(QEngUserCMData *set, const char *item,
                                          const char *section, const char *key,
                                          const char *value, int length);

/* Makes the path with QEngMergeUserCMData and gives the new key one child: a string node
 * holding a copy of text. Nothing is done without a key (the values of a section would be
 * lost), for a null text, or when memory runs out. Returns the set's root. */
IMGFORGE_API QEngUserCMData *QEngSetString(QEngUserCMData *set, const char *item,
                                           const char *section, const char *key,
                                           const char *text);

/* As QEngSetString with a data node holding a copy of length bytes and a NUL. */
IMGFORGE_API QEngUserCMData *QEngSetData(QEngUserCMData *set, const char *item,
                                         const char *section, const char *key,
                                         const void *data, int length);

/* Removes the deepest node the path finds, with its children. Returns the root, which
 * changes when the first top-level node was removed (null when the set is then empty). */
IMGFORGE_API QEngUserCMData *QEngDeleteUserCMData(QEngUserCMData *set, const char *item,
                                                  const char *section, const char *key);

/* Removes the first child named key of the node found for item and section (the top level
 * when both are null), with its children. Returns the root, as QEngDeleteUserCMData. */
IMGFORGE_API QEngUserCMData *QEngDeleteParam(QEngUserCMData *set, const char *item,
                                             const char *section, const char *key);

/* A deep copy of the node, its children and all its following siblings, owned by the
 * caller; null for null or when memory runs out (nothing half-made is left). */
IMGFORGE_API QEngUserCMData *QEngUserCMDupData(const QEngUserCMData *set);

/* Frees the node, its children and all following siblings. 1; 0 for null. */
IMGFORGE_API int QEngFreeUserCMData(QEngUserCMData *set);

#ifdef __cplusplus
}
#endif

#endif
