// The class table: classes filed by the size of their representatives, so that a token or
// a class is only ever compared with classes of nearly the same size, and the clustering
// passes that merge matching classes before they are given out. The neighbour offsets
// cover one half-plane, so each pair of neighbouring cells is visited once.
#include <cstring>
#include <vector>

#include "tok_internal.h"

namespace imgforge::jbt {

namespace {

JbtAdtList*& cell(Table* t, int32_t x, int32_t y) {
    return t->cells[int64_t{y} * t->columns + x];
}

bool inside(const Table* t, int32_t x, int32_t y) {
    return x >= 0 && y >= 0 && x < t->columns && y < t->rows;
}

JbtResult grow(Table* t, Tok* tok, int32_t x, int32_t y) {
    if (x < t->columns && y < t->rows) return JBT_OK;
    const int32_t cols = x + 1 > t->columns ? x + 1 : t->columns;
    const int32_t rows = y + 1 > t->rows ? y + 1 : t->rows;
    auto* cells = static_cast<JbtAdtList**>(
        tok->state->calloc(static_cast<std::size_t>(int64_t{cols} * rows), sizeof(JbtAdtList*)));
    if (!cells) return report(tok->state, JBT_ERR_NO_MEMORY);
    for (int32_t r = 0; r < t->rows; ++r)
        for (int32_t c = 0; c < t->columns; ++c) cells[int64_t{r} * cols + c] = cell(t, c, r);
    if (t->cells) tok->state->free(t->cells);
    t->cells = cells;
    t->columns = cols;
    t->rows = rows;
    return JBT_OK;
}

int32_t members_of(const JbtTokClass* c) { return c->members ? c->members->count : 0; }

bool pair_allowed(int kind, const JbtTokClass* q, const JbtTokClass* r) {
    if ((q->flags & class_compared) && (r->flags & class_compared)) return false;
    if (kind == 1) return members_of(q) > 1 || members_of(r) > 1;
    if (kind == 2) return members_of(q) <= 1 && members_of(r) <= 1;
    return true;
}

// Every class in table order (rows, columns, list order); a snapshot, so that visits may
// file new classes.
std::vector<JbtTokClass*> all_classes(Table* t) {
    std::vector<JbtTokClass*> out;
    for (int32_t y = 0; y < t->rows; ++y)
        for (int32_t x = 0; x < t->columns; ++x)
            if (JbtAdtList* l = cell(t, x, y))
                for (JbtAdtListNode* n = l->head; n; n = n->next)
                    out.push_back(static_cast<JbtTokClass*>(n->data));
    return out;
}

JbtResult refile(Tok* tok, Table* t, bool mark) {
    struct Move {
        JbtAdtListNode* node;
        JbtTokClass* cls;
    };
    std::vector<Move> moves;
    for (int32_t y = 0; y < t->rows; ++y)
        for (int32_t x = 0; x < t->columns; ++x)
            if (JbtAdtList* l = cell(t, x, y))
                for (JbtAdtListNode* n = l->head; n; n = n->next) {
                    auto* c = static_cast<JbtTokClass*>(n->data);
                    if (mark) {
                        if (c->flags & class_seen) c->flags |= class_compared;
                        c->flags |= class_seen;
                    }
                    if (c->rep && (c->rep->width != x || c->rep->height != y)) {
                        c->flags &= ~class_compared;
                        moves.push_back({n, c});
                    }
                }
    for (const Move& m : moves) {
        JbtResult r = JbtAdt_liRem(m.node);
        if (r != JBT_OK) return r;
        --t->count;
        r = JbtTokTableFile(t, m.cls, tok);
        if (r != JBT_OK) return r;
    }
    return JBT_OK;
}

// Compares q with each class of list from node `from` on, merging matches into q.
JbtResult merge_into(Tok* tok, Table* t, int kind, JbtTokClass* q, JbtAdtListNode* from) {
    JbtAdtListNode* n = from;
    while (n) {
        if (kind == 2 && members_of(q) > 1) return JBT_OK;
        auto* r = static_cast<JbtTokClass*>(n->data);
        if (!pair_allowed(kind, q, r)) {
            n = n->next;
            continue;
        }
        bool merged = false;
        JbtResult res = JbtTokClassTryMerge(tok, t, q, r, &merged);
        if (merged) {
            JbtResult u = JbtAdt_liRemAndNext(n, &n);
            --t->count;
            if (u != JBT_OK && res == JBT_OK) res = u;
        } else {
            n = n->next;
        }
        if (res != JBT_OK) return report(tok->state, res);
    }
    return JBT_OK;
}

}  // namespace

JbtResult JbtTokTableFile(Table* t, JbtTokClass* c, Tok* tok) {
    if (!c->rep) return JBT_ERR_ASSERT;
    const int32_t w = c->rep->width, h = c->rep->height;
    JbtResult r = grow(t, tok, w, h);
    if (r != JBT_OK) return r;
    JbtAdtList*& l = cell(t, w, h);
    if (!l) {
        r = JbtAdt_liNew(&l, tok->state);
        if (r != JBT_OK) return r;
    }
    r = JbtAdt_liAdd(l, c, nullptr);
    if (r != JBT_OK) return r;
    ++t->count;
    return JBT_OK;
}

JbtResult tok_build_offsets(Tok* tok) {
    if (tok->offsets) return JBT_OK;
    const int32_t X = tok->widthReach > 0 ? tok->widthReach : 0;
    const int32_t Y = tok->heightReach > 0 ? tok->heightReach : 0;
    const int64_t n = ((2 * int64_t{Y} + 1) * (2 * int64_t{X} + 1) - 1) / 2 + 1;
    if (n > 1 << 20) return JBT_ERR_ASSERT;
    auto* o = static_cast<int32_t(*)[2]>(tok->state->malloc(static_cast<std::size_t>(n) * 8));
    if (!o) return report(tok->state, JBT_ERR_NO_MEMORY);
    int32_t k = 0;
    auto put = [&](int32_t ox, int32_t oy) {
        o[k][0] = ox;
        o[k][1] = oy;
        ++k;
    };
    put(0, 0);
    for (int32_t j = 1; j <= X + Y; ++j) {
        if (j <= X) put(-j, 0);
        for (int32_t m = j - 1; m >= 1; --m)
            if (m <= X && j - m <= Y) {
                put(-m, -(j - m));
                put(m, -(j - m));
            }
        if (j <= Y) put(0, -j);
    }
    tok->offsets = o;
    tok->offsetCount = k;
    return JBT_OK;
}

JbtResult JbtTokTableTryToken(Tok* tok, Table* t, JbtTokToken* token, bool* added) {
    *added = false;
    JbtResult r = tok_build_offsets(tok);
    if (r != JBT_OK) return r;
    for (int32_t i = 0; i < tok->offsetCount; ++i) {
        const int32_t x = token->width + tok->offsets[i][0];
        const int32_t y = token->height + tok->offsets[i][1];
        if (x <= 0 || y <= 0 || !inside(t, x, y)) continue;
        JbtAdtList* l = cell(t, x, y);
        if (!l) continue;
        for (JbtAdtListNode* n = l->head; n; n = n->next) {
            r = JbtTokClassTryAdd(tok, t, static_cast<JbtTokClass*>(n->data), token, added);
            if (r != JBT_OK || *added) return r;
        }
    }
    return JBT_OK;
}

JbtResult tok_each_class(Tok* tok, Table* t, Visit what) {
    for (JbtTokClass* c : all_classes(t)) {
        JbtResult r = JBT_OK;
        switch (what) {
            case Visit::update_rep: r = JbtTokClassUpdateRep(tok, c); break;
            case Visit::check_members: r = JbtTokClassCheckMembers(t, c, tok); break;
            case Visit::realign_members: r = JbtTokClassRealignMembers(c, tok); break;
        }
        if (r != JBT_OK) return r;
    }
    return JBT_OK;
}

JbtResult tok_pass(Tok* tok, Table* t, int kind) {
    JbtResult r = tok_build_offsets(tok);
    if (r == JBT_OK) r = refile(tok, t, kind == 0);
    if (r != JBT_OK) return r;
    for (int32_t y = 0; y < t->rows; ++y)
        for (int32_t x = 0; x < t->columns; ++x) {
            JbtAdtList* l = cell(t, x, y);
            if (!l) continue;
            for (JbtAdtListNode* n = l->head; n; n = n->next) {
                auto* q = static_cast<JbtTokClass*>(n->data);
                if (kind == 2 && members_of(q) > 1) continue;
                r = merge_into(tok, t, kind, q, n->next);
                if (r != JBT_OK) return r;
            }
        }
    for (int32_t i = 1; i < tok->offsetCount; ++i) {
        const int32_t ox = tok->offsets[i][0], oy = tok->offsets[i][1];
        for (int32_t y = 0; y < t->rows; ++y)
            for (int32_t x = 0; x < t->columns; ++x) {
                if (!inside(t, x + ox, y + oy)) continue;
                JbtAdtList* l = cell(t, x, y);
                JbtAdtList* l2 = cell(t, x + ox, y + oy);
                if (!l || !l2 || l == l2) continue;
                for (JbtAdtListNode* n = l->head; n; n = n->next) {
                    auto* q = static_cast<JbtTokClass*>(n->data);
                    if (kind == 2 && members_of(q) > 1) continue;
                    r = merge_into(tok, t, kind, q, l2->head);
                    if (r != JBT_OK) return r;
                }
            }
    }
    return JBT_OK;
}

JbtResult JbtTokCluster(Tok* tok, Table* t) {
    JbtResult r = tok_pass(tok, t, 0);
    if (r == JBT_OK) r = tok_each_class(tok, t, Visit::update_rep);
    if (r == JBT_OK) r = tok_each_class(tok, t, Visit::check_members);
    if (r == JBT_OK) r = tok_each_class(tok, t, Visit::update_rep);
    if (r == JBT_OK) r = tok_pass(tok, t, 1);
    if (r == JBT_OK) r = tok_pass(tok, t, 2);
    if (r != JBT_OK) return r;
    if (tok->finalCluster) {
        r = refile(tok, t, true);
        if (r != JBT_OK) return r;
        for (JbtTokClass* c : all_classes(t))
            c->flags &= ~(class_up_to_date | class_tested | class_compared | class_seen);
        return tok->finalCluster(t, tok, tok->finalClusterData);
    }
    for (;;) {
        const int32_t before = t->count;
        r = tok_pass(tok, t, 0);
        if (r == JBT_OK) r = tok_each_class(tok, t, Visit::update_rep);
        if (r != JBT_OK) return r;
        if (t->count == before) break;
    }
    return tok_pass(tok, t, 0);
}

}  // namespace imgforge::jbt
