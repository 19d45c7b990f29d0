// The conversion records and the cp calls over the SIO layer.
#include "pipeline/cprecords.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "pipeline/cpchain.h"
#include "pipeline/cplog.h"
#include "pipeline/cpmem.h"
#include "pipeline/cppile.h"
#include "pipeline/sio_attributes.h"

namespace {

// Passed to cpKeepError with the line number as the source of the errors kept in this file.
constexpr const char* records_file = ".\\cp";

// One row ties an SIO code to its log text and to the CpResult callers see. The texts end in a
// space because cpMapSioError appends the context directly.
struct SioText {
    std::int32_t code;
    const char* text;
    CpResult result;
};

// X-list of the SIO codes the layer answers, their log texts and CpResults.
#define CP_SIO_CODES(X)                                                  \
    X(1, "No memory error in SIO ", 7)                                   \
    X(2, "Bad parameter used for SIO ", 1)                               \
    X(6, "Unsupported feature in SIO ", 3)                               \
    X(7, "Data buffer overfill in SIO ", 8)                              \
    X(12, "Internal error in SIO ", 8)                                   \
    X(14, "SIO client kill signal ", 8)                                  \
    X(18, "Zero page TIFF in SIO ", 4)                                   \
    X(19, "File does not conform to TIFF in SIO ", 4)                    \
    X(20, "File does not conform in SIO ", 4)                            \
    X(21, "Function sequence error in SIO ", 8)                          \
    X(22, "File not opened in correct mode in SIO ", 6)                  \
    X(23, "File / data corrupt in SIO ", 6)                              \
    X(24, "Stream not T.44 in SIO ", 4)                                  \
    X(25, "Invalid PDF in SIO ", 4)                                      \
    X(26, "Invalid JFIF in SIO ", 4)                                     \
    X(27, "Invalid TFF TN2 in SIO ", 4)                                  \
    X(32, "Internal IPC error in SIO ", 8)                               \
    X(101, "Configuration error in SIO ", 8)                             \
    X(2000, "Read error in SIO ", 4)                                     \
    X(2001, "Write error in SIO ", 5)                                    \
    X(2002, "Seek error in SIO ", 6)                                     \
    X(2003, "File length error in SIO ", 6)                              \
    X(2004, "Tell error in SIO ", 6)

// Expanded from the list above, so a new SIO code needs one X line there and no change to the
// lookup.
constexpr SioText sio_texts[] = {
#define CP_SIO_ROW(code, text, result) {code, text, result},
    CP_SIO_CODES(CP_SIO_ROW)
#undef CP_SIO_ROW
};

// A null answer means the code is not in the table; both callers then report 8.
const SioText* sio_text(std::int32_t code) {
    for (const SioText& t : sio_texts)
        if (t.code == code) return &t;
    return nullptr;
}

// A log line under a call's name; false when it could not be written.
bool log(const char* call, const std::string& text) {
    return cpPrintStatusString(call, text.c_str()) == 0;
}

// The code is copied into a local because cpKeepError takes its address; what is returned is the
// value left there after that call.
CpResult kept(CpResult code, const char* call, const std::string& message, int line) {
    CpResult r = code;
    cpKeepError(&r, call, message.c_str(), records_file, line);
    return r;
}

std::string format(const char* f, std::intmax_t a) {
    char text[512];
    std::snprintf(text, sizeof text, f, a);
    return text;
}

// Plain hexadecimal without a prefix. A 64-bit address needs 16 digits and a terminator, well
// within the 32 characters.
std::string address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
    return text;
}

using convpipe::pile::copy;
using convpipe::pile::make;
using convpipe::pile::release;

// Names are compared exactly, so two spellings of one path, or a difference in case, give two
// separate records, each with its own open source.
cpOpenFile* find_file(stackKey* stack, const char* name) {
    for (cpOpenFile* f = stack->files; f != nullptr; f = f->next)
        if (std::strcmp(f->name, name) == 0) return f;
    return nullptr;
}

// Takes the record out of the stack's list without freeing it. A record with no predecessor is the
// head, so stack->files moves on to its successor.
void unlink_file(stackKey* stack, cpOpenFile* f) {
    if (f->prev != nullptr) f->prev->next = f->next;
    else stack->files = f->next;
    if (f->next != nullptr) f->next->prev = f->prev;
    f->prev = f->next = nullptr;
}

// Detaches a page from its document while leaving its place in the file's own list intact; the two
// lists use separate links. A page without a document is left untouched, so callers need not test
// for that. The document's ends are moved only where they point at this page.
void unlink_from_doc(dpageKey* p) {
    docKey* d = p->doc;
    if (d == nullptr) return;
    if (p->docPrev != nullptr) p->docPrev->docNext = p->docNext;
    else if (d->first == p) d->first = p->docNext;
    if (p->docNext != nullptr) p->docNext->docPrev = p->docPrev;
    else if (d->last == p) d->last = p->docPrev;
    p->docPrev = p->docNext = nullptr;
    p->doc = nullptr;
}

// Appends the page, so the document keeps its pages in the order they were attached. The page must
// not be in a document list at this point, since its old links are overwritten; cpConvertPage
// ensures this by unlinking first.
void link_into_doc(docKey* d, dpageKey* p) {
    p->doc = d;
    p->docNext = nullptr;
    p->docPrev = d->last;
    if (d->last != nullptr) d->last->docNext = p;
    else d->first = p;
    d->last = p;
}

// Releases the file's pages and frees their records: the result of the last release.
CpResult drop_pages(cpOpenFile* f) {
    CpResult result = 0;
    for (dpageKey* p = f->first; p != nullptr;) {
        // The successor has to be read before the record is released.
        dpageKey* next = p->next;
        if (p->page != nullptr) {
            const std::int32_t rc = ReleaseSioPage(&p->page);
            result = rc ? cpMapSioError(rc, "during ReleaseSioPage") : 0;
        }
        // A document may outlive the file, so the page must leave the document's list before its
        // memory goes; otherwise cpAbortDocument would later walk into a freed record.
        unlink_from_doc(p);
        release(p);
        p = next;
    }
    f->first = f->last = nullptr;
    return result;
}

// Closes the source and frees the record itself. Its pages must be dropped and the record unlinked
// beforehand, because neither is done here.
void free_file(cpOpenFile* f) {
    if (f->source != nullptr) CloseSioFile(&f->source);
    release(f->name);
    release(f);
}

// The file's record, opened and counted, or the failure (the record is then gone).
CpResult open_counted(stackKey* stack, const char* name, cpOpenFile** out, const char* call) {
    *out = nullptr;
    // A file already in the stack is not opened or counted again: the stored pageCount is reused
    // until cpReleaseFile or cpAbortStack removes the record.
    if (cpOpenFile* f = find_file(stack, name)) {
        *out = f;
        if (!log(call, format(" previously found %d page", f->pageCount) + (f->pageCount == 1 ? "" : "s") + " in " + name))
            return 6;
        return 0;
    }
    auto* f = make<cpOpenFile>();
    if (f == nullptr) return kept(7, call, "malloc file structure failed", __LINE__);
    f->name = copy(name);
    if (f->name == nullptr) {
        release(f);
        return kept(7, call, "malloc filename failed", __LINE__);
    }
    // The back pointer is set before the SIO calls, and the record is linked before them too,
    // which is why the failure path has to unlink it.
    f->stack = stack;
    // Oldest first: append.
    cpOpenFile** tail = &stack->files;
    // Tracks the node behind the tail link so the new record can be given its prev pointer; it
    // stays null when the list is empty.
    cpOpenFile* prev = nullptr;
    while (*tail != nullptr) {
        prev = *tail;
        tail = &(*tail)->next;
    }
    f->prev = prev;
    *tail = f;
    std::int32_t rc = InitSioFile(stack->state->sio, name, &f->source);
    CpResult result = 0;
    // The page count is asked for only when opening succeeded, so each failure is logged with the
    // context of the call that caused it.
    if (rc != SIO_OK) {
        result = cpMapSioError(rc, "during InitSioFile");
    } else if ((rc = SioFilePageCount(f->source, &f->pageCount)) != SIO_OK) {
        result = cpMapSioError(rc, "during SioFilePageCount");
    }
    if (result != 0) {
        // The outcome of this log call is ignored so that the SIO failure, not a log failure,
        // reaches the caller.
        log(call, result == 3 ? "Unsupported file format" : "Unknown error code for file read");
        // Nothing was learnt of the file: forget it, so that asking again tries again.
        unlink_file(stack, f);
        // Also closes the source when the file opened but its pages could not be counted.
        free_file(f);
        return result;
    }
    *out = f;
    // A failed log line returns 6 although the record is complete and stays in the stack, so a
    // later call for the same name finds it instead of opening the file again.
    if (!log(call, format(" found %d page", f->pageCount) + (f->pageCount == 1 ? "" : "s") + " in " + name)) return 6;
    return 0;
}

// Works with bits_of_model to describe one pixel. Model 6 gives 3 samples here and 4 bits there,
// so 12 bits per pixel; an unknown model gives 0 in both.
std::int32_t samples_of_model(std::int32_t m) {
    if ((m >= 1 && m <= 5) || (m >= 8 && m <= 10)) return 1;
    return m == 6 || m == 7 ? 3 : 0;
}

std::int32_t bits_of_model(std::int32_t m) {
    switch (m) {
    case 1: case 8: return 1;
    case 2: case 4: case 6: case 9: return 4;
    case 3: case 5: case 7: case 10: return 8;
    default: return 0;
    }
}

// Falls back to 9 for types or subtypes without a mapping, the same value cpQueryPage presets. For
// type 2, subtypes 3 to 5 shift down to 1 to 3, so subtype 4 gives 2 and subtype 6 gives 9.
std::int32_t format_of(std::int32_t type, std::int32_t subtype) {
    switch (type) {
    case 1: return 0;
    case 2: return subtype >= 3 && subtype <= 5 ? subtype - 2 : 9;
    case 3: return subtype == 1 ? 7 : subtype == 2 ? 8 : 9;
    case 4: return 10;
    case 5: return subtype == 0 || subtype == 6 ? 12 : subtype == 7 ? 13 : 9;
    case 6: return 11;
    case 7: return 14;
    case 8: return 15;
    case 9: return 1000;
    default: return 9;
    }
}

// Several bits can be set at once, so the order of the tests decides the answer. A flag of 0x21
// gives 5 because 0x20 is tested before 0x1, and 0x4800 gives 7 because 0x4000 comes before 0x800.
// No known bit gives 0.
std::int32_t compression_of(std::int32_t flag) {
    if (flag & 0x20000) return 1;
    if (flag & 0x4000) return 7;
    if (flag & (0x800 | 0x1000)) return 6;
    if (flag & 0x20) return 5;
    if (flag & 0x10) return 4;
    if (flag & 0x8) return 3;
    if (flag & (0x2 | 0x4)) return 2;
    if (flag & 0x1) return 1;
    return 0;
}

// Slot 0 only pads the table so that codes index it directly; the range test keeps other values
// out. Code 3 gives 2, and code 9 gives 0.
std::int32_t space_of(std::int32_t code) {
    static const std::int32_t map[] = {0, 8, 7, 2, 6, 1, 4, 5, 3};
    return code >= 1 && code <= 8 ? map[code] : 0;
}

}  // namespace

namespace convpipe::records {

// The same mapping as cpMapSioError, but without writing a log line.
CpResult code_of_sio(std::int32_t sio) {
    if (sio == SIO_OK) return 0;
    const SioText* t = sio_text(sio);
    return t != nullptr ? t->result : 8;
}

// Sample count and bit depth both derive from the colour model, while format comes from the page
// attributes, so both structures must be filled before this is called.
void fill_image_info(const SioRasterInfo& r, const SioAttributes& a, cpImageInfo& info) {
    info.width = r.width;
    info.height = r.height;
    info.xResolution = r.xResolution;
    info.yResolution = r.yResolution;
    info.samplesPerPixel = samples_of_model(r.colorModel);
    info.bitsPerSample = bits_of_model(r.colorModel);
    info.format = format_of(a.documentType, a.subtype);
    info.compression = compression_of(r.compressed);
    info.colorSpace = space_of(r.colorSpace);
    info.layerMode = a.layer == 2 ? 1 : 2;
}

}  // namespace convpipe::records

extern "C" {

// Logs an SIO failure and turns it into a CpResult. Code 2001 with context "during X" logs "Write
// error in SIO during X" and returns 5; a code outside the table returns 8. SIO_OK returns 0
// without logging, which lets callers pass an SIO result straight through.
CpResult cpMapSioError(int32_t sioCode, const char* context) {
    if (sioCode == SIO_OK) return 0;
    const SioText* t = sio_text(sioCode);
    std::string line = t != nullptr ? t->text : "Unmapped SIO error ";
    line += context != nullptr ? context : " ";
    // The log result is dropped on purpose of the return value: the caller gets the SIO failure
    // even when the line could not be written.
    log("__cpLogSioError", line);
    return t != nullptr ? t->result : 8;
}

CpResult cpInitialize(cpState** state) {
    if (state == nullptr) return 1;
    *state = nullptr;
    // Zeroed memory makes sio null, so the failure path below can tell whether InitSioState left
    // something to free.
    auto* holder = static_cast<cpState*>(std::calloc(1, sizeof(cpState)));
    if (holder == nullptr) return 7;
    const std::int32_t rc = InitSioState(&holder->sio);
    if (rc != SIO_OK) {
        if (holder->sio != nullptr) FreeSioState(&holder->sio);
        std::free(holder);
        return cpMapSioError(rc, "during InitSioState");
    }
    *state = holder;
    return 0;
}

// Frees the SIO state and the holder, but not stacks or documents. Those keep a pointer to this
// state, and opening a file reads stack->state->sio, so they should be ended before this call.
CpResult cpShutdown(cpState* state) {
    if (state == nullptr) return 1;
    if (state->sio != nullptr) FreeSioState(&state->sio);
    std::free(state);
    return 0;
}

CpResult cpStartInputStack(cpState* state, const char* exePath, stackKey** stack) {
    constexpr const char* call = "cpStartInputStack";
    if (!log(call, "\tStarted cpStartInputStack")) return 6;
    if (stack == nullptr) return kept(1, call, "stackKey == NULL", __LINE__);
    *stack = nullptr;
    if (state == nullptr) return kept(1, call, "cpState == NULL", __LINE__);
    auto* s = make<stackKey>();
    if (s == nullptr) return 7;
    s->state = state;
    if (exePath != nullptr) {
        // strncpy writes no terminator when the source fills the limit, so the next line sets one
        // at index CP_EXE_PATH_CHARS. The array therefore needs one element more than that
        // constant, and a longer path is cut.
        std::strncpy(s->exePath, exePath, CP_EXE_PATH_CHARS);
        s->exePath[CP_EXE_PATH_CHARS] = '\0';
        // The folder is set on the SIO state, which is shared by the stacks started from the same
        // cpState. The stack is handed out only once this has succeeded.
        if (const std::int32_t rc = SioSetExeFolder(state->sio, s->exePath)) {
            release(s);
            return cpMapSioError(rc, "during SioSetExeFolder");
        }
    }
    *stack = s;
    return 0;
}

// The new document has no rendition lists yet; cpConvertPage answers 1 for it until cpAddRendition
// has created the list it is asked for.
CpResult cpStartDocument(cpState* state, docKey** doc) {
    constexpr const char* call = "cpStartDocument";
    if (doc == nullptr) return kept(1, call, "docKey == NULL", __LINE__);
    *doc = nullptr;
    if (state == nullptr) return kept(1, call, "cpState == NULL", __LINE__);
    auto* d = make<docKey>();
    if (d == nullptr) return 7;
    d->state = state;
    *doc = d;
    return 0;
}

// Adds an output file to the list with the given ID, creating that list when needed. Arguments and
// attributes are checked first, memory is obtained next, and the document is changed last, so a
// failure on the way leaves its lists as they were.
CpResult cpAddRendition(docKey* doc, int32_t listID, const char* filename, int32_t format_code,
                        int32_t orientation, int32_t rotation, int32_t maxBinaryRes,
                        int32_t maxContoneRes, int32_t contoneColorspace, int32_t desiredBitDepth,
                        int32_t mrcOutput, int32_t primaryMaskCompression, int32_t contoneCompression,
                        int32_t binaryCompression, int32_t JPEGquality, renditionKey** rendition,
                        int32_t singlePageOutputFiles, int32_t attributeMode) {
    constexpr const char* call = "cpAddRendition";
    if (!log(call, "Started cpAddRendition")) return 6;
    // Cleared first, so the caller holds null after a later failure. The null check for the
    // pointer itself comes after the other arguments have been checked.
    if (rendition != nullptr) *rendition = nullptr;
    if (doc == nullptr) return kept(1, call, "docKey == 0", __LINE__);
    if (filename == nullptr) return kept(1, call, "filename == NULL", __LINE__);
    if (*filename == '\0') return kept(1, call, "filename has no length", __LINE__);
    SioAttributes a{};
    // Mode 0 builds the attributes from the arguments; other modes take the defaults for the
    // format code and ignore the resolution, colour and compression arguments.
    if (attributeMode == 0) {
        if (const std::int32_t rc = SioBuildAttributes(format_code, orientation, maxBinaryRes, maxContoneRes,
                                                       desiredBitDepth, mrcOutput, contoneCompression,
                                                       binaryCompression, JPEGquality, singlePageOutputFiles, &a))
            return kept(rc, call, "Could not initialize SIO attributes", __LINE__);
    } else if (const std::int32_t rc = SioDefaultAttributes(format_code, &a)) {
        return kept(rc, call, "Could not default SIO attributes", __LINE__);
    }
    // Adjusting comes before validation because it may change the attributes, and it is the
    // adjusted set that has to be valid and is stored.
    if (const std::int32_t rc = adjustTFXResolution(&a, nullptr))
        return kept(cpMapSioError(rc, "during adjustTFXResolution"), call, "SIO could not adjust TIFF FX resolutions",
                    __LINE__);
    if (const std::int32_t rc = validSIOAttributes(&a))
        return kept(cpMapSioError(rc, "during validSIOAttributes"), call, "SIO found invalid attributes", __LINE__);
    // Tested in every attribute mode, although the value is stored only in mode 0. Negative angles
    // such as -90 are refused.
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
        return kept(1, call, format("Rotation isn't an integral of 90 degrees: %d", rotation), __LINE__);
    if (rendition == nullptr) return kept(1, call, "renditionKey == NULL", __LINE__);
    // The name as written by a caller that doubled its backslashes.
    std::string name;
    // One backslash is kept from each adjacent pair: four become two, three become two, and a
    // single one stays. Looking at c[1] stays within the string, as the last character is followed
    // by the terminator.
    for (const char* c = filename; *c != '\0'; ++c) {
        name += *c;
        if (c[0] == '\\' && c[1] == '\\') ++c;
    }
    char* named = copy(name.c_str());
    if (named == nullptr) return kept(7, call, "malloc newfilename failed", __LINE__);
    // Names are compared after the backslashes are reduced, and only within the same list ID, so
    // one filename may appear in two lists without being flagged. A repeat still gets its own
    // record and counts as an item.
    bool repeat = false;
    for (cpRenditionList* l = doc->lists; l != nullptr; l = l->next) {
        if (l->id != listID) continue;
        for (renditionKey* r = l->first; r != nullptr; r = r->next)
            if (std::strcmp(r->filename, named) == 0) repeat = true;
    }
    if (repeat) {
        if (!log(call, "WARNING: Filename (" + name + ") already appears as a rendition output in list " +
                           std::to_string(listID)) ||
            !log(call, "\tFilename (" + name + ") will be added as a rendition, but the repeat won't actually be rendered to")) {
            release(named);
            return 6;
        }
    }
    cpRenditionList* list = doc->lists;
    while (list != nullptr && list->id != listID) list = list->next;
    // A new list is kept out of the document until the rendition is allocated too, so the failure
    // path can free it without unlinking.
    bool new_list = false;
    if (list == nullptr) {
        list = make<cpRenditionList>();
        if (list == nullptr) {
            release(named);
            return kept(7, call, "calloc of rendition list failed", __LINE__);
        }
        list->id = listID;
        new_list = true;
    }
    auto* r = make<renditionKey>();
    if (r == nullptr) {
        release(named);
        if (new_list) release(list);
        return kept(7, call, "malloc rendition failed", __LINE__);
    }
    if (new_list) {
        // New lists go in at the head. Lookups go by ID, so this order shows only in walks such as
        // cpPrintRenditions.
        list->next = doc->lists;
        doc->lists = list;
    }
    r->filename = named;
    r->format = format_code;
    r->orientation = orientation;
    r->minusOne = -1;
    if (attributeMode == 0) {
        r->rotation = rotation;
        r->maxBinaryRes = maxBinaryRes;
        r->maxContoneRes = maxContoneRes;
        r->contoneColorspace = contoneColorspace;
        r->desiredBitDepth = desiredBitDepth;
        r->mrcOutput = mrcOutput;
        r->primaryMaskCompression = primaryMaskCompression;
        r->contoneCompression = contoneCompression;
        r->binaryCompression = binaryCompression;
        r->JPEGquality = JPEGquality;
        r->singlePageOutputFiles = singlePageOutputFiles;
    } else {
        r->defaultAttributes = 1;
        // Among the modes that use default attributes, only mode 2 sets this flag.
        r->ocr = attributeMode == 2;
    }
    r->attributes = a;
    r->repeat = repeat;
    r->doc = doc;
    // Appending keeps the renditions in the order they were added; list->last spares a walk to the
    // end.
    if (list->last != nullptr) list->last->next = r;
    else list->first = r;
    list->last = r;
    // Matched by the decrement in cpCompleteRendition, which uses the count to decide when the
    // list can go.
    ++list->count;
    // Its result is ignored because the rendition is already in place and must be handed to the
    // caller.
    cpPrintRenditions(doc);
    *rendition = r;
    return 0;
}

// Opening a file to count it leaves its record in the stack, so a following cpGetPage for the same
// name uses the open source. On failure *pageCount stays 0.
CpResult cpGetPageCount(stackKey* stack, const char* filename, int32_t* pageCount) {
    constexpr const char* call = "cpGetPageCount";
    if (!log(call, "Started cpGetPageCount")) return 6;
    if (stack == nullptr) return kept(1, call, "stackKey == NULL", __LINE__);
    if (filename == nullptr) return kept(1, call, "filename == NULL", __LINE__);
    if (pageCount == nullptr) return kept(1, call, "pageCount == NULL", __LINE__);
    *pageCount = 0;
    if (*filename == '\0') return kept(1, call, "filename has no length", __LINE__);
    cpOpenFile* f = nullptr;
    if (const CpResult rc = open_counted(stack, filename, &f, call)) return rc;
    *pageCount = f->pageCount;
    return 0;
}

// Hands out the record for one page of a file, with offsets starting at 0. *pageInfo is 2 until
// the outcome is known, 1 when the offset lies past the end, and 0 when a page is returned. The
// file keeps ownership of the record, and asking again for the same offset returns the same
// pointer.
CpResult cpGetPage(stackKey* stack, const char* filename, int32_t offset, dpageKey** page, int32_t* pageInfo) {
    constexpr const char* call = "cpGetPage";
    if (!log(call, "Started cpGetPage")) return 6;
    if (stack == nullptr) return kept(1, call, "stackKey == NULL", __LINE__);
    if (filename == nullptr) return kept(1, call, "filename == NULL", __LINE__);
    if (page == nullptr) return kept(1, call, "dpageKey == NULL", __LINE__);
    *page = nullptr;
    if (pageInfo == nullptr) return kept(1, call, "pageInfo == NULL", __LINE__);
    *pageInfo = 2;
    if (*filename == '\0') return kept(1, call, "filename has no length", __LINE__);
    cpOpenFile* f = nullptr;
    if (const CpResult rc = open_counted(stack, filename, &f, call)) return rc;
    if (f == nullptr) return kept(8, call, "Can't find the open file in the list", __LINE__);
    // Running past the end counts as success: with 3 pages, offset 3 returns 0 with a null page. A
    // caller looping over pages must therefore test *pageInfo, not just the result.
    if (offset >= f->pageCount) {
        *pageInfo = 1;
        return log(call, "cpGetPage page is beyond end of file") ? 0 : 6;
    }
    dpageKey* p = f->first;
    while (p != nullptr && p->offset != offset) p = p->next;
    if (p != nullptr) {
        // cpFreePage leaves the record in place without its SIO page, so the page is opened again
        // into the same record and pointers held elsewhere stay valid. SIO numbers pages from 1,
        // hence offset + 1.
        if (p->released || p->page == nullptr) {
            if (const std::int32_t rc = InitSioPage(f->source, offset + 1, &p->page))
                return cpMapSioError(rc, "during InitSioPage (renew)");
            p->released = 0;
        }
    } else {
        // Held in a local until the record exists, so that a failed allocation can release it and
        // a failed open leaves no empty record behind.
        SioPage* sp = nullptr;
        if (const std::int32_t rc = InitSioPage(f->source, offset + 1, &sp))
            return cpMapSioError(rc, "during InitSioPage (new)");
        p = make<dpageKey>();
        if (p == nullptr) {
            ReleaseSioPage(&sp);
            return kept(7, call, "malloc page structure failed", __LINE__);
        }
        p->page = sp;
        p->file = f;
        p->stack = stack;
        p->offset = offset;
        // Pages join the file's list in the order they were first requested, not by offset, which
        // is why the lookup above compares offsets.
        p->prev = f->last;
        if (f->last != nullptr) f->last->next = p;
        else f->first = p;
        f->last = p;
    }
    *pageInfo = 0;
    *page = p;
    return 0;
}

CpResult cpQueryPage(dpageKey* page, cpImageInfo* info) {
    constexpr const char* call = "cpQueryPage";
    if (page == nullptr) return kept(1, call, "page == NULL", __LINE__);
    if (info == nullptr)
        return kept(1, call, "pointer to imInfo == NULL (storage place for image information)", __LINE__);
    *info = cpImageInfo{};
    // Set before the released check, so even a failing query leaves a cleared structure with the
    // fallback format.
    info->format = 9;
    if (page->released || page->page == nullptr) return 8;
    SioRasterInfo r{};
    SioAttributes a{};
    // Both reads must succeed before the structure is filled, so the caller does not receive a mix
    // of real and cleared fields.
    if (const std::int32_t rc = getSioRasterInfo(page->page, &r)) return cpMapSioError(rc, "during getSioRasterInfo");
    if (const std::int32_t rc = getSioPageAttr(page->page, &a)) return cpMapSioError(rc, "during getSioPageAttr");
    convpipe::records::fill_image_info(r, a, *info);
    return 0;
}

CpResult cpGetRaw(dpageKey* page, size_t bufferSize, void* buffer) {
    constexpr const char* call = "cpGetRaw";
    if (page == nullptr) return kept(1, call, "page == NULL", __LINE__);
    if (buffer == nullptr) return kept(1, call, "buffer == NULL", __LINE__);
    // A released page answers 8 without a log line; fetching it again through cpGetPage makes it
    // readable.
    if (page->released || page->page == nullptr) return 8;
    if (const std::int32_t rc = getSioRasterData(page->page, buffer, bufferSize))
        return cpMapSioError(rc, "during getSioRasterData");
    return 0;
}

// Attaches the page to the document and converts it for the renditions of one list. The unnamed
// third parameter is not used.
CpResult cpConvertPage(docKey* doc, dpageKey* page, int32_t, int32_t offset, int32_t listID) {
    constexpr const char* call = "cpProcessPage";
    if (doc == nullptr) return kept(1, call, "doc == NULL", __LINE__);
    if (page == nullptr) return kept(1, call, "page == NULL", __LINE__);
    // A page can be in one document's list at a time because it has a single pair of document
    // links. Sending it elsewhere first takes it out of the old document.
    if (page->doc != nullptr && page->doc != doc) {
        if (!log(call, "page doc (" + address(page->doc) + ") != doc (" + address(doc) + ")") ||
            !log(call, "Must be that page is being sent to another document"))
            return 6;
        unlink_from_doc(page);
    }
    // This happens before the list ID is checked, so a bad ID returns 1 with the page already
    // attached to the document.
    if (page->doc == nullptr) link_into_doc(doc, page);
    cpRenditionList* list = doc->lists;
    while (list != nullptr && list->id != listID) list = list->next;
    if (list == nullptr) return kept(1, call, format("Bad rendition list ID: %d", listID), __LINE__);
    const char* name = page->file != nullptr ? page->file->name : "";
    if (!log(call, std::string(name) + format(" - cpProcessPage: converting as page %d into renditions", offset)))
        return 6;
    const CpResult rc = priv_cpConvertPage(page, offset, listID);
    // The flags change only on success, so a failed conversion does not make the list show as
    // rendered in cpPrintRenditions.
    if (rc == 0) {
        doc->converted = 1;
        list->rendered = 1;
    }
    return rc;
}

// Takes a rendition out of its document, frees its blocks and name, and finishes its output file.
// The pointer is dead afterwards, except after an answer of 8, which means the document's lists do
// not hold it and nothing was changed.
CpResult cpCompleteRendition(renditionKey* rendition) {
    constexpr const char* call = "cpCompleteRendition";
    if (rendition == nullptr) return 1;
    docKey* doc = rendition->doc;
    cpRenditionList* list = nullptr;
    cpRenditionList** list_link = nullptr;
    renditionKey* before = nullptr;
    if (doc != nullptr) {
        // Keeps the link that leads to the matching list, because the list itself may have to be
        // removed below. The loop step still runs after the inner break, so that link is saved
        // separately in list_link.
        for (cpRenditionList** l = &doc->lists; *l != nullptr && list == nullptr; l = &(*l)->next) {
            renditionKey* prev = nullptr;
            for (renditionKey* r = (*l)->first; r != nullptr; prev = r, r = r->next) {
                if (r == rendition) {
                    list = *l;
                    list_link = l;
                    before = prev;
                    break;
                }
            }
        }
    }
    if (list == nullptr) return 8;
    if (before != nullptr) before->next = rendition->next;
    else list->first = rendition->next;
    // Becomes null when the rendition was the only one, matching the first pointer set just above.
    if (list->last == rendition) list->last = before;
    for (cpBlock* b = rendition->blocks; b != nullptr;) {
        cpBlock* next = b->next;
        release(b->block);
        release(b);
        b = next;
    }
    rendition->blocks = nullptr;
    CpResult result = 0;
    if (!log(call, std::string("cpCompleteRendition completed file ") + rendition->filename + ", cleaning up"))
        result = 6;
    // The count drops on each completion. Once the last rendition is gone the list is removed too,
    // so a later cpConvertPage with this ID answers 1 until cpAddRendition creates the list again.
    if (--list->count <= 0 && list->first == nullptr) {
        *list_link = list->next;
        if (!log(call, format("Renditionlist %d removed, rendition ", list->id) + rendition->filename +
                           " was the last rendition on the list"))
            result = 6;
        release(list);
    }
    // The name has to last until here because both log lines above use it.
    release(rendition->filename);
    if (rendition->sink != nullptr) {
        // Releasing the sink finishes its file: a failure there loses the output.
        if (const std::int32_t rc = FreeSioDocument(&rendition->sink))
            result = cpMapSioError(rc, "during FreeSioDocument");
    }
    release(rendition);
    cpPrintRenditions(doc);
    return result;
}

// Gives back the SIO page but keeps the record in its file and document lists, so that cpGetPage
// can renew it. Calling it twice is harmless: the second call finds no SIO page and returns 0.
CpResult cpFreePage(dpageKey* page) {
    constexpr const char* call = "cpFreePage";
    if (page == nullptr) return kept(1, call, "page == NULL", __LINE__);
    CpResult result = 0;
    if (page->page != nullptr) {
        if (const std::int32_t rc = ReleaseSioPage(&page->page))
            result = kept(cpMapSioError(rc, "during ReleaseSioPage"), call, "SIO Page release encountered an error",
                          __LINE__);
        // Cleared even when the release failed, so drop_pages does not try to release the same
        // page again.
        page->page = nullptr;
    }
    page->released = 1;
    return result;
}

// Drops the file together with its page records, so dpageKey pointers obtained from it must not be
// used afterwards. The record is removed even when releasing a page failed; the return value just
// reports that failure.
CpResult cpReleaseFile(stackKey* stack, const char* filename) {
    constexpr const char* call = "cpReleaseFile";
    if (stack == nullptr) return kept(1, call, "inputStack == NULL", __LINE__);
    if (filename == nullptr) return kept(1, call, "filename == NULL", __LINE__);
    cpOpenFile* f = find_file(stack, filename);
    if (f == nullptr)
        return kept(1, call, std::string("File with name ") + filename + " not found in input stack", __LINE__);
    const CpResult result = drop_pages(f);
    unlink_file(stack, f);
    free_file(f);
    return result;
}

CpResult cpAbortStack(stackKey* stack) {
    if (stack == nullptr) return kept(1, "cpAbortStack", "stackKey == NULL", __LINE__);
    CpResult result = 0;
    // The loop ends because unlink_file moves stack->files on to the next record. Pages are
    // dropped first, which also takes them out of documents that are still open.
    while (cpOpenFile* f = stack->files) {
        result = drop_pages(f);
        unlink_file(stack, f);
        free_file(f);
    }
    release(stack);
    return result;
}

// Detaches the pages, finishes the outputs and frees the document. Pages are unlinked but not
// freed, since they belong to the files of their input stack and can still be used there.
CpResult cpAbortDocument(docKey* doc) {
    constexpr const char* call = "cpAbortDocument";
    if (doc == nullptr) return kept(1, call, "docKey == NULL", __LINE__);
    // The flag is set before the teardown starts, so a call arriving while it is under way returns
    // without freeing things twice.
    if (doc->aborting) return log(call, "Document already in the process of being aborted") ? 0 : 6;
    doc->aborting = 1;
    CpResult result = 0;
    while (doc->first != nullptr) unlink_from_doc(doc->first);
    while (doc->lists != nullptr) {
        cpRenditionList* l = doc->lists;
        // Completing the last rendition normally removes its list, so this branch covers a list
        // that is already empty and would otherwise keep the loop from ending.
        if (l->first == nullptr) {
            doc->lists = l->next;
            release(l);
            continue;
        }
        // Every output is finished even when an earlier one failed; the first failure is
        // the answer.
        const CpResult rc = cpCompleteRendition(l->first);
        if (result == 0) result = rc;
    }
    // Released after the renditions, whose sinks are finished inside cpCompleteRendition.
    release(doc->sinkData);
    release(doc);
    if (!log(call, "document aborted") && result == 0) result = 6;
    return result;
}

// Only the page is used. The unnamed output pointers are not written, so the zeros cpgiProcessPage
// stores in the glyph count and bad-form flag beforehand remain.
CpResult cpCheckForForm(dpageKey* page, int32_t*, void*, int32_t, int32_t*, int32_t*) {
    if (page == nullptr) return kept(1, "cpCheckForForm", "Input parameter page == NULL", __LINE__);
    return cpMapSioError(SioTestForm(page->page), "during SioTestPageForm");
}

// The results pointer and length are not written here; in a call from cpgiFormProcess the length
// stays at the 0 set there.
CpResult cpProcessPageForm(dpageKey* page, const void*, int32_t, void**, int32_t*) {
    if (page == nullptr) return kept(1, "cpProcessPageForm", "Input parameter page == NULL", __LINE__);
    return cpMapSioError(SioProcessForm(page->page), "during SioProcessPageForm");
}

// cpgiReleaseFormResults calls this first and frees its own copy of the results only when the
// answer is 0.
CpResult cpFreePageForm(dpageKey* page) {
    if (page == nullptr) return kept(1, "cpFreePageForm", "Input parameter page == NULL", __LINE__);
    return cpMapSioError(SioReleaseForm(page->page), "during SioFreePageForm");
}

// Logs the lists and their filenames under the document's address, which tells documents apart in
// the log. It stops with 6 at the first line that cannot be written; the calls from cpAddRendition
// and cpCompleteRendition ignore that.
CpResult cpPrintRenditions(docKey* doc) {
    constexpr const char* call = "cpPrintRenditions";
    if (doc == nullptr) return 1;
    const std::string who = address(doc);
    if (doc->lists == nullptr) return log(call, who + ": No renditions left") ? 0 : 6;
    for (const cpRenditionList* l = doc->lists; l != nullptr; l = l->next) {
        if (!log(call, who + format(": Rendition list %d (", l->id) + std::to_string(l->count) + " " +
                           (l->rendered ? "rendered " : "") + "items):"))
            return 6;
        for (const renditionKey* r = l->first; r != nullptr; r = r->next)
            if (!log(call, std::string(" ") + r->filename)) return 6;
    }
    return 0;
}

}  // extern "C"
