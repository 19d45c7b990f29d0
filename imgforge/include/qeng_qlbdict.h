/* Hints dictionaries: the pages that say which segmentation tags each value of a hint plane
 * stands for, carried in an image header as section "QLBHints", field "dictionary".
 *
 * A dictionary is a doubly linked list of pages in ascending index, held by a pointer to
 * its first page (null: empty). Its text is the concatenation of its pages, each
 * "[index; tag tag(1,2) ...]": tags are separated by blanks, tabs or "+", and a tag may carry
 * a parenthesised, comma-separated list of integers. Names and numbers read from a text are
 * cut to 127 characters.
 *
 * Every record is engine memory (qeng_memory.h). A page is freed through its free method,
 * which also frees every page after it, so a page is unlinked (QEngRemoveQLBDictPage)
 * before it is freed alone. Texts returned are the caller's (qeng_internal_free). */
#ifndef QENG_QLBDICT_H
#define QENG_QLBDICT_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QLBDictValue QLBDictValue;
struct QLBDictValue {
    int32_t value;
    QLBDictValue *next;
};

typedef struct QLBDictTag QLBDictTag;
struct QLBDictTag {
    char *name;           /* owned; normally family, dot, tag name */
    QLBDictValue *values; /* owned, in text order */
    QLBDictTag *next;
};

typedef struct QLBDictPage QLBDictPage;
struct QLBDictPage {
    /* copy: this page and every page after it, linked in the same order, the first copy
     * without a previous page; null when memory runs out (nothing of it is kept).
     * free: this page's tags, every page after it, and the page. */
    QEngSmartObject head;
    int32_t index;        /* the hint-plane byte value the page stands for */
    QLBDictTag *tags;     /* owned, in text order */
    QLBDictPage *previous;
    QLBDictPage *next;
};

/* A dictionary: its first page. */
typedef QLBDictPage QLBDict;

/* One renumbering: a page's index before and after. */
typedef struct QLBDictMapEntry {
    int32_t oldIndex;
    int32_t newIndex;
} QLBDictMapEntry;

/* Query modes of QEngFindQLBDictPage. */
#define QLBDICT_MATCH_EXACT 0 /* same names, same number of values, every value present */
#define QLBDICT_MATCH_NAME 1  /* same names */
#define QLBDICT_MATCH_RANGE 2 /* same names; a page value within the query's first two */

/* Parses a dictionary text. Pages are read while the text holds them; any character other
 * than a blank, a tab or "[" between pages ends the parse, and so does the end of the text
 * inside a page's head (before ";"). A page whose index was read before gets the new tags
 * at its end; a page whose tag list has no closing "]" keeps no tags from it. The index is
 * the head's leading decimal digits (0 when there are none; past 2^31 - 1 it saturates).
 * Returns a new dictionary; null when the text is null, holds no page, or memory runs out
 * (nothing is kept). */
IMGFORGE_API QLBDict *QEngParseQLBDict(const char *text);

/* The page's text "[%d; name(v,v) name]"; null when the page is null, has no tags, has a
 * tag without a name, or memory runs out. */
IMGFORGE_API char *QEngCollapseQLBDictPage(const QLBDictPage *page);

/* The texts of every page with tags, in order ("" when none has); null for a null
 * dictionary, a text past 2^31 bytes, or no memory. */
IMGFORGE_API char *QEngCollapseQLBDict(const QLBDict *dict);

/* The number of pages (0 for null). */
IMGFORGE_API int QEngSizeOfQLBDict(const QLBDict *dict);

/* The first page with the index, borrowed; null when there is none. */
IMGFORGE_API QLBDictPage *QEngLookupQLBDictPage(QLBDict *dict, int index);

/* An index for a new page: the first gap from 1 upwards, or an empty page's index above 0
 * (it may be reused); never the index of a page with tags. 1 for an empty dictionary. */
IMGFORGE_API int QEngFindFreeQLBDictPage(const QLBDict *dict);

/* Links page in after every page whose index is lower or equal; the page must belong to
 * no dictionary. Returns the (possibly new) first page; a null page changes nothing. */
IMGFORGE_API QLBDict *QEngInsertQLBDictPage(QLBDict *dict, QLBDictPage *page);

/* Unlinks page, which must belong to dict, and clears its links. Returns the (possibly
 * new) first page; a null page changes nothing. */
IMGFORGE_API QLBDict *QEngRemoveQLBDictPage(QLBDict *dict, QLBDictPage *page);

/* The page's index; -1 for null. (The record's index field; on this platform it is not the
 * third 32-bit word, which lies inside the object head.) */
IMGFORGE_API int QEngGetIndexQLBDictPage(const QLBDictPage *page);

/* The first page in index order every query tag of which matches one of its tags
 * (QLBDICT_MATCH_*; any other mode matches every page; in exact mode only pages with as
 * many tags as the query are tried). In range mode a query tag with values matches a page
 * tag of its name holding a value between its first two (a single value must be met
 * exactly); without values it matches by name. Names match ignoring case. Borrowed; null
 * when nothing matches, the query yields no tag, or memory runs out. */
IMGFORGE_API QLBDictPage *QEngFindQLBDictPage(QLBDict *dict, int mode, const char *tags);

/* Mode 0: removes every tag of the page whose name equals (ignoring case) a tag name of the
 * text; mode 1: appends the text's tags with their values; other modes change nothing.
 * Returns 1; 0 for a null page, a text that yields no tag, or no memory (the page is then
 * unchanged). */
IMGFORGE_API int QEngModifyQLBDictPage(QLBDictPage *page, int mode, const char *tags);

/* Renumbers the pages in order: pages with tags become 1, 2, ..., pages without tags 0.
 * map (optional) receives one entry per page, QEngSizeOfQLBDict entries. Returns 1; 0 for
 * a null pointer. */
IMGFORGE_API int QEngCompactQLBDict(QLBDict **dict, QLBDictMapEntry *map);

/* Merges a copy of source into *target, the source's indices winning: each source page
 * replaces the target page of its index; a page identical (exact mode) to a remaining
 * target page maps to that page instead of being added; a page without tags maps to 0 and
 * only removes. map (optional) receives one entry per source page. source is not changed.
 * Returns 1; 0 for a null pointer or source, or when the copy fails (*target unchanged). */
IMGFORGE_API int QEngReplaceQLBDict(QLBDict **target, const QLBDict *source,
                                    QLBDictMapEntry *map);

/* As QEngReplaceQLBDict, the target's indices winning: a source page whose index the target
 * holds already takes a free index (QEngFindFreeQLBDictPage), replacing an empty target
 * page offered for reuse. */
IMGFORGE_API int QEngCombineQLBDict(QLBDict **target, const QLBDict *source,
                                    QLBDictMapEntry *map);

/* The pages' own methods, for callers that hold a page by its type. */
IMGFORGE_API QLBDictPage *QLBDictCopyPages(const QLBDictPage *page);
IMGFORGE_API void QLBDictFreePages(QLBDictPage *page);

#ifdef __cplusplus
}
#endif

#endif
