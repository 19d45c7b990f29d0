// The class table: classes filed by the size of their representatives, so that a token or
// a class is only ever compared with classes of nearly the same size, and the clustering
// passes that merge matching classes before they are given out. The neighbour offsets
// cover one half-plane, so each pair of neighbouring cells is visited once.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tok_internal.h"

namespace imgforge::jbt {

namespace {

JbtAdtList* cell(const Table* t, int32_t x, int32_t y) { return tok_cell(t, x, y); }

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
    const int32_t(*used)[2] = tok_used_cells(t);
    for (int32_t i = 0; i < t->usedCount; ++i)
        for (JbtAdtListNode* n = cell(t, used[i][0], used[i][1])->head; n; n = n->next)
            out.push_back(static_cast<JbtTokClass*>(n->data));
    return out;
}

JbtResult refile(Tok* tok, Table* t, bool mark) {
    struct Move {
        JbtAdtListNode* node;
        JbtTokClass* cls;
    };
    std::vector<Move> moves;
    const int32_t(*used)[2] = tok_used_cells(t);
    for (int32_t i = 0; i < t->usedCount; ++i) {
        const int32_t x = used[i][0], y = used[i][1];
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

// The first class of the cells around the token's size whose template the token matches,
// or null: the cells as a new token is offered to them (own size, narrower, shorter),
// then the other half-plane. On the scans it costs no more bytes than looking for the
// closest template, and stops at the first.
JbtTokClass* first_class(Tok* tok, Table* t, const JbtTokToken* m) {
    for (int32_t sign : {1, -1})
        for (int32_t i = sign > 0 ? 0 : 1; i < tok->offsetCount; ++i) {
            JbtAdtList* l = cell(t, m->width + sign * tok->offsets[i][0],
                                 m->height + sign * tok->offsets[i][1]);
            for (JbtAdtListNode* n = l ? l->head : nullptr; n; n = n->next) {
                auto* c = static_cast<JbtTokClass*>(n->data);
                if (c->rep && c->rep->bitmap && tok_passes(tok, c->rep, m, 0, 0)) return c;
            }
        }
    return nullptr;
}

// Tests the members of every class whose representative changed since its members were
// tested (merges compare representatives only, and templates are recomputed from merged
// votes, so a member can end far from the template it will be drawn as). A member that
// fails leaves its class, whose template stays as it is: the members that passed it still
// pass. The members taken out then join, one by one, the first class around them whose
// template they match, classes founded by earlier ones included, else found one; the
// templates they join stay as tested, so one sweep leaves every member matching its
// class's template.
JbtResult settle_members(Tok* tok, Table* t) {
    std::vector<JbtTokToken*> loose;
    JbtResult r = JBT_OK;
    const int32_t(*used)[2] = tok_used_cells(t);
    for (int32_t i = 0; i < t->usedCount && r == JBT_OK; ++i) {
        JbtAdtList* l = cell(t, used[i][0], used[i][1]);
        JbtAdtListNode* cn = l ? l->head : nullptr;
        while (cn) {
            auto* c = static_cast<JbtTokClass*>(cn->data);
            JbtTokToken* rep = c->rep;
            if ((c->flags & (class_closed | class_tested)) || !rep || !rep->bitmap) {
                cn = cn->next;
                continue;
            }
            JbtAdtListNode* n = c->members->head;
            while (n && r == JBT_OK) {
                auto* m = static_cast<JbtTokToken*>(n->data);
                if (m == rep || !m->bitmap || tok_passes(tok, rep, m, m->dx - rep->dx, m->dy - rep->dy)) {
                    n = n->next;
                    continue;
                }
                if (!c->votes) {
                    r = JBT_ERR_ASSERT;
                    break;
                }
                r = JbtTokVotesRemove(c, m->bitmap, m->dx, m->dy, tok);
                if (r == JBT_OK) r = JbtAdt_liRemAndNext(n, &n);
                if (r != JBT_OK) break;
                m->dx = 0;
                m->dy = 0;
                loose.push_back(m);
            }
            if (r != JBT_OK) break;
            c->flags |= class_tested;
            if (c->members->count > 0) {
                cn = cn->next;
                continue;
            }
            // Every member failed a computed template: the class goes.
            r = JbtAdt_liRemAndNext(cn, &cn);
            if (r != JBT_OK) break;
            --t->count;
            tok_free_class_deep(c, tok);
        }
    }
    // Members not yet in a class when a failure ends the sweep are freed.
    std::size_t k = 0;
    while (k < loose.size() && r == JBT_OK) {
        JbtTokToken* m = loose[k];
        bool added = false;
        if (JbtTokClass* c = first_class(tok, t, m)) r = JbtTokClassTryAdd(tok, t, c, m, &added);
        if (added || r != JBT_OK) {
            k += added ? 1 : 0;
            continue;
        }
        JbtTokClass* fresh = nullptr;
        r = JbtTokClassNew(m, &fresh, tok);
        if (r != JBT_OK) break;
        ++k;
        r = JbtTokTableFile(t, fresh, tok);
        if (r != JBT_OK) tok_free_class_deep(fresh, tok);
    }
    for (; k < loose.size(); ++k) JbtTokFreeToken(loose[k], tok);
    return r;
}

}  // namespace

JbtResult JbtTokTableFile(Table* t, JbtTokClass* c, Tok* tok) {
    if (!c->rep) return JBT_ERR_ASSERT;
    const int32_t w = c->rep->width, h = c->rep->height;
    if (w < 0 || h < 0 || w > 0xFFFF || h > 0xFFFF) return JBT_ERR_ASSERT;
    JbtResult r = JBT_OK;
    if (!t->cells) {
        r = JbtAdt_smNew(&t->cells, 1, 0, tok->state);
        if (r != JBT_OK) return r;
    }
    JbtAdtList* l = cell(t, w, h);
    if (!l) {
        if (t->usedCount == t->usedCapacity) {
            int32_t cap = t->usedCapacity ? t->usedCapacity * 2 : 64;
            auto* u = static_cast<int32_t(*)[2]>(
                tok->state->realloc(t->used, static_cast<std::size_t>(cap) * 8));
            if (!u) return report(tok->state, JBT_ERR_NO_MEMORY);
            t->used = u;
            t->usedCapacity = cap;
        }
        r = JbtAdt_liNew(&l, tok->state);
        if (r != JBT_OK) return r;
        r = JbtAdt_smSet(t->cells, uint32_t(w), uint32_t(h), l);
        if (r != JBT_OK) {
            JbtAdt_liFree(l);
            return r;
        }
        t->used[t->usedCount][0] = w;
        t->used[t->usedCount][1] = h;
        if (t->usedCount > 0) {
            const int32_t* last = t->used[t->usedCount - 1];
            if (last[1] > h || (last[1] == h && last[0] > w)) t->usedSorted = 0;
        }
        ++t->usedCount;
    }
    r = JbtAdt_liAdd(l, c, nullptr);
    if (r != JBT_OK) return r;
    ++t->count;
    return JBT_OK;
}

JbtAdtList* tok_cell(const Table* t, int32_t x, int32_t y) {
    if (!t->cells || x < 0 || y < 0 || x > 0xFFFF || y > 0xFFFF) return nullptr;
    const JbtAdtSparseMatrix* m = t->cells;
    if (!JbtAdt_smIsAllocated(m, uint32_t(x), uint32_t(y))) return nullptr;
    return static_cast<JbtAdtList*>(m->cells[y][uint32_t(x) - m->firstColumn[y]]);
}

const int32_t (*tok_used_cells(Table* t))[2] {
    if (!t->usedSorted && t->usedCount > 1) {
        struct Cell {
            int32_t x, y;
        };
        auto* c = reinterpret_cast<Cell*>(t->used);
        std::sort(c, c + t->usedCount,
                  [](const Cell& a, const Cell& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    }
    t->usedSorted = 1;
    return t->used;
}

void tok_clear_cells(Table* t, Tok* tok, bool free_classes) {
    for (int32_t i = 0; i < t->usedCount; ++i) {
        JbtAdtList* l = cell(t, t->used[i][0], t->used[i][1]);
        if (!l) continue;
        if (free_classes)
            for (JbtAdtListNode* n = l->head; n; n = n->next)
                tok_free_class_deep(static_cast<JbtTokClass*>(n->data), tok);
        JbtAdt_liFree(l);
        JbtAdt_smSet(t->cells, uint32_t(t->used[i][0]), uint32_t(t->used[i][1]), nullptr);
    }
    t->usedCount = 0;
    t->usedSorted = 1;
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
        if (x <= 0 || y <= 0) continue;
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
    // A snapshot of the cells in row order: merges never add cells, and a class expelled
    // on the way waits in its new cell for the next pass.
    const int32_t(*used)[2] = tok_used_cells(t);
    std::vector<std::pair<int32_t, int32_t>> cells(static_cast<std::size_t>(t->usedCount));
    for (int32_t i = 0; i < t->usedCount; ++i) cells[static_cast<std::size_t>(i)] = {used[i][0], used[i][1]};
    for (auto [x, y] : cells) {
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
        for (auto [x, y] : cells) {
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
    r = tok_pass(tok, t, 0);
    if (r == JBT_OK) r = settle_members(tok, t);
    return r;
}

}  // namespace imgforge::jbt
