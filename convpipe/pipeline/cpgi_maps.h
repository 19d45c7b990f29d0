// The cpgi layer's identifier maps, its process-wide pipeline state and the logging every
// call shares; the conversion interface (cpgi.cpp) and page placement (cpplace.cpp) use
// them.
#ifndef CONVPIPE_CPGI_MAPS_H
#define CONVPIPE_CPGI_MAPS_H

#include <cstdint>
#include <cstring>
#include <string>

#include "pipeline/cpgi.h"
#include "pipeline/cprecords.h"
#include "qeng_platform.h"

extern "C" {

struct CpgiPageMap;
struct CpgiRenditionMap;
struct CpgiPageRendition;

typedef struct CpgiStackMap {
    struct CpgiStackMap *next;
    StackID id;
    stackKey *stack;
    struct CpgiPageMap *pages;
} CpgiStackMap;

typedef struct CpgiPageMap {
    struct CpgiPageMap *next;
    char *filename;
    int32_t offset;
    int32_t pageID;
    dpageKey *page;
    void *formResults; /* null when none */
} CpgiPageMap;

typedef struct CpgiRenditionMap {
    struct CpgiRenditionMap *next;
    int32_t renditionID;
    renditionKey *rendition;
    int32_t complete;
} CpgiRenditionMap;

typedef struct CpgiPageRendition {
    struct CpgiPageRendition *next;
    int32_t rendered; /* 0 for a placeholder */
    CpgiPageMap *page;
} CpgiPageRendition;

typedef struct CpgiDocMap {
    struct CpgiDocMap *next;
    DocID id;
    docKey *doc;
    CpgiPageRendition *pages;
    CpgiRenditionMap *renditions;
    intptr_t reserved;
    int32_t activePageRendition; /* -1 when none */
    int32_t normalPages, appendixPages, openRenditions;
    StackID stackInUse;          /* unsetStackID until a page comes */
    intptr_t reserved2;
} CpgiDocMap;

}  // extern "C"

namespace convpipe::cpgi {

// The one pipeline of the process (callers serialise their calls; the locks guard only
// the start and end and the stack list).
struct Pipeline {
    bool engine_started = false;
    QEngCriticalSection pipeline_lock = nullptr;
    QEngCriticalSection stack_list_lock = nullptr;
    std::int32_t up = 0;  // starts not yet freed
    std::int32_t option = 0;
    cpState* state = nullptr;
    CpgiStackMap* stacks = nullptr;
    CpgiDocMap* docs = nullptr;
    bool mark_lines = true;
};
Pipeline& pipeline();

inline bool same_id(const CpgiID& a, const CpgiID& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }
CpgiID unset_stack_id();

// The registry text of an identifier, in a ring of 20 buffers.
const char* id_text(const CpgiID& id);

CpgiStackMap* find_stack(const StackID& id);
CpgiPageMap* find_page(CpgiStackMap* stack, std::int32_t page_id);
CpgiDocMap* find_doc(const DocID& id);

// The lines of one call, under its name: false once a line could not be written.
class CallLog {
public:
    explicit CallLog(const char* name) : name_(name) {}
    const char* name() const { return name_; }
    bool mark();
    bool put(const std::string& text);
    bool started() { return put(std::string("Started ") + name_); }
    bool ended() { return put(std::string("Ended ") + name_); }

private:
    const char* name_;
};

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string hex(const void* p);

// Keeps an error under the call's name (file ".\\convert"): 256 + code.
CpResult kept(CpResult code, const char* call, const std::string& message, int line);

// The binding of a document to the stack its pages come from.
bool bind_stack(CpgiDocMap* d, const StackID& stack, CallLog& log);

}  // namespace convpipe::cpgi

#endif  // CONVPIPE_CPGI_MAPS_H
