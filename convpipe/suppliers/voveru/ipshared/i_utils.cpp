// Shared inner helpers: the standard-library allocator set, allocation through a
// state's sets, the yield poll and the empty failure hooks of the inner layer.
#include "i_utils.h"

#include "core/checked.h"

#include <cstdlib>

extern "C" {

void* ipDefaultMalloc(size_t size, void*) { return std::malloc(size); }
void* ipDefaultCalloc(size_t count, size_t size, void*) { return std::calloc(count, size); }
void* ipDefaultRealloc(void* block, size_t size, void*) { return std::realloc(block, size); }
void ipDefaultFree(void* block, void*) { std::free(block); }

// Failure paths of the inner layer call these so that a debugger has one place to stop;
// they must stay free of effects.
int ipNoOp(IPWState*, const char*, long, long) { return 0; }
int ipNoOp2(void) { return 0; }

}  // extern "C"

namespace convpipe::ip {

namespace {
int index_of(AllocSet set) { return static_cast<int>(set); }
}  // namespace

void* state_malloc(IPWState* st, AllocSet set, std::size_t size) noexcept {
    if (!st) return nullptr;
    const int i = index_of(set);
    if (!st->allocMalloc[i]) return nullptr;
    return guarded_call<void*>(nullptr,
                               [&] { return st->allocMalloc[i](size, st->allocUserData[i]); });
}

void* state_calloc(IPWState* st, AllocSet set, std::size_t count, std::size_t size) noexcept {
    if (!st) return nullptr;
    const int i = index_of(set);
    if (!st->allocCalloc[i]) return nullptr;
    // A product that wraps would hand back a block smaller than asked for.
    if (!imgforge::checked_mul(count, size)) return nullptr;
    return guarded_call<void*>(
        nullptr, [&] { return st->allocCalloc[i](count, size, st->allocUserData[i]); });
}

void* state_realloc(IPWState* st, AllocSet set, void* block, std::size_t size) noexcept {
    if (!st) return nullptr;
    const int i = index_of(set);
    if (!st->allocRealloc[i]) return nullptr;
    return guarded_call<void*>(
        nullptr, [&] { return st->allocRealloc[i](block, size, st->allocUserData[i]); });
}

void state_free(IPWState* st, AllocSet set, void* block) noexcept {
    if (!st || !block) return;
    const int i = index_of(set);
    if (st->allocFree[i]) guarded_call([&] { st->allocFree[i](block, st->allocUserData[i]); });
}

int state_yield(IPWState* st) noexcept {
    if (!st || !st->yieldCallback) return 0;
    // A callback that throws is taken as asking to stop.
    return guarded_call(1, [&] { return st->yieldCallback(st->yieldUserData); });
}

}  // namespace convpipe::ip
