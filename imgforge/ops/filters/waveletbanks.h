// The wavelet operation's fifteen two-channel filter banks: one-dimensional analysis (a
// vector into its low band, first half, and high band, second half) and synthesis, in
// place on 32-bit floats, and the two-dimensional level steps over a region of rows.
#pragma once

#include <vector>

namespace imgforge::filters {

enum class BankKind { qmf, orthogonal, biorthogonal, haar };

struct WaveletFilterBank;
using BankRoutine = void (*)(const WaveletFilterBank& bank, float* x, int N);

struct WaveletFilterBank {
    int number = 3;  // 1 .. 15
    BankKind kind = BankKind::qmf;
    int L = 0;                    // taps
    const float* h = nullptr;     // lowpass, the shared table's
    const float* g = nullptr;     // highpass of a biorthogonal bank, the shared table's
    std::vector<float> left;      // orthogonal banks: n = L/2 - 1 filters of M = L - 2 taps,
    std::vector<float> right;     // row-major, this bank's own
    BankRoutine analysis = nullptr;
    BankRoutine synthesis = nullptr;
};

// The bank of that number; outside 1 .. 15, bank 3.
WaveletFilterBank make_bank(int number);

// The shortest vector the bank's routines stay inside their buffers for.
int bank_minimum(int number);

// Rows of the region (height x width at the rows' start) analysed over its width, then its
// columns over its height; synthesis undoes them in the other order.
void analyse_level(const WaveletFilterBank& bank, float* const* rows, int height, int width);
void synthesise_level(const WaveletFilterBank& bank, float* const* rows, int height, int width);

}  // namespace imgforge::filters
