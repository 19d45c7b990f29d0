// Thumbnails through the page conversion chain, and the blank-page test.
#include <cstring>

#include "pipeline/cpchain.h"
#include "pipeline/cplog.h"
#include "pipeline/cpmem.h"
#include "pipeline/cprecords.h"

namespace {

// This ID goes both into the temporary list's id and into the priv_cpConvertPage call; the two
// must agree for the chain to find the rendition.
constexpr std::int32_t thumbnail_list = 121;
constexpr std::int32_t thumbnail_format = 12;
constexpr std::int32_t thumbnail_dpi = 96;

// The code is copied into r because cpKeepError may change it through the pointer. By the
// kept-error convention, code 1 comes back to the caller as 257.
CpResult kept(CpResult code, const char* call, const char* message, int line) {
    CpResult r = code;
    cpKeepError(&r, call, message, ".\\cp", line);
    return r;
}

// The bitmap the thumbnail sink writes: one image, any depth, no resolution limit.
SioAttributes thumbnail_attributes() {
    SioAttributes a{};
    a.documentType = 5;
    a.subtype = 6;
    a.orientation = 0;
    a.contone = SioPart{24, SIO_COMP_NONE, 0, 0, 65000, 65000};
    a.binary = SioPart{1, SIO_COMP_NONE, 0, 0, 65000, 65000};
    a.layer = 1;
    a.pageFileMode = 1;
    return a;
}

}  // namespace

extern "C" {

// Runs the normal conversion chain on a document, list and rendition that live on this call's
// stack frame. The page is lent to that document for the conversion and then handed back, so the
// caller's own document gains no rendition.
CpResult cpThumbMaker(dpageKey* page, const char* filename, int32_t width, int32_t height, cpImageInfo* result) {
    constexpr const char* call = "cpThumbMaker";
    if (page == nullptr || page->page == nullptr) return kept(1, call, "page == NULL", __LINE__);
    if (filename == nullptr || *filename == '\0') return kept(1, call, "filename == NULL", __LINE__);
    if (page->stack == nullptr) return kept(1, call, "page has no stack", __LINE__);
    // A document and rendition for this call only; they never reach a caller.
    docKey doc{};
    // The state is reached through the page's stack, which is why a page without one is refused
    // above.
    doc.state = page->stack->state;
    cpRenditionList list{};
    list.id = thumbnail_list;
    renditionKey rendition{};
    const std::size_t n = std::strlen(filename) + 1;
    // The rendition's name is a writable char pointer, so it gets its own copy. Every return after
    // this point has to pass the cpFree at the end.
    rendition.filename = static_cast<char*>(cpMalloc(n, 0, nullptr));
    if (rendition.filename == nullptr) return kept(7, call, "malloc thumbnail name failed", __LINE__);
    std::memcpy(rendition.filename, filename, n);
    rendition.format = thumbnail_format;
    rendition.outputWidth = width;
    rendition.outputHeight = height;
    rendition.attributes = thumbnail_attributes();
    rendition.doc = &doc;
    rendition.minusOne = -1;
    // With one entry, first and last are the same record, and its zeroed next ends the walk.
    list.first = list.last = &rendition;
    list.count = 1;
    doc.lists = &list;

    // Both fields are saved because the conversion works on the page as a member of the local
    // document. Without the restore, page->doc would point into a dead stack frame after the
    // return, and the page's conversion mark would reflect the thumbnail.
    docKey* own_doc = page->doc;
    const int32_t converted = page->converted;
    page->doc = &doc;
    CpResult rc = priv_cpConvertPage(page, 0, thumbnail_list);
    page->doc = own_doc;
    page->converted = converted;

    // The sink is made at the first page, so it is still null if the conversion failed before
    // that; rc then goes back unchanged.
    if (rendition.sink != nullptr) {
        if (rc == 0 && result != nullptr) {
            SioRasterInfo r{};
            SioAttributes sink{};
            // Failures of these two queries are logged only: rc stays 0 and *result is left as the
            // caller had it.
            if (const int32_t e = getSioRasterInfo(page->page, &r)) {
                cpMapSioError(e, "during cpThumbMaker:getSioRasterInfo");
            } else if (const int32_t e2 = SioGetAttributes(rendition.sink, &sink)) {
                cpMapSioError(e2, "during cpThumbMaker:SioGetAttributes");
            } else {
                // This must come first: the lines below overwrite some of the fields it fills,
                // while samples, bits and colour space stay.
                convpipe::records::fill_image_info(r, sink, *result);
                result->width = width;
                result->height = height;
                result->xResolution = result->yResolution = thumbnail_dpi;
                result->compression = 1;
                result->layerMode = 2;
            }
        }
        // Releasing the sink finishes the file: an unfinished thumbnail is a failure.
        if (const int32_t e = FreeSioDocument(&rendition.sink); e != 0 && rc == 0)
            rc = cpMapSioError(e, "during FreeSioDocument");
    }
    cpFree(rendition.filename, 0, nullptr);
    return rc;
}

CpResult cpCheckForBlankPage(dpageKey* page, int32_t* blank) {
    constexpr const char* call = "cpCheckForBlankPage";
    if (page == nullptr) return kept(1, call, "Input parameter page is NULL", __LINE__);
    if (blank == nullptr) return kept(1, call, "blank == NULL", __LINE__);
    *blank = 0;
    // A released page gives a plain 8, not a kept error, and the answer has already been set to 0.
    if (page->page == nullptr) return 8;
    if (const int32_t rc = SioTestBlankPage(page->page, blank)) return cpMapSioError(rc, "during SioTestBlankPage");
    return 0;
}

}  // extern "C"
