// The contrast analyzer's pieces that the enhancement analysis shares.
#pragma once

#include <cstdint>

namespace imgforge::enhance {

// Smooths a 256-bin histogram in place: bin j becomes the truncated mean of the bins within
// n / 2 of it (the window clipped at both ends); n 0 or 1 leaves it as it is.
void ContrastAverageHistogram(std::int64_t* hist, int n);

// The variance measure of a 256-bin histogram: 1048576 (q / 256 - (s / 256)^2) / s^2 with
// s the sum and q the sum of squares of the bins; -1 for an empty one. Large when peaked.
double contrast_variance(const std::int64_t* hist);

}  // namespace imgforge::enhance
