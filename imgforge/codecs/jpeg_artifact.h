// The JPEG artifact-reduction filter: edge-aware smoothing of a decoded 8x8 block, pulled
// back inside the quantisation cells of the coefficients it was decoded from.
#pragma once

#include <cstdio>

#include <jpeglib.h>

namespace imgforge::jpegext {

// Per-component tables, made from the component's quantisation steps at each output pass.
struct ArtifactTables {
    int q[64];  // steps in natural order
    int a[4];   // thresholds T1..T4 from the column-frequency weighting
    int b[4];   // the same from the row-frequency weighting
};

void artifact_tables(const JQUANT_TBL& table, ArtifactTables& out);

// The smoothing of a block of samples in place (row-major), before its coefficients are
// held in their cells; false for a flat block, left as it is.
bool artifact_smooth(int block[64], const ArtifactTables& t, int iterations);

// Filters the block at rows[0..7][col..col+7] in place; coef holds its quantised
// coefficients in natural order.
void artifact_filter(JSAMPARRAY rows, JDIMENSION col, const JCOEF* coef, const ArtifactTables& t,
                     int iterations);

// The 8x8 integer transforms the filter runs: samples (0..255) to coefficients scaled by 8,
// and dequantised coefficients back to clamped samples.
void forward_islow(const int samples[64], int coef[64]);
void inverse_islow(const int coef[64], int samples[64]);

}  // namespace imgforge::jpegext
