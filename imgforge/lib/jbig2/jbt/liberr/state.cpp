// The JbtState: construction with the caller's or the C runtime's allocator, the default
// pools or the caller's, the reporter, and the pixel-raster state the library hands to
// the raster core. Exports Jbt_initJbtState, Jbt_cleanupJbtState, Jbt_initIPWState,
// Jbt_cleanupIPWState, Jbt_initIPState, Jbt_cleanupIPState, Jbt_newErrReporter and
// Jbt_freeErrReporter.
#include <cstdlib>

#include "../jbt_internal.h"
#include "ipwstate.h"

namespace imgforge::jbt {
namespace {

// Builds and tears down the library state, whose four allocator pointers serve everything it owns.
// Jbt_initJbtState fills the allocator first, then the reporter, then the pools and last the
// raster core's state, because each step uses the ones before it. Raster core callbacks receive
// the state as their user pointer and so reach the same allocator and reporter. Any failure after
// the state is allocated goes through Jbt_cleanupJbtState, which also handles a half-built state.
void* crt_malloc(size_t n) { return std::malloc(n); }
void crt_free(void* p) { std::free(p); }
void* crt_calloc(size_t n, size_t s) { return std::calloc(n, s); }
void* crt_realloc(void* p, size_t n) { return std::realloc(p, n); }

// The raster core's allocator sets call back into the state's allocator.
void* ipw_malloc(size_t n, void* st) { return static_cast<JbtState*>(st)->malloc(n); }
void* ipw_calloc(size_t n, size_t s, void* st) {
    return static_cast<JbtState*>(st)->calloc(n, s);
}
void* ipw_realloc(void* p, size_t n, void* st) {
    return static_cast<JbtState*>(st)->realloc(p, n);
}
void ipw_free(void* p, void* st) { static_cast<JbtState*>(st)->free(p); }

// A raster-core message becomes a report of level 10002; the text is printed literally.
void ipw_message(void* st, const char* text) {
    // Level and result are the same code; the result is dropped, since the callback returns
    // nothing.
    report_text(static_cast<JbtState*>(st), JBT_ERR_RASTER_MESSAGE, text ? text : "",
                JBT_ERR_RASTER_MESSAGE);
}

// Errors before the state exists go straight to the printer the caller gave.
JbtResult early_error(void* data, JbtErrPrinter printer, JbtResult code) {
    if (printer) printer(data, code, Jbt_getErrStr(code));
    return code;
}

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult Jbt_initJbtState(JbtState** out, const JbtAllocOps* alloc, const JbtPoolOps* pools,
                           void* printerData, JbtErrPrinter printer, uint8_t createIPW,
                           uint8_t /*reserved*/) {
    if (!out) return early_error(printerData, printer, JBT_ERR_NULL_POINTER);
    // An allocator set is taken whole or refused, so memory from one allocator never reaches the
    // free of another.
    if (alloc && (!alloc->malloc || !alloc->free || !alloc->calloc || !alloc->realloc))
        return early_error(printerData, printer, JBT_ERR_NULL_POINTER);
    if (pools && (!pools->alloc || !pools->free))
        return early_error(printerData, printer, JBT_ERR_NULL_POINTER);
    JbtCallocFn calloc_fn = alloc ? alloc->calloc : crt_calloc;
    // Zeroed memory matters: the flags and owned pointers start out clear, so cleanup can tell
    // which parts were built.
    auto* st = static_cast<JbtState*>(calloc_fn(1, sizeof(JbtState)));
    if (!st) return early_error(printerData, printer, JBT_ERR_NO_MEMORY);
    if (alloc) {
        st->malloc = alloc->malloc;
        st->free = alloc->free;
        st->calloc = alloc->calloc;
        st->realloc = alloc->realloc;
    } else {
        st->malloc = crt_malloc;
        st->free = crt_free;
        st->calloc = crt_calloc;
        st->realloc = crt_realloc;
        st->flags |= JBT_STATE_DEFAULT_ALLOC;
    }
    if (printer) {
        JbtResult r = Jbt_newErrReporter(st, printerData, printer, &st->reporter);
        if (r != JBT_OK) {
            Jbt_cleanupJbtState(&st);
            // Jbt_newErrReporter prints nothing itself, and the state is gone by now, so the error
            // goes to the caller's printer directly.
            return early_error(printerData, printer, JBT_ERR_NO_MEMORY);
        }
    }
    if (pools) {
        st->poolData = pools->data;
        st->poolAlloc = pools->alloc;
        st->poolFree = pools->free;
    } else {
        st->poolAlloc = Jbt_poolAlloc;
        st->poolFree = Jbt_poolFree;
        // Marks the pools as the state's own. If the pool set then fails, poolData is still null
        // and Jbt_freePoolSet ignores it.
        st->flags |= JBT_STATE_OWNS_POOLS;
        JbtPoolSet* set = nullptr;
        JbtResult r = Jbt_newPoolSet(st, &set);
        if (r != JBT_OK) {
            Jbt_cleanupJbtState(&st);
            return r;
        }
        st->poolData = set;
    }
    if (createIPW) {
        JbtResult r = Jbt_initIPWState(st);
        if (r != JBT_OK) {
            Jbt_cleanupJbtState(&st);
            return r;
        }
    }
    *out = st;
    return JBT_OK;
}

JbtResult Jbt_cleanupJbtState(JbtState** state) {
    if (!state || !*state) return JBT_OK;
    JbtState* st = *state;
    // A caller's pools lack this flag and stay untouched.
    if (st->flags & JBT_STATE_OWNS_POOLS) {
        auto* set = static_cast<JbtPoolSet*>(st->poolData);
        Jbt_freePoolSet(&set);
        st->poolData = nullptr;
    }
    Jbt_cleanupIPState(st);
    // Runs while the reporter and allocator still exist, because the raster core holds callbacks
    // that use both.
    Jbt_cleanupIPWState(st);
    Jbt_freeErrReporter(st);
    // The function pointer lives in the block about to be freed, so it is read out first.
    JbtFreeFn free_fn = st->free;
    free_fn(st);
    *state = nullptr;
    return JBT_OK;
}

JbtResult Jbt_initIPWState(JbtState* state) {
    if (!state) return JBT_ERR_BAD_PARAMETER;
    // A second call keeps the existing raster state and succeeds.
    if (state->ipwState) return JBT_OK;
    IPWState* ipw = nullptr;
    // Both allocator sets and the message callback get this state as user pointer, so it must stay
    // at its address until ipwDestroyState has run.
    IPErrorCode r = ipwCreateState(ipw_malloc, ipw_calloc, ipw_realloc, ipw_free, state,
                                   ipw_malloc, ipw_calloc, ipw_realloc, ipw_free, state,
                                   ipw_message, state, 0, nullptr, nullptr, nullptr, &ipw);
    // The raster core's error code is passed on unchanged and not reported here.
    if (r != 0) return r;
    state->ipwState = ipw;
    return JBT_OK;
}

JbtResult Jbt_cleanupIPWState(JbtState* state) {
    if (!state) return JBT_ERR_BAD_PARAMETER;
    // Its result tells of a damaged state only; the pointer is cleared either way.
    if (state->ipwState) (void)ipwDestroyState(&state->ipwState);
    state->ipwState = nullptr;
    return JBT_OK;
}

JbtResult Jbt_initIPState(void* state) { return state ? JBT_OK : JBT_ERR_BAD_PARAMETER; }

JbtResult Jbt_cleanupIPState(JbtState* state) {
    if (!state) return JBT_ERR_BAD_PARAMETER;
    if (state->ipState) {
        state->free(state->ipState);
        state->ipState = nullptr;
    }
    return JBT_OK;
}

JbtResult Jbt_newErrReporter(JbtState* state, void* data, JbtErrPrinter printer,
                             JbtErrReporter** out) {
    // Failures are only returned, since the state may have no reporter yet.
    if (!state || !out) return JBT_ERR_NULL_POINTER;
    auto* rep = static_cast<JbtErrReporter*>(state->malloc(sizeof(JbtErrReporter)));
    if (!rep) return JBT_ERR_NO_MEMORY;
    rep->data = data;
    rep->printer = printer;
    *out = rep;
    return JBT_OK;
}

void Jbt_freeErrReporter(JbtState* state) {
    if (!state || !state->reporter) return;
    state->free(state->reporter);
    // Clearing the pointer turns later reports into plain returns of their code.
    state->reporter = nullptr;
}

}  // extern "C"
