// The lossy tokenizer's records and the operations its families share: bitmaps and their
// dilations (cross.cpp), the match test (hauschex.cpp), classes and their votes
// (class.cpp, template.cpp, pick.cpp, miscalloc.cpp), the size grid (classtable.cpp) and
// the interface (tok.cpp).
//
// Pixel words are 32-bit, first pixel in the most significant bit, 1 black. Every token
// bitmap carries a blank margin on the left as wide as the dilation step count s, so that
// its dilation grows into its own columns.
#pragma once

#include <cstdint>

#include "../jbt_internal.h"
#include "jbt_tok.h"

namespace imgforge::jbt {

struct JbtTokBitmap {
    int32_t width;        // margin included
    int32_t height;
    int32_t wordsPerRow;
    uint32_t* words;
    int32_t black;
    int32_t edges;        // black pixels with a white 8-neighbour
};

// Rows start s rows above the source's; bits are inverted: 1 lies outside the dilation,
// padding included.
struct JbtTokDilation {
    int32_t width;
    int32_t height;
    int32_t wordsPerRow;
    uint32_t* words;
    int32_t black;        // before inversion
};

struct JbtTokToken {
    int32_t width;        // without the margin
    int32_t height;
    JbtTokBitmap* bitmap;
    JbtTokDilation* dilation;
    int16_t dx;           // offset in the class's coordinates
    int16_t dy;
    int32_t black;
    int32_t datum;
};

struct JbtTokVotes {
    JbtImage* image;      // type 1 (8-bit) or 8 (16-bit) counters, class coordinates
    int16_t box[4];       // smallest x, smallest y, largest x, largest y
    int32_t count;
    uint8_t eightBit;
};

enum : int32_t {
    class_closed = 1,
    class_frozen = 2,
    class_own_rep = 4,
    class_up_to_date = 8,
    class_tested = 16,
    class_old = 32,
    class_compared = 64,
    class_seen = 128,
};

struct JbtTokClass {
    JbtAdtList* members;  // of JbtTokToken
    JbtTokToken* rep;
    JbtTokVotes* votes;
    int32_t flags;
    int32_t tag;
};

}  // namespace imgforge::jbt

// The cells are pointers (a 32-bit word cell cannot hold one on this platform) in a sparse
// matrix: one large component would make a dense grid large and nearly empty. The cells
// that hold a list are also listed, and walks go through that list in row order.
struct JbtTokClassTable {
    JbtAdtSparseMatrix* cells;  // column = representative width, row = height
    int32_t count;
    int32_t (*used)[2];   // (column, row) of every cell that holds a list
    int32_t usedCount;
    int32_t usedCapacity;
    uint8_t usedSorted;   // used is in row order
};

struct JbtTokTokenizer {
    float matchThreshold;
    int32_t clusterLimit;
    int32_t widthReach;
    int32_t heightReach;
    int32_t closeCount;
    int32_t freezeCount;
    int32_t voteStartCount;
    int32_t voteOutputMin;
    int32_t searchLastIndex;
    int32_t budgetOffset;
    int32_t budgetKnee;
    int32_t losslessSizeLimit;
    float budgetSlope;
    int32_t steps;          // dilation steps
    int32_t dilationCode;
    uint32_t flags;
    JbtState* state;
    JbtTokClusterFn finalCluster;
    void* finalClusterData;
    JbtTokClassTable table;
    int32_t (*offsets)[2];  // neighbour (width, height) offsets
    int32_t offsetCount;
    int32_t medianCapacity;
    int32_t* median;
    int32_t histCapacity;
    int32_t* hist;
};

namespace imgforge::jbt {

using Tok = JbtTokTokenizer;
using Table = JbtTokClassTable;

// ---- Bit counts and dilation (cross.cpp) ----

// Set bits of a 16-bit value; built once, safe from any thread.
const uint8_t* bit_counts();
inline int32_t count_word(const uint8_t* bc, uint32_t w) { return bc[w & 0xFFFF] + bc[w >> 16]; }
int32_t count_words(const uint32_t* w, int64_t n);

// Three 8192-entry tables by diamond index: bit 0 output, bit 1 edge flag.
enum class DilateTable { separating, cross, square };
const uint8_t* dilate_table(DilateTable which);

void TableCrossDilate(const uint32_t* src, int32_t srcWordsPerRow, int32_t width, int32_t height,
                      int32_t* edges, uint32_t* dst, int32_t dstWordsPerRow, const uint8_t* table);
JbtResult JbtTokDilate(JbtTokBitmap* bm, Tok* tok, JbtTokDilation** out);

// 32 pixels of a row from column x on (any x; pixels outside the row are white).
inline uint32_t bits_at(const uint32_t* row, int32_t words, int64_t x) {
    if (x <= -32) return 0;
    int64_t w = x >> 5;  // floor
    int sh = static_cast<int>(x & 31);
    uint32_t hi = (w >= 0 && w < words) ? row[w] : 0;
    if (sh == 0) return hi;
    uint32_t lo = (w + 1 >= 0 && w + 1 < words) ? row[w + 1] : 0;
    return (hi << sh) | (lo >> (32 - sh));
}

// ---- Match test (hauschex.cpp) ----

extern const int8_t match_offsets[25][2];
int32_t tok_budget(const Tok* tok, int32_t edges);
bool JbtTokMatch(const JbtTokBitmap* a, const JbtTokDilation* da, const JbtTokBitmap* b,
                 const JbtTokDilation* db, int32_t* dx, int32_t* dy, const Tok* tok);
void JbtTokRealign(const JbtTokBitmap* a, const JbtTokDilation* da, const JbtTokBitmap* b,
                   const JbtTokDilation* db, int32_t* dx, int32_t* dy, const Tok* tok);
int32_t JbtTokCountOutside(const JbtTokDilation* d, const JbtTokBitmap* b, int32_t dx,
                           int32_t dy, int32_t budget, const Tok* tok);
int32_t JbtTokCountDiff(const Tok* tok, const JbtTokBitmap* a, const JbtTokBitmap* b,
                        int32_t dx, int32_t dy, int32_t budget);

// How the match test counts pixels: the popcount instruction or the 16-bit table, with the
// same results. The entry points above use pixel_count_unit(); the tok_* forms take the
// unit so that tests run both side by side.
enum class PixelCount { table, instruction };
PixelCount pixel_count_unit();
int32_t tok_count_outside(PixelCount unit, const JbtTokDilation* d, const JbtTokBitmap* b,
                          int32_t dx, int32_t dy, int32_t budget, const Tok* tok);
int32_t tok_count_diff(PixelCount unit, const JbtTokBitmap* a, const JbtTokBitmap* b,
                       int32_t dx, int32_t dy, int32_t budget);
bool tok_match(PixelCount unit, const JbtTokBitmap* a, const JbtTokDilation* da,
               const JbtTokBitmap* b, const JbtTokDilation* db, int32_t* dx, int32_t* dy,
               const Tok* tok);
void tok_realign(PixelCount unit, const JbtTokBitmap* a, const JbtTokBitmap* b, int32_t* dx,
                 int32_t* dy, const Tok* tok);

// ---- Records (miscalloc.cpp) ----

void JbtTokFreeBitmap(JbtTokBitmap* bm, Tok* tok);
void JbtTokFreeDilation(JbtTokDilation* d, Tok* tok);
void JbtTokFreeToken(JbtTokToken* t, Tok* tok);
void JbtTokFreeVotes(JbtTokVotes* v, Tok* tok);
void JbtTokDropOwnRep(JbtTokClass* c, Tok* tok);
void JbtTokFreeClass(JbtTokClass* c, Tok* tok);
// A token from pixel words (taken over or copied), shifted right by the step count,
// counted and dilated. On failure nothing is kept and, unless copy, the words are freed.
JbtResult tok_make_token(Tok* tok, uint16_t width, uint16_t height, uint32_t* words,
                         uint16_t wordsPerRow, int32_t datum, bool copy, JbtTokToken** out);
// A class's members, its votes and the class, as JbtTokClose frees them.
void tok_free_class_deep(JbtTokClass* c, Tok* tok);

// ---- Votes and templates (template.cpp, pick.cpp) ----

JbtResult JbtTokVotesNew(const JbtTokBitmap* bm, Tok* tok, JbtTokVotes** out);
JbtResult JbtTokVotesAdd(JbtTokClass* c, const JbtTokBitmap* bm, int32_t dx, int32_t dy, Tok* tok);
JbtResult JbtTokVotesRemove(JbtTokClass* c, const JbtTokBitmap* bm, int32_t dx, int32_t dy,
                            Tok* tok);
JbtResult JbtTokVotesMerge(JbtTokClass* x, JbtTokClass* y, int32_t dx, int32_t dy, Tok* tok);
JbtResult JbtTokVotesBuild(JbtTokClass* c, Tok* tok);
// Stores a new computed representative in *out, or null when none is to be had.
JbtResult JbtTokComputeRep(Tok* tok, JbtTokClass* c, bool force, JbtTokToken** out);

JbtResult tok_median(Tok* tok, const JbtAdtList* members, int32_t* median);
struct Level {
    int32_t level;
    int32_t deviation;
};
// The level whose count of positions at or above it lies nearest target; hist[v] for v
// from 0 to n counts the positions with v votes.
Level tok_threshold_level(const int32_t* hist, int32_t n, int32_t target);

// ---- Classes (class.cpp) ----

JbtResult JbtTokClassNew(JbtTokToken* t, JbtTokClass** out, Tok* tok);
JbtResult JbtTokClassAddMember(JbtTokClass* c, int32_t dx, int32_t dy, JbtTokToken* t, Tok* tok);
JbtResult JbtTokClassExpel(Table* table, JbtTokClass* c, JbtTokToken* m, bool* moved, Tok* tok);
JbtResult JbtTokClassUpdateRep(Tok* tok, JbtTokClass* c);
JbtResult JbtTokClassRealignMembers(JbtTokClass* c, Tok* tok);
JbtResult JbtTokClassCheckMembers(Table* table, JbtTokClass* c, Tok* tok);
JbtResult JbtTokClassClose(JbtTokClass* c, Tok* tok, Table* table, bool force);
JbtResult JbtTokClassMerge(JbtTokClass* y, JbtTokClass* x, Tok* tok, Table* table, int32_t dx,
                           int32_t dy, bool* merged);
JbtResult JbtTokClassTryMerge(Tok* tok, Table* table, JbtTokClass* x, JbtTokClass* y,
                              bool* merged);
JbtResult JbtTokClassTryAdd(Tok* tok, Table* table, JbtTokClass* c, JbtTokToken* t, bool* added);
// The match test's verdict (JbtTokMatch) for a member at (dx, dy) from a representative.
bool tok_passes(const Tok* tok, const JbtTokToken* rep, const JbtTokToken* m, int32_t dx, int32_t dy);

// ---- Class table (classtable.cpp) ----

JbtResult JbtTokTableFile(Table* table, JbtTokClass* c, Tok* tok);
JbtResult JbtTokTableTryToken(Tok* tok, Table* table, JbtTokToken* t, bool* added);
JbtResult JbtTokCluster(Tok* tok, Table* table);
JbtResult tok_build_offsets(Tok* tok);
// The list of cell (x, y), or null.
JbtAdtList* tok_cell(const Table* t, int32_t x, int32_t y);
// The cells holding lists, in row order (rows, then columns ascending).
const int32_t (*tok_used_cells(Table* t))[2];
// Frees every cell list (not the classes), the used list stays allocated but empty.
void tok_clear_cells(Table* t, Tok* tok, bool free_classes);
JbtResult tok_pass(Tok* tok, Table* table, int kind);
enum class Visit { update_rep, check_members, realign_members };
JbtResult tok_each_class(Tok* tok, Table* table, Visit what);

// The default options of the document encoder.
void tok_default_options(JbtMatchOptions* o, JbtState* st);

}  // namespace imgforge::jbt

namespace imgforge::jbt {
JbtResult tok_reserve_hist(Tok* tok, int64_t n);
}  // namespace imgforge::jbt
