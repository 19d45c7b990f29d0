// The toolkit's hot row loops: plain loops built for the baseline processor and for AVX2
// (the colour mixes and the range weights also with FMA, the mixes with AVX-512), with the engine's choice of vector unit
// between them (IMGF_SCALAR_KERNELS forces the baseline). Every build gives the same floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imgforge::toolkit {

struct RowKernels {
    // out[i] = in[i].
    void (*bytes_to_floats)(const std::uint8_t* in, float* out, std::size_t n);
    // o_k[i] = m[3k] a[i] + m[3k + 1] b[i] + m[3k + 2] c[i] in double, for k = 0 to 2.
    void (*mix3x3)(const float* a, const float* b, const float* c, float* o0, float* o1,
                   float* o2, std::size_t n, const float* m);
    // o[i] = w[0] a[i] + w[1] b[i] + w[2] c[i] in double.
    void (*mix3)(const float* a, const float* b, const float* c, float* o, std::size_t n,
                 const float* w);
    // The bilateral filter's range weights of a row at a level: w[i] = std::exp(-d × d × 0.5f)
    // with d = |in[i] - level| / step, all in float, and wi[i] = w[i] × in[i].
    void (*range_weights)(const float* in, float level, float step, float* w, float* wi,
                          std::size_t n);
};

// The kernels of this process's vector unit.
const RowKernels& row_kernels();
// The baseline kernels, whatever the unit.
const RowKernels& plain_row_kernels();
// Every set this process can run, the baseline first and the chosen one last.
std::vector<const RowKernels*> usable_row_kernels();

}  // namespace imgforge::toolkit
