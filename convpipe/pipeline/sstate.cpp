// The layered-image context: its guarded allocator on rings, printers, error exit, and the
// settings load.
#include "sstate.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "qcfg_xml.h"

namespace {

// Every block starts with a two-pointer link that sits on a ring in the context, and callers get
// the address just past it. SState_Malloc, SState_Calloc and SState_Realloc finish in hand_out,
// which links and counts the block; SState_Free and SState_Realloc step back over the link and
// unhook it before touching the heap. Failures go through alloc_failed to SState_ErrorExit, which
// returns normally and, during a guarded load, sets loadFailed for the settings code to test.
// SState_CreateWithSettings builds a context, fills its settings from defaults or XML, and
// destroys it again if that flag was set. SState_Destroy frees whatever the rings still hold, then
// the context itself.
constexpr std::size_t link_bytes = sizeof(SStateLink);

void to_stderr(void*, const char* text) { std::fputs(text, stderr); }

SStateAllocator default_allocator() {
    return {std::malloc, std::calloc, std::realloc, std::free};
}

// Each function falls back separately, so a caller that supplies only malloc_fn has its blocks
// released by std::free.
SStateAllocator with_defaults(const SStateAllocator* a) {
    SStateAllocator d = default_allocator();
    if (!a) return d;
    return {a->malloc_fn ? a->malloc_fn : d.malloc_fn, a->calloc_fn ? a->calloc_fn : d.calloc_fn,
            a->realloc_fn ? a->realloc_fn : d.realloc_fn, a->free_fn ? a->free_fn : d.free_fn};
}

bool valid(const SState* ss) {
    if (ss) return true;
    std::fputs("  SState_Validate: SState NULL\n", stderr);
    return false;
}

// An empty ring is a head pointing at itself, so adding and removing need no null cases. The heads
// hold their own addresses, which means an SState must not be copied or moved once initialised.
void ring_init(SStateLink& head) { head.prev = head.next = &head; }
void ring_push_back(SStateLink& head, SStateLink* l) {
    l->prev = head.prev;
    l->next = &head;
    // The old tail is reached through head.prev, so this must come before head.prev is changed. On
    // an empty ring the old tail is the head itself, and head.next becomes l.
    head.prev->next = l;
    head.prev = l;
}
// A block is on a ring when its neighbours point back at it.
bool ring_remove(SStateLink* l) {
    if (!l->prev || !l->next || l->prev->next != l || l->next->prev != l) return false;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    // Cleared links make a second removal of the same link fail at the null test above.
    l->prev = l->next = nullptr;
    return true;
}

// Rounds up to a multiple of 4: 10 gives 12, and 12 stays 12. The sum wraps for the last few
// values below SIZE_MAX, so callers also compare the unrounded size with SIZE_MAX - 3.
std::size_t round4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void* alloc_failed(SState* ss, std::size_t bytes) {
    SState_Message(ss, "  ERROR: Allocation of %d failed\n", static_cast<int>(bytes));
    SState_ErrorExit(ss, __FILE__, __LINE__, -1);
    return nullptr;
}

// The link overwrites the first link_bytes of raw, so each allocation must have included them. The
// rest of the block is left as the allocator gave it, which keeps SState_Calloc's zeros intact.
void* hand_out(SState* ss, void* raw) {
    auto* l = static_cast<SStateLink*>(raw);
    ++ss->liveBlocks;
    ++ss->operations;
    ring_push_back(ss->ordinary, l);
    return static_cast<unsigned char*>(raw) + link_bytes;
}

void vprint(SStatePrinter printer, void* data, const char* format, va_list ap) {
    // A null printer drops the text; this is how information output and a silent settings load
    // work.
    if (!printer) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, ap);
    printer(data, text);
}

void set_defaults(SStateSettings& s) {
    // Clears both table pointers too, so SState_Destroy finds no tables to free when the defaults
    // are in use.
    s = SStateSettings{};
    s.LumFilter = 3;
    s.EnClrFilter = 1;
    s.SegLumHiConThr = 60;
    s.SegLumLoConThr = 100;
    s.SegClrConThr = 40;
    s.TECFilterEn = 1;
    s.MinArea = 20;
    s.MaxAspect = 128;
    s.MinDensityPcnt = 10;
    s.MaxDimension = 512;
    s.MaxWtArea = 100000;
    s.MaxWtAreaWtThr = 224;
    s.Blob2EnhClrVarLim = 420;
    s.NbrDistFac = 2.0;
    s.NbrMaxContext = 60;
    s.ClusterBinSizeLg = 8;
    s.ClusterMrgClrDist = 256;
    s.ClusterMrgClrDistBW = 60;
    s.ClusterMarkedPctLim = 36;
    // Integer division: 9216 / 100 gives 92.
    s.ClusterMarkedPctLim256 = 36 * 256 / 100;
    s.ClusterWeightMin = 500;
    s.BgdScl = 2;
    s.BgdCss = 2;
    s.GrayOnly = 0;
    s.GrayDelta = 3;
    s.JPQuality = 25;
}

// Reads every key under NLAY in the file's order; false when any took the error exit.
bool read_settings(SState* ss, XmlElement* nlay) {
    SStateSettings& s = ss->settings;
    struct IntKey {
        const char* key;
        int32_t SStateSettings::*field;
    };
    // Stops at the first key that raises loadFailed. The flag is only set while guardedLoad is on,
    // so the caller must turn that on first.
    auto ints = [&](std::initializer_list<IntKey> keys) {
        for (const IntKey& k : keys) {
            s.*k.field = QCfg_GetInt(nlay, k.key);
            if (ss->loadFailed) return false;
        }
        return true;
    };
    // The pointer is stored before the test, so a failed load leaves its tables to SState_Destroy.
    auto table = [&](const char* key, unsigned char*& field) {
        field = QCfg_GetUChAry(nlay, key, nullptr);
        return !ss->loadFailed;
    };
    using S = SStateSettings;
    if (!ints({{"LumFilter", &S::LumFilter}, {"EnClrFilter", &S::EnClrFilter}})) return false;
    if (!table("NonLinSrcTrc", s.NonLinSrcTrc)) return false;
    if (!ints({{"SegLumHiConThr", &S::SegLumHiConThr},
               {"SegLumLoConThr", &S::SegLumLoConThr},
               {"SegClrConThr", &S::SegClrConThr}}))
        return false;
    if (!table("T2BTECTab", s.T2BTECTab)) return false;
    if (!ints({{"TECFilterEn", &S::TECFilterEn},
               {"MinArea", &S::MinArea},
               {"MaxAspect", &S::MaxAspect},
               {"MinDensityPcnt", &S::MinDensityPcnt},
               {"MaxDimension", &S::MaxDimension},
               {"MaxWtArea", &S::MaxWtArea},
               {"MaxWtAreaWtThr", &S::MaxWtAreaWtThr},
               {"Blob2EnhClrVarLim", &S::Blob2EnhClrVarLim}}))
        return false;
    s.NbrDistFac = QCfg_GetDouble(nlay, "NbrDistFac");
    if (ss->loadFailed) return false;
    return ints({{"NbrMaxContext", &S::NbrMaxContext},
                 {"ClusterBinSizeLg", &S::ClusterBinSizeLg},
                 {"ClusterMrgClrDist", &S::ClusterMrgClrDist},
                 {"ClusterMrgClrDistBW", &S::ClusterMrgClrDistBW},
                 {"ClusterMarkedPctLim", &S::ClusterMarkedPctLim},
                 {"ClusterWeightMin", &S::ClusterWeightMin},
                 {"BgdScl", &S::BgdScl},
                 {"BgdCss", &S::BgdCss},
                 {"GrayOnly", &S::GrayOnly},
                 {"GrayDelta", &S::GrayDelta},
                 {"JPQuality", &S::JPQuality}});
}

}  // namespace

extern "C" {

SState* SState_Create(size_t recordBytes, const SStateAllocator* records,
                      const SStateAllocator* largeBlocks, SStatePrinter message,
                      void* messageData, SStatePrinter info, void* infoData, void* callerWord) {
    const SStateAllocator rec = with_defaults(records);
    if (recordBytes < sizeof(SState)) recordBytes = sizeof(SState);
    // Zeroed memory matters: the settings, guardedLoad and loadFailed are not set here and must
    // start at zero. A recordBytes above sizeof(SState) leaves zeroed room behind the context.
    auto* ss = static_cast<SState*>(rec.calloc_fn(1, recordBytes));
    if (!ss) return nullptr;
    ss->recordBytes = recordBytes;
    ss->liveBlocks = 1;
    ss->operations = 1;
    ss->tracking = 1;
    ring_init(ss->ordinary);
    ring_init(ss->large);
    ss->records = rec;
    ss->largeBlocks = with_defaults(largeBlocks);
    ss->message = message ? message : to_stderr;
    ss->messageData = messageData;
    ss->info = info;
    ss->infoData = infoData;
    ss->callerWord = callerWord;
    return ss;
}

int32_t SState_CreateWithSettings(const SStateAllocator* records,
                                  const SStateAllocator* largeBlocks, SStatePrinter message,
                                  void* messageData, SStatePrinter info, void* infoData,
                                  void* callerWord, FILE* file, SState** out) {
    if (!out) return 0;
    *out = nullptr;
    SState* ss = SState_Create(sizeof(SState), records, largeBlocks, message, messageData,
                               info, infoData, callerWord);
    if (!ss) return 0;
    // Printers not given print nowhere here (the pipeline gives none).
    ss->message = message;
    // Must be set before parsing, or errors met by the parser would print without marking the load
    // failed.
    ss->guardedLoad = 1;
    int32_t result = 1;
    if (!file) {
        set_defaults(ss->settings);
    } else {
        XmlElement* root = XML_Parse(ss, file);
        XmlElement* nlay = root ? XML_FindElement(root, "NLAY") : nullptr;
        if (!nlay) {
            // A missing NLAY alone does not set loadFailed, so the context is still handed out,
            // with result 0.
            result = 0;
        } else if (read_settings(ss, nlay)) {
            // Derived here because read_settings reads no key for it; a limit of 50 gives 12800 /
            // 100 = 128.
            ss->settings.ClusterMarkedPctLim256 = ss->settings.ClusterMarkedPctLim * 256 / 100;
        }
        XML_FreeDocument(root);
    }
    ss->guardedLoad = 0;
    if (ss->loadFailed) {
        SState_Destroy(ss);
        return 0;
    }
    *out = ss;
    return result;
}

void* SState_Malloc(SState* ss, size_t bytes) {
    if (!valid(ss)) return nullptr;
    // With 8-byte pointers, a request for 10 bytes becomes 12 + 16 = 28. A request for 0 still
    // allocates the link.
    auto total = imgforge::checked_add(round4(bytes), link_bytes);
    void* raw = total && bytes < SIZE_MAX - 3 ? ss->records.malloc_fn(*total) : nullptr;
    if (!raw) return alloc_failed(ss, bytes);
    return hand_out(ss, raw);
}

void* SState_Calloc(SState* ss, size_t count, size_t size) {
    if (!valid(ss)) return nullptr;
    // Asked in 4-byte units, links included.
    auto bytes = imgforge::checked_mul(count, size);
    // With 8-byte pointers, 3 items of 5 bytes make 15, rounded to 16: 4 units plus 4 for the
    // link, so 32 bytes.
    auto units = bytes ? imgforge::checked_add(round4(*bytes) / 4, link_bytes / 4) : std::nullopt;
    void* raw = units && *bytes < SIZE_MAX - 3 ? ss->records.calloc_fn(*units, 4) : nullptr;
    if (!raw) return alloc_failed(ss, bytes ? std::size_t(*bytes) : SIZE_MAX);
    return hand_out(ss, raw);
}

void* SState_Realloc(SState* ss, void* block, size_t bytes) {
    if (!valid(ss)) return nullptr;
    if (!block) return SState_Malloc(ss, bytes);
    auto* l = reinterpret_cast<SStateLink*>(static_cast<unsigned char*>(block) - link_bytes);
    auto total = imgforge::checked_add(round4(bytes), link_bytes);
    // Tested before unhooking, so an impossible size leaves the old block on its ring and usable.
    if (!total || bytes >= SIZE_MAX - 3) return alloc_failed(ss, bytes);
    // The block must leave the ring before the heap call, since realloc may move it and its
    // neighbours would keep pointing at the old address.
    if (!ring_remove(l)) {
        SState_Message(ss, "  Free ERROR\n");
        return nullptr;
    }
    --ss->liveBlocks;
    void* raw = ss->records.realloc_fn(l, *total);
    if (!raw) {
        // The old block is still valid: it goes back on its ring.
        ++ss->liveBlocks;
        ring_push_back(ss->ordinary, l);
        return alloc_failed(ss, bytes);
    }
    // The block rejoins at the tail, and hand_out restores the live count lowered above.
    return hand_out(ss, raw);
}

void SState_Free(SState* ss, void* block) {
    if (!valid(ss) || !block) return;
    auto* l = reinterpret_cast<SStateLink*>(static_cast<unsigned char*>(block) - link_bytes);
    if (!ring_remove(l)) {
        SState_Message(ss, "  Free ERROR\n");
        return;
    }
    --ss->liveBlocks;
    // Frees count as operations as well as allocations, so this number only grows while liveBlocks
    // goes up and down.
    ++ss->operations;
    ss->records.free_fn(l);
}

char* SState_CopyText(SState* ss, const char* text) {
    if (!text) return nullptr;
    const std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(SState_Malloc(ss, n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

void SState_Message(SState* ss, const char* format, ...) {
    if (!valid(ss)) return;
    va_list ap;
    va_start(ap, format);
    vprint(ss->message, ss->messageData, format, ap);
    va_end(ap);
}

void SState_Info(SState* ss, const char* format, ...) {
    if (!valid(ss)) return;
    va_list ap;
    va_start(ap, format);
    vprint(ss->info, ss->infoData, format, ap);
    va_end(ap);
}

int32_t SState_ErrorExit(SState* ss, const char* file, int32_t line, int32_t code) {
    if (!valid(ss)) return SSTATE_EXIT_FAILED;
    SState_Message(ss, "  ERROR File:%s Line:%d Err:%d\n", file ? file : "", line, code);
    // Outside a guarded load an error is only printed and the context stays usable.
    if (ss->guardedLoad) ss->loadFailed = 1;
    return SSTATE_EXIT_FAILED;
}

void SState_Destroy(SState* ss) {
    if (!ss) return;
    // The tables are released the normal way first, so they are not reported as residue.
    if (ss->settings.NonLinSrcTrc) SState_Free(ss, ss->settings.NonLinSrcTrc);
    if (ss->settings.T2BTECTab) SState_Free(ss, ss->settings.T2BTECTab);
    if (ss->liveBlocks != 1)
        SState_Message(ss, "  SState: %8d residue: %d\n",
                       static_cast<int>(reinterpret_cast<std::intptr_t>(ss)), ss->liveBlocks);
    int residual = 0;
    for (SStateLink* head : {&ss->ordinary, &ss->large}) {
        // Each ring is emptied with its own allocator's free function.
        const SStateAllocator& a = head == &ss->ordinary ? ss->records : ss->largeBlocks;
        while (head->next != head) {
            SStateLink* l = head->next;
            // Unhooking moves head->next on to the following block before this one is freed; the
            // loop ends when the head points at itself again.
            ring_remove(l);
            a.free_fn(l);
            ++residual;
        }
    }
    if (residual)
        SState_Message(ss, "  SState: %8d freeing %d residual allocs.\n",
                       static_cast<int>(reinterpret_cast<std::intptr_t>(ss)), residual);
    // Comes last because the ring heads, the printers and the free function itself are all stored
    // in this record.
    ss->records.free_fn(ss);
}

}  // extern "C"
