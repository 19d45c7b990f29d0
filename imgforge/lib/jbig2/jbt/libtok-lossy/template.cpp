// Vote images and computed representatives. Each member's pixels are counted into the
// class's vote image at the member's offset; the representative is the set of positions
// whose count reaches the level at which it has about as many black pixels as the median
// member. Images keep a border of 2 around the members' box so that nearby members do
// not force a new image each time, and stay 8-bit while no counter can pass 255.
#include <algorithm>

#include "../libimage/image_internal.h"
#include "tok_internal.h"

namespace imgforge::jbt {

namespace {

constexpr int32_t border = 2;
// A counter never needs to exceed the number of members, so refusing to let a class count pass
// this limit also bounds the 16-bit counters.
constexpr int32_t max_votes = 32767;

struct Extent {
    int32_t x0, y0, x1, y1;  // inclusive
};

// An image's offset is the class position of its first pixel. Offset -1 with width 44 covers
// columns -1 to 42.
Extent extent_of(const JbtImage* im) {
    return {im->h.xOffset, im->h.yOffset, im->h.xOffset + im->h.width - 1,
            im->h.yOffset + im->h.height - 1};
}

// The box covers the members alone; the image around it is usually larger by the border.
Extent box_of(const JbtTokVotes* v) { return {v->box[0], v->box[1], v->box[2], v->box[3]}; }

bool contains(const Extent& outer, const Extent& inner) {
    return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 &&
           inner.y1 <= outer.y1;
}

// Counter at class position (x, y); the caller keeps it inside the image.
inline int32_t get(const JbtImage* im, int32_t x, int32_t y) {
    // x is added without subtracting xOffset, so the row base must already stand for class column
    // 0, and x may be negative.
    uintptr_t base = row_value(im, y);
    if (im->h.type == JBT_IMAGE_GREY8) return *reinterpret_cast<const uint8_t*>(base + x);
    // A negative x wraps when made unsigned, and the sum wraps back: x = -1 ends two bytes before
    // the base.
    return *reinterpret_cast<const uint16_t*>(base + static_cast<uintptr_t>(x) * 2);
}
inline void put(JbtImage* im, int32_t x, int32_t y, int32_t v) {
    uintptr_t base = row_value(im, y);
    if (im->h.type == JBT_IMAGE_GREY8)
        *reinterpret_cast<uint8_t*>(base + x) = static_cast<uint8_t>(v);
    else
        *reinterpret_cast<uint16_t*>(base + static_cast<uintptr_t>(x) * 2) = static_cast<uint16_t>(v);
}

JbtResult new_image(Tok* tok, bool eight, const Extent& e, JbtImage** out) {
    return JbtImage_newOffset(tok->state, eight ? JBT_IMAGE_GREY8 : JBT_IMAGE_INT16,
                              e.x1 - e.x0 + 1, e.y1 - e.y0 + 1, e.x0, e.y0, out);
}

// A box over columns 1 to 40 gives an image over -1 to 42, so a member that sticks out by up to
// two pixels still fits.
Extent widened(const Extent& e) {
    return {e.x0 - border, e.y0 - border, e.x1 + border, e.y1 + border};
}

// Replaces the image by one over `e` (grown to include the old one) with the counter width
// asked for, copying the counts.
JbtResult remake(Tok* tok, JbtTokVotes* v, Extent e, bool eight) {
    JbtImage* old = v->image;
    if (old) {
        Extent o = extent_of(old);
        // Taking the union with the old extent ensures that the copy below stays inside the new
        // image and no count is lost.
        e = {std::min(e.x0, o.x0), std::min(e.y0, o.y0), std::max(e.x1, o.x1), std::max(e.y1, o.y1)};
    }
    JbtImage* im = nullptr;
    JbtResult r = new_image(tok, eight, e, &im);
    // The old image is still in place here, so a failed allocation leaves the votes as they were.
    if (r != JBT_OK) return r;
    if (old) {
        Extent o = extent_of(old);
        // Copying into 8-bit counters is sound only if the old ones were 8-bit too; callers ask
        // for eight only when eightBit is already set.
        for (int32_t y = o.y0; y <= o.y1; ++y)
            for (int32_t x = o.x0; x <= o.x1; ++x) put(im, x, y, get(old, x, y));
        JbtImage_free(old);
    }
    v->image = im;
    v->eightBit = eight ? 1 : 0;
    return JBT_OK;
}

// Adds delta at every black pixel of a member at (dx, dy). A black pixel in the margin,
// one outside the image, or a counter leaving 0..max_votes is a broken invariant; the
// image may be partly changed then.
JbtResult count_member(JbtImage* im, const JbtTokBitmap* bm, int32_t dx, int32_t dy, int32_t delta,
                       int32_t s) {
    Extent e = extent_of(im);
    const int32_t limit = im->h.type == JBT_IMAGE_GREY8 ? 255 : max_votes;
    for (int32_t y = 0; y < bm->height; ++y) {
        const uint32_t* row = bm->words + int64_t{y} * bm->wordsPerRow;
        for (int32_t k = 0; k < bm->wordsPerRow; ++k) {
            uint32_t w = row[k];
            while (w) {
                // The highest bit is the leftmost pixel, so bits are taken from left to right: bit
                // 4 from the left in word 1 is column 36. The loop condition keeps zero away from
                // __builtin_clz, which is undefined for it.
                int j = __builtin_clz(w);
                w &= ~(0x80000000u >> j);
                int32_t x = k * 32 + j;
                // Columns only increase within the word, so the rest of it lies past the width as
                // well.
                if (x >= bm->width) break;
                if (x < s) return JBT_ERR_ASSERT;
                int32_t cx = x + dx, cy = y + dy;
                if (cx < e.x0 || cx > e.x1 || cy < e.y0 || cy > e.y1) return JBT_ERR_ASSERT;
                int32_t v = get(im, cx, cy) + delta;
                if (v < 0 || v > limit) return JBT_ERR_ASSERT;
                put(im, cx, cy, v);
            }
        }
    }
    return JBT_OK;
}

// The margin of s columns holds no pixels, so it is left out. With s = 1, a bitmap width of 21 and
// dx = 3, the member covers columns 4 to 23, which is 20 columns.
Extent member_extent(const JbtTokBitmap* bm, int32_t dx, int32_t dy, int32_t s) {
    return {dx + s, dy, dx + bm->width - 1, dy + bm->height - 1};
}

// The box only grows here, and JbtTokVotesRemove does not shrink it, so after a removal it may be
// larger than the remaining members need.
void grow_box(JbtTokVotes* v, const Extent& e) {
    v->box[0] = static_cast<int16_t>(std::min<int32_t>(v->box[0], e.x0));
    v->box[1] = static_cast<int16_t>(std::min<int32_t>(v->box[1], e.y0));
    v->box[2] = static_cast<int16_t>(std::max<int32_t>(v->box[2], e.x1));
    v->box[3] = static_cast<int16_t>(std::max<int32_t>(v->box[3], e.y1));
}

// A computed representative was derived from the old counts and is now stale. A borrowed one does
// not depend on them, so its class keeps the flag.
void votes_changed(JbtTokClass* c) {
    if (c->flags & class_own_rep) c->flags &= ~class_up_to_date;
}

}  // namespace

// The first member defines the class coordinates: it sits at (0, 0), with its pixels starting at
// column s. Unless voteStartCount is 1 or less, only the box and the count are kept, and the image
// waits until there are enough members.
JbtResult JbtTokVotesNew(const JbtTokBitmap* bm, Tok* tok, JbtTokVotes** out) {
    const int32_t s = tok->steps;
    JbtTokVotes* v = nullptr;
    JbtResult r = pool_new(tok->state, 2, &v);
    if (r != JBT_OK) return r;
    v->box[0] = static_cast<int16_t>(s);
    v->box[1] = 0;
    v->box[2] = static_cast<int16_t>(bm->width - 1);
    v->box[3] = static_cast<int16_t>(bm->height - 1);
    v->count = 1;
    v->eightBit = 1;
    if (tok->voteStartCount <= 1) {
        r = new_image(tok, true, widened(box_of(v)), &v->image);
        if (r == JBT_OK) r = count_member(v->image, bm, 0, 0, 1, s);
        if (r != JBT_OK) {
            JbtTokFreeVotes(v, tok);
            return r;
        }
    }
    *out = v;
    return JBT_OK;
}

// Recounts the image from the bitmaps of the tokens now in c->members, using the box collected so
// far. An old class reports success without an image, because the bitmaps behind its earlier votes
// are gone; callers must therefore test v->image afterwards.
JbtResult JbtTokVotesBuild(JbtTokClass* c, Tok* tok) {
    if (c->flags & class_old) return JBT_OK;
    JbtTokVotes* v = c->votes;
    if (!v || (c->flags & class_closed) || v->image) return JBT_ERR_ASSERT;
    // With at most 255 members no counter can pass 255, so eight bits are enough.
    JbtResult r = new_image(tok, v->count < 256, widened(box_of(v)), &v->image);
    if (r != JBT_OK) return r;
    v->eightBit = v->count < 256 ? 1 : 0;
    for (JbtAdtListNode* n = c->members->head; n; n = n->next) {
        auto* m = static_cast<JbtTokToken*>(n->data);
        if (!m->bitmap) continue;
        r = count_member(v->image, m->bitmap, m->dx, m->dy, 1, tok->steps);
        if (r != JBT_OK) {
            // Dropping the partial image keeps the rule that an image, when present, holds the
            // complete counts.
            JbtImage_free(v->image);
            v->image = nullptr;
            return r;
        }
    }
    return JBT_OK;
}

// The token of bm must not be in c->members yet. When the count reaches voteStartCount, the image
// is first built from the list and bm is then counted on top: with a start of 10, the build sees
// nine members and the tenth comes from bm. A listed token would be counted twice.
JbtResult JbtTokVotesAdd(JbtTokClass* c, const JbtTokBitmap* bm, int32_t dx, int32_t dy, Tok* tok) {
    if (c->flags & class_frozen) return JBT_OK;
    JbtTokVotes* v = c->votes;
    if (!v) return JBT_ERR_ASSERT;
    if (v->count >= max_votes) return JBT_ERR_ASSERT;
    const Extent me = member_extent(bm, dx, dy, tok->steps);
    grow_box(v, me);
    ++v->count;
    votes_changed(c);
    JbtResult r = JBT_OK;
    if (v->count == tok->voteStartCount && !v->image) {
        r = JbtTokVotesBuild(c, tok);
        if (r != JBT_OK) return r;
    }
    // Below the start count, the box and the count are all that is recorded. An old class without
    // an image also ends here.
    if (v->count < tok->voteStartCount || !v->image) return JBT_OK;
    // The 256th member could raise a counter from 255 to 256, so the image is widened before that
    // member is counted.
    const bool widen = v->count >= 256 && v->eightBit;
    if (widen || !contains(extent_of(v->image), me)) {
        r = remake(tok, v, widened(box_of(v)), v->eightBit && !widen);
        if (r != JBT_OK) return r;
    }
    r = count_member(v->image, bm, dx, dy, 1, tok->steps);
    if (r != JBT_OK) return r;
    if (v->count > tok->freezeCount) return JBT_ERR_ASSERT;
    // From here on the counts stand still: later additions and removals return at once, and the
    // count may fall behind the member list.
    if (v->count == tok->freezeCount) c->flags |= class_frozen;
    return JBT_OK;
}

JbtResult JbtTokVotesRemove(JbtTokClass* c, const JbtTokBitmap* bm, int32_t dx, int32_t dy,
                            Tok* tok) {
    if (c->flags & class_frozen) return JBT_OK;
    JbtTokVotes* v = c->votes;
    if (!v || v->count >= tok->freezeCount || v->count <= 0) return JBT_ERR_ASSERT;
    --v->count;
    votes_changed(c);
    // Mirrors the start in JbtTokVotesAdd: with a start of 10, going from ten members to nine
    // drops the image, and a new tenth member has it built again. A closed class may not take this
    // path, since JbtTokVotesBuild refuses closed classes.
    if (v->count == tok->voteStartCount - 1) {
        if (c->flags & class_closed) return JBT_ERR_ASSERT;
        if (v->image) JbtImage_free(v->image);
        v->image = nullptr;
        return JBT_OK;
    }
    if (v->count < tok->voteStartCount || !v->image) return JBT_OK;
    return count_member(v->image, bm, dx, dy, -1, tok->steps);
}

// Adds y's votes to x, with y's positions moved by (dx, dy). y's members must still be in y's own
// list: either image may be built here from its class's list, and x's list must not already hold
// what y's image is about to add.
JbtResult JbtTokVotesMerge(JbtTokClass* x, JbtTokClass* y, int32_t dx, int32_t dy, Tok* tok) {
    if (x->flags & class_frozen) return JBT_OK;
    JbtTokVotes* xv = x->votes;
    JbtTokVotes* yv = y->votes;
    if (!xv || !yv) return JBT_ERR_ASSERT;
    const Extent yb = {yv->box[0] + dx, yv->box[1] + dy, yv->box[2] + dx, yv->box[3] + dy};
    grow_box(xv, yb);
    if (int64_t{xv->count} + yv->count > max_votes) return JBT_ERR_ASSERT;
    xv->count += yv->count;
    votes_changed(x);
    JbtResult r = JBT_OK;
    // Frozen counts are taken over whole instead of being added to. x's own image is discarded,
    // the box and count summed above are overwritten with y's, and x becomes frozen too. y keeps
    // its image because x receives a moved duplicate.
    if (y->flags & class_frozen) {
        JbtImage* copy = nullptr;
        if (yv->image) {
            r = JbtImage_dup(yv->image, 0, &copy);
            if (r == JBT_OK)
                r = JbtImage_setOffset(copy, yv->image->h.xOffset + dx, yv->image->h.yOffset + dy);
            if (r != JBT_OK) {
                JbtImage_free(copy);
                return r;
            }
        }
        if (xv->image) JbtImage_free(xv->image);
        xv->image = copy;
        xv->eightBit = yv->eightBit;
        // The box is stored as x0, y0, x1, y1, so the odd entries move by dy and the even ones by
        // dx.
        for (int i = 0; i < 4; ++i) xv->box[i] = static_cast<int16_t>(yv->box[i] + (i % 2 ? dy : dx));
        xv->count = yv->count;
        x->flags |= class_frozen;
        return JBT_OK;
    }
    // Too few members together for an image; one can be built later from the joined list. With a
    // start of 10, classes of 6 and 5 go on from here, as 11 reaches it, and both images are
    // built.
    if (xv->count < tok->voteStartCount) return JBT_OK;
    if (!xv->image) {
        r = JbtTokVotesBuild(x, tok);
        if (r != JBT_OK) return r;
    }
    if (!yv->image) {
        r = JbtTokVotesBuild(y, tok);
        if (r != JBT_OK) return r;
    }
    const bool widen = xv->count > 255 && xv->eightBit;
    if (widen || !contains(extent_of(xv->image), box_of(xv))) {
        r = remake(tok, xv, widened(box_of(xv)), xv->eightBit && !widen);
        if (r != JBT_OK) return r;
    }
    // An old y may still have no image after the build call, and then adds nothing.
    if (yv->image) {
        const Extent ye = extent_of(yv->image);
        for (int32_t yy = yv->box[1]; yy <= yv->box[3]; ++yy)
            for (int32_t xx = yv->box[0]; xx <= yv->box[2]; ++xx) {
                if (xx < ye.x0 || xx > ye.x1 || yy < ye.y0 || yy > ye.y1) continue;
                int32_t add = get(yv->image, xx, yy);
                if (!add) continue;
                int32_t sum = get(xv->image, xx + dx, yy + dy) + add;
                if (sum > (xv->eightBit ? 255 : max_votes)) return JBT_ERR_ASSERT;
                put(xv->image, xx + dx, yy + dy, sum);
            }
    }
    // If y is below the start count, its image served only this merge and is dropped again.
    if (yv->count < tok->voteStartCount && yv->image) {
        if (y->flags & class_closed) return JBT_ERR_ASSERT;
        JbtImage_free(yv->image);
        yv->image = nullptr;
    }
    // A merge can jump over the limit, for example from 60 and 50 to 110 with a limit of 100, so
    // this test is not for equality as in JbtTokVotesAdd.
    if (xv->count >= tok->freezeCount) x->flags |= class_frozen;
    return JBT_OK;
}

// Success with a null *out means that no representative was worth making: three votes or fewer, or
// no level close enough to the median size. force skips both tests.
JbtResult JbtTokComputeRep(Tok* tok, JbtTokClass* c, bool force, JbtTokToken** out) {
    *out = nullptr;
    JbtTokVotes* v = c->votes;
    if ((!v || v->count <= 3) && !force) return JBT_OK;
    if (!v || (c->flags & class_old)) return JBT_ERR_ASSERT;
    // A frozen class stops counting while its list may go on growing, so only an unfrozen one must
    // match.
    if (!(c->flags & class_frozen) && v->count != c->members->count) return JBT_ERR_ASSERT;
    const int32_t s = tok->steps;
    // Below the start count the image exists for this call only, so the exits after the build go
    // through drop_temporary.
    const bool temporary = v->count < tok->voteStartCount;
    JbtResult r = JBT_OK;
    auto drop_temporary = [&]() -> JbtResult {
        if (!temporary || !v->image) return JBT_OK;
        if (c->flags & class_closed) return JBT_ERR_ASSERT;
        JbtImage_free(v->image);
        v->image = nullptr;
        return JBT_OK;
    };
    if (temporary && !v->image) {
        r = JbtTokVotesBuild(c, tok);
        if (r != JBT_OK) return r;
    }
    if (!v->image) return JBT_ERR_ASSERT;
    int32_t target = 0;
    r = tok_median(tok, c->members, &target);
    if (r != JBT_OK) {
        drop_temporary();
        return r;
    }
    // Histogram of the counters over the box; positions of the box outside the image
    // hold no votes.
    const int32_t n = v->count;
    // Counters run from 0 to n, which takes n + 1 bins.
    r = tok_reserve_hist(tok, int64_t{n} + 1);
    if (r != JBT_OK) {
        drop_temporary();
        return r;
    }
    int32_t* hist = tok->hist;
    std::fill(hist, hist + n + 1, 0);
    const Extent ie = extent_of(v->image);
    const Extent box = box_of(v);
    for (int32_t y = box.y0; y <= box.y1; ++y)
        for (int32_t x = box.x0; x <= box.x1; ++x) {
            int32_t cnt = (x < ie.x0 || x > ie.x1 || y < ie.y0 || y > ie.y1) ? 0 : get(v->image, x, y);
            // A counter above the class count would index past the histogram.
            if (cnt > n) {
                drop_temporary();
                return JBT_ERR_ASSERT;
            }
            ++hist[cnt];
        }
    // Takes the level whose number of positions comes nearest the median. With 50 positions at 4
    // votes, 20 at 3 and a target of 65, level 4 falls short by 15 and level 3 is over by 5, so
    // level 3 wins with a deviation of 5.
    const Level lv = tok_threshold_level(hist, n, target);
    // A deviation of a tenth of the target or more is rejected: 5 of 65 is about 0.08 and passes.
    // Testing the target first avoids dividing by zero.
    if (!force && (target <= 0 || static_cast<double>(lv.deviation) / target >= 0.1))
        return drop_temporary();
    const int32_t h = lv.level;
    auto at_level = [&](int32_t x, int32_t y) {
        // Must agree with the histogram, which counted these positions as having zero votes.
        if (x < ie.x0 || x > ie.x1 || y < ie.y0 || y > ie.y1) return h <= 0;
        return get(v->image, x, y) >= h;
    };
    // Starts inside out, so that the first position found sets all four sides and an empty result
    // shows as x1 < x0.
    Extent t = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int32_t y = box.y0; y <= box.y1; ++y)
        for (int32_t x = box.x0; x <= box.x1; ++x)
            if (at_level(x, y)) {
                t.x0 = std::min(t.x0, x);
                t.y0 = std::min(t.y0, y);
                t.x1 = std::max(t.x1, x);
                t.y1 = std::max(t.y1, y);
            }
    if (t.x1 < t.x0) {
        drop_temporary();
        return JBT_ERR_ASSERT;
    }
    JbtState* st = tok->state;
    JbtTokBitmap* bm = nullptr;
    r = pool_new(st, 3, &bm);
    if (r != JBT_OK) {
        drop_temporary();
        return r;
    }
    // The bitmap gets the same margin of s empty columns as an ordinary token. With s = 1 and
    // pixels in columns 3 to 22, it is 21 columns wide and the token's width is 20.
    bm->width = s + t.x1 - t.x0 + 1;
    bm->height = t.y1 - t.y0 + 1;
    bm->wordsPerRow = (bm->width + 31) / 32;
    bm->words = static_cast<uint32_t*>(
        st->calloc(static_cast<std::size_t>(int64_t{bm->wordsPerRow} * bm->height), 4));
    if (!bm->words) {
        pool_delete(st, 3, bm);
        drop_temporary();
        return report(st, JBT_ERR_NO_MEMORY);
    }
    int32_t black = 0;
    for (int32_t y = t.y0; y <= t.y1; ++y)
        for (int32_t x = t.x0; x <= t.x1; ++x)
            if (at_level(x, y)) {
                int32_t bx = s + x - t.x0;
                // The leftmost pixel is the highest bit: bx = 37 sets bit 5 from the left in word
                // 1.
                bm->words[int64_t{y - t.y0} * bm->wordsPerRow + bx / 32] |= 0x80000000u >> (bx % 32);
                ++black;
            }
    bm->black = black;
    JbtTokToken* rep = nullptr;
    r = pool_new(st, 4, &rep);
    if (r == JBT_OK) r = JbtTokDilate(bm, tok, &rep->dilation);
    if (r != JBT_OK) {
        // The bitmap is not attached to rep yet, so the two are released separately.
        if (rep) pool_delete(st, 4, rep);
        JbtTokFreeBitmap(bm, tok);
        drop_temporary();
        return r;
    }
    rep->bitmap = bm;
    rep->width = bm->width - s;
    rep->height = bm->height;
    rep->black = black;
    // Moves the class coordinates so that the new representative sits at (0, 0). The image, the
    // box and the members must all shift alike, or later votes would land beside the old ones.
    // With s = 1, t.x0 = 3 and t.y0 = -2, the shift is (-2, 2), and a member at (2, -2) ends up at
    // (0, 0).
    if (t.x0 != s || t.y0 != 0) {
        const int32_t mx = s - t.x0, my = -t.y0;
        JbtImage_setOffset(v->image, v->image->h.xOffset + mx, v->image->h.yOffset + my);
        v->box[0] = static_cast<int16_t>(v->box[0] + mx);
        v->box[2] = static_cast<int16_t>(v->box[2] + mx);
        v->box[1] = static_cast<int16_t>(v->box[1] + my);
        v->box[3] = static_cast<int16_t>(v->box[3] + my);
        for (JbtAdtListNode* node = c->members->head; node; node = node->next) {
            auto* m = static_cast<JbtTokToken*>(node->data);
            m->dx = static_cast<int16_t>(m->dx + mx);
            m->dy = static_cast<int16_t>(m->dy + my);
        }
    }
    r = drop_temporary();
    if (r != JBT_OK) {
        JbtTokFreeToken(rep, tok);
        return r;
    }
    *out = rep;
    return JBT_OK;
}

}  // namespace imgforge::jbt
