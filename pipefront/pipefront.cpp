// The pipeline front over the cpgi calls of the conversion pipeline.
#include "pipefront.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "byteorder.h"
#include "cpgi.h"

namespace {

namespace fs = std::filesystem;

std::atomic<std::uint32_t> next_serial{0};

bool valid(const PfntProcess* p) {
    return p != nullptr && p->tag == PFNT_PROCESS_TAG && p->size == PFNT_PROCESS_SIZE;
}

int32_t code_of(CpResult r) {
    switch (r & 0xFF) {
    case 0: return 0;
    case 1: case 2: return 7;
    case 3: return 5;
    case 4: case 5: return 2;
    case 6: return 3;
    case 8: case 9: case 10: return 8;
    default: return 12;
    }
}

// Two handles made in one second differ in the serial in the last four bytes.
void make_ids(const PfntProcess* p, PfntDocument* d) {
    const std::uint32_t t = std::uint32_t(p->created), n = std::uint32_t(d->number);
    imgforge::store_le32(d->stackID, t);
    imgforge::store_le32(d->stackID + 4, n);
    std::memset(d->stackID + 8, 0x48, 4);
    imgforge::store_le32(d->stackID + 12, p->serial);
    imgforge::store_le32(d->docID, n);
    imgforge::store_le32(d->docID + 4, t);
    std::memset(d->docID + 8, 0x86, 4);
    imgforge::store_le32(d->docID + 12, p->serial);
}

StackID stack_of(const PfntDocument* d) {
    StackID id;
    std::memcpy(id.bytes, d->stackID, 16);
    return id;
}

DocID doc_of(const PfntDocument* d) {
    DocID id;
    std::memcpy(id.bytes, d->docID, 16);
    return id;
}

// The document, or null with the code in *rc.
PfntDocument* find(PfntProcess* p, int32_t number, int32_t* rc) {
    if (!valid(p)) return (*rc = 1, nullptr);
    if (p->documents.tag != PFNT_LIST_TAG) return (*rc = 7, nullptr);
    for (PfntDocument* d = p->documents.first; d != nullptr; d = d->next)
        if (d->number == number) return d;
    return (*rc = 9, nullptr);
}

int32_t format_kind(int32_t code) {
    switch (code) {
    case 0: case 11: return 2;
    case 1: case 2: case 3: case 4: case 5: case 6: return 5;
    case 7: case 8: return 1;
    case 10: return 3;
    case 12: return 6;
    case 13: return 4;
    case 14: return 7;
    case 15: return 8;
    default: return 0;
    }
}

int32_t compression_kind(int32_t code) {
    switch (code) {
    case 1: return 1;
    case 2: return 2;
    case 3: case 4: return 3;
    case 5: return 4;
    case 6: return 5;
    default: return 0;
    }
}

void free_record(PfntDocument* d) {
    std::free(d->path);
    std::free(d);
}

// Binds a 1-based page; a page the file does not have gives 4.
int32_t bind_page(PfntDocument* d, int32_t page) {
    int32_t info = 2;
    const CpResult rc = cpgiGetPage(stack_of(d), page, d->path, page - 1, &info);
    if (rc != 0) return code_of(rc);
    if (info != 0) return 4;
    d->boundPage = page;
    return 0;
}

// Binds the first page when none is bound; a failure closes the document.
int32_t bound_or_close(PfntProcess* p, PfntDocument* d, int32_t page) {
    if (d->boundPage == page) return 0;
    const int32_t rc = bind_page(d, page);
    if (rc != 0) closeDocument(p, d->number);
    return rc;
}

void fill(PfntDocumentInfo* info, const CpgiPageInfo& pi, int32_t pages, int32_t row) {
    info->formatKind = format_kind(pi.format);
    info->compressionKind = compression_kind(pi.compression);
    info->pageCount = pages;
    info->width = info->width2 = pi.width;
    info->height = pi.height;
    info->bitsPerPixel = pi.samplesPerPixel * pi.bitsPerSample;
    info->samplesPerPixel = pi.samplesPerPixel;
    info->rowWord = row;
    info->xResolution = pi.xResolution;
    info->yResolution = pi.yResolution;
}

// A conversion writes into a folder of its own beside the output and moves its files into
// place only once every page is in: a conversion that fails leaves nothing behind, and an
// earlier file of the same name stays as it was. The folder is claimed by creating it, so
// two conversions into one folder never share it.
class Staging {
public:
    Staging(const PfntProcess* p, const PfntDocument* d, const char* out_name) : target_(out_name) {
        std::error_code ec;
        const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
        const std::string stem = "~pfnt" + std::to_string(std::uint32_t(p->created)) + "-" +
                                 std::to_string(p->serial) + "-" + std::to_string(d->number) + "-";
        for (unsigned n = 0; n < 1000 && folder_.empty(); ++n) {
            const fs::path candidate = folder / (stem + std::to_string(n));
            if (fs::create_directory(candidate, ec)) folder_ = candidate;
            else if (ec) break;
        }
        path_ = d->path != nullptr ? d->path : "";
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() { discard(); }

    bool ready() const { return !folder_.empty(); }
    // The name the rendition writes to: the output's own name inside the folder, so that
    // numbered page files are named as they will be beside it.
    std::string name() const { return (folder_ / target_.filename()).string(); }

    // Ends the rendition (which closes its files), removes what it wrote and says in the log
    // which page failed and why. Returns code.
    int32_t abandon(DocID doc, int32_t page, int32_t code, CpResult kept) {
        cpgiCompleteRendition(doc, 1);
        discard();
        char cause[1024] = "";
        if (kept >= 256) cpgiGetErrorMsg(kept, cause);
        else if (kept != 0) std::snprintf(cause, sizeof cause, "result %d", int(kept));
        else std::snprintf(cause, sizeof cause, "the page could not be read (result %d)", int(code));
        std::string line = "convertDocument(): ";
        line += page > 0 ? "page " + std::to_string(page) + " of " + path_ : std::string("finishing");
        line += " failed for " + target_.string() + ": " + cause + "; nothing was written";
        cpgiLogInfo(line.c_str());
        return code;
    }

    // Moves every file written into place. 0, or 3 when one cannot be moved (those not yet
    // moved are removed).
    int32_t commit() {
        std::error_code ec;
        std::vector<fs::path> written;
        for (fs::directory_iterator e(folder_, ec), end; !ec && e != end; e.increment(ec)) written.push_back(e->path());
        int32_t rc = ec ? 3 : 0;
        const fs::path folder = folder_.parent_path();
        for (const fs::path& f : written) {
            fs::rename(f, folder / f.filename(), ec);
            if (ec) rc = 3;
        }
        discard();
        return rc;
    }

private:
    void discard() {
        if (folder_.empty()) return;
        std::error_code ec;
        fs::remove_all(folder_, ec);
        folder_.clear();
    }

    fs::path target_, folder_;
    std::string path_;
};

}  // namespace

extern "C" {

PfntProcess* initPfntProcess(const char* logFile) {
    auto* p = static_cast<PfntProcess*>(std::calloc(1, sizeof(PfntProcess)));
    if (p == nullptr) return nullptr;
    p->tag = PFNT_PROCESS_TAG;
    p->size = PFNT_PROCESS_SIZE;
    p->created = int32_t(std::time(nullptr));
    p->documents.tag = PFNT_LIST_TAG;
    p->serial = next_serial.fetch_add(1);
    if (cpgiInitPipeline(logFile, 0) != 0) {
        std::free(p);
        return nullptr;
    }
    return p;
}

int32_t shutdownPfnt(PfntProcess* process) {
    // Only a handle's own start is ended: another handle's pipeline stays up.
    if (!valid(process)) return 0;
    while (process->documents.count > 0 && process->documents.first != nullptr)
        closeDocument(process, process->documents.first->number);
    process->tag = 0;
    std::free(process);
    return cpgiFreePipeline();
}

int32_t initDocument(PfntProcess* process, int32_t number, const char* path) {
    if (!valid(process)) return 1;
    if (path == nullptr) return 7;
    auto* d = static_cast<PfntDocument*>(std::calloc(1, sizeof(PfntDocument)));
    if (d == nullptr) return 12;
    d->number = number;
    d->boundPage = -1;
    make_ids(process, d);
    CpResult rc = cpgiStartInputStack(stack_of(d), nullptr);
    if (rc != 0) {
        free_record(d);
        return code_of(rc);
    }
    if ((rc = cpgiGetPageCount(stack_of(d), path, &d->pageCount)) != 0) {
        cpgiAbortStack(stack_of(d));
        free_record(d);
        return code_of(rc);
    }
    const std::size_t n = std::strlen(path) + 1;
    d->path = static_cast<char*>(std::malloc(n));
    if (d->path == nullptr) {
        cpgiAbortStack(stack_of(d));
        free_record(d);
        return 12;
    }
    std::memcpy(d->path, path, n);
    if ((rc = cpgiStartDocument(doc_of(d))) != 0) {
        cpgiAbortStack(stack_of(d));
        free_record(d);
        return code_of(rc);
    }
    if (process->documents.tag != PFNT_LIST_TAG) {
        cpgiAbortDocument(doc_of(d));
        cpgiAbortStack(stack_of(d));
        free_record(d);
        return 1;
    }
    PfntDocument** tail = &process->documents.first;
    PfntDocument* prev = nullptr;
    while (*tail != nullptr) {
        prev = *tail;
        tail = &(*tail)->next;
    }
    d->prev = prev;
    *tail = d;
    ++process->documents.count;
    return 0;
}

int32_t closeDocument(PfntProcess* process, int32_t number) {
    int32_t rc = 0;
    PfntDocument* d = find(process, number, &rc);
    if (d == nullptr) return rc;
    if (d->prev != nullptr) d->prev->next = d->next;
    else process->documents.first = d->next;
    if (d->next != nullptr) d->next->prev = d->prev;
    --process->documents.count;
    CpResult r = cpgiReleaseFile(stack_of(d), d->path);
    if (r == 0) r = cpgiAbortDocument(doc_of(d));
    if (r == 0) r = cpgiAbortStack(stack_of(d));
    free_record(d);
    return code_of(r);
}

int32_t documentInfo(PfntProcess* process, int32_t number, PfntDocumentInfo* info) {
    if (info == nullptr) return 7;
    *info = PfntDocumentInfo{};
    int32_t rc = 0;
    PfntDocument* d = find(process, number, &rc);
    if (d == nullptr) return rc;
    if (d->boundPage == -1 && (rc = bound_or_close(process, d, 1)) != 0) return rc;
    CpgiPageInfo pi{};
    if (const CpResult r = cpgiGetPageInfo(stack_of(d), d->boundPage, &pi)) return code_of(r);
    fill(info, pi, d->pageCount, pi.last);
    return 0;
}

int32_t makeThumbImage(PfntProcess* process, int32_t number, const char* thumbName, int32_t width, int32_t height,
                       PfntDocumentInfo* info) {
    if (info != nullptr) *info = PfntDocumentInfo{};
    int32_t rc = 0;
    PfntDocument* d = find(process, number, &rc);
    if (d == nullptr) return rc;
    if (d->boundPage == -1 && (rc = bound_or_close(process, d, 1)) != 0) return rc;
    CpgiPageInfo pi{};
    if (const CpResult r = cpgiMakeThumb(stack_of(d), d->boundPage, width, height, thumbName, &pi)) return code_of(r);
    if (info != nullptr) {
        fill(info, pi, 1, pi.last);
        info->formatKind = 4;
    }
    return 0;
}

int32_t pageToMemDIB(PfntProcess* process, int32_t number, int32_t page, int32_t, uint32_t* size, void* buffer,
                     PfntDocumentInfo* info) {
    if (size == nullptr || info == nullptr) return 7;
    *info = PfntDocumentInfo{};
    int32_t rc = 0;
    PfntDocument* d = find(process, number, &rc);
    if (d == nullptr) return rc;
    if ((rc = bound_or_close(process, d, page)) != 0) return rc;
    CpgiPageInfo pi{};
    if (const CpResult r = cpgiGetPageInfo(stack_of(d), page, &pi)) return code_of(r);
    const std::int64_t row = (std::int64_t(pi.width) * pi.samplesPerPixel * pi.bitsPerSample + 31) / 32 * 4;
    const std::int64_t bytes = row * pi.height;
    if (buffer == nullptr) {
        *size = bytes <= std::int64_t(UINT32_MAX) ? std::uint32_t(bytes) : 0;
        return bytes <= std::int64_t(UINT32_MAX) ? 0 : 7;
    }
    // The caller's buffer must hold every row before one is written.
    if (std::int64_t(*size) < bytes) return 7;
    CpResult r = cpgiGetPageImage(stack_of(d), page, *size, &pi, buffer);
    const CpResult released = cpgiReleasePage(stack_of(d), page);
    if (d->boundPage == page) d->boundPage = -1;
    if (r == 0) r = released;
    if (r != 0) return code_of(r);
    fill(info, pi, 1, int32_t(row));
    info->formatKind = 4;
    info->compressionKind = 1;
    return 0;
}

int32_t convertDocument(PfntProcess* process, int32_t number, const char* outName, const int32_t* kind) {
    if (kind == nullptr) return 7;
    int32_t format = 0;
    switch (*kind) {
    case 1: format = 8; break;
    case 2: format = 0; break;
    case 3: format = 10; break;
    case 5: format = 3; break;
    default: return 5;
    }
    int32_t rc = 0;
    PfntDocument* d = find(process, number, &rc);
    if (d == nullptr) return rc;
    if (outName == nullptr || *outName == '\0') return 7;
    Staging staging(process, d, outName);
    if (!staging.ready()) return 3;
    // JPEG holds one page a file: its pages go to numbered files.
    const int32_t single_files = *kind == 3 ? 1 : 0;
    if (const CpResult r = cpgiAddRendition(doc_of(d), 1, 0, staging.name().c_str(), single_files, format, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 90))
        return code_of(r);
    const StackID stack = stack_of(d);
    const DocID doc = doc_of(d);
    const int32_t pages = d->pageCount;
    for (int32_t i = 0; i < pages; ++i) {
        const int32_t page = i + 1;
        // The page before is in the output: it goes before the next is read, so that one
        // page at a time is held.
        if (i > 0) {
            if (const CpResult r = cpgiReleasePage(stack, i)) return staging.abandon(doc, i, code_of(r), r);
        }
        if (d->boundPage != page) {
            if ((rc = bind_page(d, page)) != 0) {
                staging.abandon(doc, page, rc, 0);
                closeDocument(process, number);
                return rc;
            }
        }
        if (const CpResult r = cpgiInsertPage(doc, stack, page, 0, 0, CPGI_INSERT_END))
            return staging.abandon(doc, page, code_of(r), r);
    }
    // Finishing the output is part of the conversion: its failure is the answer.
    if (const CpResult r = cpgiCompleteRendition(doc, 1)) return staging.abandon(doc, 0, code_of(r), r);
    return staging.commit();
}

}  // extern "C"
