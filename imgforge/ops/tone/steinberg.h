// The engine's own pseudo-random sequence that the random mode of colour-map diffusion
// draws from: per thread, state x 214013 + 2531011 from state 1, bits 16 to 30 drawn.
#pragma once

namespace imgforge::tone {

// The next draw, 0 .. 32767.
int engine_rand() noexcept;
// Restarts the calling thread's sequence at state seed.
void engine_srand(unsigned seed) noexcept;

}  // namespace imgforge::tone
