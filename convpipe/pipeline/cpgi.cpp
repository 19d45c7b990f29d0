// The conversion interface: the pipeline's life, the identifier maps and the cpgi calls.
#include "pipeline/cpgi.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "pipeline/cpgi_maps.h"
#include "pipeline/cplog.h"
#include "pipeline/cpmem.h"
#include "pipeline/cppile.h"
#include "qeng_engine.h"

namespace convpipe::cpgi {

// The one pipeline of the process, built on the first call and shared by all the calls below: the
// state from cpInitialize, the count of starts, the two locks and the heads of the stack and
// document lists.
Pipeline& pipeline() {
    static Pipeline p;
    return p;
}

// Sixteen bytes of 0xFF stand for "no stack yet". cpgiStartDocument puts this value in stackInUse,
// and bind_stack compares against it to tell a first binding from a change of stack.
CpgiID unset_stack_id() {
    CpgiID id;
    std::memset(id.bytes, 0xFF, sizeof id.bytes);
    return id;
}

// The text lies in one of 20 static buffers used in turn, so a pointer stays good for the next 19
// calls and is overwritten by the 20th. That lets bind_stack put three ids in one message. The
// text is 36 characters and its terminator, well within 50. The first word is printed from its
// highest byte down: bytes 01 02 03 04 give "04030201".
const char* id_text(const CpgiID& id) {
    static char ring[20][50];
    static int next = 0;
    char* t = ring[next];
    next = (next + 1) % 20;
    const std::uint8_t* b = id.bytes;
    // The first word as a number, the second's low and high halves, then bytes 8-15.
    std::snprintf(t, 50, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2], b[1],
                  b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return t;
}

// Returns null for an unknown id. New stacks go in at the head of the list, so if two entries
// carry the same id the later one is found.
CpgiStackMap* find_stack(const StackID& id) {
    for (CpgiStackMap* s = pipeline().stacks; s != nullptr; s = s->next)
        if (same_id(s->id, id)) return s;
    return nullptr;
}

// A null stack is accepted and gives null, so callers can write find_page(find_stack(stack),
// pageID) and handle an unknown stack and an unknown page with one test. Page ids need to be
// unique only within their stack.
CpgiPageMap* find_page(CpgiStackMap* stack, std::int32_t page_id) {
    if (stack == nullptr) return nullptr;
    for (CpgiPageMap* p = stack->pages; p != nullptr; p = p->next)
        if (p->pageID == page_id) return p;
    return nullptr;
}

// Returns null when no open document has this id. cpgiStartDocument relies on that to refuse an id
// that is still in use, which keeps document ids unique in the list.
CpgiDocMap* find_doc(const DocID& id) {
    for (CpgiDocMap* d = pipeline().docs; d != nullptr; d = d->next)
        if (same_id(d->id, id)) return d;
    return nullptr;
}

// The log functions return 0 for success and this turns it into true, so calls can chain their
// lines with || and stop at the first one that fails.
bool CallLog::mark() { return cpPrintMark() == 0; }

bool CallLog::put(const std::string& text) { return cpPrintStatusString(name_, text.c_str()) == 0; }

// The result is cut at 1023 characters. Callers that join a file name to the returned string,
// instead of passing it as an argument, keep long names whole.
std::string printed(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Goes through an integer instead of %p, whose output differs between C libraries; a null pointer
// gives "0x0".
std::string hex(const void* p) { return printed("0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p)); }

// cpKeepError receives the address of a local copy of the code, and what that copy holds
// afterwards is returned. Callers should therefore return this result and not the code they passed
// in.
CpResult kept(CpResult code, const char* call, const std::string& message, int line) {
    CpResult r = code;
    cpKeepError(&r, call, message.c_str(), ".\\convert", line);
    return r;
}

// The first stack named for a document is stored and stays: with stack A bound, a request for B is
// logged, A is kept and the result is still true. False means only that the log line could not be
// written.
bool bind_stack(CpgiDocMap* d, const StackID& stack, CallLog& log) {
    if (same_id(d->stackInUse, stack)) return true;
    const char* doc = id_text(d->id);
    const char* was = id_text(d->stackInUse);
    if (!log.put(printed("docID %s was using stackID %s, new request to use stackID %s", doc, was, id_text(stack))))
        return false;
    if (same_id(d->stackInUse, unset_stack_id())) d->stackInUse = stack;
    return true;
}

}  // namespace convpipe::cpgi

namespace {

using namespace convpipe::cpgi;

using convpipe::pile::copy;
using convpipe::pile::make;
using convpipe::pile::release;

// The first result other than 0, or 0: for logging calls that end early.
constexpr CpResult log_failed = 6;

// A pipeline that was never started has no state and no locks.
bool pipeline_down() { return pipeline().state == nullptr; }

// The map owns its file name, a copy made in cpgiGetPage, so the name goes first. The page key is
// not freed here; cpgiReleasePage hands it to cpFreePage before it comes to this.
void free_page_map(CpgiPageMap* m) {
    release(m->filename);
    release(m);
}

// Frees only the list nodes and closes no rendition, so callers run cpAbortDocument first. Each
// next pointer is read before its node is released, and the heads are cleared so that the document
// map is left with empty lists.
void free_doc_lists(CpgiDocMap* d) {
    for (CpgiRenditionMap* r = d->renditions; r != nullptr;) {
        CpgiRenditionMap* next = r->next;
        release(r);
        r = next;
    }
    for (CpgiPageRendition* p = d->pages; p != nullptr;) {
        CpgiPageRendition* next = p->next;
        release(p);
        p = next;
    }
    d->renditions = nullptr;
    d->pages = nullptr;
}

// Page nodes of every document that name a page map about to go: the node keeps its place
// (and its count as a rendered page), the map is no longer named.
void forget_page_nodes(const CpgiPageMap* m) {
    // Page maps belong to a stack, but page nodes of more than one document may point at the same
    // map, so the whole document list is searched. This must run while m is still allocated, just
    // before it is freed.
    for (CpgiDocMap* d = pipeline().docs; d != nullptr; d = d->next)
        for (CpgiPageRendition* p = d->pages; p != nullptr; p = p->next)
            if (p->page == m) p->page = nullptr;
}

// Removes the page maps of one file, or all of them when only_file is null. p points at the link
// that leads to the current map; after a removal that link already holds the next map, so p moves
// on only past maps that are kept. Pages of files a, b, a with only_file "a" leave just b.
void free_stack_pages(CpgiStackMap* s, const char* only_file, CallLog* log) {
    for (CpgiPageMap** p = &s->pages; *p != nullptr;) {
        CpgiPageMap* m = *p;
        if (only_file != nullptr && std::strcmp(m->filename, only_file) != 0) {
            p = &m->next;
            continue;
        }
        // The result of the log line is ignored on purpose of the walk: a log that fails must not
        // leave half of the maps in the list.
        if (log != nullptr) log->put(std::string("Removing page map for ") + m->filename);
        *p = m->next;
        forget_page_nodes(m);
        free_page_map(m);
    }
}

// Whatever is still open when the last start is freed.
void free_all_maps() {
    // Each map is taken off the head of its list before it is freed, so the list never leads to
    // released memory. Documents go before stacks, which leaves forget_page_nodes nothing to
    // search when the page maps follow.
    Pipeline& g = pipeline();
    while (CpgiDocMap* d = g.docs) {
        g.docs = d->next;
        if (d->doc != nullptr) cpAbortDocument(d->doc);
        free_doc_lists(d);
        release(d);
    }
    while (CpgiStackMap* s = g.stacks) {
        g.stacks = s->next;
        free_stack_pages(s, nullptr, nullptr);
        if (s->stack != nullptr) cpAbortStack(s->stack);
        release(s);
    }
}

// Enters the section for the life of the object, so every return path leaves it. It keeps its own
// copy of the handle, which is why cpgiFreePipeline can clear the handles in the pipeline while
// the lock is still held.
struct Locked {
    QEngCriticalSection section;
    explicit Locked(QEngCriticalSection s) : section(s) { QEngEnterCriticalSection(section); }
    ~Locked() { QEngLeaveCriticalSection(section); }
};

std::string local_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &t);
    return text;
}

// Codes 0 to 7 are looked up and any other value passes through as a resolution: 4 becomes 300,
// while 300 stays 300. Code 0 stays 0. Values from 1 to 7 are thus always read as codes and never
// as a resolution.
std::int32_t resolution_of_code(std::int32_t code) {
    static const std::int32_t dpi[] = {0, 100, 150, 200, 300, 400, 600, 1200};
    return code >= 0 && code <= 7 ? dpi[code] : code;
}

// Takes either a quarter-turn code or degrees: 1 becomes 90 and 3 becomes 270, while 90 or 180 is
// outside 0 to 3 and passes unchanged. Other values are not checked here.
std::int32_t rotation_of_code(std::int32_t code) {
    return code >= 0 && code <= 3 ? code * 90 : code;
}

// A rendition map for a rendition just made.
CpResult add_rendition_map(CpgiDocMap* d, std::int32_t id, renditionKey* r, const char* call) {
    auto* m = make<CpgiRenditionMap>();
    if (m == nullptr) return kept(7, call, "Malloc newRenditionMap failed", __LINE__);
    m->renditionID = id;
    m->rendition = r;
    m->next = d->renditions;
    d->renditions = m;
    // Balanced by the decrement in cpgiCompleteRendition, which the complete flag limits to one
    // per map. The count is raised only after the map is in the list, so a failed allocation
    // leaves it as it was.
    ++d->openRenditions;
    return 0;
}

// The address is logged in any case, but the text is read only for values above 256, so a null
// pointer or a small integer passed as a name can be logged without being dereferenced.
bool name_lines(CallLog& log, const char* address_text, const char* filename) {
    if (!log.put(printed("\t%s = %s", address_text, hex(filename).c_str()))) return false;
    if (reinterpret_cast<std::uintptr_t>(filename) > 256 && !log.put(std::string("\tFilename = ") + filename))
        return false;
    return true;
}

// Judges the pointer value alone and does not read the memory. Null and small integers such as
// 0x10 fail. An empty string passes, so callers that need a length test the first character as
// well.
bool is_name(const char* filename) { return reinterpret_cast<std::uintptr_t>(filename) >= 256; }

// Leaves status alone, so callers set it themselves. The field last is 0 for a page;
// cpgiMakeThumb, which does not use this function, puts a row size there.
void copy_info(const cpImageInfo& q, CpgiPageInfo& info) {
    info.format = q.format;
    info.compression = q.compression;
    info.colorSpace = q.colorSpace;
    info.layerMode = q.layerMode;
    info.width = q.width;
    info.height = q.height;
    info.bitsPerSample = q.bitsPerSample;
    info.samplesPerPixel = q.samplesPerPixel;
    info.xResolution = q.xResolution;
    info.yResolution = q.yResolution;
    info.last = 0;
}

// Run as soon as info is known not to be null. Every failure before the call sets status to 0 then
// leaves the caller a cleared record with status 2 instead of old contents.
void preset(CpgiPageInfo& info) {
    info = CpgiPageInfo{};
    info.status = 2;
    info.format = 9;
}

}  // namespace

extern "C" {

// Works in two stages. The engine and the locks are made once and noted in engine_started; after
// that the start is counted under pipeline_lock. If cpInitialize fails, up stays 0 but the engine
// and locks remain, so the next call repeats only the second stage.
CpResult cpgiInitPipeline(const char* logFile, int32_t option) {
    Pipeline& g = pipeline();
    if (!g.engine_started) {
        if (QEngineInit() != 1) return 11;
        // The locks are needed as a pair. If either cannot be made, both handles are cleared and
        // the engine is ended, and engine_started is still false, so a later start begins from
        // nothing.
        if (QEngInitCriticalSection(&g.pipeline_lock) != 1 || QEngInitCriticalSection(&g.stack_list_lock) != 1) {
            QEngFreeCriticalSection(g.pipeline_lock);
            QEngFreeCriticalSection(g.stack_list_lock);
            g.pipeline_lock = g.stack_list_lock = nullptr;
            QEngineAbsoluteEnd();
            return 7;
        }
        g.engine_started = true;
    }
    Locked lock(g.pipeline_lock);
    if (g.up > 0) {
        // Every start is counted, so that each host's free ends only its own.
        ++g.up;
        return 0;
    }
    // Reached only when up is 0, so the option and log file of the first start hold, and those
    // passed by later starts are ignored until the pipeline has been fully freed.
    g.option = option;
    CpResult rc = cpInitialize(&g.state);
    if (rc != 0) return kept(rc, "cpgiInitPipeline", "Not able to initialize conversion pipeline.", __LINE__);
    // The pipeline counts as started from here on. If the log file below cannot be opened the call
    // returns an error, but the start still stands and needs its own cpgiFreePipeline.
    g.up = 1;
    if (logFile != nullptr) {
        rc = cpgiSetLogfile(logFile);
        // Only the low byte of the log file's code is passed on: 0x107, for example, would be
        // returned as 7.
        if (rc != 0) return kept(rc & 0xFF, "cpgiInitPipeline", "Not able to open conversion pipeline log file.", __LINE__);
    }
    return 0;
}

CpResult cpgiFreePipeline(void) {
    Pipeline& g = pipeline();
    // A free without a start changes nothing: there is neither a pipeline nor a lock.
    if (!g.engine_started || g.up <= 0) return 0;
    // Copies of both handles, because the fields in the pipeline are cleared below while the
    // sections themselves are still needed for leaving and freeing.
    QEngCriticalSection pipeline_lock = g.pipeline_lock, stack_lock = g.stack_list_lock;
    {
        Locked lock(pipeline_lock);
        // With three starts counted, the first two frees only bring the count to 2 and 1 and
        // return here; the third takes everything down.
        if (--g.up > 0) return 0;
        // Has to come before cpShutdown, since the open documents and stacks it aborts were
        // started from the state that cpShutdown ends.
        free_all_maps();
        cpShutdown(g.state);
        g.state = nullptr;
        g.engine_started = false;
        g.pipeline_lock = g.stack_list_lock = nullptr;
        // Restores the setting for the next start, because the Pipeline object itself outlives the
        // shutdown and would otherwise carry the old value over.
        g.mark_lines = true;
        QEngineAbsoluteEnd();
    }
    // Freed only after the block above has closed: the destructor of Locked still has to leave
    // pipeline_lock there.
    QEngFreeCriticalSection(stack_lock);
    QEngFreeCriticalSection(pipeline_lock);
    return 0;
}

// The arguments are logged before any work, as in most calls here. If one of those lines fails,
// the call returns 6 and no stack has been started.
CpResult cpgiStartInputStack(StackID stack, const char* exePath) {
    CallLog log("cpgiStartInputStack");
    if (!log.mark() || !log.put("Started cpgiStartInputStack at " + local_time_text()) ||
        !log.put(printed("\tStackID = %s", id_text(stack))))
        return log_failed;
    if (!(exePath != nullptr ? log.put(std::string("\tExe Path Name = ") + exePath)
                             : log.put("\tNo Exe Path Name ") && log.put("was given")))
        return log_failed;
    Pipeline& g = pipeline();
    // Tested before the lock is taken, because cpgiFreePipeline clears stack_list_lock together
    // with the state.
    if (pipeline_down()) return kept(1, log.name(), "cpState == NULL", __LINE__);
    CpResult rc = 0;
    {
        Locked lock(g.stack_list_lock);
        stackKey* key = nullptr;
        rc = cpStartInputStack(g.state, exePath, &key);
        if (rc == 0 && key != nullptr) {
            auto* m = make<CpgiStackMap>();
            if (m == nullptr) {
                // Without a map no id leads to the new stack, so it is aborted at once; otherwise
                // no later call could reach it to release it.
                cpAbortStack(key);
                rc = kept(7, log.name(), "Malloc newStackMap failed in cpgiStartInputStack", __LINE__);
            } else {
                m->id = stack;
                m->stack = key;
                m->next = g.stacks;
                g.stacks = m;
            }
        }
    }
    // By now the stack is in the list. A 6 returned here means that the closing log line failed,
    // not that the stack was not started.
    if (rc == 0 && !log.ended()) return log_failed;
    return rc;
}

CpResult cpgiStartDocument(DocID doc) {
    CallLog log("cpgiStartDocument");
    if (!log.mark() || !log.started() || !log.put(printed("\tDocID = %s", id_text(doc)))) return log_failed;
    Pipeline& g = pipeline();
    CpResult rc = 0;
    // The list must be searched before cpStartDocument, so that a duplicate id is refused without
    // making a document that would then have to be aborted. The message shows the first four bytes
    // of the id as a signed number.
    if (find_doc(doc) != nullptr) {
        std::int32_t first = 0;
        std::memcpy(&first, doc.bytes, 4);
        rc = kept(1, log.name(),
                  printed("Request to start document ID %d, when another active document has this ID already", first),
                  __LINE__);
    } else {
        docKey* key = nullptr;
        rc = cpStartDocument(g.state, &key);
        if (rc == 0) {
            auto* m = make<CpgiDocMap>();
            if (m == nullptr) {
                cpAbortDocument(key);
                rc = kept(7, log.name(), "Malloc newDocMap failed in StartDocument", __LINE__);
            } else {
                m->id = doc;
                m->doc = key;
                // Here -1 means that no page rendition is active, which is why cpgiAddRendition
                // refuses -1 as the id of a page rendition.
                m->activePageRendition = -1;
                m->stackInUse = unset_stack_id();
                m->next = g.docs;
                g.docs = m;
            }
        }
    }
    if (rc != 0) {
        log.put(printed("ERROR code %d returned from cpStartDocument()", rc));
        // Printed to help with diagnosis only. Its result is not looked at, so that the error from
        // above reaches the caller and is not replaced by a log failure.
        cpgiPrintDocumentMap();
        return rc;
    }
    if (cpgiPrintDocumentMap() != 0 || !log.ended()) return log_failed;
    return 0;
}

CpResult cpgiAddRendition(DocID doc, int32_t renditionID, int32_t pageRenditionMode, const char* filename,
                          int32_t singlePageOutputFiles, int32_t format, int32_t orientation, int32_t desiredRotation,
                          int32_t maxBinaryRes, int32_t maxContoneRes, int32_t contoneColorspace,
                          int32_t desiredBitDepth, int32_t mrcOutput, int32_t primaryMaskCompression,
                          int32_t contoneCompression, int32_t binaryCompression, int32_t JPEGquality) {
    CallLog log("cpgiAddRendition");
    // The chain stops at the first line that cannot be written and returns 6. Nothing has been
    // looked up or changed by then, so the call can be repeated as it was.
    if (!log.mark() || !log.started() || !log.put(printed("\tDocID = %s", id_text(doc))) ||
        !log.put(printed("\trenditionID = %d", renditionID)) ||
        !log.put(printed("\tpageRenditionMode = %d", pageRenditionMode)) ||
        !name_lines(log, "Filename address", filename) ||
        !log.put(printed("\tsinglePageOutputFiles = %d", singlePageOutputFiles)) ||
        !log.put(printed("\tformat = %d", format)) || !log.put(printed("\torientation = %d", orientation)) ||
        !log.put(printed("\tdesiredRotation = %d", desiredRotation)) ||
        !log.put(printed("\tmaxBinaryRes = %d", maxBinaryRes)) ||
        !log.put(printed("\tmaxContoneRes = %d", maxContoneRes)) ||
        !log.put(printed("\tcontoneColorspace = %d", contoneColorspace)) ||
        !log.put(printed("\tdesiredBitDepth = %d", desiredBitDepth)) ||
        !log.put(printed("\tmrcOutput = %d", mrcOutput)) ||
        !log.put(printed("\tprimaryMaskCompression = %d", primaryMaskCompression)) ||
        !log.put(printed("\tcontoneCompression = %d", contoneCompression)) ||
        !log.put(printed("\tbinaryCompression = %d", binaryCompression)) ||
        !log.put(printed("\tJPEGquality = %d", JPEGquality)))
        return log_failed;
    CpgiDocMap* d = find_doc(doc);
    if (d == nullptr) {
        if (!log.put("cpgiAddRendition about to error")) return log_failed;
        return kept(1, log.name(), "doc is NULL", __LINE__);
    }
    // A pointer value below 256 is not a name: refuse it rather than write to a made-up one.
    if (!is_name(filename)) return kept(1, log.name(), "filename is NULL", __LINE__);
    if (*filename == '\0') return kept(1, log.name(), "filename has no length", __LINE__);
    if (!log.put(printed("docID %s renditionID %d is ", id_text(doc), renditionID) + filename)) return log_failed;
    // A document can have one active page rendition at a time, though ordinary renditions may be
    // added beside it. cpgiCompleteRendition sets activePageRendition back to -1, and until then a
    // second page rendition is refused.
    if (pageRenditionMode != 0) {
        if (d->activePageRendition != -1)
            return kept(1, log.name(),
                        printed("Adding a page rendition ID %d while another page rendition (ID %d) is still active "
                                "                (must call cpgiCompleteRendition on former rendition first)",
                                renditionID, d->activePageRendition),
                        __LINE__);
        if (renditionID == -1)
            return kept(1, log.name(),
                        printed("Adding page rendition ID %d, must be != -1 for page rendition ID", renditionID),
                        __LINE__);
    }
    // Codes become real values before cpAddRendition sees them: a maxBinaryRes of 4 goes on as 300
    // and a desiredRotation of 1 as 90. Plain values such as 600 pass through.
    const std::int32_t binary_res = resolution_of_code(maxBinaryRes), contone_res = resolution_of_code(maxContoneRes);
    const std::int32_t rotation = rotation_of_code(desiredRotation);
    // Zero is let through along with the four real depths. The check stands before cpAddRendition,
    // so a bad depth leaves no rendition behind.
    if (desiredBitDepth != 0 && desiredBitDepth != 1 && desiredBitDepth != 4 && desiredBitDepth != 8 &&
        desiredBitDepth != 24)
        return kept(1, log.name(), printed("Unknown bit depth: %d", desiredBitDepth), __LINE__);
    renditionKey* r = nullptr;
    // Any mode other than 0 is passed as 1. The last argument is 0 for a rendition with its own
    // settings; cpgiAddDefaultRend passes 1 or 2 in that place.
    CpResult rc = cpAddRendition(d->doc, pageRenditionMode != 0 ? 1 : 0, filename, format, orientation, rotation,
                                 binary_res, contone_res, contoneColorspace, desiredBitDepth, mrcOutput,
                                 primaryMaskCompression, contoneCompression, binaryCompression, JPEGquality, &r,
                                 singlePageOutputFiles, 0);
    if (rc != 0) return rc;
    if ((rc = add_rendition_map(d, renditionID, r, log.name())) != 0) return rc;
    // The page rendition becomes active only once it exists.
    if (pageRenditionMode != 0) d->activePageRendition = renditionID;
    return log.ended() ? 0 : log_failed;
}

CpResult cpgiAddDefaultRend(DocID doc, int32_t renditionID, const char* filename, int32_t format, int32_t ocr) {
    CallLog log("cpgiAddDefaultRend");
    if (!log.mark() || !log.started() || !log.put(printed("\tDocID = %s", id_text(doc))) ||
        !log.put(printed("\trenditionID = %d", renditionID)) || !name_lines(log, "Filename address", filename))
        return log_failed;
    CpgiDocMap* d = find_doc(doc);
    if (d == nullptr) return kept(1, log.name(), "doc is NULL", __LINE__);
    if (!is_name(filename)) return kept(1, log.name(), "filename is NULL", __LINE__);
    if (!log.put(printed("\tFormat = %d", format)) ||
        !log.put(printed("\tdefault rendition %s optimized for OCR", ocr > 0 ? "IS" : "is NOT")))
        return log_failed;
    renditionKey* r = nullptr;
    // All the settings go in as 0, and the last argument selects the defaults: 2 when ocr is above
    // 0, else 1. The mode is 0 as well, so this is not a page rendition and activePageRendition is
    // left alone.
    CpResult rc = cpAddRendition(d->doc, 0, filename, format, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &r, 0, ocr > 0 ? 2 : 1);
    if (rc != 0) return rc;
    if ((rc = add_rendition_map(d, renditionID, r, log.name())) != 0) return rc;
    return log.ended() ? 0 : log_failed;
}

CpResult cpgiGetPageCount(StackID stack, const char* filename, int32_t* pageCount) {
    CallLog log("cpgiGetPageCount");
    if (!log.mark() || !log.started() || !log.put(printed("\tStackID = %s", id_text(stack))) ||
        !name_lines(log, "filename pointer address", filename))
        return log_failed;
    CpgiStackMap* s = find_stack(stack);
    if (s == nullptr) return kept(1, log.name(), "invalid or defunct stackID", __LINE__);
    if (!is_name(filename)) return kept(1, log.name(), "filename == NULL", __LINE__);
    if (*filename == '\0') return kept(1, log.name(), "filename has no length", __LINE__);
    // After a success *pageCount is read for the log line, so the caller must pass a valid
    // pointer; it is not checked here.
    const CpResult rc = cpGetPageCount(s->stack, filename, pageCount);
    if (rc != 0) return rc;
    if (!log.put(std::string(filename) + printed(" has %d page%s", *pageCount, *pageCount == 1 ? "" : "s")) ||
        !log.ended())
        return log_failed;
    return 0;
}

CpResult cpgiGetPage(StackID stack, int32_t pageID, const char* filename, int32_t offset, int32_t* pageInfo) {
    CallLog log("cpgiGetPage");
    if (!log.mark() || !log.started() || !log.put(printed("\tStackID = %s", id_text(stack))) ||
        !log.put(printed("\tpageID = %d", pageID)) || !name_lines(log, "filename pointer address", filename) ||
        !log.put(printed("\tpage offset = %d", offset)))
        return log_failed;
    // Logs the code that is about to be returned. If even that line fails the caller gets 6 in its
    // place, though the first error has already been kept.
    const auto returning = [&](CpResult rc) {
        return log.put(printed("Returning %d", rc)) ? rc : log_failed;
    };
    CpgiStackMap* s = find_stack(stack);
    if (s == nullptr) return returning(kept(1, log.name(), "invalid or defunct stackID", __LINE__));
    if (!is_name(filename)) return returning(kept(1, log.name(), "filename == NULL", __LINE__));
    if (*filename == '\0') return returning(kept(1, log.name(), "filename has no length", __LINE__));
    // Asking again for the same id, file and offset succeeds without loading the page a second
    // time. The same id with another file or offset is an error, because later calls know the page
    // only by that id. File names are compared byte for byte.
    if (CpgiPageMap* m = find_page(s, pageID)) {
        if (std::strcmp(m->filename, filename) == 0 && m->offset == offset) {
            if (pageInfo != nullptr) *pageInfo = 0;
            return log.ended() ? 0 : log_failed;
        }
        return returning(kept(1, log.name(),
                              printed("Request to assign PageID %d for page offset %d in ", pageID, offset) + filename +
                                  printed(". That pageID is currently used for page offset %d in ", m->offset) +
                                  m->filename,
                              __LINE__));
    }
    if (!log.put(printed("pageID %d is page offset %d in ", pageID, offset) + filename)) return log_failed;
    dpageKey* page = nullptr;
    CpResult rc = cpGetPage(s->stack, filename, offset, &page, pageInfo);
    if (rc != 0) return returning(rc);
    // A page is entered in the list only when there is a key and *pageInfo came back as 0. In the
    // other cases the call still returns 0, but later calls will not find this pageID. A caller
    // that wants to use the page must therefore pass a pageInfo.
    if (page == nullptr || pageInfo == nullptr || *pageInfo != 0) return returning(0);
    auto* m = make<CpgiPageMap>();
    if (m == nullptr) return returning(kept(7, log.name(), "newPageMap == NULL (malloc error)", __LINE__));
    // The map needs its own copy, as the caller's string need not outlive the call. The copy is
    // compared again when the page is requested twice and when its file is released.
    m->filename = copy(filename);
    if (m->filename == nullptr) {
        release(m);
        return returning(kept(7, log.name(), "newPageMap->filename == NULL", __LINE__));
    }
    m->offset = offset;
    m->pageID = pageID;
    m->page = page;
    m->next = s->pages;
    s->pages = m;
    if (cpgiPrintPageMap() != 0 || cpgiPrintDocumentMap() != 0 || !log.ended()) return log_failed;
    return 0;
}

CpResult cpgiGetPageInfo(StackID stack, int32_t pageID, CpgiPageInfo* info) {
    CallLog log("cpgiGetPageInfo");
    if (!log.mark() || !log.started() || !log.put(printed("\tStackID = %s", id_text(stack))) ||
        !log.put(printed("\tpageID = %d", pageID)))
        return log_failed;
    if (info == nullptr) return kept(1, log.name(), "pginfo == NULL", __LINE__);
    // Comes before the page is looked up, so an unknown page also leaves a defined record.
    preset(*info);
    CpgiPageMap* m = find_page(find_stack(stack), pageID);
    if (m == nullptr) return kept(1, log.name(), "invalid or defunct pageID while getting page info", __LINE__);
    cpImageInfo q{};
    const CpResult rc = cpQueryPage(m->page, &q);
    if (rc != 0) return rc;
    // Set only once the query has succeeded; copy_info does not touch this field.
    info->status = 0;
    copy_info(q, *info);
    return log.ended() ? 0 : log_failed;
}

CpResult cpgiGetPageImage(StackID stack, int32_t pageID, uint32_t bufferSize, CpgiPageInfo* info, void* buffer) {
    CallLog log("cpgiGetPageImage");
    if (!log.mark() || !log.started() || !log.put(printed("\tStackID = %s", id_text(stack))) ||
        !log.put(printed("\tpageID = %d", pageID)) || !log.put(printed("\tbuffer size = %u", bufferSize)) ||
        !log.put("\tpginfo address = " + hex(info)) || !log.put("\tpgdata address = " + hex(buffer)))
        return log_failed;
    if (info == nullptr) return kept(1, log.name(), "pginfo == NULL", __LINE__);
    preset(*info);
    CpgiPageMap* m = find_page(find_stack(stack), pageID);
    if (m == nullptr) return kept(1, log.name(), "invalid or defunct pageID while getting page info", __LINE__);
    cpImageInfo q{};
    CpResult rc = cpQueryPage(m->page, &q);
    if (rc != 0) return rc;
    info->status = 0;
    // The rows must fit the caller's buffer before one byte is written.
    const std::int64_t row = (std::int64_t(q.width) * q.samplesPerPixel * q.bitsPerSample + 31) / 32 * 4;
    // Rows are padded to whole 32-bit words. A width of 33 at 1 bit gives (33 + 31) / 32 * 4 = 8
    // bytes, and 100 pixels of three 8-bit samples give 300. With a height of 10 the first needs
    // 80 bytes. The sums are done in 64 bits so that large pages do not overflow.
    if (buffer == nullptr || std::int64_t(bufferSize) < row * q.height)
        return kept(1, log.name(), printed("buffer of %u bytes cannot hold %" PRId64 " bytes of rows", bufferSize,
                                           row * q.height),
                    __LINE__);
    if ((rc = cpGetRaw(m->page, bufferSize, buffer)) != 0) return rc;
    copy_info(q, *info);
    return log.ended() ? 0 : log_failed;
}

// The record filled here describes the thumbnail and not the page it was made from: its size,
// depth and resolution come from what cpThumbMaker reports in t.
CpResult cpgiMakeThumb(StackID stack, int32_t pageID, int32_t width, int32_t height, const char* filename,
                       CpgiPageInfo* info) {
    CallLog log("cpgiMakeThumb");
    if (!log.mark() || !log.started() || !log.put(printed("\tStackID = %s", id_text(stack))) ||
        !log.put(printed("\tpageID = %d", pageID)) ||
        !log.put(printed("\tthumbnail size size = %d %d", width, height)) ||
        !log.put(std::string("\tfilename = ") + (is_name(filename) ? filename : "")))
        return log_failed;
    if (info == nullptr) return kept(1, log.name(), "pginfo == NULL", __LINE__);
    preset(*info);
    CpgiPageMap* m = find_page(find_stack(stack), pageID);
    if (m == nullptr) return kept(1, log.name(), "invalid or defunct pageID while getting page info", __LINE__);
    if (!is_name(filename)) return kept(1, log.name(), "filename == NULL", __LINE__);
    info->status = 0;
    cpImageInfo t{};
    const CpResult rc = cpThumbMaker(m->page, filename, width, height, &t);
    if (rc != 0) return rc;
    info->format = 9;
    info->compression = 1;
    info->colorSpace = t.colorSpace;
    info->layerMode = 2;
    info->width = t.width;
    info->height = t.height;
    info->bitsPerSample = t.bitsPerSample;
    info->samplesPerPixel = t.samplesPerPixel;
    info->xResolution = t.xResolution;
    info->yResolution = t.yResolution;
    // Bytes in one row of the thumbnail without padding: 100 pixels of three 8-bit samples give
    // 300. The division rounds down, so this differs from the padded row size used in
    // cpgiGetPageImage.
    info->last = t.width * t.samplesPerPixel * t.bitsPerSample / 8;
    return log.ended() ? 0 : log_failed;
}

CpResult cpgiReleasePage(StackID stack, int32_t pageID) {
    CallLog log("cpgiReleasePage");
    if ((pipeline().mark_lines && !log.mark()) || !log.started() ||
        !log.put(printed("\tStackID = %s", id_text(stack))) || !log.put(printed("\tpageID = %d", pageID)))
        return log_failed;
    CpgiStackMap* s = find_stack(stack);
    CpgiPageMap* m = find_page(s, pageID);
    // Releasing a page that is not in the list, or whose stack is unknown, gives a warning in the
    // log and a result of 0, so a second release does no harm.
    if (m == nullptr) {
        if (!log.put(printed("WARNING: There is no pageID %d in stackID %s.  Already released?", pageID,
                             id_text(stack))))
            return log_failed;
        return 0;
    }
    if (!log.put(printed("releasing pageID %d, stackID %s", pageID, id_text(stack)))) return log_failed;
    // The page goes before its map. If cpFreePage fails the map stays in the list, and the caller
    // can try again with the same id.
    const CpResult rc = cpFreePage(m->page);
    if (rc != 0) return rc;
    // Looks for the link that points at m, be it the list head or the next field of the map before
    // it, so that the first map needs no special case.
    CpgiPageMap** link = &s->pages;
    while (*link != nullptr && *link != m) link = &(*link)->next;
    if (*link == nullptr)
        return kept(1, log.name(), printed("Couldn't find pageID %d in stackID %s", pageID, id_text(stack)), __LINE__);
    *link = m->next;
    // Must come before the map is freed, since documents may still hold page nodes that point at
    // it.
    forget_page_nodes(m);
    free_page_map(m);
    return log.ended() ? 0 : log_failed;
}

CpResult cpgiReleaseFile(StackID stack, const char* filename) {
    CallLog log("cpgiReleaseFile");
    if (!log.mark() || !log.started() || !log.put(printed("\tStackID = %s", id_text(stack))) ||
        !name_lines(log, "filename pointer address", filename))
        return log_failed;
    CpgiStackMap* s = find_stack(stack);
    if (s == nullptr) return kept(1, log.name(), "invalid or defunct stackID", __LINE__);
    if (!is_name(filename)) return kept(1, log.name(), "filename == NULL", __LINE__);
    if (!log.put(printed("releasing \"%s\" from stackID %s", filename, id_text(stack)))) return log_failed;
    const CpResult rc = cpReleaseFile(s->stack, filename);
    if (rc != 0) return rc;
    // The maps of the file are dropped only after cpReleaseFile has succeeded; on failure the page
    // ids stay usable. No log object is passed, so the removals are not listed as they are in
    // cpgiAbortStack.
    free_stack_pages(s, filename, nullptr);
    return log.ended() ? 0 : log_failed;
}

CpResult cpgiAbortStack(StackID stack) {
    CallLog log("cpgiAbortStack");
    if (!log.mark() || !log.started() || !log.put(printed("\tStackID = %s", id_text(stack)))) return log_failed;
    Pipeline& g = pipeline();
    if (pipeline_down()) return kept(1, log.name(), "cpState == NULL", __LINE__);
    CpgiStackMap* s = find_stack(stack);
    if (s == nullptr) return kept(1, log.name(), "invalid or defunct stackID", __LINE__);
    if (cpgiPrintPageMap() != 0) return log_failed;
    // Takes every page map of the stack, logging each one, while s is still in the list. Page
    // nodes in documents lose their pointers at the same time.
    free_stack_pages(s, nullptr, &log);
    CpResult rc = 0;
    {
        // Held from the abort until the map is released, the same lock cpgiStartInputStack holds
        // while it adds to the list.
        Locked lock(g.stack_list_lock);
        rc = cpAbortStack(s->stack);
        CpgiStackMap** link = &g.stacks;
        while (*link != nullptr && *link != s) link = &(*link)->next;
        if (*link != nullptr) *link = s->next;
        // The map goes even when cpAbortStack failed; the code is kept in rc and returned after
        // the list has been printed. From here on s must not be used.
        release(s);
    }
    if (cpgiPrintPageMap() != 0) return log_failed;
    if (rc != 0) return rc;
    return log.ended() ? 0 : log_failed;
}

CpResult cpgiAbortDocument(DocID doc) {
    CallLog log("cpgiAbortDocument");
    if (!log.mark() || !log.started() || !log.put(printed("\tDocID = %s", id_text(doc)))) return log_failed;
    Pipeline& g = pipeline();
    CpgiDocMap* d = find_doc(doc);
    if (d == nullptr) return kept(1, log.name(), "invalid or defunct docID", __LINE__);
    const CpResult rc = cpAbortDocument(d->doc);
    // Unlike a stack, a document whose abort fails stays in the list with its renditions, so its
    // id remains taken and the abort can be repeated.
    if (rc != 0) return rc;
    CpgiDocMap** link = &g.docs;
    while (*link != nullptr && *link != d) link = &(*link)->next;
    if (*link != nullptr) *link = d->next;
    free_doc_lists(d);
    release(d);
    if (!log.put("Entire document list (after abort):")) return log_failed;
    if (g.docs == nullptr && !log.put("  <empty>")) return log_failed;
    for (const CpgiDocMap* o = g.docs; o != nullptr; o = o->next) {
        // The first eight bytes of the id are read as two words in the machine's byte order, the
        // first printed as a signed decimal and the second in hex. memcpy avoids any demand on the
        // alignment of the bytes.
        std::uint32_t w0 = 0, w1 = 0;
        std::memcpy(&w0, o->id.bytes, 4);
        std::memcpy(&w1, o->id.bytes + 4, 4);
        if (!log.put(printed("  ID %d = %x", std::int32_t(w0), w1))) return log_failed;
    }
    if (cpgiPrintDocumentMap() != 0 || !log.ended()) return log_failed;
    return 0;
}

CpResult cpgiCompleteRendition(DocID doc, int32_t renditionID) {
    CallLog log("cpgiCompleteRendition");
    if ((pipeline().mark_lines && !log.mark()) || !log.started() ||
        !log.put(printed("\tDocID = %s", id_text(doc))) || !log.put(printed("\trenditionID = %d", renditionID)))
        return log_failed;
    CpgiDocMap* d = find_doc(doc);
    // A document that is gone, like a rendition already complete below, counts as done: the call
    // logs a warning and returns 0. A rendition id that the document does not know is an error.
    if (d == nullptr)
        return log.put(printed("WARNING: docID %s no longer exists, completed already?", id_text(doc))) ? 0
                                                                                                         : log_failed;
    CpgiRenditionMap* m = d->renditions;
    while (m != nullptr && m->renditionID != renditionID) m = m->next;
    if (m == nullptr) return kept(1, log.name(), printed("Cannot find renditionID %d", renditionID), __LINE__);
    if (m->complete)
        return log.put(printed("WARNING: docID %s, renditionID %d previously completed", id_text(doc), renditionID))
                   ? 0
                   : log_failed;
    const CpResult rc = cpCompleteRendition(m->rendition);
    if (rc == 1 || rc == 8) return rc;  // the rendition was not found: it stays as it was
    // The record is gone and its file closed, even when the close failed: a rendition that
    // cannot be completed again must not stay active.
    m->rendition = nullptr;
    m->complete = 1;
    // Makes room for the next page rendition. Completing an ordinary rendition with another id
    // leaves the active one in place.
    if (d->activePageRendition == renditionID) d->activePageRendition = -1;
    --d->openRenditions;
    if (rc != 0) return rc;
    return log.ended() ? 0 : log_failed;
}

CpResult cpgiGetPeak(uint32_t* curMem, uint32_t* curPeak, int32_t reset) {
    constexpr const char* call = "cpgiGetPeak";
    // Both pointers are checked first because both values are read again for the log line,
    // whatever cpGetPeak returned.
    if (curMem == nullptr) return kept(1, call, "curMem == NULL", __LINE__);
    if (curPeak == nullptr) return kept(1, call, "curPeak == NULL", __LINE__);
    cpGetPeak(nullptr, curMem, curPeak, reset);
    CallLog log(call);
    return log.put(printed("Current memory usage: %u bytes. Peak memory usage: %u bytes\n", *curMem, *curPeak))
               ? 0
               : log_failed;
}

CpResult cpgiLogInfo(const char* text) {
    CallLog log("cpgiLogInfo");
    return log.put(text != nullptr ? text : "") ? 0 : log_failed;
}

CpResult cpgiSetLogfile(const char* filename) {
    constexpr const char* call = "cpgiSetLogfile";
    if (!is_name(filename)) return kept(1, call, "filename == NULL", __LINE__);
    if (*filename == '\0') return kept(1, call, "filename has no length", __LINE__);
    return cpSetLogfile(filename);
}

CpResult cpgiCloseLogfile(int32_t freeErrors) { return cpCloseLogfile(freeErrors); }

void cpgiKeepError(CpResult* result, const char* call, const char* message, const char* file, int32_t line) {
    cpKeepError(result, call, message, file, line);
}

CpResult cpgiGetErrorMsg(CpResult id, char* dest) {
    CallLog log("cpgiGetErrorMsg");
    if (!log.mark()) return log_failed;
    const char* text = nullptr;
    const CpResult rc = cpGetErrorMsg(id, &text);
    if (dest != nullptr) {
        // dest must have room for CP_ERROR_TEXT_BYTES characters. A longer text is cut and still
        // terminated, and a missing text gives an empty string. A null dest is allowed and yields
        // only the code.
        std::snprintf(dest, CP_ERROR_TEXT_BYTES, "%s", text != nullptr ? text : "");
    }
    return rc;
}

// The block comes from cpMalloc, so it has to go back through cpgiFreeCallback, which calls
// cpFree, and not through the C library's free.
void* cpgiMallocCallback(size_t size) { return cpMalloc(size, 0, nullptr); }

// A request for 0 bytes is logged and raised to 4. The block is handed over twice, as the result
// and through out, which may be null.
void* cpgiMallocCallback2(void** out, size_t size) {
    if (size == 0) {
        CallLog log("cpgiMallocCallback2");
        log.put("formProcessing() requested 0 bytes, changing to 4 bytes");
        size = 4;
    }
    void* block = cpMalloc(size, 0, nullptr);
    if (out != nullptr) *out = block;
    return block;
}

void cpgiFreeCallback(void* block) { cpFree(block, 0, nullptr); }

// Writes one line for each document, rendition and page node and stops with 6 at the first that
// fails. Callers that check this result then return 6 themselves, even though their own work is
// done.
CpResult cpgiPrintDocumentMap(void) {
    CallLog log("cpgiPrintDocumentMap");
    Pipeline& g = pipeline();
    if (g.docs == nullptr) return log.put("Document list is empty") ? 0 : log_failed;
    for (const CpgiDocMap* d = g.docs; d != nullptr; d = d->next) {
        if (!log.put(printed("DOCID %s:", id_text(d->id)))) return log_failed;
        for (const CpgiRenditionMap* r = d->renditions; r != nullptr; r = r->next)
            if (!log.put(printed("  RendID %d at %s has key %s and complete = %d", r->renditionID, hex(r).c_str(),
                                 hex(r->rendition).c_str(), r->complete)))
                return log_failed;
        for (const CpgiPageRendition* p = d->pages; p != nullptr; p = p->next)
            if (!log.put(printed("    PageRendition at %s with next %s has pageID2Key %s and rendered = %d",
                                 hex(p).c_str(), hex(p->next).c_str(), hex(p->page).c_str(), p->rendered)))
                return log_failed;
    }
    return 0;
}

// File names are joined to the formatted part as strings, so the length limit of printed does not
// cut them.
CpResult cpgiPrintPageMap(void) {
    CallLog log("cpgiPrintPageMap");
    Pipeline& g = pipeline();
    if (g.stacks == nullptr) return log.put("Stack list is empty") ? 0 : log_failed;
    for (const CpgiStackMap* s = g.stacks; s != nullptr; s = s->next) {
        if (!log.put(printed("StackID %s:", id_text(s->id)))) return log_failed;
        for (const CpgiPageMap* p = s->pages; p != nullptr; p = p->next)
            if (!log.put(printed("  PageID %d = offset %d in ", p->pageID, p->offset) + p->filename)) return log_failed;
    }
    return 0;
}

}  // extern "C"
