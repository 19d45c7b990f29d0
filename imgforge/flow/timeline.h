// Timestamps of a threaded run's events, for looking at where its time goes: built only
// with -DIMGF_FLOW_TIMELINE (then each thread keeps its own array of events, which the
// graph benchmark prints); otherwise every mark compiles to nothing.
#pragma once

#include <cstdio>

#ifdef IMGF_FLOW_TIMELINE
namespace imgforge::flow::timeline {
// Records what happened now on this thread, with a name (may be null). `what` and `name`
// must outlive the dump: string literals and node names.
void mark(const char* what, const char* name = nullptr);
// Forgets every event recorded so far.
void clear();
// Prints every event in time order, microseconds since the first, with its thread.
void dump(std::FILE* out);
}  // namespace imgforge::flow::timeline
#define FLOW_MARK(...) ::imgforge::flow::timeline::mark(__VA_ARGS__)
#else
#define FLOW_MARK(...) ((void)0)
#endif
