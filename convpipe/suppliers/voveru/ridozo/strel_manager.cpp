// The structuring-element manager: the state's cache of predefined elements, built on
// demand and counted by references.
#include "strel_manager.h"

#include "ipshared/i_utils.h"

#include <cstdint>

using convpipe::ip::AllocSet;
using convpipe::ip::state_calloc;
using convpipe::ip::state_free;

namespace {

// Predefined numbers index the slot array directly, so slot 0 is never used for one.
constexpr std::int32_t first_predefined = 1;
constexpr std::int32_t last_predefined = 74;
// Bounds the range that strelInitPredefinedSet references and strelReleasePredefinedSet gives
// back; both must use the same limit for the counts to balance.
constexpr std::int32_t standard_set_last = 45;  // lines, squares and the two diagonals

bool is_predefined(std::int32_t n) { return n >= first_predefined && n <= last_predefined; }

}  // namespace

extern "C" {

// Makes an empty manager without attaching it to the state. The manager stays in its owning handle
// until the slot array exists, and release() then passes it to the caller.
IPErrorCode strelMgrCreate(IPWState* state, StrelManager** out) {
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    if (!out) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (*out) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    auto mgr = convpipe::ip::state_alloc_zeroed<StrelManager>(state, AllocSet::general);
    if (!mgr) return IPW_FAIL(state, IPS_NO_MEMORY);
    mgr->slots = static_cast<StrelSlot*>(
        state_calloc(state, AllocSet::general, STREL_MANAGER_SLOTS, sizeof(StrelSlot)));
    if (!mgr->slots) return IPW_FAIL(state, IPS_NO_MEMORY);
    *out = mgr.release();
    return IPS_OK;
}

IPErrorCode strelMgrInstall(IPWState* state) {
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    // A second manager would orphan the first and every element it caches.
    if (state->strelManager) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    StrelManager* mgr = nullptr;
    IPErrorCode rc = strelMgrCreate(state, &mgr);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    rc = ipwSetStrelManager(state, mgr);
    if (rc != IPS_OK) {
        // The state did not take the manager, so it is still owned here. No slot has been filled
        // yet, so this frees only the slot array and the manager.
        strelMgrDestroy(state, &mgr);
        return IPW_FAIL(state, rc);
    }
    return IPS_OK;
}

// Takes one reference on an element, building it on first use. It hands back no pointer; the
// caller fetches that with strelMgrLookup and later pairs this call with one strelMgrRelease. Two
// calls for number 7 build once and leave its count at 2.
IPErrorCode strelGetPredefined(IPWState* state, std::int32_t number) {
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    StrelManager* mgr = state->strelManager;
    if (!mgr) return IPW_FAIL(state, STREL_NO_MANAGER);
    if (!is_predefined(number)) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    StrelSlot& slot = mgr->slots[number];
    if (slot.element) {
        ++slot.refCount;
        return IPS_OK;
    }
    Strel* el = nullptr;
    const IPErrorCode rc = strelBuildPredefined(state, number, &el);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    // The builder goes through strelCreate, which marks elements as user-made, so the number is
    // set afterwards. The slot is filled only after a successful build, and a failed one can be
    // tried again.
    el->predefinedNumber = number;
    slot.refCount = 1;
    slot.element = el;
    return IPS_OK;
}

// Lends the cached element without raising its count. The pointer stays valid only while someone
// holds a reference, so the caller should have its own from strelGetPredefined.
IPErrorCode strelMgrLookup(IPWState* state, std::int32_t number, Strel** out) {
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    StrelManager* mgr = state->strelManager;
    if (!mgr) return IPW_FAIL(state, STREL_NO_MANAGER);
    if (!out) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (*out) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    if (number < first_predefined || number > STREL_USER) return IPW_FAIL(state, STREL_BAD_INDEX);
    Strel* el = mgr->slots[number].element;
    if (!el) return IPW_FAIL(state, STREL_NOT_BUILT);
    *out = el;
    return IPS_OK;
}

// Gives back one reference and destroys the element with the last one; a later strelGetPredefined
// then builds it afresh. A null manager means the one installed in the state.
IPErrorCode strelMgrRelease(IPWState* state, StrelManager* manager, std::int32_t number) {
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    StrelManager* mgr = manager ? manager : state->strelManager;
    if (!mgr) return IPW_FAIL(state, STREL_NO_MANAGER);
    if (!is_predefined(number)) return IPW_FAIL(state, STREL_BAD_INDEX);
    StrelSlot& slot = mgr->slots[number];
    // Catches a release without a matching reference before the count can go negative.
    if (slot.refCount <= 0) return IPW_FAIL(state, IPS_INTERNAL);
    if (--slot.refCount == 0) {
        strelDestroy(state, &slot.element);
        slot.element = nullptr;
    }
    return IPS_OK;
}

IPErrorCode strelMgrReleaseAll(IPWState* state, StrelManager* manager) {
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    if (!manager) return IPW_FAIL(state, STREL_NO_MANAGER);
    for (std::int32_t n = first_predefined; n <= last_predefined; ++n) {
        // The count is copied because each release lowers it. Comparing i with the live value
        // would stop halfway: from 4 references, only 2 would be released.
        const std::int32_t count = manager->slots[n].refCount;
        for (std::int32_t i = 0; i < count; ++i) {
            const IPErrorCode rc = strelMgrRelease(state, manager, n);
            if (rc != IPS_OK) return IPW_FAIL(state, rc);
        }
    }
    return IPS_OK;
}

// Drops all references, whoever holds them, so element pointers from strelMgrLookup dangle
// afterwards. If a release fails, the manager is kept and *manager stays set.
IPErrorCode strelMgrDestroy(IPWState* state, StrelManager** manager) {
    if (!manager || !*manager) return IPS_OK;
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    StrelManager* mgr = *manager;
    const IPErrorCode rc = strelMgrReleaseAll(state, mgr);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    state_free(state, AllocSet::general, mgr->slots);
    state_free(state, AllocSet::general, mgr);
    *manager = nullptr;
    return IPS_OK;
}

IPErrorCode strelMgrUninstall(IPWState* state) {
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    // Passing the address of the state's own field lets the destroy call null it, after which
    // strelMgrInstall can succeed again.
    const IPErrorCode rc = strelMgrDestroy(state, &state->strelManager);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    return IPS_OK;
}

// Takes one reference on each element of the standard set. The flag makes repeated calls harmless:
// the set holds a single reference per element however often this runs.
IPErrorCode strelInitPredefinedSet(IPWState* state) {
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    StrelManager* mgr = state->strelManager;
    if (!mgr) return IPW_FAIL(state, STREL_NO_MANAGER);
    if (mgr->setBuilt) return IPS_OK;
    for (std::int32_t n = first_predefined; n <= standard_set_last; ++n) {
        const IPErrorCode rc = strelGetPredefined(state, n);
        if (rc == IPS_OK) continue;
        // Number n itself gained no reference, so the rollback stops before it: a failure at 10
        // releases 1 to 9. Elements that other callers also hold survive with their earlier
        // counts.
        for (std::int32_t k = first_predefined; k < n; ++k) strelMgrRelease(state, mgr, k);
        return IPW_FAIL(state, rc);
    }
    mgr->setBuilt = 1;
    return IPS_OK;
}

IPErrorCode strelReleasePredefinedSet(IPWState* state) {
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    StrelManager* mgr = state->strelManager;
    if (!mgr) return IPW_FAIL(state, STREL_NO_MANAGER);
    // Without the set's own references this would take away references of other callers.
    if (!mgr->setBuilt) return IPS_OK;
    for (std::int32_t n = first_predefined; n <= standard_set_last; ++n) {
        const IPErrorCode rc = strelMgrRelease(state, mgr, n);
        if (rc != IPS_OK) return IPW_FAIL(state, rc);
    }
    // Cleared only after every release has succeeded, so the next strelInitPredefinedSet takes its
    // references anew.
    mgr->setBuilt = 0;
    return IPS_OK;
}

}  // extern "C"
