/* Segmentation tags: the process-wide tag definitions, the tag sets of image headers, and
 * the writers of the header sections that carry tags.
 *
 * A tag word is 32 bits in which the families in force lie side by side from bit 0, in
 * definition order, each a field of its width holding the tag's value (1 to 2^width - 1;
 * 0: no tag of that family). An Omega channel is an 8-bit extra part of an image; header
 * fields of section "OmegaSegmentation" say which bit run of which channel, holding which
 * value, carries which tags. Section "TagDefinitions" declares families ("Name.N: a b c"),
 * and section "QLBHints", field "dictionary", may carry a hints dictionary
 * (qeng_qlbdict.h) whose page indices stand for the values of a hint plane.
 *
 * Definitions come from "segmentation_tags.txt" found along QE_DATA_PATH, else from the
 * built-in text, or from a header's "TagDefinitions"; a family is 1 to 16 bits wide and all
 * together at most 32. Tag sets hold a counted reference to the definitions they were
 * built over, so a set stays valid when a later header replaces the definitions in force;
 * the definitions are replaced under a lock and may be read from several threads.
 *
 * Problems are printed through QEngError (qeng_messages.h); no operation state is touched.
 * Names, expressions and keys are cut to 127 characters, words and tokens to 255, numbers
 * past 32 bits saturate. All records and texts are engine memory (qeng_memory.h). */
#ifndef QENG_TAGS_H
#define QENG_TAGS_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QENG_TAG_CHANNELS 10    /* Omega channels 0 to 9 */
#define QENG_TAG_MAX_TERMS 10   /* names of one mapping line that are resolved */
#define QENG_TAG_TEXT_MAX 127   /* names, expressions, keys */
#define QENG_TAG_WORD_MAX 255   /* tokens and value words */
#define QENG_TAG_MAX_NBITS 16   /* widest family */

typedef struct QEngTag {
    uint32_t valueBits;     /* value << family offset */
    char *description;      /* owned, or null */
    uint32_t placedMask;    /* the family's placed mask */
    char *name;             /* owned */
    const char *familyName; /* the family's */
    int hash;               /* QEngTagNameHash(name) */
    int value;              /* 1 to 2^nbits - 1 */
} QEngTag;

typedef struct QEngTagTerm {
    uint32_t valueBits;  /* 0: the family alone */
    uint32_t placedMask;
} QEngTagTerm;

typedef struct QEngTagMapping QEngTagMapping;
struct QEngTagMapping {
    int mapValue;                            /* the table entry of matching bytes */
    char expression[QENG_TAG_TEXT_MAX + 1];  /* the line's expression, cut */
    int defaultValue;                        /* first record only: value of untaken bytes */
    QEngTagTerm terms[QENG_TAG_MAX_TERMS];
    int termCount;
    QEngTagMapping *next;
};

typedef struct QEngTagFamily QEngTagFamily;
struct QEngTagFamily {
    char *name;               /* owned */
    int tagCount;             /* 2^nbits - 1 after bit assignment */
    QEngTag *tags;            /* owned, room for 2^nbits */
    QEngTagFamily *next;
    int hash;
    int offset;               /* first bit of the family's field */
    int nbits;
    uint32_t valueMask;       /* 2^nbits - 1 */
    uint32_t placedMask;      /* valueMask << offset */
    QEngTagMapping *mappings; /* first family only: the definitions' mapping list, owned */
    QEngTagFamily *last;      /* first family only: the last family */
};

/* A tag set of one image header: per channel, tables indexed by the channel byte. A
 * channel is in use when its tagWords table exists. */
typedef struct QEngHeaderTags QEngHeaderTags;
struct QEngHeaderTags {
    QEngHeaderTags *(*copy)(const QEngHeaderTags *self); /* QEngCopyHeaderTags */
    intptr_t reserved;
    void (*free)(QEngHeaderTags *self);                  /* QEngFreeHeaderTagsMethod */
    QEngTagMapping *mappings;  /* the list that filled the mapping tables, or null */
    int ownsMappings;          /* 1: the list was parsed for this set and is freed with it */
    char **ownedStrings;       /* descriptions that fields gave, owned, ownedCount of them */
    int ownedCount;
    int highestChannel;        /* largest channel a field named, 0 when none */
    uint32_t *tagWords[QENG_TAG_CHANNELS];      /* 256 each, owned, or null */
    uint32_t usedBits[QENG_TAG_CHANNELS];       /* bit runs the channel's fields claim */
    int *mappingTable[QENG_TAG_CHANNELS];       /* 256 each, owned, or null */
    const char **descriptions[QENG_TAG_CHANNELS]; /* 256 each (array owned, texts not) */
    void *definitions;         /* counted reference to the definitions used; private */
};

typedef struct QEngTagDescription {
    uint32_t valueBits;
    const char *description; /* the definitions', or null */
    uint32_t placedMask;
    int shift;               /* lowest set bit of placedMask, 0 when none */
} QEngTagDescription;

/* ---- Definitions -------------------------------------------------------------------- */

/* The definitions in force; when there are none, reads the tag-definition file (name, or
 * "segmentation_tags.txt", found with QEngFindFile along QE_DATA_PATH; the built-in text
 * when none is found), assigns bits and installs them. Null when a file was found but
 * could not be opened, or its definitions were refused (a width outside 1 to 16, more than
 * 32 bits in all; message printed). Borrowed: valid until the definitions are replaced. */
IMGFORGE_API QEngTagFamily *QEngLoadDefaultTagDefs(const char *name);

/* The definitions in force (first family), borrowed; null when none. */
IMGFORGE_API QEngTagFamily *QEngExportTagDefinitions(void);

/* Installs defs (taking it over; a list of engine records with its bits assigned) in place
 * of the definitions in force, which are released unless they are defs. Returns defs. */
IMGFORGE_API QEngTagFamily *QEngSetTagDefs(QEngTagFamily *defs);

/* Releases the definitions in force (sets still holding them keep them until freed). */
IMGFORGE_API void QEngReleaseTagDefinitions(void);

/* The built-in tag-definition text (static). */
IMGFORGE_API const char *__QEngGetSegmentationTagsFile_segmentation_tags(void);

/* Whether header fields with value 0 are allowed: 0. */
IMGFORGE_API int QEngOmegaAllowZeroTag(void);

/* Reads a tag-definition text into a new family list with bits assigned (Name.N families
 * in brackets, "nbits:" and "tag: name [description]" lines, a "<Mappings>" section of
 * "N: expression" lines). Null when the text is null, declares no family, its widths are
 * refused (message printed), or memory runs out. Free with QEngFreeTagDefinitions. */
IMGFORGE_API QEngTagFamily *QEngReadTagDefsText(const char *text);

/* Frees a family list that is not installed (names, tags, descriptions, mapping list). */
IMGFORGE_API void QEngFreeTagDefinitions(QEngTagFamily *defs);

/* ---- Names ---------------------------------------------------------------------------- */

/* The engine byte hash of name without whitespace and punctuation, letters upper-cased;
 * -1 for an empty (or null) name. */
IMGFORGE_API int QEngTagNameHash(const char *name);

/* Resolves "Family.Tag" (or "Family" alone: the family's placed mask with value bits 0; a
 * 1-bit family stands for its first tag) over the definitions in force. 1 when found, with
 * the outs (each optional) set; 0 with mask, bits 0 and a null description otherwise. */
IMGFORGE_API int QEngResolveTagName(const char *name, uint32_t *placedMask, uint32_t *valueBits,
                                    const char **description);

/* Resolves names joined by "+": bits and masks ORed, the first description kept. Any name
 * not found makes all of it nothing (0 returned, outs 0 and null). */
IMGFORGE_API int QEngResolveTagExpr(const char *expr, uint32_t *placedMask, uint32_t *valueBits,
                                    const char **description);

/* A new description of the expression (caller frees with qeng_internal_free); null only
 * when memory runs out. */
IMGFORGE_API QEngTagDescription *QEngTagNameToDescription(const char *expr);

/* Reads the next word of *text into word (size bytes; at most size - 1 characters are kept):
 * blanks are skipped; a word in double quotes runs to the next quote (quotes dropped), any
 * other to the next blank. *text moves past the word. 1 when a word was read, else 0. */
IMGFORGE_API int QEngNextTagWord(const char **text, char *word, size_t size);

/* ---- Tag sets --------------------------------------------------------------------------- */

/* The tag set of a header: the hints-based set when "QLBHints" "dictionary" yields one;
 * otherwise "TagDefinitions" (when present) replaces the definitions in force, the default
 * definitions are loaded when none are, and the set is built from "OmegaSegmentation"
 * with map (a mapping text of "N: expression" lines, "else" for the default, or null:
 * the definitions' mappings). Null when the header has no tags or memory runs out. Free
 * with QEngReleaseHeaderTags or the set's free method. */
IMGFORGE_API QEngHeaderTags *QEngGetHeaderTags(QEHdr *hdr, const char *map);

/* The hints-based set alone (channel 0 only, mapping entries by dictionary page); null when
 * the header has no dictionary, it yields no page, or memory runs out. */
IMGFORGE_API QEngHeaderTags *QEngLoadQLBHintsFromHdr(QEHdr *hdr, const char *map);

/* An independent deep copy; null for null or no memory. */
IMGFORGE_API QEngHeaderTags *QEngCopyHeaderTags(const QEngHeaderTags *tags);

/* Frees the set (null accepted). */
IMGFORGE_API void QEngReleaseHeaderTags(QEngHeaderTags *tags);
IMGFORGE_API void QEngFreeHeaderTagsMethod(QEngHeaderTags *tags);

/* Clears flags[0..n), sets flags[c] for each channel c < n in use, stores the lowest channel
 * in use (-1 when none) in *first; returns the number in use. Each pointer optional. */
IMGFORGE_API int QEngGetOmegaTagParts(const QEngHeaderTags *tags, int *flags, int n, int *first);

/* Without names or with n 0: the number of families of the set's definitions. Else copies
 * the first min(n, count) family names (caller frees with QEngReleaseTagFamily), clears the
 * rest of the n slots and returns the number copied. A null set clears and gives 0. */
IMGFORGE_API int QEngGetOmegaTagFamily(const QEngHeaderTags *tags, char **names, int n);

/* The same for the tag names of the family named exactly family, in value order. */
IMGFORGE_API int QEngGetOmegaTagNames(const QEngHeaderTags *tags, const char *family, char **names,
                                      int n);

/* Frees each non-null slot of names[0..n) and clears it. */
IMGFORGE_API void QEngReleaseTagFamily(char **names, int n);
IMGFORGE_API void QEngReleaseTagNames(char **names, int n);

/* 0, always. */
IMGFORGE_API int QEngGetOmegaTagMap(const QEngHeaderTags *tags, const char *family, const char *tag);

/* The channel tables of a new set from the header's "OmegaSegmentation" fields, over the
 * definitions in force; used by QEngGetHeaderTags. Exposed for tools. */
IMGFORGE_API QEngHeaderTags *QEngNewHeaderTags(QEHdr *hdr, const char *map);

/* ---- Keys and usage ----------------------------------------------------------------- */

/* Parses an "OmegaSegmentation" key ("ch2.bit5", "ch0..val7", "ch1.bit2-4.val5"). Returns 1
 * with the outs (each optional) set; 0 when the key is null or empty, has no dot, names a
 * channel above 9, or gives a width below 1 or a run past bit 7. */
IMGFORGE_API int QEngParseTagDescription(const char *key, int *channel, int *start, int *width,
                                         int *value);

/* The "OmegaSegmentation" key node whose value names family and tag exactly (the last
 * such), borrowed from the header; null when none. */
IMGFORGE_API QEngUserCMData *QEngOmegeGetHeaderTagUse(QEHdr *hdr, const char *family,
                                                      const char *tag);

/* Channel, start bit, width and value of the tag's field; all -1 when not found or the key
 * does not parse. */
IMGFORGE_API void QEngGetOmegaTagUsage(QEHdr *hdr, const char *family, const char *tag,
                                       int *channel, int *start, int *width, int *value);

/* keep = ~(((2^width - 1) << start)) & 0xFF and id = (value << start) & 0xFF of the tag's
 * field; both 0 when it is not found. */
IMGFORGE_API void QEngTagNameToMaskID(QEHdr *hdr, const char *family, const char *tag,
                                      unsigned char *keep, unsigned char *id);

/* Maps an expression to its mapping list: a new list (free with QEngFreeTagMappings);
 * null when memory runs out. */
IMGFORGE_API QEngTagMapping *QEngParseTagMap(const char *map);
IMGFORGE_API void QEngFreeTagMappings(QEngTagMapping *list);

/* One record, map value 0, expression "noop", default -1, no terms; free as above. */
IMGFORGE_API QEngTagMapping *QEngNoopTagMapping(void);

/* ---- Writing headers ------------------------------------------------------------------ */

/* Writes one "OmegaSegmentation" field: key "ch%d.bit%d" (width 1), "ch%d..val%d" (width 8)
 * or "ch%d.bit%d-%d.val%d"; value the expression, or "expr  \"desc\"" with a description.
 * Returns the header (new when hdr is null); null without writing when value is 0, negative
 * or above 2^width - 1, width below 1, start negative or start + width above 8, or channel
 * outside 0 to 9. */
IMGFORGE_API QEHdr *QEngSetHeaderTag(QEHdr *hdr, int channel, int start, int width, int value,
                                     const char *expr, const char *desc);

/* The field "ch%d.bit%d"; null without writing for a channel outside 0 to 9 or a bit
 * outside 0 to 7. */
IMGFORGE_API QEHdr *QEngSetHeaderBitTag(QEHdr *hdr, int channel, int bit, const char *expr,
                                        const char *desc);

/* QEngSetHeaderTag with start 0 and width 8. */
IMGFORGE_API QEHdr *QEngSetHeaderValueTag(QEHdr *hdr, int channel, int value, const char *expr,
                                          const char *desc);

/* Writes "TagDefinitions" field "family.nbits" with the names (null-ended) joined by
 * single blanks. Returns the header; null for a null family. */
IMGFORGE_API QEHdr *QEngSetHeaderTagDefs(QEHdr *hdr, const char *family, int nbits, ...);

/* Splits "Family.N: a b c" at the first colon after the first dot: *key (text before it),
 * *list (text after it, null when empty), both new texts; both null when there is no dot
 * or no colon after it. Returns 1 when split, else 0. */
IMGFORGE_API int QEngTagDef2Strs(const char *def, char **key, char **list);

/* Splits a definition into family (before the first dot), nbits (digits up to the colon)
 * and the tag names (blank- or tab-separated after the colon): *count receives their
 * number; names (optional, *count slots, found by a first call without it) receives new
 * copies. Returns 1; 0 when there is no dot (family null, nbits and count 0) or no colon
 * (nbits and count 0), or memory runs out. */
IMGFORGE_API int QEngTagDef2Parts(const char *def, char **family, int *nbits, char **names,
                                  int *count);

/* Places the family of def in the image: the highest channel in use (and an extra part)
 * with room for the width, at its lowest free start bit, else a new 8-bit extra part;
 * writes "TagDefinitions" and one field per tag (the first 2^N - 1 names) into the
 * structure's header text (rest), and stores the set made from it in *newTags (the given
 * set is not released). *added is 1 when a channel was added.
 * Returns the channel; -1 def lacks the dot, the colon or the list; -2 no names; -3 no
 * memory; -4 a width below 1 or above 8; -5 no room for another channel (ten channels or
 * 36 parts). */
IMGFORGE_API int QEngTotalAddOmegaFamily(const QEngHeaderTags *tags, QEngHeaderTags **newTags,
                                         QEngImageHeader *image, const char *def, int *added);

/* Writes the family at the given channel and start bit without looking for room. Returns
 * channel, or -1 to -4 as above (and -4 for a run that does not fit in the byte). */
IMGFORGE_API int QEngAddOmegaFamily(QEHdr **hdr, const char *def, int channel, int start);

/* -1, always: removing a family is not supported. */
IMGFORGE_API int QEngRmOmegaFamily(void *a, void *b, void *c, void *d);
IMGFORGE_API int QEngTotalRmOmegaFamily(void *a, void *b, void *c, void *d);

#ifdef __cplusplus
}
#endif

#endif
