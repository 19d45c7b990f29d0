// The engine life cycle inside the engine: the start count, for tests and diagnostics.
#pragma once

namespace imgforge {

// Starts not yet matched by an end (0 when stopped).
int engine_start_count();

// Attempts QEngineAbsoluteEnd makes at the final shutdown before it gives up.
constexpr int absolute_end_attempts = 100;

}  // namespace imgforge
