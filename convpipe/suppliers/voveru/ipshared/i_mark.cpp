// The state's mark buffer: a counting pass, then a recording pass into a buffer of the
// counted size. Kept for callers; the library itself records no marks.
#include "i_utils.h"

#include <limits>

namespace {

// The counter block holds the counter word and, after it, the buffer's capacity: a new
// counting pass may raise markCount past what was allocated, and no write may follow it.
unsigned capacity_of(const IPWState& st) {
    return static_cast<unsigned>(st.markCounter[1]);
}

unsigned writable_marks(const IPWState& st) {
    const unsigned cap = capacity_of(st);
    return st.markCount < cap ? st.markCount : cap;
}

}  // namespace

extern "C" {

int ipMarkAlloc(IPWState* state, unsigned n) {
    using namespace convpipe::ip;
    if (!state) return 1;
    // A second allocation would lose the first buffers.
    if (state->markBuffer || state->markCounter) return 1;
    // At least one word, so that an empty recording pass still has its buffers.
    auto buffer = state_alloc_zeroed<intptr_t>(state, AllocSet::general, n ? n : 1);
    auto counter = state_alloc_zeroed<intptr_t>(state, AllocSet::general, 2);
    if (!buffer || !counter) {
        state->markCount = 0;
        return 1;
    }
    counter.get()[1] = static_cast<intptr_t>(n);
    state->markBuffer = buffer.release();
    state->markCounter = counter.release();
    state->markCount = n;
    return 0;
}

IPErrorCode ipMarkSetRecording(IPWState* state, int value) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (value == 0) {
        state->markRecording = 0;
        state->markCount = 0;
        return IPS_OK;
    }
    if (!state->markBuffer || !state->markCounter) return IP_FAIL(state, IPW_NULL_POINTER);
    state->markRecording = value;
    state->markIndex = 0;
    *state->markCounter = 0;
    return IPS_OK;
}

IPErrorCode ipMarkAdd(IPWState* state) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!state->markRecording) {
        if (state->markCount == std::numeric_limits<unsigned>::max())
            return IP_FAIL(state, IPS_INTERNAL);
        ++state->markCount;
        return IPS_OK;
    }
    if (!state->markBuffer || !state->markCounter) return IP_FAIL(state, IPW_NULL_POINTER);
    if (state->markIndex >= writable_marks(*state)) return IP_FAIL(state, IPS_INTERNAL);
    state->markBuffer[state->markIndex++] = 0;
    *state->markCounter = 0;
    return IPS_OK;
}

IPErrorCode ipMarkGetCount(IPWState* state, unsigned* count) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!count) return IP_FAIL(state, IPW_NULL_POINTER);
    *count = state->markCount;
    return IPS_OK;
}

IPErrorCode ipMarkFill(IPWState* state) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!state->markBuffer || !state->markCounter) return IP_FAIL(state, IPW_NULL_POINTER);
    const unsigned n = writable_marks(*state);
    for (unsigned i = 0; i < n; ++i) state->markBuffer[i] = ~intptr_t{0};
    return IPS_OK;
}

IPErrorCode ipMarkGetValue(IPWState* state, double* value) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!value || !state->markBuffer || !state->markCounter) return IP_FAIL(state, IPW_NULL_POINTER);
    *value = 0.0;
    return IPS_OK;
}

IPErrorCode ipMarkFree(IPWState* state) {
    using namespace convpipe::ip;
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    state_free(state, AllocSet::general, state->markBuffer);
    state_free(state, AllocSet::general, state->markCounter);
    state->markBuffer = nullptr;
    state->markCounter = nullptr;
    state->markCount = 0;
    return IPS_OK;
}

}  // extern "C"
