// A fuzz target marks an input that got past its format's first check (a header that
// reads, a codec that produces output, an operation that starts). The replay test asks it
// of every seed file, so a seed that stops at the first byte fails the build instead of
// quietly fuzzing nothing.
#pragma once

#include <atomic>

namespace fuzzreach {

inline std::atomic<unsigned long> passed{0};

inline void mark() { passed.fetch_add(1, std::memory_order_relaxed); }

}  // namespace fuzzreach
