// The token-dictionary document: the lossless matcher, and per section its token block,
// position block and the page records of the lossless tokens; ending, rolling back and
// restarting sections.
#include "jbt_tcly.h"

#include <algorithm>
#include <cstring>

#include "../jbt_internal.h"

namespace {

using namespace imgforge::jbt;

// Page slots allocated for each new section; the array is not grown here.
constexpr int32_t kPages = 15;

// Releases what one page record holds but not the record itself, which lives in the section's
// pages array. The buffer is freed only when the record owns it. Pointers and counts are cleared,
// so the slot can be filled again when the section is reused.
void free_page(JbtState* st, JbtTdcPageRecord* p) {
    if (p->ownsBuffer) st->free(p->buffer);
    p->buffer = nullptr;
    p->ownsBuffer = 0;
    st->free(p->positions);
    p->positions = nullptr;
    p->positionCount = 0;
}

// Frees a matcher output with the member lists of its classes.
void free_ll_output(JbtState* st, JbtAdtList* list) {
    if (!list) return;
    for (JbtAdtListNode* n = list->head; n; n = n->next) {
        auto* c = static_cast<JbtLlTokClass*>(n->data);
        // The member lists go first, while the classes are still reachable, and each pointer is
        // nulled so that the later release of the output cannot meet a freed list.
        if (c && c->members) JbtAdt_liFree(c->members);
        if (c) c->members = nullptr;
    }
    JbtLlTokFreeOutput(list, st);
}

JbtResult new_matcher(JbtState* st, JbtLlTokMatcher** out) {
    JbtLlTokParams p{0, st};
    return JbtLlTokInit(out, &p);
}

}  // namespace

// Creates the document without a matcher or section; the first JbtTdc_startSection makes both.
// *out is written only on success.
JbtResult JbtTdc_initDoc(JbtState* st, JbtTdc** out, uint8_t option1, uint8_t colour,
                         intptr_t stored, int32_t min_size, uint16_t stored16, intptr_t stored2,
                         void* extra, intptr_t word1, intptr_t word2, uint8_t) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!out) return report(st, JBT_ERR_NULL_POINTER);
    if (Jbt_getPoolSize(6) < 32) return JBT_ERR_ASSERT;
    auto* d = static_cast<JbtTdc*>(st->calloc(1, sizeof(JbtTdc)));
    if (!d) return report(st, JBT_ERR_NO_MEMORY);
    d->state = st;
    d->option1 = option1;
    d->colour = colour;
    d->stored[0] = stored;
    d->minSize = min_size;
    d->stored16 = stored16;
    d->stored2 = stored2;
    d->words[0] = word1;
    d->words[1] = word2;
    d->options = extra;
    // 0 would be the index of a first page, so -1 marks that there is no current page.
    d->current.index = -1;
    if (colour) {
        if (const JbtResult rc = JbtCC_init(st, &d->colourEngine)) {
            // The zeroed allocation leaves tokenizer and section null, so JbtTdc_endDoc can tear
            // down this half-built document.
            JbtTdc_endDoc(d);
            return rc;
        }
    }
    *out = d;
    return JBT_OK;
}

// Opens a section, either a new one or prev emptied for reuse. A live matcher takes its classes
// back from prev, so prev is required then; without a matcher a fresh one is made. The section
// belongs to the document, which frees it in JbtTdc_endDoc.
JbtResult JbtTdc_startSection(JbtTdc* d, JbtTdcSection* prev, uint8_t) {
    if (!d) return JBT_ERR_NULL_POINTER;
    JbtState* st = d->state;
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (d->tokenizer) {
        if (!prev)
            return report_text(st, JBT_ERR_INTERNAL, "Need a previous section to restart the tokenizer.",
                               JBT_ERR_INTERNAL);
        if (const JbtResult rc = JbtLlTokResume(d->tokenizer, prev->tokOutput)) return report(st, rc);
        // The resumed matcher has taken the output back, so the section drops its pointer; the
        // sync check further down relies on this.
        prev->tokOutput = nullptr;
        if (prev->final) {
            // A rolled-back section: its classes must not match the next pages.
            JbtAdtList* out = nullptr;
            if (const JbtResult rc = JbtLlTokFinal(d->tokenizer, &out)) return report(st, rc);
            // Cleared before the replacement is made, so a failure there leaves no pointer to the
            // finished matcher.
            d->tokenizer = nullptr;
            free_ll_output(st, out);
            if (const JbtResult rc = new_matcher(st, &d->tokenizer)) return rc;
        }
    } else {
        if (const JbtResult rc = new_matcher(st, &d->tokenizer)) return rc;
    }
    JbtTdcSection* s = prev;
    if (s) {
        JbtCC_cleanupPosBlock(st, s->posBlock);
        s->posBlock = nullptr;
        for (int32_t i = 0; i < s->pageCount; ++i) free_page(st, &s->pages[i]);
        // After a final JbtTdc_endSection there is no matcher to resume, and the output is still
        // attached. The caller must have released and cleared it before passing the section back.
        if (s->tokOutput) return report_text(st, JBT_ERR_INTERNAL, "Previous section block isn't in sync with cookie",
                                             JBT_ERR_INTERNAL);
        if (!s->tokBlock) {
            if (const JbtResult rc = JbtCC_initTokBlock(st, 50, &s->tokBlock)) return rc;
        } else {
            s->tokBlock->count = 0;
            if (s->tokBlock->capacity < 50) {
                void* p = st->realloc(s->tokBlock->slots, sizeof(uintptr_t) * 50);
                if (!p) return report(st, JBT_ERR_NO_MEMORY);
                s->tokBlock->slots = static_cast<uintptr_t*>(p);
                s->tokBlock->capacity = 50;
            }
        }
        if (!s->classes)
            if (const JbtResult rc = JbtAdt_liNew(&s->classes, st)) return report(st, rc);
    } else {
        s = static_cast<JbtTdcSection*>(st->calloc(1, sizeof(JbtTdcSection)));
        if (!s) return report(st, JBT_ERR_NO_MEMORY);
        s->pages = static_cast<JbtTdcPageRecord*>(st->calloc(kPages, sizeof(JbtTdcPageRecord)));
        JbtResult rc = s->pages ? JBT_OK : report(st, JBT_ERR_NO_MEMORY);
        if (rc == JBT_OK) s->pageCapacity = kPages, rc = JbtCC_initTokBlock(st, 50, &s->tokBlock);
        if (rc == JBT_OK) rc = JbtAdt_liNew(&s->classes, st);
        if (rc) {
            JbtCC_cleanupTokBlock(st, s->tokBlock);
            st->free(s->pages);
            st->free(s);
            return rc == 1 ? rc : report(st, rc);
        }
        s->words[0] = d->words[0];
        s->words[1] = d->words[1];
        // Attached before the position block is created, so if that fails the new section is still
        // freed by JbtTdc_endDoc.
        d->section = s;
    }
    s->pageCount = 0;
    s->memoryEstimate = 0;
    if (const JbtResult rc = JbtCC_initPosBlock(st, 100, &s->posBlock)) return rc;
    d->section = s;
    return JBT_OK;
}

// Closes the section and hands out its token classes in tokOutput. A final end consumes the
// matcher; otherwise it stays alive for the next JbtTdc_startSection to resume. *out remains the
// document's property.
JbtResult JbtTdc_endSection(JbtTdc* d, JbtTdcSection** out, uint8_t final, uint8_t) {
    if (!d || !out) return d ? report(d->state, JBT_ERR_NULL_POINTER) : JBT_ERR_NULL_POINTER;
    if (!d->tokenizer || !d->section) return JBT_ERR_BAD_PARAMETER;
    JbtTdcSection* s = d->section;
    s->final = final;
    if (s->tokOutput) free_ll_output(d->state, s->tokOutput);
    s->tokOutput = nullptr;
    if (final) {
        if (const JbtResult rc = JbtLlTokFinal(d->tokenizer, &s->tokOutput)) return report(d->state, rc);
        d->tokenizer = nullptr;
    } else {
        if (const JbtResult rc = JbtLlTokPartial(d->tokenizer, &s->tokOutput)) return report(d->state, rc);
    }
    *out = s;
    return JBT_OK;
}

// Ends the section without its last page, by removing that page's tokens from the partial matcher
// output and then its positions and record.
JbtResult JbtTdc_endSectionRollBack(JbtTdc* d, JbtTdcSection** out, uint8_t) {
    if (!d || !out) return d ? report(d->state, JBT_ERR_NULL_POINTER) : JBT_ERR_NULL_POINTER;
    JbtState* st = d->state;
    JbtTdcSection* s = d->section;
    if (!s || !d->tokenizer) return report(st, JBT_ERR_NULL_POINTER);
    // One page must remain, since the page before the last becomes the current one.
    if (s->pageCount < 2) return report(st, JBT_ERR_ASSERT);
    // The matcher stays alive although the section is marked final; that combination tells
    // JbtTdc_startSection to discard the matcher and begin a new one.
    s->final = 1;
    if (s->tokOutput) free_ll_output(st, s->tokOutput);
    s->tokOutput = nullptr;
    if (const JbtResult rc = JbtLlTokPartial(d->tokenizer, &s->tokOutput)) return report(st, rc);
    // With 3 pages, last is 2. If the position entries have page indexes 0, 0, 1, 2, 2, members 3
    // and 4 leave their classes and the entry count falls from 5 to 3.
    const int32_t last = s->pageCount - 1;
    for (JbtAdtListNode* n = s->tokOutput->head; n;) {
        auto* c = static_cast<JbtLlTokClass*>(n->data);
        if (c && c->members) {
            for (JbtAdtListNode* m = c->members->head; m;) {
                // A member's data pointer carries an index into the position block, not an
                // address. The entries must therefore stay until all classes have been filtered.
                // Indexes outside the block are kept.
                const intptr_t datum = reinterpret_cast<intptr_t>(m->data);
                const bool of_last = datum >= 0 && datum < s->posBlock->count &&
                                     s->posBlock->entries[datum].pageIndex == last;
                if (of_last) {
                    // Removal also advances m, as the removed node can no longer be asked for its
                    // successor.
                    JbtAdt_liRemAndNext(m, &m);
                    c->memberCount--;
                } else {
                    m = m->next;
                }
            }
        }
        // A class whose tokens were all on the dropped page is removed whole: member list, class,
        // then its node.
        if (c && c->members && c->members->count == 0) {
            JbtAdt_liFree(c->members);
            c->members = nullptr;
            JbtLlTokFreeClass(c, st);
            JbtAdt_liRemAndNext(n, &n);
        } else {
            n = n->next;
        }
    }
    // The position-block entries of the last page go with it.
    while (s->posBlock->count > 0 && s->posBlock->entries[s->posBlock->count - 1].pageIndex == last)
        s->posBlock->count--;
    // Freed before the count drops, because later clean-up loops stop at pageCount and would miss
    // this record.
    free_page(st, &s->pages[last]);
    s->pageCount--;
    // This is a copy of the record, so it shares its pointers with the page slot.
    d->current = s->pages[s->pageCount - 1];
    *out = s;
    return JBT_OK;
}

// Frees the document with its matcher and section, including any section pointer handed out
// earlier. A null document is accepted.
JbtResult JbtTdc_endDoc(JbtTdc* d) {
    if (!d) return JBT_OK;
    JbtState* st = d->state;
    if (d->tokenizer) {
        JbtAdtList* out = nullptr;
        // A successful finish yields an output list that must be freed; if finishing fails, the
        // matcher is aborted instead.
        if (JbtLlTokFinal(d->tokenizer, &out) == JBT_OK)
            free_ll_output(st, out);
        else
            JbtLlTokAbort(d->tokenizer);
    }
    if (JbtTdcSection* s = d->section) {
        free_ll_output(st, s->tokOutput);
        // The records' own buffers go before the array that holds them.
        for (int32_t i = 0; i < s->pageCount; ++i) free_page(st, &s->pages[i]);
        st->free(s->pages);
        JbtCC_cleanupTokBlock(st, s->tokBlock);
        JbtCC_cleanupPosBlock(st, s->posBlock);
        if (s->classes) JbtAdt_liFree(s->classes);
        st->free(s);
    }
    JbtCC_cleanup(&d->colourEngine);
    st->free(d);
    return JBT_OK;
}
