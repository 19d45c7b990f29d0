// Making and releasing the lossy tokenizer's records: bitmaps and dilations (pixel words
// from the state's allocator, records from pool classes 3 and 2), tokens (class 4),
// votes and classes (class 2).
#include <cstring>

#include "tok_internal.h"

namespace imgforge::jbt {

// Safe to call on a record whose words have gone elsewhere: give_out sets words to null after
// handing the pixels to an output class, and then only the record goes back to its pool.
void JbtTokFreeBitmap(JbtTokBitmap* bm, Tok* tok) {
    if (!bm) return;
    if (bm->words) tok->state->free(bm->words);
    pool_delete(tok->state, 3, bm);
}

void JbtTokFreeDilation(JbtTokDilation* d, Tok* tok) {
    if (!d) return;
    if (d->words) tok->state->free(d->words);
    pool_delete(tok->state, 2, d);
}

// Also takes half-built tokens from tok_make_token, so it counts on a bitmap or dilation not yet
// made reading as null.
void JbtTokFreeToken(JbtTokToken* t, Tok* tok) {
    if (!t) return;
    JbtTokFreeBitmap(t->bitmap, tok);
    JbtTokFreeDilation(t->dilation, tok);
    pool_delete(tok->state, 4, t);
}

void JbtTokFreeVotes(JbtTokVotes* v, Tok* tok) {
    if (!v) return;
    JbtImage_free(v->image);
    pool_delete(tok->state, 2, v);
}

// With class_own_rep set, the representative is a computed token that the class owns. Without it,
// rep merely points at a token held elsewhere, usually a member, and must not be freed here.
void JbtTokDropOwnRep(JbtTokClass* c, Tok* tok) {
    if (!(c->flags & class_own_rep)) return;
    JbtTokFreeToken(c->rep, tok);
    c->rep = nullptr;
    c->flags &= ~(class_own_rep | class_up_to_date);
}

// Leaves the member tokens alive and frees only the list that names them; tok_free_class_deep is
// the variant that frees the tokens too.
void JbtTokFreeClass(JbtTokClass* c, Tok* tok) {
    if (!c) return;
    JbtTokDropOwnRep(c, tok);
    if (c->members) JbtAdt_liFree(c->members);
    JbtTokFreeVotes(c->votes, tok);
    pool_delete(tok->state, 2, c);
}

void tok_free_class_deep(JbtTokClass* c, Tok* tok) {
    if (!c) return;
    if (c->members)
        for (JbtAdtListNode* n = c->members->head; n; n = n->next) {
            auto* m = static_cast<JbtTokToken*>(n->data);
            // A borrowed representative dies with its member, so the pointer is cleared before the
            // token goes.
            if (m == c->rep && !(c->flags & class_own_rep)) c->rep = nullptr;
            JbtTokFreeToken(m, tok);
        }
    if (!(c->flags & class_own_rep)) c->rep = nullptr;
    JbtTokFreeClass(c, tok);
}

// Without copy, the words belong to this function from the call on: they end up in the token or
// are freed, on failure too, and are changed in place. With copy, the caller keeps them untouched.
JbtResult tok_make_token(Tok* tok, uint16_t width, uint16_t height, uint32_t* words,
                         uint16_t wordsPerRow, int32_t datum, bool copy, JbtTokToken** out) {
    JbtState* st = tok->state;
    const int32_t s = tok->steps;
    auto drop_words = [&] {
        if (!copy && words) st->free(words);
    };
    // steps must lie in 0..31 because the row shift below uses both s and 32 - s as shift counts
    // on 32-bit words.
    if (s < 0 || s >= 32 || !words || width == 0 || height == 0) {
        drop_words();
        return JBT_ERR_ASSERT;
    }
    JbtTokToken* t = nullptr;
    JbtResult r = pool_new(st, 4, &t);
    if (r != JBT_OK) {
        drop_words();
        return r;
    }
    JbtTokBitmap* bm = nullptr;
    r = pool_new(st, 3, &bm);
    if (r != JBT_OK) {
        pool_delete(st, 4, t);
        drop_words();
        return r;
    }
    t->width = width;
    t->height = height;
    t->datum = datum;
    t->bitmap = bm;
    bm->width = s + width;
    bm->height = height;
    // The margin can cost an extra word: width 32 with s = 1 gives 33 columns and need = 2, so
    // rows of one word are copied into a wider buffer even when copy is false.
    const int32_t need = (bm->width + 31) / 32;
    if (wordsPerRow < need || copy) {
        auto* w = static_cast<uint32_t*>(
            st->calloc(static_cast<std::size_t>(int64_t{need} * height), 4));
        if (!w) {
            // bm->words is still null here, so freeing the token does not reach the source words;
            // they need their own release. Once bm->words is set, JbtTokFreeToken alone is enough.
            drop_words();
            JbtTokFreeToken(t, tok);
            return report(st, JBT_ERR_NO_MEMORY);
        }
        const int32_t n = wordsPerRow < need ? wordsPerRow : need;
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(w + int64_t{y} * need, words + int64_t{y} * wordsPerRow,
                        static_cast<std::size_t>(n) * 4);
        drop_words();
        bm->words = w;
        bm->wordsPerRow = need;
    } else {
        bm->words = words;
        bm->wordsPerRow = wordsPerRow;
    }
    // Shift every row right by s into the margin, and clear whatever lies past the
    // width so that word-wise counts see only the token's own pixels.
    const int32_t wpr = bm->wordsPerRow;
    const int32_t last = (bm->width - 1) / 32;
    // For width 40 and s = 3 the bitmap has 43 columns: last = 1 and tail keeps the top 11 bits,
    // while src_tail keeps the top 8. A multiple of 32 needs the full mask, since the formula
    // would give 0 and wipe the last word.
    const uint32_t tail = (bm->width % 32) ? ~(0xFFFFFFFFu >> (bm->width % 32)) : 0xFFFFFFFFu;
    const uint32_t src_tail = (width % 32) ? ~(0xFFFFFFFFu >> (width % 32)) : 0xFFFFFFFFu;
    const int32_t src_last = (width - 1) / 32;
    const uint8_t* bc = bit_counts();
    int64_t black = 0;
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = bm->words + int64_t{y} * wpr;
        // Must come before the shift. With width 20, s = 1 and two words per row, a stray bit in
        // column 31 would move into word 1, beyond last = 0, where the tail mask does not reach.
        row[src_last] &= src_tail;
        for (int32_t k = src_last + 1; k < wpr; ++k) row[k] = 0;
        // Goes from right to left so that row[k - 1] still holds its unshifted bits when they are
        // carried over. s = 0 is left out because a shift by 32 is undefined.
        if (s > 0)
            for (int32_t k = wpr - 1; k >= 0; --k)
                row[k] = (row[k] >> s) | (k > 0 ? row[k - 1] << (32 - s) : 0);
        row[last] &= tail;
        for (int32_t k = 0; k <= last; ++k) black += count_word(bc, row[k]);
    }
    // A token without black pixels is refused; its words go with it.
    if (black == 0) {
        JbtTokFreeToken(t, tok);
        return JBT_ERR_ASSERT;
    }
    bm->black = static_cast<int32_t>(black);
    t->black = bm->black;
    r = JbtTokDilate(bm, tok, &t->dilation);
    if (r != JBT_OK) {
        JbtTokFreeToken(t, tok);
        return r;
    }
    *out = t;
    return JBT_OK;
}

}  // namespace imgforge::jbt
