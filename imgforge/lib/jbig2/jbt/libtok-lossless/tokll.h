// The lossless matcher's rules that tests check on their own: the run hash and the size
// that a run list spans.
#pragma once

#include <cstdint>

#include "jbt_lltok.h"

namespace imgforge::jbt {

// The bucket of a run list in its size's hash table: 0 when the run lengths sum past 255,
// else a 16-bit key of that sum, the run count (up to 15) and the first start (up to 15),
// modulo 379.
uint32_t lltok_run_hash(const JbtLlRun* runs, int32_t count);

struct LlSize {
    int32_t width;
    int32_t height;
};
// Width past the rightmost run end, height past the last row the row rule reaches.
LlSize lltok_size_of(const JbtLlRun* runs, int32_t count);

}  // namespace imgforge::jbt
