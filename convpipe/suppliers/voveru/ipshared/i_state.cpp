// Inner routines of the library state: filling a caller's record, its size, releasing its
// buffers, and the accessors of its callbacks and options.
#include "i_utils.h"
#include "ipband.h"

namespace {

// One allocator set as ipInitState receives it: four routines and the user pointer stored beside
// them. Bundling them lets the three sets go through one helper, and the braced lists there depend
// on this field order.
struct SetRoutines {
    IPMallocFn m;
    IPCallocFn c;
    IPReallocFn r;
    IPFreeFn f;
    void* user;
};

// Initialisation, unlike the setters, puts the standard routine in place of a missing one,
// so that every set can allocate.
void store_set_with_defaults(IPWState& st, int i, const SetRoutines& s) {
    // Each routine is defaulted separately: a caller giving only m and f keeps those two and gets
    // ipDefaultCalloc and ipDefaultRealloc for the others.
    st.allocMalloc[i] = s.m ? s.m : ipDefaultMalloc;
    st.allocCalloc[i] = s.c ? s.c : ipDefaultCalloc;
    st.allocRealloc[i] = s.r ? s.r : ipDefaultRealloc;
    st.allocFree[i] = s.f ? s.f : ipDefaultFree;
    // Kept as given, null included, even where standard routines fill the set.
    st.allocUserData[i] = s.user;
}

}  // namespace

extern "C" {

// Fills a record the caller has already allocated. The sets arrive in descending order, 2, 1, 0,
// each as four routines and a user pointer, so swapping two groups would still compile.
IPErrorCode ipInitState(IPWState* state, IPMallocFn m2, IPCallocFn c2, IPReallocFn r2,
                        IPFreeFn f2, void* u2, IPMallocFn m1, IPCallocFn c1, IPReallocFn r1,
                        IPFreeFn f1, void* u1, IPMallocFn m0, IPCallocFn c0, IPReallocFn r0,
                        IPFreeFn f0, void* u0, IPMessageFn message, void* messageUser,
                        intptr_t yieldParam, IPYieldFn yield, void* yieldUser, size_t size) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    // A minimum, not an exact match: a larger block passes, and a smaller one is refused before
    // any field is written.
    if (size < sizeof(IPWState)) return IP_FAIL(state, IPS_BAD_PARAMETER);
    store_set_with_defaults(*state, 2, {m2, c2, r2, f2, u2});
    store_set_with_defaults(*state, 1, {m1, c1, r1, f1, u1});
    store_set_with_defaults(*state, 0, {m0, c0, r0, f0, u0});
    state->strelManager = nullptr;
    state->messageCallback = message;
    state->messageUserData = messageUser;
    // The result can be ignored: a null state is this setter's only failure, and that was ruled
    // out above.
    ipSetYieldCallback(state, yieldParam, yield, yieldUser);
    state->wideKernels = 1;
    state->zeroFill = 0;
    // Comes after the allocators, callbacks and options, so the routine receives a state with
    // those already set. Its failure code is passed on to the caller.
    const IPErrorCode rc = ipCreateBandCache(state);
    if (rc != IPS_OK) return IP_FAIL(state, rc);
    state->markBuffer = nullptr;
    state->markCounter = nullptr;
    return IPS_OK;
}

// Gives the smallest size ipInitState accepts, so a caller can allocate the record without knowing
// its layout.
IPErrorCode ipGetStateSize(size_t* size) {
    if (!size) return IP_FAIL(nullptr, IPW_NULL_POINTER);
    *size = sizeof(IPWState);
    return IPS_OK;
}

// Releases what the state holds, not the record itself, which stays with the caller. A null state
// is reported as IPW_NULL_POINTER here, where the accessors use IPW_NULL_IPWSTATE.
IPErrorCode ipFreeStateBuffers(IPWState* state) {
    if (!state) return IP_FAIL(state, IPW_NULL_POINTER);
    const IPErrorCode rc = ipDestroyBandCache(state);
    // A failure ends the call before ipMarkFree, so the mark buffers are then still held.
    if (rc != IPS_OK) return IP_FAIL(state, rc);
    ipMarkFree(state);
    return IPS_OK;
}

IPErrorCode ipSetAllocator(IPWState* state, int index, IPMallocFn m, IPCallocFn c,
                           IPReallocFn r, IPFreeFn f, void* userData) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    // Valid indices run from 0 to IP_ALLOCATOR_SETS - 1; a bad one leaves all sets unchanged.
    if (index < 0 || index >= IP_ALLOCATOR_SETS) return IP_FAIL(state, IPS_BAD_PARAMETER);
    // Stored as given: a null routine replaces the old one and gets no default, so callers must
    // pass a complete set.
    state->allocMalloc[index] = m;
    state->allocCalloc[index] = c;
    state->allocRealloc[index] = r;
    state->allocFree[index] = f;
    state->allocUserData[index] = userData;
    return IPS_OK;
}

IPErrorCode ipSetMessageCallback(IPWState* state, IPMessageFn callback, void* userData) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    state->messageCallback = callback;
    state->messageUserData = userData;
    return IPS_OK;
}

IPErrorCode ipGetMessageCallback(IPWState* state, IPMessageFn* callback, void** userData) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    // Both outputs are required, unlike in ipGetYieldCallback, and neither is written on failure.
    if (!callback || !userData) return IP_FAIL(state, IPW_NULL_POINTER);
    *callback = state->messageCallback;
    *userData = state->messageUserData;
    return IPS_OK;
}

IPErrorCode ipSetYieldCallback(IPWState* state, intptr_t yieldParam, IPYieldFn callback,
                               void* userData) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    state->yieldParam = yieldParam;
    // The parameter is held in two fields that must be set together; the getter reads only the
    // first.
    state->yieldParamCopy = yieldParam;
    state->yieldCallback = callback;
    state->yieldUserData = userData;
    return IPS_OK;
}

IPErrorCode ipGetYieldCallback(IPWState* state, intptr_t* yieldParam, IPYieldFn* callback,
                               void** userData) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!yieldParam || !callback) return IP_FAIL(state, IPW_NULL_POINTER);
    *yieldParam = state->yieldParam;
    *callback = state->yieldCallback;
    // The user pointer is optional here: null skips it and the call still succeeds.
    if (userData) *userData = state->yieldUserData;
    return IPS_OK;
}

// Stores the pointer alone. A manager set earlier is neither released nor returned, so a caller
// who needs it must fetch it first; null restores the initial value.
IPErrorCode ipSetStrelManager(IPWState* state, struct StrelManager* manager) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    state->strelManager = manager;
    return IPS_OK;
}

// With no manager set, this succeeds and yields null, so callers must check the pointer as well as
// the code.
IPErrorCode ipGetStrelManager(IPWState* state, struct StrelManager** manager) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!manager) return IP_FAIL(state, IPW_NULL_POINTER);
    *manager = state->strelManager;
    return IPS_OK;
}

// The value is kept unconverted, so setting 5 reads back as 5; initialisation sets 1.
IPErrorCode ipSetWideKernels(IPWState* state, int value) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    state->wideKernels = value;
    return IPS_OK;
}

IPErrorCode ipGetWideKernels(IPWState* state, int* value) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!value) return IP_FAIL(state, IPW_NULL_POINTER);
    *value = state->wideKernels;
    return IPS_OK;
}

// Also stored without a range check; initialisation sets 0.
IPErrorCode ipSetZeroFill(IPWState* state, int value) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    state->zeroFill = value;
    return IPS_OK;
}

IPErrorCode ipGetZeroFill(IPWState* state, int* value) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!value) return IP_FAIL(state, IPW_NULL_POINTER);
    *value = state->zeroFill;
    return IPS_OK;
}

// Pointer-sized, so it can carry an integer or a cast pointer; nothing here interprets it.
IPErrorCode ipSetUserOption1(IPWState* state, intptr_t value) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    state->userOption1 = value;
    return IPS_OK;
}

IPErrorCode ipGetUserOption1(IPWState* state, intptr_t* value) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!value) return IP_FAIL(state, IPW_NULL_POINTER);
    *value = state->userOption1;
    return IPS_OK;
}

// Independent of the first option: setting one leaves the other as it was.
IPErrorCode ipSetUserOption2(IPWState* state, intptr_t value) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    state->userOption2 = value;
    return IPS_OK;
}

IPErrorCode ipGetUserOption2(IPWState* state, intptr_t* value) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!value) return IP_FAIL(state, IPW_NULL_POINTER);
    *value = state->userOption2;
    return IPS_OK;
}

}  // extern "C"
