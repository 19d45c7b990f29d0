// The lossless-only page path of the token-dictionary document: every component of the
// page becomes a lossless token of the section. Exports JbtTdc_addMonoPage.
#include <cstdio>

#include "jbt_tcly.h"
#include "../libsupercc/pagean_internal.h"

namespace {

using namespace imgforge::jbt;

void say(const JbtState* st, uint8_t flag, const char* text) {
    if (flag) report_text(st, JBT_LEVEL_REPORT, text, JBT_OK);
}

}  // namespace

// The page record is built in a local and appended only once every step that can fail is over, so
// an error return leaves pageCount and current untouched here. The two first checks return bare
// codes because report needs a state.
JbtResult JbtTdc_addMonoPage(JbtTdc* d, int32_t page, const uint32_t* pixels, int32_t width,
                             int32_t height, int32_t bpr, int32_t xres, int32_t yres,
                             uint8_t report_flag) {
    if (!d) return JBT_ERR_NULL_POINTER;
    JbtState* st = d->state;
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!st->ipwState || !d->section || !d->tokenizer) return report(st, JBT_ERR_NULL_POINTER);
    JbtTdcSection* s = d->section;
    JbtTdcPageRecord rec{};
    rec.pageNumber = page;
    // The index is the page's zero-based place in the section: pageCount before the append below
    // raises it.
    rec.index = s->pageCount;
    rec.width = width, rec.height = height;
    rec.xResolution = xres, rec.yResolution = yres;
    char text[80];
    if (report_flag) {
        std::snprintf(text, sizeof text, "About to find and tokenize CCs for page %4d.", page);
        report_text(st, JBT_LEVEL_REPORT, text, JBT_OK);
    }
    JbtAdtList* outliers = nullptr;
    // Every component the page holds is a token here: the limits are the page's size.
    if (const JbtResult rc = JbtCC_getBoxes(st, d->tokenizer, pixels, width, height, width, height,
                                            bpr, &rec.positionCount, &rec.positions, d->minSize,
                                            &outliers, s->tokBlock, s->posBlock, s->pageCount,
                                            report_flag))
        return rc;
    // The count is saved now because the list is freed before the result is decided. A null list
    // counts as zero outliers.
    const int32_t outlier_count = outliers ? outliers->count : 0;
    if (report_flag) {
        std::snprintf(text, sizeof text, "Found %5d CCs  (%5d boxes and %5d outliers).",
                      rec.positionCount + outlier_count, rec.positionCount, outlier_count);
        report_text(st, JBT_LEVEL_REPORT, text, JBT_OK);
        say(st, report_flag, "Found     0 halftone boxes.");
    }
    if (outliers) {
        for (JbtAdtListNode* n = outliers->head; n; n = n->next)
            JbtCC_freeOutlier(st, static_cast<JbtCCOutlier*>(n->data));
        JbtAdt_liFree(outliers);
    }
    // With the limits set to the page's own size no component should be rejected, so one outlier
    // already fails the page.
    JbtResult rc = outlier_count ? report(st, JBT_ERR_ASSERT) : JBT_OK;
    if (rc == JBT_OK) rc = pagean::grow_by_half(st, &s->pages, s->pageCount, &s->pageCapacity);
    if (rc) {
        // Until the record is stored, this function still owns the position block and must free
        // it.
        st->free(rec.positions);
        return rc;
    }
    s->pages[s->pageCount++] = rec;
    // This is a plain member copy, so current and the stored record hold the same positions
    // pointer; only one of them may free it.
    d->current = rec;
    return JBT_OK;
}
