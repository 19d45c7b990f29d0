/* The lossy tokenizer: turns the tokens of a section into symbol classes whose members
 * may differ slightly from their representative. Tokens are matched at once against the
 * classes of nearby sizes; JbtTokFinal clusters the classes before giving them out, and
 * the classes that stay (symbols already written) are handed back with JbtTokResume.
 *
 * Calling order: JbtTokInit; JbtTokAddToken per token; JbtTokFinal (or JbtTokPartial,
 * without clustering); JbtTokResume with what is to stay; JbtTokFreeOutput or
 * JbtTokFreeOutClass on what was given out and not handed back; JbtTokClose.
 *
 * Results: 0; 10003 for a broken invariant (named per function); 1 (reported) when memory
 * runs out; the codes of the pools, lists and images unchanged. */
#ifndef JBT_TOK_H
#define JBT_TOK_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_adt.h"
#include "jbt_image.h"
#include "jbt_state.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JbtTokTokenizer JbtTokTokenizer;
typedef struct JbtTokClassTable JbtTokClassTable;

/* Called by JbtTokFinal after the fixed clustering passes in place of the repeated ones;
 * its result is JbtTokFinal's. */
typedef JbtResult (*JbtTokClusterFn)(JbtTokClassTable *table, JbtTokTokenizer *tokenizer,
                                     void *userData);

/* Option flags. */
#define JBT_TOK_COPY 0x1u         /* the caller keeps its token pixel words */
#define JBT_TOK_VOTES 0x2u        /* output classes carry their vote images */
#define JBT_TOK_POSITIONS 0x8u    /* member entries are JbtTokOutMember records */
#define JBT_TOK_RECENTRE 0x10u    /* re-centre members on their representatives at output */
#define JBT_TOK_ALT_DILATE 0x20u  /* cross dilation; codes 10, 20, 14 as one, two, square */

/* The caller's options (the document encoder's defaults in brackets). */
typedef struct JbtMatchOptions {
    float matchThreshold;       /* 0.97: share of the outline that must fit */
    int32_t clusterLimit;       /* 3: most stray pixels allowed in a 3 x 3 window */
    int32_t widthReach;         /* 1 */
    int32_t heightReach;        /* 1 */
    int32_t closeCount;         /* 10000: members that close a class; 0 or less: never */
    int32_t freezeCount;        /* 10000: votes that freeze a class */
    int32_t voteStartCount;     /* 10: members from which votes are counted */
    int32_t voteOutputMin;      /* 0: members for a vote image at output (JBT_TOK_VOTES) */
    int32_t searchLastIndex;    /* 8: last offset tried, 0-24 */
    int32_t budgetOffset;       /* 3 */
    int32_t budgetKnee;         /* 6 */
    int32_t losslessSizeLimit;  /* 6: the document encoder's, not read here */
    float budgetSlope;          /* 2.0 */
    int32_t dilationCode;       /* 1: dilation steps */
    int32_t reserved;           /* not read */
    uint32_t flags;             /* JBT_TOK_* (the document encoder passes 24) */
    JbtState *state;
    JbtTokClusterFn finalCluster;  /* or null */
    void *finalClusterData;
} JbtMatchOptions;

/* A token handed in. */
typedef struct JbtTokInput {
    uint16_t width;
    uint16_t height;
    uint32_t *pixels;      /* 1-bit rows, first pixel in the most significant bit, from the
                              state's allocator; taken over unless JBT_TOK_COPY */
    uint16_t wordsPerRow;
    int32_t data;          /* the caller's identification of the token */
} JbtTokInput;

/* A member entry with JBT_TOK_POSITIONS: the member's pixel (x, y) lies on the
 * representative's pixel (x + dx, y + dy). */
typedef struct JbtTokOutMember {
    int16_t dx;
    int16_t dy;
    int32_t data;
} JbtTokOutMember;

/* One class given out; its first five fields are laid out as a JbtTokInput. */
typedef struct JbtTokOutClass {
    uint16_t width;
    uint16_t height;
    uint32_t *pixels;      /* tight representative: first and last rows and columns black */
    uint16_t wordsPerRow;
    int32_t zero;
    uint8_t eightBit;      /* 1: 8-bit counters or no vote image; 0: 16-bit */
    int32_t voteCount;     /* set with a vote image */
    JbtImage *votes;       /* in the representative's coordinates, or null */
    JbtAdtList *members;   /* data words (as pointers) or JbtTokOutMember records */
    int32_t tag;           /* the caller's; kept when handed back */
} JbtTokOutClass;

/* Creates a tokenizer over options (copied; options->state is used throughout).
 * 10003 for null arguments, a missing state, a search last index outside 0-24, or pools
 * too small for the records; 1 (reported) when the record cannot be had. */
IMGFORGE_API JbtResult JbtTokInit(const JbtMatchOptions *options, JbtTokTokenizer **out);

/* Takes a token in: it joins a class or founds one. The pixel words are taken over
 * (outside copy mode) whatever the result. 10003 for a token without black pixels. */
IMGFORGE_API JbtResult JbtTokAddToken(JbtTokTokenizer *tok, JbtTokInput *input);

/* Stores the number of classes in *count. */
IMGFORGE_API JbtResult JbtTokClassCount(JbtTokTokenizer *tok, int32_t *count);

/* Gives out every class (height, then width ascending) as a new list of JbtTokOutClass
 * in *list, without / after clustering. The tokenizer stays usable. On failure the
 * classes not yet given out stay in the tokenizer. */
IMGFORGE_API JbtResult JbtTokPartial(JbtTokTokenizer *tok, JbtAdtList **list);
IMGFORGE_API JbtResult JbtTokFinal(JbtTokTokenizer *tok, JbtAdtList **list);

/* Takes back the classes of list (not null) as old classes, fixed and closed, and frees
 * the list with its member entries. The list is the tokenizer's from the call on: on
 * failure the classes not taken back are freed with it. */
IMGFORGE_API JbtResult JbtTokResume(JbtTokTokenizer *tok, JbtAdtList *list);

/* Frees an output class: pixels, vote image, member entries (with JBT_TOK_POSITIONS),
 * member list, record. 10003 for a null class, missing pixels or member list, or a null
 * member entry. */
IMGFORGE_API JbtResult JbtTokFreeOutClass(JbtTokTokenizer *tok, JbtTokOutClass *cls);

/* Frees every class of list as above (member entries only when freeMembers is set), then
 * the list. */
IMGFORGE_API JbtResult JbtTokFreeOutput(JbtTokTokenizer *tok, JbtAdtList *list,
                                        uint8_t freeMembers);

/* Frees the tokenizer with every class it holds. Null is accepted. */
IMGFORGE_API void JbtTokClose(JbtTokTokenizer *tok);

#ifdef __cplusplus
}
#endif

#endif /* JBT_TOK_H */
