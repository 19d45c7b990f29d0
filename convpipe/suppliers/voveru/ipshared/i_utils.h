// Internal helpers of the bit-level library: allocation through the state's allocator
// sets, RAII holders that free through them, the failure hooks of both layers and the
// yield poll. Every family of the library uses these instead of its own copies.
#pragma once

#include "ipwstate.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace convpipe::ip {

// The library's one exception guard. The library throws nothing itself: it allocates through
// its state's sets and answers with codes. What it runs for its caller (the allocator sets,
// the message and yield callbacks, band and component callbacks) may be C++ that throws.
// Such an exception ends at that call, which answers `on_throw` instead (null for an
// allocation, the failure or stop value of a callback): unwinding on through the library
// would pass frames that hold caller memory in plain pointers, up to C callers that
// cannot catch it.
template <class R, class Call>
R guarded_call(R on_throw, Call&& call) noexcept {
    try {
        return std::forward<Call>(call)();
    } catch (...) {
        return on_throw;
    }
}

// The same for a call that answers nothing (a free routine, the message callback).
template <class Call>
void guarded_call(Call&& call) noexcept {
    try {
        std::forward<Call>(call)();
    } catch (...) {
    }
}

// The three allocator sets and what each serves.
enum class AllocSet : int { general = 0, pixels = 1, heap = 2 };

// Allocate through a set of the state. A null state gives null (the library's rule for
// raster routines called without a state), so callers answer IPS_NO_MEMORY.
void* state_malloc(IPWState* st, AllocSet set, std::size_t size) noexcept;
void* state_calloc(IPWState* st, AllocSet set, std::size_t count, std::size_t size) noexcept;
void* state_realloc(IPWState* st, AllocSet set, void* block, std::size_t size) noexcept;
void state_free(IPWState* st, AllocSet set, void* block) noexcept;

// Frees through the set the block came from, with that set's user data.
struct StateFree {
    IPWState* st = nullptr;
    AllocSet set = AllocSet::general;
    void operator()(void* p) const noexcept { state_free(st, set, p); }
};
template <class T>
using state_ptr = std::unique_ptr<T, StateFree>;

// A zero-filled block for `count` objects of T from `set`, held until released.
template <class T>
state_ptr<T> state_alloc_zeroed(IPWState* st, AllocSet set, std::size_t count = 1) {
    return state_ptr<T>(static_cast<T*>(state_calloc(st, set, count, sizeof(T))),
                        StateFree{st, set});
}

// Polls the yield callback: non-zero asks the caller to stop.
int state_yield(IPWState* st) noexcept;

// Failure path of an inner routine: passes the hook, then yields the code.
inline IPErrorCode inner_fail(IPWState* st, const char* file, long line, IPErrorCode code) {
    ipNoOp(st, file, line, code);
    return code;
}

// Failure path of a wrapper routine: one message line, then the code.
inline IPErrorCode wrapper_fail(IPWState* st, const char* file, long line, IPErrorCode code) {
    ipwReportError(st, file, line, code);
    return code;
}

}  // namespace convpipe::ip

// The one failure macro of each layer. The reporting line names the source file (its path
// as compiled, which is what this library's error lines carry) and the line, which only a
// macro can capture.
#define IP_FAIL(st, code) ::convpipe::ip::inner_fail((st), __FILE__, __LINE__, (code))
#define IPW_FAIL(st, code) ::convpipe::ip::wrapper_fail((st), __FILE__, __LINE__, (code))
// The same for a wrapper family whose error lines carry its module's own name in place of
// the compiled path.
#define IPW_FAIL_IN(st, module, code) \
    ::convpipe::ip::wrapper_fail((st), (module), __LINE__, (code))
