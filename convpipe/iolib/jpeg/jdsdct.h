// Post-decode block smoothing of JPEG blocks: edge-preserving averaging of each decoded
// 8x8 block, forced back into the quantisation cells of its stored coefficients.
#pragma once

#include <cstdio>

#include <jpeglib.h>

namespace convpipe::jpeg {

// The tables of one component of the scan.
struct SmoothComponent {
    int q[64];     // quantisation steps, natural order, q[v * 8 + u]
    int q_dc;      // the DC step the inverse transform multiplies by
    int h20, h50, h7, h12, v20, v50, v7, v12;
    bool ready;
};

struct SmoothState {
    void (*inner[MAX_COMPONENTS])(j_decompress_ptr, jpeg_component_info*, JCOEFPTR, JSAMPARRAY, JDIMENSION);
    SmoothComponent comp[3];
};

// Thresholds of one component from its quantisation table and inverse-transform method.
void jpegSmoothSetup(const JQUANT_TBL& table, J_DCT_METHOD method, SmoothComponent& out);

// Smooths the 8x8 block at out[0..7][col..col+7] that the inverse transform made from
// coef (quantised coefficients, natural order), and writes it back through range_limit
// (the library's post-transform table).
void jpegSmoothBlock(const JCOEF* coef, const SmoothComponent& comp, const JSAMPLE* range_limit,
                     JSAMPARRAY out, JDIMENSION col);

// The integer transforms of the library's 13-bit-constant kind: forward (results 8 times
// the true coefficients, input level-shifted here) and inverse (dequantised input).
void forward_dct(const int samples[64], int out[64]);
void inverse_dct(const int coef[64], const JSAMPLE* range_limit, int out[64]);

}  // namespace convpipe::jpeg
