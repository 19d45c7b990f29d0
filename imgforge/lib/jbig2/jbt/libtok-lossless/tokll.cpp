// The lossless token matcher (JbtLlTok*): one hash table of classes per token size, kept
// in a sparse matrix at (width, height), and a shortcut for runs of identical small tokens
// (dots, hyphens) that skips the tables altogether.
#include "tokll.h"

#include <cstring>

#include "../jbt_internal.h"

namespace imgforge::jbt {

// Packs the total run length, the first run's start and the run count into 16 bits, then reduces
// them modulo 379. A start or count above 15 is left out rather than cut down. Two runs of length
// 3, the first starting at 2, give 6 * 256 + 2 * 16 + 2 = 1570, and so 54. Unequal tokens may
// share a value; class_equal tells them apart.
uint32_t lltok_run_hash(const JbtLlRun* runs, int32_t count) {
    uint32_t sum = 0;
    // Stops as soon as the total passes 255, the most the upper byte of the key can hold; all such
    // tokens hash to 0.
    for (int32_t i = 0; i < count && sum <= 255; ++i) sum += runs[i].length;
    if (sum > 255) return 0;
    uint32_t key = sum << 8;
    if (count <= 15) key |= static_cast<uint32_t>(count);
    if (count > 0 && runs[0].start <= 15) key |= static_cast<uint32_t>(runs[0].start) * 16;
    return (key & 0xFFFF) % 379;
}

// Rebuilds the rows from the runs alone. Runs (0,3), (5,2), (1,4), as start and length, have ends
// 3, 7 and 5; the third starts before 7 and so opens row 1, giving width 8 and height 2. No runs
// at all give 1 by 1.
LlSize lltok_size_of(const JbtLlRun* runs, int32_t count) {
    int32_t right = 0;
    int32_t row = 0;
    bool after_marker = true;  // the first run stays on the current row
    int32_t prev_end = 0;
    for (int32_t i = 0; i < count; ++i) {
        const JbtLlRun& r = runs[i];
        // A run of length zero carries no pixels: its start is the row number on which the next
        // run lies.
        if (r.length == 0) {
            row = r.start;
            after_marker = true;
            continue;
        }
        // Within a row each run starts beyond the end of the one before, so a start at or before
        // that end means the next row.
        if (!after_marker && r.start <= prev_end) ++row;
        after_marker = false;
        prev_end = r.start + r.length;
        if (prev_end > right) right = prev_end;
    }
    return LlSize{1 + right, 1 + row};
}

namespace {

bool same_runs(const JbtLlRun* a, const JbtLlRun* b, int32_t n) {
    return n == 0 || std::memcmp(a, b, static_cast<std::size_t>(n) * sizeof(JbtLlRun)) == 0;
}

// Width and height are not compared, because a table holds classes of a single size.
int class_equal(void*, void* key, void* element) {
    auto* a = static_cast<const JbtLlTokClass*>(key);
    auto* b = static_cast<const JbtLlTokClass*>(element);
    return a->runCount == b->runCount && same_runs(a->runs, b->runs, a->runCount);
}

uint32_t class_hash(void*, void* key) {
    auto* c = static_cast<const JbtLlTokClass*>(key);
    return lltok_run_hash(c->runs, c->runCount);
}

bool copy_mode(const JbtLlTokMatcher* m) { return (m->options & JBT_LLTOK_COPY) != 0; }

// A token's array goes once it is matched or refused, unless the caller keeps it.
void drop_token_runs(const JbtLlTokMatcher* m, JbtLlToken* t) {
    if (!copy_mode(m) && t->runs) {
        m->state->free(t->runs);
        t->runs = nullptr;
    }
}

JbtResult list_member(JbtLlTokClass* c, intptr_t datum) {
    // A class may lack a list if making it failed after the class was filed; its tokens are then
    // counted but their data not recorded.
    if (!c->members) return JBT_OK;
    return JbtAdt_liAdd(c->members, reinterpret_cast<void*>(datum), nullptr);
}

// The hash table of a size, made when absent.
JbtResult table_for(JbtLlTokMatcher* m, int32_t w, int32_t h, JbtAdtHashTable** out) {
    void* cell = nullptr;
    JbtResult r = JbtAdt_smGet(m->sizeTable, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                               &cell);
    if (r != JBT_OK) return r;
    if (!cell) {
        JbtAdtHashTable* t = nullptr;
        r = JbtAdt_htNew(&t, nullptr, class_equal, class_hash, nullptr, 0, m->state);
        if (r != JBT_OK) return r;
        r = JbtAdt_smSet(m->sizeTable, static_cast<uint32_t>(w), static_cast<uint32_t>(h), t);
        // The matrix did not take the table, so nothing else would free it.
        if (r != JBT_OK) {
            JbtAdt_htFree(t);
            return r;
        }
        cell = t;
    }
    *out = static_cast<JbtAdtHashTable*>(cell);
    return JBT_OK;
}

// Visits every hash table of the size table, height then width ascending; the visitor
// gets the table and may clear the cell through the pointer it is given.
template <class Visit>
JbtResult each_table(JbtAdtSparseMatrix* sm, Visit&& visit) {
    for (int32_t y = 0; y <= sm->highestUsedRow; y = JbtAdt_smGetNextY(sm, y)) {
        if (y > sm->highestAllocatedRow || !sm->cells[y]) continue;
        for (uint32_t i = 0; i < sm->windowLength[y]; ++i) {
            void*& cell = sm->cells[y][i];
            if (!cell) continue;
            JbtResult r = visit(static_cast<JbtAdtHashTable*>(cell), cell);
            if (r != JBT_OK) return r;
        }
    }
    return JBT_OK;
}

void free_class(JbtLlTokClass* c, JbtState* st) {
    if (c->runs) st->free(c->runs);
    pool_delete(st, 4, c);
}

void close_matcher(JbtLlTokMatcher* m) {
    JbtState* st = m->state;
    each_table(m->sizeTable, [&](JbtAdtHashTable* t, void*&) {
        // Once closing is set the classes belong to the list handed to the caller, and only the
        // tables may go.
        if (!m->closing) {
            void* e = nullptr;
            JbtAdt_htResetGetNextElement(t);
            for (JbtAdt_htGetNextElement(t, &e); e; JbtAdt_htGetNextElement(t, &e))
                free_class(static_cast<JbtLlTokClass*>(e), st);
        }
        JbtAdt_htFree(t);
        return JBT_OK;
    });
    JbtAdt_smFree(m->sizeTable);
    st->free(m);
}

// Gives out every class; with clear the cells are emptied and their tables freed.
JbtResult give_out(JbtLlTokMatcher* m, JbtAdtList** out, bool clear) {
    JbtAdtList* list = nullptr;
    JbtResult r = JbtAdt_liNew(&list, m->state);
    if (r != JBT_OK) return r;
    r = each_table(m->sizeTable, [&](JbtAdtHashTable* t, void*&) {
        void* e = nullptr;
        JbtAdt_htResetGetNextElement(t);
        for (JbtAdt_htGetNextElement(t, &e); e; JbtAdt_htGetNextElement(t, &e)) {
            JbtResult a = JbtAdt_liAdd(list, e, nullptr);
            if (a != JBT_OK) return a;
        }
        return JBT_OK;
    });
    // Only the list is dropped; the classes are still in their tables, so the matcher stays as it
    // was.
    if (r != JBT_OK) {
        JbtAdt_liFree(list);
        return r;
    }
    // Clearing waits until every class is listed, so a failure above cannot lose any. Emptied
    // cells make table_for create a new table later.
    if (clear)
        each_table(m->sizeTable, [](JbtAdtHashTable* t, void*& cell) {
            JbtAdt_htFree(t);
            cell = nullptr;
            return JBT_OK;
        });
    *out = list;
    return JBT_OK;
}

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

// The default state is null, which JbtLlTokInit refuses, so the caller must fill it in.
JbtLlTokParams* JbtLlTokSetDefaults(JbtLlTokParams* params) {
    if (params) *params = JbtLlTokParams{0, nullptr};
    return params;
}

JbtResult JbtLlTokInit(JbtLlTokMatcher** handle, const JbtLlTokParams* params) {
    if (!params) return JBT_ERR_NULL_POINTER;
    JbtState* st = params->state;
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!handle) return report(st, JBT_ERR_NULL_POINTER);
    // Classes are taken from pool 4, whose blocks must be large enough for one.
    if (Jbt_getPoolSize(4) < sizeof(JbtLlTokClass)) return JBT_ERR_ASSERT;
    auto m = state_malloc<JbtLlTokMatcher>(st, sizeof(JbtLlTokMatcher));
    if (!m) return report(st, JBT_ERR_NO_MEMORY);
    *m = JbtLlTokMatcher{};
    m->options = params->options;
    m->state = st;
    // The built-in empty class stands for "no recent token", so the pointer is never null.
    m->recentSmall = &m->emptyClass;
    JbtResult r = JbtAdt_smNew(&m->sizeTable, 1, 0, st);
    if (r != JBT_OK) return r;
    *handle = m.release();
    return JBT_OK;
}

// Equal tokens get the id proposed for the first of them: three with proposals 7, 8 and 9 all
// return 7 and raise classCount once. Without JBT_LLTOK_COPY the token's array is taken over and
// its pointer cleared, except when the argument checks fail; with it the caller keeps the array.
JbtResult JbtLlAddToken(JbtLlTokMatcher* m, JbtLlToken* t, int32_t proposedId,
                        int32_t* classId) {
    if (!m || !t || !classId) return JBT_ERR_ASSERT;
    if (!t->runs || t->runCount < 0) return JBT_ERR_ASSERT;
    JbtState* st = m->state;

    JbtLlTokClass* recent = m->recentSmall;
    // Equal runs suffice here; the token's stated width and height are not looked at.
    if (recent != &m->emptyClass && recent->runCount == t->runCount &&
        same_runs(recent->runs, t->runs, t->runCount)) {
        ++recent->memberCount;
        drop_token_runs(m, t);
        *classId = recent->classId;
        return list_member(recent, t->datum);
    }

    int32_t w = t->width;
    int32_t h = t->height;
    // One unknown dimension is enough for both to be worked out from the runs.
    if (w == -1 || h == -1) {
        LlSize s = lltok_size_of(t->runs, t->runCount);
        w = s.width;
        h = s.height;
    }
    if (w < 0 || h < 0) {
        drop_token_runs(m, t);
        return JBT_ERR_ASSERT;
    }

    // The candidate serves as the lookup key, and becomes the class itself if no equal one is
    // found.
    JbtLlTokClass* cand = nullptr;
    JbtResult r = pool_new(st, 4, &cand);
    if (r != JBT_OK) {
        drop_token_runs(m, t);
        return r;
    }
    cand->runCount = t->runCount;
    cand->width = w;
    cand->height = h;
    cand->memberCount = 1;
    cand->classId = proposedId;
    if (copy_mode(m)) {
        std::size_t bytes = static_cast<std::size_t>(t->runCount) * sizeof(JbtLlRun);
        // Asks for at least one byte, as a null result for size zero would pass for lack of
        // memory.
        cand->runs = static_cast<JbtLlRun*>(st->malloc(bytes ? bytes : 1));
        if (!cand->runs) {
            pool_delete(st, 4, cand);
            return report(st, JBT_ERR_NO_MEMORY);
        }
        if (bytes) std::memcpy(cand->runs, t->runs, bytes);
    } else {
        cand->runs = t->runs;
    }

    JbtAdtHashTable* table = nullptr;
    void* found = nullptr;
    r = table_for(m, w, h, &table);
    if (r == JBT_OK) r = JbtAdt_htAddToTable(table, cand, &found);
    if (r != JBT_OK) {
        // Without copying, this also frees the token's own array, so the token's pointer must be
        // cleared next.
        free_class(cand, st);
        if (!copy_mode(m)) t->runs = nullptr;
        return r;
    }
    // Only tokens of fewer than five runs replace the recent class, so a larger token between two
    // dots does not disturb the shortcut.
    const bool small = t->runCount < 5;
    if (found) {
        auto* c = static_cast<JbtLlTokClass*>(found);
        ++c->memberCount;
        free_class(cand, st);
        if (!copy_mode(m)) t->runs = nullptr;
        if (small) m->recentSmall = c;
        *classId = c->classId;
        return list_member(c, t->datum);
    }
    if (!copy_mode(m)) t->runs = nullptr;  // the class owns the array now
    m->memoryFigure = static_cast<int32_t>(sizeof(JbtLlTokClass)) + 2 * t->runCount;
    if (small) m->recentSmall = cand;
    ++m->classCount;
    *classId = proposedId;
    // Made only now, since a candidate that matched is discarded without needing a list. The class
    // is already filed, so a failure here leaves it in its table.
    r = JbtAdt_liNew(&cand->members, st);
    if (r != JBT_OK) return r;
    return JbtAdt_liAdd(cand->members, reinterpret_cast<void*>(t->datum), nullptr);
}

JbtResult JbtLlTokPartial(JbtLlTokMatcher* m, JbtAdtList** list) {
    if (!m) return JBT_ERR_ASSERT;
    if (!list) return report(m->state, JBT_ERR_NULL_POINTER);
    JbtResult r = give_out(m, list, true);
    // The classes are the caller's now, and may be freed before any come back: the quick
    // path must not reach one of them.
    if (r == JBT_OK) m->recentSmall = &m->emptyClass;
    return r;
}

// Files each class again under its stored size, so later tokens can join it with its id and count
// intact. The list is freed only on success.
JbtResult JbtLlTokResume(JbtLlTokMatcher* m, JbtAdtList* list) {
    if (!m) return JBT_ERR_ASSERT;
    if (!list) return JBT_OK;
    for (JbtAdtListNode* n = list->head; n; n = n->next) {
        auto* c = static_cast<JbtLlTokClass*>(n->data);
        if (!c) return JBT_ERR_ASSERT;
        JbtAdtHashTable* table = nullptr;
        JbtResult r = table_for(m, c->width, c->height, &table);
        if (r == JBT_OK) r = JbtAdt_htAddToTable(table, c, nullptr);
        if (r != JBT_OK) return r;
    }
    m->recentSmall = &m->emptyClass;
    return JbtAdt_liFree(list);
}

// On failure the matcher stays open and still owns its classes; on success it is gone and the
// caller owns the list and classes.
JbtResult JbtLlTokFinal(JbtLlTokMatcher* m, JbtAdtList** list) {
    if (!m) return JBT_ERR_ASSERT;
    if (!list) return report(m->state, JBT_ERR_NULL_POINTER);
    JbtResult r = give_out(m, list, false);
    if (r != JBT_OK) return r;
    m->closing = 1;
    close_matcher(m);
    return JBT_OK;
}

// Frees the classes still in the tables; those given out by JbtLlTokPartial and not resumed are
// untouched.
void JbtLlTokAbort(JbtLlTokMatcher* m) {
    if (m) close_matcher(m);
}

void JbtLlTokFreeClass(JbtLlTokClass* cls, JbtState* state) {
    if (cls && state) free_class(cls, state);
}

// Frees the classes before the list, whose nodes are the way to reach them; entries with null data
// are skipped.
void JbtLlTokFreeOutput(JbtAdtList* list, JbtState* state) {
    if (!list || !state) return;
    for (JbtAdtListNode* n = list->head; n; n = n->next)
        if (n->data) free_class(static_cast<JbtLlTokClass*>(n->data), state);
    JbtAdt_liFree(list);
}

int32_t JbtLlTokMemUsage(const JbtLlTokMatcher* m) { return m ? m->memoryFigure : 0; }

}  // extern "C"
