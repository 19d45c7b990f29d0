// The engine's own read of the performance counter that QEngGetPerfCounter exports, for
// durations that one thread measures between its own reads.
#pragma once

#include <cstdint>

namespace imgforge {

// The performance counter's count now: the same clock at the same rate as
// QEngGetPerfCounter's, never smaller than an earlier read on the same thread. On the
// time-stamp counter it is not held back behind the loads before it, which costs the
// ordered read about half its time, so a count read after seeing another thread's store
// may be older than that thread's count: compare it only with this thread's reads.
std::int64_t perf_counter_unordered() noexcept;

}  // namespace imgforge
