// Creation and destruction of the library state, and the wrapper forms of its accessors.
#include "ipband.h"
#include "ipshared/i_utils.h"
#include "strel_manager.h"

#include <cstdlib>

namespace {

// Frees a record made by ipwCreateState: through the state's own set-0 routine, which
// initialisation made the default one when the caller gave none.
void free_record(IPWState* st) {
    // The routine is copied out of the record first, because the record is the very block being
    // released. The default covers a record whose initialisation failed before a routine was
    // stored.
    IPFreeFn f = st->allocFree[0] ? st->allocFree[0] : ipDefaultFree;
    convpipe::ip::guarded_call([&] { f(st, st->allocUserData[0]); });
}

}  // namespace

// Passes an inner routine's result on: a failure gets this level's line.
#define IPW_PASS(st, call)                                  \
    do {                                                    \
        const IPErrorCode pass_rc_ = (call);                \
        if (pass_rc_ != IPS_OK) return IPW_FAIL((st), pass_rc_); \
        return IPS_OK;                                      \
    } while (0)

extern "C" {

// Builds the state in stages: record, initialisation, strel manager, settings. A failure undoes
// the stages reached so far and returns the original code. The record itself comes from the set-0
// calloc with u0, which is why free_record uses set 0.
IPErrorCode ipwCreateState(IPMallocFn m1, IPCallocFn c1, IPReallocFn r1, IPFreeFn f1, void* u1,
                           IPMallocFn m0, IPCallocFn c0, IPReallocFn r0, IPFreeFn f0, void* u0,
                           IPMessageFn message, void* messageUser, intptr_t yieldParam,
                           IPYieldFn yield, void* yieldUser, const char* settingsPath,
                           IPWState** out) {
    if (!out) return IPW_FAIL(nullptr, IPW_NULL_POINTER);
    // The caller must set *out to null beforehand; any other value is taken for an existing state
    // and used to report the error.
    if (*out) return IPW_FAIL(*out, IPS_BAD_PARAMETER);
    IPCallocFn zeroed = c0 ? c0 : ipDefaultCalloc;
    // The memory has to be zeroed, also by a caller's c0: free_record tests allocFree[0] even
    // after a failed initialisation, and the settings list must start out null.
    auto* st = static_cast<IPWState*>(convpipe::ip::guarded_call<void*>(
        nullptr, [&] { return zeroed(1, sizeof(IPWState), u0); }));
    if (!st) return IPW_FAIL(nullptr, IPS_NO_MEMORY);
    IPErrorCode rc = ipInitState(st, nullptr, nullptr, nullptr, nullptr, nullptr, m1, c1, r1, f1,
                                 u1, m0, c0, r0, f0, u0, message, messageUser, yieldParam, yield,
                                 yieldUser, sizeof(IPWState));
    if (rc != IPS_OK) {
        // The state's own callback reports the failure before the state goes away.
        IPW_FAIL(st, rc);
        // Has to come before free_record, after which the record can no longer be touched.
        ipMarkFree(st);
        free_record(st);
        return rc;
    }
    rc = strelMgrInstall(st);
    if (rc != IPS_OK) {
        IPW_FAIL(st, rc);
        // The strel manager was not installed and no settings were read, so only the buffers and
        // the record are undone.
        ipFreeStateBuffers(st);
        free_record(st);
        return rc;
    }
    rc = ipwLoadSettings(st, settingsPath);
    if (rc != IPS_OK) {
        IPW_FAIL(st, rc);
        ipFreeStateBuffers(st);
        strelMgrUninstall(st);
        // Needed although loading failed: load_entries links each node into the list before
        // filling it, so entries read before the error are still there.
        ipwFreeSettings(st);
        free_record(st);
        return rc;
    }
    *out = st;
    return IPS_OK;
}

// Releases in the order used by the last failure path of ipwCreateState. It stops at the first
// failure, leaving *state set and the record allocated, though earlier stages are already undone.
IPErrorCode ipwDestroyState(IPWState** state) {
    if (!state || !*state) return IPW_FAIL(nullptr, IPW_NULL_POINTER);
    IPWState* st = *state;
    IPErrorCode rc = ipFreeStateBuffers(st);
    if (rc != IPS_OK) return IPW_FAIL(st, rc);
    rc = strelMgrUninstall(st);
    if (rc != IPS_OK) return IPW_FAIL(st, rc);
    // Settings blocks are freed through the state's allocator, so they must go while the record
    // still exists.
    rc = ipwFreeSettings(st);
    if (rc != IPS_OK) return IPW_FAIL(st, rc);
    free_record(st);
    *state = nullptr;
    return IPS_OK;
}

// free_record and ipwFreeSettings use whichever set-0 routines the state holds at that time. If
// set 0 is replaced here, the new free routine must also cope with blocks handed out by the old
// one.
IPErrorCode ipwSetAllocator(IPWState* state, int index, IPMallocFn m, IPCallocFn c,
                            IPReallocFn r, IPFreeFn f, void* userData) {
    IPW_PASS(state, ipSetAllocator(state, index, m, c, r, f, userData));
}

// A state whose messageCallback is null stays silent: ipwReportError returns before it formats a
// line.
IPErrorCode ipwSetMessageCallback(IPWState* state, IPMessageFn callback, void* userData) {
    IPW_PASS(state, ipSetMessageCallback(state, callback, userData));
}

IPErrorCode ipwGetMessageCallback(IPWState* state, IPMessageFn* callback, void** userData) {
    IPW_PASS(state, ipGetMessageCallback(state, callback, userData));
}

IPErrorCode ipwSetYieldCallback(IPWState* state, intptr_t yieldParam, IPYieldFn callback,
                                void* userData) {
    IPW_PASS(state, ipSetYieldCallback(state, yieldParam, callback, userData));
}

IPErrorCode ipwGetYieldCallback(IPWState* state, intptr_t* yieldParam, IPYieldFn* callback,
                                void** userData) {
    IPW_PASS(state, ipGetYieldCallback(state, yieldParam, callback, userData));
}

// ipwCreateState has already run strelMgrInstall on the state, and ipwDestroyState runs
// strelMgrUninstall whatever was set here.
IPErrorCode ipwSetStrelManager(IPWState* state, struct StrelManager* manager) {
    IPW_PASS(state, ipSetStrelManager(state, manager));
}

IPErrorCode ipwGetStrelManager(IPWState* state, struct StrelManager** manager) {
    IPW_PASS(state, ipGetStrelManager(state, manager));
}

// The value is not checked at this level; the inner setter's code is the only verdict, and a
// failure gets one more error line here.
IPErrorCode ipwSetWideKernels(IPWState* state, int value) {
    IPW_PASS(state, ipSetWideKernels(state, value));
}

IPErrorCode ipwGetWideKernels(IPWState* state, int* value) {
    IPW_PASS(state, ipGetWideKernels(state, value));
}

IPErrorCode ipwSetZeroFill(IPWState* state, int value) {
    IPW_PASS(state, ipSetZeroFill(state, value));
}

IPErrorCode ipwGetZeroFill(IPWState* state, int* value) {
    IPW_PASS(state, ipGetZeroFill(state, value));
}

IPErrorCode ipwSetUserOption2(IPWState* state, intptr_t value) {
    IPW_PASS(state, ipSetUserOption2(state, value));
}

IPErrorCode ipwGetUserOption2(IPWState* state, intptr_t* value) {
    IPW_PASS(state, ipGetUserOption2(state, value));
}

}  // extern "C"
