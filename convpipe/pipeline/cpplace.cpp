// Page placement and page processing: pages of input stacks put into output documents.
#include "pipeline/cpgi.h"

#include "pipeline/cpgi_maps.h"
#include "pipeline/cplog.h"
#include "pipeline/cpmem.h"

namespace {

using namespace convpipe::cpgi;

// Returned when a log line cannot be written. Work done before that line is not undone: in
// cpgiInsertPage a failure to log after cpConvertPage leaves the page converted but not yet
// entered in the document's list.
constexpr CpResult log_failed = 6;

// Writes no "MARK" line for the cpgi calls made from here, and puts the flag back.
struct NoMarks {
    // The initializer reads the flag before the constructor body clears it. Since the old value is
    // put back rather than true, guards can nest, and early returns inside the scope restore it
    // too.
    bool was = pipeline().mark_lines;
    NoMarks() { pipeline().mark_lines = false; }
    ~NoMarks() { pipeline().mark_lines = was; }
};

// The result goes into std::string construction and concatenation, where a null pointer would be
// undefined behaviour, so a page without a filename yields an empty text.
const char* file_of(const CpgiPageMap* m) { return m->filename != nullptr ? m->filename : ""; }

// The number of rendered nodes before the placeholder's node, or -1 when it has none.
int32_t rendered_before(const CpgiDocMap* d, const CpgiPageMap* placeholder) {
    // Placeholder nodes have rendered == 0 and take no place in the output, so the count of
    // rendered nodes ahead is the output offset. With nodes rendered, unrendered, rendered,
    // placeholder, the answer is 2.
    int32_t count = 0;
    for (const CpgiPageRendition* p = d->pages; p != nullptr; p = p->next) {
        if (p->page == placeholder) return count;
        if (p->rendered) ++count;
    }
    return -1;
}

}  // namespace

extern "C" {

// Links a new node for srcPage into doc->pages. With a placeholder, the node goes directly in
// front of the placeholder's node and offset is ignored; without one, the place is found by
// counting rendered nodes up to offset. Callers are expected to have converted the page already,
// as nothing is rendered here.
CpResult priv_cpgiPage2DocList(CpgiDocMap* doc, CpgiPageMap* srcPage, CpgiPageMap* placeholder, int32_t offset,
                               int32_t rendered) {
    CallLog log("priv_cpgiPage2DocList");
    if (doc == nullptr) return kept(1, log.name(), "doc == NULL", __LINE__);
    if (srcPage == nullptr) return kept(1, log.name(), "srcPage == NULL", __LINE__);
    CpgiPageRendition** link = nullptr;
    bool at_head = false;
    if (placeholder != nullptr) {
        // Walking the address of the link, not the node, lets the insertion below work the same at
        // the head and in the middle, without keeping a previous node.
        link = &doc->pages;
        while (*link != nullptr && (*link)->page != placeholder) link = &(*link)->next;
        if (*link == nullptr)
            return kept(1, log.name(),
                        printed("Cannot find placeholder for pageID %d in docID %s\n", placeholder->pageID,
                                id_text(doc->id)),
                        __LINE__);
        at_head = link == &doc->pages;
    } else {
        if (!log.put(" dstPage = NULL ")) return log_failed;
        // An offset of -1 stands for the end of the normal pages. It has to be resolved before the
        // walk, because the comparisons below need a real count.
        if (offset == -1) offset = doc->normalPages;
        int32_t count = 0, passed = 0;
        CpgiPageRendition* last = nullptr;
        for (CpgiPageRendition* p = doc->pages; p != nullptr; p = p->next) {
            // Nodes are passed until count reaches offset; at equality a node is passed only when
            // the one after it is unrendered. With three rendered nodes and offset 2, the walk
            // passes two, stops at the third, and the new node lands between the second and third.
            const bool go_on = count < offset || (count == offset && p->next != nullptr && !p->next->rendered);
            if (!go_on) break;
            if (p->rendered) ++count;
            last = p;
            ++passed;
        }
        // A list that ends one rendered page short of the offset is still accepted, and an empty
        // list accepts whatever offset is given. For offset 3, two rendered nodes pass (2 < 2 is
        // false) while one is refused (1 < 2).
        if (passed > 0 && count < offset - 1)
            return kept(1, log.name(),
                        printed("Cannot find enough rendered pages to have a page offset %d in docID %s\n", offset,
                                id_text(doc->id)),
                        __LINE__);
        // If the walk passed no node, the new one becomes the head of the list.
        link = last != nullptr ? &last->next : &doc->pages;
        at_head = last == nullptr;
    }
    auto* node = static_cast<CpgiPageRendition*>(cpMalloc(sizeof(CpgiPageRendition), 0, nullptr));
    if (node == nullptr) return kept(7, log.name(), "Malloc newPage failed", __LINE__);
    node->page = srcPage;
    node->rendered = rendered;
    // The new node must take over the old link before the link is overwritten, or the rest of the
    // list would be lost.
    node->next = *link;
    *link = node;
    // The node is already linked at this point, so a failed log line returns 6 with the page in
    // the list.
    return log.put(printed(at_head ? "prevPage is NULL, newPage id = %d" : "newPage id = %d", srcPage->pageID))
               ? 0
               : log_failed;
}

// Converts a page into the document and then records it. The conversion comes before the counters
// and the list are touched, so a failed cpConvertPage leaves both as they were. The value of
// dstPageID matters only for CPGI_INSERT_VIRTUAL, where it names the placeholder page, looked up
// in the same stack as the source.
CpResult cpgiInsertPage(DocID doc, StackID stack, int32_t srcPageID, int32_t dstPageID, int32_t pageRenditionMode,
                        int32_t insertPoint) {
    CallLog log("cpgiInsertPage");
    // The mark line depends on the shared flag because cpgiProcessPage calls this function under
    // NoMarks, having written its own mark.
    if ((pipeline().mark_lines && !log.mark()) || !log.started() || !log.put(printed("\tDocID = %s", id_text(doc))) ||
        !log.put(printed("\tStackID = %s", id_text(stack))) || !log.put(printed("\tsrcPageID = %d", srcPageID)) ||
        !log.put(printed("\tdstPageID = %d", dstPageID)) ||
        !log.put(printed("\tpageRenditionMode = %d", pageRenditionMode)) ||
        !log.put(printed("\tinsertPoint = %d", insertPoint)))
        return log_failed;
    CpgiDocMap* d = find_doc(doc);
    if (d == nullptr) return kept(1, log.name(), "invalid or defunct docID", __LINE__);
    CpgiStackMap* s = find_stack(stack);
    CpgiPageMap* src = find_page(s, srcPageID);
    if (src == nullptr) return kept(1, log.name(), "invalid or defunct srcPageID", __LINE__);
    if (!bind_stack(d, stack, log)) return log_failed;
    int32_t offset = 0;
    const char* where = "";
    CpgiPageMap* placeholder = nullptr;
    switch (insertPoint) {
    case CPGI_INSERT_BEGINNING: offset = 0; where = "beginning"; break;
    // With appendix pages present, the end of the normal pages is not the end of the document, so
    // an explicit offset is needed: with 3 normal and 1 appendix page the new page goes to offset
    // 3, ahead of the appendix. Without an appendix, -1 appends.
    case CPGI_INSERT_END: offset = d->appendixPages > 0 ? d->normalPages : -1; where = "end"; break;
    case CPGI_INSERT_APPENDIX: offset = -1; where = "appendix"; break;
    case CPGI_INSERT_VIRTUAL:
        placeholder = find_page(s, dstPageID);
        if (placeholder == nullptr) return kept(1, log.name(), "invalid or defunct dstPageID", __LINE__);
        // Must be computed before the new node is linked in, because that node is rendered and
        // sits ahead of the placeholder, which would raise the count by one.
        offset = rendered_before(d, placeholder);
        if (offset < 0)
            return kept(1, log.name(),
                        printed("Cannot find placeholder for pageID %d in docID %s\n", dstPageID, id_text(doc)),
                        __LINE__);
        where = "virtual page";
        break;
    default: return kept(1, log.name(), printed("insertPoint invalid: %d", insertPoint), __LINE__);
    }
    if (!log.put(printed("Inserting page offset %d from ", src->offset) + file_of(src) + " to " + where +
                 printed(" of docID %s, becomes page offset %d", id_text(doc), offset)))
        return log_failed;
    // The last argument is the rendition list ID: mode 1 writes to list 1, other modes to list 0.
    // The document must already have a rendition on that list, otherwise cpConvertPage answers 1.
    // Its third parameter is unnamed there, so the 0 has no effect.
    CpResult rc = cpConvertPage(d->doc, src->page, 0, offset, pageRenditionMode == 1 ? 1 : 0);
    if (rc != 0) return rc;
    if (!log.put(std::string(file_of(src)) + printed("(%d) - cpConvertPage()", src->offset))) return log_failed;
    // In mode 1 the active page rendition is completed straight after the conversion, and the
    // document's normal and appendix counters stay unchanged.
    if (pageRenditionMode == 1) {
        NoMarks quiet;
        if ((rc = cpgiCompleteRendition(doc, d->activePageRendition)) != 0) return rc;
    } else {
        if (!log.put(printed("Before  updated Doc normal pages = %d pageOffset= %d appendix Pages = %d",
                             d->normalPages, offset, d->appendixPages)))
            return log_failed;
        // A placeholder can lie among the appendix pages. With 4 normal pages, offset 5 counts as
        // appendix while offset 4 still counts as normal and extends the normal range.
        if (insertPoint == CPGI_INSERT_APPENDIX || offset > d->normalPages) {
            ++d->appendixPages;
        } else {
            // Resolved before the increment, so offset becomes the index of the new page: with 4
            // normal pages it is 4 and the count then rises to 5. The log line and the list
            // insertion below both use this value.
            if (offset == -1) offset = d->normalPages;
            ++d->normalPages;
        }
    }
    if (!log.put(printed("Doc normal pages = %d pageOffset= %d appendix Pages = %d", d->normalPages, offset,
                         d->appendixPages)))
        return log_failed;
    rc = priv_cpgiPage2DocList(d, src, placeholder, offset, 1);
    if (rc != 0) return rc;
    return log.ended() ? 0 : log_failed;
}

// Checks a page for a form or for blankness, converts it, or combines these, as instructions
// directs. *pageResult is -1 when nothing was decided, 0 for a blank page and 2 for a converted
// one, so it has to be read along with the return code.
CpResult cpgiProcessPage(DocID doc, StackID stack, int32_t pageID, int32_t pageRenditionMode, int32_t instructions,
                         uint8_t** glyphData, int32_t* glyphByteCount, int32_t* pageResult, int32_t* badForm,
                         int32_t* pMarkPos) {
    CallLog log("cpgiProcessPage");
    if (!log.mark() || !log.started() || !log.put(printed("\tDocID = %s", id_text(doc))) ||
        !log.put(printed("\tStackID = %s", id_text(stack))) || !log.put(printed("\tpageID = %d", pageID)) ||
        !log.put(printed("\tpageRenditionMode = %d", pageRenditionMode)) ||
        !log.put(printed("\tinstructions = %d", instructions)) || !log.put("\tglyphData = " + hex(glyphData)) ||
        (glyphData != nullptr && !log.put("\t*glyphData = " + hex(*glyphData))) ||
        !log.put("\tglyphByteCount pointer = " + hex(glyphByteCount)) ||
        !log.put("\tpageResult pointer = " + hex(pageResult)) || !log.put("\tbadForm pointer = " + hex(badForm)) ||
        !log.put("\tpMarkPos pointer = " + hex(pMarkPos)))
        return log_failed;
    CpgiDocMap* d = find_doc(doc);
    if (d == nullptr) return kept(1, log.name(), "invalid or defunct docID", __LINE__);
    if (pageResult == nullptr) return kept(1, log.name(), "pageResult == NULL", __LINE__);
    CpgiPageMap* m = find_page(find_stack(stack), pageID);
    if (m == nullptr) return kept(1, log.name(), "invalid or defunct pageID", __LINE__);
    if (!bind_stack(d, stack, log)) return log_failed;
    *pageResult = -1;
    // A form check needs the glyph buffer and both output pointers as well as instructions 1 to 4.
    // If one is missing the check is dropped without an error: instructions 2 with a null
    // glyphData goes on to the blank check and conversion, and instructions 3 does nothing and
    // returns 0.
    const bool form = instructions >= 1 && instructions <= 4 && glyphData != nullptr && *glyphData != nullptr &&
                      glyphByteCount != nullptr && badForm != nullptr;
    // Blank checks run for 2 and 4, conversion for 0, 1 and 2. So 0 just converts, 2 converts
    // unless the page is blank, and 4 tests for blankness without converting.
    const bool blank = instructions == 2 || instructions == 4;
    const bool convert = instructions >= 0 && instructions <= 2;
    if (!log.put(printed("processing pageID %d to docID %s:%s%s%s", pageID, id_text(doc), form ? " checkForm" : "",
                         blank ? " checkBlank" : "", convert ? " convert" : "")))
        return log_failed;
    const std::string at = std::string(file_of(m)) + printed("(%d)", m->offset);
    if (form) {
        *glyphByteCount = 0;
        *badForm = 0;
        if (!log.put("\tGlyph data (IN), first 5 bytes (0-255):")) return log_failed;
        for (int i = 0; i < 5; ++i) {
            // The caller's buffer must hold at least five readable bytes, as no length is passed
            // in to check against.
            const unsigned b = (*glyphData)[i];
            if (!log.put(printed(b < 128 ? "\t  %u\n" : "\t>>%u\n", b))) return log_failed;
        }
        if (!log.put(at + " - cpgiProcessPage: checking for form")) return log_failed;
        // A form check ends the call with its own result; the blank check and the conversion below
        // are not reached and *pageResult stays -1.
        return cpCheckForForm(m->page, pMarkPos, *glyphData, 0, glyphByteCount, badForm);
    }
    if (!blank && !convert) return log.ended() ? 0 : log_failed;
    bool is_blank = false;
    if (blank) {
        if (!log.put(at + " - cpgiProcessPage: checking for blank")) return log_failed;
        int32_t answer = 0;
        if (const CpResult rc = cpCheckForBlankPage(m->page, &answer)) return rc;
        if (!log.put(at + " - priv_cpgiCheckForBlank()")) return log_failed;
        is_blank = answer != 0;
        if (is_blank) *pageResult = 0;
    }
    // Reached with instructions 4 on a page that is not blank: the page is neither inserted nor
    // released, and *pageResult is still -1.
    if (!is_blank && !convert) return log.ended() ? 0 : log_failed;
    if (!is_blank) {
        NoMarks quiet;
        // The destination page ID 0 is a filler, since CPGI_INSERT_END does not look at it.
        if (const CpResult rc = cpgiInsertPage(doc, stack, pageID, 0, pageRenditionMode, CPGI_INSERT_END)) return rc;
        *pageResult = 2;
    }
    // In mode 0 the page is released here for blank pages as well as converted ones, including a
    // blank page found with instructions 4. The caller must not release it again.
    if (pageRenditionMode == 0) {
        NoMarks quiet;
        if (const CpResult rc = cpgiReleasePage(stack, pageID)) return rc;
    }
    return log.ended() ? 0 : log_failed;
}

// Converts straight into rendition list 1 and leaves the page counters, the document's page list
// and the rendition itself alone, unlike cpgiInsertPage in mode 1, which also completes the
// rendition and records the page. The renditionID is only logged.
CpResult cpgiConvertSinglePage(DocID doc, StackID stack, int32_t pageID, int32_t renditionID) {
    CallLog log("cpgiConvertSinglePage");
    if (!log.mark() || !log.put("Started cpgiRenderPage") || !log.put(printed("\tDocID = %s", id_text(doc))) ||
        !log.put(printed("\tStackID = %s", id_text(stack))) || !log.put(printed("\tPageID = %d", pageID)) ||
        !log.put(printed("\tRenditionID = %d", renditionID)))
        return log_failed;
    CpgiDocMap* d = find_doc(doc);
    if (d == nullptr) return kept(1, log.name(), "doc is NULL", __LINE__);
    CpgiPageMap* m = find_page(find_stack(stack), pageID);
    if (m == nullptr) return kept(1, log.name(), "page is NULL", __LINE__);
    if (!bind_stack(d, stack, log)) return log_failed;
    if (!log.put(printed("converting pageID %d to docID %s", pageID, id_text(doc))) ||
        !log.put("cpgiConvertSinglePage: converting\n"))
        return log_failed;
    if (const CpResult rc = cpConvertPage(d->doc, m->page, 0, -1, 1)) return rc;
    if (!log.put(std::string(file_of(m)) + printed("(%d) - cpConvertSinglePage()", m->offset)) ||
        !log.put("Ended cpgiConvertSinglePage"))
        return log_failed;
    return 0;
}

// Checks its arguments, optionally logs the instructions, and hands the page to cpProcessPageForm.
// *resultsLength is zeroed before the page lookup, so a defunct page or unreleased results leave
// the caller with length 0.
CpResult cpgiFormProcess(DocID doc, StackID stack, int32_t pageID, const uint8_t* instructions,
                         int32_t instructionsLength, void** results, int32_t* resultsLength, int32_t callTavrind) {
    CallLog log("cpgiFormProcess");
    // The results pointer is looked at before anything is logged through it.
    if (!log.mark() || !log.started() || !log.put(printed("\tDocID = %s", id_text(doc))) ||
        !log.put(printed("\tStackID = %s", id_text(stack))) || !log.put(printed("\tpageID = %d", pageID)) ||
        !log.put("\tinstructions pointer = " + hex(instructions)) ||
        !log.put(printed("\tinstructionsLength = %d", instructionsLength)) ||
        !log.put("\tresults pointer = " + hex(results)) ||
        (results != nullptr && !log.put("\tresults points to " + hex(*results))) ||
        !log.put("\tresultsLength = " + hex(resultsLength)) || !log.put(printed("\tcallTavrind = %d", callTavrind)))
        return log_failed;
    CpgiDocMap* d = find_doc(doc);
    if (d == nullptr) return kept(1, log.name(), "invalid or defunct docID", __LINE__);
    if (instructions == nullptr) return kept(1, log.name(), "instructions == NULL", __LINE__);
    if (resultsLength == nullptr) return kept(1, log.name(), "resultsLength == NULL", __LINE__);
    if (results == nullptr) return kept(1, log.name(), "results == NULL", __LINE__);
    if (!bind_stack(d, stack, log)) return log_failed;
    *resultsLength = 0;
    if (!log.put(printed("form processing pageID %d for docID %s", pageID, id_text(doc)))) return log_failed;
    if (callTavrind != 0 && instructionsLength > 0) {
        if (!log.put("INSTRUCTIONS>>>>>>>>>>>>")) return log_failed;
        std::basic_string<uint16_t> text;
        // Joins byte pairs, low byte first, into 16-bit units: 0x3C 0x00 becomes 0x003C. Testing i
        // + 1 drops an odd last byte instead of reading past the buffer, so a length of 5 gives
        // two units.
        for (int32_t i = 0; i + 1 < instructionsLength; i += 2)
            text.push_back(uint16_t(instructions[i] | (instructions[i + 1] << 8)));
        if (cpPrintXML(text.data(), int32_t(text.size())) != 0 || !log.put("<<<<<<<<<<<<")) return log_failed;
    }
    CpgiPageMap* m = find_page(find_stack(stack), pageID);
    if (m == nullptr) return kept(1, log.name(), "invalid or defunct pageID", __LINE__);
    // Results still attached to the page must go through cpgiReleaseFormResults first, which
    // clears this field.
    if (m->formResults != nullptr) return kept(1, log.name(), "Previous results not released", __LINE__);
    return cpProcessPageForm(m->page, instructions, instructionsLength, results, resultsLength);
}

CpResult cpgiReleaseFormResults(StackID stack, int32_t pageID) {
    CallLog log("cpgiReleaseForm");
    if (!log.mark() || !log.put("Started cpgiReleaseForm") || !log.put(printed("\tStackID = %s", id_text(stack))) ||
        !log.put(printed("\tpageID = %d", pageID)))
        return log_failed;
    CpgiPageMap* m = find_page(find_stack(stack), pageID);
    if (m == nullptr) return kept(1, log.name(), "invalid or defunct pageID", __LINE__);
    if (!log.put(printed("releasing form results from stackID %s, pageID %d", id_text(stack), pageID)))
        return log_failed;
    // On failure the function leaves before touching formResults, so the field still points at its
    // memory and the release can be tried again.
    if (const CpResult rc = cpFreePageForm(m->page)) return rc;
    if (m->formResults != nullptr) cpFree(m->formResults, 0, nullptr);
    // Clearing the pointer prevents a second cpFree on a repeated call and lets cpgiFormProcess
    // accept the page again.
    m->formResults = nullptr;
    return log.put("Ended cpgiReleaseForm") ? 0 : log_failed;
}

}  // extern "C"
