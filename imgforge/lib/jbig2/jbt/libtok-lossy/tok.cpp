// The lossy tokenizer's interface (JbtTok*): tokens in, classes out, and the classes that
// stay handed back as old ones for the next section.
#include <cstring>
#include <vector>

#include "../libimage/image_internal.h"
#include "tok_internal.h"

namespace imgforge::jbt {

void tok_default_options(JbtMatchOptions* o, JbtState* st) {
    *o = JbtMatchOptions{};
    o->matchThreshold = 0.97f;
    o->clusterLimit = 3;
    o->widthReach = 1;
    o->heightReach = 1;
    o->closeCount = 10000;
    o->freezeCount = 10000;
    // A class keeps only a count and a box until its tenth member; the vote image is built then.
    o->voteStartCount = 10;
    o->voteOutputMin = 0;
    o->searchLastIndex = 8;
    o->budgetOffset = 3;
    o->budgetKnee = 6;
    o->losslessSizeLimit = 6;
    o->budgetSlope = 2.0f;
    o->dilationCode = 1;
    // JBT_TOK_COPY is not set, so by default JbtTokAddToken takes over the caller's pixel buffer.
    o->flags = JBT_TOK_POSITIONS | JBT_TOK_RECENTRE;
    o->state = st;
}

namespace {

JbtAdtList* cell(Table* t, int32_t x, int32_t y) { return tok_cell(t, x, y); }

// Visits classes in the order of the used-cell list. The next node is read after f returns, so f
// must not unlink the class it is given.
template <class F>
void each_cell_class(Table* t, F&& f) {
    const int32_t(*used)[2] = tok_used_cells(t);
    for (int32_t i = 0; i < t->usedCount; ++i)
        if (JbtAdtList* l = cell(t, used[i][0], used[i][1]))
            for (JbtAdtListNode* n = l->head; n; n = n->next) f(static_cast<JbtTokClass*>(n->data));
}

// Asked once when the output records are filled and again when the images are handed over; the
// member list must not change in between, or the two answers could differ.
bool wants_votes(const Tok* tok, const JbtTokClass* c) {
    return (tok->flags & JBT_TOK_VOTES) && c->members->count >= tok->voteOutputMin;
}

bool column_black(const JbtTokBitmap* bm, int32_t x) {
    for (int32_t y = 0; y < bm->height; ++y)
        if ((bm->words[int64_t{y} * bm->wordsPerRow + x / 32] >> (31 - x % 32)) & 1) return true;
    return false;
}
// Tests whole words, so it relies on the bits past the bitmap's width being clear, as
// tok_make_token leaves them.
bool row_black(const JbtTokBitmap* bm, int32_t y) {
    for (int32_t k = 0; k < bm->wordsPerRow; ++k)
        if (bm->words[int64_t{y} * bm->wordsPerRow + k]) return true;
    return false;
}

// Columns to trim from the representative's bitmap, or -1 when it is not the tight
// picture of a token with its margin.
int32_t trim_of(const Tok* tok, const JbtTokToken* rep) {
    const JbtTokBitmap* bm = rep->bitmap;
    const int32_t s = tok->steps;
    if (s < 0 || s >= 32 || !bm || !bm->words) return -1;
    if (rep->width != bm->width && rep->width != bm->width - s) return -1;
    if (rep->height != bm->height || bm->height < 1 || bm->width < 1) return -1;
    int32_t j = 0;
    while (j < bm->width && !column_black(bm, j)) ++j;
    // The first black column must be 0, for a picture without a margin, or exactly s. With s = 1,
    // a bitmap width of 21 and a representative width of 20, one column is trimmed.
    if ((j != 0 && j != s) || rep->width != bm->width - j) return -1;
    if (!column_black(bm, bm->width - 1) || !row_black(bm, 0) || !row_black(bm, bm->height - 1))
        return -1;
    if (int64_t{bm->wordsPerRow} * 32 < bm->width) return -1;
    return j;
}

void shift_left(JbtTokBitmap* bm, int32_t j) {
    // Without this return, the carry below would shift by 32, which is undefined.
    if (j == 0) return;
    for (int32_t y = 0; y < bm->height; ++y) {
        uint32_t* row = bm->words + int64_t{y} * bm->wordsPerRow;
        // Goes from left to right so that row[k + 1] is still unshifted when its top bits are
        // taken. wordsPerRow stays as it is, so a bitmap trimmed from 33 to 32 columns still has
        // two words per row.
        for (int32_t k = 0; k < bm->wordsPerRow; ++k)
            row[k] = (row[k] << j) | (k + 1 < bm->wordsPerRow ? row[k + 1] >> (32 - j) : 0);
    }
    bm->width -= j;
}

// entries tells what the list holds: allocated JbtTokOutMember records, or plain datum values
// stored in the pointers. The latter must not be passed to free.
void free_out_members(Tok* tok, JbtAdtList* members, bool entries) {
    if (!members) return;
    if (entries)
        for (JbtAdtListNode* n = members->head; n; n = n->next)
            if (n->data) tok->state->free(n->data);
    JbtAdt_liFree(members);
}

void free_out_class(Tok* tok, JbtTokOutClass* o, bool entries) {
    if (!o) return;
    if (o->pixels) tok->state->free(o->pixels);
    JbtImage_free(o->votes);
    free_out_members(tok, o->members, entries);
    tok->state->free(o);
}

// Turns the table's classes into output records and empties the table. The first pass does the
// work that can fail and leaves pixels and vote images with their classes; the second only
// transfers ownership and frees the classes.
JbtResult give_out(Tok* tok, JbtAdtList** out, bool final) {
    Table* t = &tok->table;
    // No cells means that no class was ever filed, and the caller gets an empty list.
    if (!t->cells) {
        if (t->count != 0) return JBT_ERR_ASSERT;
        return JbtAdt_liNew(out, tok->state);
    }
    JbtResult r = JBT_OK;
    // Clustering and realigning change classes and member offsets, so they must be finished before
    // any record is filled.
    if (final) r = JbtTokCluster(tok, t);
    if (r == JBT_OK && (tok->flags & JBT_TOK_RECENTRE))
        r = tok_each_class(tok, t, Visit::realign_members);
    if (r != JBT_OK) return r;

    JbtState* st = tok->state;
    JbtAdtList* list = nullptr;
    r = JbtAdt_liNew(&list, st);
    if (r != JBT_OK) return r;
    // During the first pass the records do not own pixels or votes yet, so freeing them takes
    // nothing from the classes.
    auto fail = [&](JbtResult code) {
        for (JbtAdtListNode* n = list->head; n; n = n->next)
            free_out_class(tok, static_cast<JbtTokOutClass*>(n->data),
                           (tok->flags & JBT_TOK_POSITIONS) != 0);
        JbtAdt_liFree(list);
        return code;
    };
    // First every record is made, so that a failure leaves the classes as they were.
    std::vector<JbtTokClass*> order;
    each_cell_class(t, [&](JbtTokClass* c) { order.push_back(c); });
    for (JbtTokClass* c : order) {
        if (!c->rep || !c->members) return fail(JBT_ERR_ASSERT);
        auto* o = static_cast<JbtTokOutClass*>(st->calloc(1, sizeof(JbtTokOutClass)));
        if (!o) return fail(report(st, JBT_ERR_NO_MEMORY));
        o->eightBit = 1;
        // Listed before it is filled, so that from here on fail() also releases a half-filled
        // record.
        r = JbtAdt_liAdd(list, o, nullptr);
        if (r != JBT_OK) {
            st->free(o);
            return fail(r);
        }
        if (wants_votes(tok, c)) {
            if (c->votes) {
                // A class below voteStartCount has a count but no image, so one is built for the
                // output.
                if (!c->votes->image && c->votes->count > 0) {
                    r = JbtTokVotesBuild(c, tok);
                    if (r != JBT_OK) return fail(r);
                }
                o->voteCount = c->votes->count;
            } else {
                // Only a class with a single member may lack a votes record; its count is then 1.
                if (c->members->count != 1) return fail(JBT_ERR_ASSERT);
                o->voteCount = 1;
            }
        }
        // Checked here so that the second pass can use trim_of without meeting -1.
        if (trim_of(tok, c->rep) < 0) return fail(JBT_ERR_ASSERT);
        o->width = static_cast<uint16_t>(c->rep->width);
        o->height = static_cast<uint16_t>(c->rep->height);
        o->tag = c->tag;
        r = JbtAdt_liNew(&o->members, st);
        if (r != JBT_OK) return fail(r);
        for (JbtAdtListNode* n = c->members->head; n; n = n->next) {
            auto* m = static_cast<JbtTokToken*>(n->data);
            // Without JBT_TOK_POSITIONS, the datum itself travels in the list's pointer and
            // nothing is allocated for it.
            void* entry = reinterpret_cast<void*>(static_cast<intptr_t>(m->datum));
            if (tok->flags & JBT_TOK_POSITIONS) {
                auto* e = static_cast<JbtTokOutMember*>(st->malloc(sizeof(JbtTokOutMember)));
                if (!e) return fail(report(st, JBT_ERR_NO_MEMORY));
                // Positions are given relative to the representative: a member at dx = 5 with the
                // representative at 2 is written as 3.
                e->dx = static_cast<int16_t>(m->dx - c->rep->dx);
                e->dy = static_cast<int16_t>(m->dy - c->rep->dy);
                e->data = m->datum;
                entry = e;
            }
            r = JbtAdt_liAdd(o->members, entry, nullptr);
            if (r != JBT_OK) {
                if (tok->flags & JBT_TOK_POSITIONS) st->free(entry);
                return fail(r);
            }
        }
    }
    // Last check before ownership moves: the walk must have met as many classes as the table
    // counts.
    if (static_cast<int32_t>(order.size()) != t->count) return fail(JBT_ERR_ASSERT);
    // Then the classes hand over their pictures and go.
    JbtAdtListNode* on = list->head;
    const int32_t s = tok->steps;
    // Walks the classes and their records in step, which relies on the records having been
    // appended in the same order.
    for (JbtTokClass* c : order) {
        auto* o = static_cast<JbtTokOutClass*>(on->data);
        on = on->next;
        JbtTokBitmap* bm = c->rep->bitmap;
        // The output picture has no margin, so its first column is the first one with a black
        // pixel.
        shift_left(bm, trim_of(tok, c->rep));
        o->pixels = bm->words;
        o->wordsPerRow = static_cast<uint16_t>(bm->wordsPerRow);
        // The words now belong to the output record; clearing the pointer keeps
        // tok_free_class_deep from freeing them. The vote image is treated the same way below.
        bm->words = nullptr;
        if (wants_votes(tok, c) && c->votes && c->votes->image) {
            o->votes = c->votes->image;
            c->votes->image = nullptr;
            // The image's offset becomes relative to the trimmed picture. With s = 1, the
            // representative at (0, 0) and an image starting at column -1, the result is -2, the
            // border to the left of picture column 0.
            JbtImage_setOffset(o->votes, o->votes->h.xOffset - s - c->rep->dx,
                               o->votes->h.yOffset - c->rep->dy);
            o->eightBit = c->votes->eightBit;
        }
        tok_free_class_deep(c, tok);
    }
    // The classes have just been freed, so the cells are cleared with false; JbtTokClose passes
    // true because its classes are still alive.
    tok_clear_cells(t, tok, false);
    t->count = 0;
    *out = list;
    return JBT_OK;
}

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtTokInit(const JbtMatchOptions* o, JbtTokTokenizer** out) {
    if (!o || !out || !o->state) return JBT_ERR_ASSERT;
    JbtState* st = o->state;
    // The last offset tried indexes the 25-entry offset table.
    if (o->searchLastIndex < 0 || o->searchLastIndex > 24) return report(st, JBT_ERR_ASSERT);
    // The records are always taken from these fixed pool classes, so each class's block size must
    // be large enough for them.
    if (Jbt_getPoolSize(3) < sizeof(JbtTokBitmap) || Jbt_getPoolSize(2) < sizeof(JbtTokClass) ||
        Jbt_getPoolSize(2) < sizeof(JbtTokDilation) || Jbt_getPoolSize(2) < sizeof(JbtTokVotes) ||
        Jbt_getPoolSize(4) < sizeof(JbtTokToken))
        return JBT_ERR_ASSERT;
    auto* t = static_cast<JbtTokTokenizer*>(st->calloc(1, sizeof(JbtTokTokenizer)));
    if (!t) return report(st, JBT_ERR_NO_MEMORY);
    t->matchThreshold = o->matchThreshold;
    t->clusterLimit = o->clusterLimit;
    t->widthReach = o->widthReach;
    t->heightReach = o->heightReach;
    t->closeCount = o->closeCount;
    t->freezeCount = o->freezeCount;
    t->voteStartCount = o->voteStartCount;
    t->voteOutputMin = o->voteOutputMin;
    t->searchLastIndex = o->searchLastIndex;
    t->budgetOffset = o->budgetOffset;
    t->budgetKnee = o->budgetKnee;
    t->losslessSizeLimit = o->losslessSizeLimit;
    t->budgetSlope = o->budgetSlope;
    t->dilationCode = o->dilationCode;
    // steps is the width of the empty margin in each token's bitmap. It normally equals the
    // dilation code; under JBT_TOK_ALT_DILATE, codes 10 and 14 mean one column and 20 means two.
    t->steps = o->dilationCode;
    if (o->flags & JBT_TOK_ALT_DILATE) {
        if (o->dilationCode == 10 || o->dilationCode == 14) t->steps = 1;
        if (o->dilationCode == 20) t->steps = 2;
    }
    t->flags = o->flags;
    t->state = st;
    t->finalCluster = o->finalCluster;
    t->finalClusterData = o->finalClusterData;
    *out = t;
    return JBT_OK;
}

// Tries to place the token in an existing class and otherwise files a new class made from it.
JbtResult JbtTokAddToken(JbtTokTokenizer* tok, JbtTokInput* in) {
    if (!tok || !in) return JBT_ERR_ASSERT;
    JbtTokToken* t = nullptr;
    JbtResult r = tok_make_token(tok, in->width, in->height, in->pixels, in->wordsPerRow, in->data,
                                 (tok->flags & JBT_TOK_COPY) != 0, &t);
    // Cleared on failure as well, because tok_make_token has then already freed the words.
    if (!(tok->flags & JBT_TOK_COPY)) in->pixels = nullptr;
    if (r != JBT_OK) return r;
    r = tok_build_offsets(tok);
    bool added = false;
    if (r == JBT_OK) r = JbtTokTableTryToken(tok, &tok->table, t, &added);
    // Freeing the token after a later error would leave its class with a dangling member.
    if (added) return r;  // the token is a member now, whatever followed
    if (r != JBT_OK) {
        JbtTokFreeToken(t, tok);
        return r;
    }
    JbtTokClass* c = nullptr;
    r = JbtTokClassNew(t, &c, tok);
    if (r != JBT_OK) {
        JbtTokFreeToken(t, tok);
        return r;
    }
    r = JbtTokTableFile(&tok->table, c, tok);
    // The token belongs to the new class by now, so it is freed along with it.
    if (r != JBT_OK) tok_free_class_deep(c, tok);
    return r;
}

JbtResult JbtTokClassCount(JbtTokTokenizer* tok, int32_t* count) {
    if (!tok || !count) return JBT_ERR_ASSERT;
    *count = tok->table.count;
    return JBT_OK;
}

// Differs from JbtTokFinal only in skipping the clustering step; the table is emptied either way.
JbtResult JbtTokPartial(JbtTokTokenizer* tok, JbtAdtList** list) {
    if (!tok || !list) return JBT_ERR_ASSERT;
    return give_out(tok, list, false);
}

JbtResult JbtTokFinal(JbtTokTokenizer* tok, JbtAdtList** list) {
    if (!tok || !list) return JBT_ERR_ASSERT;
    return give_out(tok, list, true);
}

namespace {
JbtResult resume_classes(JbtTokTokenizer* tok, JbtAdtList* list);
}

// Takes over the list and its records, even on failure. Classes filed before the error stay in the
// tokenizer, and the remaining records are freed.
JbtResult JbtTokResume(JbtTokTokenizer* tok, JbtAdtList* list) {
    if (!tok || !list) return JBT_ERR_ASSERT;
    JbtResult r = resume_classes(tok, list);
    if (r == JBT_OK) return JbtAdt_liFree(list);
    // The list was handed over: what could not be taken back goes with it.
    const bool entries = (tok->flags & JBT_TOK_POSITIONS) != 0;
    for (JbtAdtListNode* n = list->head; n; n = n->next)
        free_out_class(tok, static_cast<JbtTokOutClass*>(n->data), entries);
    JbtAdt_liFree(list);
    return r;
}

namespace {
JbtResult resume_classes(JbtTokTokenizer* tok, JbtAdtList* list) {
    JbtState* st = tok->state;
    const int32_t s = tok->steps;
    const bool entries = (tok->flags & JBT_TOK_POSITIONS) != 0;
    // Each record is unlinked once its class is filed, so after an error the list holds only what
    // was not taken back.
    while (list->head) {
        JbtAdtListNode* node = list->head;
        auto* o = static_cast<JbtTokOutClass*>(node->data);
        if (!o || !o->pixels) return JBT_ERR_ASSERT;
        JbtTokClass* c = nullptr;
        JbtResult r = pool_new(st, 2, &c);
        if (r != JBT_OK) return r;
        r = JbtAdt_liNew(&c->members, st);
        JbtTokToken* rep = nullptr;
        if (r == JBT_OK) {
            // taken over whatever the outcome: the class record no longer holds them
            r = tok_make_token(tok, o->width, o->height, o->pixels, o->wordsPerRow, 0, false, &rep);
            o->pixels = nullptr;
        }
        if (r == JBT_OK) r = pool_new(st, 2, &c->votes);
        if (r != JBT_OK) {
            // rep is not attached to the class yet, so it is freed on its own.
            JbtTokFreeToken(rep, tok);
            JbtTokFreeClass(c, tok);
            return r;
        }
        c->rep = rep;
        c->flags = class_own_rep;
        JbtTokVotes* v = c->votes;
        v->eightBit = 1;
        v->box[0] = v->box[2] = static_cast<int16_t>(s);
        if (o->votes) {
            v->image = o->votes;
            o->votes = nullptr;
            // Undoes the shift made in give_out for a representative at (0, 0): -2 becomes -1
            // again with s = 1.
            JbtImage_setOffset(v->image, v->image->h.xOffset + s, v->image->h.yOffset);
            // The record does not carry the old box, so the whole image, border included, becomes
            // the box.
            v->box[0] = static_cast<int16_t>(v->image->h.xOffset);
            v->box[1] = static_cast<int16_t>(v->image->h.yOffset);
            v->box[2] = static_cast<int16_t>(v->image->h.xOffset + v->image->h.width - 1);
            v->box[3] = static_cast<int16_t>(v->image->h.yOffset + v->image->h.height - 1);
            v->eightBit = o->eightBit;
            v->count = o->voteCount;
        }
        // The member list starts empty, since the earlier tokens are gone. class_old and
        // class_closed keep JbtTokVotesBuild from trying to recount the image from it.
        c->flags = class_closed | class_own_rep | class_up_to_date | class_tested | class_old;
        // A count of 0 means that no votes came along. Freezing such a class keeps new members
        // from starting a count that would leave out the earlier ones.
        if (v->count == 0 || v->count >= tok->freezeCount) c->flags |= class_frozen;
        c->tag = o->tag;
        r = JbtTokTableFile(&tok->table, c, tok);
        if (r != JBT_OK) {
            tok_free_class_deep(c, tok);
            return r;
        }
        // Pixels and votes have moved to the class and are null here, so only the member list and
        // the record itself are freed.
        free_out_class(tok, o, entries);
        // Cleared before the unlinking, so that if JbtAdt_liRem fails, the cleanup in JbtTokResume
        // does not free the record twice.
        node->data = nullptr;
        r = JbtAdt_liRem(node);
        if (r != JBT_OK) return r;
    }
    return JBT_OK;
}
}  // namespace

// Checks every entry before freeing anything, so a refused class is left whole. The record is not
// unlinked from a list that holds it.
JbtResult JbtTokFreeOutClass(JbtTokTokenizer* tok, JbtTokOutClass* cls) {
    if (!tok || !cls || !cls->pixels || !cls->members) return JBT_ERR_ASSERT;
    const bool entries = (tok->flags & JBT_TOK_POSITIONS) != 0;
    if (entries)
        for (JbtAdtListNode* n = cls->members->head; n; n = n->next)
            if (!n->data) return JBT_ERR_ASSERT;
    free_out_class(tok, cls, entries);
    return JBT_OK;
}

// freeMembers must match how the list was made: nonzero only for output with JBT_TOK_POSITIONS,
// whose entries are allocated records.
JbtResult JbtTokFreeOutput(JbtTokTokenizer* tok, JbtAdtList* list, uint8_t freeMembers) {
    if (!tok || !list) return JBT_ERR_ASSERT;
    for (JbtAdtListNode* n = list->head; n; n = n->next)
        free_out_class(tok, static_cast<JbtTokOutClass*>(n->data), freeMembers != 0);
    return JbtAdt_liFree(list);
}

// Output lists are not freed here, and JbtTokFreeOutput needs a live tokenizer, so they must be
// released first.
void JbtTokClose(JbtTokTokenizer* tok) {
    if (!tok) return;
    JbtState* st = tok->state;
    Table* t = &tok->table;
    if (t->cells) {
        // Comes first because freeing the classes still needs the tokenizer's state and its list
        // of used cells.
        tok_clear_cells(t, tok, true);
        JbtAdt_smFree(t->cells);
    }
    if (t->used) st->free(t->used);
    if (tok->offsets) st->free(tok->offsets);
    if (tok->median) st->free(tok->median);
    if (tok->hist) st->free(tok->hist);
    st->free(tok);
}

}  // extern "C"
