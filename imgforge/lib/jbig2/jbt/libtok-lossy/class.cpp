// Class membership and merging: a token joins the first class whose representative it
// matches, a member that no longer matches is sent off into a class of its own, classes
// whose representatives match become one, and a class with enough members is closed
// (its members' bitmaps freed, its representative fixed). Every change keeps the votes in
// step with the members.
//
// Offsets found by the match test are relative to the representative's bitmap; a member
// representative may sit at an offset of its own in the class, so that offset is added.
#include "tok_internal.h"

namespace imgforge::jbt {

namespace {

int32_t member_count(const JbtTokClass* c) { return c->members ? c->members->count : 0; }

// A closeCount below 1 turns closing by size off. With closeCount 10, a class of 9 members stays
// open and one of 10 qualifies.
bool closes_by_size(const Tok* tok, const JbtTokClass* c) {
    return tok->closeCount >= 1 && member_count(c) >= tok->closeCount;
}

// Shifts only the offsets stored in the members; the votes are untouched, so a caller has to merge
// them with the same dx and dy or the two fall out of step.
void move_members(JbtTokClass* c, int32_t dx, int32_t dy) {
    for (JbtAdtListNode* n = c->members->head; n; n = n->next) {
        auto* m = static_cast<JbtTokToken*>(n->data);
        m->dx = static_cast<int16_t>(m->dx + dx);
        m->dy = static_cast<int16_t>(m->dy + dy);
    }
}

// The members stay listed with their offsets. The pointers are set to null because later passes
// use a null bitmap to recognise a member they can no longer test.
void strip_members(JbtTokClass* c, Tok* tok) {
    for (JbtAdtListNode* n = c->members->head; n; n = n->next) {
        auto* m = static_cast<JbtTokToken*>(n->data);
        JbtTokFreeBitmap(m->bitmap, tok);
        JbtTokFreeDilation(m->dilation, tok);
        m->bitmap = nullptr;
        m->dilation = nullptr;
    }
}

// Votes are made only when first needed, from a lone member's bitmap. A class of two or more
// without votes is an error, since their offsets would have to be counted too.
JbtResult ensure_votes(JbtTokClass* c, Tok* tok) {
    if (c->votes) return JBT_OK;
    if (member_count(c) != 1) return JBT_ERR_ASSERT;
    auto* m = static_cast<JbtTokToken*>(c->members->head->data);
    if (!m->bitmap) return JBT_ERR_ASSERT;
    return JbtTokVotesNew(m->bitmap, tok, &c->votes);
}

// Moves Y's members (already in X's coordinates) to the end of X's list; Y keeps an
// empty list that JbtTokFreeClass frees.
JbtResult take_members(JbtTokClass* x, JbtTokClass* y) {
    JbtAdtList* moved = y->members;
    JbtResult r = JbtAdt_liNew(&y->members, moved->state);
    if (r != JBT_OK) {
        // Y gets its own list back on failure, so its members still have an owner.
        y->members = moved;
        return r;
    }
    return JbtAdt_liApp(x->members, moved);
}

// Y closed or old keeps the class identity: X takes in Y's votes, coordinates and
// representative, and its own members move into Y's coordinates.
JbtResult adopt_identity(JbtTokClass* y, JbtTokClass* x, Tok* tok, int32_t dx, int32_t dy) {
    // dx and dy carry Y's coordinates into X's, so X's content goes the other way: with dx 4, an X
    // member at 3 ends at -1. X's votes are freed only once Y's have taken them in.
    JbtResult r = JbtTokVotesMerge(y, x, -dx, -dy, tok);
    if (r != JBT_OK) return r;
    JbtTokFreeVotes(x->votes, tok);
    x->votes = y->votes;
    y->votes = nullptr;
    move_members(x, -dx, -dy);
    r = take_members(x, y);
    if (r != JBT_OK) return r;
    // Has to come before X's rep is overwritten, while the flags still tell whether X owns it.
    JbtTokDropOwnRep(x, tok);
    x->rep = y->rep;
    // The representative now belongs to X; clearing the pointer and the flags keeps the later
    // freeing of Y away from it.
    y->rep = nullptr;
    y->flags &= ~(class_own_rep | class_up_to_date);
    // The merged class has room for one tag, so X must arrive without one.
    if (x->tag != 0) return JBT_ERR_ASSERT;
    x->tag = y->tag;
    return JBT_OK;
}

}  // namespace

JbtResult JbtTokClassNew(JbtTokToken* t, JbtTokClass** out, Tok* tok) {
    JbtTokClass* c = nullptr;
    JbtResult r = pool_new(tok->state, 2, &c);
    if (r != JBT_OK) return r;
    r = JbtAdt_liNew(&c->members, tok->state);
    if (r == JBT_OK) r = JbtAdt_liAdd(c->members, t, nullptr);
    if (r != JBT_OK) {
        JbtTokFreeClass(c, tok);
        return r;
    }
    // The founding member doubles as representative, so class_own_rep stays unset, and the class
    // counts as tested because its only member is the template itself.
    c->rep = t;
    c->flags = class_tested;
    *out = c;
    return JBT_OK;
}

JbtResult JbtTokClassAddMember(JbtTokClass* c, int32_t dx, int32_t dy, JbtTokToken* t, Tok* tok) {
    // Must run before the token is listed: votes are built from a class of exactly one member, and
    // the new token would make it two.
    JbtResult r = ensure_votes(c, tok);
    if (r != JBT_OK) return r;
    if (t->bitmap) {
        r = JbtTokVotesAdd(c, t->bitmap, dx, dy, tok);
        if (r != JBT_OK) return r;
    } else if (!(c->flags & class_frozen)) {
        return JBT_ERR_ASSERT;
    }
    r = JbtAdt_liAdd(c->members, t, nullptr);
    if (r != JBT_OK) {
        // Takes the vote back so that votes and list agree again; the token's offsets have not
        // been written yet.
        if (t->bitmap) JbtTokVotesRemove(c, t->bitmap, dx, dy, tok);
        return report(tok->state, JBT_ERR_NO_MEMORY);
    }
    t->dx = static_cast<int16_t>(dx);
    t->dy = static_cast<int16_t>(dy);
    // A closed class keeps no member bitmaps. The token's pixels are already in the votes, so its
    // bitmap and dilation can go.
    if (c->flags & class_closed) {
        JbtTokFreeBitmap(t->bitmap, tok);
        JbtTokFreeDilation(t->dilation, tok);
        t->bitmap = nullptr;
        t->dilation = nullptr;
    }
    return JBT_OK;
}

// When moved comes back true, m is already filed in a class of its own but its node is still in
// c's list, and the caller must unlink it. When it is false, m stayed and c was rebuilt around it.
JbtResult JbtTokClassExpel(Table* table, JbtTokClass* c, JbtTokToken* m, bool* moved, Tok* tok) {
    *moved = false;
    if (c->flags & class_closed) return JBT_ERR_ASSERT;
    // An old class keeps its identity and template even if this takes its last member; any other
    // class with a single member is rebuilt around that member below.
    if (member_count(c) > 1 || (c->flags & class_old)) {
        if (!c->votes || !m->bitmap) return JBT_ERR_ASSERT;
        JbtTokClass* fresh = nullptr;
        JbtResult r = JbtTokClassNew(m, &fresh, tok);
        if (r != JBT_OK) return r;
        r = JbtTokTableFile(table, fresh, tok);
        if (r != JBT_OK) {
            JbtTokFreeClass(fresh, tok);
            return r;
        }
        // The vote is withdrawn at the offset it was counted at, so this comes before the offsets
        // are zeroed for the new class, where m is the origin.
        r = JbtTokVotesRemove(c, m->bitmap, m->dx, m->dy, tok);
        m->dx = 0;
        m->dy = 0;
        *moved = true;
        return r;
    }
    JbtTokDropOwnRep(c, tok);
    c->rep = m;
    // The template changed, so earlier comparisons no longer count; without class_compared, later
    // passes pair this class with its neighbours again.
    c->flags &= ~(class_own_rep | class_up_to_date | class_compared | class_seen);
    c->flags |= class_tested;
    // The votes were counted at the old offset. They are dropped here, and ensure_votes rebuilds
    // them at the origin when they are next needed.
    if (m->dx != 0 || m->dy != 0) {
        m->dx = 0;
        m->dy = 0;
        JbtTokFreeVotes(c->votes, tok);
        c->votes = nullptr;
    }
    return JBT_OK;
}

JbtResult JbtTokClassUpdateRep(Tok* tok, JbtTokClass* c) {
    if ((c->flags & class_own_rep) && (c->flags & class_up_to_date)) return JBT_OK;
    if (c->flags & class_old) return JBT_OK;
    JbtTokToken* before = c->rep;
    const bool had_own = (c->flags & class_own_rep) != 0;
    JbtTokToken* computed = nullptr;
    // An open class may get no computed representative, in which case its first member stands in.
    // A closed class cannot fall back that way, because its members have lost their bitmaps.
    JbtResult r = JbtTokComputeRep(tok, c, (c->flags & class_closed) != 0, &computed);
    if (r != JBT_OK) return r;
    if (computed) {
        c->rep = computed;
        c->flags |= class_own_rep | class_up_to_date;
    } else {
        if (c->flags & class_closed) return JBT_ERR_ASSERT;
        if (member_count(c) < 1) return JBT_ERR_ASSERT;
        c->rep = static_cast<JbtTokToken*>(c->members->head->data);
        c->flags &= ~(class_own_rep | class_up_to_date);
    }
    // A new template makes earlier member tests and class comparisons void.
    if (c->rep != before) c->flags &= ~(class_tested | class_compared | class_seen);
    // Only a representative the class owned is freed, and only after its replacement is in place;
    // a borrowed one is still a member in the list.
    if (had_own && before != c->rep) JbtTokFreeToken(before, tok);
    return JBT_OK;
}

JbtResult JbtTokClassRealignMembers(JbtTokClass* c, Tok* tok) {
    if (c->flags & class_closed) return JBT_OK;
    JbtTokToken* rep = c->rep;
    if (!rep || !rep->bitmap) return JBT_ERR_ASSERT;
    for (JbtAdtListNode* n = c->members->head; n; n = n->next) {
        auto* m = static_cast<JbtTokToken*>(n->data);
        if (!m->bitmap || !m->dilation) return JBT_ERR_ASSERT;
        if (m == rep) continue;
        // The matcher works relative to the representative's bitmap, so its offset is subtracted
        // here and added back after the realignment.
        int32_t dx = m->dx - rep->dx, dy = m->dy - rep->dy;
        JbtTokRealign(rep->bitmap, rep->dilation, m->bitmap, m->dilation, &dx, &dy, tok);
        dx += rep->dx;
        dy += rep->dy;
        if (dx == m->dx && dy == m->dy) continue;
        if (c->votes) {
            // The new position is counted before the old one is withdrawn; if the add fails, the
            // member keeps its old offset and its old vote.
            JbtResult r = JbtTokVotesAdd(c, m->bitmap, dx, dy, tok);
            if (r == JBT_OK) r = JbtTokVotesRemove(c, m->bitmap, m->dx, m->dy, tok);
            if (r != JBT_OK) return r;
        }
        m->dx = static_cast<int16_t>(dx);
        m->dy = static_cast<int16_t>(dy);
    }
    return JBT_OK;
}

JbtResult JbtTokClassCheckMembers(Table* table, JbtTokClass* c, Tok* tok) {
    if ((c->flags & class_closed) || (c->flags & class_tested)) return JBT_OK;
    JbtTokToken* rep = c->rep;
    if (!rep || !rep->bitmap) return JBT_ERR_ASSERT;
    JbtAdtListNode* n = c->members->head;
    while (n) {
        auto* m = static_cast<JbtTokToken*>(n->data);
        if (!m->bitmap || m == rep) {
            n = n->next;
            continue;
        }
        // The offsets are working copies: a member that passes stays where it was, even if the
        // match found another position.
        int32_t dx = m->dx - rep->dx, dy = m->dy - rep->dy;
        if (JbtTokMatch(rep->bitmap, rep->dilation, m->bitmap, m->dilation, &dx, &dy, tok)) {
            n = n->next;
            continue;
        }
        bool moved = false;
        // If all three members of a class that is not old fail a computed template, the first two
        // move to classes of their own and the third keeps this class as its new representative.
        JbtResult r = JbtTokClassExpel(table, c, m, &moved, tok);
        if (r != JBT_OK) return r;
        if (moved) {
            r = JbtAdt_liRemAndNext(n, &n);
            if (r != JBT_OK) return r;
            continue;
        }
        // The class was rebuilt around its only member, so no node may follow, and the local rep
        // is no longer the class's and must not be used again.
        if (n->next) return JBT_ERR_ASSERT;
        break;
    }
    c->flags |= class_tested;
    return JBT_OK;
}

JbtResult JbtTokClassClose(JbtTokClass* c, Tok* tok, Table* table, bool force) {
    if (c->flags & class_closed) return JBT_OK;
    if ((c->flags & class_old) && !force) return JBT_ERR_ASSERT;
    JbtResult r = JbtTokClassUpdateRep(tok, c);
    if (r == JBT_OK) r = JbtTokClassCheckMembers(table, c, tok);
    if (r != JBT_OK) return r;
    // Testing may have expelled members, so the size is checked again: with closeCount 10, a class
    // that drops from 10 to 9 stays open unless the close is forced.
    if (!force && !closes_by_size(tok, c)) return JBT_OK;
    if (!(c->flags & class_own_rep)) {
        // The representative is a member whose bitmap is about to go: compute one from
        // the votes, whatever the member count, while the members still have bitmaps.
        r = ensure_votes(c, tok);
        JbtTokToken* computed = nullptr;
        if (r == JBT_OK) r = JbtTokComputeRep(tok, c, true, &computed);
        if (r != JBT_OK) return r;
        if (!computed) return JBT_ERR_ASSERT;
        c->rep = computed;
        c->flags |= class_own_rep | class_up_to_date;
        c->flags &= ~(class_tested | class_compared | class_seen);
    }
    // Set after the last step that can fail, so an error leaves the class open and its remaining
    // members with their bitmaps.
    c->flags |= class_closed;
    strip_members(c, tok);
    return JBT_OK;
}

// Folds Y into X, where dx and dy carry Y's coordinates into X's. X is the object that survives,
// even when it takes over Y's identity; Y is freed, and once merged is true the caller must drop
// its own node for Y, whatever the result.
JbtResult JbtTokClassMerge(JbtTokClass* y, JbtTokClass* x, Tok* tok, Table* table, int32_t dx,
                           int32_t dy, bool* merged) {
    *merged = false;
    JbtResult r = ensure_votes(x, tok);
    if (r != JBT_OK) return r;
    if (x->flags & class_closed) {
        if (y->flags & class_old) {
            if (x->flags & class_old) return JBT_ERR_ASSERT;
            r = adopt_identity(y, x, tok, dx, dy);
            if (r != JBT_OK) return r;
            x->flags = y->flags;
        } else if (y->votes) {
            r = JbtTokVotesMerge(x, y, dx, dy, tok);
            if (r != JBT_OK) return r;
            move_members(y, dx, dy);
            // Members joining a closed class give up their bitmaps; a closed Y has already done
            // so.
            if (!(y->flags & class_closed)) strip_members(y, tok);
            r = take_members(x, y);
            if (r != JBT_OK) return r;
        } else {
            // Without votes Y can only be a lone token at its origin, so it joins like any new
            // token, and AddMember sets its offset to dx, dy.
            if (member_count(y) != 1) return JBT_ERR_ASSERT;
            auto* m = static_cast<JbtTokToken*>(y->members->head->data);
            if (m->dx != 0 || m->dy != 0) return JBT_ERR_ASSERT;
            r = JbtTokClassAddMember(x, dx, dy, m, tok);
            if (r != JBT_OK) return r;
            JbtAdt_liClear(y->members);
        }
        // A borrowed representative is one of the members X now holds, so Y must let go of it
        // before it is freed.
        if (y->rep && !(y->flags & class_own_rep)) y->rep = nullptr;
        JbtTokFreeClass(y, tok);
        *merged = true;
        x->flags &= ~class_tested;
        return JBT_OK;
    }
    if (y->flags & class_closed) {
        if (!y->votes || !(y->flags & class_own_rep)) return JBT_ERR_ASSERT;
        const int32_t yflags = y->flags;
        r = adopt_identity(y, x, tok, dx, dy);
        if (r != JBT_OK) return r;
        // The comparison history goes with the template: X's own marks are dropped and Y's are
        // taken over along with its representative.
        x->flags = (x->flags & ~(class_frozen | class_compared | class_seen)) | class_own_rep |
                   (yflags & (class_frozen | class_old | class_compared | class_seen));
        // Makes the close below ask for a template from the merged votes, except in an old class,
        // whose representative UpdateRep leaves alone.
        x->flags &= ~class_up_to_date;
        JbtTokFreeClass(y, tok);
        *merged = true;
        // Forced, because the members from Y have no bitmaps and the class must end closed
        // whatever its size, and because an old class refuses an unforced close.
        r = JbtTokClassClose(x, tok, table, true);
        if (r != JBT_OK) return r;
        x->flags &= ~class_tested;
        return JBT_OK;
    }
    if (y->votes) {
        r = JbtTokVotesMerge(x, y, dx, dy, tok);
        if (r != JBT_OK) return r;
        move_members(y, dx, dy);
        r = take_members(x, y);
        if (r != JBT_OK) return r;
    } else {
        if (member_count(y) != 1) return JBT_ERR_ASSERT;
        auto* m = static_cast<JbtTokToken*>(y->members->head->data);
        r = JbtTokClassAddMember(x, dx, dy, m, tok);
        if (r != JBT_OK) return r;
        JbtAdt_liClear(y->members);
    }
    if (y->rep && !(y->flags & class_own_rep)) y->rep = nullptr;
    JbtTokFreeClass(y, tok);
    *merged = true;
    // Counts both sets of members: with closeCount 10, classes of 6 and 5 make 11 and close. That
    // close is forced, so it goes through even if testing then expels two and leaves 9.
    if (!closes_by_size(tok, x)) {
        // Only the two representatives were compared, so the joined members still have to be
        // tested against X's template.
        x->flags &= ~class_tested;
        return JBT_OK;
    }
    r = JbtTokClassClose(x, tok, table, true);
    if (r != JBT_OK) return r;
    x->flags &= ~class_tested;
    return JBT_OK;
}

// dx and dy are passed by value, so the offset the matcher finds is dropped and the caller's
// position stays as it was.
bool tok_passes(const Tok* tok, const JbtTokToken* rep, const JbtTokToken* m, int32_t dx, int32_t dy) {
    return JbtTokMatch(rep->bitmap, rep->dilation, m->bitmap, m->dilation, &dx, &dy, tok);
}

JbtResult JbtTokClassTryMerge(Tok* tok, Table* table, JbtTokClass* x, JbtTokClass* y,
                              bool* merged) {
    *merged = false;
    if (!x->rep || !y->rep) return JBT_ERR_ASSERT;
    // Two old classes each have an identity to keep, so they are left apart, which is not an
    // error.
    if ((x->flags & class_old) && (y->flags & class_old)) return JBT_OK;
    JbtTokToken* a = x->rep;
    JbtTokToken* b = y->rep;
    if (!a->bitmap || !b->bitmap) return JBT_ERR_ASSERT;
    int32_t dx = 0, dy = 0;
    if (!JbtTokMatch(a->bitmap, a->dilation, b->bitmap, b->dilation, &dx, &dy, tok)) return JBT_OK;
    JbtTokRealign(a->bitmap, a->dilation, b->bitmap, b->dilation, &dx, &dy, tok);
    // Y's coordinates: its representative sits at its own offset there.
    dx += a->dx - b->dx;
    // If a sits at 2, b at -1 and the match puts b 1 past a, the shift is 1 + 2 + 1 = 4, which
    // takes b from -1 to 3, one past a.
    dy += a->dy - b->dy;
    // A closed class keeps its template, and members that join it lose their bitmaps, so
    // no later test reaches them: the open class's members join only when each one
    // matches that template where the merge puts it.
    if ((x->flags & class_closed) != (y->flags & class_closed)) {
        const bool x_fixed = (x->flags & class_closed) != 0;
        const JbtTokClass* open = x_fixed ? y : x;
        const JbtTokToken* fixed = x_fixed ? a : b;
        // the open class's coordinates relative to the fixed representative's bitmap
        const int32_t ox = x_fixed ? dx - a->dx : -dx - b->dx;
        const int32_t oy = x_fixed ? dy - a->dy : -dy - b->dy;
        for (JbtAdtListNode* n = open->members->head; n; n = n->next) {
            const auto* m = static_cast<const JbtTokToken*>(n->data);
            // One failing member calls off the whole merge, before either class has been changed.
            if (m->bitmap && !tok_passes(tok, fixed, m, m->dx + ox, m->dy + oy)) return JBT_OK;
        }
    }
    return JbtTokClassMerge(y, x, tok, table, dx, dy, merged);
}

JbtResult JbtTokClassTryAdd(Tok* tok, Table* table, JbtTokClass* c, JbtTokToken* t, bool* added) {
    *added = false;
    JbtTokToken* rep = c->rep;
    if (!rep || !rep->bitmap) return JBT_ERR_ASSERT;
    int32_t dx = 0, dy = 0;
    if (!JbtTokMatch(rep->bitmap, rep->dilation, t->bitmap, t->dilation, &dx, &dy, tok))
        return JBT_OK;
    JbtTokRealign(rep->bitmap, rep->dilation, t->bitmap, t->dilation, &dx, &dy, tok);
    // The match offset is relative to the representative, so its place in the class is added: a
    // representative at 2 and a match at 1 put the token at 3.
    JbtResult r = JbtTokClassAddMember(c, dx + rep->dx, dy + rep->dy, t, tok);
    if (r != JBT_OK) return r;
    *added = true;
    // added is already true here, so a caller knows the class holds the token even if closing
    // fails. The close is not forced: it tests the members first and may expel some, this token
    // included.
    if (!(c->flags & class_closed) && closes_by_size(tok, c))
        return JbtTokClassClose(c, tok, table, false);
    return JBT_OK;
}

}  // namespace imgforge::jbt
