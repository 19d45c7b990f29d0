// The token-compression handle: sections of bilevel pages coded through the token
// document, the token-dictionary document and the output record.
#include "jbt_api.h"

#include <cstdio>

#include "../jbt_internal.h"
#include "jbt_tcly.h"
#include "pixr.h"
#include "tclyout.h"

using namespace imgforge::jbt;

// State of one handle. A section runs through inSection, ended and dictTaken in turn: pages are
// added in the first, the dictionary is taken in the second and position blocks in the third. The
// functions below refuse calls made in the wrong phase.
struct JbtApiHandle {
    uint8_t inSection;  // first: isInJbig2Section reads this byte
    TclyOut* out;
    TclyDoc* doc;
    JbtTdc* tdc;
    int32_t pageCounter;
    uint8_t report;
    JbtApiHandle* self;
    JbtAdtList* lists[2];
    uint16_t posBlocks;
    uint8_t rollBack;
    // Beside the record proper.
    JbtState* state;
    JbtApiOutputOps* ops;
    JbtMatchOptions* match;
    JbtTdcOptions* tdcOptions;
    JbtTdcExtraOptions extra;
    int32_t memoryLimit;
    uint8_t final;       // of the last ended section
    uint8_t ended;       // a section ended, its dictionary not yet taken
    uint8_t dictTaken;   // position blocks may be taken
    uint8_t status;      // slot 9
};

namespace {

// A live handle points to itself through self, which init sets as its last step and free_handle
// clears.
bool bad(const JbtApiHandle* h) { return !h || h->self != h; }

JbtResult out_of_order(const JbtApiHandle* h) { return report(h->state, JBT_ERR_INTERNAL); }

// Clears the pointers as well, so a second call does nothing and getDict can fill both slots
// afresh.
void free_lists(JbtApiHandle* h) {
    for (JbtAdtList*& l : h->lists) {
        if (l) JbtAdt_liFree(l);
        l = nullptr;
    }
}

// The lossless classes a final section left behind (the tokenizer is gone).
void free_tdc_output(JbtState* st, JbtTdcSection* ts) {
    // Member lists are freed and cleared class by class before the output itself is released, so
    // that no class still names a freed list. Clearing tokOutput makes a repeated call harmless.
    if (!ts || !ts->tokOutput) return;
    for (JbtAdtListNode* n = ts->tokOutput->head; n; n = n->next) {
        auto* c = static_cast<JbtLlTokClass*>(n->data);
        if (c && c->members) JbtAdt_liFree(c->members);
        if (c) c->members = nullptr;
    }
    JbtLlTokFreeOutput(ts->tokOutput, st);
    ts->tokOutput = nullptr;
}

// Used when the caller passes no match options; init then sets flags and state itself in either
// case.
void default_match(JbtMatchOptions* m) {
    *m = JbtMatchOptions{0.97f, 3, 1, 1, 10000, 10000, 10, 0, 8, 3, 6, 6, 2.0f, 1, 0, 0, nullptr, nullptr, nullptr};
}

void default_tdc(JbtTdcOptions* t, JbtState* st, uint8_t report_flag) {
    *t = JbtTdcOptions{0, st, 1, -1, -1, 301, 1, 0, 0, 0, 1, 0, report_flag, 0, 0};
}

// Frees what init made, in reverse order.
void free_handle(JbtApiHandle* h, bool warn) {
    // The state pointer is copied out because it is still needed after the handle that holds it is
    // freed.
    JbtState* st = h->state;
    // A failed step does not stop the cleanup; with warn set it is reported as a warning and the
    // next step runs.
    auto check = [&](JbtResult rc) {
        if (rc && warn) report_text(st, JBT_LEVEL_WARNING, "Problem cleaning up; continuing anyway.", rc);
    };
    free_lists(h);
    if (h->out) tcly_out_freePages(h->out);
    if (h->tdc) check(JbtTdc_endDoc(h->tdc));
    if (h->doc) check(tcly_doc_end(h->doc, nullptr));
    if (h->out) check(tcly_out_end(h->out));
    // The option blocks and the output operations go after the documents and the output record,
    // which were given pointers to them at init. The state goes last, since the frees and the
    // warnings use it.
    st->free(h->tdcOptions);
    st->free(h->match);
    st->free(h->ops);
    h->self = nullptr;
    st->free(h);
    Jbt_cleanupJbtState(&st);
}

}  // namespace

extern "C" {

// Builds the state, the handle with its option blocks, then the token document, the dictionary
// document and the output record. Failure at any step undoes the earlier ones and leaves *out
// untouched.
JbtResult JbtApi_init(JbtApiHandle** out, const JbtAllocOps* alloc, const JbtPoolOps* pools,
                      const JbtApiParams* params, const JbtMatchOptions* match,
                      const JbtTdcOptions* tdcOptions, const JbtTdcExtraOptions* extra) {
    if (!out || !params) return JBT_ERR_NULL_POINTER;
    JbtState* st = nullptr;
    if (const JbtResult rc = Jbt_initJbtState(&st, alloc, pools, stderr, Jbt_fileErrPrinter, 1, 0)) return rc;
    // Zeroed memory matters here: free_handle tests the members for null, so it can take down a
    // handle that is only partly built.
    auto* h = static_cast<JbtApiHandle*>(st->calloc(1, sizeof(JbtApiHandle)));
    if (!h) {
        report(st, JBT_ERR_NO_MEMORY);
        Jbt_cleanupJbtState(&st);
        return JBT_ERR_NO_MEMORY;
    }
    h->state = st;
    h->ops = static_cast<JbtApiOutputOps*>(st->calloc(1, sizeof(JbtApiOutputOps)));
    // Each allocation is tried only if the one before it worked, so the single test of tdcOptions
    // below covers all three.
    if (h->ops) h->match = static_cast<JbtMatchOptions*>(st->calloc(1, sizeof(JbtMatchOptions)));
    if (h->match) h->tdcOptions = static_cast<JbtTdcOptions*>(st->calloc(1, sizeof(JbtTdcOptions)));
    if (!h->tdcOptions) {
        report(st, JBT_ERR_NO_MEMORY);
        free_handle(h, false);
        return JBT_ERR_NO_MEMORY;
    }
    tcly_out_installOps(h->ops, &h->status);
    default_match(h->match);
    if (match) {
        // Fields 1-14 are the caller's; the rest are always the handle's.
        const JbtMatchOptions& m = *match;
        *h->match = JbtMatchOptions{m.matchThreshold, m.clusterLimit,   m.widthReach,     m.heightReach,
                                    m.closeCount,     m.freezeCount,    m.voteStartCount, m.voteOutputMin,
                                    m.searchLastIndex, m.budgetOffset,  m.budgetKnee,     m.losslessSizeLimit,
                                    m.budgetSlope,    m.dilationCode,   0,                0,
                                    nullptr,          nullptr,          nullptr};
    }
    // Set after the caller's options are copied, so the caller cannot change the flags or the
    // state. Positions are needed in the class members, whose layout depends on this flag.
    h->match->flags = JBT_TOK_POSITIONS | JBT_TOK_RECENTRE;
    h->match->state = st;
    default_tdc(h->tdcOptions, st, params->reportProgress);
    if (tdcOptions) *h->tdcOptions = *tdcOptions;
    // Has to follow the copy above, which would otherwise leave the caller's value in self instead
    // of the address of the handle's own block.
    h->tdcOptions->self = reinterpret_cast<intptr_t>(h->tdcOptions);
    h->extra = extra ? *extra : JbtTdcExtraOptions{1.0f, 75};
    const JbtTdcOptions& t = *h->tdcOptions;
    JbtResult rc = tcly_doc_init(st, &h->doc, 1, params->halftoneRegions, params->minComponentSize,
                                 params->resolutionOverride, params->tokenSizeByPage, h->match,
                                 params->reserved10, 0, 0, params->memoryLimit, params->reportProgress);
    if (rc == JBT_OK)
        rc = JbtTdc_initDoc(st, &h->tdc, t.stored8, t.colour, t.stored12, t.minSize, uint16_t(t.stored6),
                            t.stored15, &h->extra, 0, reinterpret_cast<intptr_t>(&h->extra), t.reportFlag);
    if (rc == JBT_OK) {
        // The dictionary document keeps a pointer to the handle's options, not a copy, so they
        // must live until JbtTdc_endDoc.
        h->tdc->options = h->tdcOptions;
        rc = tcly_out_init(st, &h->out, 1, params->singleUseFlag, params->writerMode, params->pageAssociation1,
                           params->reportProgress, h->ops);
    }
    if (rc != JBT_OK) {
        free_handle(h, false);
        return rc;
    }
    h->report = params->reportProgress;
    h->memoryLimit = params->memoryLimit;
    h->self = h;
    *out = h;
    return JBT_OK;
}

// Opens a section, handing the previous one on to both documents if position blocks were taken
// from it. Calling it inside an open section changes nothing and succeeds.
JbtResult JbtApi_startSection(JbtApiHandle* h) {
    if (bad(h)) return JBT_ERR_ASSERT;
    if (h->inSection) return JBT_OK;
    JbtState* st = h->state;
    TclySection* prev = nullptr;
    JbtTdcSection* tprev = nullptr;
    bool resumes = false;
    // With no position block taken, prev and tprev stay null and nothing is handed on.
    if (h->posBlocks > 0) {
        prev = h->doc->section;
        tprev = h->tdc->section;
        if (!h->tdc->tokenizer) free_tdc_output(st, tprev);
        // Classes carry over only if the tokenizer still exists and the previous section was not
        // final.
        resumes = h->tdc->tokenizer && tprev && !tprev->final;
        // A final section's symbol arrays go with the clean below, so the writer must not
        // keep dictionaries naming them (pages of the section may not all have been taken).
        if (prev && prev->final) {
            tcly_out_forgetExports(h->out);
            h->ops->release(nullptr, h->out->writer);
        }
        tcly_out_freePages(h->out);
    }
    // The page counter is not reset, so page numbers run on from one section to the next.
    if (const JbtResult rc = tcly_doc_startSection(h->doc, prev, h->pageCounter, h->report)) return rc;
    if (const JbtResult rc = JbtTdc_startSection(h->tdc, tprev, h->report)) return rc;
    // The classes handed on keep their token slots.
    if (resumes) h->tdc->section->tokBlock->count = h->out->keptLossless;
    free_lists(h);
    h->inSection = 1;
    h->posBlocks = 0;
    h->ended = 0;
    h->dictTaken = 0;
    return JBT_OK;
}

// Adds one bilevel page to the open section. When *sectionFull comes back as 1, rollBack records
// which way endSection must close the section.
JbtResult JbtApi_addMonoPage(JbtApiHandle* h, const JbtPageDesc* page, uint8_t* sectionFull) {
    if (bad(h)) return JBT_ERR_ASSERT;
    JbtState* st = h->state;
    if (!page || !sectionFull || !page->data) return report(st, JBT_ERR_NULL_POINTER);
    if (!h->inSection) return out_of_order(h);
    // Instances carry 16-bit columns and rows.
    if (page->width <= 0 || page->height <= 0 || page->width > 0xFFFF || page->height > 0xFFFF)
        return report(st, JBT_ERR_ASSERT);
    int32_t stride = 0;
    intptr_t size = 0;
    // The caller's stride must equal the one computed for a 1-bit raster of this width; a
    // differently padded page is refused, not converted.
    if (pixrComputeStride(st->ipwState, page->width, page->height, 1, 32, &stride, &size) != 0 ||
        stride != page->bytesPerRow)
        return report(st, JBT_ERR_ASSERT);
    // The memory check.
    const TclySection* s = h->doc->section;
    const JbtTdcSection* ts = h->tdc->section;
    if (h->memoryLimit > 0) {
        // Both documents count towards the limit. With a limit of 1000, a total of 1000 or more
        // reports a full section and asks for a rollback, 900 to 999 reports it full without one,
        // and below 900 the page is added. In the first two cases this page is not read. A limit
        // of zero or less turns the check off.
        const int64_t used = s->memoryEstimate + ts->memoryEstimate;
        if (used >= h->memoryLimit) {
            *sectionFull = 1;
            h->rollBack = 1;
            return JBT_OK;
        }
        if (double(h->memoryLimit) * 0.9 <= double(used)) {
            *sectionFull = 1;
            h->rollBack = 0;
            return JBT_OK;
        }
    }
    if (const JbtResult rc = tcly_doc_addMonoPage(static_cast<const uint32_t*>(page->data), h->doc, h->tdc,
                                                  page->width, page->height, page->bytesPerRow, page->xResolution,
                                                  page->yResolution, h->pageCounter, 1, 0))
        return rc;
    // Counted only after the page was added; a rollback in endSection takes this step back.
    h->pageCounter++;
    *sectionFull = s->overLimit;
    // If adding this page went over the limit, the section is reported full and the page is to be
    // rolled back at its end.
    h->rollBack = s->overLimit;
    return JBT_OK;
}

namespace {

// The final flag of an end mode; *release is the release-at-end flag, changed or not.
uint8_t final_of(uint8_t mode, int32_t limit, uint8_t* release) {
    // The comma operator stores the release flag and then returns 1. Mode 0 gives final and
    // release. Mode 1 follows the limit: negative gives neither, positive gives both, and zero
    // gives final with release unchanged. Other modes give final and leave release alone.
    if (mode == 0) return *release = 1, 1;
    if (mode == 1) {
        if (limit < 0) return *release = 0, 0;
        if (limit > 0) *release = 1;
        return 1;
    }
    return 1;
}

}  // namespace

// Closes the section in both documents, the token document first. The handle moves to the ended
// phase only if both succeed, after which the dictionary can be taken.
JbtResult JbtApi_endSection(JbtApiHandle* h, uint8_t mode) {
    if (bad(h)) return JBT_ERR_ASSERT;
    if (!h->inSection) return out_of_order(h);
    // Worked out on a copy and stored after both documents have ended, so a failure leaves the
    // output record's flag as it was.
    uint8_t release = h->out->releaseAtEnd;
    const uint8_t final = final_of(mode, h->memoryLimit, &release);
    TclySection* s = nullptr;
    JbtTdcSection* ts = nullptr;
    if (h->rollBack) {
        if (const JbtResult rc = tcly_doc_endSectionRollBack(h->doc, &s, h->report)) return rc;
        if (const JbtResult rc = JbtTdc_endSectionRollBack(h->tdc, &ts, h->report)) return rc;
        // The page rolled back gives its number up, so the next page added takes it again.
        h->pageCounter--;
        h->rollBack = 0;
    } else {
        if (const JbtResult rc = tcly_doc_endSection(h->doc, &s, final, h->report)) return rc;
        if (const JbtResult rc = JbtTdc_endSection(h->tdc, &ts, final, h->report)) return rc;
    }
    h->out->releaseAtEnd = release;
    h->final = final;
    h->inSection = 0;
    h->ended = 1;
    return JBT_OK;
}

namespace {

// Everything the writer produced since the last take, as the block's data.
JbtResult take_block(JbtApiHandle* h, JbtApiBlock* block) {
    uint8_t* data = nullptr;
    intptr_t length = 0;
    if (const JbtResult rc = jb2_outTake(h->out->writer, &data, &length)) return rc;
    block->data = data;
    block->length = size_t(length);
    block->halftonePage = 0;
    return JBT_OK;
}

// Drops what a failed step left in the writer, a page dictionary too (an empty last
// region releases it): its symbols are freed with the section's pages.
void discard_output(JbtApiHandle* h) {
    // This empty region is sent for its side effect on the writer. The bytes it adds are taken and
    // freed below together with the leftovers of the failed step, so they cannot turn up in the
    // next block.
    h->ops->textRegion(nullptr, 0, 0, 0, 0, 0, nullptr, 1, 0, 1, h->out->writer, nullptr);
    uint8_t* data = nullptr;
    intptr_t length = 0;
    if (jb2_outTake(h->out->writer, &data, &length) == JBT_OK) h->state->free(data);
}

}  // namespace

// Writes the dictionary of the ended section and returns it as a block. It works once per section:
// ended is cleared on success, so a second call is out of order.
JbtResult JbtApi_getDict(JbtApiHandle* h, int final, JbtApiBlock* block) {
    if (bad(h)) return JBT_ERR_ASSERT;
    if (!block) return report(h->state, JBT_ERR_NULL_POINTER);
    if (!h->ended) return out_of_order(h);
    if (const JbtResult rc = tcly_out_sectionDict(h->out, h->doc, h->tdc, final ? 1 : 0)) {
        discard_output(h);
        return rc;
    }
    if (const JbtResult rc = take_block(h, block)) return rc;
    free_lists(h);
    for (JbtAdtList*& l : h->lists)
        if (const JbtResult rc = JbtAdt_liNew(&l, h->state)) {
            // The block was already filled, so it is freed and zeroed to keep the caller from
            // using it after the error.
            h->state->free(block->data);
            *block = JbtApiBlock{};
            return report(h->state, rc);
        }
    h->ended = 0;
    h->dictTaken = 1;
    return JBT_OK;
}

// The block is checked before the section is ended, so a null pointer leaves the section open and
// the call can be repeated.
JbtResult JbtApi_endSectionGetDict(JbtApiHandle* h, uint8_t mode, JbtApiBlock* block) {
    if (bad(h)) return JBT_ERR_ASSERT;
    if (!block) return report(h->state, JBT_ERR_NULL_POINTER);
    if (const JbtResult rc = JbtApi_endSection(h, mode)) return rc;
    // A throwaway: endSection has already stored the real release flag, and here final_of is
    // called for its return value alone.
    uint8_t release = 0;
    return JbtApi_getDict(h, final_of(mode, h->memoryLimit, &release), block);
}

// Returns the position block of the next page, one page per call in section order, until the
// cursor reaches the page count. Calls after the last page are out of order.
JbtResult JbtApi_getNextPosBlock(JbtApiHandle* h, JbtApiBlock* block) {
    if (bad(h)) return JBT_ERR_ASSERT;
    JbtState* st = h->state;
    if (!block) return report(st, JBT_ERR_NULL_POINTER);
    const TclySection* s = h->doc->section;
    if (!h->dictTaken || !s || h->out->cursor >= s->pageCount) return out_of_order(h);
    // Saved before the page is written, because the cursor moves on and the page flag below must
    // come from the page just coded.
    const int32_t at = h->out->cursor;
    if (const JbtResult rc = tcly_out_page(h->out, h->doc, h->tdc)) {
        discard_output(h);
        return rc;
    }
    if (const JbtResult rc = take_block(h, block)) return rc;
    block->halftonePage = s->pages[at].halftonePage;
    // A nonzero count tells startSection that there is a previous section to hand on.
    h->posBlocks++;
    if (h->out->cursor < s->pageCount) return JBT_OK;
    // The section's last page.
    for (JbtAdtList* l : h->lists)
        if (l && l->count) return report(st, JBT_ERR_ASSERT);
    free_lists(h);
    if (h->final) tcly_out_releaseDict(h->out);
    // A final section's symbols are freed when the next section starts, so the writer
    // must not keep dictionaries that name them.
    if (h->out->releaseAtEnd || h->final) h->ops->release(h->out->dict, h->out->writer);
    h->out->dict = nullptr;
    h->dictTaken = 0;
    return JBT_OK;
}

JbtResult JbtApi_cleanSection(JbtApiHandle* h) {
    if (!h) return JBT_ERR_NULL_POINTER;
    return tcly_doc_cleanSection(h->doc, h->report);
}

// Cleanup failures appear as warnings, not in the result, so a valid handle is gone after this
// call and the result is JBT_OK.
JbtResult JbtApi_close(JbtApiHandle* h) {
    if (bad(h)) return JBT_ERR_ASSERT;
    free_handle(h, true);
    return JBT_OK;
}

// Accepts null and answers 0 for it.
int isInJbig2Section(const JbtApiHandle* h) { return h && h->inSection ? 1 : 0; }

}  // extern "C"
